// Whole calls with speech. sipp plays the PBX and streams spoken mu-law toward the core, which
// plays it into the paced file device while it sends its own captured speech to a peer that
// records it; tshark decodes what the core sent. A stream with known losses and jitter is
// measured by tshark and by the core; a stream whose timestamps step back, and one that changes
// its SSRC, play on. Two cores call each other over the loopback network.
// Each test has addresses of its own (127.0.0.5x, 127.0.0.7x) so that tests running side by side
// never meet.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>

#include "ARegistry.h"
#include "CantivoSettings.h"
#include "RtpTrace.h"
#include "cantivo_e2e.h"
#include "media_e2e.h"

namespace {

using namespace cantivo_e2e;
using mediae2e::Bytes;
using mediae2e::RunTool;

class MediaCall : public CoreTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"sox", "espeak-ng", "tshark"}) {
      if (!mediae2e::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (!e2e::HaveSipp()) GTEST_SKIP() << "sipp is not installed";
    CoreTest::SetUp();
    dir = registry_.dir();
    ASSERT_TRUE(mediae2e::MakeSpeech(dir, &speech));
    SetEnv("VX_AUDIO_BACKEND", "file");
    SetEnv("VX_AUDIO_SPEED", "1");
    // A statistics line every second.
    RegSetDwordAt(HKEY_CURRENT_USER, cantivo::kSettingsKey, cantivo::kRtpTrace, 1000);
  }

  void StartCore(const char* addr) {
    SetEnv("VX_CANTIVO_SIP_ADDR", addr);
    ASSERT_EQ(Start(), 0);
    ASSERT_TRUE(WaitLineReady());
  }
  void EchoOff() {
    sCantivoConfig c{};
    c.kind = CANTIVO_CONFIG_ECHO;
    ASSERT_EQ(api.SetConfig(c), 0);
  }

  // sipp at `addr` calls the core at `coreAddr` with the media template filled in.
  std::unique_ptr<e2e::Sipp> Pbx(const char* addr, const char* coreAddr, uint16_t mediaPort,
                                 const std::string& onAnswer, int talkMs) {
    std::string xml = ReadFile(std::string(SOFTPHONE_SIPP_DIR) + "pbx_media_template.xml");
    for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
             {"@MEDIA_PORT@", std::to_string(mediaPort)}, {"@ON_ANSWER@", onAnswer}, {"@TALK_MS@", std::to_string(talkMs)}}) {
      for (size_t at; (at = xml.find(key)) != std::string::npos;) xml.replace(at, key.size(), value);
    }
    const std::string scenario = dir + "/pbx_media.xml";
    std::ofstream(scenario) << xml;
    return std::make_unique<e2e::Sipp>(std::vector<std::string>{
        "-sf", scenario, "-t", "u1", "-i", addr, "-p", std::to_string(e2e::FreePort()), "-mi", addr, "-mp",
        std::to_string(e2e::FreePort()), "-m", "1", "-timeout", "60", "-timeout_error", "-recv_timeout", "30000",
        "-nostdin", "-nd", "-trace_err", "-error_file", "/dev/stderr",
        std::string(coreAddr) + ":" + std::to_string(sipPort)});
  }

  void AnswerAndWaitForTheEnd(e2e::Sipp& pbx, int ms) {
    ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_ALERTING)) << pbx.Output();
    ASSERT_EQ(api.AnswerCall(0), 0);
    ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_CONNECTED)) << pbx.Output();
    ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED, ms)) << pbx.Output();
    EXPECT_EQ(pbx.Wait(), 0) << pbx.Output();
  }

  // The core answers the PBX's call; returns once the core's media run (its first packet reached
  // the peer).
  void AnswerUntilTheMediaRun(e2e::Sipp& pbx, mediae2e::RecordingPeer& peer) {
    ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_ALERTING)) << pbx.Output();
    ASSERT_EQ(api.AnswerCall(0), 0);
    ASSERT_TRUE(mediatest::WaitFor([&] { return peer.RtpCount() > 0; }, 10000)) << pbx.Output();
  }
  // The statistics two lines after a stream the test sent, then the end of the call.
  void StatsToTheEnd(e2e::Sipp& pbx, cantivo::RtpStatsPayload* stats) {
    const size_t seen = rec.Stats().size();
    ASSERT_TRUE(mediatest::WaitFor([&] { return rec.Stats().size() >= seen + 2; }, 5000));
    *stats = LastStats();
    ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_RELEASED, 15000)) << pbx.Output();
    EXPECT_EQ(pbx.Wait(), 0) << pbx.Output();
  }

  cantivo::RtpStatsPayload LastStats() {
    const auto stats = rec.Stats();
    cantivo::RtpStatsPayload p{};
    if (!stats.empty()) std::memcpy(&p, stats.back().payload, sizeof p);
    return p;
  }

  // `sox FILE trim START LENGTH` into a new file, then its statistics.
  mediae2e::SoxStat StatOf(const std::string& path, double start, double length) {
    const std::string cut = path + ".cut.wav";
    RunTool({"sox", path, cut, "trim", std::to_string(start), std::to_string(length)}, dir);
    return mediae2e::Stat(cut, dir);
  }

  int SpeechMs() const { return static_cast<int>(speech.samples.size() / 8); }

  std::string dir;
  mediae2e::Speech speech;
  Recorder& rec = Recorder::Instance();
};

