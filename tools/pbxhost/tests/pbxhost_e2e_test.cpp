// The PBX host with the real Selkar.so, loaded as the server loads it, and sipp as a SIP peer.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "pbxhost.h"
#include "platform/win/named_objects.h"
#include "platform/win/registry.h"
#include "sip_e2e_owner.h"
#include "sp_test_env.h"
#include "spawn_program.h"

namespace {

// A SIP OPTIONS from sipp to the provider: sipp's exit code (0 when the 200 came).
int SippOptions(uint16_t port) {
  if (!e2e::HaveSipp()) return -2;
  std::vector<std::string> args = e2e::SippArgs("options.xml", e2e::FreePort());
  args.insert(args.end(), {"-m", "1", "127.0.0.1:" + std::to_string(port)});
  e2e::Sipp sipp(args);
  const int rc = sipp.Wait(15000);
  if (rc != 0) ADD_FAILURE() << sipp.Output();
  return rc;
}

// A stray ACK (no call of it exists): never answered, but traced in the SIP stack log.
void SendStrayAck(uint16_t port) {
  const std::string text = "ACK sip:1001@127.0.0.1:" + std::to_string(port) +
                           " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKstray\r\n"
                           "From: <sip:a@127.0.0.1>;tag=1\r\nTo: <sip:1001@127.0.0.1>\r\n"
                           "Call-ID: stray-ack@127.0.0.1\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n";
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = e2e::Loopback();
  to.sin_port = htons(port);
  sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  close(s);
}

bool RegistryValue(const char* name, DWORD* type, std::vector<uint8_t>* data) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSelkarSettingsKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD size = 256;
  data->assign(size, 0);
  const bool ok = RegQueryValueExA(key, name, nullptr, type, data->data(), &size) == ERROR_SUCCESS;
  data->resize(ok ? size : 0);
  RegCloseKey(key);
  return ok;
}

const std::regex kPrefixed(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3}\(0\) \[0x[0-9a-f]{4,}\] )");

