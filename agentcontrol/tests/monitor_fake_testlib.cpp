/*
 * Implements the Directory fake and the COM objects it serves. The Directory builds one
 * DirectorySession that points back at it, and every session query reads the Directory's maps and
 * settings directly. Lines, calls, members and reason tables are handed out as fresh objects
 * holding copies taken at request time, so a later SetCall or SetReasons only affects objects
 * fetched afterwards. Requests that stand for server traffic are recorded and may sleep through
 * RoundTrip. The entry list and the two directory event kinds are standalone objects that tests
 * create and pass in.
 */
#include "monitor_fake.h"

#include <thread>

#include "platform/com/bstr.h"
#include "platform/com/enumerator.h"
#include "platform/com/server.h"

namespace agenttest {

namespace {

std::string A(BSTR text) { return text ? com::BstrToAnsi(text) : std::string("(null)"); }
HRESULT Text(const std::string& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = com::BstrFromAnsi(text);
  return S_OK;
}
// Returned by Give when no line matches the requested number or pad.
constexpr HRESULT kNotFound = static_cast<HRESULT>(0x8004A008);

class Call : public com::ObjectRoot<com::DispatchImpl<IACallStub>> {
 public:
  DirCall c;
  HRESULT get_Direction(A_CALL_TYPE_DIRECTION* v) override { return *v = static_cast<A_CALL_TYPE_DIRECTION>(c.direction), S_OK; }
  HRESULT get_OtherNum(BSTR* v) override { return Text(c.other, v); }
  HRESULT get_WorkgroupNum(BSTR* v) override { return Text(c.workgroup, v); }
  HRESULT get_OutboundWgp(BSTR* v) override { return Text(c.outboundWgp, v); }
  HRESULT get_StartTime(LONG* v) override { return *v = c.start, S_OK; }
};

class Line : public com::ObjectRoot<com::DispatchImpl<IALineStub>> {
 public:
  DirLine l;
  HRESULT get_Pad(LONG* v) override { return *v = l.pad, S_OK; }
  HRESULT get_Number(BSTR* v) override { return Text(l.number, v); }
  HRESULT get_FirstName(BSTR* v) override { return Text(l.first, v); }
  HRESULT get_LastName(BSTR* v) override { return Text(l.last, v); }
  // With no call, the out pointer stays null and S_FALSE is returned. Otherwise each request makes
  // a new call object from this line's copied DirCall.
  HRESULT get_ActiveCall(IACall** v) override {
    *v = nullptr;
    if (!l.hasCall) return S_FALSE;
    com::ComPtr<com::ComObject<Call>> call;
    com::CreateObject(&call);
    call->c = l.call;
    *v = call.Detach();
    return S_OK;
  }
};

class Member : public com::ObjectRoot<com::DispatchImpl<IWGMemberInfoStub>> {
 public:
  int32_t pad = 0;
  HRESULT get_LinePad(LONG* v) override { return *v = pad, S_OK; }
};

class ReasonTable : public com::ObjectRoot<com::DispatchImpl<IASysReasonCodeTableStub>> {
 public:
  std::vector<std::string> reasons;
  HRESULT get_Count(LONG* v) override { return *v = static_cast<LONG>(reasons.size()), S_OK; }
  HRESULT get_ReasonCode(LONG i, BSTR* v) override {
    // An index outside 0..Count-1 gives E_INVALIDARG with no string allocated.
    if (i < 0 || static_cast<size_t>(i) >= reasons.size()) return E_INVALIDARG;
    return Text(reasons[static_cast<size_t>(i)], v);
  }
};

class SysConfig : public com::ObjectRoot<com::DispatchImpl<IASysConfigStub>> {
 public:
  std::vector<std::string> reasons;
  bool available = true;
  HRESULT GetSysCfgObj(A_SYSCFG_TYPE type, IDispatch** out) override {
    *out = nullptr;
    // Only the reason-code table is served, and only while the Directory marks it available. Any
    // other type, or SetReasons(..., false), gives E_FAIL.
    if (type != A_SYSCFG_TYPE_REASONCODETABLE || !available) return E_FAIL;
    com::ComPtr<com::ComObject<ReasonTable>> t;
    com::CreateObject(&t);
    t->reasons = reasons;
    *out = t.Detach();
    return S_OK;
  }
};

class Entries : public com::ObjectRoot<com::DispatchImpl<IARTMEntriesStub>> {
 public:
  struct Entry {
    LONG pad;
    A_RTM_OPERATION op;
    LONG period;
  };
  std::vector<Entry> entries;
  HRESULT get_Count(LONG* v) override { return *v = static_cast<LONG>(entries.size()), S_OK; }
  // Always succeeds; index is the new position, so the first entry gets 0.
  HRESULT AddEntry(LONG pad, A_RTM_OPERATION op, LONG period, LONG* index) override {
    entries.push_back({pad, op, period});
    *index = static_cast<LONG>(entries.size() - 1);
    return S_OK;
  }
  HRESULT GetEntry(LONG index, LONG* pad, A_RTM_OPERATION* op, LONG* period) override {
    if (index < 0 || static_cast<size_t>(index) >= entries.size()) return E_INVALIDARG;
    const Entry& e = entries[static_cast<size_t>(index)];
    *pad = e.pad, *op = e.op, *period = e.period;
    return S_OK;
  }
};

class WgEvent : public com::ObjectRoot<com::DispatchImpl<IWGDirRTMEventStub>> {
 public:
  std::string wg;
  LONG logged = 0, busy = 0, queued = 0;
  HRESULT get_WGNum(BSTR* v) override { return Text(wg, v); }
  HRESULT get_NumAgentLogIn(LONG* v) override { return *v = logged, S_OK; }
  HRESULT get_NumAgentBusy(LONG* v) override { return *v = busy, S_OK; }
  HRESULT get_NumCallInQ(LONG* v) override { return *v = queued, S_OK; }
};

class AgEvent : public com::ObjectRoot<com::DispatchImpl<IAgentDirRTMEventStub>> {
 public:
  std::string agent;
  int32_t status = 0, mask = 0;
  std::vector<AgentGroup> groups;
  HRESULT get_AgentNum(BSTR* v) override { return Text(agent, v); }
  HRESULT get_Status(A_AGENT_STATE* v) override { return *v = static_cast<A_AGENT_STATE>(status), S_OK; }
  HRESULT get_Mask(A_AGENT_MASK* v) override { return *v = static_cast<A_AGENT_MASK>(mask), S_OK; }
  HRESULT get_GroupCount(LONG* v) override { return *v = static_cast<LONG>(groups.size()), S_OK; }
  // Group reads use at(), so an index past GroupCount throws std::out_of_range.
  HRESULT get_WGNum(LONG i, BSTR* v) override { return Text(groups.at(static_cast<size_t>(i)).workgroup, v); }
  HRESULT get_Login(LONG i, VARIANT_BOOL* v) override {
    return *v = groups.at(static_cast<size_t>(i)).login ? VARIANT_TRUE : VARIANT_FALSE, S_OK;
  }
  HRESULT get_ReasonCode(LONG i, LONG* v) override { return *v = groups.at(static_cast<size_t>(i)).reason, S_OK; }
};

}  // namespace

// d is set by the Directory constructor and is not owned. The Directory must outlive any use of
// this session.
class DirectorySession : public com::ObjectRoot<com::DispatchImpl<IASessionStub>> {
 public:
  Directory* d = nullptr;

