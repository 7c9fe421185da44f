// What the fuzz targets check: Must(condition) aborts with the line of the failed check, so that
// the fuzzer keeps the input as a crash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

inline void FuzzCheckAt(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "check failed at line %d\n", line);
  std::abort();
}
#define Must(x) FuzzCheckAt((x), __LINE__)

// A log hook that keeps nothing.
inline int32_t FuzzQuiet(const char*) { return 0; }
