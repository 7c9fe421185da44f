/*
 * Keeps an ordered list of workgroup pads without repeats, behind one mutex, so COM callers and
 * the voice-mail manager's copy through Pads can run on different threads.
 */
#include "voicemail/vm_monitor_wg_list.h"

#include <algorithm>

namespace vexacom {

HRESULT CAVMMonitorWGList::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  pads_.clear();
  return S_OK;
}

HRESULT CAVMMonitorWGList::AddEntry(LONG nWGPad) {
  try {
    std::lock_guard<std::mutex> guard(lock_);
    // Adding a pad that is already present changes nothing and still succeeds; the linear search
    // keeps first-insertion order.
    if (std::find(pads_.begin(), pads_.end(), nWGPad) == pads_.end()) pads_.push_back(nWGPad);
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CAVMMonitorWGList::RemoveEntry(LONG nWGPad) {
  try {
    std::lock_guard<std::mutex> guard(lock_);
    const auto it = std::find(pads_.begin(), pads_.end(), nWGPad);
    // Removing an absent pad also succeeds.
    if (it != pads_.end()) pads_.erase(it);
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT CAVMMonitorWGList::GetEntry(LONG nIndex, LONG* pnWGPad) {
  std::lock_guard<std::mutex> guard(lock_);
  // Indices run from 0 to Count-1, and a null pointer gives E_INVALIDARG here rather than the
  // E_POINTER of get_Count.
  if (pnWGPad == nullptr || nIndex < 0 || static_cast<size_t>(nIndex) >= pads_.size()) return E_INVALIDARG;
  *pnWGPad = pads_[static_cast<size_t>(nIndex)];
  return S_OK;
}

HRESULT CAVMMonitorWGList::get_Count(LONG* pCount) {
  if (pCount == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  *pCount = static_cast<LONG>(pads_.size());
  return S_OK;
}

std::vector<LONG> CAVMMonitorWGList::Pads() {
  std::lock_guard<std::mutex> guard(lock_);
  return pads_;
}

}  // namespace vexacom
