// Toolbar clicks against the real agent core control and the ACD stand-in: the page's share in
// every click, the dialogs worked by a scripted person, the allocation lock, hanging up and the
// return to the IVR, transfer and conference with the agent picker, and the members that press,
// dial and hide buttons.
#include "dialogs.h"
#include "platform/com/automation.h"
#include "web_rig.h"

namespace qxweb::testing {
namespace {

class Actions : public WebRig {
 protected:
  // The page answers ButtonClickEx with these values.
  void PageSupplies(bool cancelDialog, bool cancelDial, const std::string& number) {
    box_->OnEvent("ButtonClickEx", [=](const ui::FiredEvent&, DISPPARAMS& p) {
      *ui::TestContainer::Argument(p, 1)->pboolVal = cancelDialog ? VARIANT_TRUE : VARIANT_FALSE;
      *ui::TestContainer::Argument(p, 2)->pboolVal = cancelDial ? VARIANT_TRUE : VARIANT_FALSE;
      BSTR* text = ui::TestContainer::Argument(p, 3)->pbstrVal;
      SysFreeString(*text);
      *text = com::BstrFrom(platform::win::Utf8ToUtf16(number));
    });
  }
  void Press(int16_t command) {
    Call("TelButtonClick", {I(command)});
    box_->Advance(20);
  }
  bool Sent(const std::string& text) const {
    const auto t = ServerTexts();
    return std::find(t.begin(), t.end(), text) != t.end();
  }
  std::vector<std::string> Boxes() const {
    std::vector<std::string> texts;
    for (const auto& b : box_->host().MessageBoxes()) texts.push_back(b.caption + ":" + b.text);
    return texts;
  }
  // Answered call from a caller: line states 5 and 6.
  void InCall(const std::string& caller) {
    Push("0001" + caller);
    Push("00005", 150);
    Push("00006");
    acd_->ClearLines();
    box_->ClearEvents();
  }
};

TEST_F(Actions, ThePageSuppliesTheNumberOrCancels) {
  ConnectAndLogIn();
  Press(2);  // busy: DIAL is offered
  acd_->SetCallResult("0007", "0");
  PageSupplies(true, false, "8005");
  box_->ClearEvents();
  Press(6);
  EXPECT_TRUE(Sent("00078005"));
  EXPECT_TRUE(box_->host().Modals().empty());
  EXPECT_EQ(U8(web_->face().numberText), "Dialing... 8005");
  EXPECT_EQ(web_->state().callStep, 9);
  EXPECT_EQ(Text("GetLastDialedPhoneNumber"), "8005");
  EXPECT_EQ(U8(DialHistory()[0]), "8005");
  const auto clicks = box_->EventsNamed("ButtonClick");
  ASSERT_EQ(clicks.size(), 1u);
  // The button object shows the pressed button.
  com::Variant key = com::InvokeById(clicks[0].args.at(0).Get().pdispVal, 2, DISPATCH_PROPERTYGET, {}).value;
  EXPECT_EQ(key.Utf8(), "TAG_DIAL");
  EXPECT_EQ(box_->EventsNamed("ButtonClickEx")[0].args.at(0).Get().iVal, 6);
  // CancelDial: nothing is dialled.
  acd_->ClearLines();
  PageSupplies(true, true, "8006");
  Press(6);
  EXPECT_FALSE(Sent("00078006"));
  // TRANSFER to the page's number without the picker.
  acd_->ClearLines();
  acd_->SetCallResult("0005", "0");  // accepted
  PageSupplies(true, false, "8007");
  Press(8);
  EXPECT_TRUE(Sent("00058007"));
  EXPECT_TRUE(box_->host().Modals().empty());
  EXPECT_EQ(web_->state().callStep, 3);
  EXPECT_EQ(Count("TelePhoneTrnasferStart"), 1u);
}

TEST_F(Actions, DialThroughTheDialogWithThePresetNumberFirst) {
  ConnectAndLogIn();
  Press(2);
  Call("SetDialNumber", {S("13900001111")});
  acd_->SetCallResult("0007", "0");
  bool sawPreset = false;
  box_->host().SetModalDriver(PhoneNumDialog::kClass, [&](ui::Dialog& d) {
    auto& dialog = static_cast<PhoneNumDialog&>(d);
    sawPreset = dialog.Input()->Text() == "13900001111" && dialog.AllMarked();
    dialog.Type(u"8a0*#,\b1\r");  // the letter is dropped; Enter confirms
  });
  Press(6);
  EXPECT_TRUE(sawPreset);
  EXPECT_TRUE(Sent("000780*#1"));
  ASSERT_EQ(box_->host().Modals().size(), 1u);
  EXPECT_EQ(box_->host().Modals()[0].caption, "外拨电话");
  // A rejected number: the message box.
  acd_->SetCallResult("0007", "3");
  box_->host().SetModalDriver(PhoneNumDialog::kClass, [](ui::Dialog& d) {
    auto& dialog = static_cast<PhoneNumDialog&>(d);
    dialog.Press(ui::IDOK);  // the preset number as it stands
  });
  web_->toolbar().Enable(btn::kDial, true);
  Press(6);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"呼叫失败:您拨的电话号码在PBX系统中认为是不合法的，请核对后再试！"}));
}

