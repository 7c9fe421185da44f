// The voice-mail player on a manual sound device: the test decides when each buffer is done,
// fails opens and writes. Start on the second buffer, start at the end, skips, stop, device
// errors, one buffer in flight, and two players side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/audio/backend.h"
#include "voicemail/real_player.h"

namespace {

using namespace vexacom;
using platform::audio::Direction;
using platform::audio::PcmFormat;
using platform::audio::PcmStream;

// Each write blocks until the test permits one; the first sample of every write is recorded when
// it starts and when it completes.
class GateBackend : public platform::audio::Backend {
 public:
  std::string Name() const override { return "gate"; }
  std::vector<std::string> Devices(Direction) override { return {"spk"}; }
  std::string DefaultDevice(Direction) override { return "spk"; }
  // Counts every attempt, failed ones included, so Opens() also shows how often a player retried;
  // the returned stream points back here and shares the backend's lock and state.
  uint32_t Open(Direction, const std::string&, const PcmFormat& format, std::unique_ptr<PcmStream>* stream) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++opens_;
    // DeviceErrors expects the owner's report to carry this same code 4.
    if (failOpen_) return 4;
    format_ = format;
    *stream = std::make_unique<Stream>(this);
    return 0;
  }

  // Each permit lets exactly one blocked or later write complete; notify_all wakes every stream,
  // since one condition variable serves all waits.
  void Permit(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    permits_ += n;
    cv_.notify_all();
  }
  // 1 << 20 is 1048576 permits, more than any test here writes, so no later write blocks.
  void PermitAll() { Permit(1 << 20); }
  void FailOpen() { failOpen_ = true; }
  // Wakes writes already blocked as well as failing every later one, so a write that began before
  // the call also returns -1.
  void FailWrites() {
    std::lock_guard<std::mutex> lock(mu_);
    failWrites_ = true;
    cv_.notify_all();
  }
  // Returns false after 10 seconds instead of hanging, so a player that never writes fails the
  // ASSERT rather than stalling the suite.
  bool WaitStarted(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_.size() >= n; });
  }
  std::vector<int16_t> Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }
  std::vector<int16_t> Played() {
    std::lock_guard<std::mutex> lock(mu_);
    return played_;
  }
  int Opens() {
    std::lock_guard<std::mutex> lock(mu_);
    return opens_;
  }
  PcmFormat Format() {
    std::lock_guard<std::mutex> lock(mu_);
    return format_;
  }

 private:
  class Stream : public PcmStream {
   public:
    explicit Stream(GateBackend* b) : b_(b) {}
    int64_t Read(void*, uint32_t) override { return -1; }
    // Only the first sample is read, so a buffer is known by its value. The sample goes into
    // started_ before the wait, which lets WaitStarted see a write that is still blocked. Failure
    // is checked before interruption and interruption before the permit; an interrupted write
    // returns 0, takes no permit and is not added to played_.
    int64_t Write(const void* data, uint32_t frames) override {
      std::unique_lock<std::mutex> lock(b_->mu_);
      const int16_t first = static_cast<const int16_t*>(data)[0];
      b_->started_.push_back(first);
      b_->cv_.notify_all();
      b_->cv_.wait(lock, [&] { return b_->permits_ > 0 || interrupted_ || b_->failWrites_; });
      if (b_->failWrites_) return -1;
      if (interrupted_) return 0;
      --b_->permits_;
      b_->played_.push_back(first);
      return frames;
    }
    // The flag stays set until Resume, so every write after an Interrupt also returns 0 without
    // waiting.
    void Interrupt() override {
      std::lock_guard<std::mutex> lock(b_->mu_);
      interrupted_ = true;
      b_->cv_.notify_all();
    }
    void Resume() override {
      std::lock_guard<std::mutex> lock(b_->mu_);
      interrupted_ = false;
    }
    void Finish(bool) override {}

   private:
    GateBackend* b_;
    bool interrupted_ = false;
  };

  // Guards the backend's fields and the interrupted_ flag of every stream it opened.
  std::mutex mu_;
  std::condition_variable cv_;
  int permits_ = 0;
  bool failOpen_ = false;
  bool failWrites_ = false;
  int opens_ = 0;
  PcmFormat format_;
  std::vector<int16_t> started_;
  std::vector<int16_t> played_;
};

