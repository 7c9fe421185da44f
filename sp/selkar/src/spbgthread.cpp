#include "spbgthread.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "SipEvt.h"
#include "spbgreq.h"
#include "spcalls.h"
#include "spchannel.h"
#include "spctl.h"
#include "splog.h"
#include "spsipcallman.h"
#include "sptables.h"

#include "platform/win/int_text.h"

namespace {

constexpr uint32_t kIdleWaitMs = 5000;
constexpr int32_t kCancelSeconds = 60;

// How long a phone's registration waits for the server's answer: VX_SELKAR_REG_CANCEL_SECONDS
// (tests shorten it), 60 when unset or not a positive number.
int32_t CancelSeconds() {
  const char* text = std::getenv("VX_SELKAR_REG_CANCEL_SECONDS");
  const int32_t s = text != nullptr ? platform::win::ParseInt32Saturating(text, kCancelSeconds) : kCancelSeconds;
  return s > 0 ? s : kCancelSeconds;
}

std::mutex g_threadMu;
CSpBgThread* g_thread = nullptr;

CVexaSPTeleControl* ChannelOf(int32_t index) {
  SpControlRef control;
  return control ? control->GetChannelByIndex(index) : nullptr;
}

std::string EntryExt(int32_t channel) {
  for (size_t n = 0;; ++n) {
    sSipExtChanEntry e;
    if (!SipExtChanTbl().GetEntryByIndex(n, &e)) return {};
    if (e.ChanNo == channel) return SpFieldText(e.ExtNo, sizeof e.ExtNo);
  }
}

uint16_t EntryType(int32_t channel) {
  for (size_t n = 0;; ++n) {
    sSipExtChanEntry e;
    if (!SipExtChanTbl().GetEntryByIndex(n, &e)) return 0;
    if (e.ChanNo == channel) return e.BehindNat != 0 ? e.Type : 0;
  }
}

CSipCall* FindCall(int32_t uid) {
  CSPSipCallMan* man = GetSPSipCallMan();
  return man != nullptr ? man->FindCall(uid) : nullptr;
}

// A phone's registration is in place: its channel hears the REGISTER's Call-ID, source and
// connection.
void NoteRegistered(int32_t channel, CSipCall* call) {
  auto* reg = dynamic_cast<CSPSipCall*>(call);
  if (reg == nullptr) return;
  CAString id;
  reg->GetCallId(id);
  int32_t connection;
  {
    CAAutoLock lock(reg);
    connection = reg->m_Transport == 1 ? reg->m_TcpSocket.load() : -1;
  }
  if (CVexaSPTeleControl* c = ChannelOf(channel))
    c->OnPhoneRegistered(id.GetBuffer(), reg->SourceAddr(), connection);
}

void HandleRegister(SpReqRegister* r) {
  SpKeepAliveLog("Get a SP_REQ_REGISTER for ext %s", r->extension.c_str());
  CSipCall* call = FindCall(r->callId);
  if (call == nullptr) {
    SpKeepAliveLog("RegisterCall for ext %s of UID %d is already invalid, Register Failed", r->extension.c_str(),
                   r->callId);
    CSPSipCallMan* man = GetSPSipCallMan();
    if (CSipCall* dead = man != nullptr ? man->FindDeadCall(r->callId) : nullptr) {
      SpKeepAliveLog("RegisterCall UID %d - deadcall unlocked", r->callId);
      dead->UnlockByApp();
    }
    return;
  }
  call->LockByApp();
  auto* reg = dynamic_cast<CSPRegisterCall*>(call);
  // The channel's call may have come or gone since the stack's thread looked.
  r->renews = SpRenewsDuringCall(*r) ? 1 : 0;
  int32_t channel = 0;
  const HRESULT rc = SipExtChanTbl().RegIPPhone(r, &channel);
  if (rc < 0) {
    SpKeepAliveLog("SP_REQ_REGISTER failed (ext %s)\n", r->extension.c_str());
    call->MarkCallDestroyed();
  } else if (rc == S_OK || rc == SP_S_SERVER_ASKED || rc == SP_S_SERVER_STILL_ASKED) {
    // A registration waiting beside a registered phone is answered where it came from; the
    // entry's own NAT source is that phone's.
    const bool beside = rc != S_OK && SipExtChanTbl().IsWaitingBeside(channel);
    if (beside ? r->srcAddr != r->remoteAddr : SipExtChanTbl().IsBehindNat(channel)) {
      call->SetRemoteIp(r->srcAddr);
      call->SetRemotePort(static_cast<uint16_t>(r->srcPort));
    }
    if (rc == S_OK) {
      setupSipRegTimer(channel, call);
      // The channel hears of the registration before the phone does: the phone's next request
      // finds it knowing.
      NoteRegistered(channel, call);
      if (auto* a = dynamic_cast<CASipCall*>(call)) a->RespondInfo(200, SIP_EVT_REGISTER, nullptr);
      call->MarkCallDestroyed();
    } else if (rc == SP_S_SERVER_ASKED) {
      setupSipRegCancelTimer(channel, beside);
    }
  } else if (rc == SP_S_CREDENTIALS_NEEDED) {
    // Also an unregistration (Expires 0): nobody but the registered phone itself removes a
    // registration without proving who it is. The challenge keeps nothing: the phone's answer
    // comes as a REGISTER of its own.
    SpKeepAliveLog("got SP_REQ_REGISTER (ext %s), Authentication needed\n", r->extension.c_str());
    if (reg != nullptr) {
      reg->Challenge();
    } else {
      if (auto* a = dynamic_cast<CASipCall*>(call)) a->RespondInfo(401, SIP_EVT_REGISTER, nullptr);
      call->MarkCallDestroyed();
    }
  } else {
    call->MarkCallDestroyed();
  }
  call->UnlockByApp();
}

void HandleSubscribe(SpReqSubscribe* r) {
  SpKeepAliveLog("Get a SP_REQ_SUBSCRIBE for ext %s", r->extension.c_str());
  CSipCall* call = FindCall(r->callId);
  if (call == nullptr) {
    SpKeepAliveLog("SP_REQ_SUBSCRIBE for ext %s of Call UID %d is already invalid", r->extension.c_str(), r->callId);
    return;
  }
  const int32_t index = SipExtChanTbl().FindChanByExt(r->extension.c_str());
  if (index < 0) {
    SpKeepAliveLog("SP_REQ_SUBSCRIBE for ext %s of Call UID %d ignored, no Channel found", r->extension.c_str(),
                   r->callId);
    call->MarkCallDestroyed();
    call->UnlockByApp();
    return;
  }
  CVexaSPTeleControl* channel = ChannelOf(index);
  auto* sp = dynamic_cast<CSPSipCall*>(call);
  auto* a = dynamic_cast<CASipCall*>(call);
  // Only the extension's own phone may subscribe: the request must come from its address.
  const bool fromPhone = r->srcAddr != 0 && r->srcAddr == SipExtChanTbl().GetSourceAddr(index);
  if (channel == nullptr || sp == nullptr || !fromPhone || channel->SetNotifierCall(sp) == -1) {
    if (a != nullptr) a->RespondInfo(603, SIP_EVT_SUBSCRIBE, nullptr);
    call->MarkCallDestroyed();
    call->UnlockByApp();
    return;
  }
  if (a != nullptr) a->RespondInfo(200, SIP_EVT_SUBSCRIBE, nullptr);
}

void HandleDoneRegister(SpDoneRegister* r) {
  SpKeepAliveLog("Get a SP_DONE_REGISTER of RegCallUID %d", r->callId);
  CSipCall* call = FindCall(r->callId);
  if (call == nullptr) {
    SpKeepAliveLog("RegisterCall of UID %d is already invalid", r->callId);
    r->accept = 0;
  }
  int32_t channel = 0;
  const HRESULT rc = SipExtChanTbl().DoneRegister(r, &channel);
  if (rc != S_OK)
    SpKeepAliveLog("SP_DONE_REGISTER failed (RegCallUID %d)\n", r->callId);
  else
    setupSipRegTimer(channel, call);
  if (call != nullptr) {
    call->LockByApp();
    if (rc == S_OK) {
      NoteRegistered(channel, call);
      if (auto* a = dynamic_cast<CASipCall*>(call)) a->RespondInfo(200, SIP_EVT_REGISTER, nullptr);
    }
    call->MarkCallDestroyed();
    call->UnlockByApp();
  }
}

}  // namespace

