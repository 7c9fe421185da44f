/*
 * Parses and builds the voice-mail server's text lines, and runs the receive loop that turns the
 * server's lines into callback reports. Receiver::Run collects CR-ended lines in a fixed buffer,
 * sends keep-alives after silence, gives up stalled transfers and passes each complete line to
 * HandleLine, which dispatches on the key before the first '='. Callbacks are looked up by id in
 * the library's table and called outside the block mutex, on a copy of the connect block, with
 * InCallback counting them. The registered data block, its cancel flag, serial and owed end live
 * in SharedState under dataMu, and owedEnd keeps a new transfer out until the server ends a
 * given-up one with VMDATA=0 or 4.
 */
#include "festra/line_protocol.h"

#include <algorithm>
#include <cstring>

#include "platform/win/clock.h"
#include "treswin/treswin.h"

namespace festra {
namespace {

using platform::win::CurrentClock;

constexpr size_t kLineBuffer = 1024;  // one received line, with its CR and a NUL
constexpr uint32_t kChunk = 2048;     // largest piece of audio read at once
// Buffered audio goes to the callback once it holds at least this many bytes: with 1500-byte
// chunks the first is held and the second brings 3000, which is delivered at once.
constexpr uint32_t kDeliverAt = 2000;

// Lines are split at CR, so the LF of a CRLF ending leads the next line; it is dropped here.
std::string_view SkipLeadingLf(std::string_view line) {
  while (!line.empty() && line.front() == '\n') line.remove_prefix(1);
  return line;
}

// Callers make the call only when the lookup gives a non-null pointer, so an id with no entry is a
// callback that is not called.
template <typename F>
F Resolve(uint32_t id) {
  return reinterpret_cast<F>(vmif_ids::Lookup(IdTable(), id));
}

// Counts a callback of the receive loop while it runs.
class InCallback {
 public:
  // Held exactly for the duration of one callback, so inCallback counts the callbacks under way.
  explicit InCallback(SharedState& shared) : shared_(shared) { ++shared_.inCallback; }
  ~InCallback() { --shared_.inCallback; }
  InCallback(const InCallback&) = delete;
  InCallback& operator=(const InCallback&) = delete;

 private:
  SharedState& shared_;
};

}  // namespace

// A line without '=' gives an empty key, which HandleLine ignores; "VMLIST=2 EXT=101" gives
// "VMLIST".
std::string_view LineKey(std::string_view line) {
  line = SkipLeadingLf(line);
  const size_t eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view() : line.substr(0, eq);
}

// Only the one character after the first '=' counts: "MAILBOXLOCK=1" gives '1', and "X=" or a line
// without '=' gives '\0'.
char LineValue(std::string_view line) {
  const size_t eq = line.find('=');
  return (eq == std::string_view::npos || eq + 1 >= line.size()) ? '\0' : line[eq + 1];
}

// A plain substring search, so the name may also match inside another field's value.
bool HasField(std::string_view line, std::string_view name) {
  return line.find(name) != std::string_view::npos;
}

// The value runs from after the name to the next space; with no space behind it the value is
// empty. "SIZE=1500 RATE=32" gives "1500" for SIZE= and nothing for RATE=.
std::string_view ShortField(std::string_view line, std::string_view name) {
  const size_t at = line.find(name);
  if (at == std::string_view::npos) return {};
  const size_t begin = at + name.size();
  const size_t space = line.find(' ', at);
  if (space == std::string_view::npos || space < begin) return {};
  return line.substr(begin, space - begin);
}

// The value runs to CR, LF or the line's end and may hold spaces; a value that begins with a space
// counts as empty.
std::string_view LongField(std::string_view line, std::string_view name) {
  const size_t at = line.find(name);
  if (at == std::string_view::npos) return {};
  std::string_view v = line.substr(at + name.size());
  const size_t end = v.find_first_of("\r\n");
  if (end != std::string_view::npos) v = v.substr(0, end);
  if (!v.empty() && v.front() == ' ') return {};
  return v;
}

// Reads leading decimal digits only: "40960x" gives 40960, while "", "-5" or "abc" give 0. Values
// beyond the int32 range saturate at INT32_MAX.
int32_t LineNumber(std::string_view text) {
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    n = n * 10 + (c - '0');
    if (n > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(n);
}

// Copies at most cap-1 bytes and always terminates when cap is above 0: a 20-byte text into cap 8
// keeps 7 bytes and a NUL. With cap 0 nothing is written.
void CopyCut(char* dst, size_t cap, std::string_view text) {
  if (cap == 0) return;
  const size_t n = std::min(cap - 1, text.size());
  if (n > 0) std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
}

// Fails when the fixed field holds no NUL within cap bytes, so an unterminated field is never read
// past its size.
bool FieldText(const char* field, size_t cap, std::string_view* text) {
  const void* nul = std::memchr(field, '\0', cap);
  if (!nul) return false;
  *text = std::string_view(field, static_cast<size_t>(static_cast<const char*>(nul) - field));
  return true;
}

// Control bytes such as CR and LF would end the request early and start another line, and a space
// would begin a new field. Bytes of 0x80 and above pass.
bool AcceptableValue(std::string_view value, bool spacesAllowed) {
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c == ' ' && !spacesAllowed) return false;
  }
  return true;
}

