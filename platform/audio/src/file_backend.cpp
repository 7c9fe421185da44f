/*
 * Implements the paced file device. PacedStream holds the timing both directions share;
 * CaptureStream reads samples from the file as they fall due and pads with silence, and
 * PlaybackStream appends frames and rewrites the WAV header after each write. FileBackend opens
 * streams on its single device name, checks a capture file's header against the stream's format,
 * and for playback picks a free path. It also records which files this process started and which
 * have an open stream. Each playback stream holds a shared_ptr to its backend and releases its
 * path when destroyed.
 */
#include "platform/audio/file_backend.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "platform/audio/mmsystem.h"
#include "platform/audio/wav.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"

namespace platform::audio {

namespace {

// Declared ahead because PlaybackStream keeps a shared_ptr to it and calls Release from its
// destructor, defined after FileBackend.
class FileBackend;

// The first bytes of a capture file, in which its WAV header must lie.
constexpr uint64_t kCaptureHeadBytes = 65536;

// The pacing shared by both directions: frame k of the stream is due k / (rate x speed) s after
// the origin.
class PacedStream : public PcmStream {
 public:
  // The origin is the time of opening; every frame's due time is counted from it.
  PacedStream(const PcmFormat& format, double speed)
      : format_(format), speed_(speed), originMs_(win::CurrentClock().NowMs()) {}

  // Wakes a Pace that is waiting; the flag stays set, so every later Pace returns 0 at once until
  // Resume.
  void Interrupt() override {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }

  // Restarts the schedule from now with no frames counted, so the time spent interrupted is not
  // owed as a burst of frames.
  void Resume() override {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = false;
    originMs_ = win::CurrentClock().NowMs();
    framesDone_ = 0;
  }

 protected:
  // Waits until `frames` more frames are due. Returns how many are due (all of them, or fewer
  // when interrupted).
  uint32_t Pace(uint32_t frames) {
    // WaitUntil's result is true when the wait ended by interruption. Then only the frames already
    // due by elapsed time count, clamped to 0..frames. Example: 8000 Hz, speed 1, 800 done, 800
    // asked; interrupted 150 ms after the origin gives 1200 due frames, so 400 are returned.
    std::unique_lock<std::mutex> lock(mu_);
    if (interrupted_) return 0;
    const uint64_t deadline = DueMs(framesDone_ + frames);
    const bool interrupted = win::CurrentClock().WaitUntil(cv_, lock, deadline, [&] { return interrupted_; });
    uint32_t due = frames;
    if (interrupted) {
      const double elapsedMs = static_cast<double>(win::CurrentClock().NowMs() - originMs_);
      const double elapsedFrames = elapsedMs * format_.sampleRate * speed_ / 1000.0;
      const double ahead = elapsedFrames - static_cast<double>(framesDone_);
      due = ahead <= 0 ? 0 : static_cast<uint32_t>(std::min<double>(ahead, frames));
    }
    framesDone_ += due;
    return due;
  }

  const PcmFormat format_;

 private:
  // Rounds up so no frame is moved before its time: 100 frames at 8000 Hz and speed 2 is 6.25 ms,
  // so due 7 ms after the origin.
  uint64_t DueMs(uint64_t frames) const {
    const double ms = static_cast<double>(frames) * 1000.0 / (format_.sampleRate * speed_);
    return originMs_ + static_cast<uint64_t>(std::ceil(ms));
  }

  const double speed_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool interrupted_ = false;
  uint64_t originMs_;
  // Frames moved since the origin (open or last Resume).
  uint64_t framesDone_ = 0;
};

// Reads its samples from the file as they become due, a piece at a time: the file is never held
// in memory whole.
class CaptureStream final : public PacedStream {
 public:
  // `file` (owned; null: silence only) is positioned at the first sample, `bytes` of whole frames
  // follow.
  CaptureStream(const PcmFormat& format, double speed, FILE* file, uint64_t bytes)
      : PacedStream(format, speed), file_(file), left_(bytes) {}
  ~CaptureStream() override {
    if (file_ != nullptr) std::fclose(file_);
  }

  // The reader gets due × BytesPerFrame bytes, file samples first, silence after them. A short
  // read sets left_ to 0, so later reads give silence only. Silence is 0x80 for unsigned 8-bit
  // samples and 0 for 16-bit. The result is always the paced count, so capture never reports an
  // end.
  int64_t Read(void* data, uint32_t frames) override {
    const uint32_t due = Pace(frames);
    const size_t bytes = size_t{due} * format_.BytesPerFrame();
    size_t have = 0;
    auto* out = static_cast<uint8_t*>(data);
    if (file_ != nullptr) {
      have = std::fread(out, 1, static_cast<size_t>(std::min<uint64_t>(bytes, left_)), file_);
      left_ -= have;
      // A file cut short while it is read ends the samples.
      if (have < bytes) left_ = 0;
    }
    // Silence after the end of the file.
    std::memset(out + have, format_.bitsPerSample == 8 ? 0x80 : 0, bytes - have);
    return due;
  }
  // A capture stream refuses writes with -1.
  int64_t Write(const void*, uint32_t) override { return -1; }
  void Finish(bool) override {}

