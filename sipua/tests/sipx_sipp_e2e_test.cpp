// The user-agent library against sipp on loopback: registration with digest, refresh and
// unregistration; an incoming call accepted from inside the listener, answered, held and resumed
// by the far end and ended by it; an outgoing call with speech, DTMF, hold, resume, a blind
// transfer and our hang-up; an offered call refused from inside the listener. The listener events
// are checked in order.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/backend.h"
#include "platform/audio/file_backend.h"
#include "platform/audio/wav.h"
#include "sip_e2e_owner.h"
#include "sipua/sipx.h"

namespace {

using namespace sipua;

struct Event {
  bool line;
  uint32_t handle;
  int32_t major;
  int32_t minor;
  bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << (e.line ? "line " : "call ") << e.major << "/" << e.minor;
}

// The listeners' record; what a listener does to the library is set by the test.
class Recorder {
 public:
  static void OnLine(SIPX_LINE line, int32_t event, void* data) {
    static_cast<Recorder*>(data)->Add({true, line, event, 0});
  }
  static void OnCall(SIPX_CALL call, SIPX_LINE, int32_t major, int32_t minor, void* data) {
    auto* self = static_cast<Recorder*>(data);
    std::function<void(SIPX_CALL, int32_t)> action;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      action = self->onCall_;
    }
    if (action) action(call, major);
    self->Add({false, call, major, minor});
  }
  // What the call listener does before it records an event.
  void OnCallDo(std::function<void(SIPX_CALL, int32_t)> action) {
    std::lock_guard<std::mutex> lock(mu_);
    onCall_ = std::move(action);
  }

  bool WaitFor(const Event& e, int ms = 15000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [&] { return std::count(events_.begin(), events_.end(), e) > 0; });
  }
  // Waits for the `n`-th appearance of the event.
  bool WaitForCount(const Event& e, int n, int ms = 15000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [&] { return std::count(events_.begin(), events_.end(), e) >= n; });
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  void Add(const Event& e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      events_.push_back(e);
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::function<void(SIPX_CALL, int32_t)> onCall_;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class SipxSipp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
    char pattern[] = "/tmp/vx_sipx.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    platform::audio::FileBackendConfig audio;
    audio.playbackPath = dir_ + "/played.wav";
    backend_ = std::make_unique<platform::audio::ScopedBackend>(platform::audio::MakeFileBackend(audio));
    // Our RTP and RTCP ports (even and the next), then sipp's and its media port.
    rtpPort_ = vxtest::ReserveRtpPorts();
    uaPort_ = e2e::FreePort();
    sippPort_ = e2e::FreePort();
    mediaPort_ = e2e::FreePort();
    ua_ = CreateSipUa();
    ASSERT_EQ(ua_->sipxInitialize(&inst_, uaPort_, -1, -1, rtpPort_, 32, "SP8100-ST", "127.0.0.1", true),
              kSipxSuccess);
    ASSERT_NE(inst_, 0u);
    const std::string server = "127.0.0.1:" + std::to_string(sippPort_);
    EXPECT_EQ(ua_->sipxConfigSetOutboundProxy(inst_, server.c_str()), kSipxSuccess);
    EXPECT_EQ(ua_->sipxConfigEnableRport(inst_, true), kSipxSuccess);
    EXPECT_EQ(ua_->sipxConfigSetUserAgentName(inst_, "1.0.1.15 Build20110114", true), kSipxSuccess);
    EXPECT_EQ(ua_->sipxLineAdd(inst_, ("sip:2001@" + server).c_str(), &line_, 0), kSipxSuccess);
    EXPECT_EQ(ua_->sipxLineListenerAdd(inst_, &Recorder::OnLine, &rec_), kSipxSuccess);
    EXPECT_EQ(ua_->sipxListenerAdd(inst_, &Recorder::OnCall, &rec_), kSipxSuccess);
  }

  void TearDown() override {
    if (ua_ != nullptr && inst_ != 0) {
      ua_->sipxListenerRemove(inst_, &Recorder::OnCall, &rec_);
      ua_->sipxLineListenerRemove(inst_, &Recorder::OnLine, &rec_);
      ua_->sipxLineRemove(line_);
      EXPECT_EQ(ua_->sipxUnInitialize(inst_), kSipxSuccess);
    }
    ua_.reset();
    backend_.reset();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // sipp with `scenario` (a file of the test data, or a path), toward the library unless it serves.
  std::unique_ptr<e2e::Sipp> RunSipp(const std::string& scenario, bool callsUs) {
    std::vector<std::string> args = {"-sf", scenario.front() == '/' ? scenario : std::string(SIPX_SIPP_DIR) + scenario,
                                     "-t", "u1", "-i", "127.0.0.1", "-p", std::to_string(sippPort_), "-mp",
                                     std::to_string(mediaPort_), "-m", "1", "-timeout", "30", "-timeout_error",
                                     "-recv_timeout", "10000", "-nostdin", "-nd", "-nr", "-trace_err",
                                     "-error_file", "/dev/stderr", "-trace_msg", "-message_file",
                                     dir_ + "/messages.log"};
    if (callsUs) args.push_back("127.0.0.1:" + std::to_string(uaPort_));
    auto sipp = std::make_unique<e2e::Sipp>(args);
    if (!callsUs) {
      EXPECT_TRUE(sipp->WaitListening(sippPort_)) << sipp->Output();
    }
    return sipp;
  }

  // The control's way with an incoming call: the offer is accepted from inside the listener while
  // sipp runs `scenario` toward the library. The call once it alerts; 0 when none did.
  SIPX_CALL AcceptedIncoming(std::unique_ptr<e2e::Sipp>& sipp, const std::string& scenario) {
    rec_.OnCallDo([this](SIPX_CALL call, int32_t major) {
      if (major == kCallEventOffering) {
        EXPECT_EQ(ua_->sipxCallAccept(call, nullptr), kSipxSuccess);
      }
    });
    sipp = RunSipp(scenario, true);
    SIPX_CALL alerting = 0;
    e2e::Eventually(
        [&] {
          for (const Event& e : rec_.Events())
            if (e.major == kCallEventAlerting) alerting = e.handle;
          return alerting != 0;
        },
        15000);
    return alerting;
  }

  std::string DirList() {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) out += e.path().string() + "\n";
    return out;
  }
  // What sipp exchanged, for the message of a failure.
  std::string Messages() { return ReadText(dir_ + "/messages.log"); }

  std::vector<Event> CallEvents(SIPX_CALL call) {
    std::vector<Event> out;
    for (const Event& e : rec_.Events()) {
      if (!e.line && e.handle == call) out.push_back(e);
    }
    return out;
  }

  std::string dir_;
  std::unique_ptr<platform::audio::ScopedBackend> backend_;
  uint16_t uaPort_ = 0, sippPort_ = 0, mediaPort_ = 0, rtpPort_ = 0;
  std::unique_ptr<SipUa> ua_;
  SIPX_INST inst_ = 0;
  SIPX_LINE line_ = 0;
  Recorder rec_;
};

