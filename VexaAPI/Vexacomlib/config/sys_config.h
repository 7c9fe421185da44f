// The system-configuration service object (ASysConfig) and the snapshots it hands out: number
// plan, operator, AA menu names, dial method, speed dials, SQL servers, account codes, overhead
// paging, reason codes, activities and parked lines; and the system-configuration change event.
// A snapshot keeps a plain copy of the record the server sent and never writes it back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VexaComLib.h"
#include "com_object.h"
#include "events/event_seams.h"
#include "link_packet.h"
#include "objects/small_events.h"
#include "platform/com/bstr.h"
#include "platform/com/comptr.h"
#include "platform/com/object.h"

namespace vexacom {

class CASession;

// The session a service object works with, held by a counted reference; once the session is
// disposed the holder gives null and the object answers E_FAIL without sending.
class SessionHold {
 public:
  void Attach(CASession* session);
  CASession* Get() const;

 private:
  platform::com::ComPtr<IUnknown> ref_;
  CASession* session_ = nullptr;
};

// A new object of class T handed out through `out` as its interface I (as I*); null when it could
// not be made.
template <class T, class I, class Out>
T* MakeInto(Out** out) {
  platform::com::ComPtr<platform::com::ComObject<T>> object;
  if (FAILED(platform::com::CreateObject(&object))) return nullptr;
  T* raw = object.Get();
  *out = static_cast<I*>(object.Detach());
  return raw;
}
// A service object of class T working with `session`.
template <class T, class I>
HRESULT MakeService(CASession& session, IDispatch** out) {
  T* object = MakeInto<T, I>(out);
  if (object == nullptr) return E_OUTOFMEMORY;
  object->SetSession(&session);
  return S_OK;
}
// An object of class T filled by its Set from `fields`.
template <class T, class I, class Fields, class Out>
HRESULT MakeFilled(const Fields& fields, Out** out) {
  T* object = MakeInto<T, I>(out);
  if (object == nullptr) return E_OUTOFMEMORY;
  object->Set(fields);
  return S_OK;
}

// The common part of the configuration objects (the same as the small events').
template <class I, bool ErrorInfo>
class ConfigObject : public SmallEvent<I, ErrorInfo> {
 public:
  explicit ConfigObject(const char* name) : SmallEvent<I, ErrorInfo>(name) {}
};

#pragma pack(push, 1)
struct NumberPlanEntry {
  uint8_t digit;
  int32_t action;
};
struct AAMenuEntry {
  int32_t index;
  char name[32];
};
struct DialMethodRecord {
  char areaCode[7];
  char domesticCode[5];
  char internationalCode[5];
  uint8_t countryCode;
  char emergency[3][21];
};
struct SqlServerEntry {
  char serverName[128];
  char address[128];
  char loggers[128];
  int32_t port;
  uint8_t state;
  uint8_t enable;
  char awId[32];
};
struct AccEntry {
  char name[64];
  char code[20];
};
struct ReasonCodeRecord {
  int32_t required;
  char reasons[20][65];
};
struct LineParkEntry {
  int32_t lineNum;
  int32_t parked;
  int32_t groupId;
  int32_t tenant;
  uint8_t reserved[3];
  char groupName[33];
  char callerId[21];
  char callerName[33];
  char dnis[17];
  int32_t parkTime;
};
struct LineParkRecord {
  int32_t count;
  LineParkEntry entries[100];
};
// The speed-dial block of the system (three of them) and of an extension (one).
struct SpeedDialEntry {
  char index[3];
  char number[21];
};
struct SpeedDialBlock {
  int32_t count;
  SpeedDialEntry entries[20];
  char names[20][33];
};
#pragma pack(pop)
static_assert(sizeof(NumberPlanEntry) == 5);
static_assert(sizeof(AAMenuEntry) == 36);
static_assert(sizeof(DialMethodRecord) == 81);
static_assert(sizeof(SqlServerEntry) == 422);
static_assert(sizeof(AccEntry) == 84);
static_assert(sizeof(ReasonCodeRecord) == 1304);
static_assert(sizeof(LineParkEntry) == 127);
static_assert(sizeof(LineParkRecord) == 12704);
static_assert(sizeof(SpeedDialBlock) == 1144);

class CASysConfig : public ConfigObject<IASysConfig, true> {
 public:
  CASysConfig() : ConfigObject("ASysConfig") {}
  void SetSession(CASession* session) { session_.Attach(session); }
  HRESULT GetSysCfgObj(A_SYSCFG_TYPE ObjType, IDispatch** ppSysCfgObj) override;
  HRESULT SetSysCfgObj(A_SYSCFG_TYPE ObjType, IDispatch* pSysCfgObj) override;

 private:
  SessionHold session_;
};

class CASysNumberPlan : public ConfigObject<IASysNumberPlan, true> {
 public:
  CASysNumberPlan();
  void SetRecord(const uint8_t* record);  // 80 bytes
  HRESULT get_Entry(A_SYS_NUMBER_PLAN_DIGIT Digit, A_SYS_NUMBER_PLAN_ACTION* pVal) override;
  HRESULT put_Entry(A_SYS_NUMBER_PLAN_DIGIT Digit, A_SYS_NUMBER_PLAN_ACTION newVal) override;
  HRESULT Clear() override;

