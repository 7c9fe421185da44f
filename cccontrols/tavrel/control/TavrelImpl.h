// TTavrel: the monitor control. It logs one extension in to the call-centre server over its own
// session, shows the login's snapshot of the centre in four list views (trunk channels, extension
// channels, and the calls and extensions of the queue shown), keeps them in step with the
// server's event messages, and lets a supervisor pick up, monitor, force into or hang up a call.
//
// Texts from the wire are GBK; the control keeps them as UTF-8 (as its views show them) and
// converts at the wire. Everything runs on the thread that made the control; the session
// client's worker is the only other thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Tavrel2008.h"
#include "platform/com/comptr.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/errorinfo.h"
#include "platform/com/object.h"
#include "platform/ui/control_site.h"
#include "platform/ui/controls.h"
#include "untActiveForm.h"
#include "untZrForm.h"
#include "untZrHost.h"
#include "untZrSocketClient.h"

namespace tavrel {

// OLE miscellaneous status of the class: a simple frame that acts like a label.
constexpr uint32_t kTavrelOleMisc = 0x12000;
constexpr const char* kTavrelProgId = "Tavrel2008.Tavrel";

// Window messages the control posts to its form.
constexpr uint32_t kEventMessage = 0x401;
constexpr uint32_t kReleasedMessage = 0x402;
constexpr uint32_t kResetMessage = 0x403;

// A number field that is not a decimal integer.
class EMonitorError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TQueue {
 public:
  std::string QueueCode;
  std::string QueueName;
  int32_t ExtensionCount = 0;
  std::vector<std::string> ExtCode;
  std::vector<std::string> ExtName;
  int32_t CallInCount = 0;
  std::vector<std::string> CallInChNo;

