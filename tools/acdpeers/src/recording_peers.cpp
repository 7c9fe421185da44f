#include "recording_peers.h"

namespace acdpeers {

// "123" becomes fifteen '0' characters followed by "123"; a 20-character identifier keeps its
// first 18.
std::string Identifier18(const std::string& id) {
  if (id.size() >= 18) return id.substr(0, 18);
  return std::string(18 - id.size(), '0') + id;
}

// The reply is always 18 bytes (client) or 21 (server). kShort sends 17 or 20 bytes, and kSplit
// sends 9 + 9 or 10 + 11. The log shows the exact form even when the bytes sent differ, except for
// kNone, which logs nothing.
void RecordingPeer::Answer(const std::string& reply, int connection) {
  switch (style_) {
    case ReplyStyle::kNone:
      return;
    case ReplyStyle::kExact:
      SendBytes(reply, connection);
      break;
    case ReplyStyle::kShort:
      SendBytes(reply.substr(0, reply.size() - 1), connection);
      break;
    case ReplyStyle::kDouble:
      SendBytes(reply + reply, connection);
      break;
    case ReplyStyle::kSplit: {
      const size_t half = reply.size() / 2;
      SendBytes(reply.substr(0, half), connection);
      SendBytesLater(reply.substr(half), 20, connection);
      break;
    }
    case ReplyStyle::kWrongPrefix:
      SendBytes("011" + reply.substr(3), connection);
      break;
  }
  Say("-> " + reply + " (connection " + std::to_string(connection) + ")");
}

RecordingClient::RecordingClient(Options options)
    : RecordingPeer(LinePeer::Options{std::move(options.bind), options.port, false}) {}

void RecordingClient::OnLine(const ReceivedLine& line) {
  // A call start ends with the call identifier: 001ext,agent,group,number,AppID.
  if (line.text.rfind("001", 0) != 0 && line.text.rfind("002", 0) != 0) return;
  const size_t comma = line.text.rfind(',');
  // Without a comma the identifier is empty, and the answer is eighteen '0' characters.
  Answer(Identifier18(comma == std::string::npos ? std::string() : line.text.substr(comma + 1)),
         line.connection);
}

RecordingServer::RecordingServer(Options options)
    : RecordingPeer(LinePeer::Options{std::move(options.bind), options.port, false}) {}

void RecordingServer::OnLine(const ReceivedLine& line) {
  // 10000ext,agent,group,AppID,0|1
  if (line.text.rfind("10000", 0) != 0) return;
  const size_t last = line.text.rfind(',');
  if (last == std::string::npos || last == 0) return;
  // The AppID lies between the last two commas; for "10000801,1001,3,201108121405090801,0" the
  // answer is "010201108121405090801".
  const size_t before = line.text.rfind(',', last - 1);
  if (before == std::string::npos) return;
  Answer("010" + Identifier18(line.text.substr(before + 1, last - before - 1)), line.connection);
}

}  // namespace acdpeers
