/*
 * Implements the process trace. Init sets up a settings block, either private memory or a named
 * POSIX shared-memory object with named events that outside viewers can use. SetTraceProperty
 * fills each output's settings, and Log formats one line and passes it to every output whose level
 * mask is at or below the line's level. Each output may copy the line to the debugger and append
 * it to its file, either directly or through a per-output buffer that Dump, Close, a full buffer
 * or an aged file empties; file writes rotate numbered backups by size or by age. Two locks nest:
 * the trace lock guards the whole object and is taken first, and the settings lock guards only the
 * block's fields and is released before any file I/O.
 */
#include "trace.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "platform/win/debug_output.h"
#include "platform/win/types.h"

namespace vexacom {
namespace {

// Output i serves the level bit 1 << i. Index 0 (level 1) is skipped by every loop here, which all
// start at 1, so only outputs 1 to 4 are ever set or written.
constexpr int32_t kMasks[5] = {1, 2, 4, 8, 16};
constexpr const char* kExtensions[5] = {"d", "g", "w", "f", "e"};

void Debugger(const char* text) { platform::win::WriteDebugOutput(text); }

// The folder of the running executable, or empty when it cannot be found.
std::string ExecutableFolder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

std::string CurrentFolder() {
  std::error_code ec;
  const auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Resolves an output's folder by joining texts; the process's current folder is never changed.
std::string ResolveFolder(const char* path) {
  // An absolute path is used as is. A relative one is joined to the executable's folder, or to the
  // current folder if that is unknown; an empty path gives the folder itself.
  if (path[0] == '/') return path;
  std::string exe = ExecutableFolder();
  if (path[0] != '\0') {
    if (exe.empty()) exe = CurrentFolder();
    return exe + "/" + path;
  }
  return exe.empty() ? CurrentFolder() : exe;
}

void CopyText(char* field, size_t fieldSize, const char* text) {
  if (text == nullptr) text = "";
  // Truncates to fieldSize - 1 characters and zero-fills the rest, so the field is always
  // terminated and keeps no stale bytes from an earlier, longer text.
  const size_t n = strnlen(text, fieldSize - 1);
  std::memcpy(field, text, n);
  std::memset(field + n, 0, fieldSize - n);
}

int BackupWidth(int32_t backups) {
  int width = 0;
  // Counts the divisions by 10 while the value is above 1: 16 gives width 1 and 32 gives width 2,
  // so 32 backups are numbered "01" to "32".
  for (int32_t v = backups; v > 1; v /= 10) ++width;
  return width;
}

std::string BackupName(const std::string& folder, const char* title, int width, int32_t n, const char* ext) {
  char number[32];
  // With width 2, n 3, title "VexaComLib" and extension "f" this builds "<folder>/VexaComLib03.f".
  std::snprintf(number, sizeof number, "%0*d", width, n);
  return folder + "/" + title + number + "." + ext;
}

}  // namespace

// The trace lock lives as long as the trace: Init restarts the trace under it, while other
// threads may be waiting for it.
CTrace::CTrace() : traceLock_(false, true) {}

CTrace::~CTrace() { Close(); }

void CTrace::Close() {
  // Close goes on even if the wait times out, but it only signals the trace lock when it actually
  // took it.
  const bool locked = traceLock_.Wait(kLockWaitMs) == WAIT_OBJECT_0;
  if (block_ != nullptr && buffered_) {
    // Buffered lines are written out before Release, because Release empties the buffers and would
    // drop them.
    for (int i = 1; i < 5; ++i) DumpOne(i, false);
  }
  Release();
  if (locked) traceLock_.Set();
}

void CTrace::Release() {
  if (shmFd_ >= 0) {
    if (block_ != nullptr) ::munmap(block_, sizeof(TraceSettingsBlock));
    ::close(shmFd_);
    ::shm_unlink(shmName_.c_str());
    shmFd_ = -1;
    std::string().swap(shmName_);
  }
  block_ = nullptr;
  privateBlock_.reset();
  settingsLock_.reset();
  sharedSettingsLock_.reset();
  newLine_.reset();
  for (auto& b : buffers_) b.used = 0;
}

int CTrace::IndexOfMask(int32_t mask) {
  // Only an exact single-bit mask matches; a combined mask such as 6 gives -1.
  for (int i = 0; i < 5; ++i)
    if (kMasks[i] == mask) return i;
  return -1;
}

bool CTrace::LockSettings() {
  if (sharedSettingsLock_) return sharedSettingsLock_->Wait(kLockWaitMs) == WAIT_OBJECT_0;
  // Before Init, or after Release, neither lock exists and the result is false. UnlockSettings
  // therefore relies on being called only after a successful LockSettings.
  return settingsLock_ && settingsLock_->Wait(kLockWaitMs) == WAIT_OBJECT_0;
}

void CTrace::UnlockSettings() {
  if (sharedSettingsLock_) {
    sharedSettingsLock_->Set();
  } else {
    settingsLock_->Set();
  }
}

int CTrace::Init(const char* name, int buffered) {
  try {
    if (traceLock_.Wait(kLockWaitMs) != WAIT_OBJECT_0) return 0;  // held until the end of Init
    // Drops any earlier block, mapping and events, so calling Init again restarts the trace from
    // nothing.
    Release();
    buffered_ = buffered != 0;
    if (name != nullptr && name[0] != '\0') {
      // Names longer than 253 characters are refused before any named object is created.
      if (std::strlen(name) > 253) {
        traceLock_.Set();
        return 0;
      }
      // The settings lock is the named event "<name>.event", which must not exist yet: another
      // trace of that name is running. The block is a POSIX shared-memory object named after the
      // trace, created anew; only the same user may open it.
      bool existed = false;
      sharedSettingsLock_ =
          platform::win::NamedEvent::CreateOrOpen(std::string(name) + ".event", false, false, &existed);
      // An existing event means another trace of this name owns it; Release lets go of the handle
      // this call opened.
      if (!sharedSettingsLock_ || existed) {
        Release();
        traceLock_.Set();
        return 0;
      }
      std::string shm = "/";
      // POSIX shared-memory names take one leading slash and no others, so each '/' or '\' in the
      // name becomes '_'.
      for (const char* p = name; *p; ++p) shm += (*p == '/' || *p == '\\') ? '_' : *p;
      const int fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
      if (fd < 0) {
        Debugger("Could not create file-mapping object.\r\n");
        Release();
        traceLock_.Set();
        return 0;
      }
      shmFd_ = fd;
      shmName_ = shm;
      void* view = MAP_FAILED;
      // A new or truncated object has size 0, so it is sized to the block before mapping;
      // otherwise the mapping could not be backed.
      if (::ftruncate(fd, sizeof(TraceSettingsBlock)) == 0)
        view = ::mmap(nullptr, sizeof(TraceSettingsBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (view == MAP_FAILED) {
        Debugger("Could not map view of file.\r\n");
        Release();
        traceLock_.Set();
        return 0;
      }
      newLine_ = platform::win::NamedEvent::CreateOrOpen(std::string(name) + ".newline", false, false);
      block_ = static_cast<TraceSettingsBlock*>(view);
    } else {
      privateBlock_ = std::make_unique<TraceSettingsBlock>();
      block_ = privateBlock_.get();
    }
    if (!sharedSettingsLock_) settingsLock_ = std::make_unique<platform::win::Event>(false, false);
    // Zeroing clears the outputs and last-line fields, so viewers of a shared block see no
    // settings until SetTraceProperty or ReadRegistry fills them.
    std::memset(block_, 0, sizeof *block_);
    for (int i = 0; i < 5; ++i) CopyText(block_->outputs[i].extension, 16, kExtensions[i]);
    // Signals the settings lock with no matching LockSettings, so from here on a waiter can take
    // it.
    UnlockSettings();
    traceLock_.Set();
    return 1;
  } catch (...) {
    Debugger("Trace.cpp::Init   Exception");
    Release();
    traceLock_.Set();
    return 0;
  }
}

int CTrace::SetTraceProperty(int32_t mask, int32_t option, const char* path, const char* title,
                             int32_t length, int32_t backups) {
  if (!LockBoth()) return 0;
  for (int i = 1; i < 5; ++i) {
    // mask may select several outputs at once; 24, for example, sets both the failure and the
    // exception output.
    if ((mask & kMasks[i]) == 0) continue;
    TraceOutputSettings& s = block_->outputs[i];
    s.option = option;
    CopyText(s.path, sizeof s.path, path);
    CopyText(s.title, sizeof s.title, title);
    s.fileLength = length;
    s.backups = backups;
  }
  UnlockBoth();
  return 1;
}

TraceOutputSettings CTrace::Settings(int32_t mask) {
  TraceOutputSettings copy{};
  const int i = IndexOfMask(mask);
  if (i < 0 || !LockBoth()) return copy;
  copy = block_->outputs[i];
  UnlockBoth();
  return copy;
}

int CTrace::Log(int32_t level, int32_t module, const char* file, int32_t line, const char* format, ...) {
  if (traceLock_.Wait(kLockWaitMs) != WAIT_OBJECT_0) return 0;
  if (block_ == nullptr) {
    traceLock_.Set();
    return 0;
  }
  int result = 1;
  try {
    char message[kMaxMessage + 1];
    int n = 0;
    if (format != nullptr) {
      va_list args;
      va_start(args, format);
      n = std::vsnprintf(message, sizeof message, format, args);
      va_end(args);
    }
    if (n < 0) n = 0;
    const size_t messageLength = std::min<size_t>(static_cast<size_t>(n), kMaxMessage);
    message[messageLength] = '\0';
    for (size_t i = 0; i < messageLength; ++i) {
      const auto c = static_cast<unsigned char>(message[i]);
      // Bytes below 0x10 or above 0x7F, including tabs and line breaks, become spaces, so each
      // message stays on one output line.
      if (c < 0x10 || c > 0x7F) message[i] = ' ';
    }
    char letters[8] = {0};
    size_t nl = 0;
    // Each set level bit adds one letter; level 6 gives "GW". At most four letters and a
    // terminator fit in the 8-byte array.
    if (level & 2) letters[nl++] = 'G';
    if (level & 4) letters[nl++] = 'W';
    if (level & 8) letters[nl++] = 'F';
    if (level & 16) letters[nl++] = 'E';

    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    struct tm local;
    const time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &local);
    char date[16], clock[16];
    std::strftime(date, sizeof date, "%m/%d/%y", &local);
    std::strftime(clock, sizeof clock, "%H:%M:%S", &local);
    if (file == nullptr) file = "";

    char text[kMaxMessage + 1];
    // The line holds the date, the time with milliseconds from tv_usec / 1000, the letters
    // right-aligned in 5 columns, the module, the message, the file right-aligned in 16 columns in
    // quotes, and the line number, ending in CR LF.
    int tn = std::snprintf(text, sizeof text, "%s %s.%03d  %5s  %02d   \t%s   \t\t\"%16s\" (%03d) \r\n", date,
                           clock, static_cast<int>(tv.tv_usec / 1000), letters, module, message, file, line);
    if (tn < 0) tn = 0;
    const size_t textLength = std::min<size_t>(static_cast<size_t>(tn), kMaxMessage);

    // Only a shared block records the last line for viewers, and newLine_ then tells them a line
    // has arrived.
    if (shmFd_ >= 0 && LockSettings()) {
      block_->lastLevel = static_cast<uint8_t>(level);
      block_->lastTime = static_cast<int32_t>(secs);
      CopyText(block_->lastFile, sizeof block_->lastFile, file);
      block_->lastLine = line;
      block_->lastModule = module;
      block_->lastLength = static_cast<int32_t>(messageLength);
      std::memcpy(block_->lastMessage, message, messageLength);
      // messageLength can reach 1024, the full size of lastMessage, and in that case no terminator
      // fits.
      if (messageLength < sizeof block_->lastMessage) block_->lastMessage[messageLength] = '\0';
      UnlockSettings();
      if (newLine_) newLine_->Set();
    }
    for (int i = 1; i < 5; ++i) {
      // An output takes every line at or above its own level: level 8 reaches outputs 2, 4 and 8,
      // but not 16.
      if (kMasks[i] <= level) OutputLine(i, text, textLength);
    }
  } catch (...) {
    Debugger("Trace.cpp::Log   Exception");
    result = 0;
  }
  traceLock_.Set();
  return result;
}

int CTrace::OutputLine(int index, const char* line, size_t length) {
  if (!LockSettings()) return 0;
  // The three settings are copied under the lock so that the rest of the method works without
  // holding it.
  const int32_t option = block_->outputs[index].option;
  const int32_t fileLength = block_->outputs[index].fileLength;
  const int32_t fileTime = block_->outputs[index].logFileTime;
  UnlockSettings();
  if (option & 1) Debugger(std::string(line, length).c_str());
  // Bit 1 is the debugger copy and bit 2 the file; a negative option never writes to a file.
  if ((option & 2) == 0 || option < 0) return 1;
  if (!buffered_) return WriteToFile(index, line, length);
  Buffer& b = buffers_[index];
  // For age rotation (16), fileLength is in seconds. With fileLength 3600 and the last rotation
  // 3600 or more seconds ago, the buffer is dumped first, so WriteToFile can rotate before newer
  // lines arrive.
  const bool aged = (option & 16) != 0 && static_cast<int64_t>(::time(nullptr)) - fileTime >= fileLength;
  if (aged || b.used + length > kBufferSize - 1) DumpOne(index, true);
  // The buffer has just been emptied, so a line too long for it goes straight to the file and
  // still lands after the buffered lines.
  if (length > kBufferSize - 1) return WriteToFile(index, line, length);
  std::memcpy(b.data + b.used, line, length);
  b.used += length;
  return 1;
}

int CTrace::WriteToFile(int index, const char* data, size_t length) {
  try {
    if (!LockSettings()) return 0;
    const TraceOutputSettings s = block_->outputs[index];
    UnlockSettings();

    std::string folder = ResolveFolder(s.path);
    struct stat st;
    // A path that exists but is not a folder is rejected. A folder that does not exist passes this
    // check, and the open below then fails.
    if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      Debugger((folder + " is invalid directory\r\n").c_str());
      return 0;
    }
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string fileName = folder + "/" + s.title + "." + s.extension;

    bool rotated = false;
    if (::stat(fileName.c_str(), &st) == 0) {
      bool rotate = false;
      // When both rotation bits are set, size wins. For example, a 1048000-byte file receiving
      // 1000 more bytes exceeds 1048576 and is rotated.
      if (s.option & 8) {
        rotate = static_cast<int64_t>(st.st_size) + static_cast<int64_t>(length) > s.fileLength;
      } else if (s.option & 16) {
        // logFileTime is set only after a rotation, so while it is still 0 an existing file is
        // rotated on its first age check.
        rotate = static_cast<int64_t>(::time(nullptr)) - s.logFileTime > s.fileLength;
      }
      if (rotate) {
        const int width = BackupWidth(s.backups);
        ::unlink(BackupName(folder, s.title, width, s.backups, s.extension).c_str());
        // Each backup n moves to n + 1, working from the highest number down, so no rename lands
        // on a file that has not moved yet; the current file then becomes backup 1.
        for (int32_t n = s.backups; n >= 1; --n) {
          ::rename(BackupName(folder, s.title, width, n, s.extension).c_str(),
                   BackupName(folder, s.title, width, n + 1, s.extension).c_str());
        }
        ::rename(fileName.c_str(), BackupName(folder, s.title, width, 1, s.extension).c_str());
        rotated = true;
      }
    }
    const int fd = ::open(fileName.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return 0;
    size_t done = 0;
    // write may accept fewer bytes than asked, so the loop keeps writing the rest and retries when
    // a signal interrupts it.
    while (done < length) {
      const ssize_t w = ::write(fd, data + done, length - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        break;
      }
      done += static_cast<size_t>(w);
    }
    ::close(fd);
    if (rotated && LockSettings()) {
      block_->outputs[index].logFileTime = static_cast<int32_t>(::time(nullptr));
      UnlockSettings();
    }
    return done == length ? 1 : 0;
  } catch (...) {
    Debugger("Trace.cpp::WriteToFile exception");
    return 0;
  }
}

int CTrace::DumpOne(int index, bool threaded) {
  Buffer& b = buffers_[index];
  // An empty buffer, or a settings lock that cannot be taken, counts as success and leaves the
  // buffer untouched.
  if (b.used == 0 || !LockSettings()) return 1;
  const int32_t option = block_->outputs[index].option;
  UnlockSettings();
  int result = 1;
  if ((option & 2) != 0 && option >= 0) {
    // The dump thread of the original is replaced by a write on the caller's thread: the trace
    // lock is held either way and the files are appended in order.
    (void)threaded;
    if (WriteToFile(index, b.data, b.used) == 0) {
      Debugger("CTrace::_Dump,  Fail to write the traces to file");
      result = 0;
    }
  }
  // The buffer is emptied even when the write failed or the file output has since been turned off,
  // so those lines are dropped rather than retried.
  b.used = 0;
  return result;
}

int CTrace::Dump(int32_t mask, int threaded) {
  if (traceLock_.Wait(kLockWaitMs) != WAIT_OBJECT_0) return 0;
  if (block_ == nullptr) {
    traceLock_.Set();
    return 0;
  }
  int result = 1;
  try {
    for (int i = 1; i < 5; ++i)
      if (mask & kMasks[i]) result &= DumpOne(i, threaded != 0);
  } catch (...) {
    Debugger("Trace.cpp::Dump   Exception");
    result = 0;
  }
  traceLock_.Set();
  return result;
}

CTrace& TheTrace() {
  // Never destroyed: a thread may outlive main (a session whose last reference went on its own
  // event thread is still logging off). At exit, or when the library is unloaded, the trace is
  // closed under its lock instead, which lets go of everything it holds on the heap. It lives in
  // the library's own storage, so that an unloaded library leaves nothing behind.
  alignas(CTrace) static unsigned char storage[sizeof(CTrace)];
  static CTrace* const trace = new (storage) CTrace;
  // At static destruction Closer's destructor closes the trace, while the storage itself is never
  // destructed, so a late caller finds a trace that has ended instead of a destroyed object.
  static const struct Closer {
    ~Closer() { trace->Close(); }
  } closer;
  return *trace;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Each digit is weighted by base raised to its place from the right: "1F" in base 16 gives 1 × 16
// + 15 = 31. Empty text gives 0.
int32_t ParseDigitsInBase(const char* text, int base) {
  if (text == nullptr) return 0;
  const size_t n = std::strlen(text);
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = HexDigitValue(text[i]);
    if (d < 0) return 0;
    const double power = std::pow(static_cast<double>(base), static_cast<double>(n - 1 - i));
    // Saturate instead of overflowing on long texts.
    const double term = static_cast<double>(d) * power;
    // Once any term or the running sum would reach 2147483647, the result is INT32_MAX.
    if (term >= 2147483647.0 || static_cast<double>(sum) + term >= 2147483647.0) return INT32_MAX;
    sum += static_cast<int64_t>(term);
  }
  return static_cast<int32_t>(sum);
}

}  // namespace vexacom
