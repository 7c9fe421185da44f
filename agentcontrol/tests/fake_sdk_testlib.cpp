/*
 * Implements the scripted SDK fake. Call, own-line and listed-line objects read the script each
 * time they are asked. The service objects (call control, extension configuration, session,
 * access) write each scripted call to FakeSdk's log as a string and return the failure set for its
 * name, or S_OK. Access::Logon creates the session and stores it with its connection point.
 * Deliver uses that point to call every advised sink's VCEvent. The Fire methods run Deliver on a
 * thread they join at once, while FireLinesHere delivers on the caller's own thread. Script state
 * is shared across threads under the recursive mutex.
 */
#include "fake_sdk.h"

#include <thread>

#include "platform/com/bstr.h"
#include "platform/com/variant.h"

namespace agenttest {

namespace {

// A null BSTR is logged as "(null)", so a missing argument stays visible in the logged call.
std::string A(BSTR text) { return text ? com::BstrToAnsi(text) : std::string("(null)"); }
// Gives E_POINTER for a null out pointer instead of writing through it.
HRESULT Text(const std::string& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = com::BstrFromAnsi(text);
  return S_OK;
}

}  // namespace

// ---- event objects --------------------------------------------------------------------------------

class FakeLineEvent : public com::ObjectRoot<com::DispatchImpl<ILineEventStub>> {
 public:
  // Event objects hold fixed values set at Init, unlike call objects, which read the script live.
  void Init(int32_t pad, int32_t cur, int32_t prev) { pad_ = pad, cur_ = cur, prev_ = prev; }
  HRESULT get_LinePad(LONG* v) override { return *v = pad_, S_OK; }
  HRESULT get_CurState(A_LINE_STATE* v) override { return *v = static_cast<A_LINE_STATE>(cur_), S_OK; }
  HRESULT get_PrevState(A_LINE_STATE* v) override { return *v = static_cast<A_LINE_STATE>(prev_), S_OK; }

 private:
  int32_t pad_ = 0, cur_ = 0, prev_ = 0;
};

class FakeCallEvent : public com::ObjectRoot<com::DispatchImpl<ICallEventStub>> {
 public:
  void Init(int32_t line, int32_t call, int32_t cur, int32_t prev) { line_ = line, call_ = call, cur_ = cur, prev_ = prev; }
  HRESULT get_LinePad(LONG* v) override { return *v = line_, S_OK; }
  HRESULT get_CallPad(LONG* v) override { return *v = call_, S_OK; }
  HRESULT get_CurState(A_CALL_STATE* v) override { return *v = static_cast<A_CALL_STATE>(cur_), S_OK; }
  HRESULT get_PrevState(A_CALL_STATE* v) override { return *v = static_cast<A_CALL_STATE>(prev_), S_OK; }

 private:
  int32_t line_ = 0, call_ = 0, cur_ = 0, prev_ = 0;
};

class FakeExtraInfo : public com::ObjectRoot<com::DispatchImpl<IAExtraCallInfoStub>> {
 public:
  void Init(std::string ivr, std::string user) { ivr_ = std::move(ivr), user_ = std::move(user); }
  HRESULT get_IVRData(BSTR* v) override { return Text(ivr_, v); }
  HRESULT get_UserData(BSTR* v) override { return Text(user_, v); }

