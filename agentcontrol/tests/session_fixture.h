// A logged-on toolbar over the fake SDK in the test container, on virtual time, with the classes
// the toolbar makes by class (monitor entries, distribution-list entry) served by the fake.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "AdoDatabase.h"
#include "AgentCtrl.h"
#include "AgentLog.h"
#include "ControlFiles.h"
#include "fake_sdk.h"
#include "platform/com/server.h"
#include "platform/ui/test_container.h"
#include "platform/win/codepage.h"
#include "temp_registry.h"

namespace agentcontrol {

class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter is shared by every SetUp in the process, so together with the process id each
    // test gets a folder of its own, even when tests of other processes run at the same time.
    static std::atomic<int> serial{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("vxagent-session." + std::to_string(::getpid()) + "." + std::to_string(serial++));
    std::filesystem::create_directories(dir_);
    // The log is written into the test's folder, so remove_all in TearDown takes it away with
    // everything else.
    SetLogPath((dir_ / kLogFileName).string());
    // The control gets its access objects from the fake SDK through this factory. TearDown clears
    // it, so that nothing reaches this fixture after the test ends.
    SetAccessFactory([this](IAAccess** a) { return sdk_.CreateAccess(a); });
    platform::ui::TestContainer::Options options;
    options.autoAdvance = true;
    box_ = std::make_unique<platform::ui::TestContainer>(options);
    // The control's class must be registered before Create can find it by prog id. The two classes
    // after it have an empty prog id, are made by class id, and are served by the fake SDK.
    ASSERT_EQ(box_->RegisterClass(kControlProgId, CLSID_VexaAgent,
                                  [](REFIID iid, void** out) { return com::Creator<CVexaAgentCtrl>(iid, out); }),
              S_OK);
    ASSERT_EQ(box_->RegisterClass("", CLSID_AMonitorEntries,
                                  [this](REFIID iid, void** out) { return sdk_.CreateMonitorEntries(iid, out); }),
              S_OK);
    ASSERT_EQ(box_->RegisterClass("", CLSID_ADistributeListEntry,
                                  [this](REFIID iid, void** out) { return sdk_.CreateDistributeEntry(iid, out); }),
              S_OK);
    // 906 by 48 is the same size as the toolbar background bitmap that the skin tests load from
    // the control's resources.
    ASSERT_EQ(box_->Create(kControlProgId, &ctl_, platform::ui::Rect{0, 0, 906, 48}), S_OK);
  }
  void TearDown() override {
    // The control is released through the container before the pointer is reset, and the container
    // is destroyed only after both. The page folder set by UseDirAsPageFolder is cleared here as
    // well.
    if (ctl_) box_->Release(ctl_.Get());
    ctl_.Reset();
    box_.reset();
    SetAccessFactory(nullptr);
    SetLogPath("");
    SetPageFolder("");
    std::filesystem::remove_all(dir_);
  }

  // Reaches the dialog behind the control by casting the dispatch pointer down through the
  // dispatch interface to the control class. This holds only for the control made in SetUp.
  CDlgMain& Dlg() { return *static_cast<CVexaAgentCtrl*>(static_cast<_DVexaAgent*>(ctl_.Get()))->Dialog(); }
  com::Variant Invoke(const char* name, std::vector<com::Variant> args = {}) {
    com::Variant result;
    // A failed call is reported with the member name but does not end the test, and the empty
    // result is then returned.
    EXPECT_EQ(box_->Invoke(ctl_.Get(), name, args, &result), S_OK) << name;
    return result;
  }
  int32_t Long(const char* name, std::vector<com::Variant> args = {}) {
    const com::Variant r = Invoke(name, std::move(args));
    EXPECT_EQ(r.Get().vt, VT_I4) << name;
    return r.Get().lVal;
  }
  bool Bool(const char* name, std::vector<com::Variant> args = {}) {
    const com::Variant r = Invoke(name, std::move(args));
    EXPECT_EQ(r.Get().vt, VT_BOOL) << name;
    return r.Get().boolVal == VARIANT_TRUE;
  }
  std::string Text(const char* name, std::vector<com::Variant> args = {}) {
    const com::Variant r = Invoke(name, std::move(args));
    EXPECT_EQ(r.Get().vt, VT_BSTR) << name;
    // When the result is not a string, an empty string is returned instead of reading bstrVal.
    return r.Get().vt == VT_BSTR ? com::BstrToAnsi(r.Get().bstrVal) : std::string();
  }
  static com::Variant T(const std::string& utf8) { return com::Variant(platform::win::Utf8ToUtf16(utf8)); }
  bool Logon() { return Bool("LogonExt", {T("10.0.0.5"), T("201"), T(""), com::Variant(0)}); }
  // Each tick advances the container's clock by 100, so Tick(3) advances it by 300.
  void Tick(int n = 1) { box_->Advance(100 * static_cast<uint64_t>(n)); }
  // The text arguments of an event as ANSI, the numbers as decimal text.
  static std::vector<std::string> Args(const platform::ui::FiredEvent& e) {
    std::vector<std::string> out;
    for (const com::Variant& v : e.args) {
      // Any variant that is not a string is read through lVal as a 32-bit integer.
      out.push_back(v.Get().vt == VT_BSTR ? com::BstrToAnsi(v.Get().bstrVal) : std::to_string(v.Get().lVal));
    }
    return out;
  }
  std::vector<std::vector<std::string>> EventArgs(const char* name) {
    std::vector<std::vector<std::string>> out;
    // Returns one inner vector for each fired event of that name, in the order the container lists
    // them.
    for (const auto& e : box_->EventsNamed(name)) out.push_back(Args(e));
    return out;
  }
  std::vector<std::string> MessageTexts() {
    std::vector<std::string> out;
    for (const auto& m : box_->host().MessageBoxes()) out.push_back(m.text);
    return out;
  }

  // The test's folder as the page folder, until the test ends.
  void UseDirAsPageFolder() { SetPageFolder(dir_.string()); }

  // Members are destroyed in reverse order, so the container and control go before the fake SDK
  // and the temporary registry they were built on.
  std::filesystem::path dir_;
  vxtest::TempRegistry registry_;
  agenttest::FakeSdk sdk_;
  std::unique_ptr<platform::ui::TestContainer> box_;
  com::ComPtr<IDispatch> ctl_;
};

}  // namespace agentcontrol
