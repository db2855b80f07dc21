#pragma once
// The instructions that reach beyond the PE through the task's environment:
// DRAM transfers and commits, the tensor DMA, transfers between PEs, waits
// for completion ids and profile records. Each arm converts its register
// operands (here, once, in execute_transfer.cpp), calls one operation of the
// environment and, once that succeeded, counts its profile counter.

#include <cstdint>
#include <utility>
#include <vector>

#include "isa/instructions/instruction.hpp"
#include "isa/sfr/tensor_config.hpp"
#include "isa/values/dram_address.hpp"
#include "isa/values/indexes.hpp"
#include "isa/values/register_set.hpp"
#include "pe/cfe_environment.hpp"
#include "pe/control_flow_engine.hpp"
#include "pe/execution_state.hpp"
#include "pe/profile_data.hpp"
#include "util/report.hpp"

namespace npu::detail {

struct ParallelLoadOperands {
  DramAddress address;
  DramSize size;
  std::uint32_t begin;  // SRAM word indexes of the target region
  std::uint32_t end;
  CompletionId id;
};
// In this order: the region's ends (begin MAC-aligned), the region's size as
// a DRAM size, the DRAM address, the id.
Result<ParallelLoadOperands> parallel_load_operands(const insn::ParallelLoadMemory& instruction,
                                                    const RegisterSet& registers, DramAddress dram_base);

struct ParallelStoreOperands {
  DramAddress address;
  DramSize size;
  std::vector<std::uint8_t> data;  // the region, read when the instruction executes
  CompletionId id;
};
Result<ParallelStoreOperands> parallel_store_operands(const insn::ParallelStoreMemory& instruction,
                                                      ExecutionState& state, DramAddress dram_base);

// The tensor DMA's parameter records, from the descriptor that the program
// keeps at byte pc + 4 × R[source] of the instruction memory (a location
// before the image is refused, one whose 112 bytes leave it is fatal). The
// completion id travels as the record's `flag`; a move's `flag2` is 1 when
// its destination is the SRAM, 0 for the instruction memory.
Result<LoadTensor> load_tensor_operands(const insn::LoadTensorMemory& instruction, const ExecutionState& state,
                                        DramAddress dram_base);
Result<StoreTensor> store_tensor_operands(const insn::StoreTensorMemory& instruction, const ExecutionState& state,
                                          DramAddress dram_base);
Result<MoveTensor> move_tensor_operands(const insn::MoveTensorMemory& instruction, const ExecutionState& state,
                                        DramAddress dram_base);

struct CommitOperands {
  DramAddress address;
  DramSize size;
};
Result<CommitOperands> commit_operands(const insn::CommitMemory& instruction, const RegisterSet& registers,
                                       DramAddress dram_base);

struct SendOperands {
  PeId receiver;
  std::uint32_t begin;  // SRAM word indexes of the source region
  std::uint32_t end;
  CompletionId id;
};
Result<SendOperands> send_operands(const insn::SendMemory& instruction, const RegisterSet& registers);

struct ReceiveOperands {
  PeId sender;
  std::uint32_t destination;  // SRAM word index
  CompletionId id;
};
Result<ReceiveOperands> receive_operands(const insn::ReceiveMemory& instruction, const RegisterSet& registers);

Result<CompletionId> wait_operand(const insn::WaitForCompletion& instruction, const RegisterSet& registers);

// What a Profile record of type `typ` holds: a counter of the PE, the
// wall-clock microseconds for CycleCount, 0 for the types this model does
// not count.
std::uint64_t profile_value(const ProfileData& profile, ProfileTypeIndex typ);
// uid + base_uid, wrapping at 32 bits; on VuridiZ0, whose records keep only
// 16 bits of the id, an id above 0xFFFF is warned about (and kept).
std::uint32_t profile_record_id(std::uint32_t uid, std::uint32_t base_uid);

PeId own_pe_id(const ControlFlowEngine& engine);

template <class R>
concept EnvironmentTransfer = std::same_as<R, insn::ParallelLoadMemory> || std::same_as<R, insn::ParallelStoreMemory> ||
    std::same_as<R, insn::LoadTensorMemory> || std::same_as<R, insn::StoreTensorMemory> ||
    std::same_as<R, insn::MoveTensorMemory> || std::same_as<R, insn::CommitMemory> ||
    std::same_as<R, insn::SendMemory> || std::same_as<R, insn::ReceiveMemory> ||
    std::same_as<R, insn::WaitForCompletion> || std::same_as<R, insn::Profile>;

// Continue when `done` succeeded, after counting with `count` (a member of
// ProfileData, or nullptr for none).
inline Result<ExecutionResult> continue_after(Result<void> done, ProfileData& profile,
                                              void (ProfileData::*count)() = nullptr) {
  if (!done) return std::unexpected(std::move(done.error()));
  if (count != nullptr) (profile.*count)();
  return ExecutionResult::next_instruction();
}

template <CfeEnvironment Env>
Result<ExecutionResult> execute_transfer(const insn::ParallelLoadMemory& instruction, ExecutionState& state,
                                         Env& environment) {
  Result<ParallelLoadOperands> operands =
      parallel_load_operands(instruction, environment.registers(), environment.dram_base());
  if (!operands) return std::unexpected(std::move(operands.error()));
  return continue_after(
      environment.parallel_load_memory(operands->address, operands->size, operands->begin, operands->end, operands->id),
      state.engine.profile(), &ProfileData::inc_dram_to_sram_count);
}

template <CfeEnvironment Env>
Result<ExecutionResult> execute_transfer(const insn::ParallelStoreMemory& instruction, ExecutionState& state,
                                         Env& environment) {
  Result<ParallelStoreOperands> operands = parallel_store_operands(instruction, state, environment.dram_base());
  if (!operands) return std::unexpected(std::move(operands.error()));
  return continue_after(
      environment.parallel_store_memory(operands->address, operands->size, std::move(operands->data), operands->id),
      state.engine.profile(), &ProfileData::inc_sram_to_dram_count);
}

template <CfeEnvironment Env>
Result<ExecutionResult> execute_transfer(const insn::LoadTensorMemory& instruction, ExecutionState& state,
                                         Env& environment) {
  Result<LoadTensor> record = load_tensor_operands(instruction, state, environment.dram_base());
  if (!record) return std::unexpected(std::move(record.error()));
  return continue_after(environment.load_tensor_memory(*record), state.engine.profile(),
                        &ProfileData::inc_dram_to_sram_count);
}

// Counts nothing, unlike ParallelStoreMemory.
template <CfeEnvironment Env>
Result<ExecutionResult> execute_transfer(const insn::StoreTensorMemory& instruction, ExecutionState& state,
                                         Env& environment) {
  Result<StoreTensor> record = store_tensor_operands(instruction, state, environment.dram_base());
  if (!record) return std::unexpected(std::move(record.error()));
  return continue_after(environment.store_tensor_memory(*record), state.engine.profile());
}

// Counts sram_to_dram_count whichever window it writes.
template <CfeEnvironment Env>
Result<ExecutionResult> execute_transfer(const insn::MoveTensorMemory& instruction, ExecutionState& state,
                                         Env& environment) {
  Result<MoveTensor> record = move_tensor_operands(instruction, state, environment.dram_base());
  if (!record) return std::unexpected(std::move(record.error()));
  return continue_after(environment.move_tensor_memory(*record), state.engine.profile(),
                        &ProfileData::inc_sram_to_dram_count);
}

template <CfeEnvironment Env>
Result<ExecutionResult> execute_transfer(const insn::CommitMemory& instruction, ExecutionState& state,
                                         Env& environment) {
  Result<CommitOperands> operands = commit_operands(instruction, environment.registers(), environment.dram_base());
  if (!operands) return std::unexpected(std::move(operands.error()));
  return continue_after(environment.commit(operands->address, operands->size), state.engine.profile());
}

template <CfeEnvironment Env>
Result<ExecutionResult> execute_transfer(const insn::SendMemory& instruction, ExecutionState& state, Env& environment) {
  Result<SendOperands> operands = send_operands(instruction, environment.registers());
  if (!operands) return std::unexpected(std::move(operands.error()));
  return continue_after(environment.send_memory(own_pe_id(state.engine), operands->receiver, operands->begin,
                                                operands->end, operands->id),
                        state.engine.profile());
}

template <CfeEnvironment Env>
Result<ExecutionResult> execute_transfer(const insn::ReceiveMemory& instruction, ExecutionState& state,
                                         Env& environment) {
  Result<ReceiveOperands> operands = receive_operands(instruction, environment.registers());
  if (!operands) return std::unexpected(std::move(operands.error()));
  return continue_after(
      environment.receive_memory(operands->sender, own_pe_id(state.engine), operands->destination, operands->id),
      state.engine.profile());
}

template <CfeEnvironment Env>
Result<ExecutionResult> execute_transfer(const insn::WaitForCompletion& instruction, ExecutionState& state,
                                         Env& environment) {
  Result<CompletionId> id = wait_operand(instruction, environment.registers());
  if (!id) return std::unexpected(std::move(id.error()));
  return continue_after(environment.wait_for_completion(*id), state.engine.profile());
}

// Records nothing, and checks nothing, while profiling is off.
template <CfeEnvironment Env>
Result<ExecutionResult> execute_transfer(const insn::Profile& instruction, ExecutionState& state, Env& environment) {
  if (!state.engine.profile_enabled()) return ExecutionResult::next_instruction();
  const std::uint64_t value = profile_value(state.engine.profile(), instruction.typ);
  const std::uint32_t id = profile_record_id(instruction.uid.into_raw(), environment.base_uid());
  return continue_after(environment.store_profile(own_pe_id(state.engine), id, value), state.engine.profile());
}

}  // namespace npu::detail
