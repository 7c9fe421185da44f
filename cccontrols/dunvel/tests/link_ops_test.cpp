// The engine's operations: commands and requests with their fields, assigns, getters, cookies.
#include <arpa/inet.h>

#include <functional>
#include <optional>

#include "temp_registry.h"
#include "link_fixture.h"

using dunvel::TApp;
using namespace linktest;

namespace {

using Call = std::function<std::string(TApp&)>;

// Turns integer getter results into text so they sit in the same string lists as the text getters.
std::string Str(int32_t v) { return std::to_string(v); }

}  // namespace

// Fire-and-forget commands. While the link is down each does nothing. Once connected, each sends
// its message without waiting for a reply. The fixture server answers none of them, yet the link
// stays up.
TEST_F(EngineTest, CommandsSendTheirFieldsInOrderAndWaitForNothing) {
  struct Row {
    // Runs one command; its return value, if any, is not checked.
    std::function<void(TApp&)> call;
    // The exact message expected: MessageName first, then the fields in this order.
    Pairs sent;
  };
  const std::vector<Row> rows = {
      {[](TApp& a) { a.Ext_AnswerCall("8001"); }, {{"MessageName", "Link.Ext_AnswerCall"}, {"ExtCode", "8001"}}},
      {[](TApp& a) { a.Ext_DropCall("8001"); }, {{"MessageName", "Link.Ext_DropCall"}, {"ExtCode", "8001"}}},
      {[](TApp& a) { a.Ext_MakeCall("8001", "139"); },
       {{"MessageName", "Link.Ext_MakeCall"}, {"ExtCode", "8001"}, {"DestCode", "139"}}},
      {[](TApp& a) { a.Ext_Monitor("8001", "8002"); },
       {{"MessageName", "Link.Ext_Monitor"}, {"ExtCode", "8001"}, {"DestCode", "8002"}}},
      {[](TApp& a) { a.Ext_ForceInsert("8001", "8002"); },
       {{"MessageName", "Link.Ext_ForceInsert"}, {"ExtCode", "8001"}, {"DestCode", "8002"}}},
      {[](TApp& a) { a.Ext_ForceDropCall("8001", "8002"); },
       {{"MessageName", "Link.Ext_ForceDropCall"}, {"ExtCode", "8001"}, {"DestCode", "8002"}}},
      {[](TApp& a) { a.Ext_PickUp("8001", "8002"); },
       {{"MessageName", "Link.Ext_PickUp"}, {"ExtCode", "8001"}, {"DestCode", "8002"}}},
      {[](TApp& a) { a.Ext_TransferCall("8001", "8002", "cd", "o"); },
       {{"MessageName", "Link.Ext_TransferCall"}, {"ExtCode", "8001"}, {"DestCode", "8002"}, {"CallData", "cd"},
        {"Options", "o"}}},
      {[](TApp& a) { a.Ext_CancelTransfer("8001"); }, {{"MessageName", "Link.Ext_CancelTransfer"}, {"ExtCode", "8001"}}},
      {[](TApp& a) { a.Ext_ThreeParty("8001"); }, {{"MessageName", "Link.Ext_ThreeParty"}, {"ExtCode", "8001"}}},
      {[](TApp& a) { a.Ext_SendMessage("8001", "8002", Ansi("你好")); },
       {{"MessageName", "Link.Ext_SendMessage"}, {"ExtCode", "8001"}, {"DestCode", "8002"}, {"Message", Ansi("你好")}}},
      {[](TApp& a) { a.Ext_PlayVoice("8001", "v.wav"); },
       {{"MessageName", "Link.Ext_PlayVoice"}, {"ExtCode", "8001"}, {"VoiceContext", "v.wav"}}},
      {[](TApp& a) { a.Ext_StopPlayVoice("8001"); }, {{"MessageName", "Link.Ext_StopPlayVoice"}, {"ExtCode", "8001"}}},
      {[](TApp& a) { a.MeetingRoom_MakeCall("R1", "139", 45); },
       {{"MessageName", "Link.MeetingRoom_MakeCall"}, {"MeetingRoomCode", "R1"}, {"DestCode", "139"}, {"TimeOut", "45"}}},
      {[](TApp& a) { a.MeetingRoom_ClearMember("R1"); },
       {{"MessageName", "Link.MeetingRoom_ClearMember"}, {"MeetingRoomCode", "R1"}}},
      {[](TApp& a) { a.MeetingRoom_DeleteMember("R1", "m1"); },
       {{"MessageName", "Link.MeetingRoom_DeleteMember"}, {"MeetingRoomCode", "R1"}, {"MemberID", "m1"}}},
      {[](TApp& a) { a.MeetingRoom_LetSpeak("R1", "m1"); },
       {{"MessageName", "Link.MeetingRoom_LetSpeak"}, {"MeetingRoomCode", "R1"}, {"MemberID", "m1"}}},
      {[](TApp& a) { a.MeetingRoom_StopSpeak("R1", "m1"); },
       {{"MessageName", "Link.MeetingRoom_StopSpeak"}, {"MeetingRoomCode", "R1"}, {"MemberID", "m1"}}},
      {[](TApp& a) { a.MeetingRoom_MoveMember("R1", "m1", "R2"); },
       {{"MessageName", "Link.MeetingRoom_MoveMember"}, {"MeetingRoomCode", "R1"}, {"MemberID", "m1"},
        {"NewMeetingRoomCode", "R2"}}},
  };
  // Not connected: nothing goes out.
  for (const auto& row : rows) row.call(*app);
  // Nothing was sent while disconnected, and nothing appears later either, so the commands were
  // dropped rather than queued.
  EXPECT_TRUE(server.Requests().empty());

  Connect();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sent[0].second);
    // Equal readings on the test clock before and after the call show that it did not wait for an
    // answer.
    const uint64_t before = clock.NowMs();
    row.call(*app);
    EXPECT_EQ(clock.NowMs(), before);  // returns at once
    // Lets the session run before the last request is read.
    Pump(300);
    // Comparing whole pair lists checks names, values, count and order at once.
    EXPECT_EQ(LastRequest(), row.sent);
  }
  // None of the commands got a reply, yet the link is still up; a request left without its reply
  // closes it, as the next test shows.
  EXPECT_EQ(app->Link_GetState(), 1);
}

