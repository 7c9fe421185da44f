// A span: the channels of one kind (0 SIP extension channels, 1 SIP trunks, 2 PSTN trunks). It
// makes and owns its channels, reports its counts and a snapshot of its channels, and keeps the
// process-wide ring cadences and country code the server submits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "selkar/vexasp.h"

class CVexaSPBoardControl;
class CVexaSPTeleControl;

constexpr int32_t kSpSpanCapabilities = 3;

enum SpSpanKind : int32_t { kSpSpanExt = 0, kSpSpanTrunk = 1, kSpSpanPstn = 2 };

// The ring cadences (four entries of on 1, off 1, on 2, off 2 in ms; each entry's two 32-bit words
// hold the low half first) and the country code, shared by every span and channel.
struct SpRingCadence {
  uint16_t on1, off1, on2, off2;
};
SpRingCadence SpGetRingCadence(int32_t entry);
// Back to the initial cadences {900,200,900,4000}, {2000,4000,0,0}, {1000,500,1000,500},
// {2000,4000,0,0}.
void SpResetRingCadences();
int32_t SpGetCountryCode();

class CVexaSPSpanControl : public IVexaSPSpan {
 public:
  CVexaSPSpanControl(CVexaSPBoardControl* board, int32_t boardNo, int32_t kind, int32_t spanNo);

  HRESULT GetInfo(void* info) override;
  HRESULT GetBoard(IVexaSPBoard** board) override;
  HRESULT GetStatus(int32_t* status) override;
  HRESULT GetCapabilities(int32_t* capabilities) override;
  HRESULT SetDigitalConfig(void* config) override;
  HRESULT SetDigitalControl(int32_t control) override;
  HRESULT GetDigitalStatus(int32_t* status) override;
  HRESULT GetChannelCount(int32_t* count) override;
  HRESULT GetResourceCount(int32_t* count) override;
  HRESULT GetResourceCostInfo(void* info) override;
  HRESULT OpenChannel(uint32_t index, IVexaSPChannel** channel) override;
  HRESULT OpenResource(uint32_t index, IVexaSPResource** resource) override;
  HRESULT Init() override;
  HRESULT Reset() override;
  HRESULT InService() override;
  HRESULT OutOfService(int32_t mode) override;
  HRESULT AbortCommand(int32_t command) override;
  HRESULT BindChannelsAndMVIPTDMs(void* a1, void* a2, void* a3, void* a4) override;
  HRESULT UnbindChannelsAndMVIPTDMs(void* a1, void* a2, void* a3, void* a4) override;
  HRESULT SetTxGain(int32_t gain) override;
  HRESULT SetRxAttenuation(int32_t attenuation) override;
  HRESULT EnableMusic(void* a1, void* a2) override;
  HRESULT DisableMusic(void* a1) override;
  HRESULT EnableOverheadPaging(void* a1, void* a2) override;
  HRESULT DisableOverheadPaging(void* a1) override;
  HRESULT SubmitToneTable(int32_t count, void* table) override;
  // Entries of six 32-bit words; words 1 and 2 of the first four (at most `count`) become the
  // cadences.
  HRESULT SubmitRingTable(int32_t count, int32_t* table) override;
  HRESULT GetDevSpecificData(uint32_t id, uint32_t length, uint32_t* size, void* data) override;
  HRESULT SetDevSpecificData(uint32_t id, uint32_t length, void* data) override;
  HRESULT MVIPBusConfig(uint32_t* mode) override;
  HRESULT GetErrorString(uint32_t length, char16_t* buffer) override;
  HRESULT GetTDMBusCapability(int32_t* capability) override;
  HRESULT SetTDMBusMode(int32_t mode) override;
  HRESULT SetCountryCode(int32_t code) override;

  virtual ~CVexaSPSpanControl();
  CVexaSPSpanControl(const CVexaSPSpanControl&) = delete;
  CVexaSPSpanControl& operator=(const CVexaSPSpanControl&) = delete;

  HRESULT GetSpanNumber(int32_t* number);
  HRESULT GetBoardNumber(int32_t* number);
  // Code 0 clears the error text; otherwise the status becomes the code and the text is kept.
  HRESULT SetErrorText(int32_t code, const char16_t* text);

  int32_t Kind() const { return kind_; }
  int32_t SpanNumber() const { return spanNo_; }
  int32_t ChannelCount() const { return channelCount_; }
  // The channel at `index`, null outside the span (or where it could not be made).
  CVexaSPTeleControl* ChannelAt(int32_t index) const;
  CVexaSPBoardControl* Board() const { return board_; }
  // The bytes the channel snapshot (id 130) needs.
  uint32_t SnapshotSize() const;

  // Converts the server's 16 tone records (44 bytes) into the media layer's (48 bytes).
  static void ConvertToneTable(const uint8_t (*source)[44], uint8_t (*destination)[48]);
  // One warning entry "ZidoVizu" in the system log.
  static void ReportEventLog(const char* text);

 private:
  [[maybe_unused]] int32_t reserved_ = 0;
  char16_t errorText_[256] = {};
  uint8_t digitalStatus_[24] = {};
  std::atomic<int32_t> status_{1};
  int32_t kind_;
  int32_t resourceCount_ = 0;
  int32_t channelCount_ = 0;
  CVexaSPBoardControl* board_;
  std::vector<CVexaSPTeleControl*> channels_;
  int32_t boardNo_;
  int32_t spanNo_;
};
