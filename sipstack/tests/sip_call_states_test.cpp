// The call's state machine below the sockets: parsed messages and time-outs go into
// HandleEvent; the tests look at the next state, the line events, what was sent and the timers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AAssert.h"
#include "ATimer.h"
#include "SipCall.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipProfile.h"
#include "SipScan.h"
#include "SipSdp.h"
#include "platform/win/clock.h"
#include "sip_test_host.h"

namespace {

bool Logged(const std::string& text) { return calllog::Count(text) > 0; }

const char kSdp[] = "v=0\r\nc=IN IP4 10.9.8.7\r\nm=audio 4000 RTP/AVP 0\r\n";

// The operations other developers own, recorded instead of run.
class StateCall : public RecordingCall {
 public:
  int32_t InternalPlaceCall(sCallPacket*, CSipCallParam*) override {
    ++placed;
    return 0;
  }
  int32_t Dial(const char*) override {
    ++dialed;
    return 0;
  }
  int32_t ReleaseCall(CReleaseCallParam* p) override {
    released.push_back(p != nullptr ? p->bNoWait : -1);
    return realRelease ? CSipCall::ReleaseCall(p) : 0;
  }
  int32_t InternalRegister(CSipCallParam*) override {
    ++registered;
    return 0;
  }
  int32_t RespondInfo(int32_t status, CSipCallParam* extra) override {
    infoAnswers.push_back(status);
    return GenSendResp(status, SIP_EVT_INFO, extra);
  }
  bool realRelease = false;  // the release runs as well as being recorded
  int placed = 0, dialed = 0, registered = 0;
  std::vector<int> released, infoAnswers;
};

// The call manager's lookup: a message with the call's Call-ID belongs to it, so that the message
// reads the dialog's parties and tags from the call as it does on the message thread.
struct OneCallDirectory : ISipCallDirectory {
  CSipCall* call = nullptr;
  uint32_t LocalAddr() override { return Ip("10.1.2.3"); }
  CSipCallLink* FindCall(CSipEvt* msg) override {
    if (call == nullptr || call->m_Call_ID.IsEmpty() || !(msg->m_CallId == call->m_Call_ID)) return nullptr;
    return call;
  }
  bool GetStdRouteSet() override { return false; }
};

class StatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SipKeywordsCreate();
    SetSipCallHost(&host_);
    SetSipNameLookup([](const std::string&) { return kSipAddrNone; });
    SipSetBuildProfile(SipBuildProfile::kProvider);
    SetSipCallDirectory(&directory_);
    SetSipTraceFlag(1);
    // Operations that the handlers call arm retransmission timers; a timer manager on a clock
    // that stands still takes them without ever firing.
    ASSERT_EQ(InitATimerLib(), 0);
    calllog::Clear();
    Reset();
  }
  // A fresh call (the previous one is dropped with its events).
  StateCall& Reset() {
    call_ = std::make_unique<StateCall>();
    directory_.call = call_.get();
    call_->SetLogHook(calllog::Hook);
    call_->SetName("c");
    host_.sent.clear();
    return *call_;
  }
  void TearDown() override {
    call_.reset();
    UninitATimerLib();
    SipSetBuildProfile(SipBuildProfile::kProvider);
    SetSipTraceFlag(0);
    SetSipCallDirectory(nullptr);
    SetSipCallHost(nullptr);
    SetSipNameLookup(nullptr);
  }

  // A request from the peer 10.9.8.7 to the local user 200.
  std::unique_ptr<CSipEvt> Req(const std::string& method, uint32_t cseq, const std::string& extra = "",
                               const std::string& body = "", const std::string& toUser = "200",
                               const std::string& from = "\"Alice\" <sip:1%300@10.9.8.7>;tag=a1") {
    const std::string n = std::to_string(cseq);
    std::string t = method + " sip:" + toUser +
                    "@10.1.2.3 SIP/2.0\r\nVia: SIP/2.0/UDP 10.9.8.7:5070;branch=z9hG4bK" + method + n +
                    "\r\nFrom: " + from + "\r\nTo: <sip:" + toUser +
                    "@10.1.2.3>\r\nCall-ID: c1\r\nCSeq: " + n + " " + method +
                    "\r\nContact: <sip:100@10.9.8.7:5070>\r\n" + extra;
    if (!body.empty() && extra.find("Content-Type") == std::string::npos) {
      t += "Content-Type: application/sdp\r\n";
    }
    return Parse(t + "\r\n" + body);
  }
  // A response to the call's own request.
  std::unique_ptr<CSipEvt> Resp(int code, const std::string& method, uint32_t cseq = 1,
                                const std::string& toTag = "r1", const std::string& extra = "",
                                const std::string& body = "") {
    std::string t =
        "SIP/2.0 " + std::to_string(code) + " X\r\nVia: SIP/2.0/UDP 10.1.2.3:5060;branch=z9hG4bKb1\r\n" +
        "From: <sip:200@10.1.2.3>;tag=tag-1\r\nTo: <sip:100@10.9.8.7>" +
        (toTag.empty() ? "" : ";tag=" + toTag) + "\r\nCall-ID: c1\r\nCSeq: " + std::to_string(cseq) + " " +
        method + "\r\nContact: <sip:100@10.9.8.7:5070>\r\n" + extra;
    if (!body.empty()) t += "Content-Type: application/sdp\r\n";
    return Parse(t + "\r\n" + body);
  }
  std::unique_ptr<CSipEvt> Parse(const std::string& text) {
    auto m = ParseSip(parser_, text);
    EXPECT_NE(m, nullptr) << text;
    return m;
  }
  static std::unique_ptr<CSipEvt> Timeout() {
    auto t = std::make_unique<CSipEvt>();
    t->m_EvtCode = SIP_EVT_TIME_OUT;
    return t;
  }
  int32_t Feed(const std::unique_ptr<CSipEvt>& m) { return call_->HandleEvent(m.get(), nullptr); }

  // The call has sent its INVITE (CSeq 1) and waits in ST_SEIZE.
  void Placed() {
    call_->SetCallDirection(2);
    call_->m_Call_ID = "c1";
    call_->m_LocalTag = "tag-1";
    call_->m_bLocalTagSet = 1;
    call_->m_LocalSipUrl = "sip:200@10.1.2.3";
    call_->m_LocalUser = "200";
    call_->m_RemoteSipUrl = "sip:100@10.9.8.7";
    call_->m_LastReqCSeq = 1;
    CAString via;
    call_->BuildVia(via);
    call_->m_State = ST_SEIZE;
  }
  // The peer's INVITE (CSeq 5) has been offered.
  void Offered() {
    ASSERT_EQ(Feed(Req("INVITE", 5, "", kSdp)), 0);
    ASSERT_EQ(call_->m_State, ST_INCOME_PROCEED);
    call_->events.clear();
    host_.sent.clear();
  }
  void Connected(int direction) {
    if (direction == 2) {
      Placed();
      ASSERT_EQ(Feed(Resp(200, "INVITE")), 0);
    } else {
      Offered();
      call_->m_bAnswered = 1;
      ASSERT_EQ(Feed(Req("ACK", 5)), 0);
    }
    ASSERT_EQ(call_->m_State, ST_CONNECTED);
    call_->events.clear();
    host_.sent.clear();
  }
  CLineEvt* Only(int32_t code) {
    EXPECT_EQ(call_->events.size(), 1u);
    if (call_->events.size() != 1) return nullptr;
    EXPECT_EQ(call_->events[0]->code, code);
    EXPECT_EQ(call_->events[0]->pCall, call_.get());
    return call_->events[0].get();
  }
  int32_t StatusOf(size_t i = 0) { return dynamic_cast<CLineRespEvt&>(*call_->events.at(i)).status; }
  std::vector<int32_t> Codes() {
    std::vector<int32_t> out;
    for (const auto& e : call_->events) out.push_back(e->code);
    return out;
  }
  // Moves the clock on by `ms` and waits until the timer thread has run every timer due by then.
  void Step(uint32_t ms) {
    clock_.Advance(ms);
    struct Sentinel : CATimer {
      std::atomic<bool> fired{false};
      void OnTimeout() override { fired = true; }
    };
    auto* s = new Sentinel;
    s->Start(0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!s->fired.load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    EXPECT_TRUE(s->fired.load());
    DoomATimer(s);
  }
  // The owner's re-INVITE with an offer of port 4010: it goes out (the call waits for its answer).
  void OwnReinvite() {
    CSipSdp sdp;
    sdp.SetDefault();
    sdp.SetConnAddr("10.1.2.3");
    sdp.SetRtpPort(htons(4010));
    call_->SetLocalSdp(&sdp);
    ASSERT_EQ(call_->WaitToSendModifyCall(), 0);
    call_->SetLocalSdpPending(true);
    ASSERT_EQ(call_->ModifyCall(nullptr), 0);
    ASSERT_EQ(call_->m_State, ST_MODIFY_WAIT_FOR_RSP);
  }
  std::string LastSent() { return host_.sent.empty() ? "" : host_.sent.back().text; }
  static bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  platform::win::VirtualClock clock_;
  platform::win::ScopedClock scoped_{&clock_};
  FakeHost host_;
  OneCallDirectory directory_;
  CSipParser parser_;
  std::unique_ptr<StateCall> call_ = std::make_unique<StateCall>();
};

