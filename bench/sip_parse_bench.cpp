// Parse throughput of the stack's SIP parser on a fixed corpus of typical messages (INVITE with
// SDP, 180, 200 with SDP, ACK, BYE, REGISTER with digest, 401, INFO, NOTIFY), measured in the same
// run against libosip2 and sofia-sip on the same texts, one thread. Each library parses the whole
// message its own way: ours also reads the From, To and Contact values and the SDP body; the
// other two read the header section (libosip2 cuts the body, sofia-sip keeps it as payload).
// After the usual table the three run again interleaved round by round, on the messages all
// three read whole.
#include <benchmark/benchmark.h>
#include <osipparser2/osip_parser.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "source_root.h"
#include "SipEvt.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipScan.h"

namespace {

std::vector<std::string>& Corpus() {
  static std::vector<std::string> corpus = [] {
    std::vector<std::string> out;
    std::filesystem::path dir = std::filesystem::path(VxSourcePath("bench/data/sipmsg"));
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      out.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
  }();
  return corpus;
}

int32_t Quiet(const char*) { return 0; }

// A received message as the stack reads it: parsed, then its From, To and Contact read (no call
// directory is set, so they come from the headers).
CSipEvt* ParseWhole(CSipParser& parser, const std::string& text) {
  CSipEvt* m = parser.Parse(text.c_str());
  if (m != nullptr) m->ResolveAddressHeaders();
  return m;
}

CSipParser* g_parser = nullptr;

void BM_Ours(benchmark::State& state) {
  SipKeywordsCreate();
  SetSipLogHook(&Quiet);
  CSipParser parser;
  const auto& corpus = Corpus();
  int64_t n = 0;
  for (auto _ : state) {
    for (const std::string& text : corpus) {
      CSipEvt* m = ParseWhole(parser, text);
      benchmark::DoNotOptimize(m);
      delete m;
      ++n;
    }
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void BM_Osip(benchmark::State& state) {
  parser_init();
  const auto& corpus = Corpus();
  int64_t n = 0;
  for (auto _ : state) {
    for (const std::string& text : corpus) {
      osip_message_t* m = nullptr;
      osip_message_init(&m);
      if (osip_message_parse(m, text.data(), text.size()) != 0) state.SkipWithError("message not parsed");
      benchmark::DoNotOptimize(m->call_id);
      osip_message_free(m);
      ++n;
    }
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void BM_Sofia(benchmark::State& state) {
  const auto& corpus = Corpus();
  int64_t n = 0;
  for (auto _ : state) {
    for (const std::string& text : corpus) {
      msg_t* m = msg_make(sip_default_mclass(), 0, text.data(), static_cast<ssize_t>(text.size()));
      sip_t* sip = m != nullptr ? sip_object(m) : nullptr;
      if (sip == nullptr || sip->sip_call_id == nullptr) state.SkipWithError("message not parsed");
      benchmark::DoNotOptimize(sip);
      msg_destroy(m);
      ++n;
    }
  }
  state.counters["msgs/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_Ours);
BENCHMARK(BM_Osip);
BENCHMARK(BM_Sofia);

// The three parsers interleaved round by round on the messages all three read whole, so that the
// machine's load falls on each alike: in every round each parser parses and frees the whole
// corpus once, in an order that rotates from round to round.
bool OursReads(const std::string& text) {
  CSipEvt* m = ParseWhole(*g_parser, text);
  delete m;
  return m != nullptr;
}

bool OsipReads(const std::string& text) {
  osip_message_t* m = nullptr;
  osip_message_init(&m);
  const bool ok = osip_message_parse(m, text.data(), text.size()) == 0 && m->call_id != nullptr;
  osip_message_free(m);
  return ok;
}

bool SofiaReads(const std::string& text) {
  msg_t* m = msg_make(sip_default_mclass(), 0, text.data(), static_cast<ssize_t>(text.size()));
  sip_t* sip = m != nullptr ? sip_object(m) : nullptr;
  const bool ok = sip != nullptr && sip->sip_call_id != nullptr && sip->sip_error == nullptr;
  if (m != nullptr) msg_destroy(m);
  return ok;
}

struct Interleaved {
  double seconds[3] = {};
  int64_t messages = 0;
  size_t corpus = 0;
  size_t common = 0;
};

Interleaved RunInterleaved(int rounds) {
  SipKeywordsCreate();
  SetSipLogHook(&Quiet);
  parser_init();
  CSipParser parser;
  g_parser = &parser;
  std::vector<std::string> common;
  for (const std::string& text : Corpus()) {
    if (OursReads(text) && OsipReads(text) && SofiaReads(text)) common.push_back(text);
  }
  bool (*const parsers[3])(const std::string&) = {&OursReads, &OsipReads, &SofiaReads};
  Interleaved out;
  out.corpus = Corpus().size();
  out.common = common.size();
  constexpr int kPasses = 200;  // corpus passes per parser and round
  for (int round = 0; round < rounds; ++round) {
    for (int k = 0; k < 3; ++k) {
      const int which = (round + k) % 3;
      const auto t0 = std::chrono::steady_clock::now();
      for (int pass = 0; pass < kPasses; ++pass) {
        for (const std::string& text : common) benchmark::DoNotOptimize(parsers[which](text));
      }
      out.seconds[which] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    out.messages += static_cast<int64_t>(kPasses) * static_cast<int64_t>(common.size());
  }
  g_parser = nullptr;
  return out;
}

// Keeps each run's rate, to print the ratios after the usual table.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      auto it = r.counters.find("msgs/s");
      if (it != r.counters.end()) rates[r.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double ours = reporter.rates["BM_Ours"];
  std::printf("\n%-12s %14s %14s\n", "parser", "messages/s", "ours / this");
  for (const char* name : {"BM_Ours", "BM_Osip", "BM_Sofia"}) {
    const double rate = reporter.rates[name];
    std::printf("%-12s %14.0f %14.2f\n", name + 3, rate, rate > 0 ? ours / rate : 0.0);
  }
  const Interleaved r = RunInterleaved(30);
  std::printf("\ninterleaved, %zu of %zu messages read whole by all three, 30 rounds:\n", r.common, r.corpus);
  std::printf("%-12s %14s %14s\n", "parser", "messages/s", "ours / this");
  const char* names[3] = {"ours", "libosip2", "sofia-sip"};
  for (int i = 0; i < 3; ++i) {
    const double rate = r.seconds[i] > 0 ? static_cast<double>(r.messages) / r.seconds[i] : 0.0;
    std::printf("%-12s %14.0f %14.2f\n", names[i], rate, r.seconds[0] > 0 ? r.seconds[i] / r.seconds[0] : 0.0);
  }
  std::printf("(goal: ours / sofia-sip 1.5 or more)\n");
  benchmark::Shutdown();
  return 0;
}
