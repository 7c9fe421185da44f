// The extension-configuration service object (AExtConfig), the snapshots it reads and writes
// (password change, busy and ring-no-answer handling, number of rings, message notification,
// speed dials, one-number access with its schedules and targets, features, personal list,
// outbound workgroup, call restriction, IP phone, transmitted caller id) and the extension
// configuration change event. Each snapshot keeps the record the server sent; a save builds the
// record again from the snapshot's properties.
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "VexaComLib.h"
#include "config/sys_config.h"

namespace vexacom {

// A packed little-endian record of N bytes addressed by offset.
template <size_t N>
struct ByteRecord {
  // Zero-initialised, so a record that has never been loaded reads as zero numbers and empty
  // texts.
  uint8_t b[N] = {};
  // Copies four bytes at offset `at` with memcpy, so offsets need no alignment; the bytes are read
  // in host order, so the little-endian layout matches only on a little-endian host. The offset
  // `at` plus 4 must not exceed N.
  int32_t I32(size_t at) const {
    int32_t v;
    std::memcpy(&v, b + at, 4);
    return v;
  }
  // Writes four bytes in host order, so on a little-endian host SetI32(4, 1) leaves bytes 4 to 7
  // as 01 00 00 00. The offset `at` plus 4 must stay within N.
  void SetI32(size_t at, int32_t v) { std::memcpy(b + at, &v, 4); }
  // Returns a pointer into the record itself, not a copy, so it sees later writes and lives only
  // as long as the record; whether the text ends in a zero byte depends on what the field holds.
  const char* Text(size_t at) const { return reinterpret_cast<const char*>(b + at); }
  // The non-const overload lets a field be written in place through the returned pointer.
  char* Text(size_t at) { return reinterpret_cast<char*>(b + at); }
  // Copies exactly N bytes, so `from` must point to at least N readable bytes.
  void Load(const uint8_t* from) { std::memcpy(b, from, N); }
};

// The service object that hands out and accepts the per-extension snapshot objects chosen by
// A_EXTCFG_TYPE; the Ex variants add an explicit pad argument.
class CAExtConfig : public ConfigObject<IAExtConfig, true> {
 public:
  CAExtConfig() : ConfigObject("AExtConfig") {}
  // Hands the session to SessionHold::Attach; session_ is the object's own link to it.
  void SetSession(CASession* session) { session_.Attach(session); }
  HRESULT GetExtCfgObj(A_EXTCFG_TYPE ObjType, IDispatch** ppExtCfgObj) override;
  HRESULT SetExtCfgObj(A_EXTCFG_TYPE ObjType, IDispatch* pExtCfgObj) override;
  HRESULT SetExtCfgObjEx(LONG lPad, A_EXTCFG_TYPE ObjType, IDispatch* pExtCfgObj) override;
  HRESULT GetExtCfgObjEx(LONG lPad, A_EXTCFG_TYPE ObjType, IDispatch** ppExtCfgObj) override;

 private:
  // Takes the type as a plain int32_t and the calling method's name as text, so one helper can
  // serve both the plain and the Ex getter.
  HRESULT Get(LONG pad, int32_t type, IDispatch** out, const char* method);
  HRESULT Set(LONG pad, int32_t type, IDispatch* object);
  SessionHold session_;
};

// The password-change snapshot, holding both old and new password in one 18-byte record.
class CAExtPswd : public ConfigObject<IAExtPswd, true> {
 public:
  CAExtPswd() : ConfigObject("AExtPswd") {}
  // Gives read-only access to the record, so the passwords can only be changed through the put
  // methods.
  const ByteRecord<18>& Record() const { return r_; }
  HRESULT get_OldPswd(BSTR* pVal) override;
  HRESULT put_OldPswd(BSTR newVal) override;
  HRESULT get_NewPswd(BSTR* pVal) override;
  HRESULT put_NewPswd(BSTR newVal) override;

