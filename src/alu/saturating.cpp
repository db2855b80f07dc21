#include "alu/saturating.hpp"

#include <limits>

#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

namespace {

constexpr std::int32_t I32_MIN = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t I32_MAX = std::numeric_limits<std::int32_t>::max();
// The doubled product's high word starts at bit 31 of the 64-bit product; the
// hardware takes bit 30 along to round on.
constexpr std::uint32_t HIGH_MUL_PRE_SHIFT = 30;

}  // namespace

std::optional<std::int32_t> left_shift_with_saturate(std::int32_t value, std::int32_t shift, bool saturate) {
  if (shift < 0 || shift >= static_cast<std::int32_t>(I32_BIT_LEN)) return std::nullopt;
  const auto amount = static_cast<std::uint32_t>(shift);
  if (saturate) {
    const std::int64_t limit = std::int64_t{1} << (I32_BIT_LEN - 1 - amount);
    if (value >= limit) return I32_MAX;
    if (value <= -limit) return I32_MIN;
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << amount);
}

std::int32_t signed_add(std::int32_t a, std::int32_t b, bool negate_a, bool negate_b) {
  if (negate_a) a = checked_neg(a);
  if (negate_b) b = checked_neg(b);
  return checked_add(a, b);
}

std::int32_t rounding_doubling_high_mul(std::int32_t a, std::int32_t b, bool round, bool low) {
  const std::int64_t product = std::int64_t{a} * std::int64_t{b};
  if (low) return static_cast<std::int32_t>(static_cast<std::uint32_t>(product));
  if (a == I32_MIN && b == I32_MIN) return I32_MAX;
  const std::int64_t half_up = round ? 1 : 0;
  return static_cast<std::int32_t>(((product >> HIGH_MUL_PRE_SHIFT) + half_up) >> 1);
}

std::int32_t rounding_shift_right(std::int32_t value, std::int32_t exponent, bool round) {
  const auto amount = static_cast<std::uint32_t>(exponent);
  if (!round) return checked_shr(value, amount);
  if (amount >= I32_BIT_LEN) {
    fatal("exponent({}) should be less than bit_len({})", static_cast<std::uint64_t>(std::int64_t{exponent}),
          I32_BIT_LEN);
  }
  // Away from zero on a tie: a negative value needs a remainder strictly above
  // one half to move up towards zero, a non-negative one only reaching it.
  const std::uint32_t mask = (std::uint32_t{1} << amount) - 1;
  const std::uint32_t remainder = static_cast<std::uint32_t>(value) & mask;
  const std::uint32_t threshold = (mask >> 1) + (value < 0 ? 1u : 0u);
  return (value >> amount) + (remainder > threshold ? 1 : 0);
}

}  // namespace npu
