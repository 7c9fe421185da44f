// The toolbar's surface: creation with the hosted control, properties and forwarding members,
// connection and logins, termination, IObjectSafety, and the IVR-data listener.
#include "user_control.h"

#include <cstdlib>

#include "QXOCXPRJ.h"
#include "acd_protocol.h"
#include "helpers.h"
#include "hosted_ids.h"
#include "platform/com/activation.h"
#include "platform/com/automation.h"
#include "platform/com/errorinfo.h"
#include "platform/win/codepage.h"
#include "platform/win/debug_output.h"
#include "platform/win/int_text.h"

namespace qxweb {

namespace ui = platform::ui;
namespace com = platform::com;
using com::Variant;

namespace {

// FinalConstruct turns this ProgID into a CLSID and creates the control in-process, asking for
// IDispatch.
constexpr char16_t kHostedProgId[] = u"QXOCXPRJ.QXOCX";
// IDispatch as browsers name it when they ask about safety.
constexpr IID kStandardDispatchIid = com::MakeGuid("{00020400-0000-0000-C000-000000000046}");

std::u16string View(BSTR text) { return std::u16string(com::BstrView(text)); }

// A null BSTR is the COM empty string, so a null result for empty text is success. A null result
// for non-empty text is reported as E_OUTOFMEMORY.
HRESULT Out(BSTR* out, std::u16string_view text) {
  if (out == nullptr) return E_POINTER;
  *out = com::BstrFrom(text);
  return *out != nullptr || text.empty() ? S_OK : E_OUTOFMEMORY;
}

template <class T>
HRESULT Out(T* out, T value) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

// The out VARIANT is initialised first, so VariantCopy never treats garbage as an old value to
// free.
HRESULT OutVariant(VARIANT* out, const Variant& value) {
  if (out == nullptr) return E_POINTER;
  VariantInit(out);
  return VariantCopy(out, &value.Get());
}

// A null pointer is accepted here and still gives S_OK.
HRESULT Empty(VARIANT* out) {
  if (out != nullptr) VariantInit(out);
  return S_OK;
}

VARIANT_BOOL Vb(bool v) { return v ? VARIANT_TRUE : VARIANT_FALSE; }

// A setting from the environment: a port, or `fallback`.
uint16_t PortSetting(const char* name, uint16_t fallback) {
  // Examples: "8080" gives 8080, while "0", "70000", non-numeric text or an unset variable give
  // the fallback.
  const char* env = std::getenv(name);
  int32_t port = 0;
  if (env != nullptr && platform::win::ParseInt32(env, port) == platform::win::IntParse::kOk && port > 0 &&
      port <= 65535)
    return static_cast<uint16_t>(port);
  return fallback;
}

}  // namespace

// ---- pieces of the form --------------------------------------------------------------------------

// ---- the hosted control --------------------------------------------------------------------------

Variant CUserControl1::HostCall(DISPID id, const std::vector<Variant>& args) {
  // tapi_ is null if creation failed and after FinalRelease, and every host call then throws
  // E_UNEXPECTED.
  if (!tapi_) throw HostFailure{E_UNEXPECTED};
  com::InvokeOutcome o = com::InvokeById(tapi_.Get(), id, DISPATCH_METHOD, args);
  if (!o.ok()) {
    const std::u16string text = platform::win::Utf8ToUtf16(o.description);
    // The failure is reported as error info with the host's description. When the host raised an
    // exception carrying a failing scode, that scode is used instead of DISP_E_EXCEPTION.
    throw HostFailure{com::ReportError(IID__UserControl1, u"QXAGENTOCXWEB", text,
                                       o.hr == DISP_E_EXCEPTION && FAILED(o.scode) ? o.scode : o.hr)};
  }
  return std::move(o.value);
}

Variant CUserControl1::HostGet(DISPID id) {
  if (!tapi_) throw HostFailure{E_UNEXPECTED};
  com::InvokeOutcome o = com::InvokeById(tapi_.Get(), id, DISPATCH_PROPERTYGET, {});
  // Property reads report no error info; the raw HRESULT is thrown as it is.
  if (!o.ok()) throw HostFailure{o.hr};
  return std::move(o.value);
}

void CUserControl1::HostPut(DISPID id, const Variant& value) {
  if (!tapi_) throw HostFailure{E_UNEXPECTED};
  com::InvokeOutcome o = com::InvokeById(tapi_.Get(), id, DISPATCH_PROPERTYPUT, {value});
  if (!o.ok()) {
    const std::u16string text = platform::win::Utf8ToUtf16(o.description);
    throw HostFailure{com::ReportError(IID__UserControl1, u"QXAGENTOCXWEB", text,
                                       o.hr == DISP_E_EXCEPTION && FAILED(o.scode) ? o.scode : o.hr)};
  }
}

namespace {

// An empty or non-convertible value reads as 0, so callers cannot tell it from a real 0.
int16_t ShortOf(Variant v) {
  if (v.Get().vt == VT_EMPTY) return 0;
  if (FAILED(v.ChangeType(VT_I2))) return 0;
  return v.Get().iVal;
}

std::u16string TextOfVariant(Variant v) {
  if (v.Get().vt == VT_EMPTY) return {};
  if (FAILED(v.ChangeType(VT_BSTR))) return {};
  return View(v.Get().bstrVal);
}

}  // namespace

int16_t CUserControl1::HostShort(DISPID id, const std::vector<Variant>& args) { return ShortOf(HostCall(id, args)); }

std::u16string CUserControl1::HostText(DISPID id, const std::vector<Variant>& args) {
  return TextOfVariant(HostCall(id, args));
}

// Unlike HostShort, a value that does not convert throws DISP_E_TYPEMISMATCH instead of giving 0,
// so GetAgentState fails rather than answering 0.
int16_t CUserControl1::HostAgentState() {
  Variant v = HostGet(tapi::kAgentState);
  if (FAILED(v.ChangeType(VT_I2))) throw HostFailure{DISP_E_TYPEMISMATCH};
  return v.Get().iVal;
}

void CUserControl1::Fire(DISPID id, const std::vector<Variant>& args) { events_.FireInvoke(id, args); }

// UpdateButtons gets a snapshot of the state, so this must be called again after any of these
// fields change.
void CUserControl1::Buttons() {
  UpdateButtons(toolbar_, ButtonInputs{s_.agentStatus, s_.phoneStatus, s_.callStep, dialEnabled_,
                                       conferenceEnabled_, logOutBtnEnabled_});
}

// ---- creation and termination ----------------------------------------------------------------------

CUserControl1::CUserControl1() { SetConnectionPoints({&events_}); }

CUserControl1::~CUserControl1() = default;

// Creation needs the thread's message loop, since the timers, sockets and the teardown waits run
// on it. The order is: hosted control, its event sink, the sockets, the timers, then the starting
// values.
HRESULT CUserControl1::FinalConstruct() {
  loop_ = ui::MessageLoop::Current();
  if (loop_ == nullptr) {
    return com::ReportError(
        IID__UserControl1, u"QXAGENTOCXWEB.UserControl1",
        u"QXAGENTOCXWEB.UserControl1 can only be created on a thread that runs a window message loop", E_UNEXPECTED);
  }

  // The form's child controls: the hosted control first, with its events.
  CLSID clsid{};
  HRESULT hr = CLSIDFromProgID(kHostedProgId, &clsid);
  // hr carries the ProgID lookup's failure forward, so CoCreateInstance runs only after a
  // successful lookup.
  if (SUCCEEDED(hr)) hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, tapi_.PutVoid());
  if (FAILED(hr)) return hr;
  // Events are connected before anything reads the host, so state changes during the rest of
  // construction reach OnHostedEvent.
  tapiEvents_.Connect(tapi_.Get(), IID___QXOCX,
                      [this](DISPID id, const DISPPARAMS& params) { OnHostedEvent(id, params); });

