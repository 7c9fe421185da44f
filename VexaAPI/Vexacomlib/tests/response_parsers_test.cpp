// The agent-state and workgroup-member response parsers.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "objects/small_events.h"
#include "platform/com/object.h"
#include "session/session.h"

namespace {

using namespace vexacom;
using platform::com::ComObject;
using platform::com::ComPtr;

// A copy of what the event-object maker was handed, kept for the test to check after the parser
// returns.
struct Made {
  int32_t pad = 0;
  std::vector<std::array<uint8_t, 7>> members;
};
Made lastMade;

// Records the pad and member list, then gives the parser a real object so it treats the list as
// made; Detach hands the one reference to *out.
HRESULT KeepMembers(CASession&, const WgMemberListFields& f, IDispatch** out) {
  lastMade = Made{f.workgroupPad, f.members};
  ComPtr<ComObject<CConnectOK>> stand;
  const HRESULT hr = platform::com::CreateObject(&stand);
  if (SUCCEEDED(hr)) *out = static_cast<IDispatch*>(stand.Detach());
  return hr;
}

class ResponseParsers : public ::testing::Test {
 protected:
  // Each test gets its own session object.
  void SetUp() override { ASSERT_EQ(platform::com::CreateObject(&session_), S_OK); }
  ComPtr<ComObject<CASession>> session_;
};

// The values go in as int parameters numbered from 0. A first value of 0 gives agent TRUE and 2
// gives FALSE; a second value of 1 gives wrap-up FALSE and 0 TRUE; the next four are the times. An
// empty list gives TRUE, TRUE and zeros, values past the sixth are ignored, and a trailing text
// parameter fails the parse.
TEST_F(ResponseParsers, AgentState) {
  const struct {
    std::vector<int32_t> values;
    bool text;  // a text parameter at the end
    HRESULT hr;
    VARIANT_BOOL agent, wrapUp;
    LONG wrapTime, left, next, last;
  } rows[] = {
      {{0, 1, 30, 10, 5, 6}, false, S_OK, VARIANT_TRUE, VARIANT_FALSE, 30, 10, 5, 6},
      {{2, 0}, false, S_OK, VARIANT_FALSE, VARIANT_TRUE, 0, 0, 0, 0},
      {{0, 0, 1, 2, 3, 4, 99, 98}, false, S_OK, VARIANT_TRUE, VARIANT_TRUE, 1, 2, 3, 4},  // extra values skipped
      {{}, false, S_OK, VARIANT_TRUE, VARIANT_TRUE, 0, 0, 0, 0},
      {{0, 1}, true, E_FAIL, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& r : rows) {
    CLinkParamList params;
    for (size_t i = 0; i < r.values.size(); ++i) params.AddInt(static_cast<int32_t>(i), r.values[i]);
    if (r.text) params.AddString(9, "x");
    params.Rewind();
    // Starts non-null so the failing row shows the parser clears the output.
    IDispatch* out = reinterpret_cast<IDispatch*>(1);
    ASSERT_EQ(session_->Process_GET_AGENTSTATE(params, &out), r.hr) << r.values.size();
    if (FAILED(r.hr)) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ComPtr<IAAgentState> state;
    ASSERT_EQ(out->QueryInterface(IID_IAAgentState, state.PutVoid()), S_OK);
    // Drops the reference the parser returned; state keeps its own.
    out->Release();
    // Values no getter returns here, so an unwritten output fails the comparison.
    VARIANT_BOOL agent = 5, wrapUp = 5;
    LONG v[4] = {-1, -1, -1, -1};
    state->get_AgentState(&agent);
    state->get_WrapUpState(&wrapUp);
    state->get_WrapTime(&v[0]);
    state->get_WrapTimeLeft(&v[1]);
    state->get_NextAvailableWrapupTime(&v[2]);
    state->get_LastAvailableWrapupTime(&v[3]);
    EXPECT_EQ(agent, r.agent);
    EXPECT_EQ(wrapUp, r.wrapUp);
    EXPECT_EQ(v[0], r.wrapTime);
    EXPECT_EQ(v[1], r.left);
    EXPECT_EQ(v[2], r.next);
    EXPECT_EQ(v[3], r.last);
  }
}

// Members are 7 bytes each. Count 2 needs 14 bytes, so 13 fails; count 0 and a negative count both
// succeed with no object; 0x7FFFFFFF members cannot fit in 14 bytes and fail. Block bytes are 0 to
// 13, so member 1 spans bytes 7 to 13.
TEST_F(ResponseParsers, WorkgroupMembersNeedTheBlockTheirCountNames) {
  // Routes object creation to KeepMembers for this test; the last line puts the default back.
  EventObjectMaker<WgMemberListFields>::Set(KeepMembers);
  const struct {
    int32_t count;
    int32_t bytes;
    HRESULT hr;
    VARTYPE vt;
  } rows[] = {{2, 14, S_OK, VT_DISPATCH}, {2, 13, E_FAIL, VT_EMPTY}, {0, 0, S_OK, VT_EMPTY},
              {-3, 14, S_OK, VT_EMPTY},   {0x7FFFFFFF, 14, E_FAIL, VT_EMPTY}};
  for (const auto& r : rows) {
    lastMade = {};
    std::vector<uint8_t> block(static_cast<size_t>(r.bytes));
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i);
    CLinkParamList params;
    params.AddInt(0, r.count);
    params.Add(1, 4, r.bytes, block.data());
    params.Rewind();
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;  // cleared first
    EXPECT_EQ(session_->Process_GET_WGMEMBERINFO(7, params, &v), r.hr) << r.count << "/" << r.bytes;
    EXPECT_EQ(v.vt, r.vt) << r.count << "/" << r.bytes;
    VariantClear(&v);
    if (r.vt == VT_DISPATCH) {
      // The pad comes from the first argument of Process_GET_WGMEMBERINFO, 7.
      EXPECT_EQ(lastMade.pad, 7);
      ASSERT_EQ(lastMade.members.size(), 2u);
      EXPECT_EQ(lastMade.members[1][0], 7);
      EXPECT_EQ(lastMade.members[1][6], 13);
    }
  }
  EventObjectMaker<WgMemberListFields>::Set(nullptr);
}

}  // namespace
