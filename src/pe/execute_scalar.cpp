// Moves between registers and immediates, and the scalar ALU. Registers are
// plain 32-bit words; each operation reads them as the hardware does (signed,
// unsigned or as a float's bit pattern) and writes a 32-bit result.

#include <bit>
#include <cstdint>
#include <optional>
#include <utility>

#include "alu/fixed_point.hpp"
#include "alu/float_operations.hpp"
#include "alu/saturating.hpp"
#include "isa/values/register_value.hpp"
#include "pe/execute_instruction.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu::detail {

namespace {

// MovRegisterL and MovRegisterH replace one half of a register.
constexpr std::uint32_t HALF_WIDTH = RegisterValue::bit_width() / 2;
constexpr std::uint32_t LOW_HALF = (std::uint32_t{1} << HALF_WIDTH) - 1;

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

inline AluFunction alu_function(ImmediateOperatorIndex func) {
  using F = ImmediateOperatorIndex;
  switch (func) {
    case F::Add: return AluFunction::Add;
    case F::And: return AluFunction::And;
    case F::Or: return AluFunction::Or;
    case F::Xor: return AluFunction::Xor;
    case F::ShiftLeft: return AluFunction::ShiftLeft;
    case F::ShiftRightLogical: return AluFunction::ShiftRightLogical;
    case F::ShiftRightArithmetic: return AluFunction::ShiftRightArithmetic;
    case F::CountLeadingZero: return AluFunction::CountLeadingZero;
    case F::FixedpointToFloat: return AluFunction::FixedpointToFloat;
    case F::FloatToFixedpoint: return AluFunction::FloatToFixedpoint;
    case F::FloatSqrt: return AluFunction::FloatSqrt;
  }
  fatal("invalid ImmediateOperatorIndex {}", static_cast<unsigned>(func));
}

inline AluFunction alu_function(RegisterOperatorIndex func) {
  using F = RegisterOperatorIndex;
  switch (func) {
    case F::Add: return AluFunction::Add;
    case F::And: return AluFunction::And;
    case F::Or: return AluFunction::Or;
    case F::Xor: return AluFunction::Xor;
    case F::ShiftLeft: return AluFunction::ShiftLeft;
    case F::ShiftRightLogical: return AluFunction::ShiftRightLogical;
    case F::ShiftRightArithmetic: return AluFunction::ShiftRightArithmetic;
    case F::Subtract: return AluFunction::Subtract;
    case F::Multiply: return AluFunction::Multiply;
    case F::RoundingHalfSum: return AluFunction::RoundingHalfSum;
    case F::FixedpointToFloat: return AluFunction::FixedpointToFloat;
    case F::FloatToFixedpoint: return AluFunction::FloatToFixedpoint;
    case F::FloatSqrt: return AluFunction::FloatSqrt;
    case F::FloatDiv: return AluFunction::FloatDiv;
  }
  fatal("invalid RegisterOperatorIndex {}", static_cast<unsigned>(func));
}

constexpr std::int32_t as_signed(std::uint32_t word) { return static_cast<std::int32_t>(word); }
constexpr std::uint32_t as_word(std::int32_t value) { return static_cast<std::uint32_t>(value); }
float as_float(std::uint32_t word) { return std::bit_cast<float>(word); }
std::uint32_t float_word(float value) { return std::bit_cast<std::uint32_t>(value); }

// The mean of two signed values with the half rounded away from zero; the
// sum is formed in 64 bits, so it never overflows.
constexpr std::uint32_t rounding_half_sum(std::int32_t a, std::int32_t b) {
  const std::int64_t sum = std::int64_t{a} + std::int64_t{b};
  const std::int64_t half = sum >= 0 ? (sum + 1) / 2 : (sum - 1) / 2;
  return static_cast<std::uint32_t>(half);
}

// One ALU operation on the words a and b. Option 1 as a whole selects
// saturation (ShiftLeft) or rounding (ShiftRightArithmetic); Multiply reads
// its bits (bit 0 rounding, bit 1 the low word); the other operations ignore
// it. Add and Subtract wrap. A shift or integer width outside 0..31 taken
// unsigned is fatal, except for ShiftLeft, which fails (nothing): the caller
// turns that into the report, off the hot path.
inline std::optional<std::uint32_t> compute(AluFunction func, std::uint32_t a, std::uint32_t b, std::uint8_t option) {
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

[[gnu::cold, gnu::noinline]] Result<ExecutionResult> left_shift_failed() {
  return fail("left_shift_with_saturate failed");
}

template <class T>
Result<ExecutionResult> write_result(ExecutionState& state, RegisterIndex<T> destination,
                                     std::optional<std::uint32_t> value) {
  if (!value) [[unlikely]]
    return left_shift_failed();
  state.registers.write(destination, *value);
  return ExecutionResult::next_instruction();
}

}  // namespace

Result<ExecutionResult> execute(const insn::Nop&, ExecutionState&) { return ExecutionResult::next_instruction(); }

Result<ExecutionResult> execute(const insn::ProfileFlush&, ExecutionState&) {
  return ExecutionResult::next_instruction();
}

Result<ExecutionResult> execute(const insn::MovRegister& instruction, ExecutionState& state) {
  state.registers.write(instruction.destination, std::int32_t{instruction.value.into_raw()});
  return ExecutionResult::next_instruction();
}

Result<ExecutionResult> execute(const insn::MovRegisterL& instruction, ExecutionState& state) {
  const std::uint32_t old = register_word(state.registers, instruction.destination);
  const std::uint32_t low = as_word(instruction.value.into_raw()) & LOW_HALF;
  state.registers.write(instruction.destination, (old & ~LOW_HALF) | low);
  return ExecutionResult::next_instruction();
}

// The bits of the value above its low half are shifted out.
Result<ExecutionResult> execute(const insn::MovRegisterH& instruction, ExecutionState& state) {
  const std::uint32_t old = register_word(state.registers, instruction.destination);
  const std::uint32_t high = as_word(instruction.value.into_raw()) << HALF_WIDTH;
  state.registers.write(instruction.destination, high | (old & LOW_HALF));
  return ExecutionResult::next_instruction();
}

Result<ExecutionResult> execute(const insn::Mov& instruction, ExecutionState& state) {
  state.registers.write(instruction.destination, state.registers.read(instruction.source));
  return ExecutionResult::next_instruction();
}

// The immediate is sign-extended to 32 bits, also for the bitwise operations.
Result<ExecutionResult> execute(const insn::ImmediateOperator& instruction, ExecutionState& state) {
  const std::uint32_t a = register_word(state.registers, instruction.source);
  const std::uint32_t b = as_word(instruction.value.into_raw());
  return write_result(state, instruction.destination, compute(alu_function(instruction.func), a, b, 0));
}

Result<ExecutionResult> execute(const insn::ImmediateOperatorWithOption& instruction, ExecutionState& state) {
  const std::uint32_t a = register_word(state.registers, instruction.source);
  const std::uint32_t b = as_word(instruction.value.into_raw());
  return write_result(state, instruction.destination,
                      compute(alu_function(instruction.func), a, b, instruction.option.into_raw()));
}

Result<ExecutionResult> execute(const insn::RegisterOperator& instruction, ExecutionState& state) {
  const std::uint32_t a = register_word(state.registers, instruction.source1);
  const std::uint32_t b = register_word(state.registers, instruction.source2);
  return write_result(state, instruction.destination,
                      compute(alu_function(instruction.func), a, b, instruction.option.into_raw()));
}

}  // namespace npu::detail
