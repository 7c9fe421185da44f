// The form face both call-centre controls share: a window of the control's own (the form), its
// eight form events raised through the control's event point with the ids 0xc9 to 0xd0, and the
// two form properties every control exposes (Visible as an Automation boolean, Active).
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/connection.h"
#include "platform/com/registrar.h"
#include "platform/com/server.h"
#include "platform/ui/window.h"

namespace cccontrols {

class TActiveForm : public platform::ui::Window {
 public:
  // Ids of the form events in the controls' event interfaces.
  static constexpr DISPID kOnActivate = 0xc9;
  static constexpr DISPID kOnClick = 0xca;
  static constexpr DISPID kOnCreate = 0xcb;
  static constexpr DISPID kOnDblClick = 0xcc;
  static constexpr DISPID kOnDestroy = 0xcd;
  static constexpr DISPID kOnDeactivate = 0xce;
  static constexpr DISPID kOnKeyPress = 0xcf;
  static constexpr DISPID kOnPaint = 0xd0;

  // `events` is the control's event point; it outlives the form.
  explicit TActiveForm(platform::com::ConnectionPoint& events) : events_(events) {}
  ~TActiveForm() override;

  // Makes the form (a child of `parent`, or a window of its own without one) and raises OnCreate.
  bool CreateForm(platform::ui::Window* parent, const std::string& className, const std::string& caption,
                  const platform::ui::Rect& rect, bool visible = true);

  VARIANT_BOOL VisibleFlag() const { return IsVisible() ? VARIANT_TRUE : VARIANT_FALSE; }
  VARIANT_BOOL ActiveFlag() const { return HasFocus() ? VARIANT_TRUE : VARIANT_FALSE; }
  // The key the form keeps after OnKeyPress (the low byte of what the sink left).
  uint8_t LastKey() const { return lastKey_; }

 protected:
  platform::ui::LRESULT WindowProc(uint32_t message, platform::ui::WPARAM wParam, platform::ui::LPARAM lParam) override;

 private:
  void Raise(DISPID id);

  platform::com::ConnectionPoint& events_;
  uint8_t lastKey_ = 0;
  bool created_ = false;
};

// The registration script of an ActiveForm control: the usual class keys, marked as a control,
// with its OLE miscellaneous status, its toolbox bitmap (resource 1 of the module) and the type
// library's version.
platform::com::RegScript ActiveFormScript(const platform::com::ClassRegistration& c, uint32_t oleMisc);

// The in-process server of one ActiveForm control: its class table, and registration of the
// class as a control together with the module's type library. The module's exports hand their
// calls to it.
class TActiveFormServer {
 public:
  TActiveFormServer(platform::com::ClassRegistration c, uint32_t oleMisc,
                    HRESULT (*create)(REFIID iid, void** object));
  BOOL DllMain(DWORD reason) { return module_.DllMain(reason); }
  HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object) { return module_.GetClassObject(clsid, iid, object); }
  HRESULT CanUnloadNow() { return module_.CanUnloadNow(); }
  HRESULT Register(bool registering);

 private:
  platform::com::ClassRegistration class_;
  uint32_t oleMisc_;
  platform::com::ServerModule module_;
};

}  // namespace cccontrols

// The four exports of a control module and its attach hook, handed to `server` (an expression
// giving the module's TActiveFormServer).
#define CCCONTROLS_MODULE_EXPORTS(server) \
  VX_COM_SERVER_EXPORTS(server, [](bool registering) { return (server).Register(registering); })
