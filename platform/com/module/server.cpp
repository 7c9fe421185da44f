/*
 * Hands out class factories for a module's classes and runs its attach and detach functions.
 * GetClassObject attaches on first use, finds the class entry by identifier and creates its
 * factory once under mu_. The module keeps one reference on each cached factory until Detach or
 * the destructor drops it. Attached modules sit on a process-wide list, so an atexit handler
 * detaches those still attached at exit.
 */
#include "platform/com/server.h"

#include <cstdlib>
#include <new>

namespace platform::com {
namespace {

// A class factory kept by the module. The module's own reference does not count in the lock count;
// every reference a client holds does, so the module stays loaded while a client holds it.
class CachedClassFactory final : public IClassFactory {
 public:
  explicit CachedClassFactory(HRESULT (*create)(REFIID, void**)) : create_(create) {}

  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  // refs_ starts at 1 for the module, so only the step from 1 to 2 locks the module. With refs 1,
  // 2, 3, 2, 1 the lock count rises by one at 2 and falls back at 1.
  ULONG AddRef() override {
    const ULONG n = refs_.fetch_add(1) + 1;
    if (n == 2) ModuleLock();
    return n;
  }
  ULONG Release() override {
    const ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 1) ModuleUnlock();
    if (n == 0) delete this;
    return n;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Aggregation is refused. Exceptions from the create function become HRESULTs, so none escapes
    // the interface call.
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    try {
      return create_(iid, object);
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      ModuleLock();
    } else {
      ModuleUnlock();
    }
    return S_OK;
  }

 private:
  ~CachedClassFactory() = default;
  std::atomic<ULONG> refs_{1};  // the module's reference
  HRESULT (*create_)(REFIID, void**);
};

// Modules attached and not yet detached: detached when the module is unloaded or the process ends
// without the loader having done it.
struct Pending {
  std::mutex mu;
  std::vector<ServerModule*> modules;
};
Pending& ThePending() {
  static Pending pending;
  return pending;
}
// The list is swapped out under its mutex and the modules are detached afterwards, because Detach
// calls Forget, which takes the same mutex.
void DetachAtExit() {
  std::vector<ServerModule*> modules;
  {
    std::lock_guard<std::mutex> g(ThePending().mu);
    modules.swap(ThePending().modules);
  }
  for (ServerModule* m : modules) m->Detach();
}
void Forget(ServerModule* m) {
  std::lock_guard<std::mutex> g(ThePending().mu);
  auto& v = ThePending().modules;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (*it == m) {
      v.erase(it);
      return;
    }
  }
}

}  // namespace

ServerModule::ServerModule(std::vector<ClassEntry> classes, bool (*attach)(), void (*detach)())
    : classes_(std::move(classes)), factories_(classes_.size(), nullptr), attach_(attach), detach_(detach) {}

ServerModule::~ServerModule() {
  // Leaving the pending list keeps the atexit handler away from this object. A factory a client
  // still holds outlives it.
  Forget(this);
  for (IClassFactory* f : factories_)
    if (f) f->Release();
}

bool ServerModule::EnsureAttached() {
  std::lock_guard<std::mutex> g(mu_);
  if (state_ == State::kNew || state_ == State::kDetached) {
    // A null attach function counts as success. From kFailed no later call tries again.
    state_ = (attach_ == nullptr || attach_()) ? State::kAttached : State::kFailed;
    if (state_ == State::kAttached) {
      // Registered after attach made its statics, so it runs before they are destroyed.
      {
        std::lock_guard<std::mutex> p(ThePending().mu);
        ThePending().modules.push_back(this);
      }
      // This registers once per attach, so DetachAtExit may run more than once; later runs find
      // the list empty.
      std::atexit(&DetachAtExit);
    }
  }
  return state_ == State::kAttached;
}

void ServerModule::Detach() {
  std::vector<IClassFactory*> factories;
  bool run = false;
  {
    std::lock_guard<std::mutex> g(mu_);
    run = state_ == State::kAttached;
    if (run) state_ = State::kDetached;
    Forget(this);
    // The slots are reset rather than emptied, so GetClassObject can attach again later and create
    // fresh factories.
    factories.swap(factories_);
    factories_.assign(classes_.size(), nullptr);
  }
  // Releases and detach_ run after mu_ is dropped. detach_ runs only when this call ended the
  // attached state, so a second Detach does nothing more.
  for (IClassFactory* f : factories)
    if (f) f->Release();
  if (run && detach_) detach_();
}

BOOL ServerModule::DllMain(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) return EnsureAttached() ? TRUE : FALSE;
  if (reason == DLL_PROCESS_DETACH) Detach();
  return TRUE;
}

HRESULT ServerModule::GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (!EnsureAttached()) return E_FAIL;
  size_t i = 0;
  while (i < classes_.size() && *classes_[i].clsid != clsid) ++i;
  if (i == classes_.size() || classes_[i].create == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  std::lock_guard<std::mutex> g(mu_);
  if (factories_[i] == nullptr) {
    factories_[i] = new (std::nothrow) CachedClassFactory(classes_[i].create);
    if (factories_[i] == nullptr) return E_OUTOFMEMORY;
  }
  // The factory stays cached even when the interface is refused. On success the client's reference
  // locks the module.
  return factories_[i]->QueryInterface(iid, object);
}

HRESULT ServerModule::CanUnloadNow() const { return ModuleLockCount() == 0 ? S_OK : S_FALSE; }

}  // namespace platform::com