  winsock1_ = std::make_unique<ui::SocketControl>();
  winsock2_ = std::make_unique<ui::SocketControl>();
  // winsock1 listens for IVR data and winsock2 carries the one accepted connection. The port and
  // bind address can be overridden through the environment.
  winsock1_->SetLocalPort(PortSetting("VX_QXWEB_IVR_PORT", kIvrDataPort));
  const char* bind = std::getenv("VX_QXWEB_IVR_BIND");
  winsock1_->SetBindAddress(bind != nullptr && *bind != '\0' ? bind : kIvrDataBind);
  // The socket controls' own error display is suppressed: errors are swallowed.
  winsock1_->onError = [](int32_t, const std::string&) {};
  winsock2_->onError = [](int32_t, const std::string&) {};
  // A connection request goes to winsock1 and data arrives on winsock2, matching the
  // listener/accepted-connection split.
  winsock1_->onConnectionRequest = [this](int32_t request) { OnIvrConnectionRequest(request); };
  winsock2_->onDataArrival = [this](size_t) { OnIvrData(); };

  // The intervals are in ms, and all timers start off. TimerQueuer ticks at 500 ms, so its 19-tick
  // beep cycle is about 9.5 s.
  timer1_ = std::make_unique<FormTimer>("Timer1", 1000, [this] { OnClockTick(); });
  timer2_ = std::make_unique<FormTimer>("Timer2", 500, [this] { OnRingBlinkTick(); });
  timer3_ = std::make_unique<FormTimer>("Timer3", 300, [this] { OnRefreshTick(); });
  timerQueuer_ = std::make_unique<FormTimer>("TimerQueuer", 500, [this] { OnQueueTick(); });
  checkServerErrorTimer_ = std::make_unique<FormTimer>("CheckServerErrorTimer", 20000, [this] { OnServerErrorTick(); });
  timerVerifyStatus_ = std::make_unique<FormTimer>("TimerVerifyStatus", 1000, [] {});
  timerEvent_ = std::make_unique<FormTimer>("TimerEvent", 100, [this] { OnRingEventTick(); });
  // Only these two start here; timer1 starts on a successful ConnectACD and the server-error check
  // at login.
  timer3_->On();
  timerVerifyStatus_->On();

