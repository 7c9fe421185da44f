/*
 * Implements the base window. Each created Window gets a numeric handle in a process-wide
 * registry, together with its loop's queue, so handles resolve from any thread while CheckThread
 * reports most calls made off the owning loop's thread. Send runs subclass filters newest first
 * and then WindowProc, whose default sets text, erases, paints and destroys on WM_CLOSE. Destroy
 * sends WM_DESTROY, destroys children, drops timers and focus, unregisters the handle and unlinks
 * from the parent. Most property setters only update spec_ and mark the window dirty.
 */
#include "platform/ui/window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "platform/ui/canvas.h"
#include "platform/ui/metrics.h"
#include "platform/ui/text.h"

namespace platform::ui {
namespace {

// A registry entry holds the window and the queue of the loop it was created on. The queue is
// shared so PostMessage can keep it after releasing the lock.
struct Registered {
  Window* window = nullptr;
  std::shared_ptr<LoopQueue> queue;
};

std::mutex& RegistryMutex() {
  // Heap-allocated and never freed, so the registry and its lock outlive static destructors.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::unordered_map<uint32_t, Registered>& Registry() {
  static auto* map = new std::unordered_map<uint32_t, Registered>();
  return *map;
}

// Handles start at 0x10000; g_nextHandle is read and advanced only under RegistryMutex in Create.
uint32_t g_nextHandle = 0x10000;

std::mutex g_violationMu;
ThreadViolationHandler g_violation;

// The handler is copied under the lock and called outside it, so a handler may itself call
// SetThreadViolationHandler. Without a handler, debug builds print and abort, and other builds
// ignore the violation.
void ReportViolation(const char* what, HWND hwnd) {
  ThreadViolationHandler handler;
  {
    std::lock_guard<std::mutex> g(g_violationMu);
    handler = g_violation;
  }
  if (handler) {
    handler(what, hwnd);
    return;
  }
#ifndef NDEBUG
  std::fprintf(stderr, "window %#x used by a thread other than its owner's: %s\n", HandleId(hwnd), what);
  std::abort();
#endif
}

}  // namespace

void SetThreadViolationHandler(ThreadViolationHandler handler) {
  std::lock_guard<std::mutex> g(g_violationMu);
  g_violation = std::move(handler);
}

Font DefaultFont() { return Font{"Default", 12, false}; }

Window::Window() : kind_(WindowKind::Generic) {}

Window::Window(WindowKind kind) : kind_(kind) {}

Window::~Window() {
  if (hwnd_ != nullptr) Destroy();
}

void Window::CheckThread(const char* what) const {
  // A window that is not created, or already destroyed, has no loop and is never checked.
  if (loop_ != nullptr && !loop_->IsOwnerThread()) ReportViolation(what, hwnd_);
}

bool Window::Create(Window* parent, const WindowSpec& spec) {
  MessageLoop* loop = MessageLoop::Current();
  // Create fails on a thread without a loop, on an already created window, or when the parent is
  // uncreated or belongs to another loop.
  if (loop == nullptr || hwnd_ != nullptr) return false;
  if (parent != nullptr && (!parent->IsCreated() || parent->loop_ != loop)) return false;
  uint32_t id;
  {
    std::lock_guard<std::mutex> g(RegistryMutex());
    id = g_nextHandle++;
    // When the counter wraps, it restarts at 0x10000 instead of handing out 0.
    if (g_nextHandle == 0) g_nextHandle = 0x10000;
    // Registration happens before WM_CREATE, so the handle already resolves inside the create
    // handler.
    Registry()[id] = Registered{this, loop->Queue()};
  }
  hwnd_ = HandleFromId(id);
  loop_ = loop;
  spec_ = spec;
  // The visible and enabled flags start from the WS_VISIBLE and WS_DISABLED style bits.
  visible_ = (spec.style & WS_VISIBLE) != 0;
  enabled_ = (spec.style & WS_DISABLED) == 0;
  parent_ = parent;
  if (parent != nullptr) parent->children_.push_back(this);
  dirty_ = true;
  MessageLoop::DispatchScope scope(loop);
  // A WM_CREATE result of -1 destroys the window and fails creation. A handler that destroys the
  // window itself also makes Create return false through the final check.
  if (Send(WM_CREATE, 0, reinterpret_cast<LPARAM>(&spec_)) == -1) {
    Destroy();
    return false;
  }
  return hwnd_ != nullptr;
}

void Window::Destroy() {
  if (hwnd_ == nullptr) return;
  CheckThread("Destroy");
  MessageLoop* loop = loop_;
  MessageLoop::DispatchScope scope(loop);
  Send(WM_DESTROY);
  if (hwnd_ == nullptr) return;  // destroyed again from its own WM_DESTROY
  // Children are destroyed after this window's WM_DESTROY but before its handle is unregistered.
  DestroyTree();
  loop->KillWindowTimers(hwnd_);
  if (loop->focus() == hwnd_) loop->set_focus(nullptr);
  {
    std::lock_guard<std::mutex> g(RegistryMutex());
    Registry().erase(HandleId(hwnd_));
  }
  hwnd_ = nullptr;
  // Unlink runs after hwnd_ is cleared, because it may hand this very object to the loop for
  // deferred deletion.
  Unlink();
  loop_ = nullptr;
}

void Window::DestroyTree() {
  // Iterates over a copy, because each child's Destroy removes it from children_ through Unlink.
  const std::vector<Window*> children = children_;
  for (Window* child : children) child->Destroy();
}

void Window::Unlink() {
  Window* parent = parent_;
  if (parent == nullptr) return;
  parent_ = nullptr;
  std::erase(parent->children_, this);
  auto it = std::find_if(parent->owned_.begin(), parent->owned_.end(),
                         [this](const std::unique_ptr<Window>& w) { return w.get() == this; });
  if (it != parent->owned_.end()) {
    // An owned window is not deleted here, since Unlink runs inside its own Destroy; the loop
    // deletes it later.
    std::unique_ptr<Window> self = std::move(*it);
    parent->owned_.erase(it);
    MessageLoop* loop = loop_ != nullptr ? loop_ : MessageLoop::Current();
    if (loop != nullptr) {
      loop->DeferDelete(std::move(self));
    } else {
      self.release();  // no loop to delete it on; its owner is gone too
    }
  }
}

Window* Window::FromHandle(HWND hwnd) {
  std::lock_guard<std::mutex> g(RegistryMutex());
  auto it = Registry().find(HandleId(hwnd));
  // Unknown and destroyed handles give null.
  return it == Registry().end() ? nullptr : it->second.window;
}

Window* Window::Parent() const { return parent_; }

const std::vector<Window*>& Window::Children() const {
  CheckThread("Children");
  return children_;
}

Window* Window::Item(int32_t id) const {
  CheckThread("Item");
  for (Window* c : children_) {
    if (c->spec_.id == id) return c;
  }
  return nullptr;
}

// Adopt only takes ownership. Listing as a child happens when the window is created with this one
// as parent, and Unlink later removes it from owned_.
Window* Window::Adopt(std::unique_ptr<Window> child) {
  Window* raw = child.get();
  if (raw != nullptr) owned_.push_back(std::move(child));
  return raw;
}

bool Window::IsDescendantOf(const Window* ancestor) const {
  for (const Window* w = parent_; w != nullptr; w = w->parent_) {
    if (w == ancestor) return true;
  }
  return false;
}

Window* Window::TopLevel() {
  Window* w = this;
  while (w->parent_ != nullptr) w = w->parent_;
  return w;
}

WindowKind Window::Kind() const { return kind_; }

int32_t Window::Id() const { return spec_.id; }

const std::string& Window::ClassName() const { return spec_.className; }

const std::string& Window::Text() const {
  CheckThread("Text");
  return spec_.text;
}

void Window::SetText(std::string_view text) {
  CheckThread("SetText");
  const std::string copy(text);
  // Before creation the text is stored directly. Afterwards it goes through WM_SETTEXT, so filters
  // and WindowProc can intercept it, and the local copy supplies the NUL-terminated string the
  // message needs.
  if (hwnd_ == nullptr) {
    spec_.text = copy;
    return;
  }
  Send(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(copy.c_str()));
}

uint32_t Window::Style() const { return spec_.style; }

void Window::SetStyle(uint32_t style) {
  CheckThread("SetStyle");
  spec_.style = style;
  Invalidate();
}

// Bits are removed before they are added, so a bit in both ends up set.
void Window::ModifyStyle(uint32_t remove, uint32_t add) { SetStyle((spec_.style & ~remove) | add); }

uint32_t Window::ExStyle() const { return spec_.exStyle; }

void Window::SetExStyle(uint32_t exStyle) {
  CheckThread("SetExStyle");
  spec_.exStyle = exStyle;
  Invalidate();
}

Rect Window::WindowRect() const { return spec_.rect; }

void Window::Move(const Rect& rect) {
  CheckThread("Move");
  // WM_MOVE is sent on every move of a created window. WM_SIZE follows only when width or height
  // changed and the window survived the WM_MOVE handler. Both messages carry coordinates truncated
  // to 16 bits.
  const bool resized = rect.Width() != spec_.rect.Width() || rect.Height() != spec_.rect.Height();
  spec_.rect = rect;
  Invalidate();
  if (hwnd_ == nullptr) return;
  Send(WM_MOVE, 0, MakeLParam(static_cast<int16_t>(rect.left), static_cast<int16_t>(rect.top)));
  if (resized && hwnd_ != nullptr) {
    const Rect c = ClientRect();
    Send(WM_SIZE, 0, MakeLParam(static_cast<int16_t>(c.Width()), static_cast<int16_t>(c.Height())));
  }
}

// Returns the border thickness on each side: 1 for WS_BORDER, 2 for a client edge and 1 for a
// static edge, summed, so all three give 4.
int32_t Window::BorderWidth() const {
  int32_t b = 0;
  if ((spec_.style & WS_BORDER) != 0) b += 1;
  if ((spec_.exStyle & WS_EX_CLIENTEDGE) != 0) b += 2;
  if ((spec_.exStyle & WS_EX_STATICEDGE) != 0) b += 1;
  return b;
}

Rect Window::ClientRect() const {
  const int32_t b = BorderWidth();
  // The client size is the window size less the border on both sides, clamped at 0. For example,
  // 100×50 with border 3 gives 94×44.
  return {0, 0, std::max(spec_.rect.Width() - 2 * b, 0), std::max(spec_.rect.Height() - 2 * b, 0)};
}

Rect Window::ScreenRect() const {
  // A child's rect is relative to its parent's client area, so the parent's client origin is
  // resolved recursively up to the top level.
  if (parent_ == nullptr) return spec_.rect;
  const Point o = parent_->ClientToScreen({0, 0});
  return spec_.rect.Offset(o.x, o.y);
}

Point Window::ClientToScreen(Point p) const {
  const Rect r = ScreenRect();
  const int32_t b = BorderWidth();
  // This window's own border is added, so client point (0,0) lies inside the border.
  return {r.left + b + p.x, r.top + b + p.y};
}

Point Window::ScreenToClient(Point p) const {
  const Point o = ClientToScreen({0, 0});
  return {p.x - o.x, p.y - o.y};
}

bool Window::IsVisible() const { return visible_; }

bool Window::IsShown() const {
  // A window is shown only if it and every ancestor are visible.
  for (const Window* w = this; w != nullptr; w = w->parent_) {
    if (!w->visible_) return false;
  }
  return true;
}

void Window::Show(bool visible) {
  CheckThread("Show");
  // An unchanged state sends no message, and the WS_VISIBLE bit is kept in step with visible_.
  if (visible_ == visible) return;
  visible_ = visible;
  if (visible) {
    spec_.style |= WS_VISIBLE;
  } else {
    spec_.style &= ~WS_VISIBLE;
  }
  Invalidate();
  if (hwnd_ != nullptr) Send(WM_SHOWWINDOW, visible ? 1 : 0);
}

bool Window::IsEnabled() const { return enabled_; }

void Window::Enable(bool enabled) {
  CheckThread("Enable");
  if (enabled_ == enabled) return;
  enabled_ = enabled;
  if (enabled) {
    spec_.style &= ~WS_DISABLED;
  } else {
    spec_.style |= WS_DISABLED;
  }
  Invalidate();
  if (hwnd_ != nullptr) Send(WM_ENABLE, enabled ? 1 : 0);
}

Font Window::GetFont() const {
  // Without its own font, a window inherits its parent's font, up to DefaultFont at the top.
  if (font_) return *font_;
  if (parent_ != nullptr) return parent_->GetFont();
  return DefaultFont();
}

void Window::SetFont(const Font& font) {
  CheckThread("SetFont");
  font_ = font;
  Invalidate();
}

std::optional<COLORREF> Window::ForeColour() const { return fore_; }

void Window::SetForeColour(std::optional<COLORREF> colour) {
  CheckThread("SetForeColour");
  fore_ = colour;
  Invalidate();
}

std::optional<COLORREF> Window::BackColour() const { return back_; }

void Window::SetBackColour(std::optional<COLORREF> colour) {
  CheckThread("SetBackColour");
  back_ = colour;
  Invalidate();
}

int32_t Window::CursorId() const { return cursorId_; }

void Window::SetCursorId(int32_t cursorId) {
  CheckThread("SetCursorId");
  cursorId_ = cursorId;
}

const std::string& Window::Tooltip() const { return tooltip_; }

void Window::SetTooltip(std::string_view text) {
  CheckThread("SetTooltip");
  tooltip_ = std::string(text);
}

intptr_t Window::UserData() const { return userData_; }

void Window::SetUserData(intptr_t data) { userData_ = data; }

void Window::Invalidate() {
  CheckThread("Invalidate");
  // Nothing is painted here; the window is only flagged and the call counted.
  dirty_ = true;
  ++invalidations_;
}

void Window::Update() {
  CheckThread("Update");
  // Repeated Update calls without an Invalidate between them count once.
  if (!dirty_) return;
  dirty_ = false;
  ++updates_;
}

uint32_t Window::InvalidateCount() const { return invalidations_; }

uint32_t Window::UpdateCount() const { return updates_; }

LRESULT Window::Send(uint32_t message, WPARAM wParam, LPARAM lParam) {
  // Sending to a destroyed window returns 0 without a thread check or dispatch.
  if (hwnd_ == nullptr) return 0;
  CheckThread("Send");
  return Dispatch(message, wParam, lParam);
}

bool Window::Post(uint32_t message, WPARAM wParam, LPARAM lParam) {
  // Post makes no thread check; PostMessage resolves the queue under the registry lock.
  return PostMessage(hwnd_, message, wParam, lParam);
}

uint32_t Window::Subclass(MessageFilter filter) {
  CheckThread("Subclass");
  // Filter ids only increase, so RemoveSubclass removes exactly the filter it was given.
  const uint32_t id = nextFilterId_++;
  filters_.emplace_back(id, std::move(filter));
  return id;
}

void Window::RemoveSubclass(uint32_t filterId) {
  CheckThread("RemoveSubclass");
  std::erase_if(filters_, [&](const auto& f) { return f.first == filterId; });
}

LRESULT Window::Dispatch(uint32_t message, WPARAM wParam, LPARAM lParam) {
  MessageLoop::DispatchScope scope(loop_);
  if (!filters_.empty()) {
    // Filters are copied so a filter may add or remove filters while it runs. The newest runs
    // first, and one returning true ends dispatch with its result.
    const auto filters = filters_;
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
      LRESULT result = 0;
      if (it->second(message, wParam, lParam, result)) return result;
    }
  }
  return WindowProc(message, wParam, lParam);
}

