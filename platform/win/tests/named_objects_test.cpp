#include "platform/win/named_objects.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "virtual_time.h"
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/win/clock.h"
#include "platform/win/event.h"
#include "platform/win/types.h"
#include "platform/win/win32.h"

using namespace platform::win;

namespace {

// Each test gets its own runtime directory and object names no other test process uses.
class NamedObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vx-named-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("VX_RUNTIME_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VX_RUNTIME_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::string Unique(const std::string& base) {
    return base + "-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  std::string dir_;
};

// Runs `body` in a child process and returns its exit status (-1 when it did not exit normally).
template <typename F>
pid_t Spawn(F body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  return pid;
}

int Join(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Like Join, but a child that has not ended within `ms` (a call in it that hangs) is killed and
// gives -2. The time is a guard against a hang, far beyond what the child needs.
int JoinWithin(pid_t pid, int ms) {
  for (int i = 0; i < ms; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    usleep(1000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -2;
}

// Sets the event `name` `times` times from a child process, which a hung Set cannot take the test
// down with: 0 when every Set returned.
int SetElsewhere(const std::string& name, int times) {
  const pid_t setter = Spawn([&] {
    for (int i = 0; i < times; ++i)
      if (!SetNamedEventByName(name)) return 1;
    return 0;
  });
  return JoinWithin(setter, 30000);
}

// Kills a child with SIGKILL and reaps it.
void Kill(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

bool Exists(const std::string& shmName) { return access(("/dev/shm" + shmName).c_str(), F_OK) == 0; }

// Waits until `n` threads wait on the named event or mutex.
template <typename Object>
void WaitForWaiters(Object& object, uint32_t n) {
  for (int i = 0; i < 5000 && object.WaitingCount() < n; ++i) usleep(1000);
  ASSERT_EQ(object.WaitingCount(), n) << "threads waiting on the object";
}

}  // namespace

TEST(NamedObjectNames, PrefixesAndBackslashesAreCleaned) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"Global\\SelkarLog", "SelkarLog"},
      {"Local\\SelkarLog", "SelkarLog"},
      {"SelkarLog", "SelkarLog"},
      {"Global\\a\\b", "ab"},
      {"x\\y\\", "xy"},
      {"global\\x", "globalx"},
      {"Global\\Local\\z", "Localz"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanObjectName(c.in), c.out) << c.in;
  EXPECT_EQ(NamedEventShmName("Global\\SelkarLog"), NamedEventShmName("SelkarLog"));
  // The shared-memory name is one path component, keeps names apart and carries the user id.
  EXPECT_NE(NamedEventShmName("a/b"), NamedEventShmName("a%2Fb"));
  EXPECT_EQ(NamedEventShmName("a/b").find('/', 1), std::string::npos);
  EXPECT_NE(NamedEventShmName("a").find("-" + std::to_string(geteuid()) + "-"), std::string::npos);
  EXPECT_NE(NamedEventShmName("a"), NamedMutexShmName("a"));
  EXPECT_LT(NamedEventShmName(std::string(1000, 'x')).size(), 255u);
  EXPECT_NE(NamedEventShmName(std::string(1000, 'x')), NamedEventShmName(std::string(1001, 'x')));
  EXPECT_EQ(NamedEvent::CreateOrOpen("Global\\", false, false), nullptr);
}

TEST_F(NamedObjects, SecondCreatorGetsTheExistingObjectAndItsArgumentsAreIgnored) {
  const std::string name = Unique("ev");
  bool existed = true;
  auto first = NamedEvent::CreateOrOpen("Global\\" + name, false, false, &existed);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(first->Name(), name);

  // Another process asks for a signalled manual-reset event of the same name.
  const pid_t child = Spawn([&] {
    bool childExisted = false;
    auto ev = NamedEvent::CreateOrOpen(name, true, true, &childExisted);
    return ev && childExisted ? 0 : 1;
  });
  EXPECT_EQ(Join(child), 0);
  EXPECT_EQ(first->Wait(0), WAIT_TIMEOUT);  // still unsignalled ...
  first->Set();
  auto second = NamedEvent::CreateOrOpen(name, true, true, &existed);
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(existed);
  EXPECT_EQ(second->Wait(0), WAIT_OBJECT_0);  // ... and still auto-reset
  EXPECT_EQ(first->Wait(0), WAIT_TIMEOUT);
}

TEST_F(NamedObjects, EventSetInAnotherProcessWakesTheWaiter) {
  const std::string name = Unique("ev");
  auto ev = NamedEvent::CreateOrOpen(name, false, false);
  ASSERT_NE(ev, nullptr);
  const pid_t child = Spawn([&] {
    usleep(20000);
    return SetNamedEventByName("Global\\" + name) ? 0 : 1;
  });
  EXPECT_EQ(ev->Wait(10000), WAIT_OBJECT_0);
  EXPECT_EQ(Join(child), 0);
  EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);
  EXPECT_FALSE(SetNamedEventByName(Unique("absent")));
}

TEST_F(NamedObjects, AutoResetReleasesOneWaiterPerSetAcrossProcesses) {
  const std::string name = Unique("ev");
  auto ev = NamedEvent::CreateOrOpen(name, false, false);
  ASSERT_NE(ev, nullptr);
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i)
    children.push_back(Spawn([&] { return ev->Wait(20000) == WAIT_OBJECT_0 ? 0 : 1; }));
  WaitForWaiters(*ev, 3);
  // Two Sets in a row release two of the three waiters; nothing is left signalled.
  ev->Set();
  ev->Set();
  int done = 0, status = 0;
  while (done < 2) {
    const pid_t p = waitpid(-1, &status, 0);
    ASSERT_GT(p, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ++done;
  }
  usleep(50000);
  EXPECT_EQ(ev->WaitingCount(), 1u);
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), 0);  // the third still waits
  ev->Set();
  EXPECT_EQ(waitpid(-1, &status, 0) > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  // With nobody waiting, Sets coalesce into one signalled state.
  ev->Set();
  ev->Set();
  EXPECT_EQ(ev->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);
}

