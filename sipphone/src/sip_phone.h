// The SIP phone control CQxSipPhoneCtrl: a one-line SIP telephone for its container. One
// user-agent instance, one registered line and at most one current call; the container calls
// the members of _DQxSipPhone and gets the events of _DQxSipPhoneEvents.
//
// Threads: members and window messages run on the container's window thread. The library calls
// the two listeners on its own threads; they only touch the current-call handle (one atomic
// word), answer or refuse offered calls, and post messages to the control's window, whose
// handlers fire the events. Without a window the listeners' messages are lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "QXSIPPHONELib.h"
#include "platform/com/connection.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"
#include "platform/ui/control_site.h"
#include "platform/ui/dialog.h"
#include "platform/ui/window.h"
#include "sipua/sipx.h"

namespace qxsipphone {

// Event ids of _DQxSipPhoneEvents.
namespace event {
constexpr DISPID kRegistered = 1;
constexpr DISPID kUnregistered = 2;
constexpr DISPID kNewCall = 3;
constexpr DISPID kCallConnected = 4;
constexpr DISPID kCallDestroyed = 5;
constexpr DISPID kHold = 6;
constexpr DISPID kTransfer = 7;
}  // namespace event

// Messages the listeners post to the control's window.
constexpr uint32_t kMsgLineRegistered = platform::ui::WM_USER + 101;
constexpr uint32_t kMsgLineUnregistered = platform::ui::WM_USER + 102;
constexpr uint32_t kMsgCallConnected = platform::ui::WM_USER + 201;
constexpr uint32_t kMsgCallDestroyed = platform::ui::WM_USER + 202;
constexpr uint32_t kMsgCallAlerting = platform::ui::WM_USER + 203;
constexpr uint32_t kMsgCallHeld = platform::ui::WM_USER + 204;
constexpr uint32_t kMsgCallTransfer = platform::ui::WM_USER + 205;
constexpr uint32_t kMsgLineRegister = platform::ui::WM_USER + 206;

constexpr platform::ui::UINT_PTR kCallCapTimer = 100;
constexpr uint32_t kCallCapMs = 1'800'000;

constexpr char kIdentity[] = "SP8100-ST";
constexpr char kUserAgent[] = "1.0.1.15 Build20110114";
constexpr char kDefaultCodecs[] = "G729A,G711A,G711U";
constexpr int32_t kDefaultSipPort = 5060;
constexpr int32_t kDefaultRtpPort = 9000;
constexpr int32_t kMaxConnections = 32;
constexpr int32_t kRegisterExpiry = 60;
constexpr int32_t kBusyStatus = 400;
constexpr char kBusyText[] = "Bad Request";

// The server address a control starts with: the environment variable VX_SIPPHONE_SERVER, else
// 127.0.0.1.
std::string DefaultServerAddress();

// Where each control gets its user-agent library from (the module installs CreateSipUa; tests
// install their own). Without one no control can be made.
using SipUaFactory = std::function<std::shared_ptr<sipua::SipUa>()>;
void SetSipUaFactory(SipUaFactory factory);

// The "sip:" rule: `target` unchanged when it starts with exactly "sip:", else
// "sip:<target>@<server>". Empty when the result would carry a control character or a space.
std::string CallTarget(const std::string& target, const std::string& server);
// The caller's number in the remote identity of an incoming call.
std::string NumberFromIdentity(const std::string& identity);
// The codec list of a bit set (1 G711A, 2 G711U, 4 G729A), each name followed by a comma.
std::string CodecList(int32_t bits);

class CQxSipPhoneCtrl : public platform::com::ObjectRoot<platform::com::DispatchImpl<_DQxSipPhone>,
                                                         IWindowedControl,
                                                         platform::com::ConnectionPointContainer> {
 public:
  CQxSipPhoneCtrl();
  ~CQxSipPhoneCtrl();
  HRESULT FinalConstruct();
  void FinalRelease();

  // ---- _DQxSipPhone ----
  HRESULT qxPhoneInit(LONG iSipPort, LONG iRtpPort, BSTR szUsername, BSTR szPassword, BSTR szRealm,
                      VARIANT_BOOL* result) override;
  HRESULT qxPhoneUninit(VARIANT_BOOL* result) override;
  HRESULT qxCallCreate(BSTR szSipUrl, VARIANT_BOOL* result) override;
  HRESULT qxCallAnswer(VARIANT_BOOL* result) override;
  HRESULT qxCallShutdown(VARIANT_BOOL* result) override;
  HRESULT qxCallHold(VARIANT_BOOL* result) override;
  HRESULT qxCallUnhold(VARIANT_BOOL* result) override;
  HRESULT qxCallTone(LONG toneId, VARIANT_BOOL* result) override;
  HRESULT HasAudioCard(VARIANT_BOOL* result) override;
  HRESULT GetMicVolume(LONG* result) override;
  HRESULT SetMicVolume(LONG nNewValue) override;
  HRESULT GetSpeakerVolume(LONG* result) override;
  HRESULT SetSpeakerVolume(LONG nNewValue) override;
  HRESULT SetServerAddress(BSTR szServerAddress, VARIANT_BOOL* result) override;
  HRESULT qxAudioCodec(LONG Codecs, VARIANT_BOOL* result) override;
  HRESULT qxSetRegisterExpiration(LONG iExpiration, VARIANT_BOOL* result) override;
  HRESULT qxCallTransfer(BSTR szAddress, VARIANT_BOOL* result) override;
  HRESULT qxSetLocalAddress(BSTR szLocalAddress, VARIANT_BOOL* result) override;

  // ---- IWindowedControl ----
  HRESULT SetSite(IControlSite* site) override;
  HRESULT CreateControlWindow(HWND parent, const platform::ui::Rect& rect, HWND* window) override;
  HRESULT DestroyControlWindow() override;
  HRESULT GetControlWindow(HWND* window) override;

  // ---- what tests look at ----
  const std::string& ServerAddress() const { return serverAddress_; }
  const std::string& LocalAddress() const { return localAddress_; }
  int32_t RegisterExpiry() const { return registerExpiry_; }
  sipua::SIPX_CALL CurrentCall() const { return currentCall_.load(); }

  // The listeners the library calls (user data: the control).
  static void OnLineEvent(sipua::SIPX_LINE line, int32_t event, void* control);
  static void OnCallEvent(sipua::SIPX_CALL call, sipua::SIPX_LINE line, int32_t major, int32_t minor,
                          void* control);

 private:
  class PhoneWindow;
  class KeepAlive;

  bool Startup(int32_t sipPort, int32_t rtpPort, const std::string& user, const std::string& password,
               const std::string& realm);
  bool Teardown();
  bool CreateCall(const std::string& url);
  void Post(uint32_t message, uintptr_t wParam = 0);
  // The window thread's side of the listeners' messages.
  void OnMessage(uint32_t message, uintptr_t wParam);
  void OnCapTimer();
  void PlaySilence();
  void Fire(DISPID id, std::u16string_view text = {}, bool withText = false);

  std::shared_ptr<sipua::SipUa> ua_;
  platform::com::ConnectionPoint events_{this, IID__DQxSipPhoneEvents};
  platform::ui::SiteRef site_;
  std::unique_ptr<PhoneWindow> window_;
  std::atomic<HWND> hwnd_{nullptr};

  std::atomic<sipua::SIPX_INST> instance_{0};
  sipua::SIPX_LINE line_ = 0;
  std::atomic<sipua::SIPX_CALL> currentCall_{0};
  int32_t registerExpiry_ = 300;
  bool registeredGate_ = true;
  std::string localAddress_ = "0.0.0.0";
  std::string serverAddress_;
  bool released_ = false;
};

// A placeholder property page: the dialog it shows holds one note and exchanges no data.
class CQxSipPhonePropPage : public platform::com::ObjectRoot<IUnknown> {
 public:
  static platform::ui::DialogTemplate Template();
};

}  // namespace qxsipphone
