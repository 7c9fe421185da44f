// The small information and event objects and the call-information object: their fields, their
// defaults, the member collection's indexing and enumerator, their interfaces, and late-bound
// reads by name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "com_module.h"
#include "declared_interfaces.h"
#include "objects/call_info_object.h"
#include "objects/info_objects.h"
#include "objects/port_objects.h"
#include "platform/com/automation.h"
#include "platform/com/bstr.h"
#include "platform/com/enumerator.h"
#include "platform/com/object.h"

namespace {

using namespace vexacom;
using platform::com::ComObject;
using platform::com::ComPtr;
using platform::com::GetProperty;
using platform::com::Variant;

// Turns a caller-owned BSTR into UTF-8 and frees it, so each getter result is read once and
// released here. A null BSTR becomes the marker "<null>", which lets a check tell a null text
// apart from an empty one.
std::string Text(BSTR b) {
  const std::string s = b ? platform::com::BstrToUtf8(b) : "<null>";
  SysFreeString(b);
  return s;
}

class InfoObjects : public ::testing::Test {
 protected:
  // Each test gets its own multithreaded apartment. The ASSERT stops the test when CoInitializeEx
  // answers anything but S_OK, including S_FALSE for a thread that was already initialized.
  // TearDown's CoUninitialize balances it.
  void SetUp() override { ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }
  void TearDown() override { CoUninitialize(); }
  template <class T>
  ComPtr<ComObject<T>> Make() {
    ComPtr<ComObject<T>> o;
    EXPECT_EQ(platform::com::CreateObject(&o), S_OK);
    return o;
  }
  // A member's 7 bytes: state, logged on, skill, line pad.
  static std::array<uint8_t, 7> Member(int8_t state, uint8_t logon, int8_t skill, int32_t pad) {
    // Aggregate initialisation fills bytes 0..2 and zeroes the rest. The signed state and skill
    // are cast to bytes, so a state of -1 is stored as 0xFF and must read back as -1 through
    // LineStatus.
    std::array<uint8_t, 7> m{static_cast<uint8_t>(state), logon, static_cast<uint8_t>(skill)};
    // The pad goes into bytes 3..6 in host order. For example, Member(-1, 0, 3, 102) gives {0xFF,
    // 0, 3, 102, 0, 0, 0} on a little-endian host.
    std::memcpy(m.data() + 3, &pad, 4);
    return m;
  }
};

// The record holds 19 consecutive int32 counts, filled here with 100..118. Each name read
// late-bound must return 100 + i, which ties the name list's order to the record offsets 4*i. For
// example, TotalCount is index 17 and reads 117; Size is index 18 and reads 118.
TEST_F(InfoObjects, MessageWaitingCountsInRecordOrder) {
  auto info = Make<CAMWIInfo>();
  MwiExFields f;
  f.value = 3;
  for (int i = 0; i < 19; ++i) {
    const int32_t count = 100 + i;
    // Count i sits at byte offset 4*i. With i = 17, the value 117 goes into bytes 68..71.
    std::memcpy(f.record + 4 * i, &count, 4);
  }
  info->Set(f);
  // Late-bound, by name, in the record's order.
  const char16_t* names[] = {u"Flag",     u"UvmCount", u"NvmCount", u"SvmCount", u"PvmCount",  u"RvmCount",  u"DvmCount",
                             u"HvmCount", u"EvmCount", u"MvmCount", u"UmmCount", u"NmmCount",  u"RmmCount",  u"SmmCount",
                             u"AmmCount", u"AtxtCount", u"AvmCount", u"TotalCount", u"Size"};
  for (int i = 0; i < 19; ++i) {
    // The static_cast selects the object's IAMWIInfo pointer. GetProperty then resolves the name
    // through IDispatch and invokes the property get.
    auto got = GetProperty(static_cast<IAMWIInfo*>(info.Get()), names[i]);
    ASSERT_TRUE(got.ok()) << i;
    EXPECT_EQ(got.value.Get().lVal, 100 + i) << i;
  }
  // With f.value at 3, Enable reads VARIANT_TRUE.
  EXPECT_EQ(GetProperty(static_cast<IAMWIInfo*>(info.Get()), u"Enable").value.Get().boolVal, VARIANT_TRUE);
  // Clearing value and calling Set again shows that Enable follows the latest Set. `on` starts as
  // VARIANT_TRUE, so the FALSE seen afterwards must have been written by the getter.
  f.value = 0;
  info->Set(f);
  VARIANT_BOOL on = VARIANT_TRUE;
  EXPECT_EQ(info->get_Enable(&on), S_OK);
  EXPECT_EQ(on, VARIANT_FALSE);
  // This getter reports a null out-pointer as E_POINTER, unlike the account-code event below.
  EXPECT_EQ(info->get_Size(nullptr), E_POINTER);
}

TEST_F(InfoObjects, EventsReadTheirFieldsAndRefuseNullPointers) {
  auto need = Make<CANeedAccEvent>();
  need->Set(AccountNeedFields{120, true});
  auto fax = Make<CFaxEvent>();
  fax->Set(FaxFields{77, 5, 2, -3});
  auto agent = Make<CAAgentLogStateEvent>();
  agent->Set(AgentLogStateFields{101, 500, 1});
  // Each row names an object, a property and the value expected from a late-bound read.
  // VARIANT_TRUE is -1 when stored in the int32 column.
  const struct {
    IDispatch* object;
    const char16_t* name;
    int32_t value;
  } rows[] = {
      {need.Get(), u"LinePad", 120},     {need.Get(), u"AccNeeded", VARIANT_TRUE}, {fax.Get(), u"CallHandle", 77},
      {fax.Get(), u"FaxTag", 5},         {fax.Get(), u"EventCode", 2},             {fax.Get(), u"EventValue", -3},
      {agent.Get(), u"Agent", 101},      {agent.Get(), u"Workgroup", 500},         {agent.Get(), u"State", 1},
  };
  for (const auto& r : rows) {
    auto got = GetProperty(r.object, r.name);
    ASSERT_TRUE(got.ok()) << platform::win::Utf16ToUtf8(r.name);
    VARIANT v = got.value.Get();
    // Boolean properties come back as VT_BOOL, so their boolVal (-1 for true) is compared. Every
    // other property compares lVal, which lets one column hold both kinds.
    EXPECT_EQ(v.vt == VT_BOOL ? v.boolVal : v.lVal, r.value) << platform::win::Utf16ToUtf8(r.name);
  }
  // Only the account-code event calls a missing pointer an invalid argument.
  EXPECT_EQ(need->get_LinePad(nullptr), E_INVALIDARG);
  EXPECT_EQ(need->get_AccNeeded(nullptr), E_INVALIDARG);
  EXPECT_EQ(fax->get_FaxTag(nullptr), E_POINTER);
  EXPECT_EQ(agent->get_State(nullptr), E_POINTER);
}

TEST_F(InfoObjects, RemoteExtensionEventDefaultsAndKinds) {
  // A client makes one by its class identifier: Type 0, CurState -1, ActivityID 0, empty texts.
  ComPtr<IClassFactory> factory;
  // The module's class object is used rather than CreateObject, so the defaults checked below are
  // those of a factory-made instance.
  ASSERT_EQ(ComModule().GetClassObject(CLSID_ARemoteExtEvent, IID_IClassFactory, factory.PutVoid()), S_OK);
  ComPtr<IARemoteExtEvent> fresh;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IARemoteExtEvent, fresh.PutVoid()), S_OK);
  A_RMEXT_EVENT_TYPE type{};
  A_LINE_STATE state{};
  // id starts at 9, so reading 0 afterwards proves that get_ActivityID wrote it.
  LONG id = 9;
  BSTR b = nullptr;
  EXPECT_EQ(fresh->get_Type(&type), S_OK);
  EXPECT_EQ(type, 0);
  EXPECT_EQ(fresh->get_CurState(&state), S_OK);
  EXPECT_EQ(state, -1);
  EXPECT_EQ(fresh->get_ActivityID(&id), S_OK);
  EXPECT_EQ(id, 0);
  EXPECT_EQ(fresh->get_ActivityName(&b), S_OK);
  // The ASSERT stops the test here rather than going on with a null text.
  ASSERT_NE(b, nullptr) << "an empty text, not a null one";
  EXPECT_EQ(Text(b), "");
  // Text has already freed the previous string, and the getter overwrites b with a new one.
  EXPECT_EQ(fresh->get_ExtNum(&b), S_OK);
  EXPECT_EQ(Text(b), "");

  // The expected columns repeat the state, activity id and name put into the fields. For type 0
  // (activity change), the state stays -1 and the activity is 4, "Lunch". For type 1 (state
  // change), the state is 3 and there is no activity.
  const struct {
    RemoteExtEventFields fields;
    int32_t state, id;
    const char* name;
  } rows[] = {
      {{0, "700", -1, 4, "Lunch"}, -1, 4, "Lunch"},  // activity change: no state
      {{1, "701", 3, 0, ""}, 3, 0, ""},              // state change: no activity
  };
  for (const auto& r : rows) {
    auto e = Make<CARemoteExtEvent>();
    e->Set(r.fields);
    EXPECT_EQ(e->get_Type(&type), S_OK);
    EXPECT_EQ(type, r.fields.type);
    EXPECT_EQ(e->get_CurState(&state), S_OK);
    EXPECT_EQ(state, r.state);
    EXPECT_EQ(e->get_ActivityID(&id), S_OK);
    EXPECT_EQ(id, r.id);
    EXPECT_EQ(e->get_ActivityName(&b), S_OK);
    EXPECT_EQ(Text(b), r.name);
    EXPECT_EQ(e->get_ExtNum(&b), S_OK);
    EXPECT_EQ(Text(b), r.fields.extension);
  }
  // The account-code and forward-ring events are creatable too.
  for (const CLSID* cls : {&CLSID_ANeedAccEvent, &CLSID_ACallForwardRingEvent}) {
    ComPtr<IClassFactory> f;
    EXPECT_EQ(ComModule().GetClassObject(*cls, IID_IClassFactory, f.PutVoid()), S_OK);
    ComPtr<IDispatch> d;
    // GetClassObject above was only EXPECTed, so this ASSERT keeps a failed lookup from
    // dereferencing a null factory.
    ASSERT_TRUE(f);
    EXPECT_EQ(f->CreateInstance(nullptr, IID_IDispatch, d.PutVoid()), S_OK);
  }
}

