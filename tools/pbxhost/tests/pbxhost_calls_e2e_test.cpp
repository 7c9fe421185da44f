// Phones registering through the host's decision and calls on extension channels, with sipp as
// the phones and the real Selkar.so loaded by the host.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "source_root.h"
#include "pbxhost.h"
#include "selkar/vexaspmedia.h"
#include "platform/win/codepage.h"
#include "platform/win/named_objects.h"
#include "sip_e2e_owner.h"
#include "sp_test_env.h"
#include "spawn_program.h"

namespace {

constexpr const char* kPassword = "s3cret";

std::string ScenarioPath(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  return VxSourcePath("tools/pbxhost/tests/sipp/" + name);
}

// A copy of a scenario in `dir` with `from` replaced by `to` (sipp reads status codes when it
// loads a scenario, before any -key applies), saved under `tag`.
std::string ScenarioWith(const std::string& name, const std::string& dir, const std::string& from,
                         const std::string& to, const std::string& tag) {
  std::string text = sptest::ReadFile(ScenarioPath(name));
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  const std::string path = dir + "/" + tag + "_" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// sipp with one of the host's scenarios from `ip`:`port`, toward the provider (a UAC) or waiting
// for it (a UAS: no remote address).
// The key "password" gives the digest password, of the user itself or of "authuser".
std::vector<std::string> Sipp(const std::string& scenario, uint16_t port, const std::string& user,
                              const std::vector<std::pair<std::string, std::string>>& keys, uint16_t provider,
                              const std::string& ip = "127.0.0.1") {
  std::vector<std::string> a = e2e::SippArgs(scenario, port);
  a[1] = ScenarioPath(scenario);
  a[5] = ip;
  a.insert(a.end(), {"-m", "1", "-s", user});
  std::string authUser = user;
  for (const auto& k : keys)
    if (k.first == "authuser") authUser = k.second;
  for (const auto& k : keys) {
    if (k.first == "password")
      a.insert(a.end(), {"-au", authUser, "-ap", k.second});
    else if (k.first != "authuser")
      a.insert(a.end(), {"-key", k.first, k.second});
  }
  if (provider != 0) a.push_back("127.0.0.1:" + std::to_string(provider));
  return a;
}

int RunSipp(const std::vector<std::string>& args) {
  e2e::Sipp sipp(args);
  const int rc = sipp.Wait(20000);
  if (rc != 0) ADD_FAILURE() << sipp.Output();
  return rc;
}

// A policy that only records: the test drives the channel itself.
class QuietPolicy : public pbxhost::Policy {
 public:
  void OnEvent(const uint8_t*, pbxhost::Actions&) override {}
};

// The host's policy, counting the calls it released after their ONHOOK.
class CountingPolicy : public pbxhost::DefaultPolicy {
 public:
  explicit CountingPolicy(std::atomic<int>& released) : DefaultPolicy({}, {}), released_(released) {}
  void OnEvent(const uint8_t* record, pbxhost::Actions& actions) override {
    DefaultPolicy::OnEvent(record, actions);
    if (pbxhost::ReadWord(record, 32) == SP_EVCLASS_TELE && pbxhost::ReadWord(record, 36) == SP_TELE_ONHOOK) ++released_;
  }

 private:
  std::atomic<int>& released_;
};

// The call-information record of Ring: called number and calling party.
std::vector<uint8_t> CallInfo(const std::string& called, const std::string& calling) {
  std::vector<uint8_t> info(spinfo::kSize, 0);
  const std::u16string c = platform::win::Utf8ToUtf16(called);
  std::memcpy(info.data() + spinfo::kCalled, c.data(), c.size() * 2);
  const auto len = static_cast<uint16_t>(c.size());
  std::memcpy(info.data() + spinfo::kAddressLength, &len, 2);
  const std::u16string p = platform::win::Utf8ToUtf16(calling);
  std::memcpy(info.data() + spinfo::kCalling, p.data(), p.size() * 2);
  return info;
}

// A request of a phone on 127.0.0.1:`from` to the provider's `port`: extension 101's INVITE of
// number 200 (with an offer), the CANCEL of it, or a REGISTER. `id` makes the Call-ID, tag and
// branch.
std::string PhoneRequest(const std::string& method, uint16_t from, uint16_t port, const std::string& id,
                         const std::string& more = "", const std::string& user = "101") {
  const std::string me = "127.0.0.1:" + std::to_string(from);
  const std::string sp = "127.0.0.1:" + std::to_string(port);
  const bool reg = method == "REGISTER";
  const std::string target = reg ? "sip:" + sp : "sip:200@" + sp;
  const std::string to = reg ? "<sip:101@127.0.0.1>" : "<sip:200@" + sp + ">";
  const std::string body =
      method == "INVITE" ? "v=0\r\no=phone 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                           "m=audio 42000 RTP/AVP 0\r\n"
                         : "";
  return method + " " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP " + me + ";branch=z9hG4bK" + id +
         "\r\nFrom: <sip:" + user + "@" + me + ">;tag=t" + id + "\r\nTo: " + to + "\r\nCall-ID: " + id +
         "@127.0.0.1\r\nCSeq: 1 " + method + "\r\n" +
         (method == "CANCEL" ? "" : "Contact: <sip:" + user + "@" + me + ">\r\n") +
         "User-Agent: Norvane IP Phone 0.1\r\nMax-Forwards: 70\r\n" + more +
         (body.empty() ? "" : "Content-Type: application/sdp\r\n") + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A request after the provider's answer to the phone's INVITE: ACK or BYE to its Contact (to the
// number called when it names none), with its To tag.
std::string InDialog(const std::string& method, const std::string& answer, uint16_t from, uint16_t port,
                     const std::string& id, int cseq) {
  const std::string contact = e2e::HeaderOf(answer, "Contact");
  const size_t lt = contact.find('<');
  const std::string target = lt == std::string::npos ? "sip:200@127.0.0.1:" + std::to_string(port)
                                                     : contact.substr(lt + 1, contact.find('>') - lt - 1);
  return method + " " + target + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(from) +
         ";branch=z9hG4bK" + id + method + "\r\nFrom: " + e2e::HeaderOf(answer, "From") +
         "\r\nTo: " + e2e::HeaderOf(answer, "To") + "\r\nCall-ID: " + e2e::HeaderOf(answer, "Call-ID") +
         "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// A response of the phone to a request of the provider.
std::string ResponseTo(const std::string& request, const std::string& statusLine) {
  return "SIP/2.0 " + statusLine + "\r\nVia: " + e2e::HeaderOf(request, "Via") + "\r\nFrom: " +
         e2e::HeaderOf(request, "From") + "\r\nTo: " + e2e::HeaderOf(request, "To") + ";tag=phone\r\nCall-ID: " +
         e2e::HeaderOf(request, "Call-ID") + "\r\nCSeq: " + e2e::HeaderOf(request, "CSeq") +
         "\r\nContent-Length: 0\r\n\r\n";
}

// The status of a response ("" for a request) and the method of its CSeq.
std::string StatusOf(const std::string& msg) { return msg.rfind("SIP/2.0 ", 0) == 0 ? msg.substr(8, 3) : ""; }
std::string CSeqMethod(const std::string& msg) {
  const std::string cseq = e2e::HeaderOf(msg, "CSeq");
  return cseq.substr(cseq.find(' ') + 1);
}

// A UDP socket of 127.0.0.1 at a given port (the port a sipp phone used before).
class UdpAt {
 public:
  explicit UdpAt(uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = e2e::Loopback();
    a.sin_port = htons(port);
    bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~UdpAt() {
    if (fd_ >= 0) close(fd_);
  }
  bool Bound() const { return bound_; }
  void SendTo(uint16_t port, const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = e2e::Loopback();
    to.sin_port = htons(port);
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::string Recv(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "";
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_;
  bool bound_ = false;
};

bool IsRecord(const pbxhost::ReceivedEvent& e, int32_t cls, int32_t value, int32_t span = 0, int32_t channel = 0) {
  return e.Class() == cls && e.Value() == value && pbxhost::ReadWord(e.bytes.data(), 8) == span &&
         pbxhost::ReadWord(e.bytes.data(), 12) == channel;
}

class CallsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
    sptest::SeedProps(env_.root(), 4, 0, 0);
    phonePort_ = e2e::FreePort();
  }
  void TearDown() override {
    host_.Stop();
    if (HasFailure()) {
      std::lock_guard<std::mutex> g(mu_);
      for (const std::string& l : lines_) std::fprintf(stderr, "host: %s\n", l.c_str());
    }
  }

  bool Start(std::vector<pbxhost::StaticPhone> phones = {}, std::unique_ptr<pbxhost::Policy> policy = nullptr,
             std::vector<pbxhost::User> users = {{"101", kPassword}}) {
    pbxhost::HostOptions o;
    o.library = SELKAR_SO;
    o.dataRoot = env_.root();
    o.registryDir = env_.registryDir();
    o.port = env_.port();
    o.port2 = env_.port2();
    o.users = std::move(users);
    o.phones = std::move(phones);
    host_.SetOutput([this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(line);
    });
    if (policy != nullptr) host_.SetPolicy(std::move(policy));
    std::string error;
    const bool ok = pbxhost::PrepareEnvironment(o, error) && host_.Start(o, error);
    EXPECT_TRUE(ok) << error;
    return ok;
  }
  pbxhost::StaticPhone Phone(const std::string& ext, const char* ip = "127.0.0.1") {
    return {ext, inet_addr(ip), phonePort_};
  }
  int64_t Expect(int32_t cls, int32_t value, size_t from = 0, uint32_t ms = 8000) {
    return host_.events().Expect([&](const pbxhost::ReceivedEvent& e) { return IsRecord(e, cls, value); }, ms, from);
  }
  bool Printed(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    for (const std::string& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Whether the provider's log `file` holds every one of `texts` once the logs are flushed (asked
  // again until `ms` have passed).
  bool LogShows(const std::string& file, const std::vector<std::string>& texts, int ms = 10000) {
    return e2e::Eventually(
        [&] {
          platform::win::SetNamedEventByName(kSelkarLogEventName);
          const std::string log = env_.Log(file);
          return std::all_of(texts.begin(), texts.end(),
                             [&](const std::string& t) { return log.find(t) != std::string::npos; });
        },
        ms);
  }
  IVexaSPChannel* Ext0() { return host_.Channel(0, 0); }
  int32_t Ext0Status() {
    int32_t s = 0;
    Ext0()->GetStatus(&s);
    return s;
  }
  // Registers extension 101 from the phone's port (its password, Expires 3600).
  void RegisterPhone() {
    ASSERT_EQ(RunSipp(Sipp("phone_register.xml", phonePort_, "101", {{"password", kPassword}, {"expires", "3600"}},
                           env_.port())),
              0);
    ASSERT_TRUE(e2e::Eventually([&] { return Printed("registration of \"101\" accepted"); }));
  }
  // sipp as extension 101's phone on its port, then a Ring of extension channel 0 (its result).
  HRESULT RingPhone(std::unique_ptr<e2e::Sipp>& phone, const std::string& scenario, int32_t count = 4,
                    int32_t type = 1) {
    phone = std::make_unique<e2e::Sipp>(Sipp(scenario, phonePort_, "101", {}, 0));
    if (!phone->WaitListening(phonePort_)) {
      ADD_FAILURE() << "sipp does not listen on port " << phonePort_ << ":\n" << phone->Output();
      return E_FAIL;
    }
    std::vector<uint8_t> info = CallInfo("101", "200");
    return Ext0()->Ring(count, type, info.data());
  }

  sptest::ProviderEnv env_;
  pbxhost::PbxHost host_;
  uint16_t phonePort_ = 0;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(CallsE2e, PhoneRegistersThroughTheHostsDecision) {
  ASSERT_TRUE(Start());
  const uint16_t sp = env_.port();
  // New phone: 401, then the credentials reach the host, which accepts; 200.
  ASSERT_EQ(RunSipp(Sipp("phone_register.xml", phonePort_, "101", {{"password", kPassword}, {"expires", "3600"}}, sp)), 0);
  const int64_t at = Expect(SP_EVCLASS_BOARD, SP_BOARD_REGISTRATION);
  ASSERT_GE(at, 0);
  const pbxhost::ReceivedEvent reg = host_.events().At(static_cast<size_t>(at));
  const uint8_t* r = reg.bytes.data();
  EXPECT_EQ(pbxhost::ReadWord(r, sprec::kRegOperation), 0);
  EXPECT_EQ(pbxhost::ReadText(r, sprec::kRegExtension, sprec::kRegExtensionSize), "101");
  EXPECT_EQ(static_cast<uint32_t>(pbxhost::ReadWord(r, sprec::kRegRemoteAddr)), inet_addr("127.0.0.1"));
  EXPECT_EQ(r[sprec::kRegHasCredentials], 1);
  EXPECT_EQ(pbxhost::ReadText(r, sprec::kRegUser, sprec::kRegDigestTextSize), "101");
  EXPECT_FALSE(pbxhost::ReadText(r, sprec::kRegRealm, sprec::kRegDigestTextSize).empty());
  EXPECT_EQ(pbxhost::ReadText(r, sprec::kRegMethod, sprec::kRegMethodSize), "REGISTER");
  EXPECT_EQ(pbxhost::ReadText(r, sprec::kRegNonce, sprec::kRegNonceSize).size(), 32u);
  EXPECT_NE(pbxhost::ReadWord(r, sprec::kRegCallId), 0);
  EXPECT_EQ(pbxhost::ReadWord(r, sprec::kRegChannel), 0);
  // The host prints its decision once it has answered: the phone may have its answer first.
  EXPECT_TRUE(e2e::Eventually([&] { return Printed("registration of \"101\" accepted"); }));
  // A refresh from the same address and port: 200 at once, nothing asked of the host.
  const size_t before = host_.events().Size();
  ASSERT_EQ(RunSipp(Sipp("phone_refresh.xml", phonePort_, "101", {{"expires", "3600"}}, sp)), 0);
  EXPECT_LT(Expect(SP_EVCLASS_BOARD, SP_BOARD_REGISTRATION, before, 300), 0);
  // Expires 0: 200, then the registration ends 3 s later (unregister, reason 1).
  ASSERT_EQ(RunSipp(Sipp("phone_refresh.xml", phonePort_, "101", {{"expires", "0"}}, sp)), 0);
  const int64_t gone = Expect(SP_EVCLASS_BOARD, SP_BOARD_REGISTRATION, before, 8000);
  ASSERT_GE(gone, 0);
  const pbxhost::ReceivedEvent un = host_.events().At(static_cast<size_t>(gone));
  EXPECT_EQ(pbxhost::ReadWord(un.bytes.data(), sprec::kRegOperation), 1);
  EXPECT_EQ(un.bytes[sprec::kUnregReason], 1);
  EXPECT_EQ(pbxhost::ReadText(un.bytes.data(), sprec::kUnregExtension, sprec::kUnregExtensionSize), "101");
}

TEST_F(CallsE2e, RefusedAndReplayedRegistrations) {
  ASSERT_TRUE(Start());
  const uint16_t sp = env_.port();
  // A wrong password: the host refuses and the phone hears nothing.
  ASSERT_EQ(RunSipp(Sipp("phone_register_refused.xml", phonePort_, "101", {{"password", "wrong"}, {"expires", "60"}},
                         sp)),
            0);
  EXPECT_GE(Expect(SP_EVCLASS_BOARD, SP_BOARD_REGISTRATION), 0);
  EXPECT_TRUE(e2e::Eventually([&] { return Printed("registration of \"101\" refused"); }));
  // Credentials the dialog was never challenged for (a captured answer with its old nonce) are
  // challenged again and never reach the host.
  const size_t before = host_.events().Size();
  ASSERT_EQ(RunSipp(Sipp("phone_register_replay.xml", phonePort_, "101",
                         {{"nonce", "0123456789abcdef0123456789abcdef"}, {"response", "00112233445566778899aabbccddeeff"}},
                         sp)),
            0);
  EXPECT_LT(Expect(SP_EVCLASS_BOARD, SP_BOARD_REGISTRATION, before, 300), 0);
}

TEST_F(CallsE2e, RingAnsweredThenReleased) {
  ASSERT_TRUE(Start({Phone("101")}));
  std::unique_ptr<e2e::Sipp> phone;
  ASSERT_EQ(RingPhone(phone, "phone_answer.xml"), S_OK);
  // A second Ring while the call is there.
  std::vector<uint8_t> info = CallInfo("101", "200");
  EXPECT_EQ(Ext0()->Ring(4, 1, info.data()), SP_E_BUSY);
  const int64_t at = Expect(SP_EVCLASS_TELE, SP_TELE_CONNECTED);
  ASSERT_GE(at, 0);
  EXPECT_EQ(pbxhost::ReadWord(host_.events().At(static_cast<size_t>(at)).bytes.data(), sprec::kTeleWord), 1);
  int32_t status = 0;
  Ext0()->GetStatus(&status);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
  EXPECT_EQ(phone->Wait(10000), 0) << phone->Output();
  Ext0()->GetStatus(&status);
  EXPECT_EQ(status, 2);
}

TEST_F(CallsE2e, RingRefusedByThePhone) {
  struct Row {
    const char* status;
    const char* reason;
    int32_t value;
    int32_t cause;
  };
  const Row rows[] = {{"486", "Busy Here", SP_TELE_REJECTED, 17},
                      {"404", "Not Found", SP_TELE_REJECTED, 18},
                      {"480", "Temporarily Unavailable", SP_TELE_REJECTED, 18},
                      {"603", "Decline", SP_TELE_REJECTED, 18},
                      {"500", "Server Internal Error", SP_TELE_ONHOOK, 0}};
  ASSERT_TRUE(Start({Phone("101")}));
  std::vector<uint8_t> info = CallInfo("101", "200");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.status);
    const size_t from = host_.events().Size();
    const std::string scenario =
        ScenarioWith("phone_reject.xml", env_.root(), "[status] [reason]", std::string(row.status) + " " + row.reason, row.status);
    e2e::Sipp phone(Sipp(scenario, phonePort_, "101", {}, 0));
    ASSERT_TRUE(phone.WaitListening(phonePort_)) << phone.Output();
    ASSERT_EQ(Ext0()->Ring(4, 1, info.data()), S_OK);
    const int64_t at = Expect(SP_EVCLASS_TELE, row.value, from);
    ASSERT_GE(at, 0);
    EXPECT_EQ(pbxhost::ReadWord(host_.events().At(static_cast<size_t>(at)).bytes.data(), sprec::kTeleWord), row.cause);
    EXPECT_EQ(phone.Wait(10000), 0) << phone.Output();
    // The host's policy releases the channel.
    ASSERT_TRUE(e2e::Eventually([&] {
      int32_t s = 0;
      Ext0()->GetStatus(&s);
      return s == 2;
    }));
  }
}

TEST_F(CallsE2e, RingNoAnswerCancelsAfterTheShortCadence) {
  ASSERT_TRUE(Start({Phone("101")}));
  IVexaSPSpan* span = nullptr;
  ASSERT_EQ(Ext0()->GetSpan(&span), S_OK);
  int32_t table[6] = {0, 1000, 0, 0, 0, 0};  // entry 0: on 1000, off 0, on 0, off 0
  ASSERT_EQ(span->SubmitRingTable(1, table), S_OK);
  std::unique_ptr<e2e::Sipp> phone;
  ASSERT_EQ(RingPhone(phone, "phone_noanswer.xml", 3, 0), S_OK);  // 3 x 999 - 2500 = 497 ms
  const int64_t at = Expect(SP_EVCLASS_TELE, SP_TELE_RING_NO_ANSWER);
  ASSERT_GE(at, 0);
  EXPECT_EQ(phone->Wait(10000), 0) << phone->Output();
  int32_t status = 0;
  Ext0()->GetStatus(&status);
  EXPECT_EQ(status, 2);
}

TEST_F(CallsE2e, PhoneCallsAnsweredWithDigitsAndHangsUp) {
  ASSERT_TRUE(Start({Phone("101")}));
  ASSERT_EQ(RunSipp(Sipp("phone_call.xml", phonePort_, "101", {{"called", "200"}}, env_.port())), 0);
  const int64_t present = Expect(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT);
  ASSERT_GE(present, 0);
  const pbxhost::ReceivedEvent cp = host_.events().At(static_cast<size_t>(present));
  const uint8_t* r = cp.bytes.data();
  EXPECT_EQ(pbxhost::ReadWideText(r, sprec::kCallCalled, 64, sprec::kCallCalledLength), "200");
  EXPECT_EQ(pbxhost::ReadWideText(r, sprec::kCallCaller, 64, sprec::kCallCallerLength), "127.0.0.1");
  EXPECT_EQ(pbxhost::ReadWideText(r, sprec::kCallDisplay, 83, sprec::kCallDisplayLength), "Desk 101");
  EXPECT_EQ(pbxhost::ReadText(r, sprec::kCallUserText, 128), "desk-note");
  EXPECT_EQ(pbxhost::ReadWord(r, sprec::kCallOverTcp), 0);
  const int64_t digit = Expect(SP_EVCLASS_CUSTOM, SP_CUSTOM_REC_OOB_DIGIT, static_cast<size_t>(present));
  ASSERT_GE(digit, 0);
  const pbxhost::ReceivedEvent d = host_.events().At(static_cast<size_t>(digit));
  EXPECT_EQ(pbxhost::ReadWord(d.bytes.data(), 0), 64);
  EXPECT_EQ(d.bytes[44], '1');
  EXPECT_EQ(d.bytes[45], 0);
  const int64_t flash = Expect(SP_EVCLASS_TELE, SP_TELE_FLASH_HOOK, static_cast<size_t>(digit));
  ASSERT_GE(flash, 0);
  const pbxhost::ReceivedEvent f = host_.events().At(static_cast<size_t>(flash));
  EXPECT_EQ(pbxhost::ReadWord(f.bytes.data(), 0), 0);
  EXPECT_EQ(f.bytes[44], 0);
  EXPECT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_ONHOOK, static_cast<size_t>(flash)), 0);
}

TEST_F(CallsE2e, CallsNoChannelTakesGet486) {
  // Extension 101's phone is at 127.0.0.2: a caller elsewhere naming that address as its Contact
  // is not taken for it, and neither is an unknown extension.
  ASSERT_TRUE(Start({Phone("101", "127.0.0.2")}));
  for (const char* user : {"101", "999"}) {
    SCOPED_TRACE(user);
    ASSERT_EQ(RunSipp(Sipp("phone_call_busy.xml", phonePort_, user, {{"called", "200"}, {"contact_host", "127.0.0.2"}},
                           env_.port())),
              0);
  }
  EXPECT_LT(Expect(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT, 0, 300), 0);
}

// Digits dialled in overlap (a second INVITE of the same call naming a longer number) reach the
// server at once as digit records.
TEST_F(CallsE2e, OverlapDigitsOfAnIncomingCall) {
  ASSERT_TRUE(Start({Phone("101")}, std::make_unique<QuietPolicy>()));
  e2e::Sipp phone(Sipp("phone_call_overlap.xml", phonePort_, "101", {}, env_.port()));
  const int64_t present = Expect(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT);
  ASSERT_GE(present, 0) << phone.Output();
  EXPECT_EQ(pbxhost::ReadWideText(host_.events().At(static_cast<size_t>(present)).bytes.data(), sprec::kCallCalled, 64,
                                  sprec::kCallCalledLength),
            "20");
  EXPECT_GE(Expect(SP_EVCLASS_DTMF, 1, static_cast<size_t>(present)), 0) << phone.Output();
  EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
  EXPECT_EQ(phone.Wait(10000), 0) << phone.Output();
}

// Over TCP the call-present record says so.
TEST_F(CallsE2e, CallOverTcpMarkedInCallPresent) {
  ASSERT_TRUE(Start({Phone("101")}, std::make_unique<QuietPolicy>()));
  std::vector<std::string> args = Sipp("phone_call_declined.xml", phonePort_, "101",
                                       {{"called", "200"}, {"contact_host", "127.0.0.1"}}, env_.port());
  args[3] = "t1";
  e2e::Sipp phone(args);
  const int64_t at = Expect(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT);
  ASSERT_GE(at, 0) << phone.Output();
  EXPECT_EQ(pbxhost::ReadWord(host_.events().At(static_cast<size_t>(at)).bytes.data(), sprec::kCallOverTcp), 1);
  EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
  EXPECT_EQ(phone.Wait(10000), 0) << phone.Output();
}

TEST_F(CallsE2e, UnansweredCallReleasedGets603) {
  ASSERT_TRUE(Start({Phone("101")}, std::make_unique<QuietPolicy>()));
  e2e::Sipp phone(Sipp("phone_call_declined.xml", phonePort_, "101", {{"called", "200"}, {"contact_host", "127.0.0.1"}},
                       env_.port()));
  ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT), 0);
  EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
  EXPECT_EQ(phone.Wait(10000), 0) << phone.Output();
}

}  // namespace

namespace {

TEST_F(CallsE2e, RedirectFollowedToTheSecondPhone) {
  ASSERT_TRUE(Start({Phone("101")}));
  const uint16_t second = e2e::FreePort();
  // The new INVITE goes to the redirect's contact as it stands: no ring cadence.
  e2e::Sipp target(Sipp(ScenarioWith("phone_answer.xml", env_.root(), "check_it=\"true\" assign_to=\"c",
                                     "assign_to=\"c", "plain"),
                        second, "101", {}, 0));
  ASSERT_TRUE(target.WaitListening(second)) << target.Output();
  std::unique_ptr<e2e::Sipp> first;
  ASSERT_EQ(RingPhone(first, ScenarioWith("phone_redirect.xml", env_.root(), "[target]",
                                          "127.0.0.1:" + std::to_string(second), "to")),
            S_OK);
  const int64_t at = Expect(SP_EVCLASS_TELE, SP_TELE_CONNECTED);
  ASSERT_GE(at, 0);
  EXPECT_EQ(first->Wait(10000), 0) << first->Output();
  // Nothing was reported of the first call.
  for (size_t i = 0; i < static_cast<size_t>(at); ++i) {
    const pbxhost::ReceivedEvent e = host_.events().At(i);
    EXPECT_FALSE(e.Class() == SP_EVCLASS_TELE && (e.Value() == SP_TELE_REJECTED || e.Value() == SP_TELE_ONHOOK));
  }
  EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
  EXPECT_EQ(target.Wait(10000), 0) << target.Output();
}

}  // namespace

namespace {

TEST_F(CallsE2e, DigitsDialledOnAConnectedCall) {
  ASSERT_TRUE(Start({Phone("101")}));
  std::unique_ptr<e2e::Sipp> phone;
  ASSERT_EQ(RingPhone(phone, "phone_answer_digits.xml"), S_OK);
  ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_CONNECTED), 0);
  ASSERT_TRUE(e2e::Eventually([&] {
    int32_t s = 0;
    Ext0()->GetStatus(&s);
    return s == 3;
  }));
  EXPECT_EQ(Ext0()->DialDigits(u"1, 2,3"), S_OK);
  EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
  EXPECT_EQ(phone->Wait(10000), 0) << phone->Output();
}

}  // namespace

