// The session client with its real worker thread (run under ThreadSanitizer too). The real clock:
// two threads sleeping on an auto-advancing virtual clock would race it ahead of the worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "ccserver.h"
#include "memory_stream.h"
#include "platform/win/clock.h"
#include "untZrForm.h"
#include "untZrSocketClient.h"

namespace {

class CountingEvents final : public IZrClientSocketEvents {
 public:
  void OnSocketData() override { ++data; }
  void OnSocketState(int32_t s) override { last.store(s); }
  std::atomic<int> data{0};
  std::atomic<int32_t> last{-1};
};

class SessionThread : public ::testing::Test {
 protected:
  SessionThread() {
    auto s = std::make_unique<ccserver::MemoryStream>(server);
    client = std::make_unique<TZrClientSocket>(std::move(s), true);
    client->SetHost("127.0.0.1");
    client->SetPort(1);
    client->SetEvents(&events);
  }
  bool WaitFor(const std::function<bool()>& done, uint32_t ms) { return server.WaitFor(done, ms); }

  ccserver::Server server;
  CountingEvents events;
  std::unique_ptr<TZrClientSocket> client;
};

}  // namespace

TEST_F(SessionThread, RequestReplyEventAndClose) {
  client->Open(true);
  ASSERT_EQ(client->State(), TZrClientSocket::kStateUp);
  EXPECT_EQ(events.last.load(), TZrClientSocket::kStateUp);
  TZrForm req;
  req.SetValue("MessageName", "Link.Ext_Assign");
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(client->Send(req.Encode()), i);
  std::string text;
  int replies = 0;
  while (replies < 5 && client->WaitData(20000) == 1) {
    if (client->Receive(text) > 0) ++replies;
  }
  EXPECT_EQ(replies, 5);
  server.PushEvent("Link.Ext_OnCallStateChange", {{"ExtCode", "8001"}});
  ASSERT_EQ(client->WaitData(20000), 1);
  EXPECT_GT(client->Receive(text), 0);
  TZrForm ev;
  ev.Decode(text);
  EXPECT_EQ(ev.GetValue("MessageName"), "Link.Ext_OnCallStateChange");
  EXPECT_EQ(events.data.load(), 6);
  client->Open(false);
  EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle);
  EXPECT_TRUE(WaitFor([&] { return server.SessionCount() == 0; }, 1000));
}

TEST_F(SessionThread, CloseDuringResumeEndsIdleAndStaysIdle) {
  client->Open(true);
  client->Send("pending");
  auto o = server.Options();
  o.Accepting = false;
  server.SetOptions(o);
  server.CutConnection();
  ASSERT_TRUE(WaitFor([&] { return client->State() == TZrClientSocket::kStateLost; }, 5000));
  client->Open(false);  // while the worker keeps trying to resume
  EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle);
  o.Accepting = true;
  server.SetOptions(o);
  WaitFor([] { return false; }, 500);
  EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle);
  EXPECT_EQ(client->SendQueueSize(), 0u);
}

TEST_F(SessionThread, DestroyedWhileLost) {
  client->Open(true);
  auto o = server.Options();
  o.SilentHandshake = true;  // a resume would wait for its answer
  server.SetOptions(o);
  server.CutConnection();
  ASSERT_TRUE(WaitFor([&] { return client->State() == TZrClientSocket::kStateLost; }, 5000));
  client.reset();
  SUCCEED();
}

// Closed while its resume waits for a handshake that does not come (the time-out 30 s), and
// opened again: the open does not wait out the resume it replaced.
TEST_F(SessionThread, ReopenedWhileTheResumeWaits) {
  client->Open(true);
  auto o = server.Options();
  o.SilentHandshake = true;
  server.SetOptions(o);
  server.CutConnection();
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& f : server.Frames())
          if (f.FromClient && f.Kind == ZR_KIND_RESUME) return true;
        return false;
      },
      5000));
  const auto start = std::chrono::steady_clock::now();
  client->Open(false);
  o.SilentHandshake = false;
  server.SetOptions(o);
  client->Open(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(client->State(), TZrClientSocket::kStateUp);
}
