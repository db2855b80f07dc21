#include "alu/fixed_point.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "config/config.hpp"
#include "support/fatal_message.hpp"

namespace {

using npu::testing::fatal_message;

constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();

std::uint32_t fixed_to_float_bits(std::int32_t value, std::uint32_t integer_width) {
  return std::bit_cast<std::uint32_t>(npu::fixed_to_float(value, integer_width));
}

// The exact value rounded to 24 significant bits as the first generation does
// it: up when the dropped part is at least three quarters of the last place.
float three_quarter_rounding_model(std::int32_t value, std::uint32_t integer_width) {
  const std::int64_t wide = value;
  const std::uint64_t magnitude = static_cast<std::uint64_t>(wide < 0 ? -wide : wide);
  const int length = std::bit_width(magnitude);
  const int dropped_bits = length > 24 ? length - 24 : 0;
  const std::uint64_t unit = std::uint64_t{1} << dropped_bits;
  std::uint64_t kept = magnitude >> dropped_bits;
  if (4 * (magnitude & (unit - 1)) >= 3 * unit) ++kept;
  const float rounded = std::ldexp(static_cast<float>(kept), dropped_bits - (31 - static_cast<int>(integer_width)));
  return value < 0 ? -rounded : rounded;
}

// Integer-to-float conversion on this host rounds to nearest even, and the
// scaling by a power of two is exact in the range of fixed-point values.
float nearest_even_model(std::int32_t value, std::uint32_t integer_width) {
  return std::ldexp(static_cast<float>(value), -(31 - static_cast<int>(integer_width)));
}

template <class Model>
void expect_random_values_match(Model model) {
  std::mt19937 engine(0x5EED);
  for (int i = 0; i < 200000; ++i) {
    // Narrow magnitudes too, so that exact conversions and every shift count
    // are visited, not only 31-bit values.
    const std::uint32_t significant = 1 + engine() % 32;
    const auto value = static_cast<std::int32_t>(significant == 32 ? engine() : engine() % (1u << significant)) *
                       (engine() % 2 == 0 ? 1 : -1);
    const std::uint32_t width = engine() % 32;
    ASSERT_EQ(fixed_to_float_bits(value, width), std::bit_cast<std::uint32_t>(model(value, width)))
        << "value " << value << " integer_width " << width;
  }
}

TEST(FloatToFixed, ScalesRoundsHalvesAwayFromZeroAndSaturates) {
  struct Case {
    std::uint32_t integer_width;
    float x;
    std::int32_t expected;
  } cases[] = {
      {31, 2.5f, 3},
      {31, -2.5f, -3},
      {31, 0.5f, 1},
      {31, -0.5f, -1},
      {31, 0.49999997f, 0},
      {31, -0.0f, 0},
      {0, 1.0f, I32_MAX},
      {0, -1.0f, I32_MIN},
      {0, 0.5f, 0x40000000},
      {16, 1.5f, 49152},
      {16, -1.5f, -49152},
      {0, 0x1p-32f, 1},
      {0, -0x1p-32f, -1},
      {0, 0x1p-33f, 0},
      {0, std::numeric_limits<float>::denorm_min(), 0},
      {31, 2147483520.0f, 2147483520},
      {31, 2147483648.0f, I32_MAX},
      {31, -2147483648.0f, I32_MIN},
      {31, -3.0e9f, I32_MIN},
      {31, std::numeric_limits<float>::infinity(), I32_MAX},
      {0, -std::numeric_limits<float>::infinity(), I32_MIN},
      {31, std::bit_cast<float>(0x7FC00000u), I32_MAX},
      {31, std::bit_cast<float>(0xFFC00000u), I32_MIN},
      {5, std::bit_cast<float>(0xFF800001u), I32_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(npu::float_to_fixed(c.integer_width, c.x), c.expected)
        << std::hexfloat << c.x << " integer_width " << c.integer_width;
  }
}

TEST(FixedPointConversion, IntegerWidthOf32OrMoreIsFatal) {
  EXPECT_EQ(fatal_message([] { npu::float_to_fixed(32, 1.0f); }), "assertion failed: integer_width < 32");
  EXPECT_EQ(fatal_message([] { npu::fixed_to_float(1, 32); }), "assertion failed: integer_width < 32");
  EXPECT_EQ(fatal_message([] { npu::fixed_to_float(0, 0xFFFFFFFF); }), "assertion failed: integer_width < 32");
}

TEST(FixedToFloat, AgreesOnEveryArchitectureWhereTheRoundingRulesCoincide) {
  struct Case {
    std::int32_t value;
    std::uint32_t integer_width;
    std::uint32_t expected;
  } cases[] = {
      {0, 0, 0x00000000},
      {0, 17, 0x00000000},
      {0, 31, 0x00000000},
      {I32_MIN, 31, 0xCF000000},
      {I32_MIN, 16, 0xC7800000},
      {I32_MIN, 0, 0xBF800000},
      {1, 0, 0x30000000},
      {-1, 0, 0xB0000000},
      {-3, 30, 0xBFC00000},
      {1, 31, 0x3F800000},
      {0x40000000, 0, 0x3F000000},
      // Rounds up to the next power of two, with every dropped bit set.
      {I32_MAX, 31, 0x4F000000},
      {-I32_MAX, 0, 0xBF800000},
      // Bits 6 and 5 of the normalised magnitude both set.
      {33554435, 31, 0x4C000001},
      {16777215, 31, 0x4B7FFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixed_to_float_bits(c.value, c.integer_width), c.expected)
        << "value " << c.value << " integer_width " << c.integer_width;
  }
}

struct RoundingCase {
  std::int32_t value;
  std::uint32_t expected;
};

// Integer width 31; the dropped part in units of the last place in brackets.
TEST(FixedToFloat, FirstGenerationRoundsUpFromThreeQuartersOfTheLastPlace) {
  ASSERT_TRUE(npu::is_dunmar(npu::global_config().architecture()));
  const RoundingCase cases[] = {
      {16777217, 0x4B800000},    // 2^24 + 1 [1/2]
      {16777219, 0x4B800001},    // 2^24 + 3 [1/2], odd last place
      {67108869, 0x4C800000},    // 2^26 + 5 [5/8]
      {67108870, 0x4C800001},    // 2^26 + 6 [3/4]
      {-67108870, 0xCC800001},   // the magnitude rounds, not the signed value
      {67108871, 0x4C800001},    // 2^26 + 7 [7/8]
      {0x7FFFFFE0, 0x4F000000},  // [3/4] of the top unit carries into the exponent
      {0x7FFFFFDF, 0x4EFFFFFF},  // [95/128]: bit 5 clear, every lower bit set
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_to_float_bits(c.value, 31), c.expected) << "value " << c.value;
}

TEST(FixedToFloat, FirstGenerationMatchesThreeQuarterRoundingOfTheExactValue) {
  ASSERT_TRUE(npu::is_dunmar(npu::global_config().architecture()));
  expect_random_values_match(three_quarter_rounding_model);
}

TEST(FixedToFloatOnVeltrina, RoundsToNearestEven) {
  ASSERT_EQ(npu::global_config().architecture_id, 1u);
  const RoundingCase cases[] = {
      {16777217, 0x4B800000},                              // tie, even last place stays
      {16777219, 0x4B800002},                              // tie, odd last place rounds up
      {67108869, 0x4C800001},                              // [5/8]
      {67108868, 0x4C800000},                              // tie, even
      {67108867, 0x4C800000},                              // [3/8]
      {-67108869, 0xCC800001},  {0x7FFFFFC0, 0x4F000000},  // tie, odd last place carries into the exponent
      {0x7FFFFF40, 0x4EFFFFFE},                            // tie, even
      {33554435, 0x4C000001},   {I32_MAX, 0x4F000000},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed_to_float_bits(c.value, 31), c.expected) << "value " << c.value;
}

TEST(FixedToFloatOnVeltrina, MatchesTheIeeeConversion) {
  ASSERT_EQ(npu::global_config().architecture_id, 1u);
  expect_random_values_match(nearest_even_model);
}

}  // namespace
