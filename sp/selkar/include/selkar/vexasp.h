// The host interfaces of the SIP service provider: the objects the PBX server drives, the event
// sink the server hands in, the event record and the results. The provider and the server both
// compile this header. Operations are called by their position in the table of operations, so the
// order of declaration is binding; a Windows `long` is a 32-bit integer here and wide texts are
// UTF-16 (`char16_t`), so that every record keeps its size and offsets.
//
// There is no reference counting and no interface query. The interfaces declare no destructor:
// the server never destroys a provider object. Each implementation class adds its own virtual
// destructor after the interface's operations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win/types.h"

// ---- Results ------------------------------------------------------------------------------
// S_OK, S_FALSE, E_NOTIMPL, E_POINTER, E_ABORT, E_FAIL, E_UNEXPECTED and E_INVALIDARG come
// from platform/win/types.h.
constexpr HRESULT RPC_E_OUT_OF_RESOURCES = static_cast<HRESULT>(0x80010101u);

constexpr HRESULT SP_E_EXCEPTION = static_cast<HRESULT>(0x8004202Eu);          // exception caught
constexpr HRESULT SP_E_EXT_NOT_FOUND = static_cast<HRESULT>(0x8004200Du);      // extension look-up
constexpr HRESULT SP_E_NO_ENTRY = static_cast<HRESULT>(0x8004201Cu);           // no free entry, no such channel
constexpr HRESULT SP_E_NO_CALL = static_cast<HRESULT>(0x8004201Du);            // no call object
constexpr HRESULT SP_E_GLARE = static_cast<HRESULT>(0x80042033u);
constexpr HRESULT SP_E_BUSY = static_cast<HRESULT>(0x80042036u);               // busy, call already present
constexpr HRESULT SP_E_NO_WAITING_REG = static_cast<HRESULT>(0x80042006u);     // no waiting registration
constexpr HRESULT SP_E_REG_REFUSED = static_cast<HRESULT>(0x8004202Cu);
constexpr HRESULT SP_E_REG_NOT_ACCEPTED_YET = static_cast<HRESULT>(0x8004202Du);
constexpr HRESULT SP_S_MEDIA_STORED = static_cast<HRESULT>(0x00041027u);      // re-INVITE not done
constexpr HRESULT SP_S_CREDENTIALS_NEEDED = static_cast<HRESULT>(0x00041031u);
constexpr HRESULT SP_S_SERVER_ASKED = static_cast<HRESULT>(0x00041032u);
constexpr HRESULT SP_S_SERVER_STILL_ASKED = static_cast<HRESULT>(0x00041033u);
// Wrong size of device-specific data: a success-class value, as the server has always seen it.
constexpr HRESULT SP_S_WRONG_SIZE = 8;
// Translations of response types 2, 3, 4, 5, 6, 8, 17, 18, 19, 21 and 22 (20 is SP_E_GLARE).
constexpr HRESULT SP_RESPONSE_2 = static_cast<HRESULT>(0x80042032u);
constexpr HRESULT SP_RESPONSE_3 = static_cast<HRESULT>(0x0004101Bu);
constexpr HRESULT SP_RESPONSE_4 = static_cast<HRESULT>(0x00041003u);
constexpr HRESULT SP_RESPONSE_5 = static_cast<HRESULT>(0x00041004u);
constexpr HRESULT SP_RESPONSE_6 = static_cast<HRESULT>(0x0004101Au);
constexpr HRESULT SP_RESPONSE_8 = static_cast<HRESULT>(0x80042017u);
constexpr HRESULT SP_RESPONSE_17 = static_cast<HRESULT>(0x00041006u);
constexpr HRESULT SP_RESPONSE_18 = static_cast<HRESULT>(0x00041007u);
constexpr HRESULT SP_RESPONSE_19 = static_cast<HRESULT>(0x00041008u);
constexpr HRESULT SP_RESPONSE_21 = static_cast<HRESULT>(0x80042034u);
constexpr HRESULT SP_RESPONSE_22 = static_cast<HRESULT>(0x80042035u);

