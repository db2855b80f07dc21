/*
 * Turns one decoded record into the compact form that the run loop can execute in place. form_of
 * first maps the record's type to an operation and folds its operands and address into register
 * numbers and one 32-bit word. registers_fit then looks up which of those numbers the operation
 * uses and holds them against the size of the register file. hot_form joins the two and answers
 * the default form, whose operation is Generic, whenever a condition is not met, so a refusal is
 * an ordinary result and not an error.
 */
#include "pe/hot_instruction.hpp"

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>

#include "isa/values/indexes.hpp"
#include "pe/scalar_alu.hpp"

namespace npu {

namespace {

constexpr std::uint32_t HALF_WIDTH = 16;
constexpr std::uint32_t LOW_HALF = (std::uint32_t{1} << HALF_WIDTH) - 1;
// Signed, so that the product with a negative jump offset in jump_target stays negative.
constexpr std::int64_t INSTRUCTION_BYTES = 4;
constexpr std::uint32_t SHIFT_LIMIT = 32;

constexpr std::uint32_t word_of(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// The low 32 bits of the target pc + 4 × offset, as the run loop keeps them.
constexpr std::uint32_t jump_target(std::uint64_t address, std::int64_t offset) {
  // At address 256 an offset of -2 gives 256 - 8 = 248. A sum below zero wraps: address 0 with
  // offset -1 becomes 0xFFFFFFFC.
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(address) + INSTRUCTION_BYTES * offset);
}

// The table's rows become the cases; a function without a row ends in the default, which form_of
// turns into Generic.
std::optional<HotOp> register_operation(RegisterOperatorIndex func) {
  switch (func) {
#define NPU_HOT_REGISTER_ALU(Name, function) \
  case RegisterOperatorIndex::function: {    \
    return HotOp::Name;                      \
  }
#include "pe/hot_operations.def"
    default: return std::nullopt;
  }
}

// Whether the immediate operation of `func` with `value`, one of those with a
// hot form, computes as without its option and cannot fail: a shift amount
// lies in 0..31, and option 1 (`option_set`) would make the left shift
// saturate and the arithmetic shift round.
constexpr bool plain_immediate(detail::AluFunction func, std::uint32_t value, bool option_set) {
  using detail::AluFunction;
  switch (func) {
    case AluFunction::Add:
    case AluFunction::And:
    case AluFunction::Or:
    case AluFunction::Xor: return true;
    // The amount arrives as an unsigned word, so a negative immediate is refused too: -1 reads as
    // 4294967295. The option plays no part in this shift.
    case AluFunction::ShiftRightLogical: return value < SHIFT_LIMIT;
    case AluFunction::ShiftLeft:
    case AluFunction::ShiftRightArithmetic: return value < SHIFT_LIMIT && !option_set;
    default: return false;
  }
}

std::optional<HotOp> immediate_operation(ImmediateOperatorIndex func, std::int32_t value, bool option_set) {
  switch (func) {
#define NPU_HOT_IMMEDIATE_ALU(Name, function)                                          \
  case ImmediateOperatorIndex::function:                                               \
    if (!plain_immediate(detail::AluFunction::function, word_of(value), option_set)) { \
      return std::nullopt;                                                             \
    }                                                                                  \
    return HotOp::Name;
#include "pe/hot_operations.def"
    default: return std::nullopt;
  }
}

// The switch has no default: a value that matches no row falls out of it to Generic, which leaves
// the condition to the generic step.
constexpr HotOp jump_operation(JumpConditionIndex func) {
  switch (func) {
#define NPU_HOT_JUMP_IF(Name, condition) \
  case JumpConditionIndex::condition: {  \
    return HotOp::Name;                  \
  }
#include "pe/hot_operations.def"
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
      // The run loop reads registers a and b before it looks at the operation, so a form that uses
      // neither must keep both at 0; registers_fit does not test unused fields.
      return HotInstruction{HotOp::MoveImmediate, fields.destination.into_raw(), 0, 0,
                            word_of(fields.value.into_raw())};
    } else if constexpr (std::same_as<R, insn::MovRegisterL>) {
      // Masked here so that the loop can OR the word straight into the kept upper half: a raw
      // value of -1 becomes 0x0000FFFF.
      return HotInstruction{HotOp::MoveLowHalf, fields.destination.into_raw(), 0, 0,
                            word_of(fields.value.into_raw()) & LOW_HALF};
    } else if constexpr (std::same_as<R, insn::MovRegisterH>) {
      // The shift leaves zeros in the lower half, where the loop ORs in the register's old bits.
      return HotInstruction{HotOp::MoveHighHalf, fields.destination.into_raw(), 0, 0,
                            word_of(fields.value.into_raw()) << HALF_WIDTH};
    } else if constexpr (std::same_as<R, insn::LoadProgramCounter>) {
      // The register receives a word index, not a byte address: at address 16 a distance of 3
      // gives 4 + 3 = 7. The quotient is made signed before the addition, so that a negative
      // distance subtracts.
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
      // A record type without an option field counts as option not set.
      bool option_set = false;
      if constexpr (std::same_as<R, insn::ImmediateOperatorWithOption>) option_set = fields.option.into_raw() == 1;
      const std::int32_t value = fields.value.into_raw();
      const std::optional<HotOp> op = immediate_operation(fields.func, value, option_set);
      if (!op) return GENERIC;
      return HotInstruction{*op, fields.destination.into_raw(), fields.source.into_raw(), 0, word_of(value)};
    } else if constexpr (std::same_as<R, insn::Jump>) {
      return HotInstruction{.op = HotOp::Jump, .immediate = jump_target(address, fields.relative_address.into_raw())};
    } else if constexpr (std::same_as<R, insn::ConditionalJump>) {
      // The compared registers go into a and b, and the target is already resolved, so the loop
      // needs neither the record nor its address.
      return HotInstruction{jump_operation(fields.func), 0, fields.source1.into_raw(), fields.source2.into_raw(),
                            jump_target(address, fields.relative_address.into_raw())};
    } else {
      return GENERIC;
    }
  });
}

