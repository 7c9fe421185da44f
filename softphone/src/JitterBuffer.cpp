#include "JitterBuffer.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "AAssert.h"
#include "CantivoSettings.h"
#include "RtpSession.h"
#include "platform/win/clock.h"

namespace {

unsigned long Addr(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

CRtpJitterBuffer::CRtpJitterBuffer(IRtpReceiver* source, uint32_t delay, uint32_t frames)
    : source_(source), frameCount_(frames == 0 ? 1 : frames), delay_(delay) {
  const uint32_t count = frameCount_.load();
  pool_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    pool_.push_back(std::make_unique<Frame>());
    Frame* f = pool_.back().get();
    f->id = static_cast<int32_t>(i);
    if (i == 0) {
      cantivo::Log("Create Jitter frame, id=%d.\n", f->id);
    } else {
      cantivo::Log("Create Jitter frame, id=%d, addr=0x%lx, buffaddr=0x%lx.\n", f->id, Addr(f),
                   Addr(f->packet.Buffer()));
    }
    PushFree(f);
  }
  cantivo::Log("RTP Jitter buffer created: size=%d  delay=%d Free frame ID=%d", static_cast<int32_t>(count),
               static_cast<int32_t>(delay), free_->id);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (source_ == nullptr ||
      cantivo::StartThread(&thread_, cantivo::kThreadPriorityHighest, &ThreadMain, this) != S_OK) {
    if (source_ == nullptr) cantivo::Log("Invalid parameter, thread halt.\n");
    stop_.store(1);
    threadDone_.Set();
  }
}

CRtpJitterBuffer::~CRtpJitterBuffer() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stop_.store(1);
    readerCv_.notify_all();
    freeCv_.notify_all();
  }
  if (wakeFd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
  }
  if (thread_.joinable()) {
    // The receive wakes at once; a thread still running after the wait is waited for, never
    // terminated.
    if (threadDone_.Wait(kStopWaitMs) != 0) AAssert("jitter buffer thread did not stop in time");
    thread_.join();
  }
  std::lock_guard<std::mutex> lock(lock_);
  for (Frame* f = head_; f != nullptr; f = f->next) cantivo::Log("Delete oldeset frame, id=%d\n", f->id);
  for (Frame* f = free_; f != nullptr; f = f->next) {
    cantivo::Log("Delete free frame, id=%d, buffaddr=%lx\n", f->id, Addr(f->packet.Buffer()));
  }
  if (lent_ != nullptr) {
    cantivo::Log("Current write frame, id=%d, addr=0x%lx, buffaddr=0x%lx.\n", lent_->id, Addr(lent_),
                 Addr(lent_->packet.Buffer()));
  }
  head_ = tail_ = free_ = lent_ = nullptr;
  if (wakeFd_ >= 0) close(wakeFd_);
}

void CRtpJitterBuffer::Change(uint32_t delay, uint32_t frames) {
  delay_.store(delay);
  if (frames > frameCount_.load()) frameCount_.store(frames);
}

uint32_t CRtpJitterBuffer::Queued() const {
  std::lock_guard<std::mutex> lock(lock_);
  return queued_;
}

bool CRtpJitterBuffer::PreBuffering() const {
  std::lock_guard<std::mutex> lock(lock_);
  return preBuffering_ != 0;
}

void CRtpJitterBuffer::PushFree(Frame* f) {
  f->prev = nullptr;
  f->next = free_;
  free_ = f;
  freeCv_.notify_all();
}

// ---------------------------------------------------------------------------------------------
// Receive thread

unsigned CRtpJitterBuffer::ThreadMain(void* self) {
  auto* jb = static_cast<CRtpJitterBuffer*>(self);
  jb->ReceiveLoop();
  jb->threadDone_.Set();
  return 0;
}

