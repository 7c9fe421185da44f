/*
 * Implements the resource object the server calls for each channel's media. Most media verbs log
 * and answer E_NOTIMPL, and configuration verbs answer S_OK. Tone and digit verbs go to the owning
 * telephony channel. That channel is found by turning the span number and span-local index into a
 * global index (extensions, then trunks, then PSTN) and asking the process control for it.
 * Commands built here pass through SendCommand, which refuses them while the board aborts and
 * otherwise hands them to PutCommand; PutCommand accepts them without sending anything.
 * RES_GUARDED wraps most entry points, so that an exception becomes a log line and SP_E_EXCEPTION.
 */
#include "spresource.h"

#include <cstring>
#include <new>

#include "ASipDefs.h"
#include "spboard.h"
#include "spchannel.h"
#include "spcounts.h"
#include "spctl.h"
#include "splog.h"
#include "spnotify.h"
#include "sprecord.h"
#include "spspan.h"
#include "vexwritequeue.h"

// Runs a body in a catch-all that logs "Exception in RES(span:channel)::<op>" and gives
// SP_E_EXCEPTION.
#define RES_GUARDED(op, ...)                                                  \
  try {                                                                        \
    __VA_ARGS__                                                                \
  } catch (...) {                                                              \
    SpLog("Exception in RES(%d:%d)::" op, spanNo_, channelIndex_);             \
    return SP_E_EXCEPTION;                                                     \
  }

// Leaves every field at its initializer: span and channel -1 and no queue. GlobalIndex therefore
// gives -1, and the tone and digit verbs answer E_FAIL.
CVexaSPResourceControl::CVexaSPResourceControl() {
  try {
    SpLog("RES::Constructor called");
  } catch (...) {
    SpLog("Exception in RES::Constructor");
  }
}

// The span and board numbers are copied from the span only when one is given; otherwise they stay
// -1, and logs read RES(-1:n).
CVexaSPResourceControl::CVexaSPResourceControl(CVexaSPSpanControl* span, int32_t channelIndex, int32_t associated)
    : channelIndex_(channelIndex), associated_(associated), span_(span) {
  try {
    mediaHandles_[0] = mediaHandles_[1] = 0;
    if (span != nullptr) {
      span->GetSpanNumber(&spanNo_);
      span->GetBoardNumber(&boardNo_);
    }
    SpLog("RES(%d:%d)::Constructor called", spanNo_, channelIndex_);
    // The allocation does not throw. A failed allocation and a queue that fails IsValid both leave
    // queue_ null, and GetEventQueue then hands out null.
    queue_ = new (std::nothrow) VexWriteQueue();
    if (queue_ != nullptr && !queue_->IsValid()) {
      SpLog("Channel (board=%d span=%d channel=%d) queue create Failed", boardNo_, spanNo_, channelIndex_);
      delete queue_;
      queue_ = nullptr;
    }
  } catch (...) {
    SpLog("Exception in RES(%d:%d)::constructor", spanNo_, channelIndex_);
  }
}

CVexaSPResourceControl::~CVexaSPResourceControl() {
  try {
    SpLog("RES(%d:%d)::Destructor called", spanNo_, channelIndex_);
    delete queue_;
    queue_ = nullptr;
  } catch (...) {
    SpLog("Exception in RES(%d:%d)::Destructor", spanNo_, channelIndex_);
  }
}

// Extension channels come first in the global numbering, then trunks, then PSTN. With 8 extensions
// and 4 trunks, PSTN channel 2 gets 2 + 8 + 4 = 14. The counts are read at each call, so the index
// follows any change to them.
int32_t CVexaSPResourceControl::GlobalIndex() const {
  switch (spanNo_) {
    case kSpSpanExt: return channelIndex_;
    case kSpSpanTrunk: return channelIndex_ + SpCounts().ext.load();
    case kSpSpanPstn: return channelIndex_ + SpCounts().ext.load() + SpCounts().trunk.load();
    default: return -1;
  }
}

CVexaSPTeleControl* CVexaSPResourceControl::Channel() const {
  const int32_t index = GlobalIndex();
  if (index < 0) return nullptr;
  // When the control reference is empty, no channel is looked up and the result is null.
  SpControlRef control;
  return control ? control->GetChannelByIndex(index) : nullptr;
}

// ---- Slots 0 to 14 ----

