// The notifications of the event families beyond line and call states: each checks its filter,
// makes its event object (or hands its record to the maker of another object family) and fires it.
#include <cstring>
#include <utility>

#include "ext_replies.h"
#include "objects/routing_request.h"
#include "objects/small_events.h"
#include "session/session.h"
#include "trace.h"

namespace vexacom {
namespace {

using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::Variant;

// The cast to unsigned lets a bit that would be the sign bit be tested the same way as any other.
bool Filter1(const CASession& s, uint32_t bit) { return (static_cast<uint32_t>(s.EventFilter1()) & bit) != 0; }
bool Filter2(const CASession& s, uint32_t bit) { return (static_cast<uint32_t>(s.EventFilter2()) & bit) != 0; }

// Makes an object of class T, lets `fill` fill it and fires it as `type`.
template <class T, class Fill>
HRESULT FireObject(CASession& s, int32_t type, Fill&& fill) {
  // A creation failure is returned without a trace. The object is filled before it is wrapped, and
  // what FireEvent returns is ignored.
  ComPtr<ComObject<T>> event;
  const HRESULT hr = platform::com::CreateObject(&event);
  if (FAILED(hr)) return hr;
  fill(*event.Get());
  Variant v(static_cast<IDispatch*>(event.Get()));
  s.FireEvent(type, v.Get());
  return S_OK;
}

// Hands the record to the maker of its object family and fires what it makes.
template <class Fields>
HRESULT FireMade(CASession& s, int32_t type, const Fields& fields) {
  // With no maker registered, the record is traced at debug level and nothing is fired, yet the
  // result is S_OK. A maker that succeeds but gives no object yields E_POINTER.
  const auto make = EventObjectMaker<Fields>::Get();
  if (make == nullptr) {
    VXTRACE(TRACE_DEBUG, kComTraceModule, "No event object for event type 0X%0X", static_cast<unsigned>(type));
    return S_OK;
  }
  ComPtr<IDispatch> object;
  const HRESULT hr = make(s, fields, object.GetAddressOf());
  if (FAILED(hr) || !object) return FAILED(hr) ? hr : E_POINTER;
  Variant v(object.Get());
  s.FireEvent(type, v.Get());
  return S_OK;
}

// Whether the line's digit events are switched on (an unknown line has none).
bool DigitEventsOn(CASession& s, int32_t pad) {
  // A missing table or unknown pad gives false. The table lock is held only for the lookup.
  CLineTable* table = s.LineTable();
  if (table == nullptr) return false;
  LineTableLock lock(*table);
  const CLineRecord* line = table->GetByPad(pad);
  return line != nullptr && line->EnableDigitEvent != 0;
}

// The storage service's own reading of the event text.
bool ParseStorageServiceText(const std::string& text, ConfigServiceFields* out) {
  ConfigServiceNotice notice;
  if (!ParseConfigServiceEvent(text, &notice)) return false;
  out->action = notice.action;
  out->type = notice.type;
  out->param = std::move(notice.param);
  return true;
}

std::atomic<ConfigServiceParser> configServiceParser{nullptr};

}  // namespace

void SetConfigServiceParser(ConfigServiceParser parser) { configServiceParser.store(parser); }
// Never returns null: with no parser stored, the storage service's reading is returned instead.
ConfigServiceParser GetConfigServiceParser() {
  const ConfigServiceParser parser = configServiceParser.load();
  return parser ? parser : &ParseStorageServiceText;
}

// The null check comes before the filter, so a null record gives E_POINTER even when the event is
// filtered out.
HRESULT CASession::Notify_PARK(int32_t, const ParkRecord* record) {
  return Guarded("CASession", "Notify_PARK", [&]() -> HRESULT {
    if (record == nullptr) return E_POINTER;
    if (!Filter1(*this, A_CALL_PARK_EVENT)) return S_OK;
    return FireObject<CParkEvent>(*this, A_CALL_PARK_EVENT, [&](CParkEvent& e) { e.Set(*record); });
  });
}

// No filter is checked here. Exactly the first 6 bytes of block are copied.
HRESULT CASession::Notify_RECORD_EVENT(int32_t location, const uint8_t* block) {
  return Guarded("CASession", "Notify_RECORD_EVENT", [&]() -> HRESULT {
    if (block == nullptr) return E_POINTER;
    RecordEventFields f;
    f.location = location;
    std::memcpy(f.block, block, sizeof f.block);
    return FireMade(*this, A_RECORD_EVENT, f);
  });
}

// The same 0x40 bit of EventFilter2 gates both conference notifications. The object's first
// argument tells them apart: 1 for mute (with the mute value), 2 for host change (with 0).
HRESULT CASession::Notify_CONF_MUTE_EVENT(int32_t callPad, int32_t mute) {
  return Guarded("CASession", "Notify_CONF_MUTE_EVENT", [&]() -> HRESULT {
    if (!Filter2(*this, 0x40)) return S_OK;
    return FireObject<CConfEvent>(*this, A_CONFERENCE_EVENT2, [&](CConfEvent& e) { e.Set(1, callPad, mute); });
  });
}

HRESULT CASession::Notify_CONF_HOSTCHANGE_EVENT(int32_t pad) {
  return Guarded("CASession", "Notify_CONF_HOSTCHANGE_EVENT", [&]() -> HRESULT {
    if (!Filter2(*this, 0x40)) return S_OK;
    return FireObject<CConfEvent>(*this, A_CONFERENCE_EVENT2, [&](CConfEvent& e) { e.Set(2, pad, 0); });
  });
}

HRESULT CASession::Notify_CONNECTOK_EVENT(int32_t location) {
  return Guarded("CASession", "Notify_CONNECTOK_EVENT", [&]() -> HRESULT {
    if (!Filter2(*this, 0x08)) return S_OK;
    return FireObject<CConnectOK>(*this, A_LINE_CONNECTOK_EVENT2, [&](CConnectOK& e) { e.Set(location); });
  });
}

HRESULT CASession::Notify_ForwardRingCall(int32_t linePad, int32_t callPad, const std::string& callerId,
                                          const std::string& callerName) {
  return Guarded("CASession", "Notify_ForwardRingCall", [&]() -> HRESULT {
    if (!Filter2(*this, 0x200)) return S_OK;
    // Longer texts are cut, shorter ones kept whole. For example, a 50-character caller id keeps
    // its first 40 characters, and a 10-character name stays as it is.
    ForwardRingFields f{linePad, callPad, callerId.substr(0, 40), callerName.substr(0, 64)};
    const HRESULT hr = FireMade(*this, A_CALL_FORWARDRING_EVENT2, f);
    if (FAILED(hr))
      VXTRACE(TRACE_FAIL, kComTraceModule, "Failed to create CallForwardRingEvent object. hr = 0X%0X",
              static_cast<unsigned>(hr));
    return hr;
  });
}

HRESULT CASession::Notify_DIGIT(int32_t linePad, char digit) {
  return Guarded("CASession", "Notify_DIGIT", [&]() -> HRESULT {
    // Both the filter bit and the line's own digit flag must be on. The digit fires as its
    // character code: '5' becomes 53.
    if (!Filter1(*this, A_DIGIT_EVENT) || !DigitEventsOn(*this, linePad)) return S_OK;
    Variant v(static_cast<int32_t>(digit));
    FireEvent(A_DIGIT_EVENT, v.Get());
    return S_OK;
  });
}

HRESULT CASession::Notify_TrunkDigit(int32_t trunkPad, const std::string& digits) {
  return Guarded("CASession", "Notify_APC_DIGIT_EVENT", [&]() -> HRESULT {
    // Uses the same per-pad digit flag as line digits, looked up in the line table by the trunk's
    // pad.
    if (!Filter1(*this, A_TRUNK_DIGIT_EVENT) || !DigitEventsOn(*this, trunkPad)) return S_OK;
    return FireObject<CATrunkDigitEvent>(*this, A_TRUNK_DIGIT_EVENT,
                                         [&](CATrunkDigitEvent& e) { e.Set(trunkPad, digits); });
  });
}

HRESULT CASession::Notify_MWI(int32_t value) {
  return Guarded("CASession", "Notify_MWI", [&]() -> HRESULT {
    if (!Filter1(*this, A_MWI_EVENT)) return S_OK;
    Variant v(value);
    FireEvent(A_MWI_EVENT, v.Get());
    return S_OK;
  });
}

// The null check comes before the filter. Exactly 76 bytes of record are copied into the fields.
HRESULT CASession::Notify_MWIEX(int32_t pad, int32_t value, const uint8_t* record) {
  return Guarded("CASession", "Notify_MWIEX", [&]() -> HRESULT {
    if (record == nullptr) return E_POINTER;
    if (!Filter1(*this, A_MWIEX_EVENT)) return S_OK;
    MwiExFields f;
    f.pad = pad;
    f.value = value;
    std::memcpy(f.record, record, sizeof f.record);
    const HRESULT hr = FireMade(*this, A_MWIEX_EVENT, f);
    if (FAILED(hr))
      VXTRACE(TRACE_FAIL, kComTraceModule, "Failed to create CAMWIInfo instance on CASession::Notify_MWIEX hr = %d",
              static_cast<int>(hr));
    return hr;
  });
}

HRESULT CASession::Notify_PUSHULR(int32_t pad, const std::string& url) {
  return Guarded("CASession", "Notify_PUSHULR", [&]() -> HRESULT {
    if (!Filter2(*this, 0x2)) return S_OK;
    return FireObject<CPushURL>(*this, A_PUSHURL_EVENT2, [&](CPushURL& e) { e.Set(pad, url); });
  });
}

HRESULT CASession::Notify_OC_EXPROC(int32_t, const uint8_t* record) {
  return Guarded("CASession", "Notify_OC_EXPROC", [&]() -> HRESULT {
    if (record == nullptr) return E_POINTER;
    if (!Filter1(*this, A_OC_EXPROC_EVENT)) return S_OK;
    return FireObject<COCExProcEvent>(*this, A_OC_EXPROC_EVENT, [&](COCExProcEvent& e) { e.Set(record); });
  });
}

HRESULT CASession::Notify_TONEDETECT_EVENT(const ToneRecord* record) {
  return Guarded("CASession", "Notify_TONEDETECT_EVENT", [&]() -> HRESULT {
    if (record == nullptr) return E_POINTER;
    if (!Filter1(*this, A_TONEDETECT_EVENT)) return S_OK;
    return FireObject<CToneEvent>(*this, A_TONEDETECT_EVENT, [&](CToneEvent& e) { e.Set(*record); });
  });
}

HRESULT CASession::Notify_Q_DIGIT_EVENT(const QueueFields& fields) {
  return Guarded("CASession", "Notify_Q_DIGIT_EVENT", [&]() -> HRESULT {
    if (!Filter1(*this, A_QUEUE_EVENT)) return S_OK;
    return FireMade(*this, A_QUEUE_EVENT, fields);
  });
}

// A null callInfo returns E_POINTER before EventFilter2 bit 0x4 is checked.
HRESULT CASession::Notify_Trunk_Ring(int32_t callHandle, const uint8_t* callInfo) {
  return Guarded("CASession", "Notify_Trunk_Ring", [&]() -> HRESULT {
    if (callInfo == nullptr) return E_POINTER;
    if (!Filter2(*this, 0x4)) return S_OK;
    return FireObject<CATrunkRingEvent>(*this, A_TRUNK_RING_EVENT2,
                                        [&](CATrunkRingEvent& e) { e.Set(callHandle, callInfo); });
  });
}

HRESULT CASession::Notify_Redundancy(int32_t state) {
  return Guarded("CASession", "Notify_CallMonitor_EVENT", [&]() -> HRESULT {
    if (!Filter2(*this, 0x10)) return S_OK;
    // Any nonzero state fires as VARIANT_TRUE, zero as VARIANT_FALSE.
    Variant v = Variant::Bool(state != 0);
    FireEvent(A_REDUNDANCY_EVENT2, v.Get());
    return S_OK;
  });
}

HRESULT CASession::Notify_CONFIG_SERVICE_EVENT(const std::string& text) {
  return Guarded("CASession", "Notify_CONFIG_SERVICE_EVENT", [&]() -> HRESULT {
    if (!Filter2(*this, 0x20)) return S_OK;
    const ConfigServiceParser parse = GetConfigServiceParser();
    ConfigServiceFields f;
    // Text that the parser rejects fires nothing and still returns S_OK.
    if (parse == nullptr || !parse(text, &f)) return S_OK;
    return FireObject<CConfigServiceEvent>(*this, A_CONFIG_SERVICE_EVENT2,
                                           [&](CConfigServiceEvent& e) { e.Set(f.action, f.type, &f.param); });
  });
}

HRESULT CASession::Notify_MMC_EVENT(const MmcData* data) {
  return Guarded("CASession", "Notify_MMC_EVENT", [&]() -> HRESULT {
    if (data == nullptr) return E_POINTER;
    if (!Filter2(*this, 0x1)) return S_OK;
    return FireObject<CMMCEvent>(*this, A_MMC_EVENT2, [&](CMMCEvent& e) { e.Set(*data); });
  });
}

// No filter is checked. A copy is marked as a system change, so the maker can tell it from an
// extension change whatever the caller set.
HRESULT CASession::Notify_SysConfigEvent(const ConfigChangeFields& fields) {
  return Guarded("CASession", "Notify_SysConfigEvent", [&] {
    ConfigChangeFields system = fields;
    system.system = true;
    return FireMade(*this, A_SYS_CONFIG_CHANGED, system);
  });
}

// The fields go on unchanged, so `system` keeps the caller's value (false by default).
HRESULT CASession::Notify_ExtConfigEvent(const ConfigChangeFields& fields) {
  return Guarded("CASession", "Notify_ExtConfigEvent", [&] { return FireMade(*this, A_EXT_CONFIG_CHANGED, fields); });
}

HRESULT CASession::Notify_AgentLogonState(int32_t agent, int32_t workgroup, int32_t state) {
  return Guarded("CASession", "Notify_AgentLogonState", [&] {
    return FireMade(*this, A_AGENTLOGON_STATE_EVENT, AgentLogStateFields{agent, workgroup, state});
  });
}

// Has its own try/catch instead of Guarded, so any exception becomes E_FAIL after a trace. Maker
// failures are traced and returned.
HRESULT CASession::Notify_NEEDACC_EVENT(int32_t pad, bool needed) {
  try {
    if (!Filter2(*this, 0x400)) return S_OK;
    const HRESULT hr = FireMade(*this, A_LINE_NEEDACC_EVENT2, AccountNeedFields{pad, needed});
    if (FAILED(hr))
      VXTRACE(TRACE_FAIL, kComTraceModule, "Failed to create Process_AccountCode object. hr = 0X%0X",
              static_cast<unsigned>(hr));
    return hr;
  } catch (...) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Failed to create Process_AccountCode object. ");
    return E_FAIL;
  }
}