// ---- The event record ---------------------------------------------------------------------
// 1068 bytes, little-endian. A builder zeroes the whole record first. The record lives on the
// sender's stack and is valid only during the call of the sink.
struct sSPEvent {
  int32_t length;        // meaningful bytes in `data`
  int32_t boardId;       // the sink's mapping of the board's logical id
  int32_t span;          // 0 extension channels, 1 SIP trunks, 2 PSTN trunks
  int32_t channel;       // within the span
  int32_t reserved16;
  uint8_t reserved20[8];
  int32_t reserved28;
  int32_t eventClass;
  int32_t eventValue;
  int32_t subCode;
  uint8_t data[1024];
};
static_assert(sizeof(sSPEvent) == 1068);
static_assert(offsetof(sSPEvent, length) == 0 && offsetof(sSPEvent, boardId) == 4 &&
              offsetof(sSPEvent, span) == 8 && offsetof(sSPEvent, channel) == 12 &&
              offsetof(sSPEvent, reserved16) == 16 && offsetof(sSPEvent, reserved20) == 20 &&
              offsetof(sSPEvent, reserved28) == 28 && offsetof(sSPEvent, eventClass) == 32 &&
              offsetof(sSPEvent, eventValue) == 36 && offsetof(sSPEvent, subCode) == 40 &&
              offsetof(sSPEvent, data) == 44);

// Event classes.
constexpr int32_t SP_EVCLASS_NULL = 0;
constexpr int32_t SP_EVCLASS_TELE = 1;
constexpr int32_t SP_EVCLASS_CPRG = 2;
constexpr int32_t SP_EVCLASS_DTMF = 3;
constexpr int32_t SP_EVCLASS_DBL_DTMF = 4;
constexpr int32_t SP_EVCLASS_MF = 5;
constexpr int32_t SP_EVCLASS_RESOURCE = 6;
constexpr int32_t SP_EVCLASS_ASSERTION = 7;
constexpr int32_t SP_EVCLASS_EXCEPTION = 8;
constexpr int32_t SP_EVCLASS_SPAN = 9;
constexpr int32_t SP_EVCLASS_BOARD = 10;
constexpr int32_t SP_EVCLASS_SP = 11;
constexpr int32_t SP_EVCLASS_VEXACONNECT = 12;
constexpr int32_t SP_EVCLASS_CUSTOM = 13;
constexpr int32_t SP_EVCLASS_CUSTOM_PKT = 14;
constexpr int32_t SP_EVCLASS_CUSTOM_TELE = 15;
constexpr int32_t SP_EVCLASS_CUSTOM_DTMF = 16;
constexpr int32_t SP_EVCLASS_CUSTOM_DBL_DTMF = 17;
constexpr int32_t SP_EVCLASS_GATEWAY = 19;
constexpr int32_t SP_EVCLASS_COUNT = 21;  // classes 0 to 20

// TELE values.
constexpr int32_t SP_TELE_NULL = 0;
constexpr int32_t SP_TELE_CALLPRESENT = 1;
constexpr int32_t SP_TELE_CALLINFO = 2;
constexpr int32_t SP_TELE_RINGING = 3;
constexpr int32_t SP_TELE_OFFHOOK = 4;
constexpr int32_t SP_TELE_ONHOOK = 5;
constexpr int32_t SP_TELE_RING_NO_ANSWER = 6;
constexpr int32_t SP_TELE_ALERTED = 7;
constexpr int32_t SP_TELE_CONNECTED = 8;
constexpr int32_t SP_TELE_REJECTED = 9;
constexpr int32_t SP_TELE_RELEASE = 10;
constexpr int32_t SP_TELE_PROCEEDING = 11;
constexpr int32_t SP_TELE_FLASH_HOOK = 12;
constexpr int32_t SP_TELE_NETWORK_OK = 13;
constexpr int32_t SP_TELE_NETWORK_FAILED = 14;
constexpr int32_t SP_TELE_OPERATION_COMPLETE = 15;
constexpr int32_t SP_TELE_TOLL_START = 16;
constexpr int32_t SP_TELE_TOLL_STOP = 17;
constexpr int32_t SP_TELE_NO_TOLL = 18;
constexpr int32_t SP_TELE_TOLL_INFO = 19;
constexpr int32_t SP_TELE_CONFIG_MODIFIED = 20;

// CUSTOM values.
constexpr int32_t SP_CUSTOM_FIRST = 333;
constexpr int32_t SP_CUSTOM_CONNECTRTPCHANNEL = 333;
constexpr int32_t SP_CUSTOM_DISCONNECTRTPCHANNEL = 334;
constexpr int32_t SP_CUSTOM_GETALLEPSESSIONSTATISTIC = 335;
constexpr int32_t SP_CUSTOM_WRITECOMMAND = 336;
constexpr int32_t SP_CUSTOM_WRITEMEMORY = 337;
constexpr int32_t SP_CUSTOM_WRITEOUTOFBANDCOMMAND = 338;
constexpr int32_t SP_CUSTOM_REPORTDSPEVT = 339;
constexpr int32_t SP_CUSTOM_RTP_MODIFIED = 340;
constexpr int32_t SP_CUSTOM_H323_CODEC_LST_SEL = 341;
constexpr int32_t SP_CUSTOM_OOB_REGEN_DIGIT = 342;
constexpr int32_t SP_CUSTOM_REC_OOB_DIGIT = 343;
constexpr int32_t SP_CUSTOM_REQ_CODEC_INFO = 344;
constexpr int32_t SP_CUSTOM_TABLE_SIZE = 50;  // values 333 to 382