  HRESULT get_EventFilter1(LONG* v) override { return *v = d->filter_, S_OK; }
  // Stores the value where Directory::Filter reads it and records "EventFilter1(v)".
  HRESULT put_EventFilter1(LONG v) override {
    d->filter_ = v;
    d->Record("EventFilter1(" + std::to_string(v) + ")");
    return S_OK;
  }
  // Only the system-configuration service exists; it copies the reasons and their availability at
  // the moment it is requested.
  HRESULT GetServiceObj(A_SERVICE_TYPE type, IDispatch** out) override {
    *out = nullptr;
    if (type != A_SERVICE_SYSCFG) return E_NOTIMPL;
    com::ComPtr<com::ComObject<SysConfig>> c;
    com::CreateObject(&c);
    c->reasons = d->reasons_;
    c->available = d->reasonTable_;
    *out = c.Detach();
    return S_OK;
  }
  // Looks up the own number through FindLine. With the default "201" and AddSampleOffice, that
  // gives pad 100, "Li" "Lei".
  HRESULT get_MyLine(IALine** out) override { return FindLine(com::Bstr::FromAnsi(d->own_).Get(), out); }
  // Lookups by number or pad are not recorded; both end in Give.
  HRESULT FindLine(BSTR number, IALine** out) override { return Give(d->ByNumber(A(number)), out); }
  HRESULT FindLineFromPad(LONG pad, IALine** out) override { return Give(d->ByPad(pad), out); }
  // Only records and then waits one round trip; no line information is produced.
  HRESULT GetLineInfoFromPad(LONG pad) override {
    d->Record("GetLineInfoFromPad(" + std::to_string(pad) + ")");
    d->RoundTrip();
    return S_OK;
  }
  HRESULT GetCallInfo(LONG pad) override {
    d->Record("GetCallInfo(" + std::to_string(pad) + ")");
    d->RoundTrip();
    return S_OK;
  }
  HRESULT EnumWGMember(BSTR wg, IEnumWGMember** out) override {
    *out = nullptr;
    // Recorded before the lookup, so an unknown workgroup is recorded too and then gets
    // E_INVALIDARG. For example, "3001" in the sample office yields one member with pad 102.
    d->Record("EnumWGMember(" + A(wg) + ")");
    auto it = d->members_.find(A(wg));
    if (it == d->members_.end()) return E_INVALIDARG;
    std::vector<com::ComPtr<com::ComObject<Member>>> keep;
    std::vector<IWGMemberInfo*> items;
    for (int32_t pad : it->second) {
      com::ComPtr<com::ComObject<Member>> m;
      com::CreateObject(&m);
      m->pad = pad;
      items.push_back(m.Get());
      keep.push_back(m);
    }
    return com::CreateEnumerator(items.data(), items.size(), out);
  }
  // Entries are recorded as "pad:operation:period" joined by commas; for example, pad 102,
  // operation 1, period 5 gives "SetRTMEntry(102:1:5)". Always returns S_OK.
  HRESULT SetRTMEntry(IARTMEntries* entries) override {
    std::string text;
    LONG n = 0;
    entries->get_Count(&n);
    for (LONG i = 0; i < n; ++i) {
      LONG pad = 0, period = 0;
      A_RTM_OPERATION op{};
      entries->GetEntry(i, &pad, &op, &period);
      text += (i ? "," : "") + std::to_string(pad) + ":" + std::to_string(op) + ":" + std::to_string(period);
    }
    d->Record("SetRTMEntry(" + text + ")");
    return S_OK;
  }
  // Records the numeric type and the three texts, then answers with the result set by
  // SetMonitoringResult.
  HRESULT CallMonitoringEx(A_CALLMONITORING_TYPE type, BSTR wg, BSTR agent, BSTR ext) override {
    d->Record("CallMonitoringEx(" + std::to_string(type) + "," + A(wg) + "," + A(agent) + "," + A(ext) + ")");
    return d->monitoring_;
  }

