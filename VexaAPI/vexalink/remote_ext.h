// Remote extensions: the 147-byte record of the server's remote-extension lists and the 196-byte
// entry the session keeps per extension number.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace vexacom {

#pragma pack(push, 1)
struct RemoteExtRecord {
  char ExtNum[12];
  char FirstName[32];
  char LastName[32];
  uint8_t Type;   // A_LINE_TYPE
  uint8_t Flags;  // bit 0 do-not-disturb, bit 1 forwarding
  uint8_t reserved1[2];
  int32_t Tenant;
  uint8_t DialByName;
  char DepartmentName[32];
  char SiteName[32];
  uint8_t reserved2[3];
  int32_t ActivityID;
  char ActivityName[36];
  int32_t State;  // A_LINE_STATE
};
static_assert(sizeof(RemoteExtRecord) == 196);
#pragma pack(pop)

inline constexpr int32_t kRemoteExtWireSize = 147;
inline constexpr int32_t A_LINE_STATE_RMEXT_OFFLINE = 39;

// The session's remote extensions by number, with their own lock.
struct RemoteExtMap {
  std::mutex lock;
  std::map<std::string, RemoteExtRecord> records;
};

// The extension number of a 147-byte wire record (at most 10 characters).
std::string RemoteExtNumberOf(const uint8_t* wire);
// Enters one 147-byte wire record: a new number gets a fresh record (type 7, everything else
// empty); a known one keeps its activity. The state becomes 39 (offline) either way.
void ApplyRemoteExt(RemoteExtMap& map, const uint8_t* wire);

}  // namespace vexacom
