/*
 * Tests for the name tables, the timestamp, small text and address helpers, and the log sinks. The
 * sinks keep process-wide state: a main hook, a TCP hook that falls back to the main one, a dump
 * hook, a file path and a lock that gates file writes. For that reason the sink test runs as one
 * sequence and puts each setting back. The collectors store lines in file-level vectors that the
 * test clears before reading them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SipLog.h"
#include "SipNet.h"

namespace {

std::vector<std::string> g_seen;
// Keeps the line as given and reports 0 to the logger.
int32_t Collect(const char* line) {
  g_seen.emplace_back(line);
  return 0;
}
std::vector<std::string> g_tcpSeen;
int32_t CollectTcp(const char* line) {
  g_tcpSeen.emplace_back(line);
  return 0;
}

std::string TempPath(const char* name) {
  // The process id in the name keeps concurrent runs from sharing a file.
  return std::string(::testing::TempDir()) + "/" + name + std::to_string(getpid());
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(SipNames, Tables) {
  struct { int32_t code; const char* name; } evts[] = {
      {100, "SIP_EV_TRYING"},         {183, "SIP_EV_SESSION_PROCESS"}, {404, "SIP_EV_NUMBER_NOT_FOUND"},
      {407, "SIP_EV_PRXY_AUTH_REQED"}, {487, "SIP_EV_REQ_CANCELLED"},   {603, "SIP_EV_DECLINE"},
      {5000, "SIP_EV_INVITE"},        {5007, "SIP_EV_SUBSCRIBE"},      {6000, "SIP_EV_TIME_OUT"},
      {5008, "???"},                  {0, "???"},                      {181, "???"}};
  for (const auto& e : evts) EXPECT_STREQ(SipEvtName(e.code), e.name) << e.code;

  EXPECT_STREQ(SipStateName(0), "ST_IDLE");
  EXPECT_STREQ(SipStateName(8), "ST_INCOME_MODIFY_WAIT_FOR_ACK");
  EXPECT_STREQ(SipStateName(10), "SIP_ST_NOTIFY");
  EXPECT_STREQ(SipStateName(12), "ST_INCOME_OPTIONS");
  EXPECT_STREQ(SipStateName(13), "<Unkonw Sip State>");
  EXPECT_STREQ(SipStateName(-1), "<Unkonw Sip State>");

  char buf[64];
  struct { int32_t code; const char* name; } lines[] = {
      {0, "EV_OFF_HOOK"}, {9, "EV_CALL_MODIFYED"}, {49, "EV_SIPLINE_RESET"}, {600, "EV_AMSG_REGISTER"},
      {7, "(xxx=7)"},     {-3, "(xxx=-3)"}};
  for (const auto& l : lines) {
    SipLineEvtNameOf(l.code, nullptr, false, buf, sizeof buf);
    EXPECT_STREQ(buf, l.name);
  }
  // Digit events add the digit, its character code ('5' is 53, '#' is 35) and where it came from.
  SipLineEvtNameOf(6, "5", true, buf, sizeof buf);
  EXPECT_STREQ(buf, "EV_DIGITS(5,53,Local)");
  SipLineEvtNameOf(6, "#", false, buf, sizeof buf);
  EXPECT_STREQ(buf, "EV_DIGITS(#,35,Remote)");
  char tiny[8];
  // Output stops at the buffer: eight bytes hold seven characters and the terminator.
  SipLineEvtNameOf(6, "123456789", false, tiny, sizeof tiny);
  EXPECT_STREQ(tiny, "EV_DIGI");

  CAString flags;
  // When the value 1 is missing from the mask, the text says Disabled instead of Enabled.
  SipMethodFlagsText(1 + 2 + 128 + 256, flags);
  EXPECT_STREQ(flags.GetBuffer(), "[(Enabled) INVITE NOTFIY SUBSCRIBE ]");
  SipMethodFlagsText(4, flags);
  EXPECT_STREQ(flags.GetBuffer(), "[(Disabled)ACK ]");
}

TEST(SipTimeStamp, NullTooFarAndLocalTime) {
  char out[64];
  const time_t now = 1700000000;
  SipTimeStampAt(0, now, out, sizeof out);
  EXPECT_STREQ(out, "null");
  // A difference of 1728000 seconds (20 days) either way is still formatted; one second more gives
  // the difference message. The hour, minute and second are not zero-padded.
  SipTimeStampAt(now + 1728001, now, out, sizeof out);
  EXPECT_STREQ(out, "Time Diff to much(1728001)");
  SipTimeStampAt(now - 1728001, now, out, sizeof out);
  EXPECT_STREQ(out, "Time Diff to much(1728001)");
  tm local{};
  const time_t when = now + 1728000;
  localtime_r(&when, &local);
  SipTimeStampAt(when, now, out, sizeof out);
  EXPECT_EQ(std::string(out),
            std::to_string(local.tm_hour) + ":" + std::to_string(local.tm_min) + ":" + std::to_string(local.tm_sec));
}

TEST(SipHelpers, UnescapeHeaderTestsPrefixAndNames) {
  CAString out;
  out = "x";
  // Appends to what out already holds. %41 decodes to A, and a cut-off escape at the end is
  // dropped.
  SipUnescape("%41b%4", out);
  EXPECT_STREQ(out.GetBuffer(), "xAb");
  out.Empty();
  SipUnescape("a%zzb%", out);
  EXPECT_EQ(out.GetLength(), 3u);  // "%zz" gives the byte 0
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(out[1], '\0');

  // 0 means a match. The compact letter is case-sensitive and needs the colon right after it; the
  // full name matches in any case, but a longer name does not.
  EXPECT_EQ(SipHeaderIsOrCompact("l: 12", 'l', "Content-Length", 14), 0);
  EXPECT_NE(SipHeaderIsOrCompact("L: 12", 'l', "Content-Length", 14), 0);
  EXPECT_NE(SipHeaderIsOrCompact("l : 12", 'l', "Content-Length", 14), 0);
  EXPECT_EQ(SipHeaderIsOrCompact("content-length: 12", 'l', "Content-Length", 14), 0);
  EXPECT_NE(SipHeaderIs("Content-Lengthy: 1", "Content-Length", 14), 0);
  EXPECT_NE(SipHeaderIs("Cont", "Content-Length", 14), 0);

  CAString prefix, text, rest;
  prefix = "800";
  text = "8001234";
  EXPECT_EQ(SipStripPrefix(prefix, text, rest), 0);
  EXPECT_STREQ(rest.GetBuffer(), "1234");
  text = "999";
  // When the text is no longer than the prefix, nothing is compared: equal lengths return 0 with
  // an empty rest, and shorter ones return -1.
  EXPECT_EQ(SipStripPrefix(prefix, text, rest), 0);  // same length: not compared
  EXPECT_TRUE(rest.IsEmpty());
  text = "12";
  EXPECT_EQ(SipStripPrefix(prefix, text, rest), -1);
  text = "9001";
  EXPECT_EQ(SipStripPrefix(prefix, text, rest), -1);

  CAString name;
  EXPECT_TRUE(SipIsDisplayNameText(name));
  name = "Ann-Marie 2.0_*+";
  EXPECT_TRUE(SipIsDisplayNameText(name));
  name = "Bob\"";
  EXPECT_FALSE(SipIsDisplayNameText(name));

  sockaddr_in sa;
  // Address and port are stored exactly as passed, with no byte-order change.
  SipMakeSockAddr(&sa, 0x0100007F, 0xC413);
  EXPECT_EQ(sa.sin_family, AF_INET);
  EXPECT_EQ(sa.sin_addr.s_addr, 0x0100007Fu);
  EXPECT_EQ(sa.sin_port, 0xC413);
  EXPECT_TRUE(SipAcceptsNullMedia(0));
  EXPECT_TRUE(SipAcceptsNullMedia(7));
}

// The hook and the file sink, in one test because they share the process-wide state.
TEST(SipLogSinks, HookFileAndFallbacks) {
  const std::string path = TempPath("sipman");
  std::remove(path.c_str());
  SetSipLogFilePath(path);

  SetSipLogHook(nullptr);
  // With no hook and no lock, the line is written nowhere; the later file check shows it never
  // arrives.
  SipLogLockDestroy();
  SipLog("before init");
  struct stat st;
  EXPECT_NE(stat(path.c_str(), &st), 0) << "no file before the lock exists";

  g_seen.clear();
  SetSipLogHook(&Collect);
  // SipLog hands the text over unformatted, so "100%" and the CRLF reach the hook unchanged;
  // SipLogF formats first.
  SipLog("100% hooked\r\n");
  SipLogF("n=%d", 5);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[0], "100% hooked\r\n");
  EXPECT_EQ(g_seen[1], "n=5");

  g_tcpSeen.clear();
  // With no TCP hook, TCP lines go to the main hook.
  SipTcpLog("tcp to main");
  EXPECT_EQ(g_seen.back(), "tcp to main");
  SetSipTcpLogHook(&CollectTcp);
  SipTcpLog("tcp own");
  EXPECT_EQ(g_tcpSeen.back(), "tcp own");
  SetSipTcpLogHook(nullptr);

  SipDumpLog("dropped");
  SetSipDumpHook(&CollectTcp);
  SipDumpLog("dumped");
  EXPECT_EQ(g_tcpSeen.back(), "dumped");
  SetSipDumpHook(nullptr);

  SetSipLogHook(nullptr);
  // With the hook cleared and the lock in place, lines reach the file, each prefixed with "**>"
  // and ended with a newline.
  SipLogLockCreate();
  SipLog("to %s file");
  SipLog(std::string(5000, 'x').c_str());
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("**>to %s file\n"), std::string::npos);
  EXPECT_EQ(text.find("before init"), std::string::npos);
  // the long line is cut to the 2048-byte line buffer
  const size_t longStart = text.find("**>xxx");
  ASSERT_NE(longStart, std::string::npos);
  EXPECT_LT(text.size() - longStart, 2048u);
  SipLogLockDestroy();
  SetSipLogFilePath("");
  std::remove(path.c_str());

  SetSipTraceFlag(1);
  EXPECT_TRUE(SipTraceOn());
  SetSipTraceFlag(0);
  EXPECT_FALSE(SipTraceOn());
}
