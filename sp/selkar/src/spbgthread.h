// The background request thread: one worker that does what must not run on the SIP stack's
// threads or on the timer thread: phone registrations (which may ask the server), the server's
// answers to them, message-waiting subscriptions and channel keep-alive probes. Requests are
// handled strictly in posting order.
#pragma once

#include <atomic>
#include <cstdint>

#include "AThread.h"

class CSipCall;
struct SpBgRequest;
struct SpReqRegister;

class CSpBgThread : public CAThread {
 public:
  CSpBgThread();
  ~CSpBgThread() override;
  void run() override;
  // Asks the loop to end after the request under way: it drops what is queued until the stop's
  // own request (SP_BG_STOP, posted by the destructor), and ends on that one only.
  void RequestStop() { stop_.store(true); }
  // Handles one request (and deletes it).
  static void Handle(SpBgRequest* request);

 private:
  std::atomic<bool> stop_{false};
};

// Starts the process's one thread (once); stops and joins it at the end of the process.
void SpStartBgThread();
void SpStopBgThread();

// The registration-expiry timer of a channel after a completed registration, and the
// registration-cancel timer while the server is asked (`keepExpiry`: the channel's phone stays
// registered meanwhile, its expiry timer runs on).
void setupSipRegTimer(int32_t channel, CSipCall* call);
void setupSipRegCancelTimer(int32_t channel, bool keepExpiry = false);

// Whether a REGISTER names another Call-ID than its extension's phone registered with while the
// extension's channel holds a call (CVexaSPTeleControl::RenewsDuringCall).
bool SpRenewsDuringCall(const SpReqRegister& request);