 private:
  NumberPlanEntry entries_[16];
};

class CASysOperator : public ConfigObject<IASysOperator, true> {
 public:
  CASysOperator() : ConfigObject("ASysOperator") {}
  void SetRecord(const uint8_t* record);  // 17 bytes
  HRESULT get_Number(BSTR* pVal) override;
  HRESULT put_Number(BSTR newVal) override;

 private:
  char number_[17] = {};
};

class CASysAAMenuName : public ConfigObject<IASysAAMenuName, true> {
 public:
  CASysAAMenuName();
  // Stores the entries whose menu index is 0..254 (n entries of 36 bytes).
  void AddEntries(const uint8_t* entries, int32_t n);
  HRESULT get_Name(LONG nIndex, BSTR* pVal) override;
  HRESULT put_Name(LONG nIndex, BSTR newVal) override;
  HRESULT Clear() override;

 private:
  AAMenuEntry entries_[255];
};

class CASysDialMethod : public ConfigObject<IASysDialMethod, true> {
 public:
  CASysDialMethod() : ConfigObject("ASysDialMethod") {}
  void SetRecord(const uint8_t* record, CASession* session);  // 81 bytes
  HRESULT get_AreaCode(BSTR* pVal) override;
  HRESULT put_AreaCode(BSTR newVal) override;
  HRESULT get_DomesticCode(BSTR* pVal) override;
  HRESULT put_DomesticCode(BSTR newVal) override;
  HRESULT get_InternationalCode(BSTR* pVal) override;
  HRESULT put_InternationalCode(BSTR newVal) override;
  HRESULT get_CountryCode(LONG* pVal) override;
  HRESULT get_EmergencyNumber1(BSTR* pVal) override;
  HRESULT get_EmergencyNumber2(BSTR* pVal) override;
  HRESULT get_EmergencyNumber3(BSTR* pVal) override;
  HRESULT OCR(BSTR Val, BSTR* pVal) override;
  HRESULT OCRTrk(BSTR Val, BSTR* pVal) override;

 private:
  HRESULT Route(int32_t kind, BSTR number, BSTR* out);
  DialMethodRecord record_ = {};
  SessionHold session_;
};

// Speed dials with their names: the system's 60 and an extension's 20.
template <class I, int N>
class SpeedDials : public ConfigObject<I, true> {
 public:
  SpeedDials(const char* name, const char* implName) : ConfigObject<I, true>(name), implName_(implName) {}
  // One speed-dial block: entries whose index text reads 0..N-1 are stored, others skipped; the
  // count is clamped to the block's 20 entries.
  void AddBlock(const SpeedDialBlock& block);
  HRESULT get_SpeedDial(LONG nIndex, BSTR* pVal) override;
  HRESULT put_SpeedDial(LONG nIndex, BSTR newVal) override;
  HRESULT get_SpeedDialName(LONG nIndex, BSTR* pVal) override;
  HRESULT put_SpeedDialName(LONG nIndex, BSTR newVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT Clear() override;

 private:
  const char* implName_;
  char numbers_[N][21] = {};
  platform::com::Bstr names_[N];
};

class CASysSpeedDial : public SpeedDials<IASysSpeedDial, 60> {
 public:
  CASysSpeedDial() : SpeedDials("ASysSpeedDial", "CASysSpeedDial") {}
};

class CASysSQLServer : public ConfigObject<IASysSQLServer, true> {
 public:
  CASysSQLServer() : ConfigObject("ASysSQLServer") {}
  // {int32 count, entries}: the count clamped to 0..3 and to the entries the block holds.
  void SetBlock(const uint8_t* block, int32_t size);
  HRESULT get_ServerName(LONG nIndex, BSTR* pVal) override;
  HRESULT get_Address(LONG nIndex, BSTR* pVal) override;
  HRESULT get_Loggers(LONG nIndex, BSTR* pVal) override;
  HRESULT get_Port(LONG nIndex, LONG* pVal) override;
  HRESULT get_State(LONG nIndex, LONG* pVal) override;
  HRESULT get_Enable(LONG nIndex, LONG* pVal) override;
  HRESULT get_AWId(LONG nIndex, BSTR* pVal) override;
  HRESULT get_Count(LONG* pVal) override;

 private:
  const SqlServerEntry* At(LONG index) const { return index >= 0 && index < 3 ? &entries_[index] : nullptr; }
  int32_t count_ = 0;
  SqlServerEntry entries_[3] = {};
};

class CASysACC : public ConfigObject<IASysACC, true> {
 public:
  CASysACC() : ConfigObject("ASysACC") {}
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_AccName(LONG nIndex, BSTR* pVal) override;
  HRESULT put_AccName(LONG nIndex, BSTR newVal) override;
  HRESULT get_AccCode(LONG nIndex, BSTR* pVal) override;
  HRESULT put_AccCode(LONG nIndex, BSTR newVal) override;
  HRESULT Add(BSTR bstrAccName, BSTR bstrAccCode) override;
  HRESULT Remove(LONG nIndex) override;
  void AddEntry(const AccEntry& e) { entries_.push_back(e); }

