// What the end-to-end tests of the stack share: a call manager on 127.0.0.1 with free ports whose
// calls hand every line event to the test thread through a queue, sipp run as a child process,
// and a raw UDP peer for exchanges sipp cannot show.
//
// Threads: the line events are delivered on "RTMain"; the owner's operations on a call
// (AnswerCall, ReleaseCall, ConfirmCall ...) run only on the thread that takes the events from
// the queue (the test thread or a helper thread of the test), never on "RTMain".
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "source_root.h"
#include "ASipCall.h"
#include "CallPacket.h"
#include "LineEvt.h"
#include "SipCall.h"
#include "SipCallManager.h"
#include "SipHeaderList.h"
#include "SipSdp.h"
#include "test_ports.h"

extern char** environ;

namespace e2e {

constexpr const char* kSipp = "/usr/bin/sipp";

inline bool HaveSipp() { return access(kSipp, X_OK) == 0; }

inline std::string ScenarioDir() {
  return VxSourcePath("sipstack/tests/data/sipp/");
}

inline uint32_t Loopback() { return inet_addr("127.0.0.1"); }

// A port free for UDP and TCP and reserved for the process (test_ports.h), for a child process to
// bind.
inline uint16_t FreePort(bool /*tcp*/ = false) { return vxtest::ReservePorts(); }

// True when process `pid` holds a UDP socket bound to `port` on `addr` (127.0.0.1 unless given) or
// any address: its socket inodes against the system's UDP table.
inline bool ProcessHoldsUdpPort(pid_t pid, uint16_t port, uint32_t addr = Loopback()) {
  std::vector<unsigned long> inodes;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = opendir(fdDir.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[64] = {};
      const std::string link = fdDir + "/" + e->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
      unsigned long inode = 0;
      if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.push_back(inode);
    }
    closedir(d);
  }
  if (inodes.empty()) return false;
  FILE* f = std::fopen("/proc/net/udp", "r");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  // The first line holds the column titles.
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned bound = 0, lport = 0;
    unsigned long inode = 0;
    if (std::sscanf(line, " %*d: %8X:%4X %*s %*s %*s %*s %*s %*s %*s %lu", &bound, &lport, &inode) != 3) continue;
    if (lport != port || (bound != 0 && bound != addr)) continue;
    for (unsigned long i : inodes) found = found || i == inode;
  }
  std::fclose(f);
  return found;
}

