// The RTP channels on their threads with the in-memory sound device: what the transmit side
// sends for each codec, mute, the receive side's payload-type rule (and its decoder switch),
// and a sound device that cannot be opened.
#include "RtpChannel.h"

#include <gtest/gtest.h>

#include <thread>

#include "ARegistry.h"
#include "CantivoSettings.h"
#include "VoIPCall.h"
#include "media_testlib.h"
#include "softphone_fakes.h"
#include "platform/audio/memory_backend.h"
#include "temp_registry.h"

namespace {

using mediatest::Bytes;
using mediatest::Loopback;
using mediatest::RtpBytes;
using mediatest::RtpFields;
using mediatest::UdpPeer;
using mediatest::WaitFor;

// A session on 127.0.0.1 whose peer is `peer`, owned by a media session that is not started
// (it gives the echo state and the mute), with the memory sound devices "mic" and "spk".
struct Bench {
  explicit Bench(bool echo = false) {
    cantivo::MediaSetup setup;
    setup.echoEnable = echo ? 1 : 0;
    owner.Prepare(setup);
    session.SetAddresses(Loopback(), rtp.port(), rtcp.port(), Loopback(), peerRtp.port(), peerRtcp.port());
    session.SetSockets(rtp.fd(), rtcp.fd());
    session.SetOwner(&owner);
  }
  // Runs `channel` for `codecType` on its own thread.
  void Start(CRTPChannel& channel, int32_t codecType) {
    threads.emplace_back([&channel, codecType, this] { results.push_back(channel.Run(codecType)); });
  }
  void StopAll(std::initializer_list<CRTPChannel*> channels) {
    session.Stop();
    for (CRTPChannel* c : channels) c->Stop();
    for (auto& t : threads) t.join();
    threads.clear();
  }

