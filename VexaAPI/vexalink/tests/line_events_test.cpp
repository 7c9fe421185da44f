// Ring, ring-back, state-change and call-drop rules on a line table: the notices they collect and
// the records they leave.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "line_events.h"
#include "line_info.h"
#include "link_status.h"
#include "event_records.h"
#include "sim_events.h"
#include "sim_pbx.h"

using namespace vexacom;
using linksim::SimCall;
using linksim::SimPbx;

namespace {

// Given to every context as the session's own pad. Rules that only the own line follows, such as
// an application answer or the recording filter, key on it.
constexpr int32_t kOwn = 100;

// A call to plant: the other pad and the call's state. As the current call, a pad of 0 means there
// is none.
struct Seed {
  int32_t pad;
  int32_t state;
};

class LineEvents : public ::testing::Test {
 protected:
  // Four lines: the own one, 101, 200 named "Bo Ray", and trunk 300. Table tests call SetUp again
  // so each row starts from these lines.
  void SetUp() override {
    table_.Init();
    Add(kOwn, A_LINE_PHYSICALEXT, "100", "", "");
    Add(101, A_LINE_PHYSICALEXT, "101", "", "");
    Add(200, A_LINE_PHYSICALEXT, "200", "Bo", "Ray");
    Add(300, A_LINE_TRUNK, "T1", "", "");
  }
  // A failed ASSERT here returns only from this helper, but the test is still marked failed.
  void Add(int32_t pad, int32_t type, const char* number, const char* first, const char* last) {
    CLineRecord r;
    r.pad = pad;
    r.Type = type;
    CopyBoundedText(r.Number, number);
    CopyBoundedText(r.FirstName, first);
    CopyBoundedText(r.LastName, last);
    ASSERT_TRUE(table_.Set(pad, r));
  }
  CLineRecord& Line(int32_t pad) { return *table_.GetByPad(pad); }
  // Calls are keyed by their other pad, and a null from AddCall fails the test. The active id and
  // current call are set exactly as given.
  void Prepare(int32_t pad, int32_t state, std::vector<Seed> calls, int32_t active, Seed current) {
    CLineRecord& line = Line(pad);
    line.State = state;
    for (const Seed& s : calls) {
      CallRecord call;
      call.OtherPad = s.pad;
      call.State = s.state;
      ASSERT_NE(line.AddCall(s.pad, call), nullptr);
    }
    line.ActiveCallId = active;
    if (current.pad != 0) {
      line.currentCall = std::make_unique<CallRecord>();
      line.currentCall->OtherPad = current.pad;
      line.currentCall->State = current.state;
    }
  }
  // "C<pad>:<prev>><cur>", "L<prev>><cur>", "F<pad>", "A<pad>:<state>", blank-separated.
  std::string Notices() const {
    std::string s;
    for (const LineNotice& n : notices_) {
      if (!s.empty()) s += ' ';
      switch (n.kind) {
        case LineNotice::kLine: s += "L" + std::to_string(n.prev) + ">" + std::to_string(n.cur); break;
        case LineNotice::kCall:
          s += "C" + std::to_string(n.pad) + ":" + std::to_string(n.prev) + ">" + std::to_string(n.cur);
          break;
        case LineNotice::kForwardRing: s += "F" + std::to_string(n.pad) + " " + n.id + "/" + n.name; break;
        case LineNotice::kApcState: s += "A" + std::to_string(n.pad) + ":" + std::to_string(n.cur); break;
        // Park, recording and conference-mute notices print a pad and the new value, while a host
        // change prints only the new host pad.
        case LineNotice::kPark: s += "P" + std::to_string(n.pad) + ":" + std::to_string(n.cur); break;
        case LineNotice::kRecord: s += "R" + std::to_string(n.pad) + ":" + std::to_string(n.cur); break;
        case LineNotice::kConfMute: s += "M" + std::to_string(n.pad) + ":" + std::to_string(n.cur); break;
        case LineNotice::kConfHost: s += "H" + std::to_string(n.pad); break;
      }
    }
    return s;
  }
  // "<pad>:<state>" of the map in order, then "cur<pad>:<state>" for a valid current call.
  std::string Calls(int32_t pad) {
    CLineRecord& line = Line(pad);
    std::string s;
    // A line without a call map lists no mapped calls. The current call is listed only with a
    // nonzero other pad and a state other than -1, prefixed "cur".
    if (line.callMap)
      for (auto& [key, call] : line.callMap->calls) s += (s.empty() ? "" : ",") + std::to_string(key) + ":" + std::to_string(call.State);
    if (line.currentCall && line.currentCall->OtherPad != 0 && line.currentCall->State != -1)
      s += (s.empty() ? "cur" : ",cur") + std::to_string(line.currentCall->OtherPad) + ":" + std::to_string(line.currentCall->State);
    return s;
  }
  // Built fresh in each test from the fixture's table, version and notice list, with kOwn as the
  // own pad. RecordingFilter sets logonType afterwards.
  LineEventContext Context() { return LineEventContext{table_, &version_, kOwn, notices_}; }
  // Parameter 1 of type 4: four zero bytes, then the simulator's call information. RingRefusals
  // shows that 507 bytes are too short for both.
  static CLinkParamList RingBlock(const SimCall& call) {
    std::vector<uint8_t> bytes(4, 0);
    const std::vector<uint8_t> block = SimPbx::CallInfo(call);
    bytes.insert(bytes.end(), block.begin(), block.end());
    CLinkParamList params;
    params.Add(1, 4, static_cast<int32_t>(bytes.size()), bytes.data());
    params.Rewind();
    return params;
  }

