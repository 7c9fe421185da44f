// The control's artwork, compiled in from agentcontrol/res (icons as PNG, bitmaps as bitmap files).
#pragma once

#include <cstddef>
#include <cstdint>

namespace agentcontrol {

struct EmbeddedResource {
  int32_t id;
  bool icon;
  const uint8_t* data;
  size_t size;
};

extern const EmbeddedResource kEmbeddedResources[];
extern const size_t kEmbeddedResourceCount;

}  // namespace agentcontrol
