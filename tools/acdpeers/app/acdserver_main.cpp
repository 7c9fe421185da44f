// acdserver: the ACD server stand-in as a program a user runs (see kUsage).
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "acd_server.h"
#include "platform/win/int_text.h"
#include "program.h"
#include "standin.h"

namespace {

// Printed by --help, followed by the common program options, and after every option error by
// Usage.
constexpr char kUsage[] =
    "usage: acdserver [--port N] [--bind ADDRESS] [--keepalive MS] [--mute] [--no-answer]\n"
    "                 [--stdin] [--control-port N] [--help]\n"
    "Serves one agent control at a time on ADDRESS:N (default 127.0.0.1:8080; a new connection\n"
    "replaces the old), prints every line it takes (<-) and sends (->), answers requests by its\n"
    "rules and sends 9999 every MS milliseconds (default 5000; 0: never). --mute answers nothing,\n"
    "--no-answer leaves connects unanswered. Lines are typed in UTF-8 and travel in GBK.\n"
    "Commands:\n"
    "  push LINE                    send one server line\n"
    "  join LINE|LINE|...           several lines in one write\n"
    "  split N[,N...] LINE          one line cut at those byte offsets, the pieces 20 ms apart\n"
    "  result CODE CHAR|none        the answer to 0007, 0005, 0006 or 00091\n"
    "  park|unpark|return N|none    the number answering 0030, 0031, 0032\n"
    "  conf CODE|none               the code answering 0061\n"
    "  groups E|E|...               the group list; agents GROUP E|E|...; nodes F;C;ID|...\n"
    "  dtmf DIGITS|none             the digits answering 00160\n"
    "  keepalive MS                 9999 every MS (0: silence)\n"
    "  answer on|off                answer connects, or leave them unanswered\n"
    "  mute on|off                  answer requests, or not\n"
    "  close                        close the client's connection\n"
    "  quit\n"
    "A command with an argument it does not take is answered \"error: \" and its usage, and changes\n"
    "nothing.\n"
    "A client line longer than 1 MiB is dropped; the newest 4096 lines are kept.\n";

// Cuts `text` at each '|'. getline keeps empty items between two bars but yields none after a
// trailing bar, so "a||b|" gives a, "", b, and an empty text gives an empty list.
std::vector<std::string> SplitBars(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, '|')) out.push_back(item);
  return out;
}

// "none" becomes an empty optional, which the server stores as "leave this request unanswered".
// Any other text is passed on as it stands, unchecked.
std::optional<std::string> NumberOrNone(const std::string& text) {
  if (text == "none") return std::nullopt;
  return text;
}

std::string Error(const std::string& usage) { return "error: " + usage; }

// One command: "ok", what stands in its way ("no client"), or "error: " and the command's usage
// for an argument it does not take, which then changes nothing.
std::string Command(acdpeers::AcdServer& server, const std::string& line) {
  // The first word picks the command. `rest` is everything after it with leading blanks removed,
  // and it is kept whole for commands whose argument is a line of its own (push, join, groups,
  // nodes). `args` is standin::Words of it, for the commands that take separate arguments.
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::string rest;
  std::getline(in >> std::ws, rest);
  const std::vector<std::string> args = standin::Words(rest);
  // Scratch outputs shared by the parsing branches below; each branch sets them before reading
  // them.
  bool on = false;
  uint32_t ms = 0;
  if (cmd == "push") {
    // "no client" is reported whenever Push returns false, i.e. when the server's send did not go
    // through.
    if (!server.Push(rest)) return "no client";
  } else if (cmd == "join") {
    if (!server.PushJoined(SplitBars(rest))) return "no client";
  } else if (cmd == "split") {
    // The offsets: numbers between commas, none left out.
    bool right = args.size() >= 2 && args[0].back() != ',';
    std::vector<size_t> cuts;
    // getline yields no item after a trailing comma, which is why the check above refuses "3,".
    // When `right` is already false, `at` is empty and the loop does not run.
    std::istringstream at(right ? args[0] : std::string());
    for (std::string n; right && std::getline(at, n, ',');) {
      // A bad offset still pushes a value, but the error return below then discards `cuts` unused.
      right = standin::NonNegative(n, &ms);
      cuts.push_back(ms);
    }
    if (!right) return Error("split N[,N...] LINE");
    // PushSplit returns nothing, so the missing client is checked here before any piece is sent.
    if (server.Current() == 0) return "no client";
    // The line starts one character after the offsets: with rest "3,7 0001abc", args[0] is "3,7"
    // and the line is "0001abc". Any further blanks after the offsets stay part of the line.
    server.PushSplit(rest.substr(args[0].size() + 1), cuts);
  } else if (cmd == "result") {
    // The same four codes that the server seeds with a result of "0" when it is built.
    const bool known =
        !args.empty() && (args[0] == "0007" || args[0] == "0005" || args[0] == "0006" || args[0] == "00091");
    if (!known || args.size() != 2) return Error("result 0007|0005|0006|00091 CHAR|none");
    server.SetCallResult(args[0], NumberOrNone(args[1]));
  } else if (cmd == "park" || cmd == "unpark" || cmd == "return" || cmd == "conf") {
    // Each of these takes exactly one argument; only the usage text differs, CODE for conf and N
    // for the others.
    if (args.size() != 1) return Error(cmd + (cmd == "conf" ? " CODE|none" : " N|none"));
    if (cmd == "park") server.SetParkResult(NumberOrNone(args[0]));
    if (cmd == "unpark") server.SetUnparkResult(NumberOrNone(args[0]));
    if (cmd == "return") server.SetReturnResult(NumberOrNone(args[0]));
    if (cmd == "conf") server.SetConferenceResult(NumberOrNone(args[0]));
  } else if (cmd == "groups") {
    server.SetGroups(SplitBars(rest));
  } else if (cmd == "agents") {
    int32_t group = 0;
    // The group must parse fully as a 32-bit number. The server later finds it again by parsing
    // the request's payload the same way, with saturation.
    if (args.empty() || platform::win::ParseInt32(args[0], group) != platform::win::IntParse::kOk)
      return Error("agents GROUP E|E|...");
    // With rest "3  a|b", this cuts off "3" and the erase drops the blanks, leaving "a|b" for the
    // agent entries.
    std::string entries = rest.substr(args[0].size());
    entries.erase(0, entries.find_first_not_of(" \t"));
    server.SetAgents(group, SplitBars(entries));
  } else if (cmd == "nodes") {
    server.SetIvrNodes(SplitBars(rest));
  } else if (cmd == "dtmf") {
    if (args.size() != 1) return Error("dtmf DIGITS|none");
    // "none" is stored as an empty string, which the server takes as "no answer to 00160".
    server.SetDtmf(args[0] == "none" ? std::string() : args[0]);
  } else if (cmd == "keepalive") {
    // 0 is accepted and stops the keep-alive timer.
    if (args.size() != 1 || !standin::NonNegative(args[0], &ms)) return Error("keepalive MS");
    server.SetKeepAlive(ms);
  } else if (cmd == "answer") {
    if (args.size() != 1 || !standin::OnOff(args[0], &on)) return Error("answer on|off");
    server.SetAnswerConnects(on);
  } else if (cmd == "mute") {
    if (args.size() != 1 || !standin::OnOff(args[0], &on)) return Error("mute on|off");
    server.SetMute(on);
  } else if (cmd == "close") {
    if (!args.empty()) return Error("close");
    server.Close();
  } else {
    // Unknown commands get no usage text, unlike a known command with a wrong argument.
    return "unknown command: " + cmd;
  }
  return "ok";
}

