// The toolbar in a test container on virtual time and the in-memory network, hosting the real
// agent core control, with the ACD server stand-in on port 8080 and the standalone recording
// client stand-in on port 9999 of that network. The hosted control comes up with server
// 127.0.0.1, port 8080 and extension 801, so that a page that sets nothing reaches the stand-in.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "QXOCXPRJ.h"
#include "acd_server.h"
#include "debug_log.h"
#include "helpers.h"
#include "local_time.h"
#include "platform/com/object.h"
#include "platform/ui/test_container.h"
#include "platform/win/codepage.h"
#include "qxocx.h"
#include "recording_peers.h"
#include "hosted_calls.h"
#include "temp_registry.h"
#include "user_control.h"

namespace qxweb::testing {

namespace ui = platform::ui;
namespace com = platform::com;

// Converts the toolbar's UTF-16 texts to UTF-8 so they can be compared with narrow literals.
inline std::string U8(std::u16string_view s) { return platform::win::Utf16ToUtf8(s); }

class WebRig : public ::testing::Test, protected vxtest::HostedCalls {
 protected:
  static constexpr char kProgId[] = "QXAGENTOCXWEB.UserControl1";

  void SetUp() override {
    // The folder name includes the process id, so test processes running at the same time get
    // separate folders.
    folder_ = std::filesystem::temp_directory_path() / ("vxqxweb." + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    qxocx::SetModuleFolderForTests(folder_.string());
    ::setenv("VX_DATA_ROOT", folder_.c_str(), 1);
    ui::TestContainer::Options options;
    options.autoAdvance = true;
    options.fakeNetwork = true;
    box_ = std::make_unique<ui::TestContainer>(options);
    // The fixed local time is what the clock text checks rely on, such as "2011-08-12 ".
    qxocx::SetLocalTimeForTests(qxocx::LocalDateTime{2011, 8, 12, 14, 0, 0});
    acd_ = std::make_unique<acdpeers::AcdServer>(acdpeers::AcdServer::Options{"127.0.0.1", 8080});
    ASSERT_TRUE(acd_->Start());
    recClient_ =
        std::make_unique<acdpeers::RecordingClient>(acdpeers::RecordingClient::Options{"127.0.0.1", 9999});
    ASSERT_TRUE(recClient_->Start());
    // The factory sets the server, port and extension before handing out the interface, and it
    // frees its BSTRs only after the puts; hosted_ keeps a raw pointer that owns nothing, and End
    // clears it.
    ASSERT_EQ(box_->RegisterClass("QXOCXPRJ.QXOCX", CLSID_QXOCX,
                                  [this](REFIID iid, void** out) {
                                    com::ComPtr<com::ComObject<qxocx::CQxocx>> object;
                                    const HRESULT hr = com::CreateObject<qxocx::CQxocx>(&object);
                                    if (FAILED(hr)) return hr;
                                    BSTR server = com::BstrFrom(u"127.0.0.1");
                                    BSTR ext = com::BstrFrom(u"801");
                                    object->put_ACDServer(server);
                                    object->put_ACDServerPort(8080);
                                    object->put_Extension(ext);
                                    SysFreeString(server);
                                    SysFreeString(ext);
                                    hosted_ = object.Get();
                                    return object->QueryInterface(iid, out);
                                  }),
              S_OK);
    // The toolbar factory saves the object in web_ so that tests can read its state directly; each
    // Create replaces it.
    ASSERT_EQ(box_->RegisterClass(kProgId, CLSID_UserControl1,
                                  [this](REFIID iid, void** out) {
                                    com::ComPtr<com::ComObject<CUserControl1>> object;
                                    const HRESULT hr = com::CreateObject<CUserControl1>(&object);
                                    if (FAILED(hr)) return hr;
                                    web_ = object.Get();
                                    return object->QueryInterface(iid, out);
                                  }),
              S_OK);
    ASSERT_EQ(box_->Create(kProgId, &ctl_), S_OK);
  }

  void TearDown() override {
    End();
    recClient_.reset();
    acd_.reset();
    box_.reset();
    qxocx::SetModuleFolderForTests("");
    qxocx::SetLocalTimeForTests(std::nullopt);
    ::unsetenv("VX_DATA_ROOT");
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
    // The dial history outlives the fixture, so it is reset here to give the next test an empty
    // list.
    DialHistory() = DialHistoryList{};
  }

  // Does nothing without a control, so it is safe for a test to call End before TearDown calls it
  // again.
  void End() {
    if (!ctl_) return;
    box_->Release(ctl_.Get());
    ctl_ = nullptr;
    web_ = nullptr;
    hosted_ = nullptr;
  }


  // Connects and logs agent 1001 in to group 3; the lines so far are taken off the record.
  void ConnectAndLogIn() {
    ASSERT_EQ(Short("ConnectACD"), 1);
    ASSERT_EQ(Short("LogIn", {S("1001"), I(3)}), 1);
    // 50 ms lets the login lines reach the server; clearing both records afterwards leaves each
    // test only its own lines and events.
    box_->Advance(50);
    acd_->ClearLines();
    box_->ClearEvents();
  }
  // A server line, then time for the reader to act on it.
  void Push(const std::string& line, uint64_t ms = 30) {
    ASSERT_TRUE(acd_->Push(line));
    box_->Advance(ms);
  }
  std::vector<std::string> ServerTexts() const { return acd_->Texts(); }
  std::vector<std::string> Codes() const {
    std::vector<std::string> codes;
    for (const std::string& t : acd_->Texts()) codes.push_back(acdpeers::AcdServer::CodeOf(t));
    return codes;
  }
  size_t Count(std::string_view event) const { return box_->EventsNamed(event).size(); }
  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const auto& e : box_->Events()) names.push_back(e.name);
    return names;
  }
  // The enabled command buttons, by key without "TAG_".
  std::vector<std::string> EnabledButtons() const {
    std::vector<std::string> on;
    for (int i = 1; i <= kButtonCount; ++i) {
      const ToolButton& b = web_->toolbar().At(i);
      if (!b.key.empty() && b.enabled) on.push_back(U8(b.key.substr(4)));
    }
    return on;
  }

  vxtest::TempRegistry registry_;
  std::filesystem::path folder_;
  std::unique_ptr<acdpeers::AcdServer> acd_;
  std::unique_ptr<acdpeers::RecordingClient> recClient_;
  CUserControl1* web_ = nullptr;
  qxocx::CQxocx* hosted_ = nullptr;
};

}  // namespace qxweb::testing
