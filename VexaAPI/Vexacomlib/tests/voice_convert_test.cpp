// The voice-file converters: golden WAVE headers, the ADPCM decoder against anchors and a
// reference decoder written here from the tables, mu-law against sox, phases, refusals and the
// output capacity.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/win/clock.h"
#include "voicemail/voice_convert.h"

namespace {

using namespace vexacom;

// Reads a little-endian 32-bit value; the top byte is widened first so that shifting it by 24
// stays unsigned.
uint32_t Le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Turns little-endian output bytes into samples; an odd trailing byte is dropped.
std::vector<int16_t> Samples(const uint8_t* p, size_t bytes) {
  std::vector<int16_t> out(bytes / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<int16_t>(Le16(p + 2 * i));
  return out;
}

// Reference decoder, written from the tables: one code at a time, history in arrays shifted by
// hand. `wrap` keeps the sample truncated to 16 bits instead of saturated.
std::vector<int16_t> ReferenceAdpcm(const std::vector<uint8_t>& in, bool wrap) {
  // The tables are indexed by the code's low three bits (D, K), by the step's size class f (S),
  // and by the position in the six-entry difference history (B).
  static const int D[8] = {989, 2957, 5008, 7181, 9608, 12331, 15826, 20738};
  static const int K[8] = {1008, 1030, 1062, 1096, 1169, 1314, 1623, 4589};
  static const int S[9] = {124, 121, 129, 116, 114, 111, 109, 106, 104};
  static const int B[6] = {423, 108, 313, 400, 53, -129};
  // The step starts at 67. Tracing code 0 from this state: p = 0, d = (989*67)>>16 = 1, and the
  // new step of 63 is raised to 67. s1 becomes 1 and the first sample is 4. The next code 0 gives
  // p = (423*1 + 1305*1)>>10 = 1 and s1 = 2, so the sample is 8, matching the {0x00} anchor.
  long long step = 67, dq[6] = {0, 0, 0, 0, 0, 0}, last = 0, s1 = 0, s2 = 0;
  std::vector<int16_t> out;
  auto one = [&](int code) {
    for (int k = 5; k > 0; --k) dq[k] = dq[k - 1];
    dq[0] = last;
    long long z = 0;
    for (int k = 0; k < 6; ++k) z += B[k] * dq[k];
    // Prediction from the six past differences plus the two past reconstructed values, scaled down
    // by 1024.
    const long long p = (z + 1305 * s1 - 670 * s2) >> 10;
    // Bit 8 of the code negates the product before the shift. The arithmetic shift then rounds
    // negatives down: code 8 at step 67 gives -66263>>16 = -2, and the sample is -8, matching the
    // 0x88 anchor.
    const long long d = ((code & 8) ? -(D[code & 7] * step) : D[code & 7] * step) >> 16;
    int f = 0;
    while (f < 8 && (step >> 7) >= (1LL << f)) ++f;
    // The multiplications bind before the shifts, so this is (((K*S)>>4)*step)>>13. The result is
    // then clamped to the range 67 to 32736.
    step = ((K[code & 7] * S[f]) >> 4) * step >> 13;
    if (step < 67) step = 67;
    if (step > 32736) step = 32736;
    last = d;
    s2 = s1;
    s1 = d + p;
    const long long v = s1 * 4;
    // Either the low 16 bits of 4*s1, or 4*s1 limited to plus or minus 32767. The limit is
    // symmetric, so -32768 never appears.
    out.push_back(wrap ? static_cast<int16_t>(static_cast<uint16_t>(v)) : static_cast<int16_t>(v > 32767 ? 32767 : v < -32767 ? -32767 : v));
  };
  for (uint8_t byte : in) {
    // The low nibble is decoded before the high one, so each byte gives two samples.
    one(byte & 15);
    one(byte >> 4);
  }
  return out;
}

std::vector<int16_t> Adpcm(const std::vector<uint8_t>& in) {
  // Four output bytes per input byte (two 16-bit samples), plus one.
  std::vector<uint8_t> out(4 * in.size() + 1);
  ConversionBlock b;
  b.input = in.data();
  b.inputLength = static_cast<int32_t>(in.size());
  b.output = out.data();
  b.outputCapacity = static_cast<int32_t>(out.size());
  // Without a file this phase adds no header, so the output must be exactly 4 bytes per input
  // byte.
  b.phase = kConvertContinue;
  EXPECT_EQ(ConvertAdpcmChunk(&b), 1);
  EXPECT_EQ(b.outputLength, static_cast<int32_t>(4 * in.size()));
  return Samples(out.data(), static_cast<size_t>(b.outputLength));
}

class VoiceConvert : public ::testing::Test {
 protected:
  // The decoder's pauses cost nothing on a virtual clock.
  platform::win::VirtualClock clock_{1000, true};
  platform::win::ScopedClock scoped_{&clock_};
};

TEST_F(VoiceConvert, GoldenHeaders) {
  const uint8_t muLawUnfinished[58] = {'R', 'I', 'F', 'F', 50, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                       18, 0, 0, 0, 7, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0,
                                       0, 0, 'f', 'a', 'c', 't', 4, 0, 0, 0, 0, 0, 0, 0, 'd', 'a', 't', 'a',
                                       0, 0, 0, 0};
  const uint8_t pcmUnfinished[44] = {'R', 'I', 'F', 'F', 36, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                     16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0, 2, 0, 16, 0,
                                     'd', 'a', 't', 'a', 0, 0, 0, 0};
  uint8_t h[58];
  // A size of 0 describes an empty data chunk: the RIFF size is 50 = 58 - 8 for mu-law and 36 = 44
  // - 8 for PCM.
  MuLawWaveHeader(0, h);
  EXPECT_EQ(std::memcmp(h, muLawUnfinished, 58), 0);
  PcmWaveHeader(0, h);
  EXPECT_EQ(std::memcmp(h, pcmUnfinished, 44), 0);
  // Finished: a mu-law file of 58 + 8000 bytes, an ADPCM file ending at 16,044.
  MuLawWaveHeader(8058, h);
  EXPECT_EQ(std::memcmp(h, muLawUnfinished, 4), 0);
  // The RIFF size is the file size minus 8: 8058 - 8 = 8050. The fact count at offset 46 and the
  // data size at offset 54 are both 8058 - 58 = 8000, one byte per sample.
  EXPECT_EQ(Le32(h + 4), 8050u);
  EXPECT_EQ(Le32(h + 46), 8000u);
  EXPECT_EQ(Le32(h + 54), 8000u);
  // Bytes 8 to 45 must not change with the size.
  EXPECT_EQ(std::memcmp(h + 8, muLawUnfinished + 8, 38), 0);
  PcmWaveHeader(16044, h);
  // 16044 - 8 = 16036 for RIFF, and 16044 - 44 = 16000 for the data chunk at offset 40.
  EXPECT_EQ(Le32(h + 4), 16036u);
  EXPECT_EQ(Le32(h + 40), 16000u);
  EXPECT_EQ(std::memcmp(h + 8, pcmUnfinished + 8, 32), 0);
}

TEST_F(VoiceConvert, AdpcmAnchors) {
  const struct {
    std::vector<uint8_t> in;
    std::vector<int16_t> wrapped;
    std::vector<int16_t> saturated;  // empty: the same
  } rows[] = {
      {{0x00}, {4, 8}, {}},
      {{0x88, 0x88}, {-8, -24, -40, -52}, {}},
      // From the fifth sample on the values exceed 16 bits: they stay at the top instead of
      // wrapping to the other sign.
      {{0x77, 0x77, 0x77, 0x77},
       {84, 504, 2400, 10088, -25968, 31492, 30576, 19164},
       {84, 504, 2400, 10088, 32767, 32767, 32767, 32767}},
      {{0x07, 0x70, 0x07, 0x70, 0x00, 0x00},
       {84, 156, 172, 504, 2336, 3676, 3812, 7772, 10896, 10548, 8544, 6752},
       {}},
  };
  for (const auto& row : rows) {
    // The reference decoder must reproduce the anchors before it is trusted.
    EXPECT_EQ(ReferenceAdpcm(row.in, true), row.wrapped);
    EXPECT_EQ(Adpcm(row.in), row.saturated.empty() ? row.wrapped : row.saturated);
  }
}

TEST_F(VoiceConvert, AdpcmMatchesReferenceAndRestartsPerChunk) {
  // A fixed seed keeps the random input the same on every run.
  std::mt19937 gen(35);
  std::vector<uint8_t> in(3000);
  for (uint8_t& b : in) b = static_cast<uint8_t>(gen());
  // Compared with the saturating reference, since the converter clamps instead of wrapping.
  EXPECT_EQ(Adpcm(in), ReferenceAdpcm(in, false));
  // Every chunk starts from the initial state: the second half decodes as if it came alone.
  const std::vector<uint8_t> second(in.begin() + 1500, in.end());
  EXPECT_EQ(Adpcm(second), ReferenceAdpcm(second, false));
  // 3000 bytes: three pauses of 10 ms on the project clock.
  const uint64_t before = clock_.NowMs();
  Adpcm(in);
  EXPECT_EQ(clock_.NowMs() - before, 30u);
}

TEST_F(VoiceConvert, MuLawPlayingGivesTheFourteenBitValues) {
  std::vector<uint8_t> codes(256);
  for (int i = 0; i < 256; ++i) codes[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> out(512);
  ConversionBlock b;
  b.input = codes.data();
  b.inputLength = 256;
  b.output = out.data();
  // The ADPCM converter does use outputLength, as a start offset; see the end of
  // PhasesAndRefusals.
  b.outputLength = 77;  // ignored: mu-law output starts at 0
  b.outputCapacity = 512;
  b.phase = kConvertFirst;
  ASSERT_EQ(ConvertMuLawChunk(&b), 1);
  ASSERT_EQ(b.outputLength, 512);
  const std::vector<int16_t> s = Samples(out.data(), 512);
  // Anchors of G.711: 0xFF and 0x7F are zero, 0x00 and 0x80 the extremes of the 14-bit range.
  EXPECT_EQ(s[0xFF], 0);
  EXPECT_EQ(s[0x7F], 0);
  EXPECT_EQ(s[0x00], -8031);
  EXPECT_EQ(s[0x80], 8031);
  EXPECT_EQ(s[0xFE], 2);
  EXPECT_EQ(s[0x7E], -2);
}

TEST_F(VoiceConvert, PhasesAndRefusals) {
  // The output is prefilled with 0xEE, so that bytes the converter did not write stay visible.
  const std::vector<uint8_t> in(100, 0x5A);
  std::vector<uint8_t> out(1000, 0xEE);
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // outputLength is left at the block's default.
  auto block = [&](int32_t phase, FILE* f, int32_t capacity) {
    ConversionBlock b;
    b.input = in.data();
    b.inputLength = 100;
    b.output = out.data();
    b.outputCapacity = capacity;
    b.file = f;
    b.phase = phase;
    return b;
  };
  const struct {
    int (*convert)(ConversionBlock*);
    int32_t phase;
    bool withFile;
    int32_t capacity;
    int result;
    int32_t length;
  } rows[] = {
      {&ConvertMuLawChunk, 1, true, 1000, 1, 158},  {&ConvertMuLawChunk, 2, true, 1000, 1, 158},
      {&ConvertMuLawChunk, 3, true, 1000, 1, 100},  {&ConvertMuLawChunk, 3, false, 1000, 1, 200},
      {&ConvertMuLawChunk, 1, true, 157, 0, 0},     {&ConvertMuLawChunk, 3, false, 199, 0, 0},
      {&ConvertMuLawChunk, 0, true, 1000, 0, 0},    {&ConvertMuLawChunk, 5, false, 1000, 0, 0},
      {&ConvertAdpcmChunk, 1, true, 1000, 1, 444},  {&ConvertAdpcmChunk, 2, true, 1000, 1, 400},
      {&ConvertAdpcmChunk, 1, false, 1000, 1, 400}, {&ConvertAdpcmChunk, 1, true, 443, 0, 0},
      {&ConvertAdpcmChunk, 3, false, 399, 0, 0},    {&ConvertAdpcmChunk, 0, false, 1000, 0, 0},
      {&ConvertAdpcmChunk, 5, true, 1000, 0, 0},
  };
  for (const auto& row : rows) {
    ConversionBlock b = block(row.phase, row.withFile ? file : nullptr, row.capacity);
    EXPECT_EQ(row.convert(&b), row.result) << row.phase << " " << row.capacity;
    // The length is checked only on success; a refusal's length is left unchecked.
    if (row.result == 1) {
      EXPECT_EQ(b.outputLength, row.length) << row.phase;
    }
  }
  // Mu-law to a file: the bytes pass unchanged behind the header.
  ConversionBlock b = block(1, file, 1000);
  ASSERT_EQ(ConvertMuLawChunk(&b), 1);
  EXPECT_EQ(std::memcmp(out.data(), "RIFF", 4), 0);
  EXPECT_EQ(std::memcmp(out.data() + 58, in.data(), 100), 0);
  // ADPCM output starts at the given offset, and the capacity counts from the buffer's start.
  b = block(3, nullptr, 1000);
  b.outputLength = 600;
  ASSERT_EQ(ConvertAdpcmChunk(&b), 1);
  EXPECT_EQ(b.outputLength, 1000);
  b = block(3, nullptr, 1000);
  b.outputLength = 601;
  EXPECT_EQ(ConvertAdpcmChunk(&b), 0);
  // Missing pieces.
  EXPECT_EQ(ConvertMuLawChunk(nullptr), 0);
  EXPECT_EQ(ConvertAdpcmChunk(nullptr), 0);
  b = block(1, nullptr, 1000);
  b.output = nullptr;
  EXPECT_EQ(ConvertMuLawChunk(&b), 0);
  EXPECT_EQ(ConvertAdpcmChunk(&b), 0);
  b = block(1, nullptr, 1000);
  b.input = nullptr;
  // A null input is tested only for ADPCM.
  EXPECT_EQ(ConvertAdpcmChunk(&b), 0);
  // Phase 4 without a file (mu-law) does nothing and succeeds; ADPCM needs input then.
  b = block(4, nullptr, 1000);
  EXPECT_EQ(ConvertMuLawChunk(&b), 1);
  EXPECT_EQ(b.outputLength, 0);
  std::fclose(file);
}

// Writes a message through the converter the way the manager does: phase 1, then 3, then 4.
std::string SaveMessage(const std::string& dir, bool muLaw, const std::vector<std::vector<uint8_t>>& chunks) {
  const std::string path = dir + (muLaw ? "/mulaw.wav" : "/adpcm.wav");
  FILE* file = std::fopen(path.c_str(), "w+b");
  // 32000 bytes hold the largest chunk below: 3000 ADPCM bytes give 12000 bytes, and the first
  // mu-law chunk gives 58 + 2048.
  std::vector<uint8_t> buffer(32000);
  int32_t phase = kConvertFirst;
  for (const auto& chunk : chunks) {
    ConversionBlock b;
    b.input = chunk.data();
    b.inputLength = static_cast<int32_t>(chunk.size());
    b.output = buffer.data();
    b.outputCapacity = 32000;
    b.file = file;
    b.phase = phase;
    // Only the first chunk goes in with the first phase, so only its buffer starts with the
    // header.
    EXPECT_EQ(muLaw ? ConvertMuLawChunk(&b) : ConvertAdpcmChunk(&b), 1);
    std::fwrite(buffer.data(), 1, static_cast<size_t>(b.outputLength), file);
    phase = kConvertContinue;
  }
  // The finish call gets only the file. The sizes that sox reads below show that the header then
  // holds the final lengths.
  ConversionBlock end;
  end.file = file;
  end.phase = kConvertFinish;
  EXPECT_EQ(muLaw ? ConvertMuLawChunk(&end) : ConvertAdpcmChunk(&end), 1);
  std::fclose(file);
  return path;
}

std::string Shell(const std::string& command) {
  std::string out;
  // An empty result also stands for a command that could not be started.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

TEST_F(VoiceConvert, SoxReadsSavedFiles) {
  // The test is skipped, not failed, when sox is not on the PATH.
  if (std::system("command -v sox >/dev/null 2>&1") != 0) GTEST_SKIP() << "sox is needed";
  char pattern[] = "/tmp/vxconvert.XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern then names the created folder.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  std::vector<uint8_t> codes;
  // 40 rounds of all 256 codes give 10240 bytes, split into 2048 and 8192.
  for (int r = 0; r < 40; ++r) {
    for (int i = 0; i < 256; ++i) codes.push_back(static_cast<uint8_t>(i));
  }
  const std::vector<std::vector<uint8_t>> muChunks = {std::vector<uint8_t>(codes.begin(), codes.begin() + 2048),
                                                      std::vector<uint8_t>(codes.begin() + 2048, codes.end())};
  const std::string mu = SaveMessage(dir, true, muChunks);
  // The file holds the header and then every code unchanged: 58 + 10240 bytes.
  EXPECT_EQ(std::filesystem::file_size(mu), 58u + codes.size());
  EXPECT_EQ(Shell("soxi -e " + mu), "u-law\n");
  EXPECT_EQ(Shell("soxi -s " + mu), std::to_string(codes.size()) + "\n");
  EXPECT_EQ(Shell("soxi -r " + mu), "8000\n");
  EXPECT_EQ(Shell("soxi -c " + mu), "1\n");
  // sox expands each code to 16 bits: four times the 14-bit value the converter plays.
  const std::string decoded = Shell("sox -q " + mu + " -t raw -e signed -b 16 -L -");
  ASSERT_EQ(decoded.size(), 2 * codes.size());
  std::vector<uint8_t> played(2 * codes.size());
  ConversionBlock b;
  b.input = codes.data();
  b.inputLength = static_cast<int32_t>(codes.size());
  b.output = played.data();
  b.outputCapacity = static_cast<int32_t>(played.size());
  // The same codes played without a file give the converter's own 16-bit values to compare with
  // sox.
  b.phase = kConvertContinue;
  ASSERT_EQ(ConvertMuLawChunk(&b), 1);
  const auto soxSamples = Samples(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size());
  const auto ours = Samples(played.data(), played.size());
  // ASSERT stops at the first mismatch and names the code that caused it.
  for (size_t i = 0; i < codes.size(); ++i) ASSERT_EQ(soxSamples[i], ours[i] * 4) << "code " << int(codes[i]);

  std::mt19937 gen(7);
  std::vector<uint8_t> adpcm(5000);
  for (uint8_t& x : adpcm) x = static_cast<uint8_t>(gen());
  const std::string pcm = SaveMessage(dir, false, {std::vector<uint8_t>(adpcm.begin(), adpcm.begin() + 2000),
                                                   std::vector<uint8_t>(adpcm.begin() + 2000, adpcm.end())});
  // The header plus two 16-bit samples per byte: 44 + 20000.
  EXPECT_EQ(std::filesystem::file_size(pcm), 44u + 4 * adpcm.size());
  EXPECT_EQ(Shell("soxi -s " + pcm), std::to_string(2 * adpcm.size()) + "\n");
  EXPECT_EQ(Shell("soxi -b " + pcm), "16\n");
  EXPECT_EQ(Shell("soxi -e " + pcm), "Signed Integer PCM\n");
  const std::string raw = Shell("sox -q " + pcm + " -t raw -e signed -b 16 -L -");
  // Each chunk is decoded from the initial state, so the expected samples are two separate
  // reference decodes joined together.
  std::vector<int16_t> expected = ReferenceAdpcm(std::vector<uint8_t>(adpcm.begin(), adpcm.begin() + 2000), false);
  const auto rest = ReferenceAdpcm(std::vector<uint8_t>(adpcm.begin() + 2000, adpcm.end()), false);
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(Samples(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()), expected);
  std::filesystem::remove_all(dir);
}

}  // namespace
