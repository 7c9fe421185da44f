/*
 * Builds a span's control surface. The constructor makes one channel object for each slot of its
 * kind, counted by SpCounts, and the destructor deletes them. Most interface methods only log the
 * call and report fixed or stored values. The status is 1 at construction, 2 after Init, 3 after
 * Reset or InService, 4 after OutOfService, or any code SetErrorText gives. The ring cadences and
 * the country code live in file-scope atomics shared by every span, so SubmitRingTable and
 * SetCountryCode on any span change them for all channels. GetDevSpecificData builds the channel
 * snapshot from each channel's own GetInfo record.
 */
#include "spspan.h"

#include <syslog.h>

#include <cstring>
#include <new>

#include "spboard.h"
#include "spchannel.h"
#include "spcounts.h"
#include "splog.h"
#include "spnotify.h"
#include "sprecord.h"

namespace {

// Each entry is on 1, off 1, on 2, off 2 in ms, and entry 3 repeats entry 1. Only
// SpResetRingCadences packs these into g_cadenceWords.
constexpr SpRingCadence kInitialCadences[4] = {{900, 200, 900, 4000}, {2000, 4000, 0, 0}, {1000, 500, 1000, 500},
                                               {2000, 4000, 0, 0}};

// Each cadence entry as its two words (low half first), read by channel threads without a lock.
std::atomic<uint32_t> g_cadenceWords[4][2];
// Zero until some span's SetCountryCode stores a code; the last call from any span wins.
std::atomic<int32_t> g_countryCode{0};

// Example: Pack(900, 200) gives 900 | (200 << 16) = 13108100, so SpGetRingCadence gets 900 back
// from the low half and 200 from the high half.
uint32_t Pack(uint16_t low, uint16_t high) { return low | (static_cast<uint32_t>(high) << 16); }

// A file-scope object whose constructor runs at static initialisation, after g_cadenceWords
// (defined earlier in this file), so the initial cadences are in place before any span or channel
// reads them.
struct CadenceInit {
  CadenceInit() { SpResetRingCadences(); }
} g_cadenceInit;

}  // namespace

SpRingCadence SpGetRingCadence(int32_t entry) {
  // Any entry outside 0..3 reads entry 0 instead of indexing past the table.
  if (entry < 0 || entry > 3) entry = 0;
  const uint32_t w1 = g_cadenceWords[entry][0].load();
  const uint32_t w2 = g_cadenceWords[entry][1].load();
  // Each word is split back into its low and high halves, in the order Pack and SubmitRingTable
  // store them.
  return {static_cast<uint16_t>(w1), static_cast<uint16_t>(w1 >> 16), static_cast<uint16_t>(w2),
          static_cast<uint16_t>(w2 >> 16)};
}

// Stores plain values into the atomics; a later SubmitRingTable overwrites the same words.
void SpResetRingCadences() {
  for (int i = 0; i < 4; ++i) {
    g_cadenceWords[i][0] = Pack(kInitialCadences[i].on1, kInitialCadences[i].off1);
    g_cadenceWords[i][1] = Pack(kInitialCadences[i].on2, kInitialCadences[i].off2);
  }
}

int32_t SpGetCountryCode() { return g_countryCode.load(); }

// Runs a body in a catch-all that logs "Exception in SPAN(board:span)::<op>." and gives
// SP_E_EXCEPTION.
#define SPAN_GUARDED(op, ...)                                         \
  try {                                                                \
    __VA_ARGS__                                                        \
  } catch (...) {                                                      \
    SpLog("Exception in SPAN(%d:%d)::" op ".", boardNo_, spanNo_);     \
    return SP_E_EXCEPTION;                                             \
  }

#define SPAN_CALLED(op) SpLog("SPAN(%d:%d)::" op " called", boardNo_, spanNo_)

