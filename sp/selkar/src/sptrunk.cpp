// The SIP trunk channels (span 1) and the PSTN trunk channels (span 2).
#include "sptrunk.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "AAssert.h"
#include "LineEvt.h"
#include "ASipDefs.h"
#include "NetUtil.h"
#include "SipSdp.h"
#include "platform/win/clock.h"
#include "spboard.h"
#include "spcalls.h"
#include "spchanutil.h"
#include "spctl.h"
#include "spevent.h"
#include "spiprange.h"
#include "splog.h"
#include "sprecord.h"
#include "spsipcallman.h"
#include "spspan.h"
#include "sptables.h"

using namespace spchan;

namespace {

// A non-zero RegisterPeriod below this leaves the channel unregistered instead of registering.
constexpr int32_t kMinRegisterPeriod = 20;
// GetStatus polls at most 5 times, 1000 ms apart, so it waits up to about 5 s for registration.
constexpr uint32_t kRegisterWaitSteps = 5;
constexpr uint32_t kRegisterWaitStepMs = 1000;
constexpr size_t kStripCommasChars = 64;
constexpr size_t kStripUsPrefixChars = 1000;
constexpr size_t kTrunkRemoteUserChars = 20;
// Byte offsets into the CALLPRESENT info area, used by both trunk kinds for the remote-user flag
// and its length.
constexpr size_t kTrunkRemoteUserFlag = 392;    // 32-bit
constexpr size_t kTrunkRemoteUserLength = 396;  // 16-bit
constexpr int32_t kKindInterCom = 6;
constexpr uint32_t kIdPstnServer = 10006;

// Calls the given getter on the call into a CAString and returns a std::string copy of its buffer.
std::string Text(void (CSipCall::*get)(CAString&), CSipCall* call) {
  CAString text;
  (call->*get)(text);
  return text.GetBuffer();
}

// The check applies only on span 1, and only when board 0 exists with its UA check flag set. A
// call on transport 1 in direction 2 always passes; any other call is refused unless its peer type
// is a vendor peer. The transport is read under the call's own lock.
bool UserAgentRefused(CVexaSPTeleControl* channel, CSipCall* call) {
  if (channel->SpanNumber() != 1) return false;
  SpControlRef control;
  CVexaSPBoardControl* board = control ? control->GetBoard(0) : nullptr;
  if (board == nullptr || !board->UACheckFlag()) return false;
  int32_t transport;
  {
    CAAutoLock lock(call);
    transport = call->m_Transport;
  }
  if (transport == 1 && call->GetCallDirection() == 2) return false;
  return !IsVendorPeer(call->GetPeerType());
}

// The fields of a CALLPRESENT both trunk kinds fill alike: application flag, UserSpecific, the
// session id and call type, the transport.
void PutCommonPresentFields(uint8_t* info, CSipCall* call, const CLineEvt* evt) {
  info[spinfo::kFlag] = call->GetAppFlag();
  // UserSpecific is cut to kUserSpecificSize bytes and copied without a terminator.
  const std::string userSpecific = std::string(evt->text.GetBuffer()).substr(0, spinfo::kUserSpecificSize);
  std::memcpy(info + spinfo::kUserSpecific, userSpecific.data(), userSpecific.size());
  const auto* present = dynamic_cast<const CLineCallPresentEvt*>(evt);
  if (present == nullptr) return;
  unsigned id1 = 0;
  unsigned id2 = 0;
  // The session id must parse as two hex numbers separated by a colon; otherwise both fields keep
  // what the record already held.
  if (std::sscanf(present->SessionID.GetBuffer(), "%x:%x", &id1, &id2) == 2) {
    SpPutAt<uint32_t>(info, spinfo::kSessionId1, id1);
    SpPutAt<uint32_t>(info, spinfo::kSessionId2, id2);
  }
  int callType = 0;
  if (std::sscanf(present->KELDCallType.GetBuffer(), "%d", &callType) == 1)
    SpPutAt<uint16_t>(info, spinfo::kCallType, static_cast<uint16_t>(callType));
  // Only transport 1 is reported as 1; every other transport is reported as 0.
  SpPutAt<int32_t>(info, spinfo::kTransport, present->transport == 1 ? 1 : 0);
}

}  // namespace

