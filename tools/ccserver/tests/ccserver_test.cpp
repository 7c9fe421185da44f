// The simulated server's frame and message layers, driven with raw frames.
#include "ccserver.h"

#include <gtest/gtest.h>

#include <string>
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

  ccserver::Server server;
  TZrFrameDecoder out;
  uint32_t conn = 0;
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
  server.SetHandler("Link.Custom", [](const TZrForm& req, TZrForm& reply) {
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
  TZrForm f;
  f.SetValue("ExtCode", "8001");
  f.SetValue("ExtPassWD", "1234");
  f.SetValue("password", "abcd");
  EXPECT_EQ(ccserver::DescribeForm(f), "ExtCode=8001 ExtPassWD=*** password=***");
}
