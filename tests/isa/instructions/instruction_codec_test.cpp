// Instruction words and records in their byte form: the worked words both
// ways, the refusals of the decoder, fields that run past the word, and the
// payloads that follow the debug instructions.

#include "isa/instructions/instruction_codec.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "isa/instructions/instruction.hpp"
#include "isa/sfr/tensor_config.hpp"
#include "support/operands.hpp"
#include "support/subprocess.hpp"
#include "util/fatal.hpp"
#include "util/utils_error.hpp"

namespace npu {
namespace {

using RV = RegisterValue;
using FW = ByteAddress<FetchWordAligned>;

using testing::imm;
using testing::r;
using testing::z;

// The lowest byte comes first: 0x26110C85 becomes 85 0C 11 26. The shifts give this order whatever
// the byte order of the machine that runs the test.
std::vector<std::uint8_t> le_bytes(std::uint32_t word) {
  return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 24)};
}

// The opcode takes the top 7 bits of the word, which leaves bits 24 to 0 for the operands.
std::uint32_t opcode_bits(InstructionKind kind) { return std::uint32_t{opcode_value(kind)} << 25; }

// The cursor refers to bytes owned by the caller and lives for this call alone. Tests that check
// how far the decoder read keep a cursor of their own.
Result<BaseInstruction> decode_bytes(const std::vector<std::uint8_t>& bytes) {
  ByteCursor cursor(bytes);
  return decode_instruction(cursor);
}

// An unexpected success becomes a text of its own, so a comparison with the wanted message fails
// readably instead of touching an error that does not exist.
std::string error_of(const Result<BaseInstruction>& result) { return result ? "no error" : result.error().message(); }

// Five register operands make this the instruction most sensitive to the register width: 25 bits
// at width 5 fill the word exactly, 30 at width 6 run past it, and 35 at width 7 exceed even 32.
BaseInstruction load_sfr(std::uint8_t source, std::uint8_t size, std::uint8_t distance, std::uint8_t destination,
                         std::uint8_t offset_size) {
  return insn::LoadSfr{r<FW>(source), r<std::uint32_t>(size), r<std::uint32_t>(distance), r<SfrIndex>(destination),
                       r<DataOffsetSize>(offset_size)};
}

// Fields are packed downwards from bit 24 in operand order. For LoadSfr(1, 2, 3, 4, 5) the opcode
// gives 0x26000000, then 1 << 20, 2 << 15, 3 << 10, 4 << 5 and 5 add up to 0x26110C85. Signed
// values keep their two's complement bits: -5 in 20 bits is 0xFFFFB.
TEST(InstructionWord, WorkedWordsEncodeAndDecode) {
  // The words below are right for 5-bit register fields only, so another configuration has to stop
  // the test before it compares anything.
  ASSERT_EQ(register_index_width(), 5u);
  struct Case {
    BaseInstruction instruction;
    std::uint32_t word;
  };
  const Case cases[] = {
      {load_sfr(1, 2, 3, 4, 5), 0x26110C85},
      {insn::MovRegister{r<std::int32_t>(3), imm<ImmediateValue20>(-5)}, 0x043FFFFB},
      {insn::SetSfrFromImmediateL{z(3), imm<UnsignedImmediateValue16>(0x1234)}, 0x0A031234},
      {insn::ImmediateOperatorWithOption{r<RV>(1), r<RV>(2), ImmediateOperatorIndex::ShiftLeft,
                                         imm<UnsignedImmediateValue3>(3), imm<ImmediateValue8>(-1)},
       0x4C1123FF},
      {insn::LoadRegister{r<RV>(7), r<std::int32_t>(8), imm<UnsignedImmediateValue1>(1),
                          imm<UnsignedImmediateValue2>(2), imm<ImmediateValue12>(-16)},
       0x52746FF0},
      {insn::Profile{ProfileTypeIndex::InstructionCount, imm<UnsignedImmediateValue20>(0x12345)}, 0x7E912345},
      {insn::Jump{imm<ImmediateValue25>(-2)}, 0x19FFFFFE},
      {insn::SetSfrFromRegister{r<std::uint32_t>(1), z(2)}, 0x0E101000},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(encode_instruction_word(c.instruction, bytes)) << debug_string(c.instruction);
    EXPECT_EQ(bytes, le_bytes(c.word)) << debug_string(c.instruction);
    // Decoding starts from the written-out word and not from the encoder's bytes, so a mistake
    // shared by both directions cannot cancel out.
    const Result<BaseInstruction> decoded = decode_bytes(le_bytes(c.word));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.instruction) << debug_string(*decoded);
  }
}

