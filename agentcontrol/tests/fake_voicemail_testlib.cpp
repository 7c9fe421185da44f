// The fake SDK's voice-mail manager with its messages, the trunk lines and the two objects the
// toolbar makes by class (monitor entries, distribution-list entry).
#include "fake_sdk.h"
#include "platform/com/bstr.h"
#include "platform/com/enumerator.h"
#include "platform/com/variant.h"

namespace agenttest {

namespace {

// Allocates a new BSTR for an out parameter; a null out pointer gives E_POINTER and allocates
// nothing.
HRESULT Text(const std::string& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = com::BstrFromAnsi(text);
  return S_OK;
}
// A null BSTR becomes the literal "(null)", so recorded call text still shows that no text was
// passed.
std::string A(BSTR text) { return text ? com::BstrToAnsi(text) : std::string("(null)"); }

// A message handed out by EnumVM. It keeps its own copy of the FakeVoiceMail taken in Init, so
// later changes to the SDK's list do not reach it.
class FakeVMInfo : public com::ObjectRoot<com::DispatchImpl<IVMInfoStub>> {
 public:
  void Init(const FakeVoiceMail& m) { m_ = m; }
  HRESULT get_callerID(BSTR* v) override { return Text(m_.caller, v); }
  HRESULT get_Duration(LONG* v) override { return *v = m_.duration, S_OK; }
  HRESULT get_External(VARIANT_BOOL* v) override { return *v = m_.external ? VARIANT_TRUE : VARIANT_FALSE, S_OK; }
  HRESULT get_Type(A_VOICEMAIL_TYPE* v) override { return *v = static_cast<A_VOICEMAIL_TYPE>(m_.type), S_OK; }
  // VariantInit runs first so the VARIANT starts empty before its type and date value are set.
  HRESULT get_Time(VARIANT* v) override {
    VariantInit(v);
    v->vt = VT_DATE;
    v->date = m_.time;
    return S_OK;
  }
  HRESULT get_AttachCount(LONG* v) override { return *v = m_.attachments, S_OK; }
  HRESULT get_Size(FLOAT* v) override { return *v = m_.size, S_OK; }

 private:
  FakeVoiceMail m_;
};

// Command-result event object built by FireVMResult; its three fields are set once by Init and
// only read afterwards.
class FakeVMResult : public com::ObjectRoot<com::DispatchImpl<IVMCmdResultStub>> {
 public:
  void Init(int32_t type, int32_t state, std::string file) {
    type_ = type, state_ = state, file_ = std::move(file);
  }
  HRESULT get_CmdType(A_VM_COMMAND_TYPE* v) override {
    return *v = static_cast<A_VM_COMMAND_TYPE>(type_), S_OK;
  }
  HRESULT get_CmdState(A_VM_COMMAND_STATE* v) override {
    return *v = static_cast<A_VM_COMMAND_STATE>(state_), S_OK;
  }
  HRESULT get_FileName(BSTR* v) override { return Text(file_, v); }

 private:
  int32_t type_ = 0, state_ = 0;
  std::string file_;
};

// Gives the caller ID as text for recorded call strings and frees the BSTR after conversion; a
// null info or a null caller both give "(null)".
std::string CallerOf(IVMInfo* info) {
  BSTR t = nullptr;
  if (info == nullptr) return "(null)";
  info->get_callerID(&t);
  const std::string out = A(t);
  SysFreeString(t);
  return out;
}

class FakeTrunkCall : public com::ObjectRoot<com::DispatchImpl<IACallStub>> {
 public:
  void Init(std::string ani, std::string dnis) { ani_ = std::move(ani), dnis_ = std::move(dnis); }
  HRESULT get_ANINum(BSTR* v) override { return Text(ani_, v); }
  HRESULT get_DNISNum(BSTR* v) override { return Text(dnis_, v); }

