// The free-threaded marshaler: an inner object that an object aggregates to be used from any
// apartment as it is.
#include <atomic>
#include <new>

#include "platform/com/apartment.h"
#include "platform/com/object.h"

namespace platform::com {
namespace {

// Allocated by CoCreateFreeThreadedMarshaler and deleted by Inner::Release when the count falls to
// zero; it holds a module lock for its whole life.
class FreeThreadedMarshalerObject {
 public:
  explicit FreeThreadedMarshalerObject(IUnknown* outer) : marshal_(this, outer) { ModuleLock(); }
  ~FreeThreadedMarshalerObject() { ModuleUnlock(); }

  // The inner (non-delegating) IUnknown that the outer object holds.
  class Inner final : public IUnknown {
   public:
    explicit Inner(FreeThreadedMarshalerObject* self) : self_(self) {}
    // Only IUnknown and IMarshal are served; the IMarshal pointer's reference is counted on the
    // outer object, because Marshal::AddRef forwards there.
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
    // The first argument is unused; only the outer pointer is kept, and no reference is taken on
    // it here.
    Marshal(FreeThreadedMarshalerObject*, IUnknown* outer) : outer_(outer) {}
    HRESULT QueryInterface(REFIID iid, void** out) override { return outer_->QueryInterface(iid, out); }
    ULONG AddRef() override { return outer_->AddRef(); }
    ULONG Release() override { return outer_->Release(); }

   private:
    IUnknown* outer_;
  };

  // inner_ is built with this before marshal_, and refs_ stays at zero until the creator's first
  // AddRef.
  Inner inner_{this};
  Marshal marshal_;
  std::atomic<ULONG> refs_{0};
};

}  // namespace
}  // namespace platform::com

using namespace platform::com;

HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler) {
  if (marshaler == nullptr) return E_POINTER;
  *marshaler = nullptr;
  // Without an outer object there is nothing for the marshaler's IUnknown to delegate to, so
  // creation is refused.
  if (outer == nullptr) return E_INVALIDARG;
  auto* m = new (std::nothrow) FreeThreadedMarshalerObject(outer);
  if (m == nullptr) return E_OUTOFMEMORY;
  *marshaler = &m->inner_;
  // The returned inner IUnknown carries the single initial reference; releasing it deletes the
  // object.
  m->inner_.AddRef();
  return S_OK;
}
