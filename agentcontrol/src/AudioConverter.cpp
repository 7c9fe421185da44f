/*
 * Converts voice files between WAVE (16-bit PCM, mono, 8 kHz) and 4-bit ADPCM as a COM object that
 * answers only through its vtable. Each conversion reads the whole source from the page folder
 * with a size cap and converts it in memory. It computes the exact result size first, so the page
 * folder's room check runs before any encoding or decoding. The result goes to a new page-folder
 * file. A failure becomes E_FAIL with its text set as the thread's error information. The encoder
 * drives the same decoder state the decoder uses, so decoding its codes replays its choices.
 */
#include "AudioConverter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "AgentLog.h"
#include "ControlFiles.h"
#include "VoiceMail.h"
#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/com/errorinfo.h"
#include "platform/win/codepage.h"
#include "voicemail/voice_convert.h"

namespace agentcontrol {

namespace {

// The largest sources read (about four and a half hours of speech either way).
constexpr size_t kMaxAdpcmBytes = size_t{64} << 20;
// Both caps come to the same 134,217,728 samples: 256 MiB / 2 bytes, or 64 MiB × 2 codes.
constexpr size_t kMaxWaveBytes = size_t{256} << 20;

// Little-endian, as RIFF stores its integers.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The whole file, at most `limit` bytes, of the page folder.
bool ReadSource(const std::string& path, size_t limit, std::vector<uint8_t>* out, std::string* error) {
  PageFile file;
  if (!file.OpenSource(path, error)) return false;
  struct stat st {};
  // The size is checked on the open descriptor before anything is allocated.
  bool ok = ::fstat(file.Fd(), &st) == 0 && static_cast<uint64_t>(st.st_size) <= limit;
  if (!ok) *error = Quoted(path) + " is larger than a voice file may be";
  if (ok) {
    out->resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    // A read of 0 bytes (the file shrank) or an error fails the whole read.
    while (ok && done < out->size()) {
      const ssize_t n = ::read(file.Fd(), out->data() + done, out->size() - done);
      if (n <= 0) {
        ok = false;
        *error = Quoted(path) + " could not be read";
      } else {
        done += static_cast<size_t>(n);
      }
    }
  }
  return ok;
}

// A new file of the page folder, for `size` bytes that `make` gives once the file is open.
template <class Make>
bool WriteDestination(const std::string& path, uint64_t size, Make&& make, std::string* error) {
  // OpenDestination reserves `size` bytes and checks the folder's room before make() runs, so the
  // conversion is only done when it can be written.
  PageFile file;
  if (!file.OpenDestination(path, size, error)) return false;
  const std::vector<uint8_t> bytes = make();
  size_t done = 0;
  // If make() produces a different byte count than was reserved, the write fails and the file is
  // removed.
  bool ok = bytes.size() == size;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(file.Fd(), bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // CloseWritten comes first so the descriptor is closed even after a failed write; a failing
  // close also counts.
  ok = file.CloseWritten() && ok;
  if (!ok) {
    *error = Quoted(path) + " could not be written";
    // Only the file this object made is removed, and only while its name still holds it.
    file.RemoveIfCreated();
  }
  return ok;
}

// The failure of a conversion as the thread's error information.
HRESULT Refused(const std::string& error) {
  return com::ReportError(IID_IAudioConverter, u"AudioConverter", platform::win::AnsiToUtf16(error), E_FAIL);
}

}  // namespace

// The decoder starts fresh on each call, so 3 bytes give 6 samples.
std::vector<int16_t> DecodeAdpcm(const uint8_t* data, size_t size) {
  std::vector<int16_t> samples;
  samples.reserve(2 * size);
  vexacom::AdpcmDecoder decoder;
  for (size_t i = 0; i < size; ++i) {
    samples.push_back(decoder.Decode(data[i] & 0x0F));
    samples.push_back(decoder.Decode(data[i] >> 4));
  }
  return samples;
}

std::vector<uint8_t> EncodeAdpcm(const std::vector<int16_t>& samples) {
  // Five samples need 3 bytes, and the last high nibble stays 0.
  std::vector<uint8_t> codes((samples.size() + 1) / 2, 0);
  vexacom::AdpcmDecoder decoder;
  for (size_t i = 0; i < samples.size(); ++i) {
    // Each of the sixteen codes tried on a copy of the decoder; the closest one is kept.
    uint8_t best = 0;
    int64_t bestError = std::numeric_limits<int64_t>::max();
    vexacom::AdpcmDecoder bestState;
    for (uint8_t code = 0; code < 16; ++code) {
      // Each code is tried on a copy, so the real state advances only by the chosen code.
      vexacom::AdpcmDecoder trial = decoder;
      const int64_t error = static_cast<int64_t>(trial.Decode(code)) - samples[i];
      // Strict < keeps the lowest code among equal errors. The difference of two int16 values is
      // at most 65535, so its square fits easily.
      if (error * error < bestError) {
        bestError = error * error;
        best = code;
        bestState = trial;
      }
    }
    decoder = bestState;
    // Even samples go in the low nibble and odd ones in the high nibble, the order DecodeAdpcm
    // reads.
    codes[i / 2] |= static_cast<uint8_t>(i % 2 == 0 ? best : best << 4);
  }
  return codes;
}

bool ParsePcmWave(const uint8_t* data, size_t size, std::vector<int16_t>* samples) {
  samples->clear();
  // The RIFF size field at offset 4 is not consulted.
  if (size < 12 || std::memcmp(data, "RIFF", 4) != 0 || std::memcmp(data + 8, "WAVE", 4) != 0) return false;
  bool format = false;
  size_t at = 12;
  while (size - at >= 8) {
    const uint8_t* chunk = data + at;
    const size_t length = Get32(chunk + 4);
    const size_t body = at + 8;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (length < 16 || size - body < 16) return false;
      const uint8_t* f = data + body;
      // The fields read are format tag 1 (PCM), 1 channel, 8000 samples per second and, at offset
      // 14, 16 bits per sample.
      format = Get16(f) == 1 && Get16(f + 2) == 1 && Get32(f + 4) == 8000 && Get16(f + 14) == 16;
      if (!format) return false;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      // A data chunk before any fmt chunk is refused.
      if (!format) return false;
      // A data length past the end (an unfinished file) takes what is there.
      const size_t n = std::min(length, size - body) / 2;
      samples->resize(n);
      for (size_t i = 0; i < n; ++i) (*samples)[i] = static_cast<int16_t>(Get16(data + body + 2 * i));
      return true;
    }
    if (length > size - body) return false;
    // Chunks are padded to even length: a 5-byte chunk at 12 puts the next one at 12 + 8 + 5 + 1 =
    // 26.
    at = body + length + (length & 1);
    if (at > size) return false;
  }
  return false;
}

std::vector<uint8_t> PcmWaveImage(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> image(vexacom::kPcmHeaderBytes + 2 * samples.size());
  // The header is built from the total image size.
  vexacom::PcmWaveHeader(static_cast<uint32_t>(image.size()), image.data());
  uint8_t* p = image.data() + vexacom::kPcmHeaderBytes;
  for (int16_t s : samples) {
    const uint16_t v = static_cast<uint16_t>(s);
    *p++ = static_cast<uint8_t>(v);
    *p++ = static_cast<uint8_t>(v >> 8);
  }
  return image;
}

HRESULT CreateAudioConverter(IAudioConverter** converter) {
  return CoCreateInstance(CLSID_AudioConverter, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioConverter,
                          reinterpret_cast<void**>(converter));
}

// ---- the object -------------------------------------------------------------------------------------

// The converter is called through its vtable; it has no type description for late binding.
HRESULT CAudioConverter::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  return S_OK;
}
HRESULT CAudioConverter::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info != nullptr) *info = nullptr;
  return DISP_E_BADINDEX;
}
HRESULT CAudioConverter::GetIDsOfNames(REFIID, LPOLESTR*, UINT count, LCID, DISPID* ids) {
  // Every name is marked unknown, so late binding finds nothing.
  for (UINT i = 0; ids != nullptr && i < count; ++i) ids[i] = DISPID_UNKNOWN;
  return DISP_E_UNKNOWNNAME;
}
HRESULT CAudioConverter::Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) {
  return DISP_E_MEMBERNOTFOUND;
}

