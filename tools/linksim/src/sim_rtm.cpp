/*
 * Builds the byte layouts of the real-time-monitor stream and sends them by UDP multicast. Each
 * SimRtmMulticast numbers every frame under its own lock, keeps a copy by id in history_ and sends
 * it unless its id is in lose_, so a later lost-frame request can still be served from history_.
 * SimRtmFeed owns three such senders that share one stream identifier; its keep-alive thread and
 * the control verbs reach them only while holding the feed's mu_. Answer is meant to be asked
 * before the PBX: it takes the multicast-address query once a group exists, and every lost-frame
 * request.
 */
#include "sim_rtm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <random>

#include "platform/win/int_text.h"
#include "test_ports.h"

namespace linksim {
namespace {

// Writes little-endian whatever the host order: -1 becomes ff ff ff ff, 0x01020304 becomes 04 03
// 02 01.
void PutI32(std::vector<uint8_t>& out, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(u >> (8 * i)));
}
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Advances a frame id and wraps the top id back to kSimFirstFrameId. An id below the first also
// restarts there, so after SetNextId(5) frame 5 is sent and the next frame is 16.
int32_t FollowingId(int32_t id) { return id >= kSimLastFrameId || id < kSimFirstFrameId ? kSimFirstFrameId : id + 1; }

}  // namespace

