/*
 * Answers the Windows colour and metric index constants with fixed values and converts OLE colours
 * to COLORREF through the colour table.
 */
#include "platform/ui/metrics.h"

namespace platform::ui {

COLORREF GetSysColor(int32_t index) {
  switch (index) {
    case COLOR_SCROLLBAR:
      return RGB(200, 200, 200);
    case COLOR_BACKGROUND:
      return RGB(0, 78, 152);
    case COLOR_WINDOW:
      return RGB(255, 255, 255);
    case COLOR_WINDOWFRAME:
      return RGB(100, 100, 100);
    case COLOR_WINDOWTEXT:
    case COLOR_BTNTEXT:
    case COLOR_INFOTEXT:
      return RGB(0, 0, 0);
    case COLOR_HIGHLIGHT:
    case COLOR_ACTIVECAPTION:
      return RGB(0, 120, 215);
    case COLOR_HIGHLIGHTTEXT:
    case COLOR_CAPTIONTEXT:
    case COLOR_BTNHIGHLIGHT:
      return RGB(255, 255, 255);
    case COLOR_BTNFACE:
      return RGB(240, 240, 240);
    case COLOR_BTNSHADOW:
      return RGB(160, 160, 160);
    case COLOR_GRAYTEXT:
      return RGB(109, 109, 109);
    case COLOR_3DDKSHADOW:
      return RGB(105, 105, 105);
    case COLOR_3DLIGHT:
      return RGB(227, 227, 227);
    case COLOR_INFOBK:
      return RGB(255, 255, 225);
    default:
      // Unknown colour indexes yield 0, which is black.
      return 0;
  }
}

int32_t GetSystemMetrics(int32_t index) {
  switch (index) {
    case SM_CXSCREEN:
      return 1920;
    case SM_CYSCREEN:
      return 1080;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
      return 17;
    case SM_CYCAPTION:
      return 23;
    case SM_CXBORDER:
    case SM_CYBORDER:
      return 1;
    case SM_CXICON:
    case SM_CYICON:
      return 32;
    case SM_CXEDGE:
    case SM_CYEDGE:
      return 2;
    case SM_CXSMICON:
    case SM_CYSMICON:
      return 16;
    default:
      // Unknown metric indexes yield 0.
      return 0;
  }
}

COLORREF ResolveOleColour(OLE_COLOR colour) {
  // A set high bit marks a system colour whose low byte is the index, so 0x80000005 becomes
  // GetSysColor(5). Otherwise the top byte is dropped and the RGB value is kept.
  if ((colour & 0x80000000u) != 0) return GetSysColor(static_cast<int32_t>(colour & 0xFF));
  return colour & 0x00FFFFFFu;
}

}  // namespace platform::ui
