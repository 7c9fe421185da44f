// The agent toolbar control CVexaAgentCtrl: it shows the toolbar dialog CDlgMain as its only
// child window and forwards every member of _DVexaAgent to it; the dialog fires the events of
// _DVexaAgentEvents through the control. Runs on the container's window thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "DlgMain.h"
#include "VexaAgentLib.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"
#include "platform/ui/control_site.h"
#include "platform/ui/dialog.h"
#include "platform/ui/window.h"

namespace agentcontrol {

// Class id of the property page registered by PageScript.
inline constexpr CLSID CLSID_VexaAgentPropPage = platform::com::MakeGuid("{8F613EC6-2963-46A3-9077-5A995791E382}");
// The standard component categories for scripting and for initialization; RegisterServer marks the
// control with both and UnregisterServer removes both.
inline constexpr GUID CATID_SafeForScripting = platform::com::MakeGuid("{7DD95801-9882-11CF-9FA9-00AA006C42C4}");
inline constexpr GUID CATID_SafeForInitializing = platform::com::MakeGuid("{7DD95802-9882-11CF-9FA9-00AA006C42C4}");
// ProgIds written by the registration scripts.
inline constexpr char kControlProgId[] = "VEXAAGENT.VexaAgentCtrl";
inline constexpr char kPageProgId[] = "VEXAAGENT.VexaAgentPropPage";
// OLE misc status bits written with the control keys.
constexpr uint32_t kOleMiscStatus = 0x20191;
// Painted instead of pure white when the container's ambient back colour is white.
constexpr platform::ui::COLORREF kWhiteReplacement = 0xF0DEC1;
// Returned when the type library step or a class-script step of registration or unregistration
// fails.
constexpr HRESULT kSelfRegTypeLibFailed = static_cast<HRESULT>(0x80040200);
constexpr HRESULT kSelfRegClassFailed = static_cast<HRESULT>(0x80040201);
// Text of the about box's second line.
inline constexpr char kAboutVersion[] = "版本：2.2.2.2";

// The module's string table.
std::string LoadAgentString(int32_t id);

// A COM object with the automation interface, the windowed-control interface and a connection
// point container, which also receives the dialog's ToolbarEvents.
class CVexaAgentCtrl : public platform::com::ObjectRoot<platform::com::DispatchImpl<_DVexaAgent>, IWindowedControl,
                                                        platform::com::ConnectionPointContainer>,
                       public ToolbarEvents {
 public:
  CVexaAgentCtrl();
  ~CVexaAgentCtrl();
  // Destroys the window and dialog; only the first call has any effect.
  void FinalRelease();

  // ---- _DVexaAgent ----
  HRESULT get_BackColor(LONG* value) override;
  HRESULT put_BackColor(LONG value) override;
  HRESULT get_Transparent(VARIANT_BOOL* value) override;
  HRESULT put_Transparent(VARIANT_BOOL value) override;
  HRESULT AboutBox() override;
  // Members with a `result` write their outcome there and return S_OK, or E_POINTER for a null
  // `result`, or E_OUTOFMEMORY when a returned string cannot be allocated. Without a dialog the
  // outcome is false, empty or a fixed code.
  HRESULT LogonExt(BSTR strServer, BSTR strExtNum, BSTR strExtPswd, LONG lType, VARIANT_BOOL* result) override;
  HRESULT LogonWgps(BSTR strWgpsNum, BSTR strWgpsPswd, VARIANT_BOOL* result) override;
  HRESULT Logoff(VARIANT_BOOL* result) override;
  HRESULT MakeCall(BSTR strCallNumber, VARIANT_BOOL* result) override;
  HRESULT TransferCall(BSTR strCallNumber, VARIANT_BOOL* result) override;
  HRESULT Conference(BSTR strCallNumber, VARIANT_BOOL* result) override;
  HRESULT StopConference(VARIANT_BOOL* result) override;
  HRESULT Answer(VARIANT_BOOL* result) override;
  HRESULT Drop(VARIANT_BOOL* result) override;
  HRESULT Hold(VARIANT_BOOL* result) override;
  HRESULT UnHold(VARIANT_BOOL* result) override;
  HRESULT Record(VARIANT_BOOL bStart, BSTR strFilePathName, VARIANT_BOOL* result) override;
  HRESULT GetUserData(BSTR* result) override;
  HRESULT SetUserData(BSTR strUserData, VARIANT_BOOL* result) override;
  HRESULT GetIVRData(BSTR strTag, BSTR* result) override;
  HRESULT Adpcm2Wav(BSTR strSrcFile, BSTR strDestFile, VARIANT_BOOL* result) override;
  HRESULT Wav2Adpcm(BSTR strSrcFile, BSTR strDestFile, VARIANT_BOOL* result) override;
  HRESULT SetTelebookConnStr(BSTR strConnStr) override;
  HRESULT SetTelebookSQLClause(VARIANT_BOOL bInner, BSTR strSQLClause) override;
  HRESULT AddTelebookColumn(VARIANT_BOOL bInner, BSTR strTelebookColumn, VARIANT_BOOL bTeleNumColumn,
                            LONG lWidth) override;
  HRESULT ClearTelebookColumns(VARIANT_BOOL bInner) override;
  HRESULT PlayVM(LONG nIndex, LONG* result) override;
  HRESULT GetAllVM(BSTR* result) override;
  HRESULT StopPlayVM(LONG* result) override;
  HRESULT DeleteVM(LONG nIndex, LONG* result) override;
  HRESULT SaveVMAs(LONG nIndex, BSTR szFileName, LONG* result) override;
  HRESULT ForwardVMTo(LONG nIndex, LONG bIsAddNote, BSTR szExtNum, LONG* result) override;
  HRESULT LogOutWG(BSTR bstrWgNum, LONG rescode, LONG* result) override;
  HRESULT WorkgroupNum(LONG* result) override;
  HRESULT LogOutAllWG(LONG rescode, LONG* result) override;
  HRESULT GetWorkgroupNumber(LONG lIndex, BSTR* result) override;
  HRESULT SetAgentState(BSTR lpWGNum, LONG lReady, VARIANT_BOOL* result) override;
  HRESULT Dial(BSTR lpDestNum, VARIANT_BOOL* result) override;
  HRESULT SimOnHook(VARIANT_BOOL* result) override;

  // ---- IWindowedControl ----
  HRESULT SetSite(IControlSite* site) override;
  // Creates the control window and the dialog inside it, and fails if a window already exists.
  HRESULT CreateControlWindow(HWND parent, const platform::ui::Rect& rect, HWND* window) override;
  HRESULT DestroyControlWindow() override;
  HRESULT GetControlWindow(HWND* window) override;

  // ---- ToolbarEvents ----
  void FireEvent(DISPID id, const std::vector<com::Variant>& args) override;

  // The toolbar dialog, null without a window.
  CDlgMain* Dialog() const { return dialog_.get(); }
  // The COLORREF used for painting, set at window creation and by put_BackColor.
  platform::ui::COLORREF BackColourValue() const { return backColourValue_; }

 private:
  // The child window that paints nothing.
  class ControlWindow;
  // dialog_ when its window exists, else null.
  CDlgMain* WindowedDialog() const;

  // The single connection point for _DVexaAgentEvents; FireEvent sends through it.
  platform::com::ConnectionPoint events_{this, IID__DVexaAgentEvents};
  // The container site, read for the ambient back colour.
  platform::ui::SiteRef site_;
  // Owned here together with dialog_; DestroyControlWindow frees both, the dialog first.
  std::unique_ptr<ControlWindow> window_;
  std::unique_ptr<CDlgMain> dialog_;
  // The value as set by script or taken from the site, returned unchanged by get_BackColor.
  LONG backColor_ = 0;
  platform::ui::COLORREF backColourValue_ = 0;
  bool transparent_ = false;
  // Set by FinalRelease so its work runs only once.
  bool released_ = false;
};

// The property page: a placeholder that edits nothing.
class CVexaAgentPropPage : public platform::com::ObjectRoot<IUnknown> {
 public:
  // The page's in-memory dialog template.
  static platform::ui::DialogTemplate Template();
};

// DllRegisterServer / DllUnregisterServer of the module at `modulePath`.
HRESULT RegisterServer(const std::string& modulePath);
HRESULT UnregisterServer(const std::string& modulePath);

}  // namespace agentcontrol
