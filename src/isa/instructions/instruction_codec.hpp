#pragma once
// The byte form of instructions. An instruction is one 32-bit little-endian
// word: the 7-bit opcode in bits 31..25 and the operand fields packed from
// bit 24 downward in declaration order, the first field highest. Register
// fields are ceil_log2(num_registers) bits wide, every other field as wide as
// its type says. The three debug instructions are followed by a payload.
//
// Fields that need more than the 25 bits below the opcode (several shapes do
// with 64 registers, up to 30 bits) are packed the same way and run past
// bit 0: the word keeps their highest 25 bits and the rest read as 0. An
// instruction encodes only when the bits the word has no room for are 0, so a
// program never runs with operands other than those it was written with;
// with 64 registers that asks for even values, multiples of 4 or a last
// register of r0 or r32, by shape.
//
// `InstructionWithPayload` is the unit that instruction memory and program
// binaries hold: a `BaseInstruction` with, for `Macro`, its tensor
// configuration and, for the debug instructions, their register-map payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "isa/instructions/instruction.hpp"
#include "isa/sfr/tensor_config.hpp"
#include "isa/values/byte_cursor.hpp"
#include "util/align.hpp"
#include "util/debug.hpp"
#include "util/report.hpp"

namespace npu {

// Bits of the word below the opcode, where the operand fields lie.
inline constexpr std::uint32_t OPERAND_FIELD_BITS = 32 - OPCODE_WIDTH;

// How a field type sits in the word: register fields take the configured
// register-field width, every other type a fixed width. `bits` gives the
// field's bits (cut to the width by the encoder); `from_bits` turns the bits
// of a decoded field into the value, or nothing when they name no value.
template <class T>
struct InstructionField;

namespace detail {
// A field value built from bits that its type accepts by construction; a
// refusal is a broken internal rule.
template <class Field>
constexpr Field unwrap_field(Field value) {
  return value;
}
template <class Field>
Field unwrap_field(std::expected<Field, ConvertError> value) {
  if (!value) fatal_convert_error(value.error());
  return *value;
}
}  // namespace detail

template <class K>
struct InstructionField<RegisterIndex<K>> {
  static constexpr bool IS_REGISTER = true;
  static constexpr std::uint32_t FIXED_WIDTH = 0;
  static constexpr std::uint32_t bits(const RegisterIndex<K>& field) { return field.into_raw(); }
  // The decoder passes at most 8 bits.
  static constexpr std::optional<RegisterIndex<K>> from_bits(std::uint32_t bits) {
    return RegisterIndex<K>::from_raw(static_cast<std::uint8_t>(bits));
  }
};

template <>
struct InstructionField<SfrIndex> {
  static constexpr bool IS_REGISTER = false;
  static constexpr std::uint32_t FIXED_WIDTH = SfrIndex::BITS;
  static constexpr std::uint32_t bits(const SfrIndex& field) { return field.into_raw(); }
  // The 9 bits are always below 512.
  static std::optional<SfrIndex> from_bits(std::uint32_t bits) {
    return detail::unwrap_field<SfrIndex>(SfrIndex::from_raw(static_cast<std::uint16_t>(bits)));
  }
};

template <std::uint32_t N>
struct InstructionField<ImmediateValue<N>> {
  using Field = ImmediateValue<N>;
  static constexpr bool IS_REGISTER = false;
  static constexpr std::uint32_t FIXED_WIDTH = N;
  // The two's complement of the value; the encoder keeps its low N bits.
  static constexpr std::uint32_t bits(const Field& field) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(field.into_raw()));
  }
  static constexpr std::optional<Field> from_bits(std::uint32_t bits) {
    const auto extended = static_cast<std::int32_t>(bits << (32 - N)) >> (32 - N);
    const auto raw = static_cast<typename Field::Storage>(extended);
    return detail::unwrap_field<Field>(Field::from_raw(raw));
  }
};

template <std::uint32_t N>
struct InstructionField<UnsignedImmediateValue<N>> {
  using Field = UnsignedImmediateValue<N>;
  static constexpr bool IS_REGISTER = false;
  static constexpr std::uint32_t FIXED_WIDTH = N;
  static constexpr std::uint32_t bits(const Field& field) { return field.into_raw(); }
  static constexpr std::optional<Field> from_bits(std::uint32_t bits) {
    const auto raw = static_cast<typename Field::Storage>(bits);
    return detail::unwrap_field<Field>(Field::from_raw(raw));
  }
};

template <FieldEnumType E>
struct InstructionField<E> {
  static constexpr bool IS_REGISTER = false;
  static constexpr std::uint32_t FIXED_WIDTH = FieldEnum<E>::WIDTH;
  static constexpr std::uint32_t bits(E field) { return static_cast<std::uint8_t>(field); }
  static constexpr std::optional<E> from_bits(std::uint32_t bits) {
    return enum_from_bits<E>(static_cast<std::uint8_t>(bits));
  }
};

// The field widths of an instruction: `register_fields` fields of the
// register-field width plus `fixed_bits` bits of the other fields.
struct FieldShape {
  std::uint32_t register_fields = 0;
  std::uint32_t fixed_bits = 0;

  constexpr std::uint64_t total_bits(std::uint32_t register_width) const {
    return std::uint64_t{register_fields} * register_width + fixed_bits;
  }
};

namespace detail {
template <class... T>
constexpr FieldShape shape_of(TypeList<T...>) {
  return FieldShape{(0u + ... + (InstructionField<T>::IS_REGISTER ? 1u : 0u)),
                    (0u + ... + InstructionField<T>::FIXED_WIDTH)};
}
}  // namespace detail

