// Pieces of the whole-call media tests: the outside tools (espeak-ng, sox, tshark) run with fixed
// argument lists, speech made for a test, audio compared by cross-correlation, a peer that
// records what the core sends and writes it as a capture file for tshark, and a second core in
// a child process driven through cantivo-host.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media_testlib.h"
#include "platform/audio/g711.h"
#include "platform/audio/wav.h"

extern char** environ;

namespace mediae2e {

using mediatest::Bytes;

inline bool HaveTool(const char* name) { return access((std::string("/usr/bin/") + name).c_str(), X_OK) == 0; }

struct ToolResult {
  int rc = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs `/usr/bin/<argv[0]>` with the arguments as given (no shell) and waits for it.
inline ToolResult RunTool(const std::vector<std::string>& argv, const std::string& scratch) {
  ToolResult r;
  const std::string out = scratch + "/tool.out";
  const std::string err = scratch + "/tool.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string path = "/usr/bin/" + argv[0];
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return r;
  int status = 0;
  waitpid(pid, &status, 0);
  r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = ReadText(out);
  r.err = ReadText(err);
  return r;
}

inline std::vector<int16_t> ReadWavSamples(const std::string& path) {
  std::vector<uint8_t> bytes;
  platform::audio::WavInfo info;
  if (!platform::audio::ReadWholeFile(path, &bytes) || !platform::audio::ParseWav(bytes.data(), bytes.size(), &info)) {
    return {};
  }
  std::vector<int16_t> s(info.dataBytes / 2);
  std::memcpy(s.data(), bytes.data() + info.dataOffset, s.size() * 2);
  return s;
}

// A spoken sentence at 8 kHz: as 16-bit WAV, as raw mu-law, and the mu-law decoded again.
struct Speech {
  std::string wav;
  std::string ulaw;
  std::vector<int16_t> samples;
  std::vector<int16_t> ulawDecoded;
};

inline bool MakeSpeech(const std::string& dir, Speech* out) {
  if (!HaveTool("espeak-ng") || !HaveTool("sox")) return false;
  const std::string raw = dir + "/spoken.wav";
  out->wav = dir + "/speech8k.wav";
  out->ulaw = dir + "/speech.ulaw";
  if (RunTool({"espeak-ng", "-w", raw,
               "The softphone carries every word of this sentence from one end of the call to the other."},
              dir)
              .rc != 0 ||
      RunTool({"sox", raw, "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer", out->wav}, dir).rc != 0 ||
      RunTool({"sox", out->wav, "-t", "raw", "-e", "u-law", "-c", "1", "-r", "8000", out->ulaw}, dir).rc != 0) {
    return false;
  }
  out->samples = ReadWavSamples(out->wav);
  std::vector<uint8_t> codes;
  platform::audio::ReadWholeFile(out->ulaw, &codes);
  out->ulawDecoded.resize(codes.size());
  platform::audio::MuLawDecode(codes.data(), codes.size(), out->ulawDecoded.data());
  return out->samples.size() > 8000;
}

// What `sox FILE -n stat` says of a file.
struct SoxStat {
  double seconds = -1;
  double rms = -1;
};
inline SoxStat Stat(const std::string& path, const std::string& scratch) {
  SoxStat s;
  const ToolResult r = RunTool({"sox", path, "-n", "stat"}, scratch);
  std::istringstream in(r.err);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon);
    const double value = std::atof(line.c_str() + colon + 1);
    if (key.rfind("Length (seconds)", 0) == 0) s.seconds = value;
    if (key.rfind("RMS     amplitude", 0) == 0) s.rms = value;
  }
  return s;
}

inline double Db(double ratio) { return 20.0 * std::log10(ratio); }

inline double Rms(const std::vector<int16_t>& s, size_t from = 0, size_t n = SIZE_MAX) {
  double sum = 0;
  size_t count = 0;
  for (size_t i = from; i < s.size() && count < n; ++i, ++count) sum += static_cast<double>(s[i]) * s[i];
  return count == 0 ? 0 : std::sqrt(sum / static_cast<double>(count));
}

// The shift of `b` against `a` (b[i] matches a[i + lag]) with the highest normalised correlation,
// over |lag| <= maxLag: first on 10 ms energy frames, then sample by sample near the best frame.
struct Match {
  long lag = 0;
  double corr = 0;     // of the samples
  double envelope = 0;  // of the 10 ms energy frames
};
inline double CorrAt(const std::vector<int16_t>& a, const std::vector<int16_t>& b, long lag) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < b.size(); ++i) {
    const long j = static_cast<long>(i) + lag;
    if (j < 0 || j >= static_cast<long>(a.size())) continue;
    ab += static_cast<double>(a[j]) * b[i];
    aa += static_cast<double>(a[j]) * a[j];
    bb += static_cast<double>(b[i]) * b[i];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}
