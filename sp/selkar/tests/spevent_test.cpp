/*
 * Tests the record helpers. FormatEvent turns a class and value pair into text, adding details
 * read from the start of data (a command word or digit text), and stays bounded with unterminated
 * text and short buffers. InitBoardEvent zeroes a record and marks it as a board record, and the
 * message catalog answers only callback ids until FillMessageCatalog has run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "spevent.h"

namespace {

// The whole struct is zeroed, so data starts empty and only class and value are set.
sSPEvent Record(int32_t cls, int32_t value) {
  sSPEvent r;
  std::memset(&r, 0, sizeof r);
  r.eventClass = cls;
  r.eventValue = value;
  return r;
}

// FormatEvent must report success; the buffer is the full kSpEventTextSize.
std::string Format(const sSPEvent& r) {
  char text[kSpEventTextSize];
  EXPECT_TRUE(FormatEvent(&r, text, sizeof text));
  return text;
}

struct FormatCase {
  int32_t cls;
  int32_t value;
  int32_t word44;  // the first data word (commands), or 0
  const char* text44;  // text at offset 44, or null
  const char* expected;
};

TEST(FormatEventTest, NamesValuesAndDetails) {
  // An unknown class prints [type=n,val=v), an unknown value in a known class [CLASS,val=v). DTMF
  // 10 prints 0, 16 prints D, 0 prints ?, and 17 falls back to the bracket form. For
  // WRITEOUTOFBANDCOMMAND, a low half of 4 shows the upper half as a digit (0x000A → 0, 0x000B →
  // *, 0x0010 → D); a low half of 0 or an upper half of 0x0011 prints ThpCmd= with the whole word
  // in decimal and a newline.
  const FormatCase cases[] = {
      {SP_EVCLASS_TELE, SP_TELE_CONNECTED, 0, nullptr, "(TELE,CONNECTED)"},
      {SP_EVCLASS_TELE, SP_TELE_CONFIG_MODIFIED, 0, nullptr, "(TELE,CONFIG_MODIFIED)"},
      {18, 3, 0, nullptr, "[type=18,val=3)"},
      {20, 0, 0, nullptr, "[type=20,val=0)"},
      {21, 1, 0, nullptr, "[type=21,val=1)"},
      {-1, 1, 0, nullptr, "[type=-1,val=1)"},
      {SP_EVCLASS_TELE, 22, 0, nullptr, "[TELE,val=22)"},
      {SP_EVCLASS_TELE, -1, 0, nullptr, "[TELE,val=-1)"},
      {SP_EVCLASS_BOARD, 3, 0, nullptr, "[BOARD,val=3)"},
      {SP_EVCLASS_GATEWAY, 7, 0, nullptr, "[GATEWAY,val=7)"},
      {SP_EVCLASS_DTMF, 10, 0, nullptr, "(DTMF,0)"},
      {SP_EVCLASS_DTMF, 0, 0, nullptr, "(DTMF,?)"},
      {SP_EVCLASS_DTMF, 16, 0, nullptr, "(DTMF,D)"},
      {SP_EVCLASS_DTMF, 17, 0, nullptr, "[DTMF,val=17)"},
      {SP_EVCLASS_CUSTOM, SP_CUSTOM_RTP_MODIFIED, 0, nullptr, "(CUSTOM,RTP_MODIFIED)"},
      {SP_EVCLASS_CUSTOM, 345, 0, nullptr, "[CUSTOM,val=345)"},
      {SP_EVCLASS_CUSTOM, 383, 0, nullptr, "[CUSTOM,val=383)"},
      {SP_EVCLASS_CUSTOM, SP_CUSTOM_WRITEOUTOFBANDCOMMAND, 0x000B0004, nullptr,
       "(CUSTOM,WRITEOUTOFBANDCOMMAND|OB_*)"},
      {SP_EVCLASS_CUSTOM, SP_CUSTOM_WRITEOUTOFBANDCOMMAND, 0x000A0004, nullptr,
       "(CUSTOM,WRITEOUTOFBANDCOMMAND|OB_0)"},
      {SP_EVCLASS_CUSTOM, SP_CUSTOM_WRITEOUTOFBANDCOMMAND, 0x00100004, nullptr,
       "(CUSTOM,WRITEOUTOFBANDCOMMAND|OB_D)"},
      {SP_EVCLASS_CUSTOM, SP_CUSTOM_WRITEOUTOFBANDCOMMAND, 0x000B0000, nullptr,
       "(CUSTOM,WRITEOUTOFBANDCOMMAND|ThpCmd=720896\n)"},
      {SP_EVCLASS_CUSTOM, SP_CUSTOM_WRITEOUTOFBANDCOMMAND, 0x00110004, nullptr,
       "(CUSTOM,WRITEOUTOFBANDCOMMAND|ThpCmd=1114116\n)"},
      {SP_EVCLASS_CUSTOM, SP_CUSTOM_REC_OOB_DIGIT, 0, "5", "(CUSTOM,REC_OOB_DIGIT|5)"},
      {SP_EVCLASS_CUSTOM, SP_CUSTOM_OOB_REGEN_DIGIT, 0, "#", "(CUSTOM,OOB_REGEN_DIGIT|#)"},
  };
  for (const FormatCase& c : cases) {
    sSPEvent r = Record(c.cls, c.value);
    // The command word is copied first; a text case then overwrites the same bytes at data[0],
    // which is record offset 44.
    std::memcpy(r.data, &c.word44, sizeof c.word44);
    if (c.text44 != nullptr) std::memcpy(r.data, c.text44, std::strlen(c.text44) + 1);
    EXPECT_EQ(Format(r), c.expected) << c.cls << "," << c.value;
  }
}

TEST(FormatEventTest, UnterminatedDigitTextAndSmallBufferStayBounded) {
  // The digit text fills all of data with no terminator, yet the output must start with the digits
  // and end within kSpEventTextSize.
  sSPEvent r = Record(SP_EVCLASS_CUSTOM, SP_CUSTOM_REC_OOB_DIGIT);
  std::memset(r.data, 'x', sizeof r.data);
  const std::string text = Format(r);
  EXPECT_EQ(text.rfind("(CUSTOM,REC_OOB_DIGIT|xxx", 0), 0u);
  EXPECT_LT(text.size(), kSpEventTextSize);

  // An 8-byte buffer holds 7 characters and the terminator, so the text is cut to "(CUSTOM".
  char small[8];
  FormatEvent(&r, small, sizeof small);
  EXPECT_STREQ(small, "(CUSTOM");
}

TEST(InitBoardEventTest, ZeroesAndMarksBoard) {
  sSPEvent r;
  // Filled with 0xAB first so any byte InitBoardEvent skips would show; it returns 0, writes the
  // board number at 4 and the board class at 32, and the sampled bytes up to 1067 must be zero.
  std::memset(&r, 0xAB, sizeof r);
  EXPECT_EQ(InitBoardEvent(7, &r), 0);
  const auto* b = reinterpret_cast<const uint8_t*>(&r);
  int32_t word = 0;
  std::memcpy(&word, b + 4, 4);
  EXPECT_EQ(word, 7);
  std::memcpy(&word, b + 32, 4);
  EXPECT_EQ(word, SP_EVCLASS_BOARD);
  for (size_t i : {0u, 8u, 12u, 16u, 28u, 36u, 40u, 44u, 1067u}) EXPECT_EQ(b[i], 0) << i;
}

TEST(MessageCatalogTest, LookUpsAfterFill) {
  // Before the fill only the callback interface answers.
  EXPECT_EQ(GetMessageName(2010), nullptr);
  EXPECT_STREQ(GetMessageName(7123), "CallBack Msg");
  FillMessageCatalog();
  // Both ends of each range are probed, for example 5038 named, 5039 null, 5040 named again; gaps
  // inside a range such as 1004 and 2005 stay null.
  const struct {
    int32_t id;
    const char* name;
  } cases[] = {
      {2010, "BOARD_MSG_GetDevSpecificData"},
      {1004, nullptr},
      {2005, nullptr},
      {2012, "BOARD_MSG_GetAssociatedChannel"},
      {7123, "CallBack Msg"},
      {0, "GATEWAY_MSG_GetSPCount"},
      {5, nullptr},
      {1005, "SP_MSG_GetInfo"},
      {3029, "SPAN_MSG_MVIPBusConfig"},
      {3030, nullptr},
      {4032, "TELECHAN_MSG_SetDevSpecificData"},
      {4033, nullptr},
      {4035, "TELECHAN_MSG_NotifyChannelEvent"},
      {5025, "RSRCCHAN_MSG_ReceiveFAXStream"},
      {5026, "RSRCCHAN_MSG_RecordTextStream"},
      {5038, "RSRCCHAN_MSG_GenerateDigits"},
      {5039, nullptr},
      {5040, "RSRCCHAN_MSG_ConnectRTPChannel"},
      {5041, "RSRCCHAN_MSG_DisConnectRTPChannel"},
      {5045, "RSRCCHAN_MSG_WriteOutOfBandCommand"},
      {5050, "RSRCCHAN_MSG_CancelFAX"},
      {5051, nullptr},
      {6001, "SPNOTIFY_MSG_UnAdvise"},
      {6002, nullptr},
      {8000, nullptr},
      {65536 + 2010, "BOARD_MSG_GetDevSpecificData"},  // read as 16 bits
  };
  for (const auto& c : cases) {
    const char* name = GetMessageName(c.id);
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr) << c.id;
    } else {
      // ASSERT_NE ends this test at the first missing name instead of comparing further.
      ASSERT_NE(name, nullptr) << c.id;
      EXPECT_STREQ(name, c.name) << c.id;
    }
  }
}

}  // namespace
