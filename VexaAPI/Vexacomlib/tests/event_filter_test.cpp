// Which notifications a session's two filters let through to its sinks: the defaults, every
// filtered kind by its own bit and by no other, and the kinds that no filter stops.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "event_records.h"
#include "events/event_seams.h"
#include "objects/small_events.h"
#include "platform/com/apartment.h"
#include "platform/com/object.h"
#include "session/session.h"

namespace {

using namespace vexacom;
using platform::com::ComObject;
using platform::com::ComPtr;

// Keeps the type of every event it hears.
class TypeSink final : public IAEventNotification2 {
 public:
  // Answers only IUnknown and IAEventNotification2. `*out` is cleared before the check, so a
  // refused interface leaves the caller holding null rather than stale memory.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IAEventNotification2) return E_NOINTERFACE;
    *out = static_cast<IAEventNotification2*>(this);
    return S_OK;
  }
  // The counts are fixed and nothing is ever deleted. The sink is a fixture member, so its life
  // follows the fixture, not the references the connection point takes and drops.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Only the type is kept and the VARIANT is ignored. `mu_` keeps `heard_` consistent between this
  // and `Take`.
  HRESULT VCEvent(A_EVENT_TYPE type, VARIANT) override {
    std::lock_guard<std::mutex> g(mu_);
    heard_.push_back(static_cast<int32_t>(type));
    return S_OK;
  }
  // Swapping with an empty vector leaves `heard_` empty. Each call therefore returns only what
  // arrived since the previous call.
  std::vector<int32_t> Take() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<int32_t> out;
    out.swap(heard_);
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<int32_t> heard_;
};

// A stand-in object for the families whose objects other parts of the library make.
template <class F>
HRESULT StandIn(CASession&, const F&, IDispatch** out) {
  // Every family gets a CConnectOK object, whatever `F` is. `Detach` hands its one reference to
  // the caller. On a failed creation the HRESULT is returned and `*out` is left unwritten.
  ComPtr<ComObject<CConnectOK>> object;
  const HRESULT hr = platform::com::CreateObject(&object);
  if (FAILED(hr)) return hr;
  *out = static_cast<IDispatch*>(object.Detach());
  return S_OK;
}

// Installs the stand-in maker of one family and puts the one before it back afterwards.
template <class F>
class MakerSwap {
 public:
  // The current maker is read into `saved_` before `Set` replaces it, so the destructor can
  // restore exactly what was installed before, even when swaps are nested.
  MakerSwap() : saved_(EventObjectMaker<F>::Get()) { EventObjectMaker<F>::Set(&StandIn<F>); }
  ~MakerSwap() { EventObjectMaker<F>::Set(saved_); }

 private:
  typename EventObjectMaker<F>::Fn saved_;
};

// Accepts any text and reports type 1, so the "config service" kind's text "x" always parses.
bool AnyConfigService(const std::string&, ConfigServiceFields* out) {
  out->type = 1;
  return true;
}

// `word` names the filter that holds `bit`; unfiltered kinds have word 0 and bit 0. `type` is what
// the sink must hear when `fire` runs.
struct Kind {
  const char* name;
  int word;  // 1 EventFilter1, 2 EventFilter2, 0 none
  uint32_t bit;
  int32_t type;
  std::function<void(CASession&)> fire;
};

