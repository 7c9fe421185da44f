// The control module's registration, through the deliverable as registration tools load it.
#include <gtest/gtest.h>

#include <string>

#include "AgentCtrl.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/categories.h"
#include "platform/win/registry.h"
#include "registry_read.h"
#include "temp_registry.h"

namespace agentcontrol {
namespace {

const std::string kClassKey = "CLSID\\{E60A02EA-8BB4-4239-834B-785575B6EBCB}";
const std::string kPageKey = "CLSID\\{8F613EC6-2963-46A3-9077-5A995791E382}";
// The well-known component category IDs for controls that are safe for scripting and safe for
// initializing.
const std::string kScripting = "{7DD95801-9882-11CF-9FA9-00AA006C42C4}";
const std::string kInitializing = "{7DD95802-9882-11CF-9FA9-00AA006C42C4}";

using vxtest::KeyExists;
using vxtest::Value;

// Stands in for the component categories manager. It lives on the stack, so reference counts are
// fixed, and every CreateInstance fails with E_ACCESSDENIED.
class FailingFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown*, REFIID, void** out) override {
    *out = nullptr;
    return E_ACCESSDENIED;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

class Registration : public ::testing::Test {
 protected:
  // COM is initialized for each test, because the registration path and CoRegisterClassObject both
  // depend on it.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override { CoUninitialize(); }
  vxtest::TempRegistry registry_;
};

TEST_F(Registration, RegistersTheControlAsSafeAndUnregistrationKeepsTheCategories) {
  // A machine where the categories are known already: everything the control writes goes with it.
  vxtest::MakeStandardClassKeys();
  vxtest::SeedCategory(kScripting, "Controls safely scriptable!");
  vxtest::SeedCategory(kInitializing, "Controls safely initializable from persistent data!");
  // A snapshot taken after the categories are seeded. Unregistering must give back exactly this
  // tree, so it has to remove everything registration added while keeping the categories that were
  // already there.
  const std::string before = vxtest::ClassesRoot();
  // The flag true registers the module and false unregisters it.
  ASSERT_EQ(platform::com::RegisterServerModule(VEXAAGENTCONTROL_SO, true), S_OK);
  struct Entry {
    std::string key;
    const char* name;
    std::string value;
  };
  const Entry entries[] = {
      {kClassKey, nullptr, "VexaAgent Control"},
      {kClassKey + "\\ProgID", nullptr, "VEXAAGENT.VexaAgentCtrl.1"},
      {kClassKey + "\\InprocServer32", nullptr, VEXAAGENTCONTROL_SO},
      {kClassKey + "\\InprocServer32", "ThreadingModel", "Apartment"},
      {kClassKey + "\\MiscStatus\\1", nullptr, "131473"},
      {kClassKey + "\\TypeLib", nullptr, "{55521A48-1B57-4808-96B8-5E151AB52882}"},
      {kClassKey + "\\Version", nullptr, "1.0"},
      {"VEXAAGENT.VexaAgentCtrl.1\\CLSID", nullptr, "{E60A02EA-8BB4-4239-834B-785575B6EBCB}"},
      {kPageKey, nullptr, "VexaAgent Property Page"},
      {"VEXAAGENT.VexaAgentPropPage.1\\CLSID", nullptr, "{8F613EC6-2963-46A3-9077-5A995791E382}"},
      {"Component Categories\\" + kScripting, "409", "Controls safely scriptable!"},
      {"Component Categories\\" + kInitializing, "409", "Controls safely initializable from persistent data!"},
  };
  for (const Entry& e : entries) EXPECT_EQ(Value(e.key, e.name), e.value) << e.key;
  EXPECT_TRUE(KeyExists(kClassKey + "\\Control"));
  EXPECT_TRUE(KeyExists(kClassKey + "\\Insertable"));
  EXPECT_TRUE(KeyExists(kClassKey + "\\Implemented Categories\\" + kScripting));
  EXPECT_TRUE(KeyExists(kClassKey + "\\Implemented Categories\\" + kInitializing));
  // The property page gets no Programmable key.
  EXPECT_FALSE(KeyExists(kPageKey + "\\Programmable"));

  ASSERT_EQ(platform::com::RegisterServerModule(VEXAAGENTCONTROL_SO, false), S_OK);
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists(kPageKey));
  EXPECT_FALSE(KeyExists("VEXAAGENT.VexaAgentCtrl.1"));
  EXPECT_TRUE(KeyExists("Component Categories\\" + kScripting));
  EXPECT_TRUE(KeyExists("Component Categories\\" + kInitializing));
  EXPECT_EQ(vxtest::ClassesRoot(), before);
}

TEST_F(Registration, FailuresAreReportedAtTheFirstStep) {
  // A module that cannot be loaded fails at the type library step and reports
  // kSelfRegTypeLibFailed.
  EXPECT_EQ(RegisterServer("/nonexistent/VexaAgentControl.so"), kSelfRegTypeLibFailed);
  FailingFactory failing;
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_StdComponentCategoriesMgr, &failing, CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  // With the categories manager refusing creation, both registration and unregistration return
  // that manager's error.
  EXPECT_EQ(platform::com::RegisterServerModule(VEXAAGENTCONTROL_SO, true), E_ACCESSDENIED);
  EXPECT_EQ(platform::com::RegisterServerModule(VEXAAGENTCONTROL_SO, false), E_ACCESSDENIED);
  CoRevokeClassObject(cookie);
}

}  // namespace
}  // namespace agentcontrol
