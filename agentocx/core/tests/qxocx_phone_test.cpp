// Phone mode with a recording stand-in for the SIP phone control: the server's lines "5000" to
// "5007", the calls made on the phone in their order, the phone-mode members and the phone's
// events reported to the server.
#include "fake_phone.h"
#include "qxocx_rig.h"

namespace qxocx::testing {
namespace {

constexpr char kPhoneProgId[] = "QXSIPPHONE.QxSipPhoneCtrl.1";

class PhoneMode : public QxocxRig {
 protected:
  void SetUp() override {
    QxocxRig::SetUp();
    ASSERT_EQ(box_->RegisterClass(kPhoneProgId, com::MakeGuid("{59AFCA94-509B-4026-959C-4B803DFFDBC0}"),
                                  [this](REFIID iid, void** out) {
                                    com::ComPtr<com::ComObject<FakePhone>> object;
                                    const HRESULT hr = com::CreateObject<FakePhone>(&object);
                                    if (FAILED(hr)) return hr;
                                    phone_ = object.Get();
                                    return object->QueryInterface(iid, out);
                                  }),
              S_OK);
    // A new control, made with the phone on its form.
    End();
    ASSERT_EQ(box_->Create(kProgId, &ctl_), S_OK);
    ASSERT_NE(phone_, nullptr);
    Put("Local_SipPort", com::Variant(int32_t{5062}));
    Put("Local_RtpPort", com::Variant(int32_t{10220}));
  }
  void TearDown() override {
    QxocxRig::TearDown();
    ::unsetenv("VX_QXOCX_SIP_REALM");
    ::unsetenv("VX_QXOCX_SIP_PASSWORD");
  }
  static std::vector<std::string> Texts(const FakePhone::Call& c) {
    std::vector<std::string> out;
    for (com::Variant v : c.args) {
      if (v.ChangeType(VT_BSTR) == S_OK) out.push_back(v.Utf8());
    }
    return out;
  }
  FakePhone* phone_ = nullptr;
};

TEST_F(PhoneMode, StartAndRestart) {
  Short("OpenDebug");
  ASSERT_TRUE(Connect());
  Push("50011.2.3.4");
  EXPECT_TRUE(self_->PhoneMode());
  EXPECT_EQ(phone_->Ids(), (std::vector<DISPID>{14, 16, 1}));
  EXPECT_EQ(Texts(phone_->Calls()[0]), (std::vector<std::string>{"1.2.3.4:5060"}));
  EXPECT_EQ(Texts(phone_->Calls()[1]), (std::vector<std::string>{"60"}));
  EXPECT_EQ(Texts(phone_->Calls()[2]), (std::vector<std::string>{"5062", "10220", "801", "801", "KV5043-P"}));
  // A port sent before the next start counts; the running phone is stopped first.
  phone_->Clear();
  ::setenv("VX_QXOCX_SIP_REALM", "other-realm", 1);
  ::setenv("VX_QXOCX_SIP_PASSWORD", "s3cret", 1);
  Push("50055070");
  Push("50011.2.3.5");
  EXPECT_EQ(phone_->Ids(), (std::vector<DISPID>{2, 18, 14, 16, 1}));
  EXPECT_EQ(Texts(phone_->Calls()[1]), (std::vector<std::string>{"0.0.0.0"}));
  EXPECT_EQ(Texts(phone_->Calls()[2]), (std::vector<std::string>{"1.2.3.5:5070"}));
  EXPECT_EQ(Texts(phone_->Calls()[4]), (std::vector<std::string>{"5062", "10220", "801", "s3cret", "other-realm"}));
  EXPECT_NE(DebugLog().find("Connect()"), std::string::npos);
  EXPECT_EQ(DebugLog().find("s3cret"), std::string::npos);
  // The end stops the phone first.
  phone_->Clear();
  com::ComPtr<IDispatch> keep(static_cast<IDispatch*>(phone_));
  FakePhone* phone = phone_;
  End();
  ASSERT_FALSE(phone->Ids().empty());
  EXPECT_EQ(phone->Ids()[0], 2);
}

TEST_F(PhoneMode, DialAnswerDropAndTransfer) {
  ASSERT_TRUE(Connect());
  Push("50011.2.3.4");
  phone_->Clear();
  // DTMF digits go to the phone, nothing to the server.
  EXPECT_EQ(Short("Dial", {S("12$$$")}), 1);
  ASSERT_EQ(phone_->Ids(), (std::vector<DISPID>{8, 8}));
  EXPECT_EQ(phone_->Calls()[0].args.at(0).Get().lVal, 49);
  EXPECT_EQ(phone_->Calls()[1].args.at(0).Get().lVal, 50);
  // A call the phone refuses: 0 and no report; one it places: 1 and "0201".
  phone_->Answer(3, false);
  EXPECT_EQ(Short("Dial", {S("8005")}), 0);
  phone_->Answer(3, true);
  EXPECT_EQ(Short("Dial", {S(" 8006 ")}), 1);
  box_->Advance(20);
  EXPECT_EQ(ServerTexts(), (std::vector<std::string>{"02018006"}));
  EXPECT_EQ(Short("Answer"), 1);
  phone_->Answer(4, false);
  EXPECT_EQ(Short("Answer"), 0);
  // Drop: the phone hangs up and the server hears "0008".
  acd_->ClearLines();
  phone_->Clear();
  Call("Drop");
  box_->Advance(20);
  EXPECT_EQ(phone_->Ids(), (std::vector<DISPID>{5}));
  EXPECT_EQ(ServerTexts(), (std::vector<std::string>{"0008"}));
  box_->Advance(13000);  // the watchdog frees the pending operation
  // Transfer by the phone with protocol 1.0, by the server with another.
  phone_->Clear();
  EXPECT_EQ(Short("Transfer", {S("8009")}), 1);
  EXPECT_EQ(phone_->Ids(), (std::vector<DISPID>{17}));
  Push("50002.0");
  acd_->ClearLines();
  EXPECT_EQ(Short("Transfer", {S("8009")}), 1);
  EXPECT_EQ(acd_->LinesWithCode("0005").size(), 1u);
  // "5002" and "5003" act on the phone.
  phone_->Clear();
  Push("5002");
  Push("50038010");
  EXPECT_EQ(phone_->Ids(), (std::vector<DISPID>{5, 17}));
  EXPECT_EQ(Texts(phone_->Calls()[1]), (std::vector<std::string>{"8010"}));
}

TEST_F(PhoneMode, APlacedCallWithTheLinkDownStillCounts) {
  Short("OpenDebug");
  ASSERT_TRUE(Connect());
  Push("50011.2.3.4");
  acd_->Close();
  box_->Advance(50);
  EXPECT_EQ(Short("Dial", {S("8006")}), 1);
  EXPECT_NE(DebugLog().find("软件电话外拨未报告ACD"), std::string::npos);
}

TEST_F(PhoneMode, ThePhonesEventsReachTheServer) {
  ASSERT_TRUE(Connect());
  Push("50011.2.3.4");
  box_->ClearEvents();
  phone_->Fire(1);
  phone_->Fire(3, {com::Variant(u"13900001111")});
  phone_->Fire(4);
  phone_->Fire(6);
  phone_->Fire(7);
  phone_->Fire(5);
  box_->Advance(20);
  EXPECT_EQ(ServerTexts(), (std::vector<std::string>{"020513900001111", "0204", "0206", "0202"}));
  EXPECT_EQ(Count("SoftPhoneRegisted"), 1u);
  // A lost registration closes the ACD link.
  phone_->Fire(2);
  box_->Advance(20);
  EXPECT_EQ(Count("SoftPhoneUnregisted"), 1u);
  EXPECT_EQ(Short("GetServerErrorStatus"), 0);
  EXPECT_EQ(Short("SetAgentState", {I(2)}), 0);  // not connected any more
}

TEST_F(PhoneMode, OutsidePhoneRegistration) {
  ASSERT_TRUE(Connect());
  Push("5007");
  Push("5007");
  EXPECT_EQ(Count("SoftPhoneRegisted"), 1u);
  Push("5006");
  EXPECT_EQ(Count("SoftPhoneUnregisted"), 1u);
  EXPECT_EQ(Short("SetAgentState", {I(2)}), 0);  // the link was closed
  // In phone mode both are ignored.
  ASSERT_TRUE(Connect());
  Push("50011.2.3.4");
  box_->ClearEvents();
  Push("5006");
  Push("5007");
  EXPECT_EQ(Count("SoftPhoneUnregisted"), 0u);
  EXPECT_EQ(Count("SoftPhoneRegisted"), 0u);
}

}  // namespace
}  // namespace qxocx::testing
