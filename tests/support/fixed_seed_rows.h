// Rows ordered against a ranked list (platform/ui/ranked_list.h) whose priorities come from a
// sequence known in advance: xorshift32 from 0x9E3779B9, where they once came from. The i-th row
// to be inserted gets the sorted position of the i-th priority among them all, highest first, so
// that each insert lands below every row before it and the tree of such a list becomes a path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vxtest {

// The sorted position of each of `rows` rows, in the order they are inserted.
inline std::vector<size_t> FixedSeedAdverseOrder(size_t rows) {
  std::vector<uint32_t> priority(rows);
  uint32_t x = 0x9E3779B9u;
  for (uint32_t& p : priority) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    p = x;
  }
  std::vector<size_t> byPriority(rows);
  for (size_t i = 0; i < rows; ++i) byPriority[i] = i;
  std::sort(byPriority.begin(), byPriority.end(),
            [&](size_t a, size_t b) { return priority[a] > priority[b]; });
  std::vector<size_t> position(rows);
  for (size_t rank = 0; rank < rows; ++rank) position[byPriority[rank]] = rank;
  return position;
}

}  // namespace vxtest
