/*
 * Runs one link to the server over an IASocket. Start launches Receiver, which finds each packet
 * by its magic tag, reads the header and the rest, and hands the packet to DispatchPayload.
 * DispatchPayload splits it into payloads and files them in three bounded queues, for responses,
 * events and commands, each with a semaphore counting its entries. Send builds and writes one
 * command packet. GetResponse polls the response queue for up to about six seconds, while
 * TakeResponse and GetEvent take without waiting.
 */
#include "vexa_link.h"

#include <cstring>
#include <system_error>
#include <vector>

#include "link_codes.h"
#include "link_switches.h"
#include "platform/win/clock.h"
#include "platform/win/types.h"
#include "platform/win/win32.h"
#include "trace.h"

namespace vexacom {
namespace {

constexpr int32_t kModuleSocket = 100;
constexpr int32_t kModuleLink = 200;

// Shared by every link; each Start takes the next value, counting from 0, and Send stamps it into
// each packet's parser.
std::atomic<int32_t> g_linkInstance{0};

// Indexed by the queue index that Append was given, so the rows must follow the queue index
// values.
const char* const kOverflowLines[3] = {
    "Command Response Queue Overflow. The Queue will be cleared. The previous commands maybe lost response.",
    "Event Queue Overflow. The Queue will be cleared. Some Events maybe lost.",
    "Command Queue Overflow. The Queue will be cleared. Some commands is not Sended.",
};

unsigned ThreadIdForLog() { return static_cast<unsigned>(GetCurrentThreadId()); }

}  // namespace

int32_t NextLinkInstance() { return g_linkInstance.fetch_add(1); }

// Each limit is the overflow threshold that Append checks, and it is also passed to that queue's
// semaphore.
CVexaLink::CVexaLink(int32_t maxResponses, int32_t maxEvents, int32_t maxCommands) {
  queues_[kResponses].limit = maxResponses;
  queues_[kEvents].limit = maxEvents;
  queues_[kCommands].limit = maxCommands;
  for (auto& q : queues_) q.sem = std::make_unique<CLinkSemaphore>(q.limit);
}

// The UDP receivers are cancelled and joined first, then the socket is cancelled to wake Receiver.
// The kStopWaitMs wait only decides the trace; join runs either way and lasts as long as the
// thread does.
CVexaLink::~CVexaLink() {
  udpCancelEvent_.Set();
  running_.store(false);
  JoinUdpReceivers();
  if (receiver_.joinable()) {
    // Wake the receiver where it blocks: the socket's cancel ends its tag search or receive.
    if (socket_ != nullptr) socket_->Cancel();
    if (receiverEnded_.Wait(kStopWaitMs) != WAIT_OBJECT_0)
      VXTRACE(TRACE_DEBUG, kModuleLink, "Close VexaLink receiver thread timeout");
    receiver_.join();
  }
}

// An instance number is taken even when socket is null. The events are reset so signals from an
// earlier run are not seen; if the thread cannot be created, running_ is cleared again.
int CVexaLink::Start(IASocket* socket) {
  instance_ = NextLinkInstance();
  if (socket == nullptr) return LINK_ERR_ARGUMENT;
  socket_ = socket;
  brokenEvent_.Reset();
  udpStoppedEvent_.Reset();
  receiverEnded_.Reset();
  running_.store(true);
  try {
    receiveBuffer_.reset(new uint8_t[kReceiveBuffer]);
    receiver_ = std::thread([this] { Receiver(); });
  } catch (const std::exception&) {
    running_.store(false);
    return LINK_ERR_THREAD;
  }
  return LINK_OK;
}

int CVexaLink::Send(int32_t sequenceId, int32_t location, int32_t code, const CLinkParamList* params) {
  if (socket_ == nullptr) return LINK_ERR_NO_SOCKET;
  CALinkParser parser;
  parser.SetInstance(instance_);
  if (parser.AddPayload(sequenceId, location, linkwire::kRecordCommand, code, params) != LINK_OK)
    return LINK_ERR_ADD_RECORD;
  // The wire packet is the magic, then the dumped packet, whose size includes the checksum.
  const int32_t size = parser.UsedLength() + linkwire::kMagicLength + linkwire::kChecksumSize;
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    return LINK_ERR_NO_MEMORY;
  }
  VXTRACE(TRACE_GENERAL, kModuleLink, "Send command %s nSequenceId:%d nLocation:%d", GetCmdCodeName(code),
          sequenceId, location);
  if (params) params->Trace("\t\t\t****SendParam***", SecretParamMask(code));
  std::memcpy(buffer.data(), linkwire::kMagic, linkwire::kMagicLength);
  int result = LINK_OK;
  if (parser.DumpPacket(size - linkwire::kMagicLength, buffer.data() + linkwire::kMagicLength) != LINK_OK) {
    result = LINK_ERR_DUMP;
  } else {
    // Commands may be sent from several threads; each packet goes out whole, never with another
    // one's bytes inside it.
    std::lock_guard<std::mutex> onePacket(sendMu_);
    if (socket_->Send(size, buffer.data(), nullptr) != LINK_OK) result = LINK_ERR_SEND;
  }
  VXTRACE(TRACE_DEBUG, kModuleLink, "Send command %d: nRet = %d", code, result);
  return result;
}