namespace {

TEST_F(CallsE2e, MessageWaitingSubscription) {
  ASSERT_TRUE(Start({Phone("101")}));
  e2e::Sipp phone(Sipp("mwi_subscribe.xml", phonePort_, "101", {}, env_.port()));
  const int64_t at = Expect(SP_EVCLASS_BOARD, SP_BOARD_SUBSCRIPTION);
  ASSERT_GE(at, 0);
  EXPECT_EQ(pbxhost::ReadText(host_.events().At(static_cast<size_t>(at)).bytes.data(), sprec::kSubscriberUser,
                              sprec::kSubscriberUserSize),
            "101");
  EXPECT_EQ(Ext0()->MWIControl(0, 2, 1), S_OK);
  EXPECT_EQ(phone.Wait(10000), 0) << phone.Output();
}

TEST_F(CallsE2e, SubscriptionFromAnotherAddressRefused) {
  // Extension 101's phone is at 127.0.0.2; a subscriber elsewhere learns nothing of its messages.
  ASSERT_TRUE(Start({Phone("101", "127.0.0.2")}));
  ASSERT_EQ(RunSipp(Sipp("mwi_subscribe_refused.xml", phonePort_, "101", {}, env_.port())), 0);
  EXPECT_LT(Expect(SP_EVCLASS_BOARD, SP_BOARD_SUBSCRIPTION, 0, 300), 0);
}

}  // namespace

