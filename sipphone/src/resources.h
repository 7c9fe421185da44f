// The resources of qxSipPhone: the string table, the toolbox bitmap, the two sounds and the
// version texts.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ui/resources.h"

namespace qxsipphone {

constexpr int32_t kControlTypeName = 1;  // string 1, also bitmap 1 (the toolbox picture)
constexpr int32_t kPageTypeName = 2;
constexpr int32_t kPageCaption = 200;

// The text of string resource `id`; empty for an unknown id.
std::string LoadString(int32_t id);

// Bitmap 1 and the WAVE resources 201 and 202.
const platform::ui::ResourceTable& Resources();

struct VersionInfo {
  uint16_t fixed[4];  // the fixed file and product version
  const char* fileVersion;
  const char* productVersion;
  const char* fileDescription;
  bool oleSelfRegister;
};
inline constexpr VersionInfo kVersion{{1, 0, 1, 16}, "1, 0, 1, 15", "1, 0, 1, 15", "qxSipPhone ActiveX Control Module",
                                      true};

}  // namespace qxsipphone
