// The toolbar in a test container over the real VexaComLib.so against the simulated PBX: the SDK
// classes the toolbar makes by class id are entered in a temporary registry and made as the
// control makes them, with only the access object's port pointed at the simulator. The link's recovery and response waits are
// shortened while the rig lives.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AgentCtrl.h"
#include "AgentLog.h"
#include "DlgMain.h"
#include "VexaComLib.h"
#include "link_sim_server.h"
#include "platform/com/activation.h"
#include "platform/com/server.h"
#include "platform/ui/test_container.h"
#include "platform/win/codepage.h"
#include "platform/win/registry.h"
#include "sim_pbx.h"
#include "temp_registry.h"

namespace agentcontrol::test {

class ToolbarOnSim {
 public:
  static constexpr uint64_t kWaitMs = 5000;

  // `name` tells the rig's log file apart from other tests'.
  explicit ToolbarOnSim(const std::string& name) {
    for (const auto& [variable, value] : kTimings) {
      const char* old = std::getenv(variable);
      saved_.emplace_back(variable, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(variable, value, 1);
    }
    log_ = std::filesystem::temp_directory_path() / (name + "." + std::to_string(::getpid()));
    SetLogPath(log_.string());
  }
  ~ToolbarOnSim() {
    Stop();
    SetLogPath("");
    std::filesystem::remove(log_);
    for (const auto& [variable, old] : saved_) {
      if (old) {
        ::setenv(variable, old->c_str(), 1);
      } else {
        ::unsetenv(variable);
      }
    }
  }
  ToolbarOnSim(const ToolbarOnSim&) = delete;
  ToolbarOnSim& operator=(const ToolbarOnSim&) = delete;

  // Starts the simulator and makes the control (logged off). Lines may be added before or after.
  ::testing::AssertionResult Start() {
    for (const CLSID* cls : {&CLSID_AAccess, &CLSID_ARTMEntries, &CLSID_AMonitorEntries, &CLSID_ADistributeListEntry})
      if (RegisterSdkClass(*cls) != S_OK) return ::testing::AssertionFailure() << "SDK class not entered";
    if (server_.Start() == 0) return ::testing::AssertionFailure() << "simulator did not start";
    platform::ui::TestContainer::Options options;
    options.virtualTime = false;
    box_ = std::make_unique<platform::ui::TestContainer>(options);
    SetAccessFactory([this](IAAccess** access) {
      HRESULT hr = CoCreateInstance(CLSID_AAccess, nullptr, CLSCTX_INPROC_SERVER, IID_IAAccess,
                                    reinterpret_cast<void**>(access));
      if (SUCCEEDED(hr)) hr = (*access)->put_Port(server_.Port());
      return hr;
    });
    if (box_->RegisterClass(kControlProgId, CLSID_VexaAgent,
                            [](REFIID iid, void** out) { return com::Creator<CVexaAgentCtrl>(iid, out); }) != S_OK)
      return ::testing::AssertionFailure() << "control class not registered";
    if (box_->Create(kControlProgId, &ctl_, platform::ui::Rect{0, 0, 906, 48}) != S_OK)
      return ::testing::AssertionFailure() << "control not made";
    return ::testing::AssertionSuccess();
  }

  // Logs off (when the control exists), waits for the link to close and releases the control.
  void Stop() {
    if (ctl_) {
      Call("Logoff");
      EXPECT_TRUE(box_->RunUntil([&] { return server_.OpenConnections() == 0; }, kWaitMs));
      box_->Release(ctl_.Get());
      ctl_.Reset();
    }
    SetAccessFactory(nullptr);
    box_.reset();
    server_.Stop();
  }

  // Closes the page: the container takes the control down without logging it off.
  void ClosePage() {
    box_->Release(ctl_.Get());
    ctl_.Reset();
  }

  // Calls a member of the control by name: true when it answered S_OK with a true result.
  bool Call(const char* name, std::vector<com::Variant> args = {}) {
    com::Variant result;
    if (box_->Invoke(ctl_.Get(), name, std::move(args), &result) != S_OK) return false;
    return result.Get().vt == VT_BOOL && result.Get().boolVal == VARIANT_TRUE;
  }
  // Logs the extension on to the simulator; a refusal's message box text is reported.
  bool Logon(const char16_t* extension = u"100") {
    const bool ok =
        Call("LogonExt", {com::Variant(u"127.0.0.1"), com::Variant(extension), com::Variant(u""), com::Variant(0)});
    if (!ok && !box_->host().MessageBoxes().empty()) ADD_FAILURE() << box_->host().MessageBoxes()[0].text;
    return ok;
  }

  linksim::LinkSimServer& server() { return server_; }
  linksim::SimPbx& pbx() { return pbx_; }
  platform::ui::TestContainer& box() { return *box_; }
  IDispatch* control() { return ctl_.Get(); }
  CDlgMain& dialog() { return *static_cast<CVexaAgentCtrl*>(static_cast<_DVexaAgent*>(ctl_.Get()))->Dialog(); }

 private:
  // Only the classes the toolbar makes are entered: the module's full registration (its type
  // library included) commits every value on its own and takes seconds.
  static HRESULT RegisterSdkClass(REFCLSID cls) {
    OLECHAR guid[40] = {};
    if (StringFromGUID2(cls, guid, 40) == 0) return E_FAIL;
    const std::string key = "CLSID\\" + platform::win::Utf16ToUtf8(guid) + "\\InprocServer32";
    HKEY server = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &server, nullptr) != 0)
      return E_FAIL;
    const std::string path = VEXACOMLIB_SO;
    const LONG set = RegSetValueExA(server, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                                    static_cast<DWORD>(path.size() + 1));
    RegCloseKey(server);
    return set == 0 ? S_OK : E_FAIL;
  }

  // A broken link is given up soon, and a command on it is not waited for long.
  static constexpr std::pair<const char*, const char*> kTimings[] = {
      {"VX_LINK_RECOVERY_MS", "300"}, {"VX_LINK_PROBE_MS", "100"}, {"VX_LINK_RESPONSE_WAIT_MS", "2000"}};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
  vxtest::TempRegistry registry_;
  std::filesystem::path log_;
  linksim::LinkSimServer server_;
  linksim::SimPbx pbx_{server_};
  std::unique_ptr<platform::ui::TestContainer> box_;
  com::ComPtr<IDispatch> ctl_;
};

}  // namespace agentcontrol::test
