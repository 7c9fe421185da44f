// Connection strings and SQL as a hosting page gives them to the phone-book database: the text is
// parsed as a connection string, opened (only the fixture book can open) and run as a query on
// the fixture book. Whatever it is, the book keeps its rows and no file appears beside it.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "fuzz_must.h"
#include "platform/db/db.h"

namespace {

struct Book {
  std::string dir;
  std::string path;
  Book() {
    std::string pattern = "/tmp/vx-dbquery-fuzz.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    path = dir + "/book.db";
    sqlite3* h = nullptr;
    if (sqlite3_open(path.c_str(), &h) != SQLITE_OK ||
        sqlite3_exec(h, "CREATE TABLE t(a INTEGER, b TEXT); INSERT INTO t VALUES(1,'x'),(2,'y'),(3,NULL);",
                     nullptr, nullptr, nullptr) != SQLITE_OK)
      std::abort();
    sqlite3_close(h);
  }
  ~Book() { std::filesystem::remove_all(dir); }
};

size_t Files(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace db = platform::db;
  static Book book;
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : db::ParseConnectionString(text)) Must(!key.empty() && key.size() <= size);
  db::DbPolicy policy;
  policy.sqliteFolder = book.dir;
  policy.busyTimeoutMs = 0;
  // Well inside the fuzzer's 10 s limit for one input, and a result that stays small.
  policy.statementTimeoutMs = 2000;
  policy.maxRows = 10000;
  auto conn = db::MakeConnection(policy);
  // Opened as given unless it could name a server (which would make each run wait on the network).
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("postgres") == std::string::npos) conn->Open(text);
  Must(conn->Open("sqlite:book.db"));
  conn->Execute(text);
  auto rs = conn->Execute("SELECT count(*) FROM t");
  Must(rs != nullptr && rs->Collect(0).integer == 3);
  Must(Files(book.dir) == 1);
  return 0;
}
