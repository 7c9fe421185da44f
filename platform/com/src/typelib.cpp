// ITypeLib and ITypeInfo over a type description; loading and registering type libraries.
#include <elf.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>

#include "platform/com/comptr.h"
#include "platform/com/dispatch_impl.h"
#include "platform/com/object.h"
#include "platform/com/typeinfo.h"
#include "platform/win/codepage.h"
#include "reg_util.h"

namespace platform::com {
namespace {

// HRESULT that RegisterTypeLib and UnRegisterTypeLib return when a registry write, lookup or
// delete fails.
constexpr HRESULT TYPE_E_REGISTRYACCESS = static_cast<HRESULT>(0x8002801Cu);
// Returned by GetRefTypeOfImplType for an interface that has no base in the description. This
// value and kRefIDispatch are not positions in `order` for any library with fewer entries than
// that.
constexpr HREFTYPE kRefIUnknown = 0xFFFFFFF0u;
constexpr HREFTYPE kRefIDispatch = 0xFFFFFFF1u;
// 16 << 20 is 16,777,216 bytes. It caps a plain-text description and an ELF section, and ReadFile
// allows eight times this for a whole image.
constexpr size_t kMaxDescriptionBytes = 16u << 20;

BSTR Text(const std::string& utf8) { return BstrFromUtf8(utf8); }

// Maps an index into one kind's vector to its position in `lib.order`, by linear search. Not found
// yields `order.size()`, which MakeTypeInfo rejects with TYPE_E_ELEMENTNOTFOUND. Example: order
// {enum 0, interface 0, interface 1} and (kInterface, 1) gives 2.
size_t OrderIndex(const LibraryDesc& lib, TypeEntryKind kind, size_t index) {
  for (size_t i = 0; i < lib.order.size(); ++i)
    if (lib.order[i].kind == kind && lib.order[i].index == index) return i;
  return lib.order.size();
}

HRESULT MakeTypeInfo(const std::shared_ptr<const LibraryDesc>& lib, size_t orderIndex, ITypeInfo** out);
HRESULT MakeTypeLib(const std::shared_ptr<const LibraryDesc>& lib, ITypeLib** out);

// One entry of a shared LibraryDesc. The shared pointer keeps the description alive for as long as
// this object lives. The constructor needs `orderIndex < order.size()`, which MakeTypeInfo checks.
class TypeInfo : public ObjectRoot<ITypeInfo> {
 public:
  TypeInfo(std::shared_ptr<const LibraryDesc> lib, size_t orderIndex)
      : lib_(std::move(lib)), index_(orderIndex), entry_(lib_->order[orderIndex]) {}

  HRESULT GetTypeAttr(TYPEATTR** attr) override {
    if (attr == nullptr) return E_POINTER;
    // Value-initialised, so the guid, counts and flags not set below stay zero; enums, for
    // example, report a zero guid.
    auto* a = new (std::nothrow) TYPEATTR{};
    if (a == nullptr) return E_OUTOFMEMORY;
    a->wMajorVerNum = lib_->major;
    a->wMinorVerNum = lib_->minor;
    switch (entry_.kind) {
      case TypeEntryKind::kEnum:
        a->typekind = TKIND_ENUM;
        a->cVars = static_cast<WORD>(Enum().values.size());
        break;
      case TypeEntryKind::kInterface: {
        const InterfaceDesc& d = Iface();
        a->guid = d.iid;
        a->typekind = d.IsDispatchable() ? TKIND_DISPATCH : TKIND_INTERFACE;
        // cFuncs counts the same AllMembers() list that GetFuncDesc indexes, so indexes
        // 0..cFuncs-1 are the valid ones there.
        a->cFuncs = static_cast<WORD>(d.AllMembers().size());
        // An interface always reports one implemented type: its base, or the IUnknown/IDispatch
        // reference from GetRefTypeOfImplType.
        a->cImplTypes = 1;
        if (d.kind == InterfaceKind::kDual) a->wTypeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
        // Uses |= so that a dual interface keeps FDUAL and FOLEAUTOMATION and also gains
        // FDISPATCHABLE.
        if (d.IsDispatchable()) a->wTypeFlags |= TYPEFLAG_FDISPATCHABLE;
        break;
      }
      case TypeEntryKind::kCoclass: {
        const CoclassDesc& c = Coclass();
        a->guid = c.clsid;
        a->typekind = TKIND_COCLASS;
        a->cImplTypes = static_cast<WORD>(c.interfaces.size());
        if (c.creatable) a->wTypeFlags = TYPEFLAG_FCANCREATE;
        break;
      }
    }
    *attr = a;
    return S_OK;
  }
  // Only frees memory allocated by GetTypeAttr of this class.
  void ReleaseTypeAttr(TYPEATTR* attr) override { delete attr; }

