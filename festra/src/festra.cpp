// The voice-mail client's exports and its one receive thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "festra/festra_settings.h"
#include "festra/line_protocol.h"
#include "festra/vmif.h"
#include "platform/win/clock.h"
#include "platform/win/types.h"
#include "treswin/treswin.h"

namespace festra {
namespace {

using platform::win::CurrentClock;
using platform::win::DeadlineAfter;

uint32_t EnvMs(const char* name, uint32_t fallback) {
  const char* v = std::getenv(name);
  if (!v || *v < '0' || *v > '9') return fallback;
  const int32_t n = LineNumber(v);
  return n > 0 ? static_cast<uint32_t>(n) : fallback;
}

class TreswinTransport final : public Transport {
 public:
  TreswinTransport(TSWNHandle handle, std::mutex& sendMu, uint32_t sendTimeoutMs)
      : handle_(handle), sendMu_(sendMu), sendTimeoutMs_(sendTimeoutMs) {}
  uint32_t RecvLine(char* buffer, uint32_t size, uint32_t* received, uint32_t timeoutMs) override {
    return TSWNRecvLine(handle_, buffer, size, received, timeoutMs, nullptr, nullptr, nullptr, 0);
  }
  uint32_t RecvAll(void* buffer, uint32_t size, uint32_t* received, uint32_t timeoutMs) override {
    return TSWNRecvBuffer(handle_, buffer, size, received, timeoutMs, nullptr, nullptr, nullptr, 0, 1);
  }
  uint32_t Send(const std::string& line) override {
    std::lock_guard<std::mutex> g(sendMu_);
    return TSWNSendBuffer(handle_, line.data(), static_cast<uint32_t>(line.size()), sendTimeoutMs_);
  }

 private:
  TSWNHandle handle_;
  std::mutex& sendMu_;
  uint32_t sendTimeoutMs_;
};

struct Library {
  SharedState shared;
  Settings settings;
  std::atomic<uint32_t> handle{0};
  std::mutex sendMu;  // one request line at a time, also against the thread's own lines
  // The receive thread's start and join. Never held while waiting for the thread: the wait may
  // last as long as one of its callbacks, which may call in here.
  std::mutex threadMu;
  std::thread thread;
  std::atomic<std::thread::id> threadId{};
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  // The process is exiting: nothing waits for the receive thread any more.
  std::atomic<bool> unloading{false};
  std::mutex endMu;
  std::condition_variable endCv;
  std::mutex pathMu;  // one path request at a time: answers are paired with requests by their order

  bool OnReceiveThread() const { return running && std::this_thread::get_id() == threadId.load(); }

  // Wakes the receive thread until it ends, for at most `waitMs`; true when it ended.
  bool WakeUntilEnded(uint32_t waitMs) {
    stop = true;
    const uint64_t deadline = DeadlineAfter(waitMs);
    for (;;) {
      const uint32_t h = handle;
      if (h != 0) TSWNCancel(h, settings.cancelTimeoutMs);
      std::unique_lock<std::mutex> lk(endMu);
      const uint64_t now = CurrentClock().NowMs();
      const uint64_t next = std::min<uint64_t>(deadline, now + 50);
      if (CurrentClock().WaitUntil(endCv, lk, next, [&] { return !running.load() || unloading.load(); }))
        return !running;
      if (CurrentClock().NowMs() >= deadline) return false;
    }
  }

  // Joins a receive thread that has ended (not from itself).
  void JoinEnded() {
    std::lock_guard<std::mutex> g(threadMu);
    if (!running && thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }

  // The process exits (the library is never unloaded before): the receive thread is woken and
  // joined, in real time, since the replaceable clock may be gone among the static destructors.
  // The exit never waits for the thread it runs on (a client ending its process from within one of
  // the callbacks), nor for long for a thread held inside a callback (which may wait for the
  // exiting thread): such a thread is left to the exit, and with it everything of the library.
  void Unload() {
    {
      std::lock_guard<std::mutex> g(endMu);
      unloading = true;
    }
    endCv.notify_all();  // a disconnect still waiting for the thread gives up
    std::lock_guard<std::mutex> g(threadMu);
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
      return;
    }
    stop = true;
    constexpr auto kHeldInCallback = std::chrono::milliseconds(1000);
    constexpr auto kNever = std::chrono::steady_clock::time_point::max();
    auto heldSince = kNever;
    while (running) {
      const auto now = std::chrono::steady_clock::now();
      if (shared.inCallback.load() == 0) {
        heldSince = kNever;
      } else if (heldSince == kNever) {
        heldSince = now;
      } else if (now - heldSince >= kHeldInCallback) {
        thread.detach();
        return;
      }
      const uint32_t h = handle;
      if (h != 0) TSWNCancel(h, 0);
      std::unique_lock<std::mutex> lk(endMu);
      endCv.wait_for(lk, std::chrono::milliseconds(20), [&] { return !running.load(); });
    }
    thread.join();
  }

