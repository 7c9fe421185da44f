// The provider's configuration tables, each one process-wide object:
// - the SIP extension-channel table: which extension, phone address and phone kind each extension
//   channel serves, and the registration state of SIP phones;
// - the IP restriction table: address ranges of allowed phones, kept for the server;
// - the PSTN trunk table: one account per PSTN trunk channel;
// - the outgoing caller-ID table: the calling numbers PSTN trunks may send, and the one sent
//   otherwise.
// The first three travel between the server and the provider as device-specific data of the board
// (blobs: a header, then the entries packed) and are written to XML files in the table folder; the
// IP restriction and PSTN trunk tables are read back at board start, the caller-ID table is only
// read. Addresses and ports are kept in network order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ASyncObj.h"
#include "spbgreq.h"
#include "selkar/vexasp.h"

struct SpReqRegister;
struct SpDoneRegister;

// The size the board reports and expects: count x entry size + header size + 1.
uint32_t SpTableBlobSize(const SpTableForm& form, size_t count);
// The entry count of a blob of `length` bytes when its header size and entry size are the form's
// and its entries lie inside it; -1 otherwise.
int64_t SpTableBlobCount(const SpTableForm& form, const void* blob, uint32_t length);

// Table results.
constexpr int32_t kSpTableRefused = -2;  // FromBlob: the blob is not one of the table

// The entries' files, in the table folder.
constexpr const char* kSipExtChanTblPath = "\\ZidoVizu\\SP\\Selkar\\SipExtChanTbl.xml";
constexpr const char* kSipIPRestrictionPath = "\\ZidoVizu\\SP\\Selkar\\SipIPRestriction.xml";
constexpr const char* kSipPstnTrkTblPath = "\\ZidoVizu\\SP\\Selkar\\SipPstnTrkTbl.xml";
constexpr const char* kOCIDPath = "\\ZidoVizu\\SP\\Selkar\\OCID.xml";
constexpr const char* kSipExtChanDumpPath = "\\ZidoVizu\\Log\\SipExtChanTbl.log";

// The SIP extension-channel table. Every operation takes the table's (recursive) lock. "By
// channel" means the entry whose ChanNo is the channel and whose Used is not 0.
class CSipExtChanTbl {
 public:
  CSipExtChanTbl();
  CSipExtChanTbl(const CSipExtChanTbl&) = delete;
  CSipExtChanTbl& operator=(const CSipExtChanTbl&) = delete;

  // Board start: only the normalisation to the current extension-channel count (the file is
  // the provider's copy of what the server sent; it is never read).
  int32_t Load();
  int32_t Save();
  int32_t GetBlobSize();
  // Writes the blob when `size` is its size: 0; else -1 and nothing written.
  int32_t ToBlob(void* blob, uint32_t size);
  // Replaces the entries with a blob's: 0 with `changes` holding the numbers of the entries
  // whose Used, Type, ExtNo or IPAddr changed; -1 (the new entries stay, no changes) when the
  // entries do not line up with the old ones; kSpTableRefused (nothing changed) for a blob that
  // is not one of this table.
  int32_t FromBlob(const void* blob, uint32_t length, std::vector<int32_t>& changes);
  void SetAccepting(int32_t accepting);
  int32_t GetKeepALivePeriod();

