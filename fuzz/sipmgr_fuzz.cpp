// Received datagrams through the call manager and the calls' state machine, with an owner that
// acts on the calls between them: a manager without sockets or threads (what it sends is kept
// here), the vendor call class with the real dispatcher, and a clock that stands still so that no
// timer fires behind the input's back (time-outs come from the input instead).
//
// Input: one byte of set-up (bit 0: the softphone build, bit 1: a live-call bound of 3), then
// records of one operation byte, a 16-bit little-endian length and that many bytes:
//   0, 1  a datagram from 192.0.2.5:5060 (0) or 192.0.2.6:5070 (1), to local port 5060 or 10060
//         (bit 0 of its first byte); "$C" and "$T" in it stand for the Call-ID and the local tag
//         of the call the owner placed last, so that answers to its requests can be written;
//   2     an owner's operation (first byte) on a call (second byte picks it);
//   3     a time-out for a call;
//   4     the owner places a call, registers, subscribes or sends a keep-alive probe;
//   5     the owner frees a call or lets go of it (its application lock);
//   6     housekeeping (without time passing).
// Checked: every message the stack sends has CR LF line ends only and, a NOTIFY aside, parses
// again.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_must.h"
#include "ASipCall.h"
#include "ATimer.h"
#include "CallPacket.h"
#include "SipCallManager.h"
#include "SipEvt.h"
#include "SipLog.h"
#include "SipNet.h"
#include "SipParser.h"
#include "SipProfile.h"
#include "SipScan.h"
#include "SipSdp.h"
#include "platform/win/clock.h"

namespace {


CSipParser* TheParser() {
  static CSipParser* parser = new CSipParser();
  return parser;
}

// Every message the stack writes is well formed: CR LF line ends, and it reads back.
void CheckSent(const char* text, int32_t len) {
  const std::string t(text, static_cast<size_t>(len));
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\r') Must(i + 1 < t.size() && t[i + 1] == '\n');
    if (t[i] == '\n') Must(i > 0 && t[i - 1] == '\r');
  }
  // The stack's own reader takes no NOTIFY (it is a request the stack only sends).
  if (t.rfind("NOTIFY ", 0) == 0) return;
  std::unique_ptr<CSipEvt> again(TheParser()->Parse(t.c_str()));
  if (again != nullptr) again->ResolveAddressHeaders();
  if (again == nullptr) std::fprintf(stderr, "unreadable:\n%s\n", t.c_str());
  Must(again != nullptr);
}

class FuzzCall : public CASipCall {
 public:
  explicit FuzzCall(CNewCallParam* p) : CASipCall(p) { SetLogHook(&FuzzQuiet); }
  void OnLineEvtNotify(CLineEvt* evt) override {
    Must(evt != nullptr && evt->pCall == this);
    ++events;
    delete evt;
  }
  int events = 0;
};

class FuzzManager : public CSipCallManager {
 public:
  FuzzManager() : CSipCallManager(Settings()) {}
  ~FuzzManager() override { Shutdown(); }
  static SipServerSettings Settings() {
    SipServerSettings s;
    s.bindAddr = inet_addr("127.0.0.1");
    s.port0 = 0;
    s.port1 = 0;
    return s;
  }
  CSipCall* CreateCall(CCallParam* param) override {
    auto* call = new FuzzCall(dynamic_cast<CNewCallParam*>(param));
    calls.push_back(call);
    return call;
  }
  int32_t SendDatagram(SOCKET, const char* text, int32_t len, const sockaddr_in&) override {
    if (len > 0) CheckSent(text, len);
    return len;
  }
  // Calls are only deleted by the housekeeping of time that never passes here: every one made
  // stays valid until the manager goes.
  std::vector<CSipCall*> calls;
};

void Datagram(FuzzManager& man, const std::string& payload, bool second, CSipCall* placed) {
  std::string text = payload;
  if (placed != nullptr) {
    CAString id;
    CAString tag;
    placed->GetCallId(id);
    placed->GetLocalTag(tag);
    for (size_t at; (at = text.find("$C")) != std::string::npos;) text.replace(at, 2, id.GetBuffer());
    for (size_t at; (at = text.find("$T")) != std::string::npos;) text.replace(at, 2, tag.GetBuffer());
  }
  std::unique_ptr<CSipEvt> msg(TheParser()->Parse(text.c_str()));
  if (msg == nullptr) return;
  msg->ResolveAddressHeaders();
  msg->SetSrcAddr(inet_addr(second ? "192.0.2.6" : "192.0.2.5"));
  msg->SetSrcPort(htons(second ? 5070 : 5060));
  msg->SetDstPort(htons((payload.empty() || (payload[0] & 1) == 0) ? 5060 : 10060));
  man.RouteEvent(msg.get());
}

