/*
 * Wraps one routing request from the server and the answers sent back to it. CDDRRequest keeps its
 * own copy of the server's fixed-size record, plus the location and sequence id. Its getters read
 * fields at fixed offsets under mu_, and a few setters rewrite the copy. Call tags go both into
 * the object and into the session's RoutingRequestMap, keyed by call session id and reached
 * through a weak_ptr. CADDR fills a 516-byte action block from its stored settings and one
 * answer's data, then sends it through the session under the request's location and sequence id.
 * CreateDDR and MakeDDRRequest are the session's makers, and InstallRoutingObjects registers them.
 */
#include "objects/routing_request.h"

#include <cstring>
#include <vector>

#include "objects/object_makers.h"
#include "platform/com/bstr.h"
#include "platform/win/codepage.h"
#include "platform/win/int_text.h"
#include "session/session.h"
#include "trace.h"

namespace vexacom {
namespace {

using platform::com::BstrFromAnsi;
using platform::com::BstrToAnsi;
using platform::com::ComObject;
using platform::com::ComPtr;

// Writes little-endian whatever the host order. For example, 0x01020304 becomes bytes 04 03 02 01
// at offset..offset+3, and a negative value goes out as its two's-complement bits.
void PutInt(uint8_t* block, size_t offset, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  for (int b = 0; b < 4; ++b) block[offset + b] = static_cast<uint8_t>(v >> (8 * b));
}

// Copies an ANSI text into a field of `size` bytes, cut at a character boundary so that the
// terminator stays.
void PutText(uint8_t* block, size_t offset, size_t size, std::string_view text) {
  platform::win::CopyAnsiBounded(reinterpret_cast<char*>(block + offset), size, text);
}

// A null BSTR becomes an empty string, so callers that reject empty text (Transfer, Record,
// put_PushPage, the IVR-name methods) reject null too.
std::string Ansi(BSTR text) { return text ? BstrToAnsi(text) : std::string(); }

// The leading decimal digits of `text` as a number (0 when it has none); saturated.
int32_t LeadingNumber(std::string_view text) {
  // Example: "123abc" counts n=3 and parses "123" to 123, while "abc" or "" gives 0 without
  // calling the parser. PlayPrompt relies on 0 to skip a piece.
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return n == 0 ? 0 : platform::win::ParseInt32Saturating(text.substr(0, n), 0);
}

// Calls a getter of the request that gives a text.
HRESULT RequestText(IDDRRequest* request, HRESULT (IDDRRequest::*get)(BSTR*), std::string* out) {
  // Works through a member pointer, so one helper serves get_Tag, get_RawIVRData and get_UserData
  // on any IDDRRequest. When the getter fails, *out is left untouched.
  BSTR text = nullptr;
  const HRESULT hr = (request->*get)(&text);
  if (FAILED(hr)) return hr;
  *out = Ansi(text);
  SysFreeString(text);
  return S_OK;
}

// Serialises InstallRoutingObjects so that concurrent installs register one after another.
std::mutex installMu;

}  // namespace

// ---- routing-request map

void RoutingRequestMap::DetachSession() {
  // Taking the lock makes this wait for any get_Tag, put_Tag or get_AAMenuName that holds it.
  // After it returns, they all see a null session and answer without touching it.
  std::lock_guard<std::mutex> g(lock);
  session = nullptr;
}

void RoutingRequestMap::Erase(int32_t callSession) {
  std::lock_guard<std::mutex> g(lock);
  // Erasing a call id that has no tag does nothing.
  tags.erase(callSession);
}

// ---- DDRRequest

bool CDDRRequest::Init(int32_t location, int32_t sequenceId, const uint8_t* record) {
  // Copies exactly kRecordSize bytes. MakeDDRRequest checks that the source has at least that many
  // before calling.
  if (record == nullptr) return false;
  std::lock_guard<std::mutex> g(mu_);
  std::memcpy(record_, record, sizeof record_);
  location_ = location;
  sequenceId_ = sequenceId;
  return true;
}

bool CDDRRequest::InitV41(int32_t location, int32_t sequenceId, const uint8_t* record, const std::string& menuName) {
  // Init takes and releases mu_ itself, so mu_ must not be held across this call, since std::mutex
  // is not recursive. It is taken again below only for the name.
  if (!Init(location, sequenceId, record)) return false;
  std::lock_guard<std::mutex> g(mu_);
  platform::win::CopyAnsiBounded(menuName_, sizeof menuName_, menuName);
  return true;
}

// memcpy reads offsets that are not 4-aligned (kCallSession is 10, kState is 14) and yields the
// host's byte order.
int32_t CDDRRequest::IntAt(size_t offset) const {
  std::lock_guard<std::mutex> g(mu_);
  int32_t v;
  std::memcpy(&v, record_ + offset, 4);
  return v;
}

// strnlen keeps the read inside the field. A field with no NUL, for example all 41 DNIS bytes,
// gives all `size` characters.
std::string CDDRRequest::TextAt(size_t offset, size_t size) const {
  std::lock_guard<std::mutex> g(mu_);
  const char* p = reinterpret_cast<const char*>(record_ + offset);
  return std::string(p, strnlen(p, size));
}

// A null BSTR from the conversion is reported as E_OUTOFMEMORY.
HRESULT CDDRRequest::GiveText(size_t offset, size_t size, BSTR* pVal) const {
  if (pVal == nullptr) return E_POINTER;
  *pVal = BstrFromAnsi(TextAt(offset, size));
  return *pVal ? S_OK : E_OUTOFMEMORY;
}

HRESULT CDDRRequest::get_CallSession(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = IntAt(ddr::kCallSession);
  return S_OK;
}

// A tag set on this object wins. Otherwise a request given a map looks up the tag stored for its
// call session, and one never given a map returns an empty tag with S_OK.
HRESULT CDDRRequest::get_Tag(BSTR* pVal) {
  return Guarded("CDDRRequest", "get_Tag", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    std::string tag;
    bool own = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      // tagSet_ separates "set to empty" from "never set": after put_Tag with an empty text, the
      // map is not consulted.
      own = tagSet_ != 0;
      if (own) tag.assign(tag_, strnlen(tag_, sizeof tag_));
    }
    // Lock order is map->lock, then mu_ (IntAt below takes mu_). No path here holds mu_ while
    // taking map->lock, which is why the block above releases mu_ first.
    if (!own && hasSession_) {
      const std::shared_ptr<RoutingRequestMap> map = map_.lock();
      if (!map) return E_FAIL;
      std::lock_guard<std::mutex> g(map->lock);
      // A detached session makes the whole getter fail, even when the map still holds a tag for
      // the call.
      if (map->session == nullptr) return E_FAIL;
      auto it = map->tags.find(IntAt(ddr::kCallSession));
      // Example: request A for call 5 stores "x" through put_Tag. Request B for call 5, with no
      // tag of its own, then reads "x" here.
      if (it != map->tags.end()) tag = it->second;
    }
    *pVal = BstrFromAnsi(tag);
    return *pVal ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT CDDRRequest::put_Tag(BSTR newVal) {
  return Guarded("CDDRRequest", "put_Tag", [&]() -> HRESULT {
    // The tag is cut to fit kTagSize bytes with its terminator, and the same cut text goes both
    // into the object and into the map.
    char tag[ddr::kTagSize] = {};
    platform::win::CopyAnsiBounded(tag, sizeof tag, Ansi(newVal));
    {
      std::lock_guard<std::mutex> g(mu_);
      std::memcpy(tag_, tag, sizeof tag_);
      tagSet_ = 1;
    }
    // The call's later requests find the tag in the session's map; a request whose session is
    // gone keeps it for itself.
    if (const std::shared_ptr<RoutingRequestMap> map = map_.lock()) {
      std::lock_guard<std::mutex> g(map->lock);
      // This overwrites any tag an earlier request stored for the same call session.
      if (map->session != nullptr) map->tags[IntAt(ddr::kCallSession)] = tag;
    }
    return S_OK;
  });
}

// Location and sequence id are read under mu_ like the record, though only Init writes them.
HRESULT CDDRRequest::get_SequenceId(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> g(mu_);
  *pVal = sequenceId_;
  return S_OK;
}

HRESULT CDDRRequest::get_Location(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> g(mu_);
  *pVal = location_;
  return S_OK;
}

HRESULT CDDRRequest::get_Version(BSTR* pVal) { return GiveText(ddr::kVersion, ddr::kVersionSize, pVal); }

HRESULT CDDRRequest::get_State(A_DDR_STATE* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<A_DDR_STATE>(IntAt(ddr::kState));
  return S_OK;
}

// Each text getter returns its fixed field cut at the first NUL or at the field's end, whichever
// comes first.
HRESULT CDDRRequest::get_DNISNumber(BSTR* pVal) { return GiveText(ddr::kDnis, ddr::kDnisSize, pVal); }
HRESULT CDDRRequest::get_ANINumber(BSTR* pVal) { return GiveText(ddr::kAni, ddr::kAniSize, pVal); }
HRESULT CDDRRequest::get_SrcURL(BSTR* pVal) { return GiveText(ddr::kSrcUrl, ddr::kSrcUrlSize, pVal); }
HRESULT CDDRRequest::get_urlHistory(BSTR* pVal) { return GiveText(ddr::kUrlHistory, ddr::kUrlHistorySize, pVal); }
HRESULT CDDRRequest::get_FormData(BSTR* pVal) { return GiveText(ddr::kFormData, ddr::kFormDataSize, pVal); }
// Returns E_NOTIMPL for any field name and never writes the output.
HRESULT CDDRRequest::get_FormField(BSTR, BSTR*) { return E_NOTIMPL; }
HRESULT CDDRRequest::get_UserData(BSTR* pVal) { return GiveText(ddr::kUserData, ddr::kUserDataSize, pVal); }

HRESULT CDDRRequest::put_UserData(BSTR newVal) {
  return Guarded("CDDRRequest", "put_UserData", [&]() -> HRESULT {
    const std::string text = Ansi(newVal);
    std::lock_guard<std::mutex> g(mu_);
    // Clearing the whole 129-byte field first means a shorter new text leaves no tail of the old
    // one. Only this copy changes, and it reaches the server only through CADDR::UpdateIVRData.
    std::memset(record_ + ddr::kUserData, 0, ddr::kUserDataSize);
    PutText(record_, ddr::kUserData, ddr::kUserDataSize, text);
    return S_OK;
  });
}

HRESULT CDDRRequest::get_RawIVRData(BSTR* pVal) { return GiveText(ddr::kIvrData, ddr::kIvrDataSize, pVal); }

HRESULT CDDRRequest::get_AAMenuID(BSTR* pVal) { return GiveText(ddr::kAaMenuId, ddr::kAaMenuIdSize, pVal); }

HRESULT CDDRRequest::get_AAIndex(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // Reads the leading hex digits of the AA menu id and returns the value plus one. "1f&main" gives
  // 0x1f=31, so 32. "ff&x" gives 255, which is over 254, so -1 with S_FALSE, and so does an id
  // starting with no hex digit. GotoItem writes the id as aaNumber-1 in hex, making these
  // inverses.
  const std::string id = TextAt(ddr::kAaMenuId, ddr::kAaMenuIdSize);
  int64_t n = -1;
  size_t i = 0;
  for (; i < id.size(); ++i) {
    const char c = id[i];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) break;
    n = (n < 0 ? 0 : n) * 16 + d;
    // The clamp keeps a long run of hex digits from overflowing n while still landing above 254.
    if (n > 0xFFFF) n = 0xFFFF;  // far out of range already
  }
  if (n < 0 || n > 254) {
    *pVal = -1;
    return S_FALSE;
  }
  *pVal = static_cast<LONG>(n + 1);
  return S_OK;
}

HRESULT CDDRRequest::get_MenuID(BSTR* pVal) {
  return Guarded("CDDRRequest", "get_MenuID", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    const std::string id = TextAt(ddr::kAaMenuId, ddr::kAaMenuIdSize);
    // Takes the text after the first '&'. "1f&main" gives "main", while "1f" or "1f&" gives "0".
    const size_t amp = id.find('&');
    std::string menu = amp == std::string::npos ? std::string() : id.substr(amp + 1);
    if (menu.empty()) menu = "0";
    *pVal = BstrFromAnsi(menu);
    return *pVal ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT CDDRRequest::get_AAMenuName(BSTR* pVal) {
  return Guarded("CDDRRequest", "get_AAMenuName", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    // Only a request given a map checks the server: generation kGeneration2000 gets E_NOTIMPL, and
    // an unknown (null) version passes. The map lock is released before mu_ is taken.
    if (hasSession_) {
      const std::shared_ptr<RoutingRequestMap> map = map_.lock();
      if (!map) return E_FAIL;
      std::lock_guard<std::mutex> g(map->lock);
      if (map->session == nullptr) return E_FAIL;
      const CServerVersion* version = map->session->ServerVersion();
      if (version != nullptr && version->generation == kGeneration2000) return E_NOTIMPL;
    }
    std::lock_guard<std::mutex> g(mu_);
    *pVal = BstrFromAnsi(std::string_view(menuName_, strnlen(menuName_, sizeof menuName_)));
    return *pVal ? S_OK : E_OUTOFMEMORY;
  });
}

// The value of the first pair named `name`: the name must start the text or follow an "&".
HRESULT CDDRRequest::IvrValue(const std::string& name, BSTR* pVal) const {
  const std::string ivr = TextAt(ddr::kIvrData, ddr::kIvrDataSize);
  const std::string key = name + "=";
  // Example: IVR "xb=7&b=3", name "b". The "b=" at 1 follows 'x' and is skipped. The one at 5
  // follows '&', so the value runs to the next '&' or the end: "3".
  for (size_t at = ivr.find(key); at != std::string::npos; at = ivr.find(key, at + 1)) {
    if (at != 0 && ivr[at - 1] != '&') continue;
    const size_t from = at + key.size();
    const size_t end = ivr.find('&', from);
    *pVal = BstrFromAnsi(ivr.substr(from, end == std::string::npos ? std::string::npos : end - from));
    return *pVal ? S_OK : E_OUTOFMEMORY;
  }
  // With no match, *pVal is left as the caller set it; both callers null it first, so the result
  // is null with S_OK. pVal is not checked here.
  return S_OK;
}

HRESULT CDDRRequest::GetIVRData(BSTR newTag, BSTR* pVal) {
  return Guarded("CDDRRequest", "GetIVRData", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    const std::string name = Ansi(newTag);
    if (name.empty()) return E_INVALIDARG;
    return IvrValue(name, pVal);
  });
}

HRESULT CDDRRequest::SetIVRData(BSTR newTag, BSTR newVal) {
  return Guarded("CDDRRequest", "SetIVRData", [&]() -> HRESULT {
    const std::string name = Ansi(newTag);
    if (name.empty()) return E_INVALIDARG;
    // A null value counts as empty.
    const std::string pair = name + "=" + Ansi(newVal);
    std::lock_guard<std::mutex> g(mu_);
    std::memset(record_ + ddr::kIvrData, 0, ddr::kIvrDataSize);
    PutText(record_, ddr::kIvrData, ddr::kIvrDataSize, pair);
    return S_OK;
  });
}

HRESULT CDDRRequest::get_Digits(BSTR* pVal) {
  return Guarded("CDDRRequest", "get_Digits", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    BSTR tagText = nullptr;
    // A failing get_Tag, for example E_FAIL after the session detached, is passed on.
    const HRESULT hr = get_Tag(&tagText);
    if (FAILED(hr)) return hr;
    const std::string tag = Ansi(tagText);
    SysFreeString(tagText);
    // With a tag, the digits are the value of the IVR pair named by the tag.
    if (!tag.empty()) return IvrValue(tag, pVal);
    const std::string ivr = TextAt(ddr::kIvrData, ddr::kIvrDataSize);
    std::string digits;
    size_t at = ivr.rfind('=');
    // Without a tag, the text after the last '=' is taken, unless that '=' ends the text, in which
    // case the '=' before it is used. "a=1&b=22" gives "22". "a=1&b=" gives at=1, so "1&b=". "x="
    // finds no earlier '=' and gives "".
    if (at != std::string::npos && at + 1 == ivr.size()) at = at == 0 ? std::string::npos : ivr.rfind('=', at - 1);
    if (at != std::string::npos) digits = ivr.substr(at + 1);
    *pVal = BstrFromAnsi(digits);
    return *pVal ? S_OK : E_OUTOFMEMORY;
  });
}

