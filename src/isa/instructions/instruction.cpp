/*
 * Maps opcodes, numeric or textual, back to variant numbers, and writes the debug names of the
 * operand enumerations. A numeric opcode takes one lookup in an array built at compile time from
 * the instruction table; an opcode text takes a linear scan of the table itself.
 */
#include "isa/instructions/instruction.hpp"

#include <array>

namespace npu {

namespace {

// Variant number by numeric opcode; INSTRUCTION_COUNT marks the 78 bit
// patterns that are no opcode.
constexpr std::array<std::uint8_t, 128> KIND_BY_OPCODE = [] {
  std::array<std::uint8_t, 128> table{};
  // Filled before the loop so that unassigned patterns hold 50, which is no variant number; a
  // leftover 0 would read as variant 0.
  table.fill(static_cast<std::uint8_t>(INSTRUCTION_COUNT));
  for (std::size_t number = 0; number < INSTRUCTION_COUNT; ++number) {
    table[opcode_value(static_cast<InstructionKind>(number))] = static_cast<std::uint8_t>(number);
  }
  return table;
}();

}  // namespace

std::optional<InstructionKind> kind_from_opcode(std::uint8_t opcode) {
  // A uint8_t can also hold 128..255, which would index past the table.
  if (opcode >= KIND_BY_OPCODE.size()) return std::nullopt;
  const std::uint8_t number = KIND_BY_OPCODE[opcode];
  if (number == INSTRUCTION_COUNT) return std::nullopt;
  return static_cast<InstructionKind>(number);
}

std::optional<std::uint8_t> opcode_from_bits(std::string_view text) {
  if (text.size() != OPCODE_WIDTH) return std::nullopt;
  for (std::size_t number = 0; number < INSTRUCTION_COUNT; ++number) {
    if (INSTRUCTION_INFO[number].opcode == text) return static_cast<std::uint8_t>(number);
  }
  return std::nullopt;
}

void debug_fmt(DebugOut& out, ImmediateOperatorIndex value) { out.write(enum_name(value)); }
void debug_fmt(DebugOut& out, RegisterOperatorIndex value) { out.write(enum_name(value)); }
void debug_fmt(DebugOut& out, JumpConditionIndex value) { out.write(enum_name(value)); }
void debug_fmt(DebugOut& out, ProfileTypeIndex value) { out.write(enum_name(value)); }

}  // namespace npu
