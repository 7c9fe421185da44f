/*
 * Runs one telephony channel of a span over SIP: the server's verbs (Ring, PlaceCall, AnswerCall,
 * ReleaseCall, digits, tones) become operations on the channel's current SIP call. The call
 * stack's events come back through OnSipEvent and are turned into sSPEvent records for the server
 * control. A channel holds at most one current call under callLock_, an info call for tones under
 * infoLock_, and a notifier call for subscriptions under notifierLock_. releaseLock_ guards the
 * claim and is taken before callLock_ wherever both are needed. TryOccupy must succeed before a
 * call is started, and released calls are handed back through LetGo and UnlockByApp. Timers for
 * ringing, keep-alive, registration and subscription expiry call back into the channel, and g_live
 * lets events reach a channel only while it exists.
 */
#include "spchannel.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <shared_mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ATimer.h"
#include "LineEvt.h"
#include "SipLog.h"
#include "SipSdp.h"
#include "spbgreq.h"
#include "spchanutil.h"
#include "selkar/vexaspmedia.h"
#include "spcalls.h"
#include "spchanutil.h"
#include "spevent.h"
#include "spiprange.h"
#include "spsipcallman.h"
#include "sptimers.h"

#include "platform/win/codepage.h"
#include "spctl.h"
#include "splog.h"
#include "spnotify.h"
#include "sprecord.h"
#include "spresource.h"
#include "spspan.h"
#include "sptables.h"

using namespace spchan;

namespace {

// The channels that exist: a SIP call's event reaches its channel only while it is listed, and a
// channel's destruction waits for the deliveries under way.
std::shared_mutex g_liveMu;
// Holds addresses only: in this file a listed pointer is compared, never dereferenced. A channel
// is listed from the start of its constructor to the start of its destructor.
std::unordered_set<const CVexaSPTeleControl*> g_live;

}  // namespace

bool SpWithLiveChannel(const CVexaSPTeleControl* channel, const std::function<void()>& f) {
  // A delivery inside a delivery (a call operation that reports at once) already holds the list.
  thread_local int depth = 0;
  std::shared_lock<std::shared_mutex> g(g_liveMu, std::defer_lock);
  // Only the outermost delivery on a thread takes the shared lock, because std::shared_mutex may
  // not be locked twice by one thread; inner deliveries rely on the outer hold.
  if (depth == 0) g.lock();
  // A null or unlisted channel returns false without running f, so the caller knows the event went
  // nowhere.
  if (channel == nullptr || g_live.count(channel) == 0) return false;
  ++depth;
  // The depth is restored on both paths, so a throwing handler does not leave later deliveries on
  // this thread skipping the lock.
  try {
    f();
  } catch (...) {
    --depth;
    throw;
  }
  --depth;
  return true;
}

// Server tone ids 1 to 15 are looked up in kMap; 0, negatives and anything above 15 give 0, so
// kMap[0] is never read.
int32_t SpMapToneId(int32_t serverToneId) {
  static const int32_t kMap[16] = {0, 1, 2, 10, 4, 5, 6, 7, 8, 3, 11, 12, 13, 14, 15, 9};
  return serverToneId >= 1 && serverToneId <= 15 ? kMap[serverToneId] : 0;
}

// Drops commas and spaces: "1, 2 3" becomes "123". strnlen stops at kSpMaxDigitBytes, so an
// unterminated buffer is still bounded; null gives an empty string.
std::string SpDigitText(const char* digits) {
  std::string out;
  if (digits == nullptr) return out;
  const size_t n = strnlen(digits, kSpMaxDigitBytes);
  for (size_t i = 0; i < n; ++i)
    if (digits[i] != ',' && digits[i] != ' ') out += digits[i];
  return out;
}

// The UTF-16 text is narrowed under the same byte cap, then cleaned by the narrow overload.
std::string SpDigitText(const char16_t* digits) {
  if (digits == nullptr) return {};
  const std::string narrow = platform::win::Utf16ToAnsi(digits, kSpMaxDigitBytes);
  return SpDigitText(narrow.c_str());
}

void InitChannelEvent(int32_t boardId, int32_t span, int32_t channel, sSPEvent* record) {
  // The whole record is zeroed first, so every field a caller leaves unset reads as zero,
  // including text fields written without a terminator.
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
  // Without a server control nothing is sent and E_FAIL is returned.
  return control ? control->SendEvent(&record) : E_FAIL;
}

int32_t SpExpiryPeriod(int32_t expires, int32_t extra) {
  // The sum is computed in 64 bits and clamped, so a huge Expires cannot wrap. 3600 plus 20 gives
  // 3620, and INT32_MAX plus 20 gives INT32_MAX. Negative sums are not raised.
  return static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(expires) + extra, INT32_MAX));
}

// ---- Construction ----

CVexaSPTeleControl::CVexaSPTeleControl(CVexaSPSpanControl* span, int32_t index, Bare) {
  {
    std::unique_lock<std::shared_mutex> g(g_liveMu);
    // The channel is listed before any member is set, and the lock is held only for the insert.
    g_live.insert(this);
  }
  try {
    // InitMembers sets the indices to -1, and they are overwritten afterwards. With no span, the
    // board and span numbers stay -1.
    InitMembers();
    chanIndex_ = index;
    span_ = span;
    if (span != nullptr) {
      span->GetBoardNumber(&boardNo_);
      span->GetSpanNumber(&spanNo_);
    }
    char name[32];
    // The log name is "(span,channel)": span 1, channel 5 gives "(1,5)".
    std::snprintf(name, sizeof name, "(%d,%d)", spanNo_, chanIndex_);
    name_ = name;
  } catch (...) {
    // Exceptions are logged and swallowed, so the object exists even when set-up stopped part way.
    SpLog("Exception in TELE::constructor");
  }
}

// Adds what the bare constructor leaves out: the configuration words, every timer (extension true)
// and the resource.
CVexaSPTeleControl::CVexaSPTeleControl(CVexaSPSpanControl* span, int32_t index)
    : CVexaSPTeleControl(span, index, Bare{}) {
  try {
    config_[0] = 1;
    config_[1] = 3;
    config_[2] = 2;
    MakeTimers(true);
    SpLog("TELE(%s)::Constructor called", GetName());
    MakeResource();
  } catch (...) {
    SpLog("Exception in TELE::constructor");
  }
}

void CVexaSPTeleControl::MakeResource() {
  // Uses nothrow new: on failure rsrc_ stays null, and GetAssociatedResource hands that null out
  // as it is.
  rsrc_ = new (std::nothrow) CVexaSPResourceControl(span_, chanIndex_, chanIndex_);
  if (rsrc_ == nullptr) SpLog("TELE(%s) Out of memory: m_pRsrc object", GetName());
}

void CVexaSPTeleControl::InitMembers() {
  // SpCodecKindName calls 199 CODEC_NULL; release paths put the kind back to it.
  codecKind_ = 199;
  curTone_ = 0;
  status_ = kSpChanStatusIdle;
  claim_ = 0;
  std::memset(errorText_, 0, sizeof errorText_);
  ClearRtpInfo();
  boardNo_ = spanNo_ = chanIndex_ = -1;
  span_ = nullptr;
  rsrc_ = nullptr;
}

CVexaSPTeleControl::~CVexaSPTeleControl() {
  {
    // The channel is unlisted first, under the exclusive lock. This waits for deliveries running
    // on other threads and blocks new ones before any member is torn down.
    std::unique_lock<std::shared_mutex> g(g_liveMu);
    g_live.erase(this);
  }
  try {
    SpLog("TELE(%s)::Destructor called", GetName());
    delete rsrc_;
    rsrc_ = nullptr;
    // The timers go to the timer thread for deletion, once none of them runs for this channel.
    for (CSpTimer* t : std::initializer_list<CSpTimer*>{ringTimer_, keepAliveTimer_, regExpireTimer_, regCancelTimer_,
                                                        subExpireTimer_, delayList_, redirectTimer_})
      if (t != nullptr) t->Drop();
    // The calls must not keep reaching a channel that is gone. An incoming call nobody answered
    // yet is answered 503 (nobody will now), and the stack ends it once its caller has heard that.
    CSPSipCall* current = TakeCurSipCall();
    // The current call goes through TakeCurSipCall, so it is marked let-go under callLock_. The
    // info and notifier pointers are cleared as they are read.
    for (CSPSipCall* call :
         {current, std::exchange(infoCall_, nullptr), std::exchange(notifierCall_, nullptr)}) {
      if (call == nullptr) continue;
      // The call is detached first, so its later events no longer name this channel.
      call->SetChannel(nullptr);
      call->LetGo();
      bool refused = false;
      if (call == current) {
        CAAutoLock lock(call);
        // A 503 is sent only for an incoming call (direction 1) with no final INVITE status. The
        // decision is made under the call's lock, against a CANCEL being handled.
        refused = call->GetCallDirection() == 1 && call->GetInviteFinalStatus() == 0 &&
                  call->RejectCall(503, nullptr) == 0;
      }
      // Every other call, and an incoming one whose 503 could not be sent, is marked destroyed at
      // once.
      if (!refused) call->MarkCallDestroyed();
      // Ends the hold the channel took with LockByApp when it adopted the call.
      call->UnlockByApp();
    }
  } catch (...) {
    SpLog("Exception in TELE(%s)::Destructor", GetName());
  }
}

// ---- Queries ----

HRESULT CVexaSPTeleControl::GetStatus(int32_t* status) {
  return Guarded(this, "GetStatus", [&] {
    SpLog("TELE(%s)::GetStatus called, %d", GetName(), status_.load());
    if (status == nullptr) return E_INVALIDARG;
    *status = status_;
    return S_OK;
  });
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

// The block is ignored: config_ keeps its constructor values.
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
    // Fills a fixed layout of kSpChannelInfoSize bytes: byte 4 is 1, the channel index sits at 76,
    // six fixed int32 values fill bytes 84 to 107, the status is at 344 and 16 at 348. Every other
    // byte is zero.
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
    // Refused while a call holds the channel. From any other status, idle or unregistered
    // included, the channel goes out of service until InService.
    if (status_ == kSpChanStatusBusy) return SP_E_BUSY;
    status_ = kSpChanStatusOutOfService;
    return S_OK;
  });
}