// BOARD values.
constexpr int32_t SP_BOARD_REGISTRATION = 3;
constexpr int32_t SP_BOARD_SUBSCRIPTION = 5;

// Record offsets of the class-specific data.
namespace sprec {
// BOARD 3, phone registration request or removal.
constexpr size_t kRegOperation = 44;  // 32-bit: 0 register, 1 unregister
constexpr size_t kRegExtension = 69;  // char [23]
constexpr size_t kRegExtensionSize = 23;
constexpr size_t kRegRemoteAddr = 92;  // IPv4, network order
constexpr size_t kRegReserved = 96;    // char [20]
constexpr size_t kRegHasCredentials = 116;
constexpr size_t kRegUser = 117;  // char [64]
constexpr size_t kRegRealm = 181;  // char [64]
constexpr size_t kRegUri = 245;    // char [64]
constexpr size_t kRegDigestTextSize = 64;
constexpr size_t kRegNonce = 309;     // char [36]
constexpr size_t kRegResponse = 345;  // char [36]
constexpr size_t kRegNonceSize = 36;
constexpr size_t kRegMethod = 381;  // char [20]
constexpr size_t kRegMethodSize = 20;
constexpr size_t kRegCallId = 404;   // 32-bit
constexpr size_t kRegBoardId = 408;  // 32-bit
constexpr size_t kRegChannel = 412;  // 32-bit
constexpr size_t kUnregReason = 48;     // byte: 1 when the registration expired
constexpr size_t kUnregExtension = 49;  // char [20]
constexpr size_t kUnregExtensionSize = 20;
// BOARD 5: the subscriber's user name.
constexpr size_t kSubscriberUser = 44;  // char [64]
constexpr size_t kSubscriberUserSize = 64;
// TELE CALLPRESENT: the call-information record starts at offset 44.
constexpr size_t kCallIntercom = 52;  // 32-bit, 6 for an intercom call
constexpr size_t kCallAppFlag = 58;
constexpr size_t kCallCalled = 60;  // char16_t [64]
constexpr size_t kCallCalledLength = 188;
constexpr size_t kCallCaller = 252;  // char16_t [64]
constexpr size_t kCallCallerLength = 380;
constexpr size_t kCallNumberChars = 64;
constexpr size_t kCallRemoteUser = 396;  // char16_t [20]
constexpr size_t kCallTrunk = 436;
constexpr size_t kCallRemoteUserLength = 440;
constexpr size_t kCallAddr = 448;
constexpr size_t kCallDisplayLength = 452;
constexpr size_t kCallDisplay = 454;  // char16_t [83]
constexpr size_t kCallUserText = 620;  // char [128]
constexpr size_t kCallSpecialUser = 836;
constexpr size_t kCallOverTcp = 860;
constexpr size_t kCallSessionId1 = 900;
constexpr size_t kCallSessionId2 = 904;
constexpr size_t kCallKeldType = 908;
// TELE CONNECTED: 32-bit 1 with remote SDP; TELE REJECTED: 32-bit cause.
constexpr size_t kTeleWord = 44;
}  // namespace sprec