// Removes every '+' anywhere in the text: "+1+2" gives "12".
std::string StripPlus(const std::string& in) {
  std::string out;
  for (char c : in)
    if (c != '+') out += c;
  return out;
}

std::string StripUsPrefix(const std::string& in, int32_t countryCode) {
  // Applies only with country code 0: "+15551234" gives "5551234", keeping at most 1000
  // characters. Other country codes return the text unchanged.
  if (countryCode == 0 && in.compare(0, 2, "+1") == 0) return in.substr(2, kStripUsPrefixChars);
  return in;
}

std::string StripCommas(const char* text) {
  std::string out;
  if (text == nullptr) return out;
  // Reads at most 64 characters, so "555,,123" gives "555123". A null pointer gives an empty
  // string.
  const size_t n = strnlen(text, kStripCommasChars);
  for (size_t i = 0; i < n; ++i)
    if (text[i] != ',') out += text[i];
  return out;
}

// ---- SIP trunk ----

CVexaSPSipTrkCtrl::CVexaSPSipTrkCtrl(CVexaSPSpanControl* span, int32_t index)
    : CVexaSPTeleControl(span, index, Bare{}) {
  // Any exception from timer or resource setup is caught and logged, so construction always
  // completes, possibly without those parts.
  try {
    status_ = kSpChanStatusIdle;
    config_[0] = 15;
    config_[1] = 3;
    config_[2] = 0;
    MakeTimers(false);
    SpLog("SIPTRK(%s)::Constructor called", GetName());
    MakeResource();
  } catch (...) {
    SpLog("Exception in TELE::constructor");
  }
}

CVexaSPSipTrkCtrl::~CVexaSPSipTrkCtrl() = default;

int32_t CVexaSPSipTrkCtrl::OnSipEvent(CLineEvt* evt) {
  if (evt == nullptr) return 0;
  CSPSipCall* current = GetCurSipCall();
  sSPEvent record;
  // One record is prepared for every event; each case below fills in only its own eventValue and
  // data.
  InitChannelEvent(GetBoardIdForEvent(0), spanNo_, chanIndex_, &record);
  switch (evt->code) {
    case EV_CALL_PRESENT:
      if (current != nullptr) OnTrunkCallPresent(current, evt);
      return 0;
    case EV_CONNECT: {
      if (current == nullptr) return 0;
      // A call the user-agent check refuses is reported as rejected even though the far end
      // connected.
      if (UserAgentRefused(this, current)) {
        record.eventValue = SP_TELE_REJECTED;
      } else {
        CSipSdp sdp;
        auto* call = dynamic_cast<CSipCall*>(evt->pCall);
        record.eventValue = SP_TELE_CONNECTED;
        // The tele word is 1 only when the event's call is a CSipCall and GetRemoteSdp returns 0.
        SpPutAt<int32_t>(&record, sprec::kTeleWord, call != nullptr && call->GetRemoteSdp(sdp) == 0 ? 1 : 0);
      }
      SendRecord(&record);
      return 0;
    }
    // Sent even when there is no current call, unlike the other cases.
    case EV_ALERTING:
      record.eventValue = SP_TELE_ALERTED;
      SendRecord(&record);
      return 0;
    case EV_ALERT_SESSION: {
      if (current == nullptr) return 0;
      CSipSdp sdp;
      // A result of -6 from GetRemoteSdp means the alert is dropped, with only a log line.
      if (current->GetRemoteSdp(sdp) == -6) {
        SpLog("SIPTRK(%s)::EV_ALERT_SESSION does not have SDP! Ignore!", GetName());
        return 0;
      }
      record.eventValue = SP_TELE_ALERTED;
      // data[0] = 1 marks an alert that carries a session, as against EV_ALERTING, which leaves
      // the data as prepared.
      record.data[0] = 1;
      SendRecord(&record);
      return 0;
    }
    case EV_CALL_DECLINED:
      record.eventValue = SP_TELE_REJECTED;
      SendRecord(&record);
      return 0;
    default:
      return CVexaSPTeleControl::OnSipEvent(evt);
  }
}

