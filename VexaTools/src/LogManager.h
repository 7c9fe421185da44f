// Log manager of the tool library: loggers, their outputs (sinks), log files written in whole
// sectors with numbered backups, the log thread that flushes on command, and DebugPrintf.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win/critical_section.h"
#include "platform/win/event.h"
#include "platform/win/named_objects.h"

// Prints a formatted diagnostic line to the debugger output, with CR LF appended. The text is
// cut to the line buffer (2047 characters) when longer.
void DebugPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Bytes per sector of the log files' blocks: all bits set until the first CLogFile reads the
// setting (SetLogSectorSize, 512 by default).
extern std::atomic<uint32_t> g_sectorSize;

namespace vexa {

constexpr uint32_t kDefaultSectorSize = 512;
// Sets the sector size of the log files' blocks (a value below 4 selects the default). Each log file
// takes the setting when it is made.
void SetLogSectorSize(uint32_t bytes);

}  // namespace vexa

// The command record of the log thread: word 0 is the command, the rest belong to it.
constexpr int kLogMsgWords = 18;
constexpr int32_t kLogCmdFlush = 1;

// Where the log thread takes its commands from.
class LogMsgChannel {
 public:
  virtual ~LogMsgChannel() = default;
  // Fills a command record.
  virtual void GetMsg(int32_t msg[kLogMsgWords]) = 0;
  // What the log thread waits on; null when there is nothing to wait on.
  virtual platform::win::Waitable* GetHandle() { return nullptr; }
};

// A channel that is an auto-reset event: every time it is set, the log thread flushes all loggers.
// A named one is shared with the other processes of the same user, which set it by name
// (vexa-setevent NAME, or platform::win::SetNamedEventByName).
class LogNotify : public LogMsgChannel {
 public:
  // With a non-empty name the event is named; otherwise it is private to the process. On failure
  // "Create event object %s failed!!! : %d" goes to DebugPrintf.
  explicit LogNotify(const char* name = nullptr);
  ~LogNotify() override;
  LogNotify(const LogNotify&) = delete;
  LogNotify& operator=(const LogNotify&) = delete;

  void GetMsg(int32_t msg[kLogMsgWords]) override;
  platform::win::Waitable* GetHandle() override { return hEvent; }
  // Sets the event (as another part of the process would).
  bool Set();

 protected:
  platform::win::Waitable* hEvent = nullptr;

 private:
  std::unique_ptr<platform::win::NamedEvent> named_;
  std::unique_ptr<platform::win::Event> local_;
};

class CLogger;

// An output of a logger. Reference counted; it goes away only through its own Release.
class CLogSink {
 public:
  virtual int32_t Log(const char* text, uint32_t length) = 0;
  virtual void AddRef() { refCount.fetch_add(1); }
  // The base version does nothing and returns 0.
  virtual int32_t Release() { return 0; }
  virtual int32_t Flush() = 0;

 protected:
  virtual ~CLogSink() = default;
  std::atomic<int32_t> refCount{0};
};

// A log file: text is collected in a memory buffer and written to the file in whole sectors (each
// flush one block: the text, fill bytes, CR LF in the last two bytes). When the file has grown
// beyond its limit it becomes a numbered backup ("name_bak0.ext", "name_bak1.ext", ...) before the
// next write, or is deleted when no backups are kept.
class CLogFile : public CLogSink {
 public:
  // `path` is cut to 259 characters; a drive path ("\zidovizu\log\x.log") is placed below the data
  // root.
  CLogFile(const char* path, uint32_t bufSize, uint32_t maxSize, uint32_t backups, bool pad);
  CLogFile(const CLogFile&) = delete;
  CLogFile& operator=(const CLogFile&) = delete;

  // 0 when taken, 1 without a buffer, -1 for a null or too long text, -77 on an exception.
  int32_t Log(const char* text, uint32_t length) override;
  // Writes the buffered text as one block (nothing while 3 bytes or fewer are buffered). 0.
  int32_t Flush() override;
  // Decrements the count; the file object is deleted at 0. Returns the new count.
  int32_t Release() override;
  void SetEcho(bool on) { echo.store(on); }

