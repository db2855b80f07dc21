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

#include <cstdint>
#include <optional>

namespace npu {

inline constexpr std::uint32_t I32_BIT_LEN = 32;

// value × 2^shift. Nothing when shift lies outside 0..=31, whatever
// `saturate` says; callers turn that into their own error.
std::optional<std::int32_t> left_shift_with_saturate(std::int32_t value, std::int32_t shift, bool saturate);

// (±a) + (±b). Negating -2^31 or a sum outside the i32 range is fatal.
std::int32_t signed_add(std::int32_t a, std::int32_t b, bool negate_a, bool negate_b);

// The high word of 2 × a × b, or with `low` the low word of a × b (a wrapping
// multiply). -2^31 × -2^31 saturates to 0x7FFFFFFF unless `low` is set.
std::int32_t rounding_doubling_high_mul(std::int32_t a, std::int32_t b, bool round, bool low);

// value / 2^exponent. An exponent outside 0..=31 (negative ones included) is
// fatal in both modes, with different messages.
std::int32_t rounding_shift_right(std::int32_t value, std::int32_t exponent, bool round);

}  // namespace npu