bool SpRenewsDuringCall(const SpReqRegister& r) {
  SpControlRef control;  // the channels live while it is held
  if (!control) return false;
  const int32_t index = SipExtChanTbl().FindChanByExt(r.extension.c_str());
  CVexaSPTeleControl* channel = index >= 0 ? control->GetChannelByIndex(index) : nullptr;
  return channel != nullptr && channel->RenewsDuringCall(r.dialog);
}

void setupSipRegTimer(int32_t channel, CSipCall* call) {
  int32_t period = 1810;
  if (call != nullptr) {
    CAAutoLock g(call);
    if (call->m_Expires > 0)
      period = SpExpiryPeriod(call->m_Expires, 20);
    else if (call->m_Expires == 0)
      period = 3;
  }
  SpKeepAliveLog("SIP_REGISTER (ext %s) OK.. Now start register timer..", EntryExt(channel).c_str());
  CVexaSPTeleControl* c = ChannelOf(channel);
  if (c == nullptr) return;
  if (EntryType(channel) == 1) {
    c->StopSipRegExpireTimer();
  } else {
    c->StopSipRegCancelTimer();
    c->StartSipRegExpireTimer(period);
  }
}

void setupSipRegCancelTimer(int32_t channel, bool keepExpiry) {
  SpKeepAliveLog("setupSipRegCancelTimer (ext %s) ", EntryExt(channel).c_str());
  CVexaSPTeleControl* c = ChannelOf(channel);
  if (c == nullptr) return;
  if (EntryType(channel) == 1) {
    c->StopSipRegCancelTimer();
  } else {
    // A registered phone beside which the request waits stays registered until its own expiry.
    if (!keepExpiry) c->StopSipRegExpireTimer();
    c->StartSipRegCancelTimer(CancelSeconds());
  }
}

