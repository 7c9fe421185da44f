// The server side of a module (an in-process server such as VexaComLib.so): its class table with
// cached class factories, its lock count, and its attach and detach.
//
// A module defines the four exports and its entry point over a ServerModule with
// VX_COM_SERVER_EXPORTS below; its registration script lives in registrar.h.
//
// The loader (activation.h) calls DllMain(DLL_PROCESS_ATTACH) right after loading the module and
// DllMain(DLL_PROCESS_DETACH) before unloading it; a module that is used without the loader
// attaches on its first call and detaches when it is unloaded.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/object.h"

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;

// The signatures of a module's exports.
using DllGetClassObjectFn = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
using DllCanUnloadNowFn = HRESULT (*)();
using DllRegisterServerFn = HRESULT (*)();
using DllMainFn = BOOL (*)(void* handle, DWORD reason, void* reserved);

namespace platform::com {

// One creatable class: its identifier and the function that makes an instance (null while the
// class is not available in this build).
struct ClassEntry {
  const CLSID* clsid;
  HRESULT (*create)(REFIID iid, void** object);
};

// Makes T (an object class) through CreateInstance, for ClassEntry::create.
template <class T>
HRESULT Creator(REFIID iid, void** object) {
  return CreateInstance<T>(iid, object);
}

class ServerModule {
 public:
  // `attach` runs once before the module serves its first call (false refuses the load);
  // `detach` runs at the end if attach succeeded.
  ServerModule(std::vector<ClassEntry> classes, bool (*attach)() = nullptr, void (*detach)() = nullptr);
  ~ServerModule();
  ServerModule(const ServerModule&) = delete;
  ServerModule& operator=(const ServerModule&) = delete;

  // True once attach succeeded (running it on the first call).
  bool EnsureAttached();
  // Runs detach (once) and releases the cached class factories.
  void Detach();
  BOOL DllMain(DWORD reason);

  // E_POINTER for a null `object` (cleared first); CLASS_E_CLASSNOTAVAILABLE for a class not in
  // the table or not available; otherwise the class's factory, made on first use and kept,
  // queried for `iid`.
  HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
  // S_OK when no object of the module and no server lock is alive, else S_FALSE.
  HRESULT CanUnloadNow() const;

  const std::vector<ClassEntry>& Classes() const { return classes_; }

 private:
  std::vector<ClassEntry> classes_;
  std::vector<IClassFactory*> factories_;
  mutable std::mutex mu_;
  bool (*attach_)();
  void (*detach_)();
  enum class State { kNew, kAttached, kFailed, kDetached } state_ = State::kNew;
};

}  // namespace platform::com

// The entry point and the four exports of a module. `server` is an expression giving an object
// with DllMain(reason), GetClassObject(clsid, iid, object) and CanUnloadNow() (a ServerModule or
// a wrapper of one); `reg` is a callable expression taking `bool registering` and returning the
// HRESULT of DllRegisterServer (true) or DllUnregisterServer (false).
#define VX_COM_SERVER_EXPORTS(server, reg)                                                            \
  extern "C" {                                                                                       \
  __attribute__((visibility("default"))) BOOL DllMain(void*, DWORD reason, void*) {                  \
    return (server).DllMain(reason);                                                                 \
  }                                                                                                  \
  __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid,       \
                                                                   void** object) {                  \
    return (server).GetClassObject(clsid, iid, object);                                              \
  }                                                                                                  \
  __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() { return (server).CanUnloadNow(); } \
  __attribute__((visibility("default"))) HRESULT DllRegisterServer() { return (reg)(true); }         \
  __attribute__((visibility("default"))) HRESULT DllUnregisterServer() { return (reg)(false); }      \
  }
