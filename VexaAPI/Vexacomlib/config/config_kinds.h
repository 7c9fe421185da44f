// The configuration kinds of the session's configuration commands: their masks, and the readers
// and writers of their records. The configuration objects install their own readers and writers;
// until a kind has one, its reader checks the record and makes no object, and its writer refuses.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "link_packet.h"
#include "platform/com/types.h"

struct IDispatch;

namespace vexacom {

class CASession;
struct Param;

inline constexpr int32_t kSysInfoType = 256;
inline constexpr int32_t kVoiceMailServerType = 0x4000;
inline constexpr int32_t kSysConfigAAMenu = 2;
inline constexpr int32_t kExtConfigPassword = 0;
inline constexpr int32_t kExtConfigPersonal = 8;
inline constexpr int32_t kExtConfigOutboundWG = 9;
inline constexpr int32_t kExtConfigCallerId = 14;
inline constexpr int32_t kExtConfigActivity = -1;
inline constexpr int32_t kMulticastMask = 4096;

// Reads the response's next parameter (the configuration block) into an object placed in *out.
// `done` is the command's done flag, which only a kind answered in several responses clears.
// Returns 0 on success.
using ConfigParser = std::function<int(CASession& session, CLinkParamList& params, IDispatch** out, int32_t* done)>;
// Adds p0 (the mask) and p1 (the block) for `object`; a non-zero result is returned as it stands.
using ConfigSerialiser = std::function<HRESULT(CASession& session, CLinkParamList& params, IDispatch* object)>;
// Makes the kind's empty object (the password object, an empty personal list).
using ConfigMaker = std::function<HRESULT(CASession& session, IDispatch** out)>;

// The request masks of a system kind (three for the speed dials); empty for an unlisted kind.
std::vector<int32_t> SysConfigMasks(int32_t type);
// The request mask of an extension kind (2048 for the activity, set only); 0 for an unlisted one.
int32_t ExtConfigMask(int32_t type);

// Installs (or, with an empty function, removes) a kind's reader, writer or maker.
void SetSysConfigParser(int32_t type, ConfigParser parser);
void SetExtConfigParser(int32_t type, ConfigParser parser);
void SetExtConfigSerialiser(int32_t type, ConfigSerialiser serialiser);
void SetExtConfigMaker(int32_t type, ConfigMaker maker);
ConfigParser SysConfigParser(int32_t type);
ConfigParser ExtConfigParser(int32_t type);
ConfigSerialiser ExtConfigSerialiser(int32_t type);
ConfigMaker ExtConfigMaker(int32_t type);

// The next parameter as a configuration block {int32 4, int32 length, record} holding at least
// `minimum` record bytes (of type 5 unless `anyType`); otherwise `line` is traced with the status.
bool ReadConfigBlock(CLinkParamList& params, int32_t minimum, bool anyType, const char* line, Param* block);
inline constexpr int32_t kConfigBlockHead = 8;
inline constexpr const char* kSysConfigFailLine = "CASession::Cmd_GET_SYSCONFIG() get response failed. nRet = %d";
inline constexpr const char* kExtConfigFailLine = "CASession::Cmd_GET_EXTCONFIG() get response failed. nRet = %d";

// Adds p0 `mask` and p1 the block {int32 4, int32 size, record}.
int AddConfigBlock(CLinkParamList& params, int32_t mask, const void* record, int32_t size);

}  // namespace vexacom
