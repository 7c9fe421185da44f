// What a control and the container that holds it ask of each other. The container gives the
// control a site, through which the control reads the container's ambient properties (its
// background colour, ...), then asks the control to make its window as a child of the
// container's window; it takes the window down and lets go of the site before it releases the
// control. Events flow through the control's connection points.
#pragma once

#include <optional>

#include "platform/com/comptr.h"
#include "platform/com/dispatch.h"
#include "platform/com/variant.h"
#include "platform/ui/types.h"

// Ambient properties.
constexpr DISPID DISPID_AMBIENT_BACKCOLOR = -701;
constexpr DISPID DISPID_AMBIENT_DISPLAYNAME = -702;
constexpr DISPID DISPID_AMBIENT_FONT = -703;
constexpr DISPID DISPID_AMBIENT_FORECOLOR = -704;
constexpr DISPID DISPID_AMBIENT_LOCALEID = -705;
constexpr DISPID DISPID_AMBIENT_USERMODE = -709;

struct IControlSite : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{330613FB-F136-5C7E-8DD4-DE6FDCCB5A44}");
  // DISP_E_MEMBERNOTFOUND when the container has no such property.
  virtual HRESULT GetAmbientProperty(DISPID id, VARIANT* value) = 0;

 protected:
  ~IControlSite() = default;
};

struct IWindowedControl : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{3C3A545F-281A-55BB-BF18-42457012153F}");
  // The container's site, or null when the container lets go of the control.
  virtual HRESULT SetSite(IControlSite* site) = 0;
  // Makes the control's window as a child of `parent` at `rect` (the parent's client
  // coordinates), on the calling thread.
  virtual HRESULT CreateControlWindow(HWND parent, const platform::ui::Rect& rect, HWND* window) = 0;
  virtual HRESULT DestroyControlWindow() = 0;
  // Null while the control has no window.
  virtual HRESULT GetControlWindow(HWND* window) = 0;

 protected:
  ~IWindowedControl() = default;
};

inline constexpr IID IID_IControlSite = IControlSite::kIID;
inline constexpr IID IID_IWindowedControl = IWindowedControl::kIID;

namespace platform::ui {

// The site a control keeps, with the reads controls make of it.
class SiteRef {
 public:
  void Set(IControlSite* site) { site_ = site; }
  IControlSite* Get() const { return site_.Get(); }
  // The ambient property, when the container has it.
  std::optional<com::Variant> Ambient(DISPID id) const;
  // The ambient background colour as a colour value (system colours resolved).
  std::optional<COLORREF> AmbientBackColour() const;
  std::optional<COLORREF> AmbientForeColour() const;
  // True unless the container says it is in design mode.
  bool UserMode() const;

 private:
  com::ComPtr<IControlSite> site_;
};

}  // namespace platform::ui