void CVexaSPSipTrkCtrl::OnTrunkCallPresent(CSPSipCall* call, CLineEvt* evt) {
  sSPEvent record;
  InitChannelEvent(GetBoardIdForEvent(0), spanNo_, chanIndex_, &record);
  record.eventValue = SP_TELE_CALLPRESENT;
  uint8_t* info = record.data;
  std::string called;
  // Peer type 1601 takes the called number from the Request-URI user; if that lookup fails, the
  // number stays empty. Every other peer uses the call's local user.
  if (call->GetPeerType() == 1601) {
    char user[128] = {};
    if (call->GetRequestUriUser(user, sizeof user) >= 0) called = SpFieldText(user, sizeof user);
  } else {
    called = Text(&CSipCall::GetLocalUser, call);
  }
  // PutWide returns the length it wrote, and that length is stored at the matching length offset.
  SpPutAt<uint16_t>(info, spinfo::kAddressLength, PutWide(info, spinfo::kAddress, 64, called));
  SpPutAt<uint16_t>(info, spinfo::kCallingLength,
                    PutWide(info, spinfo::kCalling, 64, Text(&CSipCall::GetRemoteAddrText, call)));
  // The remote user is limited to 20 characters and is stored in the placed-caller field.
  SpPutAt<uint16_t>(info, kTrunkRemoteUserLength,
                    PutWide(info, spinfo::kPlacedCaller, kTrunkRemoteUserChars, Text(&CSipCall::GetRemoteUser, call)));
  SpPutAt<int32_t>(info, kTrunkRemoteUserFlag, 1);
  SpPutAt<uint32_t>(info, spinfo::kLocalAddr, call->GetDestIp());
  SpPutAt<uint16_t>(info, spinfo::kDisplayLength, PutWide(info, spinfo::kDisplay, spinfo::kDisplayChars,
                                                          Text(&CSipCall::GetRemoteDisplayName, call)));
  PutCommonPresentFields(info, call, evt);
  // An intercom call-present event overrides the kind with 6.
  if (const auto* present = dynamic_cast<const CALineCallPresentEvt*>(evt); present != nullptr && present->bInterCom)
    SpPutAt<int32_t>(info, spinfo::kKind, kKindInterCom);
  // Proceeding is sent on the call before the host sees the CALLPRESENT.
  call->Proceeding(nullptr);
  SendRecord(&record);
}

// ---- PSTN trunk ----

CVexaSPSipPstnTrkCtrl::CVexaSPSipPstnTrkCtrl(CVexaSPSpanControl* span, int32_t index) : CVexaSPSipTrkCtrl(span, index) {
  SpLog("SIPPstnTRK(%s)::Constructor called", GetName());
  config_[2] = 8;
  config_[0] = 19;
  // Starts unregistered; SetPstnStatus moves it to idle once registration is restarted without
  // trouble.
  status_ = kSpChanStatusUnregistered;
  // Allocated with nothrow, so regTimer_ may be null; every use below checks for this first.
  regTimer_ = new (std::nothrow) CSipPstnTrkRegTimer(this);
}

CVexaSPSipPstnTrkCtrl::~CVexaSPSipPstnTrkCtrl() {
  try {
    // The timer is dropped first and the pointer is nulled, so no expiry reaches OnPstnRegTimer
    // and ClearPstnReg skips Stop.
    if (regTimer_ != nullptr) std::exchange(regTimer_, nullptr)->Drop();
    // The registration call must not report to a channel that is gone.
    CAAutoLock g(&releaseLock_);
    ClearPstnReg();
  } catch (...) {
    SpLog("Exception in TELE(%s)::Destructor", GetName());
  }
}

std::string CVexaSPSipPstnTrkCtrl::ContactAddress(CSipCall* call, bool setLocalIp) {
  // With a public address enabled and a server that is not a local peer, the contact uses public
  // address 0, optionally bound to the call. Otherwise it uses the local IP chosen for the server.
  if (IPRangeCfgTbl().IsPublicAddrEnabled() && !IPRangeCfgTbl().IsLocalPeer(record_.SIPSvrAddr)) {
    const uint32_t pub = IPRangeCfgTbl().GetPublicAddr(0);
    if (setLocalIp) call->SetLocalIp(pub);
    return Dotted(pub);
  }
  return LocalIpFor(Dotted(record_.SIPSvrAddr));
}

void CVexaSPSipPstnTrkCtrl::ClearPstnReg() {
  CAAutoLock g(&releaseLock_);
  if (regTimer_ != nullptr) regTimer_->Stop();
  if (CSPPstnRegCall* call = std::exchange(regCall_, nullptr)) {
    // The owner is cleared before the call is marked destroyed, so the call no longer reports
    // here. UnlockByApp balances the LockByApp taken in RestartPstnRegProc.
    call->SetOwner(nullptr);
    call->MarkCallDestroyed();
    call->UnlockByApp();
  }
}

