/*
 * Implements one provider board. It loads and saves the board's XML properties, keeps the three
 * configuration tables, owns the spans whose channels it reaches through one flat index, and
 * answers the host's board calls. Construction loads the properties before it builds the spans, so
 * the extension, trunk and PSTN counts in SpCounts() are published first. Device-specific get and
 * set requests dispatch on an id to the tables, the config block, a channel or the background
 * request queue. WaitForResponse polls the board's write queue for one awaited code until it times
 * out or the abort event is set; the destructor sets that event and briefly waits for the waiter
 * before it deletes the spans and the queue.
 */
#include "spboard.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/poll.h"
#include "platform/win/registry.h"
#include "spbgreq.h"
#include "spchannel.h"
#include "spcounts.h"
#include "spctl.h"
#include "spiprange.h"
#include "splog.h"
#include "spnotify.h"
#include "sppaths.h"
#include "sprecord.h"
#include "spsettings.h"
#include "spsipcallman.h"
#include "spspan.h"
#include "sptables.h"
#include "vexwritequeue.h"
#include "xmlutil.h"

namespace {

using X = CXMLUtility;

// These defaults cover every config field and stand wherever the properties file lacks an element;
// LoadProperties then writes them back to the file.
constexpr sSPBoardConfig kDefaultConfig{0, 0, 60, 12, 60, 12, 0, 0, 0};
// The destructor waits at most this long for a WaitForResponse in progress to notice the abort.
constexpr uint32_t kAbortWaitMs = 1000;
// WaitForResponse checks the queue once per interval and deducts the full interval from its
// budget, whatever the actual wait was.
constexpr uint32_t kResponsePollMs = 50;
constexpr uint32_t kMwiConnectMs = 1001;  // 1 s and 500 us, rounded up
// The whole MWI message must go out within this window after connecting; otherwise the send fails
// with -1.
constexpr uint32_t kMwiSendWindowMs = 300;

// Each byte is widened to one char16_t, so bytes 128-255 become those code units. Copying stops at
// chars-1 units and a terminator is always written, so chars must be at least 1. For example,
// "Selkar_V001" copied into 64 units fills 11 units and then a NUL.
void CopyWide(char16_t* out, size_t chars, const char* text) {
  size_t i = 0;
  for (; text[i] != '\0' && i + 1 < chars; ++i) out[i] = static_cast<char16_t>(static_cast<unsigned char>(text[i]));
  out[i] = 0;
}

// Counts units up to the first NUL but never past max, so an unterminated buffer yields max.
size_t WideLength(const char16_t* text, size_t max) {
  size_t n = 0;
  while (n < max && text[n] != 0) ++n;
  return n;
}

// A DWORD setting of the provider's key, read without creating anything.
bool ReadDwordSetting(const char* name, uint32_t& out) {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSpRegistryKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  uint32_t value = 0;
  DWORD size = sizeof value;
  DWORD type = 0;
  // Succeeds only for a 4-byte REG_DWORD value. Any other type or size, or a missing key or value,
  // leaves out untouched, so the caller's default stands.
  const bool ok = RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
                  type == REG_DWORD && size == sizeof value;
  RegCloseKey(key);
  if (ok) out = value;
  return ok;
}

}  // namespace

// The %02d is only a minimum width: board 3 gives B03Props.xml and board 123 gives B123Props.xml.
// The relative path is then passed through SpPath.
std::string SpBoardPropsPath(int32_t boardNo) {
  char path[64];
  std::snprintf(path, sizeof path, "\\zidovizu\\sp\\Selkar\\B%02dProps.xml", boardNo);
  return SpPath(path);
}

// ---- Construction ----

CVexaSPBoardControl::CVexaSPBoardControl(int32_t boardNo, int32_t serialNo) : serialNo_(serialNo), boardNo_(boardNo) {
  // Everything runs inside try, so a throw only logs and leaves the board partly built; later
  // members must cope with null spans or a null queue.
  try {
    SpLog("BRD(%d) constructor called", boardNo_);
    logicalId_ = -1;
    // Status values used by the board: 1 after construction, 2 after Init or Reset, 3 after
    // InService, 4 after OutOfService, and 5 when Init fails.
    status_ = 1;
    spanCount_ = kSpSpanCount;
    // Properties come first because they set the channel counts in SpCounts() before the spans are
    // created below.
    LoadProperties();
    SipIPRestrictionTbl().Load();
    SipExtChanTbl().Load();
    SipPstnTrkTbl().Load();
    abort_ = std::make_unique<platform::win::Event>(true, false);
    CopyWide(version_, 64, "Selkar_V001");
    uaCheck_ = true;
    // If the queue fails to allocate or reports itself invalid, queue_ stays null. GetEventQueue
    // then hands out null, and WaitForResponse can only time out or abort.
    queue_ = new (std::nothrow) VexWriteQueue();
    if (queue_ != nullptr && !queue_->IsValid()) {
      SpLog("Board (%d) queue create Failed", boardNo_);
      delete queue_;
      queue_ = nullptr;
    }
    abort_->Reset();
    // A span that fails to allocate stays null. Init then fails with E_FAIL and status 5, while
    // GetInfo and GetChannel skip that span.
    for (int32_t i = 0; i < kSpSpanCount; ++i) spans_[i] = new (std::nothrow) CVexaSPSpanControl(this, boardNo_, i, i);
    char name[32];
    // The name embeds the serial number; for example, serial 42 gives "Selkar-42".
    std::snprintf(name, sizeof name, "Selkar-%u", static_cast<unsigned>(serialNo_));
    CopyWide(name_, 64, name);
    CopyWide(description_, 128, "SIP Service Provider");
  } catch (...) {
    SpLog("Exception in BRD(%d) constructor.", boardNo_);
  }
}

