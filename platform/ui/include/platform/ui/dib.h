// Reader of device-independent bitmaps: a bitmap file ("BM" file header) or a packed bitmap as
// resources hold it (info header, colour table, bits). Headers of 40 bytes or more, no
// compression, 1, 4 and 8 bits per pixel with a colour table (2, 16 or 256 entries, or the count
// the header gives), 24 and 32 bits per pixel (the fourth byte is not alpha); rows bottom-up, or
// top-down for a negative height, each padded to 4 bytes. Palettes are expanded: the image is
// 32-bit and opaque. Everything is checked against the input's size before it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/image.h"

namespace platform::ui {

enum class DibStatus { Ok, Truncated, BadHeader, Unsupported, TooLarge };

struct DibInfo {
  int32_t width = 0;
  int32_t height = 0;  // always positive
  uint16_t bitsPerPixel = 0;
  bool topDown = false;
  std::vector<COLORREF> palette;
};

struct DibResult {
  DibStatus status = DibStatus::BadHeader;
  Image image;
  DibInfo info;
  bool ok() const { return status == DibStatus::Ok; }
};

// Largest width or height accepted.
constexpr int32_t kMaxDibSide = 32768;

DibResult ReadDib(const uint8_t* data, size_t size);
DibResult ReadDibFile(const std::string& path);

}  // namespace platform::ui
