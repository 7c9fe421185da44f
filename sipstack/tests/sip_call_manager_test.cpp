#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "AAssert.h"
#include "ATimer.h"
#include "SipCallManager.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipProfile.h"
#include "SipScan.h"
#include "platform/win/win32.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "sip_log_record.h"

namespace {

using platform::win::VirtualClock;

bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// What the calls of a test manager were handed, in order: "<uid> <event code>".
struct Journal {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(e);
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    out.swap(events);
    return out;
  }
};

class TestCall : public CSipCall {
 public:
  explicit TestCall(Journal& j) : CSipCall(nullptr), journal_(j) {}
  int32_t HandleEvent(CSipEvt* msg, CSipCallManager*) override {
    journal_.Add(std::to_string(m_Uid) + " " + std::to_string(msg->m_EvtCode));
    return 0;
  }

 private:
  Journal& journal_;
};

// Debug output and raised assertions of the stack while it lives.
class DebugRecord {
 public:
  DebugRecord() {
    prevAssert_ = vexa::SetAssertHook([this](const vexa::RaisedAssertion&) { ++raises; });
    prevDebug_ = platform::win::SetDebugOutputHook([this](std::string_view t) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.emplace_back(t);
    });
  }
  ~DebugRecord() {
    vexa::SetAssertHook(std::move(prevAssert_));
    platform::win::SetDebugOutputHook(std::move(prevDebug_));
  }
  int Count(const std::string& line) {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(std::count(lines_.begin(), lines_.end(), line));
  }
  // The position of the first `line`, or -1.
  int IndexOf(const std::string& line) {
    std::lock_guard<std::mutex> g(mu_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i] == line) return static_cast<int>(i);
    }
    return -1;
  }
  std::atomic<int> raises{0};

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  vexa::AssertHook prevAssert_;
  platform::win::DebugOutputHook prevDebug_;
};

struct Datagram {
  std::string text;
  uint32_t addr;
  uint16_t port;  // host order
};

// A call with the real state machine that keeps its line events and notes whether its lock was
// held when it was handed one.
class RealCall : public CSipCall {
 public:
  RealCall() : CSipCall(nullptr) {}
  void OnLineEvtNotify(CLineEvt* evt) override {
    lockedWhenNotified = lockedWhenNotified || GetOwnerThreadId() == GetCurrentThreadId();
    if (onEvent) onEvent(*this, *evt);
    events.push_back(evt->code);
    delete evt;
  }
  std::vector<int32_t> events;
  bool lockedWhenNotified = false;
  std::function<void(RealCall&, CLineEvt&)> onEvent;
};

// An owner's event queue, taken from on a thread of the owner's.
class OwnerQueue {
 public:
  void Push(CLineEvt* evt) {
    std::lock_guard<std::mutex> g(mu_);
    q_.emplace_back(evt);
    cv_.notify_all();
  }
  std::unique_ptr<CLineEvt> Take() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !q_.empty(); });
    std::unique_ptr<CLineEvt> e = std::move(q_.front());
    q_.pop_front();
    return e;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<CLineEvt>> q_;
};

// A call whose line events go to its owner's queue.
class QueuedCall : public CSipCall {
 public:
  explicit QueuedCall(OwnerQueue& q) : CSipCall(nullptr), q_(q) {}
  void OnLineEvtNotify(CLineEvt* evt) override { q_.Push(evt); }

 private:
  OwnerQueue& q_;
};

// A test owner: its factory makes TestCalls (or nothing), and its datagrams are captured unless
// it is told to send them.
class TestManager : public CSipCallManager {
 public:
  using CSipCallManager::CSipCallManager;
  using CSipCallManager::SetNextUid;
  ~TestManager() override { Shutdown(); }

  CSipCall* CreateCall(CCallParam* param) override {
    ++made;
    if (auto* p = dynamic_cast<CNewCallParam*>(param)) lastParamFlags = p->flags, lastParamMsg = p->pMsg;
    if (refuse) return nullptr;
    if (queueTo != nullptr) return new QueuedCall(*queueTo);
    if (!realCalls) return new TestCall(journal);
    auto* c = new RealCall();
    c->onEvent = onEvent;
    lastReal = c;
    return c;
  }
  int32_t SendDatagram(SOCKET s, const char* text, int32_t len, const sockaddr_in& dest) override {
    {
      std::lock_guard<std::mutex> g(mu);
      sent.push_back(
          {std::string(text, static_cast<size_t>(len)), dest.sin_addr.s_addr, ntohs(dest.sin_port)});
    }
    return realSend ? CSipCallManager::SendDatagram(s, text, len, dest) : len;
  }
  std::vector<Datagram> Sent() {
    std::lock_guard<std::mutex> g(mu);
    return sent;
  }

  Journal journal;
  std::atomic<int> made{0};
  bool refuse = false;
  OwnerQueue* queueTo = nullptr;
  bool realCalls = false;
  RealCall* lastReal = nullptr;
  std::function<void(RealCall&, CLineEvt&)> onEvent;
  bool realSend = false;
  uint8_t lastParamFlags = 0xFF;
  CSipEvt* lastParamMsg = nullptr;
  std::mutex mu;
  std::vector<Datagram> sent;
};

// A retransmission time-out that names `call`, as the timers post it.
CSipEvt* TimeoutFor(CSipCall* call) {
  auto* e = new CSipEvt;
  e->m_EvtCode = SIP_EVT_TIME_OUT;
  e->m_pCall = call;
  return e;
}

std::string Request(const std::string& method, const std::string& callId, const std::string& fromTag,
                    int cseq = 1) {
  std::string from = "From: <sip:100@192.0.2.5>" + (fromTag.empty() ? std::string() : ";tag=" + fromTag);
  return method +
         " sip:200@192.0.2.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 192.0.2.5:5060;branch=z9hG4bK-1\r\n" +
         from + "\r\nTo: <sip:200@192.0.2.1>\r\nCall-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) +
         " " + method + "\r\nUser-Agent: tester\r\nContent-Length: 0\r\n\r\n";
}

// `text` with its To header replaced by `to` ("" drops it).
std::string WithTo(std::string text, const std::string& to) {
  const std::string line = "To: <sip:200@192.0.2.1>\r\n";
  return text.replace(text.find(line), line.size(), to.empty() ? "" : to + "\r\n");
}

// `text` with the header `line` added before its Content-Length.
std::string WithHeader(std::string text, const std::string& line) {
  return text.insert(text.find("Content-Length:"), line + "\r\n");
}

