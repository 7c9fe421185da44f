// The trunk spans with sipp as the telephony provider and as SIP peers, and the real Selkar.so
// loaded by the host. Providers and peers listen on port 5060 of their own address: the test
// process takes a network namespace of its own (loopback only) where the machine allows it and
// puts them at 127.0.0.2; otherwise they share the machine's loopback at an address picked from
// the process id, taking turns there with other test processes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "source_root.h"
#include "pbxhost.h"
#include "platform/win/codepage.h"
#include "sip_e2e_owner.h"
#include "sp_test_env.h"
#include "spawn_program.h"

namespace {

constexpr const char* kTrunkUser = "acct";
constexpr const char* kTrunkPassword = "trunkpw1";

std::string PeerAddress(bool own) {
  return own ? "127.0.0.2" : "127.0.0." + std::to_string(10 + getpid() % 200);
}

std::string ScenarioPath(const std::string& name) {
  return VxSourcePath("tools/pbxhost/tests/sipp/" + name);
}

std::vector<uint8_t> PlaceInfo(const std::string& address, const std::string& calling) {
  std::vector<uint8_t> info(spinfo::kSize, 0);
  const std::u16string a = platform::win::Utf8ToUtf16(address);
  std::memcpy(info.data() + spinfo::kAddress, a.data(), a.size() * 2);
  const std::u16string c = platform::win::Utf8ToUtf16(calling);
  std::memcpy(info.data() + spinfo::kCalling, c.data(), c.size() * 2);
  return info;
}

bool IsRecord(const pbxhost::ReceivedEvent& e, int32_t cls, int32_t value, int32_t span, int32_t channel) {
  return e.Class() == cls && e.Value() == value && pbxhost::ReadWord(e.bytes.data(), 8) == span &&
         pbxhost::ReadWord(e.bytes.data(), 12) == channel;
}

class TrunkE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
    sptest::SeedProps(env_.root(), 2, 2, 1);
  }
  void TearDown() override {
    host_.Stop();
    if (HasFailure()) {
      std::lock_guard<std::mutex> g(mu_);
      for (const std::string& l : lines_) std::fprintf(stderr, "host: %s\n", l.c_str());
    }
  }

  bool Start(int32_t period, bool trace = false) {
    pbxhost::HostOptions o;
    o.library = SELKAR_SO;
    o.dataRoot = env_.root();
    o.registryDir = env_.registryDir();
    o.port = env_.port();
    o.port2 = env_.port2();
    o.trace = trace;
    o.pstn = {{kTrunkUser, kTrunkPassword, inet_addr(peer_.c_str()), period}};
    host_.SetOutput([this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(line);
    });
    std::string error;
    const bool ok = pbxhost::PrepareEnvironment(o, error) && host_.Start(o, error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  // sipp at the peer's address, port 5060: waiting for the provider (a UAS), or calling it.
  std::unique_ptr<e2e::Sipp> Peer(const std::string& scenario, const std::vector<std::string>& extra = {},
                                  bool calls = false) {
    std::vector<std::string> a = e2e::SippArgs(scenario, 5060);
    a[1] = ScenarioPath(scenario);
    a[5] = peer_;
    a.insert(a.end(), {"-timeout", "60", "-m", "1"});
    a.insert(a.end(), extra.begin(), extra.end());
    if (calls) a.push_back("127.0.0.1:" + std::to_string(env_.port()));
    auto sipp = std::make_unique<e2e::Sipp>(a);
    if (!calls) {
      EXPECT_TRUE(sipp->WaitListening(5060, 30000, inet_addr(peer_.c_str()))) << sipp->Output();
    }
    return sipp;
  }
  int64_t Expect(int32_t cls, int32_t value, int32_t span, int32_t channel, size_t from = 0, uint32_t ms = 8000) {
    return host_.events().Expect([&](const pbxhost::ReceivedEvent& e) { return IsRecord(e, cls, value, span, channel); },
                                 ms, from);
  }
  size_t Count(int32_t cls, int32_t value, int32_t span, int32_t channel) {
    size_t n = 0;
    for (size_t i = 0; i < host_.events().Size(); ++i)
      if (IsRecord(host_.events().At(i), cls, value, span, channel)) ++n;
    return n;
  }
  IVexaSPChannel* Pstn() { return host_.Channel(2, 0); }
  // The provider's user-agent check: its setting, which the board takes when the host asks.
  void SetUserAgentCheck(bool on) {
    ASSERT_TRUE(pbxhost::WriteSetting("UserAgentFilter", on ? 1 : 0));
    host_.ApplyUserAgentSetting();
  }
  // GetStatus with 5: the trunk registers (waits up to 5 s).
  int32_t Register() {
    int32_t status = 5;
    EXPECT_EQ(Pstn()->GetStatus(&status), S_OK);
    return status;
  }

  bool own_ = vxtest::OwnNetwork();  // before the provider makes its sockets
  std::string peer_ = PeerAddress(own_);
  // The trunk's server answers at 5060 of its own address, which other test processes may pick.
  vxtest::FixedPortTurn peerTurn_{peer_, 5060};
  sptest::ProviderEnv env_;
  pbxhost::PbxHost host_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Period 20: REGISTER with Expires 24, challenged and accepted (status 2, CONFIG_MODIFIED); the
// refresh a period later in the same dialog is refused (status 5, CONFIG_MODIFIED). With the
// trace on, the password is in no message and no log.
TEST_F(TrunkE2e, PstnTrunkRegistersRefreshesAndIsRefused) {
  std::unique_ptr<e2e::Sipp> registrar = Peer("itsp_registrar.xml");
  ASSERT_TRUE(Start(20, true));
  const size_t from = host_.events().Size();  // after the table's own notice
  EXPECT_EQ(Register(), 2);
  const int64_t up = Expect(SP_EVCLASS_TELE, SP_TELE_CONFIG_MODIFIED, 2, 0, from);
  ASSERT_GE(up, 0);
  // The refused refresh is given up by its register timer (ten sends a second apart) a period
  // after the first registration: about 30 s after "up", so the wait leaves a margin beyond that.
  const int64_t down = Expect(SP_EVCLASS_TELE, SP_TELE_CONFIG_MODIFIED, 2, 0, static_cast<size_t>(up) + 1, 45000);
  ASSERT_GE(down, 0);
  int32_t status = 0;
  ASSERT_EQ(Pstn()->GetStatus(&status), S_OK);
  EXPECT_EQ(status, 5);
  EXPECT_EQ(registrar->Wait(10000), 0) << registrar->Output();
  host_.Stop();
  size_t logs = 0;
  for (const auto& f : std::filesystem::recursive_directory_iterator(env_.root())) {
    if (!f.is_regular_file()) continue;
    ++logs;
    EXPECT_EQ(sptest::ReadFile(f.path().string()).find(kTrunkPassword), std::string::npos) << f.path();
  }
  EXPECT_GT(logs, 3u);
  std::lock_guard<std::mutex> g(mu_);
  for (const std::string& l : lines_) EXPECT_EQ(l.find(kTrunkPassword), std::string::npos) << l;
}

// Refused at the first attempt: the status stays 5 and the server hears nothing.
TEST_F(TrunkE2e, PstnTrunkRefusedAtOnce) {
  std::unique_ptr<e2e::Sipp> registrar = Peer("itsp_register_refused.xml");
  ASSERT_TRUE(Start(20));
  const size_t notices = Count(SP_EVCLASS_TELE, SP_TELE_CONFIG_MODIFIED, 2, 0);  // the table's own
  EXPECT_EQ(Register(), 5);
  EXPECT_EQ(registrar->Wait(10000), 0) << registrar->Output();
  EXPECT_EQ(Count(SP_EVCLASS_TELE, SP_TELE_CONFIG_MODIFIED, 2, 0), notices);
}

// An outgoing call answers the provider's challenge, sends the number without commas and the
// default outgoing number as caller; early media then ringing gives one ALERTED, then CONNECTED.
// A call answered without any alert gives ALERTED, then CONNECTED.
TEST_F(TrunkE2e, PstnCallWithChallengeEarlyMediaAndCallerId) {
  std::filesystem::create_directories(env_.root() + "/zidovizu/sp/selkar");
  std::ofstream(env_.root() + "/zidovizu/sp/selkar/ocid.xml", std::ios::binary)
      << "<Tbl><DefaultTxDID>8005550100</DefaultTxDID><DIDRangeTbl><Range><From>200</From><To>299</To></Range>"
         "</DIDRangeTbl></Tbl>";
  std::unique_ptr<e2e::Sipp> provider = Peer("itsp_outbound.xml", {"-key", "caller", "8005550100"});
  ASSERT_TRUE(Start(0));
  ASSERT_EQ(Register(), 2);  // no registration needed
  std::vector<uint8_t> info = PlaceInfo("1,212,555,1212", "300");
  ASSERT_EQ(Pstn()->PlaceCall(info.data()), S_OK);
  int32_t status = 0;
  Pstn()->GetStatus(&status);
  EXPECT_EQ(status, 3);
  const int64_t connected = Expect(SP_EVCLASS_TELE, SP_TELE_CONNECTED, 2, 0);
  ASSERT_GE(connected, 0) << provider->Output();
  EXPECT_EQ(Count(SP_EVCLASS_TELE, SP_TELE_ALERTED, 2, 0), 1u);
  const int64_t alerted = Expect(SP_EVCLASS_TELE, SP_TELE_ALERTED, 2, 0);
  EXPECT_LT(alerted, connected);
  EXPECT_EQ(host_.events().At(static_cast<size_t>(alerted)).bytes[44], 1);  // with media
  EXPECT_EQ(Pstn()->ReleaseCall(0), S_OK);
  EXPECT_EQ(provider->Wait(10000), 0) << provider->Output();
  Pstn()->GetStatus(&status);
  EXPECT_EQ(status, 2);

  provider = Peer("trunk_answer.xml");
  const size_t from = host_.events().Size();
  ASSERT_EQ(Pstn()->PlaceCall(info.data()), S_OK);
  const int64_t direct = Expect(SP_EVCLASS_TELE, SP_TELE_CONNECTED, 2, 0, from);
  ASSERT_GE(direct, 0) << provider->Output();
  const int64_t before = Expect(SP_EVCLASS_TELE, SP_TELE_ALERTED, 2, 0, from);
  ASSERT_GE(before, 0);
  EXPECT_LT(before, direct);
  EXPECT_EQ(host_.events().At(static_cast<size_t>(before)).bytes[44], 0);
  EXPECT_EQ(Pstn()->ReleaseCall(0), S_OK);
  EXPECT_EQ(provider->Wait(10000), 0) << provider->Output();
}

// A call from the provider's address: the called number loses its '+', the caller its "+1" only
// while the country code is 0 (else only the '+').
TEST_F(TrunkE2e, PstnIncomingCallNumbers) {
  ASSERT_TRUE(Start(0));
  ASSERT_EQ(Register(), 2);
  IVexaSPSpan* span = nullptr;
  ASSERT_EQ(Pstn()->GetSpan(&span), S_OK);
  const struct {
    int32_t country;
    const char* caller;
  } rows[] = {{0, "2125551212"}, {44, "12125551212"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.country);
    ASSERT_EQ(span->SetCountryCode(row.country), S_OK);
    const size_t from = host_.events().Size();
    std::unique_ptr<e2e::Sipp> provider =
        Peer("itsp_inbound.xml", {"-s", "+15550001", "-key", "caller", "+12125551212", "-d", "100"}, true);
    EXPECT_EQ(provider->Wait(20000), 0) << provider->Output();
    const int64_t at = Expect(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT, 2, 0, from);
    ASSERT_GE(at, 0);
    const pbxhost::ReceivedEvent cp = host_.events().At(static_cast<size_t>(at));
    const uint8_t* r = cp.bytes.data();
    EXPECT_EQ(pbxhost::ReadWideText(r, sprec::kCallCalled, 64, sprec::kCallCalledLength), "15550001");
    EXPECT_EQ(pbxhost::ReadWideText(r, sprec::kCallCaller, 64, sprec::kCallCallerLength), row.caller);
    EXPECT_EQ(pbxhost::ReadWord(r, sprec::kCallTrunk), 1);
    EXPECT_EQ(static_cast<uint32_t>(pbxhost::ReadWord(r, sprec::kCallAddr)), inet_addr(peer_.c_str()));
    ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_RELEASE, 2, 0, static_cast<size_t>(at)), 0);
    ASSERT_TRUE(e2e::Eventually([&] {
      int32_t s = 0;
      Pstn()->GetStatus(&s);
      return s == 2;
    }));
  }
}

