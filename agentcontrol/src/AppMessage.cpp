/*
 * Shows ownerless OK message boxes: one under the program title with the caller's icon, one under
 * the caller's caption with the information icon.
 */
#include "AppMessage.h"

#include "platform/ui/host.h"

namespace agentcontrol {

namespace ui = platform::ui;

int32_t AppMessageBox(std::string_view text, uint32_t icon) {
  return ui::MessageBox(nullptr, text, kAppTitle, ui::MB_OK | icon);
}

int32_t InfoMessageBox(std::string_view text, std::string_view caption) {
  return ui::MessageBox(nullptr, text, caption, ui::MB_OK | ui::MB_ICONINFORMATION);
}

}  // namespace agentcontrol