// ---- ADDR

struct CADDR::Action {
  std::string number;  // destination or mailbox at 4
  // Answer writes the digit bounds only when digits is set, and the item text only when item is
  // set. Otherwise those block bytes stay zero.
  bool digits = false;
  int32_t minDigits = 0, maxDigits = 0;
  bool item = false;
  int32_t aaNumber = 0;
  std::string itemText;
};

bool CADDR::Init(CASession* session, IUnknown* owner) {
  if (session == nullptr || owner == nullptr) return false;
  // session_ is a plain pointer. FinalRelease calls ReleaseDdrObject on it before owner_ is reset.
  session_ = session;
  owner_ = owner;
  return true;
}

void CADDR::FinalRelease() {
  conventions_.Release(this);
  if (session_ != nullptr) session_->ReleaseDdrObject();
  owner_.Reset();
}

HRESULT CADDR::get_PromptID(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = promptId_.load();
  return S_OK;
}
HRESULT CADDR::put_PromptID(LONG newVal) {
  // 0 is refused, so it stays the "never set" value. Any other value, negative included, is kept,
  // and it is sent only while EnablePrompt is on.
  if (newVal == 0) return E_INVALIDARG;
  promptId_.store(newVal);
  return S_OK;
}

HRESULT CADDR::get_PushPage(BSTR* pVal) {
  return Guarded("CADDR", "get_PushPage", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> g(pushPageMu_);
    *pVal = BstrFromAnsi(std::string_view(pushPage_, strnlen(pushPage_, sizeof pushPage_)));
    return *pVal ? S_OK : E_OUTOFMEMORY;
  });
}
HRESULT CADDR::put_PushPage(BSTR newVal) {
  return Guarded("CADDR", "put_PushPage", [&]() -> HRESULT {
    const std::string page = Ansi(newVal);
    // Null or empty text is refused, so once set the page can only be replaced, not cleared.
    // Longer text is cut to the 128-byte field.
    if (page.empty()) return E_INVALIDARG;
    std::lock_guard<std::mutex> g(pushPageMu_);
    std::memset(pushPage_, 0, sizeof pushPage_);
    platform::win::CopyAnsiBounded(pushPage_, sizeof pushPage_, page);
    return S_OK;
  });
}