  // A failing host read returns its HRESULT; values assigned before it keep what they got.
  try {
    s_.ivrNodesKnown = false;
    s_.returnToIvrEnabled = false;
    s_.inConversation = false;
    s_.queueBeepTick = 0;
    s_.toolbarRefreshed = 0;
    toolbar_.enabled = false;
    SetStatus(u"未连接 ACD");
    // The ACD server, port and extension start as the hosted control's own values until the page
    // sets them.
    acdServer_ = TextOfVariant(HostGet(tapi::kACDServer));
    acdServerPort_ = ShortOf(HostGet(tapi::kACDServerPort));
    myExtension_ = TextOfVariant(HostGet(tapi::kExtension));
    isOldAcd_ = false;
    beepFlag_ = 1;
    dialEnabled_ = conferenceEnabled_ = logOutBtnEnabled_ = true;
    s_.loggedIn = 0;
    s_.acdConnected = 0;
    s_.callerNumber.clear();
    s_.calledNumber.clear();
    s_.dtmfBuffer.clear();
    // One loop pass lets messages queued during construction be handled before the agent status is
    // set.
    loop_->Pass(0);
    s_.agentStatus = -1;
    lastErrorCode_.clear();
    // These are the default local RTP and SIP ports, written to the host only by ConnectACD.
    localRtpPort_ = 10220;
    localSipPort_ = 5060;
  } catch (const HostFailure& f) {
    return f.hr;
  }
  return S_OK;
}

void CUserControl1::FinalRelease() {
  // The teardown runs at most once. A null loop_ means FinalConstruct stopped before anything was
  // created.
  if (ended_ || loop_ == nullptr) return;
  ended_ = true;
  // Nothing of the toolbar runs from here on: its events and timers end.
  for (FormTimer* t : {timer2_.get(), timer3_.get(), timerQueuer_.get(), checkServerErrorTimer_.get(),
                       timerVerifyStatus_.get(), timerEvent_.get()}) {
    if (t != nullptr) t->Off();
  }
  if (timer1_) timer1_->Off();
  try {
    // A logged-in agent is taken down on the host: a call is dropped unless the phone status is 1,
    // then the agent state is set to 0. The loop is run between the steps so messages from each
    // call are handled before the next.
    if (s_.loggedIn == 1) {
      if (s_.phoneStatus != 1) {
        try {
          HostCall(tapi::kDrop);
        } catch (const HostFailure&) {
        }
        loop_->Pass(0);
        loop_->Pass(0);
        WaitSeconds(*loop_, 1);
      }
      try {
        HostPut(tapi::kAgentState, Variant(int16_t{0}));
      } catch (const HostFailure&) {
      }
      for (int i = 0; i < 3; ++i) loop_->Pass(0);
      WaitSeconds(*loop_, 1);
    }
  } catch (...) {
  }
  if (winsock1_ && winsock1_->State() != ui::sckClosed) winsock1_->Close();
  if (winsock2_ && winsock2_->State() != ui::sckClosed) winsock2_->Close();
  // The event sink is disconnected before tapi_ is released, so no host event arrives for a
  // released control.
  tapiEvents_.Disconnect();
  tapi_ = nullptr;
  DestroyControlWindow();
}

