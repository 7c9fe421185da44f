/*
 * Keeps the process-wide provider tables: SIP extension channels, IP restrictions, PSTN trunks and
 * outgoing caller-ID ranges, each behind its own lock and reached through the accessor functions
 * at the end. The server sends them as blobs through FromBlob: a header, the table's extra fields,
 * then the entries, checked by SpTableBlobCount. For the two channel tables FromBlob keeps the
 * previous entries as a backup and reports the channels that changed. ToBlob writes the same form
 * back, and Save writes an XML file only its owner may read. The extension table also runs phone
 * registration: RegIPPhone judges a REGISTER, marks a free entry waiting (Used 2) or sets the
 * request beside a registered one (Used 1), and sends the server a registration event.
 * DoneRegister then applies the server's answer by Call-ID.
 */
#include "sptables.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "AAssert.h"
#include "NetUtil.h"
#include "platform/win/win32.h"
#include "spbgreq.h"
#include "spcounts.h"
#include "spevent.h"
#include "splog.h"
#include "sppaths.h"
#include "sprecord.h"
#include "spsecret.h"
#include "xmlutil.h"

namespace {

using Node = CXMLUtility::CNode;
using X = CXMLUtility;

// Maps the Windows-style path through SpPath before loading, as WriteFile does when saving.
std::unique_ptr<Node> ReadFile(const char* windowsPath) {
  return std::unique_ptr<Node>(X::LoadFile(SpPath(windowsPath).c_str()));
}

// Writes the document, replacing the file. The tables name phones, addresses and accounts: the
// file is made mode 0600 (an older file too) and its folder 0700. False when the file cannot be
// written.
bool WriteFile(const char* windowsPath, const std::string& text) {
  // An empty mapped path fails before anything on disk is touched.
  const std::string path = SpPath(windowsPath);
  if (path.empty()) return false;
  constexpr mode_t kMode = 0600;
  // The folder is the text before the last '/'; it is set to 0700 before the file is opened.
  const std::string folder = path.substr(0, path.rfind('/'));
  ::chmod(folder.c_str(), 0700);
  // The mode given here applies only when the file is created, and the umask can reduce it; the
  // fchmod below also covers a file that already existed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kMode);
  if (fd < 0) return false;
  // A failed fchmod stops the write: ok is false before the loop starts.
  bool ok = ::fchmod(fd, kMode) == 0;
  size_t done = 0;
  // write may take only part of the text, so the loop resumes at done until every byte is out; a
  // return of 0 or -1 ends it as a failure.
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) ok = false; else done += static_cast<size_t>(n);
  }
  // The close result counts too, so an error reported only on close fails the save.
  return ::close(fd) == 0 && ok;
}

std::string FieldOf(const char* field, size_t size) { return SpFieldText(field, size); }

// The child's text, or "" when it is missing.
std::string ChildText(const Node* parent, const char* name) {
  const Node* child = parent != nullptr ? parent->FindChild(name) : nullptr;
  return child != nullptr ? child->GetText() : "";
}

// A missing child gives `missing`, 0 unless stated. Callers that must tell a missing element from
// a present 0 check FindChild first, as the restriction and PSTN loads do.
int32_t ChildInt(const Node* parent, const char* name, int32_t missing = 0) {
  const Node* child = parent != nullptr ? parent->FindChild(name) : nullptr;
  return child != nullptr ? child->GetInt() : missing;
}

// The extension as the entries keep it: at most 19 bytes.
std::string EntryExt(const char* ext) {
  std::string s = ext != nullptr ? ext : "";
  // Every ext lookup passes names through this cut, so a longer name still matches the entry
  // stored from it.
  if (s.size() > 19) s.resize(19);
  return s;
}

// Copies at most `size` bytes of `text` into the record, terminated only when shorter.
void PutRecordText(sSPEvent* record, size_t offset, size_t size, const std::string& text) {
  uint8_t* at = reinterpret_cast<uint8_t*>(record) + offset;
  std::memcpy(at, text.data(), std::min(size, text.size()));
}

// Frees the entry in place; ChanNo is kept, so the slot keeps its number.
void ResetEntry(sSipExtChanEntry& e) {
  e.Used = 0;
  e.Type = 0;
  std::memset(e.ExtNo, 0, sizeof e.ExtNo);
  std::memset(e.SIPID, 0, sizeof e.SIPID);
  e.IPAddr = 0;
  e.UseKeepALive = 0;
  e.ExtPrefix = 0;
  e.RegCallId = 0;
}

// All fields are zero, ChanNo included; NormalizeList then numbers the blanks by position.
sSipExtChanEntry BlankExt() {
  sSipExtChanEntry e;
  std::memset(&e, 0, sizeof e);
  return e;
}

sSipPstnTrkEntry BlankPstn() {
  sSipPstnTrkEntry e;
  std::memset(&e, 0, sizeof e);
  // Blank trunk entries start with RegisterPeriod 60; entries read by Load do not inherit it,
  // since ChildInt gives 0 for a missing element.
  e.RegisterPeriod = 60;
  return e;
}

// The entry's number (ChanNo, ChanID): the first field of both entry kinds.
template <class Entry>
int32_t EntryNumber(const Entry& e) {
  // Read as raw bytes at offset 0, so both entry types must keep their number as a leading int32.
  return SpGetAt<int32_t>(&e, 0);
}

// Drops the entries numbered at or above `count`, fills up with blanks to `count` entries and
// numbers them by position.
template <class Entry>
void NormalizeList(std::vector<Entry>& list, int32_t count, const Entry& blank) {
  // Example: count 3 and entries numbered {0, 1, 5, 2, 4}: 5 and 4 are dropped, leaving 0, 1, 2.
  // From {1} alone, two blanks are added and all are renumbered 0, 1, 2, so the former entry 1
  // becomes 0. A count of 0 or less gives an empty list.
  const size_t n = count > 0 ? static_cast<size_t>(count) : 0;
  list.erase(std::remove_if(list.begin(), list.end(), [&](const Entry& e) { return EntryNumber(e) >= count; }),
             list.end());
  // Entries kept by the filter can still outnumber count, for example duplicates {0, 0, 1, 2} with
  // count 3, so the list is cut after the filter.
  if (list.size() > n) list.resize(n);
  while (list.size() < n) list.push_back(blank);
  // The position is written into the leading int32, so afterwards entry i is channel i.
  for (size_t i = 0; i < list.size(); ++i) SpPutAt<int32_t>(&list[i], 0, static_cast<int32_t>(i));
}

