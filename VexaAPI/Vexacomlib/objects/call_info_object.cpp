/*
 * Answers call-information queries from a private copy of a tag word and a fixed block, read at
 * offsets declared with the callinfo names. Set fills the copy, and every getter reads only from
 * that copy. Each getter decides which party is "mine" and which is "other" by comparing the tag
 * with party A's pad word. Number and name fields go through Text, which stops at the field size
 * even when no terminator is present. MakeCallInfoObject creates the object, fills it and hands it
 * out through IACallInfo.
 */
#include "objects/call_info_object.h"

#include <cstring>
#include <string_view>

#include "objects/line_objects.h"
#include "platform/com/bstr.h"

namespace vexacom {

using namespace callinfo;

namespace {
constexpr size_t kNumberSize = 41, kNameSize = 65, kWorkgroupNumberSize = 11, kOutboundSize = 10;
}  // namespace

// The tag word comes first and the block follows it directly, so a non-null source must hold at
// least sizeof tag_ + sizeof block_ readable bytes. A null source gives a zero tag and a zero
// block, and every getter then reads zeros.
void CACallInfo::Set(const uint8_t* taggedBlock) {
  if (taggedBlock == nullptr) {
    tag_ = 0;
    std::memset(block_, 0, sizeof block_);
    return;
  }
  std::memcpy(&tag_, taggedBlock, sizeof tag_);
  std::memcpy(block_, taggedBlock + sizeof tag_, sizeof block_);
}

bool CACallInfo::OwnIsA() const { return tag_ == Word(kPartyAPad); }

HRESULT CACallInfo::Int(LONG* out, int32_t offset) const {
  if (out == nullptr) return E_POINTER;
  *out = Word(offset);
  return S_OK;
}

// The length is bounded by strnlen, so an unterminated field still converts cleanly: a 41-byte
// number field with no terminator gives 41 characters, and "123" followed by a NUL gives 3. The
// offset and size must stay inside block_.
HRESULT CACallInfo::Text(BSTR* out, int32_t offset, size_t size, const char* method) const {
  return Guarded("CACallInfo", method, [&]() -> HRESULT {
    if (out == nullptr) return E_POINTER;
    const char* text = reinterpret_cast<const char*>(block_ + offset);
    *out = platform::com::BstrFromAnsi(std::string_view(text, strnlen(text, size)));
    return S_OK;
  });
}

HRESULT CACallInfo::get_SessionID(LONG* pVal) { return Int(pVal, kSessionId); }
// When the own side is A, the call counts as outbound: 4 if the outbound-workgroup byte is
// non-zero, else 2. Otherwise it counts as inbound: 3 if the workgroup pad word is non-zero, else
// 1. These are the same codes CACall::get_Direction produces.
HRESULT CACallInfo::get_Direction(A_CALL_TYPE_DIRECTION* pVal) {
  if (pVal == nullptr) return E_POINTER;
  int32_t d;
  if (OwnIsA())
    d = block_[kOutboundWorkgroup] != 0 ? 4 : 2;
  else
    d = Word(kWorkgroupPad) != 0 ? 3 : 1;
  *pVal = static_cast<A_CALL_TYPE_DIRECTION>(d);
  return S_OK;
}
HRESULT CACallInfo::get_MyNum(BSTR* pVal) {
  return Text(pVal, OwnIsA() ? kPartyANumber : kPartyBNumber, kNumberSize, "get_MyNum");
}
HRESULT CACallInfo::get_MyName(BSTR* pVal) {
  return Text(pVal, OwnIsA() ? kPartyAName : kPartyBName, kNameSize, "get_MyName");
}
// The tag is the own side's pad, so this returns it directly instead of picking a party.
HRESULT CACallInfo::get_MyPad(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = tag_;
  return S_OK;
}
HRESULT CACallInfo::get_OtherNum(BSTR* pVal) {
  return Text(pVal, OwnIsA() ? kPartyBNumber : kPartyANumber, kNumberSize, "get_OtherNum");
}
HRESULT CACallInfo::get_OtherName(BSTR* pVal) {
  return Text(pVal, OwnIsA() ? kPartyBName : kPartyAName, kNameSize, "get_OtherName");
}
HRESULT CACallInfo::get_OtherPad(LONG* pVal) { return Int(pVal, OwnIsA() ? kPartyBPad : kPartyAPad); }
HRESULT CACallInfo::get_ANINum(BSTR* pVal) { return Text(pVal, kAniNumber, kNumberSize, "get_ANINum"); }
HRESULT CACallInfo::get_ANIName(BSTR* pVal) { return Text(pVal, kAniName, kNameSize, "get_ANIName"); }
HRESULT CACallInfo::get_DNISNum(BSTR* pVal) { return Text(pVal, kDnisNumber, kNumberSize, "get_DNISNum"); }
HRESULT CACallInfo::get_DNISName(BSTR* pVal) { return Text(pVal, kDnisName, kNameSize, "get_DNISName"); }
HRESULT CACallInfo::get_Workgroup(LONG* pVal) { return Int(pVal, kWorkgroupPad); }
HRESULT CACallInfo::get_WorkgroupNum(BSTR* pVal) {
  return Text(pVal, kWorkgroupNumber, kWorkgroupNumberSize, "get_WorkgroupNum");
}
HRESULT CACallInfo::get_OutboundWkg(BSTR* pVal) {
  return Text(pVal, kOutboundWorkgroup, kOutboundSize, "get_OutboundWkg");
}
HRESULT CACallInfo::get_OtherIPAddr(BSTR* pVal) {
  // Whenever the pointer is non-null, the result is an empty string, whatever the block holds.
  if (pVal == nullptr) return E_POINTER;
  *pVal = platform::com::BstrFrom(u"");
  return S_OK;
}
// The trunk access code is party B's single byte. TrunkAccessCodeText turns 0 into an empty string
// and any other byte into a one-character string, for example 57 into "9".
HRESULT CACallInfo::get_TRKAccessCode(BSTR* pVal) {
  return Guarded("CACallInfo", "get_TrkAccessCode", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = platform::com::BstrFromAnsi(TrunkAccessCodeText(block_[kPartyBTrunkAccessCode]));
    return S_OK;
  });
}
HRESULT CACallInfo::get_StartTime(LONG* pVal) { return Int(pVal, kStartTime); }
HRESULT CACallInfo::get_CurrentTime(LONG* pVal) { return Int(pVal, kCurTime); }

// The out pointer is cleared first, so any failure leaves it null. Set runs before QueryInterface,
// so the caller only ever sees a filled object. The local ComPtr gives up its reference on return,
// which leaves the caller's reference as the only one.
HRESULT MakeCallInfoObject(const uint8_t* taggedBlock, IACallInfo** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  platform::com::ComPtr<platform::com::ComObject<CACallInfo>> info;
  const HRESULT hr = platform::com::CreateObject(&info);
  if (FAILED(hr)) return hr;
  info->Set(taggedBlock);
  return info->QueryInterface(IID_IACallInfo, reinterpret_cast<void**>(out));
}

}  // namespace vexacom
