/*
 * Runs on the SDK's firing threads. A COM sink, advised on the session's connection point, passes
 * each event to OnVCEvent, which, under the sink's lock and only while the sink is open, reads the
 * SDK objects into an EventData record and pushes it onto the shared CMTList for the window
 * thread. Comm failures set the shared flag and post a message. Directory real-time objects are
 * parked in PostedObjects and posted as a ticket. CallTable entries are added by ReadAdded and
 * taken out when a call reaches state 13. Close stops every handler from touching the context
 * again.
 */
#include "EventSink.h"

#include "AgentLog.h"
#include "platform/com/bstr.h"
#include "platform/com/connection.h"
#include "platform/ui/window.h"

namespace agentcontrol {

namespace {

// kNumberChars is passed as the limit, matching the 31-byte fields of tagCallInfo.
std::string Text(BSTR text) { return com::BstrToAnsi(text, kNumberChars); }

template <class Get>
std::string ReadText(Get get) {
  // Starting from null and always freeing afterwards covers both a failing getter and a successful
  // one; SysFreeString accepts null.
  BSTR text = nullptr;
  std::string result;
  if (SUCCEEDED(get(&text))) result = Text(text);
  SysFreeString(text);
  return result;
}

}  // namespace

// ---- queue, table, tickets -----------------------------------------------------------------------

void CMTList::Push(std::unique_ptr<EventData> event) {
  std::lock_guard<std::mutex> g(mu_);
  list_.push_back(std::move(event));
}

std::unique_ptr<EventData> CMTList::Pop() {
  std::lock_guard<std::mutex> g(mu_);
  // An empty queue gives null, so a drain loop pops until it gets null.
  if (list_.empty()) return nullptr;
  std::unique_ptr<EventData> first = std::move(list_.front());
  list_.pop_front();
  return first;
}

// The whole list is walked under one lock: matching events come out in queue order and the rest
// keep their relative order.
std::vector<std::unique_ptr<EventData>> CMTList::Take(int32_t type) {
  std::vector<std::unique_ptr<EventData>> taken;
  std::lock_guard<std::mutex> g(mu_);
  for (auto it = list_.begin(); it != list_.end();) {
    if ((*it)->type == type) {
      taken.push_back(std::move(*it));
      it = list_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

size_t CMTList::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return list_.size();
}

void CMTList::Clear() {
  // The events are swapped out under the lock but destroyed after it is released, so their COM
  // releases run without mu_ held.
  std::deque<std::unique_ptr<EventData>> gone;
  {
    std::lock_guard<std::mutex> g(mu_);
    gone.swap(list_);
  }
}

bool CallTable::Contains(int32_t pad) const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_.count(pad) != 0;
}

size_t CallTable::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return calls_.size();
}

void CallTable::Add(int32_t pad, std::unique_ptr<tagCallInfo> info) {
  std::lock_guard<std::mutex> g(mu_);
  // emplace does not replace: if the pad is already present, the first record stays and the new
  // one is destroyed. OnCall checks Contains before adding.
  calls_.emplace(pad, std::move(info));
}

std::unique_ptr<tagCallInfo> CallTable::Take(int32_t pad) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = calls_.find(pad);
  if (it == calls_.end()) return nullptr;
  std::unique_ptr<tagCallInfo> info = std::move(it->second);
  calls_.erase(it);
  return info;
}

// The copy takes its own reference to the call, so the caller can use the fields after the lock is
// gone; `out` must not be null.
bool CallTable::Copy(int32_t pad, tagCallInfo* out) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = calls_.find(pad);
  if (it == calls_.end()) return false;
  *out = *it->second;
  return true;
}

void CallTable::Clear() {
  // Records are destroyed outside the lock, as in CMTList::Clear.
  std::unordered_map<int32_t, std::unique_ptr<tagCallInfo>> gone;
  {
    std::lock_guard<std::mutex> g(mu_);
    gone.swap(calls_);
  }
}

uint32_t PostedObjects::Keep(IDispatch* object) {
  std::lock_guard<std::mutex> g(mu_);
  // Ticket 0 is never issued: after ticket 0xFFFFFFFF, next_ wraps to 0 and is moved to 1.
  const uint32_t ticket = next_++;
  if (next_ == 0) next_ = 1;
  objects_.emplace(ticket, com::ComPtr<IDispatch>(object));
  return ticket;
}