UINT_PTR Window::SetTimer(UINT_PTR id, uint32_t periodMs) {
  if (hwnd_ == nullptr) return 0;
  CheckThread("SetTimer");
  return loop_->SetTimer(hwnd_, id, periodMs);
}

bool Window::KillTimer(UINT_PTR id) {
  if (hwnd_ == nullptr) return false;
  CheckThread("KillTimer");
  return loop_->KillTimer(hwnd_, id);
}

bool Window::SetFocus() {
  if (hwnd_ == nullptr) return false;
  CheckThread("SetFocus");
  // Focus goes only to a created, shown and enabled window.
  if (!IsShown() || !enabled_) return false;
  const HWND old = loop_->focus();
  if (old == hwnd_) return true;
  // Focus moves before any message is sent. The old window gets WM_KILLFOCUS naming this one, then
  // this window gets WM_SETFOCUS naming the old one, unless the kill handler destroyed it.
  loop_->set_focus(hwnd_);
  if (Window* o = FromHandle(old); o != nullptr) o->Send(WM_KILLFOCUS, reinterpret_cast<WPARAM>(hwnd_));
  if (hwnd_ != nullptr) Send(WM_SETFOCUS, reinterpret_cast<WPARAM>(old));
  return true;
}

bool Window::HasFocus() const { return hwnd_ != nullptr && loop_->focus() == hwnd_; }

