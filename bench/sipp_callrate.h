// The search for the highest clean call rate that the call-rate benches share: sipp callers at a
// rate, their final screens judged, rates doubled and then narrowed by bisection, and the
// sipp-to-sipp trial every figure is set beside. Both sipps resend as SIP's timers say (an answer
// later than 500 ms brings a resend), and a trial is clean only when neither side resent anything.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "sip_e2e_owner.h"

namespace callrate {

using namespace e2e;

inline constexpr uint32_t kBufferBytes = 4u << 20;
inline constexpr int kMaxRate = 51200;

inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const int n = std::atoi(v);
  return n > 0 ? n : fallback;
}

inline int TrialSeconds() { return EnvInt("VX_CALLRATE_SECONDS", 60); }

inline std::string TempName(const char* what) {
  static int n = 0;
  return "/tmp/vx_callrate_" + std::to_string(getpid()) + "_" + what + "_" + std::to_string(++n);
}

// The caller: `rate` calls per second for `seconds`, the same buffers, its final screen in `screen`.
// `scenario` (a path) and `extra` arguments replace the stack's uac_bye.xml when given.
inline std::vector<std::string> CallerArgs(uint16_t target, int rate, int seconds, const std::string& screen,
                                           const std::string& scenario = "",
                                           const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = SippArgs("uac_bye.xml", FreePort(), "u1", true);
  if (!scenario.empty()) args[1] = scenario;
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.begin(), "127.0.0.1:" + std::to_string(target));
  const int calls = rate * seconds;
  args.insert(args.end(), {"-m", std::to_string(calls), "-r", std::to_string(rate), "-l",
                           std::to_string(rate * 4), "-timeout", std::to_string(seconds + 30), "-buff_size",
                           std::to_string(kBufferBytes), "-trace_screen", "-screen_file", screen});
  return args;
}

using Clock = std::chrono::steady_clock;

struct Outcome {
  bool clean = false;
  std::string why;
};

inline Outcome Judge(int rate, int seconds, Clock::time_point start, int exitCode, const SippScreen& screen) {
  Outcome o;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::ostringstream why;
  if (exitCode != 0) why << "sipp exit " << exitCode << "; ";
  if (!screen.read) why << "no sipp screen; ";
  if (screen.failed != 0) why << screen.failed << " failed calls; ";
  if (screen.retrans != 0) why << screen.retrans << " retransmissions received; ";
  if (screen.sentRetrans != 0) why << screen.sentRetrans << " retransmissions sent; ";
  if (screen.deadCallMsgs != 0) why << screen.deadCallMsgs << " messages of ended calls; ";
  if (rate * seconds / secs < 0.9 * rate) why << "placed at " << static_cast<int>(rate * seconds / secs) << "/s; ";
  o.why = why.str();
  o.clean = o.why.empty();
  return o;
}

inline Outcome SippTrial(int rate, const std::string& scenario = "", const std::vector<std::string>& extra = {}) {
  const int seconds = TrialSeconds();
  const uint16_t port = FreePort();
  Sipp callee({"-sn", "uas", "-i", "127.0.0.1", "-p", std::to_string(port), "-nostdin", "-nd", "-buff_size",
               std::to_string(kBufferBytes), "-timeout", std::to_string(seconds + 30)});
  if (!callee.WaitListening(port)) return {false, "sipp callee did not start"};
  const std::string screen = TempName("sipp");
  const auto start = Clock::now();
  Sipp caller(CallerArgs(port, rate, seconds, screen, scenario, extra));
  const int rc = caller.Wait((seconds + 40) * 1000);
  const Outcome o = Judge(rate, seconds, start, rc, ReadScreen(screen));
  std::remove(screen.c_str());
  return o;
}

using Trial = std::function<Outcome(int rate)>;

inline bool Report(const char* who, const Trial& trial, int rate) {
  const Outcome o = trial(rate);
  std::fprintf(stderr, "%s %d calls/s: %s%s\n", who, rate, o.clean ? "clean" : "not clean: ", o.why.c_str());
  return o.clean;
}

// The highest clean rate: doubling, then bisection between the last clean and the first unclean.
inline int HighestRate(const char* who, const Trial& trial) {
  int good = 0;
  int bad = 0;
  for (int r = 100; r <= kMaxRate; r *= 2) {
    if (!Report(who, trial, r)) {
      bad = r;
      break;
    }
    good = r;
  }
  if (bad == 0) return good;
  while (bad - good > good / 8 && bad - good > 10) {
    const int mid = (good + bad) / 2;
    (Report(who, trial, mid) ? good : bad) = mid;
  }
  return good;
}

}  // namespace callrate