namespace {
// Only VARIANT_TRUE (all 16 bits set, -1) counts as on. Any other nonzero value, such as 1, turns
// the flag off.
int32_t FlagOf(VARIANT_BOOL v) { return (static_cast<uint16_t>(v) & 0xFFFF) == 0xFFFF ? 1 : 0; }
}  // namespace

HRESULT CADDR::get_EnablePrompt(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = enablePrompt_.load() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}
HRESULT CADDR::put_EnablePrompt(VARIANT_BOOL newVal) {
  enablePrompt_.store(FlagOf(newVal));
  return S_OK;
}
HRESULT CADDR::get_EnableWebPage(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = enableWebPage_.load() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}
HRESULT CADDR::put_EnableWebPage(VARIANT_BOOL newVal) {
  enableWebPage_.store(FlagOf(newVal));
  return S_OK;
}
HRESULT CADDR::get_PSTNTimeout(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = pstnTimeout_.load();
  return S_OK;
}
HRESULT CADDR::put_PSTNTimeout(LONG newVal) {
  // As with the web timeout, only 0 is refused. The defaults are 7 and 30.
  if (newVal == 0) return E_INVALIDARG;
  pstnTimeout_.store(newVal);
  return S_OK;
}
HRESULT CADDR::get_WebTimeout(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = webTimeout_.load();
  return S_OK;
}
HRESULT CADDR::put_WebTimeout(LONG newVal) {
  if (newVal == 0) return E_INVALIDARG;
  webTimeout_.store(newVal);
  return S_OK;
}
HRESULT CADDR::put_Priority(LONG newVal) {
  // Any value is accepted and passed with each response.
  priority_.store(newVal);
  return S_OK;
}