// 16 bytes at two hex digits each plus four dashes make 36 characters; the array holds one more
// for the terminating zero.
std::string SimGuidText(const SimGuid& g) {
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", g[0], g[1],
                g[2], g[3], g[4], g[5], g[6], g[7], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

// Reverses the first group of four bytes and the next two groups of two, and keeps the last eight
// in order. Text order 00 11 22 33 44 55 66 77 88… goes on the wire as 33 22 11 00 55 44 77 66
// 88….
SimGuid SimGuidBytes(const SimGuid& t) {
  return {t[3], t[2], t[1], t[0], t[5], t[4], t[7], t[6], t[8], t[9], t[10], t[11], t[12], t[13], t[14], t[15]};
}

std::vector<uint8_t> RtmRecord(int32_t dataType, const std::vector<uint8_t>& body, int32_t sequenceId,
                               int32_t location, int32_t recordType) {
  std::vector<uint8_t> r;
  // The length counts the 28-byte head of seven int32 fields as well as the body, so a 16-byte
  // body gives 44.
  PutI32(r, static_cast<int32_t>(28 + body.size()));
  PutI32(r, recordType);
  PutI32(r, sequenceId);
  PutI32(r, location);
  PutI32(r, kSimRtmEvent);
  PutI32(r, 0);
  PutI32(r, dataType);
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

std::vector<uint8_t> RtmFrame(int32_t id, const SimGuid& wireGuid, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> f;
  PutI32(f, id);
  f.insert(f.end(), wireGuid.begin(), wireGuid.end());
  // The size counts the 24-byte head (4-byte id plus 16-byte identifier plus this 4-byte size)
  // together with the data.
  PutI32(f, static_cast<int32_t>(24 + data.size()));
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

std::vector<uint8_t> RtmSyncFrame(int32_t lastId, const SimGuid& wireGuid) {
  std::vector<uint8_t> f;
  // Sync frames always carry id 1, which is below kSimFirstFrameId, so no numbered data frame uses
  // it. The 30 bytes are 24 of head, the 4-byte last id and 2 zero bytes.
  PutI32(f, 1);
  f.insert(f.end(), wireGuid.begin(), wireGuid.end());
  PutI32(f, 30);
  PutI32(f, lastId);
  PutU16(f, 0);
  return f;
}

std::vector<uint8_t> CompactQueueBlock(int32_t workgroupPad, const std::vector<SimQueuedCall>& calls,
                                       int32_t declaredCount) {
  std::vector<uint8_t> b;
  PutI32(b, workgroupPad);
  // Zero-fills the head from the 4-byte workgroup pad up to byte 18, where the 2-byte count closes
  // the 20-byte head.
  b.resize(18, 0);
  // A non-negative declaredCount replaces the true number of entries, so the count in the head can
  // differ from the entries that follow.
  PutU16(b, static_cast<uint16_t>(declaredCount >= 0 ? declaredCount : static_cast<int32_t>(calls.size())));
  std::vector<uint8_t> texts;
  for (const auto& c : calls) {
    PutI32(b, c.session);
    PutI32(b, 1000 + c.session);  // call time
    PutI32(b, 0);                 // priority time
    b.push_back(1);               // priority
    b.push_back(2);               // skill level
    b.push_back(0);               // call type
    // Offset of this call's texts, counted from the start of the text area rather than from the
    // start of the block. Each entry adds 4+4+4+1+1+1+2+1+1+1 = 20 bytes.
    PutU16(b, static_cast<uint16_t>(texts.size()));
    b.push_back(static_cast<uint8_t>(c.callerId.size()));
    b.push_back(static_cast<uint8_t>(c.callerName.size()));
    b.push_back(static_cast<uint8_t>(c.dnis.size()));
    texts.insert(texts.end(), c.callerId.begin(), c.callerId.end());
    texts.insert(texts.end(), c.callerName.begin(), c.callerName.end());
    texts.insert(texts.end(), c.dnis.begin(), c.dnis.end());
  }
  // The texts go after every entry, which is why they are gathered separately while the entries
  // are written.
  b.insert(b.end(), texts.begin(), texts.end());
  return b;
}

SimRecord RtmTcpEvent(int32_t dataType, const std::vector<uint8_t>& body, int32_t location) {
  std::vector<uint8_t> block;
  PutI32(block, 5);  // the tag of an event block on the link
  PutI32(block, static_cast<int32_t>(body.size()));
  block.insert(block.end(), body.begin(), body.end());
  return MakeEvent(kSimRtmEvent, location, {SimParam::Int(1, dataType), SimParam::Block(2, 5, std::move(block))});
}

uint16_t FreeUdpPort() { return vxtest::ReservePorts(); }

SimRtmMulticast::SimRtmMulticast(const std::string& group, uint16_t port, const std::string& iface,
                                 const std::optional<SimGuid>& guid)
    : port_(port) {
  SimGuid textOrder;
  if (guid) {
    textOrder = *guid;
  } else {
    // Without a given identifier, each of the 16 bytes comes from its own random_device draw.
    std::random_device rd;
    for (auto& b : textOrder) b = static_cast<uint8_t>(rd());
  }
  text_ = SimGuidText(textOrder);
  wire_ = SimGuidBytes(textOrder);
  in_addr g{}, i{};
  // A group or interface that is not dotted IPv4 text leaves fd_ at -1, so Ok() is false and every
  // send returns false.
  if (::inet_pton(AF_INET, group.c_str(), &g) != 1 || ::inet_pton(AF_INET, iface.c_str(), &i) != 1) return;
  group_ = g.s_addr;
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // TTL 1 keeps datagrams on the local network. Loop-back lets receivers on the same host see
  // them.
  const unsigned char loop = 1, ttl = 1;
  if (::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0 ||
      ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &i, sizeof i) != 0) {
    ::close(fd_);
    // Any failed option discards the socket, so a sender is either fully set up or not usable at
    // all.
    fd_ = -1;
  }
}

SimRtmMulticast::~SimRtmMulticast() {
  if (fd_ >= 0) ::close(fd_);
}

void SimRtmMulticast::SetNextId(int32_t id) {
  std::lock_guard<std::mutex> g(mu_);
  next_ = id;
}

int32_t SimRtmMulticast::NextId() const {
  std::lock_guard<std::mutex> g(mu_);
  return next_;
}

void SimRtmMulticast::Lose(std::set<int32_t> ids) {
  std::lock_guard<std::mutex> g(mu_);
  lose_ = std::move(ids);
}

// Caller must hold mu_. Lost frames are numbered and stored like the rest, which lets Resend
// supply them later.
int32_t SimRtmMulticast::NumberLocked(const std::vector<uint8_t>& data) {
  const int32_t id = next_;
  next_ = FollowingId(next_);
  last_ = id;
  history_[id] = RtmFrame(id, wire_, data);
  // Caps history_ at 4096 frames by dropping the entry with the smallest id.
  if (history_.size() > 4096) history_.erase(history_.begin());
  return id;
}

bool SimRtmMulticast::SendBytes(const std::vector<uint8_t>& bytes) {
  if (fd_ < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = group_;
  const ssize_t n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // Only complete sends are counted in sent_. A short or failed sendto returns false and leaves
  // the count as it was.
  if (n != static_cast<ssize_t>(bytes.size())) return false;
  std::lock_guard<std::mutex> g(mu_);
  ++sent_;
  return true;
}

int32_t SimRtmMulticast::SendData(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> frame;
  int32_t id;
  {
    std::lock_guard<std::mutex> g(mu_);
    id = NumberLocked(data);
    // A lost frame keeps its id and its history entry but never reaches the socket.
    if (lose_.count(id)) return id;
    frame = history_[id];
  }
  // The send happens after the lock is released, so mu_ is not held during the socket call.
  SendBytes(frame);
  return id;
}

std::vector<int32_t> SimRtmMulticast::SendDataReordered(const std::vector<std::vector<uint8_t>>& frames,
                                                        const std::vector<size_t>& order) {
  std::vector<int32_t> ids;
  std::vector<std::vector<uint8_t>> wire;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const auto& d : frames) {
      // Every frame is numbered first, in the given order, so ids follow the frames' positions
      // whatever order they are sent in.
      ids.push_back(NumberLocked(d));
      wire.push_back(history_[ids.back()]);
    }
  }
  for (size_t k : order)
    if (k < wire.size() && !lose_.count(ids[k])) SendBytes(wire[k]);
  return ids;
}

void SimRtmMulticast::SendSync() {
  int32_t last;
  {
    std::lock_guard<std::mutex> g(mu_);
    // last_ is the id most recently numbered, even when that frame was lost. It stays 0 until a
    // frame is numbered.
    last = last_;
  }
  SendBytes(RtmSyncFrame(last, wire_));
}

bool SimRtmMulticast::Resend(const std::vector<int32_t>& ids) {
  bool all = true;
  for (int32_t id : ids) {
    std::vector<uint8_t> frame;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = history_.find(id);
      if (it == history_.end()) {
        all = false;
        continue;
      }
      frame = it->second;
      // A resent id leaves lose_, so it is no longer held back.
      lose_.erase(id);
    }
    SendBytes(frame);
  }
  return all;
}

