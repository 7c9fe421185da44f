// Tones and ringing on a memory sound device: the tone table, the sample blocks, the chunks a
// cadence writes, requests the player refuses, device failures, the ring's restart and stopping
// a player that sounds.
#include "TonePlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AAssert.h"
#include "ARegistry.h"
#include "CantivoMgr.h"
#include "CantivoSettings.h"
#include "audio_channel.h"
#include "platform/audio/memory_backend.h"
#include "platform/audio/mmsystem.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "softphone_fakes.h"
#include "temp_registry.h"
#include "virtual_time.h"

namespace {

using platform::audio::MemoryBackend;

bool Eventually(const std::function<bool()>& done, int ms = 20000) {
  for (int i = 0; i < ms; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

void SetToneWord(const char* name, uint32_t word) {
  HKEY k = nullptr;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, cantivo::kToneKey, 0, nullptr, 0, KEY_WRITE, nullptr, &k, nullptr),
      ERROR_SUCCESS);
  RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&word), sizeof word);
  RegCloseKey(k);
}

// The chunks of what was played, as runs: "on16 off16 ...". A chunk that is neither block is "?".
std::string Runs(const std::vector<int16_t>& played) {
  std::string out;
  std::string last;
  int count = 0;
  auto flush = [&] {
    if (count > 0) out += (out.empty() ? "" : " ") + last + std::to_string(count);
  };
  for (size_t at = 0; at + kToneBlockSamples <= played.size(); at += kToneBlockSamples) {
    const auto chunk = played.begin() + static_cast<ptrdiff_t>(at);
    const std::string kind = std::equal(ToneOnBlock().begin(), ToneOnBlock().end(), chunk)     ? "on"
                             : std::equal(ToneOffBlock().begin(), ToneOffBlock().end(), chunk) ? "off"
                                                                                               : "?";
    if (kind != last) {
      flush();
      last = kind;
      count = 0;
    }
    ++count;
  }
  flush();
  if (played.size() % kToneBlockSamples != 0) out += " +" + std::to_string(played.size() % kToneBlockSamples);
  return out;
}

std::string Repeat(const std::string& cycle, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += (i ? " " : "") + cycle;
  return out;
}

std::mutex g_seenMu;
std::vector<sCantivoNotify> g_seen;
int32_t Record(sCantivoNotify* n) {
  std::lock_guard<std::mutex> lock(g_seenMu);
  g_seen.push_back(*n);
  return 0;
}

class TonePlayerTest : public ::testing::Test {
 protected:
  TonePlayerTest() { platform::audio::SetBackend(backend_); }
  ~TonePlayerTest() override { platform::audio::SetBackend(nullptr); }

  // Plays a request to its end on a player of its own and returns the runs played.
  std::string PlayToEnd(int32_t toneId, int32_t repeat) {
    backend_->ClearPlayed("spk");
    CTonePlayer player(CTonePlayer::kToneMode);
    player.Start();
    player.Play(toneId, repeat);
    EXPECT_TRUE(Eventually([&] { return player.IsStopped() && backend_->OpenStreams("spk") == 0; }));
    return Runs(backend_->PlayedSamples("spk"));
  }

  vxtest::TempRegistry registry_;
  sptest::TempDataRoot root_;
  std::shared_ptr<MemoryBackend> backend_ = std::make_shared<MemoryBackend>(
      std::vector<std::string>{"mic"}, std::vector<std::string>{"spk", "bell"});
  platform::win::DebugOutputCapture debug_;
};

TEST(ToneBlocks, SineAndNoise) {
  const ToneBlock& on = ToneOnBlock();
  for (size_t i = 0; i < on.size(); ++i) {
    EXPECT_EQ(on[i], std::lround(7771 * std::sin(2 * M_PI * static_cast<double>(i) / 20))) << i;
  }
  EXPECT_EQ(on[0], 0);
  EXPECT_GT(on[1], 0);
  EXPECT_EQ(*std::max_element(on.begin(), on.end()), 7771);
  const ToneBlock& off = ToneOffBlock();
  EXPECT_GE(*std::min_element(off.begin(), off.end()), -54);
  EXPECT_LE(*std::max_element(off.begin(), off.end()), 48);
  EXPECT_GT(std::set<int16_t>(off.begin(), off.end()).size(), 50u);  // noise, not a constant
}

