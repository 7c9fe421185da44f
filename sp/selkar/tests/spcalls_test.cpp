// The extension channel's record mapping, ring-count time-out, codec and digit maps, vendor peers
// and the delayed-event list.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <vector>

#include "spcalls.h"
#include "spchannel.h"
#include "spsipcallman.h"
#include "sptimers.h"

namespace {

TEST(ChannelEvents, TerminateStatusToRecord) {
  struct Row {
    int32_t status;
    bool trunk;
    int32_t value;
    int32_t cause;
  };
  const Row rows[] = {{486, false, SP_TELE_REJECTED, 17}, {486, true, SP_TELE_REJECTED, 17},
                      {404, false, SP_TELE_REJECTED, 18}, {480, false, SP_TELE_REJECTED, 18},
                      {6000, false, SP_TELE_REJECTED, 18}, {500, false, SP_TELE_ONHOOK, 0},
                      {500, true, SP_TELE_RELEASE, 0},     {200, false, SP_TELE_ONHOOK, 0},
                      {-1, true, SP_TELE_RELEASE, 0},      {603, false, SP_TELE_ONHOOK, 0}};
  for (const Row& r : rows) {
    int32_t cause = -7;
    // The cause starts at -7, which no row expects, so each row checks that the cause is written,
    // even when it is 0: only the three rejection rows with 404, 480 and 6000 get cause 18.
    EXPECT_EQ(SpTerminateRecord(r.status, r.trunk, &cause), r.value) << r.status << " trunk " << r.trunk;
    EXPECT_EQ(cause, r.cause) << r.status;
  }
}

TEST(ChannelTimers, RingCountTimeout) {
  struct Row {
    uint16_t cadence[4];
    int32_t count;
    uint32_t ms;
  };
  // Each row gives a four-part cadence and a ring count; several counts yield 180000, and the
  // negative count yields 0xFFFFFFFF.
  const Row rows[] = {{{1000, 0, 0, 0}, 3, 497},         {{2000, 4000, 0, 0}, 4, 21496},
                      {{900, 200, 900, 4000}, 1, 3499}, {{2000, 4000, 0, 0}, 0, 180000},
                      {{1000, 0, 0, 0}, 2, 180000},     {{2000, 4000, 0, 0}, 31, 180000},
                      {{65535, 65535, 65535, 65535}, 0x7FFFFFFF, 180000},
                      {{2000, 4000, 0, 0}, -1, 0xFFFFFFFFu}};
  for (const Row& r : rows) EXPECT_EQ(SpRingCountTimeout(r.cadence, r.count), r.ms) << r.count;
}

TEST(ChannelMaps, CodecsDigitsAndVendorPeers) {
  const int32_t kinds[][2] = {{2, 8}, {4, 0}, {9, 4}, {11, 18}, {12, 0}, {15, 0}, {16, 0}, {100, 0}};
  for (const auto& k : kinds) EXPECT_EQ(SpCodecKindToPayload(k[0]), k[1]) << k[0];
  // Payloads 3 and 101 have no kind and map to 199, while unknown kinds map to payload 0.
  const int32_t payloads[][2] = {{0, 4}, {4, 9}, {8, 2}, {18, 11}, {3, 199}, {101, 199}};
  for (const auto& p : payloads) EXPECT_EQ(SpPayloadToCodecKind(p[0]), p[1]) << p[0];
  EXPECT_STREQ(SpCodecKindName(16), "G729_AB");
  EXPECT_STREQ(SpCodecKindName(7), "???");
  const char digits[] = "1234567890*#ABCDxa F";
  const int32_t codes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0, 0, 0, 0};
  // The loop is bounded by codes, so the string's terminator is never fed in; lower-case 'x' and
  // 'a', the space and upper-case 'F' all give 0.
  for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i) EXPECT_EQ(SpDigitCode(digits[i]), codes[i]) << digits[i];
  for (int32_t t : {10, 1100, 1600, 1601, 1605, 1701, 1702, 1703, 1750, 1800}) EXPECT_TRUE(IsVendorPeer(t)) << t;
  for (int32_t t : {0, 1, 1001, 1500, 1799, -10}) EXPECT_FALSE(IsVendorPeer(t)) << t;
}

// Builds a zeroed delayed record with only its due tick and event value set.
sDelayEvt Element(uint32_t due, int32_t value) {
  sDelayEvt e{};
  e.due = due;
  e.event.eventValue = value;
  return e;
}

