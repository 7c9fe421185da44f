// vexa-regsvr run as a user runs it, its output redirected: each control module registers and
// unregisters, the outcome line comes out, and the program exits 0 (under the leak checker too,
// which counts what a module leaves behind when it is unloaded).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "temp_registry.h"

namespace {

struct Outcome {
  int status = -1;
  std::string out;
};

Outcome RegSvr(const std::string& args) {
  Outcome r;
  std::FILE* p = ::popen((std::string(VEXA_REGSVR) + " " + args).c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int w = ::pclose(p);
  r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
  return r;
}

TEST(RegSvr, EachControlModuleRegistersSaysSoAndLeavesNothingBehind) {
  vxtest::TempRegistry registry;
  ::setenv("VX_DATA_ROOT", (registry.dir() + "/data").c_str(), 1);
  ::setenv("VX_RUNTIME_DIR", (registry.dir() + "/run").c_str(), 1);
  for (const std::string module : {QXOCXPRJ_SO, QXAGENTOCXWEB_SO, QXSIPPHONE_SO, VEXAAGENTCONTROL_SO}) {
    SCOPED_TRACE(module);
    const Outcome reg = RegSvr(module);
    EXPECT_EQ(reg.status, 0);
    EXPECT_EQ(reg.out, "DllRegisterServer in " + module + " succeeded.\n");
    const Outcome unreg = RegSvr("-u " + module);
    EXPECT_EQ(unreg.status, 0);
    EXPECT_EQ(unreg.out, "DllUnregisterServer in " + module + " succeeded.\n");
  }
  ::unsetenv("VX_DATA_ROOT");
  ::unsetenv("VX_RUNTIME_DIR");
}

}  // namespace
