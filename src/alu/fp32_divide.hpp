#pragma once
// The device's single-precision divider, bit for bit.
//
// Rounding rule: not IEEE. The quotient comes from a 9-bit reciprocal seed
// refined twice with truncated products, then rounded on a single guard bit,
// so a result may lie one unit in the last place below the correctly rounded
// quotient (1 / 3 gives 0x3EAAAAAA). Division by a power of two and a
// quotient of equal significands are exact.
// Special values: exponent field 0 (zeros and subnormals) counts as zero and
// 255 (infinities and NaNs) as infinite. 0 / 0 and inf / inf give +inf; x / 0
// and inf / x give a signed infinity; 0 / x and x / inf give a signed zero.
// Results below the normal range flush to a signed zero, except a significand
// of all ones at exponent 0, which becomes the smallest normal number. The
// unit never outputs a subnormal or a NaN.

#include <cstdint>

namespace npu {

// The unit as the hardware exposes it: two input ports, one output port, and
// an evaluation step that recomputes `z` from the inputs alone.
struct VDwFp32DivideBlackBox {
  std::uint32_t a = 0;  // dividend
  std::uint32_t b = 0;  // divisor
  std::uint32_t z = 0;  // quotient

  void evaluate();
};

// Builds a unit, drives its ports with the two patterns, evaluates it once
// and returns `z`.
std::uint32_t fp32_divide_unit(std::uint32_t a, std::uint32_t b);

}  // namespace npu