// Requests wait for their reply. The same rows run three times: while disconnected, while
// answered, and while left without an answer, each with its expected return.
TEST_F(EngineTest, RequestsSendTheirFieldsAndReadTheirReplies) {
  // The connection-error text. Only the two logins and the logout return it while disconnected;
  // every other row gives "".
  const std::string serverError = Ansi("服务器连接错误!");
  struct Row {
    Call call;
    Pairs sent;
    std::string rt;           // with the server answering "Result" = "R"
    std::string disconnected;  // while not connected
  };
  // Adapts a void setter to the Row's string-returning call. The adapted call always returns "",
  // which is what the rt and disconnected columns hold for setters.
  auto none = [](std::function<void(TApp&)> f) { return [f](TApp& a) { f(a); return std::string(); }; };
  const std::vector<Row> rows = {
      {[](TApp& a) { return a.Ext_GetCodeList(","); }, {{"MessageName", "Link.Ext_GetCodeList"}, {"Separator", ","}}, "R", ""},
      {[](TApp& a) { return a.Queue_GetCodeList(";"); }, {{"MessageName", "Link.Queue_GetCodeList"}, {"Separator", ";"}}, "R", ""},
      {[](TApp& a) { return a.MeetingRoom_GetCodeList(","); },
       {{"MessageName", "Link.MeetingRoom_GetCodeList"}, {"Separator", ","}}, "R", ""},
      {[](TApp& a) { return a.Trunk_GetChannelNoList(","); },
       {{"MessageName", "Link.Trunk_GetChannelNoList"}, {"Separator", ","}}, "R", ""},
      {[](TApp& a) { return a.IVR_GetChannelNoList(","); },
       {{"MessageName", "Link.IVR_GetChannelNoList"}, {"Separator", ","}}, "R", ""},
      {[](TApp& a) { return a.Ext_LoginToInnerChannel("8001", 12); },
       {{"MessageName", "Link.Ext_LoginToInnerChannel"}, {"ExtCode", "8001"}, {"ChannelNo", "12"}}, "R", serverError},
      {[](TApp& a) { return a.Ext_LoginToOutLineCode("8001", "139"); },
       {{"MessageName", "Link.Ext_LoginToOutLineCode"}, {"ExtCode", "8001"}, {"OutLineCode", "139"}}, "R", serverError},
      {[](TApp& a) { return a.Ext_Logout("8001"); }, {{"MessageName", "Link.Ext_Logout"}, {"ExtCode", "8001"}}, "R",
       serverError},
      {[](TApp& a) { return a.Link_ReadServerCookie("c1"); },
       {{"MessageName", "Link.Link_ReadServerCookie"}, {"CookieName", "c1"}}, "R", ""},
      {none([](TApp& a) { a.Link_WriteServerCookie("c1", "v"); }),
       {{"MessageName", "Link.Link_WriteServerCookie"}, {"CookieName", "c1"}, {"Value", "v"}}, "", ""},
      {none([](TApp& a) { a.Ext_SetLogoutOnLinkDisconnected("8001", -1); }),
       {{"MessageName", "Link.Ext_SetLogoutOnLinkDisconnected"}, {"ExtCode", "8001"}, {"Value", "-1"}}, "", ""},
      {none([](TApp& a) { a.Ext_SetExtName("8001", "Li"); }),
       {{"MessageName", "Link.Ext_SetExtName"}, {"ExtCode", "8001"}, {"Value", "Li"}}, "", ""},
      {none([](TApp& a) { a.Ext_SetExtWorkNo("8001", "7"); }),
       {{"MessageName", "Link.Ext_SetExtWorkNo"}, {"ExtCode", "8001"}, {"Value", "7"}}, "", ""},
      {none([](TApp& a) { a.Ext_SetExtCaller("8001", "139"); }),
       {{"MessageName", "Link.Ext_SetExtCaller"}, {"ExtCode", "8001"}, {"Value", "139"}}, "", ""},
      {none([](TApp& a) { a.Ext_SetExtDoNotDisturb("8001", 1); }),
       {{"MessageName", "Link.Ext_SetExtDoNotDisturb"}, {"ExtCode", "8001"}, {"Value", "1"}}, "", ""},
      {none([](TApp& a) { a.Ext_SetCallInfo_OtherChannelData("8001", "ocd"); }),
       {{"MessageName", "Link.Ext_SetCallInfo_OtherChannelData"}, {"ExtCode", "8001"}, {"Value", "ocd"}}, "", ""},
      {none([](TApp& a) { a.Ext_RegQueue("8001", "Q1,Q2"); }),
       {{"MessageName", "Link.Ext_RegQueue"}, {"ExtCode", "8001"}, {"QueueList", "Q1,Q2"}}, "", ""},
      {none([](TApp& a) { a.Ext_UnRegQueue("8001", "Q1"); }),
       {{"MessageName", "Link.Ext_UnRegQueue"}, {"ExtCode", "8001"}, {"QueueList", "Q1"}}, "", ""},
      {none([](TApp& a) { a.Ext_CheckInQueue("8001"); }), {{"MessageName", "Link.Ext_CheckInQueue"}, {"ExtCode", "8001"}},
       "", ""},
      {none([](TApp& a) { a.Ext_CheckOutQueue("8001"); }),
       {{"MessageName", "Link.Ext_CheckOutQueue"}, {"ExtCode", "8001"}}, "", ""},
      {none([](TApp& a) { a.Ext_SetRelive("8001", "ivr1", "cd"); }),
       {{"MessageName", "Link.Ext_SetRelive"}, {"ExtCode", "8001"}, {"IVRCode", "ivr1"}, {"CallData", "cd"}}, "", ""},
      {none([](TApp& a) { a.Ext_Deassign("8001"); }), {{"MessageName", "Link.Ext_Deassign"}, {"ExtCode", "8001"}}, "", ""},
      {none([](TApp& a) { a.Queue_Deassign("Q1"); }), {{"MessageName", "Link.Queue_Deassign"}, {"QueueCode", "Q1"}}, "",
       ""},
      {none([](TApp& a) { a.MeetingRoom_Deassign("R1"); }),
       {{"MessageName", "Link.MeetingRoom_Deassign"}, {"MeetingRoomCode", "R1"}}, "", ""},
      {none([](TApp& a) { a.Trunk_Deassign(5); }), {{"MessageName", "Link.Trunk_Deassign"}, {"ChannelNo", "5"}}, "", ""},
      {none([](TApp& a) { a.IVR_Deassign(7); }), {{"MessageName", "Link.IVR_Deassign"}, {"ChannelNo", "7"}}, "", ""},
  };
  // Disconnected pass: every row returns its disconnected value.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sent[0].second);
    EXPECT_EQ(row.call(*app), row.disconnected);
  }
  // No row sent anything while disconnected.
  EXPECT_TRUE(server.Requests().empty());

  // Answered pass: one connection serves all rows, since every reply arrives.
  Connect();
  for (const auto& row : rows) {
    const std::string name = row.sent[0].second;
    SCOPED_TRACE(name);
    // Every request is answered with Result "R". The getters and logins return it; the setters
    // return "" whatever the reply holds.
    server.On(name, [](const TZrForm&) { return std::optional<Pairs>(Pairs{{"Result", "R"}}); });
    EXPECT_EQ(row.call(*app), row.rt);
    // The sent message must hold the row's fields in order and nothing more.
    EXPECT_EQ(LastRequest(), row.sent);
  }
  // Each of them, left without its reply, ends the link and gives its default.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sent[0].second);
    // Reconnect every time, because the previous row's missing reply closed the link.
    Connect();
    // The server receives the request but sends nothing back. The call then returns what it
    // returns while disconnected, and the link state drops to 0.
    server.Withhold(row.sent[0].second);
    EXPECT_EQ(row.call(*app), row.disconnected);
    EXPECT_EQ(app->Link_GetState(), 0);
  }
}