inline bool Eventually(const std::function<bool()>& done, int ms = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// sipp as a child process with a fixed argument list (no shell). Its output goes to a file in
// the temporary directory so that a failing case can show it.
class Sipp {
 public:
  explicit Sipp(const std::vector<std::string>& args, bool quiet = true) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kSipp));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    out_ = "/tmp/vx_sipp_" + std::to_string(getpid()) + "_" + std::to_string(++Counter()) + ".log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, quiet ? "/dev/null" : out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, kSipp, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Sipp() {
    if (pid_ > 0 && rc_ == kRunning) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    unlink(out_.c_str());
  }
  Sipp(const Sipp&) = delete;
  Sipp& operator=(const Sipp&) = delete;

  // True once sipp has ended (its exit code in Result()).
  bool Done() {
    if (pid_ <= 0) return true;
    if (rc_ != kRunning) return true;
    int st = 0;
    const pid_t w = waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      rc_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      return true;
    }
    return false;
  }
  // Waits at most `ms` for the end; the exit code, or -1 when sipp could not run or was stopped.
  int Wait(int ms = 10000) {
    if (pid_ <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Done()) {
      if (std::chrono::steady_clock::now() > until) {
        kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        rc_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return rc_;
  }
  int Result() const { return rc_ == kRunning ? -1 : rc_; }
  pid_t Pid() const { return pid_; }
  // Waits until sipp itself listens on UDP `port`: true then, false once sipp has ended (the
  // port was taken, the scenario unreadable) or did not get there within `ms`.
  bool WaitListening(uint16_t port, int ms = 30000, uint32_t addr = Loopback()) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!Done()) {
      if (ProcessHoldsUdpPort(pid_, port, addr)) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // What sipp wrote to its error stream (the reason of a failed call).
  std::string Output() const {
    std::string text;
    if (FILE* f = std::fopen(out_.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && text.size() < 16384) text.append(buf, n);
      std::fclose(f);
    }
    return text;
  }

 private:
  static constexpr int kRunning = -1000;
  static int& Counter() {
    static int n = 0;
    return n;
  }
  pid_t pid_ = -1;
  int rc_ = kRunning;
  std::string out_;
};

// What sipp's final screen says: the retransmissions it received (the Retrans column of its
// received messages) and those it sent itself (of its sent messages), and the messages of calls
// it had already ended.
struct SippScreen {
  bool read = false;
  long retrans = 0;
  long sentRetrans = 0;
  long deadCallMsgs = 0;
  long failed = -1;
};

// The Retrans column of a message line of sipp's screen, after its arrow (`arrowEnd`): Messages,
// Retrans, ...; a response-time mark may come first.
inline long RetransColumn(const std::string& line, size_t arrowEnd) {
  std::istringstream cols(line.substr(arrowEnd));
  std::string messages;
  cols >> messages;
  if (messages.find("RTD") != std::string::npos) cols >> messages;
  long retrans = 0;
  cols >> retrans;
  return retrans;
}

inline SippScreen ReadScreen(const std::string& path) {
  SippScreen out;
  std::ifstream in(path);
  std::string line;
  bool failedSeen = false;
  while (std::getline(in, line)) {
    out.read = true;
    if (line.find("<----------") != std::string::npos) {
      out.retrans += RetransColumn(line, line.find("<----------") + 11);
    } else if (line.find("---------->") != std::string::npos) {
      out.sentRetrans += RetransColumn(line, line.find("---------->") + 11);
    } else if (line.find("dead call msg") != std::string::npos) {
      out.deadCallMsgs += std::atol(line.c_str());
    } else if (!failedSeen && line.find("Failed call") != std::string::npos) {
      const size_t bar = line.rfind('|');
      if (bar != std::string::npos) out.failed = std::atol(line.c_str() + bar + 1);
      failedSeen = true;
    }
  }
  return out;
}

// The common sipp arguments: own address and port, and bounded waits. Unless `resend`, sipp does
// not resend its requests: on a loaded machine a resend that crosses a late answer would reach the
// owner as a second request, and the exchanges here run on loopback, where nothing is lost.
inline std::vector<std::string> SippArgs(const std::string& scenario, uint16_t ownPort,
                                         const char* transport = "u1", bool resend = false) {
  std::vector<std::string> args = {"-sf",
                                   ScenarioDir() + scenario,
                                   "-t",
                                   transport,
                                   "-i",
                                   "127.0.0.1",
                                   "-p",
                                   std::to_string(ownPort),
                                   "-timeout",
                                   "8",
                                   "-timeout_error",
                                   "-recv_timeout",
                                   "4000",
                                   "-nostdin",
                                   "-nd",
                                   "-trace_err",
                                   "-error_file",
                                   "/dev/stderr"};
  if (!resend) args.push_back("-nr");
  return args;
}

// ---------------------------------------------------------------------------------------------
// Line events handed to the test thread.

class EventQueue {
 public:
  void Push(CLineEvt* evt) {
    std::lock_guard<std::mutex> g(mu_);
    codes_.push_back(evt->code);
    q_.emplace_back(evt);
    cv_.notify_all();
  }
  // The next event, or null after `ms`.
  std::unique_ptr<CLineEvt> Next(int ms) {
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_for(g, std::chrono::milliseconds(ms), [&] { return !q_.empty(); })) return nullptr;
    std::unique_ptr<CLineEvt> e = std::move(q_.front());
    q_.pop_front();
    return e;
  }
  // The next event with `code`; events before it are dropped. Null after `ms`.
  std::unique_ptr<CLineEvt> WaitFor(int32_t code, int ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      std::unique_ptr<CLineEvt> e = Next(static_cast<int>(left.count()));
      if (e == nullptr) return nullptr;
      if (e->code == code) return e;
    }
  }
  // Every code delivered so far, in order.
  std::vector<int32_t> Codes() {
    std::lock_guard<std::mutex> g(mu_);
    return codes_;
  }
  size_t Count(int32_t code) {
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    for (int32_t c : codes_) n += c == code ? 1 : 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<CLineEvt>> q_;
  std::vector<int32_t> codes_;
};