TEST_F(SipxSipp, RegistersWithDigestRefreshesAndUnregistersOnRemoval) {
  EXPECT_EQ(ua_->sipxConfigSetRegisterExpiration(inst_, 2), kSipxSuccess);
  auto sipp = RunSipp("registrar.xml", false);
  EXPECT_EQ(ua_->sipxLineAddCredential(line_, "2001", "secret", "sipx.test"), kSipxSuccess);
  ASSERT_EQ(ua_->sipxLineRegister(line_, true), kSipxSuccess);
  ASSERT_TRUE(rec_.WaitForCount({true, line_, kLineEventRegistered, 0}, 2)) << sipp->Output();
  ASSERT_EQ(ua_->sipxLineRemove(line_), kSipxSuccess);
  ASSERT_TRUE(rec_.WaitFor({true, line_, kLineEventUnregistered, 0})) << sipp->Output();
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Output() << Messages();
  const std::vector<Event> expected = {{true, line_, kLineEventRegistered, 0},
                                       {true, line_, kLineEventRegistered, 0},
                                       {true, line_, kLineEventUnregistered, 0}};
  EXPECT_EQ(rec_.Events(), expected);
  EXPECT_EQ(ua_->sipxLineRemove(line_), kSipxInvalidArgs);  // gone with the answer
}

