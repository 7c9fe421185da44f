/*
 * Runs vexa-setevent as a separate process against a named event the test creates itself. The tool
 * must set the event when given the name with the "Global\" prefix, exit 1 for an unknown name,
 * and exit 2 without arguments. A zero-time wait on the event shows whether it was set.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/win/named_objects.h"
#include "platform/win/types.h"

extern char** environ;

namespace {
// Returns the tool's exit status, or -1 when spawning fails or the tool does not exit normally.
int RunTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  args.insert(args.begin(), VX_SETEVENT_PATH);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}
}  // namespace

TEST(SetEventTool, SetsAnExistingEventOfTheUser) {
  const std::string name = "SelkarLog-tool-" + std::to_string(getpid());
  auto ev = platform::win::NamedEvent::CreateOrOpen(name, false, false);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(RunTool({"Global\\" + name}), 0);
  EXPECT_EQ(ev->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(RunTool({name + "-absent"}), 1);
  EXPECT_EQ(RunTool({}), 2);
  // The earlier wait took the set state, and the two failed runs set nothing, so the event is
  // unset again.
  EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);
}