  // Copies each simulator parameter's id, type and bytes, then rewinds so reading starts at the
  // first.
  static CLinkParamList FromSim(const linksim::events::Params& sim) {
    CLinkParamList params;
    for (const linksim::SimParam& p : sim)
      params.Add(p.id, p.type, static_cast<int32_t>(p.data.size()), p.data.data());
    params.Rewind();
    return params;
  }

  CLineTable table_;
  CServerVersion version_;
  std::vector<LineNotice> notices_;
};

// Row: line, new state S, other pad M, line state before, planted calls, active id and current
// call. Then come the expected notices, calls and line state afterwards.
TEST_F(LineEvents, StateChangeTable) {
  const struct {
    int32_t line, S, M, lineState;
    std::vector<Seed> calls;
    int32_t active;
    Seed current;
    const char* notices;
    const char* calls_after;
    int32_t state_after;
  } rows[] = {
      {kOwn, 34, 200, 7, {{200, 7}}, 200, {}, "C200:7>22 L7>22", "200:22", 22},
      {kOwn, 40, 200, 7, {{200, 7}}, 200, {}, "L7>40", "200:7", 40},
      {kOwn, -1, 200, 7, {{200, 7}}, 200, {}, "L7>-1", "200:7", -1},
      {kOwn, 1, 0, 0, {}, 0, {}, "L0>1", "", 1},
      // On hook: held and parked calls stay, the others end; an off-hook line only drops its dial tone.
      {kOwn, 0, 0, 7, {{200, 10}, {201, 16}, {202, 7}}, 202, {}, "C202:7>13 L7>0", "200:10,201:16", 0},
      {kOwn, 0, 0, 4, {{200, 10}}, 0, {kOwn, 4}, "L4>0", "200:10", 0},
      // Dropped: a trunk stays connected; other talking calls take over.
      {300, 13, 200, 0, {{200, 7}}, 200, {}, "C200:7>13 L7>13", "", 7},
      {kOwn, 13, 0, 7, {{200, 7}, {201, 31}, {202, 10}}, 0, {}, "C200:7>13 C201:31>13 L7>13", "202:10", 13},
      {kOwn, 13, 200, 7, {{200, 7}, {201, 7}}, 200, {}, "C200:7>13 L7>13", "201:7", 7},
      // Connected: a new call is named after the other line; an unknown line is told, not kept.
      {kOwn, 7, 200, 6, {}, 0, {}, "C200:-1>7 L6>7", "200:7", 7},
      {kOwn, 7, 999, 6, {}, 0, {}, "C999:-1>7 L6>7", "", 7},
      {kOwn, 7, 0, 6, {}, 0, {}, "C0:-1>7 L6>7", "", 7},
      {kOwn, 10, 200, 7, {{200, 7}}, 200, {}, "C200:7>10 L7>10", "200:10", 10},
      {kOwn, 9, 200, 7, {}, 0, {}, "C200:-1>9 L7>9", "200:9", 9},
      // Dialling out.
      {kOwn, 2, 200, 4, {}, 0, {}, "C200:-1>2 L4>2", "200:2", 2},
      {kOwn, 2, 200, 6, {{200, 12}, {201, 6}}, 201, {}, "C201:6>13 C200:12>2 L6>2", "200:2", 2},
      {kOwn, 2, 200, 7, {{201, 7}}, 201, {}, "C201:7>13 C200:-1>2 L7>2", "200:2", 2},
      {kOwn, 2, 0, 4, {}, 0, {}, "C0:-1>2 L4>2", "", 2},
      {kOwn, 12, 0, 4, {}, 0, {kOwn, 4}, "C100:4>12 L4>12", "cur100:12", 12},
      {kOwn, 12, 0, 4, {}, 0, {}, "L4>12", "", 12},
      {kOwn, 4, 0, 0, {}, 0, {}, "L0>4", "cur100:4", 4},
      {kOwn, 4, 0, 9, {{200, 9}}, 200, {}, "C200:9>13 L9>4", "cur100:4", 4},
      {kOwn, 5, 200, 4, {}, 0, {kOwn, 4}, "C200:4>5 L4>5", "200:5", 5},
      {kOwn, 5, 200, 4, {}, 0, {}, "L4>5", "", 5},
      {kOwn, 8, 200, 7, {{200, 7}, {201, 18}, {202, 6}}, 0, {}, "L7>8", "200:7", 8},
      {kOwn, 16, 201, 7, {}, 0, {}, "L7>16", "", 16},
      // Answered by an application call: only on the own line; replaced calls end.
      {kOwn, 24, 200, 7, {{201, 12}}, 0, {}, "C200:-1>24 A200:2 L7>24", "200:24,201:12", 24},
      {kOwn, 24, 200, 7, {{200, 7}, {201, 12}}, 0, {}, "C201:12>13 C200:-1>24 A200:2 L7>24", "200:24", 24},
      {101, 24, 200, 7, {}, 0, {}, "L7>24", "", 24},
  };
  int row = 0;
  for (const auto& r : rows) {
    // The trace names the row and its S, so a failing expectation points at its row.
    SCOPED_TRACE("row " + std::to_string(row++) + " S " + std::to_string(r.S));
    SetUp();
    notices_.clear();
    Prepare(r.line, r.lineState, r.calls, r.active, r.current);
    LineEventContext c = Context();
    // The direct overload takes S and M as values, with an empty text where the parameter list
    // carries parameter 3.
    ApplyStateChange(c, r.line, r.S, r.M, std::string());
    EXPECT_EQ(Notices(), r.notices);
    EXPECT_EQ(Calls(r.line), r.calls_after);
    EXPECT_EQ(Line(r.line).State, r.state_after);
  }
}

TEST_F(LineEvents, StateChangeReadsItsParametersAndNamesTheCall) {
  Line(kOwn).State = 6;
  CLinkParamList params;
  params.AddInt(1, 7);
  params.AddInt(2, 200);
  params.AddString(3, "5550");
  params.Rewind();
  LineEventContext c = Context();
  ASSERT_EQ(ApplyStateChange(c, kOwn, params), LINK_OK);
  const CallRecord* call = Line(kOwn).FindCall(200);
  ASSERT_NE(call, nullptr);
  EXPECT_STREQ(call->OtherNum, "5550");
  EXPECT_STREQ(call->OtherName, "Bo Ray");
  EXPECT_EQ(call->Direction, 1);
  EXPECT_EQ(Line(kOwn).ActiveCallId, 200);

  // A missing or mistyped parameter changes nothing.
  for (int bad = 0; bad < 3; ++bad) {
    SetUp();
    notices_.clear();
    CLinkParamList p;
    p.AddInt(1, 7);
    if (bad == 1) p.AddString(2, "200");
    if (bad == 2) {
      p.AddInt(2, 200);
      p.AddInt(3, 1);
    }
    p.Rewind();
    LineEventContext ctx = Context();
    EXPECT_NE(ApplyStateChange(ctx, kOwn, p), LINK_OK) << bad;
    EXPECT_EQ(notices_.size(), 0u) << bad;
    EXPECT_EQ(Line(kOwn).State, -1) << bad;
  }
}

// A ring from 200 to the own line enters call 200 in state 15. The line goes from -1 to 15 and
// makes 200 active, with direction bit 0 set.
TEST_F(LineEvents, RingEntersTheCallerAndRepeatsKeepTheCall) {
  SimCall ring;
  ring.sessionId = 9;
  ring.callerPad = 200;
  ring.callerNumber = "200";
  ring.calledPad = kOwn;
  CLinkParamList first = RingBlock(ring);
  LineEventContext c = Context();
  ASSERT_EQ(ApplyRing(c, kOwn, first), LINK_OK);
  EXPECT_EQ(Notices(), "C200:15>15 L-1>15");
  EXPECT_EQ(Calls(kOwn), "200:15");
  EXPECT_EQ(Line(kOwn).ActiveCallId, 200);
  EXPECT_EQ(Line(kOwn).FindCall(200)->Direction & 1, 1);
  // A call already on the line changes state and tells its former one.
  Line(kOwn).FindCall(200)->State = 10;
  notices_.clear();
  CLinkParamList again = RingBlock(ring);
  ASSERT_EQ(ApplyRing(c, kOwn, again), LINK_OK);
  // The repeat keeps one call and reports its former state, 10, then the line staying at 15.
  EXPECT_EQ(Notices(), "C200:10>15 L15>15");
}

TEST_F(LineEvents, RingRefusals) {
  const struct {
    int32_t location;
    int32_t callerPad;
    uint8_t flags;
    const char* notices;
  } rows[] = {
      {kOwn, 200, 0x01, "F200 200/Bo Ray"},  // forwarded to the own line: told, no record change
      {101, 200, 0x01, ""},                  // forwarded elsewhere: nothing
      {kOwn, 555, 0x00, ""},                 // unknown caller
      {777, 200, 0x00, ""},                  // unknown line
      {300, 200, 0x00, ""},                  // a line without a call map takes no call
  };
  for (const auto& r : rows) {
    SetUp();
    notices_.clear();
    Line(300).Type = A_LINE_WORKGROUP;
    SimCall call;
    call.callerPad = r.callerPad;
    call.flags = r.flags;
    CLinkParamList params = RingBlock(call);
    LineEventContext c = Context();
    ASSERT_EQ(ApplyRing(c, r.location, params), LINK_OK);
    EXPECT_EQ(Notices(), r.notices) << r.location << " " << r.callerPad;
    // No row leaves a call on the own line; a ring forwarded to it is only reported, with the
    // caller's number and name.
    EXPECT_EQ(Calls(kOwn), "");
  }
  // A block shorter than tag and call information is a parameter error.
  CLinkParamList shortBlock;
  // 507 zero bytes fall short of tag plus call information, so the ring fails and the line's state
  // stays -1.
  std::vector<uint8_t> bytes(507, 0);
  shortBlock.Add(1, 4, 507, bytes.data());
  shortBlock.Rewind();
  LineEventContext c = Context();
  EXPECT_NE(ApplyRing(c, kOwn, shortBlock), LINK_OK);
  EXPECT_EQ(Line(kOwn).State, -1);
}

// The own line is dialling 201 in state 5. The ring-back ends 201, enters 200 reported as 12 to 6,
// and the line takes state 6.
TEST_F(LineEvents, RingBackEndsTheDialledCallAndEntersTheCalledParty) {
  Prepare(kOwn, 5, {{201, 5}}, 201, {});
  SimCall call;
  call.callerPad = kOwn;
  call.calledPad = 200;
  CLinkParamList params = RingBlock(call);
  LineEventContext c = Context();
  ASSERT_EQ(ApplyRingBack(c, kOwn, params), LINK_OK);
  EXPECT_EQ(Notices(), "C201:5>13 C200:12>6 L5>6");
  EXPECT_EQ(Calls(kOwn), "200:6");
  EXPECT_EQ(Line(kOwn).State, 6);
}

// Parameter 1 names the dropped call. Calls 200 (state 7, active) and 201 (state 10) are planted
// on a line in the row's state.
TEST_F(LineEvents, CallDrop) {
  const struct {
    int32_t lineState, M;
    const char* notices;
    const char* calls_after;
    int32_t state_after, active_after;
  } rows[] = {
      {7, 200, "C200:7>13", "201:10", 10, 0},      // the other call's state becomes the line's
      {7, 201, "C201:10>13", "200:7", 7, 200},     // the last talking call is the active one
      {9, 200, "", "200:7,201:10", 9, 200},        // a line in state 9 keeps everything
      {7, 555, "", "200:7,201:10", 7, 200},        // an unknown call
  };
  for (const auto& r : rows) {
    SetUp();
    notices_.clear();
    Prepare(kOwn, r.lineState, {{200, 7}, {201, 10}}, 200, {});
    CLinkParamList params;
    params.AddInt(1, r.M);
    params.Rewind();
    LineEventContext c = Context();
    ASSERT_EQ(ApplyCallDrop(c, kOwn, params), LINK_OK);
    EXPECT_EQ(Notices(), r.notices) << r.M;
    EXPECT_EQ(Calls(kOwn), r.calls_after) << r.M;
    EXPECT_EQ(Line(kOwn).State, r.state_after) << r.M;
    EXPECT_EQ(Line(kOwn).ActiveCallId, r.active_after) << r.M;
  }
}


// Park fields run: type, 0 for park or 1 for unpark, caller pad, extension, caller id, text, name,
// number, time and parker pad. Type 0 is the personal park that ends the call.
TEST_F(LineEvents, Park) {
  using linksim::events::Park;
  const struct {
    const char* what;
    int32_t location;
    std::vector<Seed> seeded;  // on the location's line
    std::vector<Seed> ownSeeded;
    Park park;
    const char* notices;
    const char* calls;
    const char* ownCalls;
  } rows[] = {
      {"park makes the parked call", 101, {}, {}, {1, 0, 200, "801", "5551", "", "", "", 0, 0}, "P200:0", "200:16", ""},
      {"park takes the existing call", 101, {{200, 7}}, {}, {2, 0, 200, "801", "5551", "", "Al", "77", 9, 0},
       "P200:0", "200:16", ""},
      {"unpark removes parked calls here and on the own line", 101, {{200, 16}}, {{200, 16}},
       {1, 1, 200, "801", "", "", "", "", 0, 0}, "P200:1", "", ""},
      {"unpark keeps a talking call", 101, {{200, 7}}, {{200, 7}}, {1, 1, 200, "801", "", "", "", "", 0, 0},
       "P200:1", "200:7", "200:7"},
      {"a personal park ends the call", 101, {{200, 7}}, {}, {0, 0, 200, "", "", "", "", "", 0, 0}, "P200:0", "", ""},
      {"an unknown line is still told", 999, {}, {}, {1, 0, 200, "801", "", "", "", "", 0, 0}, "P200:0", "", ""},
  };
  for (const auto& r : rows) {
    SetUp();
    notices_.clear();
    // Lines start in state 0. Pad 999 has no line, so it is neither prepared nor checked, yet the
    // notice still goes out.
    if (r.location != 999) Prepare(r.location, 0, r.seeded, 0, {});
    Prepare(kOwn, 0, r.ownSeeded, 0, {});
    CLinkParamList params = FromSim(linksim::events::ParkEvent(r.park));
    LineEventContext c = Context();
    ASSERT_EQ(ApplyPark(c, r.location, params), LINK_OK) << r.what;
    EXPECT_EQ(Notices(), r.notices) << r.what;
    if (r.location != 999) {
      EXPECT_EQ(Calls(r.location), r.calls) << r.what;
    }
    EXPECT_EQ(Calls(kOwn), r.ownCalls) << r.what;
  }
}

// The extension is cut from 40 to 31 characters and the name from 50 to 32. A parker pad of 0
// records the location, 101. The call on 101 gets the park type, its own pad, the number and the
// extension.
TEST_F(LineEvents, ParkRecordAndCallAreFilledAndBounded) {
  linksim::events::Park p{2, 0, 200, std::string(40, 'E'), "5551234", "hidden", std::string(50, 'N'), "8001", 1234, 0};
  CLinkParamList params = FromSim(linksim::events::ParkEvent(p));
  LineEventContext c = Context();
  ASSERT_EQ(ApplyPark(c, 101, params), LINK_OK);
  ASSERT_EQ(notices_.size(), 1u);
  ASSERT_EQ(notices_[0].data.size(), sizeof(ParkRecord));
  ParkRecord rec;
  std::memcpy(&rec, notices_[0].data.data(), sizeof rec);
  EXPECT_EQ(rec.Type, 2);
  EXPECT_EQ(rec.CallerPad, 200);
  EXPECT_EQ(std::string(rec.Extension), std::string(31, 'E'));
  EXPECT_STREQ(rec.CallerId, "5551234");
  EXPECT_STREQ(rec.Text, "hidden");
  EXPECT_EQ(std::string(rec.CallerName), std::string(32, 'N'));
  EXPECT_STREQ(rec.DnisNum, "8001");
  EXPECT_EQ(rec.Time, 1234);
  EXPECT_EQ(rec.ParkerPad, 101);  // 0 names the location
  const CallRecord* call = Line(101).FindCall(200);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->ParkType, 2);
  EXPECT_EQ(call->MyPad, 101);
  EXPECT_STREQ(call->OtherNum, "5551234");
  EXPECT_EQ(std::string(call->Extension), std::string(31, 'E'));

