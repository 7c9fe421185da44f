/*
 * Binds SIP calls coming from the stack to the provider's channels and hands each call's line
 * events on to them. On its first event a CSPSipCall looks for a channel once, in this order: an
 * extension channel whose phone registered from the call's source address, a PSTN trunk of the
 * destination server, then a free SIP trunk taken in turn from a shared counter. Events reach the
 * channel only while SpWithLiveChannel finds it alive, and a call-present event with no channel is
 * rejected. Register and notifier calls have no channel; they turn REGISTER and SUBSCRIBE events
 * into requests on the background queue. CSPPstnRegCall follows a PSTN trunk's own registration
 * and reports the result to the trunk that owns it.
 */
#include "spcalls.h"

#include <cstdio>
#include <cstring>

#include "AAssert.h"
#include "LineEvt.h"
#include "SipEvt.h"
#include "SipLog.h"
#include "spbgreq.h"
#include "spbgthread.h"
#include "spboard.h"
#include "spchannel.h"
#include "spctl.h"
#include "spcounts.h"
#include "spiprange.h"
#include "spspan.h"
#include "splog.h"
#include "sptables.h"

namespace {

// The SIP trunk channel the next incoming trunk call is offered first (unsigned: it wraps).
std::atomic<uint32_t> g_trunkCounter{0};

// Builds the name used in log lines. Digit events add their digits and local flag; any other event
// passes an empty digit string.
std::string EventName(const CLineEvt* evt) {
  char name[128];
  const auto* digits = dynamic_cast<const CLineDigitEvt*>(evt);
  SipLineEvtNameOf(evt->code, digits != nullptr ? digits->digits : "", digits != nullptr && digits->bLocal != 0,
                   name, sizeof name);
  return name;
}

// A user shorter than three characters never counts as an "ext" user.
bool StartsWithExt(const std::string& user) { return user.size() >= 3 && user.compare(0, 3, "ext") == 0; }

}  // namespace

// FindChannel does not refuse these peer types when the user-agent check is on.
bool IsVendorPeer(int32_t peerType) {
  switch (peerType) {
    case 10: case 1100: case 1600: case 1601: case 1605: case 1701: case 1702: case 1703: case 1750: case 1800:
      return true;
    default:
      return false;
  }
}

// Goes through the PSTN trunk table's entries for `server` and returns the first channel it
// manages to occupy, already occupied. It returns null when the control is gone, when `server` is
// 0, or when the table runs out of entries.
CVexaSPTeleControl* SpFindPstnTrunkChannel(uint32_t server) {
  SpControlRef control;
  if (!control || server == 0) return nullptr;
  for (int32_t from = 0;; ++from) {
    const int32_t index = SipPstnTrkTbl().FindNextByServer(&from, server);
    if (index < 0) return nullptr;
    CVexaSPTeleControl* channel = control->GetChannelByIndex(index);
    if (channel != nullptr && channel->TryOccupy(true)) return channel;
  }
}

// ---- CSPSipCall ----

CSPSipCall::CSPSipCall(CNewCallParam* param) : CASipCall(param) {}

CSPSipCall::~CSPSipCall() = default;

// Binding happens even for a null channel, so after this GetChannel never searches again. Register
// and notifier calls rely on that to stay without a channel.
void CSPSipCall::SetChannel(CVexaSPTeleControl* channel) {
  channel_.store(channel);
  bound_.store(true);
}

// The first call does the search and later calls return the cached result. A failed search that no
// channel refused is tried again on the next event.
CVexaSPTeleControl* CSPSipCall::GetChannel() {
  if (bound_.load()) return channel_.load();
  bool refused = false;
  CVexaSPTeleControl* channel = FindChannel(&refused);
  // A call the channel refused (it has a call already) stays without one for good: its events
  // never reach that channel, nor another one later.
  if (channel != nullptr || refused) SetChannel(channel);
  return channel;
}

