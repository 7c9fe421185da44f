/*
 * Tests SocketControl's connection life cycle twice. The first pair of tests uses real loopback
 * sockets, with a MessageLoop run in real time. The second pair installs a FakeNetwork in the
 * loop, so scripted peers decide how bytes arrive and how connections end. Each test attaches an
 * Events recorder to its controls, drives Listen, Connect, Accept, SendData and Close, and checks
 * the resulting states and events. Events are checked only after the loop has run, through
 * RunUntil or PumpUntilIdle.
 */
#include "platform/ui/socket_control.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/message_loop.h"

namespace platform::ui {
namespace {

// Everything a socket control reported, in order.
struct Events {
  // One line per event in firing order, prefixed with the name given to Attach, so a single vector
  // shows the ordering across several controls.
  std::vector<std::string> log;
  // Counts from onDataArrival. Each count is all unread data waiting, not the size of the latest
  // chunk, as the assertions below show.
  std::vector<size_t> arrivals;
  std::vector<int32_t> requests;
  // Replaces all five handlers of `s`; a later assignment to one handler overrides only that
  // event. The lambdas capture `this`, so the Events must outlive the control's events.
  void Attach(SocketControl& s, const std::string& name) {
    s.onConnect = [this, name] { log.push_back(name + " connect"); };
    s.onDataArrival = [this, name](size_t n) {
      log.push_back(name + " data " + std::to_string(n));
      arrivals.push_back(n);
    };
    s.onClose = [this, name] { log.push_back(name + " close"); };
    s.onError = [this, name](int32_t n, const std::string&) {
      log.push_back(name + " error " + std::to_string(n));
    };
    s.onConnectionRequest = [this, name](int32_t id) {
      log.push_back(name + " request");
      requests.push_back(id);
    };
  }
};

// Over loopback with real sockets: the loop waits in real time.
class LoopbackTest : public ::testing::Test {
 protected:
  MessageLoop loop_;
  // Runs the loop until `done` is true or 5000 ms pass; the ASSERT_TRUE around each call fails the
  // test on time-out.
  bool Wait(const std::function<bool()>& done) { return loop_.RunUntil(done, 5000); }
};

TEST_F(LoopbackTest, ConnectHandOverSplitAndJoinedArrivalsAndPeerClose) {
  SocketControl listener;
  SocketControl accepted;
  SocketControl client;
  Events ev;
  ev.Attach(listener, "listener");
  ev.Attach(accepted, "accepted");
  ev.Attach(client, "client");
  listener.SetBindAddress("127.0.0.1");
  // Overrides the recorder's request handler, so this listener's requests are not logged.
  listener.onConnectionRequest = [&](int32_t id) {
    // As the IVR listener does: the accepting control takes the connection over.
    if (accepted.State() != sckClosed) accepted.Close();
    EXPECT_EQ(accepted.Accept(id), 0);
  };
  ASSERT_EQ(listener.Listen(), 0);
  EXPECT_EQ(listener.State(), sckListening);
  ASSERT_NE(listener.LocalPort(), 0);
  EXPECT_EQ(listener.Listen(), kSocketBadState);

  EXPECT_EQ(client.SendData("early"), kSocketBadState);
  ASSERT_EQ(client.Connect("127.0.0.1", listener.LocalPort()), 0);
  EXPECT_EQ(client.State(), sckConnecting);
  // Both ends must be connected; the accepted side gets there through the Accept in the handler
  // above.
  ASSERT_TRUE(Wait([&] { return client.State() == sckConnected && accepted.State() == sckConnected; }));
  EXPECT_EQ(accepted.RemoteHostIP(), "127.0.0.1");

  ASSERT_EQ(client.SendData("0001"), 0);
  ASSERT_TRUE(Wait([&] { return accepted.BytesReceived() == 4; }));
  EXPECT_EQ(accepted.GetData(), "0001");
  // Two writes before the receiver's next pass arrive together.
  client.SendData("00");
  client.SendData("13");
  ASSERT_TRUE(Wait([&] { return accepted.BytesReceived() == 4; }));
  // Trace: "0001" gives 4 and GetData empties the buffer; "00" and "13" land in one pass, giving a
  // single event of 4 rather than 2 and 2.
  EXPECT_EQ(ev.arrivals, (std::vector<size_t>{4, 4}));
  // Unread data adds up: the second arrival reports everything waiting.
  client.SendData("ab");
  ASSERT_TRUE(Wait([&] { return accepted.BytesReceived() == 6; }));
  // Of the six waiting bytes "0013ab", GetData(3) removes "001"; PeekData shows the rest without
  // removing it.
  EXPECT_EQ(accepted.GetData(3), "001");
  EXPECT_EQ(accepted.PeekData(), "3ab");

  accepted.SendData("reply");
  ASSERT_TRUE(Wait([&] { return client.BytesReceived() == 5; }));
  client.Close();
  // A peer's close leaves the control in sckClosing, not sckClosed: buffered data stays readable,
  // but sends are refused.
  ASSERT_TRUE(Wait([&] { return accepted.State() == sckClosing; }));
  EXPECT_EQ(accepted.GetData(), "3ab");  // still readable after the peer closed
  EXPECT_EQ(accepted.SendData("x"), kSocketBadState);
  EXPECT_EQ(ev.log.back(), "accepted close");

  // A second connection replaces the first.
  SocketControl second;
  ASSERT_EQ(second.Connect("127.0.0.1", listener.LocalPort()), 0);
  ASSERT_TRUE(Wait([&] { return second.State() == sckConnected && accepted.State() == sckConnected; }));
  second.SendData("IVR");
  ASSERT_TRUE(Wait([&] { return accepted.BytesReceived() == 3; }));
  EXPECT_EQ(accepted.GetData(), "IVR");
}

TEST_F(LoopbackTest, FailedConnectIsAnErrorEventAndUnacceptedRequestsAreDropped) {
  // The probe sets no port and gets one assigned; once it is destroyed at the end of the block,
  // nothing listens there, so the connect below fails.
  uint16_t freePort;
  {
    SocketControl probe;
    probe.SetBindAddress("127.0.0.1");
    ASSERT_EQ(probe.Listen(), 0);
    freePort = probe.LocalPort();
  }
  SocketControl client;
  Events ev;
  ev.Attach(client, "client");
  ASSERT_EQ(client.Connect("127.0.0.1", freePort), 0);  // reported later, never inside the call
  EXPECT_TRUE(ev.log.empty());
  ASSERT_TRUE(Wait([&] { return client.State() == sckError; }));
  EXPECT_EQ(ev.log, (std::vector<std::string>{"client error 10061"}));
  // After an error, a bare Connect is refused until Close; after Close, an empty host gives
  // kSocketInvalidArg.
  EXPECT_EQ(client.Connect(), kSocketBadState);
  client.Close();
  EXPECT_EQ(client.Connect("", 5), kSocketInvalidArg);

  SocketControl listener;
  listener.SetBindAddress("127.0.0.1");
  Events lev;
  lev.Attach(listener, "listener");
  ASSERT_EQ(listener.Listen(), 0);
  SocketControl busy;
  // The same address and port as a live listener.
  busy.SetLocalPort(listener.LocalPort());
  busy.SetBindAddress("127.0.0.1");
  EXPECT_EQ(busy.Listen(), kSocketAddressInUse);
  SocketControl ignored;
  Events iev;
  iev.Attach(ignored, "ignored");
  ASSERT_EQ(ignored.Connect("127.0.0.1", listener.LocalPort()), 0);
  // Nobody accepts: the connection is closed after the request event.
  ASSERT_TRUE(Wait([&] { return ignored.State() == sckClosing || ignored.State() == sckError; }));
  EXPECT_EQ(lev.log, (std::vector<std::string>{"listener request"}));
}

class FakeNetworkTest : public ::testing::Test {
 protected:
  FakeNetwork net_;
  MessageLoop loop_;
  // Installed before any control exists, so every socket in these tests goes through net_ and
  // PumpUntilIdle delivers its events.
  void SetUp() override { loop_.SetNetwork(&net_); }
};

TEST_F(FakeNetworkTest, PeersControlHowBytesArriveAndHowConnectionsEnd) {
  net_.ListenPeer("acd", 8000);
  SocketControl s;
  Events ev;
  ev.Attach(s, "s");
  ASSERT_EQ(s.Connect("acd", 8000), 0);
  loop_.PumpUntilIdle();
  ASSERT_EQ(s.State(), sckConnected);
  auto peers = net_.Accepted("acd", 8000);
  ASSERT_EQ(peers.size(), 1u);
  auto peer = peers[0];
  s.SendData("0000 8001\r\n");
  EXPECT_EQ(peer->TakeReceived(), "0000 8001\r\n");

  peer->Send("000");
  peer->Send("15\r\n");  // joined with the bytes before it
  loop_.PumpUntilIdle();
  peer->Send("0013");
  loop_.PumpUntilIdle();  // split
  peer->SendSeparately("AB");
  peer->SendSeparately("CD");
  loop_.PumpUntilIdle();
  // Trace: "000" and "15\r\n" joined give 7; "0013" gives 11; "AB" and "CD" sent separately give
  // 13 and 15, each counting all unread bytes.
  EXPECT_EQ(ev.arrivals, (std::vector<size_t>{7, 11, 13, 15}));
  EXPECT_EQ(s.GetData(), "00015\r\n0013ABCD");
  peer->Send("tail");
  peer->Close();
  loop_.PumpUntilIdle();
  EXPECT_EQ(s.State(), sckClosing);
  EXPECT_EQ(s.GetData(), "tail");  // data sent before the close arrives first
  EXPECT_EQ(ev.log.back(), "s close");

  s.Close();
  ASSERT_EQ(s.Connect("acd", 8000), 0);
  loop_.PumpUntilIdle();
  // A reset by the peer ends in sckError with an error event, not a close event.
  net_.Accepted("acd", 8000).back()->Reset();
  loop_.PumpUntilIdle();
  EXPECT_EQ(s.State(), sckError);
  EXPECT_EQ(ev.log.back(), "s error 10054");
  s.Close();
  EXPECT_FALSE(net_.Accepted("acd", 8000).back()->IsOpen());
  // Comma operator: connect, pump, then take the newest accepted peer, so closing `s` afterwards
  // shows on that peer.
  auto third = (s.Connect("acd", 8000), loop_.PumpUntilIdle(), net_.Accepted("acd", 8000).back());
  s.Close();
  EXPECT_TRUE(third->ClosedByControl());
}

TEST_F(FakeNetworkTest, FailuresAndListenersBetweenControls) {
  SocketControl s;
  Events ev;
  ev.Attach(s, "s");
  s.Connect("nobody", 1);
  loop_.PumpUntilIdle();
  // Makes the next connect to rec:4321 fail with the given error instead of being refused.
  net_.FailConnect("rec", 4321, kSocketTimedOut);
  s.Close();
  s.Connect("rec", 4321);
  loop_.PumpUntilIdle();
  EXPECT_EQ(ev.log, (std::vector<std::string>{"s error 10061", "s error 10060"}));

  // A peer connects to a listening control; another control takes the connection.
  SocketControl listener;
  SocketControl taker;
  listener.SetLocalPort(10240);
  ASSERT_EQ(listener.Listen(), 0);
  listener.onConnectionRequest = [&](int32_t id) { EXPECT_EQ(taker.Accept(id), 0); };
  // Plays a remote host connecting to a local listening port; nullptr where no control listens, as
  // for 10241 below.
  auto ivr = net_.ConnectPeer(10240);
  ASSERT_NE(ivr, nullptr);
  ivr->Send("IVRDATA");  // before the accept: kept for the taker
  loop_.PumpUntilIdle();
  EXPECT_EQ(taker.State(), sckConnected);
  EXPECT_EQ(taker.GetData(), "IVRDATA");
  taker.SendData("ok");
  EXPECT_EQ(ivr->Received(), "ok");
  EXPECT_EQ(net_.ConnectPeer(10241), nullptr);

  // Control to control.
  SocketControl client;
  ASSERT_EQ(client.Connect("localhost", 10240), 0);
  // The client's request is handled only at the next pump, after taker is closed, so the handler
  // can Accept it into taker again.
  taker.Close();
  EXPECT_TRUE(ivr->ClosedByControl());
  loop_.PumpUntilIdle();
  EXPECT_EQ(client.State(), sckConnected);
  client.SendData("hi");
  loop_.PumpUntilIdle();
  EXPECT_EQ(taker.GetData(), "hi");
  // A request nobody takes is refused.
  listener.onConnectionRequest = nullptr;
  SocketControl late;
  late.Connect("localhost", 10240);
  loop_.PumpUntilIdle();
  EXPECT_EQ(late.State(), sckError);
}

}  // namespace
}  // namespace platform::ui
