/*
 * Implements the VoIP manager behind the exports. CCallMgr keeps mute and display text and hands
 * ring and tone requests to its players; CSIPCallMgr builds the SIP stack from environment
 * settings, makes the one line and turns host requests into events posted to that line. The stack
 * calls back through CreateCall to build each softphone call, wired to the manager's link and
 * addresses. CreateVoIPManager opens the SIP log and starts a manager; the core keeps it in a
 * process-wide slot where ManagerRef counts users and TakeManager waits for that count to reach
 * zero before handing the manager back for destruction.
 */
#include "CallMgr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AAssert.h"
#include "CantivoMgr.h"
#include "CantivoSettings.h"
#include "NetUtil.h"
#include "SipKeepAlive.h"
#include "SipProfile.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "platform/win/int_text.h"

// ---------------------------------------------------------------------------------------------
// CCallMgr

CCallMgr::CCallMgr(std::unique_ptr<cantivo::ICallPlayers> players)
    : players_(players != nullptr ? std::move(players) : cantivo::SoftphoneMedia().CreatePlayers(this)) {}

CCallMgr::~CCallMgr() = default;

int32_t CCallMgr::SetMute(int32_t mute) {
  // Relaxed order is enough: mute is a single word that IsMuted reads on its own, with no other
  // data published alongside it.
  mute_.store(mute, std::memory_order_relaxed);
  return 0;
}

int32_t CCallMgr::GetMute(int32_t* mute) {
  // A null out-pointer is ignored and the call still reports success.
  if (mute != nullptr) *mute = mute_.load(std::memory_order_relaxed);
  return 0;
}

int32_t CCallMgr::SetDisplayName(const char* text) {
  // The lock keeps GetDisplayName from copying the string while it is being reassigned.
  std::lock_guard<std::mutex> lock(textMu_);
  displayText_ = text != nullptr ? text : "";
  return 0;
}

std::string CCallMgr::GetDisplayName() {
  std::lock_guard<std::mutex> lock(textMu_);
  return displayText_;
}

// The line reaches this through OnCallEvent; the payload passes on unchanged under code
// CANTIVO_NOTIFY_CALL and the notifier's result is returned.
int32_t CCallMgr::HandleEvent(const int32_t payload[12]) {
  platform::win::WriteDebugOutput("CCallMgr::HandleEvent is called \r\n");
  return CantivoNotify(CANTIVO_NOTIFY_CALL, payload);
}

// Without players each request does nothing and reports 0.
int32_t CCallMgr::Ring(int32_t start) { return players_ != nullptr ? players_->Ring(start) : 0; }

int32_t CCallMgr::PlayTone(int32_t toneId, int32_t repeat) {
  return players_ != nullptr ? players_->PlayTone(toneId, repeat) : 0;
}

int32_t CCallMgr::StopPlayers() { return players_ != nullptr ? players_->StopPlayers() : 0; }

// ---------------------------------------------------------------------------------------------
// CSIPCallMgr

namespace {

// Unset, empty, non-numeric or out-of-range text gives the fallback: "70000" and "-1" fall back,
// while "0" is kept as port 0.
uint16_t PortSetting(const char* name, uint16_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || text[0] == '\0') return fallback;
  int32_t value = 0;
  if (platform::win::ParseInt32(text, value) != platform::win::IntParse::kOk || value < 0 || value > 65535)
    return fallback;
  return static_cast<uint16_t>(value);
}

// A positive number of milliseconds, else `fallback`.
uint32_t MsSetting(const char* name, uint32_t fallback) {
  // Zero and negative values fall back as well, so "0" and "-5" both give `fallback`.
  const char* text = std::getenv(name);
  int32_t value = 0;
  if (text == nullptr || platform::win::ParseInt32(text, value) != platform::win::IntParse::kOk || value <= 0)
    return fallback;
  return static_cast<uint32_t>(value);
}

// The softphone's build of the SIP stack, chosen before the stack is made: its constructor reads
// the settings of that build (the REGISTER form).
const SipServerSettings& WithSoftphoneProfile(const SipServerSettings& settings) {
  // Runs inside the constructor's initializer list, before sipMan_ is built, because the stack's
  // constructor reads the build profile; it returns its argument unchanged so it can sit in that
  // list.
  SipSetBuildProfile(SipBuildProfile::kSoftphone);
  NetSetTableMaxAge(30000);
  return settings;
}

}  // namespace