CVexaSPBoardControl::~CVexaSPBoardControl() {
  try {
    SpLog("BRD(%d) destructor called", boardNo_);
    // The abort is set first, so the spans and the queue are deleted only after any waiter has
    // left, or after kAbortWaitMs at most.
    if (abort_) abort_->Set();
    // A WaitForResponse under way sees the abort within one poll; nothing else waits on it.
    const uint64_t deadline = platform::win::DeadlineAfter(kAbortWaitMs);
    while (waiting_.load() && platform::win::RemainingMs(deadline) > 0) platform::win::CurrentClock().SleepMs(10);
    for (CVexaSPSpanControl*& span : spans_) {
      delete span;
      span = nullptr;
    }
    abort_.reset();
    delete queue_;
    queue_ = nullptr;
  } catch (...) {
    SpLog("Exception in BRD(%d) destructor.", boardNo_);
  }
}

// ---- Properties ----

void CVexaSPBoardControl::LoadProperties() {
  // Starts from the defaults; each element present in the file overrides one field.
  sSPBoardConfig c = kDefaultConfig;
  const std::unique_ptr<X::CNode> root(X::LoadFile(SpBoardPropsPath(boardNo_).c_str()));
  if (const X::CNode* top = root->FindChild("SIPBoardConfig")) {
    // GetInt is cast straight to 16 bits, keeping only the low bits, so 70000 becomes 4464.
    auto read16 = [top](const char* name, uint16_t& field) {
      if (const X::CNode* n = top->FindChild(name)) field = static_cast<uint16_t>(n->GetInt());
    };
    // A channel count outside 0 to kSpMaxSpanChannels is held to that range: every channel
    // costs memory and start time.
    auto readCount = [this, top](const char* name, uint16_t& field) {
      const X::CNode* n = top->FindChild(name);
      if (n == nullptr) return;
      const int32_t v = n->GetInt();
      // A count of -5 becomes 0, and an over-large count becomes kSpMaxSpanChannels; each change
      // is logged to both logs.
      const int32_t bounded = std::clamp<int32_t>(v, 0, kSpMaxSpanChannels);
      if (bounded != v) {
        SpLog("BRD(%d): %s %d in the properties is out of range, %d used", boardNo_, name, v, bounded);
        SpErrorLog("BRD(%d): %s %d in the properties is out of range, %d used", boardNo_, name, v, bounded);
      }
      field = static_cast<uint16_t>(bounded);
    };
    read16("Version", c.Version);
    read16("SubVersion", c.SubVersion);
    readCount("TotalExtChan", c.TotalExtChan);
    readCount("TotalTrunkChan", c.TotalTrunkChan);
    readCount("CurExtChan", c.CurExtChan);
    readCount("CurTrunkChan", c.CurTrunkChan);
    // The value is taken as read, with no range check.
    if (const X::CNode* n = top->FindChild("EnableRestrictTable")) c.EnableRestrictTable = n->GetInt();
    readCount("TotalPstnTrk", c.TotalPstnTrk);
    // CurPstnTrk is never read from the file. It follows the clamped TotalPstnTrk when that
    // element is present and otherwise keeps its default.
    if (top->FindChild("TotalPstnTrk") != nullptr) c.CurPstnTrk = c.TotalPstnTrk;
  }
  {
    // The lock is released before SaveProperties, which takes configMu_ itself; holding the
    // non-recursive std::mutex across that call would deadlock.
    std::lock_guard<std::mutex> g(configMu_);
    config_ = c;
  }
  // The file is rewritten with the values as read, so missing elements appear with their defaults
  // and out-of-range counts appear in their clamped form.
  SaveProperties();
  std::lock_guard<std::mutex> g(configMu_);
  // The current counts are forced to the totals and published in memory only. For example, a file
  // with TotalExtChan 8 and CurExtChan 4 keeps 4 on disk, while config_ and SpCounts().ext hold 8.
  config_.CurExtChan = config_.TotalExtChan;
  config_.CurTrunkChan = config_.TotalTrunkChan;
  config_.CurPstnTrk = config_.TotalPstnTrk;
  SpCounts().ext = config_.CurExtChan;
  SpCounts().trunk = config_.CurTrunkChan;
  SpCounts().pstn = config_.CurPstnTrk;
}

