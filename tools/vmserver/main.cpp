// vmserver: the voice-mail server stand-in, as a program a user runs (see kUsage).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/win/int_text.h"
#include "standin.h"
#include "vm_server.h"

namespace {

// The same text goes to stdout for --help and to stderr after a bad option; the limits it names
// are not enforced in this file.
const char kUsage[] =
    "usage: vmserver [--root DIR] [--port N] [--bind ADDR] [--stdin] [--version N] [--crlf] [--split]\n"
    "                [--no-disconnect] [--silent] [--list-delay MS] [--chunk N] [--chunk-delay MS]\n"
    "                [--size-fault oversize|nonnumeric|short] [--long-fields N] [--long-line N]\n"
    "                [--path-answer path|other|none] [--parts N] [--rate-last]\n"
    "Serves the mailboxes DIR/<extension>/ (default: the current folder) on ADDR:N (default\n"
    "127.0.0.1:10028; port 0 picks a free one) until SIGINT, SIGTERM or SIGHUP, to several clients at\n"
    "once. Client lines are printed as they arrive. When standard input is a terminal (or with\n"
    "--stdin), each line typed there goes to every client (POSTOFFICE=C, MAILBOXLOCK=1,\n"
    "UPDATEDATA=1 EXT=101, DISCONNECT=1); !drop closes the clients' connections without DISCONNECT.\n"
    "A typed line longer than 4096 bytes is dropped. A client line longer than 4096 bytes closes that\n"
    "client's connection, and so does leaving more than 4 MiB of typed lines unread; at most 64\n"
    "clients are served at once. The other options make the server misbehave for tests.\n";

// Prints the problem, if any, then the usage text, and returns 2 so main can hand it straight back
// as the exit status for a bad command line.
int Usage(const char* problem) {
  if (problem) std::fprintf(stderr, "vmserver: %s\n", problem);
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  standin::BlockStopSignals();
  vmserver::Options o;
  bool readStdin = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    std::string problem;
    // Returns the option's value and moves i past it; when the option is the last argument, it
    // sets problem and returns an empty string instead.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        problem = a + " needs a value";
        return {};
      }
      return argv[++i];
    };
    // Accepts only a signed 32-bit value from 0 to max, so "--port 70000" or "--port -1" set
    // "--port: not a number from 0 to 65535: ..."; the returned value is then unused, because the
    // loop returns Usage at once.
    auto number = [&](uint32_t max) -> uint32_t {
      const std::string v = next();
      int32_t n = 0;
      // Checking problem.empty() first keeps next()'s "needs a value" message, rather than
      // replacing it with a range message about an empty value.
      if (problem.empty() && (platform::win::ParseInt32(v.c_str(), n) != platform::win::IntParse::kOk ||
                              n < 0 || static_cast<uint32_t>(n) > max))
        problem = a + ": not a number from 0 to " + std::to_string(max) + ": " + v;
      return static_cast<uint32_t>(n);
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--port") {
      // The 65535 bound keeps the cast to 16 bits lossless; 0 asks for a free port, which
      // server.Port() reports once listening.
      o.port = static_cast<uint16_t>(number(65535));
    } else if (a == "--bind") {
      o.bindAddress = next();
    } else if (a == "--root") {
      o.root = next();
    } else if (a == "--stdin") {
      readStdin = true;
    } else if (a == "--version") {
      o.greetingVersion = static_cast<int>(number(1000000));
    } else if (a == "--crlf") {
      o.crlf = true;
    } else if (a == "--split") {
      o.splitWrites = true;
    } else if (a == "--no-disconnect") {
      o.closeWithoutDisconnect = true;
    } else if (a == "--silent") {
      o.silent = true;
    } else if (a == "--list-delay") {
      o.listDelayMs = number(3600000);
    } else if (a == "--chunk") {
      o.chunkSize = number(1 << 24);
    } else if (a == "--chunk-delay") {
      o.chunkDelayMs = number(3600000);
    } else if (a == "--parts") {
      o.partBytes = number(1 << 24);
    } else if (a == "--rate-last") {
      o.rateLast = true;
    } else if (a == "--long-fields") {
      o.longFields = number(1 << 20);
    } else if (a == "--long-line") {
      o.longLineBytes = number(1 << 24);
    } else if (a == "--size-fault") {
      const std::string f = next();
      if (f == "oversize") {
        o.sizeFault = vmserver::SizeFault::kOversize;
      } else if (f == "nonnumeric") {
        o.sizeFault = vmserver::SizeFault::kNonNumeric;
      } else if (f == "short") {
        o.sizeFault = vmserver::SizeFault::kShort;
      } else if (problem.empty()) {
        problem = "--size-fault: oversize, nonnumeric or short";
      }
    } else if (a == "--path-answer") {
      const std::string f = next();
      if (f == "path") {
        o.pathAnswer = vmserver::PathAnswer::kPath;
      } else if (f == "other") {
        o.pathAnswer = vmserver::PathAnswer::kOtherValue;
      } else if (f == "none") {
        o.pathAnswer = vmserver::PathAnswer::kNone;
      } else if (problem.empty()) {
        problem = "--path-answer: path, other or none";
      }
    } else {
      problem = "unknown option " + a;
    }
    // The first bad argument ends parsing, so later arguments are never looked at; good options
    // apply in order, and a repeated one keeps its last value.
    if (!problem.empty()) return Usage(problem.c_str());
  }

  vmserver::Server server(o);
  server.SetLogger(standin::Say);
  if (!server.Start()) {
    std::fprintf(stderr, "vmserver: cannot listen on %s:%u\n", o.bindAddress.c_str(), o.port);
    return 1;
  }
  // Prints server.Port() rather than o.port, since with --port 0 only the server knows the port it
  // got.
  standin::Say("vmserver: listening on " + o.bindAddress + ":" + std::to_string(server.Port()) +
               ", mailboxes in " + o.root);
  std::unique_ptr<standin::StdinCommands> input;
  // A piped or redirected standard input is left unread unless --stdin asks for it.
  if (readStdin || standin::StdinIsTerminal()) {
    // Runs for each typed line: "!drop" shuts every connection, an empty line is ignored, and
    // anything else goes to every client; "no client" is returned only when no client took the
    // line.
    input = std::make_unique<standin::StdinCommands>([&server](const std::string& line) -> std::string {
      if (line == "!drop") {
        server.DropClient();
      } else if (!line.empty() && !server.SendLine(line)) {
        return "no client";
      }
      return {};
    });
  }
  standin::WaitForStopSignal();
  // The reader is stopped before the server, so no typed line reaches a server that is tearing
  // down its sessions.
  if (input) input->Stop();
  server.Stop();
  return 0;
}
