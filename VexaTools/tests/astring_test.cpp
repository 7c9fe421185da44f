/*
 * Tests CAString against its storage rules: capacity grows in powers of two up to a 32768-byte
 * limit and never shrinks, a request past the limit is reported through debug output and leaves
 * the value unchanged, and lent text is read in place until a change would write to it. Str builds
 * the compared value from GetBuffer and GetLength rather than from the terminator, so tests check
 * the terminator separately. A seeded random run compares the operations with std::string, and the
 * last test checks the StrFormat family's length warnings and cut-offs.
 */
#include "AString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "AAssert.h"
#include "platform/win/debug_output.h"

namespace {

std::string Str(const CAString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

}  // namespace

TEST(CAString, EmptyStringAllocatesNothingAndCopiesStayEmpty) {
  CAString a;
  // An empty string is unallocated yet still gives a terminated empty buffer; copying, Empty and
  // TrimRight keep it unallocated.
  EXPECT_EQ(a.GetCapacity(), 0);
  EXPECT_STREQ(a.GetBuffer(), "");
  CAString b(a);
  EXPECT_EQ(b.GetCapacity(), 0);
  a.Empty();
  a.TrimRight();
  EXPECT_EQ(a.GetCapacity(), 0);
  EXPECT_TRUE(a == "");
  // A null pointer compares equal to the empty string.
  EXPECT_TRUE(a == nullptr);
}

TEST(CAString, CapacityStepsAreTheSmallestPowerOfTwoAboveTheLength) {
  struct Case {
    size_t assign;
    size_t append;
    int32_t capacity;
  } cases[] = {{0, 0, 16}, {15, 0, 16}, {16, 0, 32}, {31, 0, 32}, {31, 1, 64}, {100, 0, 128}, {32767, 0, 32768}};
  for (const auto& c : cases) {
    CAString s;
    s = std::string(c.assign, 'x').c_str();
    for (size_t i = 0; i < c.append; ++i) s += 'y';
    EXPECT_EQ(s.GetCapacity(), c.capacity) << c.assign << "+" << c.append;
    EXPECT_EQ(s.GetLength(), c.assign + c.append);
  }
}

TEST(CAString, StorageNeverShrinks) {
  CAString s;
  s = std::string(40, 'a');
  s = "b";
  // 40 characters took 64 bytes; assigning "b" and Empty both keep them.
  EXPECT_EQ(s.GetCapacity(), 64);
  s.Empty();
  EXPECT_EQ(s.GetCapacity(), 64);
  EXPECT_EQ(s.GetLength(), 0u);
}

TEST(CAString, RequestBeyondTheLimitIsReportedAndLeavesTheStringAlone) {
  platform::win::DebugOutputCapture out;
  CAString s;
  s = "keep";
  // 32768 characters need 32769 bytes, past the limit, so the assignment is refused.
  s = std::string(32768, 'z');
  EXPECT_EQ(Str(s), "keep");
  EXPECT_TRUE(out.Contains("ERR! String memory too huge!\n"));

  s = std::string(32767, 'a');
  EXPECT_EQ(s.GetLength(), 32767u);
  out.Clear();
  // Appending to 32767 characters is refused the same way.
  s += 'b';
  EXPECT_EQ(s.GetLength(), 32767u);
  EXPECT_EQ(s[32766], 'a');
  EXPECT_TRUE(out.Contains("ERR! String memory too huge!\n"));
  // A Reserve past the limit leaves the capacity at 32768.
  s.Reserve(0xFFFFFFFFu);
  EXPECT_EQ(s.GetCapacity(), 32768);
}

TEST(CAString, SubStr) {
  struct Case {
    const char* text;
    uint32_t from, to;
    const char* want;
  } cases[] = {
      {"abcdefg", 2, 4, "cde"}, {"abcdefg", 5, 100, "fg"}, {"abcdefg", 4, 2, ""},  {"abcdefg", 0, 6, "abcdefg"},
      {"abcdefg", 7, 7, ""},    {"abcdefg", 8, 9, ""},     {"12345", 1, 3, "234"}, {"", 0, 0, ""},
  };
  for (const auto& c : cases) {
    CAString s, out;
    s = c.text;
    out = "previous";
    s.SubStr(c.from, c.to, out);
    EXPECT_EQ(Str(out), c.want) << c.text << " " << c.from << ".." << c.to;
  }
  CAString self;
  self = "abcdefg";
  // Source and destination are the same string; the expected result shows the source is read
  // before out is written.
  self.SubStr(2, 4, self);  // into itself
  EXPECT_EQ(Str(self), "cde");
}

TEST(CAString, TrimDeleteTruncate) {
  struct Case {
    const char* text;
    int op;  // 0 trim, 1 delete, 2 truncate
    uint32_t a, b;
    const char* want;
  } cases[] = {
      {"ab  ", 0, 0, 0, "ab"},   {"   ", 0, 0, 0, ""},      {"a b", 0, 0, 0, "a b"},  {"ab\t", 0, 0, 0, "ab\t"},
      {"abcde", 1, 1, 2, "ade"}, {"abcde", 1, 3, 10, "abc"}, {"abcde", 1, 5, 1, "abcde"},
      {"abcde", 1, 0, 0xFFFFFFFFu, ""}, {"abcde", 2, 2, 0, "ab"}, {"abcde", 2, 9, 0, "abcde"},
  };
  // Each case on a string of its own and on one lent its text.
  for (const auto& c : cases) {
    for (const bool lent : {false, true}) {
      std::string lender = c.text;
      CAString s;
      if (lent) {
        // Lend points s at the std::string's bytes without copying; each operation must give the
        // same text and a terminator at GetLength either way.
        s.Lend(lender.data(), static_cast<uint32_t>(lender.size()));
      } else {
        s = c.text;
      }
      if (c.op == 0) s.TrimRight();
      if (c.op == 1) s.Delete(c.a, c.b);
      if (c.op == 2) s.Truncate(c.a);
      EXPECT_EQ(Str(s), c.want) << c.text << " op " << c.op << " lent " << lent;
      EXPECT_EQ(std::strlen(s.GetBuffer()), s.GetLength());
    }
  }
}

TEST(CAString, LentTextIsReadInPlaceAndCopiedOutOnGrowth) {
  // Two texts in one array; a lent length of 4 ends on the embedded zero.
  char arena[] = "host\0user";
  CAString s;
  s = "an owned block first";  // freed by Lend (the leak check sees it otherwise)
  s.Lend(arena, 4);
  EXPECT_EQ(s.GetBuffer(), arena);
  EXPECT_EQ(s.GetCapacity(), 0);
  EXPECT_EQ(Str(s), "host");
  const CAString copy(s);  // a copy owns its text
  EXPECT_NE(copy.GetBuffer(), arena);
  EXPECT_TRUE(copy == "host");
  s += s;  // growth copies out; the lender's text stays as it was
  EXPECT_EQ(Str(s), "hosthost");
  EXPECT_GT(s.GetCapacity(), 0);
  EXPECT_STREQ(arena, "host");
  EXPECT_STREQ(arena + 5, "user");
  CAString t;
  t.Lend(arena + 5, 4);
  t = "me";  // a new value never lands in the lender's text
  EXPECT_EQ(Str(t), "me");
  EXPECT_STREQ(arena + 5, "user");
  CAString u;
  u.Lend(arena, 4);
  u.Empty();  // lets go
  EXPECT_EQ(Str(u), "");
  EXPECT_EQ(u.GetCapacity(), 0);
  EXPECT_STREQ(arena, "host");
  // A lent text longer than the room asked for: a short new value, and room below its length.
  const std::string longText(40, 'x');
  std::string lender = longText;
  CAString v;
  v.Lend(lender.data(), 40);
  v = "me";
  EXPECT_EQ(Str(v), "me");
  CAString w;
  w.Lend(lender.data(), 40);
  // A Reserve below the lent length still copies all 40 characters into owned storage larger than
  // 40 bytes.
  w.Reserve(4);
  EXPECT_EQ(Str(w), longText);
  EXPECT_GT(w.GetCapacity(), 40);
  EXPECT_EQ(lender, longText);
}

TEST(CAString, AppendingItselfAcrossAGrowth) {
  CAString s;
  s = "0123456789abcde";  // 15 characters in 16 bytes
  // 30 characters need 31 bytes, so storage moves to 32 while the appended source is the old
  // buffer.
  s += s;
  EXPECT_EQ(Str(s), "0123456789abcde0123456789abcde");
  // A pointer 25 characters into s's own buffer; the result, 35 characters, needs 36 bytes,
  // forcing another growth.
  s += s.GetBuffer() + 25;
  EXPECT_EQ(Str(s), "0123456789abcde0123456789abcdeabcde");
  // Assigning the tail of its own buffer.
  s = s.GetBuffer() + 30;
  EXPECT_EQ(Str(s), "abcde");
}

TEST(CAString, ComparisonAndIndexing) {
  CAString a, b;
  a = "Abc";
  b = "abc";
  // Comparison is case-sensitive.
  EXPECT_TRUE(a != b);
  EXPECT_TRUE(a == "Abc");
  EXPECT_FALSE(a == "Abcd");
  EXPECT_FALSE(a == "Ab");
  b = std::string("Abc");
  EXPECT_TRUE(a == b);

  platform::win::DebugOutputCapture out;
  a[0] = 'x';
  EXPECT_EQ(Str(a), "xbc");
  EXPECT_FALSE(out.Contains("ERR!"));
  // Index 3 equals the length; the error text is checked and the text and its terminator stay
  // intact.
  a[3] = 'q';  // lands on the spare character
  EXPECT_EQ(Str(a), "xbc");
  EXPECT_TRUE(out.Contains("ERR! [] of of range!\n"));
  CAString empty;
  // An unallocated string takes an indexed write without its empty text changing.
  empty[0] = 'q';
  EXPECT_STREQ(empty.GetBuffer(), "");
}

TEST(CAString, AssignNullAndCounts) {
  CAString s;
  // A null source gives empty text yet allocates 16 bytes; a negative count also gives empty text.
  s.Assign(nullptr, 5);
  EXPECT_EQ(s.GetLength(), 0u);
  EXPECT_EQ(s.GetCapacity(), 16);
  s.Assign("abcdef", 3);
  EXPECT_EQ(Str(s), "abc");
  s.Assign("abcdef", -4);
  EXPECT_EQ(Str(s), "");
  s = static_cast<const char*>(nullptr);
  EXPECT_TRUE(s.IsEmpty());
  s += static_cast<const char*>(nullptr);
  EXPECT_TRUE(s.IsEmpty());
}

// Random operations against std::string as the model, within the size limit.
TEST(CAString, RandomOperationsMatchTheModel) {
  std::mt19937 rng(12345);
  // Gives 0 to n - 1, and 0 when n is 0.
  auto pick = [&](uint32_t n) { return n == 0 ? 0u : static_cast<uint32_t>(rng() % n); };
  auto text = [&]() {
    std::string t(pick(40), ' ');
    for (char& c : t) c = "ab c"[pick(4)];
    return t;
  };
  for (int round = 0; round < 200; ++round) {
    CAString s;
    std::string m;
    for (int step = 0; step < 60; ++step) {
      const uint32_t len = static_cast<uint32_t>(m.size());
      switch (pick(8)) {
        case 0: {
          std::string t = text();
          s = t.c_str();
          m = t;
          break;
        }
        case 1: {
          std::string t = text();
          s += t.c_str();
          m += t;
          break;
        }
        case 2: {
          char c = static_cast<char>('d' + pick(3));
          s += c;
          m += c;
          break;
        }
        case 3: {
          // Positions and counts reach two past the end so that out-of-range calls are covered;
          // the model changes only where CAString is expected to.
          uint32_t pos = pick(len + 3), cnt = pick(len + 3);
          s.Delete(pos, cnt);
          if (pos < len) m.erase(pos, cnt);
          break;
        }
        case 4: {
          uint32_t pos = pick(len + 3);
          s.Truncate(pos);
          if (pos < len) m.resize(pos);
          break;
        }
        case 5:
          s.TrimRight();
          while (!m.empty() && m.back() == ' ') m.pop_back();
          break;
        case 6: {
          uint32_t from = pick(len + 3), to = pick(len + 3);
          CAString out;
          s.SubStr(from, to, out);
          // The model of SubStr: to clamped to the length, an inclusive range, empty when from is
          // past the end or the range is empty.
          uint32_t t = to > len ? len : to;
          std::string want = (from > len || static_cast<int64_t>(t) - from + 1 <= 0) ? std::string()
                                                                                       : m.substr(from, t - from + 1);
          ASSERT_EQ(Str(out), want);
          break;
        }
        case 7: {
          CAString copy(s);
          ASSERT_TRUE(copy == s);
          s = copy;
          break;
        }
      }
      // Resetting both at 2000 characters keeps s far below the 32767 limit.
      if (m.size() > 2000) {
        s.Empty();
        m.clear();
      }
      ASSERT_EQ(Str(s), m) << "round " << round << " step " << step;
      // After every step the terminator sits at GetLength, and owned storage has room for it.
      ASSERT_EQ(s.GetBuffer()[s.GetLength()], '\0');
      if (s.GetCapacity() != 0) {
        ASSERT_LT(s.GetLength(), static_cast<uint32_t>(s.GetCapacity()));
      }
    }
  }
}

TEST(StrFormat, FormatsAndWarnsAboutLongTexts) {
  std::string out = "old";
  StrFormat(out, "%s-%d", "a", 7);
  EXPECT_EQ(out, "a-7");
  StrAssignF(out, "%05d", 42);
  EXPECT_EQ(out, "00042");
  StrFormatLong(out, "%s", "long");
  EXPECT_EQ(out, "long");

  struct Case {
    int which;  // 0 StrFormat, 1 StrAssignF, 2 StrFormatLong
    size_t length;
    size_t stored;
    const char* warning;
  } cases[] = {
      {0, 800, 800, nullptr},
      {0, 801, 801, "Warning , the string is long than 800??\n"},
      {1, 5000, 2047, "Warning , the string is long than 800??\n"},
      {2, 18000, 18000, nullptr},
      {2, 18001, 18001, "Warning , the string is long than 18000?\n"},
      {2, 50000, 19999, "Warning , the string is long than 18000?\n"},
  };
  for (const auto& c : cases) {
    const std::string text(c.length, 'w');
    vexa::AssertCapture traps;
    testing::internal::CaptureStdout();
    if (c.which == 0) StrFormat(out, "%s", text.c_str());
    if (c.which == 1) StrAssignF(out, "%s", text.c_str());
    if (c.which == 2) StrFormatLong(out, "%s", text.c_str());
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.size(), c.stored) << c.which << " " << c.length;
    EXPECT_EQ(printed, c.warning ? c.warning : "");
    EXPECT_EQ(traps.Traps(), c.warning ? 1u : 0u);
  }
}