CRtpJitterBuffer::Frame* CRtpJitterBuffer::TakeFrame() {
  platform::win::Clock& clock = platform::win::CurrentClock();
  std::unique_lock<std::mutex> lock(lock_);
  if (free_ == nullptr) {
    // The reader hands the oldest packet out early rather than see it dropped.
    wantFrame_ = true;
    ++changes_;
    readerCv_.notify_all();
    clock.WaitUntil(freeCv_, lock, clock.NowMs() + kPoolWaitMs,
                    [&] { return free_ != nullptr || stop_.load() != 0; });
    wantFrame_ = false;
    if (free_ != nullptr) cantivo::Log("Wake up jitter buffer reading thread succeed.");
  }
  if (free_ != nullptr) {
    Frame* f = free_;
    free_ = f->next;
    return f;
  }
  Frame* f = head_;
  if (f == nullptr) return nullptr;  // every frame is lent: wait for the reader to give one back
  head_ = f->next;
  if (head_ != nullptr) {
    head_->prev = nullptr;
  } else {
    tail_ = nullptr;
  }
  cantivo::Log("Jitter buffer full, throwing away oldest frame(id=%d)", f->id);
  --queued_;
  discarded_.fetch_add(1);
  return f;
}

void CRtpJitterBuffer::ReceiveLoop() {
  cantivo::Log("RTP Jitter RTP receive thread started");
  for (;;) {
    if (stop_.load() != 0) {
      cantivo::Log("RTP Jitter RTP receive thread stopped");
      return;
    }
    Frame* f = TakeFrame();
    if (f == nullptr) {
      platform::win::CurrentClock().SleepMs(1);
      continue;
    }
    f->next = f->prev = nullptr;
    if (!source_->ReceivePacket(f->packet, wakeFd_)) {
      cantivo::Log("Current read frame, id=%d, addr=0x%lx, buffaddr=0x%lx.\n", f->id, Addr(f),
                   Addr(f->packet.Buffer()));
      {
        std::lock_guard<std::mutex> lock(lock_);
        PushFree(f);
        stop_.store(1);
        readerCv_.notify_all();
      }
      cantivo::Log("RTP Jitter RTP receive thread stopped");
      return;
    }
    const uint64_t now = platform::win::CurrentClock().NowMs();
    bool yield = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (f->packet.GetMarker()) {
        ++markerRun_;
        if (markerRun_ < kMarkerLimit) {
          cantivo::Log("RTP\tReceived start of talk burst: ts=%d\n", static_cast<int32_t>(f->packet.GetTimestamp()));
          preBuffering_ = 1;
          burstStartMs_ = now;
        } else if (markerRun_ == kMarkerLimit) {
          cantivo::Log("RTP\tEvery packet has Marker bit, ignoring them from this client!\n");
        }
      } else {
        markerRun_ = 0;
      }
      Accept(f, now);
      received_.fetch_add(1);
      ++changes_;
      readerCv_.notify_all();
      yield = queued_ > 3;
    }
    if (yield) std::this_thread::yield();
  }
}

namespace {

// Whether a packet fits the timeline whose newest packet is `seq`, `ts`: after it in sequence and
// not before it in time, the same packet, or a little before it in both (out of order).
bool Fits(uint16_t s, uint32_t t, uint16_t seq, uint32_t ts) {
  const int32_t ds = SeqDiff(s, seq);
  const int32_t dt = TsDiff(t, ts);
  if (ds >= CRtpJitterBuffer::kMaxDropout || ds <= -CRtpJitterBuffer::kMaxMisorder) return false;
  if (ds > 0) return dt >= 0;
  if (ds == 0) return dt == 0;
  return dt <= 0 && dt >= -CRtpJitterBuffer::kReorderSpan;
}

}  // namespace

