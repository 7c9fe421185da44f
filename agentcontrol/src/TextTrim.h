// White space trimmed from both ends of a text (ANSI code page or UTF-8: only ASCII blanks count).
#pragma once

#include <string>

namespace agentcontrol {

inline std::string TrimBlanks(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace agentcontrol
