/*
 * Implements the form shared by the controls and the in-process COM server around it. TActiveForm
 * creates its window through Window::Create, then turns selected window messages into form events
 * fired through the control's connection point, passing messages it does not consume to the base
 * Window. ActiveFormScript extends the standard class registration script with control keys, and
 * TActiveFormServer runs it with the module's path, adding or removing the module's type library
 * together with the class keys.
 */
#include "untActiveForm.h"

#include "platform/com/activation.h"

namespace cccontrols {

namespace ui = platform::ui;
namespace com = platform::com;

TActiveForm::~TActiveForm() {
  // OnDestroy is raised only for a form whose CreateForm succeeded, and before the window is
  // destroyed.
  if (created_) Raise(kOnDestroy);
  Destroy();
}

bool TActiveForm::CreateForm(ui::Window* parent, const std::string& className, const std::string& caption,
                             const ui::Rect& rect, bool visible) {
  ui::WindowSpec spec;
  spec.className = className;
  spec.text = caption;
  spec.rect = rect;
  // A null parent gives a top-level window without WS_CHILD.
  spec.style = (parent != nullptr ? ui::WS_CHILD : 0) | (visible ? ui::WS_VISIBLE : 0);
  // On failure created_ stays false, so neither OnCreate nor OnDestroy is raised.
  if (!Create(parent, spec)) return false;
  created_ = true;
  Raise(kOnCreate);
  return true;
}

void TActiveForm::Raise(DISPID id) { events_.FireInvoke(id, {}); }

ui::LRESULT TActiveForm::WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) {
  switch (message) {
    case ui::WM_SETFOCUS:
      Raise(kOnActivate);
      break;
    case ui::WM_KILLFOCUS:
      Raise(kOnDeactivate);
      break;
    case ui::WM_LBUTTONUP:
      Raise(kOnClick);
      break;
    case ui::WM_LBUTTONDBLCLK:
      Raise(kOnDblClick);
      break;
    case ui::WM_PAINT: {
      // The base paints first, so OnPaint sinks run after the paint, and its result is returned.
      const ui::LRESULT r = Window::WindowProc(message, wParam, lParam);
      Raise(kOnPaint);
      return r;
    }
    case ui::WM_CHAR: {
      // The character goes out as a 16-bit value by reference; the sink may change it.
      int16_t key = static_cast<int16_t>(wParam & 0xFFFF);
      VARIANT ref;
      VariantInit(&ref);
      ref.vt = VT_I2 | VT_BYREF;
      ref.piVal = &key;
      events_.FireInvoke(kOnKeyPress, {com::Variant(ref)});
      // Keeps the low byte of what the sink left: a sink that sets 0x141 leaves 0x41. The message
      // is consumed and never reaches the base.
      lastKey_ = static_cast<uint8_t>(key & 0xFF);
      return 0;
    }
    default:
      break;
  }
  return Window::WindowProc(message, wParam, lParam);
}

com::RegScript ActiveFormScript(const com::ClassRegistration& c, uint32_t oleMisc) {
  com::RegScript script = com::ClassScript(c);
  // Relies on the class key being the first child of the script's last entry.
  com::RegKey& cls = script.back().children.front();
  auto key = [](std::string name, std::optional<std::string> value = std::nullopt) {
    com::RegKey k;
    k.name = std::move(name);
    k.value = std::move(value);
    return k;
  };
  cls.children.push_back(key("Control"));
  // The oleMisc value is written in decimal under MiscStatus\1.
  com::RegKey misc = key("MiscStatus", "0");
  misc.children.push_back(key("1", std::to_string(oleMisc)));
  cls.children.push_back(std::move(misc));
  cls.children.push_back(key("ToolboxBitmap32", "%MODULE%, 1"));
  cls.children.push_back(key("Version", "1.0"));
  return script;
}

TActiveFormServer::TActiveFormServer(com::ClassRegistration c, uint32_t oleMisc,
                                     HRESULT (*create)(REFIID iid, void** object))
    : class_(std::move(c)), oleMisc_(oleMisc), module_({{&class_.clsid, create}}) {}

HRESULT TActiveFormServer::Register(bool registering) {
  // The path is found from the address of a function in this module; RunRegScript substitutes it
  // for %MODULE%.
  const std::string path = com::ModulePathOf(reinterpret_cast<const void*>(&ActiveFormScript));
  HRESULT hr = com::RunRegScript(ActiveFormScript(class_, oleMisc_), registering, {{"MODULE", path}});
  // The type library is removed whatever the script returned, and the script's result is returned.
  // When registering, the type library is added only after the keys succeed.
  if (!registering) {
    // Whatever was left of the class's keys, its type library goes too.
    com::UnregisterModuleTypeLib(path);
    return hr;
  }
  if (SUCCEEDED(hr)) hr = com::RegisterModuleTypeLib(path);
  return hr;
}

}  // namespace cccontrols