HRESULT CUserControl1::QueryExtra(REFIID iid, void** out) {
  // All seven alias IIDs are answered with the same _UserControl1 pointer. It is AddRef'd as COM
  // requires for every interface handed out.
  static constexpr const IID* kAliases[] = {&IID_UserControl1___v0, &IID_UserControl1___v1, &IID_UserControl1___v2,
                                            &IID_UserControl1___v3, &IID_UserControl1___v4, &IID_UserControl1___v5,
                                            &IID_UserControl1___v6};
  for (const IID* alias : kAliases) {
    if (iid == *alias) {
      _UserControl1* self = this;
      self->AddRef();
      *out = self;
      return S_OK;
    }
  }
  return E_NOINTERFACE;
}

// Names are returned in the fixed timer order, and only those currently enabled.
std::vector<std::string> CUserControl1::RunningTimers() const {
  std::vector<std::string> names;
  for (const FormTimer* t : {timer1_.get(), timer2_.get(), timer3_.get(), timerQueuer_.get(),
                             checkServerErrorTimer_.get(), timerVerifyStatus_.get(), timerEvent_.get()}) {
    if (t != nullptr && t->Enabled()) names.emplace_back(t->Name());
  }
  return names;
}

// ---- the face ------------------------------------------------------------------------------------

// The control's window keeps the fixed size of 14895 by 825 twips (993 by 55 pixels at 15 twips a
// pixel); its parts are the data of Face and the toolbar.
namespace {
// 14895 / 15 = 993 and 825 / 15 = 55, matching the fixed size in twips.
constexpr int32_t kWidthPx = 14895 / 15;
constexpr int32_t kHeightPx = 825 / 15;

class FaceWindow : public ui::Window {
 public:
  ~FaceWindow() override { Destroy(); }
};
}  // namespace

HRESULT CUserControl1::SetSite(IControlSite* site) {
  site_.Set(site);
  return S_OK;
}

// The window is created once at the fixed 993 × 55 px from the given top-left corner; the rect's
// size is ignored. Later calls reuse it and return the same handle.
HRESULT CUserControl1::CreateControlWindow(HWND parent, const ui::Rect& rect, HWND* window) {
  if (window == nullptr) return E_POINTER;
  *window = nullptr;
  if (!window_) window_ = std::make_unique<FaceWindow>();
  if (!window_->IsCreated()) {
    ui::WindowSpec spec;
    spec.style = ui::WS_CHILD | ui::WS_VISIBLE;
    spec.rect = ui::Rect{rect.left, rect.top, rect.left + kWidthPx, rect.top + kHeightPx};
    if (!window_->Create(ui::Window::FromHandle(parent), spec)) return E_FAIL;
  }
  // Shown: the toolbar is redrawn.
  ++toolbar_.redraws;
  *window = window_->hwnd();
  return S_OK;
}

HRESULT CUserControl1::DestroyControlWindow() {
  if (window_) window_->Destroy();
  return S_OK;
}

HRESULT CUserControl1::GetControlWindow(HWND* window) {
  if (window == nullptr) return E_POINTER;
  *window = window_ && window_->IsCreated() ? window_->hwnd() : nullptr;
  return S_OK;
}

// ---- properties ------------------------------------------------------------------------------------

