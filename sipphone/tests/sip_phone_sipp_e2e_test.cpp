// qxSipPhone.so as a container uses it, against sipp on loopback: it exports its module entry
// points only and registers; a page-like script registers the line with digest, places a call with
// speech, DTMF, hold, resume, a blind transfer and its own hang-up, takes an incoming call with the
// caller's number, answered, held and resumed by the far end and ended by it, and stops the phone,
// which unregisters the line. The control's events are checked in order. The far end's answer
// crossing the page's hang-up, and a registrar's refusal, are shown against sipp and a raw peer.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "platform/com/bstr.h"
#include "platform/ui/test_container.h"
#include "platform/win/codepage.h"
#include "registry_read.h"
#include "sip_e2e_owner.h"
#include "temp_registry.h"

namespace {

namespace com = platform::com;
namespace ui = platform::ui;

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

std::string ReadText(const std::string& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

class SipPhoneSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
    char pattern[] = "/tmp/vx_sipphone.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The module's own audio layer: the paced file device, fast.
    ::setenv("VX_AUDIO_BACKEND", "file", 1);
    ::setenv("VX_AUDIO_PLAYBACK", (dir_ + "/played.wav").c_str(), 1);
    rtpPort_ = vxtest::ReserveRtpPorts();  // and its RTCP port after it
    phonePort_ = e2e::FreePort();
    serverPort_ = e2e::FreePort();
    callerPort_ = e2e::FreePort();
    serverMediaPort_ = e2e::FreePort();
    callerMediaPort_ = e2e::FreePort();
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // sipp with its own SIP and media ports, toward the phone unless it serves.
  std::unique_ptr<e2e::Sipp> RunSipp(const std::string& scenario, uint16_t port, uint16_t mediaPort, int calls,
                                     bool callsPhone, const std::string& log) {
    std::vector<std::string> args = {"-sf", scenario, "-t", "u1", "-i", "127.0.0.1", "-p", std::to_string(port),
                                     "-mp", std::to_string(mediaPort), "-m", std::to_string(calls), "-timeout",
                                     "60", "-timeout_error", "-nostdin", "-nd", "-nr", "-trace_err", "-error_file",
                                     "/dev/stderr", "-trace_msg", "-message_file", dir_ + "/" + log};
    if (callsPhone) args.push_back("127.0.0.1:" + std::to_string(phonePort_));
    auto sipp = std::make_unique<e2e::Sipp>(args);
    if (!callsPhone) {
      EXPECT_TRUE(sipp->WaitListening(port)) << sipp->Output();
    }
    return sipp;
  }

  std::string dir_;
  uint16_t rtpPort_ = 0, phonePort_ = 0, serverPort_ = 0, callerPort_ = 0, serverMediaPort_ = 0,
           callerMediaPort_ = 0;
};

// The control in a container, as a page holds it: registered for the test's own registry, its
// members called by id, its events in order.
class PhonePage {
 public:
  PhonePage() : box_(Options()) {
    vxtest::MakeStandardClassKeys();
    registered_ = com::RegisterServerModule(QXSIPPHONE_SO, true) == S_OK;
    created_ = registered_ && box_.Create("QXSIPPHONE.QxSipPhoneCtrl.1", &phone_, ui::Rect{0, 0, 100, 60}) == S_OK;
  }
  ~PhonePage() {
    if (phone_) box_.Release(phone_.Get());
    phone_ = nullptr;
    if (registered_) com::RegisterServerModule(QXSIPPHONE_SO, false);
  }
  bool ok() const { return created_; }
  // A member's boolean result.
  bool Call(DISPID id, std::vector<com::Variant> args = {}) {
    com::Variant result;
    EXPECT_EQ(box_.Invoke(phone_.Get(), id, args, &result), S_OK) << id;
    return result.Get().vt == VT_BOOL && result.Get().boolVal == VARIANT_TRUE;
  }
  static com::Variant Text(const std::string& s) { return com::Variant(platform::win::Utf8ToUtf16(s)); }
  // Starts the phone as user 100 with the SIP server at 127.0.0.1:`server`.
  bool Start(uint16_t server, uint16_t sipPort, uint16_t rtpPort) {
    return Call(14, {Text("127.0.0.1:" + std::to_string(server))}) && Call(16, {com::Variant(int32_t{60})}) &&
           Call(18, {Text("0.0.0.0")}) &&
           Call(1, {com::Variant(int32_t{sipPort}), com::Variant(int32_t{rtpPort}), Text("100"), Text("100"),
                    Text("KV5043-P")});
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& e : box_.Events()) out.push_back(e.name);
    return out;
  }
  bool WaitEvents(size_t n, uint64_t ms) { return box_.RunUntil([&] { return box_.Events().size() >= n; }, ms); }
  // Runs the container's loop for `ms`.
  void Run(uint64_t ms) { box_.RunUntil([] { return false; }, ms); }

