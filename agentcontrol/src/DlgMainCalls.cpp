// The call-handling half of the toolbar dialog: dialling, answering, dropping, hold, transfer,
// consultation and conference, recording, user and IVR data, the agent's ready state and the
// buttons' state.
#include <algorithm>
#include <cctype>

#include "AppMessage.h"
#include "DlgMain.h"
#include "DlgOutgoing.h"
#include "platform/com/bstr.h"
#include "platform/ui/window.h"
#include "platform/win/codepage.h"

namespace agentcontrol {

namespace ui = platform::ui;

namespace {

com::Bstr Ansi(const std::string& text) { return com::Bstr::FromAnsi(text); }

// Returns an empty string when the text is empty or all blanks; otherwise it cuts from the first
// to the last non-blank character, so " ab\n" gives first 1, last 2 and "ab".
std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Empty for a null call or a failed read. SysFreeString is also reached when the read failed and
// text is still null, which the API accepts.
std::string OtherNumOf(IACall* call) {
  if (call == nullptr) return {};
  BSTR text = nullptr;
  std::string number;
  if (SUCCEEDED(call->get_OtherNum(&text))) number = com::BstrToAnsi(text);
  SysFreeString(text);
  return number;
}

// Line states in which the drop button works and Drop drops the active call.
bool DropState(int32_t s) {
  // State -1 is included on purpose. UpdateButtons also enables the drop button in states 6 and
  // 13, but Drop then falls back to SimOnHook.
  switch (s) {
    case 2: case 3: case 7: case 8: case 9: case 10: case 12: case 14: case 16: case 21: case 22: case 33: case -1:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The table has 29 names for states 0 to 28; states 32, 33 and 38 are mapped separately, with 38
// sharing the text of state 15. Any other value, including 29 to 31, gives the unknown text.
std::string LineStateName(int32_t state) {
  static const char* const kNames[] = {
      "空闲", "EAP", "连接", "占线", "摘机", "等待...", "回铃...", "会议", "自动语音响应", "语音信箱",
      "保留", "保留等待...", "处理中...", "挂断", "错误", "振铃...", "驻留", "软摘机", "听音保留",
      "转接等待挂机...", "转接回铃...", "线路忙", "播放", "录音", "应用程序控制", "开始录音...", "结束录音",
      "监听", "插话"};
  if (state >= 0 && state <= 28) return kNames[state];
  if (state == 32) return "免提空闲";
  if (state == 33) return "播放结束";
  if (state == 38) return "振铃...";
  return "未知";
}

// Splits at each '&' and returns the value of the first part whose name before '=' matches the tag
// ignoring ASCII case. For example, "A=1&b=2" with tag "B" gives "2". Parts without '=' are
// skipped, and no match gives an empty string. The loop runs while start <= size, so a trailing
// '&' yields one last empty part before start passes the end.
std::string IvrValue(const std::string& data, const std::string& tag) {
  if (tag.empty()) return data;
  const std::string wanted = Lower(tag);
  size_t start = 0;
  while (start <= data.size()) {
    size_t end = data.find('&', start);
    if (end == std::string::npos) end = data.size();
    const std::string part = data.substr(start, end - start);
    const size_t eq = part.find('=');
    if (eq != std::string::npos && Lower(part.substr(0, eq)) == wanted) return part.substr(eq + 1);
    start = end + 1;
  }
  return {};
}

// Sends the string "F" through Dial. Consultation and conference use it before dialling the third
// party, and use it again to cancel.
HRESULT CDlgMain::Flash() { return callControl_->Dial(Ansi("F").Get()); }

void CDlgMain::ShowNumber() {
  if (Window* edit = Item(ctl::kNumber)) {
    edit->SetText(platform::win::AnsiToUtf8(dialText_));
    edit->Update();
  }
}

// Stores the number itself, or the number with the trunk prefix in front. The prefix is skipped
// only when the number is as long as the agent's extension and the session finds a line for it.
// With prefix "9" and extension "8001": "8002" stays "8002" if a line exists, while "12345"
// becomes "912345". No session means the prefix is always added.
void CDlgMain::PrepareDialNumber(const std::string& number) {
  dialText_ = number;
  const std::string& prefix = settings_.trunkPrefix;
  if (!prefix.empty()) {
    bool found = false;
    if (number.size() == settings_.extension.size() && session_) {
      com::ComPtr<IALine> line;
      found = session_->FindLine(Ansi(number).Get(), line.GetAddressOf()) == S_OK && line;
    }
    if (!found) dialText_ = prefix + number;
  }
  ShowNumber();
}

// Dashes are removed first, so "010-1234" is dialled as "0101234". Calls are only placed from the
// idle states 0, 4 and 32.
bool CDlgMain::MakeCall(std::string number) {
  if (number.empty() || !callControl_) return false;
  number.erase(std::remove(number.begin(), number.end(), '-'), number.end());
  if (!Idle()) return false;
  PrepareDialNumber(number);
  return Ok(callControl_->MakeCallEx(Ansi(dialText_).Get(), A_CALL_TYPE_PSTN, Ansi("").Get(), Ansi("").Get(),
                                     A_DIALINGPLAN_MANU, Ansi("").Get()));
}

// Redirects only while connected (state 2) or ringing (15 or 38).
bool CDlgMain::TransferCall(const std::string& number) {
  if (number.empty() || !callControl_) return false;
  if (lineState_ != 2 && !Ringing()) return false;
  PrepareDialNumber(number);
  return Ok(callControl_->RedirectEx(Ansi(dialText_).Get(), A_CALL_TYPE_PSTN, Ansi("").Get()));
}

// Needs a talking state (2 or 7). conferencePending_ is set only when both the flash and the dial
// succeed; a failed dial after a successful flash leaves it false.
bool CDlgMain::Conference(const std::string& number) {
  if (number.empty() || !callControl_ || !Talking()) return false;
  PrepareDialNumber(number);
  if (!Ok(Flash())) return false;
  if (!Ok(callControl_->Dial(Ansi(dialText_).Get()))) return false;
  conferencePending_ = true;
  UpdateButtons();
  return true;
}

// Ends a pending conference with a flash; the flag stays set if the flash fails.
bool CDlgMain::StopConference() {
  if (!callControl_ || !conferencePending_ || !Ok(Flash())) return false;
  conferencePending_ = false;
  UpdateButtons();
  return true;
}

// Acts as a toggle. While a consultation is pending, a successful flash cancels it. Otherwise the
// number comes from the edit box or, when that is empty, from the dial dialog, and cancelling the
// dialog does nothing.
void CDlgMain::ConsultButton() {
  if (!callControl_) return;
  if (consultPending_) {
    if (Ok(Flash())) {
      consultPending_ = false;
      UpdateButtons();
    }
    return;
  }
  const Window* edit = Item(ctl::kNumber);
  std::string number = edit ? platform::win::Utf8ToAnsi(edit->Text()) : std::string();
  if (number.empty() && !ChooseNumber(CDlgOutgoing::kConsult, &number)) return;
  if (number.empty()) return;
  // The consultation needs state 2 or 7, or at least one call in the call table.
  if (lineState_ != 2 && lineState_ != 7 && calls_.Empty()) return;
  PrepareDialNumber(number);
  if (!Ok(Flash()) || !Ok(callControl_->Dial(Ansi(dialText_).Get()))) return;
  consultPending_ = true;
  UpdateButtons();
}

// Ends the consultation by simulated on-hook; the pending flag is cleared only when that succeeds.
void CDlgMain::TransferButton() {
  if (!callControl_ || !consultPending_ || !Ok(callControl_->SimOnHook())) return;
  consultPending_ = false;
  UpdateButtons();
}

// Dials "#" to join the consulted party; as in TransferButton, the flag survives a failure.
void CDlgMain::ConferenceButton() {
  if (!callControl_ || !consultPending_ || !Ok(callControl_->Dial(Ansi("#").Get()))) return;
  consultPending_ = false;
  UpdateButtons();
}

bool CDlgMain::SimOnHook() {
  if (!callControl_ || !Ok(callControl_->SimOnHook())) return false;
  consultPending_ = false;
  UpdateButtons();
  return true;
}

bool CDlgMain::Answer() { return callControl_ && Ringing() && Ok(callControl_->Answer()); }

// Drops the active call by object only in a drop state other than 7 and when the call's state is
// not -1; otherwise a simulated on-hook is used. The state starts at zero, so a failed get_State
// still takes the drop path.
bool CDlgMain::Drop() {
  if (!callControl_) return false;
  if (DropState(lineState_) && activeCall_ && lineState_ != 7) {
    A_CALL_STATE state{};
    activeCall_->get_State(&state);
    if (state != -1) return Ok(callControl_->Drop(activeCall_.Get()));
  }
  return Ok(callControl_->SimOnHook());
}

// Only one call can be held. A successful hold moves the active call into heldCall_, leaving no
// active call, and fires the hold event with 1.
bool CDlgMain::Hold() {
  if (!callControl_ || heldCall_ || callState_ != 2) return false;
  if (!Ok(callControl_->Hold())) return false;
  heldCall_ = std::move(activeCall_);
  otherParty_.clear();
  Fire(event::kOnHoldEvent, {com::Variant(static_cast<int32_t>(1))});
  UpdateButtons();
  return true;
}

// Three outcomes follow. If the held party has gone (state -1), the held call is discarded, a
// message is shown and the method still reports success. If a call is connected, that call is put
// on hold and the two are swapped. Otherwise the held call simply becomes active. The result of
// the extra Hold call is not checked.
bool CDlgMain::UnHold() {
  if (!callControl_ || !heldCall_) return false;
  A_CALL_STATE state{};
  heldCall_->get_State(&state);
  if (state == -1) {
    heldCall_.Reset();
    AppMessageBox(kPartyGone, ui::MB_ICONEXCLAMATION);
  } else if (callState_ == 2) {
    callControl_->Hold();
    if (!Ok(callControl_->UnHold(heldCall_.Get()))) return false;
    std::swap(activeCall_, heldCall_);
  } else {
    if (!Ok(callControl_->UnHold(heldCall_.Get()))) return false;
    activeCall_ = std::move(heldCall_);
  }
  // After the party-gone case this reads the existing active call, or yields an empty number when
  // there is none.
  otherParty_ = OtherNumOf(activeCall_.Get());
  Fire(event::kOnHoldEvent, {com::Variant(static_cast<int32_t>(0))});
  UpdateButtons();
  return true;
}

bool CDlgMain::Record(bool start, const std::string& file) {
  if (!callControl_ || (callState_ != 2 && callState_ != 7)) return false;
  // A recording is started only into an absolute path without "..".
  if (start && !AcceptablePath(file)) return false;
  // Action 0 starts and 1 stops. A stop is sent with any file text, since only starts are
  // path-checked.
  return Ok(callControl_->CallRecord(static_cast<A_RECORDVOICE_ACTION>(start ? 0 : 1),
                                     static_cast<A_RECORDVOICE_DESTTYPE>(1), static_cast<A_RECORDVOICE_RATE>(64),
                                     Ansi(file).Get(), Ansi(settings_.extension).Get(), VARIANT_FALSE));
}

bool CDlgMain::Dial(const std::string& digits) {
  return !digits.empty() && callControl_ && Ok(callControl_->Dial(Ansi(digits).Get()));
}

// Blank or whitespace-only text reports success without sending anything. The data is addressed to
// the active call's other pad.
bool CDlgMain::SetUserData(const std::string* text) {
  if (!activeCall_ || text == nullptr || !callControl_) return false;
  const std::string data = Trim(*text);
  if (data.empty()) return true;
  LONG pad = 0;
  activeCall_->get_OtherPad(&pad);
  return Ok(callControl_->SetUserData(pad, Ansi(data).Get()));
}

// The active call's extra information text (user data or IVR data); empty without one.
std::string CDlgMain::ExtraCallText(bool ivr) {
  // Both the missing-call case and any failed lookup give an empty string, so callers cannot tell
  // "no data" from an error.
  if (!activeCall_ || !session_) return {};
  LONG pad = 0;
  activeCall_->get_OtherPad(&pad);
  com::ComPtr<IAExtraCallInfo> info;
  if (FAILED(session_->GetExtraCallInfo(pad, info.GetAddressOf())) || !info) return {};
  BSTR text = nullptr;
  std::string data;
  if (SUCCEEDED(ivr ? info->get_IVRData(&text) : info->get_UserData(&text))) data = com::BstrToAnsi(text);
  SysFreeString(text);
  return data;
}

std::string CDlgMain::GetUserData() { return Trim(ExtraCallText(false)); }

std::string CDlgMain::GetIVRData(const std::string& tag) { return IvrValue(ExtraCallText(true), tag); }

// Without a session this reports success and changes nothing. A ready value of 0 sets the agent
// ready (VARIANT_TRUE) and 1 sets waiting; any other value only refreshes the buttons.
bool CDlgMain::SetAgentState(const std::string& workgroup, int32_t ready) {
  if (!session_) return true;
  if (ready == 0) {
    if (FAILED(session_->SetAgentState(Ansi(workgroup).Get(), VARIANT_TRUE))) return false;
    ready_ = true;
  } else if (ready == 1) {
    if (FAILED(session_->SetAgentState(Ansi(workgroup).Get(), VARIANT_FALSE))) return false;
    ready_ = false;
  }
  UpdateButtons();
  return true;
}

// Switching from ready turns do-not-disturb on, and vice versa. The results of put_DND and
// SetExtCfgObj are not checked, so ready_ flips and the event fires (1 for ready) even if the
// server kept the old setting.
void CDlgMain::ToggleReady() {
  if (!session_ || !extConfig_) return;
  com::ComPtr<IDispatch> object;
  com::ComPtr<IAExtFeature> feature;
  extConfig_->GetExtCfgObj(A_EXTCFG_TYPE_FEATURE, object.GetAddressOf());
  if (!object || FAILED(object->QueryInterface(IID_IAExtFeature, feature.PutVoid())) || !feature) return;
  feature->put_DND(ready_ ? VARIANT_TRUE : VARIANT_FALSE);
  extConfig_->SetExtCfgObj(A_EXTCFG_TYPE_FEATURE, object.Get());
  ready_ = !ready_;
  Fire(event::kOnAgentStateChange, {com::Variant(static_cast<int32_t>(ready_ ? 1 : 0))});
  UpdateButtons();
}

void CDlgMain::ClearDialNumber() {
  dialText_.clear();
  ShowNumber();
}

// Logged off, every call button is disabled and the labels are reset. Logged on, each button
// follows the line state: ready needs workgroups and an idle line, conference needs state 19, and
// hold becomes the retrieve button while a call is held. Settings stays enabled in both cases.
void CDlgMain::UpdateButtons() {
  const bool on = LoggedOn();
  SetItemText(ctl::kLogon, on ? "注销" : "登录");
  if (!on) {
    for (int32_t id : {ctl::kReady, ctl::kNumber, ctl::kClear, ctl::kDial, ctl::kConsult, ctl::kTransfer,
                       ctl::kConference, ctl::kAnswer, ctl::kDrop, ctl::kHold, ctl::kMonitor}) {
      EnableItem(id, false);
    }
    SetItemText(ctl::kReady, "等待");
    SetItemText(ctl::kConsult, "转接/会议");
    SetItemText(ctl::kLineState, "未登录");
    SetItemText(ctl::kOtherParty, "");
  } else {
    EnableItem(ctl::kReady, !logged_.empty() && Idle());
    SetItemText(ctl::kReady, logged_.empty() || ready_ ? "就绪" : "等待");
    EnableItem(ctl::kNumber, true);
    EnableItem(ctl::kClear, true);
    EnableItem(ctl::kDial, Idle());
    EnableItem(ctl::kConsult, true);
    SetItemText(ctl::kConsult, consultPending_ ? "取消" : "转接/会议");
    EnableItem(ctl::kTransfer, consultPending_);
    EnableItem(ctl::kConference, consultPending_ && lineState_ == 19);
    EnableItem(ctl::kAnswer, Ringing());
    EnableItem(ctl::kDrop, DropState(lineState_) || lineState_ == 6 || (lineState_ == 13 && !calls_.Empty()));
    if (heldCall_) {
      EnableItem(ctl::kHold, true);
      SetItemText(ctl::kHold, "重新接听");
    } else {
      EnableItem(ctl::kHold, callState_ == 2);
      SetItemText(ctl::kHold, "保留");
    }
    EnableItem(ctl::kMonitor, !managed_.empty());
    SetItemText(ctl::kLineState, LineStateName(lineState_));
    SetItemText(ctl::kOtherParty, platform::win::AnsiToUtf8(otherParty_));
  }
  EnableItem(ctl::kSettings, true);
  if (Window* edit = Item(ctl::kNumber)) edit->Update();
}

}  // namespace agentcontrol
