#include "SipLine.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <ctime>

#include "AAssert.h"
#include "AException.h"
#include "CantivoSettings.h"
#include "NetUtil.h"
#include "SipCall.h"
#include "SipHeaderList.h"
#include "SipLog.h"
#include "SipSdp.h"
#include "SipVoIPCall.h"
#include "cantivo/CantivoCore.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "platform/win/win32.h"

namespace {

std::atomic<uint16_t> g_rtpPort{CSipLine::kFirstRtpPort};

constexpr uint32_t kShortWaitMs = 500;
constexpr uint32_t kConnectWaitMs = 3000;
constexpr uint16_t kDtmfDurationMs = 200;
constexpr int32_t kCauseBusy = 17;
constexpr int32_t kCauseDecline = 21;
constexpr char kDummyUser[] = "VexaWeb";
constexpr char kDummyPacket[] = "dummy";
constexpr int32_t kNotAcceptableHere = 488;

// A session description of the peer that names no audio stream the line can read (a media line
// that does not parse, a body that is no SDP at all) or no connection address.
bool Unreadable(const CSipSdp& sdp) { return sdp.Codecs().empty() || sdp.m_ConnAddr.IsEmpty(); }

// The peer holds the call: the address 0.0.0.0, or no media either way. Only a dotted address is
// read: no name lookup on the line thread. (Port 0 declines the stream instead.)
bool Held(const CSipSdp& sdp) {
  return inet_addr(sdp.m_ConnAddr.GetBuffer()) == 0 || sdp.m_Direction == kSipSdpInactive;
}

// What the line makes of an offer (RFC 3264 6): an audio stream it takes, the audio declined (every
// audio stream offered with port 0), or nothing it can use.
enum class OfferUse { kStream, kDeclined, kRefused };

// Takes in `offer` the first audio stream the line can use: one that sends, or holds the call,
// with an address and a codec of `local`. Without one, the offer's first declined audio stream
// when all its audio streams are declined.
OfferUse TakeStream(CSipSdp& offer, const CSipSdp& local) {
  int32_t declined = -1;
  bool live = false;
  for (size_t i = 0; i < offer.StreamCount(); ++i) {
    if (!offer.SelectStream(i)) continue;
    if (offer.m_RtpPort == 0) {
      if (declined < 0 && !offer.Codecs().empty()) declined = static_cast<int32_t>(i);
      continue;
    }
    live = true;
    if (!Unreadable(offer) && (Held(offer) || cantivo::ChooseCodecType(local, offer) >= 0)) {
      return OfferUse::kStream;
    }
  }
  if (declined < 0 || live) return OfferUse::kRefused;
  offer.SelectStream(static_cast<size_t>(declined));
  return OfferUse::kDeclined;
}

// The peer takes what the call sends: it does not only send.
bool PeerReceives(const CSipSdp& sdp) {
  return sdp.m_Direction != kSipSdpSendOnly && sdp.m_Direction != kSipSdpInactive;
}

// The direction of the answer to the peer's offer (RFC 3264 6.1).
int32_t AnswerDirection(const CSipSdp& offer) {
  switch (offer.m_Direction) {
    case kSipSdpSendOnly:
      return kSipSdpRecvOnly;
    case kSipSdpRecvOnly:
      return kSipSdpSendOnly;
    case kSipSdpInactive:
      return kSipSdpInactive;
    default:
      return kSipSdpDirectionUnstated;
  }
}

// Media prepared as `b` would run as `a` do: the same addresses, ports, codecs and direction.
bool SameMedia(const cantivo::MediaSetup& a, const cantivo::MediaSetup& b) {
  return a.localAddr == b.localAddr && a.remoteAddr == b.remoteAddr && a.localRtpPort == b.localRtpPort &&
         a.localRtcpPort == b.localRtcpPort && a.remoteRtpPort == b.remoteRtpPort &&
         a.remoteRtcpPort == b.remoteRtcpPort && a.txCodecType == b.txCodecType && a.rxCodecType == b.rxCodecType &&
         a.send == b.send;
}

// The session id of a call's first description: the time, as the origin line suggests.
int32_t NewSessionId() { return static_cast<int32_t>(static_cast<uint32_t>(std::time(nullptr)) & 0x7FFFFFFFu); }

}  // namespace

