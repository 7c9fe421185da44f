// The line table, the line record, the server version words and the call record filled from the
// server's call-information block (built here by the simulated PBX's own writer).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "call_info.h"
#include "line_table.h"
#include "sim_pbx.h"

using namespace vexacom;

namespace {

// Builds a stored-line record with the given pad and number, typed as a physical extension, for
// tests that only need a filled-in line.
CLineRecord Line(int32_t pad, const char* number) {
  CLineRecord r;
  r.pad = pad;
  r.Type = A_LINE_PHYSICALEXT;
  CopyBoundedText(r.Number, number);
  return r;
}

TEST(LineTable, PadsGrowTheTableAndOnlyStoredPadsAreFound) {
  CLineTable t;
  t.Init();
  // Init alone gives a capacity of 1000, and storing pad 1500 grows it to 2000 with no other call.
  EXPECT_EQ(t.Capacity(), 1000);
  ASSERT_TRUE(t.Set(1500, Line(1500, "1500")));
  EXPECT_EQ(t.Capacity(), 2000);
  // UsedCount follows the highest stored pad plus one, so pad 1500 gives 1501. Count covers only
  // the records actually stored.
  EXPECT_EQ(t.UsedCount(), 1501);
  ASSERT_TRUE(t.Set(7, Line(7, "107")));
  ASSERT_TRUE(t.Set(7, Line(7, "207")));  // replaces
  // Storing pad 7 twice keeps a single record, so Count is 2 (pads 7 and 1500) and the number is
  // the one from the second Set.
  EXPECT_EQ(t.Count(), 2);
  EXPECT_STREQ(t.GetByPad(7)->Number, "207");
  // Only stored pads are found. Pads 6 and 1499 lie inside the used range but were never set, 1501
  // lies just past it, and 0 and negatives are never valid pads.
  for (int32_t pad : {0, -1, 1501, 6, 1499}) EXPECT_EQ(t.GetByPad(pad), nullptr) << pad;
  // Pads come from the server: nonsense ones are refused, not allocated.
  for (int32_t pad : {0, -5, CLineTable::kMaxPad}) EXPECT_FALSE(t.Set(pad, Line(pad, "x"))) << pad;

  std::vector<int32_t> walked;
  // Next takes an in/out cursor that starts at 0. It returns records in pad order, skips empty
  // slots, and returns null at the end.
  int32_t index = 0;
  while (CLineRecord* r = t.Next(&index)) walked.push_back(r->pad);
  EXPECT_EQ(walked, (std::vector<int32_t>{7, 1500}));
  // Removing a pad that is negative, beyond the table or never stored is ignored, so only pad 7
  // actually goes here.
  t.Remove(7);
  t.Remove(-3);
  t.Remove(99999);
  EXPECT_EQ(t.Count(), 1);
  // Free drops every record, after which even pad 1500 is no longer found.
  t.Free();
  EXPECT_EQ(t.Count(), 0);
  EXPECT_EQ(t.GetByPad(1500), nullptr);
}

TEST(LineRecord, DefaultsAndDeepCopy) {
  CLineRecord r;
  // A default-built record carries these values before any server data fills it.
  EXPECT_EQ(r.State, -1);
  EXPECT_EQ(r.EnableDigitEvent, -1);  // digit events reach a new line's clients
  EXPECT_EQ(r.LineInfoWord, 255);
  EXPECT_EQ(r.Type, A_LINE_UNDEFINED);
  EXPECT_EQ(r.Valid, 0);

  CLineRecord a = Line(5, "105");
  CallRecord call;
  call.OtherPad = 9;
  call.State = 2;
  ASSERT_NE(a.AddCall(9, call), nullptr);
  // Copying a line copies its call map as well. Changing call 9 through b leaves a's call at state
  // 2, and removing it from a leaves b's copy in place.
  CLineRecord b = a;
  b.FindCall(9)->State = 5;
  EXPECT_EQ(a.FindCall(9)->State, 2) << "the copy shares its call map";
  EXPECT_TRUE(a.RemoveCall(9));
  EXPECT_EQ(a.FindCall(9), nullptr);
  EXPECT_NE(b.FindCall(9), nullptr);
}

TEST(LineRecord, FindCallTakesAValidCurrentCallOnly) {
  CLineRecord r = Line(5, "105");
  // FindCall looks at the current call before the map, but only while its State is not -1 and its
  // OtherPad equals the pad asked for. A pad of 0 never matches.
  r.currentCall = std::make_unique<CallRecord>();
  r.currentCall->OtherPad = 12;
  r.currentCall->State = 2;
  EXPECT_EQ(r.FindCall(12), r.currentCall.get());
  r.currentCall->State = -1;
  EXPECT_EQ(r.FindCall(12), nullptr);
  r.currentCall->State = 2;
  r.currentCall->OtherPad = 0;
  EXPECT_EQ(r.FindCall(0), nullptr);
}

TEST(LineRecord, CallLookupsByStateActiveIdAndCurrentCall) {
  CLineRecord r = Line(5, "105");
  CallRecord a, b;
  a.OtherPad = 7;
  a.State = 10;
  b.OtherPad = 9;
  b.State = 7;
  r.AddCall(7, a);
  r.AddCall(9, b);
  // FindCallByState searches by each call's State, not by its key, so state 7 finds the call keyed
  // 9.
  EXPECT_EQ(r.FindCallByState(7)->OtherPad, 9);
  EXPECT_EQ(r.FindCallByState(4), nullptr);
  EXPECT_EQ(r.GetActiveCall(), nullptr);  // no active id
  // GetActiveCall looks up the map by ActiveCallId, so setting it to 7 gives the call keyed 7.
  r.ActiveCallId = 7;
  EXPECT_EQ(r.GetActiveCall()->OtherPad, 7);
  // No current call: one is made only for an off-hook line and a pad.
  EXPECT_EQ(r.GetOrCreateCurrentCall(5), nullptr);
  // Line state 4 passes the off-hook check that the default -1 failed, but a pad of 0 is still
  // refused.
  r.State = 4;
  EXPECT_EQ(r.GetOrCreateCurrentCall(0), nullptr);
  CallRecord* current = r.GetOrCreateCurrentCall(5);
  ASSERT_NE(current, nullptr);
  // The new current call takes the line's state (4) and the given pad (5).
  EXPECT_EQ(current->State, 4);
  // A valid current call comes before the map, in every lookup.
  EXPECT_EQ(r.GetActiveCall(), current);
  EXPECT_EQ(r.FindCallByState(4), current);
  // Asking again with pad 8 returns the same current call without touching its OtherPad, which
  // stays 5.
  EXPECT_EQ(r.GetOrCreateCurrentCall(8), current);
  EXPECT_EQ(current->OtherPad, 5);
  // A cleared one is taken again whatever the line's state.
  r.ClearCurrentCall();
  r.State = 0;
  // After ClearCurrentCall the same object is handed back even at line state 0, and this time it
  // takes the new pad 6.
  EXPECT_EQ(r.GetOrCreateCurrentCall(6), current);
  EXPECT_EQ(current->OtherPad, 6);
}

TEST(LineRecord, FullName) {
  const struct {
    const char* first;
    const char* last;
    const char* full;
  } cases[] = {{"Ann", "Lee", "Ann Lee"}, {"Ann", "", "Ann"}, {"", "Lee", "Lee"}, {"", "", ""}};
  for (const auto& c : cases) {
    CLineRecord r;
    CopyBoundedText(r.FirstName, c.first);
    CopyBoundedText(r.LastName, c.last);
    // GetFullName joins the two parts with one space only when both are non-empty. Either part
    // alone is returned as is, and two empty parts give "".
    EXPECT_EQ(r.GetFullName(), c.full) << c.first << "|" << c.last;
  }
  CLineRecord full;
  std::memset(full.FirstName, 'a', sizeof full.FirstName);  // no terminator
  // Without a terminator the first name is read only up to its field size, so the result is the
  // whole field of 'a's.
  EXPECT_EQ(full.GetFullName(), std::string(sizeof full.FirstName, 'a'));
}

TEST(ServerVersion, DecodeTable) {
  const struct {
    int32_t raw, generation;
  } rows[] = {
      {0, 0x2000},      {0x29, 0x2020},   {0x28, 0},        {0xEF, 0},        {0x2500, 0x2500},
      {0x2513, 0x2510}, {0x252F, 0x2520}, {0x2530, 0},      {0x2600, 0x2600}, {0x26AB, 0x2600},
      {0x2730, 0x2730}, {0x1500, 0x1500}, {0xF0, 0xF0},     {0x3510, 0x3510},
  };
  // Each row pairs a raw server word with the generation Decode stores, and a generation of 0
  // marks a word Decode does not map. Words inside a range fold to its base: 0x2513 gives 0x2510
  // and 0x26AB gives 0x2600.
  for (const auto& row : rows) {
    CServerVersion v;
    v.Decode(row.raw);
    EXPECT_EQ(v.generation, row.generation) << std::hex << row.raw;
  }
}

TEST(CopyBoundedText, CutsToTheFieldLessOneAndNeverReadsPastTheSource) {
  char to[5];
  std::memset(to, 'x', sizeof to);
  const char unterminated[3] = {'a', 'b', 'c'};
  // The four-argument form reads at most the source size, so the three unterminated bytes are
  // copied and terminated as "abc".
  CopyBoundedText(to, sizeof to, unterminated, sizeof unterminated);
  EXPECT_STREQ(to, "abc");
  CopyBoundedText(to, sizeof to, "123456789", 9);
  // A 5-byte destination holds at most 4 characters plus the terminator, so nine digits are cut to
  // "1234".
  EXPECT_STREQ(to, "1234");
}

std::vector<uint8_t> Block(const linksim::SimCall& call, const std::string& aniName = "",
                           const std::string& dnisName = "", const std::string& outbound = "") {
  // Starts from the simulator's own call-information block and writes each given text over it at a
  // fixed offset, without a terminator. An empty text writes nothing and leaves the simulator's
  // bytes in place.
  std::vector<uint8_t> b = linksim::SimPbx::CallInfo(call);
  std::memcpy(b.data() + 360, aniName.data(), aniName.size());
  std::memcpy(b.data() + 254, dnisName.data(), dnisName.size());
  std::memcpy(b.data() + 244, outbound.data(), outbound.size());
  return b;
}

TEST(FillCallRecord, Table) {
  linksim::SimCall base;
  base.sessionId = 77;
  base.callerPad = 11;
  base.callerNumber = "2001";
  base.callerName = "Caller";
  base.calledPad = 22;
  base.calledNumber = "3001";
  base.calledName = "Called";
  linksim::SimCall viaGroup = base;
  viaGroup.workgroupPad = 7;
  viaGroup.workgroupNumber = "800";
  linksim::SimCall withAni = base;
  withAni.aniNumber = "5550100";
  linksim::SimCall recording = base;
  recording.flags = 0x12;  // recording wins over paused
  linksim::SimCall paused = base;
  paused.flags = 0x10;
  // The outbound-group text is taken only with the recent version. The oldest version and a null
  // version leave OutboundWgp unchanged, as the "keep" rows show.
  const CServerVersion oldest{0x2000, 0, 0}, recent{0x2730, 0, 1300};

  const struct {
    const char* name;
    std::vector<uint8_t> block;
    int32_t direction;
    const CServerVersion* version;
    int32_t wantDirection, wantMyPad, wantOtherPad, wantWorkgroup, wantRecording;
    const char *wantOtherName, *wantAniNum, *wantAniName, *wantWorkgroupNum, *wantOutbound;
  } rows[] = {
      {"called", Block(base), 1, &recent, 1, 22, 11, 0, 0, "Caller", "2001", "Caller", "", "keep"},
      {"calling", Block(base), 2, &recent, 2, 11, 22, 0, 0, "Called", "2001", "Caller", "", "keep"},
      {"ani present", Block(withAni, "Ani Name"), 1, nullptr, 1, 22, 11, 0, 0, "Caller", "5550100", "Ani Name", "",
       "keep"},
      {"called through a workgroup", Block(viaGroup, "Ani Name"), 1, &recent, 5, 22, 11, 7, 0, "Ani Name", "2001",
       "Ani Name", "800", "keep"},
      {"calling through a workgroup", Block(viaGroup, "", "Dnis Name"), 2, &recent, 6, 11, 22, 7, 0, "Dnis Name",
       "2001", "Caller", "800", "keep"},
      {"outbound group", Block(base, "", "", "OUT9"), 2, &recent, 2, 11, 22, 0, 0, "Called", "2001", "Caller", "",
       "OUT9"},
      {"outbound group, oldest server", Block(base, "", "", "OUT9"), 2, &oldest, 2, 11, 22, 0, 0, "Called", "2001",
       "Caller", "", "keep"},
      {"recording", Block(recording), 1, &recent, 1, 22, 11, 0, 1, "Caller", "2001", "Caller", "", "keep"},
      {"recording paused", Block(paused), 1, &recent, 1, 22, 11, 0, 2, "Caller", "2001", "Caller", "", "keep"},
  };
  // Each row starts from stale texts and state 15. WorkgroupNum is always rewritten (empty when
  // there is no workgroup), State becomes 2 once the block carries a session, and direction 1 or 2
  // decides whether the called or the calling pad becomes MyPad. Through a workgroup the direction
  // becomes 5 or 6 and OtherName comes from the ANI or DNIS name. Without an ANI number, the
  // caller's number and name fill the ANI fields. Flags 0x12 give recording state 1 and 0x10 gives
  // 2.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CallRecord r;
    std::strcpy(r.WorkgroupNum, "stale");
    std::strcpy(r.OutboundWgp, "keep");
    r.State = 15;
    ASSERT_EQ(FillCallRecord(&r, row.block.data(), row.direction, row.version, 1), 1);
    EXPECT_EQ(r.SessionID, 77);
    EXPECT_EQ(r.State, 2);
    EXPECT_EQ(r.Direction, row.wantDirection);
    EXPECT_EQ(r.MyPad, row.wantMyPad);
    EXPECT_EQ(r.OtherPad, row.wantOtherPad);
    EXPECT_EQ(r.Workgroup, row.wantWorkgroup);
    EXPECT_EQ(r.RecordingState, row.wantRecording);
    EXPECT_STREQ(r.OtherName, row.wantOtherName);
    EXPECT_STREQ(r.ANINum, row.wantAniNum);
    EXPECT_STREQ(r.ANIName, row.wantAniName);
    EXPECT_STREQ(r.WorkgroupNum, row.wantWorkgroupNum);
    EXPECT_STREQ(r.OutboundWgp, row.wantOutbound);
  }
}

