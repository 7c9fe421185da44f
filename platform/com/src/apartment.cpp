// Apartments, the inbound call queue of a single-threaded apartment, marshaling streams, the
// cross-apartment IDispatch proxy and the free-threaded marshaler.
#include "platform/com/apartment.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/com/dispatch.h"
#include "platform/com/errorinfo.h"
#include "platform/com/object.h"
#include "variant_internal.h"

namespace platform::com {
namespace {

struct Apartment;

// A call posted to a single-threaded apartment.
struct InboundCall {
  std::function<HRESULT()> run;
  bool cleanup = false;  // a release: run even when the apartment ends
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  HRESULT hr = S_OK;
  std::shared_ptr<Apartment> waiter;  // the caller's apartment, woken when the call completes
};

// An object a proxy reaches; owned by its apartment and released on its thread.
struct Stub {
  ComPtr<IUnknown> object;
  ComPtr<IDispatch> dispatch;
};

struct Apartment {
  std::thread::id owner = std::this_thread::get_id();
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  std::mutex mu;
  bool alive = true;
  std::deque<std::shared_ptr<InboundCall>> queue;
  std::vector<std::unique_ptr<Stub>> stubs;

  ~Apartment() {
    if (fd >= 0) ::close(fd);
  }
  void Wake() {
    const uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
  }
  void Drain() {
    uint64_t n = 0;
    if (fd >= 0) (void)!::read(fd, &n, sizeof n);
  }
};

void Complete(const std::shared_ptr<InboundCall>& call, HRESULT hr) {
  std::shared_ptr<Apartment> waiter;
  {
    std::lock_guard<std::mutex> g(call->mu);
    call->hr = hr;
    call->done = true;
    waiter = call->waiter;
    call->cv.notify_all();
  }
  if (waiter) {
    std::lock_guard<std::mutex> g(waiter->mu);
    waiter->Wake();
  }
}

struct ThreadState {
  int count = 0;
  bool sta = false;
  std::shared_ptr<Apartment> apartment;  // single-threaded apartments only

  ~ThreadState();
};

thread_local ThreadState t_state;

// Ends a single-threaded apartment on its own thread: pending calls fail, stubs are released.
void Teardown(const std::shared_ptr<Apartment>& apt) {
  std::deque<std::shared_ptr<InboundCall>> pending;
  std::vector<std::unique_ptr<Stub>> stubs;
  {
    std::lock_guard<std::mutex> g(apt->mu);
    apt->alive = false;
    pending.swap(apt->queue);
    stubs.swap(apt->stubs);
  }
  for (auto& call : pending) {
    if (call->cleanup) {
      call->run();
      Complete(call, S_OK);
    } else {
      Complete(call, RPC_E_DISCONNECTED);
    }
  }
  stubs.clear();
}

ThreadState::~ThreadState() {
  if (apartment) Teardown(apartment);
}

std::shared_ptr<Apartment> CurrentSta() {
  return t_state.count > 0 && t_state.sta ? t_state.apartment : nullptr;
}

HRESULT Post(const std::shared_ptr<Apartment>& home, const std::shared_ptr<InboundCall>& call) {
  std::lock_guard<std::mutex> g(home->mu);
  if (!home->alive) return RPC_E_DISCONNECTED;
  home->queue.push_back(call);
  home->Wake();
  return S_OK;
}

// Runs `fn` on `home`'s thread and waits for it, pumping the caller's own apartment meanwhile.
HRESULT CallIn(const std::shared_ptr<Apartment>& home, std::function<HRESULT()> fn) {
  auto call = std::make_shared<InboundCall>();
  call->run = std::move(fn);
  const std::shared_ptr<Apartment> mine = CurrentSta();
  call->waiter = mine;
  HRESULT hr = Post(home, call);
  if (FAILED(hr)) return hr;
  auto done = [&] {
    std::lock_guard<std::mutex> g(call->mu);
    return call->done;
  };
  if (mine) {
    while (!done()) {
      PumpPending();
      if (done()) break;
      pollfd p{mine->fd, POLLIN, 0};
      ::poll(&p, 1, -1);
    }
  } else {
    std::unique_lock<std::mutex> lock(call->mu);
    call->cv.wait(lock, [&] { return call->done; });
  }
  std::lock_guard<std::mutex> g(call->mu);
  return call->hr;
}

// ---- stubs and proxies ----

// One holder's share in a stub. The last share releases the stub on its apartment's thread (or
// finds it already released by the apartment's end).
class StubRef {
 public:
  StubRef(std::weak_ptr<Apartment> home, Stub* stub)
      : home_(std::move(home)), stub_(stub), dispatch_(stub->dispatch) {}
  ~StubRef() {
    const std::shared_ptr<Apartment> home = home_.lock();
    if (!home) return;
    std::unique_ptr<Stub> owned;
    {
      std::lock_guard<std::mutex> g(home->mu);
      if (!home->alive) return;  // the apartment's end released it
      for (auto it = home->stubs.begin(); it != home->stubs.end(); ++it) {
        if (it->get() == stub_) {
          owned = std::move(*it);
          home->stubs.erase(it);
          break;
        }
      }
      if (owned && std::this_thread::get_id() != home->owner) {
        // Released on its own thread, at its next pump or at the apartment's end.
        auto call = std::make_shared<InboundCall>();
        call->cleanup = true;
        call->run = [stub = std::shared_ptr<Stub>(owned.release())]() mutable {
          stub.reset();
          return S_OK;
        };
        home->queue.push_back(std::move(call));
        home->Wake();
      }
    }
  }
  StubRef(const StubRef&) = delete;
  StubRef& operator=(const StubRef&) = delete;

