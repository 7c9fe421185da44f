// Records of the session's monitoring, workgroup and voice-mail-list commands, and the small
// interfaces through which those commands hand what they read to the objects that keep it (the
// monitored-extension list, the distribution lists, the workgroup and agent-state readers).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vexacom {

class CLinkParamList;

#pragma pack(push, 1)
// A real-time-monitor subscription of the older servers.
struct RtmEntry9 {
  int32_t pad;
  uint8_t operation;  // A_RTM_OPERATION: 0 start (answered), others not answered
  int32_t period;
};
static_assert(sizeof(RtmEntry9) == 9);

// A real-time-monitor command entry: operation 0 start and 1 stop over the link, 4 to 10 the
// multicast subscriptions.
struct RtmEntry10 {
  int32_t pad;
  uint8_t operation;
  int32_t period;
  uint8_t zero;
};
static_assert(sizeof(RtmEntry10) == 10);

// A monitored extension as the session sends it.
struct MonitorEntrySent {
  uint8_t kind;
  uint8_t enable;
  int32_t pad;
  char number[16];
};
static_assert(sizeof(MonitorEntrySent) == 22);

// A monitored extension as the server answers it.
struct MonitorEntryReceived {
  int8_t enable;  // greater than 0: enabled
  char number[16];
};
static_assert(sizeof(MonitorEntryReceived) == 17);

// A member of a voice-mail distribution list.
struct DistributionMember {
  uint8_t type;  // A_DISTRIBUTE_NUMBER_TYPE
  char number[16];
};
static_assert(sizeof(DistributionMember) == 17);
#pragma pack(pop)

inline constexpr int32_t kWGMemberSize = 7;
inline constexpr int32_t kDistributionListSize = 38;
inline constexpr int32_t kReasonCodeTableSize = 1304;
inline constexpr int32_t kMulticastRecordSize = 200;

// A workgroup member as the server sent it, with the workgroup it came with.
struct WGMemberRecord {
  uint8_t bytes[kWGMemberSize] = {};
  int32_t workgroupPad = 0;
};

// One distribution-list entry: its type, number, name and members.
struct DistributionListEntry {
  int32_t type = 0;
  std::string number;  // at most 15 characters
  std::string name;
  std::vector<DistributionMember> members;
};

// The monitored-extension list the session fills.
class IMonitorEntryList {
 public:
  virtual ~IMonitorEntryList() = default;
  // Each returns the index of the new entry, or a negative value when it was not added.
  virtual int32_t AddEntry(int32_t pad, bool enable) = 0;
  virtual void SetExtNum(int32_t index, const std::string& number) = 0;
  virtual int32_t AddRemoteExtEntry(const std::string& number, bool enable) = 0;
  virtual void SetLinePad(int32_t index, int32_t pad) = 0;
  virtual int32_t Count() = 0;
};

// The list of distribution lists the session fills.
class IDistributionLists {
 public:
  virtual ~IDistributionLists() = default;
  // One 38-byte list entry, in the server's order.
  virtual void Append(const uint8_t* entry) = 0;
};

// Readers of a workgroup-information response (the response's location and parameters) and of an
// agent-state response (its parameters).
using WorkgroupInfoSink = std::function<void(int32_t location, CLinkParamList& params)>;
using AgentStateSink = std::function<void(CLinkParamList& params)>;

}  // namespace vexacom
