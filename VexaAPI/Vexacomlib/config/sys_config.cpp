/*
 * Turns system configuration blocks sent by the server into COM objects that clients can read and
 * edit. InstallConfigurationObjects registers, once, a reader for each configuration kind, the
 * service creator for CASysConfig, the distribution-list maker and the change-event maker.
 * CASysConfig::GetSysCfgObj then serves each request through the live session, and handles reason
 * codes and distribution lists itself. Each reader takes one block from the parameter list, skips
 * its head and copies the record into a new object; for AA menu names and speed dials it copies
 * into the object an earlier round left in *out. Each object answers its getters and setters from
 * that copy, and the dial-method object also keeps a SessionHold so it can send routing queries
 * later.
 */
#include "config/sys_config.h"

#include "config/ext_config.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "config/config_kinds.h"
#include "config/config_text.h"
#include "line_table.h"
#include "platform/com/object.h"
#include "platform/win/int_text.h"
#include "session/session.h"
#include "session/session_params.h"
#include "trace.h"
#include "voicemail/vm_distribute_list.h"

namespace vexacom {
namespace {

using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;

// Has the same value as S_FALSE. get_Name returns it for a menu slot that holds no name, so
// callers can tell an empty slot from a failure.
constexpr HRESULT kSFalse = 1;
// Trace text that the account-code and paging-id accessors log when an index falls outside their
// lists.
constexpr const char* kBadIndex = "Input parameter index is invalidate";

// Set once in InstallConfigurationObjects and read in GetSysCfgObj. Being atomic, a request on
// another thread sees either null, which it answers with E_NOTIMPL, or the whole function pointer.
std::atomic<DistributionListsMaker> gListsMaker{nullptr};

// The object of class T a former round of the same fetch made, or a new one.
template <class T, class I>
T* MadeOrNew(IDispatch** out) {
  // A non-null *out must already hold an object of class T behind interface I; the cast does not
  // check this. Reusing the object lets later rounds add to what earlier rounds stored.
  if (*out != nullptr) return static_cast<T*>(static_cast<I*>(*out));
  return MakeInto<T, I>(out);
}

// The record bytes of a configuration block (after its 8-byte head).
const uint8_t* Record(const Param& block) { return block.data + kConfigBlockHead; }
// The length of the record bytes alone; readers use it to bound how many entries they copy.
int32_t RecordSize(const Param& block) { return block.size - kConfigBlockHead; }

// A reader that copies one fixed-size record into a new object of class T.
template <class T, class I>
ConfigParser FixedRecord(int32_t size, const char* success) {
  // Returns -1 when the block can't be read or the object can't be made, else 0. It always builds
  // a fresh object, so a fetch replaces a former result rather than adding to it.
  return [size, success](CASession&, CLinkParamList& params, IDispatch** out, int32_t*) -> int {
    Param block;
    if (!ReadConfigBlock(params, size, false, kSysConfigFailLine, &block)) return -1;
    T* object = MakeInto<T, I>(out);
    if (object == nullptr) return -1;
    // Each class's SetRecord reads its own fixed layout; the size given to ReadConfigBlock is the
    // one paired with the class in InstallConfigurationObjects.
    object->SetRecord(Record(block));
    VXTRACE(TRACE_GENERAL, kComTraceModule, "%s", success);
    return 0;
  };
}

// A session with no known server version passes generation 0, which ReadAAMenuNames answers
// without building any object.
int ParseAAMenuNames(CASession& session, CLinkParamList& params, IDispatch** out, int32_t* done) {
  return ReadAAMenuNames(session.ServerVersion() ? session.ServerVersion()->generation : 0, params, out, done);
}

}  // namespace

// Builds or extends the AA menu-name object from one block. Blocks may come over several rounds,
// and *done becomes 1 when the server's done flag is 1.
int ReadAAMenuNames(int32_t generation, CLinkParamList& params, IDispatch** out, int32_t* done) {
  if (generation == 0) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "Not support version");
    // Returns 0, the success value, so the fetch ends with no object in *out.
    return 0;
  }
  Param block;
  // The 2000 generation sends bare entries with no count or done flag. Later generations put an
  // int32 count and an int32 done flag before the entries.
  const bool single = generation == kGeneration2000;
  if (!ReadConfigBlock(params, single ? 0 : 8, false, kSysConfigFailLine, &block)) return -1;
  const uint8_t* entries = Record(block);
  int32_t available = RecordSize(block);
  int32_t n = 0;
  if (single) {
    // Entries from the record's first byte; the server's own count of them is (size - 8) / 36.
    n = available / static_cast<int32_t>(sizeof(AAMenuEntry));
  } else {
    int32_t head[2];
    std::memcpy(head, entries, sizeof head);
    entries += sizeof head;
    available -= static_cast<int32_t>(sizeof head);
    // A negative count, or one larger than the entries the rest of the record can hold, rejects
    // the whole block. For example, if the bytes left hold two entries, a count of 3 fails.
    if (head[0] < 0 || head[0] > available / static_cast<int32_t>(sizeof(AAMenuEntry))) {
      VXTRACE(TRACE_FAIL, kComTraceModule, kSysConfigFailLine, LINK_ERR_BAD_BODY);
      return -1;
    }
    n = head[0];
    *done = head[1] == 1 ? 1 : 0;
  }
  // Entries from every round land in the same object, and an index repeated in a later block
  // overwrites the earlier name.
  CASysAAMenuName* object = MadeOrNew<CASysAAMenuName, IASysAAMenuName>(out);
  if (object == nullptr) return -1;
  object->AddEntries(entries, n);
  // Only the round with the done flag traces success. The 2000 generation leaves *done as the
  // caller set it.
  if (*done != 0) VXTRACE(TRACE_GENERAL, kComTraceModule, "Get AA menu names successful");
  return 0;
}

