// The simulated server's frame and message layers, driven with raw frames.
#include "ccserver.h"
#include "untZrForm.h"
#include "untZrSocketConst.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace {

class Raw : public ::testing::Test {
 protected:
  Raw() {
    conn = server.Attach([this](const std::string& b) { out.Append(b.data(), b.size()); },
                         [this] { cut = true; });
  }
  void Feed(int32_t id, int32_t kind, const std::string& body) {
    const std::string f = ZrEncodeFrame(id, kind, body);
    server.OnBytes(conn, f.data(), f.size());
  }
  std::vector<TSocketMessage> Written() {
    std::vector<TSocketMessage> all;
    TSocketMessage m;
    while (out.Next(m) == TZrFrameDecoder::kFrame) all.push_back(m);
    return all;
  }
  static std::string Request(const std::string& name, const std::string& extra = "") {
    TZrForm f;
    f.SetValue("MessageName", name);
    if (!extra.empty()) f.SetValue("ExtPassWD", extra);
    return f.Encode();
  }
  // A connected client whose "Link.Store" requests are answered with their count so far.
  void ConnectAndCountStores() {
    Feed(0, ZR_KIND_CONNECT, "");
    Written();
    server.SetHandler("Link.Store", [this](const ccserver::Message&, ccserver::Message& reply) {
      reply.SetValue("Count", std::to_string(++stores));
      return true;
    });
  }

  ccserver::Server server;
  TZrFrameDecoder out;
  uint32_t conn = 0;
  int stores = 0;
  bool cut = false;
};

}  // namespace

TEST_F(Raw, RequestsGetReturnWithResultUnlessWithheld) {
  std::vector<std::string> log;
  server.SetLogger([&](const std::string& l) { log.push_back(l); });
  Feed(0, ZR_KIND_CONNECT, "");
  auto w = Written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Kind, ZR_KIND_HANDSHAKE);
  EXPECT_EQ(w[0].Text, server.CurrentKey());

  server.SetResult("Link.Ext_Login", "bad password");
  server.SetWithheld("Link.Quiet", true);
  server.SetHandler("Link.Custom", [](const ccserver::Message& req, ccserver::Message& reply) {
    reply.SetValue("Echo", req.GetValue("ExtPassWD").empty() ? "none" : "some");
    return true;
  });
  Feed(1, ZR_KIND_DATA, Request("Link.Ext_Login", "secret99"));
  Feed(2, ZR_KIND_DATA, Request("Link.Quiet"));
  Feed(3, ZR_KIND_DATA, Request("Link.Custom"));
  Feed(3, ZR_KIND_DATA, Request("Link.Custom"));  // a repeat: acknowledged, not handled again
  w = Written();
  std::vector<int32_t> acks;
  std::vector<std::pair<int32_t, std::string>> replies;
  for (const auto& m : w) {
    if (m.Kind == ZR_KIND_ACK) acks.push_back(m.Id);
    if (m.Kind == ZR_KIND_DATA) {
      TZrForm f;
      f.Decode(m.Text);
      replies.emplace_back(m.Id,
                           f.GetValue("MessageName") + "|" + f.GetValue("Result") + "|" + f.GetValue("Echo"));
    }
  }
  EXPECT_EQ(acks, (std::vector<int32_t>{1, 2, 3, 3}));
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0], (std::pair<int32_t, std::string>{1, "Link.Ext_LoginReturn|bad password|"}));
  EXPECT_EQ(replies[1], (std::pair<int32_t, std::string>{2, "Link.CustomReturn||none"}));
  EXPECT_EQ(server.Messages().size(), 3u);
  for (const auto& line : log) EXPECT_EQ(line.find("secret99"), std::string::npos) << line;
}

// A lost Return: the request is carried out all the same, and only the next `count` are lost.
TEST_F(Raw, LostRepliesAreCarriedOutButNotSent) {
  ConnectAndCountStores();
  server.LoseReplies("Link.Store", 2);
  for (int32_t id = 1; id <= 3; ++id) Feed(id, ZR_KIND_DATA, Request("Link.Store"));
  server.LoseReplies("Link.Store", 1);
  server.LoseReplies("Link.Store", 0);  // lose none after all
  Feed(4, ZR_KIND_DATA, Request("Link.Store"));
  std::vector<std::string> counts;
  for (const auto& m : Written()) {
    if (m.Kind != ZR_KIND_DATA) continue;
    TZrForm f;
    f.Decode(m.Text);
    counts.push_back(f.GetValue("Count"));
  }
  EXPECT_EQ(stores, 4);
  EXPECT_EQ(counts, (std::vector<std::string>{"3", "4"}));
}

// A repeated Return: the request is carried out once and its Return goes out twice, each copy a
// data frame of its own; only the next `count` are repeated.
TEST_F(Raw, RepeatedRepliesGoOutTwiceInFramesOfTheirOwn) {
  ConnectAndCountStores();
  server.RepeatReplies("Link.Store", 2);
  for (int32_t id = 1; id <= 3; ++id) Feed(id, ZR_KIND_DATA, Request("Link.Store"));
  server.RepeatReplies("Link.Store", 1);
  server.RepeatReplies("Link.Store", 0);  // repeat none after all
  Feed(4, ZR_KIND_DATA, Request("Link.Store"));
  std::vector<std::pair<int32_t, std::string>> replies;
  for (const auto& m : Written()) {
    if (m.Kind != ZR_KIND_DATA) continue;
    TZrForm f;
    f.Decode(m.Text);
    replies.emplace_back(m.Id, f.GetValue("Count"));
  }
  EXPECT_EQ(stores, 4);
  EXPECT_EQ(replies, (std::vector<std::pair<int32_t, std::string>>{
                         {1, "1"}, {2, "1"}, {3, "2"}, {4, "2"}, {5, "3"}, {6, "4"}}));
}

