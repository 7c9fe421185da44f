// Parse throughput of the stack's SIP parser on a fixed corpus of typical messages (INVITE with
// SDP, 180, 200 with SDP, ACK, BYE, REGISTER with digest, 401, INFO, NOTIFY), measured in the same
// run against libosip2 and sofia-sip on the same texts, one thread. Each library parses the whole
// message its own way: ours also reads the From, To and Contact values and the SDP body; the
// other two read the header section (libosip2 cuts the body, sofia-sip keeps it as payload).
// The stack reads no NOTIFY: that message costs it only its first line.
#include <benchmark/benchmark.h>
#include <osipparser2/osip_parser.h>
#include <sofia-sip/msg.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "SipEvt.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipScan.h"

namespace {

std::vector<std::string>& Corpus() {
  static std::vector<std::string> corpus = [] {
    std::vector<std::string> out;
    std::filesystem::path dir = std::filesystem::path(__FILE__).parent_path() / "data" / "sipmsg";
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

void BM_Ours(benchmark::State& state) {
  SipKeywordsCreate();
  SetSipLogHook(&Quiet);
  CSipParser parser;
  const auto& corpus = Corpus();
  int64_t n = 0;
  for (auto _ : state) {
    for (const std::string& text : corpus) {
      // NOTIFY is a first line this stack never reads: it comes back as null, as designed.
      CSipEvt* m = parser.Parse(text.c_str());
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
  benchmark::Shutdown();
  return 0;
}
