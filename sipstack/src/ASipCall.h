// The call class of the PBX and its phones: a SIP call that also speaks the vendor dialect. It
// adds the vendor set-up headers to the INVITE, the capability headers to REGISTER and the codec
// lists to offers and answers, sends the vendor control messages as INFO requests, and turns the
// vendor headers it receives into vendor line events.
#pragma once

#include <cstdint>
#include <vector>

#include "ASipDefs.h"
#include "CallPacket.h"
#include "SipCall.h"

class CSipCallParam;

class CASipCall : public CSipCall {
 public:
  explicit CASipCall(CNewCallParam* param);
  ~CASipCall() override;

  // Receiving: turns vendor INFOs into vendor events (answering them 200), the call-present
  // event into the extended one, and keeps the peer's codec list. Runs on the message thread.
  CLineEvt* FilterLineEvt(CLineEvt* evt) override;

  // Outgoing call with the vendor set-up values of `pkt`'s parameter table, its session number
  // and the own codec list.
  int32_t PlaceCall(sCallPacket* pkt, CSipCallParam* extra) override;
  int32_t AnswerCall(CSipCallParam* extra) override;
  int32_t ModifyCall(CSipCallParam* extra) override;
  using CSipCall::RespondInfo;
  // Registration with the capability headers of an sASipRegisterCallPacket (a plain packet
  // registers without them), also when the call manager's Register runs it. -5 and nothing sent
  // for a null packet.
  int32_t Register(sCallPacket* pkt, CSipCallParam* extra) override;
  // Answers the last received request of method code `method` with `status` and the own codec
  // list.
  virtual int32_t RespondInfo(int32_t status, int32_t method, CSipCallParam* extra);
  virtual int32_t GetSupportedCodecList(std::vector<int32_t>& out);
  virtual int32_t SetSupportedCodecList(const std::vector<int32_t>& ids);
  virtual int32_t GetPeerCodecList(std::vector<int32_t>& out);
  virtual int32_t SetPeerCodecList(const std::vector<int32_t>& ids);

  // Vendor control messages: each sends one INFO and waits for its answer; the result is that
  // of the INFO (AMonitor: -5 for a command other than on or off).
  int32_t AMsgWaitLight(bool on);
  int32_t APlayTone(int32_t toneId, int32_t repCount);
  int32_t AStopTone(int32_t toneId);
  int32_t AMonitor(const sAMonitorCmd* cmd);
  int32_t ACheckAlive();

  // Appends ASupportedCodec with the own codec list to `extra`'s headers; nothing when `extra`
  // is null or no list was set.
  void AddSupportedCodecHeader(CSipCallParam* extra);

  // The source (network order) of the INFO whose line event is about to be filtered, for an owner
  // that hands an INFO's event to the filter itself: the filter takes it once for a monitoring
  // event. Without it the event carries the source of the last request the call received
  // (m_LastReqSrcAddr and m_LastReqSrcPort, which the INFO handler sets before it delivers).
  void SetInfoSource(uint32_t addr, uint16_t port);

  // The session number of the call's own INVITE (0: none).
  int32_t GetSessId();

 protected:
  // The plain call's operations that the vendor class extends. Sending an answer to a received
  // INFO is built here on the call's response forming; placing, answering, modifying,
  // registering and sending an INFO belong to the call's operations, which these forward to.
  virtual int32_t BasePlaceCall(sCallPacket* pkt, CSipCallParam* extra);
  virtual int32_t BaseAnswerCall(CSipCallParam* extra);
  virtual int32_t BaseModifyCall(CSipCallParam* extra);
  virtual int32_t BaseRegister(sCallPacket* pkt, CSipCallParam* extra);
  // Sends an INFO with the given extra headers and waits for its answer.
  virtual int32_t BaseSendInfo(CSipCallParam* extra, sSipDtmfDigit* dtmf);
  // Answers the received INFO.
  virtual int32_t BaseRespondInfo(int32_t status, CSipCallParam* extra);

 private:
  // Applies ASupportedCodec from `list` when present and readable.
  void TakePeerCodecs(const SipHeaderList* list);
  CLineEvt* FilterInfo(CLineEvt* evt);
  CLineEvt* MakeCallPresent(CLineEvt* evt);
  int32_t SendControl(CSipCallParam& param);
  void TraceLine(const char* format, ...) __attribute__((format(printf, 2, 3)));

  bool bPeerCodecsSet = false;
  std::vector<int32_t> peerCodecs;
  bool bOwnCodecsSet = false;
  std::vector<int32_t> ownCodecs;
  int32_t sessId = 0;
  uint32_t infoSrcAddr_ = 0;
  uint16_t infoSrcPort_ = 0;
};