 private:
  static ui::TestContainer::Options Options() {
    ui::TestContainer::Options options;
    options.virtualTime = false;  // the module keeps its own clock
    return options;
  }
  vxtest::TempRegistry registry_;
  ui::TestContainer box_;
  com::ComPtr<IDispatch> phone_;
  bool registered_ = false;
  bool created_ = false;
};

// The answer to a request: its Vias, From, Call-ID and CSeq, its To with a tag.
std::string ResponseTo(const std::string& request, const std::string& status) {
  std::string vias;
  std::istringstream lines(request);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Via:", 0) == 0) vias += line + "\n";
  }
  return "SIP/2.0 " + status + "\r\n" + vias + "From: " + e2e::HeaderOf(request, "From") +
         "\r\nTo: " + e2e::HeaderOf(request, "To") + ";tag=registrar\r\nCall-ID: " +
         e2e::HeaderOf(request, "Call-ID") + "\r\nCSeq: " + e2e::HeaderOf(request, "CSeq") +
         "\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(SipPhoneSipp, RegistersCallsAndIsCalled) {
  EXPECT_EQ(ExportedNames(QXSIPPHONE_SO), (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllMain",
                                                                  "DllRegisterServer", "DllUnregisterServer"}));
  // The far end's speech: a second of a 1000 Hz tone in A-law.
  const std::string wav = dir_ + "/tone.wav";
  ASSERT_EQ(std::system(("sox -q -n -r 8000 -c 1 -e a-law " + wav + " synth 1.5 sine 1000").c_str()), 0);
  std::string scenario = ReadText(std::string(SIPPHONE_SIPP_DIR) + "phone_server.xml");
  scenario.replace(scenario.find("@WAV@"), 5, wav);
  const std::string serverScenario = dir_ + "/phone_server.xml";
  {
    FILE* f = std::fopen(serverScenario.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(scenario.data(), 1, scenario.size(), f);
    std::fclose(f);
  }

  vxtest::TempRegistry registry;
  ui::TestContainer::Options options;
  options.virtualTime = false;  // the module keeps its own clock
  ui::TestContainer box(options);
  // A machine where the categories are known already: everything the control writes goes with it.
  vxtest::MakeStandardClassKeys();
  vxtest::SeedCategory("{7DD95801-9882-11CF-9FA9-00AA006C42C4}", "Controls that are safely scripting");
  vxtest::SeedCategory("{7DD95802-9882-11CF-9FA9-00AA006C42C4}",
                       "Controls safely initializing form persistent data");
  const std::string before = vxtest::ClassesRoot();
  ASSERT_EQ(com::RegisterServerModule(QXSIPPHONE_SO, true), S_OK);
  com::ComPtr<IDispatch> phone;
  ASSERT_EQ(box.Create("QXSIPPHONE.QxSipPhoneCtrl.1", &phone, ui::Rect{0, 0, 100, 60}), S_OK);
  auto call = [&](DISPID id, std::vector<com::Variant> args = {}) {
    com::Variant result;
    EXPECT_EQ(box.Invoke(phone.Get(), id, args, &result), S_OK) << id;
    return result.Get().vt == VT_BOOL && result.Get().boolVal == VARIANT_TRUE;
  };
  auto text = [](const std::string& s) { return com::Variant(platform::win::Utf8ToUtf16(s)); };
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : box.Events()) out.push_back(e.name);
    return out;
  };
  auto waitEvents = [&](size_t n) { return box.RunUntil([&] { return box.Events().size() >= n; }, 20000); };

  auto server = RunSipp(serverScenario, serverPort_, serverMediaPort_, 2, false, "server.log");
  ASSERT_TRUE(call(14, {text("127.0.0.1:" + std::to_string(serverPort_))}));
  ASSERT_TRUE(call(16, {com::Variant(int32_t{60})}));
  ASSERT_TRUE(call(18, {text("0.0.0.0")}));
  ASSERT_TRUE(call(1, {com::Variant(int32_t{phonePort_}), com::Variant(int32_t{rtpPort_}), text("100"), text("100"),
                       text("KV5043-P")}));
  ASSERT_TRUE(waitEvents(1)) << server->Output();

  // Our call: answered with speech, a digit, hold, resume, a transfer, our hang-up.
  ASSERT_TRUE(call(3, {text("8001")}));
  ASSERT_TRUE(waitEvents(2)) << server->Output();
  EXPECT_TRUE(call(8, {com::Variant(int32_t{'5'})}));
  EXPECT_TRUE(call(6));
  ASSERT_TRUE(waitEvents(3)) << server->Output();
  EXPECT_TRUE(call(7));
  ASSERT_TRUE(waitEvents(4)) << server->Output();
  EXPECT_TRUE(call(17, {text("8009")}));
  ASSERT_TRUE(waitEvents(5)) << server->Output();
  EXPECT_TRUE(call(5));
  ASSERT_TRUE(waitEvents(6)) << server->Output();

  // A call to us: the number comes with NewCall; we answer; the far end holds, resumes, hangs up.
  const std::string callerScenario = std::string(SIPX_SIPP_DIR) + "uac_call.xml";
  auto caller = RunSipp(callerScenario, callerPort_, callerMediaPort_, 1, true, "caller.log");
  ASSERT_TRUE(waitEvents(7)) << caller->Output();
  EXPECT_TRUE(call(4));
  ASSERT_TRUE(waitEvents(11)) << caller->Output();
  EXPECT_EQ(caller->Wait(), 0) << caller->Output() << ReadText(dir_ + "/caller.log");

  // Stopping the phone unregisters the line.
  EXPECT_TRUE(call(2));
  EXPECT_EQ(server->Wait(), 0) << server->Output() << ReadText(dir_ + "/server.log");

  EXPECT_EQ(names(), (std::vector<std::string>{"Registered", "CallConnected", "Hold", "CallConnected", "Transfer",
                                               "CallDestroyed", "NewCall", "CallConnected", "Hold", "CallConnected",
                                               "CallDestroyed"}));
  const auto newCall = box.EventsNamed("NewCall");
  ASSERT_EQ(newCall.size(), 1u);
  EXPECT_EQ(com::BstrView(newCall[0].args[0].Get().bstrVal), u"1001");
  box.Release(phone.Get());
  phone = nullptr;
  ASSERT_EQ(com::RegisterServerModule(QXSIPPHONE_SO, false), S_OK);
  EXPECT_EQ(vxtest::ClassesRoot(), before);
}

}  // namespace

