// Client notification: the connection points of the session, FireEvent and the notification
// operations of the logon road.
#include "events/notification.h"

#include "events/event_objects.h"
#include "platform/com/apartment.h"
#include "platform/win/win32.h"
#include "session/session.h"
#include "trace.h"

namespace vexacom {

using platform::com::ComPtr;

// ---------------------------------------------------------------------------------------------
// CDispatchEventPoint

CDispatchEventPoint::CDispatchEventPoint(IConnectionPointContainer* container, CASession* session)
    : container_(container), session_(session) {}

// Runs Clear, so every stream and proxy still held is released and its cookie is taken off the
// owner list before the point goes.
CDispatchEventPoint::~CDispatchEventPoint() { Clear(); }

// Answers only IUnknown and IConnectionPoint. AddRef and Release go to the container, so a
// reference handed out here keeps the whole session alive, not just this point.
HRESULT CDispatchEventPoint::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
  *out = static_cast<IConnectionPoint*>(this);
  AddRef();
  return S_OK;
}

HRESULT CDispatchEventPoint::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return E_POINTER;
  *iid = IID_IAEventNotification;
  return S_OK;
}

// The returned container carries a reference of its own, which the caller must release.
HRESULT CDispatchEventPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (container == nullptr) return E_POINTER;
  *container = container_;
  container_->AddRef();
  return S_OK;
}

// The sink must answer IAEventNotification: E_NOINTERFACE becomes CONNECT_E_CANNOTCONNECT and any
// other failure passes through unchanged. The cookie comes from the owner list, and the record of
// the same cookie serves every other thread.
HRESULT CDispatchEventPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (sink == nullptr || cookie == nullptr) return E_POINTER;
  *cookie = 0;
  ComPtr<IUnknown> typed;
  HRESULT hr = sink->QueryInterface(IID_IAEventNotification, typed.PutVoid());
  if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
  if (FAILED(hr)) return hr;
  bool first = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    DWORD c = 0;
    // Any failure of the owner list to take the sink is reported as the advise limit, whatever its
    // cause.
    if (FAILED(owners_.Add(typed.Get(), &c))) return CONNECT_E_ADVISELIMIT;
    Record r;
    r.cookie = c;
    // The sink is IAEventNotification, whose slots are IDispatch's.
    hr = CoMarshalInterThreadInterfaceInStream(IID_IDispatch, typed.Get(), &r.stream);
    // A sink whose marshaling fails keeps a record with no stream and no proxy. The owner thread
    // still calls it, but other threads never do, since unmarshaling skips it and Fire skips null
    // proxies.
    if (FAILED(hr)) {
      r.stream = nullptr;
      VXTRACE(TRACE_FAIL, kComTraceModule, "CoMarshalInterThreadInterfaceInStream return: 0X%0X",
              static_cast<unsigned>(hr));
    }
    records_.push_back(r);
    *cookie = c;
    // Read under the lock, so only the Advise that leaves exactly one slot switches the event
    // apartment on.
    first = owners_.Slots() == 1;
  }
  // The event thread calls marshaled sinks from an apartment of its own. The registration stands
  // whether or not it confirms in time, so the result is S_OK either way.
  if (first) session_->SwitchEventApartment(true);
  return S_OK;
}

// The cookie is taken off the owner list first, so an unknown cookie returns
// CONNECT_E_NOCONNECTION without touching the records. The stream and proxy are released after the
// lock is dropped, so mu_ is not held while a release reaches another apartment.
HRESULT CDispatchEventPoint::Unadvise(DWORD cookie) {
  IStream* stream = nullptr;
  IDispatch* proxy = nullptr;
  bool empty = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (FAILED(owners_.Remove(cookie))) return CONNECT_E_NOCONNECTION;
    for (auto it = records_.begin(); it != records_.end(); ++it) {
      if (it->cookie != cookie) continue;
      stream = it->stream;
      proxy = it->proxy;
      records_.erase(it);
      break;
    }
    empty = owners_.Slots() == 0;
  }
  // Whatever other threads held for this sink goes at once; a firing thread that took it before
  // keeps its own reference for the call in progress.
  if (stream) stream->Release();
  if (proxy) proxy->Release();
  // Only the Unadvise that empties the owner list switches the event apartment off.
  if (empty) session_->SwitchEventApartment(false);
  return S_OK;
}

