/*
 * Gives COM clients their read-only view of voice-mail data. CVMInfo turns the fields and bit
 * flags of a VMMessageRecord into typed values, seconds and sizes. CEnumVMMember gathers CVMInfo
 * objects as VARIANTs holding their own references, offered by 1-based index or as an enumerator.
 * CVMCmdResult holds a command's outcome, and its file name and extension can each be taken once
 * after every Set. Fixed char fields are read only up to their width, so text that fills a field
 * with no NUL stays within bounds.
 */
#include "voicemail/vm_info.h"

#include <cstring>

#include "platform/com/bstr.h"
#include "platform/com/enumerator.h"
#include "platform/com/variant.h"

namespace vexacom {

// Copies at most cap-1 characters and always terminates. With cap 4, "abcdef" becomes "abc"; a cap
// of 0 writes nothing.
void CopyText(char* to, size_t cap, std::string_view text) {
  if (cap == 0) return;
  const size_t n = std::min(text.size(), cap - 1);
  std::memcpy(to, text.data(), n);
  to[n] = '\0';
}

int32_t MessageSeconds(const VMMessageRecord& r) {
  // For a rate of 32, perSecond is (32>>5)<<12 = 4096, so a duration of 8192 gives 2 seconds. Any
  // rate below 32 makes perSecond 0, and the result is then 0.
  const int64_t perSecond = int64_t{r.rate >> 5} << 12;
  if (perSecond <= 0) return 0;
  // Adding 0.5 before truncating rounds half up: 6144/4096 = 1.5 gives 2.
  return static_cast<int32_t>((static_cast<double>(r.duration) / static_cast<double>(perSecond)) + 0.5);
}

float MessageSize(const VMMessageRecord& r) {
  // At a rate of 32 the duration counts four times. A duration of 500000 gives 2.0, and at any
  // other rate 0.5.
  const double bytes = r.rate == 32 ? 4.0 * r.duration : static_cast<double>(r.duration);
  return static_cast<float>(bytes * 1e-6);
}

namespace {

// N is the array's full width, so a field with no NUL is read up to that width; the "FFFF" literal
// gives N = 5.
template <size_t N>
HRESULT GiveText(const char (&text)[N], BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = platform::com::BstrFromAnsi(std::string_view(text, strnlen(text, N)));
  return S_OK;
}

template <class T>
HRESULT Give(T* out, T value) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

// The caller pad text read as decimal digits, up to the first other character.
LONG PadNumber(const char* text) {
  int64_t v = 0;
  // Stops at the first character that is not a digit, so "12a" gives 12 and text that starts with
  // anything else gives 0. Values are capped at INT32_MAX.
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) v = std::min<int64_t>(v * 10 + (*p - '0'), INT32_MAX);
  return static_cast<LONG>(v);
}

}  // namespace

// ---- CVMInfo ----

HRESULT CVMInfo::get_callerID(BSTR* pVal) { return GiveText(r_.callerId, pVal); }
// A zero low nibble in flags gives -1. Bit 0, which is read as External, counts toward this nibble
// too.
HRESULT CVMInfo::get_CallerPad(LONG* pVal) { return Give<LONG>(pVal, (r_.flags & 0xF) ? PadNumber(r_.callerPad) : -1); }
HRESULT CVMInfo::get_Duration(LONG* pVal) { return Give<LONG>(pVal, MessageSeconds(r_)); }
HRESULT CVMInfo::get_External(VARIANT_BOOL* pVal) {
  return Give<VARIANT_BOOL>(pVal, (r_.flags & 1) ? VARIANT_TRUE : VARIANT_FALSE);
}
HRESULT CVMInfo::get_Type(A_VOICEMAIL_TYPE* pVal) { return Give(pVal, static_cast<A_VOICEMAIL_TYPE>(r_.type)); }
HRESULT CVMInfo::get_Time(VARIANT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  try {
    VariantInit(pVal);
    pVal->vt = VT_BSTR;
    pVal->bstrVal = platform::com::BstrFromAnsi(std::string_view(r_.time, strnlen(r_.time, sizeof r_.time)));
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CVMInfo::get_Time");
    return E_FAIL;
  }
}
// Bits 4 to 7 of flags: 0x35 gives 3.
HRESULT CVMInfo::get_AttachCount(LONG* pVal) { return Give<LONG>(pVal, (r_.flags >> 4) & 0xF); }
HRESULT CVMInfo::get_VMID(BSTR* pVal) { return GiveText(r_.messageId, pVal); }
HRESULT CVMInfo::get_Extension(BSTR* pVal) { return GiveText(r_.extension, pVal); }
HRESULT CVMInfo::get_FileName(BSTR* pVal) { return GiveText(r_.fileName, pVal); }
HRESULT CVMInfo::get_callerName(BSTR* pVal) { return GiveText(r_.callerName, pVal); }
HRESULT CVMInfo::get_Size(FLOAT* pVal) { return Give<FLOAT>(pVal, MessageSize(r_)); }
HRESULT CVMInfo::get_CallerPadString(BSTR* pVal) {
  // "FFFF" is returned under the same zero-nibble test that makes get_CallerPad give -1.
  if (r_.flags & 0xF) return GiveText(r_.callerPad, pVal);
  return GiveText("FFFF", pVal);
}