  HRESULT GetFuncDesc(UINT index, FUNCDESC** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (entry_.kind != TypeEntryKind::kInterface || index >= Iface().AllMembers().size())
      return TYPE_E_ELEMENTNOTFOUND;
    const MemberDesc& m = *Iface().AllMembers()[index];
    const size_t n = m.ArgCount();
    auto* f = new (std::nothrow) FUNCDESC{};
    // A member with no arguments gets a null parameter array, which delete[] in ReleaseFuncDesc
    // accepts.
    ELEMDESC* params = n ? new (std::nothrow) ELEMDESC[n] : nullptr;
    // Either allocation can fail independently; both are freed, since deleting a null pointer is
    // harmless.
    if (f == nullptr || (n && params == nullptr)) {
      delete f;
      delete[] params;
      return E_OUTOFMEMORY;
    }
    f->memid = m.dispid;
    // The numeric value of `m.kind` is used directly as the INVOKEKIND.
    f->invkind = static_cast<INVOKEKIND>(m.kind);
    f->cParams = static_cast<SHORT>(n);
    // With a retval, the return type is taken from the last declared parameter; otherwise VT_VOID.
    f->vtReturn = m.HasRetval() ? m.params.back().type.vt : static_cast<VARTYPE>(VT_VOID);
    for (size_t i = 0; i < n; ++i) {
      params[i] = {m.params[i].type.vt, m.params[i].flags};
      // A parameter counts as optional when it is flagged either FOPT or FHASDEFAULT.
      if (m.params[i].flags & (PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT)) ++f->cParamsOpt;
    }
    f->lprgelemdescParam = params;
    *out = f;
    return S_OK;
  }
  void ReleaseFuncDesc(FUNCDESC* desc) override {
    if (desc == nullptr) return;
    // Matches the new[] in GetFuncDesc; the descriptor and its parameter array are released
    // together.
    delete[] desc->lprgelemdescParam;
    delete desc;
  }

  // Fills names[0] with the member name, then argument names until `max` is reached. Example: two
  // arguments and max 2 give the name and the first argument, with *count 2 and S_OK. An unknown
  // id fails even when max is 0.
  HRESULT GetNames(MEMBERID id, BSTR* names, UINT max, UINT* count) override {
    if (names == nullptr || count == nullptr) return E_POINTER;
    *count = 0;
    const MemberDesc* m = FindById(id);
    if (m == nullptr) return TYPE_E_ELEMENTNOTFOUND;
    if (max == 0) return S_OK;
    names[(*count)++] = Text(m->name);
    for (size_t i = 0; i < m->ArgCount() && *count < max; ++i) names[(*count)++] = Text(m->params[i].name);
    return S_OK;
  }

  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) override {
    // Only interfaces have members, so enums and coclasses resolve no names.
    if (entry_.kind != TypeEntryKind::kInterface) return TYPE_E_ELEMENTNOTFOUND;
    return DispatchGetIDsOfNames(Iface(), IID_NULL, names, count, ids);
  }

  HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override {
    std::string n, d;
    // DISPID_UNKNOWN asks for the type itself rather than one of its members. The caller owns any
    // BSTRs returned; the help context is always 0 and the help file null.
    if (id == DISPID_UNKNOWN) {
      n = TypeName();
      d = TypeHelp();
    } else {
      const MemberDesc* m = FindById(id);
      if (m == nullptr) return TYPE_E_ELEMENTNOTFOUND;
      n = m->name;
      d = m->help;
    }
    if (name) *name = Text(n);
    if (doc) *doc = Text(d);
    if (helpContext) *helpContext = 0;
    if (helpFile) *helpFile = nullptr;
    return S_OK;
  }

