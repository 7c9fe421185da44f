// Process-unique 32-bit ids for the pointers that travel in the 4-byte slots of the voice-mail
// blocks. Every module of the process that includes this header shares one table: the first
// module to need it publishes its address, tagged with the process id, in the environment
// variable VX_VMIF_IDS, and the others find it there. Festra creates it when it is loaded, so
// a caller that loads Festra first never races the creation.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vmif_ids {

constexpr uint32_t kCapacity = 4096;
constexpr uint64_t kMagic = 0x5658564D49464944ull;

struct Table {
  uint64_t magic = kMagic;
  std::atomic<void*> slots[kCapacity] = {};
};

inline Table* Find() {
  const char* v = std::getenv("VX_VMIF_IDS");
  if (!v) return nullptr;
  long long pid = 0;
  unsigned long long addr = 0;
  if (std::sscanf(v, "%lld:%llx", &pid, &addr) != 2 || pid != static_cast<long long>(::getpid()))
    return nullptr;
  auto* t = reinterpret_cast<Table*>(static_cast<uintptr_t>(addr));
  return (t && t->magic == kMagic) ? t : nullptr;
}

inline Table* Get() {
  static std::mutex mu;
  static std::atomic<Table*> cached{nullptr};
  if (Table* t = cached.load(std::memory_order_acquire)) return t;
  std::lock_guard<std::mutex> g(mu);
  Table* t = Find();
  if (!t) {
    t = new Table();  // lives as long as the process
    char text[64];
    std::snprintf(text, sizeof(text), "%lld:%" PRIxPTR, static_cast<long long>(::getpid()),
                  reinterpret_cast<uintptr_t>(t));
    ::setenv("VX_VMIF_IDS", text, 1);
  }
  cached.store(t, std::memory_order_release);
  return t;
}

}  // namespace vmif_ids

// Registers `p` and returns its id (1 ... 4095), or 0 for a null pointer or a full table.
inline uint32_t VmifRegisterId(void* p) {
  if (!p) return 0;
  vmif_ids::Table* t = vmif_ids::Get();
  for (uint32_t i = 1; i < vmif_ids::kCapacity; ++i) {
    void* expected = nullptr;
    if (t->slots[i].compare_exchange_strong(expected, p)) return i;
  }
  return 0;
}

template <typename F>
inline uint32_t VmifRegisterFunction(F* f) {
  return VmifRegisterId(reinterpret_cast<void*>(f));
}

// The pointer an id stands for; null for 0, an unknown or a released id.
inline void* VmifLookupId(uint32_t id) {
  if (id == 0 || id >= vmif_ids::kCapacity) return nullptr;
  return vmif_ids::Get()->slots[id].load(std::memory_order_acquire);
}

inline void VmifReleaseId(uint32_t id) {
  if (id != 0 && id < vmif_ids::kCapacity)
    vmif_ids::Get()->slots[id].store(nullptr, std::memory_order_release);
}
