// The engine's connection, request exchange and event path against the in-test server.
#include <functional>
#include <optional>

#include "link_fixture.h"
#include "platform/win/debug_output.h"
#include "untBase64.h"
#include "untZrSocketConst.h"

using dunvel::TApp;
using namespace linktest;

namespace {

// Records each offered update and returns accept, so a row can make the installer refuse.
class FakeInstaller final : public IUpdateInstaller {
 public:
  bool Install(const std::string& fileName, const std::string& content) override {
    calls.emplace_back(fileName, content);
    return accept;
  }
  bool accept = true;
  std::vector<std::pair<std::string, std::string>> calls;
};

// Records every time it is set and always reports success.
class FakeClock final : public ISystemClockSetter {
 public:
  bool SetLocalTime(const std::tm& t) override {
    set.push_back(t);
    return true;
  }
  std::vector<std::tm> set;
};

// A complete Ext_Assign reply for code, with callState as the only field that varies; the engine's
// view of the extension comes from these fields.
Pairs ExtReply(const std::string& code, const std::string& callState = "0") {
  return {{"Result", ""},       {"ExtCode", code},  {"ExtPassWD", "secret"}, {"ExtWorkNo", "W1"},
          {"ExtName", "Name"},  {"ExtCaller", "C"}, {"ExtType", "1"},        {"CallState", callState},
          {"CallDirect", "0"},  {"DoNotDisturb", "0"}, {"LoginMode", "None"}, {"LastCallResult", "0"},
          {"CallIndex", "0"},   {"OtherRole", "0"},   {"TransferRole", "0"}};
}

}  // namespace

TEST_F(EngineTest, ConnectSendsTheExactFirstFrameAndReportsTheClientAddress) {
  Connect();
  const auto frames = server.ClientFrames();
  ASSERT_GE(frames.size(), 2u);
  // The first frame has no body and id 0; the connect message follows as id 1, with the same
  // 57-byte body as over real TCP.
  EXPECT_EQ(frames[0].Kind, ZR_KIND_CONNECT);
  EXPECT_EQ(frames[0].Id, 0);
  EXPECT_EQ(frames[0].Length, 0);
  EXPECT_EQ(frames[1].Id, 1);
  EXPECT_EQ(frames[1].Kind, ZR_KIND_DATA);
  EXPECT_EQ(frames[1].Length, 57);
  EXPECT_EQ(frames[1].Body, "<11,23><7,3>\rMessageNameLink.Link_ConnectServerVersion2.0");
  EXPECT_EQ(app->Link_GetClientIP(), "10.1.2.3");
  EXPECT_TRUE(events.empty());
}