// The call-information record the server hands to Ring and PlaceCall (also the data of a TELE
// CALLPRESENT record), and the answer record of AnswerCall: byte offsets, little-endian; wide texts
// are UTF-16, NUL-terminated.
namespace spinfo {
constexpr size_t kSize = 880;
constexpr size_t kKind = 8;  // 32-bit: 6 and 10 intercom, 8 hot-link
constexpr size_t kFlag = 14;
constexpr size_t kAddress = 16;  // char16_t [64]
constexpr size_t kAddressLength = 144;
constexpr size_t kCalled = 160;  // char16_t [24]
constexpr size_t kCalledChars = 24;
constexpr size_t kCalling = 208;  // char16_t [64]
constexpr size_t kCallingLength = 336;
constexpr size_t kPlacedCaller = 352;  // char16_t [26]
constexpr size_t kPlacedCallerChars = 26;
constexpr size_t kLocalAddr = 404;  // IPv4, network order
constexpr size_t kDisplayLength = 408;
constexpr size_t kDisplay = 410;  // char16_t [83]
constexpr size_t kDisplayChars = 83;
constexpr size_t kUserSpecific = 576;  // char [128]
constexpr size_t kUserSpecificSize = 128;
constexpr size_t kPrefGiven = 704;
constexpr size_t kPrefCount = 705;
constexpr size_t kPrefKinds = 708;    // 32-bit [8]
constexpr size_t kPrefPackets = 740;  // 16-bit [8]
constexpr size_t kSuppGiven = 756;
constexpr size_t kSuppCount = 757;
constexpr size_t kSuppKinds = 760;  // 32-bit [9]
constexpr size_t kSpecialUser = 792;
constexpr size_t kContactAddr = 796;
constexpr size_t kDtmf2833 = 800;
constexpr size_t kMediaAddr = 804;
constexpr size_t kMediaPort = 808;  // network order
constexpr size_t kTransport = 816;
constexpr size_t kSessNumber = 820;
constexpr size_t kDiversion = 824;  // char16_t [16]
constexpr size_t kDiversionChars = 16;
constexpr size_t kSessionId1 = 856;
constexpr size_t kSessionId2 = 860;
constexpr size_t kCallType = 864;  // 16-bit
constexpr size_t kHotLinkId = 868;
constexpr size_t kMediaGiven = 876;
// sSPAnswerInfo
constexpr size_t kAnswerSize = 84;
constexpr size_t kAnsPrefGiven = 4;
constexpr size_t kAnsPrefCount = 5;
constexpr size_t kAnsPrefKinds = 8;  // 32-bit [8]
constexpr size_t kAnsDtmf2833 = 40;
constexpr size_t kAnsSuppGiven = 41;
constexpr size_t kAnsSuppCount = 42;
constexpr size_t kAnsSuppKinds = 44;  // 32-bit [8]
constexpr size_t kAnsMediaAddr = 76;
constexpr size_t kAnsMediaPort = 80;
}  // namespace spinfo

// ---- Information records (GetInfo), all other bytes zero ----
constexpr size_t kSpBoardInfoSize = 696;    // the board's; 20 bytes of each span's from 364 on
constexpr size_t kSpSpanInfoSize = 28;
constexpr size_t kSpChannelInfoSize = 360;
constexpr size_t kSpResourceInfoSize = 284;
// A span's channel snapshot (its device-specific id 130): a 16-byte header {channel count,
// resource count, offset of the first channel record, offset of the first resource record}, then
// bytes 76 to 359 of each channel's information record.
constexpr uint32_t kSpSnapshotId = 130;
constexpr size_t kSpSnapshotHeaderSize = 16;
constexpr size_t kSpSnapshotEntrySize = 284;

// ---- Device-specific data of the board ----
// The board configuration block (exchanged whole by id 66036, kept in the properties file).
#pragma pack(push, 1)
struct sSPBoardConfig {
  uint16_t Version;
  uint16_t SubVersion;
  uint16_t TotalExtChan;
  uint16_t TotalTrunkChan;
  uint16_t CurExtChan;
  uint16_t CurTrunkChan;
  int32_t EnableRestrictTable;
  uint16_t TotalPstnTrk;
  uint16_t CurPstnTrk;
};
#pragma pack(pop)
static_assert(sizeof(sSPBoardConfig) == 20);
static_assert(offsetof(sSPBoardConfig, EnableRestrictTable) == 12 && offsetof(sSPBoardConfig, TotalPstnTrk) == 16);

// Device-specific ids of the board.
enum : uint32_t {
  kSpIdSetIpRangeCfg = 134,      // QRI_SET_IP_RANGE_CFG_TBL (set)
  kSpIdSipRegAck = 10001,        // SPI_SIPREG_ACK (set)
  kSpIdExtLookup = 10002,        // extension look-up (get)
  kSpIdDisableExt = 10003,       // QRI_SIPDisableExt (get)
  kSpIdStaticExt = 10004,        // static extension (get)
  kSpIdNothing = 65656,          // (get)
  kSpIdBoardConfig = 66036,      // the configuration block (get, set)
  kSpIdIpRestrictSize = 66037,   // (get)
  kSpIdIpRestrict = 66038,       // the IP restriction table (get, set)
  kSpIdExtChanSize = 66039,      // (get)
  kSpIdExtChan = 66040,          // the extension-channel table (get, set)
  kSpIdPstnTrkSize = 66041,      // (get)
  kSpIdPstnTrk = 66042,          // the PSTN trunk table (get, set)
  kSpIdPktQueueLength = 66043,   // the SIP packet queue length (get, set)
  kSpIdH323Setting = 0x474C57,   // (get, set)
  kSpIdTraceSetting = 0x474C61,  // the provider trace flag (get, set)
  kSpIdMwiNotice = 0x474C64,     // message-waiting notice, 264 bytes (set)
  kSpIdPstnTotal = 0x474C76,     // the PSTN trunk total (set)
  kSpIdSipHostAddr = 0x474C7A,   // the SIP host address (set)
  kSpIdUserAgentFilter = 0x474C88,  // re-read UserAgentFilter (set)
};