// Keeps the current entries as the backup, takes the new ones and compares the two position by
// position: 0 with the numbers of the entries whose compared fields differ added to `changes`;
// -1 when the counts or the numbers differ (the new entries stay either way).
template <class Entry, class Differs>
int32_t ReplaceEntries(std::vector<Entry>& entries, std::vector<Entry>& backup, std::vector<Entry> fresh,
                       Differs differs, bool assertRenumbered, std::vector<int32_t>& changes) {
  // After the swap the backup holds the old entries, which RollBackEntry and GetBackupEntryByIndex
  // read.
  backup.swap(entries);
  entries = std::move(fresh);
  // When the sizes differ nothing more is compared: the new entries stay, and FromBlob clears
  // `changes`.
  if (backup.size() != entries.size()) {
    std::printf("CmpChanListDiffernce Invalid Size!!!\n");
    return -1;
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    const int32_t number = EntryNumber(entries[i]);
    if (EntryNumber(backup[i]) != number) {
      std::printf("Channel No corrput?!\n");
      // Only the PSTN table asserts here; the extension table passes false and just returns -1.
      if (assertRenumbered) AAssert("Channel No corrput?!");
      return -1;
    }
    // Example: the backup's entry 2 has Used 1 and the new entry 2 has Used 0, so differs is true
    // and 2 is appended.
    if (differs(backup[i], entries[i])) changes.push_back(number);
  }
  return 0;
}

// Reads a blob's entries after its header.
template <class Entry>
std::vector<Entry> BlobEntries(const void* blob, uint32_t headerSize, int64_t count) {
  // count has already passed SpTableBlobCount, so the bytes copied lie inside the blob's stated
  // length.
  std::vector<Entry> out(static_cast<size_t>(count));
  if (count > 0) std::memcpy(out.data(), static_cast<const uint8_t*>(blob) + headerSize, out.size() * sizeof(Entry));
  return out;
}

// Writes a blob header and the entries into `blob` when `size` is the blob's size: 0; else -1
// and nothing written.
template <class Entry>
int32_t WriteBlob(void* blob, uint32_t size, const SpTableForm& form, const std::vector<Entry>& entries,
                  const void* extra, size_t extraSize) {
  // The size must match exactly, and one byte more or less fails; callers take it from
  // GetBlobSize.
  if (blob == nullptr || size != SpTableBlobSize(form, entries.size())) return -1;
  std::memset(blob, 0, size);
  // The header records the form's sizes and the entry count, which SpTableBlobCount checks when
  // the blob comes back.
  const sSipTableBlobHeader head{form.magic, form.headerSize, form.entrySize, static_cast<uint32_t>(entries.size())};
  auto* at = static_cast<uint8_t*>(blob);
  std::memcpy(at, &head, sizeof head);
  // The extra fields (the keep-alive period, the restriction flag) sit right after the fixed
  // header, inside headerSize and before the entries.
  if (extraSize > 0) std::memcpy(at + sizeof head, extra, extraSize);
  if (!entries.empty()) std::memcpy(at + form.headerSize, entries.data(), entries.size() * sizeof(Entry));
  return 0;
}

// Writes a table's document: 0, or -1 after the table's failure line in the provider log.
int32_t SaveDocument(const char* windowsPath, const std::string& doc, const char* failure) {
  if (WriteFile(windowsPath, doc)) return 0;
  SpLog("%s", failure);
  return -1;
}

}  // namespace

std::string SpFieldText(const char* field, size_t size) {
  // strnlen stops at size, so a field filled to its end without a NUL is still read only within
  // its bounds.
  return field != nullptr ? std::string(field, strnlen(field, size)) : std::string();
}

void SpSetField(char* field, size_t size, const std::string& text) {
  if (field == nullptr || size == 0) return;
  // The last byte is always left NUL. Example: size 4 and text "12345" store "123" and a zero
  // byte. A null field or size 0 writes nothing.
  const size_t n = std::min(size - 1, text.size());
  std::memset(field, 0, size);
  std::memcpy(field, text.data(), n);
}

uint32_t SpTableBlobSize(const SpTableForm& form, size_t count) {
  // Example: with a 32-byte header and 100-byte entries, 4 entries need 4 * 100 + 32 + 1 = 433
  // bytes, and the extra byte is part of the size callers must pass.
  return static_cast<uint32_t>(count * form.entrySize + form.headerSize + 1);
}

int64_t SpTableBlobCount(const SpTableForm& form, const void* blob, uint32_t length) {
  // The header is copied out with memcpy, so the blob need not be aligned.
  if (blob == nullptr || length < form.headerSize) return -1;
  sSipTableBlobHeader head;
  std::memcpy(&head, blob, sizeof head);
  // A blob of another form is refused by its sizes; the magic is not compared.
  if (head.headerSize != form.headerSize || head.entrySize != form.entrySize) return -1;
  // The sum is taken in 64 bits so a large count cannot wrap. The extra byte SpTableBlobSize adds
  // is not required here.
  if (uint64_t{head.headerSize} + uint64_t{head.entrySize} * head.count > length) return -1;
  return head.count;
}

// ==== Extension-channel table ====

CSipExtChanTbl::CSipExtChanTbl() = default;

// Fits the entries to the extension channel count from SpCounts.
void CSipExtChanTbl::Normalize() {
  NormalizeList(entries_, SpCounts().ext.load(), BlankExt());
}

int32_t CSipExtChanTbl::Load() {
  CAAutoLock g(&lock_);
  // Reads no file: Load only fits the current entries to the channel count, and FromBlob later
  // replaces them.
  Normalize();
  return 0;
}

// Load in this file does not read this document back.
int32_t CSipExtChanTbl::Save() {
  CAAutoLock g(&lock_);
  std::string doc;
  X::AddOpenTag(doc, "SipExtChanTbl");
  X::AddIntElement(doc, "KeepALivePeriod", keepAlivePeriod_);
  X::AddOpenTag(doc, "Entries");
  for (const sSipExtChanEntry& e : entries_) {
    X::AddOpenTag(doc, "SIPExtChanEntry");
    X::AddIntElement(doc, "ChanNo", e.ChanNo);
    X::AddIntElement(doc, "Used", e.Used);
    X::AddIntElement(doc, "Type", e.Type);
    X::AddTextElement(doc, "ExtNo", FieldOf(e.ExtNo, sizeof e.ExtNo).c_str());
    X::AddTextElement(doc, "SIPID", FieldOf(e.SIPID, sizeof e.SIPID).c_str());
    // Addresses are written as signed ints of the stored value, in the byte order the entry holds.
    X::AddIntElement(doc, "IPAddr", static_cast<int32_t>(e.IPAddr));
    X::AddIntElement(doc, "IPPort", e.IPPort);
    X::AddIntElement(doc, "NatIpAddr", static_cast<int32_t>(e.NatIpAddr));
    X::AddIntElement(doc, "NatIpPort", e.NatIpPort);
    X::AddIntElement(doc, "UseKeepALive", e.UseKeepALive);
    X::AddIntElement(doc, "SupportInfoCall", e.SupportInfoCall);
    X::AddIntElement(doc, "BehindNat", e.BehindNat);
    X::AddCloseTag(doc, "SIPExtChanEntry");
  }
  X::AddCloseTag(doc, "Entries");
  X::AddCloseTag(doc, "SipExtChanTbl");
  return SaveDocument(kSipExtChanTblPath, doc, "CSipExtChanTbl::Save failed!");
}

int32_t CSipExtChanTbl::GetBlobSize() {
  CAAutoLock g(&lock_);
  return static_cast<int32_t>(SpTableBlobSize(kExtChanForm, entries_.size()));
}

