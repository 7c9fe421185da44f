/*
 * Turns real-time-monitor records into COM event objects. RtmArea copies a record into its fixed
 * buffer and reads fields by offset, giving zero or an empty string for anything past the buffer,
 * and Count limits a record's stated entry count to the entries the copied bytes hold.
 * MakeRtmEvent chooses the event class from the event type and fills it. For directory and
 * cumulative events it also attaches the session anchor, so that RtmPadNames can turn pads into
 * line numbers through the session's line table. Agent records from servers with version code
 * 0x2520 are converted from an older layout by FillByVersion.
 */
#include "rtm/rtm_events.h"

#include <algorithm>
#include <cstring>

#include "line_table.h"
#include "session/session.h"
#include "trace.h"

namespace vexacom {
namespace {

using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;

HRESULT GiveText(BSTR* out, const std::string& text) {
  if (out == nullptr) return E_POINTER;
  *out = platform::com::BstrFromAnsi(text);
  return S_OK;
}

// memcpy writes the value at any offset, as the packed record needs no alignment.
void PutI32(uint8_t* at, int32_t v) { std::memcpy(at, &v, 4); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Record area

void RtmArea::Fill(const uint8_t* record, size_t n) {
  // A longer record is cut to the buffer's size; filled_ keeps the number of bytes copied, 0 for a
  // null record.
  const size_t copied = record == nullptr ? 0 : std::min(n, bytes_.size());
  if (copied != 0) std::memcpy(bytes_.data(), record, copied);
  filled_ = copied;
}

int32_t RtmArea::I32(size_t at) const {
  int32_t v = 0;
  // Offsets whose four bytes would pass the end of the buffer read as 0.
  if (at + 4 <= bytes_.size()) std::memcpy(&v, bytes_.data() + at, 4);
  return v;
}

int32_t RtmArea::U16(size_t at) const {
  uint16_t v = 0;
  if (at + 2 <= bytes_.size()) std::memcpy(&v, bytes_.data() + at, 2);
  return v;
}

int32_t RtmArea::U8(size_t at) const { return at < bytes_.size() ? bytes_[at] : 0; }

std::string RtmArea::Text(size_t at, size_t size) const {
  if (at >= bytes_.size()) return {};
  const char* p = reinterpret_cast<const char*>(bytes_.data() + at);
  // The text ends at its first NUL or after `size` bytes, and never runs past the buffer.
  return std::string(p, strnlen(p, std::min(size, bytes_.size() - at)));
}

int32_t RtmArea::Count(int32_t stored, size_t base, size_t stride, size_t cap) const {
  // A negative stored count counts as 0. For example, with 1000 bytes filled, base 113 and stride
  // 81, the bytes bring (1000-113)/81 = 10 entries, so a stored 12 with cap 64 gives 10.
  const size_t brought = filled_ > base ? (filled_ - base) / stride : 0;
  const size_t n = std::min({static_cast<size_t>(std::max(stored, 0)), cap, brought});
  return static_cast<int32_t>(n);
}

RtmPadNames::Found RtmPadNames::Number(int32_t pad, std::string* number) const {
  if (!anchor_) return Found::kNoSession;
  Found found = Found::kNoSession;
  // If With does not run the callback, found stays kNoSession.
  anchor_->With([&](CASession& session) {
    CLineTable* table = session.LineTable();
    if (table == nullptr) {
      found = Found::kNoMap;
      return;
    }
    // The line table stays locked while the line's number is read.
    LineTableLock lock(*table);
    const CLineRecord* line = table->GetByPad(pad);
    if (line == nullptr) {
      found = Found::kNoLine;
      return;
    }
    number->assign(line->Number, strnlen(line->Number, sizeof line->Number));
    found = Found::kYes;
  });
  return found;
}

// ---------------------------------------------------------------------------------------------
// Statistics events

HRESULT CWGRTMEvent::get_WGNum(BSTR* pVal) {
  return Guarded("CWGRTMEvent", "get_WGNum", [&] { return GiveText(pVal, r_.Text(0, 17)); });
}

HRESULT CWGQueueRTMEvent::get_WGNum(BSTR* pVal) {
  return Guarded("CWGQueueRTMEvent", "get_WGNum", [&] { return GiveText(pVal, r_.Text(0, 17)); });
}

HRESULT CWGQueueRTMEvent::GetCallInfo(LONG index, LONG* hCallSession, LONG* lTimeStamp, BSTR* callerID,
                                      BSTR* callerName) {
  return Guarded("CWGQueueRTMEvent", "GetCallInfo", [&]() -> HRESULT {
    if (index < 0 || index >= Items()) return TYPE_E_OUTOFBOUNDS;
    if (hCallSession == nullptr || lTimeStamp == nullptr || callerID == nullptr || callerName == nullptr)
      return E_POINTER;
    // Each queue entry is 115 bytes: the call session at 0, a 41-byte caller ID at 4, the
    // timestamp at 45 and a 66-byte caller name at 49 (4+41+4+66 = 115).
    const size_t at = kWgQueueHead + static_cast<size_t>(index) * kWgQueueEntry;
    *hCallSession = r_.I32(at);
    *lTimeStamp = r_.I32(at + 45);
    *callerID = platform::com::BstrFromAnsi(r_.Text(at + 4, 41));
    *callerName = platform::com::BstrFromAnsi(r_.Text(at + 49, 66));
    return S_OK;
  });
}

HRESULT CAAgentInfo::get_WGNum(BSTR* pVal) {
  return Guarded("CAgentRTMEvent", "get_WGNum", [&] { return GiveText(pVal, r_.Text(0, 17)); });
}

HRESULT CAgentRTMEvent::get_AgentNum(BSTR* pVal) {
  return Guarded("CAgentRTMEvent", "get_AgentNum", [&] { return GiveText(pVal, r_.Text(0, 17)); });
}

bool CAgentRTMEvent::FillByVersion(int32_t versionCode, const uint8_t* record, size_t n) {
  // For these codes no object is made: MakeRtmEvent returns S_FALSE. Any other code except 0x2520
  // copies the record as it is.
  if (versionCode == 0 || versionCode == 0x2000 || versionCode == 0x2020) return false;
  if (versionCode != 0x2520) {
    Fill(record, n);
    return true;
  }
  // The older layout: a 65-byte head and entries of 65 bytes, read only as far as the record
  // goes (a shorter record reads as zeros).
  std::vector<uint8_t> src(kAgentOldHead, 0);
  if (record != nullptr) src.assign(record, record + n);
  // Padding the copy to the head's size lets the head copies below read zeros from a short record.
  if (src.size() < kAgentOldHead) src.resize(kAgentOldHead, 0);
  uint8_t* d = r_.Data();
  const uint8_t* s = src.data();
  std::memcpy(d, s, 17);
  std::memcpy(d + 17, s + 17, 4);
  d[21] = s[21];
  d[22] = s[22];
  std::memcpy(d + 23, s + 23, 2);
  std::memcpy(d + 25, s + 25, 2);
  // This copies six 4-byte values, at offsets 27 through 47, ending at byte 51.
  for (size_t at = 27; at <= 47; at += 4) std::memcpy(d + at, s + at, 4);
  std::memcpy(d + 55, s + 55, 4);
  std::memcpy(d + 59, s + 59, 6);
  uint16_t groups = 0;
  // The group count is the first two bytes of the six-byte field copied just above.
  std::memcpy(&groups, s + 59, 2);
  // For example, a 260-byte record holds (260-65)/65 = 3 whole entries, so a stored count of 5
  // gives 3.
  const size_t whole = (src.size() - kAgentOldHead) / kAgentOldEntry;
  const size_t entries = std::min({static_cast<size_t>(groups), kAgentInfos, whole});
  for (size_t k = 0; k < entries; ++k) {
    const uint8_t* se = s + kAgentOldHead + k * kAgentOldEntry;
    // Source entries sit 65 bytes apart after the 65-byte head; destination entries sit
    // kAgentInfoSize apart after kAgentHead.
    uint8_t* de = d + kAgentHead + k * kAgentInfoSize;
    std::memcpy(de, se, 17);
    for (size_t v = 0; v < 12; ++v) {
      if (v == 7) continue;  // the older entry's eighth value has no place in the newer one
      int32_t value = 0;
      std::memcpy(&value, se + 17 + 4 * v, 4);
      PutI32(de + 17 + 4 * v, value);
    }
  }
  // filled_ is set to the converted length so that the entry count reads only converted entries.
  r_.SetFilled(kAgentHead + entries * kAgentInfoSize);
  return true;
}

HRESULT CAgentRTMEvent::GetAgentInfo(LONG index, IAAgentInfo** ppAgentInfo) {
  return Guarded("CAgentRTMEvent", "GetAgentInfo", [&]() -> HRESULT {
    if (index < 0 || index >= Items()) return TYPE_E_OUTOFBOUNDS;
    if (ppAgentInfo == nullptr) return E_POINTER;
    *ppAgentInfo = nullptr;
    ComPtr<ComObject<CAAgentInfo>> info;
    const HRESULT hr = platform::com::CreateObject(&info);
    if (FAILED(hr)) return hr;
    // The new object gets its own copy of one entry, so it stays valid after this event is
    // released.
    info->Fill(r_.Data() + kAgentHead + static_cast<size_t>(index) * kAgentInfoSize, kAgentInfoSize);
    return info->QueryInterface(IAAgentInfo::kIID, reinterpret_cast<void**>(ppAgentInfo));
  });
}

// ---------------------------------------------------------------------------------------------
// Directory and cumulative events

template <class I>
HRESULT RtmPadEvent<I>::KeptWorkgroupNumber(const char* implClass, BSTR* pVal) {
  return Guarded(implClass, "get_WGNum", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    std::lock_guard<std::mutex> g(keptLock_);
    // The number is looked up once under keptLock_ and kept; later calls return copies of it. With
    // no session, S_OK comes back with a null string and nothing is kept, so a later call tries
    // again.
    if (!kept_) {
      std::string number;
      switch (names_.Number(this->r_.I32(0), &number)) {
        case RtmPadNames::Found::kYes:
          keptNumber_ = Bstr::FromAnsi(number);
          kept_ = true;
          break;
        case RtmPadNames::Found::kNoSession:
          return S_OK;
        default:
          return E_FAIL;
      }
    }
    *pVal = keptNumber_.Copy();
    return S_OK;
  });
}

template <class I>
HRESULT RtmPadEvent<I>::AgentNumber(const char* implClass, BSTR* pVal) {
  return Guarded(implClass, "get_AgentNum", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    // The pad is read from the record's first four bytes on each call, and the number is not kept.
    const int32_t pad = this->r_.I32(0);
    std::string number;
    switch (names_.Number(pad, &number)) {
      case RtmPadNames::Found::kYes:
        *pVal = platform::com::BstrFromAnsi(number);
        return S_OK;
      // A session without a line table is reported as E_POINTER after the trace.
      case RtmPadNames::Found::kNoMap:
        VXTRACE(TRACE_FAIL, kComTraceModule, "Invalid pad 2 line map");
        return E_POINTER;
      case RtmPadNames::Found::kNoLine:
        VXTRACE(TRACE_FAIL, kComTraceModule, "Failed to find entry %d", pad);
        return E_FAIL;
      // With no session there is no trace, and the call ends with E_FAIL below.
      case RtmPadNames::Found::kNoSession:
        break;
    }
    return E_FAIL;
  });
}

template <class I>
HRESULT RtmPadEvent<I>::PadNumber(const char* implClass, int32_t pad, BSTR* pVal) {
  return Guarded(implClass, "get_WGNum", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    std::string number;
    // Every lookup failure gives E_FAIL, and the trace name is get_WGNum whichever getter calls
    // it.
    if (names_.Number(pad, &number) != RtmPadNames::Found::kYes) return E_FAIL;
    *pVal = platform::com::BstrFromAnsi(number);
    return S_OK;
  });
}