// Opcodes are read from the top 7 bits alone: 0x23000000 has bit 24 set too, but that is an
// operand bit, and the message names 0010001.
TEST(InstructionWord, RefusesWordsWithoutOpcodeAndShortInput) {
  EXPECT_EQ(error_of(decode_bytes(le_bytes(0xFE000000))), "no instruction for opcode 1111111");
  EXPECT_EQ(error_of(decode_bytes(le_bytes(0x23000000))), "no instruction for opcode 0010001");

  const std::vector<std::uint8_t> three = {0, 0, 0};
  ByteCursor cursor(three);
  const Result<BaseInstruction> decoded = decode_instruction(cursor);
  EXPECT_EQ(error_of(decoded), "failed to fill whole buffer");
  // A failed read consumes nothing, so the caller's cursor still points at the start of the
  // incomplete word.
  EXPECT_EQ(cursor.position(), 0u);
}

TEST(InstructionWord, IgnoresBitsBelowTheFields) {
  const Result<BaseInstruction> nop = decode_bytes(le_bytes(0x01FFFFFF));
  ASSERT_TRUE(nop);
  EXPECT_EQ(nop->kind(), InstructionKind::Nop);
  // The operand bits that Nop ignores are not remembered: the decoded instruction encodes to 0 and
  // not to 0x01FFFFFF. Decoding and encoding again thus need not reproduce a word with stray bits.
  EXPECT_EQ(encode_word(*nop, 5), 0u);

  const BaseInstruction expected = insn::SetSfrFromRegister{r<std::uint32_t>(1), z(2)};
  // The 5-bit register and the 9-bit SFR index use 14 of the 25 operand bits, which leaves the
  // lowest 11, mask 0x7FF, without meaning.
  for (std::uint32_t low : {0x000u, 0x7FFu, 0x555u}) {
    const Result<BaseInstruction> decoded = decode_bytes(le_bytes(0x0E101000 | low));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, expected) << low;
  }
}

// The encoder checks no range: a value wider than its field loses its upper
// bits and leaves the neighbouring fields alone.
TEST(InstructionWord, ValuesWiderThanTheirFieldAreCut) {
  // Register 40 is 101000 in binary and its low five bits are 8. The cut applies to upper bits
  // that do not fit a field; low bits that would fall off the end of the word are refused instead,
  // as the tests for 6-bit registers show.
  const Result<std::uint32_t> word = encode_word(insn::Mov{r<std::int32_t>(40), r<std::int32_t>(1)}, 5);
  ASSERT_TRUE(word);
  EXPECT_EQ(*word, opcode_bits(InstructionKind::Mov) | (8u << 20) | (1u << 15));
  EXPECT_EQ(*decode_word(*word, 5), BaseInstruction(insn::Mov{r<std::int32_t>(8), r<std::int32_t>(1)}));
}

// A bit pattern that names no enumerator must fail and not yield an enum value outside the list.
// Each shift places the pattern where its field starts: two 5-bit registers end at bit 15, so a
// 4-bit func lies in bits 14 to 11, and after three registers it lies in bits 9 to 6.
TEST(InstructionWord, EnumerationFieldsWithoutValueFailAsTryFromError) {
  const std::uint32_t words[] = {
      opcode_bits(InstructionKind::ImmediateOperator) | (0b1000u << 11),  // func 1000 below two registers
      opcode_bits(InstructionKind::RegisterOperator) | (0b0111u << 6),    // func 0111 above a 3-bit option
      opcode_bits(InstructionKind::Profile) | (0b11111u << 20),           // typ 11111
  };
  for (std::uint32_t word : words) {
    const Result<BaseInstruction> decoded = decode_word(word, 5);
    ASSERT_FALSE(decoded) << std::hex << word;
    EXPECT_EQ(decoded.error().message(), "TryFromError");
    ASSERT_NE(decoded.error().find<UtilsError>(), nullptr);
    // Callers can tell this failure from others by type and kind, so both are checked besides the
    // text.
    EXPECT_EQ(decoded.error().find<UtilsError>()->kind(), UtilsError::Kind::TryFromError);
  }
}

