#include "capi/boundary.hpp"

#include <gtest/gtest.h>

namespace {

TEST(CBoundary, FatalErrorPrintsItsMessageAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(npu::capi::at_c_boundary([]() -> int { npu::fatal("attempt to divide by zero"); }),
               "attempt to divide by zero");
}

TEST(CBoundary, ReturnsTheBodysValue) {
  EXPECT_EQ(npu::capi::at_c_boundary([] { return 7; }), 7);
}

}  // namespace