namespace {

// The page hangs up the ringing call just as the far end answers: the 200 to the INVITE comes
// before the 200 to the CANCEL. The phone acknowledges the answer and ends the call with a BYE at
// once, and answers the far end's own BYE that crosses it (sipp checks both); the page sees the
// call destroyed, never connected.
TEST_F(SipPhoneSipp, AHangUpAsTheFarEndAnswersEndsTheCallAtBothEnds) {
  PhonePage page;
  ASSERT_TRUE(page.ok());
  auto server = RunSipp(std::string(SIPPHONE_SIPP_DIR) + "phone_answer_crosses_cancel.xml", serverPort_,
                        serverMediaPort_, 2, false, "server.log");
  ASSERT_TRUE(page.Start(serverPort_, phonePort_, rtpPort_));
  ASSERT_TRUE(page.WaitEvents(1, 20000)) << server->Output();
  ASSERT_TRUE(page.Call(3, {PhonePage::Text("8001")}));
  ASSERT_TRUE(page.Call(5));
  ASSERT_TRUE(page.WaitEvents(2, 5000)) << server->Output();
  // The far end's exchange ends before the phone stops: sipp's call ends once its BYE is answered.
  page.Run(2000);
  EXPECT_TRUE(page.Call(2));
  EXPECT_EQ(server->Wait(), 0) << server->Output() << ReadText(dir_ + "/server.log");
  EXPECT_EQ(page.Names(), (std::vector<std::string>{"Registered", "CallDestroyed"}));
}

// A registrar that refuses the line (403) is final: the REGISTER is not sent again and the page
// hears at once that the line is not registered.
TEST_F(SipPhoneSipp, ARefusedRegistrationIsReportedAtOnceAndNotSentAgain) {
  e2e::UdpPeer registrar;
  PhonePage page;
  ASSERT_TRUE(page.ok());
  ASSERT_TRUE(page.Start(registrar.Port(), phonePort_, rtpPort_));
  const std::string reg = registrar.RecvMatching("REGISTER", 5000);
  ASSERT_FALSE(reg.empty());
  registrar.Reply(ResponseTo(reg, "403 Forbidden"));
  const auto refused = std::chrono::steady_clock::now();
  ASSERT_TRUE(page.WaitEvents(1, 5000));
  EXPECT_LT(std::chrono::steady_clock::now() - refused, std::chrono::milliseconds(1000));
  EXPECT_EQ(page.Names(), (std::vector<std::string>{"Unregistered"}));
  EXPECT_EQ(registrar.RecvMatching("REGISTER", 2500), "") << "the refused REGISTER was sent again";
  EXPECT_TRUE(page.Call(2));
}

}  // namespace