int32_t CVexaSPSipPstnTrkCtrl::RestartPstnRegProc() {
  CAAutoLock g(&releaseLock_);
  SpPstnLog("TELE(%s)::RestartPstnRegProc is called!", GetName());
  // Any earlier registration call is released before the table entry is reread, so at most one
  // registration call is owned.
  ClearPstnReg();
  // The checks run in order: a missing entry zeroes the record; a disabled entry, no server or no
  // user name leaves the channel unregistered; period 0 makes it idle without registering; a
  // period under 20 leaves it unregistered.
  if (SipPstnTrkTbl().GetEntry(chanIndex_, &record_) != 0) {
    std::memset(&record_, 0, sizeof record_);
    SetPstnStatus(kSpChanStatusUnregistered);
    return 0;
  }
  const std::string user = SpFieldText(record_.UserName, sizeof record_.UserName);
  if (record_.Enable == 0 || record_.SIPSvrAddr == 0 || user.empty()) {
    SetPstnStatus(kSpChanStatusUnregistered);
    return 0;
  }
  if (record_.RegisterPeriod == 0) {
    SetPstnStatus(kSpChanStatusIdle);
    return 0;
  }
  if (record_.RegisterPeriod < kMinRegisterPeriod) {
    SetPstnStatus(kSpChanStatusUnregistered);
    return 0;
  }
  CSPNewCallParam param;
  param.kind = CSPNewCallParam::kPstnRegCall;
  CSipCall* made = nullptr;
  CSipCallManager* man = Manager();
  auto* call = man != nullptr && man->AllocateCall(&made, &param) == 0 ? dynamic_cast<CSPPstnRegCall*>(made) : nullptr;
  if (call == nullptr) {
    SpLog("TELE(%s)::Alocate Reg Call failed!.", GetName());
    return -1;
  }
  // The application lock is taken before the call is stored and is released only in ClearPstnReg.
  call->LockByApp();
  regCall_ = call;
  call->SetOwner(this);
  const std::string password = SpFieldText(record_.Password, sizeof record_.Password);
  call->SetAuthInfo(user.c_str(), password.c_str());
  call->SetOutboundProxy(record_.SIPSvrAddr);
  // The call is named after the channel with an "R" suffix, such as "(name)R".
  call->SetName(("(" + name_ + ")R").c_str());

  const std::string domain = SpFieldText(record_.Domain, sizeof record_.Domain);
  // When the domain is empty, the server address in dotted form serves as both remote host and
  // local domain.
  const std::string host = !domain.empty() ? domain : Dotted(record_.SIPSvrAddr);
  sASipRegisterCallPacket pkt;
  pkt.RemoteHost = host.c_str();
  pkt.RemoteUser = user.c_str();
  pkt.LocalDomain = host.c_str();
  pkt.LocalUser = user.c_str();
  // Expires is 1.2 times the period in integer arithmetic: a period of 60 gives 72 and 25 gives
  // 30, while the timer below re-registers after 60000 or 25000 ms.
  pkt.RegExpires = record_.RegisterPeriod * 12 / 10;
  pkt.Contact = ContactUriOf(call, user, ContactAddress(call, true)).c_str();
  call->Register(&pkt, nullptr);
  if (regTimer_ != nullptr) regTimer_->Start(static_cast<uint32_t>(record_.RegisterPeriod) * 1000u);
  return 0;
}

void CVexaSPSipPstnTrkCtrl::SetPstnStatus(int32_t newStatus) {
  // A plain exchange of the status word (no lock): the registration call's handler runs on the SIP
  // thread, which may hold the call's lock while a host thread drops that call under ours.
  int32_t current = status_.load();
  for (;;) {
    bool change;
    // Idle may only become Unregistered and Unregistered may only become Idle; Busy never changes
    // here. Asking for the current status sends nothing.
    if (current == kSpChanStatusIdle) {
      change = newStatus == kSpChanStatusUnregistered;
    } else if (current == kSpChanStatusUnregistered) {
      if (newStatus != kSpChanStatusIdle && newStatus != kSpChanStatusUnregistered) {
        AAssert("SetPstnStatus: unexpected status");
        return;
      }
      change = newStatus == kSpChanStatusIdle;
    } else if (current == kSpChanStatusBusy) {
      change = false;
    } else {
      AAssert("SetPstnStatus: unexpected status");
      return;
    }
    if (!change) return;
    // On failure compare_exchange_weak reloads current, and the loop checks the rules again
    // against the new value.
    if (status_.compare_exchange_weak(current, newStatus)) break;
  }
  // Only an actual change sends the config-modified notice, with span 2 and this channel.
  SendConfigModified(GetBoardIdForEvent(0), 2, chanIndex_);
}