  // Returned HREFTYPEs are positions in `order`, so GetRefTypeInfo can hand them straight to
  // MakeTypeInfo.
  HRESULT GetRefTypeOfImplType(UINT index, HREFTYPE* ref) override {
    if (ref == nullptr) return E_POINTER;
    if (entry_.kind == TypeEntryKind::kCoclass) {
      const CoclassDesc& c = Coclass();
      if (index >= c.interfaces.size()) return TYPE_E_ELEMENTNOTFOUND;
      *ref = static_cast<HREFTYPE>(InterfaceOrder(c.interfaces[index].iface));
      return S_OK;
    }
    // An interface has exactly one implemented type, at index 0.
    if (entry_.kind != TypeEntryKind::kInterface || index != 0) return TYPE_E_ELEMENTNOTFOUND;
    const InterfaceDesc& d = Iface();
    if (d.base != nullptr) {
      *ref = static_cast<HREFTYPE>(InterfaceOrder(d.base));
    } else {
      *ref = d.IsDispatchable() ? kRefIDispatch : kRefIUnknown;
    }
    return S_OK;
  }

  HRESULT GetImplTypeFlags(UINT index, INT* flags) override {
    if (flags == nullptr) return E_POINTER;
    *flags = 0;
    // An interface's single implemented type carries no flags.
    if (entry_.kind == TypeEntryKind::kInterface && index == 0) return S_OK;
    if (entry_.kind != TypeEntryKind::kCoclass || index >= Coclass().interfaces.size())
      return TYPE_E_ELEMENTNOTFOUND;
    const auto& e = Coclass().interfaces[index];
    *flags = (e.isDefault ? IMPLTYPEFLAG_FDEFAULT : 0) | (e.isSource ? IMPLTYPEFLAG_FSOURCE : 0);
    return S_OK;
  }

  HRESULT GetRefTypeInfo(HREFTYPE ref, ITypeInfo** info) override {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    // Accepts any position in `order`, not only those returned by GetRefTypeOfImplType.
    if (ref >= lib_->order.size()) return TYPE_E_ELEMENTNOTFOUND;
    return MakeTypeInfo(lib_, ref, info);
  }

  HRESULT GetContainingTypeLib(ITypeLib** lib, UINT* index) override {
    if (lib == nullptr) return E_POINTER;
    if (index) *index = static_cast<UINT>(index_);
    // Builds a new TypeLib object over the same shared description on each call, and reports this
    // entry's position in `order`.
    return MakeTypeLib(lib_, lib);
  }

 private:
  // These three accessors assume `entry_.kind` was checked first: `entry_.index` indexes the
  // vector of that kind only.
  const EnumDesc& Enum() const { return lib_->enums[entry_.index]; }
  const InterfaceDesc& Iface() const { return lib_->interfaces[entry_.index]; }
  const CoclassDesc& Coclass() const { return lib_->coclasses[entry_.index]; }

  std::string TypeName() const {
    switch (entry_.kind) {
      case TypeEntryKind::kEnum:
        return Enum().name;
      case TypeEntryKind::kInterface:
        return Iface().name;
      case TypeEntryKind::kCoclass:
        return Coclass().name;
    }
    // Reached only for a kind value outside the enumerators, giving an empty name.
    return {};
  }
  std::string TypeHelp() const {
    switch (entry_.kind) {
      case TypeEntryKind::kEnum:
        return Enum().help;
      case TypeEntryKind::kInterface:
        return Iface().help;
      case TypeEntryKind::kCoclass:
        return Coclass().help;
    }
    return {};
  }
  // Returns null for non-interfaces. With duplicate dispids, the first member in AllMembers()
  // order wins.
  const MemberDesc* FindById(MEMBERID id) const {
    if (entry_.kind != TypeEntryKind::kInterface) return nullptr;
    for (const MemberDesc* m : Iface().AllMembers())
      if (m->dispid == id) return m;
    return nullptr;
  }
  // Finds the position by pointer subtraction, so `d` must point into this library's `interfaces`
  // vector; that includes an interface's `base`.
  size_t InterfaceOrder(const InterfaceDesc* d) const {
    return OrderIndex(*lib_, TypeEntryKind::kInterface, static_cast<size_t>(d - lib_->interfaces.data()));
  }

