// The SIP phone control over a scripted user-agent library, in the test container on virtual
// time: start-up and teardown, calls, the listeners' path to the events, and the control's face.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fake_sip_ua.h"
#include "local_address.h"
#include "platform/audio/wav.h"
#include "platform/com/bstr.h"
#include "platform/com/server.h"
#include "platform/ui/test_container.h"
#include "sip_phone.h"
#include "resources.h"
#include "sounds.h"
#include "temp_registry.h"

namespace qxsipphone {
namespace {

namespace com = platform::com;
namespace ui = platform::ui;
namespace sipx = sipua;
using test::FakeSipUa;

// The name the container registers the control's class under and creates it by, both in the
// fixture and for the windowless instance further down.
constexpr char kProgId[] = "QXSIPPHONE.QxSipPhoneCtrl";

// Each test gets a fresh scripted library, a container on virtual time and one control in a 120 by
// 80 window, so calls logged by the fake and events seen by the page belong to that test alone.
class SipPhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeSipUa>();
    // Installed before the control is created, and every request yields this same shared fake, so
    // the calls the control makes are the ones the tests read back through fake_.
    SetSipUaFactory([fake = fake_] { return fake; });
    ui::TestContainer::Options options;
    // With it, the pauses the control takes inside a member show up as differences in the
    // container's clock, which is how the tone, teardown and release tests measure them.
    options.autoAdvance = true;
    box_ = std::make_unique<ui::TestContainer>(options);
    // The class is registered with the container itself, so creation goes through com::Creator for
    // CQxSipPhoneCtrl rather than through a registered module.
    ASSERT_EQ(box_->RegisterClass(kProgId, CLSID_QxSipPhone,
                                  [](REFIID iid, void** out) { return com::Creator<CQxSipPhoneCtrl>(iid, out); }),
              S_OK);
    ASSERT_EQ(box_->Create(kProgId, &phone_, ui::Rect{0, 0, 120, 80}), S_OK);
  }
  void TearDown() override {
    // The control is released while the container still exists, and the factory is cleared only
    // after both are gone, so no later test is handed this fake.
    if (phone_) box_->Release(phone_.Get());
    phone_.Reset();
    box_.reset();
    SetSipUaFactory(nullptr);
  }

  // Treats the IDispatch pointer as the control's _DQxSipPhone interface and casts down from that
  // base, letting tests read state such as the current call handle or the kept addresses directly.
  CQxSipPhoneCtrl& Ctrl() { return *static_cast<CQxSipPhoneCtrl*>(static_cast<_DQxSipPhone*>(phone_.Get())); }

  com::Variant Invoke(const char* name, std::vector<com::Variant> args = {}) {
    // A failed Invoke fails the test, but the empty result is still returned, so callers read a
    // non-boolean or zero value rather than crashing.
    com::Variant result;
    EXPECT_EQ(box_->Invoke(phone_.Get(), name, args, &result), S_OK) << name;
    return result;
  }
  bool Call(const char* name, std::vector<com::Variant> args = {}) {
    // Every scripted member is expected to answer with a VT_BOOL; any other type fails the test
    // and then counts as false.
    const com::Variant r = Invoke(name, std::move(args));
    EXPECT_EQ(r.Get().vt, VT_BOOL) << name;
    return r.Get().boolVal == VARIANT_TRUE;
  }
  static com::Variant Text(const char16_t* text) { return com::Variant(text); }

  bool Start(int32_t sip = -1, int32_t rtp = -1) {
    // Ports of -1 ask the control for its defaults; the first start test shows them reaching the
    // library as 5060 and 9000.
    return Call("qxPhoneInit", {com::Variant(sip), com::Variant(rtp), Text(u"100"), Text(u"pw"), Text(u"KV5043-P")});
  }
  // Delivers the library's queued events and runs the window's messages.
  void Settle() {
    // Draining first runs the fake's listener callbacks, which post to the control's window;
    // pumping afterwards delivers those posts as events, so the reverse order would leave them
    // queued.
    fake_->Drain();
    box_->Pump();
  }
  std::vector<std::string> EventNames() {
    std::vector<std::string> names;
    for (const auto& e : box_->Events()) names.push_back(e.name);
    return names;
  }
  size_t Count(const std::string& prefix) { return fake_->Calls(prefix).size(); }
  // Fails the test unless exactly one logged call matches, and still returns the last one or an
  // empty string so the comparison that follows reports the mismatch.
  std::string Only(const std::string& prefix) {
    const auto calls = fake_->Calls(prefix);
    EXPECT_EQ(calls.size(), 1u) << prefix;
    return calls.empty() ? std::string() : calls.back();
  }

