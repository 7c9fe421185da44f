// The toolbar's clicks: the two click events, the allocation-lock check and the 13 actions, and
// the members that press, dial, add a conference party or hide buttons.
#include "acd_protocol.h"
#include "dialogs.h"
#include "helpers.h"
#include "hosted_ids.h"
#include "platform/ui/host.h"
#include "platform/win/codepage.h"
#include "user_control.h"

namespace qxweb {

namespace ui = platform::ui;
using ui::MB_OK;
using ui::MB_ICONINFORMATION;
using ui::MB_ICONEXCLAMATION;
namespace com = platform::com;
using com::Variant;

namespace {

// Message box flags for plain notices and for warnings about a failed dial, transfer or
// conference.
constexpr uint32_t kInfo = MB_OK | MB_ICONINFORMATION;
constexpr uint32_t kWarn = MB_OK | MB_ICONEXCLAMATION;

std::u16string View(BSTR text) { return std::u16string(com::BstrView(text)); }

// `text` padded with blanks on the right, or cut, to `width` characters.
std::u16string Column(std::u16string text, size_t width) {
  // resize pads with blanks or cuts the text; for example "801" at width 10 becomes "801" followed
  // by seven blanks.
  text.resize(width, u' ');
  return text;
}

}  // namespace

// The button object the ButtonClick event hands the page.
class CUserControl1::ButtonObject : public com::ObjectRoot<com::DispatchImpl<ToolbarButton>> {
 public:
  // The button is copied, so toolbar changes made after the event do not show through this object.
  void Set(int16_t index, const ToolButton& b) {
    index_ = index;
    button_ = b;
  }
  // Each getter returns E_POINTER when the out pointer is null and writes nothing.
  HRESULT get_Index(SHORT* v) override { return v ? (*v = index_, S_OK) : E_POINTER; }
  HRESULT get_Key(BSTR* v) override { return Text(v, button_.key); }
  HRESULT get_ToolTipText(BSTR* v) override { return Text(v, button_.tip); }
  HRESULT get_Enabled(VARIANT_BOOL* v) override {
    return v ? (*v = button_.enabled ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER;
  }
  HRESULT get_Visible(VARIANT_BOOL* v) override {
    return v ? (*v = button_.visible ? VARIANT_TRUE : VARIANT_FALSE, S_OK) : E_POINTER;
  }

 private:
  // The caller owns the returned BSTR.
  static HRESULT Text(BSTR* v, const std::u16string& text) {
    if (v == nullptr) return E_POINTER;
    *v = com::BstrFrom(text);
    return S_OK;
  }
  int16_t index_ = 0;
  ToolButton button_;
};

// Only host agent states 3 and 6 block an action. The notice is shown and true is returned, so the
// caller leaves before it touches any toolbar or state field.
bool CUserControl1::Locked() {
  const int16_t state = HostAgentState();
  if (state != 3 && state != 6) return false;
  ui::MessageBox(nullptr, "您当前正处于分配锁定状态不能执行本操作，请梢后再试！", "提示", kInfo);
  return true;
}

// The click happens only when the whole toolbar and this button are both enabled and visible;
// otherwise the call still returns S_OK without doing anything.
HRESULT CUserControl1::PressButton(int index) {
  return Member([&] {
    const ToolButton& b = toolbar_.At(index);
    if (toolbar_.enabled && b.enabled && b.visible) Click(index);
    return S_OK;
  });
}

void CUserControl1::Click(int index) {
  // The click events: the page may supply a number and suppress the dialog or the action.
  VARIANT_BOOL cancelDialog = VARIANT_FALSE;
  // Both events get by-reference variants that point at these three locals. A handler writes its
  // choices straight into them, and ButtonClickEx runs second, so it can override what ButtonClick
  // set.
  VARIANT_BOOL cancelDial = VARIANT_FALSE;
  // The number starts as an empty BSTR. A handler may replace it through the reference, and Free
  // releases whatever it holds on every exit, including the early returns after Locked.
  BSTR number = com::BstrFrom(u"");
  auto refs = [&] {
    VARIANT a, b, c;
    VariantInit(&a);
    VariantInit(&b);
    VariantInit(&c);
    a.vt = VT_BOOL | VT_BYREF;
    a.pboolVal = &cancelDialog;
    b.vt = VT_BOOL | VT_BYREF;
    b.pboolVal = &cancelDial;
    c.vt = VT_BSTR | VT_BYREF;
    c.pbstrVal = &number;
    return std::vector<Variant>{Variant(a), Variant(b), Variant(c)};
  };
  struct Free {
    BSTR* b;
    ~Free() { SysFreeString(*b); }
  } freeNumber{&number};
  {
    com::ComPtr<com::ComObject<ButtonObject>> button;
    // If the object cannot be made, the event still fires and carries a null dispatch pointer.
    if (SUCCEEDED(com::CreateObject<ButtonObject>(&button))) button->Set(static_cast<int16_t>(index), toolbar_.At(index));
    std::vector<Variant> args{Variant(static_cast<IDispatch*>(button.Get()))};
    for (Variant& v : refs()) args.push_back(std::move(v));
    Fire(event::kButtonClick, args);
  }
  // ButtonClickEx names the button by its command id and not by its toolbar index.
  const int16_t command = CommandOf(index);
  {
    std::vector<Variant> args{Variant(command)};
    for (Variant& v : refs()) args.push_back(std::move(v));
    Fire(event::kButtonClickEx, args);
  }
  RingFace();
  // Read only after both events have fired, so the last value a handler wrote wins.
  const bool noDialog = cancelDialog != VARIANT_FALSE;
  const bool noDial = cancelDial != VARIANT_FALSE;
  // Copied out, because the BSTR is freed when Free goes out of scope.
  const std::u16string telNum(com::BstrView(number));

  switch (index) {
    case btn::kSetIdle:
      // The lock check comes before any change, so a locked agent keeps the same buttons and
      // state.
      if (Locked()) return;
      toolbar_.Enable(btn::kSetIdle, false);
      toolbar_.Enable(btn::kSetBusy, true);
      toolbar_.Enable(btn::kLogout, logOutBtnEnabled_);
      SetStatus(u"置闲");
      // agentStatus mirrors the agent state sent to the host: 1 here, 2 for busy and 0 for logout.
      s_.phoneStatus = 1;
      s_.agentStatus = 1;
      s_.callStep = 0;
      Buttons();
      HostPut(tapi::kAgentState, Variant(int16_t{1}));
      break;
    case btn::kSetBusy:
      if (Locked()) return;
      HostPut(tapi::kAgentState, Variant(int16_t{2}));
      toolbar_.Enable(btn::kSetIdle, true);
      toolbar_.Enable(btn::kSetBusy, false);
      toolbar_.Enable(btn::kLogout, logOutBtnEnabled_);
      SetStatus(u"置忙");
      s_.phoneStatus = 1;
      s_.agentStatus = 2;
      s_.callStep = 0;
      Buttons();
      break;
    case btn::kLogout:
      if (Locked()) return;
      HostPut(tapi::kAgentState, Variant(int16_t{0}));
      SetStatus(u"离席");
      s_.agentStatus = 0;
      Buttons();
      Fire(event::kAgentLogOut);
      break;
    case btn::kAnswer:
      // callStep becomes 1 whatever the host answers.
      HostCall(tapi::kAnswer);
      s_.callStep = 1;
      break;
    case btn::kDrop:
      ActDrop();
      break;
    case btn::kDial:
      ActDial(noDialog, noDial, telNum);
      break;
    case btn::kDtmf:
      ActDtmf();
      break;
    case btn::kTransfer:
    case btn::kConference:
      // Transfer and conference share one path; the index says which of the two it is.
      ActTransferOrConference(index == btn::kTransfer, noDialog, noDial, telNum);
      break;
    case btn::kTransferEnd:
      s_.callStep = 4;
      toolbar_.Enable(btn::kTransferEnd, false);
      HostCall(tapi::kTransferEnd);
      Fire(event::kTransferEnd);
      break;
    case btn::kConferenceEnd:
      HostCall(tapi::kConferenceEnd);
      toolbar_.Enable(btn::kConference, conferenceEnabled_);
      toolbar_.Enable(btn::kConferenceEnd, false);
      toolbar_.Enable(btn::kUnhold, false);
      s_.callStep = 6;
      break;
    case btn::kHold:
      HostCall(tapi::kHold);
      toolbar_.Enable(btn::kHold, false);
      toolbar_.Enable(btn::kUnhold, true);
      for (int b : {btn::kDrop, btn::kTransfer, btn::kConference, btn::kDtmf}) toolbar_.Enable(b, false);
      s_.callStep = 7;
      break;
    case btn::kUnhold:
      // Unholding during a transfer (callStep 3) on an old ACD first drops the held leg, then
      // unholds.
      if (s_.callStep == 3 && isOldAcd_) HostCall(tapi::kDrop);
      HostCall(tapi::kUnHold);
      s_.callStep = 8;
      toolbar_.Enable(btn::kHold, true);
      toolbar_.Enable(btn::kUnhold, false);
      toolbar_.Enable(btn::kDrop, true);
      toolbar_.Enable(btn::kTransfer, true);
      toolbar_.Enable(btn::kTransferEnd, false);
      toolbar_.Enable(btn::kConference, conferenceEnabled_);
      toolbar_.Enable(btn::kConferenceEnd, false);
      toolbar_.Enable(btn::kDtmf, true);
      Fire(event::kTelePhoneUnHold);
      break;
    default:
      break;
  }
}

void CUserControl1::ActDrop() {
  // During a conference (callStep 5) the drop only disables ConferenceEnd and does not hang up.
  if (s_.callStep == 5) {
    toolbar_.Enable(btn::kConferenceEnd, false);
    return;
  }
  // The call goes back to the IVR instead of hanging up only when the caller number has more than
  // 5 characters, returning to the IVR is enabled, the IVR node is known and a conversation is
  // active.
  if (s_.callerNumber.size() > 5 && s_.returnToIvrEnabled && s_.ivrNodesKnown && s_.inConversation) {
    // Back to the IVR: agent in 10 columns, caller in 20, then "0"; longer values are cut so that
    // the IVR finds its fields where it expects them.
    Variant agent = HostGet(tapi::kAgentName);
    std::u16string agentText;
    // If the agent name cannot be turned into text, its column is left as ten blanks.
    if (SUCCEEDED(agent.ChangeType(VT_BSTR))) agentText = View(agent.Get().bstrVal);
    // With agent "ab" and caller "13800001111", data is "ab" plus 8 blanks, the 11 digits plus 9
    // blanks, then "0": 31 characters in all.
    const std::u16string data = Column(agentText, 10) + Column(s_.callerNumber, 20) + u"0";
    HostCall(tapi::kReturnToIVR, {Variant(s_.ivrCfgName), Variant(s_.ivrNodeId), Variant(data)});
    s_.inConversation = false;
    s_.callStep = 2;
    return;
  }
  HostCall(tapi::kDrop);
  // After a hang-up the face shows the extension again.
  face_.numberText = u"Extension : " + HostTextOf(tapi::kExtension);
  const int16_t was = s_.callStep;
  s_.callStep = 2;
  // Only an outgoing call (callStep 9) restores phoneStatus and redraws the buttons.
  if (was == 9) {
    s_.phoneStatus = 1;
    Buttons();
  }
}

void CUserControl1::ActDial(bool cancelDialog, bool cancelDial, std::u16string number) {
  if (!cancelDialog) {
    // The last number goes into the history before the dialog opens, so its list offers it.
    AddDialHistory(s_.lastDialedNumber);
    PhoneNumDialog dialog;
    dialog.isDialTone = false;
    dialog.caption = "外拨电话";
    dialog.prompt = "电话号码";
    dialog.DoModal(window_.get());
    if (dialog.nResult == 1) {
      number = dialog.strPhoneNumber;
    } else {
      // Cancelling the dialog counts the same as a handler cancelling the dial.
      cancelDial = true;
    }
  }
  if (cancelDial) return;
  // A result of 1 updates the toolbar and -1 shows a warning; any other value is ignored without a
  // message.
  const int16_t r = HostShort(tapi::kDial, {Variant(number)});
  if (r == 1) {
    face_.numberText = u"Dialing... " + number;
    toolbar_.Enable(btn::kSetIdle, false);
    toolbar_.Enable(btn::kLogout, false);
    toolbar_.Enable(btn::kDial, false);
    toolbar_.Enable(btn::kDrop, true);
    s_.callStep = 9;
    s_.lastDialedNumber = number;
    AddDialHistory(s_.lastDialedNumber);
  } else if (r == -1) {
    ui::MessageBox(nullptr, "您拨的电话号码在PBX系统中认为是不合法的，请核对后再试！", "呼叫失败", kWarn);
  }
}

void CUserControl1::ActDtmf() {
  PhoneNumDialog dialog;
  dialog.isDialTone = true;
  dialog.caption = "发送双音频";
  dialog.prompt = "双音频号码";
  dialog.DoModal(window_.get());
  if (dialog.nResult != 1) return;
  // The tones are sent through the dial call, with "$$$" appended to the typed digits.
  HostCall(tapi::kDial, {Variant(dialog.strPhoneNumber + u"$$$")});
}

// The group list text begins with a count, 0 when there is none, which is capped at 30. The
// entries follow the first ';' and are split on ',' or ';', and each one becomes a group node
// under the root.
int16_t CUserControl1::PickAgent(std::u16string& number) {
  number.clear();
  const std::u16string groups = HostText(tapi::kGetGroupList);
  int16_t count = qxocx::acd::LeadingNumber(groups).value_or(0);
  if (count < 1) return 0;
  if (count > 30) count = 30;
  const size_t semi = groups.find(u';');
  const std::u16string entries = semi == std::u16string::npos ? groups : groups.substr(semi + 1);
  SelectPhoneNumDialog dialog;
  const int root = dialog.AddNode(-1, u"root", u"坐席列表", true);
  for (int16_t i = 1; i <= count; ++i) {
    const std::u16string key = u"坐席组：" + SplitText(i, entries, u",;");
    dialog.AddNode(root, key, key);
  }
  // The dialog's ClickNode reaches GetAgentList through this pointer. Clear resets it on every way
  // out, so nothing dangles after the dialog closes.
  CurrentToolbar() = this;
  struct Clear {
    ~Clear() { CurrentToolbar() = nullptr; }
  } clear;
  dialog.DoModal(window_.get());
  if (dialog.nResult != 1) return 0;
  number = dialog.strPhoneNumber;
  return 1;
}

void CUserControl1::ActTransferOrConference(bool transfer, bool cancelDialog, bool cancelDial,
                                            std::u16string number) {
  // When a handler suppressed the dialog, its supplied number is used as is, unless it also
  // cancelled the dial.
  if (cancelDialog) {
    if (cancelDial) return;
  } else if (PickAgent(number) != 1) {
    return;
  }
  const int16_t r = HostShort(transfer ? tapi::kTransfer : tapi::kConference, {Variant(number)});
  if (r == 1) {
    toolbar_.Enable(btn::kTransfer, false);
    toolbar_.Enable(btn::kConference, false);
    toolbar_.Enable(btn::kHold, false);
    toolbar_.Enable(btn::kUnhold, true);
    // callStep 3 (transfer) and 5 (conference) are what ActDrop and the Unhold case check for
    // later.
    s_.callStep = transfer ? 3 : 5;
    if (transfer) Fire(event::kTransferStart);
  } else if (r == -1) {
    if (transfer) {
      ui::MessageBox(nullptr, "您要转移的电话号码在PBX系统中认为是不合法的，请核对后再试！", "转移失败", kWarn);
    } else {
      ui::MessageBox(nullptr, "您邀请加入会议的电话号码在PBX系统中认为是不合法的，请核对后再试！", "会议失败",
                     kWarn);
    }
  } else if (transfer) {
    ui::MessageBox(nullptr, "呼叫转移时发生了意外的错误，请重试！", "转移失败", kWarn);
  } else {
    ui::MessageBox(nullptr, "发起会议时发生了意外的错误，请重试！", "会议失败", kWarn);
  }
}

// ---- members -------------------------------------------------------------------------------------

HRESULT CUserControl1::TelButtonClick(SHORT id, VARIANT* r) {
  // The result variant is left empty. Unlike PressButton, this does not check whether the single
  // button is enabled or visible.
  return Member([&] {
    if (r != nullptr) VariantInit(r);
    if (!toolbar_.enabled) return S_OK;
    const int index = IndexOfCommand(id);
    // IndexOfCommand gives 0 when no button has that command, and then nothing is clicked.
    if (index != 0) Click(index);
    return S_OK;
  });
}

// Dials directly, with no dialog and no click events; on success it updates the toolbar the same
// way ActDial does. The host result, including -1, is handed back without a message.
HRESULT CUserControl1::Dial(BSTR number, SHORT* r) {
  return Member([&] {
    const std::u16string n = View(number);
    const int16_t result = HostShort(tapi::kDial, {Variant(n)});
    if (result == 1) {
      face_.numberText = u"Dialing... " + n;
      toolbar_.Enable(btn::kSetIdle, false);
      toolbar_.Enable(btn::kLogout, false);
      toolbar_.Enable(btn::kDial, false);
      toolbar_.Enable(btn::kDrop, true);
      s_.callStep = 9;
      s_.lastDialedNumber = n;
      AddDialHistory(s_.lastDialedNumber);
    }
    if (r == nullptr) return E_POINTER;
    *r = result;
    return S_OK;
  });
}

// Returns VT_I2 1 only when the host answers 1; -1 and every other result come back as 0.
HRESULT CUserControl1::AddConferenceMember(BSTR phone, VARIANT* r) {
  return Member([&] {
    const int16_t result = HostShort(tapi::kConference, {Variant(View(phone))});
    int16_t out = 0;
    if (result == 1) {
      toolbar_.Enable(btn::kTransfer, false);
      toolbar_.Enable(btn::kConference, false);
      toolbar_.Enable(btn::kHold, false);
      toolbar_.Enable(btn::kUnhold, true);
      s_.callStep = 5;
      out = 1;
    }
    if (r == nullptr) return E_POINTER;
    VariantInit(r);
    r->vt = VT_I2;
    r->iVal = out;
    return S_OK;
  });
}

HRESULT CUserControl1::SetButtonVisable(SHORT index, SHORT flag, SHORT* r) {
  return Member([&] {
    // Any flag of 1 or more shows the button; 0 or a negative value hides it.
    toolbar_.At(index).visible = flag >= 1;
    if (r == nullptr) return E_POINTER;
    *r = 1;
    return S_OK;
  });
}

// Hides both conference buttons and captions 9 and 10, then moves captions 11 and 12 to fixed left
// positions to close the gap.
HRESULT CUserControl1::DisableConf(SHORT* r) {
  toolbar_.At(btn::kConference).visible = false;
  toolbar_.At(btn::kConferenceEnd).visible = false;
  toolbar_.captions[9].visible = false;
  toolbar_.captions[10].visible = false;
  toolbar_.captions[11].left = 7275;
  toolbar_.captions[12].left = 7845;
  if (r == nullptr) return E_POINTER;
  *r = 1;
  return S_OK;
}

}  // namespace qxweb