HRESULT CUserControl1::get_ACDServer(BSTR* v) { return Out(v, acdServer_); }
// Setters only store the value. Server, port, extension and both local ports reach the host when
// ConnectACD writes them.
HRESULT CUserControl1::put_ACDServer(BSTR v) { return acdServer_ = View(v), S_OK; }
HRESULT CUserControl1::get_ACDServerPort(SHORT* v) { return Out(v, acdServerPort_); }
HRESULT CUserControl1::put_ACDServerPort(SHORT v) { return acdServerPort_ = v, S_OK; }
HRESULT CUserControl1::get_MyExtension(BSTR* v) { return Out(v, myExtension_); }
HRESULT CUserControl1::put_MyExtension(BSTR v) { return myExtension_ = View(v), S_OK; }
HRESULT CUserControl1::get_IsOldACD(VARIANT_BOOL* v) { return Out(v, Vb(isOldAcd_)); }
// Any nonzero VARIANT_BOOL counts as true, not only VARIANT_TRUE.
HRESULT CUserControl1::put_IsOldACD(VARIANT_BOOL v) { return isOldAcd_ = v != 0, S_OK; }
HRESULT CUserControl1::get_BeepFlag(SHORT* v) { return Out(v, beepFlag_); }
HRESULT CUserControl1::put_BeepFlag(SHORT v) { return beepFlag_ = v, S_OK; }
HRESULT CUserControl1::get_DialEnabled(VARIANT_BOOL* v) { return Out(v, Vb(dialEnabled_)); }
HRESULT CUserControl1::put_DialEnabled(VARIANT_BOOL v) { return dialEnabled_ = v != 0, S_OK; }
HRESULT CUserControl1::get_ConferenceEnabled(VARIANT_BOOL* v) { return Out(v, Vb(conferenceEnabled_)); }
HRESULT CUserControl1::put_ConferenceEnabled(VARIANT_BOOL v) { return conferenceEnabled_ = v != 0, S_OK; }
HRESULT CUserControl1::get_LogOutBtnEnabled(VARIANT_BOOL* v) { return Out(v, Vb(logOutBtnEnabled_)); }
HRESULT CUserControl1::put_LogOutBtnEnabled(VARIANT_BOOL v) { return logOutBtnEnabled_ = v != 0, S_OK; }
HRESULT CUserControl1::get_LastErrorCode(BSTR* v) { return Out(v, lastErrorCode_); }
HRESULT CUserControl1::put_LastErrorCode(BSTR v) { return lastErrorCode_ = View(v), S_OK; }
HRESULT CUserControl1::get_PbxServerIp(BSTR* v) { return Out(v, pbxServerIp_); }
HRESULT CUserControl1::put_PbxServerIp(BSTR v) { return pbxServerIp_ = View(v), S_OK; }
HRESULT CUserControl1::get_Local_SipPort(LONG* v) { return Out(v, LONG{localSipPort_}); }
HRESULT CUserControl1::put_Local_SipPort(LONG v) { return localSipPort_ = v, S_OK; }
HRESULT CUserControl1::get_Local_RtpPort(LONG* v) { return Out(v, LONG{localRtpPort_}); }
HRESULT CUserControl1::put_Local_RtpPort(LONG v) { return localRtpPort_ = v, S_OK; }

// ---- forwarding members ----------------------------------------------------------------------------

HRESULT CUserControl1::GetIVRCfgName(SHORT pos, BSTR* r) {
  // The forwarding members run their host call inside a lambda passed to Member. A failing call
  // throws HostFailure there instead of filling the result.
  return Member([&] { return Out(r, HostText(tapi::kGetIVRCfgName, {Variant(pos)})); });
}
HRESULT CUserControl1::GetIVRNodeCaption(SHORT pos, BSTR* r) {
  return Member([&] { return Out(r, HostText(tapi::kGetIVRNodeCaption, {Variant(pos)})); });
}
HRESULT CUserControl1::GetIVRNodeId(SHORT pos, SHORT* r) {
  return Member([&] { return Out(r, HostShort(tapi::kGetIVRNodeId, {Variant(pos)})); });
}
HRESULT CUserControl1::ParkCall(SHORT* r) { return Member([&] { return Out(r, HostShort(tapi::kParkCall)); }); }
HRESULT CUserControl1::UnParkCall(SHORT ext, SHORT* r) {
  return Member([&] { return Out(r, HostShort(tapi::kUnParkCall, {Variant(ext)})); });
}
HRESULT CUserControl1::ReturnToIVR(BSTR cfg, SHORT node, BSTR data, SHORT* r) {
  return Member([&] {
    return Out(r, HostShort(tapi::kReturnToIVR, {Variant(View(cfg)), Variant(node), Variant(View(data))}));
  });
}
HRESULT CUserControl1::SendSMS(BSTR mobile, BSTR content, SHORT* r) {
  return Member([&] { return Out(r, HostShort(tapi::kSendSMS, {Variant(View(mobile)), Variant(View(content))})); });
}
HRESULT CUserControl1::GetIVR2AgentData(BSTR* r) {
  return Member([&] { return Out(r, HostText(tapi::kGetIVR2AgentData)); });
}
HRESULT CUserControl1::GetAgentState(SHORT* r) { return Member([&] { return Out(r, HostAgentState()); }); }
HRESULT CUserControl1::StartReceiveDtmf(VARIANT* r) {
  // The comma operator discards the host's return value and returns Empty(r).
  return Member([&] { return HostCall(tapi::kStartGetDtmf), Empty(r); });
}
HRESULT CUserControl1::StopReceiveDtmf(VARIANT* r) {
  return Member([&] { return HostCall(tapi::kStopGetDtmf), Empty(r); });
}
HRESULT CUserControl1::ReSet(VARIANT* r) { return Member([&] { return HostCall(tapi::kReset), Empty(r); }); }
HRESULT CUserControl1::GetAppID(BSTR* r) { return Member([&] { return Out(r, HostText(tapi::kGetAppID)); }); }
HRESULT CUserControl1::SetAppID(BSTR id, SHORT* r) {
  return Member([&] { return Out(r, HostShort(tapi::kSetAppID, {Variant(View(id))})); });
}
HRESULT CUserControl1::GetServerErrorStatus(VARIANT* r) {
  // The host's short result is wrapped as a VARIANT of VT_I2.
  return Member([&] { return OutVariant(r, Variant(HostShort(tapi::kGetServerErrorStatus))); });
}
HRESULT CUserControl1::AddConfMember(BSTR phone, SHORT* r) {
  return Member([&] { return Out(r, HostShort(tapi::kAddConfMember, {Variant(View(phone))})); });
}
HRESULT CUserControl1::RemoveConfMember(BSTR phone, SHORT* r) {
  return Member([&] { return Out(r, HostShort(tapi::kRemoveConfMember, {Variant(View(phone))})); });
}
HRESULT CUserControl1::LinkOriginMember(SHORT* r) {
  return Member([&] { return Out(r, HostShort(tapi::kLinkOriginMember)); });
}
HRESULT CUserControl1::SetRecordMode(BSTR ip, SHORT mode, VARIANT* r) {
  // The host's VARIANT is passed back unchanged, whatever its type.
  return Member([&] { return OutVariant(r, HostCall(tapi::kSetRecAgentMode, {Variant(View(ip)), Variant(mode)})); });
}
HRESULT CUserControl1::OpenDebug(SHORT* r) { return Member([&] { return Out(r, HostShort(tapi::kOpenDebug)); }); }
HRESULT CUserControl1::CloseDebug(SHORT* r) { return Member([&] { return Out(r, HostShort(tapi::kCloseDebug)); }); }

