/*
 * Builds the module's resources in code. Strings come from a fixed switch by id. A table, made
 * once on first use, holds the generated toolbox bitmap and the two sound waves.
 */
#include "resources.h"

#include "sounds.h"

namespace qxsipphone {
namespace {

// Little-endian: 0x1234 goes out as 0x34, then 0x12.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v & 0xFFFF));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

// The toolbox picture, 16 by 15 at 24 bits (a packed bitmap): a black ring on a grey field.
std::vector<uint8_t> ToolboxBitmap() {
  constexpr int32_t kW = 16;
  constexpr int32_t kH = 15;
  constexpr uint32_t kRow = kW * 3;  // already a multiple of 4
  std::vector<uint8_t> dib;
  // The 40-byte bitmap info header follows: width, height, one plane, 24 bits, no compression and
  // image size 48 × 15 = 720. The resolution and palette fields are zero.
  Put32(dib, 40);
  Put32(dib, kW);
  Put32(dib, kH);
  Put16(dib, 1);
  Put16(dib, 24);
  Put32(dib, 0);
  Put32(dib, kRow * kH);
  Put32(dib, 0);
  Put32(dib, 0);
  Put32(dib, 0);
  Put32(dib, 0);
  for (int32_t y = 0; y < kH; ++y) {
    for (int32_t x = 0; x < kW; ++x) {
      // Normalised distance from the centre. Pixel (0,0) gives dx ≈ -1.07, dy ≈ -1.08, r ≈ 2.31,
      // so it is grey 0xC0. Pixel (7,7) gives r ≈ 0.005, so it is white.
      const double dx = (x + 0.5 - kW / 2.0) / (kW / 2.0 - 1);
      const double dy = (y + 0.5 - kH / 2.0) / (kH / 2.0 - 1);
      const double r = dx * dx + dy * dy;
      const uint8_t v = r <= 1.0 && r >= 0.55 ? 0x00 : r < 0.55 ? 0xFF : 0xC0;
      dib.insert(dib.end(), {v, v, v});
    }
  }
  return dib;
}

}  // namespace

std::string LoadString(int32_t id) {
  switch (id) {
    case kControlTypeName:
      return "QxSipPhone Control";
    case kPageTypeName:
      return "QxSipPhone Property Page";
    case kPageCaption:
      return "General";
    default:
      return {};
  }
}

const platform::ui::ResourceTable& Resources() {
  static const platform::ui::ResourceTable table = [] {
    platform::ui::ResourceTable t;
    t.AddBitmap(kControlTypeName, ToolboxBitmap());
    t.AddWave(kRingWave, RingWave());
    t.AddWave(kSilenceWave, SilenceWave());
    return t;
  }();
  return table;
}

}  // namespace qxsipphone