  const std::weak_ptr<Apartment>& Home() const { return home_; }
  // The stub itself may be touched on its apartment's thread only (the apartment's end deletes it).
  Stub* Get() const { return stub_; }
  bool HasDispatch() const { return dispatch_; }

 private:
  std::weak_ptr<Apartment> home_;
  Stub* stub_;
  bool dispatch_;
};

// Copies of the arguments of one proxied Invoke: values are deep copies, by-reference arguments
// point at copies of what they refer to and are written back after the call.
struct PackedArgs {
  std::vector<VARIANT> args;
  std::vector<VARIANT> referred;
  std::vector<DISPID> named;
  DISPPARAMS params{};

  HRESULT Pack(const DISPPARAMS* in) {
    const UINT n = in ? in->cArgs : 0;
    args.assign(n, VARIANT{});
    referred.assign(n, VARIANT{});
    for (UINT i = 0; i < n; ++i) {
      VariantInit(&args[i]);
      VariantInit(&referred[i]);
      const VARIANT& a = in->rgvarg[i];
      HRESULT hr;
      if (a.vt & VT_BYREF) {
        hr = VariantCopyInd(&referred[i], &a);
        args[i].vt = a.vt;
        args[i].byref = (a.vt == (VT_BYREF | VT_VARIANT)) ? static_cast<void*>(&referred[i])
                                                          : static_cast<void*>(&referred[i].llVal);
      } else {
        hr = VariantCopy(&args[i], &a);
      }
      if (FAILED(hr)) return hr;
    }
    if (in && in->cNamedArgs) named.assign(in->rgdispidNamedArgs, in->rgdispidNamedArgs + in->cNamedArgs);
    params.rgvarg = n ? args.data() : nullptr;
    params.rgdispidNamedArgs = named.empty() ? nullptr : named.data();
    params.cArgs = n;
    params.cNamedArgs = static_cast<UINT>(named.size());
    return S_OK;
  }

  // Stores the final values of by-reference arguments into the caller's memory, freeing what it
  // held.
  void WriteBack(DISPPARAMS* out) {
    for (UINT i = 0; i < params.cArgs; ++i)
      if (out->rgvarg[i].vt & VT_BYREF) detail::MoveIntoReference(out->rgvarg[i], &referred[i]);
  }

  ~PackedArgs() {
    for (auto& v : args)
      if (!(v.vt & VT_BYREF)) VariantClear(&v);
    for (auto& v : referred) VariantClear(&v);
  }
};

class DispatchProxy : public ObjectRoot<IDispatch> {
 public:
  explicit DispatchProxy(std::shared_ptr<StubRef> stub) : stub_(std::move(stub)) {}

