// Helpers for writing SIP and SDP text: values never carry a line break or a NUL into the
// message, and quoted strings escape their quote and backslash characters.
#pragma once

#include <cstdint>

#include "AString.h"

// Appends `text` with every CR and LF left out (a NUL ends a C text anyway).
void SipAppendClean(CAString& out, const char* text);
void SipAppendClean(CAString& out, const CAString& text);
// Appends `text` between double quotes; '"' and '\' inside become quoted pairs; CR and LF are
// left out.
void SipAppendQuoted(CAString& out, const CAString& text);
// Appends a decimal number.
void SipAppendInt(CAString& out, int64_t value);
void SipAppendUint(CAString& out, uint64_t value);

#include "SipScan.h"

// A word of the keyword table; `fallback` (the same spelling) while no table exists.
inline const char* SipWord(CAString CSipKeywordTbl::*member, const char* fallback) {
  return g_pSipKeywordTbl != nullptr ? (g_pSipKeywordTbl->*member).GetBuffer() : fallback;
}
