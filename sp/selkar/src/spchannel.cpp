#include "spchannel.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/win/codepage.h"
#include "spctl.h"
#include "splog.h"
#include "spnotify.h"
#include "sprecord.h"
#include "spresource.h"
#include "spspan.h"
#include "sptables.h"

namespace {

// Runs an operation in a catch-all: a caught exception gives "Exception in TELE(name)::op" and
// SP_E_EXCEPTION.
template <class F>
HRESULT Guarded(const CVexaSPTeleControl* channel, const char* op, F f) {
  try {
    return f();
  } catch (...) {
    SpLog("Exception in TELE(%s)::%s", channel->GetName(), op);
    return SP_E_EXCEPTION;
  }
}

}  // namespace

int32_t SpMapToneId(int32_t serverToneId) {
  static const int32_t kMap[16] = {0, 1, 2, 10, 4, 5, 6, 7, 8, 3, 11, 12, 13, 14, 15, 9};
  return serverToneId >= 1 && serverToneId <= 15 ? kMap[serverToneId] : 0;
}

std::string SpDigitText(const char* digits) {
  std::string out;
  if (digits == nullptr) return out;
  const size_t n = strnlen(digits, kSpMaxDigitBytes);
  for (size_t i = 0; i < n; ++i)
    if (digits[i] != ',' && digits[i] != ' ') out += digits[i];
  return out;
}

std::string SpDigitText(const char16_t* digits) {
  if (digits == nullptr) return {};
  const std::string narrow = platform::win::Utf16ToAnsi(digits, kSpMaxDigitBytes);
  return SpDigitText(narrow.c_str());
}

void InitChannelEvent(int32_t boardId, int32_t span, int32_t channel, sSPEvent* record) {
  std::memset(record, 0, sizeof *record);
  record->boardId = boardId;
  record->span = span;
  record->channel = channel;
  record->eventClass = SP_EVCLASS_TELE;
}

HRESULT SendConfigModified(int32_t boardId, int32_t span, int32_t channel) {
  sSPEvent record;
  InitChannelEvent(boardId, span, channel, &record);
  record.eventValue = SP_TELE_CONFIG_MODIFIED;
  SpControlRef control;
  return control ? control->SendEvent(&record) : E_FAIL;
}

// ---- Construction ----

CVexaSPTeleControl::CVexaSPTeleControl(CVexaSPSpanControl* span, int32_t index, Bare) {
  try {
    InitMembers();
    chanIndex_ = index;
    span_ = span;
    if (span != nullptr) {
      span->GetBoardNumber(&boardNo_);
      span->GetSpanNumber(&spanNo_);
    }
    char name[32];
    std::snprintf(name, sizeof name, "(%d,%d)", spanNo_, chanIndex_);
    name_ = name;
  } catch (...) {
    SpLog("Exception in TELE::constructor");
  }
}

CVexaSPTeleControl::CVexaSPTeleControl(CVexaSPSpanControl* span, int32_t index)
    : CVexaSPTeleControl(span, index, Bare{}) {
  try {
    config_[0] = 1;
    config_[1] = 3;
    config_[2] = 2;
    SpLog("TELE(%s)::Constructor called", GetName());
    MakeResource();
  } catch (...) {
    SpLog("Exception in TELE::constructor");
  }
}

void CVexaSPTeleControl::MakeResource() {
  rsrc_ = new (std::nothrow) CVexaSPResourceControl(span_, chanIndex_, chanIndex_);
  if (rsrc_ == nullptr) SpLog("TELE(%s) Out of memory: m_pRsrc object", GetName());
}

void CVexaSPTeleControl::InitMembers() {
  codecKind_ = 199;
  curTone_ = 0;
  status_ = kSpChanStatusIdle;
  claim_ = 0;
  std::memset(errorText_, 0, sizeof errorText_);
  boardNo_ = spanNo_ = chanIndex_ = -1;
  span_ = nullptr;
  rsrc_ = nullptr;
}

CVexaSPTeleControl::~CVexaSPTeleControl() {
  try {
    SpLog("TELE(%s)::Destructor called", GetName());
    delete rsrc_;
    rsrc_ = nullptr;
  } catch (...) {
    SpLog("Exception in TELE(%s)::Destructor", GetName());
  }
}

CVexaSPSipTrkCtrl::CVexaSPSipTrkCtrl(CVexaSPSpanControl* span, int32_t index)
    : CVexaSPTeleControl(span, index, Bare{}) {
  try {
    status_ = kSpChanStatusIdle;
    config_[0] = 15;
    config_[1] = 3;
    config_[2] = 0;
    SpLog("SIPTRK(%s)::Constructor called", GetName());
    MakeResource();
  } catch (...) {
    SpLog("Exception in TELE::constructor");
  }
}

CVexaSPSipTrkCtrl::~CVexaSPSipTrkCtrl() = default;