TEST_F(SipxSipp, IncomingCallIsAcceptedAnsweredHeldResumedAndEndedByTheFarEnd) {
  std::unique_ptr<e2e::Sipp> sipp;
  const SIPX_CALL call = AcceptedIncoming(sipp, "uac_call.xml");
  ASSERT_NE(call, 0u) << sipp->Output();
  char id[256] = {};
  ASSERT_EQ(ua_->sipxCallGetRemoteID(call, id, sizeof id), kSipxSuccess);
  EXPECT_EQ(std::string(id).rfind("\"Alice\" <sip:1001@127.0.0.1", 0), 0u) << id;
  ASSERT_EQ(ua_->sipxCallAnswer(call), kSipxSuccess);
  ASSERT_TRUE(rec_.WaitFor({false, call, kCallEventDisconnected, 0})) << sipp->Output();
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Output() << Messages();
  const std::vector<Event> expected = {
      {false, call, kCallEventNewCall, 0},
      {false, call, kCallEventOffering, 0},
      {false, call, kCallEventAlerting, 0},
      {false, call, kCallEventConnected, kCallMinorActive},
      {false, call, kCallEventConnected, kCallMinorInactive},
      {false, call, kCallEventConnected, kCallMinorActive},
      {false, call, kCallEventDisconnected, 0},
  };
  EXPECT_EQ(CallEvents(call), expected);
  SIPX_CALL gone = call;
  EXPECT_EQ(ua_->sipxCallDestroy(&gone), kSipxInvalidArgs);
  EXPECT_EQ(gone, 0u);
}

// Also: taking the listener off waits for a call of it that is under way.
TEST_F(SipxSipp, AnOfferRefusedFromTheListenerGetsItsStatusAndEnds) {
  std::atomic<int> inside{0};
  rec_.OnCallDo([&](SIPX_CALL call, int32_t major) {
    if (major == kCallEventOffering) {
      EXPECT_EQ(ua_->sipxCallReject(call, 400, "Bad Request"), kSipxSuccess);
    }
    if (major == kCallEventDisconnected) {
      inside = 1;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      inside = 2;
    }
  });
  auto sipp = RunSipp("uac_reject.xml", true);
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Output() << Messages();
  ASSERT_TRUE(e2e::Eventually([&] { return inside.load() != 0; })) << sipp->Output();
  ASSERT_EQ(ua_->sipxListenerRemove(inst_, &Recorder::OnCall, &rec_), kSipxSuccess);
  EXPECT_EQ(inside.load(), 2);
  EXPECT_EQ(ua_->sipxListenerRemove(inst_, &Recorder::OnCall, &rec_), kSipxInvalidArgs);
  const auto events = rec_.Events();
  const SIPX_CALL call = events[0].handle;
  const std::vector<Event> expected = {{false, call, kCallEventNewCall, 0},
                                       {false, call, kCallEventOffering, 0},
                                       {false, call, kCallEventDisconnected, 0}};
  EXPECT_EQ(events, expected);
}

// A REFER never answered is sent again on the doubling waits and given up after 64 x T1 (a short
// T1 here): no transfer event, and the call goes on to our hang-up.
TEST_F(SipxSipp, AnUnansweredReferIsResentThenGivenUp) {
  setenv("VX_SIPX_T1_MS", "20", 1);
  auto sipp = RunSipp("uas_refer_silent.xml", false);
  SIPX_CALL call = 0;
  ASSERT_EQ(ua_->sipxCallCreate(inst_, line_, &call), kSipxSuccess);
  ASSERT_EQ(ua_->sipxCallConnect(call, "sip:3002@127.0.0.1", 0, nullptr), kSipxSuccess);
  ASSERT_TRUE(rec_.WaitFor({false, call, kCallEventConnected, kCallMinorActive})) << sipp->Output();
  ASSERT_EQ(ua_->sipxCallBlindTransfer(call, "sip:3003@127.0.0.1"), kSipxSuccess);
  const auto refers = [&] {
    const std::string log = Messages();
    size_t n = 0;
    for (size_t at = log.find("REFER sip:"); at != std::string::npos; at = log.find("REFER sip:", at + 1)) ++n;
    return n;
  };
  // Sent at 0, resent at 20, 60, 140, 300, 620 and 1260 ms, given up at 1280 ms (a resend not given up
  // would come at 2540 ms).
  EXPECT_TRUE(e2e::Eventually([&] { return refers() == 7; }, 15000)) << Messages();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(refers(), 7u);
  unsetenv("VX_SIPX_T1_MS");
  const SIPX_CALL handle = call;
  ASSERT_EQ(ua_->sipxCallDestroy(&call), kSipxSuccess);
  ASSERT_TRUE(rec_.WaitFor({false, handle, kCallEventDisconnected, 0})) << sipp->Output();
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Output() << Messages();
  const std::vector<Event> expected = {
      {false, handle, kCallEventNewCall, 0},
      {false, handle, kCallEventConnected, kCallMinorActive},
      {false, handle, kCallEventDisconnected, 0},
  };
  EXPECT_EQ(CallEvents(handle), expected);
}