CVexaSPTeleControl* CSPSipCall::FindChannel(bool* refused) {
  SpControlRef control;
  if (!control) return nullptr;
  CVexaSPBoardControl* board = control->GetBoard(0);
  if (board == nullptr) return nullptr;
  uint32_t key;
  uint32_t remote;
  {
    CAAutoLock lock(this);
    key = m_DestAddr.sin_addr.s_addr;
    remote = m_RemoteAddr;
  }
  CAString userText;
  GetRemoteUser(userText);
  const std::string user = userText.GetBuffer();
  // When the check refuses the peer, both extension lookups return null at once. An "ext" user
  // then gets no channel at all, and any other user can only get a PSTN trunk.
  const bool uaRefused = board->UACheckFlag() && !IsVendorPeer(GetPeerType());
  // An extension's call must come from the address its phone registered from: the Contact the
  // sender names is its own choice.
  auto fromPhone = [this](CVexaSPTeleControl* c) -> CVexaSPTeleControl* {
    if (c == nullptr) return nullptr;
    const uint32_t expected = SipExtChanTbl().GetSourceAddr(c->ChannelIndex());
    return expected != 0 && expected == m_OriginSrcAddr ? c : nullptr;
  };
  CVexaSPTeleControl* channel = nullptr;
  if (StartsWithExt(user)) {
    if (uaRefused) return nullptr;
    channel = fromPhone(control->GetSipExtChan(remote, user.substr(3).c_str()));
  }
  // A PSTN trunk is tried only when the destination address is nonzero and equals the origin
  // source address.
  if (channel == nullptr && key != 0 && key == m_OriginSrcAddr) channel = SpFindPstnTrunkChannel(key);
  if (channel == nullptr) {
    if (uaRefused) return nullptr;
    channel = fromPhone(control->GetSipExtChan(remote, user.c_str()));
  }
  if (channel != nullptr) {
    // SetCurSipCall returns 0 when the channel takes this call.
    if (channel->SetCurSipCall(this) == 0) return channel;
    // The extension's channel has its call: this one is not offered to anyone else.
    if (channel->IsTrunk()) channel->ReleaseOccupy();
    *refused = true;
    return nullptr;
  }
  // The SIP trunks in turn, from where the counter stands.
  CVexaSPSpanControl* trunks = board->SpanAt(1);
  const int32_t n = trunks != nullptr ? trunks->ChannelCount() : 0;
  if (n > 0) {
    // The counter is read once and advanced only when a trunk accepts the call. Two calls
    // searching at the same time can therefore start from the same trunk.
    const uint32_t start = g_trunkCounter.load();
    for (int32_t i = 0; i < n; ++i) {
      // Example: with the counter at 5 and n = 3, the indexes tried are 2, 0, 1. Because the
      // counter is unsigned, it wraps around instead of going negative.
      const auto index = static_cast<int32_t>((start + static_cast<uint32_t>(i)) % static_cast<uint32_t>(n));
      CVexaSPTeleControl* candidate = trunks->ChannelAt(index);
      if (candidate != nullptr && candidate->TryOccupy(true)) {
        // If the trunk will not take the call, it is freed again and the next one is tried.
        if (candidate->SetCurSipCall(this) != 0) {
          candidate->ReleaseOccupy();
          continue;
        }
        g_trunkCounter.fetch_add(1);
        return candidate;
      }
    }
  }
  std::fputs("Run out of channel!!!\n", stdout);
  std::fflush(stdout);
  return nullptr;
}

// Takes ownership of `evt` and deletes it on every path that gets past the null check.
void CSPSipCall::OnLineEvtNotify(CLineEvt* evt) {
  if (evt == nullptr) return;
  CVexaSPTeleControl* channel = GetChannel();
  const bool delivered = SpWithLiveChannel(channel, [&] {
    bool releasing;
    {
      CAAutoLock lock(this);
      releasing = m_bReleasing != 0;
    }
    // Each event binds the call to the channel again, unless the call is being released or has
    // been let go.
    if (!releasing && !letGo_.load()) channel->SetCurSipCall(this);
    // A call presented by a peer outside the local ranges uses the first public address as its
    // local IP, when public addresses are enabled.
    if (evt->code == EV_CALL_PRESENT && IPRangeCfgTbl().IsPublicAddrEnabled() &&
        !IPRangeCfgTbl().IsLocalPeer(GetRemoteIp()))
      SetLocalIp(IPRangeCfgTbl().GetPublicAddr(0));
    channel->OnSipEvent(evt);
  });
  if (!delivered) {
    SipLogF("Can not find the chan for Evt(%s)\n", EventName(evt).c_str());
    OnNoChannel(evt);
  }
  delete evt;
}