CVexaSPSipPstnTrkCtrl::CVexaSPSipPstnTrkCtrl(CVexaSPSpanControl* span, int32_t index) : CVexaSPSipTrkCtrl(span, index) {
  SpLog("SIPPstnTRK(%s)::Constructor called", GetName());
  config_[2] = 8;
  config_[0] = 19;
  status_ = kSpChanStatusUnregistered;
}

CVexaSPSipPstnTrkCtrl::~CVexaSPSipPstnTrkCtrl() = default;

// ---- Queries ----

HRESULT CVexaSPTeleControl::GetStatus(int32_t* status) {
  return Guarded(this, "GetStatus", [&] {
    SpLog("TELE(%s)::GetStatus called, %d", GetName(), status_.load());
    if (status == nullptr) return E_INVALIDARG;
    *status = status_;
    return S_OK;
  });
}

HRESULT CVexaSPSipPstnTrkCtrl::GetStatus(int32_t* status) {
  try {
    SpPstnLog("PSTNTrk(%s)::GetStatus called", GetName());
    if (status == nullptr) return E_INVALIDARG;
    *status = status_;
    return S_OK;
  } catch (...) {
    SpLog("Exception in TELE(%s)::GetStatus", GetName());
    return SP_E_EXCEPTION;
  }
}

void CVexaSPSipPstnTrkCtrl::RestartPstnRegTimer(int32_t) {
  // No registration call exists before the trunk registers; nothing to re-arm.
}

HRESULT CVexaSPTeleControl::GetSpan(IVexaSPSpan** span) {
  return Guarded(this, "GetSpan", [&] {
    SpLog("TELE(%s)::GetSpan called", GetName());
    if (span == nullptr) return E_INVALIDARG;
    *span = span_;
    return S_OK;
  });
}

HRESULT CVexaSPTeleControl::GetChannelId(int32_t* id) {
  return Guarded(this, "GetChannelId", [&] {
    SpLog("TELE(%s)::GetChannelId called", GetName());
    if (id == nullptr) return E_INVALIDARG;
    *id = chanIndex_;
    return S_OK;
  });
}

HRESULT CVexaSPTeleControl::GetConfig(void* config) {
  return Guarded(this, "GetConfig", [&] {
    SpLog("TELE(%s)::GetConfig called", GetName());
    if (config == nullptr) return E_INVALIDARG;
    std::memcpy(config, config_, sizeof config_);
    return S_OK;
  });
}

HRESULT CVexaSPTeleControl::SetConfig(void*) {
  return Guarded(this, "SetConfig", [&] {
    SpLog("TELE(%s)::SetConfig called", GetName());
    return S_OK;
  });
}

HRESULT CVexaSPTeleControl::GetInfo(void* info) {
  return Guarded(this, "GetInfo", [&] {
    SpLog("TELE(%s)::GetInfo called", GetName());
    if (info == nullptr) return E_INVALIDARG;
    auto* r = static_cast<uint8_t*>(info);
    std::memset(r, 0, kSpChannelInfoSize);
    r[4] = 1;
    SpPutAt<int32_t>(r, 76, chanIndex_);
    const int32_t fixed[6] = {5, 11, 12, 13, 14, 15};
    std::memcpy(r + 84, fixed, sizeof fixed);
    SpPutAt<int32_t>(r, 344, status_);
    SpPutAt<int32_t>(r, 348, 16);
    // 356 would point at the configuration block; no address crosses to the server (0).
    return S_OK;
  });
}

HRESULT CVexaSPTeleControl::SetInfo(void*) {
  SpLog("TELE(%s)::Setinfo called", GetName());
  return S_OK;
}

HRESULT CVexaSPTeleControl::GetAssociatedResource(IVexaSPResource** resource) {
  return Guarded(this, "GetAssociatedResource", [&] {
    SpLog("TELE(%s)::GetAssociatedResource called", GetName());
    if (resource == nullptr) return E_INVALIDARG;
    *resource = rsrc_;
    return S_OK;
  });
}

HRESULT CVexaSPTeleControl::GetCallerId(void*, void*) {
  SpLog("TELE::GetCallerId called: E_NOTIMPL");
  return E_NOTIMPL;
}

HRESULT CVexaSPTeleControl::SetCallerId(void*) {
  SpLog("TELE::SetCallerId called: E_NOTIMPL");
  return E_NOTIMPL;
}

HRESULT CVexaSPTeleControl::GetPSNumber(void*) {
  SpLog("TELE::GetPSNumber called: E_NOTIMPL");
  return E_NOTIMPL;
}

HRESULT CVexaSPTeleControl::SetPSNumber(void*) {
  SpLog("TELE::SetPSNumber called: E_NOTIMPL");
  return E_NOTIMPL;
}

HRESULT CVexaSPTeleControl::AbortCommand(int32_t) {
  return Guarded(this, "AbortCommand", [&] {
    SpLog("TELE(%s)::AbortCommand called", GetName());
    return S_OK;
  });
}

HRESULT CVexaSPTeleControl::OutOfService(int32_t) {
  return Guarded(this, "OutOfService", [&] {
    SpLog("TELE(%s)::OutOfService called", GetName());
    if (status_ == kSpChanStatusBusy) return SP_E_BUSY;
    status_ = kSpChanStatusOutOfService;
    return S_OK;
  });
}