namespace {

// Speed dials may also span several rounds. Each block is copied whole into a SpeedDialBlock and
// merged into the object an earlier round left in *out.
int ParseSpeedDials(CASession&, CLinkParamList& params, IDispatch** out, int32_t*) {
  Param block;
  if (!ReadConfigBlock(params, sizeof(SpeedDialBlock), false, kSysConfigFailLine, &block)) return -1;
  CASysSpeedDial* object = MadeOrNew<CASysSpeedDial, IASysSpeedDial>(out);
  if (object == nullptr) return -1;
  SpeedDialBlock b;
  std::memcpy(&b, Record(block), sizeof b);
  object->AddBlock(b);
  VXTRACE(TRACE_GENERAL, kComTraceModule, "Get system speed dial successful");
  return 0;
}

// The record is passed with its size so that SetBlock can limit how many server entries it copies.
int ParseSqlServers(CASession&, CLinkParamList& params, IDispatch** out, int32_t*) {
  Param block;
  if (!ReadConfigBlock(params, 8, false, kSysConfigFailLine, &block)) return -1;
  CASysSQLServer* object = MakeInto<CASysSQLServer, IASysSQLServer>(out);
  if (object == nullptr) return -1;
  object->SetBlock(Record(block), RecordSize(block));
  VXTRACE(TRACE_GENERAL, kComTraceModule, "Get SQL Server info successful");
  return 0;
}

// The record starts with an int32 count. Entries begin 8 bytes in and are copied one at a time so
// that each can be terminated.
int ParseAccountCodes(CASession&, CLinkParamList& params, IDispatch** out, int32_t*) {
  Param block;
  if (!ReadConfigBlock(params, 92, false, kSysConfigFailLine, &block)) return -1;
  int32_t count = 0;
  std::memcpy(&count, Record(block), 4);
  // The count is held to the entries the block carries.
  const int32_t room = (RecordSize(block) - 8) / static_cast<int32_t>(sizeof(AccEntry));
  if (count < 0) count = 0;
  // For example, a count of 10 with room for 3 becomes 3, and a count of -5 becomes 0.
  if (count > room) count = room;
  CASysACC* object = MakeInto<CASysACC, IASysACC>(out);
  if (object == nullptr) return -1;
  for (int32_t i = 0; i < count; ++i) {
    AccEntry e;
    std::memcpy(&e, Record(block) + 8 + static_cast<size_t>(i) * sizeof e, sizeof e);
    // Forcing the last byte of each text field to zero keeps later reads of name and code inside
    // the field, even when the server filled it to the end.
    e.name[sizeof e.name - 1] = 0;
    e.code[sizeof e.code - 1] = 0;
    object->AddEntry(e);
  }
  return 0;
}

// The paging ids arrive as text starting 4 bytes into the record, and SetText splits them into
// numbers.
int ParsePaging(CASession&, CLinkParamList& params, IDispatch** out, int32_t*) {
  Param block;
  if (!ReadConfigBlock(params, 132, false, kSysConfigFailLine, &block)) return -1;
  CASysOverheadPaging* object = MakeInto<CASysOverheadPaging, IASysOverheadPaging>(out);
  if (object == nullptr) return -1;
  // The length passed is only an upper bound; SetText also stops at the first zero byte.
  object->SetText(reinterpret_cast<const char*>(Record(block) + 4), static_cast<size_t>(RecordSize(block) - 4));
  return 0;
}

}  // namespace

// ---- SessionHold
void SessionHold::Attach(CASession* session) {
  // Get hands out the raw pointer. The reference in ref_ keeps the session's COM object alive for
  // as long as this hold exists.
  session_ = session;
  // Drops any reference from an earlier Attach before taking a new one. Attaching null just
  // releases the old session.
  ref_.Reset();
  if (session != nullptr) {
    IUnknown* unknown = session->GetUnknown();
    // The explicit AddRef gives ref_ a reference of its own to hold and later release.
    unknown->AddRef();
    ref_.Attach(unknown);
  }
}
// Yields null once the session reports itself disposed, even though ref_ still holds it; callers
// treat null as E_FAIL.
CASession* SessionHold::Get() const { return session_ != nullptr && !session_->IsDisposed() ? session_ : nullptr; }

void SetDistributionListsMaker(DistributionListsMaker maker) { gListsMaker.store(maker); }

