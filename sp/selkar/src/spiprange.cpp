/*
 * Holds the range configuration as a byte copy of the server's blob guarded by a CACritiSec.
 * Readers take the lock and view the bytes through Cfg(), while Set validates and copies outside
 * the lock and only swaps inside it. The G.711 peers sit in a fixed 256-slot array under a
 * std::mutex, scanned linearly. Each table is one function-local static.
 */
#include "spiprange.h"

#include <arpa/inet.h>

#include <cstring>

#include "NetUtil.h"

CIPRangeCfgTbl::CIPRangeCfgTbl() { Reset(); }

void CIPRangeCfgTbl::Reset() {
  CAAutoLock g(&lock_);
  // A zeroed header with only its leading 32 bits set to the size, so every count and flag reads
  // as zero.
  cfg_.assign(kIPRangeInitialSize, 0);
  const uint32_t size = kIPRangeInitialSize;
  std::memcpy(cfg_.data(), &size, sizeof size);
}

bool CIPRangeCfgTbl::IsValidBlob(const void* blob, uint32_t length) {
  if (blob == nullptr || length < kIPRangeHeaderSize) return false;
  sIPRangeCfg head;
  std::memcpy(&head, blob, sizeof head);
  // Computed in 64 bits so a huge rangeCount cannot wrap; for example, 3 ranges of 16 bytes need
  // kIPRangeHeaderSize + 48 to fit within size.
  return head.size == length &&
         static_cast<uint64_t>(kIPRangeHeaderSize) + uint64_t{16} * head.rangeCount <= head.size;
}

int32_t CIPRangeCfgTbl::Set(const void* blob, uint32_t length) {
  if (!IsValidBlob(blob, length)) return -1;
  std::vector<uint8_t> copy(static_cast<const uint8_t*>(blob), static_cast<const uint8_t*>(blob) + length);
  const uint32_t rangesAt = kIPRangeHeaderSize;
  // The copy's ranges field is replaced by the offset the ranges start at, whatever the sender put
  // there.
  std::memcpy(copy.data() + offsetof(sIPRangeCfg, ranges), &rangesAt, sizeof rangesAt);
  CAAutoLock g(&lock_);
  // Only the swap is locked; the old bytes, now in copy, are freed after the guard releases.
  cfg_.swap(copy);
  return 0;
}

std::vector<uint8_t> CIPRangeCfgTbl::GetCopy() {
  CAAutoLock g(&lock_);
  return cfg_;
}

bool CIPRangeCfgTbl::IsPublicAddrEnabled() {
  CAAutoLock g(&lock_);
  return Cfg()->publicEnabled != 0;
}

uint32_t CIPRangeCfgTbl::GetPublicAddr(uint32_t index) {
  CAAutoLock g(&lock_);
  return Cfg()->publicAddr[index > 15 ? 0 : index];
}

const sIPRangeEntry* CIPRangeCfgTbl::FirstRange(uint32_t addr) const {
  // Ranges are read from kIPRangeHeaderSize, and rangeCount fits the vector because Set checked
  // it. The first match in blob order wins, so an earlier range shadows later overlapping ones.
  const auto* ranges = reinterpret_cast<const sIPRangeEntry*>(cfg_.data() + kIPRangeHeaderSize);
  for (uint32_t i = 0; i < Cfg()->rangeCount; ++i)
    if (NetIsAddrInRange(addr, ranges[i].first, ranges[i].last)) return &ranges[i];
  return nullptr;
}

bool CIPRangeCfgTbl::IsLocalPeer(uint32_t addr) {
  // Own addresses and loopback are decided without the lock.
  if (NetIsLocalAddr(addr) || addr == htonl(INADDR_LOOPBACK)) return true;
  CAAutoLock g(&lock_);
  const sIPRangeEntry* r = FirstRange(addr);
  return r != nullptr && r->local != 0;
}

bool CIPRangeCfgTbl::IsKind1Addr(uint32_t addr) {
  CAAutoLock g(&lock_);
  const sIPRangeEntry* r = FirstRange(addr);
  return r != nullptr && r->kind == 1;
}

bool CIPRangeCfgTbl::IsKind2Addr(uint32_t addr) {
  if (addr == htonl(INADDR_LOOPBACK)) return true;
  CAAutoLock g(&lock_);
  const sIPRangeEntry* r = FirstRange(addr);
  return r != nullptr && r->kind == 2;
}

bool CIPRangeCfgTbl::HasKind2Range() {
  CAAutoLock g(&lock_);
  const auto* ranges = reinterpret_cast<const sIPRangeEntry*>(cfg_.data() + kIPRangeHeaderSize);
  for (uint32_t i = 0; i < Cfg()->rangeCount; ++i)
    if (ranges[i].kind == 2) return true;
  return false;
}

uint8_t CIPRangeCfgTbl::GetFlag1() {
  CAAutoLock g(&lock_);
  return Cfg()->flag1;
}

uint8_t CIPRangeCfgTbl::GetFlag2() {
  CAAutoLock g(&lock_);
  return Cfg()->flag2;
}

uint8_t CIPRangeCfgTbl::GetFlag3() {
  CAAutoLock g(&lock_);
  return Cfg()->flag3;
}

CIPRangeCfgTbl& IPRangeCfgTbl() {
  static CIPRangeCfgTbl table;
  return table;
}

// ---- G.711 peers ----

int32_t CG711IPTable::Add(uint32_t addr) {
  if (addr == 0) return -2;
  std::lock_guard<std::mutex> g(mu_);
  int free = -1;
  for (int i = 0; i < 256; ++i) {
    if (addrs_[i] == addr) return 1;
    // The scan runs to the end even after a free slot is found, so a match anywhere reports 1; the
    // last free slot found is the one used.
    if (addrs_[i] == 0) free = i;
  }
  if (free < 0) return -1;
  addrs_[free] = addr;
  return 0;
}

int32_t CG711IPTable::Remove(uint32_t addr) {
  if (addr == 0) return -2;
  std::lock_guard<std::mutex> g(mu_);
  for (uint32_t& slot : addrs_)
    if (slot == addr) {
      slot = 0;
      return 0;
    }
  return 2;
}

bool CG711IPTable::Contains(uint32_t addr) {
  if (addr == 0) return false;
  std::lock_guard<std::mutex> g(mu_);
  for (uint32_t slot : addrs_)
    if (slot == addr) return true;
  return false;
}

CG711IPTable& G711IPTable() {
  static CG711IPTable table;
  return table;
}
