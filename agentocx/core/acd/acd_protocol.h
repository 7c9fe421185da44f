// The ACD line protocol of the agent core control: every line the control sends to the ACD server,
// the reading of the server's lines, and the numbers and result characters in them.
//
// A line is a code, a payload and CR LF. Text is UTF-16 inside (a character is one code unit, as
// field widths count them) and travels in the ANSI code page (AnsiCodec). A payload never holds
// CR LF: every caller text that goes into a payload has each CR LF replaced by two blanks.
// Everything here is a pure function, except LineReader, which collects the bytes of the link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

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
// Each CR LF becomes two blanks.
std::u16string CrLfToBlanks(std::u16string_view text);
// The decimal text of a 16-bit number ("-5", "0").
std::u16string NumberText(int32_t value);

// ---- Lines of the control -------------------------------------------------------------------

// Code, payload (CR LF in it made two blanks) and CR LF.
std::u16string ClientLine(std::u16string_view code, std::u16string_view payload = {});

std::u16string ExtensionLine(std::u16string_view extension);                // "0000"
std::u16string VersionLine();                                               // "0207" 3.0.18
std::u16string AgentLine(std::u16string_view agent, int16_t level);         // "0001" agent,level
std::u16string GroupLine(int16_t group);                                    // "0002" group
std::u16string StateLine(int16_t state);                                    // "0003" state
std::u16string TransferLine(std::u16string_view number);                    // "0005" trimmed
std::u16string ConferenceLine(std::u16string_view number);                  // "0006" trimmed
std::u16string DialLine(std::u16string_view number);                        // "0007" trimmed
std::u16string AgentListLine(int16_t group);                                // "0012" group
std::u16string FaxLine(std::u16string_view fax, std::u16string_view file);  // "0013" fax;file
std::u16string AutoDialLine(int16_t mode);                                  // "0015" mode
std::u16string IvrNodesLine(int16_t group);                                 // "0020" group
std::u16string UnparkLine(int16_t ivrExtension);                            // "0031" extension
// "0032" file,node,data; the line without its CR LF is cut to 499 characters.
std::u16string ReturnToIvrLine(std::u16string_view file, int16_t node, std::u16string_view data);
// "0033", the number trimmed and cut or padded to 20, the content cut or padded to 160.
std::u16string SmsLine(std::u16string_view mobile, std::u16string_view content);
// "0040", the trimmed type, "10000" when it has fewer than 5 characters.
std::u16string TaskTypeLine(std::u16string_view type);
std::u16string ConfAddLine(std::u16string_view telephone, std::u16string_view appId);  // "0061"
std::u16string ConfRemoveLine(std::u16string_view telephone);                          // "0062"
std::u16string PhoneDialledLine(std::u16string_view number);                           // "0201"
std::u16string PhoneRingingLine(std::u16string_view caller);                           // "0205"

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
  size_t DroppedBytes() const { return droppedBytes_; }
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