// ---- CEnumVMMember ----

void CEnumVMMember::FinalRelease() {
  // Clears each VARIANT, which releases the reference Add took, before the conventions are
  // released.
  for (VARIANT& v : items_) VariantClear(&v);
  items_.clear();
  conventions_.Release(this);
}

void CEnumVMMember::Add(IVMInfo* info) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = info;
  // The collection takes its own reference, which FinalRelease gives back.
  info->AddRef();
  std::lock_guard<std::mutex> guard(lock_);
  items_.push_back(v);
}

HRESULT CEnumVMMember::get_Count(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  *pVal = static_cast<LONG>(items_.size());
  return S_OK;
}

HRESULT CEnumVMMember::get__NewEnum(IUnknown** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = nullptr;
  std::lock_guard<std::mutex> guard(lock_);
  IEnumVARIANT* e = nullptr;
  const HRESULT hr = platform::com::CreateEnumerator<IEnumVARIANT>(items_.data(), items_.size(), &e);
  if (FAILED(hr)) return hr;
  *pVal = e;
  return S_OK;
}

HRESULT CEnumVMMember::item(LONG index, VARIANT* pVal) {
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(lock_);
  // Indexes run from 1, so 0 and anything past the count give E_FAIL.
  if (index < 1 || static_cast<size_t>(index) > items_.size()) return E_FAIL;
  VariantInit(pVal);
  // VariantCopy adds a reference to the dispatch for the caller to release.
  return VariantCopy(pVal, &items_[static_cast<size_t>(index) - 1]);
}

// ---- CVMEvent, CVMCmdResult ----

HRESULT CVMEvent::get_CurState(A_VM_SERVICE_STATE* pVal) { return Give(pVal, static_cast<A_VM_SERVICE_STATE>(state_)); }

void CVMCmdResult::Set(int32_t type, int32_t state, const std::string& fileName, const std::string& extension,
                       int32_t value) {
  std::lock_guard<std::mutex> guard(lock_);
  type_ = type;
  state_ = state;
  fileName_ = fileName;
  extension_ = extension;
  value_ = value;
  // Clears the taken flags, so the new file name and extension can each be handed out once.
  fileNameTaken_ = extensionTaken_ = false;
}

HRESULT CVMCmdResult::get_CmdType(A_VM_COMMAND_TYPE* pVal) { return Give(pVal, static_cast<A_VM_COMMAND_TYPE>(type_)); }
HRESULT CVMCmdResult::get_CmdState(A_VM_COMMAND_STATE* pVal) {
  return Give(pVal, static_cast<A_VM_COMMAND_STATE>(state_));
}
HRESULT CVMCmdResult::get_Value(LONG* pVal) { return Give<LONG>(pVal, value_); }

namespace {
// The first call returns the text and then clears it. Later calls return a null BSTR with S_OK
// until the next Set.
HRESULT HandOver(std::mutex& lock, std::string& text, bool& taken, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> guard(lock);
  *out = taken ? nullptr : platform::com::BstrFromAnsi(text);
  taken = true;
  text.clear();
  return S_OK;
}
}  // namespace

HRESULT CVMCmdResult::get_FileName(BSTR* pVal) { return HandOver(lock_, fileName_, fileNameTaken_, pVal); }
HRESULT CVMCmdResult::get_Extension(BSTR* pVal) { return HandOver(lock_, extension_, extensionTaken_, pVal); }

}  // namespace vexacom
