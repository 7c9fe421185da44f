/*
 * Turns host texts into IPv4 addresses in network order for the SIP stack, and gives the host's
 * own address as text. Literals are converted at once; names go to one process-wide Resolver,
 * whose worker thread runs the lookup function outside the lock and stores each answer in a small
 * map with an expiry time. A caller waits on a condition variable up to the deadline, or not at
 * all when its thread's no-wait flag is set. A generation counter, raised by Clear and SetLookup,
 * makes both waiters and lookups already running ignore answers from before the reset.
 */
#include "SipNet.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "NetUtil.h"
#include "platform/win/clock.h"

bool SipParseIpLiteral(const char* text, uint32_t* addr) {
  if (text == nullptr || *text == '\0') return false;
  in_addr a{};
  // inet_aton returns 0 for text it cannot read, so a name falls through to the resolver.
  if (inet_aton(text, &a) == 0) return false;
  if (addr != nullptr) *addr = a.s_addr;
  return true;
}

namespace {

constexpr size_t kCacheSize = 32;
constexpr uint64_t kPositiveTtlMs = 300000;  // five minutes
constexpr uint64_t kNegativeTtlMs = 30000;   // thirty seconds
// When this many names are already queued, Resolve creates no cache entry, so the same name is
// tried afresh on its next call.
constexpr size_t kMaxPending = 16;

uint32_t SystemLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // Only the first AF_INET result is kept; a failed call and a list without IPv4 both give
  // kSipAddrNone.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return kSipAddrNone;
  uint32_t out = kSipAddrNone;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    if (p->ai_family == AF_INET && p->ai_addr != nullptr) {
      out = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
      break;
    }
  }
  freeaddrinfo(res);
  return out;
}

class Resolver {
 public:
  // stop_ is set under the lock so the worker sees it at its next wait; names still queued are not
  // looked up, and join waits for a lookup already running.
  ~Resolver() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    work_.notify_all();
    if (worker_.joinable()) worker_.join();
  }

  // `wait` false: no wait at all; the answer when it is known, else the lookup is started (when
  // it is not under way) and *known is false.
  uint32_t Resolve(const std::string& name, bool wait = true, bool* known = nullptr) {
    platform::win::Clock& clock = platform::win::CurrentClock();
    std::unique_lock<std::mutex> lock(mu_);
    const uint64_t now = clock.NowMs();
    if (known != nullptr) *known = true;
    auto it = cache_.find(name);
    if (it != cache_.end()) {
      if (it->second.pending) {
        // Someone already waited for it.
        if (known != nullptr) *known = false;
        return kSipAddrNone;
      }
      // An expired answer is erased and looked up again below.
      if (it->second.expiresMs > now) return it->second.addr;
      cache_.erase(it);
    }
    if (queue_.size() >= kMaxPending) return kSipAddrNone;
    MakeRoom(now);
    Entry& e = cache_[name];
    e.pending = true;
    queue_.push_back(name);
    ++lookups_;
    // The worker thread starts with the first lookup.
    if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
    work_.notify_one();
    if (!wait) {
      if (known != nullptr) *known = false;
      return kSipAddrNone;
    }
    // The wait ends on a reset (generation changed), on an erased entry, or on an answer. After a
    // timeout the entry stays pending and the worker fills it in later.
    const uint64_t generation = generation_;
    clock.WaitUntil(done_, lock, clock.NowMs() + deadlineMs_, [&] {
      auto f = cache_.find(name);
      return generation != generation_ || f == cache_.end() || !f->second.pending;
    });
    auto f = cache_.find(name);
    if (generation != generation_ || f == cache_.end() || f->second.pending) return kSipAddrNone;
    return f->second.addr;
  }

  void SetLookup(std::function<uint32_t(const std::string&)> lookup) {
    std::lock_guard<std::mutex> lock(mu_);
    // An empty function puts SystemLookup back; waiters wake up and return kSipAddrNone, because
    // the generation has changed.
    lookup_ = lookup ? std::move(lookup) : SystemLookup;
    cache_.clear();
    ++generation_;
    done_.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    cache_.clear();
    ++generation_;
    done_.notify_all();
  }
  void SetDeadline(uint32_t ms) {
    std::lock_guard<std::mutex> lock(mu_);
    deadlineMs_ = ms;
  }
  uint32_t Deadline() {
    std::lock_guard<std::mutex> lock(mu_);
    return deadlineMs_;
  }
  uint64_t Lookups() {
    std::lock_guard<std::mutex> lock(mu_);
    return lookups_;
  }

 private:
  struct Entry {
    uint32_t addr = kSipAddrNone;
    uint64_t expiresMs = 0;
    bool pending = false;
  };

  // Drops expired answers, then the answer that expires first, until there is room.
  void MakeRoom(uint64_t now) {
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (!it->second.pending && it->second.expiresMs <= now) {
        it = cache_.erase(it);
      } else {
        ++it;
      }
    }
    while (cache_.size() >= kCacheSize) {
      auto victim = cache_.end();
      for (auto it = cache_.begin(); it != cache_.end(); ++it) {
        if (it->second.pending) continue;
        if (victim == cache_.end() || it->second.expiresMs < victim->second.expiresMs) victim = it;
      }
      if (victim == cache_.end()) break;
      cache_.erase(victim);
    }
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::string name = queue_.front();
      queue_.pop_front();
      // The function and the generation are copied under the lock so that the lookup itself runs
      // unlocked and a slow name blocks neither Resolve nor SetLookup.
      auto lookup = lookup_;
      const uint64_t generation = generation_;
      lock.unlock();
      const uint32_t addr = lookup(name);
      const uint64_t now = platform::win::CurrentClock().NowMs();
      lock.lock();
      // A reset during the lookup discards this answer, as does an entry erased by Clear.
      if (generation != generation_) continue;
      auto it = cache_.find(name);
      if (it == cache_.end()) continue;
      it->second.pending = false;
      it->second.addr = addr;
      // With now = 1000, a success expires at 301000 and a failure at 31000, so failed names are
      // retried sooner.
      it->second.expiresMs = now + (addr == kSipAddrNone ? kNegativeTtlMs : kPositiveTtlMs);
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<std::string> queue_;
  std::map<std::string, Entry> cache_;
  std::function<uint32_t(const std::string&)> lookup_ = SystemLookup;
  uint32_t deadlineMs_ = 250;
  uint64_t generation_ = 0;
  uint64_t lookups_ = 0;
  bool stop_ = false;
  std::thread worker_;
};

