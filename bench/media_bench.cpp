// Figures of the softphone's media, measured in real time:
//  - a 30 s packet trace of 30 ms G.711 packets of ordinary sound (talk spurts, background noise
//    in the pauses) with 0/1/5 % loss and jitter of +-10/20/40 ms sent to a real RTP session,
//    through its jitter buffer and the receive channel into a sound device that plays in real
//    time, beside speexdsp's jitter buffer fed the same trace on a 30 ms playout clock: packets
//    never played, silence between the first and the last packet played, and added delay (over
//    the whole trace and over its second half), counted alike for both;
//  - the allocations per packet of the jitter buffer;
//  - the send pacing of the transmit thread (gaps between its packets) per codec;
//  - mouth to ear in loopback: two media sessions call each other through a sound device that
//    clicks once a second and hears when each click is played; also with the capture clock 0.1 %
//    fast, and for five minutes 1 % fast with noise in the pauses and over a continuous tone
//    (each quarter of the call apart; speexdsp beside it on simulated clocks); the media CPU per
//    call end, and the time StopAudio + StopRTP take.
// VX_BENCH_SECONDS sets the length of each loopback run (20 by default, 300 for the runs with
// sound; 600 for a soak).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <speex/speex_jitter.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "CantivoSettings.h"
#include "JitterBuffer.h"
#include "RtpChannel.h"
#include "RtpSession.h"
#include "VoIPCall.h"
#include "platform/audio/backend.h"
#include "platform/audio/g711.h"
#include "platform/audio/mmsystem.h"

// Every allocation of the process is counted, for the jitter buffer's figure. (The replaced
// operators pair malloc with free, which the compiler cannot see through.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> g_allocations{0};
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Seconds() {
  const char* v = std::getenv("VX_BENCH_SECONDS");
  const int s = v != nullptr ? std::atoi(v) : 0;
  return s > 0 ? s : 20;
}

// ---------------------------------------------------------------------------------------------
// Jitter buffer against speexdsp

struct TracePacket {
  uint16_t seq;
  uint32_t ts;
  double sendMs;
  double arriveMs;
};

// 30 s of packets: long enough for a buffer to settle.
constexpr int kTracePackets = 1000;

// `count` packets every 30 ms; each is lost with `lossPct` % and arrives `jitterMs` + U(-jitterMs,
// +jitterMs) ms after it was sent, so that jitter past 30 ms reorders.
std::vector<TracePacket> MakeTrace(int count, double lossPct, double jitterMs, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<TracePacket> t;
  for (int k = 1; k <= count; ++k) {
    const double send = 30.0 * k;
    const double arrive = send + jitterMs + (2 * u(random) - 1) * jitterMs;
    if (u(random) * 100 < lossPct) continue;
    t.push_back({static_cast<uint16_t>(k), 240u * static_cast<uint32_t>(k), send, arrive});
  }
  std::sort(t.begin(), t.end(), [](const TracePacket& a, const TracePacket& b) { return a.arriveMs < b.arriveMs; });
  return t;
}

struct JitterFigures {
  double unplayed = 0;      // packets of the trace never played
  double silenceMs = 0;     // gaps between the first and the last packet played
  double addedDelayMs = 0;    // mean of play start - send time, past the trace's own delay
  double settledDelayMs = 0;  // the same over the second half of the trace
  double played = 0;
  double late = 0;       // ours: dropped as too late
  double discarded = 0;  // ours: dropped as the pool ran out
};

double MinDelay(const std::vector<TracePacket>& trace) {
  double d = 1e9;
  for (const TracePacket& p : trace) d = std::min(d, p.arriveMs - p.sendMs);
  return d;
}

// ---------------------------------------------------------------------------------------------
// Ordinary sound: talk spurts of a voiced, speech-like signal (harmonics of a wandering pitch in
// syllables, around -20 dBFS) between pauses of background noise at -50 dBFS; `tone` gives a
// continuous tone instead (music on hold).

