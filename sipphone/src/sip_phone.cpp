/*
 * Implements the SIP phone control and its placeholder property page. Container calls go through
 * Startup, CreateCall and Teardown to the user-agent object ua_, which FinalConstruct takes from
 * the process-wide factory. The library's listeners run on its threads and reach the control
 * through the user-data pointer. They keep the current-call handle in an atomic word and post
 * private messages to the window, where OnMessage fires the container events. instance_ is nonzero
 * only between a successful sipxInitialize and Teardown; while it is zero, every listener event is
 * dropped.
 */
#include "sip_phone.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "local_address.h"
#include "platform/com/bstr.h"
#include "platform/ui/canvas.h"
#include "platform/ui/dialog.h"
#include "platform/ui/host.h"
#include "platform/audio/mmsystem.h"
#include "platform/win/clock.h"
#include "platform/win/codepage.h"
#include "resources.h"
#include "sounds.h"

namespace qxsipphone {

namespace com = platform::com;
namespace ui = platform::ui;
namespace sipx = sipua;

namespace {

constexpr size_t kAddressChars = 31;  // the address fields keep 31 characters and a terminator
constexpr size_t kRemoteIdSize = 256;

// Function-local statics, so the mutex and the factory exist before any control or the module's
// Attach touches them.
std::mutex& FactoryMu() {
  static std::mutex mu;
  return mu;
}

SipUaFactory& Factory() {
  static SipUaFactory factory;
  return factory;
}

// The factory is copied under the lock and called outside it, so the lock is not held while the
// library object is made. An empty factory yields nullptr.
std::shared_ptr<sipx::SipUa> MakeSipUa() {
  SipUaFactory factory;
  {
    std::lock_guard<std::mutex> g(FactoryMu());
    factory = Factory();
  }
  return factory ? factory() : nullptr;
}

VARIANT_BOOL Bool(bool value) { return value ? VARIANT_TRUE : VARIANT_FALSE; }

bool Ok(sipx::SIPX_RESULT result) { return result == sipx::kSipxSuccess; }

// Text that may go into a SIP URI or header as it is: no control characters and no spaces.
bool PlainUriText(const std::string& text) {
  // Every byte up to and including space (0x20), and DEL (0x7F), is refused; bytes above 0x7F
  // pass.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

void SleepMs(uint32_t ms) { platform::win::CurrentClock().SleepMs(ms); }

}  // namespace

std::string DefaultServerAddress() {
  const char* value = std::getenv("VX_SIPPHONE_SERVER");
  // A longer value is cut: a 40-character name keeps its first 31 characters.
  std::string text = value != nullptr ? value : "127.0.0.1";
  if (text.size() > kAddressChars) text.resize(kAddressChars);
  return text;
}

void SetSipUaFactory(SipUaFactory factory) {
  std::lock_guard<std::mutex> g(FactoryMu());
  Factory() = std::move(factory);
}

std::string CallTarget(const std::string& target, const std::string& server) {
  std::string url = target.compare(0, 4, "sip:") == 0 ? target : "sip:" + target + "@" + server;
  if (!PlainUriText(url)) return {};
  return url;
}

std::string NumberFromIdentity(const std::string& identity) {
  std::string number = identity;
  // The number is the text between "sip:" and the next '@', or to the end when there is none;
  // "\"Bob\" <sip:1001@pbx>" gives "1001".
  const size_t sip = identity.find("sip:");
  if (sip != std::string::npos) {
    const size_t start = sip + 4;
    const size_t at = identity.find('@', start);
    number = identity.substr(start, at == std::string::npos ? std::string::npos : at - start);
  }
  // Then, if a double quote remains, only the text after it up to the next quote is kept:
  // "\"Alice\"" gives "Alice".
  const size_t quote = number.find('"');
  if (quote != std::string::npos) {
    const size_t end = number.find('"', quote + 1);
    number = number.substr(quote + 1, end == std::string::npos ? std::string::npos : end - quote - 1);
  }
  return number;
}

std::string CodecList(int32_t bits) {
  std::string list;
  // Order follows the bits, not preference: 5 gives "G711A,G729A,", and 0 gives an empty list.
  if (bits & 1) list += "G711A,";
  if (bits & 2) list += "G711U,";
  if (bits & 4) list += "G729A,";
  return list;
}

// ---- the window ---------------------------------------------------------------------------------

// Holds a reference while a handler runs: an event handler of the container may release the
// control.
class CQxSipPhoneCtrl::KeepAlive {
 public:
  // The reference is taken on the controlling IUnknown, so the whole object stays alive until the
  // handler returns.
  explicit KeepAlive(CQxSipPhoneCtrl* c) : unknown_(c->GetUnknown()) { unknown_->AddRef(); }
  ~KeepAlive() { unknown_->Release(); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

 private:
  IUnknown* unknown_;
};

class CQxSipPhoneCtrl::PhoneWindow : public ui::Window {
 public:
  explicit PhoneWindow(CQxSipPhoneCtrl* control) : control_(control) {}
  ~PhoneWindow() override { Destroy(); }

