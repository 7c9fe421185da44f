#include "platform/ui/controls.h"

#include <algorithm>
#include <cstring>

#include "platform/ui/canvas.h"
#include "platform/ui/host.h"
#include "platform/ui/metrics.h"
#include "platform/ui/text.h"
#include "platform/win/codepage.h"

namespace platform::ui {
namespace {

std::string FoldAnsi(std::string_view utf8) {
  std::string s = win::Utf8ToAnsi(utf8);
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Colours a control asks for: first itself (the reflected request), then its parent; `fallback`
// fills when neither gives a brush.
Brush AskColours(Window& self, uint32_t request, Canvas& canvas, COLORREF fallback) {
  const auto w = reinterpret_cast<WPARAM>(&canvas);
  const auto l = reinterpret_cast<LPARAM>(self.hwnd());
  LRESULT r = self.Send(kReflectedMessageBase + request, w, l);
  Window* parent = self.Parent();
  if (r == 0 && parent != nullptr && self.IsCreated()) r = parent->Send(request, w, l);
  Brush b = BrushFromResult(r);
  if (b.kind == Brush::Kind::None) b = SolidBrush(fallback);
  return b;
}

std::u32string ToU32(std::string_view utf8) {
  const std::vector<char32_t> v = DecodeUtf8(utf8);
  return std::u32string(v.begin(), v.end());
}

std::string FromU32(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) out += EncodeUtf8(c);
  return out;
}

void PrepareText(Window& w, Canvas& canvas, COLORREF text, COLORREF back) {
  canvas.font = w.GetFont();
  canvas.textColour = w.ForeColour().value_or(text);
  canvas.bkColour = back;
  canvas.bkMode = OPAQUE;
}

// Sorted lists compare texts in the ANSI code page, letters without regard to case. A text is
// folded once when it enters a list; the list keeps that key beside it.
std::string SortKey(std::string_view utf8) { return FoldAnsi(utf8); }

int CompareKeys(std::string_view x, std::string_view y) {
  const int c = std::memcmp(x.data(), y.data(), std::min(x.size(), y.size()));
  if (c != 0) return c;
  return x.size() < y.size() ? -1 : x.size() > y.size() ? 1 : 0;
}

// Where a new item with `key` goes in items sorted by their keys: after every item it does not
// come before, so that items of equal keys keep the order they came in.
template <class Items>
int32_t SortedPosition(const Items& items, std::string_view key, bool descending = false) {
  const auto at =
      std::upper_bound(items.begin(), items.end(), key, [descending](std::string_view k, const auto& it) {
        const int c = CompareKeys(k, it.key);
        return descending ? c > 0 : c < 0;
      });
  return static_cast<int32_t>(at - items.begin());
}

template <class Items>
int32_t FindPrefix(const Items& items, int32_t start, std::string_view prefix, bool exact) {
  const auto n = static_cast<int32_t>(items.size());
  if (n == 0) return -1;
  const std::string key = SortKey(prefix);
  int32_t first = (start < 0 || start >= n) ? 0 : start + 1;
  for (int32_t step = 0; step < n; ++step) {
    const int32_t i = (first + step) % n;
    const std::string& k = items[static_cast<size_t>(i)].key;
    if (exact ? k == key : k.compare(0, key.size(), key) == 0) return i;
  }
  return -1;
}

}  // namespace

int CompareListText(std::string_view a, std::string_view b) { return CompareKeys(SortKey(a), SortKey(b)); }

// ---- ImageList ------------------------------------------------------------------------------

namespace {

Image FitTo(Size size, const Image& image) {
  if (image.Width() == size.cx && image.Height() == size.cy) return image;
  Image scaled(size.cx, size.cy);
  std::fill(scaled.Pixels().begin(), scaled.Pixels().end(), 0u);
  scaled.StretchNearest(image, scaled.Bounds());
  return scaled;
}

}  // namespace

int32_t ImageList::Add(const Image& image) {
  images_.push_back(FitTo(size_, image));
  return Count() - 1;
}

int32_t ImageList::Add(const Image& image, COLORREF maskColour) {
  Image copy = image;
  for (uint32_t& p : copy.Pixels()) {
    if ((p & 0x00FFFFFFu) == (maskColour & 0x00FFFFFFu)) p = 0;
  }
  return Add(copy);
}

bool ImageList::Replace(int32_t index, const Image& image) {
  if (index < 0 || index >= Count()) return false;
  images_[static_cast<size_t>(index)] = FitTo(size_, image);
  return true;
}

bool ImageList::Remove(int32_t index) {
  if (index < 0 || index >= Count()) return false;
  images_.erase(images_.begin() + index);
  return true;
}

const Image* ImageList::Get(int32_t index) const {
  if (index < 0 || index >= Count()) return nullptr;
  return &images_[static_cast<size_t>(index)];
}

void ImageList::Draw(Canvas& canvas, int32_t index, Point at, bool grey) const {
  const Image* img = Get(index);
  if (img == nullptr) return;
  if (grey) {
    canvas.DrawImage(img->Grey(), at);
  } else {
    canvas.DrawImage(*img, at);
  }
}

// ---- Static ---------------------------------------------------------------------------------

void Static::SetImage(std::optional<Image> image) {
  CheckThread("Static::SetImage");
  image_ = std::move(image);
  Invalidate();
}

LRESULT Static::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_LBUTTONDOWN:
      down_ = true;
      return 0;
    case WM_LBUTTONUP:
      if (down_) {
        down_ = false;
        if ((Style() & SS_NOTIFY) != 0) NotifyParent(STN_CLICKED);
      }
      return 0;
    default:
      return Window::WindowProc(message, wParam, lParam);
  }
}