struct SoundSource {
  explicit SoundSource(uint32_t seed, bool tone = false) : random(seed), tone(tone) {}
  int16_t Next() {
    const double t = static_cast<double>(n++) / 8000;
    if (tone) return static_cast<int16_t>(3000 * std::sin(2 * M_PI * 440 * t) + Noise());
    if (left == 0) {
      talking = !talking;
      const double seconds = talking ? 0.4 + 1.6 * u(random) : 0.2 + 1.0 * u(random);
      left = static_cast<uint64_t>(seconds * 8000);
      spurt = 0;
    }
    --left;
    ++spurt;
    if (!talking) return static_cast<int16_t>(Noise());
    const double pitch = 120 + 40 * std::sin(2 * M_PI * t / 2);
    phase += 2 * M_PI * pitch / 8000;
    double v = 0;
    for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
    const double syllable = 0.55 - 0.45 * std::cos(2 * M_PI * 4 * static_cast<double>(spurt) / 8000);
    return static_cast<int16_t>(v * 3000 * syllable + Noise());
  }
  double Noise() { return gauss(random) * 104; }  // -50 dBFS

  std::mt19937 random;
  std::uniform_real_distribution<double> u{0, 1};
  std::normal_distribution<double> gauss{0, 1};
  bool tone;
  bool talking = false;
  uint64_t left = 0;
  uint64_t spurt = 0;
  uint64_t n = 0;
  double phase = 0;
};

// The sound devices of the benches: streams whose calls sleep on the real clock until a time
// past `t0` (false when interrupted first), and a backend with the capture device "mic" and the
// playback device "ear" whose streams a function opens (null: no such device).
class SleepingStream : public platform::audio::PcmStream {
 public:
  void Interrupt() override {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = true;
    cv_.notify_all();
  }
  void Resume() override {
    std::lock_guard<std::mutex> lock(mu_);
    interrupted_ = false;
  }
  void Finish(bool) override {}

