// The small message bodies besides the session description: the message-summary body of NOTIFY
// (message-waiting indication) and the dtmf-relay body of INFO (out-of-band DTMF).
#pragma once

#include <cstdint>

#include "AString.h"
#include "SipMsgUnit.h"

// application/simple-message-summary. Only written; received lines are accepted and not kept.
class CSipNotifyMWIContent : public CSipMsgUnit {
 public:
  CSipNotifyMWIContent() = default;
  ~CSipNotifyMWIContent() override = default;

  int Parse(const char* line) override;
  void Build(CAString& text) override;

  CAString account;
  int32_t newMessages = 0;
  int32_t oldMessages = 0;
};

// application/dtmf-relay. The signal goes out as its event number ("#" as Signal=11).
class CSipDtmfContent : public CSipMsgUnit {
 public:
  CSipDtmfContent() = default;
  ~CSipDtmfContent() override = default;

  // 0, or 2 for a Signal or Duration line without "=" (nothing changes then).
  int Parse(const char* line) override;
  // Writes nothing at all while the signal is 0.
  void Build(CAString& text) override;

  char signal = 0;        // 0 = none, else one of "0123456789*#ABCDF" or '?'
  uint16_t duration = 0;  // milliseconds; 250 is not written
};

// DTMF event codes 0..16 stand for "0123456789*#ABCDF".
int SipDtmfEventCode(char c);
char SipDtmfEventChar(int code);
// "*", "#", "A".."D" (either case) and "F"/"f" give themselves in upper case, "hf" (any case)
// gives 'F'; anything else gives '?'.
char SipDtmfNormalize(const char* text);
