/*
 * Implements the BSTR allocation functions over malloc. Each string is one block: a 4-byte byte
 * length, then the text, then a terminator. The BSTR points just past the length. Every allocation
 * and free adjusts a process-wide counter, which LiveBstrCount reports.
 */
#include "platform/com/bstr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> g_liveBstrs{0};

// The byte length is stored in the 4 bytes before the text; one 0 unit follows it.
constexpr size_t kPrefix = sizeof(uint32_t);
// Caps the byte length, so the block size and the conversions from units to bytes stay well inside
// 32 bits.
constexpr uint32_t kMaxBytes = 0x7FFFFFF0u;

BSTR Allocate(const void* bytes, uint32_t byteLength) {
  if (byteLength > kMaxBytes) return nullptr;
  auto* block = static_cast<uint8_t*>(std::malloc(kPrefix + byteLength + sizeof(OLECHAR) + 1));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &byteLength, kPrefix);
  // When bytes is null, the text is zero-filled to the requested length instead.
  if (bytes != nullptr) {
    std::memcpy(block + kPrefix, bytes, byteLength);
  } else {
    std::memset(block + kPrefix, 0, byteLength);
  }
  // The terminating 0 unit, plus one byte so an odd byte length is terminated too.
  std::memset(block + kPrefix + byteLength, 0, sizeof(OLECHAR) + 1);
  g_liveBstrs.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<BSTR>(block + kPrefix);
}

size_t Units(const OLECHAR* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text) {
  if (text == nullptr) return nullptr;
  const size_t n = Units(text);
  // Rejects text whose byte length would exceed kMaxBytes before the length is narrowed to
  // uint32_t.
  if (n > kMaxBytes / sizeof(OLECHAR)) return nullptr;
  return Allocate(text, static_cast<uint32_t>(n * sizeof(OLECHAR)));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length) {
  if (length > kMaxBytes / sizeof(OLECHAR)) return nullptr;
  return Allocate(text, length * static_cast<uint32_t>(sizeof(OLECHAR)));
}

// Unlike the other allocators, this one takes a length in bytes, which may be odd; Allocate's
// extra zero byte keeps such strings terminated.
BSTR SysAllocStringByteLen(const char* bytes, UINT length) { return Allocate(bytes, length); }

BOOL SysReAllocString(BSTR* target, const OLECHAR* text) {
  if (target == nullptr) return FALSE;
  BSTR copy = SysAllocString(text);
  // A null text rightly yields a null copy, which replaces the target; only a failed allocation
  // leaves the target untouched.
  if (copy == nullptr && text != nullptr) return FALSE;
  SysFreeString(*target);
  *target = copy;
  return TRUE;
}

BOOL SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT length) {
  if (target == nullptr) return FALSE;
  BSTR copy = SysAllocStringLen(text, length);
  // Here a null text is allowed and gives zero-filled text, so a null copy can only mean the
  // allocation failed.
  if (copy == nullptr) return FALSE;
  SysFreeString(*target);
  *target = copy;
  return TRUE;
}

void SysFreeString(BSTR text) {
  if (text == nullptr) return;
  g_liveBstrs.fetch_sub(1, std::memory_order_relaxed);
  std::free(reinterpret_cast<uint8_t*>(text) - kPrefix);
}

UINT SysStringByteLen(BSTR text) {
  if (text == nullptr) return 0;
  uint32_t n;
  std::memcpy(&n, reinterpret_cast<const uint8_t*>(text) - kPrefix, kPrefix);
  return n;
}

// An odd byte length rounds down to whole units.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / sizeof(OLECHAR); }

namespace platform::com {
long LiveBstrCount() { return g_liveBstrs.load(std::memory_order_relaxed); }
}  // namespace platform::com