  // Declared first, so it is built before and torn down after the container and the control that
  // write to it.
  vxtest::TempRegistry registry_;
  std::shared_ptr<FakeSipUa> fake_;
  std::unique_ptr<ui::TestContainer> box_;
  com::ComPtr<IDispatch> phone_;
};

TEST_F(SipPhoneTest, StartUpPassesTheLibraryItsSettings) {
  ASSERT_TRUE(Call("SetServerAddress", {Text(u"127.0.0.1:5070")}));
  ASSERT_TRUE(Start());
  // Negative ports give the defaults; the route is looked up for the host alone.
  EXPECT_EQ(Only("sipxInitialize"), "sipxInitialize 5060 -1 -1 9000 32 SP8100-ST 127.0.0.1 1");
  EXPECT_EQ(Ctrl().LocalAddress(), "127.0.0.1");
  EXPECT_EQ(Only("sipxConfigSetOutboundProxy"), "sipxConfigSetOutboundProxy 127.0.0.1:5070");
  EXPECT_EQ(Only("sipxConfigEnableRport"), "sipxConfigEnableRport 1");
  EXPECT_EQ(Only("sipxConfigSetRegisterExpiration"), "sipxConfigSetRegisterExpiration 300");
  EXPECT_EQ(Only("sipxConfigSetAudioCodecByName"), "sipxConfigSetAudioCodecByName [G729A,G711A,G711U]");
  EXPECT_EQ(Only("sipxConfigSetUserAgentName"), "sipxConfigSetUserAgentName 1.0.1.15 Build20110114 1");
  EXPECT_EQ(Only("sipxLineAdd"), "sipxLineAdd sip:100@127.0.0.1:5070 0");
  EXPECT_EQ(Only("sipxLineAddCredential"), "sipxLineAddCredential 100 pw KV5043-P");
  EXPECT_EQ(Only("sipxLineRegister"), "sipxLineRegister 70 1");
  EXPECT_EQ(Only("sipxAudioSetGain"), "sipxAudioSetGain 99");
  EXPECT_EQ(Only("sipxAudioSetVolume"), "sipxAudioSetVolume 0 99");
  EXPECT_TRUE(fake_->HasListeners());

  // A second start is refused and changes nothing.
  const size_t calls = fake_->Log().size();
  // The log length staying the same shows a refused second start makes no library call at all.
  EXPECT_FALSE(Start(5070, 9100));
  EXPECT_EQ(fake_->Log().size(), calls);

  // After a stop, the chosen address binds again and the expiry set meanwhile is 60.
  ASSERT_TRUE(Call("qxPhoneUninit"));
  // A requested 5 reaches the library as 60 on the next start, where the first start, with nothing
  // set, sent 300.
  EXPECT_TRUE(Call("qxSetRegisterExpiration", {com::Variant(int32_t{5})}));
  ASSERT_TRUE(Start(5080, 9200));
  EXPECT_EQ(fake_->Calls("sipxInitialize").back(), "sipxInitialize 5080 -1 -1 9200 32 SP8100-ST 127.0.0.1 1");
  EXPECT_EQ(fake_->Calls("sipxConfigSetRegisterExpiration").back(), "sipxConfigSetRegisterExpiration 60");
}

