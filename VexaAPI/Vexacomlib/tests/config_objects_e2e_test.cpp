// The configuration service objects, the queue manager and the objects they hand out, against the
// simulated PBX: system kinds read from crafted blocks (hostile counts included), every extension
// kind read, changed and saved byte for byte, the queue records on the wire, and the whole road
// by name as a script host walks it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "access.h"
#include "config/ext_config.h"
#include "config/sys_config.h"
#include "objects/queue_objects.h"
#include "platform/com/automation.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "platform/win/debug_output.h"
#include "session/session.h"
#include "sim_pbx.h"
#include "temp_registry.h"
#include "trace.h"

namespace {

using namespace vexacom;
using linksim::LinkSimServer;
using linksim::SimLine;
using linksim::SimParam;
using linksim::SimPbx;
using linksim::SimRecord;
using platform::com::Bstr;
using platform::com::ComPtr;
using platform::com::Variant;

// The HRESULT the objects give for a bad response.
constexpr HRESULT kBad = static_cast<HRESULT>(0x8004A003u);

// A record of `size` zero bytes written field by field.
struct Rec {
  std::vector<uint8_t> b;
  explicit Rec(size_t size) : b(size, 0) {}
  // Writes the four bytes of v at offset at, in host byte order; each setter returns the record so
  // writes chain.
  Rec& I(size_t at, int32_t v) {
    std::memcpy(b.data() + at, &v, 4);
    return *this;
  }
  Rec& U8(size_t at, uint8_t v) {
    b[at] = v;
    return *this;
  }
  // Writes the text without a terminator; the zero-filled record supplies one when a zero byte
  // follows.
  Rec& T(size_t at, const std::string& text) {
    std::memcpy(b.data() + at, text.data(), text.size());
    return *this;
  }
};
// Prefixes the record with an 8-byte header holding the int 4 and the record size, so a 31-byte
// record becomes 39 bytes starting 4, 31. Saves and queue commands carry their records in this
// form.
std::vector<uint8_t> Block(const std::vector<uint8_t>& record) {
  Rec head(8);
  head.I(0, 4).I(4, static_cast<int32_t>(record.size()));
  head.b.insert(head.b.end(), record.begin(), record.end());
  return head.b;
}

// Takes ownership of the BSTR and frees it after converting.
std::string Text(BSTR b) {
  std::string s = platform::com::BstrToUtf8(b);
  SysFreeString(b);
  return s;
}

class ConfigObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallConfigurationObjects();
    InstallQueueObjects();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    timing_.responseWaitMs = 1500;
    timing_.heartbeatMs = 600000;
    timing_.connectSettleMs = 0;
    SetSessionTiming(&timing_);
    ASSERT_NE(server_.Start(), 0);
    for (const auto& [pad, number] : {std::pair{100, "100"}, {101, "101"}}) {
      SimLine l;
      l.pad = pad;
      l.number = number;
      pbx_.AddLine(l);
    }
    pbx_.SetSystem(1, 0);
    ASSERT_EQ(platform::com::CreateObject(&access_), S_OK);
    ASSERT_EQ(access_->Connect(Bstr(u"127.0.0.1").Get()), S_OK);
    ASSERT_EQ(access_->put_Port(server_.Port()), S_OK);
    ASSERT_EQ(access_->Logon(Bstr(u"100").Get(), Bstr(u"").Get(), A_LOGON_TYPE_EXT, session_.GetAddressOf()), S_OK);
    // The session's implementation object, needed to make event objects directly.
    s_ = static_cast<CASession*>(session_.Get());
    ASSERT_TRUE(server_.WaitForCommand(1024, 3000));
  }
  // Releases in the reverse order of SetUp and restores the default timing.
  void TearDown() override {
    if (session_) session_->Dispose();
    session_.Reset();
    access_.Reset();
    server_.Stop();
    SetSessionTiming(nullptr);
    CoUninitialize();
  }
  // A failure is reported, but the empty pointer is still returned; callers that need the object
  // assert on it.
  template <class I>
  ComPtr<I> Service(A_SERVICE_TYPE type) {
    ComPtr<IDispatch> d;
    EXPECT_EQ(session_->GetServiceObj(type, d.GetAddressOf()), S_OK);
    ComPtr<I> typed;
    if (d) {
      EXPECT_EQ(d.As(&typed), S_OK);
    }
    return typed;
  }
  template <class I>
  ComPtr<I> SysObject(A_SYSCFG_TYPE type, HRESULT want = S_OK) {
    ComPtr<IDispatch> d;
    EXPECT_EQ(Service<IASysConfig>(A_SERVICE_SYSCFG)->GetSysCfgObj(type, d.GetAddressOf()), want) << type;
    ComPtr<I> typed;
    if (d) {
      EXPECT_EQ(d.As(&typed), S_OK);
    }
    return typed;
  }
  // The next command of this code not yet looked at, with its two parameters' bytes.
  SimRecord Next(int32_t code) {
    SimRecord r;
    EXPECT_TRUE(server_.WaitForCommand(code, 3000, &r)) << code;
    if (r.params.size() < 2) r.params.resize(2);
    return r;
  }
  // Counts every command of this code seen so far, including ones already checked.
  size_t Sent(int32_t code) {
    size_t n = 0;
    for (const SimRecord& r : server_.Commands()) n += r.code == code;
    return n;
  }

  vxtest::TempRegistry registry_;
  SessionTiming timing_;
  LinkSimServer server_;
  // Built from server_, which is declared first and so constructed first.
  SimPbx pbx_{server_};
  ComPtr<platform::com::ComObject<CAAccess>> access_;
  ComPtr<IASession> session_;
  CASession* s_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// System kinds