  // A type-2 park without its last four parameters is dropped whole.
  notices_.clear();
  linksim::events::Params cut = linksim::events::ParkEvent(p);
  // Keeping only seven parameters leaves a type-2 park short, so it fails and sends no notice.
  cut.resize(7);
  CLinkParamList shortParams = FromSim(cut);
  LineEventContext c2 = Context();
  EXPECT_NE(ApplyPark(c2, 101, shortParams), LINK_OK);
  EXPECT_TRUE(notices_.empty());
}

// Recording(state, pad, flags). The own pad passes only with flags exactly 0x01, while another pad
// passes when stopping (0) or in state 3. A logon type of 2 passes everything.
TEST_F(LineEvents, RecordingFilter) {
  const struct {
    int32_t pad;
    uint8_t state, flags;
    int32_t logonType;
    bool passes;
  } rows[] = {
      {kOwn, 1, 0x01, 0, true},   // own pad with a plain flag
      {kOwn, 1, 0x00, 0, false},  // own pad without flags
      {kOwn, 1, 0x41, 0, false},  // own pad with a high flag bit
      {kOwn, 1, 0x00, 2, true},   // a supervisor sees everything
      {200, 0, 0x00, 0, true},    // another pad stopping
      {200, 1, 0x00, 0, false},   // another pad starting
      {200, 1, 0x00, 2, true},
      {200, 3, 0x00, 0, true},    // state 3 passes but leaves the calls alone
  };
  for (const auto& r : rows) {
    SetUp();
    notices_.clear();
    Prepare(kOwn, 7, {{200, 7}}, 200, {});
    CLinkParamList params = FromSim(linksim::events::Recording(r.state, r.pad, r.flags));
    LineEventContext c = Context();
    c.logonType = r.logonType;
    ASSERT_EQ(ApplyRecording(c, kOwn, params), LINK_OK);
    const std::string label = std::to_string(r.pad) + "/" + std::to_string(r.state) + "/" + std::to_string(r.flags);
    EXPECT_EQ(Notices(), r.passes ? "R" + std::to_string(r.pad) + ":" + std::to_string(r.state) : "") << label;
    // The line keeps pad, flags and state whether or not the notice passes. The call's recording
    // state changes only for a passing notice with state 2 or below, and is 0 otherwise.
    EXPECT_EQ(Line(kOwn).RecordCtrlPad, r.pad) << label;
    EXPECT_EQ(Line(kOwn).RecordCtrlFlags, r.flags) << label;
    EXPECT_EQ(Line(kOwn).RecordingState, r.state) << label;
    EXPECT_EQ(Line(kOwn).FindCall(200)->RecordingState, r.passes && r.state <= 2 ? r.state : 0) << label;
  }
  // An unknown line, a short block and a block of type 5 change nothing.
  notices_.clear();
  CLinkParamList unknown = FromSim(linksim::events::Recording(0, 200, 0));
  LineEventContext c = Context();
  EXPECT_EQ(ApplyRecording(c, 999, unknown), LINK_OK);
  CLinkParamList shortBlock;
  // Five bytes are too short, and six bytes sent as type 5 are refused. An unknown line returns OK
  // without a notice.
  const uint8_t five[5] = {1, 200, 0, 0, 0};
  shortBlock.Add(1, 4, 5, five);
  shortBlock.Rewind();
  EXPECT_NE(ApplyRecording(c, kOwn, shortBlock), LINK_OK);
  CLinkParamList typed;
  const uint8_t six[6] = {1, 200, 0, 0, 0, 1};
  typed.Add(1, 5, 6, six);
  typed.Rewind();
  EXPECT_NE(ApplyRecording(c, kOwn, typed), LINK_OK);
  EXPECT_TRUE(notices_.empty());
}