// ---- Media, device-specific commands and the info dialog ----

namespace {

template <class T>
T At(const uint8_t* record, size_t offset) {
  T v;
  std::memcpy(&v, record + offset, sizeof v);
  return v;
}

std::vector<uint16_t> KindList(const uint8_t* rtp, size_t listAt, size_t countAt) {
  std::vector<uint16_t> out;
  for (uint16_t i = 0; i < At<uint16_t>(rtp, countAt); ++i) out.push_back(At<uint16_t>(rtp, listAt + 2 * i));
  return out;
}

// The server's media command: this side's media address and port and one codec kind (20 ms).
std::vector<uint8_t> MediaCommand(const char* addr, uint16_t port, int32_t kind) {
  std::vector<uint8_t> cfg(sprtpcfg::kMinSize, 0);
  const uint32_t a = inet_addr(addr);
  const uint16_t p = htons(port);
  const uint16_t ms = 20;
  std::memcpy(cfg.data() + sprtpcfg::kMediaAddr, &a, 4);
  std::memcpy(cfg.data() + sprtpcfg::kMediaPort, &p, 2);
  std::memcpy(cfg.data() + sprtpcfg::kPrefKind, &kind, 4);
  std::memcpy(cfg.data() + sprtpcfg::kPacketTime, &ms, 2);
  cfg[sprtpcfg::kG729AnnexB] = 1;
  return cfg;
}

// The far end's media as the phone answered: address, port, codecs in its order with telephone
// events, and its own codec list merged with them. Then the media move to another address with a
// re-INVITE, a digit is regenerated and the keep-alive probe is answered.
TEST_F(CallsE2e, MediaOfAnAnsweredCall) {
  ASSERT_TRUE(Start({Phone("101")}, std::make_unique<QuietPolicy>()));
  std::unique_ptr<e2e::Sipp> phone;
  ASSERT_EQ(RingPhone(phone, "phone_answer_media.xml"), S_OK);
  ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_CONNECTED), 0);
  uint8_t rtp[sprtp::kSize];
  ASSERT_EQ(Ext0()->GetChannelRTPInfo(rtp), S_OK);
  EXPECT_EQ(At<int32_t>(rtp, sprtp::kFirst), -1);
  EXPECT_EQ(At<uint32_t>(rtp, sprtp::kRemoteAddr), inet_addr("127.0.0.1"));
  EXPECT_EQ(At<uint16_t>(rtp, sprtp::kRemotePort), htons(41000));
  EXPECT_EQ(rtp[sprtp::kNat], 0);
  EXPECT_EQ(At<uint32_t>(rtp, sprtp::kNatAddr), inet_addr("127.0.0.1"));
  EXPECT_EQ(KindList(rtp, sprtp::kPrefKinds, sprtp::kPrefCount), (std::vector<uint16_t>{11, 4}));
  EXPECT_EQ(rtp[sprtp::kDtmf2833], 1);
  EXPECT_EQ(At<uint16_t>(rtp, sprtp::kDtmfPayload), 101);
  EXPECT_EQ(rtp[sprtp::kIncoming], 0);
  EXPECT_EQ(KindList(rtp, sprtp::kSuppKinds, sprtp::kSuppCount), (std::vector<uint16_t>{4, 11, 2}));

  const std::vector<uint8_t> cfg = MediaCommand("10.1.2.3", 42000, 11);
  EXPECT_EQ(Ext0()->SetDevSpecificData(kSpChanIdCallRtpInfo, static_cast<uint32_t>(cfg.size()),
                                       const_cast<uint8_t*>(cfg.data())),
            S_OK);
  std::vector<uint8_t> digit(20, 0);
  digit[0] = '5';
  EXPECT_EQ(Ext0()->SetDevSpecificData(kSpChanIdOobDigit, 20, digit.data()), S_OK);
  uint8_t alive[4] = {};
  uint32_t size = 0;
  EXPECT_EQ(Ext0()->GetDevSpecificData(kSpChanIdKeepAlive, 4, &size, alive), S_OK);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(At<int32_t>(alive, 0), 1);
  // The phone holds the call (address 0.0.0.0): the server hears of it, and since the phone is a
  // foreign device the channel keeps giving the last valid media.
  const int64_t modified = Expect(SP_EVCLASS_CUSTOM, SP_CUSTOM_RTP_MODIFIED);
  ASSERT_GE(modified, 0) << phone->Output();
  const pbxhost::ReceivedEvent m = host_.events().At(static_cast<size_t>(modified));
  EXPECT_EQ(At<uint32_t>(m.bytes.data() + 44, sprtp::kRemoteAddr), 0u);
  EXPECT_EQ(At<uint16_t>(m.bytes.data() + 44, sprtp::kRemotePort), htons(41000));
  ASSERT_TRUE(e2e::Eventually([&] {
    uint8_t now[sprtp::kSize];
    return Ext0()->GetChannelRTPInfo(now) == S_OK && std::memcmp(now, rtp, sizeof now) == 0;
  }));
  EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
  EXPECT_EQ(phone->Wait(10000), 0) << phone->Output();
}

