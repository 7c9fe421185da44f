// Type descriptions from outside (".tlb" files): the reader, and the type library made from what
// it accepts.
#include <cstdint>
#include <string>

#include "platform/com/comptr.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/typeinfo.h"
#include "platform/win/codepage.h"

// The input is read as a type description, and a text it refuses ends the input with no further
// checks.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto lib = platform::com::ReadTypeDescription(text, &error);
  if (!lib) return 0;
  for (const auto& d : lib->interfaces) {
    for (const platform::com::MemberDesc* m : d.AllMembers()) {
      std::u16string name = platform::win::Utf8ToUtf16(m->name);
      LPOLESTR names[] = {name.data()};
      DISPID id = 0;
      // Each member name of a dispatchable interface is converted to UTF-16 and must resolve to an
      // ID through that same description. A failure traps.
      if (d.IsDispatchable() && platform::com::DispatchGetIDsOfNames(d, IID_NULL, names, 1, &id) != S_OK) __builtin_trap();
    }
  }
  platform::com::ComPtr<ITypeLib> tlib;
  // Building the type library may fail. Once it is built, every type info and its attribute block
  // must be reachable, or the input traps.
  if (FAILED(platform::com::CreateTypeLib(lib, tlib.GetAddressOf()))) return 0;
  for (UINT i = 0; i < tlib->GetTypeInfoCount(); ++i) {
    platform::com::ComPtr<ITypeInfo> info;
    if (FAILED(tlib->GetTypeInfo(i, info.GetAddressOf()))) __builtin_trap();
    TYPEATTR* attr = nullptr;
    if (FAILED(info->GetTypeAttr(&attr))) __builtin_trap();
    // Function descriptions and implemented types are fetched and released, and only their success
    // is checked.
    for (UINT f = 0; f < attr->cFuncs; ++f) {
      FUNCDESC* desc = nullptr;
      if (SUCCEEDED(info->GetFuncDesc(f, &desc))) info->ReleaseFuncDesc(desc);
    }
    for (UINT k = 0; k < attr->cImplTypes; ++k) {
      HREFTYPE ref = 0;
      platform::com::ComPtr<ITypeInfo> other;
      if (SUCCEEDED(info->GetRefTypeOfImplType(k, &ref))) info->GetRefTypeInfo(ref, other.GetAddressOf());
    }
    // The attributes are released only after both loops, because the loops read cFuncs and
    // cImplTypes from them.
    info->ReleaseTypeAttr(attr);
  }
  return 0;
}
