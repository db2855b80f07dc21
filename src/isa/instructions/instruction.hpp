#pragma once
// The instruction set of a processing element: `BaseInstruction`, one of the
// 50 instructions with its typed operand fields, and the four enumerations
// that appear as operand fields. Everything per instruction (kind, opcode,
// mnemonic, fields) comes from the one table in instructions.def.
//
// A `BaseInstruction` is a small value (a variant of one plain record per
// instruction) that is copied freely: programs are decoded into it once when
// they are loaded, and the engine dispatches on `kind()` or `visit`.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "isa/values/immediates.hpp"
#include "isa/values/indexes.hpp"
#include "isa/values/register_index.hpp"
#include "util/debug.hpp"
#include "util/report.hpp"

namespace npu {

// ---------------------------------------------------------------------------
// Enumerations carried in operand fields. Each is held as one byte equal to
// its field value; the values missing from a list are no value of it.

#define NPU_IMMEDIATE_OPERATOR_INDEX_VALUES(X) \
  X(Add, 0)                                    \
  X(And, 1)                                    \
  X(Or, 2)                                     \
  X(Xor, 3)                                    \
  X(ShiftLeft, 4)                              \
  X(ShiftRightLogical, 5)                      \
  X(ShiftRightArithmetic, 6)                   \
  X(CountLeadingZero, 7)                       \
  X(FixedpointToFloat, 11)                     \
  X(FloatToFixedpoint, 12)                     \
  X(FloatSqrt, 13)

#define NPU_REGISTER_OPERATOR_INDEX_VALUES(X) \
  X(Add, 0)                                   \
  X(And, 1)                                   \
  X(Or, 2)                                    \
  X(Xor, 3)                                   \
  X(ShiftLeft, 4)                             \
  X(ShiftRightLogical, 5)                     \
  X(ShiftRightArithmetic, 6)                  \
  X(Subtract, 8)                              \
  X(Multiply, 9)                              \
  X(RoundingHalfSum, 10)                      \
  X(FixedpointToFloat, 11)                    \
  X(FloatToFixedpoint, 12)                    \
  X(FloatSqrt, 13)                            \
  X(FloatDiv, 14)

#define NPU_JUMP_CONDITION_INDEX_VALUES(X) \
  X(Equal, 0)                              \
  X(NotEqual, 1)                           \
  X(Zero, 2)                               \
  X(NotZero, 3)                            \
  X(Less, 4)                               \
  X(GreaterOrEqual, 5)                     \
  X(LessUnsigned, 6)                       \
  X(GreaterOrEqualUnsigned, 7)

#define NPU_PROFILE_TYPE_INDEX_VALUES(X) \
  X(CycleCount, 0)                       \
  X(TotalDtosLatency, 1)                 \
  X(TotalStodLatency, 2)                 \
  X(TotalDramToSramIssueCount, 3)        \
  X(TotalSramToDramIssueCount, 4)        \
  X(TotalDramToSramCompleteCount, 5)     \
  X(TotalSramToDramCompleteCount, 6)     \
  X(LastDramToSramLatency, 7)            \
  X(LastSramToDramLatency, 8)            \
  X(InstructionCount, 9)                 \
  X(TensorExecutionCount, 10)            \
  X(BranchCount, 11)                     \
  X(BranchTakenCount, 12)                \
  X(DramToSramCount, 13)                 \
  X(SramToDramCount, 14)                 \
  X(LastBranchTaken, 15)                 \
  X(LastBranchTakenTarget, 16)           \
  X(TaskExecutionTime, 17)               \
  X(TotalTensorExecutionTime, 18)        \
  X(LastTensorExecutionTime, 19)         \
  X(WaitTag, 20)                         \
  X(LoadStoreSubmissionTail, 21)         \
  X(LoadStoreCompletionHead, 22)         \
  X(SendSubmissionTail, 23)              \
  X(SendCompletionHead, 24)              \
  X(RecvSubmissionTail, 25)              \
  X(RecvCompletionHead, 26)              \
  X(TotalDtosBytes, 27)                  \
  X(TotalStodBytes, 28)                  \
  X(LastDtosBytes, 29)                   \
  X(LastStodBytes, 30)

#define NPU_ENUM_VALUE(name, value) name = value,
enum class ImmediateOperatorIndex : std::uint8_t { NPU_IMMEDIATE_OPERATOR_INDEX_VALUES(NPU_ENUM_VALUE) };
enum class RegisterOperatorIndex : std::uint8_t { NPU_REGISTER_OPERATOR_INDEX_VALUES(NPU_ENUM_VALUE) };
enum class JumpConditionIndex : std::uint8_t { NPU_JUMP_CONDITION_INDEX_VALUES(NPU_ENUM_VALUE) };
enum class ProfileTypeIndex : std::uint8_t { NPU_PROFILE_TYPE_INDEX_VALUES(NPU_ENUM_VALUE) };
#undef NPU_ENUM_VALUE

// What the codec and the text forms know of a field enumeration: its type
// name, its field width in bits and its values with their names.
template <class E>
struct FieldEnum;

template <class E>
struct FieldEnumEntry {
  E value;
  std::string_view name;
};

#define NPU_ENUM_ENTRY(name, value) FieldEnumEntry<Enum>{Enum::name, #name},
#define NPU_DEFINE_FIELD_ENUM(Type, width, VALUES)                  \
  template <>                                                       \
  struct FieldEnum<Type> {                                          \
    using Enum = Type;                                              \
    static constexpr std::string_view NAME = #Type;                 \
    static constexpr std::uint32_t WIDTH = width;                   \
    static constexpr std::array ENTRIES = {VALUES(NPU_ENUM_ENTRY)}; \
  };
NPU_DEFINE_FIELD_ENUM(ImmediateOperatorIndex, 4, NPU_IMMEDIATE_OPERATOR_INDEX_VALUES)
NPU_DEFINE_FIELD_ENUM(RegisterOperatorIndex, 4, NPU_REGISTER_OPERATOR_INDEX_VALUES)
NPU_DEFINE_FIELD_ENUM(JumpConditionIndex, 4, NPU_JUMP_CONDITION_INDEX_VALUES)
NPU_DEFINE_FIELD_ENUM(ProfileTypeIndex, 5, NPU_PROFILE_TYPE_INDEX_VALUES)
#undef NPU_DEFINE_FIELD_ENUM
#undef NPU_ENUM_ENTRY
#undef NPU_IMMEDIATE_OPERATOR_INDEX_VALUES
#undef NPU_REGISTER_OPERATOR_INDEX_VALUES
#undef NPU_JUMP_CONDITION_INDEX_VALUES
#undef NPU_PROFILE_TYPE_INDEX_VALUES

template <class E>
concept FieldEnumType = std::is_enum_v<E> && requires {
  FieldEnum<E>::NAME;
};

// The value whose field value is `bits`, or nothing.
template <FieldEnumType E>
constexpr std::optional<E> enum_from_bits(std::uint8_t bits) {
  for (const auto& entry : FieldEnum<E>::ENTRIES) {
    if (static_cast<std::uint8_t>(entry.value) == bits) return entry.value;
  }
  return std::nullopt;
}

// The checked conversion of field bits: the value, or the report
// "invalid value for <Type>: 0b" followed by the bits as 8 binary digits.
template <FieldEnumType E>
Result<E> enum_try_from(std::uint8_t bits) {
  if (std::optional<E> value = enum_from_bits<E>(bits)) return *value;
  return fail(fmt::format("invalid value for {}: 0b{:08b}", FieldEnum<E>::NAME, bits));
}

// The variant name, e.g. "ShiftRightArithmetic".
template <FieldEnumType E>
constexpr std::string_view enum_name(E value) {
  for (const auto& entry : FieldEnum<E>::ENTRIES) {
    if (entry.value == value) return entry.name;
  }
  return "<invalid>";
}

// Debug form: the bare variant name. The display form (fmt's "{}") is the
// name too, and honours the width, fill, alignment and precision asked for.
void debug_fmt(DebugOut& out, ImmediateOperatorIndex value);
void debug_fmt(DebugOut& out, RegisterOperatorIndex value);
void debug_fmt(DebugOut& out, JumpConditionIndex value);
void debug_fmt(DebugOut& out, ProfileTypeIndex value);

// ---------------------------------------------------------------------------
// The instructions.

// The variant number of an instruction: its position in the instruction table.
enum class InstructionKind : std::uint8_t {
#define NPU_INSTRUCTION(name, opcode, mnemonic, fields) name,
#include "isa/instructions/instructions.def"
#undef NPU_INSTRUCTION
};

inline constexpr std::size_t INSTRUCTION_COUNT = 0
#define NPU_INSTRUCTION(name, opcode, mnemonic, fields) +1
#include "isa/instructions/instructions.def"
#undef NPU_INSTRUCTION
    ;
static_assert(INSTRUCTION_COUNT == 50);

// Bits of the opcode, at the top of the instruction word.
inline constexpr std::uint32_t OPCODE_WIDTH = 7;

struct InstructionInfo {
  std::string_view name;      // the variant name, e.g. "MovRegister"
  std::string_view opcode;    // 7 characters "0"/"1", most significant first
  std::string_view mnemonic;  // e.g. "itor"
};

inline constexpr std::array<InstructionInfo, INSTRUCTION_COUNT> INSTRUCTION_INFO = {{
#define NPU_INSTRUCTION(name, opcode, mnemonic, fields) {#name, opcode, mnemonic},
#include "isa/instructions/instructions.def"
#undef NPU_INSTRUCTION
}};

constexpr const InstructionInfo& instruction_info(InstructionKind kind) {
  return INSTRUCTION_INFO[static_cast<std::size_t>(kind)];
}

// The opcode of a variant as a number (the opcode text read as binary).
constexpr std::uint8_t opcode_value(InstructionKind kind) {
  std::uint8_t value = 0;
  for (char bit : instruction_info(kind).opcode) value = static_cast<std::uint8_t>((value << 1) | (bit == '1' ? 1 : 0));
  return value;
}

// The variant number of a 7-character opcode text, or nothing when the text
// has another length or names no opcode.
std::optional<std::uint8_t> opcode_from_bits(std::string_view text);

// The instruction of a numeric opcode (0..127), or nothing.
std::optional<InstructionKind> kind_from_opcode(std::uint8_t opcode);

namespace detail {
template <class... T>
struct TypeList {};
// Drops the leading placeholder, so that the table can expand into ", type".
template <class Placeholder, class... T>
using TypeListTail = TypeList<T...>;
template <class Placeholder, class... Records>
using RecordVariant = std::variant<Records...>;
}  // namespace detail

// One plain record per instruction, holding its operand fields in
// declaration order, built by aggregate initialisation:
//     insn::Mov{.destination = ..., .source = ...}
// `for_each_field(record, f)` calls f(name, field) for each field in order.
namespace insn {
#define NPU_FIELD(type, name) type name;
#define NPU_INSTRUCTION(Name, opcode, mnemonic, fields)            \
  struct Name {                                                    \
    static constexpr InstructionKind KIND = InstructionKind::Name; \
    fields bool operator==(const Name&) const = default;           \
  };
#include "isa/instructions/instructions.def"
#undef NPU_INSTRUCTION
#undef NPU_FIELD

#define NPU_FIELD(type, name) f(std::string_view(#name), record.name);
#define NPU_INSTRUCTION(Name, opcode, mnemonic, fields)                                        \
  template <class F>                                                                           \
  constexpr void for_each_field([[maybe_unused]] const Name& record, [[maybe_unused]] F&& f) { \
    fields                                                                                     \
  }
#include "isa/instructions/instructions.def"
#undef NPU_INSTRUCTION
#undef NPU_FIELD
}  // namespace insn

// The field types of a record, in declaration order.
template <class Record>
struct RecordFields;
#define NPU_FIELD(type, name) , type
#define NPU_INSTRUCTION(Name, opcode, mnemonic, fields) \
  template <>                                           \
  struct RecordFields<insn::Name> {                     \
    using Types = detail::TypeListTail<void fields>;    \
  };
#include "isa/instructions/instructions.def"
#undef NPU_INSTRUCTION
#undef NPU_FIELD

class BaseInstruction {
 public:
  using Variant = detail::RecordVariant<void
#define NPU_INSTRUCTION(name, opcode, mnemonic, fields) , insn::name
#include "isa/instructions/instructions.def"
#undef NPU_INSTRUCTION
                                        >;

