// The session client driven pass by pass on a virtual clock against the simulated server through
// an in-memory stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ccserver.h"
#include "memory_stream.h"
#include "platform/win/clock.h"
#include "untZrForm.h"
#include "untZrSocketClient.h"

using platform::win::ScopedClock;
using platform::win::VirtualClock;

namespace {

// Passes the client's writes to a MemoryStream, letting a test act when a frame kind goes out or
// when the client has read. The connection takes `room` bytes more, as one to a server that
// stopped reading does: a write that finds no room left waits its time out and calls onFull.
class TapStream final : public IByteStream {
 public:
  explicit TapStream(ccserver::Server& server) : inner(server) {}
  void Connect(const std::string& h, int32_t p, uint32_t t) override { inner.Connect(h, p, t); }
  void Close() override { inner.Close(); }
  size_t Send(const char* data, size_t size, uint32_t ms) override {
    if (onKind && size >= 8) onKind(ZrGetInt32(reinterpret_cast<const uint8_t*>(data + 4)));
    const size_t n = inner.Send(data, std::min(size, room), ms);
    room -= n;
    if (n < size) {
      if (onFull) onFull();
      platform::win::CurrentClock().SleepMs(ms);
    }
    return n;
  }
  int WaitReadable(uint32_t ms) override { return inner.WaitReadable(ms); }
  long Read(char* b, size_t n) override {
    const long r = inner.Read(b, n);
    if (onRead && r > 0) onRead();
    return r;
  }
  void Interrupt() override { inner.Interrupt(); }
  void Cancel(bool on) override { inner.Cancel(on); }

  ccserver::MemoryStream inner;
  size_t room = std::numeric_limits<size_t>::max();
  std::function<void(int32_t)> onKind;
  std::function<void()> onRead;
  std::function<void()> onFull;
};

class Recorder final : public IZrClientSocketEvents {
 public:
  void OnSocketData() override { ++data; }
  void OnSocketState(int32_t s) override { states.push_back(s); }
  int data = 0;
  std::vector<int32_t> states;
};

class Session : public ::testing::Test {
 protected:
  Session() {
    auto s = std::make_unique<TapStream>(server);
    tap = s.get();
    stream = &s->inner;
    client = std::make_unique<TZrClientSocket>(std::move(s), false);
    client->SetHost("127.0.0.1");
    client->SetPort(1);
  }

  void Pass(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock.Advance(TZrClientSocket::kPassMs);
      client->Worker().Step(clock.NowMs());
    }
  }
  void RunFor(uint64_t ms) {
    const uint64_t end = clock.NowMs() + ms;
    while (clock.NowMs() < end) Pass();
  }
  void SetOptions(const std::function<void(ccserver::FrameOptions&)>& change) {
    auto o = server.Options();
    change(o);
    server.SetOptions(o);
  }
  // Frames the client sent of `kind` (and Id, unless -1).
  size_t Sent(int32_t kind, int32_t id = -1) {
    size_t n = 0;
    for (const auto& f : server.Frames()) {
      if (f.FromClient && f.Kind == kind && (id == -1 || f.Id == id)) ++n;
    }
    return n;
  }
  static std::string Message(const std::string& name) {
    TZrForm f;
    f.SetValue("MessageName", name);
    return f.Encode();
  }

  VirtualClock clock{1000000, true};
  ScopedClock scoped{&clock};
  ccserver::Server server;
  Recorder events;  // outlives the client
  TapStream* tap = nullptr;
  ccserver::MemoryStream* stream = nullptr;
  std::unique_ptr<TZrClientSocket> client;
};

}  // namespace