void Static::PaintDefault(Canvas& canvas) {
  const Rect r = ClientRect();
  const uint32_t type = Style() & SS_TYPEMASK;
  if (type == SS_ETCHEDHORZ) {
    canvas.FillRect({0, 0, r.right, 1}, GetSysColor(COLOR_BTNSHADOW));
    canvas.FillRect({0, 1, r.right, 2}, GetSysColor(COLOR_BTNHIGHLIGHT));
    return;
  }
  PrepareText(*this, canvas, GetSysColor(IsEnabled() ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT),
              BackColour().value_or(GetSysColor(COLOR_BTNFACE)));
  Brush brush =
      AskColours(*this, WM_CTLCOLORSTATIC, canvas, BackColour().value_or(GetSysColor(COLOR_BTNFACE)));
  if ((ExStyle() & WS_EX_TRANSPARENT) != 0) brush = HollowBrush();
  canvas.FillRect(r, brush);
  if ((type == SS_ICON || type == SS_BITMAP) && image_) {
    canvas.DrawImage(*image_, {0, 0});
    return;
  }
  uint32_t flags = DT_LEFT;
  if (type == SS_CENTER) flags = DT_CENTER;
  if (type == SS_RIGHT) flags = DT_RIGHT;
  canvas.DrawText(Text(), r, flags);
}

// ---- Button ---------------------------------------------------------------------------------

bool Button::IsPushButton() const {
  const uint32_t t = ButtonType();
  return t == BS_PUSHBUTTON || t == BS_DEFPUSHBUTTON || t == BS_OWNERDRAW;
}

void Button::SetCheck(int32_t check) {
  CheckThread("Button::SetCheck");
  if (check_ == check) return;
  check_ = check;
  Invalidate();
}

void Button::SetImage(std::optional<Image> image) {
  CheckThread("Button::SetImage");
  image_ = std::move(image);
  Invalidate();
}

void Button::Clicked() {
  const uint32_t t = ButtonType();
  if (t == BS_AUTOCHECKBOX) {
    SetCheck(check_ == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
  } else if (t == BS_AUTORADIOBUTTON) {
    // Uncheck the other automatic radio buttons of this one's group.
    if (Window* parent = Parent(); parent != nullptr) {
      const std::vector<Window*>& sibs = parent->Children();
      const auto self = std::find(sibs.begin(), sibs.end(), this);
      auto first = self;
      while (first != sibs.begin() && ((*first)->Style() & WS_GROUP) == 0) --first;
      for (auto it = first; it != sibs.end(); ++it) {
        if (it != first && ((*it)->Style() & WS_GROUP) != 0) break;
        auto* b = dynamic_cast<Button*>(*it);
        if (b != nullptr && b != this && b->ButtonType() == BS_AUTORADIOBUTTON) b->SetCheck(BST_UNCHECKED);
      }
    }
    SetCheck(BST_CHECKED);
  }
  NotifyParent(BN_CLICKED);
}

LRESULT Button::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      pressed_ = true;
      Invalidate();
      if (ButtonType() != BS_GROUPBOX) SetFocus();
      return 0;
    case WM_LBUTTONUP:
      if (pressed_) {
        pressed_ = false;
        Invalidate();
        if (ButtonType() != BS_GROUPBOX) Clicked();
      }
      return 0;
    case WM_KEYDOWN:
      if (wParam == VK_SPACE && IsEnabled()) Clicked();
      return 0;
    case WM_MOUSEMOVE:
      if (!hot_) {
        hot_ = true;
        Invalidate();
      }
      return 0;
    case WM_MOUSELEAVE:
      if (hot_) {
        hot_ = false;
        Invalidate();
      }
      return 0;
    default:
      return Window::WindowProc(message, wParam, lParam);
  }
}