 protected:
  bool SleepUntil(Clock::time_point t0, double ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return !cv_.wait_until(lock, t0 + std::chrono::microseconds(static_cast<int64_t>(ms * 1000)),
                           [&] { return interrupted_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool interrupted_ = false;
};

class BenchBackend final : public platform::audio::Backend {
 public:
  using Make = std::function<std::unique_ptr<platform::audio::PcmStream>(platform::audio::Direction)>;
  explicit BenchBackend(Make make) : make_(std::move(make)) {}
  std::string Name() const override { return "bench"; }
  std::vector<std::string> Devices(platform::audio::Direction d) override {
    return {d == platform::audio::Direction::kCapture ? "mic" : "ear"};
  }
  std::string DefaultDevice(platform::audio::Direction d) override { return Devices(d)[0]; }
  uint32_t Open(platform::audio::Direction d, const std::string&, const platform::audio::PcmFormat&,
                std::unique_ptr<platform::audio::PcmStream>* stream) override {
    *stream = make_(d);
    return *stream != nullptr ? 0 : MMSYSERR_BADDEVICEID;
  }

 private:
  Make make_;
};

// Each packet of the trace carries its number in its first three mu-law codes, taken from the
// 64 quietest ones, which the playback device reads back from what it plays.
struct PacketTag {
  PacketTag() {
    std::vector<std::pair<int, uint8_t>> quiet;
    for (int c = 0; c < 256; ++c) quiet.emplace_back(std::abs(platform::audio::MuLawDecode(static_cast<uint8_t>(c))), c);
    std::sort(quiet.begin(), quiet.end());
    for (const auto& q : quiet) {
      const int16_t v = platform::audio::MuLawDecode(q.second);
      if (codes.size() < 64 && index.find(v) == index.end()) {
        index[v] = static_cast<int>(codes.size());
        codes.push_back(q.second);
      }
    }
  }
  void Write(uint16_t seq, uint8_t* payload) const {
    payload[0] = codes[seq % 64];
    payload[1] = codes[(seq / 64) % 64];
    payload[2] = codes[(seq / 4096) % 64];
  }
  int Read(const int16_t* samples) const {
    int seq = 0;
    for (int i = 2; i >= 0; --i) {
      const auto at = index.find(samples[i]);
      if (at == index.end()) return -1;
      seq = seq * 64 + at->second;
    }
    return seq;
  }
  std::vector<uint8_t> codes;
  std::map<int16_t, int> index;
};

// The playback devices below play each write after what was written before, in real time, and
// take the next write while the last one still has kDeviceLeadMs to play (a sound card's own
// buffer): the time a writer takes to come back with more is no gap in the sound.
constexpr double kDeviceLeadMs = 20;

// A playback device that notes when each packet of the trace began to play.
struct TracePlayback {
  std::mutex mu;
  Clock::time_point t0;
  std::vector<std::pair<int, double>> started;  // packet, play start (ms since t0)
  double idleMs = 0;                            // the device waited for audio after its first packet
  double playEnd = -1;
};

class TraceStream final : public SleepingStream {
 public:
  TraceStream(TracePlayback& log, const PacketTag& tag) : log_(log), tag_(tag) {}
  int64_t Read(void*, uint32_t) override { return -1; }
  int64_t Write(const void* data, uint32_t frames) override {
    const double now = Ms(Clock::now() - log_.t0);
    double end = 0;
    {
      std::lock_guard<std::mutex> lock(log_.mu);
      const double start = std::max(now, log_.playEnd);
      const int seq = frames >= 3 ? tag_.Read(static_cast<const int16_t*>(data)) : -1;
      if (seq >= 0) {
        if (log_.playEnd >= 0 && !log_.started.empty()) log_.idleMs += start - log_.playEnd;
        log_.started.emplace_back(seq, start);
      }
      log_.playEnd = start + frames / 8.0;
      end = log_.playEnd;
    }
    return SleepUntil(log_.t0, end - kDeviceLeadMs) ? frames : 0;
  }

 private:
  TracePlayback& log_;
  const PacketTag& tag_;
};

// Delay of the packets played (play start - send time, past the trace's own least delay): the
// mean over all, and over the second half of the trace once the buffer has settled.
void Delays(const std::vector<std::pair<double, double>>& sendAndStart, double minDelay, double traceEndMs,
            JitterFigures* f) {
  double all = 0, settled = 0;
  int settledCount = 0;
  for (const auto& [send, start] : sendAndStart) {
    all += start - send;
    if (send >= traceEndMs / 2) {
      settled += start - send;
      ++settledCount;
    }
  }
  f->played = static_cast<double>(sendAndStart.size());
  f->addedDelayMs = f->played > 0 ? all / f->played - minDelay : 0;
  f->settledDelayMs = settledCount > 0 ? settled / settledCount - minDelay : 0;
}

// Ours through the real receive path: the trace's datagrams reach a CRTPSession's socket at
// their arrival times; the receive channel reads them through the session's jitter buffer,
// decodes them and plays them on its sound card channel into a device that plays in real time.
JitterFigures RunOurs(const std::vector<TracePacket>& trace) {
  auto udp = [](uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
  };
  static const PacketTag tag;
  // The packets' sound: 240 mu-law codes each, numbered.
  std::vector<std::vector<uint8_t>> payloads;
  {
    SoundSource sound(7);
    uint16_t last = 0;
    for (const TracePacket& p : trace) last = std::max(last, p.seq);
    payloads.resize(last + 1u);
    for (auto& payload : payloads) {
      payload.resize(240);
      for (uint8_t& code : payload) code = platform::audio::MuLawEncode(sound.Next());
    }
    for (size_t k = 0; k < payloads.size(); ++k) tag.Write(static_cast<uint16_t>(k), payloads[k].data());
  }
  TracePlayback playback;
  platform::audio::ScopedBackend scoped(
      std::make_shared<BenchBackend>([&](platform::audio::Direction d) -> std::unique_ptr<platform::audio::PcmStream> {
        if (d == platform::audio::Direction::kCapture) return nullptr;
        return std::make_unique<TraceStream>(playback, tag);
      }));
  uint16_t rtpPort = 0, rtcpPort = 0, peerPort = 0;
  const int rtp = udp(&rtpPort), rtcp = udp(&rtcpPort), peer = udp(&peerPort);
  JitterFigures f;
  {
    CRTPSession session;
    session.SetAddresses(inet_addr("127.0.0.1"), rtpPort, rtcpPort, inet_addr("127.0.0.1"), peerPort,
                         static_cast<uint16_t>(peerPort + 1));
    session.SetSockets(rtp, rtcp);
    CRTPChannel receiver(CRTPChannel::kReceive, &session);
    const auto t0 = Clock::now() + std::chrono::milliseconds(200);
    playback.t0 = t0;
    // The receive channel's thread at the priority its call gives it; the sender, which plays the
    // network, at the same, so that the machine's load does not move its packets.
    std::thread media;
    cantivo::StartThread(
        &media, cantivo::kThreadPriorityHighest,
        [](void* r) -> unsigned { return static_cast<unsigned>(static_cast<CRTPChannel*>(r)->Run(4)); }, &receiver);
    std::thread sender;
    auto send = [&] {
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = inet_addr("127.0.0.1");
      to.sin_port = htons(rtpPort);
      uint8_t b[12 + 240];
      for (const TracePacket& p : trace) {
        std::this_thread::sleep_until(t0 +
                                      std::chrono::microseconds(static_cast<int64_t>(p.arriveMs * 1000)));
        b[0] = 0x80;
        b[1] = 0;
        WriteBe16(b + 2, p.seq);
        WriteBe32(b + 4, p.ts);
        WriteBe32(b + 8, 0x12345678);
        std::memcpy(b + 12, payloads[p.seq].data(), 240);
        sendto(peer, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
    };
    cantivo::StartThread(
        &sender, cantivo::kThreadPriorityHighest, [](void* f) -> unsigned {
          (*static_cast<decltype(send)*>(f))();
          return 0;
        },
        &send);
    sender.join();
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(static_cast<int64_t>(trace.back().arriveMs + 500)));
    if (CRtpJitterBuffer* jb = session.JitterBuffer()) {
      f.late = jb->Late();
      f.discarded = jb->DiscardedTotal();
    }
    receiver.Stop();
    session.Stop();
    media.join();
    session.SetJitterBuffer(0, 0);  // its thread ends before the session is taken apart
  }
  close(rtp);
  close(rtcp);
  close(peer);
  std::lock_guard<std::mutex> lock(playback.mu);
  std::map<int, double> sendOf;
  double traceEnd = 0;
  for (const TracePacket& p : trace) {
    sendOf[p.seq] = p.sendMs;
    traceEnd = std::max(traceEnd, p.sendMs);
  }
  std::vector<std::pair<double, double>> played;
  std::set<int> seen;
  for (const auto& [seq, start] : playback.started) {
    const auto at = sendOf.find(seq);
    if (at == sendOf.end() || !seen.insert(seq).second) continue;
    played.emplace_back(at->second, start);
  }
  Delays(played, MinDelay(trace), traceEnd, &f);
  f.unplayed = static_cast<double>(trace.size()) - f.played;
  f.silenceMs = playback.idleMs;
  return f;
}

// speexdsp's buffer on a 30 ms playout clock that starts with the first arrival. Silence counts
// as ours does: the empty ticks between the first and the last packet played.
JitterFigures RunSpeex(const std::vector<TracePacket>& trace) {
  JitterBuffer* jb = jitter_buffer_init(240);
  JitterFigures f;
  std::vector<std::pair<double, double>> played;
  double pendingSilence = 0;
  double traceEnd = 0;
  for (const TracePacket& p : trace) traceEnd = std::max(traceEnd, p.sendMs);
  size_t next = 0;
  char data[240] = {};
  char out[2048];
  const double start = trace.front().arriveMs;
  const double endMs = trace.back().arriveMs + 500;
  for (double tick = start; tick <= endMs; tick += 30) {
    while (next < trace.size() && trace[next].arriveMs <= tick) {
      JitterBufferPacket p{};
      p.data = data;
      p.len = sizeof data;
      p.timestamp = trace[next].ts;
      p.span = 240;
      p.sequence = trace[next].seq;
      jitter_buffer_put(jb, &p);
      ++next;
    }
    JitterBufferPacket got{};
    got.data = out;
    got.len = sizeof out;
    spx_int32_t offset = 0;
    if (jitter_buffer_get(jb, &got, 240, &offset) == JITTER_BUFFER_OK) {
      played.emplace_back(30.0 * (got.timestamp / 240), tick);
      f.silenceMs += pendingSilence;
      pendingSilence = 0;
    } else if (!played.empty()) {
      pendingSilence += 30;
    }
    jitter_buffer_tick(jb);
  }
  jitter_buffer_destroy(jb);
  Delays(played, MinDelay(trace), traceEnd, &f);
  f.unplayed = static_cast<double>(trace.size()) - f.played;
  return f;
}

void JitterTrace(benchmark::State& state) {
  const double loss = static_cast<double>(state.range(0));
  const double jitter = static_cast<double>(state.range(1));
  const bool speex = state.range(2) != 0;
  const std::vector<TracePacket> trace = MakeTrace(kTracePackets, loss, jitter, 26);
  JitterFigures f;
  for (auto _ : state) f = speex ? RunSpeex(trace) : RunOurs(trace);
  state.counters["packets"] = static_cast<double>(trace.size());
  state.counters["unplayed"] = f.unplayed;
  state.counters["silence_ms"] = f.silenceMs;
  state.counters["added_delay_ms"] = f.addedDelayMs;
  state.counters["settled_delay_ms"] = f.settledDelayMs;
  if (!speex) {
    state.counters["late"] = f.late;
    state.counters["discarded"] = f.discarded;
  }
  state.SetLabel(speex ? "speexdsp" : "ours");
}
BENCHMARK(JitterTrace)
    ->ArgNames({"loss%", "jitter_ms", "speex"})
    ->ArgsProduct({{0, 1, 5}, {10, 20, 40}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Allocations per packet once the buffer runs: the source writes into the frames it is given
// and the reader copies into its own packet.
class InOrderSource final : public IRtpReceiver {
 public:
  bool ReceivePacket(CRTPPacket& packet, int) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return want_ > given_ || stop_; });
    if (stop_) return false;
    ++given_;
    uint8_t* b = packet.Buffer();
    b[0] = 0x80;
    b[1] = 0;
    WriteBe16(b + 2, static_cast<uint16_t>(given_));
    WriteBe32(b + 4, 240u * static_cast<uint32_t>(given_));
    WriteBe32(b + 8, 0x12345678);
    packet.SetPayloadLength(240);
    cv_.notify_all();
    return true;
  }
  void Give() {
    std::unique_lock<std::mutex> lock(mu_);
    ++want_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return given_ == want_; });
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t want_ = 0;
  uint64_t given_ = 0;
  bool stop_ = false;
};

void JitterAllocationsPerPacket(benchmark::State& state) {
  InOrderSource source;
  CRtpJitterBuffer jb(&source, 240, 3);
  CRTPPacket out(2048);
  auto one = [&] {
    const uint32_t before = jb.Received();
    source.Give();
    while (jb.Received() == before) std::this_thread::yield();
    jb.Read(1u << 30, out);
  };
  for (int i = 0; i < 50; ++i) one();
  uint64_t allocations = 0;
  const int packets = 2000;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load();
    for (int i = 0; i < packets; ++i) one();
    allocations = g_allocations.load() - before;
  }
  source.Stop();
  state.counters["allocations_per_packet"] = static_cast<double>(allocations) / packets;
}
BENCHMARK(JitterAllocationsPerPacket)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// A sound device on the real clock: capture is paced (at `captureRate` times real time) and
// clicks (a 20 ms tone burst) once a second (each stream at its own half second) over digital
// silence, background noise at -50 dBFS or a continuous tone (`sound` 0, 1, 2); playback plays
// each write after what was written before and notes when a click is heard.

struct ClickLog {
  std::mutex mu;
  std::vector<std::pair<double, int>> clicks;  // capture time (ms), stream
  std::vector<double> heard;                   // playback time (ms)
  Clock::time_point t0 = Clock::now();
  double captureRate = 1.0;
  int sound = 0;
  int nextCapture = 0;
  double Now() { return Ms(Clock::now() - t0); }
};

class ClockStream final : public SleepingStream {
 public:
  ClockStream(ClickLog& log, bool capture) : log_(log), capture_(capture), open_(log.Now()) {
    std::lock_guard<std::mutex> lock(log.mu);
    index_ = capture ? log.nextCapture++ : 0;
    background_ = std::make_unique<SoundSource>(17 + index_, log.sound == 2);
  }
  int64_t Read(void* data, uint32_t frames) override {
    auto* s = static_cast<int16_t*>(data);
    if (done_ == 0) open_ = log_.Now();  // recording starts with the first read
    const double due = open_ + (static_cast<double>(done_ + frames) / 8.0) / log_.captureRate;
    if (!SleepUntil(log_.t0, due)) return 0;
    for (uint32_t i = 0; i < frames; ++i) {
      const uint64_t n = done_ + i;
      const uint64_t phase = (n + 4000 * static_cast<uint64_t>(index_ % 2)) % 8000;
      // The click: 20 ms of 1 kHz, which every codec carries.
      double v = phase < 160 ? 16000 * std::sin(2 * M_PI * static_cast<double>(phase) / 8.0) : 0;
      if (log_.sound == 1) v += background_->Noise();
      if (log_.sound == 2) v += background_->Next();
      s[i] = static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
      if (phase == 0) {
        std::lock_guard<std::mutex> lock(log_.mu);
        log_.clicks.emplace_back(open_ + (static_cast<double>(n) / 8.0) / log_.captureRate, index_);
      }
    }
    done_ += frames;
    return frames;
  }
  int64_t Write(const void* data, uint32_t frames) override {
    const auto* s = static_cast<const int16_t*>(data);
    const double now = log_.Now();
    const double start = std::max(now, playEnd_);
    for (uint32_t i = 0; i < frames; ++i) {
      if (std::abs(s[i]) > 6000 && quiet_ >= 400) {
        std::lock_guard<std::mutex> lock(log_.mu);
        log_.heard.push_back(start + i / 8.0);
      }
      quiet_ = std::abs(s[i]) > 6000 ? 0 : quiet_ + 1;
    }
    playEnd_ = start + frames / 8.0;
    if (!SleepUntil(log_.t0, playEnd_ - kDeviceLeadMs)) return 0;
    return frames;
  }

