// vexa-comgen: turns a type description into what a module builds from it.
//
//   vexa-comgen DESCRIPTION [--header FILE] [--dispatch FILE] [--embed FILE] [--tlb FILE]
//
//   --header    the C++ interfaces (slot order), identifiers and enumerations
//   --dispatch  the dispatch thunks and the built-in description, for modules that implement the
//               dispatch interfaces (IDispatch through platform::com::DispatchImpl)
//   --embed     the description placed in the module's type-library section (LoadTypeLib reads a
//               module's type library from there)
//   --tlb       the description as a ".tlb" file
//
// Files are rewritten only when their contents change.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "platform/com/typedesc.h"

namespace {

using platform::com::InterfaceDesc;
using platform::com::InterfaceKind;
using platform::com::LibraryDesc;
using platform::com::MemberDesc;
using platform::com::ParamDesc;
using platform::com::TypeRef;

// C++ keywords that a description's names might collide with. Ident adds a trailing underscore to
// any name in this set, so a parameter called "default" is declared as "default_".
const std::set<std::string> kKeywords = {
    "alignas",   "alignof",  "and",   "asm",      "auto",     "bool",     "break",     "case",
    "catch",     "char",     "class", "const",    "continue", "default",  "delete",    "do",
    "double",    "else",     "enum",  "explicit", "export",   "extern",   "false",     "float",
    "for",       "friend",   "goto",  "if",       "inline",   "int",      "long",      "mutable",
    "namespace", "new",      "not",   "operator", "or",       "private",  "protected", "public",
    "register",  "return",   "short", "signed",   "sizeof",   "static",   "struct",    "switch",
    "template",  "this",     "throw", "true",     "try",      "typedef",  "typeid",    "typename",
    "union",     "unsigned", "using", "virtual",  "void",     "volatile", "while",     "xor"};

// Ident is applied only in ParamDecl, to parameter names; interface, member and enumeration names
// are written as they stand.
std::string Ident(const std::string& name) { return kKeywords.count(name) ? name + "_" : name; }

// Quotes the text as one C string literal. Quotes and backslashes are escaped, a newline becomes
// \n, and other control bytes and DEL become three-digit octal escapes, so 0x09 becomes "\011".
// The fixed width keeps a following digit from joining the escape.
std::string Literal(const std::string& text) {
  std::string out = "\"";
  // Reading the text as unsigned char makes bytes above 0x7F compare as large values, so they fall
  // through to the plain copy instead of matching c < 0x20.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      // Eight bytes hold the backslash, three digits and the terminating 0. Here c is at most
      // 0x7F, so three octal digits always suffice.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// The text as adjacent string literals, one per line.
std::string TextLiterals(const std::string& text, const char* indent) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out += indent + Literal(text.substr(start, end - start)) + "\n";
    start = end;
  }
  // Empty text still yields one "" literal, so the generated initializer is never left without a
  // value.
  if (out.empty()) out = std::string(indent) + "\"\"\n";
  return out;
}

// The header puts this expression in constexpr initializers, so MakeGuid has to be usable in a
// constant expression.
std::string GuidLiteral(const GUID& g) {
  return "platform::com::MakeGuid(\"" + platform::com::GuidToString(g) + "\")";
}

// Returns the VARIANT union member for each scalar VARTYPE and nullptr for the rest. InExpr and
// Store deal with VARIANT, enumeration and interface types before they reach this lookup.
const char* Field(VARTYPE vt) {
  switch (vt) {
    case VT_I4:
      return "lVal";
    case VT_I2:
      return "iVal";
    case VT_UI1:
      return "bVal";
    case VT_I1:
      return "cVal";
    case VT_UI2:
      return "uiVal";
    case VT_UI4:
      return "ulVal";
    case VT_INT:
      return "intVal";
    case VT_UINT:
      return "uintVal";
    case VT_I8:
      return "llVal";
    case VT_UI8:
      return "ullVal";
    case VT_R4:
      return "fltVal";
    case VT_R8:
      return "dblVal";
    case VT_DATE:
      return "date";
    case VT_ERROR:
      return "scode";
    case VT_BSTR:
      return "bstrVal";
    case VT_BOOL:
      return "boolVal";
    default:
      return nullptr;
  }
}

