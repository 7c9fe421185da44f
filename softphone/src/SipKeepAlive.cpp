/*
 * Runs the keep-alive REGISTER on its own thread. Start records the server, extension and period
 * and launches run, which waits one second at a time on the stop event and calls SendRegister
 * whenever its countdown reaches zero. Stop sets that event; because the same event is handed to
 * the stack, it also ends a REGISTER's wait for its answer. The period is read under its lock at
 * each send, so a period changed by Start while the thread runs takes effect after the next
 * REGISTER.
 */
#include "SipKeepAlive.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "CallMgr.h"
#include "CantivoSettings.h"
#include "NetUtil.h"
#include "RegisterPassword.h"
#include "SipHeaderList.h"

CSipKeepAlive::CSipKeepAlive() : CAThread("SipKeepAlive") {}

CSipKeepAlive::~CSipKeepAlive() { StopAndWait(); }

void CSipKeepAlive::Start(const char* extension, uint32_t serverAddr, int32_t period) {
  // While the thread runs, the server and extension stay as they are, and a zero or negative
  // period keeps the old one.
  if (CAThread::IsRunning()) {
    std::lock_guard<std::mutex> lock(periodMu_);
    if (period > 0 && period != period_) period_ = period;
    return;
  }
  serverAddr_.store(serverAddr, std::memory_order_relaxed);
  if (extension != nullptr) {
    std::lock_guard<std::mutex> lock(extMu_);
    std::memset(extension_, 0, sizeof extension_);
    // The buffer is zeroed first, so an extension longer than 15 characters is cut and still
    // terminated.
    std::memcpy(extension_, extension, strnlen(extension, kMaxExtension));
  }
  {
    std::lock_guard<std::mutex> lock(periodMu_);
    if (period > 0) period_ = period;
  }
  // The event is manual reset: without this reset, a thread started after a Stop would end at its
  // first wait.
  stopEvent_.Reset();
  CAThread::Start();
}

void CSipKeepAlive::Stop() {
  if (CAThread::IsRunning()) stopEvent_.Set();
}

void CSipKeepAlive::StopAndWait() {
  Stop();
  WaitForStop(INFINITE);
}

std::string CSipKeepAlive::Extension() const {
  std::lock_guard<std::mutex> lock(extMu_);
  return extension_;
}

int32_t CSipKeepAlive::Period() {
  std::lock_guard<std::mutex> lock(periodMu_);
  return period_;
}

void CSipKeepAlive::run() {
  running_.store(1, std::memory_order_release);
  // Starting at zero sends the first REGISTER after the first second; then period seconds count
  // down before the next send, e.g. period 30 sends at 1 s, 32 s and 63 s.
  int32_t countdown = 0;
  while (!WaitOneSecond()) {
    if (countdown == 0) {
      countdown = Period();
      SendRegister();
    } else {
      --countdown;
    }
  }
  running_.store(0, std::memory_order_release);
}

// Only the signalled event ends the loop; a time-out or a failed wait counts as one second passed.
bool CSipKeepAlive::WaitOneSecond() { return stopEvent_.Wait(1000) == WAIT_OBJECT_0; }

void CSipKeepAlive::FillRegisterPacket(sASipRegisterCallPacket& pkt, uint32_t boundAddr,
                                       uint16_t sipPort) const {
  const uint32_t server = ServerAddr();
  pkt.RemoteHost = NetAddrToString(server).c_str();
  pkt.RemoteUser = "";
  pkt.LocalDomain =
      (boundAddr != 0 ? NetAddrToString(boundAddr) : NetGetLocalIpStrFor(pkt.RemoteHost.GetBuffer())).c_str();
  const std::string extension = Extension();
  pkt.LocalUser = extension.c_str();
  // The registrar sends calls to the Contact: the address and port where the stack takes them.
  if (sipPort != 0) {
    pkt.Contact =
        ("sip:" + extension + "@" + pkt.LocalDomain.GetBuffer() + ":" + std::to_string(sipPort)).c_str();
  }
  pkt.DisplayName = "";
  pkt.Password = "";
  pkt.bSupportInfoCall = 1;
  pkt.bSupportKeepAlive = 1;
}

void CSipKeepAlive::SendRegister() {
  try {
    cantivo::ManagerRef mgr;
    if (!mgr) {
      cantivo::Log("Exception in SIP Register!");
      return;
    }
    sASipRegisterCallPacket pkt;
    FillRegisterPacket(pkt, mgr->BindAddress(), mgr->SipPort());
    // The stack answers the registrar's challenge with the extension and this password.
    std::string password = cantivo::ReadRegisterPassword();
    pkt.Password = password.c_str();
    // The copy in the string is wiped once the packet holds the password.
    std::fill(password.begin(), password.end(), '\0');
    CSipCallParam none;
    sRegisterResult result;
    const int32_t rc = mgr->SipManager().Register(&pkt, &none, &result, &stopEvent_);
    // The result's header list is freed here whatever rc is.
    delete result.pHeaders;
    // A registration that fails leaves the calls alone: it is reported as what it is.
    if (rc == CSipCallManager::kRegisterStopped) {
      // Stopped before its answer came: the core is stopping.
    } else if (rc != 0) {
      cantivo::Log("SIP Register of %s at %s failed: not accepted.", pkt.LocalUser.GetBuffer(),
                   pkt.RemoteHost.GetBuffer());
    } else if (result.status != 200) {
      cantivo::Log("SIP Register of %s at %s refused (%d).", pkt.LocalUser.GetBuffer(), pkt.RemoteHost.GetBuffer(),
                   result.status);
    }
  } catch (...) {
    cantivo::Log("Exception in SIP Register!");
  }
}

CSipKeepAlive& KeepAlive() {
  // Built on the first call; its destructor at process exit stops the thread and waits for it.
  static CSipKeepAlive keepAlive;
  return keepAlive;
}