TEST_F(Session, OpenHandsOutKeyAndRequestsGetTheirReturn) {
  client->SetEvents(&events);
  client->Open(true);
  EXPECT_EQ(client->State(), TZrClientSocket::kStateUp);
  EXPECT_EQ(client->Request(), 0);
  EXPECT_FALSE(client->SessionKey().empty());
  EXPECT_EQ(client->SessionKey(), server.CurrentKey());
  EXPECT_EQ(Sent(ZR_KIND_CONNECT, 0), 1u);

  server.SetResult("Link.Ext_Assign", "");
  server.SetReplyFields("Link.Ext_Assign", {{"ExtCode", "8001"}});
  EXPECT_EQ(client->Send(Message("Link.Ext_Assign")), 1);
  EXPECT_EQ(client->Send(Message("Link.Second")), 2);
  RunFor(500);
  ASSERT_EQ(server.Messages().size(), 2u);
  EXPECT_EQ(client->SendQueueSize(), 0u);

  std::string text;
  EXPECT_EQ(client->Receive(text), 1);
  TZrForm reply;
  reply.Decode(text);
  EXPECT_EQ(reply.GetValue("MessageName"), "Link.Ext_AssignReturn");
  EXPECT_EQ(reply.GetValue("ExtCode"), "8001");
  EXPECT_EQ(client->Receive(text), 2);
  EXPECT_EQ(client->Receive(text), 0);  // up, nothing waiting
  EXPECT_EQ(events.data, 2);
  EXPECT_EQ(events.states, std::vector<int32_t>{TZrClientSocket::kStateUp});
}

TEST_F(Session, FailedOpenRaisesLastError) {
  struct Case {
    const char* what;
    std::function<void(ccserver::FrameOptions&)> options;
    std::string error;
    uint64_t minMs;
  };
  const Case cases[] = {
      {"no answer", [](auto& o) { o.SilentHandshake = true; }, "Shake Hand Fail.", 30000},
      {"wrong kind", [](auto& o) { o.RefuseConnect = true; }, "Shake Hand Fail.", 0},
      {"connect refused", [](auto& o) { o.Accepting = false; },
       "Socket Error # 111 Connection refused (connect)", 0},
  };
  for (const auto& c : cases) {
    server.SetOptions({});
    SetOptions(c.options);
    const uint64_t start = clock.NowMs();
    try {
      client->Open(true);
      ADD_FAILURE() << c.what;
    } catch (const EZrSocketError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.what;
    }
    EXPECT_GE(clock.NowMs() - start, c.minMs) << c.what;
    EXPECT_EQ(client->LastError(), c.error);
    EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle);
    EXPECT_EQ(client->Request(), 0);
  }
  server.SetOptions({});
  client->Open(true);
  EXPECT_EQ(client->LastError(), "");
}

TEST_F(Session, FramesQueuedWhileIdleAreDiscardedByOpen) {
  EXPECT_EQ(client->Send("early"), 1);
  std::string text;
  EXPECT_EQ(client->Receive(text), -1);
  client->Open(true);
  EXPECT_EQ(client->SendQueueSize(), 0u);
  EXPECT_EQ(client->Send("now"), 1);
}

TEST_F(Session, WrongAckChangesNothingAndHeadIsResentEveryThreeSeconds) {
  SetOptions([](auto& o) { o.WrongAckId = true; });
  client->Open(true);
  client->Send(Message("Link.A"));
  client->Send(Message("Link.B"));
  RunFor(6100);
  EXPECT_EQ(Sent(ZR_KIND_DATA, 1), 3u);  // at 0, 3 and 6 s
  EXPECT_EQ(Sent(ZR_KIND_DATA, 2), 0u);  // stop-and-wait: only the head is in flight
  EXPECT_EQ(client->SendQueueSize(), 2u);
  EXPECT_EQ(server.Messages().size(), 1u);  // the server took the repeats once
  server.SetOptions({});
  RunFor(3500);
  EXPECT_EQ(client->SendQueueSize(), 0u);
  EXPECT_EQ(Sent(ZR_KIND_DATA, 2), 1u);
}

