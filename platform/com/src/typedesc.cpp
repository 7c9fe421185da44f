/*
 * Parses a line-based text description of a type library into a LibraryDesc. Reader::Run splits
 * the text into lines, Tokenize breaks each line into tokens, and Line dispatches on the leading
 * keyword or, for an indented line, on the open block: an enum, interface or coclass. Enum types,
 * base interfaces, pointer types and coclass entries are only recorded while parsing and are
 * looked up afterwards in Resolve, which also checks base cycles, member clashes and default
 * values. LoadBuiltInDescription reads an embedded description, aborting on any error, and
 * attaches each interface's member thunks.
 */
#include "platform/com/typedesc.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <type_traits>

#include "platform/com/dispatch.h"

namespace platform::com {
namespace {

// ---- tokens ----

enum class Tok { kIdent, kNumber, kGuid, kString, kPunct, kEnd };

struct Token {
  Tok kind = Tok::kEnd;
  std::string text;
};

bool IsIdentStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Splits one line into tokens; false with `error` on a character it cannot read.
bool Tokenize(std::string_view line, std::vector<Token>* out, std::string* error) {
  // A '#' ends the line as a comment; on success the token list always ends with one kEnd token,
  // so Peek never runs past the end.
  out->clear();
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '#') {
      break;
    } else if (IsIdentStart(c)) {
      size_t j = i;
      while (j < line.size() && IsIdentChar(line[j])) ++j;
      out->push_back({Tok::kIdent, std::string(line.substr(i, j - i))});
      i = j;
    } else if (IsDigit(c) || (c == '-' && i + 1 < line.size() && IsDigit(line[i + 1]))) {
      size_t j = i + 1;
      // Numbers are read loosely, either 0x hex or digits and dots with an optional exponent, so
      // "1.2.3" is one token and callers decide whether it is valid.
      if (c == '0' && j < line.size() && (line[j] == 'x' || line[j] == 'X')) {
        ++j;
        while (j < line.size() && IsHex(line[j])) ++j;
      } else {
        while (j < line.size() && (IsDigit(line[j]) || line[j] == '.')) ++j;
        if (j < line.size() && (line[j] == 'e' || line[j] == 'E')) {
          ++j;
          if (j < line.size() && (line[j] == '+' || line[j] == '-')) ++j;
          while (j < line.size() && IsDigit(line[j])) ++j;
        }
      }
      out->push_back({Tok::kNumber, std::string(line.substr(i, j - i))});
      i = j;
    } else if (c == '{') {
      // A braced token runs to the first '}' and keeps both braces, ready for GuidFromString.
      const size_t j = line.find('}', i);
      if (j == std::string_view::npos) {
        *error = "unterminated identifier in braces";
        return false;
      }
      out->push_back({Tok::kGuid, std::string(line.substr(i, j - i + 1))});
      i = j + 1;
    } else if (c == '"') {
      std::string text;
      size_t j = i + 1;
      for (;;) {
        if (j >= line.size()) {
          *error = "unterminated string";
          return false;
        }
        const char d = line[j++];
        if (d == '"') break;
        if (d != '\\') {
          text.push_back(d);
          continue;
        }
        if (j >= line.size()) {
          *error = "unterminated string";
          return false;
        }
        const char e = line[j++];
        switch (e) {
          case 'n':
            text.push_back('\n');
            break;
          case 't':
            text.push_back('\t');
            break;
          case 'r':
            text.push_back('\r');
            break;
          case '"':
          case '\\':
            text.push_back(e);
            break;
          default:
            *error = std::string("unknown escape \\") + e;
            return false;
        }
      }
      out->push_back({Tok::kString, std::move(text)});
      i = j;
    } else if (c == '-' && i + 1 < line.size() && line[i + 1] == '>') {
      out->push_back({Tok::kPunct, "->"});
      i += 2;
    } else if (c == '(' || c == ')' || c == ',' || c == '=' || c == ':' || c == '*') {
      out->push_back({Tok::kPunct, std::string(1, c)});
      ++i;
    } else {
      *error = std::string("unexpected character '") + c + "'";
      return false;
    }
  }
  out->push_back({Tok::kEnd, {}});
  return true;
}

