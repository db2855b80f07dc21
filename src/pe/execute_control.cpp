// Jumps, the program counter, the SRAM address mode and the instructions
// that the run loop must never hand to a step. Every jump counts itself in
// `branch_count` before it looks at its condition and records in
// `last_branch_taken` whether it jumps; targets are signed 64-bit byte
// addresses, computed with fatal overflow.

#include <cstdint>
#include <string>

#include "pe/execute_instruction.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu::detail {

namespace {

constexpr std::int64_t INSTRUCTION_BYTES = 4;

std::int32_t signed_word(const RegisterSet& registers, RegisterIndex<RegisterValue> index) {
  return static_cast<std::int32_t>(register_word(registers, index));
}

// The word address in a register, as a byte address.
std::int64_t absolute_target(const RegisterSet& registers, RegisterIndex<RegisterValue> index) {
  return checked_mul(INSTRUCTION_BYTES, std::int64_t{signed_word(registers, index)});
}

ExecutionResult take_jump(ControlFlowEngine& engine, std::int64_t target) {
  engine.profile().set_last_branch_taken(true);
  return ExecutionResult::jump_to(target);
}

// Both operands are read before the condition is looked at, also for the
// conditions that use only the first; the target only when the jump is taken.
template <class Target>
ExecutionResult conditional_jump(ExecutionState& state, JumpConditionIndex func, RegisterIndex<RegisterValue> source1,
                                 RegisterIndex<RegisterValue> source2, Target target) {
  state.engine.profile().inc_branch_count();
  const std::uint32_t s1 = register_word(state.registers, source1);
  const std::uint32_t s2 = register_word(state.registers, source2);
  const bool taken = jump_condition_holds(func, s1, s2);
  state.engine.profile().set_last_branch_taken(taken);
  if (!taken) return ExecutionResult::next_instruction();
  return ExecutionResult::jump_to(target());
}

[[noreturn]] void unreachable(const BaseInstruction& instruction) {
  fatal("Unreachable instruction({})", display_string(instruction));
}

}  // namespace

// The word index of this instruction plus the distance.
Result<ExecutionResult> execute(const insn::LoadProgramCounter& instruction, ExecutionState& state) {
  const auto word_index = static_cast<std::int32_t>(state.engine.pc() / INSTRUCTION_BYTES);
  state.registers.write(instruction.destination, checked_add(word_index, instruction.distance.into_raw()));
  return ExecutionResult::next_instruction();
}

Result<ExecutionResult> execute(const insn::Jump& instruction, ExecutionState& state) {
  state.engine.profile().inc_branch_count();
  return take_jump(state.engine, state.engine.relative_target(instruction.relative_address.into_raw()));
}

Result<ExecutionResult> execute(const insn::JumpRegisterR& instruction, ExecutionState& state) {
  state.engine.profile().inc_branch_count();
  const std::int32_t offset = signed_word(state.registers, instruction.relative_address);
  return take_jump(state.engine, state.engine.relative_target(offset));
}

Result<ExecutionResult> execute(const insn::JumpRegisterA& instruction, ExecutionState& state) {
  state.engine.profile().inc_branch_count();
  return take_jump(state.engine, absolute_target(state.registers, instruction.absolute_address));
}

Result<ExecutionResult> execute(const insn::ConditionalJump& instruction, ExecutionState& state) {
  return conditional_jump(state, instruction.func, instruction.source1, instruction.source2,
                          [&] { return state.engine.relative_target(instruction.relative_address.into_raw()); });
}

Result<ExecutionResult> execute(const insn::ConditionalJumpRegisterR& instruction, ExecutionState& state) {
  return conditional_jump(state, instruction.func, instruction.source1, instruction.source2, [&] {
    return state.engine.relative_target(signed_word(state.registers, instruction.relative_address));
  });
}

Result<ExecutionResult> execute(const insn::ConditionalJumpRegisterA& instruction, ExecutionState& state) {
  return conditional_jump(state, instruction.func, instruction.source1, instruction.source2,
                          [&] { return absolute_target(state.registers, instruction.absolute_address); });
}

// The mode stays with the PE: later tasks on it address SRAM the same way.
Result<ExecutionResult> execute(const insn::SetSramAddressMode& instruction, ExecutionState& state) {
  const std::int32_t mode = instruction.mode.into_raw();
  if (mode != 0 && mode != 1) return fail(fmt::format("invalid mode {} for SetSramAddressMode", mode));
  state.engine.set_sram_address_mode(static_cast<std::uint8_t>(mode));
  return ExecutionResult::next_instruction();
}

Result<DramAddress> dram_base_address(const insn::SetDramBaseAddress& instruction, const RegisterSet& registers) {
  return into_report(DramAddress::from_parts(registers.read(instruction.base_address_low),
                                             registers.read(instruction.base_address_high)));
}

Result<ExecutionResult> execute(const insn::Exit&, ExecutionState&) {
  fatal("Exit should be handled before calling this function.");
}

Result<ExecutionResult> execute(const insn::Macro& instruction, ExecutionState&) { unreachable(instruction); }

Result<ExecutionResult> execute(const insn::DebugTensorDMARegisterMap& instruction, ExecutionState&) {
  unreachable(instruction);
}

Result<ExecutionResult> execute(const insn::DebugRegisterMapBuffer& instruction, ExecutionState&) {
  unreachable(instruction);
}

Result<ExecutionResult> execute(const insn::DebugRegisterMap& instruction, ExecutionState&) {
  unreachable(instruction);
}

}  // namespace npu::detail

namespace npu {

void debug_fmt(DebugOut& out, const ExecutionResult& result) {
  if (result.is_jump()) {
    out.debug_tuple("Jump").field(result.target).finish();
  } else {
    out.write("Continue");
  }
}

}  // namespace npu
