/*
 * Implements the extension configuration objects and the readers and writers that carry them to
 * and from the session's extension configuration commands. Most objects keep one fixed-size byte
 * record whose getters and setters read and write fields at fixed offsets. A reader checks the
 * response's configuration block and loads its record into a new object placed in the caller's out
 * pointer. A writer queries the object for its kind's interface, reads its properties back into a
 * new record and adds it with the kind's mask. InstallExtensionConfiguration installs every
 * reader, maker and writer and registers CAExtConfig as the creator of the extension configuration
 * service.
 */
#include "config/ext_config.h"

#include <cstring>
#include <string>

#include "config/config_kinds.h"
#include "config/config_text.h"
#include "line_table.h"
#include "platform/com/object.h"
#include "session/session.h"
#include "session/session_params.h"
#include "trace.h"

namespace vexacom {

namespace {

using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;

// The RNA object's Enable property is derived from these two ring-down actions: any action other
// than kRingDownNone counts as enabled, and enabling an object that holds kRingDownNone switches
// it to kRingDownVoiceMail.
constexpr int32_t kRingDownVoiceMail = 3;  // A_RINGDOWN_ACTION_VM
constexpr int32_t kRingDownNone = 10;      // A_RINGDOWN_ACTION_INV
// Trace line written by CAExtPersonal::At for an index outside the list.
constexpr const char* kBadIndex = "Input parameter index is invalidate";

// Skips the block head {int32 4, int32 length} to the record bytes; ReadConfigBlock has already
// checked that the block holds at least the minimum record size a reader asks for.
const uint8_t* Record(const Param& block) { return block.data + kConfigBlockHead; }

// Only VARIANT_TRUE (-1) counts as true, so a caller passing 1 or any other non-zero value sets
// the field to false.
bool IsTrue(VARIANT_BOOL v) { return v == VARIANT_TRUE; }

// ---- reading properties through an interface (a save reads the object's own properties)

template <class I, class Getter>
int32_t LongOf(I* object, Getter getter) {
  // The getter's HRESULT is ignored; if the getter writes nothing, the zero start value is what
  // goes into the record.
  LONG v = 0;
  (object->*getter)(&v);
  return v;
}
template <class I, class T, class Getter>
int32_t EnumOf(I* object, Getter getter) {
  // The same as LongOf for enum-typed properties, with zero as the value when the getter writes
  // nothing.
  T v = static_cast<T>(0);
  (object->*getter)(&v);
  return static_cast<int32_t>(v);
}
template <class I, class Getter>
int32_t BoolOf(I* object, Getter getter) {
  // Gives 1 only for VARIANT_TRUE, so every boolean written into a record is 0 or 1.
  VARIANT_BOOL v = VARIANT_FALSE;
  (object->*getter)(&v);
  return IsTrue(v) ? 1 : 0;
}
// The text of a string property into a zero-filled field, cut to `keep` bytes.
template <class I, class Getter>
void TextOf(I* object, Getter getter, char* field, size_t size, size_t keep) {
  // The text is cut to min(keep, size) bytes; writers pass keep = size - 1 so a zero byte stays at
  // the end, e.g. a target number field of 21 bytes takes at most 20 bytes of text.
  BSTR text = nullptr;
  (object->*getter)(&text);
  std::memset(field, 0, size);
  const std::string ansi = platform::com::BstrToAnsi(text, std::min(keep, size));
  std::memcpy(field, ansi.data(), ansi.size());
  // The getter hands over a new BSTR, which is freed here once its text has been copied;
  // SysFreeString accepts the null left by a getter that wrote nothing.
  SysFreeString(text);
}
template <class I, class Getter>
void TextAt(I* object, Getter getter, LONG index, char* field, size_t size, size_t keep) {
  // The same as TextOf for indexed string properties such as speed-dial entries and prefixes,
  // passing `index` to the getter.
  BSTR text = nullptr;
  (object->*getter)(index, &text);
  std::memset(field, 0, size);
  const std::string ansi = platform::com::BstrToAnsi(text, std::min(keep, size));
  std::memcpy(field, ansi.data(), ansi.size());
  SysFreeString(text);
}

template <class I>
HRESULT Query(IDispatch* object, ComPtr<I>* out) {
  return object->QueryInterface(I::kIID, out->PutVoid());
}

}  // namespace

// Rounds `value` down to a multiple of `step`, or up when the remainder exceeds `above`; a result
// of 60 is pulled back to 60 - step so the minute stays below 60. With step 5 and above 2: 13
// gives 15, 12 gives 10, 58 gives 60 and then 55.
int32_t RoundMinute(int32_t value, int32_t step, int32_t above) {
  const int32_t r = value % step;
  int32_t v = value - r + (r > above ? step : 0);
  if (v == 60) v = 60 - step;
  return v;
}

// ---- AExtConfig
HRESULT CAExtConfig::Get(LONG pad, int32_t type, IDispatch** out, const char* method) {
  // A null out pointer is refused before the catch-all; otherwise *out is cleared first so every
  // failure leaves it null.
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return Guarded("CAExtConfig", method, [&]() -> HRESULT {
    // Without a session the command cannot run and the call fails with E_FAIL.
    CASession* session = session_.Get();
    if (session == nullptr) return E_FAIL;
    // The session's command picks the kind's reader and places the object it makes in *out; `pad`
    // selects the extension, 0 for the plain methods.
    return session->Cmd_GET_EXTCONFIG(type, out, pad);
  });
}
// No null check on `object` here, since for the activity kind it carries a number rather than an
// interface.
HRESULT CAExtConfig::Set(LONG pad, int32_t type, IDispatch* object) {
  return Guarded("CAExtConfig", "SetExtCfgObj", [&]() -> HRESULT {
    CASession* session = session_.Get();
    if (session == nullptr) return E_FAIL;
    // The activity travels as the 32-bit value passed in place of the object.
    if (type == kExtConfigActivity)
      return session->Cmd_SET_EXTCONFIG(type, nullptr, pad, static_cast<int32_t>(reinterpret_cast<intptr_t>(object)));
    return session->Cmd_SET_EXTCONFIG(type, object, pad);
  });
}
// The plain forms pass pad 0; the Ex forms pass the caller's pad.
HRESULT CAExtConfig::GetExtCfgObj(A_EXTCFG_TYPE ObjType, IDispatch** ppExtCfgObj) {
  return Get(0, ObjType, ppExtCfgObj, "GetExtCfgObj");
}
HRESULT CAExtConfig::SetExtCfgObj(A_EXTCFG_TYPE ObjType, IDispatch* pExtCfgObj) { return Set(0, ObjType, pExtCfgObj); }
HRESULT CAExtConfig::SetExtCfgObjEx(LONG lPad, A_EXTCFG_TYPE ObjType, IDispatch* pExtCfgObj) {
  return Set(lPad, ObjType, pExtCfgObj);
}
HRESULT CAExtConfig::GetExtCfgObjEx(LONG lPad, A_EXTCFG_TYPE ObjType, IDispatch** ppExtCfgObj) {
  return Get(lPad, ObjType, ppExtCfgObj, "GetExtCfgObjEx");
}

// ---- AExtPswd (the passwords are never traced)
HRESULT CAExtPswd::get_OldPswd(BSTR* pVal) {
  // The old password is the first 9 bytes of the 18-byte record, the new one the next 9; the
  // writer sends both with at most 8 bytes of text each.
  return Guarded("CAExtPswd", "get_OldPswd", [&] { return GiveField(pVal, r_.Text(0), 9); });
}
HRESULT CAExtPswd::put_OldPswd(BSTR newVal) {
  // PutField keeps at most 8 bytes of text so the field ends in a zero byte.
  PutField(r_.Text(0), 9, newVal);
  return S_OK;
}
HRESULT CAExtPswd::get_NewPswd(BSTR* pVal) {
  return Guarded("CAExtPswd", "get_NewPswd", [&] { return GiveField(pVal, r_.Text(9), 9); });
}
HRESULT CAExtPswd::put_NewPswd(BSTR newVal) {
  PutField(r_.Text(9), 9, newVal);
  return S_OK;
}

// ---- handling records
template <class I>
HRESULT Handling<I>::get_RingDownAction(A_EXT_RINGDOWN_ACTION* pVal) {
  // Busy and RNA handling share one 31-byte layout: int32 at 0 (busy type or RNA flag), int32
  // ring-down action at 4, target extension text at 8..28, auto attendant at 29 and line park at
  // 30.
  return GiveValue(pVal, r_.I32(4));
}
template <class I>
HRESULT Handling<I>::put_RingDownAction(A_EXT_RINGDOWN_ACTION newVal) {
  r_.SetI32(4, newVal);
  return S_OK;
}
template <class I>
HRESULT Handling<I>::get_TargetExt(BSTR* pVal) {
  return GiveField(pVal, r_.Text(8), 21);
}
template <class I>
HRESULT Handling<I>::put_TargetExt(BSTR newVal) {
  PutField(r_.Text(8), 21, newVal);
  return S_OK;
}
template <class I>
HRESULT Handling<I>::get_AutoAttendant(LONG* pVal) {
  // The auto attendant is stored one less than its number, so a stored byte 0 reads as 1 and byte
  // 9 as 10.
  return GiveValue(pVal, r_.b[29] + 1);
}
template <class I>
HRESULT Handling<I>::get_LinePark(LONG* pVal) {
  // Line park is kept as a single byte, so only the low 8 bits of a value put here survive.
  return GiveValue(pVal, r_.b[30]);
}
template <class I>
HRESULT Handling<I>::put_LinePark(LONG newVal) {
  r_.b[30] = static_cast<uint8_t>(newVal);
  return S_OK;
}
// The template's members are defined in this file, so each interface that uses them is
// instantiated here.
template class Handling<IAExtBusyHandling>;
template class Handling<IAExtRNAHandling>;

HRESULT CAExtBusyHandling::get_Type(LONG* pVal) { return GiveValue(pVal, r_.I32(0)); }
HRESULT CAExtBusyHandling::put_Type(LONG newVal) {
  r_.SetI32(0, newVal);
  return S_OK;
}
// Unlike the RNA setter, 0 is not refused here: newVal - 1 is stored as byte 255.
HRESULT CAExtBusyHandling::put_AutoAttendant(LONG newVal) {
  r_.b[29] = static_cast<uint8_t>(newVal - 1);
  return S_OK;
}

// Enable is not read from offset 0 but derived from the ring-down action at offset 4.
HRESULT CAExtRNAHandling::get_Enable(VARIANT_BOOL* pVal) { return GiveBool(pVal, r_.I32(4) != kRingDownNone); }
// Both the flag at 0 and the action at 4 are written, so the two stay in step; the writer sends
// offset 0 from get_Enable, that is from the action.
HRESULT CAExtRNAHandling::put_Enable(VARIANT_BOOL newVal) {
  if (IsTrue(newVal)) {
    r_.SetI32(0, 1);
    // An action already chosen is kept; only the "none" action is replaced by voice mail.
    if (r_.I32(4) == kRingDownNone) r_.SetI32(4, kRingDownVoiceMail);
  } else {
    r_.SetI32(0, 0);
    r_.SetI32(4, kRingDownNone);
  }
  return S_OK;
}
HRESULT CAExtRNAHandling::put_AutoAttendant(LONG newVal) {
  // 0 is refused because the stored byte is the number minus one.
  if (newVal == 0) return E_INVALIDARG;
  r_.b[29] = static_cast<uint8_t>(newVal - 1);
  return S_OK;
}

// ---- AExtNumOfRings
HRESULT CAExtNumOfRings::get_NumOfRings(LONG* pVal) { return GiveValue(pVal, rings_); }
HRESULT CAExtNumOfRings::put_NumOfRings(LONG newVal) {
  // Outside 2..20 the call fails and the previous count stays.
  if (newVal < 2 || newVal > 20) return E_FAIL;
  rings_ = newVal;
  return S_OK;
}

// ---- AExtMsgNotif
void CAExtMsgNotif::Read(const uint8_t* record) {
  // The response's record is copied to a local record first and each field goes through its
  // setter, so hours are range-checked and minutes rounded; a value a setter refuses leaves that
  // byte as it was.
  ByteRecord<107> in;
  in.Load(record);
  put_OutcallMethod(in.I32(0));
  put_OutcallType(static_cast<A_EXT_OUTCALL_TYPE>(in.b[4]));
  // Text fields use CopyField because the response's text may lack a terminator; the trunk code
  // keeps at most 2 bytes and a zero.
  CopyField(r_.Text(5), 3, in.Text(5), 3);
  put_OutcallWindow(static_cast<A_EXT_OUTCALL_WINDOW>(in.b[8]));
  put_OutcallWindowBeginHr(in.b[9]);
  put_OutcallWindowEndHr(in.b[10]);
  put_OutcallWindowBeginMin(in.b[11]);
  put_OutcallWindowEndMin(in.b[12]);
  put_AnswerDetectionType(static_cast<A_EXT_OUTCALL_ANSW_DETECT_TYPE>(in.b[13]));
  put_AnswerDetectionDelay(in.b[14]);
  put_AnswerDetectionPagerToneDuration(in.I32(15));
  put_AnswerDetectionPagerToneDelay(in.I32(19));
  // The phone number runs from 23 to the end of the 107-byte record and keeps at most 83 bytes.
  CopyField(r_.Text(23), 84, in.Text(23), 84);
}
HRESULT CAExtMsgNotif::PutHour(size_t at, LONG value) {
  // Hours outside 0..23 fail with E_FAIL and leave the byte unchanged.
  if (value < 0 || value > 23) return E_FAIL;
  r_.b[at] = static_cast<uint8_t>(value);
  return S_OK;
}
HRESULT CAExtMsgNotif::PutMinute(size_t at, LONG value) {
  if (value < 0 || value >= 60) return E_FAIL;
  // Minutes are kept on a 5-minute grid: 13 is stored as 15, 57 as 55 and 58 as 55, since 60 is
  // pulled back.
  r_.b[at] = static_cast<uint8_t>(RoundMinute(value, 5, 2));
  return S_OK;
}
HRESULT CAExtMsgNotif::get_OutcallMethod(LONG* pVal) { return GiveValue(pVal, r_.I32(0)); }
HRESULT CAExtMsgNotif::put_OutcallMethod(LONG newVal) {
  r_.SetI32(0, newVal);
  return S_OK;
}
HRESULT CAExtMsgNotif::get_OutcallType(A_EXT_OUTCALL_TYPE* pVal) { return GiveValue(pVal, r_.b[4]); }
HRESULT CAExtMsgNotif::put_OutcallType(A_EXT_OUTCALL_TYPE newVal) {
  r_.b[4] = static_cast<uint8_t>(newVal);
  return S_OK;
}
HRESULT CAExtMsgNotif::get_TrunkAccessCode(BSTR* pVal) { return GiveField(pVal, r_.Text(5), 3); }
HRESULT CAExtMsgNotif::put_TrunkAccessCode(BSTR newVal) {
  PutField(r_.Text(5), 3, newVal);
  return S_OK;
}
HRESULT CAExtMsgNotif::get_OutcallWindow(A_EXT_OUTCALL_WINDOW* pVal) { return GiveValue(pVal, r_.b[8]); }
HRESULT CAExtMsgNotif::put_OutcallWindow(A_EXT_OUTCALL_WINDOW newVal) {
  r_.b[8] = static_cast<uint8_t>(newVal);
  return S_OK;
}
HRESULT CAExtMsgNotif::get_OutcallWindowBeginHr(LONG* pVal) { return GiveValue(pVal, r_.b[9]); }
HRESULT CAExtMsgNotif::put_OutcallWindowBeginHr(LONG newVal) { return PutHour(9, newVal); }
HRESULT CAExtMsgNotif::get_OutcallWindowEndHr(LONG* pVal) { return GiveValue(pVal, r_.b[10]); }
HRESULT CAExtMsgNotif::put_OutcallWindowEndHr(LONG newVal) { return PutHour(10, newVal); }
HRESULT CAExtMsgNotif::get_OutcallWindowBeginMin(LONG* pVal) { return GiveValue(pVal, r_.b[11]); }
HRESULT CAExtMsgNotif::put_OutcallWindowBeginMin(LONG newVal) { return PutMinute(11, newVal); }
HRESULT CAExtMsgNotif::get_OutcallWindowEndMin(LONG* pVal) { return GiveValue(pVal, r_.b[12]); }
HRESULT CAExtMsgNotif::put_OutcallWindowEndMin(LONG newVal) { return PutMinute(12, newVal); }
HRESULT CAExtMsgNotif::get_AnswerDetectionType(A_EXT_OUTCALL_ANSW_DETECT_TYPE* pVal) { return GiveValue(pVal, r_.b[13]); }
HRESULT CAExtMsgNotif::put_AnswerDetectionType(A_EXT_OUTCALL_ANSW_DETECT_TYPE newVal) {
  r_.b[13] = static_cast<uint8_t>(newVal);
  return S_OK;
}
HRESULT CAExtMsgNotif::get_AnswerDetectionDelay(LONG* pVal) { return GiveValue(pVal, r_.b[14]); }
HRESULT CAExtMsgNotif::put_AnswerDetectionDelay(LONG newVal) {
  r_.b[14] = static_cast<uint8_t>(newVal);
  return S_OK;
}
HRESULT CAExtMsgNotif::get_AnswerDetectionPagerToneDuration(LONG* pVal) { return GiveValue(pVal, r_.I32(15)); }
HRESULT CAExtMsgNotif::put_AnswerDetectionPagerToneDuration(LONG newVal) {
  r_.SetI32(15, newVal);
  return S_OK;
}
HRESULT CAExtMsgNotif::get_AnswerDetectionPagerToneDelay(LONG* pVal) { return GiveValue(pVal, r_.I32(19)); }
HRESULT CAExtMsgNotif::put_AnswerDetectionPagerToneDelay(LONG newVal) {
  r_.SetI32(19, newVal);
  return S_OK;
}
HRESULT CAExtMsgNotif::get_OutcallPhoneNumber(BSTR* pVal) { return GiveField(pVal, r_.Text(23), 84); }
HRESULT CAExtMsgNotif::put_OutcallPhoneNumber(BSTR newVal) {
  PutField(r_.Text(23), 84, newVal);
  return S_OK;
}

// ---- ASchedule
HRESULT CASchedule::PutHour(int at, LONG value) {
  // The schedule's five bytes are enable, from hour, from minute, to hour and to minute, in that
  // order, matching the 5-byte slots of the ONA record.
  if (value < 0 || value > 23) return E_FAIL;
  v_[at] = static_cast<uint8_t>(value);
  return S_OK;
}
HRESULT CASchedule::PutMinute(int at, LONG value) {
  if (value < 0 || value >= 60) return E_FAIL;
  // Minutes are kept on a 10-minute grid: 14 becomes 10, 15 becomes 20, and 55 becomes 60 and then
  // 50.
  v_[at] = static_cast<uint8_t>(RoundMinute(value, 10, 4));
  return S_OK;
}
HRESULT CASchedule::get_Enable(VARIANT_BOOL* pVal) { return GiveBool(pVal, v_[0] != 0); }
HRESULT CASchedule::put_Enable(VARIANT_BOOL newVal) {
  // The enable byte is always stored as 0 or 1.
  v_[0] = IsTrue(newVal) ? 1 : 0;
  return S_OK;
}
HRESULT CASchedule::get_FromHour(LONG* pVal) { return GiveValue(pVal, v_[1]); }
HRESULT CASchedule::put_FromHour(LONG newVal) { return PutHour(1, newVal); }
HRESULT CASchedule::get_FromMinute(LONG* pVal) { return GiveValue(pVal, v_[2]); }
HRESULT CASchedule::put_FromMinute(LONG newVal) { return PutMinute(2, newVal); }
HRESULT CASchedule::get_ToHour(LONG* pVal) { return GiveValue(pVal, v_[3]); }
HRESULT CASchedule::put_ToHour(LONG newVal) { return PutHour(3, newVal); }
HRESULT CASchedule::get_ToMinute(LONG* pVal) { return GiveValue(pVal, v_[4]); }
HRESULT CASchedule::put_ToMinute(LONG newVal) { return PutMinute(4, newVal); }

// ---- AONATarget
HRESULT CAONATarget::get_Enable(VARIANT_BOOL* pVal) { return GiveBool(pVal, enable); }
HRESULT CAONATarget::put_Enable(VARIANT_BOOL newVal) {
  // The target's fields are plain members, filled by CAExtONA when it hands out or reads a target.
  enable = IsTrue(newVal);
  return S_OK;
}
HRESULT CAONATarget::get_CheckPswd(VARIANT_BOOL* pVal) { return GiveBool(pVal, checkPswd); }
HRESULT CAONATarget::put_CheckPswd(VARIANT_BOOL newVal) {
  checkPswd = IsTrue(newVal);
  return S_OK;
}
HRESULT CAONATarget::get_TargetType(A_ONA_TARGET_TYPE* pVal) { return GiveValue(pVal, type); }
HRESULT CAONATarget::put_TargetType(A_ONA_TARGET_TYPE newVal) {
  // Any non-zero target type is kept as 1.
  type = newVal != 0 ? 1 : 0;
  return S_OK;
}
HRESULT CAONATarget::get_TRKAccessCode(BSTR* pVal) { return GiveField(pVal, trunkAccessCode); }
HRESULT CAONATarget::put_TRKAccessCode(BSTR newVal) {
  PutField(trunkAccessCode, newVal);
  return S_OK;
}
HRESULT CAONATarget::get_TargetNumber(BSTR* pVal) { return GiveField(pVal, number); }
HRESULT CAONATarget::put_TargetNumber(BSTR newVal) {
  PutField(number, newVal);
  return S_OK;
}
HRESULT CAONATarget::get_NumOfRing(LONG* pVal) { return GiveValue(pVal, rings); }
HRESULT CAONATarget::put_NumOfRing(LONG newVal) {
  // Only the low byte is kept: 300 rings is stored as 44.
  rings = static_cast<uint8_t>(newVal & 0xFF);
  return S_OK;
}

// ---- AExtONA
namespace ona {
// Offsets in the ONA record: enable int32 at 0, own line number from 4, when-to-use byte 37,
// schedules at 38, verify int32 at 60, allowed numbers at 64, call screening byte 824.
constexpr size_t kEnable = 0, kOwnNumber = 4, kWhenToUse = 37, kVerify = 60, kScreening = 824;
// Schedules and allowed numbers are 1-based: schedule 1 is at 38 and schedule 4 at 53..57; allowed
// number 1 is at 64 and number 10 at 208..223.
constexpr size_t Schedule(LONG i) { return 38 + 5 * static_cast<size_t>(i - 1); }
constexpr size_t Allowed(LONG i) { return 64 + 16 * static_cast<size_t>(i - 1); }
// These multiply the 1-based index itself, so index 1 lies one stride past the base: target 1 at
// 320 and target 4 at 404..431, trunk code 1 at 500, check-password 1 at 520 and rings 1 at 544.
constexpr size_t Target(LONG i) { return 292 + 28 * static_cast<size_t>(i); }
constexpr size_t TrunkCode(LONG i) { return 497 + 3 * static_cast<size_t>(i); }
constexpr size_t CheckPassword(LONG i) { return 516 + 4 * static_cast<size_t>(i); }
constexpr size_t Rings(LONG i) { return 540 + 4 * static_cast<size_t>(i); }
}  // namespace ona

HRESULT CAExtONA::Read(const uint8_t* record) {
  ByteRecord<kSize> in;
  in.Load(record);
  // The record is cleared first, so fields not copied here, such as the own line number, start as
  // zero; the writer fills the line number from the session.
  r_ = ByteRecord<kSize>{};
  // Boolean fields are normalised to 0 or 1 as they are copied.
  r_.SetI32(ona::kEnable, in.I32(ona::kEnable) != 0 ? 1 : 0);
  r_.b[ona::kWhenToUse] = in.b[ona::kWhenToUse];
  r_.SetI32(ona::kVerify, in.I32(ona::kVerify) != 0 ? 1 : 0);
  r_.b[ona::kScreening] = in.b[ona::kScreening] != 0 ? 1 : 0;
  for (LONG i = 1; i <= 10; ++i) CopyField(r_.Text(ona::Allowed(i)), 16, in.Text(ona::Allowed(i)), 16);
  for (LONG i = 1; i <= 4; ++i) {
    // Each schedule and target is built as an object and stored back through SetSchedule and
    // SetONATarget, so the record is filled by the same code as a client's save.
    ComPtr<ComObject<CASchedule>> schedule;
    HRESULT hr = platform::com::CreateObject(&schedule);
    if (FAILED(hr)) return hr;
    schedule->Load(in.b + ona::Schedule(i));
    SetSchedule(i, schedule.Get());
    ComPtr<ComObject<CAONATarget>> target;
    hr = platform::com::CreateObject(&target);
    if (FAILED(hr)) return hr;
    const size_t t = ona::Target(i);
    target->enable = in.I32(t) != 0;
    target->type = in.b[t + 4] != 0 ? 1 : 0;
    CopyField(target->number, sizeof target->number, in.Text(t + 6), 21);
    CopyField(target->trunkAccessCode, sizeof target->trunkAccessCode, in.Text(ona::TrunkCode(i)), 3);
    target->checkPswd = in.I32(ona::CheckPassword(i)) != 0;
    // In the response the rings are an int32 at Rings(i); SetONATarget stores them in the target's
    // byte at t + 5, which is where GetONATarget reads them.
    target->rings = static_cast<uint8_t>(in.I32(ona::Rings(i)) & 0xFF);
    SetONATarget(i, target.Get());
  }
  return S_OK;
}
HRESULT CAExtONA::get_Enable(VARIANT_BOOL* pVal) { return GiveBool(pVal, r_.I32(ona::kEnable) != 0); }
HRESULT CAExtONA::put_Enable(VARIANT_BOOL newVal) {
  r_.SetI32(ona::kEnable, IsTrue(newVal) ? 1 : 0);
  return S_OK;
}
HRESULT CAExtONA::get_WhenToUse(A_EXT_ONA_WHEN_TO_USE* pVal) { return GiveValue(pVal, r_.b[ona::kWhenToUse]); }
HRESULT CAExtONA::put_WhenToUse(A_EXT_ONA_WHEN_TO_USE newVal) {
  r_.b[ona::kWhenToUse] = static_cast<uint8_t>(newVal);
  return S_OK;
}
HRESULT CAExtONA::get_VerifyNumber(VARIANT_BOOL* pVal) { return GiveBool(pVal, r_.I32(ona::kVerify) != 0); }
HRESULT CAExtONA::put_VerifyNumber(VARIANT_BOOL newVal) {
  r_.SetI32(ona::kVerify, IsTrue(newVal) ? 1 : 0);
  return S_OK;
}
HRESULT CAExtONA::get_CallScreening(VARIANT_BOOL* pVal) { return GiveBool(pVal, r_.b[ona::kScreening] != 0); }
HRESULT CAExtONA::put_CallScreening(VARIANT_BOOL newVal) {
  r_.b[ona::kScreening] = IsTrue(newVal) ? 1 : 0;
  return S_OK;
}
HRESULT CAExtONA::get_AllowedNumber(LONG nIndex, BSTR* pVal) {
  // Allowed numbers are numbered 1..10; other indexes fail with E_FAIL.
  if (nIndex < 1 || nIndex > 10) return E_FAIL;
  return GiveField(pVal, r_.Text(ona::Allowed(nIndex)), 16);
}
HRESULT CAExtONA::put_AllowedNumber(LONG nIndex, BSTR newVal) {
  if (nIndex < 1 || nIndex > 10) return E_FAIL;
  PutField(r_.Text(ona::Allowed(nIndex)), 16, newVal);
  return S_OK;
}
HRESULT CAExtONA::GetSchedule(LONG nIndex, IASchedule** ppSchedule) {
  return Guarded("CAExtONA", "GetSchedule", [&]() -> HRESULT {
    if (ppSchedule == nullptr) return E_POINTER;
    *ppSchedule = nullptr;
    // Each call builds a new object from the record, so changes to the returned schedule reach
    // this object only through SetSchedule.
    if (nIndex < 1 || nIndex > 4) return E_FAIL;
    ComPtr<ComObject<CASchedule>> schedule;
    const HRESULT hr = platform::com::CreateObject(&schedule);
    if (FAILED(hr)) return hr;
    schedule->Load(r_.b + ona::Schedule(nIndex));
    *ppSchedule = schedule.Detach();
    return S_OK;
  });
}
HRESULT CAExtONA::SetSchedule(LONG nIndex, IASchedule* pSchedule) {
  return Guarded("CAExtONA", "SetSchedule", [&]() -> HRESULT {
    if (pSchedule == nullptr) return E_POINTER;
    if (nIndex < 1 || nIndex > 4) return E_FAIL;
    uint8_t* s = r_.b + ona::Schedule(nIndex);
    // The schedule's values are read through its interface and stored as bytes, with no range
    // check at this point.
    s[0] = static_cast<uint8_t>(BoolOf(pSchedule, &IASchedule::get_Enable));
    s[1] = static_cast<uint8_t>(LongOf(pSchedule, &IASchedule::get_FromHour));
    s[2] = static_cast<uint8_t>(LongOf(pSchedule, &IASchedule::get_FromMinute));
    s[3] = static_cast<uint8_t>(LongOf(pSchedule, &IASchedule::get_ToHour));
    s[4] = static_cast<uint8_t>(LongOf(pSchedule, &IASchedule::get_ToMinute));
    return S_OK;
  });
}
HRESULT CAExtONA::GetONATarget(LONG nIndex, IAONATarget** ppONATarget) {
  return Guarded("CAExtONA", "GetONATarget", [&]() -> HRESULT {
    if (ppONATarget == nullptr) return E_POINTER;
    *ppONATarget = nullptr;
    // Like GetSchedule, this hands out a copy; the caller must pass the changed target back
    // through SetONATarget.
    if (nIndex < 1 || nIndex > 4) return E_FAIL;
    ComPtr<ComObject<CAONATarget>> target;
    const HRESULT hr = platform::com::CreateObject(&target);
    if (FAILED(hr)) return hr;
    const size_t t = ona::Target(nIndex);
    target->enable = r_.I32(t) != 0;
    // The type byte is copied as stored; Read and SetONATarget only ever store 0 or 1 there.
    target->type = r_.b[t + 4];
    target->rings = r_.b[t + 5];
    CopyField(target->number, sizeof target->number, r_.Text(t + 6), 21);
    CopyField(target->trunkAccessCode, sizeof target->trunkAccessCode, r_.Text(ona::TrunkCode(nIndex)), 3);
    target->checkPswd = r_.I32(ona::CheckPassword(nIndex)) != 0;
    *ppONATarget = target.Detach();
    return S_OK;
  });
}
HRESULT CAExtONA::SetONATarget(LONG nIndex, IAONATarget* pONATarget) {
  return Guarded("CAExtONA", "SetONATarget", [&]() -> HRESULT {
    if (pONATarget == nullptr) return E_POINTER;
    if (nIndex < 1 || nIndex > 4) return E_FAIL;
    const size_t t = ona::Target(nIndex);
    r_.SetI32(t, BoolOf(pONATarget, &IAONATarget::get_Enable));
    // The target type becomes 1 for any non-zero value and rings keep their low byte, the same as
    // the target's own setters.
    r_.b[t + 4] = EnumOf<IAONATarget, A_ONA_TARGET_TYPE>(pONATarget, &IAONATarget::get_TargetType) != 0 ? 1 : 0;
    r_.b[t + 5] = static_cast<uint8_t>(LongOf(pONATarget, &IAONATarget::get_NumOfRing) & 0xFF);
    // The number keeps at most 20 bytes and the trunk code 2, each followed by a zero byte.
    TextOf(pONATarget, &IAONATarget::get_TargetNumber, r_.Text(t + 6), 21, 20);
    TextOf(pONATarget, &IAONATarget::get_TRKAccessCode, r_.Text(ona::TrunkCode(nIndex)), 3, 2);
    r_.SetI32(ona::CheckPassword(nIndex), BoolOf(pONATarget, &IAONATarget::get_CheckPswd));
    return S_OK;
  });
}

// ---- AExtFeature
namespace feature {
// Bits of the flags int32 at offset 0 of the 179-byte feature record; the long-distance-only bit
// is bit 27.
constexpr uint32_t kForward = 0x1, kDnd = 0x2, kImb = 0x4, kForwardOutside = 0x8, kIpExtLogon = 0x10, kHandFree = 0x20,
                   kDialToneDisable = 0x40, kAccountCodeEnable = 0x80, kAccOverride = 0x100, kAccValidate = 0x200,
                   kVmSetForward = 0x400, kVmInternational = 0x800, kVmMakeCall = 0x1000, kAccListHide = 0x2000,
                   kInterCom = 0x4000, kAccLongDistOnly = 0x8000000;
}  // namespace feature

HRESULT CAExtFeature::Flag(uint32_t bit, VARIANT_BOOL* out) const {
  // The int32 is read as unsigned so the test on a high bit works whatever the sign.
  return GiveBool(out, (static_cast<uint32_t>(r_.I32(0)) & bit) != 0);
}
HRESULT CAExtFeature::SetFlag(uint32_t bit, VARIANT_BOOL value) {
  // Only the given bit changes; the other flags keep their values.
  uint32_t flags = static_cast<uint32_t>(r_.I32(0));
  flags = IsTrue(value) ? flags | bit : flags & ~bit;
  r_.SetI32(0, static_cast<int32_t>(flags));
  return S_OK;
}
// VX_FEATURE_RW defines a getter and setter for a flag; VX_FEATURE_GET defines only the getter,
// and put_InterCom accepts a value and ignores it.
#define VX_FEATURE_GET(Name, Bit) \
  HRESULT CAExtFeature::get_##Name(VARIANT_BOOL* pVal) { return Flag(feature::Bit, pVal); }
#define VX_FEATURE_RW(Name, Bit) \
  VX_FEATURE_GET(Name, Bit)      \
  HRESULT CAExtFeature::put_##Name(VARIANT_BOOL newVal) { return SetFlag(feature::Bit, newVal); }
// The writer sends back only the flags defined with VX_FEATURE_RW; the read-only flags go out as
// zero.
VX_FEATURE_RW(Forward, kForward)
VX_FEATURE_RW(DND, kDnd)
VX_FEATURE_RW(IMB, kImb)
VX_FEATURE_RW(ForwardOutside, kForwardOutside)
VX_FEATURE_GET(IPExtLogon, kIpExtLogon)
VX_FEATURE_GET(HandFree, kHandFree)
VX_FEATURE_GET(DialToneDisable, kDialToneDisable)
VX_FEATURE_GET(AccountCodeEnable, kAccountCodeEnable)
VX_FEATURE_GET(ACCOverrideEnable, kAccOverride)
VX_FEATURE_GET(ACCValidateEnable, kAccValidate)
VX_FEATURE_RW(VMSetForward, kVmSetForward)
VX_FEATURE_RW(VMMakeInternationalCall, kVmInternational)
VX_FEATURE_RW(VMMakeCall, kVmMakeCall)
VX_FEATURE_GET(AccountCodeListHide, kAccListHide)
VX_FEATURE_GET(InterCom, kInterCom)
VX_FEATURE_GET(ACCLongDistOnlyEnable, kAccLongDistOnly)
#undef VX_FEATURE_GET
#undef VX_FEATURE_RW
HRESULT CAExtFeature::put_InterCom(VARIANT_BOOL) { return S_OK; }
// After the flags: ring-down action int32 at 4, forward number at 8..48, auto attendant at 49
// (stored minus one), line park at 50 and mail address at 51..178.
HRESULT CAExtFeature::get_RingDownAction(A_EXT_RINGDOWN_ACTION* pVal) { return GiveValue(pVal, r_.I32(4)); }
HRESULT CAExtFeature::put_RingDownAction(A_EXT_RINGDOWN_ACTION newVal) {
  r_.SetI32(4, newVal);
  return S_OK;
}
HRESULT CAExtFeature::get_ForwardNumber(BSTR* pVal) { return GiveField(pVal, r_.Text(8), 41); }
HRESULT CAExtFeature::put_ForwardNumber(BSTR newVal) {
  PutField(r_.Text(8), 41, newVal);
  return S_OK;
}
// As in the handling records, stored byte 0 reads as auto attendant 1.
HRESULT CAExtFeature::get_AutoAttendant(LONG* pVal) { return GiveValue(pVal, r_.b[49] + 1); }
HRESULT CAExtFeature::put_AutoAttendant(LONG newVal) {
  r_.b[49] = static_cast<uint8_t>(newVal - 1);
  return S_OK;
}
HRESULT CAExtFeature::get_LinePark(LONG* pVal) { return GiveValue(pVal, r_.b[50]); }
HRESULT CAExtFeature::put_LinePark(LONG newVal) {
  r_.b[50] = static_cast<uint8_t>(newVal);
  return S_OK;
}
// The mail address has no setter, and the writer does not send it.
HRESULT CAExtFeature::get_ExtMailAddr(BSTR* pVal) { return GiveField(pVal, r_.Text(51), 128); }

// ---- AExtPersonal
std::pair<int32_t, int32_t>* CAExtPersonal::At(LONG index) {
  // Indexes are 0-based; anything else traces kBadIndex and gives null, which the callers turn
  // into E_INVALIDARG.
  if (index >= 0 && static_cast<size_t>(index) < entries_.size()) return &entries_[static_cast<size_t>(index)];
  VXTRACE(TRACE_FAIL, kComTraceModule, "%s", kBadIndex);
  return nullptr;
}
// The count is the number of (pad, tenant) pairs added by the reader or by Add.
HRESULT CAExtPersonal::get_Count(LONG* pVal) { return GiveValue(pVal, entries_.size()); }
HRESULT CAExtPersonal::get_Pad(LONG nIndex, LONG* pVal) {
  auto* e = At(nIndex);
  return e ? GiveValue(pVal, e->first) : E_INVALIDARG;
}
HRESULT CAExtPersonal::put_Pad(LONG nIndex, LONG newVal) {
  auto* e = At(nIndex);
  if (e == nullptr) return E_INVALIDARG;
  e->first = newVal;
  return S_OK;
}
HRESULT CAExtPersonal::get_Tenant(LONG nIndex, LONG* pVal) {
  auto* e = At(nIndex);
  return e ? GiveValue(pVal, e->second) : E_INVALIDARG;
}
HRESULT CAExtPersonal::put_Tenant(LONG nIndex, LONG newVal) {
  auto* e = At(nIndex);
  if (e == nullptr) return E_INVALIDARG;
  e->second = newVal;
  return S_OK;
}
HRESULT CAExtPersonal::Add(LONG lPad, LONG lTenant) {
  // Guarded turns an allocation failure of the growing list into E_OUTOFMEMORY.
  return Guarded("CAExtPersonal", "Add", [&] {
    entries_.emplace_back(lPad, lTenant);
    return S_OK;
  });
}
HRESULT CAExtPersonal::Remove(LONG nIndex) {
  // Index -1 empties the list; an index outside the list is ignored and the call still succeeds.
  if (nIndex == -1) {
    entries_.clear();
  } else if (nIndex >= 0 && static_cast<size_t>(nIndex) < entries_.size()) {
    entries_.erase(entries_.begin() + nIndex);
  }
  return S_OK;
}

// ---- AExtOutBound
HRESULT CAExtOutBound::get_Enable(VARIANT_BOOL* pVal) { return GiveBool(pVal, r_.I32(0) != 0); }
// The outbound record is an enable int32 at 0 and the workgroup text at 4..20, 21 bytes in all.
HRESULT CAExtOutBound::put_Enable(VARIANT_BOOL newVal) {
  r_.SetI32(0, IsTrue(newVal) ? 1 : 0);
  return S_OK;
}
HRESULT CAExtOutBound::get_OutgoingWorkgroup(BSTR* pVal) {
  return Guarded("CAExtOutBound", "get_OutgoingWorkgroup", [&] { return GiveField(pVal, r_.Text(4), 17); });
}
HRESULT CAExtOutBound::put_OutgoingWorkgroup(BSTR newVal) {
  PutField(r_.Text(4), 17, newVal);
  return S_OK;
}

// ---- AExtCallRestrict
HRESULT CAExtCallRestrict::get_Type(A_EXT_CALL_RESTRICT_TYPE* pVal) { return GiveValue(pVal, r_.b[0]); }
// The restriction type is byte 0; six allowed prefixes follow at 1..66 and six disallowed at
// 67..132, 11 bytes each.
HRESULT CAExtCallRestrict::put_Type(A_EXT_CALL_RESTRICT_TYPE newVal) {
  r_.b[0] = static_cast<uint8_t>(newVal);
  return S_OK;
}
HRESULT CAExtCallRestrict::GetPrefix(size_t base, LONG index, BSTR* out) {
  // Prefixes are numbered 1..6; disallowed prefix 3, for example, is at 67 + 22 = 89.
  if (index < 1 || index > 6) return E_INVALIDARG;
  return GiveField(out, r_.Text(base + 11 * static_cast<size_t>(index - 1)), 11);
}
HRESULT CAExtCallRestrict::PutPrefix(size_t base, LONG index, BSTR text) {
  if (index < 1 || index > 6) return E_INVALIDARG;
  // Only digits are accepted, at most 10 of them; an empty text passes the checks and clears the
  // field, while a rejected text leaves the field unchanged.
  const std::u16string_view v = platform::com::BstrView(text);
  if (v.size() > 10) return E_INVALIDARG;
  for (char16_t c : v)
    if (c < u'0' || c > u'9') return E_INVALIDARG;
  PutField(r_.Text(base + 11 * static_cast<size_t>(index - 1)), 11, text);
  return S_OK;
}
HRESULT CAExtCallRestrict::get_PrefixAllowed(LONG nIndex, BSTR* pVal) { return GetPrefix(1, nIndex, pVal); }
HRESULT CAExtCallRestrict::put_PrefixAllowed(LONG nIndex, BSTR newVal) { return PutPrefix(1, nIndex, newVal); }
HRESULT CAExtCallRestrict::get_PrefixDisallowed(LONG nIndex, BSTR* pVal) { return GetPrefix(67, nIndex, pVal); }
HRESULT CAExtCallRestrict::put_PrefixDisallowed(LONG nIndex, BSTR newVal) { return PutPrefix(67, nIndex, newVal); }

// ---- AExtIPPhone
#define VX_IP_TEXT(Name, At, Size)                                                      \
  HRESULT CAExtIPPhone::get_##Name(BSTR* pVal) {                                        \
    return Guarded("CAExtIPPhone", "get_" #Name, [&] { return GiveField(pVal, r_.Text(At), Size); }); \
  }                                                                                     \
  HRESULT CAExtIPPhone::put_##Name(BSTR newVal) {                                       \
    PutField(r_.Text(At), Size, newVal);                                                \
    return S_OK;                                                                        \
  }