// Only a call-present event gets an answer, a reject with cause 17; any other event without a
// channel is just dropped.
void CSPSipCall::OnNoChannel(CLineEvt* evt) {
  if (evt != nullptr && evt->code == EV_CALL_PRESENT) RejectCall(17, nullptr);
}

// ---- CSPInfoCall ----

void CSPInfoCall::OnLineEvtNotify(CLineEvt* evt) {
  // Only logs the events it knows about and never forwards them to the channel.
  if (evt == nullptr) return;
  if (GetChannel() == nullptr) {
    SipLogF("InfoCall Can not find the chan for Evt(%s)\n", EventName(evt).c_str());
  } else {
    switch (evt->code) {
      case EV_CALL_PRESENT: SpStackLog("CInfoCall EV_CALL_PRESENT\n"); break;
      case EV_CONNECT: SpStackLog("CInfoCall EV_CONNECT:\n"); break;
      case EV_DIGITS: {
        const auto* d = dynamic_cast<const CLineDigitEvt*>(evt);
        SpStackLog("CInfoCall EV_DIGITS:%s\n", d != nullptr ? d->digits : "");
        break;
      }
      case EV_CALL_TERMINATE: SpStackLog("CInfoCall EV_CALL_TERMINATE\n"); break;
      default: break;
    }
  }
  delete evt;
}

// ---- CSPRegisterCall ----

CSPRegisterCall::CSPRegisterCall(CNewCallParam* param) : CSPSipCall(param) {
  // Binds to null so GetChannel never searches for a channel for this call.
  SetChannel(nullptr);
  SetLogHook(SpKeepAliveLogHook);
}

// Sends the 401 challenge and then marks the call destroyed, so each challenge ends its call.
void CSPRegisterCall::Challenge() {
  RespondInfo(401, SIP_EVT_REGISTER, nullptr);
  MarkCallDestroyed();
}

// Clears every credential field when the nonce is not a fresh one of ours or the realm differs
// from our local address text. The request is then judged as if it came with no credentials.
void CSPRegisterCall::DropForeignCredentials(SpReqRegister& r) {
  if (r.hasCredentials == 0) return;
  CAString realm;
  GetLocalAddrText(realm);
  // Judged in both cases, so that an expired nonce of ours makes the next 401 say stale=true.
  const bool fresh = CheckNonce(r.nonce.c_str()) == SipNonceTable::Verdict::kFresh;
  if (fresh && r.realm == realm.GetBuffer()) return;
  SpKeepAliveLog("SP_REQ_REGISTER (ext %s): the credentials do not answer a challenge of ours",
                 r.extension.c_str());
  r.hasCredentials = 0;
  r.userName.clear();
  r.realm.clear();
  r.uri.clear();
  r.nonce.clear();
  r.response.clear();
  r.method.clear();
}

void CSPRegisterCall::OnLineEvtNotify(CLineEvt* evt) {
  if (evt == nullptr) return;
  if (evt->code == EV_REGISTER) {
    const auto* reg = dynamic_cast<const CLineRegisterEvt*>(evt);
    auto* request = new SpReqRegister();
    CAString userText;
    GetRemoteUser(userText);
    std::string user = userText.GetBuffer();
    if (StartsWithExt(user)) {
      request->extension = user.substr(3);
      request->extFlag = 1;
    } else {
      request->extension = user;
    }
    request->remoteAddr = GetRemoteIp();
    request->remotePort = GetRemotePort();
    if (reg != nullptr) {
      request->srcAddr = reg->SrcAddr;
      request->srcPort = reg->SrcPort;
      request->reserved = reg->Reserved1.GetBuffer();
      request->hasCredentials = reg->bHasCredentials;
      if (reg->bHasCredentials != 0) {
        request->userName = reg->UserName.GetBuffer();
        request->realm = reg->Realm.GetBuffer();
        request->uri = reg->Uri.GetBuffer();
        request->nonce = reg->Nonce.GetBuffer();
        request->response = reg->Response.GetBuffer();
        request->method = "REGISTER";
      }
    }
    request->callId = m_Uid;
    CAString dialog;
    GetCallId(dialog);
    request->dialog = dialog.GetBuffer();
    {
      CAAutoLock lock(this);
      request->expires = m_Expires;
      // The connection is the TCP socket only when m_Transport is 1, and -1 otherwise.
      request->connection = m_Transport == 1 ? m_TcpSocket.load() : -1;
    }
    // Credentials are dropped before the renewal and credential checks, so both of them see
    // foreign credentials as absent.
    DropForeignCredentials(*request);
    request->renews = SpRenewsDuringCall(*request) ? 1 : 0;
    if (SipExtChanTbl().NeedsCredentials(*request)) {
      SpKeepAliveLog("got SP_REQ_REGISTER (ext %s), Authentication needed\n", request->extension.c_str());
      Challenge();
      // A challenged request is freed here; a posted one goes to the background queue and is not
      // deleted here.
      delete request;
    } else {
      // The call is locked by the application before the request is posted for background
      // handling.
      LockByApp();
      SpBgQueue().Post(request);
    }
  } else {
    const std::string line = "Unhandling Notify Evt! " + EventName(evt) + "\n";
    Log(line.c_str());
  }
  delete evt;
}

