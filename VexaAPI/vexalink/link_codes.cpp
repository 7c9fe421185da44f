// Names of the link's result, event and command codes, and the per-command flags.
#include "link_codes.h"

#include <algorithm>
#include <cstddef>
#include <mutex>

namespace vexacom {
namespace {

// One row of a name table: a numeric code and its static name text.
struct CodeName {
  int32_t code;
  const char* name;
};

// These tables are left non-const because Lookup sorts them in place on first use. The rows can
// therefore be written in any order.
CodeName g_respNames[] = {
    {0, "RESP_RC_OK"},
    {3001, "RESP_RC_INVALID_ID"},
    {3002, "RESP_RC_INVALID_CMD"},
    {3003, "RESP_RC_INVALID_PARAM"},
    {3004, "RESP_RC_INVALID_PWD"},
    {3005, "RESP_RC_INVALID_STATE"},
    {3007, "RESP_RC_INVALID_DATA"},
    {3009, "RESP_RC_SYSTEM_ERROR"},
    {3010, "RESP_RC_PROTOCOL_ERROR"},
    {3011, "RESP_RC_PORT_OUTOFREACH"},
    {3013, "RESP_RC_NOT_LOGON"},
    {3014, "RESP_RC_LOGON_ALREADY"},
    {3015, "RESP_RC_WEBCALL_REJECT"},
    {3016, "RESP_RC_ECHO"},
    {3018, "RESP_RC_INSERT_DUPLICATE"},
    {3019, "RESP_RC_CALLDB_FULL"},
    {3020, "RESP_RC_DBLINK_ERROR"},
    {3021, "RESP_RC_NO_RECORD_SELECTED"},
    {3024, "RESP_RC_LIST_END"},
    {3025, "RESP_RC_LOGON_FAILED"},
    {3026, "RESP_RC_CALL_ABANDONED"},
    {3027, "RESP_RC_MAXDBCON_REACHED"},
    {3028, "RESP_RC_BACKUP_INPROCESS"},
    {3029, "RESP_RC_SQLTEMPDB_FULL"},
    {3030, "RESP_RC_NO_MORE_SESSION"},
    {3031, "RESP_RC_OPTIONPACK_NOT_INSTALLED"},
    {3032, "RESP_RC_IPEXT_NOTENABLED"},
    {3033, "RESP_RC_IPEXT_IPFIXED"},
    {3034, "RESP_RC_LINEBUSY"},
    {3035, "RESP_RC_INVALID_ACCODE"},
    {3036, "RESP_RC_APC_INVALID_CONTROLLER"},
    {3037, "RESP_RC_APC_EXTENSION_BUSY"},
    {3038, "RESP_RC_ACCESSDENY"},
    {3050, "RESP_RC_NO_MORE_CONSOLE"},
    {3051, "RESP_RC_LOGIN_ISBLOCKED"},
    {3052, "RESP_RC_LOGIN_OK_UNSECURE_PWD"},
    {3054, "RESP_RC_INVALID_RESOURCE"},
    {3056, "RESP_RC_NO_PRIVILEGE"},
    {3057, "RESP_RC_WARN_VERSIONMISMATCH"},
    {3058, "RESP_RC_ERR_VERSIONMISMATCH"},
    {3059, "RESP_RC_QUEUE_CALL_LOCKED"},
    {3100, "RESP_RC_VR_SYSTEM_DISABLE"},
    {3101, "RESP_RC_VR_RECORDING_IN_PROGRESS"},
    {3102, "RESP_RC_VR_FILE_CANNOT_OPEN"},
    {3103, "RESP_RC_VR_DISK_FULL"},
    {3104, "RESP_RC_VR_VRSERVICE_NOT_INSTALLED"},
    {3105, "RESP_RC_VR_MAILBOX_IS_FULL"},
    {3106, "RESP_RC_VR_INVALID_VRTYPE"},
    {3107, "RESP_RC_VR_EXT_DISABLE"},
    {3108, "RESP_RC_VR_NOT_SUPPORTED"},
    {3109, "RESP_RC_VR_NOT_START"},
    {3110, "RESP_RC_VR_DISABLE_SUPERVISORCTRL"},
    {3111, "RESP_RC_VR_TRK_DISABLE"},
    {3121, "RESP_RC_FEATURE_DISABLE"},
    {3122, "RESP_RC_CALLWAITING_DISABLE"},
    {3123, "RESP_RC_NOT_WORKGROUP"},
    {3124, "RESP_RC_NOT_LOGIN_WG"},
    {3125, "RESP_RC_NO_VALID_EXT"},
    {3126, "RESP_RC_NOT_VOICE_CALL"},
    {3127, "RESP_RC_NEED_REDIRECT"},
    {3128, "RESP_RC_CANT_REDIRECT"},
    {3129, "RESP_RC_NO_FAX_CAPACITY"},
    {3998, "RESP_RC_ERROR"},
};

CodeName g_eventNames[] = {
    {5000, "EV_CODE_RESET"},
    {5001, "EV_CODE_RING"},
    {5002, "EV_CODE_RING_BACK"},
    {5003, "EV_CODE_STCHG"},
    {5004, "EV_CODE_DIGIT"},
    {5005, "EV_CODE_MWI"},
    {5006, "EV_CODE_PARK"},
    {5007, "EV_CODE_CALLDROP"},
    {5008, "EV_CODE_QEMPTY"},
    {5009, "EV_CODE_SYSREINIT"},
    {5010, "EV_CODE_INQUEUE"},
    {5011, "EV_CODE_OUTQUEUE"},
    {5012, "EV_CODE_LINEREINIT"},
    {5013, "EV_CODE_IPCALL_STARTED"},
    {5014, "EV_CODE_PUSHED_URL"},
    {5015, "EV_CODE_AGENT_STATE_CHG"},
    {5016, "EV_CODE_RTM_DATA"},
    {5017, "EV_CODE_CONFIG_CHG"},
    {5018, "EV_CODE_SYSCONFIG_CHG"},
    {5019, "EV_CODE_DDR_REQUEST"},
    {5020, "EV_CODE_OC_EXPROC"},
    {5021, "EV_CODE_APC_CALLPRESENT"},
    {5022, "EV_CODE_APC_DIGIT"},
    {5023, "EV_CODE_APC_STATUS"},
    {5024, "EV_CODE_APC_RINGBACK"},
    {5025, "EV_CODE_APC_CALLDROP"},
    {5026, "EV_CODE_APC_FAX"},
    {5027, "EV_CODE_APC_FAREND_RBK"},
    {5030, "EV_CODE_CONFIG_CHG2"},
    {5032, "EV_CODE_TONE"},
    {5040, "EV_CODE_VR"},
    {5041, "EV_CODE_ACCOUNT"},
    {5042, "EV_CODE_SERVERINFO"},
    {5043, "EV_CODE_SERVICEINFO"},
    {5046, "EV_CODE_APPCFG_REQUEST"},
    {5047, "EV_CODE_CONNECT_BY_APC"},
    {5048, "EV_CODE_CONFIG_WG_CHG"},
    {5049, "EV_CODE_QUEUE"},
    {5050, "EV_CODE_GROUP_PAGING"},
    {5051, "EV_CODE_TRUNKRING"},
    {5052, "EV_CODE_MMC"},
    {5053, "EV_CODE_CONNECTOK"},
    {5054, "EV_CODE_BUZINESS_HOUR_PROFILE_CHANGE"},
    {5055, "EV_CODE_REDUND_CONTROL_STATUS"},
    {5056, "EV_CODE_CONFIG_SERVICE"},
    {5057, "EV_CODE_GATEWAY_CHANGED"},
    {5058, "EV_CODE_CONF_MUTE"},
    {5059, "EV_CODE_CONF_HOSTCHANGE"},
    {5060, "EV_CODE_CONF_TYPE"},
    {5061, "EV_CODE_REMOTEEXT_STCHG"},
    {5062, "EV_CODE_REMOTEEXT_ACTCHG"},
};

// This table is not in code order (1151 comes first), which is why each table is sorted before any
// search.
CodeName g_cmdNames[] = {
    {1151, "CMD_UPDATE_CALLINFO"},
    {1001, "CMD_SET_VERSION"},
    {1002, "CMD_MAKECALL"},
    {1003, "CMD_ANSWER"},
    {1004, "CMD_DROPCALL"},
    {1005, "CMD_REDIRECT"},
    {1006, "CMD_HOLD"},
    {1007, "CMD_RESET"},
    {1008, "CMD_RING"},
    {1009, "CMD_PLAY"},
    {1010, "CMD_RECORD"},
    {1011, "CMD_PING"},
    {1012, "CMD_SIM_CHARS"},
    {1013, "CMD_SIM_ONHOOK"},
    {1014, "CMD_CALLMONITORING"},
    {1015, "CMD_REALTIMEMONITOR"},
    {1016, "CMD_LOGON"},
    {1017, "CMD_LOGOFF"},
    {1018, "CMD_LOGON_WORKGROUP"},
    {1019, "CMD_WEBCALL_SETUP"},
    {1020, "CMD_PUSH_URL"},
    {1021, "CMD_GET_LINEINFO"},
    {1022, "CMD_GET_LINECONFIG"},
    {1023, "CMD_SET_LINECONFIG"},
    {1024, "CMD_GET_CALLINFO"},
    {1025, "CMD_GET_EXTRACALLINFO"},
    {1026, "CMD_SET_USERDATA"},
    {1027, "CMD_GET_SYSCONFIG"},
    {1028, "CMD_GET_WORKGROUPINFO"},
    {1029, "CMD_GET_SERVERTIMESTAMP"},
    {1030, "CMD_GET_AGENTSTATE"},
    {1031, "CMD_SET_AGENTSTATE"},
    {1032, "CMD_GET_MONITORENTRY"},
    {1033, "CMD_SET_MONITORENTRY"},
    {1034, "CMD_GET_VMDLISTID"},
    {1035, "CMD_GET_VMDLISTENTRY"},
    {1036, "CMD_SET_VMDLIST"},
    {1037, "CMD_GET_REASONCODE"},
    {1046, "CMD_SEND_VM"},
    {1047, "CMD_DDR_RESPONSE"},
    {1048, "CMD_GET_VERSION"},
    {1049, "CMD_APC_RING_EXT"},
    {1050, "CMD_APC_MAKE_CALL"},
    {1051, "CMD_APC_DROP_CALL"},
    {1052, "CMD_APC_TRANSFER_CALL"},
    {1053, "CMD_APC_PLAY_VOICE"},
    {1054, "CMD_APC_STOP_PLAY_VOICE"},
    {1055, "CMD_APC_RECORD_VOICE"},
    {1056, "CMD_APC_STOP_RECORD_VOICE"},
    {1057, "CMD_APC_PLAY_DTMF"},
    {1058, "CMD_APC_SWITCH_MUSIC"},
    {1059, "CMD_APC_GET_DATA"},
    {1060, "CMD_APC_SET_DATA"},
    {1061, "CMD_APC_CONNECT_CALL"},
    {1062, "CMD_APC_SNATCH_LINE"},
    {1063, "CMD_APC_PLAY_FILES"},
    {1064, "CMD_APC_CALLREJECT_SET"},
    {1065, "CMD_APC_ANSWER_CALL"},
    {1066, "CMD_APC_REJECT_CALL"},
    {1067, "CMD_APC_PASS_CALL"},
    {1070, "CMD_FORCE_WORKGROUP_LOGOFF"},
    {1075, "CMD_VOICE_RECORD"},
    {1077, "CMD_CALLPICKUP"},
    {1078, "CMD_GETREALTIMEDATA"},
    {1079, "CMD_VMACTION"},
    {1086, "CMD_STORAGE"},
    {1087, "CMD_REQUEST_OFFHOOK"},
    {1088, "CMD_SUBSCRIBE_EVENT"},
    {1090, "CMD_START_CALLRECORD"},
    {1091, "CMD_STOP_CALLRECORD"},
    {1092, "CMD_PAUSE_CALLRECORD"},
    {1093, "CMD_CONFERENCE"},
    {1094, "CMD_APC_PLAY_TONE"},
    {1095, "CMD_APC_CONNECT_BRIDGE"},
    {1096, "CMD_APC_DISCONNECT_BRIDGE"},
    {1097, "CMD_APC_KORVIQ_UPDATE_GROUP"},
    {1098, "CMD_APC_KORVIQ_UPDATE_CALL"},
    {1099, "CMD_APC_KORVIQ_REQUEST_CALL"},
    {1100, "CMD_APC_KORVIQ_DISTRIBUTE_CALL"},
    {1119, "CMD_APPCFG_REQUEST"},
    {1120, "CMD_APPCFG_RESPONSE"},
    {1121, "CMD_SET_Q_CALL_PRIORITY"},
    {1122, "CMD_QUEUE"},
    {1123, "CMD_GET_WG_CONFIG"},
    {1124, "CMD_MGR_RELOCATE_EXT"},
    {1125, "CMD_GET_LINEPORT"},
    {1126, "CMD_MMC"},
    {1127, "CMD_GET_BUZINESSHOUR"},
    {1128, "CMD_UPDATE_REDUND_STATUS"},
    {1129, "CMD_GET_REDIRECTINFO"},
    {1130, "CMD_GET_REMOTEEXT"},
    {1131, "CMD_ACTIVITY"},
    {1132, "CMD_REQ_MCPACKET"},
    {1133, "CMD_EXT_CALL_UPDATE"},
    {1134, "CMD_GET_LINE_VMINFO"},
    {1135, "CMD_IPPHONE_NETWORK_STATUS"},
    {1136, "CMD_APC_SEND_FAX"},
    {1137, "CMD_APC_RECEIVE_FAX"},
    {1138, "CMD_APC_FAX_CANCEL"},
    {1145, "CMD_APC_PLAY_VOICE2"},
    {1146, "CMD_SET_ACCOUNT_CODE"},
    {1147, "CMD_CHANGE_MONITOR_CONFIG"},
    {1148, "CMD_LINE_PARK"},
    {1149, "CMD_GET_VEXAWARE_TYPE"},
    {1150, "CMD_MWI_UPDATE"},
};

// These asserts pin only the row counts. Adding or removing a row means updating the count here,
// but the order of rows and whether codes repeat are not checked.
static_assert(sizeof(g_respNames) / sizeof(g_respNames[0]) == 63);
static_assert(sizeof(g_eventNames) / sizeof(g_eventNames[0]) == 51);
static_assert(sizeof(g_cmdNames) / sizeof(g_cmdNames[0]) == 105);

// Ties a name table to the once-flag that guards its single in-place sort.
struct SortedTable {
  CodeName* rows;
  size_t count;
  std::once_flag once;
};

// Lookup is called on the resp, event and cmd tables by the indexes 0, 1 and 2 used below.
SortedTable g_tables[3] = {{g_respNames, std::size(g_respNames), {}},
                           {g_eventNames, std::size(g_eventNames), {}},
                           {g_cmdNames, std::size(g_cmdNames), {}}};

// Returns the name for the code, or the literal "UNKNOWN". Either way the text has static storage,
// so callers may keep the pointer.
const char* Lookup(SortedTable& t, int32_t code) {
  // call_once makes the first lookup on each table sort it exactly once, even when several threads
  // look up at the same time. After that, the rows are only read.
  std::call_once(t.once, [&t] {
    std::sort(t.rows, t.rows + t.count, [](const CodeName& a, const CodeName& b) { return a.code < b.code; });
  });
  const CodeName* begin = t.rows;
  const CodeName* end = t.rows + t.count;
  // Binary search over the sorted rows. If a code appeared twice, which of its names is returned
  // would not be fixed, because std::sort is not stable.
  const CodeName* it =
      std::lower_bound(begin, end, code, [](const CodeName& row, int32_t c) { return row.code < c; });
  // A code that falls between rows lands on the next larger row, so the code comparison is needed.
  // For example, resp code 3006 lands on 3007 and yields "UNKNOWN".
  return (it != end && it->code == code) ? it->name : "UNKNOWN";
}

// A row for the code with its skip, apc and remaining field all 0.
constexpr CommandFlagsRow Row(int32_t code) { return CommandFlagsRow{code, 0, 0, 0}; }

// Only codes listed here get a filled row in the flag table. Every other slot stays
// value-initialised with code 0, which FlagsRow uses to reject it.
constexpr int32_t kRowCodes[] = {
    1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015,
    1016, 1017, 1018, 1019, 1020, 1021, 1022, 1023, 1024, 1025, 1026, 1027, 1028, 1029, 1030,
    1031, 1032, 1033, 1034, 1035, 1036, 1037, 1046, 1047, 1048, 1049, 1050, 1051, 1052, 1053,
    1054, 1055, 1056, 1057, 1058, 1059, 1060, 1061, 1062, 1063, 1064, 1065, 1066, 1067, 1070,
    1075, 1077, 1078, 1079, 1086, 1087, 1088, 1090, 1091, 1092, 1093, 1094, 1095, 1096, 1097,
    1098, 1099, 1100, 1119, 1120, 1121, 1122, 1123, 1124, 1125, 1126, 1127, 1128, 1129, 1130,
    1131, 1132, 1133, 1134, 1135, 1136, 1137, 1138, 1145, 1146, 1147, 1148, 1149, 1150};
// A code listed here or in kApcCodes but missing from kRowCodes is ignored, since BuildFlags only
// walks kRowCodes.
constexpr int32_t kSkipCodes[] = {1002, 1003, 1004, 1006, 1008, 1009, 1013, 1014, 1023,
                                  1033, 1046, 1077, 1090, 1091, 1092, 1131, 1146, 1150};
constexpr int32_t kApcCodes[] = {1051, 1052, 1053, 1054, 1055, 1056, 1057, 1060, 1063};

// A linear scan that is usable in constant expressions, because BuildFlags is constexpr.
constexpr bool Contains(const int32_t* list, size_t n, int32_t code) {
  for (size_t i = 0; i < n; ++i)
    if (list[i] == code) return true;
  return false;
}

// Places each listed code's row at the slot given by its offset from kCommandFlagsFirst. For
// example, 1051 is in both kRowCodes and kApcCodes, so its row gets apc 1 and skip 0.
constexpr std::array<CommandFlagsRow, kCommandFlagsRows> BuildFlags() {
  std::array<CommandFlagsRow, kCommandFlagsRows> rows{};
  for (int32_t code : kRowCodes) {
    CommandFlagsRow row = Row(code);
    row.skip = Contains(kSkipCodes, std::size(kSkipCodes), code) ? 1 : 0;
    row.apc = Contains(kApcCodes, std::size(kApcCodes), code) ? 1 : 0;
    rows[static_cast<size_t>(code - kCommandFlagsFirst)] = row;
  }
  return rows;
}

}  // namespace

// The table is built once when the program starts and is read-only after that.
const std::array<CommandFlagsRow, kCommandFlagsRows> CommandFlags = BuildFlags();

const char* GetRespCodeName(int32_t code) { return Lookup(g_tables[0], code); }
const char* GetEventCodeName(int32_t code) { return Lookup(g_tables[1], code); }
const char* GetCmdCodeName(int32_t code) { return Lookup(g_tables[2], code); }

static const CommandFlagsRow* FlagsRow(int32_t code) {
  // Codes outside the table's range get no row, so both flag queries return 0 for them.
  if (code < kCommandFlagsFirst || code >= kCommandFlagsFirst + static_cast<int32_t>(kCommandFlagsRows))
    return nullptr;
  const CommandFlagsRow& row = CommandFlags[static_cast<size_t>(code - kCommandFlagsFirst)];
  // A slot in range whose stored code differs, such as a gap like 1040, is treated as having no
  // row.
  return row.code == code ? &row : nullptr;
}

// Returns the row's skip flag: 1 only for codes in kSkipCodes, and 0 for every other code,
// including named codes without a row such as 1151.
int32_t CommandSkipFlag(int32_t code) {
  const CommandFlagsRow* row = FlagsRow(code);
  return row ? row->skip : 0;
}

// Returns 1 only for the codes listed in kApcCodes, and 0 for everything else.
int32_t CommandApcFlag(int32_t code) {
  const CommandFlagsRow* row = FlagsRow(code);
  return row ? row->apc : 0;
}

}  // namespace vexacom