// Returns the spelling of the vt constant written by Store. Any type not listed falls back to
// "VT_VARIANT".
const char* VtName(VARTYPE vt) {
  switch (vt) {
    case VT_I4:
      return "VT_I4";
    case VT_I2:
      return "VT_I2";
    case VT_UI1:
      return "VT_UI1";
    case VT_I1:
      return "VT_I1";
    case VT_UI2:
      return "VT_UI2";
    case VT_UI4:
      return "VT_UI4";
    case VT_INT:
      return "VT_INT";
    case VT_UINT:
      return "VT_UINT";
    case VT_I8:
      return "VT_I8";
    case VT_UI8:
      return "VT_UI8";
    case VT_R4:
      return "VT_R4";
    case VT_R8:
      return "VT_R8";
    case VT_DATE:
      return "VT_DATE";
    case VT_ERROR:
      return "VT_ERROR";
    case VT_BSTR:
      return "VT_BSTR";
    case VT_BOOL:
      return "VT_BOOL";
    case VT_DISPATCH:
      return "VT_DISPATCH";
    case VT_UNKNOWN:
      return "VT_UNKNOWN";
    default:
      return "VT_VARIANT";
  }
}

bool IsInterface(const TypeRef& t) { return t.vt == VT_DISPATCH || t.vt == VT_UNKNOWN; }

// Out parameters get one extra pointer level: an out parameter of type BSTR named "text" becomes
// "BSTR* text".
std::string ParamDecl(const ParamDesc& p) {
  std::string type = p.type.cpp;
  if (p.IsOut()) type += "*";
  return type + " " + Ident(p.name);
}

// ---- the header ----

void EmitInterface(const LibraryDesc& lib, const InterfaceDesc& d, std::set<std::string>* done,
                   std::ostream& out) {
  // The done set stops an interface from being emitted twice when several interfaces share a base.
  // Emitting the base first is needed because a class can only derive from a complete type, not
  // from a forward declaration.
  if (done->count(d.name)) return;
  if (d.base) EmitInterface(lib, *d.base, done, out);
  done->insert(d.name);
  if (!d.help.empty()) out << "// " << d.help << "\n";
  out << "struct " << d.name << " : " << d.baseName << " {\n";
  out << "  using Base = " << d.baseName << ";\n";
  out << "  static constexpr IID kIID = " << GuidLiteral(d.iid) << ";\n";
  // TypeDesc is declared only for dispatchable interfaces; Dispatch defines it for the same set.
  if (d.IsDispatchable()) out << "  static const platform::com::InterfaceDesc& TypeDesc();\n";
  for (const MemberDesc& m : d.members) {
    out << "  virtual HRESULT " << m.CppName() << "(";
    for (size_t i = 0; i < m.params.size(); ++i) out << (i ? ", " : "") << ParamDecl(m.params[i]);
    out << ") = 0;";
    if (d.IsDispatchable()) out << "  // " << m.dispid;
    out << "\n";
  }
  // The protected non-virtual destructor forbids delete through an interface pointer, so lifetime
  // stays with Release.
  out << "\n protected:\n  ~" << d.name << "() = default;\n};\n";
  out << "inline constexpr IID IID_" << d.name << " = " << d.name << "::kIID;\n\n";
}