// What tshark says of a capture: its field lines, or its stream statistics.
std::vector<std::vector<std::string>> Fields(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> row;
    std::stringstream cells(line);
    std::string cell;
    while (std::getline(cells, cell, '|')) row.push_back(cell);
    if (!row.empty()) rows.push_back(row);
  }
  return rows;
}

struct StreamLine {
  int packets = -1;
  int lost = -1;
  double meanJitter = -1;
  bool problem = true;
};
// The one stream line of "-z rtp,streams".
StreamLine StreamOf(const std::string& text) {
  StreamLine s;
  std::istringstream in(text);
  std::string line;
  // Start and end time, source and destination address and port, SSRC, payload, packets, lost
  // (pct), min/mean/max delta,
  // min/mean/max jitter, problem.
  const std::regex row(
      R"(^\s*[\d.]+\s+[\d.]+\s+\S+\s+\d+\s+\S+\s+\d+\s+0x[0-9A-Fa-f]+\s+\S+\s+(\d+)\s+(-?\d+)\s+\([^)]*\)\s+[\d.]+\s+[\d.]+\s+[\d.]+\s+[\d.]+\s+([\d.]+)\s+[\d.]+\s*(X?)\s*$)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, row)) {
      s.packets = std::stoi(m[1]);
      s.lost = std::stoi(m[2]);
      s.meanJitter = std::stod(m[3]);
      s.problem = m[4] == "X";
    }
  }
  return s;
}

