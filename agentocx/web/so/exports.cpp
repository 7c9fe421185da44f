// QXAGENTOCXWEB.so: the module's entry point and its four exports for the control class
// UserControl1.
#include "platform/com/activation.h"
#include "platform/com/registrar.h"
#include "platform/com/server.h"
#include "platform/com/typeinfo.h"
#include "user_control.h"

namespace {

// A function-local static, so the module and its single class entry, CLSID_UserControl1 made
// through Creator<CUserControl1>, is built on first use and then shared by every export.
platform::com::ServerModule& TheModule() {
  static platform::com::ServerModule module(
      {{&CLSID_UserControl1, &platform::com::Creator<qxweb::CUserControl1>}});
  return module;
}

platform::com::RegScript Script() {
  platform::com::ClassRegistration c;
  c.clsid = CLSID_UserControl1;
  c.progId = "QXAGENTOCXWEB.UserControl1";
  c.description = "UserControl1";
  c.threadingModel = "Apartment";
  c.typeLib = LIBID_QXAGENTOCXWEB;
  return platform::com::ClassScript(c);
}

// The module's own file is looked up from the address of Script, a function inside it, so the
// registry entries name this loaded .so and not whatever process called in.
std::string ModulePath() { return platform::com::ModulePathOf(reinterpret_cast<const void*>(&Script)); }

// Registration and unregistration share this one path; the flag picks the direction for both the
// class script and the type library.
HRESULT Register(bool registering) {
  return platform::com::RegisterScriptAndTypeLib(Script(), ModulePath(), registering, LIBID_QXAGENTOCXWEB, 1, 7);
}

}  // namespace

VX_COM_SERVER_EXPORTS(TheModule(), Register)
