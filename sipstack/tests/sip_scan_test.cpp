/*
 * Table tests for the SIP text scanners and the keyword table. They pin down how each scanner
 * treats null input, empty text, delimiters, line ends, destination sizes and the fixed scan
 * window of kSipScanLimit characters. Scanners return a pointer into the source where the next
 * scan should begin, or null when the text or the window ends or a limit is hit; Offset turns that
 * pointer into a number a table can state. Several tests preset the destination with a marker to
 * show whether a failed scan wrote anything. The last test checks the global keyword table's words
 * and that creating or destroying it twice does nothing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "SipScan.h"

namespace {

// Where a scanner's result points: -1 for null, else the offset from the source.
long Offset(const char* src, const char* result) { return result == nullptr ? -1 : result - src; }

// dstSize is the size handed to the scanner and may be smaller than the real 16-byte buffer, which
// is how the size limit is tested.
struct TokenCase {
  const char* name;
  const char* src;
  size_t dstSize;
  const char* token;
  long rest;  // offset of the result, -1 for null
};

// Leading delimiters are skipped, and a delimiter run after the token is skipped up to the next
// token: "a   b" returns offset 4, at the b. A token may take at most dstSize − 1 characters:
// "abc" fits in 4, while "abcd" fails and leaves an empty token.
TEST(SipGetToken, Table) {
  const TokenCase cases[] = {
      {"first of two words", "a b ", 16, "a", 2},
      {"second word, delimiter then end", "b ", 16, "b", 2},
      {"empty text", "", 16, "", -1},
      {"leading delimiters skipped", "  a ", 16, "a", 4},
      {"no delimiter: token ends the text", "abc", 16, "abc", -1},
      {"only delimiters", "   ", 16, "", -1},
      {"only delimiters after the token", "a   ", 16, "a", -1},
      {"run of delimiters skipped after the token", "a   b", 16, "a", 4},
      {"tab is an ordinary character", "a\tb c", 16, "a\tb", 4},
      {"token exactly fills the destination (end)", "abc", 4, "abc", -1},
      {"token exactly fills the destination (delimiter)", "abc def", 4, "abc", 4},
      {"token one too long (end) fails", "abcd", 4, "", -1},
      {"token one too long (delimiter) fails", "abcd ef", 4, "", -1},
      {"empty destination buffer takes nothing", "a b", 0, "", -1},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    char dst[16];
    // The 'Z' fill tells a scan that wrote nothing apart from one that wrote an empty string.
    std::memset(dst, 'Z', sizeof(dst));
    const char* rest = SipGetToken(c.src, ' ', dst, c.dstSize);
    EXPECT_EQ(Offset(c.src, rest), c.rest);
    if (c.dstSize > 0) {
      EXPECT_STREQ(dst, c.token);
    } else {
      EXPECT_EQ(dst[0], 'Z');  // nothing written, not even a terminator
    }
  }
}

TEST(SipGetToken, WalksAWholeLineAndAcceptsANullDestination) {
  const char* line = "INVITE sip:bob@example.com SIP/2.0";
  char tok[64];
  // Called without a size, the scanner uses its default size, which holds each word of this line.
  const char* p = SipGetToken(line, ' ', tok);
  EXPECT_STREQ(tok, "INVITE");
  p = SipGetToken(p, ' ', tok);
  EXPECT_STREQ(tok, "sip:bob@example.com");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(SipGetToken(p, ' ', tok), nullptr);
  EXPECT_STREQ(tok, "SIP/2.0");
  // A null destination with size 0 still scans: the result is offset 7, just past "INVITE ".
  EXPECT_EQ(SipGetToken(line, ' ', nullptr, 0), line + 7);
  // A null source returns null and still empties the destination.
  EXPECT_EQ(SipGetToken(nullptr, ' ', tok), nullptr);
  EXPECT_STREQ(tok, "");
}

TEST(SipGetToken2, EitherDelimiterEndsTheTokenOnlyTheFirstIsSkipped) {
  struct Case {
    const char* src;
    const char* token;
    long rest;
  } cases[] = {
      {"ab>cd;ef", "ab", 3},                          // ended by the second, next token starts right after it
      {";;x>y", "x", 4},                              // leading first delimiters skipped
      {">x", "", 1},                                  // the second is not skipped before the token
      {"ab;;;cd", "ab", 5},                           // first delimiters skipped after the token
      {"ab>;;cd", "ab", 5},                           // ... also after the second delimiter
      {"abc", "abc", -1},    {"abcdefgh>x", "", -1},  // over-long for an 8-byte destination
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    char dst[8];
    // The call passes no size, so the 8-byte buffer has to hold the token; "abcdefgh" needs a
    // ninth byte for its terminator and fails.
    EXPECT_EQ(Offset(c.src, SipGetToken2(c.src, ';', '>', dst)), c.rest);
    EXPECT_STREQ(dst, c.token);
  }
}

// A line ends at CR, LF or CR LF, and only CR then LF counts as one end, so in "abc\n\rdef" the
// result is offset 4 and the CR begins the next line. Text with no line end still yields its
// content when it fits, but the result is null. A line too long for the destination fails with the
// destination emptied.
TEST(SipGetLine, Table) {
  struct Case {
    const char* name;
    const char* src;
    size_t dstSize;
    const char* line;
    long rest;
  } cases[] = {
      {"CR LF", "abc\r\ndef", 16, "abc", 5},
      {"LF then CR: the CR starts the next line", "abc\n\rdef", 16, "abc", 4},
      {"lone CR", "abc\rdef", 16, "abc", 4},
      {"lone LF", "abc\ndef", 16, "abc", 4},
      {"empty line", "\r\nx", 16, "", 2},
      {"no line end", "abc", 16, "abc", -1},
      {"empty text", "", 16, "", -1},
      {"line exactly fills the destination", "abc\r\n", 4, "abc", 5},
      {"line one too long fails", "abcd\r\n", 4, "", -1},
      {"text one too long fails", "abcd", 4, "", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char dst[16];
    std::memset(dst, 'Z', sizeof(dst));
    EXPECT_EQ(Offset(c.src, SipGetLine(c.src, dst, c.dstSize)), c.rest);
    EXPECT_STREQ(dst, c.line);
  }
  // A null source empties the destination, overwriting "old".
  char dst[8] = "old";
  EXPECT_EQ(SipGetLine(nullptr, dst), nullptr);
  EXPECT_STREQ(dst, "");
}

// A line with no end inside the 1500-character window leaves the destination untouched, unlike a
// too-long line inside the window, which empties it. 1499 characters plus "\n" exactly fill the
// window, so the result is offset 1500.
TEST(SipGetLine, ALineLongerThanTheWindowLeavesTheDestinationAlone) {
  const std::string text(1600, 'x');
  std::vector<char> dst(2000, '\0');
  std::strcpy(dst.data(), "old");
  EXPECT_EQ(SipGetLine(text.c_str(), dst.data(), dst.size()), nullptr);
  EXPECT_STREQ(dst.data(), "old");
  // 1499 characters and the line end are inside the window.
  const std::string fits = std::string(1499, 'x') + "\n";
  EXPECT_EQ(SipGetLine(fits.c_str(), dst.data(), dst.size()), fits.c_str() + 1500);
  EXPECT_EQ(std::strlen(dst.data()), 1499u);
}

TEST(SipSkipAndFind, Table) {
  // SipSkipChar gives null when nothing but the skipped character remains, and the start itself
  // when the first character already differs.
  EXPECT_EQ(SipSkipChar("   ", ' '), nullptr);
  EXPECT_EQ(SipSkipChar("", ' '), nullptr);
  const char* t = "  x ";
  EXPECT_EQ(SipSkipChar(t, ' '), t + 2);
  EXPECT_EQ(SipSkipChar(t, 'q'), t);
  EXPECT_EQ(SipSkipChar(nullptr, ' '), nullptr);
  EXPECT_EQ(SipFindChar(t, 'x'), t + 2);
  EXPECT_EQ(SipFindChar(t, 'y'), nullptr);
  EXPECT_EQ(SipFindChar("", 'y'), nullptr);
  EXPECT_EQ(SipFindChar(nullptr, 'y'), nullptr);
}

TEST(SipStrStrNoCase, GivesThePositionAfterTheMatch) {
  const char* line = "Via: SIP/2.0/UDP host";
  // The result points one past the match: the colon is at offset 3, so the result is 4, and the
  // 14-letter "content-LENGTH" gives header + 14.
  EXPECT_EQ(SipStrStrNoCase(line, ":"), line + 4);  // the blank after the colon
  const char* header = "CONTENT-length: 5";
  EXPECT_EQ(SipStrStrNoCase(header, "content-LENGTH"), header + 14);
  EXPECT_EQ(SipStrStrNoCase(header, "Content-Type"), nullptr);
  EXPECT_EQ(SipStrStrNoCase("", "a"), nullptr);
  EXPECT_EQ(SipStrStrNoCase("ab", "abc"), nullptr);  // the text ends inside the word
  EXPECT_EQ(SipStrStrNoCase(nullptr, "a"), nullptr);
  EXPECT_EQ(SipStrStrNoCase("a", nullptr), nullptr);
  // The first match in either case, past partial ones whose first letter is in the other case.
  const char* params = "<sip:a@b;Tax=1;tAg=2;TAG=3>";
  // "Tax" fails at its third letter; "tAg=" matches at offset 15, so the result is 19, and the
  // later "TAG=" is never reached.
  EXPECT_EQ(SipStrStrNoCase(params, "tag="), params + 19);
  EXPECT_EQ(SipStrStrNoCase("ta", "tag"), nullptr);
}

// A match must lie wholly within the first 1500 characters. 1495 dots plus "hello" end exactly at
// 1500, which is the result. One more dot pushes the last letter out and there is no match.
TEST(SipStrStrNoCase, FindsOnlyWhatLiesWithinTheWindow) {
  std::string text(1495, '.');
  text += "hello";  // ends exactly at the window's end
  EXPECT_EQ(SipStrStrNoCase(text.c_str(), "HELLO"), text.c_str() + 1500);
  std::string straddles(1496, '.');
  straddles += "hello";
  EXPECT_EQ(SipStrStrNoCase(straddles.c_str(), "hello"), nullptr);
  std::string after(1500, '.');
  after += "hello";
  EXPECT_EQ(SipStrStrNoCase(after.c_str(), "hello"), nullptr);
}

TEST(SipCompareNoCase, Table) {
  EXPECT_EQ(SipStrNCmpNoCase("contact: <sip:a@b>", "Contact", 7), 0);
  // "Cont" ends before the count of 7 is reached while "Contact" goes on, so the shorter text
  // compares lower.
  EXPECT_EQ(SipStrNCmpNoCase("Cont", "Contact", 7), -1);
  EXPECT_EQ(SipStrNCmpNoCase("abc", "abd", 2), 0);
  EXPECT_EQ(SipStrNCmpNoCase("abc", "abd", 3), -1);
  EXPECT_EQ(SipStrNCmpNoCase("ab", "AB", 10), 0);  // both end equal before the count
  // A count of 0 compares nothing and reports equal.
  EXPECT_EQ(SipStrNCmpNoCase("x", "y", 0), 0);
  EXPECT_EQ(SipStrCmpNoCase("Call-ID", "CALL-id"), 0);
  EXPECT_EQ(SipStrCmpNoCase("b", "A"), 1);
  EXPECT_EQ(SipStrCmpNoCase("ab", "abc"), -1);
  EXPECT_EQ(SipStrCmpNoCase("abc", "ab"), 1);
  // Bytes compare as signed 8-bit values: 0x80 is below every ASCII character.
  EXPECT_EQ(SipStrCmpNoCase("\x80", "a"), -1);
  EXPECT_EQ(SipStrCmpNoCase("a", "\xff"), 1);
  EXPECT_EQ(SipStrCmpNoCase("[", "a"), 1);  // letters fold to upper case: '[' > 'A'
}

// On success the quoted text goes into out and 0 is returned. On -1, out keeps its old value,
// which the preset "unchanged" makes visible. An empty pair on its own, an unclosed quote, text
// with no opening quote and empty text all fail.
TEST(SipGetQuoted, Table) {
  struct Case {
    const char* src;
    int result;
    const char* out;
  } cases[] = {
      {"\"Alice Smith\", <sip:a@b>", 0, "Alice Smith"},
      {"\"\"\"x\"", 0, "x"},
      {"\"\"", -1, "unchanged"},
      {"\"open", -1, "unchanged"},
      {"Alice, <sip:a@b>", -1, "unchanged"},
      {"", -1, "unchanged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.src);
    CAString out;
    out = "unchanged";
    EXPECT_EQ(SipGetQuoted(c.src, out), c.result);
    EXPECT_EQ(out, c.out);
  }
}

// Leading blanks and tabs are skipped, then an optional sign and the digits up to the first
// non-digit are read. Text with no digits, a bare sign and null all give 0, and values beyond the
// int32 range clamp to INT32_MAX or INT32_MIN.
TEST(SipAtoi, ReadsTheLeadingNumberAndSaturates) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {
      {"42", 42},
      {" -7x", -7},
      {"+3", 3},
      {"\t12", 12},
      {"", 0},
      {"abc", 0},
      {"-", 0},
      {"2147483647", INT32_MAX},
      {"2147483648", INT32_MAX},
      {"99999999999999999999999", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"-2147483649", INT32_MIN},
      {"-99999999999999999999999", INT32_MIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SipAtoi(c.text), c.value);
  }
  EXPECT_EQ(SipAtoi(nullptr), 0);
}

// Numbers separated by blanks are appended; a token with no leading digits, such as "x", counts as
// 0. A 31-character token of zeros ending in 7 reads as 7, while a 32-character one is dropped
// without a value. Only null input or a text with no end inside the window returns -1.
TEST(SipParseIntList, Table) {
  const std::string len31 = std::string(30, '0') + "7";
  const std::string len32 = std::string(31, '0') + "7";
  struct Case {
    std::string text;
    int result;
    std::vector<int32_t> list;
  } cases[] = {
      {"0 8 18 101", 0, {0, 8, 18, 101}},
      {"  4   5 ", 0, {4, 5}},
      {"", 0, {}},
      {"   ", 0, {}},
      {"x 3", 0, {0, 3}},
      {"99999999999 -99999999999", 0, {INT32_MAX, INT32_MIN}},
      {len31 + " 1", 0, {7, 1}},
      {"1 " + len32 + " 2", 0, {1, 2}},  // a token longer than a number can be: skipped alone
      {len32, 0, {}},
      {std::string(1600, '1'), -1, {}},  // no end within the window
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<int32_t> list;
    EXPECT_EQ(SipParseIntList(c.text.c_str(), list), c.result);
    EXPECT_EQ(list, c.list);
  }
  std::vector<int32_t> list{9};
  EXPECT_EQ(SipParseIntList(nullptr, list), -1);
  EXPECT_EQ(SipParseIntList("1 2", list), 0);
  // The list is appended to, so the 9 already in it stays first.
  EXPECT_EQ(list, (std::vector<int32_t>{9, 1, 2}));  // appends
}

TEST(SipParseIntList, ALongListStopsAtTheWindow) {
  std::string text;
  // Each "1 " pair is two characters, so the 1500-character window holds 750 of them; the return
  // value is not checked here.
  for (int i = 0; i < 1000; ++i) text += "1 ";  // 2000 characters
  std::vector<int32_t> list;
  SipParseIntList(text.c_str(), list);
  EXPECT_EQ(list.size(), 750u);  // the numbers that lie within the first 1500 characters
}

// A buffer with no terminator at all: the scanners must stop at the window's end. The buffer is
// exactly as long as the window, so AddressSanitizer reports any read past it.
TEST(SipScanners, NeverReadPastTheWindowOfAnUnterminatedText) {
  // The buffer is exactly one window long and has no terminator.
  constexpr size_t n = kSipScanLimit;
  auto filled = [](char c) {
    std::unique_ptr<char[]> buf(new char[n]);
    std::memset(buf.get(), c, n);
    return buf;
  };
  auto as = filled('a');
  // Big has room for a full window plus its terminator, so in these calls only the window, never
  // the destination size, stops a scan.
  std::vector<char> big(n + 16, '\0');
  EXPECT_EQ(SipSkipChar(as.get(), 'a'), nullptr);
  EXPECT_EQ(SipFindChar(as.get(), 'x'), nullptr);
  EXPECT_EQ(SipStrStrNoCase(as.get(), "ab"), nullptr);
  // The 'Q' marker shows that a failed token scan still writes a terminator at the start of the
  // destination.
  big[0] = 'Q';
  EXPECT_EQ(SipGetToken(as.get(), ' ', big.data(), big.size()), nullptr);
  EXPECT_EQ(big[0], '\0');
  EXPECT_EQ(SipGetToken2(as.get(), ' ', ';', big.data(), big.size()), nullptr);
  std::strcpy(big.data(), "old");
  EXPECT_EQ(SipGetLine(as.get(), big.data(), big.size()), nullptr);
  EXPECT_STREQ(big.data(), "old");
  CAString out;
  EXPECT_EQ(SipGetQuoted(as.get(), out), -1);

  auto blanks = filled(' ');
  EXPECT_EQ(SipGetToken(blanks.get(), ' ', big.data(), big.size()), nullptr);
  EXPECT_EQ(SipSkipChar(blanks.get(), ' '), nullptr);
  std::vector<int32_t> list;
  // Text that is all blanks holds no numbers but does not fail, unlike all digits, which never end
  // inside the window and return -1.
  EXPECT_EQ(SipParseIntList(blanks.get(), list), 0);
  EXPECT_TRUE(list.empty());

  auto ones = filled('1');
  EXPECT_EQ(SipAtoi(ones.get()), INT32_MAX);
  EXPECT_EQ(SipParseIntList(ones.get(), list), -1);
  auto quotes = filled('"');
  EXPECT_EQ(SipGetQuoted(quotes.get(), out), -1);

  // Delimiter or line end on the last character of the window.
  auto lastBlank = filled('a');
  // With the delimiter on the window's last character, the n − 1 letters before it are copied, yet
  // the result is null since nothing follows inside the window.
  lastBlank[n - 1] = ' ';
  EXPECT_EQ(SipGetToken(lastBlank.get(), ' ', big.data(), big.size()), nullptr);
  EXPECT_EQ(std::strlen(big.data()), n - 1);
  auto lastCr = filled('a');
  lastCr[n - 1] = '\r';
  // A CR on the last character ends the line: n − 1 characters are copied and the result is one
  // past the buffer, which is only compared, never read.
  EXPECT_EQ(SipGetLine(lastCr.get(), big.data(), big.size()), lastCr.get() + n);
  EXPECT_EQ(std::strlen(big.data()), n - 1);
  auto tailWord = filled('a');
  std::memcpy(tailWord.get() + n - 3, "xyz", 3);
  // A word ending exactly at the window's end is found, and the result is one past the buffer.
  EXPECT_EQ(SipStrStrNoCase(tailWord.get(), "XYZ"), tailWord.get() + n);
}

// Checks each word by index against the fixed list, that indices -1 and kCount give null, and that
// the named fields refer to the entries with the same text.
TEST(CSipKeywordTbl, HoldsTheSixtyWordsInOrder) {
  const char* const words[CSipKeywordTbl::kCount] = {"SIP/2.0",
                                                     "INVITE",
                                                     "ACK",
                                                     "OPTIONS",
                                                     "BYE",
                                                     "CANCEL",
                                                     "REGISTER",
                                                     "INFO",
                                                     "REFER",
                                                     "NOTIFY",
                                                     "SUBSCRIBE",
                                                     "CSeq",
                                                     "To",
                                                     "From",
                                                     "Call-ID",
                                                     "Via",
                                                     "User-Agent",
                                                     "Contact",
                                                     "Subject",
                                                     "Allow",
                                                     "WWW-Authenticate",
                                                     "Authorization",
                                                     "Proxy-Authenticate",
                                                     "Proxy-Authorization",
                                                     "Record-Route",
                                                     "Route",
                                                     "Content-Type",
                                                     "Content-Length",
                                                     "application/sdp",
                                                     "application/dtmf-relay",
                                                     "application/simple-message-summary",
                                                     "Norvane IP Phone 0.1",
                                                     "FromLoopbackMaster",
                                                     "SendingComplete",
                                                     "UserSpecific",
                                                     "SessionID",
                                                     "KELDCallType",
                                                     ": ",
                                                     "realm",
                                                     "domain",
                                                     "nonce",
                                                     "username",
                                                     "response",
                                                     "uri",
                                                     "opaque",
                                                     "qop",
                                                     "cnonce",
                                                     "nc",
                                                     "m=audio",
                                                     "a=rtpmap",
                                                     "a=fmtp",
                                                     "a=xptime",
                                                     "Signal",
                                                     "Duration",
                                                     "Event",
                                                     "Accept",
                                                     "Expires",
                                                     "active",
                                                     "terminated",
                                                     "message-summary"};
  // Destroyed first because the timer fixture creates the table without destroying it, so a table
  // may already exist; the create after this builds a fresh one.
  SipKeywordsDestroy();
  ASSERT_EQ(g_pSipKeywordTbl, nullptr);
  SipKeywordsCreate();
  CSipKeywordTbl* tbl = g_pSipKeywordTbl;
  ASSERT_NE(tbl, nullptr);
  SipKeywordsCreate();
  EXPECT_EQ(g_pSipKeywordTbl, tbl);  // a second create does nothing
  for (int i = 0; i < CSipKeywordTbl::kCount; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NE(tbl->Word(i), nullptr);
    EXPECT_EQ(*tbl->Word(i), words[i]);
  }
  EXPECT_EQ(tbl->Word(-1), nullptr);
  EXPECT_EQ(tbl->Word(CSipKeywordTbl::kCount), nullptr);
  EXPECT_EQ(tbl->userAgentValue, "Norvane IP Phone 0.1");
  EXPECT_EQ(tbl->separator, ": ");
  EXPECT_EQ(tbl->contentLength, "Content-Length");
  EXPECT_EQ(tbl->messageSummary, "message-summary");
  SipKeywordsDestroy();
  EXPECT_EQ(g_pSipKeywordTbl, nullptr);
  SipKeywordsDestroy();  // without a table: nothing
}

}  // namespace
