// Filling the dial dialog's phone-book list: a book of 2 000, 8 000, 20 000 and 100 000 entries
// (the most rows a query returns) read from an SQLite file, each row inserted into a sorted report
// list view with its other columns set, as the dialog does when it opens. The names come in no
// particular order, so each insert lands anywhere in the list; the second argument gives them in
// the list's order (each lands last) or against it (each lands first) instead, or in the order a
// page would choose against a list whose priorities came from a fixed seed (0x9E3779B9, as they
// once did): each row lands where that list's tree would grow into a path. The counter query_ms
// is the part of a fill the query took.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fixed_seed_rows.h"
#include "platform/db/db.h"
#include "platform/ui/controls.h"
#include "platform/ui/message_loop.h"
#include "platform/ui/window.h"

namespace {

namespace ui = platform::ui;

enum Order { kScattered, kAscending, kDescending, kAgainstFixedSeed };

std::string MakeBook(int64_t rows, int64_t order) {
  std::string path = "/tmp/vx-dial-bench-" + std::to_string(getpid()) + "-" + std::to_string(rows) + "-" +
                     std::to_string(order) + ".db";
  std::remove(path.c_str());
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  if (order == kAgainstFixedSeed) {
    sqlite3_exec(db, "CREATE TABLE book(name TEXT, tel BIGINT, note TEXT); BEGIN;", nullptr, nullptr,
                 nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(
        db, "INSERT INTO book VALUES('联系人' || printf('%06d', ?1), 13800000000 + ?2, '说明 ' || ?2)", -1,
        &insert, nullptr);
    const std::vector<size_t> position = vxtest::FixedSeedAdverseOrder(static_cast<size_t>(rows));
    for (size_t i = 0; i < position.size(); ++i) {
      sqlite3_bind_int64(insert, 1, static_cast<int64_t>(position[i]));
      sqlite3_bind_int64(insert, 2, static_cast<int64_t>(i) + 1);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return path;
  }
  const std::string n = std::to_string(rows);
  const std::string name = order == kAscending    ? "printf('%06d', i)"
                           : order == kDescending ? "printf('%06d', " + n + " - i)"
                                                  : "((i * 7919) % " + n + ")";
  const std::string script =
      "CREATE TABLE book(name TEXT, tel BIGINT, note TEXT);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      n + ") INSERT INTO book SELECT '联系人' || " + name + ", 13800000000 + i, '说明 ' || i FROM n;";
  sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return path;
}

void FillDialList(benchmark::State& state) {
  const std::string path = MakeBook(state.range(0), state.range(1));
  ui::MessageLoop loop;
  ui::Window parent;
  ui::WindowSpec spec;
  spec.className = "Parent";
  spec.style = ui::WS_POPUP;
  spec.rect = {0, 0, 500, 400};
  if (!parent.Create(nullptr, spec)) state.SkipWithError("no parent window");
  auto conn = platform::db::MakeConnection();
  if (!conn->Open("sqlite:" + path)) state.SkipWithError("open failed");
  int id = 100;
  double queryMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto rs = conn->Execute("SELECT name, tel, note FROM book");
    queryMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (rs == nullptr) {
      state.SkipWithError("query failed");
      break;
    }
    auto list = std::make_unique<ui::ListView>();
    ui::WindowSpec ls;
    ls.style = ui::WS_CHILD | ui::LVS_REPORT | ui::LVS_SINGLESEL | ui::LVS_SORTASCENDING;
    ls.rect = {0, 0, 400, 300};
    ls.id = id++;
    list->Create(&parent, ls);
    list->InsertColumn(0, "姓名", ui::LVCFMT_LEFT, 120);
    list->InsertColumn(1, "电话", ui::LVCFMT_LEFT, 120);
    list->InsertColumn(2, "说明", ui::LVCFMT_LEFT, 120);
    for (; !rs->Eof(); rs->MoveNext()) {
      const int32_t at = list->InsertItem(0, rs->Collect(0).text);
      list->SetItemText(at, 1, std::to_string(rs->Collect(1).integer));
      list->SetItemText(at, 2, rs->Collect(2).text);
    }
    if (list->ItemCount() != state.range(0)) state.SkipWithError("short fill");
    list->Destroy();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // Of each fill, the time the query took (the rest is the list's).
  state.counters["query_ms"] = queryMs / static_cast<double>(state.iterations());
  conn->Close();
  std::remove(path.c_str());
}
BENCHMARK(FillDialList)
    ->ArgNames({"rows", "order"})
    ->Args({2000, kScattered})
    ->Args({8000, kScattered})
    ->Args({20000, kScattered})
    ->Args({100000, kScattered})
    ->Args({100000, kAscending})
    ->Args({100000, kDescending})
    ->Args({100000, kAgainstFixedSeed})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
