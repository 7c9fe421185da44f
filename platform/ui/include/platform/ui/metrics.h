// The system metrics and colours of the headless display: one fixed table, so painting and the
// sizes that depend on it are the same on every machine. Code and tests read the table instead of
// repeating its numbers.
#pragma once

#include <cstdint>

#include "platform/ui/types.h"

namespace platform::ui {

// Colour indexes.
constexpr int32_t COLOR_SCROLLBAR = 0;
constexpr int32_t COLOR_BACKGROUND = 1;
constexpr int32_t COLOR_ACTIVECAPTION = 2;
constexpr int32_t COLOR_WINDOW = 5;
constexpr int32_t COLOR_WINDOWFRAME = 6;
constexpr int32_t COLOR_WINDOWTEXT = 8;
constexpr int32_t COLOR_CAPTIONTEXT = 9;
constexpr int32_t COLOR_HIGHLIGHT = 13;
constexpr int32_t COLOR_HIGHLIGHTTEXT = 14;
constexpr int32_t COLOR_BTNFACE = 15;
constexpr int32_t COLOR_3DFACE = COLOR_BTNFACE;
constexpr int32_t COLOR_BTNSHADOW = 16;
constexpr int32_t COLOR_3DSHADOW = COLOR_BTNSHADOW;
constexpr int32_t COLOR_GRAYTEXT = 17;
constexpr int32_t COLOR_BTNTEXT = 18;
constexpr int32_t COLOR_BTNHIGHLIGHT = 20;
constexpr int32_t COLOR_3DHILIGHT = COLOR_BTNHIGHLIGHT;
constexpr int32_t COLOR_3DDKSHADOW = 21;
constexpr int32_t COLOR_3DLIGHT = 22;
constexpr int32_t COLOR_INFOTEXT = 23;
constexpr int32_t COLOR_INFOBK = 24;

// Metric indexes.
constexpr int32_t SM_CXSCREEN = 0;
constexpr int32_t SM_CYSCREEN = 1;
constexpr int32_t SM_CXVSCROLL = 2;
constexpr int32_t SM_CYHSCROLL = 3;
constexpr int32_t SM_CYCAPTION = 4;
constexpr int32_t SM_CXBORDER = 5;
constexpr int32_t SM_CYBORDER = 6;
constexpr int32_t SM_CXICON = 11;
constexpr int32_t SM_CYICON = 12;
constexpr int32_t SM_CXEDGE = 45;
constexpr int32_t SM_CYEDGE = 46;
constexpr int32_t SM_CXSMICON = 49;
constexpr int32_t SM_CYSMICON = 50;

// 0 for an unknown index.
COLORREF GetSysColor(int32_t index);
int32_t GetSystemMetrics(int32_t index);

// An OLE colour with the high bit set names a system colour by its index in the low byte
// (0x8000000F is the button face); any other value is the colour itself.
COLORREF ResolveOleColour(OLE_COLOR colour);

// Dialog base units: a dialog unit is 1/4 of the base width and 1/8 of the base height, in pixels,
// with the fraction dropped.
constexpr int32_t kDialogBaseUnitX = 6;
constexpr int32_t kDialogBaseUnitY = 13;
constexpr int32_t DialogUnitsToPixelsX(int32_t du) { return du * kDialogBaseUnitX / 4; }
constexpr int32_t DialogUnitsToPixelsY(int32_t du) { return du * kDialogBaseUnitY / 8; }
constexpr Rect DialogUnitsToPixels(const Rect& du) {
  return {DialogUnitsToPixelsX(du.left), DialogUnitsToPixelsY(du.top), DialogUnitsToPixelsX(du.right),
          DialogUnitsToPixelsY(du.bottom)};
}

}  // namespace platform::ui