// ---------------------------------------------------------------------------------------------
// ST_IDLE

TEST_F(StatesTest, IdleInviteLearnsTheDialogAndOffersTheCall) {
  ASSERT_EQ(Feed(Req("INVITE", 5, "X-Extra: 1\r\nUserSpecific: us\r\n", kSdp)), 0);
  EXPECT_EQ(call_->m_State, ST_INCOME_PROCEED);
  EXPECT_EQ(call_->GetCallDirection(), 1);
  EXPECT_EQ(call_->rCSeq, 5u);
  EXPECT_STREQ(call_->m_Call_ID.GetBuffer(), "c1");
  EXPECT_STREQ(call_->m_RemoteUser.GetBuffer(), "100");  // decoded
  EXPECT_STREQ(call_->m_RemoteTag.GetBuffer(), "a1");
  EXPECT_STREQ(call_->m_LocalTag.GetBuffer(), "tag-1");
  EXPECT_STREQ(call_->m_LocalUser.GetBuffer(), "200");
  EXPECT_EQ(call_->m_ViaAddr, Ip("10.9.8.7"));
  EXPECT_EQ(call_->m_RemotePort, htons(5070));
  EXPECT_NE(call_->m_pRemoteSdp, nullptr);
  EXPECT_EQ(call_->m_bOverlapRec, 1);
  auto* e = dynamic_cast<CLineCallPresentEvt*>(Only(EV_CALL_PRESENT));
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->remoteAddrText.GetBuffer(), "10.9.8.7");
  EXPECT_STREQ(e->text.GetBuffer(), "us");
  ASSERT_NE(e->pHeaders, nullptr);
  EXPECT_TRUE(host_.sent.empty());
}

TEST_F(StatesTest, IdleInviteWithoutFromHostIsDestroyed) {
  ASSERT_EQ(Feed(Req("INVITE", 5, "", "", "200", "<sip:100@>;tag=a1")), -1);
  EXPECT_EQ(call_->m_State, ST_IDLE);
  EXPECT_TRUE(call_->IsDelPending());
  EXPECT_TRUE(call_->events.empty());
  EXPECT_TRUE(Logged("c Err!!! INVITE without RemoteAddr!!!"));
}

TEST_F(StatesTest, IdleOtherRequests) {
  const struct {
    const char* method;
    std::string extra;
    int32_t state;
    int32_t evt;  // -1: none
  } rows[] = {
      {"OPTIONS", "", ST_INCOME_OPTIONS, EV_OPTIONS},
      {"REGISTER",
       "Expires: 300\r\nAuthorization: Digest "
       "username=\"100\",realm=\"r\",nonce=\"n\",uri=\"sip:x\",response=\"0\"\r\n",
       ST_INCOME_REGISTER, EV_REGISTER},
      {"SUBSCRIBE", "Event: message-summary\r\nExpires: 600\r\n", SIP_ST_NOTIFY, EV_SUBSCRIBE},
      {"BYE", "", ST_IDLE, -1},
  };
  for (const auto& r : rows) {
    StateCall c;
    ASSERT_EQ(c.HandleEvent(Req(r.method, 3, r.extra).get(), nullptr), 0);
    EXPECT_EQ(c.m_State, r.state) << r.method;
    ASSERT_EQ(c.events.size(), r.evt < 0 ? 0u : 1u) << r.method;
    if (r.evt < 0) continue;
    EXPECT_EQ(c.events[0]->code, r.evt);
    EXPECT_EQ(c.m_DestAddr.sin_addr.s_addr, Ip("10.9.8.7")) << r.method;
    EXPECT_EQ(c.m_DestAddr.sin_port, htons(5070));
    if (auto* reg = dynamic_cast<CLineRegisterEvt*>(c.events[0].get())) {
      EXPECT_EQ(reg->SrcAddr, Ip("10.9.8.7"));
      // A new call hands its credentials on: a challenge keeps no call for the answer to come to.
      EXPECT_EQ(reg->bHasCredentials, 1);
      EXPECT_STREQ(reg->UserName.GetBuffer(), "100");
      EXPECT_STREQ(reg->Nonce.GetBuffer(), "n");
      EXPECT_EQ(c.m_Expires, 300);
      EXPECT_EQ(c.m_bIncomingRegister, 1);
    }
    if (r.evt == EV_SUBSCRIBE) {
      EXPECT_STREQ(c.m_SubEvent.GetBuffer(), "message-summary");
      EXPECT_STREQ(c.m_SubUri.GetBuffer(), "sip:200@10.1.2.3");
      EXPECT_EQ(c.m_Expires, 600);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// ST_SEIZE

TEST_F(StatesTest, SeizeResponses) {
  const struct {
    int code;
    const char* method;
    bool sdp;
    int32_t state;
    int32_t evt;  // -1: none
    int32_t status;
    bool destroyed;
    bool ack;
  } rows[] = {
      {100, "INVITE", false, ST_SEIZE, EV_PROCEEDING, 0, false, false},
      {180, "INVITE", false, ST_SEIZE, EV_ALERTING, 0, false, false},
      {180, "INVITE", true, ST_SEIZE, EV_ALERT_SESSION, 0, false, false},
      {183, "INVITE", false, ST_SEIZE, EV_ALERT_SESSION, 0, false, false},
      {200, "INVITE", true, ST_CONNECTED, EV_CONNECT, 0, false, true},
      {404, "INVITE", false, ST_SEIZE, EV_CALL_TERMINATE, 404, true, true},
      {486, "INVITE", false, ST_SEIZE, EV_CALL_TERMINATE, 486, true, true},
      {603, "INVITE", false, ST_SEIZE, EV_CALL_DECLINED, 0, true, true},
      // Final failures with no row of their own end the call as 404 does.
      {403, "INVITE", false, ST_SEIZE, EV_CALL_TERMINATE, 403, true, true},
      {408, "INVITE", false, ST_SEIZE, EV_CALL_TERMINATE, 408, true, true},
      {488, "INVITE", false, ST_SEIZE, EV_CALL_TERMINATE, 488, true, true},
      {503, "INVITE", false, ST_SEIZE, EV_CALL_TERMINATE, 503, true, true},
      {380, "INVITE", false, ST_SEIZE, EV_CALL_TERMINATE, 380, true, true},
      {600, "INVITE", false, ST_SEIZE, EV_CALL_TERMINATE, 600, true, true},
      {481, "INVITE", false, ST_SEIZE, EV_CALL_TERMINATE, 481, true, true},
      // A rejected INVITE (not a keep-alive probe) is acknowledged and reported.
      {400, "INVITE", false, ST_DIED, EV_CALL_TERMINATE, 400, true, true},
      // The INVITE's final answer has gone out already and may still come: the call waits for it.
      {481, "CANCEL", false, ST_SEIZE, -1, 0, false, false},
      {487, "INVITE", false, ST_SEIZE, -1, 0, false, true},
      {408, "CANCEL", false, ST_SEIZE, -1, 0, false, false},
      {200, "INFO", false, ST_SEIZE, -1, 0, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.code) + " " + r.method + (r.sdp ? " sdp" : ""));
    host_.sent.clear();
    StateCall& c = Reset();
    Placed();
    const std::string inviteVia = c.m_TopVia.GetBuffer();
    c.m_Auth.m_AuthCount = 2;
    ASSERT_EQ(Feed(Resp(r.code, r.method, 1, "r1", "", r.sdp ? kSdp : "")), 0);
    EXPECT_EQ(c.m_State, r.state);
    EXPECT_EQ(c.IsDelPending(), r.destroyed);
    ASSERT_EQ(c.events.size(), r.evt < 0 ? 0u : 1u);
    if (r.evt >= 0) {
      EXPECT_EQ(c.events[0]->code, r.evt);
      if (r.status != 0) {
        EXPECT_EQ(StatusOf(), r.status);
      }
    }
    ASSERT_EQ(host_.sent.size(), r.ack ? 1u : 0u);
    if (r.ack) {
      EXPECT_EQ(host_.sent[0].text.rfind("ACK sip:", 0), 0u) << host_.sent[0].text;
      // The ACK of a 2xx has a branch of its own; that of a failure the INVITE's. Both carry the
      // response's To tag.
      EXPECT_EQ(Has(host_.sent[0].text, inviteVia), r.code != 200) << host_.sent[0].text;
      EXPECT_TRUE(Has(host_.sent[0].text, ";tag=r1\r\n")) << host_.sent[0].text;
    }
    if (r.code == 200 && r.sdp) {
      EXPECT_STREQ(c.m_RemoteTag.GetBuffer(), "r1");
      EXPECT_EQ(c.m_Auth.m_AuthCount, 0);
      EXPECT_NE(c.m_pRemoteSdp, nullptr);
      EXPECT_EQ(dynamic_cast<CLineConnectEvt&>(*c.events[0]).bModifyConfirmed, 0);
    }
  }
}

TEST_F(StatesTest, SeizeTimeoutRedirectAndProbe) {
  Placed();
  ASSERT_EQ(Feed(Timeout()), 0);
  EXPECT_EQ(call_->m_State, ST_SEIZE);
  Only(EV_CALL_TERMINATE);
  EXPECT_EQ(StatusOf(), 6000);
  EXPECT_TRUE(host_.sent.empty());
  call_->events.clear();

  ASSERT_EQ(Feed(Resp(302, "INVITE", 1, "r1", "", "")), 0);
  EXPECT_EQ(call_->m_State, ST_DIED);
  EXPECT_TRUE(call_->IsDelPending());
  auto* red = dynamic_cast<CLineRespRedirectedEvt*>(Only(EV_CALL_REDIRECTED));
  ASSERT_NE(red, nullptr);
  EXPECT_STREQ(red->contact.RemoteUser.GetBuffer(), "100");
  EXPECT_EQ(red->contact.RemotePort, htons(5070));
  EXPECT_STREQ(red->contact.LocalUser.GetBuffer(), "200");

  // The keep-alive probe: the peer's 400 says it is alive; nothing is acknowledged or reported.
  StateCall probe;
  directory_.call = &probe;
  probe.m_State = ST_SEIZE;
  probe.m_bChkALiveDone = 1;
  host_.sent.clear();
  ASSERT_EQ(probe.HandleEvent(Resp(400, "BYE").get(), nullptr), 0);
  EXPECT_EQ(probe.m_State, ST_DIED);
  EXPECT_EQ(probe.m_bChkALiveResult, 1);
  EXPECT_FALSE(probe.IsDelPending());
  EXPECT_TRUE(probe.events.empty());
  EXPECT_TRUE(host_.sent.empty());
}

TEST_F(StatesTest, CancelAnswerWaitsForThe487) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  // The 200 to the CANCEL first: reported at once, not acknowledged, the call kept.
  Placed();
  ASSERT_EQ(Feed(Resp(200, "CANCEL")), 0);
  Only(EV_CALL_TERMINATE);
  EXPECT_TRUE(host_.sent.empty());
  EXPECT_FALSE(call_->IsDelPending());
  EXPECT_FALSE(call_->IsExpired());
  clock.Advance(CSipCall::kCancelGuardMs);
  EXPECT_TRUE(call_->IsExpired());  // the call manager frees it when no 487 comes
  ASSERT_EQ(Feed(Resp(487, "INVITE")), 0);
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(LastSent().rfind("ACK sip:", 0), 0u);
  EXPECT_TRUE(Has(LastSent(), "branch=z9hG4bKb1"));  // the INVITE's branch
  EXPECT_TRUE(call_->IsDelPending());
  EXPECT_EQ(call_->events.size(), 1u);

  // The 487 first: acknowledged; the 200 to the CANCEL then ends the call.
  Reset();
  Placed();
  ASSERT_EQ(Feed(Resp(487, "INVITE")), 0);
  EXPECT_FALSE(call_->IsDelPending());
  ASSERT_EQ(Feed(Resp(200, "CANCEL")), 0);
  Only(EV_CALL_TERMINATE);
  EXPECT_TRUE(call_->IsDelPending());
  EXPECT_EQ(host_.sent.size(), 1u);
}

// The owner released the ringing call (its CANCEL went out) and the peer's 200 to the INVITE
// crossed the CANCEL. In either order against the CANCEL's answer (200, or 481 when the peer's
// INVITE had its final answer already), and in both builds, the 200 is acknowledged and the dialog
// hung up with a BYE at once; the owner hears of no connection. The BYE's answer ends the call.
TEST_F(StatesTest, AnAnswerCrossingTheCancelIsAcknowledgedAndHungUp) {
  const struct {
    const char* name;
    int cancelAnswer;
    bool answerFirst;  // the 200 to the INVITE before the CANCEL's answer
  } rows[] = {
      {"200 INVITE, then 200 CANCEL", 200, true},
      {"200 INVITE, then 481 CANCEL", 481, true},
      {"200 CANCEL, then 200 INVITE", 200, false},
      {"481 CANCEL, then 200 INVITE", 481, false},
  };
  for (SipBuildProfile profile : {SipBuildProfile::kProvider, SipBuildProfile::kSoftphone}) {
    SipSetBuildProfile(profile);
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (profile == SipBuildProfile::kSoftphone ? ", softphone" : ""));
      StateCall& c = Reset();
      Placed();
      c.lCSeq = 1;
      c.realRelease = true;
      CReleaseCallParam noWait;
      noWait.bNoWait = 1;
      ASSERT_EQ(c.CSipCall::ReleaseCall(&noWait), 0);
      ASSERT_EQ(LastSent().rfind("CANCEL sip:", 0), 0u) << LastSent();
      host_.sent.clear();
      const auto cancelAnswer = Resp(r.cancelAnswer, "CANCEL");
      if (!r.answerFirst) ASSERT_EQ(Feed(cancelAnswer), 0);
      ASSERT_EQ(Feed(Resp(200, "INVITE", 1, "r1", "", kSdp)), 0);
      if (r.answerFirst) Feed(cancelAnswer);
      ASSERT_EQ(host_.sent.size(), 2u);
      EXPECT_EQ(host_.sent[0].text.rfind("ACK sip:", 0), 0u) << host_.sent[0].text;
      EXPECT_TRUE(Has(host_.sent[0].text, "CSeq: 1 ACK"));
      EXPECT_EQ(host_.sent[1].text.rfind("BYE sip:", 0), 0u) << host_.sent[1].text;
      EXPECT_TRUE(Has(host_.sent[1].text, ";tag=r1\r\n")) << host_.sent[1].text;
      EXPECT_EQ(c.released, std::vector<int>{1});
      EXPECT_EQ(c.m_pCancelTimer, nullptr);
      // Only the 200 to the CANCEL, when it came first, told the owner that the call ended.
      EXPECT_EQ(Codes(), (r.cancelAnswer == 200 && !r.answerFirst ? std::vector<int32_t>{EV_CALL_TERMINATE}
                                                                  : std::vector<int32_t>{}));
      EXPECT_EQ(c.m_State, ST_CONNECTED);
      EXPECT_FALSE(c.IsDelPending());
      ASSERT_EQ(Feed(Resp(200, "BYE", 2)), 0);
      EXPECT_EQ(c.m_State, ST_DIED);
      EXPECT_TRUE(c.IsDelPending());
    }
  }
}

