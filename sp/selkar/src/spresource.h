// The resource channel of a telephony channel: the media side the server expects of every channel.
// The provider has no media engine, so media verbs answer E_NOTIMPL and configuration verbs are
// accepted; tones and digits go to the owning channel, found by its global channel index.
#pragma once

#include <cstddef>
#include <cstdint>

#include "selkar/vexasp.h"

class CVexaSPSpanControl;
class CVexaSPTeleControl;
class VexWriteQueue;


// A media command (nothing carries it anywhere: there is no media layer).
struct SpMediaCommand {
  int32_t kind;  // 4 open, 5 close, 7 play configuration
  int32_t word;  // open: the mode in the top byte
  uint16_t field1, field2;
  uint8_t flag;
};

class CVexaSPResourceControl : public IVexaSPResource {
 public:
  CVexaSPResourceControl();
  CVexaSPResourceControl(CVexaSPSpanControl* span, int32_t channelIndex, int32_t associatedChannel);

  HRESULT GetInfo(void* info) override;
  HRESULT SetInfo(void* info) override;
  HRESULT GetSpan(IVexaSPSpan** span) override;
  HRESULT GetChannelId(int32_t* id) override;
  HRESULT AbortCommand(int32_t command) override;
  HRESULT Reset() override;
  HRESULT GetStatus(int32_t* status) override;
  HRESULT GetAnswerSupervisionConfig(void* config) override;
  HRESULT SetAnswerSupervisionConfig(void* config) override;
  HRESULT EnableAnswerSupervision() override;
  HRESULT DisableAnswerSupervision() override;
  HRESULT ConnectMVIPTDM(void* bus, int32_t a) override;
  HRESULT DisconnectMVIPTDM(void* bus, int32_t a) override;
  HRESULT ConnectChannel(void* a1, void* a2, void* a3) override;
  HRESULT DisconnectChannel(void* a1, void* a2) override;
  HRESULT PlayFile(void* args) override;
  HRESULT SendFAXFile(void* args) override;
  HRESULT SpeakTextFile(void* args) override;
  HRESULT PlayStream(void* args) override;
  HRESULT SendFAXStream(void* args) override;
  HRESULT SpeakTextStream(void* args) override;
  HRESULT RecordFile(void* args) override;
  HRESULT ReceiveFAXFile(void* args) override;
  HRESULT RecordTextFile(void* args) override;
  HRESULT RecordStream(void* args) override;
  HRESULT ReceiveFAXStream(void* args) override;
  HRESULT CancelFax(void* args) override;
  HRESULT RecordTextStream(void* args) override;
  HRESULT Stop(int32_t what) override;
  HRESULT RecognizeSpeech(void* args) override;
  HRESULT SetPlayConfig(void* config) override;
  HRESULT SetRecordConfig(void* config) override;
  HRESULT SetCallerId(void* args) override;
  HRESULT GetCallerId(void* args) override;
  HRESULT GenerateTone(int32_t toneId, int32_t count) override;
  HRESULT StopTone() override;
  HRESULT DetectTone(void* args) override;
  HRESULT InjectTone(int32_t toneId, int32_t count) override;
  HRESULT DetectDigits(void* args) override;
  HRESULT GenerateDigits(const char* digits, void* ignored) override;
  HRESULT GetErrorString(uint32_t length, char16_t* buffer) override;
  HRESULT ConnectRTPChannel(void* args) override;
  HRESULT DisConnectRTPChannel(void* args) override;
  HRESULT GetAllEPSessionStatistic(void* args) override;
  HRESULT WriteHWCommand(void* args) override;
  HRESULT WriteHWMemory(void* args) override;
  HRESULT WriteOutOfBandCommand(void* args) override;
  HRESULT ResourceExt47(void* args) override;
  HRESULT ResourceExt48(void* args) override;
  HRESULT ResourceExt49(void* args) override;
  HRESULT ResourceExt50(void* args) override;

  virtual ~CVexaSPResourceControl();
  CVexaSPResourceControl(const CVexaSPResourceControl&) = delete;
  CVexaSPResourceControl& operator=(const CVexaSPResourceControl&) = delete;

  // Accepts a media command: S_OK.
  HRESULT PutCommand(const SpMediaCommand* command);
  // E_ABORT while the board is going; otherwise PutCommand's result (responses stay zero).
  HRESULT SendCommand(const SpMediaCommand* command, uint32_t timeoutMs, void* response);
  HRESULT OpenChannel(int32_t mode);
  HRESULT CloseChannel();
  HRESULT GetEventQueue(VexWriteQueue** queue);
  // The result of a media response type.
  HRESULT TranslateResponse(int32_t type);
  // The owning channel's global channel index (-1 for a resource of no span 0 to 2).
  int32_t GlobalIndex() const;

 private:
  CVexaSPTeleControl* Channel() const;

  VexWriteQueue* queue_ = nullptr;
  [[maybe_unused]] int32_t reserved_[2] = {};
  int32_t channelIndex_ = -1;
  int32_t associated_ = -1;
  int32_t spanNo_ = -1;
  int32_t boardNo_ = -1;
  CVexaSPSpanControl* span_ = nullptr;
  char16_t errorText_[256] = {};
  int32_t status_ = 1;
  int32_t mediaHandles_[2] = {};
  uint32_t bufferSize_ = 0;
  uint8_t recordConfig_[24] = {};
};