 private:
  AccEntry* At(LONG index);
  std::vector<AccEntry> entries_;
};

class CASysOverheadPaging : public ConfigObject<IASysOverheadPaging, false> {
 public:
  CASysOverheadPaging() : ConfigObject("ASysOverheadPaging") {}
  // The ids of a paging text, each followed by one space, read within `size` bytes.
  void SetText(const char* text, size_t size);
  HRESULT get_PagingID(LONG nIndex, LONG* pVal) override;
  HRESULT put_PagingID(LONG nIndex, LONG newVal) override;
  HRESULT get_Count(LONG* pVal) override;
  HRESULT Add(LONG id) override;
  HRESULT Remove(LONG nIndex) override;

 private:
  std::vector<int32_t> ids_;
};

class CASysReasonCodeTable : public ConfigObject<IASysReasonCodeTable, true> {
 public:
  CASysReasonCodeTable() : ConfigObject("ASysReasonCodeTable") {}
  void SetRecord(const uint8_t* record);  // 1304 bytes
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_Required(VARIANT_BOOL* pVal) override;
  HRESULT get_ReasonCode(LONG nIndex, BSTR* pVal) override;

 private:
  ReasonCodeRecord record_ = {};
};

class CAActivityTable : public ConfigObject<IAActivityTable, false> {
 public:
  CAActivityTable() : ConfigObject("AActivityTable") {}
  void SetRecord(const uint8_t* record);  // 9 names of 33 bytes
  HRESULT get_Activity(LONG nIndex, BSTR* pVal) override;
  HRESULT get_Count(LONG* pVal) override;

 private:
  platform::com::Bstr names_[9];
};

class CASysLinePark : public ConfigObject<IASysLinePark, false> {
 public:
  CASysLinePark() : ConfigObject("ASysLinePark") {}
  // 12704 bytes; the count is clamped to the record's 100 entries.
  void SetRecord(const uint8_t* record);
  HRESULT get_Count(LONG* pVal) override;
  HRESULT get_LineNum(LONG nIndex, LONG* pVal) override;
  HRESULT get_IsCallParked(LONG nIndex, VARIANT_BOOL* pVal) override;
  HRESULT get_GroupID(LONG nIndex, LONG* pVal) override;
  HRESULT get_Tenant(LONG nIndex, LONG* pVal) override;
  HRESULT get_GroupName(LONG nIndex, BSTR* pVal) override;
  HRESULT get_callerID(LONG nIndex, BSTR* pVal) override;
  HRESULT get_callerName(LONG nIndex, BSTR* pVal) override;
  HRESULT get_DNIS(LONG nIndex, BSTR* pVal) override;
  HRESULT get_ParkTime(LONG nIndex, LONG* pVal) override;

 private:
  const LineParkEntry* At(LONG index) const;
  LineParkRecord record_ = {};
};

// The change record both change events keep: {int32 type, int32 value, int32 data flag, uint8}.
struct ConfigChangeRecord {
  int32_t type = 0;
  int32_t value = 0;
  int32_t dataFlag = 0;
  uint8_t extra = 0;
  int32_t pad = 0;
};

class CASysConfigEvent : public ConfigObject<IASysConfigEvent, true> {
 public:
  CASysConfigEvent() : ConfigObject("ASysConfigEvent") {}
  void Set(const ConfigChangeFields& f);
  HRESULT get_configType(LONG* pVal) override;
  HRESULT get_Enable(VARIANT_BOOL* pVal) override;
  HRESULT get_ConfigChangedType(A_SYSCFG_CHG_TYPE* pVal) override;
  HRESULT get_Pad(LONG* pVal) override;
  HRESULT get_Number(BSTR* pVal) override;

 private:
  ConfigChangeRecord r_;
  std::string number_;
};

// The AA-menu names of one answer for a server of `generation` (0: none, nothing read; 0x2000:
// one answer of entries; others: {int32 count, int32 last flag, entries}, `done` set from the
// flag), added to the object in *out or to a new one. Returns 0, or -1 for a bad answer.
int ReadAAMenuNames(int32_t generation, CLinkParamList& params, IDispatch** out, int32_t* done);

// The maker of the voice-mail distribution lists handed out for A_SYSCFG_TYPE_VMDLIST (installed
// by the voice-mail objects); while none is installed that kind answers E_NOTIMPL.
using DistributionListsMaker = HRESULT (*)(CASession& session, IDispatch** out);
void SetDistributionListsMaker(DistributionListsMaker maker);

// Installs the system kinds' readers, the service creators of A_SERVICE_SYSCFG and
// A_SERVICE_EXTCFG, the extension kinds' readers, writers and makers, and the makers of both
// change events. Runs once; later calls do nothing.
void InstallConfigurationObjects();

}  // namespace vexacom