// Only text that inet_pton accepts as a dotted IPv4 address replaces the default bind address; a
// malformed one is ignored.
SipServerSettings CantivoSipSettings() {
  SipServerSettings s;
  if (const char* addr = std::getenv("VX_CANTIVO_SIP_ADDR")) {
    in_addr a{};
    // s_addr is already in network byte order, the form BindAddress reports.
    if (inet_pton(AF_INET, addr, &a) == 1) s.bindAddr = a.s_addr;
  }
  s.port0 = PortSetting("VX_CANTIVO_SIP_PORT", 5060);
  s.port1 = PortSetting("VX_CANTIVO_SIP_PORT2", 10060);
  s.registrarPort = PortSetting("VX_CANTIVO_REGISTRAR_PORT", 10060);
  s.registerResendMs = MsSetting("VX_CANTIVO_REGISTER_RESEND_MS", CSipReTransTimer::kIntervalMs);
  return s;
}

CSIPCallMgr::CSIPCallMgr(const SipServerSettings& settings, std::unique_ptr<cantivo::ICallPlayers> players)
    : CCallMgr(std::move(players)),
      sipMan_(WithSoftphoneProfile(settings), this),
      bindAddr_(settings.bindAddr) {}

// Release ends the line while the stack is still running; Shutdown then stops the stack's threads
// before the SIP log is closed under them.
CSIPCallMgr::~CSIPCallMgr() {
  Release();
  // The stack's threads end before its calls go; its log closes once nothing writes to it.
  sipMan_.Shutdown();
  cantivo::CloseSipLog();
}

// Only 0 makes and starts the line; -3 is only logged, while -1 and any other non-zero code also
// assert. The code is returned so CreateVoIPManager discards the manager on any non-zero value.
int32_t CSIPCallMgr::Init() {
  cantivo::Log("Begin to Init VoIP in CSIPCallMgr.");
  cantivo::Log("Begin to Init in SIPLib.");
  const int32_t rc = sipMan_.Init();
  if (rc == 0) {
    MakeLine(true);
  } else if (rc == -3) {
    cantivo::Log("Err in SIPLib! Open sock error when init CSipCallManager!");
  } else if (rc == -1) {
    AAssert("CSipCallManager inited twice");
    cantivo::Log("Err in SIPLib! CSipCallManager inited twice!");
  } else {
    AAssert("CSipCallManager init");
    cantivo::Log("Err in SIPLib! Unknown error when init CSipCallManager, rc=%d!", rc);
  }
  return rc;
}

CSipLine* CSIPCallMgr::MakeLine(bool start) {
  ILineHost& host = *this;
  // Replacing line_ destroys any earlier line; link_ is then pointed at the new one, so calls that
  // CreateCall builds with link_ reach this line.
  line_ = std::make_unique<CSipLine>(0, host);
  link_.Attach(line_.get());
  if (start) line_->Start();
  return line_.get();
}

int32_t CSIPCallMgr::Release() {
  // Runs once: the destructor calls it again, and that second call returns 0 at once.
  if (released_) return 0;
  released_ = true;
  try {
    cantivo::Log("Try to release VoIP in CSIPCallMgr.");
    if (line_ != nullptr) {
      // The line gets a fixed kReleaseWaitMs (1000 ms) to end its call after the terminate event;
      // nothing confirms that it did.
      line_->PostEvent(new CLineEvt(EV_CALL_TERMINATE));
      platform::win::CurrentClock().SleepMs(kReleaseWaitMs);
      cantivo::Log("Try to terminate line thread.");
      // No call reaches the line from here; then it ends.
      link_.Detach();
      line_.reset();
    }
    cantivo::Log("Flush SipMan log file.");
  } catch (...) {
    cantivo::Log("Exception occurs when release VoIP.");
  }
  return 0;
}

