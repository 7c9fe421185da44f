// Text scanning of the SIP stack, and the process-wide table of SIP words.
//
// The scanners work on NUL-terminated 8-bit text, never allocate, and never read more than
// kSipScanLimit characters from where they start (the character at offset kSipScanLimit is never
// touched), so a text without a terminator within that window is read safely. A "blank" is the
// space character only; tabs are ordinary characters.
//
// Every scanner that copies a token takes the size of its destination in bytes. A token that does
// not fit (with its terminator) fails the scan: the destination is left empty and the result is
// null, the same as for text that runs past the window.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "AString.h"

constexpr int32_t kSipScanLimit = 1500;

// Case-insensitive search of `word` in `text`. Gives the position just after the first match,
// or null. Only matches that lie wholly within the first kSipScanLimit characters are found.
const char* SipStrStrNoCase(const char* text, const char* word);

// Whether `text` begins with `word` (case matters): strncmp over the word's length, compared in
// line, as the parser checks short fixed words many times per message.
inline bool SipStartsWith(const char* text, const char* word) {
  for (; *word != '\0'; ++text, ++word) {
    if (*text != *word) return false;
  }
  return true;
}

// The first character at or after `text` that differs from `c`; null at NUL or when the window
// holds nothing else.
const char* SipSkipChar(const char* text, char c);

// The first occurrence of `c`; null when NUL or the end of the window comes first.
const char* SipFindChar(const char* text, char c);

// Skips leading `delim` characters and copies the token up to the next `delim` (or the end of
// the text) into `dst`, which may be null. Gives the start of the next token when a delimiter
// ended the token (a pointer to the NUL when nothing follows the delimiter, null when only
// delimiters follow), and null when the text ended the token.
const char* SipGetToken(const char* src, char delim, char* dst, size_t dstSize);
template <size_t N>
const char* SipGetToken(const char* src, char delim, char (&dst)[N]) {
  return SipGetToken(src, delim, dst, N);
}

// As SipGetToken, but the token also ends at `delim2`; only `delim` is skipped before and after it.
const char* SipGetToken2(const char* src, char delim, char delim2, char* dst, size_t dstSize);
template <size_t N>
const char* SipGetToken2(const char* src, char delim, char delim2, char (&dst)[N]) {
  return SipGetToken2(src, delim, delim2, dst, N);
}

// Copies the line up to the first CR or LF into `dst` and gives the position after the line end
// (CR LF counts as one end). At NUL the whole text is copied and the result is null. A null
// source gives an empty destination and null. Without CR, LF or NUL in the window the result is
// null and the destination is not written.
const char* SipGetLine(const char* src, char* dst, size_t dstSize);
template <size_t N>
const char* SipGetLine(const char* src, char (&dst)[N]) {
  return SipGetLine(src, dst, N);
}

// Skips leading double quotes and takes the text up to the next double quote into `out`.
// 0 on success; -1, with `out` unchanged, when nothing but quotes remains or no quote closes.
int SipGetQuoted(const char* src, CAString& out);

// Splits `text` at blanks and appends the number of every non-empty token to `list`. Numbers are
// read as SipAtoi reads them; a token longer than 31 characters is skipped. -1 for null text and
// for a token that does not end within the scanners' window.
int SipParseIntList(const char* text, std::vector<int32_t>& list);

// Case-insensitive comparisons (ASCII letters folded, bytes compared as signed 8-bit values):
// 0 when equal, 1 when the first text is greater, -1 when smaller.
int SipStrCmpNoCase(const char* a, const char* b);
// As above over at most `count` characters.
int SipStrNCmpNoCase(const char* a, const char* b, int count);

// Leading decimal number of `text` as atoi reads it (leading white space, an optional sign, the
// digits up to the first other character), held to the int32 range; 0 when there are no digits.
int32_t SipAtoi(const char* text);
// Whether the `len` characters of `text` are a number of seconds as an Expires value must be:
// digits only, with blanks around them. A sign, any other character or no digit at all is not.
bool SipIsDeltaSeconds(const char* text, size_t len);

// The process-wide table of SIP words. Writers and readers of the stack take their spellings
// from it. Word(i) gives the word at index i of the table (0..kCount-1).
class CSipKeywordTbl {
 public:
  static constexpr int kCount = 60;

  CSipKeywordTbl();
  ~CSipKeywordTbl() = default;
  CSipKeywordTbl(const CSipKeywordTbl&) = delete;
  CSipKeywordTbl& operator=(const CSipKeywordTbl&) = delete;

  // Null for an index outside the table.
  const CAString* Word(int index) const;

  CAString sipVersion;          // 0  "SIP/2.0"
  CAString invite;              // 1
  CAString ack;                 // 2
  CAString options;             // 3
  CAString bye;                 // 4
  CAString cancel;              // 5
  CAString registerMethod;      // 6
  CAString info;                // 7
  CAString refer;               // 8
  CAString notify;              // 9
  CAString subscribe;           // 10
  CAString cseq;                // 11
  CAString to;                  // 12
  CAString from;                // 13
  CAString callId;              // 14
  CAString via;                 // 15
  CAString userAgent;           // 16 the header name
  CAString contact;             // 17
  CAString subject;             // 18
  CAString allow;               // 19
  CAString wwwAuthenticate;     // 20
  CAString authorization;       // 21
  CAString proxyAuthenticate;   // 22
  CAString proxyAuthorization;  // 23
  CAString recordRoute;         // 24
  CAString route;               // 25
  CAString contentType;         // 26
  CAString contentLength;       // 27
  CAString appSdp;              // 28
  CAString appDtmfRelay;        // 29
  CAString appMessageSummary;   // 30
  CAString userAgentValue;      // 31 the value every User-Agent header carries
  CAString fromLoopbackMaster;  // 32
  CAString sendingComplete;     // 33
  CAString userSpecific;        // 34
  CAString sessionId;           // 35
  CAString keldCallType;        // 36
  CAString separator;           // 37 ": " between a header name and its value
  CAString realm;               // 38
  CAString domain;              // 39
  CAString nonce;               // 40
  CAString username;            // 41
  CAString response;            // 42
  CAString uri;                 // 43
  CAString opaque;              // 44
  CAString qop;                 // 45
  CAString cnonce;              // 46
  CAString nc;                  // 47
  CAString mAudio;              // 48
  CAString aRtpmap;             // 49
  CAString aFmtp;               // 50
  CAString aXptime;             // 51
  CAString signal;              // 52
  CAString duration;            // 53
  CAString event;               // 54
  CAString accept;              // 55
  CAString expires;             // 56
  CAString active;              // 57
  CAString terminated;          // 58
  CAString messageSummary;      // 59
};

// The one table of the process; null until SipKeywordsCreate.
extern CSipKeywordTbl* g_pSipKeywordTbl;

// Creates the table when there is none; a second call does nothing.
void SipKeywordsCreate();
// Deletes the table and clears the pointer; without a table it does nothing.
void SipKeywordsDestroy();
