// Phone mode: the SIP phone control hosted as qxPhone (ProgID "QXSIPPHONE.QxSipPhoneCtrl.1"),
// started by the server's PBX address, driven by dispatch id, its events reported to the server.
#include <cstdlib>

#include "debug_log.h"
#include "platform/com/activation.h"
#include "platform/com/automation.h"
#include "platform/win/codepage.h"
#include "platform/win/int_text.h"
#include "qxocx.h"

namespace qxocx {

namespace ui = platform::ui;
namespace com = platform::com;
using com::Variant;

namespace {

// MakePhone resolves this ProgID to a CLSID. If that fails, qxPhone_ stays null and every
// PhoneCall returns false without invoking anything.
constexpr char16_t kPhoneProgId[] = u"QXSIPPHONE.QxSipPhoneCtrl.1";
// The phone's event interface.
constexpr IID kPhoneEvents = com::MakeGuid("{F8C094AE-2619-4811-90D0-96F36E357821}");

namespace phone {
// Method ids go to InvokeById through PhoneCall. The event ids below reuse the same small numbers,
// but only OnPhoneEvent compares them, against ids that arrive on the kPhoneEvents connection.
constexpr DISPID kInit = 1;
constexpr DISPID kUninit = 2;
constexpr DISPID kCallCreate = 3;
constexpr DISPID kCallShutdown = 5;
constexpr DISPID kCallTone = 8;
constexpr DISPID kSetServerAddress = 14;
constexpr DISPID kSetRegisterExpiration = 16;
constexpr DISPID kCallTransfer = 17;
constexpr DISPID kSetLocalAddress = 18;
// Events.
constexpr DISPID kRegistered = 1;
constexpr DISPID kUnregistered = 2;
constexpr DISPID kNewCall = 3;
constexpr DISPID kCallDestroyed = 5;
constexpr DISPID kHold = 6;
constexpr DISPID kTransfer = 7;
}  // namespace phone

// StartPhone uses this only while pbxSipPort_ is still 0, that is, when no 5005 line has given a
// port.
constexpr int32_t kDefaultPbxSipPort = 5060;
constexpr int32_t kRegisterExpiration = 60;

// The phone's realm and password: the settings VX_QXOCX_SIP_REALM and VX_QXOCX_SIP_PASSWORD,
// by default "KV5043-P" and the extension.
std::u16string Setting(const char* name, std::u16string fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty falls back, exactly as an unset one does.
  return v != nullptr && *v != '\0' ? platform::win::Utf8ToUtf16(v) : fallback;
}

// The character code of one character in the ANSI code page, as a 16-bit value.
int32_t CharacterCode(char16_t c) {
  const std::string bytes = platform::win::Utf16ToAnsi(std::u16string_view(&c, 1));
  // A character the ANSI code page cannot produce as bytes comes back as 63.
  if (bytes.empty()) return 63;  // '?'
  if (bytes.size() == 1) return static_cast<uint8_t>(bytes[0]);
  // Two bytes are packed lead-first and then read as signed. Lead 0xB0 with trail 0xA1 gives
  // 0xB0A1, which is -20319. One byte gives 0..255; 'A' gives 65.
  return static_cast<int16_t>((static_cast<uint8_t>(bytes[0]) << 8) | static_cast<uint8_t>(bytes[1]));
}

}  // namespace

void CQxocx::MakePhone() {
  // A second call keeps the existing control and its event connection.
  if (qxPhone_) return;
  CLSID clsid{};
  if (FAILED(CLSIDFromProgID(kPhoneProgId, &clsid)) ||
      FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, qxPhone_.PutVoid()))) {
    // After either failure qxPhone_ is left null, which PhoneCall and ReleasePhone both test.
    qxPhone_ = nullptr;
    return;
  }
  // The sink captures this, so ReleasePhone disconnects it before it drops the control.
  phoneEvents_.Connect(qxPhone_.Get(), kPhoneEvents,
                       [this](DISPID id, const DISPPARAMS& params) { OnPhoneEvent(id, params); });
  // The phone raises its events through its window: it gets one, small and out of sight.
  com::ComPtr<IWindowedControl> windowed;
  // A control without IWindowedControl is still kept; it simply gets no window.
  if (SUCCEEDED(qxPhone_->QueryInterface(IID_IWindowedControl, windowed.PutVoid()))) {
    HWND made = nullptr;
    windowed->CreateControlWindow(nullptr,
                                  ui::Rect{0, 0, 1, 1}, &made);
  }
}

