#pragma once
// Runs a kernel test at every instruction set the vector kernels were compiled for and the
// machine runs (platform/vector_targets.h), each named in the failure messages, and restores
// the widest after.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/vector_targets.h"

namespace vek::test {

template <class Body>
void atEveryVectorTarget(const Body& body) {
  for (int64_t target : vectorTargets()) {
    ASSERT_TRUE(useVectorTarget(target));
    SCOPED_TRACE(vectorTargetName(target));
    body();
    if (::testing::Test::HasFatalFailure()) break;
  }
  useVectorTarget(0);
}

}  // namespace vek::test