TEST_F(ConfigObjects, SystemKindsReadFromTheirBlocks) {
  // Number plan: "*" in entry 14; entry 12 is not reachable.
  Rec plan(80);
  // The plan block is 16 entries of 5 bytes: a digit byte, then an int action. All entries start
  // as zero and -1, then entries 14 and 3 get their digit and action. Entry 12, left at -1, reads
  // as A_UNKNOWN.
  for (int e = 0; e < 16; ++e) plan.U8(5 * e, 0).I(5 * e + 1, -1);
  plan.U8(5 * 14, '*').I(5 * 14 + 1, A_NUMBER_PLAN_FEATURE).U8(5 * 3, '3').I(5 * 3 + 1, A_NUMBER_PLAN_TRUNK);
  pbx_.SetSysConfig(1, {plan.b});
  auto np = SysObject<IASysNumberPlan>(A_SYSCFG_TYPE_NUMBERPLAN);
  ASSERT_TRUE(np);
  A_SYS_NUMBER_PLAN_ACTION a{};
  EXPECT_EQ(np->get_Entry(A_DIGIT_AST, &a), S_OK);
  EXPECT_EQ(a, A_NUMBER_PLAN_FEATURE);
  EXPECT_EQ(np->get_Entry(A_DIGIT_3, &a), S_OK);
  EXPECT_EQ(a, A_NUMBER_PLAN_TRUNK);
  EXPECT_EQ(np->get_Entry(static_cast<A_SYS_NUMBER_PLAN_DIGIT>(12), &a), S_OK);
  EXPECT_EQ(a, A_UNKNOWN);

  // SQL servers: a count of 5 gives 3.
  Rec sql(4 + 3 * 422);
  // A four-byte count, then 422-byte entries with the name at 0, the port at 384 and the enable
  // byte at 389. The block fits 3 entries, so the count of 5 reads as 3 and index 3 is refused.
  sql.I(0, 5).T(4, "db1").I(4 + 384, 1433).U8(4 + 389, 1).T(4 + 2 * 422, "db3");
  pbx_.SetSysConfig(128, {sql.b});
  auto sq = SysObject<IASysSQLServer>(A_SYSCFG_TYPE_SQLSERVER);
  LONG n = 0, port = 0, enable = 0;
  EXPECT_EQ(sq->get_Count(&n), S_OK);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(sq->get_Port(0, &port), S_OK);
  EXPECT_EQ(sq->get_Enable(0, &enable), S_OK);
  // 1433 * 10 + 1 checks port and enable in one comparison.
  EXPECT_EQ(port * 10 + enable, 14331);
  BSTR b = nullptr;
  EXPECT_EQ(sq->get_ServerName(2, &b), S_OK);
  EXPECT_EQ(Text(b), "db3");
  EXPECT_EQ(sq->get_ServerName(3, &b), E_FAIL);

  // Account codes: a count beyond the block is held to the entries it carries.
  Rec acc(8 + 2 * 84);
  // An 8-byte head with the count 1000, then 84-byte entries with the name at 0 and the code at
  // 64. Two entries fit, so the count reads 2.
  acc.I(0, 1000).T(8, "sales").T(8 + 64, "11").T(8 + 84, "support").T(8 + 84 + 64, "22");
  pbx_.SetSysConfig(512, {acc.b});
  auto ac = SysObject<IASysACC>(A_SYSCFG_TYPE_ACC);
  EXPECT_EQ(ac->get_Count(&n), S_OK);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(ac->get_AccCode(1, &b), S_OK);
  EXPECT_EQ(Text(b), "22");
  EXPECT_EQ(ac->get_AccName(2, &b), E_INVALIDARG);

  // Overhead paging: only ids followed by a space count; a text without its zero stays inside
  // the block.
  const struct {
    std::string text;
    std::vector<int32_t> ids;
  } paging[] = {{"12 34 ", {12, 34}}, {"12 34", {12}}, {std::string(200, '7'), {}}};
  // The text area is at least 128 bytes. "12 34" yields only 12 because 34 lacks its trailing
  // space. 200 sevens fill the block to its end with no zero byte or space, so no id is read and
  // the read must stop at the block's end.
  for (const auto& row : paging) {
    Rec p(4 + std::max<size_t>(128, row.text.size()));
    p.T(4, row.text);
    pbx_.SetSysConfig(1024, {p.b});
    auto pg = SysObject<IASysOverheadPaging>(A_SYSCFG_TYPE_OVERHEADPAGING);
    ASSERT_TRUE(pg);
    EXPECT_EQ(pg->get_Count(&n), S_OK);
    ASSERT_EQ(n, static_cast<LONG>(row.ids.size())) << row.text;
    for (size_t i = 0; i < row.ids.size(); ++i) {
      LONG id = 0;
      EXPECT_EQ(pg->get_PagingID(static_cast<LONG>(i), &id), S_OK);
      EXPECT_EQ(id, row.ids[i]);
    }
  }

  // Parked lines: a count beyond the 100 entries is held to them.
  Rec park(12704);
  park.I(0, 5000).I(4 + 99 * 127, 42).I(4 + 99 * 127 + 4, 1).T(4 + 99 * 127 + 52, "5551212");
  pbx_.SetSysConfig(8192, {park.b});
  auto lp = SysObject<IASysLinePark>(A_SYSCFG_TYPE_LINEPARK);
  EXPECT_EQ(lp->get_Count(&n), S_OK);
  EXPECT_EQ(n, 100);
  LONG pad = 0;
  VARIANT_BOOL parked = VARIANT_FALSE;
  EXPECT_EQ(lp->get_LineNum(99, &pad), S_OK);
  EXPECT_EQ(lp->get_IsCallParked(99, &parked), S_OK);
  EXPECT_EQ(pad, 42);
  EXPECT_EQ(parked, VARIANT_TRUE);
  EXPECT_EQ(lp->get_callerID(99, &b), S_OK);
  EXPECT_EQ(Text(b), "5551212");
  EXPECT_EQ(lp->get_LineNum(100, &pad), E_INVALIDARG);

  // Activities, operator and dial method.
  Rec act(297);
  // Entries are 33 bytes, so 297 bytes hold entries 0 to 8; "Meeting" at 8 * 33 is the last, and 9
  // is refused.
  act.T(0, "Lunch").T(8 * 33, "Meeting");
  pbx_.SetSysConfig(2048, {act.b});
  auto at = SysObject<IAActivityTable>(A_SYSCFG_TYPE_ACTIVITY);
  EXPECT_EQ(at->get_Activity(8, &b), S_OK);
  EXPECT_EQ(Text(b), "Meeting");
  EXPECT_EQ(at->get_Activity(9, &b), E_INVALIDARG);
  pbx_.SetSysConfig(2, {Rec(17).T(0, "0").b});
  auto op = SysObject<IASysOperator>(A_SYSCFG_TYPE_OPERATOR);
  EXPECT_EQ(op->get_Number(&b), S_OK);
  EXPECT_EQ(Text(b), "0");
  // In the dial method block, the country code is the byte at 17 and the second emergency number
  // sits at 39.
  pbx_.SetSysConfig(8, {Rec(81).T(0, "021").T(7, "0").T(12, "00").U8(17, 86).T(39, "119").b});
  auto dm = SysObject<IASysDialMethod>(A_SYSCFG_TYPE_DIALMETHOD);
  LONG country = 0;
  EXPECT_EQ(dm->get_CountryCode(&country), S_OK);
  EXPECT_EQ(country, 86);
  EXPECT_EQ(dm->get_EmergencyNumber2(&b), S_OK);
  EXPECT_EQ(Text(b), "119");
  EXPECT_EQ(dm->OCR(Bstr(u"95551234").Get(), &b), S_OK);
  EXPECT_EQ(Text(b), "OCR:95551234") << "the routing query goes to the server";

  // Short blocks are bad responses and make nothing.
  pbx_.SetSysConfig(1, {Rec(79).b});
  EXPECT_FALSE(SysObject<IASysNumberPlan>(A_SYSCFG_TYPE_NUMBERPLAN, kBad));
  pbx_.SetSysConfig(512, {Rec(91).b});
  EXPECT_FALSE(SysObject<IASysACC>(A_SYSCFG_TYPE_ACC, kBad));
}

