// The engine over loopback TCP against the call-centre server stand-in (tools/ccserver) with its
// model, cookie store and file folder, the session's worker thread and the real clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "U_App.h"
#include "call_centre.h"
#include "ccserver.h"
#include "platform/ui/message_loop.h"
#include "platform/win/codepage.h"

namespace fs = std::filesystem;

namespace {

// Expected texts are compared in the ANSI code page, so each literal written in UTF-8 is converted
// with this before comparison.
std::string Ansi(const std::string& utf8) { return platform::win::Utf8ToAnsi(utf8); }

// Records the last offered update as name:content and always accepts it; RefusalAndUpdate checks
// the joined string.
class Installer final : public IUpdateInstaller {
 public:
  bool Install(const std::string& name, const std::string& content) override {
    got = name + ":" + content;
    return true;
  }
  std::string got;
};

class LinkTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    // A per-process folder under the temp directory, emptied first so that leftovers from an
    // earlier run cannot satisfy the file checks.
    dir = fs::temp_directory_path() / ("linktcp." + std::to_string(::getpid()));
    fs::remove_all(dir);
    centre.PutDemoModel();
    centre.SetFilesFolder((dir / "server").string());
    // A read chunk of 30,000 bytes is what makes the 150,001-byte download in the first test take
    // six calls.
    centre.SetReadChunk(30000);
    centre.Install(server);
    // Port 0 lets the system pick a free port, which the tests read back with tcp.Port().
    ASSERT_TRUE(tcp.Start(0, "127.0.0.1"));
    // One recording handler per event index: each line is the event's name, then each argument
    // separated by spaces, with ints in decimal and strings as they are.
    for (size_t i = 0; i < dunvel::kLinkEventCount; ++i) {
      const auto event = static_cast<dunvel::TLinkEvent>(i);
      app.SetHandler(event, [this, event](const dunvel::TEventArgs& args) {
        std::string line = dunvel::LinkEventName(event);
        for (const auto& a : args) {
          line += " " + (std::holds_alternative<int32_t>(a) ? std::to_string(std::get<int32_t>(a)) : std::get<std::string>(a));
        }
        events.push_back(line);
      });
    }
  }
  void TearDown() override { fs::remove_all(dir); }
  // Runs the message loop until done returns true or 10 seconds pass; false means the timeout came
  // first.
  bool Until(const std::function<bool()>& done) { return loop.RunUntil(done, 10000); }

  fs::path dir;
  ccserver::Server server;
  ccserver::CallCentre centre;
  // Built from server, so server must be declared above it, because members are constructed in
  // declaration order.
  ccserver::TcpServer tcp{server};
  platform::ui::MessageLoop loop;
  dunvel::TApp app;
  std::vector<std::string> events;
};

}  // namespace

