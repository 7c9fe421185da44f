// The debugger-output sink (what OutputDebugStringA wrote to on Windows).
//
// Off by default, as on Windows without a debugger attached. The environment variable
// VX_DEBUG_OUTPUT=stderr or =syslog turns it on for a process; tests install a hook to see
// every line.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::win {

using DebugOutputHook = std::function<void(std::string_view text)>;

void WriteDebugOutput(std::string_view text);
// Installs a hook that receives every debugger-output text (in addition to the configured sink).
// Returns the previous hook.
DebugOutputHook SetDebugOutputHook(DebugOutputHook hook);

// Collects every debugger-output text written while it exists (tests).
class DebugOutputCapture {
 public:
  DebugOutputCapture();
  ~DebugOutputCapture();
  DebugOutputCapture(const DebugOutputCapture&) = delete;
  DebugOutputCapture& operator=(const DebugOutputCapture&) = delete;
  std::vector<std::string> Lines() const;
  std::string Text() const;
  bool Contains(std::string_view needle) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  DebugOutputHook previous_;
};

}  // namespace platform::win