// Reads a 32-bit integer: decimal with an optional '-', or 0x hexadecimal (up to 8 digits, read as
// the two's complement bits).
bool ParseInt32(const std::string& text, int32_t* value) {
  // Hex allows at most 8 digits and is taken as raw bits, so "0xFFFFFFFF" gives -1; the digits are
  // not checked here, which relies on Tokenize admitting only hex digits after 0x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    if (text.size() > 10) return false;
    uint32_t v = 0;
    for (size_t i = 2; i < text.size(); ++i) {
      const char c = text[i];
      v = v * 16 + static_cast<uint32_t>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    *value = static_cast<int32_t>(v);
    return true;
  }
  // One leading '-' is allowed; the magnitude may reach 2147483648 so "-2147483648" parses, while
  // "2147483648" fails the INT32_MAX check.
  const bool negative = !text.empty() && text[0] == '-';
  int64_t v = 0;
  size_t i = negative ? 1 : 0;
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i) {
    if (!IsDigit(text[i])) return false;
    v = v * 10 + (text[i] - '0');
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// Maps each base type name of the description to its VARTYPE and to the C++ type name written for
// it.
struct BaseType {
  const char* name;
  VARTYPE vt;
  const char* cpp;
};
constexpr BaseType kBaseTypes[] = {
    {"long", VT_I4, "LONG"},
    {"short", VT_I2, "SHORT"},
    {"byte", VT_UI1, "BYTE"},
    {"char", VT_I1, "CHAR"},
    {"ushort", VT_UI2, "USHORT"},
    {"ulong", VT_UI4, "ULONG"},
    {"int", VT_INT, "INT"},
    {"uint", VT_UINT, "UINT"},
    {"hyper", VT_I8, "LONGLONG"},
    {"uhyper", VT_UI8, "ULONGLONG"},
    {"float", VT_R4, "FLOAT"},
    {"double", VT_R8, "DOUBLE"},
    {"DATE", VT_DATE, "DATE"},
    {"SCODE", VT_ERROR, "SCODE"},
    {"BSTR", VT_BSTR, "BSTR"},
    {"VARIANT_BOOL", VT_BOOL, "VARIANT_BOOL"},
    {"VARIANT", VT_VARIANT, "VARIANT"},
};

// ---- the reader ----

constexpr size_t kMaxParams = 64;

// A type whose target is looked up in Resolve, with the line to blame if it turns out unknown.
struct PendingRef {
  TypeRef* ref;
  size_t line;
};

// Carries parse state across lines: the open block, the tokens of the current line, and the sets
// that detect duplicates. The sets and pending lists are never cleared, so each Run needs a fresh
// Reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::shared_ptr<LibraryDesc> Run(std::string* error) {
    lib_ = std::make_shared<LibraryDesc>();
    lib_->text = std::string(text_);
    size_t lineNo = 0;
    size_t start = 0;
    // The loop runs while start <= size, so text ending in a newline yields one final empty line,
    // which is skipped; errors carry the 1-based line number.
    while (start <= text_.size()) {
      size_t end = text_.find('\n', start);
      if (end == std::string_view::npos) end = text_.size();
      const std::string_view line = text_.substr(start, end - start);
      ++lineNo;
      line_ = lineNo;
      if (!Line(line)) {
        *error = "line " + std::to_string(lineNo) + ": " + error_;
        return nullptr;
      }
      start = end + 1;
    }
    if (!haveLibrary_) {
      *error = "no library line";
      return nullptr;
    }
    // Resolve points line_ at the declaration it rejects, so its messages get the same line
    // prefix.
    if (!Resolve()) {
      *error = "line " + std::to_string(line_) + ": " + error_;
      return nullptr;
    }
    return std::move(lib_);
  }

 private:
  enum class Block { kNone, kEnum, kInterface, kCoclass };

  bool Fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool Line(std::string_view line) {
    if (!Tokenize(line, &toks_, &error_)) return false;
    pos_ = 0;
    // Blank and comment-only lines are skipped without closing the open block.
    if (toks_[0].kind == Tok::kEnd) return true;
    // Indentation alone decides whether a line belongs to the open block; an unindented
    // declaration closes it by opening its own.
    const bool indented = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (indented) {
      switch (block_) {
        case Block::kEnum:
          return EnumValue();
        case Block::kInterface:
          return Member();
        case Block::kCoclass:
          return CoclassEntry();
        case Block::kNone:
          return Fail("an indented line outside a block");
      }
    }
    const std::string keyword = Next().text;
    if (keyword == "library") return Library();
    if (!haveLibrary_) return Fail("the first line must be the library line");
    if (keyword == "enum") return Enum();
    if (keyword == "interface") return Interface(false);
    if (keyword == "dispinterface") return Interface(true);
    if (keyword == "coclass") return Coclass();
    return Fail("unknown keyword '" + keyword + "'");
  }

  const Token& Peek() const { return toks_[pos_]; }
  // Next never moves past kEnd, so reads at the end keep returning it.
  const Token& Next() {
    const Token& t = toks_[pos_];
    if (t.kind != Tok::kEnd) ++pos_;
    return t;
  }
  bool Accept(const char* punct) {
    if (Peek().kind == Tok::kPunct && Peek().text == punct) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool AcceptWord(const char* word) {
    if (Peek().kind == Tok::kIdent && Peek().text == word) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Ident(std::string* out, const char* what) {
    if (Peek().kind != Tok::kIdent) return Fail(std::string("expected ") + what);
    *out = Next().text;
    return true;
  }
  bool Guid(GUID* out) {
    // A GUID must parse, be non-null and be unique across the whole library, whether used as
    // libid, iid or clsid.
    if (Peek().kind != Tok::kGuid || !GuidFromString(Peek().text, out)) return Fail("expected a {GUID}");
    ++pos_;
    if (*out == GUID_NULL) return Fail("the null GUID");
    if (!guids_.insert(GuidToString(*out)).second) return Fail("GUID " + GuidToString(*out) + " used twice");
    return true;
  }
  bool OptionalHelp(std::string* help) {
    // A trailing string is taken as help text, and nothing may follow it.
    if (Peek().kind == Tok::kString) *help = Next().text;
    return End();
  }
  bool End() {
    if (Peek().kind != Tok::kEnd) return Fail("unexpected '" + Peek().text + "'");
    return true;
  }
  bool NewTypeName(const std::string& name) {
    // Type names are compared case-sensitively and share one namespace across enums, interfaces
    // and coclasses, excluding the built-in interfaces and base type names.
    if (!typeNames_.insert(name).second) return Fail("type '" + name + "' declared twice");
    if (name == "IUnknown" || name == "IDispatch") return Fail("'" + name + "' is built in");
    for (const auto& b : kBaseTypes)
      if (name == b.name) return Fail("'" + name + "' is a base type");
    return true;
  }

  bool Library() {
    if (haveLibrary_) return Fail("a second library line");
    if (!Ident(&lib_->name, "the library name") || !Guid(&lib_->libid)) return false;
    if (Peek().kind != Tok::kNumber) return Fail("expected the version major.minor");
    const std::string version = Next().text;
    const size_t dot = version.find('.');
    int32_t major = 0, minor = 0;
    // The version token is split at its first dot: "1.0" gives major 1 and minor 0; each part must
    // fit 0..65535, and "1.2.3" fails because "2.3" is not an integer.
    if (dot == std::string::npos || !ParseInt32(version.substr(0, dot), &major) ||
        !ParseInt32(version.substr(dot + 1), &minor) || major < 0 || major > 0xFFFF || minor < 0 ||
        minor > 0xFFFF)
      return Fail("bad version '" + version + "'");
    lib_->major = static_cast<uint16_t>(major);
    lib_->minor = static_cast<uint16_t>(minor);
    haveLibrary_ = true;
    block_ = Block::kNone;
    return OptionalHelp(&lib_->help);
  }

  bool Enum() {
    EnumDesc e;
    if (!Ident(&e.name, "the enumeration name") || !NewTypeName(e.name) || !OptionalHelp(&e.help))
      return false;
    // order records the declaration order across all three kinds as (kind, index) pairs.
    lib_->order.push_back({TypeEntryKind::kEnum, lib_->enums.size()});
    lib_->enums.push_back(std::move(e));
    block_ = Block::kEnum;
    return true;
  }

  bool EnumValue() {
    std::string name;
    if (!Ident(&name, "an enumerator name")) return false;
    if (!Accept("=")) return Fail("expected '='");
    int32_t value = 0;
    if (Peek().kind != Tok::kNumber || !ParseInt32(Next().text, &value))
      return Fail("expected a 32-bit value");
    if (!End()) return false;
    // Enumerator names must be unique across all enumerations of the library, not just within one.
    if (!enumerators_.insert(name).second) return Fail("enumerator '" + name + "' declared twice");
    lib_->enums.back().values.emplace_back(name, value);
    return true;
  }

  bool Interface(bool dispinterface) {
    InterfaceDesc d;
    if (!Ident(&d.name, "the interface name") || !NewTypeName(d.name) || !Guid(&d.iid)) return false;
    // A dispinterface always derives from IDispatch and takes no explicit base; dual defaults to
    // IDispatch and custom to IUnknown, and both may name another base after ':'.
    if (dispinterface) {
      d.kind = InterfaceKind::kDispatch;
      d.baseName = "IDispatch";
    } else if (AcceptWord("dual")) {
      d.kind = InterfaceKind::kDual;
      d.baseName = "IDispatch";
    } else if (AcceptWord("custom")) {
      d.kind = InterfaceKind::kCustom;
      d.baseName = "IUnknown";
    } else {
      return Fail("expected 'dual' or 'custom'");
    }
    if (!dispinterface && Accept(":") && !Ident(&d.baseName, "the base interface")) return false;
    if (!OptionalHelp(&d.help)) return false;
    // baseLines_ gets exactly one entry per interface, in the same order, so Resolve can index it
    // alongside lib_->interfaces.
    baseLines_.push_back(line_);
    lib_->order.push_back({TypeEntryKind::kInterface, lib_->interfaces.size()});
    lib_->interfaces.push_back(std::move(d));
    block_ = Block::kInterface;
    return true;
  }

  bool Type(TypeRef* t) {
    if (Peek().kind != Tok::kIdent) return Fail("expected a type");
    t->name = Next().text;
    const bool pointer = Accept("*");
    // Base types are taken as they are; an unknown bare name is assumed to be an enum (VT_I4) and
    // an unknown pointer an interface (VT_UNKNOWN), both confirmed later in Resolve through
    // pending_.
    for (const auto& b : kBaseTypes) {
      if (t->name == b.name) {
        if (pointer) return Fail("'" + t->name + "*': write an [out] parameter instead");
        t->vt = b.vt;
        t->cpp = b.cpp;
        return true;
      }
    }
    if (!pointer) {
      // An enumeration, resolved at the end.
      t->vt = VT_I4;
      t->isEnum = true;
      t->cpp = t->name;
    } else {
      t->cpp = t->name + "*";
      // The '*' stays in name; Resolve strips that last character before looking the interface up.
      t->name += "*";
      t->vt = VT_UNKNOWN;  // resolved at the end
    }
    pending_.push_back({t, line_});
    return true;
  }

  bool Param(ParamDesc* p) {
    uint16_t flags = 0;
    for (;;) {
      if (AcceptWord("in")) {
        flags |= PARAMFLAG_FIN;
      } else if (AcceptWord("out")) {
        flags |= PARAMFLAG_FOUT;
      } else if (AcceptWord("optional")) {
        flags |= PARAMFLAG_FOPT;
      } else if (AcceptWord("retval")) {
        flags |= PARAMFLAG_FRETVAL | PARAMFLAG_FOUT;
      } else {
        break;
      }
    }
    // A parameter marked neither in nor out counts as in; retval implies out.
    if (!(flags & (PARAMFLAG_FIN | PARAMFLAG_FOUT))) flags |= PARAMFLAG_FIN;
    p->flags = flags;
    if (!Type(&p->type) || !Ident(&p->name, "a parameter name")) return false;
    if (Accept("=")) {
      if (p->IsOut()) return Fail("an [out] parameter with a default");
      const Token& t = Next();
      Variant literal;
      if (t.kind == Tok::kString) {
        literal = Variant::FromUtf8(t.text);
      } else if (t.kind == Tok::kNumber) {
        int32_t i = 0;
        // A number that fits 32 bits stays an integer; otherwise its text is converted to a
        // double, so "1.5" becomes 1.5 and "3000000000" a double.
        if (ParseInt32(t.text, &i)) {
          literal = Variant(i);
        } else {
          literal = Variant::FromUtf8(t.text);
          if (FAILED(literal.ChangeType(VT_R8))) return Fail("bad default '" + t.text + "'");
        }
      } else {
        return Fail("expected a default value");
      }
      p->flags |= PARAMFLAG_FHASDEFAULT;
      p->defaultValue = literal;
      // The default keeps its literal type here; Resolve converts it to the parameter's type once
      // pointer types are known.
      defaults_.push_back({p, line_});
    }
    return true;
  }

  bool Member() {
    InterfaceDesc& d = lib_->interfaces.back();
    MemberDesc m;
    // Dual and dispatch interfaces require a leading dispatch id, and custom ones forbid it.
    if (Peek().kind == Tok::kNumber) {
      if (d.kind == InterfaceKind::kCustom) return Fail("members of a custom interface have no dispatch id");
      if (!ParseInt32(Next().text, &m.dispid)) return Fail("bad dispatch id");
    } else if (d.kind != InterfaceKind::kCustom) {
      return Fail("expected the dispatch id");
    }
    std::string kind;
    if (!Ident(&kind, "method, get, put or putref")) return false;
    if (kind == "method") {
      m.kind = MemberKind::kMethod;
    } else if (kind == "get") {
      m.kind = MemberKind::kGet;
    } else if (kind == "put") {
      m.kind = MemberKind::kPut;
    } else if (kind == "putref") {
      m.kind = MemberKind::kPutRef;
    } else {
      return Fail("expected method, get, put or putref");
    }
    if (!Ident(&m.name, "the member name")) return false;
    // With room for 65 parameters reserved and at most 64 allowed, emplace_back never reallocates,
    // so the ParamDesc addresses kept in pending_ and defaults_ stay valid.
    m.params.reserve(kMaxParams + 1);
    if (Accept("(")) {
      if (!Accept(")")) {
        for (;;) {
          if (m.params.size() >= kMaxParams) return Fail("too many parameters");
          m.params.emplace_back();
          if (!Param(&m.params.back())) return false;
          if (Accept(")")) break;
          if (!Accept(",")) return Fail("expected ',' or ')'");
        }
      }
    }
    // '-> type [name]' appends the return value as an out retval parameter, named pVal unless a
    // name follows; it counts toward the 64-parameter limit.
    if (Accept("->")) {
      if (m.params.size() >= kMaxParams) return Fail("too many parameters");
      m.params.emplace_back();
      ParamDesc& r = m.params.back();
      r.flags = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;
      if (!Type(&r.type)) return false;
      r.name = "pVal";
      if (Peek().kind == Tok::kIdent) r.name = Next().text;
    }
    if (Peek().kind == Tok::kString) m.help = Next().text;
    if (!End()) return false;
    if (!CheckMember(d, m)) return false;
    // Parameter pointers recorded for resolution stay valid: the vector was reserved and the
    // member is moved, which keeps its elements in place.
    d.members.push_back(std::move(m));
    return true;
  }

  // Checks one member against the parameter rules and against members already declared in the same
  // interface; inherited members are checked later in Resolve.
  bool CheckMember(const InterfaceDesc& d, const MemberDesc& m) {
    std::set<std::string> names;
    bool optionalSeen = false;
    for (size_t i = 0; i < m.params.size(); ++i) {
      const ParamDesc& p = m.params[i];
      std::string folded = p.name;
      // Parameter names must be unique ignoring ASCII case, so "Value" and "value" clash.
      for (char& c : folded) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      if (!names.insert(folded).second) return Fail("parameter '" + p.name + "' named twice");
      if (p.IsRetval() && i + 1 != m.params.size()) return Fail("the retval must be the last parameter");
      if ((p.flags & PARAMFLAG_FOPT) && p.type.vt != VT_VARIANT)
        return Fail("an optional parameter must be a VARIANT (or have a default)");
      if (!p.IsRetval()) {
        // Apart from the retval, once an optional or defaulted parameter appears every later one
        // must be optional or defaulted too.
        const bool optional = (p.flags & (PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT)) != 0;
        if (optionalSeen && !optional) return Fail("a required parameter after an optional one");
        optionalSeen = optionalSeen || optional;
      }
    }
    if (m.kind == MemberKind::kPut || m.kind == MemberKind::kPutRef) {
      if (m.HasRetval() || m.params.empty()) return Fail("a put takes the value as its last parameter");
      if (m.params.back().IsOut()) return Fail("the value of a put is an [in] parameter");
    }
    if (m.kind == MemberKind::kGet && !m.HasRetval()) return Fail("a get needs '-> type'");
    for (const MemberDesc& other : d.members) {
      const bool sameName = NamesEqual(other.name, m.name);
      const bool sameId = d.kind != InterfaceKind::kCustom && other.dispid == m.dispid;
      const bool property = m.kind != MemberKind::kMethod && other.kind != MemberKind::kMethod;
      const bool pairId = d.kind == InterfaceKind::kCustom || other.dispid == m.dispid;
      // The only repeat allowed is a property pair: same name, different property kinds and,
      // outside custom interfaces, the same dispatch id, so "5 get Name" with "5 put Name" is
      // accepted while "6 put Name" after "5 get Name" is a duplicate.
      if (sameName && pairId && property && other.kind != m.kind) continue;  // a get/put pair
      if (sameName) return Fail("member '" + m.name + "' declared twice");
      if (sameId) return Fail("dispatch id " + std::to_string(m.dispid) + " used twice");
    }
    return true;
  }

  bool Coclass() {
    CoclassDesc c;
    if (!Ident(&c.name, "the class name") || !NewTypeName(c.name) || !Guid(&c.clsid)) return false;
    if (AcceptWord("noncreatable")) c.creatable = false;
    if (!OptionalHelp(&c.help)) return false;
    lib_->order.push_back({TypeEntryKind::kCoclass, lib_->coclasses.size()});
    lib_->coclasses.push_back(std::move(c));
    block_ = Block::kCoclass;
    return true;
  }

  bool CoclassEntry() {
    CoclassDesc::Implemented e;
    bool any = false;
    for (;;) {
      // default, source and interface may come in any order and combination, but at least one must
      // precede the name.
      if (AcceptWord("default")) {
        e.isDefault = true;
      } else if (AcceptWord("source")) {
        e.isSource = true;
      } else if (AcceptWord("interface")) {
      } else {
        break;
      }
      any = true;
    }
    if (!any) return Fail("expected default, source or interface");
    if (!Ident(&e.name, "an interface name") || !End()) return false;
    CoclassDesc& c = lib_->coclasses.back();
    for (const auto& other : c.interfaces) {
      if (other.name == e.name) return Fail("interface '" + e.name + "' listed twice");
      // At most one default per group: one among source interfaces and one among the others.
      if (e.isDefault && other.isDefault && other.isSource == e.isSource) return Fail("a second default");
    }
    c.interfaces.push_back(std::move(e));
    // One line entry per coclass entry, matched by position in Resolve.
    coclassLines_.push_back(line_);
    return true;
  }

  // Runs once after all lines: bases, cycles, member clashes, pending types, defaults and coclass
  // entries in that order, pointing line_ at the offending declaration before each failure.
  bool Resolve() {
    // Back-pointers and base pointers are taken only now, after the interfaces vector has stopped
    // growing.
    for (auto& d : lib_->interfaces) d.library = lib_.get();
    size_t k = 0;
    for (auto& d : lib_->interfaces) {
      line_ = baseLines_[k++];
      if (d.baseName == "IDispatch" || d.baseName == "IUnknown") {
        // A dual interface or dispinterface must end at IDispatch and a custom one at IUnknown;
        // any named base must be of the same kind.
        if ((d.baseName == "IDispatch") != d.IsDispatchable())
          return Fail(d.name + ": a " + (d.IsDispatchable() ? "dual" : "custom") +
                      " interface cannot extend " + d.baseName);
        continue;
      }
      const InterfaceDesc* base = lib_->FindInterface(d.baseName);
      if (base == nullptr) return Fail(d.name + ": unknown base '" + d.baseName + "'");
      if (base->kind != d.kind) return Fail(d.name + ": the base must be of the same kind");
      d.base = base;
    }
    // Cycles in the bases.
    for (const auto& d : lib_->interfaces) {
      // A chain longer than the number of interfaces must revisit one, so it is a cycle; this runs
      // before CollectMembers, whose recursion would never end on one.
      size_t depth = 0;
      for (const InterfaceDesc* b = d.base; b != nullptr; b = b->base)
        if (++depth > lib_->interfaces.size()) return Fail(d.name + ": its bases form a cycle");
    }
    for (auto& d : lib_->interfaces) CollectMembers(d);
    for (const auto& d : lib_->interfaces) {
      if (!d.IsDispatchable() || d.base == nullptr) continue;
      // AllMembers includes the interface's own members, hence the m != &own test; a member of the
      // same kind matching by name or dispatch id clashes.
      for (const MemberDesc* m : d.AllMembers())
        for (const MemberDesc& own : d.members)
          if (m != &own && (NamesEqual(m->name, own.name) || m->dispid == own.dispid) && m->kind == own.kind)
            return Fail(d.name + ": member '" + own.name + "' clashes with its base");
    }
    for (const auto& [ref, line] : pending_) {
      line_ = line;
      if (ref->isEnum) {
        if (lib_->FindEnum(ref->name) == nullptr) return Fail("unknown type '" + ref->name + "'");
        continue;
      }
      const std::string name = ref->name.substr(0, ref->name.size() - 1);
      if (name == "IUnknown") {
        ref->vt = VT_UNKNOWN, ref->iid = IID_IUnknown;
      } else if (name == "IDispatch") {
        ref->vt = VT_DISPATCH, ref->iid = IID_IDispatch;
      } else {
        const InterfaceDesc* i = lib_->FindInterface(name);
        if (i == nullptr) return Fail("unknown interface '" + name + "'");
        ref->iface = i;
        ref->iid = i->iid;
        // A pointer to a dual interface or dispinterface becomes VT_DISPATCH, to a custom one
        // VT_UNKNOWN, with its iid recorded.
        ref->vt = i->IsDispatchable() ? VT_DISPATCH : VT_UNKNOWN;
      }
    }
    for (const auto& [p, line] : defaults_) {
      line_ = line;
      // VARIANT parameters keep the literal as written; any other default must convert to the
      // parameter's VARTYPE.
      if (p->type.vt == VT_VARIANT) continue;
      if (p->type.vt == VT_DISPATCH || p->type.vt == VT_UNKNOWN)
        return Fail("an interface parameter with a default");
      if (FAILED(p->defaultValue.ChangeType(p->type.vt)))
        return Fail("the default of '" + p->name + "' does not fit its type");
    }
    k = 0;
    for (auto& c : lib_->coclasses) {
      for (auto& e : c.interfaces) {
        line_ = coclassLines_[k++];
        e.iface = lib_->FindInterface(e.name);
        if (e.iface == nullptr) return Fail(c.name + ": unknown interface '" + e.name + "'");
      }
    }
    return true;
  }

  static void CollectMembers(InterfaceDesc& d) {
    // Memoized: a filled allMembers is reused; the base is collected first and its list copied
    // before the own members are appended, so the list runs from the root base down.
    if (!d.allMembers.empty() || (d.members.empty() && d.base == nullptr)) return;
    if (d.base != nullptr) {
      CollectMembers(const_cast<InterfaceDesc&>(*d.base));
      d.allMembers = d.base->allMembers;
    }
    for (const MemberDesc& m : d.members) d.allMembers.push_back(&m);
  }

  std::string_view text_;
  std::shared_ptr<LibraryDesc> lib_;
  std::vector<Token> toks_;
  size_t pos_ = 0;
  size_t line_ = 0;
  std::string error_;
  bool haveLibrary_ = false;
  Block block_ = Block::kNone;
  std::set<std::string> typeNames_;
  std::set<std::string> enumerators_;
  std::set<std::string> guids_;
  std::vector<PendingRef> pending_;
  std::vector<std::pair<ParamDesc*, size_t>> defaults_;
  std::vector<size_t> baseLines_;
  std::vector<size_t> coclassLines_;
};

// Parameters are found again by address after parsing, so moving members must keep them in place.
static_assert(std::is_nothrow_move_constructible_v<MemberDesc> &&
              std::is_nothrow_move_constructible_v<InterfaceDesc>);

}  // namespace

