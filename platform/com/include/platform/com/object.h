// Objects: the implementation class lists the interfaces it answers, the ComObject<T> template
// adds the reference count and the module lock.
//
//   class CThing : public platform::com::ObjectRoot<platform::com::DispatchImpl<IThing>,
//                                                   platform::com::SupportErrorInfo<IThing>> {
//    public:
//     HRESULT FinalConstruct();      // optional: runs after the constructor; a failure fails creation
//     void FinalRelease();           // optional: runs when the last reference goes
//     HRESULT QueryExtra(REFIID, void**);  // optional: interfaces outside the list (the marshaler)
//     HRESULT get_Name(BSTR* name) override;  ...
//   };
//   ComPtr<ComObject<CThing>> thing;
//   HRESULT hr = CreateObject(&thing, constructor arguments...);
//
// QueryInterface answers IUnknown through the first listed interface, and each listed interface
// together with the interfaces it extends (so the first dual interface answers IDispatch).
#pragma once

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/com/comptr.h"
#include "platform/com/unknown.h"

namespace platform::com {

// The module's lock count: objects of the module alive plus server locks. Each module (every
// shared object and the program) has its own: module/module_lock.cpp is compiled into the module
// library platform_com_module that every module links, and once more into libvxcom.so for the run
// time's own objects (proxies, marshaling streams, the free-threaded marshaler).
long ModuleLock();
long ModuleUnlock();
long ModuleLockCount();

// Objects of class T alive in this module (leak tests).
template <class T>
struct LiveObjects {
  static inline std::atomic<long> count{0};
};
template <class T>
long LiveObjectCount() {
  return LiveObjects<T>::count.load();
}

template <class First, class... Rest>
class ObjectRoot : public First, public Rest... {
 public:
  // The object's identity.
  IUnknown* GetUnknown() { return static_cast<First*>(this); }
  // A reference for a holder that must not bring the object back: false, and none taken, once
  // its last reference has gone (while it winds down).
  bool AddRefIfAlive() {
    ULONG n = refs_.load(std::memory_order_relaxed);
    do {
      if (n == 0 || n >= kDestroying) return false;
    } while (!refs_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    return true;
  }

 protected:
  ObjectRoot() = default;
  ~ObjectRoot() = default;

  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}
  // Interfaces outside the list; like QueryInterface it hands out a reference.
  HRESULT QueryExtra(REFIID, void**) { return E_NOINTERFACE; }

  // Answers from the list; E_NOINTERFACE for anything else.
  HRESULT QueryListed(REFIID iid, void** out) {
    if (iid == IID_IUnknown) {
      *out = GetUnknown();
      return S_OK;
    }
    void* found = nullptr;
    (void)((InChainOf<First>(iid) && (found = static_cast<First*>(this))) ||
           ((InChainOf<Rest>(iid) && (found = static_cast<Rest*>(this))) || ...));
    *out = found;
    return found ? S_OK : E_NOINTERFACE;
  }

  // The count while the object winds down: references taken and dropped then never reach 0 again.
  static constexpr ULONG kDestroying = 1u << 30;
  std::atomic<ULONG> refs_{0};
};

// The concrete object: reference count, module lock, live counter. Made only by CreateObject.
template <class T>
class ComObject final : public T {
 public:
  template <class... A>
  explicit ComObject(A&&... args) : T(std::forward<A>(args)...) {
    ModuleLock();
    LiveObjects<T>::count.fetch_add(1);
  }
  ~ComObject() {
    LiveObjects<T>::count.fetch_sub(1);
    ModuleUnlock();
  }

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (SUCCEEDED(this->QueryListed(iid, out))) {
      AddRef();
      return S_OK;
    }
    // Like QueryInterface, QueryExtra hands out its own reference.
    return this->QueryExtra(iid, out);
  }
  ULONG AddRef() override { return this->refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG Release() override {
    const ULONG n = this->refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) {
      this->refs_.store(T::kDestroying, std::memory_order_relaxed);
      this->FinalRelease();
      delete this;
    }
    return n;
  }

  HRESULT RunFinalConstruct() { return this->FinalConstruct(); }
};

// Makes an object; `out` holds the one reference. A failing FinalConstruct destroys it again
// (FinalRelease runs) and is returned.
template <class T, class... A>
HRESULT CreateObject(ComPtr<ComObject<T>>* out, A&&... args) {
  if (out == nullptr) return E_POINTER;
  out->Reset();
  auto* object = new (std::nothrow) ComObject<T>(std::forward<A>(args)...);
  if (object == nullptr) return E_OUTOFMEMORY;
  object->AddRef();
  const HRESULT hr = object->RunFinalConstruct();
  if (FAILED(hr)) {
    object->Release();
    return hr;
  }
  out->Attach(object);
  return S_OK;
}

// Makes an object and hands it out as `iid`.
template <class T, class... A>
HRESULT CreateInstance(REFIID iid, void** out, A&&... args) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<ComObject<T>> object;
  const HRESULT hr = CreateObject<T>(&object, std::forward<A>(args)...);
  if (FAILED(hr)) return hr;
  return object->QueryInterface(iid, out);
}

}  // namespace platform::com