TEST_F(SipPhoneTest, AGivenLocalAddressBindsUnchanged) {
  ASSERT_TRUE(Call("qxSetLocalAddress", {Text(u"10.1.2.3")}));
  ASSERT_TRUE(Start(5062, 9002));
  // A local address set beforehand reaches sipxInitialize as given, with no route lookup.
  EXPECT_EQ(Only("sipxInitialize"), "sipxInitialize 5062 -1 -1 9002 32 SP8100-ST 10.1.2.3 1");
  // Both address setters keep 31 characters; an absent text is refused.
  EXPECT_TRUE(Call("SetServerAddress", {Text(u"0123456789012345678901234567890123456789")}));
  // A 40-character address keeps its first 31 characters.
  EXPECT_EQ(Ctrl().ServerAddress(), "0123456789012345678901234567890");
  com::Variant absent;
  // A VT_BSTR holding a null pointer stands for absent text.
  absent.Ptr()->vt = VT_BSTR;
  absent.Ptr()->bstrVal = nullptr;
  EXPECT_FALSE(Call("qxSetLocalAddress", {absent}));
}

TEST_F(SipPhoneTest, StartUpStepsThatFail) {
  // Each Fail with a count of 1 lets the next matching call fail once; later calls succeed.
  fake_->outputDevices = {"one", "two", "three"};
  fake_->Fail("sipxAudioSetRingerOutputDevice", 1);
  fake_->Fail("sipxInitialize", 1);
  // The instance is not made: a new start may follow.
  EXPECT_FALSE(Start());
  EXPECT_EQ(Count("sipxConfigSetOutboundProxy"), 0u);
  // The ringer refused: the half-started phone refuses a new start until it is stopped.
  EXPECT_FALSE(Start());
  EXPECT_EQ(Count("sipxLineAdd"), 0u);
  EXPECT_FALSE(Start());
  // The third start is refused before sipxInitialize, so only the first two starts reached it.
  EXPECT_EQ(Count("sipxInitialize"), 2u);
  EXPECT_TRUE(Call("qxPhoneUninit"));
  // Every device in turn becomes the ringer.
  ASSERT_TRUE(Start());
  const auto ringers = fake_->Calls("sipxAudioSetRingerOutputDevice");
  // Four ringer calls: one from the half start that failed, then one per device from the last
  // start, the third device last.
  ASSERT_EQ(ringers.size(), 4u);
  EXPECT_EQ(ringers[3], "sipxAudioSetRingerOutputDevice three");
}

TEST_F(SipPhoneTest, UnsafeAccountTextIsRefused) {
  // A user name carrying CR LF and a header is refused outright.
  EXPECT_FALSE(Call("qxPhoneInit", {com::Variant(int32_t{-1}), com::Variant(int32_t{-1}), Text(u"100\r\nX: y"),
                                    Text(u"pw"), Text(u"r")}));
  ASSERT_TRUE(Call("SetServerAddress", {Text(u"")}));
  // An empty server address is refused before any library call.
  EXPECT_FALSE(Start());
  EXPECT_EQ(Count("sipxInitialize"), 0u);
}