// The strength of `hz` in the samples against the strength of the samples as a whole.
double ToneShare(const std::vector<int16_t>& s, double hz) {
  double re = 0, im = 0, total = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const double w = 2 * M_PI * hz * static_cast<double>(i) / 8000.0;
    re += s[i] * std::cos(w);
    im += s[i] * std::sin(w);
    total += static_cast<double>(s[i]) * s[i];
  }
  if (total == 0) return 0;
  return 2 * (re * re + im * im) / (static_cast<double>(s.size()) * total);
}

// The loudest half second of the WAVE file `path` and its mean power; empty when the file cannot
// be read or is shorter.
std::vector<int16_t> LoudestHalfSecond(const std::string& path, double* power) {
  std::vector<uint8_t> bytes;
  platform::audio::WavInfo info;
  if (!platform::audio::ReadWholeFile(path, &bytes) || !platform::audio::ParseWav(bytes.data(), bytes.size(), &info)) {
    return {};
  }
  std::vector<int16_t> samples(info.dataBytes / 2);
  std::memcpy(samples.data(), bytes.data() + info.dataOffset, samples.size() * 2);
  constexpr size_t kWindow = 4000;
  if (samples.size() < kWindow) return {};
  size_t best = 0;
  double bestEnergy = -1;
  for (size_t at = 0; at + kWindow <= samples.size(); at += 400) {
    double energy = 0;
    for (size_t i = at; i < at + kWindow; ++i) energy += static_cast<double>(samples[i]) * samples[i];
    if (energy > bestEnergy) {
      bestEnergy = energy;
      best = at;
    }
  }
  *power = bestEnergy / kWindow;
  return {samples.begin() + static_cast<std::ptrdiff_t>(best), samples.begin() + static_cast<std::ptrdiff_t>(best + kWindow)};
}

TEST_F(SipxSipp, OutgoingCallWithSpeechTonesHoldTransferAndOurHangUp) {
  const std::string wav = dir_ + "/tone.wav";
  const std::string sox = "sox -q -n -r 8000 -c 1 -e a-law " + wav + " synth 2 sine 1000";
  ASSERT_EQ(std::system(sox.c_str()), 0);
  std::string scenario = ReadText(std::string(SIPX_SIPP_DIR) + "uas_call.xml");
  scenario.replace(scenario.find("@WAV@"), 5, wav);
  const std::string path = dir_ + "/uas_call.xml";
  std::ofstream(path) << scenario;
  auto sipp = RunSipp(path, false);

  SIPX_CALL call = 0;
  ASSERT_EQ(ua_->sipxCallCreate(inst_, line_, &call), kSipxSuccess);
  ASSERT_EQ(ua_->sipxCallConnect(call, "sip:3002@127.0.0.1", 0, nullptr), kSipxSuccess);
  ASSERT_TRUE(rec_.WaitFor({false, call, kCallEventConnected, kCallMinorActive})) << sipp->Output();
  // Speech: the far end's tone reaches the playback device.
  const std::string played = dir_ + "/played.wav";
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(played, ec);
        return !ec && size > 44 + 2 * 4000;
      },
      20000))
      << DirList();
  ASSERT_EQ(ua_->sipxCallStartTone(call, '5', true, true), kSipxSuccess);
  EXPECT_EQ(ua_->sipxCallStopTone(call), kSipxSuccess);
  EXPECT_EQ(ua_->sipxCallStartTone(call, 'x', true, true), kSipxInvalidArgs);
  // The key also sounds here: 770 and 1336 Hz, beside the call's sound on the same device.
  const std::string beep = dir_ + "/played-2.wav";
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        std::error_code ec;
        return std::filesystem::file_size(beep, ec) >= 44 + 2 * 800 && !ec;
      },
      5000))
      << DirList();
  {
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(platform::audio::ReadWholeFile(beep, &bytes));
    platform::audio::WavInfo info;
    ASSERT_TRUE(platform::audio::ParseWav(bytes.data(), bytes.size(), &info));
    std::vector<int16_t> tone(std::min<size_t>(info.dataBytes / 2, 800));
    std::memcpy(tone.data(), bytes.data() + info.dataOffset, tone.size() * 2);
    EXPECT_GT(ToneShare(tone, 770), 0.35);
    EXPECT_GT(ToneShare(tone, 1336), 0.35);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the INFO goes first
  ASSERT_EQ(ua_->sipxCallHold(call), kSipxSuccess);
  ASSERT_TRUE(rec_.WaitFor({false, call, kCallEventConnected, kCallMinorInactive})) << sipp->Output();
  ASSERT_EQ(ua_->sipxCallUnhold(call), kSipxSuccess);
  ASSERT_TRUE(rec_.WaitForCount({false, call, kCallEventConnected, kCallMinorActive}, 2)) << sipp->Output();
  EXPECT_EQ(ua_->sipxCallBlindTransfer(call, "sip:3003@127.0.0.1\r\nX: y"), kSipxInvalidArgs);
  ASSERT_EQ(ua_->sipxCallBlindTransfer(call, "sip:3003@127.0.0.1"), kSipxSuccess);
  ASSERT_TRUE(rec_.WaitFor({false, call, kCallEventTransfer, kCallMinorTransferInitiated})) << sipp->Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the far end's NOTIFY goes first
  const SIPX_CALL handle = call;
  ASSERT_EQ(ua_->sipxCallDestroy(&call), kSipxSuccess);
  EXPECT_EQ(call, 0u);
  ASSERT_TRUE(rec_.WaitFor({false, handle, kCallEventDisconnected, 0})) << sipp->Output();
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Output() << Messages();
  const std::vector<Event> expected = {
      {false, handle, kCallEventNewCall, 0},
      {false, handle, kCallEventConnected, kCallMinorActive},
      {false, handle, kCallEventConnected, kCallMinorInactive},
      {false, handle, kCallEventConnected, kCallMinorActive},
      {false, handle, kCallEventTransfer, kCallMinorTransferInitiated},
      {false, handle, kCallEventDisconnected, 0},
  };
  EXPECT_EQ(CallEvents(handle), expected);

  // The loudest half second holds the tone.
  double power = 0;
  const std::vector<int16_t> window = LoudestHalfSecond(played, &power);
  ASSERT_FALSE(window.empty());
  EXPECT_GT(power, 1000.0 * 1000.0);
  EXPECT_GT(ToneShare(window, 1000), 0.8);
}

