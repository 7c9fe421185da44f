// The vendor dialect spoken between the PBX and its own phones: the names of its headers and
// commands, the tone table, the monitoring command record, the vendor line events, and the
// readers of the values that travel in those headers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "LineEvt.h"

// Header names (case matters on the wire).
inline constexpr const char kAHdrRingCad1[] = "ARingCad1";
inline constexpr const char kAHdrRingCad2[] = "ARingCad2";
inline constexpr const char kAHdrInterCom[] = "AInterCom";
inline constexpr const char kAHdrHotLinkId[] = "AHotLinkId";
inline constexpr const char kAHdrSessId[] = "XQelmSessId";
inline constexpr const char kAHdrSupportedCodec[] = "ASupportedCodec";
inline constexpr const char kAHdrSupportInfoCall[] = "ASupportInfoCall";
inline constexpr const char kAHdrSupportKeepAlive[] = "ASupportKeepALive";
inline constexpr const char kAHdrMsg[] = "QelmMsg";
inline constexpr const char kAHdrVal[] = "AVal";
inline constexpr const char kAHdrRepCount[] = "ARepCount";
inline constexpr const char kAHdrTargetIp[] = "TargetIP";
inline constexpr const char kAHdrOtherIp[] = "OtherIP";

// Commands carried in QelmMsg and the words of AVal / ARepCount.
inline constexpr const char kAMsgWaitLight[] = "MSG_WAIT_LIGHT";
inline constexpr const char kAMsgPlayTone[] = "PLAY_TONE";
inline constexpr const char kAMsgStopTone[] = "STOP_TONE";
inline constexpr const char kAMsgMonitor[] = "MONITOR";
inline constexpr const char kAMsgKeepAlive[] = "KeepAlive";
inline constexpr const char kAValOn[] = "On";
inline constexpr const char kAValOff[] = "Off";
inline constexpr const char kAValMonOn[] = "SilenceMonOn";
inline constexpr const char kAValMonOff[] = "SilenceMonOff";
inline constexpr const char kAValYes[] = "Yes";
inline constexpr const char kARepForever[] = "Forever";

// Names of the vendor set-up values in a call packet's parameter table.
inline constexpr const char kAParamInterCom[] = "bInterCom";   // byte
inline constexpr const char kAParamHotLinkId[] = "HotLinkId";  // int
inline constexpr const char kAParamRingCad1[] = "RingCad1";    // int
inline constexpr const char kAParamRingCad2[] = "RingCad2";    // int

// Tones the PBX asks a phone to play.
enum : int32_t {
  SIP_TONE_NULL = 0,
  SIP_TONE_RINGBACK = 1,
  SIP_TONE_BUSY = 2,
  SIP_TONE_RECORD = 3,
  SIP_TONE_EXT_DIALTONE = 4,
  SIP_TONE_INT_DIALTONE = 5,
  SIP_TONE_BROKEN_DIALTONE = 6,
  SIP_TONE_CONF_DIALTONE = 7,
  SIP_TONE_HOWLER = 8,
  SIP_TONE_TEST = 9,
  SIP_TONE_REORDER = 10,
  SIP_TONE_ERROR = 11,
  SIP_TONE_CALL_WAITING = 12,
  SIP_TONE_BROKEN_RINGBACK = 13,
  SIP_TONE_BC_MSG_WAITING = 14,
  SIP_TONE_ER_4 = 15,
};

// The name of a tone id; "???" for an id outside the table.
const char* SipToneName(int32_t toneId);
// The id of a tone name (exact case); 0 (NULL) for null or any other text.
int32_t SipToneIdOf(const char* name);
// -1 for "Forever" (and for null), else the leading decimal number of the text, saturated to
// 32 bits.
int32_t SipRepCountOf(const char* text);

// The leading decimal number of a received value as a 32-bit integer: blanks skipped, an
// optional sign, digits up to the first other character; a value beyond the range saturates.
int32_t SipAValueToInt(const char* text);

// A silent-monitoring command: where the phone mirrors the call's audio (the target) and the
// other party of the call.
struct sAMonitorCmd {
  static constexpr int32_t kOn = 0;
  static constexpr int32_t kOff = 1;

  int32_t cmd;          // 0 monitoring on, 1 off
  uint32_t targetAddr;  // network order
  uint16_t targetPort;  // network order
  uint32_t otherAddr;   // network order
  uint16_t otherPort;   // network order
};
static_assert(sizeof(sAMonitorCmd) == 20);

// Reads a TargetIP / OtherIP value ("address port"). An endpoint is either complete or all
// zero: a missing value, an address that does not resolve, a missing port or one outside
// 1..65535 gives address and port 0, which no consumer can use. Address and port in network
// order. The address text is taken up to the first blank and bounded; `resolve` turns it into
// an address (kSipAddrNone when it cannot).
void SipParseMonitorEndpoint(const char* value, uint32_t (*resolve)(const char* host), uint32_t* addr,
                             uint16_t* port);
// Writes an endpoint as a TargetIP / OtherIP value: the dotted address, a blank and the port in
// host order.
void SipFormatMonitorEndpoint(uint32_t addr, uint16_t port, char* out, size_t outSize);

// Codec ids as written in ASupportedCodec: each "%d " (so the value ends with a blank). Only
// whole ids are written: one that would not fit the header's value field ends the list there.
void SipFormatCodecList(const int32_t* ids, size_t count, char* out, size_t outSize);

// Vendor line events. None of them copies the call, text or headers of the INFO that caused it.
class CALineMsgWaitLightEvt : public CLineEvt {
 public:
  CALineMsgWaitLightEvt() : CLineEvt(EV_AMSG_WAIT_LIGHT) {}
  CALineMsgWaitLightEvt(const CALineMsgWaitLightEvt&) = default;

  bool bOn = false;
};

class CALinePlayToneEvt : public CLineEvt {
 public:
  CALinePlayToneEvt() : CLineEvt(EV_AMSG_PLAY_TONE) {}
  CALinePlayToneEvt(const CALinePlayToneEvt&) = default;

  int32_t toneId = 0;
  int32_t repCount = -1;  // -1: for ever
};

class CALineMonitorEvt : public CLineEvt {
 public:
  CALineMonitorEvt() : CLineEvt(EV_AMSG_MONITOR) {}
  CALineMonitorEvt(const CALineMonitorEvt&) = default;

  sAMonitorCmd monitor{};
  // Where the INFO that asked for monitoring came from (network order; 0 when not known). A
  // consumer starts monitoring only for a request from its own PBX: whoever can send an INFO
  // into the dialog could otherwise have the call's audio sent anywhere.
  uint32_t srcAddr = 0;
  uint16_t srcPort = 0;
};

class CALineStopToneEvt : public CLineEvt {
 public:
  CALineStopToneEvt() : CLineEvt(EV_AMSG_STOP_TONE) {}
  CALineStopToneEvt(const CALineStopToneEvt&) = default;

  int32_t toneId = 0;
};

// The call-present event with the vendor set-up values of the INVITE.
class CALineCallPresentEvt : public CLineCallPresentEvt {
 public:
  CALineCallPresentEvt() = default;
  CALineCallPresentEvt(const CALineCallPresentEvt&) = default;

  bool bInterCom = false;
  int32_t hotLinkId = 0;
  uint16_t ringCad1[2] = {0, 0};  // low half, high half of the received number
  uint16_t ringCad2[2] = {0, 0};
};
