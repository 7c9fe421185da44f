/*
 * Decodes RTM_DATA and RTM_DATA_48 parameter lists. ReadParams takes an int data type and a block
 * {tag, n, record}, and each type is then forwarded to its sink notification after a size check.
 * For the 48 form, MergeRTMData48 first rebuilds old-layout records: workgroup and agent parts are
 * merged per pad into workgroups_ and agents_, each map under its own mutex. A merged record is
 * sent once all of its parts have arrived, while queue records are converted and sent at once.
 * Workgroup and agent numbers come from the shared line table, looked up by pad.
 */
#include "rtm/rtm_data_events.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "trace.h"

namespace vexacom {
namespace {

// Module number passed to every trace in this file.
constexpr int32_t kModuleSession = 300;
// Parameter type codes ReadParams requires: an int first, then a block.
constexpr int32_t kParamInt = 1;
constexpr int32_t kParamBlock = 5;

// memcpy allows reads at odd offsets such as r + 5 without misaligned access; the bytes are taken
// in host order.
int32_t I32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint16_t U16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
void PutI32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }
// Keeps only the low 16 bits, so 70000 is stored as 4464.
void PutU16(uint8_t* p, uint32_t v) {
  const uint16_t w = static_cast<uint16_t>(v);
  std::memcpy(p, &w, 2);
}
// Adds in unsigned arithmetic: the sums are cut to their field, never overflow.
int32_t Sum(std::initializer_list<int32_t> values) {
  // Example: Sum({0x7fffffff, 1}) wraps to -2147483648 with no undefined behaviour.
  uint32_t s = 0;
  for (int32_t v : values) s += static_cast<uint32_t>(v);
  return static_cast<int32_t>(s);
}

// A record of at most `full` bytes, read through a zero-filled copy of the layout's full size, so
// that a short record reads as zeros beyond its end.
class Padded {
 public:
  // Copies min(n, full) bytes. With n = 10 and full = 40, bytes 10 to 39 stay zero. It is only
  // built when n is at least 4, so the copy length is never negative.
  Padded(const uint8_t* r, int32_t n, int32_t full) : bytes_(static_cast<size_t>(full), 0) {
    std::memcpy(bytes_.data(), r, static_cast<size_t>(std::min(n, full)));
  }
  const uint8_t* data() const { return bytes_.data(); }

