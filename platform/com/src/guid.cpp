/*
 * Converts GUIDs to and from braced text: GuidToString writes uppercase hex in 8-4-4-4-12 groups,
 * and GuidFromString parses into a local first, so *guid changes only on success.
 */
#include <cstdio>

#include "platform/com/types.h"

namespace platform::com {

std::string GuidToString(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2,
                g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return text;
}

bool GuidFromString(std::string_view text, GUID* guid) {
  GUID g{};
  if (guid == nullptr || !detail::ParseGuidText(text, g)) return false;
  *guid = g;
  return true;
}

}  // namespace platform::com
