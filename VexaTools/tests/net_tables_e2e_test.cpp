// The tables read from this machine against what iproute2 shows; depends on the host's network.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "NetUtil.h"

namespace {

struct IpRoute {
  uint32_t dest = 0, mask = 0, gateway = 0, metric = 0;
  std::string dev;
};

// Runs iproute2 and parses each line of the main IPv4 table into dest, mask, next hop, device and
// metric. It returns false if the command cannot start, exits non-zero or prints nothing, so the
// test skips.
bool ReadIpRoutes(std::vector<IpRoute>* out) {
  FILE* p = ::popen("ip -4 route show table main 2>/dev/null", "r");
  if (!p) return false;
  char line[512];
  bool any = false;
  while (std::fgets(line, sizeof line, p)) {
    any = true;
    std::istringstream in(line);
    std::string word;
    in >> word;
    // Rows of these types are left out, so the size and order check below assumes ReadSystemTables
    // leaves them out too and keeps the remaining rows in the order ip prints them.
    if (word == "unreachable" || word == "prohibit" || word == "blackhole" || word == "throw") continue;
    IpRoute r;
    if (word != "default") {
      const size_t slash = word.find('/');
      const int bits = slash == std::string::npos ? 32 : std::stoi(word.substr(slash + 1));
      r.dest = ::inet_addr(word.substr(0, slash).c_str());
      // Shifting a 32-bit value by 32 is undefined, so /0 is special-cased. For /24 the shift
      // gives 0xFFFFFF00, and htonl puts it in the same stored order that inet_addr uses for dest.
      r.mask = bits == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - bits));
    }
    while (in >> word) {
      std::string arg;
      if (word == "via" && in >> arg) r.gateway = ::inet_addr(arg.c_str());
      if (word == "dev" && in >> arg) r.dev = arg;
      if (word == "metric" && in >> arg) r.metric = static_cast<uint32_t>(std::stoul(arg));
    }
    out->push_back(r);
  }
  return ::pclose(p) == 0 && any;
}

TEST(SystemTables, RoutesMatchIpRouteAndInterfacesAreListed) {
  std::vector<IpRoute> expected;
  if (!ReadIpRoutes(&expected)) GTEST_SKIP() << "iproute2 not usable here";
  std::vector<sIpEntry> ifs, routes;
  ASSERT_TRUE(vexa::net::ReadSystemTables(ifs, routes));
  ASSERT_FALSE(ifs.empty());
  ASSERT_EQ(routes.size(), expected.size());
  for (size_t i = 0; i < routes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(routes[i].addr, expected[i].dest);
    EXPECT_EQ(routes[i].mask, expected[i].mask);
    EXPECT_EQ(routes[i].metric, expected[i].metric);
    // With no "via", the table's next hop must be one of the host's interface addresses or the
    // destination itself.
    if (expected[i].gateway != 0) {
      EXPECT_EQ(routes[i].gateway, expected[i].gateway);
    } else {
      // On-link: the next hop is one of our interface addresses.
      bool local = false;
      for (const sIpEntry& e : ifs) local = local || e.addr == routes[i].gateway;
      EXPECT_TRUE(local || routes[i].gateway == routes[i].addr);
    }
  }
}

}  // namespace