HRESULT CVexaSPTeleControl::ConnectChannel(int32_t, int32_t a, int32_t b) {
  // Only logs the two channel numbers; nothing is connected here.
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

// ---- Maps ----

int32_t SpDigitCode(char digit) {
  // Examples: '5' gives 5, '0' gives 10, '#' gives 12, 'D' gives 16. Lowercase letters and every
  // other character give 0.
  if (digit >= '1' && digit <= '9') return digit - '0';
  switch (digit) {
    case '0': return 10;
    case '*': return 11;
    case '#': return 12;
    case 'A': return 13;
    case 'B': return 14;
    case 'C': return 15;
    case 'D': return 16;
    default: return 0;
  }
}

int32_t SpCodecKindToPayload(int32_t kind) {
  // Maps a codec kind to its static RTP payload by the names SpCodecKindName gives: A-law 8,
  // G.723.1 4, G.729 18. The mu-law kind and every unlisted kind give 0, the mu-law payload.
  switch (kind) {
    case 2: return 8;
    case 9: return 4;
    case 11: return 18;
    default: return 0;  // 4 (mu-law), 12, 15, 16 and any other
  }
}

int32_t SpPayloadToCodecKind(int32_t payload) {
  // The inverse for the four payloads. 0 gives kind 4, so mu-law survives a round trip; an unknown
  // payload gives 199.
  switch (payload) {
    case 0: return 4;
    case 4: return 9;
    case 8: return 2;
    case 18: return 11;
    default: return 199;
  }
}

const char* SpCodecKindName(int32_t kind) {
  switch (kind) {
    case 2: return "G711ALAW64K";
    case 4: return "G711ULAW64K";
    case 9: return "G7231";
    case 11: return "G729";
    case 12: return "G729A";
    case 15: return "G729B";
    case 16: return "G729_AB";
    case 100: return "ANY";
    case 199: return "CODEC_NULL";
    default: return "???";
  }
}

int32_t SpTerminateRecord(int32_t status, bool trunkSpan, int32_t* cause) {
  *cause = 0;
  // Examples: 486 gives REJECTED with cause 17. 404, 480 or 6000 give REJECTED with cause 18.
  // Anything else, including -1, gives RELEASE on a trunk span and ONHOOK otherwise, with cause 0.
  if (status == 486) {
    *cause = 17;
    return SP_TELE_REJECTED;
  }
  if (status == 404 || status == 480 || status == 6000) {
    *cause = 18;
    return SP_TELE_REJECTED;
  }
  return trunkSpan ? SP_TELE_RELEASE : SP_TELE_ONHOOK;
}

namespace spchan {

// How long AnswerCall waits for the answered call to reach ST_CONNECTED.
constexpr uint32_t kAnswerWaitMs = 5000;
// The same kind of wait, for the info call placed by ReInitInfoCallObj.
constexpr uint32_t kInfoCallWaitMs = 3000;
// In milliseconds, because it is passed straight to the timer's Start rather than through
// StartTimer's seconds.
constexpr int32_t kRegExpireBusyRetryMs = 30000;
// Fallback ports for ServerPort when the manager reports 0: index 1 gets kPortNat, every other
// index kPortSip.
constexpr uint16_t kPortSip = 5060;
constexpr uint16_t kPortNat = 10060;
// Kept in host order; SendAnswer applies htons before putting it in the description.
constexpr uint16_t kAnswerMediaPort = 10062;
// The gap between successive out-of-band digits that OnDigits queues.
constexpr uint32_t kDigitSpacingMs = 250;
constexpr uint32_t kAllowWithInfo = 63;

// G.723.1 Annex A and G.729 Annex B flags, shared by all channels.
std::atomic<uint8_t> g_g723AnnexA{0};
// Read whenever an offer or answer is built, so a change affects only later descriptions.
std::atomic<uint8_t> g_g729AnnexB{1};

void SetAnnexFlags(bool g723AnnexA, bool g729AnnexB) {
  // Stored as 0 or 1 in atomics, so channels reading them on other threads see one value or the
  // other.
  g_g723AnnexA = g723AnnexA ? 1 : 0;
  g_g729AnnexB = g729AnnexB ? 1 : 0;
}

std::string Dotted(uint32_t addr) {
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  in_addr a{};
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// A wide text field of `chars` characters, up to its NUL, as narrow text of at most `maxBytes`.
std::string WideField(const uint8_t* info, size_t offset, size_t chars, size_t maxBytes) {
  std::u16string text;
  // Reads at most `chars` UTF-16 units at a 2-byte stride and stops at the first zero, so an
  // unterminated field is read in full and no further.
  for (size_t i = 0; i < chars; ++i) {
    const auto c = SpGetAt<char16_t>(info, offset + 2 * i);
    if (c == 0) break;
    text.push_back(c);
  }
  return platform::win::Utf16ToAnsi(text, maxBytes);
}

// Writes narrow text as wide characters into a field, cut to `chars`, without a terminator of its
// own; the number written.
uint16_t PutWide(uint8_t* record, size_t offset, size_t chars, const std::string& text) {
  const std::u16string wide = platform::win::AnsiToUtf16(text, chars);
  // The conversion is asked for at most `chars` units, and n caps the count again. The field ends
  // in zeros only because the record was zeroed beforehand.
  const size_t n = std::min(wide.size(), chars);
  for (size_t i = 0; i < n; ++i) SpPutAt<char16_t>(record, offset + 2 * i, wide[i]);
  return static_cast<uint16_t>(n);
}

// OnCallPresent reports these three local users with a flag instead of as the dialed address.
bool IsSpecialUser(const std::string& user) { return user == "HotLink" || user == "guest" || user == "anonymous"; }

// The offer's codecs from a list of codec kinds (packet times when given).
void SetCodecPreference(CSipCall* call, CSipSdp& sdp, const uint8_t* kinds, size_t count, const uint8_t* packets) {
  // Drops any codecs the description already carried: the given list becomes the whole offer, in
  // its order.
  sdp.ClearCodecs();
  for (size_t i = 0; i < count; ++i) {
    // Kinds are int32 values at a 4-byte stride, and packet times are uint16 values at a 2-byte
    // stride, index for index.
    const int32_t payload = SpCodecKindToPayload(SpGetAt<int32_t>(kinds, 4 * i));
    CSipPayloadMap* map = call->GetPayloadMap();
    // The call's payload map may renumber the payload. Without a map, or when the map gives a
    // negative type, the static number is used.
    const int16_t pt = map != nullptr ? map->PtOfCodec(static_cast<int16_t>(payload)) : static_cast<int16_t>(payload);
    CSipCodec* codec = SipCreateCodec(static_cast<int16_t>(payload), pt >= 0 ? pt : static_cast<int16_t>(payload));
    if (codec == nullptr) continue;
    if (packets != nullptr) {
      const auto ms = SpGetAt<uint16_t>(packets, 2 * i);
      // A packet time of 0 keeps the codec's own default.
      if (ms != 0) codec->SetPacketTime(ms);
    }
    // Payload 4 (G.723.1) and payload 18 (G.729) each take their own annex flag.
    if (payload == 4) codec->SetAnnex(g_g723AnnexA.load());
    if (payload == 18) codec->SetAnnex(g_g729AnnexB.load());
    sdp.AddCodec(codec);
  }
}

void SetDtmfMode(CSipCall* call, CSipSdp& sdp, bool rfc2833) {
  if (rfc2833) {
    // RFC 2833 events are offered as an extra codec on payload type 101. Otherwise the call's
    // allowed methods become kAllowWithInfo and no event codec is offered.
    if (CSipCodec* codec = SipCreateCodec(kDtmf2833CodecId, 101)) sdp.AddCodec(codec);
  } else {
    call->SetAllowMethods(kAllowWithInfo);
  }
}

void SetSupportedCodecs(CSPSipCall* call, const uint8_t* kinds, size_t count) {
  std::vector<int32_t> ids;
  // Unknown kinds enter the list as payload 0, just as they do in the offer.
  for (size_t i = 0; i < count; ++i) ids.push_back(SpCodecKindToPayload(SpGetAt<int32_t>(kinds, 4 * i)));
  call->SetSupportedCodecList(ids);
}

// The offer of Ring and PlaceCall from the call-information record.
void BuildOffer(CSPSipCall* call, const uint8_t* info, CSipSdp& sdp) {
  sdp.SetDefault();
  // The preference list, when given, replaces the default codecs, capped at 8 entries whatever the
  // count byte says.
  if (info[spinfo::kPrefGiven] != 0)
    SetCodecPreference(call, sdp, info + spinfo::kPrefKinds, std::min<size_t>(info[spinfo::kPrefCount], 8),
                       info + spinfo::kPrefPackets);
  // The DTMF mode is applied after the codecs, so an event codec, when chosen, ends the list.
  SetDtmfMode(call, sdp, info[spinfo::kDtmf2833] != 0);
}

void SetOffer(CSPSipCall* call, const uint8_t* info, const CSipSdp& sdp) {
  call->SetLocalSdp(&sdp);
  // The pending flag makes the description go out with the next message. The supported list is
  // capped at 9 here, while SendAnswer caps its own at 8.
  call->SetLocalSdpPending(true);
  if (info[spinfo::kSuppGiven] != 0)
    SetSupportedCodecs(call, info + spinfo::kSuppKinds, std::min<size_t>(info[spinfo::kSuppCount], 9));
}

CSipCallManager* Manager() { return GetSPSipCallMan(); }

CSPSipCall* AllocateSpCall(CCallParam* param) {
  CSipCallManager* man = Manager();
  CSipCall* call = nullptr;
  // Returns null when there is no manager, the allocation fails, or the call handed out is not a
  // CSPSipCall.
  if (man == nullptr || man->AllocateCall(&call, param) != 0) return nullptr;
  return dynamic_cast<CSPSipCall*>(call);
}

std::string LocalIpFor(const std::string& host) {
  CSipCallManager* man = Manager();
  if (man == nullptr) return "0.0.0.0";
  std::string buf;
  const char* text = man->GetLocalIpFor(host.c_str(), buf);
  return text != nullptr ? text : "0.0.0.0";
}

uint16_t ServerPort(int index) {
  CSipCallManager* man = Manager();
  const uint16_t port = man != nullptr ? man->LocalPortOf(index) : 0;
  // Returns host order, and callers apply htons. If the manager answers 0, index 1 gives 10060 and
  // index 0 gives 5060.
  return port != 0 ? port : index == 1 ? kPortNat : kPortSip;
}

std::string ContactUri(const std::string& user, const std::string& addr, uint16_t localPortNet, bool tcp) {
  // localPortNet is in network order and is converted back for the text. Example: user guest, host
  // h, htons(5060) and TCP give "sip:guest@h:5060;transport=tcp".
  std::string uri = "sip:" + user + "@" + addr + ":" + std::to_string(ntohs(localPortNet));
  if (tcp) uri += ";transport=tcp";
  return uri;
}

std::string ContactUriOf(CSipCall* call, const std::string& user, const std::string& addr) {
  uint16_t port;
  bool tcp;
  {
    // Port and transport are read together under the call's lock; transport 1 means TCP.
    CAAutoLock g(call);
    port = call->m_LocalPort;
    tcp = call->m_Transport == 1;
  }
  return ContactUri(user, addr, port, tcp);
}

}  // namespace spchan

// ---- Timers ----

void CVexaSPTeleControl::MakeTimers(bool extension) {
  // Only extension channels get the ring, keep-alive, registration and subscription timers. The
  // delay list and redirect timer are made either way, and the destructor drops whichever exist.
  if (extension) {
    ringTimer_ = new CRingCountTimer(this);
    keepAliveTimer_ = new CSpChannelTimer(this, &CVexaSPTeleControl::OnKeepAliveExpire);
    regExpireTimer_ = new CSpChannelTimer(this, &CVexaSPTeleControl::OnSipRegExpireTimer);
    regCancelTimer_ = new CSpChannelTimer(this, &CVexaSPTeleControl::OnSipRegCancelTimer);
    subExpireTimer_ = new CSpChannelTimer(this, &CVexaSPTeleControl::OnSipSubscribeExpireTimer);
  }
  // Delayed records are sent through SendRecord when they fall due, the same way as immediate
  // ones.
  delayList_ = new CDelayEvtLst([this](sSPEvent* record) { SendRecord(record); });
  redirectTimer_ = new CSipRedirectTimer(this);
}

int32_t CVexaSPTeleControl::StartTimer(CATimer* timer, const char* name, int32_t seconds) {
  SpKeepAliveLog("TELE(%s)::Start%s(%d)!", GetName(), name, seconds);
  if (timer == nullptr) return -1;
  // Restarts rather than adds: a running count is stopped first. -1 is returned only when the
  // timer is missing.
  timer->Stop();
  // In 64 bits, and never beyond the span within which ticks compare.
  const uint64_t ms = seconds > 0 ? static_cast<uint64_t>(seconds) * 1000u : 0;
  timer->Start(static_cast<uint32_t>(std::min<uint64_t>(ms, CSipCall::kTickWindowMs)));
  return 0;
}

int32_t CVexaSPTeleControl::StopTimer(CATimer* timer, const char* name) {
  SpKeepAliveLog("TELE(%s)::Stop%s()!", GetName(), name);
  if (timer == nullptr) return -1;
  timer->Stop();
  return 0;
}

int32_t CVexaSPTeleControl::StartSipRegExpireTimer(int32_t s) { return StartTimer(regExpireTimer_, "SipRegExpireTimer", s); }
int32_t CVexaSPTeleControl::StopSipRegExpireTimer() { return StopTimer(regExpireTimer_, "SipRegExpireTimer"); }
int32_t CVexaSPTeleControl::StartSipRegCancelTimer(int32_t s) { return StartTimer(regCancelTimer_, "SipRegCancelTimer", s); }
int32_t CVexaSPTeleControl::StopSipRegCancelTimer() { return StopTimer(regCancelTimer_, "SipRegCancelTimer"); }
int32_t CVexaSPTeleControl::StartSipSubscribeExpireTimer(int32_t s) {
  return StartTimer(subExpireTimer_, "SipSubscribeExpireTimer", s);
}
int32_t CVexaSPTeleControl::StopSipSubscribeExpireTimer() {
  return StopTimer(subExpireTimer_, "SipSubscribeExpireTimer");
}

int32_t CVexaSPTeleControl::StopKeepALiveTimer() {
  if (keepAliveTimer_ != nullptr) {
    SpKeepAliveLog("TELE(%s)::StopKeepALiveTimer!", GetName());
    keepAliveTimer_->Stop();
  }
  return 0;
}

// Derived from the cadence and ring count that Ring stored.
uint32_t CVexaSPTeleControl::GetRingCountTimeout() { return SpRingCountTimeout(cadence_, ringCount_); }

size_t CVexaSPTeleControl::PendingDelayed() { return delayList_ != nullptr ? delayList_->Size() : 0; }

void CVexaSPTeleControl::SendRecord(sSPEvent* record) {
  SpControlRef control;
  if (control) control->SendEvent(record);
}

void CVexaSPTeleControl::OnRingCountExpire() {
  sSPEvent record;
  // No answer is reported before the call is released, so the server hears the reason first.
  InitChannelEvent(GetBoardIdForEvent(0), spanNo_, chanIndex_, &record);
  record.eventValue = SP_TELE_RING_NO_ANSWER;
  SendRecord(&record);
  // The timer thread never waits for the phone: the call is released without waiting.
  ReleaseCallNoWait();
}

void CVexaSPTeleControl::OnSipRegExpireTimer() { OnSipRegExpire(); }
void CVexaSPTeleControl::OnSipRegCancelTimer() { OnSipRegCancel(); }
void CVexaSPTeleControl::OnSipSubscribeExpireTimer() { OnSipSubscribeExpire(); }

int32_t CVexaSPTeleControl::OnSipRegExpire() {
  SpKeepAliveLog("TELE(%s)::OnSipRegExpire is called!!", GetName());
  // Trunks are left alone. An extension whose registration ran out is unregistered only when no
  // call is up.
  if (IsTrunk()) return 0;
  {
    CAAutoLock g(&callLock_);
    if (curCall_ != nullptr) {
      SpKeepAliveLog("TELE(%s)::OnSipRegExpire .. The call is active. wait 30 secs to release", GetName());
      // Uses the raw millisecond Start, not StartTimer's seconds: 30000 is 30 s.
      if (regExpireTimer_ != nullptr) regExpireTimer_->Start(kRegExpireBusyRetryMs);
      return 0;
    }
  }
  // The info and notifier calls go first, because both are aimed at the phone being unregistered.
  ReleaseInfoCall(false);
  ReleaseNotifierCall();
  return SipExtChanTbl().UnRegIPPhone(chanIndex_, 1);
}

int32_t CVexaSPTeleControl::OnSipRegCancel() {
  SpKeepAliveLog("TELE(%s)::OnSipRegCancel is called!!", GetName());
  if (IsTrunk()) return 0;
  const int32_t uid = SipExtChanTbl().ReleasePendingByChan(chanIndex_);
  // The pending registration comes back as a call uid; 0 means nothing was pending.
  if (uid == 0) return 0;
  CSipCallManager* man = Manager();
  CSipCall* call = man != nullptr ? man->FindCall(uid) : nullptr;
  if (call != nullptr) {
    // The mark is made inside a LockByApp/UnlockByApp bracket, the same bracket the channel uses
    // for its own calls.
    call->LockByApp();
    call->MarkCallDestroyed();
    call->UnlockByApp();
  } else {
    SpKeepAliveLog("RegisterCall of UID %d is already invalid", uid);
  }
  return 0;
}

int32_t CVexaSPTeleControl::OnSipSubscribeExpire() {
  SpKeepAliveLog("TELE(%s)::OnSipSubscribeExpire is called!!", GetName());
  ReleaseNotifierCall();
  return 0;
}

// The timer only posts a job to the background queue, so the network check runs off the timer
// thread.
void CVexaSPTeleControl::OnKeepAliveExpire() { SpBgQueue().Post(new SpChannelJob(this)); }

int32_t CVexaSPTeleControl::DoKeepALive() {
  SpKeepAliveLog("TELE(%s)::DoKeepALive is called!!", GetName());
  {
    CAAutoLock g(&callLock_);
    // A call in progress already shows the phone is reachable, so the timer is stopped instead of
    // probing.
    if (curCall_ != nullptr) {
      SpKeepAliveLog("TELE(%s)::DoKeepALive .. The call is active.. No need to do KeepALive", GetName());
      StopKeepALiveTimer();
      return 0;
    }
  }
  // Trunks return here without stopping the timer.
  if (IsTrunk()) return 0;
  // With no registered address, or keep-alive switched off, the timer stops and nothing is sent.
  if (SipExtChanTbl().GetIPAddr(chanIndex_) == 0 || !SipExtChanTbl().IsUseKeepAlive(chanIndex_)) {
    StopKeepALiveTimer();
    return 0;
  }
  sCallPacket pkt;
  pkt.RemoteHost = Dotted(SipExtChanTbl().GetIPAddr(chanIndex_)).c_str();
  const bool nat = SipExtChanTbl().IsBehindNat(chanIndex_);
  // NAT type 1 uses the port of index 1, every other case the SIP port. The NAT address and port
  // are passed only for phones behind NAT.
  const uint16_t localPort = htons(ServerPort(nat && SipExtChanTbl().GetNatType(chanIndex_) == 1 ? 1 : 0));
  CSipCallManager* man = Manager();
  const int32_t rc =
      man == nullptr ? -1
                     : man->ChkALive(&pkt, localPort, nat ? SipExtChanTbl().GetNatIpAddr(chanIndex_) : 0,
                                     nat ? SipExtChanTbl().GetNatIpPort(chanIndex_) : uint16_t{0}, 0);
  // Any nonzero result, including -1 for a missing manager, unregisters the phone and reports the
  // change with span 0.
  if (rc != 0) {
    SpKeepAliveLog("TELE(%s)::KeepALive, cannot get response, UnRegister the entry", GetName());
    SipExtChanTbl().UnRegIPPhone(chanIndex_, 1);
    SendConfigModified(GetBoardIdForEvent(0), 0, chanIndex_);
  }
  return 0;
}

// ---- The current call and the claim ----

int32_t CVexaSPTeleControl::SetCurSipCall(CSPSipCall* call) {
  // Returns -1 and leaves curCall_ untouched for a null call, a channel already holding a call, or
  // a call already let go.
  if (call == nullptr) {
    SpLog("Error! TELE::SetCurSipCall, pSipCall == NULL");
    return -1;
  }
  CAAutoLock g(&callLock_);
  if (curCall_ != nullptr) {
    SpLog("Error! TELE::SetCurSipCall is called twice");
    return -1;
  }
  // A call taken out of the channel is being released: an event of it that arrives meanwhile
  // offers it again, and it must not come back.
  if (call->IsLetGo()) return -1;
  SpLog("TELE(%s)::SetCurSipCall called", GetName());
  curCall_ = call;
  // This hold lasts until LetCallGo or the destructor unlocks it.
  call->LockByApp();
  // The channel "(1,5)" names its call "((1,5))".
  call->SetName(("(" + name_ + ")").c_str());
  return 0;
}

namespace {

// The call runs over a TCP connection other than `connection` (-1: none, the registration came
// over UDP).
bool OnOtherConnection(CSPSipCall* call, int32_t connection) {
  CAAutoLock lock(call);
  // A call over UDP (transport other than 1) never counts as moved.
  return call->m_Transport == 1 && call->m_TcpSocket != connection;
}

}  // namespace

void CVexaSPTeleControl::OnPhoneRegistered(const std::string& callId, uint32_t addr, int32_t connection) {
  if (callId.empty()) return;
  CAAutoLock g(&callLock_);
  // renewed means the phone came back from the same address with a different Call-ID. A refresh
  // under the same Call-ID is not a renewal, and a first registration is not either.
  const bool renewed = !regCallId_.empty() && regCallId_ != callId && regAddr_ == addr;
  regCallId_ = callId;
  regAddr_ = addr;
  CSipCallManager* man = Manager();
  // The connection stays open while the registration lives, however quiet the phone is.
  if (man != nullptr && connection > 0) man->TcpLayer().KeepConnection(connection);
  // A call not connected yet is left to its INVITE, which the phone answers or not.
  if (curCall_ == nullptr || curCall_->GetState() != ST_CONNECTED) return;
  const bool moved = OnOtherConnection(curCall_, connection);
  // The socket is switched only to a connection that is still open; a connection of 0 or -1 leaves
  // the call's own.
  if (moved && connection > 0 && man != nullptr && man->TcpLayer().IsOpen(connection)) {
    // The phone is reached where it last registered (a phone behind NAT takes no connection).
    CAAutoLock lock(curCall_);
    curCall_->m_TcpSocket = connection;
  }
  // A plain refresh over the same connection leaves the call alone.
  if (!renewed && !moved) return;
  SpLog("TELE(%s)::The phone registered anew (Call-ID %s) while its call is up: is the call still known?",
        GetName(), callId.c_str());
  // The answer to the probe arrives as EV_OPTIONS_RESP in OnProbeAnswer. If the probe cannot be
  // sent, the call is kept.
  if (curCall_->ProbeDialog() != 0) SpLog("TELE(%s)::The call cannot be asked: it is kept", GetName());
}

bool CVexaSPTeleControl::RenewsDuringCall(const std::string& callId) {
  CAAutoLock g(&callLock_);
  // True only while a call is current, a Call-ID is recorded, and callId differs from it; an empty
  // record never counts.
  return curCall_ != nullptr && !regCallId_.empty() && regCallId_ != callId;
}

void CVexaSPTeleControl::OnProbeAnswer(CLineEvt* evt) {
  const auto* r = dynamic_cast<const CLineRespEvt*>(evt);
  // An event that is not a response is handled as 408.
  const int32_t status = r != nullptr ? r->status : 408;
  CSPSipCall* call = GetCurSipCall();
  // Only an answer for the call that is still current counts; a probe of a call replaced meanwhile
  // is ignored.
  if (call == nullptr || evt->pCall != call) return;
  if (status != 481 && status != 408) {
    // A 503 is also the stack's own for a probe that did not reach the phone: that decides nothing.
    SpLog("TELE(%s)::The probe in the call's dialog got %d: the call is kept", GetName(), status);
    return;
  }
  // With 481 or 408 the phone has lost the dialog, so the channel ends the call itself.
  ReportCallGone(call, status == 481 ? "is not known" : "is not answered");
}

void CVexaSPTeleControl::ReportCallGone(CSPSipCall* call, const char* why) {
  // Counted before releasing, so the ReleaseCall the server sends after the ONHOOK is absorbed
  // instead of releasing a later call.
  ++owedReleases_;
  if (ReleaseCallInternal(false, call) != S_OK) {
    --owedReleases_;  // released or replaced meanwhile
    return;
  }
  SpLog("TELE(%s)::The call %s by the phone that registered anew: the call is reported ended", GetName(),
        why);
  sSPEvent record;
  InitChannelEvent(GetBoardIdForEvent(0), spanNo_, chanIndex_, &record);
  record.eventValue = SP_TELE_ONHOOK;
  SendRecord(&record);
}

CSPSipCall* CVexaSPTeleControl::GetCurSipCall() {
  CAAutoLock g(&callLock_);
  return curCall_;
}

CSPSipCall* CVexaSPTeleControl::TakeCurSipCall(CSPSipCall* only) {
  CAAutoLock g(&callLock_);
  // When `only` is given, nothing is taken unless it is the current call, so a stale caller cannot
  // take a newer call.
  if (only != nullptr && curCall_ != only) return nullptr;
  CSPSipCall* call = curCall_;
  curCall_ = nullptr;
  // Marked under the lock SetCurSipCall decides under: the call is never the current call again.
  if (call != nullptr) call->LetGo();
  return call;
}

bool CVexaSPTeleControl::TryOccupy(bool network) {
  // The status word itself: a trunk's GetStatus may start a registration and wait.
  if (status_.load() != kSpChanStatusIdle) return false;
  CAAutoLock g(&releaseLock_);
  // Examples: idle with claim 0, a local claim (network false) sets 1 and wins. A second local
  // claim against 1 also wins. A network claim loses against 1 or 2, and every claim loses when
  // the status is not idle.
  if (claim_ == 0) {
    claim_ = network ? 2 : 1;
    return true;
  }
  return claim_ == 1 && !network;
}

void CVexaSPTeleControl::ReleaseOccupy() {
  CAAutoLock g(&releaseLock_);
  claim_ = 0;
}

void CVexaSPTeleControl::ReleaseSipCall(CSPSipCall* call, bool wait) {
  bool unanswered;
  {
    // Decided under the call's lock, against a CANCEL being handled: an incoming call that was
    // not answered is declined only while its INVITE has no final response; one that has it (the
    // 487 of a CANCEL, a rejection) is ended by the stack.
    CAAutoLock lock(call);
    // An incoming call that is unanswered and has no final INVITE status is rejected. An
    // unanswered incoming call that has a final status is left to the stack. Every other call is
    // released below.
    unanswered = call->IsAnswered() == 0 && call->GetCallDirection() == 1;
    if (unanswered && call->GetInviteFinalStatus() == 0) {
      SpLog("TELE(%s)::The call is not answerd.. Canceld..", GetName());
      call->RejectCall(21, nullptr);
    }
  }
  if (!unanswered) {
    CReleaseCallParam p;
    // bNoWait is the inverse of wait.
    p.bNoWait = wait ? 0 : 1;
    call->ReleaseCall(&p);
  }
  LetCallGo(call, "");
}

// Returns null when allocation fails; otherwise the call is tied to this channel before
// SetCurSipCall installs it.
CSPSipCall* CVexaSPTeleControl::NewCurrentCall() {
  CSPSipCall* call = AllocateSpCall(nullptr);
  if (call == nullptr) return nullptr;
  call->LockByApp();
  call->SetChannel(this);
  SetCurSipCall(call);
  return call;
}

void CVexaSPTeleControl::LetCallGo(CSPSipCall* call, const char* suffix) {
  // The "<x>" prefix shows in logs that the call is no longer the channel's; the suffix "I" marks
  // info and notifier calls.
  call->SetName(("<x>(" + name_ + ")" + suffix).c_str());
  call->LetGo();
  call->UnlockByApp();
}

void CVexaSPTeleControl::AddressToPhone(CSPSipCall* call) {
  // Behind NAT, the call goes to the NAT address and port the registration recorded; otherwise it
  // goes to the phone's own. NAT type 1 also moves the local port to ServerPort(1).
  const bool nat = SipExtChanTbl().IsBehindNat(chanIndex_);
  const bool advanced = nat && SipExtChanTbl().GetNatType(chanIndex_) == 1;
  call->SetLocalPort(htons(ServerPort(advanced ? 1 : 0)));
  if (nat) {
    call->SetRemoteIp(SipExtChanTbl().GetNatIpAddr(chanIndex_));
    call->SetRemotePort(SipExtChanTbl().GetNatIpPort(chanIndex_));
  } else {
    call->SetRemoteIp(SipExtChanTbl().GetIPAddr(chanIndex_));
    call->SetRemotePort(SipExtChanTbl().GetIPPort(chanIndex_));
  }
}

// ---- Verbs ----

HRESULT CVexaSPTeleControl::Ring(int32_t ringCount, int32_t ringType, void* callInfo) {
  return Guarded(this, "Ring", [&]() -> HRESULT {
    SpLog("TELE(%s)::Ring called.", GetName());
    // Any current call makes Ring return SP_E_BUSY, before the claim is tried.
    if (GetCurSipCall() != nullptr) {
      SpLog("TELE(%s)::Ring Invalid State.", GetName());
      return SP_E_BUSY;
    }
    std::vector<uint8_t> zero(spinfo::kSize, 0);
    // A missing call-information record reads as all zeros, so every optional field counts as not
    // given.
    const uint8_t* info = callInfo != nullptr ? static_cast<const uint8_t*>(callInfo) : zero.data();
    int32_t entry = 0;
    // Ring types 0 and 1 pick their own cadence entries, and types 2 and 3 share entry 2. Any
    // other type is logged and uses entry 0.
    if (ringType == 0 || ringType == 1) {
      entry = ringType;
    } else if (ringType == 2 || ringType == 3) {
      entry = 2;
    } else {
      SpLog("[TEL]: Unknown ring type %d", ringType);
    }
    const SpRingCadence c = SpGetRingCadence(entry);
    cadence_[0] = c.on1;
    cadence_[1] = c.off1;
    cadence_[2] = c.on2;
    cadence_[3] = c.off2;
    // Cadence and count are stored before the claim, so a glare still leaves them changed.
    ringCount_ = ringCount;
    if (!TryOccupy(false)) {
      SpLog("TELE(%s)::Ring Glare!.", GetName());
      return SP_E_GLARE;
    }
    // Busy is set before the call exists; ReleaseFailedCall or a later release turns it back to
    // idle.
    status_ = kSpChanStatusBusy;
    CSPSipCall* call = NewCurrentCall();
    if (call == nullptr) {
      SpLog("TELE(%s)::Allocate Call failed!.", GetName());
      return SP_E_NO_CALL;
    }
    // The INVITE is addressed to the registered phone or its NAT mapping, not to a host taken from
    // the record.
    AddressToPhone(call);
    CSipSdp sdp;
    BuildOffer(call, info, sdp);
    SetOffer(call, info, sdp);

    sCallPacket pkt;
    pkt.RemoteHost = Dotted(SipExtChanTbl().GetIPAddr(chanIndex_)).c_str();
    // The address length counts characters, and one more is read for the terminator, never beyond
    // kCalledChars. Example: a length of 4 reads up to 5 units.
    const size_t calledChars =
        std::min<size_t>(SpGetAt<uint16_t>(info, spinfo::kAddressLength) + 1u, spinfo::kCalledChars);
    std::string called = WideField(info, spinfo::kCalled, calledChars);
    if (SipExtChanTbl().IsExtPrefix(chanIndex_)) called = "ext" + called;
    pkt.RemoteUser = called.c_str();
    const auto localAddr = SpGetAt<uint32_t>(info, spinfo::kLocalAddr);
    // A local address in the record wins; otherwise the manager picks the local address that
    // reaches the phone.
    pkt.LocalDomain = (localAddr != 0 ? Dotted(localAddr) : LocalIpFor(pkt.RemoteHost.GetBuffer())).c_str();
    pkt.LocalUser = WideField(info, spinfo::kCalling, 64).c_str();
    pkt.DisplayName = WideField(info, spinfo::kDisplay, spinfo::kDisplayChars).c_str();
    const auto contact = SpGetAt<uint32_t>(info, spinfo::kContactAddr);
    // A contact address gives a guest contact there and moves the call's local IP to it. Otherwise
    // the contact uses the calling user, or guest when empty, at the local domain.
    if (contact != 0) {
      pkt.Contact = ContactUriOf(call, "guest", Dotted(contact)).c_str();
      call->SetLocalIp(contact);
    } else {
      pkt.Contact = ContactUriOf(call, pkt.LocalUser.IsEmpty() ? "guest" : pkt.LocalUser.GetBuffer(),
                                 pkt.LocalDomain.GetBuffer()).c_str();
    }
    char text[64];
    // Example: session words 26 and 43 give "0x1a:0x2b".
    std::snprintf(text, sizeof text, "0x%x:0x%x", SpGetAt<uint32_t>(info, spinfo::kSessionId1),
                  SpGetAt<uint32_t>(info, spinfo::kSessionId2));
    pkt.SessionID = text;
    std::snprintf(text, sizeof text, "%d", SpGetAt<uint16_t>(info, spinfo::kCallType));
    pkt.KELDCallType = text;
    pkt.flags |= sCallPacket::kNumberComplete;

    const auto kind = SpGetAt<int32_t>(info, spinfo::kKind);
    // Kind 8 carries only the HotLinkId and starts no ring timer. Kinds 6 and 10 are flagged as
    // intercom, and every kind but 8 sends both cadence pairs.
    if (kind == 8) {
      pkt.GetParamTbl()->SetInt("HotLinkId", SpGetAt<int32_t>(info, spinfo::kHotLinkId));
    } else {
      if (kind == 6 || kind == 10) pkt.GetParamTbl()->SetByte("bInterCom", 1);
      // Each pair packs on-time in the low 16 bits and off-time in the high bits: on 1000 with off
      // 3000 gives 1000 + 3000 × 65536 = 196,609,000.
      pkt.GetParamTbl()->SetInt("RingCad1", cadence_[0] | (cadence_[1] << 16));
      pkt.GetParamTbl()->SetInt("RingCad2", cadence_[2] | (cadence_[3] << 16));
    }
    // An empty registered address is checked first, so no INVITE is attempted toward nobody.
    if (SipExtChanTbl().GetIPAddr(chanIndex_) == 0 || call->PlaceCall(&pkt, nullptr) != 0) {
      // Nothing rings (no registered phone, or the INVITE could not go): the call and the claim
      // go, and the server hears of the failure.
      ReleaseFailedCall();
      return E_FAIL;
    }
    if (kind != 8) {
      // Restarted with the cadence-derived timeout and the ring count; its expiry reports no
      // answer and releases the call.
      if (ringTimer_ != nullptr)
        ringTimer_->Restart(GetRingCountTimeout(), ringCount_);
      else
        SpLog("TELE(%s):Err!! No m_pRingCountTimer!!!", GetName());
    }
    return S_OK;
  });
}

void CVexaSPTeleControl::ReleaseFailedCall() {
  // The call is marked destroyed rather than released, since nothing was established.
  if (CSPSipCall* call = TakeCurSipCall()) {
    call->MarkCallDestroyed();
    LetCallGo(call, "");
  }
  // Only a busy status returns to idle, so a status changed meanwhile stays. Unlike
  // ReleaseCallInternal, the keep-alive timer is not restarted.
  if (status_ == kSpChanStatusBusy) status_ = kSpChanStatusIdle;
  ReleaseOccupy();
}

HRESULT CVexaSPTeleControl::PlaceCall(void* callInfo) {
  return Guarded(this, "PlaceCall", [&]() -> HRESULT {
    SpLog("TELE(%s)::PlaceCall called.", GetName());
    if (GetCurSipCall() != nullptr) {
      SpLog("TELE(%s)::PlaceCall Invalid State.", GetName());
      return SP_E_BUSY;
    }
    // The claim is tried before the record is read and before Busy is set.
    if (!TryOccupy(false)) {
      SpLog("TELE(%s)::PlaceCall Glare!.", GetName());
      return SP_E_GLARE;
    }
    std::vector<uint8_t> zero(spinfo::kSize, 0);
    const uint8_t* info = callInfo != nullptr ? static_cast<const uint8_t*>(callInfo) : zero.data();
    status_ = kSpChanStatusBusy;
    CSPSipCall* call = NewCurrentCall();
    if (call == nullptr) {
      SpLog("TELE(%s)::Aloocate Call failed!.", GetName());
      return SP_E_NO_CALL;
    }
    CSipSdp sdp;
    BuildOffer(call, info, sdp);
    // A given media address and port override the default description's, both used as stored.
    if (info[spinfo::kMediaGiven] != 0) {
      sdp.SetConnAddr(Dotted(SpGetAt<uint32_t>(info, spinfo::kMediaAddr)).c_str());
      sdp.SetRtpPort(SpGetAt<uint16_t>(info, spinfo::kMediaPort));
    }
    SetOffer(call, info, sdp);

    sCallPacket pkt;
    const std::string host = WideField(info, spinfo::kAddress, 64);
    pkt.RemoteHost = host.c_str();
    std::string called = WideField(info, spinfo::kCalled, spinfo::kCalledChars);
    // The dialed text "*2*" is sent as the HotLink user.
    if (called == "*2*") called = "HotLink";
    pkt.RemoteUser = called.c_str();
    in_addr hostAddr{};
    const bool dotted = inet_pton(AF_INET, host.c_str(), &hostAddr) == 1;
    // The public address is used only when it is enabled, the host is a dotted IPv4 address, and
    // that address lies outside the local ranges. A host name always gets the manager's local
    // address.
    if (IPRangeCfgTbl().IsPublicAddrEnabled() && dotted && !IPRangeCfgTbl().IsLocalPeer(hostAddr.s_addr)) {
      const uint32_t pub = IPRangeCfgTbl().GetPublicAddr(0);
      pkt.LocalDomain = Dotted(pub).c_str();
      call->SetLocalIp(pub);
    } else {
      pkt.LocalDomain = LocalIpFor(host).c_str();
    }
    pkt.LocalUser = WideField(info, spinfo::kPlacedCaller, spinfo::kPlacedCallerChars).c_str();
    pkt.DisplayName = WideField(info, spinfo::kDisplay, spinfo::kDisplayChars).c_str();
    pkt.UserSpecific = SpFieldText(reinterpret_cast<const char*>(info + spinfo::kUserSpecific),
                                   spinfo::kUserSpecificSize).c_str();
    char text[64];
    std::snprintf(text, sizeof text, "0x%x:0x%x", SpGetAt<uint32_t>(info, spinfo::kSessionId1),
                  SpGetAt<uint32_t>(info, spinfo::kSessionId2));
    pkt.SessionID = text;
    std::snprintf(text, sizeof text, "%d", SpGetAt<uint16_t>(info, spinfo::kCallType));
    pkt.KELDCallType = text;
    // Unlike Ring, the number-complete flag is set only when the record asks for it.
    pkt.flags = info[spinfo::kFlag] != 0 ? sCallPacket::kNumberComplete : 0;
    if (SpGetAt<int32_t>(info, spinfo::kKind) == 6) pkt.GetParamTbl()->SetByte("bInterCom", 1);
    // HotLinkId is sent only when it is nonzero.
    if (const auto hotLink = SpGetAt<int32_t>(info, spinfo::kHotLinkId)) pkt.GetParamTbl()->SetInt("HotLinkId", hotLink);
    // Transport 1 means TCP, which the contact marks with transport=tcp.
    pkt.Transport = SpGetAt<int32_t>(info, spinfo::kTransport);
    uint16_t localPort;
    {
      CAAutoLock g(call);
      localPort = call->m_LocalPort;
    }
    const auto contact = SpGetAt<uint32_t>(info, spinfo::kContactAddr);
    pkt.Contact = ContactUri(contact != 0 ? "guest" : pkt.LocalUser.IsEmpty() ? "guest" : pkt.LocalUser.GetBuffer(),
                             contact != 0 ? Dotted(contact) : pkt.LocalDomain.GetBuffer(), localPort,
                             pkt.Transport == 1)
                      .c_str();
    pkt.SessId = SpGetAt<int32_t>(info, spinfo::kSessNumber);
    pkt.Diversion = WideField(info, spinfo::kDiversion, spinfo::kDiversionChars).c_str();
    return call->PlaceCall(&pkt, nullptr) != 0 ? E_FAIL : S_OK;
  });
}

HRESULT CVexaSPTeleControl::AnswerCall(void* answerInfo) {
  CSPSipCall* call = GetCurSipCall();
  // Without a current call it logs and returns S_OK, as the other verbs acting on the call do.
  if (call == nullptr) {
    SpLog("TELE(%s)::Error!! AnswerCall called. m_pCurSipCall is NULL", GetName());
    return S_OK;
  }
  SpLog("TELE(%s)::AnswerCall called.", GetName());
  bool sent = false;
  const HRESULT hr = SendAnswer(call, static_cast<const uint8_t*>(answerInfo), &sent);
  // When nothing was sent (wrong state, or already answered), SendAnswer's S_OK is returned
  // without waiting.
  if (!sent) return hr;
  // Waits up to 5 s for ST_CONNECTED; -2 means timeout.
  const int32_t rc = call->WaitForState(ST_CONNECTED, kAnswerWaitMs);
  if (rc == 0) {
    // Busy is set only when the call connected in time; a failure leaves the status as it was.
    status_ = kSpChanStatusBusy;
    return S_OK;
  }
  if (rc == -2)
    SpLog("TELE(%s)::Issue AnswerCall WaitForState.. TIMEOUT !!", GetName());
  else
    SpLog("TELE(%s)::AnswerCall WaitForState failed rc=%d", GetName(), rc);
  return E_FAIL;
}

HRESULT CVexaSPTeleControl::SendAnswer(CSPSipCall* call, const uint8_t* a, bool* sent) {
  // The state is decided and the answer sent under the call's lock: a CANCEL handled meanwhile
  // has answered the INVITE with 487, and no 200 may follow.
  CAAutoLock answering(call);
  // Only a call in ST_INCOME_PROCEED can be answered; any other state returns S_OK with sent left
  // false.
  if (call->GetState() != ST_INCOME_PROCEED) {
    SpLog("TELE(%s)::Warning!! The state (%s) is invalid to answer the call!!", GetName(),
          SipStateName(call->GetState()));
    return S_OK;
  }
  if (const int32_t final = call->GetInviteFinalStatus(); final != 0) {
    SpLog("TELE(%s)::Warning!! The call was answered %d already!!", GetName(), final);
    return S_OK;
  }
  // A call without a local description gets the default one, which the answer below is built from.
  if (!call->HasLocalSdp()) {
    CSipSdp sdp;
    sdp.SetDefault();
    call->SetLocalSdp(&sdp);
  }
  const uint32_t remote = call->GetRemoteIp();
  // When the public address is enabled and the phone is outside the local ranges, the public
  // address decides both the media fallback and the contact.
  const bool usePublic = IPRangeCfgTbl().IsPublicAddrEnabled() && !IPRangeCfgTbl().IsLocalPeer(remote);
  if (a != nullptr) {
    CSipSdp sdp;
    call->GetLocalSdp(&sdp);
    const auto media = SpGetAt<uint32_t>(a, spinfo::kAnsMediaAddr);
    // A given media address sets the address and port as stored. Otherwise the public or local
    // address is used with port 10062.
    if (media != 0) {
      sdp.SetConnAddr(Dotted(media).c_str());
      sdp.SetRtpPort(SpGetAt<uint16_t>(a, spinfo::kAnsMediaPort));
    } else {
      sdp.SetConnAddr(Dotted(usePublic ? IPRangeCfgTbl().GetPublicAddr(0) : Manager()->GetLocalAddrFor(remote)).c_str());
      sdp.SetRtpPort(htons(kAnswerMediaPort));
    }
    // A preference list, when given, replaces the codecs (without packet times) and sets the DTMF
    // mode.
    if (a[spinfo::kAnsPrefGiven] != 0) {
      SetCodecPreference(call, sdp, a + spinfo::kAnsPrefKinds, std::min<size_t>(a[spinfo::kAnsPrefCount], 8), nullptr);
      SetDtmfMode(call, sdp, a[spinfo::kAnsDtmf2833] != 0);
      call->SetLocalSdp(&sdp);
      call->SetLocalSdpPending(true);
    }
    if (a[spinfo::kAnsSuppGiven] != 0)
      SetSupportedCodecs(call, a + spinfo::kAnsSuppKinds, std::min<size_t>(a[spinfo::kAnsSuppCount], 8));
  }
  CAString remoteText;
  call->GetRemoteAddrText(remoteText);
  // The phone sends its ACK and BYE where the Contact says: this side's address, port and
  // transport.
  const std::string addr = usePublic ? Dotted(IPRangeCfgTbl().GetPublicAddr(0)) : LocalIpFor(remoteText.GetBuffer());
  call->SetLocalContact(("<" + ContactUriOf(call, "guest", addr) + ">").c_str());
  // The 200 always carries the call's description: the answer to the phone's offer (only formats
  // it offered, as a re-INVITE's answer), or an offer.
  CSipSdp offer;
  CSipSdp answer;
  // Only when both descriptions are at hand; otherwise the 200 carries the local description as it
  // stands.
  if (call->GetRemoteSdp(offer) == 0 && call->GetLocalSdp(&answer) == 0) {
    answer.AnswerTo(offer);
    call->SetLocalSdp(&answer);
  }
  call->SetLocalSdpPending(true);
  // sent turns true only after AnswerCall succeeded, so the wait in AnswerCall happens only then.
  if (call->AnswerCall(nullptr) != 0) return E_FAIL;
  *sent = true;
  return S_OK;
}

HRESULT CVexaSPTeleControl::ReleaseCall(int32_t) {
  // Each owed release absorbs one ReleaseCall: with two owed, the next two calls return S_OK and
  // do nothing. The compare-exchange retries when another thread changed the count, and the loop
  // ends once the count is 0.
  for (int32_t owed = owedReleases_.load(); owed > 0;) {
    if (owedReleases_.compare_exchange_weak(owed, owed - 1)) {
      SpLog("TELE(%s)::ReleaseCall called for a call the channel ended already", GetName());
      return S_OK;
    }
  }
  return ReleaseCallInternal(true);
}

void CVexaSPTeleControl::ReleaseCallNoWait() { ReleaseCallInternal(false); }

HRESULT CVexaSPTeleControl::ReleaseCallInternal(bool wait, CSPSipCall* only) {
  CSPSipCall* call;
  {
    // The lock order is releaseLock_ then callLock_, which GetCurSipCall and TakeCurSipCall take
    // inside; OnSipRedirectCall keeps the same order.
    CAAutoLock g(&releaseLock_);
    // A targeted release whose call is no longer current changes nothing and returns S_FALSE.
    if (only != nullptr && GetCurSipCall() != only) return S_FALSE;
    // Out-of-service and unregistered survive a release; every other status becomes idle.
    if (status_ != kSpChanStatusOutOfService && status_ != kSpChanStatusUnregistered) status_ = kSpChanStatusIdle;
    if (ringTimer_ != nullptr) ringTimer_->Stop();
    codecKind_ = 199;
    ClearRtpInfo();
    call = TakeCurSipCall(only);
  }
  if (call != nullptr) {
    SpLog("TELE(%s)::ReleaseCall called", GetName());
    // The signalling happens outside releaseLock_. Even without a call, the claim, delay list and
    // keep-alive timer are reset below.
    ReleaseSipCall(call, wait);
  } else {
    SpLog("TELE(%s)::Error! ReleaseCall called, m_pCurSipCall == NULL", GetName());
  }
  ReleaseOccupy();
  // Digits still queued for the server are dropped along with the call.
  if (delayList_ != nullptr) delayList_->Clear();
  StartKeepALiveTimer();
  return S_OK;
}

HRESULT CVexaSPTeleControl::RejectCall(int32_t cause) {
  // callLock_ is held, so the current call cannot be taken while it is rejected; the cause goes to
  // the stack as given.
  CAAutoLock g(&callLock_);
  if (curCall_ == nullptr) {
    SpLog("TELE(%s)::Error!! RejectCall called. m_pCurSipCall is NULL", GetName());
    return S_OK;
  }
  SpLog("TELE(%s)::RejectCall called.", GetName());
  return curCall_->RejectCall(cause, nullptr) != 0 ? E_FAIL : S_OK;
}

HRESULT CVexaSPTeleControl::ProceedCall(void*) {
  CAAutoLock g(&callLock_);
  if (curCall_ == nullptr) {
    SpLog("TELE(%s)::Error!! ProceedCall called. m_pCurSipCall is NULL", GetName());
    return S_OK;
  }
  SpLog("TELE(%s)::ProceedCall called.", GetName());
  return curCall_->Proceeding(nullptr) != 0 ? E_FAIL : S_OK;
}

HRESULT CVexaSPTeleControl::Alerted(void*) {
  CAAutoLock g(&callLock_);
  if (curCall_ == nullptr) {
    SpLog("TELE(%s)::Error! Alerted called, m_pCurSipCall == NULL", GetName());
    return S_OK;
  }
  SpLog("TELE(%s)::Alerted called", GetName());
  const int32_t rc = curCall_->Alerting(nullptr);
  // -1 from Alerting maps to SP_E_BUSY, and any other failure to E_FAIL.
  return rc == 0 ? S_OK : rc == -1 ? SP_E_BUSY : E_FAIL;
}

HRESULT CVexaSPTeleControl::StopRing() {
  SpLog("TELE(%s)::StopRing called: E_NOTIMPL", GetName());
  // Stopping the ring timer keeps its expiry from reporting no answer and releasing the call.
  if (ringTimer_ != nullptr) ringTimer_->Stop();
  return S_OK;
}

HRESULT CVexaSPTeleControl::DisconnectChannel(int32_t a, int32_t b) {
  SpLog("TELE(%s)::DisconnectChannel(%d,%d) called", GetName(), a, b);
  codecKind_ = 199;
  return S_OK;
}

HRESULT CVexaSPTeleControl::DialDigits(const char16_t* digits) {
  // The digits are narrowed and cleaned here, then cleaned again by DialDigitText, which changes
  // nothing the second time.
  return DialDigitText(SpDigitText(digits).c_str());
}

HRESULT CVexaSPTeleControl::DialDigitText(const char* digits) {
  const std::string text = SpDigitText(digits);
  CSPSipCall* call = GetCurSipCall();
  if (call == nullptr) {
    SpLog("TELE(%s)::Error! DialDigits called, m_pCurSipCall == NULL", GetName());
    return S_OK;
  }
  SpLog("TELE(%s)::DialDigits called %s", GetName(), text.c_str());
  // A connected call sends the digits as DTMF, with 200 as SendOBDtmf's second argument; before
  // connection, Dial takes them.
  const int32_t rc = call->GetState() == ST_CONNECTED ? call->SendOBDtmf(text.c_str(), 200, nullptr)
                                                       : call->Dial(text.c_str());
  return rc != 0 ? E_FAIL : S_OK;
}

HRESULT CVexaSPTeleControl::Reset() {
  return Guarded(this, "Reset", [&] {
    SpLog("TELE(%s)::Reset called", GetName());
    // Zeroed first, so the ReleaseCall below really releases instead of being absorbed as owed.
    owedReleases_ = 0;
    ReleaseCall(0);
    codecKind_ = 199;
    ReleaseInfoCall(false);
    ReleaseNotifierCall();
    curTone_ = 0;
    return S_OK;
  });
}

HRESULT CVexaSPTeleControl::InService() {
  return Guarded(this, "InService", [&] {
    SpLog("TELE(%s)::InService called", GetName());
    // Acts only on an out-of-service channel; every other status is left as it is.
    if (status_ == kSpChanStatusOutOfService) {
      StartKeepALiveTimer();
      ReInitInfoCallObj();
      status_ = kSpChanStatusIdle;
    }
    return S_OK;
  });
}

HRESULT CVexaSPTeleControl::MWIControl(int32_t, int32_t value1, int32_t value2) {
  SpLog("TELE(%s)::MWIControl called: ", GetName());
  // notifierLock_ is held, so the notifier call cannot be released mid-notify; with no
  // subscription nothing is sent.
  CAAutoLock g(&notifierLock_);
  if (notifierCall_ != nullptr) {
    notifierCall_->SetMwiValues(value1, value2);
    notifierCall_->Notify();
  }
  return S_OK;
}

int32_t CVexaSPTeleControl::MWINotify(const void*) {
  SpLog("TELE(%s)::MWINotify called", GetName());
  return 0;
}

// ---- Info call and tones ----

int32_t CVexaSPTeleControl::ReInitInfoCallObj() {
  // Trunks and phones without info-call support have no info call, which counts as success.
  if (IsTrunk() || !SipExtChanTbl().IsSupportInfoCall(chanIndex_)) return 0;
  CAAutoLock g(&infoLock_);
  const uint32_t addr = SipExtChanTbl().GetIPAddr(chanIndex_);
  // With no registered address it returns -1 and keeps any existing info call.
  if (addr == 0) {
    SpLog("TELE::ReInitInfoCallObj: No ext Ip Addr!\n");
    return -1;
  }
  ReleaseInfoCall(false);
  CSPNewCallParam param;
  param.kind = CSPNewCallParam::kInfoCall;
  CSPSipCall* call = AllocateSpCall(&param);
  if (call == nullptr) {
    SpLog("TELE(%s)::Aloocate Info Call failed!.", GetName());
    return SP_E_NO_CALL;
  }
  call->LockByApp();
  call->SetChannel(this);
  // The call is held and published before it is placed, so its events find the channel and
  // ReleaseInfoCall can undo it on failure.
  infoCall_ = call;
  AddressToPhone(call);
  call->SetName(("(" + name_ + ")I").c_str());
  sCallPacket pkt;
  pkt.RemoteHost = Dotted(addr).c_str();
  pkt.RemoteUser = "LineInfo";
  // Behind NAT, the public-address decision uses the NAT address, while the INVITE's host stays
  // the registered one.
  const uint32_t phone = SipExtChanTbl().IsBehindNat(chanIndex_) ? SipExtChanTbl().GetNatIpAddr(chanIndex_) : addr;
  if (IPRangeCfgTbl().IsPublicAddrEnabled() && !IPRangeCfgTbl().IsLocalPeer(phone)) {
    pkt.LocalDomain = Dotted(IPRangeCfgTbl().GetPublicAddr(0)).c_str();
    call->SetLocalIp(IPRangeCfgTbl().GetPublicAddr(0));
  } else {
    pkt.LocalDomain = LocalIpFor(pkt.RemoteHost.GetBuffer()).c_str();
  }
  pkt.LocalUser = "CallingSub";
  pkt.Contact = ContactUriOf(call, "CallingSub", pkt.LocalDomain.GetBuffer()).c_str();
  pkt.DisplayName = "LineInfo";
  pkt.flags |= sCallPacket::kNumberComplete;
  if (call->PlaceCall(&pkt, nullptr) != 0) {
    ReleaseInfoCall(false);
    return -1;
  }
  // Waits up to 3 s. A timeout (-2) or any other failure releases the call and returns -1.
  const int32_t rc = call->WaitForState(ST_CONNECTED, kInfoCallWaitMs);
  if (rc != 0) {
    if (rc == -2)
      SpLog("TELE(%s)::Issue ReInitInfoCall WaitForState.. TIMEOUT !!", GetName());
    else
      SpLog("TELE(%s)::ReInitInfoCall WaitForState failed rc=%d", GetName(), rc);
    ReleaseInfoCall(false);
    return -1;
  }
  return 0;
}

int32_t CVexaSPTeleControl::ReleaseInfoCall(bool destroy) {
  CAAutoLock g(&infoLock_);
  if (infoCall_ != nullptr) {
    // destroy marks the call destroyed without signalling; otherwise the call is released without
    // waiting. Either way it is let go and the pointer is cleared.
    if (destroy) {
      infoCall_->MarkCallDestroyed();
    } else {
      CReleaseCallParam p;
      p.bNoWait = 1;
      infoCall_->ReleaseCall(&p);
    }
    LetCallGo(infoCall_, "I");
    infoCall_ = nullptr;
  }
  return 0;
}

int32_t CVexaSPTeleControl::EnsureInfoCall() {
  int32_t result = -1;
  if (infoCall_ != nullptr) {
    // An info call still aimed at the phone's registered address is kept; otherwise it is rebuilt.
    // The result is 0 when an info call exists afterwards, else -1 if none existed, or
    // SP_E_NO_CALL if the old one pointed elsewhere.
    if (infoCall_->GetRemoteIp() == SipExtChanTbl().GetIPAddr(chanIndex_)) return 0;
    result = SP_E_NO_CALL;
  }
  ReInitInfoCallObj();
  return infoCall_ != nullptr ? 0 : result;
}

HRESULT CVexaSPTeleControl::PlayTone(int32_t toneId, int32_t repeat) {
  if (IsTrunk() || !SipExtChanTbl().IsSupportInfoCall(chanIndex_)) return S_OK;
  CAAutoLock g(&infoLock_);
  EnsureInfoCall();
  if (infoCall_ == nullptr) return SP_E_NO_CALL;
  // One retry: a failed play rebuilds the info call and plays again, and the second result is not
  // checked.
  if (infoCall_->APlayTone(SpMapToneId(toneId), repeat) != 0) {
    ReInitInfoCallObj();
    if (infoCall_ == nullptr) return SP_E_NO_CALL;
    infoCall_->APlayTone(SpMapToneId(toneId), repeat);
  }
  // The server's id is kept, not the mapped one; StopTone maps it again.
  curTone_ = toneId;
  return S_OK;
}

HRESULT CVexaSPTeleControl::StopTone() {
  // Nothing is sent when no tone is recorded as playing.
  if (IsTrunk() || !SipExtChanTbl().IsSupportInfoCall(chanIndex_) || curTone_ == 0) return S_OK;
  CAAutoLock g(&infoLock_);
  EnsureInfoCall();
  if (infoCall_ == nullptr) return SP_E_NO_CALL;
  if (infoCall_->AStopTone(SpMapToneId(curTone_)) != 0) {
    ReInitInfoCallObj();
    if (infoCall_ == nullptr) return SP_E_NO_CALL;
    infoCall_->AStopTone(SpMapToneId(curTone_));
  }
  curTone_ = 0;
  return S_OK;
}

// ---- Notifier call ----

int32_t CVexaSPTeleControl::SetNotifierCall(CSPSipCall* call) {
  if (call == nullptr) {
    SpLog("Error! TELE::SetNotifierCall is called with NULL, Please use ReleaseNotifierCall!");
    return -1;
  }
  CAAutoLock g(&notifierLock_);
  SpLog("TELE(%s)::SetNotifierCall called for SubScribe", GetName());
  int32_t expires;
  {
    CAAutoLock c(call);
    // Read under the call's lock; 0 means the subscriber is ending its subscription.
    expires = call->m_Expires;
  }
  // A refresh of the current subscription: 0 ends it, and any other value rearms the expiry and
  // notifies. Example: Expires 3600 rearms for 3620 s.
  if (call == notifierCall_) {
    if (expires == 0) {
      _ReleaseNotifierCall();
      return 0;
    }
    StartSipSubscribeExpireTimer(SpExpiryPeriod(expires, 20));
    call->Notify();
  } else {
    // A new subscription replaces the previous one, which is released first.
    _ReleaseNotifierCall();
    notifierCall_ = call;
    call->SetChannel(this);
    uint8_t sent;
    {
      CAAutoLock c(call);
      sent = call->m_bFirstNotifySent;
    }
    // If the first NOTIFY already went out, the state is notified at once. Otherwise the server
    // hears of the subscription with the subscriber's user name, cut to kSubscriberUserSize
    // characters plus room for a terminator.
    if (sent != 0) {
      call->Notify();
      if (expires == 0) {
        _ReleaseNotifierCall();
        return 0;
      }
    } else {
      sSPEvent record;
      InitBoardEvent(0, &record);
      record.eventValue = SP_BOARD_SUBSCRIPTION;
      CAString user;
      call->GetRemoteUser(user);
      SpSetField(reinterpret_cast<char*>(&record) + sprec::kSubscriberUser, sprec::kSubscriberUserSize + 1,
                 std::string(user.GetBuffer()).substr(0, sprec::kSubscriberUserSize));
      SendRecord(&record);
    }
    StartSipSubscribeExpireTimer(SpExpiryPeriod(expires, 20));
  }
  // Reached for every subscription still alive; LetCallGo later gives this hold back.
  call->LockByApp();
  call->SetName(("(" + name_ + ")").c_str());
  return 0;
}

void CVexaSPTeleControl::_ReleaseNotifierCall() {
  // Expects notifierLock_ to be held by the caller. The expiry timer is stopped even when no call
  // was held.
  SpLog("TELE(%s)::_ReleaseNotifierCall Called.", GetName());
  if (notifierCall_ != nullptr) {
    CReleaseCallParam p;
    p.bNoWait = 1;
    notifierCall_->ReleaseCall(&p);
    LetCallGo(notifierCall_, "I");
    notifierCall_ = nullptr;
  }
  if (subExpireTimer_ != nullptr) subExpireTimer_->Stop();
}

void CVexaSPTeleControl::ReleaseNotifierCall() {
  CAAutoLock g(&notifierLock_);
  _ReleaseNotifierCall();
}

// ---- SIP events ----

int32_t CVexaSPTeleControl::SendDtmfsToHost(const char* text) {
  SpLog("TELE(%s)::SendDtmfsToHost(%s) called", GetName(), text);
  sSPEvent record;
  InitChannelEvent(GetBoardIdForEvent(0), spanNo_, chanIndex_, &record);
  record.eventClass = SP_EVCLASS_DTMF;
  // Sends one record per recognised digit, reusing the same record; characters that SpDigitCode
  // maps to 0 are skipped. Example: "1x#" sends 1 and 12.
  for (const char* p = text; *p != '\0'; ++p) {
    const int32_t code = SpDigitCode(*p);
    if (code == 0) continue;
    record.eventValue = code;
    SendRecord(&record);
  }
  return 0;
}

int32_t CVexaSPTeleControl::OnSipEvent(CLineEvt* evt) {
  if (evt == nullptr) return 0;
  // A snapshot of the current call; present and modified events are handled only while one exists.
  CSPSipCall* current = GetCurSipCall();
  sSPEvent record;
  InitChannelEvent(GetBoardIdForEvent(0), spanNo_, chanIndex_, &record);
  switch (evt->code) {
    case EV_CALL_PRESENT:
      if (current != nullptr) OnCallPresent(current, evt);
      break;
    case EV_CONNECT: {
      CSipSdp sdp;
      auto* call = dynamic_cast<CSipCall*>(evt->pCall);
      // A remote description means media can flow, so CONNECTED is sent with word 1. Without one
      // the phone is only off hook, which still ends the ring timer.
      if (call != nullptr && call->GetRemoteSdp(sdp) == 0) {
        record.eventValue = SP_TELE_CONNECTED;
        SpPutAt<int32_t>(&record, sprec::kTeleWord, 1);
      } else {
        record.eventValue = SP_TELE_OFFHOOK;
        if (ringTimer_ != nullptr) ringTimer_->Stop();
      }
      SendRecord(&record);
      break;
    }
    case EV_DIGITS:
      OnDigits(evt);
      break;
    case EV_CALL_TERMINATE: {
      const auto* r = dynamic_cast<const CLineRespEvt*>(evt);
      int32_t cause = 0;
      // A missing response status becomes -1. spanNo_ other than 0 marks a trunk span, which gets
      // RELEASE instead of ONHOOK.
      record.eventValue = SpTerminateRecord(r != nullptr ? r->status : -1, spanNo_ != 0, &cause);
      if (cause != 0) SpPutAt<int32_t>(&record, sprec::kTeleWord, cause);
      SendRecord(&record);
      break;
    }
    case EV_CALL_MODIFYED:
      if (current != nullptr) OnCallModified(current, evt);
      break;
    case EV_CALL_DECLINED:
      record.eventValue = SP_TELE_REJECTED;
      // Always cause 18, whatever the decline carried.
      SpPutAt<int32_t>(&record, sprec::kTeleWord, 18);
      SendRecord(&record);
      break;
    case EV_CALL_REDIRECTED:
      // The redirect timer takes the event; a cast to the wrong type passes it null.
      if (redirectTimer_ != nullptr) redirectTimer_->OnRedirect(dynamic_cast<CLineRespRedirectedEvt*>(evt));
      break;
    case EV_OPTIONS_RESP:
      OnProbeAnswer(evt);
      break;
    default: {
      char name[128];
      SipLineEvtNameOf(evt->code, "", false, name, sizeof name);
      SipLogF("Unhandling Notify Evt! %s\n", name);
      if (SpTraceOn()) SpLog("TELE(%s)::Unhandling Notify Evt! %s\n", GetName(), name);
      break;
    }
  }
  return 0;
}

void CVexaSPTeleControl::OnCallPresent(CSPSipCall* call, CLineEvt* evt) {
  sSPEvent record;
  InitChannelEvent(GetBoardIdForEvent(0), spanNo_, chanIndex_, &record);
  record.eventValue = SP_TELE_CALLPRESENT;
  // InitChannelEvent zeroed the data, so the wide fields PutWide leaves unterminated end in zeros.
  uint8_t* info = record.data;
  CAString text;
  call->GetLocalUser(text);
  const std::string user = text.GetBuffer();
  // HotLink, guest and anonymous set a flag and leave the address empty.
  if (IsSpecialUser(user)) {
    info[spinfo::kSpecialUser] = 1;
  } else {
    SpPutAt<uint16_t>(info, spinfo::kAddressLength, PutWide(info, spinfo::kAddress, 64, user));
  }
  call->GetRemoteAddrText(text);
  SpPutAt<uint16_t>(info, spinfo::kCallingLength, PutWide(info, spinfo::kCalling, 64, text.GetBuffer()));
  SpPutAt<uint32_t>(info, spinfo::kLocalAddr, call->GetDestIp());
  call->GetRemoteDisplayName(text);
  SpPutAt<uint16_t>(info, spinfo::kDisplayLength,
                    PutWide(info, spinfo::kDisplay, spinfo::kDisplayChars, text.GetBuffer()));
  info[spinfo::kFlag] = call->GetAppFlag();
  // The event text is cut to kUserSpecificSize bytes and copied without a terminator.
  const std::string userSpecific = std::string(evt->text.GetBuffer()).substr(0, spinfo::kUserSpecificSize);
  std::memcpy(info + spinfo::kUserSpecific, userSpecific.data(), userSpecific.size());
  const auto* present = dynamic_cast<const CLineCallPresentEvt*>(evt);
  SpPutAt<int32_t>(info, spinfo::kTransport, present != nullptr && present->transport == 1 ? 1 : 0);
  // Proceeding is sent before the server is told, so the phone hears that the call proceeds while
  // the server decides.
  call->Proceeding(nullptr);
  SendRecord(&record);
}

void CVexaSPTeleControl::OnDigits(CLineEvt* evt) {
  const auto* d = dynamic_cast<const CLineDigitEvt*>(evt);
  if (d == nullptr) return;
  const std::string digits = SpFieldText(d->digits, sizeof d->digits - 1);
  // Overlap digits go straight to the server as DTMF records; all other digits are queued with
  // spacing.
  if (d->bOverlap != 0) {
    SpLog("TELE(%s)::Send overlap digits [%s] to AC\n", GetName(), digits.c_str());
    SendDtmfsToHost(digits.c_str());
    return;
  }
  if (delayList_ == nullptr) return;
  const uint32_t base = GetTick();
  sDelayEvt element{};
  InitChannelEvent(GetBoardIdForEvent(0), spanNo_, chanIndex_, &element.event);
  for (size_t i = 0; i < digits.size(); ++i) {
    // Upper-casing makes 'f' a flash as well as 'F', and letters reach the server in capitals.
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i])));
    SpLog("TELE(%s)::Preapre OOB Digit [%c] to AC\n", GetName(), c);
    if (c == 'F') {
      // A flash carries no data, whatever the digit before it carried.
      element.event.eventClass = SP_EVCLASS_TELE;
      element.event.eventValue = SP_TELE_FLASH_HOOK;
      element.event.length = 0;
      std::memset(element.event.data, 0, sizeof element.event.data);
    } else {
      element.event.eventClass = SP_EVCLASS_CUSTOM;
      element.event.eventValue = SP_CUSTOM_REC_OOB_DIGIT;
      element.event.length = 64;
      std::memset(element.event.data, 0, sizeof element.event.data);
      element.event.data[0] = static_cast<uint8_t>(c);
    }
    // Digits are spaced 250 ms apart from one start tick: "12F" falls due at base, base+250 and
    // base+500.
    element.due = base + kDigitSpacingMs * static_cast<uint32_t>(i);
    delayList_->Insert(&element);
  }
  // Rearmed once, after the whole batch is queued.
  delayList_->Rearm();
}

