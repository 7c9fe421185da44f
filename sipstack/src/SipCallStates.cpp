// The call's state machine. Placeholder until the state handlers are written: every message and
// time-out handed to a call is reported as unhandled.
#include "SipCall.h"

int32_t CSipCall::HandleEvent(CSipEvt* msg, CSipCallManager*) {
  LogUnhandledEvent(msg);
  return 0;
}

#define VX_UNHANDLED(Name)                                  \
  int32_t CSipCall::Name(CSipEvt* msg, CSipCallManager*) { \
    LogUnhandledEvent(msg);                                 \
    return 0;                                               \
  }
VX_UNHANDLED(OnIdleEvt)
VX_UNHANDLED(OnConnectedEvt)
VX_UNHANDLED(OnDiedEvt)
VX_UNHANDLED(OnSeizeEvt)
VX_UNHANDLED(OnIncomeProceedEvt)
VX_UNHANDLED(OnRegisterEvt)
VX_UNHANDLED(OnIncomeRegisterEvt)
VX_UNHANDLED(OnModifyWaitForRspEvt)
VX_UNHANDLED(OnIncomeModifyWaitForAckEvt)
VX_UNHANDLED(OnSubscribeEvt)
VX_UNHANDLED(OnNotifyEvt)
VX_UNHANDLED(OnIncomeOptionsEvt)

void CSipCall::SetLocalTag(const CAString&) {}
void CSipCall::SetRemoteTag(const CAString&) {}
void CSipCall::ClearRemoteTag() {}
void CSipCall::PostLineEvt(CLineEvt* evt) { SipDeliverLineEvt(*this, evt); }