TEST_F(Session, NextFrameGoesOnlyAfterTheHeadIsAcknowledged) {
  SetOptions([](auto& o) { o.AckDelayMs = 1000; });
  client->Open(true);
  for (const char* n : {"Link.A", "Link.B", "Link.C"}) client->Send(Message(n));
  RunFor(900);
  EXPECT_EQ(Sent(ZR_KIND_DATA), 1u);
  RunFor(2500);
  EXPECT_EQ(Sent(ZR_KIND_DATA, 2), 1u);
  EXPECT_EQ(Sent(ZR_KIND_DATA, 3), 1u);
  EXPECT_EQ(client->SendQueueSize(), 0u);
  const auto msgs = server.Messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2].GetValue("MessageName"), "Link.C");
}

TEST_F(Session, RepeatsAreAcknowledgedButDeliveredOnce) {
  client->Open(true);
  EXPECT_EQ(server.PushData("x"), 1);
  EXPECT_EQ(server.PushData("x again", true), 1);
  EXPECT_EQ(server.PushData("y"), 2);
  Pass(5);
  EXPECT_EQ(server.ClientAcks(), (std::vector<int32_t>{1, 1, 2}));
  std::string text;
  EXPECT_EQ(client->Receive(text), 1);
  EXPECT_EQ(text, "x");
  EXPECT_EQ(client->Receive(text), 2);
  EXPECT_EQ(client->Receive(text), 0);
  EXPECT_EQ(client->MaxRecvId(), 2);
}

// The acknowledgement of a message fails to go out: the owner still hears of the message, since
// the server's resend of it will be taken for a repeat and never delivered again.
TEST_F(Session, AMessageWhoseAcknowledgementFailsIsStillAnnounced) {
  client->SetEvents(&events);
  client->Open(true);
  tap->onKind = [](int32_t kind) {
    if (kind == ZR_KIND_ACK) throw EZrSocketError("Socket Error # 32 Broken pipe (send)");
  };
  server.PushData("hello");
  Pass(3);
  EXPECT_EQ(events.data, 1);
  tap->onKind = nullptr;
  std::string text;
  EXPECT_EQ(client->Receive(text), 1);
  EXPECT_EQ(text, "hello");
  client->SetEvents(nullptr);
}

TEST_F(Session, ServerNumberingFromZeroLosesItsFirstFrame) {
  SetOptions([](auto& o) { o.FirstOwnId = 0; });
  client->Open(true);
  server.PushData("first");
  server.PushData("second");
  Pass(4);
  EXPECT_EQ(server.ClientAcks(), (std::vector<int32_t>{0, 1}));
  std::string text;
  EXPECT_EQ(client->Receive(text), 1);
  EXPECT_EQ(text, "second");
  EXPECT_EQ(client->Receive(text), 0);
}

TEST_F(Session, ProbesAfterFiveSecondsLostAfterThirtyThenResumed) {
  client->Open(true);
  RunFor(4900);
  EXPECT_EQ(Sent(ZR_KIND_KEEPALIVE), 0u);
  RunFor(200);
  EXPECT_EQ(Sent(ZR_KIND_KEEPALIVE), 1u);  // answered in the next pass
  RunFor(4700);
  EXPECT_EQ(Sent(ZR_KIND_KEEPALIVE), 1u);

  SetOptions([](auto& o) { o.AnswerKeepAlive = false; });
  const uint64_t silentFrom = client->LastActivity();
  RunFor(6000);
  const size_t probes = Sent(ZR_KIND_KEEPALIVE);
  EXPECT_GT(probes, 10u);  // one on every pass once 5 s have passed
  while (client->State() == TZrClientSocket::kStateUp) Pass();
  EXPECT_GE(clock.NowMs() - silentFrom, 30000u);
  EXPECT_LE(clock.NowMs() - silentFrom, 30200u);
  EXPECT_EQ(client->State(), TZrClientSocket::kStateLost);
  std::string text;
  EXPECT_EQ(client->Receive(text), 0);  // lost is not idle
  EXPECT_EQ(client->WaitData(10), 0);
  const std::string key = client->SessionKey();
  Pass();
  EXPECT_EQ(client->State(), TZrClientSocket::kStateUp);
  EXPECT_EQ(Sent(ZR_KIND_RESUME), 1u);
  EXPECT_EQ(stream->Connects(), 2u);
  EXPECT_EQ(client->SessionKey(), key);
}