std::string Response(int status, const std::string& callId, const std::string& fromTag) {
  std::string from = "From: <sip:200@192.0.2.1>" + (fromTag.empty() ? std::string() : ";tag=" + fromTag);
  return "SIP/2.0 " + std::to_string(status) +
         " OK\r\n"
         "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-2\r\n" +
         from + "\r\nTo: <sip:100@192.0.2.5>;tag=r1\r\nCall-ID: " + callId +
         "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

// Routing without threads or sockets: messages are parsed here and handed to RouteEvent.
class RoutingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SipKeywordsCreate();
    SetSipNameLookup([](const std::string&) { return kSipAddrNone; });
  }
  void TearDown() override { SetSipNameLookup(nullptr); }

  // Parses and routes `text` as if it came from `source`:5070 to local port `localPort`.
  void Route(const std::string& text, uint16_t localPort = 5060, const char* source = "192.0.2.5") {
    std::unique_ptr<CSipEvt> msg(parser_.Parse(text.c_str()));
    ASSERT_NE(msg, nullptr) << text;
    msg->ResolveAddressHeaders();
    msg->SetSrcAddr(inet_addr(source));
    msg->SetSrcPort(htons(5070));
    msg->SetDstPort(htons(localPort));
    man_.RouteEvent(msg.get());
  }
  CSipCall* OnlyCall() {
    EXPECT_EQ(man_.LiveCallCount(), 1u);
    return man_.FindCall(lastUid_);
  }

  VirtualClock clock_;
  platform::win::ScopedClock scoped_{&clock_};
  CSipParser parser_;
  TestManager man_;
  int32_t lastUid_ = 0;
};

}  // namespace

TEST_F(RoutingTest, IdentifiersShareOneCounterAndWrap) {
  CAString id, tag, branch;
  man_.NewCallId(id);
  man_.NewTag(tag);
  man_.NewBranch(branch);
  const std::string idText = id.GetBuffer();
  EXPECT_EQ(idText.rfind("5000_", 0), 0u) << idText;
  EXPECT_NE(idText.find('@'), std::string::npos);
  EXPECT_EQ(std::string(tag.GetBuffer()).rfind("100_", 0), 0u);
  EXPECT_EQ(std::string(branch.GetBuffer()).rfind("50_", 0), 0u);
  man_.NewTag(tag);
  EXPECT_EQ(std::string(tag.GetBuffer()).rfind("101_", 0), 0u);

  CSipCall* call = nullptr;
  ASSERT_EQ(man_.AllocateCall(&call, nullptr), 0);
  EXPECT_EQ(call->m_Uid, 5001);

  man_.SetNextUid(0x3FFFFFFF);
  EXPECT_EQ(man_.NextUid(), 0x3FFFFFFF);
  EXPECT_EQ(man_.NextUid(), 5000);
}

// Requests of a dialog the stack does not have (a BYE or INFO, an INVITE with a To tag) are
// answered 481 (RFC 3261 12.2.2); those that cannot be matched at all 400.
TEST_F(RoutingTest, MessagesReachTheirCallOrANewCallOrAnAnswerOrNothing) {
  // A new INVITE makes a call through the factory, with the request in its parameter.
  Route(Request("INVITE", "c-1", "ft"), 10060);
  ASSERT_EQ(man_.made, 1);
  EXPECT_EQ(man_.lastParamFlags & CNewCallParam::kOutgoing, 0);
  EXPECT_NE(man_.lastParamMsg, nullptr);
  EXPECT_EQ(man_.journal.Take(), (std::vector<std::string>{"5000 5000"}));
  lastUid_ = 5000;
  CSipCall* call = OnlyCall();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->m_LocalPort, htons(10060));
  // The dialog as the state machine would have fixed it.
  call->m_Call_ID = "c-1";
  call->m_RemoteTag = "ft";
  call->m_bRemoteTagSet = 1;
  call->m_LocalTag = "lt";
  call->m_bLocalTagSet = 1;
  call->PublishIds();

  struct Case {
    const char* what;
    std::string text;
    const char* handled;  // what the call saw, "" for nothing
    const char* answer;   // the stateless answer's status, "" for none
  } cases[] = {
      {"request of the dialog", Request("BYE", "c-1", "ft", 2), "5000 5003", ""},
      {"request, other From tag", Request("BYE", "c-1", "xx", 2), "", "481"},
      {"response with the local tag", Response(200, "c-1", "lt"), "5000 200", ""},
      {"response, other From tag", Response(200, "c-1", "zz"), "", ""},
      {"stray ACK", Request("ACK", "c-9", "a1"), "", ""},
      {"stray INFO", Request("INFO", "c-9", "a1"), "", "481"},
      {"stray CANCEL", Request("CANCEL", "c-9", "a1"), "", "400"},
      {"stray response", Response(486, "c-9", "a1"), "", ""},
      {"re-INVITE of no dialog", WithTo(Request("INVITE", "c-8", "f8"), "To: <sip:200@192.0.2.1>;tag=t8"), "",
       "481"},
      // A request whose answer could carry no To reaches no call and makes none.
      {"INVITE without To", WithTo(Request("INVITE", "c-2", "f2"), ""), "", "400"},
      {"INVITE with a To that cannot be read", WithTo(Request("INVITE", "c-3", "f3"), "To: 200"), "", "400"},
      {"request of the dialog without To", WithTo(Request("BYE", "c-1", "ft", 3), ""), "", "400"},
      {"ACK without To", WithTo(Request("ACK", "c-1", "ft", 2), ""), "", ""},
      {"INVITE without Call-ID", Request("INVITE", "", "f4"), "", "400"},
      // An Expires that is no number of seconds asks for nothing that can be granted.
      {"REGISTER with a negative Expires", WithHeader(Request("REGISTER", "c-5", "f5"), "Expires: -5"), "",
       "400"},
      {"SUBSCRIBE with an unreadable Expires", WithHeader(Request("SUBSCRIBE", "c-6", "f6"), "Expires: soon"),
       "", "400"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = man_.Sent().size();
    Route(c.text);
    const auto seen = man_.journal.Take();
    if (*c.handled != 0) {
      EXPECT_EQ(seen, (std::vector<std::string>{c.handled}));
    } else {
      EXPECT_TRUE(seen.empty());
    }
    const auto sent = man_.Sent();
    ASSERT_EQ(sent.size() - before, *c.answer != 0 ? 1u : 0u);
    if (*c.answer != 0)
      EXPECT_EQ(sent.back().text.rfind(std::string("SIP/2.0 ") + c.answer, 0), 0u) << sent.back().text;
  }
  EXPECT_EQ(man_.made, 1);
  EXPECT_EQ(man_.LiveCallCount(), 1u);
}