const char* CSipLine::StateName(int32_t state) {
  static const char* const kNames[] = {"ST_INIT",     "ST_IDLE",    "ST_OFFHOOK", "ST_SEIZE",
                                       "ST_RINGBACK", "ST_CONNECT", "ST_EXIT",    "ST_RINGING"};
  if (state < 0 || state > ST_RINGING) return "ST_UNKNOWN";
  return kNames[state];
}

uint16_t CSipLine::RtpPortCounter() { return g_rtpPort.load(std::memory_order_relaxed); }
void CSipLine::SetRtpPortCounter(uint16_t port) { g_rtpPort.store(port, std::memory_order_relaxed); }

uint16_t CSipLine::NextRtpPort(bool rotate) {
  uint16_t port = g_rtpPort.load(std::memory_order_relaxed);
  if (port == kLastRtpPort) port = kFirstRtpPort;
  const uint16_t value = port;
  if (rotate) port = static_cast<uint16_t>(port + 2);
  g_rtpPort.store(port, std::memory_order_relaxed);
  return value;
}

// ---------------------------------------------------------------------------------------------
// Life

CSipLine::CSipLine(int32_t lineNo, ILineHost& host) : CAThread("SipLine"), host_(host), lineNo_(lineNo) {
  logPath_ = cantivo::TraceFile(cantivo::kLineLogName);
  logFile_ = std::fopen(logPath_.c_str(), "a");
  if (logFile_ == nullptr) {
    cantivo::DebugOut("Log file %s open failed!", logPath_.c_str());
    logOn_ = false;
  }
}

CSipLine::~CSipLine() {
  exit_.store(true);
  // A null item wakes the wait of the current state.
  queue_.Put(nullptr, INFINITE);
  WaitForStop(INFINITE);
  delete curEvt_;
  curEvt_ = nullptr;
  while (queue_.GetCount() > 0) delete queue_.Get(0);
  std::lock_guard<std::mutex> lock(logMu_);
  if (logFile_ != nullptr) {
    std::fflush(logFile_);
    std::fclose(logFile_);
    logFile_ = nullptr;
  }
}

void CSipLine::run() {
  platform::win::CurrentClock().SleepMs(kShortWaitMs);
  LogF("Line Thread[%d], threadID[0x%04x] begin at 0x%08lx", lineNo_, GetCurrentThreadId(),
       static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&CAThread::ThreadProc)));
  prevState_ = ST_INIT;
  SetState(ST_IDLE);
  cantivo::InstallThreadCrashHandlers(cantivo::kLineExceptionLogName);
  while (Step()) {
  }
}

bool CSipLine::Step() {
  const int32_t state = GetState();
  if (state != prevState_ && logOn_) {
    LogF("State Change (%s->%s)", StateName(prevState_), StateName(state));
  }
  delete curEvt_;
  curEvt_ = nullptr;
  if (exit_.load()) return false;
  try {
    switch (state) {
      case ST_IDLE:
        OnIdle();
        break;
      case ST_OFFHOOK:
        OnOffHook();
        break;
      case ST_SEIZE:
        OnSeize();
        break;
      case ST_RINGBACK:
        OnRingback();
        break;
      case ST_CONNECT:
        OnConnect();
        break;
      case ST_EXIT:
        OnExit();
        break;
      case ST_RINGING:
        OnRinging();
        break;
      default:
        platform::win::CurrentClock().SleepMs(kShortWaitMs);
        break;
    }
  } catch (...) {
    LineLog("XXXXXXXXXXXXXXXXXXXXXXXXXXX Un Handle exception...!");
  }
  return true;
}