// Traced through the cases: a bare number gains sip: and @server; only a lowercase sip: prefix is
// kept as given; SIP: in capitals and a lone sip count as numbers; CR LF or a space yields an
// empty target.
TEST(SipTarget, TheSipPrefixRule) {
  const struct {
    const char* given;
    const char* target;
  } cases[] = {
      {"8001", "sip:8001@10.0.0.5:5060"},
      {"sip:200@elsewhere", "sip:200@elsewhere"},
      {"SIP:x", "sip:SIP:x@10.0.0.5:5060"},
      {"sip", "sip:sip@10.0.0.5:5060"},
      {"80\r\nContact: <sip:evil>", ""},
      {"sip:a b", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CallTarget(c.given, "10.0.0.5:5060"), c.target) << c.given;
}

// Traced through the cases: the user part of a sip URI, in angle brackets or bare and before any
// parameter, is the number; a tel URI yields the quoted display name; an unclosed quote yields the
// rest of the text; text without a URI comes back unchanged.
TEST(SipTarget, NumberOfAnIncomingCall) {
  const struct {
    const char* identity;
    const char* number;
  } cases[] = {
      {"\"Alice\" <sip:8001@10.0.0.5>", "8001"},
      {"sip:8002@10.0.0.5;tag=1", "8002"},
      {"\"Bob\" <tel:8003>", "Bob"},
      {"\"Carol <tel:8004>", "Carol <tel:8004>"},
      {"8005", "8005"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NumberFromIdentity(c.identity), c.number) << c.identity;
}

TEST_F(SipPhoneTest, OutgoingCall) {
  ASSERT_TRUE(Call("SetServerAddress", {Text(u"10.0.0.5")}));
  ASSERT_TRUE(Call("qxSetLocalAddress", {Text(u"10.0.0.9")}));
  EXPECT_FALSE(Call("qxCallCreate", {Text(u"8001")}));  // not started
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Call("qxCallCreate", {Text(u"8001")}));
  const sipx::SIPX_CALL call = fake_->LastCall();
  // With a server address that has no port, the target carries none either, unlike the CallTarget
  // cases built with :5060.
  EXPECT_EQ(Only("sipxCallConnect"), "sipxCallConnect " + std::to_string(call) + " sip:8001@10.0.0.5 0 nodisplay");
  EXPECT_EQ(Ctrl().CurrentCall(), call);
  // One call at a time: the library is not asked.
  EXPECT_FALSE(Call("qxCallCreate", {Text(u"sip:8002@10.0.0.5")}));
  // The second create is refused before the library is asked for a handle.
  EXPECT_EQ(Count("sipxCallCreate"), 1u);

  fake_->FireCall(call, sipx::kCallEventConnected, sipx::kCallMinorActive);
  Settle();
  EXPECT_TRUE(Call("qxCallHold"));
  // A connected event with an inactive media state is what the page sees as Hold; the unhold that
  // follows raises no second CallConnected in the expected list.
  fake_->FireCall(call, sipx::kCallEventConnected, sipx::kCallMinorInactive);
  EXPECT_TRUE(Call("qxCallUnhold"));
  EXPECT_TRUE(Call("qxCallTransfer", {Text(u"8009")}));
  EXPECT_EQ(Only("sipxCallBlindTransfer"), "sipxCallBlindTransfer " + std::to_string(call) + " sip:8009@10.0.0.5");
  fake_->FireCall(call, sipx::kCallEventTransfer, sipx::kCallMinorTransferInitiated);
  // Of the two transfer events, only one Transfer reaches the page.
  fake_->FireCall(call, sipx::kCallEventTransfer, 10002);
  Settle();
  // Hanging up keeps the handle until the library reports the end.
  fake_->destroyDisconnects = false;
  EXPECT_TRUE(Call("qxCallShutdown"));
  EXPECT_EQ(Ctrl().CurrentCall(), call);
  fake_->FireCall(call, sipx::kCallEventDisconnected);
  Settle();
  // Two destroys: the hang-up's, and the one made on the disconnected event.
  EXPECT_EQ(Count("sipxCallDestroy"), 2u);
  EXPECT_EQ(Ctrl().CurrentCall(), 0u);
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"CallConnected", "Hold", "Transfer", "CallDestroyed"}));
  EXPECT_FALSE(Call("qxCallShutdown"));
  // With no current call, both hanging up and answering are refused.
  EXPECT_FALSE(Call("qxCallAnswer"));
}

TEST_F(SipPhoneTest, AFailedCallIsDestroyedAndReported) {
  ASSERT_TRUE(Start());
  fake_->Fail("sipxCallConnect", 1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Call("qxCallCreate", {Text(u"8001")}));
  // The refusal is also written to standard output with exactly this text.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to complete call\n");
  EXPECT_EQ(Ctrl().CurrentCall(), 0u);
  // Its end is only destroyed once more and raises nothing.
  Settle();
  // Both destroys name the same handle: the control's own at the failure, and the one made when
  // the fake's disconnect is drained, which raises no event.
  EXPECT_EQ(fake_->Calls("sipxCallDestroy"), std::vector<std::string>(2, "sipxCallDestroy " + std::to_string(fake_->LastCall())));
  EXPECT_TRUE(box_->Events().empty());

  // A hold without a call asks the library with handle 0 and reports its refusal.
  fake_->Fail("sipxCallHold", 1);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Call("qxCallHold"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "qxCallHold failed!\n");
  // Without a current call, the hold still goes to the library, with handle 0.
  EXPECT_EQ(Only("sipxCallHold"), "sipxCallHold 0");
}

