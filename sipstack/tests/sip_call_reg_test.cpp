#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AAssert.h"
#include "ASipCall.h"
#include "ASipDefs.h"
#include "ATimer.h"
#include "SipCall.h"
#include "SipCallManager.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipProfile.h"
#include "SipReTransTimer.h"
#include "SipScan.h"
#include "platform/win/clock.h"
#include "platform/win/registry.h"
#include "sip_test_host.h"
#include "temp_registry.h"
#include "virtual_time.h"

namespace {

using platform::win::VirtualClock;

// Runs `fn` (which waits for the stack's threads) while virtual time moves on.
void WhileAdvancing(VirtualClock& clock, const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  vxtest::AdvanceUntil(
      clock, [&] { return done.load(); }, 100);
  t.join();
}

class ProfileScope {
 public:
  explicit ProfileScope(SipBuildProfile p) { SipSetBuildProfile(p); }
  ~ProfileScope() { SipSetBuildProfile(SipBuildProfile::kProvider); }
};

// A host whose register mode the test chooses.
struct ModeHost : FakeHost {
  int32_t mode = 0;
  int32_t GetRegisterMode() override { return mode; }
};

// The answer to the call's INFO as the message thread stores it.
CLineRespEvt* InfoAnswer(int status) {
  auto* evt = new CLineRespEvt(EV_INFO_RESP);
  evt->status = status;
  evt->pHeaders = new SipHeaderList();
  evt->pHeaders->Add("X-Answer", std::to_string(status).c_str());
  return evt;
}

// The dialog "c1" of 200@10.1.2.3 with 100@10.9.8.7, its own CSeq at 3.
void InDialog(CSipCall& c) {
  c.m_Call_ID = "c1";
  c.m_LocalTag = "tag-1";
  c.m_bLocalTagSet = 1;
  c.m_LocalSipUrl = "sip:200@10.1.2.3";
  c.m_RemoteUser = "100";
  c.m_RemoteHost = "10.9.8.7";
  c.m_RemoteTag = "a1";
  c.m_bRemoteTagSet = 1;
  c.lCSeq = 3;
}

class RegCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SipKeywordsCreate();
    SetSipCallHost(&host_);
    SetSipNameLookup([](const std::string&) { return kSipAddrNone; });
    ASSERT_EQ(InitATimerLib(), 0);
    call_ = std::make_unique<RecordingCall>();
  }
  void TearDown() override {
    call_->CancelAllTimers();
    call_.reset();
    UninitATimerLib();
    SetSipNameLookup(nullptr);
    SetSipCallHost(nullptr);
    SetSipTraceFlag(0);
  }
  // What the host was given, read under the lock of the call that sends (`on`, else call_).
  size_t SentCount(CSipCall* on = nullptr) {
    CAAutoLock lock(on != nullptr ? on : call_.get());
    return host_.sent.size();
  }
  std::string SentText(size_t i, CSipCall* on = nullptr) {
    CAAutoLock lock(on != nullptr ? on : call_.get());
    return host_.sent.at(i).text;
  }
  // Runs `op` on a thread of its own while virtual time moves on; `answer` runs under the call
  // lock once each request is out (the k-th time after the k-th request), as the message thread
  // would store the answer.
  int32_t RunWaiting(const std::function<int32_t()>& op, int requests,
                     const std::function<void(int k)>& answer, CSipCall* on = nullptr) {
    CSipCall* c = on != nullptr ? on : call_.get();
    std::atomic<bool> finished{false};
    int32_t result = 0;
    const size_t before = SentCount(c);
    std::thread t([&] {
      result = op();
      finished = true;
    });
    for (int k = 1; k <= requests; ++k) {
      vxtest::AdvanceUntil(
          clock_, [&] { return finished || SentCount(c) >= before + k; }, 50);
      CAAutoLock lock(c);
      answer(k);
    }
    vxtest::AdvanceUntil(
        clock_, [&] { return finished.load(); }, 50);
    t.join();
    return result;
  }
  void Prepare() {
    call_->m_RemoteUser = "300";
    call_->m_RemoteHost = "192.0.2.30";
    call_->m_DestAddr.sin_family = AF_INET;
    call_->m_DestAddr.sin_addr.s_addr = Ip("192.0.2.30");
    call_->m_DestAddr.sin_port = htons(5060);
    call_->m_Call_ID = "info-call";
  }

  VirtualClock clock_;
  platform::win::ScopedClock scoped_{&clock_};
  ModeHost host_;
  std::unique_ptr<RecordingCall> call_;
};

}  // namespace

