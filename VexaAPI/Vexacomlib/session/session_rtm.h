// The session's side of multicast real-time monitoring: it owns the subscription manager, answers
// for the session as its IRtmDataOwner, and starts the link's receivers once the server has named
// its multicast group.
//
// The two commands it needs (the real-time-monitor command with 10-byte entries and the query of
// the multicast addresses) are handed in by the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "line_table.h"
#include "rtm/rtm_data_mgr.h"
#include "vexa_link.h"

namespace vexacom {

// Receiver settings from the environment: VX_LINK_RTM_INTERFACE (address of the interface the
// group is joined on; default any, falling back to 127.0.0.1) and VX_LINK_RTM_ANY_SENDER (1 takes
// datagrams from any sender; by default only from `serverAddress`, dotted text). Without a server
// address the options take nothing until one is known.
UdpRtmOptions RtmReceiverOptions(const char* serverAddress);

// True for the servers whose subscriptions go straight to the real-time-monitor command (version
// codes 0x2000, 0x2020, 0x2500, 0x2510, 0x2520 and 0x2600): they have no multicast.
bool IsOlderRtmServer(const CServerVersion* version);

struct SessionRtmHooks {
  std::function<HRESULT(int32_t count, const RtmMonitorEntry* entries, int16_t moreInformation)> realTimeMonitor;
  std::function<HRESULT(MulticastAddressRecord* record)> multicastAddress;
  // The server's IPv4 address as it resolves now (network order), 0 when it does not resolve.
  std::function<uint32_t()> serverAddress;
};

class CSessionRtm final : public IRtmDataOwner {
 public:
  CSessionRtm(CLineTable* lines, const CServerVersion* version, CVexaLink* link, std::atomic<int32_t>& tcpMode,
              std::atomic<int32_t>& overTcp, SessionRtmHooks hooks, UdpRtmOptions options,
              RtmManagerTiming timing = {});
  ~CSessionRtm() override;

  CRtmDataMgr& Manager() { return *manager_; }

  CLineTable* RtmLineTable() override { return lines_; }
  HRESULT RtmCommand(int32_t count, const RtmMonitorEntry* entries, int16_t moreInformation) override;
  // 1 without doing anything for the older servers and once the multicast group is known; else
  // asks for the group, starts the receivers and returns their start result; 0 without a group,
  // and 0 without asking while the server's address (the only sender taken) is not known.
  int32_t StartUdpRtm() override;
  std::atomic<int32_t>& RtmTcpModeWord() override { return tcpMode_; }
  std::atomic<int32_t>& RtmOverTcpWord() override { return overTcp_; }

 private:
  CLineTable* lines_;
  const CServerVersion* version_;
  CVexaLink* link_;
  std::atomic<int32_t>& tcpMode_;
  std::atomic<int32_t>& overTcp_;
  SessionRtmHooks hooks_;
  UdpRtmOptions options_;
  std::unique_ptr<CRtmDataMgr> manager_;
};

}  // namespace vexacom
