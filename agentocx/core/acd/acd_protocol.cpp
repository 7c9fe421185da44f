/*
 * Builds the client's command lines of the ACD protocol, each a four-character code, a payload and
 * CR LF. It also takes apart the server's lines and results. Numbers in server payloads go through
 * ScanNumber and Round16, which read them like the control's number conversion and round them into
 * int16_t. RecorderReplies gathers raw bytes into fixed-size identifier records. LineReader cuts a
 * byte stream into CR LF lines, with caps on line length and on queued bytes. Both keep their
 * buffers between calls until a reset or clear.
 */
#include "acd_protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "platform/win/codepage.h"

namespace qxocx::acd {

namespace {

// CR is not a blank here, so a number followed by CR ends at the CR.
bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\n'; }
bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

std::u16string Cat(std::u16string_view a, std::u16string_view b) {
  std::u16string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

// Text cut or padded with blanks to exactly `width` characters.
std::u16string Fit(std::u16string_view text, size_t width) {
  // For example, "abc" at width 5 becomes "abc  ", and "abcdef" at width 5 becomes "abcde".
  std::u16string out(text.substr(0, width));
  out.resize(width, u' ');
  return out;
}

// What the number reader found.
struct Scan {
  bool any = false;      // at least one digit
  size_t end = 0;        // where reading stopped
  std::string mantissa;  // sign, digits and '.' as read (blanks dropped)
  int64_t exponent = 0;  // saturated
};

// Reads a number from the start of `text` the way the control's number conversion does.
Scan ScanNumber(std::u16string_view text) {
  // Blanks are skipped before the sign and between digits, so " - 1 2.5x" reads mantissa "-12.5"
  // and ends at the x. Only one point is taken; a second point ends the reading. An exponent
  // letter e, E, d or D counts only when digits follow it, optionally after a sign. So "12e" ends
  // after the 2 with exponent 0, and "3d-2" reads exponent -2.
  Scan s;
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < text.size() && IsBlank(text[i])) ++i;
  };
  skipBlanks();
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) {
    if (text[i] == u'-') s.mantissa += '-';
    ++i;
  }
  bool point = false;
  for (;;) {
    skipBlanks();
    if (i >= text.size()) break;
    const char16_t c = text[i];
    if (IsDigit(c)) {
      s.mantissa += static_cast<char>(c);
      s.any = true;
      ++i;
    } else if (c == u'.' && !point) {
      s.mantissa += '.';
      point = true;
      ++i;
    } else {
      break;
    }
  }
  s.end = i;
  if (!s.any || i >= text.size()) return s;
  const char16_t e = text[i];
  if (e != u'e' && e != u'E' && e != u'd' && e != u'D') return s;
  size_t j = i + 1;
  bool negative = false;
  if (j < text.size() && (text[j] == u'-' || text[j] == u'+')) negative = text[j++] == u'-';
  if (j >= text.size() || !IsDigit(text[j])) return s;
  int64_t exp = 0;
  // Each step is capped at 100000, which keeps exp * 10 within int64_t. An exponent that large
  // already overflows, or vanishes, once applied.
  for (; j < text.size() && IsDigit(text[j]); ++j)
    exp = std::min<int64_t>(exp * 10 + (text[j] - u'0'), 100000);
  s.exponent = negative ? -exp : exp;
  s.end = j;
  return s;
}

std::optional<int16_t> Round16(const Scan& s) {
  // No digits at all gives 0, not a failure. Only results outside int16_t give nullopt.
  if (!s.any) return int16_t{0};
  double m = 0;
  const char* first = s.mantissa.data();
  const char* last = first + s.mantissa.size();
  const auto [ptr, ec] = std::from_chars(first, last, m);
  if (ec == std::errc::result_out_of_range) {
    // Too large for a double; a vanishing one is handled below by the exponent.
    if (s.exponent >= 0) return std::nullopt;
    return int16_t{0};
  }
  // Any other parse failure, or mantissa text left unread, also gives 0.
  if (ec != std::errc() || ptr != last) return int16_t{0};
  long double v = m;
  // The scaling is done in long double: 1.5 with exponent 3 gives 1500.
  if (s.exponent != 0) v *= std::pow(10.0L, static_cast<long double>(s.exponent));
  if (!std::isfinite(v)) return std::nullopt;
  const long double r = std::nearbyint(v);  // the default rounding: halves to even
  // After rounding, 32767.4 passes as 32767, while 32767.5 rounds to 32768 and is refused.
  if (r < -32768.0L || r > 32767.0L) return std::nullopt;
  return static_cast<int16_t>(r);
}

}  // namespace

