// acdserver: the ACD server stand-in, by hand. Listens on 127.0.0.1:8080 unless told otherwise,
// prints every line it takes ("<- ") and sends ("-> "), answers requests by its rules and runs
// until SIGINT/SIGTERM or "quit". Commands on standard input:
//   push LINE                 send one server line (typed in UTF-8, sent in GBK)
//   join LINE|LINE|...        several lines in one write
//   split N[,N...] LINE       one line cut at those byte offsets, the pieces 20 ms apart
//   result CODE CHAR|none     answer to 0007, 0005, 0006 or 00091
//   park|unpark|return N|none the number answering 0030, 0031, 0032
//   conf CODE|none            the code answering 0061
//   groups E|E|...            entries of the group list; agents GROUP E|E|...; nodes F;C;ID|...
//   dtmf DIGITS               digits answering 00160
//   keepalive MS              9999 every MS (0: silence)
//   answer on|off             answer connects, or leave them unanswered
//   mute on|off               answer requests, or not
//   close                     close the client's connection
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "acd_server.h"
#include "platform/win/int_text.h"
#include "program.h"

namespace {

constexpr char kUsage[] =
    "usage: acdserver [--port N] [--bind ADDRESS] [--keepalive MS] [--mute] [--no-answer] [--help]";

std::vector<std::string> SplitBars(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, '|')) out.push_back(item);
  return out;
}

std::optional<std::string> NumberOrNone(const std::string& text) {
  if (text == "none") return std::nullopt;
  return text;
}

uint32_t Millis(const std::string& text) {
  return static_cast<uint32_t>(std::max(0, platform::win::ParseInt32Saturating(text)));
}

void Command(acdpeers::AcdServer& server, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::string rest;
  std::getline(in >> std::ws, rest);
  std::istringstream args(rest);
  std::string a;
  std::string b;
  args >> a >> b;
  if (cmd == "push") {
    if (!server.Push(rest)) acdpeers::Print("no client");
  } else if (cmd == "join") {
    if (!server.PushJoined(SplitBars(rest))) acdpeers::Print("no client");
  } else if (cmd == "split") {
    std::vector<size_t> cuts;
    std::istringstream at(a);
    for (std::string n; std::getline(at, n, ',');)
      cuts.push_back(static_cast<size_t>(std::max(0, platform::win::ParseInt32Saturating(n))));
    server.PushSplit(rest.substr(std::min(rest.size(), a.size() + 1)), cuts);
  } else if (cmd == "result") {
    server.SetCallResult(a, NumberOrNone(b));
  } else if (cmd == "park") {
    server.SetParkResult(NumberOrNone(a));
  } else if (cmd == "unpark") {
    server.SetUnparkResult(NumberOrNone(a));
  } else if (cmd == "return") {
    server.SetReturnResult(NumberOrNone(a));
  } else if (cmd == "conf") {
    server.SetConferenceResult(NumberOrNone(a));
  } else if (cmd == "groups") {
    server.SetGroups(SplitBars(rest));
  } else if (cmd == "agents") {
    server.SetAgents(platform::win::ParseInt32Saturating(a), SplitBars(b));
  } else if (cmd == "nodes") {
    server.SetIvrNodes(SplitBars(rest));
  } else if (cmd == "dtmf") {
    server.SetDtmf(a);
  } else if (cmd == "keepalive") {
    server.SetKeepAlive(Millis(a));
  } else if (cmd == "answer") {
    server.SetAnswerConnects(a != "off");
  } else if (cmd == "mute") {
    server.SetMute(a != "off");
  } else if (cmd == "close") {
    server.Close();
  } else {
    acdpeers::Print("unknown command: " + cmd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  acdpeers::AcdServer::Options options;
  uint32_t keepAlive = 5000;
  bool mute = false;
  bool noAnswer = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage << "\nCommands on standard input: push, join, split, result, park, unpark, return, "
                             "conf, groups, agents, nodes, dtmf, keepalive, answer, mute, close, quit.\n";
      return 0;
    }
    if (arg == "--port" && i + 1 < argc && acdpeers::ParsePort(argv[i + 1], &options.port)) {
      ++i;
    } else if (arg == "--bind" && i + 1 < argc) {
      options.bind = argv[++i];
    } else if (arg == "--keepalive" && i + 1 < argc) {
      keepAlive = Millis(argv[++i]);
    } else if (arg == "--mute") {
      mute = true;
    } else if (arg == "--no-answer") {
      noAnswer = true;
    } else {
      std::cerr << kUsage << "\n";
      return 2;
    }
  }
  platform::ui::MessageLoop loop;
  acdpeers::AcdServer server(options);
  server.log = acdpeers::Print;
  int32_t error = 0;
  if (!server.Start(&error)) {
    std::cerr << "acdserver: cannot listen on " << options.bind << ":" << options.port << " (" << error << ")\n";
    return 1;
  }
  server.SetKeepAlive(keepAlive);
  server.SetMute(mute);
  if (noAnswer) server.SetAnswerConnects(false);
  acdpeers::Print("listening on " + options.bind + ":" + std::to_string(server.Port()));
  return acdpeers::RunUntilSignal(loop, [&server](const std::string& line) { Command(server, line); });
}
