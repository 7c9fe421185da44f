// Registration, subscription, INFO and keep-alive operations of a call. Placeholder until they
// are written.
#include "CallPacket.h"
#include "SipCall.h"

int32_t CSipCall::SendOBDtmf(const char*, uint16_t, CSipCallParam*) { return -1; }
int32_t CSipCall::SendInfo(CSipCallParam*, sSipDtmfDigit*, sRegisterResult*) { return -1; }
int32_t CSipCall::RespondInfo(int32_t, CSipCallParam*) { return -1; }
uint8_t CSipCall::IsInfoRespReceived() { return m_bInfoRespReceived; }
uint8_t CSipCall::GetInfoResult() { return m_InfoResult; }
int32_t CSipCall::ChkALive(sCallPacket*) { return -1; }
uint8_t CSipCall::IsChkALiveDone() { return m_bChkALiveDone; }
uint8_t CSipCall::GetChkALiveResult() { return m_bChkALiveResult; }
int32_t CSipCall::Register(sCallPacket*, CSipCallParam*) { return -1; }
int32_t CSipCall::InternalRegister(CSipCallParam*) { return -1; }
int32_t CSipCall::RespondRegister(int32_t) { return -1; }
uint8_t CSipCall::IsRegisterDone() { return m_bRegisterDone; }
uint8_t CSipCall::GetRegisterResult() { return m_bRegisterResult; }
int32_t CSipCall::SubScribe(sCallPacket*, CSipCallParam*) { return -1; }
int32_t CSipCall::RespondSubscribe(int32_t) { return -1; }
uint8_t CSipCall::GetSubscribeResult() { return m_bSubscribeDone; }
int32_t CSipCall::Notify() { return -1; }
void CSipCall::SetAppFlag(uint8_t v) { m_AppFlag = v; }
uint8_t CSipCall::GetAppFlag() { return m_AppFlag; }
void CSipCall::SetAuthInfo(const char*, const char*) {}
void CSipCall::SetAllowMethods(uint32_t bits) { m_AllowMethods = bits; }
uint32_t CSipCall::GetAllowMethods() { return m_AllowMethods; }
uint32_t CSipCall::GetPeerAllowMethods() { return m_PeerAllowMethods; }
void CSipCall::DetectPeerType(CSipEvt*) {}
int32_t CSipCall::GetPeerType() { return m_PeerType; }
void CSipCall::SetLoopbackMark(uint8_t) {}
uint8_t CSipCall::GetLoopbackMark() { return m_bLoopbackMaster; }
uint8_t CSipCall::IsLoopbackMarkSet() { return m_bLoopbackSet; }
bool CSipCall::IsSelfAddressed() { return m_RemoteAddr == m_LocalAddr; }
void CSipCall::SetMwiValues(int32_t a, int32_t b) {
  m_MwiValue1 = a;
  m_MwiValue2 = b;
}