constexpr size_t kSpSipRegAckSize = 16;
constexpr size_t kSpMwiNoticeSize = 264;
constexpr size_t kSpMwiNoticeExtOffset = 84;
constexpr size_t kSpMwiMessageSize = 12;

// The IP range and public-address configuration (id 134): the header, then the ranges.
#pragma pack(push, 1)
struct sIPRangeEntry {
  uint32_t first;  // network order
  uint32_t last;
  uint32_t local;  // non-zero: peers in the range are reached without the public address
  uint32_t kind;   // 1 or 2
};
struct sIPRangeCfg {
  uint32_t size;  // bytes of the whole blob
  uint32_t publicAddr[16];
  uint8_t publicEnabled;
  uint8_t flag1;
  uint8_t flag2;
  uint8_t flag3;
  uint32_t ranges;  // the server's pointer slot: the provider's copies hold the offset 80
  uint16_t rangeCount;
  uint8_t reserved[2];
  // sIPRangeEntry[rangeCount] follow
};
#pragma pack(pop)
constexpr uint32_t kIPRangeHeaderSize = 80;
constexpr uint32_t kIPRangeInitialSize = 96;
static_assert(sizeof(sIPRangeEntry) == 16);
static_assert(sizeof(sIPRangeCfg) == 80);
static_assert(offsetof(sIPRangeCfg, publicEnabled) == 68 && offsetof(sIPRangeCfg, ranges) == 72 &&
              offsetof(sIPRangeCfg, rangeCount) == 76);

// Configuration tables (ids 66037 to 66042). A blob is {magic, header size, entry size, count},
// then the table's own header field (extension channels: KeepALivePeriod, int32; IP restriction:
// Enable, int16; PSTN trunks: nothing), then the entries packed from the header size on. Its size
// is count x entry size + header size + 1. Addresses and ports in network order.
#pragma pack(push, 1)
struct sSipExtChanEntry {
  int32_t ChanNo;  // global channel index, equal to the entry's position
  uint16_t Used;   // 0 free, 1 in use, 2 a registration waits for the server
  uint16_t Type;   // 0 BASIC, 1 ADVANCED
  char ExtNo[20];
  char SIPID[80];
  uint32_t IPAddr;
  uint16_t IPPort;
  uint32_t NatIpAddr;  // where the phone's REGISTER came from, behind NAT
  uint16_t NatIpPort;
  uint16_t UseKeepALive;
  uint16_t SupportInfoCall;
  uint16_t BehindNat;
  uint16_t ExtPrefix;  // registered with a user "ext..." (not in the file)
  uint32_t RegTime;    // seconds since 1970 of the registration request (not in the file)
  int32_t RegCallId;   // the REGISTER call waiting for the server (not in the file)
};
struct sSipIPRestrictEntry {
  uint32_t From;
  uint32_t To;
};
struct sSipPstnTrkEntry {
  int32_t ChanID;  // index of the PSTN trunk channel in span 2, equal to the position
  uint16_t Enable;
  uint32_t SIPSvrAddr;
  char Domain[80];
  char UserName[80];
  char Password[32];
  int32_t RegisterPeriod;  // seconds; 0 no registration
  int32_t AutoNAT;
};
struct sSipTableBlobHeader {
  uint32_t magic;
  uint32_t headerSize;
  uint32_t entrySize;
  uint32_t count;
};
#pragma pack(pop)
static_assert(sizeof(sSipExtChanEntry) == 136);
static_assert(offsetof(sSipExtChanEntry, ExtNo) == 8 && offsetof(sSipExtChanEntry, SIPID) == 28 &&
              offsetof(sSipExtChanEntry, IPAddr) == 108 && offsetof(sSipExtChanEntry, NatIpAddr) == 114 &&
              offsetof(sSipExtChanEntry, UseKeepALive) == 120 && offsetof(sSipExtChanEntry, ExtPrefix) == 126 &&
              offsetof(sSipExtChanEntry, RegCallId) == 132);
static_assert(sizeof(sSipIPRestrictEntry) == 8);
static_assert(sizeof(sSipPstnTrkEntry) == 210);
static_assert(offsetof(sSipPstnTrkEntry, Domain) == 10 && offsetof(sSipPstnTrkEntry, UserName) == 90 &&
              offsetof(sSipPstnTrkEntry, Password) == 170 && offsetof(sSipPstnTrkEntry, RegisterPeriod) == 202 &&
              offsetof(sSipPstnTrkEntry, AutoNAT) == 206);