 private:
  std::string ani_, dnis_;
};

// Stores only the SDK and its pad, so state, port and number are looked up on every call and
// follow later SetTrunks updates. A pad with no trunk reads as a default FakeTrunk.
class FakeTrunkLine : public com::ObjectRoot<com::DispatchImpl<IALineStub>> {
 public:
  void Init(FakeSdk* sdk, int32_t pad) { sdk_ = sdk, pad_ = pad; }
  HRESULT get_Pad(LONG* v) override { return *v = pad_, S_OK; }
  HRESULT get_State(A_LINE_STATE* v) override { return *v = static_cast<A_LINE_STATE>(sdk_->Trunk(pad_).state), S_OK; }
  HRESULT get_PhysicalPort(BSTR* v) override { return Text(sdk_->Trunk(pad_).port, v); }
  HRESULT get_Number(BSTR* v) override { return Text(sdk_->Trunk(pad_).number, v); }
  // An empty ani means no call, so the out pointer stays null and S_FALSE is returned. Otherwise
  // the call is built from one snapshot of the trunk, so ani and dnis match each other.
  HRESULT get_ActiveCall(IACall** v) override {
    *v = nullptr;
    const FakeTrunk t = sdk_->Trunk(pad_);
    if (t.ani.empty()) return S_FALSE;
    com::ComPtr<com::ComObject<FakeTrunkCall>> c;
    com::CreateObject(&c);
    c->Init(t.ani, t.dnis);
    *v = c.Detach();
    return S_OK;
  }

 private:
  FakeSdk* sdk_ = nullptr;
  int32_t pad_ = 0;
};

}  // namespace

// Every method records its call text and then returns the result configured under the method's
// name, so tests can check call order and make any single method fail.
class FakeSdk::VMManager : public com::ObjectRoot<com::DispatchImpl<IVMManagerStub>> {
 public:
  void Init(FakeSdk* sdk) { sdk_ = sdk; }
  // The call is recorded before the configured result is checked, so a failing EnumVM still
  // appears in the record. Items are built from a copy of the message list, so a later Delete does
  // not change an enumerator already handed out.
  HRESULT EnumVM(IEnumVM** out) override {
    *out = nullptr;
    sdk_->Record("EnumVM()");
    if (HRESULT hr = sdk_->Result("EnumVM"); hr != S_OK) return hr;
    // made keeps a reference to each new message until CreateEnumerator has taken the raw pointers
    // in items.
    std::vector<com::ComPtr<com::ComObject<FakeVMInfo>>> made;
    std::vector<IVMInfo*> items;
    for (const FakeVoiceMail& m : sdk_->VoiceMail()) {
      com::ComPtr<com::ComObject<FakeVMInfo>> i;
      com::CreateObject(&i);
      i->Init(m);
      items.push_back(i.Get());
      made.push_back(std::move(i));
    }
    return com::CreateEnumerator(items.data(), items.size(), out);
  }
  HRESULT Play(IVMInfo* i) override { return Do("Play(" + CallerOf(i) + ")", "Play"); }
  HRESULT Stop() override { return Do("Stop()", "Stop"); }
  // The caller is read once so the recorded text and the erase use the same string. On S_OK every
  // stored message with that caller is removed, so two messages from one caller both go.
  HRESULT Delete(IVMInfo* i) override {
    const std::string caller = CallerOf(i);
    const HRESULT hr = Do("Delete(" + caller + ")", "Delete");
    if (hr == S_OK) {
      // The SDK's recursive mutex guards voiceMail_ against SetVoiceMail and VoiceMail running on
      // other threads.
      std::lock_guard<std::recursive_mutex> g(sdk_->mu_);
      std::erase_if(sdk_->voiceMail_, [&](const FakeVoiceMail& m) { return m.caller == caller; });
    }
    return hr;
  }
  HRESULT SaveData(IVMInfo* i, BSTR file) override { return Do("SaveData(" + CallerOf(i) + "," + A(file) + ")", "SaveData"); }
  HRESULT ChangeTypeToSaved(IVMInfo* i) override { return Do("ChangeTypeToSaved(" + CallerOf(i) + ")", "ChangeTypeToSaved"); }
  // Members are recorded as "type:number" joined by commas. For example, type 1 number 300, then
  // type 2 number 401, with note VARIANT_TRUE, records "Forward(caller,-1,[1:300,2:401])"; a null
  // list gives "[]".
  HRESULT Forward(IVMInfo* i, VARIANT_BOOL note, IADistributeListEntry* list) override {
    std::string members;
    LONG count = 0;
    if (list != nullptr) list->get_Count(&count);
    for (LONG k = 0; k < count; ++k) {
      BSTR number = nullptr;
      A_DISTRIBUTE_NUMBER_TYPE type{};
      list->get_MemberNumber(k, &number);
      list->get_MemberType(k, &type);
      members += (k ? "," : "") + std::to_string(type) + ":" + A(number);
      SysFreeString(number);
    }
    return Do("Forward(" + CallerOf(i) + "," + std::to_string(note) + ",[" + members + "])", "Forward");
  }