 private:
  std::string ivr_, user_;
};

// ---- calls and the line ---------------------------------------------------------------------------

HRESULT FakeCall::get_SessionID(LONG* v) { return *v = sdk_->CallData(pad_).sessionId, S_OK; }
// Each call getter reads CallData by pad at the moment it is asked, so SetCallState after creation
// shows at once. An unknown pad reads default values.
HRESULT FakeCall::get_State(A_CALL_STATE* v) { return *v = static_cast<A_CALL_STATE>(sdk_->CallData(pad_).state), S_OK; }
HRESULT FakeCall::get_Direction(A_CALL_TYPE_DIRECTION* v) {
  return *v = static_cast<A_CALL_TYPE_DIRECTION>(sdk_->CallData(pad_).direction), S_OK;
}
HRESULT FakeCall::get_OtherNum(BSTR* v) { return Text(sdk_->CallData(pad_).otherNum, v); }
HRESULT FakeCall::get_ANINum(BSTR* v) { return Text(sdk_->CallData(pad_).aniNum, v); }
HRESULT FakeCall::get_OtherPad(LONG* v) { return *v = sdk_->CallData(pad_).otherPad, S_OK; }
HRESULT FakeCall::get_WorkgroupNum(BSTR* v) { return Text(sdk_->CallData(pad_).workgroup, v); }
HRESULT FakeCall::get_OutboundWgp(BSTR* v) { return Text(sdk_->CallData(pad_).outboundWgp, v); }

class FakeSdk::Line : public com::ObjectRoot<com::DispatchImpl<IALineStub>> {
 public:
  void Init(FakeSdk* sdk) { sdk_ = sdk; }
  HRESULT get_Pad(LONG* v) override { return *v = sdk_->ownPad_, S_OK; }
  HRESULT get_State(A_LINE_STATE* v) override {
    std::lock_guard<std::recursive_mutex> g(sdk_->mu_);
    return *v = static_cast<A_LINE_STATE>(sdk_->lineState_), S_OK;
  }
  // Returns S_FALSE with a null call when no call is active (0) or when the active pad has no call
  // object, as after SetActive with a pad never given to SetCall. Otherwise it returns an AddRef'd
  // pointer to the shared FakeCall for that pad.
  HRESULT get_ActiveCall(IACall** v) override {
    std::lock_guard<std::recursive_mutex> g(sdk_->mu_);
    *v = nullptr;
    auto it = sdk_->callObjects_.find(sdk_->active_);
    if (sdk_->active_ == 0 || it == sdk_->callObjects_.end()) return S_FALSE;
    *v = it->second.Get();
    (*v)->AddRef();
    return S_OK;
  }

 private:
  FakeSdk* sdk_ = nullptr;
};

// ---- services -------------------------------------------------------------------------------------

class FakeSdk::CallControl : public com::ObjectRoot<com::DispatchImpl<IACallControlStub>> {
 public:
  void Init(FakeSdk* sdk) { sdk_ = sdk; }
  HRESULT Dial(BSTR d) override { return Do("Dial(" + A(d) + ")", "Dial"); }
  HRESULT Answer() override { return Do("Answer()", "Answer"); }
  // Logs the session id of the call to drop; a null call is logged as 0.
  HRESULT Drop(IACall* c) override {
    LONG session = 0;
    if (c) c->get_SessionID(&session);
    return Do("Drop(" + std::to_string(session) + ")", "Drop");
  }
  HRESULT RedirectEx(BSTR d, A_CALL_TYPE t, BSTR s) override {
    return Do("RedirectEx(" + A(d) + "," + std::to_string(t) + "," + A(s) + ")", "RedirectEx");
  }
  HRESULT Hold() override { return Do("Hold()", "Hold"); }
  HRESULT UnHold(IACall* c) override {
    LONG session = 0;
    if (c) c->get_SessionID(&session);
    return Do("UnHold(" + std::to_string(session) + ")", "UnHold");
  }
  HRESULT MakeCallEx(BSTR d, A_CALL_TYPE t, BSTR sub, BSTR acc, A_DIALINGPLAN_TYPE plan, BSTR tac) override {
    return Do("MakeCallEx(" + A(d) + "," + std::to_string(t) + "," + A(sub) + "," + A(acc) + "," +
                  std::to_string(plan) + "," + A(tac) + ")",
              "MakeCallEx");
  }
  HRESULT SimOnHook() override { return Do("SimOnHook()", "SimOnHook"); }
  HRESULT CallRecord(A_RECORDVOICE_ACTION a, A_RECORDVOICE_DESTTYPE t, A_RECORDVOICE_RATE r, BSTR f, BSTR e,
                     VARIANT_BOOL app) override {
    return Do("CallRecord(" + std::to_string(a) + "," + std::to_string(t) + "," + std::to_string(r) + "," + A(f) +
                  "," + A(e) + "," + std::to_string(app) + ")",
              "CallRecord");
  }
  HRESULT SetUserData(LONG pad, BSTR text) override {
    return Do("SetUserData(" + std::to_string(pad) + "," + A(text) + ")", "SetUserData");
  }

