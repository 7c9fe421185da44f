// The simulated PBX's answers from its state and the verbs that change the state.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim_pbx.h"

namespace {

using namespace linksim;

// Builds a command record (type 1, sequence 9) with the given code and parameters, as a client
// would send it to SimPbx::Answer.
SimRecord Command(int32_t code, std::vector<SimParam> params = {}) {
  SimRecord r;
  r.type = 1;
  r.sequenceId = 9;
  r.code = code;
  r.params = std::move(params);
  return r;
}

// Each verb line must give ok or its usage error. The answers then follow the state the verbs set:
// the version words, a redirect result and target while redirect is on, the fixed result for 1003
// and no answer at all for 1004.
TEST(SimPbx, VerbsChangeTheAnswers) {
  LinkSimServer server;
  SimPbx pbx(server);
  SimControl control(server);
  pbx.AddVerbs(control);
  const struct {
    const char* line;
    const char* reply;
  } rows[] = {
      {"version 0x2513 1296 7", "ok"},   {"version 10032", "error: version needs RAW RELEASE [BUILD]"},
      {"version 0xZZ 1", "error: version needs RAW RELEASE [BUILD]"},
      {"line 120 1 120 pw Ann Lee", "ok"}, {"line 0 1 5", "error: line needs PAD TYPE NUMBER"},
      {"logon-result 3025", "ok"},        {"logon-result", "error: logon-result needs a code"},
      {"redirect 127.0.0.1 7000 1", "ok"}, {"redirect host", "error: redirect needs HOST PORT [FLAG]"},
      {"result 1003 3005", "ok"},         {"result 1004 silent", "ok"},
      {"result 1004 loud", "error: result needs CODE RESULT"},
  };
  for (const auto& row : rows) EXPECT_EQ(control.Execute(row.line), row.reply) << row.line;
  EXPECT_EQ(control.Execute("lines"), "120 type 1 number 120 state 0");

  // Command 1048 answers with the words set by the version verb: the raw value first, the build 7
  // third.
  auto version = pbx.Answer(Command(1048));
  ASSERT_EQ(version.size(), 1u);
  ASSERT_EQ(version[0].params.size(), 3u);
  EXPECT_EQ(version[0].params[0].AsInt(), 0x2513);
  EXPECT_EQ(version[0].params[2].AsInt(), 7);
  EXPECT_EQ(pbx.Answer(Command(1016))[0].result, kSimNeedRedirect);
  auto target = pbx.Answer(Command(1129));
  ASSERT_EQ(target[0].params.size(), 3u);
  EXPECT_EQ(target[0].params[0].AsText(), "127.0.0.1");
  EXPECT_EQ(target[0].params[1].AsInt(), 7000);
  EXPECT_EQ(pbx.Answer(Command(1003))[0].result, 3005);
  EXPECT_TRUE(pbx.Answer(Command(1004)).empty());

  EXPECT_EQ(control.Execute("redirect off"), "ok");
  EXPECT_EQ(control.Execute("result clear"), "ok");
  const SimParam ext = SimParam::Text(1, "120");
  EXPECT_EQ(pbx.Answer(Command(1016, {SimParam::Int(0, 0), ext, SimParam::Text(2, "no")}))[0].result,
            kSimInvalidPassword);
  auto ok = pbx.Answer(Command(1016, {SimParam::Int(0, 0), ext, SimParam::Text(2, "pw")}));
  EXPECT_EQ(ok[0].result, 0);
  EXPECT_EQ(ok[0].location, 120);
  // The 105-byte line records of an older server.
  auto lines = pbx.Answer(Command(1021, {SimParam::Int(0, 0)}));
  // One line record of kLineRecordAB bytes, then a record whose result kSimListEnd closes the
  // list.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].params[1].data.size(), SimPbx::kLineRecordAB);
  EXPECT_EQ(lines[1].result, kSimListEnd);
  // The same request with 55 in place of 0 gets result 3005 instead of a list.
  EXPECT_EQ(pbx.Answer(Command(1021, {SimParam::Int(0, 55)}))[0].result, 3005);
}

}  // namespace
