// Drawing a window and its visible children into one image, and writing it as PNG. Each window
// paints itself through its messages: its border, then WM_ERASEBKGND and WM_PAINT with a Canvas
// over its client area, WM_NCPAINT with a Canvas over the whole window (frames a widget draws
// over its border), then its children in order, each clipped to its own rectangle.
#pragma once

#include <string>

#include "platform/ui/canvas.h"
#include "platform/ui/image.h"
#include "platform/ui/window.h"

namespace platform::ui {

// The window's whole rectangle as an image (owner thread).
Image Compose(Window& window);
// Paints `window` on `canvas`, whose origin is the window's top-left corner.
void PaintTree(Window& window, Canvas& canvas);
// The window as a person sees it on a screen: a top-level window with a caption gets its title
// bar (SM_CYCAPTION high, the window's text) above the composed window.
Image ComposeWithTitle(Window& window);
// ComposeWithTitle, then WritePng.
bool Snapshot(Window& window, const std::string& path, std::string* error = nullptr);

}  // namespace platform::ui
