// The type description: one text per type library that names its enumerations, interfaces with
// their members and dispatch ids, and classes. The generator (vexa-comgen) turns it into the C++
// interface header and the dispatch tables of a module; the run time reads the same text as the
// type library (LoadTypeLib) and drives IDispatch from it.
//
// The text, line by line ('#' starts a comment; blank lines are ignored):
//
//   library VexaComLib {32DD7108-...} 5.1 "VexaComLib 5.1 Type Library"
//   enum A_LOGON_TYPE ["help"]
//     A_LOGON_TYPE_EXT = 0
//   interface IAAccess {32DD7114-...} dual|custom [: IBase] ["help"]
//     1 get MajorVer -> long
//     4 put Port(long Port)
//     23 method Logon(BSTR ExtNum, BSTR Password, A_LOGON_TYPE LogonType) -> IASession* ppSession
//   dispinterface IAEventNotification {...} ["help"]
//     1 method Event(long type, VARIANT value)
//   coclass AAccess {32DD7115-...} [noncreatable] ["AAccess Class"]
//     default IAAccess
//     interface ISupportErrorInfo-like extra interfaces
//     source IAEventNotification        (or "default source")
//
// Members of dual and dispatch interfaces start with their dispatch id (decimal, or 0x hex, may be
// negative); members of custom interfaces have none. The kinds are method, get, put and putref;
// get/put pairs share their id. Parameters are "[in] [out] [optional] type name [= default]"
// ("in" is the default); "-> type [name]" adds the [out, retval] parameter. Types: long, short,
// byte, char, ushort, ulong, int, uint, hyper, uhyper, float, double, DATE, SCODE, BSTR,
// VARIANT_BOOL, VARIANT, IUnknown*, IDispatch*, an interface of the library followed by '*', or
// an enumeration of the library (a long). Members are listed in slot order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/types.h"
#include "platform/com/variant.h"

namespace platform::com {

struct InterfaceDesc;
struct LibraryDesc;

enum class InterfaceKind : uint8_t { kDual, kDispatch, kCustom };

// The invoke kinds, with the values of the DISPATCH_ flags.
enum class MemberKind : uint8_t { kMethod = 1, kGet = 2, kPut = 4, kPutRef = 8 };

// Parameter flags.
constexpr uint16_t PARAMFLAG_NONE = 0;
constexpr uint16_t PARAMFLAG_FIN = 0x1;
constexpr uint16_t PARAMFLAG_FOUT = 0x2;
constexpr uint16_t PARAMFLAG_FRETVAL = 0x8;
constexpr uint16_t PARAMFLAG_FOPT = 0x10;
constexpr uint16_t PARAMFLAG_FHASDEFAULT = 0x20;

struct TypeRef {
  VARTYPE vt = VT_VOID;  // the Automation type
  std::string name;      // as written: "long", "IASession*", "A_LOGON_TYPE"
  std::string cpp;       // the C++ type of an [in] parameter: "LONG", "IASession*", "A_LOGON_TYPE"
  GUID iid{};            // for interface pointers: the interface to ask for
  const InterfaceDesc* iface = nullptr;  // for interface pointers of the library
  bool isEnum = false;
};

struct ParamDesc {
  std::string name;
  TypeRef type;
  uint16_t flags = PARAMFLAG_FIN;
  Variant defaultValue;  // with PARAMFLAG_FHASDEFAULT

  bool IsOut() const { return (flags & PARAMFLAG_FOUT) != 0; }
  bool IsRetval() const { return (flags & PARAMFLAG_FRETVAL) != 0; }
};

// Calls the member on `object` (the interface pointer) with the arguments in declared order,
// already converted to the declared types (`args[i].vt` is the declared type; interface pointers
// are in punkVal). [out] and [in, out] arguments come back in `args` as owned values of the
// declared type; the retval lands in `result`.
using DispatchThunk = HRESULT (*)(void* object, VARIANT* args, VARIANT* result);

struct VXCOM_API MemberDesc {
  DISPID dispid = 0;  // 0 for members of custom interfaces
  MemberKind kind = MemberKind::kMethod;
  std::string name;
  std::vector<ParamDesc> params;  // in declared order, the retval last
  std::string help;
  DispatchThunk thunk = nullptr;  // set when the module that implements the interface attached it