HRESULT CADDR::Send(IDDRRequest* request, const uint8_t* block) {
  LONG location = 0, sequenceId = 0;
  // Location and sequence id come through the interface, so any IDDRRequest works. session_ is
  // null only when Init never ran.
  HRESULT hr = request->get_Location(&location);
  if (SUCCEEDED(hr)) hr = request->get_SequenceId(&sequenceId);
  if (FAILED(hr)) return hr;
  if (session_ == nullptr) return E_FAIL;
  return session_->Cmd_DDR_RESPONSE(location, sequenceId, block, priority_.load());
}

HRESULT CADDR::Answer(const char* method, IDDRRequest* request, int32_t code, const Action& own) {
  return Guarded("CADDR", method, [&]() -> HRESULT {
    uint8_t block[ddr::kActionSize] = {};
    // Block layout: 0 code; 4 number (32 bytes); 36/40 min/max digits; 44 tag (32); 76 PSTN
    // timeout; 80 web timeout; 84 item text (32); 116 push page (128); 244 prompt id. The code,
    // both timeouts and the tag are always written.
    PutInt(block, 0, code);
    PutInt(block, 76, pstnTimeout_.load());
    PutInt(block, 80, webTimeout_.load());
    if (enablePrompt_.load()) PutInt(block, 244, promptId_.load());
    if (enableWebPage_.load()) {
      std::lock_guard<std::mutex> g(pushPageMu_);
      PutText(block, 116, 128, std::string_view(pushPage_, strnlen(pushPage_, sizeof pushPage_)));
    }
    if (!own.number.empty()) PutText(block, 4, 32, own.number);
    if (own.digits) {
      PutInt(block, 36, own.minDigits);
      PutInt(block, 40, own.maxDigits);
    }
    if (own.item) {
      char head[16];
      // Example: aaNumber 3 with item "#main" gives "2&main", since the first item character is
      // dropped. head holds up to "ffffffff&" plus NUL.
      std::snprintf(head, sizeof head, "%x&", static_cast<unsigned>(own.aaNumber - 1));
      std::string text = head;
      if (own.itemText.size() > 1) text += own.itemText.substr(1);
      PutText(block, 84, 32, text);
    }
    std::string tag;
    const HRESULT hr = RequestText(request, &IDDRRequest::get_Tag, &tag);
    // A failed tag read, for example after the session detached, stops the answer before anything
    // is sent.
    if (FAILED(hr)) return hr;
    PutText(block, 44, 32, tag);
    return Send(request, block);
  });
}