// Boolean fields of the IP phone record are int32 values of 0 or 1.
#define VX_IP_BOOL(Name, At)                                                                        \
  HRESULT CAExtIPPhone::get_##Name(VARIANT_BOOL* pVal) { return GiveBool(pVal, r_.I32(At) != 0); } \
  HRESULT CAExtIPPhone::put_##Name(VARIANT_BOOL newVal) {                                           \
    r_.SetI32(At, IsTrue(newVal) ? 1 : 0);                                                          \
    return S_OK;                                                                                    \
  }
// Number fields are int32 values stored as given, with no range check.
#define VX_IP_LONG(Name, At)                                                          \
  HRESULT CAExtIPPhone::get_##Name(LONG* pVal) { return GiveValue(pVal, r_.I32(At)); } \
  HRESULT CAExtIPPhone::put_##Name(LONG newVal) {                                     \
    r_.SetI32(At, newVal);                                                            \
    return S_OK;                                                                      \
  }
// Offsets and sizes in the 2048-byte IP phone record; each text size includes room for a
// terminating zero.
VX_IP_TEXT(ExtNumber, 0, 8)
VX_IP_BOOL(Active, 8)
VX_IP_BOOL(Enable, 12)
VX_IP_BOOL(Reset, 20)
VX_IP_BOOL(BootDownload, 24)
VX_IP_TEXT(Version, 28, 33)
VX_IP_TEXT(ServerIP, 61, 17)
VX_IP_TEXT(FTPServer, 78, 17)
VX_IP_TEXT(FTPUserID, 95, 9)
VX_IP_TEXT(FTPUserPwd, 104, 9)
VX_IP_BOOL(EnableDHCP, 116)
VX_IP_TEXT(LocalAddress, 120, 17)
VX_IP_TEXT(NetworkMask, 137, 17)
VX_IP_TEXT(Gateway, 154, 17)
VX_IP_BOOL(EnableTelnet, 172)
VX_IP_TEXT(TelnetPwd, 176, 9)
VX_IP_LONG(TraceLevel, 188)
VX_IP_LONG(H323Codec, 192)
VX_IP_BOOL(FastConnect, 196)
VX_IP_LONG(JitterBuffer, 200)
VX_IP_BOOL(H323EnableNAT, 204)
VX_IP_TEXT(H323NATAddress, 208, 17)
VX_IP_TEXT(ATPSServer, 225, 17)
VX_IP_BOOL(FindGateKeeper, 244)
VX_IP_TEXT(GateKeeper, 248, 17)
VX_IP_BOOL(EnableKeepAlive, 268)
VX_IP_LONG(KeepAliveCheckPoint, 272)
VX_IP_LONG(KeepAliveInterval, 276)
#undef VX_IP_TEXT
#undef VX_IP_BOOL
#undef VX_IP_LONG
// Key entry 24 (1260..1299) and key flags 0..9 share their bytes: whichever is written last holds.
HRESULT CAExtIPPhone::get_KeyAction(LONG nIndex, A_IPKEYACTION_TYPE* pVal) {
  // Key entries 0..24 are 40 bytes each from 300: an int32 action, then 33 bytes of key data.
  if (nIndex < 0 || nIndex > 24) return E_INVALIDARG;
  return GiveValue(pVal, r_.I32(300 + 40 * static_cast<size_t>(nIndex)));
}
HRESULT CAExtIPPhone::put_KeyAction(LONG nIndex, A_IPKEYACTION_TYPE newVal) {
  if (nIndex < 0 || nIndex > 24) return E_INVALIDARG;
  r_.SetI32(300 + 40 * static_cast<size_t>(nIndex), newVal);
  return S_OK;
}
HRESULT CAExtIPPhone::get_KeyData(LONG nIndex, BSTR* pVal) {
  if (nIndex < 0 || nIndex > 24) return E_INVALIDARG;
  // Key data of entry 24 lies at 1264..1296, over the flags of keys 1 to 9.
  return GiveField(pVal, r_.Text(304 + 40 * static_cast<size_t>(nIndex)), 33);
}
HRESULT CAExtIPPhone::put_KeyData(LONG nIndex, BSTR newVal) {
  if (nIndex < 0 || nIndex > 24) return E_INVALIDARG;
  PutField(r_.Text(304 + 40 * static_cast<size_t>(nIndex)), 33, newVal);
  return S_OK;
}
HRESULT CAExtIPPhone::get_KeyFlag(LONG nIndex, LONG* pVal) {
  if (nIndex < 0 || nIndex > 24) return E_INVALIDARG;
  // Flags are int32 values from 1260; flag 3, for example, is at 1272, inside key 24's data, and
  // flag 0 is key 24's action.
  return GiveValue(pVal, r_.I32(1260 + 4 * static_cast<size_t>(nIndex)));
}
HRESULT CAExtIPPhone::put_KeyFlag(LONG nIndex, LONG newVal) {
  if (nIndex < 0 || nIndex > 24) return E_INVALIDARG;
  r_.SetI32(1260 + 4 * static_cast<size_t>(nIndex), newVal);
  return S_OK;
}