TEST_F(NamedObjects, ManualResetReleasesEveryWaiterAndStaysSet) {
  const std::string name = Unique("ev");
  auto ev = NamedEvent::CreateOrOpen(name, true, false);
  ASSERT_NE(ev, nullptr);
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i)
    children.push_back(Spawn([&] { return ev->Wait(20000) == WAIT_OBJECT_0 ? 0 : 1; }));
  WaitForWaiters(*ev, 3);
  ev->Set();
  ev->Reset();  // those already waiting are released even so
  for (pid_t c : children) EXPECT_EQ(Join(c), 0);
  EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);
  ev->Set();
  EXPECT_EQ(ev->Wait(0), WAIT_OBJECT_0);
  EXPECT_EQ(ev->Wait(0), WAIT_OBJECT_0);
}

TEST_F(NamedObjects, WaitTimesOutOnTheVirtualClock) {
  VirtualClock clock;
  ScopedClock scoped(&clock);
  auto ev = NamedEvent::CreateOrOpen(Unique("ev"), false, false);
  ASSERT_NE(ev, nullptr);
  std::atomic<uint32_t> result{1};
  std::thread t([&] { result = ev->Wait(60000); });
  WaitForWaiters(*ev, 1);
  clock.Advance(59999);
  usleep(20000);
  EXPECT_EQ(result.load(), 1u);
  clock.Advance(1);
  t.join();
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
}