CSpBgThread::CSpBgThread() : CAThread("SpBgThread") {}

CSpBgThread::~CSpBgThread() {
  RequestStop();
  // The stop's own request wakes the wait and ends the loop, which ends on nothing else: it is
  // never left queued behind a thread that has ended.
  if (IsRunning()) SpBgQueue().Post(new SpBgRequest(SP_BG_STOP));
  WaitForStop(INFINITE);
}

void CSpBgThread::Handle(SpBgRequest* request) {
  if (request == nullptr) return;
  switch (request->kind) {
    case SP_BG_CHANNEL_JOB:
      if (auto* job = static_cast<SpChannelJob*>(request); job->channel != nullptr) job->channel->DoKeepALive();
      break;
    case SP_REQ_REGISTER:
      HandleRegister(static_cast<SpReqRegister*>(request));
      break;
    case SP_REQ_SUBSCRIBE:
      HandleSubscribe(static_cast<SpReqSubscribe*>(request));
      break;
    case SP_DONE_REGISTER:
      HandleDoneRegister(static_cast<SpDoneRegister*>(request));
      break;
    default:
      std::fputs("Got an unknown req!\n", stdout);
      std::fflush(stdout);
      break;
  }
  delete request;
}

void CSpBgThread::run() {
  for (;;) {
    SpBgRequest* request = SpBgQueue().Get(kIdleWaitMs);
    if (request == nullptr) continue;  // the idle hook does nothing; a stop's request is on its way
    // The stop's own request ends the loop, so that none is left behind for a thread started
    // later (which took it for an unknown request); what was queued before it is dropped.
    if (request->kind == SP_BG_STOP) {
      delete request;
      break;
    }
    if (stop_.load()) {
      delete request;
      continue;
    }
    Handle(request);
  }
}

void SpStartBgThread() {
  std::lock_guard<std::mutex> g(g_threadMu);
  if (g_thread != nullptr) return;
  g_thread = new CSpBgThread();
  g_thread->Start();
}

void SpStopBgThread() {
  std::lock_guard<std::mutex> g(g_threadMu);
  CSpBgThread* t = g_thread;
  g_thread = nullptr;
  if (t == nullptr) return;
  delete t;
}