// Fixed codes: NoAction 0, ToTop 1, GotoItem 2, Transfer 3, ToOperator 4, DialByName 5, CollectExt
// 6, Directory 7, Record 8, ToMailbox 9, Disconnect 10, CallBack 11, CollectDigit 12. PlayPrompt
// and UpdateIVRData use 13 with their own layouts.
HRESULT CADDR::NoAction(IDDRRequest* request) {
  if (request == nullptr) return E_POINTER;
  return Answer("NoAction", request, 0, {});
}
// These three, like Repeat, send nothing and return E_NOTIMPL for a non-null request.
HRESULT CADDR::ToNext(IDDRRequest* request) { return request == nullptr ? E_POINTER : E_NOTIMPL; }
HRESULT CADDR::ToPreVious(IDDRRequest* request) { return request == nullptr ? E_POINTER : E_NOTIMPL; }
HRESULT CADDR::Repeat(IDDRRequest* request) { return request == nullptr ? E_POINTER : E_NOTIMPL; }
HRESULT CADDR::ToTop(IDDRRequest* request) {
  if (request == nullptr) return E_POINTER;
  return Answer("ToTop", request, 1, {});
}
HRESULT CADDR::ToMailbox(IDDRRequest* request) {
  if (request == nullptr) return E_POINTER;
  return Answer("ToMailbox", request, 9, {});
}
HRESULT CADDR::ToOperator(IDDRRequest* request) {
  if (request == nullptr) return E_POINTER;
  return Answer("ToOperator", request, 4, {});
}
HRESULT CADDR::GotoItem(IDDRRequest* request, LONG lAANumber, BSTR item) {
  if (request == nullptr) return E_POINTER;
  // A null item is refused but an empty one is accepted, which writes just the hex index and "&".
  if (lAANumber < 0 || lAANumber > 254 || item == nullptr) return E_INVALIDARG;
  Action a;
  a.item = true;
  a.aaNumber = lAANumber;
  // This conversion runs outside Guarded, so a throw from it is caught and logged here.
  try {
    a.itemText = Ansi(item);
  } catch (...) {
    LogException("CADDR", "GotoItem");
    return E_FAIL;
  }
  return Answer("GotoItem", request, 2, a);
}
HRESULT CADDR::Transfer(IDDRRequest* request, BSTR DestNum) {
  if (request == nullptr) return E_POINTER;
  Action a;
  a.number = Ansi(DestNum);
  if (a.number.empty()) return E_INVALIDARG;
  return Answer("Transfer", request, 3, a);
}
HRESULT CADDR::Record(IDDRRequest* request, BSTR ext) {
  if (request == nullptr) return E_POINTER;
  Action a;
  a.number = Ansi(ext);
  if (a.number.empty()) return E_INVALIDARG;
  return Answer("Record", request, 8, a);
}
HRESULT CADDR::CollectDigit(IDDRRequest* request, LONG minlen, LONG maxlen) {
  if (request == nullptr) return E_POINTER;
  Action a;
  a.digits = true;
  // The bounds are sent as given, without any range or order check.
  a.minDigits = minlen;
  a.maxDigits = maxlen;
  return Answer("CollectDigit", request, 12, a);
}
HRESULT CADDR::Disconnect(IDDRRequest* request) {
  if (request == nullptr) return E_POINTER;
  return Answer("Disconnect", request, 10, {});
}
HRESULT CADDR::CallBack(IDDRRequest* request) {
  if (request == nullptr) return E_POINTER;
  return Answer("CallBack", request, 11, {});
}
HRESULT CADDR::CollectExt(IDDRRequest* request) {
  if (request == nullptr) return E_POINTER;
  return Answer("CollectExt", request, 6, {});
}
HRESULT CADDR::DialByName(IDDRRequest* request) {
  if (request == nullptr) return E_POINTER;
  return Answer("DialByName", request, 5, {});
}
HRESULT CADDR::Directory(IDDRRequest* request) {
  if (request == nullptr) return E_POINTER;
  return Answer("Directory", request, 7, {});
}