void CVexaSPBoardControl::SaveProperties() {
  // Snapshots config_ under the lock, then builds and writes the XML without holding it.
  sSPBoardConfig c;
  {
    std::lock_guard<std::mutex> g(configMu_);
    c = config_;
  }
  std::string doc;
  X::AddOpenTag(doc, "SIPBoardConfig");
  X::AddIntElement(doc, "Version", c.Version);
  X::AddIntElement(doc, "SubVersion", c.SubVersion);
  X::AddIntElement(doc, "TotalExtChan", c.TotalExtChan);
  X::AddIntElement(doc, "TotalTrunkChan", c.TotalTrunkChan);
  X::AddIntElement(doc, "CurExtChan", c.CurExtChan);
  X::AddIntElement(doc, "CurTrunkChan", c.CurTrunkChan);
  X::AddIntElement(doc, "EnableRestrictTable", c.EnableRestrictTable);
  X::AddIntElement(doc, "TotalPstnTrk", c.TotalPstnTrk);
  X::AddIntElement(doc, "CurPstnTrk", c.CurPstnTrk);
  X::AddCloseTag(doc, "SIPBoardConfig");
  const std::string path = SpBoardPropsPath(boardNo_);
  // Mode "w" truncates the old file. When the path is empty or the file cannot be opened, nothing
  // is written and no error is reported.
  FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  std::fwrite(doc.data(), 1, doc.size(), f);
  std::fclose(f);
}

sSPBoardConfig CVexaSPBoardControl::GetConfigBlock() {
  std::lock_guard<std::mutex> g(configMu_);
  return config_;
}

// ---- Ids and channels ----

int32_t CVexaSPBoardControl::InfoBoardId() {
  // While the control is alive, the logical id goes through its second sink map; otherwise the raw
  // id is used, which is -1 until SetLogicalId is called.
  SpControlRef control;
  return control ? control->SinkMapBoardId2(logicalId_) : logicalId_.load();
}

int32_t CVexaSPBoardControl::EventBoardId() {
  // Works like InfoBoardId but goes through the control's first sink map. SendConfigModified uses
  // this id, while info and lookup records carry InfoBoardId.
  SpControlRef control;
  return control ? control->SinkMapBoardId(logicalId_) : logicalId_.load();
}

CVexaSPSpanControl* CVexaSPBoardControl::SpanAt(int32_t index) const {
  return index >= 0 && index < kSpSpanCount ? spans_[index] : nullptr;
}

// Maps a flat channel index over three spans, in the order extension, trunk, PSTN, using the
// SpCounts() sizes. With counts of 60, 12 and 4, index 65 is trunk-span channel 5 and index 73 is
// PSTN channel 1. Index 76 gives null, and so does any negative index, such as the one
// FindChanByExt returns for an unknown extension.
CVexaSPTeleControl* CVexaSPBoardControl::GetChannel(int32_t index) {
  if (index < 0) return nullptr;
  const int32_t ext = SpCounts().ext.load();
  const int32_t trunk = SpCounts().trunk.load();
  const int32_t pstn = SpCounts().pstn.load();
  int32_t span = 0;
  if (index < ext) {
    span = 0;
  } else if (index < ext + trunk) {
    span = 1, index -= ext;
  } else if (index < ext + trunk + pstn) {
    span = 2, index -= ext + trunk;
  } else {
    return nullptr;
  }
  // The span's own channels bound the index: the current PSTN count may have grown since the
  // spans were made.
  return spans_[span] != nullptr ? spans_[span]->ChannelAt(index) : nullptr;
}

// ---- IVexaSPBoard ----

HRESULT CVexaSPBoardControl::GetInfo(void* info) {
  // Fills the fixed board record. The 32 name units (64 bytes) at offset 8 end at 72, where the
  // 128-unit description runs to 328. Span i's 20-byte summary sits at 364 + 20*i, so span 2 lands
  // at 404.
  try {
    SpLog("BRD(%d)::GetInfo called", boardNo_);
    if (info == nullptr) return E_INVALIDARG;
    auto* r = static_cast<uint8_t*>(info);
    std::memset(r, 0, kSpBoardInfoSize);
    SpPutAt<int32_t>(r, 0, InfoBoardId());
    SpPutAt<int32_t>(r, 4, type_);
    // Only the first 32 of name_'s 64 units are copied, so the record holds a terminator only for
    // names shorter than 32 units; "Selkar-" plus a 32-bit serial fits.
    std::memcpy(r + 8, name_, 32 * sizeof(char16_t));
    std::memcpy(r + 72, description_, sizeof description_);
    SpPutAt<int32_t>(r, 328, 1);
    SpPutAt<int32_t>(r, 332, status_);
    SpPutAt<int32_t>(r, 348, type2_);
    SpPutAt<int32_t>(r, 352, serialNo_);
    SpPutAt<int32_t>(r, 356, spanCount_);
    SpPutAt<int32_t>(r, 360, 888888);
    uint8_t spanInfo[kSpSpanInfoSize];
    for (int32_t i = 0; i < spanCount_; ++i) {
      // Cleared for each span, so a null span reports zeros rather than the previous span's data.
      std::memset(spanInfo, 0, sizeof spanInfo);
      if (spans_[i] != nullptr) spans_[i]->GetInfo(spanInfo);
      std::memcpy(r + 364 + 20 * i, spanInfo, 20);
    }
    return S_OK;
  } catch (...) {
    SpLog("Exception in BRD(%d)::GetInfo.", boardNo_);
    return S_OK;
  }
}

HRESULT CVexaSPBoardControl::GetStatus(int32_t* status) {
  try {
    SpLog("BRD(%d)::GetStatus called", boardNo_);
    if (status == nullptr) return E_INVALIDARG;
    *status = status_;
    return S_OK;
  } catch (...) {
    SpLog("Exception in BRD(%d)::GetStatus.", boardNo_);
    return S_OK;
  }
}