// Exit code 2 marks a usage error, apart from 1 for a failed listen.
int Usage(const std::string& problem) {
  std::fprintf(stderr, "acdserver: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  standin::BlockStopSignals();
  acdpeers::AcdServer::Options options;
  acdpeers::ProgramOptions program;
  uint32_t keepAlive = 5000;
  bool mute = false;
  bool noAnswer = false;
  // ProgramOption is tried first and may move `i` past the values it consumes. An option with a
  // value is consumed only when the value parses; otherwise it falls through to the error, so
  // "--port x" is reported as "unknown option or value: --port".
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string problem;
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(acdpeers::kProgramOptionsUsage, stdout);
      return 0;
    }
    if (acdpeers::ProgramOption(argc, argv, &i, &program, &problem)) {
      if (!problem.empty()) return Usage(problem);
    } else if (arg == "--port" && i + 1 < argc && acdpeers::ParsePort(argv[i + 1], &options.port)) {
      ++i;
    } else if (arg == "--bind" && i + 1 < argc) {
      options.bind = argv[++i];
    } else if (arg == "--keepalive" && i + 1 < argc && standin::NonNegative(argv[i + 1], &keepAlive)) {
      ++i;
    } else if (arg == "--mute") {
      mute = true;
    } else if (arg == "--no-answer") {
      noAnswer = true;
    } else {
      return Usage("unknown option or value: " + arg);
    }
  }
  acdpeers::LoopThread thread;
  std::unique_ptr<acdpeers::AcdServer> server;
  int32_t error = 0;
  // The server is built, started and configured on the loop thread, then read back here.
  // SetKeepAlive and SetAnswerConnects look up MessageLoop::Current, so they have to run on that
  // thread.
  thread.Call([&] {
    server = std::make_unique<acdpeers::AcdServer>(options);
    server->log = standin::Say;
    // A failed Start leaves `server` null, which is the failure signal below; `error` carries the
    // reason.
    if (!server->Start(&error)) {
      server.reset();
      return;
    }
    server->SetKeepAlive(keepAlive);
    server->SetMute(mute);
    // Connects are answered by default, so the setting is changed only for --no-answer.
    if (noAnswer) server->SetAnswerConnects(false);
  });
  if (!server) {
    std::fprintf(stderr, "acdserver: cannot listen on %s:%u (%d)\n", options.bind.c_str(), options.port,
                 error);
    return 1;
  }
  standin::Say("acdserver: listening on " + options.bind + ":" + std::to_string(server->Port()));
  // Each control line goes to Command; the last callback destroys the server.
  return acdpeers::ServeCommands(
      thread, program, [&](const std::string& line) { return Command(*server, line); },
      [&] { server.reset(); });
}
