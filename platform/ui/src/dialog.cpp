/*
 * Builds dialogs from templates sized in dialog units, runs them modally, and routes their
 * keyboard input. Build creates each item with MakeControl, or else a standard control picked by
 * class name, then sends WM_INITDIALOG. DoModal disables the owner, runs the host's modal loop
 * unless a result is already set, and then destroys the dialog. EndDialog only records the result
 * in ended_, which DoModal reads. IsDialogMessage turns Tab, Enter and Escape into focus moves and
 * button commands.
 */
#include "platform/ui/dialog.h"

#include <strings.h>

#include "platform/ui/canvas.h"
#include "platform/ui/host.h"
#include "platform/ui/metrics.h"

namespace platform::ui {

DialogItem DialogItem::Make(int32_t id, std::string className, std::string text, int32_t x, int32_t y,
                            int32_t w, int32_t h, uint32_t style, uint32_t exStyle) {
  DialogItem item;
  item.id = id;
  // The class match ignores case, and static items get no WS_TABSTOP.
  const bool isStatic = ::strcasecmp(className.c_str(), kStaticClass) == 0;
  item.className = std::move(className);
  item.text = std::move(text);
  item.du = Rect::FromSize(x, y, w, h);
  item.style = style | WS_CHILD | WS_VISIBLE | (isStatic ? 0 : WS_TABSTOP);
  item.exStyle = exStyle;
  return item;
}

std::unique_ptr<Window> MakeStandardControl(const std::string& className) {
  auto is = [&](const char* name) { return ::strcasecmp(className.c_str(), name) == 0; };
  if (is(kStaticClass)) return std::make_unique<Static>();
  if (is(kButtonClass)) return std::make_unique<Button>();
  if (is(kEditClass)) return std::make_unique<Edit>();
  if (is(kComboBoxClass)) return std::make_unique<ComboBox>();
  if (is(kListBoxClass)) return std::make_unique<ListBox>();
  if (is(kListViewClass)) return std::make_unique<ListView>();
  if (is(kTabControlClass)) return std::make_unique<TabControl>();
  if (is(kToolbarClass)) return std::make_unique<Toolbar>();
  // An unknown class yields a plain Window.
  return std::make_unique<Window>();
}

Dialog::Dialog(DialogTemplate tpl, std::string dialogClass)
    : Window(WindowKind::Dialog), template_(std::move(tpl)), dialogClass_(std::move(dialogClass)) {}

Dialog::~Dialog() {
  // Destroy here, while this is still a Dialog, so WM_DESTROY reaches the dialog's own handler.
  Destroy();
}

bool Dialog::Build(Window* parent, uint32_t style) {
  WindowSpec spec;
  spec.className = "#32770";
  spec.text = template_.caption;
  spec.style = style;
  spec.rect = {0, 0, DialogUnitsToPixelsX(template_.du.cx), DialogUnitsToPixelsY(template_.du.cy)};
  if (!Create(parent, spec)) return false;
  SetFont(template_.font);
  for (const DialogItem& item : template_.items) {
    std::unique_ptr<Window> control = MakeControl(item);
    if (!control) control = MakeStandardControl(item.className);
    WindowSpec cs;
    cs.className = item.className;
    cs.text = item.text;
    cs.style = item.style | WS_CHILD;
    cs.exStyle = item.exStyle;
    cs.rect = DialogUnitsToPixels(item.du);
    cs.id = item.id;
    // A control whose creation fails is dropped and the loop goes on. If the dialog itself was
    // destroyed meanwhile, Build fails.
    if (control->Create(this, cs)) Adopt(std::move(control));
    if (!IsCreated()) return false;
  }
  // A nonzero WM_INITDIALOG result asks for focus on the first tab stop.
  if (Send(WM_INITDIALOG) != 0 && IsCreated()) {
    if (Window* first = NextTabStop(*this, nullptr, false); first != nullptr) first->SetFocus();
  }
  return IsCreated();
}

bool Dialog::CreateIndirect(Window* parent) {
  ended_.reset();
  return Build(parent, template_.style);
}

// Returns -1 if the dialog already exists or cannot be built.
int32_t Dialog::DoModal(Window* owner) {
  if (IsCreated()) return -1;
  owner_ = owner;
  ended_.reset();
  inModal_ = true;
  const bool ownerWasEnabled = owner != nullptr && owner->IsEnabled();
  if (!Build(nullptr, (template_.style & ~WS_CHILD) | WS_POPUP | WS_VISIBLE)) {
    inModal_ = false;
    owner_ = nullptr;
    return -1;
  }
  // The owner takes no input while the dialog runs.
  if (ownerWasEnabled) owner->Enable(false);
  // If EndDialog ran during Build, for example in OnInitDialog, the modal loop is skipped. A run
  // that ends with no result reports IDCANCEL.
  if (!ended_) CurrentHost().RunModal(*this);
  if (!ended_) ended_ = IDCANCEL;
  const int32_t result = *ended_;
  inModal_ = false;
  Destroy();
  // The owner is re-enabled only if it was enabled before and still exists.
  if (ownerWasEnabled && owner->IsCreated()) owner->Enable(true);
  owner_ = nullptr;
  return result;
}

void Dialog::EndDialog(int32_t result) {
  CheckThread("Dialog::EndDialog");
  ended_ = result;
}

// Returns the first child button styled BS_DEFPUSHBUTTON, or IDOK when there is none.
int32_t Dialog::DefaultButtonId() const {
  for (Window* w : Children()) {
    auto* b = dynamic_cast<Button*>(w);
    if (b != nullptr && b->ButtonType() == BS_DEFPUSHBUTTON) return b->Id();
  }
  return IDOK;
}

LRESULT Dialog::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_INITDIALOG:
      return OnInitDialog() ? 1 : 0;
    case WM_COMMAND: {
      const uint16_t id = LoWord(wParam);
      const uint16_t code = HiWord(wParam);
      if (id == IDOK && code == BN_CLICKED) {
        OnOK();
      } else if (id == IDCANCEL && code == BN_CLICKED) {
        OnCancel();
      } else {
        OnCommand(id, code, reinterpret_cast<HWND>(lParam));
      }
      return 0;
    }
    // Closing becomes a click on IDCANCEL. lParam is the cancel button's handle, or null when
    // there is no such item.
    case WM_CLOSE: {
      Window* cancel = Item(IDCANCEL);
      Send(WM_COMMAND, MakeWParam(IDCANCEL, BN_CLICKED),
           reinterpret_cast<LPARAM>(cancel != nullptr ? cancel->hwnd() : nullptr));
      return 0;
    }
    default:
      return Window::WindowProc(message, wParam, lParam);
  }
}