TEST_F(StatesTest, SeizeChallenges) {
  Placed();
  const std::string www = "WWW-Authenticate: Digest realm=\"pbx\",nonce=\"n1\"\r\n";
  for (int i = 1; i <= 3; ++i) {
    host_.sent.clear();
    ASSERT_EQ(Feed(Resp(401, "INVITE", 1, "t" + std::to_string(i), www)), 0);
    EXPECT_EQ(call_->placed, i);
    ASSERT_EQ(host_.sent.size(), 1u);
    EXPECT_TRUE(Has(LastSent(), ";tag=t" + std::to_string(i))) << LastSent();  // the 401's To tag
    EXPECT_EQ(call_->m_bRemoteTagSet, 0);
    EXPECT_EQ(call_->m_Auth.m_bSendAuthorization, 1);
    EXPECT_EQ(call_->m_bLocalSdpPending, 1);
    EXPECT_STREQ(call_->m_Auth.m_Realm.GetBuffer(), "pbx");
  }
  ASSERT_EQ(Feed(Resp(401, "INVITE", 1, "t4", www)), 0);
  EXPECT_EQ(call_->placed, 3);
  EXPECT_EQ(call_->m_State, ST_DIED);
  EXPECT_TRUE(call_->IsDelPending());
  Only(EV_CALL_TERMINATE);
  EXPECT_EQ(StatusOf(), -1);

  // 407: resent without touching the remote tag; 401 without its challenge: only the tag.
  Reset();
  Placed();
  ASSERT_EQ(Feed(Resp(407, "INVITE", 1, "p1", "Proxy-Authenticate: Digest realm=\"px\",nonce=\"n\"\r\n")), 0);
  EXPECT_EQ(call_->placed, 1);
  EXPECT_EQ(call_->m_bRemoteTagSet, 0);
  EXPECT_EQ(call_->m_Auth.m_bSendProxyAuthorization, 1);
  vexa::AssertCapture asserts;
  host_.sent.clear();
  ASSERT_EQ(Feed(Resp(401, "INVITE", 1, "w1")), 0);
  EXPECT_EQ(asserts.Asserts(), 1u);
  EXPECT_STREQ(call_->m_RemoteTag.GetBuffer(), "w1");
  EXPECT_EQ(call_->placed, 1);
  EXPECT_TRUE(host_.sent.empty());
  EXPECT_EQ(call_->m_State, ST_SEIZE);
}

// ---------------------------------------------------------------------------------------------
// ST_INCOME_PROCEED

TEST_F(StatesTest, OverlapDigits) {
  Offered();
  const struct {
    const char* toUser;
    const char* digits;  // null: no event
    bool invalid;
    const char* localUser;
  } rows[] = {
      {"20034", "34", false, "20034"},     {"20034", nullptr, false, "20034"},  // same length: nothing
      {"20099", nullptr, false, "20034"},                                       // whatever the characters
      {"2", nullptr, true, "20034"},                                            // shorter
      {"3003455", nullptr, true, "20034"},                                      // does not begin with it
      {"2003412", "12", false, "2003412"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.toUser);
    call_->events.clear();
    calllog::Clear();
    ASSERT_EQ(Feed(Req("INVITE", 5, "", "", r.toUser)), 0);
    EXPECT_STREQ(call_->m_LocalUser.GetBuffer(), r.localUser);
    EXPECT_EQ(Logged(std::string("c Rec invliad LocalUserInfo ") + r.toUser + "!!!"), r.invalid);
    if (r.digits == nullptr) {
      EXPECT_TRUE(call_->events.empty());
      continue;
    }
    auto* d = dynamic_cast<CLineDigitEvt*>(Only(EV_DIGITS));
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->digits, r.digits);
    EXPECT_EQ(d->bOverlap, 1);
    EXPECT_EQ(d->bLocal, 0);
  }
  EXPECT_TRUE(host_.sent.empty());
  ASSERT_EQ(Feed(Req("INVITE", 6)), 0);
  EXPECT_TRUE(Logged("c Rec invliad SIP_EV_INVITE SeqId!!!"));
  EXPECT_EQ(call_->m_State, ST_INCOME_PROCEED);
}

