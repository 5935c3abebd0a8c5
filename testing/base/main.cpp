// The test binaries' main: log lines stay out of the test output unless
// TAMSELL_TEST_LOG is set.
#include <cstdlib>

#include <gtest/gtest.h>

#include "base/log.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("TAMSELL_TEST_LOG")) tamsell::initLog("", false);
  return RUN_ALL_TESTS();
}
