#pragma once
// Random single-precision bit patterns that visit every class the units
// treat apart, not just the normal numbers that uniform bits mostly give.

#include <cstdint>
#include <random>

namespace npu::testing {

class Fp32Samples {
 public:
  explicit Fp32Samples(std::uint32_t seed) : engine_(seed) {}

  // Any pattern: zeros, subnormals, infinities, NaNs, the extreme exponent
  // fields 1 and 254, fractions of all zeros or all ones, or uniform bits.
  std::uint32_t any() {
    const std::uint32_t sign = bits(1) << 31;
    switch (bits(4)) {
      case 0: return sign;
      case 1: return sign | nonzero_fraction();
      case 2: return sign | 0x7F800000;
      case 3: return sign | 0x7F800000 | nonzero_fraction();
      case 4: return sign | (1u << 23) | bits(23);
      case 5: return sign | (254u << 23) | bits(23);
      case 6: return sign | (exponent_field() << 23);
      case 7: return sign | (exponent_field() << 23) | 0x7FFFFF;
      default: return static_cast<std::uint32_t>(engine_());
    }
  }

  // A normal number whose exponent field is `exponent` (1..=254).
  std::uint32_t normal_with_exponent(std::uint32_t exponent) { return (bits(1) << 31) | (exponent << 23) | bits(23); }

  // A random exponent field of a normal number.
  std::uint32_t exponent_field() { return 1 + static_cast<std::uint32_t>(engine_() % 254); }

  std::uint32_t bits(std::uint32_t count) { return static_cast<std::uint32_t>(engine_()) & ((1u << count) - 1); }

 private:
  std::uint32_t nonzero_fraction() {
    std::uint32_t fraction = 0;
    while (fraction == 0) fraction = bits(23);
    return fraction;
  }

  std::mt19937 engine_;
};

}  // namespace npu::testing