// A stateless answer goes back to the sender: its source address, at the port its top Via names,
// or at its source port (no port in the Via, or "rport" asked for) — never to the stack's own
// port it arrived on.
TEST_F(RoutingTest, StatelessRejectGoesToTheSender) {
  const struct {
    const char* via;
    uint16_t port;
  } rows[] = {
      {"SIP/2.0/UDP 192.0.2.5:5080;branch=z9hG4bK-1", 5080},
      {"SIP/2.0/UDP 192.0.2.5;branch=z9hG4bK-1", 5070},
      {"SIP/2.0/UDP 192.0.2.5:5080;rport;branch=z9hG4bK-1", 5070},
      {"SIP / 2.0 / UDP 192.0.2.5 : 5090 ;branch=z9hG4bK-1", 5090},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.via);
    std::string bye = Request("BYE", "c-7", "f7", 4);
    bye.replace(bye.find("SIP/2.0/UDP 192.0.2.5:5060;branch=z9hG4bK-1"),
                std::strlen("SIP/2.0/UDP 192.0.2.5:5060;branch=z9hG4bK-1"), r.via);
    const size_t before = man_.Sent().size();
    Route(bye, 10060);
    const auto sent = man_.Sent();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_EQ(sent.back().addr, inet_addr("192.0.2.5"));
    EXPECT_EQ(sent.back().port, r.port);
    const std::string& t = sent.back().text;
    EXPECT_EQ(t.rfind("SIP/2.0 481", 0), 0u) << t;
    for (const char* part : {"Call-ID: c-7", "tag=f7", "branch=z9hG4bK-1", "CSeq: 4 BYE", "User-Agent: "}) {
      EXPECT_NE(t.find(part), std::string::npos) << part << " in\n" << t;
    }
  }
  EXPECT_EQ(man_.LiveCallCount(), 0u);
}

TEST_F(RoutingTest, FreedCallIgnoresItsRetransmissionsForTwentyMinutes) {
  Route(Request("INVITE", "c-2", "f2"));
  lastUid_ = 5000;
  CSipCall* call = OnlyCall();
  ASSERT_NE(call, nullptr);
  call->m_Call_ID = "c-2";
  call->m_RemoteTag = "f2";
  call->PublishIds();
  man_.journal.Take();
  ASSERT_EQ(man_.FreeCall(call), 0);
  EXPECT_EQ(man_.FreeCall(call), -1);  // not live any more
  EXPECT_TRUE(call->IsDelPending());
  EXPECT_EQ(man_.DeadRecordCount(), 1u);

  Route(Request("INVITE", "c-2", "f2"));
  EXPECT_EQ(man_.made, 1);
  EXPECT_TRUE(man_.Sent().empty());

  clock_.Advance(CSipDeadCallRecord::kLifeMs - 1);
  man_.PurgeDeadRecs();
  EXPECT_EQ(man_.DeadRecordCount(), 1u);
  clock_.Advance(1);
  man_.PurgeDeadRecs();
  EXPECT_EQ(man_.DeadRecordCount(), 0u);
  Route(Request("INVITE", "c-2", "f2"));
  EXPECT_EQ(man_.made, 2);
}

TEST_F(RoutingTest, RegistrationAndSubscriptionCallsLeaveNoDeadRecord) {
  const std::function<void(CSipCall*)> marks[] = {
      [](CSipCall* c) { c->m_bIncomingRegister = 1; }, [](CSipCall* c) { c->m_bIncomingSubscribe = 1; },
      [](CSipCall* c) { c->m_Expires = 60; }, [](CSipCall* c) { c->m_RegExpires = 60; }};
  for (const auto& mark : marks) {
    CSipCall* call = nullptr;
    ASSERT_EQ(man_.AllocateCall(&call, nullptr), 0);
    mark(call);
    ASSERT_EQ(man_.FreeCall(call), 0);
  }
  EXPECT_EQ(man_.DeadRecordCount(), 0u);
  EXPECT_EQ(man_.FreedCallCount(), 4u);
}

TEST_F(RoutingTest, AppLockedCallOutlivesItsFreeUntilUnlocked) {
  CSipCall* call = nullptr;
  ASSERT_EQ(man_.AllocateCall(&call, nullptr), 0);
  const int32_t uid = call->m_Uid;
  call->LockByApp();
  ASSERT_EQ(man_.FreeCall(call), 0);
  clock_.Advance(CSipCallManager::kFreeDelayMs + 1000);
  man_.PurgeCalls();
  EXPECT_EQ(man_.FindDeadCall(uid), call);
  EXPECT_EQ(man_.FindCall(uid), nullptr);
  call->UnlockByApp();
  EXPECT_EQ(man_.FindDeadCall(uid), nullptr);
  man_.PurgeCalls();
  EXPECT_EQ(man_.FreedCallCount(), 0u);

  // Not before the free delay has passed.
  ASSERT_EQ(man_.AllocateCall(&call, nullptr), 0);
  ASSERT_EQ(man_.FreeCall(call), 0);
  clock_.Advance(CSipCallManager::kFreeDelayMs - 10);
  man_.PurgeCalls();
  EXPECT_EQ(man_.FreedCallCount(), 1u);
  clock_.Advance(20);
  man_.PurgeCalls();
  EXPECT_EQ(man_.FreedCallCount(), 0u);
}

// Freed calls are deleted in the order they were freed, each after the free delay; an app-locked
// one waits for its owner without holding up those behind it.
TEST_F(RoutingTest, FreedCallsGoInTheirOrderPastAnAppLockedOne) {
  CSipCall* calls[3] = {};
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(man_.AllocateCall(&calls[i], nullptr), 0);
    if (i == 1) calls[i]->LockByApp();
    ASSERT_EQ(man_.FreeCall(calls[i]), 0);
    clock_.Advance(100);
  }
  const int32_t lockedUid = calls[1]->m_Uid;
  clock_.Advance(CSipCallManager::kFreeDelayMs - 300 + 50);  // the first is due, the last is not
  man_.PurgeCalls();
  EXPECT_EQ(man_.FreedCallCount(), 2u);  // the app-locked one and the last
  EXPECT_EQ(man_.FindDeadCall(lockedUid), calls[1]);
  clock_.Advance(200);
  man_.PurgeCalls();
  EXPECT_EQ(man_.FreedCallCount(), 1u);  // the app-locked one
  EXPECT_EQ(man_.FindDeadCall(lockedUid), calls[1]);
  calls[1]->UnlockByApp();
  man_.PurgeCalls();
  EXPECT_EQ(man_.FreedCallCount(), 0u);
}