TEST_F(EngineTest, ConnectOutcomes) {
  FakeInstaller installer;
  const std::string update = ZrBase64Encode("new control");
  const std::string failed = Ansi("服务器连接失败.");
  // Each row sets up one outcome; installs is the running total of installer calls, because the
  // installer and its calls carry over between rows.
  struct Row {
    const char* what;
    std::function<void()> setup;
    std::string rt;
    size_t installs;
  };
  auto reply = [&](Pairs fields) {
    server.On("Link.Link_ConnectServer", [fields](const TZrForm&) { return std::optional<Pairs>(fields); });
  };
  const std::vector<Row> rows = {
      {"handshake refused", [&] { server.SetRefuseHandshake(true); }, failed, 0},
      {"no reply within 30 s", [&] { server.Withhold("Link.Link_ConnectServer"); }, failed, 0},
      {"an event ahead of the reply",
       [&] { server.Before("Link.Link_ConnectServer", {Message("Link.Ext_OnLogin", {{"ExtCode", "1"}})}); }, failed, 0},
      {"refused", [&] { reply({{"Result", Ansi("版本太旧")}}); }, Ansi("版本太旧"), 0},
      {"update, no installer",
       [&] {
         // With no installer, the update content is ignored and the Result text is returned.
         app->SetUpdateInstaller(nullptr);
         reply({{"Result", "old"}, {"Data", update}, {"FileName", "Dunvel2008.so"}});
       },
       "old", 0},
      {"update installed",
       [&] {
         app->SetUpdateInstaller(&installer);
         reply({{"Result", "old"}, {"Data", update}, {"FileName", "Dunvel2008.so"}});
       },
       Ansi("程序已更新，请重新启动."), 1},
      {"update refused by the installer",
       [&] {
         // accept stays false until the next row sets it back; the refused offer still counts as a
         // call, which brings installs to 2.
         installer.accept = false;
         reply({{"Result", "old"}, {"Data", update}, {"FileName", "Dunvel2008.so"}});
       },
       "old", 2},
      {"update with a path for a name",
       [&] {
         installer.accept = true;
         // A name with folders, or an absolute path, never reaches the installer: the count stays
         // at 2 and the Result text is returned.
         reply({{"Result", "old"}, {"Data", update}, {"FileName", "../../lib/evil.so"}});
       },
       "old", 2},
      {"update with an absolute name", [&] { reply({{"Result", "old"}, {"Data", update}, {"FileName", "/tmp/x.so"}}); },
       "old", 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Every row starts from a handshake that succeeds and a reply that accepts, so a row changes
    // only what its setup touches.
    server.SetRefuseHandshake(false);
    server.On("Link.Link_ConnectServer", [](const TZrForm&) { return std::optional<Pairs>(Pairs{{"Result", ""}}); });
    row.setup();
    const uint64_t before = clock.NowMs();
    EXPECT_EQ(app->Link_ConnectServer("127.0.0.1", 10001, 0), row.rt);
    // Whatever the outcome, the link is down and the socket is idle afterwards.
    EXPECT_EQ(app->Link_GetState(), 0);
    EXPECT_EQ(app->Socket().State(), TZrClientSocket::kStateIdle);
    EXPECT_EQ(installer.calls.size(), row.installs);
    // Measured on the fixture's clock, a withheld connect reply is waited for at least 30,000 ms.
    if (std::string(row.what) == "no reply within 30 s") {
      EXPECT_GE(clock.NowMs() - before, 30000u);
    }
  }
  ASSERT_FALSE(installer.calls.empty());
  // The installer received the decoded content, not the Base64 text that the reply carried.
  EXPECT_EQ(installer.calls[0].first, "Dunvel2008.so");
  EXPECT_EQ(installer.calls[0].second, "new control");
  EXPECT_TRUE(events.empty());

  // Accepted without "ClientIP": the address is empty while connected.
  server.On("Link.Link_ConnectServer", [](const TZrForm&) { return std::optional<Pairs>(Pairs{{"Result", ""}}); });
  EXPECT_EQ(app->Link_ConnectServer("127.0.0.1", 10001, 0), "");
  EXPECT_EQ(app->Link_GetState(), 1);
  EXPECT_EQ(app->Link_GetClientIP(), "");
}

TEST_F(EngineTest, TheClockIsSetOnlyWhenAskedAndAllowed) {
  FakeClock setter;
  struct Row {
    int32_t sync;
    ISystemClockSetter* setter;
    const char* time;
    size_t sets;
  };
  // The clock is set only when sync is non-zero, a setter is given and the whole CurrentTime
  // string parses; trailing text fails, so only the last row sets it.
  const Row rows[] = {
      {0, &setter, "2024-05-06 07:08:09", 0},  // not asked
      {1, nullptr, "2024-05-06 07:08:09", 0},  // no setter: refused
      {1, &setter, "yesterday", 0},            // does not parse
      {1, &setter, "2024-05-06 07:08:09x", 0},
      {1, &setter, "2024-05-06 07:08:09", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.time);
    const std::string time = row.time;
    server.On("Link.Link_ConnectServer", [time](const TZrForm&) {
      return std::optional<Pairs>(Pairs{{"Result", ""}, {"CurrentTime", time}});
    });
    app->SetClockSetter(row.setter);
    setter.set.clear();
    EXPECT_EQ(app->Link_ConnectServer("127.0.0.1", 10001, row.sync), "");
    EXPECT_EQ(setter.set.size(), row.sets);
  }
  // set is cleared before each row, so entry 0 comes from the last row; tm_year counts from 1900
  // and tm_mon from zero, so the string's year gives 124 and month 05 gives 4.
  const std::tm& t = setter.set.at(0);
  EXPECT_EQ(t.tm_year, 124);
  EXPECT_EQ(t.tm_mon, 4);
  EXPECT_EQ(t.tm_mday, 6);
  EXPECT_EQ(t.tm_hour, 7);
  EXPECT_EQ(t.tm_sec, 9);

  // A custom format replaces the default, so day-first text without seconds now parses.
  app->SetServerTimeFormat("%d/%m/%Y %H:%M");
  server.On("Link.Link_ConnectServer", [](const TZrForm&) {
    return std::optional<Pairs>(Pairs{{"Result", ""}, {"CurrentTime", "06/05/2024 07:08"}});
  });
  setter.set.clear();
  EXPECT_EQ(app->Link_ConnectServer("127.0.0.1", 10001, 1), "");
  ASSERT_EQ(setter.set.size(), 1u);
  EXPECT_EQ(setter.set[0].tm_mday, 6);
}

TEST_F(EngineTest, DisconnectionFiresOnlyWhenConnected) {
  // With no link up, disconnecting fires nothing.
  app->Link_DisConnectServer();
  EXPECT_TRUE(TakeEvents().empty());

  Connect();
  server.On("Link.Ext_Assign", [](const TZrForm&) { return std::optional<Pairs>(ExtReply("8001")); });
  ASSERT_EQ(app->Ext_Assign("8001", "pw"), "");
  // A second connect closes the first session quietly and forgets the model.
  Connect();
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(app->Ext_GetCallState("8001"), -1);
  EXPECT_EQ(server.Connects(), 2u);

  app->Link_DisConnectServer();
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"LinkEvent_OnDisconnected()"});
  EXPECT_EQ(app->Link_GetState(), 0);
  // A second disconnect fires nothing.
  app->Link_DisConnectServer();
  EXPECT_TRUE(TakeEvents().empty());

  // The timer finds the session ended by the server.
  Connect();
  // Only the timer notices a close that comes from the server, so the loop is pumped for a second
  // to let it run.
  server.SendClose();
  Pump(1000);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"LinkEvent_OnDisconnected()"});
  EXPECT_EQ(app->Link_GetState(), 0);

  // A handler that connects again finds the link down and leaves it up.
  Connect();
  // Inside the handler the link already reads as down; the reconnect it makes is still up after
  // Link_DisConnectServer returns, so the state is 1.
  app->SetHandler(dunvel::TLinkEvent::LinkEvent_OnDisconnected, [&](const dunvel::TEventArgs&) {
    EXPECT_EQ(app->Link_GetState(), 0);
    EXPECT_EQ(app->Link_ConnectServer("127.0.0.1", 10001, 0), "");
  });
  app->Link_DisConnectServer();
  EXPECT_EQ(app->Link_GetState(), 1);
}