// Unknown types and null pointers are refused before any command goes out, and out pointers are
// cleared. SetSysCfgObj on the operator kind answers S_OK yet sends nothing, so the command count
// must not move.
TEST_F(ConfigObjects, SystemRefusalsSendNothing) {
  auto sys = Service<IASysConfig>(A_SERVICE_SYSCFG);
  const size_t before = server_.Commands().size();
  // Starts non-null so the clearing shows.
  IDispatch* out = reinterpret_cast<IDispatch*>(1);
  for (int32_t type : {12, 13, -1, 256, 0x4000}) {
    EXPECT_EQ(sys->GetSysCfgObj(static_cast<A_SYSCFG_TYPE>(type), &out), E_FAIL) << type;
    EXPECT_EQ(out, nullptr);
  }
  EXPECT_EQ(sys->GetSysCfgObj(A_SYSCFG_TYPE_OPERATOR, nullptr), E_POINTER);
  EXPECT_EQ(sys->SetSysCfgObj(A_SYSCFG_TYPE_OPERATOR, sys.Get()), S_OK);
  EXPECT_EQ(sys->SetSysCfgObj(A_SYSCFG_TYPE_OPERATOR, nullptr), E_POINTER);
  EXPECT_EQ(server_.Commands().size(), before);

  // A service object kept past the session's Dispose answers E_FAIL without sending.
  auto queue = Service<IQueueManager>(A_SERVICE_QUEUE);
  ASSERT_EQ(session_->Dispose(), S_OK);
  EXPECT_EQ(sys->GetSysCfgObj(A_SYSCFG_TYPE_OPERATOR, &out), E_FAIL);
  EXPECT_EQ(queue->Stop(1, 2, 3), E_FAIL);
}

