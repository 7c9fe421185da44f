// The control over real loopback sockets on the real clock, against the stand-ins running on a
// thread of their own, with Config.ini's TimeOut at 1 second.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "acd_server.h"
#include "debug_log.h"
#include "platform/com/object.h"
#include "platform/ui/test_container.h"
#include "qxocx.h"
#include "qxocx_rig.h"
#include "recording_peers.h"
#include "temp_registry.h"
#include "test_ports.h"

namespace qxocx::testing {
namespace {

class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetModuleFolderForTests(folder_.path());
    std::ofstream(folder_.path() + "/Config.ini") << "[Agent]\nTimeOut=1\n";
    // The port property holds 16-bit numbers: a port below 32768.
    const uint16_t port = vxtest::ReservePortBelow(32768);
    ASSERT_NE(port, 0);
    peers_.Call([this, port] {
      acd_ = std::make_unique<acdpeers::AcdServer>(acdpeers::AcdServer::Options{"127.0.0.1", port});
      if (!acd_->Start()) acd_.reset();
      client_ =
          std::make_unique<acdpeers::RecordingClient>(acdpeers::RecordingClient::Options{"127.0.0.1", 0});
      if (!client_->Start()) client_.reset();
    });
    ASSERT_TRUE(acd_ && client_);
    peers_.Call([this] { acdPort_ = acd_->Port(), clientPort_ = client_->Port(); });
    ::setenv("VX_QXOCX_REC_CLIENT_PORT", std::to_string(clientPort_).c_str(), 1);
    ui::TestContainer::Options options;
    options.virtualTime = false;
    box_ = std::make_unique<ui::TestContainer>(options);
    ASSERT_EQ(
        box_->RegisterClass("QXOCXPRJ.QXOCX", CLSID_QXOCX,
                            [](REFIID iid, void** out) { return com::CreateInstance<CQxocx>(iid, out); }),
        S_OK);
    ASSERT_EQ(box_->Create("QXOCXPRJ.QXOCX", &ctl_), S_OK);
    Put("ACDServer", com::Variant::FromUtf8("127.0.0.1"));
    Put("ACDServerPort", com::Variant(static_cast<int16_t>(acdPort_)));
    Put("Extension", com::Variant::FromUtf8("801"));
  }
  void TearDown() override {
    if (ctl_) box_->Release(ctl_.Get());
    ctl_ = nullptr;
    box_.reset();
    peers_.Call([this] {
      acd_.reset();
      client_.reset();
    });
    ::unsetenv("VX_QXOCX_REC_CLIENT_PORT");
    SetModuleFolderForTests("");
  }

  void Put(std::string_view name, const com::Variant& v) { ASSERT_EQ(box_->Put(ctl_.Get(), name, v), S_OK); }
  int16_t Short(std::string_view name, const std::vector<com::Variant>& args = {}) {
    com::Variant r;
    EXPECT_EQ(box_->Invoke(ctl_.Get(), name, args, &r), S_OK) << box_->LastError();
    return r.Get().iVal;
  }
  std::string Text(std::string_view name) {
    com::Variant r;
    EXPECT_EQ(box_->Invoke(ctl_.Get(), name, {}, &r), S_OK);
    return r.Utf8();
  }
  template <class F>
  auto OnPeers(F f) {
    decltype(f()) out{};
    peers_.Call([&] { out = f(); });
    return out;
  }
  bool Eventually(const std::function<bool()>& done) { return box_->RunUntil(done, 5000); }

  TempFolder folder_;
  vxtest::TempRegistry registry_;
  acdpeers::LoopThread peers_;
  std::unique_ptr<acdpeers::AcdServer> acd_;
  std::unique_ptr<acdpeers::RecordingClient> client_;
  uint16_t acdPort_ = 0;
  uint16_t clientPort_ = 0;
  std::unique_ptr<ui::TestContainer> box_;
  com::ComPtr<IDispatch> ctl_;
};

