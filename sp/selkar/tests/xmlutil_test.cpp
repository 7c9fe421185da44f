#include "xmlutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "sp_test_env.h"

namespace {

using X = CXMLUtility;
using NodePtr = std::unique_ptr<X::CNode>;

NodePtr Parse(const std::string& text) { return NodePtr(X::LoadText(text)); }

// The text of the first element of a one-element document.
std::string ReadBack(const std::string& doc) {
  NodePtr root = Parse(doc);
  const X::CNode* v = root->FirstChild();
  return v != nullptr ? v->GetText() : "<none>";
}

}  // namespace

// Values are written so that they always read back; what XML cannot carry becomes '?'.
TEST(XmlWriterTest, TextEscapingTable) {
  const struct {
    const char* value;
    const char* written;
    bool whole;
    const char* readBack;
  } cases[] = {
      {"plain", "plain", true, "plain"},
      {"a<b&c", "a&lt;b&amp;c", true, "a<b&c"},
      {"a>b", "a&gt;b", true, "a>b"},
      {"x]]>y", "x]]&gt;y", true, "x]]>y"},
      {"q\"'", "q\"'", true, "q\"'"},
      {"a\tb", "a\tb", true, "a\tb"},
      {"bell\x07", "bell?", false, "bell?"},
      {"\x01\x1f", "??", false, "??"},
      {"caf\xc3\xa9 \xe4\xb8\xad", "caf\xc3\xa9 \xe4\xb8\xad", true, "caf\xc3\xa9 \xe4\xb8\xad"},
      {"gbk\xd6\xd0", "gbk??", false, "gbk??"},            // not UTF-8
      {"over\xc0\xaf", "over??", false, "over??"},         // overlong form
      {"nonchar\xef\xbf\xbf", "nonchar???", false, "nonchar???"},  // U+FFFF
      {"", "", true, ""},
  };
  for (const auto& c : cases) {
    std::string doc;
    EXPECT_EQ(X::AddTextElement(doc, "v", c.value), c.whole) << c.value;
    EXPECT_EQ(doc, std::string("<v>") + c.written + "</v>") << c.value;
    EXPECT_EQ(ReadBack(doc), c.readBack) << c.value;
  }
}

TEST(XmlWriterTest, NameRepairTable) {
  const struct {
    const char* name;
    const char* repaired;
    bool unchanged;
  } cases[] = {
      {"SipExtChanTbl", "SipExtChanTbl", true}, {"2nd entry", "_nd_entry", false}, {"xmlData", "___Data", false},
      {"XmLz", "___z", false},                  {"", "_", false},                  {"a-b:c", "a_b_c", false},
      {"a.b_c", "a.b_c", true},                 {"_x", "_x", true},                {".x", "_x", false},
      {"xm", "xm", true},
  };
  for (const auto& c : cases) {
    std::string name = c.name;
    EXPECT_EQ(X::MakeValidName(name), c.unchanged) << c.name;
    EXPECT_EQ(name, c.repaired) << c.name;
  }
  std::string doc;
  X::AddOpenTag(doc, "2nd entry");
  X::AddIntElement(doc, "xmlData", -42);
  X::AddCloseTag(doc, "2nd entry");
  EXPECT_EQ(doc, "<_nd_entry><___Data>-42</___Data></_nd_entry>");
}

TEST(XmlWriterTest, BytesAndWideTexts) {
  std::string doc;
  const uint8_t bytes[] = {1, 171};
  X::AddBytesElement(doc, "b", bytes, 2);
  EXPECT_EQ(doc, "<b>0x01,0xab</b>");
  NodePtr root = Parse(doc);
  uint8_t out[4] = {};
  EXPECT_EQ(root->FirstChild()->ParseHexBytes(out, 4), 2u);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[1], 171);
  EXPECT_EQ(root->FirstChild()->ParseHexBytes(out, 1), 1u);  // stops at max
  NodePtr odd = Parse("<b>0x0g,0x01</b>");
  EXPECT_EQ(odd->FirstChild()->ParseHexBytes(out, 4), 0u);  // stops at the first non-hex digit

  // Wide texts are UTF-16, files UTF-8.
  const std::u16string wide = u"\u4e2d\u6587 caf\u00e9 \U0001F600";
  std::string narrow;
  X::WideToMultiByte(narrow, wide);
  EXPECT_EQ(narrow, "\xe4\xb8\xad\xe6\x96\x87 caf\xc3\xa9 \xf0\x9f\x98\x80");
  std::u16string back;
  X::MultiByteToWide(back, narrow);
  EXPECT_EQ(back, wide);
  doc.clear();
  EXPECT_TRUE(X::AddWideTextElement(doc, "w", wide));
  X::MultiByteToWide(back = u"", ReadBack(doc));
  EXPECT_EQ(back, wide);
}