  HRESULT GetTypeInfoCount(UINT* count) override {
    return Call([=](Stub& s) { return s.dispatch->GetTypeInfoCount(count); });
  }
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
    return Call([=](Stub& s) { return s.dispatch->GetTypeInfo(index, lcid, info); });
  }
  HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
    const IID id = iid;
    return Call([=](Stub& s) { return s.dispatch->GetIDsOfNames(id, names, count, lcid, ids); });
  }
  HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override {
    PackedArgs packed;
    HRESULT hr = packed.Pack(params);
    if (FAILED(hr)) return hr;
    VARIANT homeResult;
    VariantInit(&homeResult);
    EXCEPINFO homeExcep{};
    UINT homeArgErr = 0;
    ComPtr<IErrorInfo> error;
    const IID riid = iid;
    hr = Call([&](Stub& s) {
      const HRESULT r =
          s.dispatch->Invoke(id, riid, lcid, flags, &packed.params, result ? &homeResult : nullptr,
                             excepInfo ? &homeExcep : nullptr, &homeArgErr);
      GetErrorInfo(0, error.GetAddressOf());
      return r;
    });
    if (hr != RPC_E_DISCONNECTED && params) packed.WriteBack(params);
    if (result) *result = homeResult;
    if (excepInfo) *excepInfo = homeExcep;
    if (argErr && (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND || hr == DISP_E_OVERFLOW ||
                   hr == DISP_E_PARAMNOTOPTIONAL))
      *argErr = homeArgErr;
    if (error) SetErrorInfo(0, error.Get());
    return hr;
  }

 private:
  template <class F>
  HRESULT Call(F&& fn) {
    const std::shared_ptr<Apartment> home = stub_->Home().lock();
    if (!home) return RPC_E_DISCONNECTED;
    Stub* stub = stub_->Get();
    return CallIn(home, [&fn, stub] { return stub->dispatch ? fn(*stub) : E_NOINTERFACE; });
  }

  std::shared_ptr<StubRef> stub_;
};

// ---- marshaling streams ----

struct IMarshalStream : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = MakeGuid("{0B7C5E21-3A4F-5D86-9E10-6F2A8C4B7D93}");
  virtual HRESULT Unmarshal(REFIID iid, void** object) = 0;

 protected:
  ~IMarshalStream() = default;
};

class MarshalStream : public ObjectRoot<IStream, IMarshalStream> {
 public:
  // Same apartment, the multithreaded apartment, or an agile object: the pointer itself.
  void HoldDirect(ComPtr<IUnknown> object) { direct_ = std::move(object); }
  // An object of a single-threaded apartment, reached through its stub.
  void HoldStub(std::shared_ptr<StubRef> stub) { stub_ = std::move(stub); }

  HRESULT Unmarshal(REFIID iid, void** object) override {
    if (direct_) return direct_->QueryInterface(iid, object);
    const std::shared_ptr<Apartment> home = stub_->Home().lock();
    if (!home) return RPC_E_DISCONNECTED;
    if (CurrentSta() == home) return stub_->Get()->object->QueryInterface(iid, object);
    {
      std::lock_guard<std::mutex> g(home->mu);
      if (!home->alive) return RPC_E_DISCONNECTED;
    }
    if ((iid != IID_IDispatch && iid != IID_IUnknown) || !stub_->HasDispatch()) return E_NOINTERFACE;
    return CreateInstance<DispatchProxy>(iid, object, stub_);
  }

 private:
  ComPtr<IUnknown> direct_;
  std::shared_ptr<StubRef> stub_;
};

// ---- the free-threaded marshaler ----

class FreeThreadedMarshalerObject {
 public:
  explicit FreeThreadedMarshalerObject(IUnknown* outer) : marshal_(this, outer) { ModuleLock(); }
  ~FreeThreadedMarshalerObject() { ModuleUnlock(); }

  // The inner (non-delegating) IUnknown that the outer object holds.
  class Inner final : public IUnknown {
   public:
    explicit Inner(FreeThreadedMarshalerObject* self) : self_(self) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
      if (out == nullptr) return E_POINTER;
      *out = nullptr;
      if (iid == IID_IUnknown) {
        *out = this;
        AddRef();
        return S_OK;
      }
      if (iid == IID_IMarshal) {
        *out = &self_->marshal_;
        self_->marshal_.AddRef();
        return S_OK;
      }
      return E_NOINTERFACE;
    }
    ULONG AddRef() override { return self_->refs_.fetch_add(1) + 1; }
    ULONG Release() override {
      const ULONG n = self_->refs_.fetch_sub(1) - 1;
      if (n == 0) delete self_;
      return n;
    }

   private:
    FreeThreadedMarshalerObject* self_;
  };

  // IMarshal, delegating its IUnknown to the outer object.
  class Marshal final : public IMarshal {
   public:
    Marshal(FreeThreadedMarshalerObject*, IUnknown* outer) : outer_(outer) {}
    HRESULT QueryInterface(REFIID iid, void** out) override { return outer_->QueryInterface(iid, out); }
    ULONG AddRef() override { return outer_->AddRef(); }
    ULONG Release() override { return outer_->Release(); }

   private:
    IUnknown* outer_;
  };

  Inner inner_{this};
  Marshal marshal_;
  std::atomic<ULONG> refs_{0};
};

}  // namespace

