// The engine with its session's own worker thread on the real clock (run under ThreadSanitizer):
// connect, a request, an event taken by the timer, a command, and the end of the session.
#include <gtest/gtest.h>

#include <optional>

#include "U_App.h"
#include "link_server_testlib.h"
#include "platform/ui/message_loop.h"

using namespace linktest;

TEST(EngineThread, RequestsEventsAndDisconnection) {
  platform::ui::MessageLoop loop;
  FakeServer server;
  dunvel::TApp app(server.MakeStream(), true);
  std::vector<std::string> fired;
  app.SetHandler(dunvel::TLinkEvent::MeetingRoomEvent_OnAddRoom,
                 [&](const dunvel::TEventArgs& args) { fired.push_back(std::get<std::string>(args[0])); });
  app.SetHandler(dunvel::TLinkEvent::LinkEvent_OnDisconnected, [&](const dunvel::TEventArgs&) { fired.push_back("down"); });

  ASSERT_EQ(app.Link_ConnectServer("127.0.0.1", 1, 0), "");
  server.On("Link.Queue_GetCodeList", [](const TZrForm& r) {
    return std::optional<Pairs>(Pairs{{"Result", "Q1" + r.GetValue("Separator") + "Q2"}});
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(app.Queue_GetCodeList(";"), "Q1;Q2");
  for (int i = 0; i < 3; ++i) server.PushEvent("Link.MeetingRoom_OnAddRoom", {{"MeetingRoomCode", std::to_string(i)}});
  EXPECT_TRUE(loop.RunUntil([&] { return fired.size() == 3; }, 10000));
  app.Ext_AnswerCall("8001");
  EXPECT_TRUE(loop.RunUntil([&] { return server.RequestNames().back() == "Link.Ext_AnswerCall"; }, 10000));
  server.SendClose();
  EXPECT_TRUE(loop.RunUntil([&] { return fired.size() == 4; }, 10000));
  EXPECT_EQ(fired, (std::vector<std::string>{"0", "1", "2", "down"}));
  EXPECT_EQ(app.Link_GetState(), 0);
}
