#include "sim_rtm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace linksim;

namespace {

// A plain multicast receiver on the loopback interface; the frame ids it reads.
class Listener {
 public:
  Listener(const char* group, uint16_t* port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    ip_mreq m{};
    ::inet_pton(AF_INET, group, &m.imr_multiaddr);
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  }
  ~Listener() { ::close(fd_); }
  std::vector<int32_t> Ids(size_t want) {
    std::vector<int32_t> ids;
    pollfd p{fd_, POLLIN, 0};
    while (ids.size() < want && ::poll(&p, 1, 2000) > 0) {
      uint8_t buf[2048];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 24) break;
      int32_t id;
      std::memcpy(&id, buf, 4);
      ids.push_back(id);
    }
    return ids;
  }

 private:
  int fd_ = -1;
};

TEST(SimRtm, VerbsSendLoseReorderAndResend) {
  LinkSimServer server;
  SimControl control(server);
  SimRtmFeed feed(server);
  feed.AddVerbs(control);
  uint16_t port = 0;
  Listener listener("239.255.42.96", &port);
  EXPECT_EQ("no stream: rtm-group first", control.Execute("rtm-sync"));
  EXPECT_EQ(0u, control.Execute("rtm-group 239.255.42.96 " + std::to_string(port)).rfind("stream ", 0));
  EXPECT_EQ("ok", control.Execute("rtm-lose 17"));
  EXPECT_EQ("frame 16", control.Execute("rtm-send 2 1 7 40"));
  EXPECT_EQ("frame 17", control.Execute("rtm-send 2 2 7 40"));
  EXPECT_EQ("frames 18 to 21", control.Execute("rtm-burst 4 shuffle"));
  std::vector<int32_t> ids = listener.Ids(5);
  ASSERT_EQ(5u, ids.size());
  EXPECT_EQ(16, ids[0]);
  EXPECT_NE((std::vector<int32_t>{16, 18, 19, 20, 21}), ids);  // shuffled
  SimRecord request;
  request.code = kSimReqMcPacket;
  request.params = {SimParam::Int(0, port), SimParam::Int(1, 17)};
  EXPECT_TRUE(feed.Answer(request));
  EXPECT_EQ(std::vector<int32_t>{17}, listener.Ids(1));
  EXPECT_FALSE(feed.Answer(SimRecord{}));
}

}  // namespace
