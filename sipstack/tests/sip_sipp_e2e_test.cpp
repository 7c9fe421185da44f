// The stack against sipp, run as a child process on 127.0.0.1. Each case runs one sipp scenario
// (kept in data/sipp) once and is judged by sipp's exit code and by what the owner's calls saw.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SipCallManager.h"
#include "SipEvt.h"

extern char** environ;

namespace {

constexpr const char* kSipp = "/usr/bin/sipp";

std::string ScenarioDir() {
  const std::string f = __FILE__;
  return f.substr(0, f.rfind('/')) + "/data/sipp/";
}

bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A free UDP port on 127.0.0.1 for sipp's own socket.
uint16_t FreeUdpPort() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) close(s);
    return 0;
  }
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// Runs sipp with a fixed argument list (no shell); its exit code, or -1 when it could not run or
// had to be stopped after `limitMs`.
int RunSipp(const std::vector<std::string>& args, int limitMs = 8000) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kSipp));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, kSipp, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  int status = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0) return -1;
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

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
  const char* scenario;
  const char* transport;  // sipp's -t
  int32_t answer;         // what the owner's calls answer
  int sippResult;         // 0: every call of the scenario succeeded
  std::vector<int32_t> codes;
};

class SippEndToEnd : public ::testing::TestWithParam<SippCase> {};

TEST_P(SippEndToEnd, SippAndTheOwnerSeeTheExchange) {
  if (access(kSipp, X_OK) != 0) GTEST_SKIP() << "sipp is not installed (Debian package sip-tester)";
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
  const uint16_t sippPort = FreeUdpPort();
  ASSERT_NE(sippPort, 0);
  const int rc = RunSipp({"127.0.0.1:" + std::to_string(stackPort), "-sf", ScenarioDir() + c.scenario, "-t",
                          c.transport, "-i", "127.0.0.1", "-p", std::to_string(sippPort), "-s", "200", "-m",
                          "1", "-timeout", "5", "-recv_timeout", "3000", "-nostdin", "-nd"});
  EXPECT_EQ(rc, c.sippResult);
  EXPECT_TRUE(Eventually([&] { return owner->journal.Codes() == c.codes; }));
  EXPECT_EQ(owner->journal.Codes(), c.codes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SippEndToEnd,
    ::testing::Values(SippCase{"options.xml", "u1", 200, 0, {SIP_EVT_OPTIONS}},
                      // An answer the scenario does not expect fails it (with -nd sipp sends
                      // nothing more).
                      SippCase{"options.xml", "u1", 486, 1, {SIP_EVT_OPTIONS}},
                      SippCase{"invite_answered.xml", "u1", 200, 0, {SIP_EVT_INVITE, SIP_EVT_ACK}},
                      SippCase{"invite_rejected.xml", "u1", 486, 0, {SIP_EVT_INVITE, SIP_EVT_ACK}},
                      SippCase{"invite_answered.xml", "t1", 200, 0, {SIP_EVT_INVITE, SIP_EVT_ACK}}));