  std::shared_ptr<const LibraryDesc> lib_;
  size_t index_;
  // A copy of `lib_->order[index_]`, taken at construction.
  TypeEntry entry_;
};

// Answered only by this run time's type libraries: the description behind them.
struct IDescribedTypeLib : IUnknown {
  using Base = IUnknown;
  // Queried by DescriptionOf. Only TypeLib in this file implements it, so other ITypeLib objects
  // fail the query.
  static constexpr IID kIID = MakeGuid("{7C0F3A52-5E4B-5B0E-9C11-3B2E8D6A4F01}");
  virtual std::shared_ptr<const LibraryDesc> Description() = 0;

 protected:
  // Protected so the object cannot be deleted through this interface; its lifetime goes through
  // reference counting.
  ~IDescribedTypeLib() = default;
};

class TypeLib : public ObjectRoot<ITypeLib, IDescribedTypeLib> {
 public:
  explicit TypeLib(std::shared_ptr<const LibraryDesc> lib) : lib_(std::move(lib)) {}

  // Type-info indexes throughout this class are positions in `lib_->order`.
  UINT GetTypeInfoCount() override { return static_cast<UINT>(lib_->order.size()); }
  HRESULT GetTypeInfo(UINT index, ITypeInfo** info) override {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    if (index >= lib_->order.size()) return TYPE_E_ELEMENTNOTFOUND;
    return MakeTypeInfo(lib_, index, info);
  }
  // Gives the same typekind as TypeInfo::GetTypeAttr without creating a TypeInfo.
  HRESULT GetTypeInfoType(UINT index, TYPEKIND* kind) override {
    if (kind == nullptr) return E_POINTER;
    if (index >= lib_->order.size()) return TYPE_E_ELEMENTNOTFOUND;
    const TypeEntry& e = lib_->order[index];
    if (e.kind == TypeEntryKind::kEnum) {
      *kind = TKIND_ENUM;
    } else if (e.kind == TypeEntryKind::kCoclass) {
      *kind = TKIND_COCLASS;
    } else {
      *kind = lib_->interfaces[e.index].IsDispatchable() ? TKIND_DISPATCH : TKIND_INTERFACE;
    }
    return S_OK;
  }
  // Interfaces are searched before coclasses, so a GUID used by both resolves to the interface.
  HRESULT GetTypeInfoOfGuid(REFGUID guid, ITypeInfo** info) override {
    if (info == nullptr) return E_POINTER;
    *info = nullptr;
    if (const InterfaceDesc* d = lib_->FindInterface(guid))
      return MakeTypeInfo(lib_, OrderIndex(*lib_, TypeEntryKind::kInterface, d - lib_->interfaces.data()),
                          info);
    if (const CoclassDesc* c = lib_->FindCoclass(guid))
      return MakeTypeInfo(lib_, OrderIndex(*lib_, TypeEntryKind::kCoclass, c - lib_->coclasses.data()), info);
    return TYPE_E_ELEMENTNOTFOUND;
  }
  HRESULT GetLibAttr(TLIBATTR** attr) override {
    if (attr == nullptr) return E_POINTER;
    // In field order: libid, LCID 0, SYS_LINUX64, version, and no flags.
    auto* a = new (std::nothrow) TLIBATTR{lib_->libid, 0, SYS_LINUX64, lib_->major, lib_->minor, 0};
    if (a == nullptr) return E_OUTOFMEMORY;
    *attr = a;
    return S_OK;
  }
  void ReleaseTLibAttr(TLIBATTR* attr) override { delete attr; }
  HRESULT GetDocumentation(INT index, BSTR* name, BSTR* doc, DWORD* helpContext, BSTR* helpFile) override {
    // -1 means the library itself. Any other negative index becomes a huge UINT: -2 becomes
    // 4294967294 and fails GetTypeInfo's range check.
    if (index == -1) {
      if (name) *name = Text(lib_->name);
      if (doc) *doc = Text(lib_->help);
      if (helpContext) *helpContext = 0;
      if (helpFile) *helpFile = nullptr;
      return S_OK;
    }
    ComPtr<ITypeInfo> info;
    const HRESULT hr = GetTypeInfo(static_cast<UINT>(index), info.GetAddressOf());
    if (FAILED(hr)) return hr;
    return info->GetDocumentation(DISPID_UNKNOWN, name, doc, helpContext, helpFile);
  }
  // Runs two passes. Type names are checked first, in `order`, and report DISPID_UNKNOWN. Then
  // each interface's own `members` are checked in vector order and report the member's dispid, so
  // a type name beats a member of the same name. Only the first match is returned.
  HRESULT FindName(LPCOLESTR name, ITypeInfo** info, MEMBERID* id) override {
    if (name == nullptr || info == nullptr) return E_POINTER;
    *info = nullptr;
    const std::string wanted = platform::win::Utf16ToUtf8(name);
    for (size_t i = 0; i < lib_->order.size(); ++i) {
      const TypeEntry& e = lib_->order[i];
      const std::string& n = e.kind == TypeEntryKind::kEnum        ? lib_->enums[e.index].name
                             : e.kind == TypeEntryKind::kInterface ? lib_->interfaces[e.index].name
                                                                   : lib_->coclasses[e.index].name;
      if (NamesEqual(n, wanted)) {
        if (id) *id = DISPID_UNKNOWN;
        return MakeTypeInfo(lib_, i, info);
      }
    }
    for (size_t k = 0; k < lib_->interfaces.size(); ++k) {
      for (const MemberDesc& m : lib_->interfaces[k].members) {
        if (!NamesEqual(m.name, wanted)) continue;
        if (id) *id = m.dispid;
        return MakeTypeInfo(lib_, OrderIndex(*lib_, TypeEntryKind::kInterface, k), info);
      }
    }
    return TYPE_E_ELEMENTNOTFOUND;
  }