// The events' own instances (their getters are defined above).
template class RtmPadEvent<IWGDirRTMEvent>;
template class RtmPadEvent<IWGCumRTMEvent>;
template class RtmPadEvent<IAgentDirRTMEvent>;
template class RtmPadEvent<IAgentCumRTMEvent>;
template class RtmPadEvent<IAgentWGCumRTMEvent>;
template class RtmPadEvent<IWGQueueRTMDirEvent>;

HRESULT CAgentDirRTMEvent::get_WGNum(LONG index, BSTR* pVal) {
  if (index < 0 || index >= Items()) return E_INVALIDARG;
  // Each directory entry starts with the workgroup's pad, read here at head plus index times entry
  // size.
  return PadNumber("CAgentDirRTMEvent", r_.I32(kAgentDirHead + static_cast<size_t>(index) * kAgentDirEntry), pVal);
}

HRESULT CAgentDirRTMEvent::get_Login(LONG index, VARIANT_BOOL* pVal) {
  if (index < 0 || index >= Items()) return E_INVALIDARG;
  // The login flag is the byte right after the entry's 4-byte pad; any nonzero value counts as
  // logged in.
  return GiveBool(pVal, r_.U8(kAgentDirHead + static_cast<size_t>(index) * kAgentDirEntry + 4) != 0);
}

