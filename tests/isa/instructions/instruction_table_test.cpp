// The instruction table is consistent: opcodes are distinct 7-bit patterns,
// every field fits its width, every variant survives encode then decode, and
// the field enumerations convert exactly their listed values.

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "isa/instructions/instruction.hpp"
#include "isa/instructions/instruction_codec.hpp"

namespace npu {
namespace {

// Checks the instruction table against itself and against the codec built on it. The first tests
// look up table entries by variant number, opcode text and opcode value, and compare operand sizes
// with a list kept here by hand. The middle ones convert raw bits to field enumerations. The last
// ones build a record of every variant through FieldMaker and make_record, or start from raw
// words, and run them through encoding and decoding. Two round-trip tests read the global
// configuration and assert different register counts, so they cannot both pass under one
// configuration.
constexpr InstructionKind kind_at(std::size_t number) { return static_cast<InstructionKind>(number); }

TEST(InstructionTable, OpcodesAreDistinctSevenBitPatterns) {
  std::set<std::string_view> opcodes;
  for (std::size_t number = 0; number < INSTRUCTION_COUNT; ++number) {
    const std::string_view opcode = instruction_info(kind_at(number)).opcode;
    // A wrong length ends the test here, because the checks below treat the text as a whole 7-bit
    // opcode.
    ASSERT_EQ(opcode.size(), 7u) << number;
    EXPECT_EQ(opcode.find_first_not_of("01"), std::string_view::npos) << opcode;
    EXPECT_TRUE(opcodes.insert(opcode).second) << "duplicate opcode " << opcode;
    // The lookup by text returns the variant number, not the binary value of the pattern:
    // "0010000" gives 48 for Mov, although the pattern reads as 16.
    EXPECT_EQ(opcode_from_bits(opcode), number) << opcode;
    EXPECT_EQ(kind_from_opcode(opcode_value(kind_at(number))), kind_at(number));
  }
  // The 78 patterns that are no opcode.
  std::set<unsigned> expected_unused = {0b0010001, 0b0010101, 0b1111111};
  // Both ends are inclusive. The ranges hold 2, 2, 2, 7, 2 and 60 patterns, which with the 3
  // single ones above make 78, leaving 128 - 78 = 50 opcodes in use. A new instruction has to take
  // its pattern out of this list.
  const std::pair<unsigned, unsigned> unused_ranges[] = {{0b0011000, 0b0011001}, {0b0011100, 0b0011101},
                                                         {0b0100010, 0b0100011}, {0b0110100, 0b0111010},
                                                         {0b0111100, 0b0111101}, {0b1000000, 0b1111011}};
  for (auto [first, last] : unused_ranges) {
    for (unsigned opcode = first; opcode <= last; ++opcode) expected_unused.insert(opcode);
  }
  std::set<unsigned> unused;
  // Walks the whole 7-bit space, so a pattern wrongly accepted shows up as well as one wrongly
  // rejected.
  for (unsigned opcode = 0; opcode < 128; ++opcode) {
    if (!kind_from_opcode(static_cast<std::uint8_t>(opcode))) unused.insert(opcode);
  }
  EXPECT_EQ(unused, expected_unused);
  EXPECT_EQ(unused.size(), 78u);
}

TEST(InstructionTable, MnemonicsAndNamesAreDistinct) {
  std::set<std::string_view> mnemonics;
  std::set<std::string_view> names;
  for (const InstructionInfo& info : INSTRUCTION_INFO) {
    EXPECT_TRUE(mnemonics.insert(info.mnemonic).second) << info.mnemonic;
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
  }
}

// Pins a few numbers, since the variant number is a position of its own and must not be used as an
// opcode. Mov is number 48 with opcode value 16. A default-constructed instruction is Nop.
TEST(InstructionTable, VariantNumbersDoNotFollowOpcodes) {
  EXPECT_EQ(static_cast<int>(InstructionKind::Mov), 48);
  EXPECT_EQ(instruction_info(InstructionKind::Mov).opcode, "0010000");
  EXPECT_EQ(static_cast<int>(InstructionKind::ProfileFlush), 49);
  EXPECT_EQ(instruction_info(InstructionKind::ProfileFlush).opcode, "0111110");
  EXPECT_EQ(BaseInstruction(insn::Macro{}).kind(), InstructionKind::Macro);
  EXPECT_EQ(BaseInstruction().kind(), InstructionKind::Nop);
}

TEST(OpcodeFromBits, FindsOnlyWholeOpcodes) {
  struct Case {
    std::string_view text;
    std::optional<std::uint8_t> number;
  };
  // Covers a first, an inner and a high opcode, two unused patterns of the right length, and texts
  // one digit short, one digit long and empty. Neither a prefix nor an extension of a valid opcode
  // may match.
  const Case cases[] = {
      {"0000000", 0},
      {"0010000", 48},
      {"1111110", 44},
      {"0010001", std::nullopt},
      {"1111111", std::nullopt},
      {"001000", std::nullopt},
      {"00100000", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(opcode_from_bits(c.text), c.number) << c.text;
}

// The field totals by shape, independent of the table's own field types.
TEST(InstructionTable, FieldTotalsMatchTheShapes) {
  // Operand bits with 5-bit and with 6-bit register fields. The difference is the number of
  // register fields: LoadSfr goes from 25 to 30 and has five, while Jump stays at 25 and has none.
  // SetSfrFromRegister has one register and a 9-bit SfrIndex, so 5 + 9 = 14 and 6 + 9 = 15.
  struct Case {
    std::uint64_t with_5;
    std::uint64_t with_6;
    std::vector<InstructionKind> kinds;
  };
  using K = InstructionKind;
  const Case cases[] = {
      {0, 0, {K::Nop, K::Exit, K::Macro, K::DebugTensorDMARegisterMap, K::DebugRegisterMap, K::ProfileFlush}},
      {5, 6, {K::WaitForCompletion, K::JumpRegisterR, K::JumpRegisterA, K::SetTimestampBaseId}},
      {10, 12, {K::SetDramBaseAddress, K::Mov}},
      {15, 18, {K::ParallelCopy, K::ParallelMemSet, K::CommitMemory, K::ReceiveMemory, K::LoadAccumulator}},
      {20, 24, {K::SendMemory}},
      {25,
       30,
       {K::LoadSfr, K::LoadRegisterFile, K::LoadTensorMemory, K::StoreTensorMemory, K::ParallelLoadMemory,
        K::ParallelStoreMemory, K::Relu, K::MoveTensorMemory}},
      {25, 26, {K::MovRegister, K::MovRegisterL, K::MovRegisterH, K::LoadProgramCounter}},
      {14, 15, {K::SetSfrFromRegister}},
      {25, 26, {K::LoadSfrFromInstructionMemory}},
      {25,
       27,
       {K::ImmediateOperator, K::ConditionalJump, K::ImmediateOperatorWithOption, K::LoadRegister, K::StoreRegister,
        K::LoadMultipleRegister, K::StoreMultipleRegister}},
      {22, 25, {K::RegisterOperator}},
      {19, 22, {K::ConditionalJumpRegisterR, K::ConditionalJumpRegisterA}},
      {25,
       25,
       {K::SetSfrFromImmediateL, K::SetSfrFromImmediateH, K::DebugRegisterMapBuffer, K::LoadSfrFromInstructionMemoryI,
        K::Jump, K::ExecuteTensorUnit, K::SetSramAddressMode, K::Profile}},
  };
  std::set<InstructionKind> seen;
  for (const Case& c : cases) {
    for (InstructionKind kind : c.kinds) {
      // Together with the size check after the loops, this makes the list cover each variant
      // exactly once, so an instruction added to the table but not here fails the test.
      EXPECT_TRUE(seen.insert(kind).second);
      EXPECT_EQ(field_shape(kind).total_bits(5), c.with_5) << instruction_info(kind).name;
      EXPECT_EQ(field_shape(kind).total_bits(6), c.with_6) << instruction_info(kind).name;
    }
  }
  EXPECT_EQ(seen.size(), INSTRUCTION_COUNT);
}

// Compares each listed value with 2 to the power of the field width; a value that reaches it would
// spill into the neighbouring field when encoded.
template <class E>
void expect_values_fit_width() {
  for (const auto& entry : FieldEnum<E>::ENTRIES) {
    EXPECT_LT(static_cast<unsigned>(entry.value), 1u << FieldEnum<E>::WIDTH) << entry.name;
  }
}

TEST(FieldEnums, ValuesFitTheirFieldWidth) {
  expect_values_fit_width<ImmediateOperatorIndex>();
  expect_values_fit_width<RegisterOperatorIndex>();
  expect_values_fit_width<JumpConditionIndex>();
  expect_values_fit_width<ProfileTypeIndex>();
  EXPECT_EQ(FieldEnum<ImmediateOperatorIndex>::ENTRIES.size(), 11u);
  EXPECT_EQ(FieldEnum<RegisterOperatorIndex>::ENTRIES.size(), 14u);
  EXPECT_EQ(FieldEnum<JumpConditionIndex>::ENTRIES.size(), 8u);
  EXPECT_EQ(FieldEnum<ProfileTypeIndex>::ENTRIES.size(), 31u);
}

// Folds success and failure into one string, so a single comparison shows whether the bits
// converted and which name or message came out.
template <class E>
std::string conversion_text(std::uint8_t bits) {
  Result<E> value = enum_try_from<E>(bits);
  return value ? std::string(enum_name(*value)) : value.error().message();
}

TEST(FieldEnums, ConvertOnlyListedValues) {
  EXPECT_EQ(conversion_text<ProfileTypeIndex>(30), "LastStodBytes");
  EXPECT_EQ(conversion_text<ProfileTypeIndex>(31), "invalid value for ProfileTypeIndex: 0b00011111");
  EXPECT_EQ(conversion_text<ImmediateOperatorIndex>(7), "CountLeadingZero");
  // These are gaps inside the 4-bit range: the 11 listed values are 0 to 7 and 11 to 13. A plain
  // upper-bound check in the conversion would let 8, 9 and 10 through.
  for (std::uint8_t bits : {8, 9, 10, 14, 15}) {
    EXPECT_EQ(conversion_text<ImmediateOperatorIndex>(bits),
              fmt::format("invalid value for ImmediateOperatorIndex: 0b{:08b}", bits));
  }
  EXPECT_EQ(conversion_text<ImmediateOperatorIndex>(11), "FixedpointToFloat");
  EXPECT_EQ(conversion_text<RegisterOperatorIndex>(7), "invalid value for RegisterOperatorIndex: 0b00000111");
  EXPECT_EQ(conversion_text<RegisterOperatorIndex>(14), "FloatDiv");
  EXPECT_EQ(conversion_text<RegisterOperatorIndex>(15), "invalid value for RegisterOperatorIndex: 0b00001111");
  EXPECT_EQ(conversion_text<JumpConditionIndex>(7), "GreaterOrEqualUnsigned");
  EXPECT_EQ(conversion_text<JumpConditionIndex>(8), "invalid value for JumpConditionIndex: 0b00001000");
  // The whole byte counts. Keeping only the low three bits of 255 would give 7, which is a listed
  // value.
  EXPECT_EQ(conversion_text<JumpConditionIndex>(255), "invalid value for JumpConditionIndex: 0b11111111");
}

// A field value by policy: the lowest value, the highest, or one in between
// whose bits alternate, so that a field shifted into its neighbour shows.
enum class Pick { Low, High, Middle };

// Left undefined on purpose of the compile: a field type without a specialization below stops the
// build instead of going untested.
template <class T>
struct FieldMaker;

template <class K>
struct FieldMaker<RegisterIndex<K>> {
  static RegisterIndex<K> make(Pick pick, std::uint32_t register_width) {
    // With 5 bits top is 31 and the middle value is 0x55 & 31 = 21 (10101); with 6 bits top is 63
    // and the middle value is again 21 (010101).
    const auto top = static_cast<std::uint8_t>((1u << register_width) - 1);
    const auto value = pick == Pick::Low ? 0 : pick == Pick::High ? top : (0x55 & top);
    return RegisterIndex<K>::from_raw(static_cast<std::uint8_t>(value));
  }
};

template <>
struct FieldMaker<SfrIndex> {
  static SfrIndex make(Pick pick, std::uint32_t) {
    // The index has 9 bits, so the highest value is 511 and the alternating one 0x155 = 341. The
    // register width plays no part. from_raw can refuse a value, hence the dereference.
    return *SfrIndex::from_raw(pick == Pick::Low ? 0 : pick == Pick::High ? 511 : 0x155);
  }
};

template <std::uint32_t N>
struct FieldMaker<ImmediateValue<N>> {
  static ImmediateValue<N> make(Pick pick, std::uint32_t) {
    using V = ImmediateValue<N>;
    // Masking with MAX keeps the middle value positive and in range: a MAX of 127 gives 0x55 = 85.
    const auto value = static_cast<typename V::Storage>(pick == Pick::Low    ? V::MIN
                                                        : pick == Pick::High ? V::MAX
                                                                             : (0x15555555 & V::MAX));
    // from_raw returns the value itself when ACCEPTS_ALL holds and a wrapper to dereference
    // otherwise. The choice has to be made with if constexpr, so that the branch that does not fit
    // the type is never instantiated.
    if constexpr (V::ACCEPTS_ALL) {
      return V::from_raw(value);
    } else {
      return *V::from_raw(value);
    }
  }
};

template <std::uint32_t N>
struct FieldMaker<UnsignedImmediateValue<N>> {
  static UnsignedImmediateValue<N> make(Pick pick, std::uint32_t) {
    using V = UnsignedImmediateValue<N>;
    // A 16-bit field gets 0x5555 = 21845 in the middle. For a 1-bit field the mask leaves 1, so
    // Middle and High coincide there.
    const auto value = static_cast<typename V::Storage>(pick == Pick::Low    ? 0
                                                        : pick == Pick::High ? V::MAX
                                                                             : (0x15555555u & V::MAX));
    if constexpr (V::ACCEPTS_ALL) {
      return V::from_raw(value);
    } else {
      return *V::from_raw(value);
    }
  }
};

template <FieldEnumType E>
struct FieldMaker<E> {
  static E make(Pick pick, std::uint32_t) {
    const auto& entries = FieldEnum<E>::ENTRIES;
    // Picks by position in ENTRIES rather than by bit pattern, so gaps in the numbering never
    // produce an unlisted value. Middle needs at least two entries.
    return pick == Pick::Low ? entries.front().value : pick == Pick::High ? entries.back().value : entries[1].value;
  }
};

// The unnamed TypeList argument only lets the compiler deduce the field types; the values are made
// in that order, which must match the member order of Record. An empty list yields Record{} and
// leaves both other parameters unused.
template <class Record, class... Field>
BaseInstruction make_record([[maybe_unused]] Pick pick, [[maybe_unused]] std::uint32_t register_width,
                            detail::TypeList<Field...>) {
  return Record{FieldMaker<Field>::make(pick, register_width)...};
}

// Including the definition list with this macro expands to one make_record call per instruction,
// so a new entry joins the round-trip tests without an edit here.
std::vector<BaseInstruction> every_variant(Pick pick, std::uint32_t register_width) {
  return {
#define NPU_INSTRUCTION(name, opcode, mnemonic, fields) \
  make_record<insn::name>(pick, register_width, RecordFields<insn::name>::Types{}),
#include "isa/instructions/instructions.def"
#undef NPU_INSTRUCTION
  };
}

TEST(InstructionTable, EveryVariantSurvivesEncodeAndDecode) {
  // The encode and decode calls below take no width, so the configuration has to agree with the 5
  // passed to every_variant.
  ASSERT_EQ(global_config().num_registers, 32u);
  for (Pick pick : {Pick::Low, Pick::High, Pick::Middle}) {
    const std::vector<BaseInstruction> instructions = every_variant(pick, 5);
    ASSERT_EQ(instructions.size(), INSTRUCTION_COUNT);
    for (const BaseInstruction& instruction : instructions) {
      std::vector<std::uint8_t> bytes;
      ASSERT_TRUE(encode_instruction_word(instruction, bytes)) << debug_string(instruction);
      ASSERT_EQ(bytes.size(), 4u);
      // The word is stored with its lowest byte first, so the last byte holds the 7 opcode bits
      // above the top operand bit, which the shift drops. For Mov the byte is 0x20 or 0x21, and
      // either gives 16.
      EXPECT_EQ(bytes[3] >> 1, opcode_value(instruction.kind()));
      ByteCursor cursor(bytes);
      Result<BaseInstruction> decoded = decode_instruction(cursor);
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(*decoded, instruction) << debug_string(instruction) << " came back as " << debug_string(*decoded);
      // Decoding consumes exactly one word, also for Macro, whose payload is not part of this
      // step.
      EXPECT_EQ(cursor.position(), 4u);
    }
  }
}

// Decoding a word and encoding the result gives the word back, less the bits
// below the last field: no word decodes to an instruction that the encoder
// would refuse or lay out differently, also where the fields run past the
// word (64 and 128 registers).
TEST(InstructionTable, DecodedWordsEncodeBackToThemselves) {
  for (std::uint32_t register_width : {5u, 6u, 7u}) {
    for (std::size_t number = 0; number < INSTRUCTION_COUNT; ++number) {
      const InstructionKind kind = kind_at(number);
      const std::uint64_t total = field_shape(kind).total_bits(register_width);
      // Low bits that no field covers. Mov at width 5 uses 10 of 25 bits, so 15 are ignored: the
      // word 0x21FFFFFF must come back as 0x21FF8000.
      const std::uint32_t ignored = total < 25 ? static_cast<std::uint32_t>(25 - total) : 0;
      // All ones, then two alternating patterns that complement each other, so each operand bit is
      // tried both set and clear.
      for (std::uint32_t operand : {0x1FFFFFFu, 0x1555555u, 0x0AAAAAAu}) {
        const std::uint32_t word = (std::uint32_t{opcode_value(kind)} << 25) | operand;
        const Result<BaseInstruction> decoded = decode_word(word, register_width);
        // All ones put 31 into the type field of Profile, which is not listed. At width 7 the
        // shapes with five registers need 25 + 10 = 35 bits and are refused for their size.
        if (!decoded) {
          // Only enumeration fields refuse bits, and only totals above 32 refuse a shape.
          EXPECT_EQ(decoded.error().message(),
                    total > 32 ? fmt::format("total bit count({}) exceeds 32.", total) : "TryFromError")
              << instruction_info(kind).name << " at width " << register_width;
          continue;
        }
        EXPECT_EQ(encode_word(*decoded, register_width), word >> ignored << ignored)
            << debug_string(*decoded) << " at width " << register_width;
      }
    }
  }
}

// With 64 registers a register field takes 6 bits. The shapes that fit keep
// their layout and round-trip with register 63; the longer ones run past the
// word, so they encode only while their bits past it are 0, and whatever
// encodes comes back unchanged.
TEST(InstructionTableOnVeltrina, WideRegisterFieldsRoundTripOrAreRefused) {
  ASSERT_EQ(global_config().num_registers, 64u);
  ASSERT_EQ(register_index_width(), 6u);
  for (Pick pick : {Pick::Low, Pick::High, Pick::Middle}) {
    int longer = 0;
    int refused = 0;
    for (const BaseInstruction& instruction : every_variant(pick, 6)) {
      const std::uint64_t total = field_shape(instruction.kind()).total_bits(6);
      if (total > 25) ++longer;
      std::vector<std::uint8_t> bytes;
      Result<void> encoded = encode_instruction_word(instruction, bytes);
      // MovRegister needs 26 bits here, one too many. Its highest value 524287 ends in a 1 that
      // would be lost, so it is refused; its lowest, -524288, ends in zeros and encodes.
      if (!encoded) {
        EXPECT_GT(total, 25u) << debug_string(instruction);
        EXPECT_EQ(encoded.error().message(),
                  fmt::format("{} needs {} operand bits with 6-bit register fields, but only 25 lie below the opcode",
                              instruction.name(), total));
        // A refusal must leave the output untouched, with no partial word in it.
        EXPECT_TRUE(bytes.empty());
        ++refused;
        continue;
      }
      ByteCursor cursor(bytes);
      Result<BaseInstruction> decoded = decode_instruction(cursor);
      ASSERT_TRUE(decoded) << decoded.error().message();
      EXPECT_EQ(*decoded, instruction) << debug_string(instruction) << " came back as " << debug_string(*decoded);
    }
    // From the shape list above: 8 variants of 30 bits, 5 of 26 and 7 of 27.
    EXPECT_EQ(longer, 20);
    // The lowest values leave the bits past the word 0 (they are 0 or a lone
    // sign bit); the highest and the alternating ones end in a 1 bit.
    EXPECT_EQ(refused, pick == Pick::Low ? 0 : 20) << static_cast<int>(pick);
  }
}

}  // namespace
}  // namespace npu
