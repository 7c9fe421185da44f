/*
 * Tests the ACD text protocol: the builders that turn a client request into one code-prefixed line
 * ending in CR LF, the readers that split and parse server lines, the 16-bit number parser, and
 * the LineReader that gathers raw bytes into whole decoded lines. Each client line is built from
 * UTF-16 text and checked as UTF-8. The LineReader cases send bytes in pieces, in the order a
 * socket might deliver them.
 */
#include "acd_protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/win/codepage.h"

namespace qxocx::acd {
namespace {

// Both helpers go through the platform code-page routines, so the expectations below can be
// written as UTF-8 literals.
std::u16string U(std::string_view utf8) { return platform::win::Utf8ToUtf16(utf8); }
std::string Utf8(std::u16string_view text) { return platform::win::Utf16ToUtf8(text); }

// Each builder's line is a four-digit code, its payload and CR LF; most text arguments lose their
// outer blanks, but a leading blank on the ReturnToIvrLine file name is kept.
TEST(AcdClientLines, EveryBuilderGivesItsLine) {
  // The SMS line pads the number to 20 characters (11 digits and 9 blanks) and the content to 160
  // (2 letters and 158 blanks).
  const std::string sms =
      "0033" + std::string("13800138000") + std::string(9, ' ') + "hi" + std::string(158, ' ') + "\r\n";
  struct Case {
    std::u16string line;
    std::string expected;
  };
  const Case cases[] = {
      {ExtensionLine(u"801"), "0000801\r\n"},
      {VersionLine(), "02073.0.18\r\n"},
      {AgentLine(u"1001", 2), "00011001,2\r\n"},
      {GroupLine(3), "00023\r\n"},
      {StateLine(-1), "0003-1\r\n"},
      {ClientLine(fixed::kBusy), "00032\r\n"},
      {ClientLine(fixed::kAnswer), "0004\r\n"},
      {TransferLine(u" 8002 "), "00058002\r\n"},
      {ConferenceLine(u"  8003"), "00068003\r\n"},
      {DialLine(u" 13800138000 "), "000713800138000\r\n"},
      {DialLine(u"123$$$"), "0007123$$$\r\n"},
      {ClientLine(fixed::kHangUp), "0008\r\n"},
      {ClientLine(fixed::kTransferEnd), "00090\r\n"},
      {ClientLine(fixed::kConferenceEnd), "00091\r\n"},
      {ClientLine(fixed::kHold), "00100\r\n"},
      {ClientLine(fixed::kUnhold), "00101\r\n"},
      {ClientLine(fixed::kGroupList), "0011\r\n"},
      {AgentListLine(12), "001212\r\n"},
      {FaxLine(u" 6001 ", u" a.tif "), "00136001;a.tif\r\n"},
      {ClientLine(fixed::kReset), "0014\r\n"},
      {AutoDialLine(1), "00151\r\n"},
      {ClientLine(fixed::kDtmfStart), "00160\r\n"},
      {ClientLine(fixed::kDtmfStop), "00161\r\n"},
      {IvrNodesLine(4), "00204\r\n"},
      {ClientLine(fixed::kPark), "0030\r\n"},
      {UnparkLine(300), "0031300\r\n"},
      {ReturnToIvrLine(u" main.flw", 7, u"a\r\nb"), "0032 main.flw,7,a  b\r\n"},
      {SmsLine(u" 13800138000 ", u"hi"), sms},
      {TaskTypeLine(u" 20001 "), "004020001\r\n"},
      {TaskTypeLine(u"123"), "004010000\r\n"},
      {ConfAddLine(u" 8004 ", u" 201108121405090801"), "00618004,201108121405090801\r\n"},
      {ConfRemoveLine(u" 8004"), "00628004\r\n"},
      {ClientLine(fixed::kLinkOrigin), "0063\r\n"},
      {PhoneDialledLine(u" 8005 "), "02018005\r\n"},
      {ClientLine(fixed::kPhoneEnded), "0202\r\n"},
      {ClientLine(fixed::kPhoneHeld), "0204\r\n"},
      {PhoneRingingLine(u"8006"), "02058006\r\n"},
      {ClientLine(fixed::kPhoneTransfer), "0206\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8(c.line), c.expected);
  // 4 code characters, 20 for the number, 160 for the content and 2 for CR LF make 186.
  EXPECT_EQ(std::u16string(SmsLine(u"13800138000", u"hi")).size(), 186u);
}

TEST(AcdClientLines, TextWithLineBreaksStaysInItsLine) {
  // Whatever a caller's text holds, each builder gives one line, its breaks made blanks.
  for (const std::u16string text : {u"8\r\n005999,x", u"8\n005999,x", u"8\r005999,x", u"\r\n\n\r"}) {
    SCOPED_TRACE(Utf8(text));
    const std::u16string lines[] = {ExtensionLine(text),
                                    AgentLine(text, 1),
                                    TransferLine(text),
                                    ConferenceLine(text),
                                    DialLine(text),
                                    FaxLine(text, text),
                                    ReturnToIvrLine(text, 1, text),
                                    SmsLine(text, text),
                                    TaskTypeLine(text + text),
                                    ConfAddLine(text, text),
                                    ConfRemoveLine(text),
                                    PhoneDialledLine(text),
                                    PhoneRingingLine(text),
                                    ClientLine(u"001", text)};
    // The first CR or LF must be the terminating pair, so no break from the caller's text survives
    // inside the line.
    for (const std::u16string& line : lines)
      EXPECT_EQ(line.find_first_of(u"\r\n"), line.size() - 2) << Utf8(line);
  }
  // Each CR and each LF becomes one blank, so "\r\n" gives two blanks and the lone "\n" gives one.
  EXPECT_EQ(Utf8(std::u16string(ExtensionLine(u"801\r\n005999,x\ny"))), "0000801  005999,x y\r\n");
}

TEST(AcdClientLines, WidthsAreCountedInCharacters) {
  // Chinese content fills 160 characters, twice as many bytes on the wire.
  const std::u16string content(200, u'话');
  const std::u16string sms = SmsLine(u"1380013800012345678901234", content);
  ASSERT_EQ(sms.size(), 186u);
  EXPECT_EQ(sms.substr(4, 20), u"13800138000123456789");
  EXPECT_EQ(sms.substr(24, 160), std::u16string(160, u'话'));
  // The width is counted in UTF-16 units, but each of these characters encodes as two bytes: 4 +
  // 20 + 160×2 + 2.
  EXPECT_EQ(AnsiCodec::Encode(sms).size(), 4 + 20 + 320 + 2u);
  // A CR LF in the content is two blanks, and the cut is after that.
  EXPECT_EQ(std::u16string(SmsLine(u"1", u"a\r\nb")).substr(24, 4), u"a  b");

  // "0032" keeps 499 characters before its CR LF, however many bytes they are.
  const std::u16string data(600, u'数');
  // "0032f,1," is 8 characters, and 491 of the data follow it to reach 499; CR LF brings the line
  // to 501.
  const std::u16string ivr = ReturnToIvrLine(u"f", 1, data);
  ASSERT_EQ(ivr.size(), 501u);
  EXPECT_EQ(ivr.substr(0, 9), u"0032f,1,数");
  EXPECT_TRUE(ivr.ends_with(u"数\r\n"));
  // A CR LF across the cut never leaves half of it.
  const std::u16string edge = ReturnToIvrLine(u"f", 1, std::u16string(490, u'x') + u"\r\n");
  EXPECT_EQ(edge.find(u'\r'), edge.size() - 2);
}

// The first four characters are the code and the rest, less CR LF, is the payload; a shorter line
// is all code with an empty payload.
TEST(AcdServerLines, SplitAndFieldReaders) {
  EXPECT_EQ(SplitServerLine(u"00005\r\n").code, u"0000");
  EXPECT_EQ(SplitServerLine(u"00005\r\n").payload, u"5");
  EXPECT_EQ(SplitServerLine(u"2012\r\n").payload, u"");
  EXPECT_EQ(SplitServerLine(u"20\r\n").code, u"20");
  EXPECT_EQ(SplitServerLine(u"\r\n").code, u"");

  struct Result {
    std::u16string payload;
    std::optional<int16_t> answer, transfer;
    int16_t hangUp;
  };
  // Answer accepts only 0, 1 and 2. Transfer also maps 3 to -1. HangUp takes any leading number, 0
  // when there is none, so "0x" reads as 0.
  const Result results[] = {
      {u"0", 0, 0, 0},
      {u"1", 1, 1, 1},
      {u"2", 2, 2, 2},
      {u"3", std::nullopt, -1, -1},
      {u"7", std::nullopt, std::nullopt, 7},
      {u"", std::nullopt, std::nullopt, 0},
      {u"x", std::nullopt, std::nullopt, 0},
      {u"0x", 0, 0, 0},
  };
  for (const Result& r : results) {
    EXPECT_EQ(AnswerResult(r.payload), r.answer) << Utf8(r.payload);
    EXPECT_EQ(TransferResult(r.payload), r.transfer) << Utf8(r.payload);
    EXPECT_EQ(HangUpResult(r.payload), r.hangUp) << Utf8(r.payload);
  }

  // The agent status needs three comma fields; group and state must fit in 16 bits or the whole
  // status is refused.
  const std::optional<AgentStatus> status = ParseAgentStatus(U("坐席1,3,2"));
  ASSERT_TRUE(status);
  EXPECT_EQ(status->agent, U("坐席1"));
  EXPECT_EQ(status->group, 3);
  EXPECT_EQ(status->state, 2);
  EXPECT_FALSE(ParseAgentStatus(u"1001,3"));
  EXPECT_FALSE(ParseAgentStatus(u"1001,3,99999"));  // out of range: dropped, not wrapped

  // IVR node fields are separated by semicolons: file, caption, id. Two fields are not enough.
  const std::optional<IvrNode> node = ParseIvrNode(U("main.flw;转人工;12"));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->caption, U("转人工"));
  EXPECT_EQ(node->id, 12);
  EXPECT_FALSE(ParseIvrNode(u"main.flw;12"));

  // The code may carry blanks around it; the telephone follows the comma.
  const std::optional<ConfResult> conf = ParseConfResult(u" 2 ,8004");
  ASSERT_TRUE(conf);
  EXPECT_EQ(conf->code, 2);
  EXPECT_EQ(conf->telephone, u"8004");
  EXPECT_FALSE(ParseConfResult(u"2"));
  // Only the first comma splits; everything after it, commas included, is the status.
  const std::optional<ConfLineState> member = ParseConfLineState(u"8004,talking,loud");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->status, u"talking,loud");
  EXPECT_FALSE(ParseConfLineState(u"8004"));
}

// The leading number skips outer and inner blanks, allows a sign, a fraction and an exponent, and
// rounds halves to the even neighbour (12.5 to 12, 13.5 to 14). Text with no number gives 0; a
// value outside 16 bits gives nothing.
TEST(AcdNumbers, LeadingNumberRoundsToSixteenBits) {
  struct Case {
    std::u16string text;
    std::optional<int16_t> value;
  };
  const Case cases[] = {
      {u"  12", 12},
      {u"12abc", 12},
      {u"", 0},
      {u"abc", 0},
      {u"-5", -5},
      {u"12.5", 12},
      {u"13.5", 14},
      {u"1 2", 12},
      {u"1e2", 100},
      {u"32767", 32767},
      {u"-32768", -32768},
      {u"32768", std::nullopt},
      {u"99999999999999999999", std::nullopt},
      {u"1e400", std::nullopt},
      {u"1e-400", 0},
      {u"-", 0},
      {u"+7", 7},
      {u"120,5", 120},
  };
  for (const Case& c : cases) EXPECT_EQ(LeadingNumber(c.text), c.value) << Utf8(c.text);
  // IsNumber, unlike LeadingNumber, requires the trimmed text to be all digits and non-empty.
  EXPECT_TRUE(IsNumber(u" 12345 "));
  EXPECT_FALSE(IsNumber(u"a12345"));
  EXPECT_FALSE(IsNumber(u"12 345"));
  EXPECT_FALSE(IsNumber(u""));
}

TEST(AcdLineReader, WholeLinesHoweverTheBytesArrive) {
  const std::string gbk = AnsiCodec::Encode(U("0001张三\r\n"));
  // 4 code bytes, 2 bytes for each of the two characters and 2 for CR LF make 10.
  ASSERT_EQ(gbk.size(), 10u);
  // Cut inside the first double-byte character, and between CR and LF.
  LineReader reader;
  // Byte 5 is the second half of the first character and byte 9 is the LF, so no whole line exists
  // until the third append.
  reader.Append(gbk.substr(0, 5));
  EXPECT_FALSE(reader.Take());
  reader.Append(gbk.substr(5, 4));
  EXPECT_FALSE(reader.Take());
  reader.Append(gbk.substr(9) + "9999\r\n00005\r\n0003");
  EXPECT_EQ(reader.Take(), U("0001张三\r\n"));
  EXPECT_EQ(reader.Take(), u"9999\r\n");
  EXPECT_EQ(reader.Take(), u"00005\r\n");
  EXPECT_FALSE(reader.Take());
  // The unterminated "0003" stays buffered as 4 raw bytes.
  EXPECT_EQ(reader.Pending(), 4u);
}

TEST(AcdLineReader, OverlongLinesAndFloodsAreDropped) {
  LineReader reader(64 * 1024);
  // One line too long, sent in pieces without its end for a while: dropped whole, and the line
  // after it stands.
  for (int i = 0; i < 5; ++i) reader.Append(std::string(20000, 'x'));
  // 100000 bytes with no line end exceed the per-line limit, so the reader discards them instead
  // of holding them all.
  EXPECT_LE(reader.Pending(), LineReader::kMaxLineBytes);
  // "yy\r\n" ends the discarded line and goes with it; only the line after it is delivered.
  reader.Append("yy\r\n00006\r\n");
  EXPECT_EQ(reader.Take(), u"00006\r\n");
  EXPECT_EQ(reader.DroppedLines(), 1u);
  // The longest line is kept; one character more is not.
  reader.Append("0014" + std::string(kMaxServerLine - 6, 'a') + "\r\n");
  reader.Append("0014" + std::string(kMaxServerLine - 5, 'a') + "\r\n");
  EXPECT_EQ(reader.Take()->size(), kMaxServerLine);
  EXPECT_FALSE(reader.Take());
  EXPECT_EQ(reader.DroppedLines(), 2u);
  // Whole lines beyond the queue's bound are dropped, not kept.
  for (int i = 0; i < 100; ++i) reader.Append(std::string(1000, 'z') + "\r\n");
  EXPECT_LE(reader.Pending(), 64u * 1024);
}

}  // namespace
}  // namespace qxocx::acd