inline Match BestLag(const std::vector<int16_t>& a, const std::vector<int16_t>& b, long maxLag) {
  auto envelope = [](const std::vector<int16_t>& s) {
    std::vector<int16_t> e(s.size() / 80);
    for (size_t f = 0; f < e.size(); ++f) e[f] = static_cast<int16_t>(Rms(s, f * 80, 80) / 2);
    return e;
  };
  const std::vector<int16_t> ea = envelope(a), eb = envelope(b);
  long coarse = 0;
  double best = -2;
  for (long l = -maxLag / 80; l <= maxLag / 80; ++l) {
    const double c = CorrAt(ea, eb, l);
    if (c > best) {
      best = c;
      coarse = l;
    }
  }
  Match m;
  m.envelope = best;
  m.corr = -2;
  for (long l = coarse * 80 - 160; l <= coarse * 80 + 160; ++l) {
    const double c = CorrAt(a, b, l);
    if (c > m.corr) {
      m.corr = c;
      m.lag = l;
    }
  }
  return m;
}

// How much of `b` is found in `a` when packets may have gone missing: `b` is cut into blocks of
// half a second, each matched on its own near where the previous one matched; the share of the
// blocks with sound whose correlation passes `threshold`.
inline double ShareMatched(const std::vector<int16_t>& a, const std::vector<int16_t>& b, double threshold) {
  const size_t block = 4000;
  const long reach = 2400;
  const Match first = BestLag(a, b, 8000);
  long lag = first.lag;
  int voiced = 0, matched = 0;
  for (size_t at = 0; at + block <= b.size(); at += block) {
    const std::vector<int16_t> piece(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + block));
    if (Rms(piece) < 300) continue;
    ++voiced;
    double best = -2;
    long bestLag = lag;
    for (long l = lag - reach; l <= lag + reach; l += 8) {
      const double c = CorrAt(a, piece, l + static_cast<long>(at));
      if (c > best) {
        best = c;
        bestLag = l;
      }
    }
    for (long l = bestLag - 8; l <= bestLag + 8; ++l) {
      const double c = CorrAt(a, piece, l + static_cast<long>(at));
      if (c > best) {
        best = c;
        bestLag = l;
      }
    }
    lag = bestLag;
    if (best > threshold) ++matched;
  }
  return voiced == 0 ? 0 : static_cast<double>(matched) / voiced;
}

// Played audio made of whole packets of `chunk` samples, against the audio that was sent in such
// packets: how many of the played chunks are, sample for sample, one of the sent chunks, and
// whether they came in the order they were sent.
struct Chunks {
  size_t played = 0;
  size_t found = 0;
  bool inOrder = true;
};
inline Chunks FindChunks(const std::vector<int16_t>& sent, const std::vector<int16_t>& played, size_t chunk) {
  std::map<std::vector<int16_t>, size_t> where;
  for (size_t at = 0; at + chunk <= sent.size(); at += chunk) {
    where.emplace(std::vector<int16_t>(sent.begin() + static_cast<long>(at), sent.begin() + static_cast<long>(at + chunk)),
                  at);
  }
  Chunks c;
  long last = -1;
  for (size_t at = 0; at + chunk <= played.size(); at += chunk, ++c.played) {
    const auto it = where.find(
        std::vector<int16_t>(played.begin() + static_cast<long>(at), played.begin() + static_cast<long>(at + chunk)));
    if (it == where.end()) continue;
    ++c.found;
    if (static_cast<long>(it->second) <= last) c.inOrder = false;
    last = static_cast<long>(it->second);
  }
  return c;
}