 private:
  // The call is logged before the result is looked up, so a scripted failure still appears in
  // Calls().
  HRESULT Do(const std::string& call, const std::string& name) {
    sdk_->Record(call);
    return sdk_->Result(name);
  }
  FakeSdk* sdk_ = nullptr;
};

class FakeSdk::Feature : public com::ObjectRoot<com::DispatchImpl<IAExtFeatureStub>> {
 public:
  // DND is copied from the script at creation. put_DND changes only this object until it is passed
  // back through SetExtCfgObj.
  void Init(FakeSdk* sdk) { sdk_ = sdk, dnd_ = sdk->dnd_; }
  HRESULT get_DND(VARIANT_BOOL* v) override { return *v = dnd_ ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  HRESULT put_DND(VARIANT_BOOL v) override {
    dnd_ = v != VARIANT_FALSE;
    return S_OK;
  }
  bool dnd_ = false;

 private:
  FakeSdk* sdk_ = nullptr;
};

class FakeSdk::ExtConfig : public com::ObjectRoot<com::DispatchImpl<IAExtConfigStub>> {
 public:
  void Init(FakeSdk* sdk) { sdk_ = sdk; }
  // Logs the type and always succeeds, handing out a new Feature each time.
  HRESULT GetExtCfgObj(A_EXTCFG_TYPE type, IDispatch** out) override {
    sdk_->Record("GetExtCfgObj(" + std::to_string(type) + ")");
    com::ComPtr<com::ComObject<Feature>> f;
    com::CreateObject(&f);
    f->Init(sdk_);
    *out = f.Detach();
    return S_OK;
  }
  // Reads DND back from the object passed in, stores it in the script and logs it as DND=1 or
  // DND=0.
  HRESULT SetExtCfgObj(A_EXTCFG_TYPE type, IDispatch* object) override {
    com::ComPtr<IAExtFeature> f;
    object->QueryInterface(IID_IAExtFeature, f.PutVoid());
    VARIANT_BOOL dnd = VARIANT_FALSE;
    f->get_DND(&dnd);
    sdk_->dnd_ = dnd != VARIANT_FALSE;
    sdk_->Record("SetExtCfgObj(" + std::to_string(type) + ",DND=" + (sdk_->dnd_ ? "1" : "0") + ")");
    return S_OK;
  }

 private:
  FakeSdk* sdk_ = nullptr;
};

class FakeSdk::Session : public com::ObjectRoot<com::DispatchImpl<IASessionStub>, com::ConnectionPointContainer> {
 public:
  // Registers the single event connection point so that the container can find it for advising.
  Session() { SetConnectionPoints({&point_}); }
  void Init(FakeSdk* sdk) { sdk_ = sdk; }
  com::ConnectionPoint point_{this, IID_IAEventNotification2};

