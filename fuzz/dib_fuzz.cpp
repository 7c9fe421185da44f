// Device-independent bitmaps as bitmap files and resources hold them: the reader, and the
// drawing the widgets do with what it gives.
#include <cstddef>
#include <cstdint>

#include "platform/ui/dib.h"
#include "platform/ui/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ui = platform::ui;
  const ui::DibResult r = ui::ReadDib(data, size);
  if (!r.ok()) return 0;
  if (r.image.Width() != r.info.width || r.image.Height() != r.info.height) __builtin_trap();
  if (r.image.Width() > 512 || r.image.Height() > 512) return 0;
  ui::Image target(64, 48, 0xFFFFFF);
  target.BlitCentred(r.image, target.Bounds());
  target.Tile(r.image, {0, 0, 64, 48});
  target.StretchNearest(r.image, {5, 5, 40, 30});
  (void)r.image.Grey();
  return 0;
}