// On the owner thread the list comes from the owner list. On any other thread it holds this
// thread's proxies, each with a reference taken here.
HRESULT CDispatchEventPoint::EnumConnections(IEnumConnections** connections) {
  if (connections == nullptr) return E_POINTER;
  *connections = nullptr;
  std::vector<CONNECTDATA> list;
  if (GetCurrentThreadId() == ownerThread_) {
    list = owners_.Connections();
  } else {
    std::lock_guard<std::mutex> g(mu_);
    // Pending streams are unmarshaled first, so sinks advised since the last firing are listed.
    // Records whose stream fails to unmarshal are dropped.
    UnmarshalPendingLocked();
    for (const Record& r : records_) {
      if (r.proxy == nullptr) continue;
      r.proxy->AddRef();
      list.push_back({r.proxy, r.cookie});
    }
  }
  const HRESULT hr = platform::com::CreateEnumerator(list.data(), list.size(), connections);
  // Drops the references the local list holds once the enumerator has been built, whether or not
  // building it succeeded.
  for (CONNECTDATA& c : list) platform::com::EnumCopy<CONNECTDATA>::Destroy(&c);
  return hr;
}

// Each stream is consumed once, by the first non-owner thread that needs it.
// CoGetInterfaceAndReleaseStream releases the stream even when it fails, so the record forgets it
// beforehand. A failed record is erased, but its cookie stays on the owner list.
void CDispatchEventPoint::UnmarshalPendingLocked() {
  for (auto it = records_.begin(); it != records_.end();) {
    if (it->stream == nullptr) {
      ++it;
      continue;
    }
    IStream* stream = it->stream;
    it->stream = nullptr;
    IDispatch* p = nullptr;
    if (FAILED(CoGetInterfaceAndReleaseStream(stream, IID_IDispatch, reinterpret_cast<void**>(&p))) ||
        p == nullptr) {
      it = records_.erase(it);
      continue;
    }
    it->proxy = p;
    ++it;
  }
}

// Targets are gathered under the lock and called after it is released. A sink may therefore Advise
// or Unadvise from inside its event without blocking on mu_. Empty owner slots yield null and are
// skipped.
void CDispatchEventPoint::Fire(int32_t type, const VARIANT& value) {
  std::vector<ComPtr<IDispatch>> targets;
  if (GetCurrentThreadId() == ownerThread_) {
    // IAEventNotification is a dispatch interface: its sink, whatever object it is, is called
    // through IDispatch by the pointer it gave for the interface.
    const size_t slots = owners_.Slots();
    for (size_t i = 0; i < slots; ++i) {
      ComPtr<IDispatch> sink = owners_.AtAs<IDispatch>(i);
      if (sink) targets.push_back(std::move(sink));
    }
  } else {
    std::lock_guard<std::mutex> g(mu_);
    UnmarshalPendingLocked();
    for (const Record& r : records_)
      if (r.proxy) targets.emplace_back(r.proxy);
  }
  // A call that waits in a sink's apartment while a sink there ends the session is not made.
  platform::com::CallCondition live([this] { return !session_->Abandoned(); });
  for (ComPtr<IDispatch>& sink : targets) {
    if (session_->Abandoned()) break;  // ended by a sink of this very event
    // DISPPARAMS lists arguments last-first, so the sink's method receives (type, value). args[0]
    // is a plain copy that shares what the caller's value owns, which is why args are never
    // cleared here.
    VARIANT args[2];
    args[0] = value;  // argument 0: the value; argument 1: the type
    VariantInit(&args[1]);
    args[1].vt = VT_I4;
    args[1].lVal = type;
    DISPPARAMS params{args, nullptr, 2, 0};
    VARIANT result;
    VariantInit(&result);
    // DISPID 1 is called as a method with two positional arguments and no named ones. Only the
    // result variant is cleared afterwards.
    const HRESULT hr = sink->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr,
                                    nullptr);
    VariantClear(&result);
    // Cancelled calls are not traced; every other failure is traced and the loop goes on to the
    // next sink.
    if (FAILED(hr) && hr != RPC_E_CALL_CANCELED)
      VXTRACE(TRACE_FAIL, kComTraceModule, "Failed to dispatch Event %d, result is 0x%x", type,
              static_cast<unsigned>(hr));
  }
}

// Does nothing while any owner slot remains. Otherwise both the proxies and the pending streams of
// every record are released and the records cleared. Proxies are released outside the lock.
void CDispatchEventPoint::ReleaseProxies() {
  std::vector<IDispatch*> gone;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (owners_.Slots() != 0) return;  // only once no sink is left
    for (Record& r : records_) {
      if (r.proxy) gone.push_back(r.proxy);
      if (r.stream) r.stream->Release();
    }
    records_.clear();
  }
  for (IDispatch* p : gone) p->Release();
}

// The records are swapped out under the lock and their cookies removed from the owner list. Their
// streams and proxies are released after the lock is dropped.
void CDispatchEventPoint::Clear() {
  std::vector<Record> records;
  {
    std::lock_guard<std::mutex> g(mu_);
    records.swap(records_);
    for (const Record& r : records) owners_.Remove(r.cookie);
  }
  for (Record& r : records) {
    if (r.stream) r.stream->Release();
    if (r.proxy) r.proxy->Release();
  }
}

// ---------------------------------------------------------------------------------------------
// CASession: firing and the notifications