TEST_F(StatesTest, ByeOrCancelBeforeTheAnswer) {
  for (const char* method : {"BYE", "CANCEL"}) {
    SCOPED_TRACE(method);
    Reset();
    Offered();
    const uint32_t cseq = std::string(method) == "BYE" ? 9 : 5;
    ASSERT_EQ(Feed(Req(method, cseq)), 0);
    ASSERT_EQ(host_.sent.size(), 2u);
    const std::string& r487 = host_.sent[0].text;
    const std::string& r200 = host_.sent[1].text;
    EXPECT_EQ(r487.rfind("SIP/2.0 487", 0), 0u) << r487;
    EXPECT_TRUE(Has(r487, "CSeq: 5 INVITE")) << r487;
    EXPECT_TRUE(Has(r487, "branch=z9hG4bKINVITE5")) << r487;
    EXPECT_EQ(r200.rfind("SIP/2.0 200", 0), 0u) << r200;
    EXPECT_TRUE(Has(r200, "CSeq: " + std::to_string(cseq) + " " + method)) << r200;
    EXPECT_TRUE(Has(r200, std::string("branch=z9hG4bK") + method + std::to_string(cseq))) << r200;
    EXPECT_EQ(call_->rCSeq, 5u);
    EXPECT_EQ(call_->m_bRejected, 1);
    Only(EV_CALL_TERMINATE);
    EXPECT_EQ(call_->m_bOverlapRec, 0);
    // The INVITE again gets the 487 again; its ACK ends the call.
    ASSERT_EQ(Feed(Req("INVITE", 5)), 0);
    ASSERT_EQ(host_.sent.size(), 3u);
    EXPECT_EQ(host_.sent[2].text.rfind("SIP/2.0 487", 0), 0u);
    ASSERT_EQ(Feed(Req("ACK", 5)), 0);
    EXPECT_TRUE(call_->IsDelPending());
  }
}

TEST_F(StatesTest, AnsweredOrRejectedWaitingForTheAck) {
  const struct {
    bool answered;
    int32_t rejectStatus;  // 0: not rejected
  } rows[] = {{true, 0}, {false, 486}, {false, 603}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.rejectStatus);
    StateCall& c = Reset();
    Offered();
    c.m_bAnswered = r.answered ? 1 : 0;
    c.m_bRejected = r.rejectStatus != 0 ? 1 : 0;
    c.m_RejectStatus = r.rejectStatus;
    // The INVITE repeated: the rejection again, nothing for an answered call (its timer repeats
    // the 200), never overlap digits.
    ASSERT_EQ(Feed(Req("INVITE", 5, "", "", "20012")), 0);
    EXPECT_TRUE(c.events.empty());
    if (r.answered) {
      EXPECT_TRUE(host_.sent.empty());
    } else {
      ASSERT_EQ(host_.sent.size(), 1u);
      EXPECT_EQ(LastSent().rfind("SIP/2.0 " + std::to_string(r.rejectStatus), 0), 0u);
      EXPECT_TRUE(Has(LastSent(), "CSeq: 5 INVITE"));
    }
    // The answer timer gives up: an answered call is reported, a rejected one is dropped.
    ASSERT_EQ(Feed(Timeout()), 0);
    EXPECT_EQ(c.IsDelPending(), !r.answered);
    if (r.answered) {
      Only(EV_CALL_TERMINATE);
      EXPECT_EQ(StatusOf(), 6000);
      // The ACK still connects it.
      ASSERT_EQ(Feed(Req("ACK", 5)), 0);
      EXPECT_EQ(c.m_State, ST_CONNECTED);
    } else {
      EXPECT_TRUE(c.events.empty());
    }
  }
}

