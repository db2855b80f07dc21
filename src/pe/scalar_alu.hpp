#pragma once
// The scalar ALU: the operations of the immediate and register operators on
// 32-bit words. Registers are plain words; each operation reads them as the
// hardware does (signed, unsigned or as a float's bit pattern) and writes a
// 32-bit result. The generic step (execute_scalar.cpp) and the hot forms of
// the instruction loop (instruction_loop.hpp) both compute through `compute`,
// so that a hot form cannot give another word than the generic step.

#include <bit>
#include <cstdint>
#include <optional>

#include "alu/fixed_point.hpp"
#include "alu/float_operations.hpp"
#include "alu/saturating.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu::detail {

// Every operation of the immediate and register operators; each operator
// enumeration names the subset its form offers.
enum class AluFunction : std::uint8_t {
  Add,
  Subtract,
  And,
  Or,
  Xor,
  ShiftLeft,
  ShiftRightLogical,
  ShiftRightArithmetic,
  CountLeadingZero,
  Multiply,
  RoundingHalfSum,
  FixedpointToFloat,
  FloatToFixedpoint,
  FloatSqrt,
  FloatDiv,
};

namespace alu_words {

constexpr std::int32_t as_signed(std::uint32_t word) { return static_cast<std::int32_t>(word); }
constexpr std::uint32_t as_word(std::int32_t value) { return static_cast<std::uint32_t>(value); }
inline float as_float(std::uint32_t word) { return std::bit_cast<float>(word); }
inline std::uint32_t float_word(float value) { return std::bit_cast<std::uint32_t>(value); }

// The mean of two signed values with the half rounded away from zero; the
// sum is formed in 64 bits, so it never overflows.
constexpr std::uint32_t rounding_half_sum(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + std::int64_t{b};
  const std::int64_t half = sum >= 0 ? (sum + 1) / 2 : (sum - 1) / 2;
  return static_cast<std::uint32_t>(half);
}

}  // namespace alu_words

// One ALU operation on the words a and b. Option 1 as a whole selects
// saturation (ShiftLeft) or rounding (ShiftRightArithmetic); Multiply reads
// its bits (bit 0 rounding, bit 1 the low word); the other operations ignore
// it. Add and Subtract wrap. A shift or integer width outside 0..31 taken
// unsigned is fatal, except for ShiftLeft, which fails (nothing): the caller
// turns that into the report, off the hot path.
//
// Always inlined: with `func` and `option` known where it is called, as in
// the hot forms, the operation is all that remains of the switch and of the
// (inline) ALU functions it calls.
[[gnu::always_inline]] inline std::optional<std::uint32_t> compute(AluFunction func, std::uint32_t a, std::uint32_t b,
                                                                   std::uint8_t option) {
  using namespace alu_words;
  const bool option_set = option == 1;
  switch (func) {
    case AluFunction::Add: return a + b;
    case AluFunction::Subtract: return a - b;
    case AluFunction::And: return a & b;
    case AluFunction::Or: return a | b;
    case AluFunction::Xor: return a ^ b;
    case AluFunction::ShiftLeft: {
      const std::optional<std::int32_t> shifted = left_shift_with_saturate(as_signed(a), as_signed(b), option_set);
      if (!shifted) return std::nullopt;
      return as_word(*shifted);
    }
    case AluFunction::ShiftRightLogical: return checked_shr(a, b);
    case AluFunction::ShiftRightArithmetic:
      return as_word(rounding_shift_right(as_signed(a), as_signed(b), option_set));
    case AluFunction::CountLeadingZero: return static_cast<std::uint32_t>(std::countl_zero(a));
    case AluFunction::Multiply:
      return as_word(rounding_doubling_high_mul(as_signed(a), as_signed(b), (option & 1) != 0, (option & 2) != 0));
    case AluFunction::RoundingHalfSum: return rounding_half_sum(as_signed(a), as_signed(b));
    case AluFunction::FixedpointToFloat: return float_word(fixed_to_float(as_signed(a), b));
    case AluFunction::FloatToFixedpoint: return as_word(float_to_fixed(b, as_float(a)));
    case AluFunction::FloatSqrt: return float_word(fp32_sqrt(as_float(a)));
    case AluFunction::FloatDiv: return float_word(fp32_divide(as_float(a), as_float(b)));
  }
  fatal("invalid ALU function {}", static_cast<unsigned>(func));
}

}  // namespace npu::detail