TEST_F(SipPhoneTest, IncomingCallRingsAndASecondOfferIsRefused) {
  ASSERT_TRUE(Start());
  fake_->remoteId = "\"Front desk\" <sip:8002@10.0.0.5>";
  fake_->FireCall(300, sipx::kCallEventNewCall);
  fake_->FireCall(300, sipx::kCallEventOffering);
  fake_->FireCall(300, sipx::kCallEventAlerting);
  // A second call while one is current.
  fake_->FireCall(301, sipx::kCallEventNewCall);
  fake_->FireCall(301, sipx::kCallEventOffering);
  Settle();
  EXPECT_EQ(Only("sipxCallAccept"), "sipxCallAccept 300");
  // The second offer, arriving while 300 is current, is rejected with 400 while the first is
  // accepted.
  EXPECT_EQ(Only("sipxCallReject"), "sipxCallReject 301 400 Bad Request");
  const auto events = box_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "NewCall");
  ASSERT_EQ(events[0].args.size(), 1u);
  EXPECT_EQ(com::BstrView(events[0].args[0].Get().bstrVal), u"8002");
  EXPECT_TRUE(events[0].onUiThread);
  // The caller's identity is read into a buffer of 256.
  EXPECT_EQ(Only("sipxCallGetRemoteID"), "sipxCallGetRemoteID 300 256");
  auto sounds = box_->host().Sounds();
  ASSERT_FALSE(sounds.empty());
  // Ringing loops sound 201 with the ring wave; answering below switches to a single play of 202.
  EXPECT_EQ(sounds.back().kind, ui::SoundRequest::Kind::PlayLoop);
  EXPECT_EQ(sounds.back().sound, "201");
  EXPECT_EQ(sounds.back().wave, RingWave());

  // The refused call's end is destroyed and raises nothing.
  fake_->FireCall(301, sipx::kCallEventDisconnected);
  Settle();
  // The rejected call is destroyed on its disconnect and adds no event to the page.
  EXPECT_EQ(Only("sipxCallDestroy"), "sipxCallDestroy 301");
  EXPECT_EQ(box_->Events().size(), 1u);

  ASSERT_TRUE(Call("qxCallAnswer"));
  EXPECT_EQ(Only("sipxCallAnswer"), "sipxCallAnswer 300");
  fake_->FireCall(300, sipx::kCallEventConnected, sipx::kCallMinorActive);
  Settle();
  sounds = box_->host().Sounds();
  EXPECT_EQ(sounds.back().kind, ui::SoundRequest::Kind::PlayOnce);
  EXPECT_EQ(sounds.back().sound, "202");
  // The far end hangs up.
  fake_->FireCall(300, sipx::kCallEventDisconnected);
  Settle();
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"NewCall", "CallConnected", "CallDestroyed"}));
  EXPECT_EQ(Ctrl().CurrentCall(), 0u);
}

TEST_F(SipPhoneTest, AConnectedCallEndsAfterThirtyMinutes) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Call("qxCallCreate", {Text(u"8001")}));
  fake_->FireCall(fake_->LastCall(), sipx::kCallEventConnected, sipx::kCallMinorActive);
  Settle();
  // One millisecond short of the cap nothing happens; the last millisecond ends the call.
  box_->Advance(kCallCapMs - 1);
  EXPECT_EQ(Count("sipxCallDestroy"), 0u);
  box_->Advance(1);
  Settle();
  // The control's destroy, then the one of the disconnected event.
  EXPECT_EQ(Count("sipxCallDestroy"), 2u);
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"CallConnected", "CallDestroyed"}));
  // The timer is gone with the call.
  box_->Advance(kCallCapMs);
  // A further full cap destroys nothing more, showing the timer went with the call.
  EXPECT_EQ(Count("sipxCallDestroy"), 2u);
}