TEST_F(StatesTest, LostAckInTheSoftphone) {
  for (auto profile : {SipBuildProfile::kProvider, SipBuildProfile::kSoftphone}) {
    const bool soft = profile == SipBuildProfile::kSoftphone;
    SCOPED_TRACE(soft ? "softphone" : "provider");
    SipSetBuildProfile(profile);
    StateCall& c = Reset();
    calllog::Clear();
    Offered();
    c.m_bAnswered = 1;
    ASSERT_EQ(Feed(Req("INVITE", 6, "", kSdp)), 0);
    EXPECT_EQ(
        Logged("c Got new re-invite in SIP_ST_INCOME_PROCEED, assume ack was sent but lost in network."),
        soft);
    EXPECT_EQ(Logged("c Rec invliad SIP_EV_INVITE SeqId!!!"), !soft);
    EXPECT_EQ(c.m_State, soft ? ST_INCOME_MODIFY_WAIT_FOR_ACK : ST_INCOME_PROCEED);
    if (soft) {
      Only(EV_CALL_MODIFYED);
      EXPECT_EQ(c.rCSeq, 6u);
    } else {
      EXPECT_TRUE(c.events.empty());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// ST_CONNECTED

TEST_F(StatesTest, ConnectedInfo) {
  Connected(1);
  const std::string dtmf = "Content-Type: application/dtmf-relay\r\n";
  ASSERT_EQ(Feed(Req("INFO", 6, dtmf, "Signal=5\r\nDuration=160\r\n")), 0);
  auto* d = dynamic_cast<CLineDigitEvt*>(Only(EV_DIGITS));
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->digits, "5");
  EXPECT_EQ(d->bLocal, 0);
  EXPECT_EQ(call_->infoAnswers, std::vector<int>{200});
  EXPECT_TRUE(Has(LastSent(), "CSeq: 6 INFO"));
  EXPECT_EQ(call_->m_LastReqSrcAddr, Ip("10.9.8.7"));
  EXPECT_EQ(call_->m_LastReqSrcPort, htons(5060));
  // The same INFO again: answered again, reported once.
  ASSERT_EQ(Feed(Req("INFO", 6, dtmf, "Signal=5\r\nDuration=160\r\n")), 0);
  EXPECT_EQ(call_->events.size(), 1u);
  EXPECT_EQ((std::vector<int>{200, 200}), call_->infoAnswers);
  EXPECT_EQ(host_.sent.size(), 2u);
  // Without DTMF the owner answers.
  call_->events.clear();
  auto other = Req("INFO", 7, "X-Ctl: 1\r\n");
  other->SetSrcAddr(Ip("10.9.8.6"));
  ASSERT_EQ(Feed(other), 0);
  Only(EV_INFO);
  EXPECT_EQ(call_->m_LastReqSrcAddr, Ip("10.9.8.6"));
  EXPECT_EQ(call_->infoAnswers.size(), 2u);
  // The answer to the call's own INFO is kept for SendInfo.
  ASSERT_EQ(Feed(Resp(400, "INFO")), 0);
  ASSERT_NE(call_->m_pInfoResp, nullptr);
  EXPECT_EQ(call_->m_pInfoResp->status, 400);
  EXPECT_EQ(call_->m_bOwnInfoAnswered, 1);
}

TEST_F(StatesTest, ConnectedRequestsAndResponses) {
  Connected(2);
  // The 2xx again: acknowledged again; another fork's: acknowledged.
  ASSERT_EQ(Feed(Resp(200, "INVITE")), 0);
  ASSERT_EQ(Feed(Resp(200, "INVITE", 1, "fork2")), 0);
  ASSERT_EQ(host_.sent.size(), 2u);
  EXPECT_STREQ(call_->m_RemoteTag.GetBuffer(), "r1");
  // A re-INVITE with SDP is offered.
  ASSERT_EQ(Feed(Req("INVITE", 4, "", kSdp)), 0);
  EXPECT_EQ(call_->m_State, ST_INCOME_MODIFY_WAIT_FOR_ACK);
  auto* mod = dynamic_cast<CLineCallModifiedEvt*>(Only(EV_CALL_MODIFYED));
  ASSERT_NE(mod, nullptr);
  EXPECT_NE(mod->pSdp, nullptr);
  ASSERT_EQ(Feed(Req("ACK", 4)), 0);
  EXPECT_EQ(call_->m_State, ST_CONNECTED);
  call_->events.clear();
  // The peer's BYE: reported, answered later by the owner; an old one is dropped.
  ASSERT_EQ(Feed(Req("BYE", 4)), 0);
  EXPECT_TRUE(call_->events.empty());
  ASSERT_EQ(Feed(Req("BYE", 8)), 0);
  Only(EV_CALL_TERMINATE);
  EXPECT_EQ(call_->m_bRemoteByeReceived, 1);
  EXPECT_EQ(call_->m_ViaAddr, Ip("10.9.8.7"));
  EXPECT_EQ(call_->m_State, ST_CONNECTED);
  EXPECT_EQ(host_.sent.size(), 2u);
}

// A re-INVITE without an offer (RFC 3261 14.2): the owner sees the session as it stands, as for a
// refresh; its answer carries the call's session as the offer, and the ACK brings the peer's
// answer, which becomes the remote SDP and reaches the owner marked as an answer. The same for the
// ACK of an INVITE that came without an offer.
TEST_F(StatesTest, AnOfferlessInviteIsAnsweredWithTheSessionAndTheAckBringsTheAnswer) {
  const char kAnswer[] = "v=0\r\no=- 1 2 IN IP4 10.9.8.7\r\nc=IN IP4 10.9.8.7\r\nm=audio 4100 RTP/AVP 0\r\n";
  for (const bool reinvite : {true, false}) {
    SCOPED_TRACE(reinvite ? "re-INVITE" : "INVITE");
    StateCall& c = Reset();
    CSipSdp local;
    local.SetConnAddr("10.1.2.3");
    local.SetRtpPort(htons(30000));
    local.AddCodec(SipCreateCodec(kSipCodecPcmu, 0));
    c.SetLocalSdp(&local);
    if (reinvite) {
      Connected(1);  // the peer's INVITE offered kSdp
      ASSERT_EQ(Feed(Req("INVITE", 6)), 0);
      ASSERT_EQ(c.m_State, ST_INCOME_MODIFY_WAIT_FOR_ACK);
      auto* mod = dynamic_cast<CLineCallModifiedEvt*>(Only(EV_CALL_MODIFYED));
      ASSERT_NE(mod, nullptr);
      ASSERT_NE(mod->pSdp, nullptr);
      EXPECT_EQ(ntohs(mod->pSdp->m_RtpPort), 4000);
      EXPECT_EQ(mod->bAnswer, 0);
      c.events.clear();
      // The owner confirms without marking its SDP: the answer offers it all the same.
      ASSERT_EQ(c.ConfirmCall(nullptr), 0);
    } else {
      ASSERT_EQ(Feed(Req("INVITE", 6)), 0);
      ASSERT_EQ(c.m_State, ST_INCOME_PROCEED);
      c.events.clear();
      c.SetLocalSdpPending(true);
      ASSERT_EQ(c.AnswerCall(nullptr), 0);
    }
    ASSERT_FALSE(host_.sent.empty());
    EXPECT_EQ(LastSent().rfind("SIP/2.0 200", 0), 0u);
    EXPECT_TRUE(Has(LastSent(), "m=audio 30000 RTP/AVP 0")) << LastSent();
    ASSERT_EQ(Feed(Req("ACK", 6, "", kAnswer)), 0);
    EXPECT_EQ(c.m_State, ST_CONNECTED);
    auto* answer = dynamic_cast<CLineCallModifiedEvt*>(Only(EV_CALL_MODIFYED));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->bAnswer, 1);
    ASSERT_NE(answer->pSdp, nullptr);
    EXPECT_EQ(ntohs(answer->pSdp->m_RtpPort), 4100);
    CSipSdp remote;
    ASSERT_EQ(c.GetRemoteSdp(remote), 0);
    EXPECT_EQ(ntohs(remote.m_RtpPort), 4100);
    // An ACK sent again changes nothing.
    c.events.clear();
    ASSERT_EQ(Feed(Req("ACK", 6, "", kAnswer)), 0);
    EXPECT_TRUE(c.events.empty());
  }
}

// The owner refuses a re-INVITE's offer: 488 is sent (and repeated until the ACK), the remote SDP
// is the one before the offer, and the ACK brings the call back to ST_CONNECTED; a call without a
// re-INVITE to answer refuses nothing.
TEST_F(StatesTest, ARefusedReinviteLeavesTheSessionAsItWas) {
  StateCall& c = Reset();
  Connected(1);
  EXPECT_EQ(c.RefuseModifyCall(488, nullptr), -1);
  EXPECT_TRUE(host_.sent.empty());
  ASSERT_EQ(Feed(Req("INVITE", 6, "", "v=0\r\nc=IN IP4 10.9.8.7\r\nm=audio 4200 RTP/AVP 8\r\n")), 0);
  ASSERT_EQ(c.m_State, ST_INCOME_MODIFY_WAIT_FOR_ACK);
  EXPECT_EQ(c.RefuseModifyCall(200, nullptr), -1);
  ASSERT_EQ(c.RefuseModifyCall(488, nullptr), 0);
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(LastSent().rfind("SIP/2.0 488", 0), 0u) << LastSent();
  EXPECT_TRUE(Has(LastSent(), "CSeq: 6 INVITE"));
  EXPECT_TRUE(Has(LastSent(), "branch=z9hG4bKINVITE6"));
  EXPECT_NE(c.m_pConfirmModifyTimer, nullptr);
  CSipSdp remote;
  ASSERT_EQ(c.GetRemoteSdp(remote), 0);
  EXPECT_EQ(ntohs(remote.m_RtpPort), 4000);
  EXPECT_EQ(c.ConfirmCall(nullptr), -1);  // the transaction has its final answer
  ASSERT_EQ(Feed(Req("ACK", 6)), 0);
  EXPECT_EQ(c.m_State, ST_CONNECTED);
  EXPECT_EQ(c.m_pConfirmModifyTimer, nullptr);
  c.events.clear();
  ASSERT_EQ(Feed(Req("INVITE", 7, "", kSdp)), 0);
  EXPECT_EQ(c.m_State, ST_INCOME_MODIFY_WAIT_FOR_ACK);
  Only(EV_CALL_MODIFYED);
}

// Any final answer to the own BYE ends the dialog (RFC 3261 15.1.1), and so do the BYE's time-out
// and the peer's BYE crossing it, which is answered 200 at once: nobody releases the call again.
TEST_F(StatesTest, AnswersToTheOwnBye) {
  const struct {
    int code;
    bool byeSent;
    int32_t state;
  } rows[] = {{200, true, ST_DIED},
              {400, true, ST_DIED},
              {481, true, ST_DIED},
              {408, true, ST_DIED},
              {403, true, ST_DIED},
              {500, true, ST_DIED},
              {503, true, ST_DIED},
              {603, true, ST_DIED},
              {SIP_EVT_TIME_OUT, true, ST_DIED},
              {200, false, ST_CONNECTED},
              {SIP_EVT_TIME_OUT, false, ST_CONNECTED}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.code);
    StateCall& c = Reset();
    Connected(2);
    c.m_bByeSent = r.byeSent ? 1 : 0;
    ASSERT_EQ(Feed(r.code == SIP_EVT_TIME_OUT ? Timeout() : Resp(r.code, "BYE", 2)), 0);
    EXPECT_EQ(c.m_State, r.state);
    EXPECT_EQ(c.IsDelPending(), r.state == ST_DIED);
    EXPECT_TRUE(c.events.empty());
    EXPECT_TRUE(host_.sent.empty());
    if (r.byeSent) EXPECT_FALSE(Logged("c Err!!! Unhandled Evt=" + std::to_string(r.code) + "!"));
  }
  for (const int direction : {1, 2}) {
    SCOPED_TRACE(direction);
    StateCall& c = Reset();
    Connected(direction);
    c.m_bByeSent = 1;
    ASSERT_EQ(Feed(Req("BYE", 9)), 0);
    EXPECT_EQ(c.m_State, ST_DIED);
    EXPECT_TRUE(c.IsDelPending());
    EXPECT_TRUE(c.events.empty()) << "the owner released the call already";
    ASSERT_EQ(host_.sent.size(), 1u);
    EXPECT_TRUE(Has(LastSent(), "SIP/2.0 200")) << LastSent();
    EXPECT_TRUE(Has(LastSent(), "CSeq: 9 BYE")) << LastSent();
  }
  // 407 to the BYE: a new BYE with credentials, without waiting.
  StateCall& c = Reset();
  Connected(2);
  ASSERT_EQ(Feed(Resp(407, "BYE", 2, "r1", "Proxy-Authenticate: Digest realm=\"px\",nonce=\"n\"\r\n")), 0);
  EXPECT_EQ(c.released, std::vector<int>{1});
}