// Media set while an incoming call is not answered yet: stored, no re-INVITE, and the answer
// carries them.
TEST_F(CallsE2e, MediaSetBeforeTheAnswer) {
  ASSERT_TRUE(Start({Phone("101")}, std::make_unique<QuietPolicy>()));
  e2e::Sipp phone(Sipp("phone_call_media.xml", phonePort_, "101", {{"called", "200"}}, env_.port()));
  ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT), 0) << phone.Output();
  std::vector<uint8_t> cfg = MediaCommand("10.1.2.3", 42000, 11);
  EXPECT_EQ(Ext0()->SetDevSpecificData(kSpChanIdCallRtpInfo, static_cast<uint32_t>(cfg.size()), cfg.data()),
            SP_S_MEDIA_STORED);
  uint8_t rtp[sprtp::kSize];
  ASSERT_EQ(Ext0()->GetChannelRTPInfo(rtp), S_OK);
  EXPECT_EQ(rtp[sprtp::kIncoming], 1);
  EXPECT_EQ(At<uint16_t>(rtp, sprtp::kRemotePort), htons(42000));
  EXPECT_EQ(KindList(rtp, sprtp::kSuppKinds, sprtp::kSuppCount), (std::vector<uint16_t>{9, 4, 11}));
  EXPECT_EQ(Ext0()->AnswerCall(nullptr), S_OK);
  // The phone hangs up; the server's release answers its BYE.
  ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_ONHOOK), 0);
  EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
  EXPECT_EQ(phone.Wait(10000), 0) << phone.Output();
}

// The phone re-INVITEs without an offer: the provider answers with its session as the offer and
// tells the server of the phone's media as for a refresh, then of the answer the ACK brings, which
// names another port.
TEST_F(CallsE2e, AReinviteWithoutAnOfferIsAnsweredAndItsAnswerReachesTheServer) {
  ASSERT_TRUE(Start({Phone("101")}, std::make_unique<QuietPolicy>()));
  e2e::Sipp phone(Sipp("phone_call_reinvite_no_sdp.xml", phonePort_, "101", {{"called", "200"}}, env_.port()));
  ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT), 0) << phone.Output();
  ASSERT_EQ(Ext0()->AnswerCall(nullptr), S_OK);
  std::vector<uint16_t> ports;
  size_t from = 0;
  for (int i = 0; i < 2; ++i) {
    const int64_t modified = Expect(SP_EVCLASS_CUSTOM, SP_CUSTOM_RTP_MODIFIED, from);
    ASSERT_GE(modified, 0) << phone.Output();
    const pbxhost::ReceivedEvent m = host_.events().At(static_cast<size_t>(modified));
    ports.push_back(ntohs(At<uint16_t>(m.bytes.data() + 44, sprtp::kRemotePort)));
    from = static_cast<size_t>(modified) + 1;
  }
  EXPECT_EQ(ports, (std::vector<uint16_t>{42000, 42100}));
  EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
  EXPECT_EQ(phone.Wait(10000), 0) << phone.Output();
}

// A phone that takes INFO control messages: back in service the channel opens the "LineInfo"
// dialog, over which tones and silent monitoring go.
TEST_F(CallsE2e, InfoControlOfAPhoneThatTakesIt) {
  pbxhost::StaticPhone p = Phone("101");
  p.infoCall = true;
  ASSERT_TRUE(Start({p}, std::make_unique<QuietPolicy>()));
  e2e::Sipp phone(Sipp("phone_info_control.xml", phonePort_, "101", {}, 0));
  ASSERT_TRUE(phone.WaitListening(phonePort_)) << phone.Output();
  ASSERT_EQ(Ext0()->OutOfService(0), S_OK);
  ASSERT_EQ(Ext0()->InService(), S_OK);
  IVexaSPResource* rsrc = nullptr;
  ASSERT_EQ(Ext0()->GetAssociatedResource(&rsrc), S_OK);
  ASSERT_NE(rsrc, nullptr);
  EXPECT_EQ(rsrc->GenerateTone(3, 2), S_OK);
  EXPECT_EQ(rsrc->StopTone(), S_OK);
  uint8_t mon[spmon::kMinSize] = {};
  const int32_t on = 1;
  const uint32_t target = inet_addr("10.0.0.5");
  const uint32_t other = inet_addr("10.0.0.6");
  const uint16_t targetPort = htons(4000);
  const uint16_t otherPort = htons(4002);
  std::memcpy(mon + spmon::kOn, &on, 4);
  std::memcpy(mon + spmon::kTargetAddr, &target, 4);
  std::memcpy(mon + spmon::kTargetPort, &targetPort, 2);
  std::memcpy(mon + spmon::kOtherAddr, &other, 4);
  std::memcpy(mon + spmon::kOtherPort, &otherPort, 2);
  EXPECT_EQ(Ext0()->SetDevSpecificData(kSpChanIdMonitor, sizeof mon, mon), S_OK);
  EXPECT_EQ(phone.Wait(10000), 0) << phone.Output();
}

// A call taken over from its channel: the phone answers the channel's Ring, the channel's call
// context is read and the call dropped there without a word.
class TakeOverE2e : public CallsE2e {
 protected:
  void SaveAndDrop(std::unique_ptr<e2e::Sipp>& phone, std::vector<uint8_t>& ctx) {
    ASSERT_TRUE(Start({Phone("101")}, std::make_unique<QuietPolicy>()));
    // The phone waits long for the BYE: a second process may take a while to start.
    std::vector<std::string> args = Sipp("phone_answer.xml", phonePort_, "101", {}, 0);
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "-timeout") args[i + 1] = "90";
      if (args[i] == "-recv_timeout") args[i + 1] = "60000";
    }
    phone = std::make_unique<e2e::Sipp>(args);
    ASSERT_TRUE(phone->WaitListening(phonePort_)) << phone->Output();
    std::vector<uint8_t> info = CallInfo("101", "200");
    ASSERT_EQ(Ext0()->Ring(4, 1, info.data()), S_OK);
    ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_CONNECTED), 0);
    ctx.assign(spctx::kSize, 0);
    uint32_t size = 0;
    ASSERT_EQ(Ext0()->GetDevSpecificData(kSpChanIdCallContext, spctx::kSize, &size, ctx.data()), S_OK);
    EXPECT_EQ(At<int32_t>(ctx.data(), spctx::kDirection), 2);
    ASSERT_EQ(Ext0()->RedundantSipCall(static_cast<int32_t>(kSpChanIdRedundClear), 0, nullptr), S_OK);
  }
};

// Restored on another channel, the BYE of the restored dialog ends the phone's call.
TEST_F(TakeOverE2e, ByAnotherChannel) {
  std::unique_ptr<e2e::Sipp> phone;
  std::vector<uint8_t> ctx;
  ASSERT_NO_FATAL_FAILURE(SaveAndDrop(phone, ctx));
  IVexaSPChannel* other = host_.Channel(0, 1);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->RedundantSipCall(static_cast<int32_t>(kSpChanIdRedundSetup), spctx::kSize, ctx.data()), S_OK);
  EXPECT_EQ(other->ReleaseCall(0), S_OK);
  EXPECT_EQ(phone->Wait(10000), 0) << phone->Output();
}

// A second host process restores the saved call on its own channel and hangs it up when it stops.
TEST_F(TakeOverE2e, BySecondHostProcess) {
  std::unique_ptr<e2e::Sipp> phone;
  std::vector<uint8_t> ctx;
  ASSERT_NO_FATAL_FAILURE(SaveAndDrop(phone, ctx));
  const std::string file = env_.root() + "/call.ctx";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(ctx.data()), spctx::kSize);

  const uint16_t port = sptest::SipPortPair(2);
  const std::string root = env_.root() + "/second";
  const std::string out = env_.root() + "/second.out";
  const std::vector<std::string> args = {PBXHOST_PROGRAM, "--lib", SELKAR_SO, "--data-root", root, "--registry-dir",
                                   root + "/registry", "--port", std::to_string(port), "--port2",
                                   std::to_string(port + 1), "--seconds", "2", "--take-over", file};
  const pid_t pid = pbxtest::SpawnToFile(args, out);
  ASSERT_GT(pid, 0);
  int status = 0;
  const bool ended = e2e::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60000);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(ended) << sptest::ReadFile(out);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(sptest::ReadFile(out).find("take-over of the saved call: 0x00000000"), std::string::npos)
      << sptest::ReadFile(out);
  EXPECT_EQ(phone->Wait(30000), 0) << phone->Output();
}

}  // namespace

// ---- One call per extension, one final answer per INVITE, where the answers lead ----

namespace {

// A second call of an extension whose channel has a call (the phone's address, another port) is
// answered 486 and reaches the server as nothing; the first call is undisturbed.
TEST_F(CallsE2e, SecondCallOfABusyExtensionGets486) {
  ASSERT_TRUE(Start({Phone("101")}, std::make_unique<QuietPolicy>()));
  e2e::Sipp first(Sipp("phone_call_declined.xml", phonePort_, "101", {{"called", "200"}, {"contact_host", "127.0.0.1"}},
                       env_.port()));
  const int64_t present = Expect(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT);
  ASSERT_GE(present, 0) << first.Output();
  EXPECT_EQ(RunSipp(Sipp("phone_call_busy.xml", e2e::FreePort(), "101", {{"called", "201"}, {"contact_host", "127.0.0.1"}},
                         env_.port())),
            0);
  EXPECT_LT(Expect(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT, static_cast<size_t>(present) + 1, 300), 0);
  EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
  EXPECT_EQ(first.Wait(10000), 0) << first.Output();
}

// A CANCEL handled before the server answers: the INVITE has its 487, and the answer and the
// release that follow send no second final response (a 200 or a 603).
TEST_F(CallsE2e, CancelledCallGetsNoSecondFinalResponse) {
  ASSERT_TRUE(Start({Phone("101")}, std::make_unique<QuietPolicy>()));
  e2e::Sipp phone(Sipp("phone_call_cancelled.xml", phonePort_, "101", {{"called", "200"}}, env_.port()));
  ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_ONHOOK), 0) << phone.Output();
  EXPECT_EQ(Ext0()->AnswerCall(nullptr), S_OK);  // a warning, nothing sent
  EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
  EXPECT_EQ(phone.Wait(10000), 0) << phone.Output();
}

// CANCELs racing the host's answer (its policy answers at once): whichever wins, each INVITE gets
// one final response, perhaps repeated, never a second one.
TEST_F(CallsE2e, CancelRacingTheAnswerGetsOneFinalResponse) {
  e2e::UdpPeer phone;
  std::atomic<int> released{0};
  ASSERT_TRUE(Start({{"101", inet_addr("127.0.0.1"), phone.Port()}}, std::make_unique<CountingPolicy>(released)));
  const uint16_t sp = env_.port();
  for (int i = 0; i < 20; ++i) {
    const std::string id = "race" + std::to_string(i) + "x" + std::to_string(getpid());
    phone.SendTo(sp, PhoneRequest("INVITE", phone.Port(), sp, id));
    ASSERT_NE(phone.RecvMatching("SIP/2.0 100", 3000, id), "") << i;
    phone.SendTo(sp, PhoneRequest("CANCEL", phone.Port(), sp, id));
    std::set<std::string> finals;
    for (std::string m = phone.Recv(600); !m.empty(); m = phone.Recv(600)) {
      if (m.find(id) == std::string::npos || CSeqMethod(m) != "INVITE" || StatusOf(m) < "200") continue;
      if (finals.insert(StatusOf(m)).second) {
        phone.SendTo(sp, InDialog("ACK", m, phone.Port(), sp, id, 1));
        if (StatusOf(m) == "200") phone.SendTo(sp, InDialog("BYE", m, phone.Port(), sp, id, 2));
      }
    }
    EXPECT_EQ(finals.size(), 1u) << i << ": " << ::testing::PrintToString(finals);
    // The host has released the call before the next one comes.
    ASSERT_TRUE(e2e::Eventually([&] { return released.load() == i + 1; })) << i;
  }
}

