// The session client over real loopback TCP against the simulated call-centre server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "ccserver.h"
#include "platform/win/clock.h"
#include "stalled_frame.h"
#include "untZrForm.h"
#include "untZrSocketClient.h"

namespace {

class SessionTcp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tcp.Start(0, "127.0.0.1"));
    client.SetHost("127.0.0.1");
    client.SetPort(tcp.Port());
  }
  bool WaitFor(const std::function<bool()>& done, uint32_t ms = 5000) { return server.WaitFor(done, ms); }
  std::string NextReply() {
    std::string text;
    if (client.WaitData(5000) != 1) return "(none)";
    client.Receive(text);
    TZrForm f;
    f.Decode(text);
    return f.GetValue("MessageName");
  }

  ccserver::Server server;
  ccserver::TcpServer tcp{server};
  TZrClientSocket client;
};

}  // namespace

TEST_F(SessionTcp, RequestEventResumeAndClose) {
  client.Open(true);
  ASSERT_EQ(client.State(), TZrClientSocket::kStateUp);
  TZrForm req;
  req.SetValue("MessageName", "Link.Link_ConnectServer");
  req.SetValue("Version", "2.0");
  EXPECT_EQ(client.Send(req.Encode()), 1);
  EXPECT_EQ(NextReply(), "Link.Link_ConnectServerReturn");

  // An event that reaches the client in pieces.
  TZrForm ev;
  ev.SetValue("MessageName", "Link.Ext_OnCallStateChange");
  const std::string frame = ZrEncodeFrame(2, ZR_KIND_DATA, ev.Encode());
  server.SendRaw(frame.substr(0, 5));
  platform::win::CurrentClock().SleepMs(60);
  server.SendRaw(frame.substr(5));
  EXPECT_EQ(NextReply(), "Link.Ext_OnCallStateChange");
  server.PushData("skip Id 2");  // numbered 2 by the server: already seen, acknowledged only
  EXPECT_TRUE(WaitFor([&] { return server.ClientAcks().size() >= 3; }));

  server.CutConnection();
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& f : server.Frames()) {
      if (f.Kind == ZR_KIND_RESUME) return client.State() == TZrClientSocket::kStateUp;
    }
    return false;
  }));
  req.SetValue("MessageName", "Link.Ext_Assign");
  EXPECT_EQ(client.Send(req.Encode()), 2);
  EXPECT_EQ(NextReply(), "Link.Ext_AssignReturn");

  client.Open(false);
  EXPECT_EQ(client.State(), TZrClientSocket::kStateIdle);
  EXPECT_TRUE(WaitFor([&] { return server.SessionCount() == 0; }));
}

TEST_F(SessionTcp, FailedOpens) {
  auto o = server.Options();
  o.RefuseConnect = true;
  server.SetOptions(o);
  EXPECT_THROW(client.Open(true), EZrSocketError);
  EXPECT_EQ(client.LastError(), "Shake Hand Fail.");

  const uint16_t port = tcp.Port();
  tcp.Stop();
  client.SetPort(port);
  EXPECT_THROW(client.Open(true), EZrSocketError);
  EXPECT_NE(client.LastError().find("Connection refused"), std::string::npos) << client.LastError();
  EXPECT_EQ(client.State(), TZrClientSocket::kStateIdle);
}

// A server that stops half-way through a frame, the session's time-out an hour: neither a close
// nor the destruction of the client waits for the rest of the frame, and the close goes out on the
// stalled connection while the server still holds it.
TEST_F(SessionTcp, CloseDoesNotWaitForTheRestOfAStalledFrame) {
  struct Case {
    const char* what;
    std::string tail;
    bool destroy;
  } cases[] = {
      {"6 bytes of a header", ccserver::Server::ShortHeader(), false},
      {"a header announcing 100 MB", cctest::FrameStart(100000000, 0), false},
      {"256 KiB of a 100 MB frame", cctest::FrameStart(100000000, 256 * 1024), false},
      {"a header announcing 100 MB, the client destroyed", cctest::FrameStart(100000000, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = std::make_unique<TZrClientSocket>();
    session->SetTimeoutSec(3600);
    session->SetHost("127.0.0.1");
    session->SetPort(tcp.Port());
    session->Open(true);
    const bool ended = cctest::EndWhileStalled(server, tcp, c.tail, std::string("the close after ") + c.what, [&] {
      if (c.destroy) {
        session.reset();
      } else {
        session->Open(false);
        EXPECT_EQ(session->State(), TZrClientSocket::kStateIdle);
      }
    });
    if (!ended) break;
  }
}

// A server that has stopped reading while the client sends it a request the two sockets cannot
// hold, and that then stops half-way through a frame of its own, the session's time-out an hour:
// neither a close nor the destruction of the client waits for room to finish the request or to
// send the close; the connection is given up and the session ends.
TEST(SessionDeafServer, CloseDoesNotWaitForRoomToSend) {
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "the client destroyed" : "the session closed");
    cctest::DeafServer peer;
    ASSERT_NE(peer.Port(), 0);
    auto session = std::make_unique<TZrClientSocket>();
    session->SetTimeoutSec(3600);
    session->SetHost("127.0.0.1");
    session->SetPort(peer.Port());
    bool opened = false;
    std::thread opener([&] { opened = peer.Open(); });
    EXPECT_NO_THROW(session->Open(true));
    opener.join();
    ASSERT_TRUE(opened) << "the client did not open the session";
    session->Send(std::string(cctest::DeafServer::kMoreThanTheSocketsHold, 'r'));
    ASSERT_TRUE(peer.WaitUnread()) << "the request did not begin to arrive";
    ASSERT_TRUE(peer.Write(cctest::FrameStart(100000000, 0)));
    vxtest::ReturnGuard guard(destroy ? "the destruction" : "the close", 10000, [&] { peer.Cut(); });
    if (destroy) {
      session.reset();
    } else {
      session->Open(false);
      EXPECT_EQ(session->State(), TZrClientSocket::kStateIdle);
    }
    if (!guard.Done()) return;
  }
}
