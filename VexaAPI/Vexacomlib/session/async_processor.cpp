/*
 * Queues link responses that no caller waits for and turns each into one result notification on a
 * worker thread of its own. TryEnqueue appends under mu_ and wakes Run, which pulls one entry at a
 * time through ProcessOne and Read. Read parses the entry's parameters and, for the two
 * call-information codes under the access option, fills the tagged block or the extra record;
 * ProcessCallInfoResponse may also enter the call into the line table. The notification itself
 * runs outside both locks. CAsyncCmdResultEvent hands a stored AsyncResult to COM clients and
 * builds call-information objects through makers installed at run time.
 */
#include "session/async_processor.h"

#include <atomic>
#include <cstring>

#include "link_status.h"
#include "link_switches.h"
#include "objects/call_info_object.h"
#include "platform/com/apartment.h"
#include "platform/win/win32.h"
#include "trace.h"

namespace vexacom {
namespace {

constexpr int32_t kGetCallInfo = 1024;
constexpr int32_t kGetExtraCallInfo = 1025;
constexpr HRESULT kNoObject = static_cast<HRESULT>(0x8004A00Eu);

// Set through the functions below from any thread; each getter loads the pointer once per call.
std::atomic<CallInfoObjectMaker> gCallInfoMaker{nullptr};
std::atomic<ExtraCallInfoObjectMaker> gExtraMaker{nullptr};

// Reads four bytes in host byte order; memcpy avoids an unaligned, type-punned load.
int32_t ReadWord(const uint8_t* p) {
  int32_t v = 0;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

void SetCallInfoObjectMaker(CallInfoObjectMaker maker) { gCallInfoMaker.store(maker); }
void SetExtraCallInfoObjectMaker(ExtraCallInfoObjectMaker maker) { gExtraMaker.store(maker); }
ExtraCallInfoObjectMaker CurrentExtraCallInfoObjectMaker() { return gExtraMaker.load(); }

// ---------------------------------------------------------------------------------------------
// CAsyncCmdResponseProcessor

CAsyncCmdResponseProcessor::CAsyncCmdResponseProcessor(Notify notify, CLineTable* lines,
                                                       const CServerVersion* version)
    : notify_(std::move(notify)), lines_(lines), version_(version) {}

CAsyncCmdResponseProcessor::~CAsyncCmdResponseProcessor() { StopThread(3000); }

bool CAsyncCmdResponseProcessor::TryEnqueue(std::unique_ptr<LinkPayload> entry) {
  if (!entry) return false;
  {
    std::lock_guard<std::mutex> g(mu_);
    // At kMaxEntries (65535) the entry is refused and destroyed when the unique_ptr parameter goes
    // out of scope.
    if (static_cast<int32_t>(queue_.size()) >= kMaxEntries) return false;  // `entry` is freed here
    queue_.push_back(std::move(entry));
  }
  cv_.notify_one();
  return true;
}

int32_t CAsyncCmdResponseProcessor::Queued() const {
  std::lock_guard<std::mutex> g(mu_);
  return static_cast<int32_t>(queue_.size());
}

void CAsyncCmdResponseProcessor::Detach() {
  std::lock_guard<std::mutex> g(notifyMu_);
  detached_.store(true);
}

void CAsyncCmdResponseProcessor::OnStop() {
  std::lock_guard<std::mutex> g(mu_);
  // Holding mu_ while notifying keeps the wake-up from falling between the worker's StopFlag check
  // and its wait.
  cv_.notify_all();
}

int CAsyncCmdResponseProcessor::Run() {
  try {
    const HRESULT entered = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
      {
        std::unique_lock<std::mutex> g(mu_);
        // Wakes on stop or on a queued entry; stop wins, so entries still queued at stop are left
        // unprocessed.
        cv_.wait(g, [&] { return StopFlag() || !queue_.empty(); });
        if (StopFlag()) break;
      }
      ProcessOne();
    }
    // S_OK and S_FALSE both count as succeeded and need the matching CoUninitialize; a failed call
    // must not be balanced.
    if (SUCCEEDED(entered)) CoUninitialize();
    return 1;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CAsyncCmdResponseProcessor::TrueThreadProc()");
    return -1;
  }
}

void CAsyncCmdResponseProcessor::ProcessOne() {
  AsyncResult r;
  // notify_ runs after Read has released both locks, so a sink that calls Detach from inside the
  // notification does not deadlock.
  if (Read(r)) notify_(r);
}

bool CAsyncCmdResponseProcessor::Read(AsyncResult& r) {
  std::lock_guard<std::mutex> hold(notifyMu_);
  // Once detached, each call still removes one entry, so the queue drains without notifications.
  if (detached_.load() || !notify_) {
    std::lock_guard<std::mutex> g(mu_);
    if (!queue_.empty()) queue_.pop_front();
    return false;
  }
  std::unique_ptr<LinkPayload> entry;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (queue_.empty()) return false;
    entry = std::move(queue_.front());
    queue_.pop_front();
  }
  r.sequenceId = entry->nSequenceId;
  r.code = entry->nCode;
  r.result = entry->nResult;
  r.location = entry->nLocation;
  CLinkParamList params;
  try {
    // Codes outside 1000..1154 are dropped without a notification, as is an entry whose parameters
    // fail to parse.
    if (r.code < kFirstCode || r.code > kLastCode) return false;
    if (entry->DataLength() > 0 && params.Parse(entry->DataLength(), entry->data.data()) != LINK_OK)
      return false;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CAsyncCmdResponseProcessor::GetRespn");
    return false;
  }
  entry.reset();
  // Only under this option are the two call-information codes decoded; other accepted codes notify
  // with just the four numbers, and a nonzero result on either call-information code suppresses
  // the notification.
  if ((AccessOptions() & A_OPT_FOR_WARDLEX) != 0) {
    if (r.code == kGetCallInfo) {
      if (r.result != 0) return false;
      if (!ProcessCallInfoResponse(r.location, params, r.callInfo)) return false;
      r.hasCallInfo = true;
    } else if (r.code == kGetExtraCallInfo) {
      if (r.result != 0) return false;
      if (!ReadExtraCallInfo(params, &r.extra)) return false;
      r.hasExtra = true;
    }
  }
  return true;
}

bool CAsyncCmdResponseProcessor::ProcessCallInfoResponse(int32_t location, CLinkParamList& params, uint8_t* block) {
  params.Rewind();
  int32_t id = 0, type = 0, size = 0;
  const uint8_t* data = nullptr;
  if (params.Next(&id, &type, &size, &data) != LINK_OK || type != 4 || size < callinfo::kTaggedSize) return false;
  std::memcpy(block, data, callinfo::kTaggedSize);
  // Without the sync option or a line table, copying the block is the whole job.
  if ((AccessOptions() & A_OPT_WARDLX_SYNCCALLINFO) == 0 || lines_ == nullptr) return true;
  try {
    const int32_t tag = ReadWord(data);
    const uint8_t* info = data + 4;
    int32_t key, direction;
    // The party that is not location becomes the key: with location 12, party A 12 and party B 30,
    // key is 30 and direction calling; with party A 30, key is 30 and direction called.
    if (callinfo::ReadInt(info, callinfo::kPartyAPad) == location) {
      key = callinfo::ReadInt(info, callinfo::kPartyBPad);
      direction = kCallingDirection;
    } else {
      key = callinfo::ReadInt(info, callinfo::kPartyAPad);
      direction = kCalledDirection;
    }
    CallRecord record;
    FillCallRecord(&record, info, direction, version_, 1);
    LineTableLock lock(*lines_);
    CLineRecord* line = lines_->GetByPad(tag);
    // Both the tagged line and the other party's line must be in the table, else nothing changes.
    if (lines_->GetByPad(key) == nullptr || line == nullptr) return true;
    // A zero SessionID clears the line's current call instead of adding one.
    if (record.SessionID == 0) {
      line->ClearCurrentCall();
      return true;
    }
    record.State = line->State;
    // The record takes the line's state, overwrites what AddCall stores under key, and key becomes
    // the active call.
    if (CallRecord* stored = line->AddCall(key, record)) *stored = record;
    line->ActiveCallId = key;
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kComTraceModule, "Exception in CAsyncCmdResponseProcessor::ProcessCallInfoResponse()");
  }
  return true;
}