// The answer's Contact names the address and port the host serves (and TCP over TCP), where the
// phone's ACK and BYE then go.
TEST_F(CallsE2e, AnswerContactNamesTheServedPort) {
  ASSERT_TRUE(Start({Phone("101")}));
  for (const char* transport : {"u1", "t1"}) {
    SCOPED_TRACE(transport);
    // In the scenario's XML: &lt; and &gt; stand for the angle brackets.
    const std::string re = "Contact: *&lt;sip:guest@127\\.0\\.0\\.1:" + std::to_string(env_.port()) +
                           (transport[0] == 't' ? ";transport=tcp&gt;" : "&gt;");
    std::vector<std::string> args =
        Sipp(ScenarioWith("phone_call_contact.xml", env_.root(), "CONTACT_RE", re, transport), phonePort_, "101",
             {{"called", "200"}}, env_.port());
    args[3] = transport;
    EXPECT_EQ(RunSipp(args), 0);
    ASSERT_TRUE(e2e::Eventually([&] { return Ext0Status() == 2; }));
  }
}

// A Ring's INVITE comes with the Via and Contact of the port the host serves.
TEST_F(CallsE2e, RingComesFromTheServedPort) {
  e2e::UdpPeer phone;
  ASSERT_TRUE(Start({{"101", inet_addr("127.0.0.1"), phone.Port()}}, std::make_unique<QuietPolicy>()));
  std::vector<uint8_t> info = CallInfo("101", "200");
  ASSERT_EQ(Ext0()->Ring(4, 1, info.data()), S_OK);
  const std::string invite = phone.RecvMatching("INVITE", 3000);
  ASSERT_NE(invite, "");
  const std::string at = "127.0.0.1:" + std::to_string(env_.port());
  EXPECT_EQ(e2e::HeaderOf(invite, "Via").rfind("SIP/2.0/UDP " + at + ";", 0), 0u) << invite;
  EXPECT_NE(e2e::HeaderOf(invite, "Contact").find("@" + at), std::string::npos) << invite;
  phone.Reply(ResponseTo(invite, "486 Busy Here"));
  EXPECT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_REJECTED), 0);
  EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
}

// ---- Registrations only the owner changes ----

// A REGISTER of a registered extension from another port with a wrong password is refused, and
// the phone stays registered: its refresh is answered at once.
TEST_F(CallsE2e, RegisteredPhoneKeepsItsRegistration) {
  ASSERT_TRUE(Start());
  ASSERT_NO_FATAL_FAILURE(RegisterPhone());
  const uint16_t sp = env_.port();
  ASSERT_EQ(RunSipp(Sipp("phone_register_refused.xml", e2e::FreePort(), "101", {{"password", "wrong"}, {"expires", "60"}},
                         sp)),
            0);
  ASSERT_TRUE(e2e::Eventually([&] { return Printed("registration of \"101\" refused"); }));
  const size_t before = host_.events().Size();
  EXPECT_EQ(RunSipp(Sipp("phone_refresh.xml", phonePort_, "101", {{"expires", "3600"}}, sp)), 0);
  EXPECT_LT(Expect(SP_EVCLASS_BOARD, SP_BOARD_REGISTRATION, before, 300), 0);
}

// Unregistrations that do not come from the registered phone as it registered (another port, or
// "Contact: *") are challenged; one that answers the challenge ends the registration and the
// server hears of it.
TEST_F(CallsE2e, UnregistrationFromElsewhereIsChallenged) {
  ASSERT_TRUE(Start());
  ASSERT_NO_FATAL_FAILURE(RegisterPhone());
  const uint16_t sp = env_.port();
  e2e::UdpPeer elsewhere;
  UdpAt registered(phonePort_);
  ASSERT_TRUE(registered.Bound());
  const std::string fromElsewhere = PhoneRequest("REGISTER", elsewhere.Port(), sp, "unreg1", "Expires: 0\r\n");
  elsewhere.SendTo(sp, fromElsewhere);
  EXPECT_EQ(StatusOf(elsewhere.Recv(3000)), "401");
  std::string star = PhoneRequest("REGISTER", phonePort_, sp, "unreg2", "Expires: 0\r\n");
  star.replace(star.find("Contact: <sip:101@"), star.find("\r\n", star.find("Contact:")) - star.find("Contact:"),
               "Contact: *");
  registered.SendTo(sp, star);
  EXPECT_EQ(StatusOf(registered.Recv(3000)), "401");
  const size_t before = host_.events().Size();
  ASSERT_EQ(RunSipp(Sipp("phone_register.xml", e2e::FreePort(), "101", {{"password", kPassword}, {"expires", "0"}}, sp)),
            0);
  const int64_t gone = host_.events().Expect(
      [](const pbxhost::ReceivedEvent& e) {
        return IsRecord(e, SP_EVCLASS_BOARD, SP_BOARD_REGISTRATION) && pbxhost::ReadWord(e.bytes.data(), sprec::kRegOperation) == 1;
      },
      8000, before);
  ASSERT_GE(gone, 0);
  EXPECT_EQ(pbxhost::ReadText(host_.events().At(static_cast<size_t>(gone)).bytes.data(), sprec::kUnregExtension,
                              sprec::kUnregExtensionSize),
            "101");
}

// An account's password registers its own extension only.
TEST_F(CallsE2e, AccountRegistersOnlyItsOwnExtension) {
  ASSERT_TRUE(Start({}, nullptr, {{"101", kPassword}, {"alice", "alice-pw"}}));
  ASSERT_EQ(RunSipp(Sipp("phone_register_refused.xml", phonePort_, "102",
                         {{"authuser", "alice"}, {"password", "alice-pw"}, {"expires", "60"}}, env_.port())),
            0);
  EXPECT_TRUE(e2e::Eventually([&] { return Printed("registration of \"alice\" refused"); }));
}

// The server never answers a registration: after the cancel time the waiting entry is freed and
// the server hears that the request is withdrawn.
TEST_F(CallsE2e, UnansweredRegistrationIsWithdrawn) {
  ::setenv("VX_SELKAR_REG_CANCEL_SECONDS", "1", 1);
  ASSERT_TRUE(Start({}, std::make_unique<QuietPolicy>()));
  EXPECT_EQ(RunSipp(Sipp("phone_register_refused.xml", phonePort_, "101", {{"password", kPassword}, {"expires", "60"}},
                         env_.port())),
            0);
  const int64_t asked = Expect(SP_EVCLASS_BOARD, SP_BOARD_REGISTRATION);
  ASSERT_GE(asked, 0);
  const int64_t withdrawn = Expect(SP_EVCLASS_BOARD, SP_BOARD_REGISTRATION, static_cast<size_t>(asked) + 1, 8000);
  ::unsetenv("VX_SELKAR_REG_CANCEL_SECONDS");
  ASSERT_GE(withdrawn, 0);
  const pbxhost::ReceivedEvent e = host_.events().At(static_cast<size_t>(withdrawn));
  EXPECT_EQ(pbxhost::ReadWord(e.bytes.data(), sprec::kRegOperation), 1);
  EXPECT_EQ(pbxhost::ReadText(e.bytes.data(), sprec::kUnregExtension, sprec::kUnregExtensionSize), "101");
}

// ---- The server's verbs and the host's stop ----

// While the phone's call rings the server alerts it (180) and rejects it (486), and its release
// then sends nothing more; once answered, proceeding, alerting and rejecting fail and send
// nothing, and the release hangs up.
TEST_F(CallsE2e, VerbsOnALiveCall) {
  ASSERT_TRUE(Start({Phone("101")}, std::make_unique<QuietPolicy>()));
  {
    e2e::Sipp phone(Sipp("phone_call_alerted_rejected.xml", phonePort_, "101", {{"called", "200"}}, env_.port()));
    ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT), 0) << phone.Output();
    EXPECT_EQ(Ext0()->Alerted(nullptr), S_OK);
    EXPECT_EQ(Ext0()->RejectCall(17), S_OK);
    EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
    EXPECT_EQ(phone.Wait(10000), 0) << phone.Output();
  }
  const size_t from = host_.events().Size();
  e2e::Sipp phone(Sipp("phone_call_held.xml", phonePort_, "101", {{"called", "200"}}, env_.port()));
  ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_CALLPRESENT, from), 0) << phone.Output();
  ASSERT_EQ(Ext0()->AnswerCall(nullptr), S_OK);
  EXPECT_EQ(Ext0()->ProceedCall(nullptr), E_FAIL);
  EXPECT_EQ(Ext0()->Alerted(nullptr), SP_E_BUSY);
  EXPECT_EQ(Ext0()->RejectCall(17), E_FAIL);
  EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
  EXPECT_EQ(phone.Wait(10000), 0) << phone.Output();
}

// Callers that never acknowledge the host's 200 hold up no other call: four strangers' calls on
// the SIP trunks are answered and left without an ACK, and a phone's call is answered while their
// answers still wait for it (each waits up to 5 s); acknowledged only then, the four connect.
TEST_F(CallsE2e, CallersThatNeverAcknowledgeHoldUpNoOtherCall) {
  sptest::SeedProps(env_.root(), 4, 4, 0);
  e2e::UdpPeer phone;
  ASSERT_TRUE(Start({{"101", inet_addr("127.0.0.1"), phone.Port()}}));
  ASSERT_TRUE(pbxhost::WriteSetting("UserAgentFilter", 0));
  host_.ApplyUserAgentSetting();
  const uint16_t sp = env_.port();
  const std::string tag = "x" + std::to_string(getpid());
  std::vector<std::unique_ptr<e2e::UdpPeer>> strangers;
  for (int i = 0; i < 4; ++i) {
    strangers.push_back(std::make_unique<e2e::UdpPeer>());
    strangers[i]->SendTo(sp, PhoneRequest("INVITE", strangers[i]->Port(), sp, "s" + std::to_string(i) + tag, "", "999"));
  }
  // Each is answered (one after the other when the host answers on one thread, 5 s apart).
  std::vector<std::string> answers;
  for (int i = 0; i < 4; ++i) {
    answers.push_back(strangers[i]->RecvMatching("SIP/2.0 200", 30000, "INVITE"));
    ASSERT_NE(answers[i], "") << i;
  }
  const std::string id = "p" + tag;
  phone.SendTo(sp, PhoneRequest("INVITE", phone.Port(), sp, id));
  const std::string answer = phone.RecvMatching("SIP/2.0 200", 30000, "INVITE");
  ASSERT_NE(answer, "");
  for (int i = 0; i < 4; ++i)
    strangers[i]->SendTo(sp, InDialog("ACK", answers[i], strangers[i]->Port(), sp, "s" + std::to_string(i) + tag, 1));
  phone.SendTo(sp, InDialog("ACK", answer, phone.Port(), sp, id, 1));
  // An answer that got its ACK in time makes the channel busy; one that gave up leaves it idle.
  auto status = [&](int32_t span, int32_t channel) {
    int32_t s = 0;
    host_.Channel(span, channel)->GetStatus(&s);
    return s;
  };
  EXPECT_TRUE(e2e::Eventually([&] {
    return status(0, 0) == 3 && status(1, 0) == 3 && status(1, 1) == 3 && status(1, 2) == 3 && status(1, 3) == 3;
  }));
  EXPECT_FALSE(Printed("answer of"));
  for (int i = 0; i < 4; ++i)
    strangers[i]->SendTo(sp, InDialog("BYE", answers[i], strangers[i]->Port(), sp, "s" + std::to_string(i) + tag, 2));
  phone.SendTo(sp, InDialog("BYE", answer, phone.Port(), sp, id, 2));
  EXPECT_TRUE(e2e::Eventually([&] {
    return status(0, 0) == 2 && status(1, 0) == 2 && status(1, 1) == 2 && status(1, 2) == 2 && status(1, 3) == 2;
  }));
}