 private:
  // Records first and looks up the result second, so the record exists whatever result is
  // configured.
  HRESULT Do(const std::string& call, const std::string& name) {
    sdk_->Record(call);
    return sdk_->Result(name);
  }
  FakeSdk* sdk_ = nullptr;
};

class FakeSdk::MonitorEntries : public com::ObjectRoot<com::DispatchImpl<IAMonitorEntriesStub>> {
 public:
  void Init(FakeSdk* sdk) { sdk_ = sdk; }
  HRESULT get_Count(LONG* v) override { return *v = static_cast<LONG>(entries_.size()), S_OK; }
  // A configured failure stores nothing and leaves index untouched. On success index is the new
  // position; for example, the third add gives 2.
  HRESULT AddEntry(LONG pad, VARIANT_BOOL enable, LONG* index) override {
    if (HRESULT hr = sdk_->Result("AddEntry"); hr != S_OK) return hr;
    entries_.emplace_back(pad, enable);
    *index = static_cast<LONG>(entries_.size()) - 1;
    return S_OK;
  }
  // An index outside 0..Count-1 gives E_INVALIDARG and leaves the out values unchanged.
  HRESULT GetEntry(LONG index, LONG* pad, VARIANT_BOOL* enable) override {
    if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return E_INVALIDARG;
    *pad = entries_[static_cast<size_t>(index)].first;
    *enable = entries_[static_cast<size_t>(index)].second;
    return S_OK;
  }

 private:
  FakeSdk* sdk_ = nullptr;
  std::vector<std::pair<LONG, VARIANT_BOOL>> entries_;
};

// Members keep their insertion order; Forward reads them back by index.
class FakeSdk::DistributeEntry : public com::ObjectRoot<com::DispatchImpl<IADistributeListEntryStub>> {
 public:
  HRESULT get_Count(LONG* v) override { return *v = static_cast<LONG>(members_.size()), S_OK; }
  // at() throws std::out_of_range for an index outside the list instead of returning an error
  // code.
  HRESULT get_MemberNumber(LONG i, BSTR* v) override { return Text(members_.at(static_cast<size_t>(i)).second, v); }
  HRESULT get_MemberType(LONG i, A_DISTRIBUTE_NUMBER_TYPE* v) override {
    return *v = members_.at(static_cast<size_t>(i)).first, S_OK;
  }
  HRESULT Add(A_DISTRIBUTE_NUMBER_TYPE type, BSTR name) override {
    // A null name is stored as "(null)".
    members_.emplace_back(type, A(name));
    return S_OK;
  }

 private:
  std::vector<std::pair<A_DISTRIBUTE_NUMBER_TYPE, std::string>> members_;
};

// Any list, even an empty one, switches the voice-mail manager on; ServeVMManager answers
// E_NOTIMPL only until this has been called once.
void FakeSdk::SetVoiceMail(const std::vector<FakeVoiceMail>& messages) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  vmManager_ = true;
  voiceMail_ = messages;
}

// Returns a copy made under the lock, so callers can iterate it while other threads change the
// stored list.
std::vector<FakeVoiceMail> FakeSdk::VoiceMail() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return voiceMail_;
}

void FakeSdk::SetTrunks(const std::vector<FakeTrunk>& trunks) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Trunks are merged by pad: a listed pad replaces the stored one, and pads not listed are kept.
  for (const FakeTrunk& t : trunks) trunks_[t.pad] = t;
}