HRESULT CVexaSPBoardControl::SetLogicalId(int32_t id) {
  try {
    SpLog("BRD(%d)::SetlogicalId(%d) called", boardNo_, id);
    logicalId_ = id;
  } catch (...) {
    SpLog("Exception in BRD(%d)::SetLogicalId", boardNo_);
  }
  return S_OK;
}

HRESULT CVexaSPBoardControl::GetBoardName(char16_t* buffer, uint32_t length) {
  try {
    SpLog("BRD(%d)::GetBoardName called", boardNo_);
    if (buffer == nullptr) return E_INVALIDARG;
    // The length counts char16_t units and must hold the name plus its NUL; for example,
    // "Selkar-42" needs 10.
    const size_t n = WideLength(name_, 64);
    if (length < n + 1) return E_INVALIDARG;
    std::memcpy(buffer, name_, (n + 1) * sizeof(char16_t));
    return S_OK;
  } catch (...) {
    SpLog("Exception in BRD(%d)::GetBoardName.", boardNo_);
    return S_OK;
  }
}

HRESULT CVexaSPBoardControl::GetSpanCount(int32_t* count) {
  try {
    SpLog("BRD(%d)::GetSpanCount called", boardNo_);
    if (count == nullptr) return E_INVALIDARG;
    *count = spanCount_;
    return S_OK;
  } catch (...) {
    SpLog("Exception in BRD(%d)::GetSpanCount.", boardNo_);
    return S_OK;
  }
}

HRESULT CVexaSPBoardControl::OpenSpan(uint32_t index, IVexaSPSpan** span) {
  try {
    SpLog("BRD(%d)::OpenSpan(%d) called", boardNo_, static_cast<int>(index));
    // The index is unsigned, so a negative value from the caller wraps and is rejected. The span
    // may still be null if its allocation failed, and it is handed out as the board's own pointer.
    if (span == nullptr || index >= static_cast<uint32_t>(kSpSpanCount)) return E_INVALIDARG;
    *span = spans_[index];
    return S_OK;
  } catch (...) {
    SpLog("Exception in BRD(%d)::OpenSpan", boardNo_);
    return S_OK;
  }
}

HRESULT CVexaSPBoardControl::Init() {
  try {
    SpLog("BRD(%d)::Init called", boardNo_);
    // Status 2 is set before the spans are initialised. The first span that fails, or is missing
    // and so counts as E_FAIL, sets status 5 and returns its result, leaving later spans
    // uninitialised.
    status_ = 2;
    for (CVexaSPSpanControl* span : spans_) {
      const HRESULT hr = span != nullptr ? span->Init() : E_FAIL;
      if (FAILED(hr)) {
        status_ = 5;
        return hr;
      }
    }
    return S_OK;
  } catch (...) {
    SpLog("Exception in BRD(%d)::Init.", boardNo_);
    return S_OK;
  }
}

HRESULT CVexaSPBoardControl::Reset() {
  try {
    SpLog("BRD(%d)::Reset called", boardNo_);
    status_ = 2;
    SpLog("BRD(%d)::Reset Done", boardNo_);
  } catch (...) {
    SpLog("Exception in BRD(%d)::Reset.", boardNo_);
  }
  return S_OK;
}

HRESULT CVexaSPBoardControl::InService() {
  try {
    SpLog("BRD(%d)::InService called", boardNo_);
    status_ = 3;
  } catch (...) {
    SpLog("Exception in BRD(%d)::InService.", boardNo_);
  }
  return S_OK;
}

HRESULT CVexaSPBoardControl::OutOfService(int32_t) {
  try {
    SpLog("BRD(%d)::OutOfService called", boardNo_);
    status_ = 4;
  } catch (...) {
    SpLog("Exception in BRD(%d)::OutOfService.", boardNo_);
  }
  return S_OK;
}

HRESULT CVexaSPBoardControl::GetAssociatedChannel(void*, void*) { return E_NOTIMPL; }

HRESULT CVexaSPBoardControl::GetErrorString(uint32_t length, char16_t* buffer) {
  try {
    SpLog("BRD(%d)::GetErrorString called", boardNo_);
    if (buffer == nullptr) return E_INVALIDARG;
    SpCopyErrorText(errorText_, length, buffer);
    return S_OK;
  } catch (...) {
    SpLog("Exception in BRD(%d)::GetErrorString.", boardNo_);
    return S_OK;
  }
}

// ---- Device-specific data ----

HRESULT CVexaSPBoardControl::GetDevSpecificData(uint32_t id, uint32_t length, uint32_t* size, void* data) {
  try {
    // Both pointers are checked once here, so the GetDevData cases dereference size and data
    // freely; an exception becomes SP_E_EXCEPTION.
    if (size == nullptr || data == nullptr) return E_INVALIDARG;
    return GetDevData(id, length, size, static_cast<uint8_t*>(data));
  } catch (...) {
    SpLog("Exception in BRD(%d)::GetDevSpecificData.", boardNo_);
    return SP_E_EXCEPTION;
  }
}

