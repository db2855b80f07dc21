// The instruction loop of a task run: the hot forms it executes in place
// must leave exactly what the generic step leaves for the same program
// (registers, profile counters, program counter), and wherever the run
// leaves the loop (Exit, a failure, a stop) the engine must hold the
// counters and the pc of that point.

#include "pe/instruction_loop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "isa/instructions/instruction.hpp"
#include "isa/program/program_binary.hpp"
#include "pe/execute_test_support.hpp"
#include "pe/instruction_memory.hpp"
#include "support/program_builder.hpp"

namespace npu {
namespace {

using testing::imm;
using testing::r;
using testing::record_of;
using testing::TestPe;
using testing::TestTask;

using IOp = ImmediateOperatorIndex;
using ROp = RegisterOperatorIndex;
using C = JumpConditionIndex;

// Where a run ended and what it left behind.
struct Outcome {
  std::string end;  // "Exited", "Stopped" or the failure's message
  std::vector<std::uint32_t> registers;
  ProfileData profile;
  // The engine's pc at the end of the run, as a byte address; it stays 0 when the program could
  // not even be loaded.
  std::uint32_t pc = 0;

  // Comparing every member lets one EXPECT_EQ cover the ending, registers, profile and pc, so a
  // difference in any one of them fails the test.
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this function by its name and argument type and uses it to print both outcomes
// when a comparison fails.
void PrintTo(const Outcome& outcome, std::ostream* out) {
  const ProfileData& p = outcome.profile;
  *out << outcome.end << " at pc " << outcome.pc << "; counts " << p.instruction_count() << "/" << p.branch_count()
       << "/" << p.branch_taken_count() << ", last taken " << p.last_branch_taken() << " to "
       << p.last_branch_taken_target() << "; registers";
  for (const std::uint32_t word : outcome.registers) *out << " " << word;
}

// A register's word before the run starts. Registers without a preset keep whatever a new TestTask
// gives them, which is the same for both ways of running.
struct Preset {
  std::uint8_t number;
  std::uint32_t word;
};

// Copies the state out while the task is still alive: the span only views the task's registers,
// and the outcome outlives the task, which is local to the function that ran it.
Outcome outcome_of(std::string end, TestTask& task) {
  const std::span<const std::uint32_t> words = task.environment().registers().words();
  return Outcome{std::move(end), {words.begin(), words.end()}, task.profile(), task.engine().pc()};
}

// A task run of `program` from the first instruction through the
// instruction loop; `stop_at` is the poll of the stop flag (1 for the first)
// from which on it reads set.
Outcome run_loop(const std::vector<BaseInstruction>& program, const std::vector<Preset>& presets = {},
                 std::uint32_t stop_at = 0) {
  std::vector<InstructionWithPayload> records;
  for (const BaseInstruction& instruction : program) records.push_back(record_of(instruction));
  InstructionMemory memory;
  // One default task record per word of the task section, so that the program's first instruction
  // lands at task_section_bytes(), the address the pc checks below count from.
  const std::vector<TaskInfo> tasks(task_section_bytes() / InstructionMemory::WORD_BYTES);
  // A refused load becomes an outcome of its own, with the message as its ending and no registers,
  // so the caller's comparison fails and shows the reason.
  if (Result<void> loaded = memory.load(0, tasks, std::move(records)); !loaded)
    return {loaded.error().message(), {}, {}, 0};

  TestPe pe;
  TestTask task(pe);
  for (const Preset& preset : presets) task.set_reg(preset.number, preset.word);
  detail::ExecutionState state{task.engine(), task.environment().registers(), task.data_memory(),
                               task.environment().instruction_image(), task.tensor_unit()};
  // Declared outside the lambda because the count has to last from one poll to the next.
  std::uint32_t polls = 0;
  // With stop_at 0 the first operand is false, so nothing is counted and the run is never stopped.
  // With 3, the first two polls read false and the third and later ones read true, like a flag
  // that stays set.
  const auto stop_requested = [&] { return stop_at != 0 && ++polls >= stop_at; };
  const Result<detail::LoopEnd> ended =
      detail::run_instructions(memory, state, task.environment(), stop_requested, task.environment().registers());
  // A failed run still reports the task's registers, counters and pc, which is how the failure
  // test sees the state at the failing instruction.
  if (!ended) return outcome_of(ended.error().message(), task);
  return outcome_of(*ended == detail::LoopEnd::Exited ? "Exited" : "Stopped", task);
}

// The same program through the generic step alone.
Outcome run_generic(const std::vector<BaseInstruction>& program, const std::vector<Preset>& presets = {}) {
  // Each run gets a PE and task of its own, so the generic run and the loop run start from equal
  // states and cannot affect each other.
  TestPe pe;
  TestTask task(pe);
  for (const Preset& preset : presets) task.set_reg(preset.number, preset.word);
  const Result<void> ran = task.run_program(program);
  return outcome_of(ran ? "Exited" : ran.error().message(), task);
}

// The option is fixed at 0 here; the table test below builds its register instructions itself in
// order to vary it.
BaseInstruction add(std::uint8_t destination, std::uint8_t a, std::uint8_t b, ROp func = ROp::Add) {
  return insn::RegisterOperator{r(destination), r(a), r(b), func, imm<UnsignedImmediateValue3>(0)};
}
// The value has 11 bits, so it ranges from -1024 to 1023.
BaseInstruction op_imm(std::uint8_t destination, std::uint8_t source, IOp func, std::int32_t value) {
  return insn::ImmediateOperator{r(destination), r(source), func, imm<ImmediateValue11>(value)};
}
// The option takes room from the immediate, which shrinks to 8 bits: -128 to 127. Option 1 makes a
// left shift saturate and an arithmetic right shift round, and such shifts have no hot form.
BaseInstruction op_option(std::uint8_t destination, std::uint8_t source, IOp func, std::uint8_t option,
                          std::int32_t value) {
  return insn::ImmediateOperatorWithOption{r(destination), r(source), func, imm<UnsignedImmediateValue3>(option),
                                           imm<ImmediateValue8>(value)};
}
// The offset counts words from the jump itself, so 2 skips exactly one instruction and -1 goes
// back to the one before. Zero and NotZero test only a, but b is still encoded and must name an
// existing register.
BaseInstruction jump_if(C func, std::uint8_t a, std::uint8_t b, std::int32_t offset) {
  return insn::ConditionalJump{r(a), r(b), func, imm<ImmediateValue11>(offset)};
}
BaseInstruction mov_imm(std::uint8_t destination, std::int32_t value) {
  return insn::MovRegister{r<std::int32_t>(destination), imm<ImmediateValue20>(value)};
}
// Skipped by a taken jump of offset 2 just before it.
const BaseInstruction MARK = mov_imm(9, 1);

// Runs each program both ways and compares the outcomes. Where a condition should hold, a MARK
// follows the jump, so a jump wrongly not taken shows up in register 9 as well as in the counters.
// The countdown mixes a generic multiply into a hot loop: its jump goes back 3 words to the first
// add, and the run executes 1 + 300 * 4 + 2 = 1203 instructions.
TEST(InstructionLoop, HotInstructionsLeaveWhatTheGenericStepLeaves) {
  // As signed numbers, registers 1 to 4 hold -1, 1, the lowest value and -5. This separates signed
  // from unsigned conditions: register 1 is less than register 2 when signed and greater when
  // unsigned. It also makes additions wrap: register 1 plus register 2 is 0.
  const std::vector<Preset> words = {{1, 0xFFFFFFFF}, {2, 1}, {3, 0x80000000}, {4, 0xFFFFFFFB}, {5, 0x12345678}};
  const struct Case {
    const char* name;
    std::vector<BaseInstruction> program;
  } cases[] = {
      {"moves",
       {mov_imm(6, -5), insn::MovRegisterL{r<std::int32_t>(5), imm<ImmediateValue20>(-2)},
        insn::MovRegisterH{r<std::int32_t>(4), imm<ImmediateValue20>(0x7ABCD)},
        insn::Mov{r<std::int32_t>(7), r<std::int32_t>(5)}, insn::LoadProgramCounter{r(8), imm<ImmediateValue20>(-300)},
        insn::LoadProgramCounter{r(10), imm<ImmediateValue20>(3)}, insn::Nop{}, insn::ProfileFlush{}, insn::Exit{}}},
      {"register operators wrap",
       {add(6, 1, 2), add(7, 2, 1, ROp::Subtract), add(8, 5, 1, ROp::And), add(10, 3, 2, ROp::Or),
        add(11, 5, 1, ROp::Xor), add(12, 12, 12), insn::Exit{}}},
      {"immediates are sign-extended",
       {op_imm(6, 1, IOp::Add, 1), op_imm(7, 5, IOp::Add, -1024), op_imm(8, 5, IOp::And, -16),
        op_imm(10, 2, IOp::Or, -2), op_imm(11, 5, IOp::Xor, -1), op_option(12, 5, IOp::Add, 1, -128),
        op_option(13, 5, IOp::Xor, 7, 127), insn::Exit{}}},
      {"immediate shifts",
       {op_imm(6, 2, IOp::ShiftLeft, 31), op_imm(7, 5, IOp::ShiftLeft, 0), op_imm(8, 3, IOp::ShiftRightLogical, 31),
        op_imm(10, 4, IOp::ShiftRightArithmetic, 1), op_imm(11, 3, IOp::ShiftRightArithmetic, 31),
        op_option(12, 4, IOp::ShiftRightArithmetic, 2, 1), op_option(13, 5, IOp::ShiftLeft, 3, 4), insn::Exit{}}},
      {"shifts that saturate or round run generic among hot ones",
       {op_option(6, 5, IOp::ShiftLeft, 1, 8), op_imm(7, 6, IOp::Add, 1),
        op_option(8, 4, IOp::ShiftRightArithmetic, 1, 1), add(10, 5, 2, ROp::ShiftLeft), add(11, 5, 5, ROp::Multiply),
        op_imm(12, 11, IOp::Add, 3), insn::Exit{}}},
      {"conditions taken",
       {jump_if(C::Equal, 2, 2, 2), MARK, jump_if(C::NotEqual, 1, 2, 2), MARK, jump_if(C::Zero, 0, 1, 2), MARK,
        jump_if(C::NotZero, 1, 0, 2), MARK, jump_if(C::Less, 1, 2, 2), MARK, jump_if(C::GreaterOrEqual, 2, 1, 2), MARK,
        jump_if(C::LessUnsigned, 2, 1, 2), MARK, jump_if(C::GreaterOrEqualUnsigned, 1, 1, 2), MARK, insn::Exit{}}},
      {"conditions not taken",
       {jump_if(C::Equal, 1, 2, 2), jump_if(C::NotEqual, 3, 3, 2), jump_if(C::Zero, 1, 0, 2),
        jump_if(C::NotZero, 0, 1, 2), jump_if(C::Less, 2, 1, 2), jump_if(C::GreaterOrEqual, 1, 2, 2),
        jump_if(C::LessUnsigned, 1, 2, 2), jump_if(C::GreaterOrEqualUnsigned, 2, 1, 2), insn::Exit{}}},
      {"a not-taken jump keeps the last taken target",
       {insn::Jump{imm<ImmediateValue25>(2)}, MARK, jump_if(C::Zero, 1, 1, -2), insn::Exit{}}},
      {"jumps backwards and forwards",
       {insn::Jump{imm<ImmediateValue25>(3)}, insn::Exit{}, MARK, insn::Jump{imm<ImmediateValue25>(-2)}}},
      {"a countdown loop with a generic step in its body",
       {mov_imm(6, 300), add(7, 7, 6), add(8, 6, 6, ROp::Multiply), op_imm(6, 6, IOp::Add, -1),
        jump_if(C::NotZero, 6, 0, -3), insn::SetSramAddressMode{imm<ImmediateValue25>(1)}, insn::Exit{}}},
  };
  for (const Case& c : cases) {
    const Outcome generic = run_generic(c.program, words);
    // Without this check, two runs failing in the same way would count as agreement, and the
    // instructions after the failure would go untested.
    ASSERT_EQ(generic.end, "Exited") << c.name;
    EXPECT_EQ(run_loop(c.program, words), generic) << c.name;
  }
}

// The operators and conditions that have hot forms, from their table.
constexpr ROp HOT_REGISTER_OPERATORS[] = {
#define NPU_HOT_REGISTER_ALU(Name, function) ROp::function,
#include "pe/hot_operations.def"
};
// The same table is included again with another macro defined, which picks out its immediate
// operations. An operation added there joins the sweep below without a change here.
constexpr IOp HOT_IMMEDIATE_OPERATORS[] = {
#define NPU_HOT_IMMEDIATE_ALU(Name, function) IOp::function,
#include "pe/hot_operations.def"
};
constexpr C HOT_CONDITIONS[] = {
#define NPU_HOT_JUMP_IF(Name, condition) C::condition,
#include "pe/hot_operations.def"
};

// Each operation of the table over words and immediates at the edges of
// their ranges, every option included: one program per operation and second
// operand applies it to each word of WORDS (in registers 1 to 8), the
// second operand in register 9 when it is a register.
TEST(InstructionLoop, EveryHotOperationAgreesWithTheGenericStepOverATableOfOperands) {
  // Zero, one, the values around the word size of 32, both sides of the sign bit, all ones and a
  // mixed pattern. They serve as first operands and, for register operators and conditions, as
  // second operands too.
  constexpr std::uint32_t WORDS[] = {0, 1, 31, 32, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x12345678};
  // -128 and 127 are the ends of the 8-bit immediate that goes with an option, -1024 and 1023
  // those of the 11-bit one without.
  constexpr std::int32_t IMMEDIATES[] = {0, 1, 31, -1, -128, 127, 1023, -1024};
  // Kept within 0 to 31: any other amount fails the shift's checks, and the program would then end
  // in an error rather than at Exit.
  constexpr std::int32_t SHIFT_AMOUNTS[] = {0, 1, 17, 31};
  constexpr std::uint8_t OPTIONS[] = {0, 1, 2, 3, 7};
  // The first register after the eight that hold WORDS; the destinations start right behind it at
  // 10.
  constexpr std::uint8_t SECOND = 9;
  std::vector<Preset> presets;
  for (std::uint8_t i = 0; i < std::size(WORDS); ++i) presets.push_back({static_cast<std::uint8_t>(1 + i), WORDS[i]});
  // This entry must stay the last one, because the loops below change the second operand through
  // presets.back().
  presets.push_back({SECOND, 0});

  // Builds one program that applies the operation to every word, then compares both runs. It holds
  // presets by reference, so it uses the second operand set just before the call. The callback
  // returns a list because a conditional jump needs a second instruction to reveal whether it was
  // taken.
  const auto expect_agreement = [&](const std::string& name, const auto& instruction_for) {
    std::vector<BaseInstruction> program;
    for (std::uint8_t i = 0; i < std::size(WORDS); ++i) {
      // Word i sits in register 1 + i and its result goes to register 10 + 2 * i, so the last pair
      // is source 8 and destination 24. Sources and destinations never overlap, so no result
      // becomes the operand of a later instruction and each one stays visible at the end.
      for (BaseInstruction instruction : instruction_for(static_cast<std::uint8_t>(10 + 2 * i), 1 + i)) {
        program.push_back(instruction);
      }
    }
    program.push_back(insn::Exit{});
    const Outcome generic = run_generic(program, presets);
    // A failed ASSERT returns only from this lambda, so the sweep goes on with the next program.
    ASSERT_EQ(generic.end, "Exited") << name;
    EXPECT_EQ(run_loop(program, presets), generic) << name;
  };
  for (const ROp func : HOT_REGISTER_OPERATORS) {
    for (const std::uint32_t second : WORDS) {
      for (const std::uint8_t option : OPTIONS) {
        presets.back().word = second;
        expect_agreement(fmt::format("{} {:#x} option {}", enum_name(func), second, option),
                         [&](std::uint8_t destination, std::uint8_t a) {
                           return std::vector<BaseInstruction>{insn::RegisterOperator{
                               r(destination), r(a), r(SECOND), func, imm<UnsignedImmediateValue3>(option)}};
                         });
      }
    }
  }
  for (const IOp func : HOT_IMMEDIATE_OPERATORS) {
    const bool shift = func == IOp::ShiftLeft || func == IOp::ShiftRightLogical || func == IOp::ShiftRightArithmetic;
    // The two arrays differ in length and therefore in type; as spans, either can be the range of
    // the same loop.
    for (const std::int32_t value : shift ? std::span<const std::int32_t>(SHIFT_AMOUNTS) : IMMEDIATES) {
      expect_agreement(fmt::format("{} {}", enum_name(func), value), [&](std::uint8_t destination, std::uint8_t a) {
        return std::vector<BaseInstruction>{op_imm(destination, a, func, value)};
      });
      // Values outside the 8-bit field cannot be combined with an option, so 1023 and -1024 are
      // tried only in the form without one.
      if (value < -128 || value > 127) continue;
      for (const std::uint8_t option : OPTIONS) {
        expect_agreement(fmt::format("{} {} option {}", enum_name(func), value, option),
                         [&](std::uint8_t destination, std::uint8_t a) {
                           return std::vector<BaseInstruction>{op_option(destination, a, func, option, value)};
                         });
      }
    }
  }
  // A taken jump skips the mark that follows it.
  for (const C func : HOT_CONDITIONS) {
    for (const std::uint32_t second : WORDS) {
      presets.back().word = second;
      expect_agreement(fmt::format("{} {:#x}", enum_name(func), second), [&](std::uint8_t destination, std::uint8_t a) {
        // The destination receives 1 exactly when the jump falls through, so the registers record
        // the decision for each word. Offset 2 lands on the next word's jump or, after the last
        // word, on Exit.
        return std::vector<BaseInstruction>{jump_if(func, a, SECOND, 2), mov_imm(destination, 1)};
      });
    }
  }
}

// Register 1 counts down from 3, so the add and the jump run three times, with the jump taken at 2
// and 1 and falling through at 0. The setting with value 2 then fails. Hot instructions run before
// it, so their counts must have reached the engine by the time the error is returned.
TEST(InstructionLoop, AFailureFindsTheCountersAndPcOfTheFailingInstruction) {
  const std::vector<BaseInstruction> program = {
      mov_imm(1, 3),
      op_imm(1, 1, IOp::Add, -1),
      jump_if(C::NotZero, 1, 0, -1),
      insn::SetSramAddressMode{imm<ImmediateValue25>(2)},
      insn::Exit{},
  };
  const Outcome outcome = run_loop(program);
  // The failing instruction is the fourth, three words or 12 bytes after the start of the program.
  const std::uint32_t failing = static_cast<std::uint32_t>(task_section_bytes()) + 12;
  EXPECT_TRUE(outcome.end.starts_with(fmt::format("InstructionError: \"{}\"[address #{}]\n", program[3], failing)))
      << outcome.end;
  EXPECT_EQ(outcome.pc, failing);
  // One move, three rounds of add and jump, and the failing instruction itself, which is counted
  // too: 8 in all.
  EXPECT_EQ(outcome.profile.instruction_count(), 1u + 2 * 3 + 1);
  EXPECT_EQ(outcome.profile.branch_count(), 3u);
  EXPECT_EQ(outcome.profile.branch_taken_count(), 2u);
  // This describes the most recent branch, and the third jump was not taken, although two earlier
  // ones were.
  EXPECT_FALSE(outcome.profile.last_branch_taken());
}

// The first poll comes before any instruction. In the two-instruction loop, polls 2 and 3 follow
// the first and second taken jump, so stopping at poll 3 leaves 2 * 2 = 4 instructions executed
// and the pc at the jump's target. Straight code has no taken branches, so its second poll comes
// only after a full interval, and 5000 Nops are enough to reach it.
TEST(InstructionLoop, TheStopFlagEndsTheRunAtTakenBranchesAndEvery4096Instructions) {
  const std::uint32_t first = static_cast<std::uint32_t>(task_section_bytes());
  const struct Case {
    const char* name;
    std::vector<BaseInstruction> program;
    std::uint32_t stop_at;
    std::uint64_t executed;
    // The instruction that would have run next: a stop falls between instructions, so after 4096
    // Nops of 4 bytes each the pc is 16384 bytes past the first.
    std::uint32_t pc;
  } cases[] = {
      {"before the first instruction", {insn::Exit{}}, 1, 0, first},
      {"after the second taken branch", {insn::Nop{}, insn::Jump{imm<ImmediateValue25>(-1)}}, 3, 4, first},
      {"straight code", std::vector<BaseInstruction>(5000, insn::Nop{}), 2, detail::STOP_POLL_INTERVAL,
       first + 4 * detail::STOP_POLL_INTERVAL},
  };
  for (const Case& c : cases) {
    const Outcome outcome = run_loop(c.program, {}, c.stop_at);
    EXPECT_EQ(outcome.end, "Stopped") << c.name;
    EXPECT_EQ(outcome.profile.instruction_count(), c.executed) << c.name;
    EXPECT_EQ(outcome.pc, c.pc) << c.name;
  }
}

}  // namespace
}  // namespace npu
