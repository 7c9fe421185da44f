// The softphone core against the project's own PBX: pbxhost, with the real provider loaded, in a
// child process on the SIP ports the core sends to, the core in this process; each test has two
// addresses of its own (127.0.0.4x), so that tests running side by side never meet. The core
// registers its extension with the password of its settings and calls through the PBX.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>

#include "CantivoSettings.h"
#include "RegisterPassword.h"
#include "cantivo_e2e.h"
#include "platform/win/registry.h"

extern char** environ;

namespace {

using namespace cantivo_e2e;

constexpr char kPassword[] = "Desk-2001-secret";

// pbxhost serving `users` (one "EXT:PASSWORD" a line, from an owner-only file) until the end of the
// test.
class PbxHostProgram {
 public:
  PbxHostProgram(const std::string& dir, const char* addr, const std::string& users) {
    const std::string usersFile = dir + "/users";
    std::ofstream(usersFile) << users;
    ::chmod(usersFile.c_str(), 0600);
    out_ = dir + "/pbxhost.out";
    std::vector<std::string> args = {
        PBXHOST_PROGRAM,  "--lib",         SELKAR_SO, "--data-root",  dir + "/pbx",
        "--registry-dir", dir + "/pbxreg", "--bind",  addr,           "--port",
        "5060",           "--port2",       "10060",   "--users-file", usersFile};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~PbxHostProgram() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!e2e::Eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20000)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  bool WaitFor(const std::string& text, int ms = 30000) const {
    return e2e::Eventually([&] { return Output().find(text) != std::string::npos; }, ms);
  }
  std::string Output() const { return ReadFile(out_); }

 private:
  pid_t pid_ = -1;
  std::string out_;
};

// The password as an older core left it: in the clear.
bool SetPlainRegisterPassword(const char* password) {
  HKEY key = nullptr;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, cantivo::kSettingsKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                      nullptr) != static_cast<LONG>(ERROR_SUCCESS)) {
    return false;
  }
  const LONG rc =
      RegSetValueExA(key, cantivo::kRegisterPassword, 0, REG_SZ, reinterpret_cast<const BYTE*>(password),
                     static_cast<DWORD>(std::strlen(password) + 1));
  RegCloseKey(key);
  return rc == static_cast<LONG>(ERROR_SUCCESS);
}

class PbxHostCore : public CoreTest {
 protected:
  void SetUp() override {
    if (access(PBXHOST_PROGRAM, X_OK) != 0) GTEST_SKIP() << "pbxhost is not built";
    CoreTest::SetUp();
  }
  void StartAt(const char* addr) {
    SetEnv("VX_CANTIVO_SIP_ADDR", addr);
    ASSERT_EQ(Start(), 0);
    ASSERT_TRUE(WaitLineReady());
  }
  int32_t Call(const std::string& number) {
    int32_t id = -1;
    return api.MakeCall(static_cast<int32_t>(number.size()), number.c_str(), &id);
  }

  Recorder& rec = Recorder::Instance();
};

// The stored registration password as it is in the settings.
std::string StoredRegisterPassword() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, cantivo::kSettingsKey, 0, KEY_READ, &key) != static_cast<LONG>(ERROR_SUCCESS)) {
    return {};
  }
  char buf[512] = {};
  DWORD size = sizeof buf - 1;
  DWORD type = REG_NONE;
  RegQueryValueExA(key, cantivo::kRegisterPassword, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(key);
  return buf;
}

// cantivo-host stores the password of a secrets file sealed: neither the value nor the settings
// store's files hold it in the clear. The core answers the PBX's challenge as its extension with
// it; the PBX accepts the registration and takes the phone's call, which the host then hangs up.
TEST_F(PbxHostCore, RegistersWithThePasswordOfItsSettingsAndCallsThroughThePbx) {
  const char* pbxAddr = "127.0.0.41";
  PbxHostProgram pbx(registry_.dir(), pbxAddr, std::string("2001:") + kPassword + "\n");
  ASSERT_TRUE(pbx.WaitFor("pbxhost: ready")) << pbx.Output();
  const std::string secrets = registry_.dir() + "/password";
  std::ofstream(secrets) << kPassword << "\n";
  ::chmod(secrets.c_str(), 0600);
  const std::string host = std::string(CANTIVO_HOST) + " --core " + CANTIVO_SO + " --password-file " + secrets +
                           " </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(host.c_str()), 0);
  const std::string stored = StoredRegisterPassword();
  EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << stored;
  for (const auto& file : fs::directory_iterator(registry_.dir())) {
    const std::string name = file.path().filename().string();
    if (name.rfind("machine.db", 0) == 0 || name.rfind("user.db", 0) == 0) {
      EXPECT_EQ(ReadFile(file.path()).find(kPassword), std::string::npos) << name;
    }
  }
  StartAt("127.0.0.42");
  ASSERT_EQ(api.SIPKARegister("2001", 4, inet_addr(pbxAddr), 30, 1), 0);
  ASSERT_TRUE(pbx.WaitFor("registration of \"2001\" accepted", 15000)) << pbx.Output();
  EXPECT_EQ(pbx.Output().find("refused"), std::string::npos) << pbx.Output();

  ASSERT_EQ(Call(std::string("3000@") + pbxAddr), 0);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_CONNECTED, 15000)) << pbx.Output();
  EXPECT_EQ(api.DropCall(0), 0);
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED)) << pbx.Output();
  EXPECT_EQ(api.Uninitialize(), 0);
  // The password reached no log of the core.
  for (const std::string& log : {MainLog(), SipLog(), LineLog()}) {
    EXPECT_EQ(log.find(kPassword), std::string::npos);
  }
}

// A wrong password is refused by the PBX: the registration never passes without the right one. A
// password an older core stored in the clear is used, and sealed in its place.
TEST_F(PbxHostCore, AWrongPasswordIsRefused) {
  const char* pbxAddr = "127.0.0.43";
  PbxHostProgram pbx(registry_.dir(), pbxAddr, std::string("2001:") + kPassword + "\n");
  ASSERT_TRUE(pbx.WaitFor("pbxhost: ready")) << pbx.Output();
  ASSERT_TRUE(SetPlainRegisterPassword("not-the-password"));
  StartAt("127.0.0.44");
  ASSERT_EQ(api.SIPKARegister("2001", 4, inet_addr(pbxAddr), 30, 0), 0);
  ASSERT_TRUE(pbx.WaitFor("registration of \"2001\" refused", 15000)) << pbx.Output();
  EXPECT_EQ(pbx.Output().find("accepted"), std::string::npos) << pbx.Output();
  const std::string stored = StoredRegisterPassword();
  EXPECT_EQ(stored.rfind("enc1:", 0), 0u) << stored;
  EXPECT_EQ(cantivo::ReadRegisterPassword(), "not-the-password");
}

}  // namespace
