/*
 * Extends the plain SIP call with the vendor dialect. Outgoing operations first gather vendor
 * headers into a CSipCallParam (the caller's, or a local one) and then forward to the Base*
 * operations, which call the CSipCall versions. Control commands each build a fresh QelmMsg/AVal
 * header list and go out as a bodiless INFO through SendControl. Incoming line events pass through
 * FilterLineEvt, which swaps vendor INFOs and the call-present event for vendor event objects and
 * records the peer's codec list. The codec lists, the session number and the one-shot INFO source
 * are read and written only under CAAutoLock on the call.
 */
#include "ASipCall.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "AParamTbl.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipScan.h"

namespace {

// Room for the longest value this class writes (an ASupportedCodec list fills a header value).
using ValueText = char[SipHeaderList::kMaxValue + 1];

// The parameter the operations work on: the caller's, or a local one in its place, always with a
// header list.
CSipCallParam* WithHeaders(CSipCallParam* extra, CSipCallParam& local) {
  // When extra is null the returned pointer is the caller's stack object, so it is valid only
  // while the operation that made it runs.
  CSipCallParam* p = extra != nullptr ? extra : &local;
  // Headers are only ever appended to an existing list, so the later steps can dereference
  // pHeaders without checks.
  if (p->pHeaders == nullptr) p->pHeaders = new SipHeaderList();
  return p;
}

void AddNumber(SipHeaderList& list, const char* name, int32_t value) {
  // 16 bytes hold any int32 in decimal; the longest, -2147483648, is 11 characters plus the
  // terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
  list.Add(name, text);
}

// A null value never matches, so callers can pass a FindValue result straight in.
bool Is(const char* value, const char* word) { return value != nullptr && std::strcmp(value, word) == 0; }

// Low and high 16-bit halves of a received number.
void SplitHalves(const char* value, uint16_t (&out)[2]) {
  // The number is reinterpreted as unsigned before splitting: "65540" gives 0x00010004, so low
  // half 4 and high half 1; "-1" gives 65535 in both halves.
  const uint32_t n = static_cast<uint32_t>(SipAValueToInt(value));
  out[0] = static_cast<uint16_t>(n & 0xFFFFu);
  out[1] = static_cast<uint16_t>(n >> 16);
}

// Addresses named in a received monitoring request go through the call host's resolver (the
// stack's bounded one), never a lookup that could hold up the message thread.
uint32_t ResolveEndpointHost(const char* host) {
  if (ISipCallHost* h = GetSipCallHost()) return h->ResolveHost(host);
  return SipResolveHost(host);
}

}  // namespace

CASipCall::CASipCall(CNewCallParam* param) : CSipCall(param) {}

CASipCall::~CASipCall() = default;

// ---------------------------------------------------------------------------------------------
// Codec lists

int32_t CASipCall::GetSupportedCodecList(std::vector<int32_t>& out) {
  CAAutoLock lock(this);
  // Reports -1 until SetSupportedCodecList has run; a list set to empty still counts as set and
  // returns 0.
  if (!bOwnCodecsSet) return -1;
  // The list is copied out under the lock, so a caller never reads it while another thread
  // replaces it.
  out = ownCodecs;
  return 0;
}

int32_t CASipCall::SetSupportedCodecList(const std::vector<int32_t>& ids) {
  CAAutoLock lock(this);
  ownCodecs = ids;
  bOwnCodecsSet = true;
  return 0;
}

int32_t CASipCall::GetPeerCodecList(std::vector<int32_t>& out) {
  CAAutoLock lock(this);
  if (!bPeerCodecsSet) return -1;
  out = peerCodecs;
  return 0;
}

int32_t CASipCall::SetPeerCodecList(const std::vector<int32_t>& ids) {
  CAAutoLock lock(this);
  peerCodecs = ids;
  bPeerCodecsSet = true;
  return 0;
}

