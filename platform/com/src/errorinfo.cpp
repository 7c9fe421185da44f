// The per-thread error object.
#include "platform/com/errorinfo.h"

#include "platform/com/object.h"

namespace platform::com {
namespace {

// Holds one error's GUID, source, description, help file and help context; the ICreateErrorInfo
// setters fill it and the IErrorInfo getters read it back, so one object serves both the code that
// reports and the code that reads.
class ErrorInfo : public ObjectRoot<IErrorInfo, ICreateErrorInfo> {
 public:
  HRESULT GetGUID(GUID* guid) override {
    if (guid == nullptr) return E_POINTER;
    *guid = guid_;
    return S_OK;
  }
  // Each string getter hands out a fresh copy through Hand, so the caller owns it and later
  // setters cannot change it.
  HRESULT GetSource(BSTR* source) override { return Hand(source_, source); }
  HRESULT GetDescription(BSTR* description) override { return Hand(description_, description); }
  HRESULT GetHelpFile(BSTR* helpFile) override { return Hand(helpFile_, helpFile); }
  HRESULT GetHelpContext(DWORD* helpContext) override {
    if (helpContext == nullptr) return E_POINTER;
    *helpContext = helpContext_;
    return S_OK;
  }

  HRESULT SetGUID(REFGUID guid) override {
    guid_ = guid;
    return S_OK;
  }
  HRESULT SetSource(LPCOLESTR source) override { return Keep(source, &source_); }
  HRESULT SetDescription(LPCOLESTR description) override { return Keep(description, &description_); }
  HRESULT SetHelpFile(LPCOLESTR helpFile) override { return Keep(helpFile, &helpFile_); }
  HRESULT SetHelpContext(DWORD helpContext) override {
    helpContext_ = helpContext;
    return S_OK;
  }

 private:
  static HRESULT Hand(const Bstr& from, BSTR* to) {
    if (to == nullptr) return E_POINTER;
    *to = from.Copy();
    return S_OK;
  }
  // A null text is stored as an empty Bstr rather than rejected, so these setters always return
  // S_OK.
  static HRESULT Keep(LPCOLESTR text, Bstr* to) {
    *to = text ? Bstr(std::u16string_view(text)) : Bstr();
    return S_OK;
  }

  GUID guid_{};
  Bstr source_, description_, helpFile_;
  DWORD helpContext_ = 0;
};

// Each thread has its own current error object; SetErrorInfo fills this slot and GetErrorInfo
// empties it.
thread_local ComPtr<IErrorInfo> t_current;

}  // namespace

// Returns hr unchanged so a failing method can end with return ReportError(...); if creating or
// querying the object fails, nothing is recorded and hr still comes back.
HRESULT ReportError(REFIID iid, std::u16string_view source, std::u16string_view description, HRESULT hr) {
  ComPtr<ICreateErrorInfo> create;
  if (SUCCEEDED(CreateErrorInfo(create.GetAddressOf()))) {
    create->SetGUID(iid);
    const Bstr s(source), d(description);
    // When a Bstr holds no string, an empty literal is passed instead, so the setter always gets
    // text.
    create->SetSource(s.Get() ? s.Get() : u"");
    create->SetDescription(d.Get() ? d.Get() : u"");
    ComPtr<IErrorInfo> info;
    if (SUCCEEDED(create.As(&info))) SetErrorInfo(0, info.Get());
  }
  return hr;
}

}  // namespace platform::com

HRESULT CreateErrorInfo(ICreateErrorInfo** info) {
  return platform::com::CreateInstance<platform::com::ErrorInfo>(IID_ICreateErrorInfo,
                                                                 reinterpret_cast<void**>(info));
}

HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info) {
  if (reserved != 0) return E_INVALIDARG;
  platform::com::t_current = info;
  return S_OK;
}

HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  if (reserved != 0) return E_INVALIDARG;
  *info = platform::com::t_current.Detach();
  return *info ? S_OK : S_FALSE;
}