FakeTrunk FakeSdk::Trunk(int32_t pad) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  auto it = trunks_.find(pad);
  return it == trunks_.end() ? FakeTrunk{} : it->second;
}

// Each call makes a new manager bound to this SDK; nothing is cached.
HRESULT FakeSdk::ServeVMManager(IDispatch** out) {
  *out = nullptr;
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!vmManager_) return E_NOTIMPL;
  com::ComPtr<com::ComObject<VMManager>> m;
  com::CreateObject(&m);
  m->Init(this);
  *out = m.Detach();
  return S_OK;
}

// EnumTrunks is neither recorded nor checked against a configured result. made keeps each line
// alive until CreateEnumerator has taken the raw pointers.
HRESULT FakeSdk::EnumTrunks(IEnumLine** out) {
  std::vector<com::ComPtr<com::ComObject<FakeTrunkLine>>> made;
  std::vector<IALine*> lines;
  std::lock_guard<std::recursive_mutex> g(mu_);
  // Handed out in reverse pad order: the toolbar orders them itself.
  for (auto it = trunks_.rbegin(); it != trunks_.rend(); ++it) {
    com::ComPtr<com::ComObject<FakeTrunkLine>> l;
    com::CreateObject(&l);
    l->Init(this, it->first);
    lines.push_back(l.Get());
    made.push_back(std::move(l));
  }
  return com::CreateEnumerator(lines.data(), lines.size(), out);
}

HRESULT FakeSdk::TrunkLine(LONG pad, IALine** out) {
  *out = nullptr;
  // The call is recorded under the SDK method name before the pad is checked, so an unknown pad is
  // recorded and then gets E_INVALIDARG.
  Record("FindLineFromPad(" + std::to_string(pad) + ")");
  std::lock_guard<std::recursive_mutex> g(mu_);
  if (!trunks_.count(pad)) return E_INVALIDARG;
  com::ComPtr<com::ComObject<FakeTrunkLine>> l;
  com::CreateObject(&l);
  l->Init(this, pad);
  *out = l.Detach();
  return S_OK;
}

// Entries are recorded as "pad:enable" joined by commas, with VARIANT_TRUE written as -1. For
// example, pad 100 enabled and pad 102 disabled give "MonitorEntries(100:-1,102:0)"; a null list
// records "MonitorEntries()".
HRESULT FakeSdk::PutMonitorEntries(IAMonitorEntries* entries) {
  std::string text;
  LONG count = 0;
  if (entries != nullptr) entries->get_Count(&count);
  for (LONG i = 0; i < count; ++i) {
    LONG pad = 0;
    VARIANT_BOOL enable = VARIANT_FALSE;
    entries->GetEntry(i, &pad, &enable);
    text += (i ? "," : "") + std::to_string(pad) + ":" + std::to_string(enable);
  }
  Record("MonitorEntries(" + text + ")");
  return Result("MonitorEntries");
}

HRESULT FakeSdk::CreateMonitorEntries(REFIID iid, void** out) {
  *out = nullptr;
  // The configured result is checked before anything is made, so a test can make creation fail; on
  // success the object is returned through the requested interface.
  if (HRESULT hr = Result("CreateMonitorEntries"); hr != S_OK) return hr;
  com::ComPtr<com::ComObject<MonitorEntries>> m;
  com::CreateObject(&m);
  m->Init(this);
  return m->QueryInterface(iid, out);
}

HRESULT FakeSdk::CreateDistributeEntry(REFIID iid, void** out) {
  *out = nullptr;
  if (HRESULT hr = Result("CreateDistributeEntry"); hr != S_OK) return hr;
  com::ComPtr<com::ComObject<DistributeEntry>> d;
  com::CreateObject(&d);
  return d->QueryInterface(iid, out);
}

void FakeSdk::FireVMResult(int32_t type, int32_t state, const std::string& file) {
  com::ComPtr<com::ComObject<FakeVMResult>> e;
  com::CreateObject(&e);
  e->Init(type, state, file);
  // The result object is passed to FireType with this fixed event type number.
  FireType(0x2000000, e.Get());
}

}  // namespace agenttest
