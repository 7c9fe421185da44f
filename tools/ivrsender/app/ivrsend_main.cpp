// ivrsend: the IVR-data sender as a program a user runs (see kUsage).
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ivr_sender.h"
#include "platform/ui/message_loop.h"
#include "platform/win/int_text.h"

namespace {

constexpr char kUsage[] =
    "usage: ivrsend [--host ADDRESS] [--port N] [--gap MS] [--split N[,N...]] TEXT...\n"
    "Connects to the web agent toolbar's IVR-data listener (default 127.0.0.1:10240) and sends each\n"
    "TEXT (UTF-8, sent in GBK) as one write, MS milliseconds apart (default 100), then closes.\n"
    "--split cuts the bytes of each TEXT at those offsets and sends the pieces MS apart, so that a\n"
    "double-byte character can arrive in two reads. Nothing is framed and nothing is answered.\n"
    "Exit status: 0 sent, 1 bad arguments, 2 no connection, 3 a write failed.\n";

// True only when ParseInt32 reports kOk and the value lies within low..high inclusive; every
// caller exits with status 1 otherwise.
bool ParseNumber(const char* text, int32_t low, int32_t high, int32_t& out) {
  return platform::win::ParseInt32(text, out) == platform::win::IntParse::kOk && out >= low && out <= high;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int32_t port = 10240;
  int32_t gap = 100;
  std::vector<size_t> cuts;
  std::vector<std::string> texts;
  // An option that takes a value needs a following argument (hasValue); without one it falls
  // through to the "--" branch and counts as a bad argument. Any argument not starting with "--"
  // is a TEXT.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--host" && hasValue) {
      host = argv[++i];
    } else if (a == "--port" && hasValue) {
      if (!ParseNumber(argv[++i], 1, 65535, port)) return std::fputs(kUsage, stderr), 1;
    } else if (a == "--gap" && hasValue) {
      if (!ParseNumber(argv[++i], 0, 60000, gap)) return std::fputs(kUsage, stderr), 1;
    } else if (a == "--split" && hasValue) {
      std::string list = argv[++i];
      size_t from = 0;
      // The loop runs while from <= size so the last entry is parsed as well: for "3,7", 3 is
      // parsed, then 7, and from ends at 4, past the size. Cuts from repeated --split options
      // accumulate.
      while (from <= list.size()) {
        const size_t comma = std::min(list.find(',', from), list.size());
        int32_t n = 0;
        if (!ParseNumber(list.substr(from, comma - from).c_str(), 1, 1 << 20, n))
          return std::fputs(kUsage, stderr), 1;
        cuts.push_back(static_cast<size_t>(n));
        from = comma + 1;
      }
    } else if (a.rfind("--", 0) == 0) {
      std::fputs(kUsage, stderr);
      return 1;
    } else {
      texts.push_back(a);
    }
  }
  if (texts.empty()) return std::fputs(kUsage, stderr), 1;
  // With SIGPIPE ignored, a write to a peer that has closed returns an error instead of the signal
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  platform::ui::MessageLoop loop;
  ivrsender::IvrSender sender;
  // Connect only starts the connection. The loop then runs until the socket reports connected or
  // failed, with 5000 as the limit. A failure to start, the limit running out, or an error state
  // all give status 2.
  if (!sender.Connect(host, static_cast<uint16_t>(port)) ||
      !loop.RunUntil([&] { return sender.Connected() || sender.Failed(); }, 5000) || !sender.Connected()) {
    std::fprintf(stderr, "ivrsend: no connection to %s:%d\n", host.c_str(), port);
    return 2;
  }
  bool first = true;
  for (const std::string& text : texts) {
    for (const std::string& piece : sender.Pieces(text, cuts)) {
      // The gap goes between writes only, never before the first. Pieces of one TEXT and the step
      // from one TEXT to the next are spaced alike.
      if (!first) loop.RunFor(static_cast<uint64_t>(gap));
      first = false;
      if (!sender.SendBytes(piece)) {
        std::fprintf(stderr, "ivrsend: the write failed\n");
        return 3;
      }
      std::printf("-> %zu bytes\n", piece.size());
    }
  }
  loop.RunFor(50);  // the last write leaves before the close
  sender.Close();
  return 0;
}