  uint32_t Send(const std::string& line) {
    const uint32_t h = handle;
    if (h == 0) return TSWN_INVALID_HANDLE;
    std::lock_guard<std::mutex> g(sendMu);
    return TSWNSendBuffer(h, line.data(), static_cast<uint32_t>(line.size()), settings.sendTimeoutMs);
  }

  void ThreadMain() {
    TSWNHandle h = 0;
    bool connected = false;
    char server[sizeof(shared.block.server)];
    int32_t port;
    {
      std::lock_guard<std::mutex> g(shared.blockMu);
      std::memcpy(server, shared.block.server, sizeof(server));
      port = shared.block.port;
    }
    // A port outside 1..65535 is never cut down to another port: the session just fails.
    if (port > 0 && port <= 65535 && TSWNCreateHandle(&h, TSWN_TCP) == TSWN_OK) {
      handle = h;
      uint32_t address = 0;
      connected = !stop && TSWNAddrtoDWORD(h, server, &address, settings.connectTimeoutMs) == TSWN_OK &&
                  !stop &&
                  TSWNConnect(h, address, static_cast<uint16_t>(port), settings.connectTimeoutMs) == TSWN_OK;
    }
    TreswinTransport transport(h, sendMu, settings.sendTimeoutMs);
    Receiver receiver(shared, transport, Timing{settings.keepAliveIdleMs, settings.chunkTimeoutMs});
    if (connected) receiver.Run(&stop);
    receiver.End();
    if (h != 0) {
      handle = 0;
      TSWNCloseHandle(h, INFINITE);
    }
    // A transfer registered while the session ended: nothing delivers into it any more; nor
    // does a path answer come.
    StopData(shared);
    EndPaths(shared);
    {
      std::lock_guard<std::mutex> g(endMu);
      running = false;
    }
    endCv.notify_all();
  }
};

// Never destroyed: a receive thread the exit leaves alone may still touch it.
Library& Lib() {
  static Library* lib = new Library;
  return *lib;
}

// The library exists from load time on (its id table is there before any code runs), and ends
// its receive thread when the process exits.
struct Unloader {
  ~Unloader() { Lib().Unload(); }
};

__attribute__((constructor)) void LoadLibrary() {
  Lib();
  static Unloader unloader;
}

bool Connected() { return Lib().handle != 0; }

// The EXT field is sent only for a non-empty extension.
bool AddExtension(RequestLine& line, const char* ext) {
  if (ext && *ext) line.Field("EXT", ext);
  return true;
}

int32_t SendLine(const RequestLine& line) {
  std::string text;
  if (!line.Finish(&text)) return -1;
  return Lib().Send(text) == TSWN_OK ? 0 : -1;
}

int32_t FileRequest(const char* state, const char* fileName, const char* ext, const char* attr) {
  if (!Connected() || !fileName) return -1;
  RequestLine line(state);
  AddExtension(line, ext);
  if (attr) line.Field("ATTR", attr);
  line.Field("FILE", fileName);
  return SendLine(line);
}

}  // namespace

Settings LoadSettings() {
  Settings s;
  s.keepAliveIdleMs = EnvMs("VX_FESTRA_KEEPALIVE_MS", s.keepAliveIdleMs);
  s.chunkTimeoutMs = EnvMs("VX_FESTRA_CHUNK_TIMEOUT_MS", s.chunkTimeoutMs);
  s.pathTimeoutMs = EnvMs("VX_FESTRA_PATH_TIMEOUT_MS", s.pathTimeoutMs);
  return s;
}

}  // namespace festra