HRESULT CVexaSPResourceControl::GetInfo(void* info) {
  // Zeroes kSpResourceInfoSize bytes of the caller's record, so the buffer must hold at least that
  // many. It then writes the channel index at offset 0 and 1 at offset 4. Eight 32-bit kind codes
  // fill offsets 8 to 39, the current status goes at 268 and 16 at 272. All other bytes stay zero.
  RES_GUARDED("GetInfo", {
    SpLog("RES(%d:%d)::GetInfo called", spanNo_, channelIndex_);
    if (info == nullptr) return E_INVALIDARG;
    auto* r = static_cast<uint8_t*>(info);
    std::memset(r, 0, kSpResourceInfoSize);
    SpPutAt<int32_t>(r, 0, channelIndex_);
    SpPutAt<int32_t>(r, 4, 1);
    const int32_t kinds[8] = {7, 11, 12, 13, 14, 1, 2, 15};
    std::memcpy(r + 8, kinds, sizeof kinds);
    SpPutAt<int32_t>(r, 268, status_);
    SpPutAt<int32_t>(r, 272, 16);
    return S_OK;
  })
}

// Ignores the record and reports success.
HRESULT CVexaSPResourceControl::SetInfo(void*) {
  RES_GUARDED("SetInfo", {
    SpLog("RES(%d:%d)::SetInfo called", spanNo_, channelIndex_);
    return S_OK;
  })
}

// Hands out the span pointer given at construction, which is null for a default-built resource. No
// reference is taken on it.
HRESULT CVexaSPResourceControl::GetSpan(IVexaSPSpan** span) {
  RES_GUARDED("GetSpan", {
    SpLog("RES(%d:%d)::GetSpan called", spanNo_, channelIndex_);
    if (span == nullptr) return E_INVALIDARG;
    *span = span_;
    return S_OK;
  })
}

HRESULT CVexaSPResourceControl::GetChannelId(int32_t* id) {
  RES_GUARDED("GetChannelId", {
    SpLog("RES(%d:%d)::GetChannelId called", spanNo_, channelIndex_);
    if (id == nullptr) return E_INVALIDARG;
    *id = channelIndex_;
    return S_OK;
  })
}

HRESULT CVexaSPResourceControl::AbortCommand(int32_t) {
  RES_GUARDED("AbortCommand", {
    SpLog("RES(%d:%d)::AbortCommand called", spanNo_, channelIndex_);
    return S_OK;
  })
}

// Changes no state. CloseChannel calls it after a failed close.
HRESULT CVexaSPResourceControl::Reset() {
  try {
    SpLog("RES(%d:%d)::Reset called", spanNo_, channelIndex_);
    return S_OK;
  } catch (...) {
    SpLog("Exception in RES(%d;%d)::Reset", spanNo_, channelIndex_);
    return SP_E_EXCEPTION;
  }
}

// status_ starts at 1 and nothing in this file changes it, so this reports 1.
HRESULT CVexaSPResourceControl::GetStatus(int32_t* status) {
  RES_GUARDED("GetStatus", {
    SpLog("RES(%d:%d)::GetStatus called", spanNo_, channelIndex_);
    if (status == nullptr) return E_INVALIDARG;
    *status = status_;
    return S_OK;
  })
}

HRESULT CVexaSPResourceControl::GetAnswerSupervisionConfig(void*) {
  RES_GUARDED("GetAnswerSupervisionConfig", {
    SpLog("RES::GetAnswerSupervisionConfig called: E_NOTIMPL");
    return E_NOTIMPL;
  })
}

HRESULT CVexaSPResourceControl::SetAnswerSupervisionConfig(void*) {
  RES_GUARDED("SetAnswerSupervisionConfig", {
    SpLog("RES::SetAnswerSupervisionConfig called: S_OK");
    return S_OK;
  })
}

HRESULT CVexaSPResourceControl::EnableAnswerSupervision() {
  RES_GUARDED("EnableAnswerSupervision", {
    SpLog("RES(%d:%d)::EnableAnswerSupervision called: S_OK", spanNo_, channelIndex_);
    return S_OK;
  })
}

HRESULT CVexaSPResourceControl::DisableAnswerSupervision() {
  RES_GUARDED("DisableAnswerSupervision", {
    SpLog("RES(%d:%d)::DisableAnswerSupervision called: S_OK", spanNo_, channelIndex_);
    return S_OK;
  })
}

HRESULT CVexaSPResourceControl::ConnectMVIPTDM(void* bus, int32_t) {
  // Only checks that a bus was given. Nothing is connected or disconnected, here or in
  // DisconnectMVIPTDM.
  RES_GUARDED("ConnectMVIPTDM", {
    SpLog("RES(%d:%d)::ConnectMVIPTDM called", spanNo_, channelIndex_);
    return bus == nullptr ? E_INVALIDARG : S_OK;
  })
}

