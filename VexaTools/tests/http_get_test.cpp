/*
 * Tests HttpGet against a local one-connection server, HttpParseResponse and HttpIsDottedIp on
 * tables of texts, and the keywords that HttpInit or NetStartup make and HttpTerm or NetCleanup
 * free. The server keeps the last request header, so tests can compare what was sent. Timeouts are
 * driven by a virtual clock that a loop moves on while HttpGet runs on another thread. Failures
 * return -1, and the tests match the reason in the captured debug output.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "AAssert.h"
#include "HttpGet.h"
#include "NetUtil.h"
#include "platform/win/clock.h"
#include "platform/win/debug_output.h"

namespace {

// Copies by length rather than up to a zero, so a body with zero bytes compares whole.
std::string Text(const CAString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

// A one-connection-at-a-time HTTP server on 127.0.0.1 and a free port. For each connection it
// reads the request header, sends `reply`, and then either closes or (with holdOpen) keeps the
// connection until the client closes it.
class LocalHttpServer {
 public:
  LocalHttpServer(std::string reply, bool holdOpen = false) : reply_(std::move(reply)), holdOpen_(holdOpen) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port, which getsockname reads back below.
    a.sin_port = 0;
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(listen_, 4), 0);
    socklen_t len = sizeof(a);
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LocalHttpServer() {
    ::shutdown(listen_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(listen_);
  }

  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  bool requestSeen() const { return requestSeen_.load(); }
  std::string request() const {
    std::lock_guard<std::mutex> hold(mu_);
    return request_;
  }

 private:
  void Serve() {
    for (;;) {
      const int c = ::accept(listen_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::string req;
      char buf[256];
      // Reads until the blank line that ends the header; a client that closes first leaves
      // whatever had arrived.
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard<std::mutex> hold(mu_);
        request_ = req;
      }
      // Set once a request was read even when the reply is empty, so timeout tests can show that
      // the request reached the server.
      requestSeen_ = true;
      size_t done = 0;
      while (done < reply_.size()) {
        // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE in the test
        // process; any send error ends the reply.
        const ssize_t n = ::send(c, reply_.data() + done, reply_.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      if (holdOpen_) {
        // Draining until the client closes keeps the connection open, so the client sees neither
        // data nor an end and must time out.
        while (::recv(c, buf, sizeof(buf), 0) > 0) {
        }
      }
      ::close(c);
    }
  }

  std::string reply_;
  bool holdOpen_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> requestSeen_{false};
  mutable std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

// Every test here runs between HttpInit and HttpTerm.
class Http : public testing::Test {
 protected:
  void SetUp() override { HttpInit(); }
  void TearDown() override { HttpTerm(); }
};

std::string Url(const char* path) { return std::string("http://127.0.0.1/") + path; }

TEST_F(Http, FetchesABodyAndSendsTheRequestAsWritten) {
  LocalHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  CAString out;
  // The port is passed apart from the URL, and the request carries only a Host header.
  EXPECT_EQ(HttpGet(Url("dir/file.txt").c_str(), out, 1000, server.port()), 0);
  EXPECT_EQ(Text(out), "hello");
  EXPECT_EQ(server.request(), "GET /dir/file.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Leading blanks and the upper-case scheme are accepted as well.
  out = "";
  EXPECT_EQ(HttpGet(("  HTTP://127.0.0.1/x"), out, 1000, server.port()), 0);
  EXPECT_EQ(Text(out), "hello");
  EXPECT_EQ(server.request(), "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
}

TEST_F(Http, ABodyOverSeveralReceivesArrivesWhole) {
  std::string body;
  for (int i = 0; i < 3000; ++i) body += static_cast<char>('a' + i % 26);
  body[1700] = '\0';  // bytes, not text: nothing after a zero is lost
  const std::string header = "HTTP/1.1 200 OK\r\nServer: t\r\nContent-Length: 3000\r\n\r\n";
  LocalHttpServer server(header + body);
  CAString out;
  // The limit equals the header plus the 3000 body bytes, so a total exactly at the limit is
  // accepted.
  EXPECT_EQ(HttpGet(Url("big").c_str(), out, static_cast<uint32_t>(header.size() + 3000), server.port()), 0);
  EXPECT_EQ(Text(out), body);
}

TEST_F(Http, RefusedResponses) {
  struct Case {
    const char* name;
    std::string reply;
    uint32_t maxLen;
    const char* message;
  } cases[] = {
      {"status other than 200", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 1000,
       "Err! Http RspCode=404"},
      {"no Content-Length", "HTTP/1.1 200 OK\r\nServer: t\r\n\r\nhello", 1000, "Err! Parse HTTP failed!"},
      {"not HTTP/1.1", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello", 1000, "Invalid Http Rsp.."},
      {"header and body above the limit", "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\nhello", 1000,
       "Err! file too large .. TotalLen=5041,MaxLen=1000"},
      {"length beyond any string", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 0xFFFFFFFFu,
       "Err! file too large .. TotalLen=2147483695,MaxLen=4294967295"},
      {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\nabc", 1000,
       "Err! Parse HTTP failed!"},
      {"connection closed before the body is complete",
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 1000, "Err! Rec Content.."},
      {"connection closed without a reply", "", 1000, "Err! Recv HTTP resp failed!"},
  };
  // TotalLen is the header plus Content-Length: 41 + 5000 = 5041. 99999999999 saturates to
  // 2147483647, and its 48 header bytes make 2147483695. A new server for each case keeps one
  // case's connection from touching the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalHttpServer server(c.reply);
    platform::win::DebugOutputCapture log;
    CAString out;
    EXPECT_EQ(HttpGet(Url("f").c_str(), out, c.maxLen, server.port()), -1);
    EXPECT_TRUE(log.Contains(c.message)) << log.Text();
  }
}

TEST_F(Http, UrlsOfAnotherFormAreRefusedWithoutTraffic) {
  LocalHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  // "HTTP" and "http" are accepted but "Http" is not. A missing path, an empty host, a missing
  // scheme, and empty or blank text are also refused.
  const char* urls[] = {
      "ftp://127.0.0.1/x", "Http://127.0.0.1/x", "http://127.0.0.1", "http:///x", "127.0.0.1/x", "", "   "};
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    CAString out;
    EXPECT_EQ(HttpGet(url, out, 1000, server.port()), -1);
  }
  CAString out;
  EXPECT_EQ(HttpGet(nullptr, out, 1000, server.port()), -1);
  // None of the refused URLs opened a connection.
  EXPECT_EQ(server.connections(), 0);
}

// Runs HttpGet on its own thread under a virtual clock, moving the clock on until it returns.
int32_t GetWithVirtualClock(const std::string& url, CAString& out, uint16_t port) {
  platform::win::VirtualClock clock;
  platform::win::ScopedClock use(&clock);
  std::atomic<bool> done{false};
  int32_t rc = 0;
  std::thread t([&] {
    rc = HttpGet(url.c_str(), out, 1000, port);
    done = true;
  });
  const uint64_t start = clock.NowMs();
  while (!done.load()) {
    // Each 2 ms of real time moves the clock 50 ms, so HttpGet's receive wait runs out quickly in
    // real time.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    clock.Advance(50);
  }
  t.join();
  // At least kHttpRecvWaitMs of virtual time passed, so the return came from the wait running out
  // and not earlier.
  EXPECT_GE(clock.NowMs() - start, kHttpRecvWaitMs);
  return rc;
}

TEST_F(Http, AServerThatDoesNotAnswerTimesOut) {
  // The server reads the request, sends nothing and holds the connection.
  LocalHttpServer server("", /*holdOpen=*/true);
  platform::win::DebugOutputCapture log;
  CAString out;
  EXPECT_EQ(GetWithVirtualClock(Url("slow"), out, server.port()), -1);
  EXPECT_TRUE(server.requestSeen());
  EXPECT_TRUE(log.Contains("Err! Recv HTTP resp time out!")) << log.Text();
}