  std::shared_ptr<const LibraryDesc> Description() override { return lib_; }

 private:
  std::shared_ptr<const LibraryDesc> lib_;
};

// The bounds check also catches OrderIndex's not-found result.
HRESULT MakeTypeInfo(const std::shared_ptr<const LibraryDesc>& lib, size_t orderIndex, ITypeInfo** out) {
  if (orderIndex >= lib->order.size()) return TYPE_E_ELEMENTNOTFOUND;
  return CreateInstance<TypeInfo>(IID_ITypeInfo, reinterpret_cast<void**>(out), lib, orderIndex);
}

HRESULT MakeTypeLib(const std::shared_ptr<const LibraryDesc>& lib, ITypeLib** out) {
  return CreateInstance<TypeLib>(IID_ITypeLib, reinterpret_cast<void**>(out), lib);
}

// ---- reading a description from a file ----

bool ReadFile(const std::string& path, std::string* bytes) {
  // Reads the whole file into memory. A tellg failure (-1) or a size above eight times
  // kMaxDescriptionBytes is rejected, and a short read returns false.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0 || static_cast<uint64_t>(size) > kMaxDescriptionBytes * 8) return false;
  in.seekg(0);
  bytes->resize(static_cast<size_t>(size));
  in.read(bytes->data(), size);
  return static_cast<bool>(in);
}

// The contents of a section of a 64-bit little-endian ELF image; false when it has none of that
// name or the image is malformed.
bool ElfSection(const std::string& image, const char* wanted, std::string* contents) {
  // Written as a subtraction after the offset check, so that `offset + size` never overflows 64
  // bits.
  auto fits = [&](uint64_t offset, uint64_t size) {
    return offset <= image.size() && size <= image.size() - offset;
  };
  Elf64_Ehdr eh;
  if (!fits(0, sizeof eh)) return false;
  std::memcpy(&eh, image.data(), sizeof eh);
  // Requires ELF magic, 64-bit class, little-endian data, and a section header size matching
  // Elf64_Shdr. A name-table index below e_shnum also rules out e_shnum of 0.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_shentsize != sizeof(Elf64_Shdr) ||
      eh.e_shstrndx >= eh.e_shnum)
    return false;
  // Widened to 64 bits before multiplying, so the whole section header table must lie inside the
  // image.
  if (!fits(eh.e_shoff, uint64_t{eh.e_shnum} * sizeof(Elf64_Shdr))) return false;
  auto header = [&](size_t i) {
    Elf64_Shdr sh;
    // Copied with memcpy, since headers inside the byte string need not be aligned.
    std::memcpy(&sh, image.data() + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
    return sh;
  };
  const Elf64_Shdr names = header(eh.e_shstrndx);
  if (!fits(names.sh_offset, names.sh_size)) return false;
  const size_t wantedLength = std::strlen(wanted);
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr sh = header(i);
    // At least wantedLength + 1 bytes must remain in the name table, so the memcmp of the
    // terminating zero stays inside it. Example: a two-character name with sh_size 10 passes at
    // sh_name 7 (3 bytes left) and is skipped at sh_name 8 (2 left).
    if (sh.sh_name >= names.sh_size || names.sh_size - sh.sh_name <= wantedLength) continue;
    const char* name = image.data() + names.sh_offset + sh.sh_name;
    if (std::memcmp(name, wanted, wantedLength + 1) != 0) continue;
    // The first section with the matching name decides the result: one with no file bytes, out of
    // range or over the limit gives false instead of a later match.
    if (sh.sh_type == SHT_NOBITS || !fits(sh.sh_offset, sh.sh_size) || sh.sh_size > kMaxDescriptionBytes)
      return false;
    contents->assign(image.data() + sh.sh_offset, sh.sh_size);
    // The section holds the text and its terminating zero.
    const size_t end = contents->find('\0');
    if (end != std::string::npos) contents->resize(end);
    return true;
  }
  return false;
}

