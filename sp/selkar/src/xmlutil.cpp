/*
 * Reads and writes small element-only XML. LoadFile and LoadText feed 512-byte chunks through Load
 * into a CParser, whose expat callbacks grow a CNode tree. A start tag adds a child under current_
 * and descends into it, an end tag climbs back to the parent, and character data is appended to
 * the current node. Each node owns its children through raw pointers that ClearChildren deletes.
 * The writers append tags with repaired names and escaped text to a caller's string.
 */
#include "xmlutil.h"

#include <expat.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/win/codepage.h"
#include "platform/win/int_text.h"

namespace {

// The four XML white-space characters, skipped at the start of each piece of text.
bool IsBlank(char c) { return c == '\r' || c == '\n' || c == '\t' || c == ' '; }

// Length of the UTF-8 sequence at `s` (at most `n` bytes) that XML 1.0 can carry as a character,
// or 0. Control characters other than tab, line feed and carriage return are not such characters,
// nor are surrogates, U+FFFE and U+FFFF.
size_t XmlCharLength(const unsigned char* s, size_t n) {
  const unsigned char c = s[0];
  if (c < 0x80) return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') ? 1 : 0;
  size_t len = 0;
  uint32_t cp = 0;
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length, so overlong forms are refused: C0 80
    // decodes to 0, which is below 0x80, so it gives 0.
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    // A continuation byte (10xxxxxx) or F8 to FF in the lead position is not a character start.
    return 0;
  }
  // A sequence cut off by the end of the string is refused.
  if (len > n) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    // For E2 82 AC: cp starts at 2, becomes 0x82, then 0x20AC, which is at least 0x800, so the
    // length is 3.
    cp = (cp << 6) | (s[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) return 0;
  return len;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- CNode ----

CXMLUtility::CNode::CNode(const char* name, CNode* parent) : name_(name != nullptr ? name : ""), parent_(parent) {}

CXMLUtility::CNode::~CNode() { ClearChildren(); }

// A linear search with exact, case-sensitive comparison; the message is printed only after a
// search that ran.
CXMLUtility::CNode* CXMLUtility::CNode::FindChild(const char* name) const {
  if (name == nullptr || !children_) return nullptr;
  for (CNode* child : *children_)
    if (child->name_ == name) return child;
  std::printf("Failed to find Tag:%s\r\n", name);
  return nullptr;
}

CXMLUtility::CNode* CXMLUtility::CNode::NextChild(int32_t* index) const {
  // A negative or past-the-end index returns null and leaves *index unchanged.
  if (index == nullptr || !children_ || *index < 0 || static_cast<size_t>(*index) >= children_->size()) return nullptr;
  return (*children_)[static_cast<size_t>((*index)++)];
}

CXMLUtility::CNode* CXMLUtility::CNode::FirstChild() const {
  return children_ && !children_->empty() ? children_->front() : nullptr;
}

int32_t CXMLUtility::CNode::GetInt() const {
  const char* p = text_.c_str();
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const char* start = p;
  // Only the sign and digits go to the parser, so " -42abc" reads as -42.
  if (*p == '+' || *p == '-') ++p;
  while (*p >= '0' && *p <= '9') ++p;
  return platform::win::ParseInt32Saturating(std::string_view(start, static_cast<size_t>(p - start)), 0);
}

bool CXMLUtility::CNode::AppendText(const char* s) { return s != nullptr && AppendText(s, std::strlen(s)); }

// Text accumulates because expat may deliver one element's character data in several calls.
bool CXMLUtility::CNode::AppendText(const char* s, size_t n) {
  if (s == nullptr) return false;
  text_.append(s, n);
  return true;
}

CXMLUtility::CNode* CXMLUtility::CNode::AddChild(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  if (!children_) children_ = std::make_unique<std::vector<CNode*>>();
  // The child is held by unique_ptr until the vector holds it, so a throwing push_back does not
  // leak it.
  auto child = std::make_unique<CNode>(name, this);
  children_->push_back(child.get());
  return child.release();
}

// Each "0x" followed by two hex digits gives a byte, and separators are ignored: "0x0a,0xFF" gives
// 0x0A and 0xFF, count 2. It stops at max or at the first "0x" without two hex digits. Work is a
// copy, so text_ is left unchanged.
uint32_t CXMLUtility::CNode::ParseHexBytes(uint8_t* out, uint32_t max) const {
  if (out == nullptr) return 0;
  std::string work = text_;
  uint32_t count = 0;
  size_t from = 0;
  while (count < max) {
    const size_t at = work.find("0x", from);
    if (at == std::string::npos || at + 4 > work.size()) break;
    const int hi = HexValue(work[at + 2]);
    const int lo = HexValue(work[at + 3]);
    if (hi < 0 || lo < 0) break;
    out[count++] = static_cast<uint8_t>(hi * 16 + lo);
    work.replace(at, 4, "____");
    from = at + 4;
  }
  return count;
}

void CXMLUtility::CNode::ClearChildren() {
  if (!children_) return;
  // Each child's destructor clears its own children, so the whole subtree is freed.
  for (CNode* child : *children_) delete child;
  children_.reset();
}

// ---- CParser ----

CXMLUtility::CParser::CParser(CNode* root) : root_(root), current_(root) {
  parser_ = XML_ParserCreate(nullptr);
  if (parser_ == nullptr) {
    // With no parser, Parse returns -2 for every chunk.
    error_ = -1;
    return;
  }
  XML_SetElementHandler(parser_, &CParser::OnStart, &CParser::OnEnd);
  XML_SetCharacterDataHandler(parser_, &CParser::OnText);
  // The static callbacks get this object back through the user data.
  XML_SetUserData(parser_, this);
}

CXMLUtility::CParser::~CParser() {
  if (parser_ != nullptr) XML_ParserFree(parser_);
}

int32_t CXMLUtility::CParser::Report() {
  // refused_ keeps Finish from feeding expat again after an error.
  refused_ = true;
  std::printf("Failed to parse the XML:%s\r\n", XML_ErrorString(XML_GetErrorCode(parser_)));
  return -1;
}

int32_t CXMLUtility::CParser::Parse(const char* data, int32_t length, int32_t isFinal) {
  if (data == nullptr || length <= 0 || parser_ == nullptr || root_ == nullptr || current_ == nullptr) return -2;
  if (error_ != 0) return error_;
  // finished_ is set before parsing, so a final chunk that fails still counts as passed.
  if (isFinal != 0) finished_ = true;
  if (XML_Parse(parser_, data, length, isFinal) == XML_STATUS_OK) return 0;
  return Report();
}

int32_t CXMLUtility::CParser::Finish() {
  if (parser_ == nullptr || finished_ || refused_) return 0;
  finished_ = true;
  if (XML_Parse(parser_, "", 0, 1) == XML_STATUS_OK) return 0;
  return Report();
}

// Once error_ is set or depth_ reaches 16, every callback does nothing, end tags included, so
// depth_ stays and the tree stops growing for the rest of the document.
bool CXMLUtility::CParser::Acting() const { return error_ == 0 && depth_ < kMaxDepth; }

void CXMLUtility::CParser::OnStart(void* user, const char* name, const char**) {
  auto* self = static_cast<CParser*>(user);
  // Exceptions such as bad_alloc are swallowed so that they never unwind through expat's C frames.
  try {
    if (!self->Acting()) return;
    ++self->depth_;
    self->current_ = self->current_->AddChild(name);
    if (self->current_ == nullptr) self->error_ = -1;
  } catch (...) {
  }
}

void CXMLUtility::CParser::OnEnd(void* user, const char*) {
  auto* self = static_cast<CParser*>(user);
  try {
    if (!self->Acting()) return;
    --self->depth_;
    // Climbing above the root yields a null parent, which stops further building.
    self->current_ = self->current_->GetParent();
    if (self->current_ == nullptr) self->error_ = -1;
  } catch (...) {
  }
}

void CXMLUtility::CParser::OnText(void* user, const char* text, int len) {
  auto* self = static_cast<CParser*>(user);
  try {
    if (!self->Acting() || len <= 0) return;
    size_t skip = 0;
    while (skip < static_cast<size_t>(len) && IsBlank(text[skip])) ++skip;
    self->current_->AppendText(text + skip, static_cast<size_t>(len) - skip);
  } catch (...) {
  }
}

// ---- Reading ----

namespace {

// Parse results are ignored and the root is always returned, so a parse error keeps the nodes
// built before it.
CXMLUtility::CNode* Load(CXMLUtility::CNode* root, const std::function<size_t(char*, size_t, bool*)>& read) {
  CXMLUtility::CParser parser(root);
  char chunk[CXMLUtility::kReadChunk];
  bool atEnd = false;
  while (!atEnd) {
    const size_t n = read(chunk, sizeof chunk, &atEnd);
    // At the end, n may be 0; Parse then returns -2 without setting finished_, and Finish sends
    // the final empty chunk instead.
    parser.Parse(chunk, static_cast<int32_t>(n), atEnd ? 1 : 0);
  }
  parser.Finish();
  return root;
}

}  // namespace

CXMLUtility::CNode* CXMLUtility::LoadFile(const char* path) {
  // The root is made first so that every path returns a non-null root.
  auto* root = new CNode();
  if (path == nullptr) return root;
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return root;
  struct stat st {};
  // The size is checked only when fstat succeeds.
  if (::fstat(::fileno(f), &st) == 0 && st.st_size > static_cast<off_t>(kMaxFileBytes)) {
    std::printf("The XML file %s is larger than %u bytes: not read\r\n", path, static_cast<unsigned>(kMaxFileBytes));
    std::fflush(stdout);
    std::fclose(f);
    return root;
  }
  size_t total = 0;
  Load(root, [f, &total](char* buf, size_t size, bool* atEnd) {
    // A file that grows while it is read is read no further than the limit.
    const size_t n = std::fread(buf, 1, std::min(size, kMaxFileBytes - total), f);
    total += n;
    *atEnd = std::feof(f) != 0 || std::ferror(f) != 0 || total >= kMaxFileBytes;
    return n;
  });
  std::fclose(f);
  return root;
}

CXMLUtility::CNode* CXMLUtility::LoadText(const std::string& text) {
  auto* root = new CNode();
  size_t at = 0;
  // Empty text gives n 0 with atEnd set on the first read, leaving Finish to tell expat that the
  // document ended.
  return Load(root, [&](char* buf, size_t size, bool* atEnd) {
    const size_t n = std::min(size, text.size() - at);
    std::memcpy(buf, text.data() + at, n);
    at += n;
    *atEnd = at >= text.size();
    return n;
  });
}

// ---- Writing ----

bool CXMLUtility::MakeValidName(std::string& name) {
  // "9a-b" becomes "_a_b" and returns false: the first character may not be punctuation other than
  // '_' or a digit, and later ones may not be punctuation other than '_' and '.' or white space.
  bool unchanged = true;
  if (name.empty()) {
    name = "_";
    return false;
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    bool bad;
    if (i == 0)
      bad = (std::ispunct(c) && c != '_') || std::isdigit(c);
    else
      bad = (std::ispunct(c) && c != '_' && c != '.') || std::isspace(c);
    if (bad) {
      name[i] = '_';
      unchanged = false;
    }
  }
  // A name starting with "xml" in any case has those three characters replaced: "XmlData" becomes
  // "___Data".
  if (name.size() >= 3 && std::tolower(static_cast<unsigned char>(name[0])) == 'x' &&
      std::tolower(static_cast<unsigned char>(name[1])) == 'm' && std::tolower(static_cast<unsigned char>(name[2])) == 'l') {
    name.replace(0, 3, "___");
    unchanged = false;
  }
  return unchanged;
}

void CXMLUtility::AddOpenTag(std::string& text, const char* name) {
  // The name is repaired on a copy, and a null name becomes "_".
  std::string valid = name != nullptr ? name : "";
  MakeValidName(valid);
  text += '<';
  text += valid;
  text += '>';
}

void CXMLUtility::AddCloseTag(std::string& text, const char* name) {
  std::string valid = name != nullptr ? name : "";
  MakeValidName(valid);
  text += "</";
  text += valid;
  text += '>';
}

void CXMLUtility::AddIntElement(std::string& text, const char* name, int32_t value) {
  AddOpenTag(text, name);
  text += std::to_string(value);
  AddCloseTag(text, name);
}

// The escaped value is appended to out. Each byte that does not start an acceptable character
// becomes one '?': "a\x01<" gives "a?&lt;" and returns false.
bool CXMLUtility::EscapeText(std::string& out, const char* value) {
  if (value == nullptr) return true;
  bool whole = true;
  const auto* s = reinterpret_cast<const unsigned char*>(value);
  const size_t n = std::strlen(value);
  for (size_t i = 0; i < n;) {
    const size_t len = XmlCharLength(s + i, n - i);
    if (len == 0) {
      out += '?';
      whole = false;
      ++i;
      continue;
    }
    switch (s[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.append(value + i, len); break;
    }
    i += len;
  }
  return whole;
}

bool CXMLUtility::AddTextElement(std::string& text, const char* name, const char* value) {
  AddOpenTag(text, name);
  const bool whole = EscapeText(text, value);
  AddCloseTag(text, name);
  return whole;
}

bool CXMLUtility::AddWideTextElement(std::string& text, const char* name, const std::u16string& value) {
  std::string narrow;
  WideToMultiByte(narrow, value);
  return AddTextElement(text, name, narrow.c_str());
}

void CXMLUtility::AddBytesElement(std::string& text, const char* name, const uint8_t* data, uint32_t length) {
  AddOpenTag(text, name);
  // Eight bytes fit ",0x%02x" (five characters) plus its terminator; a null data pointer writes an
  // empty element.
  char byte[8];
  for (uint32_t i = 0; data != nullptr && i < length; ++i) {
    std::snprintf(byte, sizeof byte, i == 0 ? "0x%02x" : ",0x%02x", data[i]);
    text += byte;
  }
  AddCloseTag(text, name);
}

// Appends to out rather than replacing it; the same holds for MultiByteToWide.
void CXMLUtility::WideToMultiByte(std::string& out, const std::u16string& in) { out += platform::win::Utf16ToUtf8(in); }

void CXMLUtility::MultiByteToWide(std::u16string& out, const std::string& in) { out += platform::win::Utf8ToUtf16(in); }
