/*
 * Tests bitmap decoding, image drawing, PNG round trips, text and canvases. MakeDib writes a
 * device-independent bitmap byte by byte from a DibSpec and a per-pixel function. Each test can
 * therefore choose depth, palette, row order and header fields, including broken ones, and compare
 * ReadDib's pixels or status with what was written. Drawing tests fill small images and check
 * single pixels at edges, showing the exclusive right and bottom edges, clipping and alpha rules.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/canvas.h"
#include "platform/ui/dib.h"
#include "platform/ui/image.h"
#include "platform/ui/png.h"
#include "platform/ui/text.h"

namespace platform::ui {
namespace {

constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kBlue = RGB(0, 0, 255);
constexpr COLORREF kWhite = RGB(255, 255, 255);

// Appends v low byte first, the little-endian order the header fields use.
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void Put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// The defaults describe a 5 x 3, 24-bit, bottom-up bitmap with a 40-byte info header, one plane
// and no compression. Tests change single fields to reach each case.
struct DibSpec {
  int32_t width = 5;
  int32_t height = 3;
  uint16_t bpp = 24;
  std::vector<COLORREF> palette;
  // With 0, the tests expect the reader to take a full table of 2^bpp colours.
  uint32_t clrUsed = 0;
  bool topDown = false;
  bool fileHeader = false;
  uint32_t headerSize = 40;
  uint16_t planes = 1;
  uint32_t compression = 0;
};

// A bitmap whose pixel (x, y) is value(x, y): a palette index up to 8 bits per pixel, else a colour.
std::vector<uint8_t> MakeDib(const DibSpec& s, const std::function<uint32_t(int, int)>& value) {
  std::vector<uint8_t> b;
  // Fields are written in this order: header size, width, height (negative for top-down), planes,
  // bits per pixel, compression, three zeros, colours used and a final zero. Padding then runs up
  // to headerSize, so a size below 40 still writes all 40 bytes and only the stated size is wrong.
  Put32(b, s.headerSize);
  Put32(b, static_cast<uint32_t>(s.width));
  Put32(b, static_cast<uint32_t>(s.topDown ? -s.height : s.height));
  Put16(b, s.planes);
  Put16(b, s.bpp);
  Put32(b, s.compression);
  for (int i = 0; i < 3; ++i) Put32(b, 0);
  Put32(b, s.clrUsed);
  Put32(b, 0);
  while (b.size() < s.headerSize) b.push_back(0);
  // Each palette entry is blue, green, red and a zero byte.
  for (COLORREF c : s.palette) {
    b.push_back(GetBValue(c));
    b.push_back(GetGValue(c));
    b.push_back(GetRValue(c));
    b.push_back(0);
  }
  // Rows round up to whole 32-bit words. At 1 bpp, 13 pixels take (13 + 31) / 32 * 4 = 4 bytes; at
  // 24 bpp, 312 bits become 40 bytes, one of them padding.
  const size_t stride = ((static_cast<size_t>(s.width) * s.bpp + 31) / 32) * 4;
  for (int32_t row = 0; row < s.height; ++row) {
    // Bottom-up data stores the last image row first.
    const int32_t y = s.topDown ? row : s.height - 1 - row;
    std::vector<uint8_t> line(stride, 0);
    for (int32_t x = 0; x < s.width; ++x) {
      const uint32_t v = value(x, y);
      if (s.bpp <= 8) {
        const size_t bit = static_cast<size_t>(x) * s.bpp;
        // Packs the leftmost pixel into the high bits. At 4 bpp, x = 1 starts at bit 4 and shifts
        // by 8 - 4 - 4 = 0, filling the low nibble.
        line[bit / 8] |= static_cast<uint8_t>(v << (8 - s.bpp - bit % 8));
      } else {
        uint8_t* p = &line[static_cast<size_t>(x) * (s.bpp / 8)];
        p[0] = GetBValue(v);
        p[1] = GetGValue(v);
        p[2] = GetRValue(v);
        if (s.bpp == 32) p[3] = 0x00;  // not alpha
      }
    }
    b.insert(b.end(), line.begin(), line.end());
  }
  if (s.fileHeader) {
    std::vector<uint8_t> f = {'B', 'M'};
    // The 14-byte file header holds the total size and, last, the offset of the pixel bits past
    // both headers and the palette.
    Put32(f, static_cast<uint32_t>(14 + b.size()));
    Put32(f, 0);
    Put32(f, static_cast<uint32_t>(14 + s.headerSize + s.palette.size() * 4));
    f.insert(f.end(), b.begin(), b.end());
    return f;
  }
  return b;
}

// Green is 255 - i, so up to 256 entries all differ. The other channels wrap through the uint8_t
// cast.
std::vector<COLORREF> Palette(size_t n) {
  std::vector<COLORREF> p;
  for (size_t i = 0; i < n; ++i)
    p.push_back(
        RGB(static_cast<uint8_t>(i * 37), static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 11)));
  return p;
}

// Covers each indexed depth with a full table, an 8-bit short table through clrUsed 3, and direct
// colour at 24 and 32 bits. Cases mix both row orders, with and without a file header. Alpha must
// read 255 everywhere.
TEST(DibTest, EveryDepthGivesTheExpectedPixels) {
  struct Case {
    uint16_t bpp;
    size_t paletteSize;
    bool topDown;
    bool fileHeader;
  };
  const Case cases[] = {{1, 2, false, false}, {4, 16, true, false}, {8, 256, false, true},
                        {8, 3, false, false}, {24, 0, false, true}, {32, 0, true, false}};
  for (const Case& c : cases) {
    DibSpec s;
    s.width = 13;  // odd widths exercise the row padding
    s.height = 3;
    s.bpp = c.bpp;
    s.palette = Palette(c.paletteSize);
    s.clrUsed = c.paletteSize == 3 ? 3 : 0;
    s.topDown = c.topDown;
    s.fileHeader = c.fileHeader;
    auto index = [&](int x, int y) {
      // The max with 1 keeps the modulo off zero in the direct-colour cases, which ignore the
      // index.
      return static_cast<uint32_t>((x * 3 + y * 5) % std::max<size_t>(c.paletteSize, 1));
    };
    auto colour = [&](int x, int y) {
      return RGB(static_cast<uint8_t>(x * 19), static_cast<uint8_t>(y * 80), static_cast<uint8_t>(x + y));
    };
    const std::vector<uint8_t> bytes =
        MakeDib(s, [&](int x, int y) { return c.bpp <= 8 ? index(x, y) : colour(x, y); });
    const DibResult r = ReadDib(bytes.data(), bytes.size());
    ASSERT_TRUE(r.ok()) << c.bpp;
    EXPECT_EQ(r.info.bitsPerPixel, c.bpp);
    EXPECT_EQ(r.info.topDown, c.topDown);
    EXPECT_EQ(r.info.palette, s.palette);
    ASSERT_EQ(r.image.GetSize(), (Size{13, 3}));
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 13; ++x) {
        const COLORREF want = c.bpp <= 8 ? s.palette[index(x, y)] : colour(x, y);
        ASSERT_EQ(r.image.At(x, y), want) << "bpp " << c.bpp << " at " << x << "," << y;
        ASSERT_EQ(r.image.Alpha(x, y), 255);
      }
    }
  }
}

// The base is 5 x 3 at 8 bpp with four colours and every pixel index 1; each case breaks one
// thing.
TEST(DibTest, BadInputIsRefusedWithItsReason) {
  auto base = [] {
    DibSpec s;
    s.bpp = 8;
    s.palette = Palette(4);
    s.clrUsed = 4;
    return s;
  };
  auto make = [](const DibSpec& s) { return MakeDib(s, [](int, int) { return 1u; }); };
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
    DibStatus status;
  };
  const Case cases[] = {
      {"empty", [] { return std::vector<uint8_t>{}; }, DibStatus::Truncated},
      {"file header only", [] { return std::vector<uint8_t>{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0}; },
       DibStatus::Truncated},
      {"core header",
       [&] {
         auto s = base();
         // 12 is refused, even though MakeDib still writes 40 header bytes.
         s.headerSize = 12;
         return make(s);
       },
       DibStatus::BadHeader},
      {"two planes",
       [&] {
         auto s = base();
         s.planes = 2;
         return make(s);
       },
       DibStatus::BadHeader},
      {"16 bits",
       [&] {
         auto s = base();
         s.bpp = 16;
         s.palette.clear();
         s.clrUsed = 0;
         return make(s);
       },
       DibStatus::Unsupported},
      {"run-length",
       [&] {
         auto s = base();
         s.compression = 1;
         return make(s);
       },
       DibStatus::Unsupported},
      {"too wide",
       [&] {
         auto s = base();
         s.width = kMaxDibSide + 1;
         s.height = 1;
         return make(s);
       },
       DibStatus::TooLarge},
      {"palette too long",
       [&] {
         auto s = base();
         // More colours than 8 bits can index.
         s.clrUsed = 300;
         return make(s);
       },
       DibStatus::BadHeader},
      {"bits cut short",
       [&] {
         // Each row is 5 pixels padded to 8 bytes, so dropping four bytes cuts into the last row.
         auto b = make(base());
         b.pop_back();
         b.pop_back();
         b.pop_back();
         b.pop_back();
         return b;
       },
       DibStatus::Truncated},
      {"palette cut short",
       [&] {
         auto b = make(base());
         // The 40-byte header plus six bytes: one colour entry and part of the next.
         b.resize(40 + 6);
         return b;
       },
       DibStatus::Truncated},
  };
  for (const Case& c : cases) {
    const std::vector<uint8_t> b = c.bytes();
    EXPECT_EQ(ReadDib(b.data(), b.size()).status, c.status) << c.name;
  }
  // An index past a short colour table reads as black.
  DibSpec s = base();
  const std::vector<uint8_t> b = MakeDib(s, [](int x, int) { return x == 0 ? 9u : 1u; });
  const DibResult r = ReadDib(b.data(), b.size());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.image.At(0, 0), 0u);
  EXPECT_EQ(r.image.At(1, 0), s.palette[1]);
}

// Rectangles are left, top, right, bottom, with right and bottom excluded. The clipped fill covers
// (0..1, 0..1), and the frame's edges lie at 2 and 5.
TEST(ImageTest, DrawingOperationsHitTheRightPixels) {
  Image img(10, 8, kWhite);
  img.Fill({-5, -5, 2, 2}, kRed);  // clipped
  EXPECT_EQ(img.At(1, 1), kRed);
  EXPECT_EQ(img.At(2, 2), kWhite);
  img.FrameRect({2, 2, 6, 6}, kBlue);
  EXPECT_EQ(img.At(2, 4), kBlue);
  EXPECT_EQ(img.At(5, 5), kBlue);
  EXPECT_EQ(img.At(3, 3), kWhite);
  // Top and left take the first colour; right and bottom take the second.
  img.Draw3dRect({6, 0, 10, 4}, kRed, kBlue);
  EXPECT_EQ(img.At(6, 0), kRed);   // top-left
  EXPECT_EQ(img.At(9, 0), kBlue);  // the right edge belongs to bottom-right
  EXPECT_EQ(img.At(6, 3), kBlue);
  img.Line({0, 7}, {4, 7}, kRed);
  EXPECT_EQ(img.At(3, 7), kRed);
  EXPECT_EQ(img.At(4, 7), kWhite);  // end excluded

  Image src(3, 2, kRed);
  src.SetPixel(1, 0, kBlue);
  src.SetPixel(2, 1, kBlue, 0);  // transparent
  Image dst(7, 5, kWhite);
  // Tiles repeat from the destination origin: (4, 2) maps to (4 % 3, 2 % 2) = (1, 0), and (5, 3)
  // maps to (2, 1).
  dst.Tile(src, dst.Bounds());
  EXPECT_EQ(dst.At(4, 2), kBlue);   // (1, 0) of the tile
  EXPECT_EQ(dst.At(5, 3), kWhite);  // transparent pixel of the tile
  Image keyed(3, 2, kWhite);
  // Pixels of the key colour are skipped, so the blue one leaves white behind.
  keyed.BlitKeyed(src, src.Bounds(), {0, 0}, kBlue);
  EXPECT_EQ(keyed.At(1, 0), kWhite);
  EXPECT_EQ(keyed.At(0, 0), kRed);
  Image half(1, 1, RGB(0, 0, 0));
  Image over(1, 1);
  over.SetPixel(0, 0, kWhite, 128);
  // White at alpha 128 over black gives 128 on each channel.
  half.Blit(over, {0, 0});
  EXPECT_EQ(half.At(0, 0), RGB(128, 128, 128));
  Image big(4, 4);
  Image two(2, 2, kRed);
  two.SetPixel(1, 1, kBlue);
  // Nearest sampling doubles each source pixel, so (3, 3) reads source (1, 1).
  big.StretchNearest(two, big.Bounds());
  EXPECT_EQ(big.At(3, 3), kBlue);
  EXPECT_EQ(big.At(1, 1), kRed);
  Image placed(4, 4, kWhite);
  placed.BlitCentred(two, {0, 0, 4, 3});  // (3 - 2) / 2 = 0
  // The x offset is (4 - 2) / 2 = 1, so source (1, 1) lands at (2, 1).
  EXPECT_EQ(placed.At(2, 1), kBlue);

  const Image grey = two.Grey();
  EXPECT_EQ(grey.At(0, 0), RGB(77, 77, 77));
  Image mask(2, 1);
  mask.SetPixel(0, 0, 0, 255);
  mask.SetPixel(1, 0, 0, 0);
  Image emboss(4, 3, kWhite);
  // Only the opaque mask pixel counts; the transparent one at (1, 0) leaves (2, 1) untouched.
  emboss.Emboss(mask, {1, 1}, kRed, kBlue);
  EXPECT_EQ(emboss.At(1, 1), kBlue);  // shadow on top
  EXPECT_EQ(emboss.At(2, 2), kRed);   // highlight one pixel right and down
  EXPECT_EQ(emboss.At(2, 1), kWhite);
}

// The corner pixel with alpha 40 checks that alpha survives the round trip as well as colour.
// Writing into a missing directory and decoding a 20-byte prefix must both fail.
TEST(PngTest, WrittenImagesReadBackUnchanged) {
  Image img(17, 9, RGB(193, 222, 240));
  img.Fill({3, 2, 9, 7}, RGB(97, 153, 202));
  img.SetPixel(16, 8, kRed, 40);
  // mkdtemp replaces the six X characters in place, so the array must be writable.
  char dir[] = "/tmp/vxpngXXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/t.png";
  std::string error;
  ASSERT_TRUE(WritePng(img, path, &error)) << error;
  const std::optional<Image> back = ReadPng(path);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == img);
  const std::vector<uint8_t> mem = EncodePng(img);
  ASSERT_GT(mem.size(), 8u);
  // The PNG signature has P as its second byte.
  EXPECT_EQ(mem[1], 'P');
  const std::optional<Image> decoded = DecodePng(mem.data(), mem.size());
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded == img);
  EXPECT_FALSE(WritePng(img, std::string(dir) + "/missing/t.png"));
  EXPECT_FALSE(DecodePng(mem.data(), 20).has_value());
  std::remove(path.c_str());
  ::rmdir(dir);
}

// An empty font file makes text fall back to boxes at size 12: 6 pixels for each narrow character,
// including the space, and 12 for the wide one. A two-line string measures its widest line, and
// one narrow plus one wide character draws 6 + 12 = 18 wide.
TEST(TextTest, WithoutAFontTextIsDrawnAsBoxesOfTheSameAdvance) {
  ASSERT_TRUE(UseFontFile(""));
  const Font f{"", 12, false};
  EXPECT_EQ(MeasureText(f, "ab 工").cx, 6 + 6 + 6 + 12);
  EXPECT_EQ(MeasureText(f, "a\nbb").cx, 12);
  Image img(40, 20, kWhite);
  const int32_t w = DrawTextLine(img, img.Bounds(), {0, 0}, f, "a工", kBlue);
  EXPECT_EQ(w, 18);
  EXPECT_EQ(img.At(1, 1), kBlue);   // outline of the first box
  EXPECT_EQ(img.At(3, 5), kWhite);  // inside it
  EXPECT_EQ(img.At(6 + 1, 5), kBlue);
  EXPECT_EQ(img.At(6 + 10, 5), kBlue);
  // Restores the default font for later tests.
  ResetFontFile();
}

// Skips when no font is found. Otherwise there must be ink, and every non-white pixel must lie in
// the measured box drawn at (10, 10), widened by 2 pixels on each side.
TEST(TextTest, InstalledFontDrawsInkInsideTheMeasuredBox) {
  ResetFontFile();
  if (FontFile().empty()) GTEST_SKIP() << "no font installed";
  const Font f{"", 16, true};
  const Size s = MeasureText(f, "工作组 3000");
  ASSERT_GT(s.cx, 0);
  Image img(s.cx + 20, s.cy + 20, kWhite);
  DrawTextLine(img, img.Bounds(), {10, 10}, f, "工作组 3000", 0);
  int ink = 0;
  int outside = 0;
  for (int y = 0; y < img.Height(); ++y) {
    for (int x = 0; x < img.Width(); ++x) {
      if (img.At(x, y) == kWhite) continue;
      ++ink;
      if (x < 8 || y < 8 || x >= 10 + s.cx + 2 || y >= 10 + s.cy + 2) ++outside;
    }
  }
  EXPECT_GT(ink, 50);
  EXPECT_EQ(outside, 0);
}

// The child at (5, 5, 10, 10) moves the origin to (5, 5) and clips to pixels 5 to 9. The oversized
// fill stops there, and a 3 x 3 image drawn at child (4, 4) only reaches image (9, 9).
TEST(CanvasTest, ChildCanvasClipsAndTranslates) {
  Image img(20, 20, kWhite);
  Canvas root(img);
  Canvas child = root.Child({5, 5, 10, 10});
  child.FillRect({-3, -3, 100, 100}, kRed);
  EXPECT_EQ(img.At(4, 4), kWhite);
  EXPECT_EQ(img.At(5, 5), kRed);
  EXPECT_EQ(img.At(10, 10), kWhite);
  EXPECT_EQ(child.GetPixel({0, 0}), kRed);
  Image dot(3, 3, kBlue);
  child.DrawImage(dot, {4, 4});  // only one pixel lies inside the clip
  EXPECT_EQ(img.At(9, 9), kBlue);
  EXPECT_EQ(img.At(11, 11), kWhite);
  // Brushes come back unchanged through a result value, and 0 decodes as no brush.
  EXPECT_EQ(BrushFromResult(BrushToResult(SolidBrush(RGB(1, 2, 3)))).colour, RGB(1, 2, 3));
  EXPECT_EQ(BrushFromResult(BrushToResult(HollowBrush())).kind, Brush::Kind::Hollow);
  EXPECT_EQ(BrushFromResult(0).kind, Brush::Kind::None);
}

}  // namespace
}  // namespace platform::ui
