// The toolbar's settings under the current user's key. The passwords are kept in memory only:
// they are neither read from nor written to the store, and a password an older version left
// there in clear text is removed at the next save.
#pragma once

#include <cstdint>
#include <string>

namespace agentcontrol {

constexpr char kSettingsKey[] = "SOFTWARE\\Norvane Zirozididereri, Inc.\\VexaAgent ActiveX Control";
constexpr char kSettingsVersion[] = "2.2.2.0";
constexpr uint32_t kMaxSettingBytes = 1024;

struct ToolbarSettings {
  std::string server;          // CTIServer
  std::string extension;       // ExtNum
  std::string extPassword;     // memory only
  std::string extType;         // ExtType: "1" is an IP extension
  std::string workgroups;      // WgpsNum
  std::string wgPasswords;     // memory only
  std::string trunkPrefix = "9";  // TrunkNum
  bool syncTime = true;        // SynchronizeTime
  bool monitorTrunk = false;   // MonitorTrunk
};

// Reads the values that count (a string of string type within 1024 bytes ending with a NUL; a
// DWORD of DWORD type, 1 on and anything else off); missing ones keep their current values.
void LoadSetting(ToolbarSettings& settings);
// Creates or opens the key and writes every value; the Win32 error when the key cannot be had.
int32_t SaveSetting(const ToolbarSettings& settings);

}  // namespace agentcontrol