using namespace festra;

VMIF_API int32_t VMIFSetVersion(int32_t version) {
  Lib().shared.version = version;
  return 0;
}

VMIF_API int32_t VMIFconnect(const VMIFConnectBlock* block) {
  Library& lib = Lib();
  if (!block) return -1;
  std::string_view ext, server;
  if (!FieldText(block->ownExtension, sizeof(block->ownExtension), &ext) ||
      !FieldText(block->server, sizeof(block->server), &server) || !AcceptableValue(ext, false)) {
    return -1;
  }
  // From within one of the session's own callbacks: it runs until they have returned.
  if (lib.OnReceiveThread()) return -1;
  // A session being ended (a disconnect under way) is let go of first.
  if (lib.running && lib.stop) lib.WakeUntilEnded(lib.settings.disconnectWaitMs);
  std::lock_guard<std::mutex> g(lib.threadMu);
  if (lib.running) return -1;
  if (lib.thread.joinable()) lib.thread.join();  // a session that ended by itself
  {
    std::lock_guard<std::mutex> b(lib.shared.blockMu);
    lib.shared.block = VMIFConnectBlock{};
    lib.shared.block.stateCallback = block->stateCallback;
    CopyCut(lib.shared.block.ownExtension, sizeof(lib.shared.block.ownExtension), ext);
    CopyCut(lib.shared.block.server, sizeof(lib.shared.block.server), server);
    lib.shared.block.port = block->port;
    lib.shared.block.user = block->user;
  }
  {
    std::lock_guard<std::mutex> p(lib.shared.fileNameMu);
    lib.shared.pathsEnded = false;
    lib.shared.pathAnswersOwed = 0;
  }
  {
    std::lock_guard<std::mutex> d(lib.shared.dataMu);
    lib.shared.owedEnd = false;
    lib.shared.dataCancel = false;
  }
  lib.settings = LoadSettings();
  lib.stop = false;
  lib.running = true;
  try {
    lib.thread = std::thread([&lib] {
      lib.threadId = std::this_thread::get_id();
      lib.ThreadMain();
    });
    lib.threadId = lib.thread.get_id();
  } catch (...) {
    lib.running = false;
    return -1;
  }
  return 0;
}

VMIF_API int32_t VMIFdisconnect() {
  Library& lib = Lib();
  if (!Connected()) {
    // The session ended by itself: its thread may still be making its last reports, which end
    // before this returns (as they do for a session this ends).
    if (lib.running && !lib.OnReceiveThread() && lib.WakeUntilEnded(lib.settings.disconnectWaitMs)) lib.JoinEnded();
    return -1;
  }
  // A path request waiting for its answer gives up at once, whatever the wait for the thread.
  EndPaths(lib.shared);
  // The user id goes before the log-off line, so that a server answering at once with
  // DISCONNECT still finds it cleared in the final report.
  {
    std::lock_guard<std::mutex> b(lib.shared.blockMu);
    lib.shared.block.user = 0;
  }
  lib.Send("STATE=2\r");
  if (lib.OnReceiveThread()) {
    // Called from within one of the receive thread's callbacks: the thread delivers nothing more
    // once they have returned, so a data block's stop is reported here, on that thread. The
    // thread ends then and is joined by the next VMIFconnect or when the process exits.
    lib.stop = true;
    const uint32_t h = lib.handle;
    if (h != 0) TSWNCancel(h, 0);
    StopData(lib.shared);
    return 0;
  }
  // The thread is woken through its socket handle and joined; it is never killed. A data block
  // stays registered until the thread reports its stop on its way out, after its last delivery
  // into the block. A thread that does not end in time (a callback of the caller still running)
  // reports it when it ends, and is joined by the next VMIFconnect or when the process exits.
  if (lib.WakeUntilEnded(lib.settings.disconnectWaitMs)) lib.JoinEnded();
  return 0;
}

VMIF_API int32_t VMIFmsglist(VMIFListBlock* block, const char* extension) {
  if (!Connected() || !block) return -1;
  RequestLine line("STATE=3");
  AddExtension(line, extension);
  std::string text;
  if (!line.Finish(&text)) return -1;
  // Registered before the request goes out, so that a fast answer is not lost.
  Lib().shared.list = block;
  Lib().Send(text);
  return 0;
}