// An extension assign copies every field of a successful reply into the model, where the getters
// read it.
TEST_F(EngineTest, AssignFillsTheModelFromTheReply) {
  Connect();
  server.On("Link.Ext_Assign", [](const TZrForm& req) {
    return std::optional<Pairs>(Pairs{
        {"Result", ""},          {"ExtCode", req.GetValue("ExtCode")}, {"ExtPassWD", "pw"},   {"ExtWorkNo", "007"},
        {"ExtName", Ansi("张三")}, {"ExtCaller", "6001"},             {"ExtType", "2"},      {"CallState", "1"},
        {"CallDirect", "1"},     {"DoNotDisturb", "1"},              {"LoginMode", "Inner"}, {"LastCallResult", "4"},
        {"ANI", "a"},            {"DNIS", "d"},                       {"ChannelData", "c"},  {"OtherANI", "oa"},
        {"OtherDNIS", "od"},     {"OtherChannelData", "ocd"},         {"CallSessionID", "s"}, {"CallIndex", "5"},
        {"CallTime", "t1"},      {"ConnectTime", "t2"},               {"RecordFile", "r.wav"}, {"OtherCode", "oc"},
        {"OtherRole", "6"},      {"TransferCode", "tc"},              {"TransferRole", "7"},  {"CallData", "cd"}});
  });
  EXPECT_EQ(app->Ext_Assign("8001", "pw"), "");
  const auto sent = LastRequest();
  // The request carries the code and password only; the model's values all come from the reply.
  EXPECT_EQ(sent, (Pairs{{"MessageName", "Link.Ext_Assign"}, {"ExtCode", "8001"}, {"ExtPassword", "pw"}}));
  TApp& a = *app;
  // One getter per reply field, in the order of the expected list that follows.
  const std::vector<std::string> got = {
      a.Ext_GetExtWorkNo("8001"),        a.Ext_GetExtName("8001"),           a.Ext_GetExtCaller("8001"),
      Str(a.Ext_GetExtType("8001")),     Str(a.Ext_GetCallState("8001")),    Str(a.Ext_GetCallInfo_CallDirect("8001")),
      Str(a.Ext_GetExtDoNotDisturb("8001")), a.Ext_GetLoginMode("8001"),     Str(a.Ext_GetCallInfo_LastCallResult("8001")),
      a.Ext_GetCallInfo_ANI("8001"),     a.Ext_GetCallInfo_DNIS("8001"),     a.Ext_GetCallInfo_OtherANI("8001"),
      a.Ext_GetCallInfo_OtherDNIS("8001"), a.Ext_GetCallInfo_OtherChannelData("8001"),
      a.Ext_GetCallInfo_CallSessionID("8001"), Str(a.Ext_GetCallInfo_CallIndex("8001")),
      a.Ext_GetCallInfo_CallTime("8001"), a.Ext_GetCallInfo_ConnectTime("8001"), a.Ext_GetCallInfo_RecordFile("8001"),
      a.Ext_GetCallInfo_OtherCode("8001"), Str(a.Ext_GetCallInfo_OtherRole("8001")),
      a.Ext_GetCallInfo_TransferCode("8001"), Str(a.Ext_GetCallInfo_TransferRole("8001")),
      a.Ext_GetCallInfo_CallData("8001")};
  EXPECT_EQ(got, (std::vector<std::string>{"007", Ansi("张三"), "6001", "2", "1", "1", "1", "Inner", "4", "a", "d", "oa",
                                           "od", "ocd", "s", "5", "t1", "t2", "r.wav", "oc", "6", "tc", "7", "cd"}));
  // ChannelData is read from the model's first extension record directly.
  EXPECT_EQ(a.Model().Extensions()[0].ChannelData, "c");

  // The odd one: the value goes out as "Value", the model keeps the reply's "Result".
  server.On("Link.Ext_SetCallInfo_OtherChannelData",
            [](const TZrForm&) { return std::optional<Pairs>(Pairs{{"Result", "from server"}}); });
  a.Ext_SetCallInfo_OtherChannelData("8001", "mine");
  // The getter now gives the reply's Result, not the "mine" that was sent.
  EXPECT_EQ(a.Ext_GetCallInfo_OtherChannelData("8001"), "from server");

  // Refused: the text, nothing kept. A number that is not decimal: a failure, nothing kept.
  server.On("Link.Ext_Assign", [](const TZrForm&) { return std::optional<Pairs>(Pairs{{"Result", Ansi("密码错误")}}); });
  // A non-empty Result is returned as it is, and nothing is stored.
  EXPECT_EQ(a.Ext_Assign("8002", "x"), Ansi("密码错误"));
  server.On("Link.Ext_Assign", [](const TZrForm&) {
    return std::optional<Pairs>(Pairs{{"Result", ""}, {"ExtCode", "8003"}, {"ExtType", "two"}});
  });
  // ExtType "two" is not decimal, so the assign throws ELinkError.
  EXPECT_THROW(a.Ext_Assign("8003", "x"), dunvel::ELinkError);
  // Neither failure added a record; only 8001 is held.
  EXPECT_EQ(a.Model().Extensions().size(), 1u);
  // The code kept is the reply's.
  server.On("Link.Ext_Assign", [](const TZrForm&) {
    return std::optional<Pairs>(Pairs{{"Result", ""}, {"ExtCode", "8005"}, {"ExtType", "1"}, {"CallState", "0"},
                                      {"CallDirect", "0"}, {"DoNotDisturb", "0"}, {"LastCallResult", "0"},
                                      {"CallIndex", "0"}, {"OtherRole", "0"}, {"TransferRole", "0"}});
  });
  // Asked for 8004, the reply names 8005, and the record is filed under 8005.
  EXPECT_EQ(a.Ext_Assign("8004", "x"), "");
  // So 8004 gets the -1 default of an extension that is not held.
  EXPECT_EQ(a.Ext_GetExtType("8004"), -1);
  EXPECT_EQ(a.Ext_GetExtType("8005"), 1);
}