// ---- AExtCID
void CAExtCID::Read(const uint8_t* record) {
  // The 264-byte record is an int32 marker, an int32 save flag and 256 bytes of caller id from
  // offset 8.
  ByteRecord<264> in;
  in.Load(record);
  // Only a marker of exactly 1 makes the fields count; any other marker gives a cleared flag and
  // an empty caller id, and the writer always sends marker 1.
  const bool valid = in.I32(0) == 1;
  saveToDb_ = valid && in.I32(4) != 0;
  CopyField(callerId_, sizeof callerId_, valid ? in.Text(8) : "", 256);
}
HRESULT CAExtCID::get_SaveToDB(VARIANT_BOOL* pVal) { return GiveBool(pVal, saveToDb_); }
HRESULT CAExtCID::put_SaveToDB(VARIANT_BOOL newVal) {
  saveToDb_ = IsTrue(newVal);
  return S_OK;
}
HRESULT CAExtCID::get_TransmittedCID(BSTR* pVal) {
  return Guarded("CAExtCID", "get_TransmittedCID", [&] { return GiveField(pVal, callerId_); });
}
HRESULT CAExtCID::put_TransmittedCID(BSTR newVal) {
  PutField(callerId_, newVal);
  return S_OK;
}

// ---- AExtConfigEvent
HRESULT CAExtConfigEvent::get_configType(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // Maps the changed kind's bit to a small number: 16 gives 5, 2048 gives 9, and both 0x10000000
  // and 0x20000000 give 10; any other value fails with E_FAIL.
  switch (r_.type) {
    case 0: *pVal = 0; return S_OK;
    case 1: *pVal = 1; return S_OK;
    case 2: *pVal = 2; return S_OK;
    case 4: *pVal = 3; return S_OK;
    case 8: *pVal = 4; return S_OK;
    case 16: *pVal = 5; return S_OK;
    case 32: *pVal = 6; return S_OK;
    case 64: *pVal = 7; return S_OK;
    case 0x4000: *pVal = 8; return S_OK;
    case 2048: *pVal = 9; return S_OK;
    case 0x10000000: case 0x20000000: *pVal = 10; return S_OK;
    default: return E_FAIL;
  }
}
// Only a value above zero reads as enabled; zero and negative values read as false.
HRESULT CAExtConfigEvent::get_Enable(VARIANT_BOOL* pVal) { return GiveBool(pVal, r_.value > 0); }
HRESULT CAExtConfigEvent::get_ConfigChangedType(A_EXTCFG_CHG_TYPE* pVal) { return GiveValue(pVal, r_.type); }
HRESULT CAExtConfigEvent::get_Pad(LONG* pVal) { return GiveValue(pVal, r_.pad); }