HRESULT CVexaSPBoardControl::GetDevData(uint32_t id, uint32_t length, uint32_t* size, uint8_t* data) {
  switch (id) {
    case kSpIdExtLookup: {
      // Both the caller's size and length must be 36. Bytes 0-15 hold the extension text. The
      // reply writes the board id at 16, the channel's low 16 bits at 20, and its address at 24 (0
      // when the entry is unused), leaving bytes 28-35 as they were.
      if (*size != 36 || length != 36) return SP_S_WRONG_SIZE;
      sSipExtChanEntry entry;
      if (!SipExtChanTbl().FindEntryByExt(SpFieldText(reinterpret_cast<const char*>(data), 16).c_str(), &entry))
        return SP_E_EXT_NOT_FOUND;
      SpPutAt<int32_t>(data, 16, InfoBoardId());
      SpPutAt<int32_t>(data, 20, entry.ChanNo & 0xFFFF);
      SpPutAt<uint32_t>(data, 24, entry.Used != 0 ? entry.IPAddr : 0);
      return S_OK;
    }
    case kSpIdDisableExt: {
      // Only *size is checked here. Bytes 0-15 hold the extension, and bytes 16-19 receive its
      // channel index, which is negative when the extension is unknown.
      if (*size != 20) {
        SpLog("BRD(%d)::GetDevSpecificData(QRI_SIPDisableExt) failed", boardNo_);
        return SP_S_WRONG_SIZE;
      }
      const std::string ext = SpFieldText(reinterpret_cast<const char*>(data), 16);
      const int32_t channel = SipExtChanTbl().FindChanByExt(ext.c_str());
      SpPutAt<int32_t>(data, 16, channel);
      // The channel is found through the entry before the entry is removed. Its info and notifier
      // calls are released first, so neither outlives the extension.
      if (CVexaSPTeleControl* c = GetChannel(channel)) {
        c->ReleaseInfoCall(true);
        c->ReleaseNotifierCall();
      }
      // Runs even when the extension was not found.
      SipExtChanTbl().RemoveByExt(ext.c_str());
      return S_OK;
    }
    case kSpIdStaticExt: {
      // In this 36-byte record, bytes 0-15 name the extension, and offset 20 carries the requested
      // channel in and the assigned one out. Offsets 24, 28 and 32 pass to AssignStaticPhone as a
      // 32-bit, a 32-bit and a 16-bit value, and the board id is written at 16.
      if (*size != 36 || length != 36) return SP_S_WRONG_SIZE;
      int32_t channel = SpGetAt<int32_t>(data, 20);
      const HRESULT hr = SipExtChanTbl().AssignStaticPhone(SpFieldText(reinterpret_cast<const char*>(data), 16).c_str(),
                                                           &channel, SpGetAt<uint32_t>(data, 24), SpGetAt<int32_t>(data, 28),
                                                           SpGetAt<uint16_t>(data, 32));
      // Any result other than S_OK, including other success codes, is reported as SP_E_NO_ENTRY.
      if (hr != S_OK) return SP_E_NO_ENTRY;
      SpPutAt<int32_t>(data, 20, channel);
      SpPutAt<int32_t>(data, 16, InfoBoardId());
      return S_OK;
    }
    case kSpIdNothing:
      return S_OK;
    case kSpIdBoardConfig: {
      // The caller's buffer must match the structure size exactly; the block is copied from a
      // locked snapshot.
      if (*size != sizeof(sSPBoardConfig)) return E_INVALIDARG;
      const sSPBoardConfig c = GetConfigBlock();
      std::memcpy(data, &c, sizeof c);
      return S_OK;
    }
    case kSpIdIpRestrictSize:
    case kSpIdExtChanSize:
    case kSpIdPstnTrkSize: {
      if (*size != 4) return E_INVALIDARG;
      // Each size request gets the chosen table's blob size as a 4-byte count.
      const int32_t bytes = id == kSpIdIpRestrictSize ? SipIPRestrictionTbl().GetBlobSize()
                            : id == kSpIdExtChanSize  ? SipExtChanTbl().GetBlobSize()
                                                      : SipPstnTrkTbl().GetBlobSize();
      SpPutAt<int32_t>(data, 0, bytes);
      return S_OK;
    }
    case kSpIdIpRestrict:
      // The table writes itself into *size bytes; any non-zero result becomes SP_S_WRONG_SIZE.
      return SipIPRestrictionTbl().ToBlob(data, *size) == 0 ? S_OK : SP_S_WRONG_SIZE;
    case kSpIdExtChan:
      return SipExtChanTbl().ToBlob(data, *size) == 0 ? S_OK : SP_S_WRONG_SIZE;
    case kSpIdPstnTrk:
      return SipPstnTrkTbl().ToBlob(data, *size) == 0 ? S_OK : SP_S_WRONG_SIZE;
    case kSpIdPktQueueLength:
      // The length is written only into a 4-byte buffer; other sizes still get S_OK with nothing
      // written. Without a call manager, 0 is written.
      if (*size == 4) {
        CSPSipCallMan* man = GetSPSipCallMan();
        SpPutAt<uint32_t>(data, 0, man != nullptr ? man->GetPktQueueLength() : 0);
      }
      SpLog("BRD(%d)::GetDevSpecificData(Id=%d h323_setting) called", boardNo_, static_cast<int>(id));
      return S_OK;
    case kSpIdH323Setting:
      SpLog("BRD(%d)::GetDevSpecificData(Id=%d h323_setting) called", boardNo_, static_cast<int>(id));
      return S_OK;
    case kSpIdTraceSetting: {
      // *size is set to 4 before the check, so a caller with a short buffer learns the size it
      // needs along with E_FAIL.
      const bool fits = *size > 3;
      *size = 4;
      if (!fits) return E_FAIL;
      const int32_t trace = SpTraceOn() ? 1 : 0;
      SpLog("BRD(%d)::GetDevSpecificData(Id=%d trace_setting=%d) called", boardNo_, static_cast<int>(id), trace);
      SpPutAt<int32_t>(data, 0, trace);
      return S_OK;
    }
    default:
      // Unknown ids get a single '1' byte when there is room, and *size is set to 1, alongside
      // E_INVALIDARG.
      if (*size >= 1) data[0] = '1';
      *size = 1;
      return E_INVALIDARG;
  }
}