void CSipLine::ForceState(int32_t state, bool entered) {
  SetState(state);
  prevState_ = entered ? state : ST_INIT;
}

// ---------------------------------------------------------------------------------------------
// Events

int32_t CSipLine::PostEvent(CLineEvt* evt) {
  if (evt == nullptr) return 0;
  return queue_.Put(evt, INFINITE);
}

int32_t CSipLine::WaitEvent(CLineEvt** out, uint32_t waitMs) {
  *out = nullptr;
  CLineEvt* evt = queue_.Get(waitMs);
  // A null item is the wake-up of the destructor: the same as a time-out.
  if (evt == nullptr) return 1;
  delete curEvt_;
  curEvt_ = evt;
  *out = evt;
  if (logOn_) {
    const auto* d = dynamic_cast<const CLineDigitEvt*>(evt);
    char name[160];
    SipLineEvtNameOf(evt->code, d != nullptr ? d->digits : "", d == nullptr || d->bLocal != 0, name,
                     sizeof name);
    LogF("Got (%s)", name);
  }
  return 0;
}

CLineEvt* CSipLine::NextEvent(uint32_t waitMs) {
  platform::win::Clock& clock = platform::win::CurrentClock();
  const uint64_t deadline = clock.NowMs() + waitMs;
  for (;;) {
    const uint64_t now = clock.NowMs();
    CLineEvt* evt = nullptr;
    if (WaitEvent(&evt, now < deadline ? static_cast<uint32_t>(deadline - now) : 0) != 0) return nullptr;
    if (IsLineEvent(evt)) return evt;
    LogF("Evt (code=%d) of another call, not the line's: ignored", evt->code);
    delete curEvt_;
    curEvt_ = nullptr;
  }
}

bool CSipLine::IsLineEvent(const CLineEvt* evt) const {
  return evt->pCall == nullptr || evt->pCall == curCall_ || evt->code == EV_CALL_PRESENT ||
         evt->code == EV_REGISTER;
}

bool CSipLine::Entering() {
  const int32_t state = GetState();
  if (state == prevState_) return false;
  prevState_ = state;
  return true;
}

void CSipLine::Unknown(int32_t code) { LogF("Unknow Evt.. Code =%d", code); }

void CSipLine::RejectOffer(CLineEvt* evt) {
  if (evt->pCall != nullptr) evt->pCall->RejectCall(kCauseBusy, nullptr);
}

bool CSipLine::NothingToTake(CSipCall* call) const {
  CSipSdp offer;
  if (call == nullptr || call->GetRemoteSdp(offer) != 0) return false;
  CSipSdp local;
  BuildLocalSdp(&local, nullptr, host_.BoundAddress());
  return TakeStream(offer, local) != OfferUse::kStream;
}

void CSipLine::Notify(int32_t event, int32_t word2) {
  int32_t payload[12] = {};
  payload[0] = event;
  payload[2] = word2;
  host_.OnCallEvent(payload);
}

// ---------------------------------------------------------------------------------------------
// States

void CSipLine::OnIdle() {
  if (Entering()) host_.StopTones();
  CLineEvt* evt = NextEvent(kShortWaitMs);
  if (evt == nullptr) return;
  switch (evt->code) {
    case EV_OFF_HOOK:
      SetState(ST_OFFHOOK);
      break;
    case EV_CALL_PRESENT:
      // A call the line could not answer with an audio stream is refused before it rings (RFC
      // 3264 6), and the line stays idle.
      if (NothingToTake(evt->pCall)) {
        const int32_t rc = evt->pCall->RejectCall(kNotAcceptableHere, nullptr);
        LogF("Call refused (488 Not Acceptable Here): no audio stream to take, rc = %d", rc);
        break;
      }
      if (curCall_ != nullptr) {
        LogF("Call Preset Forget to free m_pCurCall!!!!");
        // The old call is let go before the new one is taken.
        curCall_->UnlockByApp();
      }
      curCall_ = evt->pCall;
      if (curCall_ != nullptr) curCall_->LockByApp();
      Proceeding();
      Notify(CANTIVO_CALL_INCOMING);
      SetState(ST_RINGING);
      break;
    case EV_CALL_TERMINATE:
      SetState(ST_IDLE);
      break;
    default:
      // A REGISTER addressed to the line is not taken as the line's call.
      LogF("Unknow Evt.. Code =%d, LnStIdle", evt->code);
      break;
  }
}

