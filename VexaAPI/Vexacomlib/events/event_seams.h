// Events whose objects belong to other object families of the library (call-forward ring and
// recording events, APC state/digit/command-result and fax events, message-waiting information,
// queue events, configuration-change events, agent log-state events, routing requests). The
// session's notification fills a plain record and hands it to the maker registered for that
// record; while no maker is registered the notification fires nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "VexaComLib.h"

namespace vexacom {

class CASession;

struct ForwardRingFields {
  int32_t linePad = 0;
  int32_t callPad = 0;
  std::string callerId;    // at most 40 characters
  std::string callerName;  // at most 64 characters
};
struct RecordEventFields {
  int32_t location = 0;
  uint8_t block[6] = {};  // recording state, int32 pad, flags
};
struct ApcStateFields {
  int32_t state = 0;
  int32_t callHandle = 0;
};
struct ApcDigitFields {
  int32_t callHandle = 0;
  char digit = 0;
};
struct ApcCmdResultFields {
  int32_t callHandle = 0;
  int32_t command = 0;
  int32_t result = 0;
  int32_t returnValue = 0;
  int32_t returnValueEx = 0;  // command 1145 only
};
struct FaxFields {
  int32_t callHandle = 0;
  int32_t faxTag = 0;
  int32_t eventCode = 0;
  int32_t eventValue = 0;
};
struct MwiExFields {
  int32_t pad = 0;
  int32_t value = 0;
  uint8_t record[76] = {};
};
struct QueueFields {
  int32_t type = -1;  // A_QUEUE_EVENT_TYPE; -1 when the kind set none
  int32_t sessionId = 0;
  int32_t wgPad = 0;
  int32_t callPad = 0;
  int32_t priority = 0;
  int32_t sklr = 0;
  std::string wgNumber;
  std::string callerId;
  std::string callerName;
  std::string digit;
  bool hasPriority = false;
  bool hasSklr = false;
};
struct ConfigChangeFields {
  int32_t type = 0;  // A_SYSCFG_CHG_TYPE or A_EXTCFG_CHG_TYPE
  int32_t value = 0;
  int32_t dataFlag = 0;
  int32_t pad = 0;
  std::string number;  // system changes only
  bool system = false;  // a change of the system's settings (else of an extension's)
};
// A real-time-monitor record as the server sent it (or as the merge built it); `eventType` is
// the notification's event type, which names the object to make.
struct RtmRecordFields {
  int32_t eventType = 0;
  std::vector<uint8_t> record;
};
// A line's need of an account code.
struct AccountNeedFields {
  int32_t pad = 0;
  bool needed = false;
};
// A remote extension's change: its activity (type 0) or its state (type 1).
struct RemoteExtEventFields {
  int32_t type = 0;  // A_RMEXT_EVENT_TYPE
  std::string extension;
  int32_t state = -1;
  int32_t activityId = 0;
  std::string activityName;
};
struct AgentLogStateFields {
  int32_t agent = 0;
  int32_t workgroup = 0;
  int32_t state = 0;
};
struct DdrFields {
  int32_t location = 0;
  int32_t sequenceId = 0;
  bool v41 = false;
  std::vector<uint8_t> record;  // the 3466-byte routing-request record
  std::string extra;            // V41: the extra text
};

// A GET_WORKGROUPINFO response's members: 7 bytes each, with the workgroup's pad.
struct WgMemberListFields {
  int32_t workgroupPad = 0;
  std::vector<std::array<uint8_t, 7>> members;
};

// The maker of the object for one record kind.
template <class Fields>
class EventObjectMaker {
 public:
  using Fn = HRESULT (*)(CASession& session, const Fields& fields, IDispatch** out);
  static void Set(Fn fn) { Slot().store(fn); }
  static Fn Get() { return Slot().load(); }

 private:
  static std::atomic<Fn>& Slot() {
    static std::atomic<Fn> fn{nullptr};
    return fn;
  }
};

// Turns the text of a configuration-service event into its action, data type and parameter;
// false when the text names no configuration path. Without a registered parser (or after
// registering null) the storage service's reading of the text is used.
struct ConfigServiceFields {
  int32_t action = 0;
  int32_t type = 0;
  std::string param;
};
using ConfigServiceParser = bool (*)(const std::string& text, ConfigServiceFields* out);
void SetConfigServiceParser(ConfigServiceParser parser);
ConfigServiceParser GetConfigServiceParser();

}  // namespace vexacom