 private:
  FILE* file_;
  uint64_t left_;
};

class PlaybackStream final : public PacedStream {
 public:
  PlaybackStream(std::shared_ptr<FileBackend> owner, std::string path, FILE* file, uint32_t dataBytes,
                 const PcmFormat& format, double speed)
      : PacedStream(format, speed), owner_(std::move(owner)), path_(std::move(path)), file_(file),
        dataBytes_(dataBytes) {}
  ~PlaybackStream() override;

  int64_t Read(void*, uint32_t) override { return -1; }
  // Without a file (playback discarded) frames are still paced and counted. The seek to the end is
  // needed because the previous header rewrite left the position at the start. A failed seek or
  // write returns -1.
  int64_t Write(const void* data, uint32_t frames) override {
    const uint32_t due = Pace(frames);
    if (file_ != nullptr && due > 0) {
      const size_t bytes = size_t{due} * format_.BytesPerFrame();
      if (std::fseek(file_, 0, SEEK_END) != 0 || std::fwrite(data, 1, bytes, file_) != bytes) return -1;
      dataBytes_ += static_cast<uint32_t>(bytes);
      // The header always tells the length written so far, so the file can be read at any time.
      const std::vector<uint8_t> header = WavHeader(format_, dataBytes_);
      if (std::fseek(file_, 0, SEEK_SET) != 0 || std::fwrite(header.data(), 1, header.size(), file_) != header.size()) {
        return -1;
      }
      std::fflush(file_);
    }
    return due;
  }
  void Finish(bool) override {}

 private:
  std::shared_ptr<FileBackend> owner_;
  std::string path_;
  FILE* file_;
  uint32_t dataBytes_;
};

class FileBackend final : public Backend, public std::enable_shared_from_this<FileBackend> {
 public:
  explicit FileBackend(const FileBackendConfig& config) : config_(config) {
    // Written as !(speed > 0) so a NaN speed also falls back to 1.
    if (!(config_.speed > 0)) config_.speed = 1.0;
  }

  std::string Name() const override { return "file"; }
  // The one configured name serves both directions.
  std::vector<std::string> Devices(Direction) override { return {config_.deviceName}; }
  std::string DefaultDevice(Direction) override { return config_.deviceName; }

  uint32_t Open(Direction direction, const std::string& device, const PcmFormat& format,
                std::unique_ptr<PcmStream>* stream) override {
    if (device != config_.deviceName) return MMSYSERR_BADDEVICEID;
    return direction == Direction::kCapture ? OpenCapture(format, stream) : OpenPlayback(format, stream);
  }

  // Called from a closing PlaybackStream: FreePath may give the path out again. started_ keeps it,
  // so the next open appends instead of starting afresh.
  void Release(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    active_.erase(path);
  }

 private:
  // With no path, capture is silence from a stream without a file. A path must name a regular
  // file; only its first 64 KiB are read for a header.
  uint32_t OpenCapture(const PcmFormat& format, std::unique_ptr<PcmStream>* stream) {
    if (config_.capturePath.empty()) {
      *stream = std::make_unique<CaptureStream>(format, config_.speed, nullptr, 0);
      return MMSYSERR_NOERROR;
    }
    FILE* file = std::fopen(config_.capturePath.c_str(), "rb");
    struct stat st {};
    if (file == nullptr || ::fstat(::fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
      if (file != nullptr) std::fclose(file);
      win::WriteDebugOutput("audio: cannot read the capture file " + config_.capturePath + "\n");
      return MMSYSERR_ERROR;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    // The header is read from the first piece of the file; the samples stay in the file.
    std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(size, kCaptureHeadBytes)));
    if (std::fread(head.data(), 1, head.size(), file) != head.size()) {
      std::fclose(file);
      win::WriteDebugOutput("audio: cannot read the capture file " + config_.capturePath + "\n");
      return MMSYSERR_ERROR;
    }
    uint64_t offset = 0;
    uint64_t bytes = size;
    // A file starting with "RIFF" must parse and match the stream's format exactly; any other file
    // is raw samples from offset 0. A dataOffset of at least 8 guarantees the chunk's length field
    // lies inside head.
    if (head.size() >= 4 && std::memcmp(head.data(), "RIFF", 4) == 0) {
      WavInfo info;
      if (!ParseWav(head.data(), head.size(), &info) || !(info.format == format) || info.dataOffset < 8) {
        std::fclose(file);
        win::WriteDebugOutput("audio: the capture file is not a PCM WAV of the stream's format\n");
        return WAVERR_BADFORMAT;
      }
      // The data chunk's own length, bounded by what the file holds after it.
      const uint8_t* length = head.data() + info.dataOffset - 4;
      const uint64_t claimed = uint64_t{length[0]} | uint64_t{length[1]} << 8 | uint64_t{length[2]} << 16 |
                               uint64_t{length[3]} << 24;
      offset = info.dataOffset;
      // The claimed length is cut to what the file holds: a header of 44 bytes claiming 16000 in a
      // 10044-byte file gives 10000.
      bytes = std::min(claimed, size - offset);
    }
    // Keeps whole frames only: 10001 bytes of 16-bit stereo (4 bytes per frame) become 10000.
    bytes -= bytes % format.BytesPerFrame();
    if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) {
      std::fclose(file);
      return MMSYSERR_ERROR;
    }
    *stream = std::make_unique<CaptureStream>(format, config_.speed, file, bytes);
    return MMSYSERR_NOERROR;
  }

