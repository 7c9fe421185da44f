// Dialog templates as data and dialogs made from them.
//
// A template gives the caption, the size in dialog units, the font and one item per control
// (id, class, text, rectangle in dialog units, styles); dialog units become pixels through the
// fixed base units of metrics.h. A Dialog is a window that makes its controls from the template
// (MakeControl may be overridden to make the program's own widget classes), sends itself
// WM_INITDIALOG and routes commands: IDOK to OnOK, IDCANCEL to OnCancel, others to OnCommand.
//
// A modal run (DoModal) hands the dialog to the host's modal driver for its dialog class: the
// driver types, picks and clicks as a person would, may pump and move the clock, and ends the
// dialog. A dialog the driver leaves open is cancelled. Keyboard navigation is modelled by
// IsDialogMessage: Tab and Shift+Tab move the focus between tab stops, Enter presses the default
// button, Escape cancels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/controls.h"
#include "platform/ui/window.h"

namespace platform::ui {

struct DialogItem {
  int32_t id = -1;  // -1 for labels that need none
  std::string className;
  std::string text;
  Rect du;  // left, top, right, bottom in dialog units
  uint32_t style = WS_CHILD | WS_VISIBLE;
  uint32_t exStyle = 0;

  // Shorthand: position and size in dialog units as templates usually give them. WS_CHILD and
  // WS_VISIBLE are added, and WS_TABSTOP for every class but Static (as resource scripts do).
  static DialogItem Make(int32_t id, std::string className, std::string text, int32_t x, int32_t y, int32_t w,
                         int32_t h, uint32_t style = 0, uint32_t exStyle = 0);
};

struct DialogTemplate {
  std::string caption;
  Size du;  // width and height in dialog units
  Font font = Font::FromPoints("MS Shell Dlg", 8);
  uint32_t style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
  std::vector<DialogItem> items;
};

class Dialog : public Window {
 public:
  // `dialogClass` is the name modal drivers are registered under (the program's class name,
  // such as the dialog's C++ class).
  Dialog(DialogTemplate tpl, std::string dialogClass);
  ~Dialog() override;

  const DialogTemplate& Template() const { return template_; }
  const std::string& DialogClass() const { return dialogClass_; }

  // Makes the dialog as a child window of `parent` (or a top-level one) and initialises it.
  bool CreateIndirect(Window* parent);
  // Makes, initialises and runs the dialog through the host, destroys it and returns its result
  // (-1 when it could not be made).
  int32_t DoModal(Window* owner = nullptr);
  // Marks the dialog ended with `result`; a modal run returns it.
  void EndDialog(int32_t result);
  bool InModal() const { return inModal_; }
  bool Ended() const { return ended_.has_value(); }
  int32_t Result() const { return ended_.value_or(0); }
  // The id of the default push button (BS_DEFPUSHBUTTON), else IDOK.
  int32_t DefaultButtonId() const;
  // The owner of a modal run.
  Window* Owner() const { return owner_; }

 protected:
  // After the controls exist; true lets the dialog put the focus on the first tab stop.
  virtual bool OnInitDialog() { return true; }
  virtual void OnOK() { EndDialog(IDOK); }
  virtual void OnCancel() { EndDialog(IDCANCEL); }
  // WM_COMMAND other than IDOK and IDCANCEL; true when handled.
  virtual bool OnCommand(uint16_t id, uint16_t code, HWND control) { return false; }
  // Makes the window object of one template item; nullptr makes the standard control.
  virtual std::unique_ptr<Window> MakeControl(const DialogItem& item) { return nullptr; }

  LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) override;
  void EraseDefault(Canvas& canvas) override;

 private:
  bool Build(Window* parent, uint32_t style);

  DialogTemplate template_;
  std::string dialogClass_;
  bool inModal_ = false;
  std::optional<int32_t> ended_;
  Window* owner_ = nullptr;
};

// The standard control for a class name (Static, Button, ...); a plain Window otherwise.
std::unique_ptr<Window> MakeStandardControl(const std::string& className);

// Keyboard navigation for `dialog`: a message for the dialog or one of its descendants is
// handled here and true returned (navigation keys act, other messages are dispatched to their
// window); messages for other windows give false.
bool IsDialogMessage(Window& dialog, const Msg& msg);

// The next (or previous) visible, enabled WS_TABSTOP control of `dialog` after `from`, wrapping.
Window* NextTabStop(Window& dialog, Window* from, bool previous);

}  // namespace platform::ui
