// Windows as data: a tree of Window objects, each with a handle, its owner thread's loop, a
// class name, a control id, a rectangle in its parent's client area, text (UTF-8), styles,
// enabled and visible flags, a font, optional colours, a cursor and a tooltip.
//
// Messages reach a window through Send (owner thread, at once) or Post (any thread, through the
// owner's loop). A window handles them in WindowProc (override it) after the subclass filters
// (newest first) have had their turn. A window paints only when it is drawn (Compose): it then
// gets WM_ERASEBKGND and WM_PAINT with the Canvas* in wParam (then WM_NCPAINT with one over the
// whole window); DefWindowProc paints the default look of its kind.
//
// Every call on a window must come from its owner thread. A call from another thread is reported
// to the thread-violation handler, which aborts in debug builds unless a test installed its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/message_loop.h"
#include "platform/ui/types.h"

namespace platform::ui {

class Canvas;

enum class WindowKind {
  Generic,
  Dialog,
  Static,
  Button,
  Edit,
  ComboBox,
  ListBox,
  ListView,
  TabControl,
  Toolbar
};

struct WindowSpec {
  std::string className;
  std::string text;
  uint32_t style = WS_CHILD | WS_VISIBLE;
  uint32_t exStyle = 0;
  Rect rect;
  int32_t id = 0;
};

// Header of every WM_NOTIFY (lParam points at it, or at a larger record that starts with it).
struct NMHDR {
  HWND hwndFrom = nullptr;
  UINT_PTR idFrom = 0;
  int32_t code = 0;
};

// A subclass filter: returns true when it handled the message (and set `result`).
using MessageFilter = std::function<bool(uint32_t message, WPARAM wParam, LPARAM lParam, LRESULT& result)>;

class Window {
 public:
  Window();
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // Makes the window on the calling thread's loop (false without one, or when already made) and
  // sends it WM_CREATE; a WM_CREATE result of -1 destroys it again and gives false. A parent
  // must live on the same thread.
  bool Create(Window* parent, const WindowSpec& spec);
  // Sends WM_DESTROY, destroys the children, kills the window's timers and frees its handle.
  // Children the window owns are deleted once the running dispatch is over.
  void Destroy();
  bool IsCreated() const { return hwnd_ != nullptr; }
  HWND hwnd() const { return hwnd_; }
  MessageLoop* loop() const { return loop_; }
  // The window of a handle (owner thread), or nullptr.
  static Window* FromHandle(HWND hwnd);

  // --- Tree -----------------------------------------------------------------------------------
  Window* Parent() const;
  // In paint order: the first child is painted first.
  const std::vector<Window*>& Children() const;
  // The direct child with that control id (GetDlgItem).
  Window* Item(int32_t id) const;
  template <class T>
  T* ItemAs(int32_t id) const {
    return dynamic_cast<T*>(Item(id));
  }
  // The parent keeps (and deletes) `child` from now on.
  Window* Adopt(std::unique_ptr<Window> child);
  bool IsDescendantOf(const Window* ancestor) const;
  Window* TopLevel();

  // --- Properties -----------------------------------------------------------------------------
  WindowKind Kind() const;
  int32_t Id() const;
  const std::string& ClassName() const;
  const std::string& Text() const;
  // Sends WM_SETTEXT; DefWindowProc stores the text.
  void SetText(std::string_view text);
  uint32_t Style() const;
  void SetStyle(uint32_t style);
  void ModifyStyle(uint32_t remove, uint32_t add);
  uint32_t ExStyle() const;
  void SetExStyle(uint32_t exStyle);

  // Rectangle in the parent's client coordinates (top-level windows: screen coordinates).
  Rect WindowRect() const;
  void Move(const Rect& rect);
  // Pixels taken by the border on each side (WS_BORDER 1, WS_EX_STATICEDGE 1, WS_EX_CLIENTEDGE 2).
  int32_t BorderWidth() const;
  // The client area, origin 0,0.
  Rect ClientRect() const;
  Rect ScreenRect() const;
  Point ClientToScreen(Point p) const;
  Point ScreenToClient(Point p) const;

  bool IsVisible() const;  // own flag
  bool IsShown() const;    // own flag and every ancestor's
  void Show(bool visible);
  bool IsEnabled() const;
  void Enable(bool enabled);

  // The font; a window without one uses its parent's (or the default font).
  Font GetFont() const;
  void SetFont(const Font& font);
  std::optional<COLORREF> ForeColour() const;
  void SetForeColour(std::optional<COLORREF> colour);
  std::optional<COLORREF> BackColour() const;
  void SetBackColour(std::optional<COLORREF> colour);