HRESULT CADDR::PlayPrompt(IDDRRequest* request, BSTR Prompts) {
  if (request == nullptr) return E_POINTER;
  return Guarded("CADDR", "PlayPrompt", [&]() -> HRESULT {
    const std::string text = Ansi(Prompts);
    if (text.empty()) return E_INVALIDARG;
    uint8_t block[ddr::kActionSize] = {};
    // Unlike Answer, this block carries no tag, timeouts or settings: just code 13 and the prompt
    // ids.
    PutInt(block, 0, 13);
    // Each number takes its mark from the separator right in front of it.
    size_t stored = 0;
    bool marked = false;
    size_t i = 0;
    // Up to 64 ids fit from offset 260, since 260+4*64=516 fills the block. Example: "12~*34~x~56"
    // stores 12, 34|0x8000, then 56, while "x" parses to 0 and is skipped.
    while (i < text.size() && stored < 64) {
      if (text[i] == '~' || text[i] == '*') {
        marked = text[i] == '*';
        ++i;
        continue;
      }
      size_t end = i;
      while (end < text.size() && text[end] != '~' && text[end] != '*') ++end;
      const int32_t id = LeadingNumber(std::string_view(text).substr(i, end - i));
      if (id != 0) PutInt(block, 260 + 4 * stored++, marked ? (id | 0x8000) : id);
      marked = false;
      i = end;
    }
    // Text with no nonzero id sends nothing.
    if (stored == 0) return E_INVALIDARG;
    return Send(request, block);
  });
}