// A hollow brush returned for WM_CTLCOLORDLG paints nothing, because FillRect skips non-solid
// brushes.
void Dialog::EraseDefault(Canvas& canvas) {
  const COLORREF back = BackColour().value_or(GetSysColor(COLOR_BTNFACE));
  canvas.bkColour = back;
  Brush b = BrushFromResult(
      Send(WM_CTLCOLORDLG, reinterpret_cast<WPARAM>(&canvas), reinterpret_cast<LPARAM>(hwnd())));
  if (b.kind == Brush::Kind::None) b = SolidBrush(back);
  canvas.FillRect(ClientRect(), b);
}

// If `from` is not a child, the search starts at the first child, or at the last when going back.
// Otherwise it wraps both ways: with n=4, pos=0 and previous, k=1 gives ((-1)%4+4)%4 = 3. When
// `from` is the only valid stop, k=n returns it again.
Window* NextTabStop(Window& dialog, Window* from, bool previous) {
  const std::vector<Window*>& kids = dialog.Children();
  const auto n = static_cast<int32_t>(kids.size());
  if (n == 0) return nullptr;
  int32_t pos = -1;
  for (int32_t i = 0; i < n; ++i) {
    if (kids[static_cast<size_t>(i)] == from) pos = i;
  }
  for (int32_t k = 1; k <= n; ++k) {
    int32_t i;
    if (pos < 0) {
      i = previous ? n - k : k - 1;
    } else {
      i = ((previous ? pos - k : pos + k) % n + n) % n;
    }
    Window* w = kids[static_cast<size_t>(i)];
    if ((w->Style() & WS_TABSTOP) != 0 && w->IsShown() && w->IsEnabled()) return w;
  }
  return nullptr;
}

bool IsDialogMessage(Window& dialog, const Msg& msg) {
  Window* target = Window::FromHandle(msg.hwnd);
  // Only messages aimed outside the dialog return false; every other message is consumed.
  if (target == nullptr || (target != &dialog && !target->IsDescendantOf(&dialog))) return false;
  if (msg.message == WM_KEYDOWN) {
    Window* focus = Window::FromHandle(GetFocus());
    // Focus outside the dialog counts as no focus, so Tab then starts from the ends.
    if (focus != nullptr && focus != &dialog && !focus->IsDescendantOf(&dialog)) focus = nullptr;
    switch (msg.wParam) {
      case VK_TAB: {
        Window* next = NextTabStop(dialog, focus, (msg.lParam & kKeyShiftDown) != 0);
        if (next != nullptr) next->SetFocus();
        return true;
      }
      case VK_RETURN: {
        int32_t id = -1;
        auto* pushed = dynamic_cast<Button*>(focus);
        if (pushed != nullptr && pushed->IsPushButton()) id = pushed->Id();
        // Enter uses the focused push button, or otherwise the default button. If the target
        // button is disabled, the key is swallowed.
        if (id < 0) {
          auto* dlg = dynamic_cast<Dialog*>(&dialog);
          id = dlg != nullptr ? dlg->DefaultButtonId() : IDOK;
        }
        Window* button = dialog.Item(id);
        if (button != nullptr && !button->IsEnabled()) return true;
        dialog.Send(WM_COMMAND, MakeWParam(static_cast<uint16_t>(id), BN_CLICKED),
                    reinterpret_cast<LPARAM>(button != nullptr ? button->hwnd() : nullptr));
        return true;
      }
      case VK_ESCAPE: {
        Window* button = dialog.Item(IDCANCEL);
        dialog.Send(WM_COMMAND, MakeWParam(IDCANCEL, BN_CLICKED),
                    reinterpret_cast<LPARAM>(button != nullptr ? button->hwnd() : nullptr));
        return true;
      }
      default:
        break;
    }
  }
  // The characters these keys produce are dropped, so no control sees them.
  if (msg.message == WM_CHAR && (msg.wParam == '\t' || msg.wParam == '\r' || msg.wParam == 0x1B)) return true;
  detail::DispatchToWindow(msg);
  return true;
}

}  // namespace platform::ui
