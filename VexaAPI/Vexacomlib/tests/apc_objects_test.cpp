// The port-control object on its own: digit collection over the session's APC call map on virtual
// time, the call-property object keeping its parent alive, and the event objects' readings.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "line_table.h"
#include "objects/apc_objects.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/win/clock.h"
#include "session/session.h"

namespace {

using namespace vexacom;
using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;

constexpr HRESULT Hr(uint32_t v) { return static_cast<HRESULT>(v); }
constexpr int32_t kHandle = 501;

class Apc : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    table_.Init();
    ASSERT_EQ(platform::com::CreateObject(&session_), S_OK);
    ASSERT_EQ(platform::com::CreateObject(&apc_), S_OK);
    ASSERT_TRUE(apc_->Init(session_.Get(), session_->GetUnknown(), &table_));
    ApcCallRecord r;
    r.CallHandle = kHandle;
    r.SessionId = 7001;
    std::strcpy(r.CallNumber, "5550142");
    std::strcpy(r.AniNumber, "5550142");
    std::strcpy(r.DnisName, "Sales");
    session_->ApcCalls().Insert(r);
  }
  void TearDown() override {
    apc_.Reset();
    session_.Reset();
    table_.Free();
    CoUninitialize();
  }
  ApcCallRecord Record() {
    ApcCallRecord r;
    EXPECT_EQ(session_->GetAPCCallInfoFromHandle(kHandle, &r), 0);
    return r;
  }

  CLineTable table_;
  ComPtr<ComObject<CASession>> session_;
  ComPtr<ComObject<CAAPC>> apc_;
};

