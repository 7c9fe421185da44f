/*
 * Provides the widget tests' helpers: packed bitmaps built byte by byte, counts of a colour's
 * pixels, and PNG snapshots for review. PackedBitmap writes a 40-byte info header, a grey palette
 * for 8 bits, and bottom-up rows padded to four bytes. WriteArtefact writes to the path from
 * ArtefactPath and then reads the file back to compare.
 */
#include "skin_testlib.h"

#include <cstdlib>
#include <filesystem>

#include "platform/ui/png.h"

namespace agentcontrol::test {

namespace {
void Put(std::vector<uint8_t>& b, uint32_t v, int bytes) {
  // Writes little-endian, lowest byte first: Put(b, 40, 4) appends 40, 0, 0, 0.
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
}  // namespace

std::vector<uint8_t> PackedBitmap(int32_t width, int32_t height, int bits,
                                  const std::function<uint32_t(int32_t, int32_t)>& colour) {
  std::vector<uint8_t> b;
  // Rows are padded to whole 32-bit words. Width 3 at 24 bits is 72 bits, (72 + 31) / 32 = 3
  // words, so each row takes 12 bytes.
  const uint32_t stride = ((static_cast<uint32_t>(width) * static_cast<uint32_t>(bits) + 31) / 32) * 4;
  Put(b, 40, 4);
  Put(b, static_cast<uint32_t>(width), 4);
  Put(b, static_cast<uint32_t>(height), 4);
  Put(b, 1, 2);
  Put(b, static_cast<uint32_t>(bits), 2);
  Put(b, 0, 4);
  Put(b, stride * static_cast<uint32_t>(height), 4);
  Put(b, 0, 4);
  Put(b, 0, 4);
  // The colour-table length is 256 for 8 bits and 0 otherwise.
  Put(b, bits == 8 ? 256 : 0, 4);
  Put(b, 0, 4);
  if (bits == 8) {
    for (uint32_t i = 0; i < 256; ++i) Put(b, i | (i << 8) | (i << 16), 4);  // B, G, R, 0
  }
  // The last row is written first, the bottom-up order a positive height stands for.
  for (int32_t y = height - 1; y >= 0; --y) {
    std::vector<uint8_t> line;
    for (int32_t x = 0; x < width; ++x) {
      const uint32_t c = colour(x, y);
      if (bits == 8) {
        line.push_back(static_cast<uint8_t>(c));
      } else {
        // The colour is taken as 0x00BBGGRR, so the file's blue, green, red order comes from bytes
        // 2, 1 and 0.
        line.push_back(static_cast<uint8_t>(c >> 16));  // blue
        line.push_back(static_cast<uint8_t>(c >> 8));
        line.push_back(static_cast<uint8_t>(c));
      }
    }
    line.resize(stride, 0);
    b.insert(b.end(), line.begin(), line.end());
  }
  return b;
}

int32_t CountColour(const platform::ui::Image& image, const platform::ui::Rect& area, uint32_t colour) {
  int32_t n = 0;
  for (int32_t y = area.top; y < area.bottom; ++y)
    for (int32_t x = area.left; x < area.right; ++x) n += image.At(x, y) == colour ? 1 : 0;
  return n;
}

std::filesystem::path ArtefactPath(const std::string& name) {
  const char* env = std::getenv("VX_ARTEFACT_DIR");
  // An unset or empty variable falls back to the build-time VX_ARTEFACT_DIR.
  const std::filesystem::path dir = std::filesystem::path(env != nullptr && env[0] ? env : VX_ARTEFACT_DIR) / "agentcontrol";
  const bool png = name.size() >= 4 && name.compare(name.size() - 4, 4, ".png") == 0;
  return dir / (png ? name : name + ".png");
}

bool WriteArtefact(const platform::ui::Image& image, const std::string& name) {
  const std::string path = ArtefactPath(name).string();
  std::error_code ec;
  // Errors in making the folder are not returned. Only WritePng and the read-back decide the
  // result.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (!platform::ui::WritePng(image, path)) return false;
  const auto back = platform::ui::ReadPng(path);
  return back.has_value() && *back == image;
}

}  // namespace agentcontrol::test
