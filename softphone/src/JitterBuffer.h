// The jitter buffer between a call's RTP session and its receive channel: a receive thread takes
// data packets, in whatever order they arrive, into a fixed pool of frames kept in playout order;
// the channel reads them one at a time.
//
// Playout: the first packets, and those of a talk burst (marked), are held for the delay after
// the first of them arrived (or until the queued packets span half the delay); from then on the
// packets go out in sequence as soon as they are there. A packet behind a gap waits for the
// missing ones up to twice the delay after its own arrival. When the receive thread needs a
// frame and none is free, the oldest packet goes out at once; only when the reader takes none
// within a read's wait is it dropped (discarded). A packet that arrives after a later one went out is too
// late to be played: it is dropped and counted apart. Gaps in the sequence of the packets handed
// out that no late packet filled count as lost. Waits run on the project clock.
//
// Timeline: packets are ordered by RTP timestamp within a timeline. A packet whose sequence
// number is after the newest one's but whose timestamp is before it (the sender's timestamps
// stepped back, or forward by 2^31 or more), and a marked packet that fits no timeline, start a new one
// at once; a packet whose sequence number and timestamp are both far from the newest one's
// starts one when the next packet follows it in sequence (two in a row, as RFC 3550 A.1 takes a
// sequence jump), and is dropped as late itself; a packet a little behind the newest one in
// sequence (less than kMaxMisorder) that does not fit its time is late or a duplicate, dropped and
// never the start of a timeline. A new timeline plays after what is queued of the old one, and a
// packet of the old one that comes after the new one went out is late. A new SSRC (the session
// took a new source in place of the old) starts a timeline at once. When the sequence numbers
// jumped too, or the source changed, the counting of lost packets starts again from the new ones.
#pragma once

#include <atomic>
#include <condition_variable>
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
  // How long the receive thread waits for the reader to free a frame before it drops the oldest.
  static constexpr uint32_t kPoolWaitMs = 30;
  static constexpr uint32_t kStopWaitMs = 2000;
  // How far back (in timestamp units: 300 ms at 8 kHz) a packet older than the newest one may lie
  // and still be a packet of its timeline that came out of order.
  static constexpr int32_t kReorderSpan = 2400;
  // Sequence numbers further ahead of the newest one, or further behind it, are a jump.
  static constexpr int32_t kMaxDropout = 3000;
  static constexpr int32_t kMaxMisorder = 100;

  // Makes `frames` frames (0 is taken as 1) and starts the receive thread on `source`.
  CRtpJitterBuffer(IRtpReceiver* source, uint32_t delay, uint32_t frames);
  // Stops and collects the thread, then frees the frames.
  virtual ~CRtpJitterBuffer();
  CRtpJitterBuffer(const CRtpJitterBuffer&) = delete;
  CRtpJitterBuffer& operator=(const CRtpJitterBuffer&) = delete;

  // A later set-up: the new delay, and the frame count raised when larger (no frames added).
  void Change(uint32_t delay, uint32_t frames);
  // The next frame into `out`: false only once the buffer stops; true with a payload length of 0
  // for an empty read, after waiting at most kReadWaitMs for one to become due. The playout runs
  // on the buffer's own clock: the reader's play timestamp `playTs` does not hold packets back.
  bool Read(uint32_t playTs, CRTPPacket& out);

  // As reported: packets lost in the network (never received), as counted when the last packet
  // went out or was dropped as late; and packets received and dropped here (the pool exhausted,
  // or too late to be played), counted when they are dropped.
  uint32_t Lost() const { return lost_.load(); }
  uint32_t Discarded() const { return discarded_.load() + late_.load(); }
  // The frames dropped so far because the pool was exhausted.
  uint32_t DiscardedTotal() const { return discarded_.load(); }
  // Packets dropped as too late: they arrived after a later packet had gone out, or fit no
  // timeline (the first of a sequence jump, or of an old timeline after the new one went out).
  uint32_t Late() const { return late_.load(); }
  // Packets the receive thread has taken from its source (queued, or dropped as late or as
  // duplicates).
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
    uint64_t arrivalMs = 0;
    uint32_t timeline = 0;
    bool newSequence = false;  // the counting of lost packets starts again at this one
    Frame* next = nullptr;  // towards newer timestamps; the next free frame in the free list
    Frame* prev = nullptr;  // towards older timestamps
  };

  static unsigned ThreadMain(void* self);
  void ReceiveLoop();
  // A frame for the next packet: a free one, else the oldest queued (discarded). Null when every
  // frame is lent or in hand.
  Frame* TakeFrame();
  // Under the lock: queues `f`, or frees it when it comes too late or twice.
  void Accept(Frame* f, uint64_t now);
  // Where a packet goes: queued in its timeline; dropped as late or as a duplicate, its place in
  // the playout having passed; or dropped as fitting no timeline.
  enum class Place { kQueue, kPassed, kNone };
  // Under the lock: gives `f` its timeline (a new one when it starts one).
  Place PlaceInTimeline(Frame* f);
  // Under the lock: a packet dropped as late. `counted`: its sequence number already lies in a
  // gap counted when a later packet went out.
  void DropLate(Frame* f, bool counted);
  void UpdateLost();  // under the lock
  void Insert(Frame* f);    // under the lock
  void PushFree(Frame* f);  // under the lock
  // Under the lock: whether the head may go out at `now`; if not, `wakeAt` is lowered to the
  // time at which it may.
  bool HeadDue(uint64_t now, uint64_t* wakeAt);
  void HandOut(CRTPPacket& out);  // under the lock

  IRtpReceiver* const source_;
  std::vector<std::unique_ptr<Frame>> pool_;
  Frame* head_ = nullptr;
  Frame* tail_ = nullptr;
  Frame* free_ = nullptr;
  Frame* lent_ = nullptr;
  std::atomic<uint32_t> lost_{0};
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
  std::atomic<uint32_t> late_{0};
  int32_t gapSum_ = 0;
  int32_t preBuffering_ = 1;
  uint64_t burstStartMs_ = 0;         // arrival of the first packet of the burst being pre-buffered
  std::condition_variable readerCv_;  // the queue changed, or the thread wants a frame
  std::condition_variable freeCv_;    // a frame became free
  uint64_t changes_ = 0;              // counts what readerCv_ announces
  bool wantFrame_ = false;            // the receive thread waits for a free frame
  uint16_t expectedSeq_ = 0;
  bool haveExpected_ = false;
  uint16_t firstSeq_ = 0;      // sequence number of the first packet handed out, since the counting began
  uint32_t lastOutTs_ = 0;     // timestamp of the last packet handed out
  uint32_t lastOutLine_ = 0;   // and its timeline
  uint32_t countLine_ = 0;     // the timeline at which the counting of lost packets began
  uint32_t discardedOut_ = 0;  // frames discarded before the last packet went out (all in counted gaps)
  uint64_t outWindow_ = 0;     // bit i: sequence number expectedSeq_ - 1 - i went out
  // The newest packet received (by sequence number) of the current timeline and of the one before.
  struct Newest {
    bool valid = false;
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint32_t ssrc = 0;
  };
  Newest newest_;
  Newest previous_;
  uint32_t timeline_ = 0;
  Newest jump_;  // a packet that fit no timeline: the next one in sequence after it starts one
};
