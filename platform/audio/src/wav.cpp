/*
 * Reads and writes RIFF WAVE containers holding 8- or 16-bit PCM in one or two channels, and reads
 * whole files into memory under a size cap. ParseWav walks the chunk list from offset 12. It takes
 * the format from a "fmt " chunk, and once one has been seen, it reports where the "data" chunk's
 * samples start and how many whole-frame bytes the buffer really holds. WavHeader emits the
 * matching 44-byte header for a given data length. All multibyte fields are little-endian, handled
 * by the local byte helpers, which work on unaligned bytes.
 */
#include "platform/audio/wav.h"

#include <cstdio>
#include <cstring>

namespace platform::audio {

namespace {

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;

}  // namespace

// Succeeds only when a valid PCM "fmt " chunk comes before a "data" chunk; chunks with other ids
// are skipped, and info is written only on success.
bool ParseWav(const uint8_t* data, size_t size, WavInfo* info) {
  if (data == nullptr || info == nullptr || size < 12) return false;
  if (std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) return false;
  bool haveFormat = false;
  PcmFormat format;
  size_t pos = 12;
  // size - pos cannot underflow: pos starts at 12, which is no more than size, and only advances
  // by a step already checked against available.
  while (size - pos >= 8) {
    const uint8_t* chunk = data + pos;
    const uint32_t length = Le32(chunk + 4);
    const size_t bodyAt = pos + 8;
    const size_t available = size - bodyAt;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (length < 16 || available < 16) return false;
      const uint8_t* f = data + bodyAt;
      uint16_t tag = Le16(f);
      if (tag == kFormatExtensible) {
        // The sub-format's first two bytes name the real format.
        if (length < 40 || available < 40) return false;
        tag = Le16(f + 24);
      }
      if (tag != kFormatPcm) return false;
      format.channels = Le16(f + 2);
      format.sampleRate = Le32(f + 4);
      format.bitsPerSample = Le16(f + 14);
      const uint16_t blockAlign = Le16(f + 12);
      if (format.channels < 1 || format.channels > 2) return false;
      if (format.bitsPerSample != 8 && format.bitsPerSample != 16) return false;
      if (format.sampleRate < 1000 || format.sampleRate > 192000) return false;
      // blockAlign must equal the format's frame size, which later trims data lengths, so a
      // mismatched header is refused here.
      if (blockAlign != format.BytesPerFrame()) return false;
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      if (!haveFormat) return false;
      // A data chunk that claims more than remains is cut to what remains, then trimmed to whole
      // frames: with 4-byte frames, a claim of 1000 with 10 bytes left gives 8.
      size_t bytes = length < available ? length : available;
      bytes -= bytes % format.BytesPerFrame();
      info->format = format;
      info->dataOffset = bodyAt;
      info->dataBytes = bytes;
      return true;
    }
    // Chunks are padded to an even length.
    const size_t step = size_t{length} + (length & 1u);
    // A padded chunk body that overruns the buffer fails the whole parse rather than ending the
    // scan.
    if (step > available) return false;
    pos = bodyAt + step;
  }
  return false;
}

std::vector<uint8_t> WavHeader(const PcmFormat& format, uint32_t dataBytes) {
  std::vector<uint8_t> out;
  out.reserve(44);
  out.insert(out.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size counts everything after its own field: "WAVE" (4), the fmt chunk (24) and the
  // data chunk header (8), 36 in all, plus the samples.
  Put32(out, dataBytes + 36);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  Put32(out, 16);
  Put16(out, kFormatPcm);
  Put16(out, format.channels);
  Put32(out, format.sampleRate);
  // Byte rate is frames per second times frame size: 8000 Hz mono 16-bit gives 16000.
  Put32(out, format.sampleRate * format.BytesPerFrame());
  Put16(out, static_cast<uint16_t>(format.BytesPerFrame()));
  Put16(out, format.bitsPerSample);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  Put32(out, dataBytes);
  return out;
}

// Reads in 64 KiB pieces and fails if the file can't be opened, a read errors, or the content
// would pass limit. bytes is untouched if the open fails, and keeps the partial content on a later
// failure.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>* bytes, size_t limit) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  bytes->clear();
  uint8_t buffer[65536];
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(buffer, 1, sizeof buffer, f);
    // A zero-length read ends the loop; only ferror tells a read error from end of file.
    if (n == 0) {
      ok = std::ferror(f) == 0;
      break;
    }
    // Checked before appending, so bytes never grows past limit; a file of exactly limit bytes is
    // accepted.
    if (bytes->size() + n > limit) {
      ok = false;
      break;
    }
    bytes->insert(bytes->end(), buffer, buffer + n);
  }
  std::fclose(f);
  return ok;
}

}  // namespace platform::audio
