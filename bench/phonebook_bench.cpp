// Reading a whole phone book into the static cursor, as the dial dialog does each time it opens:
// books of 1 000, 10 000 and 100 000 entries (name, BIGINT number, note) from an SQLite file.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/db/db.h"

namespace {

std::string MakeBook(int64_t rows) {
  std::string path = "/tmp/vx-phonebook-bench-" + std::to_string(getpid()) + "-" + std::to_string(rows) + ".db";
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  const std::string script =
      "CREATE TABLE book(name TEXT, tel BIGINT, note TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(rows) + ") INSERT INTO book SELECT '联系人' || i, 13800000000 + i, '说明 ' || i FROM n;";
  sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

void ReadWholeBook(benchmark::State& state) {
  const std::string path = MakeBook(state.range(0));
  auto conn = platform::db::MakeConnection();
  if (!conn->Open("sqlite:" + path)) state.SkipWithError("open failed");
  for (auto _ : state) {
    auto rs = conn->Execute("SELECT name, note, tel FROM book");
    benchmark::DoNotOptimize(rs);
    if (rs == nullptr || rs->RecordCount() != static_cast<size_t>(state.range(0))) state.SkipWithError("short read");
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  conn->Close();
  std::remove(path.c_str());
}
BENCHMARK(ReadWholeBook)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
