// The event table: each server message, what it changes in the model, and the event it raises.
// The rows run in order on one engine, so later rows see what earlier rows changed.
#include <functional>
#include <optional>

#include "link_fixture.h"

using namespace linktest;

namespace {

// Fixture for the event table. It connects, answers the five assign requests with fixed replies,
// and binds extension 8001, queue Q1 (holding 8001), meeting room R1 (no members), trunk channel 5
// and IVR channel 7, so every row below finds these records in the model.
class EventTable : public EngineTest {
 protected:
  // Connect comes first: while the link is down every assign returns the connection error and
  // binds nothing. The reply handlers are registered before the assigns that use them.
  void SetUp() override {
    Connect();
    // The reply's values are 8001's starting model (login mode "None", call state 0, call index
    // 0), which the first table row then overwrites.
    server.On("Link.Ext_Assign", [](const TZrForm&) {
      return std::optional<Pairs>(Pairs{{"Result", ""}, {"ExtCode", "8001"}, {"ExtType", "1"}, {"CallState", "0"},
                                        {"CallDirect", "0"}, {"DoNotDisturb", "0"}, {"LoginMode", "None"},
                                        {"LastCallResult", "0"}, {"CallIndex", "0"}, {"OtherRole", "0"},
                                        {"TransferRole", "0"}});
    });
    // Q1 starts with one extension, 8001 at priority 1, and no users, so the queue view reads
    // "1:8001|0:" before the queue rows run.
    server.On("Link.Queue_Assign", [](const TZrForm&) {
      return std::optional<Pairs>(Pairs{{"Result", ""}, {"QueueCode", "Q1"}, {"QueueName", "Sales"}, {"ExtCount", "1"},
                                        {"ExtList[0].ExtCode", "8001"}, {"ExtList[0].Pri", "1"}, {"UserCount", "0"}});
    });
    // R1 starts with no members, so its member list stays "" until the first add-member row.
    server.On("Link.MeetingRoom_Assign", [](const TZrForm&) {
      return std::optional<Pairs>(Pairs{{"Result", ""}, {"MeetingRoomCode", "R1"}, {"MeetingRoomName", "Room"},
                                        {"MeetingRoomMode", "0"}, {"MemberCount", "0"}});
    });
    // Builds one reply handler per channel number. The captured pointer is to a string literal, so
    // it stays valid for as long as the server keeps the handler.
    auto channel = [](const char* no) {
      return [no](const TZrForm&) {
        return std::optional<Pairs>(Pairs{{"Result", ""}, {"ChannelNo", no}, {"CallState", "0"}, {"ChannelRole", "0"},
                                          {"CallDirect", "0"}, {"OtherRole", "0"}, {"CallIndex", "0"},
                                          {"TransferRole", "0"}});
      };
    };
    server.On("Link.Trunk_Assign", channel("5"));
    server.On("Link.IVR_Assign", channel("7"));
    // An empty string is the success answer of an assign; anything else is a refusal text.
    ASSERT_EQ(app->Ext_Assign("8001", "pw"), "");
    ASSERT_EQ(app->Queue_Assign("Q1"), "");
    ASSERT_EQ(app->MeetingRoom_Assign("R1", ""), "");
    ASSERT_EQ(app->Trunk_Assign(5), "");
    ASSERT_EQ(app->IVR_Assign(7), "");
    // Pump lets anything the assigns posted be raised, and TakeEvents throws those records away.
    // That way each row's expected list holds only the events its own message raises.
    Pump();
    TakeEvents();
  }
};

}  // namespace