HRESULT CVexaSPBoardControl::SetDevSpecificData(uint32_t id, uint32_t length, void* data) {
  try {
    if (data == nullptr) return E_INVALIDARG;
    return SetDevData(id, length, static_cast<const uint8_t*>(data));
  } catch (...) {
    SpLog("Exception in BRD(%d)::SetDevSpecificData.", boardNo_);
    return SP_E_EXCEPTION;
  }
}

HRESULT CVexaSPBoardControl::SetIpRangeCfg(uint32_t length, const uint8_t* data) {
  // The blob is validated before it replaces the table; a failure of either step returns E_FAIL.
  if (!CIPRangeCfgTbl::IsValidBlob(data, length) || IPRangeCfgTbl().Set(data, length) != 0) {
    SpLog("BRD(%d)::SetDevSpecificData(QRI_SET_IP_RANGE_CFG_TBL) failed", boardNo_);
    return E_FAIL;
  }
  SpLog("BRD(%d)::SetDevSpecificData(QRI_SET_IP_RANGE_CFG_TBL) called", boardNo_);
  // PSTN trunks follow the extension and trunk channels in GetChannel's flat index, so trunk i is
  // channel first + i. Each enabled trunk with a non-zero RegisterPeriod restarts its registration
  // timer with 1000.
  const int32_t first = SpCounts().ext.load() + SpCounts().trunk.load();
  for (int32_t i = 0; i < SpCounts().pstn.load(); ++i) {
    sSipPstnTrkEntry e;
    if (SipPstnTrkTbl().GetEntry(i, &e) != 0 || e.Enable == 0 || e.RegisterPeriod == 0) continue;
    // The dynamic_cast skips any channel that is not a PSTN trunk control.
    if (auto* trunk = dynamic_cast<CVexaSPSipPstnTrkCtrl*>(GetChannel(first + i))) trunk->RestartPstnRegTimer(1000);
  }
  // The extension table is marked accepting only after the range table is in place and the timers
  // have been restarted.
  SipExtChanTbl().SetAccepting(1);
  return S_OK;
}

HRESULT CVexaSPBoardControl::SetTable(uint32_t id, uint32_t length, const uint8_t* data) {
  // Collects the channel or trunk indexes that the new blob altered, so only those are checked or
  // announced.
  std::vector<int32_t> changes;
  int32_t rc = 0;
  if (id == kSpIdIpRestrict)
    rc = SipIPRestrictionTbl().FromBlob(data, length);
  else if (id == kSpIdExtChan)
    rc = SipExtChanTbl().FromBlob(data, length, changes);
  else
    rc = SipPstnTrkTbl().FromBlob(data, length, changes);
  // A refused blob returns before anything is saved; any other non-zero result still goes on to
  // save and notify.
  if (rc == kSpTableRefused) {
    SpLog("BRD(%d)::SetDevSpecificData(Id=%d) refused: the table does not fit its %u bytes", boardNo_,
          static_cast<int>(id), length);
    return E_INVALIDARG;
  }
  HRESULT hr = S_OK;
  if (id == kSpIdIpRestrict) {
    SipIPRestrictionTbl().Save();
  } else if (id == kSpIdExtChan) {
    for (int32_t channel : changes) hr = SipExtChanTbl().HasChan(channel);
    SipExtChanTbl().Save();
  } else {
    sSipPstnTrkEntry e;
    for (int32_t trunk : changes)
      if (SipPstnTrkTbl().GetEntry(trunk, &e) == 0) hr = SendConfigModified(EventBoardId(), kSpSpanPstn, trunk);
    SipPstnTrkTbl().Save();
  }
  return hr;
}

