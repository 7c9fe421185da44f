// The stack against sipp, run as a child process on 127.0.0.1. Each case runs one sipp scenario
// (kept in data/sipp) once and is judged by sipp's exit code and by what the owner's calls saw.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SipCallManager.h"
#include "SipEvt.h"
#include "sip_e2e_owner.h"

namespace {

using e2e::Eventually;

// What the owner's calls were handed, as event codes.
struct Journal {
  std::mutex mu;
  std::vector<int32_t> codes;
  void Add(int32_t c) {
    std::lock_guard<std::mutex> g(mu);
    codes.push_back(c);
  }
  std::vector<int32_t> Codes() {
    std::lock_guard<std::mutex> g(mu);
    return codes;
  }
};

// A call of the test owner: records every message and answers a new INVITE or OPTIONS with the
// status the test asked for, formed and sent by the call itself.
class AnsweringCall : public CSipCall {
 public:
  AnsweringCall(Journal& j, int32_t status) : CSipCall(nullptr), journal_(j), status_(status) {}
  int32_t HandleEvent(CSipEvt* msg, CSipCallManager*) override {
    journal_.Add(msg->m_EvtCode);
    if (msg->m_EvtCode != SIP_EVT_INVITE && msg->m_EvtCode != SIP_EVT_OPTIONS) return 0;
    {
      CAAutoLock lock(this);
      m_Call_ID = msg->m_CallId;
      rCSeq = msg->m_CSeq;
      m_RemoteTag = msg->m_FromTag;
      m_bRemoteTagSet = 1;
      m_RemoteSipUrl = msg->m_FromUri;
      m_LocalSipUrl = msg->m_ToUri;
      if (m_bLocalTagSet == 0) GetSipCallHost()->NewTag(m_LocalTag);
      m_bLocalTagSet = 1;
      m_ViaList = msg->m_ViaList;
      m_RemoteAddr = msg->GetSrcAddr();
      m_RemotePort = msg->GetSrcPort();
      PublishIds();
    }
    ParseTopVia();
    return GenSendResp(status_, msg->m_EvtCode, nullptr);
  }

 private:
  Journal& journal_;
  int32_t status_;
};

class TestOwner : public CSipCallManager {
 public:
  using CSipCallManager::CSipCallManager;
  ~TestOwner() override { Shutdown(); }
  CSipCall* CreateCall(CCallParam*) override { return new AnsweringCall(journal, answer); }
  Journal journal;
  int32_t answer = 200;
};

}  // namespace

struct SippCase {
  const char* name;
  const char* scenario;
  const char* transport;  // sipp's -t
  int32_t answer;         // what the owner's calls answer
  int sippResult;         // 0: every call of the scenario succeeded
  std::vector<int32_t> codes;
};

// Cases are named by their name, never by the bytes of the record (which hold pointers).
void PrintTo(const SippCase& c, std::ostream* os) { *os << c.name; }

class SippEndToEnd : public ::testing::TestWithParam<SippCase> {};

TEST_P(SippEndToEnd, SippAndTheOwnerSeeTheExchange) {
  if (!e2e::HaveSipp()) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
  const SippCase& c = GetParam();
  SipServerSettings s;
  s.bindAddr = inet_addr("127.0.0.1");
  s.port0 = 0;
  s.port1 = 0;
  auto owner = std::make_unique<TestOwner>(s);
  owner->answer = c.answer;
  ASSERT_EQ(owner->Init(), 0);
  const bool tcp = c.transport[0] == 't';
  const uint16_t stackPort = tcp ? owner->TcpLayer().GetListenPort() : owner->LocalPortOf(0);
  ASSERT_NE(stackPort, 0);
  const uint16_t sippPort = e2e::FreePort(tcp);
  ASSERT_NE(sippPort, 0);
  e2e::Sipp sipp({"127.0.0.1:" + std::to_string(stackPort), "-sf", e2e::ScenarioDir() + c.scenario, "-t",
                  c.transport, "-i", "127.0.0.1", "-p", std::to_string(sippPort), "-s", "200", "-m", "1",
                  "-timeout", "5", "-recv_timeout", "3000", "-nostdin", "-nd"});
  const int rc = sipp.Wait(8000);
  EXPECT_EQ(rc, c.sippResult);
  EXPECT_TRUE(Eventually([&] { return owner->journal.Codes() == c.codes; }));
  EXPECT_EQ(owner->journal.Codes(), c.codes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SippEndToEnd,
    ::testing::Values(SippCase{"OptionsAnswered", "options.xml", "u1", 200, 0, {SIP_EVT_OPTIONS}},
                      // An answer the scenario does not expect fails it (with -nd sipp sends
                      // nothing more).
                      SippCase{"OptionsBusy", "options.xml", "u1", 486, 1, {SIP_EVT_OPTIONS}},
                      SippCase{"InviteAnswered", "invite_answered.xml", "u1", 200, 0, {SIP_EVT_INVITE, SIP_EVT_ACK}},
                      SippCase{"InviteRejected", "invite_rejected.xml", "u1", 486, 0, {SIP_EVT_INVITE, SIP_EVT_ACK}},
                      SippCase{"InviteAnsweredOverTcp",
                               "invite_answered.xml",
                               "t1",
                               200,
                               0,
                               {SIP_EVT_INVITE, SIP_EVT_ACK}}),
    [](const ::testing::TestParamInfo<SippCase>& i) { return std::string(i.param.name); });