void Window::Click() { SendClicks(false); }

void Window::DoubleClick() { SendClicks(true); }

void Window::SendClicks(bool twice) {
  if (hwnd_ == nullptr || !IsShown() || !enabled_) return;
  MessageLoop::DispatchScope scope(loop_);  // keeps this window alive between the messages
  const Rect c = ClientRect();
  // Clicks land at the client centre, e.g. (50,25) for a 100×50 client area.
  const Point p{c.Width() / 2, c.Height() / 2};
  loop_->set_cursor(ClientToScreen(p));
  const LPARAM at = MakeLParam(static_cast<int16_t>(p.x), static_cast<int16_t>(p.y));
  Send(WM_LBUTTONDOWN, 0, at);
  Send(WM_LBUTTONUP, 0, at);
  if (!twice) return;
  // A double click sends down, up, double-click and up, in that order.
  Send(WM_LBUTTONDBLCLK, 0, at);
  Send(WM_LBUTTONUP, 0, at);
}

void Window::MouseMove(Point p) {
  if (hwnd_ == nullptr || !IsShown() || !enabled_) return;
  loop_->set_cursor(ClientToScreen(p));
  Send(WM_MOUSEMOVE, 0, MakeLParam(static_cast<int16_t>(p.x), static_cast<int16_t>(p.y)));
}