TEST_F(ConfigObjects, SpeedDialsSkipIndexesOutOfRangeAndClampTheirCount) {
  // Builds a 1144-byte speed-dial block: a count, 24-byte entries with the code at 0 and the
  // number at 3, and names at 484 + 33 * i. The three blocks read together. The first's count of 3
  // keeps codes 5 and 7 and skips 75. The second's count of 1000 yields its one entry, 59. The
  // third's count of -4 yields nothing. The object therefore holds 3.
  auto block = [](int32_t count, std::vector<std::pair<std::string, std::string>> entries) {
    Rec r(1144);
    r.I(0, count);
    for (size_t i = 0; i < entries.size(); ++i)
      r.T(4 + 24 * i, entries[i].first).T(4 + 24 * i + 3, entries[i].second).T(484 + 33 * i, "n" + entries[i].first);
    return r.b;
  };
  pbx_.SetSysConfig(16, {block(3, {{"5", "100"}, {"75", "999"}, {"7", "107"}})});
  pbx_.SetSysConfig(32, {block(1000, {{"59", "159"}})});
  pbx_.SetSysConfig(64, {block(-4, {{"1", "no"}})});
  auto sd = SysObject<IASysSpeedDial>(A_SYSCFG_TYPE_SPEEDDIAL);
  ASSERT_TRUE(sd);
  LONG n = 0;
  EXPECT_EQ(sd->get_Count(&n), S_OK);
  EXPECT_EQ(n, 3);
  BSTR b = nullptr;
  EXPECT_EQ(sd->get_SpeedDial(7, &b), S_OK);
  EXPECT_EQ(Text(b), "107") << "the entry after the skipped one is stored";
  EXPECT_EQ(sd->get_SpeedDialName(59, &b), S_OK);
  EXPECT_EQ(Text(b), "n59");
  // No entry is stored for 60, so the read fails.
  EXPECT_EQ(sd->get_SpeedDial(60, &b), E_FAIL);
}

TEST_F(ConfigObjects, AAMenuNamesOverASeries) {
  // Two blocks of a series, each a count and an int at 4, then 36-byte entries of an int at 0 and
  // a name at 4. A name asked by index n is stored under n - 1: 0 gives 1 "Main", 254 gives 255
  // "Last" and 4 gives 5 "Five".
  Rec first(8 + 2 * 36), last(8 + 36);
  first.I(0, 2).I(4, 0).I(8, 0).T(12, "Main").I(44, 254).T(48, "Last");
  last.I(0, 1).I(4, 1).I(8, 4).T(12, "Five");
  pbx_.SetSysConfig(4, {first.b, last.b});
  auto aa = SysObject<IASysAAMenuName>(A_SYSCFG_TYPE_AAMENUNAMES);
  ASSERT_TRUE(aa);
  BSTR b = nullptr;
  for (const auto& [index, name] : {std::pair{1, "Main"}, {255, "Last"}, {5, "Five"}}) {
    EXPECT_EQ(aa->get_Name(index, &b), S_OK) << index;
    EXPECT_EQ(Text(b), name);
  }
  b = reinterpret_cast<BSTR>(1);
  // A valid index never set returns 1 with a null name; 0 and 256 fall outside 1 to 255 and fail.
  EXPECT_EQ(aa->get_Name(2, &b), 1) << "never set";
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(aa->get_Name(0, &b), E_FAIL);
  EXPECT_EQ(aa->get_Name(256, &b), E_FAIL);

  // A count beyond the block is a bad response.
  pbx_.SetSysConfig(4, {Rec(8).I(0, 3).I(4, 1).b});
  EXPECT_FALSE(SysObject<IASysAAMenuName>(A_SYSCFG_TYPE_AAMENUNAMES, kBad));
}

TEST_F(ConfigObjects, DistributionListsAreTheVoiceMailListObject) {
  std::vector<uint8_t> one(kDistributionListSize, 0);
  one[0] = 'a';
  // The list command 1034 is answered with an int count of 1 and one list-sized block.
  pbx_.QueueAnswers(1034, {{0, {SimParam::Int(1, 1), SimParam::Block(2, 2, one)}}});
  auto lists = SysObject<IADistributeList>(A_SYSCFG_TYPE_VMDLIST);
  ASSERT_TRUE(lists);
  LONG n = 0;
  EXPECT_EQ(lists->get_Count(&n), S_OK);
  EXPECT_EQ(n, 1);
}

TEST_F(ConfigObjects, ReasonCodesAndChangeEvents) {
  // 1304 is 4 + 20 * 65: a required flag, then 20 entries of 65 bytes. The count is 20 however
  // many are filled, and 20 * 10 + 1 = 201 checks count and flag together.
  Rec reasons(1304);
  reasons.I(0, 1).T(4 + 19 * 65, "Break");
  pbx_.QueueAnswers(1037, {{0, {SimParam::Block(1, 2, reasons.b)}}});
  auto rc = SysObject<IASysReasonCodeTable>(A_SYSCFG_TYPE_REASONCODETABLE);
  ASSERT_TRUE(rc);
  LONG n = 0;
  VARIANT_BOOL required = VARIANT_FALSE;
  BSTR b = nullptr;
  EXPECT_EQ(rc->get_Count(&n), S_OK);
  EXPECT_EQ(rc->get_Required(&required), S_OK);
  EXPECT_EQ(n * 10 + (required == VARIANT_TRUE), 201);
  EXPECT_EQ(rc->get_ReasonCode(19, &b), S_OK);
  EXPECT_EQ(Text(b), "Break");
  EXPECT_EQ(rc->get_ReasonCode(20, &b), E_INVALIDARG);

  // The session's change notifications make the two event objects.
  const auto make = EventObjectMaker<ConfigChangeFields>::Get();
  ASSERT_NE(make, nullptr);
  ConfigChangeFields f;
  f.type = 2048;
  f.value = 1;
  f.pad = 101;
  f.number = "205";
  f.system = true;
  ComPtr<IDispatch> d;
  ASSERT_EQ(make(*s_, f, d.GetAddressOf()), S_OK);
  ComPtr<IASysConfigEvent> se;
  ASSERT_EQ(d.As(&se), S_OK);
  LONG type = 0;
  EXPECT_EQ(se->get_configType(&type), S_OK);
  EXPECT_EQ(type, 6);
  EXPECT_EQ(se->get_Number(&b), S_OK);
  EXPECT_EQ(Text(b), "205");
  f.system = false;
  d.Reset();
  ASSERT_EQ(make(*s_, f, d.GetAddressOf()), S_OK);
  ComPtr<IAExtConfigEvent> ee;
  ASSERT_EQ(d.As(&ee), S_OK);
  EXPECT_EQ(ee->get_configType(&type), S_OK);
  EXPECT_EQ(type, 9);
}

