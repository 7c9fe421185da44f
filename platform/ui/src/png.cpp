/*
 * Reads and writes PNG files and buffers through libpng's simplified png_image API, always as
 * 8-bit RGBA to match Image's pixel buffer. Describe builds the header used for writing. Finish
 * completes a read that was begun from a file or from memory.
 */
#include "platform/ui/png.h"

#include <png.h>

#include <cstring>

namespace platform::ui {
namespace {

png_image Describe(const Image& image) {
  png_image p;
  std::memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  p.width = static_cast<png_uint_32>(image.Width());
  p.height = static_cast<png_uint_32>(image.Height());
  p.format = PNG_FORMAT_RGBA;
  return p;
}

std::optional<Image> Finish(png_image& p) {
  // Setting the format after begin_read asks libpng to convert whatever the file holds into RGBA.
  p.format = PNG_FORMAT_RGBA;
  // Dimensions are checked before allocating, so a header cannot make Image allocate more than
  // 32768 pixels per side. Each failure path frees libpng's state.
  if (p.width == 0 || p.height == 0 || p.width > 32768 || p.height > 32768) {
    png_image_free(&p);
    return std::nullopt;
  }
  Image image(static_cast<int32_t>(p.width), static_cast<int32_t>(p.height));
  // A row stride of 0 lets libpng derive packed rows from the width and the format.
  if (png_image_finish_read(&p, nullptr, image.Pixels().data(), 0, nullptr) == 0) {
    png_image_free(&p);
    return std::nullopt;
  }
  return image;
}

}  // namespace

bool WritePng(const Image& image, const std::string& path, std::string* error) {
  if (image.Empty()) {
    if (error != nullptr) *error = "empty image";
    return false;
  }
  png_image p = Describe(image);
  if (png_image_write_to_file(&p, path.c_str(), 0, image.Pixels().data(), 0, nullptr) == 0) {
    // On failure, libpng leaves its error text in p.message.
    if (error != nullptr) *error = p.message;
    png_image_free(&p);
    return false;
  }
  return true;
}

std::vector<uint8_t> EncodePng(const Image& image) {
  if (image.Empty()) return {};
  png_image p = Describe(image);
  png_alloc_size_t size = 0;
  // The first call, with a null buffer, only reports the needed size. The second call writes, and
  // resize trims the vector to the actual length.
  if (png_image_write_to_memory(&p, nullptr, &size, 0, image.Pixels().data(), 0, nullptr) == 0) {
    png_image_free(&p);
    return {};
  }
  std::vector<uint8_t> out(size);
  if (png_image_write_to_memory(&p, out.data(), &size, 0, image.Pixels().data(), 0, nullptr) == 0) {
    png_image_free(&p);
    return {};
  }
  out.resize(size);
  return out;
}

std::optional<Image> ReadPng(const std::string& path) {
  png_image p;
  std::memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&p, path.c_str()) == 0) return std::nullopt;
  return Finish(p);
}

std::optional<Image> DecodePng(const uint8_t* data, size_t size) {
  png_image p;
  std::memset(&p, 0, sizeof p);
  p.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&p, data, size) == 0) return std::nullopt;
  return Finish(p);
}

}  // namespace platform::ui