// ---- ASysConfig
HRESULT CASysConfig::GetSysCfgObj(A_SYSCFG_TYPE ObjType, IDispatch** ppSysCfgObj) {
  // Checks the out pointer first, then clears it before any work, so every failure leaves the
  // caller with null.
  if (ppSysCfgObj == nullptr) return E_POINTER;
  *ppSysCfgObj = nullptr;
  return Guarded("CASysConfig", "GetSysCfgObj", [&]() -> HRESULT {
    const int32_t type = ObjType;
    // Only the kinds of the enumeration: the session's own refresh masks are not for clients.
    if (type < A_SYSCFG_TYPE_NUMBERPLAN || type > A_SYSCFG_TYPE_REDUND || type == A_SYSCFG_TYPE_REDUND) return E_FAIL;
    CASession* session = session_.Get();
    // No kind can be fetched without a live session that has not been disposed.
    if (session == nullptr) return E_FAIL;
    // Reason codes come from their own session command as a raw table, not through a registered
    // reader.
    if (type == A_SYSCFG_TYPE_REASONCODETABLE) {
      std::vector<uint8_t> table;
      const HRESULT hr = session->CMD_GET_REASONCODE(&table);
      // The record is copied only when the table holds at least one whole ReasonCodeRecord.
      if (FAILED(hr) || table.size() < sizeof(ReasonCodeRecord)) return hr;
      CASysReasonCodeTable* object = MakeInto<CASysReasonCodeTable, IASysReasonCodeTable>(ppSysCfgObj);
      if (object == nullptr) return E_OUTOFMEMORY;
      object->SetRecord(table.data());
      return S_OK;
    }
    // Distribution lists are built by the maker installed at start-up. Before installation, this
    // kind gives E_NOTIMPL.
    if (type == A_SYSCFG_TYPE_VMDLIST) {
      const DistributionListsMaker maker = gListsMaker.load();
      return maker != nullptr ? maker(*session, ppSysCfgObj) : E_NOTIMPL;
    }
    return session->Cmd_GET_SYSCONFIG(type, ppSysCfgObj);
  });
}

// Stores nothing. Any non-null object gives S_OK, and null gives E_POINTER.
HRESULT CASysConfig::SetSysCfgObj(A_SYSCFG_TYPE, IDispatch* pSysCfgObj) { return pSysCfgObj ? S_OK : E_POINTER; }

// ---- ASysNumberPlan
namespace {
// The entry of a digit the interface reaches: 0..9, 14 (*) and 15 (#); -1 for others.
int DigitEntry(int32_t digit) { return (digit >= 0 && digit <= 9) || digit == 14 || digit == 15 ? digit : -1; }
}  // namespace

// Entries start cleared, so an object a client builds reads the same as one after Clear.
CASysNumberPlan::CASysNumberPlan() : ConfigObject("ASysNumberPlan") { Clear(); }
// Copies exactly sizeof entries_ bytes, so the record must hold at least that many.
void CASysNumberPlan::SetRecord(const uint8_t* record) { std::memcpy(entries_, record, sizeof entries_); }
// Digits other than 0..9, 14 and 15 read as A_UNKNOWN instead of failing.
HRESULT CASysNumberPlan::get_Entry(A_SYS_NUMBER_PLAN_DIGIT Digit, A_SYS_NUMBER_PLAN_ACTION* pVal) {
  if (pVal == nullptr) return E_POINTER;
  const int e = DigitEntry(Digit);
  *pVal = static_cast<A_SYS_NUMBER_PLAN_ACTION>(e < 0 ? A_UNKNOWN : entries_[e].action);
  return S_OK;
}
HRESULT CASysNumberPlan::put_Entry(A_SYS_NUMBER_PLAN_DIGIT Digit, A_SYS_NUMBER_PLAN_ACTION newVal) {
  const int e = DigitEntry(Digit);
  // A digit the table does not reach is ignored, and the call still returns S_OK.
  if (e < 0) return S_OK;
  entries_[e].action = newVal;
  // Also stores the digit's character: entry 7 gets '7', 14 gets '*' and 15 gets '#'.
  entries_[e].digit = static_cast<uint8_t>(e <= 9 ? '0' + e : e == 14 ? '*' : '#');
  return S_OK;
}
// Resets every entry to {0, -1}, which also drops the characters put_Entry wrote.
HRESULT CASysNumberPlan::Clear() {
  for (NumberPlanEntry& e : entries_) e = NumberPlanEntry{0, -1};
  return S_OK;
}

// ---- ASysOperator
void CASysOperator::SetRecord(const uint8_t* record) { CopyField(number_, sizeof number_, reinterpret_cast<const char*>(record), 17); }
// Reads and writes go to number_, which SetRecord fills from the first 17 bytes of the server
// record.
HRESULT CASysOperator::get_Number(BSTR* pVal) { return GiveField(pVal, number_); }
HRESULT CASysOperator::put_Number(BSTR newVal) {
  PutField(number_, newVal);
  return S_OK;
}