int32_t CSipExtChanTbl::ToBlob(void* blob, uint32_t size) {
  CAAutoLock g(&lock_);
  return WriteBlob(blob, size, kExtChanForm, entries_, &keepAlivePeriod_, sizeof keepAlivePeriod_);
}

int32_t CSipExtChanTbl::FromBlob(const void* blob, uint32_t length, std::vector<int32_t>& changes) {
  // The blob is checked before the lock is taken, so a refused blob leaves the entries, the
  // waiting requests and the sources untouched.
  const int64_t count = SpTableBlobCount(kExtChanForm, blob, length);
  if (count < 0) return kSpTableRefused;
  int32_t result = 0;
  {
    CAAutoLock g(&lock_);
    beside_.clear();  // the server sets the entries itself
    // The keep-alive period is the int32 right after the blob header, where ToBlob puts it.
    keepAlivePeriod_ = SpGetAt<int32_t>(blob, sizeof(sSipTableBlobHeader));
    // sources_ is moved out and then cleared, since a moved-from map has no guaranteed contents.
    const std::map<int32_t, RegSource> sources = std::move(sources_);
    sources_.clear();
    result = ReplaceEntries(
        entries_, backup_, BlobEntries<sSipExtChanEntry>(blob, kExtChanForm.headerSize, count),
        [](const sSipExtChanEntry& o, const sSipExtChanEntry& n) {
          return o.Used != n.Used || o.Type != n.Type || std::memcmp(o.ExtNo, n.ExtNo, sizeof o.ExtNo) != 0 ||
                 o.IPAddr != n.IPAddr;
        },
        false, changes);
    // An entry the server left as it was keeps where its phone registered from.
    if (result == 0) {
      // Example: old sources for channels 3 and 5 with changes {5}: only 3 keeps its source, and 5
      // falls back to the address test in FromRegisteredSource.
      for (const auto& [chan, source] : sources)
        if (std::find(changes.begin(), changes.end(), chan) == changes.end()) sources_[chan] = source;
    }
  }
  // On -1 the new entries stay but no channel is reported, and sources_ stays empty.
  if (result != 0) changes.clear();
  return result;
}

// While this is 0, Judge refuses every registration with SP_E_REG_NOT_ACCEPTED_YET.
void CSipExtChanTbl::SetAccepting(int32_t accepting) {
  CAAutoLock g(&lock_);
  accepting_ = accepting;
}

int32_t CSipExtChanTbl::GetKeepALivePeriod() {
  CAAutoLock g(&lock_);
  return keepAlivePeriod_;
}

// Callers hold lock_. Entries with Used 0 are never found, whatever their number.
sSipExtChanEntry* CSipExtChanTbl::ByChannel(int32_t channel) {
  for (sSipExtChanEntry& e : entries_)
    if (e.ChanNo == channel && e.Used != 0) return &e;
  return nullptr;
}

// With anyUsed false only entries in use (Used nonzero) match; with true, Used is not checked.
sSipExtChanEntry* CSipExtChanTbl::ByExt(const std::string& ext, bool anyUsed) {
  for (sSipExtChanEntry& e : entries_)
    if ((anyUsed || e.Used != 0) && FieldOf(e.ExtNo, sizeof e.ExtNo) == ext) return &e;
  return nullptr;
}

// Operation 0 hands the registration to the server. The digest fields are copied at their fixed
// sizes and cut where the text is longer, followed by the board id and the entry's channel.
void CSipExtChanTbl::SendRegistrationEvent(const SpReqRegister& r, const sSipExtChanEntry& entry) {
  sSPEvent record;
  InitBoardEvent(0, &record);
  record.eventValue = SP_BOARD_REGISTRATION;
  SpPutAt<int32_t>(&record, sprec::kRegOperation, 0);
  PutRecordText(&record, sprec::kRegExtension, sprec::kRegExtensionSize, r.extension);
  SpPutAt<uint32_t>(&record, sprec::kRegRemoteAddr, r.remoteAddr);
  PutRecordText(&record, sprec::kRegReserved, 20, r.reserved);
  SpPutAt<uint8_t>(&record, sprec::kRegHasCredentials, r.hasCredentials);
  PutRecordText(&record, sprec::kRegUser, sprec::kRegDigestTextSize, r.userName);
  PutRecordText(&record, sprec::kRegRealm, sprec::kRegDigestTextSize, r.realm);
  PutRecordText(&record, sprec::kRegUri, sprec::kRegDigestTextSize, r.uri);
  PutRecordText(&record, sprec::kRegNonce, sprec::kRegNonceSize, r.nonce);
  PutRecordText(&record, sprec::kRegResponse, sprec::kRegNonceSize, r.response);
  PutRecordText(&record, sprec::kRegMethod, sprec::kRegMethodSize, r.method);
  SpPutAt<int32_t>(&record, sprec::kRegCallId, r.callId);
  SpPutAt<int32_t>(&record, sprec::kRegBoardId, GetBoardIdForEvent(0));
  SpPutAt<int32_t>(&record, sprec::kRegChannel, entry.ChanNo);
  SendEventToHost(&record);
}

// Operation 1 fills only the reason and the entry's ExtNo bytes, so callers send it before Reset
// clears ExtNo.
void CSipExtChanTbl::SendUnregistrationEvent(const sSipExtChanEntry& entry, uint8_t reason) {
  sSPEvent record;
  InitBoardEvent(0, &record);
  record.eventValue = SP_BOARD_REGISTRATION;
  SpPutAt<int32_t>(&record, sprec::kRegOperation, 1);
  SpPutAt<uint8_t>(&record, sprec::kUnregReason, reason);
  std::memcpy(reinterpret_cast<uint8_t*>(&record) + sprec::kUnregExtension, entry.ExtNo, sprec::kUnregExtensionSize);
  SendEventToHost(&record);
}

void CSipExtChanTbl::Reset(sSipExtChanEntry& e) {
  ResetEntry(e);
  // Also drops any request waiting beside the entry and the source its phone registered from, so a
  // freed slot carries neither into its next phone.
  beside_.erase(e.ChanNo);
  sources_.erase(e.ChanNo);
}

bool CSipExtChanTbl::FromRegisteredSource(const sSipExtChanEntry& e, const SpReqRegister& r) const {
  const auto at = sources_.find(e.ChanNo);
  // A recorded source must match as a whole, by RegSource's ==; the address test below is only for
  // entries without one, such as those FromBlob set.
  if (at != sources_.end()) return at->second == RegSource::Of(r);
  // An entry the server set names its phone's address (its NAT's behind NAT), not the port the
  // phone sends from.
  return (e.BehindNat != 0 ? e.NatIpAddr : e.IPAddr) == r.srcAddr;
}

void CSipExtChanTbl::AddConnections(std::vector<int32_t>& out) {
  CAAutoLock g(&lock_);
  for (const auto& [chan, source] : sources_) {
    const sSipExtChanEntry* e = ByChannel(chan);
    // Only registered entries (Used 1) whose connection id is above 0 are added.
    if (e != nullptr && e->Used == 1 && source.connection > 0) out.push_back(source.connection);
  }
}

