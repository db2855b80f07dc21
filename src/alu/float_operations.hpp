#pragma once
// Single-precision divide and square root as the scalar instructions see
// them: the operands' bit patterns go through the device's own units, and the
// result is the unit's output unchanged (see fp32_divide.hpp and
// fp32_sqrt.hpp for their rounding and special values).

namespace npu {

float fp32_divide(float a, float b);
float fp32_sqrt(float a);

}  // namespace npu
