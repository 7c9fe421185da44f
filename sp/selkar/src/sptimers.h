// The timers of a telephony channel and its delayed-event list. All run on the timer library's
// one thread; none of them waits on the network there.
#pragma once

#include <cstdint>
#include <functional>
#include <list>

#include "ASyncObj.h"
#include "ATimer.h"
#include "selkar/vexasp.h"

class CVexaSPTeleControl;
class CLineRespRedirectedEvt;

// The base of the channel timers: dropped through the timer library, or deleted at once where no
// timer library runs (a board made without a control), since then nothing can be firing it.
class CSpTimer : public CATimer {
 public:
  void Drop();
};

// A record due at a tick (GetTick milliseconds).
struct sDelayEvt {
  uint32_t due;
  sSPEvent event;
};

// True when tick `a` comes after tick `b` (across the 32-bit wrap).
inline bool SpTickAfter(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

// Records due in order: Insert keeps due order (equal ticks in insertion order), the expiry sends
// the front record and re-arms for the next.
class CDelayEvtLst : public CSpTimer {
 public:
  using Sender = std::function<void(sSPEvent*)>;
  explicit CDelayEvtLst(Sender sender) : sender_(std::move(sender)) {}
  int32_t Insert(const sDelayEvt* element);
  int32_t Rearm();
  void Clear();
  void OnTimeout() override;
  size_t Size();
  // The due ticks in list order.
  std::list<uint32_t> DueTicks();

 private:
  CACritiSec lock_;
  std::list<sDelayEvt> list_;
  Sender sender_;
};

// A timer that calls a function of its channel.
class CSpChannelTimer : public CSpTimer {
 public:
  using Action = void (CVexaSPTeleControl::*)();
  CSpChannelTimer(CVexaSPTeleControl* channel, Action action) : channel_(channel), action_(action) {}
  void OnTimeout() override { (channel_->*action_)(); }

 private:
  CVexaSPTeleControl* channel_;
  Action action_;
};

// Ends ringing that is not answered: RING_NO_ANSWER, then the channel's release.
class CRingCountTimer : public CSpChannelTimer {
 public:
  explicit CRingCountTimer(CVexaSPTeleControl* channel);
  // 3600000 ms for a ring count of -1, else `ms`.
  void Restart(uint32_t ms, int32_t ringCount);
};

// Keeps one redirect (a newer one replaces one that has not fired) and hands it to the channel.
class CSipRedirectTimer : public CSpTimer {
 public:
  explicit CSipRedirectTimer(CVexaSPTeleControl* channel) : channel_(channel) {}
  ~CSipRedirectTimer() override;
  int32_t OnRedirect(const CLineRespRedirectedEvt* evt);
  void OnTimeout() override;

 private:
  CVexaSPTeleControl* channel_;
  CACritiSec lock_;
  CLineRespRedirectedEvt* kept_ = nullptr;
};

// The ring-count time-out in milliseconds of a cadence {on 1, off 1, on 2, off 2} and a ring
// count: -1 (as unsigned) for -1 rings, else (sum - 1) x count - 2500, 180000 when below 0 or
// above 180000.
uint32_t SpRingCountTimeout(const uint16_t cadence[4], int32_t ringCount);