 private:
  ByteRecord<18> r_;
};

// The 31-byte handling record of busy and ring-no-answer.
template <class I>
class Handling : public ConfigObject<I, true> {
 public:
  using ConfigObject<I, true>::ConfigObject;
  // Returns a mutable reference, so the owner can fill the 31-byte record directly, bypassing the
  // put methods.
  ByteRecord<31>& Record() { return r_; }
  HRESULT get_RingDownAction(A_EXT_RINGDOWN_ACTION* pVal) override;
  HRESULT put_RingDownAction(A_EXT_RINGDOWN_ACTION newVal) override;
  HRESULT get_TargetExt(BSTR* pVal) override;
  HRESULT put_TargetExt(BSTR newVal) override;
  // Only the getter is shared here; each subclass declares its own put_AutoAttendant.
  HRESULT get_AutoAttendant(LONG* pVal) override;
  HRESULT get_LinePark(LONG* pVal) override;
  HRESULT put_LinePark(LONG newVal) override;

 protected:
  // Protected so the subclasses' own put_AutoAttendant can write it.
  ByteRecord<31> r_;
};

// Busy handling, which adds a Type property to the shared record.
class CAExtBusyHandling : public Handling<IAExtBusyHandling> {
 public:
  CAExtBusyHandling() : Handling("AExtBusyHandling") {}
  HRESULT get_Type(LONG* pVal) override;
  HRESULT put_Type(LONG newVal) override;
  HRESULT put_AutoAttendant(LONG newVal) override;
};

// Ring-no-answer handling, which adds an Enable property to the shared record.
class CAExtRNAHandling : public Handling<IAExtRNAHandling> {
 public:
  CAExtRNAHandling() : Handling("AExtRNAHandling") {}
  HRESULT get_Enable(VARIANT_BOOL* pVal) override;
  HRESULT put_Enable(VARIANT_BOOL newVal) override;
  HRESULT put_AutoAttendant(LONG newVal) override;
};

// The rings count is kept as a single int32 rather than a byte record.
class CAExtNumOfRings : public ConfigObject<IAExtNumOfRings, true> {
 public:
  CAExtNumOfRings() : ConfigObject("AExtNumOfRings") {}
  // Value and SetValue read and write rings_ directly, without going through the COM property
  // methods.
  int32_t Value() const { return rings_; }
  void SetValue(int32_t rings) { rings_ = rings; }
  HRESULT get_NumOfRings(LONG* pVal) override;
  HRESULT put_NumOfRings(LONG newVal) override;

 private:
  // Zero until set by SetValue or put_NumOfRings.
  int32_t rings_ = 0;
};

// The message-notification snapshot, backed by a 107-byte record.
class CAExtMsgNotif : public ConfigObject<IAExtMsgNotif, true> {
 public:
  CAExtMsgNotif() : ConfigObject("AExtMsgNotif") {}
  // Stores a record through the properties (their put rules apply).
  void Read(const uint8_t* record);
  HRESULT get_OutcallMethod(LONG* pVal) override;
  HRESULT put_OutcallMethod(LONG newVal) override;
  HRESULT get_OutcallType(A_EXT_OUTCALL_TYPE* pVal) override;
  HRESULT put_OutcallType(A_EXT_OUTCALL_TYPE newVal) override;
  HRESULT get_TrunkAccessCode(BSTR* pVal) override;
  HRESULT put_TrunkAccessCode(BSTR newVal) override;
  HRESULT get_OutcallWindow(A_EXT_OUTCALL_WINDOW* pVal) override;
  HRESULT put_OutcallWindow(A_EXT_OUTCALL_WINDOW newVal) override;
  HRESULT get_OutcallWindowBeginHr(LONG* pVal) override;
  HRESULT put_OutcallWindowBeginHr(LONG newVal) override;
  HRESULT get_OutcallWindowEndHr(LONG* pVal) override;
  HRESULT put_OutcallWindowEndHr(LONG newVal) override;
  HRESULT get_OutcallWindowBeginMin(LONG* pVal) override;
  HRESULT put_OutcallWindowBeginMin(LONG newVal) override;
  HRESULT get_OutcallWindowEndMin(LONG* pVal) override;
  HRESULT put_OutcallWindowEndMin(LONG newVal) override;
  HRESULT get_AnswerDetectionType(A_EXT_OUTCALL_ANSW_DETECT_TYPE* pVal) override;
  HRESULT put_AnswerDetectionType(A_EXT_OUTCALL_ANSW_DETECT_TYPE newVal) override;
  HRESULT get_AnswerDetectionDelay(LONG* pVal) override;
  HRESULT put_AnswerDetectionDelay(LONG newVal) override;
  HRESULT get_AnswerDetectionPagerToneDuration(LONG* pVal) override;
  HRESULT put_AnswerDetectionPagerToneDuration(LONG newVal) override;
  HRESULT get_AnswerDetectionPagerToneDelay(LONG* pVal) override;
  HRESULT put_AnswerDetectionPagerToneDelay(LONG newVal) override;
  HRESULT get_OutcallPhoneNumber(BSTR* pVal) override;
  HRESULT put_OutcallPhoneNumber(BSTR newVal) override;

