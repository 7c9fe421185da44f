// Creating objects by class identifier and ProgID: registered class objects, then the run time's
// built-in classes, then modules found in the registry and loaded with dlopen.
#include "platform/com/activation.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/apartment.h"
#include "platform/com/categories.h"
#include "platform/com/comptr.h"
#include "platform/com/server.h"
#include "platform/win/codepage.h"
#include "reg_util.h"

namespace platform::com {
namespace {

// The function pointers are copied out under the mutex; they stay usable while inUse is above
// zero, since CoFreeUnusedLibraries skips such entries.
struct LoadedModule {
  void* handle = nullptr;
  DllGetClassObjectFn getClassObject = nullptr;
  DllCanUnloadNowFn canUnloadNow = nullptr;
  DllMainFn main = nullptr;
  int inUse = 0;  // calls into the module running now
};

struct Registered {
  DWORD cookie;
  CLSID clsid;
  ComPtr<IUnknown> factory;
};

struct State {
  std::mutex mu;
  std::map<std::string, LoadedModule> modules;  // by path
  std::vector<Registered> registered;
  DWORD nextCookie = 1;
};

// Never destroyed: modules may still be released while the process's statics go.
State& TheState() {
  static State* state = new State;
  return *state;
}

void Unload(const LoadedModule& m) {
  // DllMain's detach runs before dlclose, while the module's code is still mapped.
  if (m.main) m.main(m.handle, DLL_PROCESS_DETACH, nullptr);
  dlclose(m.handle);
}

// Loads (or finds) the module at `path` and marks one call into it.
HRESULT UseModule(const std::string& path, LoadedModule* out) {
  State& s = TheState();
  {
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.modules.find(path);
    if (it != s.modules.end()) {
      // An already loaded module only gains one more call in progress; every success must be
      // paired with DoneWithModule.
      ++it->second.inUse;
      *out = it->second;
      return S_OK;
    }
  }
  // Loading and attaching run without the lock: attaching may itself create objects.
  LoadedModule m;
  // RTLD_NOW reports unresolved symbols here rather than at the first call. A failed load or
  // attach leaves nothing recorded, so the next request tries again.
  m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m.handle == nullptr) return CO_E_DLLNOTFOUND;
  m.getClassObject = reinterpret_cast<DllGetClassObjectFn>(dlsym(m.handle, "DllGetClassObject"));
  m.canUnloadNow = reinterpret_cast<DllCanUnloadNowFn>(dlsym(m.handle, "DllCanUnloadNow"));
  m.main = reinterpret_cast<DllMainFn>(dlsym(m.handle, "DllMain"));
  if (m.getClassObject == nullptr) {
    dlclose(m.handle);
    return CO_E_ERRORINDLL;
  }
  if (m.main && !m.main(m.handle, DLL_PROCESS_ATTACH, nullptr)) {
    dlclose(m.handle);
    return CO_E_DLLNOTFOUND;
  }
  std::lock_guard<std::mutex> g(s.mu);
  auto [it, added] = s.modules.emplace(path, m);
  if (!added) dlclose(m.handle);  // another thread loaded it meanwhile; the module stays loaded
  ++it->second.inUse;
  *out = it->second;
  return S_OK;
}

void DoneWithModule(const std::string& path) {
  State& s = TheState();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.modules.find(path);
  if (it != s.modules.end()) --it->second.inUse;
}

std::string ClsidKey(REFCLSID clsid) { return "CLSID\\" + GuidToString(clsid); }

// The caller frees the result with CoTaskMemFree. The copy includes the terminator, so a
// 5-character text takes 6 units.
LPOLESTR TaskString(const std::u16string& text) {
  auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(OLECHAR));
  return out;
}

}  // namespace

HRESULT RegisterServerModule(const std::string& path, bool registering) {
  // RTLD_NOLOAD finds a module already loaded without loading it; the dlclose below pairs with
  // whichever dlopen succeeded.
  void* already = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  void* handle = already ? already : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return CO_E_DLLNOTFOUND;
  auto main = reinterpret_cast<DllMainFn>(dlsym(handle, "DllMain"));
  auto fn = reinterpret_cast<DllRegisterServerFn>(
      dlsym(handle, registering ? "DllRegisterServer" : "DllUnregisterServer"));
  HRESULT hr;
  if (fn == nullptr) {
    hr = CO_E_ERRORINDLL;
  } else if (main && !main(handle, DLL_PROCESS_ATTACH, nullptr)) {
    hr = CO_E_DLLNOTFOUND;
  } else {
    hr = fn();
    // DllMain's detach runs only if this call loaded the module, so a module already in use stays
    // attached. No DllMain runs when the entry point is missing.
    if (main && !already) main(handle, DLL_PROCESS_DETACH, nullptr);
  }
  dlclose(handle);
  return hr;
}

std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

}  // namespace platform::com

