// The simulated PBX's real-time-monitor stream: record and frame builders written from the wire
// tables, a multicast sender that numbers frames, leaves out or reorders them on request, sends
// sync frames and sends a frame again when a client asks for it (CMD_REQ_MCPACKET 1132), and the
// feed a person drives, which also tells clients where the streams are.
//
// Frame: {int32 packet id, 16-byte stream identifier, int32 frame size with the 24-byte head,
// data}; sync frame: id 1, 30 bytes, the last id sent at 24. Record: 28-byte head {length, type,
// sequence id, location, code 5016, reserved, data type} and the body.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "link_sim_server.h"
#include "sim_codec.h"
#include "sim_control.h"

namespace linksim {

using SimGuid = std::array<uint8_t, 16>;

inline constexpr int32_t kSimRtmEvent = 5016;
inline constexpr int32_t kSimReqMcPacket = 1132;
inline constexpr int32_t kSimFirstFrameId = 16;
inline constexpr int32_t kSimLastFrameId = 0x0FFFFFF0;
inline constexpr int32_t kSimGetSysConfig = 1027;
inline constexpr int32_t kSimMulticastMask = 4096;
inline constexpr size_t kSimMulticastRecordSize = 200;
// How often the feed sends each stream a sync frame, so that a client's receivers (which give up
// after 30 s of silence at the least) stay while nothing else is sent.
inline constexpr uint32_t kSimRtmKeepAliveMs = 10000;

// The identifier's text form "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" and its binary form in a
// frame (first three groups little-endian, the rest in text order).
std::string SimGuidText(const SimGuid& guid);
SimGuid SimGuidBytes(const SimGuid& textOrder);

std::vector<uint8_t> RtmRecord(int32_t dataType, const std::vector<uint8_t>& body, int32_t sequenceId = 0,
                               int32_t location = 0, int32_t recordType = 3);
std::vector<uint8_t> RtmFrame(int32_t id, const SimGuid& wireGuid, const std::vector<uint8_t>& data);
std::vector<uint8_t> RtmSyncFrame(int32_t lastId, const SimGuid& wireGuid);
// A queued-call directory body in its compact form: 20-byte head (count at 18), one 20-byte entry
// per call, then the texts (caller id, caller name, dnis of each call in turn).
struct SimQueuedCall {
  int32_t session = 0;
  std::string callerId;
  std::string callerName;
  std::string dnis;
};
std::vector<uint8_t> CompactQueueBlock(int32_t workgroupPad, const std::vector<SimQueuedCall>& calls,
                                       int32_t declaredCount = -1);
// The event the server sends over TCP instead: {1 int32 data type, 2 type 5 {int32 5, int32 n, body}}.
SimRecord RtmTcpEvent(int32_t dataType, const std::vector<uint8_t>& body, int32_t location = 0);

// A port free for UDP and TCP, reserved for the process until it ends (tests/support/test_ports.h).
uint16_t FreeUdpPort();

class SimRtmMulticast {
 public:
  // Sends to group:port from the interface `iface` (dotted text) with multicast loop on, under the
  // stream identifier `textOrder` (a new random one when not given).
  SimRtmMulticast(const std::string& group, uint16_t port, const std::string& iface = "127.0.0.1",
                  const std::optional<SimGuid>& textOrder = std::nullopt);
  ~SimRtmMulticast();
  SimRtmMulticast(const SimRtmMulticast&) = delete;
  SimRtmMulticast& operator=(const SimRtmMulticast&) = delete;

  bool Ok() const { return fd_ >= 0; }
  const SimGuid& WireGuid() const { return wire_; }
  std::string GuidText() const { return text_; }
  void SetNextId(int32_t id);
  int32_t NextId() const;
  // Frames with these ids are numbered but not sent (until asked for again).
  void Lose(std::set<int32_t> ids);
  // Numbers a frame holding `data` and sends it (unless lost); returns its id.
  int32_t SendData(const std::vector<uint8_t>& data);
  // Numbers the frames, then sends them in the given order of positions (a reordering).
  std::vector<int32_t> SendDataReordered(const std::vector<std::vector<uint8_t>>& frames,
                                         const std::vector<size_t>& order);
  void SendSync();
  // Sends the frames with these ids again; false for an id never numbered.
  bool Resend(const std::vector<int32_t>& ids);
  // Answers a client's CMD_REQ_MCPACKET {0 port, 1..n ids} by resending; the ids it named.
  std::vector<int32_t> AnswerRequest(const SimRecord& command);
  bool SendRaw(const std::vector<uint8_t>& datagram);
  size_t Sent() const;
  uint16_t Port() const { return port_; }

 private:
  int32_t NumberLocked(const std::vector<uint8_t>& data);
  bool SendBytes(const std::vector<uint8_t>& bytes);

  int fd_ = -1;
  uint32_t group_ = 0;
  uint16_t port_ = 0;
  SimGuid wire_{};
  std::string text_;
  mutable std::mutex mu_;
  int32_t next_ = kSimFirstFrameId;
  int32_t last_ = 0;
  std::set<int32_t> lose_;
  std::map<int32_t, std::vector<uint8_t>> history_;
  size_t sent_ = 0;
};

// The streams as a person drives them from the simulator's commands: rtm-group, rtm-send,
// rtm-burst, rtm-lose, rtm-sync and rtm-tcp. Once a group is set there are three streams under one
// identifier, as a client expects them: workgroup data on the group's port (the one the commands
// send on), workgroup-queue data on the next port and agent data on the one after; each gets a
// sync frame every keep-alive period. Clients that ask for the multicast address are told it, and
// their lost-frame requests are answered by resending.
class SimRtmFeed {
 public:
  explicit SimRtmFeed(LinkSimServer& server, uint32_t keepAliveMs = kSimRtmKeepAliveMs);
  ~SimRtmFeed();
  SimRtmFeed(const SimRtmFeed&) = delete;
  SimRtmFeed& operator=(const SimRtmFeed&) = delete;

  // Sends to `group` from `iface` on ports `port` to `port` + 2 from now on: "" when it can, else
  // what is wrong.
  std::string SetGroup(const std::string& group, int32_t port, const std::string& iface = "127.0.0.1");
  // The multicast address record clients are given: the three ports, the group and the stream
  // identifier; all zero (no multicast) without a group.
  std::vector<uint8_t> AddressRecord() const;
  void AddVerbs(SimControl& control);
  // True when `command` belongs to the streams: a lost-frame request (answered by resending, no
  // response) or, once a group is set, the query of the multicast address (GET_SYSCONFIG of mask
  // 4096, answered with the record in `replies`).
  bool Answer(const SimRecord& command, std::vector<SimRecord>* replies);

 private:
  void KeepAlive();

  LinkSimServer& server_;
  const uint32_t keepAliveMs_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::string group_;
  // Workgroup, workgroup-queue and agent streams.
  std::array<std::unique_ptr<SimRtmMulticast>, 3> senders_;
  std::thread keepAlive_;
};

}  // namespace linksim