 private:
  // Copies the found DirLine into a new Line, so the object does not follow later changes to the
  // directory.
  static HRESULT Give(const DirLine* found, IALine** out) {
    *out = nullptr;
    if (found == nullptr) return kNotFound;
    com::ComPtr<com::ComObject<Line>> l;
    com::CreateObject(&l);
    l->l = *found;
    *out = l.Detach();
    return S_OK;
  }
};

Directory::Directory() {
  com::ComPtr<com::ComObject<DirectorySession>> s;
  com::CreateObject(&s);
  s->d = this;
  session_ = com::ComPtr<IASession>(static_cast<IASession*>(s.Get()));
}

Directory::~Directory() = default;

IASession* Directory::Session() const { return session_.Get(); }

// Lines are keyed by number: re-adding a number replaces its pad and names but keeps any call
// already set on it.
void Directory::AddLine(int32_t pad, const std::string& number, const std::string& first, const std::string& last) {
  DirLine& l = lines_[number];
  l.pad = pad, l.number = number, l.first = first, l.last = last;
}

void Directory::SetCall(const std::string& number, const DirCall& call) {
  // at() throws std::out_of_range for a number that was never added.
  DirLine& l = lines_.at(number);
  l.hasCall = true;
  l.call = call;
}

void Directory::ClearCall(const std::string& number) { lines_.at(number).hasCall = false; }

// Keeps the recorded calls that start with prefix, in order; the empty default returns them all.
// For example, "Get" picks both GetLineInfoFromPad and GetCallInfo records.
std::vector<std::string> Directory::Calls(const std::string& prefix) const {
  std::vector<std::string> out;
  for (const std::string& c : calls_)
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  return out;
}

// Pointers into lines_ stay valid when other lines are added, because map insertion does not move
// existing elements.
const DirLine* Directory::ByNumber(const std::string& number) const {
  auto it = lines_.find(number);
  return it == lines_.end() ? nullptr : &it->second;
}

// Scans in number order; if two lines share a pad, the one whose number sorts first wins.
const DirLine* Directory::ByPad(int32_t pad) const {
  for (const auto& [number, line] : lines_)
    if (line.pad == pad) return &line;
  return nullptr;
}

void Directory::RoundTrip() const {
  // A zero or negative round trip does not sleep at all.
  if (rtt_.count() > 0) std::this_thread::sleep_for(rtt_);
}

// Lines are keyed by number while memberships list pads, so each pad in SetMembers matches one
// AddLine above.
void AddSampleOffice(Directory& d) {
  d.AddLine(300, "3000");
  d.AddLine(301, "3001");
  d.AddLine(100, "201", "Li", "Lei");
  d.AddLine(102, "202", "Wang");
  d.AddLine(103, "203");
  d.AddLine(110, "2010");
  d.SetMembers("3000", {100, 102, 103, 110});
  d.SetMembers("3001", {102});
}

HRESULT CreateEntries(REFIID iid, void** out) { return com::CreateInstance<Entries>(iid, out); }

// The event is built as its concrete class and returned through its IDispatch interface.
com::ComPtr<IDispatch> WorkgroupEvent(const std::string& workgroup, int32_t logged, int32_t busy, int32_t queued) {
  com::ComPtr<com::ComObject<WgEvent>> e;
  com::CreateObject(&e);
  e->wg = workgroup, e->logged = logged, e->busy = busy, e->queued = queued;
  com::ComPtr<IDispatch> d;
  e->QueryInterface(IID_IDispatch, d.PutVoid());
  return d;
}

// The groups are copied into the event, so the caller's vector can change afterwards without
// affecting it.
com::ComPtr<IDispatch> AgentEvent(const std::string& agent, int32_t status, int32_t mask,
                                  const std::vector<AgentGroup>& groups) {
  com::ComPtr<com::ComObject<AgEvent>> e;
  com::CreateObject(&e);
  e->agent = agent, e->status = status, e->mask = mask, e->groups = groups;
  com::ComPtr<IDispatch> d;
  e->QueryInterface(IID_IDispatch, d.PutVoid());
  return d;
}

}  // namespace agenttest