 private:
  // These helpers write an hour or a minute at a given record offset, so the begin and end window
  // properties share one range check each.
  HRESULT PutHour(size_t at, LONG value);
  HRESULT PutMinute(size_t at, LONG value);
  ByteRecord<107> r_;
};

// Speed dials hold 20 entries; the list logic comes from the SpeedDials template, which gets both
// the object name and the class name.
class CAExtSpeedDial : public SpeedDials<IAExtSpeedDial, 20> {
 public:
  CAExtSpeedDial() : SpeedDials("AExtSpeedDial", "CAExtSpeedDial") {}
};

// One time window of a one-number-access schedule, kept as five raw bytes rather than a record.
class CASchedule : public ConfigObject<IASchedule, true> {
 public:
  CASchedule() : ConfigObject("ASchedule") {}
  // The five bytes of a schedule {enable, from hour, from minute, to hour, to minute}.
  void Load(const uint8_t* five) { std::memcpy(v_, five, 5); }
  // Writes the same five bytes back, so a Load then Store round-trips unchanged; for example, an
  // enabled window from 8:30 to 17:00 is {1, 8, 30, 17, 0}.
  void Store(uint8_t* five) const { std::memcpy(five, v_, 5); }
  HRESULT get_Enable(VARIANT_BOOL* pVal) override;
  HRESULT put_Enable(VARIANT_BOOL newVal) override;
  HRESULT get_FromHour(LONG* pVal) override;
  HRESULT put_FromHour(LONG newVal) override;
  HRESULT get_FromMinute(LONG* pVal) override;
  HRESULT put_FromMinute(LONG newVal) override;
  HRESULT get_ToHour(LONG* pVal) override;
  HRESULT put_ToHour(LONG newVal) override;
  HRESULT get_ToMinute(LONG* pVal) override;
  HRESULT put_ToMinute(LONG newVal) override;

 private:
  // `at` is an index into v_; by the byte order above, it is 1 or 3 for the hours and 2 or 4 for
  // the minutes.
  HRESULT PutHour(int at, LONG value);
  HRESULT PutMinute(int at, LONG value);
  // All zero until Load is called.
  uint8_t v_[5] = {};
};

// One one-number-access target.
class CAONATarget : public ConfigObject<IAONATarget, true> {
 public:
  CAONATarget() : ConfigObject("AONATarget") {}
  HRESULT get_Enable(VARIANT_BOOL* pVal) override;
  HRESULT put_Enable(VARIANT_BOOL newVal) override;
  HRESULT get_CheckPswd(VARIANT_BOOL* pVal) override;
  HRESULT put_CheckPswd(VARIANT_BOOL newVal) override;
  HRESULT get_TargetType(A_ONA_TARGET_TYPE* pVal) override;
  HRESULT put_TargetType(A_ONA_TARGET_TYPE newVal) override;
  HRESULT get_TRKAccessCode(BSTR* pVal) override;
  HRESULT put_TRKAccessCode(BSTR newVal) override;
  HRESULT get_TargetNumber(BSTR* pVal) override;
  HRESULT put_TargetNumber(BSTR newVal) override;
  HRESULT get_NumOfRing(LONG* pVal) override;
  HRESULT put_NumOfRing(LONG newVal) override;