// For these codes a response is taken only on an exact sequence id; for other codes GetResponse
// falls back to the oldest response with the same code.
bool CVexaLink::MatchesBySequence(int32_t code) {
  return code == 1022 || (code >= 1049 && code <= 1069) || code == 1126 || (code >= 1136 && code <= 1138) ||
         code == 1145;
}

// Scans the whole queue each round. Time is counted in whole seconds, and the loop ends once
// elapsed passes 5 or goes negative: started at 10.9 s it stops at 16.0 s, and started at 10.0 s
// it also stops at 16.0 s. The wait is therefore between about 5 and 6 seconds, plus one poll.
int CVexaLink::GetResponse(int32_t sequenceId, int32_t code, int32_t* location, int32_t* result,
                           CLinkParamList* params, int32_t pollMs) {
  if (pollMs <= 10) pollMs = 50;
  auto& clock = platform::win::CurrentClock();
  const int64_t startSec = static_cast<int64_t>(clock.NowMs() / 1000);
  const bool bySequence = MatchesBySequence(code);
  Queue& q = queues_[kResponses];
  int status = LINK_ERR_NO_RESPONSE;
  // The last* values follow the last entry looked at, so the trace shows something even when
  // nothing matched.
  int32_t lastResult = 0, lastCode = code, lastSequence = sequenceId, lastLocation = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(q.mu);
      auto match = q.entries.end();
      for (auto it = q.entries.begin(); it != q.entries.end(); ++it) {
        const LinkPayload& p = *it->payload;
        lastResult = p.nResult;
        lastCode = p.nCode;
        lastSequence = p.nSequenceId;
        lastLocation = p.nLocation;
        if (p.nCode != code) continue;
        if (p.nSequenceId == sequenceId) {  // an exact answer always wins
          match = it;
          break;
        }
        if (!bySequence && match == q.entries.end()) match = it;
      }
      if (match != q.entries.end()) {
        std::unique_ptr<LinkPayload> p = std::move(match->payload);
        q.entries.erase(match);
        lastResult = p->nResult;
        lastCode = p->nCode;
        lastSequence = p->nSequenceId;
        lastLocation = p->nLocation;
        if (location) *location = p->nLocation;
        if (result) *result = p->nResult;
        status = LINK_OK;
        // Only sequence-matched codes clear params before parsing into it.
        if (bySequence && params) params->Clear();
        // A body that fails to parse still leaves the entry removed; the call then returns
        // LINK_ERR_BAD_BODY.
        if (!p->data.empty() && params && params->Parse(p->DataLength(), p->data.data()) != LINK_OK)
          status = LINK_ERR_BAD_BODY;
        break;
      }
    }
    const int64_t elapsed = static_cast<int64_t>(clock.NowMs() / 1000) - startSec;
    if (elapsed < 0 || elapsed > 5) break;
    clock.SleepMs(static_cast<uint32_t>(pollMs));
  }
  VXTRACE(TRACE_GENERAL, kModuleLink, "RespCode:%s Cmd:%s nSequenceId:%d nLocation:%d",
          GetRespCodeName(lastResult), GetCmdCodeName(lastCode), lastSequence, lastLocation);
  if (params) params->Trace("\t\t\t****RespParam***");
  return status;
}

// Takes without waiting: sequenceId -1 takes the oldest response, and any other value takes the
// first response with that id whatever its code.
int CVexaLink::TakeResponse(int32_t sequenceId, int32_t* location, int32_t* code, int32_t* result,
                            CLinkParamList* params) {
  Queue& q = queues_[kResponses];
  int status = LINK_ERR_NO_RESPONSE;
  int32_t takenCode = 0;
  {
    std::lock_guard<std::mutex> g(q.mu);
    auto it = q.entries.begin();
    if (sequenceId != -1) {
      while (it != q.entries.end() && it->payload->nSequenceId != sequenceId) ++it;
    }
    if (it != q.entries.end()) {
      std::unique_ptr<LinkPayload> p = std::move(it->payload);
      q.entries.erase(it);
      takenCode = p->nCode;
      if (location) *location = p->nLocation;
      if (code) *code = p->nCode;
      if (result) *result = p->nResult;
      status = LINK_OK;
      if (!p->data.empty() && params && params->Parse(p->DataLength(), p->data.data()) != LINK_OK)
        status = LINK_ERR_BAD_BODY;
    }
  }
  VXTRACE(TRACE_DEBUG, kModuleLink, "Get response of command %d, nRet = %d", takenCode, status);
  return status;
}