int32_t CVexaSPSipPstnTrkCtrl::OnPstnRegTimer() {
  CAAutoLock g(&releaseLock_);
  if (regCall_ == nullptr) return 0;
  const uint32_t bound = regCall_->GetBoundLocalIp();
  // In public-address mode, a bound IP other than public address 0 counts as changed. Otherwise
  // any non-zero bound IP counts as changed and leads to a full restart.
  const bool changed = IPRangeCfgTbl().IsPublicAddrEnabled() && !IPRangeCfgTbl().IsLocalPeer(record_.SIPSvrAddr)
                           ? IPRangeCfgTbl().GetPublicAddr(0) != bound
                           : bound != 0;
  if (changed) return RestartPstnRegProc();
  // When nothing changed, the same call registers again and the timer is re-armed for one more
  // period.
  regCall_->InternalRegister(nullptr);
  if (regTimer_ != nullptr) regTimer_->Start(static_cast<uint32_t>(record_.RegisterPeriod) * 1000u);
  return 0;
}

void CVexaSPSipPstnTrkCtrl::RestartPstnRegTimer(int32_t ms) {
  CAAutoLock g(&releaseLock_);
  // The timer is re-armed only while a registration call exists, the entry is enabled and the
  // timer was allocated.
  if (regCall_ != nullptr && record_.Enable != 0 && regTimer_ != nullptr) regTimer_->Start(static_cast<uint32_t>(ms));
}

HRESULT CVexaSPSipPstnTrkCtrl::GetStatus(int32_t* status) {
  try {
    SpPstnLog("PSTNTrk(%s)::GetStatus called", GetName());
    if (status == nullptr) return E_INVALIDARG;
    // *status is also an input: passing Unregistered restarts registration and polls for Idle
    // before the status is read.
    if (*status == kSpChanStatusUnregistered) {
      RestartPstnRegProc();
      for (uint32_t i = 0; i < kRegisterWaitSteps && status_.load() != kSpChanStatusIdle; ++i)
        platform::win::CurrentClock().SleepMs(kRegisterWaitStepMs);
    }
    *status = status_;
    return S_OK;
  } catch (...) {
    SpLog("Exception in TELE(%s)::GetStatus", GetName());
    return SP_E_EXCEPTION;
  }
}