// The same 25 set bits mean -1 in a signed field and 2^25 - 1 = 33554431 in an unsigned one, so a
// wrong sign extension shows at once. The sync_mode pattern 100 has just its sign bit set and
// reads as -4 in 3 bits.
TEST(InstructionWord, AllFieldBitsSetDecodeToExtremes) {
  const std::uint32_t ones = 0x01FFFFFF;
  EXPECT_EQ(*decode_word(opcode_bits(InstructionKind::Jump) | ones, 5),
            BaseInstruction(insn::Jump{imm<ImmediateValue25>(-1)}));
  EXPECT_EQ(*decode_word(opcode_bits(InstructionKind::SetSramAddressMode) | ones, 5),
            BaseInstruction(insn::SetSramAddressMode{imm<ImmediateValue25>(-1)}));
  EXPECT_EQ(*decode_word(opcode_bits(InstructionKind::ExecuteTensorUnit) | ones, 5),
            BaseInstruction(insn::ExecuteTensorUnit{imm<UnsignedImmediateValue25>(33554431)}));
  EXPECT_EQ(*decode_word(opcode_bits(InstructionKind::Profile) | 0x000FFFFF, 5),
            BaseInstruction(insn::Profile{ProfileTypeIndex::CycleCount, imm<UnsignedImmediateValue20>(1048575)}));
  // source 0, base 0, sync_mode 100, length 0.
  EXPECT_EQ(*decode_word(opcode_bits(InstructionKind::StoreMultipleRegister) | (0b100u << 12), 5),
            BaseInstruction(
                insn::StoreMultipleRegister{r<RV>(0), r<FW>(0), imm<ImmediateValue3>(-4), imm<ImmediateValue12>(0)}));
}

// The total counts operand fields without the opcode: 5 * 7 = 35. Six-bit registers give 30, which
// passes this limit although it exceeds the 25 bits below the opcode; that case has rules of its
// own, tested further down.
TEST(InstructionWord, TotalsAboveThirtyTwoBitsAreRefused) {
  // 128 registers: five 7-bit register fields.
  const BaseInstruction instruction = load_sfr(1, 2, 3, 4, 5);
  const Result<std::uint32_t> encoded = encode_word(instruction, 7);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(), "total bit count(35) exceeds 32.");
  // The decoder applies the same limit, and it does so from the instruction kind alone, since the
  // operand bits of these words are zero.
  for (InstructionKind kind : {InstructionKind::LoadSfr, InstructionKind::Relu, InstructionKind::MoveTensorMemory}) {
    EXPECT_EQ(error_of(decode_word(opcode_bits(kind), 7)), "total bit count(35) exceeds 32.");
  }
}

// Widths 0 and 9 are the nearest values outside the accepted range. The limit concerns decoding:
// the encoder accepts both widths, as the end of the test shows.
TEST(InstructionWord, RegisterFieldsOutsideOneToEightBitsAreNotDecoded) {
  EXPECT_EQ(error_of(decode_word(opcode_bits(InstructionKind::Mov), 0)),
            "Mov cannot be decoded with 0-bit register fields: a register number has 1 to 8 bits");
  EXPECT_EQ(error_of(decode_word(opcode_bits(InstructionKind::WaitForCompletion), 9)),
            "WaitForCompletion cannot be decoded with 9-bit register fields: a register number has 1 to 8 bits");
  // Instructions without register fields do not depend on the width.
  EXPECT_EQ(*decode_word(0x19FFFFFE, 0), BaseInstruction(insn::Jump{imm<ImmediateValue25>(-2)}));
  // Encoding follows the general rule: a 0-bit field takes no bits, a field
  // wider than 8 bits holds the register number with zeros above it.
  EXPECT_EQ(encode_word(insn::Mov{r<std::int32_t>(3), r<std::int32_t>(4)}, 0), opcode_bits(InstructionKind::Mov));
  // The 9-bit field covers bits 24 to 16. The number 255 fills the lower eight of them and bit 24
  // stays 0.
  EXPECT_EQ(encode_word(insn::WaitForCompletion{r<CompletionId>(255)}, 9),
            opcode_bits(InstructionKind::WaitForCompletion) | (255u << 16));
}

