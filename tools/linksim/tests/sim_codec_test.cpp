/*
 * Builds one byte stream from some stray leading bytes and four packets: a valid command, one with
 * a corrupt checksum, one declaring zero records, and a response plus an event. The test feeds it
 * to a fresh StreamDecoder in pieces of 1, 5 and 1000 bytes. Every run must yield the same three
 * records and count two rejected packets.
 */
#include "sim_codec.h"

#include <gtest/gtest.h>

using namespace linksim;

TEST(SimCodec, DecoderFindsPacketsInAnyByteStream) {
  std::vector<uint8_t> stream = {'x', 'V', 'X', 'K'};
  auto add = [&](const std::vector<uint8_t>& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  SimRecord cmd;
  cmd.type = 1;
  cmd.sequenceId = 5;
  cmd.code = 1016;
  cmd.params = {SimParam::Int(0, 3), SimParam::Text(1, "201")};
  add(EncodePacket({cmd}));
  EncodeOptions bad;
  bad.badChecksum = true;
  add(EncodePacket({cmd}, bad));
  EncodeOptions zero;
  zero.recordCount = 0;
  add(EncodePacket({cmd}, zero));
  add(EncodePacket({MakeResponse(cmd, 3004, {SimParam::Int(1, 9)}), MakeEvent(5003, 7)}));

  // Pieces of 1 or 5 bytes split packets across Feed calls, so the decoder has to keep a partial
  // packet until the rest arrives.
  for (size_t chunk : {1u, 5u, 1000u}) {
    StreamDecoder d;
    for (size_t at = 0; at < stream.size(); at += chunk)
      d.Feed(stream.data() + at, std::min(chunk, stream.size() - at));
    const auto records = d.Take();
    ASSERT_EQ(records.size(), 3u) << chunk;
    EXPECT_EQ(records[0].code, 1016);
    EXPECT_EQ(records[0].sequenceId, 5);
    EXPECT_EQ(records[0].params[1].AsText(), "201");
    EXPECT_EQ(records[1].type, 2);
    EXPECT_EQ(records[1].result, 3004);
    EXPECT_EQ(records[1].params[0].AsInt(), 9);
    EXPECT_EQ(records[2].code, 5003);
    EXPECT_EQ(d.RejectedPackets(), 2u) << chunk;
  }
}
