// The link against the simulated PBX link server over loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "casocket.h"
#include "link_sim_server.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "platform/win/types.h"
#include "trace.h"
#include "vexa_link.h"

using namespace vexacom;
using linksim::LinkSimServer;
using linksim::MakeResponse;
using linksim::SimFaults;
using linksim::SimParam;
using linksim::SimRecord;

namespace {

// Each test gets a fresh simulated server from SetUp. TearDown destroys the link before the socket
// because the link was started on the socket's raw pointer, then stops the server.
class LinkE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(server_.Start(), 0); }
  void TearDown() override {
    link_.reset();
    socket_.reset();
    server_.Stop();
  }
  void Connect(int32_t maxEvents = 65535) {
    // Opens a client socket to the server's loopback port and starts a link on it with the given
    // event limit. It then waits until the server has accepted the connection, so later server
    // calls have a peer.
    socket_ = std::make_unique<CASocket>(5000);
    ASSERT_EQ(
        socket_->Create(2, ("127.0.0.1:" + std::to_string(server_.Port())).c_str(), CASocket::kModeClient),
        0);
    ASSERT_EQ(socket_->Open(), 0);
    link_ = std::make_unique<CVexaLink>(65535, maxEvents, 256);
    ASSERT_EQ(link_->Start(socket_.get()), 0);
    ASSERT_TRUE(server_.WaitForConnections(1, 5000));
  }
  // As the command layer does it: wait for a response count, then collect the answer.
  int Command(int32_t seq, int32_t code, CLinkParamList* in, CLinkParamList* out, int32_t* result) {
    // A send failure is returned as is, and a response-semaphore timeout becomes
    // LINK_ERR_NO_RESPONSE. Otherwise the queued response matching both sequence and code is
    // taken.
    const int sent = link_->Send(seq, 0, code, in);
    if (sent != 0) return sent;
    if (link_->ResponseSemaphore().Wait(15000) != WAIT_OBJECT_0) return LINK_ERR_NO_RESPONSE;
    return link_->GetResponse(seq, code, nullptr, result, out, 50);
  }
  static int32_t FirstInt(CLinkParamList& l) {
    l.Rewind();
    int32_t id, type, size, v = 0;
    const uint8_t* d;
    // Reads the first entry from the start of the list, and yields 0 when the list is empty or the
    // entry is shorter than four bytes.
    if (l.Next(&id, &type, &size, &d) == 0 && size >= 4) std::memcpy(&v, d, 4);
    return v;
  }

  LinkSimServer server_;
  std::unique_ptr<CASocket> socket_;
  std::unique_ptr<CVexaLink> link_;
};

class Sink : public IAsyncResponseSink {
 public:
  // Collects the codes of responses the link routes to the sink instead of its response queue. The
  // mutex guards the list because Count is polled from the test thread while Enqueue is called by
  // the link.
  void Enqueue(std::unique_ptr<LinkPayload> p) override {
    std::lock_guard<std::mutex> g(mu);
    codes.push_back(p->nCode);
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(mu);
    return codes.size();
  }
  std::mutex mu;
  std::vector<int32_t> codes;
};

}  // namespace

TEST_F(LinkE2E, CommandAndResponse) {
  server_.SetReply(1048, 0, {SimParam::Int(1, 0x2730), SimParam::Int(2, 1300)});
  Connect();
  CLinkParamList out;
  int32_t result = -1;
  ASSERT_EQ(Command(1, 1048, nullptr, &out, &result), 0);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(FirstInt(out), 0x2730);

  CLinkParamList logon;
  logon.AddInt(0, 0);
  logon.AddString(1, "201");
  logon.AddString(2, "pw");
  // A non-zero result code (3004) is carried as the command's result, while the call itself still
  // returns 0.
  server_.SetReply(1016, 3004);
  ASSERT_EQ(Command(2, 1016, &logon, &out, &result), 0);
  EXPECT_EQ(result, 3004);
  SimRecord seen;
  ASSERT_TRUE(server_.WaitForCommand(1016, 1000, &seen));
  // The server's copy of the command shows the sequence and all three logon parameters as they
  // were sent.
  EXPECT_EQ(seen.sequenceId, 2);
  ASSERT_EQ(seen.params.size(), 3u);
  EXPECT_EQ(seen.params[1].AsText(), "201");
}

