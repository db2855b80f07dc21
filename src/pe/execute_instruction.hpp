#pragma once
// One step of the control-flow engine: `execute_instruction` runs one decoded
// instruction of the running task against the PE's control-flow state, the
// task's environment and its tensor unit, and tells the run loop how the
// program counter moves on. The run loop calls it for every instruction it
// fetches except `Exit`, which it handles itself, and those it runs in their
// hot form (instruction_loop.hpp), to the same effect.
//
// Every instruction's meaning is one small function, reached by a visit over
// the instruction's record (one record type per instruction of the table):
// execute_scalar.cpp (moves and the ALU), execute_control.cpp (jumps, the
// program counter and the per-task settings), execute_sfr.cpp (the SFR
// images), execute_load_store.cpp (register loads and stores of SRAM
// words), execute_block.cpp (block moves inside the SRAM) and
// execute_transfer.hpp/.cpp (DRAM, other PEs, commits and profile records,
// through the environment) and execute_tensor.cpp (the tensor unit's loads
// and operations).
//
// Hot path: a step allocates nothing, calls nothing virtual and formats
// nothing while tracing is off; the span's fields and the DEBUG event are
// only formatted when tracing is on.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "isa/instructions/instruction.hpp"
#include "isa/instructions/instruction_checks.hpp"
#include "isa/instructions/instruction_codec.hpp"
#include "isa/values/dram_address.hpp"
#include "isa/values/register_set.hpp"
#include "pe/cfe_environment.hpp"
#include "pe/control_flow_engine.hpp"
#include "pe/execute_transfer.hpp"
#include "pe/execution_state.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_unit.hpp"
#include "util/debug.hpp"
#include "util/report.hpp"
#include "util/trace.hpp"