void CASipCall::AddSupportedCodecHeader(CSipCallParam* extra) {
  if (extra == nullptr) return;
  std::vector<int32_t> ids;
  // Goes through the virtual getter, so a subclass that supplies its own list changes what is
  // sent; an empty list that was set yields a header with an empty value.
  if (GetSupportedCodecList(ids) != 0) return;
  ValueText value;
  // A list too long for the value field is cut after the last whole id that fits.
  SipFormatCodecList(ids.data(), ids.size(), value, sizeof value);
  if (extra->pHeaders == nullptr) extra->pHeaders = new SipHeaderList();
  extra->pHeaders->Add(kAHdrSupportedCodec, value);
}

void CASipCall::TakePeerCodecs(const SipHeaderList* list) {
  const char* value = list != nullptr ? list->FindValue(kAHdrSupportedCodec) : nullptr;
  if (value == nullptr) return;
  std::vector<int32_t> ids;
  // The peer list is replaced only when SipParseIntList reports 0; otherwise the previous list
  // stays.
  if (SipParseIntList(value, ids) == 0) SetPeerCodecList(ids);
}

// ---------------------------------------------------------------------------------------------
// Operations with vendor headers

int32_t CASipCall::PlaceCall(sCallPacket* pkt, CSipCallParam* extra) {
  CSipCallParam local;
  CSipCallParam* p = WithHeaders(extra, local);
  SipHeaderList& list = *p->pHeaders;
  if (pkt != nullptr) {
    // PeekParamTbl never creates a table, so a packet without one adds no set-up headers.
    if (CAParamTbl* tbl = pkt->PeekParamTbl()) {
      char interCom = 0;
      // AInterCom is sent only for a nonzero byte; a zero or absent entry sends nothing.
      if (tbl->GetByte(kAParamInterCom, &interCom) && interCom != 0) list.Add(kAHdrInterCom, kAValYes);
      int32_t value = 0;
      if (tbl->GetInt(kAParamHotLinkId, &value)) AddNumber(list, kAHdrHotLinkId, value);
      if (tbl->GetInt(kAParamRingCad1, &value)) AddNumber(list, kAHdrRingCad1, value);
      if (tbl->GetInt(kAParamRingCad2, &value)) AddNumber(list, kAHdrRingCad2, value);
    }
    int32_t id;
    {
      // The session number is stored even when 0, so GetSessId and redirected events reflect this
      // INVITE; the header is added only for a nonzero number.
      CAAutoLock lock(this);
      sessId = pkt->SessId;
      id = sessId;
    }
    if (id != 0) AddNumber(list, kAHdrSessId, id);
  }
  // The codec header goes last, after the vendor set-up headers, just before the plain call takes
  // over.
  AddSupportedCodecHeader(p);
  return BasePlaceCall(pkt, p);
}

int32_t CASipCall::AnswerCall(CSipCallParam* extra) {
  CSipCallParam local;
  CSipCallParam* p = WithHeaders(extra, local);
  AddSupportedCodecHeader(p);
  return BaseAnswerCall(p);
}

int32_t CASipCall::ModifyCall(CSipCallParam* extra) {
  CSipCallParam local;
  CSipCallParam* p = WithHeaders(extra, local);
  AddSupportedCodecHeader(p);
  return BaseModifyCall(p);
}

int32_t CASipCall::RespondInfo(int32_t status, int32_t method, CSipCallParam* extra) {
  CSipCallParam local;
  CSipCallParam* p = WithHeaders(extra, local);
  // The method code is passed to GenSendResp unchanged.
  AddSupportedCodecHeader(p);
  return GenSendResp(status, method, p);
}

int32_t CASipCall::Register(sCallPacket* pkt, CSipCallParam* extra) {
  // Checked before any header list is made, so nothing is allocated for a rejected call.
  if (pkt == nullptr) return -5;
  CSipCallParam local;
  CSipCallParam* p = WithHeaders(extra, local);
  // A plain sCallPacket fails the cast and registers with no capability headers.
  if (const auto* a = dynamic_cast<const sASipRegisterCallPacket*>(pkt)) {
    if (a->bSupportInfoCall != 0) p->pHeaders->Add(kAHdrSupportInfoCall, kAValYes);
    if (a->bSupportKeepAlive != 0) p->pHeaders->Add(kAHdrSupportKeepAlive, kAValYes);
  }
  return BaseRegister(pkt, p);
}