HRESULT CAgentWGCumRTMEvent::get_WGNum(LONG index, BSTR* pVal) {
  if (index < 0 || index >= Items()) return E_INVALIDARG;
  return PadNumber("CAgentWGCumRTMEvent", r_.I32(kAgentWgCumHead + static_cast<size_t>(index) * kAgentWgCumEntry),
                   pVal);
}

HRESULT CWGQueueRTMDirEvent::EntryText(LONG index, size_t offset, size_t size, BSTR* pVal) {
  if (index < 0 || index >= Items()) return E_INVALIDARG;
  // Shared by the queue directory getters: each names its field by offset and size within one
  // entry.
  return GiveText(pVal, r_.Text(kWgQueueDirHead + static_cast<size_t>(index) * kWgQueueDirEntry + offset, size));
}

// ---------------------------------------------------------------------------------------------
// Makers

namespace {

// Detach hands the creation reference to the caller, so the object is neither released here nor
// given an extra reference.
template <class T>
HRESULT Give(ComPtr<ComObject<T>>& object, IDispatch** out) {
  *out = static_cast<IDispatch*>(object.Detach());
  return S_OK;
}

template <class T>
HRESULT MakeFilled(const uint8_t* record, size_t n, IDispatch** out) {
  ComPtr<ComObject<T>> object;
  const HRESULT hr = platform::com::CreateObject(&object);
  if (FAILED(hr)) return hr;
  // The record is copied in before the object is handed out.
  object->Fill(record, n);
  return Give(object, out);
}

template <class T>
HRESULT MakeWithSession(const uint8_t* record, size_t n, std::shared_ptr<SessionAnchor> anchor, IDispatch** out) {
  ComPtr<ComObject<T>> object;
  const HRESULT hr = platform::com::CreateObject(&object);
  if (FAILED(hr)) return hr;
  object->Fill(record, n);
  // The anchor lets the pad getters reach the session's line table when they are called.
  object->SetAnchor(std::move(anchor));
  return Give(object, out);
}

}  // namespace