  // A session whose events cannot be subscribed to (failure name "Advise").
  HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
    // When a failure is set under "Advise", the connection point cannot be found, so no sink can
    // subscribe and Deliver reaches nobody.
    if (HRESULT hr = sdk_->Result("Advise"); hr != S_OK) {
      if (point != nullptr) *point = nullptr;
      return hr;
    }
    return com::ConnectionPointContainer::FindConnectionPoint(iid, point);
  }
  HRESULT put_EventFilter1(LONG v) override {
    sdk_->filter_ = v;
    sdk_->Record("EventFilter1(" + std::to_string(v) + ")");
    return S_OK;
  }
  // Every request is logged. Only call control can be failed, under "GetServiceObj". Extension
  // configuration always succeeds, the voice-mail manager is handed to the script, and any other
  // type gives E_NOTIMPL.
  HRESULT GetServiceObj(A_SERVICE_TYPE type, IDispatch** out) override {
    *out = nullptr;
    sdk_->Record("GetServiceObj(" + std::to_string(type) + ")");
    if (type == A_SERVICE_CALLCONTROL) {
      if (HRESULT hr = sdk_->Result("GetServiceObj"); hr != S_OK) return hr;
      com::ComPtr<com::ComObject<CallControl>> c;
      com::CreateObject(&c);
      c->Init(sdk_);
      *out = c.Detach();
      return S_OK;
    }
    if (type == A_SERVICE_EXTCFG) {
      com::ComPtr<com::ComObject<ExtConfig>> c;
      com::CreateObject(&c);
      c->Init(sdk_);
      *out = c.Detach();
      return S_OK;
    }
    if (type == A_SERVICE_VMMANAGER) return sdk_->ServeVMManager(out);
    return E_NOTIMPL;
  }
  HRESULT FindLineFromPad(LONG pad, IALine** out) override { return sdk_->TrunkLine(pad, out); }
  HRESULT put_MonitorEntries(IAMonitorEntries* entries) override { return sdk_->PutMonitorEntries(entries); }
  HRESULT get_MyLine(IALine** out) override {
    *out = nullptr;
    // Fails only when "MyLine" is set. Each call makes a new Line, but all of them read the same
    // script state.
    if (HRESULT hr = sdk_->Result("MyLine"); hr != S_OK) return hr;
    com::ComPtr<com::ComObject<Line>> l;
    com::CreateObject(&l);
    l->Init(sdk_);
    *out = l.Detach();
    return S_OK;
  }
  // Logs the number looked up. A number added by AddKnownLine is answered with the own line; any
  // other number gets a fixed failing HRESULT.
  HRESULT FindLine(BSTR number, IALine** out) override {
    *out = nullptr;
    const std::string n = A(number);
    sdk_->Record("FindLine(" + n + ")");
    for (const std::string& k : sdk_->known_) {
      if (k == n) return get_MyLine(out);
    }
    return static_cast<HRESULT>(0x8004A008);
  }
  HRESULT EnumLine(VARIANT type, IEnumLine** out) override {
    *out = nullptr;
    // The type is logged as its value when it is a VT_I4 and as -1 otherwise. The trunk type goes
    // to EnumTrunks; everything else goes to the session's line list.
    sdk_->Record("EnumLine(" + std::to_string(type.vt == VT_I4 ? type.lVal : -1) + ")");
    if (HRESULT hr = sdk_->Result("EnumLine"); hr != S_OK) return hr;
    if (type.vt == VT_I4 && type.lVal == A_LINE_TRUNK) return sdk_->EnumTrunks(out);
    return sdk_->EnumLines(out);
  }
  HRESULT GetLineInfoFromPad(LONG pad) override {
    return Do("GetLineInfoFromPad(" + std::to_string(pad) + ")", "GetLineInfoFromPad");
  }
  HRESULT GetCallInfo(LONG pad) override {
    sdk_->Record("GetCallInfo(" + std::to_string(pad) + ")");
    return sdk_->Result("GetCallInfo");
  }
  HRESULT GetExtraCallInfo(LONG pad, IAExtraCallInfo** out) override {
    *out = nullptr;
    sdk_->Record("GetExtraCallInfo(" + std::to_string(pad) + ")");
    if (HRESULT hr = sdk_->Result("GetExtraCallInfo"); hr != S_OK) return hr;
    com::ComPtr<com::ComObject<FakeExtraInfo>> i;
    com::CreateObject(&i);
    i->Init(sdk_->ivr_, sdk_->user_);
    *out = i.Detach();
    return S_OK;
  }
  HRESULT LogonWG(BSTR wg) override { return Do("LogonWG(" + A(wg) + ")", "LogonWG"); }
  HRESULT LogoutWG(BSTR wg, LONG reason) override {
    return Do("LogoutWG(" + A(wg) + "," + std::to_string(reason) + ")", "LogoutWG");
  }
  HRESULT Upgrade(A_LOGON_TYPE type, BSTR wg, BSTR password) override {
    // The failure name includes the workgroup, so Fail("Upgrade(3000", hr) fails the upgrade for
    // 3000 only.
    return Do("Upgrade(" + std::to_string(type) + "," + A(wg) + "," + A(password) + ")", "Upgrade(" + A(wg));
  }
  HRESULT Degrade(A_LOGON_TYPE type, BSTR wg) override {
    return Do("Degrade(" + std::to_string(type) + "," + A(wg) + ")", "Degrade");
  }
  HRESULT SetAgentState(BSTR wg, VARIANT_BOOL ready) override {
    return Do("SetAgentState(" + A(wg) + "," + std::to_string(ready) + ")", "SetAgentState");
  }