// ---------------------------------------------------------------------------------------------
// Control messages

int32_t CASipCall::SendControl(CSipCallParam& param) {
  // Default-constructed, so bUsed is 0 and the INFO carries only the headers in param.
  sSipDtmfDigit none;  // bUsed 0: an INFO without body
  return BaseSendInfo(&param, &none);
}

int32_t CASipCall::AMsgWaitLight(bool on) {
  TraceLine("%s AMsgWaitLight called (%s)\n", m_Name.GetBuffer(), on ? "On" : "Off");
  CSipCallParam param;
  param.pHeaders = new SipHeaderList();
  param.pHeaders->Add(kAHdrMsg, kAMsgWaitLight);
  param.pHeaders->Add(kAHdrVal, on ? kAValOn : kAValOff);
  return SendControl(param);
}

int32_t CASipCall::APlayTone(int32_t toneId, int32_t repCount) {
  TraceLine("%s APlayTone called (ToneId=%s,RepCount=%d)\n", m_Name.GetBuffer(), SipToneName(toneId),
            static_cast<int>(repCount));
  CSipCallParam param;
  param.pHeaders = new SipHeaderList();
  param.pHeaders->Add(kAHdrMsg, kAMsgPlayTone);
  param.pHeaders->Add(kAHdrVal, SipToneName(toneId));
  // -1 travels as "Forever", which SipRepCountOf turns back into -1; any other count, other
  // negatives included, is sent as a number.
  if (repCount == -1) {
    param.pHeaders->Add(kAHdrRepCount, kARepForever);
  } else {
    AddNumber(*param.pHeaders, kAHdrRepCount, repCount);
  }
  return SendControl(param);
}

int32_t CASipCall::AStopTone(int32_t toneId) {
  TraceLine("%s AStopTone called (ToneId=%s)\n", m_Name.GetBuffer(), SipToneName(toneId));
  CSipCallParam param;
  param.pHeaders = new SipHeaderList();
  param.pHeaders->Add(kAHdrMsg, kAMsgStopTone);
  param.pHeaders->Add(kAHdrVal, SipToneName(toneId));
  return SendControl(param);
}

int32_t CASipCall::AMonitor(const sAMonitorCmd* cmd) {
  TraceLine("%s AMonitor called\n", m_Name.GetBuffer());
  // Anything but kOn or kOff is rejected before a header list is built.
  if (cmd == nullptr || (cmd->cmd != sAMonitorCmd::kOn && cmd->cmd != sAMonitorCmd::kOff)) {
    Log("Err!! AMonitor invliad cmd code!");
    return -5;
  }
  CSipCallParam param;
  param.pHeaders = new SipHeaderList();
  param.pHeaders->Add(kAHdrMsg, kAMsgMonitor);
  if (cmd->cmd == sAMonitorCmd::kOn) {
    param.pHeaders->Add(kAHdrVal, kAValMonOn);
    char endpoint[32];
    // Address and port in cmd are network order; the written value has the port in host order.
    SipFormatMonitorEndpoint(cmd->targetAddr, cmd->targetPort, endpoint, sizeof endpoint);
    param.pHeaders->Add(kAHdrTargetIp, endpoint);
    SipFormatMonitorEndpoint(cmd->otherAddr, cmd->otherPort, endpoint, sizeof endpoint);
    param.pHeaders->Add(kAHdrOtherIp, endpoint);
  } else {
    param.pHeaders->Add(kAHdrVal, kAValMonOff);
  }
  return SendControl(param);
}