TEST_F(LoopbackTest, ConnectOperateAndReadSplitAndJoinedLines) {
  ASSERT_EQ(Short("Connect"), 1);
  ASSERT_TRUE(Eventually([&] { return OnPeers([&] { return acd_->Texts().size(); }) == 2; }));
  EXPECT_EQ(OnPeers([&] { return acd_->Texts(); }), (std::vector<std::string>{"0000801", "02073.0.18"}));
  ASSERT_TRUE(Eventually(
      [&] { return OnPeers([&] { return client_->Texts(); }) == std::vector<std::string>{"004801,"}; }));

  EXPECT_EQ(Short("Dial", {com::Variant::FromUtf8("8002")}), 1);
  peers_.Call([&] { acd_->SetCallResult("0007", "3"); });
  EXPECT_EQ(Short("Dial", {com::Variant::FromUtf8("8002")}), -1);

  // A caller's name cut inside a Chinese character, then two lines in one write.
  peers_.Call([&] { acd_->PushSplit("0001张三", {5}, 30); });
  ASSERT_TRUE(Eventually([&] { return box_->EventsNamed("callerStateChanged").size() == 1; }));
  EXPECT_EQ(Text("CallerID"), "张三");
  // The call start reaches the recording client, whose reply comes in two pieces.
  peers_.Call([&] {
    client_->SetReply(acdpeers::ReplyStyle::kSplit);
    acd_->PushJoined({"00031002", "00006"});
  });
  ASSERT_TRUE(Eventually([&] { return box_->EventsNamed("RecordSuccessed").size() == 1; }));
  EXPECT_EQ(box_->EventsNamed("calledStateChanged").size(), 1u);
  EXPECT_EQ(box_->EventsNamed("lineStateChanged").size(), 1u);
  EXPECT_EQ(box_->EventsNamed("RecordSuccessed")[0].args.at(0).Utf8(), Text("AppID"));
}

TEST_F(LoopbackTest, AConnectNobodyAnswersGivesUpAfterTheConfiguredSecond) {
  peers_.Call([&] { acd_->SetAnswerConnects(false); });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Short("Connect"), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(4));
  peers_.Call([&] { acd_->SetAnswerConnects(true); });
  EXPECT_EQ(Short("Connect"), 1);
}

// An ACD server written here on plain sockets: it accepts, sends what it is told, and closes.
class RawServer {
 public:
  RawServer() {
    // The port property holds 16-bit numbers: a port below 32768.
    const uint16_t port = vxtest::ReservePortBelow(32768);
    if (port == 0) return;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0) {
      port_ = port;
      return;
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~RawServer() {
    for (int c : clients_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t Port() const { return port_; }
  // The next connection (the control's connect has been made by then: the kernel accepted it).
  int Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -1;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) clients_.push_back(c);
    return c;
  }
  static bool Send(int c, const std::string& bytes) {
    return ::send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The next line from `c` without its CR LF, when one has come; never waits.
  bool TakeLine(int c, std::string* line) {
    char buf[1024];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT)) > 0) pending_.append(buf, static_cast<size_t>(n));
    const size_t end = pending_.find("\r\n");
    if (end == std::string::npos) return false;
    *line = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    return true;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> clients_;
  std::string pending_;
};

TEST_F(LoopbackTest, AServerThatNeverSendsAByteIsReportedSilent) {
  RawServer silent;
  ASSERT_NE(silent.Port(), 0);
  Put("ACDServerPort", com::Variant(static_cast<int16_t>(silent.Port())));
  ASSERT_EQ(Short("Connect"), 1);
  ASSERT_GE(silent.Accept(), 0);
  EXPECT_EQ(Short("GetServerErrorStatus"), 0);
  // The watch's time is 7.44 s; the link stays up and quiet all along.
  EXPECT_TRUE(box_->RunUntil([&] { return Short("GetServerErrorStatus") == 1; }, 30000));
}

