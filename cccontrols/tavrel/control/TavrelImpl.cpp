/*
 * Implements the TTavrel control: a form with an optional queue panel above a trunk list and an
 * extension list, fed by a TZrClientSocket session. Login sends a login message through the shared
 * TZrForm message_, waits for the answer and turns it into channel rows, extension and queue
 * records and queue tabs. A timer then polls the socket and stores each received text in posted_
 * under a key it posts to the form, so that HandleEventMessage handles events on the form's
 * message loop. Disconnect, or the last event sink going away, closes the session and posts a
 * reset that clears the lists. Menu clicks send monitor commands through the same message form.
 */
#include "TavrelImpl.h"

#include <cctype>

#include "platform/com/bstr.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/metrics.h"
#include "platform/win/codepage.h"
#include "platform/win/ini.h"
#include "platform/win/int_text.h"
#include "platform/win/paths.h"

namespace tavrel {

namespace com = platform::com;
namespace ui = platform::ui;
namespace win = platform::win;

namespace {

// A function-local static, so tests can replace the factory before any control logs in. An empty
// factory means the plain TZrClientSocket is used.
TTavrel::SessionFactory& Factory() {
  static TTavrel::SessionFactory factory;
  return factory;
}

constexpr char16_t kSource[] = u"Tavrel2008.Tavrel";
constexpr char kSection[] = "Tavrel2008";
// The dispatch id under which sinks get the disconnect event, fired when the released message is
// handled.
constexpr DISPID kOnNetDisconnected = 0xd1;
constexpr ui::UINT_PTR kTimerId = 1;
// Heights in pixels of the queue panel's default, the tab strip above the queue lists, and the
// splitter.
constexpr int32_t kPanelQueueHeight = 145;
constexpr int32_t kTabHeight = 22;
constexpr int32_t kSplitterHeight = 3;

// Cells of a channel row after its caption.
enum Cell { kChannelInfo = 1, kRole, kTel, kName, kOtherCode, kWorkState };

const char kConnectFailed[] = "服务器连接失败.";
const char kUpdated[] = "程序已更新，请重新启动.";
const char kWatching[] = "监听";
const char kIdle[] = "空闲";
const char kExtensionRole[] = "分机";

// The caller passes the opening bracket and this adds the index and the closing one:
// Indexed("ExtCode[", 3) gives "ExtCode[3]".
std::string Indexed(const char* name, int32_t i) { return std::string(name) + std::to_string(i) + "]"; }
// QueueField(2, ".CallInCount") gives "QueueCode[2].CallInCount".
std::string QueueField(int32_t i, const char* rest) { return "QueueCode[" + std::to_string(i) + "]" + rest; }

bool IsDecimal(const std::string& text) {
  // Accepts one optional sign followed by one or more digits. "-12" and "+7" pass; "", "-" and
  // "1a" fail. There is no range check here.
  size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

template <class W>
W* AddChild(ui::Window* parent, const std::string& className, const ui::Rect& rect, bool visible = true) {
  auto w = std::make_unique<W>();
  ui::WindowSpec spec;
  spec.className = className;
  spec.rect = rect;
  spec.style = ui::WS_CHILD | (visible ? ui::WS_VISIBLE : 0);
  if (!w->Create(parent, spec)) return nullptr;
  return static_cast<W*>(parent->Adopt(std::move(w)));
}

// Builds a report-style list with single selection and full-row highlight, and appends the columns
// in the given order with their widths.
ui::ListView* AddList(ui::Window* parent, const std::vector<std::pair<const char*, int32_t>>& columns) {
  auto* list = AddChild<ui::ListView>(parent, "TListView", {});
  if (list == nullptr) return nullptr;
  list->ModifyStyle(0, ui::LVS_REPORT | ui::LVS_SINGLESEL);
  list->SetExtendedStyle(ui::LVS_EX_FULLROWSELECT);
  for (const auto& [caption, width] : columns) list->InsertColumn(list->ColumnCount(), caption, ui::LVCFMT_LEFT, width);
  return list;
}

int32_t FindRow(ui::ListView* list, const std::string& caption) {
  // Searches column 0 only and returns the first row that matches, or -1.
  for (int32_t i = 0; i < list->ItemCount(); ++i)
    if (list->GetItemText(i, 0) == caption) return i;
  return -1;
}

}  // namespace

// ---- Records -------------------------------------------------------------------------------------

void TQueue::AddExtension(const std::string& code, const std::string& name) {
  ExtCode.push_back(code);
  ExtName.push_back(name);
  // ExtCode and ExtName are kept parallel, and ExtensionCount follows their size after each
  // change.
  ExtensionCount = static_cast<int32_t>(ExtCode.size());
}

void TQueue::RemoveExtension(const std::string& code) {
  // Removes only the first entry with that code. An unknown code changes nothing.
  for (size_t i = 0; i < ExtCode.size(); ++i) {
    if (ExtCode[i] == code) {
      ExtCode.erase(ExtCode.begin() + static_cast<ptrdiff_t>(i));
      ExtName.erase(ExtName.begin() + static_cast<ptrdiff_t>(i));
      ExtensionCount = static_cast<int32_t>(ExtCode.size());
      return;
    }
  }
}

void TQueue::AddCallIn(const std::string& channel) {
  CallInChNo.push_back(channel);
  CallInCount = static_cast<int32_t>(CallInChNo.size());
}

void TQueue::RemoveCallIn(const std::string& channel) {
  // Removes only the first matching channel. An unknown channel changes nothing.
  for (size_t i = 0; i < CallInChNo.size(); ++i) {
    if (CallInChNo[i] == channel) {
      CallInChNo.erase(CallInChNo.begin() + static_cast<ptrdiff_t>(i));
      CallInCount = static_cast<int32_t>(CallInChNo.size());
      return;
    }
  }
}

// Gives the picture index and state text of a queue's agent row. It returns false only for a state
// outside 0..12. States 2..12 index kBusy from its first entry, so state 2 gives kBusy[0] and
// state 12 gives kBusy[10].
bool QueueRowState(const TExtension& e, int32_t ownExtType, int32_t& picture, std::string& text) {
  static const char* const kBusy[] = {"拨号", "振铃", "回铃", "通话", "磋商", "保持", "转移拨号", "转移呼叫", "转移通话", "三方", "挂起"};
  // Do-not-disturb turns the idle picture from 1 to 3.
  const int32_t idlePicture = e.ExtDND != 0 ? 3 : 1;
  switch (e.ExtState) {
    case 0:
      picture = idlePicture;
      // An extension in do-not-disturb shows the status text the server sent, or a fixed text when
      // that is empty.
      text = e.ExtDND != 0 ? (e.ExtDNDStatu.empty() ? "置忙" : e.ExtDNDStatu) : kIdle;
      return true;
    case 1:
      // State 1 shows picture 2 and the watching text only when the own extension type is 1. Every
      // other type sees it as idle.
      picture = ownExtType == 1 ? 2 : idlePicture;
      text = ownExtType == 1 ? kWatching : kIdle;
      return true;
    default:
      if (e.ExtState >= 2 && e.ExtState <= 12) {
        picture = 2;
        text = kBusy[e.ExtState - 2];
        return true;
      }
      // A state the table does not know: no picture and no text of its own.
      picture = -1;
      text.clear();
      return false;
  }
}

// ---- Life ----------------------------------------------------------------------------------------

void TTavrel::SetSessionFactoryForTests(SessionFactory factory) { Factory() = std::move(factory); }

std::string TTavrel::DefaultIniFile() { return win::AppDataFolder() + "\\Veldrin2008.ini"; }

TTavrel::TTavrel() { SetConnectionPoints({&events_}); }

TTavrel::~TTavrel() = default;

HRESULT TTavrel::FinalConstruct() {
  iniFile_ = DefaultIniFile();
  // Lets the control end the session when its sinks go away; see EventSinkChanged.
  events_.SetSinksChanged([this] { EventSinkChanged(); });
  return S_OK;
}

void TTavrel::FinalRelease() {
  // Closes the session before destroying the socket. Any exception from the close is swallowed, so
  // release always goes on to drop the socket and the window.
  if (socket_) {
    try {
      socket_->Open(false);
    } catch (...) {
    }
  }
  socket_.reset();
  DestroyControlWindow();
}

bool TTavrel::MakeForm(ui::Window* parent, const ui::Rect& rect) {
  // A second call returns true and leaves the existing form untouched. The form is built in a
  // local and moved into form_ only after CreateForm succeeded, so a failed create leaves form_
  // empty and the next call tries again.
  if (form_) return true;
  auto form = std::make_unique<cccontrols::TActiveForm>(events_);
  if (!form->CreateForm(parent, "TTavrel", "Tavrel", rect)) return false;
  form->SetBackColour(ui::GetSysColor(ui::COLOR_BTNFACE));
  // Starts hidden. ApplyLoginAnswer shows it once an answer brings at least one queue.
  panelQueue_ = AddChild<ui::Window>(form.get(), "TPanel", {}, false);
  tabQueue_ = AddChild<ui::TabControl>(panelQueue_, "TTabControl", {});
  listQueueIn_ = AddList(panelQueue_, {{"排队通道", 120}, {"排队电话", 120}});
  listQueueSlic_ = AddList(panelQueue_, {{"座席分机", 120}, {"机主姓名", 50}, {"座席状态", 120}});
  splitter_ = AddChild<ui::Window>(form.get(), "TSplitter", {});
  panel1_ = AddChild<ui::Window>(form.get(), "TPanel", {});
  listTrunk_ = AddList(panel1_, {{"中继通道", 80}, {"通道信息", 80}, {"角色", 50}, {"外线号码", 50}, {"机主姓名", 50},
                                 {"对方号码", 80}, {"工作状态", 80}});
  listSlic_ = AddList(panel1_, {{"坐席通道", 80}, {"通道信息", 80}, {"角色", 50}, {"分机号码", 80}, {"机主姓名", 50},
                                {"对方号码", 80}, {"工作状态", 80}});
  for (ui::ListView* l : {listQueueIn_, listQueueSlic_}) l->SetBackColour(0xC0DCC0);  // money green
  // These starting sizes are what Layout reads back: the queue panel's height, the call list's
  // width and a zero-width trunk list. HandleResetMessage later gives the trunk list half of the
  // form's width.
  panelQueue_->Move(ui::Rect::FromSize(0, 0, rect.Width(), kPanelQueueHeight));
  listQueueIn_->Move(ui::Rect::FromSize(0, kTabHeight, 368, kPanelQueueHeight - kTabHeight));
  listTrunk_->Move(ui::Rect::FromSize(0, 0, 0, 0));
  // Every form message goes through OnFormMessage first. Its boolean says whether the message was
  // handled, with the result preset to 0.
  form->Subclass([this](uint32_t m, ui::WPARAM w, ui::LPARAM l, ui::LRESULT& result) {
    result = 0;
    return OnFormMessage(m, w, l);
  });
  form_ = std::move(form);
  Layout();
  // Posted rather than called, so the reset runs from the form's message loop and sizes the trunk
  // list and its saved column widths there.
  form_->Post(kResetMessage);
  return true;
}

HRESULT TTavrel::SetSite(IControlSite* site) {
  site_.Set(site);
  return S_OK;
}

HRESULT TTavrel::CreateControlWindow(HWND parent, const ui::Rect& rect, HWND* window) {
  // The out pointer is nulled first, so the caller sees null on every failure. A second window is
  // refused with E_UNEXPECTED.
  if (window == nullptr) return E_POINTER;
  *window = nullptr;
  if (form_) return E_UNEXPECTED;
  if (!MakeForm(ui::Window::FromHandle(parent), rect)) return E_FAIL;
  *window = form_->hwnd();
  return S_OK;
}

HRESULT TTavrel::DestroyControlWindow() {
  // The child pointers are cleared together with the form they belong to, so nothing keeps
  // pointing into the destroyed window tree.
  panelQueue_ = splitter_ = panel1_ = nullptr;
  tabQueue_ = nullptr;
  listQueueIn_ = listQueueSlic_ = listTrunk_ = listSlic_ = nullptr;
  form_.reset();
  return S_OK;
}

HRESULT TTavrel::GetControlWindow(HWND* window) {
  if (window == nullptr) return E_POINTER;
  *window = form_ ? form_->hwnd() : nullptr;
  return S_OK;
}

// Once the last sink is gone the column widths are kept and the session ends.
void TTavrel::EventSinkChanged() {
  if (events_.HasSinks()) {
    hadSink_ = true;
    return;
  }
  // hadSink_ records that a sink was seen. A control that never had one neither saves widths nor
  // disconnects when its sink list changes.
  if (!hadSink_) return;
  hadSink_ = false;
  SaveColumnWidths();
  Disconnect();
}

void TTavrel::SaveColumnWidths() {
  if (!form_) return;
  // Writes one key per column, such as TrunkColumnWidth0, which HandleResetMessage reads back.
  for (int32_t i = 0; i < listTrunk_->ColumnCount(); ++i)
    win::IniWrite(iniFile_, kSection, "TrunkColumnWidth" + std::to_string(i), std::to_string(listTrunk_->GetColumnWidth(i)));
  for (int32_t i = 0; i < listSlic_->ColumnCount(); ++i)
    win::IniWrite(iniFile_, kSection, "SlicColumnWidth" + std::to_string(i), std::to_string(listSlic_->GetColumnWidth(i)));
}

// ---- Login ---------------------------------------------------------------------------------------

std::string TTavrel::Field(const std::string& name) const { return win::AnsiToUtf8(message_->GetValue(name)); }

int32_t TTavrel::Number(const std::string& name) const {
  const std::string text = message_->GetValue(name);
  // Non-decimal text, including an empty or missing field, raises EMonitorError naming the field.
  // Values outside the int32 range are left to ParseInt32Saturating rather than rejected.
  if (!IsDecimal(text)) throw EMonitorError("'" + win::AnsiToUtf8(text) + "' is not a valid integer value (" + name + ")");
  return win::ParseInt32Saturating(text);
}

void TTavrel::CloseSession() {
  // Used on every failed path. A failing close is swallowed, so the caller's own result or
  // exception is what gets reported.
  try {
    socket_->Open(false);
  } catch (...) {
  }
}

HRESULT TTavrel::ConnectServer(BSTR Host, LONG Port, BSTR ExtCode, BSTR ExtPassWD, BSTR* rt) {
  if (rt == nullptr) return E_POINTER;
  *rt = nullptr;
  try {
    // An empty result text means success. Any std::exception becomes a COM error carrying its
    // message.
    const std::string result = Login(com::BstrToAnsi(Host), Port, com::BstrToAnsi(ExtCode), com::BstrToAnsi(ExtPassWD));
    *rt = com::BstrFromUtf8(result);
    return S_OK;
  } catch (const std::exception& e) {
    return com::ReportError(IID_ITavrel, kSource, win::Utf8ToUtf16(e.what()), E_FAIL);
  }
}

void TTavrel::ApplyLoginText(const std::string& text) {
  // Runs a given answer text through the same steps as a live login, with no socket involved.
  if (!MakeForm(nullptr, ui::Rect::FromSize(0, 0, 689, 503))) return;
  if (!message_) message_ = std::make_unique<TZrForm>();
  message_->Decode(text);
  ApplyLoginAnswer();
}

// Handled at once, rather than posted through posted_ as socket events are.
void TTavrel::ApplyEventText(const std::string& text) { HandleEventMessage(text); }

std::string TTavrel::Login(const std::string& host, int32_t port, const std::string& ext, const std::string& password) {
  // netConnected_ stays 0 until the very end, so timer polling and menu commands stay off during
  // the login and after a failed one.
  netConnected_ = 0;
  if (!MakeForm(nullptr, ui::Rect::FromSize(0, 0, 689, 503))) throw EMonitorError("the form cannot be made");
  if (!message_) message_ = std::make_unique<TZrForm>();
  // The socket is kept across logins; only Disconnect destroys it.
  if (!socket_) socket_ = Factory() ? Factory()() : std::make_unique<TZrClientSocket>();
  // The password travels in the login only: the form is cleared once it is sent and after the
  // answer was read.
  struct Clear {
    TZrForm* form;
    // The guard runs on every exit from Login, including the early returns and the rethrow below.
    ~Clear() { form->Clear(); }
  } clear{message_.get()};
  message_->Clear();
  message_->SetValue("MessageName", "MonitorConnectServer");
  message_->SetValue("ExtCode", ext);
  message_->SetValue("ExtPassWD", password);
  message_->SetValue("Version", "2.0");
  socket_->SetHost(host);
  socket_->SetPort(port);
  try {
    // A failed open raises EZrSocketError, which is answered with the fixed connection-failed text
    // instead of an exception.
    socket_->Open(true);
  } catch (const EZrSocketError&) {
    CloseSession();
    return kConnectFailed;
  }
  socket_->Send(message_->Encode());
  message_->Clear();
  // The wait's outcome is not checked here. Receive decides: it gives 0 or -1 when no answer came
  // within kLoginWaitMs.
  socket_->WaitData(kLoginWaitMs);
  std::string text;
  if (socket_->Receive(text) <= 0) {
    CloseSession();
    return kConnectFailed;
  }
  message_->Decode(text);
  if (message_->GetValue("MessageName") != "MonitorConnectServerReturn") {
    CloseSession();
    return kConnectFailed;
  }
  const std::string result = message_->GetValue("Result");
  // A non-empty Result is a refusal, or an update when Data is present. The session is closed
  // either way. The caller gets the updated text only if the install succeeded, and otherwise the
  // server's Result.
  if (!result.empty()) {
    const std::string data = message_->GetValue("Data");
    const bool updated = !data.empty() && ZrInstallUpdate(installer_, message_->GetValue("FileName"), data);
    CloseSession();
    return updated ? kUpdated : win::AnsiToUtf8(result);
  }
  try {
    ApplyLoginAnswer();
  } catch (const EMonitorError&) {
    // The session is not left open behind a failed login.
    CloseSession();
    throw;
  }
  netConnected_ = 1;
  // Only now does the timer start polling the socket, every kTimerMs.
  timerOn_ = true;
  form_->SetTimer(kTimerId, kTimerMs);
  return std::string();
}

// Steps 8 to 10 of the login: the answer in the message form becomes the channel rows, the
// extension and queue records and the tabs.
void TTavrel::ApplyLoginAnswer() {
  ownExtCode_ = Field("ExtCode");
  // Number throws at the first field that is not decimal. Rows and records filled before it stay,
  // and Login closes the session and rethrows.
  ownExtType_ = Number("ExtType");
  const int32_t channels = Number("ChannelCount");
  listTrunk_->DeleteAllItems();
  listSlic_->DeleteAllItems();
  for (int32_t i = 0; i < channels; ++i) {
    const int32_t no = Number(Indexed("Channel_ChannelNo[", i));
    int32_t picture = Number(Indexed("Channel_ImageIndex[", i));
    const int32_t type = Number(Indexed("Channel_ChannelType[", i));
    std::vector<std::string> cells = {Field(Indexed("Channel_ChannelInfo[", i)), Field(Indexed("Channel_Role[", i)),
                                      Field(Indexed("Channel_Tel[", i)),         Field(Indexed("Channel_Name[", i)),
                                      Field(Indexed("Channel_OtherCode[", i)),   Field(Indexed("Channel_WorkState[", i))};
    // A channel reported as being watched is shown as idle with picture 1 to users whose ExtType
    // is not 1.
    if (cells[kWorkState - 1] == kWatching && ownExtType_ != 1) {
      cells[kChannelInfo - 1] = kIdle;
      cells[kWorkState - 1] = kIdle;
      picture = 1;
    }
    // Channel type 2 goes to the extension list; every other type goes to the trunk list.
    AddChannelRow(type == 2 ? listSlic_ : listTrunk_, no, cells, picture);
  }
  const int32_t extCount = Number("ExtCount");
  exts_.clear();
  for (int32_t i = 0; i < extCount; ++i) {
    TExtension e;
    e.ExtCode = Field(Indexed("ExtCode[", i));
    e.ExtName = Field(Indexed("ExtName[", i));
    e.ExtDNDStatu = Field(Indexed("ExtDNDStatu[", i));
    e.ExtDND = Number(Indexed("ExtDND[", i));
    e.ExtState = Number(Indexed("ExtState[", i));
    exts_.push_back(std::move(e));
  }
  const int32_t queueCount = Number("QueueCount");
  queues_.clear();
  for (int32_t i = 0; i < queueCount; ++i) {
    TQueue q;
    q.QueueCode = Field(QueueField(i, ""));
    q.QueueName = Field("QueueName[" + std::to_string(i) + "]");
    // A count larger than the entries the answer holds stops at the first one missing (its
    // channel or code is empty), so a bad count cannot fill the lists with empty entries.
    const int32_t calls = Number(QueueField(i, ".CallInCount"));
    for (int32_t j = 0; j < calls; ++j) {
      const std::string channel = Field(QueueField(i, (".CallInChNo[" + std::to_string(j) + "]").c_str()));
      if (channel.empty()) break;
      q.AddCallIn(channel);
    }
    const int32_t members = Number(QueueField(i, ".ExtensionCount"));
    for (int32_t j = 0; j < members; ++j) {
      const std::string at = "[" + std::to_string(j) + "]";
      const std::string code = Field(QueueField(i, (".ExtCode" + at).c_str()));
      if (code.empty()) break;
      q.AddExtension(code, Field(QueueField(i, (".ExtName" + at).c_str())));
    }
    queues_.push_back(std::move(q));
  }
  tabQueue_->DeleteAllItems();
  // With -1, RefreshQueueView draws nothing. When the answer has no queues, the panel stays as the
  // last reset left it.
  currentQueue_ = -1;
  for (const TQueue& q : queues_) tabQueue_->InsertItem(tabQueue_->ItemCount(), "队列" + q.QueueCode + "[" + q.QueueName + "]");
  if (!queues_.empty()) {
    panelQueue_->Show(true);
    tabQueue_->SetCurSel(0);
    currentQueue_ = 0;
    Layout();
    RefreshQueueView();
  }
}

void TTavrel::AddChannelRow(ui::ListView* list, int32_t no, const std::vector<std::string>& cells, int32_t picture) {
  // The caption is the channel number. The cells fill columns 1..6 in Cell order, which FindRow
  // and the kTel and kRole lookups rely on.
  const int32_t row = list->InsertItem(list->ItemCount(), std::to_string(no), picture);
  for (size_t c = 0; c < cells.size(); ++c) list->SetItemText(row, static_cast<int32_t>(c) + 1, cells[c]);
}

// ---- Logout --------------------------------------------------------------------------------------

HRESULT TTavrel::DisconnectServer() {
  Disconnect();
  return S_OK;
}

void TTavrel::Disconnect() {
  // With message_ gone, HandleEventMessage ignores events until the next login creates a new form.
  message_.reset();
  // Event messages still waiting for the form belong to the session that ends here.
  posted_.clear();
  if (socket_) {
    // Only a control that had a socket fires the disconnect event, and it fires from the form's
    // loop after this call returns.
    if (form_) form_->Post(kReleasedMessage);
    CloseSession();
    socket_.reset();
  }
  // The timer is killed only if this control started it.
  if (form_ && timerOn_) form_->KillTimer(kTimerId);
  timerOn_ = false;
  netConnected_ = 0;
  if (form_) form_->Post(kResetMessage);
}

// ---- The form's messages -------------------------------------------------------------------------

bool TTavrel::OnFormMessage(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) {
  switch (message) {
    case ui::WM_TIMER:
      // A timer with another id is not this control's and is left unhandled.
      if (wParam != kTimerId) return false;
      TimerTick();
      return true;
    case kEventMessage: {
      // wParam carries the key into posted_. The text is moved out and its entry erased before
      // handling, so a throwing handler leaves no entry behind.
      auto it = posted_.find(static_cast<uint64_t>(wParam));
      if (it == posted_.end()) return true;  // left over from an ended session
      const std::string text = std::move(it->second);
      posted_.erase(it);
      try {
        HandleEventMessage(text);
      } catch (const EMonitorError&) {
        // The message's handling ends at its bad field.
      }
      return true;
    }
    case kReleasedMessage:
      events_.FireInvoke(kOnNetDisconnected, {});
      return true;
    case kResetMessage:
      HandleResetMessage();
      return true;
    default:
      return false;
  }
}

void TTavrel::TimerTick() {
  // Takes at most one message per tick, with a 1 ms wait. -1 means the session went idle: the
  // timer stops and Disconnect runs, which also fires the disconnect event.
  if (socket_ && netConnected_ == 1) {
    const int32_t r = socket_->WaitData(1);
    if (r == -1) {
      if (form_) form_->KillTimer(kTimerId);
      timerOn_ = false;
      Disconnect();
    } else if (r == 1) {
      std::string text;
      if (socket_->Receive(text) > 0) {
        // The copy travels with its length: a zero byte inside the text cuts nothing off.
        const uint64_t key = nextPost_++;
        posted_.emplace(key, std::move(text));
        // If the post fails, the stored copy is erased, so posted_ keeps no text that no message
        // will claim.
        if (!form_->Post(kEventMessage, static_cast<ui::WPARAM>(key), static_cast<ui::LPARAM>(posted_[key].size())))
          posted_.erase(key);
      }
    }
  }
  if (!form_) return;
  const int32_t half = form_->ClientRect().Width() / 2;
  listTrunk_->Move(ui::Rect::FromSize(0, 0, half, listTrunk_->WindowRect().Height()));
  // The call list is kept at half of the form's width. Only when that width changes are both queue
  // lists' columns split evenly at the list width over n, less 10: a 400-pixel list with 2 columns
  // gets 190 each.
  if (listQueueIn_->WindowRect().Width() != half) {
    listQueueIn_->Move(ui::Rect::FromSize(0, kTabHeight, half, listQueueIn_->WindowRect().Height()));
    Layout();
    for (ui::ListView* l : {listQueueIn_, listQueueSlic_}) {
      const int32_t n = l->ColumnCount();
      for (int32_t i = 0; i < n; ++i) l->SetColumnWidth(i, l->WindowRect().Width() / n - 10);
    }
  }
  Layout();
}

// Places the parts: the queue panel (when shown) on top, the splitter under it, the channel
// lists filling the rest; the left lists keep their widths.
void TTavrel::Layout() {
  const ui::Rect client = form_->ClientRect();
  const int32_t w = client.Width();
  // The splitter and channel panel move below the queue panel only while it is visible. A hidden
  // panel keeps its height for when it is shown again.
  const int32_t queueHeight = panelQueue_->IsVisible() ? panelQueue_->WindowRect().Height() : 0;
  panelQueue_->Move(ui::Rect::FromSize(0, 0, w, panelQueue_->WindowRect().Height()));
  const int32_t ph = panelQueue_->WindowRect().Height();
  tabQueue_->Move(ui::Rect::FromSize(0, 0, w, kTabHeight));
  const int32_t inWidth = listQueueIn_->WindowRect().Width();
  listQueueIn_->Move(ui::Rect::FromSize(0, kTabHeight, inWidth, ph - kTabHeight));
  listQueueSlic_->Move(ui::Rect::FromSize(inWidth, kTabHeight, w - inWidth, ph - kTabHeight));
  splitter_->Move(ui::Rect::FromSize(0, queueHeight, w, kSplitterHeight));
  const int32_t top = queueHeight + kSplitterHeight;
  // Clamped at 0, so a form shorter than the queue panel and splitter gives the lists no negative
  // height.
  const int32_t h = std::max(0, client.Height() - top);
  panel1_->Move(ui::Rect::FromSize(0, top, w, h));
  // The trunk list keeps its own width, set to half the form elsewhere, and the extension list
  // takes the rest.
  const int32_t trunkWidth = listTrunk_->WindowRect().Width();
  listTrunk_->Move(ui::Rect::FromSize(0, 0, trunkWidth, h));
  listSlic_->Move(ui::Rect::FromSize(trunkWidth, 0, w - trunkWidth, h));
}

void TTavrel::HandleResetMessage() {
  queues_.clear();
  // The saved queue height wins. Without a saved value the current height is kept.
  const int32_t height = win::IniReadInt(iniFile_, kSection, "QueueHeight", panelQueue_->WindowRect().Height());
  panelQueue_->Move(ui::Rect::FromSize(0, 0, panelQueue_->WindowRect().Width(), height));
  for (ui::ListView* l : {listQueueIn_, listQueueSlic_, listTrunk_, listSlic_}) l->DeleteAllItems();
  const int32_t half = form_->ClientRect().Width() / 2;
  // Columns are sized, and saved widths applied, only when the trunk list is not yet half the
  // form's width, as on the first reset after MakeForm where it is 0 wide. Later resets keep the
  // widths the user set.
  if (listTrunk_->WindowRect().Width() != half) {
    listTrunk_->Move(ui::Rect::FromSize(0, 0, half, listTrunk_->WindowRect().Height()));
    Layout();
    struct Side {
      ui::ListView* list;
      const char* key;
    };
    for (const Side& s : {Side{listTrunk_, "TrunkColumnWidth"}, Side{listSlic_, "SlicColumnWidth"}}) {
      const int32_t n = s.list->ColumnCount();
      // A 600-pixel list with 7 columns gets 600/7 - 5 = 80 pixels per column. This also serves as
      // the fallback for each saved width that is missing.
      const int32_t computed = s.list->WindowRect().Width() / n - 5;
      for (int32_t i = 0; i < n; ++i) s.list->SetColumnWidth(i, computed);
      for (int32_t i = 0; i < n; ++i)
        s.list->SetColumnWidth(i, win::IniReadInt(iniFile_, kSection, s.key + std::to_string(i), computed));
    }
  }
  // The queue panel stays hidden until the next login answer that brings queues.
  panelQueue_->Show(false);
  Layout();
}

void TTavrel::Splitter1Moved() {
  // Saves the queue panel's height for HandleResetMessage to restore.
  if (panelQueue_ != nullptr)
    win::IniWrite(iniFile_, kSection, "QueueHeight", std::to_string(panelQueue_->WindowRect().Height()));
}

void TTavrel::Tab_QueueChange() {
  currentQueue_ = tabQueue_->GetCurSel();
  RefreshQueueView();
}

// ---- Events from the server ----------------------------------------------------------------------

int32_t TTavrel::FindExtension(const std::string& code) const {
  for (size_t i = 0; i < exts_.size(); ++i)
    if (exts_[i].ExtCode == code) return static_cast<int32_t>(i);
  return -1;
}

TQueue* TTavrel::FindQueue(const std::string& code) {
  for (TQueue& q : queues_)
    if (q.QueueCode == code) return &q;
  return nullptr;
}

std::string TTavrel::TelOfChannel(const std::string& channel) const {
  for (ui::ListView* l : {listTrunk_, listSlic_}) {
    const int32_t row = FindRow(l, channel);
    if (row >= 0) return l->GetItemText(row, kTel);
  }
  return std::string();
}

void TTavrel::HandleEventMessage(const std::string& text) {
  // Decodes into the shared message form, so every field read below belongs to this event. Events
  // for an unknown extension or queue, or a channel with no row, change nothing. Number may throw
  // midway, leaving earlier changes applied.
  if (!message_) return;
  message_->Decode(text);
  const std::string name = message_->GetValue("MessageName");
  if (name == "Ext_OnCallStateChange" || name == "Ext_OnExtNameChange" || name == "Ext_OnDoNotDisturbChange") {
    const std::string code = Field("ExtCode");
    const int32_t at = FindExtension(code);
    if (at < 0) return;
    TExtension& e = exts_[static_cast<size_t>(at)];
    if (name == "Ext_OnCallStateChange") {
      e.ExtState = Number("CallState");
    } else if (name == "Ext_OnExtNameChange") {
      e.ExtName = Field("ExtName");
      for (int32_t r = 0; r < listSlic_->ItemCount(); ++r)
        if (listSlic_->GetItemText(r, kTel) == code) listSlic_->SetItemText(r, kName, e.ExtName);
    } else {
      e.ExtDND = Number("DoNotDisturb");
      e.ExtDNDStatu = Field("DoNotDisturbStatu");
      for (int32_t r = 0; r < listSlic_->ItemCount(); ++r) {
        if (listSlic_->GetItemText(r, kTel) != code) continue;
        const int32_t picture = listSlic_->GetItemImage(r);
        // Only pictures 1 and 3 are swapped, so a row showing any other picture keeps it.
        if (picture == 1 && e.ExtDND != 0) listSlic_->SetItemImage(r, 3);
        if (picture == 3 && e.ExtDND == 0) listSlic_->SetItemImage(r, 1);
      }
    }
    RefreshQueueView();
  } else if (name == "Channel_OnChange") {
    const std::string no = Field("ChannelNo");
    // Same rule as at login: a watched channel looks idle to users whose type is not 1.
    const bool watching = Field("WorkState") == kWatching && ownExtType_ != 1;
    for (ui::ListView* l : {listTrunk_, listSlic_}) {
      const int32_t row = FindRow(l, no);
      if (row < 0) continue;
      if (watching) {
        // Only the extension list's row has its channel info replaced by the idle text.
        if (l == listSlic_) l->SetItemText(row, kChannelInfo, kIdle);
        l->SetItemText(row, kWorkState, kIdle);
        l->SetItemImage(row, 1);
      } else {
        static const char* const kFields[] = {"ChannelInfo", "Role", "Tel", "Name", "OtherCode", "WorkState"};
        // Columns 1..6 take the event's fields in Cell order.
        for (int32_t c = 0; c < 6; ++c) l->SetItemText(row, c + 1, Field(kFields[c]));
        l->SetItemImage(row, Number("ImageIndex"));
      }
    }
  } else if (name.rfind("Queue_On", 0) == 0) {
    TQueue* q = FindQueue(Field("QueueCode"));
    if (q == nullptr) return;
    // True only when this queue is the one whose lists are on screen. Other queues change only in
    // their records.
    const bool shown = currentQueue_ >= 0 && static_cast<size_t>(currentQueue_) < queues_.size() &&
                       &queues_[static_cast<size_t>(currentQueue_)] == q;
    if (name == "Queue_OnAddExt") {
      const std::string code = Field("ExtCode");
      const std::string extName = Field("ExtName");
      q->AddExtension(code, extName);
      if (!shown) return;
      // The agent row copies its picture, name and state from the extension's channel row, found
      // by its Tel cell. Without such a row it gets picture 0, the event's name and a fixed state
      // text.
      int32_t source = -1;
      for (int32_t r = 0; r < listSlic_->ItemCount() && source < 0; ++r)
        if (listSlic_->GetItemText(r, kTel) == code) source = r;
      const int32_t row = listQueueSlic_->InsertItem(listQueueSlic_->ItemCount(), code,
                                                     source >= 0 ? listSlic_->GetItemImage(source) : 0);
      listQueueSlic_->SetItemText(row, 1, source >= 0 ? listSlic_->GetItemText(source, kName) : extName);
      listQueueSlic_->SetItemText(row, 2, source >= 0 ? listSlic_->GetItemText(source, kWorkState) : "未登录");
    } else if (name == "Queue_OnSubExt") {
      const std::string code = Field("ExtCode");
      q->RemoveExtension(code);
      if (shown) {
        const int32_t row = FindRow(listQueueSlic_, code);
        if (row >= 0) listQueueSlic_->DeleteItem(row);
      }
    } else if (name == "Queue_OnAddCallIn") {
      const std::string no = Field("ChannelNo");
      q->AddCallIn(no);
      if (shown) {
        const int32_t row = listQueueIn_->InsertItem(listQueueIn_->ItemCount(), no, 2);
        listQueueIn_->SetItemText(row, 1, TelOfChannel(no));
      }
    } else if (name == "Queue_OnSubCallIn") {
      const std::string no = Field("ChannelNo");
      q->RemoveCallIn(no);
      if (shown) {
        const int32_t row = FindRow(listQueueIn_, no);
        if (row >= 0) listQueueIn_->DeleteItem(row);
      }
    }
  }
}

void TTavrel::RefreshQueueView() {
  // Rebuilds both queue lists from the records of the current queue. Nothing happens without a
  // valid current queue.
  if (currentQueue_ < 0 || static_cast<size_t>(currentQueue_) >= queues_.size()) return;
  tabQueue_->SetCurSel(currentQueue_);
  listQueueIn_->DeleteAllItems();
  listQueueSlic_->DeleteAllItems();
  const TQueue& q = queues_[static_cast<size_t>(currentQueue_)];
  for (const std::string& no : q.CallInChNo) {
    const int32_t row = listQueueIn_->InsertItem(listQueueIn_->ItemCount(), no, 2);
    listQueueIn_->SetItemText(row, 1, TelOfChannel(no));
  }
  for (const std::string& code : q.ExtCode) {
    const int32_t at = FindExtension(code);
    // Extensions without a record, or with state -1, are left out of the agent list.
    if (at < 0 || exts_[static_cast<size_t>(at)].ExtState == -1) continue;
    const TExtension& e = exts_[static_cast<size_t>(at)];
    int32_t picture = -1;
    std::string state;
    // An unknown state leaves picture -1 and an empty state text.
    QueueRowState(e, ownExtType_, picture, state);
    const int32_t row = listQueueSlic_->InsertItem(listQueueSlic_->ItemCount(), code, picture);
    listQueueSlic_->SetItemText(row, 1, e.ExtName);
    listQueueSlic_->SetItemText(row, 2, state);
  }
}

// ---- The pop-up menu -----------------------------------------------------------------------------

TTavrel::MenuState TTavrel::PopupMenu1Popup(ui::ListView* list) {
  MenuState m;
  const int32_t row = list != nullptr ? list->GetNextSelected() : -1;
  // Every item starts disabled, and nothing is enabled without a selected row.
  if (row < 0) return m;
  const int32_t t = FindExtension(list->GetItemText(row, kTel));
  const int32_t o = FindExtension(ownExtCode_);
  const bool extRow = list->GetItemText(row, kRole) == kExtensionRole;
  const TExtension* target = t >= 0 ? &exts_[static_cast<size_t>(t)] : nullptr;
  // Without the own record the pick-up cannot be judged: it stays disabled.
  const TExtension* own = o >= 0 ? &exts_[static_cast<size_t>(o)] : nullptr;
  // Pick-up needs an extension row whose target is in state 3 while the own extension is in state
  // 0 or 2.
  m.PickUp = target && extRow && target->ExtState == 3 && own && (own->ExtState == 0 || own->ExtState == 2);
  const bool engaged = target && target->ExtState != 0 && target->ExtState != 12 && target->ExtState != -1;
  // Hang-up needs an engaged target (not in state 0, 12 or -1) on an extension row, with user type
  // 1 or the target being the user's own extension. A type-1 user may also hang up any row showing
  // picture 2, even one without an extension record.
  m.HangUp = (target && extRow && engaged && (ownExtType_ == 1 || target->ExtCode == ownExtCode_)) ||
             (list->GetItemImage(row) == 2 && ownExtType_ == 1);
  // Insert and monitor share one rule: the target is in state 5 and the user type is 1.
  m.Insert = m.Monitor = target && extRow && target->ExtState == 5 && ownExtType_ == 1;
  return m;
}

void TTavrel::SendMonitorCommand(const char* name, const char* field, const std::string& value) {
  // Commands are dropped silently unless a login has completed and the message form and socket
  // still exist.
  if (netConnected_ < 1 || !message_ || !socket_) return;
  message_->Clear();
  message_->SetValue("MessageName", name);
  // The value is converted back to the ANSI code page on the wire, the one Field converts from.
  message_->SetValue(field, win::Utf8ToAnsi(value));
  socket_->Send(message_->Encode());
}

void TTavrel::Item_PickUpClick(ui::ListView* list) {
  const int32_t row = list->GetNextSelected();
  if (row >= 0) SendMonitorCommand("Ext_PickUp", "DestCode", list->GetItemText(row, kTel));
}

void TTavrel::Item_MonitorClick(ui::ListView* list) {
  const int32_t row = list->GetNextSelected();
  if (row >= 0) SendMonitorCommand("Ext_Monitor", "DestCode", list->GetItemText(row, kTel));
}

void TTavrel::Item_InsertClick(ui::ListView* list) {
  const int32_t row = list->GetNextSelected();
  if (row >= 0) SendMonitorCommand("Ext_ForceInsert", "DestCode", list->GetItemText(row, kTel));
}

void TTavrel::Item_HangUpClick(ui::ListView* list) {
  const int32_t row = list->GetNextSelected();
  if (row < 0) return;
  // An extension row is hung up by its number. Any other row is hung up by the channel number in
  // its caption, or -1 when the caption is not decimal.
  if (list->GetItemText(row, kRole) == kExtensionRole) {
    SendMonitorCommand("Ext_DisConnect", "DestCode", list->GetItemText(row, kTel));
  } else {
    const std::string caption = list->GetItemText(row, 0);
    SendMonitorCommand("Ext_DisConnectChannel", "ChannelNo",
                       std::to_string(IsDecimal(caption) ? win::ParseInt32Saturating(caption) : -1));
  }
}

// ---- Form properties -----------------------------------------------------------------------------

HRESULT TTavrel::get_Visible(VARIANT_BOOL* pVal) {
  // Without a form the control reports itself visible.
  return Get(pVal, form_ ? form_->VisibleFlag() : VARIANT_BOOL{VARIANT_TRUE});
}

HRESULT TTavrel::put_Visible(VARIANT_BOOL Value) {
  if (form_) form_->Show(Value != VARIANT_FALSE);
  return S_OK;
}

HRESULT TTavrel::get_Active(VARIANT_BOOL* pVal) {
  return Get(pVal, form_ ? form_->ActiveFlag() : VARIANT_BOOL{VARIANT_FALSE});
}

HRESULT TTavrel::get_Caption(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = com::BstrFromUtf8(form_ ? form_->Text() : "Tavrel");
  return S_OK;
}

HRESULT TTavrel::put_Caption(BSTR Value) {
  if (form_) form_->SetText(com::BstrToUtf8(Value));
  return S_OK;
}

HRESULT TTavrel::get_Font(IDispatch** pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = font_.Get();
  // The caller gets its own reference, as COM out-parameters require.
  if (*pVal != nullptr) (*pVal)->AddRef();
  return S_OK;
}

HRESULT TTavrel::put_Font(IDispatch* Value) {
  font_ = Value;
  return S_OK;
}

HRESULT TTavrel::get_HelpFile(BSTR* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = com::BstrFromUtf8(helpFile_);
  return S_OK;
}

HRESULT TTavrel::put_HelpFile(BSTR Value) {
  helpFile_ = com::BstrToUtf8(Value);
  return S_OK;
}

HRESULT TTavrel::get_Enabled(VARIANT_BOOL* pVal) {
  // Reports enabled unless a form exists and is disabled.
  return Get(pVal, form_ && !form_->IsEnabled() ? VARIANT_BOOL{VARIANT_FALSE} : VARIANT_BOOL{VARIANT_TRUE});
}

HRESULT TTavrel::put_Enabled(VARIANT_BOOL Value) {
  if (form_) form_->Enable(Value != VARIANT_FALSE);
  return S_OK;
}

}  // namespace tavrel