HRESULT CVexaSPSipPstnTrkCtrl::PlaceCall(void* callInfo) {
  try {
    SpLog("SIPPstn(%s)::PlaceCall called.", GetName());
    sSipPstnTrkEntry rec;
    {
      CAAutoLock g(&releaseLock_);
      // record_ is reread under releaseLock_ and then copied, so the rest of the call works on a
      // snapshot that registration code cannot change.
      if (SipPstnTrkTbl().GetEntry(chanIndex_, &record_) != 0) std::memset(&record_, 0, sizeof record_);
      rec = record_;
    }
    if (rec.Enable == 0) return E_FAIL;
    if (GetCurSipCall() != nullptr) {
      SpLog("TELE(%s)::PlaceCall Invalid State.", GetName());
      return SP_E_BUSY;
    }
    if (!TryOccupy(false)) {
      SpLog("SIPPstn(%s)::PlaceCall Glare!.", GetName());
      return SP_E_GLARE;
    }
    // Busy is set directly, and SetPstnStatus never moves a channel out of Busy.
    status_ = kSpChanStatusBusy;
    alerted_ = 0;
    earlyMedia_ = 0;
    CSPSipCall* call = NewCurrentCall();
    if (call == nullptr) {
      SpLog("SIPPstn(%s)::Aloocate Call failed!.", GetName());
      return SP_E_NO_CALL;
    }
    const std::string user = SpFieldText(rec.UserName, sizeof rec.UserName);
    const std::string password = SpFieldText(rec.Password, sizeof rec.Password);
    call->SetAuthInfo(user.c_str(), password.c_str());

    std::vector<uint8_t> zero(spinfo::kSize, 0);
    // A null callInfo is read as an all-zero info area of kSize bytes.
    const uint8_t* info = callInfo != nullptr ? static_cast<const uint8_t*>(callInfo) : zero.data();
    CSipSdp sdp;
    BuildOffer(call, info, sdp);
    // A non-zero media flag replaces the offer's connection address and RTP port with the
    // caller's.
    if (info[spinfo::kMediaGiven] != 0) {
      sdp.SetConnAddr(Dotted(SpGetAt<uint32_t>(info, spinfo::kMediaAddr)).c_str());
      sdp.SetRtpPort(SpGetAt<uint16_t>(info, spinfo::kMediaPort));
    }
    call->SetLocalSdp(&sdp);
    call->SetLocalSdpPending(true);
    call->SetOutboundProxy(rec.SIPSvrAddr);

    const std::string domain = SpFieldText(rec.Domain, sizeof rec.Domain);
    const std::string host = !domain.empty() ? domain : Dotted(rec.SIPSvrAddr);
    sCallPacket pkt;
    pkt.RemoteHost = host.c_str();
    const std::string address = WideField(info, spinfo::kAddress, 64);
    pkt.RemoteUser = StripCommas(address.c_str()).c_str();
    pkt.LocalDomain = (!domain.empty() ? domain : LocalIpFor(host)).c_str();
    std::string caller = user;
    // Once the OCID table is loaded, the calling number from the info area, after substitution,
    // replaces the account user name as the local user.
    if (OCIDTbl().IsLoaded()) {
      caller = WideField(info, spinfo::kCalling, 64);
      OCIDTbl().Substitute(caller);
    }
    pkt.LocalUser = caller.c_str();
    pkt.DisplayName = WideField(info, spinfo::kDisplay, spinfo::kDisplayChars).c_str();
    // A non-zero application flag marks the number as complete.
    pkt.flags = info[spinfo::kFlag] != 0 ? sCallPacket::kNumberComplete : 0;
    {
      CAAutoLock g(&releaseLock_);
      pkt.Contact = ContactUriOf(call, user, ContactAddress(call, true)).c_str();
    }
    return call->PlaceCall(&pkt, nullptr) != 0 ? E_FAIL : S_OK;
  } catch (...) {
    SpLog("Exception in TELE(%s)::PlaceCall", GetName());
    return SP_E_EXCEPTION;
  }
}

HRESULT CVexaSPSipPstnTrkCtrl::GetDevSpecificData(uint32_t id, uint32_t, uint32_t* size, void* data) {
  try {
    SpLog("TELE(%s)::CVexaSPSipPstnTrkCtrl called", GetName());
    if (size == nullptr || data == nullptr) return E_INVALIDARG;
    if (id == kIdPstnServer) {
      // Id 10006 needs *size to be exactly 8: the server address goes at byte 0 and AutoNAT at
      // byte 4. Any other size sets *size to 0.
      if (*size != 8) {
        *size = 0;
        return SP_S_WRONG_SIZE;
      }
      sSipPstnTrkEntry rec;
      if (SipPstnTrkTbl().GetEntry(chanIndex_, &rec) != 0) std::memset(&rec, 0, sizeof rec);
      SpPutAt<uint32_t>(data, 0, rec.SIPSvrAddr);
      SpPutAt<int32_t>(data, 4, rec.AutoNAT);
      return S_OK;
    }
    *size = 1;
    static_cast<char*>(data)[0] = '1';
    return S_OK;
  } catch (...) {
    SpLog("Exception in TELE(%s)::GetDevSpecificData.", GetName());
    return SP_E_EXCEPTION;
  }
}