// Nothing escapes the constructor: an exception while building the channels is logged, and the
// span keeps whatever channels were made, with the rest of the slots null.
CVexaSPSpanControl::CVexaSPSpanControl(CVexaSPBoardControl* board, int32_t boardNo, int32_t kind, int32_t spanNo)
    : kind_(kind), board_(board), boardNo_(boardNo), spanNo_(spanNo) {
  try {
    SPAN_CALLED("Constructor");
    status_ = 1;
    resourceCount_ = 0;
    switch (kind) {
      // The count is read once here; a later change to SpCounts does not resize the span.
      case kSpSpanExt: channelCount_ = SpCounts().ext.load(); break;
      case kSpSpanTrunk: channelCount_ = SpCounts().trunk.load(); break;
      case kSpSpanPstn: channelCount_ = SpCounts().pstn.load(); break;
      default: channelCount_ = 0; break;
    }
    // A negative count from SpCounts becomes 0, so assign and the loop below make an empty span.
    if (channelCount_ < 0) channelCount_ = 0;
    channels_.assign(static_cast<size_t>(channelCount_), nullptr);
    for (int32_t i = 0; i < channelCount_; ++i) {
      CVexaSPTeleControl* channel = nullptr;
      switch (kind) {
        case kSpSpanExt: channel = new (std::nothrow) CVexaSPTeleControl(this, i); break;
        case kSpSpanTrunk: channel = new (std::nothrow) CVexaSPSipTrkCtrl(this, i); break;
        // Only kSpSpanPstn reaches this branch: any other kind got a count of 0 above, so the loop
        // does not run for it.
        default: channel = new (std::nothrow) CVexaSPSipPstnTrkCtrl(this, i); break;
      }
      // With nothrow allocation a failed channel leaves its slot null and the span goes on with
      // the others; ChannelAt then gives null and the snapshot skips that slot.
      if (channel == nullptr) SpLog("SPAN(%d:%d)) Out of memory: telecontrol object (%d)", boardNo_, spanNo_, i);
      channels_[static_cast<size_t>(i)] = channel;
    }
  } catch (...) {
    SpLog("Exception in SPAN(%d:%d) constructor.", boardNo_, spanNo_);
  }
}

CVexaSPSpanControl::~CVexaSPSpanControl() {
  try {
    // Deletes each channel the span made and nulls its slot before the vector is cleared.
    SPAN_CALLED("Destructor");
    for (CVexaSPTeleControl*& channel : channels_) {
      delete channel;
      channel = nullptr;
    }
    channels_.clear();
  } catch (...) {
    SpLog("Exception in SPAN(%d:%d) destructor", boardNo_, spanNo_);
  }
}

CVexaSPTeleControl* CVexaSPSpanControl::ChannelAt(int32_t index) const {
  // Both ends are checked, so a negative index or one past the vector gives null rather than an
  // element.
  return index >= 0 && static_cast<size_t>(index) < channels_.size() ? channels_[static_cast<size_t>(index)] : nullptr;
}

uint32_t CVexaSPSpanControl::SnapshotSize() const {
  // Example: 4 channels and no resources give 4 * kSpSnapshotEntrySize + kSpSnapshotHeaderSize.
  // resourceCount_ is only ever set to 0 in this file.
  return static_cast<uint32_t>((channelCount_ + resourceCount_) * kSpSnapshotEntrySize + kSpSnapshotHeaderSize);
}

// Fills a kSpSpanInfoSize-byte record: span number at 0, kind code at 4 (100 extension, 110 SIP
// trunk, 120 any other kind), status at 8, capabilities at 12, channel count at 20 and resource
// count at 24. Bytes 16 to 19 stay zero from the memset.
HRESULT CVexaSPSpanControl::GetInfo(void* info) {
  SPAN_GUARDED("GetInfo", {
    SPAN_CALLED("GetInfo");
    if (info == nullptr) return E_INVALIDARG;
    auto* r = static_cast<uint8_t*>(info);
    std::memset(r, 0, kSpSpanInfoSize);
    SpPutAt<int32_t>(r, 0, spanNo_);
    SpPutAt<int32_t>(r, 4, kind_ == kSpSpanExt ? 100 : kind_ == kSpSpanTrunk ? 110 : 120);
    SpPutAt<int32_t>(r, 8, status_);
    SpPutAt<int32_t>(r, 12, kSpSpanCapabilities);
    SpPutAt<int32_t>(r, 20, channelCount_);
    SpPutAt<int32_t>(r, 24, resourceCount_);
    return S_OK;
  })
}

