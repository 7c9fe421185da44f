/*
 * Checks how CVexaLink routes incoming packets to its response, event and command queues or to an
 * asynchronous sink, and how it matches responses by code and by sequence id. It also checks how
 * queues that overflow are trimmed, how the receiver thread frames a byte stream, and whether
 * concurrent sends stay whole. Dispatch feeds an encoded packet straight to DispatchPayload
 * without any socket. ScriptedSocket replays a fixed stream in chunks of a chosen size to drive
 * the receiver's magic search and header reads; PiecemealSocket splits every send so that
 * unserialized writers would interleave. Some cases change process-wide switches and reset them
 * afterwards.
 */
#include "vexa_link.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "link_switches.h"
#include "platform/win/clock.h"
#include "platform/win/types.h"
#include "sim_codec.h"

using namespace vexacom;
using linksim::EncodeOptions;
using linksim::EncodePacket;
using linksim::MakeEvent;
using linksim::SimParam;
using linksim::SimRecord;

namespace {

// A socket that replays a fixed byte stream in reads of at most `chunk` bytes, then reports
// `endResult` (a cancel or a break) from whatever call runs out of bytes.
class ScriptedSocket : public IASocket {
 public:
  ScriptedSocket(std::vector<uint8_t> stream, size_t chunk, int endResult)
      : stream_(std::move(stream)), chunk_(chunk), end_(endResult) {}
  int Open() override { return 0; }
  int WaitConn(IASocket*) override { return -1; }
  int Send(int32_t length, const void* bytes, int32_t* sent) override {
    std::lock_guard<std::mutex> g(mu_);
    const auto* p = static_cast<const uint8_t*>(bytes);
    sent_.insert(sent_.end(), p, p + length);
    if (sent) *sent = length;
    return 0;
  }
  // Fills the request chunk by chunk; if the stream runs out partway, it returns end_ and leaves
  // *received unset, and the bytes already copied are used up.
  int Recv(int32_t length, void* buffer, int32_t* received) override {
    auto* out = static_cast<uint8_t*>(buffer);
    int32_t got = 0;
    while (got < length) {
      const size_t n = Take(out + got, std::min<size_t>(chunk_, static_cast<size_t>(length - got)));
      if (n == 0) return end_;
      got += static_cast<int32_t>(n);
    }
    if (received) *received = got;
    return 0;
  }
  // Each read takes at most the bytes still needed to finish the tag, so nothing past the tag is
  // consumed. On a mismatch, matching restarts at 1 if the byte is the tag's first byte: after
  // "VX" a following 'V' gives matched = 1. On success, *stored counts only the bytes before the
  // tag, capped at capacity.
  int WaitTag(int32_t tagLength, const void* tag, int32_t capacity, void* store, int32_t* stored) override {
    const auto* t = static_cast<const uint8_t*>(tag);
    auto* s = static_cast<uint8_t*>(store);
    int32_t matched = 0, kept = 0;
    int64_t consumed = 0;
    for (;;) {
      uint8_t chunk[8];
      const size_t n = Take(chunk, std::min<size_t>(chunk_, static_cast<size_t>(tagLength - matched)));
      if (n == 0) {
        // When the stream ends, *stored counts all kept bytes, including any partial tag.
        if (stored) *stored = kept;
        return end_;
      }
      for (size_t i = 0; i < n; ++i) {
        ++consumed;
        if (kept < capacity) s[kept++] = chunk[i];
        matched = chunk[i] == t[matched] ? matched + 1 : (chunk[i] == t[0] ? 1 : 0);
        if (matched == tagLength) {
          if (stored) *stored = static_cast<int32_t>(std::min<int64_t>(consumed - tagLength, capacity));
          return 0;
        }
      }
    }
  }
  int Cancel() override {
    cancelled_ = true;
    return 0;
  }
  int Close() override {
    closed_ = true;
    return -14;
  }
  std::vector<uint8_t> Sent() {
    std::lock_guard<std::mutex> g(mu_);
    return sent_;
  }
  std::atomic<bool> cancelled_{false}, closed_{false};