TEST(FillCallRecord, NoBlockLeavesTheRecordAndOverlongTextsAreCut) {
  CallRecord r;
  r.SessionID = 5;
  // Without a block FillCallRecord returns 0 and writes nothing.
  EXPECT_EQ(FillCallRecord(&r, nullptr, 1, nullptr, 1), 0);
  EXPECT_EQ(r.SessionID, 5);

  // Every text field full to its last byte with no terminator, and no call (session 0).
  std::vector<uint8_t> b(callinfo::kSize, 'N');
  // The zeroed ranges leave the session at 0, while every text field stays full of 'N' with no
  // terminator.
  std::memset(b.data(), 0, 12);
  std::memset(b.data() + 118, 0, 4);
  std::memset(b.data() + 229, 0, 4);
  std::memset(b.data() + 466, 0, 38);
  r.State = 15;
  ASSERT_EQ(FillCallRecord(&r, b.data(), 2, nullptr, 1), 1);
  EXPECT_EQ(r.State, 15) << "no call: the state stays";
  // Each text is cut to its field size less one: 63, 39 and 9 characters here.
  EXPECT_EQ(std::strlen(r.OtherName), 63u);
  EXPECT_EQ(std::strlen(r.ANINum), 39u);
  EXPECT_EQ(std::strlen(r.OutboundWgp), 9u);
  // AddressWord takes its raw byte as a signed 8-bit value.
  EXPECT_EQ(r.AddressWord, static_cast<int8_t>('N'));
}

}  // namespace