HRESULT CVexaSPSpanControl::GetBoard(IVexaSPBoard** board) {
  try {
    SPAN_CALLED("GetBoard");
    if (board == nullptr) return E_INVALIDARG;
    *board = board_;
    return S_OK;
  } catch (...) {
    SpLog("Exception in SPAN(%d;%d)::GetBoard.", boardNo_, spanNo_);
    return SP_E_EXCEPTION;
  }
}

HRESULT CVexaSPSpanControl::GetStatus(int32_t* status) {
  SPAN_GUARDED("GetStatus", {
    SPAN_CALLED("GetStatus");
    if (status == nullptr) return E_INVALIDARG;
    *status = status_;
    return S_OK;
  })
}

HRESULT CVexaSPSpanControl::GetCapabilities(int32_t* capabilities) {
  SPAN_GUARDED("GetCapabilities", {
    SPAN_CALLED("GetCapabilities");
    if (capabilities == nullptr) return E_INVALIDARG;
    *capabilities = kSpSpanCapabilities;
    return S_OK;
  })
}

// Accepts any configuration and only logs it.
HRESULT CVexaSPSpanControl::SetDigitalConfig(void*) {
  SPAN_GUARDED("SetDigitalConfig", {
    SPAN_CALLED("SetDigitalConfig");
    SpLog("SPAN(%d:%d)::VoIP SetDigitalConfig called", boardNo_, spanNo_);
    return S_OK;
  })
}

HRESULT CVexaSPSpanControl::SetDigitalControl(int32_t) {
  SPAN_CALLED("SetDigitalControl");
  return E_NOTIMPL;
}

HRESULT CVexaSPSpanControl::GetDigitalStatus(int32_t* status) {
  SPAN_GUARDED("GetDigitalStatus", {
    SPAN_CALLED("GetDigitalStatus");
    SpLog("SPAN(%d:%d)::VoIP GetDigitalStatus called", boardNo_, spanNo_);
    if (status == nullptr) return E_INVALIDARG;
    auto* r = reinterpret_cast<uint8_t*>(status);
    SpPutAt<int32_t>(r, 0, 0);
    std::memcpy(r + 4, digitalStatus_, sizeof digitalStatus_);
    return S_OK;
  })
}

HRESULT CVexaSPSpanControl::GetChannelCount(int32_t* count) {
  SPAN_GUARDED("GetChannelCount", {
    SPAN_CALLED("GetChannelCount");
    if (count == nullptr) return E_INVALIDARG;
    *count = channelCount_;
    return S_OK;
  })
}

// Reports 0 whatever resourceCount_ holds.
HRESULT CVexaSPSpanControl::GetResourceCount(int32_t* count) {
  SPAN_GUARDED("GetResourceCount", {
    SPAN_CALLED("GetResourceCount");
    if (count == nullptr) return E_INVALIDARG;
    *count = 0;
    return S_OK;
  })
}

HRESULT CVexaSPSpanControl::GetResourceCostInfo(void*) {
  SPAN_CALLED("GetResourceCostInfo");
  return S_OK;
}

// An index at or past channelCount_, which equals the vector's size after the constructor's
// assign, is refused before channels_ is read.
HRESULT CVexaSPSpanControl::OpenChannel(uint32_t index, IVexaSPChannel** channel) {
  SPAN_GUARDED("OpenChannel", {
    SpLog("SPAN(%d:%d)::OpenChannel(%d) called", boardNo_, spanNo_, static_cast<int>(index));
    if (channel == nullptr || index >= static_cast<uint32_t>(channelCount_)) return E_INVALIDARG;
    *channel = channels_[index];
    return S_OK;
  })
}