TEST(ToneTable, DefaultsAreWrittenAndWordsReadLeastSignificantByteFirst) {
  vxtest::TempRegistry registry;
  struct Row {
    int32_t id;
    CToneTable::Cadence cadence;
  };
  const Row rows[] = {{1, {500, 500, 0, 0}},   {2, {2000, 4000, 0, 0}}, {3, {160, 80, 0, 0}},
                      {4, {1000, 0, 0, 0}},    {5, {1000, 0, 0, 0}},    {6, {900, 200, 900, 4000}},
                      {7, {2000, 4000, 0, 0}}, {8, {240, 60, 0, 0}},    {9, {260, 260, 0, 0}}};
  {
    const CToneTable table;
    for (const Row& r : rows) EXPECT_EQ(table.GetCadence(r.id), r.cadence) << r.id;
    EXPECT_EQ(table.GetTone(0), 0u);
    EXPECT_EQ(table.GetTone(10), 0u);
  }
  for (const auto& tone : CToneTable::kToneDefaults) {
    EXPECT_EQ(RegGetDwordAt(HKEY_LOCAL_MACHINE, cantivo::kToneKey, tone.name, 1, false), tone.defaultWord)
        << tone.name;
  }
  SetToneWord("Reorder", 0x01020304);
  SetToneWord("CallWaiting", 0);
  const CToneTable table;
  EXPECT_EQ(table.GetCadence(9), (CToneTable::Cadence{80, 60, 40, 20}));
  vexa::AssertCapture asserts;
  EXPECT_EQ(table.GetCadence(8), (CToneTable::Cadence{1000, 1000, 0, 0}));
  EXPECT_EQ(asserts.Asserts(), 1u);
}

// Each time of the cadence becomes time / 30 chunks, rounded down, and the cadence is written
// `repeat` times, finished to its last chunk.
TEST_F(TonePlayerTest, CadencesWriteTheirChunks) {
  SetToneWord("Reorder", 0x01020304);     // 80/60/40/20 ms: 2/2/1/0 chunks
  SetToneWord("CallWaiting", 0);          // the fallback, 1000/1000 ms
  SetToneWord("ExternalDialTone", 0x01);  // 20 ms: no whole chunk
  struct Row {
    int32_t id;
    int32_t repeat;
    std::string runs;
  };
  const Row rows[] = {
      {1, 3, Repeat("on16 off16", 3)},
      {3, 1, "on5 off2"},
      {6, 1, "on30 off6 on30 off133"},
      {2, 2, Repeat("on66 off133", 2)},
      {9, 2, "on2 off2 on3 off2 on1"},  // the second on time runs into the next cycle's first
      {8, 1, "on33 off33"},
      {1, 0, ""},
      {5, -1, ""},  // nothing to play: the request ends instead of turning for ever
  };
  vexa::AssertCapture asserts;
  for (const Row& r : rows) {
    EXPECT_EQ(PlayToEnd(r.id, r.repeat), r.runs) << "tone " << r.id << " repeat " << r.repeat;
  }
  EXPECT_EQ(asserts.Asserts(), 1u);  // the word 0
  EXPECT_EQ(backend_->LastFormat("spk"), (platform::audio::PcmFormat{8000, 1, 16}));
}

TEST_F(TonePlayerTest, RepeatMinusOneSoundsUntilStopped) {
  CTonePlayer player(CTonePlayer::kToneMode);
  player.Start();
  player.Play(4, -1);  // 1000 ms on, no off: 33 chunks a cycle
  ASSERT_TRUE(backend_->WaitForWrites("spk", 100, 20000));
  EXPECT_FALSE(player.IsStopped());
  player.Stop();
  EXPECT_TRUE(player.IsStopped());
  ASSERT_TRUE(Eventually([&] { return backend_->OpenStreams("spk") == 0; }));
  const std::vector<int16_t> played = backend_->PlayedSamples("spk");
  EXPECT_EQ(Runs(played), "on" + std::to_string(played.size() / kToneBlockSamples));
  EXPECT_GE(played.size(), 100 * kToneBlockSamples);
  EXPECT_FALSE(debug_.Contains("Err, Play audio data error in ringProc."));
}

