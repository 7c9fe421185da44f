// CRealPlayer: plays the PCM of a voice-mail message on a wave-out device with a thread of its
// own, from a list of buffers with part markers; it can skip ten buffers forward or back, or to
// the next part. Every player has its own device, events, guards and callback context, so two
// players (two sessions' managers) never act on each other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/mmsystem.h"

namespace vexacom {

// What the player tells its owner (the voice-mail manager).
class RealPlayerOwner {
 public:
  virtual ~RealPlayerOwner() = default;
  // Kind 0 with state 4: the device could not be opened; with state 3: the device has closed.
  virtual void OnPlayState(int32_t kind, int32_t state) = 0;
  // After the state-3 report: the owner's step to its next request.
  virtual void OnPlayNext() = 0;
};

struct RealPlayerTimings {
  uint32_t openMs = 20000;  // the device must report open within this
  uint32_t stopMs = 20000;  // Stop waits this long for the device to close
  uint32_t doneMs = 20000;  // the device must finish a buffer within this
};

class CRealPlayer {
 public:
  static constexpr int32_t kClosed = 0;
  static constexpr int32_t kOpen = 2;
  static constexpr int32_t kSkipForward = 3;
  static constexpr int32_t kSkipBack = 4;
  static constexpr int32_t kSkipToNextPart = 5;

  explicit CRealPlayer(RealPlayerOwner* owner, RealPlayerTimings timings = {});
  ~CRealPlayer();
  CRealPlayer(const CRealPlayer&) = delete;
  CRealPlayer& operator=(const CRealPlayer&) = delete;

  // The device the player opens (the system helpers' playback device; the wave mapper until set).
  void SetDeviceIdSource(std::function<UINT()> source);

  void Reset(const std::string& messageName);
  // A buffer (a copy of `bytes` bytes of 16-bit PCM), a part marker, or (neither) the end of the
  // message. Returns 1.
  int Enqueue(const void* data, int32_t bytes, bool marker);
  std::string CompletedName();
  void StartThread();
  void Stop();
  int SkipForward() { return Request(kSkipForward); }
  int SkipBack() { return Request(kSkipBack); }
  int SkipToNextPart() { return Request(kSkipToNextPart); }
  int32_t GetState() const { return state_.load(); }
  void SetStartAtEnd(bool flag);

  // For tests: the number of entries in the list.
  size_t BufferCount();

 private:
  struct Entry {
    WAVEHDR header{};
    std::vector<int16_t> samples;  // empty for a part marker
  };

  int Request(int32_t state);
  void StartThreadLocked(std::unique_lock<std::mutex>& lock);
  void Run();
  bool PlayOnce();
  bool OpenDevice();
  void CloseDevice();
  bool NextBuffer(size_t* index, std::shared_ptr<Entry>* playing);
  static void WaveCallback(void* device, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2);

  RealPlayerOwner* const owner_;
  const RealPlayerTimings timings_;
  std::function<UINT()> deviceId_;
  HWAVEOUT wave_ = nullptr;  // used by the playing thread only
  std::atomic<int32_t> state_{kClosed};

  std::mutex mu_;  // the list, the name, the flags and the signals below
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Entry>> list_;
  std::string name_;
  bool complete_ = false;
  bool startAtEnd_ = false;
  bool continueSignal_ = false;  // a buffer is done (auto-reset)
  bool stopSignal_ = false;      // stop playing (auto-reset)
  bool stopRequested_ = false;   // kept until the thread ends, for a thread not yet open
  bool closedReported_ = false;  // the device reported its close
  bool restart_ = false;         // StartThread from the playing thread's own owner calls
  bool running_ = false;
  bool stopping_ = false;  // Stop is under way
  std::thread thread_;
  DWORD playingThread_ = 0;  // the playing thread's id while it runs
  // Set when the player goes while its thread is inside a call to the owner that waits for the
  // player's end (the owner's client let go of it there): the thread then touches nothing of it.
  const std::shared_ptr<std::atomic<bool>> gone_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vexacom