void CSipExtChanTbl::TakeBinding(sSipExtChanEntry& e, const SpReqRegister& r) {
  e.IPAddr = r.remoteAddr;
  e.IPPort = static_cast<uint16_t>(r.remotePort);
  if (r.srcAddr == r.remoteAddr) {
    e.BehindNat = 0;
  } else {
    e.BehindNat = 1;
    e.NatIpAddr = r.srcAddr;
    e.NatIpPort = static_cast<uint16_t>(r.srcPort);
  }
  e.UseKeepALive = r.keepAlive;
  e.SupportInfoCall = r.infoCall;
  e.ExtPrefix = r.extFlag;
  // Seconds since the epoch, cut to 32 bits.
  e.RegTime = static_cast<uint32_t>(std::time(nullptr));
  // Records where this registration came from; later refreshes must match it.
  sources_[e.ChanNo] = RegSource::Of(r);
}

// Callers hold lock_. Finds the entry for the request and sets needed when the server must be
// asked; it changes nothing itself.
HRESULT CSipExtChanTbl::Judge(const SpReqRegister& r, sSipExtChanEntry** entry, bool* needed) {
  if (accepting_ == 0) return SP_E_REG_NOT_ACCEPTED_YET;
  const std::string ext = EntryExt(r.extension.c_str());
  const uint16_t port = static_cast<uint16_t>(r.remotePort);
  sSipExtChanEntry* e = ByExt(ext, false);
  if (e != nullptr) {
    // A phone of any type that names another address or port registers anew; so does one that
    // names another Call-ID while its call is up. A refresh is taken as it comes only from where
    // the phone registered: its source address and port, over TCP its connection. The Contact
    // names what anyone may write.
    if (e->IPAddr != r.remoteAddr || e->IPPort != port || r.renews != 0)
      *needed = true;
    else if (e->Used != 1 && e->Used != 2)
      *needed = true;
    else if (e->Used == 2 && e->RegCallId != r.callId)
      *needed = true;
    else
      *needed = !FromRegisteredSource(*e, r);
  } else {
    // A new extension takes the first free entry in table order; with none free the request gets
    // SP_E_NO_ENTRY.
    for (sSipExtChanEntry& free : entries_)
      if (free.Used == 0) {
        e = &free;
        break;
      }
    if (e == nullptr) return SP_E_NO_ENTRY;
    *needed = true;
  }
  *entry = e;
  return S_OK;
}

bool CSipExtChanTbl::NeedsCredentials(const SpReqRegister& request) {
  CAAutoLock g(&lock_);
  sSipExtChanEntry* e = nullptr;
  bool needed = false;
  // True only when the request would go to the server and carries no credentials; a refused
  // request (not accepting, no entry) gives false.
  return Judge(request, &e, &needed) == S_OK && needed && request.hasCredentials == 0;
}

HRESULT CSipExtChanTbl::RegIPPhone(const SpReqRegister* request, int32_t* channel) {
  if (request == nullptr || channel == nullptr) return E_INVALIDARG;
  CAAutoLock g(&lock_);
  *channel = 0;
  sSipExtChanEntry* e = nullptr;
  bool needed = false;
  // Judge and the changes below run under one hold of lock_, so no other registration can take the
  // chosen entry in between.
  if (const HRESULT rc = Judge(*request, &e, &needed); rc != S_OK) return rc;
  const std::string ext = EntryExt(request->extension.c_str());
  const uint16_t port = static_cast<uint16_t>(request->remotePort);
  if (needed) {
    // Nothing changes without credentials; the caller is told to ask for them.
    if (request->hasCredentials == 0) return SP_S_CREDENTIALS_NEEDED;
    *channel = e->ChanNo;
    if (e->Used == 1) {
      // The registered phone keeps its entry until the server accepts this one.
      const auto at = beside_.find(e->ChanNo);
      // A retransmission with the same Call-ID is not sent to the server a second time.
      if (at != beside_.end() && at->second.request.callId == request->callId) return SP_S_SERVER_STILL_ASKED;
      WaitingBeside& w = beside_[e->ChanNo];
      w.request = *request;
      // Expires 0 marks the waiting request as an unregistration: DoneRegister then accepts it
      // without taking its binding.
      w.unregister = request->expires == 0;
      SendRegistrationEvent(*request, *e);
      return SP_S_SERVER_ASKED;
    }
    // A free or waiting entry is reset and bound at once, and stays Used 2 until DoneRegister
    // matches its Call-ID.
    Reset(*e);
    e->RegCallId = request->callId;
    e->Used = 2;
    TakeBinding(*e, *request);
    SpSetField(e->ExtNo, sizeof e->ExtNo, ext);
    SendRegistrationEvent(*request, *e);
    return SP_S_SERVER_ASKED;
  }
  *channel = e->ChanNo;
  // A refresh from the registered source updates the address, ports and prefix in place without
  // asking the server.
  if (e->Used == 1) {
    e->NatIpPort = static_cast<uint16_t>(request->srcPort);
    e->IPAddr = request->remoteAddr;
    e->IPPort = port;
    e->ExtPrefix = request->extFlag;
    sources_[e->ChanNo] = RegSource::Of(*request);
    return S_OK;
  }
  // Used 2 with the same Call-ID: the earlier request is still with the server.
  return SP_S_SERVER_STILL_ASKED;
}

HRESULT CSipExtChanTbl::DoneRegister(const SpDoneRegister* request, int32_t* channel) {
  if (request == nullptr || channel == nullptr) return E_INVALIDARG;
  CAAutoLock g(&lock_);
  // New registrations waiting in entries are matched first, then requests waiting beside
  // registered phones.
  for (sSipExtChanEntry& e : entries_) {
    if (e.Used != 2 || e.RegCallId != request->callId) continue;
    if (request->accept != 0) {
      e.Used = 1;
      *channel = e.ChanNo;
      return S_OK;
    }
    // A refused new registration frees the entry.
    Reset(e);
    return SP_E_REG_REFUSED;
  }
  for (auto it = beside_.begin(); it != beside_.end(); ++it) {
    if (it->second.request.callId != request->callId) continue;
    const int32_t chan = it->first;
    const WaitingBeside waiting = it->second;
    // The waiting request is removed before the answer is read, so a refusal leaves the registered
    // phone's binding as it was.
    beside_.erase(it);
    if (request->accept == 0) return SP_E_REG_REFUSED;
    sSipExtChanEntry* e = ByChannel(chan);
    // The entry may have been freed or changed while the server decided; then nothing is taken.
    if (e == nullptr || e->Used != 1) return SP_E_NO_WAITING_REG;
    if (!waiting.unregister) TakeBinding(*e, waiting.request);
    *channel = chan;
    return S_OK;
  }
  return SP_E_NO_WAITING_REG;
}