// ASCII-only case-insensitive comparison; all other bytes must match exactly.
bool NamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Property accessors get a get_, put_ or putref_ prefix, so reading property Name maps to
// get_Name; methods keep their name.
std::string MemberDesc::CppName() const {
  switch (kind) {
    case MemberKind::kGet:
      return "get_" + name;
    case MemberKind::kPut:
      return "put_" + name;
    case MemberKind::kPutRef:
      return "putref_" + name;
    case MemberKind::kMethod:
      break;
  }
  return name;
}

// Among source or non-source entries as asked, picks the one marked default, else the first
// listed, else null.
const InterfaceDesc* CoclassDesc::DefaultInterface(bool source) const {
  const InterfaceDesc* first = nullptr;
  for (const auto& e : interfaces) {
    if (e.isSource != source) continue;
    if (e.isDefault) return e.iface;
    if (first == nullptr) first = e.iface;
  }
  return first;
}

// Exact, case-sensitive lookup by name, linear in the number of interfaces.
const InterfaceDesc* LibraryDesc::FindInterface(std::string_view n) const {
  for (const auto& d : interfaces)
    if (d.name == n) return &d;
  return nullptr;
}

const InterfaceDesc* LibraryDesc::FindInterface(const IID& iid) const {
  for (const auto& d : interfaces)
    if (d.iid == iid) return &d;
  return nullptr;
}