inline constexpr std::array<FieldShape, INSTRUCTION_COUNT> FIELD_SHAPES = {{
#define NPU_INSTRUCTION(name, opcode, mnemonic, fields) detail::shape_of(typename RecordFields<insn::name>::Types{}),
#include "isa/instructions/instructions.def"
#undef NPU_INSTRUCTION
}};

constexpr FieldShape field_shape(InstructionKind kind) { return FIELD_SHAPES[static_cast<std::size_t>(kind)]; }

// The register-field width of the process-wide configuration:
// ceil_log2(num_registers), 5 for 32 registers and 6 for 64.
std::uint32_t register_index_width();

// The instruction word at an explicit register-field width. Fails with
// "total bit count({}) exceeds 32." when the fields need more than 32 bits,
// and with a report naming the instruction when they need more than the 25
// bits below the opcode and one of the bits past bit 0 is set. Field values
// wider than their field are cut.
Result<std::uint32_t> encode_word(const BaseInstruction& instruction, std::uint32_t register_width);

// The instruction of a word at an explicit register-field width. Fails with
// "no instruction for opcode " and the 7 opcode bits, with the encoder's
// "total bit count({}) exceeds 32.", when register fields would be 0 or more
// than 8 bits wide, and with "TryFromError" when an enumeration field names
// no value. Bits below the last field are ignored; field bits that the word
// has no room for read as 0.
Result<BaseInstruction> decode_word(std::uint32_t word, std::uint32_t register_width);

// Appends the 4 bytes of the instruction word (configured register width);
// on failure nothing is appended.
Result<void> encode_instruction_word(const BaseInstruction& instruction, std::vector<std::uint8_t>& out);

// Reads one instruction word. A short input fails with "failed to fill whole
// buffer" and leaves the position unchanged.
Result<BaseInstruction> decode_instruction(ByteCursor& input);

// The unit of instruction memory and program binaries: an instruction with
// its payload. `Macro` carries a tensor operation, `DebugTensorDMARegisterMap`
// and `DebugRegisterMap` carry their register-map image, a
// `DebugRegisterMapBuffer` read from bytes carries its word list; every other
// instruction carries none. The record owns its payload: copying a record
// copies the payload, which is kept out of line so that records of plain
// instructions stay small.
class InstructionWithPayload {
 public:
  // The payload number of a record without payload, after the variant
  // numbers 0 to 19 of TensorConfig.
  static constexpr std::size_t NO_PAYLOAD = 20;

  // A record as given; whether the payload fits is `check_payload`'s question.
  explicit InstructionWithPayload(BaseInstruction instruction) : instruction_(instruction) {}
  InstructionWithPayload(BaseInstruction instruction, TensorConfig payload);

  InstructionWithPayload(const InstructionWithPayload& other);
  InstructionWithPayload& operator=(const InstructionWithPayload& other);
  InstructionWithPayload(InstructionWithPayload&&) noexcept = default;
  InstructionWithPayload& operator=(InstructionWithPayload&&) noexcept = default;
  ~InstructionWithPayload();

  // The record of a bare instruction: fails for `Macro` ("macro instructions
  // cannot be derived from BaseInstruction"), for `SetSfrFromRegister` under
  // the `Id1000` architecture (an UntranspilableError), and for the
  // instructions that must carry a payload ("invalid tensor instruction config").
  static Result<InstructionWithPayload> try_from(const BaseInstruction& instruction);

  const BaseInstruction& instruction() const { return instruction_; }
  const TensorConfig* payload() const { return payload_.get(); }
  std::size_t payload_number() const { return payload_ ? payload_->number() : NO_PAYLOAD; }

  // The length of the byte form: 4, 116 with a tensor-DMA image, 884 with a
  // register-map image, 4 + 4 per word with a word list. A record that cannot
  // be encoded is a fatal error.
  std::uint64_t binary_size() const;

  // Whether the payload fits the instruction; the reports name the mismatch.
  Result<void> check_payload() const;

  bool operator==(const InstructionWithPayload& other) const;

 private:
  std::unique_ptr<TensorConfig> payload_;
  BaseInstruction instruction_;
};

// The display form of the instruction, followed for a record with payload by
// the payload's text at level 2.
void display_fmt(std::string& out, const InstructionWithPayload& record);

// Appends the record's byte form: the instruction word, then the bytes of a
// register-map image or word-list payload (whatever the instruction; the
// pairing is not checked here). A tensor operation has no byte form. On
// failure nothing is appended.
Result<void> encode_instruction(const InstructionWithPayload& record, std::vector<std::uint8_t>& out);

// Reads one record: the word, then the payload the instruction announces.
// A payload cut short fails with the reader's report; the position after a
// failure carries no meaning. The pairing is not checked: a `Macro` comes
// without its tensor configuration.
Result<InstructionWithPayload> read_instruction_with_payload(ByteCursor& input);

// The record at the start of `bytes`, as instruction memory reads it at the
// program counter.
Result<InstructionWithPayload> decode_instruction_at(std::span<const std::uint8_t> bytes);

// The error of an instruction that the configured architecture cannot run.
// It travels inside a report whose message is its display text.
struct UntranspilableError {
  BaseInstruction base_instruction;

  bool operator==(const UntranspilableError&) const = default;
};

// "UntranspilableError: " and the instruction's debug form.
void display_fmt(std::string& out, const UntranspilableError& error);
// UntranspilableError { base_instruction: ... }.
void debug_fmt(DebugOut& out, const UntranspilableError& error);

}  // namespace npu
