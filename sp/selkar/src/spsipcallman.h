// The provider's SIP call manager: the stack's call manager with the provider's call factory and
// its call dump. One per process: made by the first control, kept by every later one, and
// stopped only when the process ends.
#pragma once

#include <cstdint>
#include <string>

#include "ASipCall.h"
#include "SipCallManager.h"

// Receiving settings, from the environment: VX_SELKAR_SIP_PORT (UDP and TCP, 5060),
// VX_SELKAR_SIP_PORT2 (UDP, 10060), VX_SELKAR_SIP_ADDR (dotted address to bind, all addresses
// when empty), VX_SELKAR_UDP_BUFFER_BYTES (receive and send buffers of the UDP sockets, the
// system's when 0), VX_SELKAR_TCP_IDLE_SECONDS and VX_SELKAR_TCP_MESSAGE_SECONDS (a TCP connection
// without a whole message for that long, or whose message has not arrived whole that long after
// its first byte, is closed; 0 never; 180 and 32). A value that is not a port, an address or a
// number leaves the default.
SipServerSettings SpSipServerSettings();

class CSPSipCallMan : public CSipCallManager {
 public:
  explicit CSPSipCallMan(const SipServerSettings& settings);
  ~CSPSipCallMan() override;

  // The provider's call classes: OPTIONS, REGISTER, SUBSCRIBE and INVITE calls, the channels'
  // INFO calls and the PSTN registration calls.
  CSipCall* CreateCall(CCallParam* param) override;
  // Writes the calls into "\zidovizu\log\SIPCallDump.txt" (replacing it).
  void Dump() override;

 protected:
  // The connections registered phones registered over stay open however long they are quiet.
  void AddKeptConnections(std::vector<int32_t>& ids) override;
};

// An OPTIONS received: answered 200 with Allow INVITE, ACK, BYE and CANCEL, then ended. Its
// lines go to the PSTN registration log.
class CSPOptionsCall : public CASipCall {
 public:
  explicit CSPOptionsCall(CNewCallParam* param);
  ~CSPOptionsCall() override;
  void OnLineEvtNotify(CLineEvt* evt) override;
};

// Makes the manager when there is none (TCP receivers 4, Init), then applies EnableStdRouteSet.
// Null when its SIP ports cannot be opened: the reason in `error` and in the provider and error
// logs, and no manager is kept (a later call tries again).
CSPSipCallMan* CreateSPSipCallMan(std::string* error = nullptr);
// The manager, or null before the first control.
CSPSipCallMan* GetSPSipCallMan();
// Stops the manager and the timer library (the end of the process).
void SpStopSipStack();