std::string AnsiCodec::Encode(std::u16string_view text) { return platform::win::Utf16ToAnsi(text); }

std::u16string AnsiCodec::Decode(std::string_view bytes) { return platform::win::AnsiToUtf16(bytes); }

// Only spaces are cut, not tabs or line breaks.
std::u16string Trim(std::u16string_view text) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && text[b] == u' ') ++b;
  while (e > b && text[e - 1] == u' ') --e;
  return std::u16string(text.substr(b, e - b));
}

std::u16string BreaksToBlanks(std::u16string_view text) {
  // Each CR and each LF becomes its own blank, so a CR LF inside a payload turns into two spaces
  // and the text keeps its length.
  std::u16string out(text);
  for (char16_t& c : out)
    if (c == u'\r' || c == u'\n') c = u' ';
  return out;
}

std::u16string NumberText(int32_t value) {
  const std::string s = std::to_string(value);
  return std::u16string(s.begin(), s.end());
}

Lines ClientLine(std::u16string_view code, std::u16string_view payload) {
  // Breaks in both code and payload are blanked before the CR LF is added, so a payload can never
  // end the line early. AgentLine(u"7", 3) gives "00017,3" followed by CR LF.
  return Lines(Cat(BreaksToBlanks(Cat(code, payload)), kCrLf));
}

Lines ExtensionLine(std::u16string_view extension) { return ClientLine(u"0000", extension); }
Lines VersionLine() { return ClientLine(u"0207", kVersion); }

Lines AgentLine(std::u16string_view agent, int16_t level) {
  return ClientLine(u"0001", Cat(Cat(agent, u","), NumberText(level)));
}

Lines GroupLine(int16_t group) { return ClientLine(u"0002", NumberText(group)); }
Lines StateLine(int16_t state) { return ClientLine(u"0003", NumberText(state)); }
// The lines that take a number trim their argument, but PhoneRingingLine sends the caller
// untrimmed.
Lines TransferLine(std::u16string_view number) { return ClientLine(u"0005", Trim(number)); }
Lines ConferenceLine(std::u16string_view number) { return ClientLine(u"0006", Trim(number)); }
Lines DialLine(std::u16string_view number) { return ClientLine(u"0007", Trim(number)); }
Lines AgentListLine(int16_t group) { return ClientLine(u"0012", NumberText(group)); }

Lines FaxLine(std::u16string_view fax, std::u16string_view file) {
  return ClientLine(u"0013", Cat(Cat(Trim(fax), u";"), Trim(file)));
}

Lines AutoDialLine(int16_t mode) { return ClientLine(u"0015", NumberText(mode)); }
Lines IvrNodesLine(int16_t group) { return ClientLine(u"0020", NumberText(group)); }
Lines UnparkLine(int16_t ivrExtension) { return ClientLine(u"0031", NumberText(ivrExtension)); }

Lines ReturnToIvrLine(std::u16string_view file, int16_t node, std::u16string_view data) {
  // With file "a", node 2 and data "x", the payload is "a,2,x". An overlong payload is cut at its
  // end, whatever field that falls in.
  std::u16string payload(file);
  payload += u',';
  payload += NumberText(node);
  payload += u',';
  payload += data;
  // The line without its CR LF keeps 499 characters: the code and 495 of the payload.
  if (payload.size() > 495) payload.resize(495);
  return ClientLine(u"0032", payload);
}

Lines SmsLine(std::u16string_view mobile, std::u16string_view content) {
  // The mobile is trimmed, then padded or cut to 20 characters. The content is padded or cut to
  // 160 without trimming. The payload is therefore always 180 characters.
  return ClientLine(u"0033", Cat(Fit(Trim(mobile), 20), Fit(content, 160)));
}

Lines TaskTypeLine(std::u16string_view type) {
  std::u16string t = Trim(type);
  // A type shorter than five characters after trimming is replaced by 10000; a longer one is sent
  // as it is.
  if (t.size() < 5) t = u"10000";
  return ClientLine(u"0040", t);
}

Lines ConfAddLine(std::u16string_view telephone, std::u16string_view appId) {
  return ClientLine(u"0061", Cat(Cat(Trim(telephone), u","), Trim(appId)));
}

Lines ConfRemoveLine(std::u16string_view telephone) { return ClientLine(u"0062", Trim(telephone)); }
Lines PhoneDialledLine(std::u16string_view number) { return ClientLine(u"0201", Trim(number)); }
Lines PhoneRingingLine(std::u16string_view caller) { return ClientLine(u"0205", caller); }

bool IsDtmfDial(std::u16string_view number) { return number.size() >= 3 && number.ends_with(u"$$$"); }

