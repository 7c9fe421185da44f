/*
 * Measures and renders UTF-8 text with one FreeType face held by a process-wide FontEngine. The
 * face comes from VX_UI_FONT or else the first readable path in a fixed candidate list. Rendered
 * glyphs are cached by code point, pixel height and boldness. With no face loaded, or no glyph for
 * a code point, a hollow placeholder box of estimated width is drawn instead. Every public
 * function holds the engine's mutex for its whole run, and DecodeUtf8 turns each malformed byte
 * into U+FFFD.
 */
#include "platform/ui/text.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

namespace platform::ui {
namespace {

// Reset tries these in order, and the first one that is readable and that FreeType opens is used.
const char* const kFontCandidates[] = {
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
};

// coverage holds width × rows 8-bit alpha values, row after row with no padding.
struct Glyph {
  bool box = false;  // drawn as a placeholder
  int32_t advance = 0;
  int32_t left = 0;  // bitmap offset from the pen
  int32_t top = 0;   // bitmap top above the baseline
  int32_t width = 0;
  int32_t rows = 0;
  std::vector<uint8_t> coverage;
};

using GlyphKey = std::tuple<char32_t, int32_t, bool>;

// Owns the FreeType library and face along with the glyph cache. Every public function below locks
// mu before calling into it.
class FontEngine {
 public:
  FontEngine() { Reset(); }
  ~FontEngine() { Close(); }

  std::mutex mu;

  void Reset() {
    Close();
    // A VX_UI_FONT that is set but cannot be opened falls back to the candidate list rather than
    // failing.
    if (const char* env = std::getenv("VX_UI_FONT"); env != nullptr && *env != '\0') {
      if (Open(env)) return;
    }
    // If every candidate fails, no face is loaded, and metrics and glyphs come from the
    // placeholder paths.
    for (const char* path : kFontCandidates) {
      if (::access(path, R_OK) == 0 && Open(path)) return;
    }
  }

  bool Open(const std::string& path) {
    Close();
    // An empty path closes the current face and still reports success, leaving the engine on
    // placeholder metrics and boxes.
    if (path.empty()) return true;
    if (FT_Init_FreeType(&lib_) != 0) {
      lib_ = nullptr;
      return false;
    }
    // On a face failure the library is released too, so lib_ and face_ are either both set or both
    // null.
    if (FT_New_Face(lib_, path.c_str(), 0, &face_) != 0) {
      face_ = nullptr;
      FT_Done_FreeType(lib_);
      lib_ = nullptr;
      return false;
    }
    path_ = path;
    return true;
  }

  void Close() {
    // The cache is cleared because its glyphs were rendered from the face being closed.
    cache_.clear();
    if (face_ != nullptr) FT_Done_Face(face_);
    if (lib_ != nullptr) FT_Done_FreeType(lib_);
    face_ = nullptr;
    lib_ = nullptr;
    path_.clear();
  }

  const std::string& path() const { return path_; }

  TextMetrics Metrics(const Font& font) {
    // Heights below 1 are treated as 1, both here and in glyph keys.
    const int32_t h = std::max(font.heightPx, 1);
    if (face_ != nullptr && SetSize(h)) {
      TextMetrics m;
      // FreeType size metrics are 26.6 fixed point, so >> 6 keeps whole pixels.
      m.ascent = static_cast<int32_t>(face_->size->metrics.ascender >> 6);
      m.lineHeight = static_cast<int32_t>(face_->size->metrics.height >> 6);
      if (m.lineHeight < h) m.lineHeight = h;
      return m;
    }
    // With no face, ascent is 4/5 of the height and line height 6/5 of it. For example, 12 px
    // gives ascent 9 and line height 14.
    return TextMetrics{h * 4 / 5, h + h / 5};
  }

