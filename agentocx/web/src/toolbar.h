// The toolbar of the web agent toolbar as data: 23 buttons, 13 of them carrying commands, the 13
// captions printed under the command buttons, and the enabling of the command buttons from the
// agent, phone and call-step state (UpdateButtons).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace qxweb {

// Toolbar positions (1-based) of the command buttons.
namespace btn {
constexpr int kSetIdle = 6;
constexpr int kSetBusy = 7;
constexpr int kLogout = 8;
constexpr int kAnswer = 10;
constexpr int kDrop = 11;
constexpr int kDial = 12;
constexpr int kDtmf = 13;
constexpr int kTransfer = 15;
constexpr int kTransferEnd = 16;
constexpr int kConference = 18;
constexpr int kConferenceEnd = 19;
constexpr int kHold = 21;
constexpr int kUnhold = 22;
}  // namespace btn

constexpr int kButtonCount = 23;
constexpr int kCommandCount = 13;

struct ToolButton {
  std::u16string key;  // "TAG_..." for command buttons, empty otherwise
  std::u16string tip;
  int16_t picture = 0;  // 1-based picture of the image list, 0 none
  bool enabled = true;
  bool visible = true;
};

struct Caption {
  std::u16string text;
  int32_t left = 0;  // twips
  bool visible = true;
};

// The command number of a toolbar position (0 for a button without command), and back (0 for a
// command number outside 1..13).
int16_t CommandOf(int index);
int IndexOfCommand(int16_t command);

class Toolbar {
 public:
  Toolbar();
  // Position 1..23; anything else throws std::out_of_range.
  ToolButton& At(int index);
  const ToolButton& At(int index) const;
  void Enable(int index, bool on) { At(index).enabled = on; }
  bool Enabled(int index) const { return At(index).enabled; }

  // The toolbar as a whole; a disabled toolbar takes no clicks.
  bool enabled = false;
  // Captions 0..12, each under its command button.
  std::array<Caption, kCommandCount> captions;
  int redraws = 0;

 private:
  std::array<ToolButton, kButtonCount> buttons_;
};

struct ButtonInputs {
  int16_t agentStatus = -1;
  int16_t phoneStatus = 0;
  int16_t callStep = 0;
  bool dialEnabled = true;
  bool conferenceEnabled = true;
  bool logOutBtnEnabled = true;
};

// Sets the enabled flag of the command buttons from `in`; buttons the rules do not name keep
// their state.
void UpdateButtons(Toolbar& toolbar, const ButtonInputs& in);

}  // namespace qxweb
