// Error information: each thread has one current error object. A method that fails sets it
// (CreateErrorInfo, then SetErrorInfo) and returns its HRESULT; the caller takes it with
// GetErrorInfo, which clears it.
#pragma once

#include <string_view>

#include "platform/com/unknown.h"
#include "platform/com/variant.h"

struct IErrorInfo : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{B0C6745B-4A4A-5DDA-B32D-AED2B258A3BE}");
  virtual HRESULT GetGUID(GUID* guid) = 0;
  virtual HRESULT GetSource(BSTR* source) = 0;
  virtual HRESULT GetDescription(BSTR* description) = 0;
  virtual HRESULT GetHelpFile(BSTR* helpFile) = 0;
  virtual HRESULT GetHelpContext(DWORD* helpContext) = 0;

 protected:
  ~IErrorInfo() = default;
};

struct ICreateErrorInfo : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{828C07F9-E1CF-56C3-AFCC-8985E036FB70}");
  virtual HRESULT SetGUID(REFGUID guid) = 0;
  virtual HRESULT SetSource(LPCOLESTR source) = 0;
  virtual HRESULT SetDescription(LPCOLESTR description) = 0;
  // Kept for callers that set them; help files have no meaning here.
  virtual HRESULT SetHelpFile(LPCOLESTR helpFile) = 0;
  virtual HRESULT SetHelpContext(DWORD helpContext) = 0;

 protected:
  ~ICreateErrorInfo() = default;
};

struct ISupportErrorInfo : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{D93788AB-CDCE-5D10-BA20-BFE7378841B2}");
  // S_OK when methods of `iid` report error information, else S_FALSE.
  virtual HRESULT InterfaceSupportsErrorInfo(REFIID iid) = 0;

 protected:
  ~ISupportErrorInfo() = default;
};

inline constexpr IID IID_IErrorInfo = IErrorInfo::kIID;
inline constexpr IID IID_ICreateErrorInfo = ICreateErrorInfo::kIID;
inline constexpr IID IID_ISupportErrorInfo = ISupportErrorInfo::kIID;

VXCOM_API HRESULT CreateErrorInfo(ICreateErrorInfo** info);
// Makes `info` (may be null) the calling thread's error object. `reserved` must be 0.
VXCOM_API HRESULT SetErrorInfo(ULONG reserved, IErrorInfo* info);
// Hands the calling thread's error object to the caller and clears it; S_FALSE and null when
// there is none.
VXCOM_API HRESULT GetErrorInfo(ULONG reserved, IErrorInfo** info);

namespace platform::com {

// Sets the thread's error object {iid, source, description} and returns `hr`.
VXCOM_API HRESULT ReportError(REFIID iid, std::u16string_view source, std::u16string_view description,
                              HRESULT hr);

// ISupportErrorInfo for objects whose methods of interface I report errors.
template <class I>
class SupportErrorInfo : public ISupportErrorInfo {
 public:
  HRESULT InterfaceSupportsErrorInfo(REFIID iid) override { return iid == I::kIID ? S_OK : S_FALSE; }

 protected:
  ~SupportErrorInfo() = default;
};

}  // namespace platform::com