void Button::PaintDefault(Canvas& canvas) {
  const uint32_t t = ButtonType();
  if (t == BS_OWNERDRAW) return;
  const Rect r = ClientRect();
  const COLORREF face = BackColour().value_or(GetSysColor(COLOR_BTNFACE));
  PrepareText(*this, canvas, GetSysColor(COLOR_BTNTEXT), face);
  canvas.bkMode = TRANSPARENT;
  const COLORREF hi = GetSysColor(COLOR_BTNHIGHLIGHT);
  const COLORREF sh = GetSysColor(COLOR_BTNSHADOW);
  if (t == BS_GROUPBOX) {
    const int32_t half = MeasureFont(canvas.font).lineHeight / 2;
    canvas.Draw3dRect({0, half, r.right, r.bottom}, sh, hi);
    const Size s = canvas.TextExtent(Text());
    canvas.FillRect(Rect::FromSize(8, 0, s.cx + 4, s.cy), face);
    canvas.TextOut(10, 0, Text());
    return;
  }
  if (!IsPushButton()) {
    // Check and radio boxes ask their parent for colours as labels do.
    canvas.FillRect(r, AskColours(*this, WM_CTLCOLORSTATIC, canvas, face));
    const int32_t box = 13;
    const Rect b = Rect::FromSize(0, (r.Height() - box) / 2, box, box);
    canvas.FillRect(b, GetSysColor(COLOR_WINDOW));
    canvas.Draw3dRect(b, sh, hi);
    if (check_ == BST_CHECKED) {
      if (t == BS_RADIOBUTTON || t == BS_AUTORADIOBUTTON) {
        canvas.FillRect(b.Inflate(-4, -4), GetSysColor(COLOR_WINDOWTEXT));
      } else {
        canvas.Line({b.left + 3, b.top + 6}, {b.left + 6, b.top + 9}, GetSysColor(COLOR_WINDOWTEXT));
        canvas.Line({b.left + 6, b.top + 9}, {b.left + 11, b.top + 3}, GetSysColor(COLOR_WINDOWTEXT));
      }
    }
    const Rect tr{box + 4, 0, r.right, r.bottom};
    if (IsEnabled()) {
      canvas.DrawText(Text(), tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    } else {
      canvas.DrawTextEmbossed(Text(), tr, DT_LEFT | DT_VCENTER | DT_SINGLELINE, hi, sh);
    }
    return;
  }
  canvas.FillRect(r, face);
  if (pressed_) {
    canvas.Draw3dRect(r, GetSysColor(COLOR_3DDKSHADOW), hi);
    canvas.Draw3dRect(r.Inflate(-1, -1), sh, GetSysColor(COLOR_3DLIGHT));
  } else {
    canvas.Draw3dRect(r, hi, GetSysColor(COLOR_3DDKSHADOW));
    canvas.Draw3dRect(r.Inflate(-1, -1), GetSysColor(COLOR_3DLIGHT), sh);
  }
  if (t == BS_DEFPUSHBUTTON) canvas.FrameRect(r, GetSysColor(COLOR_WINDOWFRAME));
  const int32_t shift = pressed_ ? 1 : 0;
  Rect content = r.Inflate(-3, -3).Offset(shift, shift);
  if (image_) {
    const int32_t y = content.top + (content.Height() - image_->Height()) / 2;
    const int32_t x = Text().empty() ? content.left + (content.Width() - image_->Width()) / 2 : content.left;
    canvas.DrawImage(IsEnabled() ? *image_ : image_->Grey(), {x, y});
    if (!Text().empty()) content.left += image_->Width() + 3;
  }
  if (IsEnabled()) {
    canvas.DrawText(Text(), content, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  } else {
    canvas.DrawTextEmbossed(Text(), content, DT_CENTER | DT_VCENTER | DT_SINGLELINE, hi, sh);
  }
}

// ---- Edit -----------------------------------------------------------------------------------

std::string Edit::DisplayText() const {
  if ((Style() & ES_PASSWORD) == 0) return Text();
  return std::string(DecodeUtf8(Text()).size(), '*');
}

void Edit::SetSel(int32_t start, int32_t end) {
  CheckThread("Edit::SetSel");
  const auto len = static_cast<int32_t>(DecodeUtf8(Text()).size());
  if (end < 0 || end > len) end = len;
  if (start < 0) start = 0;
  if (start > len) start = len;
  if (start > end) std::swap(start, end);
  selStart_ = start;
  selEnd_ = end;
  Invalidate();
}

void Edit::SetMargins(int32_t left, int32_t right) {
  CheckThread("Edit::SetMargins");
  leftMargin_ = std::max(left, 0);
  rightMargin_ = std::max(right, 0);
  Invalidate();
}

void Edit::Insert(std::u32string text) {
  const uint32_t style = Style();
  for (char32_t& c : text) {
    if ((style & ES_UPPERCASE) != 0 && c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    if ((style & ES_LOWERCASE) != 0 && c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  }
  std::u32string cur = ToU32(Text());
  const auto len = static_cast<int32_t>(cur.size());
  const int32_t s = std::clamp(selStart_, 0, len);
  const int32_t e = std::clamp(selEnd_, s, len);
  if (limit_ > 0) {
    const int32_t room = limit_ - (len - (e - s));
    if (room <= 0) {
      text.clear();
    } else if (static_cast<int32_t>(text.size()) > room) {
      text.resize(static_cast<size_t>(room));
    }
  }
  if (text.empty() && s == e) return;
  cur.replace(static_cast<size_t>(s), static_cast<size_t>(e - s), text);
  const int32_t caret = s + static_cast<int32_t>(text.size());
  Window::DefWindowProc(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(FromU32(cur).c_str()));
  selStart_ = selEnd_ = caret;
  NotifyParent(EN_CHANGE);
}

void Edit::ReplaceSel(std::string_view text) {
  CheckThread("Edit::ReplaceSel");
  Insert(ToU32(text));
}

LRESULT Edit::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_SETTEXT: {
      const LRESULT r = Window::WindowProc(message, wParam, lParam);
      selStart_ = selEnd_ = 0;
      NotifyParent(EN_CHANGE);
      return r;
    }
    case WM_CHAR: {
      if (IsReadOnly() || !IsEnabled()) return 0;
      const auto c = static_cast<char32_t>(wParam);
      if (c == U'\b') {
        if (selStart_ == selEnd_ && selStart_ > 0) --selStart_;
        Insert(U"");
        return 0;
      }
      if (c < 0x20) return 0;
      if ((Style() & ES_NUMBER) != 0 && (c < U'0' || c > U'9')) {
        ++rejected_;
        return 0;
      }
      Insert(std::u32string(1, c));
      return 0;
    }
    case WM_LBUTTONDOWN:
      SetFocus();
      return 0;
    case WM_SETFOCUS:
      NotifyParent(EN_SETFOCUS);
      return 0;
    case WM_KILLFOCUS:
      NotifyParent(EN_KILLFOCUS);
      return 0;
    default:
      return Window::WindowProc(message, wParam, lParam);
  }
}

void Edit::PaintDefault(Canvas& canvas) {
  const Rect r = ClientRect();
  const bool plain = IsEnabled() && !IsReadOnly();
  const COLORREF back = BackColour().value_or(GetSysColor(plain ? COLOR_WINDOW : COLOR_BTNFACE));
  PrepareText(*this, canvas, GetSysColor(IsEnabled() ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT), back);
  const Brush brush = AskColours(*this, plain ? WM_CTLCOLOREDIT : WM_CTLCOLORSTATIC, canvas, back);
  canvas.FillRect(r, brush);
  if (brush.kind == Brush::Kind::Hollow) canvas.bkMode = TRANSPARENT;
  const std::string shown = DisplayText();
  uint32_t flags = DT_LEFT | DT_VCENTER | DT_SINGLELINE;
  if ((Style() & ES_CENTER) != 0) flags = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
  if ((Style() & ES_RIGHT) != 0) flags = DT_RIGHT | DT_VCENTER | DT_SINGLELINE;
  const Rect tr{r.left + leftMargin_, r.top, r.right - rightMargin_, r.bottom};
  canvas.DrawText(shown, tr, flags);
  if (HasFocus() && selStart_ < selEnd_ && (flags & (DT_CENTER | DT_RIGHT)) == 0) {
    const std::u32string all = ToU32(shown);
    const std::string before = FromU32(all.substr(0, static_cast<size_t>(selStart_)));
    const std::string sel =
        FromU32(all.substr(static_cast<size_t>(selStart_), static_cast<size_t>(selEnd_ - selStart_)));
    const int32_t x = tr.left + canvas.TextExtent(before).cx;
    const Size s = canvas.TextExtent(sel);
    const int32_t y = tr.top + (tr.Height() - s.cy) / 2;
    canvas.textColour = GetSysColor(COLOR_HIGHLIGHTTEXT);
    canvas.bkColour = GetSysColor(COLOR_HIGHLIGHT);
    canvas.bkMode = OPAQUE;
    canvas.TextOut(x, y, sel);
  }
}

// ---- ListControl ----------------------------------------------------------------------------

int32_t ListControl::Insert(int32_t at, std::string_view text, std::string key) {
  items_.insert(items_.begin() + at, ListEntry{std::string(text), 0, std::move(key)});
  if (cur_ >= at) ++cur_;
  Invalidate();
  return at;
}

int32_t ListControl::AddString(std::string_view text) {
  CheckThread("AddString");
  std::string key = SortKey(text);
  const int32_t at = (Style() & sortStyle_) != 0 ? SortedPosition(items_, key) : GetCount();
  return Insert(at, text, std::move(key));
}

int32_t ListControl::InsertString(int32_t index, std::string_view text) {
  CheckThread("InsertString");
  if (index < -1 || index > GetCount()) return -1;
  return Insert(index == -1 ? GetCount() : index, text, SortKey(text));
}

int32_t ListControl::DeleteString(int32_t index) {
  CheckThread("DeleteString");
  if (index < 0 || index >= GetCount()) return -1;
  items_.erase(items_.begin() + index);
  Invalidate();
  if (cur_ == index) {
    cur_ = -1;
    SelectionChanged();
  } else if (cur_ > index) {
    --cur_;
  }
  return GetCount();
}

void ListControl::ResetContent() {
  CheckThread("ResetContent");
  items_.clear();
  cur_ = -1;
  Invalidate();
  SelectionChanged();
}

std::string ListControl::GetItemText(int32_t index) const {
  if (index < 0 || index >= GetCount()) return {};
  return items_[static_cast<size_t>(index)].text;
}

intptr_t ListControl::GetItemData(int32_t index) const {
  if (index < 0 || index >= GetCount()) return -1;
  return items_[static_cast<size_t>(index)].data;
}

bool ListControl::SetItemData(int32_t index, intptr_t data) {
  if (index < 0 || index >= GetCount()) return false;
  items_[static_cast<size_t>(index)].data = data;
  return true;
}

int32_t ListControl::SetCurSel(int32_t index) {
  CheckThread("SetCurSel");
  cur_ = index >= 0 && index < GetCount() ? index : -1;
  Invalidate();
  SelectionChanged();
  return cur_;
}

int32_t ListControl::FindString(int32_t start, std::string_view prefix) const {
  return FindPrefix(items_, start, prefix, false);
}

int32_t ListControl::FindStringExact(int32_t start, std::string_view text) const {
  return FindPrefix(items_, start, text, true);
}

int32_t ListControl::SelectString(int32_t start, std::string_view prefix) {
  const int32_t i = FindString(start, prefix);
  if (i < 0) return -1;
  return SetCurSel(i);
}

// ---- ComboBox -------------------------------------------------------------------------------

void ComboBox::SelectionChanged() {
  const std::string text = GetItemText(GetCurSel());
  Window::DefWindowProc(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void ComboBox::Pick(int32_t index) {
  if (!IsCreated() || !IsShown() || !IsEnabled()) return;
  if (index < 0 || index >= GetCount()) return;
  SetCurSel(index);
  NotifyParent(CBN_SELCHANGE);
}

LRESULT ComboBox::WindowProc(uint32_t message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_LBUTTONDOWN) {
    SetFocus();
    return 0;
  }
  return Window::WindowProc(message, wParam, lParam);
}

void ComboBox::PaintDefault(Canvas& canvas) {
  const Rect full = ClientRect();
  const int32_t h = std::min(full.Height(), MeasureFont(GetFont()).lineHeight + 8);
  const Rect r{0, 0, full.right, h};
  const COLORREF back = BackColour().value_or(GetSysColor(IsEnabled() ? COLOR_WINDOW : COLOR_BTNFACE));
  PrepareText(*this, canvas, GetSysColor(IsEnabled() ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT), back);
  canvas.FillRect(r, AskColours(*this, WM_CTLCOLORLISTBOX, canvas, back));
  canvas.Draw3dRect(r, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
  const int32_t arrowW = GetSystemMetrics(SM_CXVSCROLL);
  const Rect arrow{r.right - arrowW - 1, 1, r.right - 1, r.bottom - 1};
  canvas.FillRect(arrow, GetSysColor(COLOR_BTNFACE));
  canvas.Draw3dRect(arrow, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
  const int32_t cx = arrow.left + arrow.Width() / 2;
  const int32_t cy = arrow.top + arrow.Height() / 2;
  for (int32_t k = 0; k < 4; ++k) canvas.FillRect({cx - 3 + k, cy - 2 + k, cx + 4 - k, cy - 1 + k}, 0);
  canvas.DrawText(GetItemText(GetCurSel()), Rect{3, 1, arrow.left - 1, r.bottom - 1},
                  DT_LEFT | DT_VCENTER | DT_SINGLELINE);
}

// ---- ListBox --------------------------------------------------------------------------------

void ListBox::Pick(int32_t index) {
  if (!IsCreated() || !IsShown() || !IsEnabled()) return;
  if (index < 0 || index >= GetCount()) return;
  SetFocus();
  SetCurSel(index);
  if ((Style() & LBS_NOTIFY) != 0) NotifyParent(LBN_SELCHANGE);
}

void ListBox::DoubleClickItem(int32_t index) {
  Pick(index);
  if (IsCreated() && GetCurSel() == index && (Style() & LBS_NOTIFY) != 0) NotifyParent(LBN_DBLCLK);
}

int32_t ListBox::ItemHeight() const { return MeasureFont(GetFont()).lineHeight + 2; }

void ListBox::PaintDefault(Canvas& canvas) {
  const Rect r = ClientRect();
  const COLORREF back = BackColour().value_or(GetSysColor(COLOR_WINDOW));
  PrepareText(*this, canvas, GetSysColor(IsEnabled() ? COLOR_WINDOWTEXT : COLOR_GRAYTEXT), back);
  canvas.FillRect(r, AskColours(*this, WM_CTLCOLORLISTBOX, canvas, back));
  canvas.bkMode = TRANSPARENT;
  const int32_t h = ItemHeight();
  const COLORREF text = canvas.textColour;
  for (int32_t i = 0; i < GetCount(); ++i) {
    const Rect row{0, i * h, r.right, (i + 1) * h};
    if (row.top >= r.bottom) break;
    canvas.textColour = text;
    if (i == GetCurSel()) {
      canvas.FillRect(row, GetSysColor(COLOR_HIGHLIGHT));
      canvas.textColour = GetSysColor(COLOR_HIGHLIGHTTEXT);
    }
    canvas.DrawText(GetItemText(i), row.Inflate(-2, 0), DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  }
}

// ---- ListView -------------------------------------------------------------------------------

int32_t ListView::InsertColumn(int32_t index, std::string_view text, int32_t format, int32_t width) {
  CheckThread("ListView::InsertColumn");
  if (index < 0) return -1;
  const int32_t at = std::min(index, ColumnCount());
  columns_.insert(columns_.begin() + at, ListViewColumn{std::string(text), std::max(width, 0), format});
  // Sub-items follow their columns; the item's own text stays in column 0.
  if (at > 0) {
    for (Item& it : items_) {
      if (static_cast<int32_t>(it.texts.size()) > at) it.texts.insert(it.texts.begin() + at, std::string());
    }
  }
  Invalidate();
  return at;
}

bool ListView::DeleteColumn(int32_t index) {
  CheckThread("ListView::DeleteColumn");
  if (index < 0 || index >= ColumnCount()) return false;
  columns_.erase(columns_.begin() + index);
  for (Item& it : items_) {
    if (index > 0 && static_cast<int32_t>(it.texts.size()) > index) it.texts.erase(it.texts.begin() + index);
  }
  Invalidate();
  return true;
}

const ListViewColumn* ListView::Column(int32_t index) const {
  if (index < 0 || index >= ColumnCount()) return nullptr;
  return &columns_[static_cast<size_t>(index)];
}

int32_t ListView::GetColumnWidth(int32_t index) const {
  const ListViewColumn* c = Column(index);
  return c != nullptr ? c->width : 0;
}

bool ListView::SetColumnWidth(int32_t index, int32_t width) {
  CheckThread("ListView::SetColumnWidth");
  if (index < 0 || index >= ColumnCount()) return false;
  columns_[static_cast<size_t>(index)].width = std::max(width, 0);
  Invalidate();
  return true;
}

int32_t ListView::InsertItem(int32_t index, std::string_view text, int32_t image) {
  CheckThread("ListView::InsertItem");
  if (index < 0) return -1;
  int32_t at = std::min(index, ItemCount());
  Item item;
  item.key = SortKey(text);
  const uint32_t style = Style();
  if ((style & (LVS_SORTASCENDING | LVS_SORTDESCENDING)) != 0) {
    at = SortedPosition(items_, item.key, (style & LVS_SORTDESCENDING) != 0);
  }
  item.texts.push_back(std::string(text));
  item.image = image;
  items_.insert(items_.begin() + at, std::move(item));
  Invalidate();
  return at;
}

bool ListView::DeleteItem(int32_t index) {
  CheckThread("ListView::DeleteItem");
  if (index < 0 || index >= ItemCount()) return false;
  items_.erase(items_.begin() + index);
  Invalidate();
  return true;
}

void ListView::DeleteAllItems() {
  CheckThread("ListView::DeleteAllItems");
  items_.clear();
  Invalidate();
}

bool ListView::SetItemText(int32_t index, int32_t subItem, std::string_view text) {
  CheckThread("ListView::SetItemText");
  if (index < 0 || index >= ItemCount() || subItem < 0) return false;
  if (subItem > 0 && subItem >= ColumnCount()) return false;
  Item& it = items_[static_cast<size_t>(index)];
  if (static_cast<int32_t>(it.texts.size()) <= subItem) it.texts.resize(static_cast<size_t>(subItem) + 1);
  it.texts[static_cast<size_t>(subItem)] = std::string(text);
  if (subItem == 0) it.key = SortKey(text);
  Invalidate();
  return true;
}

std::string ListView::GetItemText(int32_t index, int32_t subItem) const {
  if (index < 0 || index >= ItemCount() || subItem < 0) return {};
  const Item& it = items_[static_cast<size_t>(index)];
  if (subItem >= static_cast<int32_t>(it.texts.size())) return {};
  return it.texts[static_cast<size_t>(subItem)];
}

bool ListView::SetItemData(int32_t index, intptr_t data) {
  if (index < 0 || index >= ItemCount()) return false;
  items_[static_cast<size_t>(index)].data = data;
  return true;
}

intptr_t ListView::GetItemData(int32_t index) const {
  if (index < 0 || index >= ItemCount()) return 0;
  return items_[static_cast<size_t>(index)].data;
}

int32_t ListView::FindItemByData(intptr_t data) const {
  for (int32_t i = 0; i < ItemCount(); ++i) {
    if (items_[static_cast<size_t>(i)].data == data) return i;
  }
  return -1;
}

bool ListView::SetItemImage(int32_t index, int32_t image) {
  CheckThread("ListView::SetItemImage");
  if (index < 0 || index >= ItemCount()) return false;
  items_[static_cast<size_t>(index)].image = image;
  Invalidate();
  return true;
}

int32_t ListView::GetItemImage(int32_t index) const {
  if (index < 0 || index >= ItemCount()) return -1;
  return items_[static_cast<size_t>(index)].image;
}

int32_t ListView::GetNextSelected(int32_t after) const {
  for (int32_t i = std::max(after + 1, 0); i < ItemCount(); ++i) {
    if (items_[static_cast<size_t>(i)].selected) return i;
  }
  return -1;
}

bool ListView::IsItemSelected(int32_t index) const {
  return index >= 0 && index < ItemCount() && items_[static_cast<size_t>(index)].selected;
}

void ListView::NotifyChanged(int32_t index, bool oldSelected) {
  NMLISTVIEW nm;
  nm.hdr.code = LVN_ITEMCHANGED;
  nm.iItem = index;
  nm.uOldState = oldSelected ? LVIS_SELECTED : 0;
  nm.uNewState = oldSelected ? 0 : LVIS_SELECTED;
  nm.lParam = GetItemData(index);
  NotifyParent(nm.hdr);
}

bool ListView::SetItemSelected(int32_t index, bool selected) {
  CheckThread("ListView::SetItemSelected");
  if (index < 0 || index >= ItemCount()) return false;
  if (selected && (Style() & LVS_SINGLESEL) != 0) {
    for (int32_t i = 0; i < ItemCount(); ++i) {
      if (i != index && items_[static_cast<size_t>(i)].selected) {
        items_[static_cast<size_t>(i)].selected = false;
        NotifyChanged(i, true);
        if (!IsCreated() || index >= ItemCount()) return false;
      }
    }
  }
  Item& it = items_[static_cast<size_t>(index)];
  if (it.selected != selected) {
    it.selected = selected;
    Invalidate();
    NotifyChanged(index, !selected);
  }
  return true;
}

void ListView::SetExtendedStyle(uint32_t style) {
  CheckThread("ListView::SetExtendedStyle");
  exStyleLv_ = style;
  Invalidate();
}

void ListView::SetImageList(const ImageList* images) {
  CheckThread("ListView::SetImageList");
  images_ = images;
  Invalidate();
}

int32_t ListView::HeaderHeight() const {
  return (Style() & LVS_REPORT) != 0 ? MeasureFont(GetFont()).lineHeight + 6 : 0;
}

int32_t ListView::RowHeight() const {
  int32_t h = MeasureFont(GetFont()).lineHeight + 3;
  if (images_ != nullptr) h = std::max(h, images_->ImageSize().cy + 1);
  return h;
}

Rect ListView::ItemRect(int32_t index) const {
  const int32_t top = HeaderHeight() + index * RowHeight();
  return {0, top, ClientRect().right, top + RowHeight()};
}

void ListView::ClickItem(int32_t index) {
  if (!IsCreated() || !IsShown() || !IsEnabled()) return;
  MessageLoop::DispatchScope scope(loop());
  SetFocus();
  if (index >= 0 && index < ItemCount()) {
    SetItemSelected(index, true);
  } else if ((Style() & LVS_SINGLESEL) != 0) {
    for (int32_t i = 0; i < ItemCount() && IsCreated(); ++i) SetItemSelected(i, false);
    index = -1;
  }
  if (!IsCreated()) return;
  NMITEMACTIVATE nm;
  nm.hdr.code = NM_CLICK;
  nm.iItem = index;
  NotifyParent(nm.hdr);
}

void ListView::DoubleClickItem(int32_t index) {
  if (!IsCreated() || !IsShown() || !IsEnabled()) return;
  MessageLoop::DispatchScope scope(loop());
  ClickItem(index);
  if (!IsCreated()) return;
  NMITEMACTIVATE nm;
  nm.hdr.code = NM_DBLCLK;
  nm.iItem = index >= 0 && index < ItemCount() ? index : -1;
  NotifyParent(nm.hdr);
}

void ListView::PaintDefault(Canvas& canvas) {
  const Rect r = ClientRect();
  const COLORREF back = BackColour().value_or(GetSysColor(COLOR_WINDOW));
  PrepareText(*this, canvas, GetSysColor(COLOR_WINDOWTEXT), back);
  canvas.FillRect(r, back);
  canvas.bkMode = TRANSPARENT;
  const int32_t header = HeaderHeight();
  int32_t x = 0;
  for (const ListViewColumn& c : columns_) {
    const Rect cell{x, 0, x + c.width, header};
    canvas.FillRect(cell, GetSysColor(COLOR_BTNFACE));
    canvas.Draw3dRect(cell, GetSysColor(COLOR_BTNHIGHLIGHT), GetSysColor(COLOR_BTNSHADOW));
    canvas.DrawText(c.text, cell.Inflate(-4, 0), DT_LEFT | DT_VCENTER | DT_SINGLELINE);
    x += c.width;
  }
  NMLVCUSTOMDRAW cd;
  cd.nmcd.hdr.code = NM_CUSTOMDRAW;
  cd.nmcd.dwDrawStage = CDDS_PREPAINT;
  cd.nmcd.hdc = &canvas;
  cd.nmcd.rc = r;
  const LRESULT pre = NotifyParent(cd.nmcd.hdr);
  const bool gridLines = (exStyleLv_ & LVS_EX_GRIDLINES) != 0;
  const bool fullRow = (exStyleLv_ & LVS_EX_FULLROWSELECT) != 0;
  const bool showSel = HasFocus() || (Style() & LVS_SHOWSELALWAYS) != 0;
  for (int32_t i = 0; i < ItemCount() && IsCreated(); ++i) {
    const Rect row = ItemRect(i);
    if (row.top >= r.bottom) break;
    const Item& it = items_[static_cast<size_t>(i)];
    COLORREF text = GetSysColor(COLOR_WINDOWTEXT);
    COLORREF bk = back;
    if ((pre & CDRF_NOTIFYITEMDRAW) != 0) {
      NMLVCUSTOMDRAW item;
      item.nmcd.hdr.code = NM_CUSTOMDRAW;
      item.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
      item.nmcd.hdc = &canvas;
      item.nmcd.rc = row;
      item.nmcd.dwItemSpec = static_cast<UINT_PTR>(i);
      item.nmcd.uItemState = it.selected ? LVIS_SELECTED : 0;
      item.nmcd.lItemlParam = it.data;
      item.clrText = text;
      item.clrTextBk = bk;
      NotifyParent(item.nmcd.hdr);
      text = item.clrText;
      bk = item.clrTextBk;
    }
    const bool highlight = it.selected && showSel;
    const int32_t firstWidth = columns_.empty() ? r.right : columns_[0].width;
    canvas.FillRect(row, bk);
    if (highlight)
      canvas.FillRect(fullRow ? row : Rect{0, row.top, firstWidth, row.bottom}, GetSysColor(COLOR_HIGHLIGHT));
    int32_t cx = 0;
    const int32_t columns = std::max(ColumnCount(), 1);
    for (int32_t c = 0; c < columns; ++c) {
      const int32_t w = columns_.empty() ? r.right : columns_[static_cast<size_t>(c)].width;
      Rect cell{cx + 2, row.top, cx + w - 2, row.bottom};
      if (c == 0 && images_ != nullptr && it.image >= 0) {
        const Size is = images_->ImageSize();
        Canvas cellCanvas = canvas.Child(Rect{cx, row.top, cx + w, row.bottom});
        images_->Draw(cellCanvas, it.image, {2, (row.Height() - is.cy) / 2});
        cell.left += is.cx + 2;
      }
      canvas.textColour = highlight && (fullRow || c == 0) ? GetSysColor(COLOR_HIGHLIGHTTEXT) : text;
      canvas.DrawText(
          c < static_cast<int32_t>(it.texts.size()) ? it.texts[static_cast<size_t>(c)] : std::string(), cell,
          DT_LEFT | DT_VCENTER | DT_SINGLELINE);
      cx += w;
    }
    if (gridLines)
      canvas.FillRect({0, row.bottom - 1, std::max(cx, 0), row.bottom}, GetSysColor(COLOR_3DLIGHT));
  }
  if (gridLines) {
    int32_t gx = 0;
    const int32_t bottom = header + ItemCount() * RowHeight();
    for (const ListViewColumn& c : columns_) {
      gx += c.width;
      canvas.FillRect({gx - 1, header, gx, std::min(bottom, r.bottom)}, GetSysColor(COLOR_3DLIGHT));
    }
  }
}

// ---- TabControl -----------------------------------------------------------------------------

int32_t TabControl::InsertItem(int32_t index, std::string_view text, int32_t image) {
  CheckThread("TabControl::InsertItem");
  if (index < 0) return -1;
  const int32_t at = std::min(index, ItemCount());
  items_.insert(items_.begin() + at, TabItem{std::string(text), image});
  if (cur_ < 0) {
    cur_ = 0;
  } else if (cur_ >= at) {
    ++cur_;
  }
  Invalidate();
  return at;
}

bool TabControl::DeleteItem(int32_t index) {
  CheckThread("TabControl::DeleteItem");
  if (index < 0 || index >= ItemCount()) return false;
  items_.erase(items_.begin() + index);
  if (cur_ == index) {
    cur_ = -1;
  } else if (cur_ > index) {
    --cur_;
  }
  Invalidate();
  return true;
}

void TabControl::DeleteAllItems() {
  CheckThread("TabControl::DeleteAllItems");
  items_.clear();
  cur_ = -1;
  Invalidate();
}

const TabItem* TabControl::GetItem(int32_t index) const {
  if (index < 0 || index >= ItemCount()) return nullptr;
  return &items_[static_cast<size_t>(index)];
}

bool TabControl::SetItemText(int32_t index, std::string_view text) {
  CheckThread("TabControl::SetItemText");
  if (index < 0 || index >= ItemCount()) return false;
  items_[static_cast<size_t>(index)].text = std::string(text);
  Invalidate();
  return true;
}

bool TabControl::SetItemImage(int32_t index, int32_t image) {
  CheckThread("TabControl::SetItemImage");
  if (index < 0 || index >= ItemCount()) return false;
  items_[static_cast<size_t>(index)].image = image;
  Invalidate();
  return true;
}

int32_t TabControl::SetCurSel(int32_t index) {
  CheckThread("TabControl::SetCurSel");
  if (index < 0 || index >= ItemCount()) return -1;
  const int32_t old = cur_;
  cur_ = index;
  Invalidate();
  return old;
}

void TabControl::SetImageList(const ImageList* images) {
  CheckThread("TabControl::SetImageList");
  images_ = images;
  Invalidate();
}

int32_t TabControl::StripHeight() const {
  int32_t h = MeasureFont(GetFont()).lineHeight + 8;
  if (images_ != nullptr) h = std::max(h, images_->ImageSize().cy + 6);
  return h;
}

Rect TabControl::ItemRect(int32_t index) const {
  if (index < 0 || index >= ItemCount()) return {};
  const Font f = GetFont();
  const int32_t space = MeasureText(f, " ").cx;
  int32_t x = 2;
  for (int32_t i = 0;; ++i) {
    const TabItem& it = items_[static_cast<size_t>(i)];
    int32_t w = MeasureText(f, it.text).cx + 12;
    if (images_ != nullptr && it.image >= 0) w += images_->ImageSize().cx + space;
    if (i == index) return {x, 2, x + w, StripHeight()};
    x += w;
  }
}

Rect TabControl::DisplayRect() const {
  const Rect c = ClientRect();
  return {c.left + 4, StripHeight() + 4, c.right - 4, c.bottom - 4};
}

void TabControl::ClickTab(int32_t index) {
  if (!IsCreated() || !IsShown() || !IsEnabled()) return;
  if (index < 0 || index >= ItemCount() || index == cur_) return;
  MessageLoop::DispatchScope scope(loop());
  NMHDR changing;
  changing.code = TCN_SELCHANGING;
  if (NotifyParent(changing) != 0 || !IsCreated()) return;
  SetCurSel(index);
  NMHDR changed;
  changed.code = TCN_SELCHANGE;
  NotifyParent(changed);
}

void TabControl::PaintDefault(Canvas& canvas) {
  const Rect c = ClientRect();
  PrepareText(*this, canvas, GetSysColor(COLOR_BTNTEXT), GetSysColor(COLOR_BTNFACE));
  canvas.bkMode = TRANSPARENT;
  const COLORREF hi = GetSysColor(COLOR_BTNHIGHLIGHT);
  const COLORREF sh = GetSysColor(COLOR_BTNSHADOW);
  canvas.Draw3dRect({c.left, StripHeight(), c.right, c.bottom}, hi, sh);
  for (int32_t i = 0; i < ItemCount(); ++i) {
    Rect r = ItemRect(i);
    if (i == cur_) r = Rect{r.left - 2, r.top - 2, r.right + 2, r.bottom + 1};
    canvas.FillRect(r, GetSysColor(COLOR_BTNFACE));
    canvas.Draw3dRect(r, hi, sh);
    Rect tr = r;
    const TabItem& it = items_[static_cast<size_t>(i)];
    if (images_ != nullptr && it.image >= 0) {
      const int32_t space = canvas.TextExtent(" ").cx;
      images_->Draw(canvas, it.image, {tr.left + space, tr.top + 2});
      tr.left += space + images_->ImageSize().cx;
    }
    canvas.DrawText(it.text, tr, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
  }
}

// ---- Toolbar --------------------------------------------------------------------------------

int32_t Toolbar::AddButton(ToolbarButton button) {
  CheckThread("Toolbar::AddButton");
  if (button.commandId == 0) button.commandId = ButtonCount() + 1;
  buttons_.push_back(std::move(button));
  Invalidate();
  return ButtonCount() - 1;
}

ToolbarButton& Toolbar::ButtonAt(int32_t index) { return buttons_.at(static_cast<size_t>(index)); }

const ToolbarButton& Toolbar::ButtonAt(int32_t index) const {
  return buttons_.at(static_cast<size_t>(index));
}

int32_t Toolbar::FindKey(std::string_view key) const {
  for (int32_t i = 0; i < ButtonCount(); ++i) {
    if (buttons_[static_cast<size_t>(i)].key == key) return i;
  }
  return -1;
}

void Toolbar::SetImageList(const ImageList* images) {
  CheckThread("Toolbar::SetImageList");
  images_ = images;
  Invalidate();
}

void Toolbar::SetButtonSize(Size size) {
  CheckThread("Toolbar::SetButtonSize");
  buttonSize_ = size;
  Invalidate();
}

Rect Toolbar::ButtonRect(int32_t index) const {
  if (index < 0 || index >= ButtonCount()) return {};
  int32_t x = 0;
  for (int32_t i = 0; i < index; ++i) {
    const ToolbarButton& b = buttons_[static_cast<size_t>(i)];
    if (!b.visible) continue;
    x += b.separator ? 8 : buttonSize_.cx;
  }
  const ToolbarButton& b = buttons_[static_cast<size_t>(index)];
  if (!b.visible) return {};
  return Rect::FromSize(x, 0, b.separator ? 8 : buttonSize_.cx, buttonSize_.cy);
}

bool Toolbar::ClickButton(int32_t index) {
  if (!IsCreated() || !IsShown() || !IsEnabled()) return false;
  if (index < 0 || index >= ButtonCount()) return false;
  const ToolbarButton& b = buttons_[static_cast<size_t>(index)];
  if (!b.enabled || !b.visible || b.separator) return false;
  if (Parent() != nullptr) {
    Parent()->Send(WM_COMMAND, MakeWParam(static_cast<uint16_t>(b.commandId), BN_CLICKED),
                   reinterpret_cast<LPARAM>(hwnd()));
  }
  return true;
}

void Toolbar::PaintDefault(Canvas& canvas) {
  PrepareText(*this, canvas, GetSysColor(COLOR_BTNTEXT), GetSysColor(COLOR_BTNFACE));
  canvas.bkMode = TRANSPARENT;
  const bool barEnabled = IsEnabled();
  for (int32_t i = 0; i < ButtonCount(); ++i) {
    const ToolbarButton& b = buttons_[static_cast<size_t>(i)];
    const Rect r = ButtonRect(i);
    if (r.Empty()) continue;
    if (b.separator) {
      canvas.FillRect({r.left + 3, r.top + 2, r.left + 4, r.bottom - 2}, GetSysColor(COLOR_BTNSHADOW));
      canvas.FillRect({r.left + 4, r.top + 2, r.left + 5, r.bottom - 2}, GetSysColor(COLOR_BTNHIGHLIGHT));
      continue;
    }
    const bool enabled = barEnabled && b.enabled;
    int32_t textTop = r.top + 2;
    if (images_ != nullptr && b.image >= 0) {
      const Size is = images_->ImageSize();
      images_->Draw(canvas, b.image, {r.left + (r.Width() - is.cx) / 2, r.top + 3}, !enabled);
      textTop = r.top + 3 + is.cy + 1;
    }
    canvas.textColour = GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT);
    canvas.DrawText(b.caption, {r.left, textTop, r.right, r.bottom}, DT_CENTER | DT_SINGLELINE);
  }
}

// ---- PopupMenu ------------------------------------------------------------------------------

MenuItem* PopupMenu::Find(int32_t id) {
  for (MenuItem& m : items) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

int32_t PopupMenu::Track(HWND owner, Point screen) {
  const int32_t chosen = CurrentHost().TrackPopupMenu(*this, owner, screen);
  const MenuItem* m = Find(chosen);
  if (m == nullptr || !m->enabled || !m->visible || m->separator) return 0;
  return chosen;
}

}  // namespace platform::ui