TEST(XmlReaderTest, TreeTextsAndNumbers) {
  NodePtr root = Parse("<T><A>  abc  </A><B>\r\n\t 12</B><B>second</B><C/><N>-7x</N></T>");
  const X::CNode* t = root->FindChild("T");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->GetParent(), root.get());
  EXPECT_STREQ(t->FindChild("A")->GetText(), "abc  ");  // leading blanks dropped, trailing kept
  EXPECT_EQ(t->FindChild("B")->GetInt(), 12);          // the first child of the name
  EXPECT_EQ(t->FindChild("N")->GetInt(), -7);          // as atoi reads it
  int32_t i = 0;
  std::vector<std::string> names;
  while (const X::CNode* c = t->NextChild(&i)) names.push_back(c->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B", "B", "C", "N"}));
  EXPECT_EQ(i, 5);

  const struct {
    const char* text;
    int32_t value;
  } numbers[] = {{"", 0}, {"abc", 0}, {" 42", 42}, {"+5", 5}, {"99999999999", INT32_MAX}, {"-99999999999", INT32_MIN}};
  for (const auto& n : numbers) {
    X::CNode node("n", nullptr);
    node.AppendText(n.text);
    EXPECT_EQ(node.GetInt(), n.value) << n.text;
  }

  testing::internal::CaptureStdout();
  EXPECT_EQ(t->FindChild("Missing"), nullptr);
  EXPECT_EQ(t->FindChild("C")->FindChild("X"), nullptr);  // no children: no line
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to find Tag:Missing\r\n");
}

// Nothing after the 16th nested start tag enters the tree, not even later siblings.
TEST(XmlReaderTest, SixteenLevelsAtMost) {
  std::string doc;
  for (int i = 1; i <= 17; ++i) doc += "<L" + std::to_string(i) + ">";
  for (int i = 17; i >= 1; --i) doc += "</L" + std::to_string(i) + ">";
  doc = "<R>" + doc + "<After/></R>";
  NodePtr root = Parse(doc);
  const X::CNode* n = root->FindChild("R");
  int depth = 0;
  while (n != nullptr && n->FirstChild() != nullptr) {
    n = n->FirstChild();
    ++depth;
  }
  EXPECT_EQ(depth, 15);  // R and L1 to L15: 16 elements
  EXPECT_EQ(n->GetName(), "L15");
  EXPECT_EQ(root->FindChild("R")->ChildCount(), 1u);
}

// A malformed file keeps what was read before the error; a document cut short at a multiple of
// 512 bytes is reported too, since the parser always gets its final call.
TEST(XmlReaderTest, ErrorsKeepWhatWasRead) {
  sptest::ProviderEnv env;
  const std::string path = env.root() + "/doc.xml";
  const auto load = [&](const std::string& text, std::string* out) {
    std::ofstream(path, std::ios::binary) << text;
    testing::internal::CaptureStdout();
    NodePtr root(X::LoadFile(path.c_str()));
    *out = testing::internal::GetCapturedStdout();
    return root;
  };
  std::string printed;
  NodePtr root = load("<T><A>1</A><B>2</B><<bad", &printed);
  EXPECT_EQ(printed.rfind("Failed to parse the XML:", 0), 0u) << printed;
  EXPECT_EQ(printed.substr(printed.size() - 2), "\r\n");
  ASSERT_NE(root->FindChild("T"), nullptr);
  EXPECT_EQ(root->FindChild("T")->FindChild("B")->GetInt(), 2);

  std::string cut = "<T><A>";
  cut += std::string(1024 - cut.size() - 4, 'x') + "</A>";  // 1024 bytes, </T> missing
  ASSERT_EQ(cut.size(), 1024u);
  root = load(cut, &printed);
  EXPECT_NE(printed.find("Failed to parse the XML:"), std::string::npos);
  EXPECT_EQ(root->FindChild("T")->FindChild("A")->GetText(), std::string(1024 - 10, 'x'));

  root = load("<T><A>1</A></T>", &printed);
  EXPECT_EQ(printed, "");
  // A file larger than the limit is not read at all.
  std::string big = "<T><A>";
  big += std::string(X::kMaxFileBytes, 'x') + "</A></T>";
  root = load(big, &printed);
  EXPECT_EQ(root->ChildCount(), 0u);
  EXPECT_NE(printed.find("is larger than 4194304 bytes: not read"), std::string::npos) << printed.substr(0, 200);
  root.reset(X::LoadFile((env.root() + "/none.xml").c_str()));  // a missing file: an empty root
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->ChildCount(), 0u);
}