// The lambdas use static objects, which need no capture and outlive every returned vector.
// `mmc.kind` is set again on each call. The vector's order is the order the tests expect to hear
// events in.
std::vector<Kind> Kinds() {
  static const ParkRecord park{};
  static const uint8_t block[1024] = {};
  static const ToneRecord tone{};
  static MmcData mmc;
  mmc.kind = 1;
  // Each RTM kind sends the first 64 bytes of `block`. `subscribedOnly` is true for the directory
  // and cumulative kinds, false for the older four.
  auto rtm = [](int32_t type, bool subscribedOnly) {
    return [type, subscribedOnly](CASession& s) { s.Notify_RTM(type, block, 64, subscribedOnly); };
  };
  // Two pairs share a bit: the conference kinds share 0x40 and the remote-extension kinds share
  // 0x80. Setting either bit must let both members of the pair through.
  return {
      {"line", 1, 0x8, A_LINE_STATE_CHANGED, [](CASession& s) { s.Notify_LINE(100, 0, 1); }},
      {"call", 1, 0x10, A_CALL_STATE_CHANGED, [](CASession& s) { s.Notify_CALL(100, 101, 0, 1); }},
      {"routing", 1, 0x20, A_DDR_REQUEST, [](CASession& s) { s.Notify_DDR(DdrFields{}); }},
      {"mwi", 1, 0x40, A_MWI_EVENT, [](CASession& s) { s.Notify_MWI(1); }},
      {"park", 1, 0x80, A_CALL_PARK_EVENT, [](CASession& s) { s.Notify_PARK(0, &park); }},
      {"sys rtm", 1, 0x200, A_SYSRTM_EVENT, rtm(A_SYSRTM_EVENT, false)},
      {"wg rtm", 1, 0x400, A_WKGRTM_EVENT, rtm(A_WKGRTM_EVENT, false)},
      {"agent rtm", 1, 0x800, A_AGENTRTM_EVENT, rtm(A_AGENTRTM_EVENT, false)},
      {"queue rtm", 1, 0x1000, A_WKGQUEUERTM_EVENT, rtm(A_WKGQUEUERTM_EVENT, false)},
      {"operator console", 1, 0x2000, A_OC_EXPROC_EVENT, [](CASession& s) { s.Notify_OC_EXPROC(0, block); }},
      {"tone", 1, 0x200000, A_TONEDETECT_EVENT, [](CASession& s) { s.Notify_TONEDETECT_EVENT(&tone); }},
      {"mwi ex", 1, 0x800000, A_MWIEX_EVENT, [](CASession& s) { s.Notify_MWIEX(100, 1, block); }},
      {"queue", 1, 0x1000000, A_QUEUE_EVENT, [](CASession& s) { s.Notify_Q_DIGIT_EVENT(QueueFields{}); }},
      {"wg dir", 1, 0x4000000, A_WKGDIR_RTM_EVENT, rtm(A_WKGDIR_RTM_EVENT, true)},
      {"wg cum", 1, 0x8000000, A_WKGCUM_RTM_EVENT, rtm(A_WKGCUM_RTM_EVENT, true)},
      {"agent dir", 1, 0x10000000, A_AGENTDIR_RTM_EVENT, rtm(A_AGENTDIR_RTM_EVENT, true)},
      {"agent cum", 1, 0x20000000, A_AGENTCUM_RTM_EVENT, rtm(A_AGENTCUM_RTM_EVENT, true)},
      {"agent wg cum", 1, 0x40000000, A_AGENTWKGCUM_RTM_EVENT, rtm(A_AGENTWKGCUM_RTM_EVENT, true)},
      {"queue dir", 1, 0x80000000u, A_WKGQUEUERTM_EX_EVENT, rtm(A_WKGQUEUERTM_EX_EVENT, true)},
      {"mmc", 2, 0x1, A_MMC_EVENT2, [](CASession& s) { s.Notify_MMC_EVENT(&mmc); }},
      {"pushed url", 2, 0x2, A_PUSHURL_EVENT2, [](CASession& s) { s.Notify_PUSHULR(100, "http://x/"); }},
      {"trunk ring", 2, 0x4, A_TRUNK_RING_EVENT2, [](CASession& s) { s.Notify_Trunk_Ring(7, block); }},
      {"connect ok", 2, 0x8, A_LINE_CONNECTOK_EVENT2, [](CASession& s) { s.Notify_CONNECTOK_EVENT(100); }},
      {"redundancy", 2, 0x10, A_REDUNDANCY_EVENT2, [](CASession& s) { s.Notify_Redundancy(1); }},
      {"config service", 2, 0x20, A_CONFIG_SERVICE_EVENT2, [](CASession& s) { s.Notify_CONFIG_SERVICE_EVENT("x"); }},
      {"conference mute", 2, 0x40, A_CONFERENCE_EVENT2, [](CASession& s) { s.Notify_CONF_MUTE_EVENT(101, 1); }},
      {"conference host", 2, 0x40, A_CONFERENCE_EVENT2, [](CASession& s) { s.Notify_CONF_HOSTCHANGE_EVENT(100); }},
      {"remote state", 2, 0x80, A_REMOTEEXT_EVENT2, [](CASession& s) { s.Notify_RMEXT_STCHG_EVENT("8001", 1); }},
      {"remote activity", 2, 0x80, A_REMOTEEXT_EVENT2,
       [](CASession& s) { s.Notify_RMEXT_ACTCHG_EVENT("8001", 2, "lunch"); }},
      {"forward ring", 2, 0x200, A_CALL_FORWARDRING_EVENT2,
       [](CASession& s) { s.Notify_ForwardRingCall(100, 101, "5550142", "A"); }},
      {"account code", 2, 0x400, A_LINE_NEEDACC_EVENT2, [](CASession& s) { s.Notify_NEEDACC_EVENT(100, true); }},
      {"voice-mail service", 2, 0x800, A_VMSERCICE_STATE_EVENT,
       [](CASession& s) { s.Notify_VM_SERVICESTATE_EVENT(1); }},
      // Never filtered.
      {"heartbeat", 0, 0, A_HEARTBEAT_EVENT, [](CASession& s) { s.FireHeartbeat(); }},
      {"communication", 0, 0, A_COMMUNICATION_FAIL, [](CASession& s) { s.Notify_CommunicationFail(1001); }},
      {"sys config", 0, 0, A_SYS_CONFIG_CHANGED, [](CASession& s) { s.Notify_SysConfigEvent(ConfigChangeFields{}); }},
      {"ext config", 0, 0, A_EXT_CONFIG_CHANGED, [](CASession& s) { s.Notify_ExtConfigEvent(ConfigChangeFields{}); }},
      {"apc state", 0, 0, A_APC_STATE_CHANGED, [](CASession& s) { s.Notify_APC_STATE_EVENT(1, 7); }},
      {"apc digit", 0, 0, A_APC_DIGIT_EVENT, [](CASession& s) { s.Notify_APC_DIGIT_EVENT(ApcDigitFields{}); }},
      {"apc result", 0, 0, A_APC_CMD_RESULT_EVENT,
       [](CASession& s) { s.Notify_APC_CMDRESULT_EVENT(ApcCmdResultFields{}); }},
      {"fax", 0, 0, A_FAX_EVENT, [](CASession& s) { s.Notify_APC_FAX_EVENT(FaxFields{}); }},
      {"voice-mail update", 0, 0, A_VM_UPDATE_EVENT, [](CASession& s) { s.Notify_VMUPDATE(3); }},
      {"voice-mail result", 0, 0, A_VM_CMD_RESULT_EVENT,
       [](CASession& s) { s.Notify_VM_CMD_RESULT_EVENT(1, 0, "f", "100", 0); }},
      {"recording", 0, 0, A_RECORD_EVENT, [](CASession& s) { s.Notify_RECORD_EVENT(100, block); }},
      {"agent log-on", 0, 0, A_AGENTLOGON_STATE_EVENT, [](CASession& s) { s.Notify_AgentLogonState(101, 200, 1); }},
  };
}

