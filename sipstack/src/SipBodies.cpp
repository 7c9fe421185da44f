/*
 * Writes and reads the small SIP bodies: the message-summary of a NOTIFY and the dtmf-relay of an
 * INFO, along with the mapping between DTMF characters and event codes 0..16. Each Build assembles
 * its body in a local text. AppendBody then adds the Content-Type and Content-Length lines, the
 * empty line and the body to the message text. The DTMF Parse reads one line per call, while the
 * summary's Parse accepts and drops every line. Header words come from the process keyword table
 * through Keywords.
 */
#include "SipBodies.h"

#include <cstdio>
#include <cstring>

#include "AAssert.h"
#include "SipScan.h"

namespace {

// The index of a character in this string is its event code: digits 0..9, '*' 10, '#' 11, 'A'..'D'
// 12..15 and 'F' 16. kDtmfCodes is the string's length without the terminator.
constexpr char kDtmfChars[] = "0123456789*#ABCDF";
constexpr int kDtmfCodes = 17;

// The process's keyword table. The stack creates it before any message is written; should a
// caller forget, the words still come out right and the slip is reported.
const CSipKeywordTbl& Keywords() {
  if (g_pSipKeywordTbl != nullptr) return *g_pSipKeywordTbl;
  AAssert("SIP keyword table used before SipKeywordsCreate");
  static const CSipKeywordTbl fallback;
  return fallback;
}

void AppendInt(CAString& text, int32_t value) {
  // 16 bytes hold any int32_t: "-2147483648" is 11 characters plus the terminator.
  char buf[16];
  std::snprintf(buf, sizeof(buf), "%d", value);
  text += buf;
}

// Content-Type, Content-Length, the empty line and the body.
void AppendBody(CAString& text, const CAString& type, const CAString& body) {
  const CSipKeywordTbl& kw = Keywords();
  text += kw.contentType;
  text += ": ";
  text += type;
  text += "\r\n";
  text += kw.contentLength;
  text += ": ";
  // The length counts the body's bytes, written after the header lines and before the empty line.
  AppendInt(text, static_cast<int32_t>(body.GetLength()));
  text += "\r\n\r\n";
  text += body;
}

bool StartsWith(const char* line, const CAString& word) {
  // This is a case-sensitive prefix test, so a longer word that begins with `word` (such as
  // "Signalling") also matches.
  return std::strncmp(line, word.GetBuffer(), word.GetLength()) == 0;
}

// The value after the first "=" of a line, blanks skipped: null when it has no "=", an empty text
// when nothing follows.
const char* ValueAfterEquals(const char* line) {
  const char* eq = SipFindChar(line, '=');
  if (eq == nullptr) return nullptr;
  // A null from the skip is taken as nothing after the "=", so the caller sees an empty text.
  const char* v = SipSkipChar(eq + 1, ' ');
  return v != nullptr ? v : "";
}

}  // namespace

int CSipNotifyMWIContent::Parse(const char*) { return 0; }

void CSipNotifyMWIContent::Build(CAString& text) {
  CAString body;
  body += newMessages != 0 ? "Messages-Waiting: yes\r\n" : "Messages-Waiting: no\r\n";
  body += "Message-Account: ";
  body += account;
  body += "\r\n";
  body += "Voice-Message: ";
  // With 3 new and 1 old message this writes "Voice-Message: 3/1".
  AppendInt(body, newMessages);
  body += "/";
  AppendInt(body, oldMessages);
  body += "\r\n";
  AppendBody(text, Keywords().appMessageSummary, body);
}

int CSipDtmfContent::Parse(const char* line) {
  if (line == nullptr) return 0;
  const CSipKeywordTbl& kw = Keywords();
  if (StartsWith(line, kw.signal)) {
    const char* v = ValueAfterEquals(line);
    if (v == nullptr) return 2;
    // An empty value clears the signal, after which Build writes no body.
    if (*v == '\0') {
      signal = 0;
    } else if (*v >= '0' && *v <= '9') {
      // A number is an event code: "11" gives '#'. An out-of-range code such as "20" gives '?'
      // with an assert.
      signal = SipDtmfEventChar(SipAtoi(v));
    } else {
      // Any other text is normalized: "#" stays '#', "hf" gives 'F', and anything unknown gives
      // '?'.
      signal = SipDtmfNormalize(v);
    }
    return 0;
  }
  if (StartsWith(line, kw.duration)) {
    const char* v = ValueAfterEquals(line);
    if (v == nullptr) return 2;
    if (*v == '\0') return 0;
    const int32_t ms = SipAtoi(v);
    // The value is clamped to the field's range: "-5" gives 0 and "70000" gives 65535.
    duration = static_cast<uint16_t>(ms < 0 ? 0 : (ms > UINT16_MAX ? UINT16_MAX : ms));
  }
  return 0;
}

void CSipDtmfContent::Build(CAString& text) {
  if (signal == 0) return;
  const CSipKeywordTbl& kw = Keywords();
  CAString body;
  body += kw.signal;
  body += "=";
  // A signal of '?' is not in the table, so it asserts and goes out as Signal=0.
  AppendInt(body, SipDtmfEventCode(signal));
  body += "\r\n";
  // Only 250 is left out; the default 0 is written as Duration=0.
  if (duration != 250) {
    body += kw.duration;
    body += "=";
    AppendInt(body, duration);
    body += "\r\n";
  }
  AppendBody(text, kw.appDtmfRelay, body);
}

int SipDtmfEventCode(char c) {
  // Lower case is folded first, so 'a' gives code 12 like 'A'.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // '\0' is tested apart because strchr would find the terminator and give 17.
  if (c != '\0') {
    const char* hit = std::strchr(kDtmfChars, c);
    if (hit != nullptr) return static_cast<int>(hit - kDtmfChars);
  }
  AAssert("unknown DTMF character");
  return 0;
}

char SipDtmfEventChar(int code) {
  if (code >= 0 && code < kDtmfCodes) return kDtmfChars[code];
  AAssert("unknown DTMF event code");
  return '?';
}

char SipDtmfNormalize(const char* text) {
  // Digits give '?' here; Parse turns numeric values into event codes before this is reached.
  if (text == nullptr || text[0] == '\0') return '?';
  if (text[1] == '\0') {
    const char c = text[0];
    if (c == '*' || c == '#') return c;
    if ((c >= 'A' && c <= 'D') || c == 'F') return c;
    if ((c >= 'a' && c <= 'd') || c == 'f') return static_cast<char>(c - 'a' + 'A');
    return '?';
  }
  // Of the longer texts, only "hf" in any case is known.
  return SipStrCmpNoCase(text, "hf") == 0 ? 'F' : '?';
}
