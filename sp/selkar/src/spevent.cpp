/*
 * Turns event records into log text and maps message ids to names. FormatEvent finds the class
 * name through SpEventClassName, then the value name and an optional detail formatter through
 * LookUpValue, giving "(class,value)" or "(class,value|detail)". A bracketed form is used when a
 * name is missing. The init and send helpers fill records and route them through the current
 * control, so each returns an error when no control exists. The message catalog is built once, on
 * the first FillMessageCatalog call; until then GetMessageName finds no names.
 */
#include "spevent.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "spboard.h"
#include "spctl.h"

namespace {

// Indexed by event class. A nullptr slot makes SpEventClassName return null, so FormatEvent prints
// such a class as "[type=..,val=..)".
const char* const kClassNames[SP_EVCLASS_COUNT] = {
    "NULL",   "TELE",     "CPRG",          "DTMF",        "DBL_DTMF",   "MF",          "RESOURCE",
    "ASSERTION", "EXCEPTION", "SPAN",      "BOARD",       "SP",         "VEXACONNECT", "CUSTOM",
    "CUSTOM_PKT", "CUSTOM_TELE", "CUSTOM_DTMF", "CUSTOM_DBL_DTMF", nullptr, "GATEWAY", nullptr};

// Values 0 to 23 are inside the table, but 21 to 23 have no name, so they format as
// "[TELE,val=..)".
constexpr int kTeleNames = 24;
const char* const kTeleValueNames[kTeleNames] = {
    "NULL",          "CALLPRESENT",    "CALLINFO",   "RINGING",        "OFFHOOK",      "ONHOOK",
    "RING_NO_ANSWER", "ALERTED",       "CONNECTED",  "REJECTED",       "RELEASE",      "PROCEEDING",
    "FLASH_HOOK",    "NETWORK_OK",     "NETWORK_FAILED", "OPERATION_COMPLETE", "TOLL_START", "TOLL_STOP",
    "NO_TOLL",       "TOLL_INFO",      "CONFIG_MODIFIED", nullptr,      nullptr,        nullptr};

// Value 0 prints "?". Value 10 prints "0", and 11 to 16 print "*", "#" and A to D.
constexpr int kDtmfNames = 17;
const char* const kDtmfValueNames[kDtmfNames] = {"?", "1", "2", "3", "4", "5", "6", "7", "8",
                                             "9", "0", "*", "#", "A", "B", "C", "D"};

// The detail text of a record, cut to `size`.
using DetailFn = void (*)(const sSPEvent* record, char* out, size_t size);

// Reads the first four bytes of data as the command. For example, command (11 << 16) | 4 has bit
// 0x4 set and n = 11, which gives kDigits[10] and "OB_*".
void OutOfBandDetail(const sSPEvent* record, char* out, size_t size) {
  static const char* const kDigits = "1234567890*#ABCD";
  int32_t command = 0;
  std::memcpy(&command, record->data, sizeof command);
  // The digit number sits in the upper 16 bits. Outside 1..16, or without bit 0x4, the raw command
  // is printed instead.
  const uint32_t n = static_cast<uint32_t>(command) >> 16;
  if ((command & 0x4) != 0 && n >= 1 && n <= 16) {
    std::snprintf(out, size, "OB_%c", kDigits[n - 1]);
  } else {
    std::snprintf(out, size, "ThpCmd=%d\n", command);
  }
}

// The text at record offset 44, which need not be terminated.
void DigitTextDetail(const sSPEvent* record, char* out, size_t size) {
  // strnlen is bounded by the data size and "%.*s" prints exactly n bytes, so an unterminated
  // field never reads past the record.
  const size_t n = strnlen(reinterpret_cast<const char*>(record->data), sizeof record->data);
  std::snprintf(out, size, "%.*s", static_cast<int>(n), reinterpret_cast<const char*>(record->data));
}

struct CustomEntry {
  const char* name;
  DetailFn detail;
};
// Indexed by value minus SP_CUSTOM_FIRST. Entries with a null detail format without the "|detail"
// part.
const CustomEntry kCustom[SP_CUSTOM_TABLE_SIZE] = {
    {"CONNECTRTPCHANNEL", nullptr},
    {"DISCONNECTRTPCHANNEL", nullptr},
    {"GETALLEPSESSIONSTATISTIC", nullptr},
    {"WRITECOMMAND", nullptr},
    {"WRITEMEMORY", nullptr},
    {"WRITEOUTOFBANDCOMMAND", OutOfBandDetail},
    {"REPORTDSPEVT", nullptr},
    {"RTP_MODIFIED", nullptr},
    {"H323_CODEC_LST_SEL", nullptr},
    {"OOB_REGEN_DIGIT", DigitTextDetail},
    {"REC_OOB_DIGIT", DigitTextDetail},
    {"REQ_CODEC_INFO", nullptr},
};

// The value name and detail formatter of a class's value; false when the class has no value
// look-up.
bool LookUpValue(int32_t eventClass, int32_t value, const char** name, DetailFn* detail) {
  *name = nullptr;
  *detail = nullptr;
  // TELE, DTMF and CUSTOM return true even for a value out of range. The name then stays null, and
  // FormatEvent falls back to the bracketed form.
  switch (eventClass) {
    case SP_EVCLASS_TELE:
      if (value >= 0 && value < kTeleNames) *name = kTeleValueNames[value];
      return true;
    case SP_EVCLASS_DTMF:
      if (value >= 0 && value < kDtmfNames) *name = kDtmfValueNames[value];
      return true;
    case SP_EVCLASS_CUSTOM:
      if (value >= SP_CUSTOM_FIRST && value < SP_CUSTOM_FIRST + SP_CUSTOM_TABLE_SIZE) {
        *name = kCustom[value - SP_CUSTOM_FIRST].name;
        *detail = kCustom[value - SP_CUSTOM_FIRST].detail;
      }
      return true;
    default:
      return false;
  }
}

// ---- Message catalog ----

struct CatalogInterface {
  const char* word;
  int size;
};
// Sizes are slot counts per interface, in catalog order. An interface's rows start after the rows
// of every interface before it.
constexpr CatalogInterface kInterfaces[] = {{"GATEWAY", 14}, {"SP", 7},       {"BOARD", 14},   {"SPAN", 34},
                                            {"TELECHAN", 37}, {"RSRCCHAN", 51}, {"SPNOTIFY", 2}};
constexpr int kInterfaceCount = sizeof(kInterfaces) / sizeof(kInterfaces[0]);
// Sum of the sizes above, checked so the flat table matches kInterfaces.
constexpr int kCatalogSize = 14 + 7 + 14 + 34 + 37 + 51 + 2;
static_assert(kCatalogSize == 159);
constexpr size_t kCatalogNameSize = 64;
// One past the last interface index (6). It is checked before the range test, so id 7xxx always
// names a callback.
constexpr int kCallbackInterface = 7;

const char* const kBoardSlots[] = {"GetInfo",      "GetStatus",          "SetLogicalId",       "GetBoardName",
                                   "GetSpanCount", "OpenSpan",           "Init",               "Reset",
                                   "InService",    "OutOfService",       "GetDevSpecificData", "SetDevSpecificData"};
const char* const kSpanSlots[] = {
    "GetInfo",         "GetBoard",           "GetStatus",         "GetCapabilities",         "SetDigitalConfig",
    "SetDigitalControl", "GetDigitalStatus", "GetChannelCount",   "GetResourceCount",        "GetResourceCostInfo",
    "OpenChannel",     "OpenResource",       "Init",              "Reset",                   "InService",
    "OutOfService",    "AbortCommand",       "BindChannelsAndMVIPTDMs", "UnbindChannelsAndMVIPTDMs", "SetTxGain",
    "SetRxAttenuation", "EnableMusic",       "DisableMusic",      "EnableOverheadPaging",    "DisableOverheadPaging",
    "SubmitToneTable", "SubmitRingTable",    "GetDevSpecificData", "SetDevSpecificData",     "MVIPBusConfig"};
const char* const kChannelSlots[] = {
    "GetStatus",    "GetSpan",      "GetChannelId",     "GetConfig",          "SetConfig",       "GetInfo",
    "SetInfo",      "GetAssociatedResource", "GetCallerId", "SetCallerId",    "GetPSNumber",     "SetPSNumber",
    "AbortCommand", "Reset",        "InService",        "OutOfService",       "Ring",            "StopRing",
    "MWIControl",   "Alerted",      "ReleaseCall",      "PlaceCall",          "AnswerCall",      "RejectCall",
    "ProceedCall",  "ConnectChannel", "DisconnectChannel", "SendCallProgressCode", "ConnectMVIPTDM",
    "DisconnectMVIPTDM", "DialDigits", "GetDevSpecificData", "SetDevSpecificData"};
const char* const kResourceSlots[] = {
    "GetInfo",          "SetInfo",           "GetSpan",           "GetChannelId",
    "AbortCommand",     "Reset",             "GetStatus",         "GetAnswerSupervisionConfig",
    "SetAnswerSupervisionConfig", "EnableAnswerSupervision", "DisableAnswerSupervision", "ConnectMVIPTDM",
    "DisconnectMVIPTDM", "ConnectChannel",   "DisconnectChannel", "PlayFile",
    "SendFAXFile",      "SpeakTextFile",     "PlayStream",        "SendFAXStream",
    "SpeakTextStream",  "RecordFile",        "ReceiveFAXFile",    "RecordTextFile",
    "RecordStream",     "ReceiveFAXStream",  "CancelFax",         "RecordTextStream",
    "Stop",             "RecognizeSpeech",   "SetPlayConfig",     "SetRecordConfig",
    "SetCallerId",      "GetCallerId",       "GenerateTone",      "StopTone",
    "DetectTone",       "InjectTone",        "DetectDigits",      "GenerateDigits",
    "GetErrorString",   "ConnectRTPChannel", "DisConnectRTPChannel", "GetAllEPSessionStatistic",
    "WriteHWCommand",   "WriteHWMemory",     "WriteOutOfBandCommand"};
static_assert(sizeof(kSpanSlots) / sizeof(kSpanSlots[0]) == 30);
static_assert(sizeof(kChannelSlots) / sizeof(kChannelSlots[0]) == 33);
static_assert(sizeof(kResourceSlots) / sizeof(kResourceSlots[0]) == 47);

// Zero-initialised. Any slot Fill never sets keeps an empty name, and GetMessageName reports null
// for it.
char g_catalog[kCatalogSize][kCatalogNameSize];
std::once_flag g_catalogOnce;
std::atomic<bool> g_catalogFilled{false};

// Adds the sizes of the earlier interfaces. For example, SPAN (3) starts at 14 + 7 + 14 = 35, so
// its slot 2 is row 37.
char* CatalogEntry(int iface, int index) {
  int base = 0;
  for (int i = 0; i < iface; ++i) base += kInterfaces[i].size;
  return g_catalog[base + index];
}

void SetName(int iface, int index, const char* operation) {
  std::snprintf(CatalogEntry(iface, index), kCatalogNameSize, "%s_MSG_%s", kInterfaces[iface].word, operation);
}

// Each name is "<INTERFACE>_MSG_<operation>". Slots are placed at fixed indexes, not packed, so
// gaps stay empty; SP slot 4 and board slot 5 are examples.
void Fill() {
  enum { kGateway, kSp, kBoard, kSpan, kTeleChan, kRsrcChan, kSpNotify };
  const char* const gateway[] = {"GetSPCount", "GetSP", "DETACH", "SwitchTo", "QueryMaster"};
  for (int i = 0; i < 5; ++i) SetName(kGateway, i, gateway[i]);
  const struct {
    int index;
    const char* name;
  } sp[] = {{0, "GetBoardCount"}, {1, "OpenBoard"}, {2, "GetEventSource"},
            {3, "ResetTimeStamp"}, {5, "GetInfo"},  {6, "ReInit"}};
  for (const auto& e : sp) SetName(kSp, e.index, e.name);
  // Board slot 5 is left empty, and slot 12 is set on its own below.
  for (int i = 0; i < 12; ++i)
    if (i != 5) SetName(kBoard, i, kBoardSlots[i]);
  SetName(kBoard, 12, "GetAssociatedChannel");
  for (int i = 0; i < 30; ++i) SetName(kSpan, i, kSpanSlots[i]);
  for (int i = 0; i < 33; ++i) SetName(kTeleChan, i, kChannelSlots[i]);
  // Telephony-channel slot 33 stays empty; slots 34 and 35 are named directly.
  SetName(kTeleChan, 34, "GetChannelRTPInfo");
  SetName(kTeleChan, 35, "NotifyChannelEvent");
  for (int i = 0; i <= 25; ++i) SetName(kRsrcChan, i, kResourceSlots[i]);
  // Each slot from 26 to 38 takes the table entry one place on. For example, slot 26 gets
  // "RecordTextStream".
  for (int i = 26; i <= 38; ++i) SetName(kRsrcChan, i, kResourceSlots[i + 1]);
  // Slot 39 stays empty. Slots 40 to 45 take entries 41 to 46, ending with
  // "WriteOutOfBandCommand". Slots 46 to 49 stay empty and slot 50 is set below.
  for (int i = 40; i <= 45; ++i) SetName(kRsrcChan, i, kResourceSlots[i + 1]);
  SetName(kRsrcChan, 50, "CancelFAX");
  SetName(kSpNotify, 0, "Advise");
  SetName(kSpNotify, 1, "UnAdvise");
}

}  // namespace

