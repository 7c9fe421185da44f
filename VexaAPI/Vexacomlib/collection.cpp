/*
 * Implements ACollection over a ComPtrArray handed in once through SetItems. MakeCollection builds
 * a collection, AddRefs every item into a new array, gives the array to the collection as owning,
 * and returns it as a VT_DISPATCH VARIANT. item returns one element by index, get__NewEnum returns
 * a VARIANT enumerator holding its own copies, and FinalRelease drops the item references and the
 * array only when the collection owns them.
 */
#include "collection.h"

#include "platform/com/enumerator.h"

namespace vexacom {

using platform::com::ComPtr;

// A collection that does not own its array leaves the items and the array alone; owner_ and the
// marshaler are released in every case.
void CACollection::FinalRelease() {
  if (owning_ && items_ != nullptr) {
    try {
      for (IUnknown*& p : items_->items) {
        if (p) p->Release();
        // Each slot is set to null after its Release, so no slot is released twice.
        p = nullptr;
      }
    } catch (...) {
      LogException("CACollection", "FinalRelease");
    }
    delete items_;
    items_ = nullptr;
  }
  owner_.Reset();
  conventions_.Release(this);
}

HRESULT CACollection::SetItems(ComPtrArray* items, IUnknown* owner, bool owning) {
  // Items can be set only once; a second call returns E_UNEXPECTED and changes nothing.
  if (items_ != nullptr) return E_UNEXPECTED;
  items_ = items;
  owner_ = owner;
  owning_ = owning;
  return S_OK;
}

HRESULT CACollection::get_Count(LONG* count) {
  if (count == nullptr) return E_POINTER;
  *count = 0;
  return Guarded("CACollection", "get_Count", [&] {
    // With no items set, the count stays 0.
    if (items_) *count = static_cast<LONG>(items_->items.size());
    return S_OK;
  });
}

HRESULT CACollection::get__NewEnum(IUnknown** enumerator) {
  if (enumerator == nullptr) return E_POINTER;
  *enumerator = nullptr;
  return Guarded("CACollection", "get__NewEnum", [&] { return NewEnumFromVector(enumerator); });
}

HRESULT CACollection::item(VARIANT index, IDispatch** item) {
  if (item == nullptr) return E_POINTER;
  *item = nullptr;
  return ItemOfVector(index, item);
}

HRESULT CACollection::ItemOfVector(const VARIANT& index, IDispatch** item) {
  return Guarded("CACollection", "ItemOfVector", [&] {
    // Only a VT_I4 index is accepted, and it is zero-based: with 3 items, 0 to 2 are valid and 3
    // gives TYPE_E_OUTOFBOUNDS.
    if (index.vt != VT_I4) return E_INVALIDARG;
    const size_t count = items_ ? items_->items.size() : 0;
    if (index.lVal < 0 || static_cast<size_t>(index.lVal) >= count) return TYPE_E_OUTOFBOUNDS;
    IUnknown* p = items_->items[static_cast<size_t>(index.lVal)];
    // A null slot gives E_POINTER; otherwise the item's own QueryInterface decides whether it
    // exposes IDispatch.
    return p ? p->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(item)) : E_POINTER;
  });
}

HRESULT CACollection::NewEnumFromVector(IUnknown** enumerator) {
  return Guarded("CACollection", "NewEnumFromVector", [&] {
    std::vector<VARIANT> copies;
    HRESULT hr = S_OK;
    if (items_ != nullptr) {
      std::lock_guard<std::mutex> g(items_->lock);
      copies.reserve(items_->items.size());
      for (IUnknown* p : items_->items) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_DISPATCH;
        // A failed QueryInterface leaves the element as VT_DISPATCH and is not reported.
        if (p) p->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&v.pdispVal));
        copies.push_back(v);
      }
    }
    // The enumerator holds copies of its own and does not depend on this collection afterwards.
    ComPtr<IEnumVARIANT> e;
    hr = platform::com::CreateEnumerator(copies.data(), copies.size(), e.GetAddressOf());
    // Drops the references these local copies hold once the enumerator has taken its own.
    for (VARIANT& v : copies) VariantClear(&v);
    if (FAILED(hr)) return hr;
    return e->QueryInterface(IID_IEnumVARIANT, reinterpret_cast<void**>(enumerator));
  });
}

HRESULT MakeCollection(const std::vector<IUnknown*>& items, IUnknown* owner, VARIANT* out) {
  if (out == nullptr) return E_POINTER;
  VariantClear(out);
  ComPtr<platform::com::ComObject<CACollection>> collection;
  HRESULT hr = platform::com::CreateObject(&collection);
  if (FAILED(hr)) return hr;
  auto* array = new ComPtrArray;
  for (IUnknown* p : items) {
    if (p) p->AddRef();
    array->items.push_back(p);
  }
  // From here the collection owns the array; if the QueryInterface below fails, the array and its
  // references go when the collection is released.
  collection->SetItems(array, owner, true);
  IDispatch* d = nullptr;
  hr = collection->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d));
  if (FAILED(hr)) return hr;
  out->vt = VT_DISPATCH;
  // The VARIANT keeps the reference QueryInterface added; the local ComPtr's reference ends when
  // it goes out of scope.
  out->pdispVal = d;
  return S_OK;
}

}  // namespace vexacom
