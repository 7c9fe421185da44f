/*
 * Looks up bitmap, icon and wave resources by integer id in three separate tables, and returns
 * std::nullopt when an id is absent.
 */
#include "platform/ui/resources.h"

namespace platform::ui {

std::optional<DibResult> ResourceTable::LoadBitmap(int32_t id) const {
  auto it = bitmaps_.find(id);
  if (it == bitmaps_.end()) return std::nullopt;
  DibResult r = ReadDib(it->second.data(), it->second.size());
  // A stored bitmap whose bytes ReadDib rejects is reported the same way as a missing id.
  if (!r.ok()) return std::nullopt;
  return r;
}

std::optional<Image> ResourceTable::LoadIcon(int32_t id) const {
  auto it = icons_.find(id);
  if (it == icons_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::vector<uint8_t>> ResourceTable::LoadWave(int32_t id) const {
  auto it = waves_.find(id);
  if (it == waves_.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform::ui
