// Helpers of the widget tests: packed bitmaps written pixel by pixel, pixel searches, and where
// snapshots for review are written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/image.h"

namespace agentcontrol::test {

// A packed bitmap (info header, colour table, rows bottom-up) of 24 bits per pixel, or of 8 with
// a 256-entry grey palette where `colour` gives the palette index in its low byte.
std::vector<uint8_t> PackedBitmap(int32_t width, int32_t height, int bits,
                                  const std::function<uint32_t(int32_t x, int32_t y)>& colour);

// Pixels of `colour` inside `area` of `image`.
int32_t CountColour(const platform::ui::Image& image, const platform::ui::Rect& area, uint32_t colour);

// The artefact folder's file for `name` ("toolbar" and "toolbar.png" both give "toolbar.png").
std::filesystem::path ArtefactPath(const std::string& name);
// Writes `image` as PNG to ArtefactPath(name) and reads it back; true when it comes back
// unchanged.
bool WriteArtefact(const platform::ui::Image& image, const std::string& name);

}  // namespace agentcontrol::test
