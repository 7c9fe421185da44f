/*
 * Sends debug text to one sink, chosen once from VX_DEBUG_OUTPUT, and then to a single
 * process-wide hook guarded by a mutex. SetDebugOutputHook swaps the hook and returns the old one.
 * DebugOutputCapture installs a hook that appends every piece of text to its own list, and puts
 * the previous hook back when destroyed. Captures therefore nest when they are destroyed in
 * reverse order.
 */
#include "platform/win/debug_output.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform::win {
namespace {

enum class Sink { kOff, kStderr, kSyslog };

Sink ConfiguredSink() {
  // Evaluated on the first call only: later changes to the variable are ignored, and any value
  // other than the two names means off.
  static const Sink sink = [] {
    const char* v = std::getenv("VX_DEBUG_OUTPUT");
    if (v == nullptr) return Sink::kOff;
    if (std::strcmp(v, "stderr") == 0) return Sink::kStderr;
    if (std::strcmp(v, "syslog") == 0) return Sink::kSyslog;
    return Sink::kOff;
  }();
  return sink;
}

std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}
DebugOutputHook& Hook() {
  static DebugOutputHook hook;
  return hook;
}

}  // namespace

void WriteDebugOutput(std::string_view text) {
  switch (ConfiguredSink()) {
    case Sink::kOff:
      break;
    case Sink::kStderr: {
      // Short writes and errors are ignored: output here is best effort.
      ssize_t rc = ::write(STDERR_FILENO, text.data(), text.size());
      (void)rc;
      break;
    }
    case Sink::kSyslog:
      ::syslog(LOG_DEBUG, "%.*s", static_cast<int>(text.size()), text.data());
      break;
  }
  // The hook runs with this mutex held, so a hook that calls WriteDebugOutput or
  // SetDebugOutputHook would block on it.
  std::lock_guard<std::mutex> g(HookMutex());
  if (Hook()) Hook()(text);
}

DebugOutputHook SetDebugOutputHook(DebugOutputHook hook) {
  std::lock_guard<std::mutex> g(HookMutex());
  DebugOutputHook previous = std::move(Hook());
  Hook() = std::move(hook);
  return previous;
}

DebugOutputCapture::DebugOutputCapture() {
  previous_ = SetDebugOutputHook([this](std::string_view text) {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(text);
  });
}

DebugOutputCapture::~DebugOutputCapture() { SetDebugOutputHook(std::move(previous_)); }

std::vector<std::string> DebugOutputCapture::Lines() const {
  std::lock_guard<std::mutex> g(mu_);
  return lines_;
}

std::string DebugOutputCapture::Text() const {
  std::lock_guard<std::mutex> g(mu_);
  std::string all;
  // Pieces are joined exactly as written, with no separator, so callers supply their own line
  // ends.
  for (const auto& l : lines_) all += l;
  return all;
}

bool DebugOutputCapture::Contains(std::string_view needle) const {
  return Text().find(needle) != std::string::npos;
}

void DebugOutputCapture::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  lines_.clear();
}

}  // namespace platform::win
