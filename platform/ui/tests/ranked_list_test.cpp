// The ranked list against a plain vector doing the same: inserts, removals and reads at any
// place, the partition point a sorted insert looks for, the walk in order; and what a fill costs
// in element moves, which a vector pays for every element behind the insert.
#include "platform/ui/ranked_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fixed_seed_rows.h"

namespace platform::ui {
namespace {

TEST(RankedList, DoesWhatAVectorDoes) {
  RankedList<std::string> list;
  std::vector<std::string> model;
  std::mt19937 random(11);
  for (int step = 0; step < 20000; ++step) {
    const unsigned what = random() % 10;
    if (what < 6 || model.empty()) {
      const size_t at = random() % (model.size() + 1);
      const std::string value = std::to_string(step);
      list.insert(at, value);
      model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), value);
    } else if (what < 9) {
      const size_t at = random() % model.size();
      list.erase(at);
      model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      const size_t at = random() % model.size();
      list[at] += "x";
      model[at] += "x";
    }
    ASSERT_EQ(list.size(), model.size());
    if (!model.empty()) {
      const size_t at = random() % model.size();
      ASSERT_EQ(list[at], model[at]) << step;
    }
  }
  std::vector<std::string> walked;
  list.for_each([&](size_t i, const std::string& s) {
    EXPECT_EQ(i, walked.size());
    walked.push_back(s);
    return true;
  });
  EXPECT_EQ(walked, model);
  size_t visited = 0;
  list.for_each([&](size_t, std::string&) { return ++visited < 3; });
  EXPECT_EQ(visited, 3u);
  list.clear();
  EXPECT_TRUE(list.empty());
  list.insert(0, "again");
  EXPECT_EQ(list[0], "again");
}

// Sorted inserts at the partition point keep the order a stable sort gives, whatever order the
// values come in.
TEST(RankedList, SortedInsertsMatchAStableSort) {
  struct Entry {
    int key = 0;
    int arrival = 0;
  };
  const int n = 5000;
  std::vector<std::vector<int>> orders(3);
  for (int i = 0; i < n; ++i) {
    orders[0].push_back(i % 97);  // many equal keys
    orders[1].push_back(n - i);   // each new one first
    orders[2].push_back(i);       // each new one last
  }
  for (const std::vector<int>& keys : orders) {
    RankedList<Entry> list;
    std::vector<Entry> model;
    for (int i = 0; i < n; ++i) {
      const Entry e{keys[static_cast<size_t>(i)], i};
      const size_t at = list.partition_point([&](const Entry& x) { return x.key <= e.key; });
      list.insert(at, e);
      model.push_back(e);
    }
    std::stable_sort(model.begin(), model.end(),
                     [](const Entry& a, const Entry& b) { return a.key < b.key; });
    for (size_t i = 0; i < model.size(); ++i) {
      ASSERT_EQ(list[i].arrival, model[i].arrival) << i;
    }
  }
}

// Rows ordered against a list whose priorities are known in advance (the fixed seed they once
// came from) make that list's tree a path and its fill cost n^2 / 2 steps. Each list draws from a
// seed of its own, so these rows come out as balanced as any others.
TEST(RankedList, RowsOrderedAgainstAKnownSeedStillGiveABalancedTree) {
  const size_t n = 5000;
  const std::vector<size_t> position = vxtest::FixedSeedAdverseOrder(n);
  for (int list = 0; list < 3; ++list) {
    RankedList<size_t> rows;
    for (const size_t key : position)
      rows.insert(rows.partition_point([&](size_t k) { return k < key; }), key);
    EXPECT_LE(rows.height(), 60u) << "list " << list << " of " << n << " rows";
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(rows[i], i);
  }
}

// An element that counts how often it is moved or copied.
struct Counted {
  static inline size_t moves = 0;
  int value = 0;
  Counted() = default;
  explicit Counted(int v) : value(v) {}
  Counted(const Counted& o) : value(o.value) { ++moves; }
  Counted(Counted&& o) noexcept : value(o.value) { ++moves; }
  Counted& operator=(const Counted& o) {
    value = o.value;
    ++moves;
    return *this;
  }
  Counted& operator=(Counted&& o) noexcept {
    value = o.value;
    ++moves;
    return *this;
  }
};

// Each insert at the front leaves the elements already in place: the moves grow with the count,
// not with its square (a vector makes 5 * 10^9 of them for these 100 000).
TEST(RankedList, AFillAtTheFrontMovesEachElementAFewTimes) {
  const size_t n = 100000;
  RankedList<Counted> list;
  Counted::moves = 0;
  for (size_t i = 0; i < n; ++i) list.insert(0, Counted(static_cast<int>(i)));
  EXPECT_LE(Counted::moves, 6 * n);
  EXPECT_EQ(list[0].value, static_cast<int>(n - 1));
  EXPECT_EQ(list[n - 1].value, 0);
}

}  // namespace
}  // namespace platform::ui
