// Treswin.so as its users load it.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "treswin/treswin.h"

namespace {

// Loads the library by path with RTLD_LOCAL, so its functions are reached only through dlsym, as a
// client program would reach them. Each listed TSWN export must resolve, and one real TCP exchange
// is made before dlclose.
TEST(TreswinSo, ExportsTheTswnFunctionsOnlyAndUnloadClosesItsSockets) {
  void* lib = dlopen(TRESWIN_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name :
       {"TSWNCreateHandle", "TSWNCloseHandle", "TSWNWaitConnect", "TSWNConnect",    "TSWNIsConnected",
        "TSWNGetNetInfo",   "TSWNGetDataSize", "TSWNRecvByte",    "TSWNRecvBuffer", "TSWNRecvLine",
        "TSWNSendByte",     "TSWNSendBuffer",  "TSWNSendString",  "TSWNCancel",     "TSWNAddrtoDWORD",
        "TSWNDWORDtoAddr",  "TSWNHtoNL",       "TSWNNtoHL",       "TSWNHtoNS",      "TSWNNtoHS",
        "TSWNGetFreePorts"}) {
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  }
  EXPECT_EQ(dlsym(lib, "_ZN7treswin11SetResolverEPFbPKcPjE"), nullptr);  // internals stay inside

  // A plain listening socket as the peer.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  // Binding to port 0 lets the system pick the port, and getsockname then writes it into
  // a.sin_port so the library can be pointed at it.
  socklen_t len = sizeof(a);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);

  auto create = reinterpret_cast<decltype(&TSWNCreateHandle)>(dlsym(lib, "TSWNCreateHandle"));
  auto connect = reinterpret_cast<decltype(&TSWNConnect)>(dlsym(lib, "TSWNConnect"));
  auto send = reinterpret_cast<decltype(&TSWNSendString)>(dlsym(lib, "TSWNSendString"));
  TSWNHandle h = 0;
  ASSERT_EQ(create(&h, TSWN_TCP), TSWN_OK);
  // The address is loopback as a host-order integer, and the port goes back to host order because
  // the library takes host-order numbers.
  ASSERT_EQ(connect(h, 0x7F000001, ntohs(a.sin_port), 5000), TSWN_OK);
  ASSERT_EQ(send(h, "hi", 5000), TSWN_OK);
  // The accept can come after the send because the connection already waits in the backlog of one
  // and "hi" sits in the peer's receive buffer.
  const int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  char buf[8];
  ASSERT_EQ(::recv(peer, buf, sizeof(buf), 0), 2);

  // Unloading with the handle still open closes its socket: the peer reads the end of stream.
  ASSERT_EQ(dlclose(lib), 0);
  // The 5-second bound makes a socket that stays open fail the test, where a bare recv would block
  // forever.
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(peer, buf, sizeof(buf), 0), 0);
  ::close(peer);
  ::close(listener);
}

}  // namespace
