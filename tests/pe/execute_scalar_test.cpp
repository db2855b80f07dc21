// Moves and the scalar ALU: immediate and register operators, their options,
// the shift range rules, and the fixed-point and fp32 units behind them.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>

#include "isa/instructions/instruction.hpp"
#include "pe/execute_test_support.hpp"
#include "support/fatal_message.hpp"
#include "util/utils_error.hpp"

namespace npu {
namespace {

using testing::fatal_message;
using testing::imm;
using testing::r;
using testing::TestPe;
using testing::TestTask;

// Gives the raw fp32 pattern, so the tables below compare results bit for bit; -1.5f becomes
// 0xBFC00000.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Each case seeds r3, the destination, with a pattern that makes kept and overwritten bits
// distinguishable, then compares the whole register. The seed 0xFFFFFFFF in the plain itor case,
// for instance, shows that the upper bits are cleared and not merely left alone.
TEST(ExecuteMoves, WriteImmediatesHalvesAndRegisters) {
  struct Case {
    const char* name;
    std::uint32_t before;
    BaseInstruction instruction;
    std::uint32_t after;
  };
  // The half moves use just the low 16 bits of the 20-bit immediate. For itorl, 0x56789 gives
  // 0x6789 under the kept 0xAAAA; for itorh, 0x12345 shifted left by 16 is 0x123450000, of which
  // 32 bits keep 0x23450000.
  const Case cases[] = {
      {"itor sign-extends", 0x12345678, insn::MovRegister{r<std::int32_t>(3), imm<ImmediateValue20>(-1)}, 0xFFFFFFFF},
      {"itor", 0xFFFFFFFF, insn::MovRegister{r<std::int32_t>(3), imm<ImmediateValue20>(0x7FFFF)}, 0x0007FFFF},
      {"itorl keeps the high half", 0x12340000, insn::MovRegisterL{r<std::int32_t>(3), imm<ImmediateValue20>(-1)},
       0x1234FFFF},
      {"itorl drops the value's high bits", 0xAAAAAAAA,
       insn::MovRegisterL{r<std::int32_t>(3), imm<ImmediateValue20>(0x56789)}, 0xAAAA6789},
      {"itorh keeps the low half", 0x00005678, insn::MovRegisterH{r<std::int32_t>(3), imm<ImmediateValue20>(-1)},
       0xFFFF5678},
      {"itorh shifts out bits above 15", 0x00000000,
       insn::MovRegisterH{r<std::int32_t>(3), imm<ImmediateValue20>(0x12345)}, 0x23450000},
      {"rtor", 0, insn::Mov{r<std::int32_t>(3), r<std::int32_t>(7)}, 0xCAFEF00D},
  };
  // A new PE and task per case keep one move's result from leaking into the next. r7 is set for
  // all cases, though just the register-to-register move reads it.
  for (const Case& c : cases) {
    TestPe pe;
    TestTask task(pe);
    task.set_reg(3, c.before);
    task.set_reg(7, 0xCAFEF00D);
    // Comparing with next_instruction() also checks that a move never asks for a jump, which a
    // plain success check would miss.
    ASSERT_EQ(task.run(c.instruction), ExecutionResult::next_instruction()) << c.name;
    EXPECT_EQ(task.reg(3), c.after) << c.name;
  }
}

// Each half move must leave the other half alone for this pair to work: 0x12345 first leaves
// 0x2345 in the high half, then 0x6789 fills the low half.
TEST(ExecuteMoves, HighThenLowHalfBuildsAWord) {
  TestPe pe;
  TestTask task(pe);
  ASSERT_TRUE(task.run(insn::MovRegisterH{r<std::int32_t>(1), imm<ImmediateValue20>(0x12345)}));
  ASSERT_TRUE(task.run(insn::MovRegisterL{r<std::int32_t>(1), imm<ImmediateValue20>(0x6789)}));
  EXPECT_EQ(task.reg(1), 0x23456789u);
}

// Shared by the immediate and the register tables. Each test wraps it in its own Case because the
// two instruction forms name their operators with different enums.
struct AluCase {
  const char* name;
  std::uint32_t a;
  std::uint32_t b;  // the register operand, or the immediate sign-extended
  std::uint8_t option;
  std::uint32_t result;
};

// Covers the form that has no option field, so the option column is 0 throughout and is not passed
// on. The source is r2 and the destination r1.
TEST(ExecuteAlu, ImmediateOperatorsSignExtendTheirImmediate) {
  using F = ImmediateOperatorIndex;
  struct Case {
    F func;
    AluCase c;
  };
  // For the conversions, the immediate is the number of integer bits beside the sign. Width 30
  // leaves one fraction bit, so -3 means -3/2 = -1.5. Width 31 leaves none, so 2.5 becomes 3, and
  // at width 0 the value 1.0 would need 2^31, one above the maximum, and saturates. The arithmetic
  // shift floors: -5/2 = -2.5 gives -3. Count-leading-zero ignores its immediate, as the 5 beside
  // "clz of 1" shows, and the root of -1 is expected to be positive infinity, not a NaN.
  const Case cases[] = {
      {F::Add, {"add -1 to 0", 0, static_cast<std::uint32_t>(-1), 0, 0xFFFFFFFF}},
      {F::Add, {"add wraps", 0xFFFFFFFF, 1, 0, 0}},
      {F::And, {"and with -256", 0xF0F0F0F0, static_cast<std::uint32_t>(-256), 0, 0xF0F0F000}},
      {F::Or, {"or with -2", 1, static_cast<std::uint32_t>(-2), 0, 0xFFFFFFFF}},
      {F::Xor, {"xor with -1", 0x0000FFFF, static_cast<std::uint32_t>(-1), 0, 0xFFFF0000}},
      {F::ShiftLeft, {"shl 31 changes the sign", 1, 31, 0, 0x80000000}},
      {F::ShiftLeft, {"shl 0", 0xDEADBEEF, 0, 0, 0xDEADBEEF}},
      {F::ShiftRightLogical, {"shr fills zeros", 0x80000000, 31, 0, 1}},
      {F::ShiftRightArithmetic, {"sra fills the sign", 0x80000000, 31, 0, 0xFFFFFFFF}},
      {F::ShiftRightArithmetic,
       {"sra rounds down", static_cast<std::uint32_t>(-5), 1, 0, static_cast<std::uint32_t>(-3)}},
      {F::CountLeadingZero, {"clz of 0", 0, 0, 0, 32}},
      {F::CountLeadingZero, {"clz of 1", 1, 5, 0, 31}},
      {F::CountLeadingZero, {"clz of a negative", 0x80000000, 0, 0, 0}},
      {F::FixedpointToFloat, {"fixed -3 at width 30", static_cast<std::uint32_t>(-3), 30, 0, bits(-1.5f)}},
      {F::FloatToFixedpoint, {"2.5 at width 31 rounds away", bits(2.5f), 31, 0, 3}},
      {F::FloatToFixedpoint, {"1.0 at width 0 saturates", bits(1.0f), 0, 0, 0x7FFFFFFF}},
      {F::FloatSqrt, {"sqrt 2", bits(2.0f), 0, 0, 0x3FB504F3}},
      {F::FloatSqrt, {"sqrt -1", bits(-1.0f), 0, 0, 0x7F800000}},
  };
  for (const Case& c : cases) {
    TestPe pe;
    TestTask task(pe);
    task.set_reg(2, c.c.a);
    // The table stores the operand as unsigned bits. Without the cast back to signed, 0xFFFFFF00
    // would reach imm as 4294967040 instead of -256 and be rejected as not fitting.
    const auto value = static_cast<std::int32_t>(c.c.b);
    ASSERT_TRUE(task.run(insn::ImmediateOperator{r(1), r(2), c.func, imm<ImmediateValue11>(value)})) << c.c.name;
    EXPECT_EQ(task.reg(1), c.c.result) << c.c.name;
  }
}

// The option is compared as a whole number, not tested as a bit: 3 and 5 also have the lowest bit
// set, yet they must behave like 0 here.
TEST(ExecuteAlu, OptionOneAloneSelectsSaturationAndRounding) {
  using F = ImmediateOperatorIndex;
  struct Case {
    F func;
    AluCase c;
  };
  // 0x40000000 shifted left by 2 is 2^32, so saturation gives the maximum while the plain shift
  // leaves 0. 0xC0000000 is -2^30, and four times that lies below the minimum, hence 0x80000000.
  // With rounding, 5/2 = 2.5 becomes 3 instead of 2, and -2.5 becomes -3, which rules out rounding
  // half up. The add case gives 1 - 128 = -127, or 0xFFFFFF81.
  const Case cases[] = {
      {F::ShiftLeft, {"saturating shl", 0x40000000, 2, 1, 0x7FFFFFFF}},
      {F::ShiftLeft, {"saturating shl of a negative", 0xC0000000, 2, 1, 0x80000000}},
      {F::ShiftLeft, {"option 3 does not saturate", 0x40000000, 2, 3, 0}},
      {F::ShiftLeft, {"option 0 does not saturate", 0x40000000, 1, 0, 0x80000000}},
      {F::ShiftRightArithmetic, {"rounding sra", 5, 1, 1, 3}},
      {F::ShiftRightArithmetic,
       {"rounding sra of a negative", static_cast<std::uint32_t>(-5), 1, 1, static_cast<std::uint32_t>(-3)}},
      {F::ShiftRightArithmetic, {"option 2 does not round", 5, 1, 2, 2}},
      {F::Add, {"other operators ignore it", 1, static_cast<std::uint32_t>(-128), 5, 0xFFFFFF81}},
  };
  for (const Case& c : cases) {
    TestPe pe;
    TestTask task(pe);
    task.set_reg(2, c.c.a);
    const auto value = static_cast<std::int32_t>(c.c.b);
    ASSERT_TRUE(task.run(insn::ImmediateOperatorWithOption{r(1), r(2), c.func, imm<UnsignedImmediateValue3>(c.c.option),
                                                           imm<ImmediateValue8>(value)}))
        << c.c.name;
    EXPECT_EQ(task.reg(1), c.c.result) << c.c.name;
  }
}

// Both operands come from registers, r2 and r3, so b may be any 32-bit pattern. For Multiply the
// option picks the result: 0 the high word, 1 the high word rounded, 2 and 3 the low word.
TEST(ExecuteAlu, RegisterOperatorsComputeOnTwoRegisters) {
  using F = RegisterOperatorIndex;
  struct Case {
    F func;
    AluCase c;
  };
  // The lowest int32 is the edge case for several units. MIN plus MIN does not fit in 32 bits, so
  // a half sum of MIN shows that the sum must not wrap before it is halved.
  constexpr auto MIN = 0x80000000u;
  // The high word is the product shifted right by 31, not 32: 2^30 * 2^30 = 2^60 gives 2^29 =
  // 0x20000000. So -1 * 2^30 is -0.5, which floors to -1 or rounds half up to 0, and MIN * MIN
  // would be 2^31 and saturates. Half sums round ties away from zero: 1.5 gives 2, -1.5 gives -2.
  // The maximum at width 31 has too many digits for fp32 and rounds up to 2^31. Division is not
  // correctly rounded: the nearest fp32 to 1/3 would end in AB.
  const Case cases[] = {
      {F::Add, {"add wraps without an error", 0x7FFFFFFF, 1, 0, 0x80000000}},
      {F::Subtract, {"sub wraps", 0, 1, 0, 0xFFFFFFFF}},
      {F::And, {"and", 0xFF00FF00, 0x0FF00FF0, 0, 0x0F000F00}},
      {F::Or, {"or", 0xFF00FF00, 0x0FF00FF0, 0, 0xFFF0FFF0}},
      {F::Xor, {"xor", 0xFF00FF00, 0x0FF00FF0, 0, 0xF0F0F0F0}},
      {F::ShiftLeft, {"shl saturating", 0x3FFFFFFF, 1, 1, 0x7FFFFFFE}},
      {F::ShiftRightLogical, {"shr", 0xF0000000, 4, 0, 0x0F000000}},
      {F::ShiftRightArithmetic,
       {"sra rounding a tie away", static_cast<std::uint32_t>(-6), 2, 1, static_cast<std::uint32_t>(-2)}},
      {F::Multiply, {"high word", 0x40000000, 0x40000000, 0, 0x20000000}},
      {F::Multiply, {"high word rounded half up", 0xFFFFFFFF, 0x40000000, 1, 0}},
      {F::Multiply, {"high word rounded down", 0xFFFFFFFF, 0x40000000, 0, 0xFFFFFFFF}},
      {F::Multiply, {"min times min saturates", MIN, MIN, 0, 0x7FFFFFFF}},
      {F::Multiply, {"low word", 0x10000, 0x10001, 2, 0x00010000}},
      {F::Multiply, {"low word of min times min", MIN, MIN, 3, 0}},
      {F::RoundingHalfSum, {"1 and 2", 1, 2, 0, 2}},
      {F::RoundingHalfSum,
       {"-1 and -2", static_cast<std::uint32_t>(-1), static_cast<std::uint32_t>(-2), 0,
        static_cast<std::uint32_t>(-2)}},
      {F::RoundingHalfSum, {"1 and 0", 1, 0, 0, 1}},
      {F::RoundingHalfSum, {"-1 and 0", static_cast<std::uint32_t>(-1), 0, 0, static_cast<std::uint32_t>(-1)}},
      {F::RoundingHalfSum, {"max and max", 0x7FFFFFFF, 0x7FFFFFFF, 0, 0x7FFFFFFF}},
      {F::RoundingHalfSum, {"min and min", MIN, MIN, 0, MIN}},
      {F::FixedpointToFloat, {"max at width 31", 0x7FFFFFFF, 31, 0, 0x4F000000}},
      {F::FixedpointToFloat, {"min at width 0", MIN, 0, 0, 0xBF800000}},
      {F::FloatToFixedpoint, {"-2.5 at width 31", bits(-2.5f), 31, 0, static_cast<std::uint32_t>(-3)}},
      {F::FloatSqrt, {"sqrt 4", bits(4.0f), 77, 0, 0x40000000}},
      {F::FloatDiv, {"1 / 3 one ulp low", bits(1.0f), bits(3.0f), 0, 0x3EAAAAAA}},
      {F::FloatDiv, {"-1 / 0", bits(-1.0f), 0, 0, 0xFF800000}},
      {F::FloatDiv, {"6 / 3", bits(6.0f), bits(3.0f), 0, 0x40000000}},
  };
  for (const Case& c : cases) {
    TestPe pe;
    TestTask task(pe);
    task.set_reg(2, c.c.a);
    task.set_reg(3, c.c.b);
    ASSERT_TRUE(task.run(insn::RegisterOperator{r(1), r(2), r(3), c.func, imm<UnsignedImmediateValue3>(c.c.option)}))
        << c.c.name;
    EXPECT_EQ(task.reg(1), c.c.result) << c.c.name;
  }
}

// A bad immediate amount is an ordinary error result, found before execution. Both instruction
// forms must give the same text, which names all three shifts whichever one was used.
TEST(ExecuteAlu, ImmediateShiftsOutsideZeroToThirtyOneFailValidation) {
  using F = ImmediateOperatorIndex;
  const std::string text = "Valid range of value of ShiftLeft, ShiftRightLogical, ShiftRightArithmetic is [0, 31].";
  for (F func : {F::ShiftLeft, F::ShiftRightLogical, F::ShiftRightArithmetic}) {
    // These are the nearest values outside the two ends of the range.
    for (std::int32_t value : {32, -1}) {
      TestPe pe;
      TestTask task(pe);
      // r1 is the destination and r2 is still zero, so a shift that ran by mistake would replace
      // this pattern with 0.
      task.set_reg(1, 0x5A5A5A5A);
      const Result<ExecutionResult> plain =
          task.run(insn::ImmediateOperator{r(1), r(2), func, imm<ImmediateValue11>(value)});
      ASSERT_FALSE(plain) << enum_name(func) << " " << value;
      EXPECT_EQ(plain.error().message(), text);
      const Result<ExecutionResult> with_option = task.run(insn::ImmediateOperatorWithOption{
          r(1), r(2), func, imm<UnsignedImmediateValue3>(1), imm<ImmediateValue8>(value)});
      ASSERT_FALSE(with_option);
      EXPECT_EQ(with_option.error().message(), text);
      EXPECT_EQ(task.reg(1), 0x5A5A5A5Au) << "nothing happens after a failed validation";
    }
  }
  // The range rule belongs to the shifts alone: the same -1 is a valid operand for Add.
  TestPe pe;
  TestTask task(pe);
  EXPECT_TRUE(task.run(insn::ImmediateOperator{r(1), r(2), F::Add, imm<ImmediateValue11>(-1)}));
}

// The amount is known only once the register is read, so the immediate check cannot cover it. A
// left shift then returns an error, while the right shifts stop with a fatal error.
TEST(ExecuteAlu, RegisterShiftAmountsOutsideTheRangeFailOrAreFatal) {
  using F = RegisterOperatorIndex;
  TestPe pe;
  TestTask task(pe);
  task.set_reg(1, 7);
  task.set_reg(2, 1);
  for (const std::uint32_t amount : {32u, 0xFFFFFFFFu}) {
    // Left shifts report the saturating helper's failure even with option 0, so both options share
    // one message.
    for (const std::uint8_t option : {0, 1}) {
      task.set_reg(3, amount);
      const Result<ExecutionResult> shifted =
          task.run(insn::RegisterOperator{r(1), r(2), r(3), F::ShiftLeft, imm<UnsignedImmediateValue3>(option)});
      ASSERT_FALSE(shifted) << amount << " option " << int{option};
      EXPECT_EQ(shifted.error().message(), "left_shift_with_saturate failed");
      EXPECT_EQ(task.reg(1), 7u);
    }
  }

  task.set_reg(3, 32);
  for (const F func : {F::ShiftRightLogical, F::ShiftRightArithmetic}) {
    EXPECT_EQ(fatal_message([&] {
                (void)task.run(insn::RegisterOperator{r(1), r(2), r(3), func, imm<UnsignedImmediateValue3>(0)});
              }),
              "attempt to shift right with overflow")
        << enum_name(func);
  }
  // Option 1 takes the rounding path, which has its own range check and so a different message
  // from the plain shift above.
  EXPECT_EQ(fatal_message([&] {
              (void)task.run(
                  insn::RegisterOperator{r(1), r(2), r(3), F::ShiftRightArithmetic, imm<UnsignedImmediateValue3>(1)});
            }),
            "exponent(32) should be less than bit_len(32)");
  // The message shows 2^64 - 1, so the amount is sign-extended to 64 bits before it is read as
  // unsigned. Zero extension would print 4294967295.
  task.set_reg(3, static_cast<std::uint32_t>(-1));
  EXPECT_EQ(fatal_message([&] {
              (void)task.run(
                  insn::RegisterOperator{r(1), r(2), r(3), F::ShiftRightArithmetic, imm<UnsignedImmediateValue3>(1)});
            }),
            "exponent(18446744073709551615) should be less than bit_len(32)");
}

// Width 31 is accepted in the tables above, so 32 is the first refused. -1 must fail the same
// upper-bound assertion, as it does when the width is taken as unsigned.
TEST(ExecuteAlu, IntegerWidthsAboveThirtyOneAreFatal) {
  TestPe pe;
  TestTask task(pe);
  for (ImmediateOperatorIndex func :
       {ImmediateOperatorIndex::FixedpointToFloat, ImmediateOperatorIndex::FloatToFixedpoint}) {
    for (std::int32_t width : {32, -1}) {
      EXPECT_EQ(fatal_message([&] {
                  (void)task.run(insn::ImmediateOperator{r(1), r(2), func, imm<ImmediateValue11>(width)});
                }),
                "assertion failed: integer_width < 32")
          << enum_name(func) << " " << width;
    }
  }
}

// Checks a destination and a source register. Index 32 is the first one past the end, and r()
// builds such indexes without complaint, so the failure comes from the register file.
TEST(ExecuteAlu, RegistersBeyondTheFileAreFatal) {
  TestPe pe;
  TestTask task(pe);
  EXPECT_EQ(
      fatal_message([&] {
        (void)task.run(insn::ImmediateOperator{r(40), r(2), ImmediateOperatorIndex::Add, imm<ImmediateValue11>(1)});
      }),
      "index out of bounds: the len is 32 but the index is 40");
  EXPECT_EQ(fatal_message([&] {
              (void)task.run(insn::Mov{r<std::int32_t>(1), r<std::int32_t>(32)});
            }),
            "index out of bounds: the len is 32 but the index is 32");
}

// Register 63 is the last valid one and 64 the first refused. RegistersBeyondTheFileAreFatal
// expects a length of 32 from the same fixture, so the two tests need different register counts
// and cannot both pass under one.
TEST(ExecuteMovesOnVeltrina, ReachTheUpperHalfOfSixtyFourRegisters) {
  TestPe pe;
  TestTask task(pe);
  ASSERT_TRUE(task.run(insn::MovRegister{r<std::int32_t>(63), imm<ImmediateValue20>(-7)}));
  EXPECT_EQ(task.reg(63), static_cast<std::uint32_t>(-7));
  EXPECT_EQ(fatal_message([&] {
              (void)task.run(insn::MovRegister{r<std::int32_t>(64), imm<ImmediateValue20>(0)});
            }),
            "index out of bounds: the len is 64 but the index is 64");
}

}  // namespace
}  // namespace npu