// The field order is the same as with 5-bit registers, but each register moves the following
// fields down by one more bit. SendMemory uses 24 of the 25 operand bits and RegisterOperator uses
// exactly 25, the longest layout that loses nothing.
TEST(InstructionWordOnVeltrina, SixBitRegisterFieldsKeepTheLayoutWhereTheyFit) {
  // The expected words depend on 64 registers, which need 6 bits, so the suite has to run under a
  // configuration that provides them.
  ASSERT_EQ(global_config().num_registers, 64u);
  struct Case {
    BaseInstruction instruction;
    std::uint32_t word;
  };
  const Case cases[] = {
      // 0001110 000001 000010 000011 111111 0
      {insn::SendMemory{r<ByteAddress<MacAligned>>(1), r<FW>(2), r<PeId>(3), r<CompletionId>(63)}, 0x1C0841FE},
      // 0100111 111111 111110 111101 1110 111: exactly 25 bits.
      {insn::RegisterOperator{r<RV>(63), r<RV>(62), r<RV>(61), RegisterOperatorIndex::FloatDiv,
                              imm<UnsignedImmediateValue3>(7)},
       0x4FFFDEF7},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(encode_instruction_word(c.instruction, bytes));
    EXPECT_EQ(bytes, le_bytes(c.word));
    EXPECT_EQ(*decode_bytes(bytes), c.instruction);
  }
}

// Fields of 26 to 30 bits are packed from the top like any others; the word
// holds all but their lowest 1, 2 or 5 bits, which these values leave 0.
TEST(InstructionWordOnVeltrina, LongerFieldsRoundTripWhenTheBitsPastTheWordAreZero) {
  ASSERT_EQ(register_index_width(), 6u);
  struct Case {
    BaseInstruction instruction;
    std::uint32_t word;
  };
  // The values are chosen by their lowest bits. LoadSfr loses 5 bits, and 32 is 100000, so its one
  // set bit still fits. MovRegister loses 1 bit, so -6 works where -5 would not. The 27-bit
  // layouts lose 2 bits, which suits multiples of 4 such as -16 and 28.
  const Case cases[] = {
      // 0010011 000001 000010 000011 000100 1 (00000): the last register 32.
      {load_sfr(1, 2, 3, 4, 32), 0x26084189},
      // 0000010 000011 1111111111111111101 (0)
      {insn::MovRegister{r<std::int32_t>(3), imm<ImmediateValue20>(-6)}, 0x041FFFFD},
      // 0001001 000101 11111111111 11111111 (0): the SFR index 510.
      {insn::LoadSfrFromInstructionMemory{r<std::int32_t>(5), imm<UnsignedImmediateValue11>(2047), z(510)}, 0x122FFFFF},
      // 0101001 000111 001000 1 10 1111111100 (00)
      {insn::LoadRegister{r<RV>(7), r<std::int32_t>(8), imm<UnsignedImmediateValue1>(1),
                          imm<UnsignedImmediateValue2>(2), imm<ImmediateValue12>(-16)},
       0x52391BFC},
      // 0100101 111111 000001 0100 000000111 (00): a shift by 28.
      {insn::ImmediateOperator{r<RV>(63), r<RV>(1), ImmediateOperatorIndex::ShiftLeft, imm<ImmediateValue11>(28)},
       0x4BF82807},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(encode_instruction_word(c.instruction, bytes)) << debug_string(c.instruction);
    EXPECT_EQ(bytes, le_bytes(c.word)) << debug_string(c.instruction);
    // The bits past the word are filled with zeros on the way back, which restores these operands
    // exactly.
    const Result<BaseInstruction> decoded = decode_bytes(bytes);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.instruction) << debug_string(*decoded);
  }
}

