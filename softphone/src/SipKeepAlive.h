// The keep-alive registration: a process-wide thread that sends the softphone's REGISTER to the
// PBX, the first one second after the start and then every period + 1 seconds. Its flag also
// makes the line move its RTP ports on.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "AThread.h"
#include "CallPacket.h"
#include "platform/win/event.h"

class CSipKeepAlive : public CAThread {
 public:
  static constexpr int32_t kDefaultPeriod = 30;
  static constexpr size_t kMaxExtension = 15;

  CSipKeepAlive();
  // Stops the thread and waits for it.
  ~CSipKeepAlive() override;

  void SetFlag(int32_t flag) { flag_.store(flag, std::memory_order_relaxed); }
  int32_t GetFlag() const { return flag_.load(std::memory_order_relaxed); }
  // Starts the registration of `extension` (at most 15 characters kept) at `serverAddr` (network
  // order) every `period` seconds. While it runs, only a new positive period is taken.
  void Start(const char* extension, uint32_t serverAddr, int32_t period);
  // Asks the thread to end: its wait, and the wait for a REGISTER's answer, end at once (the
  // REGISTER already sent is left to end on its own). Does not wait for the thread.
  void Stop();
  // Stop, then wait until the thread has ended.
  void StopAndWait();
  // 1 while the thread's loop runs.
  int32_t IsRunning() const { return running_.load(std::memory_order_acquire); }

  uint32_t ServerAddr() const { return serverAddr_.load(std::memory_order_relaxed); }
  std::string Extension() const;
  int32_t Period();

  void run() override;

  // The REGISTER's packet: the server as remote host, the extension as local user, both
  // capability flags set. The local domain is `boundAddr` (network order), or without one the
  // local address toward the server; with a `sipPort` (host order) the Contact names the local
  // domain and that port.
  void FillRegisterPacket(sASipRegisterCallPacket& pkt, uint32_t boundAddr = 0, uint16_t sipPort = 0) const;

 protected:
  // One second of the loop: true once the thread is asked to end.
  virtual bool WaitOneSecond();
  // Sends one registration through the VoIP manager's SIP stack, from the address and port the
  // stack is bound to, with the password of the settings for the registrar's challenge; a
  // registration the registrar does not accept is logged as failed (or refused, with the status),
  // one ended by the stop is not; "Exception in SIP Register!" when there is no manager.
  virtual void SendRegister();

 private:
  std::atomic<int32_t> flag_{0};
  std::mutex periodMu_;
  int32_t period_ = kDefaultPeriod;
  std::atomic<uint32_t> serverAddr_{0};
  mutable std::mutex extMu_;
  char extension_[kMaxExtension + 1] = {};
  // Manual reset: set by Stop until the next Start, so that every wait of the thread sees it.
  platform::win::Event stopEvent_{true, false};
  std::atomic<int32_t> running_{0};
};

// The process's keep-alive registration.
CSipKeepAlive& KeepAlive();
