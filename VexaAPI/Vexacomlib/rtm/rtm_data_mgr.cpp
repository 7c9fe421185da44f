/*
 * Manages the real-time-monitor subscriptions of one session. SetEntry sends a new request over
 * TCP with start codes, starts the manager's thread on first use and queues the request with its
 * arrival time. Run wakes every tickMs, takes the queue out under pendingLock_ and hands each
 * request older than switchAfterMs to SwitchToUdp. SwitchToUdp stops the request on TCP and
 * resends it as multicast entries, or restarts it on TCP when the receivers cannot start or the
 * multicast command fails. SendTcpRtm and SendUdpRtm build 10-byte entries under the line table's
 * lock, and both keep each line's RtmFlag in step with what was sent.
 */
#include "rtm/rtm_data_mgr.h"

#include <new>

#include "platform/win/clock.h"
#include "trace.h"

namespace vexacom {
namespace {

constexpr int32_t kModuleManager = 0;

// Operation codes of the command over multicast.
constexpr uint8_t kUdpExtension[3] = {8, 9, 10};

}  // namespace

CRtmDataMgr::CRtmDataMgr(IRtmDataOwner* owner, RtmManagerTiming timing) : owner_(owner), timing_(timing) {}

CRtmDataMgr::~CRtmDataMgr() {
  // Setting the stop event makes the thread's wait return WAIT_OBJECT_0, so its loop ends after
  // the current pass and the join can return.
  stop_.Set();
  // The thread looks at the stop event between passes: it ends by itself and is joined.
  if (thread_.joinable()) thread_.join();
  ClearPending();
}

size_t CRtmDataMgr::PendingCount() {
  std::lock_guard<std::mutex> g(pendingLock_);
  return pending_.size();
}

void CRtmDataMgr::ClearPending() {
  std::lock_guard<std::mutex> g(pendingLock_);
  pending_.clear();
}

HRESULT CRtmDataMgr::SetEntry(std::unique_ptr<RtmSubscriptionRequest> request) {
  // A null request, an empty list or a missing owner returns 0 before the mode word is touched.
  if (!request || request->entries.empty() || owner_ == nullptr) return 0;
  owner_->RtmTcpModeWord().store(1);
  // A request with tcpFlag is sent with each entry's own operation and is never queued, so it
  // never moves to multicast.
  if (request->tcpFlag != 0) return SendTcpRtm(request->entries, TcpMode::kPassThrough, request->moreInformation);
  const HRESULT hr = SendTcpRtm(request->entries, TcpMode::kStart, request->moreInformation);
  if (hr < 0) return hr;
  // The thread is started after the first start that did not fail; if std::thread throws, started_
  // stays false and the next request tries again.
  if (!started_) {
    try {
      thread_ = std::thread([this] { Run(); });
      started_ = true;
    } catch (const std::exception&) {
      // Without the thread the subscription stays on TCP.
    }
  }
  std::lock_guard<std::mutex> g(pendingLock_);
  // The request is queued even when no thread runs; then it stays queued until ClearPending.
  pending_.push_back(Pending{std::move(request), platform::win::CurrentClock().NowMs()});
  return hr;
}

void CRtmDataMgr::Run() {
  auto& clock = platform::win::CurrentClock();
  std::vector<Pending> own;
  // A timeout runs one pass. With the defaults, a request is moved at the first pass after it is
  // more than 60000 ms old, so up to one 5000 ms tick later.
  while (stop_.Wait(timing_.tickMs) != WAIT_OBJECT_0) {
    try {
      {
        std::lock_guard<std::mutex> g(pendingLock_);
        // Moving the requests into the local list lets SetEntry keep queuing while this pass sends
        // commands and sleeps without holding pendingLock_.
        for (auto& p : pending_) own.push_back(std::move(p));
        pending_.clear();
      }
      for (auto it = own.begin(); it != own.end();) {
        if (clock.NowMs() - it->arrivedMs > timing_.switchAfterMs) {
          SwitchToUdp(std::move(it->request));
          // The pause between switches spaces out the commands when several requests are due in
          // the same pass.
          clock.SleepMs(timing_.pauseAfterSwitchMs);
          it = own.erase(it);
        } else {
          ++it;
        }
      }
    } catch (...) {
      // A failed pass leaves the rest for the next one.
    }
  }
  // On stop, requests still queued and requests already taken out are both dropped without being
  // switched.
  ClearPending();
  own.clear();
}

void CRtmDataMgr::SwitchToUdp(std::unique_ptr<RtmSubscriptionRequest> request) {
  if (!request || owner_ == nullptr) return;
  // The same recursive lock is held by the session while it moves the subscriptions to TCP, so a
  // switch cannot interleave with that move.
  std::lock_guard<std::recursive_mutex> g(switchLock_);
  // Once the RTM-over-TCP word is set, the request is left on TCP.
  if (owner_->RtmOverTcpWord().load() != 0) return;
  // If the stop command fails, nothing has changed and the subscription stays on TCP.
  if (SendTcpRtm(request->entries, TcpMode::kStop, request->moreInformation) < 0) return;
  // A zero from StartUdpRtm means multicast cannot be used, so the subscription just stopped is
  // started again on TCP.
  if (owner_->StartUdpRtm() == 0) {
    SendTcpRtm(request->entries, TcpMode::kStart, request->moreInformation);
    return;
  }
  if (SendUdpRtm(request->entries, request->moreInformation) < 0) {
    SendTcpRtm(request->entries, TcpMode::kStart, request->moreInformation);
  } else {
    // The TCP mode word is cleared only after the multicast command has succeeded.
    owner_->RtmTcpModeWord().store(0);
  }
}

void CRtmDataMgr::MarkLines(const std::vector<RtmSubscriptionEntry>& entries) {
  CLineTable* table = owner_->RtmLineTable();
  if (table == nullptr) return;
  LineTableLock lock(*table);
  // Operation 0 (start) sets the flag to 1; stop and clear set it to 0.
  for (const auto& e : entries)
    if (CLineRecord* line = table->GetByPad(e.nPad)) line->RtmFlag = e.nOperation == 0 ? 1 : 0;
}

HRESULT CRtmDataMgr::SendTcpRtm(const std::vector<RtmSubscriptionEntry>& entries, TcpMode mode,
                                int16_t moreInformation) {
  if (owner_ == nullptr) return 0;
  std::vector<RtmMonitorEntry> out;
  try {
    out.reserve(entries.size());
  } catch (const std::bad_alloc&) {
    VXTRACE(TRACE_FAIL, kModuleManager, "CRtmDataMgr::SendTcpRtm pRTMDataV48 is null");
    return E_FAIL;
  }
  if (CLineTable* table = owner_->RtmLineTable()) {
    LineTableLock lock(*table);
    for (const auto& e : entries) {
      CLineRecord* line = table->GetByPad(e.nPad);
      if (line == nullptr) continue;  // no such line: left out
      // In start and stop modes only entries whose operation is start are sent; stop and clear
      // entries pass only in pass-through mode.
      if (mode != TcpMode::kPassThrough && e.nOperation != 0) continue;
      // Start sends code 0, stop sends code 1, and pass-through sends the entry's operation. For
      // example, a start entry sent in stop mode goes out as code 1 and clears the line's RtmFlag.
      const uint8_t code = mode == TcpMode::kStart ? 0 : mode == TcpMode::kStop ? 1 : static_cast<uint8_t>(e.nOperation);
      out.push_back(RtmMonitorEntry{e.nPad, code, e.nPeriod, 0});
      line->RtmFlag = code == 0 ? 1 : 0;
    }
  }
  // When no listed pad has a line, or every entry was filtered out, no command is sent and 0 is
  // returned.
  if (out.empty()) return 0;
  const HRESULT hr = owner_->RtmCommand(static_cast<int32_t>(out.size()), out.data(), moreInformation);
  if (mode == TcpMode::kPassThrough && hr >= 0) MarkLines(entries);
  return hr;
}

HRESULT CRtmDataMgr::SendUdpRtm(const std::vector<RtmSubscriptionEntry>& entries, int16_t moreInformation) {
  if (owner_ == nullptr) return 0;
  std::vector<RtmMonitorEntry> out;
  try {
    // A workgroup start or stop adds two entries, so twice the request's count is reserved.
    out.reserve(entries.size() * 2);
  } catch (const std::bad_alloc&) {
    VXTRACE(TRACE_FAIL, kModuleManager, "CRtmDataMgr::SendTcpRtm pRTMDataV48 is null");
    return E_FAIL;
  }
  if (CLineTable* table = owner_->RtmLineTable()) {
    LineTableLock lock(*table);
    for (const auto& e : entries) {
      const CLineRecord* line = table->GetByPad(e.nPad);
      // Pads without a line and operations outside 0 to 2 are skipped; the range check also keeps
      // the kUdpExtension index inside its three values.
      if (line == nullptr || e.nOperation < 0 || e.nOperation > 2) continue;
      auto add = [&](uint8_t code) { out.push_back(RtmMonitorEntry{e.nPad, code, e.nPeriod, 0}); };
      // Extensions get one entry whose code is picked by the operation; workgroups get two entries
      // for start, two for stop and one for clear.
      if (line->Type == A_LINE_PHYSICALEXT || line->Type == A_LINE_VIRTUALEXT) {
        add(kUdpExtension[e.nOperation]);
      } else if (line->Type == A_LINE_WORKGROUP) {
        if (e.nOperation == 0) {
          add(6);
          add(4);
        } else if (e.nOperation == 1) {
          add(7);
          add(5);
        } else {
          add(10);
        }
      }
      // Other line types have no multicast data: nothing is sent for them.
    }
  }
  if (out.empty()) return 0;
  const HRESULT hr = owner_->RtmCommand(static_cast<int32_t>(out.size()), out.data(), moreInformation);
  // Unlike SendTcpRtm, the loop does not set the flags; they are set only once the command
  // succeeds, and for every listed line that has one.
  if (hr >= 0) MarkLines(entries);
  return hr;
}

}  // namespace vexacom
