// A sequence addressed by position in which inserting, removing and reading at any position each
// take O(log n): a treap (a binary tree, balanced by random priorities, whose in-order walk is
// the sequence) with the size of every subtree. A list control keeps its items in one, so that
// filling it with n sorted inserts costs O(n log n) whatever order the items come in: each list
// draws its priorities from a seed of its own, so no order of inserts, however chosen, can line
// them up with the positions and make the tree a path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace platform::ui {

template <class T>
class RankedList {
 public:
  RankedList() = default;

  size_t size() const { return Size(root_); }
  bool empty() const { return root_ == 0; }

  // `index` must be below size(). Changing access remembers the node it found, as an element is
  // often read and written several times in a row.
  T& operator[](size_t index) {
    if (index != lastIndex_) {
      lastNode_ = Find(index);
      lastIndex_ = index;
    }
    return N(lastNode_).value;
  }
  const T& operator[](size_t index) const { return N(Find(index)).value; }

  // Before the element at `index` (at the end for size()).
  void insert(size_t index, T value) {
    const uint32_t n = NewNode(std::move(value));
    const uint32_t priority = N(n).priority;
    // Down the tree while the nodes on the way rank above the new one (each gains it below); there
    // the new node takes the subtree's place, split at the position.
    uint32_t* link = &root_;
    size_t at = index;
    while (*link != 0 && N(*link).priority > priority) {
      Node& t = N(*link);
      ++t.size;
      const size_t before = Size(t.left);
      if (at <= before) {
        link = &t.left;
      } else {
        at -= before + 1;
        link = &t.right;
      }
    }
    uint32_t left = 0, right = 0;
    Split(*link, at, left, right);
    N(n).left = left;
    N(n).right = right;
    Update(n);
    *link = n;
    lastIndex_ = index;
    lastNode_ = n;
  }

  // `index` must be below size().
  void erase(size_t index) {
    uint32_t* link = &root_;
    for (;;) {
      Node& t = N(*link);
      --t.size;
      const size_t before = Size(t.left);
      if (index == before) break;
      if (index < before) {
        link = &t.left;
      } else {
        index -= before + 1;
        link = &t.right;
      }
    }
    const uint32_t gone = *link;
    const uint32_t joined = Merge(N(gone).left, N(gone).right);
    *link = joined;
    N(gone).value = T{};
    free_.push_back(gone);
    lastIndex_ = kNone;
  }

  void clear() {
    blocks_.clear();
    free_.clear();
    used_ = 1;
    root_ = 0;
    lastIndex_ = kNone;
  }

  // For a `pred` that holds for a first part of the sequence and not after it: the length of
  // that part (as std::partition_point would give).
  template <class Pred>
  size_t partition_point(Pred&& pred) const {
    size_t count = 0;
    for (uint32_t t = root_; t != 0;) {
      const Node& n = N(t);
      if (pred(n.value)) {
        count += Size(n.left) + 1;
        t = n.right;
      } else {
        t = n.left;
      }
    }
    return count;
  }

  // The number of nodes on the longest way down from the root (about 3 log2 n).
  size_t height() const {
    size_t most = 0;
    std::vector<std::pair<uint32_t, size_t>> open;
    if (root_ != 0) open.emplace_back(root_, 1);
    while (!open.empty()) {
      const auto [t, depth] = open.back();
      open.pop_back();
      most = depth > most ? depth : most;
      if (N(t).left != 0) open.emplace_back(N(t).left, depth + 1);
      if (N(t).right != 0) open.emplace_back(N(t).right, depth + 1);
    }
    return most;
  }

  // fn(index, element) for every element in order; fn returns false to stop.
  template <class F>
  void for_each(F&& fn) {
    Walk(*this, fn);
  }
  template <class F>
  void for_each(F&& fn) const {
    Walk(*this, fn);
  }

 private:
  // The links first: a walk down the tree reads them and the start of the value.
  struct Node {
    uint32_t left = 0, right = 0;
    uint32_t size = 0;
    uint32_t priority = 0;
    T value{};
  };

