/*
 * Decodes an uncompressed BMP, with or without its file header, at 1, 4, 8, 24 or 32 bits per
 * pixel into an Image. Header sizes, palette extent and pixel rows are each checked against the
 * buffer length before they are read. The DibResult carries a status and, on success, the size,
 * depth, row order and palette.
 */
#include "platform/ui/dib.h"

#include <fstream>
#include <iterator>

namespace platform::ui {
namespace {

// Both readers assemble little-endian values byte by byte.
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

constexpr size_t kFileHeader = 14;
constexpr uint32_t kInfoHeader = 40;
constexpr uint32_t kMaxHeader = 124;

DibResult Fail(DibStatus s) {
  DibResult r;
  r.status = s;
  return r;
}

}  // namespace

DibResult ReadDib(const uint8_t* data, size_t size) {
  if (data == nullptr) return Fail(DibStatus::Truncated);
  size_t base = 0;
  uint64_t fileOffBits = 0;
  // A leading "BM" means a file header; its pixel-data offset is at byte 10.
  if (size >= 2 && data[0] == 'B' && data[1] == 'M') {
    if (size < kFileHeader) return Fail(DibStatus::Truncated);
    fileOffBits = U32(data + 10);
    base = kFileHeader;
  }
  // base is nonzero only once size ≥ 14, so this subtraction cannot wrap.
  if (size - base < kInfoHeader) return Fail(DibStatus::Truncated);
  const uint8_t* h = data + base;
  const uint32_t headerSize = U32(h);
  if (headerSize < kInfoHeader || headerSize > kMaxHeader) return Fail(DibStatus::BadHeader);
  if (size - base < headerSize) return Fail(DibStatus::Truncated);
  const auto width = static_cast<int32_t>(U32(h + 4));
  const auto rawHeight = static_cast<int32_t>(U32(h + 8));
  const uint16_t planes = U16(h + 12);
  const uint16_t bpp = U16(h + 14);
  const uint32_t compression = U32(h + 16);
  const uint32_t clrUsed = U32(h + 32);
  // INT32_MIN is rejected because negating it below would overflow.
  if (planes != 1 || width <= 0 || rawHeight == 0 || rawHeight == INT32_MIN)
    return Fail(DibStatus::BadHeader);
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32) return Fail(DibStatus::Unsupported);
  if (compression != 0) return Fail(DibStatus::Unsupported);
  const int32_t height = rawHeight < 0 ? -rawHeight : rawHeight;
  if (width > kMaxDibSide || height > kMaxDibSide) return Fail(DibStatus::TooLarge);

  uint32_t paletteCount = 0;
  if (bpp <= 8) {
    const uint32_t full = 1u << bpp;
    // A colour count of 0 means the full 2^bpp table, and a count over 256 is rejected.
    paletteCount = clrUsed == 0 ? full : clrUsed;
    if (paletteCount > 256) return Fail(DibStatus::BadHeader);
  } else if (clrUsed > 256) {
    return Fail(DibStatus::BadHeader);
  } else {
    paletteCount = clrUsed;  // an optimisation table: skipped
  }
  const uint64_t paletteAt = base + headerSize;
  const uint64_t paletteEnd = paletteAt + uint64_t{paletteCount} * 4;
  if (paletteEnd > size) return Fail(DibStatus::Truncated);

  DibResult r;
  r.info.width = width;
  r.info.height = height;
  r.info.bitsPerPixel = bpp;
  r.info.topDown = rawHeight < 0;
  if (bpp <= 8) {
    r.info.palette.reserve(paletteCount);
    for (uint32_t i = 0; i < paletteCount; ++i) {
      const uint8_t* q = data + paletteAt + uint64_t{i} * 4;
      // Each palette entry is stored in blue, green, red, reserved order.
      r.info.palette.push_back(RGB(q[2], q[1], q[0]));
    }
  }

  uint64_t bitsAt = paletteEnd;
  // The file's pixel offset is used only when it lies past the palette and inside the buffer;
  // otherwise pixels are taken to follow the palette directly.
  if (base != 0 && fileOffBits >= paletteEnd && fileOffBits < size) bitsAt = fileOffBits;
  const uint64_t rowBytes = (uint64_t{static_cast<uint32_t>(width)} * bpp + 7) / 8;
  // Rows are padded to 4 bytes. At 24 bpp with width 3, rowBytes is 9 and stride is 12.
  const uint64_t stride = ((uint64_t{static_cast<uint32_t>(width)} * bpp + 31) / 32) * 4;
  // The last row may go without its padding.
  const uint64_t need = bitsAt + stride * static_cast<uint64_t>(height - 1) + rowBytes;
  if (need > size) return Fail(DibStatus::Truncated);

  r.image = Image(width, height);
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* src = data + bitsAt + stride * static_cast<uint64_t>(row);
    // Rows are stored bottom-up unless the height was negative.
    const int32_t y = r.info.topDown ? row : height - 1 - row;
    for (int32_t x = 0; x < width; ++x) {
      COLORREF c = 0;
      switch (bpp) {
        case 1:
        case 4:
        case 8: {
          const uint32_t bit = static_cast<uint32_t>(x) * bpp;
          const uint8_t byte = src[bit / 8];
          // The leftmost pixel sits in the high bits. For bpp 4 and x=1, bit is 4 and shift is
          // 8-4-4=0, which selects the low nibble.
          const uint32_t shift = 8 - bpp - (bit % 8);
          const uint32_t index = (byte >> shift) & ((1u << bpp) - 1);
          // An index past the palette gives black.
          c = index < r.info.palette.size() ? r.info.palette[index] : 0;
          break;
        }
        case 24: {
          const uint8_t* p = src + static_cast<size_t>(x) * 3;
          c = RGB(p[2], p[1], p[0]);
          break;
        }
        // At 32 bpp the fourth byte is ignored.
        default: {
          const uint8_t* p = src + static_cast<size_t>(x) * 4;
          c = RGB(p[2], p[1], p[0]);
          break;
        }
      }
      r.image.SetPixel(x, y, c);
    }
  }
  r.status = DibStatus::Ok;
  return r;
}

DibResult ReadDibFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened is reported as Truncated.
  if (!in) return Fail(DibStatus::Truncated);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return ReadDib(bytes.data(), bytes.size());
}

}  // namespace platform::ui
