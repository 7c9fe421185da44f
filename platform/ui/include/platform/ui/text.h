// Text drawing through FreeType. The font file is the one VX_UI_FONT names, else the first of
// the usual places of a font that covers Chinese (the Debian fonts-wqy-microhei package, then a
// few others), else a Latin font. Code points the font has no glyph for, and all text when no
// font was found, are drawn as outlined placeholder boxes of the same advance, so layout never
// depends on what is installed. Text is UTF-8; invalid bytes count as U+FFFD. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/image.h"
#include "platform/ui/types.h"

namespace platform::ui {

struct TextMetrics {
  int32_t ascent = 0;      // baseline below the top of a line
  int32_t lineHeight = 0;  // distance between lines
};

// The font file in use ("" when none was found).
std::string FontFile();
// Chooses the font file ("" draws boxes only); false when it cannot be opened. Tests use it to
// make drawing independent of installed fonts.
bool UseFontFile(const std::string& path);
// Back to the file found by the rules above.
void ResetFontFile();

TextMetrics MeasureFont(const Font& font);
// Width and height (one line per '\n') of `text`.
Size MeasureText(const Font& font, std::string_view text);
// Draws one line with its top-left corner at `origin`, clipped to `clip`. Returns its width.
int32_t DrawTextLine(Image& image, const Rect& clip, Point origin, const Font& font, std::string_view text,
                     COLORREF colour);

// UTF-8 to code points (invalid sequences give U+FFFD).
std::vector<char32_t> DecodeUtf8(std::string_view text);
std::string EncodeUtf8(char32_t codePoint);
// Wide (East Asian) characters take a full em; the placeholder advance follows this.
bool IsWideCodePoint(char32_t cp);

}  // namespace platform::ui
