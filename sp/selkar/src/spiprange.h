// Address ranges and public addresses (the server's sIPRangeCfg blob), and the set of peers that
// handle only G.711. Both are process-wide and shared by every thread of the provider.
//
// The decision every caller makes: when the public address is enabled and a peer is not a local
// peer, the provider's own address towards that peer is public address 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "ASyncObj.h"
#include "selkar/vexasp.h"

class CIPRangeCfgTbl {
 public:
  CIPRangeCfgTbl();
  CIPRangeCfgTbl(const CIPRangeCfgTbl&) = delete;
  CIPRangeCfgTbl& operator=(const CIPRangeCfgTbl&) = delete;

  // Checks that a blob of `length` bytes is one: its size field equals `length`, it holds the
  // header and all the ranges its count names.
  static bool IsValidBlob(const void* blob, uint32_t length);
  // Replaces the configuration with a copy of a valid blob: 0; -1 (nothing changed) otherwise.
  int32_t Set(const void* blob, uint32_t length);
  // A copy of the configuration (its ranges slot holds the offset 80).
  std::vector<uint8_t> GetCopy();
  bool IsPublicAddrEnabled();
  // An index above 15 reads index 0.
  uint32_t GetPublicAddr(uint32_t index);
  // The machine's own addresses and 127.0.0.1 are local; otherwise the first range (in blob
  // order) that holds the address decides; no range: not local.
  bool IsLocalPeer(uint32_t addr);
  bool IsKind1Addr(uint32_t addr);
  bool IsKind2Addr(uint32_t addr);
  bool HasKind2Range();
  uint8_t GetFlag1();
  uint8_t GetFlag2();
  uint8_t GetFlag3();
  // Back to the initial configuration (no public address, no ranges).
  void Reset();

 private:
  const sIPRangeCfg* Cfg() const { return reinterpret_cast<const sIPRangeCfg*>(cfg_.data()); }
  // The first range holding `addr`, or null; the caller holds the lock.
  const sIPRangeEntry* FirstRange(uint32_t addr) const;

  CACritiSec lock_;
  std::vector<uint8_t> cfg_;
};

CIPRangeCfgTbl& IPRangeCfgTbl();

// Up to 256 IPv4 addresses (0 is a free slot).
class CG711IPTable {
 public:
  virtual ~CG711IPTable() = default;
  // 0 stored; 1 already present; -1 full; -2 for the address 0.
  int32_t Add(uint32_t addr);
  // 0 removed; 2 not present; -2 for the address 0.
  int32_t Remove(uint32_t addr);
  bool Contains(uint32_t addr);

 private:
  uint32_t addrs_[256] = {};
  std::mutex mu_;
};

CG711IPTable& G711IPTable();