// Emits in this order: the library id, the enumerations, forward declarations of every interface
// (so members may name interfaces defined later), the interfaces with bases first, the class ids,
// and the declaration of <name>Description, which the dispatch output defines.
std::string Header(const LibraryDesc& lib, const std::string& source) {
  std::ostringstream out;
  out << "// Generated by vexa-comgen from " << source << "; edit the description, not this file.\n";
  out << "#pragma once\n\n#include <memory>\n\n#include \"platform/com/dispatch.h\"\n"
         "#include \"platform/com/typedesc.h\"\n\n";
  if (!lib.help.empty()) out << "// " << lib.help << "\n";
  out << "inline constexpr GUID LIBID_" << lib.name << " = " << GuidLiteral(lib.libid) << ";\n\n";
  for (const auto& e : lib.enums) {
    if (!e.help.empty()) out << "// " << e.help << "\n";
    out << "enum " << e.name << " : int32_t {\n";
    // Enumerations get int32_t as their underlying type, which matches the lVal/VT_I4 form that
    // InExpr and Store use for them.
    for (const auto& [name, value] : e.values) out << "  " << name << " = " << value << ",\n";
    out << "};\n\n";
  }
  for (const auto& d : lib.interfaces) out << "struct " << d.name << ";\n";
  out << "\n";
  std::set<std::string> done;
  for (const auto& d : lib.interfaces) EmitInterface(lib, d, &done, out);
  for (const auto& c : lib.coclasses) {
    if (!c.help.empty()) out << "// " << c.help << "\n";
    out << "inline constexpr CLSID CLSID_" << c.name << " = " << GuidLiteral(c.clsid) << ";\n";
  }
  out << "\n// The library's description, read once (from the module's dispatch tables).\n";
  out << "std::shared_ptr<const platform::com::LibraryDesc> " << lib.name << "Description();\n";
  return out.str();
}

// ---- the dispatch thunks ----

std::string InExpr(const ParamDesc& p, size_t i) {
  // Builds the expression for argument i of the thunk's array a. A VARIANT is passed whole, an
  // enumeration is cast from lVal, and an interface is taken from punkVal (cast unless the type is
  // IUnknown*). A scalar uses its union field, so a BSTR at index 2 gives "a[2].bstrVal". The
  // generated code does not look at a[i].vt.
  const std::string a = "a[" + std::to_string(i) + "]";
  if (p.type.vt == VT_VARIANT) return a;
  if (p.type.isEnum) return "static_cast<" + p.type.cpp + ">(" + a + ".lVal)";
  if (IsInterface(p.type)) {
    if (p.type.cpp == "IUnknown*") return a + ".punkVal";
    return "static_cast<" + p.type.cpp + ">(" + a + ".punkVal)";
  }
  return a + "." + Field(p.type.vt);
}

// The statement that stores local `var` (of type `t`) into VARIANT `target` ("a[2]" or "*r").
std::string Store(const TypeRef& t, const std::string& var, const std::string& target) {
  if (t.vt == VT_VARIANT) return target + " = " + var + ";";
  // The target "*r" needs member access through the pointer, so it becomes "r->". For a BSTR
  // stored into "a[1]" this gives "a[1].vt = VT_BSTR; a[1].bstrVal = v1;".
  const std::string m = target == "*r" ? "r->" : target + ".";
  if (t.isEnum) return m + "vt = VT_I4; " + m + "lVal = " + var + ";";
  if (t.vt == VT_DISPATCH) return m + "vt = VT_DISPATCH; " + m + "pdispVal = " + var + ";";
  if (t.vt == VT_UNKNOWN) return m + "vt = VT_UNKNOWN; " + m + "punkVal = " + var + ";";
  return m + "vt = " + VtName(t.vt) + "; " + m + Field(t.vt) + " = " + var + ";";
}

