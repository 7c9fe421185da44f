/*
 * Tests the bounded copy, append, memory and formatting helpers, plus CAFile. Each case writes
 * into a Guarded buffer sized to the limit under test. It then checks the resulting text, the
 * number of assertions AssertCapture saw, and that the 0x5A guard bytes on both sides are
 * untouched. Case tables pair the expected cut text with the expected assertion count, so an
 * overflow must both truncate and raise. The CAFile test checks the messages printed to stdout
 * when no stream is open, then writes, reopens and measures a temporary file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "AAssert.h"
#include "AFile.h"
#include "platform/win/debug_output.h"
#include "vexaStrcpy.h"

namespace {

// A buffer with guard bytes on both sides, to see that nothing is written outside it.
struct Guarded {
  // size must stay at most 128 so that both 16-byte guards fit inside raw.
  explicit Guarded(size_t size, char fill = '#') : size(size) {
    std::memset(raw, 0x5A, sizeof(raw));
    std::memset(raw + kGuard, fill, size);
  }
  char* buf() { return raw + kGuard; }
  // Checks kGuard bytes before buf() and kGuard bytes starting right after the size bytes.
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; ++i)
      if (raw[i] != 0x5A || raw[kGuard + size + i] != 0x5A) return false;
    return true;
  }
  static constexpr size_t kGuard = 16;
  size_t size;
  char raw[kGuard * 2 + 128];
};

}  // namespace

TEST(Astrcpy, CopiesWithinTheLimitAndCutsBeyondIt) {
  struct Case {
    const char* src;
    int32_t maxChars;
    const char* want;
    size_t asserts;
  } cases[] = {
      {"123456789", 15, "123456789", 0},
      {"123456789ABCDEF", 15, "123456789ABCDEF", 0},
      {"123456789ABCDEFGHIJK", 15, "123456789ABCDEF", 1},
      {"", 15, "", 0},
      {nullptr, 15, "", 0},
      {"abcdef", 3, "abc", 2},  // a tiny limit is a caller's error, and the text is cut too
      {"ab", 2, "ab", 1},
  };
  for (const auto& c : cases) {
    // One extra byte holds the terminator, e.g. limit 15 gives 16 bytes. A 20-character source is
    // cut to 15 characters with one assertion.
    Guarded g(static_cast<size_t>(c.maxChars) + 1);
    vexa::AssertCapture asserts;
    astrcpy(g.buf(), c.src, c.maxChars, "file.cpp", 12);
    EXPECT_STREQ(g.buf(), c.want) << (c.src ? c.src : "(null)");
    EXPECT_EQ(asserts.Asserts(), c.asserts) << (c.src ? c.src : "(null)");
    EXPECT_TRUE(g.GuardsIntact());
  }
  Guarded none(0);
  // With limit -1 and a zero-size buffer nothing may be written, so only the guards are checked.
  astrcpy(none.buf(), "abc", -1, "f", 1);  // no room at all: nothing written
  EXPECT_TRUE(none.GuardsIntact());
}

TEST(Astrncpy, CutsAtNMinusOneAndReportsTheCallersPosition) {
  struct Case {
    const char* src;
    int32_t n;
    const char* want;
    bool overflow;
  } cases[] = {
      {"abcde", 3, "ab", true}, {"abcde", 5, "abcd", true}, {"abcde", 6, "abcde", false},
      {"abcde", 50, "abcde", false}, {"", 1, "", false}, {"a", 1, "", true},
  };
  for (const auto& c : cases) {
    // Exactly n bytes: at most n-1 characters plus the terminator. For example, "abcde" with n 5
    // gives "abcd" and an overflow, while n 6 fits.
    Guarded g(static_cast<size_t>(c.n));
    vexa::AssertCapture asserts;
    astrncpy(g.buf(), c.src, c.n, "chan.cpp", 321);
    EXPECT_STREQ(g.buf(), c.want) << c.src << " " << c.n;
    // The overflow message names the file and line passed by the caller, and each overflow also
    // counts exactly one trap.
    EXPECT_EQ(asserts.Contains("astrncpy over flow in chan.cpp,321\n"), c.overflow) << c.src << " " << c.n;
    EXPECT_EQ(asserts.Traps(), c.overflow ? 1u : 0u);
    EXPECT_TRUE(g.GuardsIntact());
  }
  Guarded none(0);
  vexa::AssertCapture asserts;
  // n of 0 leaves no room even for the terminator: one assertion, and nothing is written.
  astrncpy(none.buf(), "abc", 0, "f", 1);
  EXPECT_TRUE(none.GuardsIntact());
  EXPECT_EQ(asserts.Asserts(), 1u);
}

TEST(Astrncpy0, StopsAfterTheZeroOrLeavesTheCopyUnterminated) {
  Guarded g(8, '#');
  // Copies up to and including the zero, then stops. When the source is n characters or longer,
  // all n bytes are source characters and no terminator is written.
  astrncpy0(g.buf(), "abc", 8);
  EXPECT_STREQ(g.buf(), "abc");
  EXPECT_EQ(g.buf()[4], '#');  // no padding after the zero
  Guarded h(4, '#');
  astrncpy0(h.buf(), "abcdef", 4);
  EXPECT_EQ(std::string(h.buf(), 4), "abcd");
  EXPECT_TRUE(h.GuardsIntact());
}

TEST(Astrcat, AppendsWhatFitsAndAlwaysTerminates) {
  struct Case {
    const char* dst;
    const char* src;
    int32_t size;
    const char* want;
    size_t asserts;
  } cases[] = {
      {"abcdef", "xyz", 8, "abcdefx", 1},  {"abcdef", "x", 8, "abcdefx", 0},    {"abcdefg", "xyz", 8, "abcdefg", 1},
      {"ab", "cd", 16, "abcd", 0},         {"ab", nullptr, 16, "ab", 0},        {"a", "bcdef", 4, "abc", 2},
  };
  for (const auto& c : cases) {
    Guarded g(static_cast<size_t>(c.size));
    // Seeds the destination with the starting text and its terminator before appending.
    std::memcpy(g.buf(), c.dst, std::strlen(c.dst) + 1);
    vexa::AssertCapture asserts;
    astrcat(g.buf(), c.src, c.size);
    EXPECT_STREQ(g.buf(), c.want) << c.dst;
    EXPECT_EQ(asserts.Asserts(), c.asserts) << c.dst;
    EXPECT_TRUE(g.GuardsIntact());
  }
  // With eight 'q' bytes and no zero, astrcat writes a terminator at the last byte, which leaves
  // seven 'q's, and asserts at least once.
  Guarded full(8, 'q');  // no terminator inside the buffer at all
  vexa::AssertCapture asserts;
  astrcat(full.buf(), "z", 8);
  EXPECT_STREQ(full.buf(), "qqqqqqq");
  EXPECT_TRUE(full.GuardsIntact());
  EXPECT_GE(asserts.Asserts(), 1u);
}

TEST(MemHelpers, CopyAndZeroWithinTheirSizes) {
  struct Case {
    int op;  // 0 amemcpy, 1 amemncpy, 2 amemzero
    int32_t n, dstSize;
    size_t written;
    size_t asserts;
  } cases[] = {
      {0, 8, 8, 8, 0}, {0, 4, 4, 4, 1},  {0, -1, 8, 0, 1},    {1, 8, 10, 8, 0},
      {1, 20, 10, 10, 1}, {1, 3, 4, 3, 1}, {2, 10, 10, 10, 0}, {2, 3, 3, 3, 1},
  };
  const char src[] = "0123456789ABCDEFGHIJ";
  for (const auto& c : cases) {
    Guarded g(static_cast<size_t>(c.dstSize), '#');
    vexa::AssertCapture asserts;
    if (c.op == 0) amemcpy(g.buf(), src, c.n);
    if (c.op == 1) amemncpy(g.buf(), src, c.n, c.dstSize);
    if (c.op == 2) amemzero(g.buf(), c.n);
    for (size_t i = 0; i < static_cast<size_t>(c.dstSize); ++i) {
      // Bytes below written hold the source, or zero for amemzero. Every byte after them must keep
      // the '#' fill.
      const char want = i < c.written ? (c.op == 2 ? '\0' : src[i]) : '#';
      EXPECT_EQ(g.buf()[i], want) << "op " << c.op << " n " << c.n << " at " << i;
    }
    EXPECT_EQ(asserts.Asserts(), c.asserts) << "op " << c.op << " n " << c.n;
    EXPECT_TRUE(g.GuardsIntact());
  }
}

TEST(Ansprintf, ReturnsTheLengthOrMinusOneWhenCut) {
  struct Case {
    int32_t size;
    int32_t result;
    const char* want;
    size_t asserts;
  } cases[] = {
      {10, -1, "123456789", 1},
      {20, -1, "123456789ABCDEFGHIJ", 1},  // fills all bytes: cut
      {21, 20, "123456789ABCDEFGHIJK", 0},
      {4, -1, "123", 2},
  };
  for (const auto& c : cases) {
    Guarded g(static_cast<size_t>(c.size));
    vexa::AssertCapture asserts;
    platform::win::DebugOutputCapture out;
    // The output is 20 characters, so size 21 returns 20. Size 20 fills every byte, counts as cut
    // and returns -1 with 19 characters kept.
    EXPECT_EQ(_ansprintf(g.buf(), c.size, "%s%s", "123456789", "ABCDEFGHIJK"), c.result) << c.size;
    EXPECT_STREQ(g.buf(), c.want);
    EXPECT_EQ(asserts.Asserts(), c.asserts) << c.size;
    EXPECT_TRUE(g.GuardsIntact());
    // Each cut also writes the -1 note to debug output. Buffers of 4 bytes or less write a length
    // note too, and the 4-byte case counts two assertions.
    if (c.result < 0) {
      EXPECT_TRUE(out.Contains("_ansprintf return -1\r\n"));
    }
    if (c.size <= 4) {
      EXPECT_TRUE(out.Contains("_ansprintf: length of output buffer of is 4\r\n"));
    }
  }
  char buf[8];
  // A null buffer, a zero size or a null format each return -1.
  EXPECT_EQ(_ansprintf(nullptr, 8, "x"), -1);
  EXPECT_EQ(_ansprintf(buf, 0, "x"), -1);
  EXPECT_EQ(_ansprintf(buf, 8, nullptr), -1);
}

TEST(StrCpySelfTest, PassesWithoutRaising) {
  vexa::AssertCapture asserts;
  EXPECT_TRUE(StrCpyTestEntry());
  EXPECT_EQ(asserts.Count(), 0u);
}

TEST(CAFile, MessagesWithoutAStreamAndLengthOfAFile) {
  CAFile f;
  testing::internal::CaptureStdout();
  // With no stream, IsEof reports true and Read and Write return 0. Each call prints one line,
  // compared here in order.
  EXPECT_TRUE(f.IsEof());
  char buf[4];
  EXPECT_EQ(f.Read(buf, 1, 4), 0);
  EXPECT_EQ(f.Write(buf, 1, 4), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "feof is called, but m_fp == NULL!\nError! File is not open for read\n"
            "Error! File is not open for write\n");

  char path[] = "/tmp/vx_afile_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_TRUE(f.Open(path, "wb"));
  EXPECT_EQ(f.Write("hello world", 1, 11), 11);
  testing::internal::CaptureStdout();
  // Opening while a stream is open prints the reopen line and closes the write stream first. The
  // read below then finds the 11 bytes written.
  ASSERT_TRUE(f.Open(path, "rb"));  // reopening closes the first stream
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error! Handle Reopen\n");
  EXPECT_EQ(f.Read(buf, 1, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "hell");
  f.Close();
  EXPECT_EQ(f.GetFp(), nullptr);
  EXPECT_EQ(GetFileLength(path), 11);
  std::remove(path);
  // Once the file is removed, GetFileLength gives 0, the same as for an empty file.
  EXPECT_EQ(GetFileLength(path), 0);
  EXPECT_FALSE(f.Open(path, "rb"));
}
