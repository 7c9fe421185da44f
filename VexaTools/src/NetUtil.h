// IPv4 socket and address helpers, and the choice of the local address towards a destination from
// the interface and route tables. Addresses and ports are in network byte order throughout.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;
constexpr int32_t SOCKET_ERROR = -1;
using SOCKADDR_IN = sockaddr_in;  // the 16-byte IPv4 socket address
static_assert(sizeof(SOCKADDR_IN) == 16);

// One row of the interface table or of the route table.
struct sIpEntry {
  uint32_t addr;  // interface address, or route destination
  uint32_t mask;
  uint32_t gateway;  // next hop of a route; 0 for an interface
  uint32_t metric;   // first metric of a route; 0 for an interface
  char text[40];     // interface address as dotted text; empty for a route
};

// A set of at most 64 sockets with a count, as the select-style calls take it.
constexpr uint32_t kNetFdSetSize = 64;
struct sNetFdSet {
  uint32_t fd_count;
  SOCKET fd_array[kNetFdSetSize];
};

// Start and end. NetStartup builds the tables on its first call only.
void NetStartup();
void NetRefreshTables();
void NetCleanup();

// Age after which a table lookup rebuilds the tables first, in ms; 0 (the default) builds them
// once at start-up. The softphone core sets 30000.
void NetSetTableMaxAge(uint32_t ms);
uint32_t NetGetTableMaxAge();

// Sockets: each returns what the system call returns (-1 on failure, the reason in
// NetGetLastError). Sends never raise SIGPIPE.
SOCKET NetTcpSocket();
SOCKET NetUdpSocket();
bool NetIsValidSocket(SOCKET s);
int32_t NetCloseSocket(SOCKET s);
int32_t NetConnect(SOCKET s, const SOCKADDR_IN* addr);
int32_t NetBind(SOCKET s, const SOCKADDR_IN* addr);
int32_t NetListen(SOCKET s, int32_t backlog);
SOCKET NetAccept(SOCKET s, SOCKADDR_IN* addr);
int32_t NetSend(SOCKET s, const char* buf, int32_t len, int32_t flags);
// A datagram longer than `len` is dropped and the receive fails with EMSGSIZE.
int32_t NetRecv(SOCKET s, char* buf, int32_t len, int32_t flags);
int32_t NetSendTo(SOCKET s, const char* buf, int32_t len, int32_t flags, const SOCKADDR_IN* addr);
// A datagram longer than `len` is dropped and the receive fails with EMSGSIZE.
int32_t NetRecvFrom(SOCKET s, char* buf, int32_t len, int32_t flags, SOCKADDR_IN* addr);
int32_t NetGetLastError();
int32_t NetGetPeerName(SOCKET s, SOCKADDR_IN* addr);
// TCP keep-alive with the idle time and probe interval in ms (rounded up to whole seconds, at
// least 1). 0 on success, -1 on failure.
int32_t NetSetKeepAlive(SOCKET s, uint32_t timeMs, uint32_t intervalMs);
// Waits until a socket of the sets is ready; the sets are left holding the ready sockets only.
// 0xFFFFFFFF waits without limit. Returns 0 when a socket is ready, 1 on time-out, -1 on error.
int32_t NetSelect(int32_t ignored, sNetFdSet* readSet, sNetFdSet* writeSet, sNetFdSet* exceptSet,
                  uint32_t timeoutMs);
void NetFdZero(sNetFdSet* set);
void NetFdSet(SOCKET s, sNetFdSet* set);
void NetFdClr(SOCKET s, sNetFdSet* set);
bool NetFdIsSet(SOCKET s, const sNetFdSet* set);

// Addresses.
void NetInitSockAddr(SOCKADDR_IN* addr);
void NetZeroSockAddr(SOCKADDR_IN* addr);
uint32_t NetGetAddr(const SOCKADDR_IN* addr);
void NetSetAddr(SOCKADDR_IN* addr, uint32_t ip);
uint16_t NetGetPort(const SOCKADDR_IN* addr);
void NetSetPort(SOCKADDR_IN* addr, uint16_t port);
uint16_t NetHtons(uint16_t v);
uint16_t NetNtohs(uint16_t v);
uint32_t NetHtonl(uint32_t v);
uint32_t NetNtohl(uint32_t v);
uint32_t NetSwapBytes(uint32_t v);
// Writes the dotted form into `buf` (at least 16 bytes) and returns `buf`.
char* NetAddrToStr(uint32_t addr, char* buf);
std::string NetAddrToString(uint32_t addr);
// "" gives 0xFFFFFFFF; a dotted address converts directly; a name gives its first address or
// 0xFFFFFFFF.
uint32_t NetResolve(const char* host);
// The first address of a host name; 0 when the lookup fails.
uint32_t NetGetHostAddr(const char* host);
// The host's first address as dotted text, worked out once. When the host name resolves to
// loopback only, the first non-loopback interface address.
const char* NetGetLocalIpStr();
uint32_t NetGetLoopbackAddr();
bool NetIsLocalAddr(uint32_t addr);
uint32_t NetGetLocalAddrFor(uint32_t dest);
uint32_t NetGetLocalMaskFor(uint32_t addr);
// The dotted local address towards `host`, as a copy (the tables may be rebuilt at any time).
std::string NetGetLocalIpStrFor(const char* host);
bool NetIsAddrInRange(uint32_t addr, uint32_t from, uint32_t to);
void NetGetLocalIpList(std::vector<sIpEntry>& out);

namespace vexa::net {

// One IPv4 address of a named interface, as the system lists it.
struct IfAddr {
  std::string name;
  uint32_t addr;
  uint32_t mask;
};

// The route choice without the tables' lock: the address of the first interface row whose subnet
// holds the best route's gateway (or `dest` when no route matches), 0 when none does.
uint32_t ChooseLocalAddr(const std::vector<sIpEntry>& ifTable, const std::vector<sIpEntry>& routeTable,
                         uint32_t dest);
// Interface rows from the system's address list: address and mask both not 0, in list order.
std::vector<sIpEntry> MakeIfTable(const std::vector<IfAddr>& addrs);
// Route rows from the text of the kernel's IPv4 route file. A route with next hop 0 (on-link)
// gets the address of its interface that holds the destination (else the interface's first
// address, else the destination itself) as next hop; routes through 127.0.0.1, routes that are
// down and reject routes are left out.
std::vector<sIpEntry> ParseRouteFile(std::string_view text, const std::vector<IfAddr>& addrs);

// Where the tables come from; the default reads the system. Tests install fixture tables.
// A source returns false when the interface list could not be read.
using TableSource = std::function<bool(std::vector<sIpEntry>& ifTable, std::vector<sIpEntry>& routeTable)>;
void SetTableSource(TableSource source);
bool ReadSystemTables(std::vector<sIpEntry>& ifTable, std::vector<sIpEntry>& routeTable);

}  // namespace vexa::net