HRESULT CADDR::UpdateIVRData(IDDRRequest* request) {
  if (request == nullptr) return E_POINTER;
  return Guarded("CADDR", "UpdateIVRData", [&]() -> HRESULT {
    uint8_t block[ddr::kActionSize] = {};
    PutInt(block, 0, 13);
    std::string ivr, user;
    // The fields are read through the interface, so values changed by SetIVRData or put_UserData
    // are the ones sent. Each is cut to 128 bytes, at 4 and 132, although the request fields are
    // 1025 and 129 bytes.
    HRESULT hr = RequestText(request, &IDDRRequest::get_RawIVRData, &ivr);
    if (FAILED(hr)) return hr;
    hr = RequestText(request, &IDDRRequest::get_UserData, &user);
    if (FAILED(hr)) return hr;
    PutText(block, 4, 128, ivr);
    PutText(block, 132, 128, user);
    return Send(request, block);
  });
}

// ---- the session's makers

HRESULT CreateDDR(CASession& session, IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<ComObject<CADDR>> addr;
  const HRESULT hr = platform::com::CreateObject(&addr);
  if (FAILED(hr)) return hr;
  // On failure the ComPtr releases the new object. Detach below hands its reference to the caller.
  if (!addr->Init(&session, session.GetUnknown())) return E_FAIL;
  *out = static_cast<IDispatch*>(addr.Detach());
  return S_OK;
}

HRESULT MakeDDRRequest(CASession& session, const DdrFields& fields, IDispatch** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // This check keeps Init's kRecordSize-byte copy inside the source. A longer record has only its
  // first kRecordSize bytes used.
  if (fields.record.size() < ddr::kRecordSize) return E_INVALIDARG;
  ComPtr<ComObject<CDDRRequest>> request;
  const HRESULT hr = platform::com::CreateObject(&request);
  if (FAILED(hr)) return hr;
  const bool ok = fields.v41 ? request->InitV41(fields.location, fields.sequenceId, fields.record.data(), fields.extra)
                             : request->Init(fields.location, fields.sequenceId, fields.record.data());
  if (!ok) return E_FAIL;
  // The map is attached after Init and before Detach, so the request never leaves here without it.
  request->SetSession(session.RoutingRequests());
  *out = static_cast<IDispatch*>(request.Detach());
  return S_OK;
}

void InstallRoutingObjects() {
  std::lock_guard<std::mutex> g(installMu);
  CASession::SetServiceCreator(A_SERVICE_DDR, &CreateDDR);
  InstallMakerIfEmpty<DdrFields>(&MakeDDRRequest);
}

}  // namespace vexacom
