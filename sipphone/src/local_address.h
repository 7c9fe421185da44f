// The local address the phone binds to when none is set: the source address the kernel's routing
// picks for the SIP server.
#pragma once

#include <string>

namespace qxsipphone {

// The dotted IPv4 source address of the route to `host` (a dotted address or a name, resolved
// for IPv4): a UDP socket connected to host:5060, then read back; nothing is sent. "0.0.0.0"
// when the host cannot be resolved or has no route.
std::string FindLocalAddressForServer(const std::string& host);

}  // namespace qxsipphone