TEST_F(MediaCall, SippStreamsSpeechToTheCoreAndTsharkDecodesWhatTheCoreSends) {
  const char* kCore = "127.0.0.51";
  const char* kPbx = "127.0.0.52";
  const std::string heard = dir + "/heard.wav";
  SetEnv("VX_AUDIO_CAPTURE", speech.wav);
  SetEnv("VX_AUDIO_PLAYBACK", heard);
  mediae2e::RecordingPeer peer(kPbx);
  // sipp streams from a port of its own, not the one its SDP names: the peer's address is enough.
  RegSetDwordAt(HKEY_LOCAL_MACHINE, cantivo::kSettingsKey, cantivo::kRtpCheckSource, 1);
  StartCore(kCore);
  EchoOff();
  auto pbx = Pbx(kPbx, kCore, peer.port(), "<exec rtp_stream=\"" + speech.ulaw + ",1,0\"/>", SpeechMs() + 2000);
  AnswerAndWaitForTheEnd(*pbx, SpeechMs() + 15000);
  const cantivo::RtpStatsPayload stats = LastStats();
  ASSERT_EQ(api.Uninitialize(), 0);

  // What sipp streamed, as the core played it: its 20 ms packets, sample for sample and in their
  // order, but for what sipp sent before the core's sockets were open (it starts on the 200 OK)
  // and what the jitter buffer's three frames had to discard.
  const std::vector<int16_t> played = mediae2e::ReadWavSamples(heard);
  const mediae2e::Chunks chunks = mediae2e::FindChunks(speech.ulawDecoded, played, 160);
  const size_t sentChunks = speech.ulawDecoded.size() / 160;
  EXPECT_TRUE(chunks.inOrder);
  EXPECT_GE(chunks.found + 2, chunks.played) << chunks.found << " of " << chunks.played;
  EXPECT_GE(chunks.found, sentChunks * 85 / 100) << stats.discardedTotal << " discarded";
  const double seconds = speech.ulawDecoded.size() / 8000.0;
  const mediae2e::SoxStat playedStat = mediae2e::Stat(heard, dir);
  const mediae2e::SoxStat sourceStat = mediae2e::Stat(speech.wav, dir);
  EXPECT_GE(playedStat.seconds, 0.85 * seconds);
  EXPECT_LE(playedStat.seconds, seconds + 0.1);
  EXPECT_NEAR(mediae2e::Db(playedStat.rms / sourceStat.rms), 0.0, 1.0);
  EXPECT_EQ(stats.lostTotal, 0u);
  EXPECT_GE(stats.packetsReceived, static_cast<uint32_t>(0.9 * speech.ulawDecoded.size() / 160));

  // What the core sent, as tshark decodes it.
  mediae2e::PcapWriter pcap;
  std::vector<std::pair<uint16_t, Bytes>> rtp;
  for (const auto& d : peer.Taken()) {
    if (d.from != inet_addr(kCore)) continue;
    pcap.Add(d.micros, d.from, d.fromPort, peer.addr(), static_cast<uint16_t>(peer.port() + (d.rtcp ? 1 : 0)), d.bytes);
    if (!d.rtcp && d.bytes.size() > 12) rtp.emplace_back(ReadBe16(&d.bytes[2]), d.bytes);
  }
  const std::string capture = dir + "/sent.pcap";
  ASSERT_TRUE(pcap.Save(capture));
  const std::string decodeAs = "udp.port==" + std::to_string(peer.port()) + ",rtp";
  const std::string decodeRtcp = "udp.port==" + std::to_string(peer.port() + 1) + ",rtcp";
  const std::string packetText = RunTool({"tshark", "-r", capture, "-d", decodeAs, "-d", decodeRtcp, "-Y", "rtp", "-T",
                                       "fields", "-E", "separator=|", "-e", "rtp.version", "-e", "rtp.p_type", "-e",
                                       "rtp.seq", "-e", "rtp.timestamp", "-e", "rtp.ssrc", "-e", "rtp.marker"},
                                      dir)
                                  .out;
  const auto packets = Fields(packetText);
  ASSERT_GT(packets.size(), static_cast<size_t>(SpeechMs() / 30));
  for (size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(packets[i].size(), 6u) << packetText.substr(0, 2000);
    EXPECT_EQ(packets[i][0], "2");
    EXPECT_EQ(packets[i][1], "0");
    EXPECT_EQ(std::stoul(packets[i][2]), i + 1);
    EXPECT_EQ(std::stoul(packets[i][3]), 240 * (i + 1));
    EXPECT_EQ(packets[i][4], packets[0][4]);
    EXPECT_TRUE(packets[i][5] == "0" || packets[i][5] == "False") << packets[i][5];
  }
  const auto reports = Fields(RunTool({"tshark", "-r", capture, "-d", decodeAs, "-d", decodeRtcp, "-Y", "rtcp",
                                       "-T", "fields", "-E", "separator=|", "-e", "rtcp.pt", "-e", "rtcp.length",
                                       "-e", "rtcp.senderssrc", "-e", "rtcp.sdes.text"},
                                      dir)
                                  .out);
  ASSERT_GE(reports.size(), 2u);  // one at the start, then every 2.5 s
  bool withBlock = false;
  for (const auto& r : reports) {
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0], "200,202");
    EXPECT_TRUE(r[1] == "6,6" || r[1] == "12,6") << r[1];
    withBlock = withBlock || r[1] == "12,6";
    EXPECT_EQ(std::stoul(r[2], nullptr, 16), std::stoul(packets[0][4], nullptr, 16));
    EXPECT_EQ(r[3], "Norvane CANTIVO6");
  }
  EXPECT_TRUE(withBlock);  // once sipp's stream arrived
  const StreamLine stream =
      StreamOf(RunTool({"tshark", "-r", capture, "-d", decodeAs, "-q", "-z", "rtp,streams"}, dir).out);
  EXPECT_EQ(stream.packets, static_cast<int>(packets.size()));
  EXPECT_EQ(stream.lost, 0);
  EXPECT_FALSE(stream.problem);

  // Its payloads hold the speech the core captured.
  std::sort(rtp.begin(), rtp.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int16_t> sent;
  for (const auto& [seq, bytes] : rtp) {
    std::vector<int16_t> pcm(bytes.size() - 12);
    platform::audio::MuLawDecode(bytes.data() + 12, pcm.size(), pcm.data());
    sent.insert(sent.end(), pcm.begin(), pcm.end());
  }
  EXPECT_GE(mediae2e::ShareMatched(speech.samples, sent, 0.95), 0.9);
  EXPECT_NEAR(stats.packetsSent, packets.size(), 40);
}