void Window::MouseLeave() {
  if (hwnd_ == nullptr) return;
  loop_->set_cursor({-32000, -32000});
  Send(WM_MOUSELEAVE);
}

void Window::KeyDown(uint32_t virtualKey, bool shift) {
  Send(WM_KEYDOWN, virtualKey, shift ? kKeyShiftDown : 0);
}

void Window::Type(std::string_view utf8) {
  if (hwnd_ == nullptr) return;
  MessageLoop::DispatchScope scope(loop_);
  for (char32_t cp : DecodeUtf8(utf8)) {
    // Typing stops if a WM_CHAR handler destroyed the window.
    if (hwnd_ == nullptr) return;
    Send(WM_CHAR, static_cast<WPARAM>(cp));
  }
}

void Window::NotifyParent(uint16_t code) {
  if (parent_ == nullptr || hwnd_ == nullptr) return;
  // The control id is truncated to 16 bits and paired with the code in wParam, and lParam carries
  // this window's handle.
  parent_->Send(WM_COMMAND, MakeWParam(static_cast<uint16_t>(spec_.id), code),
                reinterpret_cast<LPARAM>(hwnd_));
}

LRESULT Window::NotifyParent(NMHDR& header) {
  if (parent_ == nullptr || hwnd_ == nullptr) return 0;
  // hwndFrom and idFrom are filled in here. With no parent, or no handle, the result is 0.
  header.hwndFrom = hwnd_;
  header.idFrom = static_cast<UINT_PTR>(spec_.id);
  return parent_->Send(WM_NOTIFY, static_cast<WPARAM>(spec_.id), reinterpret_cast<LPARAM>(&header));
}

