// cantivo-host as a person uses it: commands on standard input, results and notifications on
// standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win/registry.h"
#include "temp_registry.h"

extern char** environ;

namespace {

// The host's standard output; its standard error goes with it unless `errors` takes it apart.
std::string RunHost(const std::string& commands, const std::string& dir, std::vector<std::string> extra = {},
                    int* exitCode = nullptr, std::string* errors = nullptr) {
  const std::string in = dir + "/commands";
  const std::string out = dir + "/output";
  std::ofstream(in) << commands;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string err = dir + "/errors";
  if (errors != nullptr) {
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  } else {
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  std::vector<char*> argv = {const_cast<char*>(CANTIVO_HOST), const_cast<char*>("--core"),
                             const_cast<char*>(CANTIVO_SO)};
  for (std::string& a : extra) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, CANTIVO_HOST, &fa, nullptr, argv.data(), environ) != 0) return "";
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
  if (exitCode != nullptr) *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (errors != nullptr) {
    std::ifstream e(err);
    std::stringstream es;
    es << e.rdbuf();
    *errors = es.str();
  }
  std::ifstream f(out);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(CantivoHost, DrivesTheCoreFromItsInput) {
  vxtest::TempRegistry registry;
  const std::string data = registry.dir() + "/data";
  std::filesystem::create_directories(data);
  ::setenv("VX_DATA_ROOT", data.c_str(), 1);
  ::setenv("VX_AUDIO_BACKEND", "file", 1);
  const std::string out = RunHost(
      "init 1\n"
      "get 4\n"
      "set 3 2001@Front Desk\n"
      "call 1000@127.0.0.2\n"
      "bogus\n"
      "quit\n",
      registry.dir());
  EXPECT_NE(out.find("init -> 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("value=1\n"), std::string::npos) << out;    // the trace is on by default
  EXPECT_NE(out.find("set -> -1\n"), std::string::npos) << out;  // a check start makes no line
  EXPECT_NE(out.find("call -> -1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("unknown command: bogus\n"), std::string::npos) << out;
}

// What the core prints on the process's standard output goes to standard error: the host's
// standard output carries the host's own lines only.
TEST(CantivoHost, WhatTheCorePrintsStaysOutOfTheHostsLines) {
  vxtest::TempRegistry registry;
  std::string errors;
  const std::string out =
      RunHost("init 1\nuninit\nquit\n", registry.dir(), {"--core", NOISY_CORE_SO}, nullptr, &errors);
  EXPECT_EQ(out, "init -> 0\nuninit -> 0\n");
  EXPECT_NE(errors.find("core diagnostics: initialize\n"), std::string::npos) << errors;
  EXPECT_NE(errors.find("core diagnostics: uninitialize\n"), std::string::npos) << errors;
}

// The registration password comes from a file only its owner may read and lands sealed in the
// user's settings of the core; a file others may read is refused and nothing is stored.
TEST(CantivoHost, StoresTheRegistrationPasswordFromAnOwnerOnlyFile) {
  vxtest::TempRegistry registry;
  const std::string file = registry.dir() + "/password";
  std::ofstream(file) << "Desk-secret\nignored\n";
  auto stored = [] {
    HKEY key = nullptr;
    char value[256] = {};
    DWORD size = sizeof value;
    DWORD type = REG_NONE;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Norvane Zirozididereri, Inc.\\VexaCantivo", 0, KEY_READ,
                      &key) != static_cast<LONG>(ERROR_SUCCESS)) {
      return std::string("(no key)");
    }
    RegQueryValueExA(key, "RegisterPassword", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
    RegCloseKey(key);
    return std::string(value);
  };
  int rc = 0;
  ::chmod(file.c_str(), 0644);
  std::string out = RunHost("quit\n", registry.dir(), {"--password-file", file}, &rc);
  EXPECT_EQ(rc, 2);
  EXPECT_NE(out.find("must be readable by its owner only"), std::string::npos) << out;
  EXPECT_EQ(stored(), "(no key)");
  ::chmod(file.c_str(), 0600);
  out = RunHost("quit\n", registry.dir(), {"--password-file", file}, &rc);
  EXPECT_EQ(rc, 0) << out;
  // Sealed, as the core reads it: the settings never hold it in the clear.
  const std::string value = stored();
  EXPECT_EQ(value.rfind("enc1:", 0), 0u) << value;
  EXPECT_EQ(value.find("Desk-secret"), std::string::npos) << value;
  EXPECT_EQ(out.find("Desk-secret"), std::string::npos) << out;
}

}  // namespace
