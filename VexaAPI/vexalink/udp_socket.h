// CAUdpSocket: one multicast real-time-monitor stream. It joins the server's group on a port, puts
// the frames back in order with a CPktSeqIDMgr, unpacks the compact queued-call entries of
// workgroup-queue records, keeps records that did not fit the caller's buffer, and asks the link
// for the frames that went missing.
//
// Real-time-monitor record: a 28-byte head {int32 length (head included), type, sequence id,
// location, code, reserved, data type}, then the body.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "pkt_seq_id_mgr.h"

namespace platform::win {
class Event;
}

namespace vexacom {

class CVexaLink;

inline constexpr int32_t kRtmRecordHeadSize = 28;
inline constexpr int32_t kRtmRecordDataTypeOffset = 24;
inline constexpr int32_t kUdpDatagramMax = 65500;
inline constexpr int32_t kMcRequestMaxIds = 64;

// Results and errors of Receive.
enum : int32_t {
  UDP_ERR_TIMEOUT = -1001,
  UDP_ERR_WAIT = -1003,
  UDP_ERR_STREAM = -1004,
};

// How many leading bytes of `data` are whole records (each longer than its head and within
// `length`); what follows is no record to take.
int32_t WholeRtmRecords(const uint8_t* data, int32_t length);

// Parses a GUID's 36-character text (no braces) into its 16 binary bytes as the stream sends
// them: Data1, Data2 and Data3 little-endian, Data4 as written. An empty text gives all zero.
bool ParseStreamGuid(const char* text, size_t length, uint8_t out[16]);

// Where and from whom the socket takes datagrams.
struct UdpRtmOptions {
  // Address of the interface the group is joined on; empty joins on any interface and falls back
  // to 127.0.0.1 when that is refused (a host without a default route).
  std::string interfaceAddress;
  // Only datagrams from this IPv4 address (network order) are taken. 0 means that the server's
  // address is not known: then nothing is taken, unless anySender is set.
  uint32_t acceptedSender = 0;
  // Takes datagrams from every sender.
  bool anySender = false;
  int32_t holdSeconds = 30;
  int32_t lossLimit = 20;
};

class CAUdpSocket {
 public:
  explicit CAUdpSocket(CVexaLink* link = nullptr, UdpRtmOptions options = {});
  ~CAUdpSocket();
  CAUdpSocket(const CAUdpSocket&) = delete;
  CAUdpSocket& operator=(const CAUdpSocket&) = delete;

  // 0 on success, 1 on any failure.
  int Init(int32_t port, const char* group, int32_t groupLength, int32_t ttl, const char* guidText,
           int32_t guidLength);
  int Close();
  // Reads what is due into `buffer`: `*length` is its capacity on entry and the bytes delivered on
  // return. Returns 0, 1 (bad arguments), UDP_ERR_TIMEOUT or UDP_ERR_WAIT; `*error` receives 0,
  // UDP_ERR_TIMEOUT, UDP_ERR_WAIT or UDP_ERR_STREAM.
  int Receive(uint8_t* buffer, int32_t* length, uint32_t waitMs, int32_t* error, platform::win::Event* cancel);
  // Rewrites the records in `bytes` with their queued-call entries unpacked; `*room` is the space
  // at `bytes` on entry and the bytes written on return. Records that do not fit are kept for the
  // next Receive.
  void UnpackEntries(uint8_t* bytes, int32_t length, int32_t* room);

  int32_t Port() const { return port_; }
  bool UnpackOn() const { return unpack_; }
  size_t PendingCount() const { return pending_.size(); }
  CPktSeqIDMgr& Tracker() { return tracker_; }
  // Datagrams dropped because they came from another sender (or the sender was not known).
  uint64_t ForeignDatagrams() const { return foreign_; }

 private:
  enum class WaitResult { kData, kTimeout, kCancelled, kFailed };
  WaitResult WaitData(uint64_t deadlineMs, platform::win::Event* cancel);
  int32_t TakePending(uint8_t* buffer, int32_t capacity);
  // Asks the link for the missing frames; false when the stream runs badly.
  bool RequestLost();

  CVexaLink* link_;
  UdpRtmOptions options_;
  int32_t port_ = 0;
  int32_t ttl_ = 0;
  char group_[64] = {};
  uint32_t joinedInterface_ = 0;
  int recvFd_ = -1;
  int sendFd_ = -1;
  CPktSeqIDMgr tracker_;
  bool unpack_ = true;
  std::deque<std::vector<uint8_t>> pending_;
  std::vector<uint8_t> datagram_;
  uint64_t foreign_ = 0;
};

}  // namespace vexacom
