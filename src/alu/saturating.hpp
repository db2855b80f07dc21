#pragma once
// Saturating and rounding 32-bit integer operations, shared by the scalar ALU
// instructions and the vector engine's functional units.
//
// Rounding rules:
//  - rounding_doubling_high_mul: the high word of the doubled product, rounded
//    half up (towards +inf) when `round` is set, down (towards -inf) otherwise.
//  - rounding_shift_right: to nearest with halves away from zero when `round`
//    is set, down (towards -inf) otherwise.
// Saturation: left_shift_with_saturate clamps to the i32 range when asked and
// drops the bits above bit 31 otherwise. signed_add neither wraps nor
// saturates: an overflow is a fatal error.
//
// The two shifts are defined here, inline: the scalar ALU's hot forms call
// them with the mode off, and what is left of them there is the plain shift.

#include <cstdint>
#include <limits>
#include <optional>

#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

inline constexpr std::uint32_t I32_BIT_LEN = 32;

// value × 2^shift. Nothing when shift lies outside 0..=31, whatever
// `saturate` says; callers turn that into their own error.
inline std::optional<std::int32_t> left_shift_with_saturate(std::int32_t value, std::int32_t shift, bool saturate) {
  if (shift < 0 || shift >= static_cast<std::int32_t>(I32_BIT_LEN)) return std::nullopt;
  const auto amount = static_cast<std::uint32_t>(shift);
  if (saturate) {
    const std::int64_t limit = std::int64_t{1} << (I32_BIT_LEN - 1 - amount);
    if (value >= limit) return std::numeric_limits<std::int32_t>::max();
    if (value <= -limit) return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) << amount);
}

// (±a) + (±b). Negating -2^31 or a sum outside the i32 range is fatal.
std::int32_t signed_add(std::int32_t a, std::int32_t b, bool negate_a, bool negate_b);

// The high word of 2 × a × b, or with `low` the low word of a × b (a wrapping
// multiply). -2^31 × -2^31 saturates to 0x7FFFFFFF unless `low` is set.
std::int32_t rounding_doubling_high_mul(std::int32_t a, std::int32_t b, bool round, bool low);

// value / 2^exponent. An exponent outside 0..=31 (negative ones included) is
// fatal in both modes, with different messages.
inline std::int32_t rounding_shift_right(std::int32_t value, std::int32_t exponent, bool round) {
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