 private:
  ClickLog& log_;
  bool capture_;
  double open_;
  int index_ = 0;
  std::unique_ptr<SoundSource> background_;
  uint64_t done_ = 0;
  double playEnd_ = 0;
  uint64_t quiet_ = 1000;
};

std::shared_ptr<platform::audio::Backend> ClockBackend(ClickLog& log) {
  return std::make_shared<BenchBackend>([&log](platform::audio::Direction d) {
    return std::make_unique<ClockStream>(log, d == platform::audio::Direction::kCapture);
  });
}

// Mean and greatest of each quarter of the call.
void QuarterCounters(const std::vector<double>& delays, benchmark::State& state) {
  for (size_t q = 0; q < 4; ++q) {
    const size_t from = delays.size() * q / 4, to = std::max(delays.size() * (q + 1) / 4, from + 1);
    double sum = 0, most = 0;
    for (size_t i = from; i < to && i < delays.size(); ++i) {
      sum += delays[i];
      most = std::max(most, delays[i]);
    }
    const std::string name = "m2e_q" + std::to_string(q + 1);
    state.counters[name + "_mean_ms"] = sum / static_cast<double>(to - from);
    state.counters[name + "_max_ms"] = most;
  }
}

double CpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

cantivo::MediaSetup SetupFor(const char* local, uint16_t localPort, const char* remote, uint16_t remotePort,
                             int32_t codecType) {
  cantivo::MediaSetup s;
  s.localAddr = inet_addr(local);
  s.localRtpPort = localPort;
  s.localRtcpPort = static_cast<uint16_t>(localPort + 1);
  s.remoteAddr = inet_addr(remote);
  s.remoteRtpPort = remotePort;
  s.remoteRtcpPort = static_cast<uint16_t>(remotePort + 1);
  s.txCodecType = codecType;
  s.rxCodecType = codecType;
  s.echoEnable = 0;
  return s;
}

// Two media sessions on 127.0.0.81 and 127.0.0.82 call each other for `seconds`.
void Loopback(benchmark::State& state, int32_t codecType, double captureRate, int sound, int seconds) {
  ClickLog log;
  log.captureRate = captureRate;
  log.sound = sound;
  platform::audio::ScopedBackend scoped(ClockBackend(log));
  std::vector<double> delays;
  double cpuPerEnd = 0, teardownMs = 0;
  for (auto _ : state) {
    VoIPCall a(nullptr), b(nullptr);
    a.Prepare(SetupFor("127.0.0.81", 32000, "127.0.0.82", 32002, codecType));
    b.Prepare(SetupFor("127.0.0.82", 32002, "127.0.0.81", 32000, codecType));
    if (a.StartAudio() != S_OK || b.StartAudio() != S_OK) {
      state.SkipWithError("media did not start");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu0 = CpuMs();
    const auto w0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    cpuPerEnd = (CpuMs() - cpu0) / Ms(Clock::now() - w0) / 2 * 100;
    const auto s0 = Clock::now();
    a.StopAudio();
    a.StopRTP();
    b.StopAudio();
    b.StopRTP();
    teardownMs = Ms(Clock::now() - s0) / 2;
  }
  std::lock_guard<std::mutex> lock(log.mu);
  for (double h : log.heard) {
    double best = -1;
    for (const auto& c : log.clicks) {
      if (c.first <= h && h - c.first < 1000) best = std::max(best, c.first);
    }
    if (best >= 0) delays.push_back(h - best);
  }
  if (delays.empty()) {
    state.SkipWithError("no click was heard");
    return;
  }
  state.counters["clicks_heard"] = static_cast<double>(delays.size());
  state.counters["m2e_mean_ms"] = std::accumulate(delays.begin(), delays.end(), 0.0) / delays.size();
  state.counters["m2e_min_ms"] = *std::min_element(delays.begin(), delays.end());
  state.counters["m2e_max_ms"] = *std::max_element(delays.begin(), delays.end());
  QuarterCounters(delays, state);
  state.counters["media_cpu_pct_per_end"] = cpuPerEnd;
  state.counters["stop_ms"] = teardownMs;
}

// Args: codec type; the capture clock's speed above real time in tenths of a per cent; the sound
// under the clicks (0 digital silence, 1 noise at -50 dBFS, 2 a continuous tone). Runs with a fast
// clock and sound last five minutes (VX_BENCH_SECONDS sets every run's length).
void MouthToEar(benchmark::State& state) {
  const int32_t codecType = static_cast<int32_t>(state.range(0));
  const double fastPct = static_cast<double>(state.range(1)) / 10;
  const int sound = static_cast<int>(state.range(2));
  const char* sounds[] = {"", ", noise in the pauses", ", continuous tone"};
  std::string label = MediaCodecFor(codecType).traceName;
  if (fastPct != 0) {
    char fast[32];
    std::snprintf(fast, sizeof fast, ", capture %.1f%% fast", fastPct);
    label += fast;
  }
  state.SetLabel(label + sounds[sound]);
  const int seconds = std::getenv("VX_BENCH_SECONDS") == nullptr && sound != 0 ? 300 : Seconds();
  Loopback(state, codecType, 1 + fastPct / 100, sound, seconds);
}
BENCHMARK(MouthToEar)
    ->ArgNames({"codec", "fast_permille", "sound"})
    ->Args({4, 0, 0})
    ->Args({9, 0, 0})
    ->Args({11, 0, 0})
    ->Args({4, 1, 0})
    ->Args({4, 10, 1})
    ->Args({4, 10, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// speexdsp beside it on simulated clocks: the far end's 30 ms packets come `fast_permille` tenths
// of a per cent fast, without network jitter, into speexdsp's buffer read every 30 ms for five
// minutes; mouth to ear is a packet's wait in the buffer plus its 30 ms of capture.
void MouthToEarSpeex(benchmark::State& state) {
  const double rate = 1 + static_cast<double>(state.range(0)) / 1000;
  state.SetLabel("speexdsp, simulated clocks");
  std::vector<double> delays;
  for (auto _ : state) {
    JitterBuffer* jb = jitter_buffer_init(240);
    char data[240] = {};
    char out[2048];
    uint32_t sent = 0;
    for (double tick = 0; tick < 300000; tick += 30) {
      while (30.0 * (sent + 1) / rate <= tick) {
        ++sent;
        JitterBufferPacket p{};
        p.data = data;
        p.len = sizeof data;
        p.timestamp = 240 * sent;
        p.span = 240;
        p.sequence = static_cast<uint16_t>(sent);
        jitter_buffer_put(jb, &p);
      }
      JitterBufferPacket got{};
      got.data = out;
      got.len = sizeof out;
      spx_int32_t offset = 0;
      if (jitter_buffer_get(jb, &got, 240, &offset) == JITTER_BUFFER_OK) {
        delays.push_back(tick - 30.0 * (got.timestamp / 240) / rate + 30);
      }
      jitter_buffer_tick(jb);
    }
    jitter_buffer_destroy(jb);
  }
  state.counters["m2e_mean_ms"] = std::accumulate(delays.begin(), delays.end(), 0.0) / delays.size();
  state.counters["m2e_max_ms"] = *std::max_element(delays.begin(), delays.end());
  QuarterCounters(delays, state);
}
BENCHMARK(MouthToEarSpeex)->ArgName("fast_permille")->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

// Gaps between the packets the transmit thread sends (past its first 40, which carry the
// capture of its 250 ms start delay).
void SendPacing(benchmark::State& state) {
  const int32_t codecType = static_cast<int32_t>(state.range(0));
  state.SetLabel(MediaCodecFor(codecType).traceName);
  ClickLog log;
  platform::audio::ScopedBackend scoped(ClockBackend(log));
  std::vector<double> gaps;
  for (auto _ : state) {
    VoIPCall owner(nullptr);
    owner.Prepare(SetupFor("127.0.0.83", 32004, "127.0.0.84", 32006, codecType));
    const int rtp = socket(AF_INET, SOCK_DGRAM, 0), rtcp = socket(AF_INET, SOCK_DGRAM, 0);
    const int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.84");
    a.sin_port = htons(32006);
    bind(peer, reinterpret_cast<sockaddr*>(&a), sizeof a);
    CRTPSession session;
    session.SetAddresses(inet_addr("127.0.0.83"), 0, 0, inet_addr("127.0.0.84"), 32006, 32007);
    session.SetSockets(rtp, rtcp);
    session.SetOwner(&owner);
    CRTPChannel tx(CRTPChannel::kTransmit, &session);
    std::thread t([&] { tx.Run(codecType); });
    char buf[2048];
    Clock::time_point last{};
    for (int k = 0; k < 240; ++k) {
      if (recv(peer, buf, sizeof buf, 0) <= 0) break;
      const auto now = Clock::now();
      if (k > 40) gaps.push_back(Ms(now - last));
      last = now;
    }
    tx.Stop();
    session.Stop();
    t.join();
    close(rtp);
    close(rtcp);
    close(peer);
  }
  const double mean = std::accumulate(gaps.begin(), gaps.end(), 0.0) / gaps.size();
  double var = 0;
  for (double g : gaps) var += (g - mean) * (g - mean);
  state.counters["gap_mean_ms"] = mean;
  state.counters["gap_sd_ms"] = std::sqrt(var / gaps.size());
  state.counters["gap_min_ms"] = *std::min_element(gaps.begin(), gaps.end());
  state.counters["gap_max_ms"] = *std::max_element(gaps.begin(), gaps.end());
}
BENCHMARK(SendPacing)->ArgName("codec")->Arg(4)->Arg(9)->Arg(11)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
