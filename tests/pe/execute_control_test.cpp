// Jumps and their profile counters, the program counter, the per-task
// settings, and the frame around every instruction: validation, the
// instructions that are not executed here, and the trace output.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "isa/instructions/instruction.hpp"
#include "isa/sfr/tensor_config.hpp"
#include "pe/execute_test_support.hpp"
#include "support/fatal_message.hpp"
#include "support/files.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "util/trace.hpp"
#include "util/trace_filter.hpp"
#include "util/trace_format.hpp"
#include "util/trace_output.hpp"
#include "util/trace_writer.hpp"
#include "util/utils_error.hpp"

namespace npu {
namespace {

using npu::testing::read_file;

using testing::fatal_message;
using testing::imm;
using testing::r;
using testing::sfr;
using testing::TestPe;
using testing::TestTask;

// Runs single instructions and short programs on a simulated engine and checks the control result,
// registers, settings, profile and trace output they leave behind. The tests build a TestPe and a
// TestTask on it, then pass instructions to run(), which reports "next instruction" or a jump
// target but does not move the pc; run_program() follows those results until Exit. The pc, the
// SRAM address mode and the profile belong to the engine and outlive a task, while the DRAM base
// belongs to one task's environment. A refused instruction comes back as a failed Result, whereas
// a fatal condition is captured with fatal_message.
constexpr ExecutionResult CONTINUE = ExecutionResult::next_instruction();

TEST(ExecuteJumps, ConditionsCompareSignedOrUnsignedAndCountEveryBranch) {
  using C = JumpConditionIndex;
  struct Case {
    C func;
    std::uint32_t s1;
    std::uint32_t s2;
    bool taken;
  };
  // The same operands appear under signed and unsigned conditions to tell them apart: 0xFFFFFFFF
  // against 0 is -1 < 0 for Less, so it jumps, but is the largest value for LessUnsigned, so it
  // does not. Zero and NotZero look at s1 alone; the non-zero s2 beside a zero s1, and the
  // reverse, would expose a test of the wrong operand.
  const Case cases[] = {
      {C::Equal, 5, 5, true},
      {C::Equal, 5, 6, false},
      {C::NotEqual, 5, 6, true},
      {C::NotEqual, 7, 7, false},
      {C::Zero, 0, 9, true},
      {C::Zero, 1, 0, false},
      {C::NotZero, 1, 0, true},
      {C::NotZero, 0, 1, false},
      {C::Less, 0xFFFFFFFF, 0, true},
      {C::Less, 3, 3, false},
      {C::GreaterOrEqual, 0, 0xFFFFFFFF, true},
      {C::GreaterOrEqual, 3, 3, true},
      {C::GreaterOrEqual, 0x80000000, 0x7FFFFFFF, false},
      {C::LessUnsigned, 0xFFFFFFFF, 0, false},
      {C::LessUnsigned, 0, 0xFFFFFFFF, true},
      {C::GreaterOrEqualUnsigned, 0xFFFFFFFF, 0, true},
      {C::GreaterOrEqualUnsigned, 0, 0xFFFFFFFF, false},
  };
  TestPe pe;
  // With a pc other than 0, a relative jump and an absolute jump by the same register value land
  // in different places, so the two register forms cannot be confused.
  pe.engine.set_pc(0x100);
  // Declared outside the loop because the branch count lives in the engine's profile and carries
  // over from one TestTask to the next: 17 cases in 3 forms bring it to 51.
  std::uint64_t branches = 0;
  for (const Case& c : cases) {
    TestTask task(pe);
    task.set_reg(1, c.s1);
    task.set_reg(2, c.s2);
    task.set_reg(3, 0x30);
    task.profile().set_last_branch_taken(!c.taken);
    const std::string name = std::string(enum_name(c.func)) + " " + std::to_string(c.s1) + " " + std::to_string(c.s2);
    const BaseInstruction forms[] = {
        insn::ConditionalJump{r(1), r(2), c.func, imm<ImmediateValue11>(-2)},
        insn::ConditionalJumpRegisterR{r(1), r(2), r(3), c.func},
        insn::ConditionalJumpRegisterA{r(1), r(2), r(3), c.func},
    };
    // Distances and indices are in words of 4 bytes. From pc 0x100, the immediate -2 gives 0x100 -
    // 8 = 0xF8, the relative register form gives 0x100 + 0x30 * 4 = 0x1C0, and the absolute form
    // ignores the pc and gives 0x30 * 4 = 0xC0.
    const ExecutionResult targets[] = {ExecutionResult::jump_to(0xF8), ExecutionResult::jump_to(0x1C0),
                                       ExecutionResult::jump_to(0xC0)};
    for (std::size_t form = 0; form < 3; ++form) {
      // The flag starts at the opposite of the expected value, so the check below passes only if
      // this instruction wrote it, also when the jump is not taken.
      task.profile().set_last_branch_taken(!c.taken);
      EXPECT_EQ(task.run(forms[form]), c.taken ? targets[form] : CONTINUE) << name << " form " << form;
      EXPECT_EQ(task.profile().branch_count(), ++branches) << name;
      EXPECT_EQ(task.profile().last_branch_taken(), c.taken) << name;
    }
  }
  EXPECT_EQ(pe.engine.profile().branch_taken_count(), 0u) << "the run loop counts taken branches";
}

TEST(ExecuteJumps, UnconditionalJumpsAreAlwaysTakenAndRelativeTargetsCountWords) {
  struct Case {
    const char* name;
    BaseInstruction instruction;
    std::int64_t target;
  };
  // Targets are signed 64-bit byte addresses and are not clamped or wrapped here: -0x41 words is
  // -260 bytes, and 0x100 - 260 = -4. The register forms read their register as signed too, so
  // 0xFFFFFFFF in r7 is word index -1, which is byte address -4.
  const Case cases[] = {
      {"jump back", insn::Jump{imm<ImmediateValue25>(-2)}, 0xF8},
      {"jump to itself", insn::Jump{imm<ImmediateValue25>(0)}, 0x100},
      {"jump before the image", insn::Jump{imm<ImmediateValue25>(-0x41)}, -4},
      {"jump.r by a negative register", insn::JumpRegisterR{r(5)}, 0x100 - 12},
      {"jump.a to a word index", insn::JumpRegisterA{r(6)}, 20},
      {"jump.a to a negative index", insn::JumpRegisterA{r(7)}, -4},
  };
  TestPe pe;
  pe.engine.set_pc(0x100);
  TestTask task(pe);
  task.set_reg(5, static_cast<std::uint32_t>(-3));
  task.set_reg(6, 5);
  task.set_reg(7, 0xFFFFFFFF);
  std::uint64_t branches = 0;
  for (const Case& c : cases) {
    task.profile().set_last_branch_taken(false);
    EXPECT_EQ(task.run(c.instruction), ExecutionResult::jump_to(c.target)) << c.name;
    EXPECT_TRUE(task.profile().last_branch_taken()) << c.name;
    EXPECT_EQ(task.profile().branch_count(), ++branches) << c.name;
  }
  EXPECT_EQ(pe.engine.pc(), 0x100u) << "the run loop moves the pc";
}

// Register 33 does not exist, so reading the second operand is fatal, even though Zero does not
// need its value. The count of 1 afterwards shows that the profile is updated before the operands
// are fetched.
TEST(ExecuteJumps, ABranchIsCountedBeforeItsRegistersAreRead) {
  TestPe pe;
  TestTask task(pe);
  EXPECT_EQ(fatal_message([&] {
              (void)task.run(insn::ConditionalJump{r(1), r(33), JumpConditionIndex::Zero, imm<ImmediateValue11>(1)});
            }),
            "index out of bounds: the len is 32 but the index is 33");
  EXPECT_EQ(task.profile().branch_count(), 1u);
  // The target register is read only for a jump that is taken.
  EXPECT_EQ(task.run(insn::ConditionalJumpRegisterA{r(1), r(2), r(40), JumpConditionIndex::NotZero}), CONTINUE);
}

TEST(ExecuteJumps, ALoopRunsUntilItsConditionFails) {
  // Adds 10 + 9 + ... + 1 = 55 into r2. The jump sits at word 4 and goes back 2 words to the
  // addition at word 2, which is byte offset 8 from the origin.
  const std::vector<BaseInstruction> program = {
      insn::MovRegister{r<std::int32_t>(1), imm<ImmediateValue20>(10)},
      insn::MovRegister{r<std::int32_t>(2), imm<ImmediateValue20>(0)},
      insn::RegisterOperator{r(2), r(2), r(1), RegisterOperatorIndex::Add, imm<UnsignedImmediateValue3>(0)},
      insn::ImmediateOperator{r(1), r(1), ImmediateOperatorIndex::Add, imm<ImmediateValue11>(-1)},
      insn::ConditionalJump{r(1), r(0), JumpConditionIndex::NotZero, imm<ImmediateValue11>(-2)},
      insn::Exit{},
  };
  TestPe pe;
  const std::uint32_t origin = pe.engine.pc();
  TestTask task(pe);
  ASSERT_TRUE(task.run_program(program));
  EXPECT_EQ(task.reg(2), 55u);
  // Two setup moves run once and the three loop instructions run 10 times, giving 32; the final
  // Exit is not counted.
  EXPECT_EQ(task.profile().instruction_count(), 2u + 3 * 10);
  EXPECT_EQ(task.profile().branch_count(), 10u);
  // The tenth pass leaves r1 at 0 and falls through, so 10 branches are counted but only 9 taken.
  // That last untaken branch clears the taken flag yet keeps the target of the ninth.
  EXPECT_EQ(task.profile().branch_taken_count(), 9u);
  EXPECT_FALSE(task.profile().last_branch_taken());
  EXPECT_EQ(task.profile().last_branch_taken_target(), origin + 8);
  // The pc stays on Exit, word 5 of the program, instead of moving past it.
  EXPECT_EQ(pe.engine.pc(), origin + 20);
}

TEST(ExecuteJumps, ASubroutineReturnsThroughTheWordIndexOfItsCaller) {
  // r5 = the word index of the instruction after the call, the subroutine
  // doubles r1 and returns with jump.a.
  const std::vector<BaseInstruction> program = {
      insn::MovRegister{r<std::int32_t>(1), imm<ImmediateValue20>(21)},
      insn::LoadProgramCounter{r(5), imm<ImmediateValue20>(2)},
      insn::Jump{imm<ImmediateValue25>(2)},
      insn::Exit{},
      insn::RegisterOperator{r(1), r(1), r(1), RegisterOperatorIndex::Add, imm<UnsignedImmediateValue3>(0)},
      insn::JumpRegisterA{r(5)},
  };
  TestPe pe;
  const std::uint32_t origin = pe.engine.pc();
  TestTask task(pe);
  ASSERT_TRUE(task.run_program(program));
  EXPECT_EQ(task.reg(1), 42u);
  EXPECT_EQ(task.reg(5), origin / 4 + 3);
  EXPECT_EQ(pe.engine.pc(), origin + 12);
  EXPECT_EQ(task.profile().branch_taken_count(), 2u);
}

TEST(ExecuteProgramCounter, LoadsTheWordIndexPlusTheDistance) {
  struct Case {
    std::uint32_t pc;
    std::int32_t distance;
    std::uint32_t value;
  };
  // The register receives pc / 4 plus the distance, in words and not bytes: pc 0x40 is word 16, so
  // 3 gives 19, and -17 gives -1, stored as 0xFFFFFFFF.
  const Case cases[] = {{0x40, 3, 19}, {0x40, -17, 0xFFFFFFFF}, {0x40, 0, 16}, {0xFFFFC, 0x7FFFF, 0x3FFFF + 0x7FFFF}};
  for (const Case& c : cases) {
    TestPe pe;
    pe.engine.set_pc(c.pc);
    TestTask task(pe);
    ASSERT_EQ(task.run(insn::LoadProgramCounter{r(4), imm<ImmediateValue20>(c.distance)}), CONTINUE);
    EXPECT_EQ(task.reg(4), c.value) << c.pc << " " << c.distance;
  }
}

TEST(ExecuteSettings, SramAddressModeTakesZeroOrOne) {
  TestPe pe;
  TestTask task(pe);
  ASSERT_EQ(task.run(insn::SetSramAddressMode{imm<ImmediateValue25>(1)}), CONTINUE);
  EXPECT_EQ(pe.engine.sram_address_mode(), 1);
  // The mode is 1 before these attempts, so a refusal that reset it to 0 or stored the bad value
  // would be noticed.
  for (std::int32_t mode : {2, -1}) {
    const Result<ExecutionResult> refused = task.run(insn::SetSramAddressMode{imm<ImmediateValue25>(mode)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid mode " + std::to_string(mode) + " for SetSramAddressMode");
    EXPECT_EQ(pe.engine.sram_address_mode(), 1);
  }
  ASSERT_TRUE(task.run(insn::SetSramAddressMode{imm<ImmediateValue25>(0)}));
  EXPECT_EQ(pe.engine.sram_address_mode(), 0);
}

TEST(ExecuteSettings, DramBaseJoinsTwoRegistersAndMustBeBulkAligned) {
  TestPe pe;
  TestTask task(pe);
  ASSERT_EQ(global_config().size_dram_bulk, 32u);
  task.set_reg(1, 0x40);
  task.set_reg(2, 1);
  // The first register supplies the low 32 bits and the second the high 32: 1 and 0x40 join to
  // 0x100000040.
  ASSERT_EQ(task.run(insn::SetDramBaseAddress{r<DramAddressLow>(1), r<DramAddressHigh>(2)}), CONTINUE);
  EXPECT_EQ(task.environment().dram_base().into_raw(), 0x100000040u);

  // 0x44 is 68, which leaves 4 when divided by the 32-byte bulk size, so the base is refused and
  // the earlier one stays in force. The cause can also be found by type in the error, not just by
  // its message.
  task.set_reg(1, 0x44);
  const Result<ExecutionResult> refused =
      task.run(insn::SetDramBaseAddress{r<DramAddressLow>(1), r<DramAddressHigh>(2)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "32 alignment is required.");
  ASSERT_NE(refused.error().find<UtilsError>(), nullptr);
  EXPECT_EQ(refused.error().find<UtilsError>()->kind(), UtilsError::Kind::AlignmentError);
  EXPECT_EQ(task.environment().dram_base().into_raw(), 0x100000040u);

  TestTask next(pe);
  EXPECT_EQ(next.environment().dram_base().into_raw(), 0u) << "the base belongs to one task";
}

TEST(ExecuteSettings, TimestampBaseIdTakesTheWholeRegister) {
  TestPe pe;
  TestTask task(pe);
  task.set_reg(9, 0xDEADBEEF);
  ASSERT_EQ(task.run(insn::SetTimestampBaseId{r(9)}), CONTINUE);
  EXPECT_EQ(task.environment().base_uid(), 0xDEADBEEFu);
}

TEST(ExecuteFrame, NopAndProfileFlushChangeNothing) {
  TestPe pe;
  TestTask task(pe);
  // This copy is compared with the profile after both instructions. It stays equal because run()
  // on its own does not count an instruction; that happens when a whole program is run.
  const ProfileData before = task.profile();
  EXPECT_EQ(task.run(insn::Nop{}), CONTINUE);
  EXPECT_EQ(task.run(insn::ProfileFlush{}), CONTINUE);
  EXPECT_EQ(task.profile(), before);
  for (std::uint8_t i = 0; i < 32; ++i) EXPECT_EQ(task.reg(i), 0u);
}

TEST(ExecuteFrame, AFailedValidationIsTheResultAndNothingRuns) {
  TestPe pe;
  TestTask task(pe);
  task.set_reg(1, 4);  // not a word address
  const Result<ExecutionResult> refused =
      task.run(insn::ParallelMemSet{r<ByteAddress<FetchWordAligned>>(1), r<ByteAddress<FetchWordAligned>>(1), r(1)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "TryFromError");

  // A payload is judged by the kind of instruction: Nop takes no tensor config, so even an
  // Unspecified one is refused.
  const Result<ExecutionResult> with_payload =
      task.run(InstructionWithPayload(insn::Nop{}, TensorConfig(Unspecified{})));
  ASSERT_FALSE(with_payload);
  EXPECT_EQ(with_payload.error().message(), "Non-tensor instruction cannot have tensor configs");
}

// Reaching the executor with one of these is a broken precondition of the caller, so it ends in a
// fatal message and not in a failed Result that a program could produce. The message carries the
// instruction's printed form, operands included.
TEST(ExecuteFrame, InstructionsThatTheRunLoopKeepsAreFatal) {
  TestPe pe;
  TestTask task(pe);
  EXPECT_EQ(fatal_message([&] { (void)task.run(insn::Exit{}); }),
            "Exit should be handled before calling this function.");
  EXPECT_EQ(fatal_message([&] { (void)task.run(InstructionWithPayload(insn::Macro{}, TensorConfig(Unspecified{}))); }),
            "Unreachable instruction(tu.exec.t)");
  EXPECT_EQ(fatal_message([&] {
              (void)task.run(InstructionWithPayload(insn::DebugRegisterMap{}, TensorConfig(RegisterMapImage{})));
            }),
            "Unreachable instruction(_sfr)");
  EXPECT_EQ(
      fatal_message([&] {
        (void)task.run(InstructionWithPayload(insn::DebugTensorDMARegisterMap{}, TensorConfig(TensorDmaRegisters{})));
      }),
      "Unreachable instruction(_tensor_dma_sfr)");
  EXPECT_EQ(fatal_message([&] {
              (void)task.run(insn::DebugRegisterMapBuffer{sfr(3), imm<UnsignedImmediateValue16>(2)});
            }),
            "Unreachable instruction(_buffer, z3, 2)");
}

TEST(ExecuteFrame, TracesTheSpanTheStepAndTheSettings) {
  const std::filesystem::path dir = testing::make_temp_dir();
  const std::filesystem::path file = dir / "trace.json";
  // The trace output is installed inside a child process, so the tests that run later in this one
  // keep their own tracing state. Setup failures there abort, and the parent sees them through the
  // exit code.
  const testing::ChildResult child = testing::run_isolated([&] {
    trace::Filter filter;
    if (!filter.add_directive("trace")) std::abort();
    std::FILE* out = std::fopen(file.c_str(), "a");
    if (out == nullptr) std::abort();
    auto writer = std::make_shared<trace::TraceWriter>(out);
    if (!trace::install_output(std::move(filter), trace::FormatOptions{trace::Layout::Json, false}, writer)) {
      std::abort();
    }
    TestPe pe;
    pe.engine.set_pc(0x40);
    // The count becomes the sequence number of the span, so raising it to 1 yields "#1" in the
    // message and "sequence_index":1 in the span. The pc 0x40 shows up as 0x00040 in the message
    // but as decimal 64 in the span.
    pe.engine.profile().inc_instruction_count();
    TestTask task(pe);
    if (!task.run(insn::MovRegister{r<std::int32_t>(3), imm<ImmediateValue20>(-1)})) std::abort();
    task.set_reg(1, 0x40);
    task.set_reg(2, 1);
    if (!task.run(insn::SetDramBaseAddress{r<DramAddressLow>(1), r<DramAddressHigh>(2)})) std::abort();
    if (!task.run(insn::SetTimestampBaseId{r(2)})) std::abort();
    writer->close();
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  const std::string text = read_file(file);
  std::filesystem::remove_all(dir);
  const std::string span =
      R"({"sequence_index":1,"program_counter":64,"instruction":"itor, r3(i32), -1","name":"execute_instruction"})";
  EXPECT_NE(text.find(R"("message":"#1 0x00040 itor, r3(i32), -1")"), std::string::npos) << text;
  EXPECT_NE(text.find(span), std::string::npos) << text;
  EXPECT_NE(text.find(R"("message":"[register] r3: 0xFFFFFFFF")"), std::string::npos) << text;
  // 4294967360 is 0x100000040, the joined base, printed in decimal.
  EXPECT_NE(text.find(R"("message":"DRAM base address = 4294967360")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("message":"base_timestamp = 1")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("level":"INFO")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("target":"npu_sim_common::control_flow_engine")"), std::string::npos) << text;
}

}  // namespace
}  // namespace npu
