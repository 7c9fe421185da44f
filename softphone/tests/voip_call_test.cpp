// The media session: what a start needs, the port fallback, the type of service and the three
// device requests, one pair of media threads at a time, and stopping.
#include "VoIPCall.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>

#include <array>

#include "CantivoSettings.h"
#include "RtpChannel.h"
#include "RtpSession.h"
#include "media_testlib.h"
#include "platform/audio/memory_backend.h"
#include "temp_registry.h"
#include "test_ports.h"

namespace {

using mediatest::WaitFor;

// Test fixture that holds a temporary registry and an in-memory audio backend with one input,
// "mic", and one output, "spk". ScopedBackend installs that backend while the fixture lives.
struct Devices {
  vxtest::TempRegistry registry;
  std::shared_ptr<platform::audio::MemoryBackend> backend =
      std::make_shared<platform::audio::MemoryBackend>(std::vector<std::string>{"mic"},
                                                       std::vector<std::string>{"spk"});
  platform::audio::ScopedBackend scoped{backend};
};

// Fake device that counts Open and Close calls and keeps each Control request's code and 12-byte
// block in call order. Open returns the flag given to the constructor.
class RecordingQos final : public IQosDevice {
 public:
  explicit RecordingQos(bool opens) : opens_(opens) {}
  bool Open(int) override {
    ++openCalls;
    return opens_;
  }
  uint32_t Handle() const override { return 7; }
  bool Control(uint32_t code, uint8_t block[12]) override {
    std::array<uint8_t, 12> b{};
    // Copies the block into the record so the test checks the bytes as they were at the time of
    // the call.
    std::copy(block, block + 12, b.begin());
    requests.emplace_back(code, b);
    return true;
  }
  void Close() override { ++closeCalls; }
  int32_t LastError() const override { return 2; }

  int openCalls = 0;
  int closeCalls = 0;
  std::vector<std::pair<uint32_t, std::array<uint8_t, 12>>> requests;

 private:
  bool opens_;
};

// RTCP ports are the RTP port plus one; for example, 31000 gives 31001. A port of 0 stays 0, so
// the port-0 fallback and the missing-port case can both be expressed.
cantivo::MediaSetup MediaFor(const char* local, uint16_t localPort, const char* remote, uint16_t remotePort) {
  cantivo::MediaSetup s;
  s.localAddr = inet_addr(local);
  s.localRtpPort = localPort;
  s.localRtcpPort = localPort == 0 ? 0 : static_cast<uint16_t>(localPort + 1);
  s.remoteAddr = inet_addr(remote);
  s.remoteRtpPort = remotePort;
  s.remoteRtcpPort = remotePort == 0 ? 0 : static_cast<uint16_t>(remotePort + 1);
  s.txCodecType = 4;
  s.rxCodecType = 4;
  return s;
}

// Returns the locally bound port in host order. A failed getsockname is not checked.
uint16_t BoundPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A port p such that p and p + 1 are free (on `addr` too) and reserved for the process: the call
// binds them itself.
uint16_t FreePortPair(const char* /*addr*/) { return vxtest::ReservePorts(2); }

// Returns -1 if getsockopt fails to read IP_TOS.
int Tos(int fd) {
  int tos = -1;
  socklen_t len = sizeof tos;
  getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len);
  return tos;
}

TEST(VoIPCall, AStartWithoutAddressOrPortOpensNothing) {
  Devices devices;
  struct Row {
    const char* name;
    cantivo::MediaSetup setup;
  };
  const Row rows[] = {
      {"remote 0.0.0.0", MediaFor("127.0.0.61", 31000, "0.0.0.0", 6000)},
      {"remote port 0", MediaFor("127.0.0.61", 31000, "127.0.0.62", 0)},
      {"no local address", MediaFor("0.0.0.0", 31000, "127.0.0.62", 6000)},
  };
  // Each row leaves out exactly one of remote address, remote port or local address. In every
  // case, a failed start must leave no sockets, no session, no stream threads and an unopened
  // device.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto qos = std::make_unique<RecordingQos>(true);
    // The raw pointer stays valid after ownership moves into the call, for as long as `call`
    // lives.
    RecordingQos* q = qos.get();
    VoIPCall call(nullptr, std::move(qos));
    call.Prepare(row.setup);
    EXPECT_EQ(call.StartAudio(), E_FAIL);
    EXPECT_EQ(call.RtpSocket(), -1);
    EXPECT_EQ(call.RtcpSocket(), -1);
    EXPECT_EQ(call.Session(), nullptr);
    EXPECT_EQ(CMediaStream::Running(), 0);
    EXPECT_EQ(q->openCalls, 0);
  }
}