// ---------------------------------------------------------------------------------------------
// Extension kinds: read, change one property, save; the block sent is the record read with that
// change, and a second read answers it back unchanged.

TEST_F(ConfigObjects, EveryExtensionKindRoundTripsByteForByte) {
  // Each row gives the kind, the mask the simulator files the record under, the record read, one
  // property change and the record the save must send. Worked from the rows: DND off clears 0x2
  // from flags 0x3, leaving 0x1. An outcall window start of 58 is stored as 55 at byte 11. Allowed
  // prefix 2 lands at byte 12, one 11-byte slot after prefix 1 at byte 1. Allowed number 2 lands
  // at 80, 16 bytes after the first at 64.
  auto ext = Service<IAExtConfig>(A_SERVICE_EXTCFG);
  ASSERT_TRUE(ext);
  Rec speed(1144);
  speed.I(0, 20);
  for (int i = 0; i < 20; ++i) speed.T(4 + 24 * i, std::to_string(i));
  speed.T(4 + 24 * 3 + 3, "555").T(484 + 33 * 3, "Pizza");
  Rec ona(2052);
  ona.I(0, 1).T(4, "100").U8(37, 2).U8(38, 1).U8(39, 8).U8(40, 30).U8(41, 17).U8(42, 50).I(60, 1).T(64, "5551000");
  ona.I(320, 1).U8(324, 1).T(326, "95550000").T(500, "9").I(520, 1).I(544, 4).U8(824, 1);
  const struct Row {
    A_EXTCFG_TYPE type;
    int32_t mask;
    std::vector<uint8_t> record;
    std::function<void(IDispatch*)> change;
    std::vector<uint8_t> expected;
  } rows[] = {
      {A_EXTCFG_TYPE_BUSY, 2, Rec(31).I(0, 2).T(8, "201").U8(29, 4).U8(30, 7).b,
       [](IDispatch* d) { static_cast<IAExtBusyHandling*>(d)->put_TargetExt(Bstr(u"305").Get()); },
       Rec(31).I(0, 2).T(8, "305").U8(29, 4).U8(30, 7).b},
      {A_EXTCFG_TYPE_RNA, 4, Rec(31).I(0, 1).I(4, 3).T(8, "202").U8(29, 1).b,
       [](IDispatch* d) { static_cast<IAExtRNAHandling*>(d)->put_LinePark(9); },
       Rec(31).I(0, 1).I(4, 3).T(8, "202").U8(29, 1).U8(30, 9).b},
      {A_EXTCFG_TYPE_NUMOFRINGS, 8, Rec(4).I(0, 4).b,
       [](IDispatch* d) { static_cast<IAExtNumOfRings*>(d)->put_NumOfRings(6); }, Rec(4).I(0, 6).b},
      {A_EXTCFG_TYPE_MSGNOTIF, 16,
       Rec(107).I(0, 1).U8(4, 1).T(5, "9").U8(8, 1).U8(9, 8).U8(10, 17).U8(11, 30).U8(12, 45).U8(13, 2).U8(14, 10)
           .I(15, 50).I(19, 20).T(23, "5551234").b,
       [](IDispatch* d) { static_cast<IAExtMsgNotif*>(d)->put_OutcallWindowBeginMin(58); },
       Rec(107).I(0, 1).U8(4, 1).T(5, "9").U8(8, 1).U8(9, 8).U8(10, 17).U8(11, 55).U8(12, 45).U8(13, 2).U8(14, 10)
           .I(15, 50).I(19, 20).T(23, "5551234").b},
      {A_EXTCFG_TYPE_SPEEDDIAL, 32, speed.b,
       [](IDispatch* d) { static_cast<IAExtSpeedDial*>(d)->put_SpeedDial(19, Bstr(u"777").Get()); },
       Rec(speed).T(4 + 24 * 19 + 3, "777").b},
      {A_EXTCFG_TYPE_ONA, 64, ona.b,
       [](IDispatch* d) { static_cast<IAExtONA*>(d)->put_AllowedNumber(2, Bstr(u"5552000").Get()); },
       Rec(ona).T(80, "5552000").b},
      {A_EXTCFG_TYPE_FEATURE, 128, Rec(179).I(0, 0x3).I(4, 1).T(8, "300").U8(49, 2).b,
       [](IDispatch* d) { static_cast<IAExtFeature*>(d)->put_DND(VARIANT_FALSE); },
       Rec(179).I(0, 0x1).I(4, 1).T(8, "300").U8(49, 2).b},
      {A_EXTCFG_TYPE_OUTBOUNDWG, 512, Rec(21).I(0, 1).T(4, "600").b,
       [](IDispatch* d) { static_cast<IAExtOutBound*>(d)->put_OutgoingWorkgroup(Bstr(u"601").Get()); },
       Rec(21).I(0, 1).T(4, "601").b},
      {A_EXTCFG_TYPE_CALLRESTRICT, 4096, Rec(133).U8(0, 1).T(1, "9").T(78, "900").b,
       [](IDispatch* d) { static_cast<IAExtCallRestrict*>(d)->put_PrefixAllowed(2, Bstr(u"8").Get()); },
       Rec(133).U8(0, 1).T(1, "9").T(12, "8").T(78, "900").b},
      {A_EXTCFG_TYPE_TRANSMITTEDCID, 0x8000, Rec(264).I(0, 1).I(4, 1).T(8, "5550100").b,
       [](IDispatch* d) { static_cast<IAExtCID*>(d)->put_TransmittedCID(Bstr(u"5550199").Get()); },
       Rec(264).I(0, 1).I(4, 1).T(8, "5550199").b},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    // The save goes out as command 1023, with the mask as first parameter and the Block of the
    // changed record as second.
    pbx_.SetExtConfig(row.mask, {row.record});
    ComPtr<IDispatch> object;
    ASSERT_EQ(ext->GetExtCfgObj(row.type, object.GetAddressOf()), S_OK);
    ASSERT_TRUE(object);
    row.change(object.Get());
    ASSERT_EQ(ext->SetExtCfgObj(row.type, object.Get()), S_OK);
    SimRecord saved = Next(1023);
    EXPECT_EQ(saved.params[0].AsInt(), row.mask);
    EXPECT_EQ(saved.params[1].data, Block(row.expected));
    // The simulator keeps what was saved: read it back and save it unchanged.
    object.Reset();
    // Re-reading gives what the simulator kept, and saving it unchanged must send the same bytes.
    ASSERT_EQ(ext->GetExtCfgObj(row.type, object.GetAddressOf()), S_OK);
    ASSERT_EQ(ext->SetExtCfgObj(row.type, object.Get()), S_OK);
    EXPECT_EQ(Next(1023).params[1].data, Block(row.expected));
  }

  // The password object is made empty, and saved as {old, new}.
  ComPtr<IDispatch> pswd;
  // The 18-byte record holds the old password at 0 and the new one at 9; the 9-character new
  // password goes out as its first 8 characters.
  ASSERT_EQ(ext->GetExtCfgObj(A_EXTCFG_TYPE_PSWD, pswd.GetAddressOf()), S_OK);
  ComPtr<IAExtPswd> p;
  ASSERT_EQ(pswd.As(&p), S_OK);
  BSTR b = nullptr;
  EXPECT_EQ(p->get_OldPswd(&b), S_OK);
  EXPECT_EQ(Text(b), "");
  p->put_OldPswd(Bstr(u"1234").Get());
  p->put_NewPswd(Bstr(u"123456789").Get());
  ASSERT_EQ(ext->SetExtCfgObj(A_EXTCFG_TYPE_PSWD, pswd.Get()), S_OK);
  EXPECT_EQ(Next(1023).params[1].data, Block(Rec(18).T(0, "1234").T(9, "12345678").b));
}