RequestLine::RequestLine(std::string_view first) : text_(first) {}

// A refused value is still appended, but ok_ stays false, so Finish refuses the whole line.
RequestLine& RequestLine::Field(std::string_view name, std::string_view value, bool spacesAllowed) {
  if (!AcceptableValue(value, spacesAllowed)) ok_ = false;
  text_ += ' ';
  text_ += name;
  text_ += '=';
  text_ += value;
  return *this;
}

RequestLine& RequestLine::Number(std::string_view name, int32_t value) {
  return Field(name, std::to_string(value));
}

// The limit counts the text without its CR; on failure *out is left as it was.
bool RequestLine::Finish(std::string* out) const {
  if (!ok_ || text_.size() > kMaxRequestLine) return false;
  *out = text_ + '\r';
  return true;
}

// The name starts with yymmddhhmmss after an optional leading '1': "1031225103015.v.u" gives
// "12/25/03 10:30:15". A name shorter than that leaves timeText zeroed.
void DecodeMessageName(std::string_view name, VMIFMsgInfo* info) {
  std::memset(info, 0, sizeof(*info));
  const size_t start = (!name.empty() && name[0] == '1') ? 1 : 0;
  if (name.size() >= start + 12) {
    const char* s = name.data() + start;
    const char text[] = {s[2], s[3], '/', s[4], s[5], '/', s[0],  s[1],  ' ',
                         s[6], s[7], ':', s[8], s[9], ':', s[10], s[11], '\0'};
    std::memcpy(info->timeText, text, sizeof(text));
  }
  const size_t v = name.find(".v.");
  if (v == std::string_view::npos || v + 3 >= name.size()) return;
  // The letter after ".v." gives its 1-based place here ('u' gives 1); *p keeps a NUL character
  // from matching the terminator, and an unknown letter leaves type 0.
  static constexpr char kLetters[] = "unsprdehmikx";
  const char* p = std::strchr(kLetters, name[v + 3]);
  if (p && *p) info->type = static_cast<int32_t>(p - kLetters) + 1;
}

// ---- Receiver ----

Receiver::Receiver(SharedState& shared, Transport& transport, Timing timing)
    : shared_(shared), transport_(transport), timing_(timing) {}