 private:
  HRESULT Do(const std::string& call, const std::string& name) {
    sdk_->Record(call);
    return sdk_->Result(name);
  }
  FakeSdk* sdk_ = nullptr;
};

class FakeSdk::Access : public com::ObjectRoot<com::DispatchImpl<IAAccessStub>> {
 public:
  void Init(FakeSdk* sdk) { sdk_ = sdk; }
  HRESULT Connect(BSTR server) override {
    sdk_->Record("Connect(" + A(server) + ")");
    const HRESULT hr = sdk_->Result("Connect");
    sdk_->connected_ = hr == S_OK;
    return hr;
  }
  HRESULT Disconnect() override {
    sdk_->Record("Disconnect()");
    sdk_->connected_ = false;
    return S_OK;
  }
  // The password is passed but never kept. On success the new session becomes the target of every
  // later event delivery.
  HRESULT Logon(BSTR ext, BSTR password, A_LOGON_TYPE type, IASession** out) override {
    *out = nullptr;
    // The password is not recorded: tests look for it nowhere but in the call's result.
    sdk_->Record("Logon(" + A(ext) + "," + std::to_string(type) + ")");
    if (HRESULT hr = sdk_->Result("Logon"); hr != S_OK) return hr;
    com::ComPtr<com::ComObject<Session>> s;
    com::CreateObject(&s);
    s->Init(sdk_);
    {
      // Stored under the lock because Deliver reads both from firing threads.
      std::lock_guard<std::recursive_mutex> g(sdk_->mu_);
      sdk_->session_ = com::ComPtr<IUnknown>(s->GetUnknown());
      sdk_->point_ = &s->point_;
    }
    *out = s.Detach();
    return S_OK;
  }

 private:
  FakeSdk* sdk_ = nullptr;
};

// ---- the script -----------------------------------------------------------------------------------

FakeSdk::FakeSdk() = default;

// Clearing point_ under the lock makes any later Deliver return without calling sinks. The session
// and the call objects are then released.
FakeSdk::~FakeSdk() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  point_ = nullptr;
  session_.Reset();
  callObjects_.clear();
}

// Logs the creation and can be failed under "CreateAccess". Each successful call makes a new
// Access bound to this script.
HRESULT FakeSdk::CreateAccess(IAAccess** access) {
  Record("CreateAccess()");
  if (HRESULT hr = Result("CreateAccess"); hr != S_OK) return hr;
  com::ComPtr<com::ComObject<Access>> a;
  com::CreateObject(&a);
  a->Init(this);
  *access = a.Detach();
  return S_OK;
}

void FakeSdk::Fail(const std::string& name, HRESULT hr) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  failures_[name] = hr;
}

void FakeSdk::SetLineState(int32_t state) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  lineState_ = state;
}

// The data is replaced on every call. A FakeCall is made only for a pad not seen before, so
// objects already handed out stay the same and show the new data.
void FakeSdk::SetCall(const FakeCallData& call, bool active) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  callData_[call.pad] = call;
  if (!callObjects_.count(call.pad)) {
    com::ComPtr<com::ComObject<FakeCall>> c;
    com::CreateObject(&c);
    c->Init(this, call.pad);
    callObjects_[call.pad] = c;
  }
  if (active) active_ = call.pad;
}