void CSipLine::OnOffHook() {
  Entering();
  CLineEvt* evt = NextEvent(kShortWaitMs);
  if (evt == nullptr) return;
  switch (evt->code) {
    case EV_ON_HOOK:
    case EV_CALL_TERMINATE:
      SetState(ST_EXIT);
      break;
    case EV_CALL_PRESENT:
      RejectOffer(evt);
      break;
    case EV_DIGITS: {
      const auto* d = dynamic_cast<const CLineDigitEvt*>(evt);
      const char* text = d != nullptr ? d->digits : "";
      const size_t length = strnlen(text, sizeof d->digits);
      digits_.append(text, length);
      if (std::memchr(text, '#', length) != nullptr) {
        Dial();
        SetState(ST_SEIZE);
      } else {
        // The terminator, or 64 characters without "#": the dialling is abandoned.
        SetState(ST_EXIT);
      }
      break;
    }
    default:
      Unknown(evt->code);
      break;
  }
}

void CSipLine::Dial() {
  if (!digits_.empty()) digits_.pop_back();
  LogF("We got %s... go to seize...!", digits_.c_str());
  sCallPacket pkt;
  const size_t at = digits_.find('@');
  if (at != std::string::npos) {
    pkt.RemoteUser = digits_.substr(0, at).c_str();
    pkt.RemoteHost = digits_.substr(at + 1).c_str();
  } else {
    pkt.RemoteHost = digits_.c_str();
  }
  // From and Contact name the address the stack is bound to (without one, the local address
  // toward the far end); the Contact adds the port where the stack takes the far end's requests.
  const uint32_t bound = host_.BoundAddress();
  const std::string domain =
      bound != 0 ? NetAddrToString(bound) : NetGetLocalIpStrFor(pkt.RemoteHost.GetBuffer());
  pkt.LocalDomain = domain.c_str();
  pkt.LocalUser = GetUserName().c_str();
  pkt.DisplayName = GetDisplayName().c_str();
  const uint16_t port = host_.SipPort();
  pkt.Contact = ("sip:guest@" + domain + (port != 0 ? ":" + std::to_string(port) : std::string())).c_str();
  PlaceCall(&pkt);
}

void CSipLine::OnSeize() {
  Entering();
  if (CLineEvt* evt = NextEvent(kShortWaitMs)) OnOutgoingEvent(evt);
}

void CSipLine::OnRingback() {
  Entering();
  if (CLineEvt* evt = NextEvent(kShortWaitMs)) OnOutgoingEvent(evt);
}

// ST_SEIZE and ST_RINGBACK: the own INVITE waits for the far end.
void CSipLine::OnOutgoingEvent(CLineEvt* evt) {
  const bool seize = GetState() == ST_SEIZE;
  switch (evt->code) {
    case EV_ON_HOOK:
    case EV_CALL_TERMINATE:
      SetState(ST_EXIT);
      break;
    case EV_DIGITS:
      break;
    case EV_PROCEEDING:
    case EV_ALERTING:
      if (!seize) {
        Unknown(evt->code);
      } else if (evt->code == EV_ALERTING) {
        SetState(ST_RINGBACK);
      }
      break;
    case EV_CONNECT:
      SetState(ST_CONNECT);
      break;
    case EV_CALL_PRESENT:
      RejectOffer(evt);
      break;
    default:
      Unknown(evt->code);
      break;
  }
}

