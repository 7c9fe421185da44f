// Tavrel2008.so: the in-process server of the monitor control.
#include "TavrelImpl.h"
#include "untActiveForm.h"

namespace {

cccontrols::TActiveFormServer& Server() {
  // Built on the first call only, from the registration the lambda returns, so each later call
  // returns that same server object; its objects are made through Creator for TTavrel.
  static cccontrols::TActiveFormServer server(
      [] {
        platform::com::ClassRegistration c;
        c.clsid = CLSID_Tavrel;
        c.progId = tavrel::kTavrelProgId;
        c.description = "Tavrel Control";
        c.threadingModel = "Apartment";
        c.typeLib = LIBID_Tavrel2008;
        return c;
      }(),
      tavrel::kTavrelOleMisc, &platform::com::Creator<tavrel::TTavrel>);
  return server;
}

}  // namespace

CCCONTROLS_MODULE_EXPORTS(Server())
