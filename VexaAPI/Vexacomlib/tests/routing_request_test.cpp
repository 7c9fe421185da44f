// A routing request's readings of its record: IVR pairs by name, the digits, the auto-attendant
// index and menu, and the texts a client may change.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "objects/routing_request.h"
#include "platform/com/bstr.h"
#include "platform/com/object.h"
#include "sim_events.h"

namespace {

using namespace vexacom;
using platform::com::Bstr;
using platform::com::ComObject;
using platform::com::ComPtr;
namespace ev = linksim::events;

ComPtr<ComObject<CDDRRequest>> Made(const ev::DdrRecord& r) {
  ComPtr<ComObject<CDDRRequest>> q;
  EXPECT_EQ(platform::com::CreateObject(&q), S_OK);
  EXPECT_TRUE(q->Init(4, 9, ev::DdrRecordBytes(r).data()));
  return q;
}
ComPtr<ComObject<CDDRRequest>> WithIvr(const std::string& ivr) {
  ev::DdrRecord r;
  r.ivrData = ivr;
  return Made(r);
}

// The rows show that names match only whole names: "D" is not found inside "ID" and "A" is not
// found inside "AB"; with "A=1&A=2" the first pair wins ("1"); "A=" yields an empty string that
// still counts as found; an empty name is rejected with E_INVALIDARG rather than matched.
TEST(DDRRequest, IvrValuesAreFoundByWholeName) {
  const struct {
    const char* ivr;
    const char16_t* name;
    HRESULT hr;
    bool found;
    const char* value;
  } rows[] = {
      {"XID=5&ID=7", u"ID", S_OK, true, "7"},  // not the "ID=" inside "XID="
      {"XID=5&ID=7", u"XID", S_OK, true, "5"},
      {"XID=5&ID=7", u"D", S_OK, false, ""},
      {"ID=1&X=2", u"ID", S_OK, true, "1"},
      {"ID=1&X=2", u"X", S_OK, true, "2"},
      {"A=&B=2", u"A", S_OK, true, ""},
      {"A=1&A=2", u"A", S_OK, true, "1"},
      {"AB=1", u"A", S_OK, false, ""},
      {"", u"A", S_OK, false, ""},
      {"A=1", u"", E_INVALIDARG, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.ivr) + " / " + Bstr(row.name).Utf8());
    auto q = WithIvr(row.ivr);
    // v starts as a non-null dummy pointer, so a miss has to write null itself; comparing v !=
    // nullptr with found tells a real "not found" from an out pointer left untouched.
    BSTR v = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(q->GetIVRData(Bstr(row.name).Get(), &v), row.hr);
    EXPECT_EQ(v != nullptr, row.found);
    // Bstr::Adopt takes over and frees each returned string; on a miss it takes null, which reads
    // as empty text, so every row that finds nothing expects "".
    EXPECT_EQ(Bstr::Adopt(v).Utf8(), row.value);
  }
  // Arguments are checked outside the table: a null name fails like an empty one, and a null out
  // pointer gives E_POINTER.
  auto q = WithIvr("A=1");
  BSTR v = nullptr;
  EXPECT_EQ(q->GetIVRData(nullptr, &v), E_INVALIDARG);
  EXPECT_EQ(q->GetIVRData(Bstr(u"A").Get(), nullptr), E_POINTER);
}

