/*
 * Turns instructions into their byte form and back, and handles the copying, checking and sizing
 * of records that pair an instruction with a payload. Encoding packs the fields into one
 * right-aligned number, moves its top to bit 24 and adds the opcode; decoding picks the record
 * type from the opcode and undoes those steps. Both directions take field order and widths from
 * the same traits, which keeps them inverse. The byte-level functions take the register width from
 * the global configuration, so bytes must be read under the same width they were written with.
 */
#include "isa/instructions/instruction_codec.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "config/config.hpp"
#include "isa/instructions/bit_string.hpp"
#include "util/checked.hpp"
#include "util/utils_error.hpp"

namespace npu {

namespace {

// The mask is built in 64 bits, and a width of 32 or more skips it. Width 0 gives 0; width 5 cuts
// 0xFFFFFFFB (-5) to 27.
constexpr std::uint32_t low_bits(std::uint64_t value, std::uint32_t width) {
  return width >= 32 ? static_cast<std::uint32_t>(value)
                     : static_cast<std::uint32_t>(value & ((std::uint64_t{1} << width) - 1));
}

template <class Field>
constexpr std::uint32_t field_width(std::uint32_t register_width) {
  // Register fields state a FIXED_WIDTH of 0, so the caller's width has to replace it for them.
  return InstructionField<Field>::IS_REGISTER ? register_width : InstructionField<Field>::FIXED_WIDTH;
}

// The field total of an instruction. The fields may run past the 25 bits
// below the opcode, but never past the 32 bits that the packing works in.
Result<std::uint32_t> field_total(InstructionKind kind, std::uint32_t register_width) {
  // The sum is 64 bits wide, so a very large register width cannot wrap around and pass the test
  // against 32.
  const std::uint64_t total = field_shape(kind).total_bits(register_width);
  if (total > 32) return fail(fmt::format("total bit count({}) exceeds 32.", total));
  return static_cast<std::uint32_t>(total);
}

// The packed fields as the word holds them, their top at bit 24. Fields that
// run past bit 0 lose their lowest `total - 25` bits, so the word can hold the
// instruction only when those bits are 0: anything else would come back from
// the word changed.
Result<std::uint32_t> operand_bits(InstructionKind kind, std::uint32_t packed, std::uint32_t total,
                                   std::uint32_t register_width) {
  // A total of 20 shifts left by 5, which takes the top packed bit from 19 to 24.
  if (total <= OPERAND_FIELD_BITS) return packed << (OPERAND_FIELD_BITS - total);
  // With a total of 30 the lowest 5 bits have no room: a packed value of 32 passes and becomes 1,
  // while 33 is refused because its bit 0 would be lost.
  const std::uint32_t dropped = total - OPERAND_FIELD_BITS;
  if (low_bits(packed, dropped) != 0) {
    return fail(fmt::format("{} needs {} operand bits with {}-bit register fields, but only {} lie below the opcode",
                            instruction_info(kind).name, total, register_width, OPERAND_FIELD_BITS));
  }
  return packed >> dropped;
}

// The packed fields of a word, right-aligned in `total` bits: the bits the word
// has no room for read as 0, the bits below the last field are ignored.
constexpr std::uint32_t packed_fields(std::uint32_t word, std::uint32_t total) {
  // The opcode is masked off first, or the left shift for long shapes would carry its bits into
  // the fields. For a total of 30 that shift adds five zeros at the bottom, the same five that
  // operand_bits insisted on.
  const std::uint32_t operand = low_bits(word, OPERAND_FIELD_BITS);
  return total <= OPERAND_FIELD_BITS ? operand >> (OPERAND_FIELD_BITS - total)
                                     : operand << (total - OPERAND_FIELD_BITS);
}

// The fields of a record, first field highest, right-aligned in `total` bits.
template <class Record>
std::uint32_t pack_fields(const Record& record, std::uint32_t register_width) {
  // Callers check the total with field_total first; the narrowing at the end relies on at most 32
  // bits having been packed.
  std::uint64_t packed = 0;
  for_each_field(record, [&]<class Field>(std::string_view, const Field& field) {
    const std::uint32_t width = field_width<Field>(register_width);
    // Each field is cut before it is merged, otherwise the sign bits of a negative immediate would
    // overwrite the fields above it. A 5-bit 3 followed by a 20-bit -5 gives 0x300000 | 0xFFFFB =
    // 0x3FFFFB.
    packed = (packed << width) | low_bits(InstructionField<Field>::bits(field), width);
  });
  return static_cast<std::uint32_t>(packed);
}

// The type list must be the record's own field types in declaration order, since the values are
// handed to the record's braces by position.
template <class Record, class... Field>
Result<BaseInstruction> unpack_fields(std::uint32_t packed, std::uint32_t total, std::uint32_t register_width,
                                      detail::TypeList<Field...>) {
  std::tuple<std::optional<Field>...> fields;
  // The number of bits that lie under the field being read. It starts at the total and reaches 0
  // after the last field, because the total is the sum of the same widths.
  std::uint32_t below = total;
  bool all_valid = true;
  // The comma fold visits the slots from left to right, which the running `below` depends on. With
  // widths 5 and 20 and a total of 25, the first field is read at shift 20 and the second at shift
  // 0.
  std::apply(
      [&](auto&... slot) {
        (
            [&]<class F>(std::optional<F>& value) {
              const std::uint32_t width = field_width<F>(register_width);
              below -= width;
              value = InstructionField<F>::from_bits(low_bits(packed >> below, width));
              // A refusal is only noted here and the remaining fields are still read; the failure
              // is reported once, after the fold.
              all_valid = all_valid && value.has_value();
            }(slot),
            ...);
      },
      fields);
  // Only the enumerations refuse bit patterns; their own "invalid value for"
  // text is not what a decoder reports.
  if (!all_valid) return fail(UtilsError::try_from_error());
  // The slots may be dereferenced only because the test above has returned for an empty one.
  return std::apply([](auto&... value) { return BaseInstruction(Record{std::move(*value)...}); }, fields);
}

template <class Record>
Result<BaseInstruction> decode_record(std::uint32_t word, std::uint32_t register_width) {
  constexpr InstructionKind kind = Record::KIND;
  const Result<std::uint32_t> total = field_total(kind, register_width);
  if (!total) return std::unexpected(total.error());
  // Shapes without register fields skip this test, as the width does not affect their bits. Above
  // 8 bits, from_bits would cut the number to a byte and name a different register.
  if (field_shape(kind).register_fields > 0 && (register_width == 0 || register_width > 8)) {
    return fail(fmt::format("{} cannot be decoded with {}-bit register fields: a register number has 1 to 8 bits",
                            instruction_info(kind).name, register_width));
  }
  return unpack_fields<Record>(packed_fields(word, *total), *total, register_width,
                               typename RecordFields<Record>::Types{});
}

// Shifting makes the byte order independent of the host: 0x12345678 is appended as 78 56 34 12.
void append_word(std::vector<std::uint8_t>& out, std::uint32_t word) {
  for (std::uint32_t shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
}

}  // namespace

std::uint32_t register_index_width() { return ceil_log2(global_config().num_registers); }

Result<std::uint32_t> encode_word(const BaseInstruction& instruction, std::uint32_t register_width) {
  const InstructionKind kind = instruction.kind();
  // The total has to be checked before packing, because pack_fields narrows its result to 32 bits
  // without a test of its own.
  const Result<std::uint32_t> total = field_total(kind, register_width);
  if (!total) return std::unexpected(total.error());
  const std::uint32_t packed =
      instruction.visit([&](const auto& record) { return pack_fields(record, register_width); });
  const Result<std::uint32_t> operand = operand_bits(kind, packed, *total, register_width);
  if (!operand) return std::unexpected(operand.error());
  // The operand part fits in 25 bits, so the OR cannot disturb the opcode. An opcode value of 3
  // contributes 3 << 25 = 0x06000000.
  return (std::uint32_t{opcode_value(kind)} << OPERAND_FIELD_BITS) | *operand;
}

Result<BaseInstruction> decode_word(std::uint32_t word, std::uint32_t register_width) {
  // Only the 7 opcode bits remain after the shift, so the cast to a byte loses nothing.
  const std::optional<InstructionKind> kind = kind_from_opcode(static_cast<std::uint8_t>(word >> OPERAND_FIELD_BITS));
  if (!kind) return fail("no instruction for opcode " + bits_to_string(word, 0, OPCODE_WIDTH));
  // The cases are generated from instructions.def, so an instruction added there gets its decoder
  // without an edit here.
  switch (*kind) {
#define NPU_INSTRUCTION(name, opcode, mnemonic, fields) \
  case InstructionKind::name:                           \
    return decode_record<insn::name>(word, register_width);
#include "isa/instructions/instructions.def"
#undef NPU_INSTRUCTION
  }
  fatal("no decoder for instruction kind {}", static_cast<unsigned>(*kind));
}

Result<void> encode_instruction_word(const BaseInstruction& instruction, std::vector<std::uint8_t>& out) {
  const Result<std::uint32_t> word = encode_word(instruction, register_index_width());
  if (!word) return std::unexpected(word.error());
  append_word(out, *word);
  return {};
}

Result<BaseInstruction> decode_instruction(ByteCursor& input) {
  const Result<std::uint32_t> word = read_u32(input);
  if (!word) return std::unexpected(word.error());
  return decode_word(*word, register_index_width());
}

namespace {

// The tensor-DMA image travels as the bytes of its struct: its fields sit at
// their image offsets, little-endian, without padding.
constexpr std::size_t TENSOR_DMA_IMAGE_SIZE = 112;
// These two checks guard the raw byte copy in image_bytes. A changed field that alters the size
// stops the build, and so does padding, whose unspecified contents would otherwise end up in the
// output.
static_assert(sizeof(TensorDMARegisterMap) == TENSOR_DMA_IMAGE_SIZE);
static_assert(std::has_unique_object_representations_v<TensorDMARegisterMap>);

// The span points into `image` and copies nothing, so it must not outlive the image.
std::span<const std::uint8_t> image_bytes(const TensorDMARegisterMap& image) {
  return {reinterpret_cast<const std::uint8_t*>(&image), sizeof image};
}

// The bytes that follow the instruction word for a payload.
std::uint64_t payload_size(const TensorConfig* payload) {
  // These branches must match what encode_instruction appends for each payload type. A tensor
  // operation reaches the final 0 because it has no bytes; a list of 3 words gives 12.
  if (payload == nullptr) return 0;
  if (payload->get_if<TensorDmaRegisters>()) return TENSOR_DMA_IMAGE_SIZE;
  if (payload->get_if<RegisterMapImage>()) return RegisterMap::SIZE;
  if (const auto* list = payload->get_if<RegisterMapWords>()) return checked_mul<std::uint64_t>(list->words.size(), 4);
  return 0;
}

}  // namespace

InstructionWithPayload::InstructionWithPayload(BaseInstruction instruction, TensorConfig payload)
    : payload_(std::make_unique<TensorConfig>(std::move(payload))), instruction_(instruction) {}

// The unique_ptr member rules out an implicit copy, so the payload is cloned by hand; a missing
// payload stays missing.
InstructionWithPayload::InstructionWithPayload(const InstructionWithPayload& other)
    : payload_(other.payload_ ? std::make_unique<TensorConfig>(*other.payload_) : nullptr),
      instruction_(other.instruction_) {}

InstructionWithPayload& InstructionWithPayload::operator=(const InstructionWithPayload& other) {
  // The full copy is made before the old payload is released, so an allocation that throws leaves
  // this record unchanged.
  if (this != &other) *this = InstructionWithPayload(other);
  return *this;
}

InstructionWithPayload::~InstructionWithPayload() = default;

bool InstructionWithPayload::operator==(const InstructionWithPayload& other) const {
  if (instruction_ != other.instruction_) return false;
  // Past this line both pointers are set, and the payloads are compared by value rather than by
  // address.
  if (!payload_ || !other.payload_) return !payload_ && !other.payload_;
  return *payload_ == *other.payload_;
}

Result<InstructionWithPayload> InstructionWithPayload::try_from(const BaseInstruction& instruction) {
  // Tested ahead of check_payload, which would refuse a bare Macro too but with a different
  // message.
  if (instruction.kind() == InstructionKind::Macro) {
    return fail("macro instructions cannot be derived from BaseInstruction");
  }
  if (instruction.kind() == InstructionKind::SetSfrFromRegister &&
      global_config().architecture() == Architecture::Id1000) {
    return fail(UntranspilableError{instruction});
  }
  // The debug kinds that need an image are refused by running the general check on a record
  // without payload. A bare DebugRegisterMapBuffer passes, as it falls under that check's default
  // case.
  InstructionWithPayload record(instruction);
  if (Result<void> checked = record.check_payload(); !checked) return std::unexpected(std::move(checked.error()));
  return record;
}

Result<void> InstructionWithPayload::check_payload() const {
  switch (instruction_.kind()) {
    case InstructionKind::Macro:
      if (!payload_) return fail("macro instruction should have a tensor config");
      if (!payload_->is_tensor_operation()) return fail("macro instruction has a wrong tensor config type");
      return {};
    case InstructionKind::DebugTensorDMARegisterMap:
      if (!payload_ || !payload_->get_if<TensorDmaRegisters>()) return fail("invalid tensor instruction config");
      return {};
    case InstructionKind::DebugRegisterMap:
      if (!payload_ || !payload_->get_if<RegisterMapImage>()) return fail("invalid tensor instruction config");
      return {};
    default:
      if (payload_) return fail("Non-tensor instruction cannot have tensor configs");
      return {};
  }
}

std::uint64_t InstructionWithPayload::binary_size() const {
  // Whether the word encodes is all that can fail; the payload's length
  // follows from the payload.
  if (!encode_word(instruction_, register_index_width())) {
    fatal("failed to get binary size of {}", display_string(instruction_));
  }
  return checked_add<std::uint64_t>(4, payload_size(payload_.get()));
}

Result<void> encode_instruction(const InstructionWithPayload& record, std::vector<std::uint8_t>& out) {
  // The word comes first because it is the only step that reports a failure; once it is written,
  // the payload is appended without further checks.
  if (Result<void> word = encode_instruction_word(record.instruction(), out); !word) return word;
  const TensorConfig* payload = record.payload();
  if (payload == nullptr) return {};
  if (const auto* registers = payload->get_if<TensorDmaRegisters>()) {
    const std::span<const std::uint8_t> bytes = image_bytes(registers->image);
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else if (const auto* image = payload->get_if<RegisterMapImage>()) {
    const std::span<const std::uint8_t> bytes = image->image.bytes();
    out.insert(out.end(), bytes.begin(), bytes.end());
  } else if (const auto* list = payload->get_if<RegisterMapWords>()) {
    for (std::uint32_t word : list->words) append_word(out, word);
  }
  return {};
}

Result<InstructionWithPayload> read_instruction_with_payload(ByteCursor& input) {
  // The word must be decoded first, since its kind decides which payload follows and how long it
  // is.
  Result<BaseInstruction> instruction = decode_instruction(input);
  if (!instruction) return std::unexpected(std::move(instruction.error()));
  switch (instruction->kind()) {
    case InstructionKind::DebugTensorDMARegisterMap: {
      Result<TensorDMARegisterMap> image = TensorDMARegisterMap::from_bytes(input);
      if (!image) return std::unexpected(std::move(image.error()));
      return InstructionWithPayload(*instruction, TensorDmaRegisters{*image});
    }
    case InstructionKind::DebugRegisterMap: {
      Result<RegisterMap> image = RegisterMap::from_bytes(input);
      if (!image) return std::unexpected(std::move(image.error()));
      return InstructionWithPayload(*instruction, RegisterMapImage{*image});
    }
    case InstructionKind::DebugRegisterMapBuffer: {
      const auto& buffer = *instruction->get_if<insn::DebugRegisterMapBuffer>();
      // The length comes from the instruction's own count field: a count of 3 reads 12 more bytes.
      // A count of 0 still yields a record with an empty word list, which does not compare equal
      // to the bare instruction.
      Result<std::vector<std::uint32_t>> words = read_u32_words(input, buffer.count.into_raw());
      if (!words) return std::unexpected(std::move(words.error()));
      return InstructionWithPayload(*instruction, RegisterMapWords{std::move(*words)});
    }
    default: return InstructionWithPayload(*instruction);
  }
}

Result<InstructionWithPayload> decode_instruction_at(std::span<const std::uint8_t> bytes) {
  // The cursor is local, so the caller is not told how far the record reached, and bytes after it
  // are ignored.
  ByteCursor cursor(bytes);
  return read_instruction_with_payload(cursor);
}

}  // namespace npu