std::vector<int32_t> SimRtmMulticast::AnswerRequest(const SimRecord& command) {
  std::vector<int32_t> ids;
  for (const auto& p : command.params)
    if (p.id >= 1 && p.data.size() == 4) ids.push_back(p.AsInt());
  Resend(ids);
  return ids;
}

bool SimRtmMulticast::SendRaw(const std::vector<uint8_t>& datagram) { return SendBytes(datagram); }

size_t SimRtmMulticast::Sent() const {
  std::lock_guard<std::mutex> g(mu_);
  return sent_;
}

SimRtmFeed::SimRtmFeed(LinkSimServer& server, uint32_t keepAliveMs) : server_(server), keepAliveMs_(keepAliveMs) {}

SimRtmFeed::~SimRtmFeed() {
  {
    std::lock_guard<std::mutex> g(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (keepAlive_.joinable()) keepAlive_.join();
}

std::string SimRtmFeed::SetGroup(const std::string& group, int32_t port, const std::string& iface) {
  // The upper bound keeps port + 2 within 16 bits, since the next two ports are used as well.
  if (port < 1024 || port > 65535 - 2) return "the port must lie from 1024 to 65533 (it and the next two are used)";
  // Leaves room in the 20 bytes from 12 to 32 of the address record for the group text.
  if (group.size() >= 20) return "not a group address: " + group;
  std::random_device rd;
  SimGuid guid;
  for (auto& b : guid) b = static_cast<uint8_t>(rd());
  std::array<std::unique_ptr<SimRtmMulticast>, 3> senders;
  for (size_t k = 0; k < senders.size(); ++k) {
    // All three senders share one identifier, so clients see a single stream identifier across the
    // three ports.
    senders[k] = std::make_unique<SimRtmMulticast>(group, static_cast<uint16_t>(port + static_cast<int32_t>(k)),
                                                   iface, guid);
    // On any failure the new senders are dropped and the previous group and senders remain in use.
    if (!senders[k]->Ok()) return "cannot send to " + group + " from " + iface;
  }
  std::lock_guard<std::mutex> g(mu_);
  group_ = group;
  senders_ = std::move(senders);
  // Only one keep-alive thread is started. A later SetGroup swaps the senders under mu_, and the
  // thread reads them under the same lock.
  if (!keepAlive_.joinable()) keepAlive_ = std::thread([this] { KeepAlive(); });
  return std::string();
}

std::vector<uint8_t> SimRtmFeed::AddressRecord() const {
  std::vector<uint8_t> record(kSimMulticastRecordSize, 0);
  std::lock_guard<std::mutex> g(mu_);
  // With no group the record stays all zero, which Answer reads as a first port of 0.
  if (!senders_[0]) return record;
  for (size_t k = 0; k < senders_.size(); ++k) {
    const int32_t port = senders_[k]->Port();
    // The ports are copied in host byte order to bytes 0, 4 and 8; the group text goes at 12 and
    // the 36-character identifier at 32.
    std::memcpy(&record[4 * k], &port, 4);
  }
  std::memcpy(&record[12], group_.data(), group_.size());
  const std::string guid = senders_[0]->GuidText();
  std::memcpy(&record[32], guid.data(), guid.size());
  return record;
}

void SimRtmFeed::KeepAlive() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    // The predicate makes the wait return true only on stop. A timeout sends a sync frame to each
    // stream while still holding mu_.
    if (wake_.wait_for(lk, std::chrono::milliseconds(keepAliveMs_), [this] { return stopping_; })) break;
    for (const auto& sender : senders_)
      if (sender) sender->SendSync();
  }
}