// Calls that fall due together (an owner let all of them go at once) are deleted a batch at a
// time, the next batch soon after, so that the message thread handles messages in between.
TEST_F(RoutingTest, CallsDueTogetherAreDeletedInBatches) {
  const size_t total = CSipCallManager::kPurgeBatch + CSipCallManager::kPurgeBatch / 2;
  for (size_t i = 0; i < total; ++i) {
    CSipCall* call = nullptr;
    ASSERT_EQ(man_.AllocateCall(&call, nullptr), 0);
    ASSERT_EQ(man_.FreeCall(call), 0);
  }
  clock_.Advance(CSipCallManager::kFreeDelayMs + 1);
  EXPECT_EQ(man_.PurgeInterval(), CSipCallManager::kPurgeMs);
  man_.PurgeCalls();
  EXPECT_EQ(man_.FreedCallCount(), total - CSipCallManager::kPurgeBatch);
  EXPECT_EQ(man_.PurgeInterval(), CSipCallManager::kPurgeBehindMs);
  man_.PurgeCalls();
  EXPECT_EQ(man_.FreedCallCount(), 0u);
  EXPECT_EQ(man_.PurgeInterval(), CSipCallManager::kPurgeMs);
}

TEST_F(RoutingTest, FactoryWithoutACallAddsNothing) {
  man_.refuse = true;
  CSipCall* call = reinterpret_cast<CSipCall*>(1);
  EXPECT_NE(man_.AllocateCall(&call, nullptr), 0);
  EXPECT_EQ(call, nullptr);
  Route(Request("INVITE", "c-3", "f3"));
  EXPECT_EQ(man_.LiveCallCount(), 0u);
  EXPECT_TRUE(man_.Sent().empty());
}

TEST_F(RoutingTest, TimeOutsReachTheirCallOnlyWhileItIsKnown) {
  CSipCall* call = nullptr;
  ASSERT_EQ(man_.AllocateCall(&call, nullptr), 0);
  auto post = [&](CSipCall* c) { man_.PostEvent(TimeoutFor(c)); };
  post(call);
  man_.DrainEvents();
  EXPECT_EQ(man_.journal.Take(), (std::vector<std::string>{"5000 6000"}));

  ASSERT_EQ(man_.FreeCall(call), 0);
  post(call);
  clock_.Advance(CSipCallManager::kFreeDelayMs + 1);
  man_.DrainEvents();  // still on the freed list: routed
  man_.PurgeCalls();
  EXPECT_EQ(man_.journal.Take(), (std::vector<std::string>{"5000 6000"}));
  TestCall gone(man_.journal);  // never on a list of the manager
  post(&gone);
  man_.DrainEvents();
  EXPECT_TRUE(man_.journal.Take().empty());
  EXPECT_TRUE(man_.Sent().empty());
}

TEST_F(RoutingTest, ResponseWithoutFromTagFindsTheCallWhoseLocalTagIsUnset) {
  CSipCall* call = nullptr;
  ASSERT_EQ(man_.AllocateCall(&call, nullptr), 0);
  call->m_Call_ID = "probe-1";
  call->PublishIds();
  Route(Response(200, "probe-1", ""));
  EXPECT_EQ(man_.journal.Take(), (std::vector<std::string>{"5000 200"}));
  Route(Response(200, "probe-2", ""));
  EXPECT_TRUE(man_.journal.Take().empty());
}

// Finding the call of a message never waits on a call: an owner thread may hold any call's lock
// (for a send, say) while the message thread routes.
TEST_F(RoutingTest, MatchingNeverWaitsOnALockedCall) {
  CSipCall* held = nullptr;
  CSipCall* other = nullptr;
  ASSERT_EQ(man_.AllocateCall(&held, nullptr), 0);
  ASSERT_EQ(man_.AllocateCall(&other, nullptr), 0);
  for (CSipCall* c : {held, other}) {
    CAAutoLock lock(c);
    c->m_Call_ID = c == held ? "held" : "other";
    c->m_RemoteTag = "rt";
    c->m_bRemoteTagSet = 1;
    c->PublishIds();
  }
  std::atomic<bool> locked{false};
  std::atomic<bool> routed{false};
  std::atomic<bool> releasedFirst{false};
  std::thread owner([&] {
    CAAutoLock lock(held);
    locked = true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!routed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    releasedFirst = !routed;
  });
  while (!locked) std::this_thread::yield();
  Route(Request("INFO", "other", "rt", 2));   // another call's message
  Route(Request("OPTIONS", "fresh", "f1"));   // a new call
  routed = true;
  owner.join();
  EXPECT_FALSE(releasedFirst) << "the message thread waited for the locked call";
  EXPECT_EQ(man_.journal.Take(), (std::vector<std::string>{std::to_string(other->m_Uid) + " 5006",
                                                           std::to_string(held->m_Uid + 2) + " 5002"}));
}

// Calls the network makes are bounded: beyond the setting a new request is answered 503 and makes
// no call. Calls of the owner's own are not counted against it.
TEST_F(RoutingTest, LiveCallsAreBoundedTheRestAnswered503) {
  man_.SetMaxLiveCalls(2);
  Route(Request("INVITE", "b-1", "f1"), 5060, "192.0.2.5");
  Route(Request("REGISTER", "b-2", "f2"), 5060, "192.0.2.6");
  Route(Request("INVITE", "b-3", "f3"), 5060, "192.0.2.7");
  EXPECT_EQ(man_.made, 2);
  EXPECT_EQ(man_.LiveCallCount(), 2u);
  auto sent = man_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].text.rfind("SIP/2.0 503 Service Unavailable\r\n", 0), 0u) << sent[0].text;
  EXPECT_NE(sent[0].text.find("Call-ID: b-3"), std::string::npos);
  EXPECT_NE(sent[0].text.find("CSeq: 1 INVITE"), std::string::npos);
  EXPECT_NE(sent[0].text.find("Via: SIP/2.0/UDP 192.0.2.5:5060;branch=z9hG4bK-1"), std::string::npos);
  CSipCall* own = nullptr;
  EXPECT_EQ(man_.AllocateCall(&own, nullptr), 0);
  EXPECT_EQ(man_.LiveCallCount(), 3u);
}

// One source address makes at most a quarter of the calls: its further requests (of any port) are
// answered 503, with one log line as it reaches its share, while other sources are served; a call
// it made that is freed gives its place back.
TEST_F(RoutingTest, OneSourceMakesAtMostAQuarterOfTheCalls) {
  SipLogRecord log;
  man_.SetMaxLiveCalls(8);
  for (int i = 0; i < 5; ++i) Route(Request(i % 2 == 0 ? "REGISTER" : "INVITE", "s-" + std::to_string(i), "f"));
  EXPECT_EQ(man_.made, 2);
  EXPECT_EQ(man_.CallsFromSource(inet_addr("192.0.2.5")), 2u);
  const auto sent = man_.Sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const Datagram& d : sent) EXPECT_EQ(d.text.rfind("SIP/2.0 503 Service Unavailable\r\n", 0), 0u) << d.text;
  EXPECT_EQ(log.Count("Too many calls from 192.0.2.5 (2), its new requests are answered 503"), 1);
  Route(Request("OPTIONS", "other-1", "f"), 5060, "192.0.2.6");
  EXPECT_EQ(man_.made, 3);
  const std::vector<std::string> handled = man_.journal.Take();
  ASSERT_FALSE(handled.empty());
  ASSERT_EQ(man_.FreeCall(man_.FindCall(std::stoi(handled.front()))), 0);
  EXPECT_EQ(man_.CallsFromSource(inet_addr("192.0.2.5")), 1u);
  Route(Request("REGISTER", "s-again", "f"));
  EXPECT_EQ(man_.made, 4);
  EXPECT_EQ(man_.Sent().size(), 3u);
}