// Queue and room assigns read their lists by index: ExtList[i] for i below ExtCount, and likewise
// for users and members.
TEST_F(EngineTest, QueueAndRoomAssignsReadTheirIndexedLists) {
  Connect();
  server.On("Link.Queue_Assign", [](const TZrForm&) {
    return std::optional<Pairs>(Pairs{{"Result", ""},
                                      {"QueueCode", "Q1"},
                                      {"QueueName", Ansi("销售")},
                                      {"ExtCount", "4"},
                                      {"ExtList[0].ExtCode", ""},
                                      {"ExtList[0].Pri", "1"},
                                      {"ExtList[1].ExtCode", "a"},
                                      {"ExtList[1].Pri", "2"},
                                      {"ExtList[2].ExtCode", ""},
                                      {"ExtList[2].Pri", "3"},
                                      {"ExtList[3].ExtCode", "b"},
                                      {"ExtList[3].Pri", "4"},
                                      {"UserCount", "2"},
                                      {"UserList[0].UserID", "u1"},
                                      {"UserList[0].UserCode", "139"},
                                      {"UserList[0].UserRole", "2"},
                                      {"UserList[0].UserEnterTime", "10:00"},
                                      {"UserList[1].UserID", "u2"},
                                      {"UserList[1].UserCode", "138"},
                                      {"UserList[1].UserRole", "3"},
                                      {"UserList[1].UserEnterTime", "10:01"}});
  });
  TApp& a = *app;
  EXPECT_EQ(a.Queue_Assign("Q1"), "");
  EXPECT_EQ(a.Queue_GetQueueName("Q1"), Ansi("销售"));
  // ExtCount is the reply's 4, which counts the entries with empty codes.
  EXPECT_EQ(a.Queue_GetExtCount("Q1"), 4);
  EXPECT_EQ(a.Queue_GetExtCodeList("Q1", ","), "a,,b");  // the leading empty entry vanishes
  // The fourth entry keeps its priority, so entries are stored by index, empty codes included.
  EXPECT_EQ(a.Model().Queues()[0].ExtList[3].Pri, 4);
  EXPECT_EQ(a.Queue_GetUserCount("Q1"), 2);
  EXPECT_EQ(a.Queue_GetUserIDList("Q1", "|"), "u1|u2");
  EXPECT_EQ(a.Queue_GetUserInfo_Code("Q1", "u2"), "138");
  EXPECT_EQ(a.Queue_GetUserInfo_Role("Q1", "u2"), 3);
  EXPECT_EQ(a.Queue_GetUserInfo_EnterTime("Q1", "u1"), "10:00");
  // An unknown user ID gives "".
  EXPECT_EQ(a.Queue_GetUserInfo_Code("Q1", "u3"), "");

  server.On("Link.MeetingRoom_Assign", [](const TZrForm&) {
    return std::optional<Pairs>(Pairs{{"Result", ""},
                                      {"MeetingRoomCode", "R1"},
                                      {"MeetingRoomName", "Room"},
                                      {"MeetingRoomMode", "2"},
                                      {"MemberCount", "2"},
                                      {"MemberList[0].MemberID", "m1"},
                                      {"MemberList[0].MemberCode", "8001"},
                                      {"MemberList[0].MemberRole", "1"},
                                      {"MemberList[0].MemberType", "2"},
                                      {"MemberList[0].EnterTime", "9:00"},
                                      {"MemberList[0].ChannelData", "ch"},
                                      {"MemberList[1].MemberID", "m2"},
                                      {"MemberList[1].MemberRole", "3"},
                                      {"MemberList[1].MemberType", "4"}});
  });
  EXPECT_EQ(a.MeetingRoom_Assign("R1", "pw"), "");
  // The room password goes out as MeetingRoomPassword.
  EXPECT_EQ(LastRequest(), (Pairs{{"MessageName", "Link.MeetingRoom_Assign"}, {"MeetingRoomCode", "R1"},
                                  {"MeetingRoomPassword", "pw"}}));
  EXPECT_EQ(a.MeetingRoom_GetMeetingRoomName("R1"), "Room");
  EXPECT_EQ(a.MeetingRoom_GetMeetingRoomMode("R1"), 2);
  // m2 is listed although its reply entry has no code, enter time or channel data.
  EXPECT_EQ(a.MeetingRoom_GetMeetingRoomMemberIDList("R1", ","), "m1,m2");
  EXPECT_EQ(a.MeetingRoom_GetMeetingRoomInfo_MemberCode("R1", "m1"), "8001");
  EXPECT_EQ(a.MeetingRoom_GetMeetingRoomInfo_MemberRole("R1", "m2"), 3);
  EXPECT_EQ(a.MeetingRoom_GetMeetingRoomInfo_MemberType("R1", "m2"), 4);
  EXPECT_EQ(a.MeetingRoom_GetMeetingRoomInfo_EnterTime("R1", "m1"), "9:00");
  EXPECT_EQ(a.MeetingRoom_GetMeetingRoomInfo_ChannelData("R1", "m1"), "ch");

  // A count larger than what the reply holds is a failure, not a loop over missing entries.
  server.On("Link.Queue_Assign", [](const TZrForm&) {
    // ExtCount is the largest int32 while only ExtList[0] is present.
    return std::optional<Pairs>(Pairs{{"Result", ""}, {"QueueCode", "Q2"}, {"ExtCount", "2147483647"},
                                      {"ExtList[0].ExtCode", "a"}, {"ExtList[0].Pri", "1"}});
  });
  EXPECT_THROW(a.Queue_Assign("Q2"), dunvel::ELinkError);
  // The failed assign left only Q1 in the model.
  EXPECT_EQ(a.Model().Queues().size(), 1u);
}