// Collects the player's callbacks under a lock, since they arrive on the player's thread while the
// test reads them.
class Owner : public RealPlayerOwner {
 public:
  void OnPlayState(int32_t kind, int32_t state) override {
    std::lock_guard<std::mutex> lock(mu_);
    reports_.emplace_back(kind, state);
    cv_.notify_all();
  }
  // Does not notify; tests read Next() only after Stop has joined the player's thread.
  void OnPlayNext() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++next_;
  }
  bool WaitReports(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return reports_.size() >= n; });
  }
  std::vector<std::pair<int32_t, int32_t>> Reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  int Next() {
    std::lock_guard<std::mutex> lock(mu_);
    return next_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<int32_t, int32_t>> reports_;
  int next_ = 0;
};

using Reports = std::vector<std::pair<int32_t, int32_t>>;
// The single report every normal end or stop gives here, kind 0 with state 3; a failed open gives
// state 4 instead.
const Reports kClosedReport = {{0, 3}};

// Buffer k holds four samples of value `base + k`.
void EnqueueBuffer(CRealPlayer& player, int16_t value) {
  // sizeof samples is 8 bytes; the false flag marks an audio buffer, while null data with true
  // marks a part and null data with false the end of the message.
  const int16_t samples[4] = {value, value, value, value};
  EXPECT_EQ(player.Enqueue(samples, sizeof samples, false), 1);
}

class RealPlayerTest : public ::testing::Test {
 protected:
  std::shared_ptr<GateBackend> gate_ = std::make_shared<GateBackend>();
  // Declared after gate_, so the backend exists before it is installed; players made in a test
  // body are destroyed before this scope ends.
  platform::audio::ScopedBackend scoped_{gate_};
  Owner owner_;
};

// Buffer 1 opens the device only once buffer 2 arrives, and buffer 2 is not written until buffer 1
// completes, so the device never holds more than one buffer. The end marker makes CompletedName
// report the message at once, while buffers 2 and 3 still wait for the device.
TEST_F(RealPlayerTest, StartsOnTheSecondBufferWithOneBufferInFlight) {
  CRealPlayer player(&owner_);
  player.Reset("m1");
  EnqueueBuffer(player, 1);
  EXPECT_EQ(gate_->Opens(), 0);  // the first buffer starts nothing
  EXPECT_EQ(player.GetState(), CRealPlayer::kClosed);
  EnqueueBuffer(player, 2);
  ASSERT_TRUE(gate_->WaitStarted(1));
  EXPECT_EQ(player.GetState(), CRealPlayer::kOpen);
  EXPECT_EQ(gate_->Format(), (PcmFormat{8000, 1, 16}));
  EnqueueBuffer(player, 3);
  EXPECT_EQ(player.CompletedName(), "");
  EXPECT_EQ(player.Enqueue(nullptr, 0, false), 1);  // the end of the message
  EXPECT_EQ(player.CompletedName(), "m1");
  EXPECT_EQ(gate_->Started(), (std::vector<int16_t>{1}));  // the next waits for the device
  gate_->Permit(1);
  ASSERT_TRUE(gate_->WaitStarted(2));
  EXPECT_EQ(gate_->Started(), (std::vector<int16_t>{1, 2}));
  gate_->PermitAll();
  // PermitAll lets buffers 2 and 3 finish, after which the player closes and reports.
  ASSERT_TRUE(owner_.WaitReports(1));
  EXPECT_EQ(owner_.Reports(), kClosedReport);
  EXPECT_EQ(gate_->Played(), (std::vector<int16_t>{1, 2, 3}));
  player.Stop();  // joins the ended thread
  // A complete message gives exactly one OnPlayNext.
  EXPECT_EQ(owner_.Next(), 1);
  EXPECT_EQ(player.GetState(), CRealPlayer::kClosed);
}