void CSipLine::OnRinging() {
  if (Entering()) Alerting();
  CLineEvt* evt = NextEvent(kShortWaitMs);
  if (evt == nullptr) return;
  switch (evt->code) {
    case EV_OFF_HOOK:
      AnswerCall();
      SetState(ST_CONNECT);
      break;
    case EV_ON_HOOK:
      RejectCall(kCauseDecline);
      SetState(ST_EXIT);
      break;
    case EV_CALL_TERMINATE:
      SetState(ST_EXIT);
      break;
    case EV_CALL_PRESENT:
      RejectOffer(evt);
      break;
    default:
      Unknown(evt->code);
      break;
  }
}

void CSipLine::OnConnect() {
  if (Entering()) {
    host_.StopTones();
    Notify(CANTIVO_CALL_CONNECTED);
  }
  CLineEvt* evt = NextEvent(kConnectWaitMs);
  if (evt == nullptr) {
    if (exit_.load()) return;
    if (curCall_ != nullptr && GetUserName() == kDummyUser) {
      curCall_->SendPacket(kDummyPacket, static_cast<int32_t>(sizeof kDummyPacket - 1), nullptr);
    }
    return;
  }
  switch (evt->code) {
    case EV_ON_HOOK:
      ReleaseCall();
      SetState(ST_EXIT);
      break;
    case EV_CALL_PRESENT:
      RejectOffer(evt);
      break;
    case EV_DIGITS: {
      const auto* d = dynamic_cast<const CLineDigitEvt*>(evt);
      if (d == nullptr) break;
      if (d->bLocal == 0) {
        cantivo::DebugOut("The RemoteDigits we got is %.*s", static_cast<int>(sizeof d->digits), d->digits);
      } else if (d->digits[0] == 'm') {
        ModifyCall();
      } else if (curCall_ != nullptr) {
        char text[sizeof d->digits + 1] = {};
        std::memcpy(text, d->digits, sizeof d->digits);
        curCall_->SendOBDtmf(text, kDtmfDurationMs, nullptr);
      }
      break;
    }
    case EV_INFO: {
      if (evt->pHeaders != nullptr) {
        cantivo::DebugOut("The pEvt->m_pCustHeaderFldLst size is %d",
                          static_cast<int>(evt->pHeaders->Count()));
      }
      if (curCall_ != nullptr) {
        CSipCallParam param;
        param.pHeaders = new SipHeaderList();
        param.pHeaders->Add("Resp", "4444");
        curCall_->RespondInfo(200, &param);
      }
      break;
    }
    case EV_CALL_TERMINATE:
      SetState(ST_EXIT);
      break;
    case EV_CALL_MODIFYED:
      OnModified(dynamic_cast<const CLineCallModifiedEvt*>(evt));
      break;
    case EV_CONNECT: {
      // The peer accepted the line's own re-INVITE: the media follow its answer.
      const auto* connect = dynamic_cast<const CLineConnectEvt*>(evt);
      CSipSdp answer;
      if (connect != nullptr && connect->bModifyConfirmed != 0 && curCall_ != nullptr &&
          curCall_->GetRemoteSdp(answer) == 0) {
        TakeAnswer(answer);
      }
      break;
    }
    default:
      Unknown(evt->code);
      break;
  }
}

