// A folder of the fuzz target's own for the files and settings stores it writes, in memory when
// the machine has it (/dev/shm): targets that write for every input spend most of their time on a
// disk's file operations and syncs otherwise. Each call makes a new folder; all of them are
// removed when the process ends.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fuzzscratch {

inline std::vector<std::string>& Made() {
  static auto* const made = new std::vector<std::string>();
  return *made;
}

inline void RemoveMade() {
  for (const std::string& dir : Made()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

}  // namespace fuzzscratch

inline std::string FuzzScratchDir(const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string pattern = (base / ("vxfuzz-" + name + ".XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  if (fuzzscratch::Made().empty()) std::atexit(fuzzscratch::RemoveMade);
  fuzzscratch::Made().push_back(pattern);
  return pattern;
}