class EventFilters : public ::testing::Test {
 protected:
  // The config parser is installed before the session is made. `point_` is stored only after
  // `Advise` succeeded; an earlier ASSERT failure returns from SetUp with `point_` still null, so
  // TearDown skips `Unadvise`.
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    SetConfigServiceParser(AnyConfigService);
    ASSERT_EQ(platform::com::CreateObject(&session_), S_OK);
    ComPtr<IConnectionPoint> point;
    ASSERT_EQ(session_->FindConnectionPoint(IID_IAEventNotification2, point.GetAddressOf()), S_OK);
    ASSERT_EQ(point->Advise(&sink_, &cookie_), S_OK);
    point_ = point;
  }
  // Unadvise and both resets happen before member destruction, because `sink_` is destroyed before
  // `point_` and `session_`. `CoUninitialize` comes last, after every COM object has been
  // released.
  void TearDown() override {
    if (point_) point_->Unadvise(cookie_);
    point_.Reset();
    session_.Reset();
    SetConfigServiceParser(nullptr);
    CoUninitialize();
  }
  // The event types heard while every kind in `kinds` fired once.
  std::vector<int32_t> FireAll(const std::vector<Kind>& kinds) {
    // This first `Take` discards anything heard before firing, so only the fired kinds are
    // compared.
    sink_.Take();
    for (const Kind& k : kinds) k.fire(*session_.Get());
    return sink_.Take();
  }
  // The casts pass high-bit masks such as 0x80000000 or ~0u as negative LONGs. A failed ASSERT
  // here ends only this helper, not the calling test.
  void SetFilters(uint32_t one, uint32_t two) {
    ASSERT_EQ(session_->put_EventFilter1(static_cast<LONG>(one)), S_OK);
    ASSERT_EQ(session_->put_EventFilter2(static_cast<LONG>(two)), S_OK);
  }

  MakerSwap<DdrFields> ddr_;
  MakerSwap<MwiExFields> mwiEx_;
  MakerSwap<QueueFields> queue_;
  MakerSwap<RtmRecordFields> rtm_;
  MakerSwap<ForwardRingFields> forwardRing_;
  MakerSwap<RecordEventFields> record_;
  MakerSwap<RemoteExtEventFields> remote_;
  MakerSwap<AccountNeedFields> account_;
  MakerSwap<ConfigChangeFields> config_;
  MakerSwap<ApcStateFields> apcState_;
  MakerSwap<ApcDigitFields> apcDigit_;
  MakerSwap<ApcCmdResultFields> apcResult_;
  MakerSwap<FaxFields> fax_;
  MakerSwap<AgentLogStateFields> agentLog_;
  ComPtr<ComObject<CASession>> session_;
  ComPtr<IConnectionPoint> point_;
  TypeSink sink_;
  DWORD cookie_ = 0;
};

