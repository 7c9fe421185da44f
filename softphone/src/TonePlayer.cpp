/*
 * Builds the two 30 ms sample blocks at compile time, reads the tone cadences from the settings,
 * and runs the player threads. A CTonePlayer thread waits on its play event and copies the request
 * (tone, repeat, serial) under mu_. It then opens the mode's device, writes on and off blocks
 * chunk by chunk as the cadence says, and closes the device before ending the request. Play, Stop
 * and the destructor reach that thread only through mu_, the stop_ and exit_ flags, and the event.
 * CCallPlayers makes each player on first use and stops a sounding one before giving it a new
 * tone.
 */
#include "TonePlayer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "AAssert.h"
#include "CantivoMgr.h"
#include "CantivoSettings.h"
#include "audio_channel.h"
#include "platform/win/clock.h"

// ---------------------------------------------------------------------------------------------
// Sample blocks

namespace {

// One period of the on block: round(7771 x sin(2 pi k / 20)).
constexpr std::array<int16_t, 20> kSinePeriod = {0,     2401,  4568,  6287,  7391,  7771,  7391,
                                                 6287,  4568,  2401,  0,     -2401, -4568, -6287,
                                                 -7391, -7771, -7391, -6287, -4568, -2401};

constexpr ToneBlock MakeOnBlock() {
  ToneBlock block{};
  // The 240-sample block holds exactly twelve periods of the 20-entry table, so consecutive blocks
  // join without a phase jump.
  for (size_t i = 0; i < block.size(); ++i) block[i] = kSinePeriod[i % kSinePeriod.size()];
  return block;
}

// Deterministic noise from a linear congruential sequence, folded into -54..48.
constexpr ToneBlock MakeOffBlock() {
  ToneBlock block{};
  // The sequence is evaluated at compile time from a fixed seed, so the off block is identical on
  // every run.
  uint32_t x = 0x2545F491u;
  for (auto& sample : block) {
    x = x * 1103515245u + 12345u;
    sample = static_cast<int16_t>(static_cast<int32_t>((x >> 16) % 103u) - 54);
  }
  return block;
}

constexpr ToneBlock kOnBlock = MakeOnBlock();
constexpr ToneBlock kOffBlock = MakeOffBlock();

// The size of every channel Write: 240 samples of two bytes each.
constexpr int32_t kBlockBytes = static_cast<int32_t>(kToneBlockSamples * sizeof(int16_t));
static_assert(kBlockBytes == 480);

}  // namespace

// These references supply the default arguments of the CTonePlayer constructor; the blocks live
// for the whole program.
const ToneBlock& ToneOnBlock() { return kOnBlock; }
const ToneBlock& ToneOffBlock() { return kOffBlock; }

// ---------------------------------------------------------------------------------------------
// CToneTable

const std::array<CToneTable::Tone, CToneTable::kTones> CToneTable::kToneDefaults = {{
    {"BusyTone", 0x1919},
    {"RingbackTone", 0xC864},
    {"ErrorTone", 0x0408},
    {"InternalDialTone", 0x32},
    {"ExternalDialTone", 0x32},
    {"InternalRing", 0xC82D0A2D},
    {"ExternalRing", 0xC864},
    {"CallWaiting", 0x030C},
    {"Reorder", 0x0D0D},
}};

CToneTable::CToneTable() {
  for (size_t i = 0; i < words_.size(); ++i) {
    // Values are looked up by name in table order, so words_[i] holds tone i+1.
    words_[i] = cantivo::GetSetting(HKEY_LOCAL_MACHINE, cantivo::kToneKey, kToneDefaults[i].name,
                                    kToneDefaults[i].defaultWord);
  }
}

// Ids outside 1..9 give 0, which GetCadence treats as a fault.
uint32_t CToneTable::GetTone(int32_t id) const { return id >= 1 && id <= kTones ? words_[id - 1] : 0; }

CToneTable::Cadence CToneTable::GetCadence(int32_t id) const {
  uint32_t word = GetTone(id);
  if (word == 0) {
    AAssert("cadence word 0");
    word = kFallbackWord;
  }
  // Each byte counts 20 ms steps; for example, a word of 0x0A05 gives on1 = 5 x 20 = 100 ms, off1
  // = 10 x 20 = 200 ms, and on2 = off2 = 0.
  auto ms = [word](int byte) { return static_cast<int32_t>((word >> (8 * byte)) & 0xFF) * 20; };
  return {ms(0), ms(1), ms(2), ms(3)};
}

// ---------------------------------------------------------------------------------------------
// CTonePlayer

