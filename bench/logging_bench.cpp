// Cost of one log line with 8 threads logging into one log file (formatting, the copy into the
// buffer and the share of the flushes), and the same for one thread. Results are printed only.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "LogManager.h"

namespace {

struct Target {
  std::string dir;
  CLogManager* manager = nullptr;
  CLogger* logger = nullptr;
};

// One manager and file logger for the whole run (a 16 KB buffer, as the busiest provider log).
Target& TheTarget() {
  static Target* t = [] {
    auto* target = new Target;
    char tmpl[] = "/tmp/vx-logbench-XXXXXX";
    target->dir = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    target->manager = new CLogManager(nullptr);
    target->logger = target->manager->CreateFileLogger((target->dir + "/bench.log").c_str(), 64u << 20, 1, 4,
                                                       16384, false);
    std::atexit([] {
      Target& x = TheTarget();
      delete x.manager;
      std::filesystem::remove_all(x.dir);
    });
    return target;
  }();
  return *t;
}

void BM_PrintfLine(benchmark::State& state) {
  CLogger* logger = TheTarget().logger;
  int64_t i = 0;
  for (auto _ : state) {
    logger->Printf(1, __FILE__, __LINE__, "SIP message %lld from 127.0.0.1:5060 state %d", static_cast<long long>(i++),
                   static_cast<int>(state.thread_index()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintfLine)->Threads(1)->Threads(8)->UseRealTime();

void BM_LogPreformattedLine(benchmark::State& state) {
  CLogger* logger = TheTarget().logger;
  static const std::string line = std::string(90, 'x') + "\r\n";
  for (auto _ : state) logger->Log(1, line.c_str(), static_cast<uint32_t>(line.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogPreformattedLine)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
