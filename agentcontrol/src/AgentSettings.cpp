/*
 * Loads and saves the toolbar settings as named values under a key of the current user's registry
 * hive. LoadSetting opens the key and fills each field through ReadText or ReadFlag. Both leave a
 * field unchanged when its value is missing, of the wrong type or malformed, so the struct's
 * defaults survive. SaveSetting creates the key when needed, writes every field and then deletes
 * the two password value names. The two share only the key path and value names and keep no state
 * between calls.
 */
#include "AgentSettings.h"

#include <cstring>
#include <vector>

#include "AgentLog.h"
#include "platform/win/registry.h"

namespace agentcontrol {


namespace {

// The buffer is kMaxSettingBytes long, so a larger value fails the query and the target stays
// unchanged. Stored data such as "ab\0c\0" (size 5) ends with a NUL and yields "ab", cut at the
// first NUL.
void ReadText(HKEY key, const char* name, std::string& target) {
  DWORD type = 0;
  std::vector<uint8_t> data(kMaxSettingBytes);
  DWORD size = kMaxSettingBytes;
  if (RegQueryValueExA(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return;
  // Checking size == 0 first also keeps data[size - 1] in range.
  if (size == 0 || size > kMaxSettingBytes || data[size - 1] != 0) return;
  target.assign(reinterpret_cast<const char*>(data.data()), strnlen(reinterpret_cast<const char*>(data.data()), size));
}

// Only a four-byte REG_DWORD counts; 1 gives true, and 0, 2 or 0xFFFFFFFF give false.
void ReadFlag(HKEY key, const char* name, bool& target) {
  DWORD type = 0;
  uint8_t data[sizeof(DWORD)] = {};
  DWORD size = sizeof data;
  if (RegQueryValueExA(key, name, nullptr, &type, data, &size) != ERROR_SUCCESS) return;
  if (type != REG_DWORD || size != sizeof(DWORD)) return;
  DWORD value = 0;
  std::memcpy(&value, data, sizeof value);
  target = value == 1;
}

void WriteText(HKEY key, const char* name, const std::string& text) {
  // The size includes the terminating NUL, which ReadText requires; without it the value would be
  // ignored at the next load.
  RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                      static_cast<DWORD>(text.size() + 1));
}

void WriteFlag(HKEY key, const char* name, bool on) {
  const DWORD value = on ? 1 : 0;
  RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
}

}  // namespace

void LoadSetting(ToolbarSettings& s) {
  WriteLogLine("LoadSetting() S");
  HKEY key = nullptr;
  // When the key cannot be opened, for example before any save, every field keeps the value it
  // came in with.
  if (RegOpenKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) {
    WriteLogLine("LoadSetting() E");
    return;
  }
  WriteLogLine("LoadSetting() S1");
  std::string version;
  ReadText(key, "Version", version);  // read and not used
  WriteLogLine("LoadSetting() S2");
  ReadText(key, "CTIServer", s.server);
  WriteLogLine("LoadSetting() S3");
  ReadText(key, "ExtNum", s.extension);
  WriteLogLine("LoadSetting() S4");  // the extension password stays in memory
  WriteLogLine("LoadSetting() S5");
  ReadText(key, "ExtType", s.extType);
  WriteLogLine("LoadSetting() S6");
  ReadText(key, "WgpsNum", s.workgroups);
  WriteLogLine("LoadSetting() S7");  // the workgroup passwords stay in memory
  WriteLogLine("LoadSetting() S8");
  ReadText(key, "TrunkNum", s.trunkPrefix);
  WriteLogLine("LoadSetting() S9");
  ReadFlag(key, "SynchronizeTime", s.syncTime);
  WriteLogLine("LoadSetting() S10");
  ReadFlag(key, "MonitorTrunk", s.monitorTrunk);
  WriteLogLine("LoadSetting() S11");
  RegCloseKey(key);
  WriteLogLine("LoadSetting() E");
}

// Once the key is created or opened the result is ERROR_SUCCESS, whatever the individual writes
// return.
int32_t SaveSetting(const ToolbarSettings& s) {
  HKEY key = nullptr;
  const LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_READ | KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  WriteText(key, "Version", kSettingsVersion);
  WriteText(key, "CTIServer", s.server);
  WriteText(key, "ExtNum", s.extension);
  WriteText(key, "ExtType", s.extType);
  WriteText(key, "WgpsNum", s.workgroups);
  WriteText(key, "TrunkNum", s.trunkPrefix);
  WriteFlag(key, "SynchronizeTime", s.syncTime);
  WriteFlag(key, "MonitorTrunk", s.monitorTrunk);
  // Deleting these names keeps no password in the store; deleting an absent value has no effect
  // here.
  RegDeleteValueA(key, "ExtPswd");
  RegDeleteValueA(key, "WgpsPswd");
  RegCloseKey(key);
  return ERROR_SUCCESS;
}

}  // namespace agentcontrol