// Refused saves send nothing. A save for another pad returns its own error. The IP phone kind
// fails. The personal kind is not implemented. A feature object given as busy handling has no
// matching interface.
TEST_F(ConfigObjects, ExtensionSavesRefusedAndSpecialForms) {
  auto ext = Service<IAExtConfig>(A_SERVICE_EXTCFG);
  pbx_.SetExtConfig(128, {Rec(179).I(0, 0x2).I(4, 1).T(8, "300").U8(49, 2).T(51, "a@b").b});
  ComPtr<IDispatch> feature;
  ASSERT_EQ(ext->GetExtCfgObj(A_EXTCFG_TYPE_FEATURE, feature.GetAddressOf()), S_OK);
  const size_t before = Sent(1023);
  EXPECT_EQ(ext->SetExtCfgObjEx(101, A_EXTCFG_TYPE_FEATURE, feature.Get()), static_cast<HRESULT>(0x8004ACF0u));
  EXPECT_EQ(ext->SetExtCfgObj(A_EXTCFG_TYPE_IPPHONE, feature.Get()), E_FAIL);
  EXPECT_EQ(ext->SetExtCfgObj(A_EXTCFG_TYPE_PERSONAL, feature.Get()), E_NOTIMPL);
  EXPECT_EQ(ext->SetExtCfgObj(A_EXTCFG_TYPE_BUSY, feature.Get()), E_NOINTERFACE) << "not a busy-handling object";
  EXPECT_EQ(Sent(1023), before);
  // Forward off: the forwarding fields (and the read-only mail address) go out zero.
  ASSERT_EQ(ext->SetExtCfgObj(A_EXTCFG_TYPE_FEATURE, feature.Get()), S_OK);
  // Only the flags survive: the forwarding fields and the mail address at 51 go out as zeros.
  EXPECT_EQ(Next(1023).params[1].data, Block(Rec(179).I(0, 0x2).b));
  // The activity travels as the value passed in place of the object.
  ASSERT_EQ(ext->SetExtCfgObj(static_cast<A_EXTCFG_TYPE>(-1), reinterpret_cast<IDispatch*>(7)), S_OK);
  EXPECT_EQ(Next(1023).params[1].data, Block(Rec(4).I(0, 7).b));
  // The message notification's answer-detection values are held to what the server takes.
  pbx_.SetExtConfig(16, {Rec(107).U8(14, 2).I(15, 101).I(19, 31).b});
  ComPtr<IDispatch> msg;
  ASSERT_EQ(ext->GetExtCfgObj(A_EXTCFG_TYPE_MSGNOTIF, msg.GetAddressOf()), S_OK);
  ASSERT_EQ(ext->SetExtCfgObj(A_EXTCFG_TYPE_MSGNOTIF, msg.Get()), S_OK);
  // Worked from the record: byte 14 goes from 2 to 5, the int at 15 from 101 to 0, and the int at
  // 19 from 31 to 5.
  EXPECT_EQ(Next(1023).params[1].data, Block(Rec(107).U8(14, 5).I(15, 0).I(19, 5).b));
}