VMIF_API int32_t VMIFmsglistCancel() {
  if (!Connected()) return -1;
  return SendLine(RequestLine("STATE=7"));
}

// Cancels the transfer `block` names, or whichever is registered for none. A transfer whose end or
// stop has been taken already has nothing left to cancel: nothing is sent then, and the next
// transfer starts with no cancel of another's.
VMIF_API int32_t VMIFmsgdataCancel(VMIFDataBlock* block) {
  if (!Connected()) return -1;
  Library& lib = Lib();
  uint64_t serial = 0;
  if (!MarkDataCancel(lib.shared, block, &serial)) return 0;
  if (SendLine(RequestLine("STATE=8")) != 0) {
    UnmarkDataCancel(lib.shared, serial);
    return -1;
  }
  return 0;
}

VMIF_API int32_t VMIFmsgdata(VMIFDataBlock* block, const char* extension, int32_t save) {
  Library& lib = Lib();
  if (!Connected() || !block) return -1;
  std::string_view file;
  if (!FieldText(block->fileName, sizeof(block->fileName), &file)) return -1;
  RequestLine line("STATE=4");
  AddExtension(line, extension);
  line.Number("SAVE", save).Field("FILE", file);
  std::string text;
  if (!line.Finish(&text)) return -1;
  switch (RegisterData(lib.shared, block)) {
    case Registration::kRegistered:
      break;
    case Registration::kBusy:
      VMIFmsgdataCancel(nullptr);
      return -1;
    case Registration::kEndOwed:  // a transfer given up for want of data still has its end to come
      return -1;
  }
  if (lib.Send(text) != TSWN_OK) {
    // Taken back; unless the receive thread took it first as its session ended, and reported its
    // stop, which is then the block's last report.
    return TakeData(lib.shared, block) ? -1 : 0;
  }
  return 0;
}

VMIF_API int32_t VMIFdeletemsg(const char* fileName, const char* extension) {
  return FileRequest("STATE=5", fileName, extension, nullptr);
}

VMIF_API int32_t VMIFchangeToSaveMsg(const char* fileName, const char* extension) {
  return FileRequest("STATE=9", fileName, extension, "s");
}

VMIF_API int32_t VMIFchangeToHeardMsg(const char* fileName, const char* extension) {
  return FileRequest("STATE=9", fileName, extension, "h");
}

VMIF_API int32_t VMIFgetfilename(const char* fileName, char* out, int32_t outSize, const char* extension) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> one(lib.pathMu);
  {
    std::lock_guard<std::mutex> g(lib.shared.fileNameMu);
    lib.shared.fileNameArrived = false;
  }
  if (!out || FileRequest("STATE=6", fileName, extension, nullptr) != 0) return -1;
  std::unique_lock<std::mutex> lk(lib.shared.fileNameMu);
  CurrentClock().WaitUntil(lib.shared.fileNameCv, lk, DeadlineAfter(lib.settings.pathTimeoutMs),
                           [&] { return lib.shared.fileNameArrived || lib.shared.pathsEnded; });
  if (!lib.shared.fileNameArrived) {
    // Timed out: the answer still comes, and is dropped then. A session being ended sends none.
    if (!lib.shared.pathsEnded) ++lib.shared.pathAnswersOwed;
    return -1;
  }
  lib.shared.fileNameArrived = false;
  const size_t cap = outSize > 0 ? static_cast<size_t>(outSize) : sizeof(lib.shared.fileName);
  CopyCut(out, cap,
          std::string_view(lib.shared.fileName, strnlen(lib.shared.fileName, sizeof(lib.shared.fileName))));
  lib.shared.fileName[0] = '\0';
  return 0;
}

VMIF_API int32_t VMIFMonitorWg(const char* workgroup) {
  if (!Connected() || !workgroup) return -1;
  RequestLine line("STATE=A");
  if (*workgroup) line.Field("WG", workgroup, true);
  return SendLine(line);
}

VMIF_API int32_t VMIFmsginfo(const char* fileName, VMIFMsgInfo* info) {
  if (!fileName || !info) return -1;
  DecodeMessageName(fileName, info);
  return 0;
}