TEST_F(EngineTest, AnUnansweredRequestEndsTheLinkInsideTheRequest) {
  Connect();
  server.Withhold("Link.Ext_GetCodeList");
  const uint64_t before = clock.NowMs();
  // The request blocks for the whole default wait, then returns an empty result and takes the link
  // down itself.
  EXPECT_EQ(app->Ext_GetCodeList(","), "");
  EXPECT_GE(clock.NowMs() - before, 30000u);
  // Fired before the request returned, without the loop running.
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"LinkEvent_OnDisconnected()"});
  EXPECT_EQ(app->Link_GetState(), 0);
  EXPECT_EQ(app->Socket().State(), TZrClientSocket::kStateIdle);

  // A shorter setting shortens the wait.
  Connect();
  // A 2,000 ms wait ends the request well under 3,000 ms.
  app->SetReplyWaitMs(2000);
  const uint64_t again = clock.NowMs();
  EXPECT_EQ(app->Ext_GetCodeList(","), "");
  EXPECT_LT(clock.NowMs() - again, 3000u);
}

TEST_F(EngineTest, MessagesDuringAWaitUpdateAtOnceAndFireAfterTheRequest) {
  Connect();
  server.On("Link.Ext_Assign", [](const TZrForm&) { return std::optional<Pairs>(ExtReply("8001")); });
  ASSERT_EQ(app->Ext_Assign("8001", "pw"), "");
  server.On("Link.Ext_GetCodeList", [](const TZrForm&) { return std::optional<Pairs>(Pairs{{"Result", "8001,8002"}}); });
  // Both messages arrive ahead of the reply: the state change is applied to the model during the
  // wait, and both are queued for dispatch after the request.
  server.Before("Link.Ext_GetCodeList",
                {Message("Link.Ext_OnCallStateChange", {{"ExtCode", "8001"}, {"LoginMode", "Inner"}, {"CallState", "4"},
                                                         {"CallDirect", "1"}, {"CallIndex", "2"}, {"OtherRole", "0"},
                                                         {"TransferRole", "0"}}),
                 // A late reply to an earlier request matches no event.
                 Message("Link.Ext_AssignReturn", {{"Result", ""}})});
  EXPECT_EQ(app->Ext_GetCodeList(","), "8001,8002");
  EXPECT_EQ(app->Ext_GetCallState("8001"), 4);
  EXPECT_TRUE(events.empty());
  // Two are queued but only one fires, because the late return matches no event and is dropped
  // when dispatched.
  EXPECT_EQ(app->PendingEvents(), 2u);
  Pump();
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"ExtEvent_OnCallStateChange(8001,4)"});
  EXPECT_EQ(app->PendingEvents(), 0u);

  // A number that is not decimal in such a message fails the request; what was copied stays.
  server.Before("Link.Ext_GetCodeList", {Message("Link.Ext_OnCallStateChange",
                                                 {{"ExtCode", "8001"}, {"LoginMode", "Outer"}, {"CallState", "x"}})});
  // A non-decimal CallState makes the request throw; LoginMode, copied before the bad field, keeps
  // its new value, CallState stays 4, and nothing is queued.
  EXPECT_THROW(app->Ext_GetCodeList(","), dunvel::ELinkError);
  EXPECT_EQ(app->Ext_GetLoginMode("8001"), "Outer");
  EXPECT_EQ(app->Ext_GetCallState("8001"), 4);
  Pump();
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(app->PendingEvents(), 0u);
}

