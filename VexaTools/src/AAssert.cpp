/*
 * Keeps one process-wide assertion hook and a count of everything raised. AAssert and DebugTrap
 * both go through Raise, which counts the call, hands a RaisedAssertion to the hook under the hook
 * mutex and stops an attached debugger. AssertCapture swaps its own recording hook in for its
 * lifetime and restores the previous hook when destroyed, so nested captures must end in reverse
 * order of creation.
 */
#include "AAssert.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace vexa {
namespace {

// Function-local statics, so the mutex and the hook exist however early the first assertion is
// raised.
std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}
AssertHook& Hook() {
  static AssertHook hook;
  return hook;
}
std::atomic<uint64_t> g_raised{0};

// The counter goes up even when no hook is set. The hook runs with the non-recursive hook mutex
// held, so a hook that raises an assertion or calls SetAssertHook would wait on itself.
void Raise(uint32_t code, const char* text) {
  g_raised.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> g(HookMutex());
    if (Hook()) Hook()(RaisedAssertion{code, text != nullptr ? std::string(text) : std::string()});
  }
  // First-chance stop for an attached debugger; without one nothing happens.
  if (DebuggerAttached()) std::raise(SIGTRAP);
}

}  // namespace

AssertHook SetAssertHook(AssertHook hook) {
  std::lock_guard<std::mutex> g(HookMutex());
  AssertHook previous = std::move(Hook());
  Hook() = std::move(hook);
  return previous;
}

uint64_t RaisedAssertionCount() { return g_raised.load(std::memory_order_relaxed); }

bool DebuggerAttached() {
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof(buf) - 1);
  ::close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // Traced when a nonzero pid follows TracerPid: "TracerPid:\t0" gives false and "TracerPid:\t812"
  // gives true. At most 4095 bytes are read, so a field beyond them also gives false.
  const char* p = std::strstr(buf, "TracerPid:");
  if (p == nullptr) return false;
  p += std::strlen("TracerPid:");
  while (*p == ' ' || *p == '\t') ++p;
  return *p != '\0' && *p != '0';
}

AssertCapture::AssertCapture() {
  previous_ = SetAssertHook([this](const RaisedAssertion& a) {
    std::lock_guard<std::mutex> g(mu_);
    raised_.push_back(a);
  });
}

AssertCapture::~AssertCapture() { SetAssertHook(std::move(previous_)); }

size_t AssertCapture::Count() const {
  std::lock_guard<std::mutex> g(mu_);
  return raised_.size();
}

size_t AssertCapture::Asserts() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& a : raised_) n += a.code == kAssertExceptionCode;
  return n;
}

size_t AssertCapture::Traps() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& a : raised_) n += a.code == kDebugTrapExceptionCode;
  return n;
}

std::vector<RaisedAssertion> AssertCapture::Raised() const {
  std::lock_guard<std::mutex> g(mu_);
  return raised_;
}

bool AssertCapture::Contains(const std::string& text) const {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& a : raised_)
    if (a.text == text) return true;
  return false;
}

void AssertCapture::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  raised_.clear();
}

}  // namespace vexa

void AAssert(const char* text) { vexa::Raise(kAssertExceptionCode, text); }

void DebugTrap() { vexa::Raise(kDebugTrapExceptionCode, nullptr); }
