// The main program of the two recording stand-ins.
#pragma once

#include <iostream>
#include <optional>
#include <string>

#include "program.h"
#include "recording_peers.h"

namespace acdpeers {

inline std::optional<ReplyStyle> StyleNamed(const std::string& name) {
  if (name == "exact") return ReplyStyle::kExact;
  if (name == "short") return ReplyStyle::kShort;
  if (name == "double") return ReplyStyle::kDouble;
  if (name == "split") return ReplyStyle::kSplit;
  if (name == "wrong") return ReplyStyle::kWrongPrefix;
  if (name == "none") return ReplyStyle::kNone;
  return std::nullopt;
}

template <class Peer>
int RunRecordingProgram(int argc, char** argv, const std::string& name, const std::string& usage) {
  typename Peer::Options options;
  ReplyStyle style = ReplyStyle::kExact;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::cout << usage << "\nSTYLE: exact, short, double, split, wrong, none. Standard input: reply STYLE, quit.\n";
      return 0;
    }
    std::optional<ReplyStyle> s;
    if (arg == "--port" && i + 1 < argc && ParsePort(argv[i + 1], &options.port)) {
      ++i;
    } else if (arg == "--bind" && i + 1 < argc) {
      options.bind = argv[++i];
    } else if (arg == "--reply" && i + 1 < argc && (s = StyleNamed(argv[i + 1]))) {
      style = *s;
      ++i;
    } else {
      std::cerr << usage << "\n";
      return 2;
    }
  }
  platform::ui::MessageLoop loop;
  Peer peer(options);
  peer.log = Print;
  peer.SetReply(style);
  int32_t error = 0;
  if (!peer.Start(&error)) {
    std::cerr << name << ": cannot listen on " << options.bind << ":" << options.port << " (" << error << ")\n";
    return 1;
  }
  Print("listening on " + options.bind + ":" + std::to_string(peer.Port()));
  return RunUntilSignal(loop, [&peer](const std::string& line) {
    const std::optional<ReplyStyle> s = line.rfind("reply ", 0) == 0 ? StyleNamed(line.substr(6)) : std::nullopt;
    if (s) {
      peer.SetReply(*s);
    } else {
      Print("unknown command: " + line);
    }
  });
}

}  // namespace acdpeers
