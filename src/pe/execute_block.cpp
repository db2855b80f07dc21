// Block moves inside the PE's SRAM. Each goes through the tensor unit's
// per-slice view of the SRAM, so that a region is read and written slice by
// slice as the hardware's data-memory networks do.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/address_generation.hpp"
#include "pe/execute_instruction.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu::detail {

namespace {

constexpr std::size_t VALUE_BYTES = 4;

// The source region's first and last words and the destination's first
// word, as word indexes, of ParallelCopy and Relu.
struct BlockMove {
  std::uint32_t begin;
  std::uint32_t end;
  std::uint32_t destination;
};

template <class I>
Result<BlockMove> block_move(const RegisterSet& registers, const I& instruction) {
  Result<std::uint32_t> begin = word_index(registers, instruction.source_begin);
  if (!begin) return std::unexpected(std::move(begin.error()));
  Result<std::uint32_t> end = word_index(registers, instruction.source_end);
  if (!end) return std::unexpected(std::move(end.error()));
  Result<std::uint32_t> destination = word_index(registers, instruction.destination);
  if (!destination) return std::unexpected(std::move(destination.error()));
  return BlockMove{*begin, *end, *destination};
}

}  // namespace

// One word row at a time: the words at in-slice offset begin + k of every
// source slice, read as a whole before they are written at destination + k.
Result<ExecutionResult> execute(const insn::ParallelCopy& instruction, ExecutionState& state) {
  Result<BlockMove> move = block_move(state.registers, instruction);
  if (!move) return std::unexpected(std::move(move.error()));

  const Config& config = global_config();
  const std::uint64_t word_bytes = config.sram_access_width;
  const SlicePosition first = sram_address_to_slice_offset(move->begin);
  const SlicePosition last = sram_address_to_slice_offset(move->end);
  const RegionExtent extent = memory_region_extent(first.slice, first.offset, last.slice, last.offset);
  const std::uint64_t last_slice_base = checked_mul(last.slice, std::uint64_t{config.size_sram_slice_address_space});
  DataMemoryForTu view(state.data_memory.store());
  for (std::uint64_t k = 0; k < extent.bytes_per_slice; k += word_bytes) {
    const std::uint64_t row = k / word_bytes;
    const std::uint64_t row_end = checked_add(last_slice_base, checked_add(first.offset, k)) / word_bytes;
    const std::vector<std::uint8_t> words = view.pread(
        convert<std::uint32_t>(checked_add(std::uint64_t{move->begin}, row)), convert<std::uint32_t>(row_end));
    view.pwrite_at_address(words, convert<std::uint32_t>(checked_add(std::uint64_t{move->destination}, row)),
                           extent.num_slices);
  }
  state.engine.profile().inc_tensor_execution_count();
  return ExecutionResult::next_instruction();
}

// The 4 little-endian bytes of R[value] over and over, each slice of the
// region taking its share of them at begin's offset.
//
// Only one slice's share is ever built, and only for slices that can take
// it: the registers may name slices and offsets far beyond the SRAM. The
// slices that exist are written, then the write fails at the first that
// does not (or that cannot hold a share).
Result<ExecutionResult> execute(const insn::ParallelMemSet& instruction, ExecutionState& state) {
  Result<std::uint32_t> begin = word_index(state.registers, instruction.begin);
  if (!begin) return std::unexpected(std::move(begin.error()));
  Result<std::uint32_t> end = word_index(state.registers, instruction.end);
  if (!end) return std::unexpected(std::move(end.error()));

  const std::uint32_t value = register_word(state.registers, instruction.value);
  const std::array<std::uint8_t, VALUE_BYTES> pattern{
      static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16),
      static_cast<std::uint8_t>(value >> 24)};
  const SlicePosition first = sram_address_to_slice_offset(*begin);
  const SlicePosition last = sram_address_to_slice_offset(*end);
  const RegionExtent extent = memory_region_extent(first.slice, first.offset, last.slice, last.offset);
  DataMemoryForTu view(state.data_memory.store());
  const std::uint64_t held = view.slices_holding(first.slice, first.offset, extent.num_slices, extent.bytes_per_slice);
  std::vector<std::uint8_t> share(held == 0 ? 0 : static_cast<std::size_t>(extent.bytes_per_slice));
  // Slice i's share starts at byte i × share of the repeated pattern, so its
  // phase moves on when a share is not a whole number of repetitions.
  std::optional<std::uint64_t> filled_phase;
  for (std::uint64_t i = 0; i < held; ++i) {
    const std::uint64_t phase = checked_mul(i, extent.bytes_per_slice) % VALUE_BYTES;
    if (phase != filled_phase) {
      for (std::size_t k = 0; k < share.size(); ++k) share[k] = pattern[(phase + k) % VALUE_BYTES];
      filled_phase = phase;
    }
    view.pwrite(first.slice + i, first.offset, 1, share);
  }
  if (held < extent.num_slices) view.check_part(first.slice + held, first.offset, extent.bytes_per_slice);
  state.engine.profile().inc_tensor_execution_count();
  return ExecutionResult::next_instruction();
}

// Clamps every byte, read as a signed 8-bit value, into [clip_min, clip_max].
Result<ExecutionResult> execute(const insn::Relu& instruction, ExecutionState& state) {
  Result<BlockMove> move = block_move(state.registers, instruction);
  if (!move) return std::unexpected(std::move(move.error()));
  Result<std::int8_t> min = into_report(state.registers.read(instruction.clip_min));
  if (!min) return std::unexpected(std::move(min.error()));
  Result<std::int8_t> max = into_report(state.registers.read(instruction.clip_max));
  if (!max) return std::unexpected(std::move(max.error()));
  assert_that(*min <= *max, "min <= max");

  DataMemoryForTu view(state.data_memory.store());
  std::vector<std::uint8_t> data = view.pread(move->begin, move->end);
  for (std::uint8_t& byte : data) {
    byte = static_cast<std::uint8_t>(std::clamp(static_cast<std::int8_t>(byte), *min, *max));
  }
  view.pwrite_at_address(data, move->destination, memory_region_num_slices(move->begin, move->end));
  return ExecutionResult::next_instruction();
}

}  // namespace npu::detail