  // `Nop`, the instruction of the all-zero word.
  constexpr BaseInstruction() : value_(insn::Nop{}) {}

  template <class T>
  requires requires { T::KIND; }
  constexpr BaseInstruction(const T& record) : value_(record) {}

  constexpr InstructionKind kind() const { return static_cast<InstructionKind>(value_.index()); }
  constexpr std::string_view name() const { return instruction_info(kind()).name; }
  constexpr std::string_view mnemonic() const { return instruction_info(kind()).mnemonic; }
  // 7 characters "0"/"1", most significant first.
  constexpr std::string_view opcode() const { return instruction_info(kind()).opcode; }

  template <class T>
  constexpr const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // Calls f with the instruction's record. One switch on the kind, so that
  // the arms inline into the caller's dispatch instead of sitting behind a
  // table of function pointers.
  template <class F>
  constexpr decltype(auto) visit(F&& f) const {
    switch (kind()) {
#define NPU_INSTRUCTION(Name, opcode, mnemonic, fields) \
  case InstructionKind::Name:                           \
    return std::forward<F>(f)(*std::get_if<insn::Name>(&value_));
#include "isa/instructions/instructions.def"
#undef NPU_INSTRUCTION
    }
    std::unreachable();
  }

  constexpr bool operator==(const BaseInstruction&) const = default;

 private:
  Variant value_;
};

static_assert(std::variant_size_v<BaseInstruction::Variant> == INSTRUCTION_COUNT);
// Decoded programs hold one per instruction and the engine copies them on
// every step: the largest record is a register number and a 32-bit immediate.
static_assert(sizeof(BaseInstruction) <= 12);
static_assert(std::is_trivially_copyable_v<BaseInstruction>);

// Display form: the mnemonic, then ", " and each operand: "itor, r3(i32), -5".
void display_fmt(std::string& out, const BaseInstruction& instruction);
// Debug form: "MovRegister { destination: RegisterIndex(3), value: ImmediateValue20(-5) }";
// the pretty form puts one field per line.
void debug_fmt(DebugOut& out, const BaseInstruction& instruction);

}  // namespace npu

template <npu::FieldEnumType E>
struct fmt::formatter<E, char> : fmt::formatter<std::string_view, char> {
  template <class Ctx>
  auto format(E value, Ctx& ctx) const {
    return fmt::formatter<std::string_view, char>::format(npu::enum_name(value), ctx);
  }
};