// A partial line stays in the buffer at offset length across reads; the wait ends at the
// keep-alive time or, while a transfer is registered, at its deadline, whichever comes first.
void Receiver::Run(const std::atomic<bool>* stop) {
  char line[kLineBuffer];
  const uint32_t maxLine = kLineBuffer - 1;  // room for a NUL
  uint32_t length = 0;
  bool discarding = false;  // inside a line longer than the buffer
  platform::win::Clock& clock = CurrentClock();
  uint64_t quiet = clock.NowMs();  // since the server's last bytes or our last keep-alive
  for (;;) {
    if (stop && stop->load()) return;
    // Run first, so an overdue transfer ends before the next wait.
    GiveUpIdleTransfer();
    // Woken for the keep-alive and for the end of a registered transfer's chunk time-out (a
    // transfer registered during a wait is watched from the next line or keep-alive on).
    const uint64_t now = clock.NowMs();
    const uint64_t keepAliveAt = quiet + timing_.keepAliveIdleMs;
    uint64_t wake = keepAliveAt;
    if (shared_.data.load() != nullptr) wake = std::min(wake, DataDeadline());
    const bool forKeepAlive = wake == keepAliveAt;
    // A time already past still waits 1 ms rather than 0.
    const uint32_t waitMs = static_cast<uint32_t>(std::clamp<uint64_t>(wake > now ? wake - now : 0, 1, UINT32_MAX));
    uint32_t got = 0;
    const uint32_t st = transport_.RecvLine(line + length, maxLine - length, &got, waitMs);
    if (TSWNFailed(st) || st == TSWN_PEER_CLOSED) return;  // a closed connection ends the session too
    if (stop && stop->load()) return;
    // Only bytes from the server count as activity, so a timed-out wait does not delay the
    // keep-alive.
    if (got > 0) quiet = clock.NowMs();
    length += got;
    const bool complete = length > 0 && line[length - 1] == '\r';
    if (st == TSWN_TIMEOUT) {
      // The keep-alive also goes out when a data deadline woke the loop but the keep-alive time
      // has passed too.
      if (forKeepAlive || clock.NowMs() >= keepAliveAt) {
        transport_.Send("KEEPALIVE=0\r");  // its status does not matter
        quiet = clock.NowMs();
      }
      // A wait that timed out after receiving a complete line still handles that line.
      if (!complete) continue;
    } else if (st != TSWN_OK) {
      return;
    }
    if (!complete) {
      // A full buffer without a CR starts discarding: reading goes on into an emptied buffer, and
      // the line's remaining tail, up to its CR, is dropped below.
      if (length >= maxLine) {
        discarding = true;
        length = 0;
      }
      continue;
    }
    const std::string_view text(line, length - 1);
    length = 0;
    if (discarding) {  // the tail of an over-long line
      discarding = false;
      continue;
    }
    // HandleLine returns false for DISCONNECT and for a failed chunk, which ends the loop.
    if (!HandleLine(text)) return;
  }
}

// Reports a copy taken under blockMu, so the callback runs without the lock. changeState false
// reports the state as it stands.
void Receiver::ReportState(int32_t state, bool changeState) {
  VMIFConnectBlock copy;
  {
    std::lock_guard<std::mutex> g(shared_.blockMu);
    if (changeState) shared_.block.state = state;
    copy = shared_.block;
  }
  if (auto cb = Resolve<VMIFStateCallback>(copy.stateCallback)) {
    InCallback in(shared_);
    cb(&copy);
  }
}

// The number itself is passed as the callback's pointer argument, in place of a block.
void Receiver::ReportNumber(intptr_t number) {
  uint32_t id;
  {
    std::lock_guard<std::mutex> g(shared_.blockMu);
    id = shared_.block.stateCallback;
  }
  if (auto cb = Resolve<VMIFStateCallback>(id)) {
    InCallback in(shared_);
    cb(reinterpret_cast<void*>(number));
  }
}

void Receiver::ReportList(VMIFListBlock* list, const char* text, int32_t length) {
  if (auto cb = Resolve<VMIFListCallback>(list->listCallback)) {
    InCallback in(shared_);
    cb(text, length, list);
  }
}

// The status is set on the block even when no callback resolves.
void Receiver::ReportData(VMIFDataBlock* data, int32_t status, const uint8_t* bytes, int32_t length) {
  data->status = status;
  if (auto cb = Resolve<VMIFDataCallback>(data->dataCallback)) {
    InCallback in(shared_);
    cb(bytes, length, data);
  }
}

// The later of registration time and the last VMDATA line, plus the chunk time-out: registered at
// 1000 ms, last line at 1500 ms, time-out 300 gives 1800 ms. A fresh registration is not judged by
// an older transfer's lines.
uint64_t Receiver::DataDeadline() const {
  return std::max(shared_.dataSince.load(), lastData_) + timing_.chunkTimeoutMs;
}