HRESULT MakeRtmEvent(int32_t eventType, const uint8_t* record, size_t n, int32_t versionCode,
                     std::shared_ptr<SessionAnchor> anchor, IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  switch (eventType) {
    case A_SYSRTM_EVENT:
      return MakeFilled<CSysRTMEvent>(record, n, out);
    case A_WKGRTM_EVENT:
      return MakeFilled<CWGRTMEvent>(record, n, out);
    case A_WKGQUEUERTM_EVENT:
      return MakeFilled<CWGQueueRTMEvent>(record, n, out);
    case A_AGENTRTM_EVENT: {
      ComPtr<ComObject<CAgentRTMEvent>> object;
      const HRESULT hr = platform::com::CreateObject(&object);
      if (FAILED(hr)) return hr;
      // When FillByVersion refuses the server version, S_FALSE comes back with *out still null, so
      // callers must check for an object and not only for success.
      if (!object->FillByVersion(versionCode, record, n)) return S_FALSE;
      return Give(object, out);
    }
    case A_WKGDIR_RTM_EVENT:
      return MakeWithSession<CWGDirRTMEvent>(record, n, std::move(anchor), out);
    case A_WKGCUM_RTM_EVENT:
      return MakeWithSession<CWGCumRTMEvent>(record, n, std::move(anchor), out);
    case A_AGENTDIR_RTM_EVENT:
      return MakeWithSession<CAgentDirRTMEvent>(record, n, std::move(anchor), out);
    case A_AGENTCUM_RTM_EVENT:
      return MakeWithSession<CAgentCumRTMEvent>(record, n, std::move(anchor), out);
    case A_AGENTWKGCUM_RTM_EVENT:
      return MakeWithSession<CAgentWGCumRTMEvent>(record, n, std::move(anchor), out);
    case A_WKGQUEUERTM_EX_EVENT:
      return MakeWithSession<CWGQueueRTMDirEvent>(record, n, std::move(anchor), out);
    default:
      return E_INVALIDARG;
  }
}

HRESULT MakeRtmEventObject(CASession& session, const RtmRecordFields& fields, IDispatch** out) {
  // Without a known server version the code is 0, which FillByVersion refuses, so agent events
  // then give no object.
  const int32_t version = session.ServerVersion() ? session.ServerVersion()->generation : 0;
  return MakeRtmEvent(fields.eventType, fields.record.data(), fields.record.size(), version, session.Anchor(), out);
}

void InstallRtmEventMakers() { InstallMakerIfEmpty<RtmRecordFields>(&MakeRtmEventObject); }

}  // namespace vexacom