using namespace platform::com;

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  // CoInitializeEx must have run on this thread first.
  if (!IsApartmentInitialized()) return CO_E_NOTINITIALIZED;
  State& s = TheState();
  {
    ComPtr<IUnknown> factory;
    {
      std::lock_guard<std::mutex> g(s.mu);
      // The loop does not stop at a match, so the last registration of a clsid wins. The factory
      // is copied out under the lock and queried after the lock is released.
      for (const auto& r : s.registered)
        if (r.clsid == clsid) factory = r.factory;
    }
    if (factory) return factory->QueryInterface(iid, object);
  }
  // Registered class objects answer for any context; everything below needs CLSCTX_INPROC_SERVER.
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  if (clsid == CLSID_StdComponentCategoriesMgr) return GetCategoriesManagerClassObject(iid, object);
  // The module path is the value of CLSID\<clsid>\InprocServer32 under HKEY_CLASSES_ROOT. A
  // missing or empty value means the class is not registered.
  const auto path = reg::GetString(HKEY_CLASSES_ROOT, ClsidKey(clsid) + "\\InprocServer32");
  if (!path || path->empty()) return REGDB_E_CLASSNOTREG;
  LoadedModule m;
  HRESULT hr = UseModule(*path, &m);
  if (FAILED(hr)) return hr;
  // inUse stays raised during DllGetClassObject, so CoFreeUnusedLibraries cannot unload the module
  // mid-call. Afterwards only the module's own DllCanUnloadNow keeps it loaded.
  hr = m.getClassObject(clsid, iid, object);
  DoneWithModule(*path);
  return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  ComPtr<IClassFactory> factory;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, factory.PutVoid());
  // The factory is released when this returns. A non-null outer reaches CreateInstance, which
  // CachedClassFactory refuses.
  if (FAILED(hr)) return hr;
  return factory->CreateInstance(outer, iid, object);
}

// Works in two passes: it takes a snapshot of idle modules under the lock, then asks each one's
// DllCanUnloadNow without the lock.
void CoFreeUnusedLibraries() {
  State& s = TheState();
  std::vector<std::pair<std::string, LoadedModule>> candidates;
  {
    std::lock_guard<std::mutex> g(s.mu);
    for (const auto& [path, m] : s.modules)
      if (m.inUse == 0) candidates.emplace_back(path, m);
  }
  for (const auto& [path, m] : candidates) {
    if (m.canUnloadNow == nullptr || m.canUnloadNow() != S_OK) continue;
    {
      std::lock_guard<std::mutex> g(s.mu);
      auto it = s.modules.find(path);
      // inUse is checked again because a call may have started while the lock was dropped. A
      // module without DllCanUnloadNow is never unloaded.
      if (it == s.modules.end() || it->second.inUse != 0) continue;
      s.modules.erase(it);
    }
    Unload(m);
  }
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
  if (progId == nullptr || clsid == nullptr) return E_INVALIDARG;
  std::string name = platform::win::Utf16ToUtf8(progId);
  // A version-independent ProgID without a CLSID key of its own leads to its current version.
  for (int hops = 0; hops < 4 && !name.empty() && name.find('\\') == std::string::npos; ++hops) {
    if (const auto text = reg::GetString(HKEY_CLASSES_ROOT, name + "\\CLSID")) {
      // A CLSID value that does not parse gives CO_E_CLASSSTRING without trying CurVer.
      return GuidFromString(*text, clsid) ? S_OK : CO_E_CLASSSTRING;
    }
    const auto next = reg::GetString(HKEY_CLASSES_ROOT, name + "\\CurVer");
    if (!next) break;
    name = *next;
  }
  return CO_E_CLASSSTRING;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) {
  if (progId == nullptr) return E_INVALIDARG;
  *progId = nullptr;
  const auto text = reg::GetString(HKEY_CLASSES_ROOT, ClsidKey(clsid) + "\\ProgID");
  if (!text || text->empty()) return REGDB_E_CLASSNOTREG;
  *progId = TaskString(platform::win::Utf8ToUtf16(*text));
  return *progId ? S_OK : E_OUTOFMEMORY;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
  if (text == nullptr || clsid == nullptr) return E_INVALIDARG;
  const std::string narrow = platform::win::Utf16ToUtf8(text);
  if (narrow.empty() || narrow.front() != '{' || !GuidFromString(narrow, clsid)) return CO_E_CLASSSTRING;
  return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) {
  const HRESULT hr = CLSIDFromString(text, iid);
  // Only the format error is remapped; a null argument already gives E_INVALIDARG.
  return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int max) {
  const std::string narrow = GuidToString(guid);
  // `max` counts characters including the terminator. A null or too small buffer gives 0 and
  // nothing is written.
  if (text == nullptr || max < static_cast<int>(narrow.size()) + 1) return 0;
  for (size_t i = 0; i < narrow.size(); ++i) text[i] = static_cast<OLECHAR>(narrow[i]);
  text[narrow.size()] = 0;
  return static_cast<int>(narrow.size()) + 1;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) {
  if (text == nullptr) return E_INVALIDARG;
  *text = TaskString(platform::win::Utf8ToUtf16(GuidToString(clsid)));
  return *text ? S_OK : E_OUTOFMEMORY;
}

// A zero-byte request still allocates one byte, so success gives a non-null pointer.
void* CoTaskMemAlloc(size_t bytes) { return std::malloc(bytes ? bytes : 1); }
void CoTaskMemFree(void* block) { std::free(block); }

HRESULT CoRegisterClassObject(REFCLSID clsid, IUnknown* factory, DWORD, DWORD, DWORD* cookie) {
  if (factory == nullptr || cookie == nullptr) return E_INVALIDARG;
  State& s = TheState();
  std::lock_guard<std::mutex> g(s.mu);
  *cookie = s.nextCookie++;
  s.registered.push_back({*cookie, clsid, ComPtr<IUnknown>(factory)});
  return S_OK;
}

HRESULT CoRevokeClassObject(DWORD cookie) {
  ComPtr<IUnknown> revoked;
  State& s = TheState();
  {
    std::lock_guard<std::mutex> g(s.mu);
    for (auto it = s.registered.begin(); it != s.registered.end(); ++it) {
      if (it->cookie == cookie) {
        revoked = std::move(it->factory);
        s.registered.erase(it);
        break;
      }
    }
  }
  // The revoked factory is released when `revoked` goes out of scope, after the lock is dropped.
  // An unknown cookie gives E_INVALIDARG.
  return revoked ? S_OK : E_INVALIDARG;
}