// Assigning what is already bound is refused by the engine itself with a text and no request.
// While disconnected, every assign instead returns the connection error.
TEST_F(EngineTest, AssignOfWhatIsBoundSendsNothing) {
  Connect();
  server.On("Link.Trunk_Assign", [](const TZrForm&) {
    return std::optional<Pairs>(Pairs{{"Result", ""}, {"ChannelNo", "5"}, {"CallState", "0"}, {"ChannelRole", "0"},
                                      {"CallDirect", "0"}, {"OtherRole", "0"}});
  });
  // Echoes the requested channel number, so IVR channels 7, 8 and 9 can all be bound.
  server.On("Link.IVR_Assign", [](const TZrForm& r) {
    return std::optional<Pairs>(Pairs{{"Result", ""}, {"ChannelNo", r.GetValue("ChannelNo")}, {"CallState", "0"},
                                      {"CallDirect", "0"}, {"CallIndex", "0"}, {"OtherRole", "0"}, {"TransferRole", "0"}});
  });
  server.On("Link.Ext_Assign", [](const TZrForm&) {
    return std::optional<Pairs>(Pairs{{"Result", ""}, {"ExtCode", "8001"}, {"ExtType", "0"}, {"CallState", "0"},
                                      {"CallDirect", "0"}, {"DoNotDisturb", "0"}, {"LastCallResult", "0"},
                                      {"CallIndex", "0"}, {"OtherRole", "0"}, {"TransferRole", "0"}});
  });
  server.On("Link.Queue_Assign", [](const TZrForm&) {
    return std::optional<Pairs>(Pairs{{"Result", ""}, {"QueueCode", "Q1"}, {"ExtCount", "0"}, {"UserCount", "0"}});
  });
  server.On("Link.MeetingRoom_Assign", [](const TZrForm&) {
    return std::optional<Pairs>(
        Pairs{{"Result", ""}, {"MeetingRoomCode", "R1"}, {"MeetingRoomMode", "0"}, {"MemberCount", "0"}});
  });
  struct Row {
    Call call;
    std::string bound;
  };
  const std::vector<Row> rows = {
      {[](TApp& a) { return a.Ext_Assign("8001", "pw"); }, Ansi("分机已经绑定！")},
      {[](TApp& a) { return a.Queue_Assign("Q1"); }, Ansi("队列已经绑定！")},
      {[](TApp& a) { return a.MeetingRoom_Assign("R1", ""); }, Ansi("会议室已经绑定！")},
      {[](TApp& a) { return a.Trunk_Assign(5); }, Ansi("中继已经绑定！")},
      {[](TApp& a) { return a.IVR_Assign(7); }, Ansi("IVR已经绑定！")},
  };
  for (const auto& row : rows) {
    // The first call binds. The second returns the row's bound text and sends nothing, so the
    // request count is unchanged.
    EXPECT_EQ(row.call(*app), "");
    const size_t sent = server.Requests().size();
    EXPECT_EQ(row.call(*app), row.bound);
    EXPECT_EQ(server.Requests().size(), sent);
  }
  // Deassigning one of several IVR channels keeps the others in order.
  ASSERT_EQ(app->IVR_Assign(8), "");
  ASSERT_EQ(app->IVR_Assign(9), "");
  app->IVR_Deassign(8);
  // The deassign removed only channel 8, and 7 and 9 keep their order.
  ASSERT_EQ(app->Model().IVRs().size(), 2u);
  EXPECT_EQ(app->Model().IVRs()[0].ChannelNo, 7);
  EXPECT_EQ(app->Model().IVRs()[1].ChannelNo, 9);
  // A deassign left without its reply keeps the record (and the link is closed).
  server.Withhold("Link.IVR_Deassign");
  app->IVR_Deassign(9);
  // Channel 9's record stays, so two IVR records remain.
  EXPECT_EQ(app->Model().IVRs().size(), 2u);
  EXPECT_EQ(app->Link_GetState(), 0);
  // Not connected: the connection error, even for what is bound; the getters still answer.
  for (const auto& row : rows) EXPECT_EQ(row.call(*app), Ansi("服务器连接错误!"));
  // Getters read the model without the link: IVR 9 keeps the call state 0 from its assign reply.
  EXPECT_EQ(app->IVR_GetCallState(9), 0);
  // This assign reply had no LoginMode field, so the held value is "", not the "None" given for an
  // extension that is not held.
  EXPECT_EQ(app->Ext_GetLoginMode("8001"), "");
  // ExtType 0 came from the reply; an extension that is not held gives -1 instead.
  EXPECT_EQ(app->Ext_GetExtType("8001"), 0);
}

