#pragma once
// The device's single-precision square-root unit, bit for bit.
//
// Rounding rule: to nearest with ties to even; for every positive normal
// input the result is the IEEE correctly rounded square root.
// Special values: a negative input other than a zero or subnormal (negative
// normals, -inf, NaNs with the sign set) gives +inf, and so do +inf and every
// other NaN. Exponent field 0 counts as zero: +0 and positive subnormals give
// +0, -0 and negative subnormals give -0. The unit never outputs a subnormal
// or a NaN.

#include <cstdint>

namespace npu {

// The unit as the hardware exposes it: one input port, one output port, and
// an evaluation step that recomputes `z` from the input alone.
struct VDwFp32SqrtBlackBox {
  std::uint32_t a = 0;  // radicand
  std::uint32_t z = 0;  // root

  void evaluate();
};

// Builds a unit, drives its port with the pattern, evaluates it once and
// returns `z`.
std::uint32_t fp32_sqrt_unit(std::uint32_t a);

}  // namespace npu
