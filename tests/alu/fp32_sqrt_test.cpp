#include "alu/fp32_sqrt.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "alu/float_operations.hpp"
#include "fp32_samples.hpp"

namespace {

struct SqrtCase {
  std::uint32_t a;
  std::uint32_t z;
};

void expect_roots(const SqrtCase* begin, const SqrtCase* end) {
  for (const auto* c = begin; c != end; ++c) EXPECT_EQ(npu::fp32_sqrt_unit(c->a), c->z) << std::hex << c->a;
}

// A second reading of the unit: its special cases as a decision on the sign
// and the exponent field, and for positive normal numbers the host's IEEE
// square root, which is correctly rounded to nearest even.
std::uint32_t sqrt_model(std::uint32_t a) {
  const float x = std::bit_cast<float>(a);
  const std::uint32_t exponent = (a >> 23) & 0xFF;
  if (exponent == 0) return a & 0x80000000;
  if (std::signbit(x) || exponent == 255) return 0x7F800000;
  return std::bit_cast<std::uint32_t>(std::sqrt(x));
}

TEST(Fp32SqrtUnit, RoundsToNearestEven) {
  const SqrtCase cases[] = {
      {0x40000000, 0x3FB504F3},                            // 2
      {0x40800000, 0x40000000},                            // 4
      {0x3F000000, 0x3F3504F3},                            // 0.5
      {0x3F800000, 0x3F800000},                            // 1
      {0x3F800001, 0x3F800000}, {0x7F7FFFFF, 0x5F7FFFFF},  // the largest number
      {0x00800000, 0x20000000},                            // the smallest normal number
      {0x4B000001, 0x453504F4}, {0x3F7FFFFF, 0x3F7FFFFF},  // just below 1: the root rounds up to the input
      {0x40C80000, 0x40200000},                            // 6.25
  };
  expect_roots(std::begin(cases), std::end(cases));
}

TEST(Fp32SqrtUnit, NegativesInfinitiesAndNansGiveInfinityAndSubnormalsFlush) {
  const SqrtCase cases[] = {
      {0xBF800000, 0x7F800000},                            // -1
      {0x80800000, 0x7F800000},                            // the negative smallest normal
      {0xFF800000, 0x7F800000},                            // -inf
      {0x7F800000, 0x7F800000},                            // +inf
      {0x7FC00000, 0x7F800000},                            // NaN
      {0x7F800001, 0x7F800000}, {0xFFC00000, 0x7F800000},  // NaN with the sign set
      {0x80000000, 0x80000000},                            // -0
      {0x807FFFFF, 0x80000000},                            // negative subnormal
      {0x80000001, 0x80000000}, {0x00000000, 0x00000000},  // +0
      {0x00000001, 0x00000000},                            // positive subnormal
      {0x007FFFFF, 0x00000000},
  };
  expect_roots(std::begin(cases), std::end(cases));
}

TEST(Fp32SqrtUnit, AgreesWithTheIeeeSquareRootOnRandomPatterns) {
  npu::testing::Fp32Samples samples(0x5A4A7E);
  for (int i = 0; i < 200000; ++i) {
    const std::uint32_t a = samples.any();
    ASSERT_EQ(npu::fp32_sqrt_unit(a), sqrt_model(a)) << std::hex << a;
  }
}

// Both ends of every binade: fractions near all zeros and all ones, with an
// odd and an even exponent, are where the root's rounding carries.
TEST(Fp32SqrtUnit, AgreesWithTheIeeeSquareRootAtTheEndsOfEveryBinade) {
  for (std::uint32_t exponent = 1; exponent < 255; ++exponent) {
    for (std::uint32_t offset = 0; offset < 64; ++offset) {
      for (const std::uint32_t fraction : {offset, 0x7FFFFF - offset}) {
        const std::uint32_t a = (exponent << 23) | fraction;
        ASSERT_EQ(npu::fp32_sqrt_unit(a), sqrt_model(a)) << std::hex << a;
      }
    }
  }
}

TEST(Fp32SqrtWrapper, PassesTheUnitsOutputThroughUnchanged) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(npu::fp32_sqrt(2.0f)), 0x3FB504F3u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(npu::fp32_sqrt(-1.0f)), 0x7F800000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(npu::fp32_sqrt(-0.0f)), 0x80000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(npu::fp32_sqrt(std::nanf(""))), 0x7F800000u);
}

}  // namespace