// A call from the provider that comes from another port than its registrar's: the answer goes
// where its Via says and the host's hang-up where its Contact says, not to port 5060 of the trunk
// server.
TEST_F(TrunkE2e, PstnCallAnsweredAndHungUpWhereTheCallerIs) {
  ASSERT_TRUE(Start(0));
  ASSERT_EQ(Register(), 2);
  std::vector<std::string> a = e2e::SippArgs("itsp_inbound_hangup.xml", 5062);
  a[1] = ScenarioPath("itsp_inbound_hangup.xml");
  a[5] = peer_;
  a.insert(a.end(), {"-timeout", "60", "-m", "1", "-s", "15550001", "-key", "caller", "2125551212",
                     "127.0.0.1:" + std::to_string(env_.port())});
  e2e::Sipp provider(a);
  ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT, 2, 0), 0) << provider.Output();
  ASSERT_TRUE(e2e::Eventually([&] {
    int32_t s = 0;
    Pstn()->GetStatus(&s);
    return s == 3;
  })) << provider.Output();
  EXPECT_EQ(Pstn()->ReleaseCall(0), S_OK);
  EXPECT_EQ(provider.Wait(20000), 0) << provider.Output();
}

// Calls from an unknown peer take the SIP trunks in turn (the user-agent check off); an outgoing
// trunk call answered by a peer without a vendor User-Agent is reported REJECTED while the check
// is on.
TEST_F(TrunkE2e, SipTrunksInTurnAndUserAgentCheck) {
  ASSERT_TRUE(Start(0));
  SetUserAgentCheck(false);
  for (int32_t channel : {0, 1}) {
    SCOPED_TRACE(channel);
    const size_t from = host_.events().Size();
    const uint16_t port = e2e::FreePort();
    std::vector<std::string> a = e2e::SippArgs("itsp_inbound.xml", port);
    a[1] = ScenarioPath("itsp_inbound.xml");
    a.insert(a.end(), {"-m", "1", "-s", "4000", "-key", "caller", "777", "-d", "100",
                       "127.0.0.1:" + std::to_string(env_.port())});
    e2e::Sipp peer(a);
    EXPECT_EQ(peer.Wait(20000), 0) << peer.Output();
    const int64_t at = Expect(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT, 1, channel, from);
    ASSERT_GE(at, 0);
    const pbxhost::ReceivedEvent cp = host_.events().At(static_cast<size_t>(at));
    const uint8_t* r = cp.bytes.data();
    EXPECT_EQ(pbxhost::ReadWideText(r, sprec::kCallCalled, 64, sprec::kCallCalledLength), "4000");
    EXPECT_EQ(pbxhost::ReadWideText(r, sprec::kCallRemoteUser, 20, sprec::kCallRemoteUserLength), "777");
    EXPECT_EQ(pbxhost::ReadWord(r, sprec::kCallTrunk), 1);
    ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_RELEASE, 1, channel, static_cast<size_t>(at)), 0);
  }
  SetUserAgentCheck(true);
  std::unique_ptr<e2e::Sipp> peer = Peer("trunk_answer.xml");
  const size_t from = host_.events().Size();
  std::vector<uint8_t> info = PlaceInfo(peer_, "200");
  ASSERT_EQ(host_.Channel(1, 0)->PlaceCall(info.data()), S_OK);
  ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_REJECTED, 1, 0, from), 0);
  EXPECT_LT(Expect(SP_EVCLASS_TELE, SP_TELE_CONNECTED, 1, 0, from, 100), 0);
  EXPECT_EQ(peer->Wait(10000), 0) << peer->Output();
}

