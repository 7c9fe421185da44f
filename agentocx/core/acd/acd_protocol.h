// The ACD line protocol of the agent core control: every line the control sends to the ACD server,
// the reading of the server's lines, and the numbers and result characters in them.
//
// A line is a code, a payload and CR LF. Text is UTF-16 inside (a character is one code unit, as
// field widths count them) and travels in the ANSI code page (AnsiCodec). A line never holds a
// line break of its own: every CR and every LF inside it becomes a blank (a CR LF two blanks).
// Everything here is a pure function, except LineReader, which collects the bytes of the link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qxocx::acd {

constexpr uint16_t kDefaultPort = 8080;
constexpr std::u16string_view kCrLf = u"\r\n";
// The control's version as it names it to the server: major 3, minor 0, revision 18.
constexpr std::u16string_view kVersion = u"3.0.18";
// The longest server line, CR LF included, in characters.
constexpr size_t kMaxServerLine = 32766;
// Keep-alive code of the server.
constexpr std::u16string_view kKeepAlive = u"9999";

// Text between the wire (ANSI code page bytes) and the control (UTF-16).
struct AnsiCodec {
  static std::string Encode(std::u16string_view text);
  static std::u16string Decode(std::string_view bytes);
};

// Blanks (spaces) trimmed at both ends.
std::u16string Trim(std::u16string_view text);
// Each CR and each LF becomes a blank (a CR LF two), so the text keeps its length.
std::u16string BreaksToBlanks(std::u16string_view text);
// The decimal text of a 16-bit number ("-5", "0").
std::u16string NumberText(int32_t value);

// ---- Lines of the control -------------------------------------------------------------------

// Whole lines as the control writes them on any of its links (the ACD server and both recording
// services). Only ClientLine makes one, so whatever text a caller put into a line, it leaves as
// that one line.
class Lines {
 public:
  const std::u16string& Text() const { return text_; }
  operator const std::u16string&() const { return text_; }
  // Two lines for one write.
  Lines operator+(const Lines& next) const { return Lines(text_ + next.text_); }

 private:
  friend Lines ClientLine(std::u16string_view code, std::u16string_view payload);
  explicit Lines(std::u16string text) : text_(std::move(text)) {}
  std::u16string text_;
};

// The one writer of lines: code and payload with their line breaks made blanks, and CR LF.
Lines ClientLine(std::u16string_view code, std::u16string_view payload = {});

Lines ExtensionLine(std::u16string_view extension);                // "0000"
Lines VersionLine();                                               // "0207" 3.0.18
Lines AgentLine(std::u16string_view agent, int16_t level);         // "0001" agent,level
Lines GroupLine(int16_t group);                                    // "0002" group
Lines StateLine(int16_t state);                                    // "0003" state
Lines TransferLine(std::u16string_view number);                    // "0005" trimmed
Lines ConferenceLine(std::u16string_view number);                  // "0006" trimmed
Lines DialLine(std::u16string_view number);                        // "0007" trimmed
Lines AgentListLine(int16_t group);                                // "0012" group
Lines FaxLine(std::u16string_view fax, std::u16string_view file);  // "0013" fax;file
Lines AutoDialLine(int16_t mode);                                  // "0015" mode
Lines IvrNodesLine(int16_t group);                                 // "0020" group
Lines UnparkLine(int16_t ivrExtension);                            // "0031" extension
// "0032" file,node,data; the line without its CR LF is cut to 499 characters.
Lines ReturnToIvrLine(std::u16string_view file, int16_t node, std::u16string_view data);
// "0033", the number trimmed and cut or padded to 20, the content cut or padded to 160.
Lines SmsLine(std::u16string_view mobile, std::u16string_view content);
// "0040", the trimmed type, "10000" when it has fewer than 5 characters.
Lines TaskTypeLine(std::u16string_view type);
Lines ConfAddLine(std::u16string_view telephone, std::u16string_view appId);  // "0061"
Lines ConfRemoveLine(std::u16string_view telephone);                          // "0062"
Lines PhoneDialledLine(std::u16string_view number);                           // "0201"
Lines PhoneRingingLine(std::u16string_view caller);                           // "0205"

// Lines without payload.
namespace fixed {
inline constexpr std::u16string_view kBusy = u"00032";
inline constexpr std::u16string_view kAnswer = u"0004";
inline constexpr std::u16string_view kHangUp = u"0008";
inline constexpr std::u16string_view kTransferEnd = u"00090";
inline constexpr std::u16string_view kConferenceEnd = u"00091";
inline constexpr std::u16string_view kHold = u"00100";
inline constexpr std::u16string_view kUnhold = u"00101";
inline constexpr std::u16string_view kGroupList = u"0011";
inline constexpr std::u16string_view kReset = u"0014";
inline constexpr std::u16string_view kDtmfStart = u"00160";
inline constexpr std::u16string_view kDtmfStop = u"00161";
inline constexpr std::u16string_view kPark = u"0030";
inline constexpr std::u16string_view kLinkOrigin = u"0063";
inline constexpr std::u16string_view kPhoneEnded = u"0202";
inline constexpr std::u16string_view kPhoneHeld = u"0204";
inline constexpr std::u16string_view kPhoneTransfer = u"0206";
}  // namespace fixed

// True when a dialled number carries DTMF digits for the current call (it ends in "$$$").
bool IsDtmfDial(std::u16string_view number);