int32_t CVexaSPSipPstnTrkCtrl::OnSipEvent(CLineEvt* evt) {
  if (evt == nullptr) return 0;
  CSPSipCall* current = GetCurSipCall();
  switch (evt->code) {
    case EV_CALL_PRESENT: {
      if (current == nullptr) return 0;
      sSipPstnTrkEntry rec;
      std::string contact;
      {
        CAAutoLock g(&releaseLock_);
        // The entry is reread and the contact address chosen under releaseLock_, matching
        // ContactAddress but without binding the local IP.
        if (SipPstnTrkTbl().GetEntry(chanIndex_, &record_) != 0) std::memset(&record_, 0, sizeof record_);
        rec = record_;
        contact = IPRangeCfgTbl().IsPublicAddrEnabled() && !IPRangeCfgTbl().IsLocalPeer(rec.SIPSvrAddr)
                      ? Dotted(IPRangeCfgTbl().GetPublicAddr(0))
                      : LocalIpFor(Dotted(rec.SIPSvrAddr));
      }
      const std::string user = SpFieldText(rec.UserName, sizeof rec.UserName);
      const std::string password = SpFieldText(rec.Password, sizeof rec.Password);
      // The incoming call gets the account credentials and outbound proxy, and alerted_ is set so
      // a later connect sends no extra alert.
      current->SetAuthInfo(user.c_str(), password.c_str());
      current->SetOutboundProxy(rec.SIPSvrAddr);
      alerted_ = 1;
      current->SetLocalContact(ContactUriOf(current, user, contact).c_str());

      sSPEvent record;
      InitChannelEvent(GetBoardIdForEvent(0), spanNo_, chanIndex_, &record);
      record.eventValue = SP_TELE_CALLPRESENT;
      uint8_t* info = record.data;
      SpPutAt<uint16_t>(info, spinfo::kAddressLength,
                        PutWide(info, spinfo::kAddress, 64, StripPlus(Text(&CSipCall::GetLocalUser, current))));
      // The caller is stripped of the US prefix, then of all pluses: "+15551234567" gives
      // "5551234567" with country code 0, and "15551234567" otherwise.
      const std::string caller = StripPlus(StripUsPrefix(Text(&CSipCall::GetRemoteUser, current), SpGetCountryCode()));
      SpPutAt<uint16_t>(info, spinfo::kCallingLength, PutWide(info, spinfo::kCalling, 64, caller));
      SpPutAt<int32_t>(info, kTrunkRemoteUserFlag, 1);
      // Unlike the SIP trunk, the local-address field carries the server address instead of the
      // call's destination IP.
      SpPutAt<uint32_t>(info, spinfo::kLocalAddr, rec.SIPSvrAddr);
      SpPutAt<uint16_t>(info, spinfo::kDisplayLength, PutWide(info, spinfo::kDisplay, spinfo::kDisplayChars,
                                                              Text(&CSipCall::GetRemoteDisplayName, current)));
      PutCommonPresentFields(info, current, evt);
      current->Proceeding(nullptr);
      SendRecord(&record);
      return 0;
    }
    case EV_CONNECT:
      // exchange sets alerted_ while reading it, so an ALERTED is sent at most once, and only
      // before a connect that came without any alert.
      if (alerted_.exchange(1) == 0) {
        sSPEvent record;
        InitChannelEvent(GetBoardIdForEvent(0), spanNo_, chanIndex_, &record);
        record.eventValue = SP_TELE_ALERTED;
        SendRecord(&record);
      }
      earlyMedia_ = 0;
      return CVexaSPSipTrkCtrl::OnSipEvent(evt);
    case EV_ALERTING:
      alerted_ = 1;
      // Once an alert with a session was reported, a later plain alert is not reported again.
      if (earlyMedia_ != 0) return 0;
      return CVexaSPSipTrkCtrl::OnSipEvent(evt);
    case EV_ALERT_SESSION: {
      if (current == nullptr) return 0;
      CSipSdp sdp;
      if (current->GetRemoteSdp(sdp) == -6) {
        SpLog("SIPPstnTRK(%s)::EV_ALERT_SESSION does not have SDP! Ignore!", GetName());
        return 0;
      }
      alerted_ = 1;
      // earlyMedia_ stays set until the connect clears it, and it suppresses plain EV_ALERTING in
      // the meantime.
      earlyMedia_ = 1;
      return CVexaSPSipTrkCtrl::OnSipEvent(evt);
    }
    default:
      return CVexaSPSipTrkCtrl::OnSipEvent(evt);
  }
}

// Each expiry runs on the timer thread and either re-registers or fully restarts registration
// through OnPstnRegTimer.
void CSipPstnTrkRegTimer::OnTimeout() { channel_->OnPstnRegTimer(); }