HRESULT CVexaSPBoardControl::SetDevData(uint32_t id, uint32_t length, const uint8_t* data) {
  switch (id) {
    case kSpIdSetIpRangeCfg:
      return SetIpRangeCfg(length, data);
    case kSpIdSipRegAck: {
      if (length != kSpSipRegAckSize) {
        SpLog("BRD(%d)::SetDevSpecificData(SPI_SIPREG_ACK) failed", boardNo_);
        return E_FAIL;
      }
      SpLog("BRD(%d)::SetDevSpecificData(SPI_SIPREG_ACK) called", boardNo_);
      // Only a zero word at offset 4 posts anything; otherwise the acknowledgement is dropped but
      // still answered with S_OK. The posted request belongs to the background thread, which
      // deletes it and finishes the registration call in posting order.
      if (SpGetAt<int32_t>(data, 4) == 0) {
        auto* done = new SpDoneRegister();
        // Any non-zero byte 0 counts as acceptance; for example, 2 gives accept 1.
        done->accept = data[0] != 0 ? 1 : 0;
        done->zero = 0;
        done->carried = SpGetAt<int32_t>(data, 8);
        done->callId = SpGetAt<int32_t>(data, 12);
        SpBgQueue().Post(done);
      }
      return S_OK;
    }
    case kSpIdBoardConfig: {
      if (length != sizeof(sSPBoardConfig)) return E_INVALIDARG;
      {
        std::lock_guard<std::mutex> g(configMu_);
        // The block is taken byte for byte and saved, with no range check. Unlike LoadProperties,
        // this leaves SpCounts() unchanged.
        std::memcpy(&config_, data, sizeof config_);
      }
      SaveProperties();
      return S_OK;
    }
    case kSpIdIpRestrict:
    case kSpIdExtChan:
    case kSpIdPstnTrk:
      return SetTable(id, length, data);
    case kSpIdPktQueueLength:
      // Only a 4-byte value is applied; other lengths are ignored with S_OK.
      if (length == 4) {
        if (CSPSipCallMan* man = GetSPSipCallMan()) man->SetPktQueueLength(SpGetAt<uint32_t>(data, 0));
      }
      return S_OK;
    case kSpIdH323Setting:
      SpLog("BRD(%d)::SetDevSpecificData(h323_setting Id=%d) called", boardNo_, static_cast<int>(id));
      return S_OK;
    case kSpIdTraceSetting: {
      if (length < 4) return E_FAIL;
      const int32_t trace = SpGetAt<int32_t>(data, 0);
      SpLog("BRD(%d)::SetDevSpecificData(Id=%d trace_setting=%d) called", boardNo_, static_cast<int>(id), trace);
      // Any non-zero word turns tracing on.
      SpSetTraceFlag(trace != 0);
      return S_OK;
    }
    case kSpIdMwiNotice: {
      if (length != kSpMwiNoticeSize) return E_FAIL;
      // The extension runs from kSpMwiNoticeExtOffset to the end of the record. An unknown
      // extension yields a negative index, so GetChannel returns null and the call returns E_FAIL;
      // otherwise the whole record goes to the channel.
      const std::string ext = SpFieldText(reinterpret_cast<const char*>(data) + kSpMwiNoticeExtOffset,
                                          kSpMwiNoticeSize - kSpMwiNoticeExtOffset);
      CVexaSPTeleControl* channel = GetChannel(SipExtChanTbl().FindChanByExt(ext.c_str()));
      return channel != nullptr ? channel->MWINotify(data) : E_FAIL;
    }
    case kSpIdPstnTotal:
      if (length == 4) {
        // Only the low 16 bits count, capped at kSpMaxSpanChannels: 0x10005 becomes 5, and a
        // larger request is logged and reduced.
        const uint32_t asked = SpGetAt<uint32_t>(data, 0) & 0xFFFF;
        const auto total = static_cast<uint16_t>(std::min<uint32_t>(asked, kSpMaxSpanChannels));
        if (total != asked) SpErrorLog("BRD(%d): TotalPstnTrk %u is out of range, %u used", boardNo_, asked, total);
        {
          std::lock_guard<std::mutex> g(configMu_);
          // Only the total changes; CurPstnTrk in config_ keeps its value, while SpCounts().pstn
          // takes the new total.
          config_.TotalPstnTrk = total;
        }
        SaveProperties();
        SpCounts().pstn = total;
        SipPstnTrkTbl().Normalize();
      }
      return S_OK;
    case kSpIdSipHostAddr:
      if (length == 4) {
        if (CSPSipCallMan* man = GetSPSipCallMan()) man->SetSipHostAddr(SpGetAt<uint32_t>(data, 0));
      }
      return S_OK;
    case kSpIdUserAgentFilter:
      // The data is only checked for its length; the filter state is re-read from the registry.
      if (length == 4) uaCheck_ = IsUACheckEnable();
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

// ---- Provider-internal ----

bool CVexaSPBoardControl::IsUACheckEnable() {
  try {
    uint32_t value = 1;
    // Filtering stays on unless UserAgentFilter exists as a DWORD equal to 0; a missing key or
    // value keeps it on.
    return !(ReadDwordSetting("UserAgentFilter", value) && value == 0);
  } catch (...) {
    SpLog("Exception in BRD(%d)::IsUACheckEnable.", boardNo_);
    return true;
  }
}

bool CVexaSPBoardControl::Is32PortG711(int32_t board) {
  try {
    uint32_t value = 0;
    if (board < 0 || board > 15 || !ReadDwordSetting("BoardTypeConfig", value)) return false;
    // Each board has two bits, with board 0 in the lowest pair. For board 2 and a value of 0x10,
    // bits 4-5 give 1, so the result is true.
    return ((value >> (2 * board)) & 3) == 1;
  } catch (...) {
    SpLog("Exception in BRD(%d)::Is32PortG711.", boardNo_);
    return false;
  }
}

HRESULT CVexaSPBoardControl::GetEventQueue(VexWriteQueue** queue) {
  try {
    if (queue == nullptr) return E_INVALIDARG;
    *queue = queue_;
    return S_OK;
  } catch (...) {
    SpLog("Exception in BRD(%d)::GetEventQueue.", boardNo_);
    return S_OK;
  }
}

HRESULT CVexaSPBoardControl::TranslateResponse(int32_t type) {
  switch (type) {
    case 0: return S_OK;
    case 1: return E_FAIL;
    case 2: return SP_RESPONSE_2;
    case 3: return SP_RESPONSE_3;
    case 6: return SP_RESPONSE_6;
    case 8: return SP_RESPONSE_8;
    // Codes other than the ones listed are logged and reported as E_FAIL.
    default:
      SpLog("BRD(%d)::translation not available for 0x%x. Returning E_FAIL", boardNo_, static_cast<unsigned>(type));
      return E_FAIL;
  }
}

HRESULT CVexaSPBoardControl::WaitForResponse(int32_t ms, void* out) {
  try {
    if (out == nullptr) return E_INVALIDARG;
    // waiting_ lets the destructor see a waiter. Each round takes a node selected for awaited_
    // (read afresh), copies 20 bytes from offset 37 into out and the type from byte 36, frees the
    // node, and stops only on a matching code; otherwise out keeps that node's bytes and the round
    // waits on the abort event. The budget drops by 50 per round, so ms 120 gives rounds at 120,
    // 70 and 20, about 150 ms, before E_FAIL; ms 0 fails at once.
    waiting_ = true;
    HRESULT result = E_FAIL;
    int64_t left = ms;
    for (;;) {
      if (left <= 0) {
        SpLog("BRD(%d) **Timeout Board Command**", boardNo_);
        result = E_FAIL;
        break;
      }
      VexQueueNode* node = nullptr;
      const int32_t awaited = awaited_;
      if (queue_ != nullptr && queue_->GetSelected(awaited, 0, 0, 0, 0, &node) == 0 && node != nullptr) {
        std::memcpy(out, node->msg + 37, 20);
        const int32_t type = node->msg[36];
        const bool done = VexWriteQueue::CodeOf(node) == awaited;
        VexWriteQueue::FreeNode(node);
        if (done) {
          result = TranslateResponse(type);
          break;
        }
      }
      // A zero from Wait is taken to mean the abort was set; a missing event also counts as an
      // abort.
      if (abort_ == nullptr || abort_->Wait(kResponsePollMs) == 0) {
        SpLog("BRD(%d) **Aborted Board Command**", boardNo_);
        result = E_ABORT;
        break;
      }
      left -= kResponsePollMs;
    }
    waiting_ = false;
    return result;
  } catch (...) {
    // Cleared on the exception path as well; otherwise the destructor would wait out its full
    // second.
    waiting_ = false;
    SpLog("Exception in BRD(%d)::WaitForResponse.", boardNo_);
    return SP_E_EXCEPTION;
  }
}

// Returns 0 on success, or an errno value when the socket, the connect or the address parse fails.
// The parse gives EINVAL for an address that is not dotted IPv4, including null. A failed send
// returns -1.
int32_t CVexaSPBoardControl::SendMwiMessage(const char* address, uint16_t port, bool on) {
  const char* text = address != nullptr ? address : "";
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return errno;
  const int flags = ::fcntl(s, F_GETFL, 0);
  // Non-blocking mode lets the connect and send below be bounded by kMwiConnectMs and
  // kMwiSendWindowMs instead of the system's timeouts.
  if (flags < 0 || ::fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) {
    const int err = errno;
    SpLog("MWI send to %s failed in ioctlsocket, err=%d", text, err);
    ::close(s);
    return err;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  int err = 0;
  if (inet_pton(AF_INET, text, &to.sin_addr) != 1) {
    err = EINVAL;
  } else if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    err = errno;
    if (err == EINPROGRESS) {
      // A pending connect is awaited for writability, and SO_ERROR then gives the connect's real
      // outcome. A timeout (ready 0) leaves err at EINPROGRESS, so the send is abandoned.
      pollfd p{s, POLLOUT, 0};
      const int ready = platform::win::PollOnClock(&p, 1, kMwiConnectMs);
      int soError = 0;
      socklen_t len = sizeof soError;
      if (ready == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) == 0)
        err = soError;
      else if (ready < 0)
        err = errno;
    }
  }
  if (err != 0) {
    SpLog("MWI send to %s failed in connect, err=%d", text, err);
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
    return err;
  }
  // The byte at index 10 carries the flag: 1 for on, 0 for off.
  const uint8_t message[kSpMwiMessageSize] = {'V', 'E', 'X', 'S', 0, 0, 0, 1, 0, 1, static_cast<uint8_t>(on ? 1 : 0), 0};
  size_t sent = 0;
  const uint64_t deadline = platform::win::DeadlineAfter(kMwiSendWindowMs);
  while (sent < sizeof message && platform::win::RemainingMs(deadline) > 0) {
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE. A partial send continues
    // from where it stopped, and EAGAIN retries after 1 ms until the window ends.
    const ssize_t n = ::send(s, message + sent, sizeof message - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      platform::win::CurrentClock().SleepMs(1);
    } else {
      SpLog("MWI send to %s failed in sent, err=%d", text, errno);
      ::close(s);
      return -1;
    }
  }
  // Running out of the window with bytes still unsent counts as failure.
  if (sent < sizeof message) {
    SpLog("MWI send to %s failed sending", text);
    ::close(s);
    return -1;
  }
  SpLog("MWI message sent to %s (%s) successfully", text, on ? "ON" : "OFF");
  ::shutdown(s, SHUT_RDWR);
  ::close(s);
  return 0;
}
