// The call-centre server stand-in stopping half-way through a frame, for the tests of a close, a
// release or a disconnection at that moment.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "ccserver.h"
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

}  // namespace cctest