TEST_F(Actions, PhoneNumberDialog) {
  ConnectAndLogIn();
  // An empty history: an empty combo without selection; OK with nothing shows the message and
  // keeps the dialog open; cancel then reads as no number.
  box_->host().SetModalDriver(PhoneNumDialog::kClass, [&](ui::Dialog& d) {
    auto& dialog = static_cast<PhoneNumDialog&>(d);
    auto* combo = dialog.ItemAs<ui::ComboBox>(dlg::kCombo1);
    EXPECT_EQ(combo->GetCount(), 0);
    EXPECT_EQ(combo->GetCurSel(), -1);
    dialog.Press(ui::IDOK);
    EXPECT_FALSE(dialog.Ended());
    dialog.Press(ui::IDCANCEL);
  });
  Press(2);
  Press(6);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"错误:您没有输入电话号码，请输入一个合法的电话号码后再试！"}));
  EXPECT_FALSE(Sent("0007"));
  // DTMF: free entry in the text box, dialled with "$$$".
  InCall("1390000");
  box_->host().SetModalDriver(PhoneNumDialog::kClass, [&](ui::Dialog& d) {
    auto& dialog = static_cast<PhoneNumDialog&>(d);
    EXPECT_EQ(dialog.Input()->Id(), dlg::kText1);
    EXPECT_FALSE(dialog.Item(dlg::kCombo1)->IsVisible());
    dialog.Type(u" 123 ");
    dialog.Press(ui::IDOK);
  });
  acd_->SetCallResult("0007", "0");
  Press(7);
  EXPECT_TRUE(Sent("0007123$$$"));
  EXPECT_EQ(box_->host().Modals().back().caption, "发送双音频");
}

TEST_F(Actions, AllocationLockBlocksTheAgentStateButtons) {
  ConnectAndLogIn();
  Push("00021001,3,3");
  Press(3);
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"提示:您当前正处于分配锁定状态不能执行本操作，请梢后再试！"}));
  EXPECT_EQ(web_->state().agentStatus, 1);
  EXPECT_EQ(Count("AgentLogOut"), 0u);
  EXPECT_FALSE(Sent("00030"));
}

TEST_F(Actions, LogOutPressesLogoutEvenWhenItIsDisabled) {
  ConnectAndLogIn();
  web_->toolbar().Enable(btn::kLogout, false);
  Call("SetButtonVisable", {I(8), I(0)});
  Call("LogOut");
  EXPECT_TRUE(Sent("00030"));
  EXPECT_EQ(U8(web_->face().statusText), "离席");
  EXPECT_EQ(Count("AgentLogOut"), 1u);
  EXPECT_TRUE(EnabledButtons().empty());
  // A mouse press on a disabled button does nothing.
  box_->ClearEvents();
  EXPECT_EQ(web_->PressButton(btn::kLogout), S_OK);
  EXPECT_EQ(Count("ButtonClick"), 0u);
}