  // These fields are public, so code outside the class can fill them without going through the put
  // methods.
  bool enable = false, checkPswd = false;
  uint8_t type = 0, rings = 0;
  // These are fixed-size buffers of 3 and 21 chars.
  char trunkAccessCode[3] = {};
  char number[21] = {};
};

// The one-number-access snapshot, whose schedules and targets are reached by index through their
// own objects.
class CAExtONA : public ConfigObject<IAExtONA, true> {
 public:
  // The record size in bytes; r_ is sized from it.
  static constexpr size_t kSize = 2052;
  CAExtONA() : ConfigObject("AExtONA") {}
  // Reads a record field by field (schedules and targets through their objects).
  HRESULT Read(const uint8_t* record);
  HRESULT get_Enable(VARIANT_BOOL* pVal) override;
  HRESULT put_Enable(VARIANT_BOOL newVal) override;
  HRESULT get_WhenToUse(A_EXT_ONA_WHEN_TO_USE* pVal) override;
  HRESULT put_WhenToUse(A_EXT_ONA_WHEN_TO_USE newVal) override;
  HRESULT get_VerifyNumber(VARIANT_BOOL* pVal) override;
  HRESULT put_VerifyNumber(VARIANT_BOOL newVal) override;
  HRESULT get_CallScreening(VARIANT_BOOL* pVal) override;
  HRESULT put_CallScreening(VARIANT_BOOL newVal) override;
  // The allowed numbers are addressed by index.
  HRESULT get_AllowedNumber(LONG nIndex, BSTR* pVal) override;
  HRESULT put_AllowedNumber(LONG nIndex, BSTR newVal) override;
  // Schedules and targets are exchanged as CASchedule and CAONATarget interfaces, by index.
  HRESULT GetSchedule(LONG nIndex, IASchedule** ppSchedule) override;
  HRESULT SetSchedule(LONG nIndex, IASchedule* pSchedule) override;
  HRESULT GetONATarget(LONG nIndex, IAONATarget** ppONATarget) override;
  HRESULT SetONATarget(LONG nIndex, IAONATarget* pONATarget) override;

 private:
  ByteRecord<kSize> r_;
};

// The feature snapshot, backed by a 179-byte record.
class CAExtFeature : public ConfigObject<IAExtFeature, true> {
 public:
  CAExtFeature() : ConfigObject("AExtFeature") {}
  ByteRecord<179>& Record() { return r_; }
// VX_FEATURE_FLAG declares only a getter, and VX_FEATURE_FLAG_RW adds a setter, so only the flags
// listed with _RW can be written.
#define VX_FEATURE_FLAG(Name) HRESULT get_##Name(VARIANT_BOOL* pVal) override;
#define VX_FEATURE_FLAG_RW(Name) \
  VX_FEATURE_FLAG(Name)          \
  HRESULT put_##Name(VARIANT_BOOL newVal) override;
  // There are sixteen flags; eight of them are writable (Forward, DND, IMB, ForwardOutside, the
  // three VM flags and InterCom).
  VX_FEATURE_FLAG_RW(Forward)
  VX_FEATURE_FLAG_RW(DND)
  VX_FEATURE_FLAG_RW(IMB)
  VX_FEATURE_FLAG_RW(ForwardOutside)
  VX_FEATURE_FLAG(IPExtLogon)
  VX_FEATURE_FLAG(HandFree)
  VX_FEATURE_FLAG(DialToneDisable)
  VX_FEATURE_FLAG(AccountCodeEnable)
  VX_FEATURE_FLAG(ACCOverrideEnable)
  VX_FEATURE_FLAG(ACCValidateEnable)
  VX_FEATURE_FLAG_RW(VMSetForward)
  VX_FEATURE_FLAG_RW(VMMakeInternationalCall)
  VX_FEATURE_FLAG_RW(VMMakeCall)
  VX_FEATURE_FLAG(AccountCodeListHide)
  VX_FEATURE_FLAG_RW(InterCom)
  VX_FEATURE_FLAG(ACCLongDistOnlyEnable)
#undef VX_FEATURE_FLAG
#undef VX_FEATURE_FLAG_RW
  HRESULT get_RingDownAction(A_EXT_RINGDOWN_ACTION* pVal) override;
  HRESULT put_RingDownAction(A_EXT_RINGDOWN_ACTION newVal) override;
  HRESULT get_ForwardNumber(BSTR* pVal) override;
  HRESULT put_ForwardNumber(BSTR newVal) override;
  HRESULT get_AutoAttendant(LONG* pVal) override;
  HRESULT put_AutoAttendant(LONG newVal) override;
  HRESULT get_LinePark(LONG* pVal) override;
  HRESULT put_LinePark(LONG newVal) override;
  // The mail address has a getter only.
  HRESULT get_ExtMailAddr(BSTR* pVal) override;

