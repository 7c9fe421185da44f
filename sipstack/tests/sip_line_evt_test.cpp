/*
 * Tests for the call packet and the line event types. An sCallPacket makes its parameter table on
 * the first GetParamTbl call, PeekParamTbl shows the table without making one, and copies and
 * assignments give each packet its own table. Line events copy their headers and SDP into objects
 * they own, and Assign copies only the base fields. SipDeliverLineEvt passes each event through
 * the sink's filter before notifying, and after that the sink owns the event and deletes it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "CallPacket.h"
#include "LineEvt.h"
#include "SipHeaderList.h"
#include "SipSdp.h"

namespace {

// Builds a list holding the pairs in the given order.
SipHeaderList Headers(std::initializer_list<std::pair<const char*, const char*>> items) {
  SipHeaderList l;
  for (const auto& [n, v] : items) l.Add(n, v);
  return l;
}

// Pins the defaults: no expiry (-1), only kNumberComplete set, and no parameter table until one is
// asked for.
TEST(CallPacket, DefaultsAndFlags) {
  sCallPacket p;
  EXPECT_TRUE(p.RemoteHost.IsEmpty() && p.RemoteUser.IsEmpty() && p.Password.IsEmpty() &&
              p.Diversion.IsEmpty());
  EXPECT_EQ(p.RemotePort, 0);
  EXPECT_EQ(p.RegExpires, -1);
  EXPECT_EQ(p.Transport, 0);
  EXPECT_EQ(p.SessId, 0);
  EXPECT_EQ(p.flags, sCallPacket::kNumberComplete);
  EXPECT_EQ(p.PeekParamTbl(), nullptr);

  CNewCallParam n;
  EXPECT_EQ(n.flags, CNewCallParam::kOutgoing);
  EXPECT_EQ(n.pMsg, nullptr);
  CReleaseCallParam r;
  EXPECT_EQ(r.bNoWait, 0);
  sSipDtmfDigit d;
  EXPECT_EQ(d.bUsed, 0);
  EXPECT_EQ(d.digit, 0);
  EXPECT_EQ(d.durationMs, 250);
  sASipRegisterCallPacket reg;
  EXPECT_EQ(reg.bSupportInfoCall, 0);
  EXPECT_EQ(reg.bSupportKeepAlive, 0);
  EXPECT_EQ(reg.RegExpires, -1);

  // Parameter records are deleted through their base.
  std::unique_ptr<CCallParam> base(new CNewCallParam());
  // Each reset deletes the previous record through CCallParam. The packet below is deleted the
  // same way, together with the table it created.
  base.reset(new CReleaseCallParam());
  std::unique_ptr<sCallPacket> pkt(new sASipRegisterCallPacket());
  pkt->GetParamTbl()->SetInt("HotLinkId", 3);
}

// A copy never shares the parameter table: each packet owns and deletes its own.
TEST(CallPacket, CopyHasItsOwnParameterTable) {
  sCallPacket a;
  a.RemoteHost = "pbx.example";
  a.RemoteUser = "200";
  a.RemotePort = htons(5070);
  a.RegExpires = 3600;
  a.Transport = 1;
  a.SessId = 9;
  a.Diversion = "300";
  // The copy below expects only kStdRegistrar, so a copy keeps just the defined flag bits that
  // were set.
  a.flags = 0xFE;  // only the two defined bits travel
  CAParamTbl* t = a.GetParamTbl();
  // A second call returns the same table rather than a new one.
  EXPECT_EQ(a.GetParamTbl(), t);
  t->SetInt("HotLinkId", 42);
  t->SetByte("bInterCom", 1);
  t->SetString("RingCad1", "on-off");

  auto b = std::make_unique<sCallPacket>(a);
  EXPECT_STREQ(b->RemoteHost.GetBuffer(), "pbx.example");
  EXPECT_STREQ(b->RemoteUser.GetBuffer(), "200");
  EXPECT_EQ(b->RemotePort, htons(5070));
  EXPECT_EQ(b->RegExpires, 3600);
  EXPECT_EQ(b->Transport, 1);
  EXPECT_EQ(b->SessId, 9);
  EXPECT_STREQ(b->Diversion.GetBuffer(), "300");
  EXPECT_EQ(b->flags, sCallPacket::kStdRegistrar);
  ASSERT_NE(b->PeekParamTbl(), nullptr);
  EXPECT_NE(b->PeekParamTbl(), a.PeekParamTbl());
  int32_t v = 0;
  char c = 0;
  EXPECT_TRUE(b->PeekParamTbl()->GetInt("HotLinkId", &v));
  EXPECT_EQ(v, 42);
  EXPECT_TRUE(b->PeekParamTbl()->GetByte("bInterCom", &c));
  EXPECT_EQ(c, 1);
  EXPECT_STREQ(b->PeekParamTbl()->GetString("RingCad1"), "on-off");
  // Changing the copy's table leaves the source's value at 42.
  b->PeekParamTbl()->SetInt("HotLinkId", 7);
  EXPECT_TRUE(a.PeekParamTbl()->GetInt("HotLinkId", &v));
  EXPECT_EQ(v, 42);
  b.reset();  // the source's table survives the copy's end
  EXPECT_STREQ(a.PeekParamTbl()->GetString("RingCad1"), "on-off");

  sCallPacket none;
  // Copying a packet that never made a table yields no table, not an empty one.
  sCallPacket copyOfNone(none);
  EXPECT_EQ(copyOfNone.PeekParamTbl(), nullptr);
  // Assignment replaces the table with a copy, or with none.
  copyOfNone = a;
  ASSERT_NE(copyOfNone.PeekParamTbl(), nullptr);
  EXPECT_NE(copyOfNone.PeekParamTbl(), a.PeekParamTbl());
  // Assigning from a packet without a table drops the target's table; self-assignment through an
  // alias leaves the state as it was.
  copyOfNone = none;
  EXPECT_EQ(copyOfNone.PeekParamTbl(), nullptr);
  const sCallPacket& alias = copyOfNone;
  copyOfNone = alias;
  EXPECT_EQ(copyOfNone.PeekParamTbl(), nullptr);
}

// Assign copies code and text. Headers are replaced only when the source has some, and subclass
// fields such as status keep their values.
TEST(LineEvt, AssignKeepsOwnHeadersWhenSourceHasNoneAndCopiesNoSubclassFields) {
  CLineRespEvt target(EV_INFO_RESP);
  target.status = 200;
  const SipHeaderList own = Headers({{"X-Own", "1"}});
  target.SetHeaders(&own);
  CLineEvt src(EV_INFO);
  src.text = "hello";
  target.Assign(src);
  EXPECT_EQ(target.code, EV_INFO);
  EXPECT_STREQ(target.text.GetBuffer(), "hello");
  ASSERT_NE(target.GetParams(), nullptr);
  EXPECT_STREQ(target.GetParams()->FindValue("X-Own"), "1");
  EXPECT_EQ(target.status, 200);

  const SipHeaderList theirs = Headers({{"X-Theirs", "2"}, {"X-More", "3"}});
  src.SetHeaders(&theirs);
  target.Assign(src);
  ASSERT_NE(target.GetParams(), nullptr);
  EXPECT_EQ(target.GetParams()->FindValue("X-Own"), nullptr);
  EXPECT_STREQ(target.GetParams()->FindValue("X-More"), "3");
  EXPECT_NE(target.GetParams(), src.GetParams());
  // Self-assignment must not empty the list: both copied entries remain.
  target.Assign(target);
  EXPECT_EQ(target.GetParams()->Count(), 2u);

  CLineEvt plain(EV_ALERTING);
  plain.SetHeaders(nullptr);
  EXPECT_EQ(plain.GetParams(), nullptr);
  CLineRespEvt unset(EV_CALL_TERMINATE);
  EXPECT_EQ(unset.status, -1);
}

// SetSdp and the copy constructors make new SDP, header and table objects, so each event can free
// its own parts without touching another's.
TEST(LineEvt, CopiesAreDeep) {
  CSipSdp sdp;
  sdp.SetDefault();
  sdp.SetConnAddr("10.0.0.5");
  sdp.SetRtpPort(htons(4000));
  const SipHeaderList h = Headers({{"X-A", "a"}});

  CLineCallModifiedEvt mod;
  mod.SetSdp(nullptr);
  EXPECT_EQ(mod.pSdp, nullptr);
  mod.SetSdp(&sdp);
  mod.SetHeaders(&h);
  ASSERT_NE(mod.pSdp, nullptr);
  EXPECT_NE(mod.pSdp, &sdp);
  auto modCopy = std::make_unique<CLineCallModifiedEvt>(mod);
  ASSERT_NE(modCopy->pSdp, nullptr);
  EXPECT_NE(modCopy->pSdp, mod.pSdp);
  EXPECT_NE(modCopy->GetParams(), mod.GetParams());
  EXPECT_STREQ(modCopy->pSdp->m_ConnAddr.GetBuffer(), "10.0.0.5");
  EXPECT_EQ(modCopy->pSdp->m_RtpPort, htons(4000));
  modCopy.reset();
  EXPECT_STREQ(mod.GetParams()->FindValue("X-A"), "a");

  CLineRespRedirectedEvt red;
  EXPECT_EQ(red.code, EV_CALL_REDIRECTED);
  EXPECT_EQ(red.status, -1);
  EXPECT_EQ(red.pSdp, nullptr);
  EXPECT_EQ(red.allowMethods, 0u);
  red.status = 302;
  red.contact.RemoteHost = "10.0.0.7";
  red.contact.GetParamTbl()->SetInt("RingCad2", 5);
  red.allowMethods = 0x1F;
  // The SDP is assigned directly, and the test leaves it for the event to free.
  red.pSdp = new CSipSdp();
  red.pSdp->CopyFrom(sdp);
  red.SetHeaders(&h);
  auto redCopy = std::make_unique<CLineRespRedirectedEvt>(red);
  EXPECT_EQ(redCopy->status, 302);
  EXPECT_EQ(redCopy->allowMethods, 0x1Fu);
  EXPECT_STREQ(redCopy->contact.RemoteHost.GetBuffer(), "10.0.0.7");
  EXPECT_NE(redCopy->contact.PeekParamTbl(), red.contact.PeekParamTbl());
  ASSERT_NE(redCopy->pSdp, nullptr);
  EXPECT_NE(redCopy->pSdp, red.pSdp);
  EXPECT_NE(redCopy->GetParams(), red.GetParams());

  CLineCallPresentEvt present;
  EXPECT_EQ(present.code, EV_CALL_PRESENT);
  present.SessionID = "s";
  present.remoteAddrText = "10.0.0.9";
  present.transport = 1;
  present.SetHeaders(&h);
  CLineCallPresentEvt presentCopy(present);
  EXPECT_STREQ(presentCopy.remoteAddrText.GetBuffer(), "10.0.0.9");
  EXPECT_EQ(presentCopy.transport, 1);
  EXPECT_NE(presentCopy.GetParams(), present.GetParams());

  CLineDigitEvt digit;
  EXPECT_EQ(digit.bLocal, 1);
  EXPECT_EQ(digit.bOverlap, 0);
  // 100 digits go in and 63 are kept.
  digit.SetDigits(std::string(100, '5').c_str());
  EXPECT_EQ(std::string(digit.digits), std::string(63, '5'));
}

// Owns every event it is notified of: it records the event's code and then deletes it.
struct Sink : ILineEvtSink {
  std::vector<int32_t> got;
  bool replace = false;
  void OnLineEvtNotify(CLineEvt* evt) override {
    got.push_back(evt->code);
    delete evt;
  }
  // With replace set, returns a substitute and deletes the original, so the caller must use the
  // returned pointer.
  CLineEvt* FilterLineEvt(CLineEvt* evt) override {
    if (!replace) return evt;
    auto* repl = new CLineEvt(EV_AMSG_WAIT_LIGHT);
    repl->Assign(*evt);
    // Assign copied the original's code, so the substitute's code is set again after it.
    repl->code = EV_AMSG_WAIT_LIGHT;
    delete evt;
    return repl;
  }
};

// Events are filtered, then handed over; the receiver deletes them through the base pointer
// (the sanitizer run checks that every subclass's owned parts go with it).
TEST(LineEvt, DeliveryFiltersThenHandsOver) {
  Sink s;
  const SipHeaderList h = Headers({{"X-A", "a"}});
  auto* mod = new CLineCallModifiedEvt();
  CSipSdp sdp;
  mod->SetSdp(&sdp);
  mod->SetHeaders(&h);
  SipDeliverLineEvt(s, mod);
  auto* red = new CLineRespRedirectedEvt();
  red->pSdp = new CSipSdp();
  red->contact.GetParamTbl()->SetString("RingCad1", "x");
  SipDeliverLineEvt(s, red);
  auto* reg = new CLineRegisterEvt();
  reg->UserName = "100";
  SipDeliverLineEvt(s, reg);
  s.replace = true;
  SipDeliverLineEvt(s, new CLineConnectEvt());
  // A null event is not passed on: the four codes above are all that arrive.
  SipDeliverLineEvt(s, nullptr);
  EXPECT_EQ(s.got,
            (std::vector<int32_t>{EV_CALL_MODIFYED, EV_CALL_REDIRECTED, EV_REGISTER, EV_AMSG_WAIT_LIGHT}));

  // A sink that overrides nothing gets the base notify, which prints the reminder to stdout.
  struct Lazy : ILineEvtSink {
  } lazy;
  testing::internal::CaptureStdout();
  SipDeliverLineEvt(lazy, new CLineSubScribeEvt());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Please override OnLineEvtNotify!\n");
}

}  // namespace