// Before Init or after Release there is no line and the state reads as ST_INIT, so MakeCall and
// Answer refuse.
int32_t CSIPCallMgr::LineState() { return line_ != nullptr ? line_->GetState() : CSipLine::ST_INIT; }

// The call id is not used: the single line goes on-hook whatever call it holds; without a line
// nothing happens and 0 is returned.
int32_t CSIPCallMgr::Drop(int32_t) {
  if (line_ != nullptr) line_->PostEvent(new CLineEvt(EV_ON_HOOK));
  return 0;
}

int32_t CSIPCallMgr::MakeCall(const char* number) {
  const int32_t state = LineState();
  if (state != CSipLine::ST_IDLE) {
    cantivo::Log("ERROR! MakeCall failed because my line state is not IDLE(state=%s).",
                 CSipLine::StateName(state));
    return E_FAIL;
  }
  // The digit field holds the number, the "#" and a terminator.
  const char* text = number != nullptr ? number : "";
  // strnlen stops at the field size, so an unterminated or overlong number is measured only up to
  // that bound; for a field of N bytes at most N-2 characters pass, leaving room for "#" and the
  // terminator.
  const size_t length = strnlen(text, sizeof(CLineDigitEvt::digits));
  if (length > sizeof(CLineDigitEvt::digits) - 2) {
    cantivo::Log("ERROR! MakeCall refused: the number is longer than %d characters.",
                 static_cast<int>(sizeof(CLineDigitEvt::digits) - 2));
    return E_FAIL;
  }
  // The line receives off-hook and then the number with "#" appended, e.g. "1234" is sent as
  // "1234#".
  line_->PostEvent(new CLineEvt(EV_OFF_HOOK));
  auto* digits = new CLineDigitEvt();
  std::snprintf(digits->digits, sizeof digits->digits, "%s#", text);
  line_->PostEvent(digits);
  return 0;
}

int32_t CSIPCallMgr::Answer(int32_t) {
  const int32_t state = LineState();
  if (state != CSipLine::ST_RINGING) {
    cantivo::Log("ERROR! AnswerCall failed because there is no any call in my line(state=%s).",
                 CSipLine::StateName(state));
    return E_FAIL;
  }
  line_->PostEvent(new CLineEvt(EV_OFF_HOOK));
  return 0;
}

int32_t CSIPCallMgr::SendDigits(const char* digits, int32_t count) {
  // Without a line the digits are dropped and 0 is still returned; null digits or a count of 0 or
  // less post a digits event with nothing copied.
  if (line_ == nullptr) return 0;
  auto* evt = new CLineDigitEvt();
  evt->bLocal = 1;
  if (digits != nullptr && count > 0) {
    // At most the field size minus one byte is copied, and never past a terminator within count;
    // e.g. count 5 with "12" copies 2 bytes.
    const size_t limit = std::min(static_cast<size_t>(count), sizeof evt->digits - 1);
    std::memcpy(evt->digits, digits, strnlen(digits, limit));
  }
  line_->PostEvent(evt);
  return 0;
}

int32_t CSIPCallMgr::SetEcho(int32_t enable, int32_t threshold) {
  // Only stored; the line and media read these values, nothing is pushed to them here.
  echoEnable_.store(enable, std::memory_order_relaxed);
  echoThreshold_.store(threshold, std::memory_order_relaxed);
  return 0;
}

int32_t CSIPCallMgr::GetEcho(int32_t* enable, int32_t* threshold) {
  if (enable != nullptr) *enable = echoEnable_.load(std::memory_order_relaxed);
  if (threshold != nullptr) *threshold = echoThreshold_.load(std::memory_order_relaxed);
  return 0;
}

// Text of the form "user@display" is split at the first '@': "100@Front Desk" sets user "100" and
// display "Front Desk"; without '@' only the user name is set. The whole unsplit text is still
// kept by the base for GetDisplayName.
int32_t CSIPCallMgr::SetDisplayName(const char* text) {
  const std::string whole = text != nullptr ? text : "";
  if (line_ != nullptr) {
    const size_t at = whole.find('@');
    if (at != std::string::npos) {
      line_->SetUserName(whole.substr(0, at));
      line_->SetDisplayName(whole.substr(at + 1));
    } else {
      line_->SetUserName(whole);
    }
  }
  return CCallMgr::SetDisplayName(whole.c_str());
}

