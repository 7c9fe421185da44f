#include "platform/win/named_objects.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "platform/win/clock.h"
#include "platform/win/debug_output.h"
#include "platform/win/paths.h"
#include "platform/win/types.h"
#include "platform/win/win32.h"

#if defined(__SANITIZE_THREAD__)
#define VX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VX_TSAN 1
#endif
#endif

namespace platform::win {
namespace {

// The layout's mark, written last when an object is complete. Objects outlive the processes that
// use them (until the machine restarts), so an object of an earlier layout may be found: one with
// another mark (or size) is stale and is replaced by a creator.
constexpr uint32_t kMagic = 0x324E5856;  // "VXN2": events wait on a futex word
constexpr size_t kMaxUsers = 64;
// Longest real-time slice of a wait; waiters look at the object again after each one, so a wake-up
// lost with a process that died inside a wait costs at most this much.
constexpr uint64_t kMaxSliceMs = 200;

enum class Kind : uint32_t { kEvent = 1, kMutex = 2 };

// A process that has the object open, with the number of its threads waiting on it.
struct SharedUser {
  int32_t pid;
  uint32_t waiters;
};

// The start of every named object. `lock` guards all of the object's state.
struct SharedHeader {
  uint32_t magic;
  Kind kind;
  uint32_t size;
  uint32_t untrackedUsers;  // users beyond the table (never struck off)
  uint32_t untrackedWaiters;
  pthread_mutex_t lock;
  SharedUser users[kMaxUsers];
};

// No process-shared condition variable: a process killed inside one leaves it wedged for every
// other (a waiter's count that never drops, an internal lock that stays taken). Waiters sleep on
// `wakeups` with the kernel's futex, which keeps no state in the object; every Set bumps it under
// `lock` (robust, so a setter killed inside leaves nothing held) and wakes the sleepers.
struct SharedEvent {
  SharedHeader header;
  std::atomic<uint32_t> wakeups;  // futex word: bumped by every Set
  uint32_t manual;
  uint32_t signaled;
  uint32_t releases;    // auto-reset: Sets handed to waiting threads, not yet taken
  uint64_t generation;  // counts Sets
};

struct SharedMutex {
  SharedHeader header;
  pthread_mutex_t mutex;  // robust, recursive: the Win32 mutex itself
  // Written only by the owner while it holds `mutex`; read by anyone to ask "do I own it".
  std::atomic<int32_t> ownerPid;
  std::atomic<int32_t> ownerTid;
  std::atomic<uint32_t> depth;
};

// Real milliseconds to block before looking at the clock and the object again.
uint64_t SliceMs(uint64_t deadline) {
  if (!IsRealClock(CurrentClock())) return 1;
  if (deadline == kNoDeadline) return kMaxSliceMs;
  const uint64_t now = CurrentClock().NowMs();
  return deadline > now ? std::min(deadline - now, kMaxSliceMs) : 0;
}

timespec AbsoluteAfter(clockid_t clock, uint64_t ms) {
  timespec ts;
  clock_gettime(clock, &ts);
  ts.tv_sec += static_cast<time_t>(ms / 1000);
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

bool InitRobustMutex(pthread_mutex_t* m, int type) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&a, type);
  const bool ok = pthread_mutex_init(m, &a) == 0;
  pthread_mutexattr_destroy(&a);
  return ok;
}

// Sleeps while *word still holds `seen`, for `ms` real milliseconds at most (or until a wake-up,
// or spuriously). The word is shared between processes: no private futex.
void FutexWait(std::atomic<uint32_t>* word, uint32_t seen, uint64_t ms) {
  static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  timespec relative;
  relative.tv_sec = static_cast<time_t>(ms / 1000);
  relative.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, seen, &relative, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// The object lock. A holder that died left the state as it was between two of our short,
// self-contained updates, so the state is made consistent and used as it stands.
bool LockHeader(SharedHeader* h) {
  int rc = pthread_mutex_lock(&h->lock);
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&h->lock);
  return rc == 0;
}

void UnlockHeader(SharedHeader* h) { pthread_mutex_unlock(&h->lock); }

bool ProcessAlive(int32_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH; }

// Strikes dead processes off the user list (the lock is held).
void PruneUsers(SharedHeader* h) {
  for (auto& u : h->users)
    if (u.pid != 0 && !ProcessAlive(u.pid)) u = SharedUser{0, 0};
}

bool HasUsers(const SharedHeader* h) {
  if (h->untrackedUsers > 0) return true;
  for (const auto& u : h->users)
    if (u.pid != 0) return true;
  return false;
}

// The table entry of this process, claiming a free one when `claim`; null when there is none.
SharedUser* FindUser(SharedHeader* h, bool claim) {
  const int32_t me = ::getpid();
  SharedUser* free = nullptr;
  for (auto& u : h->users) {
    if (u.pid == me) return &u;
    if (u.pid == 0 && free == nullptr) free = &u;
  }
  if (claim && free != nullptr) *free = SharedUser{me, 0};
  return claim ? free : nullptr;
}

uint32_t LiveWaiters(const SharedHeader* h) {
  uint32_t n = h->untrackedWaiters;
  for (const auto& u : h->users) n += u.waiters;
  return n;
}

// A thread of this process starts or ends a wait on the object (the lock is held). A process that
// dies waiting is struck off with its waiters.
void AddWaiter(SharedHeader* h) {
  SharedUser* me = FindUser(h, true);
  ++(me ? me->waiters : h->untrackedWaiters);
}
void RemoveWaiter(SharedHeader* h) {
  SharedUser* me = FindUser(h, false);  // the entry may have been struck off and claimed again meanwhile
  if (me && me->waiters > 0)
    --me->waiters;
  else if (h->untrackedWaiters > 0)
    --h->untrackedWaiters;
}

// Threads of live processes waiting on the object now.
uint32_t WaitingNow(SharedHeader* h) {
  if (!LockHeader(h)) return 0;
  PruneUsers(h);
  const uint32_t n = LiveWaiters(h);
  UnlockHeader(h);
  return n;
}

// --- names -------------------------------------------------------------------------------------

uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Encodes a cleaned name into characters safe in a file name; the encoding is one-to-one.
std::string EncodeName(std::string_view cleaned) {
  std::string out;
  for (unsigned char c : cleaned) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
        c == '-') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  if (out.size() > 200) {
    char hash[24];
    std::snprintf(hash, sizeof hash, "~%016llx", static_cast<unsigned long long>(Fnv1a(out)));
    out = out.substr(0, 180) + hash;
  }
  return out;
}