TEST_F(EngineTest, AHandlerMaySendARequestWhileItsEventIsDispatched) {
  Connect();
  server.On("Link.Ext_Assign", [](const TZrForm&) { return std::optional<Pairs>(ExtReply("8001")); });
  ASSERT_EQ(app->Ext_Assign("8001", "pw"), "");
  server.On("Link.Ext_GetCodeList", [](const TZrForm&) { return std::optional<Pairs>(Pairs{{"Result", "8001"}}); });
  std::vector<std::string> seen;
  // This handler replaces the recorder for OnCallIn, so only the state change reaches events; the
  // request made inside the handler is answered normally.
  app->SetHandler(dunvel::TLinkEvent::ExtEvent_OnCallIn, [&](const dunvel::TEventArgs& args) {
    seen.push_back(Describe(dunvel::TLinkEvent::ExtEvent_OnCallIn, args));
    seen.push_back(app->Ext_GetCodeList(","));
    // Reads 2, because the state change pushed first has been applied before this event's handler
    // runs.
    seen.push_back(std::to_string(app->Ext_GetCallState("8001")));
  });
  server.PushEvent("Link.Ext_OnCallStateChange", {{"ExtCode", "8001"}, {"CallState", "2"}, {"CallDirect", "1"},
                                                  {"CallIndex", "1"}, {"OtherRole", "1"}, {"TransferRole", "0"}});
  server.PushEvent("Link.Ext_OnCallIn", {{"ExtCode", "8001"}, {"OtherCode", "139"}, {"OtherRole", "3"},
                                         {"TransferCode", ""}, {"TransferRole", "0"}, {"CallData", "d"}});
  Pump(1000);
  EXPECT_EQ(seen, (std::vector<std::string>{"ExtEvent_OnCallIn(8001,139,3,,0,d)", "8001", "2"}));
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"ExtEvent_OnCallStateChange(8001,2)"});
}

TEST_F(EngineTest, TheTimerTakesOneMessagePerTick) {
  Connect();
  for (int i = 0; i < 5; ++i) server.PushEvent("Link.MeetingRoom_OnAddRoom", {{"MeetingRoomCode", std::to_string(i)}});
  // The session needs a few passes to take the frames in; then one message per 100 ms.
  Pump(1000);
  EXPECT_EQ(TakeEvents().size(), 5u);
  for (int i = 0; i < 5; ++i) server.PushEvent("Link.MeetingRoom_OnAddRoom", {{"MeetingRoomCode", "x"}});
  Pump(300);
  // 300 ms allow at most three ticks, so at most three of the five messages are dispatched.
  EXPECT_LE(TakeEvents().size(), 3u);
}
