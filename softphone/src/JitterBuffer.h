// The jitter buffer between a call's RTP session and its receive channel: a receive thread takes
// data packets into a fixed pool of frames, kept in RTP timestamp order; the channel reads them
// one at a time for its play timestamp, held back while the buffer pre-buffers. When the pool is
// exhausted the oldest packet is dropped (discarded); gaps in the sequence of the packets handed
// out count as lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "RtpPacket.h"
#include "platform/win/event.h"

class IRtpReceiver;

class CRtpJitterBuffer {
 public:
  static constexpr int32_t kFramePayload = 2048;
  static constexpr int32_t kMarkerLimit = 10;
  static constexpr uint32_t kReadWaitMs = 30;
  static constexpr uint32_t kStopWaitMs = 2000;

  // Makes `frames` frames (0 is taken as 1) and starts the receive thread on `source`.
  CRtpJitterBuffer(IRtpReceiver* source, uint32_t delay, uint32_t frames);
  // Stops and collects the thread, then frees the frames.
  virtual ~CRtpJitterBuffer();
  CRtpJitterBuffer(const CRtpJitterBuffer&) = delete;
  CRtpJitterBuffer& operator=(const CRtpJitterBuffer&) = delete;

  // A later set-up: the new delay, and the frame count raised when larger (no frames added).
  void Change(uint32_t delay, uint32_t frames);
  // The next frame for play timestamp `playTs` into `out`: false only once the buffer stops;
  // true with a payload length of 0 for an empty read.
  bool Read(uint32_t playTs, CRTPPacket& out);

  // As reported: packets lost in the network, and the discarded total at the last read.
  uint32_t Lost() const { return lost_.load(); }
  uint32_t Discarded() const { return discardedSnapshot_.load(); }
  // The frames dropped so far because the pool was exhausted.
  uint32_t DiscardedTotal() const { return discarded_.load(); }
  // Packets the receive thread has taken from its source and queued.
  uint32_t Received() const { return received_.load(); }
  uint32_t Queued() const;
  uint32_t FrameCount() const { return frameCount_.load(); }
  uint32_t Delay() const { return delay_.load(); }
  bool PreBuffering() const;
  bool Stopped() const { return stop_.load() != 0; }

 private:
  struct Frame {
    Frame() : packet(kFramePayload) {}
    CRTPPacket packet;
    int32_t id = 0;
    Frame* next = nullptr;  // towards newer timestamps; the next free frame in the free list
    Frame* prev = nullptr;  // towards older timestamps
  };

  static unsigned ThreadMain(void* self);
  void ReceiveLoop();
  // A frame for the next packet: a free one, else the oldest queued (discarded). Null when every
  // frame is lent or in hand.
  Frame* TakeFrame();
  void Insert(Frame* f);  // under the lock
  void PushFree(Frame* f);  // under the lock
  void WakeReader();

  IRtpReceiver* const source_;
  std::vector<std::unique_ptr<Frame>> pool_;
  Frame* head_ = nullptr;
  Frame* tail_ = nullptr;
  Frame* free_ = nullptr;
  Frame* lent_ = nullptr;
  std::atomic<uint32_t> lost_{0};
  std::atomic<uint32_t> discardedSnapshot_{0};
  std::atomic<uint32_t> frameCount_;
  std::atomic<uint32_t> delay_;
  int32_t markerRun_ = 0;
  std::thread thread_;
  platform::win::Event threadDone_{true, false};
  std::atomic<int32_t> stop_{0};
  int wakeFd_ = -1;  // eventfd: wakes the thread's receive
  mutable std::mutex lock_;
  uint32_t queued_ = 0;
  std::atomic<uint32_t> discarded_{0};
  std::atomic<uint32_t> received_{0};
  int32_t gapSum_ = 0;
  int32_t preBuffering_ = 1;
  platform::win::Event dataEvent_{false, false};
  std::atomic<int32_t> readerActive_{0};
  uint16_t expectedSeq_ = 0;
  bool haveExpected_ = false;
};
