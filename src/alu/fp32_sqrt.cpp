#include "alu/fp32_sqrt.hpp"

#include "alu/fp32_bits.hpp"

namespace npu {

namespace {

// The root carries 25 bits, 24 of result and one round bit, so the radicand
// is the significand widened into [2^48, 2^50).
constexpr std::uint32_t ROOT_BITS = FP32_SIGNIFICAND_BITS + 1;
constexpr std::uint32_t EVEN_EXPONENT_WIDENING = 25;
constexpr std::uint32_t ODD_EXPONENT_WIDENING = 26;
constexpr std::uint32_t ROUNDED_OVERFLOW = std::uint32_t{1} << FP32_SIGNIFICAND_BITS;

// floor(sqrt(radicand)) for radicand < 2^50, one bit at a time from the top:
// a bit stays set when the square of the candidate does not exceed the radicand.
std::uint64_t restoring_root(std::uint64_t radicand) {
  std::uint64_t root = 0;
  for (std::uint32_t index = ROOT_BITS; index-- > 0;) {
    const std::uint64_t candidate = root | (std::uint64_t{1} << index);
    if (candidate * candidate <= radicand) root = candidate;
  }
  return root;
}

std::uint32_t square_root(std::uint32_t a) {
  const Fp32Fields x = fp32_fields(a);
  if (x.sign != 0 && x.exponent != 0) return FP32_POSITIVE_INFINITY;
  if (x.exponent == FP32_EXPONENT_INFINITE) return FP32_POSITIVE_INFINITY;
  if (x.exponent == 0) return x.sign << FP32_SIGN_SHIFT;

  const std::int32_t unbiased = static_cast<std::int32_t>(x.exponent) - static_cast<std::int32_t>(FP32_EXPONENT_BIAS);
  // Halved towards -inf; an odd exponent moves its spare factor of two into
  // the radicand instead.
  const std::int32_t half = unbiased >> 1;
  const bool odd = (unbiased & 1) != 0;
  const std::uint64_t radicand = std::uint64_t{x.fraction | FP32_HIDDEN_BIT}
                                 << (odd ? ODD_EXPONENT_WIDENING : EVEN_EXPONENT_WIDENING);

  const std::uint64_t root = restoring_root(radicand);
  auto significand = static_cast<std::uint32_t>(root >> 1);
  const bool round_bit = (root & 1) != 0;
  const bool sticky = radicand != root * root;
  if (round_bit && (sticky || (significand & 1) != 0)) ++significand;

  const auto exponent = static_cast<std::uint32_t>(half + static_cast<std::int32_t>(FP32_EXPONENT_BIAS));
  if (significand == ROUNDED_OVERFLOW) return (exponent + 1) << FP32_FRACTION_BITS;
  return (exponent << FP32_FRACTION_BITS) | (significand & FP32_FRACTION_MASK);
}

}  // namespace

void VDwFp32SqrtBlackBox::evaluate() { z = square_root(a); }

std::uint32_t fp32_sqrt_unit(std::uint32_t a) {
  VDwFp32SqrtBlackBox unit;
  unit.a = a;
  unit.evaluate();
  return unit.z;
}

}  // namespace npu
