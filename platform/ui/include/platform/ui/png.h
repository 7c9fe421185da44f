// PNG files of images (RGBA, 8 bits per channel) through libpng.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/image.h"

namespace platform::ui {

// False (with the reason in `error` when given) when the file cannot be written.
bool WritePng(const Image& image, const std::string& path, std::string* error = nullptr);
std::vector<uint8_t> EncodePng(const Image& image);
std::optional<Image> ReadPng(const std::string& path);
std::optional<Image> DecodePng(const uint8_t* data, size_t size);

}  // namespace platform::ui