 private:
  std::vector<uint8_t> bytes_;
};

// Workgroup statistics record offsets.
namespace wg {
// Byte offsets in the old workgroup record. Bytes 0 to 16 hold the 17-byte number, and QueueRecord
// reuses kGroupType to kCurTime for the queue record's head.
constexpr int kGroupType = 17, kQueuingAllowed = 18, kQTimeThreshold = 22, kQLengthThreshold = 26, kCurTime = 30,
              kNumCallInQ = 34, kMaxWaitTimeInQ = 40, kNumOfExt = 42, kNumAgentLogIn = 44, kNumAgentReady = 46,
              kNumAgentWrapUp = 48, kNumAgentBusy = 50, kNumCalling = 52, kNumInCalling = 54, kNumOutCalling = 56,
              kNumLongCallInQ = 58, kPeakQLength = 60, kPeakWaitTimeInQ = 62, kPeriod = 64, kNumCall = 68,
              kNumInCall = 70, kNumOutCall = 72, kCallDuration = 74, kInCallDuration = 78, kDurationInQ = 82,
              kNumCallAttempt = 86, kNumCallEverInQ = 88, kNumCallAbandoneDuringRing = 90,
              kNumCallAbandoneInQ = 92, kDurationInQOfCallAbandone = 94, kNumCallAbandoneBeforeAnswer = 98,
              kNumCallToVM = 100, kFullQDuration = 102, kBeforeAnswerDuration = 104, kNumQueueOverflow = 108,
              kServiceLevel = 110;
}
// Agent statistics record offsets (head) and agent-info entry offsets.
namespace ag {
// Offsets in the agent record's head, which also starts with the 17-byte number.
constexpr int kCurTime = 17, kStatus = 21, kMask = 22, kPeriod = 25, kGroupNum = 59, kWord61 = 61, kWord63 = 63,
              kExtNumOutCall = 73, kExtOutCallDuration = 77, kExtNumInCall = 81, kExtInCallDuration = 85,
              kExtNumHoldTime = 97, kExtHoldDuration = 101, kNotReadyDuration = 109;
// Offsets inside the k-th workgroup entry, which begins at kRtmAgentHead + k * kRtmAgentInfo with
// its own 17-byte number.
constexpr int kLogin = 17, kLoginTimeStamp = 21, kLogoutTimeStamp = 25, kReasonCode = 29, kNumInCall = 33,
              kInCallDuration = 37, kNumOutCall = 41, kOutCallDuration = 45, kNumWrapUpTime = 57, kWrapUpTime = 61,
              kNumHoldTime = 65, kHoldDuration = 69, kLoginDuration = 73;
}

// Translates the directory status byte to the old status value; any unlisted status, such as 5,
// becomes 0.
uint8_t AgentStatus(uint8_t directoryStatus) {
  switch (directoryStatus) {
    case 2:
      return 2;
    case 3:
      return 5;
    case 4:
      return 4;
    case 6:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

// A set test only: 0 plus six fixed codes. Any other code, such as 0x2100, returns false.
bool CRtmDataEvents::IsOlderFamily(int32_t code) {
  return code == 0 || code == 0x2000 || code == 0x2020 || code == 0x2500 || code == 0x2510 || code == 0x2520 ||
         code == 0x2600;
}

size_t CRtmDataEvents::WorkgroupCount() {
  std::lock_guard<std::mutex> g(workgroupsLock_);
  return workgroups_.size();
}

size_t CRtmDataEvents::AgentCount() {
  std::lock_guard<std::mutex> g(agentsLock_);
  return agents_.size();
}

// Rewinds first, so the result does not depend on earlier reads of the list. On failure it traces
// and returns false, and *dataType may already be set.
bool CRtmDataEvents::ReadParams(const char* name, CLinkParamList& params, int32_t* dataType,
                                const uint8_t** record, int32_t* n) {
  params.Rewind();
  int32_t id = 0, type = 0, size = 0;
  const uint8_t* d = nullptr;
  int r = params.Next(&id, &type, &size, &d);
  // A wrongly shaped first parameter is turned into a link error code so that the single trace
  // below reports every failure the same way.
  if (r == LINK_OK && (type != kParamInt || size < 4)) r = LINK_ERR_PARAM_BODY;
  if (r == LINK_OK) {
    *dataType = I32(d);
    r = params.Next(&id, &type, &size, &d);
    // The block: {int32 tag, int32 n, record}; n must lie within the block.
    if (r == LINK_OK && (type != kParamBlock || size < 8 || I32(d + 4) < 0 || I32(d + 4) > size - 8))
      r = LINK_ERR_PARAM_BODY;
  }
  if (r != LINK_OK) {
    VXTRACE(TRACE_GENERAL, kModuleSession, "CASession::%s enum param error: nRet = %d", name, r);
    return false;
  }
  *n = I32(d + 4);
  *record = d + 8;
  return true;
}

void CRtmDataEvents::Process_RTM_DATA(int32_t location, CLinkParamList& params, int32_t versionCode) {
  // Any exception, including one thrown by a sink notification, is traced here and never reaches
  // the caller.
  try {
    int32_t type = 0, n = 0;
    const uint8_t* r = nullptr;
    if (!ReadParams("Process_RTM_DATA", params, &type, &r, &n)) return;
    VXTRACE(TRACE_GENERAL, kModuleSession, "CASession::Process_RTM_DATA(): hLocation = %d; iDataType = %d; nSize = %d",
            location, type, n);
    switch (type) {
      case RTM_SYSTEM:
        if (n > kRtmSystemMax) {
          VXTRACE(TRACE_FAIL, kModuleSession, "CASession::Process_RTM_DATA: nSize = %d > sizeof(SystemMonitorData)", n);
          return;
        }
        sink_->Notify_SysRTMEvent(r, n);
        return;
      case RTM_OLD_WORKGROUP: {
        // versionCode only matters for this type: 0x2000 selects the smaller kRtmWorkgroup2000
        // limit.
        const int32_t limit = versionCode == 0x2000 ? kRtmWorkgroup2000 : kRtmWorkgroup;
        // With versionCode 0, an old workgroup record is refused whatever its size, under the same
        // size message.
        if (versionCode == 0 || n > limit) {
          VXTRACE(TRACE_FAIL, kModuleSession, "CASession::Process_RTM_DATA: nSize = %d > sizeof(WorkGrpMonitorData)", n);
          return;
        }
        sink_->Notify_WgTMEvent(r, n);
        return;
      }
      // The agent types are forwarded with no size check.
      case RTM_OLD_AGENT:
        sink_->Notify_AgentRTMEvent(r, n);
        return;
      case RTM_OLD_WG_QUEUE:
        if (n > kRtmWgQueue) {
          VXTRACE(TRACE_FAIL, kModuleSession,
                  "CASession::Process_RTM_DATA: nSize = %d > sizeof(WorkGrpQueueMonitorData)", n);
          return;
        }
        sink_->Notify_WgQueueRTMEvent(r, n);
        return;
      case RTM_OLD_AGENT_EX:
        sink_->Notify_AgentRTMEventEx(r, n);
        return;
      default:
        VXTRACE(TRACE_FAIL, kModuleSession,
                "CASession::Process_RTM_DATA receives unknown data type: iDataType = %d; nSize = %d", type, n);
    }
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kModuleSession, "Exception in CASession::Process_RTM_DATA()");
  }
}

void CRtmDataEvents::Process_RTM_DATA_48(int32_t location, CLinkParamList& params) {
  try {
    int32_t type = 0, n = 0;
    const uint8_t* r = nullptr;
    if (!ReadParams("Process_RTM_DATA_48", params, &type, &r, &n)) return;
    VXTRACE(TRACE_GENERAL, kModuleSession,
            "CASession::Process_RTM_DATA_48(): hLocation = %d; iDataType = %d; nSize = %d", location, type, n);
    // The merge runs first for every type, so a merged record it completes reaches the sink before
    // this record's own notification.
    MergeRTMData48(type, r, n);
    // Returns void, so `return tooLong(...)` traces and leaves the function in one step.
    auto tooLong = [n](const char* what) {
      VXTRACE(TRACE_FAIL, kModuleSession, "CASession::Process_RTM_DATA_48: nSize = %d > sizeof(%s)", n, what);
    };
    switch (type) {
      case RTM_SYSTEM:
        if (n > kRtmSystemMax) return tooLong("SystemMonitorData");
        sink_->Notify_SysRTMEvent(r, n);
        return;
      case RTM_WG_DIR_48:
        if (n > kRtmWgDir48Max) return tooLong("WorkGrpMonitorData");
        sink_->Notify_WgRTMEvent_V48(r, n);
        return;
      case RTM_WG_CUM_48:
        if (n > kRtmWgCum48Max) return tooLong("WorkGrpMonitorData");
        sink_->Notify_WgRTMEvent_CUM_V48(r, n);
        return;
      // The agent types are forwarded whatever n is; only the merge step above checks them against
      // a limit.
      case RTM_AGENT_DIR_48:
        sink_->Notify_AgentRTMEvent_48(r, n);
        return;
      case RTM_AGENT_CUM_48:
        sink_->Notify_AgentRTMEvent_CUM_48(r, n);
        return;
      case RTM_AGENT_WGCUM_48:
        sink_->Notify_AgentRTMEvent_WGCUM_48(r, n);
        return;
      case RTM_WG_QUEUE_DIR_48:
        if (n > kRtmWgQueueDir48Max) return tooLong("WorkGrpQueueMonitorData");
        sink_->Notify_WgQueueRTMEvent_48(r, n);
        return;
      default:
        VXTRACE(TRACE_FAIL, kModuleSession,
                "CASession::Process_RTM_DATA_48 receives unknown data type: iDataType = %d; nSize = %d", type, n);
    }
  } catch (...) {
    VXTRACE(TRACE_EXCEPTION, kModuleSession, "Exception in CASession::Process_RTM_DATA_48()");
  }
}

// Copies at most 17 bytes of the line's number into `to` while the line table lock is held. If
// there is no table or the pad is unknown, it warns, returns false and leaves `to` untouched.
// Callers pass 17-byte buffers.
bool CRtmDataEvents::LineNumber(int32_t pad, char* to) {
  bool found = false;
  if (lines_ != nullptr) {
    LineTableLock g(*lines_);
    if (const CLineRecord* line = lines_->GetByPad(pad)) {
      CopyBoundedText(to, 17, line->Number, sizeof line->Number);
      found = true;
    }
  }
  if (!found) VXTRACE(TRACE_WARNING, kModuleSession, "CASession::Process_RTM_DATA_48: Failed to get line pad %d ", pad);
  return found;
}

void CRtmDataEvents::MergeRTMData48(int32_t dataType, const uint8_t* record, int32_t n) {
  struct Limit {
    int32_t type, max;
    const char* name;
  };
  // Maximum record size for each 48 type, with the name used in the trace; RTM_SYSTEM is absent,
  // so it is never merged.
  static const Limit kLimits[] = {
      {RTM_WG_DIR_48, kRtmWgDir48Max, "WorkGrpMonitorCur48"},
      {RTM_WG_CUM_48, kRtmWgCum48Max, "WorkGrpMonitorCum48"},
      {RTM_AGENT_DIR_48, kRtmAgentDir48Max, "AgentMonitorCur48"},
      {RTM_AGENT_CUM_48, kRtmAgentCum48Max, "AgentMonitorDirCum48"},
      {RTM_AGENT_WGCUM_48, kRtmAgentWgCum48Max, "AgentMonitorWGCum48"},
      {RTM_WG_QUEUE_DIR_48, kRtmWgQueueDir48Max, "WorkGrpQueueMonitorData"},
  };
  const Limit* limit = nullptr;
  for (const Limit& l : kLimits)
    if (l.type == dataType) limit = &l;
  if (limit == nullptr || record == nullptr) return;  // system statistics and unknown types
  if (n > limit->max) {
    VXTRACE(TRACE_FAIL, kModuleSession, "CASession::Process_RTM_DATA_48: nSize = %d > sizeof(%s)", n, limit->name);
    return;
  }
  if (n < 4) return;  // not even the pad
  // Padding to limit->max means that fixed-offset reads below that size land in the zero-filled
  // copy even when the record is short.
  const Padded r(record, n, limit->max);
  if (dataType == RTM_WG_DIR_48 || dataType == RTM_WG_CUM_48)
    MergeWorkgroup(dataType, r.data());
  else if (dataType == RTM_WG_QUEUE_DIR_48)
    QueueRecord(r.data());
  else
    MergeAgent(dataType, r.data());
}

void CRtmDataEvents::MergeWorkgroup(int32_t dataType, const uint8_t* r) {
  const int32_t pad = I32(r);
  char number[17] = {};
  // Only the directory part needs the line number, and an unknown pad drops it before the map is
  // touched; the cumulative part is merged even when the pad has no line.
  if (dataType == RTM_WG_DIR_48 && !LineNumber(pad, number)) return;
  // A copy taken under the lock, so the sink is called after the lock is released.
  uint8_t out[kRtmWorkgroup];
  bool complete = false;
  {
    std::lock_guard<std::mutex> g(workgroupsLock_);
    auto found = workgroups_.find(pad);
    const bool fresh = found == workgroups_.end();
    Workgroup& w = fresh ? workgroups_[pad] : found->second;
    uint8_t* d = w.record;
    if (dataType == RTM_WG_DIR_48) {
      std::memcpy(d, number, sizeof number);
      d[wg::kGroupType] = r[4];
      PutI32(d + wg::kCurTime, I32(r + 5));
      PutU16(d + wg::kNumCallInQ, U16(r + 9));
      PutU16(d + wg::kNumLongCallInQ, U16(r + 11));
      // The source field is 32 bits but is stored in 16, like the other counts here.
      PutU16(d + wg::kMaxWaitTimeInQ, static_cast<uint32_t>(I32(r + 13)));
      PutU16(d + wg::kNumOfExt, U16(r + 17));
      // The agent counts come from source offsets 35, 33, 29 and 25, in that order.
      PutU16(d + wg::kNumAgentLogIn, U16(r + 35));
      PutU16(d + wg::kNumAgentReady, U16(r + 33));
      PutU16(d + wg::kNumAgentWrapUp, U16(r + 29));
      PutU16(d + wg::kNumAgentBusy, U16(r + 25));
    } else {
      const int32_t inAttempt = I32(r + 11), everInQ = I32(r + 15), overflow = I32(r + 23),
                    abnInQ = I32(r + 27), abnRing = I32(r + 31), vmMsg = I32(r + 35), vmNoMsg = I32(r + 39),
                    abnApp = I32(r + 43), abnOthers = I32(r + 47), ansWait = I32(r + 65), abnWait = I32(r + 69),
                    numIn = I32(r + 73), inTalk = I32(r + 77), numOut = I32(r + 81), outTalk = I32(r + 85);
      // The calling counts and the queue duration are reset to 0 on every cumulative merge.
      PutU16(d + wg::kNumCalling, 0);
      PutU16(d + wg::kNumInCalling, 0);
      PutU16(d + wg::kNumOutCalling, 0);
      PutI32(d + wg::kDurationInQ, 0);
      PutU16(d + wg::kPeakQLength, U16(r + 59));
      PutU16(d + wg::kPeakWaitTimeInQ, static_cast<uint32_t>(I32(r + 61)));
      PutU16(d + wg::kPeriod, U16(r + 9));
      // 16-bit field: numIn 40000 plus numOut 30000 gives 70000, stored as 4464.
      PutU16(d + wg::kNumCall, static_cast<uint32_t>(Sum({numIn, numOut})));
      PutU16(d + wg::kNumInCall, static_cast<uint32_t>(numIn));
      PutU16(d + wg::kNumOutCall, static_cast<uint32_t>(numOut));
      PutI32(d + wg::kCallDuration, Sum({inTalk, outTalk}));
      PutI32(d + wg::kInCallDuration, inTalk);
      PutU16(d + wg::kNumCallAttempt, static_cast<uint32_t>(inAttempt));
      PutU16(d + wg::kNumCallEverInQ, static_cast<uint32_t>(everInQ));
      PutU16(d + wg::kNumCallAbandoneDuringRing, static_cast<uint32_t>(abnRing));
      PutU16(d + wg::kNumCallAbandoneInQ, static_cast<uint32_t>(abnInQ));
      PutI32(d + wg::kDurationInQOfCallAbandone, abnWait);
      PutU16(d + wg::kNumCallAbandoneBeforeAnswer,
             static_cast<uint32_t>(Sum({abnOthers, abnApp, abnRing, vmNoMsg, abnInQ, vmMsg})));
      PutU16(d + wg::kNumCallToVM, static_cast<uint32_t>(Sum({vmNoMsg, vmMsg})));
      PutU16(d + wg::kFullQDuration, static_cast<uint32_t>(Sum({abnWait, ansWait})));
      PutI32(d + wg::kBeforeAnswerDuration, ansWait);
      PutU16(d + wg::kNumQueueOverflow, static_cast<uint32_t>(overflow));
      PutU16(d + wg::kServiceLevel, U16(r + 57));
    }
    // Example: directory first sets flags to DIR. A second directory part keeps it at DIR. A
    // cumulative part then makes DIR|CUM, which sends a copy and resets the flags to 0, so the
    // next round again needs one part of each kind.
    if (fresh) {
      w.flags = static_cast<uint16_t>(dataType);
    } else {
      w.flags = static_cast<uint16_t>(w.flags | dataType);
      if (w.flags == (RTM_WG_DIR_48 | RTM_WG_CUM_48)) {
        w.flags = 0;
        std::memcpy(out, w.record, sizeof out);
        complete = true;
      }
    }
  }
  if (complete) sink_->Notify_WgTMEvent(out, kRtmWorkgroup);
}

void CRtmDataEvents::MergeAgent(int32_t dataType, const uint8_t* r) {
  const int32_t pad = I32(r);
  char number[17] = {};
  if (!LineNumber(pad, number)) return;
  // The entries' workgroup numbers are looked up before the map is touched.
  struct EntryName {
    bool found = false;
    char number[17] = {};
  };
  int32_t groups = 0;
  // The group count is capped at kRtmAgentInfos; a cumulative record has no entries and keeps
  // groups at 0.
  if (dataType == RTM_AGENT_DIR_48) groups = std::min<int32_t>(r[15], kRtmAgentInfos);
  if (dataType == RTM_AGENT_WGCUM_48) groups = std::min<int32_t>(r[10], kRtmAgentInfos);
  // Example: in a directory record, entry k = 2 begins at 20 + 2 * 18 = 56.
  const int32_t entryBase = dataType == RTM_AGENT_DIR_48 ? 20 : 15;
  const int32_t entrySize = dataType == RTM_AGENT_DIR_48 ? 18 : 32;
  std::vector<EntryName> names(static_cast<size_t>(groups));
  // These lookups happen before agentsLock_ is taken, so the line table lock is never held
  // together with it.
  for (int32_t k = 0; k < groups; ++k)
    names[k].found = LineNumber(I32(r + entryBase + k * entrySize), names[k].number);

  std::vector<uint8_t> out;
  {
    std::lock_guard<std::mutex> g(agentsLock_);
    auto found = agents_.find(pad);
    const bool fresh = found == agents_.end();
    Agent& a = fresh ? agents_[pad] : found->second;
    uint8_t* d = a.record;
    // Every part needs the agent's line number and rewrites it.
    std::memcpy(d, number, sizeof number);
    if (dataType == RTM_AGENT_DIR_48) {
      PutI32(d + ag::kCurTime, I32(r + 4));
      d[ag::kMask] = static_cast<uint8_t>(U16(r + 9));
      d[ag::kStatus] = AgentStatus(r[8]);
      PutU16(d + ag::kGroupNum, static_cast<uint32_t>(groups));
      PutU16(d + ag::kWord61, U16(r + 16));
      PutU16(d + ag::kWord63, U16(r + 18));
      for (int32_t k = 0; k < groups; ++k) {
        // An entry whose workgroup pad has no line is skipped, and that slot keeps whatever an
        // earlier merge left there.
        if (!names[k].found) continue;
        const uint8_t* s = r + entryBase + k * entrySize;
        uint8_t* e = d + kRtmAgentHead + k * kRtmAgentInfo;
        std::memcpy(e, names[k].number, 17);
        // The single login byte is widened to a 32-bit field.
        PutI32(e + ag::kLogin, s[4]);
        PutI32(e + ag::kLoginTimeStamp, I32(s + 5));
        PutI32(e + ag::kLogoutTimeStamp, I32(s + 9));
        PutI32(e + ag::kReasonCode, s[13]);
      }
    } else if (dataType == RTM_AGENT_CUM_48) {
      PutI32(d + ag::kCurTime, I32(r + 4));
      PutU16(d + ag::kPeriod, U16(r + 8));
      PutI32(d + ag::kNotReadyDuration, I32(r + 10));
      // 16-bit source counts are widened into 32-bit fields.
      PutI32(d + ag::kExtNumInCall, U16(r + 22));
      PutI32(d + ag::kExtInCallDuration, I32(r + 24));
      PutI32(d + ag::kExtNumOutCall, U16(r + 28));
      PutI32(d + ag::kExtOutCallDuration, I32(r + 30));
      PutI32(d + ag::kExtNumHoldTime, U16(r + 34));
      PutI32(d + ag::kExtHoldDuration, I32(r + 36));
    } else {
      PutI32(d + ag::kCurTime, I32(r + 4));
      PutU16(d + ag::kPeriod, U16(r + 8));
      PutU16(d + ag::kGroupNum, static_cast<uint32_t>(groups));
      PutU16(d + ag::kWord61, U16(r + 11));
      PutU16(d + ag::kWord63, U16(r + 13));
      for (int32_t k = 0; k < groups; ++k) {
        if (!names[k].found) continue;
        const uint8_t* s = r + entryBase + k * entrySize;
        uint8_t* e = d + kRtmAgentHead + k * kRtmAgentInfo;
        std::memcpy(e, names[k].number, 17);
        PutI32(e + ag::kNumInCall, U16(s + 4));
        PutI32(e + ag::kInCallDuration, I32(s + 6));
        PutI32(e + ag::kNumOutCall, U16(s + 10));
        PutI32(e + ag::kOutCallDuration, I32(s + 12));
        PutI32(e + ag::kNumWrapUpTime, U16(s + 16));
        PutI32(e + ag::kWrapUpTime, I32(s + 18));
        PutI32(e + ag::kNumHoldTime, U16(s + 22));
        PutI32(e + ag::kHoldDuration, I32(s + 24));
        PutI32(e + ag::kLoginDuration, I32(s + 28));
      }
    }
    if (fresh) {
      a.flags = static_cast<uint16_t>(dataType);
    } else {
      a.flags = static_cast<uint16_t>(a.flags | dataType);
      // Sent only once the directory, cumulative and workgroup-cumulative parts have each arrived
      // since the last send.
      if (a.flags == (RTM_AGENT_DIR_48 | RTM_AGENT_CUM_48 | RTM_AGENT_WGCUM_48)) {
        a.flags = 0;
        out.assign(d, d + kRtmAgent);
      }
    }
  }
  // Sent after agentsLock_ is released, from the copy taken under it.
  if (!out.empty()) sink_->Notify_AgentRTMEventEx(out.data(), kRtmAgent);
}

// Queue records are converted and sent at once, never merged; a pad with no line drops the record.
void CRtmDataEvents::QueueRecord(const uint8_t* r) {
  std::vector<uint8_t> q(kRtmWgQueue, 0);
  // The number is written straight into the first 17 bytes of the new record.
  if (!LineNumber(I32(r), reinterpret_cast<char*>(q.data()))) return;
  uint8_t* d = q.data();
  d[wg::kGroupType] = r[4];
  PutI32(d + wg::kQueuingAllowed, r[5]);
  PutI32(d + wg::kQTimeThreshold, I32(r + 6));
  PutI32(d + wg::kQLengthThreshold, I32(r + 10));
  PutI32(d + wg::kCurTime, I32(r + 14));
  const uint16_t length = U16(r + 18);
  // The full length is stored even above the cap, but only up to kRtmWgQueueEntries entries are
  // copied. For example, a length of 500 stores 500 and copies the capped count.
  PutU16(d + 34, length);
  const int32_t entries = std::min<int32_t>(length, kRtmWgQueueEntries);
  for (int32_t k = 0; k < entries; ++k) {
    // The source entries are 163 bytes each, starting at 20. Each is copied into a
    // kRtmWgQueueEntry slot from 36 as an int, a 41-byte text, the int at s + 152 and a 66-byte
    // text.
    const uint8_t* s = r + 20 + k * 163;
    uint8_t* e = d + 36 + k * kRtmWgQueueEntry;
    PutI32(e, I32(s));
    CopyBoundedText(reinterpret_cast<char*>(e + 4), 41, s + 4, 41);
    PutI32(e + 45, I32(s + 152));
    CopyBoundedText(reinterpret_cast<char*>(e + 49), 66, s + 45, 66);
  }
  sink_->Notify_WgQueueRTMEvent(q.data(), kRtmWgQueue);
}

}  // namespace vexacom