// ---- ASysAAMenuName
CASysAAMenuName::CASysAAMenuName() : ConfigObject("ASysAAMenuName") { Clear(); }
// Each entry carries its own slot number, and its name lands in slot e.index, so entries need not
// arrive in order. Entries with an index outside 0..254 are skipped.
void CASysAAMenuName::AddEntries(const uint8_t* entries, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    AAMenuEntry e;
    std::memcpy(&e, entries + static_cast<size_t>(i) * sizeof e, sizeof e);
    if (e.index < 0 || e.index > 254) continue;
    CopyField(entries_[e.index].name, sizeof e.name, e.name, sizeof e.name);
    entries_[e.index].index = e.index;
  }
}
// Clients count from 1: nIndex 1 reads slot 0, and 255 reads slot 254.
HRESULT CASysAAMenuName::get_Name(LONG nIndex, BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  if (nIndex < 1 || nIndex > 255) return E_FAIL;
  const AAMenuEntry& e = entries_[nIndex - 1];
  // A slot whose index is still -1 was never filled. It reads as null with S_FALSE, not as an
  // error.
  if (e.index < 0 || e.index > 254) {
    *pVal = nullptr;
    return kSFalse;
  }
  return GiveField(pVal, e.name);
}
HRESULT CASysAAMenuName::put_Name(LONG nIndex, BSTR newVal) {
  if (nIndex < 1 || nIndex > 255) return E_FAIL;
  // Setting the slot's index marks it as filled, so get_Name returns this name from then on.
  entries_[nIndex - 1].index = nIndex - 1;
  PutField(entries_[nIndex - 1].name, newVal);
  return S_OK;
}
// Marks every slot empty with index -1 and zeroes its name.
HRESULT CASysAAMenuName::Clear() {
  for (AAMenuEntry& e : entries_) {
    e.index = -1;
    std::memset(e.name, 0, sizeof e.name);
  }
  return S_OK;
}

// ---- ASysDialMethod
void CASysDialMethod::SetRecord(const uint8_t* record, CASession* session) {
  // Keeps a copy of the record and a hold on the session that sent it; OCR and OCRTrk later use
  // the hold.
  std::memcpy(&record_, record, sizeof record_);
  session_.Attach(session);
}
HRESULT CASysDialMethod::get_AreaCode(BSTR* pVal) { return GiveField(pVal, record_.areaCode); }
HRESULT CASysDialMethod::put_AreaCode(BSTR newVal) {
  PutField(record_.areaCode, newVal);
  return S_OK;
}
HRESULT CASysDialMethod::get_DomesticCode(BSTR* pVal) { return GiveField(pVal, record_.domesticCode); }
HRESULT CASysDialMethod::put_DomesticCode(BSTR newVal) {
  PutField(record_.domesticCode, newVal);
  return S_OK;
}
HRESULT CASysDialMethod::get_InternationalCode(BSTR* pVal) { return GiveField(pVal, record_.internationalCode); }
HRESULT CASysDialMethod::put_InternationalCode(BSTR newVal) {
  PutField(record_.internationalCode, newVal);
  return S_OK;
}
// The country code is a number. The three emergency numbers are read-only text fields of the
// record.
HRESULT CASysDialMethod::get_CountryCode(LONG* pVal) { return GiveValue(pVal, record_.countryCode); }
HRESULT CASysDialMethod::get_EmergencyNumber1(BSTR* pVal) { return GiveField(pVal, record_.emergency[0]); }
HRESULT CASysDialMethod::get_EmergencyNumber2(BSTR* pVal) { return GiveField(pVal, record_.emergency[1]); }
HRESULT CASysDialMethod::get_EmergencyNumber3(BSTR* pVal) { return GiveField(pVal, record_.emergency[2]); }
// Sends the number to the server as ANSI text and returns the server's answer as a new BSTR. *out
// stays null if the session is gone or disposed, or if the command fails.
HRESULT CASysDialMethod::Route(int32_t kind, BSTR number, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  CASession* session = session_.Get();
  if (session == nullptr) return E_FAIL;
  std::string answer;
  const HRESULT hr = session->Cmd_GET_EXTCONFIG_OCR(kind, platform::com::BstrToAnsi(number).c_str(), &answer);
  if (SUCCEEDED(hr)) *out = platform::com::BstrFromAnsi(answer);
  return hr;
}
// OCR and OCRTrk differ only in the extension-config kind they send.
HRESULT CASysDialMethod::OCR(BSTR Val, BSTR* pVal) { return Route(A_EXTCFG_TYPE_OCR, Val, pVal); }
HRESULT CASysDialMethod::OCRTrk(BSTR Val, BSTR* pVal) { return Route(A_EXTCFG_TYPE_OCRTRK, Val, pVal); }