// Major and minor are written in hex, so version 1.10 gives "TypeLib\<guid>\1.a". Two WORDs need
// at most nine characters with the dot.
std::string VersionKey(const GUID& libid, WORD major, WORD minor) {
  char version[16];
  std::snprintf(version, sizeof version, "%x.%x", major, minor);
  return "TypeLib\\" + GuidToString(libid) + "\\" + version;
}

}  // namespace

HRESULT CreateTypeLib(const std::shared_ptr<const LibraryDesc>& desc, ITypeLib** lib) {
  if (lib == nullptr) return E_POINTER;
  *lib = nullptr;
  // *lib is cleared before validation, so it is null on every failure.
  if (desc == nullptr) return E_INVALIDARG;
  return MakeTypeLib(desc, lib);
}

HRESULT CreateTypeInfo(const InterfaceDesc& desc, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  // `desc` must be an element of its library's `interfaces` vector. shared_from_this needs that
  // library to be owned by a shared_ptr, and otherwise throws std::bad_weak_ptr.
  if (desc.library == nullptr) return E_INVALIDARG;
  const std::shared_ptr<const LibraryDesc> lib = desc.library->shared_from_this();
  return MakeTypeInfo(lib, OrderIndex(*lib, TypeEntryKind::kInterface, &desc - lib->interfaces.data()), info);
}

// Recovers the description only from type libraries created in this file; any other ITypeLib
// yields null.
std::shared_ptr<const LibraryDesc> DescriptionOf(ITypeLib* lib) {
  if (lib == nullptr) return nullptr;
  ComPtr<IDescribedTypeLib> described;
  if (FAILED(lib->QueryInterface(IDescribedTypeLib::kIID, described.PutVoid()))) return nullptr;
  return described->Description();
}

}  // namespace platform::com

using platform::com::ComPtr;