LRESULT Window::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProc(message, wParam, lParam);
}

LRESULT Window::DefWindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SETTEXT:
      // A zero lParam sets empty text.
      spec_.text = lParam != 0 ? reinterpret_cast<const char*>(lParam) : "";
      Invalidate();
      return 1;
    case WM_ERASEBKGND:
      // WM_ERASEBKGND and WM_PAINT expect a Canvas pointer in wParam and do nothing when it is 0.
      if (wParam != 0) EraseDefault(*reinterpret_cast<Canvas*>(wParam));
      return 1;
    case WM_PAINT:
      if (wParam != 0) PaintDefault(*reinterpret_cast<Canvas*>(wParam));
      return 0;
    case WM_CLOSE:
      // Closing destroys the window unless a filter or WindowProc override handles WM_CLOSE first.
      Destroy();
      return 0;
    default:
      return 0;
  }
}

void Window::EraseDefault(Canvas& canvas) {
  canvas.FillRect(ClientRect(), back_.value_or(GetSysColor(COLOR_BTNFACE)));
}

void Window::PaintDefault(Canvas& canvas) {}

LRESULT SendMessage(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam) {
  Window* w = Window::FromHandle(hwnd);
  // Unknown or destroyed handles give 0.
  if (w == nullptr) return 0;
  return w->Send(message, wParam, lParam);
}

