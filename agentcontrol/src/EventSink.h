// The toolbar's event sink and what carries events from the SDK's firing threads to the
// toolbar's window thread.
//
// The firing threads only read: each handler reads the SDK objects it needs at that moment (the
// event's pads and states, the own line's active call, the caller's number and workgroup, the
// call's session id) into a queued record. The call table is the one structure the firing
// threads change, under its own lock; every other piece of toolbar state (line and call state,
// active call, other party, buttons) is changed by the window thread when it drains the queue.
// Directory real-time events are posted to the dialog window as a ticket; the object stays in
// the dialog's ticket table until the message is handled or the dialog goes, so no reference
// can be lost with a message.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "TrunkMonitor.h"
#include "VexaComLib.h"
#include "VoiceMail.h"
#include "platform/com/comptr.h"
#include "platform/ui/types.h"

namespace agentcontrol {

namespace com = platform::com;

// Event bits of the toolbar's filter.
constexpr int32_t kEventLine = 0x8;
constexpr int32_t kEventCall = 0x10;
constexpr int32_t kEventCommFail = 0x8000;
constexpr int32_t kEventVoiceMail = 0x100000;
constexpr int32_t kEventVMResult = 0x2000000;  // fired whatever the filter
constexpr int32_t kEventWorkgroupRtm = 0x4000000;
constexpr int32_t kEventAgentRtm = 0x10000000;
constexpr int32_t kToolbarEventFilter = 0x14108018;

// Messages to the dialog window.
constexpr uint32_t kMsgRealTime = platform::ui::WM_USER + 0x1000;      // wParam type, lParam ticket
constexpr uint32_t kMsgNetworkBroken = platform::ui::WM_USER + 0x1001;

constexpr size_t kNumberChars = 31;

// One queued event.
struct EventData {
  int32_t type = 0;
  int32_t value1 = 0;  // line: pad; call: current state; voice mail: count
  int32_t value2 = 0;  // line: current state; call: previous state
  int32_t value3 = 0;  // line: previous state; call: session id when connected, else 0
  // Call events.
  com::ComPtr<IACall> call;
  int32_t direction = 0;
  std::string number;
  std::string workgroup;
  bool fire = false;  // the call is in the table
  // A call that joined or left the table: the own line's active call and its number as they were
  // read then.
  bool added = false;
  bool removed = false;
  bool callsRemain = false;
  com::ComPtr<IACall> active;
  std::string activeNumber;
  // Voice-mail events.
  std::string text;
  // The list the firing thread built, swapped in by the window thread (vmListRead).
  bool vmListRead = false;
  VMList vmList;
  // A save that became whole: its message.
  com::ComPtr<IVMInfo> vmEntry;
  // Line events of a trunk: its call's numbers as the firing thread read them (trunkRead).
  bool trunkRead = false;
  std::string trunkCaller;
  std::string trunkCallee;
};

// The locked first-in first-out list of events.
class CMTList {
 public:
  void Push(std::unique_ptr<EventData> event);
  std::unique_ptr<EventData> Pop();
  // Takes out the events of one type, in their order; the others stay as they were.
  std::vector<std::unique_ptr<EventData>> Take(int32_t type);
  size_t Size() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<EventData>> list_;
};

// One call of the own line.
struct tagCallInfo {
  com::ComPtr<IACall> call;
  int32_t direction = 0;
  std::string number;     // at most 31 bytes
  std::string workgroup;  // at most 31 bytes, for directions 3 and 4
};

class CallTable {
 public:
  bool Contains(int32_t pad) const;
  size_t Size() const;
  bool Empty() const { return Size() == 0; }
  void Add(int32_t pad, std::unique_ptr<tagCallInfo> info);
  // The record of `pad` taken out of the table, or null.
  std::unique_ptr<tagCallInfo> Take(int32_t pad);
  // A copy of the record's fields, false when `pad` is not there.
  bool Copy(int32_t pad, tagCallInfo* out) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::unordered_map<int32_t, std::unique_ptr<tagCallInfo>> calls_;
};

// Objects posted to the window: the window's message carries a ticket, the table keeps the
// object's reference until the ticket is redeemed or the table is emptied.
class PostedObjects {
 public:
  uint32_t Keep(IDispatch* object);
  com::ComPtr<IDispatch> Redeem(uint32_t ticket);
  void Drop(uint32_t ticket) { Redeem(ticket); }
  size_t Size() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  uint32_t next_ = 1;
  std::map<uint32_t, com::ComPtr<IDispatch>> objects_;
};

// What the sink works on, set up by the dialog at logon.
struct SinkContext {
  com::ComPtr<IASession> session;
  com::ComPtr<IALine> ownLine;
  CMTList* queue = nullptr;
  CallTable* calls = nullptr;
  PostedObjects* posted = nullptr;
  std::atomic<bool>* networkBroken = nullptr;
  HWND window = nullptr;
  // Voice mail and trunk monitoring.
  VMManagerSlot* vmManager = nullptr;
  VMSaveSlot* saves = nullptr;
  const TrunkTable* trunks = nullptr;
};

class CEventSinkBase : public IAEventNotification2 {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT VCEvent(A_EVENT_TYPE type, VARIANT value) override;
  uint32_t Cookie() const { return cookie_; }

 protected:
  CEventSinkBase() = default;
  virtual ~CEventSinkBase() = default;
  virtual HRESULT OnVCEvent(int32_t type, const VARIANT& value) = 0;

  std::atomic<long> refs_{0};
  uint32_t cookie_ = 0xFFFFFFFFu;
};

class CEventSink final : public CEventSinkBase {
 public:
  explicit CEventSink(SinkContext context) : context_(std::move(context)), open_(true) {}

  HRESULT Advise(IASession* session);
  HRESULT Unadvise(IASession* session);
  // After Close returns no handler runs and none will: it waits for one that is running.
  void Close();

 protected:
  HRESULT OnVCEvent(int32_t type, const VARIANT& value) override;

 private:
  void OnLine(IDispatch* object);
  void OnCall(IDispatch* object);
  void ReadAdded(EventData& event, int32_t state, int32_t callPad);
  void OnVoiceMail();
  void OnVMResult(IDispatch* object);
  void ReadTrunk(EventData& event, int32_t pad);

  std::mutex mu_;
  SinkContext context_;
  bool open_;
};

}  // namespace agentcontrol