// A capture file of IPv4/UDP datagrams (link type raw IP) for tshark.
class PcapWriter {
 public:
  void Add(uint64_t micros, uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort, const Bytes& payload) {
    Bytes ip(28, 0);
    const uint16_t total = static_cast<uint16_t>(28 + payload.size());
    ip[0] = 0x45;
    WriteBe16(&ip[2], total);
    ip[8] = 64;
    ip[9] = 17;
    std::memcpy(&ip[12], &src, 4);
    std::memcpy(&ip[16], &dst, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += ReadBe16(&ip[i]);
    while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
    WriteBe16(&ip[10], static_cast<uint16_t>(~sum));
    WriteBe16(&ip[20], srcPort);
    WriteBe16(&ip[22], dstPort);
    WriteBe16(&ip[24], static_cast<uint16_t>(8 + payload.size()));
    ip.insert(ip.end(), payload.begin(), payload.end());
    records_.push_back({micros, std::move(ip)});
  }
  bool Save(const std::string& path) const {
    std::ofstream f(path, std::ios::binary);
    auto put32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    put32(0xA1B2C3D4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(101);  // raw IP
    for (const auto& r : records_) {
      put32(static_cast<uint32_t>(r.first / 1000000));
      put32(static_cast<uint32_t>(r.first % 1000000));
      put32(static_cast<uint32_t>(r.second.size()));
      put32(static_cast<uint32_t>(r.second.size()));
      f.write(reinterpret_cast<const char*>(r.second.data()), static_cast<std::streamsize>(r.second.size()));
    }
    return static_cast<bool>(f);
  }
  size_t Count() const { return records_.size(); }

 private:
  std::vector<std::pair<uint64_t, Bytes>> records_;
};

inline uint64_t WallMicros() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Two UDP sockets on adjacent ports (RTP, RTCP) of `addr` that keep every datagram they get,
// with its arrival time and source.
class RecordingPeer {
 public:
  struct Datagram {
    uint64_t micros;
    bool rtcp;
    uint32_t from;
    uint16_t fromPort;
    Bytes bytes;
  };
  explicit RecordingPeer(const char* addr) {
    for (int attempt = 0; attempt < 50 && rtp_ == nullptr; ++attempt) {
      auto a = std::make_unique<mediatest::UdpPeer>(addr);
      if (a->port() % 2 != 0 || a->port() > 65000) continue;
      auto b = std::make_unique<mediatest::UdpPeer>(addr, static_cast<uint16_t>(a->port() + 1));
      if (b->port() != a->port() + 1) continue;
      rtp_ = std::move(a);
      rtcp_ = std::move(b);
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~RecordingPeer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t port() const { return rtp_->port(); }
  uint32_t addr() const { return rtp_->addr(); }
  mediatest::UdpPeer& rtp() { return *rtp_; }
  std::vector<Datagram> Taken() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }
  size_t RtpCount() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const Datagram& d : got_) n += d.rtcp ? 0 : 1;
    return n;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p[2] = {{rtp_->fd(), POLLIN, 0}, {rtcp_->fd(), POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if ((p[i].revents & POLLIN) == 0) continue;
        Bytes b(4096);
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = recvfrom(p[i].fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        b.resize(static_cast<size_t>(n));
        std::lock_guard<std::mutex> lock(mu_);
        got_.push_back({WallMicros(), i == 1, from.sin_addr.s_addr, ntohs(from.sin_port), std::move(b)});
      }
    }
  }
  std::unique_ptr<mediatest::UdpPeer> rtp_, rtcp_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Datagram> got_;
};

// A second core: cantivo-host in a child process with its own environment, its commands written
// to its input, its lines read from its output.
class ChildCore {
 public:
  ChildCore(const std::map<std::string, std::string>& env) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      const std::string name = v.substr(0, v.find('='));
      if (env.count(name) == 0) vars.push_back(v);
    }
    for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    char* argv[] = {const_cast<char*>(CANTIVO_HOST), const_cast<char*>("--core"), const_cast<char*>(CANTIVO_SO),
                    nullptr};
    if (posix_spawn(&pid_, CANTIVO_HOST, &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    toChild_ = in[1];
    fromChild_ = out[0];
    reader_ = std::thread([this] { Read(); });
  }
  ~ChildCore() {
    Send("quit");
    if (toChild_ >= 0) close(toChild_);
    if (pid_ > 0) {
      // It uninitialises and leaves on "quit" or at the end of its input; a child that hangs is
      // ended so that the test can report it.
      const std::string stuck = WaitWhileBusy(kIdleMs, [&] {
        siginfo_t info{};
        return Ended(&info);
      });
      if (!stuck.empty()) {
        ADD_FAILURE() << "the child core did not end after \"quit\" and the end of its input: " << stuck
                      << "; " << State();
        kill(pid_, SIGKILL);
      }
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    reader_.join();
    if (fromChild_ >= 0) close(fromChild_);
  }
  ChildCore(const ChildCore&) = delete;
  ChildCore& operator=(const ChildCore&) = delete;

  bool Running() const { return pid_ > 0; }
  void Send(const std::string& line) {
    if (toChild_ < 0) return;
    const std::string l = line + "\n";
    [[maybe_unused]] ssize_t n = write(toChild_, l.data(), l.size());
  }
  // Waits for an output line holding `text` after those already matched; when none comes, says
  // what it waited for and what the child was doing. The wait lasts while the child works (see
  // WaitWhileBusy): a busy machine slows the child's start (a process under the sanitizers that
  // loads and starts the core, about a second of CPU) to many times that, and does not stop it.
  ::testing::AssertionResult WaitLine(const std::string& text, int idleMs = kIdleMs) {
    auto seen = [&] {
      std::lock_guard<std::mutex> lock(mu_);
      for (size_t i = next_; i < lines_.size(); ++i) {
        if (lines_[i].find(text) != std::string::npos) {
          next_ = i + 1;
          return true;
        }
      }
      return false;
    };
    bool found = false;
    std::string stuck = WaitWhileBusy(idleMs, [&] {
      found = found || seen();
      std::lock_guard<std::mutex> lock(mu_);
      return found || outputEnded_;
    });
    if (found) return ::testing::AssertionSuccess();
    if (stuck.empty()) stuck = "its output ended";
    return ::testing::AssertionFailure() << "no line holding \"" << text << "\": " << stuck << "; "
                                         << State();
  }
  // What the child is doing: how it ended, or each of its threads with its state and where it
  // waits in the kernel, and their stacks as gdb sees them (when it is installed).
  std::string State() {
    if (pid_ <= 0) return "the child is not running";
    siginfo_t info{};
    if (Ended(&info)) {
      return std::string("the child ended ") + (info.si_code == CLD_EXITED ? "with status " : "by signal ") +
             std::to_string(info.si_status);
    }
    std::ostringstream out;
    const std::string proc = "/proc/" + std::to_string(pid_);
    out << "the child runs, its threads (id, name, state, clock ticks of CPU, kernel wait):\n";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(proc + "/task", ec)) {
      const std::vector<std::string> f = StatFields(task.path().string() + "/stat");
      std::string name = ReadText(task.path().string() + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      out << "  " << task.path().filename().string() << " " << name << " " << (f.empty() ? "?" : f[0]) << " "
          << Cpu(f) << " " << ReadText(task.path().string() + "/wchan") << "\n";
    }
    if (HaveTool("gdb") && HaveTool("timeout")) {
      char scratch[] = "/tmp/vx_childcore.XXXXXX";
      if (mkdtemp(scratch) != nullptr) {
        const std::vector<std::string> gdb = {"timeout", "60", "gdb", "-nx", "-batch", "-p",
                                              std::to_string(pid_), "-ex", "thread apply all bt"};
        out << "its stacks:\n" << RunTool(gdb, scratch).out;
        std::filesystem::remove_all(scratch, ec);
      }
    }
    return out.str();
  }
  std::string Output() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }

 private:
  static constexpr int kIdleMs = 8000;
  static constexpr int kLongestMs = 120000;

  // True (with how) once the child has ended; it stays to be reaped.
  bool Ended(siginfo_t* info) const {
    return waitid(P_PID, static_cast<id_t>(pid_), info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info->si_pid == pid_;
  }

  // Waits until `done()` (""), checking every 20 ms. It gives up, saying why, once the child's
  // main thread has neither run (its CPU time unchanged) nor been ready to run or in a disk wait
  // for `idleMs` (it waits for what does not come: a hang, or a peer that does not act), or after
  // kLongestMs in all (it runs for ever).
  std::string WaitWhileBusy(int idleMs, const std::function<bool()>& done) {
    const auto start = std::chrono::steady_clock::now();
    auto lastWork = start;
    long cpu = Cpu(Main());
    for (;;) {
      if (done()) return "";
      const auto now = std::chrono::steady_clock::now();
      const std::vector<std::string> main = Main();
      const long c = Cpu(main);
      const char state = main.empty() ? '?' : main[0][0];
      if (c != cpu || state == 'R' || state == 'D') lastWork = now;
      cpu = c;
      if (now - lastWork > std::chrono::milliseconds(idleMs))
        return done() ? "" : "the child's main thread has not run for " + std::to_string(idleMs) + " ms";
      if (now - start > std::chrono::milliseconds(kLongestMs))
        return done() ? "" : "the child ran for " + std::to_string(kLongestMs / 1000) + " s";
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  // The fields of a /proc stat file after the program's name: the state first, the CPU time used
  // in clock ticks (user, system) 12th and 13th.
  static std::vector<std::string> StatFields(const std::string& path) {
    const std::string stat = ReadText(path);
    const size_t name = stat.rfind(')');
    std::istringstream in(name == std::string::npos ? std::string() : stat.substr(name + 1));
    std::vector<std::string> fields;
    for (std::string f; in >> f;) fields.push_back(f);
    return fields;
  }
  static long Cpu(const std::vector<std::string>& f) {
    return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
  }
  // The stat fields of its main thread, which carries out the commands.
  std::vector<std::string> Main() const {
    return StatFields("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/stat");
  }
  void Read() {
    std::string pending;
    char buf[512];
    for (;;) {
      const ssize_t n = read(fromChild_, buf, sizeof buf);
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.push_back(pending.substr(0, nl));
        pending.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    outputEnded_ = true;
    cv_.notify_all();
  }
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
  bool outputEnded_ = false;
};

}  // namespace mediae2e