static_assert(sizeof(sSipTableBlobHeader) == 16);

// Blob forms: {magic, header size, entry size, count} and then the table's own header field.
struct SpTableForm {
  uint32_t magic;
  uint32_t headerSize;
  uint32_t entrySize;
};
constexpr SpTableForm kExtChanForm{21, 20, 136};
constexpr SpTableForm kIPRestrictForm{19, 18, 8};
constexpr SpTableForm kPstnTrkForm{17, 16, 210};

// ---- Interfaces ---------------------------------------------------------------------------
class IVexaSPBoard;
class IVexaSPSpan;
class IVexaSPChannel;
class IVexaSPResource;
class IVexaSPNotify;

// The server's event sink. The provider calls entries 0, 4 and 5.
class IVexaSPEventSink {
 public:
  // The record is valid only during the call; the result goes back to the producer.
  virtual HRESULT OnEvent(sSPEvent* record) = 0;
  virtual HRESULT Reserved1() = 0;
  virtual HRESULT Reserved2() = 0;
  virtual HRESULT Reserved3() = 0;
  // The id that event records carry for a board.
  virtual HRESULT SinkMapBoardId(int32_t logicalId, int32_t* mappedId) = 0;
  // The id that information records carry for a board.
  virtual HRESULT SinkMapBoardId2(int32_t logicalId, int32_t* mappedId) = 0;

 protected:
  ~IVexaSPEventSink() = default;
};

class IVexaSP {
 public:
  virtual HRESULT GetBoardCount(int32_t* count) = 0;
  virtual HRESULT OpenBoard(uint32_t index, IVexaSPBoard** board) = 0;
  virtual HRESULT GetEventSource(IVexaSPNotify** source) = 0;
  virtual HRESULT ResetTimeStamp() = 0;
  virtual HRESULT ReInit() = 0;
  // Seconds west of UTC, daylight saving included.
  virtual HRESULT SetTimeZoneOffset(int32_t offset) = 0;
  virtual HRESULT GetErrorString(uint32_t length, char16_t* buffer) = 0;
  virtual HRESULT GetInfo(void* info) { return E_NOTIMPL; }

 protected:
  ~IVexaSP() = default;
};

class IVexaSPBoard {
 public:
  virtual HRESULT GetInfo(void* info) = 0;  // board information record, 696 bytes
  virtual HRESULT GetStatus(int32_t* status) = 0;
  virtual HRESULT SetLogicalId(int32_t id) = 0;
  virtual HRESULT GetBoardName(char16_t* buffer, uint32_t length) = 0;
  virtual HRESULT GetSpanCount(int32_t* count) = 0;
  virtual HRESULT OpenSpan(uint32_t index, IVexaSPSpan** span) = 0;
  virtual HRESULT Init() = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT InService() = 0;
  virtual HRESULT OutOfService(int32_t mode) = 0;
  virtual HRESULT GetDevSpecificData(uint32_t id, uint32_t length, uint32_t* size, void* data) = 0;
  virtual HRESULT SetDevSpecificData(uint32_t id, uint32_t length, void* data) = 0;
  virtual HRESULT GetAssociatedChannel(void* arg1, void* arg2) = 0;
  virtual HRESULT GetErrorString(uint32_t length, char16_t* buffer) = 0;

 protected:
  ~IVexaSPBoard() = default;
};