// The size of the result is known before it is made: a destination the page folder has no room
// for is refused before any work.
HRESULT CAudioConverter::Wav2Adpcm(BSTR destination, BSTR source) {
  std::vector<uint8_t> wave;
  std::vector<int16_t> samples;
  std::string error;
  const std::string from = com::BstrToAnsi(source);
  if (!ReadSource(from, kMaxWaveBytes, &wave, &error)) return Refused(error);
  if (!ParsePcmWave(wave.data(), wave.size(), &samples))
    return Refused(Quoted(from) + " is no WAVE file of 16-bit PCM, mono, 8000 Hz");
  // Frees the WAVE image before encoding; only the samples are kept.
  wave = {};
  // This equals EncodeAdpcm's output size: 8001 samples give 4001 bytes.
  const uint64_t size = (samples.size() + 1) / 2;
  return WriteDestination(com::BstrToAnsi(destination), size, [&] { return EncodeAdpcm(samples); }, &error)
             ? S_OK
             : Refused(error);
}

HRESULT CAudioConverter::Adpcm2Wav(BSTR destination, BSTR source) {
  std::vector<uint8_t> adpcm;
  std::string error;
  if (!ReadSource(com::BstrToAnsi(source), kMaxAdpcmBytes, &adpcm, &error)) return Refused(error);
  // Each ADPCM byte decodes to two 2-byte samples, so 1000 bytes give the header plus 4000 bytes,
  // matching PcmWaveImage's size.
  const uint64_t size = vexacom::kPcmHeaderBytes + 4 * static_cast<uint64_t>(adpcm.size());
  return WriteDestination(
             com::BstrToAnsi(destination), size,
             [&] { return PcmWaveImage(DecodeAdpcm(adpcm.data(), adpcm.size())); }, &error)
             ? S_OK
             : Refused(error);
}

// Builds CLSID\{class} holding the name "Audio Converter", with an InprocServer32 subkey set to
// %MODULE% and ThreadingModel "Both". The class key is marked kForceRemove, while the shared CLSID
// root is marked kNoRemove.
com::RegScript AudioConverterScript() {
  com::RegKey server;
  server.name = "InprocServer32";
  server.value = "%MODULE%";
  server.values.push_back(com::RegValue{"ThreadingModel", REG_SZ, "Both", 0});
  com::RegKey cls;
  cls.name = com::GuidToString(CLSID_AudioConverter);
  cls.mode = com::RegKey::kForceRemove;
  cls.value = "Audio Converter";
  cls.children.push_back(std::move(server));
  com::RegKey root;
  root.name = "CLSID";
  root.mode = com::RegKey::kNoRemove;
  root.children.push_back(std::move(cls));
  return {std::move(root)};
}

}  // namespace agentcontrol
