// The source tree's root, for tests and benchmarks that read data files kept beside them.
// It comes from one small object built per tree, so that the other objects stay free of the
// tree's own path and compile alike in every checkout.
#pragma once

#include <string>

const char* VxSourceRootPath();

// `relative` below the source root, e.g. VxSourcePath("sipstack/tests/data/sipp/").
inline std::string VxSourcePath(const std::string& relative) {
  return std::string(VxSourceRootPath()) + "/" + relative;
}
