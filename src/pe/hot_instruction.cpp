#include "pe/hot_instruction.hpp"

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>

#include "isa/values/indexes.hpp"

namespace npu {

namespace {

constexpr std::uint32_t HALF_WIDTH = 16;
constexpr std::uint32_t LOW_HALF = (std::uint32_t{1} << HALF_WIDTH) - 1;
constexpr std::int64_t INSTRUCTION_BYTES = 4;
constexpr std::uint32_t SHIFT_LIMIT = 32;

constexpr std::uint32_t word_of(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// The low 32 bits of the target pc + 4 × offset, as the run loop keeps them.
constexpr std::uint32_t jump_target(std::uint64_t address, std::int64_t offset) {
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(address) + INSTRUCTION_BYTES * offset);
}

std::optional<HotOp> register_operation(RegisterOperatorIndex func) {
  switch (func) {
    case RegisterOperatorIndex::Add: return HotOp::Add;
    case RegisterOperatorIndex::Subtract: return HotOp::Subtract;
    case RegisterOperatorIndex::And: return HotOp::And;
    case RegisterOperatorIndex::Or: return HotOp::Or;
    case RegisterOperatorIndex::Xor: return HotOp::Xor;
    default: return std::nullopt;
  }
}

// `option_set` is option 1 of the form with an option, which makes the left
// shift saturate and the arithmetic shift round; those stay generic.
std::optional<HotOp> immediate_operation(ImmediateOperatorIndex func, std::int32_t value, bool option_set) {
  const bool shift_in_range = word_of(value) < SHIFT_LIMIT;
  switch (func) {
    case ImmediateOperatorIndex::Add: return HotOp::AddImmediate;
    case ImmediateOperatorIndex::And: return HotOp::AndImmediate;
    case ImmediateOperatorIndex::Or: return HotOp::OrImmediate;
    case ImmediateOperatorIndex::Xor: return HotOp::XorImmediate;
    case ImmediateOperatorIndex::ShiftLeft:
      if (!shift_in_range || option_set) return std::nullopt;
      return HotOp::ShiftLeftImmediate;
    case ImmediateOperatorIndex::ShiftRightLogical:
      if (!shift_in_range) return std::nullopt;
      return HotOp::ShiftRightLogicalImmediate;
    case ImmediateOperatorIndex::ShiftRightArithmetic:
      if (!shift_in_range || option_set) return std::nullopt;
      return HotOp::ShiftRightArithmeticImmediate;
    default: return std::nullopt;
  }
}

constexpr HotOp jump_operation(JumpConditionIndex func) {
  switch (func) {
    case JumpConditionIndex::Equal: return HotOp::JumpIfEqual;
    case JumpConditionIndex::NotEqual: return HotOp::JumpIfNotEqual;
    case JumpConditionIndex::Zero: return HotOp::JumpIfZero;
    case JumpConditionIndex::NotZero: return HotOp::JumpIfNotZero;
    case JumpConditionIndex::Less: return HotOp::JumpIfLess;
    case JumpConditionIndex::GreaterOrEqual: return HotOp::JumpIfGreaterOrEqual;
    case JumpConditionIndex::LessUnsigned: return HotOp::JumpIfLessUnsigned;
    case JumpConditionIndex::GreaterOrEqualUnsigned: return HotOp::JumpIfGreaterOrEqualUnsigned;
  }
  return HotOp::Generic;
}

// The form of the instruction alone, before the register file is consulted.
HotInstruction form_of(const BaseInstruction& instruction, std::uint64_t address) {
  constexpr HotInstruction GENERIC{};
  return instruction.visit([&]<class R>(const R& fields) -> HotInstruction {
    if constexpr (std::same_as<R, insn::Exit>) {
      return HotInstruction{.op = HotOp::Exit};
    } else if constexpr (std::same_as<R, insn::Nop> || std::same_as<R, insn::ProfileFlush>) {
      return HotInstruction{.op = HotOp::Nop};
    } else if constexpr (std::same_as<R, insn::MovRegister>) {
      return HotInstruction{HotOp::MoveImmediate, fields.destination.into_raw(), 0, 0,
                            word_of(fields.value.into_raw())};
    } else if constexpr (std::same_as<R, insn::MovRegisterL>) {
      return HotInstruction{HotOp::MoveLowHalf, fields.destination.into_raw(), 0, 0,
                            word_of(fields.value.into_raw()) & LOW_HALF};
    } else if constexpr (std::same_as<R, insn::MovRegisterH>) {
      return HotInstruction{HotOp::MoveHighHalf, fields.destination.into_raw(), 0, 0,
                            word_of(fields.value.into_raw()) << HALF_WIDTH};
    } else if constexpr (std::same_as<R, insn::LoadProgramCounter>) {
      const std::int64_t value = static_cast<std::int64_t>(address / INSTRUCTION_BYTES) + fields.distance.into_raw();
      if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return GENERIC;
      }
      return HotInstruction{HotOp::MoveImmediate, fields.destination.into_raw(), 0, 0,
                            word_of(static_cast<std::int32_t>(value))};
    } else if constexpr (std::same_as<R, insn::Mov>) {
      return HotInstruction{HotOp::Move, fields.destination.into_raw(), fields.source.into_raw(), 0, 0};
    } else if constexpr (std::same_as<R, insn::RegisterOperator>) {
      const std::optional<HotOp> op = register_operation(fields.func);
      if (!op) return GENERIC;
      return HotInstruction{*op, fields.destination.into_raw(), fields.source1.into_raw(), fields.source2.into_raw(),
                            0};
    } else if constexpr (std::same_as<R, insn::ImmediateOperator> ||
                         std::same_as<R, insn::ImmediateOperatorWithOption>) {
      bool option_set = false;
      if constexpr (std::same_as<R, insn::ImmediateOperatorWithOption>) option_set = fields.option.into_raw() == 1;
      const std::int32_t value = fields.value.into_raw();
      const std::optional<HotOp> op = immediate_operation(fields.func, value, option_set);
      if (!op) return GENERIC;
      return HotInstruction{*op, fields.destination.into_raw(), fields.source.into_raw(), 0, word_of(value)};
    } else if constexpr (std::same_as<R, insn::Jump>) {
      return HotInstruction{.op = HotOp::Jump, .immediate = jump_target(address, fields.relative_address.into_raw())};
    } else if constexpr (std::same_as<R, insn::ConditionalJump>) {
      return HotInstruction{jump_operation(fields.func), 0, fields.source1.into_raw(), fields.source2.into_raw(),
                            jump_target(address, fields.relative_address.into_raw())};
    } else {
      return GENERIC;
    }
  });
}

// Whether every register that the form's operation reads or writes lies in
// a file of `register_count` registers.
bool registers_fit(const HotInstruction& form, std::size_t register_count) {
  const auto fits = [&](std::initializer_list<std::uint8_t> numbers) {
    for (const std::uint8_t number : numbers) {
      if (number >= register_count) return false;
    }
    return true;
  };
  switch (form.op) {
    case HotOp::Generic:
    case HotOp::Exit:
    case HotOp::Nop:
    case HotOp::Jump: return true;
    case HotOp::MoveImmediate:
    case HotOp::MoveLowHalf:
    case HotOp::MoveHighHalf: return fits({form.destination});
    case HotOp::Move:
    case HotOp::AddImmediate:
    case HotOp::AndImmediate:
    case HotOp::OrImmediate:
    case HotOp::XorImmediate:
    case HotOp::ShiftLeftImmediate:
    case HotOp::ShiftRightLogicalImmediate:
    case HotOp::ShiftRightArithmeticImmediate: return fits({form.destination, form.a});
    case HotOp::Add:
    case HotOp::Subtract:
    case HotOp::And:
    case HotOp::Or:
    case HotOp::Xor: return fits({form.destination, form.a, form.b});
    case HotOp::JumpIfEqual:
    case HotOp::JumpIfNotEqual:
    case HotOp::JumpIfZero:
    case HotOp::JumpIfNotZero:
    case HotOp::JumpIfLess:
    case HotOp::JumpIfGreaterOrEqual:
    case HotOp::JumpIfLessUnsigned:
    case HotOp::JumpIfGreaterOrEqualUnsigned: return fits({form.a, form.b});
  }
  return false;
}

}  // namespace

HotInstruction hot_form(const InstructionWithPayload& record, std::uint64_t address, bool checks_pass,
                        std::size_t register_count) {
  // The generic step moves the pc on past the instruction only while it stays
  // below the address limit, and reports the step beyond it.
  const bool next_in_range = address + INSTRUCTION_BYTES < InstructionAddress::LIMIT;
  if (!checks_pass || record.payload() != nullptr || !next_in_range) return HotInstruction{};
  const HotInstruction form = form_of(record.instruction(), address);
  if (!registers_fit(form, register_count)) return HotInstruction{};
  return form;
}

}  // namespace npu