namespace npu {

namespace detail {

// Moves and the ALU.
Result<ExecutionResult> execute(const insn::Nop& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::ProfileFlush& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::MovRegister& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::MovRegisterL& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::MovRegisterH& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::Mov& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::ImmediateOperator& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::ImmediateOperatorWithOption& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::RegisterOperator& instruction, ExecutionState& state);

// Whether a conditional jump's condition holds of its two operands.
constexpr bool jump_condition_holds(JumpConditionIndex func, std::uint32_t s1, std::uint32_t s2) {
  const auto signed1 = static_cast<std::int32_t>(s1);
  const auto signed2 = static_cast<std::int32_t>(s2);
  switch (func) {
    case JumpConditionIndex::Equal: return s1 == s2;
    case JumpConditionIndex::NotEqual: return s1 != s2;
    case JumpConditionIndex::Zero: return s1 == 0;
    case JumpConditionIndex::NotZero: return s1 != 0;
    case JumpConditionIndex::Less: return signed1 < signed2;
    case JumpConditionIndex::GreaterOrEqual: return signed1 >= signed2;
    case JumpConditionIndex::LessUnsigned: return s1 < s2;
    case JumpConditionIndex::GreaterOrEqualUnsigned: return s1 >= s2;
  }
  return false;
}

// Jumps, the program counter, the SRAM address mode, and the instructions
// that never reach this step.
Result<ExecutionResult> execute(const insn::LoadProgramCounter& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::Jump& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::JumpRegisterR& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::JumpRegisterA& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::ConditionalJump& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::ConditionalJumpRegisterR& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::ConditionalJumpRegisterA& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::SetSramAddressMode& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::Exit& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::Macro& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::DebugTensorDMARegisterMap& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::DebugRegisterMapBuffer& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::DebugRegisterMap& instruction, ExecutionState& state);

// The SFR images of every slice.
Result<ExecutionResult> execute(const insn::SetSfrFromImmediateL& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::SetSfrFromImmediateH& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::SetSfrFromRegister& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::LoadSfrFromInstructionMemoryI& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::LoadSfrFromInstructionMemory& instruction, ExecutionState& state);

// Block moves inside the SRAM.
Result<ExecutionResult> execute(const insn::ParallelCopy& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::ParallelMemSet& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::Relu& instruction, ExecutionState& state);

// The tensor unit.
Result<ExecutionResult> execute(const insn::LoadAccumulator& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::LoadSfr& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::LoadRegisterFile& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::ExecuteTensorUnit& instruction, ExecutionState& state);

// Register loads and stores of SRAM words.
Result<ExecutionResult> execute(const insn::LoadRegister& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::StoreRegister& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::LoadMultipleRegister& instruction, ExecutionState& state);
Result<ExecutionResult> execute(const insn::StoreMultipleRegister& instruction, ExecutionState& state);

// The DRAM base that SetDramBaseAddress names, or the misalignment report
// "{} alignment is required.".
Result<DramAddress> dram_base_address(const insn::SetDramBaseAddress& instruction, const RegisterSet& registers);

// The settings that live in the environment.
template <CfeEnvironment Env>
Result<ExecutionResult> execute_setting(const insn::SetDramBaseAddress& instruction, Env& environment) {
  Result<DramAddress> address = dram_base_address(instruction, environment.registers());
  if (!address) return std::unexpected(std::move(address.error()));
  environment.set_dram_base(*address);
  NPU_INFO(CONTROL_FLOW_ENGINE_TARGET, "DRAM base address = {}", *address);
  return ExecutionResult::next_instruction();
}

template <CfeEnvironment Env>
Result<ExecutionResult> execute_setting(const insn::SetTimestampBaseId& instruction, Env& environment) {
  const std::uint32_t base_uid = register_word(environment.registers(), instruction.base_id);
  environment.set_base_uid(base_uid);
  NPU_INFO(CONTROL_FLOW_ENGINE_TARGET, "base_timestamp = {}", base_uid);
  return ExecutionResult::next_instruction();
}

template <class R>
concept EnvironmentSetting = std::same_as<R, insn::SetDramBaseAddress> || std::same_as<R, insn::SetTimestampBaseId>;

}  // namespace detail

// Runs `record`, the instruction at the engine's pc, whose instruction count
// the run loop has already bumped. Inside the INFO span `execute_instruction`
// (fields `sequence_index`, `program_counter`, `instruction`) it validates
// the instruction against the registers (a failure is the result and nothing
// else happens), emits the DEBUG event "#{} 0x{:05X} {}" and runs the
// instruction. An instruction that fails part-way keeps what it did before
// the failure. Broken internal rules are fatal: a register beyond the file,
// an SFR word beyond the image, an overflowing address or target, and `Exit`,
// `Macro` or a debug instruction reaching this step.
namespace detail {

[[gnu::cold, gnu::noinline]] inline Result<ExecutionResult> failed_check(const Report& failure) {
  return std::unexpected(failure);
}
[[gnu::cold, gnu::noinline]] inline Result<ExecutionResult> failed_check(Result<void>&& failure) {
  return std::unexpected(std::move(failure.error()));
}

// Validation and dispatch in one switch on the instruction; when TRACED,
// with the DEBUG event between them. `static_failure` is the record's
// `validate_static` failure, or null when those checks pass; the checks that
// read registers run here, on every execution.
template <bool TRACED, CfeEnvironment Env>
Result<ExecutionResult> step(ExecutionState& state, Env& environment, const InstructionWithPayload& record,
                             const Report* static_failure) {
  if (static_failure != nullptr) [[unlikely]]
    return failed_check(*static_failure);
  return record.instruction().visit([&]<class R>(const R& fields) -> Result<ExecutionResult> {
    if constexpr (RegisterChecked<R>) {
      if (Result<void> valid = check_registers(fields, state.registers); !valid) [[unlikely]] {
        return failed_check(std::move(valid));
      }
    }
    if constexpr (TRACED) {
      NPU_DEBUG(CONTROL_FLOW_ENGINE_TARGET, "#{} 0x{:05X} {}", state.engine.profile().instruction_count(),
                state.engine.pc(), record.instruction());
    }
    if constexpr (EnvironmentSetting<R>) {
      return execute_setting(fields, environment);
    } else if constexpr (EnvironmentTransfer<R>) {
      return execute_transfer(fields, state, environment);
    } else {
      return execute(fields, state);
    }
  });
}

// The step inside its span. Kept out of line and cold: with the span and the
// event in it the untraced step would grow too large to be inlined into the
// run loop, and every instruction would pay for a call.
template <CfeEnvironment Env>
[[gnu::cold, gnu::noinline]] Result<ExecutionResult> traced_step(ExecutionState& state, Env& environment,
                                                                 const InstructionWithPayload& record,
                                                                 const Report* static_failure) {
  NPU_SPAN(span, trace::Level::Info, "execute_instruction",
           {"sequence_index", state.engine.profile().instruction_count()}, {"program_counter", state.engine.pc()},
           {"instruction", display_string(record.instruction())});
  return step<true>(state, environment, record, static_failure);
}

}  // namespace detail

// The step of the run loop: `state` is built once per task over the
// environment's members, and `static_failure` comes cached from the
// instruction memory (see InstructionMemory::Fetched).
template <CfeEnvironment Env>
inline Result<ExecutionResult> execute_decoded(detail::ExecutionState& state, Env& environment,
                                               const InstructionWithPayload& record, const Report* static_failure) {
  if (trace::enabled()) [[unlikely]] {
    return detail::traced_step(state, environment, record, static_failure);
  }
  return detail::step<false>(state, environment, record, static_failure);
}

// One step of a record that comes from no instruction memory: its checks
// that read no register run now.
template <CfeEnvironment Env>
inline Result<ExecutionResult> execute_instruction(ControlFlowEngine& engine, const InstructionWithPayload& record,
                                                   Env& environment, TensorUnit& tensor_unit) {
  detail::ExecutionState state{engine, environment.registers(), environment.data_memory(),
                               environment.instruction_image(), tensor_unit};
  const Result<void> checked = validate_static(record);
  return execute_decoded(state, environment, record, checked ? nullptr : &checked.error());
}

}  // namespace npu