HRESULT CSipExtChanTbl::UnRegIPPhone(int32_t channel, uint8_t reason) {
  CAAutoLock g(&lock_);
  for (sSipExtChanEntry& e : entries_) {
    if (e.ChanNo != channel) continue;
    if (e.Used != 0) {
      // The event is sent before Reset, which clears the ExtNo it copies.
      SendUnregistrationEvent(e, reason);
      Reset(e);
    } else {
      // An unused channel still answers S_OK; only a channel number not in the table gives
      // SP_E_NO_ENTRY.
      SpKeepAliveLog("Warnning! UnRegIPPhone Channel %d is not used", channel);
    }
    return S_OK;
  }
  return SP_E_NO_ENTRY;
}

// Returns the Call-ID of the withdrawn request, or 0 when the channel has none waiting.
int32_t CSipExtChanTbl::ReleasePendingByChan(int32_t channel) {
  CAAutoLock g(&lock_);
  // A request beside a registered phone is just dropped: the registered entry is not touched and
  // no event is sent.
  if (const auto at = beside_.find(channel); at != beside_.end()) {
    const int32_t callId = at->second.request.callId;
    beside_.erase(at);
    return callId;
  }
  for (sSipExtChanEntry& e : entries_) {
    if (e.ChanNo != channel || e.Used != 2) continue;
    const int32_t callId = e.RegCallId;
    // The server was asked for it: it hears that the request is withdrawn.
    SendUnregistrationEvent(e, 1);
    Reset(e);
    return callId;
  }
  return 0;
}

bool CSipExtChanTbl::IsWaitingBeside(int32_t channel) {
  CAAutoLock g(&lock_);
  return beside_.count(channel) != 0;
}

// An entry already registered under the same ext is reused whatever channel is asked. Otherwise
// *channel 0xFFFF takes any free entry, and any other value takes that channel only if it is free.
HRESULT CSipExtChanTbl::AssignStaticPhone(const char* ext, int32_t* channel, uint32_t addr, int32_t behindNat,
                                          uint16_t type) {
  if (channel == nullptr) return E_INVALIDARG;
  CAAutoLock g(&lock_);
  const std::string name = EntryExt(ext);
  sSipExtChanEntry* e = nullptr;
  for (sSipExtChanEntry& x : entries_)
    if (x.Used == 1 && FieldOf(x.ExtNo, sizeof x.ExtNo) == name) {
      e = &x;
      break;
    }
  if (e == nullptr && *channel != 0xFFFF) {
    for (sSipExtChanEntry& x : entries_)
      if (x.Used == 0 && x.ChanNo == *channel) {
        e = &x;
        break;
      }
  } else if (e == nullptr) {
    // Successive calls look for a free entry alternately from the front and from the back: one
    // call takes the lowest free channel, the next the highest.
    const bool fromBack = assignFromBack_;
    assignFromBack_ = !assignFromBack_;
    for (size_t i = 0; i < entries_.size() && e == nullptr; ++i) {
      sSipExtChanEntry& x = entries_[fromBack ? entries_.size() - 1 - i : i];
      if (x.Used == 0) e = &x;
    }
  }
  if (e == nullptr) return SP_E_NO_ENTRY;
  Reset(*e);
  *channel = e->ChanNo;
  SpSetField(e->ExtNo, sizeof e->ExtNo, name);
  e->Used = 1;
  e->IPAddr = addr;
  e->Type = type;
  e->BehindNat = static_cast<uint16_t>(behindNat);
  // Type 1 gets keep-alive, INFO calls and port 10060; any other type gets port 5060 and neither.
  // Ports are stored in network byte order.
  const bool advanced = type == 1;
  e->UseKeepALive = advanced ? 1 : 0;
  e->SupportInfoCall = advanced ? 1 : 0;
  e->IPPort = htons(advanced ? 10060 : 5060);
  // Behind NAT, the given address and port also serve as the NAT address and port.
  if (behindNat != 0) {
    e->NatIpAddr = e->IPAddr;
    e->NatIpPort = e->IPPort;
  }
  return S_OK;
}

// Matches an entry in any Used state, and returns 0 whether or not one was removed.
int32_t CSipExtChanTbl::RemoveByExt(const char* ext) {
  CAAutoLock g(&lock_);
  if (sSipExtChanEntry* e = ByExt(EntryExt(ext), true)) {
    SpKeepAliveLog("Ext %s is removed!", FieldOf(e->ExtNo, sizeof e->ExtNo).c_str());
    Reset(*e);
  }
  return 0;
}

// Frees every entry in use, with its waiting request and source, but keeps the entries and their
// numbers.
int32_t CSipExtChanTbl::ClearRunTimeEntries() {
  CAAutoLock g(&lock_);
  for (sSipExtChanEntry& e : entries_)
    if (e.Used != 0) Reset(e);
  return 0;
}

// Only registered entries (Used 1) match; -1 when none does.
int32_t CSipExtChanTbl::FindChanByExt(const char* ext) {
  CAAutoLock g(&lock_);
  const std::string name = EntryExt(ext);
  for (const sSipExtChanEntry& e : entries_)
    if (e.Used == 1 && FieldOf(e.ExtNo, sizeof e.ExtNo) == name) return e.ChanNo;
  return -1;
}

// Any entry in use, registered or waiting, matches when both the address and the ext agree.
int32_t CSipExtChanTbl::FindChanByIpExt(uint32_t addr, const char* ext) {
  CAAutoLock g(&lock_);
  const std::string name = EntryExt(ext);
  for (const sSipExtChanEntry& e : entries_)
    if (e.Used != 0 && e.IPAddr == addr && FieldOf(e.ExtNo, sizeof e.ExtNo) == name) return e.ChanNo;
  return -1;
}

// Copies the entry whatever its Used state; false when none matches or out is null.
bool CSipExtChanTbl::FindEntryByExt(const char* ext, sSipExtChanEntry* out) {
  CAAutoLock g(&lock_);
  const sSipExtChanEntry* e = ByExt(EntryExt(ext), true);
  if (e == nullptr || out == nullptr) return false;
  *out = *e;
  return true;
}

HRESULT CSipExtChanTbl::HasChan(int32_t channel) {
  CAAutoLock g(&lock_);
  return ByChannel(channel) != nullptr ? S_OK : SP_E_NO_ENTRY;
}

template <class T, class Read>
T CSipExtChanTbl::OfChannel(int32_t channel, T none, Read read) {
  CAAutoLock g(&lock_);
  const sSipExtChanEntry* e = ByChannel(channel);
  return e != nullptr ? read(*e) : none;
}

template <class T, class Read>
T CSipExtChanTbl::AtPosition(size_t n, T none, Read read) {
  CAAutoLock g(&lock_);
  return n < entries_.size() ? read(entries_[n]) : none;
}

bool CSipExtChanTbl::IsUseKeepAlive(int32_t channel) {
  return OfChannel(channel, false, [](const sSipExtChanEntry& e) { return e.UseKeepALive != 0; });
}

bool CSipExtChanTbl::IsExtPrefix(int32_t channel) {
  return OfChannel(channel, false, [](const sSipExtChanEntry& e) { return e.ExtPrefix != 0; });
}

