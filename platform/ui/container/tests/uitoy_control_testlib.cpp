/*
 * Implements the toy control for the container tests. Its events go through one connection point:
 * DISPID 1 carries a running count from Fire, FireFromWorker and the window timer, and DISPID 2
 * passes a by-reference bool the container can set. The window exists only after
 * CreateControlWindow, which should follow SetSite so the background colour is read from the
 * site's ambient. The timer, the label and live caption updates all need that window. Sounds and
 * message boxes go through the platform UI functions, which the container's host records.
 */
#include "uitoy_control.h"

#include <thread>

#include "platform/audio/wav.h"
#include "platform/com/errorinfo.h"
#include "platform/ui/host.h"

namespace uitoy {

namespace ui = platform::ui;
namespace com = platform::com;

class CUiToy::ToyWindow : public ui::Window {
 public:
  explicit ToyWindow(CUiToy* owner) : owner_(owner) {}
  ~ToyWindow() override { Destroy(); }

 protected:
  ui::LRESULT WindowProc(uint32_t m, ui::WPARAM w, ui::LPARAM l) override {
    // Only timer 1, which StartTicking sets, drives Tick; other messages go to the base window.
    if (m == ui::WM_TIMER && w == 1) {
      owner_->Tick();
      return 0;
    }
    return Window::WindowProc(m, w, l);
  }

