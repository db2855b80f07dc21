/*
 * Moves operands and results between float and integer with std::bit_cast, which keeps every bit,
 * so no host floating-point arithmetic takes part.
 */
#include "alu/float_operations.hpp"

#include <bit>
#include <cstdint>

#include "alu/fp32_divide.hpp"
#include "alu/fp32_sqrt.hpp"

namespace npu {

float fp32_divide(float a, float b) {
  return std::bit_cast<float>(fp32_divide_unit(std::bit_cast<std::uint32_t>(a), std::bit_cast<std::uint32_t>(b)));
}

float fp32_sqrt(float a) { return std::bit_cast<float>(fp32_sqrt_unit(std::bit_cast<std::uint32_t>(a))); }

}  // namespace npu
