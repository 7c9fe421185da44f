/*
 * Keeps call records keyed by handle under a mutex, collects digits for them, and reads event
 * parameters from a link list.
 */
#include "event_records.h"

#include <cstring>

#include "call_info.h"

namespace vexacom {

bool ApcCallMap::Insert(const ApcCallRecord& record) {
  std::lock_guard<std::mutex> g(lock);
  // A second record with the same handle is not stored: the first one stays and false is returned.
  return calls.emplace(record.CallHandle, record).second;
}

void ApcCallMap::Erase(int32_t handle) {
  std::lock_guard<std::mutex> g(lock);
  calls.erase(handle);
}

int ApcCallMap::CollectDigit(int32_t handle, char digit) {
  std::lock_guard<std::mutex> g(lock);
  auto it = calls.find(handle);
  if (it == calls.end()) return -1;
  ApcCallRecord& r = it->second;
  if (r.CollectSwitch == 0 || r.DigitCount < 0) return 0;
  // When only the terminator's byte is left, the digits are wiped and collection restarts with the
  // new digit.
  if (r.DigitCount >= static_cast<int32_t>(sizeof r.Digits) - 1) {
    std::memset(r.Digits, 0, sizeof r.Digits);
    r.DigitCount = 0;
  }
  r.Digits[r.DigitCount++] = digit;
  return 0;
}

int32_t EventParam::Int() const { return IsInt() ? callinfo::ReadInt(data, 0) : 0; }

std::string EventParam::Text(size_t max) const {
  if (data == nullptr || size <= 0) return {};
  const char* text = reinterpret_cast<const char*>(data);
  size_t limit = static_cast<size_t>(size);
  if (limit > max) limit = max;
  return std::string(text, strnlen(text, limit));
}

int NextEventParam(CLinkParamList& params, EventParam* p) {
  *p = EventParam{};
  return params.Next(&p->id, &p->type, &p->size, &p->data);
}

}  // namespace vexacom
