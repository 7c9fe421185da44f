// The board: what the server sees of the provider as hardware. One board with three spans (SIP
// extension channels, SIP trunks, PSTN trunks); it keeps the channel counts in its properties file,
// answers the board queries, maps the server's logical id and takes the server's device-specific
// data (tables, registration answers, trace switch, single settings). It also turns a global
// channel index into a channel for the rest of the provider.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ASyncObj.h"
#include "platform/win/event.h"
#include "selkar/vexasp.h"

class CVexaSPSpanControl;
class CVexaSPTeleControl;
class VexWriteQueue;

constexpr int32_t kSpSpanCount = 3;
// The most channels a span is made with.
constexpr int32_t kSpMaxSpanChannels = 1024;

// The properties file of a board ("\zidovizu\sp\Selkar\B%02dProps.xml").
std::string SpBoardPropsPath(int32_t boardNo);

class CVexaSPBoardControl : public IVexaSPBoard {
 public:
  // Loads the properties (writing the file), the IP restriction, extension-channel and PSTN trunk
  // tables, then makes the three spans with their channels.
  CVexaSPBoardControl(int32_t boardNo, int32_t serialNo);
  // Signals the abort event, waits (at most 1000 ms) for a WaitForResponse under way, then
  // destroys the spans with their channels.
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
  // The channel of a global channel index (extension channels, then SIP trunks, then PSTN
  // trunks, counted with the current counts); null outside the spans' real channels.
  CVexaSPTeleControl* GetChannel(int32_t index);
  CVexaSPSpanControl* SpanAt(int32_t index) const;
  // False only when UserAgentFilter is a DWORD 0.
  bool IsUACheckEnable();
  bool UACheckFlag() const { return uaCheck_.load(); }
  // True when BoardTypeConfig holds 1 in the two bits of `board`.
  bool Is32PortG711(int32_t board);
  HRESULT GetEventQueue(VexWriteQueue** queue);
  // Waits up to `ms` for the awaited response in the command queue; E_FAIL on time-out, E_ABORT
  // when the board goes.
  HRESULT WaitForResponse(int32_t ms, void* out);
  void SetAwaitedResponse(int32_t code) { awaited_ = code; }
  HRESULT TranslateResponse(int32_t type);
  bool IsAborting() const { return abort_ != nullptr && abort_->IsSet(); }
  sSPBoardConfig GetConfigBlock();

  // Sends the 12-byte message-waiting message to a TCP peer: 0, or the socket error (-1 when the
  // sending window of 300 ms ran out).
  static int32_t SendMwiMessage(const char* address, uint16_t port, bool on);

 private:
  void LoadProperties();
  void SaveProperties();
  int32_t InfoBoardId();
  int32_t EventBoardId();
  HRESULT GetDevData(uint32_t id, uint32_t length, uint32_t* size, uint8_t* data);
  HRESULT SetDevData(uint32_t id, uint32_t length, const uint8_t* data);
  HRESULT SetIpRangeCfg(uint32_t length, const uint8_t* data);
  HRESULT SetTable(uint32_t id, uint32_t length, const uint8_t* data);

  [[maybe_unused]] int32_t reserved0_ = 0;
  char16_t errorText_[256] = {};
  std::atomic<int32_t> status_{1};
  char16_t name_[64] = {};
  char16_t description_[128] = {};
  int32_t type_ = 4;
  int32_t type2_ = 4;
  int32_t serialNo_;
  [[maybe_unused]] uint8_t reserved_[92] = {};
  [[maybe_unused]] int32_t reservedWord_ = -1;
  CACritiSec lock_;  // made and deleted with the board; guards nothing
  std::atomic<int32_t> logicalId_{-1};
  int32_t boardNo_;
  int32_t spanCount_ = kSpSpanCount;
  VexWriteQueue* queue_ = nullptr;
  CVexaSPSpanControl* spans_[kSpSpanCount] = {};
  std::atomic<bool> waiting_{false};
  std::unique_ptr<platform::win::Event> abort_;
  std::atomic<int32_t> awaited_{0};
  char16_t version_[64] = {};
  std::atomic<bool> uaCheck_{true};
  std::mutex configMu_;
  sSPBoardConfig config_{};
};