HRESULT CVexaSPResourceControl::DisconnectMVIPTDM(void* bus, int32_t) {
  RES_GUARDED("DisconnectMVIPTDM", {
    SpLog("RES(%d:%d)::DisconnectMVIPTDM called", spanNo_, channelIndex_);
    return bus == nullptr ? E_INVALIDARG : S_OK;
  })
}

HRESULT CVexaSPResourceControl::ConnectChannel(void*, void*, void*) {
  try {
    SpLog("RES(%d:%d)::ConnectChannel called", spanNo_, channelIndex_);
    SpLog("RES(%d:%d)::ConnectChannel called:E_NOTIMPL", spanNo_, channelIndex_);
    return E_NOTIMPL;
  } catch (...) {
    SpLog("RES(%d:%d)::Exception in ConnectChannel", spanNo_, channelIndex_);
    return SP_E_EXCEPTION;
  }
}

HRESULT CVexaSPResourceControl::DisconnectChannel(void*, void*) {
  try {
    SpLog("RES(%d:%d)::DisconnectChannel called: E_NOTIMPL", spanNo_, channelIndex_);
    return E_NOTIMPL;
  } catch (...) {
    SpLog("RES(%d:%d)::Exception in DisconnectChannel", spanNo_, channelIndex_);
    return SP_E_EXCEPTION;
  }
}

// ---- Media verbs (slots 15 to 27 and 29) ----

HRESULT CVexaSPResourceControl::PlayFile(void*) {
  // The media verbs from here down log and answer E_NOTIMPL without reading their arguments.
  // RecordFile answers the same without a log line.
  SpLog("RES::PlayFile called: E_NOTIMPL");
  return E_NOTIMPL;
}
HRESULT CVexaSPResourceControl::SendFAXFile(void*) {
  SpLog("RES::SendFAXFile called: E_NOTIMPL");
  return E_NOTIMPL;
}
HRESULT CVexaSPResourceControl::SpeakTextFile(void*) {
  SpLog("RES::SpeakTextFile called: E_NOTIMPL");
  return E_NOTIMPL;
}
HRESULT CVexaSPResourceControl::PlayStream(void*) {
  SpLog("RES::PlayStream called: E_NOTIMPL");
  return E_NOTIMPL;
}
HRESULT CVexaSPResourceControl::SendFAXStream(void*) {
  SpLog("RES::SendFAXStream called: E_NOTIMPL");
  return E_NOTIMPL;
}
HRESULT CVexaSPResourceControl::SpeakTextStream(void*) {
  SpLog("RES::SpeakTextStream called: E_NOTIMPL");
  return E_NOTIMPL;
}
HRESULT CVexaSPResourceControl::RecordFile(void*) { return E_NOTIMPL; }
HRESULT CVexaSPResourceControl::ReceiveFAXFile(void*) {
  SpLog("RES::ReceiveFAXFile called: E_NOTIMPL");
  return E_NOTIMPL;
}
HRESULT CVexaSPResourceControl::RecordTextFile(void*) {
  SpLog("RES::RecordTextFile called: E_NOTIMPL");
  return E_NOTIMPL;
}
HRESULT CVexaSPResourceControl::RecordStream(void*) {
  SpLog("RES::RecordStream called: E_NOTIMPL");
  return E_NOTIMPL;
}
HRESULT CVexaSPResourceControl::ReceiveFAXStream(void*) {
  SpLog("RES::ReceiveFAXStream called: E_NOTIMPL");
  return E_NOTIMPL;
}
HRESULT CVexaSPResourceControl::CancelFax(void*) {
  SpLog("RES::CancelFax called: E_NOTIMPL");
  return E_NOTIMPL;
}
HRESULT CVexaSPResourceControl::RecordTextStream(void*) {
  SpLog("RES::RecordTextStream called: E_NOTIMPL");
  return E_NOTIMPL;
}
HRESULT CVexaSPResourceControl::RecognizeSpeech(void*) {
  SpLog("RES::RecognizeSpeech called: E_NOTIMPL");
  return E_NOTIMPL;
}

// ---- Slots 28 and 30 to 40 ----

HRESULT CVexaSPResourceControl::Stop(int32_t what) {
  // A zero `what` is refused. Any other value aborts with command 1, so the result is
  // AbortCommand's S_OK.
  RES_GUARDED("Stop", {
    SpLog("RES(%d:%d)::Stop called", spanNo_, channelIndex_);
    if (what == 0) return E_INVALIDARG;
    return AbortCommand(1);
  })
}

