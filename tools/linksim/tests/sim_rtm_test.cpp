/*
 * Tests the simulated multicast feed through real multicast sockets on the loopback interface.
 * Listener joins a group and reports the first four bytes of each datagram as a frame id. One test
 * drives the rtm verbs through SimControl: the loss of a chosen frame, ordered sends, a shuffled
 * burst and a resend asked for by request. The other checks the system-configuration answer
 * carrying the group and ports, and the sync frames sent on otherwise silent streams.
 */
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
  // On a free port, given back in *port.
  Listener(const char* group, uint16_t* port) : Listener(group, uint16_t{0}) { *port = port_; }
  // Binds the given port on every local address, where 0 lets the system choose one that
  // getsockname then reads back. It then joins the group on the loopback interface.
  Listener(const char* group, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ip_mreq m{};
    ::inet_pton(AF_INET, group, &m.imr_multiaddr);
    m.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
    ::setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
  }
  ~Listener() { ::close(fd_); }
  // Waits up to 2 s for each datagram. It stops once `want` ids are read, on a timeout, or on a
  // datagram shorter than 24 bytes. The id is copied in host byte order from the first four bytes.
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
  uint16_t port_ = 0;
};

// Frame 17 is marked lost before it is sent, so the two sends deliver only 16. The four-frame
// burst goes out shuffled, giving five ids with 16 first and the rest out of order. The feed takes
// the resend request for 17 with no reply record and puts 17 on the wire; it declines an empty
// record.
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
  std::vector<SimRecord> replies;
  EXPECT_TRUE(feed.Answer(request, &replies));
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(std::vector<int32_t>{17}, listener.Ids(1));
  EXPECT_FALSE(feed.Answer(SimRecord{}, &replies));
}

// Clients asking for the multicast address (GET_SYSCONFIG of mask 4096) are told the group, the
// three ports and the stream; each stream is kept alive by sync frames.
TEST(SimRtm, TellsClientsWhereTheStreamsAreAndKeepsThemAlive) {
  // With no group set, the feed declines the query, its address record is all zeros, and a group
  // at base port 65534 is refused with an error text.
  LinkSimServer server;
  SimRtmFeed feed(server, 20);
  SimRecord query;
  query.type = 1;
  query.sequenceId = 3;
  query.code = kSimGetSysConfig;
  query.params = {SimParam::Int(0, kSimMulticastMask)};
  std::vector<SimRecord> replies;
  EXPECT_FALSE(feed.Answer(query, &replies)) << "no group yet: the PBX answers";
  EXPECT_EQ(std::vector<uint8_t>(kSimMulticastRecordSize, 0), feed.AddressRecord());
  EXPECT_NE("", feed.SetGroup("239.255.42.95", 65534));

  uint16_t port = 0;
  Listener workgroup("239.255.42.95", &port);
  Listener queue("239.255.42.95", port + 1);
  ASSERT_EQ("", feed.SetGroup("239.255.42.95", port));
  ASSERT_TRUE(feed.Answer(query, &replies));
  ASSERT_EQ(1u, replies.size());
  const SimRecord& r = replies[0];
  EXPECT_EQ(3, r.sequenceId);
  EXPECT_EQ(0, r.result);
  ASSERT_EQ(2u, r.params.size());
  EXPECT_EQ(kSimMulticastMask, r.params[0].AsInt());
  // The second parameter holds 8 bytes before the address record. The record carries the three
  // consecutive ports as 32-bit words, the dotted group at offset 12 and a 36-character text at
  // offset 32.
  ASSERT_EQ(8 + kSimMulticastRecordSize, r.params[1].data.size());
  const std::vector<uint8_t> record(r.params[1].data.begin() + 8, r.params[1].data.end());
  EXPECT_EQ(feed.AddressRecord(), record);
  int32_t ports[3];
  std::memcpy(ports, record.data(), sizeof ports);
  EXPECT_EQ(port, ports[0]);
  EXPECT_EQ(port + 1, ports[1]);
  EXPECT_EQ(port + 2, ports[2]);
  EXPECT_STREQ("239.255.42.95", reinterpret_cast<const char*>(&record[12]));
  EXPECT_EQ(36u, std::strlen(reinterpret_cast<const char*>(&record[32])));
  // Sync frames (id 1) on the silent streams.
  EXPECT_EQ(std::vector<int32_t>{1}, workgroup.Ids(1));
  EXPECT_EQ(std::vector<int32_t>{1}, queue.Ids(1));
}

}  // namespace