// With start-at-end no device opens while buffers arrive, however many; the end marker starts
// playback. The stored buffers then play again from StartThread, which opens the device a second
// time.
TEST_F(RealPlayerTest, StartAtEndAndReplay) {
  CRealPlayer player(&owner_);
  player.Reset("m2");
  player.SetStartAtEnd(true);
  for (int16_t v = 1; v <= 3; ++v) EnqueueBuffer(player, v);
  EXPECT_EQ(gate_->Opens(), 0);
  // Permits are given before playback starts, so no write of either run blocks.
  gate_->PermitAll();
  player.Enqueue(nullptr, 0, false);
  ASSERT_TRUE(owner_.WaitReports(1));
  player.Stop();
  // A complete message plays again without a new transfer.
  player.StartThread();
  ASSERT_TRUE(owner_.WaitReports(2));
  player.Stop();
  EXPECT_EQ(gate_->Played(), (std::vector<int16_t>{1, 2, 3, 1, 2, 3}));
  EXPECT_EQ(gate_->Opens(), 2);
}

// Each row requests while buffer playedBefore is in flight; that buffer still completes, then play
// resumes elsewhere. Forward ten over 30 buffers: after 0 comes 0 + 1 + 10 = 11. Forward over 11
// buffers clamps to the last, 10. Back ten with 14 done: after 14 comes 15 - 10 = 5. Back with 3
// done: 4 - 10 clamps to 0. Next part jumps to the marker before 5; with no marker playing ends
// after 0.
TEST_F(RealPlayerTest, Skips) {
  const struct {
    const char* name;
    int count;
    int markerBefore;  // a part marker before this buffer, or -1
    int playedBefore;  // buffers done before the request
    int (CRealPlayer::*request)();
    std::vector<int16_t> played;
  } rows[] = {
      {"forward ten", 30, -1, 0, &CRealPlayer::SkipForward, {0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29}},
      {"forward to the last", 11, -1, 0, &CRealPlayer::SkipForward, {0, 10}},
      {"back ten", 20, -1, 14, &CRealPlayer::SkipBack,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"back to the start", 6, -1, 3, &CRealPlayer::SkipBack, {0, 1, 2, 3, 0, 1, 2, 3, 4, 5}},
      {"next part", 8, 5, 0, &CRealPlayer::SkipToNextPart, {0, 5, 6, 7}},
      {"no next part", 8, -1, 0, &CRealPlayer::SkipToNextPart, {0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto gate = std::make_shared<GateBackend>();
    platform::audio::ScopedBackend scoped(gate);
    Owner owner;
    CRealPlayer player(&owner);
    // Before Reset and any buffer, every skip request returns 0.
    EXPECT_EQ((player.*row.request)(), 0);  // not open
    player.Reset("m");
    for (int k = 0; k < row.count; ++k) {
      // The marker goes in just before buffer k, so the next part starts at value k.
      if (k == row.markerBefore) player.Enqueue(nullptr, 0, true);
      EnqueueBuffer(player, static_cast<int16_t>(k));
    }
    player.Enqueue(nullptr, 0, false);
    // Lets playedBefore buffers complete; waiting for playedBefore + 1 starts makes sure the next
    // buffer is blocked in Write when the request is made.
    gate->Permit(row.playedBefore);
    ASSERT_TRUE(gate->WaitStarted(static_cast<size_t>(row.playedBefore) + 1));
    EXPECT_EQ((player.*row.request)(), 1);
    gate->PermitAll();
    ASSERT_TRUE(owner.WaitReports(1));
    player.Stop();
    EXPECT_EQ(gate->Played(), row.played);
    EXPECT_EQ(owner.Reports(), kClosedReport);
  }
}

// Buffer 1 is held in Write with no permit ever given, so Stop must end that write itself; it ends
// without counting as played and no second buffer starts.
TEST_F(RealPlayerTest, StopWhilePlaying) {
  CRealPlayer player(&owner_);
  player.Reset("m");
  for (int16_t v = 1; v <= 5; ++v) EnqueueBuffer(player, v);
  ASSERT_TRUE(gate_->WaitStarted(1));
  player.Stop();  // the device holds the buffer: the reset frees it
  EXPECT_EQ(player.GetState(), CRealPlayer::kClosed);
  EXPECT_EQ(owner_.Reports(), kClosedReport);
  EXPECT_EQ(gate_->Started(), (std::vector<int16_t>{1}));
  EXPECT_TRUE(gate_->Played().empty());
  player.Stop();  // nothing plays: returns at once
}

TEST_F(RealPlayerTest, DeviceErrors) {
  {
    // Set before the player exists, so its very first open fails; no Reset is called on this
    // player.
    gate_->FailOpen();
    CRealPlayer player(&owner_);
    EnqueueBuffer(player, 1);
    EnqueueBuffer(player, 2);
    ASSERT_TRUE(owner_.WaitReports(1));
    player.Stop();
    // A failed open ends with its code as the state and no OnPlayNext.
    EXPECT_EQ(owner_.Reports(), (Reports{{0, 4}}));
    EXPECT_EQ(owner_.Next(), 0);
  }
  auto gate = std::make_shared<GateBackend>();
  // This player opens on the new backend, so waits and counts below use gate rather than gate_.
  platform::audio::ScopedBackend scoped(gate);
  Owner owner;
  CRealPlayer player(&owner);
  for (int16_t v = 1; v <= 4; ++v) EnqueueBuffer(player, v);
  ASSERT_TRUE(gate->WaitStarted(1));
  // Buffer 1 is already blocked; the failure wakes it and the player closes without starting
  // buffer 2.
  gate->FailWrites();  // a failing device ends the playing and closes
  ASSERT_TRUE(owner.WaitReports(1));
  player.Stop();
  EXPECT_EQ(owner.Reports(), kClosedReport);
  EXPECT_EQ(gate->Started(), (std::vector<int16_t>{1}));
}

// Both players write to the one backend, so permits and the played list are shared; waiting for
// two starts means each has one buffer in flight.
TEST_F(RealPlayerTest, PlayersDoNotActOnEachOther) {
  Owner second;
  CRealPlayer a(&owner_);
  CRealPlayer b(&second);  // constructed last: the first still gets its own notifications
  for (int16_t v = 1; v <= 3; ++v) EnqueueBuffer(a, v);
  ASSERT_TRUE(gate_->WaitStarted(1));
  for (int16_t v = 101; v <= 103; ++v) EnqueueBuffer(b, v);
  ASSERT_TRUE(gate_->WaitStarted(2));
  EXPECT_EQ(gate_->Opens(), 2);  // both opened a device
  a.Stop();
  EXPECT_EQ(a.GetState(), CRealPlayer::kClosed);
  EXPECT_EQ(b.GetState(), CRealPlayer::kOpen);  // the stop of one leaves the other playing
  gate_->PermitAll();
  b.Enqueue(nullptr, 0, false);
  ASSERT_TRUE(second.WaitReports(1));
  b.Stop();
  std::vector<int16_t> playedB;
  // Values above 100 are b's, so a's buffers are filtered out of the shared list.
  for (int16_t v : gate_->Played()) {
    if (v > 100) playedB.push_back(v);
  }
  EXPECT_EQ(playedB, (std::vector<int16_t>{101, 102, 103}));
  // a's owner got only its own close report, none from b's playing.
  EXPECT_EQ(owner_.Reports(), kClosedReport);
}

// The first player is destroyed with buffer 1 blocked in Write, and the closed report still
// arrives. The second part runs with all writes permitted and checks only that the player ends
// closed, since the order of played buffers depends on timing.
TEST_F(RealPlayerTest, DestroyedWhilePlayingAndWhileEnqueueing) {
  {
    CRealPlayer player(&owner_);
    for (int16_t v = 1; v <= 3; ++v) EnqueueBuffer(player, v);
    ASSERT_TRUE(gate_->WaitStarted(1));
  }  // the destructor stops and joins the thread that the device holds
  EXPECT_EQ(owner_.Reports(), kClosedReport);
  // Chunks arrive on one thread while another skips and stops.
  gate_->PermitAll();
  CRealPlayer player(&owner_);
  std::thread feeder([&] {
    for (int16_t v = 1; v <= 300; ++v) EnqueueBuffer(player, v);
    player.Enqueue(nullptr, 0, false);
  });
  for (int i = 0; i < 50; ++i) {
    player.SkipForward();
    player.SkipBack();
    player.SkipToNextPart();
  }
  feeder.join();
  player.Stop();
  EXPECT_EQ(player.GetState(), CRealPlayer::kClosed);
}

}  // namespace