bool SimRtmFeed::Answer(const SimRecord& command, std::vector<SimRecord>* replies) {
  if (command.code == kSimGetSysConfig && !command.params.empty() && command.params[0].data.size() == 4 &&
      command.params[0].AsInt() == kSimMulticastMask) {
    std::vector<uint8_t> record = AddressRecord();
    int32_t workgroupPort = 0;
    std::memcpy(&workgroupPort, record.data(), 4);
    // Returning false leaves the mask-4096 query to the PBX's own answer.
    if (workgroupPort == 0) return false;  // no group: the PBX answers
    // The configuration block: {int32 4, int32 size}, then the record.
    std::vector<uint8_t> block;
    PutI32(block, 4);
    PutI32(block, static_cast<int32_t>(record.size()));
    block.insert(block.end(), record.begin(), record.end());
    replies->push_back(
        MakeResponse(command, 0, {SimParam::Int(1, kSimMulticastMask), SimParam::Block(2, 5, std::move(block))}));
    return true;
  }
  if (command.code != kSimReqMcPacket) return false;
  int32_t port = 0;
  if (!command.params.empty() && command.params[0].data.size() == 4) port = command.params[0].AsInt();
  std::lock_guard<std::mutex> g(mu_);
  // A lost-frame request is taken even when no stream uses its port; it is then dropped and never
  // answered.
  for (const auto& sender : senders_)
    if (sender && sender->Port() == port) sender->AnswerRequest(command);
  return true;
}

