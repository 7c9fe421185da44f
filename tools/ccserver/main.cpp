// ccserver: the simulated call-centre server, as a program a user runs (see kUsage).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "call_centre.h"
#include "monitor_centre.h"
#include "ccserver.h"
#include "platform/win/codepage.h"
#include "platform/win/int_text.h"
#include "standin.h"

namespace {

// Printed to standard output by --help and, after any option problem, to standard error by Usage.
// The commands and options it lists are the ones Command and main accept, so a change to either
// should be matched here.
const char kUsage[] =
    "usage: ccserver [--port N] [--bind ADDRESS] [--files FOLDER] [--read-chunk BYTES] [--stdin]\n"
    "                [--control-port N]\n"
    "Listens on ADDRESS:N (default 127.0.0.1 and a free port, which it prints) until SIGINT, SIGTERM\n"
    "or SIGHUP, serving several clients at once, and prints frames and messages (passwords\n"
    "masked). The link requests are answered from a small call centre (extensions 8001-8003,\n"
    "queues 100 and 200, meeting room 1, trunk and IVR channels 1 and 2) and a cookie store; files\n"
    "are written to and read from FOLDER by bare name (no FOLDER: file requests are refused), at\n"
    "most BYTES (default 102400) a read. Monitor logins (\"MonitorConnectServer\") get a snapshot of\n"
    "trunk channels 1-2, extension channels 11-13 and queue 100; the monitor's commands are\n"
    "recorded. It takes these commands on standard input when that is a terminal (or with\n"
    "--stdin), and on the control port 127.0.0.1:N given with --control-port (0 picks a free one).\n"
    "Each command is answered with its reply (\"ok\" when it has no other) and, on the control\n"
    "port, an empty line; a command or argument it does not take is answered \"error: ...\"\n"
    "and changes nothing:\n"
    "  push <MessageName> [name=value ...]   send a message (an event) to the current session\n"
    "  before <Request> <MessageName> [name=value ...]\n"
    "                                        send that message just before the next Return to Request\n"
    "  result <MessageName> [text]           \"Result\" of the Returns to that request (none: the model's)\n"
    "  update <file> <text>                  refuse connects with <text> and the file as an update\n"
    "  update off                            accept connects again\n"
    "  withhold <MessageName> on|off         answer that request or not (withheld: not carried out)\n"
    "  lose <MessageName> [COUNT]            carry out the next COUNT (1) of that request and lose\n"
    "                                        their Returns (0: lose none)\n"
    "  twice <MessageName> [COUNT]           send the Returns to the next COUNT (1) of that request\n"
    "                                        twice (0: none)\n"
    "  disk <BYTES>|off                      the files in FOLDER hold at most BYTES in all, as on a\n"
    "                                        full disk: a write stores what fits and fails\n"
    "  acks normal|withhold|wrong|double|delay <ms>\n"
    "  keepalive on|off                      answer keep-alive probes or not\n"
    "  close | cut | oversize | negative | short\n"
    "  quit\n"
    "Typed texts are UTF-8; they travel in the ANSI code page (GBK).\n"
    "A client frame longer than 1 MiB cuts its connection, and so does leaving more than 4 MiB of\n"
    "the server's frames unread; at most 64 connections at once.\n";

// Returns 2, which main passes on as the exit code for any bad option; a listen or command-input
// failure exits 1 instead. An empty problem prints only the usage text.
int Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "ccserver: %s\n", problem.c_str());
  std::fputs(kUsage, stderr);
  return 2;
}

// Typed text (UTF-8) as it travels (the ANSI code page).
std::string Wire(const std::string& typed) { return platform::win::Utf8ToAnsi(typed); }

// The name=value words left in `in`; false (with the word in *bad) when one is not name=value.
bool Fields(std::istringstream& in, std::vector<std::pair<std::string, std::string>>* fields, std::string* bad) {
  // Words are split on whitespace, so a value cannot contain a space: in "push Ev Text=a b" the
  // word "b" has no '=' and the whole command is refused with bad = "b".
  std::string field;
  while (in >> field) {
    const size_t eq = field.find('=');
    // eq == 0 refuses "=x", which has an empty name; "Name=" is taken, with an empty value.
    if (eq == std::string::npos || eq == 0) {
      *bad = field;
      return false;
    }
    // Only the value is converted to the ANSI code page; the name stays as typed. On a refusal,
    // the pairs added so far stay in *fields, but every caller returns an error without using
    // them.
    fields->emplace_back(field.substr(0, eq), Wire(field.substr(eq + 1)));
  }
  return true;
}

// The "error: " prefix is the contract given in kUsage: a reply starting with it means the command
// changed nothing.
std::string Error(const std::string& text) { return "error: " + text; }

