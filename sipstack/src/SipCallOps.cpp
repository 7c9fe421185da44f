// The call's INVITE-dialog operations. Placeholder until they are written.
#include "CallPacket.h"
#include "SipCall.h"

int32_t CSipCall::PlaceCall(sCallPacket*, CSipCallParam*) { return -1; }
int32_t CSipCall::Proceeding(CSipCallParam*) { return -4; }
int32_t CSipCall::Alerting(CSipCallParam*) { return -1; }
int32_t CSipCall::AnswerCall(CSipCallParam*) { return -4; }
uint8_t CSipCall::IsAnswered() { return m_bAnswered; }
int32_t CSipCall::ReleaseCall(CReleaseCallParam*) { return -1; }
int32_t CSipCall::RejectCall(int32_t, CCallParam*) { return -1; }
int32_t CSipCall::ModifyCall(CSipCallParam*) { return -1; }
int32_t CSipCall::ConfirmCall(CSipCallParam*) { return -4; }
int32_t CSipCall::InternalPlaceCall(sCallPacket*, CSipCallParam*) { return -1; }
int32_t CSipCall::Dial(const char*) { return -1; }
int32_t CSipCall::InternalModifyCall(bool, CSipCallParam*) { return -4; }
int32_t CSipCall::WaitToSendModifyCall() { return -1; }
int32_t CSipCall::WaitForState(int32_t, uint32_t) { return -2; }
void CSipCall::SetModifyCallPending(bool on) { m_bModifyPending = on ? 1 : 0; }
bool CSipCall::GetModifyCallPending() { return m_bModifyPending != 0; }
void CSipCall::RejectForkingResponse(CSipEvt*) {}
void CSipCall::RestoreCallContext(int32_t, uint32_t, uint32_t, uint16_t, const char*, const char*, uint32_t,
                                  const char*, const char*, const char*, const char*, const char*, uint32_t,
                                  const char*, const char*, const char*, const char*) {}
void CSipCall::SetLocalSdpPending(bool on) { m_bLocalSdpPending = on ? 1 : 0; }
int32_t CSipCall::GetLocalSdp(CSipSdp*) { return -7; }
void CSipCall::SetLocalSdp(const CSipSdp*) {}
bool CSipCall::HasLocalSdp() { return m_pLocalSdp != nullptr; }
void CSipCall::SetName(const char* name) { m_Name = name; }
const char* CSipCall::GetName() { return m_Name.GetBuffer(); }
