/*
 * Runs the dial/transfer/conference dialog. OnInitDialog titles it from the mode, lays three list
 * views over the same tab area, fills the extension list from the telephony session and the inner
 * and outer lists from the phone-book database, and shows only the extension list. Clicking a row
 * copies its number into the edit, editing enables OK, and OK or a double-click stores the edit's
 * text in number_ as ANSI before ending with IDOK. Tab changes show the matching list and enable
 * Refresh only on the extension tab, where it enumerates the lines again; the books are read only
 * once.
 */
#include "DlgOutgoing.h"

#include "AdoDatabase.h"
#include "AppMessage.h"
#include "DlgMain.h"
#include "FlatEdit.h"
#include "Resources.h"
#include "TabCtrlEx.h"
#include "TextTrim.h"
#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/win/codepage.h"

namespace agentcontrol {

namespace {

constexpr int32_t kPhysicalExtension = 1;
constexpr char kNoDatabase[] = "无法打开电话簿数据库！";
constexpr char kNoQuery[] = "无法查询电话簿！";

// A text property of a line in the ANSI code page; empty when it cannot be read.
template <class Getter>
std::string LineText(IALine* line, Getter getter) {
  // The BSTR starts null, and SysFreeString does nothing with null, so a getter that fails without
  // setting it frees nothing.
  BSTR text = nullptr;
  std::string out;
  if (SUCCEEDED((line->*getter)(&text))) out = com::BstrToAnsi(text);
  SysFreeString(text);
  return out;
}

std::string Utf8(const std::string& ansi) { return platform::win::AnsiToUtf8(ansi); }

}  // namespace

// OK starts disabled and untitled; OnInitDialog gives it the mode's title. The three lists share
// one style and are moved onto the tab area at init whenever the tab control exists.
ui::DialogTemplate CDlgOutgoing::Template() {
  using ui::DialogItem;
  constexpr uint32_t kList = ui::LVS_REPORT | ui::LVS_SINGLESEL | ui::LVS_SHOWSELALWAYS | ui::LVS_SORTASCENDING |
                             ui::LVS_NOSORTHEADER;
  ui::DialogTemplate t;
  t.caption = "呼出、转接、会议";
  t.du = {334, 257};
  t.items = {
      DialogItem::Make(-1, ui::kStaticClass, "呼出号码：", 12, 16, 41, 8),
      DialogItem::Make(kNumber, ui::kEditClass, "", 54, 16, 127, 12, ui::ES_AUTOHSCROLL),
      DialogItem::Make(ui::IDOK, ui::kButtonClass, "", 186, 13, 60, 14, ui::BS_DEFPUSHBUTTON | ui::WS_DISABLED),
      DialogItem::Make(kTabs, ui::kTabControlClass, "", 12, 36, 234, 192, 0, ui::WS_EX_CLIENTEDGE),
      DialogItem::Make(kExtensions, ui::kListViewClass, "", 258, 102, 66, 36, kList),
      DialogItem::Make(kInner, ui::kListViewClass, "", 258, 144, 66, 36, kList),
      DialogItem::Make(kOuter, ui::kListViewClass, "", 258, 186, 66, 36, kList),
      DialogItem::Make(kHint, ui::kStaticClass, "", 12, 240, 234, 8),
      DialogItem::Make(ui::IDCANCEL, ui::kButtonClass, "退出", 262, 13, 60, 14),
      DialogItem::Make(kRefresh, ui::kButtonClass, "刷新", 262, 36, 60, 14),
  };
  return t;
}

std::string CDlgOutgoing::TitleOf(int32_t mode) {
  switch (mode) {
    case kDial: return "呼出";
    case kTransfer: return "转接";
    case kConference: return "会议";
    case kConsult: return "转接/会议";
    default: return {};
  }
}

// main_ may be null: the lists then stay empty and the book lists get the default columns.
CDlgOutgoing::CDlgOutgoing(int32_t mode, CDlgMain* main) : SkinDialog(Template(), kClass), mode_(mode), main_(main) {}

CDlgOutgoing::~CDlgOutgoing() { Destroy(); }

std::unique_ptr<ui::Window> CDlgOutgoing::MakeControl(const ui::DialogItem& item) {
  if (item.id == kNumber) return std::make_unique<CFlatEdit>();
  if (item.id == kTabs) return std::make_unique<CTabCtrlEx>();
  if (item.className == ui::kButtonClass) return std::make_unique<SkinButton>();
  return nullptr;
}

bool CDlgOutgoing::OnInitDialog() {
  if (auto* edit = ItemAs<CFlatEdit>(kNumber)) {
    edit->SetColours(kSkinBackground, kFlatEditHot);
    edit->SetTransparent(true, false);
    edit->SetMargins(2);
    edit->EnableOwnText();
  }
  const std::string title = TitleOf(mode_);
  SetText(title);
  if (Window* ok = Item(ui::IDOK)) ok->SetText(title);
  if (Window* hint = Item(kHint)) hint->SetText("提示：双击电话号码或点击“" + title + "”按钮即可。");

  auto* tabs = ItemAs<CTabCtrlEx>(kTabs);
  ui::Rect area;
  if (tabs != nullptr) {
    tabs->SetTextColours(ui::RGB(0, 0, 255), ui::RGB(0, 0, 0));
    tabs->SetBkColours(ui::RGB(255, 255, 225), kSkinBackground, kSkinBackground);
    tabs->InsertItem(0, "分机");
    tabs->InsertItem(1, "企业内");
    tabs->InsertItem(2, "企业外");
    // The tab's client area in this dialog's client coordinates, less the tab strip.
    const ui::Rect client = tabs->ClientRect();
    const ui::Point topLeft = ScreenToClient(tabs->ClientToScreen({client.left, client.top}));
    area = ui::Rect::FromSize(topLeft.x, topLeft.y, client.Width(), client.Height());
    // Example: a tab client area at (10,40) sized 300×200 gives list bounds (12,62)-(308,238), a
    // 2-pixel margin all round plus 20 at the top for the strip.
    area = {area.left + 2, area.top + 2 + 20, area.right - 2, area.bottom - 2};
  }
  for (int32_t id : {kExtensions, kInner, kOuter}) {
    if (ui::ListView* list = List(id)) {
      if (tabs != nullptr) list->Move(area);
      list->SetExtendedStyle(ui::LVS_EX_GRIDLINES | ui::LVS_EX_FULLROWSELECT);
    }
  }

  const ui::ResourceTable& res = AgentResources();
  // Image 0 is the free icon and 1 the busy one, as FillExtensions uses them; a failed load shifts
  // the later index.
  for (int32_t icon : {kFreeIcon, kBusyIcon}) {
    if (auto image = res.LoadIcon(icon)) images_.Add(*image);
  }
  if (ui::ListView* list = List(kExtensions)) {
    list->SetImageList(&images_);
    list->InsertColumn(0, "分机号", ui::LVCFMT_LEFT, 80);
    list->InsertColumn(1, "分机名称", ui::LVCFMT_LEFT, 120);
    list->InsertColumn(2, "线路状态", ui::LVCFMT_LEFT, 0);
    list->SetColumnWidth(2, GetLastColumnFitWidth(list, 0));
  }
  // A static empty book gives the references something to bind to when main_ is null; BookColumns
  // then uses the default layout and FillBook returns at once.
  static const PhoneBook kNoBook;
  const PhoneBook& inner = main_ != nullptr ? main_->Book(true) : kNoBook;
  const PhoneBook& outer = main_ != nullptr ? main_->Book(false) : kNoBook;
  if (ui::ListView* list = List(kInner)) BookColumns(*list, inner);
  if (ui::ListView* list = List(kOuter)) BookColumns(*list, outer);

  if (auto* ok = ItemAs<SkinButton>(ui::IDOK)) ApplyDialogButtonStyle(*ok, 217);
  if (auto* exit = ItemAs<SkinButton>(ui::IDCANCEL)) ApplyDialogButtonStyle(*exit, 231);
  if (auto* refresh = ItemAs<SkinButton>(kRefresh)) ApplyDialogButtonStyle(*refresh, 243);

  FillExtensions();
  if (ui::ListView* list = List(kInner)) FillBook(inner, *list);
  if (ui::ListView* list = List(kOuter)) FillBook(outer, *list);

  // Only the extension list is shown, matching the first tab; OK starts enabled only if that list
  // already has a selected row.
  for (int32_t id : {kInner, kOuter}) {
    if (Window* list = Item(id)) list->Show(false);
  }
  if (Window* list = Item(kExtensions)) list->Show(true);
  const ui::ListView* extensions = List(kExtensions);
  EnableItem(ui::IDOK, extensions != nullptr && extensions->GetNextSelected() >= 0);
  EnableItem(kRefresh, true);
  return true;
}

// Without titles a fixed three-column layout is used. Otherwise there is one column per title,
// using book.widths only when it has exactly one width per title; else the client width is split
// evenly and the last column is fitted. Example: 3 titles, width 300, no widths gives 100, 100,
// then a fitted last column.
void CDlgOutgoing::BookColumns(ui::ListView& list, const PhoneBook& book) {
  const auto count = static_cast<int32_t>(book.titles.size());
  if (count == 0) {
    list.InsertColumn(0, "单位/联系人", ui::LVCFMT_LEFT, 120);
    list.InsertColumn(1, "说明", ui::LVCFMT_LEFT, 120);
    list.InsertColumn(2, "电话号码", ui::LVCFMT_LEFT, 0);
    list.SetColumnWidth(2, GetLastColumnFitWidth(&list, 0));
    return;
  }
  const bool widths = book.widths.size() == book.titles.size();
  const int32_t even = list.ClientRect().Width() / count;
  for (int32_t i = 0; i < count; ++i) {
    const bool last = i == count - 1;
    const int32_t width = widths ? book.widths[static_cast<size_t>(i)] : last ? 0 : even;
    list.InsertColumn(i, Utf8(book.titles[static_cast<size_t>(i)]), ui::LVCFMT_LEFT, width);
  }
  if (!widths) list.SetColumnWidth(count - 1, GetLastColumnFitWidth(&list, 0));
}

// Clears the list, then walks the session's lines one at a time, skipping the agent's own pad. For
// each line, info is fetched by pad before its number, name and state are read. Three state values
// count as free (icon 0); the rest get icon 1.
void CDlgOutgoing::FillExtensions() {
  ui::ListView* list = List(kExtensions);
  if (list == nullptr) return;
  list->DeleteAllItems();
  IASession* session = main_ != nullptr ? main_->Session() : nullptr;
  if (session == nullptr) return;
  com::ComPtr<IEnumLine> lines;
  if (FAILED(session->EnumLine(com::Variant(kPhysicalExtension).Get(), lines.GetAddressOf())) || !lines) return;
  const int32_t ownPad = main_->OwnPad();
  for (;;) {
    com::ComPtr<IALine> line;
    ULONG fetched = 0;
    // Stops at any result other than S_OK with exactly one line, which includes the normal end of
    // the enumeration.
    if (lines->Next(1, line.GetAddressOf(), &fetched) != S_OK || fetched != 1 || !line) break;
    LONG pad = 0;
    line->get_Pad(&pad);
    if (pad == ownPad) continue;
    session->GetLineInfoFromPad(pad);
    const std::string number = LineText(line.Get(), &IALine::get_Number);
    const std::string name =
        TrimBlanks(LineText(line.Get(), &IALine::get_FirstName) + " " + LineText(line.Get(), &IALine::get_LastName));
    A_LINE_STATE state{};
    line->get_State(&state);
    const bool free = state == 0 || state == 4 || state == 32;
    // With LVS_SORTASCENDING the list orders rows by text, so inserting at 0 does not fix the
    // position; at is the row the item actually got.
    const int32_t at = list->InsertItem(0, Utf8(number), free ? 0 : 1);
    list->SetItemText(at, 1, Utf8(name));
    list->SetItemText(at, 2, LineStateName(state));
  }
}

// Opens a connection per call and runs the book's SQL. Each record becomes a row: field 0 is the
// row text and fields 1 to n-1 fill the next columns, where n is the title count. An open or query
// failure shows a message box and leaves the list empty.
void CDlgOutgoing::FillBook(const PhoneBook& book, ui::ListView& list) {
  list.DeleteAllItems();
  if (book.titles.empty() || book.sql.empty() || main_ == nullptr) return;
  CAdoConnection connection;
  if (!connection.Open(main_->TelebookConnStr())) {
    AppMessageBox(kNoDatabase, ui::MB_ICONEXCLAMATION);
    return;
  }
  std::unique_ptr<platform::db::DbRecordset> records;
  if (!connection.OpenRecordset(book.sql, &records)) {
    AppMessageBox(kNoQuery, ui::MB_ICONEXCLAMATION);
    connection.Close();
    return;
  }
  CAdoRstValues values(connection, records);
  const auto columns = static_cast<int32_t>(book.titles.size());
  while (records && !records->Eof()) {
    std::string text;
    values.GetValueString(text, 0, -1);
    const int32_t at = list.InsertItem(0, Utf8(text));
    for (int32_t i = 1; i < columns; ++i) {
      text.clear();
      values.GetValueString(text, i, -1);
      list.SetItemText(at, i, Utf8(text));
    }
    records->MoveNext();
  }
  // The recordset is released before its connection is closed.
  records.reset();
  connection.Close();
}

ui::ListView* CDlgOutgoing::ShownList() const {
  const auto* tabs = ItemAs<ui::TabControl>(kTabs);
  // Tab 1 is the inner book and tab 2 the outer one; any other selection, including -1 or a
  // missing tab control, gives the extension list.
  switch (tabs != nullptr ? tabs->GetCurSel() : 0) {
    case 1: return List(kInner);
    case 2: return List(kOuter);
    default: return List(kExtensions);
  }
}

std::string CDlgOutgoing::SelectedNumber() const {
  const ui::ListView* list = ShownList();
  const int32_t row = list != nullptr ? list->GetNextSelected() : -1;
  if (row < 0) return {};
  int32_t column = 0;
  // Book lists take the number from their book's numberColumn; extensions keep it in column 0. The
  // control's UTF-8 text is converted to ANSI.
  if (list->Id() == kInner || list->Id() == kOuter) {
    column = main_ != nullptr ? main_->Book(list->Id() == kInner).numberColumn : 0;
  }
  return platform::win::Utf8ToAnsi(list->GetItemText(row, column));
}

std::string CDlgOutgoing::EditText() const {
  const Window* edit = Item(kNumber);
  return edit != nullptr ? platform::win::Utf8ToAnsi(edit->Text()) : std::string();
}

void CDlgOutgoing::EnableItem(int32_t id, bool enabled) {
  if (Window* w = Item(id)) w->Enable(enabled);
}

void CDlgOutgoing::OnTabChange() {
  const ui::ListView* shown = ShownList();
  for (int32_t id : {kExtensions, kInner, kOuter}) {
    if (Window* list = Item(id)) list->Show(list == shown);
  }
  EnableItem(ui::IDOK, shown != nullptr && shown->GetNextSelected() >= 0);
  EnableItem(kRefresh, shown != nullptr && shown->Id() == kExtensions);
}

void CDlgOutgoing::OnListClick(int32_t id) {
  const ui::ListView* list = List(id);
  EnableItem(ui::IDOK, list != nullptr && list->GetNextSelected() >= 0);
  if (Window* edit = Item(kNumber)) edit->SetText(Utf8(SelectedNumber()));
}

void CDlgOutgoing::OnListDoubleClick(int32_t id) {
  const ui::ListView* list = List(id);
  if (list == nullptr || list->GetNextSelected() < 0) return;
  if (Window* edit = Item(kNumber)) edit->SetText(Utf8(SelectedNumber()));
  // number_ is read back from the edit, so a double-click returns the same text OK would.
  number_ = EditText();
  EndDialog(ui::IDOK);
}

void CDlgOutgoing::OnOK() {
  number_ = EditText();
  EndDialog(ui::IDOK);
}

bool CDlgOutgoing::OnCommand(uint16_t id, uint16_t code, HWND) {
  // Any non-empty edit text enables OK, even with no row selected.
  if (id == kNumber && code == ui::EN_CHANGE) {
    number_ = EditText();
    EnableItem(ui::IDOK, !number_.empty());
    return true;
  }
  if (id == kRefresh && code == ui::BN_CLICKED) {
    FillExtensions();
    return true;
  }
  return false;
}

ui::LRESULT CDlgOutgoing::WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) {
  // The null check keeps the header from being read when a notification carries no data.
  if (message == ui::WM_NOTIFY && lParam != 0) {
    const auto* header = reinterpret_cast<const ui::NMHDR*>(lParam);
    const auto id = static_cast<int32_t>(header->idFrom);
    if (id == kTabs && header->code == ui::TCN_SELCHANGE) {
      OnTabChange();
      return 0;
    }
    if (id == kExtensions || id == kInner || id == kOuter) {
      if (header->code == ui::NM_CLICK) {
        OnListClick(id);
        return 0;
      }
      if (header->code == ui::NM_DBLCLK) {
        OnListDoubleClick(id);
        return 0;
      }
    }
  }
  return SkinDialog::WindowProc(message, wParam, lParam);
}

}  // namespace agentcontrol
