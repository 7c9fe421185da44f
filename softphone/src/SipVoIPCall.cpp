/*
 * Defines the call objects the softphone's SIP stack creates, and the helpers that pick a codec
 * and a tone. CreateSoftphoneCall decides which kind each new call is. A CSipVoIPCall is a line
 * call: it passes each line event to its line through a CLineLink, and it prepares its media from
 * the local and remote SDP. A CInfoCall carries the "LineInfo" control dialog. It handles its own
 * events: it answers or declines the dialog, logs what it receives, and plays or stops tones only
 * for requests that come from the PBX address.
 */
#include "SipVoIPCall.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "AAssert.h"
#include "ASipDefs.h"
#include "CallMgr.h"
#include "CantivoSettings.h"
#include "SipEvt.h"
#include "SipLine.h"
#include "SipNet.h"
#include "SipSdp.h"
#include "platform/win/debug_output.h"

// ---------------------------------------------------------------------------------------------
// CLineLink

void CLineLink::Attach(CSipLine* line) {
  std::lock_guard<std::mutex> lock(mu_);
  line_ = line;
}

void CLineLink::Detach() {
  std::lock_guard<std::mutex> lock(mu_);
  line_ = nullptr;
}

// The lock is held across PostEvent, so a Detach on another thread waits until a post in progress
// has finished. When this returns true, the line owns `evt`; when it returns false, the caller
// still owns it.
bool CLineLink::Post(CLineEvt* evt) {
  std::lock_guard<std::mutex> lock(mu_);
  if (line_ == nullptr) return false;
  line_->PostEvent(evt);
  return true;
}

// ---------------------------------------------------------------------------------------------
// CSipVoIPCall

CSipVoIPCall::CSipVoIPCall(CNewCallParam* param, CLineLink* link, CSIPCallMgr* manager,
                           std::unique_ptr<cantivo::IMediaSession> media)
    : CASipCall(param), link_(link), manager_(manager), media_(std::move(media)) {}

CSipVoIPCall::~CSipVoIPCall() {
  // RTP is stopped before the session is destroyed.
  if (media_ != nullptr) media_->StopRTP();
  media_.reset();
}

void CSipVoIPCall::OnLineEvtNotify(CLineEvt* evt) {
  if (evt == nullptr) return;
  // Every event ends with an owner: either the line's queue has it, or it is deleted here after
  // the assert.
  if (link_ == nullptr || !link_->Post(evt)) {
    AAssert("CSipVoIPCall without a line");
    delete evt;
  }
}

int32_t CSipVoIPCall::Register(sCallPacket* pkt, CSipCallParam* extra) {
  // Register packets of the vendor type go to the base overload that takes that type; all other
  // packets go to the generic overload.
  if (auto* vendor = dynamic_cast<sASipRegisterCallPacket*>(pkt)) return CASipCall::Register(vendor, extra);
  return CASipCall::Register(pkt, extra);
}

CSipVoIPCall::MediaPrep CSipVoIPCall::SetupMedia(const CSipSdp& local, const CSipSdp& remote, bool send) {
  cantivo::MediaSetup setup;
  if (manager_ != nullptr) manager_->GetEcho(&setup.echoEnable, &setup.echoThreshold);
  const int32_t type = cantivo::ChooseCodecType(local, remote);
  // With no shared codec, `setup_` keeps its previous value and the media session is not prepared.
  if (type < 0) {
    AAssert("SetupMedia: no codec");
    platform::win::WriteDebugOutput("Unable to find match audio codec!");
    return MediaPrep::kNoCodec;
  }
  setup.txCodecType = type;
  setup.rxCodecType = type;
  setup.send = send;
  setup.localAddr = GetLocalIp();
  // SDP ports are held in network order and converted to host order here. RTCP uses the next port
  // up; for example, an RTP port of 30002 gives an RTCP port of 30003.
  setup.localRtpPort = ntohs(local.m_RtpPort);
  setup.localRtcpPort = static_cast<uint16_t>(setup.localRtpPort + 1);
  setup.remoteAddr = inet_addr(remote.m_ConnAddr.GetBuffer());
  setup.remoteRtpPort = ntohs(remote.m_RtpPort);
  setup.remoteRtcpPort = static_cast<uint16_t>(setup.remoteRtpPort + 1);
  // The setup is stored and prepared even when the peer address is unusable. A result of
  // kNoAddress means inet_addr gave 0 or INADDR_NONE for the connection address.
  setup_ = setup;
  if (media_ != nullptr) media_->Prepare(setup);
  return setup.remoteAddr != 0 && setup.remoteAddr != INADDR_NONE ? MediaPrep::kReady : MediaPrep::kNoAddress;
}