// ---- own members -----------------------------------------------------------------------------------

HRESULT CUserControl1::GetCallerID(BSTR* r) { return Out(r, s_.callerNumber); }
HRESULT CUserControl1::GetCalledID(BSTR* r) { return Out(r, s_.calledNumber); }
// Digits come out one per call, oldest first. A buffer of "12#" yields "1" and keeps "2#", and an
// empty buffer yields an empty string.
HRESULT CUserControl1::GetReceivedDtmf(BSTR* r) {
  std::u16string first;
  if (!s_.dtmfBuffer.empty()) {
    first = s_.dtmfBuffer.substr(0, 1);
    s_.dtmfBuffer.erase(0, 1);
  }
  return Out(r, first);
}
// The number is only stored for GetLastDialedPhoneNumber; nothing is dialled.
HRESULT CUserControl1::SetDialNumber(BSTR number, VARIANT* r) {
  s_.lastDialedNumber = View(number);
  return Empty(r);
}
HRESULT CUserControl1::GetLastDialedPhoneNumber(BSTR* r) { return Out(r, s_.lastDialedNumber); }
HRESULT CUserControl1::GetLastErrorInfo(BSTR* r) { return Out(r, lastErrorCode_); }
// The four record members return 0 without calling the host.
HRESULT CUserControl1::CancelRecord(SHORT* r) { return Out(r, SHORT{0}); }
HRESULT CUserControl1::SaveRecord(SHORT* r) { return Out(r, SHORT{0}); }
HRESULT CUserControl1::PauseRecord(SHORT* r) { return Out(r, SHORT{0}); }
HRESULT CUserControl1::ContinueRecord(SHORT* r) { return Out(r, SHORT{0}); }
HRESULT CUserControl1::SetOneButtonConference(SHORT flag) { return s_.oneButtonConference = flag, S_OK; }
HRESULT CUserControl1::EnabledToIvr(SHORT flag, SHORT* r) {
  s_.returnToIvrEnabled = flag != 0;
  return Out(r, SHORT{0});
}