// The host stops as the server does: its connected call is hung up first, and a call it has not
// answered yet is answered 503.
TEST_F(CallsE2e, StoppingTheHostHangsUpItsCalls) {
  e2e::UdpPeer caller;
  ASSERT_TRUE(
      Start({Phone("101"), {"102", inet_addr("127.0.0.1"), caller.Port()}}, std::make_unique<QuietPolicy>()));
  std::unique_ptr<e2e::Sipp> phone;
  ASSERT_EQ(RingPhone(phone, "phone_answer.xml"), S_OK);
  ASSERT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_CONNECTED), 0);
  const size_t from = host_.events().Size();
  caller.SendTo(env_.port(), PhoneRequest("INVITE", caller.Port(), env_.port(), "unanswered", "", "102"));
  ASSERT_GE(host_.events().Expect(
                [](const pbxhost::ReceivedEvent& e) {
                  return IsRecord(e, SP_EVCLASS_TELE, SP_TELE_CALLPRESENT, 0, 1);
                },
                8000, from),
            0);
  host_.Stop();
  EXPECT_EQ(phone->Wait(10000), 0) << phone->Output();
  EXPECT_NE(caller.RecvMatching("SIP/2.0 503", 5000, "unanswered"), "");
}

// A subscription that is not renewed ends when its time (Expires + 20 s) runs out: the server's
// message-waiting values then reach the phone no more.
TEST_F(CallsE2e, SubscriptionEndsWhenNotRenewed) {
  e2e::UdpPeer phone;
  ASSERT_TRUE(Start({{"101", inet_addr("127.0.0.1"), phone.Port()}}));
  const uint16_t sp = env_.port();
  std::string subscribe = PhoneRequest("SUBSCRIBE", phone.Port(), sp, "sub1",
                                       "Event: message-summary\r\nAccept: application/simple-message-summary\r\n"
                                       "Expires: 1\r\n");
  subscribe.replace(subscribe.find("sip:200@"), 8, "sip:101@");
  subscribe.replace(subscribe.find("<sip:200@"), 9, "<sip:101@");
  phone.SendTo(sp, subscribe);
  ASSERT_EQ(StatusOf(phone.RecvMatching("SIP/2.0 200", 3000, "SUBSCRIBE")), "200");
  ASSERT_GE(Expect(SP_EVCLASS_BOARD, SP_BOARD_SUBSCRIPTION), 0);
  EXPECT_EQ(Ext0()->MWIControl(0, 2, 1), S_OK);
  EXPECT_NE(phone.RecvMatching("NOTIFY", 3000, "Voice-Message: 2/1"), "");
  ASSERT_TRUE(LogShows("sipkeepalive.txt", {"OnSipSubscribeExpire is called"}, 30000));
  EXPECT_EQ(Ext0()->MWIControl(0, 3, 1), S_OK);
  EXPECT_EQ(phone.RecvMatching("NOTIFY", 500), "");
}

}  // namespace

// ---- Strangers and lost peers ----

namespace {

// Strangers that each keep `window` unauthenticated REGISTERs (each a new Call-ID, never
// answering the challenge) outstanding from their address until stopped, sending `perAnswer` more
// for each answer (and one more after 100 ms without any): as many as the host takes, or with two
// per answer twice as many, whatever its speed. Answers are counted by status.
class RegisterFlood {
 public:
  RegisterFlood(const std::vector<std::string>& addrs, uint16_t sp, int window, int perAnswer = 1) {
    for (const std::string& addr : addrs)
      threads_.emplace_back([this, addr, sp, window, perAnswer] { Run(addr, sp, window, perAnswer); });
  }
  ~RegisterFlood() { Stop(); }
  // Ends the flood; the answers so far by status.
  std::map<std::string, int> Stop() {
    stop_.store(true);
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    return Answers();
  }
  std::map<std::string, int> Answers() {
    std::lock_guard<std::mutex> g(mu_);
    return answers_;
  }

 private:
  void Run(const std::string& addr, uint16_t sp, int window, int perAnswer) {
    e2e::UdpPeer peer(0, inet_addr(addr.c_str()));
    int sent = 0;
    auto send = [&] {
      std::string reg = PhoneRequest("REGISTER", peer.Port(), sp, "flood" + addr + "x" + std::to_string(sent++),
                                     "Expires: 3600\r\n");
      const std::string me = "127.0.0.1:" + std::to_string(peer.Port());
      for (size_t at = reg.find(me); at != std::string::npos; at = reg.find(me, at + me.size()))
        reg.replace(at, 9, addr);
      peer.SendTo(sp, reg);
    };
    for (int i = 0; i < window; ++i) send();
    while (!stop_.load()) {
      const std::string m = peer.Recv(100);
      if (m.empty()) {
        send();
        continue;
      }
      {
        std::lock_guard<std::mutex> g(mu_);
        ++answers_[StatusOf(m)];
      }
      for (int i = 0; i < perAnswer; ++i) send();
    }
  }

  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, int> answers_;
  std::vector<std::thread> threads_;
};

// Eight other addresses flood the host with REGISTERs they never answer the challenge of, twice
// as fast as it answers them, into a packet queue of 400, and so does the phone's own address from
// another port (a neighbour behind the same NAT): the queue is full throughout, each packet of the
// phone takes the place of one of its neighbour's or of a stranger's, and waits for one packet of
// each other address and one of its neighbour's at most. A challenge keeps nothing, so none of
// them fills the call table (a quarter of it per address at most, 400 in all here), and the
// registered phone is served throughout: refresh, a call of its own, a call to it, hang-up.
TEST_F(CallsE2e, RegisterFloodFromEightAddressesLeavesThePhoneServed) {
  ::setenv("VX_SELKAR_MAX_CALLS", "400", 1);
  // Room in the socket for what comes while the receiver waits for the processor (under load).
  ::setenv("VX_SELKAR_UDP_BUFFER_BYTES", "4194304", 1);
  const bool started = Start({}, nullptr);
  ::unsetenv("VX_SELKAR_MAX_CALLS");
  ::unsetenv("VX_SELKAR_UDP_BUFFER_BYTES");
  ASSERT_TRUE(started);
  uint32_t queueLength = 400;
  ASSERT_EQ(host_.board()->SetDevSpecificData(kSpIdPktQueueLength, 4, &queueLength), S_OK);
  ASSERT_NO_FATAL_FAILURE(RegisterPhone());
  const uint16_t sp = env_.port();
  std::vector<std::string> strangers;
  for (int i = 2; i <= 9; ++i) strangers.push_back("127.0.0." + std::to_string(i));
  RegisterFlood flood(strangers, sp, 20, 2);
  RegisterFlood neighbour({"127.0.0.1"}, sp, 20, 2);
  ASSERT_TRUE(LogShows("sipman.txt", {"Warning: the package is overflowed, the queue length is 400 more than 400!!!!"}))
      << "the flood did not fill the queue: " << ::testing::PrintToString(flood.Answers());

  EXPECT_EQ(RunSipp(Sipp("phone_refresh.xml", phonePort_, "101", {{"expires", "3600"}}, sp)), 0);
  EXPECT_EQ(RunSipp(Sipp("phone_call.xml", phonePort_, "101", {{"called", "200"}}, sp)), 0);
  // The host's policy releases the channel once the phone has hung up.
  ASSERT_TRUE(e2e::Eventually([&] { return Ext0Status() == 2; }, 10000)) << "the channel is still busy";
  std::unique_ptr<e2e::Sipp> phone;
  const size_t from = host_.events().Size();
  ASSERT_EQ(RingPhone(phone, "phone_answer.xml"), S_OK);
  EXPECT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_CONNECTED, from), 0);
  EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
  EXPECT_EQ(phone->Wait(10000), 0) << phone->Output();
  EXPECT_EQ(RunSipp(Sipp("phone_refresh.xml", phonePort_, "101", {{"expires", "3600"}}, sp)), 0);

  for (RegisterFlood* f : {&flood, &neighbour}) {
    const int before = f->Answers()["401"];
    ASSERT_TRUE(e2e::Eventually([&] { return f->Answers()["401"] > before; })) << "the flood went on";
  }
  for (RegisterFlood* f : {&flood, &neighbour}) {
    const std::map<std::string, int> answers = f->Stop();
    EXPECT_EQ(answers.count("503"), 0u) << ::testing::PrintToString(answers);
  }
}

// A TCP connection from address `from` to the provider's `port` on 127.0.0.1: its socket, or -1.
int TcpFrom(const char* from, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr(from);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  to.sin_port = htons(port);
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
    return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Bytes that have come to TCP port `port` (host order) of this machine and that nobody has read
// yet: the receive queues of the established connections to it.
size_t UnreadAt(uint16_t port) {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return 0;
  size_t unread = 0;
  char line[512];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned local = 0, state = 0;
    unsigned long rx = 0;
    if (std::sscanf(line, " %*d: %*8X:%4X %*8X:%*4X %2X %*8X:%8lX", &local, &state, &rx) != 3) continue;
    if (local == port && state == 1) unread += rx;
  }
  std::fclose(f);
  return unread;
}

// 300 connections from another address that never say a word: a TCP phone still registers and
// calls.
TEST_F(CallsE2e, TcpPhoneServedBesideThreeHundredSilentConnections) {
  ASSERT_TRUE(Start());
  std::vector<int> silent;
  for (int i = 0; i < 300; ++i) {
    silent.push_back(TcpFrom("127.0.0.2", env_.port()));
    ASSERT_GE(silent.back(), 0) << i;
  }
  std::vector<std::string> reg =
      Sipp("phone_register.xml", phonePort_, "101", {{"password", kPassword}, {"expires", "3600"}}, env_.port());
  reg[3] = "t1";
  EXPECT_EQ(RunSipp(reg), 0);
  std::vector<std::string> call = Sipp("phone_call.xml", phonePort_, "101", {{"called", "200"}}, env_.port());
  call[3] = "t1";
  EXPECT_EQ(RunSipp(call), 0);
  for (int fd : silent) close(fd);
}

// Four addresses open 128 connections each, say "HELLO" on each once and keep them alive with
// bare CR LFs (twice the places there are): a TCP phone still registers and calls.
TEST_F(CallsE2e, TcpPhoneServedBesideJunkAndKeepAlivesFromFourAddresses) {
  ASSERT_TRUE(Start());
  std::vector<int> junk;
  for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    for (int i = 0; i < 128; ++i) {
      const int fd = TcpFrom(from, env_.port());
      ASSERT_GE(fd, 0) << from << " " << i;
      junk.push_back(fd);
      // A connection closed to make room fails its sends: nothing to mind.
      send(fd, "HELLO\r\n\r\n", 9, MSG_NOSIGNAL);
      send(fd, "\r\n", 2, MSG_NOSIGNAL);
    }
  }
  // Every place is taken by a connection whose "HELLO" the host has read.
  ASSERT_TRUE(e2e::Eventually([&] { return UnreadAt(env_.port()) == 0; }, 10000))
      << "the host did not read what the connections sent";
  std::vector<std::string> reg =
      Sipp("phone_register.xml", phonePort_, "101", {{"password", kPassword}, {"expires", "3600"}}, env_.port());
  reg[3] = "t1";
  EXPECT_EQ(RunSipp(reg), 0);
  for (int fd : junk) send(fd, "\r\n", 2, MSG_NOSIGNAL);
  std::vector<std::string> call = Sipp("phone_call.xml", phonePort_, "101", {{"called", "200"}}, env_.port());
  call[3] = "t1";
  EXPECT_EQ(RunSipp(call), 0);
  for (int fd : junk) close(fd);
}

