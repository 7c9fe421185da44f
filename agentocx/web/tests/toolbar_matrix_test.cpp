// The enabling matrix over every combination of agent state, phone state and call step (out-of-
// range values included), each from an all-on and an all-off start so that "no change" shows,
// and with the three host properties both ways.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "toolbar.h"

namespace qxweb {
namespace {

// Command buttons in index order: SETIDLE SETBUSY LOGOUT ANSWER DROP DIAL DTMF TRANSFER
// TRANSFEREND CONFERENCE CONFERENCEEND HOLD UNHOLD.
constexpr int kCommands[13] = {6, 7, 8, 10, 11, 12, 13, 15, 16, 18, 19, 21, 22};

// The outcome as one character per command button: '1' on, '0' off, '-' unchanged; the letters
// D, C and L stand for DialEnabled, ConferenceEnabled and LogOutBtnEnabled.
const std::map<std::string, std::string> kLayouts = {
    {"ready", "01L0000000000"},
    {"busy", "10L00D0000000"},
    {"ringing", "0001000000000"},
    {"incall", "000010110C010"},
    {"alloff", "0000000000000"},
    {"none", "-------------"},
    {"unhold on", "------------1"},
    {"unhold off", "------------0"},
    {"ends off", "--------0-0--"},
};

// The resulting state after one call, row by row as the matrix gives it.
std::string Expected(int agent, int phone, int step) {
  if (agent == -1 || agent == 0) return "alloff";
  if (agent == 1) {
    if (phone == 1) return "ready";
    if (phone == 2) return "ringing";
    if (phone == 3) return "incall";
    return "none";
  }
  if (agent != 2) return "none";
  if (phone == 2) return "ringing";
  const bool inRange = step >= 0 && step <= 9;
  if (phone == 1) return inRange && step != 7 ? (step == 8 ? "busy+ends" : "busy") : "none";
  if (step == 8) return "ends off";
  if (phone == 3) {
    if (step == 0 || step == 1 || step == 2 || step == 9) return "incall";
    if (step == 5) return "unhold on";
    return "none";
  }
  if (phone == 4 && step == 5) return "unhold off";
  return "none";
}

std::string Resolve(const std::string& name, bool dial, bool conf, bool logout) {
  std::string cells = name == "busy+ends" ? kLayouts.at("busy") : kLayouts.at(name);
  if (name == "busy+ends") cells[8] = cells[10] = '0';
  for (char& c : cells) {
    if (c == 'D') c = dial ? '1' : '0';
    if (c == 'C') c = conf ? '1' : '0';
    if (c == 'L') c = logout ? '1' : '0';
  }
  return cells;
}

std::string Outcome(bool start, int agent, int phone, int step, bool dial, bool conf, bool logout) {
  Toolbar t;
  for (int i : kCommands) t.Enable(i, start);
  UpdateButtons(t, ButtonInputs{static_cast<int16_t>(agent), static_cast<int16_t>(phone),
                                static_cast<int16_t>(step), dial, conf, logout});
  std::string cells;
  for (int i : kCommands) cells += t.Enabled(i) ? '1' : '0';
  return cells;
}

TEST(ButtonMatrix, EveryCombinationFromBothStarts) {
  for (int agent : {-2, -1, 0, 1, 2, 3, 100}) {
    for (int phone : {-1, 0, 1, 2, 3, 4, 5}) {
      for (int step = -1; step <= 11; ++step) {
        for (int props = 0; props < 8; ++props) {
          const bool dial = props & 1, conf = props & 2, logout = props & 4;
          const std::string want = Resolve(Expected(agent, phone, step), dial, conf, logout);
          for (bool start : {false, true}) {
            const std::string got = Outcome(start, agent, phone, step, dial, conf, logout);
            std::string resolved = want;
            for (char& c : resolved) {
              if (c == '-') c = start ? '1' : '0';
            }
            ASSERT_EQ(got, resolved) << "agent " << agent << " phone " << phone << " step " << step << " props "
                                     << props << " start " << start;
          }
        }
      }
    }
  }
}

TEST(ButtonMatrix, GuaranteesForEveryInput) {
  for (int agent = -3; agent <= 4; ++agent) {
    for (int phone = -1; phone <= 6; ++phone) {
      for (int step = -1; step <= 11; ++step) {
        Toolbar t;
        for (int i : kCommands) t.Enable(i, false);
        UpdateButtons(t, ButtonInputs{static_cast<int16_t>(agent), static_cast<int16_t>(phone),
                                      static_cast<int16_t>(step), true, true, true});
        EXPECT_FALSE(t.Enabled(16));
        EXPECT_FALSE(t.Enabled(19));
        EXPECT_EQ(t.Enabled(22), agent == 2 && phone == 3 && step == 5);
      }
    }
  }
}

TEST(ButtonMatrix, CommandNumbersAndKeys) {
  Toolbar t;
  for (int16_t c = 1; c <= 13; ++c) EXPECT_EQ(CommandOf(IndexOfCommand(c)), c);
  EXPECT_EQ(IndexOfCommand(0), 0);
  EXPECT_EQ(IndexOfCommand(14), 0);
  EXPECT_EQ(CommandOf(9), 0);
  EXPECT_EQ(t.At(13).key, u"TAG_DTMF");
  EXPECT_EQ(t.At(13).tip, u"拨双音频按键 / 分机号码");
  EXPECT_EQ(t.captions[5].text, u"外呼");
  EXPECT_EQ(t.captions[12].left, 9165);
  EXPECT_TRUE(t.At(9).key.empty());
  EXPECT_THROW(t.At(24), std::out_of_range);
}

}  // namespace
}  // namespace qxweb
