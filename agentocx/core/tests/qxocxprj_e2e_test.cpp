// QXOCXPRJ.so as a container loads it: it exports its module entry points only, registers its
// class and type library, and its control is made by the ProgID and called by dispatch id.
#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

#include "platform/com/activation.h"
#include "platform/ui/test_container.h"
#include "qxocx_rig.h"
#include "registry_read.h"

namespace qxocx::testing {
namespace {

std::set<std::string> ExportedNames(const std::string& path) {
  std::set<std::string> names;
  FILE* p = ::popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
  if (p == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    names.insert(l.substr(l.rfind(' ') + 1));
  }
  ::pclose(p);
  return names;
}

TEST(QxocxprjSo, RegistersAndIsMadeByItsProgId) {
  EXPECT_EQ(ExportedNames(QXOCXPRJ_SO), (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllMain",
                                                                "DllRegisterServer", "DllUnregisterServer"}));
  vxtest::TempRegistry registry;
  TempFolder data;
  ::setenv("VX_DATA_ROOT", data.path().c_str(), 1);
  // Nobody listens there: the report at the control's end gives up at once.
  ::setenv("VX_QXOCX_REC_CLIENT_PORT", "1", 1);
  {
    // The module has a clock of its own: the container runs on the real one.
    ui::TestContainer::Options options;
    options.virtualTime = false;
    ui::TestContainer box(options);
    vxtest::MakeStandardClassKeys();
    const std::string before = vxtest::ClassesRoot();
    ASSERT_EQ(com::RegisterServerModule(QXOCXPRJ_SO, true), S_OK);
    com::ComPtr<IDispatch> ctl;
    ASSERT_EQ(box.Create("QXOCXPRJ.QXOCX", &ctl), S_OK);
    EXPECT_EQ(box.IdOf(ctl.Get(), "Dial"), 0x60030021);
    EXPECT_EQ(box.IdOf(ctl.Get(), "AgentState"), 0x68030000);
    EXPECT_EQ(box.IdOf(ctl.Get(), "ConferenceEndEx"), 0x600300A6);
    com::Variant port;
    ASSERT_EQ(box.Get(ctl.Get(), "ACDServerPort", &port), S_OK);
    EXPECT_EQ(port.Get().iVal, 8080);
    com::Variant result;
    ASSERT_EQ(box.Invoke(ctl.Get(), "Connect", {}, &result), S_OK);
    EXPECT_EQ(result.Get().iVal, 0);
    com::Variant id = com::Variant::FromUtf8(" 12345 ");
    ASSERT_EQ(box.Invoke(ctl.Get(), "SetAppID", {ui::TestContainer::Ref(id)}, &result), S_OK);
    EXPECT_EQ(result.Get().iVal, 1);
    EXPECT_EQ(id.Utf8(), "12345");
    box.Release(ctl.Get());
    ctl = nullptr;
    EXPECT_EQ(com::RegisterServerModule(QXOCXPRJ_SO, false), S_OK);
    CLSID clsid{};
    EXPECT_NE(CLSIDFromProgID(u"QXOCXPRJ.QXOCX", &clsid), S_OK);
    EXPECT_EQ(vxtest::ClassesRoot(), before);
  }
  ::unsetenv("VX_DATA_ROOT");
  ::unsetenv("VX_QXOCX_REC_CLIENT_PORT");
}

}  // namespace
}  // namespace qxocx::testing