// The registers that an operation reads or writes, named by the fields of
// HotInstruction that hold them.
enum class HotRegisters : std::uint8_t { None, Destination, DestinationA, DestinationAB, AB };

constexpr HotRegisters registers_of(HotOp op) {
  switch (op) {
#define NPU_HOT_OP(Name, registers) \
  case HotOp::Name: {               \
    return HotRegisters::registers; \
  }
#include "pe/hot_operations.def"
  }
  return HotRegisters::None;
}

// Whether every register that the form's operation reads or writes lies in
// a file of `register_count` registers.
bool registers_fit(const HotInstruction& form, std::size_t register_count) {
  const auto fits = [&](std::initializer_list<std::uint8_t> numbers) {
    for (const std::uint8_t number : numbers) {
      // Numbers start at 0: in a file of 64 registers 63 fits and 64 does not.
      if (number >= register_count) return false;
    }
    return true;
  };
  switch (registers_of(form.op)) {
    case HotRegisters::None: return true;
    case HotRegisters::Destination: return fits({form.destination});
    case HotRegisters::DestinationA: return fits({form.destination, form.a});
    case HotRegisters::DestinationAB: return fits({form.destination, form.a, form.b});
    case HotRegisters::AB: return fits({form.a, form.b});
  }
  return false;
}

}  // namespace

HotInstruction hot_form(const InstructionWithPayload& record, std::uint64_t address, bool checks_pass,
                        std::size_t register_count) {
  // The generic step moves the pc on past the instruction only while it stays
  // below the address limit, and reports the step beyond it.
  const bool next_in_range = address + INSTRUCTION_BYTES < InstructionAddress::LIMIT;
  // A payload must rule the form out: an Exit that carries one does not end the run in the generic
  // step, but its hot form would. The range condition holds for jumps and Exit as well, although
  // these do not move on to the next word.
  if (!checks_pass || record.payload() != nullptr || !next_in_range) return HotInstruction{};
  const HotInstruction form = form_of(record.instruction(), address);
  if (!registers_fit(form, register_count)) return HotInstruction{};
  return form;
}

}  // namespace npu
