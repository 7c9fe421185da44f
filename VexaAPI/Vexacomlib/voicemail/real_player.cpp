#include "voicemail/real_player.h"

#include <cstring>

#include "com_object.h"
#include "platform/com/apartment.h"
#include "platform/win/clock.h"
#include "trace.h"

namespace vexacom {

using platform::win::CurrentClock;
using platform::win::DeadlineAfter;

CRealPlayer::CRealPlayer(RealPlayerOwner* owner, RealPlayerTimings timings) : owner_(owner), timings_(timings) {}

CRealPlayer::~CRealPlayer() {
  Stop();
  std::thread leftover;
  bool waitsHere;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Destroyed from within the playing thread's own call to the owner, or on a thread that call
    // waits for: the thread ends once the call returns, touching nothing of the player.
    waitsHere = running_ && platform::com::WaitsOnThisThread(playingThread_);
    if (!waitsHere) {
      // The playing thread may be telling the owner's client of the device's end, on this very
      // thread: it is let through before the join.
      platform::com::WaitPumpingUntil(cv_, lock, platform::win::kNoDeadline, [&] { return !running_; });
    }
    leftover = std::move(thread_);
  }
  if (waitsHere) {
    gone_->store(true);
    leftover.detach();
    return;
  }
  if (leftover.joinable()) leftover.join();
}

void CRealPlayer::SetDeviceIdSource(std::function<UINT()> source) {
  std::lock_guard<std::mutex> lock(mu_);
  deviceId_ = std::move(source);
}

void CRealPlayer::Reset(const std::string& messageName) {
  std::lock_guard<std::mutex> lock(mu_);
  name_ = messageName;
  list_.clear();  // a buffer still in the device is kept alive by the playing thread
  complete_ = false;
}

int CRealPlayer::Enqueue(const void* data, int32_t bytes, bool marker) {
  std::unique_lock<std::mutex> lock(mu_);
  if (marker) {
    list_.push_back(std::make_shared<Entry>());
  } else if (data != nullptr && bytes > 0) {
    auto entry = std::make_shared<Entry>();
    entry->samples.resize((static_cast<size_t>(bytes) + 1) / 2);
    std::memcpy(entry->samples.data(), data, static_cast<size_t>(bytes));
    entry->header.lpData = reinterpret_cast<LPSTR>(entry->samples.data());
    entry->header.dwBufferLength = static_cast<DWORD>(bytes);
    entry->header.dwBytesRecorded = static_cast<DWORD>(bytes);
    list_.push_back(std::move(entry));
    complete_ = false;
    if (!startAtEnd_ && list_.size() == 2) StartThreadLocked(lock);
  } else {
    complete_ = true;
    if (startAtEnd_) {
      StartThreadLocked(lock);
      startAtEnd_ = false;
    }
  }
  return 1;
}

std::string CRealPlayer::CompletedName() {
  std::lock_guard<std::mutex> lock(mu_);
  return complete_ ? name_ : std::string();
}

void CRealPlayer::SetStartAtEnd(bool flag) {
  std::lock_guard<std::mutex> lock(mu_);
  startAtEnd_ = flag;
}

size_t CRealPlayer::BufferCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return list_.size();
}

void CRealPlayer::StartThread() {
  std::unique_lock<std::mutex> lock(mu_);
  StartThreadLocked(lock);
}

void CRealPlayer::StartThreadLocked(std::unique_lock<std::mutex>&) {
  if (running_) {
    // The thread plays the list again once it is through (asked, for instance, from its own
    // owner calls after its device closed, or while it was ending).
    restart_ = true;
    return;
  }
  if (thread_.joinable()) thread_.join();  // it has ended: only its return is left
  stopRequested_ = false;
  continueSignal_ = false;
  stopSignal_ = false;
  restart_ = false;
  running_ = true;
  thread_ = std::thread(&CRealPlayer::Run, this);
}

int CRealPlayer::Request(int32_t request) {
  int32_t state = state_.load();
  do {
    if (state == kClosed) return 0;
  } while (!state_.compare_exchange_weak(state, request));
  return 1;
}

void CRealPlayer::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_ || (!running_ && state_.load() == kClosed)) return;
  stopping_ = true;
  stopRequested_ = true;
  stopSignal_ = true;
  cv_.notify_all();
  if (running_ && platform::com::WaitsOnThisThread(playingThread_)) {
    stopping_ = false;  // from within the playing thread's own owner call: it ends when that returns
    return;
  }
  // The playing thread's last act may be a report to the owner that reaches a client waiting
  // here: the client's apartment goes on running such calls while it waits.
  if (!platform::com::WaitPumpingUntil(cv_, lock, DeadlineAfter(timings_.stopMs),
                                       [&] { return !running_; })) {
    // Given up: the thread is left to end by itself and joined by the next start or at the end.
    state_.store(kClosed);
    stopping_ = false;
    return;
  }
  std::thread ending = std::move(thread_);  // it has ended: only its return is left
  lock.unlock();
  if (ending.joinable()) ending.join();
  lock.lock();
  stopping_ = false;
}