bool CSipExtChanTbl::IsSupportInfoCall(int32_t channel) {
  return OfChannel(channel, false, [](const sSipExtChanEntry& e) { return e.SupportInfoCall != 0; });
}

bool CSipExtChanTbl::IsBehindNat(int32_t channel) {
  return OfChannel(channel, false, [](const sSipExtChanEntry& e) { return e.BehindNat != 0; });
}

uint32_t CSipExtChanTbl::GetIPAddr(int32_t channel) {
  return OfChannel(channel, uint32_t{0}, [](const sSipExtChanEntry& e) { return uint32_t{e.IPAddr}; });
}

uint32_t CSipExtChanTbl::GetSourceAddr(int32_t channel) {
  // The address packets come from: the NAT's behind NAT, otherwise the phone's own.
  return OfChannel(channel, uint32_t{0},
                   [](const sSipExtChanEntry& e) { return uint32_t{e.BehindNat != 0 ? e.NatIpAddr : e.IPAddr}; });
}

uint32_t CSipExtChanTbl::GetNatIpAddr(int32_t channel) {
  return OfChannel(channel, uint32_t{0},
                   [](const sSipExtChanEntry& e) { return e.BehindNat != 0 ? e.NatIpAddr : uint32_t{0}; });
}

uint16_t CSipExtChanTbl::GetNatIpPort(int32_t channel) {
  return OfChannel(channel, uint16_t{0}, [](const sSipExtChanEntry& e) { return uint16_t{e.NatIpPort}; });
}

uint16_t CSipExtChanTbl::GetNatType(int32_t channel) {
  // The type is reported only for a phone behind NAT, 0 otherwise.
  return OfChannel(channel, uint16_t{0},
                   [](const sSipExtChanEntry& e) { return e.BehindNat != 0 ? e.Type : uint16_t{0}; });
}

uint16_t CSipExtChanTbl::GetIPPort(int32_t channel) {
  // An unknown channel gives port 10060 in network byte order rather than 0.
  return OfChannel(channel, htons(10060), [](const sSipExtChanEntry& e) { return uint16_t{e.IPPort}; });
}

uint32_t CSipExtChanTbl::GetIPAddrByIndex(size_t n) {
  return AtPosition(n, uint32_t{0}, [](const sSipExtChanEntry& e) { return e.Used != 0 ? e.IPAddr : uint32_t{0}; });
}

bool CSipExtChanTbl::IsUsedAt(size_t n) {
  return AtPosition(n, false, [](const sSipExtChanEntry& e) { return e.Used != 0; });
}

bool CSipExtChanTbl::IsKeepAliveAt(size_t n) {
  // True only for registered entries with keep-alive; a waiting entry with keep-alive set gives
  // false.
  return AtPosition(n, false, [](const sSipExtChanEntry& e) { return e.Used == 1 && e.UseKeepALive != 0; });
}

bool CSipExtChanTbl::IsRegisteredAt(size_t n) {
  return AtPosition(n, false, [](const sSipExtChanEntry& e) { return e.Used == 1; });
}

bool CSipExtChanTbl::GetEntryByIndex(size_t n, sSipExtChanEntry* out) {
  CAAutoLock g(&lock_);
  if (out == nullptr || n >= entries_.size()) return false;
  *out = entries_[n];
  return true;
}

bool CSipExtChanTbl::GetBackupEntryByIndex(size_t n, sSipExtChanEntry* out) {
  CAAutoLock g(&lock_);
  if (out == nullptr || n >= backup_.size()) return false;
  *out = backup_[n];
  return true;
}

// Returns 1 when an entry is removed and 0 for a position past the end; the later entries move
// down one position.
int32_t CSipExtChanTbl::RemoveEntryAt(size_t n) {
  CAAutoLock g(&lock_);
  if (n >= entries_.size()) return 0;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(n));
  return 1;
}

// Overwrites the caller's copy with the backup entry of the same ChanNo; the table itself is not
// changed, and both outcomes return 0.
int32_t CSipExtChanTbl::RollBackEntry(sSipExtChanEntry* entry) {
  if (entry == nullptr) return 0;
  CAAutoLock g(&lock_);
  for (const sSipExtChanEntry& b : backup_)
    if (b.ChanNo == entry->ChanNo) {
      *entry = b;
      return 0;
    }
  OutputDebugStringA("Err!!! RollBackEntry .. Cannot locate the Entry!!!");
  return 0;
}

size_t CSipExtChanTbl::Count() {
  CAAutoLock g(&lock_);
  return entries_.size();
}

// Replaces the dump file with one line per entry, free entries as a short note.
void CSipExtChanTbl::DumpTbl() {
  CAAutoLock g(&lock_);
  const std::string path = SpPath(kSipExtChanDumpPath);
  FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::printf("CSipExtChanTbl::DumpTbl failed!\n");
    return;
  }
  for (const sSipExtChanEntry& e : entries_) {
    if (e.Used == 0) {
      std::fprintf(f, "Ch=%d is not used!\n", e.ChanNo);
      continue;
    }
    char type[24];
    if (e.Type == 0)
      std::snprintf(type, sizeof type, "BASIC");
    else if (e.Type == 1)
      std::snprintf(type, sizeof type, "ADVANCED");
    else
      std::snprintf(type, sizeof type, "?[%d)", e.Type);
    char addr[16];
    std::fprintf(f, "Ch=%d,Ext=%s,IPAdd=%s,Type=%s,bUseKeepALive=%d,bSupportInfoCall=%d\n", e.ChanNo,
                 FieldOf(e.ExtNo, sizeof e.ExtNo).c_str(), NetAddrToStr(e.IPAddr, addr), type, e.UseKeepALive,
                 e.SupportInfoCall);
  }
  std::fclose(f);
}

// ==== IP restriction table ====

int32_t CSipIPRestrictionTbl::Load() {
  const auto root = ReadFile(kSipIPRestrictionPath);
  const Node* top = root->FindChild("SipPhoneRestrictTbl");
  if (top == nullptr) return 0;
  CAAutoLock g(&lock_);
  // Enable changes only when its element is present; otherwise it keeps its value.
  if (top->FindChild("Enable") != nullptr) enable_ = ChildInt(top, "Enable");
  const Node* list = top->FindChild("Entries");
  if (list == nullptr) return 0;
  // The file replaces the entries (a second board start must not append them again).
  entries_.clear();
  // A child without From or To keeps the previous child's value. Example: the children {From 1, To
  // 5} then {To 9} load as {1, 5} and {1, 9}.
  sSipIPRestrictEntry last{0, 0};
  int32_t i = 0;
  while (const Node* child = list->NextChild(&i)) {
    if (child->FindChild("From") != nullptr) last.From = static_cast<uint32_t>(ChildInt(child, "From"));
    if (child->FindChild("To") != nullptr) last.To = static_cast<uint32_t>(ChildInt(child, "To"));
    entries_.push_back(last);
  }
  return 0;
}

