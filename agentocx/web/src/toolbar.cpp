// The button table and the enabling matrix.
#include "toolbar.h"

#include <stdexcept>

namespace qxweb {

namespace {

// index is the 1-based toolbar position, caption is the slot in Toolbar::captions, and captionLeft
// is in twips.
struct CommandRow {
  int index;
  const char16_t* key;
  const char16_t* tip;
  int16_t picture;
  int caption;  // the caption element under the button
  const char16_t* captionText;
  int32_t captionLeft;
};

// In command-number order (1..13).
constexpr CommandRow kCommands[kCommandCount] = {
    {btn::kSetIdle, u"TAG_SETIDLE", u"置闲", 13, 1, u"置闲", 1605},
    {btn::kSetBusy, u"TAG_SETBUSY", u"置忙", 14, 0, u"置忙", 2190},
    {btn::kLogout, u"TAG_LOGOUT", u"离席", 12, 2, u"离席", 2790},
    {btn::kAnswer, u"TAG_ANSWER", u"应答", 1, 3, u"应答", 3480},
    {btn::kDrop, u"TAG_DROP", u"挂机", 2, 4, u"挂机", 4080},
    {btn::kDial, u"TAG_DIAL", u"外拨", 3, 5, u"外呼", 4650},
    {btn::kDtmf, u"TAG_DTMF", u"拨双音频按键 / 分机号码", 4, 6, u"送号", 5265},
    {btn::kTransfer, u"TAG_TRANSFER", u"转移", 5, 7, u"转移", 5910},
    {btn::kTransferEnd, u"TAG_TRANSFEREND", u"完成转移", 6, 8, u"完成", 6570},
    {btn::kConference, u"TAG_CONFERENCE", u"发起会议", 7, 9, u"三方", 7275},
    {btn::kConferenceEnd, u"TAG_CONFERENCEEND", u"完成发起会议", 8, 10, u"完成", 7845},
    {btn::kHold, u"TAG_HOLD", u"保持", 9, 11, u"保持", 8565},
    {btn::kUnhold, u"TAG_UNHOLD", u"接回", 10, 12, u"接回", 9165},
};

// kOff and kOn are fixed states. The other cells copy a flag from ButtonInputs: kDial takes
// dialEnabled, kConference takes conferenceEnabled and kLogout takes logOutBtnEnabled.
enum class Cell : uint8_t { kOff, kOn, kDial, kConference, kLogout };

// Layout columns: ready, busy, ringing, in-call; rows in command order.
constexpr Cell kLayouts[kCommandCount][4] = {
    {Cell::kOff, Cell::kOn, Cell::kOff, Cell::kOff},              // SETIDLE
    {Cell::kOn, Cell::kOff, Cell::kOff, Cell::kOff},              // SETBUSY
    {Cell::kLogout, Cell::kLogout, Cell::kOff, Cell::kOff},       // LOGOUT
    {Cell::kOff, Cell::kOff, Cell::kOn, Cell::kOff},              // ANSWER
    {Cell::kOff, Cell::kOff, Cell::kOff, Cell::kOn},              // DROP
    {Cell::kOff, Cell::kDial, Cell::kOff, Cell::kOff},            // DIAL
    {Cell::kOff, Cell::kOff, Cell::kOff, Cell::kOn},              // DTMF
    {Cell::kOff, Cell::kOff, Cell::kOff, Cell::kOn},              // TRANSFER
    {Cell::kOff, Cell::kOff, Cell::kOff, Cell::kOff},             // TRANSFEREND
    {Cell::kOff, Cell::kOff, Cell::kOff, Cell::kConference},      // CONFERENCE
    {Cell::kOff, Cell::kOff, Cell::kOff, Cell::kOff},             // CONFERENCEEND
    {Cell::kOff, Cell::kOff, Cell::kOff, Cell::kOn},              // HOLD
    {Cell::kOff, Cell::kOff, Cell::kOff, Cell::kOff},             // UNHOLD
};

// The values index the columns of kLayouts directly.
enum Layout { kReady = 0, kBusy = 1, kRinging = 2, kInCall = 3 };

// Every command button is set, none skipped. For example, kBusy with dialEnabled false turns
// SETIDLE on and DIAL off, and turns LOGOUT on only if logOutBtnEnabled is true.
void Apply(Toolbar& t, Layout layout, const ButtonInputs& in) {
  for (int c = 0; c < kCommandCount; ++c) {
    bool on = false;
    switch (kLayouts[c][layout]) {
      case Cell::kOff: on = false; break;
      case Cell::kOn: on = true; break;
      case Cell::kDial: on = in.dialEnabled; break;
      case Cell::kConference: on = in.conferenceEnabled; break;
      case Cell::kLogout: on = in.logOutBtnEnabled; break;
    }
    t.Enable(kCommands[c].index, on);
  }
}

void AllOff(Toolbar& t) {
  for (const CommandRow& c : kCommands) t.Enable(c.index, false);
}

void EndsOff(Toolbar& t) {
  t.Enable(btn::kTransferEnd, false);
  t.Enable(btn::kConferenceEnd, false);
}

}  // namespace

// This looks the position up in the table. Position 12 is row 5, which gives command 6, and a
// position with no row, such as 9, gives 0.
int16_t CommandOf(int index) {
  for (int c = 0; c < kCommandCount; ++c) {
    if (kCommands[c].index == index) return static_cast<int16_t>(c + 1);
  }
  return 0;
}

// IndexOfCommand(6) reads row 5 and gives position 12.
int IndexOfCommand(int16_t command) {
  return command >= 1 && command <= kCommandCount ? kCommands[command - 1].index : 0;
}

// Buttons that have no table row keep their default empty key, no picture and the enabled flag
// set.
Toolbar::Toolbar() {
  for (const CommandRow& c : kCommands) {
    ToolButton& b = buttons_[c.index - 1];
    b.key = c.key;
    b.tip = c.tip;
    b.picture = c.picture;
    captions[c.caption] = Caption{c.captionText, c.captionLeft, true};
  }
}

ToolButton& Toolbar::At(int index) {
  if (index < 1 || index > kButtonCount) throw std::out_of_range("toolbar button");
  return buttons_[index - 1];
}

const ToolButton& Toolbar::At(int index) const {
  if (index < 1 || index > kButtonCount) throw std::out_of_range("toolbar button");
  return buttons_[index - 1];
}

// An agentStatus of -1 or 0 disables every command. A status of 1 picks the layout from
// phoneStatus. A status of 2 runs the busy rules below. Any other value returns leaving all
// buttons as they were.
void UpdateButtons(Toolbar& t, const ButtonInputs& in) {
  switch (in.agentStatus) {
    case -1:
    case 0:
      AllOff(t);
      return;
    case 1:
      if (in.phoneStatus == 1) Apply(t, kReady, in);
      if (in.phoneStatus == 2) Apply(t, kRinging, in);
      if (in.phoneStatus == 3) Apply(t, kInCall, in);
      return;
    case 2:
      break;
    default:
      return;
  }
  // Busy: the step rule, then the ringing rule.
  const int16_t step = in.callStep;
  const int16_t phone = in.phoneStatus;
  // The ringing check after this switch runs for every step. With phoneStatus 2 the ringing layout
  // is applied last and so overrides the step rule.
  switch (step) {
    case 0: case 1: case 2: case 9:
      if (phone == 1) Apply(t, kBusy, in);
      if (phone == 3) Apply(t, kInCall, in);
      break;
    case 3: case 4: case 6:
      if (phone == 1) Apply(t, kBusy, in);
      break;
    case 5:
      if (phone == 1) Apply(t, kBusy, in);
      // On step 5 with phone status 3 or 4, only Unhold changes and every other button keeps its
      // state.
      if (phone == 3) t.Enable(btn::kUnhold, true);
      if (phone == 4) t.Enable(btn::kUnhold, false);
      break;
    case 8:
      if (phone == 1) Apply(t, kBusy, in);
      // On step 8 both completion buttons turn off whatever the phone status is.
      EndsOff(t);
      break;
    default:
      break;
  }
  if (phone == 2) Apply(t, kRinging, in);
}

}  // namespace qxweb
