// The toy windowed control: a window with a label, an ambient background colour, a timer that
// fires events, events fired from a thread of its own, and a ring sound among its resources.
#pragma once

#include <memory>

#include "UiToyLib.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"
#include "platform/ui/control_site.h"
#include "platform/ui/controls.h"
#include "platform/ui/resources.h"

namespace uitoy {

class CUiToy : public platform::com::ObjectRoot<platform::com::DispatchImpl<IUiToy>, IWindowedControl,
                                                platform::com::ConnectionPointContainer> {
 public:
  CUiToy();
  ~CUiToy();
  void FinalRelease();

  HRESULT get_Caption(BSTR* value) override;
  HRESULT put_Caption(BSTR value) override;
  HRESULT get_BackColor(LONG* value) override;
  HRESULT Fire(LONG count) override;
  HRESULT FireFromWorker(LONG count) override;
  HRESULT StartTicking(LONG periodMs) override;
  HRESULT StopTicking() override;
  HRESULT Ask(VARIANT_BOOL* cancel) override;
  HRESULT Confirm(BSTR text, LONG* answer) override;
  HRESULT Fail() override;
  HRESULT Divide(LONG a, LONG b, LONG* quotient, LONG* remainder) override;
  HRESULT Ring(VARIANT_BOOL loop) override;
  HRESULT Quiet() override;

  HRESULT SetSite(IControlSite* site) override;
  HRESULT CreateControlWindow(HWND parent, const platform::ui::Rect& rect, HWND* window) override;
  HRESULT DestroyControlWindow() override;
  HRESULT GetControlWindow(HWND* window) override;

 private:
  class ToyWindow;
  void Tick();

  platform::com::ConnectionPoint events_{this, IID__IUiToyEvents};
  platform::ui::SiteRef site_;
  platform::ui::ResourceTable resources_;
  std::unique_ptr<ToyWindow> window_;
  platform::ui::Static* label_ = nullptr;
  std::string caption_ = "UiToy";
  platform::ui::COLORREF back_ = 0xFFFFFF;
  LONG ticks_ = 0;
};

}  // namespace uitoy
