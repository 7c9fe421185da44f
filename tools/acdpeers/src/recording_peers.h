// Stand-ins for the two recording services the agent core control reports to.
//
// RecordingClient plays the standalone recording client on the agent's machine (127.0.0.1, port
// 9999): it accepts every connection (the control closes and connects again), records the lines
// "001" to "007" with the connection they came on, and answers a call start ("001", "002") with
// the call identifier: exactly 18 bytes, another size, two answers in one write, or one answer in
// two pieces.
//
// RecordingServer plays the integrated recording server (port 4321 unless given): it expects a
// new connection for every call report, records "01100", "01101" and "10000" lines, and answers a
// "10000" line with "010" and the 18-digit identifier (21 bytes), a 20-byte answer, or 21 bytes
// with another prefix.
#pragma once

#include <cstdint>
#include <string>

#include "line_peer.h"

namespace acdpeers {

enum class ReplyStyle {
  kNone,         // no answer
  kExact,        // the identifier in exactly 18 bytes (standalone) or "010" + 18 (integrated)
  kShort,        // one byte short: 17 or 20 bytes
  kDouble,       // two answers in one write
  kSplit,        // one answer in two pieces (9 + 9, or 10 + 11) sent 20 ms apart
  kWrongPrefix,  // integrated only: "011" + 18
};

// The 18 characters of an identifier: cut, or padded with '0' on the left.
std::string Identifier18(const std::string& id);

class RecordingPeer : public LinePeer {
 public:
  void SetReply(ReplyStyle style) { style_ = style; }

 protected:
  using LinePeer::LinePeer;
  // Answers the client on `connection` with `reply` (the exact form) in the chosen style.
  void Answer(const std::string& reply, int connection);
  ReplyStyle style_ = ReplyStyle::kExact;
};

class RecordingClient : public RecordingPeer {
 public:
  struct Options {
    std::string bind = "127.0.0.1";
    uint16_t port = 9999;
  };
  explicit RecordingClient(Options options);

 protected:
  void OnLine(const ReceivedLine& line) override;
};

class RecordingServer : public RecordingPeer {
 public:
  struct Options {
    std::string bind = "127.0.0.1";
    uint16_t port = 4321;
  };
  explicit RecordingServer(Options options);

 protected:
  void OnLine(const ReceivedLine& line) override;
};

}  // namespace acdpeers