// ---------------------------------------------------------------------------------------------
// The kinds' readers and writers

namespace {

// A reader that copies a fixed-size record into a new object's record.
template <class T, class I, size_t N>
ConfigParser Copying(const char* success, bool anyType = false) {
  // The reader needs at least N record bytes (of type 5 unless anyType) and returns -1 on a short
  // block or a failed creation; `done` is left as it is.
  return [success, anyType](CASession&, CLinkParamList& params, IDispatch** out, int32_t*) -> int {
    Param block;
    if (!ReadConfigBlock(params, static_cast<int32_t>(N), anyType, kExtConfigFailLine, &block)) return -1;
    T* object = MakeInto<T, I>(out);
    if (object == nullptr) return -1;
    // The new object's record is loaded from the bytes after the block head.
    object->Record().Load(Record(block));
    VXTRACE(TRACE_GENERAL, kComTraceModule, "%s", success);
    return 0;
  };
}
template <class T, class I>
ConfigMaker Empty() {
  // A maker only creates the kind's empty object, for kinds a client fills in before saving.
  return [](CASession&, IDispatch** out) -> HRESULT { return MakeInto<T, I>(out) ? S_OK : E_OUTOFMEMORY; };
}

// Writers: each queries the object for the kind's interface and reads its properties.
template <class I, size_t N, class Fill>
ConfigSerialiser Writing(int32_t mask, Fill fill) {
  // The typed interface comes from QueryInterface, so any object with the kind's interface can be
  // saved, not only the library's own.
  return [mask, fill](CASession& session, CLinkParamList& params, IDispatch* object) -> HRESULT {
    ComPtr<I> typed;
    const HRESULT hr = Query<I>(object, &typed);
    if (FAILED(hr)) return hr;
    ByteRecord<N> r;
    const HRESULT filled = fill(session, typed.Get(), r);
    // Any result other than S_OK, S_FALSE included, stops the save and is returned as it stands.
    if (filled != S_OK) return filled;
    // A failure to add p0 and p1 is reported as E_FAIL.
    return AddConfigBlock(params, mask, r.b, static_cast<int32_t>(N)) == LINK_OK ? S_OK : E_FAIL;
  };
}

template <class I>
HRESULT WriteHandling(I* h, ByteRecord<31>& r) {
  // Fills offsets 4..30 of the 31-byte handling record; the busy and RNA writers fill offset 0
  // themselves.
  r.SetI32(4, EnumOf<I, A_EXT_RINGDOWN_ACTION>(h, &I::get_RingDownAction));
  TextOf(h, &I::get_TargetExt, r.Text(8), 21, 20);
  r.b[29] = static_cast<uint8_t>(LongOf(h, &I::get_AutoAttendant) - 1);
  r.b[30] = static_cast<uint8_t>(LongOf(h, &I::get_LinePark));
  return S_OK;
}

// Gives `v` when `keep` holds, else `otherwise`.
int32_t Clamp(int32_t v, bool keep, int32_t otherwise) { return keep ? v : otherwise; }

void InstallReaders() {
  // The password and personal kinds have makers, so a client can get an empty object to fill in.
  SetExtConfigMaker(A_EXTCFG_TYPE_PSWD, Empty<CAExtPswd, IAExtPswd>());
  SetExtConfigMaker(A_EXTCFG_TYPE_PERSONAL, Empty<CAExtPersonal, IAExtPersonal>());
  SetExtConfigParser(A_EXTCFG_TYPE_BUSY,
                     Copying<CAExtBusyHandling, IAExtBusyHandling, 31>("Get busy handling successful"));
  SetExtConfigParser(A_EXTCFG_TYPE_RNA, Copying<CAExtRNAHandling, IAExtRNAHandling, 31>("Get RNA handling successful"));
  // The number of rings is a single int32 at the start of the record.
  SetExtConfigParser(A_EXTCFG_TYPE_NUMOFRINGS, [](CASession&, CLinkParamList& params, IDispatch** out, int32_t*) {
    Param block;
    if (!ReadConfigBlock(params, 4, false, kExtConfigFailLine, &block)) return -1;
    CAExtNumOfRings* object = MakeInto<CAExtNumOfRings, IAExtNumOfRings>(out);
    if (object == nullptr) return -1;
    int32_t rings = 0;
    std::memcpy(&rings, Record(block), 4);
    object->SetValue(rings);
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Get Number of rings successful");
    return 0;
  });
  SetExtConfigParser(A_EXTCFG_TYPE_MSGNOTIF, [](CASession& s, CLinkParamList& params, IDispatch** out, int32_t*) {
    // Message notification needs a known server version of a non-zero generation; otherwise the
    // reader fails before reading the block.
    if (s.ServerVersion() == nullptr || s.ServerVersion()->generation == 0) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "Don't support version");
      return -1;
    }
    Param block;
    if (!ReadConfigBlock(params, 107, false, kExtConfigFailLine, &block)) return -1;
    CAExtMsgNotif* object = MakeInto<CAExtMsgNotif, IAExtMsgNotif>(out);
    if (object == nullptr) return -1;
    object->Read(Record(block));
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Get message notification successful");
    return 0;
  });
  SetExtConfigParser(A_EXTCFG_TYPE_SPEEDDIAL, [](CASession&, CLinkParamList& params, IDispatch** out, int32_t*) {
    Param block;
    // The speed-dial block is copied whole into a SpeedDialBlock and handed to the object.
    if (!ReadConfigBlock(params, sizeof(SpeedDialBlock), false, kExtConfigFailLine, &block)) return -1;
    CAExtSpeedDial* object = MakeInto<CAExtSpeedDial, IAExtSpeedDial>(out);
    if (object == nullptr) return -1;
    SpeedDialBlock b;
    std::memcpy(&b, Record(block), sizeof b);
    object->AddBlock(b);
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Get system speed dial successful");
    return 0;
  });
  SetExtConfigParser(A_EXTCFG_TYPE_ONA, [](CASession&, CLinkParamList& params, IDispatch** out, int32_t*) {
    Param block;
    if (!ReadConfigBlock(params, CAExtONA::kSize, false, kExtConfigFailLine, &block)) return -1;
    CAExtONA* object = MakeInto<CAExtONA, IAExtONA>(out);
    // A failure to create one of the ONA record's schedule or target objects fails the reader.
    if (object == nullptr || FAILED(object->Read(Record(block)))) return -1;
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Get ONA successful");
    return 0;
  });
  SetExtConfigParser(A_EXTCFG_TYPE_FEATURE,
                     Copying<CAExtFeature, IAExtFeature, 179>("Get extension feature successful"));
  SetExtConfigParser(A_EXTCFG_TYPE_PERSONAL, [](CASession&, CLinkParamList& params, IDispatch** out, int32_t*) {
    Param block;
    if (!ReadConfigBlock(params, 4, false, kExtConfigFailLine, &block)) return -1;
    int32_t count = 0;
    std::memcpy(&count, Record(block), 4);
    // Room for entries is what follows the 8-byte head and the int32 count, at 8 bytes per entry:
    // a block of 36 bytes has room for (36 - 12) / 8 = 3 entries.
    const int32_t room = (block.size - kConfigBlockHead - 4) / 8;
    // A negative count, or one larger than the room, fails the reader before any entry is read.
    if (count < 0 || count > room) {
      VXTRACE(TRACE_FAIL, kComTraceModule, kExtConfigFailLine, LINK_ERR_BAD_BODY);
      return -1;
    }
    // An object already in *out is extended, so entries from several blocks gather in one list;
    // that object must be this library's personal list.
    CAExtPersonal* object = *out != nullptr ? static_cast<CAExtPersonal*>(static_cast<IAExtPersonal*>(*out))
                                            : MakeInto<CAExtPersonal, IAExtPersonal>(out);
    if (object == nullptr) return -1;
    for (int32_t i = 0; i < count; ++i) {
      int32_t e[2];
      // Each entry is an int32 pad followed by an int32 tenant.
      std::memcpy(e, Record(block) + 4 + 8 * static_cast<size_t>(i), sizeof e);
      object->Add(e[0], e[1]);
    }
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Get  personal information successful");
    return 0;
  });
  SetExtConfigParser(A_EXTCFG_TYPE_OUTBOUNDWG,
                     Copying<CAExtOutBound, IAExtOutBound, 21>("Get extension outbound successfully", true));
  SetExtConfigParser(A_EXTCFG_TYPE_CALLRESTRICT,
                     Copying<CAExtCallRestrict, IAExtCallRestrict, 133>("Get extension call restrict successfully", true));
  SetExtConfigParser(A_EXTCFG_TYPE_IPPHONE,
                     Copying<CAExtIPPhone, IAExtIPPhone, 2048>("Get extension IP phone information successfully", true));
  SetExtConfigParser(A_EXTCFG_TYPE_TRANSMITTEDCID, [](CASession&, CLinkParamList& params, IDispatch** out, int32_t*) {
    Param block;
    if (!ReadConfigBlock(params, 264, true, kExtConfigFailLine, &block)) return -1;
    CAExtCID* object = MakeInto<CAExtCID, IAExtCID>(out);
    if (object == nullptr) return -1;
    object->Read(Record(block));
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Get extension transmitted CID successfully");
    return 0;
  });
}