// A mute notice goes out even for call 555, which the line lacks, and only the known call 200 is
// marked mute. The host change sets ConferenceHolder. A one-word mute block is an error.
TEST_F(LineEvents, ConferenceMuteAndHostChange) {
  Prepare(kOwn, 7, {{200, 7}}, 200, {});
  CLinkParamList mute = FromSim(linksim::events::ConfMute(200, 1));
  CLinkParamList host = FromSim(linksim::events::ConfHost(201));
  CLinkParamList unknownCall = FromSim(linksim::events::ConfMute(555, 1));
  LineEventContext c = Context();
  ASSERT_EQ(ApplyConfMute(c, kOwn, mute), LINK_OK);
  ASSERT_EQ(ApplyConfHostChange(c, kOwn, host), LINK_OK);
  ASSERT_EQ(ApplyConfMute(c, kOwn, unknownCall), LINK_OK);
  EXPECT_EQ(Notices(), "M200:1 H201 M555:1");
  EXPECT_EQ(Line(kOwn).FindCall(200)->IsMute, 1);
  EXPECT_EQ(Line(kOwn).ConferenceHolder, 201);
  CLinkParamList shortMute = FromSim({linksim::events::Words(1, {200})});
  EXPECT_NE(ApplyConfMute(c, kOwn, shortMute), LINK_OK);
}