  // Nodes live in blocks that never move: growing makes a block, not a copy of all the nodes.
  // Node 0 stands for the empty tree and is never made.
  static constexpr uint32_t kBlockBits = 10;
  static constexpr uint32_t kBlockMask = (1u << kBlockBits) - 1;
  static constexpr size_t kNone = ~size_t{0};

  Node& N(uint32_t i) { return blocks_[i >> kBlockBits][i & kBlockMask]; }
  const Node& N(uint32_t i) const { return blocks_[i >> kBlockBits][i & kBlockMask]; }
  size_t Size(uint32_t t) const { return t != 0 ? N(t).size : 0; }

  uint32_t NewNode(T value) {
    uint32_t n;
    if (!free_.empty()) {
      n = free_.back();
      free_.pop_back();
    } else {
      n = used_++;
      if ((n >> kBlockBits) >= blocks_.size())
        blocks_.push_back(std::make_unique<Node[]>(size_t{1} << kBlockBits));
    }
    Node& node = N(n);
    node.value = std::move(value);
    node.left = node.right = 0;
    node.size = 1;
    // xorshift32 from the list's own seed.
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 17;
    seed_ ^= seed_ << 5;
    node.priority = seed_;
    return n;
  }

  // A seed no one outside the process can know (never 0, where xorshift would stay).
  static uint32_t FreshSeed() {
    std::random_device source;
    uint32_t seed = 0;
    while (seed == 0) seed = static_cast<uint32_t>(source());
    return seed;
  }

  void Update(uint32_t t) { N(t).size = Size(N(t).left) + Size(N(t).right) + 1; }

  // The first `count` elements of `t` to `left`, the rest to `right`.
  void Split(uint32_t t, size_t count, uint32_t& left, uint32_t& right) {
    if (t == 0) {
      left = right = 0;
      return;
    }
    const size_t before = Size(N(t).left);
    if (before < count) {
      uint32_t rest = 0;
      Split(N(t).right, count - before - 1, rest, right);
      N(t).right = rest;
      left = t;
    } else {
      uint32_t first = 0;
      Split(N(t).left, count, left, first);
      N(t).left = first;
      right = t;
    }
    Update(t);
  }

  // `a` then `b` as one tree.
  uint32_t Merge(uint32_t a, uint32_t b) {
    if (a == 0 || b == 0) return a != 0 ? a : b;
    if (N(a).priority > N(b).priority) {
      const uint32_t right = Merge(N(a).right, b);
      N(a).right = right;
      Update(a);
      return a;
    }
    const uint32_t left = Merge(a, N(b).left);
    N(b).left = left;
    Update(b);
    return b;
  }

  uint32_t Find(size_t index) const {
    if (index == lastIndex_) return lastNode_;
    uint32_t t = root_;
    for (;;) {
      const size_t before = Size(N(t).left);
      if (index < before) {
        t = N(t).left;
      } else if (index == before) {
        return t;
      } else {
        index -= before + 1;
        t = N(t).right;
      }
    }
  }

  template <class Self, class F>
  static void Walk(Self& self, F& fn) {
    std::vector<uint32_t> path;
    size_t index = 0;
    for (uint32_t t = self.root_; t != 0 || !path.empty();) {
      if (t != 0) {
        path.push_back(t);
        t = self.N(t).left;
        continue;
      }
      t = path.back();
      path.pop_back();
      if (!fn(index++, self.N(t).value)) return;
      t = self.N(t).right;
    }
  }

  std::vector<std::unique_ptr<Node[]>> blocks_;
  std::vector<uint32_t> free_;
  uint32_t used_ = 1;
  uint32_t root_ = 0;
  uint32_t seed_ = FreshSeed();
  // The node of the element last inserted or reached by changing access.
  size_t lastIndex_ = kNone;
  uint32_t lastNode_ = 0;
};

}  // namespace platform::ui