void CQxocx::ReleasePhone() {
  // Disconnecting first means no event reaches OnPhoneEvent while the window and control are torn
  // down.
  phoneEvents_.Disconnect();
  com::ComPtr<IWindowedControl> windowed;
  if (qxPhone_ && SUCCEEDED(qxPhone_->QueryInterface(IID_IWindowedControl, windowed.PutVoid())))
    windowed->DestroyControlWindow();
  qxPhone_ = nullptr;
}

bool CQxocx::PhoneCall(DISPID id, const std::vector<Variant>& args) {
  if (!qxPhone_) return false;
  com::InvokeOutcome o = com::InvokeById(qxPhone_.Get(), id, DISPATCH_METHOD, args);
  if (!o.ok()) return false;
  Variant v = std::move(o.value);
  // False means no control, a failed invoke, or a result that cannot become VT_BOOL. Any nonzero
  // result counts as true, so an integer 1 gives true.
  return SUCCEEDED(v.ChangeType(VT_BOOL)) && v.Get().boolVal != VARIANT_FALSE;
}

// Returns true for each code handled here, which ends ActOn's chain. False hands the code on, 5004
// among them.
bool CQxocx::PhoneServerLine(const std::u16string& code, const std::u16string& payload) {
  if (code == u"5000") {
    phoneProtocol_ = payload;
  } else if (code == u"5001") {
    StartPhone(payload);
  } else if (code == u"5002") {
    PhoneCall(phone::kCallShutdown);
  } else if (code == u"5003") {
    PhoneCall(phone::kCallTransfer, {Variant(payload)});
  } else if (code == u"5005") {
    // A port, so read as a 32-bit number (ports above 32767 are common).
    const std::u16string text = acd::Trim(payload);
    // Only the leading digits count, so " 5080x" trims to "5080x" and yields 5080. pbxSipPort_
    // changes only when ParseInt32 reports kOk.
    size_t digits = 0;
    while (digits < text.size() && text[digits] >= u'0' && text[digits] <= u'9') ++digits;
    int32_t port = 0;
    if (platform::win::ParseInt32(platform::win::Utf16ToUtf8(text.substr(0, digits)), port) ==
        platform::win::IntParse::kOk)
      pbxSipPort_ = port;
  } else if (code == u"5006") {
    // Codes 5006 and 5007 apply only when this control is not running its own phone. The flag
    // makes 5007 raise the registered event once until 5006 or PhoneUnregistered clears it.
    if (!phoneMode_) {
      outsidePhoneRegistered_ = false;
      PhoneUnregistered();
    }
  } else if (code == u"5007") {
    if (!phoneMode_ && !outsidePhoneRegistered_) {
      outsidePhoneRegistered_ = true;
      Fire(event::kSoftPhoneRegisted);
    }
  } else {
    return false;
  }
  return true;
}

void CQxocx::StartPhone(const std::u16string& address) {
  MakePhone();
  // A restart first uninitialises the running phone and resets its local address to 0.0.0.0.
  if (phoneStarted_) {
    PhoneCall(phone::kUninit);
    PhoneCall(phone::kSetLocalAddress, {Variant(u"0.0.0.0")});
  }
  pbxAddress_ = address;
  phoneMode_ = true;
  // With no port received, address A is sent as "A:5060".
  if (pbxSipPort_ == 0) pbxSipPort_ = kDefaultPbxSipPort;
  PhoneCall(phone::kSetServerAddress, {Variant(pbxAddress_ + u":" + acd::NumberText(pbxSipPort_))});
  PhoneCall(phone::kSetRegisterExpiration, {Variant(kRegisterExpiration)});
  // The server address and expiration are set before kInit. kInit then takes the local SIP and RTP
  // ports, the extension, the password (defaulting to the extension) and the realm.
  PhoneCall(phone::kInit, {Variant(localSipPort_), Variant(localRtpPort_), Variant(extension_),
                           Variant(Setting("VX_QXOCX_SIP_PASSWORD", extension_)),
                           Variant(Setting("VX_QXOCX_SIP_REALM", u"KV5043-P"))});
  // Set even if the invokes failed, so the next StartPhone always uninitialises first.
  phoneStarted_ = true;
}