// Resets the TOS byte to 0 at the end so later tests in the process do not inherit 0xB8.
TEST(VoIPCall, PortZeroBinds49150And49151AndOnlyTheRtpSocketCarriesTheTos) {
  Devices devices;
  cantivo::SetTosByte(0xB8);
  VoIPCall call(nullptr);
  call.Prepare(MediaFor("127.0.0.61", 0, "127.0.0.62", 6000));
  ASSERT_EQ(call.StartAudio(), S_OK);
  EXPECT_EQ(BoundPort(call.RtpSocket()), VoIPCall::kFallbackRtpPort);
  EXPECT_EQ(BoundPort(call.RtcpSocket()), VoIPCall::kFallbackRtcpPort);
  EXPECT_EQ(Tos(call.RtpSocket()), 0xB8);
  EXPECT_EQ(Tos(call.RtcpSocket()), 0);
  EXPECT_EQ(call.StopAudio(), 0);
  EXPECT_EQ(call.StopRTP(), 0);
  cantivo::SetTosByte(0);
}

TEST(VoIPCall, TheDeviceGetsItsThreeRequestsOrNoneWhenItWillNotOpen) {
  Devices devices;
  cantivo::SetTosByte(0x2E);
  {
    auto qos = std::make_unique<RecordingQos>(true);
    RecordingQos* q = qos.get();
    VoIPCall call(nullptr, std::move(qos));
    const uint16_t port = FreePortPair("127.0.0.61");
    call.Prepare(MediaFor("127.0.0.61", port, "127.0.0.62", 6000));
    ASSERT_EQ(call.StartAudio(), S_OK);
    using Block = std::array<uint8_t, 12>;
    // The port goes into the blocks low byte first; for example, port 0x7A12 gives lo 0x12 and hi
    // 0x7A.
    const auto lo = static_cast<uint8_t>(port);
    const auto hi = static_cast<uint8_t>(port >> 8);
    const std::vector<std::pair<uint32_t, Block>> expected = {
        {0x0012C804, Block{0, 0, 0, 0, lo, hi, 0, 0, lo, hi, 0, 0}},  // the RTP port, twice
        {0x0012C800, Block{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {0x0012C80C, Block{0x2E, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    // Order matters: the vector comparison checks the codes, their sequence and every byte of each
    // block.
    EXPECT_EQ(q->requests, expected);
    call.StopAudio();
    // Stopping the audio closes the device exactly once.
    EXPECT_EQ(q->closeCalls, 1);
  }
  {
    auto qos = std::make_unique<RecordingQos>(false);
    RecordingQos* q = qos.get();
    VoIPCall call(nullptr, std::move(qos));
    // In this case the device refuses to open, so Open is tried once, no Control request follows,
    // and the start still succeeds.
    call.Prepare(MediaFor("127.0.0.61", FreePortPair("127.0.0.61"), "127.0.0.62", 6000));
    EXPECT_EQ(call.StartAudio(), S_OK);  // the media run without it
    EXPECT_EQ(q->openCalls, 1);
    EXPECT_TRUE(q->requests.empty());
    // Two running streams is the count this test waits for once media is up.
    EXPECT_TRUE(WaitFor([] { return CMediaStream::Running() == 2; }));
  }
  // Both calls have left scope, so destroying a VoIPCall must leave no media stream running.
  EXPECT_EQ(CMediaStream::Running(), 0);
  cantivo::SetTosByte(0);
}

TEST(VoIPCall, ASecondStartReplacesTheMediaAndStoppingTwiceIsHarmless) {
  Devices devices;
  VoIPCall call(nullptr);
  const uint16_t port = FreePortPair("127.0.0.61");
  call.Prepare(MediaFor("127.0.0.61", port, "127.0.0.62", 6000));
  ASSERT_EQ(call.StartAudio(), S_OK);
  ASSERT_TRUE(WaitFor([] { return CMediaStream::Running() == 2; }));
  // A second start while media runs must still end with one session, two streams, and the same RTP
  // port bound.
  ASSERT_EQ(call.StartAudio(), S_OK);
  EXPECT_NE(call.Session(), nullptr);
  ASSERT_TRUE(WaitFor([] { return CMediaStream::Running() == 2; }));
  EXPECT_EQ(BoundPort(call.RtpSocket()), port);
  EXPECT_EQ(call.StopAudio(), 0);
  EXPECT_EQ(call.RtpSocket(), -1);
  EXPECT_EQ(call.StopAudio(), 0);  // nothing left to stop
  EXPECT_EQ(call.StopRTP(), 0);
  EXPECT_EQ(CMediaStream::Running(), 0);
  EXPECT_EQ(call.Session(), nullptr);
  // Repeated StopRTP after everything is down still returns 0.
  EXPECT_EQ(call.StopRTP(), 0);
}

}  // namespace
