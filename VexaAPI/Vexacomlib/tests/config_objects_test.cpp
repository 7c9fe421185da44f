// The configuration, queue, remote-extension and extra-call-information objects on their own:
// the interfaces each answers, the put rules and roundings of the extension snapshots, the lists
// of the system snapshots, the queue event and the read-only lists, and the skip-response test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/ext_config.h"
#include "config/sys_config.h"
#include "declared_interfaces.h"
#include "link_switches.h"
#include "objects/queue_objects.h"
#include "platform/com/bstr.h"
#include "platform/com/connection.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"

namespace {

using namespace vexacom;
using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;

// Creates one object of class T. A failed creation is recorded as a test failure but does not stop
// the test, so the caller goes on with whatever pointer comes back.
template <class T>
ComPtr<ComObject<T>> Make() {
  ComPtr<ComObject<T>> object;
  EXPECT_EQ(platform::com::CreateObject(&object), S_OK);
  return object;
}

// Takes ownership of b: it converts it to UTF-8 and then frees it. Each string a getter hands back
// must go through Text exactly once, which is why the tests can reuse one BSTR variable for many
// reads.
std::string Text(BSTR b) {
  std::string s = platform::com::BstrToUtf8(b);
  SysFreeString(b);
  return s;
}

// The interfaces a class answers: those the registered type library declares for it, and
// ISupportErrorInfo and the marshaler as the library's conventions list them for the class.
template <class T>
void ExpectConforms(vxtest::DeclaredInterfaces& library, const char* name, REFIID own) {
  // Every failure raised inside this helper is tagged with the class name, so the one long test
  // below still shows which class broke.
  SCOPED_TRACE(name);
  auto object = Make<T>();
  // Checks the object against the interfaces the registered type library declares for this class
  // name.
  library.Expect(object->GetUnknown(), name);
  const ClassConventions* c = ConventionsOf(name);
  // ASSERT only returns from this helper. A class with no conventions entry fails here, and the
  // remaining classes are still checked.
  ASSERT_NE(c, nullptr);
  // True when QueryInterface succeeds. The interface obtained is released when p leaves scope, so
  // probing does not change the object's reference count for good.
  auto answers = [&](REFIID iid) {
    ComPtr<IUnknown> p;
    return SUCCEEDED(object->QueryInterface(iid, p.PutVoid()));
  };
  EXPECT_EQ(answers(IID_IMarshal), c->marshaler);
  EXPECT_EQ(answers(IID_ISupportErrorInfo), c->supportErrorInfo);
  // None of the classes checked here may offer connection points, whatever their conventions say.
  EXPECT_FALSE(answers(IID_IConnectionPointContainer));
  ComPtr<ISupportErrorInfo> sei;
  // The error-info check on the class's own interface runs only for classes that answer
  // ISupportErrorInfo.
  if (SUCCEEDED(object->QueryInterface(IID_ISupportErrorInfo, sei.PutVoid()))) {
    EXPECT_EQ(sei->InterfaceSupportsErrorInfo(own), S_OK);
  }
}

TEST(ConfigObjectsConformance, EachClassAnswersItsInterfaces) {
  // One library object serves every call below, so the type library is set up once for all the
  // classes.
  vxtest::DeclaredInterfaces library;
  ExpectConforms<CASysConfig>(library, "ASysConfig", IID_IASysConfig);
  ExpectConforms<CASysNumberPlan>(library, "ASysNumberPlan", IID_IASysNumberPlan);
  ExpectConforms<CASysOperator>(library, "ASysOperator", IID_IASysOperator);
  ExpectConforms<CASysAAMenuName>(library, "ASysAAMenuName", IID_IASysAAMenuName);
  ExpectConforms<CASysDialMethod>(library, "ASysDialMethod", IID_IASysDialMethod);
  ExpectConforms<CASysSpeedDial>(library, "ASysSpeedDial", IID_IASysSpeedDial);
  ExpectConforms<CASysSQLServer>(library, "ASysSQLServer", IID_IASysSQLServer);
  ExpectConforms<CASysACC>(library, "ASysACC", IID_IASysACC);
  ExpectConforms<CASysOverheadPaging>(library, "ASysOverheadPaging", IID_IASysOverheadPaging);
  ExpectConforms<CASysReasonCodeTable>(library, "ASysReasonCodeTable", IID_IASysReasonCodeTable);
  ExpectConforms<CAActivityTable>(library, "AActivityTable", IID_IAActivityTable);
  ExpectConforms<CASysLinePark>(library, "ASysLinePark", IID_IASysLinePark);
  ExpectConforms<CASysConfigEvent>(library, "ASysConfigEvent", IID_IASysConfigEvent);
  ExpectConforms<CAExtConfig>(library, "AExtConfig", IID_IAExtConfig);
  ExpectConforms<CAExtPswd>(library, "AExtPswd", IID_IAExtPswd);
  ExpectConforms<CAExtBusyHandling>(library, "AExtBusyHandling", IID_IAExtBusyHandling);
  ExpectConforms<CAExtRNAHandling>(library, "AExtRNAHandling", IID_IAExtRNAHandling);
  ExpectConforms<CAExtNumOfRings>(library, "AExtNumOfRings", IID_IAExtNumOfRings);
  ExpectConforms<CAExtMsgNotif>(library, "AExtMsgNotif", IID_IAExtMsgNotif);
  ExpectConforms<CAExtSpeedDial>(library, "AExtSpeedDial", IID_IAExtSpeedDial);
  ExpectConforms<CASchedule>(library, "ASchedule", IID_IASchedule);
  ExpectConforms<CAONATarget>(library, "AONATarget", IID_IAONATarget);
  ExpectConforms<CAExtONA>(library, "AExtONA", IID_IAExtONA);
  ExpectConforms<CAExtFeature>(library, "AExtFeature", IID_IAExtFeature);
  ExpectConforms<CAExtPersonal>(library, "AExtPersonal", IID_IAExtPersonal);
  ExpectConforms<CAExtOutBound>(library, "AExtOutBound", IID_IAExtOutBound);
  ExpectConforms<CAExtCallRestrict>(library, "AExtCallRestrict", IID_IAExtCallRestrict);
  ExpectConforms<CAExtIPPhone>(library, "AExtIPPhone", IID_IAExtIPPhone);
  ExpectConforms<CAExtCID>(library, "AExtCID", IID_IAExtCID);
  ExpectConforms<CAExtConfigEvent>(library, "AExtConfigEvent", IID_IAExtConfigEvent);
  ExpectConforms<CQueueManager>(library, "QueueManager", IID_IQueueManager);
  ExpectConforms<CQueueEvent>(library, "QueueEvent", IID_IQueueEvent);
  ExpectConforms<CRemoteExt>(library, "RemoteExt", IID_IRemoteExt);
  ExpectConforms<CAExtraCallInfo>(library, "AExtraCallInfo", IID_IAExtraCallInfo);
}

// ---------------------------------------------------------------------------------------------
// Put rules

TEST(ExtensionSnapshots, MinutesRoundAndOutOfRangeValuesAreRefused) {
  auto msg = Make<CAExtMsgNotif>();
  auto schedule = Make<CASchedule>();
  // Each row gives one input with the expected HRESULT and stored value for both setters. For
  // example, 44 becomes 45 in steps of 5 and 40 in steps of 10, while 45 stays 45 and goes up to
  // 50. Values of 58 and 55 land on 55 and 50, since 60 itself is refused.
  const struct {
    LONG in;
    HRESULT msgHr;
    LONG msgOut;  // OutcallWindowBeginMin: multiples of 5
    HRESULT scheduleHr;
    LONG scheduleOut;  // FromMinute: multiples of 10
  } rows[] = {
      {58, S_OK, 55, S_OK, 50}, {57, S_OK, 55, S_OK, 50}, {3, S_OK, 5, S_OK, 0},   {2, S_OK, 0, S_OK, 0},
      {55, S_OK, 55, S_OK, 50}, {44, S_OK, 45, S_OK, 40}, {45, S_OK, 45, S_OK, 50}, {0, S_OK, 0, S_OK, 0},
      {60, E_FAIL, 0, E_FAIL, 0}, {-1, E_FAIL, 0, E_FAIL, 0},
  };
  for (const auto& r : rows) {
    // Both values go back to 0 before each row. A refused write such as 60 or -1 must then read
    // back as 0, not as the previous row's value.
    msg->put_OutcallWindowBeginMin(0);
    schedule->put_FromMinute(0);
    EXPECT_EQ(msg->put_OutcallWindowBeginMin(r.in), r.msgHr) << r.in;
    EXPECT_EQ(schedule->put_FromMinute(r.in), r.scheduleHr) << r.in;
    // Preset to -1, so a getter that wrote nothing cannot pass for a stored value.
    LONG m = -1, s = -1;
    msg->get_OutcallWindowBeginMin(&m);
    schedule->get_FromMinute(&s);
    EXPECT_EQ(m, r.msgOut) << r.in;
    EXPECT_EQ(s, r.scheduleOut) << r.in;
  }
  // Hours run 0..23. 24 is refused by both the message-notification end hour and the schedule end
  // hour.
  EXPECT_EQ(msg->put_OutcallWindowEndHr(24), E_FAIL);
  EXPECT_EQ(schedule->put_ToHour(24), E_FAIL);
  EXPECT_EQ(schedule->put_ToHour(23), S_OK);

  auto rings = Make<CAExtNumOfRings>();
  // Rings accepted are 2..20. 1 and 21 are refused, and the last accepted value, 20, is the one
  // read back.
  for (const auto& [value, hr] : {std::pair{1, E_FAIL}, {21, E_FAIL}, {2, S_OK}, {20, S_OK}})
    EXPECT_EQ(rings->put_NumOfRings(value), hr) << value;
  LONG n = 0;
  rings->get_NumOfRings(&n);
  EXPECT_EQ(n, 20);
}

TEST(ExtensionSnapshots, HandlingTargetsPrefixesAndKeys) {
  // Ring-no-answer off and on again: the action comes back as voice mail.
  auto rna = Make<CAExtRNAHandling>();
  // Disabling ring-no-answer overrides the operator action just set: the action reads back as
  // A_RINGDOWN_ACTION_INV.
  rna->put_RingDownAction(A_RINGDOWN_ACTION_OPERATOR);
  rna->put_Enable(VARIANT_FALSE);
  A_EXT_RINGDOWN_ACTION action{};
  VARIANT_BOOL on = VARIANT_TRUE;
  rna->get_RingDownAction(&action);
  rna->get_Enable(&on);
  EXPECT_EQ(action, A_RINGDOWN_ACTION_INV);
  EXPECT_EQ(on, VARIANT_FALSE);
  // Re-enabling does not restore the earlier operator action; the action reads as voice mail.
  rna->put_Enable(VARIANT_TRUE);
  rna->get_RingDownAction(&action);
  EXPECT_EQ(action, A_RINGDOWN_ACTION_VM);
  // An auto attendant of 0 is refused for ring-no-answer but accepted for busy handling.
  EXPECT_EQ(rna->put_AutoAttendant(0), E_INVALIDARG);
  EXPECT_EQ(Make<CAExtBusyHandling>()->put_AutoAttendant(0), S_OK);

  auto restrict = Make<CAExtCallRestrict>();
  // The rows cover prefix indices 1..6, digits only, and at most 10 characters. An 11-digit text,
  // a letter, index 0 or index 7 gives E_INVALIDARG. An empty text is accepted.
  const struct {
    LONG index;
    const char16_t* text;
    HRESULT hr;
  } prefixes[] = {{1, u"0123456789", S_OK}, {1, u"12a", E_INVALIDARG}, {1, u"01234567890", E_INVALIDARG},
                  {7, u"1", E_INVALIDARG},  {0, u"1", E_INVALIDARG},   {6, u"", S_OK}};
  for (const auto& p : prefixes) EXPECT_EQ(restrict->put_PrefixAllowed(p.index, Bstr(p.text).Get()), p.hr) << p.index;
  BSTR b = nullptr;
  EXPECT_EQ(restrict->get_PrefixAllowed(1, &b), S_OK);
  EXPECT_EQ(Text(b), "0123456789") << "a refused text leaves the prefix as it was";

  auto target = Make<CAONATarget>();
  // Out-of-range inputs are bounded rather than refused. Type 5 reads back as A_ONA_TARGET_TRUNK,
  // and a ring count of 0x1FF keeps only its low byte, 0xFF.
  target->put_TargetType(static_cast<A_ONA_TARGET_TYPE>(5));
  target->put_NumOfRing(0x1FF);
  A_ONA_TARGET_TYPE type{};
  LONG rings = 0;
  target->get_TargetType(&type);
  target->get_NumOfRing(&rings);
  EXPECT_EQ(type, A_ONA_TARGET_TRUNK);
  EXPECT_EQ(rings, 0xFF);

  // Key 24 and key flags 0..9 share bytes: the last write holds for both views.
  auto phone = Make<CAExtIPPhone>();
  // Writing key action 24 shows up as key flag 0, and writing flag 0 shows up as key 24.
  phone->put_KeyAction(24, A_IPKEY_FEATURE);
  LONG flag = 0;
  phone->get_KeyFlag(0, &flag);
  EXPECT_EQ(flag, A_IPKEY_FEATURE);
  phone->put_KeyFlag(0, 9);
  A_IPKEYACTION_TYPE key{};
  phone->get_KeyAction(24, &key);
  EXPECT_EQ(key, 9);
  // Key index 25 and flag index -1 fall outside their ranges and are refused with E_INVALIDARG.
  EXPECT_EQ(phone->put_KeyData(25, Bstr(u"x").Get()), E_INVALIDARG);
  EXPECT_EQ(phone->get_KeyFlag(-1, &flag), E_INVALIDARG);

  auto feature = Make<CAExtFeature>();
  VARIANT_BOOL intercom = VARIANT_TRUE;
  // The put reports success but stores nothing.
  EXPECT_EQ(feature->put_InterCom(VARIANT_TRUE), S_OK);
  feature->get_InterCom(&intercom);
  EXPECT_EQ(intercom, VARIANT_FALSE) << "InterCom cannot be set";
}

TEST(ExtensionSnapshots, OnaSchedulesAndTargetsByIndex) {
  auto ona = Make<CAExtONA>();
  ComPtr<IASchedule> s;
  // Schedule indices 0 and 5 are refused; index 4 is accepted below.
  EXPECT_EQ(ona->GetSchedule(0, s.GetAddressOf()), E_FAIL);
  EXPECT_EQ(ona->GetSchedule(5, s.GetAddressOf()), E_FAIL);
  // A null schedule or target gives E_POINTER, not an index error.
  EXPECT_EQ(ona->SetSchedule(1, nullptr), E_POINTER);
  EXPECT_EQ(ona->SetONATarget(1, nullptr), E_POINTER);
  // Index 11 is refused with E_FAIL, and no output pointer is needed to see that.
  EXPECT_EQ(ona->get_AllowedNumber(11, nullptr), E_FAIL);
  auto schedule = Make<CASchedule>();
  schedule->put_FromHour(9);
  schedule->put_ToMinute(33);
  ASSERT_EQ(ona->SetSchedule(4, schedule.Get()), S_OK);
  ASSERT_EQ(ona->GetSchedule(4, s.GetAddressOf()), S_OK);
  LONG hour = 0, minute = 0;
  s->get_FromHour(&hour);
  s->get_ToMinute(&minute);
  // The schedule read back carries the minute rounding: FromHour 9 and ToMinute 33 (stored as 30)
  // give 9 * 100 + 30 = 930.
  EXPECT_EQ(hour * 100 + minute, 930);
  auto target = Make<CAONATarget>();
  // The 24-digit number comes back as its first 20 digits.
  target->put_TargetNumber(Bstr(u"012345678901234567890123").Get());
  target->put_NumOfRing(3);
  ASSERT_EQ(ona->SetONATarget(2, target.Get()), S_OK);
  ComPtr<IAONATarget> t;
  ASSERT_EQ(ona->GetONATarget(2, t.GetAddressOf()), S_OK);
  BSTR b = nullptr;
  LONG rings = 0;
  t->get_TargetNumber(&b);
  t->get_NumOfRing(&rings);
  EXPECT_EQ(Text(b), "01234567890123456789");
  EXPECT_EQ(rings, 3);
}

// ---------------------------------------------------------------------------------------------
// System snapshots

TEST(SystemSnapshots, ListsTablesAndTextFields) {
  auto plan = Make<CASysNumberPlan>();
  A_SYS_NUMBER_PLAN_ACTION a{};
  plan->get_Entry(A_DIGIT_5, &a);
  // Every digit of a fresh number plan reads A_UNKNOWN.
  EXPECT_EQ(a, A_UNKNOWN) << "a new plan";
  plan->put_Entry(A_DIGIT_POUND, A_NUMBER_PLAN_OPERATOR);
  // The value 12 is not stored as a digit: both the put and a later get leave A_UNKNOWN.
  plan->put_Entry(static_cast<A_SYS_NUMBER_PLAN_DIGIT>(12), A_NUMBER_PLAN_TRUNK);
  plan->get_Entry(A_DIGIT_POUND, &a);
  EXPECT_EQ(a, A_NUMBER_PLAN_OPERATOR);
  plan->get_Entry(static_cast<A_SYS_NUMBER_PLAN_DIGIT>(12), &a);
  EXPECT_EQ(a, A_UNKNOWN);

  // A text longer than its field is cut to the field less one byte, never inside a character.
  auto op = Make<CASysOperator>();
  // Seventeen two-byte UTF-8 characters, 34 bytes, overflow the number field. The cut text must be
  // non-empty and a prefix of the whole, ending between characters.
  const std::u16string accented(17, u'\u00e9');
  op->put_Number(Bstr(accented).Get());
  BSTR b = nullptr;
  op->get_Number(&b);
  const std::string back = Text(b);
  // The same text converted without any field limit, used as the reference for the prefix check.
  const std::string whole = platform::com::BstrToUtf8(Bstr(accented).Get());
  EXPECT_FALSE(back.empty());
  EXPECT_EQ(whole.compare(0, back.size(), back), 0) << "a whole-character prefix";

  auto acc = Make<CASysACC>();
  // A 100-character name is held to 63 characters.
  acc->Add(Bstr(std::u16string(100, u'n')).Get(), Bstr(u"1").Get());
  acc->Add(Bstr(u"b").Get(), Bstr(u"2").Get());
  acc->Add(Bstr(u"c").Get(), Bstr(u"3").Get());
  EXPECT_EQ(acc->get_AccName(0, &b), S_OK);
  EXPECT_EQ(Text(b).size(), 63u);
  // Removing index 7 from a three-entry list still answers S_OK. Removing 0 then shifts "b"/"2" to
  // the front.
  EXPECT_EQ(acc->Remove(7), S_OK);
  EXPECT_EQ(acc->Remove(0), S_OK);
  EXPECT_EQ(acc->get_AccCode(0, &b), S_OK);
  EXPECT_EQ(Text(b), "2");
  // Two entries remain, indices 0 and 1, so index 2 is refused.
  EXPECT_EQ(acc->put_AccCode(2, Bstr(u"x").Get()), E_INVALIDARG);
  // Remove(-1) empties the whole list, so the count drops to 0.
  EXPECT_EQ(acc->Remove(-1), S_OK);
  LONG n = -1;
  acc->get_Count(&n);
  EXPECT_EQ(n, 0);

  auto speed = Make<CASysSpeedDial>();
  // Speed-dial index 59 is accepted and 60 is refused.
  speed->put_SpeedDial(59, Bstr(u"123").Get());
  speed->put_SpeedDialName(59, Bstr(u"Desk").Get());
  EXPECT_EQ(speed->put_SpeedDial(60, Bstr(u"1").Get()), E_FAIL);
  // Clear sets the count to 0 but keeps the names, as the read of entry 59 shows.
  speed->Clear();
  speed->get_Count(&n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(speed->get_SpeedDialName(59, &b), S_OK);
  EXPECT_EQ(Text(b), "Desk") << "Clear empties the numbers only";

  auto aa = Make<CASysAAMenuName>();
  aa->put_Name(3, Bstr(u"Sales").Get());
  aa->Clear();
  // After Clear, a menu name read answers 1 instead of S_OK.
  EXPECT_EQ(aa->get_Name(3, &b), 1);
}

TEST(SystemSnapshots, ChangeEventTypesMapToTheObsoleteConfigType) {
  // Each row maps one change-event type to the config type each event class reports, or E_FAIL.
  // For example, 2048 gives 6 from the system event and 9 from the extension event, 16 is refused
  // by the system event only, and 3 is refused by both.
  const struct {
    int32_t type;
    HRESULT sysHr;
    LONG sys;
    HRESULT extHr;
    LONG ext;
  } rows[] = {
      {0, S_OK, 0, S_OK, 0},      {128, S_OK, 0, E_FAIL, 0},  {4, S_OK, 3, S_OK, 3},      {16, E_FAIL, 0, S_OK, 5},
      {2048, S_OK, 6, S_OK, 9},   {4096, S_OK, 7, E_FAIL, 0}, {0x4000, E_FAIL, 0, S_OK, 8},
      {0x20000000, E_FAIL, 0, S_OK, 10}, {3, E_FAIL, 0, E_FAIL, 0},
  };
  for (const auto& r : rows) {
    ConfigChangeFields f;
    f.type = r.type;
    // Value 1 for every nonzero type and 0 for type 0, so Enable is checked both true and false.
    f.value = r.type == 0 ? 0 : 1;
    auto sys = Make<CASysConfigEvent>();
    auto ext = Make<CAExtConfigEvent>();
    sys->Set(f);
    ext->Set(f);
    LONG s = -1, e = -1;
    EXPECT_EQ(sys->get_configType(&s), r.sysHr) << r.type;
    EXPECT_EQ(ext->get_configType(&e), r.extHr) << r.type;
    // The mapped value is compared only where the getter succeeds; a refused type leaves the
    // output unchecked.
    if (r.sysHr == S_OK) {
      EXPECT_EQ(s, r.sys) << r.type;
    }
    if (r.extHr == S_OK) {
      EXPECT_EQ(e, r.ext) << r.type;
    }
    VARIANT_BOOL enable = VARIANT_FALSE;
    sys->get_Enable(&enable);
    EXPECT_EQ(enable == VARIANT_TRUE, f.value > 0);
  }
  BSTR b = nullptr;
  // A fresh system event reports its number as an empty string with S_OK.
  EXPECT_EQ(Make<CASysConfigEvent>()->get_Number(&b), S_OK);
  EXPECT_EQ(Text(b), "");
}

// ---------------------------------------------------------------------------------------------
// Queue event, remote extensions, extra call information

TEST(QueueObjects, EventGettersAndLists) {
  auto e = Make<CQueueEvent>();
  QueueFields f;
  f.type = A_QUEUE_EVENT_DIGIT;
  f.digit = "5";
  f.callerId = "5551234";
  e->Set(f);
  // The type is preset to VT_I4, so the test can see get_Time reset it to VT_EMPTY.
  VARIANT t;
  t.vt = VT_I4;
  EXPECT_EQ(e->get_Time(&t), S_OK);
  EXPECT_EQ(t.vt, VT_EMPTY);
  // A null output gives E_POINTER for Time but E_INVALIDARG for Type, callerID and Digit.
  EXPECT_EQ(e->get_Time(nullptr), E_POINTER);
  EXPECT_EQ(e->get_Type(nullptr), E_INVALIDARG);
  EXPECT_EQ(e->get_callerID(nullptr), E_INVALIDARG);
  EXPECT_EQ(e->get_Digit(nullptr), E_INVALIDARG);
  BSTR b = nullptr;
  EXPECT_EQ(e->get_Digit(&b), S_OK);
  EXPECT_EQ(Text(b), "5");
  EXPECT_EQ(e->get_callerID(&b), S_OK);
  EXPECT_EQ(Text(b), "5551234");

  RemoteExtRecord r;
  std::memset(&r, 0x41, sizeof r);  // texts with no terminator anywhere
  // With Flags set to 2, DND reads false and forwarding reads true.
  r.Flags = 2;
  r.DialByName = 0;
  r.State = 39;
  auto list = Make<CRemoteExt>();
  // The list holds one record, so index 1 is refused below.
  list->Set({r});
  VARIANT_BOOL dnd = VARIANT_TRUE, forwarding = VARIANT_FALSE;
  EXPECT_EQ(list->get_DND(0, &dnd), S_OK);
  EXPECT_EQ(list->get_Forwarding(0, &forwarding), S_OK);
  EXPECT_EQ(dnd, VARIANT_FALSE);
  EXPECT_EQ(forwarding, VARIANT_TRUE);
  EXPECT_EQ(list->get_ExtNum(0, &b), S_OK);
  EXPECT_EQ(Text(b), std::string(12, 'A')) << "held to its field";
  EXPECT_EQ(list->get_ExtNum(1, &b), E_INVALIDARG);
  EXPECT_EQ(list->get_ExtNum(0, nullptr), E_POINTER);
  A_LINE_STATE state{};
  EXPECT_EQ(list->get_State(0, &state), S_OK);
  EXPECT_EQ(state, 39);

  ExtraCallInfoRecord x;
  // Every byte of the record is filled, so no text field ends inside it. UserData then reads back
  // held to its 128-byte field.
  std::memset(&x, 0x42, sizeof x);
  x.hSession = 9001;
  auto info = Make<CAExtraCallInfo>();
  info->Set(x);
  LONG session = 0;
  EXPECT_EQ(info->get_hSession(&session), S_OK);
  EXPECT_EQ(session, 9001);
  EXPECT_EQ(info->get_UserData(&b), S_OK);
  EXPECT_EQ(Text(b).size(), 128u);
}

TEST(QueueObjects, SkipResponseTestTable) {
  const struct {
    bool on;
    int32_t code;
    bool skipped;
  } rows[] = {{true, 1050, false}, {true, 1051, true},  {true, 1063, true},  {true, 1151, false},
              {false, 1050, false}, {false, 1051, false}, {false, 1063, false}, {false, 1151, false}};
  // With the switch on, 1051 and 1063 are skipped and 1050 and 1151 are not. With it off, no code
  // is skipped.
  for (const auto& r : rows) {
    SetSkipResponseSwitch(r.on);
    EXPECT_EQ(IsSkippedApcResponse(r.code), r.skipped) << r.on << " " << r.code;
  }
  // The switch is global, so it is turned off again for the tests that follow.
  SetSkipResponseSwitch(false);
}

TEST(QueueObjects, CallerIdObjectCountsReferencesFromTwoThreads) {
  auto cid = Make<CAExtCID>();
  // A raw pointer that holds no reference of its own. cid keeps the object alive for the threads.
  IUnknown* p = cid->GetUnknown();
  std::vector<std::thread> threads;
  // Two threads each do 20000 AddRef/Release pairs at the same time. Any lost update would leave
  // the count away from the single reference cid holds.
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([p] {
      for (int i = 0; i < 20000; ++i) {
        p->AddRef();
        p->Release();
      }
    });
  for (auto& t : threads) t.join();
  // The count is back to cid's one reference, so AddRef returns 2 and Release returns 1.
  EXPECT_EQ(p->AddRef(), 2u);
  EXPECT_EQ(p->Release(), 1u);
}

}  // namespace
