/*
 * Checks the narrowing of 64-bit values to a 32-bit list, which ends at the first value that does
 * not fit. Failure is reported through a flag that is set but not cleared, so a caller has to
 * start it as false to learn about one call.
 */
#include "util/collect.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

// Kept in 64 bits so that I32_MAX + 1 and I32_MIN - 1 below are real values.
constexpr std::int64_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();

TEST(CollectI32Checked, KeepsEveryValueInOrderUpToTheSigned32BitBounds) {
  bool error = false;
  EXPECT_EQ(npu::collect_i32_checked({I32_MIN, -1, 0, 7, I32_MAX}, error),
            (std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min(), -1, 0, 7,
                                       std::numeric_limits<std::int32_t>::max()}));
  EXPECT_FALSE(error);
  EXPECT_TRUE(npu::collect_i32_checked({}, error).empty());
  EXPECT_FALSE(error);
}

TEST(CollectI32Checked, StopsBeforeTheFirstValueOutOfRangeAndSetsTheFlag) {
  // Values after the bad one are lost even if they fit, like the 3 in the first row.
  struct Case {
    std::vector<std::int64_t> input;
    std::vector<std::int32_t> kept;
  } cases[] = {
      {{1, 2, I32_MAX + 1, 3}, {1, 2}},
      {{I32_MIN - 1, 5}, {}},
      {{4, I32_MIN - 1, I32_MAX + 1}, {4}},
  };
  for (const Case& c : cases) {
    bool error = false;
    EXPECT_EQ(npu::collect_i32_checked(c.input, error), c.kept);
    EXPECT_TRUE(error);
  }
}

TEST(CollectI32Checked, NeverClearsAFlagThatIsAlreadySet) {
  bool error = true;
  EXPECT_EQ(npu::collect_i32_checked({1, 2}, error), (std::vector<std::int32_t>{1, 2}));
  EXPECT_TRUE(error);
}

}  // namespace