void CRealPlayer::Run() {
  // The owner's client may let go of the owner, and so of this player, within a call to the
  // owner: after each, nothing of the player is touched once it has gone.
  const std::shared_ptr<std::atomic<bool>> gone = gone_;
  RealPlayerOwner* const owner = owner_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    playingThread_ = GetCurrentThreadId();
  }
  for (;;) {
    PlayOnce();
    if (gone->load()) return;
    bool closed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed = closedReported_;
      closedReported_ = false;
    }
    if (closed && owner != nullptr) {
      owner->OnPlayState(0, 3);
      if (gone->load()) return;
      owner->OnPlayNext();
      if (gone->load()) return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (restart_ && !stopRequested_) {
      restart_ = false;
      continueSignal_ = false;
      stopSignal_ = false;
      continue;
    }
    restart_ = false;
    running_ = false;
    playingThread_ = 0;
    cv_.notify_all();
    return;
  }
}

bool CRealPlayer::PlayOnce() {
  if (!OpenDevice()) return false;
  size_t index = 0;
  std::shared_ptr<Entry> playing;  // the buffer in the device stays alive until it is closed
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopRequested_) break;
    }
    if (!NextBuffer(&index, &playing)) break;
    std::unique_lock<std::mutex> lock(mu_);
    bool stop = false;
    const bool done = CurrentClock().WaitUntil(cv_, lock, DeadlineAfter(timings_.doneMs), [&] {
      if (stopSignal_) {
        stopSignal_ = false;
        stop = true;
      }
      return continueSignal_ || stop;
    });
    continueSignal_ = false;
    if (stop) {
      VXTRACE(TRACE_DEBUG, kComTraceModule, "MMSystem WaveOut in stop event\r\n");
      break;
    }
    if (!done) break;  // the device does not finish its buffer: playing ends
  }
  CloseDevice();
  return true;
}

bool CRealPlayer::OpenDevice() {
  UINT deviceId = WAVE_MAPPER;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (deviceId_) deviceId = deviceId_();
  }
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 1;
  format.nSamplesPerSec = 8000;
  format.nAvgBytesPerSec = 16000;
  format.nBlockAlign = 2;
  format.wBitsPerSample = 16;
  HWAVEOUT handle = nullptr;
  if (waveOutOpen(&handle, deviceId, &format, reinterpret_cast<DWORD_PTR>(&CRealPlayer::WaveCallback),
                  reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
    if (owner_ != nullptr) owner_->OnPlayState(0, 4);
    return false;
  }
  wave_ = handle;
  std::unique_lock<std::mutex> lock(mu_);
  if (!CurrentClock().WaitUntil(cv_, lock, DeadlineAfter(timings_.openMs), [&] { return state_.load() != kClosed; })) {
    lock.unlock();
    CloseDevice();
    return false;
  }
  return true;
}

void CRealPlayer::CloseDevice() {
  if (wave_ == nullptr) {
    VXTRACE(TRACE_DEBUG, kComTraceModule, "MMSystem WaveOut is already closed\r\n");
    return;
  }
  VXTRACE(TRACE_DEBUG, kComTraceModule, "start close MMSystem WaveOut\r\n");
  waveOutReset(wave_);
  if (waveOutClose(wave_) == MMSYSERR_NOERROR) {
    VXTRACE(TRACE_DEBUG, kComTraceModule, "MMSystem WaveOut close Handle : %x\r\n",
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(wave_)));
    wave_ = nullptr;
  } else {
    VXTRACE(TRACE_DEBUG, kComTraceModule, "MMSystem WaveOut closing is failed\r\n");
  }
  state_.store(kClosed);
}

bool CRealPlayer::NextBuffer(size_t* index, std::shared_ptr<Entry>* playing) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t n = list_.size();
  size_t i = *index;
  int32_t state = state_.load();
  switch (state) {
    case kSkipForward:
      i = (n > i && n - i > 10) ? i + 10 : (n > 0 ? n - 1 : 0);
      state_.compare_exchange_strong(state, kOpen);
      break;
    case kSkipBack:
      i = i <= 10 ? 0 : i - 10;
      state_.compare_exchange_strong(state, kOpen);
      break;
    case kSkipToNextPart: {
      while (i < n && !list_[i]->samples.empty()) ++i;
      state_.compare_exchange_strong(state, kOpen);
      if (i >= n) {
        *index = i;
        return false;
      }
      ++i;  // past the marker
      break;
    }
    default:
      break;
  }
  *index = i;
  if (state_.load() != kOpen || i >= n) return false;
  while (list_[i]->samples.empty()) {  // markers are stepped over
    if (++i >= n) {
      *index = i;
      return false;
    }
  }
  std::shared_ptr<Entry> entry = list_[i];
  entry->header.dwFlags = 0;
  if (waveOutPrepareHeader(wave_, &entry->header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR ||
      waveOutWrite(wave_, &entry->header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) {
    state_.store(kClosed);
    *index = i;
    return false;
  }
  *playing = std::move(entry);
  *index = i + 1;
  return true;
}

void CRealPlayer::WaveCallback(void* device, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
  auto* self = reinterpret_cast<CRealPlayer*>(instance);
  switch (message) {
    case WOM_OPEN:
      self->state_.store(kOpen);
      break;
    case WOM_DONE:
      waveOutUnprepareHeader(static_cast<HWAVEOUT>(device), reinterpret_cast<WAVEHDR*>(param1), sizeof(WAVEHDR));
      break;
    case WOM_CLOSE:
      self->state_.store(kClosed);
      break;
    default:
      return;
  }
  std::lock_guard<std::mutex> lock(self->mu_);
  if (message == WOM_DONE) self->continueSignal_ = true;
  if (message == WOM_CLOSE) self->closedReported_ = true;
  self->cv_.notify_all();
}

}  // namespace vexacom
