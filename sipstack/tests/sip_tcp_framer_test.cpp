#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SipScan.h"
#include "SipTcpFramer.h"

namespace {

constexpr int32_t kErr = CSipTcpFramer::kFrameError;

std::string Msg(const std::string& headers, const std::string& body) {
  return "INVITE sip:100@192.0.2.1 SIP/2.0\r\n" + headers + "\r\n" + body;
}

// Feeds `stream` in pieces of the given sizes (the last size repeats) and collects the messages;
// stops at the first framing error and reports it in `error`.
std::vector<std::string> FeedInPieces(const std::string& stream, const std::vector<size_t>& sizes,
                                      int32_t* error, uint32_t bufSize = 2048) {
  CSipTcpFramer f(bufSize);
  std::vector<std::string> out;
  size_t at = 0;
  size_t k = 0;
  *error = 0;
  while (true) {
    for (;;) {
      const int32_t len = f.Peek();
      if (len == 0) break;
      if (len < 0) {
        *error = len;
        return out;
      }
      out.emplace_back(f.Data(), static_cast<size_t>(len));
      f.Consume(static_cast<size_t>(len));
    }
    if (at >= stream.size()) break;
    size_t want = sizes[k < sizes.size() ? k : sizes.size() - 1];
    ++k;
    if (want > stream.size() - at) want = stream.size() - at;
    const size_t took = f.Append(stream.data() + at, want);
    at += took;
    if (took == 0 && f.Peek() == 0) {
      ADD_FAILURE() << "framer full without a result";
      return out;
    }
  }
  return out;
}

struct FrameCase {
  const char* name;
  std::string stream;
  std::vector<std::string> messages;  // expected, in order
  int32_t error;                      // expected error after them (0: none; bytes may remain)
};

std::vector<FrameCase> Cases() {
  const std::string body5 = "abcde";
  const std::string compact = Msg("l: 5\r\n", body5);
  const std::string full = Msg("Call-ID: a1\r\nContent-Length: 5\r\n", body5);
  const std::string lower = Msg("content-LENGTH:5\r\n", body5);
  const std::string none = Msg("Call-ID: a1\r\n", "");
  const std::string zero = Msg("Content-Length: 0\r\n", "");
  const std::string negative = Msg("Content-Length: -7\r\n", "");
  // Two lengths that disagree leave no telling where the body ends; the same one twice is fine.
  const std::string twoLengths = Msg("Content-Length: 99\r\nl: 3\r\n", "xyz");
  const std::string sameTwice = Msg("Content-Length: 3\r\nl: 3\r\n", "xyz");
  // Header names are read without regard to case, compact forms included, with blanks allowed
  // before the colon.
  const std::string upperL = Msg("L: 5\r\n", body5);
  const std::string spaced = Msg("Content-Length : 5\r\n", body5);
  // No number: the message ends at its empty line and its body starts the next "message".
  const std::string noNumber = Msg("Content-Length: \r\n", "");
  const std::string nextFromBody = "OPTIONS sip:a SIP/2.0\r\n\r\n";
  // A header block of exactly 2048 bytes with its empty line.
  std::string exact = Msg("X-Pad: \r\n", "");
  exact.insert(exact.size() - 4, std::string(2048 - exact.size(), 'p'));
  // Header lines that fill the buffer exactly with no empty line end the message there.
  std::string filled = "INVITE sip:a SIP/2.0\r\nX-Pad: \r\n";
  filled.insert(filled.size() - 2, std::string(2048 - filled.size(), 'q'));
  // A body one byte beyond the room, and a header block with no end.
  const std::string tooLong =
      Msg("Content-Length: " + std::to_string(2048 - Msg("Content-Length: 9999\r\n", "").size() + 1) + "\r\n",
          "");
  const std::string fits =
      Msg("Content-Length: " + std::to_string(2048 - Msg("Content-Length: 9999\r\n", "").size()) + "\r\n",
          std::string(2048 - Msg("Content-Length: 9999\r\n", "").size(), 'b'));
  const std::string huge = Msg("Content-Length: 99999999999999999999\r\n", "");
  const std::string endless = "INVITE sip:a SIP/2.0\r\nX: " + std::string(2100, 'z');
  const std::string blanks = Msg("Content-Length:" + std::string(1500, ' ') + "5\r\n", "abcde");

  return {
      {"compact l: 5 with its body", compact, {compact}, 0},
      {"full name", full, {full}, 0},
      {"name in any case", lower, {lower}, 0},
      {"no Content-Length", none, {none}, 0},
      {"zero", zero, {zero}, 0},
      {"negative means no body", negative + none, {negative, none}, 0},
      {"two different lengths", twoLengths, {}, kErr},
      {"the same length twice", sameTwice, {sameTwice}, 0},
      {"upper-case compact form", upperL + none, {upperL, none}, 0},
      {"blank before the colon", spaced, {spaced}, 0},
      {"no number: body misframed as the next", noNumber + nextFromBody, {noNumber, nextFromBody}, 0},
      {"two messages in one read", full + compact, {full, compact}, 0},
      {"header block of exactly 2048 bytes", exact, {exact}, 0},
      {"header lines filling the buffer", filled + none, {filled, none}, 0},
      {"largest body that fits", fits, {fits}, 0},
      {"body beyond the room", tooLong + "x", {}, kErr},
      {"value beyond 32 bits", huge, {}, kErr},
      {"header line with no end", endless, {}, kErr},
      {"only blanks after the colon for 1500 characters", blanks, {}, kErr},
      {"CR LF alone is a message of its own", "\r\n" + compact, {"\r\n", compact}, 0},
      {"stray CR inside a line", Msg("X: a\rb\r\r\nl: 2\r\n", "zz"), {Msg("X: a\rb\r\r\nl: 2\r\n", "zz")}, 0},
  };
}

}  // namespace

