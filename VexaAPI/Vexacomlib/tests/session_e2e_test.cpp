// The logon road against the simulated PBX: the access object, the session's command order, its
// commands and their result mapping, the event thread (heartbeat, line events, link breaks) and
// the ways a session ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "access.h"
#include "config/sys_config.h"
#include "events/event_processor.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "session/session.h"
#include "sim_pbx.h"
#include "temp_registry.h"
#include "trace.h"

namespace {

using namespace vexacom;
using linksim::LinkSimServer;
using linksim::SimCall;
using linksim::SimLine;
using linksim::SimParam;
using linksim::SimPbx;
using linksim::SimRecord;
using platform::com::Bstr;
using platform::com::ComPtr;

// Lets a test write a failure code as its hexadecimal bit pattern: the unsigned literal is cast to
// the signed HRESULT, so `Hr(0x8004A007)` compares equal to the negative value a call returns,
// without a narrowing conversion in the comparison.
constexpr HRESULT Hr(uint32_t v) { return static_cast<HRESULT>(v); }

// A sink of the custom event interface that keeps what it heard.
class Sink final : public IAEventNotification2 {
 public:
  // One heard event. `value` is the VARIANT's lVal only when its vt is VT_I4, and -1 otherwise.
  // `pad`, `prev` and `cur` are filled only for line and call state events whose object answers
  // the matching interface; every other event keeps them 0.
  struct Heard {
    int32_t type;
    int32_t value;               // VT_I4 values
    int32_t pad, prev, cur;      // line events
  };
  // Answers only IUnknown and IAEventNotification2, and adds a reference on success. Refs() can
  // therefore show every reference the session took and later gave back.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IAEventNotification2) {
      *out = static_cast<IAEventNotification2*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count is atomic because the session's threads add and release references while the test
  // thread reads Refs(). The object lives on the test's stack, so a count of 0 frees nothing; it
  // only shows that all references were released.
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  // The event object is read before the mutex is taken, so no call into the session's object runs
  // while the sink's lock is held. Only the append and the wake-up happen under the lock.
  HRESULT VCEvent(A_EVENT_TYPE type, VARIANT value) override {
    Heard h{static_cast<int32_t>(type), value.vt == VT_I4 ? value.lVal : -1, 0, 0, 0};
    // For a line state change the pad and both states come from ILineEvent. If the query fails,
    // the record keeps the zeros set above, so the event is still counted by type.
    if (type == A_LINE_STATE_CHANGED && value.vt == VT_DISPATCH && value.pdispVal != nullptr) {
      ComPtr<ILineEvent> line;
      if (SUCCEEDED(value.pdispVal->QueryInterface(IID_ILineEvent, line.PutVoid()))) {
        LONG pad = 0;
        A_LINE_STATE prev{}, cur{};
        line->get_LinePad(&pad);
        line->get_PrevState(&prev);
        line->get_CurState(&cur);
        h.pad = pad;
        h.prev = prev;
        h.cur = cur;
      }
    }
    if (type == A_CALL_STATE_CHANGED && value.vt == VT_DISPATCH && value.pdispVal != nullptr) {
      ComPtr<ICallEvent> call;
      if (SUCCEEDED(value.pdispVal->QueryInterface(IID_ICallEvent, call.PutVoid()))) {
        LONG pad = 0;
        A_CALL_STATE prev{}, cur{};
        call->get_CallPad(&pad);
        call->get_PrevState(&prev);
        call->get_CurState(&cur);
        h.pad = pad;
        h.prev = prev;
        h.cur = cur;
      }
    }
    // Every waiter is woken on each append, because each one checks its own predicate against the
    // whole history.
    std::lock_guard<std::mutex> g(mu_);
    heard_.push_back(h);
    cv_.notify_all();
    return S_OK;
  }
  // The first event of this type, waited for on the process clock.
  bool WaitFor(int32_t type, uint32_t ms, Heard* out = nullptr) {
    // The predicate scans the whole history, so an event that came before the wait began also
    // counts. When several match, `out` gets the earliest, not the newest.
    std::unique_lock<std::mutex> g(mu_);
    return platform::win::CurrentClock().WaitUntil(cv_, g, platform::win::DeadlineAfter(ms), [&] {
      for (const Heard& h : heard_)
        if (h.type == type) {
          if (out) *out = h;
          return true;
        }
      return false;
    });
  }
  // Waits until `n` events of this type have come.
  bool WaitForCount(int32_t type, size_t n, uint32_t ms) {
    // Counts from the start of the history. A caller that wants n more events passes Count(type) +
    // n, as HeartbeatAndLineEventsReachTheSink does with `beats + 2`.
    std::unique_lock<std::mutex> g(mu_);
    return platform::win::CurrentClock().WaitUntil(cv_, g, platform::win::DeadlineAfter(ms), [&] {
      size_t seen = 0;
      for (const Heard& h : heard_) seen += h.type == type;
      return seen >= n;
    });
  }
  size_t Count(int32_t type) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (const Heard& h : heard_) n += h.type == type;
    return n;
  }
  ULONG Refs() const { return refs_.load(); }
  // Returns a copy taken under the lock, so the caller can iterate while events keep arriving.
  std::vector<Heard> All() {
    std::lock_guard<std::mutex> g(mu_);
    return heard_;
  }

 private:
  std::atomic<ULONG> refs_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Heard> heard_;
};

