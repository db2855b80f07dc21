#include "alu/fixed_point.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "alu/fp32_bits.hpp"
#include "config/config.hpp"
#include "util/fatal.hpp"

namespace npu {

namespace {

constexpr double I32_MIN_AS_DOUBLE = static_cast<double>(std::numeric_limits<std::int32_t>::min());
constexpr double I32_MAX_AS_DOUBLE = static_cast<double>(std::numeric_limits<std::int32_t>::max());

// The normalised magnitude keeps its leading one at bit 30; the significand
// is bits 30..7 and bits 6..0 are what rounding looks at.
constexpr std::uint32_t NORMALISED_TOP_BIT = 30;
constexpr std::uint32_t DROPPED_BITS = NORMALISED_TOP_BIT + 1 - FP32_SIGNIFICAND_BITS;
constexpr std::uint32_t SIGNIFICAND_MASK = (std::uint32_t{1} << FP32_SIGNIFICAND_BITS) - 1;
constexpr std::uint32_t SIGNIFICAND_OVERFLOW = std::uint32_t{1} << FP32_SIGNIFICAND_BITS;
// After a shift by s, a leading one at bit 30 of a number with integer width
// w stands for 2^(w - 1 - s): the exponent field is w + EXPONENT_OFFSET - s.
constexpr std::uint32_t EXPONENT_OFFSET = FP32_EXPONENT_BIAS - 1;

constexpr bool bit(std::uint32_t value, std::uint32_t index) { return ((value >> index) & 1u) != 0; }

// Index of the most significant set bit of a nonzero value.
constexpr std::uint32_t highest_set_bit(std::uint32_t value) {
  return static_cast<std::uint32_t>(std::bit_width(value)) - 1;
}

std::uint32_t rounding_increment(std::uint32_t normalised) {
  if (global_config().architecture() == Architecture::Veltrina) {
    const bool lsb = bit(normalised, DROPPED_BITS);
    const bool guard = bit(normalised, DROPPED_BITS - 1);
    const bool sticky = (normalised & ((std::uint32_t{1} << (DROPPED_BITS - 1)) - 1)) != 0;
    return guard && (lsb || sticky) ? 1 : 0;
  }
  // The first generation looks at the two bits below the last place only.
  return bit(normalised, DROPPED_BITS - 1) && bit(normalised, DROPPED_BITS - 2) ? 1 : 0;
}

}  // namespace

std::int32_t float_to_fixed(std::uint32_t integer_width, float x) {
  assert_that(integer_width < 32, "integer_width < 32");
  if (std::isnan(x)) {
    return std::signbit(x) ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
  }
  // Exact: a float scaled by at most 2^31 fits a double without rounding.
  const double scaled =
      std::round(std::ldexp(static_cast<double>(x), static_cast<int>(FIXED_POINT_MAX_INTEGER_WIDTH - integer_width)));
  if (scaled <= I32_MIN_AS_DOUBLE) return std::numeric_limits<std::int32_t>::min();
  if (scaled >= I32_MAX_AS_DOUBLE) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(scaled);
}

float fixed_to_float(std::int32_t value, std::uint32_t integer_width) {
  assert_that(integer_width < 32, "integer_width < 32");
  const std::uint32_t sign = static_cast<std::uint32_t>(value) & FP32_SIGN_MASK;
  if (value == std::numeric_limits<std::int32_t>::min()) {
    // Exactly -2^integer_width.
    return std::bit_cast<float>(sign |
                                (((integer_width + FP32_EXPONENT_BIAS) & FP32_EXPONENT_MASK) << FP32_FRACTION_BITS));
  }
  if (value == 0) return 0.0f;
  // Below 2^31 here, so the leading one lies in bits 30..0.
  const std::uint32_t magnitude =
      value < 0 ? 0u - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
  const std::uint32_t shift = NORMALISED_TOP_BIT - highest_set_bit(magnitude);

  const std::uint32_t normalised = magnitude << shift;
  const std::uint32_t significand = ((normalised >> DROPPED_BITS) & SIGNIFICAND_MASK) + rounding_increment(normalised);
  std::uint32_t exponent = integer_width + EXPONENT_OFFSET - shift;
  if (significand == SIGNIFICAND_OVERFLOW) ++exponent;
  return std::bit_cast<float>(sign | (exponent << FP32_FRACTION_BITS) | (significand & FP32_FRACTION_MASK));
}

}  // namespace npu
