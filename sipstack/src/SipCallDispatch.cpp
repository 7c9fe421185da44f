// The call's dispatcher. The state handlers take over this entry point; until they exist every
// message and time-out handed to a call is reported as unhandled.
#include "SipCall.h"

int32_t CSipCall::HandleEvent(CSipEvt* msg, CSipCallManager*) {
  LogUnhandledEvent(msg);
  return 0;
}