// Once a BYE ended the dialog, sent or received, the peer's other requests within it are answered
// 481 with their own CSeq and Via and reach no one; a re-INVITE while the peer's last one waits
// for its ACK is answered 491, and the last one goes on.
TEST_F(StatesTest, RequestsAfterTheByeAndAReinviteWhileOneIsPending) {
  auto inDialog = [&](const std::string& method, uint32_t cseq, const std::string& body = "") {
    const std::string n = std::to_string(cseq);
    return Parse(method + " sip:200@10.1.2.3 SIP/2.0\r\nVia: SIP/2.0/UDP 10.9.8.7:5070;branch=z9hG4bK" + method + n +
                 "\r\nFrom: <sip:100@10.9.8.7>;tag=r1\r\nTo: <sip:200@10.1.2.3>;tag=tag-1\r\nCall-ID: c1\r\nCSeq: " +
                 n + " " + method + "\r\n" + (body.empty() ? "" : "Content-Type: application/sdp\r\n") + "\r\n" +
                 body);
  };
  for (const bool own : {true, false}) {
    SCOPED_TRACE(own ? "own BYE sent" : "the peer's BYE received");
    StateCall& c = Reset();
    Connected(2);
    if (own) {
      c.m_bByeSent = 1;
    } else {
      ASSERT_EQ(Feed(inDialog("BYE", 8)), 0);
      c.events.clear();
    }
    const struct {
      const char* method;
      bool sdp;
    } rows[] = {{"INVITE", true}, {"INFO", false}, {"OPTIONS", false}};
    uint32_t cseq = 9;
    for (const auto& r : rows) {
      host_.sent.clear();
      ASSERT_EQ(Feed(inDialog(r.method, cseq, r.sdp ? kSdp : "")), 0);
      ASSERT_EQ(host_.sent.size(), 1u) << r.method;
      EXPECT_EQ(LastSent().rfind("SIP/2.0 481", 0), 0u) << LastSent();
      EXPECT_TRUE(Has(LastSent(), "CSeq: " + std::to_string(cseq) + " " + r.method)) << LastSent();
      EXPECT_TRUE(Has(LastSent(), "branch=z9hG4bK" + std::string(r.method) + std::to_string(cseq))) << LastSent();
      EXPECT_TRUE(c.events.empty()) << r.method;
      EXPECT_EQ(c.m_State, ST_CONNECTED);
      ++cseq;
    }
  }

  StateCall& c = Reset();
  Connected(1);
  ASSERT_EQ(Feed(Req("INVITE", 6, "", kSdp)), 0);
  ASSERT_EQ(c.m_State, ST_INCOME_MODIFY_WAIT_FOR_ACK);
  c.events.clear();
  host_.sent.clear();
  ASSERT_EQ(Feed(Req("INVITE", 6, "", kSdp)), 0);  // sent again: its answer is still to come
  EXPECT_TRUE(host_.sent.empty());
  ASSERT_EQ(Feed(Req("INVITE", 7, "", kSdp)), 0);
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(LastSent().rfind("SIP/2.0 491", 0), 0u) << LastSent();
  EXPECT_TRUE(Has(LastSent(), "CSeq: 7 INVITE"));
  EXPECT_TRUE(c.events.empty());
  // The pending one is answered with its own CSeq and Via.
  ASSERT_EQ(c.ConfirmCall(nullptr), 0);
  EXPECT_TRUE(Has(LastSent(), "CSeq: 6 INVITE")) << LastSent();
  EXPECT_TRUE(Has(LastSent(), "branch=z9hG4bKINVITE6")) << LastSent();
  ASSERT_EQ(Feed(Req("ACK", 6)), 0);
  EXPECT_EQ(c.m_State, ST_CONNECTED);
}

// ---------------------------------------------------------------------------------------------
// Re-INVITE exchanges

TEST_F(StatesTest, GlareAndOwnReInvite) {
  for (int direction : {2, 1}) {
    SCOPED_TRACE(direction);
    StateCall& c = Reset();
    calllog::Clear();
    Connected(direction);
    c.m_State = ST_MODIFY_WAIT_FOR_RSP;
    ASSERT_EQ(Feed(Req("INVITE", 9, "", kSdp)), 0);
    if (direction == 2) {
      // The peer's re-INVITE waits: 491 Request Pending, nothing reported.
      EXPECT_TRUE(Logged("c a re-invite, Glare Condtion.. Ingore the event!!"));
      ASSERT_EQ(host_.sent.size(), 1u);
      EXPECT_EQ(LastSent().rfind("SIP/2.0 491", 0), 0u) << LastSent();
      EXPECT_TRUE(Has(LastSent(), "CSeq: 9 INVITE"));
      EXPECT_TRUE(c.events.empty());
      EXPECT_EQ(c.m_State, ST_MODIFY_WAIT_FOR_RSP);
      continue;
    }
    EXPECT_TRUE(Logged("c a re-invite, Glare Condtion.. Yeild to the Event!!"));
    ASSERT_EQ(host_.sent.size(), 1u);
    EXPECT_EQ(LastSent().rfind("SIP/2.0 200", 0), 0u);
    EXPECT_TRUE(Has(LastSent(), "CSeq: 9 INVITE"));
    EXPECT_EQ(c.m_State, ST_INCOME_MODIFY_WAIT_FOR_ACK);
    Only(EV_CALL_MODIFYED);
    ASSERT_EQ(Feed(Req("ACK", 9)), 0);
    EXPECT_TRUE(Logged("c Resume Glare ModifyCall pending...\n"));
    EXPECT_FALSE(c.GetModifyCallPending());
    EXPECT_EQ(c.m_State, ST_MODIFY_WAIT_FOR_RSP);
  }
  // The answers to the own re-INVITE.
  const struct {
    int code;
    int32_t evt;
  } rows[] = {{200, EV_CONNECT}, {488, -1}};
  for (const auto& r : rows) {
    call_->events.clear();
    host_.sent.clear();
    call_->m_State = ST_MODIFY_WAIT_FOR_RSP;
    call_->m_InviteCSeq = 2;  // the re-INVITE went out with CSeq 2
    ASSERT_EQ(Feed(Resp(r.code, "INVITE", 2)), 0);
    EXPECT_EQ(call_->m_State, ST_CONNECTED);
    ASSERT_EQ(host_.sent.size(), 1u);
    EXPECT_EQ(LastSent().rfind("ACK sip:", 0), 0u);
    if (r.evt < 0) {
      EXPECT_TRUE(call_->events.empty());
    } else {
      EXPECT_EQ(dynamic_cast<CLineConnectEvt&>(*Only(r.evt)).bModifyConfirmed, 1);
    }
  }
  call_->m_State = ST_MODIFY_WAIT_FOR_RSP;
  ASSERT_EQ(Feed(Timeout()), 0);
  EXPECT_EQ(call_->m_State, ST_CONNECTED);
  call_->m_State = ST_INCOME_MODIFY_WAIT_FOR_ACK;
  ASSERT_EQ(Feed(Timeout()), 0);
  EXPECT_EQ(call_->m_State, ST_CONNECTED);
}

// A final failure of the own re-INVITE ends it: acknowledged once with the re-INVITE's branch, no
// resend, no line event, the session as it was (the same offer goes out again when the owner asks
// for it). After a 491 the stack sends the re-INVITE once more after the random wait: 2.1 to 4 s
// on the side that placed the call (it made the Call-ID), at most 2 s on the other side.
TEST_F(StatesTest, AFailedOwnReinviteEndsAndAfter491GoesOutAgain) {
  for (int code : {491, 500, 603, 488}) {
    for (int direction : {2, 1}) {
      SCOPED_TRACE(std::to_string(code) + (direction == 2 ? " placing side" : " receiving side"));
      StateCall& c = Reset();
      Connected(direction);
      c.lCSeq = direction == 2 ? 1 : 0;  // what the call has sent so far
      const std::string remoteBefore = c.m_pRemoteSdp != nullptr ? std::to_string(c.m_pRemoteSdp->m_RtpPort) : "";
      OwnReinvite();
      const uint32_t cseq = c.lCSeq;
      const std::string via = c.m_TopVia.GetBuffer();
      host_.sent.clear();
      // A late answer to an earlier INVITE does not end this one.
      ASSERT_EQ(Feed(Resp(code, "INVITE", cseq - 1)), 0);
      EXPECT_EQ(c.m_State, ST_MODIFY_WAIT_FOR_RSP);
      EXPECT_NE(c.m_pInviteTimer, nullptr);
      ASSERT_EQ(Feed(Resp(code, "INVITE", cseq)), 0);
      ASSERT_EQ(host_.sent.size(), 1u);
      EXPECT_EQ(LastSent().rfind("ACK sip:", 0), 0u) << LastSent();
      EXPECT_TRUE(Has(LastSent(), "CSeq: " + std::to_string(cseq) + " ACK")) << LastSent();
      EXPECT_TRUE(Has(LastSent(), via)) << LastSent();
      EXPECT_EQ(c.m_pInviteTimer, nullptr);  // no resend
      EXPECT_EQ(c.m_State, ST_CONNECTED);
      EXPECT_TRUE(c.events.empty());
      EXPECT_EQ(c.m_pRemoteSdp != nullptr ? std::to_string(c.m_pRemoteSdp->m_RtpPort) : "", remoteBefore);
      host_.sent.clear();
      if (code != 491) {
        EXPECT_EQ(c.m_pModifyRetryTimer, nullptr);
        // The owner asks again for the same offer: it goes out, the session never had it.
        OwnReinvite();
        ASSERT_EQ(host_.sent.size(), 1u);
        EXPECT_TRUE(Has(LastSent(), "CSeq: " + std::to_string(cseq + 1) + " INVITE")) << LastSent();
        continue;
      }
      if (direction == 2) {
        Step(2090);
        EXPECT_TRUE(host_.sent.empty()) << LastSent();
      }
      Step(direction == 2 ? 1910 : 2000);
      ASSERT_EQ(host_.sent.size(), 1u);
      EXPECT_EQ(LastSent().rfind("INVITE sip:", 0), 0u) << LastSent();
      EXPECT_TRUE(Has(LastSent(), "CSeq: " + std::to_string(cseq + 1) + " INVITE")) << LastSent();
      EXPECT_TRUE(Has(LastSent(), "m=audio 4010 ")) << LastSent();
      EXPECT_EQ(c.m_State, ST_MODIFY_WAIT_FOR_RSP);
      // Its answer ends it; nothing more goes out.
      ASSERT_EQ(Feed(Resp(200, "INVITE", cseq + 1)), 0);
      EXPECT_EQ(c.m_State, ST_CONNECTED);
      Step(4000);
      EXPECT_EQ(host_.sent.size(), 2u);  // the re-INVITE and the ACK of its 200
    }
  }
  // The peer's re-INVITE is being answered when the wait ends: the own one follows its ACK; one
  // the owner sends first takes its place.
  StateCall& c = Reset();
  Connected(2);
  OwnReinvite();
  ASSERT_EQ(Feed(Resp(491, "INVITE", c.lCSeq)), 0);
  ASSERT_EQ(Feed(Req("INVITE", 6, "", kSdp)), 0);
  ASSERT_EQ(c.m_State, ST_INCOME_MODIFY_WAIT_FOR_ACK);
  host_.sent.clear();
  Step(4000);
  EXPECT_TRUE(host_.sent.empty()) << LastSent();
  ASSERT_EQ(Feed(Req("ACK", 6)), 0);
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(LastSent().rfind("INVITE sip:", 0), 0u) << LastSent();
  ASSERT_EQ(Feed(Resp(491, "INVITE", c.lCSeq)), 0);
  host_.sent.clear();
  OwnReinvite();
  const std::string own = "CSeq: " + std::to_string(c.lCSeq) + " INVITE";
  Step(4000);
  ASSERT_FALSE(host_.sent.empty());
  for (const Sent& m : host_.sent) EXPECT_TRUE(Has(m.text, own)) << m.text;  // it, and its resends
}

