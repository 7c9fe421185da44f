// Voice-mail scripts that end their process, or renew their manager, from within the save's
// events. The script is a process of its own (vm_script_host) that makes the registered
// VexaComLib.so by its ProgID, in a single- or a multithreaded apartment, against the simulated
// PBX and the voice-mail server stand-in running here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/activation.h"
#include "registry_read.h"
#include "sim_pbx.h"
#include "temp_registry.h"
#include "vm_server.h"

extern char** environ;

namespace {

using linksim::LinkSimServer;
using linksim::SimLine;
using linksim::SimPbx;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kBytes = 20000;  // twenty chunks, one every 20 ms
const std::string kMessage = "1231201100000.v.n";

// The host's run: what it said, how it ended, and how long it took from its last line to its end.
struct HostRun {
  std::vector<std::string> lines;
  std::optional<int> status;  // its exit status; none when it was killed for hanging
  int64_t lastLineToEndMs = -1;
};

class VMScriptHost : public ::testing::Test {
 protected:
  void SetUp() override {
    vxtest::MakeStandardClassKeys();
    ASSERT_EQ(platform::com::RegisterServerModule(VEXACOMLIB_SO, true), S_OK);
    ASSERT_NE(link_.Start(), 0);
    SimLine own;
    own.pad = 100;
    own.number = "100";
    pbx_.AddLine(own);
    char pattern[] = "/tmp/vxvmhost.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "100");
    std::ofstream(root_ / "100" / kMessage, std::ios::binary) << std::string(kBytes, '\x55');
    std::ofstream(root_ / "100" / (kMessage + ".meta")) << "RATE=32\n";
    vmserver::Options o;
    o.port = 0;
    o.root = root_.string();
    o.chunkSize = 1000;
    o.chunkDelayMs = 20;
    vm_ = std::make_unique<vmserver::Server>(o);
    ASSERT_TRUE(vm_->Start());
  }
  void TearDown() override {
    vm_.reset();
    link_.Stop();
    fs::remove_all(root_);
  }

  // Runs the host with the scenario in `apartment` ("sta" or "mta"), saving to `file`; kills it
  // when it has not ended `limitMs` after its start.
  HostRun RunHost(const std::string& apartment, const std::string& scenario, const fs::path& file,
              uint32_t limitMs = 30000) {
    HostRun run;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      if (var.rfind("ASAN_OPTIONS=", 0) != 0 && var.rfind("VX_VOICEMAIL_PORT=", 0) != 0) env.push_back(var);
    }
    // A script that ends its process from within an event leaves its objects to the exit.
    env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    env.push_back("VX_VOICEMAIL_PORT=" + std::to_string(vm_->Port()));
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string port = std::to_string(link_.Port()), path = file.string();
    std::string apt = apartment, what = scenario;
    char* args[] = {const_cast<char*>(VM_SCRIPT_HOST), port.data(), apt.data(), what.data(), path.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, VM_SCRIPT_HOST, &actions, nullptr, args, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      return run;
    }
    const auto start = Clock::now();
    auto lastLine = start;
    std::string pending;
    bool listed = false;
    for (;;) {
      // The list comes with the server's news of the mailbox, once the host's manager is there.
      if (!listed && std::find(run.lines.begin(), run.lines.end(), "manager") != run.lines.end())
        listed = vm_->SendLine("UPDATEDATA=1 EXT=100");
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        run.lastLineToEndMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastLine).count();
        if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
        break;
      }
      if (Clock::now() - start > std::chrono::milliseconds(limitMs)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char buf[512];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
          run.lines.push_back(pending.substr(0, nl));
          lastLine = Clock::now();
        }
      }
    }
    ::close(out[0]);
    return run;
  }

  vxtest::TempRegistry registry_;
  LinkSimServer link_;
  SimPbx pbx_{link_};
  fs::path root_;
  std::unique_ptr<vmserver::Server> vm_;
};

// A one-shot script: "save the message, and quit when it is done" (or at its first chunk). Its
// exit from within the event ends the process at once, whether the event runs on the script's own
// thread (single-threaded apartment) or on the library's (multithreaded), and whether it let go of
// the manager first. A save cut short by the exit leaves no file; one that ended stays whole.
struct ExitRow {
  const char* name;
  const char* apartment;
  const char* scenario;
};

void PrintTo(const ExitRow& r, std::ostream* os) { *os << r.name; }

class VMScriptExit : public VMScriptHost, public ::testing::WithParamInterface<ExitRow> {};

TEST_P(VMScriptExit, EndsTheProcessAtOnce) {
  const ExitRow row = GetParam();
  const fs::path file = root_ / "saved.wav";
  const HostRun run = RunHost(row.apartment, row.scenario, file);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back(), "exiting");
  ASSERT_TRUE(run.status.has_value()) << "the process hung in its exit and was killed";
  EXPECT_EQ(*run.status, 0);
  EXPECT_LT(run.lastLineToEndMs, 5000);
  if (std::string(row.scenario).find("-end") != std::string::npos) {
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 44u + 4 * kBytes);
  } else {
    EXPECT_FALSE(fs::exists(file)) << "a save cut short leaves no file";
  }
}

INSTANTIATE_TEST_SUITE_P(VMScriptHost, VMScriptExit,
                         ::testing::Values(ExitRow{"StaAtTheEnd", "sta", "exit-end"},
                                           ExitRow{"StaWithinAChunk", "sta", "exit-continue"},
                                           ExitRow{"StaLettingGoAtTheEnd", "sta", "release-exit-end"},
                                           ExitRow{"StaLettingGoWithinAChunk", "sta", "release-exit-continue"},
                                           ExitRow{"MtaAtTheEnd", "mta", "exit-end"},
                                           ExitRow{"MtaWithinAChunk", "mta", "exit-continue"},
                                           ExitRow{"MtaLettingGoAtTheEnd", "mta", "release-exit-end"},
                                           ExitRow{"MtaLettingGoWithinAChunk", "mta", "release-exit-continue"}),
                         [](const ::testing::TestParamInfo<ExitRow>& info) { return std::string(info.param.name); });

// A script lets go of its manager within the save's end and asks the session for a new one there:
// the request fails at once and says why (the connection is busy until the event has returned).
// Asked for again once the event has returned, the new manager connects.
class VMScriptRenew : public VMScriptHost, public ::testing::WithParamInterface<const char*> {};

TEST_P(VMScriptRenew, WithinTheEventFailsAtOnceAndAfterItConnects) {
  const fs::path file = root_ / "saved.wav";
  const HostRun run = RunHost(GetParam(), "renew", file);
  ASSERT_TRUE(run.status.has_value()) << "killed";
  EXPECT_EQ(*run.status, 0);
  std::string within, after;
  for (const std::string& l : run.lines) {
    if (l.rfind("within ", 0) == 0) within = l;
    if (l.rfind("after ", 0) == 0) after = l;
  }
  ASSERT_EQ(within.substr(0, 18), "within 0x80004005 ") << within;
  EXPECT_LT(std::stol(within.substr(18)), 1000) << within;
  EXPECT_NE(within.find("within an event"), std::string::npos) << within;
  EXPECT_EQ(after, "after 0x00000000");
  EXPECT_EQ(run.lines.back(), "connected");
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(fs::file_size(file), 44u + 4 * kBytes);
}

INSTANTIATE_TEST_SUITE_P(VMScriptHost, VMScriptRenew, ::testing::Values("sta", "mta"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