TEST_F(Session, ResumeKeepsQueuesAndNumbering) {
  SetOptions([](auto& o) {
    o.WithholdAcks = true;
    o.NewKeyOnResume = true;
  });
  client->Open(true);
  const std::string firstKey = client->SessionKey();
  EXPECT_EQ(client->Send(Message("Link.A")), 1);
  server.PushData("event 1");
  Pass(3);
  SetOptions([](auto& o) { o.WithholdAcks = false; });
  server.CutConnection();
  Pass();
  EXPECT_EQ(client->State(), TZrClientSocket::kStateLost);
  Pass();
  ASSERT_EQ(client->State(), TZrClientSocket::kStateUp);
  EXPECT_NE(client->SessionKey(), firstKey);
  EXPECT_EQ(client->SendQueueSize(), 1u);
  EXPECT_EQ(client->Send(Message("Link.B")), 2);
  RunFor(4000);
  EXPECT_EQ(client->SendQueueSize(), 0u);
  const auto msgs = server.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].GetValue("MessageName"), "Link.A");
  EXPECT_EQ(msgs[1].GetValue("MessageName"), "Link.B");
  // The server sent its unacknowledged event again on the new connection: delivered once.
  std::string text;
  int delivered = 0;
  while (client->Receive(text) > 0) {
    if (text == "event 1") ++delivered;
  }
  EXPECT_EQ(delivered, 1);
  EXPECT_EQ(server.PushData("event 2"), 4);  // 2 and 3 were the Returns of A and B
}

TEST_F(Session, ResumeThatFailsEndsIdle) {
  struct Case {
    const char* what;
    std::function<void(ccserver::FrameOptions&)> options;
  };
  const Case refusals[] = {
      {"refused with close", [](auto& o) { o.RefuseResume = true; }},
      {"refused with a cut",
       [](auto& o) {
         o.RefuseResume = true;
         o.CutOnRefuse = true;
       }},
  };
  for (const auto& c : refusals) {
    server.SetOptions({});
    client->Open(true);
    client->Send("pending");
    SetOptions(c.options);
    SetOptions([](auto& o) { o.WithholdAcks = true; });
    Pass();
    server.CutConnection();
    Pass(2);
    EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle) << c.what;
    EXPECT_EQ(client->LastError(), "Shake Hand Fail.") << c.what;
    EXPECT_EQ(client->SendQueueSize(), 1u) << c.what;  // kept until the next open
    std::string text;
    EXPECT_EQ(client->Receive(text), -1);
  }
  // No connection at all: the resume is retried on every pass, then given up after 30 s.
  server.SetOptions({});
  client->Open(true);
  SetOptions([](auto& o) { o.Accepting = false; });
  server.CutConnection();
  Pass();
  const uint64_t lostAt = client->LastActivity();
  RunFor(29900);
  EXPECT_EQ(client->State(), TZrClientSocket::kStateLost);
  RunFor(200);
  EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle);
  EXPECT_GT(clock.NowMs() - lostAt, 30000u);
  EXPECT_GT(stream->Connects(), 100u);
}

TEST_F(Session, BadFramesLoseTheSession) {
  struct Case {
    const char* what;
    std::string bytes;
    uint64_t minMs;
  };
  const Case cases[] = {
      {"Length 102,400,001", ccserver::Server::OversizeFrame(), 0},
      {"negative Length", ccserver::Server::NegativeLengthFrame(), 0},
      {"short header, then silence", ccserver::Server::ShortHeader(), 30000},
  };
  client->Open(true);
  for (const auto& c : cases) {
    server.SendRaw(c.bytes);
    const uint64_t start = clock.NowMs();
    Pass();
    EXPECT_EQ(client->State(), TZrClientSocket::kStateLost) << c.what;
    EXPECT_GE(clock.NowMs() - start, c.minMs) << c.what;
    Pass();
    EXPECT_EQ(client->State(), TZrClientSocket::kStateUp) << c.what;
  }
}