void OwnerOperation(CSipCall* call, uint8_t what) {
  CReleaseCallParam noWait;
  noWait.bNoWait = 1;
  CSipSdp sdp;
  sdp.SetDefault();
  sdp.SetConnAddr("127.0.0.1");
  sdp.SetRtpPort(htons(40000));
  switch (what % 12) {
    case 0:
      call->SetLocalSdp(&sdp);
      call->SetLocalSdpPending(true);
      call->AnswerCall(nullptr);
      break;
    case 1:
      call->RejectCall((what & 0x10) != 0 ? 21 : 17, nullptr);
      break;
    case 2:
      call->Alerting(nullptr);
      break;
    case 3:
      call->Proceeding(nullptr);
      break;
    case 4:
      call->ReleaseCall(&noWait);
      break;
    case 5:
      call->ConfirmCall(nullptr);
      break;
    case 6:
      call->RespondRegister((what & 0x10) != 0 ? 401 : 200);
      break;
    case 7:
      call->RespondSubscribe(200);
      call->Notify();
      break;
    case 8:
      // A re-INVITE is started only where it cannot wait.
      if (call->GetState() == ST_CONNECTED && call->WaitToSendModifyCall() == 0) {
        call->SetLocalSdp(&sdp);
        call->SetLocalSdpPending(true);
        call->ModifyCall(nullptr);
      }
      break;
    case 9:
      call->GenSendResp((what & 0x10) != 0 ? 486 : 200, SIP_EVT_OPTIONS, nullptr);
      break;
    case 10:
      if (call->GetState() == ST_SEIZE) call->Dial("12");
      break;
    default:
      call->MarkCallDestroyed();
      break;
  }
}

CSipCall* OwnCall(FuzzManager& man, uint8_t what) {
  CSipCall* call = nullptr;
  CNewCallParam param;
  if (man.AllocateCall(&call, &param) != 0 || call == nullptr) return nullptr;
  if ((what & 0x40) != 0) call->LockByApp();
  sASipRegisterCallPacket pkt;
  pkt.RemoteHost = "192.0.2.5";
  pkt.RemoteUser = "200";
  pkt.LocalUser = "100";
  pkt.LocalDomain = "192.0.2.1";
  pkt.bSupportKeepAlive = 1;
  if ((what & 0x20) != 0) pkt.flags = 0;  // overlap dialling
  switch (what % 4) {
    case 0:
      call->PlaceCall(&pkt, nullptr);
      break;
    case 1:
      call->Register(&pkt, nullptr);
      break;
    case 2:
      call->SubScribe(&pkt, nullptr);
      break;
    default:
      call->ChkALive(&pkt);
      break;
  }
  return call;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static platform::win::VirtualClock* clock = [] {
    auto* c = new platform::win::VirtualClock();
    platform::win::SetClock(c);
    SipKeywordsCreate();
    SetSipLogHook(&FuzzQuiet);
    SetSipNameLookup([](const std::string&) { return kSipAddrNone; });
    SetSipResolveDeadline(0);
    SetSipLocalIpStr("192.0.2.1");
    InitATimerLib();
    return c;
  }();
  (void)clock;
  if (size == 0) return 0;
  SipSetBuildProfile((data[0] & 1) != 0 ? SipBuildProfile::kSoftphone : SipBuildProfile::kProvider);
  {
    FuzzManager man;
    if ((data[0] & 2) != 0) man.SetMaxLiveCalls(3);
    CSipCall* placed = nullptr;
    size_t at = 1;
    while (at + 3 <= size) {
      const uint8_t op = data[at];
      const size_t len = static_cast<size_t>(data[at + 1]) | (static_cast<size_t>(data[at + 2]) << 8);
      at += 3;
      const size_t take = len < size - at ? len : size - at;
      const std::string payload(reinterpret_cast<const char*>(data) + at, take);
      at += take;
      const uint8_t a = payload.empty() ? 0 : static_cast<uint8_t>(payload[0]);
      const uint8_t b = payload.size() < 2 ? 0 : static_cast<uint8_t>(payload[1]);
      CSipCall* target = man.calls.empty() ? nullptr : man.calls[b % man.calls.size()];
      switch (op % 8) {
        case 0:
        case 1:
          Datagram(man, payload, (op % 8) == 1, placed);
          break;
        case 2:
          if (target != nullptr) OwnerOperation(target, a);
          break;
        case 3:
          if (target != nullptr) {
            auto* e = new CSipEvt();
            e->m_EvtCode = SIP_EVT_TIME_OUT;
            e->m_pCall = target;
            man.PostEvent(e);
            man.DrainEvents();
          }
          break;
        case 4:
          if (CSipCall* c = OwnCall(man, a)) placed = c;
          break;
        case 5:
          if (target != nullptr) {
            if ((a & 1) != 0) {
              target->UnlockByApp();
            } else {
              man.FreeCall(target);
            }
          }
          break;
        default:
          man.PurgeCalls();
          man.PurgeDeadRecs();
          man.CheckCalls();
          break;
      }
    }
  }
  SipSetBuildProfile(SipBuildProfile::kProvider);
  return 0;
}