inline int32_t StatusOf(const CLineEvt* e) {
  const auto* r = dynamic_cast<const CLineRespEvt*>(e);
  return r != nullptr ? r->status : -1;
}

// What the test asks of a call it makes itself (AllocateCall): the vendor call class or not.
class E2eCallParam : public CNewCallParam {
 public:
  bool vendor = false;
};

// A call of the test owner: every line event goes to the owner's queue, which owns it.
template <class Base>
class OwnedCall : public Base {
 public:
  OwnedCall(CNewCallParam* param, EventQueue& q) : Base(param), q_(q) {}
  void OnLineEvtNotify(CLineEvt* evt) override {
    if (evt != nullptr) q_.Push(evt);
  }

 private:
  EventQueue& q_;
};

// Gives a call a local SDP on 127.0.0.1 with an RTP port (host order) that nobody listens on,
// to be sent with its next INVITE, re-INVITE or 200.
inline void SetPendingSdp(CSipCall* call, uint16_t rtpPort) {
  CSipSdp sdp;
  sdp.SetDefault();
  sdp.SetConnAddr("127.0.0.1");
  sdp.SetRtpPort(htons(rtpPort));
  call->SetLocalSdp(&sdp);
  call->SetLocalSdpPending(true);
}

// The test owner. Every call it makes is app-locked, so that a call named by an event stays
// valid for the test thread until the manager goes.
class E2eOwner : public CSipCallManager {
 public:
  static SipServerSettings Settings() {
    SipServerSettings s;
    s.bindAddr = Loopback();
    s.port0 = 0;
    s.port1 = 0;
    return s;
  }
  explicit E2eOwner(const SipServerSettings& settings = Settings()) : CSipCallManager(settings) {}
  ~E2eOwner() override { Shutdown(); }

  CSipCall* CreateCall(CCallParam* param) override {
    auto* own = dynamic_cast<E2eCallParam*>(param);
    auto* np = dynamic_cast<CNewCallParam*>(param);
    CSipCall* call = (own != nullptr && own->vendor)
                         ? static_cast<CSipCall*>(new OwnedCall<CASipCall>(np, events))
                         : static_cast<CSipCall*>(new OwnedCall<CSipCall>(np, events));
    call->LockByApp();
    // The temporary call of the manager's own Register: aimed at the test's registrar, with
    // the account's credentials, as an owner configures the calls it is asked for.
    if (own == nullptr && np != nullptr && np->pMsg == nullptr && registrarPort != 0) {
      call->SetAuthInfo(authUser.c_str(), authPassword.c_str());
      call->SetLocalIp(Loopback());
      call->SetLocalPort(htons(UdpPort()));
      call->SetRemoteIp(Loopback());
      call->SetRemotePort(htons(registrarPort));
    }
    return call;
  }

  uint16_t UdpPort() const { return LocalPortOf(0); }

  // A new outgoing call, its local port set to the stack's own so that its Via and Contact are
  // answerable.
  CSipCall* NewCall(bool vendor = false) {
    E2eCallParam p;
    p.vendor = vendor;
    CSipCall* call = nullptr;
    if (AllocateCall(&call, &p) != 0 || call == nullptr) return nullptr;
    call->SetLocalPort(htons(UdpPort()));
    call->SetLocalIp(Loopback());
    return call;
  }

  // The packet of a call to `user` at 127.0.0.1:`port`.
  sCallPacket PacketTo(uint16_t port, const char* user = "service") {
    sCallPacket pkt;
    pkt.RemoteHost = "127.0.0.1";
    pkt.RemotePort = htons(port);
    pkt.RemoteUser = user;
    pkt.LocalUser = "stack";
    pkt.LocalDomain = "127.0.0.1";
    pkt.DisplayName = "Stack";
    pkt.Contact = ("sip:stack@127.0.0.1:" + std::to_string(UdpPort())).c_str();
    return pkt;
  }