// One dead-call record per dialog, the oldest dropped beyond the setting; a call that never took a
// Call-ID (a request it could not take) leaves none.
TEST_F(RoutingTest, DeadCallRecordsOnePerDialogAndBounded) {
  auto freed = [&](const char* id, const char* tag) {
    CSipCall* c = nullptr;
    ASSERT_EQ(man_.AllocateCall(&c, nullptr), 0);
    c->m_Call_ID = id;
    c->m_RemoteTag = tag;
    ASSERT_EQ(man_.FreeCall(c), 0);
  };
  freed("d-1", "t1");
  freed("d-1", "t1");
  EXPECT_EQ(man_.DeadRecordCount(), 1u);
  freed("", "");
  EXPECT_EQ(man_.DeadRecordCount(), 1u);
  man_.SetMaxDeadRecords(3);
  for (const char* id : {"d-2", "d-3", "d-4"}) freed(id, "t1");
  EXPECT_EQ(man_.DeadRecordCount(), 3u);
  // d-1 was the oldest: its INVITE makes a call again; d-2's is still ignored.
  const int made = man_.made;
  Route(Request("INVITE", "d-1", "t1"));
  Route(Request("INVITE", "d-2", "t1"));
  EXPECT_EQ(man_.made, made + 1);
}

// The real state machine: an INVITE that cannot be taken (no From host) leaves no record however
// often it is sent again; a BYE for a call that has ended (its 200 was lost) is answered again.
TEST_F(RoutingTest, BadInvitesLeaveNoRecordsAndAnEndedCallsByeIsAnsweredAgain) {
  man_.realCalls = true;
  const std::string bad = "INVITE sip:200@192.0.2.1 SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.5:5060;branch=z9hG4bK-b\r\n"
                          "From: <sip:100@>;tag=bad\r\nTo: <sip:200@192.0.2.1>\r\nCall-ID: bad-1\r\n"
                          "CSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";
  for (int i = 0; i < 3; ++i) Route(bad);
  EXPECT_EQ(man_.made, 3);
  EXPECT_EQ(man_.LiveCallCount(), 0u);
  EXPECT_EQ(man_.DeadRecordCount(), 0u);

  Route(Request("INVITE", "ok-1", "f9"));
  RealCall* call = man_.lastReal;
  ASSERT_NE(call, nullptr);
  ASSERT_EQ(call->GetState(), ST_INCOME_PROCEED);
  ASSERT_EQ(man_.FreeCall(call), 0);
  const size_t before = man_.Sent().size();
  Route(Request("BYE", "ok-1", "f9", 2));
  Route(Request("BYE", "ok-1", "f9", 2));
  const auto sent = man_.Sent();
  ASSERT_EQ(sent.size(), before + 2);
  for (size_t i = before; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].text.rfind("SIP/2.0 200 OK\r\n", 0), 0u) << sent[i].text;
    EXPECT_NE(sent[i].text.find("CSeq: 2 BYE"), std::string::npos);
    EXPECT_NE(sent[i].text.find("branch=z9hG4bK-1"), std::string::npos);
    EXPECT_EQ(sent[i].port, 5060);
  }
  // Other requests of the ended call are still ignored.
  Route(Request("INFO", "ok-1", "f9", 3));
  EXPECT_EQ(man_.Sent().size(), before + 2);
}

// A call the owner released leaves the call table within the time of a BYE's transaction whatever
// happens, also when its state let the release send nothing (an incoming call not yet answered).
TEST_F(RoutingTest, AReleasedCallLeavesTheTableWithinTheByesTransactionTime) {
  man_.realCalls = true;
  Route(Request("INVITE", "g-1", "f1"));
  RealCall* call = man_.lastReal;
  ASSERT_NE(call, nullptr);
  call->SetState(ST_INCOME_PROCEED);
  CReleaseCallParam noWait;
  noWait.bNoWait = 1;
  ASSERT_EQ(call->ReleaseCall(&noWait), 0);
  clock_.Advance(CSipCall::kReleaseGuardMs - 1);
  man_.CheckCalls();
  EXPECT_FALSE(call->IsDelPending());
  clock_.Advance(1);
  man_.CheckCalls();
  EXPECT_TRUE(call->IsDelPending());
  man_.PurgeCalls();
  EXPECT_EQ(man_.LiveCallCount(), 0u);
}

// Line events reach the owner once the call's lock is released, so an owner may call the stack
// back from its handler.
TEST_F(RoutingTest, LineEventsAreDeliveredOutsideTheCallLock) {
  man_.realCalls = true;
  int32_t found = 0;
  RealCall* call = nullptr;
  man_.onEvent = [&](RealCall& c, CLineEvt&) {
    call = &c;
    CSipCall* again = man_.FindCall(c.m_Uid);
    found = again != nullptr ? again->m_Uid : -1;
    CSipCall* more = nullptr;
    man_.AllocateCall(&more, nullptr);
  };
  Route(Request("INVITE", "l-1", "f1"));
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->events, std::vector<int32_t>{EV_CALL_PRESENT});
  EXPECT_FALSE(call->lockedWhenNotified);
  EXPECT_EQ(found, call->m_Uid);
}

// A time-out that names a call which has gone is dropped: the call it names is looked for by its
// address and number, never read through the stale address.
TEST_F(RoutingTest, TimeOutOfACallThatIsGoneIsDroppedUnread) {
  CSipCall* call = nullptr;
  ASSERT_EQ(man_.AllocateCall(&call, nullptr), 0);
  man_.PostEvent(TimeoutFor(call));
  ASSERT_EQ(man_.FreeCall(call), 0);
  clock_.Advance(CSipCallManager::kFreeDelayMs + 1);
  man_.PurgeCalls();
  ASSERT_EQ(man_.FreedCallCount(), 0u);  // deleted: the queued event names freed memory
  std::unique_ptr<CSipEvt> late(TimeoutFor(call));
  man_.RouteEvent(late.get());
  man_.DrainEvents();
  EXPECT_TRUE(man_.journal.Take().empty());
}

