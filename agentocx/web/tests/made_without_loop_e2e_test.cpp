// Both scripted controls, made from their modules on a thread that runs no window message loop,
// refuse and say why in an error object, as a script host shows it.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/dispatch.h"
#include "platform/com/errorinfo.h"
#include "registry_read.h"
#include "temp_registry.h"

namespace {

namespace com = platform::com;

// Registers both modules, creates each control on a fresh apartment thread that pumps no messages,
// and checks the refusal code and the error object's description.
TEST(ScriptedControls, MadeOnAThreadWithoutAMessageLoopSayWhy) {
  vxtest::TempRegistry registry;
  vxtest::MakeStandardClassKeys();
  for (const char* module : {QXOCXPRJ_SO, QXAGENTOCXWEB_SO}) {
    ASSERT_EQ(com::RegisterServerModule(module, true), S_OK) << module;
  }
  struct Control {
    const char16_t* progId;
    std::string name;
  };
  for (const Control& c : {Control{u"QXOCXPRJ.QXOCX", "QXOCXPRJ.QXOCX"},
                           Control{u"QXAGENTOCXWEB.UserControl1", "QXAGENTOCXWEB.UserControl1"}}) {
    const std::string& name = c.name;
    // The lambda holds c and name by reference; join keeps them alive, and an ASSERT failure
    // leaves only the lambda.
    std::thread([&] {
      ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
      {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(c.progId, &clsid), S_OK) << name;
        com::ComPtr<IDispatch> ctl;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, ctl.PutVoid()),
                  E_UNEXPECTED)
            << name;
        com::ComPtr<IErrorInfo> info;
        // The failed creation leaves its error object on this thread for GetErrorInfo to take.
        ASSERT_EQ(GetErrorInfo(0, info.GetAddressOf()), S_OK) << name;
        com::Bstr text;
        info->GetDescription(text.Out());
        EXPECT_EQ(text.Utf8(), name + " can only be created on a thread that runs a window message loop");
      }
      CoUninitialize();
    }).join();
  }
  // Unregisters in the reverse order of registration.
  for (const char* module : {QXAGENTOCXWEB_SO, QXOCXPRJ_SO}) {
    EXPECT_EQ(com::RegisterServerModule(module, false), S_OK) << module;
  }
}

}  // namespace