void SimRtmFeed::AddVerbs(SimControl& control) {
  auto number = [](const std::string& t, int32_t* out) {
    return platform::win::ParseInt32(t, *out) == platform::win::IntParse::kOk;
  };
  control.Add("rtm-group",
              "rtm-group GROUP PORT [IFACE]  multicast the monitor streams there, on PORT to PORT+2 (IFACE "
              "127.0.0.1); clients are told so",
              [this, number](const std::vector<std::string>& w) -> std::string {
                int32_t port = 0;
                if (w.size() < 3 || !number(w[2], &port)) return "usage: rtm-group GROUP PORT [IFACE]";
                const std::string problem = SetGroup(w[1], port, w.size() > 3 ? w[3] : "127.0.0.1");
                if (!problem.empty()) return problem;
                std::lock_guard<std::mutex> g(mu_);
                // senders_[0] exists here because SetGroup succeeded; the lock stops a concurrent
                // rtm-group from swapping it while it is read.
                return "stream " + senders_[0]->GuidText();
              });
  auto withSender = [this](const std::function<std::string(SimRtmMulticast&)>& f) -> std::string {
    std::lock_guard<std::mutex> g(mu_);
    // The function runs while mu_ is held, so the stream cannot be replaced during the send.
    if (!senders_[0]) return "no stream: rtm-group first";
    return f(*senders_[0]);
  };
  control.Add("rtm-send", "rtm-send TYPE SEQ LOCATION SIZE  one frame with one record of SIZE zero bytes",
              [withSender, number](const std::vector<std::string>& w) -> std::string {
                int32_t type, seq, location, size;
                if (w.size() != 5 || !number(w[1], &type) || !number(w[2], &seq) || !number(w[3], &location) ||
                    !number(w[4], &size) || size < 1 || size > 60000)
                  return "usage: rtm-send TYPE SEQ LOCATION SIZE";
                return withSender([&](SimRtmMulticast& s) {
                  return "frame " + std::to_string(s.SendData(RtmRecord(type, std::vector<uint8_t>(size, 0), seq, location)));
                });
              });
  control.Add("rtm-burst", "rtm-burst COUNT [shuffle]  COUNT frames of one small record, optionally out of order",
              [withSender, number](const std::vector<std::string>& w) -> std::string {
                int32_t count;
                // Records carry data type 2 and sequence ids 1 to COUNT, each with a 16-byte zero
                // body.
                if (w.size() < 2 || !number(w[1], &count) || count < 1 || count > 1000) return "usage: rtm-burst COUNT [shuffle]";
                std::vector<std::vector<uint8_t>> frames;
                std::vector<size_t> order;
                for (int32_t k = 0; k < count; ++k) {
                  frames.push_back(RtmRecord(2, std::vector<uint8_t>(16, 0), k + 1));
                  order.push_back(static_cast<size_t>(k));
                }
                // Seeding with COUNT makes the shuffle repeat exactly for the same count.
                if (w.size() > 2 && w[2] == "shuffle") std::shuffle(order.begin(), order.end(), std::mt19937(count));
                return withSender([&](SimRtmMulticast& s) {
                  const auto ids = s.SendDataReordered(frames, order);
                  // front and back are the first and last ids numbered, not the first and last
                  // sent.
                  return "frames " + std::to_string(ids.front()) + " to " + std::to_string(ids.back());
                });
              });
  control.Add("rtm-lose", "rtm-lose ID...  these frame ids are numbered but not sent",
              [withSender, number](const std::vector<std::string>& w) -> std::string {
                std::set<int32_t> ids;
                for (size_t i = 1; i < w.size(); ++i) {
                  int32_t id;
                  if (!number(w[i], &id)) return "not an id: " + w[i];
                  ids.insert(id);
                }
                return withSender([&](SimRtmMulticast& s) {
                  // The set replaces the earlier one, so rtm-lose with no ids clears it.
                  s.Lose(ids);
                  return std::string("ok");
                });
              });
  control.Add("rtm-sync", "rtm-sync  a sync frame naming the last id", [withSender](const std::vector<std::string>&) {
    return withSender([](SimRtmMulticast& s) {
      s.SendSync();
      return std::string("ok");
    });
  });
  control.Add("rtm-tcp", "rtm-tcp TYPE LOCATION SIZE  the same record as an event over the link",
              [this, number](const std::vector<std::string>& w) -> std::string {
                int32_t type, location, size;
                if (w.size() != 4 || !number(w[1], &type) || !number(w[2], &location) || !number(w[3], &size) ||
                    size < 1 || size > 60000)
                  return "usage: rtm-tcp TYPE LOCATION SIZE";
                // Goes over the link connection rather than multicast, so it works without a
                // group.
                return server_.SendRecords({RtmTcpEvent(type, std::vector<uint8_t>(size, 0), location)}) ? "sent"
                                                                                                           : "no connection";
              });
}

}  // namespace linksim