// Without a tag the digits are everything after the last '=' that is not the final character: in
// "A=1&B=" the closing '=' is skipped, so the text after "A=" gives "1&B=". With a tag they are
// that pair's value ("Acct" gives "42"), and a tag that names no pair gives "".
TEST(DDRRequest, DigitsFollowTheTagOrTheLastPair) {
  const struct {
    const char* ivr;
    const char16_t* tag;  // null: none put
    const char* digits;
  } rows[] = {
      {"A=1", nullptr, "1"},
      {"A=1&B=", nullptr, "1&B="},  // the "=" at the very end does not count
      {"A=", nullptr, ""},
      {"", nullptr, ""},
      {"Acct=42&Pin=9876", u"Acct", "42"},
      {"Acct=42&Pin=9876", u"None", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ivr);
    auto q = WithIvr(row.ivr);
    // Only rows with a tag call put_Tag; the others read the request exactly as Init built it.
    if (row.tag) {
      ASSERT_EQ(q->put_Tag(Bstr(row.tag).Get()), S_OK);
    }
    BSTR d = nullptr;
    ASSERT_EQ(q->get_Digits(&d), S_OK);
    EXPECT_EQ(Bstr::Adopt(d).Utf8(), row.digits);
  }
  // Setting a pair drops every earlier one.
  auto q = WithIvr("X=9&Y=8");
  // SetIVRData replaces the whole raw string rather than adding a pair, so X and Y are gone and
  // the digits now come from A's value.
  ASSERT_EQ(q->SetIVRData(Bstr(u"A").Get(), Bstr(u"1").Get()), S_OK);
  BSTR t = nullptr;
  ASSERT_EQ(q->get_RawIVRData(&t), S_OK);
  EXPECT_EQ(Bstr::Adopt(t).Utf8(), "A=1");
  ASSERT_EQ(q->get_Digits(&t), S_OK);
  EXPECT_EQ(Bstr::Adopt(t).Utf8(), "1");
  EXPECT_EQ(q->SetIVRData(Bstr(u"").Get(), Bstr(u"1").Get()), E_INVALIDARG);
  // A null value is taken as empty and stored as "B=", with nothing after the sign.
  ASSERT_EQ(q->SetIVRData(Bstr(u"B").Get(), nullptr), S_OK);
  ASSERT_EQ(q->get_RawIVRData(&t), S_OK);
  EXPECT_EQ(Bstr::Adopt(t).Utf8(), "B=");
  EXPECT_EQ(q->get_Digits(nullptr), E_POINTER);
}

