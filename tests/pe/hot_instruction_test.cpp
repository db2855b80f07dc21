// Which records get a hot form, and what it holds: everything that would make
// the record's execution depend on more than its registers' words (a failed
// check, a register outside the file, saturation or rounding, the address
// limit) must leave it Generic.

#include "pe/hot_instruction.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "isa/instructions/instruction.hpp"
#include "pe/execute_test_support.hpp"
#include "support/program_builder.hpp"

namespace npu {
namespace {

using testing::imm;
using testing::r;
using testing::record_of;

using IOp = ImmediateOperatorIndex;

// The register count for the cases that are not about the file's size: the register numbers they
// name go no higher than 6. Two cases pass 4 instead, which puts registers 4 and 5 outside the
// file.
constexpr std::size_t REGISTERS = 32;

// Each case wraps one instruction in a record, asks hot_form for its form and compares the whole
// result. A form lists the operation, destination, first source, second source and immediate, and
// {} is the expected form of a record that must stay Generic. Distances count words while
// addresses count bytes: the conditional jump at 0x40 with distance -3 goes to 0x40 - 12 = 0x34,
// and the jump at 4 with distance -2 gives -4, kept as 0xFFFFFFFC. LoadProgramCounter works in
// words instead: 0x40 / 4 - 17 = -1, so 0xFFFFFFFF.
TEST(HotForm, FoldsOperandsImmediatesAndTargetsOrStaysGeneric) {
  const struct Case {
    const char* name;
    // Fields that do not affect the result must not reach the form: the add carries option 5, yet
    // its expected immediate is 0.
    BaseInstruction instruction;
    // The record's byte address. Besides resolving distances it decides the limit cases: after
    // 0xFFFF8 the next word is still 0xFFFFC, but after 0xFFFFC it would be 0x100000, so even a
    // Nop there has no hot form.
    std::uint64_t address;
    bool checks_pass;
    // Valid register numbers run from 0 to this count minus 1. The limit holds for every register
    // field, even one the operation ignores: the Zero condition does not use its second source,
    // yet register 5 in a file of 4 keeps that jump Generic.
    std::size_t registers;
    HotInstruction form;
  } cases[] = {
      {"an add of registers",
       insn::RegisterOperator{r(3), r(1), r(2), RegisterOperatorIndex::Add, imm<UnsignedImmediateValue3>(5)},
       0x40,
       true,
       REGISTERS,
       {HotOp::Add, 3, 1, 2, 0}},
      {"a register shift",
       insn::RegisterOperator{r(3), r(1), r(2), RegisterOperatorIndex::ShiftLeft, imm<UnsignedImmediateValue3>(0)},
       0x40,
       true,
       REGISTERS,
       {}},
      {"an immediate, sign-extended",
       insn::ImmediateOperator{r(4), r(5), IOp::Xor, imm<ImmediateValue11>(-2)},
       0x40,
       true,
       REGISTERS,
       {HotOp::XorImmediate, 4, 5, 0, 0xFFFFFFFE}},
      {"a left shift",
       insn::ImmediateOperator{r(4), r(5), IOp::ShiftLeft, imm<ImmediateValue11>(31)},
       0x40,
       true,
       REGISTERS,
       {HotOp::ShiftLeftImmediate, 4, 5, 0, 31}},
      {"a saturating left shift",
       insn::ImmediateOperatorWithOption{r(4), r(5), IOp::ShiftLeft, imm<UnsignedImmediateValue3>(1),
                                         imm<ImmediateValue8>(3)},
       0x40,
       true,
       REGISTERS,
       {}},
      {"a rounding right shift",
       insn::ImmediateOperatorWithOption{r(4), r(5), IOp::ShiftRightArithmetic, imm<UnsignedImmediateValue3>(1),
                                         imm<ImmediateValue8>(3)},
       0x40,
       true,
       REGISTERS,
       {}},
      {"a right shift whose option is not 1",
       insn::ImmediateOperatorWithOption{r(4), r(5), IOp::ShiftRightArithmetic, imm<UnsignedImmediateValue3>(3),
                                         imm<ImmediateValue8>(3)},
       0x40,
       true,
       REGISTERS,
       {HotOp::ShiftRightArithmeticImmediate, 4, 5, 0, 3}},
      {"a shift whose checks fail",
       insn::ImmediateOperator{r(4), r(5), IOp::ShiftLeft, imm<ImmediateValue11>(40)},
       0x40,
       false,
       REGISTERS,
       {}},
      {"a float operation",
       insn::ImmediateOperator{r(4), r(5), IOp::FloatSqrt, imm<ImmediateValue11>(0)},
       0x40,
       true,
       REGISTERS,
       {}},
      {"the high half",
       insn::MovRegisterH{r<std::int32_t>(6), imm<ImmediateValue20>(-1)},
       0x40,
       true,
       REGISTERS,
       {HotOp::MoveHighHalf, 6, 0, 0, 0xFFFF0000}},
      {"the pc's word index plus the distance",
       insn::LoadProgramCounter{r(6), imm<ImmediateValue20>(-17)},
       0x40,
       true,
       REGISTERS,
       {HotOp::MoveImmediate, 6, 0, 0, 0xFFFFFFFF}},
      {"a jump before address 0 keeps the low 32 bits",
       insn::Jump{imm<ImmediateValue25>(-2)},
       4,
       true,
       REGISTERS,
       {HotOp::Jump, 0, 0, 0, 0xFFFFFFFC}},
      {"a conditional jump",
       insn::ConditionalJump{r(1), r(2), JumpConditionIndex::LessUnsigned, imm<ImmediateValue11>(-3)},
       0x40,
       true,
       REGISTERS,
       {HotOp::JumpIfLessUnsigned, 0, 1, 2, 0x34}},
      {"a destination beyond the file",
       insn::MovRegister{r<std::int32_t>(4), imm<ImmediateValue20>(1)},
       0x40,
       true,
       4,
       {}},
      {"an unused second source beyond the file",
       insn::ConditionalJump{r(1), r(5), JumpConditionIndex::Zero, imm<ImmediateValue11>(1)},
       0x40,
       true,
       4,
       {}},
      {"the last word below the address limit", insn::Nop{}, 0xFFFFC, true, REGISTERS, {}},
      {"the word before it", insn::Nop{}, 0xFFFF8, true, REGISTERS, {HotOp::Nop}},
      {"an exit", insn::Exit{}, 0x40, true, REGISTERS, {HotOp::Exit}},
      {"a setting", insn::SetSramAddressMode{imm<ImmediateValue25>(1)}, 0x40, true, REGISTERS, {}},
  };
  for (const Case& c : cases) {
    const HotInstruction form = hot_form(record_of(c.instruction), c.address, c.checks_pass, c.registers);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
    EXPECT_EQ(form, c.form) << c.name << ": op " << static_cast<int>(form.op) << ", immediate " << form.immediate;
  }
}

}  // namespace
}  // namespace npu