// Zeroes the whole record first, so every field not set here reads as 0. Returns -1 only for a
// null record.
int32_t InitBoardEvent(int32_t boardId, sSPEvent* record) {
  if (record == nullptr) return -1;
  std::memset(record, 0, sizeof *record);
  record->boardId = boardId;
  record->eventClass = SP_EVCLASS_BOARD;
  record->reserved28 = 0;
  return 0;
}

// Returns -1 when there is no current control or the record is null. The control reference keeps
// the control alive while the board id is computed.
int32_t InitTeleEvent(sSPEvent* record, int32_t boardIndex, int32_t channel) {
  SpControlRef control;
  if (!control || record == nullptr) return -1;
  std::memset(record, 0, sizeof *record);
  // BoardLogicalId gives -1 for a missing board. Without an event source, SinkMapBoardId returns
  // the id unchanged.
  record->boardId = control->SinkMapBoardId(control->BoardLogicalId(boardIndex));
  record->span = 0;
  record->channel = channel;
  record->eventClass = SP_EVCLASS_TELE;
  record->subCode = 5;
  return 0;
}

// Returns 1 when there is no control or no record; otherwise it returns the control's SendEvent
// result.
HRESULT SendEventToHost(sSPEvent* record) {
  SpControlRef control;
  if (!control || record == nullptr) return 1;
  return control->SendEvent(record);
}

