// The control's surface, its form, the ACD link, the operation patterns with their waits, the
// watchdog and the silence watch, the agent's identity and state, creation and termination.
#include "qxocx.h"

#include <cstdlib>
#include <string_view>

#include "debug_log.h"
#include "platform/com/errorinfo.h"
#include "platform/ui/window.h"
#include "platform/win/codepage.h"
#include "platform/win/debug_output.h"
#include "platform/win/int_text.h"

namespace qxocx {

namespace ui = platform::ui;
namespace com = platform::com;
using acd::NumberText;
using acd::Trim;

namespace {

// Copies the BSTR's characters into an owned string, so the value outlives the caller's BSTR.
std::u16string View(BSTR text) { return std::u16string(com::BstrView(text)); }

// Returns E_POINTER when there is nowhere to write. A null BSTR counts as out of memory only when
// the text was not empty, so an empty string still succeeds.
HRESULT Out(BSTR* out, std::u16string_view text) {
  if (out == nullptr) return E_POINTER;
  *out = com::BstrFrom(text);
  return *out != nullptr || text.empty() ? S_OK : E_OUTOFMEMORY;
}

// Scalar counterpart of the string Out: E_POINTER on a null destination, otherwise S_OK after the
// copy.
template <class T>
HRESULT Out(T* out, T value) {
  if (out == nullptr) return E_POINTER;
  *out = value;
  return S_OK;
}

// Always succeeds, so a put_ member that uses it cannot fail once the value has been built.
template <class T>
HRESULT Store(T& field, T value) {
  field = std::move(value);
  return S_OK;
}

// VariantInit runs first so that every field other than vt and iVal starts initialised.
void VariantI2(VARIANT* out, int16_t value) {
  VariantInit(out);
  out->vt = VT_I2;
  out->iVal = value;
}

// VB's error numbers as HRESULTs.
HRESULT VbError(int32_t number) {
  return static_cast<HRESULT>(0x800A0000u | (static_cast<uint32_t>(number) & 0xFFFF));
}

// The variable is honoured only when it parses cleanly and lies in 1..65535. For example, "0",
// "70000" or "abc" all fall back to kRecordingClientPort.
uint16_t RecordingClientPort() {
  const char* env = std::getenv("VX_QXOCX_REC_CLIENT_PORT");
  int32_t port = 0;
  if (env != nullptr && platform::win::ParseInt32(env, port) == platform::win::IntParse::kOk && port > 0 &&
      port <= 65535)
    return static_cast<uint16_t>(port);
  return kRecordingClientPort;
}

}  // namespace

// ---- pieces of the form ------------------------------------------------------------------------

void CQxocx::FormTimer::On() {
  // Does nothing while the timer already runs. Without a current message loop, id_ stays 0 and the
  // timer stays off.
  if (id_ != 0) return;
  if (ui::MessageLoop* loop = ui::MessageLoop::Current()) id_ = loop->StartTimer(period_, tick_);
}

// id_ is cleared even when there is no loop, so a later On can start the timer again.
void CQxocx::FormTimer::Off() {
  if (id_ == 0) return;
  if (ui::MessageLoop* loop = ui::MessageLoop::Current()) loop->StopTimer(id_);
  id_ = 0;
}

// Holds one reference for its lifetime: AddRef when built, Release when destroyed. Code that runs
// message-loop passes or socket callbacks can therefore keep using the object even if a handler
// releases it meanwhile.
class CQxocx::KeepAlive {
 public:
  explicit KeepAlive(CQxocx* c) : unknown_(c->GetUnknown()) { unknown_->AddRef(); }
  ~KeepAlive() { unknown_->Release(); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

 private:
  IUnknown* unknown_;
};

// The face of the control: two labels, and nothing that takes input.
class CQxocx::FaceWindow : public ui::Window {
 public:
  // Destroying the face also destroys its native window and the labels it adopted.
  ~FaceWindow() override { Destroy(); }
};

// Four failure kinds become results. A socket failure reports the socket's error text under
// VbError of its number. Overflow and TypeMismatch become VB errors 6 and 13. An allocation
// failure gives E_OUTOFMEMORY. Any other exception is not caught here.
template <class F>
HRESULT CQxocx::Member(F&& body) {
  KeepAlive keep(this);
  try {
    return body();
  } catch (const SocketFailure& f) {
    const std::u16string text = platform::win::Utf8ToUtf16(ui::SocketErrorText(f.number));
    return com::ReportError(IID__QXOCX, u"QXOCXPRJ", text, VbError(f.number));
  } catch (const Overflow&) {
    return com::ReportError(IID__QXOCX, u"QXOCXPRJ", u"Overflow", VbError(6));
  } catch (const TypeMismatch&) {
    return com::ReportError(IID__QXOCX, u"QXOCXPRJ", u"Type mismatch", VbError(13));
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

namespace {

// The text of a value the container passes as a VARIANT.
template <class Mismatch>
std::u16string TextOf(const VARIANT& value) {
  // Lets VARIANT conversion produce the text, so numbers and other convertible types are accepted.
  // A value that cannot convert throws the caller's chosen Mismatch type. The temporary is cleared
  // only after its characters are copied.
  VARIANT text;
  VariantInit(&text);
  if (FAILED(VariantChangeType(&text, &value, 0, VT_BSTR))) throw Mismatch{};
  std::u16string out(com::BstrView(text.bstrVal));
  VariantClear(&text);
  return out;
}

}  // namespace

// ---- creation and termination ------------------------------------------------------------------

CQxocx::CQxocx() { SetConnectionPoints({&events_}); }

// Sockets, timers and the window are released by their owners. Teardown work happens in
// FinalRelease.
CQxocx::~CQxocx() = default;

// Fails with E_UNEXPECTED on a thread without a message loop. In that case loop_ stays null, which
// later makes FinalRelease skip all teardown of the sockets and timers that were never built.
HRESULT CQxocx::FinalConstruct() {
  loop_ = ui::MessageLoop::Current();
  if (loop_ == nullptr) {
    return com::ReportError(IID__QXOCX, u"QXOCXPRJ.QXOCX",
                            u"QXOCXPRJ.QXOCX can only be created on a thread that runs a window message loop",
                            E_UNEXPECTED);
  }
  // Winsock2 gets its remote address here, once; Winsock1's is set on each Connect.
  winsock1_ = std::make_unique<ui::SocketControl>();
  winsock2_ = std::make_unique<ui::SocketControl>();
  winsock3_ = std::make_unique<ui::SocketControl>();
  winsock2_->SetRemoteHost(kRecordingClientHost);
  winsock2_->SetRemotePort(RecordingClientPort());

  // Wraps a member pointer so that socket and timer callbacks hold a reference and swallow
  // SocketFailure and bad_alloc. A failure inside a callback has no caller to report to.
  auto guarded = [this](auto fn) {
    return [this, fn](auto&&... args) {
      KeepAlive keep(this);
      try {
        (this->*fn)(std::forward<decltype(args)>(args)...);
      } catch (const SocketFailure&) {
      } catch (const std::bad_alloc&) {
      }
    };
  };
  // The link's callbacks route connect, data, close and error into the silence watch and the
  // reader buffer. Only data, close and error are wrapped by the guard.
  winsock1_->onConnect = [this] { OnLinkConnected(); };
  winsock1_->onDataArrival = [g = guarded(&CQxocx::OnLinkData)](size_t) { g(); };
  winsock1_->onClose = guarded(&CQxocx::OnLinkClosed);
  winsock1_->onError = [g = guarded(&CQxocx::OnLinkError)](int32_t n, const std::string&) { g(n); };
  // Both recording sockets feed one handler; the flag tells the integrated server (Winsock3) from
  // the standalone client (Winsock2).
  winsock2_->onDataArrival = [this](size_t) {
    KeepAlive keep(this);
    OnRecorderData(false);
  };
  winsock2_->onError = [this](int32_t n, const std::string&) { Log(u"Winsock2_Error" + NumberText(n)); };
  winsock3_->onDataArrival = [this](size_t) {
    KeepAlive keep(this);
    OnRecorderData(true);
  };
  // A failed integrated-recorder socket is closed, while a Winsock2 error is only logged.
  winsock3_->onError = [this](int32_t, const std::string&) { CloseRecorder(*winsock3_); };

  // All four timers start off. The reader starts in Connect, the silence watch on connection, and
  // the two one-second timers on StartWait and MarkPending.
  timer1_ = std::make_unique<FormTimer>(10, guarded(&CQxocx::OnReaderTick));
  checkErrorTimer_ = std::make_unique<FormTimer>(120, [this] { OnSilenceTick(); });
  timerTimeOut_ = std::make_unique<FormTimer>(1000, [this] { OnWaitTick(); });
  timerOperTimeOut_ = std::make_unique<FormTimer>(1000, [this] { OnWatchdogTick(); });

  Log(std::u16string(75, u'='));
  Log(u"坐席启动");
  DebugEnabled() = false;
  // A wait counts one-second ticks up to this limit, so the value is roughly the number of seconds
  // an operation waits for the server.
  waitLimit_ = ReadWaitLimit();
  ClearIvrNodes();
  // ParkCall refuses until more than 4 Serial units have passed since this moment, so a park right
  // after creation returns 0.
  lastParkTime_ = LocalNow();
  MakePhone();  // the form's qxPhone, when the SIP phone control is there
  return S_OK;
}

// ended_ makes a second call do nothing. A null loop_ means FinalConstruct failed before the
// sockets and timers existed, so touching them would dereference null.
void CQxocx::FinalRelease() {
  if (ended_ || loop_ == nullptr) return;
  // The phone is uninitialised before ended_ is set and before the sockets close.
  if (phoneMode_) PhoneCall(2);  // qxPhoneUninit first
  ended_ = true;
  // Nobody is connected to the events any more: the reader and the watches stop here, so the
  // passes of the final report do not act on lines for nobody.
  timer1_->Off();
  checkErrorTimer_->Off();
  timerTimeOut_->Off();
  timerOperTimeOut_->Off();
  // The ACD link is closed before the logout is reported. Any failure during either is swallowed,
  // and a throw from Close skips the logout report.
  try {
    if (winsock1_->State() != ui::sckClosed) winsock1_->Close();
    ReportLogout();
  } catch (...) {
  }
  // Recording links are closed only when connected; a link still connecting is left to its owner's
  // destruction.
  if (winsock2_->State() == ui::sckConnected) CloseRecorder(*winsock2_);
  if (winsock3_->State() == ui::sckConnected) CloseRecorder(*winsock3_);
  Log(u"坐席退出");
  ReleasePhone();
  DestroyControlWindow();
}

// The eight alias IIDs are all answered with the same _QXOCX pointer, given one reference each.
// Any other IID is refused here.
HRESULT CQxocx::QueryExtra(REFIID iid, void** out) {
  static constexpr const IID* kAliases[] = {&IID_QXOCX___v0, &IID_QXOCX___v1, &IID_QXOCX___v2,
                                            &IID_QXOCX___v3, &IID_QXOCX___v4, &IID_QXOCX___v5,
                                            &IID_QXOCX___v6, &IID_QXOCX___v7};
  for (const IID* alias : kAliases) {
    if (iid == *alias) {
      _QXOCX* self = this;
      self->AddRef();
      *out = self;
      return S_OK;
    }
  }
  return E_NOINTERFACE;
}

// ---- helpers -----------------------------------------------------------------------------------

void CQxocx::Pass() {
  // Nothing ready: wait up to 1 ms, so that counted rounds last a bounded time.
  if (loop_ != nullptr) loop_->Pass(1);
}

// Invokes the event on every sink connected to events_.
void CQxocx::Fire(DISPID id, std::initializer_list<com::Variant> args) { events_.FireInvoke(id, args); }

void CQxocx::Log(std::u16string_view text) { WriteDebugLog(text); }

// A link that is still connecting or closing counts as not connected, so every pattern refuses to
// send in those states.
bool CQxocx::Connected() const { return winsock1_->State() == ui::sckConnected; }

// A non-zero result from SendData becomes a SocketFailure carrying that number, which Member
// reports to the container as a VB error.
void CQxocx::Send(const acd::Lines& line) {
  const int32_t r = winsock1_->SendData(acd::AnsiCodec::Encode(line.Text()));
  if (r != 0) throw SocketFailure{r};
}

// Marks one waiting operation. The watchdog clears the mark if the server never answers, so a lost
// reply cannot block later operations for good.
void CQxocx::MarkPending() {
  operPending_ = true;
  timerOperTimeOut_->On();
  operTicks_ = 0;
}

// Does not look at operPending_, so pattern A sends even while a pattern B or C operation waits.
int16_t CQxocx::SendOnly(const acd::Lines& line, bool pass) {
  if (!Connected()) return 0;
  Send(line);
  if (pass) Pass();
  return 1;
}

// Only SocketFailure is turned into 0; other exceptions still reach Member.
int16_t CQxocx::SendOnlyQuiet(const acd::Lines& line) {
  try {
    return SendOnly(line);
  } catch (const SocketFailure&) {
    return 0;
  }
}

// Refuses silently while disconnected or while another operation is pending. Members built on it
// return S_OK either way.
void CQxocx::SendAndMark(const acd::Lines& line) {
  if (!Connected() || operPending_) return;
  Send(line);
  MarkPending();
  Pass();
}

// Returns 1 when the server's result is 0, -1 when it is -1, and 0 for any other result, a refusal
// or a timeout. For example, with waitLimit_ 5 and no answer, the call returns 0 after about five
// seconds. operPending_ stays set until the watchdog or an answer clears it.
int16_t CQxocx::CallOperation(const acd::Lines& line, const std::u16string* dialled) {
  if (!Connected() || operPending_) return 0;
  // 999 marks "no answer yet"; the loop below ends once a pass changes callResult_.
  callResult_ = 999;
  Send(line);
  // Only Dial records the number as the called party, and only Dial runs the extra pass before
  // waiting.
  if (dialled != nullptr) calledId_ = *dialled;
  MarkPending();
  if (dialled != nullptr) Pass();
  StartWait();
  for (;;) {
    if (IsWaitOver()) return 0;
    Pass();
    Pass();
    if (callResult_ == 999) continue;
    const int16_t result = callResult_ == 0 ? 1 : callResult_ == -1 ? -1 : 0;
    EndWait();
    return result;
  }
}

// The result is cleared first, so a refusal or a timeout yields whatever listText_ holds: empty,
// or partly filled if lines arrived before the wait ran out.
std::u16string CQxocx::ListRequest(const acd::Lines& line) {
  listText_.clear();
  if (!Connected() || operPending_) return listText_;
  listResult_ = 999;
  Send(line);
  MarkPending();
  // A quick look first; these passes do not wait, or 30,001 of them would last a minute.
  for (int i = 0; i < 30001 && listResult_ == 999; ++i) {
    // Zero-millisecond passes return at once when nothing is queued, so this phase ends quickly
    // when the server is slow. The timed wait below then bounds the rest.
    loop_->Pass(0);
    loop_->Pass(0);
  }
  if (listResult_ == 999) {
    StartWait();
    for (;;) {
      if (IsWaitOver()) break;
      Pass();
      Pass();
      if (listResult_ != 999) {
        EndWait();
        break;
      }
    }
  }
  return listText_;
}

// ---- waits, watchdog, silence ------------------------------------------------------------------

void CQxocx::StartWait() {
  // Restarts the count from 0 even when the timer already runs.
  timerTimeOut_->On();
  waitTicks_ = 0;
}

// Reaching the limit stops the timer and resets the count, so the next StartWait begins fresh.
bool CQxocx::IsWaitOver() {
  if (waitTicks_ < waitLimit_) return false;
  timerTimeOut_->Off();
  waitTicks_ = 0;
  return true;
}

// Setting the count to the limit makes the next IsWaitOver report true. Connect's loop and any
// loop running during an OnLinkError end this way.
void CQxocx::EndWait() {
  waitTicks_ = waitLimit_;
  timerTimeOut_->Off();
}

void CQxocx::OnWaitTick() {
  // Saturates instead of wrapping, so a forgotten wait never turns negative.
  if (waitTicks_ < INT16_MAX) ++waitTicks_;
}

// With operTimeout_ 10, the mark set by MarkPending is cleared on the 12th one-second tick. Ticks
// 1 to 11 count from 0 to 11, and tick 12 finds 11 > 10. The timer also stops once nothing is
// pending.
void CQxocx::OnWatchdogTick() {
  if (operPending_) {
    if (operTicks_ > operTimeout_) {
      operPending_ = false;
    } else if (operTicks_ < INT16_MAX) {
      ++operTicks_;
    }
  }
  if (!operPending_) {
    operTicks_ = 0;
    timerOperTimeOut_->Off();
  }
}

// Ticks come every 120 ms. After 61 counted ticks, the 62nd (about 7.4 s without data) sets
// serverError_ to 1 and stops the watch. While counting, a stale 1 is cleared back to 0.
void CQxocx::OnSilenceTick() {
  if (silenceTicks_ <= 60) {
    ++silenceTicks_;
    if (serverError_ == 1) serverError_ = 0;
  } else {
    serverError_ = 1;
    checkErrorTimer_->Off();
  }
}

// A server that accepts and then never sends a byte is the silent server the watch is for: it
// runs from the moment the connection is made.
void CQxocx::OnLinkConnected() {
  // Starting the count at connection catches a server that accepts the connection and then never
  // sends a byte.
  silenceTicks_ = 0;
  serverError_ = 0;
  checkErrorTimer_->On();
}

void CQxocx::OnLinkData() {
  // Each arrival restarts the silence watch, so serverError_ reports 1 only after a full silent
  // interval.
  receiveBuffer_.Append(winsock1_->GetData());
  NoteDroppedLines();
  silenceTicks_ = 0;
  serverError_ = 0;
  checkErrorTimer_->On();
}

void CQxocx::NoteDroppedLines() {
  // DroppedLines is compared with the count last told, so only new drops are printed. For example,
  // 5 dropped with 3 noted prints 2, then notes 5.
  const size_t dropped = receiveBuffer_.DroppedLines();
  if (dropped == droppedLinesNoted_) return;
  platform::win::WriteDebugOutput(
      "QXOCXPRJ: server lines dropped: " + std::to_string(dropped - droppedLinesNoted_) +
      " (too long, or beyond " + std::to_string(receiveBuffer_.MaxQueued()) + " bytes waiting)\n");
  droppedLinesNoted_ = dropped;
}

// The bytes of a line the old connection left unfinished would be joined to the first line of the
// next one: they go. Whole lines of the old connection are still read.
void CQxocx::DropPartialLine() {
  // Returns the number of bytes removed; nothing is printed when there was no partial line.
  const size_t dropped = receiveBuffer_.DropPartial();
  if (dropped == 0) return;
  platform::win::WriteDebugOutput("QXOCXPRJ: unfinished server line of the previous connection dropped (" +
                                  std::to_string(dropped) + " bytes)\n");
}

void CQxocx::OnLinkClosed() {
  // The silence watch stops here; otherwise its next tick would reset the 1 set below back to 0.
  outsidePhoneRegistered_ = false;
  checkErrorTimer_->Off();
  serverError_ = 1;
  Log(u"Winsock1_Close");
}

void CQxocx::OnLinkError(int32_t number) {
  Log(u"Winsock1_Error" + NumberText(number));
  outsidePhoneRegistered_ = false;
  checkErrorTimer_->Off();
  serverError_ = 1;
  // EndWait after closing lets any operation waiting in a nested pass leave its loop on its next
  // check.
  if (winsock1_->State() != ui::sckClosed) winsock1_->Close();
  EndWait();
}

// ---- data members ------------------------------------------------------------------------------

HRESULT CQxocx::get_ACDServer(BSTR* value) { return Out(value, acdServer_); }
HRESULT CQxocx::put_ACDServer(BSTR value) { return Store(acdServer_, View(value)); }
// Any port is stored here, including zero or negative values; Connect rejects those when it runs.
HRESULT CQxocx::get_ACDServerPort(SHORT* value) { return Out<SHORT>(value, acdServerPort_); }
HRESULT CQxocx::put_ACDServerPort(SHORT value) { return Store(acdServerPort_, value); }
HRESULT CQxocx::get_Extension(BSTR* value) { return Out(value, extension_); }
HRESULT CQxocx::put_Extension(BSTR value) { return Store(extension_, View(value)); }
HRESULT CQxocx::get_lineState(SHORT* value) { return Out<SHORT>(value, lineState_); }
HRESULT CQxocx::put_lineState(SHORT value) { return Store(lineState_, value); }
HRESULT CQxocx::get_CallerID(BSTR* value) { return Out(value, callerId_); }
HRESULT CQxocx::put_CallerID(BSTR value) { return Store(callerId_, View(value)); }
HRESULT CQxocx::get_CalledID(BSTR* value) { return Out(value, calledId_); }
HRESULT CQxocx::put_CalledID(BSTR value) { return Store(calledId_, View(value)); }
HRESULT CQxocx::get_AppID(BSTR* value) { return Out(value, appId_); }
HRESULT CQxocx::put_AppID(BSTR value) { return Store(appId_, View(value)); }
HRESULT CQxocx::get_MultimediaMsgContent(BSTR* value) { return Out(value, multimediaMsgContent_); }
HRESULT CQxocx::put_MultimediaMsgContent(BSTR value) { return Store(multimediaMsgContent_, View(value)); }
HRESULT CQxocx::get_OperTimeout(SHORT* value) { return Out<SHORT>(value, operTimeout_); }
HRESULT CQxocx::put_OperTimeout(SHORT value) { return Store(operTimeout_, value); }
HRESULT CQxocx::get_RetUnParkCallFailed(SHORT* value) { return Out<SHORT>(value, retUnParkCallFailed_); }
HRESULT CQxocx::put_RetUnParkCallFailed(SHORT value) { return Store(retUnParkCallFailed_, value); }
HRESULT CQxocx::get_LastErrorCode(BSTR* value) { return Out(value, lastErrorCode_); }
HRESULT CQxocx::put_LastErrorCode(BSTR value) { return Store(lastErrorCode_, View(value)); }
HRESULT CQxocx::get_Local_SipPort(LONG* value) { return Out<LONG>(value, localSipPort_); }
HRESULT CQxocx::put_Local_SipPort(LONG value) { return Store(localSipPort_, value); }
HRESULT CQxocx::get_Local_RtpPort(LONG* value) { return Out<LONG>(value, localRtpPort_); }
HRESULT CQxocx::put_Local_RtpPort(LONG value) { return Store(localRtpPort_, value); }
// Any non-zero VARIANT_BOOL is stored as true, and reads always return VARIANT_TRUE or
// VARIANT_FALSE.
HRESULT CQxocx::get_IsGate(VARIANT_BOOL* value) {
  return Out<VARIANT_BOOL>(value, isGate_ ? VARIANT_TRUE : VARIANT_FALSE);
}
HRESULT CQxocx::put_IsGate(VARIANT_BOOL value) {
  isGate_ = value != VARIANT_FALSE;
  return S_OK;
}

// ---- reading members ---------------------------------------------------------------------------

HRESULT CQxocx::GetIVR2AgentData(BSTR* result) {
  Log(u"得到随路数据" + ivr2AgentData_);
  return Out(result, ivr2AgentData_);
}

// Accepts 0 through ivrNodeCount_ inclusive, but never 201 or more. For example, with 3 nodes,
// positions 0 to 3 are read and 4 yields the empty or zero default.
std::optional<size_t> CQxocx::IvrPosition(int16_t pos) const {
  if (pos < 0 || static_cast<size_t>(pos) > ivrNodeCount_ || static_cast<size_t>(pos) >= kIvrSlots)
    return std::nullopt;
  return static_cast<size_t>(pos);
}

HRESULT CQxocx::GetIVRCfgName(SHORT nMemPos, BSTR* result) {
  const std::optional<size_t> p = IvrPosition(nMemPos);
  if (!p) return Out(result, u"");
  Log(u"取得第" + NumberText(nMemPos) + u"个流程文件名:" + ivrCfgNames_[*p]);
  return Out(result, ivrCfgNames_[*p]);
}

HRESULT CQxocx::GetIVRNodeCaption(SHORT nMemPos, BSTR* result) {
  const std::optional<size_t> p = IvrPosition(nMemPos);
  if (!p) return Out(result, u"");
  Log(u"取得第" + NumberText(nMemPos) + u"个节点描述:" + ivrNodeCaptions_[*p]);
  return Out(result, ivrNodeCaptions_[*p]);
}

HRESULT CQxocx::GetIVRNodeId(SHORT nMemPos, SHORT* result) {
  const std::optional<size_t> p = IvrPosition(nMemPos);
  if (!p) return Out<SHORT>(result, 0);
  Log(u"取得第" + NumberText(nMemPos) + u"个节点号:" + NumberText(ivrNodeIds_[*p]));
  return Out<SHORT>(result, ivrNodeIds_[*p]);
}

// Hands out queued digits one at a time, oldest first; an empty queue gives an empty string.
HRESULT CQxocx::GetDtmf(BSTR* result) {
  if (dtmfDigits_.empty()) return Out(result, u"");
  const std::u16string first = dtmfDigits_.substr(0, 1);
  dtmfDigits_.erase(0, 1);
  return Out(result, first);
}

HRESULT CQxocx::GetQueuerNumber(SHORT* result) { return Out<SHORT>(result, queueCount_); }
HRESULT CQxocx::GetServerErrorStatus(SHORT* result) { return Out<SHORT>(result, serverError_); }
HRESULT CQxocx::GetLastErrorInfo(BSTR* result) { return Out(result, lastErrorCode_); }

HRESULT CQxocx::OpenDebug(SHORT* result) {
  DebugEnabled() = true;
  return Out<SHORT>(result, 1);
}

HRESULT CQxocx::CloseDebug(SHORT* result) {
  DebugEnabled() = false;
  return Out<SHORT>(result, 1);
}

// ---- operations --------------------------------------------------------------------------------

HRESULT CQxocx::StartGetDtmf(SHORT* result) {
  return Member([&] { return Out<SHORT>(result, SendOnlyQuiet(acd::ClientLine(acd::fixed::kDtmfStart))); });
}

HRESULT CQxocx::StopGetDtmf(SHORT* result) {
  return Member([&] { return Out<SHORT>(result, SendOnlyQuiet(acd::ClientLine(acd::fixed::kDtmfStop))); });
}

// A successful send restarts the watchdog count but leaves operPending_ as it was.
HRESULT CQxocx::Reset(SHORT* result) {
  return Member([&] {
    const int16_t sent = SendOnlyQuiet(acd::ClientLine(acd::fixed::kReset));
    if (sent == 1) operTicks_ = 0;
    return Out<SHORT>(result, sent);
  });
}

// Needs both the server and the extension; otherwise it returns 0 without touching the link. An
// old connection is closed and its unfinished line dropped before the new one is opened.
HRESULT CQxocx::Connect(SHORT* result) {
  return Member([&] {
    int16_t connected = 0;
    if (acdServer_.empty() || extension_.empty()) return Out<SHORT>(result, 0);
    outsidePhoneRegistered_ = false;
    if (winsock1_->State() != ui::sckClosed) winsock1_->Close();
    DropPartialLine();
    winsock1_->SetRemoteHost(platform::win::Utf16ToUtf8(acdServer_));
    // A non-positive port fails the call as an invalid-argument socket error instead of being cast
    // to an unsigned port.
    if (acdServerPort_ <= 0) throw SocketFailure{ui::kSocketInvalidArg};
    winsock1_->SetRemotePort(static_cast<uint16_t>(acdServerPort_));
    if (const int32_t r = winsock1_->Connect(); r != 0) throw SocketFailure{r};
    StartWait();
    // Once connected, the extension is sent and EndWait makes the next IsWaitOver end the loop.
    // Without a connection, the loop runs until waitLimit_ seconds pass and then returns 0.
    while (!IsWaitOver()) {
      Pass();
      if (Connected()) {
        connected = 1;
        agentStatus_ = -1;
        Pass();
        Send(acd::ExtensionLine(extension_));
        EndWait();
      }
    }
    Pass();
    if (connected == 1) {
      // The version line is sent only if the link survived the passes since the extension was
      // sent.
      if (Connected()) Send(acd::VersionLine());
      Log(u"Connect() 连接ACD成功");
      // The reader starts only after a successful connect. A failed attempt leaves it as it was.
      timer1_->On();
      Pass();
      OpenRecordingLink();
    } else {
      Log(u"Connect() 连接ACD失败(" + acdServer_ + u"," + NumberText(acdServerPort_) + u")");
    }
    Pass();
    return Out<SHORT>(result, connected);
  });
}

HRESULT CQxocx::SendFax(BSTR telnum, BSTR filename, SHORT* result) {
  return Member([&] {
    const std::u16string fax = View(telnum);
    const std::u16string file = View(filename);
    // The check uses the trimmed values, but the line carries them as the container gave them.
    if (Trim(fax).empty() || Trim(file).empty()) return Out<SHORT>(result, 0);
    return Out<SHORT>(result, SendOnly(acd::FaxLine(fax, file)));
  });
}

HRESULT CQxocx::Hold(SHORT* result) {
  return Member([&] {
    const int16_t r = SendOnly(acd::ClientLine(acd::fixed::kHold));
    Log(u"Hold() 保持返回=" + NumberText(r));
    return Out<SHORT>(result, r);
  });
}

HRESULT CQxocx::UnHold(SHORT* result) {
  return Member([&] {
    const int16_t r = SendOnly(acd::ClientLine(acd::fixed::kUnhold));
    Log(u"UnHold() 接回返回=" + NumberText(r));
    return Out<SHORT>(result, r);
  });
}

HRESULT CQxocx::Dial(BSTR phone, SHORT* result) {
  return Member([&] {
    const std::u16string number = View(phone);
    const std::u16string trimmed = Trim(number);
    if (trimmed.empty()) {
      Log(u"Dial() 外拨返回失败，号码为空");
      return Out<SHORT>(result, 0);
    }
    Log(u"Dial() 外拨号码" + number);
    // In phone mode the number goes to the hosted phone and the ACD wait is not used.
    if (phoneMode_) return Out<SHORT>(result, PhoneDial(number, trimmed));
    // The server gets the number as given, while CalledID receives the trimmed form.
    return Out<SHORT>(result, CallOperation(acd::DialLine(number), &trimmed));
  });
}

HRESULT CQxocx::GetGroupList(BSTR* result) {
  return Member([&] {
    Log(u"GetGroupList() 得到坐席组信息");
    return Out(result, ListRequest(acd::ClientLine(acd::fixed::kGroupList)));
  });
}

HRESULT CQxocx::GetAgentList(SHORT grp, BSTR* result) {
  return Member([&] {
    Log(u"GetAgentList() 得到第" + NumberText(grp) + u"组话务员信息");
    return Out(result, ListRequest(acd::AgentListLine(grp)));
  });
}

HRESULT CQxocx::Answer(SHORT* result) {
  return Member([&] {
    Log(u"Answer() 调用接听");
    // In phone mode the answer goes to the phone. Otherwise the line is sent without waiting and 1
    // is returned, even though callResult_ is reset for a reply.
    if (phoneMode_) return Out<SHORT>(result, PhoneCall(4) ? 1 : 0);  // qxCallAnswer
    if (!Connected() || operPending_) return Out<SHORT>(result, 0);
    callResult_ = 999;
    Send(acd::ClientLine(acd::fixed::kAnswer));
    return Out<SHORT>(result, 1);
  });
}

HRESULT CQxocx::Drop() {
  return Member([&] {
    Log(u"Drop() 调用挂机");
    if (phoneMode_) {
      PhoneDrop();
      return S_OK;
    }
    // While another operation is pending, the hang-up is not sent and the caller is not told.
    SendAndMark(acd::ClientLine(acd::fixed::kHangUp));
    return S_OK;
  });
}

HRESULT CQxocx::Transfer(BSTR phone, SHORT* result) {
  return Member([&] {
    const std::u16string number = View(phone);
    if (Trim(number).empty()) return Out<SHORT>(result, 0);
    Log(u"Transfer() 调用转移，号码" + number);
    // Only phone protocol "1.0" routes the transfer to the phone; in any other case it is a
    // waiting ACD operation, even in phone mode.
    if (phoneMode_ && phoneProtocol_ == u"1.0")  // qxCallTransfer
      return Out<SHORT>(result, PhoneCall(17, {com::Variant(number)}) ? 1 : 0);
    return Out<SHORT>(result, CallOperation(acd::TransferLine(number)));
  });
}

HRESULT CQxocx::TransferEnd() {
  return Member([&] {
    Log(u"TransferEnd() 调用转移完成");
    SendAndMark(acd::ClientLine(acd::fixed::kTransferEnd));
    return S_OK;
  });
}

HRESULT CQxocx::Conference(BSTR phone, SHORT* result) {
  return Member([&] {
    const std::u16string number = View(phone);
    Log(u"Conference() 调用三方，号码" + number);
    // The number is logged before the empty check, so an empty request still leaves a log line.
    if (Trim(number).empty()) return Out<SHORT>(result, 0);
    return Out<SHORT>(result, CallOperation(acd::ConferenceLine(number)));
  });
}

HRESULT CQxocx::ConferenceEnd() {
  return Member([&] {
    Log(u"ConferenceEnd() 调用三方完成");
    SendAndMark(acd::ClientLine(acd::fixed::kConferenceEnd));
    return S_OK;
  });
}

HRESULT CQxocx::ConferenceEndEx(SHORT* result) {
  return Member([&] {
    Log(u"ConferenceEnd() 调用三方完成");
    // Same request as ConferenceEnd, but it waits for the server's result like Dial.
    return Out<SHORT>(result, CallOperation(acd::ClientLine(acd::fixed::kConferenceEnd)));
  });
}

HRESULT CQxocx::SetTaskType(BSTR StrType, SHORT* result) {
  return Member([&] {
    // The send result is ignored; the member reports 1 even when disconnected.
    SendOnly(acd::TaskTypeLine(View(StrType)));
    return Out<SHORT>(result, 1);
  });
}

HRESULT CQxocx::ParkCall(SHORT* result) {
  return Member([&] {
    const LocalDateTime now = LocalNow();
    // Refuses a park within 4 Serial units of the last one sent. The time is updated only when a
    // park was actually sent, so refusals do not extend the interval.
    if (now.Serial() - lastParkTime_.Serial() <= 4) return Out<SHORT>(result, 0);
    // These server requests skip the pass after sending, so the call returns before the loop runs
    // again.
    const int16_t sent = SendOnly(acd::ClientLine(acd::fixed::kPark), false);
    if (sent == 1) lastParkTime_ = now;
    return Out<SHORT>(result, sent);
  });
}

HRESULT CQxocx::UnParkCall(SHORT nIVRExt, SHORT* result) {
  return Member([&] { return Out<SHORT>(result, SendOnly(acd::UnparkLine(nIVRExt), false)); });
}

HRESULT CQxocx::ReturnToIVR(BSTR CfgFile, SHORT nNode, BSTR sData, SHORT* result) {
  return Member([&] {
    const std::u16string file = View(CfgFile);
    const std::u16string data = View(sData);
    Log(u"ReturnToIVR() CfgFile=" + file + u",nNode=" + NumberText(nNode) + u",sData=" + data);
    return Out<SHORT>(result, SendOnly(acd::ReturnToIvrLine(file, nNode, data), false));
  });
}

HRESULT CQxocx::SendSMS(BSTR Mobile, BSTR Content, SHORT* result) {
  return Member(
      [&] { return Out<SHORT>(result, SendOnly(acd::SmsLine(View(Mobile), View(Content)), false)); });
}

HRESULT CQxocx::AddConfMember(BSTR sTelephone, SHORT* result) {
  // The current call identifier goes with the member's number.
  return Member(
      [&] { return Out<SHORT>(result, SendOnly(acd::ConfAddLine(View(sTelephone), appId_), false)); });
}

HRESULT CQxocx::RemoveConfMember(BSTR sTelephone, SHORT* result) {
  return Member([&] { return Out<SHORT>(result, SendOnly(acd::ConfRemoveLine(View(sTelephone)), false)); });
}

HRESULT CQxocx::LinkOriginMember(SHORT* result) {
  return Member(
      [&] { return Out<SHORT>(result, SendOnly(acd::ClientLine(acd::fixed::kLinkOrigin), false)); });
}

// ---- identity and state ------------------------------------------------------------------------

void CQxocx::SetAgentNumber(std::u16string text) {
  // Every branch stores and logs the trimmed number.
  agentNumber_ = Trim(text);
  Log(u"设置工号" + agentNumber_);
  // When the group came first, the agent and group lines go out together. Otherwise numberSent_ is
  // set even without a connection, so a later put_AgentGroup sends the group and asks for the IVR
  // nodes.
  if (groupGiven_) {
    if (Connected()) {
      // Both lines in one write.
      Send(acd::AgentLine(agentNumber_, agentLevel_) + acd::GroupLine(agentGroup_));
      Pass();
    }
  } else {
    if (Connected()) {
      Send(acd::AgentLine(agentNumber_, agentLevel_));
      Pass();
    }
    numberSent_ = true;
  }
}

HRESULT CQxocx::put_AgentName(VARIANT value) {
  return Member([&] {
    SetAgentNumber(TextOf<TypeMismatch>(value));
    return S_OK;
  });
}

HRESULT CQxocx::SetAgentName(BSTR vNewValue) {
  return Member([&] {
    SetAgentNumber(View(vNewValue));
    return S_OK;
  });
}

HRESULT CQxocx::get_AgentName(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  VariantInit(value);
  value->vt = VT_BSTR;
  value->bstrVal = com::BstrFrom(agentNumber_);
  return S_OK;
}

HRESULT CQxocx::put_AgentLevel(VARIANT value) {
  return Member([&] {
    const std::u16string text = TextOf<TypeMismatch>(value);
    const std::optional<int16_t> level = acd::LeadingNumber(Trim(text));
    // No leading number is reported as VB Overflow (6). The stored level is then clamped, for
    // example "5" becomes 2 and "-1" becomes 0, while the log shows the raw text.
    if (!level) throw Overflow{};
    agentLevel_ = *level;
    Log(u"设置技能级别" + text);
    agentLevel_ = std::clamp<int16_t>(agentLevel_, 0, 2);
    return S_OK;
  });
}

HRESULT CQxocx::get_AgentLevel(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  VariantI2(value, agentLevel_);
  return S_OK;
}

HRESULT CQxocx::get_AgentGroup(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  VariantI2(value, agentGroup_);
  return S_OK;
}

// The group is kept and marked as given whether or not it can be sent now; SetAgentNumber sends it
// later with the number.
HRESULT CQxocx::put_AgentGroup(VARIANT value) {
  return Member([&] {
    const std::optional<int16_t> group = acd::LeadingNumber(TextOf<TypeMismatch>(value));
    if (!group) throw Overflow{};
    agentGroup_ = *group;
    Log(u"设置技能组号" + NumberText(agentGroup_));
    groupGiven_ = true;
    if (numberSent_ && Connected()) {
      Send(acd::GroupLine(agentGroup_));
      Pass();
      RequestIvrNodes(agentGroup_);
    }
    return S_OK;
  });
}

HRESULT CQxocx::get_AutoDialServiceMode(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  VariantI2(value, autoDialMode_);
  return S_OK;
}

HRESULT CQxocx::put_AutoDialServiceMode(VARIANT value) {
  return Member([&] {
    const std::optional<int16_t> mode = acd::LeadingNumber(TextOf<TypeMismatch>(value));
    if (!mode) throw Overflow{};
    autoDialMode_ = *mode;
    SendOnly(acd::AutoDialLine(autoDialMode_));
    return S_OK;
  });
}

HRESULT CQxocx::get_AgentState(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  VariantI2(value, agentStatus_);
  return S_OK;
}

HRESULT CQxocx::put_AgentState(VARIANT value) {
  return Member([&] {
    const std::u16string text = TextOf<TypeMismatch>(value);
    Log(u"设置坐席状态" + text);
    const std::optional<int16_t> state = acd::LeadingNumber(text);
    if (!state) throw Overflow{};
    // Only 0 to 3 are stored and sent. State 0 forgets both the group and the sent number, so the
    // next login must send them again. The recorders are told of any value, even one outside 0 to
    // 3.
    if (*state >= 0 && *state <= 3) {
      if (*state == 0) {
        groupGiven_ = false;
        numberSent_ = false;
      }
      agentStatus_ = *state;
      if (Connected()) {
        Send(acd::StateLine(*state));
        Pass();
      }
    }
    ReportAgentState(*state);
    return S_OK;
  });
}

int16_t CQxocx::DoSetAgentState(int16_t state) {
  // Accepts 0 to 5, a wider range than put_AgentState.
  if (state < 0 || state > 5) {
    Log(u"SetAgentState() 设置坐席状态失败");
    return 0;
  }
  try {
    Log(u"SetAgentState() 设置坐席状态为:" + NumberText(state) + u" 成功");
    int16_t result = 0;
    // An unchanged state, or a current state of 3, reports 1 without sending. Otherwise the state
    // is stored even when disconnected, and the member then returns 0.
    if (agentStatus_ == state || agentStatus_ == 3) {
      result = 1;
    } else {
      agentStatus_ = state;
      if (Connected()) {
        Send(acd::StateLine(state));
        result = 1;
        if (state == 0) groupGiven_ = false;
      }
    }
    Pass();
    ReportAgentState(state);
    return result;
  } catch (const SocketFailure&) {
    return 0;
  }
}

HRESULT CQxocx::SetAgentState(SHORT state, SHORT* result) {
  return Member([&] { return Out<SHORT>(result, DoSetAgentState(state)); });
}

HRESULT CQxocx::AgentLogout(VARIANT* result) {
  return Member([&] {
    if (result == nullptr) return E_POINTER;
    Log(u"AgentLogout() 坐席设置离席");
    SHORT ignored = 0;
    // Goes through the interface method so the state change is wrapped like a container call. Its
    // result is ignored, and AgentLogout always answers 1.
    static_cast<_QXOCX*>(this)->SetAgentState(0, &ignored);
    VariantI2(result, 1);
    return S_OK;
  });
}

// ---- the window --------------------------------------------------------------------------------

HRESULT CQxocx::SetSite(IControlSite* site) {
  // The site is kept for ambient properties such as the background colour used when the window is
  // made.
  site_.Set(site);
  return S_OK;
}

HRESULT CQxocx::CreateControlWindow(HWND parent, const ui::Rect& rect, HWND* window) {
  if (window == nullptr) return E_POINTER;
  *window = nullptr;
  // One window at a time; a second create fails until DestroyControlWindow.
  if (window_) return E_UNEXPECTED;
  auto face = std::make_unique<FaceWindow>();
  ui::WindowSpec spec;
  spec.className = "QXOCX";
  spec.rect = rect;
  if (!face->Create(ui::Window::FromHandle(parent), spec)) return E_FAIL;
  // Without an ambient colour from the site, the background is 0xFFFFFF.
  face->SetBackColour(site_.AmbientBackColour().value_or(0xFFFFFF));
  // The second field of each pair is passed as FromPoints' flag; it is set only for the first
  // label.
  const std::pair<const char*, bool> labels[] = {{"QXOCX", true}, {"Ver 1.0.1", false}};
  int32_t top = 0;
  for (size_t i = 0; i < 2; ++i) {
    auto label = std::make_unique<ui::Static>();
    ui::WindowSpec ls;
    ls.text = labels[i].first;
    ls.rect = {0, top, rect.Width(), top + 16};
    ls.id = static_cast<int32_t>(i + 1);
    // A label that fails to create is skipped, and the next one takes its position.
    if (!label->Create(face.get(), ls)) continue;
    label->SetFont(ui::Font::FromPoints("Arial", 9, labels[i].second));
    face->Adopt(std::move(label));
    top += 16;
  }
  window_ = std::move(face);
  *window = window_->hwnd();
  return S_OK;
}

HRESULT CQxocx::DestroyControlWindow() {
  // Destroying the face destroys the native window; GetControlWindow then reports null.
  window_.reset();
  return S_OK;
}

HRESULT CQxocx::GetControlWindow(HWND* window) {
  if (window == nullptr) return E_POINTER;
  *window = window_ ? window_->hwnd() : nullptr;
  return S_OK;
}

}  // namespace qxocx
