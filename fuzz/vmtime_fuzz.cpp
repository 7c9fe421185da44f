// Voice-mail time texts as the SDK gives them to the toolbar.
#include <cstddef>
#include <cstdint>
#include <string>

#include "VoiceMail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  agentcontrol::CivilTime t;
  if (!agentcontrol::ParseVMTimeText(std::string(reinterpret_cast<const char*>(data), size), &t)) {
    if (t.year != 0 || t.month != 0) __builtin_trap();
    return 0;
  }
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 || t.second > 59)
    __builtin_trap();
  return 0;
}
