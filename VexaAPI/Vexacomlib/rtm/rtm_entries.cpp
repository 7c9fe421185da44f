/*
 * Implements the two COM lists. CAMonitorEntries holds MonitorListEntry records, added by line pad
 * or by remote number; both its COM methods and the IMonitorEntryList methods that the session
 * calls take lock_ for each access, while At only checks the index and relies on the caller
 * holding the lock. CARTMEntries keeps (pad, operation, period) entries in the order they were
 * added. An index outside the list gives DISP_E_OVERFLOW and a null out-pointer gives E_POINTER;
 * the methods that convert strings, allocate or grow the list run inside Guarded.
 */
#include "rtm/rtm_entries.h"

#include <cstring>

#include "line_table.h"
#include "platform/com/bstr.h"

namespace vexacom {
namespace {

// The negative test comes first, so a negative index never becomes a huge size_t. For example, -1
// is outside, and 3 is outside when the count is 3.
bool Outside(LONG index, size_t count) { return index < 0 || static_cast<size_t>(index) >= count; }

// The number can fill all 16 bytes without a terminator, so strnlen keeps the read inside the
// array.
std::string NumberOf(const MonitorListEntry& e) { return std::string(e.number, strnlen(e.number, sizeof e.number)); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// AMonitorEntries

MonitorListEntry* CAMonitorEntries::At(LONG index) {
  // Callers must hold lock_; the pointer is only valid until the list next changes.
  return Outside(index, entries_.size()) ? nullptr : &entries_[static_cast<size_t>(index)];
}

std::vector<MonitorListEntry> CAMonitorEntries::Snapshot() {
  std::lock_guard<std::mutex> g(lock_);
  // A copy lets the session walk the entries without holding the lock while a client keeps editing
  // the list.
  return entries_;
}

HRESULT CAMonitorEntries::get_Count(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> g(lock_);
  *pVal = static_cast<LONG>(entries_.size());
  return S_OK;
}

HRESULT CAMonitorEntries::get_LinePad(LONG index, LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> g(lock_);
  const MonitorListEntry* e = At(index);
  if (e == nullptr) return DISP_E_OVERFLOW;
  *pVal = e->pad;
  return S_OK;
}

HRESULT CAMonitorEntries::put_LinePad(LONG index, LONG newVal) {
  // Zero and negative pads are rejected here, while AddEntry rejects only zero.
  if (newVal <= 0) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(lock_);
  MonitorListEntry* e = At(index);
  if (e == nullptr) return DISP_E_OVERFLOW;
  e->pad = newVal;
  return S_OK;
}

HRESULT CAMonitorEntries::get_Enable(LONG index, VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> g(lock_);
  const MonitorListEntry* e = At(index);
  if (e == nullptr) return DISP_E_OVERFLOW;
  *pVal = e->enable != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CAMonitorEntries::put_Enable(LONG index, VARIANT_BOOL newVal) {
  std::lock_guard<std::mutex> g(lock_);
  MonitorListEntry* e = At(index);
  if (e == nullptr) return DISP_E_OVERFLOW;
  // Only exactly VARIANT_TRUE enables the entry; for example, a value of 1 stores 0.
  e->enable = newVal == VARIANT_TRUE ? 1 : 0;
  return S_OK;
}

HRESULT CAMonitorEntries::get_ExtNum(LONG index, BSTR* pVal) {
  return Guarded("CAMonitorEntries", "get_ExtNum", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    const MonitorListEntry* e = At(index);
    if (e == nullptr) return DISP_E_OVERFLOW;
    *pVal = platform::com::BstrFromAnsi(NumberOf(*e));
    return S_OK;
  });
}

HRESULT CAMonitorEntries::put_ExtNum(LONG index, BSTR newVal) {
  return Guarded("CAMonitorEntries", "put_ExtNum", [&]() -> HRESULT {
    // A null BSTR leaves the entry as it is and returns S_OK without checking the index.
    if (newVal == nullptr) return S_OK;
    // The conversion, with its cut to 15 characters, runs before the lock is taken.
    const std::string number = platform::com::BstrToAnsi(newVal, kNumberChars);
    std::lock_guard<std::mutex> g(lock_);
    MonitorListEntry* e = At(index);
    if (e == nullptr) return DISP_E_OVERFLOW;
    CopyBoundedText(e->number, number);
    return S_OK;
  });
}

int32_t CAMonitorEntries::AddLocked(int32_t pad, bool enable) {
  // A pad that is already listed updates that entry instead of adding a second one.
  for (MonitorListEntry& e : entries_) {
    if (e.pad == pad) {
      // The flag changes in place; the caller still gets the last index.
      e.enable = enable ? 1 : 0;
      return static_cast<int32_t>(entries_.size()) - 1;
    }
  }
  MonitorListEntry e{};
  e.enable = enable ? 1 : 0;
  e.pad = pad;
  entries_.push_back(e);
  return static_cast<int32_t>(entries_.size()) - 1;
}

int32_t CAMonitorEntries::AddRemoteLocked(const std::string& number, bool enable) {
  bool found = false;
  // Every entry with a matching number gets the new flag, because the loop does not stop at the
  // first match.
  for (MonitorListEntry& e : entries_) {
    if (NumberOf(e) == number) {
      e.enable = enable ? 1 : 0;
      found = true;
    }
  }
  if (!found) {
    MonitorListEntry e{};
    e.enable = enable ? 1 : 0;
    CopyBoundedText(e.number, number);
    entries_.push_back(e);
  }
  // The index returned is the last index, whether an entry was added or only updated.
  return static_cast<int32_t>(entries_.size()) - 1;
}

HRESULT CAMonitorEntries::AddEntry(LONG hLinePad, VARIANT_BOOL bEnable, LONG* pIndex) {
  return Guarded("CAMonitorEntries", "AddEntry", [&]() -> HRESULT {
    // A pad of 0 marks remote-number entries, so it cannot be added as a local line.
    if (hLinePad == 0) return E_FAIL;
    if (pIndex == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    *pIndex = AddLocked(hLinePad, bEnable != 0);
    return S_OK;
  });
}

HRESULT CAMonitorEntries::AddRemoteExtEntry(BSTR bstrExtNum, VARIANT_BOOL bEnable, LONG* pIndex) {
  return Guarded("CAMonitorEntries", "AddRemoteExtEntry", [&]() -> HRESULT {
    if (pIndex == nullptr) return E_POINTER;
    // The entry holds 15 characters; a longer number is cut there, also when it is compared.
    const std::string number = platform::com::BstrToAnsi(bstrExtNum, kNumberChars);
    // An empty number after conversion is refused, so a remote entry always has a number to match
    // on.
    if (number.empty()) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(lock_);
    *pIndex = AddRemoteLocked(number, bEnable != 0);
    return S_OK;
  });
}

HRESULT CAMonitorEntries::GetEntry(LONG index, LONG* hLinePad, VARIANT_BOOL* bEnable) {
  if (hLinePad == nullptr || bEnable == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> g(lock_);
  const MonitorListEntry* e = At(index);
  if (e == nullptr) return DISP_E_OVERFLOW;
  *hLinePad = e->pad;
  *bEnable = e->enable != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT CAMonitorEntries::RemoveEntry(LONG index) {
  return Guarded("CAMonitorEntries", "RemoveEntry", [&]() -> HRESULT {
    std::lock_guard<std::mutex> g(lock_);
    if (Outside(index, entries_.size())) return DISP_E_OVERFLOW;
    // Entries after the removed one move down by one, so any index a client kept for them now
    // points one entry further on.
    entries_.erase(entries_.begin() + index);
    return S_OK;
  });
}

HRESULT CAMonitorEntries::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  entries_.clear();
  return S_OK;
}

int32_t CAMonitorEntries::AddEntry(int32_t pad, bool enable) {
  // The session's interface reports pad 0 as -1 instead of an HRESULT.
  if (pad == 0) return -1;
  std::lock_guard<std::mutex> g(lock_);
  return AddLocked(pad, enable);
}

void CAMonitorEntries::SetExtNum(int32_t index, const std::string& number) {
  std::lock_guard<std::mutex> g(lock_);
  // An index outside the list is ignored without any error.
  if (MonitorListEntry* e = At(index)) CopyBoundedText(e->number, number);
}

int32_t CAMonitorEntries::AddRemoteExtEntry(const std::string& number, bool enable) {
  if (number.empty()) return -1;
  std::lock_guard<std::mutex> g(lock_);
  // The cut to kNumberChars matches the COM path, so a long number compares equal to the stored
  // one.
  return AddRemoteLocked(number.substr(0, kNumberChars), enable);
}

void CAMonitorEntries::SetLinePad(int32_t index, int32_t pad) {
  std::lock_guard<std::mutex> g(lock_);
  if (MonitorListEntry* e = At(index)) e->pad = pad;
}

int32_t CAMonitorEntries::Count() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int32_t>(entries_.size());
}

// ---------------------------------------------------------------------------------------------
// ARTMEntries

HRESULT CARTMEntries::get_Count(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> g(lock_);
  *pVal = static_cast<LONG>(entries_.size());
  return S_OK;
}

HRESULT CARTMEntries::AddEntry(LONG hMemberPad, A_RTM_OPERATION iOperation, LONG lDataPeriod, LONG* pIndex) {
  return Guarded("CARTMEntries", "AddEntry", [&]() -> HRESULT {
    if (pIndex == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> g(lock_);
    // Pad, operation and period are stored unchecked, and duplicates are kept.
    entries_.push_back(RtmListEntry{hMemberPad, static_cast<int32_t>(iOperation), lDataPeriod});
    *pIndex = static_cast<LONG>(entries_.size()) - 1;
    return S_OK;
  });
}

HRESULT CARTMEntries::GetEntry(LONG index, LONG* hMemberPad, A_RTM_OPERATION* iOperation, LONG* lDataPeriod) {
  if (hMemberPad == nullptr || iOperation == nullptr || lDataPeriod == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> g(lock_);
  if (Outside(index, entries_.size())) return DISP_E_OVERFLOW;
  const RtmListEntry& e = entries_[static_cast<size_t>(index)];
  *hMemberPad = e.memberPad;
  *iOperation = static_cast<A_RTM_OPERATION>(e.operation);
  *lDataPeriod = e.period;
  return S_OK;
}

HRESULT CARTMEntries::RemoveEntry(LONG index) {
  return Guarded("CARTMEntries", "RemoveEntry", [&]() -> HRESULT {
    std::lock_guard<std::mutex> g(lock_);
    if (Outside(index, entries_.size())) return DISP_E_OVERFLOW;
    entries_.erase(entries_.begin() + index);
    return S_OK;
  });
}

HRESULT CARTMEntries::Clear() {
  std::lock_guard<std::mutex> g(lock_);
  entries_.clear();
  return S_OK;
}

}  // namespace vexacom
