// Selkar.so in the host (pbxhost in this process), each figure beside its peer from the same run:
//
// BM_EventLatency: an INVITE into the SIP trunk span until the host's sink holds the CALLPRESENT
// record (p50/p99), at 1 and at 20 calls per second, beside the time until the provider's
// 100 Trying for the same INVITE is back at the caller. VX_LATENCY_SECONDS seconds per rate
// (default 20).
//
// BM_DigitSpacing: a peer sends ten INFO digits 250 ms apart on an answered call; the intervals
// between the host's REC_OOB_DIGIT records, alone and while an extension channel keeps ringing a
// silent phone into ring-no-answer (its release runs on the timer thread that paces the digits).
//
// BM_RegistrationBurst: 60 phones (a sipp each) register at once (challenge, digest, the host's decision):
// time until all are registered and whether any answer was lost, beside the same sipp burst
// against a sipp registrar.
//
// Needs sipp (Debian package sip-tester); skipped without it.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pbxhost.h"
#include "selkar_host.h"
#include "sip_e2e_owner.h"
#include "sipp_callrate.h"

namespace {

using namespace e2e;
using Steady = std::chrono::steady_clock;

uint64_t NowUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(Steady::now().time_since_epoch()).count());
}

// The value below which `share` of the samples lie (nearest rank).
double Percentile(std::vector<double> v, double share) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(share * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(rank, v.size() - 1)];
}

bool IsRecord(const pbxhost::ReceivedEvent& e, int32_t cls, int32_t value) {
  return e.Class() == cls && e.Value() == value;
}

// Releases every call the moment it is offered (the latency bench only needs the record).
class ReleaseOnOffer : public pbxhost::Policy {
 public:
  void OnEvent(const uint8_t* r, pbxhost::Actions& a) override {
    if (pbxhost::ReadWord(r, 32) == SP_EVCLASS_TELE && pbxhost::ReadWord(r, 36) == SP_TELE_CALLPRESENT)
      a.Release(pbxhost::ReadWord(r, 8), pbxhost::ReadWord(r, 12));
  }
};