// ---- speed dials
template <class I, int N>
void SpeedDials<I, N>::AddBlock(const SpeedDialBlock& block) {
  // Reads at most 20 entries per block; a negative count reads none.
  const int32_t count = std::clamp<int32_t>(block.count, 0, 20);
  for (int32_t i = 0; i < count; ++i) {
    const SpeedDialEntry& e = block.entries[i];
    // The slot number arrives as text no longer than its field and not necessarily terminated.
    const std::string text(e.index, strnlen(e.index, sizeof e.index));
    const int32_t index = platform::win::ParseInt32Saturating(text, -1);
    // Skips entries whose slot text is empty, negative or too large. With N of 60, slot text "59"
    // fills the last slot and "60" is dropped.
    if (text.empty() || index < 0 || index >= N) continue;
    CopyField(numbers_[index], sizeof numbers_[index], e.number, sizeof e.number);
    // The name comes from the same position in the block's name array as the entry, not from the
    // slot number.
    names_[index] = Bstr::FromAnsi(std::string(block.names[i], strnlen(block.names[i], sizeof block.names[i])));
  }
}
template <class I, int N>
HRESULT SpeedDials<I, N>::get_SpeedDial(LONG nIndex, BSTR* pVal) {
  // N is 60 for system speed dials and 20 for extension speed dials, per the instantiations below.
  if (nIndex < 0 || nIndex >= N) return E_FAIL;
  return GiveField(pVal, numbers_[nIndex]);
}
template <class I, int N>
HRESULT SpeedDials<I, N>::put_SpeedDial(LONG nIndex, BSTR newVal) {
  if (nIndex < 0 || nIndex >= N) return E_FAIL;
  PutField(numbers_[nIndex], newVal);
  return S_OK;
}
template <class I, int N>
HRESULT SpeedDials<I, N>::get_SpeedDialName(LONG nIndex, BSTR* pVal) {
  return Guarded(implName_, "get_SpeedDialName", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    if (nIndex < 0 || nIndex >= N) return E_FAIL;
    *pVal = names_[nIndex].IsNull() ? nullptr : names_[nIndex].Copy();
    return S_OK;
  });
}
template <class I, int N>
HRESULT SpeedDials<I, N>::put_SpeedDialName(LONG nIndex, BSTR newVal) {
  if (nIndex < 0 || nIndex >= N) return E_FAIL;
  // A null BSTR clears the name.
  names_[nIndex] = newVal ? Bstr(platform::com::BstrView(newVal)) : Bstr();
  return S_OK;
}
template <class I, int N>
HRESULT SpeedDials<I, N>::get_Count(LONG* pVal) {
  LONG n = 0;
  // Counts the slots whose number is non-empty, wherever they sit. For example, numbers in slots 0
  // and 5 give 2.
  for (const auto& number : numbers_) n += number[0] != 0;
  return GiveValue(pVal, n);
}
template <class I, int N>
HRESULT SpeedDials<I, N>::Clear() {
  // Zeroes every number, so get_Count then reports 0. names_ are left as they are.
  std::memset(numbers_, 0, sizeof numbers_);
  return S_OK;
}
// Explicit instantiations for both interfaces, since the member definitions are in this file.
template class SpeedDials<IASysSpeedDial, 60>;
template class SpeedDials<IAExtSpeedDial, 20>;

// ---- ASysSQLServer
void CASysSQLServer::SetBlock(const uint8_t* block, int32_t size) {
  int32_t count = 0;
  std::memcpy(&count, block, 4);
  // count_ is the server's count held to 0..3.
  count_ = std::clamp<int32_t>(count, 0, 3);
  // held is the number of whole entries after the 4-byte count, and only min(count_, held) entries
  // are copied. For example, a count of 5 with two entries held gives count_ 3 and copies 2
  // entries.
  const int32_t held = (size - 4) / static_cast<int32_t>(sizeof(SqlServerEntry));
  std::memcpy(entries_, block + 4, static_cast<size_t>(std::clamp<int32_t>(std::min(count_, held), 0, 3)) * sizeof(SqlServerEntry));
}
HRESULT CASysSQLServer::get_ServerName(LONG nIndex, BSTR* pVal) {
  // Each of these getters returns E_FAIL when At gives null for the index.
  const SqlServerEntry* e = At(nIndex);
  return e ? GiveField(pVal, e->serverName) : E_FAIL;
}
HRESULT CASysSQLServer::get_Address(LONG nIndex, BSTR* pVal) {
  const SqlServerEntry* e = At(nIndex);
  return e ? GiveField(pVal, e->address) : E_FAIL;
}
HRESULT CASysSQLServer::get_Loggers(LONG nIndex, BSTR* pVal) {
  const SqlServerEntry* e = At(nIndex);
  return e ? GiveField(pVal, e->loggers) : E_FAIL;
}
HRESULT CASysSQLServer::get_Port(LONG nIndex, LONG* pVal) {
  const SqlServerEntry* e = At(nIndex);
  return e ? GiveValue(pVal, e->port) : E_FAIL;
}
HRESULT CASysSQLServer::get_State(LONG nIndex, LONG* pVal) {
  const SqlServerEntry* e = At(nIndex);
  return e ? GiveValue(pVal, e->state) : E_FAIL;
}
HRESULT CASysSQLServer::get_Enable(LONG nIndex, LONG* pVal) {
  const SqlServerEntry* e = At(nIndex);
  return e ? GiveValue(pVal, e->enable) : E_FAIL;
}
HRESULT CASysSQLServer::get_AWId(LONG nIndex, BSTR* pVal) {
  const SqlServerEntry* e = At(nIndex);
  return e ? GiveField(pVal, e->awId) : E_FAIL;
}
HRESULT CASysSQLServer::get_Count(LONG* pVal) { return GiveValue(pVal, count_); }

