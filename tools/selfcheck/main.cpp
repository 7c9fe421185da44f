// vexa-selfcheck: the start-up self-checks of the runtime tool library and of the SIP stack's
// parsing, one line per check.
#include <atomic>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AAssert.h"
#include "AString.h"
#include "ASyncObj.h"
#include "SipParser.h"
#include "SipScan.h"
#include "SipSelfCheck.h"
#include "vexaStrcpy.h"

namespace {

// Only Report changes these counters; main's summary line and exit status come from them.
int g_failed = 0;
int g_total = 0;

// Pads the name to 44 columns and appends the detail after two spaces only when it is not empty.
void Report(const char* name, bool ok, const std::string& detail = std::string()) {
  ++g_total;
  if (!ok) ++g_failed;
  std::printf("%-44s %s%s%s\n", name, ok ? "PASS" : "FAIL", detail.empty() ? "" : "  ", detail.c_str());
}

// A substring check of the string class; a failed one also raises the assertion.
void SubStrCheck(const char* name, uint32_t from, uint32_t to, const char* want) {
  CAString text, out;
  text = "12345";
  text.SubStr(from, to, out);
  // out is compared with want; the "got" detail is printed whether or not the check passed.
  const bool ok = out == want;
  if (!ok) AAssert(name);
  Report(name, ok, std::string("got \"") + out.GetBuffer() + "\"");
}

// The producer pushes 2000 items and then one -1 per consumer, so each consumer meets one stop
// marker; the sum must be 2000*2001/2 = 2001000.
bool QueueSyncRound() {
  constexpr int kItems = 2000, kConsumers = 2;
  CAQueueSync sync;
  std::deque<int> queue;
  std::atomic<long> sum{0};
  std::atomic<int> taken{0}, emptyTakes{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      for (;;) {
        // A nonzero return ends the consumer without taking anything.
        if (sync.WaitLockAndData(INFINITE) != 0) return;
        // Counts wake-ups that found nothing; the round passes only when this never happens.
        if (queue.empty()) {
          ++emptyTakes;
          sync.Unlock();
          continue;
        }
        const int item = queue.front();
        queue.pop_front();
        // The flag is updated while the lock is still held, so it matches the queue before another
        // consumer can be woken.
        sync.SetEmpty(queue.empty());
        sync.Unlock();
        if (item < 0) return;
        sum += item;
        ++taken;
      }
    });
  }
  std::thread producer([&] {
    for (int i = 1; i <= kItems + kConsumers; ++i) {
      // The push and the flag update happen under one lock.
      CAAutoLock guard(&sync);
      queue.push_back(i <= kItems ? i : -1);
      sync.SetEmpty(false);
    }
  });
  producer.join();
  for (auto& t : consumers) t.join();
  return taken == kItems && sum == static_cast<long>(kItems) * (kItems + 1) / 2 && emptyTakes == 0;
}

// Two writers each add 2 a thousand times in total, so the value must end at 2000; readers flag
// any odd value they see.
bool SwmrgRound() {
  CASWMRG guard;
  long value = 0;
  std::atomic<bool> torn{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        guard.WaitToWrite();
        // The second WaitToWrite by the same thread must not block, and each one is paired with
        // its own Done.
        guard.WaitToWrite();  // a writer may re-enter
        value += 2;
        guard.Done();
        guard.Done();
      }
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        guard.WaitToRead();
        if (value % 2 != 0) torn = true;
        guard.Done();
      }
    });
  }
  for (auto& t : threads) t.join();
  // After every Done, the dump text must contain nAct(0).
  return value == 2000 && !torn && guard.Dump().find("nAct(0)") != std::string::npos;
}

// The SIP stack's start-up self-check, on the process-wide parser as the call manager runs it;
// every failed check raises one assertion.
size_t SipParserSelfCheckRaises() {
  SipKeywordsCreate();
  std::unique_ptr<CSipParser> parser;
  // A parser is made only when none is installed; the global is cleared afterwards so that it does
  // not point at the freed one.
  if (g_pSipParser == nullptr) {
    parser = std::make_unique<CSipParser>();
    g_pSipParser = parser.get();
  }
  // Counts the assertions raised while SipSelfCheck runs.
  vexa::AssertCapture capture;
  SipSelfCheck();
  if (parser) g_pSipParser = nullptr;
  return capture.Asserts();
}

}  // namespace

int main() {
  Report("bounded string copy (StrCpySelfTest)", StrCpyTestEntry());
  SubStrCheck("CAString \"12345\" SubStr(0,4) = \"12345\"", 0, 4, "12345");
  SubStrCheck("CAString \"12345\" SubStr(1,3) = \"234\"", 1, 3, "234");
  SubStrCheck("CAString \"12345\" SubStr(3,5) = \"45\"", 3, 5, "45");
  SubStrCheck("CAString \"12345\" SubStr(3,1) = \"\"", 3, 1, "");
  Report("CAQueueSync: 1 producer, 2 consumers", QueueSyncRound());
  Report("CASWMRG: 2 writers, 3 readers", SwmrgRound());
  const size_t raised = SipParserSelfCheckRaises();
  Report("SIP parser self-check (SipSelfCheck)", raised == 0, std::to_string(raised) + " assertions raised");
  std::printf("%d of %d checks passed\n", g_total - g_failed, g_total);
  // Exit status 0 only when every reported check passed.
  return g_failed == 0 ? 0 : 1;
}
