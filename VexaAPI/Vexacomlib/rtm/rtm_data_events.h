// Real-time-monitor data events (EV_CODE_RTM_DATA): checks each record, forwards it to the
// session's notifications, and, for the version-48 records of newer servers, merges them into the
// older workgroup, agent and workgroup-queue records so that clients written for those keep
// receiving them.
//
// The session owns one CRtmDataEvents, runs it on its event thread and receives its notifications
// through IRtmEventSink.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "line_table.h"
#include "link_packet.h"

namespace vexacom {

// Data types of the records (bit values).
enum : int32_t {
  RTM_SYSTEM = 1,
  RTM_WG_DIR_48 = 2,
  RTM_WG_CUM_48 = 4,
  RTM_AGENT_DIR_48 = 8,
  RTM_AGENT_CUM_48 = 16,
  RTM_AGENT_WGCUM_48 = 32,
  RTM_WG_QUEUE_DIR_48 = 64,
  // The older family.
  RTM_OLD_WORKGROUP = 2,
  RTM_OLD_AGENT = 4,
  RTM_OLD_WG_QUEUE = 8,
  RTM_OLD_AGENT_EX = 32,
};

// Sizes of the records.
inline constexpr int32_t kRtmSystemMax = 54;
inline constexpr int32_t kRtmWorkgroup2000 = 108;
inline constexpr int32_t kRtmWorkgroup = 112;
inline constexpr int32_t kRtmWgQueue = 14756;
inline constexpr int32_t kRtmWgQueueEntry = 115;
inline constexpr int32_t kRtmWgQueueEntries = 128;
inline constexpr int32_t kRtmAgent = 5297;
inline constexpr int32_t kRtmAgentHead = 113;
inline constexpr int32_t kRtmAgentInfo = 81;
inline constexpr int32_t kRtmAgentInfos = 64;
inline constexpr int32_t kRtmWgDir48Max = 39;
inline constexpr int32_t kRtmWgCum48Max = 89;
inline constexpr int32_t kRtmAgentDir48Max = 1172;
inline constexpr int32_t kRtmAgentCum48Max = 40;
inline constexpr int32_t kRtmAgentWgCum48Max = 2063;
inline constexpr int32_t kRtmWgQueueDir48Max = 20884;

// The session's real-time-monitor notifications; each receives the record and its length.
class IRtmEventSink {
 public:
  virtual ~IRtmEventSink() = default;
  virtual void Notify_SysRTMEvent(const uint8_t* record, int32_t n) = 0;
  virtual void Notify_WgTMEvent(const uint8_t* record, int32_t n) = 0;
  virtual void Notify_AgentRTMEvent(const uint8_t* record, int32_t n) = 0;
  virtual void Notify_AgentRTMEventEx(const uint8_t* record, int32_t n) = 0;
  virtual void Notify_WgQueueRTMEvent(const uint8_t* record, int32_t n) = 0;
  virtual void Notify_WgRTMEvent_V48(const uint8_t* record, int32_t n) = 0;
  virtual void Notify_WgRTMEvent_CUM_V48(const uint8_t* record, int32_t n) = 0;
  virtual void Notify_AgentRTMEvent_48(const uint8_t* record, int32_t n) = 0;
  virtual void Notify_AgentRTMEvent_CUM_48(const uint8_t* record, int32_t n) = 0;
  virtual void Notify_AgentRTMEvent_WGCUM_48(const uint8_t* record, int32_t n) = 0;
  virtual void Notify_WgQueueRTMEvent_48(const uint8_t* record, int32_t n) = 0;
};

class CRtmDataEvents {
 public:
  // `lines` names workgroups and agents by pad; both must outlive this object.
  CRtmDataEvents(CLineTable* lines, IRtmEventSink* sink) : lines_(lines), sink_(sink) {}

  // True for the server version codes whose records are of the older family.
  static bool IsOlderFamily(int32_t versionCode);
  // The older family; `versionCode` is the server's (0x2000 takes the 108-byte workgroup form).
  void Process_RTM_DATA(int32_t location, CLinkParamList& params, int32_t versionCode);
  void Process_RTM_DATA_48(int32_t location, CLinkParamList& params);
  void MergeRTMData48(int32_t dataType, const uint8_t* record, int32_t n);

  size_t WorkgroupCount();
  size_t AgentCount();

 private:
  struct Workgroup {
    uint8_t record[kRtmWorkgroup] = {};
    uint16_t flags = 0;
  };
  struct Agent {
    uint8_t record[kRtmAgent] = {};
    uint16_t flags = 0;
  };
  // Reads the two parameters; false (traced with `name`) when they are missing or malformed.
  bool ReadParams(const char* name, CLinkParamList& params, int32_t* dataType, const uint8_t** record,
                  int32_t* n);
  // The number of the line of `pad` into `to` (at most 16 characters); false (traced) without one.
  bool LineNumber(int32_t pad, char* to);
  void MergeWorkgroup(int32_t dataType, const uint8_t* r);
  void MergeAgent(int32_t dataType, const uint8_t* r);
  void QueueRecord(const uint8_t* r);

  CLineTable* lines_;
  IRtmEventSink* sink_;
  std::mutex workgroupsLock_;
  std::map<int32_t, Workgroup> workgroups_;
  std::mutex agentsLock_;
  std::map<int32_t, Agent> agents_;
};

}  // namespace vexacom
