// What the type library the module registers declares of a class: the interfaces its objects
// answer, and those of the library they must not answer.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "VexaComLib.h"
#include "platform/com/comptr.h"
#include "platform/com/registrar.h"
#include "platform/com/typeinfo.h"
#include "platform/win/codepage.h"
#include "temp_registry.h"

namespace vxtest {

class DeclaredInterfaces {
 public:
  // Registers the module's type library in a store of its own and loads it back from there.
  DeclaredInterfaces() {
    EXPECT_EQ(platform::com::RegisterModuleTypeLib(VEXACOMLIB_SO), S_OK);
    EXPECT_EQ(LoadRegTypeLib(LIBID_VexaComLib, 5, 1, 0, lib_.GetAddressOf()), S_OK);
  }

  // The object answers every interface its class implements (with their bases, and IDispatch for
  // a dispatchable one, or with `lateBound` beside one that is not) and no other interface of the
  // library.
  void Expect(IUnknown* object, const char* className, bool lateBound = false) {
    SCOPED_TRACE(className);
    ASSERT_TRUE(lib_);
    platform::com::ComPtr<ITypeInfo> cls;
    MEMBERID none = 0;
    ASSERT_EQ(lib_->FindName(platform::win::Utf8ToUtf16(className).c_str(), cls.GetAddressOf(), &none), S_OK);
    std::set<std::string> declared;
    bool dispatchable = false;
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(cls->GetTypeAttr(&attr), S_OK);
    ASSERT_EQ(attr->typekind, TKIND_COCLASS);
    const WORD implemented = attr->cImplTypes;
    cls->ReleaseTypeAttr(attr);
    for (UINT i = 0; i < implemented; ++i) {
      INT flags = 0;
      cls->GetImplTypeFlags(i, &flags);
      if (flags & IMPLTYPEFLAG_FSOURCE) continue;  // what it fires, not what it answers
      HREFTYPE ref = 0;
      ASSERT_EQ(cls->GetRefTypeOfImplType(i, &ref), S_OK);
      platform::com::ComPtr<ITypeInfo> iface;
      ASSERT_EQ(cls->GetRefTypeInfo(ref, iface.GetAddressOf()), S_OK);
      // The interface and its bases within the library.
      while (iface) {
        ASSERT_EQ(iface->GetTypeAttr(&attr), S_OK);
        declared.insert(Text(attr->guid));
        dispatchable =
            dispatchable || attr->typekind == TKIND_DISPATCH || (attr->wTypeFlags & TYPEFLAG_FDUAL);
        const bool based = attr->cImplTypes > 0;
        iface->ReleaseTypeAttr(attr);
        platform::com::ComPtr<ITypeInfo> base;
        if (based && SUCCEEDED(iface->GetRefTypeOfImplType(0, &ref)))
          iface->GetRefTypeInfo(ref, base.GetAddressOf());
        iface = base;
      }
    }
    ASSERT_FALSE(declared.empty());
    EXPECT_TRUE(Answers(object, IID_IUnknown));
    EXPECT_EQ(Answers(object, IID_IDispatch), dispatchable || lateBound);
    for (UINT i = 0; i < lib_->GetTypeInfoCount(); ++i) {
      platform::com::ComPtr<ITypeInfo> info;
      if (FAILED(lib_->GetTypeInfo(i, info.GetAddressOf()))) continue;
      ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
      const TYPEKIND kind = attr->typekind;
      const GUID iid = attr->guid;
      info->ReleaseTypeAttr(attr);
      if (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH) continue;
      EXPECT_EQ(Answers(object, iid), declared.count(Text(iid)) == 1) << Text(iid);
    }
  }

 private:
  static std::string Text(const GUID& g) { return platform::com::GuidToString(g); }
  static bool Answers(IUnknown* object, REFIID iid) {
    platform::com::ComPtr<IUnknown> p;
    return SUCCEEDED(object->QueryInterface(iid, p.PutVoid()));
  }

  TempRegistry registry_;
  platform::com::ComPtr<ITypeLib> lib_;
};

}  // namespace vxtest