 private:
  // Copies up to n of the remaining bytes and advances the read position, under the same lock that
  // Send uses.
  size_t Take(uint8_t* out, size_t n) {
    std::lock_guard<std::mutex> g(mu_);
    n = std::min(n, stream_.size() - pos_);
    if (n == 0) return 0;  // an empty script has no data pointer to copy from
    std::memcpy(out, stream_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::mutex mu_;
  std::vector<uint8_t> stream_;
  size_t pos_ = 0;
  size_t chunk_;
  int end_;
  std::vector<uint8_t> sent_;
};

// Type 2 marks a response record.
SimRecord Response(int32_t code, int32_t seq, int32_t result = 0, std::vector<SimParam> params = {}) {
  SimRecord r;
  r.type = 2;
  r.code = code;
  r.sequenceId = seq;
  r.result = result;
  r.params = std::move(params);
  return r;
}

void Dispatch(CVexaLink& link, const std::vector<SimRecord>& records) {
  const auto bytes = EncodePacket(records);
  // The first 4 bytes of the encoded packet are skipped, and the rest is handed to
  // DispatchPayload.
  link.DispatchPayload(static_cast<int32_t>(bytes.size() - 4), bytes.data() + 4);
}

class CollectingSink : public IAsyncResponseSink {
 public:
  // Records the codes of the responses routed to the sink instead of the response queue.
  void Enqueue(std::unique_ptr<LinkPayload> p) override { codes.push_back(p->nCode); }
  std::vector<int32_t> codes;
};

// Waits (really) until the link's receiver has ended.
void WaitReceiverDone(CVexaLink& link, ScriptedSocket& s) {
  // Polls for up to about 5 s.
  for (int i = 0; i < 5000 && !link.IsBroken() && !s.cancelled_; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace

TEST(VexaLinkMatching, ResponsesByCodeAndBySequence) {
  platform::win::VirtualClock clock(1000000, true);
  // The link's waits run on the virtual clock, so the waited time below is measured in virtual
  // milliseconds.
  platform::win::ScopedClock scoped(&clock);
  CVexaLink link(65535, 65535, 256);

  // Most codes: any sequence id answers.
  Dispatch(link, {Response(1016, 77, 0, {SimParam::Int(1, 100), SimParam::Int(2, 1)})});
  int32_t location = -1, result = -1;
  CLinkParamList params;
  // Code 1016 matches by code alone: asked with seq 5, it takes the response sent with 77.
  EXPECT_EQ(link.GetResponse(5, 1016, &location, &result, &params, 50), 0);
  EXPECT_EQ(params.Count(), 2);

  // Codes matched by sequence id: a wrong id never answers; the wait ends after 5 to 6 s.
  Dispatch(link, {Response(1126, 9)});
  const uint64_t start = clock.NowMs();
  // Code 1126 matches by sequence id, so the wrong id waits until timeout.
  EXPECT_EQ(link.GetResponse(10, 1126, nullptr, nullptr, &params, 50), LINK_ERR_NO_RESPONSE);
  const uint64_t waited = clock.NowMs() - start;
  EXPECT_GE(waited, 5000u);
  EXPECT_LE(waited, 6100u);
  // The unmatched response stayed queued, and the right id takes it.
  EXPECT_EQ(link.GetResponse(9, 1126, nullptr, nullptr, &params, 50), 0);

  // A stale answer to an earlier command waits while the exact one is taken.
  Dispatch(link, {Response(1029, 40, 0, {SimParam::Int(1, 1111)}),
                  Response(1029, 41, 0, {SimParam::Int(1, 2222)})});
  ASSERT_EQ(link.GetResponse(41, 1029, nullptr, nullptr, &params, 50), 0);
  params.Rewind();
  int32_t id, type, size;
  const uint8_t* d;
  params.Next(&id, &type, &size, &d);
  int32_t value;
  std::memcpy(&value, d, 4);
  EXPECT_EQ(value, 2222);
  // Seq 40 is still queued after the exact match on 41.
  EXPECT_EQ(link.QueuedResponses(), 1);
  // Without an exact match the code match still answers (servers that do not echo ids).
  EXPECT_EQ(link.GetResponse(42, 1029, nullptr, nullptr, &params, 50), 0);
  EXPECT_EQ(link.QueuedResponses(), 0);

  // A body that is not a parameter list is reported, and the entry is gone.
  SimRecord junk = Response(1030, 1);
  junk.rawBody = true;
  junk.body = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  Dispatch(link, {junk});
  // The 9 raw bytes do not parse as a parameter list.
  EXPECT_EQ(link.GetResponse(1, 1030, nullptr, &result, &params, 50), LINK_ERR_BAD_BODY);
  EXPECT_EQ(link.QueuedResponses(), 0);
}

TEST(VexaLinkMatching, TakeResponseAndGetEvent) {
  CVexaLink link(65535, 65535, 256);
  int32_t location, code, result, seq;
  // -1 takes any response; both queues are empty at first.
  EXPECT_EQ(link.TakeResponse(-1, &location, &code, &result, nullptr), LINK_ERR_NO_RESPONSE);
  EXPECT_EQ(link.GetEvent(&location, &seq, &code, nullptr), LINK_ERR_NO_EVENT);
  Dispatch(link, {Response(1021, 3, 3024), Response(1022, 4, 0), MakeEvent(5003, 12, {SimParam::Int(1, 2)})});
  EXPECT_EQ(link.TakeResponse(4, &location, &code, &result, nullptr), 0);
  EXPECT_EQ(code, 1022);
  // Seq 99 matches nothing, and the 1021 response stays queued.
  EXPECT_EQ(link.TakeResponse(99, &location, &code, &result, nullptr), LINK_ERR_NO_RESPONSE);
  EXPECT_EQ(link.TakeResponse(-1, &location, &code, &result, nullptr), 0);
  EXPECT_EQ(result, 3024);
  CLinkParamList params;
  EXPECT_EQ(link.GetEvent(&location, &seq, &code, &params), 0);
  EXPECT_EQ(code, 5003);
  EXPECT_EQ(location, 12);
  EXPECT_EQ(params.Count(), 1);
  // The response and event counts are unchanged by TakeResponse and GetEvent, since callers take
  // them from the semaphores themselves.
  EXPECT_EQ(link.ResponseSemaphore().Count(), 2);  // consumers take their counts themselves
  EXPECT_EQ(link.EventSemaphore().Count(), 1);
}

TEST(VexaLinkDispatch, AsynchronousAndSkippedResponses) {
  CVexaLink link(65535, 65535, 256);
  CollectingSink sink;
  link.SetAsyncSink(&sink);
  struct Case {
    bool commandAsync;
    bool skipSwitch;
    int32_t options;
    int32_t code;
    const char* expect;  // "async", "queued" or "dropped"
  } cases[] = {
      {false, false, 0, 1150, "async"},  {false, false, 0, 1003, "queued"}, {true, false, 0, 1003, "async"},
      {true, false, 0, 1016, "queued"},  {true, false, 0, 1151, "queued"},  {false, true, 0, 1051, "dropped"},
      {false, false, 0, 1051, "queued"}, {false, true, 0, 1059, "queued"},  {false, false, 1, 1024, "async"},
      {false, false, 1, 1025, "async"},  {false, false, 0, 1024, "queued"}, {false, false, 2, 1024, "queued"},
  };
  for (const Case& c : cases) {
    link.SetCommandAsync(c.commandAsync);
    SetSkipResponseSwitch(c.skipSwitch);
    SetAccessOptions(c.options);
    sink.codes.clear();
    Dispatch(link, {Response(c.code, 1)});
    const bool async = !sink.codes.empty();
    // Taking the response also empties the queue before the next case.
    const bool queued = link.TakeResponse(-1, nullptr, nullptr, nullptr, nullptr) == 0;
    const char* got = async ? "async" : (queued ? "queued" : "dropped");
    EXPECT_STREQ(got, c.expect) << c.code << " async " << c.commandAsync << " skip " << c.skipSwitch;
    // IsAsyncResponse reflects only 1150 and the command-async 1003, not the access-option cases.
    EXPECT_EQ(link.IsAsyncResponse(c.code), (c.code == 1150 || (c.commandAsync && c.code == 1003)) ? 1 : 0);
  }
  // The switches outlive the link, so they are reset for the tests that follow.
  SetSkipResponseSwitch(false);
  SetAccessOptions(0);
  link.SetCommandAsync(0);
  // Without a processor asynchronous answers are dropped.
  link.SetAsyncSink(nullptr);
  Dispatch(link, {Response(1150, 1)});
  EXPECT_EQ(link.QueuedResponses(), 0);
  // Commands from the server land in their own queue; unknown record types nowhere.
  SimRecord cmd;
  cmd.type = 1;
  cmd.code = 1002;
  SimRecord odd = cmd;
  odd.type = 7;
  // Type 1 records go to the command queue; type 7 records are not queued anywhere.
  Dispatch(link, {cmd, odd});
  EXPECT_EQ(link.QueuedCommands(), 1);
  EXPECT_EQ(link.CommandSemaphore().Count(), 1);
}

TEST(VexaLinkDispatch, OverflowTrimsToTheNewestTwenty) {
  CVexaLink link(65535, 65535, 256);
  std::vector<SimRecord> batch;
  for (int i = 0; i < 20; ++i) batch.push_back(MakeEvent(5003, i));
  const auto bytes = EncodePacket(batch);
  int total = 0;
  // 3276 batches of 20 fill 65520 events, ending with locations 0 to 19.
  while (total + 20 <= 65520) {
    link.DispatchPayload(static_cast<int32_t>(bytes.size() - 4), bytes.data() + 4);
    total += 20;
  }
  std::vector<SimRecord> rest;
  // 65536 − 65520 = 16 events of code 5004 with locations 100 to 115; the last one is the 65536th
  // event, one over the capacity of 65535.
  for (int i = 0; i < 65536 - total; ++i) rest.push_back(MakeEvent(5004, 100 + i));
  Dispatch(link, rest);  // 65535 queued, then one more
  // When the 65536th event arrives, only the newest twenty stay, plus that event: 21 in all. The
  // semaphore is trimmed to match.
  EXPECT_EQ(link.QueuedEvents(), 21);
  EXPECT_EQ(link.EventSemaphore().Count(), 21);
  // Only the newest survive: the last five of the full batches, then the sixteen later events.
  int32_t location, seq, code;
  ASSERT_EQ(link.GetEvent(&location, &seq, &code, nullptr), 0);
  EXPECT_EQ(code, 5003);
  // The survivors begin with locations 15 to 19 of the last full batch.
  EXPECT_EQ(location, 15);
  for (int i = 0; i < 4; ++i) link.GetEvent(&location, &seq, &code, nullptr);
  ASSERT_EQ(link.GetEvent(&location, &seq, &code, nullptr), 0);
  EXPECT_EQ(code, 5004);
  EXPECT_EQ(location, 100);

  // The small command queue: 256 then one more in the same packet.
  CVexaLink small(65535, 65535, 256);
  SimRecord cmd;
  cmd.type = 1;
  cmd.code = 1002;
  std::vector<SimRecord> cmds(20, cmd);
  for (int i = 0; i < 12; ++i) Dispatch(small, cmds);  // 240
  std::vector<SimRecord> more(17, cmd);                // 257
  Dispatch(small, more);
  // 240 + 17 = 257 commands, one over 256, which leaves 21.
  EXPECT_EQ(small.QueuedCommands(), 21);
  EXPECT_EQ(small.CommandSemaphore().Count(), 21);
}

TEST(VexaLinkReceiver, FramesSplitAndMergedReads) {
  std::vector<uint8_t> stream;
  auto add = [&](const std::vector<uint8_t>& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  // The stray "VX" is a false start before the real magic.
  add({'j', 'u', 'n', 'k', 'V', 'X'});      // stray bytes, with a false start
  add(EncodePacket({MakeEvent(5001, 1)}));  // found behind the junk
  add(EncodePacket({MakeEvent(5002, 2), MakeEvent(5003, 3, {SimParam::Text(1, "301")})}));
  EncodeOptions zero;
  zero.recordCount = 0;
  add(EncodePacket({MakeEvent(5099, 9)}, zero));  // header refused: skipped
  EncodeOptions bad;
  bad.badChecksum = true;
  add(EncodePacket({MakeEvent(5098, 9)}, bad));  // checksum refused: dropped
  add(EncodePacket({MakeEvent(5004, 4)}));
  std::vector<SimRecord> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(MakeEvent(5005, 10 + i));
  add(EncodePacket(twenty));

  // Chunk sizes of 1, 3 and 7 split magic, headers and bodies across reads; 4096 merges several
  // packets into one read.
  for (size_t chunk : {1u, 3u, 7u, 4096u}) {
    ScriptedSocket socket(stream, chunk, LINK_ERR_CANCELLED);
    CVexaLink link(65535, 65535, 256);
    ASSERT_EQ(link.Start(&socket), 0);
    // The stream ends with a cancel: the receiver quits by itself.
    for (int i = 0; i < 5000 && link.QueuedEvents() < 24; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<int32_t> codes;
    int32_t location, seq, code;
    while (link.GetEvent(&location, &seq, &code, nullptr) == 0) codes.push_back(code);
    // The packet whose header claims zero records and the one with a bad checksum add no events.
    std::vector<int32_t> expected = {5001, 5002, 5003, 5004};
    for (int i = 0; i < 20; ++i) expected.push_back(5005);
    EXPECT_EQ(codes, expected) << "chunk " << chunk;
    // Ending with a cancel stops the receiver without marking the link broken.
    EXPECT_FALSE(link.IsBroken());
  }
}

TEST(VexaLinkReceiver, BreaksAreSignalled) {
  struct Case {
    const char* name;
    std::vector<uint8_t> stream;
    bool closed;
    bool cancelled;
  } cases[] = {
      {"while searching the magic", {'a', 'b'}, true, false},
      {"during the header read", {'V', 'X', 'K', '2', 20, 0, 0}, false, true},
  };
  for (const Case& c : cases) {
    ScriptedSocket socket(c.stream, 4, LINK_ERR_BROKEN);
    CVexaLink link(65535, 65535, 256);
    ASSERT_EQ(link.Start(&socket), 0);
    EXPECT_EQ(link.BrokenEvent().Wait(5000), WAIT_OBJECT_0) << c.name;
    EXPECT_TRUE(link.IsBroken()) << c.name;
    EXPECT_EQ(socket.closed_.load(), c.closed) << c.name;
    WaitReceiverDone(link, socket);
  }
}

TEST(VexaLinkSend, OneCommandPacketWithTheMagic) {
  ScriptedSocket socket({}, 4, LINK_ERR_CANCELLED);
  CVexaLink link(65535, 65535, 256);
  // Send fails before Start gives the link a socket.
  EXPECT_EQ(link.Send(1, 0, 1048, nullptr), LINK_ERR_NO_SOCKET);
  ASSERT_EQ(link.Start(&socket), 0);
  CLinkParamList params;
  params.AddInt(0, 3);
  params.AddString(1, "201");
  ASSERT_EQ(link.Send(7, 0, 1016, &params), 0);
  linksim::StreamDecoder decoder;
  const auto sent = socket.Sent();
  decoder.Feed(sent.data(), sent.size());
  const auto records = decoder.Take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, 1);
  EXPECT_EQ(records[0].sequenceId, 7);
  EXPECT_EQ(records[0].code, 1016);
  ASSERT_EQ(records[0].params.size(), 2u);
  EXPECT_EQ(records[0].params[1].AsText(), "201");
  int32_t instance;
  // Bytes 12 to 15 of the sent packet carry the link's instance.
  std::memcpy(&instance, sent.data() + 12, 4);
  EXPECT_EQ(instance, link.Instance());
  EXPECT_EQ(link.Start(nullptr), LINK_ERR_ARGUMENT);
}

namespace {
// A socket that takes every send in small pieces, letting other threads run between them.
class PiecemealSocket : public IASocket {
 public:
  int Open() override { return 0; }
  int WaitConn(IASocket*) override { return -1; }
  int Send(int32_t length, const void* bytes, int32_t* sent) override {
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (int32_t at = 0; at < length; at += 16) {
      {
        std::lock_guard<std::mutex> g(mu_);
        wire_.insert(wire_.end(), p + at, p + std::min(length, at + 16));
      }
      std::this_thread::yield();
    }
    if (sent) *sent = length;
    return 0;
  }
  int Recv(int32_t, void*, int32_t*) override { return LINK_ERR_CANCELLED; }
  int WaitTag(int32_t, const void*, int32_t, void*, int32_t* stored) override {
    if (stored) *stored = 0;
    return LINK_ERR_CANCELLED;
  }
  int Cancel() override { return 0; }
  int Close() override { return -14; }
  std::vector<uint8_t> Wire() {
    std::lock_guard<std::mutex> g(mu_);
    return wire_;
  }

 private:
  std::mutex mu_;
  std::vector<uint8_t> wire_;
};
}  // namespace

// Commands sent from two threads at once (the real-time monitor sends beside the command layer)
// reach the wire as whole packets.
TEST(VexaLinkSend, PacketsFromTwoThreadsStayWhole) {
  // Two threads send 100 packets each, every one with a 200-character parameter. All 200 decode
  // and none is rejected only if the link sends each packet as a whole, unbroken by the other
  // thread.
  PiecemealSocket socket;
  CVexaLink link(65535, 65535, 256);
  ASSERT_EQ(link.Start(&socket), 0);
  constexpr int kEach = 100;
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&link, t] {
      CLinkParamList params;
      params.AddString(1, std::string(200, static_cast<char>('a' + t)).c_str());
      for (int i = 0; i < kEach; ++i) EXPECT_EQ(link.Send(t * 1000 + i, 0, 1011, &params), 0);
    });
  }
  for (auto& t : senders) t.join();
  linksim::StreamDecoder decoder;
  const auto wire = socket.Wire();
  decoder.Feed(wire.data(), wire.size());
  EXPECT_EQ(decoder.Take().size(), 2u * kEach);
  EXPECT_EQ(decoder.RejectedPackets(), 0u);
}