// Virtual time moved in steps by the test. A step is taken only once the collecting thread has
// gone to sleep on the clock since the last step: its wake-up time is fixed under the same lock as
// the step, so no step can fall between its poll and its sleep, whatever other threads wait on the
// process's clock meanwhile.
class StepClock final : public platform::win::Clock {
 public:
  uint64_t NowMs() override {
    std::lock_guard<std::mutex> g(mu_);
    return now_;
  }
  void SleepMs(uint32_t ms) override {
    std::unique_lock<std::mutex> g(mu_);
    const uint64_t target = now_ + ms;
    if (std::this_thread::get_id() == stepper_) ++stepperSleeps_;
    changed_.notify_all();
    changed_.wait(g, [&] { return now_ >= target; });
  }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadlineMs,
                 const std::function<bool()>& done) override {
    for (;;) {
      if (done()) return true;
      if (NowMs() >= deadlineMs) return false;
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
  // The thread whose sleeps the test steps.
  void SetStepper(std::thread::id id) {
    std::lock_guard<std::mutex> g(mu_);
    stepper_ = id;
  }
  // Waits (real time, bounded) until the stepper has begun a sleep it had not begun at the last
  // step, or `finished` is true; then runs `step` and moves the time on by `ms`. The stepper's
  // wake-up time was fixed before it began that sleep, so `step` runs while it sleeps and the move
  // wakes it. False when the stepper finished instead.
  bool Step(const std::atomic<bool>& finished, uint64_t ms, const std::function<void()>& step) {
    std::unique_lock<std::mutex> g(mu_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (stepperSleeps_ == stepsTaken_ && !finished && std::chrono::steady_clock::now() < until)
      changed_.wait_for(g, std::chrono::milliseconds(1));
    if (finished) return false;
    stepsTaken_ = stepperSleeps_;
    g.unlock();
    step();
    g.lock();
    now_ += ms;
    changed_.notify_all();
    return true;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  uint64_t now_ = 1000000;
  std::thread::id stepper_;
  uint64_t stepperSleeps_ = 0;
  uint64_t stepsTaken_ = 0;
};

// Runs CollectDigit on a thread over virtual time: before each 200 ms step `step(i)` may add
// digits or remove the call. Gives the result, the text and the virtual time it took.
struct Collected {
  HRESULT hr = E_UNEXPECTED;
  bool nullText = true;
  std::string text;
  uint64_t tookMs = 0;
};

class CollectDigit : public Apc {
 protected:
  Collected Run(LONG minlen, LONG maxlen, LONG timeout, const std::function<void(int)>& step) {
    StepClock clock;
    platform::win::ScopedClock scoped(&clock);
    Collected c;
    std::atomic<bool> done{false};
    const uint64_t start = clock.NowMs();
    std::thread worker([&] {
      clock.SetStepper(std::this_thread::get_id());
      BSTR text = nullptr;
      c.hr = apc_->CollectDigit(minlen, maxlen, timeout, &text);
      c.nullText = text == nullptr;
      c.text = Bstr::Adopt(text).Utf8();
      c.tookMs = clock.NowMs() - start;
      done = true;
    });
    for (int i = 1; i < 1000; ++i)
      if (!clock.Step(done, 200, [&] { step(i); })) break;
    worker.join();
    return c;
  }
  void Feed(const std::string& digits) {
    for (char d : digits) session_->APCCollectDigit(kHandle, d);
  }
};

TEST_F(CollectDigit, LimitsTimeOutAndCallGone) {
  ASSERT_EQ(apc_->Attach(kHandle), S_OK);
  const std::string many(127, '7');  // the most the call's buffer holds
  const struct {
    const char* name;
    LONG minlen, maxlen, timeout;
    std::vector<std::string> feeds;  // digits before steps 1, 2, ...
    HRESULT hr;
    std::string text;
    uint64_t tookMs;
  } rows[] = {
      {"min and max swapped", 6, 4, 10, {"12", "3456789"}, S_OK, "123456", 400},
      {"at least the minimum by the time-out", 6, 4, 1, {"1", "", "23", "4"}, S_OK, "1234", 2000},
      {"the maximum capped at 128", 2, 200, 10, {many, "1234567890"}, S_OK, many + "1", 400},
      {"a negative minimum is 0", -3, 2, 0, {}, S_OK, "", 1000},
      {"too few digits by the time-out", 3, 5, 2, {"1"}, Hr(0x8004A013), "", 3000},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Collected c = Run(row.minlen, row.maxlen, row.timeout, [&](int i) {
      EXPECT_EQ(Record().CollectSwitch, 1);
      if (static_cast<size_t>(i) <= row.feeds.size()) Feed(row.feeds[i - 1]);
    });
    EXPECT_EQ(c.hr, row.hr);
    EXPECT_EQ(c.nullText, FAILED(row.hr));
    EXPECT_EQ(c.text, row.text);
    EXPECT_EQ(c.tookMs, row.tookMs);
    EXPECT_EQ(Record().CollectSwitch, 0);
  }

  // The call goes while digits are awaited.
  const Collected gone = Run(2, 4, 10, [&](int i) {
    if (i == 1) Feed("9");
    if (i == 2) session_->ApcCalls().Erase(kHandle);
  });
  EXPECT_EQ(gone.hr, Hr(0x8004A00E));
  EXPECT_TRUE(gone.nullText);
  EXPECT_EQ(gone.tookMs, 400u);
}

TEST_F(CollectDigit, RefusalsBeforeCollecting) {
  BSTR text = nullptr;
  EXPECT_EQ(apc_->CollectDigit(1, 2, 1, nullptr), E_POINTER);
  EXPECT_EQ(apc_->CollectDigit(1, 2, 1, &text), Hr(0x8004A00E));
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(Record().CollectSwitch, 0);
}

TEST_F(Apc, AttachReadsTheCallOnceAndDetachForgetsIt) {
  EXPECT_EQ(apc_->Attach(0), Hr(0x8004ACBF));
  EXPECT_EQ(apc_->Attach(999), Hr(0x8004A00E));
  LONG handle = -1;
  EXPECT_EQ(apc_->get_CallHandle(&handle), Hr(0x8004A00E));  // left detached
  ASSERT_EQ(apc_->Attach(kHandle), S_OK);
  ASSERT_EQ(apc_->get_CallHandle(&handle), S_OK);
  EXPECT_EQ(handle, kHandle);
  BSTR number = nullptr;
  ASSERT_EQ(apc_->get_CallNumber(&number), S_OK);
  EXPECT_EQ(Bstr::Adopt(number).Utf8(), "5550142");
  // The number is kept: the record may go.
  session_->ApcCalls().Erase(kHandle);
  ASSERT_EQ(apc_->get_CallNumber(&number), S_OK);
  EXPECT_EQ(Bstr::Adopt(number).Utf8(), "5550142");
  EXPECT_EQ(apc_->Detach(), S_OK);
  EXPECT_EQ(apc_->Detach(), S_OK);
  EXPECT_EQ(apc_->get_CallNumber(&number), Hr(0x8004A00E));
  // Attaching to another call reads that call; one the map does not hold leaves it detached.
  ApcCallRecord other;
  other.CallHandle = kHandle + 1;
  other.SessionId = 7002;
  std::strcpy(other.CallNumber, "5550199");
  session_->ApcCalls().Insert(other);
  ASSERT_EQ(apc_->Attach(kHandle + 1), S_OK);
  ASSERT_EQ(apc_->get_CallNumber(&number), S_OK);
  EXPECT_EQ(Bstr::Adopt(number).Utf8(), "5550199");
  EXPECT_EQ(apc_->Attach(kHandle), Hr(0x8004A00E));  // erased above
  EXPECT_EQ(apc_->get_CallHandle(&handle), Hr(0x8004A00E));
  // The port of a line the table does not hold is a null text.
  BSTR port = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(apc_->get_Port(&port), S_OK);
  EXPECT_EQ(port, nullptr);
}

TEST_F(Apc, CallPropertyKeepsItsApcObjectAlive) {
  ASSERT_EQ(apc_->Attach(kHandle), S_OK);
  ComPtr<IAAPCCallPropt> property;
  ASSERT_EQ(apc_->get_CallProperty(property.GetAddressOf()), S_OK);
  apc_.Reset();
  EXPECT_EQ(platform::com::LiveObjectCount<CAAPC>(), 1);
  LONG v = 0;
  ASSERT_EQ(property->get_CallHandle(&v), S_OK);
  EXPECT_EQ(v, kHandle);
  ASSERT_EQ(property->get_SessionID(&v), S_OK);
  EXPECT_EQ(v, 7001);
  BSTR text = nullptr;
  ASSERT_EQ(property->get_ANINum(&text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "5550142");
  ASSERT_EQ(property->get_DNISName(&text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "Sales");
  EXPECT_EQ(property->get_ANIName(nullptr), E_POINTER);
  session_->ApcCalls().Erase(kHandle);
  EXPECT_EQ(property->get_ANIName(&text), E_FAIL);
  property.Reset();
  EXPECT_EQ(platform::com::LiveObjectCount<CAAPC>(), 0);
}

TEST_F(Apc, EventObjectsMapCommandsResultsAndReturnValues) {
  const struct {
    int32_t command;
    int32_t type;
  } types[] = {{1052, 4}, {1053, 1},  {1054, 6},  {1055, 2},  {1056, 7},  {1057, 5}, {1058, 3},
               {1063, 8}, {1094, 10}, {1095, 9},  {1096, 11}, {1145, 12}, {1050, 0}, {0, 0}};
  const struct {
    int32_t result;
    int32_t mapped;
  } results[] = {{0, 2}, {1, 3}, {2, 4}, {3, 5}, {4, 6}, {-1, 1}, {7, 0}, {-2, 0}};
  CASession& s = *session_.Get();
  for (const auto& t : types) {
    ComPtr<IDispatch> d;
    ASSERT_EQ(MakeApcCmdResult(s, ApcCmdResultFields{9, t.command, 0, 5, 6}, d.GetAddressOf()), S_OK);
    ComPtr<IAAPCCmdResult> r;
    ASSERT_EQ(d->QueryInterface(IID_IAAPCCmdResult, r.PutVoid()), S_OK);
    A_APC_CMD_TYPE type{};
    ASSERT_EQ(r->get_CommandType(&type), S_OK);
    EXPECT_EQ(type, t.type) << t.command;
  }
  for (const auto& t : results) {
    ComPtr<IDispatch> d;
    ASSERT_EQ(MakeApcCmdResult(s, ApcCmdResultFields{9, 1053, t.result, 5, -3}, d.GetAddressOf()), S_OK);
    ComPtr<IAAPCCmdResult> r;
    ASSERT_EQ(d->QueryInterface(IID_IAAPCCmdResult, r.PutVoid()), S_OK);
    A_APC_CMD_RESULT result{};
    ASSERT_EQ(r->get_CommandResult(&result), S_OK);
    EXPECT_EQ(result, t.mapped) << t.result;
    LONG v = 0;
    ASSERT_EQ(r->get_ReturnValue(&v), S_OK);
    EXPECT_EQ(v, 5);
    ASSERT_EQ(r->get_ReturnValueEx(&v), S_OK);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(r->get_CallHandle(&v), S_OK);
    EXPECT_EQ(v, 9);
  }

  ComPtr<IDispatch> d;
  ASSERT_EQ(MakeApcDigit(s, ApcDigitFields{77, '#'}, d.GetAddressOf()), S_OK);
  ComPtr<IAAPCDigit> digit;
  ASSERT_EQ(d->QueryInterface(IID_IAAPCDigit, digit.PutVoid()), S_OK);
  BSTR text = nullptr;
  ASSERT_EQ(digit->get_Digit(&text), S_OK);
  EXPECT_EQ(Bstr::Adopt(text).Utf8(), "#");
  ASSERT_EQ(MakeApcState(s, ApcStateFields{4, 78}, d.ReleaseAndGetAddressOf()), S_OK);
  ComPtr<IAAPCState> state;
  ASSERT_EQ(d->QueryInterface(IID_IAAPCState, state.PutVoid()), S_OK);
  A_APC_STATE current{};
  LONG handle = 0;
  ASSERT_EQ(state->get_CurState(&current), S_OK);
  ASSERT_EQ(state->get_CallHandle(&handle), S_OK);
  EXPECT_EQ(current, 4);
  EXPECT_EQ(handle, 78);
}

}  // namespace