TEST_F(LinkE2E, EventsAreQueuedAndAsyncResponsesRouted) {
  Connect();
  Sink sink;
  link_->SetAsyncSink(&sink);
  ASSERT_TRUE(
      server_.SendEvent(5003, 12, {SimParam::Int(1, 2), SimParam::Int(2, 0), SimParam::Text(3, "301")}));
  ASSERT_EQ(link_->EventSemaphore().Wait(5000), WAIT_OBJECT_0);
  int32_t location, seq, code;
  CLinkParamList params;
  ASSERT_EQ(link_->GetEvent(&location, &seq, &code, &params), 0);
  EXPECT_EQ(code, 5003);
  // The event's location (12) and its three parameters come through the event queue unchanged.
  EXPECT_EQ(location, 12);
  EXPECT_EQ(params.Count(), 3);

  CLinkParamList mwi;
  mwi.AddString(0, "1");
  ASSERT_EQ(link_->Send(3, 0, 1150, &mwi), 0);
  for (int i = 0; i < 5000 && sink.Count() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The answer to 1150 reaches the sink and is never put in the response queue.
  EXPECT_EQ(sink.Count(), 1u);
  EXPECT_EQ(link_->QueuedResponses(), 0);
}

TEST_F(LinkE2E, ExactSequenceWinsOverAStaleAnswer) {
  // The server answers command 11 late, together with the answer to command 12.
  server_.SetScript([](const SimRecord& cmd) {
    // The script holds back the answer to 11. On the next command it sends a copy answered under
    // sequence 11, followed by the real answer.
    if (cmd.sequenceId == 11) return std::vector<SimRecord>{};
    SimRecord stale = cmd;
    stale.sequenceId = 11;
    return std::vector<SimRecord>{MakeResponse(stale, 0, {SimParam::Int(1, 111)}),
                                  MakeResponse(cmd, 0, {SimParam::Int(1, 222)})};
  });
  Connect();
  ASSERT_EQ(link_->Send(11, 0, 1029, nullptr), 0);
  ASSERT_TRUE(server_.WaitForCommand(1029, 5000));
  CLinkParamList out;
  int32_t result;
  ASSERT_EQ(Command(12, 1029, nullptr, &out, &result), 0);
  // GetResponse matches on the exact sequence, so command 12 gets 222 even though the stale 111
  // was queued first.
  EXPECT_EQ(FirstInt(out), 222);
  EXPECT_EQ(link_->QueuedResponses(), 1);  // the stale answer waits until it is trimmed or taken
}

TEST_F(LinkE2E, OverflowIsTrimmedToTwenty) {
  Connect(100);
  std::vector<SimRecord> batch;
  // With an event limit of 100, the full queue is trimmed when the next event arrives. That leaves
  // 20 queued events plus event 5004.
  for (int i = 0; i < 20; ++i) batch.push_back(linksim::MakeEvent(5003, i));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(server_.SendRecords(batch));  // 100 events
  ASSERT_TRUE(server_.SendEvent(5004, 999));
  // The semaphore is counted after the packet is queued: wait for both to settle.
  for (int i = 0; i < 5000 && (link_->QueuedEvents() != 21 || link_->EventSemaphore().Count() != 21); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(link_->QueuedEvents(), 21);
  EXPECT_EQ(link_->EventSemaphore().Count(), 21);
}

TEST_F(LinkE2E, SplitPacketsJunkAndBadChecksumsAreSurvived) {
  server_.SetReply(1029, 0, {SimParam::Int(1, 4242)});
  Connect();
  SimFaults faults;
  // The answer arrives split into chunks behind junk bytes, and the receiver still finds the
  // packet, so the command gets 4242.
  faults.splitChunk = 1;
  faults.junk = {'V', 'X', 'x', 0, 1, 2};
  server_.SetFaults(faults);
  CLinkParamList out;
  int32_t result;
  ASSERT_EQ(Command(1, 1029, nullptr, &out, &result), 0);
  EXPECT_EQ(FirstInt(out), 4242);

  faults = SimFaults{};
  faults.badChecksum = true;
  server_.SetFaults(faults);
  ASSERT_EQ(link_->Send(2, 0, 1029, nullptr), 0);
  ASSERT_TRUE(server_.WaitForCommand(1029, 5000));
  ASSERT_TRUE(server_.WaitForCommand(1029, 5000));
  server_.SetFaults(SimFaults{});
  ASSERT_EQ(Command(3, 1029, nullptr, &out, &result), 0);
  // Once the checksum is correct again, command 3 succeeds with nothing left queued or counted, so
  // the damaged packet was dropped whole.
  EXPECT_EQ(link_->QueuedResponses(), 0);  // the damaged answer never arrived
  EXPECT_EQ(link_->ResponseSemaphore().Count(), 0);
}

TEST_F(LinkE2E, ABrokenConnectionIsSignalled) {
  // Both a reset and a plain close from the server side are tried. Each round rebuilds the link,
  // the socket and the server.
  for (bool reset : {true, false}) {
    platform::win::VirtualClock clock(1000000, true);
    platform::win::ScopedClock scoped(&clock);
    Connect();
    server_.Drop(reset);
    ASSERT_EQ(link_->BrokenEvent().Wait(INFINITE), WAIT_OBJECT_0) << reset;
    EXPECT_TRUE(link_->IsBroken());
    EXPECT_EQ(socket_->State(), CASocket::kStateCreated);  // the receiver closed it
    link_.reset();
    socket_.reset();
    server_.Stop();
    ASSERT_NE(server_.Start(), 0);
  }
}

TEST_F(LinkE2E, StopWithABlockedReceiverNeedsNoTermination) {
  Connect();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the receiver waits for a magic
  const auto start = std::chrono::steady_clock::now();
  link_.reset();  // the socket is still open: the link's own stop wakes the receiver
  // Stopping the link returns well within two seconds even though its receiver is blocked reading.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(socket_->State(), CASocket::kStateConnected);  // cancelled, not closed: the owner closes it
}

TEST_F(LinkE2E, NoAnswerCostsNoRealTime) {
  // The link's waits run on this virtual clock. A thread advances it by 100 ms for every real
  // millisecond, so a 15-second wait ends in far less real time.
  platform::win::VirtualClock clock;
  platform::win::ScopedClock scoped(&clock);
  std::atomic<bool> done{false};
  std::thread advancer([&] {
    while (!done) {
      clock.Advance(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  SimFaults silent;
  silent.silent = true;
  server_.SetFaults(silent);
  Connect();
  const auto start = std::chrono::steady_clock::now();
  const uint64_t virtualStart = clock.NowMs();
  ASSERT_EQ(link_->Send(1, 0, 1126, nullptr), 0);
  EXPECT_EQ(link_->ResponseSemaphore().Wait(15000), WAIT_TIMEOUT);
  EXPECT_EQ(link_->GetResponse(1, 1126, nullptr, nullptr, nullptr, 50), LINK_ERR_NO_RESPONSE);
  // At least 20000 virtual ms passed, while the real time stayed under ten seconds.
  EXPECT_GE(clock.NowMs() - virtualStart, 20000u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // The advancer keeps running until the link and socket are gone, so any wait they make during
  // shutdown still sees time pass.
  link_.reset();
  socket_.reset();
  done = true;
  advancer.join();
}