class IVexaSPSpan {
 public:
  virtual HRESULT GetInfo(void* info) = 0;  // span information record, 28 bytes
  virtual HRESULT GetBoard(IVexaSPBoard** board) = 0;
  virtual HRESULT GetStatus(int32_t* status) = 0;
  virtual HRESULT GetCapabilities(int32_t* capabilities) = 0;
  virtual HRESULT SetDigitalConfig(void* config) = 0;
  virtual HRESULT SetDigitalControl(int32_t control) = 0;
  virtual HRESULT GetDigitalStatus(int32_t* status) = 0;  // 28 bytes are written
  virtual HRESULT GetChannelCount(int32_t* count) = 0;
  virtual HRESULT GetResourceCount(int32_t* count) = 0;
  virtual HRESULT GetResourceCostInfo(void* info) = 0;
  virtual HRESULT OpenChannel(uint32_t index, IVexaSPChannel** channel) = 0;
  virtual HRESULT OpenResource(uint32_t index, IVexaSPResource** resource) = 0;
  virtual HRESULT Init() = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT InService() = 0;
  virtual HRESULT OutOfService(int32_t mode) = 0;
  virtual HRESULT AbortCommand(int32_t command) = 0;
  virtual HRESULT BindChannelsAndMVIPTDMs(void* a1, void* a2, void* a3, void* a4) = 0;
  virtual HRESULT UnbindChannelsAndMVIPTDMs(void* a1, void* a2, void* a3, void* a4) = 0;
  virtual HRESULT SetTxGain(int32_t gain) = 0;
  virtual HRESULT SetRxAttenuation(int32_t attenuation) = 0;
  virtual HRESULT EnableMusic(void* a1, void* a2) = 0;
  virtual HRESULT DisableMusic(void* a1) = 0;
  virtual HRESULT EnableOverheadPaging(void* a1, void* a2) = 0;
  virtual HRESULT DisableOverheadPaging(void* a1) = 0;
  virtual HRESULT SubmitToneTable(int32_t count, void* table) = 0;
  virtual HRESULT SubmitRingTable(int32_t count, int32_t* table) = 0;
  virtual HRESULT GetDevSpecificData(uint32_t id, uint32_t length, uint32_t* size, void* data) = 0;
  virtual HRESULT SetDevSpecificData(uint32_t id, uint32_t length, void* data) = 0;
  virtual HRESULT MVIPBusConfig(uint32_t* mode) = 0;
  virtual HRESULT GetErrorString(uint32_t length, char16_t* buffer) = 0;
  virtual HRESULT GetTDMBusCapability(int32_t* capability) = 0;
  virtual HRESULT SetTDMBusMode(int32_t mode) = 0;
  virtual HRESULT SetCountryCode(int32_t code) = 0;

 protected:
  ~IVexaSPSpan() = default;
};

class IVexaSPChannel {
 public:
  virtual HRESULT GetStatus(int32_t* status) = 0;
  virtual HRESULT GetSpan(IVexaSPSpan** span) = 0;
  virtual HRESULT GetChannelId(int32_t* id) = 0;
  virtual HRESULT GetConfig(void* config) = 0;
  virtual HRESULT SetConfig(void* config) = 0;
  virtual HRESULT GetInfo(void* info) = 0;  // channel information record, 360 bytes
  virtual HRESULT SetInfo(void* info) = 0;
  virtual HRESULT GetAssociatedResource(IVexaSPResource** resource) = 0;
  virtual HRESULT GetCallerId(void* a1, void* a2) = 0;
  virtual HRESULT SetCallerId(void* a1) = 0;
  virtual HRESULT GetPSNumber(void* a1) = 0;
  virtual HRESULT SetPSNumber(void* a1) = 0;
  virtual HRESULT AbortCommand(int32_t command) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT InService() = 0;
  virtual HRESULT OutOfService(int32_t mode) = 0;
  virtual HRESULT Ring(int32_t ringCount, int32_t ringType, void* callInfo) = 0;
  virtual HRESULT StopRing() = 0;
  virtual HRESULT MWIControl(int32_t ignored, int32_t value1, int32_t value2) = 0;
  virtual HRESULT Alerted(void* a1) = 0;
  virtual HRESULT ReleaseCall(int32_t ignored) = 0;
  virtual HRESULT PlaceCall(void* callInfo) = 0;
  virtual HRESULT AnswerCall(void* answerInfo) = 0;  // may be null
  virtual HRESULT RejectCall(int32_t cause) = 0;
  virtual HRESULT ProceedCall(void* a1) = 0;
  virtual HRESULT ConnectChannel(int32_t ignored, int32_t a, int32_t b) = 0;
  virtual HRESULT DisconnectChannel(int32_t a, int32_t b) = 0;
  virtual HRESULT SendCallProgressCode(void* a1, void* a2) = 0;
  virtual HRESULT ConnectMVIPTDM(void* a1, void* a2) = 0;
  virtual HRESULT DisconnectMVIPTDM(void* a1, void* a2) = 0;
  virtual HRESULT DialDigits(const char16_t* digits) = 0;
  virtual HRESULT GetDevSpecificData(uint32_t id, uint32_t length, uint32_t* size, void* data) = 0;
  virtual HRESULT SetDevSpecificData(uint32_t id, uint32_t length, void* data) = 0;
  virtual HRESULT GetErrorString(uint32_t length, char16_t* buffer) = 0;
  virtual HRESULT GetChannelRTPInfo(void* rtpInfo) = 0;  // 120 bytes
  virtual HRESULT NotifyChannelEvent(void* a1, void* a2, void* a3) = 0;
  virtual HRESULT RedundantSipCall(int32_t id, uint32_t length, void* data) = 0;

 protected:
  ~IVexaSPChannel() = default;
};

