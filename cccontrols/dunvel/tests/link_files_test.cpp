// File transfer both ways, with the base64 of its chunks, and the transfer folder's limits.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <utility>

#include "link_fixture.h"
#include "platform/win/int_text.h"
#include "untBase64.h"

using dunvel::TApp;
using namespace linktest;
namespace fs = std::filesystem;

namespace {

// Deterministic test content: byte i is (i*7 + i/251) & 0xFF, so byte 1 is 7 and byte 37 is 259 &
// 0xFF = 3. The i/251 term shifts the pattern every 251 bytes, so blocks of equal length differ.
std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// Reads the whole file as bytes; a missing file gives an empty string because the stream fails at
// once.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's contents byte for byte; binary mode keeps '\0' and newline bytes as they
// are.
void WriteAll(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Pairs the engine with a server-side file store. stored maps server file names to their bytes,
// and chunks logs every FileData field received, still in base64.
class Files : public EngineTest {
 protected:
  void SetUp() override {
    // The process id keeps parallel runs apart, and removing the folder first means a leftover
    // from an earlier run cannot affect the checks.
    dir = fs::temp_directory_path() / ("linkfiles." + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The server's side: a file started by an empty chunk, then appended to (the answer lost
    // when `loseNextAnswer` is set); reads served in chunks of `chunk` bytes.
    server.On("Link.Link_WriteFile", [this](const TZrForm& r) {
      const std::string data = r.GetValue("FileData");
      chunks.push_back(data);
      // An empty chunk starts the file afresh, so a second upload to the same name replaces the
      // first rather than appending to it.
      if (data.empty()) {
        stored[r.GetValue("FileName")].clear();
      } else {
        stored[r.GetValue("FileName")] += ZrBase64Decode(data);
      }
      // std::exchange reads the flag and clears it, so one setting loses exactly one answer; an
      // empty optional means no reply is sent.
      if (std::exchange(loseNextAnswer, false)) return std::optional<Pairs>();
      return std::optional<Pairs>(Pairs{{"Result", ""}});
    });
    server.On("Link.Link_ReadFile", [this](const TZrForm& r) {
      auto it = stored.find(r.GetValue("FileName"));
      if (it == stored.end()) return std::optional<Pairs>(Pairs{{"Result", "no such file"}});
      // The position is parsed with saturation and 0 as the fallback; a download's start sends -1.
      const int32_t pos = platform::win::ParseInt32Saturating(r.GetValue("FilePosition"), 0);
      // A negative position asks for the size only: no data, and RestDataSize is the whole file.
      if (pos < 0) return std::optional<Pairs>(Pairs{{"Result", ""}, {"RestDataSize", std::to_string(it->second.size())}});
      // Serves at most chunk bytes from pos. With 10000 bytes and chunk 4000, pos 8000 gives 2000
      // bytes and a rest of 0.
      const std::string piece = it->second.substr(pos, chunk);
      const size_t rest = it->second.size() - pos - piece.size();
      return std::optional<Pairs>(
          Pairs{{"Result", ""}, {"FileData", ZrBase64Encode(piece)}, {"RestDataSize", std::to_string(rest)}});
    });
    // The handlers are in place before the connect, so every file request that follows finds one.
    Connect();
  }
  void TearDown() override { fs::remove_all(dir); }

  fs::path dir;
  std::map<std::string, std::string> stored;
  std::vector<std::string> chunks;
  // The size of each read answer; the client's upload chunks are 102400 bytes regardless of this
  // value.
  size_t chunk = 4000;
  bool loseNextAnswer = false;
};

}  // namespace

// Start sends an empty opening chunk and returns the file size; each rest call sends up to 102400
// bytes and returns what is left. For 102401 bytes: start gives 102401, then 1, then 0, and a
// further call returns 0 again without sending a chunk.
TEST_F(Files, UploadsInChunksOf102400Bytes) {
  struct Row {
    size_t size;
    std::vector<int32_t> rests;  // what each call returns: the start, then every rest call
    // Decoded size of each chunk in order, the empty opening chunk first.
    std::vector<size_t> chunkSizes;
  };
  const Row rows[] = {
      {0, {0, 0}, {0}},
      {102400, {102400, 0, 0}, {0, 102400}},
      {102401, {102401, 1, 0, 0}, {0, 102400, 1}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.size);
    const std::string content = Bytes(row.size);
    WriteAll(dir / "up.bin", content);
    // Cleared per row, so the sizes describe this upload only.
    chunks.clear();
    std::vector<int32_t> rests = {app->Link_StartUploadFile((dir / "up.bin").string(), "srv.bin")};
    while (rests.size() < row.rests.size()) rests.push_back(app->Link_UploadFileRest());
    EXPECT_EQ(rests, row.rests);
    std::vector<size_t> sizes;
    for (const auto& c : chunks) sizes.push_back(ZrBase64Decode(c).size());
    EXPECT_EQ(sizes, row.chunkSizes);
    // The server's copy must equal the local file byte for byte.
    EXPECT_TRUE(stored["srv.bin"] == content);
  }
  // A missing file and a folder are both refused with -1 before any request goes out, so the
  // request count is unchanged.
  const size_t sent = server.Requests().size();
  EXPECT_EQ(app->Link_StartUploadFile((dir / "missing.bin").string(), "x"), -1);
  EXPECT_EQ(app->Link_StartUploadFile(dir.string(), "x"), -1);  // a folder
  EXPECT_EQ(server.Requests().size(), sent);
}

// A request of an upload whose answer did not come (the start's or a chunk's) may or may not
// have been carried out: the upload is not continued, even after a new connect, and sends
// nothing until a new start, which writes the server's file afresh.
TEST_F(Files, AnUploadWithoutAnAnswerGoesOnOnlyFromANewStart) {
  // 150000 bytes make one full chunk of 102400 and a second of 47600.
  const std::string content = Bytes(150000);
  WriteAll(dir / "up.bin", content);
  const std::string up = (dir / "up.bin").string();
  for (const bool atStart : {true, false}) {
    SCOPED_TRACE(atStart ? "the start's answer lost" : "the first chunk's answer lost");
    stored.clear();
    // The first pass loses the opening chunk's answer; the second loses the first data chunk's
    // answer.
    loseNextAnswer = atStart;
    const int32_t started = app->Link_StartUploadFile(up, "srv.bin");
    if (atStart) {
      EXPECT_EQ(started, -1);
    } else {
      ASSERT_EQ(started, 150000);
      loseNextAnswer = true;
      EXPECT_EQ(app->Link_UploadFileRest(), -1);
    }
    // A missing answer closes the link, and without a link a rest call returns -1 at once.
    EXPECT_EQ(app->Link_GetState(), 0);
    EXPECT_EQ(app->Link_UploadFileRest(), -1);  // not connected
    // Snapshot of whatever the unanswered request left on the server, to show that nothing later
    // writes to it.
    const std::string onServer = stored["srv.bin"];
    // Reconnecting does not revive the upload: both rest calls return -1 and send nothing.
    Connect();
    const size_t sent = server.Requests().size();
    EXPECT_EQ(app->Link_UploadFileRest(), -1);
    EXPECT_EQ(app->Link_UploadFileRest(), -1);
    EXPECT_EQ(server.Requests().size(), sent);
    EXPECT_TRUE(stored["srv.bin"] == onServer);
    // A fresh start empties the server's file and goes on normally: 150000, then 47600, then 0.
    ASSERT_EQ(app->Link_StartUploadFile(up, "srv.bin"), 150000);
    EXPECT_EQ(app->Link_UploadFileRest(), 150000 - 102400);
    EXPECT_EQ(app->Link_UploadFileRest(), 0);
    EXPECT_TRUE(stored["srv.bin"] == content);
  }
}

// Starting a download asks for the size with position -1. It creates the missing folders a and b
// and an empty local file, and returns the size before any data is read.
TEST_F(Files, DownloadsWhatTheServerOffersIntoMissingFolders) {
  stored["srv.bin"] = Bytes(10000);
  const fs::path local = dir / "a" / "b" / "down.bin";
  EXPECT_EQ(app->Link_StartDownloadFile(local.string(), "srv.bin"), 10000);
  EXPECT_EQ(LastRequest(),
            (Pairs{{"MessageName", "Link.Link_ReadFile"}, {"FileName", "srv.bin"}, {"FilePosition", "-1"}}));
  EXPECT_TRUE(fs::exists(local));
  EXPECT_EQ(fs::file_size(local), 0u);
  std::vector<int32_t> rests;
  // r starts at 1 so the loop runs at least once; it stops at the first return that is 0 or
  // negative. With 4000-byte answers the rests are 6000, 2000, 0.
  for (int32_t r = 1; r > 0;) rests.push_back(r = app->Link_DownloadFileRest());
  EXPECT_EQ(rests, (std::vector<int32_t>{6000, 2000, 0}));
  // The third pair is the position: the last read asked from byte 8000.
  EXPECT_EQ(LastRequest()[2], (std::pair<std::string, std::string>{"FilePosition", "8000"}));
  EXPECT_EQ(ReadAll(local), stored["srv.bin"]);
  // A finished download keeps returning 0.
  EXPECT_EQ(app->Link_DownloadFileRest(), 0);

  // A refusal, and a remaining size that is not a number.
  EXPECT_EQ(app->Link_StartDownloadFile(local.string(), "nothing"), -1);
  server.On("Link.Link_ReadFile",
            [](const TZrForm&) { return std::optional<Pairs>(Pairs{{"Result", ""}, {"RestDataSize", "lots"}}); });
  // A remaining size that is not a number reads as 0, both at the start and for the rest.
  EXPECT_EQ(app->Link_StartDownloadFile(local.string(), "srv.bin"), 0);
  EXPECT_EQ(app->Link_DownloadFileRest(), 0);
}

// With a transfer folder set, local names are taken relative to it. A name that is absolute,
// climbs with "..", or passes through a symbolic link (even one pointing inside) makes both start
// calls throw, and nothing is sent.
TEST_F(Files, TheTransferFolderKeepsLocalNamesInside) {
  fs::create_directories(dir / "box" / "in");
  fs::create_directories(dir / "outside");
  fs::create_symlink(dir / "outside", dir / "box" / "link");
  WriteAll(dir / "outside" / "secret", "secret");
  WriteAll(dir / "box" / "in" / "mine", "mine");
  fs::create_symlink(dir / "box" / "in" / "mine", dir / "box" / "in" / "alias");  // a link, if inward
  fs::create_symlink(dir / "box" / "in", dir / "box" / "inner");
  stored["srv.bin"] = "data";
  app->SetTransferFolder((dir / "box").string());
  const char* hostile[] = {"../outside/secret", "in/../../outside/secret", "/etc/passwd", "c:\\windows\\x",
                           "\\x",             "link/secret",             "in\\..\\..\\x", "..",
                           "in/alias",          "inner/mine",              "link/new/x"};
  const size_t before = server.Requests().size();
  for (const char* name : hostile) {
    SCOPED_TRACE(name);
    EXPECT_THROW(app->Link_StartUploadFile(name, "x"), dunvel::ELinkError);
    EXPECT_THROW(app->Link_StartDownloadFile(name, "srv.bin"), dunvel::ELinkError);
  }
  // An empty name does not throw; it returns -1, like a missing file.
  EXPECT_EQ(app->Link_StartUploadFile("", "x"), -1);
  EXPECT_EQ(server.Requests().size(), before);
  // None of the refused names may have created a file or folder.
  EXPECT_FALSE(fs::exists(dir / "x"));
  EXPECT_FALSE(fs::exists(dir / "outside" / "new"));
  EXPECT_EQ(ReadAll(dir / "box" / "in" / "mine"), "mine");

  // Backslashes separate folders here too, and the missing folder in/new is made inside the
  // transfer folder. The 4 is the size of "data".
  EXPECT_EQ(app->Link_StartDownloadFile("in\\new\\d.bin", "srv.bin"), 4);
  EXPECT_EQ(app->Link_DownloadFileRest(), 0);
  EXPECT_EQ(ReadAll(dir / "box" / "in" / "new" / "d.bin"), "data");
  // The upload starts from the downloaded file before that file's folder is swapped for a link.
  EXPECT_EQ(app->Link_StartUploadFile("in/new/d.bin", "back.bin"), 4);
  // A link put in place after the start is not followed either.
  fs::rename(dir / "box" / "in" / "new", dir / "box" / "in" / "old");
  fs::create_directories(dir / "outside" / "new");
  WriteAll(dir / "outside" / "new" / "d.bin", "SECRET");
  fs::create_symlink(dir / "outside" / "new", dir / "box" / "in" / "new");
  // The rest call reaches the file through a path that now leads out of the folder, and throws
  // instead of reading "SECRET".
  EXPECT_THROW(app->Link_UploadFileRest(), dunvel::ELinkError);
  // A folder the download needs is made, the transfer folder itself included.
  app->SetTransferFolder((dir / "made").string());
  // The folder "made" does not exist yet; the download creates it, and a below it.
  EXPECT_EQ(app->Link_StartDownloadFile("a/b.bin", "srv.bin"), 4);
  EXPECT_EQ(app->Link_DownloadFileRest(), 0);
  EXPECT_EQ(ReadAll(dir / "made" / "a" / "b.bin"), "data");
}

// A second name, in the folder, of a file outside it is neither read nor written.
TEST_F(Files, AHardLinkInTheTransferFolderIsNeitherReadNorWritten) {
  fs::create_directories(dir / "box");
  fs::create_directories(dir / "outside");
  WriteAll(dir / "outside" / "secret", "secret");
  fs::create_hard_link(dir / "outside" / "secret", dir / "box" / "twin");
  stored["srv.bin"] = "data";
  app->SetTransferFolder((dir / "box").string());
  // The twin shares its contents with the outside file, so both directions throw.
  EXPECT_THROW(app->Link_StartUploadFile("twin", "up.bin"), dunvel::ELinkError);
  EXPECT_THROW(app->Link_StartDownloadFile("twin", "srv.bin"), dunvel::ELinkError);
  // Nothing was uploaded, and the outside file kept its contents.
  EXPECT_EQ(stored.count("up.bin"), 0u);
  EXPECT_EQ(ReadAll(dir / "outside" / "secret"), "secret");
}