  EventQueue events;
  // Where the manager's Register goes (0: as the packet says) and with which account.
  uint16_t registrarPort = 0;
  std::string authUser;
  std::string authPassword;
};

// The plain answering owner of a load run, on the calling thread until `done()`: answers each
// call with an SDP and releases it after the peer's BYE; with `letGo` it then unlocks the call, so
// that the manager frees it as it frees the calls of a real owner. Returns the number of calls
// released.
inline int AnswerAndRelease(E2eOwner& owner, const std::function<bool()>& done, bool letGo = false) {
  int released = 0;
  for (;;) {
    std::unique_ptr<CLineEvt> e = owner.events.Next(10);
    if (e == nullptr) {
      if (done()) return released;
      continue;
    }
    if (e->pCall == nullptr) continue;
    if (e->code == EV_CALL_PRESENT) {
      SetPendingSdp(e->pCall, 40500);
      e->pCall->AnswerCall(nullptr);
    } else if (e->code == EV_CALL_TERMINATE) {
      // A call that ended otherwise than by the peer's BYE is hung up without waiting.
      CReleaseCallParam noWait;
      noWait.bNoWait = 1;
      e->pCall->ReleaseCall(&noWait);
      if (letGo) e->pCall->UnlockByApp();
      ++released;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// A raw UDP peer on 127.0.0.1: sends message texts and receives with a time-out.

class UdpPeer {
 public:
  // At a free port of 127.0.0.1, or at `port` of `addr` (network order; 0 for 127.0.0.1).
  explicit UdpPeer(uint16_t port = 0, uint32_t addr = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr != 0 ? addr : Loopback();
    a.sin_port = htons(port);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      socklen_t len = sizeof a;
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
    }
  }
  ~UdpPeer() {
    if (fd_ >= 0) close(fd_);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t Port() const { return port_; }

  void SendTo(uint16_t port, const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = Loopback();
    to.sin_port = htons(port);
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // Replies to where the last message came from.
  void Reply(const std::string& text) { SendTo(lastFrom_, text); }

  // The next datagram, or "" after `ms`.
  std::string Recv(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return "";
    char buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return "";
    lastFrom_ = ntohs(from.sin_port);
    return std::string(buf, static_cast<size_t>(n));
  }
  // The next datagram whose first line starts with `start` ("INVITE", "SIP/2.0 200", "ACK" ...)
  // and that contains `also`; other datagrams (retransmissions) are skipped. "" after `ms`.
  std::string RecvMatching(const std::string& start, int ms = 3000, const std::string& also = "") {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      std::string m = Recv(static_cast<int>(left.count()));
      if (m.empty()) return "";
      if (m.compare(0, start.size(), start) == 0 && (also.empty() || m.find(also) != std::string::npos))
        return m;
    }
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  uint16_t lastFrom_ = 0;
};

// The value of header `name` in a message text ("" when absent).
inline std::string HeaderOf(const std::string& msg, const std::string& name) {
  size_t pos = 0;
  while ((pos = msg.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (msg.compare(pos, name.size(), name) == 0 && msg.size() > pos + name.size() &&
        msg[pos + name.size()] == ':') {
      size_t v = pos + name.size() + 1;
      while (v < msg.size() && msg[v] == ' ') ++v;
      const size_t end = msg.find("\r\n", v);
      return msg.substr(v, end == std::string::npos ? std::string::npos : end - v);
    }
  }
  return "";
}

// The tag parameter of a From or To value.
inline std::string TagOf(const std::string& value) {
  const size_t t = value.find("tag=");
  if (t == std::string::npos) return "";
  const size_t end = value.find_first_of(";> \r", t + 4);
  return value.substr(t + 4, end == std::string::npos ? std::string::npos : end - t - 4);
}

}  // namespace e2e
