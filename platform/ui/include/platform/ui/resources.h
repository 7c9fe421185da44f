// The resources of a control module: bitmaps (device-independent bitmaps, as resources keep
// them), icons and pictures made as images, sounds (WAV images) and cursor ids. A control keeps one table and
// loads from it by id; a missing or unreadable resource loads as nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "platform/ui/dib.h"
#include "platform/ui/image.h"

namespace platform::ui {

class ResourceTable {
 public:
  // A packed bitmap or a bitmap file.
  void AddBitmap(int32_t id, std::vector<uint8_t> dib) { bitmaps_[id] = std::move(dib); }
  void AddIcon(int32_t id, Image image) { icons_[id] = std::move(image); }
  void AddCursor(int32_t id) { cursors_.insert(id); }
  void AddWave(int32_t id, std::vector<uint8_t> wave) { waves_[id] = std::move(wave); }

  // The decoded bitmap with its header facts (colour table for palette realisation).
  std::optional<DibResult> LoadBitmap(int32_t id) const;
  std::optional<Image> LoadIcon(int32_t id) const;
  bool HasCursor(int32_t id) const { return cursors_.count(id) != 0; }
  std::optional<std::vector<uint8_t>> LoadWave(int32_t id) const;

 private:
  std::map<int32_t, std::vector<uint8_t>> bitmaps_;
  std::map<int32_t, Image> icons_;
  std::set<int32_t> cursors_;
  std::map<int32_t, std::vector<uint8_t>> waves_;
};

}  // namespace platform::ui
