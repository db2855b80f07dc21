#include "alu/fp32_divide.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "alu/float_operations.hpp"
#include "fp32_samples.hpp"

namespace {

struct DivideCase {
  std::uint32_t a;
  std::uint32_t b;
  std::uint32_t z;
};

void expect_quotients(const DivideCase* begin, const DivideCase* end) {
  for (const auto* c = begin; c != end; ++c) {
    EXPECT_EQ(npu::fp32_divide_unit(c->a, c->b), c->z) << std::hex << c->a << " / " << c->b;
  }
}

// A second reading of the divider, written apart from the unit: the special
// cases as a decision on operand classes, and the datapath in real-number
// floors and remainders in place of shifts and masks. Every intermediate value
// stays below 2^53, so doubles hold them exactly.
std::uint32_t divider_model(std::uint32_t a, std::uint32_t b) {
  enum class Kind { Zero, Normal, Infinite };
  const auto kind = [](std::uint32_t x) {
    const std::uint32_t exponent = (x >> 23) & 0xFF;
    return exponent == 0 ? Kind::Zero : exponent == 255 ? Kind::Infinite : Kind::Normal;
  };
  const Kind ka = kind(a);
  const Kind kb = kind(b);
  const std::uint32_t sign = (a ^ b) & 0x80000000;
  if (ka == kb && ka != Kind::Normal) return 0x7F800000;
  if (ka == Kind::Infinite || kb == Kind::Zero) return sign | 0x7F800000;
  if (kb == Kind::Infinite || ka == Kind::Zero) return sign;

  const auto shr = [](double x, int bits) { return std::floor(std::ldexp(x, -bits)); };
  const auto low = [](double x, int bits) { return std::fmod(x, std::ldexp(1.0, bits)); };
  const double fa = a & 0x7FFFFF;
  const double fb = b & 0x7FFFFF;
  const double A = 0x800000 + fa;
  const double B = 0x800000 + fb;

  const double seed = std::floor(262144.0 / (low(shr(B, 14), 9) + 513));
  const double p1 = A * seed;
  const double p2 = B * seed;
  const double e = (std::ldexp(1.0, 25) - 1) - low(p2, 25);
  const double q1 = low(shr(p1, 3) + shr(shr(p1, 10) * shr(e, 2), 23), 30);
  const double s2 = shr(shr(e, 12) * shr(e, 12), 13);
  const double q2 = low(shr(q1, 3) + shr(shr(q1, 17) * s2, 13), 27);
  const double qn = q2 >= std::ldexp(1.0, 26) ? q2 : 2 * q2;
  const double r = low(shr(qn, 2), 1) == 1 ? shr(low(qn + 8, 27), 3) : shr(qn, 3);
  const double significand = fb == 0 ? A : A == B ? 0x800000 : r;

  const int exponent = static_cast<int>((a >> 23) & 0xFF) - static_cast<int>((b >> 23) & 0xFF) + 127 - (A < B ? 1 : 0);
  if (exponent >= 255) return sign | 0x7F800000;
  if (exponent <= 0) return exponent == 0 && significand == 0xFFFFFF ? sign | 0x800000 : sign;
  return sign | (static_cast<std::uint32_t>(exponent) << 23) | (static_cast<std::uint32_t>(low(significand, 23)));
}

TEST(Fp32Divider, TruncatedRefinementCanEndOneUnitLow) {
  const DivideCase cases[] = {
      {0x3F800000, 0x40400000, 0x3EAAAAAA},  // 1 / 3; IEEE gives 0x3EAAAAAB
      {0x40000000, 0x40400000, 0x3F2AAAAA},  // 2 / 3
      {0x3F800000, 0x40E00000, 0x3E124924},  // 1 / 7
      {0x41200000, 0x40400000, 0x40555555},  // 10 / 3
      {0x40C00000, 0x40400000, 0x40000000},  // 6 / 3
      {0xBF800000, 0x40000000, 0xBF000000},  // -1 / 2
      {0x3F800000, 0x3F800000, 0x3F800000},  // 1 / 1
      {0x3FAAAAAB, 0x40800000, 0x3EAAAAAB},  // a power-of-two divisor keeps the dividend's significand
      {0x3FFFFFFF, 0x3FFFFFFF, 0x3F800000},  // equal significands give exactly a power of two
      {0xC0FFFFFF, 0x3FFFFFFF, 0xC0800000},
  };
  expect_quotients(std::begin(cases), std::end(cases));
}

TEST(Fp32Divider, ZerosInfinitiesAndNansByExponentField) {
  const DivideCase cases[] = {
      {0x00000000, 0x00000000, 0x7F800000},  // 0 / 0
      {0x80000000, 0x00000000, 0x7F800000},  // signs play no part when both are zero
      {0x3F800000, 0x00000000, 0x7F800000},  // 1 / 0
      {0xBF800000, 0x00000000, 0xFF800000},  // -1 / 0
      {0x80000000, 0x3F800000, 0x80000000},  // -0 / 1
      {0x7F800000, 0x7F800000, 0x7F800000},  // inf / inf
      {0xFF800000, 0x7FC00000, 0x7F800000},  // -inf / NaN
      {0x7F800000, 0x3F800000, 0x7F800000},  // inf / 1
      {0xFF800000, 0x80000000, 0x7F800000},  // -inf / -0
      {0xFF800000, 0x00000000, 0xFF800000},  // -inf / 0
      {0x7FC00000, 0x3F800000, 0x7F800000},  // NaN / 1
      {0xFFC00001, 0x3F800000, 0xFF800000},  // NaN with the sign set / 1
      {0x3F800000, 0x7F800000, 0x00000000},  // 1 / inf
      {0x3F800000, 0xFFC00000, 0x80000000},  // 1 / NaN with the sign set
      {0x3F800000, 0x7F800001, 0x00000000},  // 1 / NaN
      {0x80000000, 0x7FC00000, 0x80000000},  // -0 / NaN
      {0x00000001, 0x3F800000, 0x00000000},  // subnormal dividend
      {0x807FFFFF, 0x3F800000, 0x80000000}, {0x3F800000, 0x00000001, 0x7F800000},  // subnormal divisor
      {0x3F800000, 0x80400000, 0xFF800000}, {0x80000001, 0x00000002, 0x7F800000},  // two subnormals
  };
  expect_quotients(std::begin(cases), std::end(cases));
}

TEST(Fp32Divider, OverflowsToInfinityAndFlushesBelowTheNormalRange) {
  const DivideCase cases[] = {
      {0x7F7FFFFF, 0x3F000000, 0x7F800000},  // max / 0.5
      {0x7F7FFFFF, 0x3F7FFFFF, 0x7F800000},  // exponent 255 from equal significands
      {0xFF7FFFFF, 0x3F000000, 0xFF800000}, {0x7F7FFFFF, 0x3F800000, 0x7F7FFFFF},  // max / 1 stays
      {0x00800000, 0x40000000, 0x00000000},                                        // smallest normal / 2
      {0x80800000, 0x40000000, 0x80000000}, {0x257FFFFF, 0x647FFFFF, 0x00800000},  // equal significands at exponent 1
      {0x00FFFFFF, 0x40000000, 0x00800000},  // exponent 0, all-ones dividend significand
      {0x00FFFFFE, 0x40000000, 0x00000000},  // exponent 0, anything less flushes
      {0x00FFFFFE, 0x3FFFFFFF, 0x00800000},  // exponent 0, all-ones rounded quotient
      {0x80FFFFFE, 0x3FFFFFFF, 0x80800000}, {0x00FFFFFD, 0x3FFFFFFF, 0x00000000},
      {0x00800000, 0x7F000000, 0x00000000},  // far below the range
  };
  expect_quotients(std::begin(cases), std::end(cases));
}

TEST(Fp32Divider, AgreesWithAnIndependentModelAndStaysWithinOneUnitOfIeee) {
  npu::testing::Fp32Samples samples(0xD1B1DE);
  int compared_with_ieee = 0;
  for (int i = 0; i < 200000; ++i) {
    std::uint32_t a;
    std::uint32_t b;
    switch (i % 4) {
      case 0:  // any classes
        a = samples.any();
        b = samples.any();
        break;
      case 1: {  // quotients around the bottom of the normal range
        a = samples.normal_with_exponent(1 + samples.bits(7) % 126);
        const std::uint32_t eb = ((a >> 23) & 0xFF) + 125 + samples.bits(2);
        b = samples.normal_with_exponent(eb > 254 ? 254 : eb);
        break;
      }
      case 2: {  // quotients around the top of the normal range
        a = samples.normal_with_exponent(130 + samples.bits(7) % 125);
        b = samples.normal_with_exponent(((a >> 23) & 0xFF) - 129 + samples.bits(2));
        break;
      }
      default:
        a = samples.normal_with_exponent(samples.exponent_field());
        b = samples.normal_with_exponent(samples.exponent_field());
    }
    const std::uint32_t z = npu::fp32_divide_unit(a, b);
    ASSERT_EQ(z, divider_model(a, b)) << std::hex << a << " / " << b;

    // Where IEEE division of normal numbers gives a normal number or
    // overflows, the unit gives the same or the pattern one below.
    if (!std::isnormal(std::bit_cast<float>(a)) || !std::isnormal(std::bit_cast<float>(b))) continue;
    const auto ieee = std::bit_cast<std::uint32_t>(std::bit_cast<float>(a) / std::bit_cast<float>(b));
    if (!std::isnormal(std::bit_cast<float>(ieee)) && !std::isinf(std::bit_cast<float>(ieee))) continue;
    ++compared_with_ieee;
    if (std::isinf(std::bit_cast<float>(ieee))) {
      ASSERT_EQ(z, ieee) << std::hex << a << " / " << b;
    } else {
      ASSERT_TRUE(z == ieee || z == ieee - 1) << std::hex << a << " / " << b << " = " << z << ", IEEE " << ieee;
    }
  }
  EXPECT_GT(compared_with_ieee, 100000);
}

TEST(Fp32DivideWrapper, PassesTheUnitsOutputThroughUnchanged) {
  EXPECT_EQ(std::bit_cast<std::uint32_t>(npu::fp32_divide(1.0f, 3.0f)), 0x3EAAAAAAu);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(npu::fp32_divide(-1.0f, 0.0f)), 0xFF800000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(npu::fp32_divide(1.0f, -std::nanf(""))), 0x80000000u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(npu::fp32_divide(0x1p-130f, 1.0f)), 0x00000000u);
}

}  // namespace