// The collection's item numbers members from 1: 1, 2 and 3 give pads 101, 102 and 103, and 4 gives
// E_FAIL. The rows also show that 0 and -4 both answer the first member, so indexes at or below 1
// land on it.
TEST_F(InfoObjects, MemberCollectionCountsFromOne) {
  WgMemberListFields fields;
  fields.workgroupPad = 500;
  fields.members = {Member(4, 1, 7, 101), Member(-1, 0, 3, 102), Member(0, 2, -5, 103)};
  ComPtr<IDispatch> d;
  // MakeMemberList builds the collection from the packed 7-byte members plus the collection-wide
  // workgroupPad, and returns it as IDispatch.
  ASSERT_EQ(MakeMemberList(fields, d.GetAddressOf()), S_OK);
  ComPtr<IEnumWGMemberInfo> list;
  ASSERT_EQ(d->QueryInterface(IID_IEnumWGMemberInfo, list.PutVoid()), S_OK);
  LONG count = 0;
  EXPECT_EQ(list->get_Count(&count), S_OK);
  EXPECT_EQ(count, 3);
  // Each row gives an index, the HRESULT expected from item and, on success, the LinePad of the
  // member it returns.
  const struct {
    LONG index;
    HRESULT hr;
    int32_t pad;
  } rows[] = {{-4, S_OK, 101}, {0, S_OK, 101}, {1, S_OK, 101}, {2, S_OK, 102}, {3, S_OK, 103}, {4, E_FAIL, 0}};
  for (const auto& r : rows) {
    // Initialising the VARIANT before item and clearing it after each row releases any returned
    // IDispatch, including on the E_FAIL row where nothing should be written.
    VARIANT v;
    VariantInit(&v);
    EXPECT_EQ(list->item(r.index, &v), r.hr) << r.index;
    if (r.hr == S_OK) {
      ASSERT_EQ(v.vt, VT_DISPATCH) << r.index;
      EXPECT_EQ(GetProperty(v.pdispVal, u"LinePad").value.Get().lVal, r.pad) << r.index;
    }
    VariantClear(&v);
  }
  // The second member read by name: every field.
  VARIANT second;
  VariantInit(&second);
  ASSERT_EQ(list->item(2, &second), S_OK);
  // The stored byte 0xFF reads back as -1, which shows the state byte is sign-extended.
  EXPECT_EQ(GetProperty(second.pdispVal, u"LineStatus").value.Get().lVal, -1);
  EXPECT_EQ(GetProperty(second.pdispVal, u"IsLogon").value.Get().boolVal, VARIANT_FALSE);
  EXPECT_EQ(GetProperty(second.pdispVal, u"SkillLevel").value.Get().lVal, 3);
  // WorkgroupPad 500 is not among the member's own bytes; it comes from fields.workgroupPad, which
  // every member shares.
  EXPECT_EQ(GetProperty(second.pdispVal, u"WorkgroupPad").value.Get().lVal, 500);
  VariantClear(&second);

  // The enumerator holds the collection and reports a short read.
  ComPtr<IUnknown> unk;
  ASSERT_EQ(list->get__NewEnum(unk.GetAddressOf()), S_OK);
  ComPtr<IEnumVARIANT> e;
  ASSERT_EQ(unk->QueryInterface(IID_IEnumVARIANT, e.PutVoid()), S_OK);
  // Dropping both test references leaves the enumerator's own reference as the only thing keeping
  // the collection alive for Next.
  list.Reset();
  d.Reset();
  VARIANT got[5];
  for (VARIANT& v : got) VariantInit(&v);
  ULONG fetched = 0;
  // Asking for 5 of 3 members returns S_FALSE with 3 fetched. The two unused slots stay VT_EMPTY
  // from VariantInit, so clearing all five is harmless.
  EXPECT_EQ(e->Next(5, got, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 3u);
  for (VARIANT& v : got) VariantClear(&v);
  EXPECT_EQ(e->Reset(), S_OK);
  // After Reset, skipping 4 of 3 passes the end and gives S_FALSE.
  EXPECT_EQ(e->Skip(4), S_FALSE);

  // An empty collection answers no item.
  ComPtr<IDispatch> none;
  ASSERT_EQ(MakeMemberList(WgMemberListFields{}, none.GetAddressOf()), S_OK);
  ComPtr<IEnumWGMemberInfo> empty;
  ASSERT_EQ(none->QueryInterface(IID_IEnumWGMemberInfo, empty.PutVoid()), S_OK);
  VARIANT v;
  VariantInit(&v);
  // Even index 1, which answers the first member of a non-empty list, gives E_FAIL when there are
  // no members.
  EXPECT_EQ(empty->item(1, &v), E_FAIL);
}

// A tagged call-information block: tag, then party A {pad, address, number, name}, party B
// {pad, access code, number, name}, workgroup and the texts.
std::vector<uint8_t> Block(int32_t tag, int32_t a, int32_t b, int32_t workgroup, const char* outbound, uint8_t code) {
  // The block is zero-filled to kTaggedSize. Each text written below is therefore terminated by
  // the zero bytes that follow it, and every field not set reads as 0.
  std::vector<uint8_t> t(callinfo::kTaggedSize, 0);
  // The callinfo offsets count from the untagged block. k starts past the 4-byte tag, so every put
  // and text lands 4 bytes further into t.
  uint8_t* k = t.data() + 4;
  auto put = [&](int32_t off, int32_t v) { std::memcpy(k + off, &v, 4); };
  // Only strlen bytes are copied, with no terminator; termination relies on the zero fill above.
  auto text = [&](int32_t off, const char* s) { std::memcpy(k + off, s, std::strlen(s)); };
  // The tag at bytes 0..3 picks the own side. The rows pass either party A's pad (100) or party
  // B's pad (200).
  std::memcpy(t.data(), &tag, 4);
  put(callinfo::kSessionId, 900);
  put(callinfo::kPartyAPad, a);
  put(callinfo::kPartyAAddress, 0x0100007F);
  text(callinfo::kPartyANumber, "A-num");
  text(callinfo::kPartyAName, "A-name");
  put(callinfo::kPartyBPad, b);
  // The trunk access code is a single byte, so code 0 leaves it empty.
  k[callinfo::kPartyBTrunkAccessCode] = code;
  text(callinfo::kPartyBNumber, "B-num");
  text(callinfo::kPartyBName, "B-name");
  put(callinfo::kWorkgroupPad, workgroup);
  text(callinfo::kOutboundWorkgroup, outbound);
  text(callinfo::kAniNumber, "ani");
  text(callinfo::kDnisName, "dnis-name");
  put(callinfo::kStartTime, 11);
  put(callinfo::kCurTime, 22);
  return t;
}

// The tag decides which party is "my" side. Tag 100 (party A) gives MyNum "A-num" and OtherPad
// 200; tag 200 (party B) swaps them. Direction varies by row: own side A gives 2 without an
// outbound workgroup and 4 with one; own side B gives 3 through workgroup 12 and 1 directly.
TEST_F(InfoObjects, CallInfoAnswersFromTheTaggedSide) {
  const struct {
    const char* what;
    std::vector<uint8_t> block;
    int32_t direction;
    const char* myNum;
    const char* otherNum;
    int32_t otherPad;
    const char* code;
  } rows[] = {
      {"own side A, no outbound workgroup", Block(100, 100, 200, 0, "", '9'), 2, "A-num", "B-num", 200, "9"},
      {"own side A through an outbound workgroup", Block(100, 100, 200, 0, "OWG", 0), 4, "A-num", "B-num", 200, ""},
      {"own side B through workgroup 12", Block(200, 100, 200, 12, "", '8'), 3, "B-num", "A-num", 100, "8"},
      {"own side B directly", Block(200, 100, 200, 0, "", '8'), 1, "B-num", "A-num", 100, "8"},
  };
  for (const auto& r : rows) {
    ComPtr<IACallInfo> info;
    ASSERT_EQ(MakeCallInfoObject(r.block.data(), info.GetAddressOf()), S_OK);
    // The Variant returned by get lives until the end of the full expression, so a bstrVal taken
    // from it stays valid while BstrToUtf8 converts it.
    auto get = [&](const char16_t* name) { return GetProperty(info.Get(), name).value; };
    EXPECT_EQ(get(u"Direction").Get().lVal, r.direction) << r.what;
    EXPECT_EQ(platform::com::BstrToUtf8(get(u"MyNum").Get().bstrVal), r.myNum) << r.what;
    EXPECT_EQ(platform::com::BstrToUtf8(get(u"OtherNum").Get().bstrVal), r.otherNum) << r.what;
    EXPECT_EQ(get(u"OtherPad").Get().lVal, r.otherPad) << r.what;
    // MyPad must equal the tag read back from the block's first four bytes: 100 or 200, depending
    // on the row.
    EXPECT_EQ(get(u"MyPad").Get().lVal, *reinterpret_cast<const int32_t*>(r.block.data())) << r.what;
    // The second row has code byte 0 and expects an empty text. The own-side-B rows still report
    // their "8".
    EXPECT_EQ(platform::com::BstrToUtf8(get(u"TRKAccessCode").Get().bstrVal), r.code) << r.what;
    EXPECT_EQ(platform::com::BstrToUtf8(get(u"OtherIPAddr").Get().bstrVal), "") << "whatever the block holds";
    EXPECT_EQ(get(u"SessionID").Get().lVal, 900);
    EXPECT_EQ(get(u"StartTime").Get().lVal, 11);
    EXPECT_EQ(get(u"CurrentTime").Get().lVal, 22);
    EXPECT_EQ(platform::com::BstrToUtf8(get(u"ANINum").Get().bstrVal), "ani");
    EXPECT_EQ(platform::com::BstrToUtf8(get(u"DNISName").Get().bstrVal), "dnis-name");
  }
  // A block whose texts fill their fields is read only up to each field's end.
  std::vector<uint8_t> full = Block(100, 100, 200, 0, "", '9');
  // This writes 41 'x' bytes over party A's number, wiping "A-num" and leaving no terminator
  // within those bytes. MyNum must stop after exactly 41 characters.
  std::memset(full.data() + 4 + callinfo::kPartyANumber, 'x', 41);
  ComPtr<IACallInfo> info;
  ASSERT_EQ(MakeCallInfoObject(full.data(), info.GetAddressOf()), S_OK);
  BSTR b = nullptr;
  EXPECT_EQ(info->get_MyNum(&b), S_OK);
  EXPECT_EQ(Text(b), std::string(41, 'x'));
  // A null out-pointer is E_POINTER for both a text getter and a number getter on this object.
  EXPECT_EQ(info->get_MyNum(nullptr), E_POINTER);
  EXPECT_EQ(info->get_StartTime(nullptr), E_POINTER);
}

// For each class, ConventionsOf gives the recorded conventions: whether it answers IMarshal and
// ISupportErrorInfo. The test compares these with actual QueryInterface outcomes.
TEST_F(InfoObjects, AnswerTheirInterfaces) {
  auto mwi = Make<CAMWIInfo>();
  auto need = Make<CANeedAccEvent>();
  auto remote = Make<CARemoteExtEvent>();
  auto fax = Make<CFaxEvent>();
  auto agent = Make<CAAgentLogStateEvent>();
  auto member = Make<CWGMemberInfo>();
  auto members = Make<CEnumWGMemberInfo>();
  auto callInfo = Make<CACallInfo>();
  auto port = Make<CAPort>();
  auto ports = Make<CEnumPort>();
  const struct {
    const char* cls;
    IUnknown* object;
    IID own;
  } rows[] = {
      {"AMWIInfo", static_cast<IAMWIInfo*>(mwi.Get()), IID_IAMWIInfo},
      {"ANeedAccEvent", static_cast<IANeedAccEvent*>(need.Get()), IID_IANeedAccEvent},
      {"ARemoteExtEvent", static_cast<IARemoteExtEvent*>(remote.Get()), IID_IARemoteExtEvent},
      {"FaxEvent", static_cast<IFaxEvent*>(fax.Get()), IID_IFaxEvent},
      {"AAgentLogStateEvent", static_cast<IAAgentLogStateEvent*>(agent.Get()), IID_IAAgentLogStateEvent},
      {"WGMemberInfo", static_cast<IWGMemberInfo*>(member.Get()), IID_IWGMemberInfo},
      {"EnumWGMemberInfo", static_cast<IEnumWGMemberInfo*>(members.Get()), IID_IEnumWGMemberInfo},
      {"ACallInfo", static_cast<IACallInfo*>(callInfo.Get()), IID_IACallInfo},
      {"APort", static_cast<IAPort*>(port.Get()), IID_IAPort},
      {"EnumPort", static_cast<IEnumPort*>(ports.Get()), IID_IEnumPort},
  };
  // library.Expect checks each object against the interfaces declared for its class name. Its
  // third argument is true only for the port list.
  vxtest::DeclaredInterfaces library;
  for (const auto& r : rows) {
    const ClassConventions* c = ConventionsOf(r.cls);
    ASSERT_NE(c, nullptr) << r.cls;
    auto answers = [&](REFIID iid) {
      ComPtr<IUnknown> p;
      // The queried pointer is released when p goes out of scope, so probing an interface leaves
      // the object's references unchanged.
      return SUCCEEDED(r.object->QueryInterface(iid, p.PutVoid()));
    };
    // The port list's own interface is not dispatchable; it answers IDispatch beside it.
    library.Expect(r.object, r.cls, r.own == IID_IEnumPort);
    EXPECT_EQ(answers(IID_IMarshal), c->marshaler) << r.cls;
    EXPECT_EQ(answers(IID_ISupportErrorInfo), c->supportErrorInfo) << r.cls;
    ComPtr<ISupportErrorInfo> sei;
    // This check runs only for classes that answer ISupportErrorInfo. Those must report S_OK for
    // their own interface.
    if (SUCCEEDED(r.object->QueryInterface(IID_ISupportErrorInfo, sei.PutVoid()))) {
      EXPECT_EQ(sei->InterfaceSupportsErrorInfo(r.own), S_OK) << r.cls;
    }
  }
}

}  // namespace