TEST_F(Http, ABodyThatStopsHalfWayTimesOut) {
  // Only 10 of the 100 announced body bytes arrive, so the second wait, for the body, runs out.
  LocalHttpServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", /*holdOpen=*/true);
  platform::win::DebugOutputCapture log;
  CAString out;
  EXPECT_EQ(GetWithVirtualClock(Url("half"), out, server.port()), -1);
  EXPECT_TRUE(log.Contains("Err! Recv HTTP resp time out2!")) << log.Text();
}

TEST_F(Http, ParseResponseTable) {
  struct Case {
    const char* name;
    const char* text;
    int32_t result;
    int32_t code;
    int32_t length;
    const char* body;  // null: no body position
  } cases[] = {
      {"Content-Length last", "HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 5\r\n\r\nhello", 0, 200, 5,
       "hello"},
      {"blanks before the code and the length", "HTTP/1.1   200 OK\r\nContent-Length:    12\r\n\r\n", 0, 200,
       12, ""},
      {"no Content-Length", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\nhello", 0, 200, 0, nullptr},
      {"Content-Length in lower case is not it", "HTTP/1.1 200 OK\r\ncontent-length: 5\r\n\r\nhello", 0, 200,
       0, nullptr},
      {"Content-Length ends the text", "HTTP/1.1 200 OK\r\nContent-Length: 5", 0, 200, 5, nullptr},
      {"header not finished", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", 0, 200, 5, nullptr},
      {"length saturates", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n", 0, 200, INT32_MAX, ""},
      {"404", "HTTP/1.1 404 Not Found\r\n\r\n", -1, 404, 0, nullptr},
      {"no code", "HTTP/1.1", -1, 0, 0, nullptr},
      {"lower-case version", "http/1.1 200 OK\r\n\r\n", -1, 0, 0, nullptr},
      {"empty", "", -1, 0, 0, nullptr},
  };
  // The header must end in a blank line before a body position is set, so "ends the text" and "not
  // finished" keep a length but have no body. A 404 returns -1 yet still reports its code.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Prefilled with 7, 7, "x" so the table shows that the parse sets every field, including 0 and
    // null when a part is absent.
    sHttpRsp rsp{7, 7, "x"};
    EXPECT_EQ(HttpParseResponse(c.text, &rsp), c.result);
    EXPECT_EQ(rsp.code, c.code);
    EXPECT_EQ(rsp.length, c.length);
    if (c.body == nullptr) {
      EXPECT_EQ(rsp.body, nullptr);
    } else {
      ASSERT_NE(rsp.body, nullptr);
      EXPECT_STREQ(rsp.body, c.body);
    }
  }
  sHttpRsp rsp;
  EXPECT_EQ(HttpParseResponse(nullptr, &rsp), -1);
}

TEST(HttpKeywords, MadeByTheNetworkStartUpAndFreedByItsCleanUp) {
  const char* ok = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx";
  sHttpRsp rsp;
  {
    vexa::AssertCapture asserts;
    NetStartup();
    // The network start-up already made the keywords.
    HttpInit();  // a second set-up does nothing
    EXPECT_EQ(HttpParseResponse(ok, &rsp), 0);
    EXPECT_EQ(asserts.Count(), 0u);
    NetCleanup();
    HttpTerm();
  }
  // Used without them, the reader still works and reports the slip.
  vexa::AssertCapture asserts;
  EXPECT_EQ(HttpParseResponse(ok, &rsp), 0);
  // Without any set-up the parse still succeeds and raises exactly one assertion.
  EXPECT_EQ(asserts.Asserts(), 1u);
}

TEST(HttpIsDottedIp, Table) {
  struct Case {
    const char* text;
    bool result;
  } cases[] = {
      {"192.168.1.10", true},      {"1.0.0.1", true},
      {"254.254.254.254", true},   {"0.1.1.1", false},
      {"1.1.1.0", false},          {"1.255.1.1", false},
      {"1.1.1.255", false},        {"1.2.3", false},
      {"1.2.3.4.5", false},        {"1..3.4", false},
      {"1.2.3.4 ", false},         {"a.b.c.d", false},
      {"1.2.3.1234", false},       {"", false},
      {"001.002.003.004", true},   {"100.100.100.1001", false},
      {"100.100.100.100x", false}, {"1.2.3.4\0.5", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HttpIsDottedIp(c.text), c.result);
  }
  EXPECT_FALSE(HttpIsDottedIp(nullptr));
}

// A reader parsing while another thread ends and restarts the helper keeps the words it took.
TEST(HttpKeywords, AReaderKeepsTheWordsWhileTheyAreFreed) {
  vexa::AssertCapture asserts;  // a parse that finds no words at all asserts; that is fine here
  const char* ok = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  HttpInit();
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop.load()) {
      sHttpRsp rsp;
      HttpParseResponse(ok, &rsp);
    }
  });
  // The test has no expectations, so only a crash or a checker's report fails it. The many cycles
  // give the reader many chances to parse during a free.
  for (int i = 0; i < 20000; ++i) {
    HttpTerm();
    HttpInit();
  }
  stop = true;
  reader.join();
  // Balances the HttpInit left by the last loop pass.
  HttpTerm();
}

}  // namespace