// A UDP socket on 127.0.0.1 that plays a caller.
class Caller {
 public:
  Caller() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Caller() { close(fd_); }
  void Invite(uint16_t to, const std::string& callId) {
    const std::string self = "127.0.0.1:" + std::to_string(port_);
    const std::string text = "INVITE sip:4000@127.0.0.1:" + std::to_string(to) + " SIP/2.0\r\nVia: SIP/2.0/UDP " +
                             self + ";branch=z9hG4bK" + callId + "\r\nFrom: <sip:peer@" + self + ">;tag=" + callId +
                             "\r\nTo: <sip:4000@127.0.0.1>\r\nCall-ID: " + callId +
                             "\r\nCSeq: 1 INVITE\r\nContact: <sip:peer@" + self +
                             ">\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    a.sin_port = htons(to);
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // Waits up to `ms` for a 100 naming `callId`: the time it came (0 when it did not).
  uint64_t WaitTrying(const std::string& callId, int ms) {
    const uint64_t until = NowUs() + static_cast<uint64_t>(ms) * 1000;
    char buf[4096];
    while (NowUs() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      const ssize_t n = recv(fd_, buf, sizeof buf - 1, 0);
      if (n <= 0) continue;
      const uint64_t at = NowUs();
      buf[n] = '\0';
      if (std::strncmp(buf, "SIP/2.0 100", 11) == 0 && std::strstr(buf, callId.c_str()) != nullptr) return at;
    }
    return 0;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

void BM_EventLatency(benchmark::State& state) {
  pbxhost::HostOptions o;
  std::string error;
  if (!selkarbench::PrepareHost(o, 2, 16, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const int seconds = callrate::EnvInt("VX_LATENCY_SECONDS", 20);
  for (auto _ : state) {
    pbxhost::PbxHost host;
    host.SetPolicy(std::make_unique<ReleaseOnOffer>());
    if (!selkarbench::StartQuiet(host, o, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    Caller caller;
    for (int rate : {1, 20}) {
      std::vector<double> event;
      std::vector<double> trying;
      int lost = 0;
      const auto period = std::chrono::microseconds(1000000 / rate);
      auto next = Steady::now();
      for (int i = 0; i < rate * seconds; ++i) {
        std::this_thread::sleep_until(next);
        next += period;
        const std::string id = "lat" + std::to_string(rate) + "x" + std::to_string(i);
        const size_t from = host.events().Size();
        const uint64_t sent = NowUs();
        caller.Invite(o.port, id);
        const uint64_t back = caller.WaitTrying(id, 1000);
        const int64_t at = host.events().Expect(
            [](const pbxhost::ReceivedEvent& e) { return IsRecord(e, SP_EVCLASS_TELE, SP_TELE_CALLPRESENT); }, 1000,
            from);
        if (back == 0 || at < 0) {
          ++lost;
          continue;
        }
        trying.push_back(static_cast<double>(back - sent) / 1000.0);
        event.push_back(static_cast<double>(host.events().At(static_cast<size_t>(at)).us - sent) / 1000.0);
      }
      std::printf("event latency at %d call(s)/s over %d calls: INVITE to CALLPRESENT at the host p50 %.3f ms, "
                  "p99 %.3f ms; INVITE to 100 Trying back at the caller p50 %.3f ms, p99 %.3f ms; %d lost\n",
                  rate, rate * seconds, Percentile(event, 0.5), Percentile(event, 0.99), Percentile(trying, 0.5),
                  Percentile(trying, 0.99), lost);
      state.counters["event_p99_ms_" + std::to_string(rate)] = Percentile(event, 0.99);
      state.counters["trying_p99_ms_" + std::to_string(rate)] = Percentile(trying, 0.99);
    }
    host.Stop();
  }
  selkarbench::RemoveHostData(o);
}
BENCHMARK(BM_EventLatency)->Iterations(1)->Unit(benchmark::kSecond);

// The intervals in ms between the REC_OOB_DIGIT records from `from` on.
std::vector<double> DigitIntervals(pbxhost::PbxHost& host, size_t from) {
  std::vector<double> out;
  uint64_t last = 0;
  for (size_t i = from; i < host.events().Size(); ++i) {
    const pbxhost::ReceivedEvent e = host.events().At(i);
    if (!IsRecord(e, SP_EVCLASS_CUSTOM, SP_CUSTOM_REC_OOB_DIGIT)) continue;
    if (last != 0) out.push_back(static_cast<double>(e.us - last) / 1000.0);
    last = e.us;
  }
  return out;
}

void BM_DigitSpacing(benchmark::State& state) {
  if (!HaveSipp()) {
    state.SkipWithError("sipp is not installed (Debian package sip-tester)");
    return;
  }
  pbxhost::HostOptions o;
  std::string error;
  // Extension 101's phone listens on a socket that never answers.
  const int silentFd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("127.0.0.1");
  bind(silentFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(silentFd, reinterpret_cast<sockaddr*>(&a), &n);
  o.phones = {{"101", inet_addr("127.0.0.1"), ntohs(a.sin_port)}};
  if (!selkarbench::PrepareHost(o, 2, 4, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    pbxhost::PbxHost host;
    if (!selkarbench::StartQuiet(host, o, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    IVexaSPSpan* span = nullptr;
    host.Channel(0, 0)->GetSpan(&span);
    int32_t table[6] = {0, 1000, 0, 0, 0, 0};  // on 1000 ms: 3 rings end after 497 ms
    span->SubmitRingTable(1, table);
    for (bool neighbour : {false, true}) {
      const size_t from = host.events().Size();
      std::vector<std::string> args = SippArgs("digits_call.xml", FreePort());
      args[1] = selkarbench::BenchScenario("digits_call.xml");
      args.insert(args.end(), {"-m", "1", "-s", "4000", "-d", "250", "-timeout", "30",
                               "127.0.0.1:" + std::to_string(o.port)});
      Sipp sipp(args);
      while (!sipp.Done()) {
        if (neighbour) {
          std::vector<uint8_t> info(spinfo::kSize, 0);
          host.Channel(0, 0)->Ring(3, 0, info.data());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      const std::vector<double> v = DigitIntervals(host, from);
      std::printf("digit spacing%s: %zu intervals, min %.1f ms, p50 %.1f ms, max %.1f ms (sent 250 ms apart; "
                  "sipp exit %d)\n",
                  neighbour ? " beside a silent phone's ring-no-answer" : " alone", v.size(),
                  Percentile(v, 0.0), Percentile(v, 0.5), Percentile(v, 1.0), sipp.Result());
      if (sipp.Result() != 0) std::printf("%s\n", sipp.Output().c_str());
      state.counters[neighbour ? "max_ms_beside_silent" : "max_ms_alone"] = Percentile(v, 1.0);
      host.Channel(0, 0)->ReleaseCall(0);
    }
    host.Stop();
  }
  close(silentFd);
  selkarbench::RemoveHostData(o);
}
BENCHMARK(BM_DigitSpacing)->Iterations(1)->Unit(benchmark::kSecond);

constexpr int kBurstPhones = 60;

// 60 phones (one sipp each, on ports of their own) register toward `port` at once: the time until
// the last ended (ms); the phones whose sipp failed in `failed`.
double Burst(uint16_t port, int* failed) {
  const auto start = Steady::now();
  std::vector<std::unique_ptr<Sipp>> phones;
  for (int i = 0; i < kBurstPhones; ++i) {
    const std::string ext = std::to_string(1000 + i);
    std::vector<std::string> args = SippArgs("burst_register.xml", FreePort());
    args[1] = selkarbench::BenchScenario("burst_register.xml");
    args.insert(args.end(), {"-m", "1", "-s", ext, "-au", ext, "-ap", "pw" + ext, "-timeout", "60",
                             "127.0.0.1:" + std::to_string(port)});
    phones.push_back(std::make_unique<Sipp>(args));
  }
  *failed = 0;
  for (auto& p : phones)
    if (p->Wait(90000) != 0) ++*failed;
  return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

void BM_RegistrationBurst(benchmark::State& state) {
  if (!HaveSipp()) {
    state.SkipWithError("sipp is not installed (Debian package sip-tester)");
    return;
  }
  pbxhost::HostOptions o;
  std::string error;
  for (int i = 0; i < kBurstPhones; ++i) {
    const std::string ext = std::to_string(1000 + i);
    o.users.push_back({ext, "pw" + ext});
  }
  if (!selkarbench::PrepareHost(o, kBurstPhones, 2, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    pbxhost::PbxHost host;
    if (!selkarbench::StartQuiet(host, o, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    int failed = 0;
    const double selkar = Burst(o.port, &failed);
    size_t records = 0;
    for (size_t i = 0; i < host.events().Size(); ++i)
      if (IsRecord(host.events().At(i), SP_EVCLASS_BOARD, SP_BOARD_REGISTRATION)) ++records;
    host.Stop();

    const uint16_t port = FreePort();
    Sipp registrar({"-sf", selkarbench::BenchScenario("burst_registrar.xml"), "-i", "127.0.0.1", "-p",
                    std::to_string(port), "-m", std::to_string(kBurstPhones), "-nostdin", "-nd", "-timeout", "60"});
    int peerFailed = kBurstPhones;
    const double peer = registrar.WaitListening(port) ? Burst(port, &peerFailed) : 0;
    const int registrarRc = registrar.Wait(10000);
    std::printf("registration burst of %d phones (one sipp each): Selkar.so with the host deciding %.0f ms, %d phones "
                "failed, %zu registration records at the host; sipp registrar %.0f ms, %d phones failed (registrar "
                "exit %d)\n",
                kBurstPhones, selkar, failed, records, peer, peerFailed, registrarRc);
    state.counters["selkar_ms"] = selkar;
    state.counters["sipp_ms"] = peer;
  }
  selkarbench::RemoveHostData(o);
}
BENCHMARK(BM_RegistrationBurst)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