  int32_t CursorId() const;
  void SetCursorId(int32_t cursorId);
  const std::string& Tooltip() const;
  void SetTooltip(std::string_view text);
  intptr_t UserData() const;
  void SetUserData(intptr_t data);

  // Repaint bookkeeping: the window is drawn only when composed, so invalidating marks it and
  // counts; Update counts a paint when the window was marked.
  void Invalidate();
  void Update();
  uint32_t InvalidateCount() const;
  uint32_t UpdateCount() const;

  // --- Messages -------------------------------------------------------------------------------
  LRESULT Send(uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0);
  bool Post(uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0);
  uint32_t Subclass(MessageFilter filter);
  void RemoveSubclass(uint32_t filterId);
  // Runs the filters, then WindowProc.
  LRESULT Dispatch(uint32_t message, WPARAM wParam, LPARAM lParam);

  // Window timers (WM_TIMER to this window).
  UINT_PTR SetTimer(UINT_PTR id, uint32_t periodMs);
  bool KillTimer(UINT_PTR id);

  // --- Focus and what a person does -----------------------------------------------------------
  bool SetFocus();
  bool HasFocus() const;
  // A left click at the centre of the client area (WM_LBUTTONDOWN, WM_LBUTTONUP); nothing when
  // the window is disabled or hidden.
  void Click();
  void DoubleClick();
  // The mouse at `p` (client coordinates) of this window: the cursor moves there and the
  // window gets WM_MOUSEMOVE (not when it is disabled or hidden). MouseLeave moves the cursor off the window
  // and sends WM_MOUSELEAVE.
  void MouseMove(Point p);
  void MouseLeave();
  void KeyDown(uint32_t virtualKey, bool shift = false);
  // Each code point of `utf8` as WM_CHAR.
  void Type(std::string_view utf8);

 protected:
  explicit Window(WindowKind kind);
  virtual LRESULT WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam);
  LRESULT DefWindowProc(uint32_t message, WPARAM wParam, LPARAM lParam);
  // The default look of the window's kind (WM_PAINT of DefWindowProc).
  virtual void PaintDefault(Canvas& canvas);
  // The background (WM_ERASEBKGND of DefWindowProc).
  virtual void EraseDefault(Canvas& canvas);
  // WM_COMMAND(id, code) to the parent.
  void NotifyParent(uint16_t code);
  // WM_NOTIFY to the parent; `header` gets this window's handle and id.
  LRESULT NotifyParent(NMHDR& header);
  // Reports a call from a thread other than the owner's.
  void CheckThread(const char* what) const;

 private:
  friend LRESULT SendMessage(HWND, uint32_t, WPARAM, LPARAM);
  void DestroyTree();
  void Unlink();
  void SendClicks(bool twice);

  WindowKind kind_;
  HWND hwnd_ = nullptr;
  MessageLoop* loop_ = nullptr;
  Window* parent_ = nullptr;
  std::vector<Window*> children_;
  std::vector<std::unique_ptr<Window>> owned_;
  WindowSpec spec_;
  bool visible_ = false;
  bool enabled_ = true;
  std::optional<Font> font_;
  std::optional<COLORREF> fore_;
  std::optional<COLORREF> back_;
  int32_t cursorId_ = 0;
  std::string tooltip_;
  intptr_t userData_ = 0;
  bool dirty_ = false;
  uint32_t invalidations_ = 0;
  uint32_t updates_ = 0;
  std::vector<std::pair<uint32_t, MessageFilter>> filters_;
  uint32_t nextFilterId_ = 1;
};

// Win32-named calls on handles. PostMessage works from any thread (false when the window is
// gone); the others belong to the window's owner thread.
LRESULT SendMessage(HWND hwnd, uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0);
bool PostMessage(HWND hwnd, uint32_t message, WPARAM wParam = 0, LPARAM lParam = 0);
bool IsWindow(HWND hwnd);
HWND GetFocus();
Point GetCursorPos();
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, uint32_t periodMs);
bool KillTimer(HWND hwnd, UINT_PTR id);
// The font of windows that set none.
Font DefaultFont();

// What happens when a window is used from a thread other than its owner's: `what` names the
// call. The default aborts in debug builds and does nothing in release builds; nullptr restores it.
using ThreadViolationHandler = std::function<void(const char* what, HWND hwnd)>;
void SetThreadViolationHandler(ThreadViolationHandler handler);

namespace detail {
// Hands a message taken from a loop to its window (dropped when the window is gone).
void DispatchToWindow(const Msg& msg);
}  // namespace detail

}  // namespace platform::ui