// An optional namespace from VX_OBJECT_NAMESPACE (letters, digits, "_" and "-" kept), read once:
// processes with different namespaces never share a named object. Test programs run in parallel
// each take their own; children inherit it.
const std::string& ObjectNamespace() {
  static const std::string ns = [] {
    std::string out;
    if (const char* v = std::getenv("VX_OBJECT_NAMESPACE")) {
      for (const char* p = v; *p != '\0' && out.size() < 32; ++p) {
        const char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')
          out += c;
      }
    }
    return out;
  }();
  return ns;
}

std::string NamespacePrefix() { return ObjectNamespace().empty() ? "" : ObjectNamespace() + "-"; }

std::string ShmName(char kind, std::string_view name) {
  return "/vx-" + std::to_string(::geteuid()) + "-" + NamespacePrefix() + kind + "-" +
         EncodeName(CleanObjectName(name));
}

// The failure of the calling thread's last named-object call, for GetLastError.
std::nullptr_t Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

DWORD ErrorFromErrno(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOMEM:
    case ENOSPC:
    case EMFILE:
    case ENFILE:
      return ERROR_NOT_ENOUGH_MEMORY;
    case ENAMETOOLONG:
      return ERROR_INVALID_NAME;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// The runtime folder, or "" after telling (once per problem) why it cannot be used: without it
// every named object fails, and a bare error number would leave the user guessing.
std::string UsableRuntimeDirectory(DWORD* error) {
  std::string problem;
  std::string dir = RuntimeDirectory(&problem);
  if (!dir.empty()) return dir;
  *error =
      problem.find("cannot be created") != std::string::npos ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
  static std::mutex mu;
  static std::set<std::string> told;
  std::lock_guard<std::mutex> g(mu);
  if (told.insert(problem).second) {
    const std::string line = "Named events and mutexes are unavailable: " + problem +
                             ". Set VX_RUNTIME_DIR to a folder of mode 0700.\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    WriteDebugOutput(line);
  }
  return dir;
}

// --- the per-process registry of mappings --------------------------------------------------------

struct Mapping {
  std::string shmName;
  Kind kind;
  SharedHeader* header;
  size_t size;
  int32_t pid;  // the process that mapped it (a forked child does not own its parent's mappings)
  bool tracked;
  int localRefs;
};

std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, Mapping*>& Registry() {
  static auto* registry = new std::map<std::string, Mapping*>;
  return *registry;
}

// Serialises creating, opening and removing named objects among all processes of the user.
class CreationLock {
 public:
  CreationLock() {
    const std::string dir = UsableRuntimeDirectory(&error_);
    if (dir.empty()) return;
    fd_ = ::open((dir + "/named-objects.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = ErrorFromErrno(errno);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = ErrorFromErrno(errno);
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~CreationLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  CreationLock(const CreationLock&) = delete;
  CreationLock& operator=(const CreationLock&) = delete;
  bool Held() const { return fd_ >= 0; }
  DWORD Error() const { return error_; }

 private:
  int fd_ = -1;
  DWORD error_ = ERROR_SUCCESS;
};

// Fresh state of an object's own part (the header's lock and user list are already set up).
using InitFn = bool (*)(SharedHeader*, bool manual, bool initial);

bool InitEvent(SharedHeader* h, bool manual, bool initial) {
  auto* e = reinterpret_cast<SharedEvent*>(h);
  e->manual = manual ? 1 : 0;
  e->signaled = initial ? 1 : 0;
  e->releases = 0;
  e->generation = 0;
  new (&e->wakeups) std::atomic<uint32_t>(0);
  return true;
}

bool InitMutex(SharedHeader* h, bool, bool) {
  auto* m = reinterpret_cast<SharedMutex*>(h);
  new (&m->ownerPid) std::atomic<int32_t>(0);
  new (&m->ownerTid) std::atomic<int32_t>(0);
  new (&m->depth) std::atomic<uint32_t>(0);
  return InitRobustMutex(&m->mutex, PTHREAD_MUTEX_RECURSIVE);
}

void AddUser(Mapping* m) {
  SharedHeader* h = m->header;
  // The process has an entry already when another copy of this code in it (a library loaded with
  // its own) holds the object: this mapping is then counted apart, so that its release does not
  // strike off the entry the other one still stands on.
  m->tracked = FindUser(h, false) == nullptr && FindUser(h, true) != nullptr;
  if (!m->tracked) ++h->untrackedUsers;
}

// True when the object behind `fd` is complete and of this build's layout for `kind`.
bool CurrentLayout(int fd, const struct stat& st, Kind kind, size_t size) {
  if (static_cast<size_t>(st.st_size) != size) return false;
  struct Mark {
    uint32_t magic;
    Kind kind;
    uint32_t size;
  } mark;
  static_assert(offsetof(SharedHeader, magic) == offsetof(Mark, magic) &&
                offsetof(SharedHeader, kind) == offsetof(Mark, kind) &&
                offsetof(SharedHeader, size) == offsetof(Mark, size));
  return ::pread(fd, &mark, sizeof mark, 0) == static_cast<ssize_t>(sizeof mark) && mark.magic == kMagic &&
         mark.kind == kind && mark.size == size;
}

// Opens (and with `create`, creates) the object; null when absent, not ours or broken.
Mapping* Acquire(Kind kind, std::string_view name, size_t size, bool create, InitFn init, bool manual,
                 bool initial, bool* existed) {
  if (existed) *existed = false;
  if (CleanObjectName(name).empty()) return Fail(ERROR_INVALID_NAME);
  const std::string shm = ShmName(kind == Kind::kEvent ? 'e' : 'm', name);
  std::lock_guard<std::mutex> registryLock(RegistryMutex());
  auto it = Registry().find(shm);
  if (it != Registry().end() && it->second->pid == ::getpid()) {
    ++it->second->localRefs;
    if (existed) *existed = true;
    SetLastError(ERROR_ALREADY_EXISTS);
    return it->second;
  }

  CreationLock creation;
  if (!creation.Held()) return Fail(creation.Error());
  bool created = false;
  int fd = ::shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      ::close(fd);
      return Fail(ERROR_ACCESS_DENIED);  // not ours
    }
    if (!CurrentLayout(fd, st, kind, size)) {
      // Left by an earlier build (or by a creator that died half-way): nobody of this layout uses
      // it, and a creator puts a fresh one in its place.
      ::close(fd);
      fd = -1;
      if (!create) return Fail(ERROR_FILE_NOT_FOUND);
      WriteDebugOutput("named object " + shm + " of another layout replaced\n");
      ::shm_unlink(shm.c_str());
      errno = ENOENT;
    }
  }
  if (fd < 0) {
    if (errno != ENOENT || !create) return Fail(ErrorFromErrno(errno));
    fd = ::shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(ErrorFromErrno(errno));
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      const int e = errno;
      ::close(fd);
      ::shm_unlink(shm.c_str());
      return Fail(ErrorFromErrno(e));
    }
    created = true;
  }
  void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (base == MAP_FAILED) {
    const int e = errno;
    if (created) ::shm_unlink(shm.c_str());
    return Fail(ErrorFromErrno(e));
  }
  auto* m = new Mapping{shm, kind, static_cast<SharedHeader*>(base), size, ::getpid(), false, 1};
  SharedHeader* h = m->header;

  if (created) {
    h->kind = kind;
    h->size = static_cast<uint32_t>(size);
    if (!InitRobustMutex(&h->lock, PTHREAD_MUTEX_NORMAL) || !init(h, manual, initial)) {
      ::munmap(base, size);
      ::shm_unlink(shm.c_str());
      delete m;
      return Fail(ERROR_GEN_FAILURE);
    }
    AddUser(m);
    h->magic = kMagic;  // last: the object is complete
  } else {
    if (h->magic != kMagic || h->kind != kind || h->size != size || !LockHeader(h)) {
      ::munmap(base, size);
      delete m;
      return Fail(ERROR_INVALID_HANDLE);
    }
    PruneUsers(h);
    if (!HasUsers(h)) {
      // Everybody who had it open died: as far as anyone can tell it no longer exists.
      if (!create || !init(h, manual, initial)) {
        UnlockHeader(h);
        ::munmap(base, size);
        ::shm_unlink(shm.c_str());
        delete m;
        return Fail(create ? ERROR_GEN_FAILURE : ERROR_FILE_NOT_FOUND);
      }
      h->untrackedWaiters = 0;
    } else if (existed) {
      *existed = true;
    }
    AddUser(m);
    UnlockHeader(h);
  }
  Registry()[shm] = m;
  SetLastError(existed && *existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return m;
}

void Release(Mapping* m) {
  std::lock_guard<std::mutex> registryLock(RegistryMutex());
  if (--m->localRefs > 0) return;
  auto it = Registry().find(m->shmName);
  if (it != Registry().end() && it->second == m) Registry().erase(it);
  if (m->pid == ::getpid()) {
    CreationLock creation;  // best effort: removing still works without it
    SharedHeader* h = m->header;
    if (LockHeader(h)) {
      if (m->tracked) {
        if (SharedUser* u = FindUser(h, false)) *u = SharedUser{0, 0};
      } else if (h->untrackedUsers > 0) {
        --h->untrackedUsers;
      }
      PruneUsers(h);
      if (!HasUsers(h)) ::shm_unlink(m->shmName.c_str());
      UnlockHeader(h);
    }
  }
  ::munmap(m->header, m->size);
  delete m;
}

// --- events --------------------------------------------------------------------------------------

class NamedEventImpl final : public NamedEvent {
 public:
  NamedEventImpl(Mapping* m, std::string name)
      : m_(m), e_(reinterpret_cast<SharedEvent*>(m->header)), name_(std::move(name)) {}
  ~NamedEventImpl() override { Release(m_); }

  void Set() override {
    if (!LockHeader(&e_->header)) return;
    ++e_->generation;
    if (e_->manual) {
      e_->signaled = 1;
    } else {
      DropDeadWaiters();
      if (LiveWaiters(&e_->header) > e_->releases)
        ++e_->releases;
      else
        e_->signaled = 1;
    }
    e_->wakeups.fetch_add(1);
    UnlockHeader(&e_->header);
    // A setter that dies before this line costs the sleepers one slice: they look again anyway.
    FutexWakeAll(&e_->wakeups);
  }

  void Reset() override {
    if (!LockHeader(&e_->header)) return;
    e_->signaled = 0;
    UnlockHeader(&e_->header);
  }

  uint32_t Wait(uint32_t timeoutMs) override {
    const uint64_t deadline = DeadlineAfter(timeoutMs);
    SharedHeader* h = &e_->header;
    if (!LockHeader(h)) return WAIT_FAILED;
    if (TakeSignal()) {
      UnlockHeader(h);
      return WAIT_OBJECT_0;
    }
    if (timeoutMs == 0) {
      UnlockHeader(h);
      return WAIT_TIMEOUT;
    }
    AddWaiter(h);
    const uint64_t startGeneration = e_->generation;
    uint32_t result = WAIT_TIMEOUT;
    for (;;) {
      if (e_->manual ? (e_->signaled || e_->generation != startGeneration) : TakeRelease()) {
        result = WAIT_OBJECT_0;
        break;
      }
      if (CurrentClock().NowMs() >= deadline) break;
      // The word is read under the lock: a Set after the unlock changes it, and the sleep
      // below then ends at once.
      const uint32_t seen = e_->wakeups.load();
      UnlockHeader(h);
      FutexWait(&e_->wakeups, seen, SliceMs(deadline));
      if (!LockHeader(h)) return WAIT_FAILED;
    }
    RemoveWaiter(h);
    UnlockHeader(h);
    return result;
  }

  const std::string& Name() const override { return name_; }

  uint32_t WaitingCount() override { return WaitingNow(&e_->header); }

  bool TryConsume() override {
    if (!LockHeader(&e_->header)) return false;
    if (e_->releases > 0) DropDeadWaiters();
    const bool taken = TakeSignal();
    UnlockHeader(&e_->header);
    return taken;
  }

  void WaitForSignal(uint32_t realMs) override {
    SharedHeader* h = &e_->header;
    if (!LockHeader(h)) return;
    const bool signaled = e_->signaled != 0;
    const uint32_t seen = e_->wakeups.load();
    UnlockHeader(h);
    if (!signaled) FutexWait(&e_->wakeups, seen, realMs);
  }

 private:
  // The signalled state, taken by a thread that is not (yet) counted as a waiter.
  bool TakeSignal() {
    if (!e_->signaled) return false;
    if (!e_->manual) e_->signaled = 0;
    return true;
  }

  // For a counted waiter of an auto-reset event: a Set handed to waiters, or the signalled state.
  bool TakeRelease() {
    if (e_->releases > 0) {
      --e_->releases;
      return true;
    }
    return TakeSignal();
  }

  // Sets handed to waiters that died before taking them go back to the event.
  void DropDeadWaiters() {
    PruneUsers(&e_->header);
    const uint32_t live = LiveWaiters(&e_->header);
    if (e_->releases > live) {
      e_->releases = live;
      e_->signaled = 1;
    }
  }

  Mapping* m_;
  SharedEvent* e_;
  std::string name_;
};

// --- mutexes -------------------------------------------------------------------------------------

int32_t ThreadId() { return static_cast<int32_t>(::gettid()); }

int TimedLock(pthread_mutex_t* m, uint64_t ms) {
#ifdef VX_TSAN
  // The sanitizer knows timedlock but not clocklock; slices are short, so a jump of the wall clock
  // costs little.
  const timespec until = AbsoluteAfter(CLOCK_REALTIME, ms);
  return pthread_mutex_timedlock(m, &until);
#else
  const timespec until = AbsoluteAfter(CLOCK_MONOTONIC, ms);
  return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
#endif
}

class NamedMutexImpl final : public NamedMutex {
 public:
  explicit NamedMutexImpl(Mapping* m) : m_(m), s_(reinterpret_cast<SharedMutex*>(m->header)) {}

  ~NamedMutexImpl() override {
    if (OwnedByMe()) {
      for (uint32_t n = s_->depth.load(); n > 0; --n)
        if (!Unlock()) break;
    }
    Release(m_);
  }

  uint32_t Lock(uint32_t timeoutMs) override {
    const uint64_t deadline = DeadlineAfter(timeoutMs);
    int rc = pthread_mutex_trylock(&s_->mutex);
    if (rc == EBUSY) {
      if (timeoutMs == 0) return WAIT_TIMEOUT;
      if (!LockHeader(&s_->header)) return WAIT_FAILED;
      AddWaiter(&s_->header);
      UnlockHeader(&s_->header);
      if (timeoutMs == INFINITE && IsRealClock(CurrentClock())) {
        rc = pthread_mutex_lock(&s_->mutex);
      } else {
        do {
          rc = TimedLock(&s_->mutex, SliceMs(deadline));
        } while (rc == ETIMEDOUT && CurrentClock().NowMs() < deadline);
      }
      if (LockHeader(&s_->header)) {
        RemoveWaiter(&s_->header);
        UnlockHeader(&s_->header);
      }
      if (rc == ETIMEDOUT) return WAIT_TIMEOUT;
    }
    bool abandoned = false;
    if (rc == EOWNERDEAD) {
      abandoned = true;
      rc = pthread_mutex_consistent(&s_->mutex);
    }
    if (rc != 0) return WAIT_FAILED;
    if (!abandoned && OwnedByMe()) {
      s_->depth.fetch_add(1);
    } else {
      s_->ownerPid.store(::getpid());
      s_->ownerTid.store(ThreadId());
      s_->depth.store(1);
    }
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  }

  bool Unlock() override {
    if (!OwnedByMe()) return false;
    if (s_->depth.load() <= 1) {
      s_->depth.store(0);
      s_->ownerTid.store(0);
      s_->ownerPid.store(0);
    } else {
      s_->depth.fetch_sub(1);
    }
    return pthread_mutex_unlock(&s_->mutex) == 0;
  }

  uint32_t WaitingCount() override { return WaitingNow(&s_->header); }

 private:
  // Only the owner writes its own ids there, so nobody else can find itself in them.
  bool OwnedByMe() const {
    return s_->depth.load() > 0 && s_->ownerTid.load() == ThreadId() && s_->ownerPid.load() == ::getpid();
  }

  Mapping* m_;
  SharedMutex* s_;
};

// --- instance locks ------------------------------------------------------------------------------

class InstanceLockImpl final : public InstanceLock {
 public:
  explicit InstanceLockImpl(int fd) : fd_(fd) {}
  ~InstanceLockImpl() override { ::close(fd_); }

 private:
  int fd_;
};

}  // namespace

std::string CleanObjectName(std::string_view name) {
  for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  std::string out;
  for (char c : name)
    if (c != '\\') out += c;
  return out;
}

std::string NamedEventShmName(std::string_view name) { return ShmName('e', name); }
std::string NamedMutexShmName(std::string_view name) { return ShmName('m', name); }

std::unique_ptr<NamedEvent> NamedEvent::CreateOrOpen(std::string_view name, bool manualReset,
                                                     bool initialState, bool* existed) {
  Mapping* m =
      Acquire(Kind::kEvent, name, sizeof(SharedEvent), true, InitEvent, manualReset, initialState, existed);
  if (m == nullptr) return nullptr;
  return std::make_unique<NamedEventImpl>(m, CleanObjectName(name));
}

std::unique_ptr<NamedEvent> NamedEvent::Open(std::string_view name) {
  Mapping* m = Acquire(Kind::kEvent, name, sizeof(SharedEvent), false, InitEvent, false, false, nullptr);
  if (m == nullptr) return nullptr;
  return std::make_unique<NamedEventImpl>(m, CleanObjectName(name));
}

bool SetNamedEventByName(std::string_view name) {
  auto event = NamedEvent::Open(name);
  if (!event) return false;
  event->Set();
  return true;
}

std::unique_ptr<NamedMutex> NamedMutex::CreateOrOpen(std::string_view name, bool* existed) {
  Mapping* m = Acquire(Kind::kMutex, name, sizeof(SharedMutex), true, InitMutex, false, false, existed);
  if (m == nullptr) return nullptr;
  return std::make_unique<NamedMutexImpl>(m);
}

std::unique_ptr<InstanceLock> InstanceLock::TryAcquire(std::string_view name) {
  const std::string cleaned = CleanObjectName(name);
  if (cleaned.empty()) return Fail(ERROR_INVALID_NAME);
  DWORD error = ERROR_SUCCESS;
  const std::string dir = UsableRuntimeDirectory(&error);
  if (dir.empty()) return Fail(error);
  const std::string path = dir + "/" + NamespacePrefix() + EncodeName(cleaned) + ".lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Fail(ErrorFromErrno(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return Fail(ERROR_ALREADY_EXISTS);  // held by another instance
  }
  SetLastError(ERROR_SUCCESS);
  return std::make_unique<InstanceLockImpl>(fd);
}

}  // namespace platform::win