CRtpJitterBuffer::Place CRtpJitterBuffer::PlaceInTimeline(Frame* f) {
  const uint32_t t = f->packet.GetTimestamp();
  const uint16_t s = f->packet.GetSequenceNumber();
  f->newSequence = false;
  auto startTimeline = [&](bool newSequence) {
    cantivo::Log("RTP\tPacket %d starts a new timeline at ts=%u", s, t);
    previous_ = newest_;
    ++timeline_;
    f->newSequence = newSequence;
    jump_.valid = false;
  };
  const uint32_t ssrc = f->packet.GetSSRC();
  if (!newest_.valid) {
    newest_.valid = true;
  } else if (ssrc != newest_.ssrc) {
    // The session took a new source in place of the old one: its own sequence and timeline.
    startTimeline(true);
  } else if (Fits(s, t, newest_.seq, newest_.ts)) {
    if (SeqDiff(s, newest_.seq) <= 0) {
      f->timeline = timeline_;
      return Place::kQueue;
    }
  } else if (const int32_t ds = SeqDiff(s, newest_.seq); ds > 0 && ds < kMaxDropout) {
    // The sequence goes on, the timestamps stepped back (or forward by 2^31 or more).
    startTimeline(false);
  } else if (previous_.valid && ssrc == previous_.ssrc && Fits(s, t, previous_.seq, previous_.ts)) {
    f->timeline = timeline_ - 1;  // a packet of the timeline before, out of order
    return Place::kQueue;
  } else if (const int32_t back = SeqDiff(s, newest_.seq); back < 0 && back > -kMaxMisorder) {
    // A little behind the newest in sequence but out of its time: late, or a duplicate (RFC 3550
    // A.1), never the start of a timeline.
    f->timeline = timeline_;
    return Place::kPassed;
  } else if (f->packet.GetMarker() ||
             (jump_.valid && s == jump_.seq && TsDiff(t, jump_.ts) > 0 && TsDiff(t, jump_.ts) <= kReorderSpan)) {
    startTimeline(true);
  } else {
    cantivo::Log("RTP\tPacket %d at ts=%u fits no timeline, dropped", s, t);
    jump_ = {true, static_cast<uint16_t>(s + 1), t, ssrc};
    return Place::kNone;
  }
  newest_.seq = s;
  newest_.ts = t;
  newest_.ssrc = ssrc;
  f->timeline = timeline_;
  return Place::kQueue;
}

void CRtpJitterBuffer::UpdateLost() {
  const int64_t lost = int64_t{gapSum_} - discardedOut_ - late_.load();
  lost_.store(static_cast<uint32_t>(std::max<int64_t>(lost, 0)));
}

void CRtpJitterBuffer::DropLate(Frame* f, bool counted) {
  if (!counted) ++gapSum_;
  late_.fetch_add(1);
  UpdateLost();
  PushFree(f);
}

void CRtpJitterBuffer::Accept(Frame* f, uint64_t now) {
  const uint32_t t = f->packet.GetTimestamp();
  const uint16_t s = f->packet.GetSequenceNumber();
  const Place place = PlaceInTimeline(f);
  if (place == Place::kNone) {
    DropLate(f, false);
    return;
  }
  const int32_t line = static_cast<int32_t>(f->timeline - lastOutLine_);
  if (place == Place::kPassed || (haveExpected_ && (line < 0 || (line == 0 && TsDiff(t, lastOutTs_) <= 0)))) {
    // Its place in the playout has passed: played already (a duplicate), or too late.
    const int32_t back = SeqDiff(static_cast<uint16_t>(expectedSeq_ - 1), s);
    if (back >= 0 && back < 64 && ((outWindow_ >> back) & 1) != 0) {
      cantivo::Log("RTP\tDuplicate packet %d dropped", s);
      PushFree(f);
    } else {
      cantivo::Log("RTP\tLate packet %d dropped, ts=%u, played up to ts=%u", s, t, lastOutTs_);
      // Its gap was counted when a later packet went out, unless it is older than the first one
      // counted, or of a timeline from before the counting began.
      const bool counted =
          haveExpected_ && static_cast<int32_t>(f->timeline - countLine_) >= 0 && SeqDiff(s, firstSeq_) >= 0;
      DropLate(f, counted);
    }
    return;
  }
  for (Frame* q = head_; q != nullptr; q = q->next) {
    if (q->packet.GetSequenceNumber() == s && q->packet.GetTimestamp() == t) {
      cantivo::Log("RTP\tDuplicate packet %d dropped", s);
      PushFree(f);
      return;
    }
  }
  if (head_ == nullptr && preBuffering_ != 0 && markerRun_ == 0) burstStartMs_ = now;
  f->arrivalMs = now;
  Insert(f);
}

namespace {

// Where frame `a` plays against a packet of timeline `line` and timestamp `ts`: after it when
// positive. Timelines play in the order they began; within one, timestamps are ordered across
// their wrap (a is after b when a - b is positive as a signed 32-bit number).
template <typename F>
int32_t PlayOrder(const F& a, uint32_t line, uint32_t ts) {
  if (a.timeline != line) return static_cast<int32_t>(a.timeline - line);
  return TsDiff(a.packet.GetTimestamp(), ts);
}

}  // namespace