bool CAsyncCmdResponseProcessor::ReadExtraCallInfo(CLinkParamList& params, ExtraCallInfoRecord* record) {
  params.Rewind();
  // Seven or more parameters give six texts including AAHistoryData; six give five, leaving
  // AAHistoryData as it was.
  const bool withHistory = params.Count() > 6;
  int32_t id = 0, type = 0, size = 0;
  const uint8_t* data = nullptr;
  // An answer with no parameters is accepted with hSession left at 0, which get_ExtraCallInfo
  // treats as no object.
  if (params.Next(&id, &type, &size, &data) != LINK_OK) return true;
  if (type != 1 || size < 4) return false;
  record->hSession = ReadWord(data);
  struct Field {
    char* to;
    size_t size;
  };
  const Field fields[] = {{record->SrcURL, sizeof record->SrcURL},     {record->SrcURLHistory, sizeof record->SrcURLHistory},
                          {record->FormData, sizeof record->FormData}, {record->IVRData, sizeof record->IVRData},
                          {record->UserData, sizeof record->UserData}, {record->AAHistoryData, sizeof record->AAHistoryData}};
  const size_t count = withHistory ? 6 : 5;
  for (size_t i = 0; i < count; ++i) {
    // A short answer stops early and leaves the remaining fields untouched; a non-text parameter
    // rejects the whole answer.
    if (params.Next(&id, &type, &size, &data) != LINK_OK) break;
    if (type != 2) return false;
    CopyBoundedText(fields[i].to, fields[i].size, data, static_cast<size_t>(size));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// CAsyncCmdResultEvent

namespace {
// Converts the int32 to the out-parameter's type, or returns E_POINTER for a null out.
template <class T>
HRESULT Give(T* out, int32_t value) {
  if (out == nullptr) return E_POINTER;
  *out = static_cast<T>(value);
  return S_OK;
}
}  // namespace

HRESULT CAsyncCmdResultEvent::get_SequenceId(LONG* pVal) { return Give(pVal, r_.sequenceId); }
HRESULT CAsyncCmdResultEvent::get_CommandCode(A_RESPONSE_ASYNCCOMMAND* pVal) { return Give(pVal, r_.code); }
HRESULT CAsyncCmdResultEvent::get_CommandResult(LONG* pVal) { return Give(pVal, r_.result); }
HRESULT CAsyncCmdResultEvent::get_Location(LONG* pVal) { return Give(pVal, r_.location); }

HRESULT CAsyncCmdResultEvent::get_CallInfo(IACallInfo** pVal) {
  return Guarded("CAsyncCmdResultEvent", "get_CallInfo", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    // A zero tag word counts as no call information, the same as a response that carried none.
    if (!r_.hasCallInfo || ReadWord(r_.callInfo) == 0)
      return ReportError("AsyncCmdResultEvent", IID_IAsyncCmdResultEvent, 122, kNoObject);
    const CallInfoObjectMaker maker = gCallInfoMaker.load();
    return maker ? maker(r_.callInfo, pVal) : MakeCallInfoObject(r_.callInfo, pVal);
  });
}

HRESULT CAsyncCmdResultEvent::get_ExtraCallInfo(IAExtraCallInfo** pVal) {
  return Guarded("CAsyncCmdResultEvent", "get_ExtraCallInfo", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    if (!r_.hasExtra || r_.extra.hSession == 0)
      return ReportError("AsyncCmdResultEvent", IID_IAsyncCmdResultEvent, 122, kNoObject);
    const ExtraCallInfoObjectMaker maker = gExtraMaker.load();
    // The extra object has no default maker, so until one is installed the call fails with
    // E_NOTIMPL.
    return maker ? maker(r_.extra, pVal) : E_NOTIMPL;
  });
}

}  // namespace vexacom
