/*
 * Supports connection points. SinkList holds the advised sinks and their cookies under a mutex.
 * ConnectionPoint exposes that list through IConnectionPoint and fires dispatch events at each
 * sink, and ConnectionPointContainer finds a point by its interface id. Advise stores the sink's
 * reference to the point's interface, and Unadvise releases that reference by cookie. An optional
 * sinksChanged_ callback runs after each successful Advise or Unadvise, outside the list's lock.
 */
#include "platform/com/connection.h"

#include <atomic>

namespace platform::com {
namespace {
std::atomic<DWORD> g_nextCookie{1};

// Cookies come from one process-wide counter. When the counter wraps, the value 0 is skipped,
// because 0 is the cookie a failed Advise reports.
DWORD NewCookie() {
  DWORD c;
  do {
    c = g_nextCookie.fetch_add(1);
  } while (c == 0);
  return c;
}
}  // namespace

SinkList::~SinkList() {
  for (Slot& s : slots_)
    if (s.sink) s.sink->Release();
}

HRESULT SinkList::Add(IUnknown* sink, DWORD* cookie) {
  if (sink == nullptr || cookie == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> g(mu_);
  size_t free = slots_.size();
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].sink == nullptr) {
      free = i;
      break;
    }
  }
  if (free == slots_.size()) {
    // The slot count grows from 0 to 1, then to 4, then doubles (8, 16, ...). Free slots are
    // reused before the vector grows, so a live sink keeps its slot index.
    const size_t grown = slots_.empty() ? 1 : slots_.size() == 1 ? 4 : slots_.size() * 2;
    slots_.resize(grown);
  }
  // The list holds its own reference, which Remove or the destructor releases.
  sink->AddRef();
  slots_[free] = {sink, NewCookie()};
  *cookie = slots_[free].cookie;
  return S_OK;
}

HRESULT SinkList::Remove(DWORD cookie) {
  IUnknown* removed = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (Slot& s : slots_) {
      if (s.sink != nullptr && s.cookie == cookie) {
        removed = s.sink;
        s = {};
        break;
      }
    }
    // A one-slot list is emptied outright, so the next Add starts again at one slot. Larger lists
    // keep their empty slots.
    if (removed && slots_.size() == 1) slots_.clear();
  }
  if (removed == nullptr) return CONNECT_E_NOCONNECTION;
  // The reference is released after the lock is dropped, so a release that reenters the list
  // cannot block on the non-recursive mutex.
  removed->Release();
  return S_OK;
}

size_t SinkList::Slots() const {
  std::lock_guard<std::mutex> g(mu_);
  return slots_.size();
}

ComPtr<IUnknown> SinkList::At(size_t slot) const {
  std::lock_guard<std::mutex> g(mu_);
  // Empty for a free slot or an index past the end.
  return slot < slots_.size() ? ComPtr<IUnknown>(slots_[slot].sink) : ComPtr<IUnknown>();
}

std::vector<CONNECTDATA> SinkList::Connections() const {
  std::vector<CONNECTDATA> out;
  std::lock_guard<std::mutex> g(mu_);
  for (const Slot& s : slots_) {
    if (s.sink == nullptr) continue;
    // Each entry carries its own reference, and the caller must release it, as EnumConnections
    // does.
    s.sink->AddRef();
    out.push_back({s.sink, s.cookie});
  }
  return out;
}

HRESULT ConnectionPoint::QueryInterface(REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (iid != IID_IUnknown && iid != IID_IConnectionPoint) return E_NOINTERFACE;
  *out = static_cast<IConnectionPoint*>(this);
  AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (container == nullptr) return E_POINTER;
  *container = container_;
  container_->AddRef();
  return S_OK;
}

HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (sink == nullptr || cookie == nullptr) return E_POINTER;
  *cookie = 0;
  ComPtr<IUnknown> typed;
  HRESULT hr = sink->QueryInterface(iid_, typed.PutVoid());
  // A sink that lacks the point's interface gets the connection-point error rather than
  // E_NOINTERFACE.
  if (hr == E_NOINTERFACE) return CONNECT_E_CANNOTCONNECT;
  if (FAILED(hr)) return hr;
  hr = sinks_.Add(typed.Get(), cookie);
  if (FAILED(hr)) *cookie = 0;
  if (SUCCEEDED(hr) && sinksChanged_) sinksChanged_();
  return hr;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
  const HRESULT hr = sinks_.Remove(cookie);
  if (SUCCEEDED(hr) && sinksChanged_) sinksChanged_();
  return hr;
}

bool ConnectionPoint::HasSinks() const {
  const size_t slots = sinks_.Slots();
  // Scans every slot, because free slots stay in the list; a single live sink is enough for true.
  for (size_t i = 0; i < slots; ++i)
    if (sinks_.At(i)) return true;
  return false;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** connections) {
  if (connections == nullptr) return E_POINTER;
  *connections = nullptr;
  std::vector<CONNECTDATA> list = sinks_.Connections();
  const HRESULT hr = CreateEnumerator(list.data(), list.size(), connections);
  // The references that Connections added are released once the enumerator has been built, whether
  // or not building it succeeded.
  for (CONNECTDATA& c : list) EnumCopy<CONNECTDATA>::Destroy(&c);
  return hr;
}

HRESULT ConnectionPoint::FireInvoke(DISPID id, std::initializer_list<Variant> args) {
  return FireInvoke(id, std::vector<Variant>(args));
}

HRESULT ConnectionPoint::FireInvoke(DISPID id, const std::vector<Variant>& args) {
  // Arguments go in reverse order; the sinks see views of the caller's values.
  std::vector<VARIANT> reversed;
  reversed.reserve(args.size());
  // For example, args {a, b, c} become rgvarg {c, b, a}.
  for (auto it = args.end(); it != args.begin();) reversed.push_back((--it)->Get());
  HRESULT first = S_OK;
  // The sink was asked for the point's dispatch interface, whose slots are IDispatch's.
  ForEachSink<IDispatch>([&](IDispatch* sink) {
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                      static_cast<UINT>(reversed.size()), 0};
    VARIANT result;
    VariantInit(&result);
    const HRESULT hr =
        sink->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr);
    VariantClear(&result);
    // Every sink is called even after one fails, and the caller gets the first failure.
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  });
  return first;
}

HRESULT ConnectionPointContainer::EnumConnectionPoints(IEnumConnectionPoints** points) {
  if (points == nullptr) return E_POINTER;
  std::vector<IConnectionPoint*> list(points_.begin(), points_.end());
  return CreateEnumerator(list.data(), list.size(), points);
}

HRESULT ConnectionPointContainer::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  for (ConnectionPoint* p : points_) {
    // The first point with a matching interface wins, and the caller receives a new reference to
    // it.
    if (p->Iid() == iid) {
      *point = p;
      p->AddRef();
      return S_OK;
    }
  }
  return CONNECT_E_NOCONNECTION;
}

}  // namespace platform::com