// Without any SIP trunk a call that nothing else claims is refused (486), and the provider goes on.
TEST_F(TrunkE2e, NoSipTrunksRefusesUnclaimedCalls) {
  sptest::SeedProps(env_.root(), 2, 0, 1);
  ASSERT_TRUE(Start(0));
  for (int i = 0; i < 2; ++i) {
    std::vector<std::string> a = e2e::SippArgs("phone_call_busy.xml", e2e::FreePort());
    a[1] = ScenarioPath("phone_call_busy.xml");
    a.insert(a.end(), {"-m", "1", "-s", "999", "-key", "called", "4000", "-key", "contact_host", "127.0.0.1",
                       "127.0.0.1:" + std::to_string(env_.port())});
    e2e::Sipp caller(a);
    EXPECT_EQ(caller.Wait(20000), 0) << caller.Output();
  }
  EXPECT_EQ(Count(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT, 1, 0), 0u);
}

// Calls at a fixed rate into the SIP trunk span, answered by the host and hung up after a hold
// time: none fails, nothing is resent on loopback, the received-packet queue never overflows.
// Then the control is released and made again while calls keep coming: no crash, and it takes
// calls again.
TEST_F(TrunkE2e, LoadOnTheTrunkSpanAndRecreateUnderLoad) {
  // Enough trunks for a host whose one worker answers slowly on a loaded machine.
  sptest::SeedProps(env_.root(), 2, 64, 1);
  ASSERT_TRUE(Start(0));
  SetUserAgentCheck(false);
  auto calls = [&](int rate, int count, const std::string& screen) {
    std::vector<std::string> a = e2e::SippArgs("itsp_inbound.xml", e2e::FreePort());
    a[1] = ScenarioPath("itsp_inbound.xml");
    a.insert(a.end(), {"-m", std::to_string(count), "-r", std::to_string(rate), "-l", "32", "-s", "4000", "-key",
                       "caller", "777", "-d", "200", "-timeout", "60", "-trace_screen", "-screen_file", screen,
                       "127.0.0.1:" + std::to_string(env_.port())});
    return std::make_unique<e2e::Sipp>(a);
  };
  const std::string screen = env_.root() + "/load_screen.txt";
  std::unique_ptr<e2e::Sipp> load = calls(10, 40, screen);
  EXPECT_EQ(load->Wait(60000), 0) << load->Output();
  const e2e::SippScreen seen = e2e::ReadScreen(screen);
  EXPECT_TRUE(seen.read);
  EXPECT_EQ(seen.failed, 0);
  EXPECT_EQ(seen.retrans, 0);
  EXPECT_EQ(seen.deadCallMsgs, 0);
  for (const auto& f : std::filesystem::recursive_directory_iterator(env_.root())) {
    if (f.is_regular_file()) {
      EXPECT_EQ(sptest::ReadFile(f.path().string()).find("overflowed"), std::string::npos) << f.path();
    }
  }

  std::unique_ptr<e2e::Sipp> during = calls(10, 50, env_.root() + "/during_screen.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  host_.Stop();
  ASSERT_TRUE(Start(0));
  during->Wait(60000);  // calls in the gap fail: not judged
  std::unique_ptr<e2e::Sipp> after = calls(10, 10, env_.root() + "/after_screen.txt");
  EXPECT_EQ(after->Wait(30000), 0) << after->Output();
}

// The program given a PSTN account (in a file only its owner reads) on a board without PSTN
// trunks: the board gets one, which registers at the start.
TEST_F(TrunkE2e, ProgramRegistersItsPstnAccount) {
  std::unique_ptr<e2e::Sipp> registrar = Peer("itsp_register_once.xml");
  const std::string root = env_.root() + "/program";
  sptest::SeedProps(root, 2, 2, 0);
  const std::string accounts = env_.root() + "/accounts";
  std::ofstream(accounts) << "# the provider's account\n" << kTrunkUser << ":" << kTrunkPassword << "@" << peer_ << ":20\n";
  ASSERT_EQ(::chmod(accounts.c_str(), 0600), 0);
  const uint16_t port = sptest::SipPortPair(1);
  const std::string out = env_.root() + "/program.out";
  const pid_t pid = pbxtest::SpawnToFile({PBXHOST_PROGRAM, "--lib", SELKAR_SO, "--data-root", root, "--registry-dir",
                                          root + "/registry", "--port", std::to_string(port), "--port2",
                                          std::to_string(port + 1), "--pstn-file", accounts, "--seconds", "1"},
                                         out);
  ASSERT_GT(pid, 0);
  int status = 0;
  const bool ended = e2e::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  const std::string text = sptest::ReadFile(out);
  ASSERT_TRUE(ended) << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_NE(text.find("PSTN trunks: the board has 0, 1 account(s) given"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("PSTN trunk 0 (") + kTrunkUser + " at " + peer_ + "): registered (status 2)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(kTrunkPassword), std::string::npos);
  EXPECT_EQ(registrar->Wait(10000), 0) << registrar->Output();
}

// True once some socket listens on TCP `port` of `addr` (network order).
bool TcpListening(uint32_t addr, uint16_t port) {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned bound = 0, lport = 0, state = 0;
    if (std::sscanf(line, " %*d: %8X:%4X %*s %X", &bound, &lport, &state) == 3)
      found = state == 0x0A && lport == port && (bound == addr || bound == 0);
  }
  std::fclose(f);
  return found;
}

// The server's PlaceCall on an extension channel: "*2*" calls the hot link, with the calling
// number, the diversion and the media address it names, over TCP, and from the public address
// toward a peer that is not local.
TEST_F(TrunkE2e, ExtensionPlacesAHotLinkCallOverTcp) {
  std::vector<std::string> a = e2e::SippArgs("phone_place_call.xml", 5060, "t1");
  a[1] = ScenarioPath("phone_place_call.xml");
  a[5] = peer_;
  a.insert(a.end(), {"-timeout", "60", "-m", "1"});
  e2e::Sipp peer(a);
  ASSERT_TRUE(e2e::Eventually([&] { return TcpListening(inet_addr(peer_.c_str()), 5060) || peer.Done(); }, 30000));
  ASSERT_FALSE(peer.Done()) << peer.Output();
  ASSERT_TRUE(Start(20));
  std::vector<uint8_t> ranges(kIPRangeInitialSize, 0);
  const uint32_t size = kIPRangeInitialSize;
  const uint32_t publicAddr = inet_addr("198.51.100.7");
  std::memcpy(ranges.data(), &size, 4);
  std::memcpy(ranges.data() + 4, &publicAddr, 4);
  ranges[68] = 1;  // the public address is used toward peers that are not local
  ASSERT_EQ(host_.board()->SetDevSpecificData(kSpIdSetIpRangeCfg, size, ranges.data()), S_OK);

  std::vector<uint8_t> info = PlaceInfo(peer_, "");
  const auto wide = [&](size_t offset, const std::u16string& text) {
    std::memcpy(info.data() + offset, text.data(), text.size() * 2);
  };
  wide(spinfo::kCalled, u"*2*");
  wide(spinfo::kPlacedCaller, u"2001");
  wide(spinfo::kDiversion, u"5550123");
  info[spinfo::kFlag] = 1;
  info[spinfo::kMediaGiven] = 1;
  const uint32_t media = inet_addr("10.1.2.3");
  const uint16_t mediaPort = htons(42000);
  const int32_t tcp = 1;
  std::memcpy(info.data() + spinfo::kMediaAddr, &media, 4);
  std::memcpy(info.data() + spinfo::kMediaPort, &mediaPort, 2);
  std::memcpy(info.data() + spinfo::kTransport, &tcp, 4);
  IVexaSPChannel* ext = host_.Channel(0, 0);
  ASSERT_EQ(ext->PlaceCall(info.data()), S_OK);
  ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_CONNECTED, 0, 0), 0) << peer.Output();
  EXPECT_EQ(ext->ReleaseCall(0), S_OK);
  EXPECT_EQ(peer.Wait(10000), 0) << peer.Output();
}

}  // namespace