TEST_F(Actions, TelButtonClickNeedsTheToolbarAndACommand) {
  Press(3);  // before ConnectACD: the toolbar is disabled
  EXPECT_EQ(Count("ButtonClick"), 0u);
  ConnectAndLogIn();
  Press(0);
  Press(14);
  EXPECT_EQ(Count("ButtonClick"), 0u);
  Press(2);
  EXPECT_EQ(Count("ButtonClick"), 1u);
  EXPECT_TRUE(Sent("00032"));
  EXPECT_EQ(web_->state().agentStatus, 2);
}

TEST_F(Actions, HangingUp) {
  ConnectAndLogIn();
  Call("EnabledToIvr", {I(1)});
  acd_->SetIvrNodes({"main.flw;转人工;12"});
  Push("2010", 100);
  ASSERT_TRUE(web_->state().ivrNodesKnown);
  // A 6-character caller goes back to the IVR with the agent and caller in their columns.
  InCall("139000");
  acd_->SetReturnResult(std::nullopt);
  Press(5);
  const auto back = acd_->LinesWithCode("0032");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].text, "0032main.flw,12,1001      139000              0");
  EXPECT_FALSE(Sent("0008"));
  EXPECT_EQ(web_->state().callStep, 2);
  EXPECT_FALSE(web_->state().inConversation);
  // Longer values are cut to keep the 31 characters.
  InCall("1390000111122223333444455");
  web_->state().inConversation = true;
  BSTR longAgent = com::BstrFrom(u"12345678901234");
  hosted_->SetAgentName(longAgent);
  SysFreeString(longAgent);
  Press(5);
  const auto cut = acd_->LinesWithCode("0032");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].text, "0032main.flw,12,1234567890139000011112222333340");
  // A 5-character caller is hung up.
  InCall("13900");
  Press(5);
  EXPECT_TRUE(Sent("0008"));
  EXPECT_EQ(U8(web_->face().numberText), "Extension : 801");
  // During a started conference only CONFERENCEEND goes off.
  acd_->ClearLines();
  web_->state().callStep = 5;
  web_->toolbar().Enable(btn::kConferenceEnd, true);
  Press(5);
  EXPECT_FALSE(web_->toolbar().Enabled(btn::kConferenceEnd));
  EXPECT_TRUE(ServerTexts().empty());
}

TEST_F(Actions, DropAfterADialThatNeverConnected) {
  ConnectAndLogIn();
  Press(2);
  acd_->SetCallResult("0007", "0");
  EXPECT_EQ(Short("Dial", {S("8005")}), 1);
  EXPECT_EQ(web_->state().callStep, 9);
  EXPECT_EQ(EnabledButtons(), (std::vector<std::string>{"DROP"}));
  web_->state().phoneStatus = 3;
  Press(5);
  EXPECT_EQ(web_->state().phoneStatus, 1);
  EXPECT_EQ(EnabledButtons(), (std::vector<std::string>{"SETIDLE", "LOGOUT", "DIAL"}));
}

TEST_F(Actions, TransferThroughTheAgentPicker) {
  ConnectAndLogIn();
  InCall("1390000");
  // No groups: no dialog and no message.
  acd_->SetGroups({});
  Press(8);
  EXPECT_TRUE(box_->host().Modals().empty());
  EXPECT_TRUE(box_->host().MessageBoxes().empty());
  EXPECT_TRUE(acd_->LinesWithCode("0005").empty());
  // A group and its agents, the last record without its ";" not read.
  acd_->SetGroups({"3,", "7,"});
  acd_->SetAgents(3, {"8001,张三", "8002,Ann"});
  acd_->SetCallResult("0005", "0");  // accepted
  std::vector<std::string> seen;
  box_->host().SetModalDriver(SelectPhoneNumDialog::kClass, [&](ui::Dialog& d) {
    auto& dialog = static_cast<SelectPhoneNumDialog&>(d);
    EXPECT_EQ(CurrentToolbar(), web_);
    EXPECT_GE(dialog.Find(u"坐席组：7"), 0);
    EXPECT_TRUE(dialog.ClickNode(u"坐席组：3"));
    const int group = dialog.Find(u"坐席组：3");
    EXPECT_EQ(dialog.ChildCount(group), 2);
    EXPECT_EQ(dialog.Nodes()[dialog.Find(u"8001Ext")].text, u"坐席员：张三");
    // A second click asks for nothing.
    acd_->ClearLines();
    dialog.ClickNode(u"坐席组：3");
    EXPECT_TRUE(acd_->LinesWithCode("0012").empty());
    dialog.ClickNode(u"root");
    seen.push_back(U8(dialog.NumberText()));
    dialog.ClickNode(u"8002Ext");
    seen.push_back(U8(dialog.NumberText()));
    dialog.Press(ui::IDOK);
  });
  Press(8);
  EXPECT_EQ(seen, (std::vector<std::string>{"", "8002"}));
  EXPECT_EQ(CurrentToolbar(), nullptr);
  EXPECT_EQ(acd_->LinesWithCode("0005").back().text, "00058002");
  EXPECT_EQ(web_->state().callStep, 3);
  // UNHOLD after the transfer: with the old ACD the consultation call is dropped first.
  for (bool old : {false, true}) {
    acd_->ClearLines();
    web_->state().callStep = 3;
    Put("IsOldACD", com::Variant::Bool(old));
    Press(13);
    EXPECT_EQ(Sent("0008"), old);
    EXPECT_TRUE(Sent("00101"));
    EXPECT_EQ(web_->state().callStep, 8);
  }
}

