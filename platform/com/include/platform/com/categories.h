// Component categories: the standard manager that records which categories exist (with a
// description per locale) and which classes implement or require them, in HKEY_CLASSES_ROOT:
//   Component Categories\{catid}  with a value "<lcid in hex>" = description
//   CLSID\{clsid}\Implemented Categories\{catid}   (Required Categories for the other kind)
// The manager is built into the run time: CoCreateInstance(CLSID_StdComponentCategoriesMgr)
// finds it unless the process registered another class object for that identifier.
#pragma once

#include "platform/com/unknown.h"

using CATID = GUID;
using REFCATID = const GUID&;

struct CATEGORYINFO {
  CATID catid;
  LCID lcid;
  OLECHAR szDescription[128];
};

struct ICatRegister : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{0002E012-0000-0000-C000-000000000046}");
  // Creates the categories (or replaces their description in the given locale).
  virtual HRESULT RegisterCategories(ULONG count, CATEGORYINFO* infos) = 0;
  // Removes the categories (not the classes' marks).
  virtual HRESULT UnRegisterCategories(ULONG count, CATID* catids) = 0;
  virtual HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* catids) = 0;
  virtual HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* catids) = 0;
  virtual HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* catids) = 0;
  virtual HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* catids) = 0;

 protected:
  ~ICatRegister() = default;
};
inline constexpr IID IID_ICatRegister = ICatRegister::kIID;

inline constexpr CLSID CLSID_StdComponentCategoriesMgr =
    platform::com::MakeGuid("{0002E005-0000-0000-C000-000000000046}");

namespace platform::com {

// The class object of the built-in manager (for CoGetClassObject).
HRESULT GetCategoriesManagerClassObject(REFIID iid, void** object);

}  // namespace platform::com
