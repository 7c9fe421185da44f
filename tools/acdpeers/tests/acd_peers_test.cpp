// The peer stand-ins of the agent core control on the in-memory network, their clients played by
// the test: lines dropped for their length, and answers to the client that asked.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "acd_server.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/socket_control.h"
#include "recording_peers.h"

namespace acdpeers {
namespace {

namespace ui = platform::ui;

class AcdPeersTest : public ::testing::Test {
 protected:
  AcdPeersTest() { loop_.SetNetwork(&net_); }
  // Delivers everything sent so far, as one arrival per send.
  void Deliver() { ASSERT_TRUE(loop_.PumpUntilIdle()); }
  std::shared_ptr<ui::FakeNetwork::Peer> Client(uint16_t port) {
    auto client = net_.ConnectPeer(port);
    EXPECT_TRUE(client);
    Deliver();
    return client;
  }

  ui::FakeNetwork net_;
  ui::MessageLoop loop_;
};

TEST_F(AcdPeersTest, ALineTooLongIsDroppedUpToItsEnd) {
  AcdServer server(AcdServer::Options{"127.0.0.1", 8080});
  ASSERT_TRUE(server.Start());
  auto agent = Client(8080);
  // The tail of the dropped line reads like a request; it is not one.
  agent->SendSeparately(std::string((1u << 20) + 1, 'x'));
  Deliver();
  agent->SendSeparately("0011\r\n0007123\r\n");
  Deliver();
  EXPECT_EQ(agent->TakeReceived(), "00080\r\n");
  // A whole line too long in one arrival goes too.
  agent->SendSeparately(std::string((1u << 20) + 1, 'x') + "0011\r\n0007123\r\n");
  Deliver();
  EXPECT_EQ(agent->TakeReceived(), "00080\r\n");
}

TEST_F(AcdPeersTest, RecordingPeersAnswerTheClientThatAsked) {
  RecordingClient client(RecordingClient::Options{"127.0.0.1", 9999});
  RecordingServer server(RecordingServer::Options{"127.0.0.1", 4321});
  ASSERT_TRUE(client.Start());
  ASSERT_TRUE(server.Start());
  struct Case {
    uint16_t port;
    std::string line;
    std::string answer;
  };
  const Case cases[] = {
      {9999, "001801,1001,3,3900,201108121405090801\r\n", "201108121405090801"},
      {4321, "10000801,1001,3,201108121405090801,0\r\n", "010201108121405090801"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    auto asking = Client(c.port);
    auto newer = Client(c.port);
    asking->Send(c.line);
    Deliver();
    EXPECT_EQ(asking->TakeReceived(), c.answer);
    EXPECT_EQ(newer->TakeReceived(), "");
  }
}

}  // namespace
}  // namespace acdpeers
