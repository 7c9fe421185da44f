// The board the control makes: for now its logical id, its name and its error text. Spans,
// channels, the board information record and the device-specific data come with the board proper.
#pragma once

#include <atomic>
#include <cstdint>

#include "selkar/vexasp.h"

class CVexaSPBoardControl : public IVexaSPBoard {
 public:
  CVexaSPBoardControl(int32_t boardNo, int32_t serialNo);
  virtual ~CVexaSPBoardControl();
  CVexaSPBoardControl(const CVexaSPBoardControl&) = delete;
  CVexaSPBoardControl& operator=(const CVexaSPBoardControl&) = delete;

  HRESULT GetInfo(void* info) override;
  HRESULT GetStatus(int32_t* status) override;
  HRESULT SetLogicalId(int32_t id) override;
  HRESULT GetBoardName(char16_t* buffer, uint32_t length) override;
  HRESULT GetSpanCount(int32_t* count) override;
  HRESULT OpenSpan(uint32_t index, IVexaSPSpan** span) override;
  HRESULT Init() override;
  HRESULT Reset() override;
  HRESULT InService() override;
  HRESULT OutOfService(int32_t mode) override;
  HRESULT GetDevSpecificData(uint32_t id, uint32_t length, uint32_t* size, void* data) override;
  HRESULT SetDevSpecificData(uint32_t id, uint32_t length, void* data) override;
  HRESULT GetAssociatedChannel(void* arg1, void* arg2) override;
  HRESULT GetErrorString(uint32_t length, char16_t* buffer) override;

  int32_t GetBoardNo() const { return boardNo_; }
  int32_t GetSerialNo() const { return serialNo_; }
  // The id the server set with SetLogicalId; -1 until then.
  int32_t GetLogicalId() const { return logicalId_.load(); }
  // The channel of a global channel index (extension channels, SIP trunks, PSTN trunks); null
  // for an index outside the board.
  IVexaSPChannel* GetChannelByIndex(int32_t index);

 private:
  int32_t boardNo_;
  int32_t serialNo_;
  std::atomic<int32_t> logicalId_{-1};
  char16_t errorText_[256] = {};
};