// The list spans two blocks: a count of 2 with two 8-byte entries, and a count of 1 with one
// entry. They read as one list of 3 whose index 2 has pad 7. A count of 9 in a 12-byte block is a
// bad response, and an empty series still gives an empty list.
TEST_F(ConfigObjects, PersonalListReadUntilItsEnd) {
  auto ext = Service<IAExtConfig>(A_SERVICE_EXTCFG);
  pbx_.SetExtConfig(256, {Rec(4 + 16).I(0, 2).I(4, 101).I(8, 1).I(12, 102).I(16, 1).b, Rec(12).I(0, 1).I(4, 7).b});
  ComPtr<IDispatch> d;
  ASSERT_EQ(ext->GetExtCfgObj(A_EXTCFG_TYPE_PERSONAL, d.GetAddressOf()), S_OK);
  ComPtr<IAExtPersonal> list;
  ASSERT_EQ(d.As(&list), S_OK);
  LONG n = 0, pad = 0;
  EXPECT_EQ(list->get_Count(&n), S_OK);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(list->get_Pad(2, &pad), S_OK);
  EXPECT_EQ(pad, 7);
  EXPECT_EQ(Next(1022).location, 0) << "the personal list is asked of location 0";
  // A count beyond its block is a bad response.
  pbx_.SetExtConfig(256, {Rec(12).I(0, 9).b});
  d.Reset();
  EXPECT_EQ(ext->GetExtCfgObj(A_EXTCFG_TYPE_PERSONAL, d.GetAddressOf()), kBad);
  // An empty series still gives a list.
  pbx_.SetExtConfig(256, {});
  d.Reset();
  ASSERT_EQ(ext->GetExtCfgObj(A_EXTCFG_TYPE_PERSONAL, d.GetAddressOf()), S_OK);
  ASSERT_EQ(d.As(&list), S_OK);
  EXPECT_EQ(list->get_Count(&n), S_OK);
  EXPECT_EQ(n, 0);
}

// With every trace mask on, a password save and an IP phone read whose record carries two secrets
// must leave the success line but no trace of any secret text. The capture is read before the
// trace is turned off.
TEST_F(ConfigObjects, PasswordsNeverReachTheTrace) {
  CTrace& t = TheTrace();
  ASSERT_EQ(t.Init(nullptr, 0), 1);
  t.SetTraceProperty(0xFF, 1, "", "VexaComLib", 1048576, 16);
  platform::win::DebugOutputCapture capture;
  auto ext = Service<IAExtConfig>(A_SERVICE_EXTCFG);
  ComPtr<IDispatch> d;
  ASSERT_EQ(ext->GetExtCfgObj(A_EXTCFG_TYPE_PSWD, d.GetAddressOf()), S_OK);
  ComPtr<IAExtPswd> pswd;
  ASSERT_EQ(d.As(&pswd), S_OK);
  pswd->put_OldPswd(Bstr(u"s3cret1").Get());
  pswd->put_NewPswd(Bstr(u"s3cret2").Get());
  ASSERT_EQ(ext->SetExtCfgObj(A_EXTCFG_TYPE_PSWD, d.Get()), S_OK);
  // A 2048-byte IP phone record with the number at 0 and secrets at 104 and 176; the telnet
  // password is the one at 176.
  pbx_.SetExtConfig(1024, {Rec(2048).T(0, "100").T(104, "s3cret3").T(176, "s3cret4").b});
  d.Reset();
  ASSERT_EQ(ext->GetExtCfgObj(A_EXTCFG_TYPE_IPPHONE, d.GetAddressOf()), S_OK);
  ComPtr<IAExtIPPhone> phone;
  ASSERT_EQ(d.As(&phone), S_OK);
  BSTR b = nullptr;
  EXPECT_EQ(phone->get_TelnetPwd(&b), S_OK);
  EXPECT_EQ(Text(b), "s3cret4");
  const std::string text = capture.Text();
  t.SetTraceProperty(0xFF, 0, "", "VexaComLib", 1048576, 16);
  EXPECT_NE(text.find("Cmd_SET_EXTCONFIG successful"), std::string::npos) << "the trace was on";
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
}

// ---------------------------------------------------------------------------------------------
// Queue manager

