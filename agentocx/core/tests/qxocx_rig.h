// The control in a test container on virtual time and the in-memory network, with the ACD server
// stand-in on port 8080 and the standalone recording client stand-in on port 9999 of that network.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "acd_server.h"
#include "debug_log.h"
#include "local_time.h"
#include "platform/com/object.h"
#include "platform/ui/test_container.h"
#include "qxocx.h"
#include "recording_peers.h"
#include "hosted_calls.h"
#include "temp_registry.h"

namespace qxocx::testing {

namespace ui = platform::ui;
namespace com = platform::com;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vxqxocx.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class QxocxRig : public ::testing::Test, protected vxtest::HostedCalls {
 protected:
  static constexpr char kProgId[] = "QXOCXPRJ.QXOCX";

  void SetUp() override {
    SetModuleFolderForTests(folder_.path());
    ::setenv("VX_DATA_ROOT", folder_.path().c_str(), 1);
    ui::TestContainer::Options options;
    options.autoAdvance = true;
    options.fakeNetwork = true;
    box_ = std::make_unique<ui::TestContainer>(options);
    // The local time runs on from here with the virtual clock.
    SetLocalTimeForTests(LocalDateTime{2011, 8, 12, 14, 0, 0});
    acd_ = std::make_unique<acdpeers::AcdServer>(acdpeers::AcdServer::Options{"127.0.0.1", 8080});
    ASSERT_TRUE(acd_->Start());
    recClient_ =
        std::make_unique<acdpeers::RecordingClient>(acdpeers::RecordingClient::Options{"127.0.0.1", 9999});
    ASSERT_TRUE(recClient_->Start());
    ASSERT_EQ(box_->RegisterClass(kProgId, CLSID_QXOCX,
                                  [this](REFIID iid, void** out) {
                                    com::ComPtr<com::ComObject<CQxocx>> object;
                                    const HRESULT hr = com::CreateObject<CQxocx>(&object);
                                    if (FAILED(hr)) return hr;
                                    self_ = object.Get();
                                    return object->QueryInterface(iid, out);
                                  }),
              S_OK);
    ASSERT_EQ(box_->Create(kProgId, &ctl_), S_OK);
  }

  void TearDown() override {
    End();
    recServer_.reset();
    recClient_.reset();
    acd_.reset();
    box_.reset();
    SetModuleFolderForTests("");
    SetLocalTimeForTests(std::nullopt);
    ::unsetenv("VX_DATA_ROOT");
  }

  // Lets the container go of the control, which ends.
  void End() {
    if (!ctl_) return;
    box_->Release(ctl_.Get());
    ctl_ = nullptr;
    self_ = nullptr;
  }


  void Configure(std::string_view extension = "801") {
    Put("ACDServer", S("127.0.0.1"));
    Put("ACDServerPort", I(8080));
    Put("Extension", S(extension));
  }
  // Configures and connects; the lines of the connect are taken off the server's record.
  bool Connect() {
    Configure();
    const bool ok = Short("Connect") == 1;
    box_->Advance(20);
    acd_->ClearLines();
    recClient_->ClearLines();
    return ok;
  }
  // A server line, then time for the reader to act on it.
  void Push(const std::string& line) {
    ASSERT_TRUE(acd_->Push(line));
    box_->Advance(30);
  }
  std::vector<std::string> ServerTexts() const { return acd_->Texts(); }
  size_t Count(std::string_view event) const { return box_->EventsNamed(event).size(); }
  std::string DebugLog() const { return ReadFile(folder_.path() + "/test_log.txt"); }

  vxtest::TempRegistry registry_;
  TempFolder folder_;
  std::unique_ptr<acdpeers::AcdServer> acd_;
  std::unique_ptr<acdpeers::RecordingClient> recClient_;
  std::unique_ptr<acdpeers::RecordingServer> recServer_;
  CQxocx* self_ = nullptr;
};

}  // namespace qxocx::testing