  // The path written to (after mapping) and the name the next backup will get.
  const std::string& GetPath() const { return path; }
  std::string NextBackupName() const;

 protected:
  ~CLogFile() override;

 private:
  // Under cs: hands the buffered text over for writing (nothing while 3 bytes or fewer are
  // buffered, unless `force`): true with writeMu held, the text in `spare` and a clean buffer
  // in its place. The write then runs outside cs (WriteHanded), so that threads logging to the
  // file wait for no disk; writeMu, taken under cs, keeps the blocks in the order they were handed.
  bool Handover(bool force);
  void WriteHanded();
  int OpenFile() const;

  uint32_t bufSize;
  char* buf = nullptr;
  char* spare = nullptr;   // the text being written, under writeMu
  uint32_t spareUsed = 0;  // under writeMu
  std::mutex writeMu;
  uint32_t capacity = 0;  // bufSize rounded up to whole sectors: a block never runs past the buffer
  uint32_t sector = 0;    // block unit, from the setting when the file was made
  uint32_t used = 0;
  std::string path;
  uint32_t maxSize;
  uint32_t backups;
  uint32_t backupIndex = 0;
  bool pad;
  std::atomic<bool> echo{true};
  CRITICAL_SECTION cs;
};

class CLogManager;

// Passes every line at or below its level to its main sink and its extra sinks.
class CLogger {
 public:
  CLogger(int32_t level, CLogManager* manager, CLogSink* sink);
  virtual ~CLogger();
  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  virtual int32_t Flush();
  // 1 (nothing written) when `level` is above the logger's level, otherwise 0.
  virtual int32_t Log(int32_t level, const char* text, uint32_t length);
  // The caller adds the reference that the logger's destructor releases.
  void AddSink(CLogSink* sink);
  void RemoveSink(CLogSink* sink);
  // One line: "yyyy-mm-dd hh:mm:ss,mmm " + the message + " {file.ext, line N}\r\n", at most 1023
  // characters; a longer message is cut so that the line keeps its end.
  void Printf(int32_t level, const char* sourceFile, int32_t sourceLine, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  int32_t GetLevel() const { return level.load(); }
  // Lines above the new level are dropped from now on.
  void SetLevel(int32_t newLevel) { level.store(newLevel); }
  CLogManager* GetManager() const { return manager; }

 private:
  std::atomic<int32_t> level;
  CLogManager* manager;
  CLogSink* mainSink;
  std::list<CLogSink*> extraSinks;
  std::atomic<size_t> extraCount{0};  // lets Log skip the lock while there are no extra sinks
  CRITICAL_SECTION cs;
};

// Owns the loggers and, when it has a channel, the log thread that flushes them on command.
class CLogManager {
 public:
  // With a channel the log thread is started; without one there is none.
  explicit CLogManager(LogMsgChannel* channel);
  virtual ~CLogManager();
  CLogManager(const CLogManager&) = delete;
  CLogManager& operator=(const CLogManager&) = delete;

  // The logger takes over one reference of `sink` (the one the caller added).
  virtual CLogger* CreateLogger(int32_t level, CLogSink* sink);
  CLogger* CreateFileLogger(const char* path, uint32_t maxFileSize, uint32_t backups, int32_t level,
                            uint32_t bufSize, bool echo);
  void DeleteLogger(CLogger* logger);
  int32_t FlushAll();

  bool HasLogThread() const { return thread_.joinable(); }

 private:
  void ThreadProc();

  std::list<CLogger*> loggers;
  CRITICAL_SECTION cs;
  std::thread thread_;
  std::unique_ptr<platform::win::Event> exitEvent_;  // set when the log thread ends
  std::unique_ptr<platform::win::Event> hStopEvent;
  LogMsgChannel* channel;
};