// Getters for records never assigned return defaults and send nothing: -1 for extension type and
// call state, "None" for login mode, and 0 or "" for the rest.
TEST_F(EngineTest, GettersGiveTheirDefaultsForWhatIsNotHeld) {
  TApp& a = *app;
  const std::vector<std::pair<std::string, std::string>> got = {
      {"Ext_GetExtType", Str(a.Ext_GetExtType("1"))},
      {"Ext_GetCallState", Str(a.Ext_GetCallState("1"))},
      {"Ext_GetLoginMode", a.Ext_GetLoginMode("1")},
      {"Ext_GetExtDoNotDisturb", Str(a.Ext_GetExtDoNotDisturb("1"))},
      {"Ext_GetCallInfo_CallIndex", Str(a.Ext_GetCallInfo_CallIndex("1"))},
      {"Ext_GetCallInfo_OtherRole", Str(a.Ext_GetCallInfo_OtherRole("1"))},
      {"Ext_GetCallInfo_LastCallResult", Str(a.Ext_GetCallInfo_LastCallResult("1"))},
      {"Ext_GetExtName", a.Ext_GetExtName("1")},
      {"Ext_GetCallInfo_CallData", a.Ext_GetCallInfo_CallData("1")},
      {"Queue_GetExtCount", Str(a.Queue_GetExtCount("Q"))},
      {"Queue_GetUserCount", Str(a.Queue_GetUserCount("Q"))},
      {"Queue_GetQueueName", a.Queue_GetQueueName("Q")},
      {"Queue_GetExtCodeList", a.Queue_GetExtCodeList("Q", ",")},
      {"Queue_GetUserInfo_Role", Str(a.Queue_GetUserInfo_Role("Q", "u"))},
      {"MeetingRoom_GetMeetingRoomMode", Str(a.MeetingRoom_GetMeetingRoomMode("R"))},
      {"MeetingRoom_GetMeetingRoomMemberIDList", a.MeetingRoom_GetMeetingRoomMemberIDList("R", ",")},
      {"MeetingRoom_GetMeetingRoomInfo_MemberType", Str(a.MeetingRoom_GetMeetingRoomInfo_MemberType("R", "m"))},
      {"Trunk_GetChannelState", Str(a.Trunk_GetChannelState(1))},
      {"Trunk_GetChannelCode", a.Trunk_GetChannelCode(1)},
      {"IVR_GetCallState", Str(a.IVR_GetCallState(1))},
      {"IVR_GetCallInfo_IVRCode", a.IVR_GetCallInfo_IVRCode(1)},
  };
  const std::vector<std::pair<std::string, std::string>> expect = {
      {"Ext_GetExtType", "-1"},
      {"Ext_GetCallState", "-1"},
      {"Ext_GetLoginMode", "None"},
      {"Ext_GetExtDoNotDisturb", "0"},
      {"Ext_GetCallInfo_CallIndex", "0"},
      {"Ext_GetCallInfo_OtherRole", "0"},
      {"Ext_GetCallInfo_LastCallResult", "0"},
      {"Ext_GetExtName", ""},
      {"Ext_GetCallInfo_CallData", ""},
      {"Queue_GetExtCount", "0"},
      {"Queue_GetUserCount", "0"},
      {"Queue_GetQueueName", ""},
      {"Queue_GetExtCodeList", ""},
      {"Queue_GetUserInfo_Role", "0"},
      {"MeetingRoom_GetMeetingRoomMode", "0"},
      {"MeetingRoom_GetMeetingRoomMemberIDList", ""},
      {"MeetingRoom_GetMeetingRoomInfo_MemberType", "0"},
      {"Trunk_GetChannelState", "0"},
      {"Trunk_GetChannelCode", ""},
      {"IVR_GetCallState", "0"},
      {"IVR_GetCallInfo_IVRCode", ""},
  };
  // Comparing name-value pairs makes a failure name the getter at fault.
  EXPECT_EQ(got, expect);
  // No request went out: these getters read only the local model.
  EXPECT_TRUE(server.Requests().empty());
  // The local address while not connected: a dotted IPv4 address.
  const std::string ip = a.Link_GetClientIP();
  in_addr parsed{};
  // inet_pton returns 1 only for a valid dotted IPv4 text; the address is printed if the check
  // fails.
  EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &parsed), 1) << ip;
}

