// One TCP link to the PBX server: sends command packets, and runs a receiver thread that sorts
// every received record into the response, event or command queue (or the asynchronous path).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "link_packet.h"
#include "link_semaphore.h"
#include "link_socket.h"
#include "platform/win/event.h"
#include "udp_socket.h"

namespace vexacom {

// Where responses that nobody waits for go (the session's asynchronous response processor).
class IAsyncResponseSink {
 public:
  virtual ~IAsyncResponseSink() = default;
  virtual void Enqueue(std::unique_ptr<LinkPayload> payload) = 0;
};

#pragma pack(push, 1)
// Where the server multicasts its real-time-monitor data; port 0 of the first family means none.
struct MulticastAddressRecord {
  int32_t nWorkgroupPort;
  int32_t nWorkgroupQueuePort;
  int32_t nAgentPort;
  char szGroup[20];  // dotted text, zero-terminated
  char szGuid[168];  // the stream identifier's 36-character text, zero-terminated
};
static_assert(sizeof(MulticastAddressRecord) == 200);
#pragma pack(pop)

class CVexaLink {
 public:
  static constexpr int32_t kTrimTo = 20;
  static constexpr int32_t kReceiveBuffer = linkwire::kMaxTotalLength;
  static constexpr uint32_t kStopWaitMs = 5000;
  // Consecutive receive failures (neither cancel nor break) after which the link counts as broken.
  static constexpr int32_t kMaxReceiveFailures = 50;

  CVexaLink(int32_t maxResponses, int32_t maxEvents, int32_t maxCommands);
  ~CVexaLink();
  CVexaLink(const CVexaLink&) = delete;
  CVexaLink& operator=(const CVexaLink&) = delete;

  // The socket is not owned and must outlive the link.
  int Start(IASocket* socket);
  // Gives the link its socket without starting the receiver: the link only sends.
  void Attach(IASocket* socket) { socket_ = socket; }
  int Send(int32_t sequenceId, int32_t location, int32_t code, const CLinkParamList* params);
  int GetResponse(int32_t sequenceId, int32_t code, int32_t* location, int32_t* result,
                  CLinkParamList* params, int32_t pollMs);
  int TakeResponse(int32_t sequenceId, int32_t* location, int32_t* code, int32_t* result,
                   CLinkParamList* params);
  int GetEvent(int32_t* location, int32_t* sequenceId, int32_t* code, CLinkParamList* params);
  int IsAsyncResponse(int32_t code) const;
  void DispatchPayload(int32_t length, const uint8_t* bytes);

  void SetAsyncSink(IAsyncResponseSink* sink) { asyncSink_.store(sink); }
  void SetCommandAsync(int32_t on) { commandAsync_.store(on != 0); }
  bool CommandAsync() const { return commandAsync_.load(); }
  // How long the multicast receivers wait for data before they count the feed as silent.
  void SetUdpWaitMs(uint32_t ms) { udpWaitMs_.store(ms); }
  uint32_t UdpWaitMs() const { return udpWaitMs_.load(); }
  int32_t Instance() const { return instance_; }
  bool IsRunning() const { return running_.load(); }
  bool IsBroken() const { return broken_.load(); }
  platform::win::Event& BrokenEvent() { return brokenEvent_; }
  platform::win::Event& UdpStoppedEvent() { return udpStoppedEvent_; }
  // Auto-reset: set whenever a packet brought events (the event queue then has entries).
  platform::win::Event& EventArrived() { return eventArrived_; }
  CLinkSemaphore& ResponseSemaphore() { return *queues_[kResponses].sem; }
  CLinkSemaphore& EventSemaphore() { return *queues_[kEvents].sem; }
  CLinkSemaphore& CommandSemaphore() { return *queues_[kCommands].sem; }
  int32_t QueuedResponses() const { return Queued(kResponses); }
  int32_t QueuedEvents() const { return Queued(kEvents); }
  int32_t QueuedCommands() const { return Queued(kCommands); }