 private:
  CUiToy* owner_;
};

// The ring: 80 samples of 8-bit mono PCM at 8000 Hz.
constexpr int32_t kRingWave = 201;

CUiToy::CUiToy() {
  // Registers the connection point with the container base so that EnumConnectionPoints lists it.
  SetConnectionPoints({&events_});
  std::vector<uint8_t> wave = platform::audio::WavHeader({8000, 1, 8}, 80);
  // Each of the 80 data bytes after the header is one 8-bit sample, alternating between two
  // values.
  for (int i = 0; i < 80; ++i) wave.push_back(static_cast<uint8_t>(i % 2 == 0 ? 0x90 : 0x70));
  resources_.AddWave(kRingWave, std::move(wave));
}

CUiToy::~CUiToy() = default;

// Destroys the window when the last reference goes, even if the host never called
// DestroyControlWindow.
void CUiToy::FinalRelease() { DestroyControlWindow(); }

HRESULT CUiToy::get_Caption(BSTR* value) {
  if (value == nullptr) return E_POINTER;
  *value = com::BstrFromUtf8(caption_);
  return S_OK;
}

HRESULT CUiToy::put_Caption(BSTR value) {
  caption_ = com::BstrToUtf8(value);
  // A caption set before the window exists is kept and becomes the label text at creation.
  if (label_ != nullptr) label_->SetText(caption_);
  return S_OK;
}

HRESULT CUiToy::get_BackColor(LONG* value) {
  if (value == nullptr) return E_POINTER;
  *value = static_cast<LONG>(back_);
  return S_OK;
}

HRESULT CUiToy::Fire(LONG count) {
  for (LONG i = 1; i <= count; ++i) events_.FireInvoke(1, {com::Variant(static_cast<int32_t>(i))});
  return S_OK;
}

HRESULT CUiToy::FireFromWorker(LONG count) {
  // The worker is joined before returning, so the call stays synchronous while the sink sees
  // another thread.
  std::thread worker([this, count] {
    for (LONG i = 1; i <= count; ++i) events_.FireInvoke(1, {com::Variant(static_cast<int32_t>(i))});
  });
  worker.join();
  return S_OK;
}

// ticks_ keeps counting across StartTicking and StopTicking calls.
void CUiToy::Tick() { events_.FireInvoke(1, {com::Variant(static_cast<int32_t>(++ticks_))}); }

HRESULT CUiToy::StartTicking(LONG periodMs) {
  // Timers need the window, so this fails before CreateControlWindow.
  if (!window_) return E_UNEXPECTED;
  window_->SetTimer(1, static_cast<uint32_t>(periodMs));
  return S_OK;
}

HRESULT CUiToy::StopTicking() {
  if (window_) window_->KillTimer(1);
  return S_OK;
}

HRESULT CUiToy::Ask(VARIANT_BOOL* cancel) {
  if (cancel == nullptr) return E_POINTER;
  VARIANT_BOOL answer = VARIANT_FALSE;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BOOL | VT_BYREF;
  ref.pboolVal = &answer;
  // The event carries a pointer to the local answer; with no handler writing through it, Ask
  // returns VARIANT_FALSE.
  events_.FireInvoke(2, {com::Variant(ref)});
  *cancel = answer;
  return S_OK;
}

HRESULT CUiToy::Confirm(BSTR text, LONG* answer) {
  if (answer == nullptr) return E_POINTER;
  *answer = ui::MessageBox(window_ ? window_->hwnd() : nullptr, com::BstrToUtf8(text), "UiToy",
                           ui::MB_YESNO | ui::MB_ICONQUESTION);
  return S_OK;
}

// ReportError sets error info, so a dispatch caller gets DISP_E_EXCEPTION with this description.
HRESULT CUiToy::Fail() { return com::ReportError(IID_IUiToy, u"UiToyLib.UiToy", u"toy failure", E_FAIL); }

HRESULT CUiToy::Divide(LONG a, LONG b, LONG* quotient, LONG* remainder) {
  if (quotient == nullptr || remainder == nullptr) return E_POINTER;
  // A zero divisor is reported before any division happens.
  if (b == 0) return com::ReportError(IID_IUiToy, u"UiToyLib.UiToy", u"division by zero", E_INVALIDARG);
  *quotient = a / b;
  *remainder = a % b;
  return S_OK;
}

HRESULT CUiToy::Ring(VARIANT_BOOL loop) {
  std::optional<std::vector<uint8_t>> wave = resources_.LoadWave(kRingWave);
  if (!wave) return E_FAIL;
  // The resource id as text names the sound, so the host records "201".
  ui::PlayWave(std::to_string(kRingWave), std::move(*wave), loop != VARIANT_FALSE);
  return S_OK;
}

HRESULT CUiToy::Quiet() {
  ui::StopSound();
  return S_OK;
}

HRESULT CUiToy::SetSite(IControlSite* site) {
  site_.Set(site);
  return S_OK;
}

HRESULT CUiToy::CreateControlWindow(HWND parent, const ui::Rect& rect, HWND* window) {
  if (window == nullptr) return E_POINTER;
  *window = nullptr;
  // A second window needs DestroyControlWindow first.
  if (window_) return E_UNEXPECTED;
  // White is used when the site gives no background colour.
  back_ = site_.AmbientBackColour().value_or(0xFFFFFF);
  auto w = std::make_unique<ToyWindow>(this);
  ui::WindowSpec spec;
  spec.className = "UiToy";
  spec.rect = rect;
  if (!w->Create(ui::Window::FromHandle(parent), spec)) return E_FAIL;
  w->SetBackColour(back_);
  auto label = std::make_unique<ui::Static>();
  ui::WindowSpec ls;
  ls.text = caption_;
  ls.rect = {4, 4, rect.Width() - 4, 24};
  ls.id = 1;
  // If the label fails to be created, the window still works and put_Caption only updates
  // caption_.
  if (label->Create(w.get(), ls)) label_ = static_cast<ui::Static*>(w->Adopt(std::move(label)));
  window_ = std::move(w);
  *window = window_->hwnd();
  return S_OK;
}

HRESULT CUiToy::DestroyControlWindow() {
  // label_ points into the window destroyed next, so it is cleared first.
  label_ = nullptr;
  window_.reset();
  return S_OK;
}

HRESULT CUiToy::GetControlWindow(HWND* window) {
  if (window == nullptr) return E_POINTER;
  *window = window_ ? window_->hwnd() : nullptr;
  return S_OK;
}

}  // namespace uitoy
