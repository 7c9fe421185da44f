// The notifier: the process-wide holder of the host's callback, through which every notification
// of the core leaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "cantivo/CantivoCore.h"

class CCantivoMgr {
 public:
  // The notifier, created on first use.
  static std::shared_ptr<CCantivoMgr> GetInstance();
  // The notifier when one exists; never creates it.
  static std::shared_ptr<CCantivoMgr> Peek();
  // Forgets the notifier; it goes once its last user lets go.
  static void DestroyInstance();

  virtual ~CCantivoMgr();
  CCantivoMgr(const CCantivoMgr&) = delete;
  CCantivoMgr& operator=(const CCantivoMgr&) = delete;

  // Stores the callback (null allowed). 0.
  int32_t SetNotifier(CantivoNotifyProc callback);
  // Drops the callback without a log line: from here on notifications reach nobody.
  void ClearNotifier() { callback_.store(nullptr); }
  // Builds the 52-byte record on the stack and hands it to the callback: its result, 0 without a
  // callback, 5 when it threw.
  int32_t Notify(int32_t code, const int32_t payload[12]);

 private:
  CCantivoMgr() = default;
  std::atomic<CantivoNotifyProc> callback_{nullptr};
};

// Sends a notification through the notifier when one exists (0 otherwise).
int32_t CantivoNotify(int32_t code, const int32_t payload[12]);
