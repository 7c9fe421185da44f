// The kernel's IPv4 route file as the address tables read it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "NetUtil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two of the three entries share the name eth0, so the parser and the tables meet an interface
  // with two addresses.
  static const std::vector<vexa::net::IfAddr> addrs = {{"lo", 0x0100007Fu, 0x000000FFu},
                                                       {"eth0", 0x0A01A8C0u, 0x00FFFFFFu},
                                                       {"eth0", 0x0500000Au, 0x000000FFu}};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto routes = vexa::net::ParseRouteFile(text, addrs);
  const auto ifs = vexa::net::MakeIfTable(addrs);
  // No parsed route may have 0x0100007F as its gateway, and every route's address is also looked
  // up with ChooseLocalAddr.
  for (const sIpEntry& r : routes) {
    if (r.gateway == 0x0100007Fu) __builtin_trap();
    vexa::net::ChooseLocalAddr(ifs, routes, r.addr);
  }
  return 0;
}