void FakeSdk::SetCallState(int32_t pad, int32_t state) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  callData_[pad].state = state;
}

void FakeSdk::SetActive(int32_t pad) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  active_ = pad;
}

FakeCallData FakeSdk::CallData(int32_t pad) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = callData_.find(pad);
  return it == callData_.end() ? FakeCallData{} : it->second;
}

void FakeSdk::Record(const std::string& call) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  calls_.push_back(call);
}

// A name with no failure set gives S_OK, so everything succeeds unless a test calls Fail.
HRESULT FakeSdk::Result(const std::string& name) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = failures_.find(name);
  return it == failures_.end() ? S_OK : it->second;
}

// Keeps the calls that begin with `prefix`, in log order; an empty prefix returns the whole log.
std::vector<std::string> FakeSdk::Calls(const std::string& prefix) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<std::string> out;
  for (const std::string& c : calls_)
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  return out;
}

void FakeSdk::ClearCalls() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  calls_.clear();
}

// Counts the sinks currently connected to the session's point and releases the pUnk of each
// returned entry before giving the count. It gives 0 before logon or after destruction.
size_t FakeSdk::Sinks() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (point_ == nullptr) return 0;
  const std::vector<CONNECTDATA> connections = point_->Sinks().Connections();
  for (const CONNECTDATA& c : connections) c.pUnk->Release();
  return connections.size();
}

// The point is copied and the session is held under the lock; sinks are then called outside it.
// `keep` holds the session, which owns the point, for the whole delivery. A null object is sent as
// a VT_I4 with a fixed value.
void FakeSdk::Deliver(int32_t type, IDispatch* object) {
  com::ConnectionPoint* point = nullptr;
  com::ComPtr<IUnknown> keep;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    point = point_;
    keep = session_;
  }
  if (point == nullptr) return;
  VARIANT v{};
  if (object != nullptr) {
    v.vt = VT_DISPATCH;
    v.pdispVal = object;
  } else {
    v.vt = VT_I4;
    v.lVal = 1001;
  }
  point->ForEachSink<IAEventNotification2>(
      [&](IAEventNotification2* sink) { sink->VCEvent(static_cast<A_EVENT_TYPE>(type), v); });
}

// Each Fire method joins its thread before returning, so the event has reached every sink by then.
// That is also why the lambda may capture locals by reference.
void FakeSdk::FireLine(int32_t pad, int32_t cur, int32_t prev) {
  com::ComPtr<com::ComObject<FakeLineEvent>> e;
  com::CreateObject(&e);
  e->Init(pad, cur, prev);
  std::thread([&] { Deliver(8, e.Get()); }).join();
}

void FakeSdk::FireCall(int32_t linePad, int32_t callPad, int32_t cur, int32_t prev) {
  com::ComPtr<com::ComObject<FakeCallEvent>> e;
  com::CreateObject(&e);
  e->Init(linePad, callPad, cur, prev);
  std::thread([&] { Deliver(16, e.Get()); }).join();
}

void FakeSdk::FireType(int32_t type, IDispatch* object) {
  std::thread([&] { Deliver(type, object); }).join();
}

// A new event object is made for each step. The states alternate: even steps carry cur 15 and prev
// 0, odd steps cur 0 and prev 15. Several threads may call this at once, since Deliver takes the
// lock only to copy the point.
void FakeSdk::FireLinesHere(int32_t pad, int count) {
  for (int i = 0; i < count; ++i) {
    com::ComPtr<com::ComObject<FakeLineEvent>> e;
    com::CreateObject(&e);
    e->Init(pad, i % 2 == 0 ? 15 : 0, i % 2 == 0 ? 0 : 15);
    Deliver(8, e.Get());
  }
}

}  // namespace agenttest