TEST_F(TonePlayerTest, RefusedRequestsOpenNothing) {
  const int16_t none[1] = {};
  struct Row {
    int32_t toneId;
    bool blocks;
    const char* line;
  };
  const Row rows[] = {
      {0, true, "Err, tone id: 0!!"},
      {10, true, "Err, tone id: 10!!"},
      {-3, true, "Err, tone id: -3!!"},
      {1, false, "Err, ring buffer not ready!!"},
  };
  for (const Row& r : rows) {
    CTonePlayer player(CTonePlayer::kToneMode, r.blocks ? std::span<const int16_t>(ToneOnBlock())
                                                        : std::span<const int16_t>(none, size_t{0}));
    player.Start();
    player.Play(r.toneId, 1);
    EXPECT_TRUE(Eventually([&] { return debug_.Contains(r.line); })) << r.line;
    EXPECT_TRUE(Eventually([&] { return player.IsStopped(); }));
  }
  EXPECT_EQ(backend_->TotalOpens("spk"), 0);
}

// The tone player opens the audio device, the ring player the ring device; a device that will not
// open tells the host which.
TEST_F(TonePlayerTest, ADeviceThatWillNotOpenIsReportedByItsPlayer) {
  ASSERT_EQ(SetAudioDevice("spk"), 0);
  ASSERT_EQ(SetRingDevice("bell"), 0);
  CCantivoMgr::GetInstance()->SetNotifier(Record);
  backend_->FailOpen("spk", MMSYSERR_ALLOCATED);
  backend_->FailOpen("bell", MMSYSERR_ALLOCATED);
  {
    CCallPlayers players;
    EXPECT_EQ(players.Ring(1), 0);
    EXPECT_EQ(players.PlayTone(2, 1), 0);
    EXPECT_TRUE(Eventually([&] {
      return debug_.Contains("Err, Can not open bell for playing tone: 7") &&
             debug_.Contains("Err, Can not open spk for playing tone: 2");
    }));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard<std::mutex> lock(g_seenMu);
      return g_seen.size() == 2;
    }));
    // The player waits for the next request, which opens the device again.
    backend_->FailOpen("bell", 0);
    EXPECT_EQ(players.Ring(1), 0);
    EXPECT_TRUE(backend_->WaitForWrites("bell", 1, 20000));
  }
  CCantivoMgr::DestroyInstance();
  std::vector<int32_t> words;
  for (const sCantivoNotify& n : g_seen) {
    EXPECT_EQ(n.code, CANTIVO_NOTIFY_DEVICE);
    words.push_back(n.payload[0]);
  }
  std::sort(words.begin(), words.end());
  EXPECT_EQ(words, (std::vector<int32_t>{CANTIVO_DEVICE_AUDIO, CANTIVO_DEVICE_RING}));
  SetRingDevice("spk");  // the names are the process's: later tests in it play on the default again
}

TEST_F(TonePlayerTest, StoppingWithoutARingPlayerMakesNone) {
  CCallPlayers players;
  EXPECT_EQ(players.Ring(0), 0);
  EXPECT_EQ(players.StopPlayers(), 0);
  EXPECT_FALSE(debug_.Contains("Ring Thread Begin"));
}