TEST_F(SipPhoneTest, TonesCodecsAndVolumes) {
  // Before a start the microphone reads 0, the setter makes no library call and a codec choice is
  // refused.
  EXPECT_EQ(Invoke("GetMicVolume").Get().lVal, 0);
  Invoke("SetMicVolume", {com::Variant(int32_t{50})});
  EXPECT_FALSE(Call("qxAudioCodec", {com::Variant(int32_t{7})}));
  ASSERT_TRUE(Start());
  EXPECT_EQ(Invoke("GetMicVolume").Get().lVal, 99);
  Invoke("SetMicVolume", {com::Variant(int32_t{0})});
  Invoke("SetSpeakerVolume", {com::Variant(int32_t{101})});
  Invoke("SetMicVolume", {com::Variant(int32_t{1})});
  Invoke("SetSpeakerVolume", {com::Variant(int32_t{100})});
  // A microphone of 0 and a speaker of 101 reach no library call, while 1 and 100 do.
  EXPECT_EQ(fake_->Calls("sipxAudioSetGain"), (std::vector<std::string>{"sipxAudioSetGain 99", "sipxAudioSetGain 1"}));
  EXPECT_EQ(fake_->Calls("sipxAudioSetVolume"),
            (std::vector<std::string>{"sipxAudioSetVolume 0 99", "sipxAudioSetVolume 0 100"}));
  EXPECT_EQ(Invoke("GetSpeakerVolume").Get().lVal, 100);
  fake_->Fail("sipxAudioGetGain", 1);
  // When the library cannot report the gain, the reading is 0.
  EXPECT_EQ(Invoke("GetMicVolume").Get().lVal, 0);

  EXPECT_TRUE(Call("qxAudioCodec", {com::Variant(int32_t{7})}));
  EXPECT_TRUE(Call("qxAudioCodec", {com::Variant(int32_t{0})}));
  EXPECT_TRUE(Call("qxAudioCodec", {com::Variant(int32_t{6})}));
  fake_->Fail("sipxConfigSetAudioCodecByName", 1);
  EXPECT_FALSE(Call("qxAudioCodec", {com::Variant(int32_t{1})}));
  // Traced: 7 gives G711A, G711U, G729A; 0 gives an empty list; 6 gives G711U, G729A; 1 gives
  // G711A and fails at the library, so the member answers false.
  EXPECT_EQ(fake_->Calls("sipxConfigSetAudioCodecByName"),
            (std::vector<std::string>{"sipxConfigSetAudioCodecByName [G729A,G711A,G711U]",
                                      "sipxConfigSetAudioCodecByName [G711A,G711U,G729A,]",
                                      "sipxConfigSetAudioCodecByName []", "sipxConfigSetAudioCodecByName [G711U,G729A,]",
                                      "sipxConfigSetAudioCodecByName [G711A,]"}));

  EXPECT_FALSE(Call("qxCallTone", {com::Variant(int32_t{'5'})}));  // no call
  ASSERT_TRUE(Call("qxCallCreate", {Text(u"8001")}));
  const std::string call = std::to_string(fake_->LastCall());
  const uint64_t before = box_->clock()->NowMs();
  EXPECT_TRUE(Call("qxCallTone", {com::Variant(int32_t{'#'})}));
  // The tone is started, held for 100 ms of virtual time, then stopped; 35 is the character code
  // of '#'.
  EXPECT_EQ(box_->clock()->NowMs() - before, 100u);
  EXPECT_EQ(Only("sipxCallStartTone"), "sipxCallStartTone " + call + " 35 1 1");
  EXPECT_EQ(Only("sipxCallStopTone"), "sipxCallStopTone " + call);
  fake_->Fail("sipxCallStartTone", 1);
  EXPECT_FALSE(Call("qxCallTone", {com::Variant(int32_t{'*'})}));
}