void CVexaSPTeleControl::OnCallModified(CSPSipCall* call, CLineEvt* evt) {
  const auto* m = dynamic_cast<const CLineCallModifiedEvt*>(evt);
  if (m == nullptr) return;
  if (m->pSdp == nullptr) {
    // A re-INVITE without an offer on a call that has no session yet: the answer offers ours.
    if (m->bAnswer == 0) ConfirmModified(call);
    return;
  }
  sSPEvent record;
  InitChannelEvent(GetBoardIdForEvent(0), spanNo_, chanIndex_, &record);
  record.eventClass = SP_EVCLASS_CUSTOM;
  record.eventValue = SP_CUSTOM_RTP_MODIFIED;
  // 164 bytes of data go to the server as the RTP change.
  record.length = 164;
  uint8_t* rtp = record.data;
  // The first word is -1. The NAT address repeats the connection address, which stays 0 when it
  // does not parse as IPv4.
  SpPutAt<int32_t>(rtp, sprtp::kFirst, -1);
  in_addr media{};
  inet_pton(AF_INET, m->pSdp->m_ConnAddr.GetBuffer(), &media);
  SpPutAt<uint32_t>(rtp, sprtp::kRemoteAddr, media.s_addr);
  SpPutAt<uint16_t>(rtp, sprtp::kRemotePort, m->pSdp->m_RtpPort);
  SpPutAt<uint32_t>(rtp, sprtp::kNatAddr, media.s_addr);
  SpFillPreferredCodecs(rtp, *m->pSdp);
  // Incoming calls are flagged 1.
  rtp[sprtp::kIncoming] = call->GetCallDirection() == 1 ? 1 : 0;
  SendRecord(&record);
  // The peer's answer to the session our 200 offered (it came with the ACK) is not confirmed.
  if (m->bAnswer != 0) return;
  // The 200 answers the peer's offer: only formats it offered, and the direction that matches its
  // own (a hold's send-only is answered receive-only); a changed description gets a new version.
  CSipSdp answer;
  if (call->GetLocalSdp(&answer) == 0) {
    CAString before;
    answer.BuildBody(before);
    answer.AnswerTo(*m->pSdp);
    CAString after;
    answer.BuildBody(after);
    // The version is raised only when the rebuilt body differs, since SDP asks a changed session
    // for a new version.
    if (!(before == after)) answer.IncVersion();
    call->SetLocalSdp(&answer);
  }
  ConfirmModified(call);
}

