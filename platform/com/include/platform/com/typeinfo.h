// The type library at run time: ITypeLib and ITypeInfo over a read type description, loading one
// from a module or a ".tlb" file, and registering it under HKEY_CLASSES_ROOT\TypeLib.
#pragma once

#include <memory>

#include "platform/com/dispatch.h"
#include "platform/com/typedesc.h"

using HREFTYPE = DWORD;

enum TYPEKIND : int32_t {
  TKIND_ENUM = 0,
  TKIND_RECORD = 1,
  TKIND_MODULE = 2,
  TKIND_INTERFACE = 3,
  TKIND_DISPATCH = 4,
  TKIND_COCLASS = 5,
};

enum INVOKEKIND : int32_t {
  INVOKE_FUNC = 1,
  INVOKE_PROPERTYGET = 2,
  INVOKE_PROPERTYPUT = 4,
  INVOKE_PROPERTYPUTREF = 8,
};

enum SYSKIND : int32_t { SYS_LINUX64 = 100 };

constexpr WORD TYPEFLAG_FCANCREATE = 0x2;
constexpr WORD TYPEFLAG_FDUAL = 0x40;
constexpr WORD TYPEFLAG_FOLEAUTOMATION = 0x100;
constexpr WORD TYPEFLAG_FDISPATCHABLE = 0x1000;
constexpr INT IMPLTYPEFLAG_FDEFAULT = 0x1;
constexpr INT IMPLTYPEFLAG_FSOURCE = 0x2;

struct TYPEATTR {
  GUID guid;
  LCID lcid;
  TYPEKIND typekind;
  WORD cFuncs;      // members (interfaces: every member reachable through IDispatch)
  WORD cVars;       // values (enumerations)
  WORD cImplTypes;  // implemented interfaces (classes) or 1 for an interface with a base
  WORD wTypeFlags;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
};

struct ELEMDESC {
  VARTYPE vt;
  USHORT wParamFlags;  // PARAMFLAG_ values
};

struct FUNCDESC {
  MEMBERID memid;
  INVOKEKIND invkind;
  SHORT cParams;     // without the retval
  SHORT cParamsOpt;  // optional ones or ones with a default
  VARTYPE vtReturn;  // type of the retval, VT_VOID without one
  ELEMDESC* lprgelemdescParam;
};

struct TLIBATTR {
  GUID guid;
  LCID lcid;
  SYSKIND syskind;
  WORD wMajorVerNum;
  WORD wMinorVerNum;
  WORD wLibFlags;
};

struct ITypeLib;

struct ITypeInfo : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{CA093B5F-9ACF-58C9-9E24-E64C41F04A4A}");
  virtual HRESULT GetTypeAttr(TYPEATTR** attr) = 0;
  virtual void ReleaseTypeAttr(TYPEATTR* attr) = 0;
  virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** desc) = 0;
  virtual void ReleaseFuncDesc(FUNCDESC* desc) = 0;
  // The member's name, then its parameters' names.
  virtual HRESULT GetNames(MEMBERID id, BSTR* names, UINT max, UINT* count) = 0;
  virtual HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
  // id -1 is the type itself. Any out-pointer may be null.
  virtual HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* helpContext,
                                   BSTR* helpFile) = 0;
  virtual HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) = 0;
  virtual HRESULT GetImplTypeFlags(UINT index, INT* flags) = 0;
  virtual HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) = 0;
  virtual HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) = 0;

 protected:
  ~ITypeInfo() = default;
};

struct ITypeLib : IUnknown {
  using Base = IUnknown;
  static constexpr IID kIID = platform::com::MakeGuid("{90FA1BAD-D662-52BF-9615-059E21F3D46A}");
  virtual UINT GetTypeInfoCount() = 0;
  virtual HRESULT GetTypeInfo(UINT index, ITypeInfo** info) = 0;
  virtual HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) = 0;
  virtual HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) = 0;
  virtual HRESULT GetLibAttr(TLIBATTR** attr) = 0;
  virtual void ReleaseTLibAttr(TLIBATTR* attr) = 0;
  // index -1 is the library itself.
  virtual HRESULT GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) = 0;
  // The type named `name`, or the first type with a member of that name (its id in *id, else
  // DISPID_UNKNOWN). TYPE_E_ELEMENTNOTFOUND when there is none.
  virtual HRESULT FindName(LPCOLESTR name, ITypeInfo** info, MEMBERID* id) = 0;

 protected:
  ~ITypeLib() = default;
};

inline constexpr IID IID_ITypeInfo = ITypeInfo::kIID;
inline constexpr IID IID_ITypeLib = ITypeLib::kIID;

// Loads a type library from a ".tlb" file (the description text) or from a module that carries
// its description built in. TYPE_E_CANTLOADLIBRARY when neither works.
VXCOM_API HRESULT LoadTypeLib(LPCOLESTR path, ITypeLib** lib);
// Writes HKEY_CLASSES_ROOT\TypeLib\{libid}\<major.minor> (its help string), \0\linux64 (the path),
// \FLAGS ("0") and \HELPDIR (the given folder, else the path's folder).
VXCOM_API HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR path, LPCOLESTR helpDir);
// Removes that version's key, and the library's key when no version is left.
VXCOM_API HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, SYSKIND kind);
// Loads the registered library of that version; TYPE_E_LIBNOTREGISTERED when there is none.
VXCOM_API HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID lcid, ITypeLib** lib);

namespace platform::com {

// An ITypeLib over a description already read (a module's own).
VXCOM_API HRESULT CreateTypeLib(const std::shared_ptr<const LibraryDesc>& desc, ITypeLib** lib);
// The ITypeInfo of one interface of a description.
VXCOM_API HRESULT CreateTypeInfo(const InterfaceDesc& desc, ITypeInfo** info);
// The description behind a type library made by this run time (null for others).
VXCOM_API std::shared_ptr<const LibraryDesc> DescriptionOf(ITypeLib* lib);

// The name of the ELF section that carries a module's built-in description.
inline constexpr const char kTypeLibSection[] = "vx_typelib";

}  // namespace platform::com
