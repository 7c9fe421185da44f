/*
 * Enters the server's 147-byte remote-extension wire records into a map of 196-byte session
 * records keyed by extension number. Fields are read at the fixed wire offsets below, and text
 * fields go through Take with a limit of 10 or 30 characters. The tenant is read little-endian,
 * and every record applied is marked offline.
 */
#include "remote_ext.h"

#include <algorithm>
#include <cstring>

#include "line_table.h"

namespace vexacom {
namespace {

constexpr size_t kWireNumber = 0, kWireFirst = 12, kWireLast = 44, kWireType = 76, kWireFlags = 77,
                 kWireTenant = 78, kWireDialByName = 82, kWireDepartment = 83, kWireSite = 115;

// Copies at most `taken` characters of a wire text of `size` bytes.
void Take(char* to, size_t toSize, const uint8_t* from, size_t size, size_t taken) {
  // Example: ExtNum has 12 bytes and a limit of 10, so cap is 11 and byte 11 is zeroed after the
  // copy.
  const size_t cap = std::min(toSize, taken + 1);
  CopyBoundedText(to, cap, from, size);
  std::memset(to + cap, 0, toSize - cap);
}

}  // namespace

std::string RemoteExtNumberOf(const uint8_t* wire) {
  char number[11];
  CopyBoundedText(number, sizeof number, wire + kWireNumber, 12);
  return number;
}

void ApplyRemoteExt(RemoteExtMap& map, const uint8_t* wire) {
  const std::string number = RemoteExtNumberOf(wire);
  // try_emplace keeps an existing record, so ActivityID and ActivityName survive a repeated
  // record. A new record is zeroed and typed A_LINE_RMTEXT, and the wire's type byte then
  // overwrites that type.
  auto [it, fresh] = map.records.try_emplace(number);
  RemoteExtRecord& r = it->second;
  if (fresh) {
    std::memset(&r, 0, sizeof r);
    r.Type = A_LINE_RMTEXT;
  }
  Take(r.ExtNum, sizeof r.ExtNum, wire + kWireNumber, 12, 10);
  Take(r.FirstName, sizeof r.FirstName, wire + kWireFirst, 32, 30);
  Take(r.LastName, sizeof r.LastName, wire + kWireLast, 32, 30);
  r.Type = wire[kWireType];
  r.Flags = wire[kWireFlags];
  const uint8_t* t = wire + kWireTenant;
  // The top byte is widened to unsigned before the 24-bit shift, so a value of 0x80 or more does
  // not shift into an int's sign bit.
  r.Tenant = static_cast<int32_t>(t[0] | t[1] << 8 | t[2] << 16 | static_cast<uint32_t>(t[3]) << 24);
  r.DialByName = wire[kWireDialByName];
  Take(r.DepartmentName, sizeof r.DepartmentName, wire + kWireDepartment, 32, 30);
  Take(r.SiteName, sizeof r.SiteName, wire + kWireSite, 32, 30);
  r.State = A_LINE_STATE_RMEXT_OFFLINE;
}

}  // namespace vexacom
