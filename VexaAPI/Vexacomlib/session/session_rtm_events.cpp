// The session's real-time-monitor notifications: the records the merge hands on become events of
// the subscribed kinds.
#include <cstring>

#include "platform/com/variant.h"
#include "session/session.h"
#include "trace.h"

namespace vexacom {
namespace {

// Forwards each callback of the merge to Notify_RTM with its event kind. The older forms pass
// subscribedOnly false; the _48 forms pass true, so only those records are checked against the
// session's subscriptions. Notify_AgentRTMEvent and Notify_AgentRTMEventEx both fire
// A_AGENTRTM_EVENT.
class SessionRtmSink final : public IRtmEventSink {
 public:
  explicit SessionRtmSink(CASession& s) : s_(s) {}
  void Notify_SysRTMEvent(const uint8_t* r, int32_t n) override { s_.Notify_RTM(A_SYSRTM_EVENT, r, n, false); }
  void Notify_WgTMEvent(const uint8_t* r, int32_t n) override { s_.Notify_RTM(A_WKGRTM_EVENT, r, n, false); }
  void Notify_AgentRTMEvent(const uint8_t* r, int32_t n) override { s_.Notify_RTM(A_AGENTRTM_EVENT, r, n, false); }
  void Notify_AgentRTMEventEx(const uint8_t* r, int32_t n) override {
    s_.Notify_RTM(A_AGENTRTM_EVENT, r, n, false);
  }
  void Notify_WgQueueRTMEvent(const uint8_t* r, int32_t n) override {
    s_.Notify_RTM(A_WKGQUEUERTM_EVENT, r, n, false);
  }
  void Notify_WgRTMEvent_V48(const uint8_t* r, int32_t n) override { s_.Notify_RTM(A_WKGDIR_RTM_EVENT, r, n, true); }
  void Notify_WgRTMEvent_CUM_V48(const uint8_t* r, int32_t n) override {
    s_.Notify_RTM(A_WKGCUM_RTM_EVENT, r, n, true);
  }
  void Notify_AgentRTMEvent_48(const uint8_t* r, int32_t n) override {
    s_.Notify_RTM(A_AGENTDIR_RTM_EVENT, r, n, true);
  }
  void Notify_AgentRTMEvent_CUM_48(const uint8_t* r, int32_t n) override {
    s_.Notify_RTM(A_AGENTCUM_RTM_EVENT, r, n, true);
  }
  void Notify_AgentRTMEvent_WGCUM_48(const uint8_t* r, int32_t n) override {
    s_.Notify_RTM(A_AGENTWKGCUM_RTM_EVENT, r, n, true);
  }
  void Notify_WgQueueRTMEvent_48(const uint8_t* r, int32_t n) override {
    s_.Notify_RTM(A_WKGQUEUERTM_EX_EVENT, r, n, true);
  }

 private:
  // A reference only: the sink must not outlive the session. Process_RTM_DATA stores it in the
  // session's own rtmSink_.
  CASession& s_;
};

}  // namespace

// Drops the record quietly (S_OK) when its kind is filtered out, when it is not subscribed, when
// no event-object maker exists, or when the maker fills no object. Otherwise it fires an event
// carrying the object.
HRESULT CASession::Notify_RTM(int32_t eventType, const uint8_t* record, int32_t n, bool subscribedOnly) {
  return Guarded("CASession", "Notify_RTM", [&]() -> HRESULT {
    if (record == nullptr || n <= 0) return E_POINTER;
    // eventType is used as a bit mask against the first event filter; with no common bit nothing
    // is made.
    if ((static_cast<uint32_t>(EventFilter1()) & static_cast<uint32_t>(eventType)) == 0) return S_OK;
    // The first 4 bytes are the line's pad, read in host order through memcpy so the record needs
    // no alignment. A record shorter than 4 bytes skips the check and goes on.
    if (subscribedOnly && n >= 4) {
      int32_t pad = 0;
      std::memcpy(&pad, record, 4);
      if (!IsSetRTM(pad)) return S_OK;
    }
    const auto make = EventObjectMaker<RtmRecordFields>::Get();
    if (make == nullptr) {
      VXTRACE(TRACE_DEBUG, kComTraceModule, "No event object for event type 0X%0X", static_cast<unsigned>(eventType));
      return S_OK;
    }
    RtmRecordFields f;
    f.eventType = eventType;
    // The bytes are copied, so the event object does not depend on the caller's buffer after
    // return.
    f.record.assign(record, record + n);
    platform::com::ComPtr<IDispatch> object;
    const HRESULT hr = make(*this, f, object.GetAddressOf());
    if (FAILED(hr)) return hr;
    // A record that fills no object (agent statistics of a server without them) fires nothing.
    if (!object) return S_OK;
    platform::com::Variant v(object.Get());
    FireEvent(eventType, v.Get());
    return S_OK;
  });
}

// The sink and the events object are made on the first data. The sink comes first because the
// events object is handed its pointer. Without a line table, the data are dropped.
void CASession::Process_RTM_DATA(int32_t location, CLinkParamList& params) {
  if (lineTable_ == nullptr) return;
  if (!rtmEvents_) {
    rtmSink_ = std::make_unique<SessionRtmSink>(*this);
    rtmEvents_ = std::make_unique<CRtmDataEvents>(lineTable_, rtmSink_.get());
  }
  // A missing server version reads as 0 and takes whichever path IsOlderFamily gives for 0.
  const int32_t version = serverVersion_ ? serverVersion_->generation : 0;
  if (CRtmDataEvents::IsOlderFamily(version)) {
    rtmEvents_->Process_RTM_DATA(location, params, version);
  } else {
    rtmEvents_->Process_RTM_DATA_48(location, params);
  }
}

}  // namespace vexacom