namespace {

// A copy of at most one block's samples into a zeroed block: true when something was copied.
bool LoadBlock(std::span<const int16_t> source, ToneBlock& block) {
  // Zeroing first pads a short source with silence; a longer source is cut at 240 samples, and an
  // empty one returns false.
  block.fill(0);
  const size_t n = std::min(source.size(), block.size());
  std::copy_n(source.begin(), n, block.begin());
  return n > 0;
}

}  // namespace

CTonePlayer::CTonePlayer(uint8_t mode, std::span<const int16_t> onBlock, std::span<const int16_t> offBlock)
    : CAThread("RingThread"), mode_(mode) {
  const bool on = LoadBlock(onBlock, onBlock_);
  const bool off = LoadBlock(offBlock, offBlock_);
  // Unless both blocks hold samples, PlayLoop refuses every request with a log line.
  loaded_ = on && off;
}

CTonePlayer::~CTonePlayer() {
  {
    // exit_ is set under mu_, so a racing Play either finishes first or sees exit_ and clears its
    // tone.
    std::lock_guard<std::mutex> lock(mu_);
    exit_.store(true);
    toneId_ = kNoTone;
    stop_.store(true);
  }
  // Wakes a thread blocked on the event so it sees exit_ without waiting out the 500 ms timeout.
  playEvent_.Set();
  {
    // A write held by a stalled device ends too.
    std::lock_guard<std::mutex> lock(channelMu_);
    if (channel_ != nullptr) channel_->Stop();
  }
  // The wait keeps channel_, which the thread uses, alive until the thread has ended.
  WaitForStop(INFINITE);
}

void CTonePlayer::Play(int32_t toneId, int32_t repeat) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    toneId_ = toneId;
    repeat_ = repeat;
    if (exit_.load()) {
      toneId_ = kNoTone;
      return;
    }
    // The serial lets EndRequest tell this request apart from the one that just finished playing.
    ++requests_;
    stop_.store(false);
  }
  playEvent_.Set();
}

// No lock is needed: PlayCadence polls this atomic flag before each chunk, and the drain loop
// polls it between waits.
void CTonePlayer::Stop() { stop_.store(true); }

// requests_ and the event are left alone: a pending wake finds stop_ set and plays nothing.
void CTonePlayer::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  toneId_ = kNoTone;
  repeat_ = -1;
  stop_.store(true);
}

void CTonePlayer::EndRequest(uint64_t serial) {
  std::lock_guard<std::mutex> lock(mu_);
  if (requests_ != serial) return;  // a newer request waits in the play event
  toneId_ = kNoTone;
  repeat_ = -1;
  stop_.store(true);
}

void CTonePlayer::run() {
  cantivo::Log("Ring Thread Begin at 0x%08lx.",
               static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&CAThread::ThreadProc)));
  cantivo::InstallThreadCrashHandlers(cantivo::kRingExceptionLogName);
  // An exception from PlayLoop ends the thread after a log line; later Play calls still set the
  // event, but nothing plays.
  try {
    PlayLoop();
  } catch (...) {
    cantivo::Log("Exception occurs while ringing endpoint.");
  }
  cantivo::Log("Ring Thread End.");
}

void CTonePlayer::PlayLoop() {
  CAudioChannel* channel = nullptr;
  try {
    // One channel serves the whole thread and is opened and closed per request; publishing it
    // under channelMu_ lets the destructor stop a blocked write.
    auto made = std::make_unique<CAudioChannel>(CAudioChannel::kPlayback);
    std::lock_guard<std::mutex> lock(channelMu_);
    channel_ = std::move(made);
    channel = channel_.get();
  } catch (const std::bad_alloc&) {
    cantivo::Log("Err, Can not create audio channel for ring");
    return;
  }
  // The cadences are read once per thread, so settings changed later are not seen by this player.
  const CToneTable table;
  while (!exit_.load()) {
    // The timeout lets the loop notice exit_ without a signal; a wake with stop_ set (Stop or
    // Reset after Play) plays nothing.
    if (playEvent_.Wait(kWaitMs) != WAIT_OBJECT_0 || exit_.load() || stop_.load()) continue;
    int32_t toneId;
    int32_t repeat;
    uint64_t serial;
    {
      std::lock_guard<std::mutex> lock(mu_);
      toneId = toneId_;
      repeat = repeat_;
      serial = requests_;
    }
    // Only ids 1 to 9 play; kNoTone (10), 0 and negative ids are refused.
    if (toneId >= kNoTone || toneId <= 0) {
      cantivo::Log("Err, tone id: %d!!", toneId);
      EndRequest(serial);
      continue;
    }
    if (!loaded_) {
      cantivo::Log("Err, ring buffer not ready!!");
      EndRequest(serial);
      continue;
    }
    char device[260] = {};
    if (mode_ == kToneMode) {
      GetAudioDevice(device, sizeof device);
    } else {
      GetRingDevice(device, sizeof device);
    }
    if (channel->Open(device) != 0) {
      cantivo::Log("Err, Can not open %s for playing tone: %d", device, toneId);
      EndRequest(serial);
      // The first entry names the device that failed to open; the other eleven stay 0.
      int32_t payload[12] = {mode_ == kToneMode ? CANTIVO_DEVICE_AUDIO : CANTIVO_DEVICE_RING};
      CantivoNotify(CANTIVO_NOTIFY_DEVICE, payload);
      continue;
    }
    // A stopped cadence also returns true, but the drain loop then exits at once because stop_ is
    // set.
    if (PlayCadence(*channel, table.GetCadence(toneId), repeat)) {
      // A cadence that ran to its end is heard to its end: closing drops what still plays.
      while (!stop_.load() && !exit_.load() &&
             channel->Drain(kChunkMs) == static_cast<int32_t>(WAIT_TIMEOUT)) {
      }
    }
    channel->Close();
    // EndRequest rather than Reset: a Play that arrived during this cadence keeps its tone and its
    // pending wake.
    EndRequest(serial);
  }
}