TEST_F(MediaCall, LossAndJitterSeenByTheCoreMatchWhatTsharkComputes) {
  const char* kCore = "127.0.0.55";
  const char* kPbx = "127.0.0.56";
  mediae2e::RecordingPeer peer(kPbx);
  StartCore(kCore);
  auto pbx = Pbx(kPbx, kCore, peer.port(), "", 7000);
  ASSERT_NO_FATAL_FAILURE(AnswerUntilTheMediaRun(*pbx, peer));

  // 150 packets of 20 ms, three of them missing, each sent up to 8 ms early or late.
  mediae2e::PcapWriter pcap;
  std::mt19937 random(26);
  std::uniform_int_distribution<int> offset(-8000, 8000);
  const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  for (int seq = 1; seq <= 153; ++seq) {
    const int jitter = offset(random);
    if (seq >= 40 && seq <= 42) continue;
    std::this_thread::sleep_until(start + std::chrono::microseconds(20000 * seq + jitter));
    mediatest::RtpFields f;
    f.seq = static_cast<uint16_t>(seq);
    f.ts = 160u * static_cast<uint32_t>(seq);
    f.ssrc = 0x26262626;
    const Bytes b = mediatest::RtpBytes(f);
    peer.rtp().SendTo(b, 30000, inet_addr(kCore));
    pcap.Add(mediae2e::WallMicros(), peer.addr(), peer.port(), inet_addr(kCore), 30000, b);
  }
  // Two statistics lines after the last packet.
  cantivo::RtpStatsPayload stats{};
  ASSERT_NO_FATAL_FAILURE(StatsToTheEnd(*pbx, &stats));

  const std::string capture = dir + "/stream.pcap";
  ASSERT_TRUE(pcap.Save(capture));
  const StreamLine stream =
      StreamOf(RunTool({"tshark", "-r", capture, "-d", "udp.port==30000,rtp", "-q", "-z", "rtp,streams"}, dir).out);
  EXPECT_EQ(stream.packets, 150);
  EXPECT_EQ(stream.lost, 3);
  EXPECT_EQ(stats.packetsReceived, 150u);
  EXPECT_EQ(stats.lostTotal, 3u);
  EXPECT_GT(stream.meanJitter, 1.0);
  EXPECT_NEAR(stats.jitterMs, stream.meanJitter, 3.0);
  RecordProperty("tshark_mean_jitter_ms", std::to_string(stream.meanJitter));
  RecordProperty("core_jitter_ms", std::to_string(stats.jitterMs));
}

