#include "spboard.h"

#include "spnotify.h"

CVexaSPBoardControl::CVexaSPBoardControl(int32_t boardNo, int32_t serialNo) : boardNo_(boardNo), serialNo_(serialNo) {}

CVexaSPBoardControl::~CVexaSPBoardControl() = default;

HRESULT CVexaSPBoardControl::GetInfo(void*) { return E_NOTIMPL; }

HRESULT CVexaSPBoardControl::GetStatus(int32_t* status) {
  if (status == nullptr) return E_INVALIDARG;
  *status = 0;
  return S_OK;
}

HRESULT CVexaSPBoardControl::SetLogicalId(int32_t id) {
  logicalId_.store(id);
  return S_OK;
}

HRESULT CVexaSPBoardControl::GetBoardName(char16_t* buffer, uint32_t length) {
  if (buffer == nullptr) return E_INVALIDARG;
  SpCopyErrorText(u"", length, buffer);
  return S_OK;
}

HRESULT CVexaSPBoardControl::GetSpanCount(int32_t* count) {
  if (count == nullptr) return E_INVALIDARG;
  *count = 0;
  return S_OK;
}

HRESULT CVexaSPBoardControl::OpenSpan(uint32_t, IVexaSPSpan** span) {
  if (span != nullptr) *span = nullptr;
  return E_INVALIDARG;
}

HRESULT CVexaSPBoardControl::Init() { return S_OK; }
HRESULT CVexaSPBoardControl::Reset() { return S_OK; }
HRESULT CVexaSPBoardControl::InService() { return S_OK; }
HRESULT CVexaSPBoardControl::OutOfService(int32_t) { return S_OK; }
HRESULT CVexaSPBoardControl::GetDevSpecificData(uint32_t, uint32_t, uint32_t*, void*) { return E_NOTIMPL; }
HRESULT CVexaSPBoardControl::SetDevSpecificData(uint32_t, uint32_t, void*) { return E_NOTIMPL; }
HRESULT CVexaSPBoardControl::GetAssociatedChannel(void*, void*) { return E_NOTIMPL; }

HRESULT CVexaSPBoardControl::GetErrorString(uint32_t length, char16_t* buffer) {
  if (buffer == nullptr) return E_INVALIDARG;
  SpCopyErrorText(errorText_, length, buffer);
  return S_OK;
}

IVexaSPChannel* CVexaSPBoardControl::GetChannelByIndex(int32_t) { return nullptr; }
