/*
 * Collects log text in memory and writes it to files in sector-sized blocks, passes each line from
 * a logger to its sinks, and runs a thread that flushes every logger when its channel signals.
 * CLogFile keeps two buffers: Log copies text into `buf` under `cs`. When the text would not fit,
 * or on Flush, Handover swaps `buf` with `spare` and locks `writeMu` while still under `cs`.
 * WriteHanded then writes `spare` after `cs` is released, so blocks reach the disk in the order
 * they were handed over. CLogger filters by level and fans lines out to its sinks, and CLogManager
 * owns the loggers and deletes its channel. Each CLogFile reads the process-wide sector size once,
 * when it is constructed.
 */
#include "LogManager.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string_view>

#include "AAssert.h"
#include "AThread.h"
#include "platform/win/debug_output.h"
#include "platform/win/paths.h"
#include "platform/win/types.h"

std::atomic<uint32_t> g_sectorSize{0xFFFFFFFFu};

namespace vexa {

// For example, SetLogSectorSize(2) stores 512 and SetLogSectorSize(4096) stores 4096. Files
// already constructed keep the size they read.
void SetLogSectorSize(uint32_t bytes) { g_sectorSize.store(bytes < 4 ? kDefaultSectorSize : bytes); }

}  // namespace vexa

namespace {

constexpr uint32_t kMaxLogPath = 259;
// Printf builds each line in a stack buffer of kPrintfLine bytes, so a line holds at most 1023
// characters plus the terminating NUL.
constexpr size_t kMaxBackupExtension = 256;
constexpr size_t kPrintfLine = 1024;

// The sector size for a file being made: the setting, read once.
uint32_t SectorSizeForNewFile() {
  uint32_t s = g_sectorSize.load();
  if (s == 0xFFFFFFFFu) {
    uint32_t expected = 0xFFFFFFFFu;
    // The compare-exchange installs the default only if nothing was stored in the meantime. The
    // reload then returns whichever value won the race.
    g_sectorSize.compare_exchange_strong(expected, vexa::kDefaultSectorSize);
    s = g_sectorSize.load();
  }
  // g_sectorSize is an extern global that can also be stored directly, so a value below 4 is
  // mapped to the default here as well.
  return s < 4 ? vexa::kDefaultSectorSize : s;
}

// Writes all of `data`; false on an error.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    // A write interrupted by a signal is retried. A zero-byte write counts as a failure, so the
    // loop cannot spin forever; a partial write advances the pointer and the loop continues.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// ---- LogNotify ------------------------------------------------------------------------------

LogNotify::LogNotify(const char* name) {
  // A null or empty name gives a private event.
  if (name != nullptr && name[0] != '\0') {
    // Open to the processes of the same user only.
    named_ = platform::win::NamedEvent::CreateOrOpen(name, false, false);
    if (named_ == nullptr) {
      DebugPrintf("Create event object %s failed!!! : %d", name, errno);
      return;
    }
    // hEvent stays null when the named event could not be made, so GetHandle returns null and Set
    // returns false.
    hEvent = named_.get();
  } else {
    local_ = std::make_unique<platform::win::Event>(false, false);
    hEvent = local_.get();
  }
}

LogNotify::~LogNotify() = default;

void LogNotify::GetMsg(int32_t msg[kLogMsgWords]) {
  // The record carries no data from the event. Every signal means "flush", and all words after the
  // command are zero.
  std::memset(msg, 0, sizeof(int32_t) * kLogMsgWords);
  msg[0] = kLogCmdFlush;
  msg[1] = 0;
}

bool LogNotify::Set() {
  if (named_ != nullptr) {
    named_->Set();
    return true;
  }
  if (local_ != nullptr) {
    local_->Set();
    return true;
  }
  return false;
}

// ---- CLogFile -------------------------------------------------------------------------------

CLogFile::CLogFile(const char* path, uint32_t bufSize, uint32_t maxSize, uint32_t backups, bool pad)
    : bufSize(bufSize), maxSize(maxSize), backups(backups), pad(pad) {
  InitializeCriticalSection(&cs);
  // strnlen stops at 259 characters, so a longer or unterminated path is cut there. An empty path
  // is not passed through ResolvePath.
  const std::string given = path != nullptr ? std::string(path, strnlen(path, kMaxLogPath)) : std::string();
  this->path = given.empty() ? given : platform::win::ResolvePath(given);
  sector = SectorSizeForNewFile();
  if (bufSize != 0) {
    // Whole sectors, so that the block of a flush always lies inside the buffer.
    const uint64_t cap = (static_cast<uint64_t>(bufSize) + sector - 1) / sector * sector;
    buf = cap <= UINT32_MAX ? new (std::nothrow) char[cap] : nullptr;
    spare = buf != nullptr ? new (std::nothrow) char[cap] : nullptr;
    // Both buffers are needed. If either allocation fails, capacity stays 0 and Log returns 1 for
    // every call.
    if (spare == nullptr) {
      delete[] buf;
      buf = nullptr;
      DebugPrintf("Create logger failed!!!\r\n");
    } else {
      capacity = static_cast<uint32_t>(cap);
      // With `pad`, the unused part of each block reaches the file as spaces; otherwise it is
      // written as NUL bytes.
      std::memset(buf, pad ? ' ' : '\0', capacity);
      std::memset(spare, pad ? ' ' : '\0', capacity);
    }
  }
}

CLogFile::~CLogFile() {
  delete[] buf;
  delete[] spare;
  DeleteCriticalSection(&cs);
}

int32_t CLogFile::Release() {
  // fetch_sub returns the old count. refCount starts at 0, so a file must receive one AddRef
  // before its first Release.
  const int32_t left = refCount.fetch_sub(1) - 1;
  if (left == 0) delete this;
  return left;
}

int32_t CLogFile::Log(const char* text, uint32_t length) {
  try {
    if (text == nullptr) {
      AAssert("CLogFile::Log null text");
      return -1;
    }
    // The buffers trade places under the lock; whether there are any is fixed at construction.
    if (capacity == 0) return 1;
    // The text must be strictly shorter than bufSize. Because of this rule and the check below,
    // the buffered text always stays below bufSize.
    if (length >= bufSize) {
      DebugPrintf("Log string too big, log failed!!");
      return -1;
    }
    // The echo is written before the lock is taken. strnlen stops the echo at the first NUL within
    // `length`.
    if (echo.load(std::memory_order_relaxed))
      platform::win::WriteDebugOutput(std::string_view(text, strnlen(text, length)));
    EnterCriticalSection(&cs);
    bool handed = false;
    // Example: bufSize 1000, used 990, length 20 gives 1010 ≥ 1000, so the 990 bytes are handed
    // over and the text lands at offset 0. With used 2 and length 999, Handover(false) refuses
    // because 2 ≤ 3, and the forced call writes those 2 bytes first.
    if (used + length >= bufSize) {
      handed = Handover(false);
      // Up to 3 bytes stay buffered after a flush; when the text still does not fit they are
      // written out now rather than letting the text run past the buffer.
      if (!handed && used + length >= bufSize) handed = Handover(true);
    }
    std::memcpy(buf + used, text, length);
    used += length;
    LeaveCriticalSection(&cs);
    // writeMu is still held from Handover. WriteHanded releases it once the block is on disk.
    if (handed) WriteHanded();
    return 0;
  } catch (...) {
    platform::win::WriteDebugOutput("Unknown exception in CLogFile::Log!!");
    return -77;
  }
}

int32_t CLogFile::Flush() {
  EnterCriticalSection(&cs);
  // Taking writeMu inside Handover waits for any earlier block, so at most one block is being
  // written at a time.
  const bool handed = Handover(false);
  LeaveCriticalSection(&cs);
  if (handed) {
    WriteHanded();
  } else {
    // A block handed over before is on the disk when this returns.
    std::lock_guard<std::mutex> written(writeMu);
  }
  return 0;
}

// Example: path "/var/log/app.log" with backupIndex 1 and backups 3 gives "/var/log/app_bak1.log".
// The path "/var/log.d/app" gives "/var/log.d/app_bak1". Only '/' separates directories.
std::string CLogFile::NextBackupName() const {
  // The extension is what follows the last "." of the file name (a dotted directory is no
  // extension).
  const size_t slash = path.find_last_of('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = path.find_last_of('.');
  const bool hasDot = dot != std::string::npos && dot >= nameStart;
  const std::string stem = hasDot ? path.substr(0, dot) : path;
  const std::string ext = hasDot ? path.substr(dot + 1, kMaxBackupExtension) : std::string();
  // An index at or beyond the backup count wraps to 0.
  const uint32_t index = backupIndex >= backups ? 0 : backupIndex;
  char number[32];
  std::snprintf(number, sizeof(number), "_bak%u", index);
  return stem + number + (hasDot ? "." + ext : std::string());
}

// Neither O_APPEND nor O_TRUNC is used; WriteHanded positions the file at its end itself.
int CLogFile::OpenFile() const { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644); }

bool CLogFile::Handover(bool force) {
  // This must be called with `cs` held. The lock order is always cs before writeMu.
  if (capacity == 0 || used == 0 || (used <= 3 && !force)) return false;
  writeMu.lock();
  std::swap(buf, spare);
  spareUsed = used;
  used = 0;
  return true;
}

void CLogFile::WriteHanded() {
  // adopt_lock takes over the lock that Handover acquired and releases it when this function
  // returns.
  std::lock_guard<std::mutex> held(writeMu, std::adopt_lock);
  char* const text = spare;
  const uint32_t length = spareUsed;
  int fd = OpenFile();
  if (fd < 0) {
    DebugPrintf("Open log file failed, rc(%d)\r\n", errno);
  } else {
    struct stat st {};
    // The size check happens before the write, so a file can exceed maxSize by up to one block.
    // For example, with maxSize 1048576, a file of 1048577 bytes is moved to a backup first.
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > maxSize) {
      ::close(fd);
      if (backups != 0) {
        // With backups 2, successive rotations use indices 0, 1, 0, 1 and so on.
        if (backupIndex >= backups) backupIndex = 0;
        const std::string backup = NextBackupName();
        ++backupIndex;
        // An existing backup of that name is removed. If removal fails, the failure is reported
        // and the rename is still attempted.
        if (::access(backup.c_str(), F_OK) == 0 && ::unlink(backup.c_str()) != 0)
          DebugPrintf("Failed to delete original backup file!!");
        ::rename(path.c_str(), backup.c_str());
      } else {
        ::unlink(path.c_str());
      }
      fd = OpenFile();
      if (fd < 0) DebugPrintf("Create log file failed, err = %d!!", errno);
    }
    if (fd >= 0) {
      // Example: length 700 with sector 512 gives block 1024. Bytes 700 to 1021 keep the fill, and
      // bytes 1022 and 1023 become CR LF. The block always fits, because length < bufSize ≤
      // capacity and capacity is a whole number of sectors.
      const uint32_t block = (length + sector - 1) / sector * sector;
      text[block - 2] = '\r';
      text[block - 1] = '\n';
      if (::lseek(fd, 0, SEEK_END) < 0) {
        // Write at the last whole sector; when even that fails, start the file again.
        bool placed = false;
        if (::fstat(fd, &st) == 0) {
          // For example, a file size of 1300 with sector 512 gives 1024, so the partial last
          // sector is overwritten.
          const off_t at = st.st_size / sector * sector;
          placed = ::lseek(fd, at, SEEK_SET) == at;
        }
        if (!placed) {
          ::close(fd);
          ::unlink(path.c_str());
          // O_TRUNC starts the file empty when even sector placement failed.
          fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
          if (fd < 0) DebugPrintf("Recreate log file failed, err(0x%x)\r\n", errno);
        }
      }
      if (fd >= 0) {
        if (!WriteAll(fd, text, block)) DebugPrintf("Write trace file failed, err(%d)\r\n", errno);
        ::close(fd);
      }
    }
  }
  spareUsed = 0;
  // The buffer is refilled so the next block written from it carries clean padding, not old text.
  std::memset(text, pad ? ' ' : '\0', capacity);
}