// Generation 0 sends form C records, and 0x2000 sends the other form. One byte short of what the
// count needs applies nothing and flags shortBlock, and so does a count of -1. A count of 0
// succeeds with nothing applied.
TEST_F(LineEvents, LineInformationNeedsTheBlockItsCountNames) {
  const struct {
    int32_t generation;
    int32_t count;
    int32_t cut;  // bytes taken off the block
    bool applied, shortBlock;
  } rows[] = {
      {0, 2, 0, true, false},       {0, 2, 1, false, true},  {0x2000, 2, 0, true, false},
      {0x2000, 2, 1, false, true},  {0, -1, 0, false, true}, {0, 0, 0, false, false},
  };
  for (const auto& r : rows) {
    SetUp();
    version_.generation = r.generation;
    const bool formC = r.generation == 0;
    std::vector<uint8_t> block;
    for (int32_t pad : {400, 401}) {
      linksim::SimLine line;
      line.pad = pad;
      line.number = std::to_string(pad);
      const std::vector<uint8_t> rec = SimPbx::LineRecord(line, formC);
      block.insert(block.end(), rec.begin(), rec.end());
    }
    block.resize(block.size() - static_cast<size_t>(r.cut));
    CLinkParamList params;
    params.AddInt(1, r.count);
    params.Add(2, 4, static_cast<int32_t>(block.size()), block.data());
    params.Rewind();
    bool shortBlock = false;
    const int status = ApplyLineInfo(table_, &version_, params, &shortBlock);
    const std::string label = std::to_string(r.generation) + "/" + std::to_string(r.count) + "/" + std::to_string(r.cut);
    // Success is expected when the records were applied or the count was 0.
    EXPECT_EQ(status == LINK_OK, r.applied || r.count == 0) << label;
    EXPECT_EQ(shortBlock, r.shortBlock) << label;
    EXPECT_EQ(table_.GetByPad(400) != nullptr, r.applied) << label;
    EXPECT_EQ(table_.GetByPad(401) != nullptr, r.applied) << label;
  }
  // A count that is not an int32 applies nothing either.
  CLinkParamList text;
  text.AddString(1, "2");
  text.Rewind();
  // Starting at true shows the call clears the flag even when the count has the wrong type.
  bool shortBlock = true;
  EXPECT_NE(ApplyLineInfo(table_, &version_, text, &shortBlock), LINK_OK);
  EXPECT_FALSE(shortBlock);
}

}  // namespace
