// A sequence addressed by position in which inserting, removing and reading at any position each
// take O(log n): a treap (a binary tree, balanced by random priorities, whose in-order walk is
// the sequence) with the size of every subtree. A list control keeps its items in one, so that
// filling it with n sorted inserts costs O(n log n) whatever order the items come in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace platform::ui {

template <class T>
class RankedList {
 public:
  RankedList() { clear(); }

  size_t size() const { return nodes_[root_].size; }
  bool empty() const { return size() == 0; }

  // `index` must be below size().
  T& operator[](size_t index) { return nodes_[Find(index)].value; }
  const T& operator[](size_t index) const { return nodes_[Find(index)].value; }

  // Before the element at `index` (at the end for size()).
  void insert(size_t index, T value) {
    const uint32_t n = NewNode(std::move(value));
    uint32_t left = 0, right = 0;
    Split(root_, index, left, right);
    root_ = Merge(Merge(left, n), right);
  }

  void erase(size_t index) {
    uint32_t left = 0, middle = 0, right = 0;
    Split(root_, index, left, right);
    Split(right, 1, middle, right);
    root_ = Merge(left, right);
    if (middle != 0) {
      nodes_[middle].value = T{};
      free_.push_back(middle);
    }
  }

  void clear() {
    nodes_.clear();
    nodes_.emplace_back();  // node 0: the empty tree, of size 0
    free_.clear();
    root_ = 0;
  }

  // For a `pred` that holds for a first part of the sequence and not after it: the length of
  // that part (as std::partition_point would give).
  template <class Pred>
  size_t partition_point(Pred&& pred) const {
    size_t count = 0;
    for (uint32_t t = root_; t != 0;) {
      const Node& n = nodes_[t];
      if (pred(n.value)) {
        count += nodes_[n.left].size + 1;
        t = n.right;
      } else {
        t = n.left;
      }
    }
    return count;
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
  struct Node {
    T value{};
    uint32_t left = 0, right = 0;
    uint32_t size = 0;
    uint32_t priority = 0;
  };

  uint32_t NewNode(T value) {
    uint32_t n;
    if (!free_.empty()) {
      n = free_.back();
      free_.pop_back();
    } else {
      n = static_cast<uint32_t>(nodes_.size());
      nodes_.emplace_back();
    }
    Node& node = nodes_[n];
    node.value = std::move(value);
    node.left = node.right = 0;
    node.size = 1;
    // xorshift32: the same list shape for the same inserts, balanced whatever their order.
    seed_ ^= seed_ << 13;
    seed_ ^= seed_ >> 17;
    seed_ ^= seed_ << 5;
    node.priority = seed_;
    return n;
  }

  void Update(uint32_t t) { nodes_[t].size = nodes_[nodes_[t].left].size + nodes_[nodes_[t].right].size + 1; }

  // The first `count` elements of `t` to `left`, the rest to `right`.
  void Split(uint32_t t, size_t count, uint32_t& left, uint32_t& right) {
    if (t == 0) {
      left = right = 0;
      return;
    }
    const size_t before = nodes_[nodes_[t].left].size;
    if (before < count) {
      uint32_t rest = 0;
      Split(nodes_[t].right, count - before - 1, rest, right);
      nodes_[t].right = rest;
      left = t;
    } else {
      uint32_t first = 0;
      Split(nodes_[t].left, count, left, first);
      nodes_[t].left = first;
      right = t;
    }
    Update(t);
  }

  // `a` then `b` as one tree.
  uint32_t Merge(uint32_t a, uint32_t b) {
    if (a == 0 || b == 0) return a != 0 ? a : b;
    if (nodes_[a].priority > nodes_[b].priority) {
      const uint32_t right = Merge(nodes_[a].right, b);
      nodes_[a].right = right;
      Update(a);
      return a;
    }
    const uint32_t left = Merge(a, nodes_[b].left);
    nodes_[b].left = left;
    Update(b);
    return b;
  }

  uint32_t Find(size_t index) const {
    uint32_t t = root_;
    for (;;) {
      const size_t before = nodes_[nodes_[t].left].size;
      if (index < before) {
        t = nodes_[t].left;
      } else if (index == before) {
        return t;
      } else {
        index -= before + 1;
        t = nodes_[t].right;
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
        t = self.nodes_[t].left;
        continue;
      }
      t = path.back();
      path.pop_back();
      if (!fn(index++, self.nodes_[t].value)) return;
      t = self.nodes_[t].right;
    }
  }

  std::vector<Node> nodes_;
  std::vector<uint32_t> free_;
  uint32_t root_ = 0;
  uint32_t seed_ = 0x9E3779B9u;
};

}  // namespace platform::ui
