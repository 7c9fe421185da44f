// The link's three multicast real-time-monitor receivers (workgroup, workgroup queue, agent) and
// the receive loop they share: each record that arrives in order becomes an EV_CODE_RTM_DATA event
// on the link's event queue.
#include <cstring>
#include <memory>

#include "link_packet.h"
#include "platform/win/clock.h"
#include "platform/win/types.h"
#include "platform/win/win32.h"
#include "trace.h"
#include "vexa_link.h"

namespace vexacom {
namespace {

// Trace module number used by every trace line in this file.
constexpr int32_t kModuleUdp = 200;

struct ReceiverWords {
  const char* enter;
  const char* initFailed;
  const char* quit;
};

// Trace formats per family, indexed 0 workgroup, 1 workgroup queue, 2 agent; UdpReceiverThread
// uses the same index to pick the port, so the rows must keep this order.
const ReceiverWords kWords[3] = {
    {"Enter UDP workgroup data Receiver thread %x", "Failed to init UDP workgroup socket in UDP Receiver thread %x",
     "Quit UDP workgroup data Receiver thread %x"},
    {"Enter UDP workgroup queue data Receiver thread %x",
     "Failed to init UDP workgroup queue socket in UDP Receiver thread %x",
     "Quit UDP workgroup queue data Receiver thread %x"},
    {"Enter UDP agent data Receiver thread %x", "Failed to init UDP agent socket in UDP Receiver thread %x",
     "Quit UDP agent data Receiver thread %x"},
};

// memcpy reads from any offset whatever its alignment; the bytes are taken in host order, with no
// swap.
int32_t ReadI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

unsigned ThreadIdForLog() { return static_cast<unsigned>(GetCurrentThreadId()); }

}  // namespace

// Both text fields are forced to end in a NUL. Each receiver copies the record once as it starts,
// so a change reaches only threads started later.
void CVexaLink::SetMulticastAddress(const MulticastAddressRecord& record) {
  std::lock_guard<std::mutex> g(udpMu_);
  mcAddress_ = record;
  mcAddress_.szGroup[sizeof mcAddress_.szGroup - 1] = '\0';
  mcAddress_.szGuid[sizeof mcAddress_.szGuid - 1] = '\0';
}

MulticastAddressRecord CVexaLink::MulticastAddress() const {
  std::lock_guard<std::mutex> g(udpMu_);
  return mcAddress_;
}

// Like the address, the options are copied once by each receiver thread as it starts.
void CVexaLink::SetUdpOptions(const UdpRtmOptions& options) {
  std::lock_guard<std::mutex> g(udpMu_);
  udpOptions_ = options;
}

// udpMu_ is held while launching, so each new thread waits at its copy of the address until all
// three exist. udpRunning_ rises before a thread exists and falls when its procedure returns. If a
// launch throws, only that increment is undone and 0 is returned, while threads already started
// keep running in udpThreads_.
int CVexaLink::StartUdpReceivers() {
  using Proc = int (*)(CVexaLink*);
  const Proc procs[3] = {&UdpWorkgroupReceiver, &UdpWorkgroupQueueReceiver, &UdpAgentReceiver};
  std::lock_guard<std::mutex> g(udpMu_);
  for (Proc proc : procs) {
    try {
      udpRunning_.fetch_add(1);
      udpThreads_.emplace_back([this, proc] {
        proc(this);
        udpRunning_.fetch_sub(1);
      });
    } catch (const std::exception&) {
      udpRunning_.fetch_sub(1);
      return 0;
    }
  }
  return 1;
}

// Joined outside udpMu_, since a receiver that has not copied its address yet needs that lock. It
// waits for each receive loop to end, so running_ or udpCancelEvent_ must be changed first, as the
// destructor does.
void CVexaLink::JoinUdpReceivers() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> g(udpMu_);
    threads.swap(udpThreads_);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

int CVexaLink::UdpWorkgroupReceiver(CVexaLink* link) { return UdpReceiverThread(link, 0); }
int CVexaLink::UdpWorkgroupQueueReceiver(CVexaLink* link) { return UdpReceiverThread(link, 1); }
int CVexaLink::UdpAgentReceiver(CVexaLink* link) { return UdpReceiverThread(link, 2); }

// family must be 0, 1 or 2. Returns -1 for a null link or a failed Init, 0 after the loop ends;
// udpJoined_ counts the threads inside the loop.
int CVexaLink::UdpReceiverThread(CVexaLink* link, int family) {
  const unsigned tid = ThreadIdForLog();
  const ReceiverWords& words = kWords[family];
  VXTRACE(TRACE_DEBUG, kModuleUdp, words.enter, tid);
  if (link == nullptr) return -1;
  MulticastAddressRecord address;
  UdpRtmOptions options;
  {
    std::lock_guard<std::mutex> g(link->udpMu_);
    address = link->mcAddress_;
    options = link->udpOptions_;
  }
  const int32_t ports[3] = {address.nWorkgroupPort, address.nWorkgroupQueuePort, address.nAgentPort};
  CAUdpSocket socket(link, options);
  // strnlen stops at the array's end even without a NUL; an empty group gives length 0, which Init
  // refuses.
  const int32_t groupLength = static_cast<int32_t>(strnlen(address.szGroup, sizeof address.szGroup));
  const int32_t guidLength = static_cast<int32_t>(strnlen(address.szGuid, sizeof address.szGuid));
  if (socket.Init(ports[family], address.szGroup, groupLength, kMulticastTtl, address.szGuid, guidLength) != 0) {
    VXTRACE(TRACE_FAIL, kModuleUdp, words.initFailed, tid);
    return -1;
  }
  link->udpJoined_.fetch_add(1);
  link->UdpReceive(socket, link->udpCancelEvent_);
  link->udpJoined_.fetch_sub(1);
  VXTRACE(TRACE_DEBUG, kModuleUdp, words.quit, tid);
  socket.Close();
  return 0;
}

// The body (length minus the 28-byte head) becomes parameter 1, a block of a zero int, the body
// size and the body; parameter 0 is the data type at offset 24. For length 40 the body is 12 bytes
// and the block 20. Returns false for an empty body or a block over 0xFFFF bytes.
bool CVexaLink::QueueRtmRecord(const uint8_t* record, int32_t length) {
  if (length <= kRtmRecordHeadSize) return false;
  const int32_t n = length - kRtmRecordHeadSize;
  CLinkParamList params;
  std::vector<uint8_t> block(static_cast<size_t>(n) + 8);
  const int32_t zero = 0;
  std::memcpy(block.data(), &zero, 4);
  std::memcpy(block.data() + 4, &n, 4);
  std::memcpy(block.data() + 8, record + kRtmRecordHeadSize, static_cast<size_t>(n));
  if (n + 8 > 0xFFFF || params.AddInt(0, ReadI32(record + kRtmRecordDataTypeOffset)) != LINK_OK ||
      params.Add(1, 5, n + 8, block.data()) != LINK_OK)
    return false;
  auto payload = std::make_unique<LinkPayload>();
  payload->nType = ReadI32(record + 4);
  payload->nSequenceId = ReadI32(record + 8);
  payload->nLocation = ReadI32(record + 12);
  payload->nCode = ReadI32(record + 16);
  payload->nResult = 0;
  payload->data.assign(params.Data(), params.Data() + params.Length());
  // Appended as counted, so the event semaphore is released before eventArrived_ wakes readers.
  Append(kEvents, std::move(payload), true);
  eventArrived_.Set();
  return true;
}

// A cancelled Receive leaves both error and length at 0, so nothing is queued and the loop test
// ends the thread.
void CVexaLink::UdpReceive(CAUdpSocket& socket, platform::win::Event& cancel) {
  const unsigned tid = ThreadIdForLog();
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kUdpDatagramMax]);
  while (running_.load() && !cancel.IsSet()) {
    int32_t length = kUdpDatagramMax;
    int32_t error = 0;
    socket.Receive(buffer.get(), &length, udpWaitMs_.load(), &error, &cancel);
    // A timeout ends the thread and sets udpStoppedEvent_ only while the link is not broken; after
    // MarkBroken a timeout is treated like any other error and retried.
    if (error == UDP_ERR_TIMEOUT && !broken_.load()) {
      udpStoppedEvent_.Set();
      VXTRACE(TRACE_DEBUG, kModuleUdp, "UDP RTM data is not available, the RTM thread quit in UDP Receiver thread %x",
              tid);
      VXTRACE(TRACE_WARNING, kModuleUdp, "Failed to receive UDP workgroup data in UDP Receiver thread %x. Error code %d",
              tid, error);
      return;
    }
    // Any other error waits udpRetryMs_ before the next Receive.
    if (error != 0) {
      platform::win::CurrentClock().SleepMs(udpRetryMs_.load());
      continue;
    }
    QueueRtmRecords(buffer.get(), length);
  }
}

// Returns how many records were queued. For 100 bytes holding records of 40 and 60, both are
// queued; if the second claimed 70, only 60 bytes remain for it and the walk stops after one. A
// record that QueueRtmRecord refuses is still stepped over.
int32_t CVexaLink::QueueRtmRecords(const uint8_t* bytes, int32_t length) {
  int32_t queued = 0;
  // Whole records only; a record that claims more than is left ends the walk.
  for (int32_t pos = 0; length - pos >= 4;) {
    const int32_t recLength = ReadI32(bytes + pos);
    if (recLength > length - pos) break;
    // A record without a body (or with a negative length) drops the rest; compared as it is, so
    // that no length can overflow the arithmetic.
    if (recLength <= kRtmRecordHeadSize) break;
    if (QueueRtmRecord(bytes + pos, recLength)) ++queued;
    pos += recLength;
  }
  return queued;
}

}  // namespace vexacom