// Client cookies are kept in the registry under the current user and never go to the server.
TEST_F(EngineTest, ClientCookiesLiveInTheUsersStore) {
  vxtest::TempRegistry registry;
  TApp& a = *app;
  // A cookie never written reads as "".
  EXPECT_EQ(a.Link_ReadClientCookie("user"), "");
  a.Link_WriteClientCookie("user", Ansi("张三"));
  // A name containing a backslash is written and read back under the same name.
  a.Link_WriteClientCookie("a\\b", "slash");
  EXPECT_EQ(a.Link_ReadClientCookie("user"), Ansi("张三"));
  EXPECT_EQ(a.Link_ReadClientCookie("a\\b"), "slash");
  EXPECT_TRUE(server.Requests().empty());

  // Opens the cookie key directly to plant a value of the wrong type.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Brondel\\Dunvel\\Cookies", 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  const DWORD number = 5;
  // A DWORD value named n, where the engine writes strings.
  ASSERT_EQ(RegSetValueExA(key, "n", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof(number)),
            ERROR_SUCCESS);
  RegCloseKey(key);
  // Reading a cookie whose value is not a string throws instead of returning text.
  EXPECT_THROW(a.Link_ReadClientCookie("n"), dunvel::ELinkError);
  HKEY machine = nullptr;
  // The machine-wide key must not exist, so no cookie was written outside the user's hive.
  EXPECT_NE(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Brondel\\Dunvel\\Cookies", 0, KEY_READ, &machine),
            ERROR_SUCCESS);
}