bool CTonePlayer::PlayCadence(CAudioChannel& channel, const CToneTable::Cadence& cadence, int32_t repeat) {
  // Segment lengths are cut to whole 30 ms chunks: 1000 ms gives 33 chunks (990 ms), and anything
  // under 30 ms gives none.
  constexpr int32_t kChunk = static_cast<int32_t>(kChunkMs);
  const int32_t counts[4] = {cadence.on1 / kChunk, cadence.off1 / kChunk, cadence.on2 / kChunk,
                             cadence.off2 / kChunk};
  const ToneBlock* blocks[4] = {&onBlock_, &offBlock_, &onBlock_, &offBlock_};
  // A cadence without a whole chunk sounds nothing, rather than turning for ever.
  if (counts[0] + counts[1] + counts[2] + counts[3] == 0) return true;
  // A repeat of -1 never reaches 0, so the cadence cycles until stopped; a repeat of 0 returns
  // true without sound.
  while (!stop_.load() && repeat != 0) {
    if (repeat > 0) --repeat;
    for (int segment = 0; segment < 4; ++segment) {
      for (int32_t chunk = 0; chunk < counts[segment] && !stop_.load(); ++chunk) {
        if (channel.Write(blocks[segment]->data(), kBlockBytes) != 0) {
          // A write that a stopping player interrupted is no device fault.
          if (!exit_.load()) cantivo::Log("Err, Play audio data error in ringProc.");
          stop_.store(true);
          return false;
        }
      }
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// CCallPlayers

CCallPlayers::~CCallPlayers() {
  // The resets run each player's destructor, which waits for its thread without a time limit.
  StopPlayers();
  ring_.reset();
  tone_.reset();
}

int32_t CCallPlayers::Ring(int32_t start) {
  // The ring plays ExternalRing until stopped; Ring(0) only stops an existing ring player and
  // never creates one.
  return Request(CTonePlayer::kRingMode, start != 0, kRingTone, -1);
}

int32_t CCallPlayers::PlayTone(int32_t toneId, int32_t repeat) {
  return Request(CTonePlayer::kToneMode, true, toneId, repeat);
}

int32_t CCallPlayers::StopPlayers() {
  std::lock_guard<std::mutex> lock(mu_);
  if (tone_ != nullptr) tone_->Stop();
  if (ring_ != nullptr) ring_->Stop();
  return 0;
}

int32_t CCallPlayers::Request(uint8_t mode, bool start, int32_t toneId, int32_t repeat) {
  CTonePlayer* player = nullptr;
  bool created = false;
  {
    // Two threads asking at once get the same player.
    std::lock_guard<std::mutex> lock(mu_);
    std::unique_ptr<CTonePlayer>& slot = mode == CTonePlayer::kRingMode ? ring_ : tone_;
    if (slot == nullptr) {
      // A stop request before any player exists has nothing to stop.
      if (!start) return 0;
      slot = std::make_unique<CTonePlayer>(mode);
      slot->Start();
      created = true;
    }
    player = slot.get();
  }
  // The wait runs outside mu_, so other callers are not held for up to 500 ms.
  if (!created && !player->IsStopped()) {
    // The sound stops; the wait lets its chunk end, counted from the stop however late this
    // thread gets to the wait. A thread that has ended plays nothing more.
    const uint64_t deadline = platform::win::DeadlineAfter(CTonePlayer::kWaitMs);
    player->Stop();
    if (player->WaitForStopUntil(deadline) == 0) return 0;
  }
  if (start) player->Play(toneId, repeat);
  return 0;
}
