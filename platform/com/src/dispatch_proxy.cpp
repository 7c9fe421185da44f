// Marshaling interface pointers between apartments: the stub an object of a single-threaded
// apartment gets, the cross-apartment IDispatch proxy, and the marshaling stream.
#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "apartment_internal.h"
#include "platform/com/apartment.h"
#include "platform/com/dispatch.h"
#include "platform/com/errorinfo.h"
#include "platform/com/object.h"
#include "platform/com/typeinfo.h"
#include "variant_internal.h"

namespace platform::com {
namespace {

using detail::Apartment;
using detail::CallIn;
using detail::CurrentSta;
using detail::InboundCall;
using detail::Stub;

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

// The parameter flags of the member a proxied Invoke reaches, by the index of its argument in
// rgvarg; empty when the object describes no such member.
std::vector<USHORT> ArgumentFlags(IDispatch* target, DISPID id, WORD flags, LCID lcid, const DISPPARAMS* in) {
  std::vector<USHORT> out;
  if (in == nullptr || in->cArgs == 0 || in->rgvarg == nullptr) return out;
  if (std::none_of(in->rgvarg, in->rgvarg + in->cArgs,
                   [](const VARIANT& v) { return (v.vt & VT_BYREF) != 0; }))
    return out;  // only references care
  ComPtr<ITypeInfo> info;
  if (FAILED(target->GetTypeInfo(0, lcid, info.GetAddressOf())) || !info) return out;
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr)) || attr == nullptr) return out;
  const UINT funcs = attr->cFuncs;
  info->ReleaseTypeAttr(attr);
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  for (UINT f = 0; f < funcs && out.empty(); ++f) {
    FUNCDESC* desc = nullptr;
    if (FAILED(info->GetFuncDesc(f, &desc)) || desc == nullptr) continue;
    if (desc->memid == id && (desc->invkind & flags) != 0 && desc->cParams > 0) {
      out.assign(in->cArgs, PARAMFLAG_FIN);
      const UINT named = std::min(in->cNamedArgs, in->cArgs);
      for (UINT i = 0; i < in->cArgs; ++i) {
        long param;
        if (i < named) {
          const DISPID d = in->rgdispidNamedArgs ? in->rgdispidNamedArgs[i] : DISPID_UNKNOWN;
          param = (put && d == DISPID_PROPERTYPUT) ? desc->cParams - 1 : d;
        } else {
          param = static_cast<long>(in->cArgs - 1 - i);
        }
        if (param >= 0 && param < desc->cParams) out[i] = desc->lprgelemdescParam[param].wParamFlags;
      }
    }
    info->ReleaseFuncDesc(desc);
  }
  return out;
}

bool OutOnly(const std::vector<USHORT>& flags, UINT i) {
  return i < flags.size() && (flags[i] & PARAMFLAG_FOUT) && !(flags[i] & PARAMFLAG_FIN);
}

// Copies of the arguments of one proxied Invoke: values are deep copies, by-reference arguments
// point at copies of what they refer to and are written back after the call. What an [out]
// argument refers to is neither read nor freed: its copy starts empty and the result overwrites
// the caller's memory.
struct PackedArgs {
  std::vector<VARIANT> args;
  std::vector<VARIANT> referred;
  std::vector<DISPID> named;
  std::vector<USHORT> flags;
  DISPPARAMS params{};

  HRESULT Pack(const DISPPARAMS* in, std::vector<USHORT> argFlags) {
    flags = std::move(argFlags);
    const UINT n = in ? in->cArgs : 0;
    args.assign(n, VARIANT{});
    referred.assign(n, VARIANT{});
    for (UINT i = 0; i < n; ++i) {
      VariantInit(&args[i]);
      VariantInit(&referred[i]);
      const VARIANT& a = in->rgvarg[i];
      HRESULT hr = S_OK;
      if (a.vt & VT_BYREF) {
        const VARTYPE base = a.vt & ~VT_BYREF;
        if (!OutOnly(flags, i)) {
          hr = VariantCopyInd(&referred[i], &a);
        } else if (base != VT_VARIANT) {
          referred[i].vt = base;  // zero: an empty text, no object, no array
        }
        args[i].vt = a.vt;
        args[i].byref =
            base == VT_VARIANT ? static_cast<void*>(&referred[i]) : static_cast<void*>(&referred[i].llVal);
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

  // Stores the final values of by-reference arguments into the caller's memory, freeing what an
  // [in, out] one held.
  void WriteBack(DISPPARAMS* out) {
    for (UINT i = 0; i < params.cArgs; ++i)
      if (out->rgvarg[i].vt & VT_BYREF)
        detail::MoveIntoReference(out->rgvarg[i], &referred[i], !OutOnly(flags, i));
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
    VARIANT homeResult;
    VariantInit(&homeResult);
    EXCEPINFO homeExcep{};
    UINT homeArgErr = 0;
    ComPtr<IErrorInfo> error;
    const IID riid = iid;
    bool packedOk = false;
    // The arguments are read on the object's thread, where its description tells the [out] ones;
    // the caller's memory stays put while it waits.
    HRESULT hr = Call([&](Stub& s) {
      const HRESULT p = packed.Pack(params, ArgumentFlags(s.dispatch.Get(), id, flags, lcid, params));
      if (FAILED(p)) return p;
      packedOk = true;
      const HRESULT r =
          s.dispatch->Invoke(id, riid, lcid, flags, &packed.params, result ? &homeResult : nullptr,
                             excepInfo ? &homeExcep : nullptr, &homeArgErr);
      GetErrorInfo(0, error.GetAddressOf());
      return r;
    });
    if (packedOk && params) packed.WriteBack(params);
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

}  // namespace
}  // namespace platform::com

using namespace platform::com;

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