HRESULT CVexaSPSpanControl::OpenResource(uint32_t index, IVexaSPResource** resource) {
  SPAN_GUARDED("OpenResource", {
    SpLog("SPAN(%d:%d)::OpenResource(%d) called", boardNo_, spanNo_, static_cast<int>(index));
    (void)resource;
    return E_INVALIDARG;  // a span owns no resource channel of its own
  })
}

// Status 2 marks an initialised span; Reset and InService both later set 3.
HRESULT CVexaSPSpanControl::Init() {
  SpLog("SPAN(%d:%d)::Init called.", boardNo_, spanNo_);
  status_ = 2;
  return S_OK;
}

HRESULT CVexaSPSpanControl::Reset() {
  SPAN_CALLED("Reset");
  status_ = 3;
  return S_OK;
}

HRESULT CVexaSPSpanControl::InService() {
  SPAN_GUARDED("InService", {
    SPAN_CALLED("InService");
    status_ = 3;
    return S_OK;
  })
}

// The mode is ignored; the span stays at status 4 until Reset, InService or SetErrorText changes
// it.
HRESULT CVexaSPSpanControl::OutOfService(int32_t) {
  SPAN_GUARDED("OutOfService", {
    SPAN_CALLED("OutOfService");
    status_ = 4;
    return S_OK;
  })
}

HRESULT CVexaSPSpanControl::AbortCommand(int32_t) {
  SPAN_CALLED("AbortCommand");
  return S_OK;
}

HRESULT CVexaSPSpanControl::BindChannelsAndMVIPTDMs(void*, void*, void*, void*) {
  SPAN_GUARDED("BindChannelsAndMVIPTDMs", {
    SpLog("SPAN::BindChannelsAndMVIPTDMs called");
    return E_NOTIMPL;
  })
}

HRESULT CVexaSPSpanControl::UnbindChannelsAndMVIPTDMs(void*, void*, void*, void*) {
  SPAN_GUARDED("UnbindChannelsAndMVIPTDMs", {
    SpLog("SPAN::UnbindChannelsAndMVIPTDMs called");
    return E_NOTIMPL;
  })
}

HRESULT CVexaSPSpanControl::SetTxGain(int32_t) {
  SPAN_GUARDED("SetTxGain", {
    SpLog("SPAN::SetTxGain called");
    return S_OK;
  })
}

HRESULT CVexaSPSpanControl::SetRxAttenuation(int32_t) {
  SPAN_GUARDED("SetRxAttenuation", {
    SpLog("SPAN::SetRxAttenuation called");
    return S_OK;
  })
}

// The music calls succeed without logging or doing anything.
HRESULT CVexaSPSpanControl::EnableMusic(void*, void*) { return S_OK; }
HRESULT CVexaSPSpanControl::DisableMusic(void*) { return S_OK; }

HRESULT CVexaSPSpanControl::EnableOverheadPaging(void*, void*) {
  SPAN_GUARDED("EnableOverheadPaging", {
    SpLog("SPAN::EnableOverheadPaging called");
    return E_NOTIMPL;
  })
}

HRESULT CVexaSPSpanControl::DisableOverheadPaging(void*) { return E_NOTIMPL; }

HRESULT CVexaSPSpanControl::SubmitToneTable(int32_t, void*) {
  SPAN_GUARDED("SubmitToneTable", {
    SpLog("SPAN(%d:%d) SubmitToneTable called", boardNo_, spanNo_);
    return S_OK;
  })
}

HRESULT CVexaSPSpanControl::SubmitRingTable(int32_t count, int32_t* table) {
  SPAN_GUARDED("SubmitRingTable", {
    SPAN_CALLED("SubmitRingTable");
    if (count <= 0) return E_FAIL;
    if (table == nullptr) {
      // A null table is logged and answered like a caught exception, not as E_INVALIDARG.
      SpLog("Exception in SPAN(%d:%d)::SubmitRingTable.", boardNo_, spanNo_);
      return SP_E_EXCEPTION;
    }
    // Only the entries the table holds.
    for (int32_t i = 0; i < 4 && i < count; ++i) {
      // Each word is taken whole as a packed pair, low half on and high half off, as
      // SpGetRingCadence reads it. Example: count 2 writes entries 0 and 1 from table[1],
      // table[2], table[7] and table[8], and entries 2 and 3 keep their earlier values.
      g_cadenceWords[i][0] = static_cast<uint32_t>(table[i * 6 + 1]);
      g_cadenceWords[i][1] = static_cast<uint32_t>(table[i * 6 + 2]);
    }
    SpLog("Ring table loaded");
    return S_OK;
  })
}