// A set bit past the word would come back as 0: LoadSfr(1, 2, 3, 4, 63) would
// run as (1, 2, 3, 4, 32). The highest bit past the word is refused as well
// as the lowest.
TEST(InstructionWordOnVeltrina, EncodingRefusesASetBitPastTheWord) {
  ASSERT_EQ(register_index_width(), 6u);
  struct Case {
    BaseInstruction instruction;
    std::string error;
  };
  // Each row sets at least one bit that the word cannot hold. Register 16 in Relu is 010000, the
  // highest of the five lost bits, while an offset of 1 in StoreMultipleRegister is the lowest of
  // two. The -2 in ConditionalJump ends in 10, so a test of the last bit alone would miss it.
  const Case cases[] = {
      {load_sfr(1, 2, 3, 4, 63),
       "LoadSfr needs 30 operand bits with 6-bit register fields, but only 25 lie below the opcode"},
      {insn::Relu{r<FW>(0), r<FW>(0), r<FW>(0), r<std::int8_t>(0), r<std::int8_t>(16)},
       "Relu needs 30 operand bits with 6-bit register fields, but only 25 lie below the opcode"},
      {insn::MovRegister{r<std::int32_t>(1), imm<ImmediateValue20>(-5)},
       "MovRegister needs 26 operand bits with 6-bit register fields, but only 25 lie below the opcode"},
      {insn::LoadSfrFromInstructionMemory{r<std::int32_t>(0), imm<UnsignedImmediateValue11>(0), z(1)},
       "LoadSfrFromInstructionMemory needs 26 operand bits with 6-bit register fields, but only 25 lie below the "
       "opcode"},
      {insn::ConditionalJump{r<RV>(1), r<RV>(2), JumpConditionIndex::NotZero, imm<ImmediateValue11>(-2)},
       "ConditionalJump needs 27 operand bits with 6-bit register fields, but only 25 lie below the opcode"},
      {insn::StoreMultipleRegister{r<RV>(0), r<FW>(0), imm<ImmediateValue3>(0), imm<ImmediateValue12>(1)},
       "StoreMultipleRegister needs 27 operand bits with 6-bit register fields, but only 25 lie below the opcode"},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes;
    const Result<void> refused = encode_instruction_word(c.instruction, bytes);
    ASSERT_FALSE(refused) << debug_string(c.instruction);
    EXPECT_EQ(refused.error().message(), c.error);
    // The refusal comes before anything is appended, so the caller's buffer holds no partial word.
    EXPECT_TRUE(bytes.empty());
  }
}

// Decoding does not refuse the long layouts; it completes them with zeros. In LoadSfr the last
// register keeps one bit of six, so 111111 becomes 100000 = 32. A signed field that loses one bit
// reads as -2, one that loses two reads as -4, and the 9-bit SFR index becomes 111111110 = 510.
TEST(InstructionWordOnVeltrina, DecodingReadsTheBitsPastTheWordAsZero) {
  ASSERT_EQ(register_index_width(), 6u);
  struct Case {
    InstructionKind kind;
    BaseInstruction instruction;
  };
  // Every operand bit of the word set.
  const Case cases[] = {
      {InstructionKind::LoadSfr, load_sfr(63, 63, 63, 63, 32)},
      {InstructionKind::MovRegister, insn::MovRegister{r<std::int32_t>(63), imm<ImmediateValue20>(-2)}},
      {InstructionKind::LoadSfrFromInstructionMemory,
       insn::LoadSfrFromInstructionMemory{r<std::int32_t>(63), imm<UnsignedImmediateValue11>(2047), z(510)}},
      {InstructionKind::LoadRegister,
       insn::LoadRegister{r<RV>(63), r<std::int32_t>(63), imm<UnsignedImmediateValue1>(1),
                          imm<UnsignedImmediateValue2>(3), imm<ImmediateValue12>(-4)}},
      {InstructionKind::LoadMultipleRegister,
       insn::LoadMultipleRegister{r<RV>(63), r<FW>(63), imm<ImmediateValue15>(-4)}},
  };
  for (const Case& c : cases) {
    // The mask 0x01FFFFFF covers the 25 operand bits and leaves the opcode untouched.
    const std::uint32_t word = opcode_bits(c.kind) | 0x01FFFFFF;
    const Result<BaseInstruction> decoded = decode_bytes(le_bytes(word));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.instruction) << debug_string(*decoded);
    // What a word gives always encodes, back to the same word.
    EXPECT_EQ(encode_word(*decoded, 6), word);
  }
}

// ---- Records ----

std::vector<std::uint8_t> word_then(std::uint32_t word, std::size_t payload_bytes, std::uint8_t fill = 0xA5) {
  // Builds a record as a word followed by payload_bytes equal bytes. The default fill is not zero,
  // so a payload that was dropped or cleared on the way shows up when the bytes are compared.
  std::vector<std::uint8_t> bytes = le_bytes(word);
  bytes.resize(bytes.size() + payload_bytes, fill);
  return bytes;
}

// The count occupies the lowest 16 bits, below a 9-bit SFR index that stays 0. The two fields make
// 25 bits without any register field, so this word is the same for every register width.
std::uint32_t buffer_word(std::uint16_t count) { return opcode_bits(InstructionKind::DebugRegisterMapBuffer) | count; }