TEST_F(EventTable, MessagesChangeTheModelThenRaiseTheirEvent) {
  // One message of the table: its name, the fields pushed with it, the event records it must raise
  // in the fixture's "Name(arg,arg)" form, and, when model is set, the text that view must give
  // afterwards.
  struct Row {
    const char* name;
    Pairs fields;
    std::vector<std::string> events;
    std::function<std::string()> model;  // a view of the model after the message
    // Compared only when model is non-null; rows with a null model check their events alone.
    std::string expect;
  };
  dunvel::TApp& a = *app;
  // Extension view: login mode, call state, ANI, call index and call data joined by '|'. After the
  // first row it reads "Inner|3|139|9|cd".
  auto ext = [&] {
    return a.Ext_GetLoginMode("8001") + "|" + std::to_string(a.Ext_GetCallState("8001")) + "|" +
           a.Ext_GetCallInfo_ANI("8001") + "|" + std::to_string(a.Ext_GetCallInfo_CallIndex("8001")) + "|" +
           a.Ext_GetCallInfo_CallData("8001");
  };
  // Queue view: "extension count:extension codes|user count:user IDs". After 8002 is added at
  // priority 3 it reads "2:8001,8002|0:".
  auto queue = [&] {
    return std::to_string(a.Queue_GetExtCount("Q1")) + ":" + a.Queue_GetExtCodeList("Q1", ",") + "|" +
           std::to_string(a.Queue_GetUserCount("Q1")) + ":" + a.Queue_GetUserIDList("Q1", ",");
  };
  // Room view: the member ID list, then m1's member type. With m1 gone the type getter gives its
  // default 0, hence "|0".
  auto room = [&] {
    return a.MeetingRoom_GetMeetingRoomMemberIDList("R1", ",") + "|" +
           std::to_string(a.MeetingRoom_GetMeetingRoomInfo_MemberType("R1", "m1"));
  };
  // A complete call state for 8001, pushed by the first row; the ext view then shows exactly these
  // values.
  const Pairs call = {{"ExtCode", "8001"}, {"LoginMode", "Inner"}, {"CallState", "3"}, {"CallDirect", "1"},
                      {"ANI", "139"},      {"CallIndex", "9"},     {"OtherRole", "2"}, {"TransferRole", "0"},
                      {"CallData", "cd"}};
  // The fields of the call-in, connected and consultation messages. Their events list them in this
  // order: extension, other code, other role, transfer code, transfer role, call data.
  const Pairs callIn = {{"ExtCode", "8001"}, {"OtherCode", "139"}, {"OtherRole", "2"},
                        {"TransferCode", "8002"}, {"TransferRole", "1"}, {"CallData", "cd"}};
  // Rows to note: an unknown extension, queue, room or channel changes nothing and raises nothing.
  // Login and logout change only the login mode. A call-in without OtherRole raises nothing. Only
  // the spelling "Ext_OnDisConnected" raises. Adding 8002 twice keeps both entries, and one
  // removal takes one. Removing an absent extension, user or room still raises its event. Adding
  // room R2 raises, yet the count stays 1. An IVR state message with two fields takes the new
  // state but raises nothing.
  const std::vector<Row> rows = {
      {"Link.Ext_OnCallStateChange", call, {"ExtEvent_OnCallStateChange(8001,3)"}, ext, "Inner|3|139|9|cd"},
      {"Link.Ext_OnCallStateChange", {{"ExtCode", "9999"}, {"CallState", "5"}}, {}, ext, "Inner|3|139|9|cd"},
      // A number that is not decimal stops the update where it stands and raises nothing.
      {"Link.Ext_OnCallStateChange",
       {{"ExtCode", "8001"}, {"LoginMode", "Outer"}, {"CallState", "6"}, {"CallDirect", "1"}, {"ANI", "140"},
        {"CallIndex", "nine"}, {"CallData", "new"}},
       {}, ext, "Outer|6|140|9|cd"},
      {"Link.Ext_OnLogin", {{"ExtCode", "8001"}, {"LoginMode", "Inner"}}, {"ExtEvent_OnLogin(8001)"}, ext,
       "Inner|6|140|9|cd"},
      {"Link.Ext_OnLogout", {{"ExtCode", "8001"}, {"LoginMode", "None"}}, {"ExtEvent_OnLogout(8001)"}, ext,
       "None|6|140|9|cd"},
      {"Link.Ext_OnCallIn", callIn, {"ExtEvent_OnCallIn(8001,139,2,8002,1,cd)"}, nullptr, ""},
      {"Link.Ext_OnConnected", callIn, {"ExtEvent_OnConnected(8001,139,2,8002,1,cd)"}, nullptr, ""},
      {"Link.Ext_OnConsultation", callIn, {"ExtEvent_OnConsultation(8001,139,2,8002,1,cd)"}, nullptr, ""},
      {"Link.Ext_OnCallIn", {{"ExtCode", "8001"}, {"OtherCode", "139"}, {"TransferRole", "1"}}, {}, nullptr, ""},
      {"Link.Ext_OnCallIn", {{"ExtCode", "9999"}, {"OtherRole", "1"}, {"TransferRole", "1"}}, {}, nullptr, ""},
      {"Link.Ext_OnDisConnected", {{"ExtCode", "8001"}}, {"ExtEvent_OnDisconnected(8001)"}, nullptr, ""},
      {"Link.Ext_OnDisconnected", {{"ExtCode", "8001"}}, {}, nullptr, ""},
      {"Link.Ext_OnCallFinished", {{"ExtCode", "8001"}, {"CallResult", "4"}}, {"ExtEvent_OnCallFinished(8001,4)"},
       nullptr, ""},
      {"Link.Ext_OnReceiveMessage", {{"ExtCode", "8001"}, {"OtherCode", "8002"}, {"Message", Ansi("你好")}},
       {"ExtEvent_OnReceiveMessage(8001,8002," + Ansi("你好") + ")"}, nullptr, ""},
      {"Link.Ext_OnDoNotDisturbChange", {{"ExtCode", "8001"}, {"DoNotDisturb", "1"}},
       {"ExtEvent_OnDoNotDisturbChange(8001,1)"}, [&] { return std::to_string(a.Ext_GetExtDoNotDisturb("8001")); },
       "1"},
      {"Link.Ext_OnPlayVoiceEnd", {{"ExtCode", "8001"}}, {"ExtEvent_OnPlayVoiceEnd(8001)"}, nullptr, ""},
      {"Link.Ext_OnExtNameChange", {{"ExtCode", "8001"}, {"ExtName", "Li"}}, {}, [&] { return a.Ext_GetExtName("8001"); },
       "Li"},
      {"Link.Ext_OnExtWorkNoChange", {{"ExtCode", "8001"}, {"ExtWorkNo", "007"}}, {},
       [&] { return a.Ext_GetExtWorkNo("8001"); }, "007"},
      {"Link.Ext_OnCallDataChange", {{"ExtCode", "8001"}, {"CallData", "cd2"}}, {},
       [&] { return a.Ext_GetCallInfo_CallData("8001"); }, "cd2"},
      {"Link.Queue_OnAddExt", {{"QueueCode", "Q1"}, {"ExtCode", "8002"}, {"Pri", "3"}},
       {"QueueEvent_OnAddExt(Q1,8002,3)"}, queue, "2:8001,8002|0:"},
      {"Link.Queue_OnAddExt", {{"QueueCode", "Q1"}, {"ExtCode", "8002"}, {"Pri", "4"}},
       {"QueueEvent_OnAddExt(Q1,8002,4)"}, queue, "3:8001,8002,8002|0:"},
      {"Link.Queue_OnSubExt", {{"QueueCode", "Q1"}, {"ExtCode", "8009"}}, {"QueueEvent_OnSubExt(Q1,8009)"}, queue,
       "3:8001,8002,8002|0:"},
      {"Link.Queue_OnSubExt", {{"QueueCode", "Q1"}, {"ExtCode", "8002"}}, {"QueueEvent_OnSubExt(Q1,8002)"}, queue,
       "2:8001,8002|0:"},
      {"Link.Queue_OnAddUser", {{"QueueCode", "Q1"}, {"UserID", "u1"}, {"UserCode", "139"}, {"UserRole", "2"}},
       {"QueueEvent_OnAddUser(Q1,u1,139,2)"}, queue, "2:8001,8002|1:u1"},
      {"Link.Queue_OnSubUser", {{"QueueCode", "Q1"}, {"UserID", "u9"}}, {"QueueEvent_OnSubUser(Q1,u9)"}, queue,
       "2:8001,8002|1:u1"},
      {"Link.Queue_OnSubUser", {{"QueueCode", "Q1"}, {"UserID", "u1"}}, {"QueueEvent_OnSubUser(Q1,u1)"}, queue,
       "2:8001,8002|0:"},
      {"Link.Queue_OnAddExt", {{"QueueCode", "Q9"}, {"ExtCode", "8002"}, {"Pri", "3"}}, {}, queue, "2:8001,8002|0:"},
      {"Link.MeetingRoom_OnAddMember",
       {{"MeetingRoomCode", "R1"}, {"MemberID", "m1"}, {"MemberCode", "8001"}, {"MemberRole", "1"}, {"MemberType", "2"}},
       {"MeetingRoomEvent_OnAddMember(R1,m1,8001,2)"}, room, "m1|2"},
      {"Link.MeetingRoom_OnMemberTypeChange", {{"MeetingRoomCode", "R1"}, {"MemberID", "m1"}, {"MemberType", "5"}},
       {"MeetingRoomEvent_OnMemberTypeChange(R1,m1,5)"}, room, "m1|5"},
      {"Link.MeetingRoom_OnAddMember",
       {{"MeetingRoomCode", "R9"}, {"MemberID", "m2"}, {"MemberRole", "1"}, {"MemberType", "2"}}, {}, room, "m1|5"},
      {"Link.MeetingRoom_OnDeleteMember", {{"MeetingRoomCode", "R1"}, {"MemberID", "m1"}},
       {"MeetingRoomEvent_OnDeleteMember(R1,m1)"}, room, "|0"},
      {"Link.MeetingRoom_OnAddRoom", {{"MeetingRoomCode", "R2"}}, {"MeetingRoomEvent_OnAddRoom(R2)"},
       [&] { return std::to_string(a.Model().MeetingRooms().size()); }, "1"},
      {"Link.MeetingRoom_OnDeleteRoom", {{"MeetingRoomCode", "R8"}}, {"MeetingRoomEvent_OnDeleteRoom(R8)"},
       [&] { return std::to_string(a.Model().MeetingRooms().size()); }, "1"},
      {"Link.MeetingRoom_OnDeleteRoom", {{"MeetingRoomCode", "R1"}}, {"MeetingRoomEvent_OnDeleteRoom(R1)"},
       [&] { return std::to_string(a.Model().MeetingRooms().size()); }, "0"},
      {"Link.Trunk_OnCallStateChange",
       {{"ChannelNo", "5"}, {"CallState", "2"}, {"ChannelCode", "T5"}, {"ChannelRole", "1"}, {"CallDirect", "1"},
        {"ANI", "139"}, {"OtherRole", "0"}},
       {"TrunkEvent_OnCallStateChange(5,2)"}, [&] { return a.Trunk_GetChannelCode(5) + "|" + a.Trunk_GetANI(5); },
       "T5|139"},
      {"Link.Trunk_OnCallStateChange", {{"ChannelNo", "6"}, {"CallState", "2"}}, {}, nullptr, ""},
      {"Link.Trunk_OnCallStateChange", {{"ChannelNo", "five"}, {"CallState", "2"}}, {}, nullptr, ""},
      {"Link.IVR_OnCallStateChange",
       {{"ChannelNo", "7"}, {"CallState", "1"}, {"CallDirect", "0"}, {"CallIndex", "3"}, {"OtherRole", "0"},
        {"TransferRole", "0"}, {"IVRCode", "menu"}},
       {"IVREvent_OnCallStateChange(7,1)"}, [&] { return a.IVR_GetCallInfo_IVRCode(7); }, "menu"},
      {"Link.IVR_OnCallStateChange", {{"ChannelNo", "7"}, {"CallState", "2"}}, {},
       [&] { return std::to_string(a.IVR_GetCallState(7)); }, "2"},
      {"Link.Ext_AssignReturn", {{"Result", ""}, {"ExtCode", "8001"}}, {}, nullptr, ""},
  };
  // All rows share one engine, so each sees the model the rows before it left, and a view's
  // expected text is cumulative.
  for (const auto& row : rows) {
    // Labels failures with the message name and its first field's value, for example
    // "Link.Queue_OnAddExt Q1".
    SCOPED_TRACE(std::string(row.name) + " " + (row.fields.empty() ? "" : row.fields[0].second));
    // ASSERT stops the table on a failed push, since every later row depends on this one's effect.
    ASSERT_TRUE(server.PushEvent(row.name, row.fields));
    Pump();
    // The recorded events must equal the row's list exactly and in order, including when that list
    // is empty.
    EXPECT_EQ(TakeEvents(), row.events);
    if (row.model) {
      EXPECT_EQ(row.model(), row.expect);
    }
    // Nothing may still be queued after the pump, so an empty event list means nothing was raised,
    // not that an event is late.
    EXPECT_EQ(app->PendingEvents(), 0u);
  }
}

