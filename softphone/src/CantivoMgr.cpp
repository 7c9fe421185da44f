/*
 * Keeps one process-wide notifier in a mutex-guarded shared pointer and passes the core's
 * notifications to the host's callback through it. GetInstance creates the notifier on demand,
 * Peek only reads it, and DestroyInstance empties the slot, so the object is freed when its last
 * holder releases it. CantivoNotify goes through Peek, so a notifier that is in use outlives a
 * concurrent DestroyInstance. The callback is an atomic pointer, so SetNotifier, ClearNotifier and
 * Notify take no lock.
 */
#include "CantivoMgr.h"

#include <cinttypes>
#include <cstring>
#include <mutex>

#include "CantivoSettings.h"
#include "platform/win/debug_output.h"

namespace {

struct NotifierSlot {
  std::mutex mu;
  std::shared_ptr<CCantivoMgr> instance;
};

// Kept for the process's life, so that a late notification never meets a destroyed slot.
NotifierSlot& Slot() {
  static NotifierSlot* slot = new NotifierSlot();
  return *slot;
}

}  // namespace

std::shared_ptr<CCantivoMgr> CCantivoMgr::GetInstance() {
  NotifierSlot& s = Slot();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.instance == nullptr) {
    try {
      // If construction throws, the slot stays empty and the next GetInstance tries again.
      s.instance.reset(new CCantivoMgr());
      cantivo::Log("Create an instance[Addr:0x%08" PRIXPTR "] of CCantivoMgr",
                   reinterpret_cast<uintptr_t>(s.instance.get()));
    } catch (...) {
      cantivo::Log("Exception occurs when creating an instance of CCantivoMgr.");
      return nullptr;
    }
  }
  return s.instance;
}

std::shared_ptr<CCantivoMgr> CCantivoMgr::Peek() {
  NotifierSlot& s = Slot();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.instance;
}

void CCantivoMgr::DestroyInstance() {
  std::shared_ptr<CCantivoMgr> old;
  {
    NotifierSlot& s = Slot();
    std::lock_guard<std::mutex> lock(s.mu);
    // The swap only moves the instance out under the lock; when this was the last reference, the
    // destructor and its log line run after the lock is released, as `old` leaves scope.
    old.swap(s.instance);
  }
}

CCantivoMgr::~CCantivoMgr() {
  cantivo::Log("Destruct the instance[Addr:0x%08" PRIXPTR "] of CCantivoMgr.",
               reinterpret_cast<uintptr_t>(this));
}

int32_t CCantivoMgr::SetNotifier(CantivoNotifyProc callback) {
  callback_.store(callback);
  cantivo::Log("SetNotifier[Addr:0x%08" PRIXPTR "] to Cantivo.", reinterpret_cast<uintptr_t>(callback));
  return 0;
}

int32_t CCantivoMgr::Notify(int32_t code, const int32_t payload[12]) {
  platform::win::WriteDebugOutput(" CCantivoMgr::Notify is called\r\n");
  // Loaded once, so a concurrent SetNotifier or ClearNotifier cannot change the callback between
  // the null check and the call.
  const CantivoNotifyProc callback = callback_.load();
  if (callback == nullptr) return 0;
  try {
    // Zero-initialized, so a null payload leaves the record's payload all zeros.
    sCantivoNotify record{};
    record.code = code;
    if (payload != nullptr) std::memcpy(record.payload, payload, sizeof record.payload);
    return callback(&record);
  } catch (...) {
    cantivo::Log("Exception occurs when notify CCantivoMgr.");
    return 5;
  }
}

int32_t CantivoNotify(int32_t code, const int32_t payload[12]) {
  // This local reference keeps the notifier alive for the whole call, even if DestroyInstance runs
  // meanwhile.
  std::shared_ptr<CCantivoMgr> notifier = CCantivoMgr::Peek();
  return notifier != nullptr ? notifier->Notify(code, payload) : 0;
}
