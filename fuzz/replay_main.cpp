// Runs a fuzz target's entry point once over every file in the directories given on the command
// line (seed corpus and crash regressions). Used in ordinary test builds.
//
// libFuzzer keeps a timer signal going whose handler does not restart the calls it interrupts; the
// replay does the same, only far more often, so that a target that takes an interrupted call for
// a failure fails here and not as a false crash in a fuzzing run.
#include <signal.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void OnTimer(int) {}

void StartTimerSignal() {
  struct sigaction sa {};
  sa.sa_handler = OnTimer;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART, as libFuzzer's
  sigaction(SIGALRM, &sa, nullptr);
  itimerval every{};
  every.it_interval.tv_usec = 2000;
  every.it_value.tv_usec = 2000;
  setitimer(ITIMER_REAL, &every, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  StartTimerSignal();
  size_t count = 0;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    if (!std::filesystem::is_directory(argv[i], ec)) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(argv[i])) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++count;
    }
  }
  std::printf("replayed %zu inputs\n", count);
  return 0;
}
