// The SFR instructions. Each writes the same words into the SFR image of
// every slice of the tensor unit; the images' writers trace each write and
// treat a word beyond the 220 of an image as fatal.
//
// The two loads from the instruction memory copy words that the program keeps
// behind its instructions, addressed relative to the loading instruction.

#include <cstdint>
#include <span>
#include <utility>

#include "isa/sfr/register_map.hpp"
#include "isa/values/int_conversion.hpp"
#include "pe/execute_instruction.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu::detail {

namespace {

constexpr std::uint64_t WORD_BYTES = 4;

// `count` little-endian words of the image from byte `start`; a range beyond
// the image is fatal.
std::span<const std::uint8_t> image_words(std::span<const std::uint8_t> image, std::uint64_t start,
                                          std::uint64_t count) {
  const std::uint64_t size = checked_mul(count, WORD_BYTES);
  const std::uint64_t end = checked_add(start, size);
  if (end > image.size()) fatal("range end index {} out of range for slice of length {}", end, image.size());
  return image.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(size));
}

Result<ExecutionResult> load_words(ExecutionState& state, std::uint64_t start, std::uint64_t count,
                                   SfrIndex destination) {
  RegisterMap::set_words(state.tensor_unit.register_maps(), destination,
                         image_words(state.instruction_image, start, count));
  return ExecutionResult::next_instruction();
}

}  // namespace

Result<ExecutionResult> execute(const insn::SetSfrFromImmediateL& instruction, ExecutionState& state) {
  RegisterMap::set_low_half(state.tensor_unit.register_maps(), instruction.destination, instruction.value.into_raw());
  return ExecutionResult::next_instruction();
}

Result<ExecutionResult> execute(const insn::SetSfrFromImmediateH& instruction, ExecutionState& state) {
  RegisterMap::set_high_half(state.tensor_unit.register_maps(), instruction.destination, instruction.value.into_raw());
  return ExecutionResult::next_instruction();
}

Result<ExecutionResult> execute(const insn::SetSfrFromRegister& instruction, ExecutionState& state) {
  RegisterMap::set_word(state.tensor_unit.register_maps(), instruction.destination,
                        state.registers.read(instruction.source));
  return ExecutionResult::next_instruction();
}

// From byte pc + 4 × source.
Result<ExecutionResult> execute(const insn::LoadSfrFromInstructionMemoryI& instruction, ExecutionState& state) {
  const std::uint64_t start = checked_add(std::uint64_t{state.engine.pc()},
                                          checked_mul(WORD_BYTES, std::uint64_t{instruction.source.into_raw()}));
  return load_words(state, start, instruction.count.into_raw(), instruction.destination);
}

// From byte pc + 4 × R[source], R[source] signed; a start before the image
// fails with the integer conversion's report.
Result<ExecutionResult> execute(const insn::LoadSfrFromInstructionMemory& instruction, ExecutionState& state) {
  const std::int64_t distance = std::int64_t{state.registers.read(instruction.source)};
  const std::int64_t start =
      checked_add(std::int64_t{state.engine.pc()}, checked_mul(static_cast<std::int64_t>(WORD_BYTES), distance));
  Result<std::uint64_t> offset = into_report(try_int_from<std::uint64_t>(start));
  if (!offset) return std::unexpected(std::move(offset.error()));
  return load_words(state, *offset, instruction.count.into_raw(), instruction.destination);
}

}  // namespace npu::detail
