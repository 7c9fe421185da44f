// The viewer hosting a control module registered in the registry store, driven from its
// standard input as a person would.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/com/server.h"
#include "platform/ui/png.h"
#include "temp_registry.h"

namespace {

TEST(ViewerTest, HostsARegisteredControlAndDrawsEachStep) {
  vxtest::TempRegistry registry;
  // The module is loaded only to run its DllRegisterServer into the test's registry, then closed
  // before the viewer, a separate process, looks the class up by its ProgID.
  void* module = ::dlopen(UITOY_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << ::dlerror();
  auto registerServer = reinterpret_cast<DllRegisterServerFn>(::dlsym(module, "DllRegisterServer"));
  ASSERT_NE(registerServer, nullptr);
  ASSERT_EQ(registerServer(), S_OK);
  ::dlclose(module);

  const std::string dir = registry.dir();
  {
    std::ofstream cmds(dir + "/commands.txt");
    // Each expected output line below answers one of these commands; Divide 17 5 0 must come back
    // as = 2 with its third argument turned into 3, and until Ticked(99) 1 must time out.
    cmds << "set Caption \"坐席 8001\"\n"
            "call Fire 2\n"
            "call Confirm \"挂断？\"\n"
            "call Divide 17 5 0\n"
            "call Divide 7 0 0\n"
            "call StartTicking 20\n"
            "until Ticked(3) 60000\n"
            "wait 20\n"
            "until Ticked(99) 1\n"
            "get Caption\n"
            "bogus\n"
            "quit\n";
  }
  // Standard output and errors both go to out.txt, and std::system must return 0 for the viewer to
  // have ended normally after quit.
  const std::string command = std::string(VX_UIVIEW_PATH) + " UiToyLib.UiToy --out " + dir +
                              "/shots --size 400x60 < " + dir + "/commands.txt > " + dir + "/out.txt 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir + "/out.txt");
  std::stringstream text;
  text << in.rdbuf();
  const std::string out = text.str();
  // Each fragment only has to appear somewhere in the output, so their order is not checked; a
  // miss prints the whole output.
  for (const char* line :
       {"created UiToyLib.UiToy\n", "event Ticked(1)\nevent Ticked(2)\n", "= 6\n",
        "message box \"UiToy\": 挂断？\n", "= 2\narguments: 17 5 3\n", "failed 0x80020009 division by zero\n",
        "event Ticked(3)\n", "not fired within 1 ms: Ticked(99)\n", "= 坐席 8001\n", "? bogus\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\nin:\n" << out;
  }
  // The first step's shot must have the width and height that --size asked for, and a seventh shot
  // must exist.
  const std::optional<platform::ui::Image> first = platform::ui::ReadPng(dir + "/shots/step-001.png");
  ASSERT_TRUE(first.has_value()) << out;
  EXPECT_EQ(first->GetSize(), (platform::ui::Size{400, 60}));
  EXPECT_TRUE(platform::ui::ReadPng(dir + "/shots/step-007.png").has_value()) << out;
}

}  // namespace
