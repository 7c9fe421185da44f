// The session's asynchronous response processor: responses nobody waits for (the message-waiting
// update always, the commands marked asynchronous while the session asks for it, and the call
// information answers while the access option says so) are queued by the link's receiver and
// turned, on the processor's own thread, into one result notification each. Call information can
// also update the line table on the way.
//
// AsyncCmdResultEvent is the object the notification carries.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "VexaComLib.h"
#include "call_info.h"
#include "cathread.h"
#include "com_object.h"
#include "line_table.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"
#include "vexa_link.h"

namespace vexacom {

// What one processed response hands to the notification.
struct AsyncResult {
  int32_t sequenceId = 0;
  int32_t code = 0;
  int32_t result = 0;
  int32_t location = 0;
  bool hasCallInfo = false;
  uint8_t callInfo[callinfo::kTaggedSize] = {};  // tag and call-information block
  bool hasExtra = false;
  ExtraCallInfoRecord extra = {};
};

class CAsyncCmdResponseProcessor final : public CAThread, public IAsyncResponseSink {
 public:
  static constexpr int32_t kMaxEntries = 0xFFFF;
  static constexpr int32_t kFirstCode = 1000;
  static constexpr int32_t kLastCode = 1154;

  using Notify = std::function<void(const AsyncResult&)>;
  // `lines` (may be null) is the table call information updates; `version` may be null.
  CAsyncCmdResponseProcessor(Notify notify, CLineTable* lines, const CServerVersion* version);
  ~CAsyncCmdResponseProcessor() override;

  // Queues a response; false (the entry is freed, nothing queued) when 0xFFFF entries wait.
  bool TryEnqueue(std::unique_ptr<LinkPayload> entry);
  void Enqueue(std::unique_ptr<LinkPayload> entry) override { TryEnqueue(std::move(entry)); }
  int32_t Queued() const;
  // Takes and processes the first queued entry (the thread's step; tests call it directly).
  void ProcessOne();
  // Detaches the notification target: later entries are taken and dropped. Waits for an entry
  // being read, not for a notification under way (whose sink may be what calls this).
  void Detach();

  // The call-information answer of `location`: false when the first parameter is no block of at
  // least 508 bytes; with A_OPT_WARDLX_SYNCCALLINFO the call is entered into the line table.
  // `block` receives the first 508 bytes.
  bool ProcessCallInfoResponse(int32_t location, CLinkParamList& params, uint8_t* block);

 protected:
  int Run() override;
  void OnStop() override;

 private:
  // Takes the first queued entry and reads it into `r`; false when there is nothing to notify.
  bool Read(AsyncResult& r);
  // Reads a GET_EXTRACALLINFO answer; false for a parameter of the wrong type.
  static bool ReadExtraCallInfo(CLinkParamList& params, ExtraCallInfoRecord* record);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<LinkPayload>> queue_;
  std::mutex notifyMu_;  // held while an entry is read
  Notify notify_;
  std::atomic<bool> detached_{false};
  CLineTable* lines_;
  const CServerVersion* version_;
};

// Makers of the call-information objects the result event hands out; the objects themselves are
// made by their own classes, which install these.
using CallInfoObjectMaker = HRESULT (*)(const uint8_t* taggedBlock, IACallInfo** out);
using ExtraCallInfoObjectMaker = HRESULT (*)(const ExtraCallInfoRecord& record, IAExtraCallInfo** out);
void SetCallInfoObjectMaker(CallInfoObjectMaker maker);
void SetExtraCallInfoObjectMaker(ExtraCallInfoObjectMaker maker);
ExtraCallInfoObjectMaker CurrentExtraCallInfoObjectMaker();

class CAsyncCmdResultEvent : public platform::com::ObjectRoot<platform::com::DispatchImpl<IAsyncCmdResultEvent>,
                                                              platform::com::SupportErrorInfo<IAsyncCmdResultEvent>> {
 public:
  HRESULT FinalConstruct() { return conventions_.Construct(GetUnknown(), this); }
  void FinalRelease() { conventions_.Release(this); }
  HRESULT QueryExtra(REFIID iid, void** out) { return conventions_.Query(iid, out); }

  void Set(const AsyncResult& r) { r_ = r; }

  HRESULT get_SequenceId(LONG* pVal) override;
  HRESULT get_CommandCode(A_RESPONSE_ASYNCCOMMAND* pVal) override;
  HRESULT get_CommandResult(LONG* pVal) override;
  HRESULT get_Location(LONG* pVal) override;
  HRESULT get_CallInfo(IACallInfo** pVal) override;
  HRESULT get_ExtraCallInfo(IAExtraCallInfo** pVal) override;

 private:
  Conventions conventions_{"AsyncCmdResultEvent"};
  AsyncResult r_;
};

}  // namespace vexacom
