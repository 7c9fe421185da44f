// CantivoCoreDLL.so as a host drives it: loaded with dlopen, the eleven functions bound by name,
// notifications recorded by a plain callback; each test in a private registry, data root and
// set of ports on 127.0.0.1.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cantivo/CantivoLoader.h"
#include "sip_e2e_owner.h"
#include "temp_registry.h"

namespace cantivo_e2e {

namespace fs = std::filesystem;

// The core as a host binds it; a test fails at once when it cannot be loaded.
struct Api : CantivoApi {
  void Load() {
    const std::string error = CantivoApi::Load(CANTIVO_SO);
    ASSERT_EQ(error, "");
  }
};

// Every notification the callbacks received, tagged with the callback that got it.
class Recorder {
 public:
  struct Entry {
    int tag;
    sCantivoNotify n;
  };
  static Recorder& Instance() {
    static Recorder r;
    return r;
  }
  void Add(int tag, const sCantivoNotify* n) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back({tag, *n});
    cv_.notify_all();
  }
  // Waits for a call event (code 0) with `word0` after those already taken; true when it came.
  bool WaitCallEvent(int32_t word0, int ms = 8000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
      for (size_t i = next_; i < entries_.size(); ++i) {
        if (entries_[i].n.code == 0 && entries_[i].n.payload[0] == word0) {
          next_ = i + 1;
          return true;
        }
      }
      return false;
    });
  }
  // Word 0 of every call event so far (of the callback `tag`, or of both).
  std::vector<int32_t> CallEvents(int tag = -1) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int32_t> out;
    for (const Entry& e : entries_) {
      if (e.n.code == 0 && (tag < 0 || e.tag == tag)) out.push_back(e.n.payload[0]);
    }
    return out;
  }
  // Word 0 of every device failure (code 1) so far.
  std::vector<int32_t> DeviceEvents() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int32_t> out;
    for (const Entry& e : entries_) {
      if (e.n.code == CANTIVO_NOTIFY_DEVICE) out.push_back(e.n.payload[0]);
    }
    return out;
  }
  // Word 2 of each "released": the result of the SIP release.
  std::vector<int32_t> ReleaseResults() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int32_t> out;
    for (const Entry& e : entries_) {
      if (e.n.code == 0 && e.n.payload[0] == CANTIVO_CALL_RELEASED) out.push_back(e.n.payload[2]);
    }
    return out;
  }
  // The payloads of the RTP statistics (code 2) so far.
  std::vector<sCantivoNotify> Stats() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<sCantivoNotify> out;
    for (const Entry& e : entries_) {
      if (e.n.code == CANTIVO_NOTIFY_RTP) out.push_back(e.n);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    entries_.clear();
    next_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
  size_t next_ = 0;
};

inline int32_t RecordA(sCantivoNotify* n) {
  Recorder::Instance().Add(0, n);
  return 0;
}
inline int32_t RecordB(sCantivoNotify* n) {
  Recorder::Instance().Add(1, n);
  return 0;
}