// ---- ASysACC
AccEntry* CASysACC::At(LONG index) {
  // Valid indexes run from 0 to size-1. Other indexes are traced and give null, which callers turn
  // into E_INVALIDARG.
  if (index >= 0 && static_cast<size_t>(index) < entries_.size()) return &entries_[static_cast<size_t>(index)];
  VXTRACE(TRACE_FAIL, kComTraceModule, "%s", kBadIndex);
  return nullptr;
}
HRESULT CASysACC::get_Count(LONG* pVal) { return GiveValue(pVal, entries_.size()); }
HRESULT CASysACC::get_AccName(LONG nIndex, BSTR* pVal) {
  AccEntry* e = At(nIndex);
  return e ? GiveField(pVal, e->name) : E_INVALIDARG;
}
HRESULT CASysACC::put_AccName(LONG nIndex, BSTR newVal) {
  return Guarded("CASysACC", "put_AccName", [&]() -> HRESULT {
    AccEntry* e = At(nIndex);
    if (e == nullptr) return E_INVALIDARG;
    PutField(e->name, newVal);
    return S_OK;
  });
}
HRESULT CASysACC::get_AccCode(LONG nIndex, BSTR* pVal) {
  return Guarded("CASysACC", "get_AccCode", [&]() -> HRESULT {
    AccEntry* e = At(nIndex);
    return e ? GiveField(pVal, e->code) : E_INVALIDARG;
  });
}
HRESULT CASysACC::put_AccCode(LONG nIndex, BSTR newVal) {
  return Guarded("CASysACC", "put_AccCode", [&]() -> HRESULT {
    AccEntry* e = At(nIndex);
    if (e == nullptr) return E_INVALIDARG;
    PutField(e->code, newVal);
    return S_OK;
  });
}
// Builds the entry from the two texts and appends it at the end. An exception, such as one from
// growing the vector, gives E_FAIL.
HRESULT CASysACC::Add(BSTR bstrAccName, BSTR bstrAccCode) {
  try {
    AccEntry e;
    PutField(e.name, bstrAccName);
    PutField(e.code, bstrAccCode);
    entries_.push_back(e);
    return S_OK;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "exception on CASysACC::Add");
    return E_FAIL;
  }
}
HRESULT CASysACC::Remove(LONG nIndex) {
  // -1 empties the list, and any other index outside the list is ignored but still gives S_OK.
  // Removing index 1 of three entries moves the third entry to index 1.
  if (nIndex == -1) {
    entries_.clear();
  } else if (nIndex >= 0 && static_cast<size_t>(nIndex) < entries_.size()) {
    entries_.erase(entries_.begin() + nIndex);
  }
  return S_OK;
}

// ---- ASysOverheadPaging
void CASysOverheadPaging::SetText(const char* text, size_t size) {
  // The text ends at the first zero byte or at size, whichever comes first.
  const std::string_view all(text, strnlen(text, size));
  size_t start = 0;
  // Each id is a run of characters ended by a space. For example, "12  34 " gives 12 and 34, and
  // the empty run between the two spaces is skipped.
  for (size_t space = all.find(' '); space != std::string_view::npos; space = all.find(' ', start)) {
    const std::string_view id = all.substr(start, space - start);
    start = space + 1;
    if (id.empty()) continue;
    const int32_t value = platform::win::ParseInt32Saturating(id);
    VXTRACE(TRACE_GENERAL, kComTraceModule, "Parse PagingID is %d", value);
    ids_.push_back(value);
  }
}
HRESULT CASysOverheadPaging::get_PagingID(LONG nIndex, LONG* pVal) {
  // Indexes run from 0 to size-1. Others are traced and give E_INVALIDARG.
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= ids_.size()) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "%s", kBadIndex);
    return E_INVALIDARG;
  }
  return GiveValue(pVal, ids_[static_cast<size_t>(nIndex)]);
}
HRESULT CASysOverheadPaging::put_PagingID(LONG nIndex, LONG newVal) {
  if (nIndex < 0 || static_cast<size_t>(nIndex) >= ids_.size()) {
    VXTRACE(TRACE_FAIL, kComTraceModule, "%s", kBadIndex);
    return E_INVALIDARG;
  }
  ids_[static_cast<size_t>(nIndex)] = newVal;
  return S_OK;
}
HRESULT CASysOverheadPaging::get_Count(LONG* pVal) { return GiveValue(pVal, ids_.size()); }
// Appends at the end, so the new id's index equals the count before the call.
HRESULT CASysOverheadPaging::Add(LONG id) {
  return Guarded("CASysOverheadPaging", "Add", [&] {
    ids_.push_back(id);
    return S_OK;
  });
}
// Follows the same rule as CASysACC::Remove: -1 clears the list, and an out-of-range index is
// ignored.
HRESULT CASysOverheadPaging::Remove(LONG nIndex) {
  if (nIndex == -1) {
    ids_.clear();
  } else if (nIndex >= 0 && static_cast<size_t>(nIndex) < ids_.size()) {
    ids_.erase(ids_.begin() + nIndex);
  }
  return S_OK;
}