// Virtual time where one thread's first look at the clock is held until the test has moved the
// clock on (or 200 ms of real time have passed), as a loaded machine may hold a thread up between
// two steps of its work.
class HeldLookClock final : public platform::win::Clock {
 public:
  void HoldFirstLookOf(std::thread::id thread) {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = thread;
  }
  void Advance(uint64_t ms) {
    clock_.Advance(ms);
    std::lock_guard<std::mutex> lock(mu_);
    moved_ = true;
    cv_.notify_all();
  }
  uint64_t NowMs() override {
    std::unique_lock<std::mutex> lock(mu_);
    if (std::this_thread::get_id() == held_) {
      held_ = {};
      cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return moved_; });
    }
    lock.unlock();
    return clock_.NowMs();
  }
  void SleepMs(uint32_t ms) override { clock_.SleepMs(ms); }
  bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t deadlineMs,
                 const std::function<bool()>& done) override {
    return clock_.WaitUntil(cv, lock, deadlineMs, done);
  }

 private:
  platform::win::VirtualClock clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread::id held_;
  bool moved_ = false;
};

// Starting the ring while it sounds stops it, waits 500 ms from the stop, and starts the cadence
// again from its beginning on a device opened afresh. The thread that restarts it is held at its
// first look at the clock: the half second counts from the stop however late it gets to its wait.
TEST_F(TonePlayerTest, RestartingTheRingLeavesHalfASecond) {
  HeldLookClock clock;
  platform::win::ScopedClock scoped(&clock);
  CCallPlayers players;
  backend_->HoldPlayback(true);
  ASSERT_EQ(players.Ring(1), 0);
  ASSERT_TRUE(backend_->WaitForBlocked("spk", 20000));
  auto restart = std::async(std::launch::async, [&] {
    clock.HoldFirstLookOf(std::this_thread::get_id());
    return players.Ring(1);
  });
  // However the test ends, the restart's wait ends before its future is waited for.
  struct EndWaits {
    HeldLookClock& clock;
    ~EndWaits() { clock.Advance(3'600'000); }
  } endWaits{clock};
  backend_->HoldPlayback(false);
  // The sounding ring ends its chunk and closes its device.
  ASSERT_TRUE(Eventually([&] { return backend_->OpenStreams("spk") == 0; }));
  backend_->HoldPlayback(true);
  const size_t before = backend_->PlayedSamples("spk").size();
  clock.Advance(CTonePlayer::kWaitMs - 1);
  EXPECT_EQ(restart.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(backend_->TotalOpens("spk"), 1);
  clock.Advance(1);
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(restart.get(), 0);
  ASSERT_TRUE(Eventually([&] { return backend_->TotalOpens("spk") == 2; }));
  backend_->HoldPlayback(false);
  ASSERT_TRUE(backend_->WaitForWrites("spk", before / kToneBlockSamples + 66, 20000));
  players.StopPlayers();
  const std::vector<int16_t> played = backend_->PlayedSamples("spk");
  EXPECT_EQ(Runs(played).rfind("on", 0), 0u);
  const std::vector<int16_t> again(played.begin() + static_cast<ptrdiff_t>(before), played.end());
  EXPECT_EQ(Runs(again).rfind("on66", 0), 0u) << Runs(again);
}

// Players are made once however many threads ask at once, and a player destroyed while its device
// holds a write ends without a device error.
TEST_F(TonePlayerTest, ConcurrentRequestsAndDestroyingSoundingPlayers) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  backend_->HoldPlayback(true);
  {
    CCallPlayers players;
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        if (i % 2) {
          players.Ring(1);
        } else {
          players.PlayTone(4, -1);
        }
        players.StopPlayers();
        done++;
      });
    }
    vxtest::AdvanceUntil(
        clock, [&] { return done.load() == 4; }, 100);
    for (auto& t : threads) t.join();
    players.Ring(1);
    players.PlayTone(6, -1);
    ASSERT_TRUE(Eventually([&] { return backend_->OpenStreams("spk") == 2; }));
  }
  EXPECT_EQ(backend_->OpenStreams("spk"), 0);
  const std::string text = debug_.Text();
  size_t begins = 0;
  for (size_t at = text.find("Ring Thread Begin at 0x"); at != std::string::npos;
       at = text.find("Ring Thread Begin at 0x", at + 1)) {
    ++begins;
  }
  EXPECT_EQ(begins, 2u);
  EXPECT_TRUE(debug_.Contains("Ring Thread End."));
  EXPECT_FALSE(debug_.Contains("Err, Play audio data error in ringProc."));
}

}  // namespace
