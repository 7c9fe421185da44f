// The built-in component categories manager.
#include "platform/com/categories.h"

#include <atomic>
#include <cstdio>
#include <new>
#include <string>

#include "platform/win/codepage.h"
#include "reg_util.h"

namespace platform::com {
namespace {

// The key under HKEY_CLASSES_ROOT that holds the category's description, one value per locale.
std::string CategoryKey(REFCATID catid) { return "Component Categories\\" + GuidToString(catid); }

// For example, CLSID\{clsid}\Implemented Categories\{catid}. The key's presence alone marks the
// class as a member.
std::string ClassCategoryKey(REFCLSID clsid, const char* kind, REFCATID catid) {
  return "CLSID\\" + GuidToString(clsid) + "\\" + kind + "\\" + GuidToString(catid);
}

// Writes categories and class memberships straight into the registry, one key at a time. A failure
// stops the loop and returns E_FAIL, and the entries written before it stay in place. Instances
// are reference counted and delete themselves on the last Release.
class CategoriesManager final : public ICatRegister {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_ICatRegister) return E_NOINTERFACE;
    *out = static_cast<ICatRegister*>(this);
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG Release() override {
    const ULONG n = refs_.fetch_sub(1) - 1;
    if (n == 0) delete this;
    return n;
  }

  HRESULT RegisterCategories(ULONG count, CATEGORYINFO* infos) override {
    if (count != 0 && infos == nullptr) return E_POINTER;
    for (ULONG i = 0; i < count; ++i) {
      const CATEGORYINFO& info = infos[i];
      size_t length = 0;
      while (length < 127 && info.szDescription[length] != 0) ++length;  // at most 127 characters
      const std::string text =
          platform::win::Utf16ToUtf8(std::u16string_view(info.szDescription, length));
      char name[16];
      // The value name is the locale id in lowercase hex; for example, lcid 0x409 gives "409".
      // This way each language keeps its own description under the same key.
      std::snprintf(name, sizeof name, "%x", static_cast<unsigned>(info.lcid));
      if (!reg::SetString(HKEY_CLASSES_ROOT, CategoryKey(info.catid), name, text)) return E_FAIL;
    }
    return S_OK;
  }
  HRESULT UnRegisterCategories(ULONG count, CATID* catids) override {
    if (count != 0 && catids == nullptr) return E_POINTER;
    for (ULONG i = 0; i < count; ++i)
      if (!reg::DeleteTree(HKEY_CLASSES_ROOT, CategoryKey(catids[i]))) return E_FAIL;
    return S_OK;
  }
  HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
    return Mark(clsid, "Implemented Categories", count, catids, true);
  }
  HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
    return Mark(clsid, "Implemented Categories", count, catids, false);
  }
  HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
    return Mark(clsid, "Required Categories", count, catids, true);
  }
  HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* catids) override {
    return Mark(clsid, "Required Categories", count, catids, false);
  }

 private:
  ~CategoriesManager() = default;

  // Shared by the four class methods. Adding writes an empty default value, which creates the key;
  // removing deletes the key and everything under it.
  static HRESULT Mark(REFCLSID clsid, const char* kind, ULONG count, CATID* catids, bool add) {
    if (count != 0 && catids == nullptr) return E_POINTER;
    for (ULONG i = 0; i < count; ++i) {
      const std::string key = ClassCategoryKey(clsid, kind, catids[i]);
      const bool ok = add ? reg::SetString(HKEY_CLASSES_ROOT, key, nullptr, "")
                          : reg::DeleteTree(HKEY_CLASSES_ROOT, key);
      if (!ok) return E_FAIL;
    }
    return S_OK;
  }

  // Starts at zero; CreateInstance takes the first reference itself.
  std::atomic<ULONG> refs_{0};
};

class CategoriesManagerFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    // There is no AddRef here, because the factory's count is fixed.
    return S_OK;
  }
  // One static object for the whole process.
  ULONG AddRef() override { return 2; }
  // Release never reaches zero, so the static factory is never deleted.
  ULONG Release() override { return 1; }
  HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    auto* manager = new (std::nothrow) CategoriesManager;
    if (manager == nullptr) return E_OUTOFMEMORY;
    // The temporary reference keeps the manager alive through QueryInterface. If QueryInterface
    // fails, the Release that follows deletes the manager; if it succeeds, the caller holds the
    // only reference.
    manager->AddRef();
    const HRESULT hr = manager->QueryInterface(iid, object);
    manager->Release();
    return hr;
  }
  // Does nothing, because the factory lives for the whole process anyway.
  HRESULT LockServer(BOOL) override { return S_OK; }
};

}  // namespace

HRESULT GetCategoriesManagerClassObject(REFIID iid, void** object) {
  // Constructed on the first call. Every request for the class object is answered by this one
  // instance.
  static CategoriesManagerFactory factory;
  return factory.QueryInterface(iid, object);
}

}  // namespace platform::com