// Small sinks of the three event interfaces that write one shared log: "2 <type>", "2ex <client>
// <type>", "disp <dispid> <lcid> <flags> <type> <value vt>".
class Log {
 public:
  // Appends one line under the lock and wakes every WaitForCount. Lines from all three sink kinds
  // go into this one vector, so its order is the order in which the session called the sinks.
  void Add(std::string line) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Waits for a total line count of any kind, not for one particular text. Callers pass the
  // current size plus the number of further calls they need.
  bool WaitForCount(size_t n, uint32_t ms) {
    std::unique_lock<std::mutex> g(mu_);
    return platform::win::CurrentClock().WaitUntil(cv_, g, platform::win::DeadlineAfter(ms),
                                                   [&] { return lines_.size() >= n; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Shared IUnknown for the logging sinks. Each derived class names its event interface through
// Iid(), and references are counted atomically for the same reason as in Sink.
template <class I>
class LogSink : public I {
 public:
  explicit LogSink(Log& log) : log_(log) {}
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    // Iid() is virtual, so the dispatch sink answers IID_IAEventNotification through it, and also
    // IDispatch through the is_same_v check. The other two sinks refuse IDispatch.
    if (iid == IID_IUnknown || iid == Iid() || (iid == IID_IDispatch && std::is_same_v<I, IDispatch>)) {
      *out = static_cast<I*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override { return --refs_; }
  ULONG Refs() const { return refs_.load(); }

 protected:
  // Supplied by each sink kind. It is only called from QueryInterface, after construction is
  // complete, so the virtual call reaches the derived override.
  virtual REFIID Iid() const = 0;
  Log& log_;
  std::atomic<ULONG> refs_{0};
};

// Logs "2 <type>" for each notification on IAEventNotification2. The value is ignored.
class Sink2 final : public LogSink<IAEventNotification2> {
 public:
  using LogSink::LogSink;
  HRESULT VCEvent(A_EVENT_TYPE type, VARIANT) override {
    log_.Add("2 " + std::to_string(type));
    return S_OK;
  }
  REFIID Iid() const override { return IID_IAEventNotification2; }
};

// Logs "2ex <client> <type>". The test compares the client against the session's ClientHandle().
class Sink2Ex final : public LogSink<IAEventNotification2Ex> {
 public:
  using LogSink::LogSink;
  HRESULT VCEventEx(LONG client, A_EVENT_TYPE type, VARIANT) override {
    log_.Add("2ex " + std::to_string(client) + " " + std::to_string(type));
    return S_OK;
  }
  REFIID Iid() const override { return IID_IAEventNotification2Ex; }
};

// Receives the events through plain IDispatch::Invoke. It offers no type information, so the
// session must call it by a DISPID it already knows.
class SinkDispatch final : public LogSink<IDispatch> {
 public:
  using LogSink::LogSink;
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, REFIID, LCID lcid, WORD flags, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    // Only the two-argument form is logged. Any other count returns an error and leaves no line,
    // so a wrong argument count shows up as a missing line.
    if (p == nullptr || p->cArgs != 2) return DISP_E_BADPARAMCOUNT;
    // Argument 0 is the value, argument 1 the type.
    thread = std::this_thread::get_id();
    // DISPPARAMS holds the arguments in reverse order, so rgvarg[1] is the type and rgvarg[0] the
    // value. For example, "disp 1 1024 1 0 0" means DISPID 1, locale 1024, flags 1, type 0 and a
    // value of vt 0.
    log_.Add("disp " + std::to_string(id) + " " + std::to_string(lcid) + " " + std::to_string(flags) + " " +
             std::to_string(p->rgvarg[1].vt == VT_I4 ? p->rgvarg[1].lVal : -1) + " " +
             std::to_string(p->rgvarg[0].vt));
    return S_OK;
  }
  REFIID Iid() const override { return IID_IAEventNotification; }
  // Atomic because Invoke writes it on the session's or the apartment's thread while the test
  // thread reads it.
  std::atomic<std::thread::id> thread{};
};

// Builds one extension line. The first name is "Name" plus the number, which lets the
// line-information test check each pad's own name. The line type keeps SimLine's default, and that
// test expects type 1.
SimLine Ext(int32_t pad, const std::string& number, int32_t state = 0, const std::string& password = "") {
  SimLine l;
  l.pad = pad;
  l.number = number;
  l.state = state;
  l.firstName = "Name" + number;
  l.lastName = "Last";
  l.password = password;
  return l;
}

// A PBX of its own, with a server version and lines of the test's choice, and a session logged on
// to it through an access object of its own.
struct OwnPbx {
  // `server` must be declared before `pbx`, because `pbx` is built from it and members are built
  // in declaration order.
  LinkSimServer server;
  SimPbx pbx{server};
  ComPtr<platform::com::ComObject<CAAccess>> access;
  ComPtr<IASession> session;

  // Starts the server and sets its version to `raw` before any logon, so the session's version
  // query during logon sees the generation the test chose.
  OwnPbx(int32_t raw, const std::vector<SimLine>& lines) {
    server.Start();
    pbx.SetVersion(raw, 1300);
    for (const SimLine& line : lines) pbx.AddLine(line);
  }
  // The session is disposed while the server still runs, so its logoff can be answered. Only then
  // are the access object released and the server stopped.
  ~OwnPbx() {
    if (session) session->Dispose();
    session.Reset();
    access.Reset();
    server.Stop();
  }
  // Runs the connect, port and logon steps in order, stops at the first failing one and returns
  // its HRESULT. A test can then compare a single result.
  HRESULT LogOn(const char16_t* extension) {
    HRESULT hr = platform::com::CreateObject(&access);
    if (SUCCEEDED(hr)) hr = access->Connect(Bstr(u"127.0.0.1").Get());
    if (SUCCEEDED(hr)) hr = access->put_Port(server.Port());
    if (SUCCEEDED(hr)) hr = access->Logon(Bstr(extension).Get(), Bstr(u"").Get(), A_LOGON_TYPE_EXT, session.GetAddressOf());
    return hr;
  }
};

class Logon : public ::testing::Test {
 protected:
  // Runs in the multithreaded apartment. The short recovery window and probe interval keep the
  // link-break test quick. The 60-second heartbeat keeps heartbeats out of a test unless that test
  // lowers it and calls SetSessionTiming again.
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    timing_.responseWaitMs = 3000;
    timing_.heartbeatMs = 60000;
    timing_.recoveryWindowMs = 1500;
    timing_.probeIntervalMs = 100;
    timing_.connectSettleMs = 0;
    // The session keeps a pointer to the fixture's member, so the timing must outlive every
    // session. TearDown clears the pointer after the sessions are gone.
    SetSessionTiming(&timing_);
    // Start returns the listening port, and 0 means it could not listen.
    ASSERT_NE(server_.Start(), 0);
    // Pad 100 has a password and pad 101 has none. The tests log on to both and check refusals
    // against them.
    pbx_.AddLine(Ext(100, "100", 0, "secret"));
    pbx_.AddLine(Ext(101, "101"));
    ASSERT_EQ(platform::com::CreateObject(&accessObject_), S_OK);
    ASSERT_EQ(accessObject_->QueryInterface(IID_IAAccess, access_.PutVoid()), S_OK);
  }
  // Release order: session, then access object, then server. A session still alive can log off
  // before its server stops.
  void TearDown() override {
    session_.Reset();
    access_.Reset();
    accessObject_.Reset();
    server_.Stop();
    SetSessionTiming(nullptr);
    CoUninitialize();
  }
  // Connects the access object to `server` (the fixture's by default).
  void Connect(LinkSimServer* server = nullptr) {
    ASSERT_EQ(access_->Connect(Bstr(u"127.0.0.1").Get()), S_OK);
    ASSERT_EQ(access_->put_Port((server ? server : &server_)->Port()), S_OK);
  }
  // ReleaseAndGetAddressOf drops the session `out` held before. After a refused logon `out` is
  // therefore null rather than the previous session, which RefusalsLeaveNoSession checks.
  HRESULT LogOn(const char16_t* ext, const char16_t* password, ComPtr<IASession>* out,
                A_LOGON_TYPE type = A_LOGON_TYPE_EXT) {
    return access_->Logon(Bstr(ext).Get(), Bstr(password).Get(), type, out->ReleaseAndGetAddressOf());
  }
  // Assumes the session the access object returned is the library's CASession, so tests can reach
  // its internals.
  static CASession* Of(const ComPtr<IASession>& s) { return static_cast<CASession*>(s.Get()); }
  // Reads the access object's Sessions collection. It returns -1 if the property or the collection
  // query fails, and VariantClear releases the collection's dispatch pointer.
  LONG SessionCount() {
    VARIANT v;
    VariantInit(&v);
    if (FAILED(access_->get_Sessions(&v)) || v.vt != VT_DISPATCH) return -1;
    ComPtr<IACollection> c;
    LONG n = -1;
    if (SUCCEEDED(v.pdispVal->QueryInterface(IID_IACollection, c.PutVoid()))) c->get_Count(&n);
    VariantClear(&v);
    return n;
  }
  // The codes of the commands the server has received, once `last` is among them (the server
  // records a command just after it has written the answer).
  std::vector<int32_t> Codes(LinkSimServer& server, int32_t last) {
    // A failed wait is recorded, but the codes received so far are still returned, so the
    // comparison that follows shows what came instead.
    EXPECT_TRUE(server.WaitForCommand(last, 3000)) << last;
    std::vector<int32_t> codes;
    for (const SimRecord& r : server.Commands()) codes.push_back(r.code);
    return codes;
  }
  void Advise(IASession* session, IUnknown* sink, DWORD* cookie, REFIID iid = IID_IAEventNotification2) {
    ComPtr<IConnectionPoint> point = Point(session, iid);
    ASSERT_NE(point.Get(), nullptr);
    ASSERT_EQ(point->Advise(sink, cookie), S_OK);
  }
  // Returns a null pointer when the session has no container or no point for `iid`. Advise asserts
  // on that null.
  static ComPtr<IConnectionPoint> Point(IASession* session, REFIID iid) {
    ComPtr<IConnectionPointContainer> container;
    ComPtr<IConnectionPoint> point;
    if (SUCCEEDED(session->QueryInterface(IID_IConnectionPointContainer, container.PutVoid())))
      container->FindConnectionPoint(iid, point.GetAddressOf());
    return point;
  }

  // Declared first, so it is built before and destroyed after everything that might read the
  // registry.
  vxtest::TempRegistry registry_;
  SessionTiming timing_;
  LinkSimServer server_;
  SimPbx pbx_{server_};
  ComPtr<platform::com::ComObject<CAAccess>> accessObject_;
  ComPtr<IAAccess> access_;
  ComPtr<IASession> session_;
};

// The debug-output capture and the trace are set up before the logon, so the logon's own commands
// are traced.
TEST_F(Logon, TheRoadInItsExactOrderAndDispose) {
  Connect();
  platform::win::DebugOutputCapture capture;
  CTrace& trace = TheTrace();
  ASSERT_EQ(trace.Init(nullptr, 0), 1);
  // Turns tracing on for each of the four masks, with a fixed module name and sizes, so that both
  // the command names and the parameters reach the captured output.
  for (int32_t mask : {2, 4, 8, 16}) trace.SetTraceProperty(mask, 1, "", "VexaComLib", 1048576, 16);
  ASSERT_EQ(LogOn(u"100", u"secret", &session_), S_OK);
  // The exact command order of a first logon. The server records a command after answering it, so
  // waiting for the last code is enough to see all six.
  EXPECT_EQ(Codes(server_, 1024), (std::vector<int32_t>{1048, 1016, 1027, 1021, 1130, 1024}));
  const std::vector<SimRecord> c = server_.Commands();
  EXPECT_EQ(c[0].location, 0);
  EXPECT_TRUE(c[0].params.empty());
  const SimRecord& logon = c[1];
  EXPECT_EQ(logon.location, 0);
  // The logon command carries seven parameters, in the order checked below. The empty workgroup is
  // sent as a single zero byte.
  ASSERT_EQ(logon.params.size(), 7u);
  EXPECT_EQ(logon.params[0].AsInt(), A_LOGON_TYPE_EXT);
  EXPECT_EQ(logon.params[1].AsText(), "100");
  EXPECT_EQ(logon.params[2].AsText(), "secret");
  EXPECT_EQ(logon.params[3].data, std::vector<uint8_t>{0});  // no workgroup: size 1
  EXPECT_EQ(logon.params[4].data, std::vector<uint8_t>{0});
  // Parameters 5 and 6 carry one and the same non-zero value.
  EXPECT_NE(logon.params[5].AsInt(), 0);
  EXPECT_EQ(logon.params[5].AsInt(), logon.params[6].AsInt());
  EXPECT_EQ(c[2].params.at(0).AsInt(), 256);
  EXPECT_EQ(c[3].params.at(0).AsInt(), 0);
  EXPECT_EQ(c[4].params.at(0).AsText(), "");
  EXPECT_EQ(c[5].params.at(0).AsInt(), 100);
  // Sequence ids rise strictly across the whole logon.
  for (size_t i = 1; i < c.size(); ++i) EXPECT_GT(c[i].sequenceId, c[i - 1].sequenceId);
  EXPECT_TRUE(capture.Contains("Send command CMD_LOGON")) << capture.Text();
  EXPECT_TRUE(capture.Contains("****SendParam***")) << capture.Text();
  // The trace shows parameters, so this checks that the password text is not written to it.
  EXPECT_FALSE(capture.Contains("secret")) << "the password reached the trace";

  CASession* s = Of(session_);
  EXPECT_EQ(s->OwnPad(), 100);
  EXPECT_TRUE(s->HasEventThread());
  EXPECT_EQ(SessionCount(), 1);
  LONG systemId = 0;
  EXPECT_EQ(access_->get_SystemID(&systemId), S_OK);
  EXPECT_EQ(systemId, 1);

  // A second session of the same access object knows the version already.
  ComPtr<IASession> second;
  // The access object already holds the version, so the second logon's first command is the logon
  // itself, with no version query before it.
  ASSERT_EQ(LogOn(u"101", u"", &second), S_OK);
  const std::vector<SimRecord> after = server_.Commands();
  EXPECT_EQ(after[c.size()].code, 1016);
  EXPECT_GT(after[c.size()].sequenceId, c.back().sequenceId) << "ids rise across sessions";
  EXPECT_EQ(SessionCount(), 2);
  // Disconnect is refused while any session of the access object is alive.
  EXPECT_EQ(access_->Disconnect(), Hr(0x8004A006));

  // Dispose sends the logoff at the own pad with parameter 0 and stops the event thread. A second
  // Dispose is also S_OK.
  ASSERT_EQ(session_->Dispose(), S_OK);
  SimRecord logoff;
  ASSERT_TRUE(server_.WaitForCommand(1017, 3000, &logoff));
  EXPECT_EQ(logoff.location, 100);
  EXPECT_EQ(logoff.params.at(0).AsInt(), 0);
  EXPECT_FALSE(s->HasEventThread());
  EXPECT_EQ(session_->Dispose(), S_OK);  // twice
  EXPECT_EQ(SessionCount(), 1);
  // Releasing the last reference without Dispose still sends the logoff, this time at pad 101. The
  // access object can then disconnect.
  second.Reset();  // released without Dispose: still logs off
  ASSERT_TRUE(server_.WaitForCommand(1017, 3000, &logoff));
  EXPECT_EQ(logoff.location, 101);
  EXPECT_EQ(SessionCount(), 0);
  EXPECT_EQ(access_->Disconnect(), S_OK);
}

TEST_F(Logon, RefusalsLeaveNoSession) {
  ComPtr<IASession> s;
  // A logon before Connect fails and leaves `s` null.
  EXPECT_EQ(LogOn(u"100", u"secret", &s), Hr(0x8004A007)) << "not connected";
  Connect();
  // A second Connect on an object that is already connected returns this code of its own, not
  // S_OK.
  EXPECT_EQ(access_->Connect(Bstr(u"127.0.0.1").Get()), Hr(0x7004A001));
  // Agent and supervisor logons are not implemented, whatever the password.
  EXPECT_EQ(LogOn(u"100", u"x", &s, A_LOGON_TYPE_AGENT), E_NOTIMPL);
  EXPECT_EQ(LogOn(u"100", u"x", &s, A_LOGON_TYPE_SUPERVISOR), E_NOTIMPL);
  // Each row forces a logon result, or 0 to let the simulated PBX decide. The expected HRESULT is
  // 0x8004A100 plus the server's result, as the forced row 3001 shows.
  const struct {
    const char16_t *ext, *password;
    int32_t forced;
    HRESULT want;
  } rows[] = {
      {u"100", u"wrong", 0, Hr(0x8004A100 + 3004)},
      {u"555", u"", 0, Hr(0x8004A100 + 3025)},
      {u"101", u"", 3001, Hr(0x8004A100 + 3001)},
  };
  for (const auto& row : rows) {
    pbx_.SetLogonResult(row.forced);
    EXPECT_EQ(LogOn(row.ext, row.password, &s), row.want);
    EXPECT_EQ(s.Get(), nullptr);
    EXPECT_EQ(SessionCount(), 0);
  }
  // The unsecure-password answer is a success.
  pbx_.SetLogonResult(3052);
  EXPECT_EQ(LogOn(u"101", u"", &s), S_OK);
  EXPECT_EQ(s->Dispose(), S_OK);
  s.Reset();
  ASSERT_EQ(access_->Disconnect(), S_OK);
  // A port nobody listens on.
  LinkSimServer gone;
  // Starting and stopping a server yields a port on which nothing listens any more. The logon then
  // fails with the same code as before Connect.
  const uint16_t port = gone.Start();
  gone.Stop();
  ASSERT_EQ(access_->Connect(Bstr(u"127.0.0.1").Get()), S_OK);
  ASSERT_EQ(access_->put_Port(port), S_OK);
  EXPECT_EQ(LogOn(u"100", u"secret", &s), Hr(0x8004A007));
  // The access object refuses port 80 with E_INVALIDARG.
  EXPECT_EQ(access_->put_Port(80), E_INVALIDARG);
}

// The target PBX has extension "100" on pad 300. An own pad of 300 after logon therefore shows
// that the session lives on the target, and the access object's port follows it there.
TEST_F(Logon, RedirectIsFollowedOnceWithTheSamePassword) {
  LinkSimServer target;
  SimPbx targetPbx(target);
  ASSERT_NE(target.Start(), 0);
  targetPbx.AddLine(Ext(300, "100", 0, "secret"));
  pbx_.SetRedirect("127.0.0.1", target.Port(), 0);
  Connect();
  ASSERT_EQ(LogOn(u"100", u"secret", &session_), S_OK);
  // On the first server the logon is answered by a redirect, followed by command 1129 with the
  // extension as its text. The password is sent again to the target.
  EXPECT_EQ(Codes(server_, 1129), (std::vector<int32_t>{1048, 1016, 1129}));
  EXPECT_EQ(server_.Commands()[2].params.at(0).AsText(), "100");
  SimRecord logon;
  ASSERT_TRUE(target.WaitForCommand(1016, 1000, &logon));
  EXPECT_EQ(logon.params.at(2).AsText(), "secret");
  EXPECT_EQ(Of(session_)->OwnPad(), 300);
  LONG port = 0;
  access_->get_Port(&port);
  EXPECT_EQ(port, target.Port());
  ASSERT_EQ(session_->Dispose(), S_OK);
  session_.Reset();

  // A target that redirects again ends the logon.
  targetPbx.SetRedirect("127.0.0.1", server_.Port(), 0);
  // A target that redirects again makes the logon fail instead of following a second time, and no
  // session is left.
  EXPECT_EQ(LogOn(u"100", u"secret", &session_), Hr(0x8004AD37));
  EXPECT_EQ(SessionCount(), 0);
  target.Stop();
}

// With refuseRedirect set, the logon fails right after the logon command. Port 1 is never
// contacted and 1129 is never sent.
TEST_F(Logon, RedirectRefusedBySetting) {
  timing_.refuseRedirect = true;
  SetSessionTiming(&timing_);
  pbx_.SetRedirect("127.0.0.1", 1, 0);
  Connect();
  EXPECT_EQ(LogOn(u"100", u"secret", &session_), Hr(0x8004AD37));
  EXPECT_EQ(Codes(server_, 1016), (std::vector<int32_t>{1048, 1016}));
}

TEST_F(Logon, LineInformationSeriesInEveryRecordForm) {
  // Three server versions, 0 among them. Each one gets a fresh PBX and session, since the version
  // decides the form of the line records.
  for (int32_t raw : {0x2730, 0x2513, 0}) {
    SCOPED_TRACE(raw);
    std::vector<SimLine> lines;
    for (int32_t pad = 100; pad < 110; ++pad) lines.push_back(Ext(pad, std::to_string(pad)));
    OwnPbx own(raw, lines);
    ASSERT_EQ(own.LogOn(u"104"), S_OK);
    CLineTable* table = Of(own.session)->LineTable();
    {
      // The table is read under its lock, because the session's threads may update it.
      LineTableLock lock(*table);
      EXPECT_EQ(table->Count(), 10);  // three replies of at most four and the end
      for (int32_t pad = 100; pad < 110; ++pad) {
        CLineRecord* line = table->GetByPad(pad);
        ASSERT_NE(line, nullptr) << pad;
        EXPECT_EQ(line->Valid, 1);
        EXPECT_EQ(line->Type, 1);  // a physical extension
        EXPECT_STREQ(line->Number, std::to_string(pad).c_str());
        EXPECT_EQ(std::string(line->FirstName), "Name" + std::to_string(pad));
      }
    }
  }
}

// The own line is set in state 2 with a call to pad 101, so the logon's call-information query
// fills its call record.
TEST_F(Logon, CallInformationOfTheOwnLine) {
  linksim::SimCall call;
  call.sessionId = 55;
  call.callerPad = 100;
  call.callerNumber = "100";
  call.calledPad = 101;
  call.calledNumber = "101";
  call.calledName = "Bob";
  pbx_.AddLine(Ext(100, "100", 2, "secret"));
  pbx_.SetCall(100, call);
  Connect();
  ASSERT_EQ(LogOn(u"100", u"secret", &session_), S_OK);
  CLineTable* table = Of(session_)->LineTable();
  {
    LineTableLock lock(*table);
    CLineRecord* own = table->GetByPad(100);
    ASSERT_NE(own, nullptr);
    // The call is found under key 101, the called pad, and the line's active call id has that same
    // value.
    CallRecord* found = own->FindCall(101);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->SessionID, 55);
    EXPECT_EQ(found->MyPad, 100);
    EXPECT_EQ(found->State, 2);
    EXPECT_STREQ(found->OtherName, "Bob");
    EXPECT_EQ(own->ActiveCallId, 101);
  }
  // Pad 0 and a pad that is not in the table are refused before anything is sent.
  EXPECT_EQ(session_->GetCallInfo(0), E_INVALIDARG);
  EXPECT_EQ(session_->GetCallInfo(999), E_INVALIDARG) << "a pad the table does not know";
  // The call is over: session id 0.
  pbx_.SetCall(100, linksim::SimCall{});
  EXPECT_EQ(session_->GetCallInfo(100), S_OK);
  SimRecord asked;
  // The logon itself already sent a 1024 query (see the first test), so the request from
  // GetCallInfo is waited for a second time. Its parameter is the pad asked about.
  ASSERT_TRUE(server_.WaitForCommand(1024, 1000, &asked));
  ASSERT_TRUE(server_.WaitForCommand(1024, 1000, &asked));
  EXPECT_EQ(asked.params.at(0).AsInt(), 100);
}

TEST_F(Logon, ServerCountsAreBoundedByTheirBlocks) {
  Connect();
  ASSERT_EQ(LogOn(u"100", u"secret", &session_), S_OK);
  CASession* s = Of(session_);
  // A count far beyond its block, and a negative one: nothing is applied.
  for (int32_t count : {1000, -1}) {
    CLinkParamList params;
    params.AddInt(1, count);
    const std::vector<uint8_t> one = SimPbx::LineRecord(Ext(150, "150"), true);
    params.Add(2, 4, static_cast<int32_t>(one.size()), one.data());
    // Rewind lets Process_GET_LINEINFO read from the first parameter, as it would for a received
    // answer.
    params.Rewind();
    s->Process_GET_LINEINFO(0, params);
    LineTableLock lock(*s->LineTable());
    EXPECT_EQ(s->LineTable()->GetByPad(150), nullptr) << count;
  }
  // A pad the table would have to grow to without bound.
  CLinkParamList params;
  params.AddInt(1, 1);
  // A record for a pad close to the int32 limit must not make the table grow past kMaxPad.
  const std::vector<uint8_t> huge = SimPbx::LineRecord(Ext(0x7FFFFFF0, "9"), true);
  params.Add(2, 4, static_cast<int32_t>(huge.size()), huge.data());
  params.Rewind();
  s->Process_GET_LINEINFO(0, params);
  LineTableLock lock(*s->LineTable());
  EXPECT_LE(s->LineTable()->Capacity(), CLineTable::kMaxPad);
}

// The request parameters of the line and call commands, as the server receives them.
TEST_F(Logon, CommandsSendTheirParameters) {
  Connect();
  ASSERT_EQ(LogOn(u"100", u"secret", &session_), S_OK);
  CASession* s = Of(session_);
  using P = std::vector<std::vector<uint8_t>>;
  // The lambdas give only the encoded bytes of an int or text parameter. The id passed is 0
  // because ids are compared on their own, by position.
  auto I = [](int32_t v) { return SimParam::Int(0, v).data; };
  auto T = [](const char* t) { return SimParam::Text(0, t).data; };
  // Four zero bytes are what a null pointer argument is sent as, in MAKECALL and MAKECALLEX.
  const std::vector<uint8_t> empty4(4, 0);
  int32_t stopOffset = -1, stamp = 0;
  const struct {
    const char* name;
    std::function<HRESULT()> call;
    int32_t code, location;
    P params;
  } rows[] = {
      {"MAKECALL", [&] { return s->Cmd_MAKECALL("200", 1, nullptr, 0); }, 1002, 100, {T("200"), I(1), empty4, I(0)}},
      {"MAKECALLEX", [&] { return s->Cmd_MAKECALLEX("200", 1, "", "77", 0, 2, '9'); }, 1002, 100,
       {T("200"), I(1), empty4, T("77"), I(0), I(2), I('9')}},
      {"ANSWER", [&] { return s->Cmd_ANSWER(5); }, 1003, 100, {I(5)}},
      {"DROPCALL", [&] { return s->Cmd_DROPCALL(5); }, 1004, 100, {I(5)}},
      {"REDIRECT", [&] { return s->Cmd_REDIRECT(5, "300", 1, "sub"); }, 1005, 100, {I(5), T("300"), I(1), T("sub")}},
      {"HOLD", [&] { return s->Cmd_HOLD(5, 1); }, 1006, 100, {I(5), I(1)}},
      {"RESET", [&] { return s->Cmd_RESET(101); }, 1007, 101, {}},
      {"RING", [&] { return s->Cmd_RING(1, 3); }, 1008, 100, {I(1), I(3)}},
      {"PLAY stop", [&] { return s->Cmd_PLAY(2, 1, "", "f.wav", 0, &stopOffset); }, 1009, 100,
       {I(2), I(1), T("ALL"), T("f.wav")}},
      {"PLAY at", [&] { return s->Cmd_PLAY(5, 1, "1", "f.wav", 800, nullptr); }, 1009, 100,
       {I(5), I(1), T("1"), T("f.wav"), I(800)}},
      {"RECORD", [&] { return s->Cmd_RECORD(1, 1, "#", "r.wav"); }, 1010, 100, {I(1), I(1), T("#"), T("r.wav")}},
      {"SIM_ONHOOK", [&] { return s->Cmd_SIM_ONHOOK(1); }, 1013, 100, {I(1)}},
      {"PUSH_URL", [&] { return s->Cmd_PUSH_URL(101, "http://x/"); }, 1020, 100, {I(101), T("http://x/")}},
      {"SET_USERDATA", [&] { return s->Cmd_SET_USERDATA(5, "data"); }, 1026, 100, {I(5), T("data")}},
      {"SERVERTIMESTAMP", [&] { return s->Cmd_GET_SERVERTIMESTAMP(&stamp); }, 1029, 0, {}},
      {"STOP_CALLRECORD", [&] { return s->Cmd_STOP_CALLRECORD(100); }, 1091, 100, {I(100)}},
      {"PAUSE_CALLRECORD", [&] { return s->Cmd_PAUSE_CALLRECORD(100); }, 1092, 100, {I(100)}},
      {"EXTCALL_UPDATE", [&] { return s->CMD_EXTCALL_UPDATE(); }, 1133, 100, {}},
      {"CLEAR_USERDATA", [&] { return s->CMD_CLEAR_USERDATA(5); }, 1154, 100, {I(5)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(row.call(), S_OK);
    SimRecord got;
    ASSERT_TRUE(server_.WaitForCommand(row.code, 1000, &got));
    EXPECT_EQ(got.location, row.location);
    ASSERT_EQ(got.params.size(), row.params.size());
    for (size_t i = 0; i < got.params.size(); ++i) {
      // Parameters are numbered from 0, in the order they were added.
      EXPECT_EQ(got.params[i].id, static_cast<int32_t>(i));
      EXPECT_EQ(got.params[i].data, row.params[i]) << "p" << i;
    }
  }
  // Values that the simulated PBX puts in its answers, read back through the out pointers.
  EXPECT_EQ(stopOffset, 4000);
  EXPECT_EQ(stamp, 1700000000);
  // SIM_CHARS waits for nothing.
  pbx_.SetSilent(1012, true);
  EXPECT_EQ(s->Cmd_SIM_CHARS("12#", 0), S_OK);
  SimRecord chars;
  ASSERT_TRUE(server_.WaitForCommand(1012, 1000, &chars));
  EXPECT_EQ(chars.location, 100);
  EXPECT_EQ(chars.params.at(0).AsText(), "12#");
}

// GetErrorInfo hands over the thread's error object and clears it, returning S_FALSE when there is
// none. The text is cleared first so that the caller sees it empty in that case.
HRESULT ErrorText(std::string* text) {
  ComPtr<IErrorInfo> info;
  const HRESULT hr = GetErrorInfo(0, info.GetAddressOf());
  text->clear();
  if (hr != S_OK) return hr;
  Bstr d;
  info->GetDescription(d.Out());
  *text = d.Utf8();
  return S_OK;
}

TEST_F(Logon, ResultsMapToHresultsAndTexts) {
  // A short response wait lets the silent row time out quickly.
  timing_.responseWaitMs = 300;
  SetSessionTiming(&timing_);
  Connect();
  ASSERT_EQ(LogOn(u"100", u"secret", &session_), S_OK);
  CASession* s = Of(session_);
  const struct {
    int32_t code, result;
    std::function<HRESULT()> call;
    HRESULT want;
    const char* text;
  } rows[] = {
      {1003, 3005, [&] { return s->Cmd_ANSWER(5); }, Hr(0x8004ACBD), "RESP_RC_INVALID_STATE"},
      {1003, 2, [&] { return s->Cmd_ANSWER(5); }, Hr(0x8004A102), "UNKNOWN"},
      {1004, 3005, [&] { return s->Cmd_DROPCALL(5); }, S_OK, nullptr},  // any result
      {1008, 3005, [&] { return s->Cmd_RING(1, 1); }, S_OK, nullptr},
      {1092, 1, [&] { return s->Cmd_PAUSE_CALLRECORD(100); }, Hr(0x8004A001), nullptr},
      {1092, 3005, [&] { return s->Cmd_PAUSE_CALLRECORD(100); }, Hr(0x8004ACBD), "RESP_RC_INVALID_STATE"},
      {1092, 5, [&] { return s->Cmd_PAUSE_CALLRECORD(100); }, Hr(0x8004A005), nullptr},
      {1092, 3109, [&] { return s->Cmd_PAUSE_CALLRECORD(100); }, Hr(0x8004AD25), nullptr},
      {1013, 3005, [&] { return s->Cmd_SIM_ONHOOK(1); }, S_OK, nullptr},
      {1133, 3005, [&] { return s->CMD_EXTCALL_UPDATE(); }, S_OK, nullptr},
      {1017, 3005, [&] { return s->Cmd_LOGOFF(); }, S_OK, nullptr},
      {1003, -1, [&] { return s->Cmd_ANSWER(5); }, Hr(0x8004A002), "Wait for ZidoVizu response timeout"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.code << " " << row.result);
    // Overrides from the row before are cleared first, so only this row's result applies.
    pbx_.ClearOverrides();
    if (row.result < 0) {
      pbx_.SetSilent(row.code, true);
    } else {
      pbx_.SetResult(row.code, row.result);
    }
    EXPECT_EQ(row.call(), row.want);
    if (row.text != nullptr) {
      std::string text;
      ASSERT_EQ(ErrorText(&text), S_OK);
      EXPECT_EQ(text, row.text);
    }
  }
  // The generic round trip reports a time-out as a bad response, without error information.
  pbx_.ClearOverrides();
  pbx_.SetSilent(1070, true);
  // Any error object left over is cleared first. The S_FALSE below then shows that SendCommand set
  // none.
  SetErrorInfo(0, nullptr);
  CLinkParamList none;
  EXPECT_EQ(s->SendCommand(1070, none), Hr(0x8004A003));
  std::string text;
  EXPECT_EQ(ErrorText(&text), S_FALSE);
  // The LOGOFF row in the table above has already cleared the own pad. A second LOGOFF still
  // returns S_OK.
  EXPECT_EQ(s->OwnPad(), 0) << "LOGOFF clears the own pad whatever the answer";
  EXPECT_EQ(s->Cmd_LOGOFF(), S_OK);
  // The shortcut: with the command-async option the marked commands do not wait for an answer.
  const std::function<HRESULT()> marked[] = {
      [&] { return s->Cmd_MAKECALL("200", 1, nullptr, 0); },
      [&] { return s->Cmd_MAKECALLEX("200", 1, nullptr, nullptr, 0, 0, 0); },
      [&] { return s->Cmd_ANSWER(5); },
      [&] { return s->Cmd_HOLD(5, 0); },
      [&] { return s->Cmd_PLAY(1, 1, nullptr, "f.wav", 0, nullptr); },
      [&] { return s->Cmd_RING(1, 1); },
      [&] { return s->Cmd_SIM_ONHOOK(1); },
      [&] { return s->Cmd_DROPCALL(5); },
      [&] {
        // Four bytes, the terminator included, matching the length passed.
        const char request[4] = "abc";
        return s->Cmd_START_CALLRECORD(0, 100, 4, request);
      },
      [&] { return s->Cmd_STOP_CALLRECORD(100); },
      [&] { return s->Cmd_PAUSE_CALLRECORD(100); },
  };
  // All marked commands go unanswered. With command-async on, each still returns S_OK at once,
  // while RECORD, which is not marked, times out.
  for (int32_t code : {1002, 1003, 1004, 1006, 1008, 1009, 1013, 1090, 1091, 1092}) pbx_.SetSilent(code, true);
  ASSERT_EQ(session_->put_EnableCommandAsync(VARIANT_TRUE), S_OK);
  for (size_t i = 0; i < std::size(marked); ++i) EXPECT_EQ(marked[i](), S_OK) << i;
  pbx_.SetSilent(1010, true);
  EXPECT_EQ(s->Cmd_RECORD(1, 1, "#", "r.wav"), Hr(0x8004A002)) << "RECORD is not marked";
  // Turned off again, so nothing that follows in this session skips its wait.
  ASSERT_EQ(session_->put_EnableCommandAsync(VARIANT_FALSE), S_OK);
}

// Answers whose parameters are not what the command reads.
TEST_F(Logon, UnusableAnswersGiveBadResponse) {
  Connect();
  ASSERT_EQ(LogOn(u"100", u"secret", &session_), S_OK);
  CASession* s = Of(session_);
  // The script replaces two answers with parameters of the wrong kind (a text where the timestamp
  // is read, and an oversized block for call information). Every other command goes to the
  // simulated PBX as usual.
  server_.SetScript([this](const SimRecord& c) -> std::vector<SimRecord> {
    if (c.code == 1029) return {linksim::MakeResponse(c, 0, {SimParam::Text(1, "noon")})};
    if (c.code == 1024)
      return {linksim::MakeResponse(c, 0, {SimParam::Block(1, 4, std::vector<uint8_t>(500, 0))})};
    return pbx_.Answer(c);
  });
  int32_t stamp = 0;
  EXPECT_EQ(s->Cmd_GET_SERVERTIMESTAMP(&stamp), Hr(0x8004A003));
  CallRecord record;
  EXPECT_EQ(s->Cmd_GET_CALLINFO(100, &record), Hr(0x8004A003));
  // A null record pointer is refused before anything is sent.
  EXPECT_EQ(s->Cmd_GET_CALLINFO(100, nullptr), E_INVALIDARG);
  EXPECT_EQ(s->Cmd_GET_LINEINFO(101, 1), S_OK) << "one line, one answer";
}

TEST_F(Logon, RoutingAnswerSizeFollowsTheServerGeneration) {
  // The same routing answer is sent at two server versions. The sent block's size depends on the
  // version.
  for (const auto& [raw, size] : {std::pair{0x2513, 540u}, std::pair{0x2730, 548u}}) {
    OwnPbx own(raw, {Ext(120, "120")});
    ASSERT_EQ(own.LogOn(u"120"), S_OK);
    CASession* session = Of(own.session);
    // The action's first byte is 7, and it shows up at offset 24 of the block that is sent.
    const uint8_t action[516] = {7};
    EXPECT_EQ(session->Cmd_DDR_RESPONSE(120, 77, action, 9), S_OK);
    // A null action is refused with E_POINTER. The record checked next carries sequence id 77, the
    // first call's, which is sent as the command's sequence id.
    EXPECT_EQ(session->Cmd_DDR_RESPONSE(120, 78, nullptr, 9), E_POINTER);
    SimRecord sent;
    ASSERT_TRUE(own.server.WaitForCommand(1047, 1000, &sent));
    EXPECT_EQ(sent.sequenceId, 77);
    EXPECT_EQ(sent.location, 120);
    ASSERT_EQ(sent.params.size(), 1u);
    EXPECT_EQ(sent.params[0].type, 4);
    EXPECT_EQ(sent.params[0].data.size(), size) << std::hex << raw;
    EXPECT_EQ(sent.params[0].data.at(24), 7);
  }
}

// The rights of the service objects, with the configuration objects installed as the module
// installs them when it is loaded.
TEST_F(Logon, ServiceObjectRights) {
  // Installs the configuration objects before logon, as the module does when it is loaded, so the
  // rights checks can read them.
  InstallConfigurationObjects();
  Connect();
  ASSERT_EQ(LogOn(u"100", u"secret", &session_), S_OK);
  ComPtr<IDispatch> service;
  // Service types outside the known range are refused with their own code.
  EXPECT_EQ(session_->GetServiceObj(static_cast<A_SERVICE_TYPE>(7), service.GetAddressOf()), Hr(0x8004A008));
  EXPECT_EQ(session_->GetServiceObj(static_cast<A_SERVICE_TYPE>(-1), service.GetAddressOf()), Hr(0x8004A008));
  const struct {
    int32_t raw, lineType;
    A_SERVICE_TYPE service;
    HRESULT want;
  } rows[] = {
      {0x2730, 1, A_SERVICE_CALLCONTROL, S_OK},      {0x2730, 6, A_SERVICE_CALLCONTROL, Hr(0x8004A009)},
      {0x2730, 1, A_SERVICE_DDR, Hr(0x8004A009)},    {0x2730, 4, A_SERVICE_DDR, S_OK},
      {0x2730, 4, A_SERVICE_APC, S_OK},              {0x2730, 6, A_SERVICE_APC, S_OK},
      {0x2730, 1, A_SERVICE_APC, Hr(0x8004A009)},    {0x2520, 4, A_SERVICE_APC, Hr(0x8004A009)},
      {0x2520, 6, A_SERVICE_APC, S_OK},              {0x2730, 1, A_SERVICE_SYSCFG, S_OK},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << row.raw << " line type " << row.lineType << " service "
                                      << row.service);
    SimLine line = Ext(120, "120");
    line.type = row.lineType;
    OwnPbx own(row.raw, {line});
    ASSERT_EQ(own.LogOn(u"120"), S_OK);
    // ReleaseAndGetAddressOf releases the service object of the row before.
    EXPECT_EQ(own.session->GetServiceObj(row.service, service.ReleaseAndGetAddressOf()), row.want);
  }
}

TEST_F(Logon, StoppedMulticastMovesMonitoringToTcp) {
  Connect();
  ASSERT_EQ(LogOn(u"100", u"secret", &session_), S_OK);
  CASession* s = Of(session_);
  EXPECT_FALSE(s->RtmOverTcp());
  // Signals that the UDP monitoring stopped, then polls up to five seconds for the session to
  // switch to TCP.
  s->Link()->link->UdpStoppedEvent().Set();
  for (int i = 0; i < 500 && !s->RtmOverTcp(); ++i) platform::win::CurrentClock().SleepMs(10);
  EXPECT_TRUE(s->RtmOverTcp());
}

TEST_F(Logon, HeartbeatAndLineEventsReachTheSink) {
  timing_.heartbeatMs = 100;
  SetSessionTiming(&timing_);
  pbx_.AddLine(Ext(100, "100", 2, "secret"));
  Connect();
  ASSERT_EQ(LogOn(u"100", u"secret", &session_), S_OK);
  Sink sink;
  DWORD cookie = 0;
  Advise(session_.Get(), &sink, &cookie);
  EXPECT_TRUE(sink.WaitFor(A_HEARTBEAT_EVENT, 5000));
  ASSERT_TRUE(server_.SendEvent(5000, 100));
  Sink::Heard line{};
  ASSERT_TRUE(sink.WaitFor(A_LINE_STATE_CHANGED, 5000, &line));
  EXPECT_EQ(line.pad, 100);
  EXPECT_EQ(line.prev, 2);
  EXPECT_EQ(line.cur, 0);
  // With the line filter off the event is not fired, the heartbeat still is.
  ASSERT_EQ(session_->put_EventFilter1(0), S_OK);
  ASSERT_TRUE(server_.SendEvent(5000, 100));
  ASSERT_TRUE(server_.SendEvent(5000, 100));
  const size_t beats = sink.Count(A_HEARTBEAT_EVENT);
  ASSERT_TRUE(sink.WaitForCount(A_HEARTBEAT_EVENT, beats + 2, 5000));
  EXPECT_EQ(sink.Count(A_LINE_STATE_CHANGED), 1u);
  ASSERT_EQ(session_->Dispose(), S_OK);
  session_.Reset();
  // After Dispose and release, the sink's count is back to 0, so every reference the connection
  // point took was given back.
  EXPECT_EQ(sink.Refs(), 0u) << "the session let go of its sink";
}

TEST_F(Logon, ARingReachesTheSinkAsACallEventThenALineEvent) {
  pbx_.AddLine(Ext(100, "100", 0, "secret"));
  Connect();
  ASSERT_EQ(LogOn(u"100", u"secret", &session_), S_OK);
  Sink sink;
  DWORD cookie = 0;
  Advise(session_.Get(), &sink, &cookie);
  SimCall call;
  call.sessionId = 5;
  call.callerPad = 101;
  call.callerNumber = "101";
  call.calledPad = 100;
  ASSERT_TRUE(pbx_.SendRing(100, call));
  ASSERT_TRUE(sink.WaitFor(A_LINE_STATE_CHANGED, 5000));
  std::vector<std::string> heard;
  for (const Sink::Heard& h : sink.All())
    if (h.type == A_CALL_STATE_CHANGED || h.type == A_LINE_STATE_CHANGED)
      heard.push_back((h.type == A_CALL_STATE_CHANGED ? "call " : "line ") + std::to_string(h.pad) + " " +
                      std::to_string(h.prev) + ">" + std::to_string(h.cur));
  EXPECT_EQ(heard, (std::vector<std::string>{"call 101 15>15", "line 100 0>15"}));
  // The call is on the line's record; the caller hanging up ends it.
  ASSERT_TRUE(pbx_.SendCallDrop(100, 101));
  ASSERT_TRUE(pbx_.SendStateChange(100, 0, 0, ""));
  ASSERT_TRUE(sink.WaitForCount(A_LINE_STATE_CHANGED, 2, 5000));
  std::vector<int32_t> calls;
  for (const Sink::Heard& h : sink.All())
    if (h.type == A_CALL_STATE_CHANGED) calls.push_back(h.cur);
  EXPECT_EQ(calls, (std::vector<int32_t>{15, 13}));
  ASSERT_EQ(session_->Dispose(), S_OK);
  session_.Reset();
}

TEST_F(Logon, EventsReachTheThreePointsInOrderAndUnadviseWorksFromAnyThread) {
  timing_.heartbeatMs = 100;
  SetSessionTiming(&timing_);
  Connect();
  ASSERT_EQ(LogOn(u"100", u"secret", &session_), S_OK);
  Log log;
  SinkDispatch dispatch(log);
  Sink2Ex ex(log);
  Sink2 plain(log);
  DWORD cookies[3] = {};
  // Advised in the reverse of the firing order.
  Advise(session_.Get(), static_cast<IDispatch*>(&dispatch), &cookies[0], IID_IAEventNotification);
  Advise(session_.Get(), &ex, &cookies[1], IID_IAEventNotification2Ex);
  Advise(session_.Get(), &plain, &cookies[2], IID_IAEventNotification2);
  EXPECT_NE(cookies[0], cookies[1]);
  // Six lines are two heartbeats' worth across the three sinks, so at least one whole heartbeat is
  // logged.
  ASSERT_TRUE(log.WaitForCount(6, 5000));
  const std::string client = std::to_string(Of(session_)->ClientHandle());
  EXPECT_NE(client, "0");
  std::vector<std::string> lines = log.Lines();
  // A heartbeat goes to all three, in this order (DISPATCH_METHOD 1, locale 1024, the value empty).
  const size_t first = std::find(lines.begin(), lines.end(), "2 0") - lines.begin();
  ASSERT_LE(first + 3, lines.size());
  EXPECT_EQ(lines[first + 1], "2ex " + client + " 0");
  EXPECT_EQ(lines[first + 2], "disp 1 1024 1 0 0");
  ComPtr<IEnumConnections> connections;
  ComPtr<IConnectionPoint> point = Point(session_.Get(), IID_IAEventNotification);
  ASSERT_EQ(point->EnumConnections(connections.GetAddressOf()), S_OK);
  CONNECTDATA data[2] = {};
  ULONG fetched = 0;
  // Next adds a reference to each connection it returns. Releasing it lets the dispatch sink's
  // count reach 0 below.
  connections->Next(2, data, &fetched);
  ASSERT_EQ(fetched, 1u);
  EXPECT_EQ(data[0].dwCookie, cookies[0]);
  data[0].pUnk->Release();
  connections.Reset();
  // Taken off on another thread: the dispatch sink hears nothing more and is let go at once.
  std::thread([&] {
    // Unadvise from a thread other than the one that advised. A second call with the same cookie
    // finds no connection.
    EXPECT_EQ(point->Unadvise(cookies[0]), S_OK);
    EXPECT_EQ(point->Unadvise(cookies[0]), CONNECT_E_NOCONNECTION);
  }).join();
  // A call already under way when the sink went may still end; the next heartbeats may not reach it.
  ASSERT_TRUE(log.WaitForCount(log.Lines().size() + 3, 5000));
  // From here on, four more lines must all come from the two sinks still advised, and the dispatch
  // sink must already be released.
  const size_t before = log.Lines().size();
  ASSERT_TRUE(log.WaitForCount(before + 4, 5000));
  EXPECT_EQ(dispatch.Refs(), 0u);
  size_t dispatched = 0;
  for (size_t i = before; i < log.Lines().size(); ++i) dispatched += log.Lines()[i].rfind("disp", 0) == 0;
  EXPECT_EQ(dispatched, 0u);
  ASSERT_EQ(session_->Dispose(), S_OK);
  point.Reset();  // a connection point holds its session
  session_.Reset();
  EXPECT_EQ(plain.Refs(), 0u);
  EXPECT_EQ(ex.Refs(), 0u);
}

TEST_F(Logon, ASinkOfASingleThreadedApartmentIsCalledOnItsOwnThread) {
  timing_.heartbeatMs = 100;
  SetSessionTiming(&timing_);
  Connect();
  ASSERT_EQ(LogOn(u"100", u"secret", &session_), S_OK);
  Log log;
  SinkDispatch sink(log);
  // `heard` and `sta` are written on the apartment thread and read after the join, which orders
  // those accesses.
  bool heard = false;
  std::thread::id sta;
  std::thread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    sta = std::this_thread::get_id();
    DWORD cookie = 0;
    // Advised from inside the single-threaded apartment, so the session must bring each call onto
    // that thread.
    Advise(session_.Get(), static_cast<IDispatch*>(&sink), &cookie, IID_IAEventNotification);
    // The apartment's pending calls run only while it pumps. Two lines are needed to show that
    // more than one call got through.
    heard = platform::com::PumpUntil([&] { return log.Lines().size() >= 2; }, 5000);
    EXPECT_EQ(Point(session_.Get(), IID_IAEventNotification)->Unadvise(cookie), S_OK);
    // Runs the calls still queued, such as releases after Unadvise, before the apartment is
    // closed.
    platform::com::PumpPending();
    CoUninitialize();
  }).join();
  EXPECT_TRUE(heard);
  EXPECT_EQ(sink.thread.load(), sta);
  // The first call that reached the sink was a heartbeat, with the same form as in the three-point
  // test.
  EXPECT_EQ(log.Lines().at(0), "disp 1 1024 1 0 0");
  EXPECT_EQ(sink.Refs(), 0u);
}

// A sink that drops the last reference to its session from inside a notification.
class ReleasingSink final : public LogSink<IAEventNotification2> {
 public:
  using LogSink::LogSink;
  HRESULT VCEvent(A_EVENT_TYPE type, VARIANT) override {
    std::lock_guard<std::mutex> g(mu);
    // Drops the session on the first event only, from the event thread. `held` is guarded because
    // the test thread fills it after Advise.
    if (held) {
      held.Reset();
      log_.Add("released on " + std::to_string(type));
    }
    return S_OK;
  }
  REFIID Iid() const override { return IID_IAEventNotification2; }
  std::mutex mu;
  ComPtr<IASession> held;
};

TEST_F(Logon, ASessionReleasedByItsOwnSinkEndsCleanly) {
  timing_.heartbeatMs = 100;
  SetSessionTiming(&timing_);
  Connect();
  ASSERT_EQ(LogOn(u"100", u"secret", &session_), S_OK);
  Log log;
  ReleasingSink sink(log);
  DWORD cookie = 0;
  Advise(session_.Get(), &sink, &cookie);
  {
    std::lock_guard<std::mutex> g(sink.mu);
    // The sink now holds the only reference, so its release inside the notification ends the
    // session.
    sink.held = std::move(session_);
  }
  ASSERT_TRUE(log.WaitForCount(1, 5000));
  SimRecord logoff;
  ASSERT_TRUE(server_.WaitForCommand(1017, 5000, &logoff));
  EXPECT_EQ(logoff.location, 100);
  // The event thread ends by itself and takes the link with it.
  for (int i = 0; i < 500 && server_.OpenConnections() != 0; ++i) platform::win::CurrentClock().SleepMs(10);
  EXPECT_EQ(server_.OpenConnections(), 0u);
  EXPECT_EQ(SessionCount(), 0);
  EXPECT_EQ(sink.Refs(), 0u);
}

// A softphone core whose start gives a chosen result.
class StubSoftphone final : public ISoftphoneWrapper {
 public:
  // Counts the starts. The core runs only when the chosen result is 0, and that result is returned
  // as it stands.
  HRESULT Initialize() override {
    ++starts;
    running = start == 0;
    return start;
  }
  void Uninitialize() override {
    running = false;
    attached = nullptr;
  }
  bool Started() override { return running; }
  void Attach(CASession* session) override { attached = session; }
  // Records the extension, interval and flag of each registration. The rows compare the flag with
  // the PBX's keep-alive setting.
  HRESULT KeepAliveRegister(const char* extension, int32_t, uint32_t, int32_t interval, int32_t flag) override {
    registrations.push_back(std::string(extension) + " " + std::to_string(interval) + " " + std::to_string(flag));
    return S_OK;
  }
  HRESULT start = 0;
  int starts = 0;
  bool running = false;
  CASession* attached = nullptr;
  std::vector<std::string> registrations;
};

TEST_F(Logon, IpExtensionStartsItsSoftphone) {
  StubSoftphone phone;
  bool services = false;
  std::vector<std::pair<uint32_t, uint32_t>> interfaces;
  // The platform hooks capture locals of this test. They are replaced by an empty SessionPlatform
  // at the end, before those locals go.
  SessionPlatform platform;
  platform.softphone = [&]() -> ISoftphoneWrapper* { return &phone; };
  platform.pbxServicesRunning = [&] { return services; };
  platform.interfaces = [&] { return interfaces; };
  SetSessionPlatform(platform);
  Connect();
  const struct {
    const char* name;
    HRESULT start;
    bool services;
    bool localSubnet;
    int32_t keepAlive;
    HRESULT want;
    size_t registrations;
  } rows[] = {
      {"started, loopback is never local", 0, false, false, 0, S_OK, 1},
      {"started on the local subnet, keep-alive off", 0, false, true, 0, S_OK, 0},
      {"started on the local subnet, keep-alive on", 0, false, true, 1, S_OK, 1},
      {"PBX service on this computer", 0, true, false, 1, Hr(0x8004B48A), 0},
      {"start result 1", 1, false, false, 1, Hr(0x8004B489), 0},
      {"start result 2", 2, false, false, 1, Hr(0x8004B48C), 0},
      {"start result 3", 3, false, false, 1, Hr(0x8004B48D), 0},
      {"core without the function", E_NOTIMPL, false, false, 1, Hr(0x8004B48B), 0},
      {"core not loaded", E_HANDLE, false, false, 1, Hr(0x8004B490), 0},
      {"start raised an exception", 5, false, false, 1, E_FAIL, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    phone.start = row.start;
    phone.registrations.clear();
    services = row.services;
    interfaces.clear();
    // An interface address and mask in network byte order. Its subnet is what the rows call local.
    if (row.localSubnet) interfaces.push_back({htonl(0x7F000002), htonl(0xFF000000)});
    pbx_.SetKeepAlive(row.keepAlive);
    ComPtr<IASession> s;
    EXPECT_EQ(LogOn(u"100", u"secret", &s, A_LOGON_TYPE_IPEXT), row.want);
    EXPECT_EQ(phone.registrations.size(), row.registrations);
    if (row.registrations == 1) {
      EXPECT_EQ(phone.registrations[0], "100 30 " + std::to_string(row.keepAlive));
    }
    // A failed logon leaves no session and no running core.
    if (FAILED(row.want)) {
      EXPECT_FALSE(phone.running) << "a failed logon leaves no softphone";
      EXPECT_EQ(s.Get(), nullptr);
      EXPECT_EQ(SessionCount(), 0);
      continue;
    }
    EXPECT_TRUE(phone.running);
    EXPECT_EQ(phone.attached, Of(s));
    ComPtr<IDispatch> ddr;
    // An IP extension session is refused the routing service.
    EXPECT_EQ(s->GetServiceObj(A_SERVICE_DDR, ddr.GetAddressOf()), Hr(0x8004A009));
    ASSERT_EQ(s->Dispose(), S_OK);
    EXPECT_FALSE(phone.running) << "Dispose stops the softphone";
  }
  SetSessionPlatform(SessionPlatform{});
}

TEST_F(Logon, ALinkBreakIsReportedOnceWithTheProbesOutcome) {
  // The row that stops the server runs last, since the fixture's server is not restarted.
  for (const bool serverBack : {true, false}) {
    SCOPED_TRACE(serverBack ? "the probe is answered" : "the server is gone");
    Connect();
    ASSERT_EQ(LogOn(u"100", u"secret", &session_), S_OK);
    Sink sink;
    DWORD cookie = 0;
    Advise(session_.Get(), &sink, &cookie);
    if (serverBack) {
      // Drop(true) breaks the link but keeps the server listening, so the probe is answered. Stop
      // leaves nothing to answer it, and the values 1002 and 1001 tell the two apart.
      server_.Drop(true);
    } else {
      server_.Stop();
    }
    Sink::Heard fail{};
    ASSERT_TRUE(sink.WaitFor(A_COMMUNICATION_FAIL, 10000, &fail));
    EXPECT_EQ(fail.value, serverBack ? 1002 : 1001);
    if (serverBack) {
      SimRecord probe;
      ASSERT_TRUE(server_.WaitForCommand(1048, 1000, &probe));
      // The logon's version query also has code 1048, so the probe is the second one. It carries
      // sequence id 0.
      ASSERT_TRUE(server_.WaitForCommand(1048, 1000, &probe)) << "the probe follows the logon's version query";
      EXPECT_EQ(probe.sequenceId, 0);
    }
    // Counted after the probe, so a second failure report during recovery would show.
    EXPECT_EQ(sink.Count(A_COMMUNICATION_FAIL), 1u);
    ASSERT_EQ(session_->Dispose(), S_OK);
    session_.Reset();
    ASSERT_EQ(access_->Disconnect(), S_OK);
  }
}

// The threads of this process as the kernel counts them: a thread that has finished is gone from
// the count whether or not it was joined.
size_t LiveThreads() {
  size_t n = 0;
  // Each entry of /proc/self/task is one thread of this process.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Dispatch sinks that end their session from inside the first notification of one kind, by
// Dispose or by dropping the last reference to it, and count the notifications that come after.
struct Ending {
  // kWaiting becomes kEnding through a compare-exchange, so only one call of either sink ends the
  // session. kEnded makes every later call count as late.
  enum State { kWaiting, kEnding, kEnded };
  Ending(int32_t trigger, bool dispose, bool awaitQueued)
      : trigger(trigger), dispose(dispose), awaitQueued(awaitQueued) {}
  const int32_t trigger;
  const bool dispose;
  // Ends only once another call waits in the sink's apartment (one the ending must stop).
  const bool awaitQueued;
  // Holds a copy (Dispose rows) or the only reference (release rows). It is written by the client
  // before Advise, so the sinks read it after the write.
  ComPtr<IASession> session;  // set before the sinks are advised, touched by them after
  std::atomic<int> state{kWaiting};
  std::atomic<int> late{0};
  HRESULT disposed = E_UNEXPECTED;
  std::atomic<std::thread::id> thread{};
};

class EndingSink final : public LogSink<IDispatch> {
 public:
  EndingSink(Log& log, Ending& ending) : LogSink(log), ending_(ending) {}
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*, EXCEPINFO*, UINT*) override {
    // Any call after the end is counted, and the test expects none.
    if (ending_.state.load() == Ending::kEnded) {
      ending_.late.fetch_add(1);
      return S_OK;
    }
    // A call that the ending itself lets in (its waits run this apartment's calls) is still before
    // the end.
    int expected = Ending::kWaiting;
    // A call counts only if it has two arguments, the type is the trigger and it wins the change
    // from kWaiting. Other calls, including one that the ending lets in while in kEnding, return
    // at once.
    if (p == nullptr || p->cArgs != 2 || p->rgvarg[1].lVal != ending_.trigger ||
        !ending_.state.compare_exchange_strong(expected, Ending::kEnding))
      return S_OK;
    if (ending_.awaitQueued) {
      // A heartbeat comes every few milliseconds; one queued already keeps the event thread
      // waiting for it, and then no new one shows.
      pollfd queued{platform::com::ApartmentFd(), POLLIN, 0};
      ::poll(&queued, 1, 200);
    }
    if (ending_.dispose) {
      // Dispose's result is kept for the test thread, which reads it after the "ended" line.
      // Otherwise the reset drops the last reference.
      ending_.disposed = ending_.session->Dispose();
    } else {
      ending_.session.Reset();
    }
    // Thread and state are stored before the log line, and the test reads both after seeing that
    // line.
    ending_.thread = std::this_thread::get_id();
    ending_.state.store(Ending::kEnded);
    log_.Add("ended");
    return S_OK;
  }
  REFIID Iid() const override { return IID_IAEventNotification; }

 private:
  Ending& ending_;
};

// A client ends its session from inside an event while events keep coming, in a single-threaded
// apartment (the event is marshaled into it and the firing thread waits for the handler) and in
// the multithreaded one (the handler runs on the firing thread), for an event of the event thread
// and one of the asynchronous-response thread: the ending returns, no sink hears anything after
// it (a second sink would hear the same event next), and every thread of the session finishes.
TEST_F(Logon, ASessionEndedInsideAnEventReturnsAndLeavesNoThread) {
  // Heartbeats every 5 ms keep events arriving while the session ends. Connect is done once for
  // all eight combinations.
  timing_.heartbeatMs = 5;
  SetSessionTiming(&timing_);
  Connect();
  for (const int32_t trigger : {A_LINE_STATE_CHANGED, A_ASYNCCMD_RESPONSE_EVENT2}) {
    for (const bool sta : {true, false}) {
      for (const bool dispose : {true, false}) {
        SCOPED_TRACE(std::string(trigger == A_LINE_STATE_CHANGED ? "line event" : "asynchronous result") +
                     (sta ? ", single-threaded" : ", multithreaded") + (dispose ? ", Dispose" : ", release"));
        // Counted before this combination's threads start. The expected count below adds only the
        // feeder and the apartment thread.
        const size_t threadsBefore = LiveThreads();
        Log log;
        // The event thread's heartbeats go on while the asynchronous result is handled.
        Ending ending(trigger, dispose, sta && trigger == A_ASYNCCMD_RESPONSE_EVENT2);
        EndingSink first(log, ending), second(log, ending);
        std::atomic<bool> stop{false};
        std::atomic<bool> loggedOn{false};
        // The client logs on, hands its session to the sinks and advises them, and for the
        // asynchronous result sends a message-waiting update (its answer comes back that way).
        auto client = [&] {
          ComPtr<IASession> session;
          ASSERT_EQ(LogOn(u"100", u"secret", &session), S_OK);
          ComPtr<IConnectionPoint> point = Point(session.Get(), IID_IAEventNotification);
          ASSERT_NE(point.Get(), nullptr);
          CASession* s = Of(session);
          // In Dispose rows the client's copy is released below and the sinks keep theirs. In
          // release rows the sinks hold the only reference.
          if (dispose) {
            ending.session = session;
          } else {
            ending.session = std::move(session);
          }
          DWORD cookies[2] = {};
          ASSERT_EQ(point->Advise(static_cast<IDispatch*>(&first), &cookies[0]), S_OK);
          ASSERT_EQ(point->Advise(static_cast<IDispatch*>(&second), &cookies[1]), S_OK);
          point.Reset();
          if (trigger == A_ASYNCCMD_RESPONSE_EVENT2) {
            // The message-waiting update's answer returns as an asynchronous response event, which
            // triggers the ending.
            EXPECT_EQ(s->CMD_MWI_UPDATE("1/2"), S_OK);
          }
          session.Reset();
          loggedOn.store(true);
        };
        // A single-threaded client runs its apartment's calls until told to stop.
        std::thread apartment;
        if (sta) {
          apartment = std::thread([&] {
            ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            client();
            // Pumps so that marshaled events and the ending run on this thread until the test says
            // stop.
            platform::com::PumpUntil([&] { return stop.load(); }, 60000);
            CoUninitialize();
          });
        } else {
          client();
        }
        // Line events from the server besides the heartbeats.
        std::thread feeder([&] {
          while (!stop.load()) {
            // Line events are sent only after logon, every 2 ms, so a line event can trigger and
            // more can follow the end.
            if (loggedOn.load()) server_.SendEvent(5000, 100);
            platform::win::CurrentClock().SleepMs(2);
          }
        });
        if (!log.WaitForCount(1, 20000)) {
          // The client is stuck inside its handler: nothing can be unwound from here.
          ADD_FAILURE() << "the handler's " << (dispose ? "Dispose" : "release") << " did not return";
          std::fflush(stdout);
          // Leaves at once without unwinding, since a handler still blocked would keep its threads
          // and stack objects in use.
          std::_Exit(1);
        }
        if (dispose) {
          EXPECT_EQ(ending.disposed, S_OK);
        }
        // Called on the apartment's own thread, or else on the firing thread.
        if (sta) {
          EXPECT_EQ(ending.thread.load(), apartment.get_id());
        } else {
          EXPECT_NE(ending.thread.load(), std::this_thread::get_id());
        }
        SimRecord logoff;
        EXPECT_TRUE(server_.WaitForCommand(1017, 5000, &logoff)) << "the session logged off";
        // The session's threads finish by themselves; the apartment's thread and the feeder remain.
        const size_t expected = threadsBefore + 1 + (sta ? 1 : 0);
        const uint64_t deadline = platform::win::DeadlineAfter(10000);
        while (LiveThreads() > expected && platform::win::CurrentClock().NowMs() < deadline)
          platform::win::CurrentClock().SleepMs(10);
        EXPECT_EQ(LiveThreads(), expected) << "the session's threads finished";
        stop.store(true);
        feeder.join();
        if (apartment.joinable()) apartment.join();
        // Drops the copy kept in Dispose rows, after every thread that could read it has finished.
        ending.session.Reset();
        EXPECT_EQ(ending.late.load(), 0) << "no event after the end";
        EXPECT_EQ(first.Refs(), 0u) << "the session let go of its sinks";
        EXPECT_EQ(second.Refs(), 0u);
        EXPECT_EQ(SessionCount(), 0);
      }
    }
  }
}

}  // namespace
