/*
 * Writes and removes the module's self-registration entries: the type library, the control class
 * and the property-page class, in that order. Each function stops at the first failure and returns
 * kSelfRegTypeLibFailed or kSelfRegClassFailed. The control is placed in the two categories
 * through the standard component-categories manager before its registry script runs, and taken out
 * of them before its keys are removed. Every script gets the module path as its MODULE
 * replacement.
 */
#include "registration.h"

#include <algorithm>
#include <optional>

#include "QXSIPPHONELib.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/categories.h"
#include "platform/com/comptr.h"
#include "platform/com/typeinfo.h"
#include "resources.h"

namespace qxsipphone {

namespace com = platform::com;

namespace {

com::RegScript ControlScript() {
  com::ClassRegistration c;
  c.clsid = CLSID_QxSipPhone;
  c.progId = "QXSIPPHONE.QxSipPhoneCtrl";
  c.description = LoadString(kControlTypeName);
  c.threadingModel = "Apartment";
  c.typeLib = LIBID_QXSIPPHONELib;
  com::RegScript script = com::ClassScript(c);
  // The control's script also gets the control keys, with kOleMiscStatus as the misc-status value.
  com::AddControlKeys(script, false, kOleMiscStatus);
  return script;
}

com::RegScript PageScript() {
  com::ClassRegistration c;
  c.clsid = CLSID_QxSipPhonePropPage;
  c.progId = "QXSIPPHONE.QxSipPhonePropPage";
  c.description = LoadString(kPageTypeName);
  c.threadingModel = "Apartment";
  c.programmable = false;
  return com::ClassScript(c);
}

com::ComPtr<ICatRegister> CategoriesManager() {
  com::ComPtr<ICatRegister> manager;
  // An empty pointer on failure lets callers test the result with a plain boolean check.
  if (FAILED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                              manager.PutVoid()))) {
    manager.Reset();
  }
  return manager;
}

bool DefineCategory(ICatRegister& manager, const GUID& catid, std::u16string_view description) {
  CATEGORYINFO info{};
  info.catid = catid;
  info.lcid = 0x409;
  // CATEGORYINFO holds at most 127 characters and a terminator, so a longer description is cut: a
  // 200-character text keeps its first 127.
  const size_t n = std::min<size_t>(description.size(), 127);
  std::copy_n(description.data(), n, info.szDescription);
  info.szDescription[n] = 0;
  return SUCCEEDED(manager.RegisterCategories(1, &info));
}

bool MarkControl(ICatRegister& manager, const GUID& catid) {
  CATID id = catid;
  return SUCCEEDED(manager.RegisterClassImplCategories(CLSID_QxSipPhone, 1, &id));
}

bool UnmarkControl(ICatRegister& manager, const GUID& catid) {
  CATID id = catid;
  return SUCCEEDED(manager.UnRegisterClassImplCategories(CLSID_QxSipPhone, 1, &id));
}

// The control class: the two categories first; any failure there leaves the class unregistered.
bool RegisterControl(const std::string& modulePath) {
  {
    // The apartment lives only in this block, so it has ended before the registry script runs.
    com::ApartmentScope apartment;
    const com::ComPtr<ICatRegister> manager = CategoriesManager();
    if (!manager) return false;
    // Short-circuit order: each category is defined before the class is marked with it, and the
    // first failure skips the rest.
    if (!DefineCategory(*manager, CATID_SafeForScripting, u"Controls that are safely scripting") ||
        !MarkControl(*manager, CATID_SafeForScripting) ||
        !DefineCategory(*manager, CATID_SafeForInitializing, u"Controls safely initializing form persistent data") ||
        !MarkControl(*manager, CATID_SafeForInitializing)) {
      return false;
    }
  }
  return SUCCEEDED(com::RunRegScript(ControlScript(), true, {{"MODULE", modulePath}}));
}

// Takes the class out of both categories (the categories stay), then removes its keys.
bool UnregisterControl(const std::string& modulePath) {
  {
    com::ApartmentScope apartment;
    const com::ComPtr<ICatRegister> manager = CategoriesManager();
    if (!manager || !UnmarkControl(*manager, CATID_SafeForScripting) ||
        !UnmarkControl(*manager, CATID_SafeForInitializing)) {
      return false;
    }
  }
  return SUCCEEDED(com::RunRegScript(ControlScript(), false, {{"MODULE", modulePath}}));
}

}  // namespace

HRESULT RegisterServer(const std::string& modulePath) {
  // Type library first; a failure here leaves neither class registered.
  if (FAILED(com::RegisterModuleTypeLib(modulePath))) return kSelfRegTypeLibFailed;
  if (!RegisterControl(modulePath)) return kSelfRegClassFailed;
  if (FAILED(com::RunRegScript(PageScript(), true, {{"MODULE", modulePath}}))) return kSelfRegClassFailed;
  return S_OK;
}

HRESULT UnregisterServer(const std::string& modulePath) {
  // Removes type library version 1.0, locale 0, for the 64-bit Linux system kind; modulePath plays
  // no part in this step.
  if (FAILED(UnRegisterTypeLib(LIBID_QXSIPPHONELib, 1, 0, 0, SYS_LINUX64))) return kSelfRegTypeLibFailed;
  if (!UnregisterControl(modulePath)) return kSelfRegClassFailed;
  if (FAILED(com::RunRegScript(PageScript(), false, {{"MODULE", modulePath}}))) return kSelfRegClassFailed;
  return S_OK;
}

}  // namespace qxsipphone