void CRtpJitterBuffer::Insert(Frame* f) {
  const uint32_t t = f->packet.GetTimestamp();
  const uint32_t line = f->timeline;
  ++queued_;
  if (head_ == nullptr) {
    head_ = tail_ = f;
    return;
  }
  if (PlayOrder(*tail_, line, t) < 0) {
    f->prev = tail_;
    tail_->next = f;
    tail_ = f;
    return;
  }
  if (PlayOrder(*head_, line, t) >= 0) {
    f->next = head_;
    head_->prev = f;
    head_ = f;
    return;
  }
  Frame* at = tail_->prev;
  while (at != nullptr && PlayOrder(*at, line, t) > 0) at = at->prev;
  // `at` exists: the head plays before t.
  f->prev = at;
  f->next = at->next;
  at->next->prev = f;
  at->next = f;
}

// ---------------------------------------------------------------------------------------------
// Reader

bool CRtpJitterBuffer::HeadDue(uint64_t now, uint64_t* wakeAt) {
  // An empty queue is the normal state between packets that come in time: only the start and a
  // new talk burst (the marker) hold packets back to build up the delay again.
  if (head_ == nullptr) return false;
  // The receive thread waits for a frame: the oldest packet goes out now.
  const bool pressed = wantFrame_ && free_ == nullptr;
  const uint64_t holdMs = delay_.load() / 8;
  if (preBuffering_ != 0) {
    const uint32_t o = head_->packet.GetTimestamp();
    const uint32_t n = tail_->packet.GetTimestamp();
    const uint64_t due = burstStartMs_ + holdMs;
    if (!pressed && now < due && n - o < delay_.load() / 2) {
      *wakeAt = std::min(*wakeAt, due);
      return false;
    }
    cantivo::Log("Set PreBuffering FALSE.");
    preBuffering_ = 0;
  }
  if (pressed || !haveExpected_ || head_->newSequence || head_->packet.GetSequenceNumber() == expectedSeq_) {
    return true;
  }
  // Packets are missing before the head: it waits for them up to twice the delay after it came.
  const uint64_t due = head_->arrivalMs + 2 * holdMs;
  if (now >= due) return true;
  *wakeAt = std::min(*wakeAt, due);
  return false;
}

void CRtpJitterBuffer::HandOut(CRTPPacket& out) {
  --queued_;
  lent_ = head_;
  head_ = head_->next;
  if (head_ != nullptr) {
    head_->prev = nullptr;
  } else {
    tail_ = nullptr;
  }
  lent_->next = lent_->prev = nullptr;
  out = lent_->packet;

  // Dropped here (pool exhausted or too late) is reported as discarded; lost is what never came.
  const uint16_t s = lent_->packet.GetSequenceNumber();
  const uint32_t discarded = discarded_.load();
  if (haveExpected_ && !lent_->newSequence) {
    const int32_t gap = SeqDiff(s, expectedSeq_);
    if (gap > 0) gapSum_ += gap;
    outWindow_ = gap >= 0 && gap < 63 ? (outWindow_ << (gap + 1)) | 1 : 1;
  } else {
    // The counting begins (again): the frames discarded since the last packet went out lie in no
    // gap it will see.
    gapSum_ += static_cast<int32_t>(discarded - discardedOut_);
    haveExpected_ = true;
    outWindow_ = 1;
    firstSeq_ = s;
    countLine_ = lent_->timeline;
  }
  discardedOut_ = discarded;
  expectedSeq_ = static_cast<uint16_t>(s + 1);
  lastOutTs_ = lent_->packet.GetTimestamp();
  lastOutLine_ = lent_->timeline;
  UpdateLost();
}

bool CRtpJitterBuffer::Read(uint32_t /*playTs*/, CRTPPacket& out) {
  if (stop_.load() != 0) return false;
  out.SetPayloadLength(0);
  platform::win::Clock& clock = platform::win::CurrentClock();
  std::unique_lock<std::mutex> lock(lock_);
  if (lent_ != nullptr) {
    PushFree(lent_);
    lent_ = nullptr;
  }
  const uint64_t deadline = clock.NowMs() + kReadWaitMs;
  for (;;) {
    if (stop_.load() != 0) return false;
    const uint64_t now = clock.NowMs();
    uint64_t wakeAt = deadline;
    if (HeadDue(now, &wakeAt)) break;
    if (now >= deadline) return true;
    const uint64_t seen = changes_;
    clock.WaitUntil(readerCv_, lock, wakeAt, [&] { return changes_ != seen || stop_.load() != 0; });
  }
  HandOut(out);
  return true;
}
