#include "SipArena.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "AString.h"

SipArena::~SipArena() {
  while (blocks_ != nullptr) {
    Block* next = blocks_->next;
    std::free(blocks_);
    blocks_ = next;
  }
}

char* SipArena::Room(size_t n) {
  if (n <= left_) return Take(n);
  // A text longer than a block gets one of its own; otherwise a new block, and what is left of
  // the current one stays unused.
  constexpr size_t kUsable = kBlock - sizeof(Block);
  const size_t size = n > kUsable ? n : kUsable;
  void* raw = std::malloc(sizeof(Block) + size);
  if (raw == nullptr) throw std::bad_alloc();
  Block* block = static_cast<Block*>(raw);
  block->next = blocks_;
  blocks_ = block;
  char* p = reinterpret_cast<char*>(block + 1);
  if (size == kUsable) {
    free_ = p + n;
    left_ = size - n;
  }
  return p;
}

void SipArena::Keep(CAString& field, const char* text, size_t n) {
  if (n == 0) {
    field.Empty();
    return;
  }
  if (n > CAString::kMaxLength) {
    field.Assign(text, CAString::kMaxLength + 1);  // refused and reported, as any assignment
    return;
  }
  field.Lend(Copy(text, n), static_cast<uint32_t>(n));
}