  const Glyph& Get(char32_t cp, const Font& font) {
    const int32_t h = std::max(font.heightPx, 1);
    const GlyphKey key{cp, h, font.bold};
    auto it = cache_.find(key);
    if (it != cache_.end()) return it->second;
    // Past 8192 entries the whole cache is dropped rather than single glyphs, so a reference
    // returned by Get must not be kept across another Get call.
    if (cache_.size() > 8192) cache_.clear();
    return cache_.emplace(key, Render(cp, h, font.bold)).first->second;
  }

 private:
  bool SetSize(int32_t h) {
    // The last size set is remembered, so FT_Set_Pixel_Sizes is skipped when consecutive glyphs
    // share a height.
    if (h == size_) return true;
    if (FT_Set_Pixel_Sizes(face_, 0, static_cast<FT_UInt>(h)) != 0) return false;
    size_ = h;
    return true;
  }

  static Glyph Box(char32_t cp, int32_t h) {
    Glyph g;
    // Spaces and tabs get a box's advance but no outline. Wide code points advance a full height
    // and others half of it, at least 3. For example, h 12 gives 12 or 6.
    g.box = cp != U' ' && cp != U'\t';
    g.advance = IsWideCodePoint(cp) ? h : std::max(3, h / 2);
    return g;
  }