int32_t CASipCall::ACheckAlive() {
  TraceLine("%s ACheckAlive called\n", m_Name.GetBuffer());
  CSipCallParam param;
  param.pHeaders = new SipHeaderList();
  param.pHeaders->Add(kAHdrMsg, kAMsgKeepAlive);
  return SendControl(param);
}

// ---------------------------------------------------------------------------------------------
// Receiving

int32_t CASipCall::GetSessId() {
  CAAutoLock lock(this);
  return sessId;
}

void CASipCall::SetInfoSource(uint32_t addr, uint16_t port) {
  CAAutoLock lock(this);
  infoSrcAddr_ = addr;
  infoSrcPort_ = port;
}

CLineEvt* CASipCall::FilterLineEvt(CLineEvt* evt) {
  if (evt == nullptr) return nullptr;
  switch (evt->code) {
    case EV_INFO:
      return FilterInfo(evt);
    case EV_CALL_PRESENT:
      return MakeCallPresent(evt);
    case EV_CONNECT:
    case EV_CALL_MODIFYED:
      // Both the answer and a re-offer may carry ASupportedCodec; the event itself is passed on
      // unchanged.
      TakePeerCodecs(evt->pHeaders);
      return evt;
    case EV_CALL_REDIRECTED:
      // The redirected contact is stamped with the session number of this call's own INVITE.
      if (auto* redirected = dynamic_cast<CLineRespRedirectedEvt*>(evt)) {
        CAAutoLock lock(this);
        redirected->contact.SessId = sessId;
      }
      return evt;
    default:
      return evt;
  }
}

CLineEvt* CASipCall::FilterInfo(CLineEvt* evt) {
  uint32_t srcAddr;
  uint16_t srcPort;
  {
    CAAutoLock lock(this);
    // A source given with SetInfoSource is taken once; otherwise the source of the received
    // request, which the INFO handler records before it delivers the event.
    srcAddr = infoSrcAddr_ != 0 ? infoSrcAddr_ : m_LastReqSrcAddr;
    srcPort = infoSrcAddr_ != 0 ? infoSrcPort_ : m_LastReqSrcPort;
    // Cleared for every INFO, vendor or not, so a source given once is never reused for a later
    // INFO's event.
    infoSrcAddr_ = 0;
    infoSrcPort_ = 0;
  }
  const SipHeaderList* list = evt->pHeaders;
  const char* command = list != nullptr ? list->FindValue(kAHdrMsg) : nullptr;
  // An INFO without QelmMsg is passed on untouched and is not answered here.
  if (command == nullptr) return evt;
  const char* value = list->FindValue(kAHdrVal);

  CLineEvt* out = nullptr;
  // The light and tone commands need AVal; without it the INFO falls through to the last branch
  // and is returned unanswered.
  if (Is(command, kAMsgWaitLight) && value != nullptr) {
    auto* light = new CALineMsgWaitLightEvt();
    // Any AVal other than exactly "On" turns the light off.
    light->bOn = Is(value, kAValOn);
    out = light;
  } else if (Is(command, kAMsgPlayTone) && value != nullptr) {
    auto* tone = new CALinePlayToneEvt();
    tone->toneId = SipToneIdOf(value);
    // A missing ARepCount reads as -1, for ever.
    tone->repCount = SipRepCountOf(list->FindValue(kAHdrRepCount));
    out = tone;
  } else if (Is(command, kAMsgStopTone) && value != nullptr) {
    auto* stop = new CALineStopToneEvt();
    stop->toneId = SipToneIdOf(value);
    out = stop;
  } else if (Is(command, kAMsgMonitor)) {
    auto* monitor = new CALineMonitorEvt();
    // A missing AVal or any word but SilenceMonOn is read as monitoring off.
    if (Is(value, kAValMonOn)) {
      monitor->monitor.cmd = sAMonitorCmd::kOn;
      // An unreadable endpoint leaves its address and port 0 instead of dropping the event.
      SipParseMonitorEndpoint(list->FindValue(kAHdrTargetIp), ResolveEndpointHost,
                              &monitor->monitor.targetAddr, &monitor->monitor.targetPort);
      SipParseMonitorEndpoint(list->FindValue(kAHdrOtherIp), ResolveEndpointHost, &monitor->monitor.otherAddr,
                              &monitor->monitor.otherPort);
    } else {
      monitor->monitor.cmd = sAMonitorCmd::kOff;
    }
    // Only the monitoring event carries the source, for the consumer's own-PBX check.
    monitor->srcAddr = srcAddr;
    monitor->srcPort = srcPort;
    out = monitor;
  } else if (Is(command, kAMsgKeepAlive)) {
    // A keep-alive is answered 200 here, yet its original event still goes on to the owner.
    BaseRespondInfo(200, nullptr);
    return evt;
  } else {
    // Unknown commands are returned as received, without an answer.
    return evt;
  }
  // The INFO's event is replaced, so it is freed here; the caller gets out instead and must not
  // use evt again.
  delete evt;
  // The 200 is sent only after the new event is built, for each of the four converted commands.
  BaseRespondInfo(200, nullptr);
  return out;
}