// A line event the call delivered with `code`, naming the call.
void Deliver(CSipCall* call, int32_t code) {
  auto* e = new CLineEvt(code);
  e->pCall = call;
  call->PostLineEvt(e);
}

// An owner that handles its events on a thread of its own lets a call go while events for it
// still wait in its queue: each of them keeps the call (freed, not deleted) until the owner has
// deleted it, and so does a copy the owner keeps.
TEST_F(RoutingTest, QueuedLineEventsKeepTheirCallUntilTheOwnerHasHandledThem) {
  OwnerQueue queue;
  man_.queueTo = &queue;
  CSipCall* call = nullptr;
  ASSERT_EQ(man_.AllocateCall(&call, nullptr), 0);
  const int32_t uid = call->m_Uid;
  call->LockByApp();
  Deliver(call, EV_CALL_TERMINATE);
  Deliver(call, EV_INFO);
  Deliver(call, EV_DIGITS);

  std::unique_ptr<CLineEvt> first = queue.Take();
  first->pCall->MarkCallDestroyed();
  first->pCall->UnlockByApp();
  first.reset();
  EXPECT_EQ(man_.FindCall(uid), nullptr);
  clock_.Advance(CSipCallManager::kFreeDelayMs + 1);
  man_.PurgeCalls();
  ASSERT_EQ(man_.FreedCallCount(), 1u) << "deleted while two events for it wait";

  std::unique_ptr<CLineEvt> second = queue.Take();
  EXPECT_EQ(second->pCall->m_Uid, uid);
  EXPECT_EQ(second->pCall->AnswerCall(nullptr), -4) << "a freed call's answer";
  second.reset();
  std::unique_ptr<CLineEvt> third = queue.Take();
  auto kept = std::make_unique<CLineEvt>(*third);
  third.reset();
  man_.PurgeCalls();
  ASSERT_EQ(man_.FreedCallCount(), 1u) << "the kept copy holds it";
  EXPECT_EQ(kept->pCall->m_Uid, uid);
  kept.reset();
  man_.PurgeCalls();
  EXPECT_EQ(man_.FreedCallCount(), 0u);
}

// The same with the owner on its own thread while housekeeping, on another, deletes what is due:
// the owner gets to each late event only after housekeeping has run since it let the call go.
TEST_F(RoutingTest, AnOwnerThreadReadsEveryQueuedEventsCallWhileHousekeepingRuns) {
  constexpr int kCalls = 200;
  OwnerQueue queue;
  man_.queueTo = &queue;
  std::atomic<bool> ownerDone{false};
  std::atomic<int> rounds{0};
  std::thread owner([&] {
    for (int i = 0; i < kCalls; ++i) {
      std::unique_ptr<CLineEvt> ended = queue.Take();
      const int32_t uid = ended->pCall->m_Uid;
      ended->pCall->MarkCallDestroyed();
      ended->pCall->UnlockByApp();
      ended.reset();
      const int seen = rounds.load();
      while (rounds.load() < seen + 2) std::this_thread::yield();
      std::unique_ptr<CLineEvt> late = queue.Take();
      EXPECT_EQ(late->pCall->m_Uid, uid);
      EXPECT_EQ(late->pCall->GetState(), ST_IDLE);
    }
    ownerDone = true;
  });
  std::thread housekeeping([&] {
    while (!ownerDone) {
      clock_.Advance(CSipCallManager::kFreeDelayMs + 1);
      man_.PurgeCalls();
      ++rounds;
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < kCalls; ++i) {
    CSipCall* call = nullptr;
    man_.AllocateCall(&call, nullptr);
    call->LockByApp();
    // As a handler on the message thread delivers them: both hold the call before the owner sees
    // the first (which lets the call go, after which housekeeping may delete it).
    SipLineEvtBatch batch;
    Deliver(call, EV_CALL_TERMINATE);
    Deliver(call, EV_INFO);
    batch.Deliver();
  }
  owner.join();
  housekeeping.join();
  clock_.Advance(CSipCallManager::kFreeDelayMs + 1);
  man_.PurgeCalls();
  EXPECT_EQ(man_.FreedCallCount(), 0u);
}

// The started stack: real sockets on 127.0.0.1, real threads, the real clock.
TEST(CallManagerStart, InitRunsOnceReceivesOverUdpAndStopsItsThreads) {
  SipServerSettings s;
  s.bindAddr = inet_addr("127.0.0.1");
  s.port0 = 0;
  s.port1 = 0;
  DebugRecord debug;
  auto man = std::make_unique<TestManager>(s);
  ASSERT_EQ(man->Init(), 0);
  EXPECT_EQ(man->Init(), -1);
  // The parser checked itself once, before the stack's threads, and found nothing wrong.
  EXPECT_EQ(debug.Count("Start!!\n\r\n"), 1);
  EXPECT_EQ(debug.Count("End!!\n\r\n"), 1);
  EXPECT_LT(debug.IndexOf("Start!!\n\r\n"), debug.IndexOf("End!!\n\r\n"));
  EXPECT_EQ(debug.Count("Err! CSipCallManager inited twice!!\n\r\n"), 1);
  EXPECT_EQ(debug.raises, 0);
  EXPECT_TRUE(Eventually([&] { return man->IsLoopRunning() && man->IsBgRunning(); }));
  ASSERT_NE(man->LocalPortOf(0), 0);
  ASSERT_NE(man->LocalPortOf(1), 0);
  EXPECT_NE(man->LocalPortOf(0), man->LocalPortOf(1));

  const int peer = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(peer, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  to.sin_port = htons(man->LocalPortOf(1));
  const std::string options = Request("OPTIONS", "u-1", "f1");
  ASSERT_EQ(sendto(peer, options.data(), options.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(options.size()));
  ASSERT_TRUE(Eventually([&] { return man->LiveCallCount() == 1; }));
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(man->journal.mu);
    return man->journal.events == std::vector<std::string>{"5000 5002"};
  }));
  CSipCall* call = man->FindCall(5000);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->m_LocalPort, htons(man->LocalPortOf(1)));
  EXPECT_EQ(call->m_Transport, 0);
  man->journal.Take();
  close(peer);

  // Over TCP: the call keeps the connection and its answers go back on it.
  const int tcp = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(tcp, 0);
  to.sin_port = htons(man->TcpLayer().GetListenPort());
  ASSERT_EQ(connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string invite = Request("INVITE", "t-1", "f2");
  ASSERT_EQ(send(tcp, invite.data(), invite.size(), MSG_NOSIGNAL), static_cast<ssize_t>(invite.size()));
  ASSERT_TRUE(Eventually([&] { return man->LiveCallCount() == 2; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(man->journal.mu);
    return man->journal.events == std::vector<std::string>{"5001 5000"};
  }));
  CSipCall* tcpCall = man->FindCall(5001);
  ASSERT_NE(tcpCall, nullptr);
  EXPECT_EQ(tcpCall->m_Transport, 1);
  EXPECT_EQ(man->OpenCallTransport(tcpCall, nullptr), tcpCall->m_TcpSocket);  // reused, not reopened
  const std::string answer = "SIP/2.0 100 Trying\r\nContent-Length: 0\r\n\r\n";
  EXPECT_EQ(man->SendForCall(tcpCall, answer.data(), static_cast<int32_t>(answer.size()), to),
            static_cast<int32_t>(answer.size()));
  std::string got(answer.size(), '\0');
  size_t have = 0;
  while (have < got.size()) {
    const ssize_t n = recv(tcp, got.data() + have, got.size() - have, 0);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, answer);
  close(tcp);

  man.reset();  // joins every thread of the stack before the calls go
  EXPECT_EQ(g_pSipCallMan.load(), nullptr);
  EXPECT_EQ(GetSipCallHost(), nullptr);
}

namespace {

SipServerSettings LoopbackSettings() {
  SipServerSettings s;
  s.bindAddr = inet_addr("127.0.0.1");
  s.port0 = 0;
  s.port1 = 0;
  return s;
}

int UdpTo(uint16_t port, const std::string& text) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  to.sin_port = htons(port);
  sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return fd;
}

// Fills every free descriptor number below the highest one in use, so that the next one the
// system gives is predictable: the lowest free. The filling descriptors are closed by the caller.
std::vector<int> FillDescriptorHoles() {
  int top = -1;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) top = std::max(top, std::atoi(e->d_name));
    closedir(d);
  }
  std::vector<int> fill;
  for (int fd = dup(0); fd >= 0; fd = dup(0)) {
    if (fd > top) {
      close(fd);
      break;
    }
    fill.push_back(fd);
  }
  return fill;
}