// The count in the instruction word decides how much follows: a count of 2 means 2 * 4 payload
// bytes, 12 with the word itself. The cursor must end exactly there, because the next record would
// start at that position.
TEST(InstructionRecord, ReadsTheWordListOfARegisterMapBuffer) {
  std::vector<std::uint8_t> bytes = le_bytes(buffer_word(2));
  // Two little-endian words, 1 and 0xFFFFFFFF. The first would read as 0x01000000 if the byte
  // order were reversed.
  for (std::uint8_t b : {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}) bytes.push_back(b);
  ByteCursor cursor(bytes);
  Result<InstructionWithPayload> record = read_instruction_with_payload(cursor);
  ASSERT_TRUE(record) << record.error().message();
  ASSERT_NE(record->payload(), nullptr);
  EXPECT_EQ(record->payload()->get_if<RegisterMapWords>()->words, (std::vector<std::uint32_t>{1, 0xFFFFFFFF}));
  EXPECT_EQ(record->binary_size(), 12u);
  EXPECT_EQ(cursor.position(), 12u);

  std::vector<std::uint8_t> encoded;
  ASSERT_TRUE(encode_instruction(*record, encoded));
  EXPECT_EQ(encoded, bytes);

  // Seven of the eight payload bytes are left. The record is refused as a whole and not returned
  // with a shorter list.
  bytes.pop_back();
  EXPECT_EQ(decode_instruction_at(bytes).error().message(), "failed to fill whole buffer");

  // A count of 0 still yields a payload, an empty list, which differs from a record without one;
  // the size is then that of the word alone.
  Result<InstructionWithPayload> empty = decode_instruction_at(le_bytes(buffer_word(0)));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->payload()->get_if<RegisterMapWords>()->words.empty());
  EXPECT_EQ(empty->binary_size(), 4u);
}

// These payloads have a fixed size that follows from the instruction kind and not from a count: 4
// + 112 = 116 bytes and 4 + 880 = 884 bytes. The records also have to pass check_payload() as
// decoded, and encode to the bytes they came from.
TEST(InstructionRecord, ReadsRegisterMapImagesWhole) {
  struct Case {
    InstructionKind kind;
    std::size_t image_bytes;
    std::size_t payload_number;
  };
  for (const Case& c :
       {Case{InstructionKind::DebugTensorDMARegisterMap, 112, 11}, Case{InstructionKind::DebugRegisterMap, 880, 12}}) {
    const std::vector<std::uint8_t> bytes = word_then(opcode_bits(c.kind), c.image_bytes);
    Result<InstructionWithPayload> record = decode_instruction_at(bytes);
    ASSERT_TRUE(record) << record.error().message();
    EXPECT_EQ(record->payload_number(), c.payload_number);
    EXPECT_EQ(record->binary_size(), 4 + c.image_bytes);
    EXPECT_TRUE(record->check_payload());
    std::vector<std::uint8_t> encoded;
    ASSERT_TRUE(encode_instruction(*record, encoded));
    EXPECT_EQ(encoded, bytes);

    // One byte less than the image needs is enough to refuse the record.
    const std::vector<std::uint8_t> short_bytes = word_then(opcode_bits(c.kind), c.image_bytes - 1);
    EXPECT_FALSE(decode_instruction_at(short_bytes)) << c.image_bytes;
  }
}

// A macro's tensor configuration is not part of the byte form. Decoding succeeds but gives a
// record that fails check_payload() until somebody supplies a configuration, so whoever reads
// macros from bytes has to attach it separately.
TEST(InstructionRecord, MacroWordCarriesNoConfiguration) {
  Result<InstructionWithPayload> record = decode_instruction_at(le_bytes(opcode_bits(InstructionKind::Macro)));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->payload(), nullptr);
  EXPECT_EQ(record->payload_number(), InstructionWithPayload::NO_PAYLOAD);
  EXPECT_EQ(record->binary_size(), 4u);
  EXPECT_EQ(record->check_payload().error().message(), "macro instruction should have a tensor config");

  // The other direction loses the configuration: a complete macro record encodes to its 4-byte
  // word, and binary_size() agrees with that.
  const InstructionWithPayload with_config(insn::Macro{}, FetchOnly{});
  std::vector<std::uint8_t> encoded;
  ASSERT_TRUE(encode_instruction(with_config, encoded));
  EXPECT_EQ(encoded, le_bytes(opcode_bits(InstructionKind::Macro)));
  EXPECT_EQ(with_config.binary_size(), 4u);
}

