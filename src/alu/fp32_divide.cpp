#include "alu/fp32_divide.hpp"

#include "alu/fp32_bits.hpp"

namespace npu {

namespace {

// Reciprocal seed: 9 bits of the divisor's significand below its leading one
// index a table of floor(2^18 / d), d in 513..=1024, giving seeds 256..=511.
constexpr std::uint32_t SEED_INDEX_SHIFT = 14;
constexpr std::uint64_t SEED_INDEX_MASK = 0x1FF;
constexpr std::uint64_t SEED_INDEX_OFFSET = 0x201;
constexpr std::uint64_t SEED_NUMERATOR = 0x40000;

// Widths of the datapath's registers.
constexpr std::uint64_t ERROR_MASK = 0x1FFFFFF;            // 25 bits
constexpr std::uint64_t FIRST_QUOTIENT_MASK = 0x3FFFFFFF;  // 30 bits
constexpr std::uint64_t QUOTIENT_MASK = 0x7FFFFFF;         // 27 bits
constexpr std::uint32_t QUOTIENT_LEADING_BIT = 26;
// The normalised quotient carries three bits below the significand; only
// the highest of them is looked at when rounding.
constexpr std::uint32_t QUOTIENT_EXTRA_BITS = 3;
constexpr std::uint32_t QUOTIENT_GUARD_BIT = 2;
constexpr std::uint64_t QUOTIENT_ROUND_INCREMENT = std::uint64_t{1} << QUOTIENT_EXTRA_BITS;

constexpr std::int32_t EXPONENT_FIELD_MAX = 254;
// Significand of all ones, the one result at exponent 0 that is not flushed.
constexpr std::uint32_t SIGNIFICAND_ALL_ONES = (std::uint32_t{1} << FP32_SIGNIFICAND_BITS) - 1;

constexpr bool bit(std::uint64_t value, std::uint32_t index) { return ((value >> index) & 1u) != 0; }

// The 24-bit significand of dividend / divisor, both significands of normal
// numbers (leading one at bit 23), before the exponent is settled.
std::uint32_t quotient_significand(std::uint64_t dividend, std::uint64_t divisor) {
  const std::uint64_t seed = SEED_NUMERATOR / (((divisor >> SEED_INDEX_SHIFT) & SEED_INDEX_MASK) + SEED_INDEX_OFFSET);
  const std::uint64_t scaled_dividend = dividend * seed;
  const std::uint64_t scaled_divisor = divisor * seed;
  // The residual of the seed: 2^32 - 1 - divisor × seed, taken to 25 bits.
  const std::uint64_t error = ~scaled_divisor & ERROR_MASK;

  const std::uint64_t first_correction = ((scaled_dividend >> 10) * (error >> 2)) >> 23;
  const std::uint64_t first = ((scaled_dividend >> 3) + first_correction) & FIRST_QUOTIENT_MASK;
  const std::uint64_t error_squared = ((error >> 12) * (error >> 12)) >> 13;
  const std::uint64_t second = ((first >> 3) + (((first >> 17) * error_squared) >> 13)) & QUOTIENT_MASK;

  const std::uint64_t normalised = bit(second, QUOTIENT_LEADING_BIT) ? second : 2 * second;
  const std::uint64_t rounded = bit(normalised, QUOTIENT_GUARD_BIT)
                                    ? ((normalised + QUOTIENT_ROUND_INCREMENT) & QUOTIENT_MASK) >> QUOTIENT_EXTRA_BITS
                                    : normalised >> QUOTIENT_EXTRA_BITS;
  return static_cast<std::uint32_t>(rounded);
}

std::uint32_t divide(std::uint32_t a, std::uint32_t b) {
  const Fp32Fields x = fp32_fields(a);
  const Fp32Fields y = fp32_fields(b);
  const std::uint32_t sign = (x.sign ^ y.sign) << FP32_SIGN_SHIFT;

  const bool x_zero = x.exponent == 0;
  const bool y_zero = y.exponent == 0;
  const bool x_infinite = x.exponent == FP32_EXPONENT_INFINITE;
  const bool y_infinite = y.exponent == FP32_EXPONENT_INFINITE;
  if ((x_infinite && y_infinite) || (x_zero && y_zero)) return FP32_POSITIVE_INFINITY;
  if (x_infinite || y_zero) return sign | FP32_POSITIVE_INFINITY;
  if (y_infinite || x_zero) return sign;

  const std::uint32_t dividend = x.fraction | FP32_HIDDEN_BIT;
  const std::uint32_t divisor = y.fraction | FP32_HIDDEN_BIT;
  std::uint32_t significand;
  if (y.fraction == 0) {
    significand = dividend;
  } else if (dividend == divisor) {
    significand = FP32_HIDDEN_BIT;
  } else {
    significand = quotient_significand(dividend, divisor);
  }

  std::int32_t exponent = static_cast<std::int32_t>(x.exponent) - static_cast<std::int32_t>(y.exponent) +
                          static_cast<std::int32_t>(FP32_EXPONENT_BIAS);
  if (dividend < divisor) --exponent;

  if (exponent > EXPONENT_FIELD_MAX) return sign | FP32_POSITIVE_INFINITY;
  if (exponent < 0) return sign;
  if (exponent == 0) return significand == SIGNIFICAND_ALL_ONES ? sign | FP32_HIDDEN_BIT : sign;
  return sign | (static_cast<std::uint32_t>(exponent) << FP32_FRACTION_BITS) | (significand & FP32_FRACTION_MASK);
}

}  // namespace

void VDwFp32DivideBlackBox::evaluate() { z = divide(a, b); }

std::uint32_t fp32_divide_unit(std::uint32_t a, std::uint32_t b) {
  VDwFp32DivideBlackBox unit;
  unit.a = a;
  unit.b = b;
  unit.evaluate();
  return unit.z;
}

}  // namespace npu