// The text before the first '&' is read as hex, and the index is that value plus one: "a" gives 11
// and "fe" gives 255. "ff" (which would give 256), an empty part or a non-hex part gives S_FALSE
// with -1. The menu is everything after the first '&' ("0&12&5" gives "12&5"), or "0" when that
// text is empty or there is no '&' at all.
TEST(DDRRequest, AutoAttendantIndexAndMenu) {
  const struct {
    const char* id;
    HRESULT hr;
    LONG index;
    const char* menu;
  } rows[] = {
      {"a&3", S_OK, 11, "3"},          {"ff&3", S_FALSE, -1, "3"},     {"fe&", S_OK, 255, "0"},
      {"0&12&5", S_OK, 1, "12&5"},     {"", S_FALSE, -1, "0"},         {"zz&4", S_FALSE, -1, "4"},
      {"ffffffff&9", S_FALSE, -1, "9"}, {"00000000000a&1", S_OK, 11, "1"}, {"7", S_OK, 8, "0"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    ev::DdrRecord r;
    r.aaMenuId = row.id;
    auto q = Made(r);
    // index starts at 0, so the -1 rows show that a failing call writes -1 itself.
    LONG index = 0;
    EXPECT_EQ(q->get_AAIndex(&index), row.hr);
    EXPECT_EQ(index, row.index);
    BSTR menu = nullptr;
    ASSERT_EQ(q->get_MenuID(&menu), S_OK);
    EXPECT_EQ(Bstr::Adopt(menu).Utf8(), row.menu);
  }
}

// Texts are cut to their field: 300 characters of user data come back as 128, and a null put
// clears the field. The raw IVR string is held to 1024 characters including "N=": 2 + 1022.
TEST(DDRRequest, ClientTextsAreHeldToTheirFields) {
  ev::DdrRecord r;
  r.userData = "old";
  auto q = Made(r);
  ASSERT_EQ(q->put_UserData(Bstr::FromUtf8(std::string(300, 'u')).Get()), S_OK);
  BSTR t = nullptr;
  ASSERT_EQ(q->get_UserData(&t), S_OK);
  EXPECT_EQ(Bstr::Adopt(t).Utf8(), std::string(128, 'u'));
  ASSERT_EQ(q->put_UserData(nullptr), S_OK);
  ASSERT_EQ(q->get_UserData(&t), S_OK);
  EXPECT_EQ(Bstr::Adopt(t).Utf8(), "");
  ASSERT_EQ(q->SetIVRData(Bstr(u"N").Get(), Bstr::FromUtf8(std::string(2000, 'v')).Get()), S_OK);
  ASSERT_EQ(q->get_RawIVRData(&t), S_OK);
  EXPECT_EQ(Bstr::Adopt(t).Utf8(), "N=" + std::string(1022, 'v'));
  // A request without a session keeps its tag for itself and reads its menu name.
  ASSERT_EQ(q->get_Tag(&t), S_OK);
  EXPECT_EQ(Bstr::Adopt(t).Utf8(), "");
  // Init refuses a null record. InitV41 takes an extra menu-name text, and get_AAMenuName gives
  // back only its first 32 of the 50 characters passed.
  ComPtr<ComObject<CDDRRequest>> v41;
  ASSERT_EQ(platform::com::CreateObject(&v41), S_OK);
  EXPECT_FALSE(v41->Init(1, 1, nullptr));
  ASSERT_TRUE(v41->InitV41(1, 1, ev::DdrRecordBytes(r).data(), std::string(50, 'm')));
  ASSERT_EQ(v41->get_AAMenuName(&t), S_OK);
  EXPECT_EQ(Bstr::Adopt(t).Utf8(), std::string(32, 'm'));
}

// A client's threads put the answer service's settings and a request's texts while another reads
// them (run under TSan).
TEST(DDRRequest, SettingsAndTextsAreSharedBetweenThreads) {
  // The writer alternates between two values on each round. The reader only checks that every
  // value it sees is one the writer could have stored. The accepted timeout range of 7 to 11 is
  // wider than the written 10 and 11, so a value from before the first put also passes.
  ComPtr<ComObject<CADDR>> addr;
  ASSERT_EQ(platform::com::CreateObject(&addr), S_OK);
  auto q = WithIvr("A=1");
  const Bstr pages[] = {Bstr(u"http://a"), Bstr(u"http://bb")};
  const Bstr tags[] = {Bstr(u"t1"), Bstr(u"t22")};
  std::thread writer([&] {
    for (int i = 0; i < 500; ++i) {
      addr->put_PushPage(pages[i % 2].Get());
      addr->put_PSTNTimeout(10 + i % 2);
      addr->put_EnablePrompt(i % 2 ? VARIANT_TRUE : VARIANT_FALSE);
      q->put_Tag(tags[i % 2].Get());
      q->SetIVRData(Bstr(u"A").Get(), tags[i % 2].Get());
    }
  });
  for (int i = 0; i < 500; ++i) {
    BSTR page = nullptr, tag = nullptr, ivr = nullptr;
    LONG timeout = 0;
    ASSERT_EQ(addr->get_PushPage(&page), S_OK);
    ASSERT_EQ(addr->get_PSTNTimeout(&timeout), S_OK);
    ASSERT_EQ(q->get_Tag(&tag), S_OK);
    ASSERT_EQ(q->get_RawIVRData(&ivr), S_OK);
    const std::string p = Bstr::Adopt(page).Utf8(), t = Bstr::Adopt(tag).Utf8(), v = Bstr::Adopt(ivr).Utf8();
    EXPECT_TRUE(p.empty() || p == "http://a" || p == "http://bb") << p;
    EXPECT_TRUE(timeout >= 7 && timeout <= 11) << timeout;
    EXPECT_TRUE(t.empty() || t == "t1" || t == "t22") << t;
    // The IVR string is never seen empty or half-written: it starts as "A=1", and each SetIVRData
    // replaces it whole.
    EXPECT_TRUE(v == "A=1" || v == "A=t1" || v == "A=t22") << v;
  }
  // The thread is joined before q and addr go out of scope, because the writer lambda captures
  // them by reference.
  writer.join();
}

}  // namespace