// ---------------------------------------------------------------------------------------------
// CInfoCall

CInfoCall::CInfoCall(CNewCallParam* param, CCallMgr* manager, uint32_t pbxAddr, bool refused)
    : CASipCall(param), manager_(manager), pbxAddr_(pbxAddr), refused_(refused) {}

bool CInfoCall::FromPbx() {
  // A PBX address of 0 means none is set, so every source counts as the PBX.
  if (pbxAddr_ == 0) return true;
  CAAutoLock lock(this);
  // The source address of the last request is read under the call's own lock.
  return m_LastReqSrcAddr == pbxAddr_;
}

void CInfoCall::OnLineEvtNotify(CLineEvt* evt) {
  if (evt == nullptr) return;
  // Whatever its code, every event is deleted at the end of this method, so none outlives the
  // call's handling.
  switch (evt->code) {
    case EV_CALL_PRESENT:
      cantivo::DebugOut("CInfoCall EV_CALL_PRESENT\n");
      if (refused_) {
        // Only the PBX opens the control dialog: any other host is declined (603).
        cantivo::DebugOut("CInfoCall refused: not opened by the PBX\n");
        RejectCall(21, nullptr);
      } else {
        AnswerCall(nullptr);
      }
      break;
    case EV_CALL_TERMINATE: {
      cantivo::DebugOut("CInfoCall EV_CALL_TERMINATE\n");
      // The dialog ends here: the PBX's BYE gets its answer (nothing is sent otherwise).
      CReleaseCallParam noWait;
      noWait.bNoWait = 1;
      ReleaseCall(&noWait);
      break;
    }
    case EV_CONNECT:
      cantivo::DebugOut("CInfoCall EV_CONNECT:\n");
      break;
    case EV_DIGITS:
      if (const auto* d = dynamic_cast<const CLineDigitEvt*>(evt)) {
        cantivo::DebugOut("CInfoCall EV_DIGITS:%.*s\n", static_cast<int>(sizeof d->digits), d->digits);
      }
      break;
    case EV_AMSG_WAIT_LIGHT:
      if (const auto* light = dynamic_cast<const CALineMsgWaitLightEvt*>(evt)) {
        cantivo::DebugOut("CInfoCall EV_AMSG_WAIT_LIGHT = %d\n", light->bOn ? 1 : 0);
      }
      break;
    case EV_AMSG_PLAY_TONE:
      if (const auto* tone = dynamic_cast<const CALinePlayToneEvt*>(evt)) {
        cantivo::DebugOut("CInfoCall EV_AMSG_PLAY_TONE = %s, RepCount=%d\n", SipToneName(tone->toneId),
                          tone->repCount);
        // A tone request from any source other than the PBX is logged but not played.
        if (!FromPbx()) {
          cantivo::DebugOut("CInfoCall tone ignored: not sent by the PBX\n");
        } else if (manager_ != nullptr) {
          const int32_t played = cantivo::ToneForInfo(tone->toneId);
          // The mapped tone either stops all players, is ignored, or is played with the repeat
          // count from the request.
          if (played == cantivo::kToneStopAll) {
            manager_->StopPlayers();
          } else if (played != cantivo::kToneNotPlayed) {
            manager_->PlayTone(played, tone->repCount);
          }
        }
      }
      break;
    case EV_AMSG_MONITOR:
      if (const auto* mon = dynamic_cast<const CALineMonitorEvt*>(evt)) {
        cantivo::DebugOut("CInfoCall EV_AMSG_MONITOR = %d, TargetIP= (%s,%d), OtherIP= (%s,%d)\n",
                          mon->monitor.cmd, SipDottedAddr(mon->monitor.targetAddr).c_str(),
                          ntohs(mon->monitor.targetPort), SipDottedAddr(mon->monitor.otherAddr).c_str(),
                          ntohs(mon->monitor.otherPort));
      }
      break;
    case EV_AMSG_STOP_TONE:
      if (const auto* stop = dynamic_cast<const CALineStopToneEvt*>(evt)) {
        cantivo::DebugOut("CInfoCall EV_AMSG_STOP_TONE = %s\n", SipToneName(stop->toneId));
        if (manager_ != nullptr && FromPbx()) manager_->StopPlayers();
      }
      break;
    default:
      break;
  }
  delete evt;
}