bool JournalHas(TestManager& man, const std::string& entry) {
  std::lock_guard<std::mutex> g(man.journal.mu);
  return std::find(man.journal.events.begin(), man.journal.events.end(), entry) != man.journal.events.end();
}

}  // namespace

// A host name in a message is looked up without holding up the message thread: the message waits
// for its name while other messages are handled.
// The UDP server sockets take the buffer size of the setting (the system reports twice what it
// keeps for its own use).
TEST(CallManagerStart, UdpBufferSizeIsASetting) {
  for (uint32_t size : {0u, 98304u}) {
    SipServerSettings s = LoopbackSettings();
    s.udpBufferBytes = size;
    TestManager man(s);
    ASSERT_EQ(man.Init(), 0);
    const SOCKET sock = man.ServerSocketFor(htons(man.LocalPortOf(0)));
    ASSERT_NE(sock, INVALID_SOCKET);
    for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
      int value = 0;
      socklen_t len = sizeof value;
      ASSERT_EQ(getsockopt(sock, SOL_SOCKET, opt, &value, &len), 0);
      if (size != 0) {
        EXPECT_EQ(value, static_cast<int>(2 * size)) << opt;
      } else {
        EXPECT_NE(value, static_cast<int>(2 * 98304u)) << opt;
      }
    }
  }
}

TEST(CallManagerStart, NameLookupsNeverHoldTheMessageThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  SetSipNameLookup([&](const std::string&) {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return release; });
    return inet_addr("127.0.0.9");
  });
  SetSipResolveDeadline(20000);
  {
    TestManager man(LoopbackSettings());
    ASSERT_EQ(man.Init(), 0);
    std::string invite = Request("INVITE", "named-1", "f1");
    invite.insert(invite.find("User-Agent"), "Contact: <sip:100@slow.example.test:5070>\r\n");
    close(UdpTo(man.LocalPortOf(0), invite));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(UdpTo(man.LocalPortOf(0), Request("OPTIONS", "plain-1", "f2")));
    EXPECT_TRUE(Eventually([&] { return JournalHas(man, "5000 5002"); }))
        << "the OPTIONS waited behind the lookup";
    EXPECT_FALSE(JournalHas(man, "5001 5000"));
    {
      std::lock_guard<std::mutex> g(mu);
      release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(Eventually([&] { return JournalHas(man, "5001 5000"); }));
  }
  SetSipResolveDeadline(250);
  SetSipNameLookup(nullptr);
}

// The connect of a TCP call is made without the call's lock: the call can be read while the peer
// has not answered the connect yet.
TEST(CallManagerStart, TcpConnectRunsOutsideTheCallLock) {
  TestManager man(LoopbackSettings());
  ASSERT_EQ(man.Init(), 0);
  // A peer whose accept queue is full never answers a connect.
  const int full = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in fa{};
  fa.sin_family = AF_INET;
  fa.sin_addr.s_addr = inet_addr("127.0.0.1");
  ASSERT_EQ(bind(full, reinterpret_cast<sockaddr*>(&fa), sizeof fa), 0);
  ASSERT_EQ(listen(full, 0), 0);
  socklen_t len = sizeof fa;
  getsockname(full, reinterpret_cast<sockaddr*>(&fa), &len);
  const int queued = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(queued, reinterpret_cast<sockaddr*>(&fa), sizeof fa), 0);
  man.TcpLayer().SetConnectTimeout(1000);

  CSipCall* call = nullptr;
  ASSERT_EQ(man.AllocateCall(&call, nullptr), 0);
  sCallPacket pkt;
  pkt.RemoteHost = "127.0.0.1";
  pkt.RemotePort = fa.sin_port;
  pkt.RemoteUser = "200";
  pkt.LocalDomain = "127.0.0.1";
  pkt.Transport = 1;
  std::atomic<bool> placed{false};
  int32_t result = 0;
  std::thread owner([&] {
    result = call->PlaceCall(&pkt, nullptr);
    placed = true;
  });
  // GetState takes the call's lock.
  while (call->GetState() != ST_SEIZE) std::this_thread::yield();
  EXPECT_FALSE(placed) << "the call's lock was held through the connect";
  owner.join();
  EXPECT_EQ(result, -1);  // the connect was never answered
  close(queued);
  close(full);
}

