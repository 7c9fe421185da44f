// CRtmDataMgr: the real-time-monitor subscriptions of one session with a newer server. A new
// subscription goes over TCP at once, so that data flow; a thread of the manager moves it to
// multicast once it is old enough (starting the link's receivers through the session), or leaves
// it on TCP when multicast cannot be had.
//
// The manager reaches its session only through IRtmDataOwner: the line table, the
// real-time-monitor command with 10-byte entries, the start of the multicast receivers and the two
// mode words.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "line_table.h"
#include "platform/win/event.h"
#include "platform/win/types.h"

namespace vexacom {

#pragma pack(push, 1)
// One subscription as the client asks for it.
struct RtmSubscriptionEntry {
  int32_t nPad;
  int32_t nOperation;  // A_RTM_OPERATION: 0 start, 1 stop, 2 clear all
  int32_t nPeriod;
};
static_assert(sizeof(RtmSubscriptionEntry) == 12);

// One entry of the real-time-monitor command in its 10-byte form.
struct RtmMonitorEntry {
  int32_t nPad;
  uint8_t nCode;
  int32_t nPeriod;
  uint8_t nZero;
};
static_assert(sizeof(RtmMonitorEntry) == 10);
#pragma pack(pop)

struct RtmSubscriptionRequest {
  int32_t tcpFlag = 0;  // stays on TCP
  std::vector<RtmSubscriptionEntry> entries;
  int16_t moreInformation = 0;
};

// What the manager needs of its session.
class IRtmDataOwner {
 public:
  virtual ~IRtmDataOwner() = default;
  virtual CLineTable* RtmLineTable() = 0;
  // The real-time-monitor command with 10-byte entries.
  virtual HRESULT RtmCommand(int32_t count, const RtmMonitorEntry* entries, int16_t moreInformation) = 0;
  // Makes sure the multicast receivers run: nonzero when multicast can be used.
  virtual int32_t StartUdpRtm() = 0;
  // The session's RTM TCP mode word (1 while subscriptions run over TCP).
  virtual std::atomic<int32_t>& RtmTcpModeWord() = 0;
  // The session's RTM-over-TCP word (1 once the multicast receivers stopped for good).
  virtual std::atomic<int32_t>& RtmOverTcpWord() = 0;
};

// The manager's waits in milliseconds; the defaults are the system's own.
struct RtmManagerTiming {
  uint32_t tickMs = 5000;           // how often the thread looks at the pending subscriptions
  uint32_t switchAfterMs = 60000;   // age at which a subscription moves to multicast
  uint32_t pauseAfterSwitchMs = 100;
};

class CRtmDataMgr {
 public:
  enum class TcpMode { kStart, kStop, kPassThrough };

  explicit CRtmDataMgr(IRtmDataOwner* owner, RtmManagerTiming timing = {});
  ~CRtmDataMgr();
  CRtmDataMgr(const CRtmDataMgr&) = delete;
  CRtmDataMgr& operator=(const CRtmDataMgr&) = delete;

  // Takes over the request. Returns the command's result, or 0 when nothing was to be done.
  HRESULT SetEntry(std::unique_ptr<RtmSubscriptionRequest> request);
  HRESULT SendTcpRtm(const std::vector<RtmSubscriptionEntry>& entries, TcpMode mode, int16_t moreInformation);
  HRESULT SendUdpRtm(const std::vector<RtmSubscriptionEntry>& entries, int16_t moreInformation);
  void SwitchToUdp(std::unique_ptr<RtmSubscriptionRequest> request);
  // Held by the session while it moves the subscriptions to TCP; taken before the line table's.
  std::recursive_mutex& SwitchLock() { return switchLock_; }
  size_t PendingCount();
  bool ThreadStarted() const { return started_; }

 private:
  struct Pending {
    std::unique_ptr<RtmSubscriptionRequest> request;
    uint64_t arrivedMs = 0;
  };
  void Run();
  void ClearPending();
  // Sets each listed line's subscribed flag from its operation.
  void MarkLines(const std::vector<RtmSubscriptionEntry>& entries);

  IRtmDataOwner* owner_;
  const RtmManagerTiming timing_;
  std::recursive_mutex switchLock_;
  std::mutex pendingLock_;
  std::vector<Pending> pending_;
  std::thread thread_;
  bool started_ = false;
  platform::win::Event stop_{true, false};
};

}  // namespace vexacom