void Receiver::GiveUpIdleTransfer() {
  VMIFDataBlock* data = shared_.data.load();
  if (data == nullptr || CurrentClock().NowMs() < DataDeadline()) return;
  bool cancelled;
  {
    // The protocol names no transfer in its lines: whatever the server still sends of this one,
    // up to its end, is dropped, and no other transfer starts before that end.
    std::lock_guard<std::mutex> g(shared_.dataMu);
    // Another thread may have taken or replaced the block between the load and the lock.
    if (shared_.data.load() != data) return;
    cancelled = shared_.dataCancel.exchange(false);
    shared_.data = nullptr;
    shared_.owedEnd = true;
  }
  // The cancel request goes out only when none had been marked for this transfer.
  if (!cancelled) transport_.Send("STATE=8\r");
  // Buffered audio of the given-up transfer is dropped, never delivered.
  pending_ = 0;
  ReportData(data, VMIF_DATA_STOP, nullptr, 0);
}

// Wakes every path request waiting on fileNameCv so it can see that no answer will come.
void EndPaths(SharedState& shared) {
  {
    std::lock_guard<std::mutex> g(shared.fileNameMu);
    shared.pathsEnded = true;
  }
  shared.fileNameCv.notify_all();
}

// An owed end is checked before a busy slot. A new serial keeps a late UnmarkDataCancel of an
// earlier transfer from clearing this one's cancel, and dataSince restarts the deadline from now.
Registration RegisterData(SharedState& shared, VMIFDataBlock* block) {
  std::lock_guard<std::mutex> g(shared.dataMu);
  if (shared.owedEnd) return Registration::kEndOwed;
  if (shared.data.load() != nullptr) return Registration::kBusy;
  shared.dataSince = CurrentClock().NowMs();
  shared.dataCancel = false;
  ++shared.dataSerial;
  shared.data = block;
  return Registration::kRegistered;
}

// Only a caller that finds the block still registered takes it, so among threads reaching the same
// end one reports it. *cancelled tells whether a cancel had been marked.
bool TakeData(SharedState& shared, VMIFDataBlock* block, bool* cancelled) {
  std::lock_guard<std::mutex> g(shared.dataMu);
  if (block == nullptr || shared.data.load() != block) return false;
  const bool was = shared.dataCancel.exchange(false);
  if (cancelled) *cancelled = was;
  shared.data = nullptr;
  return true;
}

// A null block means whichever transfer is registered; the serial returned lets that caller undo
// its mark later.
bool MarkDataCancel(SharedState& shared, VMIFDataBlock* block, uint64_t* serial) {
  std::lock_guard<std::mutex> g(shared.dataMu);
  VMIFDataBlock* registered = shared.data.load();
  // Nothing is registered, or another transfer is: the one asked for has ended, and its cancel
  // changes nothing.
  if (registered == nullptr || (block != nullptr && block != registered)) return false;
  if (shared.dataCancel.exchange(true)) return false;  // asked for already
  *serial = shared.dataSerial;
  return true;
}

// Clears the mark only while the same transfer is still registered.
void UnmarkDataCancel(SharedState& shared, uint64_t serial) {
  std::lock_guard<std::mutex> g(shared.dataMu);
  if (shared.data.load() != nullptr && shared.dataSerial == serial) shared.dataCancel = false;
}

// Only the caller that takes the block reports its stop, so one stop is reported per transfer.
void StopData(SharedState& shared) {
  VMIFDataBlock* data = shared.data.load();
  if (!TakeData(shared, data)) return;
  data->status = VMIF_DATA_STOP;
  if (auto cb = Resolve<VMIFDataCallback>(data->dataCallback)) {
    InCallback in(shared);
    cb(nullptr, 0, data);
  }
}

// Nothing is delivered once a cancel is marked, and the buffer is emptied either way.
void Receiver::Deliver(VMIFDataBlock* data) {
  if (pending_ > 0 && !shared_.dataCancel) {
    data->rate = rate_;
    ReportData(data, VMIF_DATA_AUDIO, audio_, static_cast<int32_t>(pending_));
  }
  pending_ = 0;
}

