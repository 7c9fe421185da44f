// Outside bytes as the provider's XML files and table blobs. The first byte chooses the road:
//   0: the bytes as an XML document: the tree is walked, and as every table file, the board's
//      properties and the caller-ID file they are read by their loaders;
//   1: the bytes as the extension-channel, IP restriction and PSTN trunk blobs and as the address
//      range blob, with the length the server would give: each is taken or refused whole, and a
//      taken table writes a file that reads back;
//   2: the bytes as a text value: the written element always parses and reads back as written.
// Nothing is read past the input, and a written file always parses.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "spcounts.h"
#include "spiprange.h"
#include "sppaths.h"
#include "sptables.h"
#include "xmlutil.h"

namespace {

void CheckAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define CHECK(x) CheckAt((x), __LINE__)

using X = CXMLUtility;

// A private data root and settings store for the process, made once.
void Prepare() {
  static bool done = false;
  if (done) return;
  done = true;
  ::setenv("VX_DATA_ROOT", FuzzScratchDir("xmltables").c_str(), 1);
  ::setenv("VX_REGISTRY_DIR", FuzzScratchDir("xmltables-reg").c_str(), 1);
  SpCreateFolders();
  SpCounts().ext = 4;
  SpCounts().trunk = 2;
  SpCounts().pstn = 3;
}

size_t Walk(const X::CNode* node, int depth) {
  CHECK(depth <= X::kMaxDepth);
  size_t n = 1;
  int32_t i = 0;
  (void)node->GetInt();
  while (const X::CNode* child = node->NextChild(&i)) {
    CHECK(child->GetParent() == node);
    n += Walk(child, depth + 1);
  }
  return n;
}

// A file written by a table parses without an error.
void CheckWritten(const char* windowsPath) {
  const std::string path = SpPath(windowsPath);
  std::ifstream in(path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::unique_ptr<X::CNode> root(new X::CNode());
  X::CParser parser(root.get());
  CHECK(text.empty() || parser.Parse(text.data(), static_cast<int32_t>(text.size()), 1) == 0);
}

// Saves the PSTN trunk table and checks the file written, unless the table holds what it held at
// the last save, whose file was checked then: sealing its passwords again (several looks at the
// settings store for each) would cost most of an input's time.
void SavePstnTrunks() {
  static std::vector<uint8_t> saved;
  std::vector<uint8_t> now(static_cast<size_t>(SipPstnTrkTbl().GetBlobSize()));
  CHECK(SipPstnTrkTbl().ToBlob(now.data(), static_cast<uint32_t>(now.size())) == 0);
  if (now == saved) return;
  SipPstnTrkTbl().Save();
  CheckWritten(kSipPstnTrkTblPath);
  saved.swap(now);
}

void AsDocument(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<X::CNode> root(X::LoadText(text));
  Walk(root.get(), 0);
  for (const char* file : {kSipIPRestrictionPath, kSipPstnTrkTblPath, kOCIDPath}) {
    std::ofstream(SpPath(file), std::ios::binary | std::ios::trunc) << text;
  }
  SipIPRestrictionTbl().Load();
  SipPstnTrkTbl().Load();
  CHECK(SipPstnTrkTbl().Count() == 3);
  OCIDTbl().Load();
  std::string number = "2001";
  OCIDTbl().Substitute(number);
  SavePstnTrunks();
}

void AsBlobs(const uint8_t* data, size_t size) {
  const auto length = static_cast<uint32_t>(size);
  std::vector<uint8_t> copy(data, data + size);  // exactly the input: reading past it is caught
  std::vector<int32_t> changes;
  if (SipExtChanTbl().FromBlob(copy.data(), length, changes) != kSpTableRefused) {
    std::vector<uint8_t> out(static_cast<size_t>(SipExtChanTbl().GetBlobSize()));
    CHECK(SipExtChanTbl().ToBlob(out.data(), static_cast<uint32_t>(out.size())) == 0);
    SipExtChanTbl().Save();
    CheckWritten(kSipExtChanTblPath);
    SipExtChanTbl().DumpTbl();
  }
  if (SipIPRestrictionTbl().FromBlob(copy.data(), length) != kSpTableRefused) {
    SipIPRestrictionTbl().Save();
    CheckWritten(kSipIPRestrictionPath);
  }
  if (SipPstnTrkTbl().FromBlob(copy.data(), length, changes) != kSpTableRefused) {
    SipPstnTrkTbl().Normalize();
    CHECK(SipPstnTrkTbl().Count() == 3);
    SavePstnTrunks();
  }
  CIPRangeCfgTbl ranges;
  if (ranges.Set(copy.data(), length) == 0) {
    ranges.IsLocalPeer(0x0100000A);
    ranges.HasKind2Range();
  }
}

void AsValue(const uint8_t* data, size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  std::string doc;
  const bool whole = X::AddTextElement(doc, "v", value.c_str());
  std::unique_ptr<X::CNode> root(new X::CNode());
  X::CParser parser(root.get());
  CHECK(parser.Parse(doc.data(), static_cast<int32_t>(doc.size()), 1) == 0);
  const X::CNode* v = root->FirstChild();
  CHECK(v != nullptr);
  // Read back: the value as written, but for the leading blanks of each piece expat hands over.
  if (whole && value.find_first_of("\r\n\t ") == std::string::npos) CHECK(value == v->GetText());
}

// Standard output goes nowhere for its lifetime: the parser writes a line there for every text it
// refuses, which is most inputs.
class QuietStdout {
 public:
  QuietStdout() {
    static const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    static const int original = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    original_ = original;
    std::fflush(stdout);
    if (nowhere >= 0 && original_ >= 0) ::dup2(nowhere, 1);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    if (original_ >= 0) ::dup2(original_, 1);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int original_ = -1;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Prepare();
  const QuietStdout quiet;
  switch (data[0] % 3) {
    case 0: AsDocument(data + 1, size - 1); break;
    case 1: AsBlobs(data + 1, size - 1); break;
    default: AsValue(data + 1, size - 1); break;
  }
  return 0;
}