// Takes the oldest event or returns LINK_ERR_NO_EVENT at once; the entry is removed even when its
// body fails to parse.
int CVexaLink::GetEvent(int32_t* location, int32_t* sequenceId, int32_t* code, CLinkParamList* params) {
  Queue& q = queues_[kEvents];
  int status = LINK_OK;
  int32_t eventCode = 0;
  {
    std::lock_guard<std::mutex> g(q.mu);
    if (q.entries.empty()) return LINK_ERR_NO_EVENT;
    std::unique_ptr<LinkPayload> p = std::move(q.entries.front().payload);
    q.entries.pop_front();
    eventCode = p->nCode;
    if (location) *location = p->nLocation;
    if (sequenceId) *sequenceId = p->nSequenceId;
    if (code) *code = p->nCode;
    if (!p->data.empty() && params && params->Parse(p->DataLength(), p->data.data()) != LINK_OK)
      status = LINK_ERR_BAD_BODY;
    VXTRACE(TRACE_GENERAL, kModuleLink, "Receive Event %s nSequenceId:%d nLocation:%d",
            GetEventCodeName(p->nCode), p->nSequenceId, p->nLocation);
    if (params) params->Trace("\t\t\t****EventParam***");
  }
  VXTRACE(TRACE_DEBUG, kModuleLink, "Get event %d with buffer 0X%0X", eventCode,
          static_cast<unsigned>(reinterpret_cast<uintptr_t>(params)));
  return status;
}

// CMD_MWI_UPDATE is always asynchronous; other codes are asynchronous only while commandAsync_ is
// set, as CommandSkipFlag decides.
int CVexaLink::IsAsyncResponse(int32_t code) const {
  if (code == CMD_MWI_UPDATE) return 1;
  if (!commandAsync_.load()) return 0;
  return CommandSkipFlag(code);
}

int32_t CVexaLink::Queued(QueueIndex q) const {
  std::lock_guard<std::mutex> g(queues_[q].mu);
  return static_cast<int32_t>(queues_[q].entries.size());
}

// At the limit, the oldest entries are dropped down to kTrimTo before the new one is added, and
// each counted one takes back its semaphore count. count true releases the semaphore now; false
// leaves the entry for the counting pass at the end of DispatchPayload.
void CVexaLink::Append(QueueIndex index, std::unique_ptr<LinkPayload> payload, bool count) {
  Queue& q = queues_[index];
  std::lock_guard<std::mutex> g(q.mu);
  if (static_cast<int32_t>(q.entries.size()) >= q.limit) {
    VXTRACE(TRACE_WARNING, kModuleLink, "%s", kOverflowLines[index]);
    while (static_cast<int32_t>(q.entries.size()) > kTrimTo) {
      if (q.entries.front().counted) q.sem->TryTake();
      q.entries.pop_front();
    }
  }
  q.entries.push_back(Entry{std::move(payload), count});
  if (count) q.sem->Release(1);
}

// The payloads of one packet are queued uncounted, and the semaphores count them only after all
// are queued. Asynchronous responses go to the sink, or are dropped when none is set; skipped
// responses and unknown types are dropped too.
void CVexaLink::DispatchPayload(int32_t length, const uint8_t* bytes) {
  CALinkParser parser;
  if (parser.LoadPacket(length, bytes) <= 0) {
    VXTRACE(TRACE_DEBUG, kModuleLink, "CVexaLink::DispatchPayload: ALParser.LoadPacket < 0");
    return;
  }
  bool touched[3] = {false, false, false};
  for (;;) {
    auto payload = std::make_unique<LinkPayload>();
    if (parser.GetPayload(payload.get()) != LINK_OK) break;
    const int32_t type = payload->nType;
    VXTRACE(TRACE_DEBUG, kModuleSocket, "CVexaLink::DispatchPayload(): dispatch a packet type = %d", type);
    if (type == linkwire::kRecordResponse) {
      const int32_t code = payload->nCode;
      if (IsSkippedApcResponse(code)) continue;
      const bool async =
          IsAsyncResponse(code) || ((AccessOptions() & A_OPT_FOR_WARDLEX) != 0 &&
                                    (code == CMD_GET_CALLINFO || code == CMD_GET_EXTRACALLINFO));
      if (async) {
        if (IAsyncResponseSink* sink = asyncSink_.load()) sink->Enqueue(std::move(payload));
        continue;
      }
      Append(kResponses, std::move(payload));
      touched[kResponses] = true;
    } else if (type == linkwire::kRecordEvent) {
      Append(kEvents, std::move(payload));
      touched[kEvents] = true;
    } else if (type == linkwire::kRecordCommand) {
      Append(kCommands, std::move(payload));
      touched[kCommands] = true;
    }
  }
  // Count on each semaphore the entries of this packet that are still queued.
  for (int i = 0; i < 3; ++i) {
    if (!touched[i]) continue;
    Queue& q = queues_[i];
    std::lock_guard<std::mutex> g(q.mu);
    // Entries trimmed away by an overflow before this pass are never counted.
    int32_t fresh = 0;
    for (auto& e : q.entries) {
      if (!e.counted) {
        e.counted = true;
        ++fresh;
      }
    }
    q.sem->Release(fresh);
  }
  if (touched[kEvents]) eventArrived_.Set();
}

