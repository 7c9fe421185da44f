// vmserver: the voice-mail server stand-in, by hand.
//
//   vmserver [--port N] [--bind ADDR] [--root DIR] [--version N] [--crlf] [--split]
//            [--no-disconnect] [--silent] [--list-delay MS] [--chunk N] [--chunk-delay MS]
//            [--size-fault oversize|nonnumeric|short] [--long-fields N] [--long-line N]
//            [--path-answer path|other|none]
//
// Lines typed on standard input go to the connected client as server lines ("POSTOFFICE=C",
// "MAILBOXLOCK=1", "UPDATEDATA=1 EXT=101", "DISCONNECT=1"); "!drop" closes the connection without
// a DISCONNECT line. Client lines are printed as they arrive.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "vm_server.h"

int main(int argc, char** argv) {
  vmserver::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "vmserver: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    auto number = [&]() { return static_cast<uint32_t>(std::strtoul(next().c_str(), nullptr, 10)); };
    if (a == "--port")
      o.port = static_cast<uint16_t>(number());
    else if (a == "--bind")
      o.bindAddress = next();
    else if (a == "--root")
      o.root = next();
    else if (a == "--version")
      o.greetingVersion = static_cast<int>(number());
    else if (a == "--crlf")
      o.crlf = true;
    else if (a == "--split")
      o.splitWrites = true;
    else if (a == "--no-disconnect")
      o.closeWithoutDisconnect = true;
    else if (a == "--silent")
      o.silent = true;
    else if (a == "--list-delay")
      o.listDelayMs = number();
    else if (a == "--chunk")
      o.chunkSize = number();
    else if (a == "--chunk-delay")
      o.chunkDelayMs = number();
    else if (a == "--long-fields")
      o.longFields = number();
    else if (a == "--long-line")
      o.longLineBytes = number();
    else if (a == "--size-fault") {
      const std::string f = next();
      o.sizeFault = f == "oversize"     ? vmserver::SizeFault::kOversize
                    : f == "nonnumeric" ? vmserver::SizeFault::kNonNumeric
                    : f == "short"      ? vmserver::SizeFault::kShort
                                        : vmserver::SizeFault::kNone;
    } else if (a == "--path-answer") {
      const std::string f = next();
      o.pathAnswer = f == "other"  ? vmserver::PathAnswer::kOtherValue
                     : f == "none" ? vmserver::PathAnswer::kNone
                                   : vmserver::PathAnswer::kPath;
    } else {
      std::fprintf(stderr, "vmserver: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  vmserver::Server server(o);
  if (!server.Start()) {
    std::fprintf(stderr, "vmserver: cannot listen on %s:%u\n", o.bindAddress.c_str(), o.port);
    return 1;
  }
  std::printf("vmserver: listening on %s:%u, mailboxes in %s\n", o.bindAddress.c_str(), server.Port(),
              o.root.c_str());
  std::fflush(stdout);
  std::thread printer([&] {
    size_t shown = 0;
    for (;;) {
      const int at = server.WaitForLine("", shown, 200);
      if (at < 0) continue;
      for (auto lines = server.Lines(); shown < lines.size(); ++shown)
        std::printf("< %s\n", lines[shown].c_str());
      std::fflush(stdout);
    }
  });
  printer.detach();
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "!drop")
      server.DropClient();
    else if (!line.empty())
      server.SendLine(line);
  }
  server.Stop();
  return 0;
}