void InstallWriters() {
  // Masks by kind: password 1, busy 2, RNA 4, rings 8, message notification 16, speed dial 32, ONA
  // 64, feature 128, outbound 512, call restriction 4096, caller id 0x8000.
  SetExtConfigSerialiser(A_EXTCFG_TYPE_PSWD, Writing<IAExtPswd, 18>(1, [](CASession&, IAExtPswd* p, ByteRecord<18>& r) {
    TextOf(p, &IAExtPswd::get_OldPswd, r.Text(0), 9, 8);
    TextOf(p, &IAExtPswd::get_NewPswd, r.Text(9), 9, 8);
    return S_OK;
  }));
  SetExtConfigSerialiser(A_EXTCFG_TYPE_BUSY,
                         Writing<IAExtBusyHandling, 31>(2, [](CASession&, IAExtBusyHandling* h, ByteRecord<31>& r) {
                           r.SetI32(0, LongOf(h, &IAExtBusyHandling::get_Type));
                           return WriteHandling(h, r);
                         }));
  SetExtConfigSerialiser(A_EXTCFG_TYPE_RNA,
                         Writing<IAExtRNAHandling, 31>(4, [](CASession&, IAExtRNAHandling* h, ByteRecord<31>& r) {
                           // The RNA flag is sent from get_Enable, which follows the ring-down
                           // action.
                           r.SetI32(0, BoolOf(h, &IAExtRNAHandling::get_Enable));
                           return WriteHandling(h, r);
                         }));
  SetExtConfigSerialiser(A_EXTCFG_TYPE_NUMOFRINGS,
                         Writing<IAExtNumOfRings, 4>(8, [](CASession&, IAExtNumOfRings* n, ByteRecord<4>& r) {
                           r.SetI32(0, LongOf(n, &IAExtNumOfRings::get_NumOfRings));
                           return S_OK;
                         }));
  SetExtConfigSerialiser(
      A_EXTCFG_TYPE_MSGNOTIF, Writing<IAExtMsgNotif, 107>(16, [](CASession&, IAExtMsgNotif* m, ByteRecord<107>& r) {
        using I = IAExtMsgNotif;
        r.SetI32(0, LongOf(m, &I::get_OutcallMethod));
        r.b[4] = static_cast<uint8_t>(EnumOf<I, A_EXT_OUTCALL_TYPE>(m, &I::get_OutcallType));
        TextOf(m, &I::get_TrunkAccessCode, r.Text(5), 3, 2);
        r.b[8] = static_cast<uint8_t>(EnumOf<I, A_EXT_OUTCALL_WINDOW>(m, &I::get_OutcallWindow));
        r.b[9] = static_cast<uint8_t>(LongOf(m, &I::get_OutcallWindowBeginHr));
        r.b[10] = static_cast<uint8_t>(LongOf(m, &I::get_OutcallWindowEndHr));
        r.b[11] = static_cast<uint8_t>(LongOf(m, &I::get_OutcallWindowBeginMin));
        r.b[12] = static_cast<uint8_t>(LongOf(m, &I::get_OutcallWindowEndMin));
        r.b[13] = static_cast<uint8_t>(EnumOf<I, A_EXT_OUTCALL_ANSW_DETECT_TYPE>(m, &I::get_AnswerDetectionType));
        const int32_t delay = LongOf(m, &I::get_AnswerDetectionDelay);
        // A delay outside 5..30 is sent as 5: 40 becomes 5, 12 stays 12.
        r.b[14] = static_cast<uint8_t>(Clamp(delay, delay >= 5 && delay <= 30, 5));
        const int32_t duration = LongOf(m, &I::get_AnswerDetectionPagerToneDuration);
        // The unsigned cast makes a negative duration a huge number, so -1 is sent as 0 along with
        // anything above 100.
        r.SetI32(15, Clamp(duration, static_cast<uint32_t>(duration) <= 100, 0));
        const int32_t toneDelay = LongOf(m, &I::get_AnswerDetectionPagerToneDelay);
        // The pager tone delay follows the same 5..30 rule as the detection delay.
        r.SetI32(19, Clamp(toneDelay, toneDelay >= 5 && toneDelay <= 30, 5));
        TextOf(m, &I::get_OutcallPhoneNumber, r.Text(23), 84, 83);
        return S_OK;
      }));
  SetExtConfigSerialiser(A_EXTCFG_TYPE_SPEEDDIAL,
                         Writing<IAExtSpeedDial, sizeof(SpeedDialBlock)>(
                             32, [](CASession&, IAExtSpeedDial* d, ByteRecord<sizeof(SpeedDialBlock)>& r) {
                               SpeedDialBlock b;
                               std::memset(&b, 0, sizeof b);
                               // All 20 entries are always sent, with empty text for entries the
                               // object leaves blank.
                               b.count = 20;
                               for (LONG i = 0; i < 20; ++i) {
                                 const std::string index = std::to_string(i);
                                 // Each entry's index is its decimal text, "0" to "19", written
                                 // without a terminator into the zeroed block.
                                 std::memcpy(b.entries[i].index, index.data(), index.size());
                                 TextAt(d, &IAExtSpeedDial::get_SpeedDial, i, b.entries[i].number, 21, 20);
                                 TextAt(d, &IAExtSpeedDial::get_SpeedDialName, i, b.names[i], 33, 32);
                               }
                               std::memcpy(r.b, &b, sizeof b);
                               return S_OK;
                             }));
  SetExtConfigSerialiser(
      A_EXTCFG_TYPE_ONA,
      Writing<IAExtONA, CAExtONA::kSize>(64, [](CASession& s, IAExtONA* o, ByteRecord<CAExtONA::kSize>& r) -> HRESULT {
        r.SetI32(ona::kEnable, BoolOf(o, &IAExtONA::get_Enable));
        BSTR own = nullptr;
        // The own line number comes from the session, not the object, and keeps at most 16 bytes.
        s.get_MyLineNum(&own);
        const std::string number = platform::com::BstrToAnsi(own, 16);
        SysFreeString(own);
        std::memcpy(r.Text(ona::kOwnNumber), number.data(), number.size());
        r.b[ona::kWhenToUse] = static_cast<uint8_t>(EnumOf<IAExtONA, A_EXT_ONA_WHEN_TO_USE>(o, &IAExtONA::get_WhenToUse));
        r.SetI32(ona::kVerify, BoolOf(o, &IAExtONA::get_VerifyNumber));
        r.b[ona::kScreening] = static_cast<uint8_t>(BoolOf(o, &IAExtONA::get_CallScreening));
        for (LONG i = 1; i <= 10; ++i) TextAt(o, &IAExtONA::get_AllowedNumber, i, r.Text(ona::Allowed(i)), 16, 15);
        for (LONG i = 1; i <= 4; ++i) {
          ComPtr<IASchedule> schedule;
          // Schedules and targets are fetched through the interface; a failed fetch fails the
          // whole save.
          HRESULT hr = o->GetSchedule(i, schedule.GetAddressOf());
          if (FAILED(hr)) return hr;
          uint8_t* sch = r.b + ona::Schedule(i);
          sch[0] = static_cast<uint8_t>(BoolOf(schedule.Get(), &IASchedule::get_Enable));
          sch[1] = static_cast<uint8_t>(LongOf(schedule.Get(), &IASchedule::get_FromHour));
          sch[2] = static_cast<uint8_t>(LongOf(schedule.Get(), &IASchedule::get_FromMinute));
          sch[3] = static_cast<uint8_t>(LongOf(schedule.Get(), &IASchedule::get_ToHour));
          sch[4] = static_cast<uint8_t>(LongOf(schedule.Get(), &IASchedule::get_ToMinute));
          ComPtr<IAONATarget> target;
          hr = o->GetONATarget(i, target.GetAddressOf());
          if (FAILED(hr)) return hr;
          IAONATarget* t = target.Get();
          const size_t at = ona::Target(i);
          r.SetI32(at, BoolOf(t, &IAONATarget::get_Enable));
          r.b[at + 4] = EnumOf<IAONATarget, A_ONA_TARGET_TYPE>(t, &IAONATarget::get_TargetType) != 0 ? 1 : 0;
          TextOf(t, &IAONATarget::get_TargetNumber, r.Text(at + 6), 21, 20);
          TextOf(t, &IAONATarget::get_TRKAccessCode, r.Text(ona::TrunkCode(i)), 3, 2);
          r.SetI32(ona::CheckPassword(i), BoolOf(t, &IAONATarget::get_CheckPswd));
          // The writer sends the rings as an int32 at Rings(i), where the reader takes them from.
          r.SetI32(ona::Rings(i), LongOf(t, &IAONATarget::get_NumOfRing));
        }
        return S_OK;
      }));
  SetExtConfigSerialiser(
      A_EXTCFG_TYPE_FEATURE, Writing<IAExtFeature, 179>(128, [](CASession&, IAExtFeature* f, ByteRecord<179>& r) {
        using I = IAExtFeature;
        const struct {
          HRESULT (I::*get)(VARIANT_BOOL*);
          uint32_t bit;
        } writable[] = {{&I::get_Forward, feature::kForward},
                        {&I::get_DND, feature::kDnd},
                        {&I::get_IMB, feature::kImb},
                        {&I::get_ForwardOutside, feature::kForwardOutside},
                        {&I::get_VMSetForward, feature::kVmSetForward},
                        {&I::get_VMMakeInternationalCall, feature::kVmInternational},
                        {&I::get_VMMakeCall, feature::kVmMakeCall}};
        uint32_t flags = 0;
        for (const auto& w : writable)
          if (BoolOf(f, w.get)) flags |= w.bit;
        r.SetI32(0, static_cast<int32_t>(flags));
        // The forwarding fields are sent only with the Forward flag set; otherwise offsets 4..50
        // are not filled.
        if ((flags & feature::kForward) != 0) {
          r.SetI32(4, EnumOf<I, A_EXT_RINGDOWN_ACTION>(f, &I::get_RingDownAction));
          TextOf(f, &I::get_ForwardNumber, r.Text(8), 41, 40);
          r.b[49] = static_cast<uint8_t>(LongOf(f, &I::get_AutoAttendant) - 1);
          r.b[50] = static_cast<uint8_t>(LongOf(f, &I::get_LinePark));
        }
        return S_OK;
      }));
  SetExtConfigSerialiser(A_EXTCFG_TYPE_OUTBOUNDWG,
                         Writing<IAExtOutBound, 21>(512, [](CASession&, IAExtOutBound* o, ByteRecord<21>& r) {
                           r.SetI32(0, BoolOf(o, &IAExtOutBound::get_Enable));
                           // Here keep equals the field size, so a 17-byte workgroup name fills
                           // the field with no zero byte after it.
                           TextOf(o, &IAExtOutBound::get_OutgoingWorkgroup, r.Text(4), 17, 17);
                           return S_OK;
                         }));
  SetExtConfigSerialiser(
      A_EXTCFG_TYPE_CALLRESTRICT,
      Writing<IAExtCallRestrict, 133>(4096, [](CASession&, IAExtCallRestrict* c, ByteRecord<133>& r) {
        r.b[0] = static_cast<uint8_t>(EnumOf<IAExtCallRestrict, A_EXT_CALL_RESTRICT_TYPE>(c, &IAExtCallRestrict::get_Type));
        for (LONG i = 1; i <= 6; ++i) {
          // Each prefix keeps at most 10 bytes and a zero, matching the check of PutPrefix.
          TextAt(c, &IAExtCallRestrict::get_PrefixAllowed, i, r.Text(1 + 11 * static_cast<size_t>(i - 1)), 11, 10);
          TextAt(c, &IAExtCallRestrict::get_PrefixDisallowed, i, r.Text(67 + 11 * static_cast<size_t>(i - 1)), 11, 10);
        }
        return S_OK;
      }));
  SetExtConfigSerialiser(A_EXTCFG_TYPE_TRANSMITTEDCID,
                         Writing<IAExtCID, 264>(0x8000, [](CASession&, IAExtCID* c, ByteRecord<264>& r) {
                           // The marker is always 1, so the caller id reader takes the fields of a
                           // record this writer sent.
                           r.SetI32(0, 1);
                           r.SetI32(4, BoolOf(c, &IAExtCID::get_SaveToDB));
                           TextOf(c, &IAExtCID::get_TransmittedCID, r.Text(8), 256, 255);
                           return S_OK;
                         }));
}

}  // namespace

// Until this runs, the extension kinds' readers make no object and their writers refuse, so it
// must run before a session serves extension configuration commands.
void InstallExtensionConfiguration() {
  InstallReaders();
  InstallWriters();
  // Registers CAExtConfig as the object the session makes for the extension configuration service.
  CASession::SetServiceCreator(A_SERVICE_EXTCFG, &MakeService<CAExtConfig, IAExtConfig>);
}

}  // namespace vexacom
