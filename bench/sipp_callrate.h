// The search for the highest clean call rate that the call-rate benches share: sipp callers at a
// rate, their final screens judged, rates doubled and then narrowed by bisection, and the
// sipp-to-sipp trial every figure is set beside. Both sipps resend as SIP's timers say (an answer
// later than 500 ms brings a resend), and a trial is clean only when neither side resent anything.
// The search of the program under test and the sipp-to-sipp search run side by side, one trial of
// each in turn, so that the machine's load at any time weighs on both figures alike.
// VX_CALLRATE_RATE=N runs one trial of each side at N calls/s instead of the searches.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>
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
  double cpuUsPerCall = 0;  // CPU time of the answering side per call placed (0: not measured)
  double switchesPerCall = 0;  // its threads' context switches per call placed (0: not measured)
};

// Context switches of this process's threads so far (those that ended included).
inline uint64_t ContextSwitches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<uint64_t>(u.ru_nvcsw + u.ru_nivcsw);
}

// CPU time used so far, in microseconds: of this process, or of process `pid` (0 when it is gone).
inline uint64_t CpuUs(pid_t pid = 0) {
  if (pid == 0) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<uint64_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000000u +
           static_cast<uint64_t>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the program's name (which may hold blanks), from the third on.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return (utime + stime) * 1000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
}

// `paced` also asks that the calls were placed at nine tenths of the rate or better.
inline Outcome Judge(int rate, int seconds, Clock::time_point start, int exitCode, const SippScreen& screen,
                     bool paced = true) {
  Outcome o;
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::ostringstream why;
  if (exitCode != 0) why << "sipp exit " << exitCode << "; ";
  if (!screen.read) why << "no sipp screen; ";
  if (screen.failed != 0) why << screen.failed << " failed calls; ";
  if (screen.retrans != 0) why << screen.retrans << " retransmissions received; ";
  if (screen.sentRetrans != 0) why << screen.sentRetrans << " retransmissions sent; ";
  if (screen.deadCallMsgs != 0) why << screen.deadCallMsgs << " messages of ended calls; ";
  if (paced && rate * seconds / secs < 0.9 * rate) why << "placed at " << static_cast<int>(rate * seconds / secs) << "/s; ";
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
  const uint64_t cpu = CpuUs(callee.Pid());
  const auto start = Clock::now();
  Sipp caller(CallerArgs(port, rate, seconds, screen, scenario, extra));
  const int rc = caller.Wait((seconds + 40) * 1000);
  Outcome o = Judge(rate, seconds, start, rc, ReadScreen(screen));
  o.cpuUsPerCall = static_cast<double>(CpuUs(callee.Pid()) - cpu) / (static_cast<double>(rate) * seconds);
  std::remove(screen.c_str());
  return o;
}

// sipp's periodic statistics file: one row per period, separated by ';'.
struct Period {
  double elapsed = 0;
  long calls = 0;
  long failed = 0;
  long open = 0;      // calls sipp holds open at the end of the period
  long deadMsgs = 0;  // messages of calls sipp had ended (the stack resent them)
  std::string responseTime;  // "hh:mm:ss:micro" mean of the period
};

inline std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, ';')) out.push_back(cell);
  return out;
}

inline std::vector<Period> ReadPeriods(const std::string& path) {
  std::vector<Period> out;
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return out;
  const std::vector<std::string> head = Split(line);
  auto col = [&](const std::string& name) {
    for (size_t i = 0; i < head.size(); ++i)
      if (head[i] == name) return static_cast<int>(i);
    return -1;
  };
  const int cCalls = col("SuccessfulCall(P)");
  const int cFailed = col("FailedCall(P)");
  const int cOpen = col("CurrentCall");
  const int cDead = col("DeadCallMsgs(P)");
  const int cRt = col("ResponseTime1(P)");
  const int cElapsed = col("ElapsedTime(C)");
  while (std::getline(in, line)) {
    const std::vector<std::string> row = Split(line);
    auto at = [&](int c) { return c >= 0 && c < static_cast<int>(row.size()) ? row[static_cast<size_t>(c)] : ""; };
    Period p;
    p.calls = std::atol(at(cCalls).c_str());
    p.failed = std::atol(at(cFailed).c_str());
    p.open = std::atol(at(cOpen).c_str());
    p.deadMsgs = std::atol(at(cDead).c_str());
    p.responseTime = at(cRt);
    const std::string e = at(cElapsed);  // hh:mm:ss:micro
    int h = 0, m = 0, s = 0;
    if (std::sscanf(e.c_str(), "%d:%d:%d", &h, &m, &s) == 3) p.elapsed = h * 3600 + m * 60 + s;
    out.push_back(p);
  }
  return out;
}

