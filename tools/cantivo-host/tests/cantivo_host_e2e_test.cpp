// cantivo-host as a person uses it: commands on standard input, results and notifications on
// standard output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_registry.h"

extern char** environ;

namespace {

std::string RunHost(const std::string& commands, const std::string& dir) {
  const std::string in = dir + "/commands";
  const std::string out = dir + "/output";
  std::ofstream(in) << commands;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  char* argv[] = {const_cast<char*>(CANTIVO_HOST), const_cast<char*>("--core"), const_cast<char*>(CANTIVO_SO),
                  nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, CANTIVO_HOST, &fa, nullptr, argv, environ) != 0) return "";
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  waitpid(pid, &status, 0);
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

}  // namespace
