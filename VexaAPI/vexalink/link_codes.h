// Command, response-result and event codes of the link, their names, and the per-command flags.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vexacom {

// The codes the link layer itself refers to.
enum LinkCode : int32_t {
  CMD_LOGON = 1016,
  CMD_GET_LINECONFIG = 1022,
  CMD_GET_CALLINFO = 1024,
  CMD_GET_EXTRACALLINFO = 1025,
  CMD_GET_VERSION = 1048,
  CMD_MMC = 1126,
  CMD_MWI_UPDATE = 1150,
  CMD_MGR_RELOCATE_IPEXT = 1153,
  RESP_RC_OK = 0,
  RESP_RC_LIST_END = 3024,
  EV_CODE_RTM_DATA = 5016,
};

// "UNKNOWN" for a code that is not in the table.
const char* GetRespCodeName(int32_t code);
const char* GetEventCodeName(int32_t code);
const char* GetCmdCodeName(int32_t code);

struct CommandFlagsRow {
  int32_t code;  // equals the row's index plus 1000 for a used row, else 0
  int32_t skip;  // the response may complete asynchronously while command-async is on
  int32_t apc;   // the response is dropped while the skip-response switch is on
  int32_t reserved;
};
static_assert(sizeof(CommandFlagsRow) == 16);

inline constexpr int32_t kCommandFlagsFirst = 1000;
inline constexpr size_t kCommandFlagsRows = 151;  // codes 1000 to 1150
extern const std::array<CommandFlagsRow, kCommandFlagsRows> CommandFlags;

// The flags of a code; 0 for empty rows and codes outside 1000 to 1150.
int32_t CommandSkipFlag(int32_t code);
int32_t CommandApcFlag(int32_t code);

}  // namespace vexacom
