// The link simulator as a program, serving the project's own link client over multicast: the
// client asks for the multicast address as a session does, joins the streams it names and takes
// what a person sends from the control port, a lost frame included.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "casocket.h"
#include "link_packet.h"
#include "platform/win/clock.h"
#include "platform/win/types.h"
#include "standin_process.h"
#include "test_ports.h"
#include "udp_socket.h"
#include "vexa_link.h"

namespace {

using namespace standintest;
using namespace vexacom;

constexpr int32_t kGetSysConfig = 1027;
constexpr int32_t kMulticastMask = 4096;

// A UDP port from which the next two are free as well.
uint16_t FreeUdpPorts() { return vxtest::ReservePorts(3); }

// Sends a command line to the control port and returns its reply (without the empty line).
std::string Command(int fd, const std::string& line) {
  std::string reply;
  if (!SendAll(fd, line + "\n") || !ReadUntil(fd, "\n\n", &reply)) return "(no reply)";
  return reply.substr(0, reply.size() - 2);
}

class LinkClient {
 public:
  explicit LinkClient(uint16_t port) {
    socket_ = std::make_unique<CASocket>(5000);
    EXPECT_EQ(socket_->Create(2, ("127.0.0.1:" + std::to_string(port)).c_str(), CASocket::kModeClient), 0);
    EXPECT_EQ(socket_->Open(), 0);
    link_ = std::make_unique<CVexaLink>(65535, 65535, 256);
    EXPECT_EQ(link_->Start(socket_.get()), 0);
  }
  ~LinkClient() {
    link_.reset();
    socket_.reset();
  }
  CVexaLink& Link() { return *link_; }

  // The multicast address as GET_SYSCONFIG of mask 4096 answers it: {1 int32 4096, 2 block
  // {int32, int32 size, the record}}.
  bool AskMulticastAddress(MulticastAddressRecord* record) {
    CLinkParamList params;
    params.AddInt(0, kMulticastMask);
    if (link_->Send(1, 100, kGetSysConfig, &params) != 0) return false;
    if (link_->ResponseSemaphore().Wait(10000) != WAIT_OBJECT_0) return false;
    int32_t location = 0, result = -1;
    CLinkParamList reply;
    if (link_->GetResponse(1, kGetSysConfig, &location, &result, &reply, 20) != 0 || result != 0) return false;
    reply.Rewind();
    int32_t id, type, size;
    const uint8_t* data;
    bool maskSeen = false;
    while (reply.Next(&id, &type, &size, &data) == 0) {
      if (id == 1 && size == 4) maskSeen = std::memcmp(data, &kMulticastMask, 4) == 0;
      if (id == 2 && type == 5 && size >= 8 + static_cast<int32_t>(sizeof *record))
        std::memcpy(record, data + 8, sizeof *record);
    }
    return maskSeen;
  }
  // The sequence id of the next real-time-monitor event within 10 s, or -1.
  int32_t NextRtmEvent() {
    if (link_->EventSemaphore().Wait(10000) != WAIT_OBJECT_0) return -1;
    int32_t location = 0, sequence = -1, code = 0;
    CLinkParamList params;
    if (link_->GetEvent(&location, &sequence, &code, &params) != 0 || code != 5016) return -1;
    return sequence;
  }

 private:
  std::unique_ptr<CASocket> socket_;
  std::unique_ptr<CVexaLink> link_;
};

TEST(Standins, LinkSimulatorMulticastsToItsClients) {
  const uint16_t rtmPort = FreeUdpPorts();
  ASSERT_NE(rtmPort, 0);
  Standin sim({LINKSIM, "--port", "0", "--control-port", "0", "--rtm-group", "239.255.42.94:" + std::to_string(rtmPort)});
  const uint16_t port = sim.PortAfter("listening on");
  const uint16_t control = sim.PortAfter("commands on");
  ASSERT_NE(port, 0);
  ASSERT_NE(control, 0);

  LinkClient client(port);
  MulticastAddressRecord address{};
  ASSERT_TRUE(client.AskMulticastAddress(&address));
  EXPECT_EQ(address.nWorkgroupPort, rtmPort);
  EXPECT_EQ(address.nWorkgroupQueuePort, rtmPort + 1);
  EXPECT_EQ(address.nAgentPort, rtmPort + 2);
  EXPECT_STREQ(address.szGroup, "239.255.42.94");
  EXPECT_EQ(std::strlen(address.szGuid), 36u);

  // The receivers as a session starts them: from the loopback interface, the server's data only.
  UdpRtmOptions options;
  options.interfaceAddress = "127.0.0.1";
  options.acceptedSender = htonl(INADDR_LOOPBACK);
  client.Link().SetMulticastAddress(address);
  client.Link().SetUdpOptions(options);
  ASSERT_EQ(client.Link().StartUdpReceivers(), 1);
  const uint64_t deadline = platform::win::DeadlineAfter(10000);
  while (client.Link().JoinedUdpReceivers() < 3 && platform::win::CurrentClock().NowMs() < deadline)
    platform::win::CurrentClock().SleepMs(5);
  ASSERT_EQ(client.Link().JoinedUdpReceivers(), 3);

  const int c = Dial(control);
  ASSERT_GE(c, 0);
  EXPECT_EQ(Command(c, "rtm-send 2 41 7 16"), "frame 16");
  EXPECT_EQ(client.NextRtmEvent(), 41);
  // A frame lost on the way is asked for over the link and sent again, in order.
  EXPECT_EQ(Command(c, "rtm-lose 17"), "ok");
  EXPECT_EQ(Command(c, "rtm-send 2 42 7 16"), "frame 17");
  EXPECT_EQ(Command(c, "rtm-send 2 43 7 16"), "frame 18");
  EXPECT_EQ(client.NextRtmEvent(), 42);
  EXPECT_EQ(client.NextRtmEvent(), 43);
  EXPECT_NE(sim.WaitForLine("command 1132"), "");
  ::close(c);
  EXPECT_EQ(sim.Stop(), 0);
}

}  // namespace