// A line without SIZE= carries no audio; a non-numeric SIZE gives 0, and no bytes are read.
bool Receiver::ReceiveChunk(std::string_view line) {
  if (!HasField(line, "SIZE=")) return true;
  uint32_t left = static_cast<uint32_t>(LineNumber(ShortField(line, "SIZE=")));
  rate_ = LineNumber(LongField(line, "RATE="));
  uint8_t chunk[kChunk];
  // A chunk longer than the piece buffer is read in pieces through the accumulation buffer.
  while (left > 0) {
    const uint32_t want = std::min(left, kChunk);
    uint32_t got = 0;
    const uint32_t st = transport_.RecvAll(chunk, want, &got, timing_.chunkTimeoutMs);
    if (st != TSWN_OK || got != want) {
      // A failed, closed or timed-out chunk ends the session; no partial audio is delivered.
      StopData(shared_);
      pending_ = 0;
      return false;
    }
    left -= want;
    VMIFDataBlock* data = shared_.data.load();
    // Bytes of a chunk for no registered block are still read and dropped, so the stream stays in
    // step with its lines.
    if (!data) continue;
    // A first piece is held even at 2048 bytes, until more audio or VMDATA=3 or 0 delivers it.
    if (pending_ == 0) {
      std::memcpy(audio_, chunk, want);
      pending_ = want;
    } else {
      std::memcpy(audio_ + pending_, chunk, want);  // pending_ < 2000 + 2048 < 8192
      pending_ += want;
      if (pending_ >= kDeliverAt) Deliver(data);
    }
  }
  return true;
}

