// The main program of the two recording stand-ins.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "program.h"
#include "recording_peers.h"
#include "standin.h"

namespace acdpeers {

// Maps the STYLE names in the help text to ReplyStyle values. An unknown name gives an empty
// optional, which both --reply and the reply command treat as a rejection.
inline std::optional<ReplyStyle> StyleNamed(const std::string& name) {
  if (name == "exact") return ReplyStyle::kExact;
  if (name == "short") return ReplyStyle::kShort;
  if (name == "double") return ReplyStyle::kDouble;
  if (name == "split") return ReplyStyle::kSplit;
  if (name == "wrong") return ReplyStyle::kWrongPrefix;
  if (name == "none") return ReplyStyle::kNone;
  return std::nullopt;
}

// `usage` describes the program; the common options and commands follow it.
template <class Peer>
int RunRecordingProgram(int argc, char** argv, const std::string& name, const std::string& usage) {
  standin::BlockStopSignals();
  typename Peer::Options options;
  ProgramOptions program;
  // The style is used unless --reply names another.
  ReplyStyle style = ReplyStyle::kExact;
  const std::string help =
      usage +
      "STYLE: exact, short (one byte short), double (two replies in one write), split (one\n"
      "reply in two pieces 20 ms apart), wrong (another prefix), none.\n"
      "Commands: reply STYLE, quit. A client line longer than 1 MiB is dropped; the newest\n"
      "4096 lines are kept; at most 64 clients at once.\n";
  // Prints the problem followed by the full help, and returns 2 as the usage-error exit code.
  auto fail = [&](const std::string& problem) {
    std::fprintf(stderr, "%s: %s\n%s", name.c_str(), problem.c_str(), help.c_str());
    return 2;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string problem;
    std::optional<ReplyStyle> s;
    if (arg == "--help" || arg == "-h") {
      std::fputs(help.c_str(), stdout);
      std::fputs(kProgramOptionsUsage, stdout);
      return 0;
    }
    // Program options are checked first, as in acdserver. The other options consume their value
    // only when it parses, and --reply sets `s` inside the condition.
    if (ProgramOption(argc, argv, &i, &program, &problem)) {
      if (!problem.empty()) return fail(problem);
    } else if (arg == "--port" && i + 1 < argc && ParsePort(argv[i + 1], &options.port)) {
      ++i;
    } else if (arg == "--bind" && i + 1 < argc) {
      options.bind = argv[++i];
    } else if (arg == "--reply" && i + 1 < argc && (s = StyleNamed(argv[i + 1]))) {
      style = *s;
      ++i;
    } else {
      return fail("unknown option or value: " + arg);
    }
  }
  LoopThread thread;
  std::unique_ptr<Peer> peer;
  int32_t error = 0;
  thread.Call([&] {
    peer = std::make_unique<Peer>(options);
    peer->log = standin::Say;
    // The reply style is set before Start, so the first client already gets it.
    peer->SetReply(style);
    if (!peer->Start(&error)) peer.reset();
  });
  if (!peer) {
    std::fprintf(stderr, "%s: cannot listen on %s:%u (%d)\n", name.c_str(), options.bind.c_str(),
                 options.port, error);
    return 1;
  }
  standin::Say(name + ": listening on " + options.bind + ":" + std::to_string(peer->Port()));
  return ServeCommands(
      thread, program,
      [&](const std::string& line) -> std::string {
        // Only "reply " with exactly one blank is taken, so "reply  short" fails: the remainder "
        // short" names no style. Every other line is reported as an unknown command.
        const std::optional<ReplyStyle> s =
            line.rfind("reply ", 0) == 0 ? StyleNamed(line.substr(6)) : std::nullopt;
        if (!s) return "unknown command: " + line;
        peer->SetReply(*s);
        return "ok";
      },
      [&] { peer.reset(); });
}

}  // namespace acdpeers