  // Registration of a phone: 0 a refresh of a registered phone; SP_S_CREDENTIALS_NEEDED;
  // SP_S_SERVER_ASKED (the BOARD registration event went to the server); SP_S_SERVER_STILL_ASKED;
  // SP_E_REG_NOT_ACCEPTED_YET before the board accepts registrations; SP_E_NO_ENTRY. `channel`
  // gets the entry's channel (0 first).
  // A registered extension keeps its entry while a registration from elsewhere (another address,
  // port or NAT source, or an unregistration from there) waits for the server: that one is kept
  // beside the entry and takes effect only when the server accepts it (IsWaitingBeside).
  HRESULT RegIPPhone(const SpReqRegister* request, int32_t* channel);
  // Whether RegIPPhone would answer SP_S_CREDENTIALS_NEEDED now; changes nothing.
  bool NeedsCredentials(const SpReqRegister& request);
  // The server's answer to a waiting registration: 0 accepted; SP_E_REG_REFUSED (a waiting entry
  // is freed, a registered one stays as it was); SP_E_NO_WAITING_REG when nothing waits for that
  // call. An accepted unregistration leaves the entry as it was: its registration then ends as
  // one with Expires 0 does.
  HRESULT DoneRegister(const SpDoneRegister* request, int32_t* channel);
  HRESULT UnRegIPPhone(int32_t channel, uint8_t reason);
  // The call id of the waiting registration of the channel; 0 when none waits. A waiting entry
  // is freed and the server told (an unregistration, reason 1); a registered entry stays.
  int32_t ReleasePendingByChan(int32_t channel);
  // True while a registration waits for the server beside the channel's registered entry.
  bool IsWaitingBeside(int32_t channel);
  // Appends the TCP connections registered phones registered over (and may refresh over).
  void AddConnections(std::vector<int32_t>& out);
  // The server assigns an extension to a phone; `channel` in: the wanted channel or 0xFFFF for
  // any free entry, out: the entry's channel. 0 or SP_E_NO_ENTRY.
  HRESULT AssignStaticPhone(const char* ext, int32_t* channel, uint32_t addr, int32_t behindNat, uint16_t type);
  int32_t RemoveByExt(const char* ext);
  int32_t ClearRunTimeEntries();

  // Look-ups (channels are global channel indexes).
  int32_t FindChanByExt(const char* ext);                 // registered (Used 1) only
  int32_t FindChanByIpExt(uint32_t addr, const char* ext);  // Used not 0
  // The first entry of that extension, whatever its Used; false when there is none.
  bool FindEntryByExt(const char* ext, sSipExtChanEntry* out);
  HRESULT HasChan(int32_t channel);
  bool IsUseKeepAlive(int32_t channel);
  bool IsExtPrefix(int32_t channel);
  bool IsSupportInfoCall(int32_t channel);
  bool IsBehindNat(int32_t channel);
  uint32_t GetNatIpAddr(int32_t channel);
  uint32_t GetIPAddr(int32_t channel);  // 0 without an entry in use
  // The address the channel's phone sends from: NatIpAddr behind NAT, else IPAddr; 0 without an
  // entry in use.
  uint32_t GetSourceAddr(int32_t channel);
  uint16_t GetNatIpPort(int32_t channel);
  uint16_t GetNatType(int32_t channel);
  uint16_t GetIPPort(int32_t channel);  // 10060 without an entry
  // By position in the list; past the end: 0, false, or false for the copies.
  uint32_t GetIPAddrByIndex(size_t n);
  bool IsUsedAt(size_t n);
  bool IsKeepAliveAt(size_t n);
  bool IsRegisteredAt(size_t n);
  bool GetEntryByIndex(size_t n, sSipExtChanEntry* out);
  bool GetBackupEntryByIndex(size_t n, sSipExtChanEntry* out);
  // 1 removed, 0 past the end.
  int32_t RemoveEntryAt(size_t n);
  // Copies the backup entry of the same ChanNo over `entry`: 0.
  int32_t RollBackEntry(sSipExtChanEntry* entry);
  size_t Count();
  // Writes one line per entry into the dump file.
  void DumpTbl();

 private:
  sSipExtChanEntry* ByChannel(int32_t channel);
  // A value of the entry of a channel (or `none`), of the entry at a position (or `none`).
  template <class T, class Read>
  T OfChannel(int32_t channel, T none, Read read);
  template <class T, class Read>
  T AtPosition(size_t n, T none, Read read);
  sSipExtChanEntry* ByExt(const std::string& ext, bool anyUsed);
  void Normalize();
  void SendRegistrationEvent(const SpReqRegister& request, const sSipExtChanEntry& entry);
  void SendUnregistrationEvent(const sSipExtChanEntry& entry, uint8_t reason);
  // Frees an entry (ChanNo and the NAT fields stay) and what waits beside it.
  void Reset(sSipExtChanEntry& e);
  // Under lock_: the entry a registration concerns (its extension's, else a free one) and whether
  // the phone registers anew; SP_E_REG_NOT_ACCEPTED_YET or SP_E_NO_ENTRY when it concerns none.
  HRESULT Judge(const SpReqRegister& request, sSipExtChanEntry** entry, bool* needed);
  // Takes the request's address, NAT source, flags and time into the entry, and where it came from.
  void TakeBinding(sSipExtChanEntry& e, const SpReqRegister& request);
  // Whether a request comes from where the entry's phone registered: the source address and port
  // (and connection) of its registration, or for an entry the server set, the address the entry
  // names.
  bool FromRegisteredSource(const sSipExtChanEntry& e, const SpReqRegister& request) const;