  // The name of the C++ method: Name, get_Name, put_Name or putref_Name.
  std::string CppName() const;
  // Number of parameters without the retval.
  size_t ArgCount() const { return HasRetval() ? params.size() - 1 : params.size(); }
  bool HasRetval() const { return !params.empty() && params.back().IsRetval(); }
};

struct InterfaceDesc {
  std::string name;
  IID iid{};
  InterfaceKind kind = InterfaceKind::kDual;
  std::string baseName;                 // "IDispatch", "IUnknown" or an interface of the library
  const InterfaceDesc* base = nullptr;  // for a base of the library
  std::vector<MemberDesc> members;      // its own members, in slot order
  std::string help;
  const LibraryDesc* library = nullptr;

  std::vector<const MemberDesc*> allMembers;  // the base interface's members first, then its own

  bool IsDispatchable() const { return kind != InterfaceKind::kCustom; }
  // Every member reachable through IDispatch (or the whole vtable of a custom interface).
  const std::vector<const MemberDesc*>& AllMembers() const { return allMembers; }
};

struct EnumDesc {
  std::string name;
  std::string help;
  std::vector<std::pair<std::string, int32_t>> values;
};

struct VXCOM_API CoclassDesc {
  struct Implemented {
    std::string name;
    const InterfaceDesc* iface = nullptr;
    bool isDefault = false;
    bool isSource = false;
  };
  std::string name;
  CLSID clsid{};
  std::string help;
  bool creatable = true;
  std::vector<Implemented> interfaces;

  // The interface marked default (among the sources when `source` is true), else the first one.
  const InterfaceDesc* DefaultInterface(bool source) const;
};

enum class TypeEntryKind : uint8_t { kEnum, kInterface, kCoclass };
struct TypeEntry {
  TypeEntryKind kind;
  size_t index;  // into enums, interfaces or coclasses
};

struct VXCOM_API LibraryDesc : std::enable_shared_from_this<LibraryDesc> {
  std::string name;
  GUID libid{};
  uint16_t major = 1;
  uint16_t minor = 0;
  std::string help;
  std::vector<EnumDesc> enums;
  std::vector<InterfaceDesc> interfaces;
  std::vector<CoclassDesc> coclasses;
  std::vector<TypeEntry> order;  // every type in the order of the text
  std::string text;              // the description it was read from

  LibraryDesc() = default;
  LibraryDesc(const LibraryDesc&) = delete;
  LibraryDesc& operator=(const LibraryDesc&) = delete;

  const InterfaceDesc* FindInterface(std::string_view name) const;
  const InterfaceDesc* FindInterface(const IID& iid) const;
  const EnumDesc* FindEnum(std::string_view name) const;
  const CoclassDesc* FindCoclass(std::string_view name) const;
  const CoclassDesc* FindCoclass(const CLSID& clsid) const;
};

// Reads a description. On a fault: null, and `error` says "line N: what".
VXCOM_API std::shared_ptr<LibraryDesc> ReadTypeDescription(std::string_view text, std::string* error);

// The dispatch thunks of one interface, in the order of its own members.
struct InterfaceThunks {
  const char* name;
  const DispatchThunk* thunks;
  size_t count;
};

// Reads a module's built-in description and attaches its thunks. The text was checked when the
// module was built, so a fault here is a build fault: the process stops with a message.
VXCOM_API std::shared_ptr<LibraryDesc> LoadBuiltInDescription(std::string_view text,
                                                              const InterfaceThunks* thunks, size_t count);

// ASCII case-insensitive equality, as names are matched.
VXCOM_API bool NamesEqual(std::string_view a, std::string_view b);

}  // namespace platform::com