// Line and call states, routing requests, and the kinds no filter stops (communication failure
// and APC states among them).
TEST_F(EventFilters, TheDefaultsLetLineCallAndRoutingEventsThrough) {
  // `two` starts at -1, so a getter that writes nothing cannot pass as 0. 0x18038 is 0x10000 +
  // 0x8000 + 0x20 + 0x10 + 0x8. Of these, only 0x8 (line), 0x10 (call) and 0x20 (routing) match a
  // kind in `Kinds`.
  LONG one = 0, two = -1;
  ASSERT_EQ(session_->get_EventFilter1(&one), S_OK);
  ASSERT_EQ(session_->get_EventFilter2(&two), S_OK);
  EXPECT_EQ(one, 0x18038);
  EXPECT_EQ(two, 0);
  std::vector<int32_t> expected;
  for (const Kind& k : Kinds())
    if (k.word == 0 || k.type == A_LINE_STATE_CHANGED || k.type == A_CALL_STATE_CHANGED || k.type == A_DDR_REQUEST)
      expected.push_back(k.type);
  // Comparing the whole sequence holds only if each notification reaches the sink before its
  // `fire` returns, in firing order.
  EXPECT_EQ(FireAll(Kinds()), expected);
}

// Each filtered kind comes with its own bit and with no other; the unfiltered kinds come with
// both filters 0.
TEST_F(EventFilters, EachKindHasItsOwnBit) {
  const std::vector<Kind> kinds = Kinds();
  for (const Kind& k : kinds) {
    if (k.word == 0) continue;
    SCOPED_TRACE(k.name);
    // Only `k`'s bit is set, in `k`'s own word; the other word is 0.
    SetFilters(k.word == 1 ? k.bit : 0, k.word == 2 ? k.bit : 0);
    std::vector<int32_t> expected;
    // Kinds sharing `k`'s word and bit are expected too. For "conference mute" (word 2, bit 0x40)
    // the list holds both conference types plus every unfiltered kind.
    for (const Kind& same : kinds)
      if (same.word == 0 || (same.word == k.word && same.bit == k.bit)) expected.push_back(same.type);
    EXPECT_EQ(FireAll(kinds), expected);
    // This is the inverse case: every bit but `k`'s, with the other word all ones. For "queue dir"
    // word 1 becomes 0x7fffffff. Only `k` is fired, and its type must not be heard.
    SetFilters(k.word == 1 ? ~k.bit : ~0u, k.word == 2 ? ~k.bit : ~0u);
    for (int32_t type : FireAll({k})) EXPECT_NE(type, k.type);
  }
  // With both filters 0, only the word-0 kinds may arrive, still in `Kinds` order.
  SetFilters(0, 0);
  std::vector<int32_t> unfiltered;
  for (const Kind& k : kinds)
    if (k.word == 0) unfiltered.push_back(k.type);
  EXPECT_EQ(FireAll(kinds), unfiltered);
}

}  // namespace