// One command: its reply, "ok" when it has nothing else to say, or a line starting "error:" for a
// command or argument it does not take (which then changes nothing).
std::string Command(ccserver::Server& server, ccserver::CallCentre& centre, const std::string& line) {
  // The line is read word by word. Commands that take free text ("result", "update") read the rest
  // of the line with getline instead.
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  // A blank or all-whitespace line is answered "ok" and does nothing.
  if (cmd.empty()) return "ok";
  // `auto` makes a copy. Only "acks" and "keepalive" change it and write it back with SetOptions,
  // so the other commands leave the server's options as they were.
  auto options = server.Options();
  std::vector<std::pair<std::string, std::string>> fields;
  std::string bad;
  if (cmd == "quit") {
    // The reply is still "ok"; main's wait for a stop signal is what ends the program.
    standin::RequestStop();
  } else if (cmd == "push") {
    std::string name;
    in >> name;
    // Both checks run before PushEvent, so a refused push sends nothing.
    if (name.empty()) return Error("push <MessageName> [name=value ...]");
    if (!Fields(in, &fields, &bad)) return Error("not name=value: " + bad);
    const int32_t id = server.PushEvent(name, fields);
    // A negative id means no client session is open to receive the event.
    return id < 0 ? "no session" : "pushed as " + std::to_string(id);
  } else if (cmd == "before") {
    std::string request, name;
    in >> request >> name;
    // The request word is read first, so a single word leaves only `name` empty; this one test
    // therefore covers both a missing request and a missing message name.
    if (name.empty()) return Error("before <Request> <MessageName> [name=value ...]");
    if (!Fields(in, &fields, &bad)) return Error("not name=value: " + bad);
    // MessageName is set first, then the typed fields, all in a single message queued for the next
    // Return to `request`.
    ccserver::Message m;
    m.SetValue("MessageName", name);
    for (const auto& [n, v] : fields) m.SetValue(n, v);
    server.SendBefore(request, {m});
  } else if (cmd == "result") {
    std::string name, text;
    in >> name;
    if (name.empty()) return Error("result <MessageName> [text]");
    // After skipping whitespace, getline fails when nothing is left, which clears the override and
    // brings back the model's own Result. Otherwise the rest of the line, spaces included, becomes
    // the Result: "result X busy now" sets "busy now".
    if (!std::getline(in >> std::ws, text)) {
      server.ClearResult(name);
    } else {
      server.SetResult(name, Wire(text));
    }
  } else if (cmd == "update") {
    std::string file, text;
    in >> file;
    std::getline(in >> std::ws, text);
    // Only a bare "update off" clears the refusal. "update off some text" treats "off" as a file
    // name.
    if (file == "off" && text.empty()) {
      centre.SetConnectRefusal("");
      return "ok";
    }
    if (file.empty() || text.empty()) return Error("update <file> <text> | update off");
    // The file is read before anything is changed, so an unreadable file leaves the current
    // refusal in place.
    std::ifstream content(file, std::ios::binary);
    if (!content) return Error("cannot read " + file);
    // Clients get only the bare file name, never the typed path. The content is read whole, as
    // binary.
    centre.SetConnectRefusal(Wire(text), std::filesystem::path(file).filename().string(),
                             std::string(std::istreambuf_iterator<char>(content), {}));
  } else if (cmd == "withhold") {
    std::string name, word, extra;
    bool on = false;
    in >> name >> word >> extra;
    // `extra` must stay empty, so the command takes exactly two words.
    if (name.empty() || !standin::OnOff(word, &on) || !extra.empty()) {
      return Error("withhold <MessageName> on|off");
    }
    server.SetWithheld(name, on);
  } else if (cmd == "lose") {
    std::string name, count, extra;
    in >> name >> count >> extra;
    // When COUNT is left out, n stays 1. An explicit 0 is accepted and means "none".
    uint32_t n = 1;
    if (name.empty() || (!count.empty() && !standin::NonNegative(count, &n)) || !extra.empty()) {
      return Error("lose <MessageName> [COUNT]");
    }
    server.LoseReplies(name, n);
  } else if (cmd == "twice") {
    std::string name, count, extra;
    in >> name >> count >> extra;
    uint32_t n = 1;
    if (name.empty() || (!count.empty() && !standin::NonNegative(count, &n)) || !extra.empty()) {
      return Error("twice <MessageName> [COUNT]");
    }
    server.RepeatReplies(name, n);
  } else if (cmd == "disk") {
    std::string bytes, extra;
    in >> bytes >> extra;
    uint32_t n = 0;
    // "off" maps to kNoFilesLimit, and any other word must be a non-negative number; "disk 0"
    // makes every non-empty write fail.
    if ((bytes != "off" && !standin::NonNegative(bytes, &n)) || !extra.empty()) {
      return Error("disk <BYTES>|off");
    }
    centre.SetFilesLimit(bytes == "off" ? ccserver::CallCentre::kNoFilesLimit : n);
  } else if (cmd == "acks") {
    std::string mode, ms, extra;
    in >> mode >> ms >> extra;
    uint32_t delayMs = 0;
    // "delay" must have a millisecond value and every other mode must have none. "acks delay"
    // without a value, or "acks wrong 5", is refused.
    const bool known = mode == "normal" || mode == "withhold" || mode == "wrong" || mode == "double" || mode == "delay";
    const bool delayRight = mode == "delay" ? standin::NonNegative(ms, &delayMs) : ms.empty();
    if (!known || !delayRight || !extra.empty()) return Error("acks normal|withhold|wrong|double|delay <ms>");
    // Every ack option is set from this one mode, so a new mode clears the last one. "normal"
    // turns all of them off and sets the delay back to 0.
    options.WithholdAcks = mode == "withhold";
    options.WrongAckId = mode == "wrong";
    options.DoubleAck = mode == "double";
    options.AckDelayMs = delayMs;
    server.SetOptions(options);
  } else if (cmd == "keepalive") {
    std::string word, extra;
    bool on = false;
    in >> word >> extra;
    if (!standin::OnOff(word, &on) || !extra.empty()) return Error("keepalive on|off");
    options.AnswerKeepAlive = on;
    server.SetOptions(options);
  } else if (cmd == "close" || cmd == "cut" || cmd == "oversize" || cmd == "negative" || cmd == "short") {
    std::string extra;
    // A word after one of these commands refuses the whole command, so nothing is sent.
    if (in >> extra) return Error(cmd + " takes no argument");
    if (cmd == "close") {
      server.SendClose();
    } else if (cmd == "cut") {
      server.CutConnection();
    } else if (cmd == "oversize") {
      server.SendRaw(ccserver::Server::OversizeFrame());
    } else if (cmd == "negative") {
      server.SendRaw(ccserver::Server::NegativeLengthFrame());
    } else {
      server.SendRaw(ccserver::Server::ShortHeader());
    }
  } else {
    return Error("unknown command " + cmd);
  }
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  // Called first, before the TCP server and command inputs are started.
  standin::BlockStopSignals();
  int32_t port = 0;
  std::string bind = "127.0.0.1";
  standin::CommandOptions commands;
  std::string files;
  // Stays at the call centre's default unless --read-chunk is given.
  int32_t readChunk = static_cast<int32_t>(ccserver::CallCentre::kDefaultReadChunk);
  // An option that takes a value consumes the next argument with ++i. Such an option given last,
  // with no value, fails its `i + 1 < argc` test and falls through to the unknown-option error.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string problem;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (standin::TakeCommandOption(argc, argv, &i, &commands, &problem)) {
      if (!problem.empty()) return Usage(problem);
    } else if (a == "--port" && i + 1 < argc) {
      // The range check makes the cast to uint16_t below lossless. Port 0 is allowed and lets the
      // listener pick a free port.
      if (platform::win::ParseInt32(argv[++i], port) != platform::win::IntParse::kOk || port < 0 ||
          port > 65535) {
        return Usage(std::string("--port: not a port: ") + argv[i]);
      }
    } else if (a == "--bind" && i + 1 < argc) {
      bind = argv[++i];
    } else if (a == "--files" && i + 1 < argc) {
      files = argv[++i];
    } else if (a == "--read-chunk" && i + 1 < argc) {
      // A zero or negative chunk is refused here; SetReadChunk would also raise 0 to 1.
      if (platform::win::ParseInt32(argv[++i], readChunk) != platform::win::IntParse::kOk || readChunk < 1) {
        return Usage(std::string("--read-chunk: not a positive number: ") + argv[i]);
      }
    } else {
      return Usage("unknown option or missing value: " + a);
    }
  }
  // The logger, the call-centre model, the file settings and both sets of handlers are all put on
  // `server` before the TCP listener starts.
  ccserver::Server server;
  server.SetLogger(standin::Say);
  ccserver::CallCentre centre;
  centre.PutDemoModel();
  centre.SetFilesFolder(files);
  centre.SetReadChunk(static_cast<size_t>(readChunk));
  centre.Install(server);
  ccserver::MonitorCentre monitor;
  monitor.PutDemoModel();
  monitor.Install(server);
  ccserver::TcpServer tcp(server);
  // On failure, nothing else has been started, so the program exits 1 at once.
  if (!tcp.Start(static_cast<uint16_t>(port), bind)) {
    std::fprintf(stderr, "ccserver: cannot listen on %s:%d\n", bind.c_str(), port);
    return 1;
  }
  // Prints the real port, which is the only way to learn it when --port is 0.
  standin::Say("listening on " + bind + ":" + std::to_string(tcp.Port()));
  // The lambda holds references to `server` and `centre`. Both stay alive until main returns, and
  // `inputs` is stopped before then.
  standin::CommandInputs inputs([&server, &centre](const std::string& line) { return Command(server, centre, line); });
  // When the command inputs cannot start (for example, the control port cannot be opened), the
  // listener already running is stopped before exiting 1.
  if (!inputs.Start(commands)) {
    tcp.Stop();
    return 1;
  }
  standin::WaitForStopSignal();
  // Command inputs are stopped before the listener, so no command is taken after the TCP side is
  // gone.
  inputs.Stop();
  tcp.Stop();
  return 0;
}