// ---- ASysReasonCodeTable
void CASysReasonCodeTable::SetRecord(const uint8_t* record) { std::memcpy(&record_, record, sizeof record_); }
// The table always has 20 reason slots, however many the server filled.
HRESULT CASysReasonCodeTable::get_Count(LONG* pVal) { return GiveValue(pVal, 20); }
// Required is true for any nonzero flag in the record.
HRESULT CASysReasonCodeTable::get_Required(VARIANT_BOOL* pVal) { return GiveBool(pVal, record_.required != 0); }
HRESULT CASysReasonCodeTable::get_ReasonCode(LONG nIndex, BSTR* pVal) {
  if (nIndex < 0 || nIndex >= 20) return E_INVALIDARG;
  return GiveField(pVal, record_.reasons[nIndex]);
}

// ---- AActivityTable
void CAActivityTable::SetRecord(const uint8_t* record) {
  // The record holds 9 names of 33 bytes each, 297 bytes in all, which matches the size registered
  // for this kind. Name i starts at byte 33 * i, so name 2 starts at byte 66.
  for (int i = 0; i < 9; ++i) {
    const char* name = reinterpret_cast<const char*>(record) + 33 * i;
    // strnlen stops a name that fills all 33 bytes from running into the next one.
    names_[i] = Bstr::FromAnsi(std::string_view(name, strnlen(name, 33)));
  }
}
HRESULT CAActivityTable::get_Activity(LONG nIndex, BSTR* pVal) {
  if (nIndex < 0 || nIndex >= 9) return E_INVALIDARG;
  // The index is checked before the out pointer, so a bad index gives E_INVALIDARG even when pVal
  // is null.
  if (pVal == nullptr) return E_POINTER;
  *pVal = names_[nIndex].Copy();
  return S_OK;
}
HRESULT CAActivityTable::get_Count(LONG* pVal) { return GiveValue(pVal, 9); }

// ---- ASysLinePark
void CASysLinePark::SetRecord(const uint8_t* record) {
  std::memcpy(&record_, record, sizeof record_);
  // At compares indexes against this count, so only the first 0..100 entries can ever be reached.
  record_.count = std::clamp<int32_t>(record_.count, 0, 100);
}
const LineParkEntry* CASysLinePark::At(LONG index) const {
  return index >= 0 && index < record_.count ? &record_.entries[index] : nullptr;
}
HRESULT CASysLinePark::get_Count(LONG* pVal) { return GiveValue(pVal, record_.count); }
HRESULT CASysLinePark::get_LineNum(LONG nIndex, LONG* pVal) {
  const LineParkEntry* e = At(nIndex);
  return e ? GiveValue(pVal, e->lineNum) : E_INVALIDARG;
}
HRESULT CASysLinePark::get_IsCallParked(LONG nIndex, VARIANT_BOOL* pVal) {
  const LineParkEntry* e = At(nIndex);
  // A call counts as parked only when the flag is exactly 1.
  return e ? GiveBool(pVal, e->parked == 1) : E_INVALIDARG;
}
HRESULT CASysLinePark::get_GroupID(LONG nIndex, LONG* pVal) {
  const LineParkEntry* e = At(nIndex);
  return e ? GiveValue(pVal, e->groupId) : E_INVALIDARG;
}
HRESULT CASysLinePark::get_Tenant(LONG nIndex, LONG* pVal) {
  const LineParkEntry* e = At(nIndex);
  return e ? GiveValue(pVal, e->tenant) : E_INVALIDARG;
}
HRESULT CASysLinePark::get_GroupName(LONG nIndex, BSTR* pVal) {
  const LineParkEntry* e = At(nIndex);
  return e ? GiveField(pVal, e->groupName) : E_INVALIDARG;
}
HRESULT CASysLinePark::get_callerID(LONG nIndex, BSTR* pVal) {
  const LineParkEntry* e = At(nIndex);
  return e ? GiveField(pVal, e->callerId) : E_INVALIDARG;
}
HRESULT CASysLinePark::get_callerName(LONG nIndex, BSTR* pVal) {
  const LineParkEntry* e = At(nIndex);
  return e ? GiveField(pVal, e->callerName) : E_INVALIDARG;
}
HRESULT CASysLinePark::get_DNIS(LONG nIndex, BSTR* pVal) {
  const LineParkEntry* e = At(nIndex);
  return e ? GiveField(pVal, e->dnis) : E_INVALIDARG;
}
HRESULT CASysLinePark::get_ParkTime(LONG nIndex, LONG* pVal) {
  const LineParkEntry* e = At(nIndex);
  return e ? GiveValue(pVal, e->parkTime) : E_INVALIDARG;
}