TEST(DelayedEvents, OrderAcrossTheWrapAndEqualTicks) {
  // No timer library runs: the expiries are called here, in order.
  ASSERT_EQ(g_pTimerMan.load(), nullptr);
  std::vector<int32_t> sent;
  CDelayEvtLst* list = new CDelayEvtLst([&](sSPEvent* e) { sent.push_back(e->eventValue); });
  // Near the wrap: 0xFFFFFF00 comes before 0x10 although it is the larger number.
  const std::vector<sDelayEvt> in = {Element(0x10, 3), Element(0xFFFFFF00u, 1), Element(0xFFFFFF00u, 2),
                                     Element(0x10, 4), Element(0xFFFFFFF0u, 5)};
  for (const sDelayEvt& e : in) list->Insert(&e);
  // Ticks are ordered across the 32-bit wrap, so 0xFFFFFF00 and 0xFFFFFFF0 sort before 0x10, and
  // equal ticks keep their insertion order: value 1 before 2, and 3 before 4.
  EXPECT_EQ(list->DueTicks(), (std::list<uint32_t>{0xFFFFFF00u, 0xFFFFFF00u, 0xFFFFFFF0u, 0x10, 0x10}));
  // Each expiry sends the front record.
  for (int i = 0; i < 5; ++i) list->OnTimeout();
  EXPECT_EQ(sent, (std::vector<int32_t>{1, 2, 5, 3, 4}));
  list->OnTimeout();  // empty: nothing
  EXPECT_EQ(sent.size(), 5u);
  // A second event's first digit goes before the first event's later digits.
  const std::vector<sDelayEvt> two = {Element(1000, 11), Element(1250, 12), Element(1500, 13), Element(1100, 21),
                                      Element(1350, 22)};
  // Records are placed purely by due tick, so the second event's 1100 and 1350 fall between the
  // first event's 1000, 1250 and 1500.
  for (const sDelayEvt& e : two) list->Insert(&e);
  EXPECT_EQ(list->DueTicks(), (std::list<uint32_t>{1000, 1100, 1250, 1350, 1500}));
  // A release drops what is pending.
  list->Clear();
  EXPECT_EQ(list->Size(), 0u);
  // After Clear, an expiry finds the list empty and sends nothing.
  list->OnTimeout();
  EXPECT_EQ(sent.size(), 5u);
  list->Drop();  // no timer library: deleted at once
}

}  // namespace

// The stack's settings the provider takes from the environment; a value that is no number in
// range leaves the default.
TEST(ProviderStackSettings, BuffersAndTcpTimesFromTheEnvironment) {
  const char* const names[] = {"VX_SELKAR_UDP_BUFFER_BYTES", "VX_SELKAR_TCP_IDLE_SECONDS",
                               "VX_SELKAR_TCP_MESSAGE_SECONDS"};
  const SipServerSettings defaults;
  // The buffer is in bytes and taken as is, while both TCP values are seconds scaled to
  // milliseconds, so "7" gives 7000.
  const struct {
    const char* value;
    uint32_t buffer, idleMs, messageMs;
  } rows[] = {
      {"7", 7, 7000, 7000},
      {"0", 0, 0, 0},
      {"-1", defaults.udpBufferBytes, defaults.tcpIdleMs, defaults.tcpMessageMs},
      {"abc", defaults.udpBufferBytes, defaults.tcpIdleMs, defaults.tcpMessageMs},
      {"5000000", 5000000, defaults.tcpIdleMs, defaults.tcpMessageMs},  // too many seconds
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    // All three variables get the same value in each row, and the final argument of 1 overwrites
    // the previous row's value.
    for (const char* name : names) ::setenv(name, r.value, 1);
    const SipServerSettings s = SpSipServerSettings();
    EXPECT_EQ(s.udpBufferBytes, r.buffer);
    EXPECT_EQ(s.tcpIdleMs, r.idleMs);
    EXPECT_EQ(s.tcpMessageMs, r.messageMs);
  }
  for (const char* name : names) ::unsetenv(name);
  // With the variables removed, the defaults are 180000 ms idle and 32000 ms per message.
  EXPECT_EQ(SpSipServerSettings().tcpIdleMs, 180000u);
  EXPECT_EQ(SpSipServerSettings().tcpMessageMs, 32000u);
}
