/*
 * Builds the control's resource table once, on first call, from the compiled-in resources plus the
 * hand cursor; later calls return that same table.
 */
#include "Resources.h"

#include "ResourceData.h"
#include "platform/ui/png.h"

namespace agentcontrol {

const platform::ui::ResourceTable& AgentResources() {
  static const platform::ui::ResourceTable table = [] {
    platform::ui::ResourceTable t;
    for (size_t i = 0; i < kEmbeddedResourceCount; ++i) {
      const EmbeddedResource& r = kEmbeddedResources[i];
      if (r.icon) {
        // An icon whose PNG fails to decode is left out without any error.
        if (auto image = platform::ui::DecodePng(r.data, r.size)) t.AddIcon(r.id, std::move(*image));
      } else {
        t.AddBitmap(r.id, std::vector<uint8_t>(r.data, r.data + r.size));
      }
    }
    t.AddCursor(IDC_HAND_CURSOR);
    return t;
  }();
  return table;
}

}  // namespace agentcontrol