// ---------------------------------------------------------------------------------------------
// Factory, codec choice, tone map

namespace cantivo {

int32_t ToneForInfo(int32_t infoToneId) {
  // Tone ids of the tone table: 1 Busy, 2 Ringback, 3 Error, 4 InternalDial, 5 ExternalDial,
  // 8 CallWaiting, 9 Reorder.
  switch (infoToneId) {
    case SIP_TONE_NULL:
      return kToneStopAll;
    case SIP_TONE_RINGBACK:
    case SIP_TONE_BROKEN_RINGBACK:
      return 2;
    case SIP_TONE_BUSY:
      return 1;
    case SIP_TONE_EXT_DIALTONE:
      return 5;
    case SIP_TONE_INT_DIALTONE:
    case SIP_TONE_BROKEN_DIALTONE:
    case SIP_TONE_CONF_DIALTONE:
      return 4;
    case SIP_TONE_REORDER:
      return 9;
    case SIP_TONE_ERROR:
      return 3;
    case SIP_TONE_CALL_WAITING:
      return 8;
    default:  // RECORD, HOWLER, TEST, and 14 and above
      return kToneNotPlayed;
  }
}

int32_t ChooseCodecType(const CSipSdp& local, const CSipSdp& remote) {
  // Preference follows kOrder, not the order of either SDP's codec list. For example, if both
  // sides offer PCMU and G729, the result is 4.
  static constexpr struct {
    int16_t codecId;
    int32_t type;
  } kOrder[] = {{kSipCodecG723, 9}, {kSipCodecPcmu, 4}, {kSipCodecG729, 11}};
  for (const auto& c : kOrder) {
    if (local.FindCodec(c.codecId) != nullptr && remote.FindCodec(c.codecId) != nullptr) return c.type;
  }
  return -1;
}

CSipCall* CreateSoftphoneCall(CCallParam* param, const CallFactoryContext& ctx) {
  auto* np = dynamic_cast<CNewCallParam*>(param);
  CSipCall* call = nullptr;
  // A request the stack received: "LineInfo" opens the PBX's control dialog.
  if (np != nullptr && (np->flags & CNewCallParam::kOutgoing) == 0 && np->pMsg != nullptr &&
      std::strcmp(np->pMsg->m_ToUser.GetBuffer(), kLineInfoUser) == 0) {
    // Refusal is decided once, when the call is created. With a PBX address set, a LineInfo
    // request from any other source still becomes a CInfoCall, but that call declines the dialog
    // on EV_CALL_PRESENT.
    const bool refused = ctx.pbxAddr != 0 && np->pMsg->GetSrcAddr() != ctx.pbxAddr;
    call = new CInfoCall(np, ctx.callMgr, ctx.pbxAddr, refused);
  } else {
    // Outgoing calls, and every received request not addressed to LineInfo, become line calls,
    // each with a new media session.
    call = new CSipVoIPCall(np, ctx.link, ctx.manager, SoftphoneMedia().CreateMediaSession(ctx.callMgr));
  }
  if (ctx.localAddr != 0) call->SetLocalIp(ctx.localAddr);
  // The context holds the port in host order, while the call stores it in network order.
  if (ctx.localPort != 0) call->SetLocalPort(htons(ctx.localPort));
  return call;
}

}  // namespace cantivo
