#include "JitterBuffer.h"

#include <sys/eventfd.h>
#include <unistd.h>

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
  stop_.store(1);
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
}

void CRtpJitterBuffer::WakeReader() {
  if (queued_ > 0 && readerActive_.load() == 0) dataEvent_.Set();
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
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (free_ != nullptr) {
      Frame* f = free_;
      free_ = f->next;
      return f;
    }
    WakeReader();
  }
  std::this_thread::yield();
  std::lock_guard<std::mutex> lock(lock_);
  if (free_ != nullptr) {
    cantivo::Log("Wake up jitter buffer reading thread succeed.");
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
      }
      stop_.store(1);
      cantivo::Log("RTP Jitter RTP receive thread stopped");
      return;
    }
    bool yield = false;
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (f->packet.GetMarker()) {
        ++markerRun_;
        if (markerRun_ < kMarkerLimit) {
          cantivo::Log("RTP\tReceived start of talk burst: ts=%d\n", static_cast<int32_t>(f->packet.GetTimestamp()));
          preBuffering_ = 1;
        } else if (markerRun_ == kMarkerLimit) {
          cantivo::Log("RTP\tEvery packet has Marker bit, ignoring them from this client!\n");
        }
      } else {
        markerRun_ = 0;
      }
      Insert(f);
      received_.fetch_add(1);
      WakeReader();
      yield = queued_ > 3;
    }
    if (yield) std::this_thread::yield();
  }
}

void CRtpJitterBuffer::Insert(Frame* f) {
  const uint32_t t = f->packet.GetTimestamp();
  ++queued_;
  if (head_ == nullptr) {
    head_ = tail_ = f;
    return;
  }
  // Timestamps are ordered across their wrap: a is after b when a - b is positive as a signed
  // 32-bit number.
  if (TsDiff(t, tail_->packet.GetTimestamp()) > 0) {
    f->prev = tail_;
    tail_->next = f;
    tail_ = f;
    return;
  }
  if (TsDiff(t, head_->packet.GetTimestamp()) <= 0) {
    f->next = head_;
    head_->prev = f;
    head_ = f;
    return;
  }
  Frame* at = tail_->prev;
  while (at != nullptr && TsDiff(at->packet.GetTimestamp(), t) > 0) at = at->prev;
  // `at` exists: the head's timestamp is before t.
  f->prev = at;
  f->next = at->next;
  at->next->prev = f;
  at->next = f;
}

// ---------------------------------------------------------------------------------------------
// Reader

bool CRtpJitterBuffer::Read(uint32_t playTs, CRTPPacket& out) {
  if (stop_.load() != 0) return false;
  out.SetPayloadLength(0);
  if (readerActive_.load() == 0 && dataEvent_.Wait(kReadWaitMs) != WAIT_OBJECT_0) return true;

  std::lock_guard<std::mutex> lock(lock_);
  if (lent_ != nullptr) {
    PushFree(lent_);
    lent_ = nullptr;
  }
  if (head_ == nullptr) {
    preBuffering_ = 1;
    cantivo::Log("Set PreBuffering TRUE.");
    return true;
  }
  const uint32_t o = head_->packet.GetTimestamp();
  const uint32_t n = tail_->packet.GetTimestamp();
  const uint32_t delay = delay_.load();
  if (preBuffering_ != 0) {
    if (playTs - o < delay && n - o < delay / 2) {
      cantivo::Log("PreBuffering: %d, %d, %d", static_cast<int32_t>(playTs), static_cast<int32_t>(o),
                   static_cast<int32_t>(n));
      return true;
    }
    cantivo::Log("Set PreBuffering FALSE.");
    preBuffering_ = 0;
  }
  // The oldest packet is still ahead of the play position, within the buffer's delay.
  if (TsDiff(playTs, o) < 0 && TsDiff(playTs, n - delay) > 0) {
    cantivo::Log("%d, %d, %d", static_cast<int32_t>(playTs), static_cast<int32_t>(o), static_cast<int32_t>(n));
    return true;
  }
  readerActive_.store(1);
  --queued_;
  lent_ = head_;
  head_ = head_->next;
  if (head_ != nullptr) {
    head_->prev = nullptr;
  } else {
    tail_ = nullptr;
  }
  lent_->next = lent_->prev = nullptr;
  if (head_ == nullptr) {
    dataEvent_.Reset();
    readerActive_.store(0);
  }
  out = lent_->packet;

  const uint16_t s = lent_->packet.GetSequenceNumber();
  const uint32_t discarded = discarded_.load();
  if (haveExpected_) {
    gapSum_ += SeqDiff(s, expectedSeq_);
    discardedSnapshot_.store(discarded);
    lost_.store(static_cast<uint32_t>(gapSum_) - discarded);
  } else {
    gapSum_ = static_cast<int32_t>(discarded);
    haveExpected_ = true;
  }
  expectedSeq_ = static_cast<uint16_t>(s + 1);
  return true;
}
