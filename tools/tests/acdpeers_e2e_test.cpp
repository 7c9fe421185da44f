// The agent control's peer stand-ins (acdserver, recclient, recserver) run as a user runs them in
// the background: they answer a plain TCP client in GBK, take commands on their control port,
// misbehave on request and stop on SIGTERM.
#include <gtest/gtest.h>

#include <string>

#include "standin_process.h"

namespace {

using namespace standintest;

// A command on a stand-in's control port; its reply.
std::string Command(uint16_t port, const std::string& line) {
  // A reply ends with an empty line; only its first line is returned, or "no control port" when
  // the dial fails.
  const int fd = Dial(port);
  if (fd < 0) return "no control port";
  std::string got;
  SendAll(fd, line + "\n");
  ReadUntil(fd, "\n\n", &got);
  ::close(fd);
  return got.substr(0, got.find('\n'));
}

TEST(AcdPeers, AcdServerAnswersPushesAndMisbehavesOnRequest) {
  // With port 0 the program picks its ports, and PortAfter reads them from its output lines.
  Standin server({ACDSERVER, "--port", "0", "--keepalive", "300", "--control-port", "0"});
  const uint16_t port = server.PortAfter("listening on");
  const uint16_t control = server.PortAfter("commands on");
  ASSERT_NE(port, 0);
  ASSERT_NE(control, 0);

  const int agent = Dial(port);
  ASSERT_GE(agent, 0);
  ASSERT_TRUE(SendAll(agent, "0000801\r\n02073.0.18\r\n0007123\r\n"));
  EXPECT_TRUE(ReadUntil(agent, "00080\r\n"));
  EXPECT_NE(server.WaitForLine("<- 02073.0.18"), "");
  // Chinese text travels in GBK both ways.
  EXPECT_EQ(Command(control, "nodes a.flw;一;1|b.flw;two;2"), "ok");
  ASSERT_TRUE(SendAll(agent, "00203\r\n"));
  // The nodes set by the command come back in reply to 00203, one 2013 line each, between 2011 and
  // 2012.
  EXPECT_TRUE(ReadUntil(agent, "2011\r\n2013a.flw;\xD2\xBB;1\r\n2013b.flw;two;2\r\n2012\r\n"));
  EXPECT_EQ(Command(control, "push 0001张三"), "ok");
  EXPECT_TRUE(ReadUntil(agent, "0001\xD5\xC5\xC8\xFD\r\n"));
  ASSERT_TRUE(SendAll(agent, "0001\xD5\xC5\xC8\xFD,1\r\n"));
  EXPECT_NE(server.WaitForLine("<- 0001张三,1"), "");
  // With keepalive 300 a 9999 line must arrive.
  EXPECT_TRUE(ReadUntil(agent, "9999\r\n"));
  // Keep-alives are switched off and request 0007 is set to get no result, so the 0007 sent next
  // must stay unanswered.
  EXPECT_EQ(Command(control, "keepalive 0"), "ok");
  EXPECT_EQ(Command(control, "result 0007 none"), "ok");
  ASSERT_TRUE(SendAll(agent, "0007123\r\n"));
  // Keep-alives sent before may still come; a result does not.
  std::string late;
  // Reads until the socket has been silent for 400 ms, then checks that no 0008 reply came in that
  // time.
  while (!Quiet(agent, 400)) {
    char buf[256];
    const ssize_t n = ::recv(agent, buf, sizeof buf, 0);
    if (n <= 0) break;
    late.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(late.find("0008"), std::string::npos) << late;

  // A second agent replaces the first.
  const int second = Dial(port);
  ASSERT_GE(second, 0);
  char byte;
  pollfd p{agent, POLLIN, 0};
  // When the second agent connects, the first must be closed by the server within 5 s, seen as a
  // readable socket whose recv returns 0.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(agent, &byte, 1, 0), 0);
  ::close(agent);

  // Connects left unanswered, then answered again.
  EXPECT_EQ(Command(control, "answer off"), "ok");
  // A non-blocking socket lets connect return at once; with answer off the socket must not become
  // writable within 500 ms.
  const int hanging = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(hanging, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  pollfd w{hanging, POLLOUT, 0};
  EXPECT_EQ(::poll(&w, 1, 500), 0);
  ::close(hanging);
  EXPECT_EQ(Command(control, "answer on"), "ok");
  const int third = Dial(port);
  EXPECT_GE(third, 0);
  // Any unknown command is answered with its name.
  EXPECT_EQ(Command(control, "frobnicate"), "unknown command: frobnicate");
  ::close(second);
  ::close(third);
  EXPECT_TRUE(server.Running());
  EXPECT_EQ(server.Stop(), 0);
}

// Each command with an argument it does not take is answered "error: ..." and changes nothing: the
// keep-alives go on, requests are answered, and with the result that was set.
TEST(AcdPeers, AcdServerRefusesWrongArgumentsAndChangesNothing) {
  Standin server({ACDSERVER, "--port", "0", "--keepalive", "300", "--control-port", "0"});
  const uint16_t port = server.PortAfter("listening on");
  const uint16_t control = server.PortAfter("commands on");
  ASSERT_NE(port, 0);
  ASSERT_NE(control, 0);
  const int agent = Dial(port);
  ASSERT_GE(agent, 0);
  ASSERT_TRUE(SendAll(agent, "0000801\r\n"));
  EXPECT_NE(server.WaitForLine("<- 0000801"), "");
  struct Case {
    const char* line;
    bool taken;
  };
  // A word in place of a number, a missing or extra argument, or an unknown request code such as
  // 0011 must be refused, and "close now" must be refused because close takes no argument.
  const Case cases[] = {
      {"keepalive 300", true},
      {"keepalive 3OO", false},
      {"keepalive -1", false},
      {"keepalive", false},
      {"keepalive 300 400", false},
      {"mute off", true},
      {"mute no", false},
      {"mute 0", false},
      {"mute", false},
      {"answer on", true},
      {"answer yes", false},
      {"result 0007 3", true},
      {"result 0007", false},
      {"result 0011 1", false},
      {"result 0007 1 2", false},
      {"park 100", true},
      {"park", false},
      {"unpark none", true},
      {"return 7 8", false},
      {"conf", false},
      {"dtmf 12", true},
      {"dtmf none", true},
      {"dtmf", false},
      {"agents 3 8001,Ann Lee|8002,Bo", true},
      {"agents x 8001,Ann", false},
      {"agents", false},
      {"split 2,4 0001hello", true},
      {"split 2,x 0001", false},
      {"split 2, 0001", false},
      {"split -1 0001", false},
      {"split 2", false},
      {"close now", false},
  };
  for (const Case& c : cases) {
    const std::string reply = Command(control, c.line);
    if (c.taken) {
      EXPECT_EQ(reply, "ok") << c.line;
    } else {
      EXPECT_EQ(reply.rfind("error: ", 0), 0u) << c.line << ": " << reply;
    }
  }
  // After all the commands, 0012 must be answered with the agents list set above, and 0007 with
  // the result 3, that is 00083.
  ASSERT_TRUE(SendAll(agent, "00123\r\n0007123\r\n"));
  std::string got;
  EXPECT_TRUE(ReadUntil(agent, "00083\r\n", &got)) << "the dial's answer: " << ::testing::PrintToString(got);
  EXPECT_NE(got.find("00122;8001,Ann Lee;8002,Bo;\r\n"), std::string::npos) << ::testing::PrintToString(got);
  // Keep-alives at 300 are still running after the refused commands.
  EXPECT_TRUE(ReadUntil(agent, "9999\r\n")) << "a keep-alive after the dial's answer";
  ::close(agent);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(AcdPeers, RecordingStandInsReplyWithTheCallIdentifier) {
  // With reply split, the call identifier from the 0018 line comes back on its own, without a line
  // end.
  Standin client({RECCLIENT, "--port", "0", "--reply", "split", "--control-port", "0"});
  const uint16_t port = client.PortAfter("listening on");
  const uint16_t control = client.PortAfter("commands on");
  int fd = Dial(port);
  ASSERT_GE(fd, 0);
  std::string got;
  ASSERT_TRUE(SendAll(fd, "004801,1001\r\n001801,1001,3,3900,201108121405090801\r\n"));
  EXPECT_TRUE(ReadUntil(fd, "201108121405090801", &got));
  EXPECT_EQ(got, "201108121405090801");
  EXPECT_EQ(Command(control, "reply double"), "ok");
  ASSERT_TRUE(SendAll(fd, "002801,1001,3,8002,12345\r\n"));
  // With reply double, the identifier 12345 comes back twice, each copy zero-padded to 18 digits.
  EXPECT_TRUE(ReadUntil(fd, "000000000000012345000000000000012345", &got));
  ::close(fd);
  EXPECT_NE(client.WaitForLine("<- 004801,1001"), "");
  EXPECT_EQ(client.Stop(), 0);

  Standin server({RECSERVER, "--port", "0", "--control-port", "0"});
  const uint16_t sport = server.PortAfter("listening on");
  const uint16_t scontrol = server.PortAfter("commands on");
  fd = Dial(sport);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "01100801,1001,3\r\n10000801,1001,3,201108121405090801,0\r\n"));
  // The recording server answers with 010 followed by the identifier; after reply wrong, with 011
  // followed by the identifier.
  EXPECT_TRUE(ReadUntil(fd, "010201108121405090801", &got));
  EXPECT_EQ(got, "010201108121405090801");
  ::close(fd);
  EXPECT_EQ(Command(scontrol, "reply wrong"), "ok");
  fd = Dial(sport);
  ASSERT_TRUE(SendAll(fd, "10000801,1001,3,201108121405090801,1\r\n"));
  EXPECT_TRUE(ReadUntil(fd, "011201108121405090801"));
  ::close(fd);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(AcdPeers, ControlCharactersOfClientsArePrintedEscaped) {
  Standin client({RECCLIENT, "--port", "0"});
  const int fd = Dial(client.PortAfter("listening on"));
  ASSERT_GE(fd, 0);
  // The ESC and BEL bytes inside the line must be logged as \x1B and \x07.
  ASSERT_TRUE(SendAll(fd, "004801\x1b]0;x\x07,1001\r\n"));
  const std::string line = client.WaitForLine("<- 004801");
  EXPECT_EQ(line, "<- 004801\\x1B]0;x\\x07,1001");
  ::close(fd);
  EXPECT_EQ(client.Stop(), 0);
}

TEST(AcdPeers, EachAnswersHelpWithItsUsage) {
  for (const char* program : {ACDSERVER, RECCLIENT, RECSERVER}) {
    Standin help({program, "--help"});
    EXPECT_NE(help.WaitForLine("usage:"), "") << program;
    EXPECT_NE(help.WaitForLine("--control-port"), "") << program;
    EXPECT_EQ(help.Stop(), 0) << program;
  }
}

}  // namespace