// Id kSpSnapshotId returns the header and one record per channel; any other id returns a single
// byte.
HRESULT CVexaSPSpanControl::GetDevSpecificData(uint32_t id, uint32_t, uint32_t* size, void* data) {
  SPAN_GUARDED("GetDevSpecificData", {
    SPAN_CALLED("GetDevSpecificData");
    if (size == nullptr || data == nullptr) return E_INVALIDARG;
    auto* out = static_cast<uint8_t*>(data);
    if (id != kSpSnapshotId) {
      // Any other id answers one '1' byte and reports size 1, writing the byte only when the
      // buffer has room.
      if (*size >= 1) out[0] = '1';
      *size = 1;
      return S_OK;
    }
    const uint32_t need = SnapshotSize();
    if (*size < need) {
      *size = 0;
      // A buffer too small reports size 0 rather than the size needed, and nothing is written.
      return SP_S_WRONG_SIZE;
    }
    *size = need;
    std::memset(out, 0, need);
    SpPutAt<int32_t>(out, 0, channelCount_);
    SpPutAt<int32_t>(out, 4, resourceCount_);
    // Where the records start, as offsets from the start of the data (no address crosses).
    SpPutAt<uint32_t>(out, 8, kSpSnapshotHeaderSize);
    SpPutAt<uint32_t>(out, 12, static_cast<uint32_t>(kSpSnapshotHeaderSize + kSpSnapshotEntrySize * channelCount_));
    uint8_t record[kSpChannelInfoSize];
    for (int32_t i = 0; i < channelCount_; ++i) {
      // Example: with 3 channels the records sit at header, header + entry and header + 2 * entry,
      // and the resource offset written above is header + 3 * entry. A null channel leaves its
      // record zero from the memset.
      CVexaSPTeleControl* channel = channels_[static_cast<size_t>(i)];
      if (channel == nullptr) continue;
      channel->GetInfo(record);
      // Only the tail of the channel's info record is copied: its last kSpSnapshotEntrySize bytes.
      std::memcpy(out + kSpSnapshotHeaderSize + kSpSnapshotEntrySize * static_cast<size_t>(i),
                  record + (kSpChannelInfoSize - kSpSnapshotEntrySize), kSpSnapshotEntrySize);
    }
    return S_OK;
  })
}

HRESULT CVexaSPSpanControl::SetDevSpecificData(uint32_t, uint32_t, void* data) {
  SPAN_GUARDED("SetDevSpecificData", {
    SPAN_CALLED("SetDevSpecificData");
    return data == nullptr ? E_INVALIDARG : S_OK;
  })
}

// Only modes 1 to 5 are accepted; the mode is checked, not applied.
HRESULT CVexaSPSpanControl::MVIPBusConfig(uint32_t* mode) {
  SPAN_GUARDED("MVIPBusConfig", {
    SPAN_CALLED("MVIPBusConfig");
    return mode != nullptr && *mode >= 1 && *mode <= 5 ? S_OK : E_INVALIDARG;
  })
}

HRESULT CVexaSPSpanControl::GetErrorString(uint32_t length, char16_t* buffer) {
  SPAN_GUARDED("GetErrorString", {
    SPAN_CALLED("GetErrorString");
    if (buffer == nullptr) return E_INVALIDARG;
    SpCopyErrorText(errorText_, length, buffer);
    return S_OK;
  })
}

