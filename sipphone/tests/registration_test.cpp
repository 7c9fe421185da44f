// The SIP phone module's registration and its member tables.
#include <gtest/gtest.h>

#include <string>

#include "QXSIPPHONELib.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/categories.h"
#include "platform/com/typedesc.h"
#include "platform/win/registry.h"
#include "registration.h"
#include "registry_read.h"
#include "temp_registry.h"

namespace qxsipphone {
namespace {

namespace com = platform::com;

// Key path of the control's class id, checked for presence after registration and for absence
// after unregistration.
const std::string kClassKey = "CLSID\\{59AFCA94-509B-4026-959C-4B803DFFDBC0}";
// Component category ids the class must list under Implemented Categories; their names are checked
// under the 409 value.
const std::string kScripting = "{7DD95801-9882-11CF-9FA9-00AA006C42C4}";
const std::string kInitializing = "{7DD95802-9882-11CF-9FA9-00AA006C42C4}";

using vxtest::KeyExists;
using vxtest::Value;

// A categories manager whose class object makes nothing.
class FailingFactory final : public IClassFactory {
 public:
  // Answers only for IUnknown and IClassFactory, returning this object without counting a
  // reference.
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // The object lives on the test's stack, so the counts are fixed and Release never deletes it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  // Every creation fails, so whatever asks this class object for the categories manager gets
  // E_FAIL and a null pointer.
  HRESULT CreateInstance(IUnknown*, REFIID, void** out) override {
    *out = nullptr;
    return E_FAIL;
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

class Registration : public ::testing::Test {
 protected:
  // Each test runs in its own single-threaded apartment, opened here and closed in TearDown.
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
  void TearDown() override { CoUninitialize(); }
  // The path of the module that contains KeyExists, which is the module both registration tests
  // register and unregister.
  static std::string Module() { return com::ModulePathOf(reinterpret_cast<const void*>(&KeyExists)); }

  vxtest::TempRegistry registry_;
};

TEST_F(Registration, AFailingCategoriesManagerLeavesTheClassUnregistered) {
  FailingFactory failing;
  DWORD cookie = 0;
  // Registering this object for the categories manager's class id in this process makes the
  // registration's request for that manager reach FailingFactory.
  ASSERT_EQ(CoRegisterClassObject(CLSID_StdComponentCategoriesMgr, &failing, CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  // The registration must report the class failure and leave neither the class key nor the ProgID
  // behind.
  EXPECT_EQ(RegisterServer(Module()), kSelfRegClassFailed);
  // Revoked while failing is still alive on the stack.
  CoRevokeClassObject(cookie);
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists("QXSIPPHONE.QxSipPhoneCtrl.1"));
}

TEST_F(Registration, RegistersAsASafeControlAndUnregistersKeepingTheCategories) {
  ASSERT_EQ(RegisterServer(Module()), S_OK);
  EXPECT_EQ(Value("QXSIPPHONE.QxSipPhoneCtrl.1\\CLSID"), "{59AFCA94-509B-4026-959C-4B803DFFDBC0}");
  EXPECT_EQ(Value("QXSIPPHONE.QxSipPhonePropPage.1\\CLSID"), "{D6C7AB78-AB0D-4C4D-8421-78C79E0CC2E8}");
  EXPECT_EQ(Value(kClassKey), "QxSipPhone Control");
  EXPECT_EQ(Value(kClassKey + "\\MiscStatus\\1"), std::to_string(0x30191));
  EXPECT_EQ(Value(kClassKey + "\\InprocServer32", "ThreadingModel"), "Apartment");
  EXPECT_TRUE(KeyExists(kClassKey + "\\Control"));
  EXPECT_TRUE(KeyExists(kClassKey + "\\Implemented Categories\\" + kScripting));
  EXPECT_TRUE(KeyExists(kClassKey + "\\Implemented Categories\\" + kInitializing));
  EXPECT_EQ(Value("Component Categories\\" + kScripting, "409"), "Controls that are safely scripting");
  EXPECT_EQ(Value("Component Categories\\" + kInitializing, "409"),
            "Controls safely initializing form persistent data");
  EXPECT_TRUE(KeyExists("TypeLib\\{7D860231-6450-469B-88AB-5D30415E7664}\\1.0"));

  // Unregistering removes the class, both ProgIDs and the type library, while the category entries
  // stay.
  ASSERT_EQ(UnregisterServer(Module()), S_OK);
  EXPECT_FALSE(KeyExists(kClassKey));
  EXPECT_FALSE(KeyExists("QXSIPPHONE.QxSipPhoneCtrl.1"));
  EXPECT_FALSE(KeyExists("QXSIPPHONE.QxSipPhonePropPage.1"));
  EXPECT_FALSE(KeyExists("TypeLib\\{7D860231-6450-469B-88AB-5D30415E7664}\\1.0"));
  EXPECT_EQ(Value("Component Categories\\" + kScripting, "409"), "Controls that are safely scripting");
  EXPECT_TRUE(KeyExists("Component Categories\\" + kInitializing));
  // A second unregistration finds no type library.
  EXPECT_EQ(UnregisterServer(Module()), kSelfRegTypeLibFailed);
}

// Dispatch ids are 1-based places in the order listed, e.g. qxPhoneInit is 1 and qxSetLocalAddress
// 18.
TEST(MemberTables, DispatchIdsAreTheMembersPlaces) {
  const auto lib = QXSIPPHONELibDescription();
  ASSERT_TRUE(lib);
  const com::InterfaceDesc* methods = nullptr;
  const com::InterfaceDesc* events = nullptr;
  // Both descriptions are found by interface id, in whatever order the library lists them.
  for (const auto& d : lib->interfaces) {
    if (d.iid == IID__DQxSipPhone) methods = &d;
    if (d.iid == IID__DQxSipPhoneEvents) events = &d;
  }
  ASSERT_NE(methods, nullptr);
  ASSERT_NE(events, nullptr);
  const char* names[] = {"qxPhoneInit",      "qxPhoneUninit",    "qxCallCreate",      "qxCallAnswer",
                         "qxCallShutdown",   "qxCallHold",       "qxCallUnhold",      "qxCallTone",
                         "HasAudioCard",     "GetMicVolume",     "SetMicVolume",      "GetSpeakerVolume",
                         "SetSpeakerVolume", "SetServerAddress", "qxAudioCodec",      "qxSetRegisterExpiration",
                         "qxCallTransfer",   "qxSetLocalAddress"};
  ASSERT_EQ(methods->members.size(), 18u);
  for (size_t i = 0; i < 18; ++i) {
    EXPECT_EQ(methods->members[i].name, names[i]);
    EXPECT_EQ(methods->members[i].dispid, static_cast<DISPID>(i + 1));
  }
  const char* eventNames[] = {"Registered", "Unregistered", "NewCall", "CallConnected",
                              "CallDestroyed", "Hold", "Transfer"};
  ASSERT_EQ(events->members.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    const auto& e = events->members[i];
    EXPECT_EQ(e.name, eventNames[i]);
    EXPECT_EQ(e.dispid, static_cast<DISPID>(i + 1));
    // Only NewCall, with id 3, carries a parameter, one BSTR named szNumber; every other event has
    // none.
    if (e.dispid == 3) {
      ASSERT_EQ(e.params.size(), 1u);
      EXPECT_EQ(e.params[0].type.vt, VT_BSTR);
      EXPECT_EQ(e.params[0].name, "szNumber");
    } else {
      EXPECT_TRUE(e.params.empty()) << e.name;
    }
  }
}

}  // namespace
}  // namespace qxsipphone
