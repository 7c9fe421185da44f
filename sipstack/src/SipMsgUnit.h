// Base of the message bodies of a SIP message (session description, message summary, dtmf-relay).
#pragma once

#include "AString.h"

class CSipMsgUnit {
 public:
  CSipMsgUnit() = default;
  virtual ~CSipMsgUnit() = default;
  CSipMsgUnit(const CSipMsgUnit&) = delete;
  CSipMsgUnit& operator=(const CSipMsgUnit&) = delete;

  // Takes one received body line.
  virtual int Parse(const char* line) = 0;
  // Appends the body's Content-Type and Content-Length lines, the empty line and the body.
  virtual void Build(CAString& text) = 0;
};
