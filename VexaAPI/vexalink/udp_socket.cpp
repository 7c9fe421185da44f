/*
 * Implements one multicast receive socket for real-time-monitor records. Init checks its
 * arguments, binds the port, joins the group and resets the tracker and pending records; Close
 * undoes the join and the same state. Receive first hands out records kept from the last call,
 * then waits in short polls for one datagram from the accepted sender. It passes that datagram
 * through tracker_ into the caller's buffer and, for queued-call streams, through UnpackEntries.
 * After each delivery RequestLost asks the link for the ids the tracker reports lost.
 */
#include "udp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link_packet.h"
#include "platform/win/clock.h"
#include "platform/win/event.h"
#include "trace.h"
#include "vexa_link.h"

namespace vexacom {
namespace {

constexpr int32_t kModuleLink = 1;
// Command sent through the link to ask for lost multicast packets; its parameters are the port,
// then the lost ids.
constexpr int32_t kCmdReqMcPacket = 1132;
// How long one poll may block before the cancel event and the clock are looked at again.
constexpr int kPollSliceMs = 20;

int32_t ReadI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool Join(int fd, in_addr group, uint32_t iface, bool join) {
  ip_mreq m{};
  m.imr_multiaddr = group;
  m.imr_interface.s_addr = iface;
  return ::setsockopt(fd, IPPROTO_IP, join ? IP_ADD_MEMBERSHIP : IP_DROP_MEMBERSHIP, &m, sizeof m) == 0;
}

}  // namespace

// out is zeroed first, so it stays all zero on every failure too. A null or empty text, or one
// starting with a NUL, gives true; strnlen ignores NUL padding after the text, and any length
// other than 36 fails. For 00112233-4455-6677-8899-aabbccddeeff, out begins 33 22 11 00 55 44 77
// 66 88 99.
bool ParseStreamGuid(const char* text, size_t length, uint8_t out[16]) {
  std::memset(out, 0, 16);
  if (text == nullptr || length == 0) return true;
  length = strnlen(text, length);
  if (length == 0) return true;
  if (length != 36) return false;
  // 8-4-4-4-12 hex digits.
  uint8_t raw[16];
  int n = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    const int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    raw[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  // raw holds the digits in text order; Data1..Data3 go out little-endian.
  const uint8_t order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) out[i] = raw[order[i]];
  return true;
}

// For 100 bytes with two 40-byte records, pos reaches 80, and the last 20 bytes, too few for a
// head, end the loop: 80 is returned. Had the second record claimed 70, it would exceed the 60
// bytes left and 40 would be returned.
int32_t WholeRtmRecords(const uint8_t* data, int32_t length) {
  int32_t pos = 0;
  while (length - pos > kRtmRecordHeadSize) {
    // Compared as it stands, so that no length can overflow the arithmetic.
    const int32_t recLength = ReadI32(data + pos);
    if (recLength <= kRtmRecordHeadSize || recLength > length - pos) break;
    pos += recLength;
  }
  return pos;
}

// Each frame delivers its whole records only: the walks over what was delivered see the frames'
// records as they were sent, whatever a record at the end of a frame claims.
CAUdpSocket::CAUdpSocket(CVexaLink* link, UdpRtmOptions options)
    : link_(link), options_(std::move(options)), tracker_(&WholeRtmRecords) {}

CAUdpSocket::~CAUdpSocket() { Close(); }

// Returns 1 for a port outside 1024..65535, a group text outside 1..64 bytes, a TTL outside 1..32,
// or a group, GUID or interface text that does not parse. Close runs first, so calling Init again
// drops the previous membership. A negative GUID length counts as no GUID, giving all zero.
int CAUdpSocket::Init(int32_t port, const char* group, int32_t groupLength, int32_t ttl, const char* guidText,
                      int32_t guidLength) {
  if (port < 1024 || port > 65535 || group == nullptr || groupLength < 1 || groupLength > 64 || ttl < 1 ||
      ttl > 32)
    return 1;
  Close();
  char groupText[65] = {};
  std::memcpy(groupText, group, static_cast<size_t>(groupLength));
  in_addr groupAddr{};
  if (::inet_pton(AF_INET, groupText, &groupAddr) != 1) return 1;
  uint8_t guid[16];
  if (!ParseStreamGuid(guidText, guidText ? static_cast<size_t>(std::max(guidLength, 0)) : 0, guid)) return 1;
  uint32_t iface = htonl(INADDR_ANY);
  if (!options_.interfaceAddress.empty()) {
    in_addr a{};
    if (::inet_pton(AF_INET, options_.interfaceAddress.c_str(), &a) != 1) return 1;
    iface = a.s_addr;
  }

  // Non-blocking, so the recvfrom that follows a poll never stalls.
  recvFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (recvFd_ < 0) return 1;
  const int on = 1;
  sockaddr_in bindAddr{};
  bindAddr.sin_family = AF_INET;
  bindAddr.sin_port = htons(static_cast<uint16_t>(port));
  bindAddr.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::setsockopt(recvFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
            ::bind(recvFd_, reinterpret_cast<sockaddr*>(&bindAddr), sizeof bindAddr) == 0;
  if (ok) {
    // joinedInterface_ records where the membership was made, so Close drops that same one. The
    // loopback fallback is tried only when no interface was configured.
    if (Join(recvFd_, groupAddr, iface, true)) {
      joinedInterface_ = iface;
    } else if (options_.interfaceAddress.empty() && Join(recvFd_, groupAddr, htonl(INADDR_LOOPBACK), true)) {
      joinedInterface_ = htonl(INADDR_LOOPBACK);  // no default route: the loopback interface
    } else {
      ok = false;
    }
  }
  if (ok) {
    sendFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const unsigned char t = static_cast<unsigned char>(ttl);
    ok = sendFd_ >= 0 && ::setsockopt(sendFd_, IPPROTO_IP, IP_MULTICAST_TTL, &t, sizeof t) == 0;
  }
  if (!ok) {
    CloseFd(sendFd_);
    CloseFd(recvFd_);
    return 1;
  }
  // State is stored only after every step has succeeded. unpack_ is set again, so the first record
  // of each stream decides anew whether it carries queued calls.
  port_ = port;
  ttl_ = ttl;
  std::memset(group_, 0, sizeof group_);
  std::memcpy(group_, groupText, std::min<size_t>(sizeof group_ - 1, std::strlen(groupText)));
  tracker_.Reset();
  tracker_.Configure(options_.holdSeconds, options_.lossLimit, guid);
  unpack_ = true;
  pending_.clear();
  datagram_.assign(kUdpDatagramMax, 0);
  return 0;
}

// The membership is dropped using the text in group_, so this must happen before group_ is
// cleared. Always returns 0.
int CAUdpSocket::Close() {
  CloseFd(sendFd_);
  if (recvFd_ >= 0) {
    in_addr g{};
    if (::inet_pton(AF_INET, group_, &g) == 1) Join(recvFd_, g, joinedInterface_, false);
    CloseFd(recvFd_);
  }
  port_ = 0;
  ttl_ = 0;
  std::memset(group_, 0, sizeof group_);
  tracker_.Reset();
  pending_.clear();
  unpack_ = true;
  return 0;
}

// Copies whole records from the front while they fit and stops at the first that does not, keeping
// their order: with capacity 100 and pending records of 60 and 50, only the 60 is copied.
int32_t CAUdpSocket::TakePending(uint8_t* buffer, int32_t capacity) {
  int32_t held = 0;
  while (!pending_.empty()) {
    const auto& r = pending_.front();
    const int32_t n = static_cast<int32_t>(r.size());
    if (n > capacity - held) break;
    std::memcpy(buffer + held, r.data(), r.size());
    held += n;
    pending_.pop_front();
  }
  return held;
}

// The cancel is checked before the deadline, so a set cancel wins. Each poll blocks at most
// kPollSliceMs: with 45 ms left the slices are 20, 20 and 5. An interrupted poll is simply
// repeated.
CAUdpSocket::WaitResult CAUdpSocket::WaitData(uint64_t deadlineMs, platform::win::Event* cancel) {
  auto& clock = platform::win::CurrentClock();
  pollfd p{recvFd_, POLLIN, 0};
  for (;;) {
    if (cancel != nullptr && cancel->IsSet()) return WaitResult::kCancelled;
    const uint64_t now = clock.NowMs();
    if (now >= deadlineMs) return WaitResult::kTimeout;
    const int slice = static_cast<int>(std::min<uint64_t>(deadlineMs - now, kPollSliceMs));
    const int r = ::poll(&p, 1, slice);
    if (r < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kFailed;
    }
    if (r > 0) return WaitResult::kData;
  }
}

// Pending records are taken only while unpack_ is on, since only UnpackEntries fills pending_. A
// timeout returns 0 with the pending bytes alone, or UDP_ERR_TIMEOUT when there are none. A cancel
// returns UDP_ERR_WAIT with length 0 and error still 0.
int CAUdpSocket::Receive(uint8_t* buffer, int32_t* length, uint32_t waitMs, int32_t* error,
                         platform::win::Event* cancel) {
  if (buffer == nullptr || length == nullptr || *length <= 0 || error == nullptr) return 1;
  *error = 0;
  const int32_t capacity = *length;
  int32_t held = unpack_ ? TakePending(buffer, capacity) : 0;
  *length = held;
  if (recvFd_ < 0) {
    *error = UDP_ERR_WAIT;
    return UDP_ERR_WAIT;
  }
  const uint64_t deadline = platform::win::DeadlineAfter(waitMs);
  bool gotData = false;
  while (!gotData) {
    const WaitResult w = WaitData(deadline, cancel);
    if (w == WaitResult::kCancelled) {
      *length = 0;
      return UDP_ERR_WAIT;
    }
    if (w == WaitResult::kFailed) {
      *length = 0;
      *error = UDP_ERR_WAIT;
      return UDP_ERR_WAIT;
    }
    if (w == WaitResult::kTimeout) {
      if (held == 0) {
        *error = UDP_ERR_TIMEOUT;
        return UDP_ERR_TIMEOUT;
      }
      break;
    }
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    const ssize_t got = ::recvfrom(recvFd_, datagram_.data(), datagram_.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      *length = 0;
      *error = UDP_ERR_WAIT;
      return UDP_ERR_WAIT;
    }
    // With acceptedSender 0, every datagram is dropped unless anySender is set. Dropped datagrams
    // do not end the wait, which goes on to the deadline.
    if (!options_.anySender && (options_.acceptedSender == 0 || from.sin_addr.s_addr != options_.acceptedSender)) {
      ++foreign_;  // only the server's own datagrams are taken
      continue;
    }
    gotData = true;
    int32_t room = capacity - held;
    // room goes in as the space left after the pending bytes and, as used here, comes back as the
    // bytes written at buffer + held.
    tracker_.Process(buffer + held, datagram_.data(), &room, static_cast<int32_t>(got));
    if (unpack_ && room > 0) {
      // UnpackEntries reads room bytes and may lengthen records, so it is given the whole space
      // left, and its output length replaces room.
      int32_t unpacked = capacity - held;
      UnpackEntries(buffer + held, room, &unpacked);
      room = unpacked;
    }
    held += room;
    *length = held;
  }
  // UDP_ERR_STREAM is reported through error while the return stays 0 and the delivered bytes stay
  // in buffer.
  if (!RequestLost()) *error = UDP_ERR_STREAM;
  return 0;
}

// Asks for at most kMcRequestMaxIds ids in one command. An exception from Send is traced and still
// counts as a working stream; false comes only from GetLostIds.
bool CAUdpSocket::RequestLost() {
  int32_t ids[kMcRequestMaxIds];
  int32_t count = kMcRequestMaxIds;
  if (!tracker_.GetLostIds(ids, &count)) return false;
  if (count <= 0 || link_ == nullptr) return true;
  try {
    CLinkParamList params;
    params.AddInt(0, port_);
    for (int32_t i = 0; i < count; ++i) params.AddInt(i + 1, ids[i]);
    link_->Send(0, 0, kCmdReqMcPacket, &params);
  } catch (...) {
    VXTRACE(TRACE_FAIL, kModuleLink, "ALPRequestMCPkt exception throw!");
  }
  return true;
}

// Only the first record's data type decides. Any type other than queued calls turns unpacking off
// until the next Init or Close, and the bytes pass through capped at the space.
void CAUdpSocket::UnpackEntries(uint8_t* bytes, int32_t length, int32_t* room) {
  const int32_t space = *room;
  if (length < kRtmRecordHeadSize) {
    *room = std::min(length, space);
    return;
  }
  if (ReadI32(bytes + kRtmRecordDataTypeOffset) != kRtmKindQueuedCalls) {
    unpack_ = false;  // this stream carries no queued calls
    *room = std::min(length, space);
    return;
  }
  // The input is copied because rewritten records are written back over bytes and may be longer
  // than the records not yet read.
  const std::vector<uint8_t> in(bytes, bytes + length);
  int32_t written = 0;
  bool keeping = false;  // once a record waits, the ones behind it wait too, in order
  std::vector<uint8_t> rec;
  for (int32_t pos = 0; length - pos >= kRtmRecordHeadSize;) {
    const uint8_t* r = in.data() + pos;
    const int32_t recLength = ReadI32(r);
    if (recLength < kRtmRecordHeadSize || recLength > length - pos) break;
    rec.assign(r, r + kRtmRecordHeadSize);
    if (ReadI32(r + kRtmRecordDataTypeOffset) == kRtmKindQueuedCalls) {
      if (UnpackQueuedCallBlock(r + kRtmRecordHeadSize, recLength - kRtmRecordHeadSize, &rec) < 0) {
        VXTRACE(TRACE_FAIL, kModuleLink, "Queued-call record of %d bytes dropped: entries outside the record",
                recLength);
        pos += recLength;
        continue;
      }
      // The expanded entries follow the copied head, and the head's length field is rewritten to
      // the new size.
      const int32_t newLength = static_cast<int32_t>(rec.size());
      std::memcpy(rec.data(), &newLength, 4);
    } else {
      rec.insert(rec.end(), r + kRtmRecordHeadSize, r + recLength);
    }
    pos += recLength;
    const int32_t n = static_cast<int32_t>(rec.size());
    // With space 100 and rewritten records of 60, 50 and 30, the 60 is written and both others are
    // kept, the 30 too although it would fit, so the order holds.
    if (!keeping && n <= space - written) {
      std::memcpy(bytes + written, rec.data(), rec.size());
      written += n;
    } else {
      keeping = true;
      pending_.push_back(rec);
    }
  }
  *room = written;
}

}  // namespace vexacom
