/*
 * Passes small lambdas through at_c_boundary and checks each way out of it. A returned value comes
 * back unchanged, a fatal error prints its message and ends the process, and an out-of-memory
 * exception is caught, logged with its text and turned into the failure code given as the first
 * argument.
 */
#include "capi/boundary.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>

#include "support/captured_trace.hpp"
#include "util/out_of_memory_error.hpp"

namespace {

TEST(CBoundary, FatalErrorPrintsItsMessageAndAborts) {
  // The threadsafe style runs the test binary again for each death test instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(npu::capi::at_c_boundary([]() -> int { npu::fatal("attempt to divide by zero"); }),
               "attempt to divide by zero");
  EXPECT_DEATH(npu::capi::at_c_boundary(35, []() -> std::int32_t { npu::fatal("attempt to divide by zero"); }),
               "attempt to divide by zero");
}

TEST(CBoundary, ReturnsTheBodysValue) {
  EXPECT_EQ(npu::capi::at_c_boundary([] { return 7; }), 7);
  EXPECT_EQ(npu::capi::at_c_boundary(35, [] { return std::int32_t{0}; }), 0);
}

TEST(CBoundary, RunningOutOfMemoryReturnsTheFailureCodeAndLogsWhy) {
  const npu::testing::ChildResult child = npu::testing::run_traced([] {
    const std::int32_t code =
        npu::capi::at_c_boundary(35, []() -> std::int32_t { throw npu::OutOfMemoryError("cannot reserve 8 bytes"); });
    // A void body has no code to return, so the log line is the only evidence.
    npu::capi::at_c_boundary([] { throw std::bad_alloc(); });
    std::printf("code %d\n", code);
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find("code 35\n"), std::string::npos) << child.output;
  EXPECT_NE(child.output.find("ERROR npu_sim::capi: out of memory: cannot reserve 8 bytes\n"), std::string::npos)
      << child.output;
  EXPECT_NE(child.output.find("ERROR npu_sim::capi: out of memory: std::bad_alloc\n"), std::string::npos)
      << child.output;
}

}  // namespace
