#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  // Test programs run in parallel: each keeps its named objects (events, mutexes, instance
  // locks) to itself unless a parent already chose a namespace for it.
  const std::string ns = "test" + std::to_string(::getpid());
  ::setenv("VX_OBJECT_NAMESPACE", ns.c_str(), 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