class PbxHostE2e : public ::testing::Test {
 protected:
  pbxhost::HostOptions Options() {
    pbxhost::HostOptions o;
    o.library = SELKAR_SO;
    o.dataRoot = env_.root();
    o.registryDir = env_.registryDir();
    o.port = env_.port();
    o.port2 = env_.port2();
    return o;
  }
  bool StartHost(pbxhost::PbxHost& host, const pbxhost::HostOptions& o) {
    std::string error;
    host.SetOutput([this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(line);
    });
    const bool ok = pbxhost::PrepareEnvironment(o, error) && host.Start(o, error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }

  sptest::ProviderEnv env_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(PbxHostE2e, CreateTwiceReleaseAndCreateAgain) {
  PFN_CreateSPObject create = nullptr;
  PFN_ReleaseSPObject release = nullptr;
  std::string error;
  ASSERT_TRUE(pbxhost::PbxHost::Load(SELKAR_SO, &create, &release, error)) << error;
  release();  // before any control: nothing happens
  IVexaSP* a = create();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(create(), a);
  release();
  IVexaSP* b = create();
  ASSERT_NE(b, nullptr);
  int32_t count = 0;
  EXPECT_EQ(b->GetBoardCount(&count), S_OK);
  EXPECT_EQ(count, 1);
  release();
}

TEST_F(PbxHostE2e, AdviseTableThroughTheLibrary) {
  PFN_CreateSPObject create = nullptr;
  PFN_ReleaseSPObject release = nullptr;
  std::string error;
  ASSERT_TRUE(pbxhost::PbxHost::Load(SELKAR_SO, &create, &release, error)) << error;
  IVexaSP* sp = create();
  ASSERT_NE(sp, nullptr);
  IVexaSPNotify* notify = nullptr;
  ASSERT_EQ(sp->GetEventSource(&notify), S_OK);
  pbxhost::EventStore store;
  pbxhost::HostSink a(store), b(store);
  int32_t cookie = 0;
  EXPECT_EQ(notify->UnAdvise(0), E_FAIL);
  EXPECT_EQ(notify->UnAdvise(123), E_INVALIDARG);
  EXPECT_EQ(notify->Advise(0, nullptr, &cookie), E_INVALIDARG);
  EXPECT_EQ(notify->Advise(0, &a, &cookie), S_OK);
  EXPECT_EQ(cookie, 123);
  int32_t other = 0;
  EXPECT_EQ(notify->Advise(0, &b, &other), RPC_E_OUT_OF_RESOURCES);
  EXPECT_EQ(notify->UnAdvise(5), E_INVALIDARG);
  EXPECT_EQ(notify->UnAdvise(123), S_OK);
  EXPECT_EQ(notify->UnAdvise(123), E_INVALIDARG);
  char16_t text[2] = {u'x', u'x'};
  EXPECT_EQ(notify->GetErrorString(2, text), S_OK);
  EXPECT_EQ(text[0], 0);
  release();
}

// The host's start: the walk, the settings the provider wrote back, and the logs under the data
// root; an OPTIONS from sipp is answered; "SelkarLog" dumps the calls and flushes every log.
TEST_F(PbxHostE2e, StartAnswerOptionsAndFlushOnNotification) {
  pbxhost::HostOptions o = Options();
  o.trace = true;
  o.users = {{"1001", "S3cret-Pw"}};
  pbxhost::PbxHost host;
  ASSERT_TRUE(StartHost(host, o));
  const std::vector<std::string> walk = Lines();
  ASSERT_GE(walk.size(), 2u);
  EXPECT_EQ(walk[0], "control: 1 board(s)");
  EXPECT_EQ(walk[1].rfind("board 0: logical id 1", 0), 0u) << walk[1];

  DWORD type = 0;
  std::vector<uint8_t> data;
  ASSERT_TRUE(RegistryValue("SipHostAddr", &type, &data));
  EXPECT_EQ(type, REG_SZ);
  EXPECT_TRUE(data.empty() || data[0] == 0);
  ASSERT_TRUE(RegistryValue("EnableStdRouteSet", &type, &data));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data, std::vector<uint8_t>(4, 0));
  EXPECT_FALSE(RegistryValue("MaxBackFiles", &type, &data));

  EXPECT_EQ(SippOptions(o.port), 0);
  SendStrayAck(o.port);
  host.control()->ResetTimeStamp();
  EXPECT_EQ(env_.Log("siplog.txt").find("SP::ResetTimeStamp called"), std::string::npos);  // buffered
  const struct {
    const char* file;
    const char* text;
  } logs[] = {{"siplog.txt", "SP::ResetTimeStamp called\r\n"},
              {"siplog.txt", "SP: 1 board objects created\r\n"},
              {"sipman.txt", "Recv Invalid Evt="},
              {"sippstnreg.txt", "OPTIONS sip:"},
              {"sippstnreg.txt", "COptionsCall EV_EV_OPTIONS\n\r\n"}};
  // Each setting of the event flushes every log, one after the other; the stray ACK is traced on
  // the stack's own thread, maybe after a flush.
  const bool flushed = e2e::Eventually(
      [&] {
        if (!platform::win::SetNamedEventByName(kSelkarLogEventName)) return false;
        for (const auto& l : logs)
          if (env_.Log(l.file).find(l.text) == std::string::npos) return false;
        return true;
      },
      10000);
  EXPECT_TRUE(flushed);
  for (const auto& l : logs) {
    const std::string text = env_.Log(l.file);
    EXPECT_NE(text.find(l.text), std::string::npos) << l.file << ": " << ::testing::PrintToString(text.substr(0, 300));
    EXPECT_TRUE(std::regex_search(text, kPrefixed)) << l.file;
  }
  // Each setting rewrites the dump: the last one may still be under way.
  EXPECT_TRUE(e2e::Eventually(
      [&] { return env_.Log("sipcalldump.txt").find("The m_CallLst size is") != std::string::npos; }, 10000));
  host.Stop();
  // No file the provider wrote holds a password, and neither does what the host printed.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(env_.root()))
    if (entry.is_regular_file()) {
      EXPECT_EQ(sptest::ReadFile(entry.path()).find("S3cret-Pw"), std::string::npos) << entry.path();
    }
  for (const std::string& line : Lines()) EXPECT_EQ(line.find("S3cret-Pw"), std::string::npos) << line;
}

// A board of 4 extension channels, 2 SIP trunks and 2 PSTN trunks: the host walks and prints it,
// pushes its tables (which the provider saves) and the address ranges; the PSTN password is stored
// sealed and appears in no file, log or printed line.
TEST_F(PbxHostE2e, WalkAndConfigurationFiles) {
  sptest::SeedProps(env_.root(), 4, 2, 2);
  pbxhost::HostOptions o = Options();
  o.trace = true;
  pbxhost::PstnAccount account;
  account.user = "trunkuser";
  account.password = "Pstn-Pw-42";
  account.server = inet_addr("10.0.0.200");
  o.pstn = {account};
  pbxhost::PbxHost host;
  ASSERT_TRUE(StartHost(host, o));
  const std::vector<std::string> lines = Lines();
  const auto has = [&](const std::string& text) {
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(has("board information: id 201, type 4, name \"Selkar-0\", description \"SIP Service Provider\", status 1, "
                  "serial 0, 3 span(s), mark 888888; span 0 kind 100 status 1; span 1 kind 110 status 1; span 2 kind "
                  "120 status 1"));
  EXPECT_TRUE(has("span 0: kind 100, status 1, capabilities 3, 4 channel(s), 0 resource(s)"));
  EXPECT_TRUE(has("span 1: kind 110, status 1, capabilities 3, 2 channel(s), 0 resource(s)"));
  EXPECT_TRUE(has("span 2: kind 120, status 1, capabilities 3, 2 channel(s), 0 resource(s)"));
  EXPECT_TRUE(has("  (0,3) channel 3: status 2, configuration 1 3 2, resource 3"));
  EXPECT_TRUE(has("  (1,1) channel 1: status 2, configuration 15 3 0, resource 1"));
  EXPECT_TRUE(has("  (2,1) channel 1: status 5, configuration 19 3 8, resource 1"));
  EXPECT_TRUE(has("configuration: IP restriction table 0x00000000, extension-channel table 0x00000000, PSTN trunk "
                  "table 0x00000000, address ranges 0x00000000"))
      << ::testing::PrintToString(lines);
  // The changed PSTN account was announced.
  EXPECT_GE(host.events().Expect([](const pbxhost::ReceivedEvent& e) {
    return e.Class() == SP_EVCLASS_TELE && e.Value() == SP_TELE_CONFIG_MODIFIED && pbxhost::ReadWord(e.bytes.data(), 8) == 2;
  }, 5000), 0);

  const std::string folder = env_.root() + "/zidovizu/sp/selkar/";
  EXPECT_NE(sptest::ReadFile(folder + "b00props.xml").find("<TotalExtChan>4</TotalExtChan>"), std::string::npos);
  EXPECT_EQ(sptest::ReadFile(folder + "sipiprestriction.xml"),
            "<SipPhoneRestrictTbl><Enable>0</Enable><Entries></Entries></SipPhoneRestrictTbl>");
  EXPECT_NE(sptest::ReadFile(folder + "sipextchantbl.xml").find("<SIPExtChanEntry><ChanNo>3</ChanNo>"), std::string::npos);
  const std::string pstn = sptest::ReadFile(folder + "sippstntrktbl.xml");
  EXPECT_NE(pstn.find("<UserName>trunkuser</UserName><Password>enc1:"), std::string::npos) << pstn;
  struct stat st {};
  ASSERT_EQ(stat((folder + "sippstntrktbl.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Every log flushed before the search.
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        platform::win::SetNamedEventByName(kSelkarLogEventName);
        return env_.Log("siplog.txt").find("BRD(0)::SetDevSpecificData(QRI_SET_IP_RANGE_CFG_TBL) called") !=
               std::string::npos;
      },
      10000));
  host.Stop();
  for (const std::string& dir : {env_.root(), env_.registryDir()})
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
      if (entry.is_regular_file()) {
        EXPECT_EQ(sptest::ReadFile(entry.path()).find("Pstn-Pw-42"), std::string::npos) << entry.path();
      }
  for (const std::string& line : Lines()) EXPECT_EQ(line.find("Pstn-Pw-42"), std::string::npos) << line;
}

TEST_F(PbxHostE2e, ReleaseAndStartAgainKeepsAnswering) {
  const pbxhost::HostOptions o = Options();
  {
    pbxhost::PbxHost first;
    ASSERT_TRUE(StartHost(first, o));
    EXPECT_EQ(SippOptions(o.port), 0);
  }
  pbxhost::PbxHost second;
  ASSERT_TRUE(StartHost(second, o));
  EXPECT_EQ(SippOptions(o.port), 0);
}

// The program scripts/run.sh starts: it serves until SIGTERM and then ends cleanly.
TEST(PbxHostProgram, ServesUntilSigterm) {
  sptest::ProviderEnv env;  // the folders; the program gets its own ports
  const uint16_t port = sptest::SipPortPair(1);
  const uint16_t port2 = static_cast<uint16_t>(port + 1);
  const std::string out = env.root() + "/pbxhost.out";
  std::vector<std::string> args = {PBXHOST_PROGRAM, "--lib", SELKAR_SO, "--data-root", env.root(),
                                   "--registry-dir", env.registryDir(), "--port", std::to_string(port),
                                   "--port2", std::to_string(port2)};
  const pid_t pid = pbxtest::SpawnToFile(args, out);
  ASSERT_GT(pid, 0);
  const bool ready = e2e::Eventually([&] { return sptest::ReadFile(out).find("pbxhost: ready") != std::string::npos; }, 30000);
  if (ready) {
    EXPECT_EQ(SippOptions(port), 0);
  }
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(ready) << sptest::ReadFile(out);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(sptest::ReadFile(out).find("pbxhost: stopping"), std::string::npos);
}

// The program's run with `extra` arguments on `port` and the next one, waited for up to 60 s: its
// exit status (-1 when it had to be killed) and its output.
int RunProgram(const sptest::ProviderEnv& env, uint16_t port, const std::vector<std::string>& extra,
               std::string& output) {
  const std::string out = env.root() + "/pbxhost.out";
  std::vector<std::string> args = {PBXHOST_PROGRAM, "--lib", SELKAR_SO, "--data-root", env.root(),
                                   "--registry-dir", env.registryDir(), "--port", std::to_string(port),
                                   "--port2", std::to_string(port + 1)};
  args.insert(args.end(), extra.begin(), extra.end());
  const pid_t pid = pbxtest::SpawnToFile(args, out);
  if (pid <= 0) return -1;
  int status = 0;
  const bool ended = e2e::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  output = sptest::ReadFile(out);
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// With its SIP port taken by another program, the program does not say it is ready: it names the
// port and ends with a failure.
TEST(PbxHostProgram, PortTakenFailsTheStart) {
  sptest::ProviderEnv env;
  const uint16_t port = sptest::SipPortPair(1);
  const int taken = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = e2e::Loopback();
  a.sin_port = htons(port);
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string output;
  const int rc = RunProgram(env, port, {"--seconds", "2"}, output);
  close(taken);
  EXPECT_EQ(rc, 1) << output;
  EXPECT_EQ(output.find("pbxhost: ready"), std::string::npos) << output;
  EXPECT_NE(output.find("SIP ports " + std::to_string(port) + " (UDP and TCP)"), std::string::npos) << output;
  EXPECT_NE(env.Log("siperr.txt").find("cannot be opened"), std::string::npos);
}

// The words of a command line as a shell splits them (blanks, double quotes).
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  if (any) words.push_back(word);
  return words;
}

// --help says how to have another peer's calls answered, and doing as it says works: the
// user-agent check goes off through vexa-reg as shown, the trunk count in the properties file
// named, and a plain sipp call (no vendor User-Agent) is then answered by the program.
TEST(PbxHostProgram, HelpSaysHowToHaveAPeersCallsAnswered) {
  if (!e2e::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
  sptest::ProviderEnv env;
  std::string help;
  ASSERT_EQ(RunProgram(env, sptest::SipPortPair(1), {"--help"}, help), 0) << help;
  for (const char* word : {"UserAgentFilter", "vexa-reg", "b00props.xml", "TotalTrunkChan", "486"})
    EXPECT_NE(help.find(word), std::string::npos) << word << " in:\n" << help;
  // The vexa-reg line, run as it stands with the settings store of the program.
  const size_t at = help.find("vexa-reg add");
  ASSERT_NE(at, std::string::npos) << help;
  std::vector<std::string> command = Words(help.substr(at, help.find('\n', at) - at));
  command[0] = VEXA_REG_PROGRAM;
  const std::string out = env.root() + "/vexa-reg.out";
  ::setenv("VX_REGISTRY_DIR", env.registryDir().c_str(), 1);
  const pid_t reg = pbxtest::SpawnToFile(command, out);
  ASSERT_GT(reg, 0);
  int status = 0;
  ASSERT_EQ(waitpid(reg, &status, 0), reg);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << sptest::ReadFile(out);
  sptest::SeedProps(env.root(), 2, 3, 0);

  const uint16_t port = sptest::SipPortPair(1);
  const std::string programOut = env.root() + "/pbxhost.out";
  const pid_t pid = pbxtest::SpawnToFile({PBXHOST_PROGRAM, "--lib", SELKAR_SO, "--data-root", env.root(),
                                          "--registry-dir", env.registryDir(), "--port", std::to_string(port),
                                          "--port2", std::to_string(port + 1)},
                                         programOut);
  ASSERT_GT(pid, 0);
  const bool ready = e2e::Eventually(
      [&] { return sptest::ReadFile(programOut).find("pbxhost: ready") != std::string::npos; }, 30000);
  int rc = -1;
  std::string sippOutput;
  if (ready) {
    std::vector<std::string> args = e2e::SippArgs("uac_bye.xml", e2e::FreePort());
    args.insert(args.end(), {"-m", "1", "127.0.0.1:" + std::to_string(port)});
    e2e::Sipp sipp(args);
    rc = sipp.Wait(20000);
    sippOutput = sipp.Output();
  }
  kill(pid, SIGTERM);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string printed = sptest::ReadFile(programOut);
  ASSERT_TRUE(ready) << printed;
  EXPECT_NE(printed.find("span 1: kind 110, status 1, capabilities 3, 3 channel(s)"), std::string::npos) << printed;
  EXPECT_EQ(rc, 0) << sippOutput << printed;
  EXPECT_NE(printed.find("span=1 channel=0 sub=0 length=0 TELE CALLPRESENT"), std::string::npos) << printed;
}

// A take-over file that is not a call context is refused with a message, not taken as a success.
TEST(PbxHostProgram, TakeOverFileOfTheWrongSizeIsRefused) {
  sptest::ProviderEnv env;
  const std::string file = env.root() + "/short.ctx";
  std::ofstream(file, std::ios::binary) << std::string(100, 'x');
  std::string output;
  EXPECT_EQ(RunProgram(env, sptest::SipPortPair(1), {"--seconds", "1", "--take-over", file}, output), 0) << output;
  EXPECT_NE(output.find("is not a call context of 728 bytes: nothing taken over"), std::string::npos) << output;
  EXPECT_EQ(output.find("take-over of the saved call"), std::string::npos) << output;
}

}  // namespace
