// The tool library's assertion and debug trap.
//
// Both are "raised and caught at once": they report to the process-wide assertion hook (tests
// observe them there) and, when a debugger is attached to the process, stop it with SIGTRAP.
// Processing always goes on after them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// The code of the software exception an assertion stands for, and of the debug trap.
constexpr uint32_t kAssertExceptionCode = 0x94538;
constexpr uint32_t kDebugTrapExceptionCode = 0xC0000005;

// Raises the assertion; `text` (may be null) is not shown anywhere, only handed to the hook.
void AAssert(const char* text = nullptr);
// Raises the debug trap.
void DebugTrap();

// Raises the assertion with the checked expression as its text when `cond` is false.
#define AASSERT(cond) ((cond) ? (void)0 : AAssert(#cond))

namespace vexa {

struct RaisedAssertion {
  uint32_t code;     // kAssertExceptionCode or kDebugTrapExceptionCode
  std::string text;  // empty when none was given
};

using AssertHook = std::function<void(const RaisedAssertion&)>;

// Installs a hook that sees every assertion and debug trap; returns the previous one.
AssertHook SetAssertHook(AssertHook hook);
// Assertions and traps raised in this process so far.
uint64_t RaisedAssertionCount();
// True when a debugger (any tracer) is attached to the process.
bool DebuggerAttached();

// Records every assertion and debug trap raised while it exists (tests and self-checks).
class AssertCapture {
 public:
  AssertCapture();
  ~AssertCapture();
  AssertCapture(const AssertCapture&) = delete;
  AssertCapture& operator=(const AssertCapture&) = delete;

  size_t Count() const;        // assertions and traps together
  size_t Asserts() const;      // assertions only
  size_t Traps() const;        // debug traps only
  std::vector<RaisedAssertion> Raised() const;
  bool Contains(const std::string& text) const;  // some assertion carried exactly `text`
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<RaisedAssertion> raised_;
  AssertHook previous_;
};

}  // namespace vexa