// ---- CLogger --------------------------------------------------------------------------------

CLogger::CLogger(int32_t level, CLogManager* manager, CLogSink* sink)
    : level(level), manager(manager), mainSink(sink) {
  InitializeCriticalSection(&cs);
  StoreTimeZoneBias();
}

CLogger::~CLogger() {
  try {
    // Only the main sink is flushed. Extra sinks are released without a flush, and any exception
    // is swallowed so the destructor still completes.
    if (mainSink != nullptr) {
      mainSink->Flush();
      mainSink->Release();
    }
    for (CLogSink* s : extraSinks) s->Release();
  } catch (...) {
  }
  DeleteCriticalSection(&cs);
}

int32_t CLogger::Log(int32_t level, const char* text, uint32_t length) {
  // A larger level number means more detail. For example, with logger level 3, a line at level 4
  // returns 1 and a line at level 2 is passed on.
  if (level > this->level) return 1;
  // The main sink is called without `cs`. Extra sinks are called under `cs`, so AddSink and
  // RemoveSink cannot change the list while it is being walked.
  if (mainSink != nullptr) mainSink->Log(text, length);
  // This acquire load pairs with the release stores in AddSink and RemoveSink.
  if (extraCount.load(std::memory_order_acquire) != 0) {
    EnterCriticalSection(&cs);
    for (CLogSink* s : extraSinks) s->Log(text, length);
    LeaveCriticalSection(&cs);
  }
  return 0;
}

