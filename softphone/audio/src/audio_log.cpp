/*
 * Sends formatted log lines to a function-pointer sink that can be swapped atomically, and to the
 * debugger output while no sink is set.
 */
#include "audio_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "platform/win/debug_output.h"

namespace {

std::atomic<AudioLogSink> g_sink{nullptr};

}  // namespace

AudioLogSink SetAudioLogSink(AudioLogSink sink) { return g_sink.exchange(sink); }

void AudioLog(const char* format, ...) {
  // Holds 980 characters plus the terminator; vsnprintf cuts longer lines.
  char text[981];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (AudioLogSink sink = g_sink.load()) {
    sink(text);
  } else {
    platform::win::WriteDebugOutput(text);
  }
}
