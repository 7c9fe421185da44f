// The voice-mail line protocol: reading the server's lines, building the client's request lines,
// and the receive loop that turns lines into callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "festra/vmif.h"
#include "festra/vmif_ids.h"

namespace festra {

// The library's own id table (the one its callers find through vmif_ids::TableOf).
vmif_ids::Table* IdTable();

// ---- Reading server lines (the line without its CR) ----

// The text before the first '=' (empty when there is none). Leading LFs, left over from a server
// that ends its lines with CR LF, are skipped.
std::string_view LineKey(std::string_view line);
// The one character after the first '=', or 0.
char LineValue(std::string_view line);
// True when "NAME=" occurs in the line.
bool HasField(std::string_view line, std::string_view nameWithEquals);
// Short field: from behind NAME= up to the next space; empty when no space follows.
std::string_view ShortField(std::string_view line, std::string_view nameWithEquals);
// Long field: from behind NAME= to the line's end (CR or LF); empty when it begins with a space.
std::string_view LongField(std::string_view line, std::string_view nameWithEquals);
// Decimal digits up to the first non-digit, saturating at INT32_MAX; 0 when there are none.
int32_t LineNumber(std::string_view text);
// Copies at most cap - 1 bytes and a NUL.
void CopyCut(char* dst, size_t cap, std::string_view text);
// The text of a fixed field up to its NUL; false when the field holds no NUL.
bool FieldText(const char* field, size_t cap, std::string_view* text);

// ---- Building request lines ----

constexpr size_t kMaxRequestLine = 259;  // characters before the CR

// A value may not carry CR, LF or other control characters; EXT and FILE values no spaces either
// (a space would add a field, a CR a whole command).
bool AcceptableValue(std::string_view value, bool spacesAllowed);

class RequestLine {
 public:
  explicit RequestLine(std::string_view first);  // "STATE=3", "KEEPALIVE=0"
  RequestLine& Field(std::string_view name, std::string_view value, bool spacesAllowed = false);
  RequestLine& Number(std::string_view name, int32_t value);
  // The line with its CR; false when a value was refused or the line is too long.
  bool Finish(std::string* out) const;

 private:
  std::string text_;
  bool ok_ = true;
};

// ---- Message names ----

// Fills `info` from a message file name (time stamp YYMMDDhhmmss, optionally after a leading '1',
// and the type letter behind ".v.").
void DecodeMessageName(std::string_view name, VMIFMsgInfo* info);

// ---- The receive loop ----

// What the receive loop shares with the exports. One per process in the library.
struct SharedState {
  std::atomic<int32_t> version{2};
  std::mutex blockMu;
  VMIFConnectBlock block{};  // the library's copy
  std::atomic<VMIFListBlock*> list{nullptr};
  // The transfer: the data block VMIFmsgdata registered, until its end or stop report. The lines
  // name no transfer, so a cancel belongs to the transfer registered when it was asked for: a
  // registration, a cancel and the taking of a transfer's end go under dataMu (the receive loop
  // reads `data` and `dataCancel` without it).
  std::mutex dataMu;
  std::atomic<VMIFDataBlock*> data{nullptr};
  // A cancel was sent for the registered transfer: its audio is withheld and its end reported as a
  // stop. Cleared with the transfer, so that it never reaches the next one.
  std::atomic<bool> dataCancel{false};
  uint64_t dataSerial = 0;  // counts registrations (under dataMu)
  // When the data block was registered (process clock, ms): a transfer that gets nothing from the
  // server for the chunk time-out from then, or from its last VMDATA line, is given up.
  std::atomic<uint64_t> dataSince{0};
  // A transfer given up that way: the server still owes its end (VMDATA 0 or 4), which is taken
  // as that transfer's; no new transfer is registered until it has come.
  std::atomic<bool> owedEnd{false};
  std::mutex fileNameMu;
  std::condition_variable fileNameCv;
  char fileName[1040] = {};
  bool fileNameArrived = false;
  // The session is ending or has ended: a path request's answer can no longer come.
  bool pathsEnded = false;
  // Answers the server still owes to path requests that stopped waiting for them. The server
  // answers in turn, so each is dropped when it comes, and a later request takes only its own.
  uint32_t pathAnswersOwed = 0;
  // Callbacks of the receive loop under way now.
  std::atomic<int> inCallback{0};
};

// The session is ending: path requests still waiting fail at once, and so do later ones of the
// session.
void EndPaths(SharedState& shared);

enum class Registration { kRegistered, kBusy, kEndOwed };
// Registers `block` as the transfer, unless one is registered (kBusy) or the end of one given up
// is still owed (kEndOwed).
Registration RegisterData(SharedState& shared, VMIFDataBlock* block);
// Forgets `block` when it is still the registered transfer and says whether a cancel had been
// sent for it; false when it was not registered (its end or stop was taken already).
bool TakeData(SharedState& shared, VMIFDataBlock* block, bool* cancelled = nullptr);
// Marks the registered transfer as cancelled, when it is `block` (any, for null) and was not
// marked yet; true when the caller is to send the cancel line, then with the registration's
// number in `serial`.
bool MarkDataCancel(SharedState& shared, VMIFDataBlock* block, uint64_t* serial);
// A cancel line that could not be sent: the mark goes again, if its transfer is still registered.
void UnmarkDataCancel(SharedState& shared, uint64_t serial);

struct Timing {
  uint32_t keepAliveIdleMs = 60000;
  uint32_t chunkTimeoutMs = 50000;
};

// The connection as the loop sees it; the library's is Treswin, tests and fuzzing use others.
// Results are Treswin status words.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual uint32_t RecvLine(char* buffer, uint32_t size, uint32_t* received, uint32_t timeoutMs) = 0;
  virtual uint32_t RecvAll(void* buffer, uint32_t size, uint32_t* received, uint32_t timeoutMs) = 0;
  virtual uint32_t Send(const std::string& line) = 0;
};

// The data block still registered in `shared`, if any, is forgotten and gets its stop report on
// the calling thread.
void StopData(SharedState& shared);

class Receiver {
 public:
  Receiver(SharedState& shared, Transport& transport, Timing timing);
  // Reads and acts on lines until the session ends: DISCONNECT, a failed receive, a closed
  // connection, a failed audio chunk, or `stop` set when a receive returns.
  void Run(const std::atomic<bool>* stop);
  // The end of the session: last list and data reports and the final state report.
  void End();
  // Acts on one line (without CR); false when the session ends.
  bool HandleLine(std::string_view line);

 private:
  bool ReceiveChunk(std::string_view line);
  // The registered transfer has had nothing from the server for the chunk time-out: it is given up
  // (stop report), the server is told to cancel it, and its end is owed.
  void GiveUpIdleTransfer();
  uint64_t DataDeadline() const;
  void Deliver(VMIFDataBlock* data);
  void ReportState(int32_t state, bool changeState = true);
  void ReportNumber(intptr_t number);
  void ReportList(VMIFListBlock* list, const char* text, int32_t length);
  void ReportData(VMIFDataBlock* data, int32_t status, const uint8_t* bytes, int32_t length);

  SharedState& shared_;
  Transport& transport_;
  Timing timing_;
  uint8_t audio_[8192];
  uint32_t pending_ = 0;
  int32_t rate_ = 0;
  uint64_t lastData_ = 0;  // when the last VMDATA line came (process clock, ms)
};

}  // namespace festra