void CSipLine::OnModified(const CLineCallModifiedEvt* evt) {
  if (curCall_ == nullptr) return;
  const CSipSdp* sdp = evt != nullptr ? evt->pSdp : nullptr;
  if (evt != nullptr && evt->bAnswer != 0) {
    if (sdp != nullptr) TakeAnswer(*sdp);
    return;
  }
  SetCodecList(curCall_);
  if (sdp == nullptr) {
    curCall_->SetLocalSdpPending(true);
    curCall_->ConfirmCall(nullptr);
    return;
  }
  auto* call = dynamic_cast<CSipVoIPCall*>(curCall_);
  cantivo::IMediaSession* media = call != nullptr ? call->Media() : nullptr;
  CSipSdp local;
  if (curCall_->GetLocalSdp(&local) != 0) BuildLocalSdp(&local, nullptr, host_.BoundAddress());
  CSipSdp offer;
  offer.CopyFrom(*sdp);
  const OfferUse use = TakeStream(offer, local);
  // An offer the line cannot take is refused and changes nothing (RFC 3264 6): no port moves and
  // the media go on as they were.
  if (use == OfferUse::kRefused) {
    const int32_t rc = curCall_->RefuseModifyCall(kNotAcceptableHere, nullptr);
    LogF("Re-invite refused (488 Not Acceptable Here), rc = %d", rc);
    return;
  }
  char codecs[128];
  offer.DumpCodecs(codecs, sizeof codecs);
  cantivo::DebugOut(",sdp=%s", codecs);
  // The answer has a line for each offered one (RFC 3264 6).
  local.LayOutAs(offer);
  if (use == OfferUse::kDeclined) {
    // The peer declined the audio: so does the answer (port 0), and the media stop.
    LogF("Audio declined by the re-invite, answered with port 0");
    local.m_Direction = kSipSdpDirectionUnstated;
    local.SetRtpPort(0);
    PutLocalSdp(curCall_, local, false);
    curCall_->SetLocalSdpPending(true);
    curCall_->ConfirmCall(nullptr);
    StopAudio(media);
    return;
  }
  const bool held = Held(offer);
  local.m_Direction = AnswerDirection(offer);
  // A usable offer restarts the media on the port counter: the answer names the port the media
  // listen on. A hold keeps the port it has (the counter's when the audio was declined before).
  if (!held || local.m_RtpPort == 0) local.SetRtpPort(htons(RtpPortCounter()));
  PutLocalSdp(curCall_, local, false);
  const bool ready =
      !held && call != nullptr && call->SetupMedia(local, offer, PeerReceives(offer)) == CSipVoIPCall::MediaPrep::kReady;
  curCall_->SetLocalSdpPending(true);
  curCall_->ConfirmCall(nullptr);
  if (held) {
    StopAudio(media);
    return;
  }
  if (ready) StartAudio(call);
  NextRtpPort(host_.RotatesRtpPorts());
}

void CSipLine::TakeAnswer(const CSipSdp& peer) {
  auto* call = dynamic_cast<CSipVoIPCall*>(curCall_);
  cantivo::IMediaSession* media = call != nullptr ? call->Media() : nullptr;
  CSipSdp local;
  if (media == nullptr || curCall_->GetLocalSdp(&local) != 0) return;
  // The answer's line in the place of the offer's audio stream; port 0 declines it.
  CSipSdp answer;
  answer.CopyFrom(peer);
  const bool usable =
      answer.SelectStream(static_cast<size_t>(std::max(local.m_Line, 0))) && !Unreadable(answer) &&
      answer.m_RtpPort != 0 && !Held(answer) &&
      call->SetupMedia(local, answer, PeerReceives(answer)) == CSipVoIPCall::MediaPrep::kReady;
  // Media that already run as the answer says go on undisturbed.
  const bool running = usable && mediaOn_ && SameMedia(mediaSetup_, call->LastSetup());
  LogF("Answer to the call's offer taken, media %s", running ? "go on" : usable ? "start" : "stop");
  if (running) return;
  if (!usable) {
    StopAudio(media);
    return;
  }
  StartAudio(call);
  // The offer took the counter's port (a delayed offer): the counter moves on as after any start.
  if (ntohs(local.m_RtpPort) == RtpPortCounter()) NextRtpPort(host_.RotatesRtpPorts());
}

void CSipLine::OnExit() {
  if (Entering()) {
    ReleaseCall();
    digits_.clear();
  }
  SetState(ST_IDLE);
}

// ---------------------------------------------------------------------------------------------
// Call steps

int32_t CSipLine::Proceeding() {
  if (curCall_ == nullptr) {
    LogF("Proceeding failed... CurCall == NULL!");
    return -1;
  }
  const int32_t rc = curCall_->Proceeding(nullptr);
  LogF("Proceeding is called, rc = %d", rc);
  return rc;
}