inline std::string ReadFile(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void SetEnv(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

// sipp as the PBX, with a fixed argument list; its messages are traced to a file with their
// times.
class Pbx {
 public:
  // sipp calls the core at 127.0.0.1:`corePort` from a free port.
  static std::unique_ptr<Pbx> Calling(const std::string& scenario, uint16_t corePort, int calls = 1) {
    return std::unique_ptr<Pbx>(
        new Pbx(scenario, "127.0.0.1", e2e::FreePort(), "127.0.0.1:" + std::to_string(corePort), calls));
  }
  // sipp at `addr` calls the core at `target` (address:port) with the scenario file `path`, with a
  // media port of its own for the RTP it streams.
  static std::unique_ptr<Pbx> CallingWithMedia(const std::string& path, const std::string& addr,
                                               const std::string& target) {
    return std::unique_ptr<Pbx>(new Pbx(path, addr, e2e::FreePort(), target, 1, true));
  }
  // sipp waits at `addr`:`port` for the core's requests, once it holds that address itself (or
  // has ended, or 30 s have passed: Listening() tells). The core sends to fixed ports (5060,
  // 10060): a test process of another suite on the machine that serves at the same address and
  // port goes first.
  static std::unique_ptr<Pbx> Serving(const std::string& scenario, const std::string& addr, uint16_t port,
                                      int calls = 1) {
    auto turn = std::make_unique<vxtest::FixedPortTurn>(addr, port);
    auto pbx = std::unique_ptr<Pbx>(new Pbx(scenario, addr, port, "", calls));
    pbx->turn_ = std::move(turn);
    pbx->listening_ = pbx->sipp_->WaitListening(port, 30000, inet_addr(addr.c_str()));
    pbx->where_ = addr + ":" + std::to_string(port);
    return pbx;
  }
  ~Pbx() { std::remove(trace_.c_str()); }

  int Wait(int ms = 20000) { return sipp_->Wait(ms); }
  std::string Output() const { return sipp_->Output() + "\n" + ReadFile(trace_); }
  // The messages sipp saw and sent, each with its time (seconds of the day).
  struct Message {
    double time;
    bool received;
    std::string text;
  };
  std::vector<Message> Messages() const {
    std::vector<Message> out;
    std::istringstream in(ReadFile(trace_));
    std::string line;
    Message* current = nullptr;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      int h = 0, m = 0;
      double sec = 0;
      char kind[32] = {};
      if (line.rfind("----", 0) == 0) {
        const size_t at = line.find_last_of(' ');
        if (at != std::string::npos && std::sscanf(line.c_str() + at + 1, "%d:%d:%lf", &h, &m, &sec) == 3) {
          out.push_back({h * 3600.0 + m * 60.0 + sec, false, ""});
          current = &out.back();
        }
        continue;
      }
      if (current == nullptr) continue;
      if (current->text.empty() && std::sscanf(line.c_str(), "UDP message %31s", kind) == 1) {
        current->received = std::string(kind) == "received";
        continue;
      }
      current->text += line + "\n";
    }
    return out;
  }
  // The times of the requests with `method` that sipp received.
  std::vector<double> RequestTimes(const std::string& method, const std::string& with = "") const {
    std::vector<double> out;
    for (const Message& m : Messages()) {
      size_t start = m.text.find_first_not_of("\n");
      if (m.received && start != std::string::npos &&
          m.text.compare(start, method.size() + 1, method + " ") == 0 &&
          (with.empty() || m.text.find(with) != std::string::npos)) {
        out.push_back(m.time);
      }
    }
    return out;
  }

  // Success when sipp serves (a sipp that calls always does); otherwise a failure that shows what
  // sipp wrote.
  ::testing::AssertionResult Listening() const {
    if (listening_) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "sipp does not listen at " << where_ << ":\n" << Output();
  }

 private:
  // `scenario`: a file of the test data, or a path. With `media` sipp streams from a port of its
  // own, and a call may last longer.
  Pbx(const std::string& scenario, const std::string& addr, uint16_t port, const std::string& target,
      int calls, bool media = false) {
    static int n = 0;
    trace_ = "/tmp/vx_cantivo_sipp_" + std::to_string(getpid()) + "_" + std::to_string(++n) + ".msg";
    std::vector<std::string> args = {"-sf",
                                     scenario.front() == '/' ? scenario : std::string(SOFTPHONE_SIPP_DIR) + scenario,
                                     "-t",
                                     "u1",
                                     "-i",
                                     addr,
                                     "-p",
                                     std::to_string(port),
                                     "-m",
                                     std::to_string(calls),
                                     "-timeout",
                                     "30",
                                     "-timeout_error",
                                     "-recv_timeout",
                                     "10000",
                                     "-nostdin",
                                     "-nd",
                                     "-trace_err",
                                     "-error_file",
                                     "/dev/stderr",
                                     "-trace_msg",
                                     "-message_file",
                                     trace_};
    if (media) {
      for (const std::string& a : {std::string("-mi"), addr, std::string("-mp"), std::to_string(e2e::FreePort()),
                                   std::string("-timeout"), std::string("60"), std::string("-recv_timeout"),
                                   std::string("20000")}) {
        args.push_back(a);
      }
    }
    if (!target.empty()) args.push_back(target);
    sipp_ = std::make_unique<e2e::Sipp>(args);
  }
  std::unique_ptr<vxtest::FixedPortTurn> turn_;  // released after sipp has ended
  std::unique_ptr<e2e::Sipp> sipp_;
  std::string trace_;
  bool listening_ = true;
  std::string where_;
};

// The environment of one core: registry, data root, a sound device that needs no card, and the
// SIP ports. The core keeps per-process state (its trace folder, its instance), so each test runs
// in a process of its own, as ctest runs them. The core sends to the PBX's fixed ports (5060,
// 10060), where the tests' peers serve: in a network namespace of the process's own where the
// machine allows it, else taking turns with other test processes (Pbx::Serving).
class CoreTest : public ::testing::Test {
 protected:
  CoreTest() {
    vxtest::OwnNetwork();
    Recorder::Instance().Clear();
    dataRoot_ = registry_.dir() + "/data";
    fs::create_directories(dataRoot_);
    SetEnv("VX_DATA_ROOT", dataRoot_);
    SetEnv("VX_AUDIO_BACKEND", "file");  // plays into nothing
    sipPort = e2e::FreePort();
    SetEnv("VX_CANTIVO_SIP_ADDR", "127.0.0.1");
    SetEnv("VX_CANTIVO_SIP_PORT", std::to_string(sipPort));
    SetEnv("VX_CANTIVO_SIP_PORT2", std::to_string(e2e::FreePort()));
  }
  ~CoreTest() override {
    if (api.Uninitialize != nullptr) api.Uninitialize();
  }
  void SetUp() override { api.Load(); }

  int32_t Start(CantivoNotifyProc callback = RecordA, int32_t mode = 0) {
    sCantivoInit init{};
    init.callback = callback;
    init.mode = mode;
    return api.Initialize(init);
  }
  // Waits until the line thread takes requests (it starts after half a second).
  bool WaitLineReady() {
    return e2e::Eventually([&] {
      sCantivoConfig c{};
      c.kind = CANTIVO_CONFIG_TRACE;
      return api.GetConfig(&c) == 0 && LineLog().find("State Change (ST_INIT->ST_IDLE)") != std::string::npos;
    });
  }
  fs::path TraceFolder() const { return fs::path(dataRoot_) / "users/appdata/roaming/norvane/trace/cantivo"; }
  std::string MainLog() const { return ReadFile(TraceFolder() / "Cantivo.log"); }
  std::string LineLog() const { return ReadFile(TraceFolder() / "Cantivo_line.log"); }
  std::string SipLog() const { return ReadFile(TraceFolder() / "SIPMan_Cantivo.log"); }

  vxtest::TempRegistry registry_;
  std::string dataRoot_;
  uint16_t sipPort = 0;
  Api api;
};

}  // namespace cantivo_e2e