bool Receiver::HandleLine(std::string_view raw) {
  // A line is text: it ends at a NUL byte, as for any C-string reader of the callbacks' texts.
  raw = raw.substr(0, raw.find('\0'));
  const std::string_view line = SkipLeadingLf(raw);
  const std::string_view key = LineKey(line);
  if (key.empty()) return true;
  const char value = LineValue(line);
  // Read once, so each line is handled under one version.
  const int32_t version = shared_.version;

  if (key == "VERSION") {
    std::string ext;
    {
      std::lock_guard<std::mutex> g(shared_.blockMu);
      ext = shared_.block.ownExtension;
    }
    // The extension was copied under blockMu so that the send happens outside it.
    transport_.Send("STATE=1 VERSION=4 EXT=" + ext + "\r");
    ReportState(VMIF_STATE_GREETED);
  } else if (key == "UPDATEDATA") {
    if (version == 2) {
      ReportNumber(1);
    } else {
      {
        std::lock_guard<std::mutex> g(shared_.blockMu);
        CopyCut(shared_.block.updatedExtension, sizeof(shared_.block.updatedExtension),
                LongField(line, "EXT="));
      }
      ReportState(VMIF_STATE_NEW_DATA);
    }
  } else if (key == "POSTOFFICE") {
    // Only a drive letter names a post office; anything else would report a nonsense index
    // (and, as a plain number under version 2, one that looks like a block address).
    if (value < 'A' || value > 'Z') return true;
    // 'C' gives 2.
    const int index = value - 'A';
    if (version == 2) {
      ReportNumber(index);
    } else {
      {
        std::lock_guard<std::mutex> g(shared_.blockMu);
        shared_.block.postOffice = static_cast<uint8_t>(index);
      }
      ReportState(VMIF_STATE_POST_OFFICE);
    }
  } else if (key == "MAILBOXLOCK") {
    // Version 2 does not report the mailbox lock.
    if (version == 2 || value == '\0') return true;
    if (value == '1') {
      ReportState(VMIF_STATE_MAILBOX_IN_USE);
    } else if (value == '0') {
      ReportState(VMIF_STATE_MAILBOX_RELEASED);
    } else {
      ReportState(0, false);
    }
  } else if (key == "VMLIST") {
    VMIFListBlock* list = shared_.list.load();
    if (!list) return true;
    std::string own;
    {
      std::lock_guard<std::mutex> g(shared_.blockMu);
      own = shared_.block.ownExtension;
    }
    // '1' begins a list, '0' and '3' end it; an empty EXT falls back to the connection's own
    // extension.
    if (value == '1' || value == '0' || value == '3') {
      std::string_view ext = LongField(line, "EXT=");
      CopyCut(list->extension, sizeof(list->extension), ext.empty() ? own : ext);
      list->status = value == '1' ? VMIF_LIST_BEGIN : VMIF_LIST_END;
      ReportList(list, nullptr, 0);
      // Before version 5 the block is unregistered at the list's end; the compare-exchange leaves
      // alone a block registered in the meantime.
      if (value != '1' && version < 5) {
        VMIFListBlock* expected = list;
        shared_.list.compare_exchange_strong(expected, nullptr);
      }
    } else if (value == '2') {
      std::string_view ext = ShortField(line, "EXT=");
      list->status = VMIF_LIST_ENTRY;
      CopyCut(list->extension, sizeof(list->extension), ext.empty() ? own : ext);
      CopyCut(list->callerId, sizeof(list->callerId), ShortField(line, "CALLERID="));
      CopyCut(list->callerName, sizeof(list->callerName), ShortField(line, "CALLERNAME="));
      // "A\tB" becomes "A B".
      for (char* p = list->callerName; *p; ++p) {
        if (*p == '\t') *p = ' ';
      }
      CopyCut(list->callerPad, sizeof(list->callerPad), ShortField(line, "CALLERPAD="));
      list->duration = LineNumber(ShortField(line, "DURATION="));
      list->external = LineNumber(LongField(line, "EXTERAL="));
      list->rate = LineNumber(ShortField(line, "RATE="));
      // Copied so that the callback gets NUL-terminated text.
      const std::string name(ShortField(line, "FILENAME="));
      ReportList(list, name.c_str(), static_cast<int32_t>(name.size()));
    }
  } else if (key == "VMDATA") {
    // Every VMDATA line pushes the deadline back, even one for no registered block.
    lastData_ = CurrentClock().NowMs();
    VMIFDataBlock* data = shared_.data.load();
    switch (value) {
      case '1':
        if (data) {
          ReportData(data, VMIF_DATA_START, nullptr, 0);
          pending_ = 0;
        }
        break;
      case '2':
        return ReceiveChunk(line);
      // A callback may end the session from within (VMIFdisconnect reports the block's stop at
      // once): after one, the block is used only while it is still registered.
      case '3':
        if (data) {
          Deliver(data);
          if (shared_.data.load() == data) ReportData(data, VMIF_DATA_RESTART, nullptr, 0);
        }
        pending_ = 0;
        break;
      // The end owed for a transfer given up belongs to no block: none was registered since.
      case '0':
        if (data) {
          Deliver(data);
          bool cancelled = false;
          // A marked cancel turns the transfer's end into a stop report.
          if (TakeData(shared_, data, &cancelled))
            ReportData(data, cancelled ? VMIF_DATA_STOP : VMIF_DATA_END, nullptr, 0);
        }
        pending_ = 0;
        // The server has ended the given-up transfer, so a new one may register.
        shared_.owedEnd = false;
        break;
      case '4':
        if (data && TakeData(shared_, data)) ReportData(data, VMIF_DATA_STOP, nullptr, 0);
        pending_ = 0;
        shared_.owedEnd = false;
        break;
      default:
        break;
    }
  } else if (key == "VMFILENAME") {
    {
      std::lock_guard<std::mutex> g(shared_.fileNameMu);
      // The answer to a request that stopped waiting for it: it answers no later one.
      if (shared_.pathAnswersOwed > 0) {
        --shared_.pathAnswersOwed;
        return true;
      }
      // Any value but '1' stores an empty path as the answer.
      CopyCut(shared_.fileName, sizeof(shared_.fileName), value == '1' ? LongField(line, "SRC=") : std::string_view());
      shared_.fileNameArrived = true;
    }
    shared_.fileNameCv.notify_all();
  } else if (key == "DISCONNECT") {
    return false;
  }
  return true;
}

// Before version 5 a list still registered gets its end, and the exchange keeps it from being
// reported twice. The data block's stop comes before the final state report: the number 0 under
// version 2, DISCONNECTED otherwise.
void Receiver::End() {
  if (shared_.version < 5) {
    if (VMIFListBlock* list = shared_.list.exchange(nullptr)) {
      list->status = VMIF_LIST_END;
      ReportList(list, nullptr, 0);
    }
  }
  StopData(shared_);
  pending_ = 0;
  if (shared_.version == 2) {
    ReportNumber(0);
  } else {
    ReportState(VMIF_STATE_DISCONNECTED);
  }
}

}  // namespace festra