// The answer of a call whose TCP connection has gone never reaches the connection that took its
// socket number, and ending that call leaves the other connection open.
TEST(CallManagerStart, AGoneConnectionsCallNeverReachesTheNextConnection) {
  TestManager man(LoopbackSettings());
  ASSERT_EQ(man.Init(), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  to.sin_port = htons(man.TcpLayer().GetListenPort());
  // The stack's side of A gets the next number after A's own socket; once A's connection is
  // closed there, that number is the lowest free one and B's connection gets it.
  const std::vector<int> fill = FillDescriptorHoles();
  const int a = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(connect(a, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string inviteA = Request("INVITE", "tcp-a", "fa");
  ASSERT_EQ(send(a, inviteA.data(), inviteA.size(), MSG_NOSIGNAL), static_cast<ssize_t>(inviteA.size()));
  ASSERT_TRUE(Eventually([&] { return JournalHas(man, "5000 5000"); }));
  CSipCall* callA = man.FindCall(5000);
  ASSERT_NE(callA, nullptr);
  const int b = socket(AF_INET, SOCK_STREAM, 0);
  shutdown(a, SHUT_WR);  // the stack closes its side; A's own socket keeps its number
  ASSERT_TRUE(Eventually([&] { return man.TcpLayer().ConnectionCount() == 0; }));
  ASSERT_EQ(connect(b, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string optionsB = Request("OPTIONS", "tcp-b", "fb");
  ASSERT_EQ(send(b, optionsB.data(), optionsB.size(), MSG_NOSIGNAL), static_cast<ssize_t>(optionsB.size()));
  ASSERT_TRUE(Eventually([&] { return JournalHas(man, "5001 5002"); }));

  const std::string trying = "SIP/2.0 100 Trying\r\nCall-ID: tcp-a\r\nContent-Length: 0\r\n\r\n";
  man.SendForCall(callA, trying.data(), static_cast<int32_t>(trying.size()), to);
  man.CloseCallTransport(callA);
  pollfd p{b, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0) << "B heard A's answer, or lost its connection";
  const std::string again = Request("OPTIONS", "tcp-b2", "fb");
  ASSERT_EQ(send(b, again.data(), again.size(), MSG_NOSIGNAL), static_cast<ssize_t>(again.size()));
  EXPECT_TRUE(Eventually([&] { return JournalHas(man, "5002 5002"); }));
  close(b);
  close(a);
  for (int fd : fill) close(fd);
}

TEST(CallManagerStart, PortTakenFailsInitButTheBackgroundThreadRuns) {
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len), 0);

  SipServerSettings s;
  s.bindAddr = inet_addr("127.0.0.1");
  s.port0 = ntohs(a.sin_port);
  s.port1 = 0;
  // The provider reports a taken port as -1, the softphone as -3; a second Init is -1 in both.
  const struct {
    SipBuildProfile profile;
    int32_t result;
  } kCases[] = {{SipBuildProfile::kProvider, -1}, {SipBuildProfile::kSoftphone, -3}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.profile));
    SipSetBuildProfile(c.profile);
    DebugRecord debug;
    TestManager man(s);
    EXPECT_EQ(man.Init(), c.result);
    EXPECT_EQ(man.Init(), -1);
    EXPECT_EQ(debug.Count("Server bind Err!\n\r\n"), 1);
    EXPECT_EQ(debug.Count("Start!!\n\r\n"), 1);  // the check ran before the bind
    EXPECT_EQ(debug.Count("End!!\n\r\n"), 1);
    EXPECT_TRUE(Eventually([&] { return man.IsBgRunning(); }));
    EXPECT_FALSE(man.IsLoopRunning());
  }
  SipSetBuildProfile(SipBuildProfile::kProvider);
  close(holder);
}

TEST(CallManagerStart, TimeOutsAreHandledWhilePacketsKeepComing) {
  SipServerSettings s;
  s.bindAddr = inet_addr("127.0.0.1");
  s.port0 = 0;
  s.port1 = 0;
  TestManager man(s);
  ASSERT_EQ(man.Init(), 0);
  CSipCall* call = nullptr;
  ASSERT_EQ(man.AllocateCall(&call, nullptr), 0);
  man.PostEvent(TimeoutFor(call));

  // The queue never runs dry until the time-out has been handled (or 5 s have passed).
  const std::string stray = Response(486, "flood", "x");
  auto handled = [&] {
    std::lock_guard<std::mutex> g(man.journal.mu);
    return !man.journal.events.empty();
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int64_t put = 0;
  while (!handled() && std::chrono::steady_clock::now() < until) {
    while (man.PacketQueue().GetCount() < 3000) {
      auto* pkt = new SipPacket;
      pkt->socketIndex = 0;
      pkt->peerAddr = inet_addr("127.0.0.1");
      pkt->peerPort = htons(5070);
      pkt->text = stray.c_str();
      pkt->Stamp();
      if (man.PacketQueue().Put(pkt, 0) != 0) delete pkt;
      ++put;
    }
    std::this_thread::yield();
  }
  EXPECT_TRUE(handled()) << put << " packets";
  EXPECT_GT(man.PacketQueue().GetCount(), 0);
  EXPECT_EQ(man.journal.Take(), (std::vector<std::string>{"5000 6000"}));
}

// The message thread deletes freed calls as they fall due, not a second's worth at a time: under
// load a whole second of deletes held every message behind them.
TEST(CallManagerStart, DueCallsAreDeletedBetweenTheHousekeepingRounds) {
  VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  // The manager's threads end on the clock's time: it moves on from the moment the test leaves
  // until the manager is gone.
  struct Mover {
    explicit Mover(VirtualClock& c) : clock(c) {}
    VirtualClock& clock;
    std::atomic<bool> stop{false};
    std::thread thread;
    void Start() {
      thread = std::thread([this] {
        while (!stop.load()) {
          clock.Advance(100);
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      });
    }
    ~Mover() {
      stop.store(true);
      if (thread.joinable()) thread.join();
    }
  } mover(clock);
  struct StartOnLeaving {
    Mover& mover;
    ~StartOnLeaving() { mover.Start(); }
  };
  SipServerSettings s;
  s.bindAddr = inet_addr("127.0.0.1");
  s.port0 = 0;
  s.port1 = 0;
  TestManager man(s);
  StartOnLeaving leaving{mover};
  ASSERT_EQ(man.Init(), 0);
  CSipCall* call = nullptr;
  ASSERT_EQ(man.AllocateCall(&call, nullptr), 0);
  ASSERT_EQ(man.FreeCall(call), 0);
  // The time moves only while the message thread waits for a message: moved while the thread is
  // between its waits, it would start its next wait from the later time.
  auto waiting = [&] { return clock.Waiting(man.GetTid()); };
  ASSERT_TRUE(Eventually(waiting)) << "the message thread waiting for a message";
  // A round runs now, just before the call is due.
  clock.Advance(CSipCallManager::kFreeDelayMs - 50);
  ASSERT_TRUE(Eventually(waiting)) << "the message thread waiting again after the round";
  EXPECT_EQ(man.FreedCallCount(), 1u);
  // Due, past the thread's wait for a message, with the next round half a second away.
  clock.Advance(50 + CSipCallManager::kTakeWaitMs);
  EXPECT_TRUE(Eventually([&] { return man.FreedCallCount() == 0; }))
      << "the due call deleted when the message thread's wait ended, before the next round";
}