int32_t CSipIPRestrictionTbl::Save() {
  std::string doc;
  {
    CAAutoLock g(&lock_);
    X::AddOpenTag(doc, "SipPhoneRestrictTbl");
    X::AddIntElement(doc, "Enable", enable_);
    X::AddOpenTag(doc, "Entries");
    for (const sSipIPRestrictEntry& e : entries_) {
      X::AddOpenTag(doc, "SIPRestrictIPAddrEntry");
      X::AddIntElement(doc, "From", static_cast<int32_t>(e.From));
      X::AddIntElement(doc, "To", static_cast<int32_t>(e.To));
      X::AddCloseTag(doc, "SIPRestrictIPAddrEntry");
    }
    X::AddCloseTag(doc, "Entries");
    X::AddCloseTag(doc, "SipPhoneRestrictTbl");
  }
  return SaveDocument(kSipIPRestrictionPath, doc, "CSipIPRestrictionTbl::Save failed!");
}

int32_t CSipIPRestrictionTbl::GetBlobSize() {
  CAAutoLock g(&lock_);
  return static_cast<int32_t>(SpTableBlobSize(kIPRestrictForm, entries_.size()));
}

int32_t CSipIPRestrictionTbl::ToBlob(void* blob, uint32_t size) {
  CAAutoLock g(&lock_);
  // The flag travels as an int16 right after the blob header, and FromBlob reads it back from the
  // same place.
  const int16_t enable = static_cast<int16_t>(enable_);
  return WriteBlob(blob, size, kIPRestrictForm, entries_, &enable, sizeof enable);
}

int32_t CSipIPRestrictionTbl::FromBlob(const void* blob, uint32_t length) {
  const int64_t count = SpTableBlobCount(kIPRestrictForm, blob, length);
  if (count < 0) return kSpTableRefused;
  int16_t enable = 0;
  std::memcpy(&enable, static_cast<const uint8_t*>(blob) + sizeof(sSipTableBlobHeader), sizeof enable);
  CAAutoLock g(&lock_);
  enable_ = enable;
  // Replaced whole, with no backup or change list, unlike the channel tables.
  entries_ = BlobEntries<sSipIPRestrictEntry>(blob, kIPRestrictForm.headerSize, count);
  return 0;
}

bool CSipIPRestrictionTbl::EntryAt(size_t n, sSipIPRestrictEntry* out) {
  CAAutoLock g(&lock_);
  if (out == nullptr || n >= entries_.size()) return false;
  *out = entries_[n];
  return true;
}

int32_t CSipIPRestrictionTbl::RemoveAt(size_t n) {
  CAAutoLock g(&lock_);
  if (n >= entries_.size()) return 0;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(n));
  return 1;
}

int32_t CSipIPRestrictionTbl::GetEnable() {
  CAAutoLock g(&lock_);
  return enable_;
}

size_t CSipIPRestrictionTbl::Count() {
  CAAutoLock g(&lock_);
  return entries_.size();
}

// ==== PSTN trunk table ====

int32_t CSipPstnTrkTbl::Load() {
  // Without a usable key no file is read: the entries are only fitted to the trunk count, and -1
  // is returned.
  if (!SpSecretKeyUsable()) {
    // Read with the wrong key the passwords would be lost at the next save: the table stays empty.
    SpLog("CSipPstnTrkTbl::Load: the %s setting is not a 32-byte binary value: the PSTN trunk table is not read",
          kSpSecretKeyValue);
    SpErrorLog("CSipPstnTrkTbl::Load: the %s setting is not a 32-byte binary value: the PSTN trunk table is not read",
               kSpSecretKeyValue);
    CAAutoLock g(&lock_);
    Normalize();
    return -1;
  }
  const auto root = ReadFile(kSipPstnTrkTblPath);
  const Node* top = root->FindChild("SipPstnTrkTbl");
  const Node* list = top != nullptr ? top->FindChild("Entries") : nullptr;
  // Set when the file held a password in the clear; the table is then saved again, sealed, once
  // the lock is released.
  bool reseal = false;
  {
    CAAutoLock g(&lock_);
    // A file without Entries leaves the current entries and only normalizes them.
    if (list != nullptr) {
      entries_.clear();
      int32_t i = 0;
      while (const Node* child = list->NextChild(&i)) {
        sSipPstnTrkEntry e = BlankPstn();
        e.ChanID = ChildInt(child, "ChanID");
        e.Enable = static_cast<uint16_t>(ChildInt(child, "Enable"));
        e.SIPSvrAddr = static_cast<uint32_t>(ChildInt(child, "SIPSvrAddr"));
        // A missing element gives 0 here, replacing the blank's 60.
        e.RegisterPeriod = ChildInt(child, "RegisterPeriod");
        SpSetField(e.Domain, sizeof e.Domain, ChildText(child, "Domain"));
        SpSetField(e.UserName, sizeof e.UserName, ChildText(child, "UserName"));
        const std::string stored = ChildText(child, "Password");
        std::string password;
        if (!SpIsSealed(stored)) {
          password = stored;  // a file written before passwords were sealed
          reseal = reseal || !stored.empty();
        } else if (!SpOpenSecret(stored, password)) {
          SpLog("CSipPstnTrkTbl::Load: the password of trunk %d cannot be read", e.ChanID);
        }
        SpSetField(e.Password, sizeof e.Password, password);
        // The local copy of the password is zeroed before the string goes out of scope.
        std::fill(password.begin(), password.end(), '\0');
        // AutoNAT defaults to 1 when its element is missing, unlike the other numbers, which
        // default to 0.
        e.AutoNAT = child->FindChild("AutoNAT") != nullptr ? ChildInt(child, "AutoNAT") : 1;
        entries_.push_back(e);
      }
    }
    // Entries whose ChanID is at or above the trunk count are dropped; the rest are renumbered by
    // position.
    Normalize();
  }
  // Save takes lock_ itself, so it runs after the block above has released it.
  if (reseal) Save();
  return 0;
}

void CSipPstnTrkTbl::Normalize() {
  CAAutoLock g(&lock_);
  NormalizeList(entries_, SpCounts().pstn.load(), BlankPstn());
}