bool IsSingleThreadedApartment() { return CurrentSta() != nullptr; }
bool IsApartmentInitialized() { return t_state.count > 0; }

int ApartmentFd() {
  const std::shared_ptr<Apartment> apt = CurrentSta();
  return apt ? apt->fd : -1;
}

bool PumpPending() {
  const std::shared_ptr<Apartment> apt = CurrentSta();
  if (!apt) return false;
  bool ran = false;
  {
    std::lock_guard<std::mutex> g(apt->mu);
    apt->Drain();
  }
  for (;;) {
    std::shared_ptr<InboundCall> call;
    {
      std::lock_guard<std::mutex> g(apt->mu);
      if (apt->queue.empty()) break;
      call = std::move(apt->queue.front());
      apt->queue.pop_front();
    }
    HRESULT hr;
    try {
      hr = call->run();
    } catch (...) {
      hr = E_FAIL;
    }
    Complete(call, hr);
    ran = true;
  }
  return ran;
}

}  // namespace platform::com

using namespace platform::com;

HRESULT CoInitializeEx(void*, DWORD coinit) {
  const bool sta = (coinit & COINIT_APARTMENTTHREADED) != 0;
  if (t_state.count > 0) {
    if (t_state.sta != sta) return RPC_E_CHANGED_MODE;
    ++t_state.count;
    return S_FALSE;
  }
  if (sta) {
    auto apt = std::make_shared<Apartment>();
    if (apt->fd < 0) return E_OUTOFMEMORY;
    t_state.apartment = std::move(apt);
  }
  t_state.sta = sta;
  t_state.count = 1;
  return S_OK;
}

void CoUninitialize() {
  if (t_state.count == 0) return;
  if (--t_state.count > 0) return;
  if (t_state.apartment) {
    const std::shared_ptr<Apartment> apt = std::move(t_state.apartment);
    Teardown(apt);
  }
  t_state.sta = false;
}

HRESULT CoMarshalInterThreadInterfaceInStream(REFIID iid, IUnknown* object, IStream** stream) {
  if (object == nullptr || stream == nullptr) return E_INVALIDARG;
  *stream = nullptr;
  ComPtr<IUnknown> held;
  HRESULT hr = object->QueryInterface(iid, reinterpret_cast<void**>(held.GetAddressOf()));
  if (FAILED(hr)) return hr;
  ComPtr<ComObject<MarshalStream>> s;
  hr = CreateObject(&s);
  if (FAILED(hr)) return hr;
  ComPtr<IUnknown> marker;
  const bool agile = SUCCEEDED(object->QueryInterface(IID_IMarshal, marker.PutVoid()));
  const std::shared_ptr<Apartment> home = CurrentSta();
  if (agile || !home) {
    s->HoldDirect(std::move(held));
  } else {
    auto stub = std::make_unique<Stub>();
    stub->object = std::move(held);
    object->QueryInterface(IID_IDispatch, stub->dispatch.PutVoid());
    Stub* raw = stub.get();
    {
      std::lock_guard<std::mutex> g(home->mu);
      home->stubs.push_back(std::move(stub));
    }
    s->HoldStub(std::make_shared<StubRef>(home, raw));
  }
  *stream = s.Detach();
  return S_OK;
}

HRESULT CoGetInterfaceAndReleaseStream(IStream* stream, REFIID iid, void** object) {
  if (object == nullptr) {
    if (stream) stream->Release();
    return E_INVALIDARG;
  }
  *object = nullptr;
  if (stream == nullptr) return E_INVALIDARG;
  ComPtr<IMarshalStream> ours;
  HRESULT hr = stream->QueryInterface(IMarshalStream::kIID, ours.PutVoid());
  if (SUCCEEDED(hr)) hr = ours->Unmarshal(iid, object);
  ours.Reset();
  stream->Release();
  return hr;
}

HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler) {
  if (marshaler == nullptr) return E_POINTER;
  *marshaler = nullptr;
  if (outer == nullptr) return E_INVALIDARG;
  auto* m = new (std::nothrow) FreeThreadedMarshalerObject(outer);
  if (m == nullptr) return E_OUTOFMEMORY;
  *marshaler = &m->inner_;
  m->inner_.AddRef();
  return S_OK;
}