bool PostMessage(HWND hwnd, uint32_t message, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<LoopQueue> queue;
  {
    std::lock_guard<std::mutex> g(RegistryMutex());
    auto it = Registry().find(HandleId(hwnd));
    if (it == Registry().end()) return false;
    // The queue is kept as a shared_ptr so the post happens after the registry lock is released.
    // Unknown handles give false.
    queue = it->second.queue;
  }
  return queue->PostMessage(Msg{hwnd, message, wParam, lParam});
}

bool IsWindow(HWND hwnd) {
  std::lock_guard<std::mutex> g(RegistryMutex());
  return Registry().count(HandleId(hwnd)) != 0;
}

HWND GetFocus() {
  MessageLoop* loop = MessageLoop::Current();
  // Focus belongs to each loop, so this reports the focus for the calling thread's loop, or null
  // without one.
  return loop != nullptr ? loop->focus() : nullptr;
}

Point GetCursorPos() {
  MessageLoop* loop = MessageLoop::Current();
  return loop != nullptr ? loop->cursor() : Point{};
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, uint32_t periodMs) {
  Window* w = Window::FromHandle(hwnd);
  return w != nullptr ? w->SetTimer(id, periodMs) : 0;
}

bool KillTimer(HWND hwnd, UINT_PTR id) {
  Window* w = Window::FromHandle(hwnd);
  return w != nullptr && w->KillTimer(id);
}

namespace detail {

void DispatchToWindow(const Msg& msg) {
  Window* w = Window::FromHandle(msg.hwnd);
  // A message is dropped when its window is unregistered or not created by the time it is
  // dispatched.
  if (w == nullptr || !w->IsCreated()) return;
  w->Dispatch(msg.message, msg.wParam, msg.lParam);
}

}  // namespace detail

}  // namespace platform::ui