 protected:
  ui::LRESULT WindowProc(uint32_t message, ui::WPARAM wParam, ui::LPARAM lParam) override {
    switch (message) {
      case ui::WM_ERASEBKGND:
        // Nonzero reports the background as erased; WM_PAINT fills the whole client area itself.
        return 1;
      case ui::WM_PAINT:
        // The paint message carries the canvas pointer in wParam; without one, nothing is drawn.
        if (wParam != 0) {
          // White fill, then the ellipse in the bounds with the default black pen and white brush.
          auto& canvas = *reinterpret_cast<ui::Canvas*>(wParam);
          const ui::Rect bounds = ClientRect();
          canvas.FillRect(bounds, ui::SolidBrush(0xFFFFFF));
          canvas.Ellipse(bounds, 0x000000, ui::SolidBrush(0xFFFFFF));
        }
        return 0;
      case ui::WM_TIMER:
        if (wParam == kCallCapTimer) {
          control_->OnCapTimer();
          return 0;
        }
        break;
      case kMsgLineRegistered:
      case kMsgLineUnregistered:
      case kMsgCallConnected:
      case kMsgCallDestroyed:
      case kMsgCallAlerting:
      case kMsgCallHeld:
      case kMsgCallTransfer:
      case kMsgLineRegister:
        // wParam carries the call handle for call messages and zero for line messages.
        control_->OnMessage(message, wParam);
        return 0;
      default:
        break;
    }
    return ui::Window::WindowProc(message, wParam, lParam);
  }