TEST_F(ConfigObjects, QueueRecordsOnTheWire) {
  // Each operation goes out as command 1122 with the operation code (1 stop, 2 play, 4 transfer, 8
  // lock or unlock) and a Block whose header is stripped before comparing. In play, the
  // 500-character file name keeps its first 399 characters at 192. An external transfer carries
  // its number both as the int 95551234 at 28 and as text at 40. Lock at all levels writes 2 at 16
  // and 1 at 20; unlock at play writes 1 and leaves 20 zero.
  auto q = Service<IQueueManager>(A_SERVICE_QUEUE);
  ASSERT_TRUE(q);
  const std::string longFile(500, 'f');
  const struct {
    std::function<HRESULT()> run;
    int32_t operation;
    std::vector<uint8_t> record;
  } rows[] = {
      {[&] { return q->Stop(77, 300, 5); }, 1, Rec(24).I(0, 77).I(8, 300).I(12, 5).b},
      {[&] {
         return q->Play(A_MEDIA_METHOD_PLAY, A_MEDIA_TYPE_PROMPT, 77, 300, Bstr(u"#").Get(), Bstr(u"/v").Get(),
                        Bstr(std::u16string(longFile.begin(), longFile.end())).Get(), 5);
       },
       2, Rec(592).I(4, 300).I(8, 77).I(12, 5).I(24, 0).I(28, 1).T(32, "#").T(64, "/v").T(192, std::string(399, 'f')).b},
      {[&] {
         return q->Transfer(77, 300, A_TRANSFER_TYPE_EXTERNAL, Bstr(u"95551234").Get(), Bstr(u"*").Get(),
                            Bstr(u"").Get(), Bstr(u"a.wav").Get(), 5);
       },
       4, Rec(632).I(0, 77).I(8, 300).I(12, 5).I(24, 2).I(28, 95551234).T(40, "95551234").T(72, "*").T(232, "a.wav").b},
      {[&] { return q->Transfer(77, 300, A_TRANSFER_TYPE_EXTENSION, Bstr(u"").Get(), nullptr, nullptr, nullptr, 0); },
       4, Rec(632).I(0, 77).I(8, 300).b},
      {[&] { return q->LockQCall(77, 300, 5, A_INTERRUPT_LEVEL_ALL); }, 8,
       Rec(24).I(0, 77).I(8, 300).I(12, 5).I(16, 2).I(20, 1).b},
      {[&] { return q->UnlockQCall(77, 300, 5, A_INTERRUPT_LEVEL_PLAY); }, 8,
       Rec(24).I(0, 77).I(8, 300).I(12, 5).I(16, 1).b},
  };
  for (const auto& row : rows) {
    ASSERT_EQ(row.run(), S_OK) << row.operation;
    const SimRecord r = Next(1122);
    EXPECT_EQ(r.params[0].AsInt(), row.operation);
    // The size is checked first, so a short block fails here rather than in the comparison.
    ASSERT_EQ(r.params[1].data.size(), row.record.size() + 8) << row.operation;
    EXPECT_EQ(std::vector<uint8_t>(r.params[1].data.begin() + 8, r.params[1].data.end()), row.record) << row.operation;
  }
  ASSERT_EQ(q->SetPriority(77, 300, A_CALL_PRIORITY_HIGH), S_OK);
  SimRecord p = Next(1121);
  // Missing parameters read as empty after the resize; the four are combined into one number so
  // one comparison checks them all.
  p.params.resize(4);
  EXPECT_EQ(p.params[0].AsInt() * 1000 + p.params[1].AsInt() * 100 + p.params[2].AsInt() * 10 + p.params[3].AsInt(),
            77000 + 3000 + 2);
}

// ---------------------------------------------------------------------------------------------
// By name, as a script host reaches them

TEST_F(ConfigObjects, ReachedAndUsedByName) {
  using platform::com::CallMethod;
  using platform::com::GetProperty;
  using platform::com::PutProperty;
  // Walks the objects by name, as a script host would. The feature read with flags 0x2 shows DND
  // true, and clearing DND by a property put saves an all-zero record. The activity table's entry
  // 1, at offset 33, reads "Away" while index 9 fails. Stop by name sends operation 1.
  ComPtr<IDispatch> session;
  ASSERT_EQ(session_.As(&session), S_OK);
  pbx_.SetExtConfig(128, {Rec(179).I(0, 0x2).b});
  auto ext = CallMethod(session.Get(), u"GetServiceObj", {Variant(static_cast<int32_t>(A_SERVICE_EXTCFG))});
  ASSERT_TRUE(ext.ok());
  auto feature = CallMethod(ext.value.Get().pdispVal, u"GetExtCfgObj", {Variant(static_cast<int32_t>(A_EXTCFG_TYPE_FEATURE))});
  ASSERT_TRUE(feature.ok());
  IDispatch* f = feature.value.Get().pdispVal;
  auto dnd = GetProperty(f, u"DND");
  ASSERT_TRUE(dnd.ok());
  EXPECT_EQ(dnd.value.Get().boolVal, VARIANT_TRUE);
  ASSERT_TRUE(PutProperty(f, u"DND", Variant::Bool(false)).ok());
  ASSERT_TRUE(CallMethod(ext.value.Get().pdispVal, u"SetExtCfgObj",
                         {Variant(static_cast<int32_t>(A_EXTCFG_TYPE_FEATURE)), Variant(f)})
                  .ok());
  EXPECT_EQ(Next(1023).params[1].data, Block(Rec(179).b));

  auto sys = CallMethod(session.Get(), u"GetServiceObj", {Variant(static_cast<int32_t>(A_SERVICE_SYSCFG))});
  ASSERT_TRUE(sys.ok());
  pbx_.SetSysConfig(2048, {Rec(297).T(33, "Away").b});
  auto table = CallMethod(sys.value.Get().pdispVal, u"GetSysCfgObj", {Variant(static_cast<int32_t>(A_SYSCFG_TYPE_ACTIVITY))});
  ASSERT_TRUE(table.ok());
  auto name = GetProperty(table.value.Get().pdispVal, u"Activity", {Variant(1)});
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(platform::com::BstrToUtf8(name.value.Get().bstrVal), "Away");
  auto bad = GetProperty(table.value.Get().pdispVal, u"Activity", {Variant(9)});
  EXPECT_FALSE(bad.ok());

  auto queue = CallMethod(session.Get(), u"GetServiceObj", {Variant(static_cast<int32_t>(A_SERVICE_QUEUE))});
  ASSERT_TRUE(queue.ok());
  EXPECT_TRUE(CallMethod(queue.value.Get().pdispVal, u"Stop", {Variant(1), Variant(2), Variant(3)}).ok());
  EXPECT_EQ(Next(1122).params[0].AsInt(), 1);
}

}  // namespace