// Writes one function that casts o to the interface and calls member m. The call's arguments are
// built from the VARIANT array a in declared parameter order, and the retval goes to r. The
// statements collected in `after` copy out-values back once the call returns.
std::string Thunk(const InterfaceDesc& d, const MemberDesc& m, const std::string& fn) {
  std::ostringstream out;
  out << "HRESULT " << fn << "(void* o, VARIANT* a, VARIANT* r) {\n";
  // These casts keep thunks that do not use a or r from drawing unused-parameter warnings.
  out << "  (void)a;\n  (void)r;\n";
  std::vector<std::string> call;
  std::vector<std::string> after;
  for (size_t i = 0; i < m.params.size(); ++i) {
    const ParamDesc& p = m.params[i];
    const std::string var = "v" + std::to_string(i);
    if (p.IsRetval()) {
      // A VARIANT retval needs no local: the callee writes straight into *r.
      if (p.type.vt == VT_VARIANT) {
        call.push_back("r");
        continue;
      }
      out << "  " << p.type.cpp << " " << var << "{};\n";
      call.push_back("&" + var);
      std::string release;
      if (p.type.vt == VT_BSTR) release = "SysFreeString(" + var + ");";
      if (IsInterface(p.type)) release = "if (" + var + ") " + var + "->Release();";
      // For a BSTR retval at index 1, the thunk declares "BSTR v1{};". After the call it stores v1
      // into *r only if hr succeeded; otherwise it frees v1. An interface retval is released
      // instead when the call fails.
      after.push_back("  if (SUCCEEDED(hr)) { " + Store(p.type, var, "*r") + " }" +
                      (release.empty() ? "" : " else { " + release + " }"));
      continue;
    }
    if (!p.IsOut()) {
      call.push_back(InExpr(p, i));
      continue;
    }
    const std::string a = "a[" + std::to_string(i) + "]";
    if (p.type.vt == VT_VARIANT) {
      // An in-out VARIANT starts as a struct copy of a[i]. An out-only VARIANT starts empty
      // through VariantInit.
      if (p.flags & platform::com::PARAMFLAG_FIN) {
        out << "  VARIANT " << var << " = " << a << ";\n";
      } else {
        out << "  VARIANT " << var << ";\n  VariantInit(&" << var << ");\n";
      }
    } else if (p.flags & platform::com::PARAMFLAG_FIN) {
      out << "  " << p.type.cpp << " " << var << " = " << InExpr(p, i) << ";\n";
    } else {
      out << "  " << p.type.cpp << " " << var << "{};\n";
    }
    call.push_back("&" + var);
    // The out value is stored back into a[i] whatever hr the call returned.
    after.push_back("  " + Store(p.type, var, a));
  }
  // The void* o is cast straight to the interface type, so the caller has to pass a pointer of
  // exactly that interface type.
  out << "  const HRESULT hr = static_cast<" << d.name << "*>(o)->" << m.CppName() << "(";
  for (size_t i = 0; i < call.size(); ++i) out << (i ? ", " : "") << call[i];
  out << ");\n";
  for (const auto& s : after) out << s << "\n";
  out << "  return hr;\n}\n\n";
  return out.str();
}

// Emits the description text as kText, one thunk per member of each dispatchable interface, and a
// per-interface thunk array. It then emits kThunks and a Library() that loads the description
// once, then <name>Description and each interface's TypeDesc.
std::string Dispatch(const LibraryDesc& lib, const std::string& headerName, const std::string& source) {
  std::ostringstream out;
  out << "// Generated by vexa-comgen from " << source << "; edit the description, not this file.\n";
  out << "#include \"" << headerName << "\"\n\n";
  out << "namespace {\n\nconstexpr char kText[] =\n" << TextLiterals(lib.text, "    ") << ";\n\n";
  std::ostringstream tables;
  tables << "const platform::com::InterfaceThunks kThunks[] = {\n";
  // Counts only the dispatchable interfaces. This count, not the table's length, is what goes to
  // LoadBuiltInDescription.
  size_t interfaces = 0;
  for (const auto& d : lib.interfaces) {
    if (!d.IsDispatchable()) continue;
    ++interfaces;
    std::vector<std::string> names;
    for (size_t k = 0; k < d.members.size(); ++k) {
      // Thunk k is member k, so T_IFoo_0 is the first member, and each array lists thunks in
      // member order.
      const std::string fn = "T_" + d.name + "_" + std::to_string(k);
      out << Thunk(d, d.members[k], fn);
      names.push_back(fn);
    }
    // An interface with no members gets a null table and a count of 0, because an array of length
    // zero is ill-formed in C++.
    if (names.empty()) {
      tables << "    {\"" << d.name << "\", nullptr, 0},\n";
      continue;
    }
    out << "const platform::com::DispatchThunk kThunks_" << d.name << "[] = {";
    for (size_t k = 0; k < names.size(); ++k) out << (k ? ", " : "") << "&" << names[k];
    out << "};\n\n";
    tables << "    {\"" << d.name << "\", kThunks_" << d.name << ", " << names.size() << "},\n";
  }
  // This placeholder keeps kThunks from having an empty initializer; the count passed below stays
  // 0.
  if (interfaces == 0) tables << "    {nullptr, nullptr, 0},\n";
  tables << "};\n\n";
  // The table is built separately and appended here, so that the thunks and per-interface arrays
  // it names come before it.
  out << tables.str();
  out << "const std::shared_ptr<platform::com::LibraryDesc>& Library() {\n"
         "  static const std::shared_ptr<platform::com::LibraryDesc> library =\n"
         "      platform::com::LoadBuiltInDescription(kText, kThunks, "
      << interfaces << ");\n  return library;\n}\n\n}  // namespace\n\n";
  out << "std::shared_ptr<const platform::com::LibraryDesc> " << lib.name
      << "Description() { return Library(); }\n\n";
  for (const auto& d : lib.interfaces) {
    if (!d.IsDispatchable()) continue;
    // Each TypeDesc looks its interface up by name on its first call and keeps the pointer in a
    // function-local static.
    out << "const platform::com::InterfaceDesc& " << d.name << "::TypeDesc() {\n"
        << "  static const platform::com::InterfaceDesc* const desc = Library()->FindInterface(\"" << d.name
        << "\");\n  return *desc;\n}\n\n";
  }
  return out.str();
}