const EnumDesc* LibraryDesc::FindEnum(std::string_view n) const {
  for (const auto& e : enums)
    if (e.name == n) return &e;
  return nullptr;
}

const CoclassDesc* LibraryDesc::FindCoclass(std::string_view n) const {
  for (const auto& c : coclasses)
    if (c.name == n) return &c;
  return nullptr;
}

const CoclassDesc* LibraryDesc::FindCoclass(const CLSID& clsid) const {
  for (const auto& c : coclasses)
    if (c.clsid == clsid) return &c;
  return nullptr;
}

std::shared_ptr<LibraryDesc> ReadTypeDescription(std::string_view text, std::string* error) {
  std::string ignored;
  // A null error pointer is allowed; the message then goes to a local string.
  return Reader(text).Run(error ? error : &ignored);
}

std::shared_ptr<LibraryDesc> LoadBuiltInDescription(std::string_view text, const InterfaceThunks* thunks,
                                                    size_t count) {
  std::string error;
  // A built-in description is fixed text, so any parse failure aborts the process with the message
  // on stderr.
  std::shared_ptr<LibraryDesc> lib = ReadTypeDescription(text, &error);
  if (lib == nullptr) {
    std::fprintf(stderr, "built-in type description: %s\n", error.c_str());
    std::abort();
  }
  for (size_t i = 0; i < count; ++i) {
    auto* d = const_cast<InterfaceDesc*>(lib->FindInterface(thunks[i].name));
    // Each listed interface must exist and have exactly as many own members as thunks; thunks are
    // assigned by member index, in declaration order.
    if (d == nullptr || d->members.size() != thunks[i].count) {
      std::fprintf(stderr, "built-in type description: thunks of %s do not match\n", thunks[i].name);
      std::abort();
    }
    for (size_t m = 0; m < d->members.size(); ++m) d->members[m].thunk = thunks[i].thunks[m];
  }
  return lib;
}

}  // namespace platform::com