CLineEvt* CASipCall::MakeCallPresent(CLineEvt* evt) {
  // Always returns a new event and deletes the one passed in, even when it is not a
  // CLineCallPresentEvt.
  auto* out = new CALineCallPresentEvt();
  out->Assign(*evt);
  // The call-present fields are copied only when evt really is one; otherwise they keep their
  // defaults.
  if (const auto* present = dynamic_cast<const CLineCallPresentEvt*>(evt)) {
    out->SessionID = present->SessionID;
    out->KELDCallType = present->KELDCallType;
    out->remoteAddrText = present->remoteAddrText;
    out->transport = present->transport;
  }
  if (const SipHeaderList* list = evt->pHeaders) {
    const char* value = list->FindValue(kAHdrInterCom);
    // Only the exact word Yes sets intercom.
    out->bInterCom = Is(value, kAValYes);
    if ((value = list->FindValue(kAHdrHotLinkId)) != nullptr) out->hotLinkId = SipAValueToInt(value);
    if ((value = list->FindValue(kAHdrRingCad1)) != nullptr) SplitHalves(value, out->ringCad1);
    if ((value = list->FindValue(kAHdrRingCad2)) != nullptr) SplitHalves(value, out->ringCad2);
    // An incoming INVITE's codec list becomes the peer list, as for a connect.
    TakePeerCodecs(list);
  }
  delete evt;
  return out;
}

// ---------------------------------------------------------------------------------------------
// The plain call's operations

int32_t CASipCall::BaseRespondInfo(int32_t status, CSipCallParam* extra) {
  // Always answers with the INFO method code, unlike RespondInfo, which takes it from the caller.
  return GenSendResp(status, SIP_EVT_INFO, extra);
}

int32_t CASipCall::BasePlaceCall(sCallPacket* pkt, CSipCallParam* extra) {
  return CSipCall::PlaceCall(pkt, extra);
}
int32_t CASipCall::BaseAnswerCall(CSipCallParam* extra) { return CSipCall::AnswerCall(extra); }
int32_t CASipCall::BaseModifyCall(CSipCallParam* extra) { return CSipCall::ModifyCall(extra); }
int32_t CASipCall::BaseRegister(sCallPacket* pkt, CSipCallParam* extra) {
  return CSipCall::Register(pkt, extra);
}
int32_t CASipCall::BaseSendInfo(CSipCallParam* extra, sSipDtmfDigit* dtmf) {
  // The third argument is passed as null; the dtmf record alone decides whether a DTMF body is
  // sent.
  return CSipCall::SendInfo(extra, dtmf, nullptr);
}

void CASipCall::TraceLine(const char* format, ...) {
  // Returns before formatting when tracing is off; the caller's arguments, such as SipToneName,
  // are still evaluated.
  if (!SipTraceOn()) return;
  // A message longer than 511 characters is cut off by vsnprintf.
  char buf[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  Log(buf);
}