  vxtest::TempRegistry registry;
  std::shared_ptr<platform::audio::MemoryBackend> devices =
      std::make_shared<platform::audio::MemoryBackend>(std::vector<std::string>{"mic"},
                                                       std::vector<std::string>{"spk"});
  platform::audio::ScopedBackend scoped{devices};
  sptest::BareCallMgr manager;  // its mute state
  VoIPCall owner{&manager};
  UdpPeer rtp, rtcp, peerRtp, peerRtcp;
  CRTPSession session;
  std::vector<std::thread> threads;
  std::vector<HRESULT> results;
};

TEST(RtpChannel, TransmitSendsOnePacketPerBlockForEachCodec) {
  struct Row {
    int32_t codecType;
    int pt;
    size_t payload;  // bytes per packet (G.723.1: a 24- or 20-byte frame)
    uint32_t step;   // timestamp step = samples per block
  };
  for (const Row& row : {Row{4, 0, 240, 240}, Row{9, 4, 24, 240}, Row{11, 18, 10, 80}}) {
    SCOPED_TRACE(row.codecType);
    CRTPSession::ForgetLastReport();
    Bench bench;
    CRTPChannel tx(CRTPChannel::kTransmit, &bench.session);
    bench.Start(tx, row.codecType);
    std::vector<int16_t> speech(row.step * 3);
    for (size_t i = 0; i < speech.size(); ++i) speech[i] = static_cast<int16_t>((i * 937) % 8000 - 4000);
    bench.devices->PushCaptureSamples("mic", speech);
    for (uint16_t k = 1; k <= 3; ++k) {
      const Bytes p = bench.peerRtp.Receive(5000);
      ASSERT_GE(p.size(), 12u);
      if (row.codecType == 9) {
        EXPECT_TRUE(p.size() == 12 + 24 || p.size() == 12 + 20) << p.size();
      } else {
        EXPECT_EQ(p.size(), 12 + row.payload);
      }
      EXPECT_EQ(p[1], row.pt);
      EXPECT_EQ(ReadBe16(&p[2]), k);
      EXPECT_EQ(ReadBe32(&p[4]), row.step * k);
    }
    bench.StopAll({&tx});
    EXPECT_EQ(bench.results, std::vector<HRESULT>{S_OK});
  }
}

TEST(RtpChannel, MutedSendsNothingAndTheTimestampWaits) {
  Bench bench;
  CRTPChannel tx(CRTPChannel::kTransmit, &bench.session);
  bench.manager.SetMute(1);
  bench.Start(tx, 4);
  bench.devices->PushCaptureSamples("mic", std::vector<int16_t>(240, 1000));
  // Time enough for the block to be read and sent, were the call not muted.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(bench.session.Counters().packetsSent, 0u);
  EXPECT_TRUE(bench.peerRtp.Receive(50).empty());
  bench.manager.SetMute(0);
  bench.devices->PushCaptureSamples("mic", std::vector<int16_t>(240, 1000));
  for (uint32_t k = 1; k <= 2; ++k) {
    const Bytes p = bench.peerRtp.Receive(5000);
    ASSERT_EQ(p.size(), 252u);
    EXPECT_EQ(ReadBe32(&p[4]), 240 * k);
  }
  bench.StopAll({&tx});
}

TEST(RtpChannel, AnotherPayloadTypeIsIgnoredSevenTimesAndTakenOverWithItsDecoderOnTheEighth) {
  Bench bench;
  // Without a jitter buffer every packet goes to the channel as it arrives.
  ASSERT_EQ(RegSetDwordAt(HKEY_LOCAL_MACHINE, cantivo::kSettingsKey, cantivo::kRtpMaxDelay, 0), 0);
  CRTPChannel rx(CRTPChannel::kReceive, &bench.session);
  bench.Start(rx, 4);
  uint16_t seq = 1;
  auto send = [&](int pt, size_t payload) {
    RtpFields f;
    f.seq = seq;
    f.ts = 240u * seq;
    f.pt = pt;
    f.payload = payload;
    ++seq;
    bench.peerRtp.SendTo(RtpBytes(f), bench.rtp.port());
  };
  for (int i = 0; i < 7; ++i) send(18, 10);
  send(0, 240);  // the expected type: played, and the count starts again
  ASSERT_TRUE(bench.devices->WaitForWrites("spk", 1, 5000));
  for (int i = 0; i < 8; ++i) send(18, 10);
  ASSERT_TRUE(bench.devices->WaitForWrites("spk", 2, 5000));
  EXPECT_EQ(rx.PayloadType(), 18);
  // Telephone events are never taken over, however many arrive.
  for (int i = 0; i < 12; ++i) send(101, 4);
  send(18, 20);  // two G.729 frames
  ASSERT_TRUE(bench.devices->WaitForWrites("spk", 4, 5000));
  bench.StopAll({&rx});
  EXPECT_EQ(bench.devices->WriteSizes("spk"), (std::vector<uint32_t>{480, 160, 160, 160}));
  EXPECT_EQ(rx.PayloadType(), 18);
}

TEST(RtpChannel, ASoundDeviceThatWillNotOpenIsReportedOncePerChannel) {
  Bench bench;
  mediatest::Notifications notes;
  bench.devices->FailOpen("mic", 2);
  bench.devices->FailOpen("spk", 2);
  CRTPChannel tx(CRTPChannel::kTransmit, &bench.session);
  CRTPChannel rx(CRTPChannel::kReceive, &bench.session);
  bench.Start(tx, 4);
  for (auto& t : bench.threads) t.join();
  bench.threads.clear();
  bench.Start(rx, 11);
  for (auto& t : bench.threads) t.join();
  bench.threads.clear();
  EXPECT_EQ(bench.results, (std::vector<HRESULT>{CRTPChannel::kInitFailed, CRTPChannel::kInitFailed}));
  const auto device = notes.OfCode(CANTIVO_NOTIFY_DEVICE);
  ASSERT_EQ(device.size(), 2u);
  for (const sCantivoNotify& n : device) {
    EXPECT_EQ(n.payload[0], CANTIVO_DEVICE_AUDIO);
    for (int i = 1; i < 12; ++i) EXPECT_EQ(n.payload[i], 0);
  }
  // An unknown codec type starts nothing.
  CRTPChannel bad(CRTPChannel::kTransmit, &bench.session);
  EXPECT_EQ(bad.Run(7), E_FAIL);
  EXPECT_EQ(notes.OfCode(CANTIVO_NOTIFY_DEVICE).size(), 2u);
}

}  // namespace