com::ComPtr<IDispatch> PostedObjects::Redeem(uint32_t ticket) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = objects_.find(ticket);
  // An unknown or already-redeemed ticket gives an empty pointer, so Drop of such a ticket changes
  // nothing.
  if (it == objects_.end()) return {};
  com::ComPtr<IDispatch> object = std::move(it->second);
  objects_.erase(it);
  return object;
}

size_t PostedObjects::Size() const {
  std::lock_guard<std::mutex> g(mu_);
  return objects_.size();
}

void PostedObjects::Clear() {
  // Objects are released after the lock is dropped.
  std::map<uint32_t, com::ComPtr<IDispatch>> gone;
  {
    std::lock_guard<std::mutex> g(mu_);
    gone.swap(objects_);
  }
}

// ---- the sink -------------------------------------------------------------------------------------

HRESULT CEventSinkBase::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  // Both interfaces are answered with the same pointer, so the object's COM identity is kept.
  if (iid == IID_IAEventNotification2 || iid == IID_IUnknown) {
    *out = static_cast<IAEventNotification2*>(this);
    AddRef();
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG CEventSinkBase::AddRef() { return static_cast<ULONG>(++refs_); }

ULONG CEventSinkBase::Release() {
  // refs_ starts at 0, so the creator's first AddRef owns the object; the release that brings the
  // count to zero deletes it.
  const long left = --refs_;
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT CEventSinkBase::VCEvent(A_EVENT_TYPE type, VARIANT value) { return OnVCEvent(type, value); }

HRESULT CEventSink::Advise(IASession* session) {
  if (session == nullptr) return E_FAIL;
  com::ComPtr<IConnectionPointContainer> container;
  HRESULT hr = session->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
  if (FAILED(hr)) return hr;
  com::ComPtr<IConnectionPoint> point;
  hr = container->FindConnectionPoint(IID_IAEventNotification2, point.GetAddressOf());
  if (FAILED(hr)) return hr;
  DWORD cookie = 0;
  hr = point->Advise(static_cast<IAEventNotification2*>(this), &cookie);
  // The cookie is stored only when Advise succeeds; otherwise it keeps the not-advised value
  // 0xFFFFFFFF.
  if (SUCCEEDED(hr)) cookie_ = cookie;
  return hr;
}

HRESULT CEventSink::Unadvise(IASession* session) {
  if (session == nullptr) return E_FAIL;
  com::ComPtr<IConnectionPointContainer> container;
  HRESULT hr = session->QueryInterface(IID_IConnectionPointContainer, container.PutVoid());
  if (FAILED(hr)) return hr;
  com::ComPtr<IConnectionPoint> point;
  hr = container->FindConnectionPoint(IID_IAEventNotification2, point.GetAddressOf());
  if (FAILED(hr)) return hr;
  hr = point->Unadvise(cookie_);
  // A successful Unadvise puts the cookie back to the not-advised value, so Cookie() shows the
  // sink is detached.
  if (SUCCEEDED(hr)) cookie_ = 0xFFFFFFFFu;
  return hr;
}

void CEventSink::Close() {
  // OnVCEvent holds mu_ for its whole run, so taking it here waits for a handler that is running.
  std::lock_guard<std::mutex> g(mu_);
  open_ = false;
  // Resetting the context drops its session and line references along with every pointer the
  // handlers use.
  context_ = SinkContext{};
}

HRESULT CEventSink::OnVCEvent(int32_t type, const VARIANT& value) {
  // Handlers from different firing threads are serialised, and every read and push a handler makes
  // happens under this lock.
  std::lock_guard<std::mutex> g(mu_);
  if (!open_) return S_OK;
  // A non-dispatch variant gives null; handlers that need an object skip the event, while voice
  // mail needs none.
  IDispatch* object = value.vt == VT_DISPATCH ? value.pdispVal : nullptr;
  switch (type) {
    case kEventLine:
      if (object != nullptr) OnLine(object);
      break;
    case kEventCall:
      if (object != nullptr) OnCall(object);
      break;
    case kEventVoiceMail:
      OnVoiceMail();
      break;
    case kEventVMResult:
      if (object != nullptr) OnVMResult(object);
      break;
    case kEventCommFail:
      // Fired on the window thread ahead of the events still queued.
      context_.networkBroken->store(true);
      // The flag is stored before the post, so it is already set when the window handles the
      // message.
      platform::ui::PostMessage(context_.window, kMsgNetworkBroken);
      break;
    case kEventWorkgroupRtm:
    case kEventAgentRtm:
      // With no window nothing is kept, so no ticket is left without a message.
      if (object != nullptr && context_.window != nullptr) {
        const uint32_t ticket = context_.posted->Keep(object);
        if (!platform::ui::PostMessage(context_.window, kMsgRealTime, static_cast<platform::ui::WPARAM>(type),
                                       static_cast<platform::ui::LPARAM>(ticket))) {
          // A failed post drops the ticket at once, so the table does not hold a reference for a
          // message that will never arrive.
          context_.posted->Drop(ticket);
        }
      }
      break;
    default:
      break;
  }
  return S_OK;
}

void CEventSink::OnLine(IDispatch* object) {
  com::ComPtr<ILineEvent> line;
  // A failed QueryInterface or a null result drops the event.
  if (FAILED(object->QueryInterface(IID_ILineEvent, line.PutVoid())) || !line) return;
  auto event = std::make_unique<EventData>();
  event->type = kEventLine;
  LONG pad = 0;
  A_LINE_STATE cur{}, prev{};
  // Getter results are not checked; a failed read leaves the zero-initialised value in the record.
  line->get_LinePad(&pad);
  line->get_CurState(&cur);
  line->get_PrevState(&prev);
  event->value1 = pad;
  event->value2 = cur;
  event->value3 = prev;
  // Only pads listed in the trunk table pay for the extra call read.
  if (context_.trunks != nullptr && context_.trunks->Contains(pad)) ReadTrunk(*event, pad);
  context_.queue->Push(std::move(event));
}

// The trunk's current call, read now: a server round trip for the call information first.
void CEventSink::ReadTrunk(EventData& event, int32_t pad) {
  if (!context_.session) return;
  com::ComPtr<IALine> line;
  if (FAILED(context_.session->FindLineFromPad(pad, line.GetAddressOf())) || !line) return;
  // If the server call fails, trunkRead stays false, so the window thread can tell that the
  // numbers were never read.
  if (FAILED(context_.session->GetCallInfo(pad))) return;
  com::ComPtr<IACall> call;
  line->get_ActiveCall(call.GetAddressOf());
  if (call) {
    event.trunkCaller = ReadText([&](BSTR* t) { return call->get_ANINum(t); });
    event.trunkCallee = ReadText([&](BSTR* t) { return call->get_DNISNum(t); });
  }
  // trunkRead is set even when the trunk has no active call; the numbers are then empty.
  event.trunkRead = true;
}

// A fresh list built here and handed to the window thread with the event.
void CEventSink::OnVoiceMail() {
  com::ComPtr<IVMManager> manager = context_.vmManager ? context_.vmManager->Get() : com::ComPtr<IVMManager>();
  // With no manager the event is dropped and nothing is queued.
  if (!manager) return;
  auto event = std::make_unique<EventData>();
  event->type = kEventVoiceMail;
  event->vmList = EnumerateVM(manager.Get());
  event->vmListRead = true;
  // value1 carries the message count, taken from the list that was just built.
  event->value1 = static_cast<int32_t>(event->vmList.size());
  event->text = VMListText(event->vmList);
  context_.queue->Push(std::move(event));
}

// The end of the toolbar's save: a whole file goes to the window thread to have its message
// marked saved; the file of a save that stopped or failed is removed (the manager removes the
// file it wrote; one it never opened is the toolbar's).
void CEventSink::OnVMResult(IDispatch* object) {
  com::ComPtr<IVMCmdResult> result;
  // Without the save slot, or when the object is not a command result, nothing is done.
  if (context_.saves == nullptr || FAILED(object->QueryInterface(IID_IVMCmdResult, result.PutVoid())) ||
      !result)
    return;
  A_VM_COMMAND_TYPE type{};
  A_VM_COMMAND_STATE state{};
  result->get_CmdType(&type);
  result->get_CmdState(&state);
  // Only save commands that reached end, stop or error are handled; other commands and
  // intermediate states are ignored.
  if (type != A_VM_CMD_SAVE ||
      (state != A_VM_CMDSTATE_END && state != A_VM_CMDSTATE_STOP && state != A_VM_CMDSTATE_ERROR))
    return;
  BSTR text = nullptr;
  std::string path;
  if (SUCCEEDED(result->get_FileName(&text))) path = com::BstrToAnsi(text);
  SysFreeString(text);
  // The pending save is matched through the file name; a result that matches no save is ignored.
  std::unique_ptr<VMSave> save = context_.saves->Take(&path);
  if (!save) return;
  if (state != A_VM_CMDSTATE_END) {
    save->file->RemoveIfCreated();
    WriteLogLine(
        "SaveVMAs() failed: " + Quoted(save->name) +
        (state == A_VM_CMDSTATE_ERROR ? " could not be written whole" : " was stopped before its end"));
    return;
  }
  auto event = std::make_unique<EventData>();
  event->type = kEventVMResult;
  // Only the message entry goes to the window thread; the save record itself is destroyed when
  // this returns.
  event->vmEntry = std::move(save->entry);
  context_.queue->Push(std::move(event));
}

void CEventSink::ReadAdded(EventData& event, int32_t state, int32_t callPad) {
  event.added = true;
  com::ComPtr<IACall> active;
  // Without an own line, active stays empty: the event is marked added but no record is made.
  if (context_.ownLine) context_.ownLine->get_ActiveCall(active.GetAddressOf());
  event.active = active;
  if (!active) return;
  auto info = std::make_unique<tagCallInfo>();
  // For state 7 the call information is first fetched from the server and the ANI number is read;
  // every other state takes the other party's number.
  if (state == 7) {
    LONG ownPad = 0;
    // ownLine is non-null here, because active could only come from it.
    context_.ownLine->get_Pad(&ownPad);
    if (context_.session) context_.session->GetCallInfo(ownPad);
    info->number = ReadText([&](BSTR* t) { return active->get_ANINum(t); });
  } else {
    info->number = ReadText([&](BSTR* t) { return active->get_OtherNum(t); });
  }
  event.activeNumber = info->number;
  info->call = active;
  A_CALL_TYPE_DIRECTION direction{};
  if (SUCCEEDED(active->get_Direction(&direction))) info->direction = direction;
  // Only directions 3 and 4 carry a workgroup: the inbound workgroup for 3, the outbound one for
  // 4.
  if (info->direction == 3) info->workgroup = ReadText([&](BSTR* t) { return active->get_WorkgroupNum(t); });
  if (info->direction == 4) info->workgroup = ReadText([&](BSTR* t) { return active->get_OutboundWgp(t); });
  context_.calls->Add(callPad, std::move(info));
}

void CEventSink::OnCall(IDispatch* object) {
  com::ComPtr<ICallEvent> call;
  if (FAILED(object->QueryInterface(IID_ICallEvent, call.PutVoid())) || !call) return;
  LONG callPad = 0, linePad = 0;
  A_CALL_STATE cur{}, prev{};
  call->get_CallPad(&callPad);
  call->get_LinePad(&linePad);
  call->get_CurState(&cur);
  call->get_PrevState(&prev);
  auto event = std::make_unique<EventData>();
  event->type = kEventCall;
  event->value1 = cur;
  event->value2 = prev;
  LONG ownPad = 0;
  if (context_.ownLine) context_.ownLine->get_Pad(&ownPad);
  // A call on the own line is added only in states 6, 7 or 15 and only once; Contains stops
  // repeated events from reading it again.
  if (linePad == ownPad && (cur == 6 || cur == 7 || cur == 15) && !context_.calls->Contains(callPad)) {
    ReadAdded(*event, cur, callPad);
  }
  tagCallInfo info;
  // The copy is made after ReadAdded, so a call added by this very event already fires in it.
  if (context_.calls->Copy(callPad, &info)) {
    event->fire = true;
    event->call = info.call;
    event->direction = info.direction;
    event->number = info.number;
    event->workgroup = info.workgroup;
    LONG session = 0;
    // A session id is read only for state 2; in every other state value3 stays 0.
    if (cur == 2 && info.call && SUCCEEDED(info.call->get_SessionID(&session))) event->value3 = session;
  }
  if (cur == 13) {
    // Take gives null for a call that was never added, so removed stays false and no active call
    // is read.
    if (std::unique_ptr<tagCallInfo> gone = context_.calls->Take(callPad)) {
      event->removed = true;
      // Computed after the removal, so it is false when the call just taken was the last one.
      event->callsRemain = !context_.calls->Empty();
      if (event->callsRemain && context_.ownLine) {
        com::ComPtr<IACall> active;
        context_.ownLine->get_ActiveCall(active.GetAddressOf());
        event->active = active;
        if (active) event->activeNumber = ReadText([&](BSTR* t) { return active->get_OtherNum(t); });
      }
    }
  }
  // Every call event is queued, including those for calls not in the table, where fire stays
  // false.
  context_.queue->Push(std::move(event));
}

}  // namespace agentcontrol