// Which answer ends SendInfo's wait, and with which result. A request from the peer crossing ours
// raises m_bInfoRespReceived but is no answer: the wait goes on.
TEST_F(RegCallTest, SendInfoResults) {
  Prepare();
  struct Row {
    const char* what;
    std::function<void(CSipCall&)> before;  // run before SendInfo, under the lock
    std::function<void(CSipCall&)> answer;  // run once the INFO is out
    int32_t result;
    int32_t status;  // of the result record; 0: untouched
    const char* header;
  };
  const Row rows[] = {
      {"200", nullptr,
       [](CSipCall& c) {
         c.m_pInfoResp = InfoAnswer(200);
         c.m_bInfoRespReceived = 1;
         c.m_bOwnInfoAnswered = 1;
       },
       0, 200, "200"},
      {"400", nullptr,
       [](CSipCall& c) {
         c.m_pInfoResp = InfoAnswer(400);
         c.m_bInfoRespReceived = 1;
         c.m_bOwnInfoAnswered = 1;
       },
       -4, 400, "400"},
      {"answer stored without the flag", nullptr, [](CSipCall& c) { c.m_pInfoResp = InfoAnswer(200); }, 0,
       200, "200"},
      {"flag without a stored answer", nullptr, [](CSipCall& c) { c.m_bOwnInfoAnswered = 1; }, -4, 0,
       nullptr},
      {"crossing INFO only", nullptr,
       [](CSipCall& c) {
         c.m_bInfoRespReceived = 1;
         c.m_InfoResult = 0;
       },
       -2, 0, nullptr},
      {"crossing INFO, then our answer", nullptr,
       [](CSipCall& c) {
         c.m_bInfoRespReceived = 1;
         c.m_InfoResult = 0;
         c.m_pInfoResp = InfoAnswer(200);
         c.m_bOwnInfoAnswered = 1;
       },
       0, 200, "200"},
      {"answer left from an earlier INFO",
       [](CSipCall& c) {
         c.m_pInfoResp = InfoAnswer(200);
         c.m_bOwnInfoAnswered = 1;
       },
       [](CSipCall&) {}, -2, 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    if (r.before) {
      CAAutoLock lock(call_.get());
      r.before(*call_);
    }
    const uint32_t cseqBefore = call_->lCSeq;
    sRegisterResult out;
    out.reserved = 77;
    sSipDtmfDigit none;  // bUsed 0: no body
    const size_t first = SentCount();
    const int32_t result =
        RunWaiting([&] { return call_->SendInfo(nullptr, &none, &out); }, 1, [&](int) { r.answer(*call_); });
    EXPECT_EQ(result, r.result);
    EXPECT_EQ(out.reserved, 77);
    EXPECT_EQ(out.status, r.status);
    if (r.header != nullptr) {
      ASSERT_NE(out.pHeaders, nullptr);
      EXPECT_STREQ(out.pHeaders->FindValue("X-Answer"), r.header);
    } else {
      EXPECT_EQ(out.pHeaders, nullptr);
    }
    delete out.pHeaders;
    EXPECT_EQ(call_->lCSeq, cseqBefore + 1);
    EXPECT_EQ(call_->m_LastReqCSeq, call_->lCSeq);
    const std::string info = SentText(first);
    EXPECT_EQ(info.rfind("INFO sip:300@192.0.2.30 SIP/2.0\r\n", 0), 0u) << info;
    EXPECT_NE(info.find("CSeq: " + std::to_string(call_->lCSeq) + " INFO\r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Content-Length: 0\r\n\r\n"), std::string::npos) << info;
    EXPECT_EQ(info.find("dtmf-relay"), std::string::npos);
    CAAutoLock lock(call_.get());
    // A taken or refused answer is not left for the next INFO.
    if (r.result == 0 || r.status != 0) {
      EXPECT_EQ(call_->m_pInfoResp, nullptr);
    }
    delete call_->m_pInfoResp;
    call_->m_pInfoResp = nullptr;
    call_->m_bOwnInfoAnswered = 0;
  }
}

// Through the state handlers of a connected call: the peer's own INFO arrives while ours waits,
// then the answer to ours. In the softphone build too, whose dispatcher takes only the answer to
// the last request sent.
TEST_F(RegCallTest, SendInfoThroughTheHandlers) {
  for (SipBuildProfile p : {SipBuildProfile::kProvider, SipBuildProfile::kSoftphone}) {
    SCOPED_TRACE(p == SipBuildProfile::kSoftphone ? "softphone" : "provider");
    ProfileScope profile(p);
    RecordingCall c;
    InDialog(c);
    c.m_State = ST_CONNECTED;
    CSipParser parser;
    const auto crossing =
        ParseSip(parser,
                 "INFO sip:200@10.1.2.3 SIP/2.0\r\nVia: SIP/2.0/UDP 10.9.8.7:5070;branch=z9hG4bKi\r\n"
                 "From: <sip:100@10.9.8.7>;tag=a1\r\nTo: <sip:200@10.1.2.3>;tag=tag-1\r\n"
                 "Call-ID: c1\r\nCSeq: 9 INFO\r\nContent-Length: 0\r\n\r\n");
    const auto answer = ParseSip(parser,
                                 "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.1.2.3:5060;branch=z9hG4bKb1\r\n"
                                 "From: <sip:200@10.1.2.3>;tag=tag-1\r\nTo: <sip:100@10.9.8.7>;tag=a1\r\n"
                                 "Call-ID: c1\r\nCSeq: 4 INFO\r\nX-Answer: yes\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(crossing && answer);
    std::atomic<bool> finished{false};
    int32_t result = 0;
    sRegisterResult out;
    const size_t before = SentCount(&c);
    std::thread t([&] {
      result = c.SendInfo(nullptr, nullptr, &out);
      finished = true;
    });
    vxtest::AdvanceUntil(
        clock_, [&] { return SentCount(&c) > before; }, 50);
    {
      CAAutoLock lock(&c);
      c.HandleEvent(crossing.get(), nullptr);
    }
    // The waiter looks at the call a few times; the peer's INFO does not end its wait.
    for (int i = 0; i < 4; ++i) {
      clock_.Advance(50);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_FALSE(finished.load());
    {
      CAAutoLock lock(&c);
      c.HandleEvent(answer.get(), nullptr);
    }
    vxtest::AdvanceUntil(
        clock_, [&] { return finished.load(); }, 50);
    t.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out.status, 200);
    ASSERT_NE(out.pHeaders, nullptr);
    EXPECT_STREQ(out.pHeaders->FindValue("X-Answer"), "yes");
    delete out.pHeaders;
    EXPECT_EQ(c.m_pInfoResp, nullptr);
    ASSERT_FALSE(c.events.empty());
    EXPECT_EQ(c.events.back()->code, EV_INFO);  // the peer's INFO went to the owner
    c.CancelAllTimers();
  }
}

TEST_F(RegCallTest, SendInfoEndsWhenTheCallIsDestroyed) {
  Prepare();
  const int32_t result = RunWaiting([&] { return call_->SendInfo(nullptr, nullptr, nullptr); }, 1,
                                    [&](int) { call_->m_bDelPending = 1; });
  EXPECT_EQ(result, -1);
  // Destroyed before it starts: nothing is sent.
  const size_t before = SentCount();
  EXPECT_EQ(call_->SendInfo(nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(call_->SendOBDtmf("1", 250, nullptr), -1);
  EXPECT_EQ(SentCount(), before);
}

// Each digit is one INFO that waits for its answer before the next goes out.
TEST_F(RegCallTest, SendOBDtmfSendsOneInfoPerDigitInTurn) {
  Prepare();
  const size_t first = SentCount();
  const int32_t result = RunWaiting([&] { return call_->SendOBDtmf("123", 250, nullptr); }, 3,
                                    [&](int k) {
                                      // The next INFO is not out before this one is answered.
                                      EXPECT_EQ(host_.sent.size(), first + static_cast<size_t>(k));
                                      call_->m_pInfoResp = InfoAnswer(k == 3 ? 400 : 200);
                                      call_->m_bOwnInfoAnswered = 1;
                                    });
  EXPECT_EQ(result, -4);  // that of the last INFO
  ASSERT_EQ(SentCount(), first + 3);
  for (int k = 0; k < 3; ++k) {
    const std::string info = SentText(first + static_cast<size_t>(k));
    EXPECT_NE(info.find("Content-Type: application/dtmf-relay\r\n"), std::string::npos) << info;
    EXPECT_NE(info.find("Signal=" + std::to_string(k + 1) + "\r\n"), std::string::npos) << info;
    EXPECT_EQ(info.find("Signal=", info.find("Signal=") + 1), std::string::npos) << info;
    EXPECT_NE(info.find("CSeq: " + std::to_string(k + 2) + " INFO\r\n"), std::string::npos) << info;
  }
  // An empty string sends nothing.
  EXPECT_EQ(call_->SendOBDtmf("", 250, nullptr), 0);
  EXPECT_EQ(SentCount(), first + 3);
}

namespace {

sCallPacket RegPacket();

}  // namespace

// The vendor call's registration and control messages go out through these operations, and a
// received monitoring INFO carries the source of the request the call last received.
TEST_F(RegCallTest, VendorCallUsesTheseOperations) {
  CASipCall vendor(nullptr);
  vendor.m_RemoteUser = "300";
  vendor.m_RemoteHost = "192.0.2.30";
  const size_t first = SentCount(&vendor);
  const int32_t r = RunWaiting([&] { return vendor.AMsgWaitLight(true); }, 1,
                               [&](int) { vendor.m_pInfoResp = InfoAnswer(200); }, &vendor);
  EXPECT_EQ(r, 0);
  const std::string info = SentText(first, &vendor);
  EXPECT_EQ(info.rfind("INFO sip:300@192.0.2.30 SIP/2.0\r\n", 0), 0u) << info;
  EXPECT_NE(info.find("QelmMsg: MSG_WAIT_LIGHT\r\n"), std::string::npos) << info;

  CASipCall reg(nullptr);
  sASipRegisterCallPacket pkt;
  static_cast<sCallPacket&>(pkt) = RegPacket();
  pkt.bSupportInfoCall = 1;
  ASSERT_EQ(reg.Register(&pkt, nullptr), 0);
  const std::string text = SentText(SentCount(&reg) - 1, &reg);
  EXPECT_EQ(text.rfind("REGISTER sip:201@192.0.2.10 SIP/2.0\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("ASupportInfoCall: "), std::string::npos) << text;
  reg.CancelAllTimers();

  CASipCall receiver(nullptr);
  {
    CAAutoLock lock(&receiver);
    receiver.m_LastReqSrcAddr = Ip("192.0.2.44");
    receiver.m_LastReqSrcPort = htons(5070);
  }
  auto* evt = new CLineEvt(EV_INFO);
  evt->pHeaders = new SipHeaderList();
  evt->pHeaders->Add(kAHdrMsg, kAMsgMonitor);
  evt->pHeaders->Add(kAHdrVal, kAValMonOff);
  std::unique_ptr<CLineEvt> out(receiver.FilterLineEvt(evt));
  auto* monitor = dynamic_cast<CALineMonitorEvt*>(out.get());
  ASSERT_NE(monitor, nullptr);
  EXPECT_EQ(monitor->srcAddr, Ip("192.0.2.44"));
  EXPECT_EQ(monitor->srcPort, htons(5070));
}

namespace {

sCallPacket RegPacket() {
  sCallPacket p;
  p.RemoteHost = "192.0.2.10";
  p.RemoteUser = "201";
  p.LocalUser = "201";
  p.LocalDomain = "192.0.2.10";
  p.DisplayName = "Desk";
  p.Password = "s3cr3t-pw";
  p.RegExpires = 3600;
  return p;
}

}  // namespace

// The whole REGISTER, and the password never written into it.
TEST_F(RegCallTest, RegisterTextAndCSeqSequence) {
  call_->SetAllowMethods(SIP_ALLOW_PRESENT | SIP_ALLOW_INVITE | SIP_ALLOW_BYE);
  call_->SetAuthInfo("201", "s3cr3t-pw");
  sCallPacket pkt = RegPacket();
  ASSERT_EQ(call_->Register(&pkt, nullptr), 0);
  ASSERT_EQ(SentCount(), 1u);
  EXPECT_EQ(SentText(0),
            "REGISTER sip:201@192.0.2.10 SIP/2.0\r\n"
            "CSeq: 1 REGISTER\r\n"
            "To: <sip:201@192.0.2.10>\r\n"
            "From: \"Desk\" <sip:201@192.0.2.10>;tag=tag-1\r\n"
            "Call-ID: call-1\r\n"
            "Via: SIP/2.0/UDP 10.1.2.3:5060;rport;branch=z9hG4bKb1\r\n"
            "User-Agent: Norvane IP Phone 0.1\r\n"
            "Max-Forwards: 70\r\n"
            "Allow: INVITE,BYE\r\n"
            "Contact: sip:201@192.0.2.10\r\n"
            "Expires: 3600\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(host_.sent[0].addr, Ip("192.0.2.10"));
  EXPECT_EQ(host_.sent[0].port, 5060);
  EXPECT_EQ(call_->GetState(), ST_REGISTER);
  EXPECT_EQ(call_->IsRegisterDone(), 1);
  EXPECT_EQ(call_->GetRegisterResult(), 0);
  EXPECT_EQ(call_->GetLoopbackMark(), 1);

  // Not idle: refused, nothing sent.
  EXPECT_EQ(call_->Register(&pkt, nullptr), -1);
  EXPECT_EQ(SentCount(), 1u);

  // Three challenges answered: the REGISTER goes out four times, CSeq 1 to 4, on one Call-ID and
  // From tag; each time the number on the wire is the one the call remembers.
  EXPECT_EQ(call_->m_LastReqCSeq, 1u);
  for (uint32_t n = 2; n <= 4; ++n) {
    ASSERT_EQ(call_->InternalRegister(nullptr), 0);
    const std::string text = SentText(n - 1);
    EXPECT_NE(text.find("CSeq: " + std::to_string(n) + " REGISTER\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Call-ID: call-1\r\n"), std::string::npos);
    EXPECT_NE(text.find(";tag=tag-1\r\n"), std::string::npos);
    EXPECT_EQ(call_->m_LastReqCSeq, n);
  }
  EXPECT_EQ(call_->lCSeq, 5u);
  for (size_t i = 0; i < SentCount(); ++i) EXPECT_EQ(SentText(i).find("s3cr3t"), std::string::npos);
}

// Register mode 1 names the registrar's host alone; the user defaults to "NewReg".
TEST_F(RegCallTest, RegisterModeAndDefaults) {
  const struct {
    int32_t mode;
    const char* user;
    const char* requestLine;
    const char* to;
  } rows[] = {
      {0, "201", "REGISTER sip:201@192.0.2.10 SIP/2.0\r\n", "To: <sip:201@192.0.2.10>\r\n"},
      {1, "201", "REGISTER sip:192.0.2.10 SIP/2.0\r\n", "To: <sip:201@192.0.2.10>\r\n"},
      {0, "", "REGISTER sip:NewReg@192.0.2.10 SIP/2.0\r\n", "To: <sip:NewReg@192.0.2.10>\r\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.requestLine);
    host_.mode = r.mode;
    RecordingCall c;
    sCallPacket pkt = RegPacket();
    pkt.RemoteUser = r.user;
    const size_t first = SentCount();
    ASSERT_EQ(c.Register(&pkt, nullptr), 0);
    const std::string text = SentText(first);
    EXPECT_EQ(text.rfind(r.requestLine, 0), 0u) << text;
    EXPECT_NE(text.find(r.to), std::string::npos) << text;
    c.CancelAllTimers();
  }
}

// The SUBSCRIBE: no tags, the current CSeq kept, the fixed Event, Expires and Accept lines.
TEST_F(RegCallTest, SubscribeText) {
  sCallPacket pkt = RegPacket();
  pkt.Contact = "<sip:201@10.1.2.3:5062>";
  ASSERT_EQ(call_->SubScribe(&pkt, nullptr), 0);
  ASSERT_EQ(SentCount(), 1u);
  EXPECT_EQ(SentText(0),
            "SUBSCRIBE sip:201@192.0.2.10 SIP/2.0\r\n"
            "CSeq: 1 SUBSCRIBE\r\n"
            "To: <sip:201@192.0.2.10>\r\n"
            "From: \"Desk\" <sip:201@192.0.2.10>\r\n"
            "Call-ID: call-1\r\n"
            "Via: SIP/2.0/UDP 10.1.2.3:5060;rport;branch=z9hG4bKb1\r\n"
            "User-Agent: Norvane IP Phone 0.1\r\n"
            "Max-Forwards: 70\r\n"
            "Contact: <sip:201@10.1.2.3:5062>\r\n"
            "Event: message-summary\r\n"
            "Expires: 86400\r\n"
            "Accept: application/simple-message-summary\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(call_->lCSeq, 1u);
  EXPECT_EQ(call_->m_LastReqCSeq, 1u);
  EXPECT_EQ(call_->GetState(), ST_SUBSCRIBE);
  EXPECT_EQ(call_->GetCallDirection(), 2);
  EXPECT_EQ(call_->GetSubscribeResult(), 0);
}

// The NOTIFY of a notifier call, active and after the subscription ended.
TEST_F(RegCallTest, NotifyTexts) {
  call_->m_Call_ID = "sub-1";
  call_->m_LocalSipUrl = "sip:300@10.1.2.3";
  call_->m_LocalTag = "lt";
  call_->m_bLocalTagSet = 1;
  call_->m_RemoteSipUrl = "sip:201@192.0.2.10";
  call_->m_RemoteTag = "rt";
  call_->m_bRemoteTagSet = 1;
  call_->m_SubUri = "sip:300@10.1.2.3";
  call_->m_SubEvent = "message-summary";
  call_->m_Expires = 3600;
  call_->lCSeq = 4;
  call_->SetMwiValues(2, 5);
  const std::string head =
      "NOTIFY sip:201@192.0.2.10 SIP/2.0\r\n"
      "CSeq: 5 NOTIFY\r\n"
      "To: <sip:201@192.0.2.10>;tag=rt\r\n"
      "From: <sip:300@10.1.2.3>;tag=lt\r\n"
      "Call-ID: sub-1\r\n"
      "Via: SIP/2.0/UDP 10.1.2.3:5060;rport;branch=z9hG4bKb1\r\n"
      "User-Agent: Norvane IP Phone 0.1\r\n"
      "Max-Forwards: 70\r\n"
      "Contact: sip:300@10.1.2.3\r\n"
      "Event: message-summary\r\n";
  ASSERT_EQ(call_->Notify(), 0);
  ASSERT_EQ(SentCount(), 1u);
  const std::string active = SentText(0);
  EXPECT_EQ(active.substr(0, head.size()), head) << active;
  EXPECT_NE(active.find("Subscription-State: active\r\n"), std::string::npos) << active;
  EXPECT_NE(active.find("Messages-Waiting: yes\r\n"), std::string::npos) << active;
  EXPECT_NE(active.find("Voice-Message: 2/5"), std::string::npos) << active;
  EXPECT_EQ(call_->m_LastReqCSeq, 5u);
  EXPECT_EQ(call_->m_bFirstNotifySent, 1);
  EXPECT_EQ(call_->m_pNotifyTimer, nullptr);  // sent once, no resends

  call_->EndSubscription();
  ASSERT_EQ(call_->Notify(), 0);
  const std::string ended = SentText(1);
  EXPECT_NE(ended.find("CSeq: 6 NOTIFY\r\n"), std::string::npos) << ended;
  EXPECT_NE(ended.find("Subscription-State: terminated;reason=timeout\r\n"), std::string::npos) << ended;
}

// The keep-alive probe: a BYE outside any dialog with an empty Via.
TEST_F(RegCallTest, ProbeText) {
  vexa::AssertCapture asserts;
  sCallPacket pkt;
  pkt.RemoteHost = "192.0.2.20";
  call_->SetRemoteIp(Ip("192.0.2.20"));
  call_->SetRemotePort(htons(5070));
  ASSERT_EQ(call_->ChkALive(&pkt), 0);
  ASSERT_EQ(SentCount(), 1u);
  EXPECT_EQ(SentText(0),
            "BYE sip:polling@192.0.2.20 SIP/2.0\r\n"
            "CSeq: 1 BYE\r\n"
            "To: <sip:polling@192.0.2.20>\r\n"
            "From: <sip:guest@10.1.2.3>\r\n"
            "Call-ID: call-1\r\n"
            "Via: \r\n"
            "User-Agent: Norvane IP Phone 0.1\r\n"
            "Max-Forwards: 70\r\n"
            "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(host_.sent[0].addr, Ip("192.0.2.20"));
  EXPECT_EQ(host_.sent[0].port, 5070);
  EXPECT_EQ(asserts.Raised().size(), 1u);  // the Via the call has not built yet
  EXPECT_EQ(call_->GetState(), ST_SEIZE);
  EXPECT_EQ(call_->IsChkALiveDone(), 1);
  EXPECT_EQ(call_->GetChkALiveResult(), 0);
  EXPECT_EQ(call_->m_LastReqCSeq, 1u);
  EXPECT_EQ(call_->m_bLocalTagSet, 0);
}

// The dialog probe: an OPTIONS in the dialog of a connected call; its final answer, or a 408 once
// its resends have run out, reaches the owner as EV_OPTIONS_RESP. A call that is not connected
// sends nothing.
TEST_F(RegCallTest, DialogProbeReportsItsAnswerOrItsTimeOut) {
  struct ProbingCall : RecordingCall {
    void OnLineEvtNotify(CLineEvt* evt) override {
      std::unique_ptr<CLineEvt> e(evt);
      const auto* r = dynamic_cast<const CLineRespEvt*>(evt);
      std::lock_guard<std::mutex> g(mu);
      if (evt->code == EV_OPTIONS_RESP && r != nullptr) answers.push_back(r->status);
    }
    std::vector<int32_t> Answers() {
      std::lock_guard<std::mutex> g(mu);
      return answers;
    }
    std::mutex mu;
    std::vector<int32_t> answers;
  };
  ProbingCall c;
  InDialog(c);
  EXPECT_EQ(c.ProbeDialog(), -1);
  EXPECT_EQ(SentCount(&c), 0u);

  c.m_State = ST_CONNECTED;
  ASSERT_EQ(c.ProbeDialog(), 0);
  ASSERT_EQ(SentCount(&c), 1u);
  const std::string probe = SentText(0, &c);
  EXPECT_EQ(probe.rfind("OPTIONS ", 0), 0u) << probe;
  EXPECT_NE(probe.find("CSeq: 4 OPTIONS\r\n"), std::string::npos) << probe;
  EXPECT_NE(probe.find("Call-ID: c1\r\n"), std::string::npos) << probe;
  CSipParser parser;
  auto answer = [&](int status, int cseq) {
    return ParseSip(parser, "SIP/2.0 " + std::to_string(status) +
                                " X\r\nVia: SIP/2.0/UDP 10.1.2.3:5060;branch=z9hG4bKb1\r\n"
                                "From: <sip:200@10.1.2.3>;tag=tag-1\r\nTo: <sip:100@10.9.8.7>;tag=a1\r\n"
                                "Call-ID: c1\r\nCSeq: " +
                                std::to_string(cseq) + " OPTIONS\r\nContent-Length: 0\r\n\r\n");
  };
  for (int status : {100, 481}) {
    auto msg = answer(status, 4);
    ASSERT_NE(msg, nullptr);
    CAAutoLock lock(&c);
    c.HandleEvent(msg.get(), nullptr);
  }
  EXPECT_EQ(c.Answers(), (std::vector<int32_t>{481}));
  EXPECT_EQ(c.m_State, ST_CONNECTED);

  ASSERT_EQ(c.ProbeDialog(), 0);
  vxtest::AdvanceUntil(
      clock_, [&] { return !c.Answers().empty() && c.Answers().back() == 408; }, 100);
  EXPECT_EQ(c.Answers(), (std::vector<int32_t>{481, 408}));
  EXPECT_EQ(SentCount(&c), 1u + CSipProbeTimer::kLimit);  // the probe and its resends
  auto late = answer(200, 5);
  {
    CAAutoLock lock(&c);
    c.HandleEvent(late.get(), nullptr);
  }
  EXPECT_EQ(c.Answers().size(), 2u);  // an answer after the time-out is no answer to report
  c.CancelAllTimers();
}

TEST_F(RegCallTest, PeerTypeTable) {
  const struct {
    const char* ua;  // null: no User-Agent
    int32_t type;
  } rows[] = {
      {"Norvane IP Phone 0.1", 10},
      {"Norvane IP", 10},
      {"Norvane IP Phone 0.1 x", 1},
      {"Windows RTC/1.0", 1001},
      {"Windows", 1001},
      {"Windows RTC/1.0 extra", 1},
      {"windows", 1},
      {"RTCC/3.0.0.0 MediationServer 4", 1100},
      {"RTCC/3.0.0.0", 1},
      {"Ameritec VQT UA 2", 1500},
      {"NGAV-1", 1600},
      {"MVPFX2 box", 1600},
      {"Chainsea", 1601},
      {"mainsequence 1", 1605},
      {"Mainsequence", 1},
      {"Grandstream GXP2000", 1701},
      {"Aastra 57i", 1702},
      {"Quintum Tenor", 1703},
      {"Polycom SoundPoint IP 601", 1750},
      {"polycom", 1},
      {"Linksys/SPA942", 1800},
      {"Polycom Linksys", 1750},
      {"Other/1.0", 1},
      {nullptr, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.ua != nullptr ? r.ua : "(none)");
    RecordingCall c;
    CSipByeEvt msg;
    if (r.ua != nullptr) msg.m_UserAgent = r.ua;
    c.DetectPeerType(&msg);
    EXPECT_EQ(c.GetPeerType(), r.type);
  }
  // Set once: a later message changes nothing; without a User-Agent a later one still can.
  RecordingCall c;
  CSipByeEvt none, first, second;
  c.DetectPeerType(&none);
  first.m_UserAgent = "Aastra";
  c.DetectPeerType(&first);
  second.m_UserAgent = "Polycom";
  c.DetectPeerType(&second);
  EXPECT_EQ(c.GetPeerType(), 1702);
}

TEST_F(RegCallTest, LoopbackMarkCredentialsAndResponseKind) {
  SetSipTraceFlag(1);
  calllog::Clear();
  call_->SetName("C1");
  call_->SetLogHook(calllog::Hook);
  EXPECT_EQ(call_->IsLoopbackMarkSet(), 0);
  call_->SetLoopbackMark(0);
  EXPECT_EQ(calllog::Count("is set already"), 0);
  call_->SetLoopbackMark(1);
  EXPECT_EQ(call_->GetLoopbackMark(), 1);
  EXPECT_EQ(call_->IsLoopbackMarkSet(), 1);
  EXPECT_EQ(calllog::Count("C1 Err!!! m_bLoopbackFlagSet is set already!!"), 1);
  // A request that starts a dialog keeps a mark already given.
  call_->SetLoopbackMark(0);
  Prepare();
  sCallPacket pkt = RegPacket();
  call_->Register(&pkt, nullptr);
  EXPECT_EQ(call_->GetLoopbackMark(), 0);

  call_->SetAuthInfo("alice", "pw");
  EXPECT_STREQ(call_->m_Auth.m_AuthUser.GetBuffer(), "alice");
  EXPECT_STREQ(call_->m_Auth.m_Password.GetBuffer(), "pw");

  CSipRespEvt resp(200, SIP_EVT_REGISTER);
  CSipRegisterEvt req;
  const CSipEvt& r1 = resp;
  const CSipEvt& r2 = req;
  EXPECT_TRUE(r1.IsResponse());
  EXPECT_FALSE(r2.IsResponse());
}

// ---------------------------------------------------------------------------------------------
// The call manager's synchronous operations, on a started manager with a peer socket answering.

namespace {

// The vendor call class (as the owners' factories make it), whose application-lock test can be
// made to fail (a fault during housekeeping).
class AnsweringCall : public CASipCall {
 public:
  AnsweringCall() : CASipCall(nullptr) {}
  std::atomic<bool> throwing{false};
  bool IsAppLocked() override {
    if (throwing) throw std::runtime_error("housekeeping fault");
    return CSipCall::IsAppLocked();
  }
};

class CapturingManager : public CSipCallManager {
 public:
  using CSipCallManager::CSipCallManager;
  ~CapturingManager() override { Shutdown(); }
  CSipCall* CreateCall(CCallParam*) override {
    if (refuse) return nullptr;
    auto* c = new AnsweringCall();
    last = c;
    return c;
  }
  int32_t SendDatagram(SOCKET, const char* text, int32_t len, const sockaddr_in& dest) override {
    std::lock_guard<std::mutex> g(mu);
    sent.push_back({std::string(text, static_cast<size_t>(len)), dest.sin_addr.s_addr, ntohs(dest.sin_port)});
    return len;
  }
  std::vector<Sent> Taken() {
    std::lock_guard<std::mutex> g(mu);
    return sent;
  }
  std::mutex mu;
  std::vector<Sent> sent;
  std::atomic<AnsweringCall*> last{nullptr};
  std::atomic<bool> refuse{false};
};

std::string HeaderValue(const std::string& text, const std::string& name) {
  const size_t at = text.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 4;
  return text.substr(start, text.find("\r\n", start) - start);
}

// The answer a peer gives to `request`: same Call-ID, From and CSeq.
std::string AnswerTo(const std::string& request, int status, const char* reason) {
  return "SIP/2.0 " + std::to_string(status) + " " + reason + "\r\nVia: " + HeaderValue(request, "Via") +
         "\r\nFrom: " + HeaderValue(request, "From") + "\r\nTo: " + HeaderValue(request, "To") +
         ";tag=peer\r\nCall-ID: " + HeaderValue(request, "Call-ID") +
         "\r\nCSeq: " + HeaderValue(request, "CSeq") + "\r\nX-Registrar: ok\r\nContent-Length: 0\r\n\r\n";
}

class ManagerOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SipKeywordsCreate();
    SipSetBuildProfile(SipBuildProfile::kProvider);
    SipServerSettings s;
    s.bindAddr = inet_addr("127.0.0.1");
    s.port0 = 0;
    s.port1 = 0;
    man_ = std::make_unique<CapturingManager>(s);
    ASSERT_EQ(man_->Init(), 0);
    peer_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(peer_, 0);
  }
  void TearDown() override {
    if (peer_ >= 0) close(peer_);
    WhileAdvancing(clock_, [&] { man_.reset(); });
  }
  // The latest call has its probe, registration or subscription result.
  bool Handled() {
    AnsweringCall* c = man_->last;
    return c != nullptr &&
           (c->GetChkALiveResult() != 0 || c->GetRegisterResult() != 0 || c->GetSubscribeResult() != 0);
  }
  // Runs `op` while virtual time moves on; each request the manager sends gets `answer` from the
  // peer socket (nothing when it returns "").
  int32_t Run(const std::function<int32_t()>& op,
              const std::function<std::string(const std::string&)>& answer) {
    std::atomic<bool> finished{false};
    int32_t result = 0;
    // Only what this operation sends is answered: an answer to an earlier request would reach
    // no waiting call, and the wait below would last its whole time.
    size_t answered = man_->Taken().size();
    std::thread t([&] {
      result = op();
      finished = true;
    });
    vxtest::AdvanceUntil(
        clock_,
        [&] {
          const auto sent = man_->Taken();
          for (; answered < sent.size(); ++answered) {
            const std::string reply = answer(sent[answered].text);
            if (reply.empty()) continue;
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_addr.s_addr = inet_addr("127.0.0.1");
            to.sin_port = htons(man_->LocalPortOf(0));
            sendto(peer_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            // Virtual time stands still until the message thread has handed the answer to the
            // call, however slowly it runs.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!Handled() && std::chrono::steady_clock::now() < until) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }
          return finished.load();
        },
        50);
    t.join();
    return result;
  }

  VirtualClock clock_;
  platform::win::ScopedClock scoped_{&clock_};
  std::unique_ptr<CapturingManager> man_;
  int peer_ = -1;
};

}  // namespace

TEST_F(ManagerOpsTest, ChkALiveAnsweredOrNot) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "answered" : "silent");
    const size_t first = man_->Taken().size();
    sCallPacket pkt;
    pkt.RemoteHost = "127.0.0.1";
    const int32_t r = Run(
        [&] {
          return man_->ChkALive(&pkt, htons(man_->LocalPortOf(1)), inet_addr("127.0.0.1"), htons(5099), 0);
        },
        [&](const std::string& req) { return answer ? AnswerTo(req, 400, "Bad Request") : ""; });
    EXPECT_EQ(r, answer ? 0 : -1);
    const auto sent = man_->Taken();
    ASSERT_EQ(sent.size(), first + 1);
    EXPECT_EQ(sent[first].text.rfind("BYE sip:polling@127.0.0.1 SIP/2.0\r\n", 0), 0u);
    EXPECT_EQ(sent[first].addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(sent[first].port, 5099);
    // The probe call is given up at once.
    AnsweringCall* call = man_->last;
    ASSERT_NE(call, nullptr);
    EXPECT_TRUE(call->IsDelPending());
  }
}

// The 200 reaches the waiting manager in both builds: the softphone's dispatcher, which drops
// responses to anything but the last request, sees the REGISTER's own CSeq.
TEST_F(ManagerOpsTest, RegisterHandsBackTheAnswer) {
  sCallPacket pkt = RegPacket();
  pkt.RemoteHost = "127.0.0.1";
  pkt.LocalDomain = "127.0.0.1";
  for (SipBuildProfile p : {SipBuildProfile::kProvider, SipBuildProfile::kSoftphone}) {
    SCOPED_TRACE(p == SipBuildProfile::kSoftphone ? "softphone" : "provider");
    ProfileScope profile(p);
    const size_t first = man_->Taken().size();
    sRegisterResult out;
    const int32_t r = Run([&] { return man_->Register(&pkt, nullptr, &out); },
                          [](const std::string& req) { return AnswerTo(req, 200, "OK"); });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out.status, 200);
    ASSERT_NE(out.pHeaders, nullptr);
    EXPECT_STREQ(out.pHeaders->FindValue("X-Registrar"), "ok");
    delete out.pHeaders;
    const auto sent = man_->Taken();
    ASSERT_EQ(sent.size(), first + 1);
    EXPECT_EQ(sent[first].text.rfind("REGISTER sip:201@127.0.0.1 SIP/2.0\r\n", 0), 0u) << sent[first].text;
    EXPECT_EQ(sent[first].port, 10060);  // not a standard registrar: its second port
    EXPECT_EQ(sent[first].text.find("s3cr3t"), std::string::npos);
    EXPECT_TRUE(man_->last.load()->IsDelPending());
  }

  // No answer within 10 s (the REGISTER is resent meanwhile).
  sRegisterResult none;
  EXPECT_EQ(Run([&] { return man_->Register(&pkt, nullptr, &none); }, [](const std::string&) { return ""; }),
            -2);
  EXPECT_EQ(none.pHeaders, nullptr);
  EXPECT_EQ(none.status, 0);
}

// A stop ends the wait for the registrar's answer at once, where a silent registrar would hold
// it for ten resend waits: the clock stands still, and only the stop can end it. A stop already
// set sends nothing.
TEST_F(ManagerOpsTest, AStopEndsTheRegistrationsWaitAtOnce) {
  sCallPacket pkt = RegPacket();
  pkt.RemoteHost = "127.0.0.1";
  pkt.LocalDomain = "127.0.0.1";
  platform::win::Event stop(true, false);
  const size_t first = man_->Taken().size();
  std::atomic<bool> finished{false};
  int32_t result = 0;
  sRegisterResult out;
  std::thread op([&] {
    result = man_->Register(&pkt, nullptr, &out, &stop);
    finished = true;
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (man_->Taken().size() == first && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(man_->Taken().size(), first + 1);  // the REGISTER went out
  const uint64_t stoppedAt = clock_.NowMs();
  stop.Set();
  while (!finished && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(finished.load()) << "the wait went on after the stop";
  vxtest::AdvanceUntil(
      clock_, [&] { return finished.load(); }, 50);  // a wait that did not end ends by its time
  op.join();
  EXPECT_EQ(result, CSipCallManager::kRegisterStopped);
  EXPECT_EQ(clock_.NowMs(), stoppedAt);
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(man_->Register(&pkt, nullptr, &out, &stop), CSipCallManager::kRegisterStopped);
  EXPECT_EQ(man_->Taken().size(), first + 1);
}

// The manager's Register runs the vendor call's own registration: a keep-alive registration
// announces what the phone supports.
TEST_F(ManagerOpsTest, RegisterOfAVendorCallCarriesItsCapabilities) {
  sASipRegisterCallPacket pkt;
  static_cast<sCallPacket&>(pkt) = RegPacket();
  pkt.RemoteHost = "127.0.0.1";
  pkt.bSupportInfoCall = 1;
  pkt.bSupportKeepAlive = 1;
  const size_t first = man_->Taken().size();
  sRegisterResult out;
  EXPECT_EQ(Run([&] { return man_->Register(&pkt, nullptr, &out); },
                [](const std::string& req) { return AnswerTo(req, 200, "OK"); }),
            0);
  delete out.pHeaders;
  const auto sent = man_->Taken();
  ASSERT_EQ(sent.size(), first + 1);
  EXPECT_EQ(HeaderValue(sent[first].text, "ASupportInfoCall"), "Yes") << sent[first].text;
  EXPECT_EQ(HeaderValue(sent[first].text, "ASupportKeepALive"), "Yes") << sent[first].text;
}

TEST_F(ManagerOpsTest, NoCallNoRequest) {
  man_->refuse = true;
  sCallPacket pkt = RegPacket();
  EXPECT_EQ(man_->ChkALive(&pkt, 0, inet_addr("127.0.0.1"), htons(5099), 0), -1);
  EXPECT_EQ(man_->Register(&pkt, nullptr, nullptr), -1);
  EXPECT_EQ(man_->SubScribe(&pkt, nullptr, 0), -1);
  EXPECT_TRUE(man_->Taken().empty());
}

TEST_F(ManagerOpsTest, SubScribeAnsweredOrNot) {
  sCallPacket pkt = RegPacket();
  pkt.RemoteHost = "127.0.0.1";
  EXPECT_EQ(Run([&] { return man_->SubScribe(&pkt, nullptr, 0); },
                [](const std::string& req) { return AnswerTo(req, 200, "OK"); }),
            0);
  EXPECT_EQ(Run([&] { return man_->SubScribe(&pkt, nullptr, 0); }, [](const std::string&) { return ""; }),
            -2);
  const auto sent = man_->Taken();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].text.rfind("SUBSCRIBE sip:201@127.0.0.1 SIP/2.0\r\n", 0), 0u);
}

// ---------------------------------------------------------------------------------------------
// The softphone build's register mode and its guarded dead-list clearing, each beside the
// provider's behaviour.

namespace {

constexpr const char* kSelkarKey =
    "SOFTWARE\\Norvane Zirozididereri, Inc.\\VexaWare\\Service Providers\\Selkar";

void WriteRegisterMode(uint32_t value) {
  HKEY key = nullptr;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSelkarKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
      static_cast<LONG>(ERROR_SUCCESS));
  DWORD v = value;
  RegSetValueExA(key, "RegisterMode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
  RegCloseKey(key);
}

}  // namespace

TEST(SoftphoneBuild, RegisterModeIsReadOnlyBySoftphone) {
  SipKeywordsCreate();
  const struct {
    int32_t stored;  // -1: no value
    SipBuildProfile profile;
    int32_t mode;
  } rows[] = {
      {7, SipBuildProfile::kSoftphone, 1}, {1, SipBuildProfile::kSoftphone, 1},
      {0, SipBuildProfile::kSoftphone, 0}, {-1, SipBuildProfile::kSoftphone, 0},
      {7, SipBuildProfile::kProvider, 0},  {1, SipBuildProfile::kProvider, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.stored) +
                 (r.profile == SipBuildProfile::kSoftphone ? " softphone" : " provider"));
    vxtest::TempRegistry reg;
    if (r.stored >= 0) WriteRegisterMode(static_cast<uint32_t>(r.stored));
    SipServerSettings s;
    s.bindAddr = inet_addr("127.0.0.1");
    s.port0 = 0;
    s.port1 = 0;
    // The profile is set after the manager is made and before its Init, as the profile's
    // header asks; Init reads the mode.
    CSipCallManager man(s);
    ProfileScope profile(r.profile);
    ASSERT_EQ(man.Init(), 0);
    EXPECT_EQ(man.GetRegisterMode(), r.mode);
    // The calls see it through their host.
    ASSERT_EQ(GetSipCallHost() != nullptr, true);
    EXPECT_EQ(GetSipCallHost()->GetRegisterMode(), r.mode);
  }
}

// A fault while calls are freed: the softphone build logs it and goes on with the round; the
// provider's run loop drops the round with its own line.
TEST(SoftphoneBuild, DeadListFaultIsCaughtOnItsOwn) {
  SipKeywordsCreate();
  for (SipBuildProfile p : {SipBuildProfile::kSoftphone, SipBuildProfile::kProvider}) {
    SCOPED_TRACE(p == SipBuildProfile::kSoftphone ? "softphone" : "provider");
    ProfileScope profile(p);
    calllog::Clear();
    SetSipLogHook(calllog::Hook);
    VirtualClock clock;
    platform::win::ScopedClock scoped(&clock);
    {
      SipServerSettings s;
      s.bindAddr = inet_addr("127.0.0.1");
      s.port0 = 0;
      s.port1 = 0;
      auto man = std::make_unique<CapturingManager>(s);
      ASSERT_EQ(man->Init(), 0);
      CSipCall* call = nullptr;
      ASSERT_EQ(man->AllocateCall(&call, nullptr), 0);
      auto* faulty = static_cast<AnsweringCall*>(call);
      faulty->MarkCallDestroyed();
      faulty->throwing = true;
      vxtest::AdvanceUntil(clock, [&] {
        return calllog::Count("Exception when clearing dead lists.") + calllog::Count("RTMain: exception") >=
               2;
      });
      faulty->throwing = false;
      WhileAdvancing(clock, [&] { man.reset(); });
    }
    SetSipLogHook(nullptr);
    if (p == SipBuildProfile::kSoftphone) {
      EXPECT_GE(calllog::Count("Exception when clearing dead lists."), 2);
      EXPECT_EQ(calllog::Count("RTMain: exception"), 0);
    } else {
      EXPECT_EQ(calllog::Count("Exception when clearing dead lists."), 0);
      EXPECT_GE(calllog::Count("RTMain: exception"), 2);
    }
  }
}