// ---------------------------------------------------------------------------------------------
// Registrations, subscriptions, the softphone's stale responses, unknown states

TEST_F(StatesTest, OwnRegister) {
  call_->m_State = ST_REGISTER;
  call_->m_LastReqCSeq = 1;
  call_->lCSeq = 2;  // raised right after sending
  ASSERT_EQ(Feed(Resp(401, "REGISTER", 1, "", "WWW-Authenticate: Digest realm=\"r\",nonce=\"n\"\r\n")), 0);
  EXPECT_EQ(call_->registered, 1);
  ASSERT_EQ(Feed(Timeout()), 0);
  Only(EV_CALL_TERMINATE);
  EXPECT_EQ(StatusOf(), -1);
  EXPECT_EQ(call_->m_State, ST_REGISTER);
  call_->events.clear();

  // The softphone passes the answer to the REGISTER just sent and drops a stale one.
  SipSetBuildProfile(SipBuildProfile::kSoftphone);
  EXPECT_EQ(Feed(Resp(200, "REGISTER", 7)), -2);
  EXPECT_TRUE(Logged("c Response Seq ID (7) not match local request (1), Duplicated? Ignore"));
  EXPECT_EQ(call_->m_State, ST_REGISTER);
  ASSERT_EQ(Feed(Resp(200, "REGISTER", 1)), 0);
  EXPECT_EQ(call_->m_State, ST_IDLE);
  EXPECT_EQ(StatusOf(), 200);
  EXPECT_EQ(Only(EV_REGISTER_RESP)->code, EV_REGISTER_RESP);

  // When the call manager waits, the answer is kept instead of posted.
  call_->events.clear();
  call_->m_State = ST_REGISTER;
  call_->m_bWaitRegister = 1;
  ASSERT_EQ(Feed(Resp(406, "REGISTER", 1)), 0);
  EXPECT_TRUE(call_->events.empty());
  ASSERT_NE(call_->m_pResultEvt, nullptr);
  EXPECT_EQ(call_->m_pResultEvt->status, 406);
  EXPECT_EQ(call_->m_bRegisterResult, 1);

  // Every other final refusal (a challenge without its header too) is as final: the resends stop
  // and the result is there at once.
  const struct {
    int code;
    std::string extra;
  } refusals[] = {{403, ""}, {404, ""}, {500, ""}, {503, ""}, {302, ""}, {401, ""}, {407, ""}};
  for (const auto& r : refusals) {
    for (bool wait : {false, true}) {
      SCOPED_TRACE(std::to_string(r.code) + (wait ? " kept" : " posted"));
      StateCall& c = Reset();
      c.m_State = ST_REGISTER;
      c.m_LastReqCSeq = 1;
      c.m_bWaitRegister = wait ? 1 : 0;
      CAString text;
      text = "REGISTER sip:x SIP/2.0\r\n\r\n";
      ASSERT_EQ(c.SetupRegisterTimer(1, text, nullptr), 0);
      ASSERT_EQ(Feed(Resp(r.code, "REGISTER", 1, "", r.extra)), 0);
      EXPECT_EQ(c.m_pRegisterTimer, nullptr);
      EXPECT_EQ(c.m_State, ST_IDLE);
      EXPECT_EQ(c.registered, 0);
      if (wait) {
        EXPECT_TRUE(c.events.empty());
        ASSERT_NE(c.m_pResultEvt, nullptr);
        EXPECT_EQ(c.m_pResultEvt->status, r.code);
        EXPECT_EQ(c.m_bRegisterResult, 1);
      } else {
        Only(EV_REGISTER_RESP);
        EXPECT_EQ(StatusOf(), r.code);
      }
    }
  }
}

TEST_F(StatesTest, IncomingRegisterSubscriptionsAndUnknownStates) {
  call_->m_State = ST_INCOME_REGISTER;
  ASSERT_EQ(Feed(Req("REGISTER", 4,
                     "Authorization: Digest "
                     "username=\"100\",realm=\"r\",nonce=\"n\",uri=\"sip:x\",response=\"ab\"\r\n")),
            0);
  auto* reg = dynamic_cast<CLineRegisterEvt*>(Only(EV_REGISTER));
  ASSERT_NE(reg, nullptr);
  EXPECT_EQ(reg->bHasCredentials, 1);
  EXPECT_STREQ(reg->UserName.GetBuffer(), "100");
  EXPECT_STREQ(reg->Response.GetBuffer(), "ab");

  call_->events.clear();
  call_->m_State = ST_SUBSCRIBE;
  ASSERT_EQ(Feed(Resp(200, "SUBSCRIBE")), 0);
  EXPECT_EQ(call_->m_State, ST_DIED);
  ASSERT_NE(call_->m_pResultEvt, nullptr);
  EXPECT_EQ(call_->m_pResultEvt->code, EV_SUBSCRIBE_RESP);
  EXPECT_TRUE(call_->events.empty());

  // A notifier that is being deleted dies on anything.
  call_->m_State = SIP_ST_NOTIFY;
  call_->MarkCallDestroyed();
  ASSERT_EQ(Feed(Resp(200, "NOTIFY")), 0);
  EXPECT_EQ(call_->m_State, ST_DIED);

  for (int32_t state : {int32_t{ST_OPTIONS}, 13, -1}) {
    calllog::Clear();
    call_->m_State = state;
    Feed(Req("BYE", 20));
    EXPECT_TRUE(Logged("c Err!!! Unknown State =" + std::to_string(state))) << state;
    EXPECT_EQ(call_->m_State, state);
  }
}


// ---------------------------------------------------------------------------------------------
// Answers a real peer can use, and the rows no other test covers

// Every answer carries the request's Vias and a To tag, and goes to the Via's sent-by: the 200
// to an OPTIONS outside a dialog too.
TEST_F(StatesTest, OptionsAnswerCarriesTheViasAndATag) {
  ASSERT_EQ(Feed(Req("OPTIONS", 3)), 0);
  ASSERT_EQ(call_->m_State, ST_INCOME_OPTIONS);
  host_.sent.clear();
  ASSERT_EQ(call_->GenSendResp(200, SIP_EVT_OPTIONS, nullptr), 0);
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_TRUE(Has(LastSent(), "\r\nVia: SIP/2.0/UDP 10.9.8.7:5070;branch=z9hG4bKOPTIONS3\r\n")) << LastSent();
  EXPECT_TRUE(Has(LastSent(), "\r\nTo: <sip:200@10.1.2.3>;tag=tag-1\r\n")) << LastSent();
  EXPECT_EQ(host_.sent[0].addr, Ip("10.9.8.7"));
  EXPECT_EQ(host_.sent[0].port, 5070);
}

// Once the INVITE has its final answer, a CANCEL is answered 200 and changes nothing (no 487
// after a final answer); a BYE ends the call with its own 200 only.
TEST_F(StatesTest, CancelOrByeAfterTheFinalAnswer) {
  const struct {
    const char* method;
    bool answered;  // else rejected with 486
    bool ends;
  } rows[] = {{"CANCEL", true, false}, {"CANCEL", false, false}, {"BYE", true, true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + (r.answered ? " after the 200" : " after the 486"));
    StateCall& c = Reset();
    Offered();
    if (r.answered) {
      ASSERT_EQ(c.AnswerCall(nullptr), 0);
    } else {
      ASSERT_EQ(c.RejectCall(17, nullptr), 0);
    }
    host_.sent.clear();
    const uint32_t cseq = r.ends ? 6 : 5;
    ASSERT_EQ(Feed(Req(r.method, cseq)), 0);
    ASSERT_EQ(host_.sent.size(), 1u);
    EXPECT_EQ(LastSent().rfind("SIP/2.0 200", 0), 0u) << LastSent();
    EXPECT_TRUE(Has(LastSent(), "CSeq: " + std::to_string(cseq) + " " + r.method)) << LastSent();
    EXPECT_EQ(c.IsDelPending(), r.ends);
    if (r.ends) {
      Only(EV_CALL_TERMINATE);
      EXPECT_EQ(c.m_State, ST_DIED);
      continue;
    }
    EXPECT_TRUE(c.events.empty());
    EXPECT_EQ(c.m_State, ST_INCOME_PROCEED);
    // The final answer still waits for its ACK, repeated by its timer.
    EXPECT_NE(c.m_pAnswerCallTimer, nullptr);
    ASSERT_EQ(Feed(Req("ACK", 5)), 0);
    EXPECT_EQ(c.m_State == ST_CONNECTED, r.answered);
  }
}

