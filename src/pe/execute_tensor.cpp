// The tensor instructions: each reads its operands from registers and hands
// them, with the PE's SRAM, to the task's tensor unit.

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "isa/values/byte_address.hpp"
#include "pe/execute_instruction.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "tensor/enable_bitmap.hpp"

namespace npu::detail {

namespace {

// The source operand of the loads: a byte address of a whole SRAM word,
// passed on as the address itself.
template <class A>
Result<std::uint32_t> fetch_source(const RegisterSet& registers, RegisterIndex<ByteAddress<A>> source) {
  // The check's result is returned as it stands, so a source that isn't aligned reaches the
  // calling load as an error, and that load gives up before it calls the tensor unit.
  return check_fetch_word_alignment(register_word(registers, source));
}

// Shared ending of the three loads. The tensor unit's call is an argument here, so it has already
// run when the body starts; the counter goes up only for a load that succeeded, and a failed one
// returns its error with the counter unchanged.
Result<ExecutionResult> counted(ExecutionState& state, Result<void> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  state.engine.profile().inc_tensor_execution_count();
  return ExecutionResult::next_instruction();
}

}  // namespace

Result<ExecutionResult> execute(const insn::LoadAccumulator& instruction, ExecutionState& state) {
  // One register packs both the concat and the size, which are split again only in the call below.
  const DataConcatLimitSize concat_size = state.registers.read(instruction.data_concat_limit_size);
  const std::uint32_t partition_distance = state.registers.read(instruction.partition_distance);
  Result<std::uint32_t> source = fetch_source(state.registers, instruction.source);
  if (!source) return std::unexpected(std::move(source.error()));
  return counted(state, state.tensor_unit.load_accumulator(*source, concat_size.concat, concat_size.size,
                                                           partition_distance, state.data_memory.store()));
}

Result<ExecutionResult> execute(const insn::LoadSfr& instruction, ExecutionState& state) {
  const std::uint32_t size = state.registers.read(instruction.size);
  const std::uint32_t partition_distance = state.registers.read(instruction.partition_distance);
  // Unlike the plain 32-bit operands, a register value may fail to be an SfrIndex. This check
  // comes before the source's, so when both operands are bad the destination's error is the one
  // reported.
  Result<SfrIndex> destination = state.registers.read(instruction.destination);
  if (!destination) return std::unexpected(std::move(destination.error()));
  const DataOffsetSize data = state.registers.read(instruction.data_offset_size);
  Result<std::uint32_t> source = fetch_source(state.registers, instruction.source);
  if (!source) return std::unexpected(std::move(source.error()));
  return counted(state, state.tensor_unit.load_sfr(*source, size, partition_distance, data.data_offset, data.data_size,
                                                   *destination, state.data_memory.store()));
}

Result<ExecutionResult> execute(const insn::LoadRegisterFile& instruction, ExecutionState& state) {
  const FetchWriteSize sizes = state.registers.read(instruction.fetch_write_size);
  const DataRfOffset offsets = state.registers.read(instruction.data_rf_offset);
  const std::uint32_t partition_distance = state.registers.read(instruction.partition_distance);
  // The zero point has to fit an int8_t, and a value that doesn't convert ends the load here,
  // before the source is checked and before the tensor unit changes anything.
  Result<std::int8_t> zero_point = into_report(state.registers.read(instruction.zero_point));
  if (!zero_point) return std::unexpected(std::move(zero_point.error()));
  Result<std::uint32_t> source = fetch_source(state.registers, instruction.source);
  if (!source) return std::unexpected(std::move(source.error()));
  // In both pairs the register file's part is passed first and the fetch or data part second; keep
  // that order when touching the operands.
  return counted(state, state.tensor_unit.load_register_file(*source, sizes.rf_size, sizes.fetch_size,
                                                             offsets.rf_offset, offsets.data_offset, partition_distance,
                                                             *zero_point, state.data_memory.store()));
}

// The first operation whose mask the bitmap holds runs over all slices.
Result<ExecutionResult> execute(const insn::ExecuteTensorUnit& instruction, ExecutionState& state) {
  // The bitmap is an immediate of the instruction, so no register is read here.
  const EnableBitmap enable_bitmap(instruction.enable_bitmap.into_raw());
  const std::optional<EnableBitmap::Operation> operation = enable_bitmap.operation();
  // A bitmap that selects no operation is an error of the instruction: it returns before a view of
  // the SRAM is made, so nothing runs and nothing is counted.
  if (!operation) return fail(fmt::format("invalid enable bitmap({})", enable_bitmap));
  DataMemoryForTu view(state.data_memory.store());
  // The whole bitmap goes along with the view, since the chosen operation still needs its bits.
  // There is no default case: an operation added to the enum needs its own case here, or it would
  // be counted below without having run.
  switch (*operation) {
    case EnableBitmap::Operation::Execute: state.tensor_unit.execute(enable_bitmap, view); break;
    case EnableBitmap::Operation::GatOperation: state.tensor_unit.run_gat_operation(enable_bitmap, view); break;
    case EnableBitmap::Operation::VectorOperation: state.tensor_unit.run_vector_operation(enable_bitmap, view); break;
    case EnableBitmap::Operation::Transpose: state.tensor_unit.run_transpose(enable_bitmap, view); break;
  }
  // The operations hand back no result that is looked at here, so the count is made directly
  // instead of through counted(), once per instruction whichever operation ran.
  state.engine.profile().inc_tensor_execution_count();
  return ExecutionResult::next_instruction();
}

}  // namespace npu::detail