HRESULT CVexaSPTeleControl::ConnectChannel(int32_t, int32_t a, int32_t b) {
  SpLog("TELE(%s)::ConnectChannel to (%d,%d) [Dummy! As VexaConnect will handle this]", GetName(), a, b);
  return S_OK;
}

HRESULT CVexaSPTeleControl::SendCallProgressCode(void*, void*) {
  SpLog("TELE::SendCallProgressCode called: E_NOTIMPL");
  return E_NOTIMPL;
}

HRESULT CVexaSPTeleControl::ConnectMVIPTDM(void*, void*) {
  SpLog("TELE(%s)::ConnectMVIPTDM called", GetName());
  return S_OK;
}

HRESULT CVexaSPTeleControl::DisconnectMVIPTDM(void*, void*) {
  return Guarded(this, "DisconnectMVIPTDM", [&] {
    SpLog("TELE(%s)::DisconnectMVIPTDM called", GetName());
    return S_OK;
  });
}

HRESULT CVexaSPTeleControl::GetErrorString(uint32_t length, char16_t* buffer) {
  return Guarded(this, "GetErrorString", [&] {
    SpLog("TELE(%s)::GetErrorString called", GetName());
    if (buffer == nullptr) return E_INVALIDARG;
    SpCopyErrorText(errorText_, length, buffer);  // cut to fit, always terminated
    return S_OK;
  });
}

HRESULT CVexaSPTeleControl::NotifyChannelEvent(void*, void*, void*) {
  SpLog("TELE(%s)::NotifyChannelEvent called", GetName());
  return E_NOTIMPL;
}

// ---- Tones and digits ----

HRESULT CVexaSPTeleControl::PlayTone(int32_t, int32_t) {
  if (IsTrunk() || !SipExtChanTbl().IsSupportInfoCall(chanIndex_)) return S_OK;
  // The phone takes INFO control messages, but no INFO dialog can be opened to it yet.
  return SP_E_NO_CALL;
}

HRESULT CVexaSPTeleControl::StopTone() {
  if (IsTrunk() || !SipExtChanTbl().IsSupportInfoCall(chanIndex_) || curTone_ == 0) return S_OK;
  return SP_E_NO_CALL;
}

HRESULT CVexaSPTeleControl::DialDigits(const char16_t* digits) {
  return DialDigitText(SpDigitText(digits).c_str());
}

HRESULT CVexaSPTeleControl::DialDigitText(const char* digits) {
  // The digits go into the channel's SIP call; no call is bound to a channel yet.
  [[maybe_unused]] const std::string text = SpDigitText(digits);
  SpLog("TELE(%s)::Error! DialDigits called, m_pCurSipCall == NULL", GetName());
  return S_OK;
}

int32_t CVexaSPTeleControl::MWINotify(const void*) {
  SpLog("TELE(%s)::MWINotify called", GetName());
  return 0;
}

int32_t CVexaSPTeleControl::ReleaseInfoCall(bool) { return 0; }

void CVexaSPTeleControl::ReleaseNotifierCall() {}

// ---- Verbs of the call classes, not here yet ----

HRESULT CVexaSPTeleControl::Reset() { return E_NOTIMPL; }
HRESULT CVexaSPTeleControl::InService() { return E_NOTIMPL; }
HRESULT CVexaSPTeleControl::Ring(int32_t, int32_t, void*) { return E_NOTIMPL; }
HRESULT CVexaSPTeleControl::StopRing() { return E_NOTIMPL; }
HRESULT CVexaSPTeleControl::MWIControl(int32_t, int32_t, int32_t) { return E_NOTIMPL; }
HRESULT CVexaSPTeleControl::Alerted(void*) { return E_NOTIMPL; }
HRESULT CVexaSPTeleControl::ReleaseCall(int32_t) { return E_NOTIMPL; }
HRESULT CVexaSPTeleControl::PlaceCall(void*) { return E_NOTIMPL; }
HRESULT CVexaSPTeleControl::AnswerCall(void*) { return E_NOTIMPL; }
HRESULT CVexaSPTeleControl::RejectCall(int32_t) { return E_NOTIMPL; }
HRESULT CVexaSPTeleControl::ProceedCall(void*) { return E_NOTIMPL; }
HRESULT CVexaSPTeleControl::DisconnectChannel(int32_t, int32_t) { return E_NOTIMPL; }
HRESULT CVexaSPTeleControl::GetDevSpecificData(uint32_t, uint32_t, uint32_t*, void*) { return E_NOTIMPL; }
HRESULT CVexaSPTeleControl::SetDevSpecificData(uint32_t, uint32_t, void*) { return E_NOTIMPL; }
HRESULT CVexaSPTeleControl::GetChannelRTPInfo(void*) { return E_NOTIMPL; }
HRESULT CVexaSPTeleControl::RedundantSipCall(int32_t, uint32_t, void*) { return E_NOTIMPL; }
