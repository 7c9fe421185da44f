/*
 * Decides whether real-time-monitor subscriptions may move to multicast and, when they may,
 * readies and starts the link's UDP receivers. RtmReceiverOptions builds the receiver settings
 * from the environment and the server's dotted address. CSessionRtm holds the session's line
 * table, version, link and the two atomic mode words it shares with the session, and it owns the
 * subscription manager, which gets the CSessionRtm as its owner. StartUdpRtm settles the accepted
 * sender first, then the multicast group, and only then starts the receivers. What it learns stays
 * in options_ and on the link, so a later call skips the steps already done.
 */
#include "session/session_rtm.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include "com_object.h"
#include "trace.h"

namespace vexacom {

// A null version reads as generation 0, which matches none of the listed generations, so a missing
// version is not counted as older.
bool IsOlderRtmServer(const CServerVersion* v) {
  const int32_t g = v ? v->generation : 0;
  return g == kGeneration2000 || g == kGeneration2020 || g == kGeneration2500 || g == kGeneration2510 ||
         g == kGeneration2520 || g == kGeneration2600;
}

UdpRtmOptions RtmReceiverOptions(const char* serverAddress) {
  UdpRtmOptions o;
  // Without the variable, interfaceAddress keeps the default of UdpRtmOptions.
  if (const char* iface = std::getenv("VX_LINK_RTM_INTERFACE")) o.interfaceAddress = iface;
  const char* any = std::getenv("VX_LINK_RTM_ANY_SENDER");
  // Only the exact text "1" counts; "true" or "yes" leave anySender false.
  const bool anySender = any != nullptr && std::strcmp(any, "1") == 0;
  o.anySender = anySender;
  in_addr a{};
  // acceptedSender stays 0 with anySender, with a null address, or with text that is not dotted
  // IPv4 (a host name makes inet_pton return 0). s_addr keeps network order, as the serverAddress
  // hook also gives it.
  if (!anySender && serverAddress != nullptr && ::inet_pton(AF_INET, serverAddress, &a) == 1)
    o.acceptedSender = a.s_addr;
  return o;
}

// manager_ is declared last, so it is built after every other member is set, and the manager it is
// handed can already use them.
CSessionRtm::CSessionRtm(CLineTable* lines, const CServerVersion* version, CVexaLink* link,
                         std::atomic<int32_t>& tcpMode, std::atomic<int32_t>& overTcp, SessionRtmHooks hooks,
                         UdpRtmOptions options, RtmManagerTiming timing)
    : lines_(lines),
      version_(version),
      link_(link),
      tcpMode_(tcpMode),
      overTcp_(overTcp),
      hooks_(std::move(hooks)),
      options_(std::move(options)),
      manager_(std::make_unique<CRtmDataMgr>(this, timing)) {}

// The manager's thread calls back into this object: it goes first.
CSessionRtm::~CSessionRtm() { manager_.reset(); }

// E_FAIL when the session handed in no real-time-monitor command.
HRESULT CSessionRtm::RtmCommand(int32_t count, const RtmMonitorEntry* entries, int16_t moreInformation) {
  if (!hooks_.realTimeMonitor) return E_FAIL;
  return hooks_.realTimeMonitor(count, entries, moreInformation);
}

int32_t CSessionRtm::StartUdpRtm() {
  // A nonzero workgroup port means an earlier call already stored the group, so there is nothing
  // left to start.
  if (IsOlderRtmServer(version_) || link_ == nullptr) return 1;
  if (link_->MulticastAddress().nWorkgroupPort != 0) return 1;
  // Multicast data are taken from the server's address only: while it is not known the
  // subscriptions stay on TCP, and a later switch looks again.
  if (!options_.anySender && options_.acceptedSender == 0) {
    // The resolved address is kept in options_, so later calls need not ask again; a 0 leaves this
    // check to run on the next call.
    if (hooks_.serverAddress) options_.acceptedSender = hooks_.serverAddress();
    if (options_.acceptedSender == 0) {
      VXTRACE(TRACE_WARNING, kComTraceModule,
              "The server's address is not known: RTM data stay on TCP, multicast data are not taken");
      return 0;
    }
  }
  MulticastAddressRecord record{};
  // A missing hook, a failed query (negative HRESULT) or a zero port returns 0 and changes nothing
  // on the link, so the next call asks again.
  if (!hooks_.multicastAddress || hooks_.multicastAddress(&record) < 0 || record.nWorkgroupPort == 0) return 0;
  // The group and the sender settings must be on the link before StartUdpReceivers, whose result
  // is returned as is.
  link_->SetMulticastAddress(record);
  link_->SetUdpOptions(options_);
  return link_->StartUdpReceivers();
}

}  // namespace vexacom