using Trial = std::function<Outcome(int rate)>;

// One search for the highest clean rate, a trial at a time: the rate doubles from 100 until a
// trial is not clean, then bisection narrows it between the last clean and the first unclean
// rate. With VX_CALLRATE_RATE set, one trial at that rate.
class RateSearch {
 public:
  RateSearch(const char* who, Trial trial) : who_(who), trial_(std::move(trial)) {
    fixed_ = EnvInt("VX_CALLRATE_RATE", 0);
    if (fixed_ > 0) next_ = fixed_;
  }
  bool Done() const { return done_; }
  // The highest clean rate found (0: none).
  int Highest() const { return good_; }
  // The CPU time per call of the answering side in the highest clean trial (0: not measured).
  double CpuUsPerCall() const { return cpuAtGood_; }
  // Runs the next trial and takes its outcome.
  void Step() {
    const Outcome o = trial_(next_);
    std::fprintf(stderr, "%s %d calls/s: %s%s", who_, next_, o.clean ? "clean" : "not clean: ", o.why.c_str());
    if (o.cpuUsPerCall > 0) std::fprintf(stderr, " (%.0f us CPU per call)", o.cpuUsPerCall);
    if (o.switchesPerCall > 0) std::fprintf(stderr, " (%.1f context switches per call)", o.switchesPerCall);
    std::fprintf(stderr, "\n");
    if (o.clean) cpuAtGood_ = o.cpuUsPerCall;
    (o.clean ? good_ : bad_) = next_;
    if (fixed_ > 0) {
      done_ = true;
    } else if (bad_ == 0) {
      done_ = next_ * 2 > kMaxRate;
      next_ *= 2;
    } else if (bad_ - good_ <= good_ / 8 || bad_ - good_ <= 10) {
      done_ = true;
    } else {
      next_ = (good_ + bad_) / 2;
    }
  }

 private:
  const char* who_;
  Trial trial_;
  int fixed_ = 0;
  int next_ = 100;
  int good_ = 0;
  int bad_ = 0;
  double cpuAtGood_ = 0;
  bool done_ = false;
};

// Both searches to their end, one trial of each in turn (a search that has ended lets the other
// go on alone).
inline void SearchSideBySide(RateSearch& a, RateSearch& b) {
  while (!a.Done() || !b.Done()) {
    if (!a.Done()) a.Step();
    if (!b.Done()) b.Step();
  }
}

// The highest clean rates of a program under test and of sipp-to-sipp, found side by side, with
// the answering side's CPU time per call at each.
struct Comparison {
  int rate = 0;
  int sippRate = 0;
  double cpuUsPerCall = 0;
  double sippCpuUsPerCall = 0;
  double Ratio() const { return sippRate > 0 ? static_cast<double>(rate) / sippRate : 0.0; }
};

// `trial` of `who` beside sipp-to-sipp trials with the same scenario (a path; the stack's
// uac_bye.xml when empty) and extra caller arguments.
inline Comparison CompareWithSipp(const char* who, const Trial& trial, const std::string& scenario = "",
                                  const std::vector<std::string>& extra = {}) {
  RateSearch search(who, trial);
  RateSearch sipp("sipp-to-sipp", [&](int rate) { return SippTrial(rate, scenario, extra); });
  SearchSideBySide(search, sipp);
  return {search.Highest(), sipp.Highest(), search.CpuUsPerCall(), sipp.CpuUsPerCall()};
}

}  // namespace callrate