// A registered phone refreshes, and subscribes, asking for longer than the host grants: the 200
// names the bound, and the timers run for it (no overflow). An Expires that is no number of
// seconds is answered 400.
TEST_F(CallsE2e, LongExpiriesAreBoundedAndSaidSo) {
  ASSERT_TRUE(Start());
  ASSERT_NO_FATAL_FAILURE(RegisterPhone());
  const uint16_t sp = env_.port();
  e2e::UdpPeer phone(phonePort_);
  const struct {
    const char* expires;
    const char* status;
    const char* granted;
  } rows[] = {
      {"2147483647", "200", "86400"}, {"4294968", "200", "86400"}, {"-5", "400", ""}, {"soon", "400", ""}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.expires);
    const std::string id = "long" + std::to_string(++n);
    phone.SendTo(
        sp, PhoneRequest("REGISTER", phonePort_, sp, id, std::string("Expires: ") + row.expires + "\r\n"));
    const std::string answer = phone.RecvMatching("SIP/2.0 ", 3000, id);
    EXPECT_EQ(StatusOf(answer), row.status) << answer;
    EXPECT_EQ(e2e::HeaderOf(answer, "Expires"), row.granted) << answer;
    std::string subscribe =
        PhoneRequest("SUBSCRIBE", phonePort_, sp, "sub" + id,
                     std::string("Event: message-summary\r\nExpires: ") + row.expires + "\r\n");
    subscribe.replace(subscribe.find("sip:200@"), 8, "sip:101@");
    subscribe.replace(subscribe.find("<sip:200@"), 9, "<sip:101@");
    phone.SendTo(sp, subscribe);
    const std::string subscribed = phone.RecvMatching("SIP/2.0 ", 3000, "sub" + id);
    EXPECT_EQ(StatusOf(subscribed), row.status) << subscribed;
    EXPECT_EQ(e2e::HeaderOf(subscribed, "Expires"), row.granted) << subscribed;
  }
  EXPECT_TRUE(LogShows("sipkeepalive.txt", {"StartSipRegExpireTimer(86420)", "StartSipSubscribeExpireTimer(86420)"}));
}

// A phone's REGISTER `request` again, answering the 401 `challenge` with extension 101's password
// (digest URI: the provider at `port`): the next CSeq, another branch, the Authorization.
std::string WithCredentials(std::string request, const std::string& challenge, uint16_t port) {
  const std::string auth = e2e::HeaderOf(challenge, "WWW-Authenticate");
  auto param = [&](const std::string& name) -> std::string {
    const size_t at = auth.find(name + "=\"");
    if (at == std::string::npos) return "";
    const size_t v = at + name.size() + 2;
    return auth.substr(v, auth.find('"', v) - v);
  };
  const std::string realm = param("realm");
  const std::string nonce = param("nonce");
  const std::string uri = "sip:127.0.0.1:" + std::to_string(port);
  const std::string response = pbxhost::DigestResponse("101", realm, kPassword, "REGISTER", uri, nonce);
  const size_t cseqAt = request.find("CSeq: ") + 6;
  const size_t cseqEnd = request.find(' ', cseqAt);
  request.replace(cseqAt, cseqEnd - cseqAt,
                  std::to_string(std::stoi(request.substr(cseqAt, cseqEnd - cseqAt)) + 1));
  request.replace(request.find(";branch=z9hG4bK"), 15, ";branch=z9hG4bKa");
  request.insert(request.find("Content-Length:"), "Authorization: Digest username=\"101\",realm=\"" + realm +
                                                      "\",nonce=\"" + nonce + "\",uri=\"" + uri +
                                                      "\",response=\"" + response + "\",algorithm=MD5\r\n");
  return request;
}

// The phone registers again under another Call-ID during its call (it restarted, or it takes a new
// Call-ID for each refresh). Without credentials that changes nothing. With them, the call is asked
// in its dialog whether the phone still knows it, before the phone hears its 200: a phone that
// answers keeps its call; one that knows no such dialog has it ended at once, so that its next
// call, made as soon as the 200 arrives, is answered.
TEST_F(CallsE2e, RegistrationUnderAnotherCallIdEndsOnlyACallThePhoneForgot) {
  ASSERT_TRUE(Start());
  ASSERT_NO_FATAL_FAILURE(RegisterPhone());
  const uint16_t sp = env_.port();
  e2e::UdpPeer phone(phonePort_);
  phone.SendTo(sp, PhoneRequest("INVITE", phonePort_, sp, "before"));
  const std::string answered = phone.RecvMatching("SIP/2.0 200", 8000, "before");
  ASSERT_NE(answered, "");
  phone.SendTo(sp, InDialog("ACK", answered, phonePort_, sp, "before", 1));
  ASSERT_TRUE(e2e::Eventually([&] { return Ext0Status() == 3; }));

  for (const bool knows : {true, false}) {
    SCOPED_TRACE(knows ? "the phone knows its call" : "the phone has forgotten its call");
    const std::string id = knows ? "renew1" : "renew2";
    const std::string reg = PhoneRequest("REGISTER", phonePort_, sp, id, "Expires: 3600\r\n");
    phone.SendTo(sp, reg);
    const std::string challenge = phone.RecvMatching("SIP/2.0 ", 3000, id);
    ASSERT_EQ(StatusOf(challenge), "401") << challenge;
    // Nothing was released by it, nor by the registration of a phone that knew its call.
    EXPECT_EQ(Ext0Status(), 3);
    EXPECT_LT(Expect(SP_EVCLASS_TELE, SP_TELE_ONHOOK, 0, 0), 0);
    phone.SendTo(sp, WithCredentials(reg, challenge, sp));
    const std::string probe = phone.RecvMatching("OPTIONS", 8000, "before");
    ASSERT_NE(probe, "") << "the call is asked in its dialog before the 200";
    phone.Reply(ResponseTo(probe, knows ? "200 OK" : "481 Call/Transaction Does Not Exist"));
    ASSERT_NE(phone.RecvMatching("SIP/2.0 200", 3000, id), "");
  }
  phone.SendTo(sp, PhoneRequest("INVITE", phonePort_, sp, "after"));
  const std::string again = phone.RecvMatching("SIP/2.0 200", 8000, "after");
  ASSERT_NE(again, "");
  EXPECT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_ONHOOK, 0, 0), 0);
  phone.SendTo(sp, InDialog("ACK", again, phonePort_, sp, "after", 1));
  phone.SendTo(sp, InDialog("BYE", again, phonePort_, sp, "after", 2));
  EXPECT_NE(phone.RecvMatching("SIP/2.0 200", 3000, "BYE"), "");
}

// Calls the host ends because their phone forgot them (it registers anew and knows no such
// dialog): its BYE goes unanswered, is answered 481, or is crossed by the phone's own BYE, which
// gets its 200. Each leaves the call table within the BYE's time, so that a table of 40 calls (a
// quarter of it for one address) still serves the phone's address afterwards.
TEST_F(CallsE2e, CallsTheHostEndsLeaveTheCallTable) {
  ::setenv("VX_SELKAR_MAX_CALLS", "40", 1);
  const bool started = Start();
  ::unsetenv("VX_SELKAR_MAX_CALLS");
  ASSERT_TRUE(started);
  ASSERT_NO_FATAL_FAILURE(RegisterPhone());
  const uint16_t sp = env_.port();
  e2e::UdpPeer phone(phonePort_);
  enum Bye { kUnanswered, k481, kCrossed };
  for (int i = 0; i < 15; ++i) {
    const Bye how = static_cast<Bye>(i % 3);
    SCOPED_TRACE(i);
    const std::string id = "gone" + std::to_string(i);
    const std::string key = "Call-ID: " + id + "@";
    phone.SendTo(sp, PhoneRequest("INVITE", phonePort_, sp, id));
    const std::string answered = phone.RecvMatching("SIP/2.0 200", 8000, key);
    ASSERT_NE(answered, "") << "the call is not answered";
    phone.SendTo(sp, InDialog("ACK", answered, phonePort_, sp, id, 1));
    ASSERT_TRUE(e2e::Eventually([&] { return Ext0Status() == 3; }));
    const std::string reg = PhoneRequest("REGISTER", phonePort_, sp, "re" + id, "Expires: 3600\r\n");
    phone.SendTo(sp, reg);
    const std::string challenge = phone.RecvMatching("SIP/2.0 401", 3000, "Call-ID: re" + id + "@");
    ASSERT_NE(challenge, "");
    phone.SendTo(sp, WithCredentials(reg, challenge, sp));
    const std::string probe = phone.RecvMatching("OPTIONS", 8000, key);
    ASSERT_NE(probe, "");
    phone.Reply(ResponseTo(probe, "481 Call/Transaction Does Not Exist"));
    // The registration's 200 and the host's BYE, in either order.
    std::string bye;
    bool registered = false;
    while (bye.empty() || !registered) {
      const std::string m = phone.Recv(8000);
      ASSERT_NE(m, "") << (registered ? "no BYE" : "no 200 to the REGISTER");
      if (StatusOf(m) == "200" && m.find("Call-ID: re" + id + "@") != std::string::npos) registered = true;
      if (m.rfind("BYE ", 0) == 0 && m.find(key) != std::string::npos) bye = m;
    }
    if (how == k481) phone.Reply(ResponseTo(bye, "481 Call/Transaction Does Not Exist"));
    if (how == kCrossed) {
      phone.SendTo(sp, InDialog("BYE", answered, phonePort_, sp, id, 2));
      EXPECT_NE(phone.RecvMatching("SIP/2.0 200", 2000, key), "") << "the crossing BYE is not answered";
    }
  }
  EXPECT_TRUE(LogShows("sipcalldump.txt", {"The m_CallLst size is 0,"}, 15000))
      << env_.Log("sipcalldump.txt");
  // A phone there that did nothing is served, and so is the phone.
  e2e::UdpPeer neighbour;
  neighbour.SendTo(sp, PhoneRequest("REGISTER", neighbour.Port(), sp, "neighbour", "Expires: 60\r\n", "102"));
  EXPECT_EQ(StatusOf(neighbour.RecvMatching("SIP/2.0 ", 3000, "neighbour")), "401");
  phone.SendTo(sp, PhoneRequest("INVITE", phonePort_, sp, "last"));
  const std::string last = phone.RecvMatching("SIP/2.0 200", 8000, "Call-ID: last@");
  ASSERT_NE(last, "") << "the phone's call is not answered";
  phone.SendTo(sp, InDialog("ACK", last, phonePort_, sp, "last", 1));
  phone.SendTo(sp, InDialog("BYE", last, phonePort_, sp, "last", 2));
  EXPECT_NE(phone.RecvMatching("SIP/2.0 200", 3000, "Call-ID: last@"), "");
}

