/*
 * Turns declarative RegKey trees into keys and values under HKEY_CLASSES_ROOT and removes them
 * again, and registers a module's type library. Key names and string values pass through Expand,
 * which replaces %NAME% with entries of RegVariables. RunRegScript walks each top-level key with
 * Register or Unregister, which recurse into children along the joined path. ClassScript builds
 * the tree for one class, AddControlKeys extends that tree in place, and RegisterScriptAndTypeLib
 * pairs running the script with the type library.
 */
#include "platform/com/registrar.h"

#include "platform/com/comptr.h"
#include "platform/com/typeinfo.h"
#include "platform/win/codepage.h"
#include "reg_util.h"

namespace platform::com {
namespace {

// Copies text, replacing %NAME% by its variable and %% by one %; with MODULE=/lib/x.so, "%MODULE%,
// 1" becomes "/lib/x.so, 1". A lone % or an unknown name makes it fail.
bool Expand(const std::string& text, const RegVariables& vars, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    const size_t end = text.find('%', i + 1);
    if (end == std::string::npos) return false;
    const std::string name = text.substr(i + 1, end - i - 1);
    if (name.empty()) {
      out->push_back('%');
    } else {
      const auto it = vars.find(name);
      if (it == vars.end()) return false;
      *out += it->second;
    }
    // Jumps to the closing %, so the loop's ++i resumes after it.
    i = end;
  }
  return true;
}

// Writes one key and its values through one handle, then its subkeys.
HRESULT Register(const RegKey& key, const std::string& parent, const RegVariables& vars) {
  std::string name;
  if (!Expand(key.name, vars, &name) || name.empty()) return E_INVALIDARG;
  const std::string path = parent.empty() ? name : parent + "\\" + name;
  // A force-remove key is wiped before being recreated, so values from an earlier registration do
  // not survive.
  if (key.mode == RegKey::kForceRemove && !reg::DeleteTree(HKEY_CLASSES_ROOT, path)) return E_ACCESSDENIED;
  HKEY h = nullptr;
  LONG rc =
      RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
  auto setText = [&](const char* valueName, const std::string& text) {
    std::string expanded;
    if (!Expand(text, vars, &expanded)) return static_cast<LONG>(ERROR_INVALID_PARAMETER);
    return RegSetValueExA(h, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(expanded.c_str()),
                          static_cast<DWORD>(expanded.size() + 1));
  };
  // rc holds the first failure; once a value fails the rest are skipped, and the handle is still
  // closed below.
  if (key.value) rc = setText(nullptr, *key.value);
  for (size_t i = 0; rc == ERROR_SUCCESS && i < key.values.size(); ++i) {
    const RegValue& v = key.values[i];
    rc = v.type == REG_DWORD ? RegSetValueExA(h, v.name.c_str(), 0, REG_DWORD,
                                              reinterpret_cast<const BYTE*>(&v.number), sizeof v.number)
                             : setText(v.name.c_str(), v.text);
  }
  RegCloseKey(h);
  // An expansion failure comes back from setText as ERROR_INVALID_PARAMETER and is reported as
  // E_INVALIDARG.
  if (rc == ERROR_INVALID_PARAMETER) return E_INVALIDARG;
  if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(static_cast<DWORD>(rc));
  for (const RegKey& child : key.children) {
    const HRESULT hr = Register(child, path, vars);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT Unregister(const RegKey& key, const std::string& parent, const RegVariables& vars) {
  std::string name;
  if (!Expand(key.name, vars, &name) || name.empty()) return E_INVALIDARG;
  const std::string path = parent.empty() ? name : parent + "\\" + name;
  // Normal and force-remove keys are deleted whole; only a no-remove key is kept, with its
  // children handled one by one and the first failure returned.
  if (key.mode != RegKey::kNoRemove) return reg::DeleteTree(HKEY_CLASSES_ROOT, path) ? S_OK : E_ACCESSDENIED;
  HRESULT first = S_OK;
  for (const RegKey& child : key.children) {
    const HRESULT hr = Unregister(child, path, vars);
    if (FAILED(hr) && SUCCEEDED(first)) first = hr;
  }
  return first;
}

}  // namespace

HRESULT RunRegScript(const RegScript& script, bool registering, const RegVariables& variables) {
  HRESULT first = S_OK;
  for (const RegKey& key : script) {
    const HRESULT hr = registering ? Register(key, "", variables) : Unregister(key, "", variables);
    if (FAILED(hr)) {
      // Registration stops at the first failing key, while unregistration goes on and reports the
      // first failure.
      if (registering) return hr;
      if (SUCCEEDED(first)) first = hr;
    }
  }
  return first;
}

RegScript ClassScript(const ClassRegistration& c) {
  auto key = [](std::string name, std::optional<std::string> value = std::nullopt,
                RegKey::Mode mode = RegKey::kNormal) {
    RegKey k;
    k.name = std::move(name);
    k.value = std::move(value);
    k.mode = mode;
    return k;
  };
  const std::string clsid = GuidToString(c.clsid);
  // For progId "My.Thing" and version 2 this gives "My.Thing.2".
  const std::string versioned = c.progId + "." + std::to_string(c.version);
  RegKey current = key(versioned, c.description);
  current.children.push_back(key("CLSID", clsid));
  RegKey independent = key(c.progId, c.description);
  independent.children.push_back(key("CLSID", clsid));
  if (c.curVer) independent.children.push_back(key("CurVer", versioned));
  RegKey server = key("InprocServer32", "%MODULE%");
  RegValue threading;
  threading.name = "ThreadingModel";
  threading.text = c.threadingModel;
  server.values.push_back(threading);
  RegKey cls = key(clsid, c.description, RegKey::kForceRemove);
  cls.children.push_back(key("ProgID", versioned));
  cls.children.push_back(key("VersionIndependentProgID", c.progId));
  if (c.programmable) cls.children.push_back(key("Programmable"));
  cls.children.push_back(std::move(server));
  if (c.typeLib) cls.children.push_back(key("TypeLib", GuidToString(*c.typeLib)));
  // The shared CLSID key is no-remove so unregistering deletes only this class's subkey;
  // AddControlKeys expects it as the last entry, with the class key as its first child.
  RegKey root = key("CLSID", std::nullopt, RegKey::kNoRemove);
  root.children.push_back(std::move(cls));
  return {std::move(current), std::move(independent), std::move(root)};
}

namespace {

// The module's type library: the one built in, else the ".tlb" file beside it (`path` tells which).
HRESULT LoadModuleTypeLib(const std::string& modulePath, ITypeLib** lib, std::string* path) {
  *path = modulePath;
  HRESULT hr = LoadTypeLib(platform::win::Utf8ToUtf16(*path).c_str(), lib);
  if (SUCCEEDED(hr)) return hr;
  // Only a dot after the last slash starts an extension: "/lib/a.so" becomes "/lib/a.tlb", while
  // "/opt/a.b/thing" becomes "/opt/a.b/thing.tlb".
  const size_t slash = path->rfind('/');
  const size_t dot = path->rfind('.');
  *path = (dot != std::string::npos && (slash == std::string::npos || dot > slash) ? path->substr(0, dot)
                                                                                   : *path) +
          ".tlb";
  return LoadTypeLib(platform::win::Utf8ToUtf16(*path).c_str(), lib);
}

}  // namespace

HRESULT RegisterModuleTypeLib(const std::string& modulePath) {
  std::string path;
  ComPtr<ITypeLib> lib;
  const HRESULT hr = LoadModuleTypeLib(modulePath, lib.GetAddressOf(), &path);
  if (FAILED(hr)) return hr;
  // The library is registered under the path it was loaded from, module or .tlb.
  return RegisterTypeLib(lib.Get(), platform::win::Utf8ToUtf16(path).c_str(), nullptr);
}

HRESULT UnregisterModuleTypeLib(const std::string& modulePath) {
  std::string path;
  ComPtr<ITypeLib> lib;
  HRESULT hr = LoadModuleTypeLib(modulePath, lib.GetAddressOf(), &path);
  if (FAILED(hr)) return hr;
  TLIBATTR* attr = nullptr;
  hr = lib->GetLibAttr(&attr);
  if (FAILED(hr)) return hr;
  hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
  // The attributes are released only after their fields have been passed on.
  lib->ReleaseTLibAttr(attr);
  return hr;
}

void AddControlKeys(RegScript& script, bool insertable, uint32_t miscStatus) {
  const auto key = [](std::string name, std::optional<std::string> value = std::nullopt) {
    RegKey k;
    k.name = std::move(name);
    k.value = std::move(value);
    return k;
  };
  RegKey& cls = script.back().children.front();
  // Requires a script from ClassScript. Switching to kNormal keeps registration from wiping the
  // class key first; unregistration still deletes it whole.
  cls.mode = RegKey::kNormal;
  cls.children.push_back(key("Control"));
  if (insertable) cls.children.push_back(key("Insertable"));
  RegKey misc = key("MiscStatus", "0");
  misc.children.push_back(key("1", std::to_string(miscStatus)));
  cls.children.push_back(std::move(misc));
  cls.children.push_back(key("ToolboxBitmap32", "%MODULE%, 1"));
  cls.children.push_back(key("Version", "1.0"));
}

HRESULT RegisterScriptAndTypeLib(const RegScript& script, const std::string& modulePath, bool registering,
                                 REFGUID libid, WORD major, WORD minor) {
  // When unregistering, both results are ignored and S_OK is always returned.
  if (!registering) {
    RunRegScript(script, false, {{"MODULE", modulePath}});
    UnRegisterTypeLib(libid, major, minor, 0, SYS_LINUX64);
    return S_OK;
  }
  const HRESULT hr = RunRegScript(script, true, {{"MODULE", modulePath}});
  if (FAILED(hr)) return hr;
  return RegisterModuleTypeLib(modulePath);
}

}  // namespace platform::com
