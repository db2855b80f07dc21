/*
 * Drives the checked arithmetic, conversion, indexing and assertion helpers to the edges of their
 * ranges, from both sides. A failing call is wrapped in a lambda and handed to fatal_message,
 * which yields the error text for comparison, so a changed wording fails here just like a missing
 * check. Calls that stay in range are compared by value.
 */
#include "util/checked.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/fatal_message.hpp"

namespace {

using npu::FatalError;

using npu::testing::fatal_message;

TEST(CheckedArithmetic, OverflowAndZeroDivisorAreFatalWithTheirTexts) {
  // Being constexpr, both limits can be used in the lambdas below without a capture.
  constexpr auto u32_max = std::numeric_limits<std::uint32_t>::max();
  constexpr auto i32_min = std::numeric_limits<std::int32_t>::min();
  // The two signed rows share one cause: the negation or quotient of -2147483648 by -1 is
  // 2147483648, one more than the type holds. The shift rows use 32, the first count equal to the
  // width of the operand.
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* message;
  } cases[] = {
      {"add", [] { npu::checked_add(u32_max, 1u); }, "attempt to add with overflow"},
      {"sub", [] { npu::checked_sub(0u, 1u); }, "attempt to subtract with overflow"},
      {"mul", [] { npu::checked_mul(u32_max, 2u); }, "attempt to multiply with overflow"},
      {"div", [] { npu::checked_div(1u, 0u); }, "attempt to divide by zero"},
      {"div min", [] { npu::checked_div(i32_min, -1); }, "attempt to divide with overflow"},
      {"rem", [] { npu::checked_rem(1u, 0u); }, "attempt to calculate the remainder with a divisor of zero"},
      {"shl", [] { npu::checked_shl(1u, 32); }, "attempt to shift left with overflow"},
      {"shr", [] { npu::checked_shr(1u, 32); }, "attempt to shift right with overflow"},
      {"neg", [] { npu::checked_neg(i32_min); }, "attempt to negate with overflow"},
  };
  for (const auto& c : cases) EXPECT_EQ(fatal_message(c.body), c.message) << c.name;
}

TEST(CheckedArithmetic, InRangeResultsAreExact) {
  // 2^63 + (2^63 - 1) is 2^64 - 1, the largest sum that does not wrap.
  EXPECT_EQ(npu::checked_add<std::uint64_t>(1ull << 63, (1ull << 63) - 1), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(npu::checked_sub(-5, 7), -12);
  // The remainder takes the sign of the dividend: -7 is -3 * 2 - 1.
  EXPECT_EQ(npu::checked_rem(-7, 2), -1);
  // Only the shift count is checked, so moving the bit into the sign position is no overflow.
  EXPECT_EQ(npu::checked_shl<std::int32_t>(1, 31), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(npu::checked_shr(-8, 1), -4);
}

TEST(CheckedConversion, RefusesValuesTheTargetCannotHold) {
  EXPECT_EQ(npu::try_convert<std::uint8_t>(255), std::uint8_t{255});
  EXPECT_FALSE(npu::try_convert<std::uint8_t>(256).has_value());
  // A negative value is refused and does not wrap to 4294967295.
  EXPECT_FALSE(npu::try_convert<std::uint32_t>(-1).has_value());
  EXPECT_THROW(npu::convert<std::int8_t>(200), FatalError);
}

TEST(CheckedIndexing, OutOfRangeIsFatalWithLengthAndIndex) {
  std::vector<int> values{1, 2, 3};
  EXPECT_EQ(npu::at(values, 2), 3);
  // The result is a reference into the vector, so it can be assigned through.
  npu::at(values, 0) = 9;
  EXPECT_EQ(values[0], 9);
  EXPECT_EQ(fatal_message([&] { npu::at(values, 3); }), "index out of bounds: the len is 3 but the index is 3");
}

TEST(Assertions, TextsNameTheRuleAndBothSides) {
  EXPECT_EQ(fatal_message([] { npu::assert_that(false, "self.num_pe >= 1"); }), "assertion failed: self.num_pe >= 1");
  EXPECT_EQ(fatal_message([] { npu::assert_eq(3u, 0u); }), "assertion failed: left == right (left: 3, right: 0)");
  // A custom text replaces "left == right", and strings appear quoted.
  EXPECT_EQ(fatal_message([] { npu::assert_eq(std::string("2"), std::string("1"), "not compatible"); }),
            "assertion failed: not compatible (left: \"2\", right: \"1\")");
  EXPECT_EQ(fatal_message([] { NPU_ASSERT(1 + 1 == 3); }), "assertion failed: 1 + 1 == 3");
  EXPECT_NO_THROW(npu::assert_eq(4, 4));
}

}  // namespace
