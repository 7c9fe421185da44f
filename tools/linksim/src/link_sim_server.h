// A simulated PBX link server on 127.0.0.1: accepts link connections, decodes command packets,
// answers them from a script or a reply table, pushes events and raw bytes, and misbehaves on
// request (split writes, junk before the magic, bad checksums, silence, dropped connections).
// Records a client sends as responses (to commands of the server) or events are recorded, never
// answered.
//
// It serves at most kMaxConnections connections at once, joins each connection's thread as the
// connection ends, and keeps the newest kMaxRecords commands and responses. Its writes never wait
// for a client: what a connection's socket cannot take at once waits in that connection's own
// queue, and a client that leaves more than kMaxUnsentBytes unread is cut.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim_codec.h"

namespace linksim {

struct SimFaults {
  size_t splitChunk = 0;      // write every packet in pieces of this many bytes (0: whole)
  std::vector<uint8_t> junk;  // bytes written in front of every packet
  bool badChecksum = false;   // spoil the checksum of every packet
  bool silent = false;        // read commands but never answer
};

class LinkSimServer {
 public:
  static constexpr size_t kMaxConnections = 64;
  static constexpr size_t kMaxRecords = 4096;
  static constexpr size_t kMaxUnsentBytes = 4 << 20;

  // Returns the replies to one command (may be empty).
  using Script = std::function<std::vector<SimRecord>(const SimRecord& command)>;
  // Sees every response a client sends.
  using ResponseWatcher = std::function<void(const SimRecord& response)>;

  LinkSimServer();
  ~LinkSimServer();
  LinkSimServer(const LinkSimServer&) = delete;
  LinkSimServer& operator=(const LinkSimServer&) = delete;

  // Listens on 127.0.0.1:port (0 picks a free port). Returns the port, or 0 on failure.
  uint16_t Start(uint16_t port = 0);
  void Stop();
  uint16_t Port() const { return port_; }

  void SetScript(Script script);
  void SetResponseWatcher(ResponseWatcher watcher);
  // Table answer for a code when no script is set: one response with this result and parameters.
  void SetReply(int32_t code, int32_t result, std::vector<SimParam> params = {});
  void SetFaults(const SimFaults& faults);

  // Waits (on the process clock) until `count` connections were accepted.
  bool WaitForConnections(size_t count, uint32_t timeoutMs);
  // Waits until a command with this code has arrived; the first one not yet taken is returned.
  bool WaitForCommand(int32_t code, uint32_t timeoutMs, SimRecord* out = nullptr);
  std::vector<SimRecord> Commands() const;
  // Waits until a client's response with this code has arrived; the first one not yet taken.
  bool WaitForResponse(int32_t code, uint32_t timeoutMs, SimRecord* out = nullptr);
  std::vector<SimRecord> Responses() const;
  // Connections open now.
  size_t OpenConnections() const;

  // Sends to the newest open connection. False when there is none or it was cut.
  bool SendRecords(const std::vector<SimRecord>& records, const EncodeOptions& options = {});
  bool SendEvent(int32_t code, int32_t location, std::vector<SimParam> params = {});
  bool SendRaw(const std::vector<uint8_t>& bytes, size_t chunk = 0);
  // Closes the newest open connection: gracefully, or with a reset.
  void Drop(bool reset = false);
  size_t RejectedPackets() const;

 private:
  struct Connection;
  struct Recorded {
    SimRecord record;
    bool taken = false;
    bool answered = true;  // a command: its answer is on the way
    uint64_t serial = 0;
  };
  void AcceptLoop();
  void ReadLoop(std::shared_ptr<Connection> c);
  void ReadConnection(Connection& c);
  bool WriteTo(Connection& c, const std::vector<uint8_t>& bytes, size_t chunk);
  std::vector<SimRecord> Answer(const SimRecord& command);
  std::shared_ptr<Connection> Newest();
  void Reap(bool all);
  void RecordLocked(std::deque<Recorded>& records, const SimRecord& r);
  bool WaitForLocked(std::deque<Recorded>& records, int32_t code, uint32_t timeoutMs, SimRecord* out);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  bool stopping_ = false;
  std::thread acceptThread_;
  std::list<std::shared_ptr<Connection>> connections_;
  size_t accepted_ = 0;
  std::deque<Recorded> commands_;
  std::deque<Recorded> responses_;
  uint64_t nextSerial_ = 0;
  Script script_;
  ResponseWatcher responseWatcher_;
  std::map<int32_t, SimRecord> replies_;
  SimFaults faults_;
  size_t rejected_ = 0;
};

}  // namespace linksim