// ---- ASysConfigEvent
void CASysConfigEvent::Set(const ConfigChangeFields& f) {
  // Copies the change fields into the record with its fourth field set to 0, and keeps the number
  // text beside it.
  r_ = ConfigChangeRecord{f.type, f.value, f.dataFlag, 0, f.pad};
  number_ = f.number;
}
HRESULT CASysConfigEvent::get_configType(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  // Maps the change type's bit to a small ordinal: 1→1, 2→2, 4→3, 8→4, 2048→6 and 4096→7, while 0
  // and 128 both give 0. Any other value gives E_FAIL.
  switch (r_.type) {
    case 0: case 128: *pVal = 0; return S_OK;
    case 1: *pVal = 1; return S_OK;
    case 2: *pVal = 2; return S_OK;
    case 4: *pVal = 3; return S_OK;
    case 8: *pVal = 4; return S_OK;
    case 2048: *pVal = 6; return S_OK;
    case 4096: *pVal = 7; return S_OK;
    default: return E_FAIL;
  }
}
// Enabled only when the value is positive; zero and negative values read as false.
HRESULT CASysConfigEvent::get_Enable(VARIANT_BOOL* pVal) { return GiveBool(pVal, r_.value > 0); }
// Unlike get_configType, this returns the raw type value without mapping it.
HRESULT CASysConfigEvent::get_ConfigChangedType(A_SYSCFG_CHG_TYPE* pVal) { return GiveValue(pVal, r_.type); }
HRESULT CASysConfigEvent::get_Pad(LONG* pVal) { return GiveValue(pVal, r_.pad); }
HRESULT CASysConfigEvent::get_Number(BSTR* pVal) {
  return Guarded("CASysConfigEvent", "get_Number", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = platform::com::BstrFromAnsi(number_);
    return S_OK;
  });
}

// The extension side, installed from ext_config.cpp.
void InstallExtensionConfiguration();

void InstallConfigurationObjects() {
  static std::once_flag once;
  // call_once makes repeated or concurrent calls register everything exactly once.
  std::call_once(once, [] {
    // Distribution lists are made by MakeDistributeList on the session that asks for them.
    SetDistributionListsMaker([](CASession& s, IDispatch** out) { return MakeDistributeList(&s, out); });
    // Each SetSysConfigParser call pairs a configuration kind with its reader. The numbers given
    // to FixedRecord are the record sizes passed to ReadConfigBlock.
    SetSysConfigParser(A_SYSCFG_TYPE_NUMBERPLAN,
                       FixedRecord<CASysNumberPlan, IASysNumberPlan>(80, "Get number plan successful"));
    SetSysConfigParser(A_SYSCFG_TYPE_OPERATOR,
                       FixedRecord<CASysOperator, IASysOperator>(17, "Get operator number successful"));
    // AA menu names, speed dials, SQL servers, account codes and paging use their own readers
    // because their records carry counts or text, or span several rounds.
    SetSysConfigParser(A_SYSCFG_TYPE_AAMENUNAMES, &ParseAAMenuNames);
    // The dial method's reader passes the session itself so that the object can route numbers
    // later.
    SetSysConfigParser(A_SYSCFG_TYPE_DIALMETHOD, [](CASession& s, CLinkParamList& params, IDispatch** out, int32_t*) {
      Param block;
      if (!ReadConfigBlock(params, sizeof(DialMethodRecord), false, kSysConfigFailLine, &block)) return -1;
      CASysDialMethod* object = MakeInto<CASysDialMethod, IASysDialMethod>(out);
      if (object == nullptr) return -1;
      object->SetRecord(Record(block), &s);
      VXTRACE(TRACE_GENERAL, kComTraceModule, "Get dial method successful");
      return 0;
    });
    SetSysConfigParser(A_SYSCFG_TYPE_SPEEDDIAL, &ParseSpeedDials);
    SetSysConfigParser(A_SYSCFG_TYPE_SQLSERVER, &ParseSqlServers);
    SetSysConfigParser(A_SYSCFG_TYPE_ACC, &ParseAccountCodes);
    SetSysConfigParser(A_SYSCFG_TYPE_OVERHEADPAGING, &ParsePaging);
    SetSysConfigParser(A_SYSCFG_TYPE_ACTIVITY,
                       FixedRecord<CAActivityTable, IAActivityTable>(297, "Get System activity table successful"));
    SetSysConfigParser(A_SYSCFG_TYPE_LINEPARK,
                       FixedRecord<CASysLinePark, IASysLinePark>(12704, "Get System line park successful"));
    CASession::SetServiceCreator(A_SERVICE_SYSCFG, &MakeService<CASysConfig, IASysConfig>);
    // A change event becomes a system or an extension event object, depending on the system flag
    // in its fields.
    EventObjectMaker<ConfigChangeFields>::Set([](CASession&, const ConfigChangeFields& f, IDispatch** out) {
      return f.system ? MakeFilled<CASysConfigEvent, IASysConfigEvent>(f, out)
                      : MakeFilled<CAExtConfigEvent, IAExtConfigEvent>(f, out);
    });
    // The extension side is installed inside the same once-block, so it also runs only once.
    InstallExtensionConfiguration();
  });
}

}  // namespace vexacom
