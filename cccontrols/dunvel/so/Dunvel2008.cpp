// Dunvel2008.so: the in-process server of the link control.
#include "DunvelImpl.h"
#include "untActiveForm.h"

namespace {

// Server() returns a function-local static, so the server is built on the first call and the same
// object serves every later call.
cccontrols::TActiveFormServer& Server() {
  // An immediately invoked lambda fills in the registration field by field and hands it to the
  // constructor as one value.
  static cccontrols::TActiveFormServer server(
      [] {
        platform::com::ClassRegistration c;
        c.clsid = CLSID_Dunvel;
        c.progId = dunvel::kDunvelProgId;
        c.description = "Dunvel Control";
        c.threadingModel = "Apartment";
        c.typeLib = LIBID_Dunvel2008;
        return c;
      }(),
      dunvel::kDunvelOleMisc, &platform::com::Creator<dunvel::TDunvel>);
  return server;
}

}  // namespace

CCCONTROLS_MODULE_EXPORTS(Server())