// broken_ changes UdpReceive: after this, a UDP timeout no longer ends a receiver thread but is
// retried.
void CVexaLink::MarkBroken() {
  broken_.store(true);
  brokenEvent_.Set();
}

// Each round searches for the magic tag, then reads the fixed header and the rest that
// ValidateHeader reports. failures counts the steps that failed since the last good one; at
// kMaxReceiveFailures the socket is closed and the link marked broken. Every exit reaches
// receiverEnded_, which the destructor waits on.
void CVexaLink::Receiver() {
  const unsigned tid = ThreadIdForLog();
  VXTRACE(TRACE_DEBUG, kModuleLink, "Enter CVexaLink::Receiver thread %x", tid);
  uint8_t* buf = receiveBuffer_.get();
  int32_t fill = 0;
  int32_t failures = 0;
  auto quit = [&] { VXTRACE(TRACE_DEBUG, kModuleLink, "Quit CVexaLink::Receiver thread %x", tid); };
  while (running_.load()) {
    if (failures >= kMaxReceiveFailures) {
      // A socket that fails the same way again and again is as good as broken.
      VXTRACE(TRACE_FAIL, kModuleLink, "The communication is broken in thread %x.", tid);
      socket_->Close();
      MarkBroken();
      break;
    }
    int32_t stored = 0;
    // Bytes before the tag are stored after those kept from earlier failed searches, so fill grows
    // until a search succeeds.
    int r = socket_->WaitTag(linkwire::kMagicLength, linkwire::kMagic, kReceiveBuffer - fill, buf + fill,
                             &stored);
    if (r == LINK_ERR_CANCELLED) {
      quit();
      break;
    }
    if (r == LINK_ERR_BROKEN) {
      VXTRACE(TRACE_FAIL, kModuleLink, "The communication is broken in thread %x.", tid);
      socket_->Close();
      MarkBroken();
      break;
    }
    if (r != LINK_OK) {
      fill += stored;
      ++failures;
      continue;
    }
    fill += stored;
    // Everything gathered before the tag is offered to DispatchPayload as one packet, then
    // discarded.
    if (fill > 0) DispatchPayload(fill, buf);  // stray bytes: normally refused and logged
    fill = 0;
    std::memset(buf, 0, linkwire::kPacketHeaderSize);
    r = socket_->Recv(linkwire::kPacketHeaderSize, buf, nullptr);
    if (r == LINK_ERR_CANCELLED) {
      quit();
      break;
    }
    if (r == LINK_ERR_BROKEN) {
      VXTRACE(TRACE_DEBUG, kModuleLink, "The communication is broken in thread %x.", tid);
      // Unlike a broken tag search, a broken header read cancels the socket instead of closing it.
      socket_->Cancel();
      MarkBroken();
      break;
    }
    if (r != LINK_OK) {
      ++failures;
      continue;
    }
    const int rest = CALinkParser::ValidateHeader(linkwire::kPacketHeaderSize, buf);
    // A header that fails validation is skipped and the search starts again; failures is reset
    // because the reads themselves worked.
    if (rest < 0) {
      failures = 0;
      continue;
    }
    r = socket_->Recv(rest, buf + linkwire::kPacketHeaderSize, nullptr);
    if (r == LINK_ERR_CANCELLED) {
      quit();
      break;
    }
    if (r != LINK_OK) {
      ++failures;
      continue;
    }
    failures = 0;
    DispatchPayload(linkwire::kPacketHeaderSize + rest, buf);
  }
  receiverEnded_.Set();
}

}  // namespace vexacom
