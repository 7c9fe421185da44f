/*
 * Tests the stack's writers and readers for two message bodies, a message-summary and a
 * dtmf-relay, and the conversions between DTMF characters and event codes 0 through 16. Build
 * appends Content-Type, Content-Length, a blank line and the body to whatever text it is given,
 * and Parse takes one body line at a time. The fixture builds the keyword table before each test
 * and destroys it afterwards. The last test destroys the table itself to show that the writers
 * still emit the right words but raise an assertion. AssertCapture counts the assertions raised
 * while it is in scope.
 */
#include <gtest/gtest.h>

#include <string>

#include "AAssert.h"
#include "SipBodies.h"
#include "SipScan.h"

namespace {

// Copies by the stored length rather than stopping at the first NUL.
std::string Text(const CAString& s) { return std::string(s.GetBuffer(), s.GetLength()); }

class SipBodies : public testing::Test {
 protected:
  void SetUp() override { SipKeywordsCreate(); }
  void TearDown() override { SipKeywordsDestroy(); }
};

TEST_F(SipBodies, MessageSummaryIsWrittenWithItsExactLength) {
  CSipNotifyMWIContent mwi;
  EXPECT_EQ(mwi.newMessages, 0);
  EXPECT_EQ(mwi.oldMessages, 0);
  EXPECT_TRUE(mwi.account.IsEmpty());
  mwi.account = "sip:alice@vmail.example.com";
  mwi.newMessages = 2;
  mwi.oldMessages = 5;
  CAString text;
  // Build appends, so the request line already in the buffer stays in front of the headers.
  text = "NOTIFY sip:alice@example.com SIP/2.0\r\n";
  mwi.Build(text);
  const std::string body =
      "Messages-Waiting: yes\r\n"
      "Message-Account: sip:alice@vmail.example.com\r\n"
      "Voice-Message: 2/5\r\n";
  // 89 = 23 for the Messages-Waiting line + 46 for the Message-Account line + 20 for the
  // Voice-Message line, each including its CRLF.
  ASSERT_EQ(body.size(), 89u);
  EXPECT_EQ(Text(text),
            "NOTIFY sip:alice@example.com SIP/2.0\r\n"
            "Content-Type: application/simple-message-summary\r\n"
            "Content-Length: 89\r\n"
            "\r\n" +
                body);

  mwi.newMessages = 0;
  mwi.oldMessages = 12;
  mwi.account = "";
  CAString again;
  mwi.Build(again);
  // With zero new messages, Messages-Waiting becomes "no". An empty account still writes its
  // header with an empty value, and 22 + 19 + 21 gives 62.
  EXPECT_EQ(Text(again),
            "Content-Type: application/simple-message-summary\r\n"
            "Content-Length: 62\r\n"
            "\r\n"
            "Messages-Waiting: no\r\n"
            "Message-Account: \r\n"
            "Voice-Message: 0/12\r\n");
}

TEST_F(SipBodies, MessageSummaryAcceptsEveryLineAndKeepsNothing) {
  // Bodies of the message-summary format as peers send them, with optional parts.
  const char* lines[] = {"Messages-Waiting: yes",
                         "Message-Account: sip:alice@vmail.example.com",
                         "Voice-Message: 2/8 (0/2)",
                         "Fax-Message: 1/0",
                         "Message-Id: 4520\"@example.com",
                         "To: <sip:alice@example.com>",
                         "",
                         ":::"};
  CSipNotifyMWIContent mwi;
  // Parse returns 0 for every line, malformed ones included, yet stores nothing: after "yes" and
  // "2/8", newMessages is still 0 and account is still empty.
  for (const char* l : lines) EXPECT_EQ(mwi.Parse(l), 0);
  EXPECT_EQ(mwi.Parse(nullptr), 0);
  EXPECT_EQ(mwi.newMessages, 0);
  EXPECT_TRUE(mwi.account.IsEmpty());
}

TEST_F(SipBodies, DtmfRelayWritesTheEventNumber) {
  // '#', '*' and 'F' are written as event numbers 11, 10 and 16. A duration of 250 is left out,
  // while any other value, 0 included, gets a Duration line; for example, 11 + 14 gives 25.
  struct Case {
    char signal;
    uint16_t duration;
    const char* text;
  } cases[] = {
      {'#', 250, "Content-Type: application/dtmf-relay\r\nContent-Length: 11\r\n\r\nSignal=11\r\n"},
      {'#', 160,
       "Content-Type: application/dtmf-relay\r\nContent-Length: 25\r\n\r\nSignal=11\r\nDuration=160\r\n"},
      {'*', 250, "Content-Type: application/dtmf-relay\r\nContent-Length: 11\r\n\r\nSignal=10\r\n"},
      {'5', 0,
       "Content-Type: application/dtmf-relay\r\nContent-Length: 22\r\n\r\nSignal=5\r\nDuration=0\r\n"},
      {'F', 250, "Content-Type: application/dtmf-relay\r\nContent-Length: 11\r\n\r\nSignal=16\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    CSipDtmfContent dtmf;
    dtmf.signal = c.signal;
    dtmf.duration = c.duration;
    CAString text;
    dtmf.Build(text);
    EXPECT_EQ(Text(text), c.text);
  }
}

// An INFO whose dtmf-relay body has no signal gets no body text at all (not even Content-Length),
// so the INFO path must set a signal before it sends; this pins that contract.
TEST_F(SipBodies, DtmfRelayWithoutSignalWritesNothing) {
  // A fresh content has signal 0, and setting only the duration does not make Build write
  // anything.
  CSipDtmfContent dtmf;
  EXPECT_EQ(dtmf.signal, 0);
  EXPECT_EQ(dtmf.duration, 0);
  CAString text;
  text = "INFO sip:a@b SIP/2.0\r\n";
  dtmf.duration = 160;
  dtmf.Build(text);
  EXPECT_EQ(Text(text), "INFO sip:a@b SIP/2.0\r\n");
}

TEST_F(SipBodies, DtmfRelayLinesAreRead) {
  // Per the rows, 17 and an overflowing number give '?' and assert, while "e", "-1" and a trailing
  // space give '?' silently. An empty value clears the signal to 0, Duration is clamped to 0
  // through 65535, an empty Duration leaves the old value, a missing "=" returns 2, and unknown
  // names are ignored.
  struct Case {
    const char* line;
    int result;
    char signal;        // after the line, starting from 'x'
    uint16_t duration;  // after the line, starting from 7
    bool asserts;
  } cases[] = {
      {"Signal=11", 0, '#', 7, false},
      {"Signal=#", 0, '#', 7, false},
      {"Signal=hf", 0, 'F', 7, false},
      {"Signal=HF", 0, 'F', 7, false},
      {"Signal= 5", 0, '5', 7, false},
      {"Signal=d", 0, 'D', 7, false},
      {"Signal=*", 0, '*', 7, false},
      {"Signal=17", 0, '?', 7, true},
      {"Signal=99999999999", 0, '?', 7, true},
      {"Signal=e", 0, '?', 7, false},
      {"Signal=-1", 0, '?', 7, false},
      {"Signal=# ", 0, '?', 7, false},  // the value is the rest of the line
      {"Signal=", 0, 0, 7, false},      // no value: no signal
      {"Signal=   ", 0, 0, 7, false},
      {"Signal", 2, 'x', 7, false},    // no "=": nothing changes
      {"signal=5", 0, 'x', 7, false},  // the name matches with case
      {"Duration=160", 0, 'x', 160, false},
      {"Duration= 70000", 0, 'x', 65535, false},
      {"Duration=-5", 0, 'x', 0, false},
      {"Duration=", 0, 'x', 7, false},
      {"Duration", 2, 'x', 7, false},
      {"Event=1", 0, 'x', 7, false},
      {"", 0, 'x', 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Created inside the loop, so each row counts only its own assertions.
    vexa::AssertCapture asserts;
    CSipDtmfContent dtmf;
    dtmf.signal = 'x';
    dtmf.duration = 7;
    EXPECT_EQ(dtmf.Parse(c.line), c.result);
    EXPECT_EQ(dtmf.signal, c.signal);
    EXPECT_EQ(dtmf.duration, c.duration);
    EXPECT_EQ(asserts.Asserts() > 0, c.asserts);
  }
}

TEST_F(SipBodies, DtmfRelayRoundTripsEveryEvent) {
  // The event characters in code order, so each character's index is its event code.
  const std::string events = "0123456789*#ABCDF";
  for (char c : events) {
    for (uint16_t duration : {uint16_t{250}, uint16_t{100}}) {
      SCOPED_TRACE(testing::Message() << c << " " << duration);
      CSipDtmfContent out;
      out.signal = c;
      out.duration = duration;
      CAString text;
      out.Build(text);
      // Read the body back line by line, as the parser hands it over.
      const char* body = SipStrStrNoCase(text.GetBuffer(), "\r\n\r\n");
      ASSERT_NE(body, nullptr);
      CSipDtmfContent in;
      // Build omits Duration at 250, so the 250 round trip relies on this starting value.
      in.duration = 250;  // what the sender left out
      char line[64];
      for (const char* p = body; p != nullptr && *p != '\0';) {
        p = SipGetLine(p, line);
        EXPECT_EQ(in.Parse(line), 0);
      }
      EXPECT_EQ(in.signal, c);
      EXPECT_EQ(in.duration, duration);
    }
  }
}

TEST(SipDtmfConversions, Table) {
  const std::string events = "0123456789*#ABCDF";
  // Codes 0 through 16 map to and from the same characters in both directions.
  for (int code = 0; code < 17; ++code) {
    EXPECT_EQ(SipDtmfEventChar(code), events[code]);
    EXPECT_EQ(SipDtmfEventCode(events[code]), code);
  }
  // Lower-case a, d and f are also accepted, as codes 12, 15 and 16.
  EXPECT_EQ(SipDtmfEventCode('a'), 12);
  EXPECT_EQ(SipDtmfEventCode('d'), 15);
  EXPECT_EQ(SipDtmfEventCode('f'), 16);
  {
    // Each of the five invalid inputs raises one assertion; a bad character yields code 0 and a
    // bad code yields '?'.
    vexa::AssertCapture asserts;
    EXPECT_EQ(SipDtmfEventCode('E'), 0);
    EXPECT_EQ(SipDtmfEventCode('?'), 0);
    EXPECT_EQ(SipDtmfEventCode('\0'), 0);
    EXPECT_EQ(SipDtmfEventChar(-1), '?');
    EXPECT_EQ(SipDtmfEventChar(17), '?');
    EXPECT_EQ(asserts.Asserts(), 5u);
  }
  struct Case {
    const char* text;
    char result;
  } normalize[] = {{"*", '*'}, {"#", '#'},  {"a", 'A'},  {"D", 'D'},   {"f", 'F'}, {"F", 'F'}, {"E", '?'},
                   {"1", '?'}, {"hf", 'F'}, {"Hf", 'F'}, {"hff", '?'}, {"", '?'},  {"##", '?'}};
  for (const auto& c : normalize) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SipDtmfNormalize(c.text), c.result);
  }
  EXPECT_EQ(SipDtmfNormalize(nullptr), '?');
}

TEST(SipBodiesWithoutTable, StillWriteTheRightWordsAndReportTheSlip) {
  // There is no fixture here, so nothing rebuilds the table before this Build; its Content-Length
  // of 10 is the length of "Signal=1" plus CRLF.
  SipKeywordsDestroy();
  vexa::AssertCapture asserts;
  CSipDtmfContent dtmf;
  dtmf.signal = '1';
  dtmf.duration = 250;
  CAString text;
  dtmf.Build(text);
  EXPECT_EQ(Text(text), "Content-Type: application/dtmf-relay\r\nContent-Length: 10\r\n\r\nSignal=1\r\n");
  EXPECT_GT(asserts.Asserts(), 0u);
}

}  // namespace