// ---- Lines of the server --------------------------------------------------------------------

struct ServerLine {
  std::u16string code;     // the first four characters (fewer in a shorter line)
  std::u16string payload;  // between the code and the CR LF
};
// `line` is one decoded line with or without its CR LF.
ServerLine SplitServerLine(std::u16string_view line);

// The leading number of a payload as the control reads it: blanks are skipped, an optional sign,
// digits with an optional fraction and exponent; reading stops at the first character that cannot
// continue the number; no number reads as 0. The value is rounded to an integer, halves to even.
// Numbers outside the 16-bit range give nullopt.
std::optional<int16_t> LeadingNumber(std::u16string_view text);
// True when the whole text (blanks aside) is one such number.
bool IsNumber(std::u16string_view text);

// Result characters: "0004" answers 0, 1, 2 for "0", "1", "2" and nothing else; "0005" and
// "0006" also "3" as -1; "0008" always gives a value: "3" is -1, a digit its value, else 0.
std::optional<int16_t> AnswerResult(std::u16string_view payload);
std::optional<int16_t> TransferResult(std::u16string_view payload);
int16_t HangUpResult(std::u16string_view payload);

// "0002" agent,group,state: nullopt without two commas or with a number out of range.
struct AgentStatus {
  std::u16string agent;
  int16_t group = 0;
  int16_t state = 0;
};
std::optional<AgentStatus> ParseAgentStatus(std::u16string_view payload);

// "2013" file;caption;id: nullopt without two ";" or with a node number out of range.
struct IvrNode {
  std::u16string file;
  std::u16string caption;
  int16_t id = 0;
};
std::optional<IvrNode> ParseIvrNode(std::u16string_view payload);

// "3001" code,telephone: nullopt without "," or with a code out of range.
struct ConfResult {
  int16_t code = 0;
  std::u16string telephone;
};
std::optional<ConfResult> ParseConfResult(std::u16string_view payload);

// "3002" telephone,status: nullopt without ",".
struct ConfLineState {
  std::u16string telephone;
  std::u16string status;
};
std::optional<ConfLineState> ParseConfLineState(std::u16string_view payload);

// ---- Replies of the recording services ------------------------------------------------------

// Takes a recording service's reply to a report as whole records, however TCP cuts or joins it.
// A record is the call identifier in 18 bytes (the standalone client) or "010" and the identifier
// in 21 (the integrated server). Bytes that do not make whole records yet wait for the rest; a
// record of the server that does not begin with "010", or more bytes than a reply can hold, spoil
// the reply: nothing more is taken until Reset.
class RecorderReplies {
 public:
  enum class Form { kClient, kServer };
  static constexpr size_t kIdentifierBytes = 18;
  static constexpr std::string_view kServerPrefix = "010";
  // A reply holds a few records at most.
  static constexpr size_t kMaxRecords = 16;

  explicit RecorderReplies(Form form) : form_(form) {}
  // One arrival; the identifiers of the records, decoded, once the bytes so far make whole ones.
  std::vector<std::u16string> Append(std::string_view bytes);
  // A new report: its reply starts afresh.
  void Reset();
  size_t Pending() const { return bytes_.size(); }
  bool Spoiled() const { return spoiled_; }

 private:
  size_t RecordBytes() const;
  Form form_;
  std::string bytes_;
  bool spoiled_ = false;
};

// ---- The link's bytes -----------------------------------------------------------------------

// Collects the bytes of the link and hands out whole lines (CR LF included), in arrival order.
// A line is decoded only when it is whole, so a double-byte character split between two reads
// stays intact. A line longer than kMaxServerLine characters is dropped: a complete one when it
// is taken, a partial one as soon as it has more bytes than such a line can have (the rest of it,
// up to its CR LF, goes too). What waits is bounded by `maxQueuedBytes`; data beyond it is
// dropped and counted.
class LineReader {
 public:
  explicit LineReader(size_t maxQueuedBytes = kDefaultMaxQueued) : maxQueued_(maxQueuedBytes) {}

  static constexpr size_t kDefaultMaxQueued = 8u << 20;
  // A line of kMaxServerLine characters has at most this many bytes in a double-byte code page.
  static constexpr size_t kMaxLineBytes = 2 * kMaxServerLine;

  void Append(std::string_view bytes);
  bool HasLine() const { return !lines_.empty(); }
  // The next whole line, decoded, with its CR LF; nullopt when none is complete.
  std::optional<std::u16string> Take();
  // Bytes waiting (whole lines and the partial one).
  size_t Pending() const { return queued_ + partial_.size(); }
  size_t DroppedLines() const { return droppedLines_; }
  size_t MaxQueued() const { return maxQueued_; }
  size_t DroppedBytes() const { return droppedBytes_; }
  // Drops the incomplete line at the end (and the rest of an over-long line being skipped), as
  // when its connection is gone and the next bytes come from a new one; whole lines stay.
  // Returns the bytes dropped.
  size_t DropPartial();
  void Clear();

 private:
  std::deque<std::string> lines_;
  std::string partial_;
  bool skipping_ = false;  // inside an over-long line, until its CR LF
  size_t queued_ = 0;
  size_t maxQueued_;
  size_t droppedLines_ = 0;
  size_t droppedBytes_ = 0;
};

}  // namespace qxocx::acd