// Two checks. A handler reading the model from inside its event already sees the message's values,
// and a message whose event has no handler still updates the model.
TEST_F(EventTable, TheModelIsUpdatedBeforeTheEventAndWithoutAHandler) {
  std::string seen;
  // Replaces the fixture's recorder for trunk state events, so that event leaves no record; the
  // handler instead keeps the call time it reads while the event runs.
  app->SetHandler(dunvel::TLinkEvent::TrunkEvent_OnCallStateChange,
                  [&](const dunvel::TEventArgs&) { seen = app->Trunk_GetCallTime(5); });
  // A null handler removes the recorder for extension state events; the message must still reach
  // the model.
  app->SetHandler(dunvel::TLinkEvent::ExtEvent_OnCallStateChange, nullptr);
  server.PushEvent("Link.Trunk_OnCallStateChange",
                   {{"ChannelNo", "5"}, {"CallState", "1"}, {"ChannelRole", "0"}, {"CallDirect", "0"},
                    {"CallTime", "12:00"}, {"OtherRole", "0"}});
  server.PushEvent("Link.Ext_OnCallStateChange", {{"ExtCode", "8001"}, {"CallState", "7"}, {"CallDirect", "0"},
                                                  {"CallIndex", "0"}, {"OtherRole", "0"}, {"TransferRole", "0"}});
  Pump();
  // "12:00" shows the trunk's call time was stored before its handler ran.
  EXPECT_EQ(seen, "12:00");
  // The extension's state 7 arrived although no handler was set for its event.
  EXPECT_EQ(app->Ext_GetCallState("8001"), 7);
  // Empty, because the recorders for both events were replaced.
  EXPECT_TRUE(TakeEvents().empty());
}