// Reads 16-bit fields from offsets 0 and 2 and a flag byte from offset 72 of the caller's record,
// so the record must be at least 73 bytes. The fields are packed into a kind-7 command sent with a
// 15000 ms timeout, and the result is SendCommand's. memcpy allows an unaligned record.
HRESULT CVexaSPResourceControl::SetPlayConfig(void* config) {
  RES_GUARDED("SetPlayConfig", {
    SpLog("RES(%d:%d)::SetPlayConfig called", spanNo_, channelIndex_);
    if (config == nullptr) return E_INVALIDARG;
    const auto* c = static_cast<const uint8_t*>(config);
    SpMediaCommand command{};
    command.kind = 7;
    std::memcpy(&command.field1, c, sizeof command.field1);
    std::memcpy(&command.field2, c + 2, sizeof command.field2);
    command.flag = c[72];
    return SendCommand(&command, 15000, nullptr);
  })
}

// Keeps the first 24 bytes of the caller's record in recordConfig_, which nothing in this file
// reads. Unlike the guarded verbs, an exception here gives E_UNEXPECTED.
HRESULT CVexaSPResourceControl::SetRecordConfig(void* config) {
  try {
    SpLog("RES(%d:%d)::SetRecordConfig called", spanNo_, channelIndex_);
    if (config == nullptr) return E_INVALIDARG;
    std::memcpy(recordConfig_, config, sizeof recordConfig_);
    return S_OK;
  } catch (...) {
    SpLog("RES(%d:%d) Unknown exception in set record config", spanNo_, channelIndex_);
    return E_UNEXPECTED;
  }
}

HRESULT CVexaSPResourceControl::SetCallerId(void*) {
  RES_GUARDED("SetCallerId", {
    SpLog("RES::SetCallerId called: E_NOTIMPL");
    return E_NOTIMPL;
  })
}

HRESULT CVexaSPResourceControl::GetCallerId(void*) {
  RES_GUARDED("GetCallerId", {
    SpLog("RES::GetCallerId called: E_NOTIMPL");
    return E_NOTIMPL;
  })
}

// The log shows the tone's name after SpMapToneId, but the channel gets the id as passed. A
// missing channel (a resource of no known span, or no control) gives E_FAIL.
HRESULT CVexaSPResourceControl::GenerateTone(int32_t toneId, int32_t count) {
  RES_GUARDED("GenerateTone", {
    SpLog("RES(%d:%d)::GenerateTone(acToneId=%d, %s) called", spanNo_, channelIndex_, toneId,
          SipToneName(SpMapToneId(toneId)));
    CVexaSPTeleControl* channel = Channel();
    return channel != nullptr ? channel->PlayTone(toneId, count) : E_FAIL;
  })
}

HRESULT CVexaSPResourceControl::StopTone() {
  RES_GUARDED("StopTone", {
    SpLog("RES(%d:%d)::StopTone() called", spanNo_, channelIndex_);
    CVexaSPTeleControl* channel = Channel();
    return channel != nullptr ? channel->StopTone() : E_FAIL;
  })
}

HRESULT CVexaSPResourceControl::DetectTone(void*) {
  RES_GUARDED("DetectTone", {
    SpLog("RES::DetectTone called: E_NOTIMPL");
    return E_NOTIMPL;
  })
}

// Behaves exactly as GenerateTone, including its log line.
HRESULT CVexaSPResourceControl::InjectTone(int32_t toneId, int32_t count) {
  RES_GUARDED("InjectTone", {
    SpLog("RES(%d:%d)::InjectTone called", spanNo_, channelIndex_);
    return GenerateTone(toneId, count);
  })
}

// Accepts without logging or doing anything.
HRESULT CVexaSPResourceControl::DetectDigits(void*) { return S_OK; }

HRESULT CVexaSPResourceControl::GenerateDigits(const char* digits, void*) {
  // The digits pointer is passed on as given, without a log line; E_FAIL when no channel is found.
  RES_GUARDED("GenerateDigits", {
    CVexaSPTeleControl* channel = Channel();
    // The channel's narrow entry: the text is not handed on as a wide one.
    return channel != nullptr ? channel->DialDigitText(digits) : E_FAIL;
  })
}

// A zero length leaves the buffer untouched but still returns S_OK.
HRESULT CVexaSPResourceControl::GetErrorString(uint32_t length, char16_t* buffer) {
  RES_GUARDED("GetErrorString", {
    SpLog("RES(%d:%d)::GetErrorString called", spanNo_, channelIndex_);
    if (buffer == nullptr) return E_INVALIDARG;
    SpCopyErrorText(errorText_, length, buffer);
    return S_OK;
  })
}

// ---- Slots 41 to 50 ----