int16_t CQxocx::PhoneDial(const std::u16string& number, const std::u16string& trimmed) {
  if (acd::IsDtmfDial(number)) {
    // Every character except the last three is sent as a tone code, with four Pass calls after
    // each tone.
    for (char16_t c : std::u16string_view(number).substr(0, number.size() - 3)) {
      PhoneCall(phone::kCallTone, {Variant(CharacterCode(c))});
      for (int i = 0; i < 4; ++i) Pass();
    }
    return 1;
  }
  // A failed create returns 0 and reports nothing to the server.
  if (!PhoneCall(phone::kCallCreate, {Variant(number)})) return 0;
  // The phone placed the call: it is reported when the link is up; the call stands either way.
  if (Connected()) {
    try {
      Send(acd::PhoneDialledLine(trimmed));
    } catch (const SocketFailure&) {
      Log(u"软件电话外拨未报告ACD");
    }
  } else {
    Log(u"软件电话外拨未报告ACD");
  }
  return 1;
}

void CQxocx::PhoneDrop() {
  PhoneCall(phone::kCallShutdown);
  // The phone is shut down regardless of the link; the hang-up line, MarkPending and Pass follow
  // only when connected.
  if (!Connected()) return;
  Send(acd::ClientLine(acd::fixed::kHangUp));
  MarkPending();
  Pass();
}

void CQxocx::PhoneUnregistered() {
  // Shared by the phone's own unregister event and the server's 5006 line.
  if (winsock1_->State() != ui::sckClosed) winsock1_->Close();
  outsidePhoneRegistered_ = false;
  Fire(event::kSoftPhoneUnregisted);
}

void CQxocx::OnPhoneEvent(DISPID id, const DISPPARAMS& p) {
  // Events arriving after the control has ended are dropped.
  if (ended_) return;
  IUnknown* self = GetUnknown();
  // The extra reference keeps the control alive while fired events run container code. The Release
  // after the try balances it even when a send throws.
  self->AddRef();
  try {
    switch (id) {
      case phone::kRegistered:
        Log(u"软件电话注册成功");
        Fire(event::kSoftPhoneRegisted);
        break;
      case phone::kUnregistered:
        Log(u"软件电话注册失败");
        PhoneUnregistered();
        break;
      case phone::kNewCall: {
        Log(u"软件电话开始振铃");
        Variant number;
        // DISPPARAMS stores arguments in reverse, so the last element is the first argument. With
        // no argument the ringing line goes out with an empty number.
        if (p.cArgs >= 1 && p.rgvarg != nullptr) VariantCopyInd(number.Ptr(), &p.rgvarg[p.cArgs - 1]);
        std::u16string text;
        if (SUCCEEDED(number.ChangeType(VT_BSTR))) text = std::u16string(com::BstrView(number.Get().bstrVal));
        Send(acd::PhoneRingingLine(text));
        break;
      }
      case phone::kCallDestroyed:
        Log(u"软件电话挂机");
        Send(acd::ClientLine(acd::fixed::kPhoneEnded));
        break;
      case phone::kHold:
        Log(u"软件电话保持");
        Send(acd::ClientLine(acd::fixed::kPhoneHeld));
        break;
      case phone::kTransfer:
        Log(u"软件电话转移");
        Send(acd::ClientLine(acd::fixed::kPhoneTransfer));
        break;
      default:
        break;
    }
  } catch (const SocketFailure&) {
    // The sends go without a state check; a failure ends the handler silently.
  } catch (const std::bad_alloc&) {
  }
  self->Release();
}

}  // namespace qxocx