ServerLine SplitServerLine(std::u16string_view line) {
  // Only one trailing CR LF is removed. A line shorter than four characters gives a shorter code
  // and an empty payload.
  if (line.ends_with(kCrLf)) line.remove_suffix(2);
  ServerLine out;
  out.code = std::u16string(line.substr(0, 4));
  if (line.size() > 4) out.payload = std::u16string(line.substr(4));
  return out;
}

// Only the start of the text is read: "12abc" gives 12 and "abc" gives 0. The result is nullopt
// only when the number does not fit in int16_t.
std::optional<int16_t> LeadingNumber(std::u16string_view text) { return Round16(ScanNumber(text)); }

bool IsNumber(std::u16string_view text) {
  const std::u16string t = Trim(text);
  if (t.empty()) return false;
  // The reader skips blanks inside; a number here has none.
  for (char16_t c : t)
    if (IsBlank(c)) return false;
  // The whole trimmed text must be read, exponent included. So "1e5" counts as a number here even
  // though LeadingNumber refuses its value, and "12abc" does not count.
  const Scan s = ScanNumber(t);
  return s.any && s.end == t.size();
}

std::optional<int16_t> AnswerResult(std::u16string_view payload) {
  if (payload.empty()) return std::nullopt;
  const char16_t c = payload[0];
  // Only a first character of 0, 1 or 2 counts; the rest of the payload is ignored.
  if (c >= u'0' && c <= u'2') return static_cast<int16_t>(c - u'0');
  return std::nullopt;
}

std::optional<int16_t> TransferResult(std::u16string_view payload) {
  if (!payload.empty() && payload[0] == u'3') return int16_t{-1};
  return AnswerResult(payload);
}

int16_t HangUpResult(std::u16string_view payload) {
  if (payload.empty()) return 0;
  const char16_t c = payload[0];
  if (c == u'3') return -1;
  // A 3 means -1 and any other digit gives its own value. Anything else gives 0, as does an empty
  // payload.
  return IsDigit(c) ? static_cast<int16_t>(c - u'0') : int16_t{0};
}

std::optional<AgentStatus> ParseAgentStatus(std::u16string_view payload) {
  const size_t c1 = payload.find(u',');
  if (c1 == std::u16string_view::npos) return std::nullopt;
  const size_t c2 = payload.find(u',', c1 + 1);
  if (c2 == std::u16string_view::npos) return std::nullopt;
  // The agent is the text before the first comma. The state takes everything after the second
  // comma, but LeadingNumber stops at the next comma, so "a7,2,1,x" gives group 2 and state 1. An
  // empty field reads as 0.
  const std::optional<int16_t> group = LeadingNumber(payload.substr(c1 + 1, c2 - c1 - 1));
  const std::optional<int16_t> state = LeadingNumber(payload.substr(c2 + 1));
  if (!group || !state) return std::nullopt;
  return AgentStatus{std::u16string(payload.substr(0, c1)), *group, *state};
}

std::optional<IvrNode> ParseIvrNode(std::u16string_view payload) {
  const size_t s1 = payload.find(u';');
  if (s1 == std::u16string_view::npos) return std::nullopt;
  const size_t s2 = payload.find(u';', s1 + 1);
  if (s2 == std::u16string_view::npos) return std::nullopt;
  // Only the third field, after the second semicolon, is read as a number; the first two fields
  // are kept as text.
  const std::optional<int16_t> id = LeadingNumber(payload.substr(s2 + 1));
  if (!id) return std::nullopt;
  return IvrNode{std::u16string(payload.substr(0, s1)), std::u16string(payload.substr(s1 + 1, s2 - s1 - 1)),
                 *id};
}

std::optional<ConfResult> ParseConfResult(std::u16string_view payload) {
  const size_t c = payload.find(u',');
  if (c == std::u16string_view::npos) return std::nullopt;
  // The code before the first comma is trimmed and read. The text after it, commas included, is
  // kept whole.
  const std::optional<int16_t> code = LeadingNumber(Trim(payload.substr(0, c)));
  if (!code) return std::nullopt;
  return ConfResult{*code, std::u16string(payload.substr(c + 1))};
}

std::optional<ConfLineState> ParseConfLineState(std::u16string_view payload) {
  const size_t c = payload.find(u',');
  if (c == std::u16string_view::npos) return std::nullopt;
  // Split at the first comma only, so the second field may hold further commas.
  return ConfLineState{std::u16string(payload.substr(0, c)), std::u16string(payload.substr(c + 1))};
}

// ---- RecorderReplies -------------------------------------------------------------------------