// The far end re-INVITEs without an offer: the library answers with the call's session as the
// offer, takes the answer from the ACK, and the far end's tone is heard; the call stays up until
// the far end hangs up.
TEST_F(SipxSipp, AReinviteWithoutAnOfferIsAnsweredWithTheSessionAndTheCallGoesOn) {
  const std::string wav = dir_ + "/tone.wav";
  ASSERT_EQ(std::system(("sox -q -n -r 8000 -c 1 -e u-law " + wav + " synth 2 sine 1000").c_str()), 0);
  std::string scenario = ReadText(std::string(SIPX_SIPP_DIR) + "uac_reinvite_no_sdp.xml");
  for (size_t at; (at = scenario.find("@WAV@")) != std::string::npos;) scenario.replace(at, 5, wav);
  const std::string path = dir_ + "/uac_reinvite_no_sdp.xml";
  std::ofstream(path) << scenario;
  std::unique_ptr<e2e::Sipp> sipp;
  const SIPX_CALL call = AcceptedIncoming(sipp, path);
  ASSERT_NE(call, 0u) << sipp->Output();
  ASSERT_EQ(ua_->sipxCallAnswer(call), kSipxSuccess);
  ASSERT_TRUE(rec_.WaitFor({false, call, kCallEventDisconnected, 0})) << sipp->Output();
  EXPECT_EQ(sipp->Wait(), 0) << sipp->Output() << Messages();
  const std::vector<Event> expected = {
      {false, call, kCallEventNewCall, 0},
      {false, call, kCallEventOffering, 0},
      {false, call, kCallEventAlerting, 0},
      {false, call, kCallEventConnected, kCallMinorActive},
      {false, call, kCallEventDisconnected, 0},
  };
  EXPECT_EQ(CallEvents(call), expected);
  double power = 0;
  const std::vector<int16_t> window = LoudestHalfSecond(dir_ + "/played.wav", &power);
  ASSERT_FALSE(window.empty()) << DirList();
  EXPECT_GT(power, 1000.0 * 1000.0);
  EXPECT_GT(ToneShare(window, 1000), 0.8);
}

}  // namespace