TEST_F(Actions, PickerOkNeedsANumberOfAtLeast100) {
  ConnectAndLogIn();
  InCall("1390000");
  acd_->SetGroups({"3,"});
  acd_->SetCallResult("0006", "0");  // accepted
  for (const char* typed : {"99", "100"}) {
    box_->host().SetModalDriver(SelectPhoneNumDialog::kClass, [&](ui::Dialog& d) {
      auto& dialog = static_cast<SelectPhoneNumDialog&>(d);
      dialog.Type(platform::win::Utf8ToUtf16(std::string(typed) + "x\r"));
      dialog.Press(ui::IDOK);
    });
    acd_->ClearLines();
    web_->toolbar().Enable(btn::kConference, true);
    Press(10);
    EXPECT_EQ(acd_->LinesWithCode("0006").size(), std::string(typed) == "100" ? 1u : 0u) << typed;
  }
  EXPECT_EQ(acd_->LinesWithCode("0006").back().text, "0006100");
  EXPECT_EQ(web_->state().callStep, 5);
  EXPECT_TRUE(web_->toolbar().Enabled(btn::kUnhold));
  EXPECT_EQ(Count("TelePhoneTrnasferStart"), 0u);
}

TEST_F(Actions, HiddenButtonsAndCaptions) {
  EXPECT_EQ(Short("DisableConf"), 1);
  Toolbar& t = web_->toolbar();
  EXPECT_FALSE(t.At(btn::kConference).visible);
  EXPECT_FALSE(t.At(btn::kConferenceEnd).visible);
  EXPECT_FALSE(t.captions[9].visible);
  EXPECT_EQ(t.captions[11].left, 7275);
  EXPECT_EQ(t.captions[12].left, 7845);
  EXPECT_EQ(Short("SetButtonVisable", {I(18), I(1)}), 1);
  EXPECT_TRUE(t.At(btn::kConference).visible);
  EXPECT_FALSE(t.captions[9].visible);
  EXPECT_EQ(t.captions[11].left, 7275);
  // Outside the toolbar: an error for the caller.
  com::Variant r;
  EXPECT_NE(box_->Invoke(ctl_.Get(), "SetButtonVisable", {I(24), I(1)}, &r), S_OK);
}

TEST_F(Actions, AddConferenceMember) {
  ConnectAndLogIn();
  InCall("1390000");
  acd_->SetCallResult("0006", "1");  // refused
  EXPECT_EQ(Short("AddConferenceMember", {S("8009")}), 0);
  EXPECT_NE(web_->state().callStep, 5);
  acd_->SetCallResult("0006", "0");
  EXPECT_EQ(Short("AddConferenceMember", {S("8009")}), 1);
  EXPECT_EQ(web_->state().callStep, 5);
  EXPECT_TRUE(box_->host().MessageBoxes().empty());
}

}  // namespace
}  // namespace qxweb::testing