// A state change leaves activityId at 0 and activityName empty.
HRESULT CASession::Notify_RMEXT_STCHG_EVENT(const std::string& extension, int32_t state) {
  return Guarded("CASession", "Notify_RMEXT_STCHG_EVENT", [&]() -> HRESULT {
    if (!Filter2(*this, 0x80)) return S_OK;
    RemoteExtEventFields f;
    f.type = A_RMEXT_EVENT_STCHG;
    f.extension = extension;
    f.state = state;
    return FireMade(*this, A_REMOTEEXT_EVENT2, f);
  });
}

// An activity change leaves state at its default of -1.
HRESULT CASession::Notify_RMEXT_ACTCHG_EVENT(const std::string& extension, int32_t activityId,
                                             const std::string& name) {
  return Guarded("CASession", "Notify_RMEXT_ACTCHG_EVENT", [&]() -> HRESULT {
    if (!Filter2(*this, 0x80)) return S_OK;
    RemoteExtEventFields f;
    f.type = A_RMEXT_EVENT_ACTCHG;
    f.extension = extension;
    f.activityId = activityId;
    f.activityName = name;
    return FireMade(*this, A_REMOTEEXT_EVENT2, f);
  });
}

// The trace name follows the V41 flag.
HRESULT CASession::Notify_DDR(const DdrFields& fields) {
  return Guarded("CASession", fields.v41 ? "Notify_DDR_V41" : "Notify_DDR_V40", [&]() -> HRESULT {
    HRESULT hr = S_OK;
    if (Filter1(*this, A_DDR_REQUEST)) hr = FireMade(*this, A_DDR_REQUEST, fields);
    // The call is gone: its tag goes with it.
    if (fields.record.size() >= ddr::kRecordSize) {
      int32_t callSession = 0, state = 0;
      std::memcpy(&callSession, fields.record.data() + ddr::kCallSession, 4);
      std::memcpy(&state, fields.record.data() + ddr::kState, 4);
      if (state == A_DDR_STATE_DISCONNECT) routingRequests_->Erase(callSession);
    }
    return hr;
  });
}

// The APC and fax notifications check no filter and forward their fields unchanged to the
// registered maker.
HRESULT CASession::Notify_APC_STATE_EVENT(int32_t state, int32_t callHandle) {
  return Guarded("CASession", "Notify_APC_STATE_EVENT",
                 [&] { return FireMade(*this, A_APC_STATE_CHANGED, ApcStateFields{state, callHandle}); });
}

HRESULT CASession::Notify_APC_DIGIT_EVENT(const ApcDigitFields& fields) {
  return Guarded("CASession", "Notify_APC_DIGIT_EVENT", [&] { return FireMade(*this, A_APC_DIGIT_EVENT, fields); });
}

HRESULT CASession::Notify_APC_CMDRESULT_EVENT(const ApcCmdResultFields& fields) {
  return Guarded("CASession", "Notify_APC_CMDRESULT_EVENT",
                 [&] { return FireMade(*this, A_APC_CMD_RESULT_EVENT, fields); });
}

HRESULT CASession::Notify_APC_FAX_EVENT(const FaxFields& fields) {
  return Guarded("CASession", "Notify_APC_FAX_EVENT", [&] { return FireMade(*this, A_FAX_EVENT, fields); });
}

}  // namespace vexacom