// Neither encode_instruction() nor binary_size() checks that payload and instruction belong
// together. A register map image behind a Nop is written out in full, 4 + 880 bytes, so a caller
// who cares about the pairing must call check_payload() first.
TEST(InstructionRecord, EncodingFollowsThePayloadNotThePairing) {
  const InstructionWithPayload record(insn::Nop{}, RegisterMapImage{RegisterMap::clear()});
  std::vector<std::uint8_t> encoded;
  ASSERT_TRUE(encode_instruction(record, encoded));
  EXPECT_EQ(encoded.size(), 884u);
  EXPECT_EQ(record.binary_size(), 884u);
}

// Three groups of instructions follow different rules. A macro needs a tensor configuration and
// has separate messages for a missing and a wrong one. The two register map instructions each
// accept one payload type and use a single message for both faults. Other instructions accept no
// payload, and DebugRegisterMapBuffer counts among them, even with its word list.
TEST(InstructionRecord, ChecksThatThePayloadFitsTheInstruction) {
  struct Case {
    InstructionWithPayload record;
    std::string error;  // empty: accepted
  };
  const TensorDmaRegisters dma{};
  const RegisterMapImage image{RegisterMap::clear()};
  const Case cases[] = {
      {InstructionWithPayload(insn::Macro{}, FetchOnly{}), ""},
      {InstructionWithPayload(insn::Macro{}, Reserved19{}), ""},
      {InstructionWithPayload(insn::Macro{}, dma), "macro instruction has a wrong tensor config type"},
      {InstructionWithPayload(insn::Macro{}, image), "macro instruction has a wrong tensor config type"},
      {InstructionWithPayload(insn::Macro{}, RegisterMapWords{}), "macro instruction has a wrong tensor config type"},
      {InstructionWithPayload(insn::DebugTensorDMARegisterMap{}, dma), ""},
      {InstructionWithPayload(insn::DebugTensorDMARegisterMap{}), "invalid tensor instruction config"},
      {InstructionWithPayload(insn::DebugTensorDMARegisterMap{}, image), "invalid tensor instruction config"},
      {InstructionWithPayload(insn::DebugRegisterMap{}, image), ""},
      {InstructionWithPayload(insn::DebugRegisterMap{}, dma), "invalid tensor instruction config"},
      {InstructionWithPayload(insn::Exit{}), ""},
      {InstructionWithPayload(insn::Exit{}, FetchOnly{}), "Non-tensor instruction cannot have tensor configs"},
      {InstructionWithPayload(insn::DebugRegisterMapBuffer{z(0), imm<UnsignedImmediateValue16>(0)}, RegisterMapWords{}),
       "Non-tensor instruction cannot have tensor configs"},
  };
  for (const Case& c : cases) {
    // An accepted record has no error to ask for a message, so success is turned into the empty
    // string that the table uses.
    const Result<void> checked = c.record.check_payload();
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.error)
        << c.record.instruction().name() << " with payload " << c.record.payload_number();
  }
}

// A bare instruction can become a record when it needs no payload. A macro and a register map
// instruction are refused, because the result would fail check_payload(). SetSfrFromRegister
// converts under this configuration, but the architecture can forbid it, as the last test shows.
TEST(InstructionRecord, DerivesPlainRecordsFromBareInstructions) {
  Result<InstructionWithPayload> exit = InstructionWithPayload::try_from(insn::Exit{});
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, InstructionWithPayload(insn::Exit{}));
  EXPECT_EQ(InstructionWithPayload::try_from(insn::Macro{}).error().message(),
            "macro instructions cannot be derived from BaseInstruction");
  EXPECT_EQ(InstructionWithPayload::try_from(insn::DebugRegisterMap{}).error().message(),
            "invalid tensor instruction config");
  EXPECT_TRUE(InstructionWithPayload::try_from(insn::SetSfrFromRegister{r<std::uint32_t>(7), z(100)}));
}