size_t RecorderReplies::RecordBytes() const {
  // Server records carry the prefix ahead of each identifier; records of the other form are the
  // identifier alone.
  return form_ == Form::kServer ? kServerPrefix.size() + kIdentifierBytes : kIdentifierBytes;
}

void RecorderReplies::Reset() {
  bytes_.clear();
  spoiled_ = false;
}

std::vector<std::u16string> RecorderReplies::Append(std::string_view bytes) {
  std::vector<std::u16string> ids;
  // Once spoiled, every append returns nothing until Reset.
  if (spoiled_) return ids;
  const size_t size = RecordBytes();
  // The room left is kMaxRecords records less what is already buffered. bytes_ never grows past
  // that total, so the subtraction cannot wrap.
  bool spoil = bytes.size() > kMaxRecords * size - bytes_.size();
  if (!spoil) bytes_.append(bytes);
  // Every record of the server, the one still in pieces too, begins with the prefix.
  for (size_t at = 0; form_ == Form::kServer && !spoil && at < bytes_.size(); at += size) {
    // A record still in pieces is checked against as much of the prefix as has arrived.
    const size_t n = std::min(kServerPrefix.size(), bytes_.size() - at);
    spoil = std::string_view(bytes_).substr(at, n) != kServerPrefix.substr(0, n);
  }
  if (spoil) {
    bytes_.clear();
    spoiled_ = true;
    return ids;
  }
  // Identifiers come out only when the buffer holds whole records. With 10-byte records, 25
  // buffered bytes wait for 5 more and then give three identifiers.
  if (bytes_.size() % size != 0) return ids;
  // In the server form this skips the prefix, leaving only the identifier bytes.
  const size_t skip = size - kIdentifierBytes;
  for (size_t at = 0; at < bytes_.size(); at += size)
    ids.push_back(AnsiCodec::Decode(std::string_view(bytes_).substr(at + skip, kIdentifierBytes)));
  bytes_.clear();
  return ids;
}

// ---- LineReader ------------------------------------------------------------------------------

void LineReader::Append(std::string_view bytes) {
  // A CR at the end of the partial line may pair with an LF at the start of these bytes.
  size_t from = partial_.empty() ? 0 : partial_.size() - 1;
  // Complete lines are queued with their CR LF included. begin marks the start of the next
  // unfinished line in partial_.
  partial_.append(bytes);
  size_t begin = 0;
  for (;;) {
    const size_t cr = partial_.find("\r\n", std::max(from, begin));
    if (cr == std::string::npos) break;
    const size_t end = cr + 2;
    if (skipping_) {
      // The CR LF that ends a skipped line closes it. Its bytes are counted here, while the line
      // itself was counted when skipping began.
      droppedBytes_ += end - begin;
      skipping_ = false;
    } else {
      const size_t length = end - begin;
      // A line over kMaxLineBytes, or one that would push the queue past maxQueued_, is counted as
      // dropped instead of queued.
      if (length > kMaxLineBytes || queued_ + length > maxQueued_) {
        ++droppedLines_;
        droppedBytes_ += length;
      } else {
        lines_.emplace_back(partial_, begin, length);
        queued_ += length;
      }
    }
    begin = end;
  }
  partial_.erase(0, begin);
  if (partial_.size() > kMaxLineBytes) {
    // No line of the protocol is this long: drop it, and its rest up to the CR LF.
    if (!skipping_) ++droppedLines_;
    skipping_ = true;
    // A trailing CR is kept so that an LF at the start of the next bytes still ends the skipped
    // line.
    const bool keepCr = partial_.back() == '\r';
    droppedBytes_ += partial_.size() - (keepCr ? 1 : 0);
    partial_ = keepCr ? "\r" : "";
  }
}

std::optional<std::u16string> LineReader::Take() {
  while (!lines_.empty()) {
    std::string bytes = std::move(lines_.front());
    lines_.pop_front();
    // queued_ goes down by the bytes taken, which frees queue room for Append.
    queued_ -= bytes.size();
    std::u16string line = AnsiCodec::Decode(bytes);
    // A decoded line longer than kMaxServerLine is dropped and counted, and the next queued line
    // is tried.
    if (line.size() <= kMaxServerLine) return line;
    ++droppedLines_;
    droppedBytes_ += bytes.size();
  }
  return std::nullopt;
}

size_t LineReader::DropPartial() {
  // Only the unfinished line is thrown away; queued lines stay and can still be taken.
  const size_t dropped = partial_.size();
  droppedBytes_ += dropped;
  partial_.clear();
  skipping_ = false;
  return dropped;
}

void LineReader::Clear() {
  // The drop counters are left as they are.
  lines_.clear();
  partial_.clear();
  skipping_ = false;
  queued_ = 0;
}

}  // namespace qxocx::acd