TEST_F(LoopbackTest, ALineNeverJoinsTheBytesOfTwoConnections) {
  RawServer acd;
  ASSERT_NE(acd.Port(), 0);
  Put("ACDServerPort", com::Variant(static_cast<int16_t>(acd.Port())));
  ASSERT_EQ(Short("Connect"), 1);
  const int first = acd.Accept();
  ASSERT_GE(first, 0);
  // A whole line, the start of a caller line, and the server is gone.
  ASSERT_TRUE(RawServer::Send(first, "00137\r\n0001 1390"));
  ::shutdown(first, SHUT_RDWR);
  ASSERT_TRUE(Eventually([&] { return Short("GetServerErrorStatus") == 1; }));
  ASSERT_EQ(Short("Connect"), 1);
  const int second = acd.Accept();
  ASSERT_GE(second, 0);
  ASSERT_TRUE(RawServer::Send(second, "0003999\r\n"));
  ASSERT_TRUE(Eventually([&] { return box_->EventsNamed("calledStateChanged").size() == 1; }));
  EXPECT_EQ(Text("CalledID"), "999");
  EXPECT_EQ(Text("CallerID"), "");
  EXPECT_TRUE(box_->EventsNamed("callerStateChanged").empty());
  // The whole line of the first connection was read.
  EXPECT_EQ(Short("GetQueuerNumber"), 7);
}

// A recording client written here on plain sockets whose confirmation comes garbled: 20 bytes,
// then 16 more. Only the identifier of the recording asked for confirms; the bytes cut into a
// second record name nothing the control asked for.
TEST_F(LoopbackTest, AGarbledRecorderReplyConfirmsOnlyTheRecordingAskedFor) {
  RawServer recorder;
  ASSERT_NE(recorder.Port(), 0);
  ::setenv("VX_QXOCX_REC_CLIENT_PORT", std::to_string(recorder.Port()).c_str(), 1);
  box_->Release(ctl_.Get());
  ctl_ = nullptr;
  ASSERT_EQ(box_->Create("QXOCXPRJ.QXOCX", &ctl_), S_OK);
  Put("ACDServer", com::Variant::FromUtf8("127.0.0.1"));
  Put("ACDServerPort", com::Variant(static_cast<int16_t>(acdPort_)));
  Put("Extension", com::Variant::FromUtf8("801"));
  ASSERT_EQ(Short("Connect"), 1);
  const int c = recorder.Accept();
  ASSERT_GE(c, 0);
  std::string line;
  ASSERT_TRUE(Eventually([&] { return recorder.TakeLine(c, &line); }));
  EXPECT_EQ(line, "004801,");
  peers_.Call([&] { acd_->Push("00006"); });
  ASSERT_TRUE(Eventually([&] { return recorder.TakeLine(c, &line); }));
  const std::string start = line;
  ASSERT_EQ(start.rfind("001801,", 0), 0u) << start;
  const std::string id = start.substr(start.rfind(',') + 1);
  ASSERT_EQ(id.size(), 18u);
  ASSERT_TRUE(RawServer::Send(c, id + "01"));
  box_->RunUntil([] { return false; }, 100);  // two arrivals, as a second write makes them
  ASSERT_TRUE(RawServer::Send(c, "2345678901234567"));
  // A well-formed confirmation after the garbled one: once it is in, all before it was acted on.
  ASSERT_TRUE(RawServer::Send(c, id));
  ASSERT_TRUE(Eventually([&] { return box_->EventsNamed("RecordSuccessed").size() >= 2; }));
  const auto confirmed = box_->EventsNamed("RecordSuccessed");
  ASSERT_EQ(confirmed.size(), 2u);
  for (const auto& e : confirmed) EXPECT_EQ(e.args.at(0).Utf8(), id);
}

}  // namespace
}  // namespace qxocx::testing