  // The lock is held from choosing the path to registering it, so two opens cannot take the same
  // file. A file this process already started is reread and must carry a 44-byte header in the
  // same format; appending continues after its samples. Otherwise the file is created with an
  // empty header. shared_from_this needs the backend to be owned by a shared_ptr, as
  // MakeFileBackend makes it.
  uint32_t OpenPlayback(const PcmFormat& format, std::unique_ptr<PcmStream>* stream) {
    if (config_.playbackPath.empty()) {
      *stream = std::make_unique<PlaybackStream>(shared_from_this(), "", nullptr, 0, format, config_.speed);
      return MMSYSERR_NOERROR;
    }
    std::lock_guard<std::mutex> lock(mu_);
    const std::string path = FreePath();
    FILE* file = nullptr;
    uint32_t dataBytes = 0;
    if (started_.count(path) != 0) {
      std::vector<uint8_t> bytes;
      WavInfo info;
      if (!ReadWholeFile(path, &bytes) || !ParseWav(bytes.data(), bytes.size(), &info) ||
          info.dataOffset != 44) {
        return MMSYSERR_ERROR;
      }
      if (!(info.format == format)) return WAVERR_BADFORMAT;
      file = std::fopen(path.c_str(), "r+b");
      dataBytes = static_cast<uint32_t>(info.dataBytes);
    } else {
      file = std::fopen(path.c_str(), "w+b");
      if (file != nullptr) {
        const std::vector<uint8_t> header = WavHeader(format, 0);
        if (std::fwrite(header.data(), 1, header.size(), file) != header.size()) {
          std::fclose(file);
          file = nullptr;
        }
      }
    }
    if (file == nullptr) {
      win::WriteDebugOutput("audio: cannot write the playback file " + path + "\n");
      return MMSYSERR_ERROR;
    }
    // Puts the header on disk before any samples are written.
    std::fflush(file);
    started_.insert(path);
    active_.insert(path);
    *stream = std::make_unique<PlaybackStream>(shared_from_this(), path, file, dataBytes, format, config_.speed);
    return MMSYSERR_NOERROR;
  }

  // The configured path, or "name-2.wav", "name-3.wav", ... while it is in use.
  std::string FreePath() const {
    // The extension starts at the last dot unless that dot lies in a directory name: with
    // "out/a.wav" and "out/a-2.wav" in use the result is "out/a-3.wav"; "out.d/take" gives
    // "out.d/take-2". The loop ends because active_ is finite.
    const std::string& base = config_.playbackPath;
    if (active_.count(base) == 0) return base;
    const size_t slash = base.find_last_of('/');
    size_t dot = base.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = base.size();
    for (int k = 2;; ++k) {
      std::string candidate = base.substr(0, dot) + "-" + std::to_string(k) + base.substr(dot);
      if (active_.count(candidate) == 0) return candidate;
    }
  }

  FileBackendConfig config_;
  std::mutex mu_;
  std::set<std::string> started_;  // playback files begun by this process
  std::set<std::string> active_;   // playback files with an open stream
};

// Only streams with a file registered a path, so only they release one.
PlaybackStream::~PlaybackStream() {
  if (file_ != nullptr) {
    std::fclose(file_);
    owner_->Release(path_);
  }
}

}  // namespace

std::shared_ptr<Backend> MakeFileBackend(const FileBackendConfig& config) {
  return std::make_shared<FileBackend>(config);
}

}  // namespace platform::audio
