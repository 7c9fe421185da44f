// One TCP link to the PBX server: sends command packets, and runs a receiver thread that sorts
// every received record into the response, event or command queue (or the asynchronous path).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "link_packet.h"
#include "link_semaphore.h"
#include "link_socket.h"
#include "platform/win/event.h"

namespace vexacom {

// Where responses that nobody waits for go (the session's asynchronous response processor).
class IAsyncResponseSink {
 public:
  virtual ~IAsyncResponseSink() = default;
  virtual void Enqueue(std::unique_ptr<LinkPayload> payload) = 0;
};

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
  void Append(QueueIndex q, std::unique_ptr<LinkPayload> payload);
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
};

// The next link instance number of the process (0, 1, 2, ...).
int32_t NextLinkInstance();

}  // namespace vexacom
