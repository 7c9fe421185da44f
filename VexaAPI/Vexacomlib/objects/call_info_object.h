// ACallInfo: a read-only copy of the call information an asynchronous response carried (the
// int32 tag and the 504-byte block), answered from the point of view of the tagged line.
#pragma once

#include <cstdint>

#include "VexaComLib.h"
#include "call_info.h"
#include "objects/small_events.h"

namespace vexacom {

class CACallInfo : public SmallEvent<IACallInfo, true> {
 public:
  CACallInfo() : SmallEvent("ACallInfo") {}
  // Copies the tag and block (508 bytes); null leaves tag 0 and a zero block.
  void Set(const uint8_t* taggedBlock);

  HRESULT get_SessionID(LONG* pVal) override;
  HRESULT get_Direction(A_CALL_TYPE_DIRECTION* pVal) override;
  HRESULT get_MyNum(BSTR* pVal) override;
  HRESULT get_MyName(BSTR* pVal) override;
  HRESULT get_MyPad(LONG* pVal) override;
  HRESULT get_OtherNum(BSTR* pVal) override;
  HRESULT get_OtherName(BSTR* pVal) override;
  HRESULT get_OtherPad(LONG* pVal) override;
  HRESULT get_ANINum(BSTR* pVal) override;
  HRESULT get_ANIName(BSTR* pVal) override;
  HRESULT get_DNISNum(BSTR* pVal) override;
  HRESULT get_DNISName(BSTR* pVal) override;
  HRESULT get_Workgroup(LONG* pVal) override;
  HRESULT get_WorkgroupNum(BSTR* pVal) override;
  HRESULT get_OutboundWkg(BSTR* pVal) override;
  HRESULT get_OtherIPAddr(BSTR* pVal) override;
  HRESULT get_TRKAccessCode(BSTR* pVal) override;
  HRESULT get_StartTime(LONG* pVal) override;
  HRESULT get_CurrentTime(LONG* pVal) override;

 private:
  // The own side is party A when the tag is A's pad, else party B.
  bool OwnIsA() const;
  int32_t Word(int32_t offset) const { return callinfo::ReadInt(block_, offset); }
  HRESULT Int(LONG* out, int32_t offset) const;
  HRESULT Text(BSTR* out, int32_t offset, size_t size, const char* method) const;

  int32_t tag_ = 0;
  uint8_t block_[callinfo::kSize] = {};
};

// A new ACallInfo over a copy of the 508 bytes.
HRESULT MakeCallInfoObject(const uint8_t* taggedBlock, IACallInfo** out);

}  // namespace vexacom