// The far end's timestamps step back by a second while its SSRC and sequence go on (a media
// relay that switches sources does this): what comes after the step plays. Five packets held
// back until the end come too late: the statistics count them as discarded (and not lost) at
// the next line, though nothing plays after them.
TEST_F(MediaCall, ATimestampStepBackPlaysOnAndLateDropsAreCountedAsTheyHappen) {
  const char* kCore = "127.0.0.71";
  const char* kPbx = "127.0.0.72";
  const std::string heard = dir + "/heard.wav";
  SetEnv("VX_AUDIO_PLAYBACK", heard);
  mediae2e::RecordingPeer peer(kPbx);
  StartCore(kCore);
  auto pbx = Pbx(kPbx, kCore, peer.port(), "", 8000);
  ASSERT_NO_FATAL_FAILURE(AnswerUntilTheMediaRun(*pbx, peer));

  // 100 packets of 20 ms, one sound before the step and another after it; 41 to 45 come last.
  constexpr uint8_t kBefore = 0xA0, kAfter = 0x30;
  auto packet = [](int seq) {
    mediatest::RtpFields f;
    f.seq = static_cast<uint16_t>(seq);
    f.ts = 100000u + 160u * static_cast<uint32_t>(seq) - (seq > 50 ? 8000u : 0u);
    f.ssrc = 0x71717171;
    f.fill = seq > 50 ? kAfter : kBefore;
    return mediatest::RtpBytes(f);
  };
  const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  for (int seq = 1; seq <= 100; ++seq) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * seq));
    if (seq < 41 || seq > 45) peer.rtp().SendTo(packet(seq), 30000, inet_addr(kCore));
  }
  std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * 101 + 300));
  for (int seq = 41; seq <= 45; ++seq) peer.rtp().SendTo(packet(seq), 30000, inet_addr(kCore));
  cantivo::RtpStatsPayload stats{};
  ASSERT_NO_FATAL_FAILURE(StatsToTheEnd(*pbx, &stats));
  ASSERT_EQ(api.Uninitialize(), 0);

  EXPECT_EQ(stats.packetsReceived, 100u);
  EXPECT_GE(stats.discardedTotal, 5u);  // and any the pool had to give up under load
  EXPECT_EQ(stats.lostTotal, 0u);
  const std::vector<int16_t> played = mediae2e::ReadWavSamples(heard);
  const auto count = [&](uint8_t code) {
    return std::count(played.begin(), played.end(), platform::audio::MuLawDecode(code)) / 160;
  };
  EXPECT_GE(count(kBefore), 40);
  EXPECT_GE(count(kAfter), 40);
}

// The peer restarts its stream mid-call from the same address and port: a new SSRC and sequence,
// the old SSRC silent from then on. After a few packets in sequence the new SSRC replaces the old
// one, and the rest of the speech is played.
TEST_F(MediaCall, ASourceThatChangesItsSsrcPlaysOn) {
  const char* kCore = "127.0.0.57";
  const char* kPbx = "127.0.0.58";
  const std::string heard = dir + "/heard.wav";
  SetEnv("VX_AUDIO_PLAYBACK", heard);
  mediae2e::RecordingPeer peer(kPbx);
  StartCore(kCore);
  EchoOff();
  const int packets = static_cast<int>(speech.ulawDecoded.size() / 160);
  auto pbx = Pbx(kPbx, kCore, peer.port(), "", 20 * packets + 3000);
  ASSERT_NO_FATAL_FAILURE(AnswerUntilTheMediaRun(*pbx, peer));

  std::vector<uint8_t> ulaw;
  platform::audio::ReadWholeFile(speech.ulaw, &ulaw);
  const int half = packets / 2;
  const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  for (int k = 0; k < packets; ++k) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * k));
    mediatest::RtpFields f;
    const bool restarted = k >= half;
    f.ssrc = restarted ? 0x5EC0AD00 : 0x0F125700;
    f.seq = static_cast<uint16_t>(restarted ? 40000 + (k - half) : 100 + k);
    f.ts = 160u * static_cast<uint32_t>(k + 1);
    Bytes b = mediatest::RtpBytes(f);
    std::memcpy(b.data() + 12, ulaw.data() + 160 * static_cast<size_t>(k), 160);
    peer.rtp().SendTo(b, 30000, inet_addr(kCore));
  }
  cantivo::RtpStatsPayload stats{};
  ASSERT_NO_FATAL_FAILURE(StatsToTheEnd(*pbx, &stats));
  ASSERT_EQ(api.Uninitialize(), 0);

  // Every packet but the first two of the new SSRC: its third in sequence takes over.
  EXPECT_EQ(stats.packetsReceived, static_cast<uint32_t>(packets - 2));
  // The second half of the speech, sent under the new SSRC, is heard.
  const std::vector<int16_t> secondHalf(speech.ulawDecoded.begin() + 160 * static_cast<long>(half),
                                        speech.ulawDecoded.begin() + 160 * static_cast<long>(packets));
  const mediae2e::Chunks chunks = mediae2e::FindChunks(secondHalf, mediae2e::ReadWavSamples(heard), 160);
  EXPECT_GE(chunks.found, static_cast<size_t>(packets - half) * 85 / 100) << chunks.found << " of " << packets - half;
}