// ---- CSPNotifierCall ----

CSPNotifierCall::CSPNotifierCall(CNewCallParam* param) : CSPSipCall(param) {
  SetChannel(nullptr);
  SetLogHook(SpKeepAliveLogHook);
}

void CSPNotifierCall::OnLineEvtNotify(CLineEvt* evt) {
  if (evt == nullptr) return;
  if (evt->code == EV_SUBSCRIBE) {
    auto* request = new SpReqSubscribe();
    {
      CAAutoLock lock(this);
      // The subscribed user is read under the call's lock, like the other members read under it in
      // this file.
      request->extension = m_SubscribedUser.GetBuffer();
    }
    request->callId = m_Uid;
    request->srcAddr = SourceAddr();
    LockByApp();
    SpBgQueue().Post(request);
  } else {
    const std::string line = "Unhandling Notify Evt! " + EventName(evt) + "\n";
    Log(line.c_str());
  }
  delete evt;
}

// ---- CSPPstnRegCall ----

CSPPstnRegCall::CSPPstnRegCall(CNewCallParam* param) : CASipCall(param) { SetLogHook(SpPstnLogHook); }

// Runs `f` only while the owner is a live channel and is still this call's owner when checked
// under SpWithLiveChannel. An owner that changed or died in between is skipped.
void CSPPstnRegCall::WithOwner(const std::function<void(CVexaSPSipPstnTrkCtrl*)>& f) {
  CVexaSPSipPstnTrkCtrl* owner = owner_.load();
  SpWithLiveChannel(owner, [&] {
    if (owner_.load() == owner) f(owner);
  });
}

void CSPPstnRegCall::OnLineEvtNotify(CLineEvt* evt) {
  if (evt == nullptr) return;
  switch (evt->code) {
    case EV_CALL_TERMINATE:
      // State 3 marks a terminated registration and state 1 a registration answered with 200.
      state_ = 3;
      WithOwner([](CVexaSPSipPstnTrkCtrl* owner) {
        SpLog("TELE(%s)::CSPPstnRegCall EV_CALL_TERMINATE!", owner->GetName());
        owner->SetPstnStatus(kSpChanStatusUnregistered);
      });
      break;
    case EV_REGISTER_RESP: {
      const auto* r = dynamic_cast<const CLineRespEvt*>(evt);
      const int32_t status = r != nullptr ? r->status : -1;
      SpStackLog("CSPPstnRegCall %d\n", status);
      if (status == 200) state_ = 1;
      WithOwner([status](CVexaSPSipPstnTrkCtrl* owner) {
        // Any answer other than 200, including a missing response event reported as -1, leaves the
        // trunk unregistered.
        owner->SetPstnStatus(status == 200 ? kSpChanStatusIdle : kSpChanStatusUnregistered);
      });
      break;
    }
    default: {
      const int32_t code = evt->code;
      WithOwner([code](CVexaSPSipPstnTrkCtrl* owner) {
        SpLog("TELE(%s)::CSPPstnRegCall unknown event! %d\n!", owner->GetName(), code);
      });
      // Unknown events are logged against the owner and also raise an assertion.
      AAssert("CSPPstnRegCall unknown event");
      break;
    }
  }
  delete evt;
}
