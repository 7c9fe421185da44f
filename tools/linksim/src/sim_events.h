// The parameter lists of the server's events beyond line and call states, as the simulated PBX
// sends them with LinkSimServer::SendEvent (code in the comment of each).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link_sim_server.h"
#include "sim_codec.h"
#include "sim_control.h"
#include "sim_pbx.h"

namespace linksim::events {

using Params = std::vector<SimParam>;

// A type-5 block: an int32 tag and the data's length in front of the data.
SimParam TaggedBlock(int32_t id, const std::vector<uint8_t>& data, int32_t tag = 5);
// A type-4 block of little-endian int32 words.
SimParam Words(int32_t id, const std::vector<int32_t>& words);

struct Park {
  int32_t type = 1;  // 0 personal, 1 system, 2 with caller name, DNIS, time and parker
  int32_t action = 0;
  int32_t callerPad = 0;
  std::string extension, callerId, text, callerName, dnis;
  int32_t time = 0;
  int32_t parkerPad = 0;
};
Params ParkEvent(const Park& p);                                       // 5006
Params Recording(uint8_t state, int32_t pad, uint8_t flags);            // 5040
Params ConfMute(int32_t callPad, int32_t mute);                         // 5058
Params ConfHost(int32_t pad);                                           // 5059
Params Digit(const std::string& digits);                                // 5004
Params TrunkDigit(const std::string& digits, int32_t trunkPad, int32_t flag);  // 5004
Params Mwi(int32_t value, const std::vector<uint8_t>* record = nullptr);       // 5005
Params InQueue(int32_t sessionId, int32_t wgPad, const std::string& wgNumber, int32_t callPad,
               const std::string& callerId, const std::string& callerName, int32_t priority);  // 5010, 5011
struct QueueRecord {
  int32_t sessionId = 0, wgPad = 0, callPad = 0;
  std::string wgNumber, callerId, callerName;
  int32_t extra = 0;     // priority or SKLR
  std::string digits;    // kind 1
};
Params Queue(int32_t kind, const QueueRecord& r);                      // 5049
Params Url(const std::string& url);                                     // 5014
Params AgentState(int32_t a, int32_t b);                                // 5015
// CONFIG_CHG and SYSCONFIG_CHG: bit, value and, with a data flag, the text behind it.
Params ConfigChange(int32_t bit, int32_t value, int32_t dataFlag = 0, const std::string* text = nullptr);  // 5017, 5018
Params ConfigChange2(int32_t kind, int32_t value);                      // 5030
// A routing request: the 3490-byte block (sequence id, location, record) and the V41 menu text.
Params Ddr(int32_t sequenceId, int32_t location, const std::string* extra = nullptr);  // 5019
// The fields of a routing request's 3466-byte record (texts cut to their fields; the rest zero).
struct DdrRecord {
  std::string version;
  int32_t callSession = 0;
  int32_t state = 0;  // -1 disconnect, 0 ok, 1 time-out, 2 play ok, 3 play interrupted
  std::string dnis, ani, formData, ivrData, userData, srcUrl, urlHistory, aaMenuId;
};
std::vector<uint8_t> DdrRecordBytes(const DdrRecord& r);
Params Ddr(int32_t sequenceId, int32_t location, const DdrRecord& r, const std::string* extra = nullptr);  // 5019
struct OcMessage {
  int32_t ownerPad = 0, urgentVoice = 0, urgentMime = 0, voice = 0, mime = 0, senderType = 0, msgType = 0,
          recvTime = 0;
  std::string callerId;
};
Params OcExProc(const OcMessage& m);                                    // 5020
Params ApcCallPresent(int32_t handle, const SimCall& call);            // 5021
Params ApcRingBack(int32_t handle, const SimCall& call);               // 5024
Params ApcHandle(int32_t handle);                                       // 5025, 5027
Params ApcDigit(int32_t handle, char digit);                            // 5022
Params Tone(int32_t pad, int32_t tone, int32_t direction);              // 5032
Params MmcDispatch(int32_t sessionId, int32_t agentPad, int32_t mmcType);  // 5052 kind 1
Params MmcRemove(int32_t kind, int32_t sessionId, const std::string& callerId, const std::string& dest,
                 int32_t mmcType);                                      // 5052 kinds 2, 4
Params TrunkRing(int32_t handle, const SimCall& call);                 // 5051
Params Redundancy(int32_t state, int32_t other);                        // 5055
Params ConfigService(const std::string& text);                          // 5056

// Control verbs that send these events by name ("family help" lists them).
void AddEventVerbs(SimControl& control, LinkSimServer& server);

}  // namespace linksim::events