// A REGISTER without credentials naming the registered phone's Contact from elsewhere (another
// address, or another port of the phone's address), to unregister it or for a second: each is
// challenged. The phone stays registered past those expiries and is reached by the server's call;
// its own refresh is taken as it comes.
TEST_F(CallsE2e, ARegisterNamingThePhoneFromElsewhereIsChallenged) {
  ASSERT_TRUE(Start());
  ASSERT_NO_FATAL_FAILURE(RegisterPhone());
  const uint16_t sp = env_.port();
  e2e::UdpPeer phone(phonePort_);
  e2e::UdpPeer neighbour;
  e2e::UdpPeer stranger(0, inet_addr("127.0.0.2"));
  const std::string contact = "Contact: <sip:101@127.0.0.1:" + std::to_string(phonePort_) + ">";
  int n = 0;
  for (e2e::UdpPeer* from : {&neighbour, &stranger}) {
    for (const char* expires : {"0", "1"}) {
      const std::string id = "foreign" + std::to_string(++n);
      SCOPED_TRACE(id);
      std::string req =
          PhoneRequest("REGISTER", from->Port(), sp, id, std::string("Expires: ") + expires + "\r\n");
      const size_t at = req.find("Contact: ");
      req.replace(at, req.find("\r\n", at) - at, contact);
      if (from == &stranger) {
        const std::string own = "127.0.0.1:" + std::to_string(from->Port());
        for (size_t p = req.find(own); p != std::string::npos; p = req.find(own))
          req.replace(p, 9, "127.0.0.2");
      }
      from->SendTo(sp, req);
      EXPECT_EQ(StatusOf(from->RecvMatching("SIP/2.0 ", 3000, id)), "401");
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));  // past the expiry an Expires of 0 leaves
  EXPECT_LT(host_.events().Expect(
                [](const pbxhost::ReceivedEvent& e) {
                  return IsRecord(e, SP_EVCLASS_BOARD, SP_BOARD_REGISTRATION) &&
                         pbxhost::ReadWord(e.bytes.data(), sprec::kRegOperation) == 1;
                },
                0, 0),
            0)
      << "the phone was unregistered";
  phone.SendTo(sp, PhoneRequest("REGISTER", phonePort_, sp, "own", "Expires: 3600\r\n"));
  EXPECT_EQ(StatusOf(phone.RecvMatching("SIP/2.0 ", 3000, "own")), "200");
  std::vector<uint8_t> info = CallInfo("101", "200");
  ASSERT_EQ(Ext0()->Ring(4, 1, info.data()), S_OK);
  const std::string invite = phone.RecvMatching("INVITE", 3000);
  ASSERT_NE(invite, "") << "the phone is not reached";
  phone.Reply(ResponseTo(invite, "486 Busy Here"));
  EXPECT_GE(Expect(SP_EVCLASS_TELE, SP_TELE_REJECTED), 0);
  EXPECT_EQ(Ext0()->ReleaseCall(0), S_OK);
}

// A TCP phone on one connection: the text of each message it reads, in order.
class TcpPhone {
 public:
  // Connects from 127.0.0.1 to the provider's `port`.
  explicit TcpPhone(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = e2e::Loopback();
    to.sin_port = htons(port);
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~TcpPhone() {
    if (fd_ >= 0) close(fd_);
  }
  bool Connected() const { return connected_; }
  void Send(const std::string& text) { (void)!write(fd_, text.data(), text.size()); }
  // Closes the connection with a reset, as a phone that lost it.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }
  // Whether the host closes the connection within `ms` (what it sends meanwhile is kept).
  bool ClosedWithin(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[8192];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return true;
      in_.append(buf, static_cast<size_t>(n));
    }
  }
  // The next message whose first line starts with `start` and that contains `also`; "" after `ms`.
  std::string RecvMatching(const std::string& start, int ms, const std::string& also) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      for (std::string m = TakeMessage(); !m.empty(); m = TakeMessage())
        if (m.compare(0, start.size(), start) == 0 && m.find(also) != std::string::npos) return m;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[8192];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return "";
      in_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::string TakeMessage() {
    const size_t head = in_.find("\r\n\r\n");
    if (head == std::string::npos) return "";
    const std::string length = e2e::HeaderOf(in_.substr(0, head + 2), "Content-Length");
    const size_t end = head + 4 + static_cast<size_t>(length.empty() ? 0 : std::stoul(length));
    if (in_.size() < end) return "";
    std::string m = in_.substr(0, end);
    in_.erase(0, end);
    return m;
  }

  int fd_;
  bool connected_ = false;
  std::string in_;
};

// `text` of a phone request (PhoneRequest) as sent over TCP: the Via names TCP, the Contact asks
// for it.
std::string OverTcp(std::string text) {
  text.replace(text.find("SIP/2.0/UDP"), 11, "SIP/2.0/TCP");
  const size_t contact = text.find("Contact: <");
  if (contact != std::string::npos) text.insert(text.find('>', contact), ";transport=tcp");
  return text;
}

// `request` again with CSeq `cseq` (the same Call-ID) and another branch.
std::string Again(std::string request, int cseq) {
  const size_t at = request.find("CSeq: ") + 6;
  request.replace(at, request.find(' ', at) - at, std::to_string(cseq));
  request.replace(request.find(";branch=z9hG4bK"), 15, ";branch=z9hG4bK" + std::to_string(cseq) + "x");
  return request;
}

// Registers over `phone` with `reg` (answering its challenge), then calls with `id`: the 200.
std::string RegisteredAndCalled(TcpPhone& phone, const std::string& reg, const std::string& id, uint16_t sp,
                                uint16_t from) {
  phone.Send(reg);
  const std::string challenge = phone.RecvMatching("SIP/2.0 401", 3000, "CSeq: 1 REGISTER");
  if (challenge.empty()) return "";
  phone.Send(WithCredentials(reg, challenge, sp));
  if (phone.RecvMatching("SIP/2.0 200", 8000, "CSeq: 2 REGISTER").empty()) return "";
  phone.Send(OverTcp(PhoneRequest("INVITE", from, sp, id)));
  const std::string answered = phone.RecvMatching("SIP/2.0 200", 8000, id);
  if (!answered.empty()) phone.Send(OverTcp(InDialog("ACK", answered, from, sp, id, 1)));
  return answered;
}

// A TCP phone loses its connection in a call and registers again over a new one under the same
// Call-ID (RFC 3261 10.2): from there it proves who it is, and its call is asked on the new
// connection. It has forgotten the call (481): the call ends, the phone's next call, made at once,
// is answered, and the old call's BYE gets its 200 on the phone's connection.
TEST_F(CallsE2e, TcpPhoneThatLostItsConnectionGetsItsNextCallAnswered) {
  ASSERT_TRUE(Start());
  const uint16_t sp = env_.port();
  auto first = std::make_unique<TcpPhone>(sp);
  ASSERT_TRUE(first->Connected());
  const std::string reg = OverTcp(PhoneRequest("REGISTER", phonePort_, sp, "tcpreg", "Expires: 3600\r\n"));
  const std::string answered = RegisteredAndCalled(*first, reg, "tcpcall", sp, phonePort_);
  ASSERT_NE(answered, "");
  ASSERT_TRUE(e2e::Eventually([&] { return Ext0Status() == 3; }));

  first->Reset();
  TcpPhone second(sp);
  ASSERT_TRUE(second.Connected());
  const std::string refresh = Again(reg, 3);
  second.Send(refresh);
  const std::string challenge = second.RecvMatching("SIP/2.0 401", 3000, "tcpreg");
  ASSERT_NE(challenge, "") << "a refresh over another connection is taken unchallenged";
  second.Send(WithCredentials(refresh, challenge, sp));
  const std::string probe = second.RecvMatching("OPTIONS", 8000, "tcpcall");
  ASSERT_NE(probe, "") << "the call is not asked on the phone's connection";
  second.Send(ResponseTo(probe, "481 Call/Transaction Does Not Exist"));
  ASSERT_NE(second.RecvMatching("SIP/2.0 200", 8000, "tcpreg"), "");
  second.Send(OverTcp(PhoneRequest("INVITE", phonePort_, sp, "tcpagain")));
  std::string again;  // its final answer
  do {
    again = second.RecvMatching("SIP/2.0 ", 8000, "tcpagain");
  } while (StatusOf(again).rfind('1', 0) == 0);
  ASSERT_EQ(StatusOf(again), "200") << "the next call is not answered:\n" << again;
  second.Send(OverTcp(InDialog("ACK", again, phonePort_, sp, "tcpagain", 1)));
  second.Send(OverTcp(InDialog("BYE", answered, phonePort_, sp, "tcpcall", 2)));
  EXPECT_NE(second.RecvMatching("SIP/2.0 200", 3000, "Call-ID: tcpcall@"), "") << "the old call's BYE";
  second.Send(OverTcp(InDialog("BYE", again, phonePort_, sp, "tcpagain", 2)));
  EXPECT_NE(second.RecvMatching("SIP/2.0 200", 3000, "Call-ID: tcpagain@"), "");
}

// A TCP phone behind NAT takes no connection and says nothing while its media are RTP: the
// connection of its registration and call stays open long past the idle time (1 s here). Its
// refresh comes over a new connection under the same Call-ID: taken there once the phone proves
// who it is, with the call asked on that connection; the phone knows it, the call goes on, and its
// BYE gets its 200.
TEST_F(CallsE2e, TcpPhoneThatTakesNoConnectionKeepsItsCallPastTheIdleTime) {
  ::setenv("VX_SELKAR_TCP_IDLE_SECONDS", "1", 1);
  const bool started = Start();
  ::unsetenv("VX_SELKAR_TCP_IDLE_SECONDS");
  ASSERT_TRUE(started);
  const uint16_t sp = env_.port();
  TcpPhone first(sp);
  ASSERT_TRUE(first.Connected());
  const std::string reg = OverTcp(PhoneRequest("REGISTER", phonePort_, sp, "natreg", "Expires: 3600\r\n"));
  const std::string answered = RegisteredAndCalled(first, reg, "natcall", sp, phonePort_);
  ASSERT_NE(answered, "");
  ASSERT_TRUE(e2e::Eventually([&] { return Ext0Status() == 3; }));
  EXPECT_FALSE(first.ClosedWithin(3000)) << "the connection of the phone's call was closed as idle";

  TcpPhone second(sp);
  ASSERT_TRUE(second.Connected());
  const std::string refresh = Again(reg, 3);
  second.Send(refresh);
  const std::string challenge = second.RecvMatching("SIP/2.0 401", 3000, "natreg");
  ASSERT_NE(challenge, "");
  second.Send(WithCredentials(refresh, challenge, sp));
  const std::string probe = second.RecvMatching("OPTIONS", 8000, "natcall");
  ASSERT_NE(probe, "") << "the call is not asked on the phone's connection";
  second.Send(ResponseTo(probe, "200 OK"));
  ASSERT_NE(second.RecvMatching("SIP/2.0 200", 8000, "natreg"), "");
  EXPECT_FALSE(second.ClosedWithin(2500)) << "the registration's connection was closed as idle";
  EXPECT_EQ(Ext0Status(), 3);
  EXPECT_LT(Expect(SP_EVCLASS_TELE, SP_TELE_ONHOOK, 0, 0), 0);
  second.Send(OverTcp(InDialog("BYE", answered, phonePort_, sp, "natcall", 2)));
  EXPECT_NE(second.RecvMatching("SIP/2.0 200", 3000, "Call-ID: natcall@"), "");
}

// The phone's offer of PCMU and PCMA is answered with those two alone; it holds the call: the
// re-INVITE's send-only PCMU is answered receive-only with PCMU alone.
TEST_F(CallsE2e, HoldAnsweredReceiveOnlyWithTheOfferedFormat) {
  ASSERT_TRUE(Start({Phone("101")}));
  EXPECT_EQ(RunSipp(Sipp("phone_call_hold.xml", phonePort_, "101", {{"called", "200"}}, env_.port())), 0);
}

}  // namespace