TEST_F(NamedObjects, ObjectIsPrivateToTheUser) {
  const std::string name = Unique("ev");
  auto ev = NamedEvent::CreateOrOpen(name, false, false);
  ASSERT_NE(ev, nullptr);
  struct stat st;
  ASSERT_EQ(stat(("/dev/shm" + NamedEventShmName(name)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  if (geteuid() == 0) {
    const std::string path = "/dev/shm" + NamedEventShmName(name);
    const pid_t child = Spawn([&] {
      if (setgid(65534) != 0 || setuid(65534) != 0) return 2;
      return open(path.c_str(), O_RDWR) < 0 && errno == EACCES ? 0 : 1;
    });
    EXPECT_EQ(Join(child), 0);
  }
  // An object of that name that is not private (planted by someone else) is refused.
  const std::string planted = Unique("planted");
  const int fd = shm_open(NamedEventShmName(planted).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  fchmod(fd, 0666);
  close(fd);
  EXPECT_EQ(NamedEvent::CreateOrOpen(planted, false, false), nullptr);
  shm_unlink(NamedEventShmName(planted).c_str());
}

TEST_F(NamedObjects, LastCloseRemovesTheObjectAndDeadUsersDoNotKeepIt) {
  const std::string name = Unique("ev");
  {
    auto a = NamedEvent::CreateOrOpen(name, true, true);
    auto b = NamedEvent::Open(name);
    ASSERT_NE(b, nullptr);
    a.reset();
    EXPECT_TRUE(Exists(NamedEventShmName(name)));
  }
  EXPECT_FALSE(Exists(NamedEventShmName(name)));
  EXPECT_EQ(NamedEvent::Open(name), nullptr);

  // A process that created and set it, then died without closing it.
  const pid_t child = Spawn([&] {
    auto ev = NamedEvent::CreateOrOpen(name, true, true);
    _exit(ev ? 0 : 1);  // no destructor runs
    return 1;
  });
  ASSERT_EQ(Join(child), 0);
  EXPECT_EQ(NamedEvent::Open(name), nullptr);
  bool existed = true;
  auto fresh = NamedEvent::CreateOrOpen(name, false, false, &existed);
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(existed);
  EXPECT_EQ(fresh->Wait(0), WAIT_TIMEOUT);  // the new creator's state, not the dead one's
}

TEST_F(NamedObjects, WaitAnyMixesInProcessAndNamedEvents) {
  const std::string name = Unique("SelkarLog");
  Event stop(true, false);
  auto notify = NamedEvent::CreateOrOpen(name, false, false);
  ASSERT_NE(notify, nullptr);
  Waitable* objects[] = {&stop, notify.get()};

  const pid_t child = Spawn([&] {
    usleep(20000);
    return SetNamedEventByName(name) ? 0 : 1;
  });
  EXPECT_EQ(WaitAny(objects, 2, 10000), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(Join(child), 0);
  EXPECT_EQ(notify->Wait(0), WAIT_TIMEOUT);  // consumed by the wait

  // Both signalled: index 0 wins and only it is consumed.
  notify->Set();
  stop.Set();
  EXPECT_EQ(WaitAny(objects, 2, 0), WAIT_OBJECT_0);
  EXPECT_EQ(notify->Wait(0), WAIT_OBJECT_0);

  // An in-process Set ends a wait blocked on the named object.
  stop.Reset();
  std::thread setter([&] {
    usleep(20000);
    stop.Set();
  });
  EXPECT_EQ(WaitAny(objects, 2, 10000), WAIT_OBJECT_0);
  setter.join();

  Waitable* withNull[] = {notify.get(), nullptr};
  EXPECT_EQ(WaitAny(withNull, 2, 0), WAIT_FAILED);
}

TEST_F(NamedObjects, WaitAnyWithNamedEventTimesOutOnTheVirtualClock) {
  VirtualClock clock;
  ScopedClock scoped(&clock);
  Event stop(true, false);
  auto notify = NamedEvent::CreateOrOpen(Unique("ev"), false, false);
  ASSERT_NE(notify, nullptr);
  Waitable* objects[] = {&stop, notify.get()};
  std::atomic<uint32_t> result{1};
  uint64_t startedAt = 0, endedAt = 0;
  std::thread t([&] {
    startedAt = clock.NowMs();
    result = WaitAny(objects, 2, 15000);
    endedAt = clock.NowMs();
  });
  vxtest::AdvanceUntil(clock, [&] { return result.load() != 1u; });
  t.join();
  EXPECT_GE(endedAt - startedAt, 15000u);
  EXPECT_EQ(result.load(), WAIT_TIMEOUT);
}

TEST_F(NamedObjects, MutexAbandonedByADeadProcessIsOwnedWithWaitAbandoned) {
  const std::string name = Unique("mx");
  auto mx = NamedMutex::CreateOrOpen("Global\\" + name);
  ASSERT_NE(mx, nullptr);
  const pid_t child = Spawn([&] {
    auto own = NamedMutex::CreateOrOpen(name);
    _exit(own && own->Lock(INFINITE) == WAIT_OBJECT_0 ? 0 : 1);  // dies holding it
    return 1;
  });
  ASSERT_EQ(Join(child), 0);
  EXPECT_EQ(mx->Lock(0), WAIT_ABANDONED);
  EXPECT_EQ(mx->Lock(0), WAIT_OBJECT_0);  // recursive
  EXPECT_TRUE(mx->Unlock());
  EXPECT_TRUE(mx->Unlock());
  EXPECT_FALSE(mx->Unlock());
  EXPECT_EQ(mx->Lock(0), WAIT_OBJECT_0);  // consistent again: no second abandonment
  EXPECT_TRUE(mx->Unlock());
}

// A process killed while it waits on an event (or at any moment while it sets it) leaves the event
// working for everybody else: Sets return at once and later waiters wake.
TEST_F(NamedObjects, AProcessKilledWaitingOnOrSettingAnEventLeavesItWorking) {
  const std::string name = Unique("SelkarLog");
  auto ev = NamedEvent::CreateOrOpen(name, false, false);
  ASSERT_NE(ev, nullptr);
  const pid_t waiter = Spawn([&] {
    auto e = NamedEvent::Open(name);
    return e && e->Wait(INFINITE) == WAIT_OBJECT_0 ? 0 : 1;
  });
  WaitForWaiters(*ev, 1);
  Kill(waiter);
  ASSERT_EQ(SetElsewhere(name, 3), 0) << "Set hung after a waiter was killed";
  EXPECT_EQ(ev->Wait(0), WAIT_OBJECT_0);  // the three Sets, with nobody left waiting
  EXPECT_EQ(ev->Wait(0), WAIT_TIMEOUT);
  const pid_t next = Spawn([&] {
    auto e = NamedEvent::Open(name);
    return e && e->Wait(20000) == WAIT_OBJECT_0 ? 0 : 1;
  });
  WaitForWaiters(*ev, 1);
  ASSERT_EQ(SetElsewhere(name, 1), 0);
  EXPECT_EQ(JoinWithin(next, 30000), 0);

  // Waiters and setters of both kinds of event killed wherever they happen to be.
  for (bool manual : {false, true}) {
    const std::string busy = Unique(manual ? "busy-manual" : "busy-auto");
    auto shared = NamedEvent::CreateOrOpen(busy, manual, false);
    ASSERT_NE(shared, nullptr);
    for (int round = 0; round < 10; ++round) {
      std::vector<pid_t> children;
      for (int i = 0; i < 3; ++i) {
        children.push_back(Spawn([&] {
          auto e = NamedEvent::Open(busy);
          for (;;) e->Wait(INFINITE);
          return 0;
        }));
      }
      for (int i = 0; i < 2; ++i) {
        children.push_back(Spawn([&] {
          auto e = NamedEvent::Open(busy);
          for (;;) {
            e->Set();
            if (e->Wait(1) == WAIT_OBJECT_0) e->Reset();
          }
          return 0;
        }));
      }
      usleep(20000);
      for (pid_t c : children) Kill(c);
      const pid_t check = Spawn([&] {
        auto e = NamedEvent::Open(busy);
        if (!e) return 1;
        for (int i = 0; i < 3; ++i) e->Set();
        e->Reset();
        return e->Wait(0) == WAIT_TIMEOUT ? 0 : 2;
      });
      ASSERT_EQ(JoinWithin(check, 30000), 0) << "round " << round;
      const pid_t wakes = Spawn([&] { return NamedEvent::Open(busy)->Wait(20000) == WAIT_OBJECT_0 ? 0 : 1; });
      WaitForWaiters(*shared, 1);
      ASSERT_EQ(SetElsewhere(busy, 1), 0) << "round " << round;
      ASSERT_EQ(JoinWithin(wakes, 30000), 0) << "round " << round;
      shared->Reset();
    }
  }
}

TEST_F(NamedObjects, AMutexHeldOrAwaitedByKilledProcessesIsTakenAbandoned) {
  const std::string name = Unique("mx");
  auto mx = NamedMutex::CreateOrOpen(name);
  ASSERT_NE(mx, nullptr);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = Spawn([&] {
    auto own = NamedMutex::CreateOrOpen(name);
    if (!own || own->Lock(INFINITE) != WAIT_OBJECT_0) return 1;
    const char c = 'h';
    if (write(ready[1], &c, 1) != 1) return 1;
    for (;;) pause();
    return 0;
  });
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  // Another process blocked in Lock behind the holder, killed there too.
  const pid_t queued = Spawn([&] {
    auto own = NamedMutex::CreateOrOpen(name);
    own->Lock(INFINITE);
    return 0;
  });
  WaitForWaiters(*mx, 1);
  Kill(queued);
  EXPECT_EQ(mx->WaitingCount(), 0u) << "the killed waiter struck off";
  Kill(holder);
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(mx->Lock(0), WAIT_ABANDONED);
  EXPECT_TRUE(mx->Unlock());
  const pid_t next = Spawn([&] {
    auto own = NamedMutex::CreateOrOpen(name);
    return own && own->Lock(10000) == WAIT_OBJECT_0 && own->Unlock() ? 0 : 1;
  });
  EXPECT_EQ(JoinWithin(next, 30000), 0);
}

// Objects outlive their processes until the machine restarts: one of an earlier layout (or left
// half-made) under the name is replaced by the next creator, and is no object to an opener.
TEST_F(NamedObjects, AnObjectOfAnotherLayoutIsReplacedByTheNextCreator) {
  for (const bool event : {true, false}) {
    const std::string name = Unique(event ? "old-ev" : "old-mx");
    const std::string shm = event ? NamedEventShmName(name) : NamedMutexShmName(name);
    for (const size_t size : {size_t{64}, size_t{4096}}) {
      SCOPED_TRACE(std::to_string(event) + "/" + std::to_string(size));
      const int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
      const uint32_t oldMagic = 0x4F4E5856;
      ASSERT_EQ(pwrite(fd, &oldMagic, sizeof oldMagic, 0), static_cast<ssize_t>(sizeof oldMagic));
      close(fd);
      if (event) {
        EXPECT_EQ(NamedEvent::Open(name), nullptr);
        bool existed = true;
        auto ev = NamedEvent::CreateOrOpen(name, false, false, &existed);
        ASSERT_NE(ev, nullptr);
        EXPECT_FALSE(existed);
        ev->Set();
        EXPECT_EQ(ev->Wait(0), WAIT_OBJECT_0);
      } else {
        auto mx = NamedMutex::CreateOrOpen(name);
        ASSERT_NE(mx, nullptr);
        EXPECT_EQ(mx->Lock(0), WAIT_OBJECT_0);
        EXPECT_TRUE(mx->Unlock());
      }
      EXPECT_FALSE(Exists(shm));  // the last close removed the new one
    }
  }
}

TEST_F(NamedObjects, MutexIsOwnerBound) {
  const std::string name = Unique("mx");
  bool existed = true;
  auto mx = NamedMutex::CreateOrOpen(name, &existed);
  ASSERT_NE(mx, nullptr);
  EXPECT_FALSE(existed);
  auto other = NamedMutex::CreateOrOpen(name, &existed);
  EXPECT_TRUE(existed);
  ASSERT_EQ(mx->Lock(INFINITE), WAIT_OBJECT_0);
  ASSERT_EQ(other->Lock(INFINITE), WAIT_OBJECT_0);  // same object, same thread: depth 2

  std::thread stranger([&] {
    EXPECT_FALSE(mx->Unlock());
    EXPECT_EQ(mx->Lock(0), WAIT_TIMEOUT);
  });
  stranger.join();
  const pid_t child = Spawn([&] {
    auto m = NamedMutex::CreateOrOpen(name);
    return m && !m->Unlock() && m->Lock(0) == WAIT_TIMEOUT ? 0 : 1;
  });
  EXPECT_EQ(Join(child), 0);

  EXPECT_TRUE(other->Unlock());  // unlocking through another handle of the name
  EXPECT_TRUE(mx->Unlock());
  std::thread taker([&] {
    EXPECT_EQ(mx->Lock(0), WAIT_OBJECT_0);
    EXPECT_TRUE(mx->Unlock());
  });
  taker.join();
}

TEST_F(NamedObjects, MutexLockTimesOutOnTheVirtualClockAndHandleCloseReleases) {
  const std::string name = Unique("mx");
  auto mx = NamedMutex::CreateOrOpen(name);
  ASSERT_NE(mx, nullptr);
  auto holder = std::make_unique<std::thread>([&] {
    auto h = NamedMutex::CreateOrOpen(name);
    ASSERT_EQ(h->Lock(INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(h->Lock(INFINITE), WAIT_OBJECT_0);
  });  // the thread's handle is destroyed while holding it twice: both are released
  holder->join();
  {
    VirtualClock clock;
    ScopedClock scoped(&clock);
    std::thread other([&] {
      auto h = NamedMutex::CreateOrOpen(name);
      ASSERT_EQ(h->Lock(0), WAIT_OBJECT_0);
      std::atomic<uint32_t> result{1};
      std::thread waiter([&] { result = mx->Lock(5000); });
      vxtest::AdvanceUntil(clock, [&] { return result.load() != 1u; });
      waiter.join();
      EXPECT_EQ(result.load(), WAIT_TIMEOUT);
      EXPECT_TRUE(h->Unlock());
    });
    other.join();
  }
  EXPECT_EQ(mx->Lock(0), WAIT_OBJECT_0);
  EXPECT_TRUE(mx->Unlock());
}

TEST_F(NamedObjects, InstanceLockAdmitsOneHolder) {
  const std::string name = Unique("Global\\inst");
  auto first = InstanceLock::TryAcquire(name);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(InstanceLock::TryAcquire(name), nullptr);
  const pid_t child = Spawn([&] { return InstanceLock::TryAcquire(name) == nullptr ? 0 : 1; });
  EXPECT_EQ(Join(child), 0);
  first.reset();
  const pid_t again = Spawn([&] { return InstanceLock::TryAcquire(name) != nullptr ? 0 : 1; });
  EXPECT_EQ(Join(again), 0);
  EXPECT_NE(InstanceLock::TryAcquire(name), nullptr);
  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Without a usable runtime folder every named object fails: with an error number, and with one
// line that names the folder and the reason. A missing folder is made, parents and all, 0700.
TEST_F(NamedObjects, AnUnusableRuntimeFolderIsNamedAndAMissingOneIsMade) {
  const std::string open = dir_ + "/open";
  ASSERT_EQ(mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  setenv("VX_RUNTIME_DIR", open.c_str(), 1);
  SetLastError(0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(NamedEvent::CreateOrOpen(Unique("ev"), false, false), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SetLastError(0);
  EXPECT_EQ(NamedMutex::CreateOrOpen(Unique("mx")), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(InstanceLock::TryAcquire(Unique("inst")), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(told.find(open), std::string::npos) << told;
  EXPECT_NE(told.find("0755"), std::string::npos) << told;
  EXPECT_NE(told.find("VX_RUNTIME_DIR"), std::string::npos) << told;
  EXPECT_EQ(told.find('\n'), told.size() - 1) << "said once: " << told;

  const std::string missing = dir_ + "/a/b/run";
  setenv("VX_RUNTIME_DIR", missing.c_str(), 1);
  auto ev = NamedEvent::CreateOrOpen(Unique("ev"), false, false);
  ASSERT_NE(ev, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat(missing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  bool existed = false;
  auto again = NamedEvent::CreateOrOpen(Unique("ev"), false, false, &existed);
  EXPECT_TRUE(existed);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}
