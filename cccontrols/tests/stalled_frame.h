// The call-centre server stand-in stopping half-way through a frame, for the tests of a close, a
// release or a disconnection at that moment.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "ccserver.h"
#include "return_guard.h"
#include "untZrSocketConst.h"

namespace cctest {

// The first bytes of a data frame that announces `length` body bytes: its header and `body` bytes.
inline std::string FrameStart(int32_t length, size_t body) {
  std::string f = ZrEncodeFrame(7, ZR_KIND_DATA, std::string(body, 'b'));
  ZrPutInt32(reinterpret_cast<uint8_t*>(f.data() + 8), length);
  return f;
}

// Sends the current session an empty data frame with `tail` behind it in the same write, and
// waits until the client acknowledges the frame: the tail is in the client's hands by then. Gives
// the client's connection, 0 when no acknowledgement came within `ms`.
inline uint32_t SendThenStall(ccserver::Server& server, const std::string& tail, uint32_t ms = 10000) {
  static std::atomic<int32_t> nextId{1000000000};  // above anything the server numbers
  const int32_t id = nextId++;
  server.SendRaw(ZrEncodeFrame(id, ZR_KIND_DATA, std::string()) + tail);
  uint32_t conn = 0;
  server.WaitFor(
      [&] {
        for (const auto& f : server.Frames()) {
          if (f.FromClient && f.Kind == ZR_KIND_ACK && f.Id == id) conn = f.Conn;
        }
        return conn != 0;
      },
      ms);
  return conn;
}

// Waits until the client's close (kind 4) has come over connection `conn`.
inline bool ClosedOn(const ccserver::Server& server, uint32_t conn, uint32_t ms = 10000) {
  return server.WaitFor(
      [&] {
        for (const auto& f : server.Frames()) {
          if (f.FromClient && f.Kind == ZR_KIND_CLOSE && f.Conn == conn) return true;
        }
        return false;
      },
      ms);
}

// Stalls the server with `tail` (SendThenStall), then runs `end` (a close, release or
// disconnection) and expects the close on the stalled connection. `end` must return of itself:
// after 10 s the test fails and the server is stopped to free it, and the result is false (the
// server is gone by then).
inline bool EndWhileStalled(ccserver::Server& server, ccserver::TcpServer& tcp, const std::string& tail,
                            const std::string& what, const std::function<void()>& end) {
  const uint32_t conn = SendThenStall(server, tail);
  EXPECT_NE(conn, 0u) << "the frame before the stall was not acknowledged";
  vxtest::ReturnGuard guard(what, 10000, [&] { tcp.Stop(); });
  end();
  if (!guard.Done()) return false;
  EXPECT_TRUE(ClosedOn(server, conn)) << "no close on the stalled connection";
  return true;
}

}  // namespace cctest
