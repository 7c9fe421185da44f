/*
 * Renders a window tree into an Image. PaintTree draws the border and edge frames, then sends
 * erase, paint and non-client paint messages carrying Canvas pointers, then recurses into visible
 * children. ComposeWithTitle adds a caption bar for top-level captioned windows, and Snapshot
 * writes that result as a PNG.
 */
#include "platform/ui/compose.h"

#include "platform/ui/metrics.h"
#include "platform/ui/png.h"

namespace platform::ui {

// `canvas` has its origin at the window's top-left. A handler may destroy the window, so IsCreated
// is checked again after each Send before going on.
void PaintTree(Window& window, Canvas& canvas) {
  if (!window.IsCreated()) return;
  const Rect outer{0, 0, window.WindowRect().Width(), window.WindowRect().Height()};
  const uint32_t style = window.Style();
  const uint32_t ex = window.ExStyle();
  Rect edge = outer;
  if ((style & WS_BORDER) != 0) {
    canvas.FrameRect(edge, GetSysColor(COLOR_WINDOWFRAME));
    edge = edge.Inflate(-1, -1);
  }
  if ((ex & WS_EX_CLIENTEDGE) != 0) {
    canvas.Draw3dRect(edge, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
    canvas.Draw3dRect(edge.Inflate(-1, -1), GetSysColor(COLOR_3DDKSHADOW), GetSysColor(COLOR_3DLIGHT));
    edge = edge.Inflate(-2, -2);
  }
  if ((ex & WS_EX_STATICEDGE) != 0) {
    canvas.Draw3dRect(edge, GetSysColor(COLOR_BTNSHADOW), GetSysColor(COLOR_BTNHIGHLIGHT));
  }
  const int32_t b = window.BorderWidth();
  // Moves the client rectangle into window coordinates. With border 2, client {0,0,100,50} becomes
  // {2,2,102,52}.
  const Rect client = window.ClientRect().Offset(b, b);
  Canvas c = canvas.Child(client);
  c.font = window.GetFont();
  c.textColour = GetSysColor(COLOR_WINDOWTEXT);
  c.bkColour = GetSysColor(COLOR_WINDOW);
  c.bkMode = OPAQUE;
  MessageLoop::DispatchScope scope(window.loop());
  window.Send(WM_ERASEBKGND, reinterpret_cast<WPARAM>(&c));
  if (!window.IsCreated()) return;
  Canvas p = canvas.Child(client);
  // The paint canvas starts from whatever text state the erase handler left in `c`.
  p.Restore(c.Save());
  window.Send(WM_PAINT, reinterpret_cast<WPARAM>(&p));
  if (!window.IsCreated()) return;
  // The non-client canvas covers the whole window, not just the client area.
  Canvas nc = canvas;
  nc.Restore(c.Save());
  window.Send(WM_NCPAINT, reinterpret_cast<WPARAM>(&nc));
  if (!window.IsCreated()) return;
  // The loop walks a copy of the child list.
  const std::vector<Window*> children = window.Children();
  for (Window* child : children) {
    if (!window.IsCreated()) return;
    if (!child->IsCreated() || !child->IsVisible()) continue;
    // Built from the client canvas, so a child's WindowRect is read in client coordinates and
    // clipped to the client area.
    Canvas cc = c.Child(child->WindowRect());
    PaintTree(*child, cc);
  }
}

Image Compose(Window& window) {
  const Rect r = window.WindowRect();
  Image image(r.Width(), r.Height(), GetSysColor(COLOR_BTNFACE));
  Canvas canvas(image);
  PaintTree(window, canvas);
  return image;
}

Image ComposeWithTitle(Window& window) {
  Image body = Compose(window);
  // All WS_CAPTION bits must be set. Child windows never get a bar.
  if ((window.Style() & WS_CAPTION) != WS_CAPTION || window.Parent() != nullptr) return body;
  const int32_t bar = GetSystemMetrics(SM_CYCAPTION);
  Image image(body.Width(), body.Height() + bar, GetSysColor(COLOR_ACTIVECAPTION));
  Canvas canvas(image);
  canvas.DrawImage(body, {0, bar});
  canvas.font = window.GetFont();
  canvas.textColour = GetSysColor(COLOR_CAPTIONTEXT);
  canvas.bkMode = TRANSPARENT;
  canvas.DrawText(window.Text(), {6, 0, body.Width() - 6, bar}, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
  return image;
}

bool Snapshot(Window& window, const std::string& path, std::string* error) {
  return WritePng(ComposeWithTitle(window), path, error);
}

}  // namespace platform::ui