 private:
  // Each flag is addressed by a uint32_t bit value, so every flag getter and setter can reduce to
  // a call to these two helpers.
  HRESULT Flag(uint32_t bit, VARIANT_BOOL* out) const;
  HRESULT SetFlag(uint32_t bit, VARIANT_BOOL value);
  ByteRecord<179> r_;
};

// The personal list, held as a growable vector rather than a byte record.
class CAExtPersonal : public ConfigObject<IAExtPersonal, true> {
 public:
  CAExtPersonal() : ConfigObject("AExtPersonal") {}
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Pad(LONG nIndex, LONG* pVal) override;
  HRESULT put_Pad(LONG nIndex, LONG newVal) override;
  HRESULT get_Tenant(LONG nIndex, LONG* pVal) override;
  HRESULT put_Tenant(LONG nIndex, LONG newVal) override;
  HRESULT Add(LONG lPad, LONG lTenant) override;
  HRESULT Remove(LONG nIndex) override;

 private:
  // Maps an index to an entry pointer for the indexed Pad and Tenant accessors.
  std::pair<int32_t, int32_t>* At(LONG index);
  // Each entry pairs two int32 values, added together by Add and removed by index through Remove.
  std::vector<std::pair<int32_t, int32_t>> entries_;
};

// The outbound-workgroup snapshot, backed by a 21-byte record.
class CAExtOutBound : public ConfigObject<IAExtOutBound, false> {
 public:
  CAExtOutBound() : ConfigObject("AExtOutBound") {}
  ByteRecord<21>& Record() { return r_; }
  HRESULT get_Enable(VARIANT_BOOL* pVal) override;
  HRESULT put_Enable(VARIANT_BOOL newVal) override;
  HRESULT get_OutgoingWorkgroup(BSTR* pVal) override;
  HRESULT put_OutgoingWorkgroup(BSTR newVal) override;

 private:
  ByteRecord<21> r_;
};

// The call-restriction snapshot, backed by a 133-byte record.
class CAExtCallRestrict : public ConfigObject<IAExtCallRestrict, true> {
 public:
  CAExtCallRestrict() : ConfigObject("AExtCallRestrict") {}
  ByteRecord<133>& Record() { return r_; }
  HRESULT get_Type(A_EXT_CALL_RESTRICT_TYPE* pVal) override;
  HRESULT put_Type(A_EXT_CALL_RESTRICT_TYPE newVal) override;
  HRESULT get_PrefixAllowed(LONG nIndex, BSTR* pVal) override;
  HRESULT put_PrefixAllowed(LONG nIndex, BSTR newVal) override;
  HRESULT get_PrefixDisallowed(LONG nIndex, BSTR* pVal) override;
  HRESULT put_PrefixDisallowed(LONG nIndex, BSTR newVal) override;

