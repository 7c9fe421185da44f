// The dialled-number history, SplitText, the leading-digit value, the number keys and WaitSeconds.
#include <gtest/gtest.h>

#include "dialogs.h"
#include "helpers.h"
#include "local_time.h"
#include "platform/ui/message_loop.h"
#include "platform/win/clock.h"

namespace qxweb {
namespace {

class History : public ::testing::Test {
 protected:
  // Each test starts and ends with an empty history, because the history is global and the cases
  // add to it.
  void SetUp() override { DialHistory() = DialHistoryList{}; }
  void TearDown() override { DialHistory() = DialHistoryList{}; }
  // Adds nN down to n1; each add goes to the front, so Fill(9) leaves n1|n2|…|n9 with the tenth
  // slot empty.
  static void Fill(int n) {
    for (int i = n; i >= 1; --i) AddDialHistory(u"n" + std::u16string(1, static_cast<char16_t>(u'0' + i)));
  }
  // Shows all ten slots as one comparable string, an empty slot as "_" and each slot followed by
  // "|".
  static std::u16string Slots() {
    std::u16string all;
    for (const auto& s : DialHistory()) all += (s.empty() ? u"_" : s) + u"|";
    return all;
  }
};

TEST_F(History, Table) {
  struct Case {
    int filled;
    std::u16string add;
    std::u16string slots;
  };
  // A blank number is not stored, and a number already present moves to the front instead of
  // appearing twice.
  const Case cases[] = {
      {0, u"   ", u"_|_|_|_|_|_|_|_|_|_|"},
      {0, u"123", u"123|_|_|_|_|_|_|_|_|_|"},
      {9, u"n9", u"n9|n1|n2|n3|n4|n5|n6|n7|n8|_|"},
      {9, u"n1", u"n1|n2|n3|n4|n5|n6|n7|n8|n9|_|"},
      // Full: the tenth goes.
      {9, u"x", u"x|n1|n2|n3|n4|n5|n6|n7|n8|n9|"},
      // From slot 4 to the front; 5 to 9 stay.
      {9, u"n4", u"n4|n1|n2|n3|n5|n6|n7|n8|n9|_|"},
  };
  for (const Case& c : cases) {
    // Reset per case, since Fill adds on top of whatever is there.
    DialHistory() = DialHistoryList{};
    Fill(c.filled);
    AddDialHistory(c.add);
    EXPECT_EQ(Slots(), c.slots);
  }
  // "123 " and "123" are two entries; the full list keeps ten.
  DialHistory() = DialHistoryList{};
  Fill(9);
  AddDialHistory(u"x");
  AddDialHistory(u"123");
  AddDialHistory(u"123 ");
  // The trailing space makes "123 " distinct from "123"; with eleven adds the two oldest, n8 and
  // n9, fall off the end.
  EXPECT_EQ(Slots(), u"123 |123|x|n1|n2|n3|n4|n5|n6|n7|");
}

TEST(SplitTextTest, Table) {
  struct Case {
    int16_t index;
    std::u16string text, delimiter, piece;
  };
  // Pieces count from 1 and only a piece followed by the delimiter counts, so "a;b;c" has no third
  // piece; ",;" works as one delimiter, so "x,y,;z" has only the piece "x,y".
  const Case cases[] = {
      {1, u"a;b;c", u";", u"a"}, {2, u"a;b;c", u";", u"b"}, {3, u"a;b;c", u";", u""},
      {0, u"a;b;c", u";", u""},  {-1, u"a;b;", u";", u""},  {1, u"8001,abc", u",", u"8001"},
      {1, u"abc", u";", u""},    {2, u"g1,;g2,;g3", u",;", u"g2"}, {3, u"g1,;g2,;g3", u",;", u""},
      {2, u"x,y,;z", u",;", u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitText(c.index, c.text, c.delimiter), c.piece) << c.index;
  }
}

TEST(NumberKeys, OnlyDigitsBackspaceCommaHashAndStar) {
  for (char32_t k = 0; k < 128; ++k) {
    // Code 8 is backspace.
    const bool want = (k >= U'0' && k <= U'9') || k == 8 || k == U',' || k == U'#' || k == U'*';
    EXPECT_EQ(NumberKeyAllowed(k), want) << static_cast<int>(k);
  }
  EXPECT_FALSE(NumberKeyAllowed(U'坐'));
  // LeadingDigits skips leading spaces, stops at the first non-digit and gives 0 when there is
  // none; 13800138000 shows the value exceeds 32 bits.
  EXPECT_EQ(LeadingDigits(u"8001Ext"), 8001);
  EXPECT_EQ(LeadingDigits(u"  99"), 99);
  EXPECT_EQ(LeadingDigits(u"root"), 0);
  EXPECT_EQ(LeadingDigits(u"13800138000"), 13800138000.0);
}

TEST(WaitSecondsTest, CountsSecondBoundaries) {
  platform::win::VirtualClock clock(1'000'000, true);
  platform::win::ScopedClock use(&clock);
  platform::ui::MessageLoop loop;
  qxocx::SetLocalTimeForTests(qxocx::LocalDateTime{2011, 8, 12, 14, 0, 0});
  int passes = 0;
  // Each timer pass proves WaitSeconds keeps the message loop running while it waits.
  const uint32_t timer = loop.StartTimer(1, [&] { ++passes; });
  WaitSeconds(loop, 0);
  EXPECT_EQ(passes, 0);
  for (int n : {1, 2}) {
    // Starting 300 ms into a second, the wait counts second boundaries, so it lasts between n-1
    // and n whole seconds.
    clock.Advance(300);  // part way through a second
    const uint64_t start = clock.NowMs();
    WaitSeconds(loop, static_cast<int16_t>(n));
    const uint64_t spent = clock.NowMs() - start;
    EXPECT_GE(spent, static_cast<uint64_t>(n - 1) * 1000) << n;
    EXPECT_LE(spent, static_cast<uint64_t>(n) * 1000) << n;
  }
  EXPECT_GT(passes, 0);
  loop.StopTimer(timer);
  qxocx::SetLocalTimeForTests(std::nullopt);
}

}  // namespace
}  // namespace qxweb
