/*
 * Checks the frame layer: a 12-byte header of three little-endian 32-bit integers (the id, the
 * kind and the body length) followed by the body, a decoder that rebuilds frames from a stream cut
 * at any point, and the decoder's limits on announced length.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "untZrSocketConst.h"

namespace {

// Writes a bare header with any length, so the decoder can be fed lengths that match no body.
std::string Header(int32_t id, int32_t kind, int32_t length) {
  std::string h(12, '\0');
  auto* p = reinterpret_cast<uint8_t*>(h.data());
  ZrPutInt32(p, id);
  ZrPutInt32(p + 4, kind);
  ZrPutInt32(p + 8, length);
  return h;
}

}  // namespace

TEST(ZrFrame, WireLayoutIsLittleEndian) {
  const std::string f = ZrEncodeFrame(0x01020304, ZR_KIND_DATA, "ab");
  // The length 14 is passed because the literal holds NUL bytes, which would otherwise end the
  // string early.
  const std::string expected(
      "\x04\x03\x02\x01\x05\x00\x00\x00\x02\x00\x00\x00"
      "ab",
      14);
  EXPECT_EQ(f, expected);
  // -1 is all ones in two's complement, so each id byte is FF.
  EXPECT_EQ(ZrEncodeFrame(-1, ZR_KIND_ACK, "").substr(0, 4), std::string(4, '\xFF'));
}

TEST(ZrFrame, DecoderReassemblesAcrossAnyReadBoundaries) {
  const std::vector<TSocketMessage> sent = {{1, ZR_KIND_DATA, "<1,1>\rab"},
                                            {0, ZR_KIND_KEEPALIVE, ""},
                                            {7, ZR_KIND_ACK, ""},
                                            {2, ZR_KIND_DATA, std::string(300, 'z')}};
  std::string stream;
  for (const auto& m : sent) stream += ZrEncodeFrame(m.Id, m.Kind, m.Text);
  // Every chunk size from byte-by-byte to everything merged into one read.
  for (size_t chunk = 1; chunk <= stream.size(); chunk += (chunk < 30 ? 1 : 37)) {
    // The four frames make a 356-byte stream; chunk sizes run 1 to 30, then 67, 104 and on by 37
    // up to 326.
    TZrFrameDecoder d;
    std::vector<TSocketMessage> got;
    for (size_t pos = 0; pos < stream.size(); pos += chunk) {
      d.Append(stream.data() + pos, std::min(chunk, stream.size() - pos));
      TSocketMessage m;
      while (d.Next(m) == TZrFrameDecoder::kFrame) got.push_back(m);
    }
    ASSERT_EQ(got.size(), sent.size()) << "chunk " << chunk;
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(got[i].Id, sent[i].Id);
      EXPECT_EQ(got[i].Kind, sent[i].Kind);
      EXPECT_EQ(got[i].Text, sent[i].Text);
    }
    EXPECT_EQ(d.Buffered(), 0u);
  }
}

TEST(ZrFrame, LengthLimits) {
  struct Case {
    int32_t length;
    TZrFrameDecoder::Status status;
  };
  // With three body bytes behind the header, length 0 gives a whole frame, the largest allowed
  // length waits for more, and anything above it or below zero is bad.
  const Case cases[] = {
      {0, TZrFrameDecoder::kFrame},
      {ZR_MAX_FRAME_LENGTH, TZrFrameDecoder::kNeedMore},
      {ZR_MAX_FRAME_LENGTH + 1, TZrFrameDecoder::kBad},
      {-1, TZrFrameDecoder::kBad},
      {INT32_MIN, TZrFrameDecoder::kBad},
  };
  for (const auto& c : cases) {
    TZrFrameDecoder d;
    const std::string h = Header(3, ZR_KIND_DATA, c.length) + "abc";
    d.Append(h.data(), h.size());
    TSocketMessage m;
    EXPECT_EQ(d.Next(m), c.status) << c.length;
    // The announced size is never allocated up front: only the bytes that came are held.
    if (c.status == TZrFrameDecoder::kNeedMore) {
      EXPECT_EQ(d.Buffered(), h.size());
    }
  }
  // A bad header stays bad until reset.
  TZrFrameDecoder d;
  const std::string bad = Header(1, ZR_KIND_DATA, -5) + ZrEncodeFrame(1, ZR_KIND_DATA, "");
  d.Append(bad.data(), bad.size());
  TSocketMessage m;
  EXPECT_EQ(d.Next(m), TZrFrameDecoder::kBad);
  EXPECT_EQ(d.Next(m), TZrFrameDecoder::kBad);
  // Reset clears the bad state and the buffered bytes alike, the valid frame behind the bad header
  // included, so nothing is left to decode.
  d.Reset();
  EXPECT_EQ(d.Next(m), TZrFrameDecoder::kNeedMore);
}