 private:
  // Both prefix lists live in the same record, so each helper takes the list's base offset and an
  // index, and both lists share one implementation.
  HRESULT GetPrefix(size_t base, LONG index, BSTR* out);
  HRESULT PutPrefix(size_t base, LONG index, BSTR text);
  ByteRecord<133> r_;
};

// The IP phone snapshot, backed by a 2048-byte record that holds the addresses, flags and indexed
// key settings.
class CAExtIPPhone : public ConfigObject<IAExtIPPhone, false> {
 public:
  CAExtIPPhone() : ConfigObject("AExtIPPhone") {}
  ByteRecord<2048>& Record() { return r_; }
// Each macro declares a getter and setter pair of one property type; the three macros are
// undefined after use, so they do not leak out of the class.
#define VX_IP_TEXT(Name)                      \
  HRESULT get_##Name(BSTR* pVal) override; \
  HRESULT put_##Name(BSTR newVal) override;
#define VX_IP_BOOL(Name)                              \
  HRESULT get_##Name(VARIANT_BOOL* pVal) override; \
  HRESULT put_##Name(VARIANT_BOOL newVal) override;
#define VX_IP_LONG(Name)                      \
  HRESULT get_##Name(LONG* pVal) override; \
  HRESULT put_##Name(LONG newVal) override;
  VX_IP_TEXT(ExtNumber)
  VX_IP_BOOL(Active)
  VX_IP_BOOL(Enable)
  VX_IP_BOOL(Reset)
  VX_IP_BOOL(BootDownload)
  VX_IP_TEXT(Version)
  VX_IP_TEXT(ServerIP)
  VX_IP_TEXT(FTPServer)
  VX_IP_TEXT(FTPUserID)
  VX_IP_TEXT(FTPUserPwd)
  VX_IP_BOOL(EnableDHCP)
  VX_IP_TEXT(LocalAddress)
  VX_IP_TEXT(NetworkMask)
  VX_IP_TEXT(Gateway)
  VX_IP_BOOL(EnableTelnet)
  VX_IP_TEXT(TelnetPwd)
  VX_IP_LONG(TraceLevel)
  VX_IP_LONG(H323Codec)
  VX_IP_BOOL(FastConnect)
  VX_IP_LONG(JitterBuffer)
  VX_IP_BOOL(H323EnableNAT)
  VX_IP_TEXT(H323NATAddress)
  VX_IP_TEXT(ATPSServer)
  VX_IP_BOOL(FindGateKeeper)
  VX_IP_TEXT(GateKeeper)
  VX_IP_BOOL(EnableKeepAlive)
  VX_IP_LONG(KeepAliveCheckPoint)
  VX_IP_LONG(KeepAliveInterval)
#undef VX_IP_TEXT
#undef VX_IP_BOOL
#undef VX_IP_LONG
  HRESULT get_KeyAction(LONG nIndex, A_IPKEYACTION_TYPE* pVal) override;
  // Key action, data and flag are each indexed by key number.
  HRESULT put_KeyAction(LONG nIndex, A_IPKEYACTION_TYPE newVal) override;
  HRESULT get_KeyData(LONG nIndex, BSTR* pVal) override;
  HRESULT put_KeyData(LONG nIndex, BSTR newVal) override;
  HRESULT get_KeyFlag(LONG nIndex, LONG* pVal) override;
  HRESULT put_KeyFlag(LONG nIndex, LONG newVal) override;

 private:
  ByteRecord<2048> r_;
};

// The transmitted caller id snapshot, which keeps parsed fields rather than the raw record.
class CAExtCID : public ConfigObject<IAExtCID, false> {
 public:
  CAExtCID() : ConfigObject("AExtCID") {}
  // A 264-byte record: taken when its first int32 is 1, otherwise both fields are cleared.
  void Read(const uint8_t* record);
  HRESULT get_SaveToDB(VARIANT_BOOL* pVal) override;
  HRESULT put_SaveToDB(VARIANT_BOOL newVal) override;
  HRESULT get_TransmittedCID(BSTR* pVal) override;
  HRESULT put_TransmittedCID(BSTR newVal) override;

 private:
  // Cleared, together with callerId_, when Read gets a record whose first int32 is not 1.
  bool saveToDb_ = false;
  // A fixed 32-char buffer for the transmitted caller id.
  char callerId_[32] = {};
};

// The extension configuration change event, whose properties are read-only.
class CAExtConfigEvent : public ConfigObject<IAExtConfigEvent, true> {
 public:
  CAExtConfigEvent() : ConfigObject("AExtConfigEvent") {}
  // Builds the record in the order type, value, data flag, a zero, and pad, so the fourth member
  // is always 0.
  void Set(const ConfigChangeFields& f) { r_ = ConfigChangeRecord{f.type, f.value, f.dataFlag, 0, f.pad}; }
  HRESULT get_configType(LONG* pVal) override;
  HRESULT get_Enable(VARIANT_BOOL* pVal) override;
  HRESULT get_ConfigChangedType(A_EXTCFG_CHG_TYPE* pVal) override;
  HRESULT get_Pad(LONG* pVal) override;

 private:
  // Filled only by Set.
  ConfigChangeRecord r_;
};

// The rounding of a minute to a multiple of `step`: down, or up when the remainder is above
// `above`; 60 becomes 60 - step.
int32_t RoundMinute(int32_t value, int32_t step, int32_t above);

}  // namespace vexacom