TEST_F(MediaCall, TwoCoresTalkOverTheLoopbackNetwork) {
  const char* kCaller = "127.0.0.53";
  const char* kCallee = "127.0.0.54";
  const std::string heard = dir + "/heard-by-callee.wav";
  std::filesystem::create_directories(dir + "/callee/registry");
  std::filesystem::create_directories(dir + "/callee/data");
  const char* ns = std::getenv("VX_OBJECT_NAMESPACE");
  mediae2e::ChildCore callee({{"VX_REGISTRY_DIR", dir + "/callee/registry"},
                              {"VX_DATA_ROOT", dir + "/callee/data"},
                              {"VX_OBJECT_NAMESPACE", std::string(ns != nullptr ? ns : "") + "-callee"},
                              {"VX_CANTIVO_SIP_ADDR", kCallee},
                              {"VX_CANTIVO_SIP_PORT", "5060"},
                              {"VX_CANTIVO_SIP_PORT2", std::to_string(e2e::FreePort())},
                              {"VX_AUDIO_BACKEND", "file"},
                              {"VX_AUDIO_CAPTURE", ""},
                              {"VX_AUDIO_PLAYBACK", heard}});
  ASSERT_TRUE(callee.Running());
  callee.Send("init");
  ASSERT_TRUE(callee.WaitLine("init -> 0")) << callee.Output();
  callee.Send("sleep 800");  // its line takes calls half a second after the start
  callee.Send("get 4");
  ASSERT_TRUE(callee.WaitLine("value=")) << callee.Output();

  SetEnv("VX_AUDIO_CAPTURE", speech.wav);
  StartCore(kCaller);
  const std::string number = std::string("2002@") + kCallee;
  int32_t id = -1;
  ASSERT_EQ(api.MakeCall(static_cast<int32_t>(number.size()), number.c_str(), &id), 0);
  ASSERT_TRUE(callee.WaitLine("event=alerting")) << callee.Output();
  callee.Send("answer");
  ASSERT_TRUE(rec.WaitCallEvent(CANTIVO_CALL_CONNECTED));
  // Each side's re-INVITE starts the other's media.
  ASSERT_EQ(api.SendDigits("m", 1), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  callee.Send("digits m");
  ASSERT_TRUE(callee.WaitLine("digits -> 0")) << callee.Output();
  std::this_thread::sleep_for(std::chrono::milliseconds(SpeechMs() + 2000));
  ASSERT_EQ(api.DropCall(0), 0);
  ASSERT_TRUE(callee.WaitLine("event=released")) << callee.Output();
  ASSERT_EQ(api.Uninitialize(), 0);
  callee.Send("uninit");
  ASSERT_TRUE(callee.WaitLine("uninit -> 0")) << callee.Output();

  // The two cores agree on G.723.1 first: its speech keeps its envelope and its level, not its
  // waveform.
  const std::vector<int16_t> got = mediae2e::ReadWavSamples(heard);
  ASSERT_GT(got.size(), speech.samples.size() / 2);
  const mediae2e::Match m = mediae2e::BestLag(speech.samples, got, 8000);
  EXPECT_GT(m.envelope, 0.85) << "lag " << m.lag;
  const double start = std::max(0.0, -m.lag / 8000.0);
  const double length = speech.samples.size() / 8000.0 - std::max(0.0, m.lag / 8000.0);
  const mediae2e::SoxStat heardStat = StatOf(heard, start, length);
  const mediae2e::SoxStat sourceStat =
      StatOf(speech.wav, std::max(0.0, m.lag / 8000.0), length);
  EXPECT_NEAR(mediae2e::Db(heardStat.rms / sourceStat.rms), 0.0, 3.0);
  EXPECT_GE(mediae2e::Stat(heard, dir).seconds, length);
  RecordProperty("lag_samples", std::to_string(m.lag));
  RecordProperty("envelope", std::to_string(m.envelope));
}

}  // namespace