  void AddExtension(const std::string& code, const std::string& name);
  void RemoveExtension(const std::string& code);
  void AddCallIn(const std::string& channel);
  void RemoveCallIn(const std::string& channel);
};

class TExtension {
 public:
  std::string ExtCode;
  std::string ExtName;
  int32_t ExtState = 0;
  int32_t ExtDND = 0;
  std::string ExtDNDStatu;
};

// The picture and state text of a queue's extension row; false for a state without either.
bool QueueRowState(const TExtension& e, int32_t ownExtType, int32_t& picture, std::string& text);

class TTavrel : public platform::com::ObjectRoot<platform::com::DispatchImpl<ITavrel>,
                                                 platform::com::SupportErrorInfo<ITavrel>, IWindowedControl,
                                                 platform::com::ConnectionPointContainer> {
 public:
  static constexpr uint32_t kTimerMs = 100;
  static constexpr uint32_t kLoginWaitMs = 30000;
  // Tests hand in the session client (an in-memory stream, no worker thread).
  using SessionFactory = std::function<std::unique_ptr<TZrClientSocket>()>;
  static void SetSessionFactoryForTests(SessionFactory factory);

  TTavrel();
  ~TTavrel();
  HRESULT FinalConstruct();
  void FinalRelease();

  // Not owned. Without one (the default) a server's update is refused.
  void SetUpdateInstaller(IUpdateInstaller* installer) { installer_ = installer; }
  // The settings file (default "Veldrin2008.ini" in the configuration folder).
  void SetIniFile(std::string path) { iniFile_ = std::move(path); }
  static std::string DefaultIniFile();

  // ---- The headless views and records (tests) ---------------------------------------------------
  cccontrols::TActiveForm* Form() { return form_.get(); }
  platform::ui::ListView* List_Trunk() { return listTrunk_; }
  platform::ui::ListView* List_Slic() { return listSlic_; }
  platform::ui::ListView* List_QueueIn() { return listQueueIn_; }
  platform::ui::ListView* List_QueueSlic() { return listQueueSlic_; }
  platform::ui::TabControl* Tab_Queue() { return tabQueue_; }
  platform::ui::Window* Panel_Queue() { return panelQueue_; }
  const std::vector<TQueue>& Queues() const { return queues_; }
  const std::vector<TExtension>& Extensions() const { return exts_; }
  int32_t CurrentQueue() const { return currentQueue_; }
  bool HasSession() const { return socket_ != nullptr; }

  // The pop-up menu as it would be enabled for the selected row of `list`: pick-up, monitor,
  // insert, hang-up.
  struct MenuState {
    bool PickUp = false;
    bool Monitor = false;
    bool Insert = false;
    bool HangUp = false;
  };
  MenuState PopupMenu1Popup(platform::ui::ListView* list);
  void Item_PickUpClick(platform::ui::ListView* list);
  void Item_MonitorClick(platform::ui::ListView* list);
  void Item_InsertClick(platform::ui::ListView* list);
  void Item_HangUpClick(platform::ui::ListView* list);
  // The login answer and an event message as the session hands them over (tests, fuzzing);
  // EMonitorError at a number field that is not decimal.
  void ApplyLoginText(const std::string& text);
  void ApplyEventText(const std::string& text);
  void Splitter1Moved();
  void Tab_QueueChange();
  void TimerTick();

  // ---- ITavrel ---------------------------------------------------------------------------------
  HRESULT get_Visible(VARIANT_BOOL* pVal) override;
  HRESULT put_Visible(VARIANT_BOOL Value) override;
  HRESULT get_AutoScroll(VARIANT_BOOL* pVal) override { return Get(pVal, autoScroll_); }
  HRESULT put_AutoScroll(VARIANT_BOOL Value) override { return Put(autoScroll_, Value); }
  HRESULT get_AutoSize(VARIANT_BOOL* pVal) override { return Get(pVal, autoSize_); }
  HRESULT put_AutoSize(VARIANT_BOOL Value) override { return Put(autoSize_, Value); }
  HRESULT get_AxBorderStyle(TxActiveFormBorderStyle* pVal) override { return Get(pVal, borderStyle_); }
  HRESULT put_AxBorderStyle(TxActiveFormBorderStyle Value) override { return Put(borderStyle_, Value); }
  HRESULT get_Caption(BSTR* pVal) override;
  HRESULT put_Caption(BSTR Value) override;
  HRESULT get_Color(ULONG* pVal) override { return Get(pVal, color_); }
  HRESULT put_Color(ULONG Value) override { return Put(color_, Value); }
  HRESULT get_Font(IDispatch** pVal) override;
  HRESULT put_Font(IDispatch* Value) override;
  HRESULT putref_Font(IDispatch* Value) override { return put_Font(Value); }
  HRESULT get_KeyPreview(VARIANT_BOOL* pVal) override { return Get(pVal, keyPreview_); }
  HRESULT put_KeyPreview(VARIANT_BOOL Value) override { return Put(keyPreview_, Value); }
  HRESULT get_PixelsPerInch(LONG* pVal) override { return Get(pVal, pixelsPerInch_); }
  HRESULT put_PixelsPerInch(LONG Value) override { return Put(pixelsPerInch_, Value); }
  HRESULT get_PrintScale(TxPrintScale* pVal) override { return Get(pVal, printScale_); }
  HRESULT put_PrintScale(TxPrintScale Value) override { return Put(printScale_, Value); }
  HRESULT get_Scaled(VARIANT_BOOL* pVal) override { return Get(pVal, scaled_); }
  HRESULT put_Scaled(VARIANT_BOOL Value) override { return Put(scaled_, Value); }
  HRESULT get_Active(VARIANT_BOOL* pVal) override;
  HRESULT get_DropTarget(VARIANT_BOOL* pVal) override { return Get(pVal, dropTarget_); }
  HRESULT put_DropTarget(VARIANT_BOOL Value) override { return Put(dropTarget_, Value); }
  HRESULT get_HelpFile(BSTR* pVal) override;
  HRESULT put_HelpFile(BSTR Value) override;
  HRESULT get_ScreenSnap(VARIANT_BOOL* pVal) override { return Get(pVal, screenSnap_); }
  HRESULT put_ScreenSnap(VARIANT_BOOL Value) override { return Put(screenSnap_, Value); }
  HRESULT get_SnapBuffer(LONG* pVal) override { return Get(pVal, snapBuffer_); }
  HRESULT put_SnapBuffer(LONG Value) override { return Put(snapBuffer_, Value); }
  HRESULT get_DoubleBuffered(VARIANT_BOOL* pVal) override { return Get(pVal, doubleBuffered_); }
  HRESULT put_DoubleBuffered(VARIANT_BOOL Value) override { return Put(doubleBuffered_, Value); }
  HRESULT get_AlignDisabled(VARIANT_BOOL* pVal) override { return Get(pVal, VARIANT_BOOL{VARIANT_FALSE}); }
  HRESULT get_VisibleDockClientCount(LONG* pVal) override { return Get(pVal, LONG{0}); }
  HRESULT get_Enabled(VARIANT_BOOL* pVal) override;
  HRESULT put_Enabled(VARIANT_BOOL Value) override;
  HRESULT get_NetConnected(LONG* pVal) override { return Get(pVal, LONG{netConnected_}); }
  HRESULT ConnectServer(BSTR Host, LONG Port, BSTR ExtCode, BSTR ExtPassWD, BSTR* rt) override;
  HRESULT DisconnectServer() override;

  // ---- IWindowedControl ------------------------------------------------------------------------
  HRESULT SetSite(IControlSite* site) override;
  HRESULT CreateControlWindow(HWND parent, const platform::ui::Rect& rect, HWND* window) override;
  HRESULT DestroyControlWindow() override;
  HRESULT GetControlWindow(HWND* window) override;

 private:
  template <class T, class U>
  static HRESULT Get(T* out, const U& value) {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<T>(value);
    return S_OK;
  }
  template <class T, class U>
  static HRESULT Put(T& field, const U& value) {
    field = static_cast<T>(value);
    return S_OK;
  }

  // Makes the form and its parts (under `parent`, or on its own) and posts the first reset.
  bool MakeForm(platform::ui::Window* parent, const platform::ui::Rect& rect);
  bool OnFormMessage(uint32_t message, platform::ui::WPARAM wParam, platform::ui::LPARAM lParam);
  void EventSinkChanged();
  // The login, from step 1 on; raises EMonitorError at a number field that is not decimal.
  std::string Login(const std::string& host, int32_t port, const std::string& ext, const std::string& password);
  void ApplyLoginAnswer();
  void CloseSession();
  void Disconnect();
  void HandleEventMessage(const std::string& text);
  void HandleResetMessage();
  void RefreshQueueView();
  void AddChannelRow(platform::ui::ListView* list, int32_t no, const std::vector<std::string>& cells, int32_t picture);
  void SendMonitorCommand(const char* name, const char* field, const std::string& value);
  int32_t FindExtension(const std::string& code) const;
  TQueue* FindQueue(const std::string& code);
  std::string TelOfChannel(const std::string& channel) const;
  void Layout();
  void SaveColumnWidths();
  // A field of the message form as UTF-8, and as a number (EMonitorError when not decimal).
  std::string Field(const std::string& name) const;
  int32_t Number(const std::string& name) const;

  platform::com::ConnectionPoint events_{this, IID_ITavrelEvents};
  platform::ui::SiteRef site_;
  std::unique_ptr<cccontrols::TActiveForm> form_;
  platform::ui::Window* panelQueue_ = nullptr;
  platform::ui::TabControl* tabQueue_ = nullptr;
  platform::ui::ListView* listQueueIn_ = nullptr;
  platform::ui::ListView* listQueueSlic_ = nullptr;
  platform::ui::Window* splitter_ = nullptr;
  platform::ui::Window* panel1_ = nullptr;
  platform::ui::ListView* listTrunk_ = nullptr;
  platform::ui::ListView* listSlic_ = nullptr;

  std::unique_ptr<TZrForm> message_;
  std::unique_ptr<TZrClientSocket> socket_;
  int32_t netConnected_ = 0;
  bool timerOn_ = false;
  std::vector<TQueue> queues_;
  std::vector<TExtension> exts_;
  std::string ownExtCode_;
  int32_t ownExtType_ = 0;
  int32_t currentQueue_ = -1;
  bool hadSink_ = false;
  // Copies of event messages posted to the form, by the number the message carries.
  std::map<uint64_t, std::string> posted_;
  uint64_t nextPost_ = 1;
  IUpdateInstaller* installer_ = nullptr;
  std::string iniFile_;

  // Form properties without a window counterpart.
  VARIANT_BOOL autoScroll_ = VARIANT_FALSE;
  VARIANT_BOOL autoSize_ = VARIANT_FALSE;
  TxActiveFormBorderStyle borderStyle_ = afbNone;
  ULONG color_ = 0x8000000F;  // clBtnFace
  platform::com::ComPtr<IDispatch> font_;
  VARIANT_BOOL keyPreview_ = VARIANT_FALSE;
  LONG pixelsPerInch_ = 96;
  TxPrintScale printScale_ = poProportional;
  VARIANT_BOOL scaled_ = VARIANT_TRUE;
  VARIANT_BOOL dropTarget_ = VARIANT_FALSE;
  std::string helpFile_;
  VARIANT_BOOL screenSnap_ = VARIANT_FALSE;
  LONG snapBuffer_ = 10;
  VARIANT_BOOL doubleBuffered_ = VARIANT_FALSE;
};

}  // namespace tavrel