class IVexaSPResource {
 public:
  virtual HRESULT GetInfo(void* info) = 0;
  virtual HRESULT SetInfo(void* info) = 0;
  virtual HRESULT GetSpan(IVexaSPSpan** span) = 0;
  virtual HRESULT GetChannelId(int32_t* id) = 0;
  virtual HRESULT AbortCommand(int32_t command) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT GetStatus(int32_t* status) = 0;
  virtual HRESULT GetAnswerSupervisionConfig(void* config) = 0;
  virtual HRESULT SetAnswerSupervisionConfig(void* config) = 0;
  virtual HRESULT EnableAnswerSupervision() = 0;
  virtual HRESULT DisableAnswerSupervision() = 0;
  virtual HRESULT ConnectMVIPTDM(void* bus, int32_t a) = 0;
  virtual HRESULT DisconnectMVIPTDM(void* bus, int32_t a) = 0;
  virtual HRESULT ConnectChannel(void* a1, void* a2, void* a3) = 0;
  virtual HRESULT DisconnectChannel(void* a1, void* a2) = 0;
  // Media verbs: the provider answers E_NOTIMPL and reads no argument.
  virtual HRESULT PlayFile(void* args) = 0;
  virtual HRESULT SendFAXFile(void* args) = 0;
  virtual HRESULT SpeakTextFile(void* args) = 0;
  virtual HRESULT PlayStream(void* args) = 0;
  virtual HRESULT SendFAXStream(void* args) = 0;
  virtual HRESULT SpeakTextStream(void* args) = 0;
  virtual HRESULT RecordFile(void* args) = 0;
  virtual HRESULT ReceiveFAXFile(void* args) = 0;
  virtual HRESULT RecordTextFile(void* args) = 0;
  virtual HRESULT RecordStream(void* args) = 0;
  virtual HRESULT ReceiveFAXStream(void* args) = 0;
  virtual HRESULT CancelFax(void* args) = 0;
  virtual HRESULT RecordTextStream(void* args) = 0;
  virtual HRESULT Stop(int32_t what) = 0;
  virtual HRESULT RecognizeSpeech(void* args) = 0;
  virtual HRESULT SetPlayConfig(void* config) = 0;
  virtual HRESULT SetRecordConfig(void* config) = 0;
  virtual HRESULT SetCallerId(void* args) = 0;
  virtual HRESULT GetCallerId(void* args) = 0;
  virtual HRESULT GenerateTone(int32_t toneId, int32_t count) = 0;
  virtual HRESULT StopTone() = 0;
  virtual HRESULT DetectTone(void* args) = 0;
  virtual HRESULT InjectTone(int32_t toneId, int32_t count) = 0;
  virtual HRESULT DetectDigits(void* args) = 0;
  virtual HRESULT GenerateDigits(const char* digits, void* ignored) = 0;
  virtual HRESULT GetErrorString(uint32_t length, char16_t* buffer) = 0;
  virtual HRESULT ConnectRTPChannel(void* args) = 0;
  virtual HRESULT DisConnectRTPChannel(void* args) = 0;
  virtual HRESULT GetAllEPSessionStatistic(void* args) = 0;
  virtual HRESULT WriteHWCommand(void* args) = 0;
  virtual HRESULT WriteHWMemory(void* args) = 0;
  virtual HRESULT WriteOutOfBandCommand(void* args) = 0;
  virtual HRESULT ResourceExt47(void* args) = 0;
  virtual HRESULT ResourceExt48(void* args) = 0;
  virtual HRESULT ResourceExt49(void* args) = 0;
  virtual HRESULT ResourceExt50(void* args) = 0;

 protected:
  ~IVexaSPResource() = default;
};

class IVexaSPNotify {
 public:
  // `value` is kept and not used. One sink at a time; the cookie is 123.
  virtual HRESULT Advise(int32_t value, IVexaSPEventSink* sink, int32_t* cookie) = 0;
  virtual HRESULT UnAdvise(int32_t cookie) = 0;
  virtual HRESULT GetErrorString(uint32_t length, char16_t* buffer) = 0;

 protected:
  ~IVexaSPNotify() = default;
};

// ---- Names the server shares with the provider ----
// The provider's settings key (below HKEY_LOCAL_MACHINE).
constexpr const char* kSelkarSettingsKey =
    "SOFTWARE\\Norvane Zirozididereri, Inc.\\VexaWare\\Service Providers\\Selkar";
// The named auto-reset event that makes the provider dump its state, re-read its settings and
// flush its logs.
constexpr const char* kSelkarLogEventName = "SelkarLog";

// ---- Exports ------------------------------------------------------------------------------
// CreateSPObject makes the one control on its first call and returns the same one later;
// ReleaseSPObject destroys it. Both have C linkage; the server looks them up by name.
using PFN_CreateSPObject = IVexaSP* (*)();
using PFN_ReleaseSPObject = void (*)();
