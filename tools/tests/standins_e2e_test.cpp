// The peer stand-ins run as a user runs them in the background: started with nothing on standard
// input (not a terminal), they keep running after its end, serve two clients at once, stay within
// their stated memory bounds under a hostile client, and stop on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim_codec.h"
#include "standin_process.h"

namespace {

namespace fs = std::filesystem;

using namespace standintest;

std::string Frame(int32_t id, int32_t kind, const std::string& body, int32_t length = -1) {
  std::string f(12, '\0');
  const int32_t fields[3] = {id, kind, length >= 0 ? length : static_cast<int32_t>(body.size())};
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 4; ++b)
      f[i * 4 + b] = static_cast<char>((static_cast<uint32_t>(fields[i]) >> (8 * b)) & 0xFF);
  return f + body;
}

std::string Form(const std::string& name) {
  return "<11," + std::to_string(name.size()) + ">\rMessageName" + name;
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The link records that arrive within 10 s, until `count` of them came.
std::vector<linksim::SimRecord> ReadRecords(int fd, size_t count) {
  linksim::StreamDecoder decoder;
  std::vector<linksim::SimRecord> records;
  const auto end = Clock::now() + std::chrono::seconds(10);
  while (records.size() < count && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    uint8_t buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    decoder.Feed(buf, static_cast<size_t>(n));
    for (auto& r : decoder.Take()) records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

TEST(Standins, VoiceMailServerInTheBackground) {
  const fs::path root = fs::temp_directory_path() / ("vmroot-" + std::to_string(getpid()));
  fs::create_directories(root / "101");
  std::ofstream(root / "101" / "031225103015.v.n") << "audio";
  Standin vm({VMSERVER, "--port", "0", "--root", root.string()});
  const uint16_t port = vm.PortAfter("listening on");
  ASSERT_NE(port, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(vm.Running()) << "ended with its standard input";

  // Two clients at once: both greeted, both served, while both are connected.
  const int a = Dial(port), b = Dial(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (int fd : {a, b}) ASSERT_TRUE(ReadUntil(fd, "VERSION=4\r"));
  for (int fd : {b, a}) ASSERT_TRUE(SendAll(fd, "STATE=1 VERSION=4 EXT=101\rSTATE=3\r"));
  for (int fd : {a, b}) EXPECT_TRUE(ReadUntil(fd, "FILENAME=031225103015.v.n"));
  EXPECT_NE(vm.WaitForLine("< STATE=3"), "");

  // A client that never ends its line: cut off after 4096 bytes, its memory with it.
  const long before = vm.Status("VmRSS");
  const int hostile = Dial(port);
  const size_t taken = Flood(hostile, std::string(65536, 'x'), 64u << 20);
  EXPECT_LT(taken, 16u << 20) << "the server kept reading a line without end";
  EXPECT_NE(vm.WaitForLine("longer than 4096 bytes"), "");
  EXPECT_LT(vm.Status("VmRSS") - before, 16 * 1024) << "kB kept after the hostile client";
  ::close(hostile);
  // The others are still served.
  ASSERT_TRUE(SendAll(a, "STATE=7\r"));
  EXPECT_TRUE(ReadUntil(a, "VMLIST=0 EXT=101"));
  ::close(a);
  ::close(b);
  EXPECT_EQ(vm.Stop(), 0);
  fs::remove_all(root);
}

// Lines typed on standard input go to every client without waiting for any: a client that never
// reads is cut once it falls too far behind, the one that reads gets every line, and SIGTERM ends
// the program. A typed line over 4096 bytes is dropped whole, wherever its reads end.
TEST(Standins, VoiceMailServerTypesToOthersBesideAClientThatNeverReads) {
  const fs::path root = fs::temp_directory_path() / ("vmroot-typed-" + std::to_string(getpid()));
  fs::create_directories(root);
  Standin vm({VMSERVER, "--port", "0", "--root", root.string(), "--stdin"}, true);
  const uint16_t port = vm.PortAfter("listening on");
  ASSERT_NE(port, 0);
  const int reader = Dial(port);
  ASSERT_GE(reader, 0);
  ASSERT_NE(vm.WaitForLine("client 1 connected"), "");
  const int silent = Dial(port, 4096);
  ASSERT_GE(silent, 0);
  ASSERT_NE(vm.WaitForLine("client 2 connected"), "");

  // Standard input is read 4096 bytes at a time: the first line's end comes in a read after the one
  // that passes the bound, the second's in the read that passes it.
  ASSERT_TRUE(vm.Type(std::string(8192, 'x') + "DISCONNECT=1\n" + std::string(4100, 'y') + "\nPOSTOFFICE=C\n"));
  std::string got;
  EXPECT_TRUE(ReadUntil(reader, "POSTOFFICE=C\r", &got));
  EXPECT_EQ(got, "VERSION=4\rPOSTOFFICE=C\r");

  // 10 MiB to each client, more than the sockets between and the client's queue hold together, in
  // batches the reading client takes whole before the next.
  const std::string line = "UPDATEDATA=1 EXT=" + std::string(4000, 'u') + "\n";
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += line;
  int batches = 0;
  for (; batches < 26; ++batches) {
    const std::string last = "UPDATEDATA=1 EXT=batch" + std::to_string(batches);
    if (!vm.Type(batch + last + "\n") || !ReadUntil(reader, last + "\r")) break;
  }
  EXPECT_EQ(batches, 26) << "the client that reads no longer got the typed lines";
  EXPECT_NE(vm.WaitForLine("client 2 disconnected"), "") << "the client that never reads was kept";
  EXPECT_EQ(vm.Stop(), 0) << "SIGTERM did not end it";
  ::close(reader);
  ::close(silent);
  fs::remove_all(root);
}

TEST(Standins, CallCentreServerInTheBackground) {
  Standin cc({CCSERVER, "--port", "0"});
  const uint16_t port = cc.PortAfter("listening on");
  ASSERT_NE(port, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(cc.Running()) << "ended with its standard input";

  const int a = Dial(port), b = Dial(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (int fd : {a, b}) ASSERT_TRUE(SendAll(fd, Frame(0, 1, "")));
  for (int fd : {a, b}) ASSERT_TRUE(ReadUntil(fd, std::string("\x03\0\0\0", 4)));  // the handshake
  for (int fd : {b, a}) ASSERT_TRUE(SendAll(fd, Frame(1, 5, Form("Link.Ping"))));
  for (int fd : {a, b}) EXPECT_TRUE(ReadUntil(fd, "Link.PingReturn"));
  ASSERT_TRUE(SendAll(a, Frame(2, 5, Form("Link.Queue_GetCodeList"))));
  EXPECT_TRUE(ReadUntil(a, "Result100200"));  // answered from its own call centre

  // Bodies within the limit, many of them: the records keep only their beginnings.
  const long before = cc.Status("VmRSS");
  const int busy = Dial(port);
  ASSERT_TRUE(SendAll(busy, Frame(0, 1, "")));
  ASSERT_TRUE(ReadUntil(busy, std::string("\x03\0\0\0", 4)));
  const std::string body(512 * 1024, 'b');
  for (int i = 1; i <= 200; ++i) ASSERT_TRUE(SendAll(busy, Frame(i, 5, body)));
  EXPECT_TRUE(ReadUntil(busy, Frame(200, 6, "")));  // all read and acknowledged
  EXPECT_LT(cc.Status("VmRSS") - before, 48 * 1024) << "kB kept of 100 MB of bodies";
  // A body over the server's limit cuts the connection at its header.
  const int hostile = Dial(port);
  ASSERT_TRUE(SendAll(hostile, Frame(0, 1, "")));
  ASSERT_TRUE(ReadUntil(hostile, std::string("\x03\0\0\0", 4)));
  ASSERT_TRUE(SendAll(hostile, Frame(1, 5, "", 100000000)));
  EXPECT_LT(Flood(hostile, std::string(65536, 'h'), 64u << 20), 16u << 20);
  EXPECT_NE(cc.WaitForLine("frame longer than"), "");
  for (int fd : {a, b, busy, hostile}) ::close(fd);
  EXPECT_EQ(cc.Stop(), 0);
}

// In the background the call-centre server takes its commands on the control port: every command
// is answered with its reply, "ok" or an error line, then an empty line, so that a script reading
// up to the empty line never hangs; a wrong argument changes nothing; an event pushed there
// reaches the client, and quit stops the server.
TEST(Standins, CallCentreServerTakesCommandsOnItsControlPort) {
  const fs::path update = fs::temp_directory_path() / ("cc-update-" + std::to_string(getpid()) + ".ocx");
  std::ofstream(update) << "new control";
  Standin cc({CCSERVER, "--port", "0", "--control-port", "0"});
  const uint16_t port = cc.PortAfter("listening on");
  const uint16_t control = cc.PortAfter("commands on");
  ASSERT_NE(port, 0);
  ASSERT_NE(control, 0);
  const int c = Dial(control);
  ASSERT_GE(c, 0);
  auto command = [&](const std::string& line) {
    std::string reply;
    EXPECT_TRUE(SendAll(c, line + "\n"));
    EXPECT_TRUE(ReadUntil(c, "\n\n", &reply)) << line << ": " << reply;
    return reply;
  };
  struct Case {
    std::string line;
    std::string reply;  // "error" for any error line
  };
  const Case cases[] = {
      {"push Link.Ext_OnLogin ExtCode=8001", "no session"},
      {"result Link.Ping", "ok"},
      {"result Link.Ping busy now", "ok"},
      {"result", "error"},
      {"update " + update.string() + " please update", "ok"},
      {"update " + update.string(), "error"},
      {"update /nonexistent/cc-update.ocx please", "error"},
      {"update off", "ok"},
      {"withhold Link.Ping off", "ok"},
      {"withhold Link.Ping maybe", "error"},
      {"withhold", "error"},
      {"acks normal", "ok"},
      {"acks delay 10", "ok"},
      {"acks delay", "error"},
      {"acks delay -5", "error"},
      {"acks sideways", "error"},
      {"acks normal", "ok"},
      {"keepalive off", "ok"},
      {"keepalive onx", "error"},
      {"keepalive on", "ok"},
      {"twice Link.Ping 2", "ok"},
      {"twice Link.Ping 0", "ok"},
      {"twice Link.Ping twice", "error"},
      {"twice", "error"},
      {"disk 150000", "ok"},
      {"disk off", "ok"},
      {"disk", "error"},
      {"disk -1", "error"},
      {"disk 10 20", "error"},
      {"before Link.Ping Link.Ext_OnLogin ExtCode=8001", "ok"},
      {"before Link.Ping", "error"},
      {"before Link.Ping Link.Ext_OnLogin ExtCode", "error"},
      {"push", "error"},
      {"push Link.Ext_OnLogin ExtCode", "error"},
      {"close", "ok"},
      {"cut", "ok"},
      {"oversize", "ok"},
      {"negative", "ok"},
      {"short", "ok"},
      {"close now", "error"},
      {"frobnicate", "error"},
      {"", "ok"},
  };
  for (const Case& k : cases) {
    const std::string reply = command(k.line);
    if (k.reply == "error") {
      EXPECT_EQ(reply.rfind("error: ", 0), 0u) << k.line << ": " << reply;
      EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 2) << k.line << ": " << reply;
    } else {
      EXPECT_EQ(reply, k.reply + "\n\n") << k.line;
    }
    if (::testing::Test::HasFailure()) break;  // a reply that never ended would hold every next one
  }

  // A wrong argument leaves the setting as it was: the request stays withheld.
  command("withhold Link.Ping on");
  EXPECT_EQ(command("withhold Link.Ping onx").rfind("error: ", 0), 0u);
  const int a = Dial(port);
  ASSERT_GE(a, 0);
  ASSERT_TRUE(SendAll(a, Frame(0, 1, "")));
  ASSERT_TRUE(ReadUntil(a, std::string("\x03\0\0\0", 4)));
  ASSERT_TRUE(SendAll(a, Frame(1, 5, Form("Link.Ping"))));
  EXPECT_TRUE(ReadUntil(a, Frame(1, 6, "")));  // taken and acknowledged ...
  EXPECT_TRUE(Quiet(a, 300));                  // ... but not answered
  EXPECT_EQ(command("withhold Link.Ping off"), "ok\n\n");
  ASSERT_TRUE(SendAll(a, Frame(2, 5, Form("Link.Ping"))));
  EXPECT_TRUE(ReadUntil(a, "Link.PingReturn"));

  const std::string pushed = command("push Link.Ext_OnLogin ExtCode=8001");
  EXPECT_EQ(pushed.rfind("pushed as ", 0), 0u) << pushed;
  EXPECT_TRUE(ReadUntil(a, "Link.Ext_OnLogin"));
  ASSERT_TRUE(SendAll(c, "quit\n"));
  EXPECT_EQ(cc.Stop(), 0);
  ::close(a);
  ::close(c);
  fs::remove(update);
}

TEST(Standins, LinkSimulatorInTheBackground) {
  Standin sim({LINKSIM, "--port", "0", "--control-port", "0"});
  const uint16_t port = sim.PortAfter("listening on");
  const uint16_t control = sim.PortAfter("commands on");
  ASSERT_NE(port, 0);
  ASSERT_NE(control, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(sim.Running()) << "ended with its standard input";

  linksim::SimRecord command;
  command.type = 1;
  command.sequenceId = 7;
  command.code = 1011;
  const int a = Dial(port), b = Dial(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  for (int fd : {a, b}) ASSERT_TRUE(SendAll(fd, Bytes(linksim::EncodePacket({command}))));
  for (int fd : {a, b}) {
    const auto records = ReadRecords(fd, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, 2);
    EXPECT_EQ(records[0].sequenceId, 7);
  }

  // A response from a client is printed and never answered.
  linksim::SimRecord response = linksim::MakeResponse(command, 0);
  ASSERT_TRUE(SendAll(b, Bytes(linksim::EncodePacket({response}))));
  EXPECT_NE(sim.WaitForLine("response 1011 seq 7 result 0"), "");
  EXPECT_TRUE(Quiet(b, 300));

  // An event pushed by hand through the control port reaches the newest connection.
  const int c = Dial(control);
  ASSERT_TRUE(SendAll(c, "event 5001 101 1:int:7 2:text:hello\n"));
  std::string reply;
  EXPECT_TRUE(ReadUntil(c, "\n\n", &reply));
  EXPECT_EQ(reply, "ok\n\n");
  const auto events = ReadRecords(b, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, 3);
  EXPECT_EQ(events[0].code, 5001);
  EXPECT_EQ(events[0].location, 101);
  ASSERT_EQ(events[0].params.size(), 2u);
  EXPECT_EQ(events[0].params[0].AsInt(), 7);
  ASSERT_TRUE(SendAll(c, "event x\n"));
  EXPECT_TRUE(ReadUntil(c, "\n\n", &reply));
  EXPECT_EQ(reply.rfind("error", 0), 0u) << reply;

  // Connections that come and go leave nothing behind: each one's thread (with its 8 MB stack)
  // is joined as it ends. Each ends on the client's side and then on the simulator's before the
  // next one comes: after the last every one has been accepted and ended, and only the joins of
  // their threads may still be under way.
  const long before = sim.Status("VmSize");
  const long threads = sim.Status("Threads");
  for (int i = 0; i < 100; ++i) {
    const int fd = Dial(port);
    ASSERT_GE(fd, 0) << i;
    ::shutdown(fd, SHUT_WR);
    const bool ended = ReadsToEnd(fd);
    ::close(fd);
    ASSERT_TRUE(ended) << "the simulator did not end connection " << i;
  }
  const auto joined = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (sim.Status("Threads") > threads && std::chrono::steady_clock::now() < joined)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_LE(sim.Status("Threads"), threads) << "threads left of 100 closed connections";
  EXPECT_LT(sim.Status("VmSize") - before, 256 * 1024) << "kB of address space kept by 100 connections";
  for (int fd : {a, b, c}) ::close(fd);
  EXPECT_EQ(sim.Stop(), 0);
}

// Events pushed through the control port to a link client that never reads wait in that
// connection's own queue: the control port answers every command meanwhile, the other link client
// is answered and, once the one that never reads is cut for falling too far behind, gets the
// events; SIGTERM ends the program.
TEST(Standins, LinkSimulatorServesOthersBesideALinkClientThatNeverReads) {
  Standin sim({LINKSIM, "--port", "0", "--control-port", "0"});
  const uint16_t port = sim.PortAfter("listening on");
  const uint16_t control = sim.PortAfter("commands on");
  ASSERT_NE(port, 0);
  ASSERT_NE(control, 0);
  auto ask = [](int fd, int32_t seq) {
    linksim::SimRecord command;
    command.type = 1;
    command.sequenceId = seq;
    command.code = 1011;
    return SendAll(fd, Bytes(linksim::EncodePacket({command})));
  };
  // Pushes go to the newest connection: the one that never reads comes second.
  const int keeper = Dial(port);
  ASSERT_GE(keeper, 0);
  ASSERT_TRUE(ask(keeper, 8));
  ASSERT_NE(sim.WaitForLine("command 1011 seq 8"), "");
  const int silent = Dial(port, 4096);
  ASSERT_GE(silent, 0);
  ASSERT_TRUE(ask(silent, 9));
  ASSERT_NE(sim.WaitForLine("command 1011 seq 9"), "");

  // Events of up to 60000 bytes until the push that finds the one that never reads too far behind:
  // more than the sockets between and the connection's queue hold together.
  const int ctl = Dial(control);
  ASSERT_GE(ctl, 0);
  const std::string commands[] = {"rtm-tcp 1 101 60000\n",
                                  "event 5001 101 1:text:" + std::string(3900, 'e') + "\n"};
  std::string reply;
  int answered = 0;
  for (; answered < 400; ++answered) {
    if (!SendAll(ctl, commands[answered % 2]) || !ReadUntil(ctl, "\n\n", &reply)) break;
    if (reply.find("no connection") != std::string::npos) break;
  }
  EXPECT_NE(reply.find("no connection"), std::string::npos)
      << answered << " commands answered, the last with " << reply.substr(0, 40);

  // The newest connection still open is now the keeper: it gets the next event and its answers.
  ASSERT_TRUE(ask(keeper, 10));
  ASSERT_TRUE(SendAll(ctl, "event 5001 999\n"));
  EXPECT_TRUE(ReadUntil(ctl, "\n\n", &reply));
  EXPECT_EQ(reply, "ok\n\n");
  const auto records = ReadRecords(keeper, 3);
  std::set<std::pair<int32_t, int32_t>> kinds;  // type and sequence number or location
  for (const auto& r : records) kinds.insert({r.type, r.type == 3 ? r.location : r.sequenceId});
  EXPECT_EQ(kinds, (std::set<std::pair<int32_t, int32_t>>{{2, 8}, {2, 10}, {3, 999}}));
  EXPECT_EQ(sim.Stop(), 0) << "SIGTERM did not end it";
  for (int fd : {keeper, silent, ctl}) ::close(fd);
}

// A control client that sends commands and never reads the replies is dropped once they pile up,
// while another control client is answered; a line over 4096 bytes ends its connection unanswered;
// and SIGTERM still ends the program.
class ControlPort : public ::testing::TestWithParam<const char*> {};

TEST_P(ControlPort, ServesOthersBesideAClientThatNeverReads) {
  Standin s({GetParam(), "--port", "0", "--control-port", "0"});
  const uint16_t control = s.PortAfter("commands on");
  ASSERT_NE(control, 0);
  const int reader = Dial(control), silent = Dial(control), overlong = Dial(control);
  ASSERT_GE(reader, 0);
  ASSERT_GE(silent, 0);
  ASSERT_GE(overlong, 0);
  // Each an unknown command of 4000 bytes, which its reply repeats.
  EXPECT_LT(Flood(silent, std::string(4000, 'x') + "\n", 64u << 20), 64u << 20);
  std::string reply;
  ASSERT_TRUE(SendAll(reader, "\n"));
  EXPECT_TRUE(ReadUntil(reader, "\n\n", &reply)) << "no answer beside the client that never reads";
  EXPECT_TRUE(ReadsToEnd(silent)) << "the client that never reads was kept";
  // The port reads 4096 bytes at a time, so this line's end comes in a later read.
  ASSERT_TRUE(SendAll(overlong, std::string(5000, 'y') + "\n"));
  EXPECT_FALSE(ReadUntil(overlong, "\n\n", &reply));
  EXPECT_TRUE(reply.empty()) << "a line over the bound was answered: " << reply.substr(0, 40);
  ASSERT_TRUE(SendAll(reader, "\n"));
  EXPECT_TRUE(ReadUntil(reader, "\n\n"));
  EXPECT_EQ(s.Stop(), 0) << "SIGTERM did not end it";
  for (int fd : {reader, silent, overlong}) ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(Standins, ControlPort, ::testing::Values(CCSERVER, ACDSERVER, LINKSIM, RECCLIENT),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name = fs::path(info.param).filename().string();
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

TEST(Standins, EachAnswersHelpWithItsUsage) {
  for (const char* program : {VMSERVER, CCSERVER, LINKSIM}) {
    Standin s({program, "--help"});
    EXPECT_NE(s.WaitForLine("usage:"), "") << program;
    EXPECT_EQ(s.Stop(), 0) << program;
  }
}
