// IObjectSafety: how a control tells a browser that it is safe for untrusted callers and data.
#pragma once

#include "platform/com/unknown.h"

struct IObjectSafety : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{CB5BDC81-93C1-11CF-8F20-00805F2CD064}");
  virtual HRESULT GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) = 0;
  virtual HRESULT SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) = 0;

 protected:
  ~IObjectSafety() = default;
};

inline constexpr IID IID_IObjectSafety = IObjectSafety::kIID;
inline constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_CALLER = 1;
inline constexpr DWORD INTERFACESAFE_FOR_UNTRUSTED_DATA = 2;
// The persistence interfaces a browser asks about when it initialises a control.
inline constexpr IID IID_IPersistStorage = platform::com::MakeGuid("{0000010A-0000-0000-C000-000000000046}");
inline constexpr IID IID_IPersistStream = platform::com::MakeGuid("{00000109-0000-0000-C000-000000000046}");
inline constexpr IID IID_IPersistPropertyBag = platform::com::MakeGuid("{37D84F60-42CB-11CE-8135-00AA004BB851}");
