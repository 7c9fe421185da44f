/*
 * Tests the SipNet host resolver and local-address setting. Dotted literals must resolve without
 * calling the injected name lookup. Names go through the lookup, bounded by a deadline measured on
 * a virtual clock, and both answers and failures are cached. Each test installs its own lookup
 * with SetSipNameLookup and clears it with nullptr at the end, so later tests do not call into a
 * lambda whose captures are gone.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "SipNet.h"
#include "platform/win/clock.h"

namespace {

// inet_addr returns the address in network byte order, so each expectation is built the same way
// as the value SipResolveHost is compared against.
uint32_t Dotted(const char* text) { return inet_addr(text); }

// A lookup the test releases by hand; counts its calls.
struct GatedLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};
  // Counts the call before blocking, so a test can spin on calls to learn that the lookup has
  // started and is now held until Open. Only pbx.example resolves; every other name yields
  // kSipAddrNone.
  uint32_t Lookup(const std::string& name) {
    ++calls;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return open; });
    return name == "pbx.example" ? Dotted("10.1.2.3") : kSipAddrNone;
  }
  // Setting open under the mutex before notify_all means a waiter cannot check the predicate, miss
  // the change and then sleep forever.
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

}  // namespace

TEST(SipResolve, LiteralsNeverReachTheLookup) {
  std::atomic<int> calls{0};
  SetSipNameLookup([&](const std::string&) {
    ++calls;
    return kSipAddrNone;
  });
  EXPECT_EQ(SipResolveHost("192.168.1.20"), Dotted("192.168.1.20"));
  // The short literal form puts the last part into the low three bytes, so "10.1" must equal
  // 10.0.0.1.
  EXPECT_EQ(SipResolveHost("10.1"), Dotted("10.0.0.1"));
  EXPECT_EQ(SipResolveHost("255.255.255.255"), 0xFFFFFFFFu);
  EXPECT_EQ(SipResolveHost(""), kSipAddrNone);
  EXPECT_EQ(SipResolveHost(nullptr), kSipAddrNone);
  // A 300-character name is refused outright and, like the literals above, must not reach the
  // lookup, which calls checks at the end.
  EXPECT_EQ(SipResolveHost(std::string(300, 'a').c_str()), kSipAddrNone);
  EXPECT_EQ(calls.load(), 0);
  SetSipNameLookup(nullptr);
}

TEST(SipResolve, NamesWaitAtMostTheDeadlineAndAreCached) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  GatedLookup gate;
  SetSipNameLookup([&](const std::string& n) { return gate.Lookup(n); });
  // Advance(250) below moves the virtual clock by exactly this amount, which is what ends the
  // first caller's wait while the gate is still shut.
  SetSipResolveDeadline(250);

  std::atomic<uint32_t> first{0};
  std::thread caller([&] { first = SipResolveHost("pbx.example"); });
  while (gate.calls.load() == 0) std::this_thread::yield();
  // A second caller for the same name does not wait at all while the lookup is out.
  EXPECT_EQ(SipResolveHost("pbx.example"), kSipAddrNone);
  // Only the virtual clock can release the caller here, because the gate stays closed; the caller
  // must therefore give up with kSipAddrNone.
  clock.Advance(250);
  caller.join();
  EXPECT_EQ(first.load(), kSipAddrNone);  // the deadline passed before the answer

  // Once opened, the held lookup finishes in the background. The loop polls up to 2000 times with
  // 1 ms sleeps until its answer has landed in the cache.
  gate.Open();
  uint32_t later = kSipAddrNone;
  for (int i = 0; i < 2000 && later == kSipAddrNone; ++i) {
    later = SipResolveHost("pbx.example");
    if (later == kSipAddrNone) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(later, Dotted("10.1.2.3"));
  const int callsBefore = gate.calls.load();
  EXPECT_EQ(SipResolveHost("pbx.example"), Dotted("10.1.2.3"));
  EXPECT_EQ(gate.calls.load(), callsBefore) << "answered from the cache";

  // A failure is cached too, so the bad name costs one wait only.
  EXPECT_EQ(SipResolveHost("nowhere.invalid"), kSipAddrNone);
  // The gate is already open, so this failed lookup returns at once; the next call must not raise
  // the count.
  const int afterFail = gate.calls.load();
  EXPECT_EQ(SipResolveHost("nowhere.invalid"), kSipAddrNone);
  EXPECT_EQ(gate.calls.load(), afterFail);
  SetSipNameLookup(nullptr);
}

// An explicit setting is returned as given. Clearing it with an empty string falls back to some
// local address, which is only checked to parse as a literal.
TEST(SipLocalIp, ConfiguredTextWins) {
  SetSipLocalIpStr("10.9.8.7");
  EXPECT_EQ(SipLocalIpStr(), "10.9.8.7");
  SetSipLocalIpStr("");
  uint32_t a = 0;
  EXPECT_TRUE(SipParseIpLiteral(SipLocalIpStr().c_str(), &a));
}
