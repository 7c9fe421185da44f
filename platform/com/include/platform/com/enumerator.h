// Enumerators: IEnumVARIANT and the typed enumerator interfaces of the same shape
// (Next, Skip, Reset, Clone).
//
// EnumOver<I, T> copies the items once when it is made (VARIANTs with VariantCopy, interface
// pointers with a reference); its clones share that copy, each with its own position. Next copies
// items out to the caller (who owns them); asking for more than one item needs the fetched-count
// pointer; fewer items than asked give S_FALSE. Skip past the end leaves the position at the end
// and gives S_FALSE.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/com/comptr.h"
#include "platform/com/object.h"
#include "platform/com/variant.h"

struct IEnumVARIANT : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{6475A898-A467-5065-9814-C5F3C54D1A36}");
  virtual HRESULT Next(ULONG count, VARIANT* items, ULONG* fetched) = 0;
  virtual HRESULT Skip(ULONG count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(IEnumVARIANT** copy) = 0;

 protected:
  ~IEnumVARIANT() = default;
};
inline constexpr IID IID_IEnumVARIANT = IEnumVARIANT::kIID;

namespace platform::com {

// How items are copied out and destroyed.
template <class T>
struct EnumCopy;

template <>
struct EnumCopy<VARIANT> {
  static void Init(VARIANT* p) { VariantInit(p); }
  static HRESULT Copy(VARIANT* to, const VARIANT* from) {
    VariantInit(to);
    return VariantCopy(to, from);
  }
  static void Destroy(VARIANT* p) { VariantClear(p); }
};

template <class I>
struct EnumCopy<I*> {
  static void Init(I** p) { *p = nullptr; }
  static HRESULT Copy(I** to, I* const* from) {
    *to = *from;
    if (*to) (*to)->AddRef();
    return S_OK;
  }
  static void Destroy(I** p) {
    if (*p) (*p)->Release();
    *p = nullptr;
  }
};

template <class EnumI, class T>
class EnumOver : public ObjectRoot<EnumI> {
 public:
  // The copied items, shared by an enumerator and its clones.
  struct Items {
    std::vector<T> values;
    ComPtr<IUnknown> owner;  // kept alive as long as the items are
    ~Items() {
      for (T& v : values) EnumCopy<T>::Destroy(&v);
    }
  };

  // Copies `count` items; a failed copy releases what was copied and is returned.
  HRESULT Init(const T* items, size_t count, IUnknown* owner = nullptr) {
    auto copy = std::make_shared<Items>();
    copy->owner = owner;
    copy->values.reserve(count);
    for (size_t i = 0; i < count; ++i) {
      T value;
      EnumCopy<T>::Init(&value);
      const HRESULT hr = EnumCopy<T>::Copy(&value, &items[i]);
      if (FAILED(hr)) return hr;
      copy->values.push_back(value);
    }
    items_ = std::move(copy);
    pos_ = 0;
    return S_OK;
  }
  void Share(std::shared_ptr<Items> items, size_t pos) {
    items_ = std::move(items);
    pos_ = pos;
  }

  HRESULT Next(ULONG count, T* out, ULONG* fetched) override {
    if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
    if (fetched) *fetched = 0;
    std::lock_guard<std::mutex> g(mu_);
    const size_t size = items_ ? items_->values.size() : 0;
    const size_t n = std::min<size_t>(count, size - pos_);
    for (size_t i = 0; i < n; ++i) {
      const HRESULT hr = EnumCopy<T>::Copy(&out[i], &items_->values[pos_ + i]);
      if (FAILED(hr)) {
        for (size_t k = 0; k < i; ++k) EnumCopy<T>::Destroy(&out[k]);
        return hr;
      }
    }
    pos_ += n;
    if (fetched) *fetched = static_cast<ULONG>(n);
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT Skip(ULONG count) override {
    std::lock_guard<std::mutex> g(mu_);
    const size_t size = items_ ? items_->values.size() : 0;
    if (size - pos_ < count) {
      pos_ = size;
      return S_FALSE;
    }
    pos_ += count;
    return S_OK;
  }
  HRESULT Reset() override {
    std::lock_guard<std::mutex> g(mu_);
    pos_ = 0;
    return S_OK;
  }
  HRESULT Clone(EnumI** copy) override {
    if (copy == nullptr) return E_POINTER;
    *copy = nullptr;
    ComPtr<ComObject<EnumOver>> clone;
    const HRESULT hr = CreateObject(&clone);
    if (FAILED(hr)) return hr;
    {
      std::lock_guard<std::mutex> g(mu_);
      clone->Share(items_, pos_);
    }
    return clone->QueryInterface(EnumI::kIID, reinterpret_cast<void**>(copy));
  }

 private:
  std::mutex mu_;
  std::shared_ptr<Items> items_;
  size_t pos_ = 0;
};

// Makes an enumerator over copies of `items` (holding `owner`, when given, as long as it lives).
template <class EnumI, class T>
HRESULT CreateEnumerator(const T* items, size_t count, EnumI** out, IUnknown* owner = nullptr) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  ComPtr<ComObject<EnumOver<EnumI, T>>> e;
  HRESULT hr = CreateObject(&e);
  if (FAILED(hr)) return hr;
  hr = e->Init(items, count, owner);
  if (FAILED(hr)) return hr;
  return e->QueryInterface(EnumI::kIID, reinterpret_cast<void**>(out));
}

}  // namespace platform::com
