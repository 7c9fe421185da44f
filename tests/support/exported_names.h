// The names a shared object exports (its defined dynamic symbols), as `nm -D` lists them.
#pragma once

#include <stdio.h>

#include <set>
#include <string>

namespace vxtest {

inline std::set<std::string> ExportedNames(const std::string& path) {
  std::set<std::string> names;
  FILE* p = ::popen(("nm -D --defined-only '" + path + "'").c_str(), "r");
  if (p == nullptr) return names;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    std::string l(line);
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    names.insert(l.substr(l.rfind(' ') + 1));
  }
  ::pclose(p);
  return names;
}

}  // namespace vxtest
