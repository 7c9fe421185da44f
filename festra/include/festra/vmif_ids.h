// Process-unique 32-bit ids for the pointers that travel in the 4-byte slots of the voice-mail
// blocks. The table belongs to Festra: the library keeps it as one of its own globals and marks it
// with an ELF note, so that a caller finds the table of the very Festra it bound (through any
// export of it) among the modules the loader has mapped, with no address ever passing through the
// environment or any other outside channel.
#pragma once

#include <elf.h>
#include <link.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace vmif_ids {

constexpr uint32_t kCapacity = 4096;
constexpr uint64_t kMagic = 0x5658564D49464944ull;

struct Table {
  uint64_t magic = kMagic;
  std::atomic<void*> slots[kCapacity] = {};
};

// The note that marks the table: name "VexaVMIF", this type, and as its 8-byte descriptor the
// table's offset from the descriptor itself.
constexpr char kNoteName[] = "VexaVMIF";
constexpr uint32_t kNoteType = 0x564D4946;

// The table of the Festra module that contains `address` (best an export bound from it); null when
// that module carries none.
inline Table* TableOf(const void* address) {
  struct Search {
    uintptr_t address;
    Table* found;
  } search{reinterpret_cast<uintptr_t>(address), nullptr};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Search*>(data);
        bool inside = false;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
          if (ph.p_type == PT_LOAD && s->address >= start && s->address - start < ph.p_memsz) inside = true;
        }
        if (!inside) return 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_NOTE) continue;
          const uintptr_t align = ph.p_align == 8 ? 8 : 4;
          auto up = [align](uintptr_t n) { return (n + align - 1) & ~(align - 1); };
          uintptr_t p = info->dlpi_addr + ph.p_vaddr;
          const uintptr_t end = p + ph.p_memsz;
          while (end - p >= sizeof(ElfW(Nhdr))) {
            ElfW(Nhdr) n;
            std::memcpy(&n, reinterpret_cast<const void*>(p), sizeof n);
            const uintptr_t name = p + sizeof n;
            if (n.n_namesz > end - name) break;
            const uintptr_t desc = name + up(n.n_namesz);
            if (desc > end || n.n_descsz > end - desc) break;
            if (n.n_type == kNoteType && n.n_namesz == sizeof kNoteName && n.n_descsz == 8 &&
                std::memcmp(reinterpret_cast<const void*>(name), kNoteName, sizeof kNoteName) == 0) {
              int64_t offset;
              std::memcpy(&offset, reinterpret_cast<const void*>(desc), sizeof offset);
              auto* t = reinterpret_cast<Table*>(desc + static_cast<uintptr_t>(offset));
              if (t->magic == kMagic) s->found = t;
            }
            p = desc + up(n.n_descsz);
          }
        }
        return 1;  // the module was found, with or without a table
      },
      &search);
  return search.found;
}

// Registers `p` and returns its id (1 ... 4095), or 0 for a null pointer, a null table or a full
// table.
inline uint32_t Register(Table* t, void* p) {
  if (!t || !p) return 0;
  for (uint32_t i = 1; i < kCapacity; ++i) {
    void* expected = nullptr;
    if (t->slots[i].compare_exchange_strong(expected, p)) return i;
  }
  return 0;
}

// The pointer an id stands for; null for 0, an unknown or a released id.
inline void* Lookup(Table* t, uint32_t id) {
  if (!t || id == 0 || id >= kCapacity) return nullptr;
  return t->slots[id].load(std::memory_order_acquire);
}

inline void Release(Table* t, uint32_t id) {
  if (t && id != 0 && id < kCapacity) t->slots[id].store(nullptr, std::memory_order_release);
}

}  // namespace vmif_ids

// A caller's view of the id table of one Festra: made from any export bound from it.
class VmifIds {
 public:
  explicit VmifIds(const void* festraExport) : table_(vmif_ids::TableOf(festraExport)) {}
  template <typename F>
  explicit VmifIds(F* festraExport) : VmifIds(reinterpret_cast<const void*>(festraExport)) {}

  bool Valid() const { return table_ != nullptr; }
  uint32_t Register(void* p) const { return vmif_ids::Register(table_, p); }
  template <typename F>
  uint32_t RegisterFunction(F* f) const {
    return Register(reinterpret_cast<void*>(f));
  }
  void* Lookup(uint32_t id) const { return vmif_ids::Lookup(table_, id); }
  void Release(uint32_t id) const { vmif_ids::Release(table_, id); }

 private:
  vmif_ids::Table* table_;
};