void CVexaSPTeleControl::ConfirmModified(CSPSipCall* call) {
  // The local description is marked pending before confirming, so the 200 carries it.
  call->SetLocalSdpPending(true);
  const int32_t rc = call->ConfirmCall(nullptr);
  if (SpTraceOn()) SpLog("TELE(%s)::EV_CALL_MODIFYED gen OK rsp, rc=%d", GetName(), rc);
}

int32_t CVexaSPTeleControl::OnSipRedirectCall(CLineRespRedirectedEvt* evt) {
  // releaseLock_ is held throughout, so no release can run between taking the old call and
  // installing the new one.
  CAAutoLock r(&releaseLock_);
  SpLog("TELE(%s)::OnSipRedirectCall called", GetName());
  CSPSipCall* old = GetCurSipCall();
  // Only a redirect of the call still current is followed; otherwise -1.
  if (old == nullptr || evt == nullptr || evt->pCall != old) {
    SpLog("TELE(%s)::no original Call found, cancel redirect", GetName());
    return -1;
  }
  if (ringTimer_ != nullptr) ringTimer_->Stop();
  codecKind_ = 199;
  ClearRtpInfo();
  old = TakeCurSipCall();
  if (old != nullptr) {
    CReleaseCallParam p;
    p.bNoWait = 1;
    // The old call is released without waiting. Status and claim stay, because the channel carries
    // on with the new call.
    old->ReleaseCall(&p);
    LetCallGo(old, "");
  }
  CSPSipCall* call = NewCurrentCall();
  if (call == nullptr) {
    SpLog("TELE(%s)::Aloocate Call failed!.", GetName());
    return SP_E_NO_CALL;
  }
  // The redirect event supplies the allowed methods and, when present, the description.
  call->SetAllowMethods(evt->allowMethods);
  if (evt->pSdp != nullptr) {
    call->SetLocalSdp(evt->pSdp);
    call->SetLocalSdpPending(true);
  }
  in_addr host{};
  if (IPRangeCfgTbl().IsPublicAddrEnabled() && inet_pton(AF_INET, evt->contact.RemoteHost.GetBuffer(), &host) == 1 &&
      !IPRangeCfgTbl().IsLocalPeer(host.s_addr))
    call->SetLocalIp(IPRangeCfgTbl().GetPublicAddr(0));
  sCallPacket pkt(evt->contact);
  // The INVITE goes to the redirect's contact, and its result is returned as it is.
  return call->PlaceCall(&pkt, nullptr);
}
