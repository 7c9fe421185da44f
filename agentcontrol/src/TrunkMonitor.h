// Trunk monitoring: the table of the PBX's trunks the toolbar reports through TrunkEvent.
//
// The table is filled and emptied by the window thread only; the firing threads ask it only
// whether a pad is a trunk. A trunk's caller and callee are read on the firing thread into the
// queued line event and written into the record when the window thread drains it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace agentcontrol {

inline constexpr char kTrunkListFailed[] = "无法获得外线列表！";
inline constexpr char kTrunkMonitorFailed[] = "无法设置外线监视功能！";

struct TrunkRecord {
  int32_t pad = 0;
  std::string port;  // the physical port with ":" before its third character
  std::string number;
  std::string caller;
  std::string callee;
  int32_t state = 0;
};

// "0102" → "01:02"; "7" → "7:".
std::string TrunkPortText(const std::string& physicalPort);

class TrunkTable {
 public:
  // Any thread.
  bool Contains(int32_t pad) const;
  // The window thread.
  bool Empty() const;
  // An existing pad keeps its record.
  void Insert(TrunkRecord record);
  TrunkRecord* Find(int32_t pad);
  // In pad order.
  const std::map<int32_t, TrunkRecord>& Records() const { return records_; }
  void Clear();

 private:
  mutable std::mutex mu_;  // held by the window thread while it changes the map
  std::map<int32_t, TrunkRecord> records_;
};

}  // namespace agentcontrol
