/*
 * Converts text between Windows code pages by naming each code page as an iconv charset, decoding
 * the input to UTF-32LE code points and then encoding those code points into the target charset.
 * The process ANSI code page is read lazily from VX_ANSI_CODEPAGE, else kDefaultAnsiCodePage, and
 * kept in an atomic that SetAnsiCodePage can replace. A code page of 0 in the public calls stands
 * for that ANSI code page. iconv descriptors are cached per thread and reset before each use.
 * MultiByteToWideChar and WideCharToMultiByte convert the whole input without a bound first, to
 * learn the full size, and cut the output to fit only when the buffer is short.
 */
#include "platform/win/codepage.h"

#include <errno.h>
#include <iconv.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>

#include "platform/win/win32.h"

namespace platform::win {
namespace {

// Every conversion takes two iconv steps through this pivot, so any two supported charsets can be
// joined, and the number of code points is the byte count divided by 4.
constexpr const char* kUtf32 = "UTF-32LE";  // the pivot: one code point per 4 bytes
constexpr const char* kUtf16 = "UTF-16LE";
constexpr const char* kUtf8 = "UTF-8";

std::atomic<uint32_t> g_ansiCodePage{0};  // 0: not read yet

// A few code pages get explicit iconv names. Any other number becomes "CP" plus its digits, so
// 1252 becomes "CP1252"; CharsetSupported checks whether iconv knows that name.
std::string CharsetOf(uint32_t codePage) {
  switch (codePage) {
    case 65001:
      return kUtf8;
    case 1200:
      return kUtf16;
    case 20127:
      return "ASCII";
    case 28591:
      return "ISO-8859-1";
    case 54936:
      return "GB18030";
    default:
      return "CP" + std::to_string(codePage);
  }
}

// iconv descriptors are opened once per thread and pair of charsets.
class IconvCache {
 public:
  // A failed iconv_open is stored as (iconv_t)-1, so a pair that cannot open is not retried on
  // later calls. Only descriptors that did open are closed.
  ~IconvCache() {
    for (auto& [key, cd] : cds_)
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  iconv_t Get(const std::string& from, const std::string& to) {
    auto key = std::make_pair(from, to);
    auto it = cds_.find(key);
    // iconv_open takes the target charset first, which is the reverse of the key order.
    if (it == cds_.end()) it = cds_.emplace(key, iconv_open(to.c_str(), from.c_str())).first;
    iconv_t cd = it->second;
    // Resets the shift state, so a conversion that stopped partway earlier cannot affect this one.
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return cd;
  }

 private:
  std::map<std::pair<std::string, std::string>, iconv_t> cds_;
};

iconv_t Descriptor(const std::string& from, const std::string& to) {
  // The cache is thread_local because a descriptor carries conversion state that two threads
  // cannot share at once.
  static thread_local IconvCache cache;
  return cache.Get(from, to);
}

bool Valid(iconv_t cd) { return cd != reinterpret_cast<iconv_t>(-1); }

// Decodes `len` bytes in `charset` into code points. Invalid input becomes U+FFFD and is skipped
// by `unit` bytes; an incomplete character at the end becomes one U+FFFD.
bool Decode(const std::string& charset, const char* data, size_t len, size_t unit, std::u32string* out,
            bool* invalid) {
  out->clear();
  iconv_t cd = Descriptor(charset, kUtf32);
  if (!Valid(cd)) return false;
  // Each input byte yields at most one code point, so len + 1 slots are enough; the room check
  // below still guards the U+FFFD writes.
  std::u32string buf(len + 1, U'\0');
  char* in = const_cast<char*>(data);
  size_t inLeft = len;
  char* outp = reinterpret_cast<char*>(buf.data());
  size_t outLeft = buf.size() * sizeof(char32_t);
  while (inLeft > 0) {
    // A return other than -1 means all the input was consumed.
    if (iconv(cd, &in, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1)) break;
    if (errno != EILSEQ && errno != EINVAL) return false;
    if (invalid) *invalid = true;
    if (outLeft < sizeof(char32_t)) return false;
    const char32_t r = 0xFFFD;
    std::memcpy(outp, &r, sizeof r);
    outp += sizeof r;
    outLeft -= sizeof r;
    // EINVAL means the input ends inside a character, so the whole tail is skipped and one U+FFFD
    // stands for it. EILSEQ skips one unit: 1 byte, or 2 bytes for UTF-16.
    const size_t skip = errno == EINVAL ? inLeft : std::min(unit, inLeft);
    in += skip;
    inLeft -= skip;
  }
  buf.resize((outp - reinterpret_cast<char*>(buf.data())) / sizeof(char32_t));
  *out = std::move(buf);
  return true;
}

// Encodes code points into `charset`, at most `maxBytes` bytes, never splitting a character. A code
// point the charset cannot hold becomes `replacement`.
bool Encode(const std::string& charset, const std::u32string& cps, size_t maxBytes,
            std::string_view replacement, std::string* out, bool* usedReplacement) {
  out->clear();
  iconv_t cd = Descriptor(kUtf32, charset);
  if (!Valid(cd)) return false;
  const bool bounded = maxBytes != kUnbounded;
  // A bounded buffer is exactly maxBytes long and never grows, so E2BIG ends the output at a whole
  // character. An unbounded buffer starts at 4 bytes per code point plus 16 and doubles when
  // needed.
  std::string buf(bounded ? maxBytes : cps.size() * 4 + 16, '\0');
  char* in = reinterpret_cast<char*>(const_cast<char32_t*>(cps.data()));
  size_t inLeft = cps.size() * sizeof(char32_t);
  size_t used = 0;
  for (;;) {
    char* outp = buf.data() + used;
    size_t outLeft = buf.size() - used;
    const bool flushing = inLeft == 0;  // the last call writes any closing shift sequence
    size_t rc =
        flushing ? iconv(cd, nullptr, nullptr, &outp, &outLeft) : iconv(cd, &in, &inLeft, &outp, &outLeft);
    // used is updated before the error branches, so output already written by a failing call is
    // kept.
    used = outp - buf.data();
    if (rc != static_cast<size_t>(-1)) {
      if (flushing) break;
      continue;
    }
    if (errno == EILSEQ) {
      if (usedReplacement) *usedReplacement = true;
      in += sizeof(char32_t);
      inLeft -= sizeof(char32_t);
      if (buf.size() - used < replacement.size()) {
        // When a bounded buffer has no room for the replacement, the output stops there and the
        // call still succeeds with a truncated result.
        if (bounded) break;
        buf.resize(buf.size() * 2 + replacement.size());
      }
      std::memcpy(buf.data() + used, replacement.data(), replacement.size());
      used += replacement.size();
    } else if (errno == E2BIG) {
      if (bounded) break;
      buf.resize(buf.size() * 2);
    } else {
      // Any other error fails the call, and Convert then returns "".
      return false;
    }
  }
  buf.resize(used);
  *out = std::move(buf);
  return true;
}

size_t UnitOf(const std::string& charset) { return charset == kUtf16 ? 2 : 1; }

// UTF-8 and UTF-16LE each get their own multi-byte replacement sequence; every other charset gets
// "?".
std::string ReplacementFor(const std::string& charset) {
  if (charset == kUtf8) return "\xEF\xBF\xBD";
  if (charset == kUtf16) return std::string("\xFD\xFF", 2);
  return "?";
}

// Returns "" on any failure, which looks the same as converting empty input. A caller-supplied
// replacement takes the place of the default for the target charset.
std::string Convert(std::string_view bytes, const std::string& from, const std::string& to, size_t maxBytes,
                    bool* invalid = nullptr, bool* usedReplacement = nullptr,
                    const std::string* replacement = nullptr) {
  std::u32string cps;
  if (!Decode(from, bytes.data(), bytes.size(), UnitOf(from), &cps, invalid)) return {};
  std::string out;
  const std::string repl = replacement ? *replacement : ReplacementFor(to);
  if (!Encode(to, cps, maxBytes, repl, &out, usedReplacement)) return {};
  return out;
}

std::string AnsiCharset() { return CharsetOf(AnsiCodePage()); }

std::string_view AsBytes(std::u16string_view text) {
  return {reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t)};
}

// An odd trailing byte is dropped, because the size is divided by 2.
std::u16string ToU16(const std::string& bytes) {
  std::u16string s(bytes.size() / 2, u'\0');
  std::memcpy(s.data(), bytes.data(), s.size() * 2);
  return s;
}

// Doubles a count of units into bytes, but passes kUnbounded through unchanged.
size_t UnitsToBytes(size_t units) { return units == kUnbounded ? kUnbounded : units * 2; }

// A charset counts as supported only when both directions through the pivot open.
bool CharsetSupported(const std::string& charset) {
  return Valid(Descriptor(charset, kUtf32)) && Valid(Descriptor(kUtf32, charset));
}

// 32-bit saturating decimal parse; false for anything but digits.
bool ParseCodePage(const char* text, uint32_t* value) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t v = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = std::min<uint64_t>(v * 10 + (*p - '0'), UINT32_MAX);
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

uint32_t CodePageFromEnvironment() {
  uint32_t cp = 0;
  // The variable is used only when it is all digits, non-zero and usable by iconv in both
  // directions. Otherwise the default applies.
  if (ParseCodePage(std::getenv("VX_ANSI_CODEPAGE"), &cp) && cp != 0 && CharsetSupported(CharsetOf(cp)))
    return cp;
  return kDefaultAnsiCodePage;
}

}  // namespace

uint32_t AnsiCodePage() {
  uint32_t cp = g_ansiCodePage.load(std::memory_order_acquire);
  if (cp == 0) {
    cp = CodePageFromEnvironment();
    uint32_t expected = 0;
    // Two threads may both read the environment at once. The first value stored wins and the other
    // thread adopts it, so every caller sees the same code page.
    if (!g_ansiCodePage.compare_exchange_strong(expected, cp)) cp = expected;
  }
  return cp;
}

bool SetAnsiCodePage(uint32_t codePage) {
  if (codePage == 0) {
    // Passing 0 re-reads the environment instead of keeping the current value.
    g_ansiCodePage.store(CodePageFromEnvironment(), std::memory_order_release);
    return true;
  }
  // An unsupported code page returns false and leaves the current one in place.
  if (!CharsetSupported(CharsetOf(codePage))) return false;
  g_ansiCodePage.store(codePage, std::memory_order_release);
  return true;
}

bool IsCodePageSupported(uint32_t codePage) {
  return CharsetSupported(CharsetOf(codePage == 0 ? AnsiCodePage() : codePage));
}

std::string ConvertCodePage(std::string_view text, uint32_t fromCodePage, uint32_t toCodePage,
                            size_t maxBytes) {
  return Convert(text, CharsetOf(fromCodePage == 0 ? AnsiCodePage() : fromCodePage),
                 CharsetOf(toCodePage == 0 ? AnsiCodePage() : toCodePage), maxBytes);
}

std::string AnsiToUtf8(std::string_view ansi, size_t maxBytes) {
  return Convert(ansi, AnsiCharset(), kUtf8, maxBytes);
}

std::string Utf8ToAnsi(std::string_view utf8, size_t maxBytes) {
  return Convert(utf8, kUtf8, AnsiCharset(), maxBytes);
}

std::u16string AnsiToUtf16(std::string_view ansi, size_t maxUnits) {
  return ToU16(Convert(ansi, AnsiCharset(), kUtf16, UnitsToBytes(maxUnits)));
}

std::string Utf16ToAnsi(std::u16string_view text, size_t maxBytes) {
  return Convert(AsBytes(text), kUtf16, AnsiCharset(), maxBytes);
}

std::u16string Utf8ToUtf16(std::string_view utf8, size_t maxUnits) {
  return ToU16(Convert(utf8, kUtf8, kUtf16, UnitsToBytes(maxUnits)));
}

std::string Utf16ToUtf8(std::u16string_view text, size_t maxBytes) {
  return Convert(AsBytes(text), kUtf16, kUtf8, maxBytes);
}

// Returns the longest prefix of at most maxBytes that does not end inside a multi-byte character.
// E2BIG only means the 64-slot sink is full, so decoding goes on; an unknown charset gives
// maxBytes.
size_t AnsiPrefixLength(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text.size();
  iconv_t cd = Descriptor(AnsiCharset(), kUtf32);
  if (!Valid(cd)) return maxBytes;
  char32_t sink[64];
  char* in = const_cast<char*>(text.data());
  size_t inLeft = maxBytes;
  while (inLeft > 0) {
    char* outp = reinterpret_cast<char*>(sink);
    size_t outLeft = sizeof sink;
    if (iconv(cd, &in, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    if (errno == EINVAL) return maxBytes - inLeft;  // a character cut in two at the end
    ++in;                                           // EILSEQ: an invalid byte counts as one character
    --inLeft;
  }
  return maxBytes;
}

size_t CopyAnsiBounded(char* dst, size_t dstSize, std::string_view text) {
  if (dst == nullptr || dstSize == 0) return 0;
  // One byte is kept back for the terminator. With dstSize 5 and a two-byte character at bytes 3
  // and 4, the prefix is 3 bytes followed by a NUL.
  const size_t n = AnsiPrefixLength(text, dstSize - 1);
  std::memcpy(dst, text.data(), n);
  dst[n] = '\0';
  return n;
}

// Only ASCII letters are upper-cased. Multi-byte characters are stepped over whole, so their
// trailing bytes are never changed even when they fall in 'a'..'z'.
std::string AnsiUpper(std::string_view text) {
  std::string out(text);
  iconv_t cd = Descriptor(AnsiCharset(), kUtf32);
  const bool known = Valid(cd);
  if (known) iconv(cd, nullptr, nullptr, nullptr, nullptr);
  size_t i = 0;
  while (i < out.size()) {
    const unsigned char c = static_cast<unsigned char>(out[i]);
    // When the charset cannot be opened, every byte is treated as a single character.
    if (c < 0x80 || !known) {
      if (c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 'a' + 'A');
      ++i;
      continue;
    }
    // The length of the multi-byte character here: convert exactly one character.
    char* in = out.data() + i;
    size_t inLeft = out.size() - i;
    char32_t one;
    char* outp = reinterpret_cast<char*>(&one);
    size_t outLeft = sizeof one;
    // The output has room for one code point only, so iconv converts exactly one character, and
    // the bytes it consumed give that character's length.
    const size_t r = iconv(cd, &in, &inLeft, &outp, &outLeft);
    const size_t used = static_cast<size_t>(in - (out.data() + i));
    if (r == static_cast<size_t>(-1) && errno == EINVAL) break;  // cut at the end: left as it is
    i += used > 0 ? used : 1;  // an invalid byte counts as one character
    // Reset after every character, because the forced stop can leave shift state behind.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace platform::win

using platform::win::kUnbounded;

int32_t MultiByteToWideChar(UINT codePage, DWORD flags, const char* src, int32_t srcLen, char16_t* dst,
                            int32_t dstLen) {
  namespace pw = platform::win;
  // Rejects a null source, a length of 0 or below -1, a negative dstLen, a null dst with room, and
  // an unsupported code page.
  if (src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && dst == nullptr) ||
      !pw::IsCodePageSupported(codePage)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // A srcLen of -1 means NUL-terminated input. The terminator is not converted but is counted in
  // the result and written to dst.
  const bool terminated = srcLen == -1;
  const std::string_view text(src, terminated ? std::strlen(src) : static_cast<size_t>(srcLen));
  const std::string from = pw::CharsetOf(codePage == 0 ? pw::AnsiCodePage() : codePage);
  bool invalid = false;
  std::string full = pw::Convert(text, from, pw::kUtf16, kUnbounded, &invalid);
  // With MB_ERR_INVALID_CHARS, any invalid byte fails the call instead of becoming U+FFFD.
  if ((flags & MB_ERR_INVALID_CHARS) && invalid) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // For example, "abc" with srcLen -1 gives 3 units plus 1 for the terminator, 4 in all.
  const size_t units = full.size() / 2 + (terminated ? 1 : 0);
  if (units > INT32_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dstLen == 0) return static_cast<int32_t>(units);
  if (units <= static_cast<size_t>(dstLen)) {
    std::memcpy(dst, full.data(), full.size());
    if (terminated) dst[units - 1] = u'\0';
    return static_cast<int32_t>(units);
  }
  // For a short buffer, dst gets as much as fits, plus the terminator when there is one, and the
  // call still returns 0 with ERROR_INSUFFICIENT_BUFFER.
  const size_t room = static_cast<size_t>(dstLen) - (terminated ? 1 : 0);
  size_t cut = room;
  // In UTF-16LE a high byte of 0xD8 to 0xDB marks a lead surrogate. If the last unit that fits is
  // one, it is dropped so that no half pair is left.
  if (cut > 0 && (static_cast<uint8_t>(full[cut * 2 - 1]) & 0xFC) == 0xD8) --cut;  // keep pairs whole
  std::memcpy(dst, full.data(), cut * 2);
  if (terminated) dst[cut] = u'\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return 0;
}

int32_t WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t* src, int32_t srcLen, char* dst,
                            int32_t dstLen, const char* defaultChar, BOOL* usedDefaultChar) {
  namespace pw = platform::win;
  if (src == nullptr || srcLen == 0 || srcLen < -1 || dstLen < 0 || (dstLen > 0 && dst == nullptr) ||
      !pw::IsCodePageSupported(codePage)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const bool terminated = srcLen == -1;
  size_t len = 0;
  if (terminated)
    while (src[len] != u'\0') ++len;
  else
    len = static_cast<size_t>(srcLen);
  const std::string_view bytes = pw::AsBytes(std::u16string_view(src, len));
  const std::string to = pw::CharsetOf(codePage == 0 ? pw::AnsiCodePage() : codePage);
  // When defaultChar is given, its whole C string replaces each character the target cannot hold.
  const std::string replacement = defaultChar ? std::string(defaultChar) : pw::ReplacementFor(to);
  bool used = false;
  std::string full = pw::Convert(bytes, pw::kUtf16, to, kUnbounded, nullptr, &used, &replacement);
  // The flag comes from the full conversion, even when the output is later cut to fit.
  if (usedDefaultChar) *usedDefaultChar = used ? TRUE : FALSE;
  const size_t total = full.size() + (terminated ? 1 : 0);
  if (total > INT32_MAX) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (dstLen == 0) return static_cast<int32_t>(total);
  if (total <= static_cast<size_t>(dstLen)) {
    std::memcpy(dst, full.data(), full.size());
    if (terminated) dst[total - 1] = '\0';
    return static_cast<int32_t>(total);
  }
  const size_t room = static_cast<size_t>(dstLen) - (terminated ? 1 : 0);
  // Converts again with a bound of room bytes, so the cut falls between whole characters. With
  // dstLen 4 and NUL-terminated input, room is 3, and a two-byte character at bytes 2 and 3 is
  // left out entirely.
  std::string cut = pw::Convert(bytes, pw::kUtf16, to, room, nullptr, nullptr, &replacement);
  std::memcpy(dst, cut.data(), cut.size());
  if (terminated) dst[cut.size()] = '\0';
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return 0;
}