  // Codes whose responses are matched by sequence id as well as by code.
  static bool MatchesBySequence(int32_t code);

  // ---- multicast real-time-monitor receivers ----
  static constexpr int32_t kMulticastTtl = 5;
  void SetMulticastAddress(const MulticastAddressRecord& record);
  MulticastAddressRecord MulticastAddress() const;
  // Pause after a failed receive.
  void SetUdpRetryMs(uint32_t ms) { udpRetryMs_.store(ms); }
  // Interface, accepted sender, hold time and loss limit of the receivers' sockets.
  void SetUdpOptions(const UdpRtmOptions& options);
  // Starts the workgroup, workgroup-queue and agent receivers in this order: 1 when all three run,
  // 0 when one could not be started (the later ones are not started).
  int StartUdpReceivers();
  // Receivers that have not ended yet.
  int32_t RunningUdpReceivers() const { return udpRunning_.load(); }
  // Receivers whose socket has joined the group and waits for data.
  int32_t JoinedUdpReceivers() const { return udpJoined_.load(); }
  platform::win::Event& UdpCancelEvent() { return udpCancelEvent_; }
  static int UdpWorkgroupReceiver(CVexaLink* link);
  static int UdpWorkgroupQueueReceiver(CVexaLink* link);
  static int UdpAgentReceiver(CVexaLink* link);
  // The receive loop the three receivers share.
  void UdpReceive(CAUdpSocket& socket, platform::win::Event& cancel);
  // Queues one real-time-monitor record (28-byte head and body) as an event. False when the
  // record is malformed or too long for an event.
  bool QueueRtmRecord(const uint8_t* record, int32_t length);
  // Queues the whole records of one delivery, in order; returns how many were queued.
  int32_t QueueRtmRecords(const uint8_t* bytes, int32_t length);

 private:
  enum QueueIndex { kResponses = 0, kEvents = 1, kCommands = 2 };
  struct Entry {
    std::unique_ptr<LinkPayload> payload;
    bool counted = false;  // already released on the semaphore
  };
  struct Queue {
    mutable std::mutex mu;
    std::deque<Entry> entries;
    int32_t limit = 0;
    std::unique_ptr<CLinkSemaphore> sem;
  };

  int32_t Queued(QueueIndex q) const;
  // `count`: the entry is released on the queue's semaphore at once.
  void Append(QueueIndex q, std::unique_ptr<LinkPayload> payload, bool count = false);
  static int UdpReceiverThread(CVexaLink* link, int family);
  void JoinUdpReceivers();
  void Receiver();
  void MarkBroken();

  IASocket* socket_ = nullptr;
  int32_t instance_ = -1;
  Queue queues_[3];
  std::atomic<bool> running_{false};
  std::atomic<bool> broken_{false};
  std::atomic<bool> commandAsync_{false};
  std::atomic<uint32_t> udpWaitMs_{60000};
  std::atomic<IAsyncResponseSink*> asyncSink_{nullptr};
  platform::win::Event brokenEvent_{true, false};
  platform::win::Event udpStoppedEvent_{true, false};
  platform::win::Event udpCancelEvent_{true, false};
  platform::win::Event receiverEnded_{true, false};
  platform::win::Event eventArrived_{false, false};
  std::thread receiver_;
  std::unique_ptr<uint8_t[]> receiveBuffer_;
  std::mutex sendMu_;  // one packet on the socket at a time

  mutable std::mutex udpMu_;  // guards mcAddress_, udpOptions_ and udpThreads_
  MulticastAddressRecord mcAddress_{};
  UdpRtmOptions udpOptions_;
  std::atomic<uint32_t> udpRetryMs_{500};
  std::atomic<int32_t> udpRunning_{0};
  std::atomic<int32_t> udpJoined_{0};
  std::vector<std::thread> udpThreads_;
};

// The next link instance number of the process (0, 1, 2, ...).
int32_t NextLinkInstance();

}  // namespace vexacom
