// The provider's small XML files: element-only documents on one line, no declaration, no
// attributes. LoadFile reads a file into a tree of CNode through expat; the Add* writers append
// elements to a text.
//
// Narrow texts are written as they stand, except that '&', '<' and '>' are escaped and whatever XML
// cannot carry (control characters other than tab, line feed and carriage return; bytes that are
// not UTF-8) becomes '?', so that a written file always reads back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct XML_ParserStruct;

class CXMLUtility {
 public:
  virtual ~CXMLUtility() = default;

  // One element of a read document (the root has no name and no parent). A node owns its
  // children.
  class CNode {
   public:
    CNode() = default;
    CNode(const char* name, CNode* parent);
    virtual ~CNode();
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    // The first child with exactly that name. None: null, and "Failed to find Tag:" + name + CR LF
    // on standard output (not for a null name or a node without children).
    CNode* FindChild(const char* name) const;
    // The child at *index (from 0), then *index + 1; null after the last child.
    CNode* NextChild(int32_t* index) const;
    CNode* FirstChild() const;
    CNode* GetParent() const { return parent_; }
    const std::string& GetName() const { return name_; }
    const char* GetText() const { return text_.c_str(); }
    // The text read as a decimal number the way atoi reads it (leading blanks, sign, digits; 0 for
    // no number), held to the int32 range.
    int32_t GetInt() const;
    bool AppendText(const char* s);
    bool AppendText(const char* s, size_t n);
    // A new last child; null for a null or empty name.
    CNode* AddChild(const char* name);
    // Decodes the "0x%02x" list that AddBytesElement writes; the number of bytes stored.
    uint32_t ParseHexBytes(uint8_t* out, uint32_t max) const;
    void ClearChildren();
    size_t ChildCount() const { return children_ ? children_->size() : 0; }

   private:
    std::string name_;
    std::string text_;
    CNode* parent_ = nullptr;
    std::unique_ptr<std::vector<CNode*>> children_;
  };

  // Builds a tree under `root` from the chunks handed to Parse. Elements deeper than 16 levels
  // stop the building: nothing after the 16th nested start tag enters the tree.
  class CParser {
   public:
    explicit CParser(CNode* root);
    virtual ~CParser();
    CParser(const CParser&) = delete;
    CParser& operator=(const CParser&) = delete;

    // 0 parsed; -1 expat refused the text ("Failed to parse the XML:" + expat's message + CR LF
    // on standard output; later chunks are still passed on); -2 for no data, no parser or no
    // node; a stored error is returned as it stands.
    int32_t Parse(const char* data, int32_t length, int32_t isFinal);
    // Tells expat that the document ended, unless a final chunk was passed or expat already
    // refused the text, so that a document cut short is reported: 0 or -1 as Parse.
    int32_t Finish();

    int32_t GetError() const { return error_; }
    int32_t GetDepth() const { return depth_; }

   private:
    static void OnStart(void* user, const char* name, const char** attrs);
    static void OnEnd(void* user, const char* name);
    static void OnText(void* user, const char* text, int len);
    bool Acting() const;
    int32_t Report();

    XML_ParserStruct* parser_ = nullptr;
    CNode* root_;
    CNode* current_;
    int32_t error_ = 0;
    int32_t depth_ = 0;
    bool finished_ = false;  // a final chunk reached expat
    bool refused_ = false;   // expat reported an error
  };

  static constexpr int32_t kMaxDepth = 16;
  static constexpr size_t kReadChunk = 512;
  // The largest file LoadFile reads: the provider's files are a few hundred kilobytes at most.
  static constexpr size_t kMaxFileBytes = 4u << 20;

  // The root of the document in the file; an empty root when the file cannot be opened or is
  // larger than kMaxFileBytes ("The XML file ... is larger than ..." on standard output; never
  // null). A parse error keeps what was read before it. The caller owns the root.
  static CNode* LoadFile(const char* path);
  // The same from a text held in memory.
  static CNode* LoadText(const std::string& text);

  static void AddOpenTag(std::string& text, const char* name);
  static void AddCloseTag(std::string& text, const char* name);
  static void AddIntElement(std::string& text, const char* name, int32_t value);
  // False when the value held something XML cannot carry (written as '?').
  static bool AddTextElement(std::string& text, const char* name, const char* value);
  static bool AddWideTextElement(std::string& text, const char* name, const std::u16string& value);
  static void AddBytesElement(std::string& text, const char* name, const uint8_t* data, uint32_t length);
  // Repairs an element name: true when nothing had to change.
  static bool MakeValidName(std::string& name);
  // The escaped form of a value (see the file comment); false when something became '?'.
  static bool EscapeText(std::string& out, const char* value);
  // UTF-16 <-> UTF-8.
  static void WideToMultiByte(std::string& out, const std::u16string& in);
  static void MultiByteToWide(std::u16string& out, const std::string& in);
};