 private:
  CQxSipPhoneCtrl* control_;
};

// ---- creation and release -----------------------------------------------------------------------

CQxSipPhoneCtrl::CQxSipPhoneCtrl() : serverAddress_(DefaultServerAddress()) { SetConnectionPoints({&events_}); }

CQxSipPhoneCtrl::~CQxSipPhoneCtrl() = default;

HRESULT CQxSipPhoneCtrl::FinalConstruct() {
  try {
    // MakeSipUa returns nullptr when no factory is installed, which makes construction fail with
    // E_FAIL.
    ua_ = MakeSipUa();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return ua_ ? S_OK : E_FAIL;
}

void CQxSipPhoneCtrl::FinalRelease() {
  // A second call returns at once, so teardown and window destruction happen only once.
  if (released_) return;
  released_ = true;
  // A started phone is stopped first: after this the library calls no listener with this control.
  if (instance_.load() != 0) Teardown();
  SleepMs(1000);
  // DestroyControlWindow clears hwnd_ first, so a listener still posting after this finds no
  // window and drops its message.
  DestroyControlWindow();
  // Whatever a failed teardown left running ends with the library object.
  ua_.reset();
}

// ---- helpers ------------------------------------------------------------------------------------

void CQxSipPhoneCtrl::Post(uint32_t message, uintptr_t wParam) {
  // Listener threads call this, so the handle is read atomically; with no window, the message is
  // dropped.
  const HWND hwnd = hwnd_.load();
  if (hwnd != nullptr) ui::PostMessage(hwnd, message, wParam, 0);
}

void CQxSipPhoneCtrl::Fire(DISPID id, std::u16string_view text, bool withText) {
  if (withText) {
    // withText separates an event with one string argument, possibly empty, from an event with
    // none.
    events_.FireInvoke(id, {com::Variant(text)});
  } else {
    events_.FireInvoke(id, {});
  }
}

// ---- the listeners (library threads) ------------------------------------------------------------

void CQxSipPhoneCtrl::OnLineEvent(sipx::SIPX_LINE, int32_t event, void* control) {
  auto* c = static_cast<CQxSipPhoneCtrl*>(control);
  // instance_ is zero before Startup and from the first step of Teardown on, so events in those
  // spans are ignored.
  if (c == nullptr || c->instance_.load() == 0) return;
  if (event == sipx::kLineEventRegistered) {
    c->Post(kMsgLineRegistered);
  } else if (event == sipx::kLineEventUnregistered || event == sipx::kLineEventRegisterFailed) {
    c->Post(kMsgLineUnregistered);
  }
}

void CQxSipPhoneCtrl::OnCallEvent(sipx::SIPX_CALL call, sipx::SIPX_LINE, int32_t major, int32_t minor,
                                  void* control) {
  auto* c = static_cast<CQxSipPhoneCtrl*>(control);
  if (c == nullptr || c->instance_.load() == 0) return;
  sipx::SipUa& ua = *c->ua_;
  switch (major) {
    case sipx::kCallEventNewCall: {
      sipx::SIPX_CALL none = 0;
      // Only the first new call becomes current, because the exchange succeeds only while no call
      // is held. For a call placed by CreateCall, this exchange and CreateCall's own store set the
      // same handle.
      c->currentCall_.compare_exchange_strong(none, call);
      break;
    }
    case sipx::kCallEventConnected:
      ua.sipxCallStopTone(call);
      // The tone is stopped for every connected event; minor states other than active and inactive
      // post nothing.
      if (minor == sipx::kCallMinorActive) c->Post(kMsgCallConnected, call);
      if (minor == sipx::kCallMinorInactive) c->Post(kMsgCallHeld, call);
      break;
    case sipx::kCallEventDisconnected: {
      ua.sipxCallStopTone(call);
      sipx::SIPX_CALL expected = call;
      // The handle is cleared only if it is this call, so the end of a refused second call leaves
      // the current one in place.
      const bool current = c->currentCall_.compare_exchange_strong(expected, 0);
      sipx::SIPX_CALL handle = call;
      // Every disconnected call is destroyed, current or not, but only the current one is reported
      // to the container.
      ua.sipxCallDestroy(&handle);
      if (current) c->Post(kMsgCallDestroyed, call);
      break;
    }
    case sipx::kCallEventOffering:
      // An offered call is accepted only when the new-call event made it current. Any other, such
      // as a second incoming call during one already in progress, is refused with kBusyStatus and
      // kBusyText.
      if (c->currentCall_.load() == call) {
        ua.sipxCallAccept(call, nullptr);
      } else {
        ua.sipxCallReject(call, kBusyStatus, kBusyText);
      }
      break;
    case sipx::kCallEventAlerting:
      c->Post(kMsgCallAlerting, call);
      break;
    case sipx::kCallEventTransfer:
      if (minor == sipx::kCallMinorTransferInitiated) c->Post(kMsgCallTransfer, call);
      break;
    default:
      break;
  }
}

// ---- the window thread's handlers ---------------------------------------------------------------

void CQxSipPhoneCtrl::OnMessage(uint32_t message, uintptr_t) {
  KeepAlive keep(this);
  switch (message) {
    case kMsgLineRegistered:
      // The gate lets kRegistered fire once. Later registered messages stay silent until an
      // unregistered message reopens the gate.
      if (registeredGate_) {
        registeredGate_ = false;
        Fire(event::kRegistered);
      }
      break;
    case kMsgLineUnregistered:
      registeredGate_ = true;
      Fire(event::kUnregistered);
      break;
    case kMsgCallConnected:
      // Starts the call cap: after kCallCapMs, which is 1,800,000 ms or 30 minutes, OnCapTimer
      // ends the call.
      if (window_) window_->SetTimer(kCallCapTimer, kCallCapMs);
      Fire(event::kCallConnected);
      PlaySilence();
      break;
    case kMsgCallDestroyed:
      if (window_) window_->KillTimer(kCallCapTimer);
      Fire(event::kCallDestroyed);
      PlaySilence();
      break;
    case kMsgCallAlerting: {
      char identity[kRemoteIdSize] = {};
      // The remote id is read for the current call, not for the posted handle. A failed read
      // leaves an empty identity, and the last byte is forced to a terminator either way.
      if (!Ok(ua_->sipxCallGetRemoteID(currentCall_.load(), identity, sizeof identity))) identity[0] = 0;
      identity[kRemoteIdSize - 1] = 0;
      const std::string number = NumberFromIdentity(identity);
      Fire(event::kNewCall, platform::win::AnsiToUtf16(number), true);
      // The ring starts looping; the silence played on connect or on call end stops it.
      if (auto ring = Resources().LoadWave(kRingWave)) ui::PlayWave(std::to_string(kRingWave), std::move(*ring), true);
      break;
    }
    case kMsgCallHeld:
      Fire(event::kHold);
      break;
    case kMsgCallTransfer:
      Fire(event::kTransfer);
      break;
    case kMsgLineRegister:
      // Registers the line again, if Startup has added one.
      if (line_ != 0) ua_->sipxLineRegister(line_, true);
      break;
    default:
      break;
  }
}

// The silence ends a looping ring.
void CQxSipPhoneCtrl::PlaySilence() {
  if (auto silence = Resources().LoadWave(kSilenceWave)) {
    ui::PlayWave(std::to_string(kSilenceWave), std::move(*silence), false);
  }
}

void CQxSipPhoneCtrl::OnCapTimer() {
  // The timer fires once, because it is killed before the call is ended.
  if (window_) window_->KillTimer(kCallCapTimer);
  sipx::SIPX_CALL copy = currentCall_.load();
  // Destroying a copy leaves currentCall_ set; the disconnected event clears it and posts
  // kMsgCallDestroyed.
  if (copy != 0) ua_->sipxCallDestroy(&copy);
}

// ---- start-up and teardown ----------------------------------------------------------------------

bool CQxSipPhoneCtrl::Startup(int32_t sipPort, int32_t rtpPort, const std::string& user,
                              const std::string& password, const std::string& realm) {
  // Only negative ports take the defaults, 5060 and 9000; zero is passed through as it is.
  if (sipPort < 0) sipPort = kDefaultSipPort;
  if (rtpPort < 0) rtpPort = kDefaultRtpPort;
  // The line URI carries the user name and the server address as they are.
  if (!PlainUriText(user) || !PlainUriText(serverAddress_) || serverAddress_.empty()) return false;
  if (localAddress_ == "0.0.0.0") {
    const std::string host = serverAddress_.substr(0, serverAddress_.find(':'));
    localAddress_ = FindLocalAddressForServer(host).substr(0, kAddressChars);
  }
  sipx::SIPX_INST inst = 0;
  if (!Ok(ua_->sipxInitialize(&inst, sipPort, -1, -1, rtpPort, kMaxConnections, kIdentity,
                              localAddress_.c_str(), true)) ||
      inst == 0) {
    return false;
  }
  // From here on, a failing step returns false with instance_ still set. Only Teardown, through
  // qxPhoneUninit or release, undoes the partial start, and qxPhoneInit keeps answering false
  // until then.
  instance_.store(inst);
  ua_->sipxConfigSetOutboundProxy(inst, serverAddress_.c_str());
  ua_->sipxConfigEnableRport(inst, true);
  // registerExpiry_ is read only here, so qxSetRegisterExpiration matters only for the next start.
  ua_->sipxConfigSetRegisterExpiration(inst, registerExpiry_);
  ua_->sipxConfigSetAudioCodecByName(inst, kDefaultCodecs);
  ua_->sipxConfigSetUserAgentName(inst, kUserAgent, true);

  int32_t devices = 0;
  if (Ok(ua_->sipxAudioGetNumOutputDevices(inst, &devices))) {
    // Each output device is made the ringer in turn, so the last listed one ends up chosen; one
    // refusal fails the start.
    for (int32_t i = 0; i < devices; ++i) {
      const char* name = nullptr;
      if (!Ok(ua_->sipxAudioGetOutputDevice(inst, i, &name)) || name == nullptr) continue;
      if (!Ok(ua_->sipxAudioSetRingerOutputDevice(inst, name))) return false;
    }
  }

  const std::string lineUrl = "sip:" + user + "@" + serverAddress_;
  sipx::SIPX_LINE line = 0;
  if (!Ok(ua_->sipxLineAdd(inst, lineUrl.c_str(), &line, 0))) return false;
  line_ = line;
  if (!Ok(ua_->sipxLineAddCredential(line, user.c_str(), password.c_str(), realm.c_str()))) return false;
  if (!Ok(ua_->sipxLineRegister(line, true))) return false;

  // The listeners get this control as user data; Teardown removes them with the same function and
  // pointer pair.
  if (!Ok(ua_->sipxLineListenerAdd(inst, &CQxSipPhoneCtrl::OnLineEvent, this))) return false;
  if (!Ok(ua_->sipxListenerAdd(inst, &CQxSipPhoneCtrl::OnCallEvent, this))) return false;

  ua_->sipxAudioSetGain(inst, 99);
  ua_->sipxAudioSetVolume(inst, sipx::kSpeakerOutput, 99);
  return true;
}

bool CQxSipPhoneCtrl::Teardown() {
  // From here the listeners ignore every event.
  const sipx::SIPX_INST inst = instance_.exchange(0);
  // A second call, or one made before Startup, finds zero here and returns false.
  if (inst == 0) return false;
  bool ok = true;
  // A current call is ended and given 200 ms before its handle is dropped; by then the listeners
  // already ignore its disconnected event.
  if (currentCall_.load() != 0) {
    sipx::SIPX_CALL copy = currentCall_.load();
    ua_->sipxCallDestroy(&copy);
    SleepMs(200);
    currentCall_.store(0);
  }
  if (line_ != 0) {
    // A line that cannot be removed still goes with the instance below.
    if (!Ok(ua_->sipxLineRemove(line_))) ok = false;
    line_ = 0;
  }
  SleepMs(500);
  if (!Ok(ua_->sipxListenerRemove(inst, &CQxSipPhoneCtrl::OnCallEvent, this))) ok = false;
  if (!Ok(ua_->sipxLineListenerRemove(inst, &CQxSipPhoneCtrl::OnLineEvent, this))) ok = false;
  // Uninitialising is tried up to five times, 200 ms apart. ok carries any earlier failure, and
  // five failures return false with instance_ already zero.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (Ok(ua_->sipxUnInitialize(inst))) return ok;
    SleepMs(200);
  }
  return false;
}

bool CQxSipPhoneCtrl::CreateCall(const std::string& url) {
  const sipx::SIPX_INST inst = instance_.load();
  // One call at a time, and only on a started phone with a line.
  if (inst == 0 || line_ == 0 || currentCall_.load() != 0) return false;
  const std::string target = CallTarget(url, serverAddress_);
  if (target.empty()) return false;
  sipx::SIPX_CALL call = 0;
  bool ok = Ok(ua_->sipxCallCreate(inst, line_, &call));
  // The handle is stored before connecting, so listener events for this call that come after the
  // store find it current.
  if (ok) currentCall_.store(call);
  if (ok) ok = Ok(ua_->sipxCallConnect(call, target.c_str(), 0, nullptr));
  if (!ok) {
    std::fputs("Unable to complete call\n", stdout);
    std::fflush(stdout);
    // A disconnected event may have cleared the handle in between; the local handle is then
    // destroyed instead.
    sipx::SIPX_CALL handle = currentCall_.exchange(0);
    if (handle == 0) handle = call;
    if (handle != 0) ua_->sipxCallDestroy(&handle);
  }
  return ok;
}

// ---- _DQxSipPhone -------------------------------------------------------------------------------

HRESULT CQxSipPhoneCtrl::qxPhoneInit(LONG iSipPort, LONG iRtpPort, BSTR szUsername, BSTR szPassword,
                                     BSTR szRealm, VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  KeepAlive keep(this);
  *result = VARIANT_FALSE;
  // A started phone answers false and is left as it is; qxPhoneUninit must come first.
  if (instance_.load() != 0) return S_OK;
  *result = Bool(Startup(iSipPort, iRtpPort, com::BstrToAnsi(szUsername), com::BstrToAnsi(szPassword),
                         com::BstrToAnsi(szRealm)));
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::qxPhoneUninit(VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  KeepAlive keep(this);
  *result = Bool(instance_.load() != 0 && Teardown());
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::qxCallCreate(BSTR szSipUrl, VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  *result = Bool(CreateCall(com::BstrToAnsi(szSipUrl)));
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::qxCallAnswer(VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  const sipx::SIPX_CALL call = currentCall_.load();
  *result = Bool(instance_.load() != 0 && call != 0 && Ok(ua_->sipxCallAnswer(call)));
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::qxCallShutdown(VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  sipx::SIPX_CALL copy = currentCall_.load();
  // The handle stays until the library reports the call disconnected.
  *result = Bool(instance_.load() != 0 && copy != 0 && Ok(ua_->sipxCallDestroy(&copy)));
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::qxCallHold(VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  *result = VARIANT_FALSE;
  if (instance_.load() == 0) return S_OK;
  if (Ok(ua_->sipxCallHold(currentCall_.load()))) {
    *result = VARIANT_TRUE;
  } else {
    std::fputs("qxCallHold failed!\n", stdout);
    std::fflush(stdout);
  }
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::qxCallUnhold(VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  const sipx::SIPX_CALL call = currentCall_.load();
  *result = Bool(instance_.load() != 0 && call != 0 && Ok(ua_->sipxCallUnhold(call)));
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::qxCallTone(LONG toneId, VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  *result = VARIANT_FALSE;
  const sipx::SIPX_CALL call = currentCall_.load();
  if (instance_.load() == 0 || call == 0) return S_OK;
  // The tone plays for about 100 ms, and both start and stop must succeed for true.
  const bool started = Ok(ua_->sipxCallStartTone(call, toneId, true, true));
  SleepMs(100);
  const bool stopped = Ok(ua_->sipxCallStopTone(call));
  *result = Bool(started && stopped);
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::HasAudioCard(VARIANT_BOOL* result) {
  // True only when there is at least one wave input device and one wave output device.
  if (result == nullptr) return E_POINTER;
  *result = Bool(waveInGetNumDevs() != 0 && waveOutGetNumDevs() != 0);
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::GetMicVolume(LONG* result) {
  if (result == nullptr) return E_POINTER;
  *result = 0;
  const sipx::SIPX_INST inst = instance_.load();
  int32_t gain = 0;
  if (inst != 0 && Ok(ua_->sipxAudioGetGain(inst, &gain))) *result = gain;
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::SetMicVolume(LONG nNewValue) {
  const sipx::SIPX_INST inst = instance_.load();
  // Values outside 1..100, and any value before Startup, are ignored, and S_OK is still returned;
  // the speaker setter below keeps the same rule.
  if (inst != 0 && nNewValue >= 1 && nNewValue <= 100) ua_->sipxAudioSetGain(inst, nNewValue);
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::GetSpeakerVolume(LONG* result) {
  if (result == nullptr) return E_POINTER;
  *result = 0;
  const sipx::SIPX_INST inst = instance_.load();
  int32_t volume = 0;
  if (inst != 0 && Ok(ua_->sipxAudioGetVolume(inst, sipx::kSpeakerOutput, &volume))) *result = volume;
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::SetSpeakerVolume(LONG nNewValue) {
  const sipx::SIPX_INST inst = instance_.load();
  if (inst != 0 && nNewValue >= 1 && nNewValue <= 100) ua_->sipxAudioSetVolume(inst, sipx::kSpeakerOutput, nNewValue);
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::SetServerAddress(BSTR szServerAddress, VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  *result = VARIANT_FALSE;
  if (szServerAddress == nullptr) return S_OK;
  // Takes effect at the next Startup, where the proxy and the line URI are built; the text is
  // limited to kAddressChars characters.
  serverAddress_ = com::BstrToAnsi(szServerAddress, kAddressChars);
  *result = VARIANT_TRUE;
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::qxAudioCodec(LONG Codecs, VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  // The mask goes through CodecList: 3 sends "G711A,G711U,".
  const sipx::SIPX_INST inst = instance_.load();
  *result = Bool(inst != 0 && Ok(ua_->sipxConfigSetAudioCodecByName(inst, CodecList(Codecs).c_str())));
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::qxSetRegisterExpiration(LONG, VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  registerExpiry_ = kRegisterExpiry;
  *result = VARIANT_TRUE;
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::qxCallTransfer(BSTR szAddress, VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  *result = VARIANT_FALSE;
  const sipx::SIPX_CALL call = currentCall_.load();
  if (instance_.load() == 0 || call == 0) return S_OK;
  // The same "sip:" rule as for new calls applies, and an empty result fails the transfer.
  const std::string target = CallTarget(com::BstrToAnsi(szAddress), serverAddress_);
  *result = Bool(!target.empty() && Ok(ua_->sipxCallBlindTransfer(call, target.c_str())));
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::qxSetLocalAddress(BSTR szLocalAddress, VARIANT_BOOL* result) {
  if (result == nullptr) return E_POINTER;
  *result = VARIANT_FALSE;
  if (szLocalAddress == nullptr) return S_OK;
  localAddress_ = com::BstrToAnsi(szLocalAddress, kAddressChars);
  *result = VARIANT_TRUE;
  return S_OK;
}

// ---- the window ---------------------------------------------------------------------------------

HRESULT CQxSipPhoneCtrl::SetSite(IControlSite* site) {
  site_.Set(site);
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::CreateControlWindow(HWND parent, const ui::Rect& rect, HWND* window) {
  if (window == nullptr) return E_POINTER;
  *window = nullptr;
  // One window per control: a second call fails until DestroyControlWindow.
  if (window_) return E_UNEXPECTED;
  auto phone = std::make_unique<PhoneWindow>(this);
  ui::WindowSpec spec;
  spec.className = "QxSipPhone";
  spec.rect = rect;
  if (!phone->Create(ui::Window::FromHandle(parent), spec)) return E_FAIL;
  window_ = std::move(phone);
  // The handle is published only after Create succeeds, so listeners post only to a created
  // window.
  hwnd_.store(window_->hwnd());
  *window = window_->hwnd();
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::DestroyControlWindow() {
  // Cleared before the window goes, so a listener's Post stops using the handle first.
  hwnd_.store(nullptr);
  window_.reset();
  return S_OK;
}

HRESULT CQxSipPhoneCtrl::GetControlWindow(HWND* window) {
  if (window == nullptr) return E_POINTER;
  *window = window_ ? window_->hwnd() : nullptr;
  return S_OK;
}

// ---- the property page --------------------------------------------------------------------------

ui::DialogTemplate CQxSipPhonePropPage::Template() {
  ui::DialogTemplate tpl;
  tpl.caption = LoadString(kPageCaption);
  // The page is 250 by 62 dialog units and holds one static note with id -1.
  tpl.du = {250, 62};
  tpl.font = ui::Font::FromPoints("MS Sans Serif", 8);
  tpl.style = ui::WS_CHILD;
  tpl.items.push_back(ui::DialogItem::Make(-1, "Static",
                                           "Place controls to manipulate the properties of the QxSipPhone Control on "
                                           "this page.",
                                           7, 25, 229, 16));
  return tpl;
}

}  // namespace qxsipphone