// A null pointer is logged and answered with the exception code; otherwise the capability is
// always 3.
HRESULT CVexaSPSpanControl::GetTDMBusCapability(int32_t* capability) {
  SpLog("GetTDMBusCapability called");
  if (capability == nullptr) {
    SpLog("Exception in GetTDMBusCapability.");
    return SP_E_EXCEPTION;
  }
  *capability = 3;
  return S_OK;
}

HRESULT CVexaSPSpanControl::SetTDMBusMode(int32_t mode) {
  SPAN_GUARDED("SetTDMBusMode", {
    SpLog("Span[%02d:%02d] SetTDMBusMode called: %d", boardNo_, spanNo_, mode);
    return S_OK;
  })
}

// Stores the process-wide code that SpGetCountryCode returns, so it applies to every span.
HRESULT CVexaSPSpanControl::SetCountryCode(int32_t code) {
  SPAN_GUARDED("SetCountryCode", {
    SpLog("SetCountryCode called=%d", code);
    g_countryCode = code;
    return S_OK;
  })
}

HRESULT CVexaSPSpanControl::GetSpanNumber(int32_t* number) {
  try {
    SPAN_CALLED("GetSpanNumber");
    if (number == nullptr) return E_INVALIDARG;
    *number = spanNo_;
    return S_OK;
  } catch (...) {
    SpLog("Exception in SPAN(%d,%d)::GetSpanNumber.", boardNo_, spanNo_);
    return SP_E_EXCEPTION;
  }
}

HRESULT CVexaSPSpanControl::GetBoardNumber(int32_t* number) {
  SPAN_GUARDED("GetBoardNumber", {
    SPAN_CALLED("GetBoardNumber");
    if (number == nullptr) return E_INVALIDARG;
    *number = boardNo_;
    return S_OK;
  })
}

HRESULT CVexaSPSpanControl::SetErrorText(int32_t code, const char16_t* text) {
  // Clearing leaves the status as it was; only a nonzero code changes it.
  if (code == 0) {
    std::memset(errorText_, 0, sizeof errorText_);
    return S_OK;
  }
  if (text == nullptr) return E_INVALIDARG;
  status_ = code;
  // At most 256 characters are copied into errorText_, the array's full size.
  SpCopyErrorText(text, 256, errorText_);
  return S_OK;
}

// Only records 1 to 15 are read; record 0 is not. The destination slot comes from SpMapToneId, so
// the record order can change.
void CVexaSPSpanControl::ConvertToneTable(const uint8_t (*source)[44], uint8_t (*destination)[48]) {
  if (source == nullptr || destination == nullptr) return;
  // Words are read with memcpy, so the records need not be aligned for uint16_t.
  auto word = [](const uint8_t* r, size_t at) {
    uint16_t v;
    std::memcpy(&v, r + at, sizeof v);
    return v;
  };
  for (int n = 1; n <= 15; ++n) {
    const uint8_t* s = source[n];
    uint8_t* d = destination[SpMapToneId(n)];
    // Each destination record is zeroed first, so bytes 2 and 3 and any bytes not written below
    // stay 0.
    std::memset(d, 0, 48);
    auto put = [d](size_t at, uint16_t v) { std::memcpy(d + at, &v, sizeof v); };
    put(0, word(s, 0));
    for (size_t k = 0; k < 4; ++k) {
      // Example: k = 1 copies the source words at 10 and 12 into destination 12 and 14; the four
      // pairs fill bytes 4 to 35.
      put(4 + 8 * k, word(s, 6 + 4 * k));
      put(6 + 8 * k, word(s, 8 + 4 * k));
    }
    // The five words at source offsets 22 to 30 go to destination offsets 36 to 44.
    for (size_t k = 0; k < 5; ++k) put(36 + 2 * k, word(s, 22 + 2 * k));
  }
}

void CVexaSPSpanControl::ReportEventLog(const char* text) {
  if (text == nullptr) return;
  // The log is opened and closed on each call, so the ident and facility apply to this one message
  // only. The text is passed as an argument, never as the format.
  openlog("ZidoVizu", LOG_NDELAY, LOG_USER);
  syslog(LOG_WARNING, "%s", text);
  closelog();
}
