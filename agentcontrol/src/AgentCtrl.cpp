/*
 * Implements the agent toolbar control. Most scripted members convert their BSTR arguments to ANSI
 * text, forward the call to the CDlgMain toolbar dialog and turn its answer into a VARIANT_BOOL,
 * LONG or BSTR, with a fixed fallback when there is no dialog. CreateControlWindow builds the
 * empty ControlWindow, takes the container's ambient back colour and then creates the dialog
 * inside it. DestroyControlWindow tears them down in the reverse order, and FinalRelease calls it
 * only once. Members whose work may reach container event handlers hold a KeepAlive reference
 * while they run. The registry scripts and component-category marks used for self-registration are
 * also built here.
 */
#include "AgentCtrl.h"

#include <algorithm>
#include <optional>

#include "AgentLog.h"
#include "platform/com/activation.h"
#include "platform/com/apartment.h"
#include "platform/com/bstr.h"
#include "platform/com/categories.h"
#include "platform/com/comptr.h"
#include "platform/com/registrar.h"
#include "platform/com/typeinfo.h"
#include "platform/ui/host.h"
#include "platform/ui/metrics.h"
#include "platform/win/codepage.h"

namespace agentcontrol {

namespace ui = platform::ui;

namespace {

// Maps a C++ bool to the automation boolean. Incoming VARIANT_BOOLs are compared against
// VARIANT_FALSE instead, so any nonzero value counts as true.
VARIANT_BOOL Bool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }
// Every string argument goes through this code-page conversion before it reaches the dialog.
std::string Ansi(BSTR text) { return com::BstrToAnsi(text); }
// Allocates a new BSTR for the caller. The string getters treat a null return as out of memory.
BSTR ToBstr(const std::string& ansi) { return com::BstrFromAnsi(ansi); }

// Strips any of `chars` from both ends. For example, TrimChars("  ab \n", " \n") finds first = 2
// and last = 3, and returns substr(2, 2) = "ab". Input made only of those characters gives an
// empty string.
std::string TrimChars(const std::string& text, const char* chars) {
  const size_t first = text.find_first_not_of(chars);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

// Holds a reference while a member runs: an event handler of the container may release the control.
class KeepAlive {
 public:
  // The reference is taken here and dropped in the destructor, so the object outlives the scope
  // even if its last outside reference is released during it.
  explicit KeepAlive(IUnknown* unknown) : unknown_(unknown) { unknown_->AddRef(); }
  ~KeepAlive() { unknown_->Release(); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

 private:
  IUnknown* unknown_;
};

}  // namespace

// Serves as the module's string table. Ids 1 and 2 are the registry descriptions of the control
// and the page, and 200 is the property page's caption; any other id gives an empty string.
std::string LoadAgentString(int32_t id) {
  switch (id) {
    case 1:
      return "VexaAgent Control";
    case 2:
      return "VexaAgent Property Page";
    case 200:
      return "常规";
    default:
      return {};
  }
}

// The control's own window: it paints nothing (the toolbar dialog covers it).
class CVexaAgentCtrl::ControlWindow : public ui::Window {
 protected:
  // Background erase returns 1 (handled), and paint returns 0 without drawing, which leaves the
  // area to the child dialog. All other messages go to the base window procedure.
  ui::LRESULT WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override {
    if (message == ui::WM_ERASEBKGND) return 1;
    if (message == ui::WM_PAINT) return 0;
    return ui::Window::WindowProc(message, wParam, lParam);
  }
};

// The log path is set before the first log line. The single connection point is then registered so
// the container can subscribe to _DVexaAgentEvents.
CVexaAgentCtrl::CVexaAgentCtrl() {
  InitLogPath();
  WriteLogLine("CVexaAgentCtrl S");
  SetConnectionPoints({&events_});
  WriteLogLine("CVexaAgentCtrl E");
}

CVexaAgentCtrl::~CVexaAgentCtrl() = default;

// released_ turns a second call into a no-op. The dialog and window are destroyed before the
// object itself goes.
void CVexaAgentCtrl::FinalRelease() {
  if (released_) return;
  released_ = true;
  DestroyControlWindow();
}

// The dialog raises events through this. The extra reference covers a sink that releases the
// control while its handler runs.
void CVexaAgentCtrl::FireEvent(DISPID id, const std::vector<com::Variant>& args) {
  KeepAlive keep(GetUnknown());
  events_.FireInvoke(id, args);
}

// A dialog counts only once its window is created. Members that need the window use this instead
// of dialog_ directly.
CDlgMain* CVexaAgentCtrl::WindowedDialog() const {
  return dialog_ && dialog_->IsCreated() ? dialog_.get() : nullptr;
}

// ---- properties ---------------------------------------------------------------------------------

HRESULT CVexaAgentCtrl::get_BackColor(LONG* value) {
  if (value == nullptr) return E_POINTER;
  *value = backColor_;
  return S_OK;
}

// The raw value is kept for get_BackColor, and its resolved COLORREF is kept in backColourValue_.
// Whichever windows exist then repaint.
HRESULT CVexaAgentCtrl::put_BackColor(LONG value) {
  backColor_ = value;
  backColourValue_ = ui::ResolveOleColour(static_cast<ui::OLE_COLOR>(value));
  if (CDlgMain* d = WindowedDialog()) d->Invalidate();
  if (window_) window_->Invalidate();
  return S_OK;
}

HRESULT CVexaAgentCtrl::get_Transparent(VARIANT_BOOL* value) {
  if (value == nullptr) return E_POINTER;
  *value = Bool(transparent_);
  return S_OK;
}

// Only the flag changes; the existing windows repaint so it takes effect.
HRESULT CVexaAgentCtrl::put_Transparent(VARIANT_BOOL value) {
  transparent_ = value != VARIANT_FALSE;
  if (CDlgMain* d = WindowedDialog()) d->Invalidate();
  if (window_) window_->Invalidate();
  return S_OK;
}

// ---- members ------------------------------------------------------------------------------------

HRESULT CVexaAgentCtrl::AboutBox() {
  // The about box is built in memory from a template in dialog units. It is shown modally, owned
  // by the control window, which is null when no window was created.
  ui::DialogTemplate t;
  t.caption = "关于 VexaAgent";
  t.du = {217, 55};
  t.items.push_back(ui::DialogItem::Make(-1, "Static", "VexaAgent ActiveX 控件", 40, 10, 119, 8));
  t.items.push_back(ui::DialogItem::Make(-1, "Static", kAboutVersion, 40, 25, 119, 8));
  t.items.push_back(ui::DialogItem::Make(ui::IDOK, "Button", "确定", 178, 7, 32, 14, ui::BS_DEFPUSHBUTTON));
  ui::Dialog about(std::move(t), "CAboutDlg");
  about.DoModal(window_.get());
  return S_OK;
}

// Expands to an if statement that returns E_POINTER for a null out pointer before any work is
// done.
#define VX_RESULT_CHECK(result) \
  if ((result) == nullptr) return E_POINTER

// The logon members use dialog_ rather than WindowedDialog, so they also reach a dialog whose
// window failed to be created. The result is false when there is no dialog or the dialog refuses.
HRESULT CVexaAgentCtrl::LogonExt(BSTR server, BSTR ext, BSTR password, LONG type, VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  KeepAlive keep(GetUnknown());
  *result = Bool(dialog_ && dialog_->LogonExt(Ansi(server), Ansi(ext), Ansi(password), type));
  return S_OK;
}

HRESULT CVexaAgentCtrl::LogonWgps(BSTR workgroups, BSTR passwords, VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  KeepAlive keep(GetUnknown());
  *result = Bool(dialog_ && dialog_->LogonWgps(Ansi(workgroups), Ansi(passwords)));
  return S_OK;
}

// The result reports only whether a dialog existed, not whether logging off worked.
// Uninitialize(true) runs after the result is written.
HRESULT CVexaAgentCtrl::Logoff(VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  KeepAlive keep(GetUnknown());
  *result = Bool(static_cast<bool>(dialog_));
  if (dialog_) dialog_->Uninitialize(true);
  return S_OK;
}

HRESULT CVexaAgentCtrl::MakeCall(BSTR number, VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  KeepAlive keep(GetUnknown());
  *result = Bool(dialog_ && dialog_->DispatchMakeCall(Ansi(number)));
  return S_OK;
}

HRESULT CVexaAgentCtrl::TransferCall(BSTR number, VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  KeepAlive keep(GetUnknown());
  *result = Bool(dialog_ && dialog_->DispatchTransferCall(Ansi(number)));
  return S_OK;
}

HRESULT CVexaAgentCtrl::Conference(BSTR number, VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  KeepAlive keep(GetUnknown());
  *result = Bool(dialog_ && dialog_->DispatchConference(Ansi(number)));
  return S_OK;
}

HRESULT CVexaAgentCtrl::StopConference(VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  *result = Bool(dialog_ && dialog_->StopConference());
  return S_OK;
}

HRESULT CVexaAgentCtrl::Answer(VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  *result = Bool(dialog_ && dialog_->Answer());
  return S_OK;
}

HRESULT CVexaAgentCtrl::Drop(VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  *result = Bool(dialog_ && dialog_->Drop());
  return S_OK;
}

HRESULT CVexaAgentCtrl::Hold(VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  KeepAlive keep(GetUnknown());
  *result = Bool(dialog_ && dialog_->Hold());
  return S_OK;
}

HRESULT CVexaAgentCtrl::UnHold(VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  KeepAlive keep(GetUnknown());
  *result = Bool(dialog_ && dialog_->UnHold());
  return S_OK;
}

HRESULT CVexaAgentCtrl::Record(VARIANT_BOOL start, BSTR file, VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  *result = Bool(dialog_ && dialog_->Record(start != VARIANT_FALSE, Ansi(file)));
  return S_OK;
}

HRESULT CVexaAgentCtrl::GetUserData(BSTR* result) {
  VX_RESULT_CHECK(result);
  CDlgMain* d = WindowedDialog();
  *result = ToBstr(d ? TrimChars(d->GetUserData(), " \t\r\n\v\f") : std::string());
  return *result ? S_OK : E_OUTOFMEMORY;
}

// A null BSTR is passed on as a null pointer, so the dialog can tell it apart from a string.
// `text` is declared outside the call because its address is passed.
HRESULT CVexaAgentCtrl::SetUserData(BSTR data, VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  CDlgMain* d = WindowedDialog();
  const std::string text = Ansi(data);
  *result = Bool(d && d->SetUserData(data ? &text : nullptr));
  return S_OK;
}

// Trims 0x05 bytes, not white space, from both ends of the tagged value.
HRESULT CVexaAgentCtrl::GetIVRData(BSTR tag, BSTR* result) {
  VX_RESULT_CHECK(result);
  CDlgMain* d = WindowedDialog();
  *result = ToBstr(d ? TrimChars(d->GetIVRData(Ansi(tag)), "\x05") : std::string());
  return *result ? S_OK : E_OUTOFMEMORY;
}

// Voice mail and the audio converter need the dialog's window.
HRESULT CVexaAgentCtrl::Adpcm2Wav(BSTR source, BSTR destination, VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  CDlgMain* d = WindowedDialog();
  *result = Bool(d && d->Adpcm2Wav(Ansi(source), Ansi(destination)));
  return S_OK;
}

HRESULT CVexaAgentCtrl::Wav2Adpcm(BSTR source, BSTR destination, VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  CDlgMain* d = WindowedDialog();
  *result = Bool(d && d->Wav2Adpcm(Ansi(source), Ansi(destination)));
  return S_OK;
}

// The voice-mail members return the dialog's LONG code, or kVMNoManager when there is no windowed
// dialog.
HRESULT CVexaAgentCtrl::PlayVM(LONG index, LONG* result) {
  VX_RESULT_CHECK(result);
  CDlgMain* d = WindowedDialog();
  *result = d ? d->PlayVM(index) : kVMNoManager;
  return S_OK;
}

HRESULT CVexaAgentCtrl::GetAllVM(BSTR* result) {
  VX_RESULT_CHECK(result);
  CDlgMain* d = WindowedDialog();
  *result = ToBstr(d ? TrimChars(d->GetAllVM(), " \t\r\n\v\f") : std::string());
  return *result ? S_OK : E_OUTOFMEMORY;
}

HRESULT CVexaAgentCtrl::StopPlayVM(LONG* result) {
  VX_RESULT_CHECK(result);
  CDlgMain* d = WindowedDialog();
  *result = d ? d->StopPlayVM() : kVMNoManager;
  return S_OK;
}

HRESULT CVexaAgentCtrl::DeleteVM(LONG index, LONG* result) {
  VX_RESULT_CHECK(result);
  CDlgMain* d = WindowedDialog();
  *result = d ? d->DeleteVM(index) : kVMNoManager;
  return S_OK;
}

HRESULT CVexaAgentCtrl::SaveVMAs(LONG index, BSTR name, LONG* result) {
  VX_RESULT_CHECK(result);
  CDlgMain* d = WindowedDialog();
  *result = d ? d->SaveVMAs(index, Ansi(name)) : kVMNoManager;
  return S_OK;
}

HRESULT CVexaAgentCtrl::ForwardVMTo(LONG index, LONG addNote, BSTR extension, LONG* result) {
  VX_RESULT_CHECK(result);
  CDlgMain* d = WindowedDialog();
  *result = d ? d->ForwardVMTo(index, addNote, Ansi(extension)) : kVMNoManager;
  return S_OK;
}

// The phone-book setters return S_OK even without a windowed dialog; the setting is then dropped.
HRESULT CVexaAgentCtrl::SetTelebookConnStr(BSTR text) {
  if (CDlgMain* d = WindowedDialog()) d->SetTelebookConnStr(Ansi(text));
  return S_OK;
}

HRESULT CVexaAgentCtrl::SetTelebookSQLClause(VARIANT_BOOL inner, BSTR sql) {
  if (CDlgMain* d = WindowedDialog()) d->SetTelebookSQLClause(inner != VARIANT_FALSE, Ansi(sql));
  return S_OK;
}

HRESULT CVexaAgentCtrl::AddTelebookColumn(VARIANT_BOOL inner, BSTR title, VARIANT_BOOL numberColumn, LONG width) {
  if (CDlgMain* d = WindowedDialog()) d->AddTelebookColumn(inner != VARIANT_FALSE, Ansi(title), numberColumn != VARIANT_FALSE, width);
  return S_OK;
}

HRESULT CVexaAgentCtrl::ClearTelebookColumns(VARIANT_BOOL inner) {
  if (CDlgMain* d = WindowedDialog()) d->ClearTelebookColumns(inner != VARIANT_FALSE);
  return S_OK;
}

// Returns -1 without a windowed dialog, while WorkgroupNum returns 0 in that case.
HRESULT CVexaAgentCtrl::LogOutWG(BSTR workgroup, LONG reason, LONG* result) {
  VX_RESULT_CHECK(result);
  CDlgMain* d = WindowedDialog();
  *result = d ? d->LogOutWG(Ansi(workgroup), reason) : -1;
  return S_OK;
}

HRESULT CVexaAgentCtrl::WorkgroupNum(LONG* result) {
  VX_RESULT_CHECK(result);
  CDlgMain* d = WindowedDialog();
  *result = d ? d->WorkgroupNum() : 0;
  return S_OK;
}

HRESULT CVexaAgentCtrl::LogOutAllWG(LONG reason, LONG* result) {
  VX_RESULT_CHECK(result);
  CDlgMain* d = WindowedDialog();
  *result = d ? d->LogOutAllWG(reason) : -1;
  return S_OK;
}

HRESULT CVexaAgentCtrl::GetWorkgroupNumber(LONG index, BSTR* result) {
  VX_RESULT_CHECK(result);
  CDlgMain* d = WindowedDialog();
  *result = ToBstr(d ? d->GetWorkgroupNumber(index) : std::string());
  return *result ? S_OK : E_OUTOFMEMORY;
}

// Like the logon members, this goes through dialog_ and so does not need the dialog's window.
HRESULT CVexaAgentCtrl::SetAgentState(BSTR workgroup, LONG ready, VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  *result = Bool(dialog_ && dialog_->SetAgentState(Ansi(workgroup), ready));
  return S_OK;
}

HRESULT CVexaAgentCtrl::Dial(BSTR digits, VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  *result = Bool(dialog_ && dialog_->Dial(Ansi(digits)));
  return S_OK;
}

HRESULT CVexaAgentCtrl::SimOnHook(VARIANT_BOOL* result) {
  VX_RESULT_CHECK(result);
  *result = Bool(dialog_ && dialog_->SimOnHook());
  return S_OK;
}

#undef VX_RESULT_CHECK

// ---- the window ---------------------------------------------------------------------------------

HRESULT CVexaAgentCtrl::SetSite(IControlSite* site) {
  // The site is kept so CreateControlWindow can read the ambient back colour.
  site_.Set(site);
  return S_OK;
}

// A second call while a window exists fails with E_UNEXPECTED, so it cannot replace the current
// dialog.
HRESULT CVexaAgentCtrl::CreateControlWindow(HWND parent, const ui::Rect& rect, HWND* window) {
  if (window == nullptr) return E_POINTER;
  *window = nullptr;
  if (window_) return E_UNEXPECTED;
  WriteLogLine("CVexaAgentCtrl::OnCreate S");
  auto own = std::make_unique<ControlWindow>();
  ui::WindowSpec spec;
  spec.className = "VexaAgentCtrl";
  spec.rect = rect;
  // On failure window_ stays empty, and the half-built window is freed along with `own`.
  if (!own->Create(ui::Window::FromHandle(parent), spec)) return E_FAIL;
  window_ = std::move(own);
  // Creating the window resets both properties: transparency goes off, and the back colour comes
  // from the site, or white when the site gives none.
  transparent_ = false;
  const ui::COLORREF ambient = site_.AmbientBackColour().value_or(0xFFFFFF);
  backColor_ = static_cast<LONG>(ambient);
  // Pure white, which is also the default, is painted as kWhiteReplacement; any other ambient
  // colour is used as is. For example, 0xC0C0C0 stays 0xC0C0C0.
  backColourValue_ = ambient == 0xFFFFFF ? kWhiteReplacement : ambient;
  dialog_ = std::make_unique<CDlgMain>(this, backColourValue_);
  // If the dialog cannot be created, the call still returns S_OK with the control window. dialog_
  // then holds a dialog without a window, which WindowedDialog rejects.
  if (dialog_->CreateIndirect(window_.get())) {
    const ui::Rect r = dialog_->WindowRect();
    // Moves the dialog to the control's top-left corner and keeps its size. For example, a window
    // rect of {100,50,400,90} becomes {0,0,300,40}.
    dialog_->Move(ui::Rect{0, 0, r.right - r.left, r.bottom - r.top});
    dialog_->Show(true);
  }
  *window = window_->hwnd();
  WriteLogLine("CVexaAgentCtrl::OnCreate E");
  return S_OK;
}

HRESULT CVexaAgentCtrl::DestroyControlWindow() {
  // Returns early when neither exists, so repeated calls, including the one from FinalRelease, do
  // nothing.
  if (!window_ && !dialog_) return S_OK;
  WriteLogLine("CVexaAgentCtrl::OnDestroy S");
  // The dialog is a child of window_, so it is destroyed first.
  dialog_.reset();
  window_.reset();
  WriteLogLine("CVexaAgentCtrl::OnDestroy E");
  return S_OK;
}

HRESULT CVexaAgentCtrl::GetControlWindow(HWND* window) {
  if (window == nullptr) return E_POINTER;
  *window = window_ ? window_->hwnd() : nullptr;
  return S_OK;
}

// ---- the property page --------------------------------------------------------------------------

ui::DialogTemplate CVexaAgentPropPage::Template() {
  // The page is an empty child dialog holding one static text, with string 200 as its caption.
  ui::DialogTemplate t;
  t.caption = LoadAgentString(200);
  t.du = {250, 62};
  t.font = ui::Font::FromPoints("MS Shell Dlg", 9);
  t.style = ui::WS_CHILD;
  t.items.push_back(ui::DialogItem::Make(-1, "Static", "TODO: 在此放置属性页控件。", 7, 25, 229, 16));
  return t;
}

// ---- registration -------------------------------------------------------------------------------

namespace {

// Builds the control class's registry script: apartment-threaded, tied to the type library, plus
// the control keys carrying kOleMiscStatus.
com::RegScript ControlScript() {
  com::ClassRegistration c;
  c.clsid = CLSID_VexaAgent;
  c.progId = kControlProgId;
  c.description = LoadAgentString(1);
  c.threadingModel = "Apartment";
  c.typeLib = LIBID_VexaAgentLib;
  com::RegScript script = com::ClassScript(c);
  com::AddControlKeys(script, true, kOleMiscStatus);
  return script;
}

// The page class gets an empty threading model and is not marked programmable.
com::RegScript PageScript() {
  com::ClassRegistration c;
  c.clsid = CLSID_VexaAgentPropPage;
  c.progId = kPageProgId;
  c.description = LoadAgentString(2);
  c.threadingModel = "";
  c.programmable = false;
  return com::ClassScript(c);
}

// Creates the standard component-categories manager in process, so the caller must already be
// inside a COM apartment.
HRESULT Categories(com::ComPtr<ICatRegister>* manager) {
  return CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                          manager->PutVoid());
}

// The description is cut to 127 characters so the terminating zero fits in the 128-character
// szDescription; a 200-character text keeps its first 127. The category is registered first, and
// CLSID_VexaAgent is then marked as implementing it.
HRESULT MarkSafe(ICatRegister& manager, const GUID& catid, std::u16string_view description) {
  CATEGORYINFO info{};
  info.catid = catid;
  info.lcid = 0x409;
  const size_t n = std::min<size_t>(description.size(), 127);
  std::copy_n(description.data(), n, info.szDescription);
  info.szDescription[n] = 0;
  HRESULT hr = manager.RegisterCategories(1, &info);
  if (FAILED(hr)) return hr;
  CATID id = catid;
  return manager.RegisterClassImplCategories(CLSID_VexaAgent, 1, &id);
}

}  // namespace

// The steps run in order: type library, both class scripts, then the categories. A failure stops
// at that step and returns kSelfRegTypeLibFailed, kSelfRegClassFailed or the category HRESULT;
// earlier steps stay registered.
HRESULT RegisterServer(const std::string& modulePath) {
  if (FAILED(com::RegisterModuleTypeLib(modulePath))) return kSelfRegTypeLibFailed;
  const com::RegVariables vars{{"MODULE", modulePath}};
  if (FAILED(com::RunRegScript(ControlScript(), true, vars)) || FAILED(com::RunRegScript(PageScript(), true, vars))) {
    return kSelfRegClassFailed;
  }
  // The safety marks are kept because containers look for them; what a page can reach through
  // the control is limited inside the control itself.
  com::ApartmentScope apartment;
  com::ComPtr<ICatRegister> manager;
  HRESULT hr = Categories(&manager);
  if (FAILED(hr)) return hr;
  hr = MarkSafe(*manager, CATID_SafeForInitializing, u"Controls safely initializable from persistent data!");
  if (FAILED(hr)) return hr;
  hr = MarkSafe(*manager, CATID_SafeForScripting, u"Controls safely scriptable!");
  if (FAILED(hr)) return hr;
  return S_OK;
}

// The category marks come off first, inside their own apartment scope. That scope ends before the
// type library and class scripts are removed.
HRESULT UnregisterServer(const std::string& modulePath) {
  {
    com::ApartmentScope apartment;
    com::ComPtr<ICatRegister> manager;
    HRESULT hr = Categories(&manager);
    if (FAILED(hr)) return hr;
    // Both marks are removed, and the loop stops at the first failure.
    for (const GUID& catid : {CATID_SafeForInitializing, CATID_SafeForScripting}) {
      CATID id = catid;
      hr = manager->UnRegisterClassImplCategories(CLSID_VexaAgent, 1, &id);
      if (FAILED(hr)) return hr;
    }
  }
  if (FAILED(UnRegisterTypeLib(LIBID_VexaAgentLib, 1, 0, 0x409, SYS_LINUX64))) return kSelfRegTypeLibFailed;
  const com::RegVariables vars{{"MODULE", modulePath}};
  if (FAILED(com::RunRegScript(ControlScript(), false, vars)) || FAILED(com::RunRegScript(PageScript(), false, vars))) {
    return kSelfRegClassFailed;
  }
  return S_OK;
}

}  // namespace agentcontrol