Resolver& TheResolver() {
  // A function-local static: built on first use.
  static Resolver resolver;
  return resolver;
}

std::mutex g_localMu;
std::string g_localIp;

thread_local bool t_noWait = false;

}  // namespace

uint32_t SipResolveHost(const char* host) {
  if (host == nullptr || *host == '\0') return kSipAddrNone;
  uint32_t addr = 0;
  if (SipParseIpLiteral(host, &addr)) return addr;
  // Such a name is refused without any lookup.
  if (std::strlen(host) > 253) return kSipAddrNone;  // longer than any DNS name
  return TheResolver().Resolve(host, !t_noWait);
}

bool SipResolveHostNoWait(const char* host, uint32_t* addr) {
  uint32_t a = kSipAddrNone;
  bool known = true;
  // A literal or an empty text reports true at once: the literal's address, or kSipAddrNone.
  if (host != nullptr && *host != '\0' && !SipParseIpLiteral(host, &a) && std::strlen(host) <= 253) {
    a = TheResolver().Resolve(host, false, &known);
  }
  if (addr != nullptr) *addr = a;
  return known;
}

void SipSetResolveNoWait(bool on) { t_noWait = on; }

void SetSipResolveDeadline(uint32_t ms) { TheResolver().SetDeadline(ms); }
uint32_t SipResolveDeadline() { return TheResolver().Deadline(); }
void SetSipNameLookup(std::function<uint32_t(const std::string&)> lookup) {
  TheResolver().SetLookup(std::move(lookup));
}
void SipResolverClearCache() { TheResolver().Clear(); }
uint64_t SipResolverLookupCount() { return TheResolver().Lookups(); }

std::string SipLocalIpStr() {
  {
    std::lock_guard<std::mutex> lock(g_localMu);
    // A configured text takes precedence; it is checked under g_localMu because SetSipLocalIpStr
    // may run on another thread.
    if (!g_localIp.empty()) return g_localIp;
  }
  const char* host = NetGetLocalIpStr();
  if (host != nullptr && *host != '\0') return host;
  std::string found = "127.0.0.1";
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
      if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
      // Interfaces that are down and loopback interfaces are skipped; the first IPv4 address that
      // remains wins.
      if ((p->ifa_flags & IFF_UP) == 0 || (p->ifa_flags & IFF_LOOPBACK) != 0) continue;
      char buf[INET_ADDRSTRLEN] = {};
      const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) {
        found = buf;
        break;
      }
    }
    freeifaddrs(list);
  }
  return found;
}

void SetSipLocalIpStr(const std::string& text) {
  std::lock_guard<std::mutex> lock(g_localMu);
  g_localIp = text;
}

std::string SipDottedAddr(uint32_t addr) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr;
  // An IPv4 address always fits in INET_ADDRSTRLEN bytes.
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}