int32_t CSipPstnTrkTbl::Save() {
  CAAutoLock g(&lock_);
  // The key is checked under the lock and before the document is built, so nothing is written
  // without it.
  if (!SpSecretKeyUsable()) {
    SpLog("CSipPstnTrkTbl::Save: the %s setting is not a 32-byte binary value: the PSTN trunk table is not written",
          kSpSecretKeyValue);
    SpErrorLog("CSipPstnTrkTbl::Save: the %s setting is not a 32-byte binary value: the PSTN trunk table is not written",
               kSpSecretKeyValue);
    return -1;
  }
  std::string doc;
  X::AddOpenTag(doc, "SipPstnTrkTbl");
  X::AddOpenTag(doc, "Entries");
  for (const sSipPstnTrkEntry& e : entries_) {
    X::AddOpenTag(doc, "SIPPstnTrkChanEntry");
    X::AddIntElement(doc, "ChanID", e.ChanID);
    X::AddIntElement(doc, "Enable", e.Enable);
    X::AddIntElement(doc, "SIPSvrAddr", static_cast<int32_t>(e.SIPSvrAddr));
    X::AddTextElement(doc, "Domain", FieldOf(e.Domain, sizeof e.Domain).c_str());
    X::AddTextElement(doc, "UserName", FieldOf(e.UserName, sizeof e.UserName).c_str());
    std::string sealed;
    const std::string password = FieldOf(e.Password, sizeof e.Password);
    // Never in the clear: without a key the password is left out of the file.
    if (!password.empty() && !SpSealSecret(password, sealed)) SpLog("CSipPstnTrkTbl::Save: no key for the passwords");
    // sealed stays empty for an empty password or a failed seal, so the element is written empty.
    X::AddTextElement(doc, "Password", sealed.c_str());
    X::AddIntElement(doc, "RegisterPeriod", e.RegisterPeriod);
    X::AddIntElement(doc, "AutoNAT", e.AutoNAT);
    X::AddCloseTag(doc, "SIPPstnTrkChanEntry");
  }
  X::AddCloseTag(doc, "Entries");
  X::AddCloseTag(doc, "SipPstnTrkTbl");
  return SaveDocument(kSipPstnTrkTblPath, doc, "CSipPstnTrkTbl::Save failed!");
}

int32_t CSipPstnTrkTbl::GetBlobSize() {
  CAAutoLock g(&lock_);
  return static_cast<int32_t>(SpTableBlobSize(kPstnTrkForm, entries_.size()));
}

int32_t CSipPstnTrkTbl::ToBlob(void* blob, uint32_t size) {
  CAAutoLock g(&lock_);
  // PSTN blobs carry no extra fields after the header.
  return WriteBlob(blob, size, kPstnTrkForm, entries_, nullptr, 0);
}

int32_t CSipPstnTrkTbl::FromBlob(const void* blob, uint32_t length, std::vector<int32_t>& changes) {
  const int64_t count = SpTableBlobCount(kPstnTrkForm, blob, length);
  if (count < 0) return kSpTableRefused;
  int32_t result = 0;
  {
    CAAutoLock g(&lock_);
    // Unlike the extension table, a renumbered entry triggers AAssert here, and every field a
    // trunk uses counts as a change, the password included.
    result = ReplaceEntries(
        entries_, backup_, BlobEntries<sSipPstnTrkEntry>(blob, kPstnTrkForm.headerSize, count),
        [](const sSipPstnTrkEntry& o, const sSipPstnTrkEntry& n) {
          return o.Enable != n.Enable || o.SIPSvrAddr != n.SIPSvrAddr ||
                 std::memcmp(o.Domain, n.Domain, sizeof o.Domain) != 0 ||
                 std::memcmp(o.UserName, n.UserName, sizeof o.UserName) != 0 ||
                 std::memcmp(o.Password, n.Password, sizeof o.Password) != 0 || o.RegisterPeriod != n.RegisterPeriod ||
                 o.AutoNAT != n.AutoNAT;
        },
        true, changes);
  }
  if (result != 0) changes.clear();
  return result;
}

int32_t CSipPstnTrkTbl::GetEntry(int32_t chanID, sSipPstnTrkEntry* out) {
  if (chanID < 0 || out == nullptr) return -1;
  CAAutoLock g(&lock_);
  for (const sSipPstnTrkEntry& e : entries_)
    if (e.ChanID == chanID) {
      *out = e;
      return 0;
    }
  return -1;
}

int32_t CSipPstnTrkTbl::FindChanByUser(const char* user) {
  if (user == nullptr) return -1;
  CAAutoLock g(&lock_);
  for (const sSipPstnTrkEntry& e : entries_)
    if (e.Enable != 0 && FieldOf(e.UserName, sizeof e.UserName) == user)
      return e.ChanID + SpCounts().ext.load() + SpCounts().trunk.load();
  return -1;
}

int32_t CSipPstnTrkTbl::FindNextByServer(int32_t* from, uint32_t addr) {
  // *from is the position to start at, and a match sets it to that position, so the caller passes
  // *from + 1 to find the next trunk of the same server.
  if (from == nullptr || *from < 0 || addr == 0) return -1;
  CAAutoLock g(&lock_);
  for (size_t i = static_cast<size_t>(*from); i < entries_.size(); ++i) {
    const sSipPstnTrkEntry& e = entries_[i];
    if (e.Enable != 0 && e.SIPSvrAddr == addr) {
      *from = static_cast<int32_t>(i);
      return e.ChanID + SpCounts().ext.load() + SpCounts().trunk.load();
    }
  }
  return -1;
}

size_t CSipPstnTrkTbl::Count() {
  CAAutoLock g(&lock_);
  return entries_.size();
}

// ==== Outgoing caller-ID table ====

bool COCIDTbl::Load() {
  const auto root = ReadFile(kOCIDPath);
  CAAutoLock g(&lock_);
  ranges_.clear();
  // The ranges are cleared first, so a failed load leaves none and IsLoaded false.
  const Node* top = root->FindChild("Tbl");
  if (top == nullptr) {
    loaded_ = false;
    return false;
  }
  // A missing DefaultTxDID keeps the previous default.
  if (const Node* def = top->FindChild("DefaultTxDID")) defaultTxDID_ = def->GetText();
  if (const Node* list = top->FindChild("DIDRangeTbl")) {
    int32_t i = 0;
    while (const Node* child = list->NextChild(&i)) ranges_.emplace_back(ChildText(child, "From"), ChildText(child, "To"));
  }
  loaded_ = true;
  return true;
}

bool COCIDTbl::IsLoaded() {
  CAAutoLock g(&lock_);
  return loaded_;
}

bool COCIDTbl::InRangeLocked(const std::string& number) {
  // Compared as strings, not numbers. Example: with the range "100" to "200", "1500" counts as
  // inside, since it sorts between them.
  for (const auto& r : ranges_)
    if (r.first <= number && number <= r.second) return true;
  return false;
}

bool COCIDTbl::InRange(const std::string& number) {
  CAAutoLock g(&lock_);
  return InRangeLocked(number);
}

void COCIDTbl::Substitute(std::string& number) {
  CAAutoLock g(&lock_);
  // A number outside every range is replaced by the default; with no ranges loaded, every number
  // is.
  if (!InRangeLocked(number)) number = defaultTxDID_;
}

std::string COCIDTbl::GetDefault() {
  CAAutoLock g(&lock_);
  return defaultTxDID_;
}

// ==== The process-wide tables ====

CSipExtChanTbl& SipExtChanTbl() {
  // Made on the first call, which C++ makes thread-safe; the same object then serves the whole
  // process.
  static CSipExtChanTbl table;
  return table;
}

CSipIPRestrictionTbl& SipIPRestrictionTbl() {
  static CSipIPRestrictionTbl table;
  return table;
}

CSipPstnTrkTbl& SipPstnTrkTbl() {
  static CSipPstnTrkTbl table;
  return table;
}

COCIDTbl& OCIDTbl() {
  static COCIDTbl table;
  return table;
}