  Glyph Render(char32_t cp, int32_t h, bool bold) {
    // Code points below 0x20 render as nothing, with zero advance.
    if (cp < 0x20) return Glyph{};
    if (face_ == nullptr || !SetSize(h)) return Box(cp, h);
    const FT_UInt index = FT_Get_Char_Index(face_, cp);
    // Glyph index 0 means the face has no glyph for this code point.
    if (index == 0) return Box(cp, h);
    if (FT_Load_Glyph(face_, index, FT_LOAD_DEFAULT | FT_LOAD_NO_BITMAP) != 0) return Box(cp, h);
    FT_GlyphSlot slot = face_->glyph;
    int32_t extra = 0;
    if (bold && slot->format == FT_GLYPH_FORMAT_OUTLINE) {
      // Bold strength in 26.6 units is h/24 pixels, but at least half a pixel. Its whole pixels
      // widen the advance: h 12 gives strength 32 and extra 0, and h 48 gives 128 and extra 2.
      const FT_Pos strength = std::max<FT_Pos>(h * 64 / 24, 32);
      FT_Outline_Embolden(&slot->outline, strength);
      extra = static_cast<int32_t>(strength >> 6);
    }
    if (FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return Box(cp, h);
    Glyph g;
    g.advance = static_cast<int32_t>(slot->advance.x >> 6) + extra;
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    const FT_Bitmap& bm = slot->bitmap;
    g.width = static_cast<int32_t>(bm.width);
    g.rows = static_cast<int32_t>(bm.rows);
    g.coverage.resize(static_cast<size_t>(g.width) * g.rows);
    for (int32_t y = 0; y < g.rows; ++y) {
      // Rows are copied one at a time because pitch may exceed width, which packs the coverage
      // tightly.
      const unsigned char* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
      std::copy_n(row, g.width, g.coverage.begin() + static_cast<ptrdiff_t>(y) * g.width);
    }
    return g;
  }

  FT_Library lib_ = nullptr;
  FT_Face face_ = nullptr;
  std::string path_;
  int32_t size_ = 0;
  std::map<GlyphKey, Glyph> cache_;
};

FontEngine& Engine() {
  static FontEngine* engine = new FontEngine();  // never destroyed: drawing may run at exit
  return *engine;
}

}  // namespace

// Each bad lead byte, truncated sequence, bad continuation, overlong form, surrogate or value
// above U+10FFFF yields U+FFFD and advances only one byte. For example, the bytes C0 80 yield two
// U+FFFD.
std::vector<char32_t> DecodeUtf8(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    int len = 0;
    char32_t cp = 0;
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    if (i + len > text.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum per length rejects overlong encodings of smaller values.
    const char32_t minimum = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (!ok || cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Expects a valid code point; every value from 0x10000 upward takes the four-byte form.
std::string EncodeUtf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

bool IsWideCodePoint(char32_t cp) {
  // Box uses these ranges to give a placeholder a full-height advance instead of a half-height
  // one.
  return (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0xA4CF) || (cp >= 0xAC00 && cp <= 0xD7A3) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
         (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x20000 && cp <= 0x3FFFD);
}

std::string FontFile() {
  FontEngine& e = Engine();
  std::lock_guard<std::mutex> g(e.mu);
  return e.path();
}

bool UseFontFile(const std::string& path) {
  FontEngine& e = Engine();
  std::lock_guard<std::mutex> g(e.mu);
  return e.Open(path);
}

void ResetFontFile() {
  FontEngine& e = Engine();
  std::lock_guard<std::mutex> g(e.mu);
  e.Reset();
}

TextMetrics MeasureFont(const Font& font) {
  FontEngine& e = Engine();
  std::lock_guard<std::mutex> g(e.mu);
  return e.Metrics(font);
}

// Width is the largest sum of advances on any line, and height is line height times the number of
// lines. For example, "ab\nc" measures the wider of "ab" and "c" over two lines.
Size MeasureText(const Font& font, std::string_view text) {
  FontEngine& e = Engine();
  std::lock_guard<std::mutex> g(e.mu);
  const TextMetrics m = e.Metrics(font);
  int32_t width = 0;
  int32_t line = 0;
  int32_t lines = 1;
  for (char32_t cp : DecodeUtf8(text)) {
    if (cp == U'\n') {
      width = std::max(width, line);
      line = 0;
      ++lines;
      continue;
    }
    line += e.Get(cp, font).advance;
  }
  width = std::max(width, line);
  return {width, m.lineHeight * lines};
}

// origin.y is the top of the line, and the baseline sits ascent pixels below it. The return value
// is the total pen advance in pixels.
int32_t DrawTextLine(Image& image, const Rect& clip, Point origin, const Font& font, std::string_view text,
                     COLORREF colour) {
  FontEngine& e = Engine();
  std::lock_guard<std::mutex> g(e.mu);
  const TextMetrics m = e.Metrics(font);
  const Rect c = clip.Intersect(image.Bounds());
  int32_t pen = origin.x;
  const int32_t baseline = origin.y + m.ascent;
  for (char32_t cp : DecodeUtf8(text)) {
    // Newlines and carriage returns are skipped, so multi-line text is drawn on a single line.
    if (cp == U'\n' || cp == U'\r') continue;
    const Glyph& gl = e.Get(cp, font);
    if (gl.box) {
      // A placeholder box is outlined one pixel in from its advance cell, running from just below
      // the line top down to the baseline.
      const Rect box{pen + 1, origin.y + 1, pen + gl.advance - 1, baseline};
      const Rect b = box.Intersect(c);
      if (!b.Empty()) {
        for (int32_t x = box.left; x < box.right; ++x) {
          if (c.Contains({x, box.top})) image.SetPixel(x, box.top, colour);
          if (c.Contains({x, box.bottom - 1})) image.SetPixel(x, box.bottom - 1, colour);
        }
        for (int32_t y = box.top; y < box.bottom; ++y) {
          if (c.Contains({box.left, y})) image.SetPixel(box.left, y, colour);
          if (c.Contains({box.right - 1, y})) image.SetPixel(box.right - 1, y, colour);
        }
      }
    } else if (!gl.coverage.empty()) {
      const int32_t x0 = pen + gl.left;
      const int32_t y0 = baseline - gl.top;
      for (int32_t y = 0; y < gl.rows; ++y) {
        for (int32_t x = 0; x < gl.width; ++x) {
          const uint8_t a = gl.coverage[static_cast<size_t>(y) * gl.width + x];
          // Each covered pixel is blended using its coverage as alpha, clipped to both the clip
          // rect and the image bounds.
          if (a == 0 || !c.Contains({x0 + x, y0 + y})) continue;
          image.BlendPixel(x0 + x, y0 + y, colour, a);
        }
      }
    }
    pen += gl.advance;
  }
  return pen - origin.x;
}

}  // namespace platform::ui
