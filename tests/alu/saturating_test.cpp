/*
 * Checks four 32-bit integer helpers against hand-worked results, chiefly at the edges of the
 * signed range. Value cases sit in local tables that a loop runs through, streaming the operands
 * into the failure text so that a failing row can be identified. Calls that must not return a
 * value go through `fatal_message`, whose result is compared with the exact message, so rewording
 * a message breaks these tests. The tests share no state and can run in any order.
 */
#include "alu/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "support/fatal_message.hpp"

namespace {

using npu::testing::fatal_message;

constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();

// Saturation clamps only when the true result does not fit: -0x40000000 shifted by 1 is exactly
// -2^31 and needs no clamping, while -0x40000001 is held at the minimum. Without it the high bits
// are lost, so 0x12345678 shifted by 4 gives 0x23456780.
TEST(LeftShiftWithSaturate, SaturatesOrDropsHighBitsAsAsked) {
  struct Case {
    std::int32_t value;
    std::int32_t shift;
    bool saturate;
    // Empty for a shift outside 0..31, in either mode and even when the value is 0.
    std::optional<std::int32_t> expected;
  } cases[] = {
      {1, 31, true, I32_MAX},
      {1, 31, false, I32_MIN},
      {-1, 31, true, I32_MIN},
      {-1, 31, false, I32_MIN},
      {0x40000000, 1, true, I32_MAX},
      {0x40000000, 1, false, I32_MIN},
      {0x3FFFFFFF, 1, true, 0x7FFFFFFE},
      {-0x40000000, 1, true, I32_MIN},
      {-0x40000001, 1, true, I32_MIN},
      {-0x3FFFFFFF, 1, true, -0x7FFFFFFE},
      {0x12345678, 4, false, 0x23456780},
      {0, 31, true, 0},
      {I32_MAX, 0, true, I32_MAX},
      {I32_MIN, 0, true, I32_MIN},
      {I32_MIN, 0, false, I32_MIN},
      {5, -1, true, std::nullopt},
      {5, -1, false, std::nullopt},
      {5, 32, true, std::nullopt},
      {5, 32, false, std::nullopt},
      {0, I32_MIN, false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(npu::left_shift_with_saturate(c.value, c.shift, c.saturate), c.expected)
        << c.value << " << " << c.shift << " saturate " << c.saturate;
  }
}

TEST(SignedAdd, NegatesEitherInputAndAdds) {
  EXPECT_EQ(npu::signed_add(7, 5, false, false), 12);
  EXPECT_EQ(npu::signed_add(7, 5, false, true), 2);
  EXPECT_EQ(npu::signed_add(7, 5, true, false), -2);
  EXPECT_EQ(npu::signed_add(7, 5, true, true), -12);
  EXPECT_EQ(npu::signed_add(I32_MAX, I32_MIN, false, false), -1);
  EXPECT_EQ(npu::signed_add(I32_MIN + 1, 0, true, false), I32_MAX);
  // -1 - (2^31 - 1) is exactly -2^31, the lowest sum that still fits.
  EXPECT_EQ(npu::signed_add(-1, I32_MAX, false, true), I32_MIN);
}

// The message tells which step failed. Negating 1 is fine, so the second case fails in the sum,
// whereas the minimum has no positive counterpart and fails even when the other operand is 0.
TEST(SignedAdd, OverflowAndNegatingTheMinimumAreFatal) {
  EXPECT_EQ(fatal_message([] { npu::signed_add(I32_MAX, 1, false, false); }), "attempt to add with overflow");
  EXPECT_EQ(fatal_message([] { npu::signed_add(I32_MIN, 1, false, true); }), "attempt to add with overflow");
  EXPECT_EQ(fatal_message([] { npu::signed_add(I32_MIN, 0, true, false); }), "attempt to negate with overflow");
  EXPECT_EQ(fatal_message([] { npu::signed_add(0, I32_MIN, false, true); }), "attempt to negate with overflow");
}

// The high form is a × b / 2^31, which leaves the range only for the minimum squared (2^31,
// clamped to the maximum). The low form keeps the low 32 bits of the undoubled product: 0x10001
// squared is 0x100020001, giving 0x20001.
TEST(RoundingDoublingHighMul, TakesTheDoubledHighWordOrTheLowWord) {
  struct Case {
    std::int32_t a;
    std::int32_t b;
    bool round;
    bool low;
    std::int32_t expected;
  } cases[] = {
      {I32_MIN, I32_MIN, false, false, I32_MAX},
      {I32_MIN, I32_MIN, true, false, I32_MAX},
      {I32_MIN, I32_MIN, false, true, 0},
      {I32_MIN, I32_MIN, true, true, 0},
      {0x40000000, 0x40000000, false, false, 0x20000000},
      {0x40000000, 0x40000000, true, false, 0x20000000},
      // -2^30 is exactly half a unit below zero: half up gives 0, down gives -1.
      {-1, 0x40000000, true, false, 0},
      {-1, 0x40000000, false, false, -1},
      // 3 × 2^30 is one and a half units: half up gives 2, down gives 1.
      {3, 0x40000000, true, false, 2},
      {3, 0x40000000, false, false, 1},
      {I32_MIN, I32_MAX, true, false, -I32_MAX},
      {I32_MAX, I32_MAX, true, false, I32_MAX - 1},
      {0x10001, 0x10001, false, true, 0x20001},
      {0x7FFFFFFF, 2, false, true, -2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(npu::rounding_doubling_high_mul(c.a, c.b, c.round, c.low), c.expected)
        << c.a << " * " << c.b << " round " << c.round << " low " << c.low;
  }
}

// Unlike the multiply above, where minus one half rounds to 0, here it rounds to -1: see
// -0x40000000 shifted by 31. I32_MAX shifted by 1 must give 2^30, although adding the rounding 1
// in 32 bits would overflow.
TEST(RoundingShiftRight, RoundsHalvesAwayFromZeroOrFloors) {
  struct Case {
    std::int32_t value;
    std::int32_t exponent;
    bool round;
    std::int32_t expected;
  } cases[] = {
      {5, 1, true, 3},
      {-5, 1, true, -3},
      {-6, 2, true, -2},
      {-5, 2, true, -1},
      {-7, 2, true, -2},
      {6, 2, true, 2},
      {5, 2, true, 1},
      {7, 0, true, 7},
      {I32_MIN, 0, true, I32_MIN},
      {I32_MAX, 31, true, 1},
      {I32_MIN, 31, true, -1},
      {-0x40000000, 31, true, -1},
      {-0x3FFFFFFF, 31, true, 0},
      {0x40000000, 31, true, 1},
      {0x3FFFFFFF, 31, true, 0},
      {I32_MAX, 1, true, 0x40000000},
      {-5, 1, false, -3},
      {5, 1, false, 2},
      {I32_MIN, 31, false, -1},
      {7, 0, false, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(npu::rounding_shift_right(c.value, c.exponent, c.round), c.expected)
        << c.value << " >> " << c.exponent << " round " << c.round;
  }
}

// The two modes fail with different messages. The rounding one prints the exponent as an unsigned
// 64-bit number, so -1 appears as 2^64 - 1.
TEST(RoundingShiftRight, ExponentOutsideTheWordIsFatalInBothModes) {
  EXPECT_EQ(fatal_message([] { npu::rounding_shift_right(1, 32, true); }),
            "exponent(32) should be less than bit_len(32)");
  EXPECT_EQ(fatal_message([] { npu::rounding_shift_right(1, -1, true); }),
            "exponent(18446744073709551615) should be less than bit_len(32)");
  EXPECT_EQ(fatal_message([] { npu::rounding_shift_right(1, 32, false); }), "attempt to shift right with overflow");
  EXPECT_EQ(fatal_message([] { npu::rounding_shift_right(1, -1, false); }), "attempt to shift right with overflow");
}

}  // namespace
