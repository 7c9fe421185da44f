// The registration tool against the toy module.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "platform/win/registry.h"
#include "registry_read.h"
#include "temp_registry.h"

namespace {

// Runs the registration tool at VEXA_REGSVR through the shell inside a TempRegistry, and checks
// its exit codes and the classes root it leaves behind. RunTool discards the tool's output and
// returns its exit status, or -1 when it did not exit normally. ProgIdRegistered opens the toy
// class's ProgID key read-only.
int RunTool(const std::string& args) {
  const int status = std::system((std::string(VEXA_REGSVR) + " " + args + " > /dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ProgIdRegistered() {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "ToyLib.Toy.1", 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

TEST(RegSvr, RegistersAndUnregistersAModule) {
  vxtest::TempRegistry registry;
  vxtest::MakeStandardClassKeys();
  const std::string before = vxtest::ClassesRoot();
  EXPECT_EQ(RunTool(TOY_SERVER_SO), 0);
  EXPECT_TRUE(ProgIdRegistered());
  EXPECT_EQ(RunTool(std::string("-u ") + TOY_SERVER_SO), 0);
  EXPECT_FALSE(ProgIdRegistered());
  // Unregistering must put the classes root back exactly as it was before registration. A missing
  // module exits with 1 and an empty command line with 2.
  EXPECT_EQ(vxtest::ClassesRoot(), before);
  EXPECT_EQ(RunTool("/nonexistent/Module.so"), 1);
  EXPECT_EQ(RunTool(""), 2);
}

}  // namespace
