// The web agent toolbar UserControl1: it hosts the agent core control (ProgID "QXOCXPRJ.QXOCX",
// the child `Tapi1`) and reaches it late-bound by dispatch id, turns the child's events into its
// own, and adds a toolbar of 13 command buttons with their enabling, number dialogs and a
// dialled-number history, a status text, a clock and queue display, a ring indicator and a local
// listener for text an IVR sends.
//
// Everything runs on the thread of the container's message loop; waits (the child's own and the
// toolbar's) run passes of that loop, so events, timers and socket notifications run in the
// middle of a member.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "QXAGENTOCXWEB.h"
#include "event_sink.h"
#include "object_safety.h"
#include "platform/com/comptr.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/errorinfo.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"
#include "platform/ui/control_site.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/socket_control.h"
#include "platform/ui/window.h"
#include "ivr_text.h"
#include "toolbar.h"

namespace qxweb {

// Event ids of __UserControl1.
namespace event {
constexpr DISPID kTelePhoneRing = 1;
constexpr DISPID kTelePhoneHold = 2;
constexpr DISPID kTelePhoneUnHold = 3;
constexpr DISPID kTransferStart = 4;
constexpr DISPID kTransferEnd = 5;
constexpr DISPID kAnswerConnected = 6;
constexpr DISPID kDialConnected = 7;
constexpr DISPID kTelePhoneDrop = 8;
constexpr DISPID kDtmfReceived = 9;
constexpr DISPID kAgentLogOut = 10;
constexpr DISPID kCallerIdChanged = 11;
constexpr DISPID kButtonClick = 12;
constexpr DISPID kButtonClickEx = 13;
constexpr DISPID kIvrNodesChanged = 14;
constexpr DISPID kIvr2AgentDataArrival = 15;
constexpr DISPID kParkCallSuccessed = 16;
constexpr DISPID kParkCallFailed = 17;
constexpr DISPID kUnParkCallSuccessed = 18;
constexpr DISPID kUnParkCallFailed = 19;
constexpr DISPID kReturnIvrSuccessed = 20;
constexpr DISPID kReturnIvrFailed = 21;
constexpr DISPID kMultimediaMsgArrival = 22;
constexpr DISPID kConfMemberAddSuccessed = 23;
constexpr DISPID kConfMemberAddFailed = 24;
constexpr DISPID kConfMemberLineStateChanged = 25;
constexpr DISPID kRecordSuccessed = 26;
constexpr DISPID kTransComplete = 27;
constexpr DISPID kSoftPhoneUnregisted = 28;
constexpr DISPID kSoftPhoneRegisted = 29;
constexpr DISPID kPhoneLockTimeout = 30;
}  // namespace event

// Colours of the face.
namespace colour {
constexpr uint32_t kGreen = 0x8000;
constexpr uint32_t kLightGreen = 0xC0FFC0;
constexpr uint32_t kRed = 255;
constexpr uint32_t kButtonFace = 0x8000000F;
constexpr uint32_t kWhite = 0xFFFFFF;
}  // namespace colour

// Where the IVR-data listener listens: port 10240 on the loopback address unless the settings
// VX_QXWEB_IVR_PORT and VX_QXWEB_IVR_BIND name others.
constexpr uint16_t kIvrDataPort = 10240;
constexpr char kIvrDataBind[] = "127.0.0.1";
// The most IVR text kept unread; what comes beyond it is dropped.
constexpr size_t kIvrDataCap = 1u << 20;

// A timer of the form: on, off, and a tick on the loop while on.
class FormTimer {
 public:
  FormTimer(const char* name, uint32_t periodMs, std::function<void()> tick)
      : name_(name), period_(periodMs), tick_(std::move(tick)) {}
  ~FormTimer() { Off(); }
  void On() {
    if (id_ != 0) return;
    if (platform::ui::MessageLoop* loop = platform::ui::MessageLoop::Current()) id_ = loop->StartTimer(period_, tick_);
  }
  void Off() {
    if (id_ == 0) return;
    if (platform::ui::MessageLoop* loop = platform::ui::MessageLoop::Current()) loop->StopTimer(id_);
    id_ = 0;
  }
  bool Enabled() const { return id_ != 0; }
  const char* Name() const { return name_; }