TEST_F(SipPhoneTest, RegisteredFiresOncePerRegisteredPeriod) {
  ASSERT_TRUE(Start());
  fake_->FireLine(sipx::kLineEventRegistered);
  fake_->FireLine(sipx::kLineEventRegistered);  // a refresh
  fake_->FireLine(22000);                       // not looked at
  // Two Registered reports within one registered period give a single Registered event.
  Settle();
  ASSERT_TRUE(Call("qxPhoneUninit"));
  ASSERT_TRUE(Start());
  // After the restart no Registered event is raised until a failure or unregistration has been
  // reported, as the expected list shows.
  fake_->FireLine(sipx::kLineEventRegistered);  // the gate stays closed across a restart
  fake_->FireLine(sipx::kLineEventRegisterFailed);
  fake_->FireLine(sipx::kLineEventRegistered);
  fake_->FireLine(sipx::kLineEventUnregistered);
  Settle();
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"Registered", "Unregistered", "Registered", "Unregistered"}));
}

TEST_F(SipPhoneTest, TeardownStepsAndTheirFailures) {
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Call("qxCallCreate", {Text(u"8001")}));
  const uint64_t before = box_->clock()->NowMs();
  // Without a count the failure lasts until it is set to 0 further down.
  fake_->Fail("sipxUnInitialize");
  EXPECT_FALSE(Call("qxPhoneUninit"));
  EXPECT_EQ(Count("sipxUnInitialize"), 5u);
  // 200 ms after the call, 500 ms after the line, 200 ms after each refusal.
  EXPECT_EQ(box_->clock()->NowMs() - before, 200u + 500u + 5 * 200u);
  EXPECT_EQ(Count("sipxCallDestroy"), 1u);
  EXPECT_EQ(Count("sipxLineRemove"), 1u);
  EXPECT_FALSE(fake_->HasListeners());
  // The instance is gone: the call's end raises nothing, and a new start is possible.
  Settle();
  EXPECT_TRUE(box_->Events().empty());
  // A second stop is refused: the instance went with the failed stop.
  EXPECT_FALSE(Call("qxPhoneUninit"));

  fake_->Fail("sipxUnInitialize", 0);
  ASSERT_TRUE(Start());
  // A line that cannot be removed still lets the listeners and the instance go.
  fake_->Fail("sipxLineRemove", 1);
  EXPECT_FALSE(Call("qxPhoneUninit"));
  EXPECT_FALSE(fake_->HasListeners());
  // The failed line removal does not stop sipxUnInitialize, which runs a sixth time.
  EXPECT_EQ(Count("sipxUnInitialize"), 6u);
}

TEST_F(SipPhoneTest, ReleasingAStartedPhoneStopsIt) {
  ASSERT_TRUE(Start());
  const uint64_t before = box_->clock()->NowMs();
  box_->Release(phone_.Get());
  phone_.Reset();
  EXPECT_FALSE(fake_->HasListeners());
  EXPECT_EQ(Count("sipxUnInitialize"), 1u);
  // The teardown's 500 ms, then the control's own second.
  EXPECT_EQ(box_->clock()->NowMs() - before, 1500u);
  // Later events of the library reach nobody.
  fake_->FireLine(sipx::kLineEventRegistered);
  Settle();
  EXPECT_TRUE(box_->Events().empty());
}

TEST_F(SipPhoneTest, EventsWithoutAWindowAreLost) {
  com::ComPtr<IDispatch> hidden;
  // Created without a rectangle; its window is then destroyed through IWindowedControl, so the
  // start below succeeds but there is no window to post events to.
  ASSERT_EQ(box_->Create(kProgId, &hidden), S_OK);
  com::ComPtr<IWindowedControl> windowed;
  ASSERT_EQ(hidden->QueryInterface(IID_IWindowedControl, windowed.PutVoid()), S_OK);
  ASSERT_EQ(windowed->DestroyControlWindow(), S_OK);
  com::Variant ok;
  ASSERT_EQ(box_->Invoke(hidden.Get(), "qxPhoneInit",
                         {com::Variant(int32_t{-1}), com::Variant(int32_t{-1}), Text(u"100"), Text(u"pw"), Text(u"r")},
                         &ok),
            S_OK);
  ASSERT_EQ(ok.Get().boolVal, VARIANT_TRUE);
  fake_->FireLine(sipx::kLineEventRegistered);
  Settle();
  EXPECT_TRUE(box_->Events().empty());
  box_->Release(hidden.Get());
}

