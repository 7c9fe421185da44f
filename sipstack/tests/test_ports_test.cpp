// The ports the end-to-end tests hand to their peers (sip_e2e_owner.h, test_ports.h).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <vector>

#include "sip_e2e_owner.h"
#include "test_ports.h"

namespace {

// Test processes that look for ports at the same moment, from the same place (here children forked
// after a first pick, which go on from where it left off), never get the same port: neither a
// single port nor one of a pair (an RTP pair starts at an even port), nor one below a limit. Each
// child keeps its ports until all have picked, as a test keeps them for the peers it starts.
TEST(TestPorts, ProcessesPickingAtOnceNeverShareAPort) {
  constexpr int kChildren = 8;
  ASSERT_NE(e2e::FreePort(), 0);
  int go[2], results[2], done[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(results), 0);
  ASSERT_EQ(pipe(done), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(go[1]);
      close(results[0]);
      close(done[1]);
      char c;
      (void)read(go[0], &c, 1);  // all start when the parent closes its end
      const uint16_t picked[4] = {e2e::FreePort(), vxtest::ReservePorts(2), vxtest::ReserveRtpPorts(),
                                  vxtest::ReservePortBelow(20000)};
      (void)write(results[1], picked, sizeof picked);
      (void)read(done[0], &c, 1);
      _exit(0);
    }
    children.push_back(pid);
  }
  close(go[0]);
  close(results[1]);
  close(done[0]);
  close(go[1]);
  std::multiset<uint16_t> ports;
  uint16_t picked[4];
  int answers = 0;
  while (read(results[0], picked, sizeof picked) == static_cast<ssize_t>(sizeof picked)) {
    ++answers;
    for (uint16_t p : picked) EXPECT_NE(p, 0);
    EXPECT_EQ(picked[2] % 2, 0) << "RTP port " << picked[2];
    EXPECT_LT(picked[3], 20000) << "port below 20000";
    for (int k : {1, 2}) ports.insert({picked[k], static_cast<uint16_t>(picked[k] + 1)});
    ports.insert({picked[0], picked[3]});
    if (answers == kChildren) break;
  }
  close(done[1]);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);
  close(results[0]);
  EXPECT_EQ(answers, kChildren) << "every child's ports";
  for (auto p = ports.begin(); p != ports.end(); p = ports.upper_bound(*p))
    EXPECT_EQ(ports.count(*p), 1u) << "port " << *p << " handed to more than one process";
}

}  // namespace