int32_t CSipLine::Alerting() {
  if (curCall_ == nullptr) return -1;
  const int32_t rc = curCall_->Alerting(nullptr);
  LogF("Alerting is called, rc = %d", rc);
  if (rc == 0) Notify(CANTIVO_CALL_ALERTING);
  return rc;
}

int32_t CSipLine::AnswerCall() {
  if (curCall_ == nullptr) {
    LogF("Answer failed... CurCall == NULL!");
    return -1;
  }
  CAString remote;
  curCall_->GetRemoteAddrText(remote);
  CSipSdp sdp;
  BuildLocalSdp(&sdp, remote.GetBuffer(), host_.BoundAddress());
  CSipSdp offer;
  if (curCall_->GetRemoteSdp(offer) == 0) {
    // A line for each offered one, the stream taken in the place of the offer's (RFC 3264 6). An
    // offer without a stream to take was refused as it came.
    TakeStream(offer, sdp);
    sdp.LayOutAs(offer);
  }
  PutLocalSdp(curCall_, sdp, false);
  curCall_->SetLocalSdpPending(true);
  SetCodecList(curCall_);
  const int32_t rc = curCall_->AnswerCall(nullptr);
  LogF("AnswerCall is called, rc = %d", rc);
  return rc;
}

int32_t CSipLine::PlaceCall(sCallPacket* pkt) {
  if (curCall_ != nullptr) {
    LogF("PlaceCall: Err! Already has an active call!!!");
    return -1;
  }
  CSipCall* call = nullptr;
  if (host_.AllocateLineCall(&call) != 0 || call == nullptr) {
    LogF("PlaceCall: AllocateCall Failed!\n");
    return -1;
  }
  platform::win::WriteDebugOutput("Placecall is called\r\n");
  curCall_ = call;
  call->LockByApp();
  CSipSdp sdp;
  BuildLocalSdp(&sdp, nullptr, host_.BoundAddress());
  PutLocalSdp(call, sdp, false);
  call->SetLocalSdpPending(true);
  SetCodecList(call);
  const int32_t rc = call->PlaceCall(pkt, nullptr);
  if (rc == 0) Notify(CANTIVO_CALL_PLACED);
  LogF("PlaceCall is called, rc = %d", rc);
  return rc;
}

int32_t CSipLine::ReleaseCall() {
  int32_t rc = -1;
  if (curCall_ != nullptr) {
    rc = curCall_->ReleaseCall(nullptr);
    LogF("ReleaseCall is called, rc = %d", rc);
    StopMedia();
    curCall_->UnlockByApp();
    curCall_ = nullptr;
  } else {
    LogF("[ReleaseCall]: call is already freed... May not be a problem.");
  }
  Notify(CANTIVO_CALL_RELEASED, rc);
  return rc;
}

int32_t CSipLine::RejectCall(int32_t cause) {
  if (curCall_ == nullptr) {
    LogF("[RejectCall]: call is already freed!?");
    return -1;
  }
  const int32_t rc = curCall_->RejectCall(cause, nullptr);
  curCall_->UnlockByApp();
  curCall_ = nullptr;
  LogF("RejectCall is called, rc = %d", rc);
  return rc;
}

int32_t CSipLine::ModifyCall() {
  if (curCall_ == nullptr) {
    LogF("ModifyCall: Err! No active call!!!");
    return -1;
  }
  curCall_->WaitToSendModifyCall();
  CSipSdp sdp;
  sdp.SetNullMedia(curCall_->GetPeerType());
  BuildLocalSdp(&sdp, nullptr, host_.BoundAddress());
  // The offer keeps the session's media lines (RFC 3264 8) and the port of its audio, where the
  // media listen (the counter may have moved on since they started); a session whose audio was
  // declined takes the counter's.
  CSipSdp last;
  if (curCall_->GetLocalSdp(&last) == 0) {
    sdp.LayOutAs(last);
    if (last.m_RtpPort != 0) sdp.SetRtpPort(last.m_RtpPort);
  }
  // The stack raises the version as it sends the re-INVITE.
  PutLocalSdp(curCall_, sdp, true);
  curCall_->SetLocalSdpPending(true);
  SetCodecList(curCall_);
  const int32_t rc = curCall_->ModifyCall(nullptr);
  LogF("ModifyCall is called, rc = %d", rc);
  return rc;
}

