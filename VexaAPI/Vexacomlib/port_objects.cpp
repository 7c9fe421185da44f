#include "port_objects.h"

#include "platform/com/bstr.h"
#include "platform/com/enumerator.h"

namespace vexacom {

using platform::com::ComPtr;

HRESULT CAPort::get_Number(BSTR* pVal) {
  return Guarded("CAPort", "get_Number", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = platform::com::BstrFromAnsi(number_);
    return *pVal ? S_OK : E_OUTOFMEMORY;
  });
}

HRESULT CAPort::get_IsUsed(VARIANT_BOOL* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = used_ != 0 ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

CEnumPort::~CEnumPort() {
  for (VARIANT& v : items_) VariantClear(&v);
}

HRESULT CEnumPort::Append(IAPort* port) {
  if (port == nullptr) return E_POINTER;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = port;
  port->AddRef();
  std::lock_guard<std::mutex> g(mu_);
  items_.push_back(v);
  return S_OK;
}

void CEnumPort::Truncate(size_t count) {
  std::lock_guard<std::mutex> g(mu_);
  while (items_.size() > count) {
    VariantClear(&items_.back());
    items_.pop_back();
  }
}

size_t CEnumPort::Size() {
  std::lock_guard<std::mutex> g(mu_);
  return items_.size();
}

std::vector<IAPort*> CEnumPort::Ports() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<IAPort*> ports;
  for (const VARIANT& v : items_) {
    IAPort* p = nullptr;
    if (v.vt == VT_DISPATCH && v.pdispVal != nullptr &&
        SUCCEEDED(v.pdispVal->QueryInterface(IID_IAPort, reinterpret_cast<void**>(&p))))
      ports.push_back(p);
  }
  return ports;
}

HRESULT CEnumPort::get_Count(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  std::lock_guard<std::mutex> g(mu_);
  *pVal = static_cast<LONG>(items_.size());
  return S_OK;
}

HRESULT CEnumPort::get__NewEnum(IUnknown** pVal) {
  return Guarded("CEnumPort", "get__NewEnum", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    *pVal = nullptr;
    ComPtr<IEnumVARIANT> e;
    std::lock_guard<std::mutex> g(mu_);
    HRESULT hr = platform::com::CreateEnumerator(items_.data(), items_.size(), e.GetAddressOf(),
                                                 static_cast<IUnknown*>(this));
    if (FAILED(hr)) return hr;
    return e->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(pVal));
  });
}

HRESULT CEnumPort::item(LONG index, VARIANT* pVal) {
  return Guarded("CEnumPort", "item", [&]() -> HRESULT {
    if (pVal == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> g(mu_);
    if (items_.empty() || index > static_cast<LONG>(items_.size())) return E_FAIL;
    const size_t at = index <= 1 ? 0 : static_cast<size_t>(index - 1);
    VariantInit(pVal);
    return VariantCopy(pVal, &items_[at]);
  });
}

}  // namespace vexacom
