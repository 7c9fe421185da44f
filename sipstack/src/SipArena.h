// The texts a received message keeps, in blocks freed all at once with the message. Nothing is
// freed one by one. Blocks are small enough for the allocator's per-thread caches.
#pragma once

#include <cstddef>
#include <cstring>

class CAString;

class SipArena {
 public:
  SipArena() = default;
  ~SipArena();
  SipArena(const SipArena&) = delete;
  SipArena& operator=(const SipArena&) = delete;

  // A copy of the `n` bytes at `text` with a terminator after them; it stays until the arena
  // goes.
  char* Copy(const char* text, size_t n) {
    char* p = n < left_ ? Take(n + 1) : Room(n + 1);
    if (n > 0) std::memcpy(p, text, n);
    p[n] = '\0';
    return p;
  }
  // Sets `field` to a copy of the `n` characters at `text` kept here (the field copies it out
  // when it is changed).
  void Keep(CAString& field, const char* text, size_t n);

 private:
  static constexpr size_t kBlock = 1024;  // bytes per block, with its link
  struct Block {
    Block* next;
  };

  char* Room(size_t n);
  // `n` bytes of the current block, which has them.
  char* Take(size_t n) {
    char* p = free_;
    free_ += n;
    left_ -= n;
    return p;
  }

  char* free_ = nullptr;
  size_t left_ = 0;
  Block* blocks_ = nullptr;
};
