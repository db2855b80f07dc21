#pragma once
// Field layout of an IEEE 754 single-precision bit pattern, as the float
// conversions and the divide and square-root units take it apart.

#include <cstdint>

namespace npu {

inline constexpr std::uint32_t FP32_FRACTION_BITS = 23;
inline constexpr std::uint32_t FP32_FRACTION_MASK = (std::uint32_t{1} << FP32_FRACTION_BITS) - 1;
// The implicit leading one of a normal number, made explicit.
inline constexpr std::uint32_t FP32_HIDDEN_BIT = std::uint32_t{1} << FP32_FRACTION_BITS;
inline constexpr std::uint32_t FP32_SIGNIFICAND_BITS = FP32_FRACTION_BITS + 1;
inline constexpr std::uint32_t FP32_EXPONENT_MASK = 0xFF;
inline constexpr std::uint32_t FP32_EXPONENT_BIAS = 127;
// Exponent field of infinities and NaNs.
inline constexpr std::uint32_t FP32_EXPONENT_INFINITE = 0xFF;
inline constexpr std::uint32_t FP32_SIGN_SHIFT = 31;
inline constexpr std::uint32_t FP32_SIGN_MASK = std::uint32_t{1} << FP32_SIGN_SHIFT;
inline constexpr std::uint32_t FP32_POSITIVE_INFINITY = FP32_EXPONENT_INFINITE << FP32_FRACTION_BITS;

struct Fp32Fields {
  std::uint32_t sign;      // 0 or 1
  std::uint32_t exponent;  // 0..=255
  std::uint32_t fraction;  // 23 bits
};

constexpr Fp32Fields fp32_fields(std::uint32_t bits) {
  return {bits >> FP32_SIGN_SHIFT, (bits >> FP32_FRACTION_BITS) & FP32_EXPONENT_MASK, bits & FP32_FRACTION_MASK};
}

}  // namespace npu