// Equality compares what the payloads hold and not where they lie: the copy equals the original
// although the two payload pointers differ. Sharing one payload would make the later assignment to
// the copy dangerous for the original, whose words are therefore read again afterwards.
TEST(InstructionRecord, CopiesOwnTheirPayload) {
  InstructionWithPayload original(insn::DebugRegisterMapBuffer{z(3), imm<UnsignedImmediateValue16>(2)},
                                  RegisterMapWords{{1, 2}});
  InstructionWithPayload copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_NE(copy.payload(), original.payload());
  copy = InstructionWithPayload(insn::Exit{});
  EXPECT_NE(copy, original);
  EXPECT_EQ(original.payload()->get_if<RegisterMapWords>()->words, (std::vector<std::uint32_t>{1, 2}));
  // Records with the same instruction still differ when their payload types differ, or when one of
  // them has no payload.
  EXPECT_NE(InstructionWithPayload(insn::Macro{}, FetchOnly{}), InstructionWithPayload(insn::Macro{}, Reserved18{}));
  EXPECT_NE(InstructionWithPayload(insn::Macro{}, FetchOnly{}), InstructionWithPayload(insn::Macro{}));
}

// The immediate -5 is odd, and its lowest bit falls past the word with 6-bit registers, so the
// record has no byte form and no size. binary_size() has no result type for errors and raises a
// FatalError, while encode_instruction() reports the same condition as an ordinary failure and
// leaves the buffer empty.
TEST(InstructionRecordOnVeltrina, SizeOfARecordThatDoesNotEncodeIsFatal) {
  ASSERT_EQ(global_config().num_registers, 64u);
  const InstructionWithPayload record(insn::MovRegister{r<std::int32_t>(1), imm<ImmediateValue20>(-5)});
  try {
    record.binary_size();
    // Without this line the test would pass silently if binary_size() returned a number.
    FAIL() << "no fatal error";
  } catch (const FatalError& error) {
    EXPECT_EQ(error.message(), "failed to get binary size of itor, r1(i32), -5");
  }
  std::vector<std::uint8_t> bytes;
  EXPECT_FALSE(encode_instruction(record, bytes));
  EXPECT_TRUE(bytes.empty());
}

// The architecture comes from the process-wide configuration, so this case
// runs in a child that loads a configuration of its own. A process that has
// loaded its configuration already cannot change it (ctest runs each case in
// a fresh process).
TEST(InstructionRecord, SetSfrFromRegisterIsUntranspilableOnId1000) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("npu-id1000-" + std::to_string(getpid()) + ".yaml");
  // The temporary stream closes the file at the end of the statement, so its content is complete
  // when the child opens it.
  std::ofstream(path) << "architecture_id: 1000\n";
  // An exit code of its own lets the parent tell a child that could not load the new
  // configuration, which leads to a skip, from one in which a check failed.
  constexpr int NOT_FRESH = 77;
  const testing::ChildResult child = testing::run_isolated(
      [] {
        // This has to come first in the child. If the parent had already loaded its configuration,
        // the child would see that one, and the checks below would test the wrong architecture.
        if (global_config().architecture_id != 1000) std::exit(NOT_FRESH);
        const BaseInstruction instruction = insn::SetSfrFromRegister{r<std::uint32_t>(7), z(100)};
        Result<InstructionWithPayload> record = InstructionWithPayload::try_from(instruction);
        if (record) fatal("converted");
        const UntranspilableError* error = record.error().find<UntranspilableError>();
        // The error carries the refused instruction itself, so a caller can act on it without
        // reading the text.
        if (error == nullptr || error->base_instruction != instruction) fatal("no UntranspilableError");
        // The parent compares the child's whole output with this message, so nothing else may be
        // printed when the checks succeed.
        std::printf("%s", record.error().message().c_str());
        // Exit shows that the refusal concerns this one instruction and not conversion in general
        // on that architecture.
        if (!InstructionWithPayload::try_from(insn::Exit{})) fatal("Exit refused");
      },
      {{"NPU_GLOBAL_CONFIG_PATH", path.string()}, {"ZEK_CONFIG_PATH", std::nullopt}});
  std::filesystem::remove(path);
  // The skip has to come before the expectations, which would otherwise report the special exit
  // code as a failure.
  if (child.exit_code == NOT_FRESH) GTEST_SKIP() << "the configuration was loaded before the child started";
  EXPECT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output,
            "UntranspilableError: SetSfrFromRegister { source: RegisterIndex(7), destination: SfrIndex(100) }");
}

}  // namespace
}  // namespace npu