TEST_F(Session, EmptyBodiesAndSplitReads) {
  stream->SetReadChunk(1);
  client->Open(true);
  client->Send("");
  server.PushData("");
  server.PushData(std::string(5000, 'q'));
  Pass(6);
  bool emptySent = false;
  for (const auto& f : server.Frames()) {
    if (f.FromClient && f.Kind == ZR_KIND_DATA) emptySent = f.Length == 0 && f.Body.empty();
  }
  EXPECT_TRUE(emptySent);
  std::string text = "stale";
  EXPECT_EQ(client->Receive(text), 1);
  EXPECT_EQ(text, "");
  EXPECT_EQ(client->Receive(text), 2);
  EXPECT_EQ(text, std::string(5000, 'q'));
  EXPECT_EQ(client->State(), TZrClientSocket::kStateUp);
}

TEST_F(Session, CloseWhileWaitingForAnAck) {
  client->SetEvents(&events);
  SetOptions([](auto& o) { o.WithholdAcks = true; });
  client->Open(true);
  client->Send(Message("Link.A"));
  Pass();
  client->Open(false);
  EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle);
  EXPECT_EQ(client->SendQueueSize(), 0u);
  EXPECT_EQ(client->SessionKey(), "");
  EXPECT_EQ(client->NextId(), 0);
  EXPECT_EQ(Sent(ZR_KIND_CLOSE), 1u);
  EXPECT_EQ(server.SessionCount(), 0u);
  EXPECT_EQ(events.states.back(), TZrClientSocket::kStateIdle);
  std::string text;
  EXPECT_EQ(client->Receive(text), -1);
  EXPECT_EQ(client->WaitData(100), -1);
}

TEST_F(Session, CloseDropsWhatKeepsArrivingUnacknowledged) {
  client->Open(true);
  tap->onKind = [this](int32_t kind) {
    if (kind != ZR_KIND_CLOSE) return;
    for (int i = 0; i < 3; ++i) server.PushData("late");
  };
  client->Open(false);
  EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle);
  EXPECT_TRUE(server.ClientAcks().empty());
  EXPECT_EQ(client->RecvQueueSize(), 0u);
}

TEST_F(Session, CloseGoesOutAheadOfABacklogOfFrames) {
  client->Open(true);
  for (int i = 0; i < 1000; ++i) server.PushData("event " + std::to_string(i));
  // One frame a pass while the session lives ...
  Pass(4);
  const size_t taken = server.ClientAcks().size();
  EXPECT_EQ(taken, 4u);
  // ... but a close is not held up by what is still to come: it goes out on the next pass, the
  // backlog is dropped unacknowledged, and the caller is back within a second of the clock.
  const uint64_t start = clock.NowMs();
  client->Open(false);
  EXPECT_LT(clock.NowMs() - start, 1000u);
  EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle);
  EXPECT_EQ(Sent(ZR_KIND_CLOSE), 1u);
  EXPECT_EQ(server.ClientAcks().size(), taken);
  EXPECT_EQ(client->RecvQueueSize(), 0u);
}

// The caller closes while the worker has read the start of a frame whose rest does not come:
// the wait for the rest ends, the close goes out on that pass, and the session ends within it.
TEST_F(Session, CloseAskedWhileAFrameHasBegunGoesOutAtOnce) {
  client->Open(true);
  server.SendRaw(ccserver::Server::ShortHeader());
  tap->onRead = [this] { client->RequestClose(); };
  const uint64_t start = clock.NowMs();
  Pass();
  EXPECT_LT(clock.NowMs() - start, 1000u);
  EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle);
  EXPECT_EQ(Sent(ZR_KIND_CLOSE), 1u);
  EXPECT_EQ(client->Request(), 0);
}

