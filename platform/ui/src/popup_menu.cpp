/*
 * Shows the menu through the current host and keeps the choice only if it names a visible, enabled
 * item that is not a separator; cancel or any other result yields 0.
 */
#include "platform/ui/controls.h"

#include "platform/ui/host.h"

namespace platform::ui {

// ---- PopupMenu ------------------------------------------------------------------------------

MenuItem* PopupMenu::Find(int32_t id) {
  // With duplicate ids, the first item wins.
  for (MenuItem& m : items) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

int32_t PopupMenu::Track(HWND owner, Point screen) {
  const int32_t chosen = CurrentHost().TrackPopupMenu(*this, owner, screen);
  const MenuItem* m = Find(chosen);
  if (m == nullptr || !m->enabled || !m->visible || m->separator) return 0;
  return chosen;
}

}  // namespace platform::ui