TEST_F(Raw, ConnectionsThatBreakTheRulesAreCut) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"data before the handshake", ZrEncodeFrame(1, ZR_KIND_DATA, "x")},
      {"oversize Length", ccserver::Server::OversizeFrame()},
      {"negative Length", ccserver::Server::NegativeLengthFrame()},
  };
  for (const auto& c : cases) {
    cut = false;
    conn = server.Attach([](const std::string&) {}, [this] { cut = true; });
    server.OnBytes(conn, c.bytes.data(), c.bytes.size());
    EXPECT_TRUE(cut) << c.what;
  }
}

TEST_F(Raw, ResumeWithUnknownKeyIsRefusedAndKnownKeyResendsUnacknowledged) {
  Feed(0, ZR_KIND_RESUME, "no-such-key");
  auto w = Written();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Kind, ZR_KIND_CLOSE);

  conn = server.Attach([this](const std::string& b) { out.Append(b.data(), b.size()); }, [] {});
  Feed(0, ZR_KIND_CONNECT, "");
  const std::string key = Written()[0].Text;
  server.PushData("one");
  server.PushData("two");
  Feed(1, ZR_KIND_ACK, "");
  Written();
  conn = server.Attach([this](const std::string& b) { out.Append(b.data(), b.size()); }, [] {});
  Feed(0, ZR_KIND_RESUME, key);
  w = Written();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].Kind, ZR_KIND_HANDSHAKE);
  EXPECT_EQ(w[1].Id, 2);
  EXPECT_EQ(w[1].Text, "two");
  EXPECT_EQ(server.ClientAcks(), std::vector<int32_t>{1});
}

TEST(CcServerText, GbkIsShownAsUtf8AndPasswordsMasked) {
  EXPECT_EQ(ccserver::AnsiForDisplay("ab\xD6\xD0\xCE\xC4"), "ab\xE4\xB8\xAD\xE6\x96\x87");
  EXPECT_EQ(ccserver::AnsiForDisplay("\xFF\r"), "\\xFF\\x0D");
  ccserver::Message f;
  f.SetValue("ExtCode", "8001");
  f.SetValue("ExtPassWD", "1234");
  f.SetValue("password", "abcd");
  EXPECT_EQ(ccserver::DescribeForm(f), "ExtCode=8001 ExtPassWD=*** password=***");
}

// The server's own codec against the client's: written apart, they must read and write the same
// bytes the same way.
TEST(CcServerCodec, AgreesWithTheClientOnMessagesAndFrames) {
  const std::string cases[] = {
      "<11,15><7,4>\rMessageNameLink.Ext_AssignExtCode8001",
      "\r",
      "no CR at all",
      "<2,1><2,1>\rabXaBY",  // a repeated name keeps its place and the last value
      "<3,x>\rabc",          // not a number: nothing
      "<0,5>\rhello",        // an empty name: nothing
      "<1,2><1,9>\rabcde",   // a body shorter than announced
      "<1,1>trailing\rab",   // the header stops matching: the pairs so far
      "<1,-5>\rab",          // a negative length takes nothing
      "<1,2147483648>\rab",  // beyond 32 bits
      "<+1,1>\rab",
      "<1,1><1,1>\rA\r<\n,",                      // CR and markup inside values
      "<4,4>\r\xD6\xD0\xCE\xC4\xB9\xFA\xD3\xEF",  // GBK bytes counted as bytes
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    TZrForm client;
    client.Decode(text);
    const ccserver::Message server = ccserver::Message::Decode(text);
    EXPECT_EQ(server.Pairs(), client.Pairs());
    EXPECT_EQ(server.Encode(), client.Encode());
  }

  TZrFrameDecoder clientReader;
  ccserver::FrameReader serverReader(1 << 20);
  std::string stream;
  for (const auto& [id, kind, body] : std::vector<std::tuple<int32_t, int32_t, std::string>>{
           {1, 5, "hello"}, {0, 7, ""}, {-3, 6, std::string(70000, 'z')}}) {
    const std::string frame = ccserver::EncodeFrame(id, kind, body);
    EXPECT_EQ(frame, ZrEncodeFrame(id, kind, body));
    stream += frame;
  }
  // Fed a byte at a time, both cut the same frames.
  for (char c : stream) {
    clientReader.Append(&c, 1);
    serverReader.Feed(&c, 1);
    TSocketMessage m;
    ccserver::WireFrame f;
    const bool clientHas = clientReader.Next(m) == TZrFrameDecoder::kFrame;
    const bool serverHas = serverReader.Next(f) == ccserver::FrameReader::kFrame;
    ASSERT_EQ(clientHas, serverHas);
    if (serverHas) {
      EXPECT_EQ(std::make_tuple(f.id, f.kind, f.body), std::make_tuple(m.Id, m.Kind, m.Text));
    }
  }
  ccserver::WireFrame f;
  ccserver::FrameReader small(10);
  const std::string big = ccserver::EncodeFrame(1, 5, std::string(11, 'x'));
  small.Feed(big.data(), 12);
  EXPECT_EQ(small.Next(f), ccserver::FrameReader::kTooLong);
  ccserver::FrameReader bad(10);
  const std::string negative = ccserver::Server::NegativeLengthFrame();
  bad.Feed(negative.data(), negative.size());
  EXPECT_EQ(bad.Next(f), ccserver::FrameReader::kBadLength);
}
