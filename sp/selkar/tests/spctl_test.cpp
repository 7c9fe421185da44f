/*
 * Tests the provider control's lifetime and host-facing behaviour. CreateSPObject hands out one
 * shared control until ReleaseSPObject, and the SIP call manager keeps its loop running across
 * releases. Other tests cover the registry settings read at start and partly written back, time
 * zone offsets feeding SpZoneDifference, records reaching an advised sink at fixed byte offsets
 * and being logged, a release waiting for a delivery in progress, and a named log event that
 * triggers a call dump and a settings reread. Each test gets a fresh sptest::ProviderEnv, and
 * TearDown releases the control, so a test may leave it created.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ARegistry.h"
#include "AThread.h"
#include "platform/win/debug_output.h"
#include "platform/win/named_objects.h"
#include "sp_test_env.h"
#include "spboard.h"
#include "spctl.h"
#include "spevent.h"
#include "splog.h"
#include "spsettings.h"
#include "spsipcallman.h"

namespace {

// Polls done about every 5 ms and returns true as soon as it holds, or false once the deadline has
// passed with done still false; the default allows 10 s for work done on another thread.
bool Eventually(const std::function<bool()>& done, int ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

using sptest::Word;

// TearDown releases the control so the next test starts with none; releasing when nothing exists
// does nothing, as the first test checks.
class ControlTest : public ::testing::Test {
 protected:
  void TearDown() override { ReleaseSPObject(); }
  sptest::ProviderEnv env_;
};

TEST_F(ControlTest, CreateTwiceReleaseAndCreateAgain) {
  ReleaseSPObject();  // nothing to release: nothing happens
  IVexaSP* a = CreateSPObject();
  ASSERT_NE(a, nullptr);
  // A second create returns the same control rather than a new one.
  EXPECT_EQ(CreateSPObject(), a);
  CSPSipCallMan* stack = GetSPSipCallMan();
  ASSERT_NE(stack, nullptr);
  EXPECT_TRUE(stack->IsLoopRunning());
  {
    // SpControlRef refers to the current control for its scope and converts to false when there is
    // none.
    SpControlRef current;
    EXPECT_EQ(current.get(), a);
  }

  ReleaseSPObject();
  {
    SpControlRef current;
    EXPECT_FALSE(current);
  }
  // With no control, SendEventToHost returns 1 rather than an HRESULT, InitTeleEvent fails with -1
  // and board id mapping gives -1.
  sSPEvent r;
  InitBoardEvent(0, &r);
  EXPECT_EQ(SendEventToHost(&r), 1);
  EXPECT_EQ(InitTeleEvent(&r, 0, 1), -1);
  EXPECT_EQ(GetBoardIdForEvent(0), -1);

  // A new control over the same SIP stack, which kept running.
  IVexaSP* b = CreateSPObject();
  ASSERT_NE(b, nullptr);
  // The call manager from before the release is reused, the very same pointer.
  EXPECT_EQ(GetSPSipCallMan(), stack);
  EXPECT_TRUE(stack->IsLoopRunning());
  int32_t count = 0;
  EXPECT_EQ(b->GetBoardCount(&count), S_OK);
  EXPECT_EQ(count, 1);
}

TEST_F(ControlTest, HostMethods) {
  IVexaSP* sp = CreateSPObject();
  ASSERT_NE(sp, nullptr);
  int32_t count = 0;
  EXPECT_EQ(sp->GetBoardCount(nullptr), E_INVALIDARG);
  EXPECT_EQ(sp->GetBoardCount(&count), S_OK);
  EXPECT_EQ(count, 1);
  IVexaSPBoard* board = nullptr;
  // Any board index but 0 and any null output pointer give E_INVALIDARG, and board stays null
  // through all three failures.
  EXPECT_EQ(sp->OpenBoard(1, &board), E_INVALIDARG);
  EXPECT_EQ(sp->OpenBoard(0, nullptr), E_INVALIDARG);
  EXPECT_EQ(sp->OpenBoard(0xFFFFFFFFu, &board), E_INVALIDARG);
  EXPECT_EQ(board, nullptr);
  EXPECT_EQ(sp->OpenBoard(0, &board), S_OK);
  EXPECT_NE(board, nullptr);
  IVexaSPNotify* notify = nullptr;
  EXPECT_EQ(sp->GetEventSource(nullptr), E_INVALIDARG);
  EXPECT_EQ(sp->GetEventSource(&notify), S_OK);
  EXPECT_NE(notify, nullptr);
  EXPECT_EQ(sp->ResetTimeStamp(), S_OK);
  EXPECT_EQ(sp->ReInit(), S_OK);
  int dummy = 0;
  // GetInfo is not implemented and says so rather than failing silently.
  EXPECT_EQ(sp->GetInfo(&dummy), E_NOTIMPL);

  // The error text is always empty; length 0 and a null buffer write nothing.
  char16_t text[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(sp->GetErrorString(0, text), S_OK);
  EXPECT_EQ(text[0], u'x');
  EXPECT_EQ(sp->GetErrorString(4, nullptr), S_OK);
  // Length 1 has room only for the terminator, so only text[0] is written.
  EXPECT_EQ(sp->GetErrorString(1, text), S_OK);
  EXPECT_EQ(text[0], 0);
  EXPECT_EQ(text[1], u'x');
}

TEST_F(ControlTest, SettingsAtStart) {
  // Each case gets a fresh temporary registry. From the table: with no MaxBackFiles the backup
  // count is 9; 250 and 0xFFFFFFFF are capped at 100, while 0 stays 0; tracing is on at TraceLevel
  // 2 but off at 1.
  const struct {
    bool key;
    int64_t maxBackFiles;  // -1: not set
    int64_t traceLevel;    // -1: not set
    uint32_t backups;
    bool trace;
  } cases[] = {
      {false, -1, -1, 9, false},  // no key at all
      {true, -1, -1, 9, false},   // key without values
      {true, 250, -1, 100, false},
      {true, 100, -1, 100, false},
      {true, 0, -1, 0, false},
      {true, 0xFFFFFFFF, -1, 100, false},
      {true, 4, 1, 4, false},
      {true, 4, 2, 4, true},
  };
  for (const auto& c : cases) {
    vxtest::TempRegistry registry;
    // The key is created by writing an empty host address; with no key at all, start-up writes the
    // "register key failed" debug text.
    if (c.key) RegSetString(kSpRegistryKey, "SipHostAddr", "");
    if (c.maxBackFiles >= 0) RegSetDword(kSpRegistryKey, "MaxBackFiles", static_cast<uint32_t>(c.maxBackFiles));
    if (c.traceLevel >= 0) RegSetDword(kSpRegistryKey, "TraceLevel", static_cast<uint32_t>(c.traceLevel));
    // The capture must exist before CreateSPObject to catch start-up's debug output.
    platform::win::DebugOutputCapture debug;
    ASSERT_NE(CreateSPObject(), nullptr);
    EXPECT_EQ(SpLogBackups(), c.backups) << c.maxBackFiles;
    EXPECT_EQ(SpTraceOn(), c.trace) << c.traceLevel;
    EXPECT_EQ(debug.Contains("Open Vexaconnect register key failed"), !c.key);
    // Written back with their defaults: the host address and the route-set switch only.
    std::string host = "unset";
    RegGetString(kSpRegistryKey, "SipHostAddr", host, "unset", false);
    EXPECT_EQ(host, "");
    EXPECT_EQ(RegGetDword(kSpRegistryKey, "EnableStdRouteSet", 77, false), 0u);
    // Values that were not set are not written back, so reading them yields the caller's 77
    // default.
    if (c.maxBackFiles < 0) {
      EXPECT_EQ(RegGetDword(kSpRegistryKey, "MaxBackFiles", 77, false), 77u);
    }
    if (c.traceLevel < 0) {
      EXPECT_EQ(RegGetDword(kSpRegistryKey, "TraceLevel", 77, false), 77u);
    }
    // Released in every pass so the next CreateSPObject reads the next registry.
    ReleaseSPObject();
  }
}

TEST_F(ControlTest, TimeZoneOffset) {
  IVexaSP* sp = CreateSPObject();
  ASSERT_NE(sp, nullptr);
  // The difference is the server bias minus the machine bias: 0 before any offset is set, 3600
  // after machine bias + 3600, and 0 again once the machine bias itself is set.
  EXPECT_EQ(SpZoneDifference(), 0);
  EXPECT_EQ(sp->SetTimeZoneOffset(MachineTimeZoneBias() + 3600), S_OK);
  EXPECT_EQ(SpZoneDifference(), 3600);
  EXPECT_EQ(sp->SetTimeZoneOffset(MachineTimeZoneBias()), S_OK);
  EXPECT_EQ(SpZoneDifference(), 0);
}

// Records reach the sink with their bytes where the server reads them, board ids mapped by the
// sink, and each is logged by name.
TEST_F(ControlTest, EventsReachTheSinkAtTheirOffsets) {
  // TraceLevel 2 turns tracing on, so the send lines are written to siplog.txt.
  RegSetDword(kSpRegistryKey, "TraceLevel", 2);
  IVexaSP* sp = CreateSPObject();
  ASSERT_NE(sp, nullptr);
  IVexaSPBoard* board = nullptr;
  ASSERT_EQ(sp->OpenBoard(0, &board), S_OK);
  board->SetLogicalId(7);
  EXPECT_EQ(GetBoardIdForEvent(0), 7);  // no sink: unchanged
  EXPECT_EQ(GetBoardIdForInfo(0), 7);
  sSPEvent r;
  InitBoardEvent(0, &r);
  EXPECT_EQ(SendEventToHost(&r), E_FAIL);  // no sink: dropped

  IVexaSPNotify* notify = nullptr;
  sp->GetEventSource(&notify);
  sptest::CopySink sink;
  int32_t cookie = 0;
  ASSERT_EQ(notify->Advise(0, &sink, &cookie), S_OK);
  // With CopySink advised, board 0's logical id 7 maps to 107 for events and 207 for information;
  // board 1 does not exist and gives -1.
  EXPECT_EQ(GetBoardIdForEvent(0), 107);
  EXPECT_EQ(GetBoardIdForInfo(0), 207);
  EXPECT_EQ(GetBoardIdForEvent(1), -1);

  InitBoardEvent(0, &r);
  r.eventValue = SP_BOARD_REGISTRATION;
  // r.data starts at record offset 44, so an sprec field offset minus 44 indexes data; the sink
  // sees the user name at byte 117 and the call id at 404, as checked below.
  std::memcpy(r.data + (sprec::kRegUser - 44), "alice", 6);
  const int32_t callId = 5123;
  std::memcpy(r.data + (sprec::kRegCallId - 44), &callId, 4);
  EXPECT_EQ(SendEventToHost(&r), S_OK);
  // InitTeleEvent returns 0 on success; its two numbers appear below at offsets 8 and 12 of the
  // delivered record.
  ASSERT_EQ(InitTeleEvent(&r, 0, 3), 0);
  r.eventValue = SP_TELE_CONNECTED;
  EXPECT_EQ(SendEventToHost(&r), S_OK);

  // Word reads a 32-bit value at a byte offset: 32 holds the class, 36 the value, and in the tele
  // record offset 4 holds the board id already mapped through the sink.
  ASSERT_EQ(sink.records.size(), 2u);
  const uint8_t* reg = sink.records[0].data();
  EXPECT_EQ(Word(reg, 32), SP_EVCLASS_BOARD);
  EXPECT_EQ(Word(reg, 36), SP_BOARD_REGISTRATION);
  EXPECT_STREQ(reinterpret_cast<const char*>(reg + 117), "alice");
  EXPECT_EQ(Word(reg, 404), 5123);
  const uint8_t* tele = sink.records[1].data();
  EXPECT_EQ(Word(tele, 4), 107);
  EXPECT_EQ(Word(tele, 8), 0);
  EXPECT_EQ(Word(tele, 12), 3);
  EXPECT_EQ(Word(tele, 32), SP_EVCLASS_TELE);
  EXPECT_EQ(Word(tele, 36), SP_TELE_CONNECTED);
  EXPECT_EQ(Word(tele, 40), 5);

  // Flushing first puts buffered lines on disk; a known class and value print as (CLASS,NAME), an
  // unknown value as [CLASS,val=n).
  SpLogsFlushAll();
  const std::string log = env_.Log("siplog.txt");
  EXPECT_NE(log.find("SP (0:0) Send [BOARD,val=3) to VexaConnect\r\n"), std::string::npos);
  EXPECT_NE(log.find("SP (0:3) Send (TELE,CONNECTED) to VexaConnect\r\n"), std::string::npos);
  // The sink lives on this stack frame, so it is unadvised before the test returns.
  EXPECT_EQ(notify->UnAdvise(cookie), S_OK);
}

// A release while a record is being delivered waits for the delivery; afterwards nothing reaches
// the old control.
TEST_F(ControlTest, ReleaseWaitsForDeliveryUnderWay) {
  IVexaSP* sp = CreateSPObject();
  ASSERT_NE(sp, nullptr);
  IVexaSPNotify* notify = nullptr;
  sp->GetEventSource(&notify);
  sptest::CopySink sink;
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false, go = false;
  // The hook parks the producer inside delivery, signalling inside and then waiting for go, so the
  // release below starts while a delivery is under way.
  sink.hook = [&] {
    std::unique_lock<std::mutex> g(mu);
    inside = true;
    cv.notify_all();
    cv.wait(g, [&] { return go; });
  };
  int32_t cookie = 0;
  ASSERT_EQ(notify->Advise(0, &sink, &cookie), S_OK);
  std::thread producer([] {
    sSPEvent r;
    InitBoardEvent(0, &r);
    SendEventToHost(&r);
  });
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return inside; });
  }
  std::atomic<bool> released{false};
  std::thread server([&] {
    ReleaseSPObject();
    released.store(true);
  });
  // The yields give the release time to run; it must still be blocked on the parked delivery.
  for (int i = 0; i < 2000; ++i) std::this_thread::yield();
  EXPECT_FALSE(released.load());
  {
    std::lock_guard<std::mutex> g(mu);
    go = true;
  }
  cv.notify_all();
  producer.join();
  server.join();
  EXPECT_TRUE(released.load());
  sSPEvent r;
  InitBoardEvent(0, &r);
  // After the release the send finds no control and returns 1.
  EXPECT_EQ(SendEventToHost(&r), 1);
}

// Another process sets "SelkarLog": the call dump is written, the settings are read again and
// every log is flushed.
TEST_F(ControlTest, LogNotificationDumpsRefreshesAndFlushes) {
  RegSetDword(kSpRegistryKey, "TraceLevel", 2);
  IVexaSP* sp = CreateSPObject();
  ASSERT_NE(sp, nullptr);
  // This call's log line is still buffered when checked just below; only the notification's flush
  // brings it into the file.
  sp->ResetTimeStamp();
  // The new settings are written after start, so only the reread on notification can pick them up.
  RegSetString(kSpRegistryKey, "SipHostAddr", "10.1.2.3");
  RegSetDword(kSpRegistryKey, "EnableStdRouteSet", 1);
  EXPECT_EQ(env_.Log("siplog.txt").find("SP::ResetTimeStamp called"), std::string::npos);
  // Setting the named event acts as another process would, and the control reacts on another
  // thread, hence the polling.
  ASSERT_TRUE(platform::win::SetNamedEventByName(kSpLogNotifyName));
  EXPECT_TRUE(Eventually([&] { return env_.Log("siplog.txt").find("SP::ResetTimeStamp called") != std::string::npos; }));
  // The call dump is written on the same notification.
  EXPECT_NE(env_.Log("sipcalldump.txt").find("The m_CallLst size is"), std::string::npos);
  SpControlRef control;
  ASSERT_TRUE(control);
  char host[64];
  control->GetSipHostText(host, sizeof host);
  EXPECT_STREQ(host, "10.1.2.3");
  // The route-set switch from the reread reaches the call manager as well.
  EXPECT_TRUE(GetSPSipCallMan()->GetStdRouteSet());
}

}  // namespace