// The count is what qxocx::acd::LeadingNumber makes of the host's text, or 0 when it gives none.
// The list gets everything after the first ';', or the whole text when there is none.
HRESULT CUserControl1::GetAgentList(SHORT group, BSTR* list, SHORT* r) {
  return Member([&] {
    const std::u16string text = HostText(tapi::kGetAgentList, {Variant(group)});
    const int16_t count = qxocx::acd::LeadingNumber(text).value_or(0);
    if (count > 0 && list != nullptr) {
      const size_t semi = text.find(u';');
      const std::u16string entries = semi == std::u16string::npos ? text : text.substr(semi + 1);
      BSTR copy = com::BstrFrom(entries);
      if (copy == nullptr && !entries.empty()) return E_OUTOFMEMORY;
      // The caller's old BSTR is freed only after the new copy exists. With a count of 0 or less,
      // *list is not touched at all.
      SysFreeString(*list);
      *list = copy;
    }
    return Out(r, SHORT{count});
  });
}

// ---- connection and logins -------------------------------------------------------------------------

HRESULT CUserControl1::ConnectACD(SHORT* r) {
  return Member([&] {
    HostPut(tapi::kACDServer, Variant(acdServer_));
    HostPut(tapi::kACDServerPort, Variant(acdServerPort_));
    HostPut(tapi::kExtension, Variant(myExtension_));
    HostPut(tapi::kLocalRtpPort, Variant(int32_t{localRtpPort_}));
    HostPut(tapi::kLocalSipPort, Variant(int32_t{localSipPort_}));
    const int16_t result = HostShort(tapi::kConnect);
    if (result == 1) {
      toolbar_.enabled = true;
      SetStatus(u"ACD 连接成功");
      timer1_->On();
      s_.acdConnected = 1;
    } else {
      SetStatus(u"ACD 连接失败");
      s_.acdConnected = 0;
    }
    // On success and on failure alike, agentStatus -1 makes Buttons disable every command. The IVR
    // listener is also restarted in both cases.
    s_.agentStatus = -1;
    Buttons();
    face_.numberText = u"Extension : " + myExtension_;
    face_.statusBack = colour::kWhite;
    StartListener();
    return Out(r, SHORT{result});
  });
}

// Without an ACD connection it returns 0 and touches nothing. The agent-specific writes run before
// the agent state is set to 1. A throw from them or from HostPut skips the status and login
// changes below.
int16_t CUserControl1::Login(const std::function<void()>& writes, bool statusFirst) {
  if (s_.acdConnected == 0) return 0;
  writes();
  // statusFirst puts the status text up before the host call. If that call then throws, the text
  // already reads 置闲 though the agent is not logged in.
  if (statusFirst) SetStatus(u"置闲");
  HostPut(tapi::kAgentState, Variant(int16_t{1}));
  if (!statusFirst) SetStatus(u"置闲");
  s_.agentStatus = 1;
  s_.phoneStatus = 1;
  Buttons();
  s_.loggedIn = 1;
  // The 20-second server-error check runs only once an agent has logged in.
  checkServerErrorTimer_->On();
  return 1;
}

HRESULT CUserControl1::LogIn(BSTR agent, SHORT group, SHORT* r) {
  return Member([&] {
    return Out(r, Login(
                      [&] {
                        HostPut(tapi::kAgentName, Variant(View(agent)));
                        HostPut(tapi::kAgentGroup, Variant(group));
                      },
                      false));
  });
}

HRESULT CUserControl1::LogInEx(BSTR agent, SHORT group, SHORT level, SHORT* r) {
  return Member([&] {
    return Out(r, Login(
                      [&] {
                        // The agent group is always written last, after the task type, level and
                        // name.
                        HostCall(tapi::kSetTaskType, {Variant(u"10000")});
                        HostPut(tapi::kAgentLevel, Variant(level));
                        HostPut(tapi::kAgentName, Variant(View(agent)));
                        HostPut(tapi::kAgentGroup, Variant(group));
                      },
                      true));
  });
}

HRESULT CUserControl1::LogInExNew(BSTR agent, SHORT group, SHORT level, SHORT mode, SHORT* r) {
  return Member([&] {
    return Out(r, Login(
                      [&] {
                        HostCall(tapi::kSetTaskType, {Variant(u"10000")});
                        HostPut(tapi::kAgentLevel, Variant(level));
                        HostPut(tapi::kAgentName, Variant(View(agent)));
                        HostPut(tapi::kAutoDialServiceMode, Variant(mode));
                        HostPut(tapi::kAgentGroup, Variant(group));
                      },
                      true));
  });
}