int32_t CLogger::Flush() {
  if (mainSink != nullptr) mainSink->Flush();
  EnterCriticalSection(&cs);
  for (CLogSink* s : extraSinks) s->Flush();
  LeaveCriticalSection(&cs);
  return 0;
}

void CLogger::AddSink(CLogSink* sink) {
  EnterCriticalSection(&cs);
  // Duplicates are allowed, and no reference is added here.
  extraSinks.push_back(sink);
  extraCount.store(extraSinks.size(), std::memory_order_release);
  LeaveCriticalSection(&cs);
}

// Only the first matching entry is removed. Release is not called, so the caller keeps the sink's
// reference.
void CLogger::RemoveSink(CLogSink* sink) {
  EnterCriticalSection(&cs);
  for (auto it = extraSinks.begin(); it != extraSinks.end(); ++it)
    if (*it == sink) {
      extraSinks.erase(it);
      break;
    }
  extraCount.store(extraSinks.size(), std::memory_order_release);
  LeaveCriticalSection(&cs);
}

void CLogger::Printf(int32_t level, const char* sourceFile, int32_t sourceLine, const char* format, ...) {
  if (level > this->level || format == nullptr) return;
  char line[kPrintfLine];

  // Time stamp: UTC less the time-zone bias stored when the logger was made.
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Shifting the seconds by the bias and formatting with gmtime_r yields the local wall-clock
  // time.
  const time_t local = static_cast<time_t>(ms / 1000) - g_timeZoneBias.load(std::memory_order_relaxed);
  struct tm t {};
  ::gmtime_r(&local, &t);
  int stampLen = std::snprintf(line, sizeof(line), "%.4d-%.2d-%.2d %.2d:%.2d:%.2d,%.3d ", t.tm_year + 1900,
                               t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
  // The time stamp is normally 24 characters long.
  if (stampLen < 0) stampLen = 0;

  // The source file's base name (at most 63 characters) and extension (at most 7).
  std::string_view file = sourceFile != nullptr ? std::string_view(sourceFile) : std::string_view();
  // For example, "C:\src\net\Foo.cpp" becomes "Foo.cpp", with base "Foo" and extension ".cpp".
  const size_t sep = file.find_last_of("/\\:");
  if (sep != std::string_view::npos) file.remove_prefix(sep + 1);
  const size_t dot = file.find_last_of('.');
  std::string_view base = dot == std::string_view::npos ? file : file.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : file.substr(dot);
  base = base.substr(0, 63);
  ext = ext.substr(0, 7);
  char suffix[128];
  int suffixLen = std::snprintf(suffix, sizeof(suffix), " {%.*s%.*s, line %d}\r\n", static_cast<int>(base.size()),
                                base.data(), static_cast<int>(ext.size()), ext.data(), sourceLine);
  if (suffixLen < 0) suffixLen = 0;

  // The message gets what is left; a longer one is cut.
  const size_t room = sizeof(line) - 1 - static_cast<size_t>(stampLen) - static_cast<size_t>(suffixLen);
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(line + stampLen, room + 1, format, args);
  va_end(args);
  // vsnprintf returns the full length the message wanted, so the result is clamped to what was
  // actually written.
  const size_t msgLen = n < 0 ? 0 : (static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
  const size_t total = static_cast<size_t>(stampLen) + msgLen;
  // The suffix's NUL is copied too, and it overwrites whatever follows the cut message.
  std::memcpy(line + total, suffix, static_cast<size_t>(suffixLen) + 1);
  Log(level, line, static_cast<uint32_t>(total + static_cast<size_t>(suffixLen)));
}

// ---- CLogManager ----------------------------------------------------------------------------

CLogManager::CLogManager(LogMsgChannel* channel) : channel(channel) {
  InitializeCriticalSection(&cs);
  // Without a channel there are no events and no thread, and the destructor skips the join.
  if (channel == nullptr) return;
  try {
    hStopEvent = std::make_unique<platform::win::Event>(true, false);
    exitEvent_ = std::make_unique<platform::win::Event>(true, false);
  } catch (...) {
    DebugPrintf("Log manager failed to create event object!!");
    return;
  }
  try {
    // The events exist before the thread starts, because ThreadProc uses both of them at once.
    thread_ = std::thread([this] { ThreadProc(); });
  } catch (...) {
    DebugPrintf("Log manager failed to create log thread!!");
  }
}

CLogManager::~CLogManager() {
  try {
    if (thread_.joinable()) {
      // A zero-time wait that times out means the thread is still running, so the stop event is
      // set and the destructor waits up to 20 seconds.
      if (exitEvent_->Wait(0) == WAIT_TIMEOUT) {
        hStopEvent->Set();
        exitEvent_->Wait(20000);
      }
      // A flush still under way after the wait is waited for: the thread uses this object.
      thread_.join();
    }
    // Loggers are deleted only after the thread has ended, so FlushAll never reaches a deleted
    // logger. Each logger's destructor releases its sinks.
    for (CLogger* logger : loggers) delete logger;
    loggers.clear();
    hStopEvent.reset();
    DeleteCriticalSection(&cs);
    // The manager owns the channel and deletes it last.
    delete channel;
  } catch (...) {
  }
}

void CLogManager::ThreadProc() {
  platform::win::Waitable* handles[2] = {hStopEvent.get(), channel->GetHandle()};
  for (;;) {
    const uint32_t rc = platform::win::WaitAny(handles, 2, INFINITE);
    if (rc == WAIT_OBJECT_0) {
      DebugPrintf("Log manager thread exit!");
      break;
    }
    if (rc == WAIT_OBJECT_0 + 1) {
      int32_t msg[kLogMsgWords] = {};
      // Only the flush command is acted on; any other command code is reported and ignored.
      channel->GetMsg(msg);
      if (msg[0] == kLogCmdFlush)
        FlushAll();
      else
        DebugPrintf("Invalid command code(%d)", msg[0]);
      continue;
    }
    // Any other wait result ends the thread. exitEvent_ is set on every exit path, so the
    // destructor's wait returns.
    DebugPrintf("Log thread wait failed!!, rc=%d", static_cast<int>(rc));
    DebugPrintf("Log manager thread exit!");
    break;
  }
  exitEvent_->Set();
}

CLogger* CLogManager::CreateLogger(int32_t level, CLogSink* sink) {
  CLogger* logger = new (std::nothrow) CLogger(level, this, sink);
  if (logger == nullptr) return nullptr;
  EnterCriticalSection(&cs);
  loggers.push_back(logger);
  LeaveCriticalSection(&cs);
  return logger;
}

CLogger* CLogManager::CreateFileLogger(const char* path, uint32_t maxFileSize, uint32_t backups, int32_t level,
                                       uint32_t bufSize, bool echo) {
  // File loggers always pad with spaces. The AddRef brings the count to 1, and the logger takes
  // over that reference.
  CLogFile* file = new (std::nothrow) CLogFile(path, bufSize, maxFileSize, backups, true);
  if (file == nullptr) {
    DebugPrintf("Memory allocation failed!!");
    return nullptr;
  }
  file->AddRef();
  file->SetEcho(echo);
  CLogger* logger = CreateLogger(level, file);
  // If the logger cannot be made, this Release drops the count to 0 and deletes the file.
  if (logger == nullptr) file->Release();
  return logger;
}

// A pointer that this manager did not create is ignored. Deleting under `cs` keeps FlushAll from
// reaching the logger while it is destroyed.
void CLogManager::DeleteLogger(CLogger* logger) {
  EnterCriticalSection(&cs);
  for (auto it = loggers.begin(); it != loggers.end(); ++it)
    if (*it == logger) {
      loggers.erase(it);
      delete logger;
      break;
    }
  LeaveCriticalSection(&cs);
}

int32_t CLogManager::FlushAll() {
  // `cs` is held for the whole pass, so CreateLogger and DeleteLogger wait, possibly on disk
  // writes made by the loggers' Flush calls.
  EnterCriticalSection(&cs);
  for (CLogger* logger : loggers) logger->Flush();
  LeaveCriticalSection(&cs);
  return 0;
}