std::string Embed(const LibraryDesc& lib, const std::string& source) {
  std::ostringstream out;
  out << "// Generated by vexa-comgen from " << source << "; edit the description, not this file.\n";
  out << "// The module's type library, in its own section of the shared object (see LoadTypeLib).\n\n";
  // The attribute places the array in the vx_typelib section. "used" keeps the compiler from
  // dropping a static array that nothing references.
  out << "__attribute__((section(\"vx_typelib\"), used)) static const char k" << lib.name
      << "TypeLibrary[] =\n"
      << TextLiterals(lib.text, "    ") << ";\n";
  return out.str();
}

// Compares the whole existing file byte for byte. When it is identical, the function returns true
// without writing, so the file's timestamp stays the same. A missing or unreadable file is simply
// written. The result is the output stream's state after writing.
bool WriteIfChanged(const std::string& path, const std::string& contents) {
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      const std::string old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (old == contents) return true;
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  return static_cast<bool>(out);
}

std::string BaseName(const std::string& path) {
  // Only '/' separates directories: "a/b/x.desc" gives "x.desc", and a path with no slash is
  // returned whole.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Returns 2 for usage errors and 1 when the description cannot be read or parsed or an output
// cannot be written.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr
        << "usage: vexa-comgen DESCRIPTION [--header FILE] [--dispatch FILE] [--embed FILE] [--tlb FILE]\n";
    return 2;
  }
  const std::string input = argv[1];
  std::string header, dispatch, embed, tlb;
  // Options are read in pairs. An option left without a value is skipped without an error, and a
  // repeated option keeps its last value.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--header") {
      header = argv[i + 1];
    } else if (option == "--dispatch") {
      dispatch = argv[i + 1];
    } else if (option == "--embed") {
      embed = argv[i + 1];
    } else if (option == "--tlb") {
      tlb = argv[i + 1];
    } else {
      std::cerr << "vexa-comgen: unknown option " << option << "\n";
      return 2;
    }
  }
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::cerr << "vexa-comgen: cannot read " << input << "\n";
    return 1;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string error;
  const auto lib = platform::com::ReadTypeDescription(text, &error);
  if (!lib) {
    std::cerr << input << ": " << error << "\n";
    return 1;
  }
  // The "Generated ... from" lines name only the description's base name, not its directory.
  const std::string source = BaseName(input);
  bool ok = true;
  // Because of &=, each requested output is still attempted after an earlier one fails.
  if (!header.empty()) ok &= WriteIfChanged(header, Header(*lib, source));
  // The dispatch file includes the header by its base name alone. Without --header, it assumes
  // "<library name>.h".
  if (!dispatch.empty())
    ok &= WriteIfChanged(dispatch,
                         Dispatch(*lib, BaseName(header.empty() ? lib->name + ".h" : header), source));
  if (!embed.empty()) ok &= WriteIfChanged(embed, Embed(*lib, source));
  // The .tlb output is the description text exactly as parsed from the input.
  if (!tlb.empty()) ok &= WriteIfChanged(tlb, lib->text);
  if (!ok) {
    std::cerr << "vexa-comgen: cannot write the outputs\n";
    return 1;
  }
  return 0;
}
