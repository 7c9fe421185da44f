// The small event objects: their getters by kind, the texts they never return, missing
// out-pointers and the interfaces each answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "events/event_objects.h"
#include "objects/small_events.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"

namespace {

using namespace vexacom;
using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;

// Creates a T through CreateObject. A failure is marked without stopping the test.
template <class T>
ComPtr<ComObject<T>> Make() {
  ComPtr<ComObject<T>> object;
  EXPECT_EQ(platform::com::CreateObject(&object), S_OK);
  return object;
}

// Takes ownership of b, so it is freed after conversion, and the caller must not free it again.
std::string Utf8(BSTR b) {
  Bstr held = Bstr::Adopt(b);
  return held.Utf8();
}

TEST(SmallEvents, MmcEventByKind) {
  // The out values start at -1, and every failing or S_FALSE getter leaves 0 in them, so the
  // getters clear their outputs. Kind 1 gives null texts with S_FALSE but agent pad 33. Kinds 2
  // and 4 give both texts but no agent. Kind 3 fails everything except EventType, which always
  // echoes the kind.
  const struct {
    int32_t kind;
    HRESULT ids;       // SessionID and Type
    HRESULT texts;     // callerID and DestNumber
    bool nullText;
    HRESULT agent;
    LONG agentPad;
  } rows[] = {
      {1, S_OK, S_FALSE, true, S_OK, 33},
      {2, S_OK, S_OK, false, S_FALSE, 0},
      {4, S_OK, S_OK, false, S_FALSE, 0},
      {3, E_FAIL, E_FAIL, true, E_FAIL, 0},
  };
  for (const auto& r : rows) {
    auto e = Make<CMMCEvent>();
    MmcData d;
    d.kind = r.kind;
    d.sessionId = 7;
    d.agentPad = 33;
    d.mmcType = 2;
    d.callerId = "5551234";
    d.destNumber = "800";
    e->Set(d);
    LONG sid = -1, agent = -1;
    A_MMC_TYPE type{};
    A_MMC_EVENT_TYPE kind{};
    BSTR caller = nullptr, dest = nullptr;
    EXPECT_EQ(e->get_SessionID(&sid), r.ids) << r.kind;
    EXPECT_EQ(sid, r.ids == S_OK ? 7 : 0) << r.kind;
    EXPECT_EQ(e->get_Type(&type), r.ids) << r.kind;
    EXPECT_EQ(e->get_EventType(&kind), S_OK);
    EXPECT_EQ(kind, r.kind);
    EXPECT_EQ(e->get_callerID(&caller), r.texts) << r.kind;
    EXPECT_EQ(e->get_DestNumber(&dest), r.texts) << r.kind;
    EXPECT_EQ(caller == nullptr, r.nullText) << r.kind;
    if (!r.nullText) {
      EXPECT_EQ(Utf8(caller), "5551234");
      EXPECT_EQ(Utf8(dest), "800");
    }
    EXPECT_EQ(e->get_AgentPad(&agent), r.agent) << r.kind;
    EXPECT_EQ(agent, r.agentPad) << r.kind;
  }
}

TEST(SmallEvents, ConferenceMuteIsTheLowSixteenBits) {
  const struct {
    int32_t type, mute;
    VARIANT_BOOL read;
  } rows[] = {{2, 0, 0}, {1, 1, 1}, {1, -1, VARIANT_TRUE}, {1, 0x10000, 0}, {1, 0x1FFFF, VARIANT_TRUE}};
  for (const auto& r : rows) {
    auto e = Make<CConfEvent>();
    e->Set(r.type, 300, r.mute);
    // Starting values that no row expects show that the getters really wrote.
    VARIANT_BOOL mute = 5;
    A_CONFERENCE_TYPE confType = A_CONFERENCE_TYPE_MEETME;
    EXPECT_EQ(e->get_Mute(&mute), S_OK);
    EXPECT_EQ(mute, r.read) << r.mute;
    EXPECT_EQ(e->get_ConfType(&confType), S_OK);
    EXPECT_EQ(confType, A_CONFERENCE_TYPE_NORMAL);
  }
}

TEST(SmallEvents, TextsAndDirections) {
  // A configuration-service event without a parameter reads the empty text.
  auto config = Make<CConfigServiceEvent>();
  // A null parameter still yields a non-null, empty BSTR.
  config->Set(1, 7, nullptr);
  BSTR param = nullptr;
  ASSERT_EQ(config->get_Param(&param), S_OK);
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(Utf8(param), "");

  // The park record's text at offset 85 is kept but never returned.
  ParkRecord rec{};
  rec.Type = 2;
  rec.Action = 0;
  rec.CallerPad = 200;
  std::strcpy(rec.Extension, "801");
  std::strcpy(rec.CallerId, "5551234");
  std::strcpy(rec.Text, "HIDDEN");
  std::strcpy(rec.CallerName, "Bo Ray");
  std::strcpy(rec.DnisNum, "8001");
  rec.Time = 99;
  rec.ParkerPad = 101;
  auto park = Make<CParkEvent>();
  park->Set(rec);
  // The four getters read caller id, extension, DNIS and caller name. "HIDDEN" appears in none of
  // them.
  HRESULT (IParkEvent::*texts[])(BSTR*) = {&IParkEvent::get_callerID, &IParkEvent::get_Extension,
                                           &IParkEvent::get_DNISNum, &IParkEvent::get_callerName};
  std::string all;
  for (auto getter : texts) {
    BSTR b = nullptr;
    ASSERT_EQ((park.Get()->*getter)(&b), S_OK);
    all += Utf8(b) + "|";
  }
  EXPECT_EQ(all, "5551234|801|8001|Bo Ray|");
  LONG time = 0, parker = 0;
  EXPECT_EQ(park->get_Time(&time), S_OK);
  EXPECT_EQ(park->get_ParkerPad(&parker), S_OK);
  EXPECT_EQ(time, 99);
  EXPECT_EQ(parker, 101);

  // Tone directions: 2 in, 4 out, anything else 0; a fresh object's pad is -1.
  auto fresh = Make<CToneEvent>();
  LONG pad = 0;
  EXPECT_EQ(fresh->get_Pad(&pad), S_OK);
  EXPECT_EQ(pad, -1);
  // Direction 2 maps to 1 and 4 maps to 2, while 3 and 0 map to 0.
  const int32_t directions[][2] = {{2, 1}, {4, 2}, {3, 0}, {0, 0}};
  for (const auto& d : directions) {
    auto tone = Make<CToneEvent>();
    tone->Set(ToneRecord{100, 1, d[0]});
    A_CALL_TYPE_DIRECTION dir{};
    EXPECT_EQ(tone->get_Direction(&dir), S_OK);
    EXPECT_EQ(dir, d[1]) << d[0];
  }

  // Operator-console caller id without a terminator stays within its field.
  uint8_t oc[73];
  // All 73 bytes are 'X' with no terminator anywhere, yet the caller id reads exactly 41
  // characters.
  std::memset(oc, 'X', sizeof oc);
  auto console = Make<COCExProcEvent>();
  console->Set(oc);
  BSTR caller = nullptr;
  ASSERT_EQ(console->get_LatestMsgCallerId(&caller), S_OK);
  EXPECT_EQ(Utf8(caller), std::string(41, 'X'));

  // A pushed URL without text reads the empty text.
  auto url = Make<CPushURL>();
  BSTR u = nullptr;
  ASSERT_EQ(url->get_URL(&u), S_OK);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(Utf8(u), "");
}

// CPushURL reports a null out-pointer as E_INVALIDARG, while every other object here reports
// E_POINTER.
TEST(SmallEvents, MissingOutPointers) {
  auto push = Make<CPushURL>();
  EXPECT_EQ(push->get_URL(nullptr), E_INVALIDARG);
  EXPECT_EQ(push->get_Pad(nullptr), E_INVALIDARG);
  auto line = Make<CLineEvent>();
  EXPECT_EQ(line->get_LinePad(nullptr), E_POINTER);
  EXPECT_EQ(Make<CConnectOK>()->get_LinePad(nullptr), E_POINTER);
  EXPECT_EQ(Make<CParkEvent>()->get_Extension(nullptr), E_POINTER);
  EXPECT_EQ(Make<CATrunkDigitEvent>()->get_TrunkDigit(nullptr), E_POINTER);
  EXPECT_EQ(Make<CATrunkRingEvent>()->get_ANINum(nullptr), E_POINTER);
  EXPECT_EQ(Make<CConfEvent>()->get_Mute(nullptr), E_POINTER);
  EXPECT_EQ(Make<CMMCEvent>()->get_AgentPad(nullptr), E_POINTER);
  EXPECT_EQ(Make<CConfigServiceEvent>()->get_Param(nullptr), E_POINTER);
}

// Which of ISupportErrorInfo and the free-threaded marshaler an object answers.
template <class T>
std::pair<HRESULT, HRESULT> Answers() {
  // Returns the results for ISupportErrorInfo and IMarshal as a pair. Any interface obtained is
  // released by its ComPtr.
  auto object = Make<T>();
  ComPtr<IUnknown> sei, marshal;
  const HRESULT a = object->QueryInterface(IID_ISupportErrorInfo, sei.PutVoid());
  const HRESULT b = object->QueryInterface(IID_IMarshal, marshal.PutVoid());
  return {a, b};
}

TEST(SmallEvents, InterfacesEachObjectAnswers) {
  using P = std::pair<HRESULT, HRESULT>;
  // The three answer patterns seen across these objects.
  const P both{S_OK, S_OK}, errorInfoOnly{S_OK, E_NOINTERFACE}, neither{E_NOINTERFACE, E_NOINTERFACE};
  EXPECT_EQ(Answers<CLineEvent>(), both);
  EXPECT_EQ(Answers<CCallEvent>(), both);
  EXPECT_EQ(Answers<CToneEvent>(), both);
  EXPECT_EQ(Answers<CATrunkDigitEvent>(), both);
  EXPECT_EQ(Answers<COCExProcEvent>(), both);
  EXPECT_EQ(Answers<CParkEvent>(), both);
  EXPECT_EQ(Answers<CATrunkRingEvent>(), errorInfoOnly);
  EXPECT_EQ(Answers<CPushURL>(), neither);
  EXPECT_EQ(Answers<CConfigServiceEvent>(), neither);
  EXPECT_EQ(Answers<CConfEvent>(), neither);
  EXPECT_EQ(Answers<CMMCEvent>(), neither);
  EXPECT_EQ(Answers<CConnectOK>(), neither);
  // Each answers IDispatch through its own interface.
  ComPtr<IDispatch> dispatch;
  // CConnectOK answers neither interface above, yet it still answers IDispatch.
  EXPECT_EQ(Make<CConnectOK>()->QueryInterface(IID_IDispatch, dispatch.PutVoid()), S_OK);
}

}  // namespace