void CSipLine::StartAudio(CSipVoIPCall* call) {
  cantivo::IMediaSession* media = call->Media();
  if (media == nullptr) return;
  mediaOn_ = media->StartAudio() == S_OK;
  mediaSetup_ = call->LastSetup();
}

void CSipLine::StopAudio(cantivo::IMediaSession* media) {
  if (media != nullptr) media->StopAudio();
  mediaOn_ = false;
}

int32_t CSipLine::StopMedia() {
  mediaOn_ = false;
  if (curCall_ == nullptr) return 0;
  if (auto* call = dynamic_cast<CSipVoIPCall*>(curCall_)) {
    if (cantivo::IMediaSession* media = call->Media()) {
      media->StopAudio();
      media->StopRTP();
    }
  }
  return 1;
}

void CSipLine::SetCodecList(CSipCall* call) {
  if (auto* vendor = dynamic_cast<CASipCall*>(call)) vendor->SetSupportedCodecList({4, 18, 0});
}

int32_t CSipLine::BuildLocalSdp(CSipSdp* sdp, const char* remoteHost, uint32_t boundAddr) {
  sdp->m_Version = "0";
  sdp->m_OriginUser = "0";
  sdp->m_SessionName = "SIP Call";
  sdp->m_Timing = "0 0";
  const uint32_t remote = NetResolve(remoteHost != nullptr ? remoteHost : "");
  sdp->SetConnAddr(NetAddrToString(boundAddr != 0 ? boundAddr : NetGetLocalAddrFor(remote)).c_str());
  sdp->SetRtpPort(htons(RtpPortCounter()));
  sdp->m_Direction = kSipSdpDirectionUnstated;
  sdp->ClearCodecs();
  for (int16_t id : {kSipCodecG723, kSipCodecPcmu, kSipCodecG729}) {
    if (CSipCodec* codec = SipCreateCodec(id, static_cast<int16_t>(0xFFFF))) sdp->AddCodec(codec);
  }
  return 0;
}

void CSipLine::PutLocalSdp(CSipCall* call, CSipSdp& sdp, bool raisedOnSend) {
  CSipSdp last;
  if (call->GetLocalSdp(&last) == 0) {
    sdp.ContinueSession(last, !raisedOnSend);
  } else {
    sdp.m_SessionId = NewSessionId();
    sdp.m_SessionVersion = 0;
  }
  call->SetLocalSdp(&sdp);
}

// ---------------------------------------------------------------------------------------------
// Names and log

void CSipLine::SetUserName(const std::string& name) {
  std::lock_guard<std::mutex> lock(namesMu_);
  userName_ = name;
}

void CSipLine::SetDisplayName(const std::string& name) {
  std::lock_guard<std::mutex> lock(namesMu_);
  displayName_ = name;
}

std::string CSipLine::GetUserName() const {
  std::lock_guard<std::mutex> lock(namesMu_);
  return userName_;
}

std::string CSipLine::GetDisplayName() const {
  std::lock_guard<std::mutex> lock(namesMu_);
  return displayName_;
}

void CSipLine::LineLog(const char* text) {
  std::lock_guard<std::mutex> lock(logMu_);
  if (!logOn_ || logFile_ == nullptr) return;
  const std::string line = cantivo::FormatLineLogLine(cantivo::NowStamp(), text);
  std::fputs(line.c_str(), logFile_);
  std::fflush(logFile_);
}

void CSipLine::LogF(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LineLog(text);
}
