// The display and debug forms of instructions and instruction records.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "isa/instructions/instruction.hpp"
#include "isa/instructions/instruction_codec.hpp"
#include "isa/sfr/tensor_config.hpp"
#include "support/operands.hpp"

namespace npu {
namespace {

using RV = RegisterValue;
using FW = ByteAddress<FetchWordAligned>;

using testing::imm;
using testing::r;
using testing::z;

// Pins the exact display text, which starts with the mnemonic rather than the variant name:
// MovRegister prints as "itor" and Macro as "tu.exec.t". Operands follow in field order, separated
// by a comma and a space.
TEST(InstructionText, DisplayFormIsMnemonicAndOperands) {
  struct Case {
    BaseInstruction instruction;
    std::string text;
  };
  // A register shows its number and the name of its value type, so r<std::int32_t>(3) becomes
  // "r3(i32)"; the qualified type names are part of the expected text. Special registers and
  // immediates print without a type. The values 65535 and -128 sit at the edge of their fields and
  // show that signs are kept.
  const Case cases[] = {
      {insn::MovRegister{r<std::int32_t>(3), imm<ImmediateValue20>(-5)}, "itor, r3(i32), -5"},
      {insn::SetSfrFromImmediateL{z(12), imm<UnsignedImmediateValue16>(65535)}, "itosfrl, z12, 65535"},
      {insn::ImmediateOperator{r<RV>(1), r<RV>(2), ImmediateOperatorIndex::ShiftLeft, imm<ImmediateValue11>(3)},
       "op.imm, r1(npu_isa::syntax::RegisterValue), r2(npu_isa::syntax::RegisterValue), ShiftLeft, 3"},
      {insn::WaitForCompletion{r<CompletionId>(4)}, "wait, r4(npu_isa::isa::CompletionId)"},
      {insn::Profile{ProfileTypeIndex::CycleCount, imm<UnsignedImmediateValue20>(7)}, "profile, CycleCount, 7"},
      {insn::LoadRegister{r<RV>(5), r<std::int32_t>(6), imm<UnsignedImmediateValue1>(1),
                          imm<UnsignedImmediateValue2>(2), imm<ImmediateValue12>(-8)},
       "stor, r5(npu_isa::syntax::RegisterValue), r6(i32), 1, 2, -8"},
      {insn::Exit{}, "exit"},
      {insn::Nop{}, "nop"},
      {insn::Macro{}, "tu.exec.t"},
      {insn::DebugRegisterMapBuffer{z(0), imm<UnsignedImmediateValue16>(880)}, "_buffer, z0, 880"},
      {insn::Relu{r<FW>(0), r<FW>(0), r<FW>(0), r<std::int8_t>(0), r<std::int8_t>(0)},
       "relu, r0(npu_isa::isa::ByteAddress<npu_isa::isa::FetchWordAligned>), "
       "r0(npu_isa::isa::ByteAddress<npu_isa::isa::FetchWordAligned>), "
       "r0(npu_isa::isa::ByteAddress<npu_isa::isa::FetchWordAligned>), r0(i8), r0(i8)"},
      {insn::ImmediateOperatorWithOption{r<RV>(1), r<RV>(1), ImmediateOperatorIndex::Add,
                                         imm<UnsignedImmediateValue3>(0), imm<ImmediateValue8>(-128)},
       "op.imm.option, r1(npu_isa::syntax::RegisterValue), r1(npu_isa::syntax::RegisterValue), Add, 0, -128"},
      {insn::ConditionalJumpRegisterA{r<RV>(1), r<RV>(2), r<RV>(3), JumpConditionIndex::GreaterOrEqualUnsigned},
       "jump.cond.a, r1(npu_isa::syntax::RegisterValue), r2(npu_isa::syntax::RegisterValue), "
       "r3(npu_isa::syntax::RegisterValue), GreaterOrEqualUnsigned"},
  };
  // Formatting goes through BaseInstruction, so each case also covers the dispatch from the stored
  // variant to its own fields.
  for (const Case& c : cases) EXPECT_EQ(fmt::format("{}", c.instruction), c.text);
}

// Unlike the display form, this one uses the variant and field names and wraps numbers in their
// type name, without the value type of a register. A variant without fields prints as its bare
// name, with no braces.
TEST(InstructionText, DebugFormNamesVariantAndFields) {
  struct Case {
    BaseInstruction instruction;
    std::string text;
  };
  const Case cases[] = {
      {insn::Nop{}, "Nop"},
      {insn::Macro{}, "Macro"},
      {insn::MovRegister{r<std::int32_t>(3), imm<ImmediateValue20>(-5)},
       "MovRegister { destination: RegisterIndex(3), value: ImmediateValue20(-5) }"},
      {insn::SetSfrFromRegister{r<std::uint32_t>(7), z(100)},
       "SetSfrFromRegister { source: RegisterIndex(7), destination: SfrIndex(100) }"},
      {insn::ConditionalJump{r<RV>(1), r<RV>(2), JumpConditionIndex::LessUnsigned, imm<ImmediateValue11>(-4)},
       "ConditionalJump { source1: RegisterIndex(1), source2: RegisterIndex(2), func: LessUnsigned, "
       "relative_address: ImmediateValue11(-4) }"},
      {insn::Profile{ProfileTypeIndex::LastStodBytes, imm<UnsignedImmediateValue20>(1048575)},
       "Profile { typ: LastStodBytes, uid: UnsignedImmediateValue20(1048575) }"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt::format("{}", debug(c.instruction)), c.text);
}

// The "#" flag breaks records over lines with four spaces per level and a comma after each entry.
// Wrapped numbers such as RegisterIndex open a level of their own, while an enumeration value
// stays on the line of its field.
TEST(InstructionText, PrettyDebugFormPutsOneFieldPerLine) {
  EXPECT_EQ(fmt::format("{:#}", debug(BaseInstruction(insn::ProfileFlush{}))), "ProfileFlush");
  EXPECT_EQ(fmt::format("{:#}", debug(BaseInstruction(insn::ConditionalJump{
                                    r<RV>(1), r<RV>(2), JumpConditionIndex::Less, imm<ImmediateValue11>(-4)}))),
            "ConditionalJump {\n"
            "    source1: RegisterIndex(\n"
            "        1,\n"
            "    ),\n"
            "    source2: RegisterIndex(\n"
            "        2,\n"
            "    ),\n"
            "    func: Less,\n"
            "    relative_address: ImmediateValue11(\n"
            "        -4,\n"
            "    ),\n"
            "}");
}

TEST(InstructionText, EnumerationDisplayHonoursWidthAndPrecision) {
  // "Less" has 4 characters, so a width of 8 puts 4 spaces before it.
  EXPECT_EQ(fmt::format("[{:>8}]", JumpConditionIndex::Less), "[    Less]");
  // Precision applies before width: the name is cut to "Round", then 7 stars fill it up to 12.
  EXPECT_EQ(fmt::format("[{:*<12.5}]", RegisterOperatorIndex::RoundingHalfSum), "[Round*******]");
  EXPECT_EQ(fmt::format("{}", ImmediateOperatorIndex::FloatSqrt), "FloatSqrt");
  EXPECT_EQ(fmt::format("{}", debug(ProfileTypeIndex::WaitTag)), "WaitTag");
}

// A record built without a payload must add nothing, not even a line break, after the instruction.
TEST(InstructionText, RecordWithoutPayloadPrintsAsItsInstruction) {
  const BaseInstruction instruction = insn::Jump{imm<ImmediateValue25>(-2)};
  EXPECT_EQ(fmt::format("{}", InstructionWithPayload(instruction)), "jump, -2");
}

TEST(InstructionText, RecordPayloadFollowsAtLevelTwo) {
  const InstructionWithPayload macro(insn::Macro{}, Reserved18{});
  EXPECT_EQ(fmt::format("{}", macro), "tu.exec.t");
  const InstructionWithPayload unspecified(insn::Macro{}, Unspecified{});
  EXPECT_EQ(fmt::format("{}", unspecified), "tu.exec.t\n    TODO");
  const InstructionWithPayload words(insn::DebugRegisterMapBuffer{z(4), imm<UnsignedImmediateValue16>(2)},
                                     RegisterMapWords{{7, 4294967295}});
  std::string expected = "_buffer, z4, 2";
  // print appends to the first line already in the string. Taking the expected text from
  // TensorConfig means this case checks that the record hands over the words at level 2, not how
  // the words themselves are laid out.
  TensorConfig(RegisterMapWords{{7, 4294967295}}).print(2, expected);
  EXPECT_EQ(fmt::format("{}", words), expected);
}

// Both forms of the error embed the debug form of the instruction, so the message names the
// variant and its fields instead of the mnemonic. The display form puts it after a colon, the
// debug form nests it as the base_instruction field.
TEST(InstructionText, UntranspilableErrorShowsTheInstruction) {
  const UntranspilableError error{insn::SetSfrFromRegister{r<std::uint32_t>(7), z(100)}};
  EXPECT_EQ(display_string(error),
            "UntranspilableError: SetSfrFromRegister { source: RegisterIndex(7), destination: SfrIndex(100) }");
  EXPECT_EQ(fmt::format("{}", debug(error)),
            "UntranspilableError { base_instruction: SetSfrFromRegister { source: RegisterIndex(7), destination: "
            "SfrIndex(100) } }");
}

}  // namespace
}  // namespace npu