// The route set of a dialog ends with the peer's Contact, never with an empty "<;lr>" entry.
TEST_F(StatesTest, RouteSetEndsWithTheKnownContact) {
  const std::string rr = "Record-Route: <sip:10.5.5.5;lr>, <sip:10.6.6.6;lr>\r\n";
  ASSERT_EQ(Feed(Req("INVITE", 5, rr, kSdp)), 0);
  std::vector<std::string> routes;
  for (const CAString& e : call_->m_RouteSet) routes.emplace_back(e.GetBuffer());
  EXPECT_EQ(routes, (std::vector<std::string>{"<sip:10.5.5.5;lr>", "<sip:10.6.6.6;lr>",
                                              "<sip:100@10.9.8.7:5070;lr>"}));
  // A dialog whose peer gave no Contact gets no such entry.
  StateCall& c = Reset();
  std::string invite = "INVITE sip:200@10.1.2.3 SIP/2.0\r\nVia: SIP/2.0/UDP 10.9.8.7:5070;branch=z9hG4bKx\r\n"
                       "From: <sip:100@10.9.8.7>;tag=a1\r\nTo: <sip:200@10.1.2.3>\r\nCall-ID: c1\r\n"
                       "CSeq: 5 INVITE\r\n" + rr + "\r\n";
  ASSERT_EQ(Feed(Parse(invite)), 0);
  for (const CAString& e : c.m_RouteSet) EXPECT_STRNE(e.GetBuffer(), "<;lr>");
  EXPECT_EQ(c.m_RouteSet.Size(), 2u);
}

// The softphone's CANCEL is repeated until an answer to it, or the INVITE's 487, arrives; a
// repeated answer (to a repeated CANCEL) is no second end of the call.
TEST_F(StatesTest, SoftphoneCancelRepetitionEndsWithItsAnswer) {
  SipSetBuildProfile(SipBuildProfile::kSoftphone);
  const struct {
    int code;
    const char* method;
  } ends[] = {{200, "CANCEL"}, {481, "CANCEL"}, {487, "INVITE"}};
  for (const auto& e : ends) {
    SCOPED_TRACE(std::to_string(e.code) + " " + e.method);
    StateCall& c = Reset();
    Placed();
    CReleaseCallParam noWait;
    noWait.bNoWait = 1;
    ASSERT_EQ(c.CSipCall::ReleaseCall(&noWait), 0);
    ASSERT_NE(c.m_pCancelTimer, nullptr);
    ASSERT_EQ(Feed(Resp(e.code, e.method)), 0);
    EXPECT_EQ(c.m_pCancelTimer, nullptr);
  }
  StateCall& c = Reset();
  Placed();
  CReleaseCallParam noWait;
  noWait.bNoWait = 1;
  ASSERT_EQ(c.CSipCall::ReleaseCall(&noWait), 0);
  ASSERT_EQ(Feed(Resp(200, "CANCEL")), 0);
  ASSERT_EQ(Feed(Resp(200, "CANCEL")), 0);
  Only(EV_CALL_TERMINATE);
}

// Rows of the re-INVITE, notifier, died and incoming-OPTIONS states.
TEST_F(StatesTest, ReInviteNotifierDiedAndOptionsRows) {
  const std::string www = "WWW-Authenticate: Digest realm=\"pbx\",nonce=\"n1\"\r\n";
  const std::string proxy = "Proxy-Authenticate: Digest realm=\"px\",nonce=\"n2\"\r\n";

  // 401 to the own re-INVITE: acknowledged, and answered with an INVITE of the dialog placed
  // again with credentials.
  StateCall* c = &Reset();
  Connected(2);
  c->m_State = ST_MODIFY_WAIT_FOR_RSP;
  ASSERT_EQ(Feed(Resp(401, "INVITE", 2, "r1", www)), 0);
  EXPECT_EQ(c->placed, 1);
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(host_.sent[0].text.rfind("ACK sip:", 0), 0u);
  EXPECT_EQ(c->m_Auth.m_bSendAuthorization, 1);
  EXPECT_TRUE(c->events.empty());

  // 407 to it: acknowledged and sent again with Proxy-Authorization and the next CSeq.
  c = &Reset();
  Connected(2);
  c->m_State = ST_MODIFY_WAIT_FOR_RSP;
  const uint32_t before = c->lCSeq;
  ASSERT_EQ(Feed(Resp(407, "INVITE", 2, "r1", proxy)), 0);
  ASSERT_EQ(host_.sent.size(), 2u);
  EXPECT_EQ(host_.sent[0].text.rfind("ACK sip:", 0), 0u);
  EXPECT_EQ(host_.sent[1].text.rfind("INVITE sip:", 0), 0u);
  EXPECT_TRUE(Has(host_.sent[1].text, "Proxy-Authorization: Digest")) << host_.sent[1].text;
  EXPECT_TRUE(Has(host_.sent[1].text, "CSeq: " + std::to_string(before + 1) + " INVITE"));

  // The peer's BYE while its re-INVITE waits for the ACK: reported, the call ends; the owner's
  // ReleaseCall answers it.
  c = &Reset();
  Connected(1);
  ASSERT_EQ(Feed(Req("INVITE", 6, "", kSdp)), 0);
  ASSERT_EQ(c->m_State, ST_INCOME_MODIFY_WAIT_FOR_ACK);
  c->events.clear();
  host_.sent.clear();
  ASSERT_EQ(Feed(Req("BYE", 7)), 0);
  Only(EV_CALL_TERMINATE);
  EXPECT_EQ(c->m_State, ST_DIED);
  EXPECT_TRUE(c->IsDelPending());
  EXPECT_EQ(c->m_bRemoteByeReceived, 1);
  EXPECT_TRUE(host_.sent.empty());

  // A CANCEL on a connected call is only logged.
  c = &Reset();
  Connected(1);
  calllog::Clear();
  ASSERT_EQ(Feed(Req("CANCEL", 5)), 0);
  EXPECT_TRUE(Logged("Recv a Cacel on Connected... I should send back a invalid request?!\n"));
  EXPECT_TRUE(host_.sent.empty());
  EXPECT_TRUE(c->events.empty());
  EXPECT_EQ(c->m_State, ST_CONNECTED);

  // The notifier: a refreshed SUBSCRIBE is offered again with its new lifetime; the answer to a
  // NOTIFY ends its repetition.
  c = &Reset();
  ASSERT_EQ(Feed(Req("SUBSCRIBE", 3, "Event: message-summary\r\nExpires: 600\r\n")), 0);
  ASSERT_EQ(c->m_State, SIP_ST_NOTIFY);
  c->events.clear();
  ASSERT_EQ(Feed(Req("SUBSCRIBE", 4, "Event: message-summary\r\nExpires: 300\r\n")), 0);
  Only(EV_SUBSCRIBE);
  EXPECT_EQ(c->m_Expires, 300);
  EXPECT_EQ(c->m_State, SIP_ST_NOTIFY);
  CAString notify;
  notify = "NOTIFY sip:x SIP/2.0\r\n\r\n";
  ASSERT_EQ(c->SetupNotifyTimer(notify, nullptr), 0);
  ASSERT_EQ(Feed(Resp(200, "NOTIFY", 2)), 0);
  EXPECT_EQ(c->m_pNotifyTimer, nullptr);

  // A died call: anything marks it destroyed; a BYE sent again (its answer was lost) is answered
  // again. An offered OPTIONS: anything is left alone.
  c = &Reset();
  c->m_State = ST_DIED;
  ASSERT_EQ(Feed(Req("INFO", 8)), 0);
  EXPECT_TRUE(c->IsDelPending());
  EXPECT_TRUE(host_.sent.empty());
  ASSERT_EQ(Feed(Req("BYE", 9)), 0);
  ASSERT_EQ(host_.sent.size(), 1u);
  EXPECT_EQ(LastSent().rfind("SIP/2.0 200", 0), 0u);
  EXPECT_TRUE(Has(LastSent(), "CSeq: 9 BYE"));
  c = &Reset();
  ASSERT_EQ(Feed(Req("OPTIONS", 3)), 0);
  c->events.clear();
  calllog::Clear();
  ASSERT_EQ(Feed(Req("BYE", 4)), 0);
  EXPECT_TRUE(Logged("c Err!!! Unhandled Evt=5003!"));
  EXPECT_EQ(c->m_State, ST_INCOME_OPTIONS);
  EXPECT_TRUE(c->events.empty());
  EXPECT_FALSE(c->IsDelPending());
}

}  // namespace