TEST(SipTcpFramer, TableInOneReadAndSplitAtEveryByte) {
  SipKeywordsCreate();
  for (const FrameCase& c : Cases()) {
    SCOPED_TRACE(c.name);
    int32_t error = 0;
    // In one read (as far as the buffer takes it), byte by byte, and split at every offset.
    std::vector<std::vector<size_t>> patterns = {{c.stream.size()}, {1}};
    for (size_t cut = 1; cut < c.stream.size() && cut < 2100; cut += (cut < 64 ? 1 : 37)) {
      patterns.push_back({cut, c.stream.size()});
    }
    for (const auto& sizes : patterns) {
      const std::vector<std::string> got = FeedInPieces(c.stream, sizes, &error);
      ASSERT_EQ(got, c.messages) << "first piece " << sizes[0];
      ASSERT_EQ(error, c.error) << "first piece " << sizes[0];
    }
  }
}

TEST(SipTcpFramer, WithoutTheKeywordTableTheNameIsStillKnown) {
  SipKeywordsDestroy();
  const std::string m = Msg("CONTENT-LENGTH: 2\r\n", "ok");
  EXPECT_EQ(CSipTcpFramer::Frame(m.data(), m.size(), 2048), static_cast<int32_t>(m.size()));
  SipKeywordsCreate();
}

TEST(SipTcpFramer, PartialMessagesWaitAndBytesAfterAMessageStay) {
  const std::string a = Msg("l: 3\r\n", "abc");
  const std::string b = Msg("l: 1\r\n", "z");
  CSipTcpFramer f;
  const std::string both = a + b;
  f.Append(both.data(), a.size() - 1);
  EXPECT_EQ(f.Peek(), 0);
  f.Append(both.data() + a.size() - 1, 3);
  ASSERT_EQ(f.Peek(), static_cast<int32_t>(a.size()));
  f.Consume(a.size());
  EXPECT_EQ(f.Buffered(), 2u);
  EXPECT_EQ(f.Peek(), 0);
  f.Append(both.data() + a.size() + 2, b.size() - 2);
  ASSERT_EQ(f.Peek(), static_cast<int32_t>(b.size()));
  EXPECT_EQ(std::string(f.Data(), b.size()), b);
  // The buffer never takes more than its size.
  CSipTcpFramer small(16);
  const std::string long_(40, 'x');
  EXPECT_EQ(small.Append(long_.data(), long_.size()), 16u);
  EXPECT_EQ(small.Room(), 0u);
  EXPECT_EQ(small.Peek(), kErr);
}