HRESULT CASession::FireEvent(int32_t type, const VARIANT& value) {
  const A_EVENT_TYPE kind = static_cast<A_EVENT_TYPE>(type);
  // An ended session calls no sink, also when a sink ended it during this very event.
  point2_.ForEachSink<IAEventNotification2>([&](IAEventNotification2* sink) {
    if (!Abandoned()) sink->VCEvent(kind, value);
  });
  point2Ex_.ForEachSink<IAEventNotification2Ex>([&](IAEventNotification2Ex* sink) {
    if (!Abandoned()) sink->VCEventEx(clientHandle_, kind, value);
  });
  dispatchPoint_.Fire(type, value);
  return S_OK;
}

// The heartbeat carries an empty variant and passes no filter, so it reaches every sink.
HRESULT CASession::FireHeartbeat() {
  VARIANT empty;
  VariantInit(&empty);
  return FireEvent(A_HEARTBEAT_EVENT, empty);
}

// The filter is read at each notification, so a new EventFilter1 value applies from the next one.
// When the bit is clear, nothing is made and S_OK is returned.
HRESULT CASession::Notify_LINE(int32_t linePad, int32_t previous, int32_t current) {
  return Guarded("CASession", "Notify_LINE", [&]() -> HRESULT {
    if ((eventFilter1_.load() & A_LINE_STATE_CHANGED) == 0) return S_OK;
    ComPtr<platform::com::ComObject<CLineEvent>> event;
    const HRESULT hr = platform::com::CreateObject(&event);
    if (FAILED(hr)) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "Failed to create LineEvent object. hr = 0X%0X",
              static_cast<unsigned>(hr));
      return hr;
    }
    event->Set(linePad, previous, current);
    platform::com::Variant v(static_cast<IDispatch*>(event.Get()));
    FireEvent(A_LINE_STATE_CHANGED, v.Get());
    return S_OK;
  });
}

// The fired pointer is the object's ICallEvent interface. A failed QueryInterface is traced and
// returned as a creation failure.
HRESULT CASession::Notify_CALL(int32_t linePad, int32_t callPad, int32_t previous, int32_t current) {
  return Guarded("CASession", "Notify_CALL", [&]() -> HRESULT {
    if ((eventFilter1_.load() & A_CALL_STATE_CHANGED) == 0) return S_OK;
    ComPtr<platform::com::ComObject<CCallEvent>> event;
    HRESULT hr = platform::com::CreateObject(&event);
    ComPtr<ICallEvent> typed;
    if (SUCCEEDED(hr)) hr = event->QueryInterface(IID_ICallEvent, typed.PutVoid());
    if (FAILED(hr)) {
      VXTRACE(TRACE_FAIL, kComTraceModule, "Failed to create CallEvent object. hr = 0X%0X",
              static_cast<unsigned>(hr));
      return hr;
    }
    event->Set(linePad, callPad, previous, current);
    platform::com::Variant v(static_cast<IDispatch*>(typed.Get()));
    FireEvent(A_CALL_STATE_CHANGED, v.Get());
    return S_OK;
  });
}

// Passes no filter, so a communication failure is always fired, with the value as a plain integer.
HRESULT CASession::Notify_CommunicationFail(int32_t value) {
  return Guarded("CASession", "Notify_CommunicationFail", [&]() -> HRESULT {
    platform::com::Variant v(value);
    FireEvent(A_COMMUNICATION_FAIL, v.Get());
    return S_OK;
  });
}

// The enumerator lists the three points in a fixed order: dispatch, 2, 2Ex.
HRESULT CASession::EnumConnectionPoints(IEnumConnectionPoints** points) {
  if (points == nullptr) return E_POINTER;
  IConnectionPoint* list[3] = {&dispatchPoint_, &point2_, &point2Ex_};
  return platform::com::CreateEnumerator(list, 3, points);
}

// Each of the three notification IIDs maps to its own point; any other IID gets
// CONNECT_E_NOCONNECTION.
HRESULT CASession::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  IConnectionPoint* found = nullptr;
  if (iid == IID_IAEventNotification) found = &dispatchPoint_;
  if (iid == IID_IAEventNotification2) found = &point2_;
  if (iid == IID_IAEventNotification2Ex) found = &point2Ex_;
  if (found == nullptr) return CONNECT_E_NOCONNECTION;
  found->AddRef();
  *point = found;
  return S_OK;
}

HRESULT CASession::get_EventFilter1(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = eventFilter1_.load();
  return S_OK;
}

// No check is made on the value; each notification tests its own bit against whatever was stored.
HRESULT CASession::put_EventFilter1(LONG newVal) {
  eventFilter1_.store(newVal);
  return S_OK;
}

HRESULT CASession::get_EventFilter2(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = eventFilter2_.load();
  return S_OK;
}

HRESULT CASession::put_EventFilter2(LONG newVal) {
  eventFilter2_.store(newVal);
  return S_OK;
}

}  // namespace vexacom