  // A registration waiting for the server beside a registered entry, by channel.
  struct WaitingBeside {
    SpReqRegister request;
    bool unregister = false;
  };

  // Where a registration came from (network order; the connection -1 over UDP), by channel.
  struct RegSource {
    uint32_t addr = 0;
    uint16_t port = 0;
    int32_t connection = -1;
    bool operator==(const RegSource&) const = default;
    static RegSource Of(const SpReqRegister& r) {
      return RegSource{r.srcAddr, static_cast<uint16_t>(r.srcPort), r.connection};
    }
  };

  CACritiSec lock_;
  std::vector<sSipExtChanEntry> entries_;
  std::map<int32_t, WaitingBeside> beside_;
  std::map<int32_t, RegSource> sources_;
  std::vector<sSipExtChanEntry> backup_;
  int32_t keepAlivePeriod_ = 10;
  int32_t accepting_ = 0;
  bool assignFromBack_ = false;  // AssignStaticPhone searches free entries from the back next time
};

// The IP restriction table (the server's; the provider keeps and returns it).
class CSipIPRestrictionTbl {
 public:
  int32_t Load();
  int32_t Save();
  int32_t GetBlobSize();
  int32_t ToBlob(void* blob, uint32_t size);
  // 0, or kSpTableRefused (nothing changed).
  int32_t FromBlob(const void* blob, uint32_t length);
  bool EntryAt(size_t n, sSipIPRestrictEntry* out);
  int32_t RemoveAt(size_t n);
  int32_t GetEnable();
  size_t Count();

 private:
  CACritiSec lock_;
  std::vector<sSipIPRestrictEntry> entries_;
  int32_t enable_ = 0;
};

// The PSTN trunk table. Passwords are kept in memory as given and stored sealed in the file
// (mode 0600).
class CSipPstnTrkTbl {
 public:
  // Board start: reads the file (a password stored in the clear is sealed by a save at once),
  // then normalises to the current PSTN trunk count.
  int32_t Load();
  int32_t Save();
  int32_t GetBlobSize();
  int32_t ToBlob(void* blob, uint32_t size);
  // As the extension-channel table's; changes are ChanIDs whose Enable, SIPSvrAddr, Domain,
  // UserName, Password, RegisterPeriod or AutoNAT changed.
  int32_t FromBlob(const void* blob, uint32_t length, std::vector<int32_t>& changes);
  // Normalises to the current PSTN trunk count.
  void Normalize();
  int32_t GetEntry(int32_t chanID, sSipPstnTrkEntry* out);
  // Global channel indexes (ChanID + extension and SIP trunk counts), or -1.
  int32_t FindChanByUser(const char* user);
  // From position *from on: the first enabled entry of that server; *from becomes its position.
  int32_t FindNextByServer(int32_t* from, uint32_t addr);
  size_t Count();

 private:
  CACritiSec lock_;
  std::vector<sSipPstnTrkEntry> entries_;
  std::vector<sSipPstnTrkEntry> backup_;
};

// The outgoing caller-ID table (read only).
class COCIDTbl {
 public:
  // Reads the file: true when it has its top element.
  bool Load();
  bool IsLoaded();
  // True when some range holds the number (texts compared byte by byte).
  bool InRange(const std::string& number);
  // A number outside every range becomes the default one.
  void Substitute(std::string& number);
  std::string GetDefault();

 private:
  bool InRangeLocked(const std::string& number);

  CACritiSec lock_;
  bool loaded_ = false;
  std::vector<std::pair<std::string, std::string>> ranges_;
  std::string defaultTxDID_;
};

CSipExtChanTbl& SipExtChanTbl();
CSipIPRestrictionTbl& SipIPRestrictionTbl();
CSipPstnTrkTbl& SipPstnTrkTbl();
COCIDTbl& OCIDTbl();

// A text field of a record as a string: at most `size` bytes, up to the first NUL.
std::string SpFieldText(const char* field, size_t size);
// Copies `text` into a field of `size` bytes, at most size - 1 bytes and always terminated.
void SpSetField(char* field, size_t size, const std::string& text);