HRESULT CUserControl1::LogInWithMultimedia(BSTR agent, SHORT group, SHORT level, SHORT mode, BSTR type,
                                           SHORT* r) {
  return Member([&] {
    return Out(r, Login(
                      [&] {
                        HostCall(tapi::kSetTaskType, {Variant(View(type))});
                        HostPut(tapi::kAgentLevel, Variant(level));
                        HostPut(tapi::kAgentName, Variant(View(agent)));
                        HostPut(tapi::kAutoDialServiceMode, Variant(mode));
                        HostPut(tapi::kAgentGroup, Variant(group));
                      },
                      true));
  });
}

HRESULT CUserControl1::LogOut(VARIANT* r) {
  return Member([&] {
    // Logging out goes through the logout button's click handling, so it follows the same path as
    // a person clicking it.
    Click(btn::kLogout);
    return Empty(r);
  });
}

// ---- IObjectSafety ---------------------------------------------------------------------------------

namespace {

// The enabled options the control names for an interface: 0 for none (E_NOINTERFACE).
DWORD SafetyFor(REFIID iid) {
  // IDispatch, under either IID, is named safe for untrusted callers. The three persistence
  // interfaces are named safe for untrusted data. Any other interface gets 0.
  if (iid == IID_IDispatch || iid == kStandardDispatchIid) return INTERFACESAFE_FOR_UNTRUSTED_CALLER;
  if (iid == IID_IPersistStorage || iid == IID_IPersistStream || iid == IID_IPersistPropertyBag)
    return INTERFACESAFE_FOR_UNTRUSTED_DATA;
  return 0;
}

}  // namespace

HRESULT CUserControl1::GetInterfaceSafetyOptions(REFIID iid, DWORD* supported, DWORD* enabled) {
  if (supported == nullptr || enabled == nullptr) return E_POINTER;
  *supported = INTERFACESAFE_FOR_UNTRUSTED_CALLER | INTERFACESAFE_FOR_UNTRUSTED_DATA;
  // For IID_NULL, supported is filled but enabled is left untouched.
  if (iid == IID_NULL) return S_OK;
  const DWORD options = SafetyFor(iid);
  if (options == 0) return E_NOINTERFACE;
  *enabled = options;
  return S_OK;
}

HRESULT CUserControl1::SetInterfaceSafetyOptions(REFIID iid, DWORD mask, DWORD enabled) {
  if (iid == IID_NULL) return S_OK;
  const DWORD options = SafetyFor(iid);
  if (options == 0) return E_NOINTERFACE;
  // The masked options must equal the interface's option exactly. For IDispatch, mask 3 with
  // enabled 1 gives S_OK, while enabled 3 gives E_FAIL.
  return (mask & enabled) == options ? S_OK : E_FAIL;
}

// ---- the IVR-data listener ---------------------------------------------------------------------------

void CUserControl1::StartListener() {
  // Closing any earlier state first lets a second ConnectACD listen again on the same socket.
  if (winsock1_->State() != ui::sckClosed) winsock1_->Close();
  winsock1_->Listen();
}

uint16_t CUserControl1::IvrListenPort() const {
  // 0 means the socket is not listening, for instance before ConnectACD or after the teardown.
  return winsock1_ && winsock1_->State() == ui::sckListening ? winsock1_->LocalPort() : 0;
}

// Only one IVR connection is held at a time. A new request replaces the current one after its
// unread bytes have been kept.
void CUserControl1::OnIvrConnectionRequest(int32_t request) {
  if (ended_) return;
  if (winsock2_->State() != ui::sckClosed) {
    // The new connection replaces the old one, but not what the old one brought: whatever came on
    // it, reported or not yet, is kept first.
    KeepIvrData(winsock2_->TakeAllData());
    winsock2_->Close();
  }
  // A partial double-byte character left by the old connection is forgotten, so it cannot pair
  // with bytes from the new one.
  ivrData_.NewConnection();
  winsock2_->Accept(request);
}

void CUserControl1::OnIvrData() {
  if (ended_) return;
  KeepIvrData(winsock2_->GetData());
}

void CUserControl1::KeepIvrData(std::string_view bytes) {
  // Bytes over the cap are lost; only their count is written to the debug output.
  if (const size_t dropped = ivrData_.Append(bytes)) {
    platform::win::WriteDebugOutput("QXAGENTOCXWEB: IVR data over the limit, " + std::to_string(dropped) +
                                    " bytes dropped\n");
  }
}

// Each call returns everything received since the previous call and empties that text.
HRESULT CUserControl1::GetIVRSendData(BSTR* r) { return Out(r, ivrData_.Take()); }

}  // namespace qxweb