HRESULT CVexaSPResourceControl::ConnectRTPChannel(void*) { return E_NOTIMPL; }
// This verb and the other slots 41 to 50 answer E_NOTIMPL without logging.
HRESULT CVexaSPResourceControl::DisConnectRTPChannel(void*) { return E_NOTIMPL; }
HRESULT CVexaSPResourceControl::GetAllEPSessionStatistic(void*) { return E_NOTIMPL; }
HRESULT CVexaSPResourceControl::WriteHWCommand(void*) { return E_NOTIMPL; }
HRESULT CVexaSPResourceControl::WriteHWMemory(void*) { return E_NOTIMPL; }
HRESULT CVexaSPResourceControl::WriteOutOfBandCommand(void*) { return E_NOTIMPL; }
HRESULT CVexaSPResourceControl::ResourceExt47(void*) { return E_NOTIMPL; }
HRESULT CVexaSPResourceControl::ResourceExt48(void*) { return E_NOTIMPL; }
HRESULT CVexaSPResourceControl::ResourceExt49(void*) { return E_NOTIMPL; }
HRESULT CVexaSPResourceControl::ResourceExt50(void*) { return E_NOTIMPL; }

// ---- Provider-internal ----

HRESULT CVexaSPResourceControl::PutCommand(const SpMediaCommand*) {
  // Accepts every command, a null one included, without reading it.
  RES_GUARDED("PutCommand", { return S_OK; })
}

// The timeout and response buffer are ignored. The only check is whether the span's board is
// aborting, and a resource with no span or no board goes straight to PutCommand.
HRESULT CVexaSPResourceControl::SendCommand(const SpMediaCommand* command, uint32_t, void*) {
  CVexaSPBoardControl* board = span_ != nullptr ? span_->Board() : nullptr;
  if (board != nullptr && board->IsAborting()) return E_ABORT;
  return PutCommand(command);
}

// The mode lands in the top byte of word: mode 2 gives 0x02000000, and bits above the low eight
// are shifted out. The media handles and buffer size are reset to zero whatever the send returns.
HRESULT CVexaSPResourceControl::OpenChannel(int32_t mode) {
  RES_GUARDED("OpenChannel", {
    SpLog("RES(%d:%d)::OpenChannel called", spanNo_, channelIndex_);
    SpMediaCommand command{};
    command.kind = 4;
    command.word = static_cast<int32_t>(static_cast<uint32_t>(mode) << 24);
    const HRESULT hr = SendCommand(&command, 15000, nullptr);
    // The response is all zero: no media handles, no response buffer.
    mediaHandles_[0] = mediaHandles_[1] = 0;
    bufferSize_ = 0;
    return hr;
  })
}

// A failed send, such as E_ABORT while the board aborts, leads to Reset, which changes nothing.
// The send's result is returned either way.
HRESULT CVexaSPResourceControl::CloseChannel() {
  RES_GUARDED("CloseChannel", {
    SpLog("RES(%d:%d)::CloseChannel called", spanNo_, channelIndex_);
    SpMediaCommand command{};
    command.kind = 5;
    const HRESULT hr = SendCommand(&command, 15000, nullptr);
    if (FAILED(hr)) Reset();
    return hr;
  })
}

// Hands out queue_, which is null when creating or validating it failed. The queue stays owned by
// this resource, whose destructor deletes it.
HRESULT CVexaSPResourceControl::GetEventQueue(VexWriteQueue** queue) {
  RES_GUARDED("GetEventQueue", {
    if (queue == nullptr) return E_INVALIDARG;
    *queue = queue_;
    return S_OK;
  })
}

// Maps the listed types one to one; type 20, for example, gives SP_E_GLARE. Type 1 gives E_FAIL
// without a log line. Types 7, 9 to 16, anything above 22 and negative types log and give E_FAIL.
HRESULT CVexaSPResourceControl::TranslateResponse(int32_t type) {
  switch (type) {
    case 0: return S_OK;
    case 1: return E_FAIL;
    case 2: return SP_RESPONSE_2;
    case 3: return SP_RESPONSE_3;
    case 4: return SP_RESPONSE_4;
    case 5: return SP_RESPONSE_5;
    case 6: return SP_RESPONSE_6;
    case 8: return SP_RESPONSE_8;
    case 17: return SP_RESPONSE_17;
    case 18: return SP_RESPONSE_18;
    case 19: return SP_RESPONSE_19;
    case 20: return SP_E_GLARE;
    case 21: return SP_RESPONSE_21;
    case 22: return SP_RESPONSE_22;
    default:
      SpLog("RES(%d:%d): translation not available for 0x%x. Returning E_FAIL", spanNo_, channelIndex_,
            static_cast<unsigned>(type));
      return E_FAIL;
  }
}
