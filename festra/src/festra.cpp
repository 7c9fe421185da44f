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
  std::mutex sendMu;    // one request line at a time, also against the thread's own lines
  std::mutex threadMu;  // VMIFconnect / VMIFdisconnect / unload
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  std::mutex endMu;
  std::condition_variable endCv;

  ~Library() { StopThread(); }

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
      if (CurrentClock().WaitUntil(endCv, lk, next, [&] { return !running.load(); })) return true;
      if (CurrentClock().NowMs() >= deadline) return false;
    }
  }

  // Unload: among the static destructors the replaceable clock may already be gone, so this
  // wakes the thread in real time until it ends, then joins it.
  void StopThread() {
    std::lock_guard<std::mutex> g(threadMu);
    if (!thread.joinable()) return;
    stop = true;
    while (running) {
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

Library& Lib() {
  static Library lib;
  return lib;
}

// The library exists from load time on (its id table is there before any code runs).
__attribute__((constructor)) void LoadLibrary() { Lib(); }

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
  }
  lib.shared.owedEnd = false;
  lib.shared.dataCancel = false;
  lib.settings = LoadSettings();
  lib.stop = false;
  lib.running = true;
  try {
    lib.thread = std::thread([&lib] { lib.ThreadMain(); });
  } catch (...) {
    lib.running = false;
    return -1;
  }
  return 0;
}

VMIF_API int32_t VMIFdisconnect() {
  Library& lib = Lib();
  if (!Connected()) return -1;
  std::lock_guard<std::mutex> g(lib.threadMu);
  // A path request waiting for its answer gives up at once, whatever the wait for the thread.
  EndPaths(lib.shared);
  // The user id goes before the log-off line, so that a server answering at once with
  // DISCONNECT still finds it cleared in the final report.
  {
    std::lock_guard<std::mutex> b(lib.shared.blockMu);
    lib.shared.block.user = 0;
  }
  lib.Send("STATE=2\r");
  if (std::this_thread::get_id() == lib.thread.get_id()) {
    // Called from within one of the receive thread's callbacks: the thread delivers nothing more
    // once they have returned, so a data block's stop is reported here, on that thread. The
    // thread ends then and is joined by the next VMIFconnect or when the library is unloaded.
    lib.stop = true;
    const uint32_t h = lib.handle;
    if (h != 0) TSWNCancel(h, 0);
    StopData(lib.shared);
    return 0;
  }
  // The thread is woken through its socket handle and joined; it is never killed. A data block
  // stays registered until the thread reports its stop on its way out, after its last delivery
  // into the block. A thread that does not end in time (a callback of the caller still running)
  // reports it when it ends, and is joined by the next VMIFconnect or when the library is
  // unloaded.
  if (lib.WakeUntilEnded(lib.settings.disconnectWaitMs) && lib.thread.joinable()) lib.thread.join();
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

VMIF_API int32_t VMIFmsgdataCancel(VMIFDataBlock*) {
  if (!Connected()) return -1;
  Library& lib = Lib();
  lib.shared.dataCancel = true;
  if (SendLine(RequestLine("STATE=8")) != 0) {
    lib.shared.dataCancel = false;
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
  // A transfer given up for want of data still has its end to come: none starts before it.
  if (lib.shared.owedEnd) return -1;
  lib.shared.dataSince = CurrentClock().NowMs();
  VMIFDataBlock* expected = nullptr;
  if (!lib.shared.data.compare_exchange_strong(expected, block)) {
    VMIFmsgdataCancel(nullptr);
    return -1;
  }
  if (lib.Send(text) != TSWN_OK) {
    // Taken back; unless the receive thread took it first as its session ended, and reported its
    // stop, which is then the block's last report.
    expected = block;
    return lib.shared.data.compare_exchange_strong(expected, nullptr) ? -1 : 0;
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
  {
    std::lock_guard<std::mutex> g(lib.shared.fileNameMu);
    lib.shared.fileNameArrived = false;
  }
  if (!out || FileRequest("STATE=6", fileName, extension, nullptr) != 0) return -1;
  std::unique_lock<std::mutex> lk(lib.shared.fileNameMu);
  CurrentClock().WaitUntil(lib.shared.fileNameCv, lk, DeadlineAfter(lib.settings.pathTimeoutMs),
                           [&] { return lib.shared.fileNameArrived || lib.shared.pathsEnded; });
  if (!lib.shared.fileNameArrived) return -1;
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
