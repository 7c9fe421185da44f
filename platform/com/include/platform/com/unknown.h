// IUnknown and the small interfaces every object and module meets: class factories, the
// free-threaded marker and the in-process "stream" that carries a marshaled pointer.
//
// Every interface is an abstract class with pure virtual methods in slot order. It names its
// identifier as `kIID` and the interface it extends as `Base` (void for IUnknown); the object
// templates answer QueryInterface from these.
#pragma once

#include <type_traits>

#include "platform/com/types.h"

struct IUnknown {
  using Base = void;
  static constexpr IID kIID = platform::com::MakeGuid("{1C7FB6E6-B0FF-589B-8F1A-AB198855B13B}");
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct IClassFactory : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{3AF038CA-4C67-542D-8AA7-E54E77C9DFCA}");
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
  virtual HRESULT LockServer(BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

// Answered by objects that may be called from any thread as they are: a pointer to such an object
// crosses apartments unchanged. It has no methods of its own.
struct IMarshal : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{41F41850-10F1-5271-87BF-161DAE193B5C}");

 protected:
  ~IMarshal() = default;
};

// The handle that carries an interface pointer from one thread to another
// (CoMarshalInterThreadInterfaceInStream). Not a byte stream: it has no methods of its own.
struct IStream : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{18EA7E9E-501B-5D22-BD82-E284D4167592}");

 protected:
  ~IStream() = default;
};

inline constexpr IID IID_IUnknown = IUnknown::kIID;
inline constexpr IID IID_IClassFactory = IClassFactory::kIID;
inline constexpr IID IID_IMarshal = IMarshal::kIID;
inline constexpr IID IID_IStream = IStream::kIID;

namespace platform::com {

template <class I>
constexpr const IID& IidOf() {
  return I::kIID;
}

// True when `iid` is the identifier of I or of an interface I extends.
template <class I>
constexpr bool InChainOf(REFIID iid) {
  if (iid == I::kIID) return true;
  if constexpr (!std::is_void_v<typename I::Base>) return InChainOf<typename I::Base>(iid);
  return false;
}

}  // namespace platform::com