int32_t CSIPCallMgr::AllocateLineCall(CSipCall** out) { return sipMan_.AllocateCall(out, nullptr); }

// RTP ports rotate only while the keep-alive is running and the flag that DLLSIPKARegister set is
// non-zero.
bool CSIPCallMgr::RotatesRtpPorts() {
  CSipKeepAlive& ka = KeepAlive();
  return ka.IsRunning() != 0 && ka.GetFlag() != 0;
}

// The SIP stack calls this through SipManagerImpl for each new call; the context carries the line
// link, this manager in both roles, the keep-alive's server as PBX address and the stack's bind
// address and first port.
CSipCall* CSIPCallMgr::CreateCall(CCallParam* param) {
  cantivo::CallFactoryContext ctx;
  ctx.link = &link_;
  ctx.manager = this;
  ctx.callMgr = this;
  ctx.pbxAddr = KeepAlive().ServerAddr();
  ctx.localAddr = bindAddr_;
  ctx.localPort = sipMan_.LocalPortOf(0);
  return cantivo::CreateSoftphoneCall(param, ctx);
}

// ---------------------------------------------------------------------------------------------
// CreateVoIPManager

std::unique_ptr<CSIPCallMgr> CreateVoIPManager() {
  // The log opens before the manager so the stack's construction and Init can write to it; when
  // Init fails the manager is destroyed here, and its destructor closes the log again.
  cantivo::OpenSipLog();
  auto mgr = std::make_unique<CSIPCallMgr>(CantivoSipSettings());
  if (mgr->Init() != 0) return nullptr;
  return mgr;
}

// ---------------------------------------------------------------------------------------------
// The core's manager

namespace cantivo {

namespace {

// Allocated once by Slot and never deleted, so the slot still exists if a ManagerRef is made or
// dropped during static destruction.
struct ManagerSlot {
  std::mutex mu;
  std::condition_variable released;
  CSIPCallMgr* mgr = nullptr;
  // The number of live ManagerRefs that hold a non-null manager; TakeManager waits for it to reach
  // 0.
  int32_t users = 0;
};

ManagerSlot& Slot() {
  static ManagerSlot* slot = new ManagerSlot();
  return *slot;
}

}  // namespace

ManagerRef::ManagerRef() {
  ManagerSlot& s = Slot();
  std::lock_guard<std::mutex> lock(s.mu);
  // A ref made while no manager is installed holds null and does not count, so its destructor
  // leaves users alone.
  mgr_ = s.mgr;
  if (mgr_ != nullptr) ++s.users;
}

ManagerRef::~ManagerRef() {
  if (mgr_ == nullptr) return;
  ManagerSlot& s = Slot();
  std::lock_guard<std::mutex> lock(s.mu);
  // Only the last holder wakes TakeManager; the pointer is read under the lock but used outside
  // it, and TakeManager cannot return, so the manager is not destroyed, while any count remains.
  if (--s.users == 0) s.released.notify_all();
}

bool HasManager() {
  ManagerSlot& s = Slot();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.mgr != nullptr;
}

void InstallManager(std::unique_ptr<CSIPCallMgr> mgr) {
  ManagerSlot& s = Slot();
  std::lock_guard<std::mutex> lock(s.mu);
  // An install while a manager is present keeps the old one; the new manager is destroyed when
  // `mgr` goes out of scope.
  if (s.mgr == nullptr) s.mgr = mgr.release();
}

std::unique_ptr<CSIPCallMgr> TakeManager() {
  ManagerSlot& s = Slot();
  std::unique_lock<std::mutex> lock(s.mu);
  // Clearing s.mgr before the wait means any ManagerRef made from here gets null; the wait drops
  // the lock while blocked so existing refs can count down. With no manager and no users it
  // returns null at once.
  std::unique_ptr<CSIPCallMgr> out(s.mgr);
  s.mgr = nullptr;
  // Users still inside an operation finish it; none can start one now.
  s.released.wait(lock, [&] { return s.users == 0; });
  return out;
}

}  // namespace cantivo