 private:
  const char* name_;
  uint32_t period_;
  std::function<void()> tick_;
  uint32_t id_ = 0;
};

class CUserControl1
    : public platform::com::ObjectRoot<platform::com::DispatchImpl<_UserControl1>, IObjectSafety,
                                       IWindowedControl, platform::com::ConnectionPointContainer> {
 public:
  CUserControl1();
  ~CUserControl1();
  HRESULT FinalConstruct();
  void FinalRelease();
  HRESULT QueryExtra(REFIID iid, void** out);

  // ---- _UserControl1: properties ----
  HRESULT get_ACDServer(BSTR* v) override;
  HRESULT put_ACDServer(BSTR v) override;
  HRESULT get_ACDServerPort(SHORT* v) override;
  HRESULT put_ACDServerPort(SHORT v) override;
  HRESULT get_MyExtension(BSTR* v) override;
  HRESULT put_MyExtension(BSTR v) override;
  HRESULT get_IsOldACD(VARIANT_BOOL* v) override;
  HRESULT put_IsOldACD(VARIANT_BOOL v) override;
  HRESULT get_BeepFlag(SHORT* v) override;
  HRESULT put_BeepFlag(SHORT v) override;
  HRESULT get_DialEnabled(VARIANT_BOOL* v) override;
  HRESULT put_DialEnabled(VARIANT_BOOL v) override;
  HRESULT get_ConferenceEnabled(VARIANT_BOOL* v) override;
  HRESULT put_ConferenceEnabled(VARIANT_BOOL v) override;
  HRESULT get_LogOutBtnEnabled(VARIANT_BOOL* v) override;
  HRESULT put_LogOutBtnEnabled(VARIANT_BOOL v) override;
  HRESULT get_LastErrorCode(BSTR* v) override;
  HRESULT put_LastErrorCode(BSTR v) override;
  HRESULT get_PbxServerIp(BSTR* v) override;
  HRESULT put_PbxServerIp(BSTR v) override;
  HRESULT get_Local_SipPort(LONG* v) override;
  HRESULT put_Local_SipPort(LONG v) override;
  HRESULT get_Local_RtpPort(LONG* v) override;
  HRESULT put_Local_RtpPort(LONG v) override;

  // ---- _UserControl1: methods ----
  HRESULT GetIVRCfgName(SHORT nMemPos, BSTR* r) override;
  HRESULT GetIVRNodeCaption(SHORT nMemPos, BSTR* r) override;
  HRESULT GetIVRNodeId(SHORT nMemPos, SHORT* r) override;
  HRESULT ParkCall(SHORT* r) override;
  HRESULT UnParkCall(SHORT nIVRExt, SHORT* r) override;
  HRESULT ReturnToIVR(BSTR CfgFile, SHORT nNode, BSTR sData, SHORT* r) override;
  HRESULT SendSMS(BSTR Mobile, BSTR Content, SHORT* r) override;
  HRESULT GetIVR2AgentData(BSTR* r) override;
  HRESULT GetAgentList(SHORT nGroupId, BSTR* pAgentList, SHORT* r) override;
  HRESULT ConnectACD(SHORT* r) override;
  HRESULT LogIn(BSTR OperatorNum, SHORT Groupid, SHORT* r) override;
  HRESULT LogInEx(BSTR OperatorNum, SHORT Groupid, SHORT OperatorLevel, SHORT* r) override;
  HRESULT GetAgentState(SHORT* r) override;
  HRESULT LogInExNew(BSTR OperatorNum, SHORT Groupid, SHORT OperatorLevel, SHORT autoDialServiceMode,
                     SHORT* r) override;
  HRESULT LogInWithMultimedia(BSTR OperatorNum, SHORT Groupid, SHORT OperatorLevel, SHORT autoDialServiceMode,
                              BSTR TaskType, SHORT* r) override;
  HRESULT LogOut(VARIANT* r) override;
  HRESULT GetCallerID(BSTR* r) override;
  HRESULT GetCalledID(BSTR* r) override;
  HRESULT GetReceivedDtmf(BSTR* r) override;
  HRESULT StartReceiveDtmf(VARIANT* r) override;
  HRESULT StopReceiveDtmf(VARIANT* r) override;
  HRESULT ReSet(VARIANT* r) override;
  HRESULT GetIVRSendData(BSTR* r) override;
  HRESULT GetAppID(BSTR* r) override;
  HRESULT SetAppID(BSTR StrID, SHORT* r) override;
  HRESULT TelButtonClick(SHORT ButtonID, VARIANT* r) override;
  HRESULT SetDialNumber(BSTR pNumber, VARIANT* r) override;
  HRESULT GetLastDialedPhoneNumber(BSTR* r) override;
  HRESULT GetServerErrorStatus(VARIANT* r) override;
  HRESULT Dial(BSTR strTelNum, SHORT* r) override;
  HRESULT AddConfMember(BSTR sTelephone, SHORT* r) override;
  HRESULT GetLastErrorInfo(BSTR* r) override;
  HRESULT RemoveConfMember(BSTR sTelephone, SHORT* r) override;
  HRESULT LinkOriginMember(SHORT* r) override;
  HRESULT CancelRecord(SHORT* r) override;
  HRESULT SaveRecord(SHORT* r) override;
  HRESULT PauseRecord(SHORT* r) override;
  HRESULT ContinueRecord(SHORT* r) override;
  HRESULT SetButtonVisable(SHORT index, SHORT Flag, SHORT* r) override;
  HRESULT DisableConf(SHORT* r) override;
  HRESULT SetOneButtonConference(SHORT Flag) override;
  HRESULT AddConferenceMember(BSTR sPhone, VARIANT* r) override;
  HRESULT SetRecordMode(BSTR sIp, SHORT nMode, VARIANT* r) override;
  HRESULT OpenDebug(SHORT* r) override;
  HRESULT CloseDebug(SHORT* r) override;
  HRESULT EnabledToIvr(SHORT Flag, SHORT* r) override;

  // ---- IObjectSafety ----
  HRESULT GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) override;
  HRESULT SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) override;

  // ---- IWindowedControl ----
  HRESULT SetSite(IControlSite* site) override;
  HRESULT CreateControlWindow(HWND parent, const platform::ui::Rect& rect, HWND* window) override;
  HRESULT DestroyControlWindow() override;
  HRESULT GetControlWindow(HWND* window) override;

  // ---- What tests look at: the member state and the face ----
  struct State {
    int16_t agentStatus = -1;
    int16_t phoneStatus = 0;
    int16_t callStep = 0;
    int16_t acdConnected = 0;
    int16_t loggedIn = 0;
    int16_t oneButtonConference = 0;
    bool returnToIvrEnabled = false;
    bool ivrNodesKnown = false;
    bool inConversation = false;
    std::u16string ivrCfgName;
    int16_t ivrNodeId = 0;
    std::u16string callerNumber;
    std::u16string calledNumber;
    std::u16string lastDialedNumber;
    std::u16string dtmfBuffer;
    int16_t queueBeepTick = 0;
    int16_t toolbarRefreshed = 0;
  };
  struct Face {
    std::u16string statusText;              // Text1
    uint32_t statusBack = colour::kWhite;   // Text1's background
    uint32_t ringColour = colour::kButtonFace;  // Picture1
    std::u16string timeText;                // LbTime
    uint32_t timeColour = colour::kGreen;
    std::u16string numberText;              // LbPhoneNum
  };
  const State& state() const { return s_; }
  State& state() { return s_; }
  const Face& face() const { return face_; }
  Toolbar& toolbar() { return toolbar_; }
  const IvrText& ivrData() const { return ivrData_; }
  // Names of the timers that run: "Timer1", "Timer2", ...
  std::vector<std::string> RunningTimers() const;
  IDispatch* Hosted() const { return tapi_.Get(); }
  // The listener's bound port (0 while it does not listen).
  uint16_t IvrListenPort() const;
  // What the page does when it presses a toolbar button with the mouse.
  HRESULT PressButton(int index);

  // Raised while the hosted control reports through its events.
  void OnHostedEvent(DISPID id, const DISPPARAMS& params);

 private:
  class ButtonObject;
  struct HostFailure {
    HRESULT hr;
  };

  template <class F>
  HRESULT Member(F&& body);

  // ---- the hosted control, by dispatch id; a failing call throws HostFailure ----
  platform::com::Variant HostCall(DISPID id, const std::vector<platform::com::Variant>& args = {});
  platform::com::Variant HostGet(DISPID id);
  void HostPut(DISPID id, const platform::com::Variant& value);
  int16_t HostShort(DISPID id, const std::vector<platform::com::Variant>& args = {});
  std::u16string HostText(DISPID id, const std::vector<platform::com::Variant>& args = {});
  std::u16string HostTextOf(DISPID property);
  int16_t HostAgentState();

  void Fire(DISPID id, const std::vector<platform::com::Variant>& args = {});
  void Buttons();
  void SetStatus(std::u16string text) { face_.statusText = std::move(text); }
  void RingFace() { face_.ringColour = colour::kButtonFace; }
  int16_t Login(const std::function<void()>& writes, bool statusFirst);

  // ---- event relay and timers ----
  void LineStateChanged();
  void QueueChanged();
  void OnClockTick();
  void OnRingBlinkTick();
  void OnRefreshTick();
  void OnQueueTick();
  void OnServerErrorTick();
  void OnRingEventTick();

  // ---- clicks ----
  void Click(int index);
  bool Locked();
  void ActDrop();
  void ActDial(bool cancelDialog, bool cancelDial, std::u16string number);
  void ActDtmf();
  void ActTransferOrConference(bool transfer, bool cancelDialog, bool cancelDial, std::u16string number);
  // The agent picker: 1 and the number, or 0.
  int16_t PickAgent(std::u16string& number);

  // ---- the IVR-data listener ----
  void StartListener();
  void OnIvrConnectionRequest(int32_t requestId);
  void OnIvrData();
  void KeepIvrData(std::string_view bytes);

  platform::ui::MessageLoop* loop_ = nullptr;
  platform::com::ConnectionPoint events_{this, IID___UserControl1};
  platform::ui::SiteRef site_;
  std::unique_ptr<platform::ui::Window> window_;
  platform::com::ComPtr<IDispatch> tapi_;
  qxocx::EventConnection tapiEvents_;
  std::unique_ptr<platform::ui::SocketControl> winsock1_;  // the IVR-data listener
  std::unique_ptr<platform::ui::SocketControl> winsock2_;  // its accepted connection
  IvrText ivrData_{kIvrDataCap};                           // IvrDataBuffer and IvrDataCount
  std::unique_ptr<FormTimer> timer1_, timer2_, timer3_, timerQueuer_, checkServerErrorTimer_,
      timerVerifyStatus_, timerEvent_;
  bool ended_ = false;

  // ---- properties ----
  std::u16string acdServer_;
  int16_t acdServerPort_ = 0;
  std::u16string myExtension_;
  bool isOldAcd_ = false;
  int16_t beepFlag_ = 1;
  bool dialEnabled_ = true;
  bool conferenceEnabled_ = true;
  bool logOutBtnEnabled_ = true;
  std::u16string pbxServerIp_;
  int32_t localSipPort_ = 5060;
  int32_t localRtpPort_ = 10220;
  std::u16string lastErrorCode_;

  State s_;
  Face face_;
  Toolbar toolbar_;
};

template <class F>
inline HRESULT CUserControl1::Member(F&& body) {
  IUnknown* self = GetUnknown();
  self->AddRef();
  HRESULT hr;
  try {
    hr = body();
  } catch (const HostFailure& f) {
    hr = f.hr;
  } catch (const std::out_of_range&) {
    hr = platform::com::ReportError(IID__UserControl1, u"QXAGENTOCXWEB", u"Invalid procedure call or argument",
                          static_cast<HRESULT>(0x800A0005u));
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  self->Release();
  return hr;
}

}  // namespace qxweb