TEST_F(LinkTcp, ConnectRequestsEventsCommandsCookiesAndFiles) {
  ASSERT_EQ(app.Link_ConnectServer("127.0.0.1", tcp.Port(), 0), "");
  EXPECT_EQ(app.Link_GetClientIP(), "127.0.0.1");
  bool sawConnect = false;
  for (const auto& f : server.Frames()) {
    if (!f.FromClient || f.Kind != 5) continue;
    EXPECT_EQ(f.Id, 1);
    // 57 is the body's size: 13 header bytes ("<11,23>", "<7,3>" and the carriage return) plus
    // MessageName (11), Link.Link_ConnectServer (23), Version (7) and 2.0 (3), the same lengths
    // the header pairs hold.
    EXPECT_EQ(f.Length, 57);
    EXPECT_EQ(f.Body, "<11,23><7,3>\rMessageNameLink.Link_ConnectServerVersion2.0");
    sawConnect = true;
    break;
  }
  EXPECT_TRUE(sawConnect);

  // Replies from the server's model.
  EXPECT_EQ(app.Ext_GetCodeList(","), "8001,8002,8003");
  EXPECT_EQ(app.Trunk_GetChannelNoList(";"), "1;2");
  EXPECT_EQ(app.Ext_Assign("8001", ""), "");
  EXPECT_EQ(app.Ext_GetExtName("8001"), Ansi("张三"));
  // Assigning an extension that is already assigned returns the model's refusal text instead of an
  // empty string.
  EXPECT_EQ(app.Ext_Assign("8001", ""), Ansi("分机已经绑定！"));
  EXPECT_EQ(app.Ext_Assign("9999", ""), Ansi("分机不存在"));
  EXPECT_EQ(app.Queue_Assign("100"), "");
  EXPECT_EQ(app.Queue_GetExtCodeList("100", ","), "8001,8002");
  EXPECT_EQ(app.Trunk_Assign(2), "");
  EXPECT_EQ(app.Trunk_GetChannelCode(2), "T2");
  EXPECT_EQ(app.Ext_LoginToInnerChannel("8001", 3), "");
  app.Ext_SetExtName("8001", Ansi("赵六"));
  app.Ext_RegQueue("8003", "100,200");
  // The model is read directly, so these checks see what the preceding calls changed on the
  // server.
  EXPECT_EQ(centre.ExtensionField("8001", "LoginMode"), "Inner");
  EXPECT_EQ(centre.ExtensionField("8001", "ExtName"), Ansi("赵六"));
  EXPECT_EQ(centre.QueueExtCodes("100"), (std::vector<std::string>{"8001", "8002", "8003"}));

  // Events pushed by the server reach the model and the handlers.
  server.PushEvent("Link.Ext_OnCallStateChange", {{"ExtCode", "8001"}, {"LoginMode", "Inner"}, {"CallState", "3"},
                                                  {"CallDirect", "1"}, {"CallIndex", "1"}, {"OtherRole", "0"},
                                                  {"TransferRole", "0"}});
  server.PushEvent("Link.Queue_OnAddExt", {{"QueueCode", "100"}, {"ExtCode", "8003"}, {"Pri", "5"}});
  // Only ExtCode and CallState reach the first handler's arguments, and the three queue fields
  // reach the second's, as the joined lines show.
  ASSERT_TRUE(Until([&] { return events.size() == 2; }));
  EXPECT_EQ(events, (std::vector<std::string>{"ExtEvent_OnCallStateChange 8001 3", "QueueEvent_OnAddExt 100 8003 5"}));
  EXPECT_EQ(app.Ext_GetCallState("8001"), 3);

  // A command is recorded and gets no answer.
  app.Ext_MakeCall("8001", "13800000000");
  // Commands return nothing, so the test waits until the server has recorded the message before
  // checking its fields.
  ASSERT_TRUE(Until([&] { return server.Messages().back().GetValue("MessageName") == "Link.Ext_MakeCall"; }));
  EXPECT_EQ(server.Messages().back().GetValue("DestCode"), "13800000000");

  app.Link_WriteServerCookie("theme", "blue");
  EXPECT_EQ(app.Link_ReadServerCookie("theme"), "blue");
  EXPECT_EQ(centre.Cookies().at("theme"), "blue");

  // A file up to the server's folder and back down into missing folders.
  fs::create_directories(dir / "local");
  std::string content(150001, '\0');
  // The bytes cycle through all values, zeros included, so text-mode or string-terminated handling
  // would change the stored file.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  std::ofstream(dir / "local" / "up.bin", std::ios::binary) << content;
  // The start moves nothing yet and returns the whole 150,001 bytes still to send; each
  // UploadFileRest call returns what remains.
  int32_t rest = app.Link_StartUploadFile((dir / "local" / "up.bin").string(), "stored.bin");
  EXPECT_EQ(rest, 150001);
  while (rest > 0) rest = app.Link_UploadFileRest();
  EXPECT_EQ(rest, 0);
  EXPECT_EQ(fs::file_size(dir / "server" / "stored.bin"), content.size());
  // The x and y folders do not exist, so the download has to create them.
  const fs::path down = dir / "local" / "x" / "y" / "down.bin";
  rest = app.Link_StartDownloadFile(down.string(), "stored.bin");
  EXPECT_EQ(rest, 150001);
  int calls = 0;
  while (rest > 0 && calls++ < 10) rest = app.Link_DownloadFileRest();
  EXPECT_EQ(calls, 6);  // 30,000 bytes a chunk
  std::ifstream in(down, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == content);
  // The server keeps its own names inside its folder: it refuses others, and so do the starts.
  EXPECT_EQ(app.Link_StartDownloadFile((dir / "local" / "z.bin").string(), "../local/up.bin"), -1);
  EXPECT_EQ(app.Link_StartUploadFile((dir / "local" / "up.bin").string(), "/tmp/elsewhere"), -1);
  EXPECT_FALSE(fs::exists("/tmp/elsewhere"));

  events.clear();
  app.Link_DisConnectServer();
  // Disconnection fires its handler before the call returns, so the events are checked without
  // running the loop.
  EXPECT_EQ(events, std::vector<std::string>{"LinkEvent_OnDisconnected"});
  // The server notices the close separately, so the test waits up to 5 seconds for its session
  // count to reach zero.
  EXPECT_TRUE(server.WaitFor([&] { return server.SessionCount() == 0; }, 5000));
}

TEST_F(LinkTcp, RefusalAndUpdate) {
  centre.SetConnectRefusal(Ansi("系统维护中"));
  EXPECT_EQ(app.Link_ConnectServer("127.0.0.1", tcp.Port(), 0), Ansi("系统维护中"));
  // A refusal that carries a file name and content offers an update; with no installer, only the
  // refusal text comes back.
  centre.SetConnectRefusal("old version", "Dunvel2008.so", "new build");
  EXPECT_EQ(app.Link_ConnectServer("127.0.0.1", tcp.Port(), 0), "old version");
  Installer installer;
  app.SetUpdateInstaller(&installer);
  // With an installer, the file is handed over and the connect returns the fixed restart text
  // instead of the refusal.
  EXPECT_EQ(app.Link_ConnectServer("127.0.0.1", tcp.Port(), 0), Ansi("程序已更新，请重新启动."));
  EXPECT_EQ(installer.got, "Dunvel2008.so:new build");
  // No refused attempt leaves the link up or fires any event.
  EXPECT_EQ(app.Link_GetState(), 0);
  EXPECT_TRUE(events.empty());
}

TEST_F(LinkTcp, EventAheadOfTheConnectReplyAndUnansweredRequest) {
  ccserver::Message event;
  event.SetValue("MessageName", "Link.Ext_OnLogin");
  event.SetValue("ExtCode", "8001");
  // The server sends this event before answering the connect request, so the connect fails with
  // the generic failure text and leaves the link down.
  server.SendBefore("Link.Link_ConnectServer", {event});
  EXPECT_EQ(app.Link_ConnectServer("127.0.0.1", tcp.Port(), 0), Ansi("服务器连接失败."));
  EXPECT_EQ(app.Link_GetState(), 0);

  ASSERT_EQ(app.Link_ConnectServer("127.0.0.1", tcp.Port(), 0), "");
  // The request goes unanswered; with the wait cut to 300 ms, the call returns its empty default,
  // drops the link and fires the disconnection handler.
  server.SetWithheld("Link.Ext_GetCodeList", true);
  app.SetReplyWaitMs(300);
  EXPECT_EQ(app.Ext_GetCodeList(","), "");  // its default
  EXPECT_EQ(app.Link_GetState(), 0);
  EXPECT_EQ(events, std::vector<std::string>{"LinkEvent_OnDisconnected"});
}