HRESULT LoadTypeLib(LPCOLESTR path, ITypeLib** lib) {
  if (path == nullptr || lib == nullptr) return E_POINTER;
  *lib = nullptr;
  try {
    std::string bytes;
    if (!platform::com::ReadFile(platform::win::Utf16ToUtf8(path), &bytes)) return TYPE_E_CANTLOADLIBRARY;
    std::string text;
    // An image starting with the ELF magic is read from the type-library section. Anything else is
    // treated as description text and capped at kMaxDescriptionBytes. A file shorter than the
    // magic compares unequal.
    if (bytes.compare(0, SELFMAG, ELFMAG) == 0) {
      if (!platform::com::ElfSection(bytes, platform::com::kTypeLibSection, &text))
        return TYPE_E_CANTLOADLIBRARY;
    } else {
      if (bytes.size() > platform::com::kMaxDescriptionBytes) return TYPE_E_CANTLOADLIBRARY;
      text = std::move(bytes);
    }
    std::shared_ptr<platform::com::LibraryDesc> desc = platform::com::ReadTypeDescription(text, nullptr);
    if (desc == nullptr) return TYPE_E_CANTLOADLIBRARY;
    return platform::com::CreateTypeLib(desc, lib);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT RegisterTypeLib(ITypeLib* lib, LPCOLESTR path, LPCOLESTR helpDir) {
  namespace reg = platform::com::reg;
  if (lib == nullptr || path == nullptr) return E_INVALIDARG;
  TLIBATTR* attr = nullptr;
  HRESULT hr = lib->GetLibAttr(&attr);
  if (FAILED(hr)) return hr;
  const GUID libid = attr->guid;
  const WORD major = attr->wMajorVerNum, minor = attr->wMinorVerNum;
  // The attribute is released right after copying what is needed, before any early return can skip
  // it.
  lib->ReleaseTLibAttr(attr);
  platform::com::Bstr help;
  // The library's help string becomes the version key's default value.
  lib->GetDocumentation(-1, nullptr, help.Out(), nullptr, nullptr);
  const std::string file = platform::win::Utf16ToUtf8(path);
  std::string dir = helpDir ? platform::win::Utf16ToUtf8(helpDir) : std::string();
  // An absent or empty helpDir falls back to the directory of `path`: "/opt/x/lib.so" gives
  // "/opt/x", and a bare "lib.so" gives ".".
  if (dir.empty()) {
    const size_t slash = file.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : file.substr(0, slash);
  }
  const std::string key = platform::com::VersionKey(libid, major, minor);
  // Writes the help string, the file path under LCID 0 and SYS_LINUX64, FLAGS and HELPDIR. `||`
  // stops at the first failed write, and writes already made stay in place.
  if (!reg::SetString(HKEY_CLASSES_ROOT, key, nullptr, help.Utf8()) ||
      !reg::SetString(HKEY_CLASSES_ROOT, key + "\\0\\linux64", nullptr, file) ||
      !reg::SetString(HKEY_CLASSES_ROOT, key + "\\FLAGS", nullptr, "0") ||
      !reg::SetString(HKEY_CLASSES_ROOT, key + "\\HELPDIR", nullptr, dir))
    return platform::com::TYPE_E_REGISTRYACCESS;
  return S_OK;
}

// The LCID and SYSKIND arguments are ignored; the whole version key is removed.
HRESULT UnRegisterTypeLib(REFGUID libid, WORD major, WORD minor, LCID, SYSKIND) {
  namespace reg = platform::com::reg;
  const std::string key = platform::com::VersionKey(libid, major, minor);
  if (!reg::KeyExists(HKEY_CLASSES_ROOT, key)) return platform::com::TYPE_E_REGISTRYACCESS;
  if (!reg::DeleteTree(HKEY_CLASSES_ROOT, key)) return platform::com::TYPE_E_REGISTRYACCESS;
  const std::string libKey = "TypeLib\\" + platform::com::GuidToString(libid);
  // The libid key itself is removed once no version subkeys remain under it.
  if (reg::SubKeys(HKEY_CLASSES_ROOT, libKey).empty()) reg::DeleteTree(HKEY_CLASSES_ROOT, libKey);
  return S_OK;
}

HRESULT LoadRegTypeLib(REFGUID libid, WORD major, WORD minor, LCID, ITypeLib** lib) {
  namespace reg = platform::com::reg;
  if (lib == nullptr) return E_POINTER;
  *lib = nullptr;
  // That version, else the highest minor version above it with the same major version.
  const std::string libKey = "TypeLib\\" + platform::com::GuidToString(libid);
  // Example: with 1.2, 1.5 and 2.0 registered, a request for 1.3 picks 1.5, while 1.6 finds
  // nothing and gives TYPE_E_LIBNOTREGISTERED. The LCID is ignored.
  std::string best;
  long bestMinor = -1;
  for (const std::string& version : reg::SubKeys(HKEY_CLASSES_ROOT, libKey)) {
    unsigned long vMajor = 0, vMinor = 0;
    char dot = 0;
    // Subkeys that are not two hex numbers joined by a dot are skipped.
    if (std::sscanf(version.c_str(), "%lx%c%lx", &vMajor, &dot, &vMinor) != 3 || dot != '.') continue;
    if (vMajor != major || vMinor < minor || static_cast<long>(vMinor) <= bestMinor) continue;
    best = version;
    bestMinor = static_cast<long>(vMinor);
  }
  if (best.empty()) return TYPE_E_LIBNOTREGISTERED;
  // Reads the path stored by RegisterTypeLib under the LCID 0, linux64 subkey.
  const auto path = reg::GetString(HKEY_CLASSES_ROOT, libKey + "\\" + best + "\\0\\linux64");
  if (!path) return TYPE_E_LIBNOTREGISTERED;
  return LoadTypeLib(platform::win::Utf8ToUtf16(*path).c_str(), lib);
}