TEST_F(SipPhoneTest, FaceIsAWhiteFieldWithAnEllipse) {
  const ui::Image face = box_->Snapshot(phone_.Get());
  ASSERT_EQ(face.Width(), 120);
  ASSERT_EQ(face.Height(), 80);
  EXPECT_EQ(face.At(0, 0), 0xFFFFFFu);
  EXPECT_EQ(face.At(119, 79), 0xFFFFFFu);
  // The centre is white: the ellipse is drawn as an outline only.
  EXPECT_EQ(face.At(60, 40), 0xFFFFFFu);
  // The outline touches the middle of each side.
  EXPECT_EQ(face.At(0, 40), 0x000000u);
  EXPECT_EQ(face.At(119, 40), 0x000000u);
  EXPECT_EQ(face.At(60, 0), 0x000000u);
  EXPECT_EQ(face.At(60, 79), 0x000000u);
  // A point just inside a corner lies outside the ellipse and stays white.
  EXPECT_EQ(face.At(3, 3), 0xFFFFFFu);
}

TEST(SipPhoneResources, WavesParseAndTheToolboxPictureReads) {
  const auto ringImage = Resources().LoadWave(kRingWave);
  ASSERT_TRUE(ringImage);
  platform::audio::WavInfo ring;
  ASSERT_TRUE(platform::audio::ParseWav(ringImage->data(), ringImage->size(), &ring));
  EXPECT_EQ(ring.format.sampleRate, 8000u);
  EXPECT_EQ(ring.format.channels, 1u);
  EXPECT_EQ(ring.format.bitsPerSample, 16u);
  // 16-bit mono, so each sample is two data bytes.
  EXPECT_EQ(ring.dataBytes / 2, kRingSamples);
  // The data chunk runs to the very end of the image.
  EXPECT_EQ(ring.dataOffset + ring.dataBytes, ringImage->size());
  int32_t peak = 0;
  // Samples are read little-endian, and the bound stops before a trailing odd byte.
  for (size_t i = ring.dataOffset; i + 1 < ringImage->size(); i += 2) {
    const auto s = static_cast<int16_t>((*ringImage)[i] | ((*ringImage)[i + 1] << 8));
    peak = std::max<int32_t>(peak, std::abs(s));
  }
  // A peak above 8000 shows the ring wave is audible, not silence.
  EXPECT_GT(peak, 8000);

  const auto silenceImage = Resources().LoadWave(kSilenceWave);
  ASSERT_TRUE(silenceImage);
  platform::audio::WavInfo silence;
  ASSERT_TRUE(platform::audio::ParseWav(silenceImage->data(), silenceImage->size(), &silence));
  EXPECT_EQ(silence.format.sampleRate, 22050u);
  EXPECT_EQ(silence.format.channels, 1u);
  EXPECT_EQ(silence.format.bitsPerSample, 8u);
  // The silence wave is a valid header with no data at all.
  EXPECT_EQ(silence.dataBytes, 0u);

  const auto bitmap = Resources().LoadBitmap(kControlTypeName);
  ASSERT_TRUE(bitmap);
  EXPECT_EQ(bitmap->image.Width(), 16);
  // The toolbox picture is 16 by 15 pixels.
  EXPECT_EQ(bitmap->image.Height(), 15);
}

TEST(SipPhoneRoute, SourceAddressOfTheRoute) {
  EXPECT_EQ(FindLocalAddressForServer("127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(FindLocalAddressForServer("localhost"), "127.0.0.1");
  // A name that does not resolve, or an empty one, gives 0.0.0.0.
  EXPECT_EQ(FindLocalAddressForServer("no-such-host.invalid"), "0.0.0.0");
  EXPECT_EQ(FindLocalAddressForServer(""), "0.0.0.0");
}

}  // namespace
}  // namespace qxsipphone