// The connection takes no more (the server stopped reading) when the caller closes, while a
// request waits for room or while the rest of a frame is awaited: neither the rest of the request
// nor the close waits longer than kCloseSendMs for room; the connection is given up and the
// session ends.
TEST_F(Session, CloseGivesUpAConnectionWithoutRoom) {
  struct Case {
    const char* what;
    size_t room;
    bool request;  // else the server stops half-way through a frame
  } cases[] = {
      {"a request half sent", 5, true},
      {"the rest of a frame awaited", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tap->room = std::numeric_limits<size_t>::max();
    client->Open(true);
    ASSERT_EQ(client->State(), TZrClientSocket::kStateUp);
    const size_t closes = Sent(ZR_KIND_CLOSE);
    uint64_t asked = 0;
    auto close = [&] {
      if (asked != 0) return;
      asked = clock.NowMs();
      client->RequestClose();
    };
    tap->room = c.room;
    if (c.request) {
      tap->onFull = close;
      client->Send(Message("Link.Ext_Assign"));
    } else {
      tap->onRead = close;
      server.SendRaw(ccserver::Server::ShortHeader());
    }
    for (int i = 0; i < 100 && client->State() != TZrClientSocket::kStateIdle; ++i) Pass();
    tap->onFull = nullptr;
    tap->onRead = nullptr;
    ASSERT_NE(asked, 0u) << "the close was never asked for";
    EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle);
    EXPECT_LT(clock.NowMs() - asked, 1000u);
    EXPECT_EQ(Sent(ZR_KIND_CLOSE), closes);
    EXPECT_EQ(server.ConnectionCount(), 0u) << "the connection was not given up";
  }
}

TEST_F(Session, CloseByTheServerDiscardsUnreadMessages) {
  client->Open(true);
  server.PushData("unread");
  Pass(2);
  EXPECT_EQ(client->RecvQueueSize(), 1u);
  server.SendClose();
  Pass();
  EXPECT_EQ(client->Request(), -1);
  Pass();
  EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle);
  std::string text;
  EXPECT_EQ(client->Receive(text), -1);
  EXPECT_EQ(Sent(ZR_KIND_CLOSE), 1u);
}

TEST_F(Session, CloseWhileLostResetsAtOnceAndStaysClosed) {
  client->Open(true);
  client->Send("pending");
  SetOptions([](auto& o) {
    o.Accepting = false;
    o.WithholdAcks = true;
  });
  Pass();
  server.CutConnection();
  Pass(2);
  ASSERT_EQ(client->State(), TZrClientSocket::kStateLost);
  const uint64_t before = clock.NowMs();
  client->Open(false);
  EXPECT_LT(clock.NowMs() - before, 100u);
  EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle);
  EXPECT_EQ(client->SendQueueSize(), 0u);
  server.SetOptions({});
  Pass(5);
  EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle);
  client->Open(true);
  EXPECT_EQ(client->State(), TZrClientSocket::kStateUp);
}

TEST_F(Session, ResumeAnsweredAfterTheCallerClosedDoesNotBringTheSessionBack) {
  client->Open(true);
  client->Send("pending");
  server.CutConnection();
  Pass();
  ASSERT_EQ(client->State(), TZrClientSocket::kStateLost);
  // The caller closes while the worker is in the middle of its resume.
  tap->onKind = [this](int32_t kind) {
    if (kind == ZR_KIND_RESUME) client->Open(false);
  };
  Pass();
  EXPECT_EQ(Sent(ZR_KIND_RESUME), 1u);
  EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle);
  EXPECT_EQ(client->SessionKey(), "");
  EXPECT_EQ(client->SendQueueSize(), 0u);
  tap->onKind = nullptr;
  Pass(3);
  EXPECT_EQ(client->State(), TZrClientSocket::kStateIdle);
}
