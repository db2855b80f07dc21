// Moves between registers and immediates, and the scalar ALU operators: each
// operator's function computed by scalar_alu.hpp on the words of its sources.

#include <cstdint>
#include <optional>

#include "isa/values/register_value.hpp"
#include "pe/execute_instruction.hpp"
#include "pe/scalar_alu.hpp"
#include "util/fatal.hpp"

namespace npu::detail {

namespace {

// MovRegisterL and MovRegisterH replace one half of a register.
constexpr std::uint32_t HALF_WIDTH = RegisterValue::bit_width() / 2;
// With a 32-bit register HALF_WIDTH is 16 and this mask is 0x0000FFFF. Its complement selects the
// upper half, so the two moves below split a word without overlap.
constexpr std::uint32_t LOW_HALF = (std::uint32_t{1} << HALF_WIDTH) - 1;

// The overload is picked by the type of the instruction's func field, so both operator tables feed
// the same compute call. The switch has no default, which lets a compiler warn when a new
// enumerator lacks a case.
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
  // Reached only when func holds a value that matches no case; this is a broken internal rule, so
  // it is fatal and not a report.
  fatal("invalid ImmediateOperatorIndex {}", static_cast<unsigned>(func));
}

// Unlike the immediate table, this one has Subtract, Multiply, RoundingHalfSum and FloatDiv, and
// no CountLeadingZero.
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

using alu_words::as_word;

// Out of line and cold, so that building the report adds no code to the operators' normal path.
[[gnu::cold, gnu::noinline]] Result<ExecutionResult> left_shift_failed() {
  return fail("left_shift_with_saturate failed");
}

// The last step of the three operator instructions. An empty value returns before the write, so a
// failed operation leaves the destination register as it was.
template <class T>
Result<ExecutionResult> write_result(ExecutionState& state, RegisterIndex<T> destination,
                                     std::optional<std::uint32_t> value) {
  // Every empty result is reported as a failed left shift, whichever function ran. An ALU function
  // that gains another way to return no value would need its own message.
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
  // Replaces the whole register, so a MovRegisterH meant to set the upper half has to come after
  // this move.
  state.registers.write(instruction.destination, std::int32_t{instruction.value.into_raw()});
  return ExecutionResult::next_instruction();
}

Result<ExecutionResult> execute(const insn::MovRegisterL& instruction, ExecutionState& state) {
  const std::uint32_t old = register_word(state.registers, instruction.destination);
  // The mask is needed for negative values: -1 widens to 0xFFFFFFFF, and without it the OR would
  // overwrite the upper half too.
  const std::uint32_t low = as_word(instruction.value.into_raw()) & LOW_HALF;
  // With old 0x12345678 and a low half of 0xABCD the register becomes 0x1234ABCD.
  state.registers.write(instruction.destination, (old & ~LOW_HALF) | low);
  return ExecutionResult::next_instruction();
}

// The bits of the value above its low half are shifted out.
Result<ExecutionResult> execute(const insn::MovRegisterH& instruction, ExecutionState& state) {
  const std::uint32_t old = register_word(state.registers, instruction.destination);
  const std::uint32_t high = as_word(instruction.value.into_raw()) << HALF_WIDTH;
  // With old 0x12345678 and a value of 0xABCD the register becomes 0xABCD5678. Since each half
  // move keeps the other half, the pair can run in either order to build a full word.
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
  // The option is fixed at 0. As an example of the sign extension, And with an immediate of -1
  // uses 0xFFFFFFFF and gives back the source unchanged.
  return write_result(state, instruction.destination, compute(alu_function(instruction.func), a, b, 0));
}

Result<ExecutionResult> execute(const insn::ImmediateOperatorWithOption& instruction, ExecutionState& state) {
  const std::uint32_t a = register_word(state.registers, instruction.source);
  const std::uint32_t b = as_word(instruction.value.into_raw());
  return write_result(state, instruction.destination,
                      compute(alu_function(instruction.func), a, b, instruction.option.into_raw()));
}

Result<ExecutionResult> execute(const insn::RegisterOperator& instruction, ExecutionState& state) {
  // Both sources are read before the result is written, so the destination may be the same
  // register as either one. source1 must stay the first operand, because functions such as
  // Subtract and FloatDiv depend on the order.
  const std::uint32_t a = register_word(state.registers, instruction.source1);
  const std::uint32_t b = register_word(state.registers, instruction.source2);
  return write_result(state, instruction.destination,
                      compute(alu_function(instruction.func), a, b, instruction.option.into_raw()));
}

}  // namespace npu::detail
