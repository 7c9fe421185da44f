// The element array behind the library's VARIANT collections (the ports of an extension, the
// members of a workgroup): VARIANTs each holding one object, read through Count, item (counted
// from 1; 1 or less gives the first) and a VARIANT enumerator that holds the collection.
#pragma once

#include <mutex>
#include <vector>

#include "com_object.h"
#include "platform/com/comptr.h"
#include "platform/com/enumerator.h"
#include "platform/com/variant.h"

namespace vexacom {

// `Root` is the object root of the collection's class; its interface has get_Count, get__NewEnum
// and item(LONG, VARIANT*).
template <class Root>
class VariantList : public Root {
 public:
  explicit VariantList(const char* implClass) : implClass_(implClass) {}
  ~VariantList() {
    for (VARIANT& v : items_) VariantClear(&v);
  }

  // Appends a VT_DISPATCH VARIANT holding the object (a reference is taken).
  HRESULT Append(IDispatch* object) {
    if (object == nullptr) return E_POINTER;
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_DISPATCH;
    v.pdispVal = object;
    object->AddRef();
    std::lock_guard<std::mutex> g(mu_);
    items_.push_back(v);
    return S_OK;
  }
  // Drops the elements from `count` on.
  void Truncate(size_t count) {
    std::lock_guard<std::mutex> g(mu_);
    while (items_.size() > count) {
      VariantClear(&items_.back());
      items_.pop_back();
    }
  }
  size_t Size() {
    std::lock_guard<std::mutex> g(mu_);
    return items_.size();
  }
  // The elements' objects as interface I, in order (each with a reference for the caller).
  template <class I>
  std::vector<I*> Objects() {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<I*> out;
    for (const VARIANT& v : items_) {
      I* p = nullptr;
      if (v.vt == VT_DISPATCH && v.pdispVal != nullptr &&
          SUCCEEDED(v.pdispVal->QueryInterface(I::kIID, reinterpret_cast<void**>(&p))))
        out.push_back(p);
    }
    return out;
  }

  HRESULT get_Count(LONG* pVal) override {
    if (pVal == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> g(mu_);
    *pVal = static_cast<LONG>(items_.size());
    return S_OK;
  }
  HRESULT get__NewEnum(IUnknown** pVal) override {
    return Guarded(implClass_, "get__NewEnum", [&]() -> HRESULT {
      if (pVal == nullptr) return E_POINTER;
      *pVal = nullptr;
      platform::com::ComPtr<IEnumVARIANT> e;
      std::lock_guard<std::mutex> g(mu_);
      HRESULT hr =
          platform::com::CreateEnumerator(items_.data(), items_.size(), e.GetAddressOf(), this->GetUnknown());
      if (FAILED(hr)) return hr;
      return e->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(pVal));
    });
  }
  HRESULT item(LONG index, VARIANT* pVal) override {
    return Guarded(implClass_, "item", [&]() -> HRESULT {
      if (pVal == nullptr) return E_POINTER;
      std::lock_guard<std::mutex> g(mu_);
      if (items_.empty() || index > static_cast<LONG>(items_.size())) return E_FAIL;
      const size_t at = index <= 1 ? 0 : static_cast<size_t>(index - 1);
      VariantInit(pVal);
      return VariantCopy(pVal, &items_[at]);
    });
  }

 private:
  const char* implClass_;
  std::mutex mu_;
  std::vector<VARIANT> items_;
};

}  // namespace vexacom