// Same as GetBoardIdForEvent, except that it maps through SinkMapBoardId2. Both return -1 when
// there is no control or no such board.
int32_t GetBoardIdForInfo(int32_t boardIndex) {
  SpControlRef control;
  if (!control || control->GetBoard(boardIndex) == nullptr) return -1;
  return control->SinkMapBoardId2(control->BoardLogicalId(boardIndex));
}

int32_t GetBoardIdForEvent(int32_t boardIndex) {
  SpControlRef control;
  if (!control || control->GetBoard(boardIndex) == nullptr) return -1;
  return control->SinkMapBoardId(control->BoardLogicalId(boardIndex));
}

const char* SpEventClassName(int32_t eventClass) {
  return eventClass >= 0 && eventClass < SP_EVCLASS_COUNT ? kClassNames[eventClass] : nullptr;
}

// Always returns true. For example, class TELE with value 8 gives "(TELE,CONNECTED)". With a null
// record the text becomes empty, and with no buffer or a zero size nothing is written.
bool FormatEvent(const sSPEvent* record, char* text, size_t size) {
  if (text == nullptr || size == 0) return true;
  if (record == nullptr) {
    text[0] = '\0';
    return true;
  }
  const int32_t cls = record->eventClass;
  const int32_t value = record->eventValue;
  const char* className = SpEventClassName(cls);
  if (className == nullptr) {
    std::snprintf(text, size, "[type=%d,val=%d)", cls, value);
    return true;
  }
  const char* valueName = nullptr;
  DetailFn detail = nullptr;
  // Covers classes with no value lookup and values without a name.
  if (!LookUpValue(cls, value, &valueName, &detail) || valueName == nullptr) {
    std::snprintf(text, size, "[%s,val=%d)", className, value);
    return true;
  }
  if (detail == nullptr) {
    std::snprintf(text, size, "(%s,%s)", className, valueName);
    return true;
  }
  char detailText[kSpEventTextSize];
  detail(record, detailText, sizeof detailText);
  std::snprintf(text, size, "(%s,%s|%s)", className, valueName, detailText);
  return true;
}

// call_once fills the table only once, even when calls race. The flag is set only after Fill
// returns, so a reader that sees true also sees the filled names.
void FillMessageCatalog() {
  std::call_once(g_catalogOnce, Fill);
  g_catalogFilled.store(true);
}

// Only the low 16 bits are used, read as interface * 1000 + slot. For example, 3002 gives SPAN
// slot 2, "SPAN_MSG_GetStatus".
const char* GetMessageName(int32_t id) {
  const uint16_t msg = static_cast<uint16_t>(id);
  const int iface = msg / 1000;
  const int index = msg % 1000;
  if (iface == kCallbackInterface) return "CallBack Msg";
  // Returns null for an interface or slot out of range, and before the catalog has been filled.
  if (iface >= kInterfaceCount || index >= kInterfaces[iface].size || !g_catalogFilled.load()) return nullptr;
  const char* name = CatalogEntry(iface, index);
  return name[0] != '\0' ? name : nullptr;
}
