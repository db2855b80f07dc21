// Tasks run end to end through the C interface: operands go in with the
// three operand functions, the task runs on its PE, and its results are read
// back from SRAM; a failing task reaches the host as an interrupt.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "npu/npu.h"
#include "support/task_program.hpp"

namespace npu {
namespace {

using testing::jump_if;
using testing::mov;
using testing::one_task_program;
using testing::op;
using testing::op_imm;
using testing::store_word;
using RO = RegisterOperatorIndex;
using IO = ImmediateOperatorIndex;

// Host addresses of SRAM start here, while task programs use plain offsets: what a task stores at
// byte 0 the host reads at DATA_WINDOW + 0.
constexpr std::uint32_t DATA_WINDOW = 0x08000000;
// What npu_wait_for_commit returns when a task has failed. The reason does not come with it, so
// the tests below can only tell that a task failed.
constexpr std::int32_t INTERRUPTED = 10;

// Registers and operands carry raw 32-bit patterns, so floats go in and are compared bit for bit,
// without a tolerance.
std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

// Gives each test a device of its own. A test loads a program, sends operands until the task has
// its full set and starts, then looks at the outcome with words() for stored results or wait() for
// an interrupt.
class TaskRun : public ::testing::Test {
 protected:
  // An ASSERT cannot be used in a constructor because it returns from the function, so a failed
  // creation is only recorded here.
  TaskRun() { EXPECT_EQ(create_npu(nullptr, &npu_), 0); }
  ~TaskRun() override {
    // A test may destroy the device itself, provided it then sets npu_ to null.
    if (npu_ != nullptr) destroy_npu(npu_);
  }

  // The ASSERT leaves only this function; the calling test goes on after a failed load.
  void load(const std::vector<std::uint8_t>& binary) {
    ASSERT_EQ(npu_program_binary(npu_, binary.data(), static_cast<std::uint32_t>(binary.size())), 0);
  }

  // The first `count` words of slice 0 of PE `pe`. A read waits behind the
  // PE's operands, so it sees what their tasks stored.
  std::vector<std::uint32_t> words(std::uint16_t pe, std::size_t count) {
    const Config& config = global_config();
    // The read covers mac_width bytes of every slice, with slice 0 first. So `count` may be at
    // most mac_width / 4; beyond that the words would come from slice 1.
    std::vector<std::uint8_t> bytes(std::size_t{config.num_slices} * config.mac_width);
    EXPECT_EQ(npu_read_from_sram(npu_, pe, DATA_WINDOW, static_cast<std::uint32_t>(bytes.size()), bytes.data()), 0);
    std::vector<std::uint32_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
      // Puts the little-endian bytes together: FA FF FF FF becomes 0xFFFFFFFA. Each byte is
      // widened to unsigned before the shift, since 0x80 or more shifted by 24 would not fit a
      // signed int.
      out[i] = static_cast<std::uint32_t>(bytes[4 * i]) | (static_cast<std::uint32_t>(bytes[4 * i + 1]) << 8) |
               (static_cast<std::uint32_t>(bytes[4 * i + 2]) << 16) |
               (static_cast<std::uint32_t>(bytes[4 * i + 3]) << 24);
    }
    return out;
  }

  // Waits up to 5 seconds and hands back only the code; the commit record is dropped.
  std::int32_t wait() {
    CommitRecord record{};
    return npu_wait_for_commit(npu_, &record, 5000);
  }

  ::Npu* npu_ = nullptr;
};

// The less obvious results: the rounding half sum takes -1 and -2, whose half sum -1.5 becomes -2;
// the shift with option 1 stops at the largest signed value instead of losing its top bits; the
// fixed-point input counts in units of 2^-31, so 0x40000000 is 0.5.
TEST_F(TaskRun, ScalarInstructionFamiliesComputeOverTheOperands) {
  // Each program combines r0 and r1 into r2 (r3 is the store base, 0), stores r2 at 0.
  const struct {
    const char* name;
    BaseInstruction instruction;
    // Instructions with one input ignore `b`, but it is still sent, because the program declares
    // two operands.
    std::uint32_t a, b, expected;
  } cases[] = {
      {"add wraps", op(RO::Add, 2, 0, 1), 0x7FFFFFFF, 1, 0x80000000},
      {"subtract", op(RO::Subtract, 2, 0, 1), 5, 7, 0xFFFFFFFE},
      {"xor", op(RO::Xor, 2, 0, 1), 0xF0F0, 0xFF00, 0x0FF0},
      {"rounding half sum", op(RO::RoundingHalfSum, 2, 0, 1), 0xFFFFFFFF, 0xFFFFFFFE, 0xFFFFFFFE},
      {"saturating shift", op(RO::ShiftLeft, 2, 0, 1, 1), 0x40000000, 2, 0x7FFFFFFF},
      {"count leading zeros", op_imm(IO::CountLeadingZero, 2, 0, 0), 1, 0, 31},
      {"fp32 divide", op(RO::FloatDiv, 2, 0, 1), bits(10.0F), bits(4.0F), bits(2.5F)},
      {"fp32 sqrt", op(RO::FloatSqrt, 2, 0, 1), bits(16.0F), 0, bits(4.0F)},
      {"fixed point to float", op(RO::FixedpointToFloat, 2, 0, 1), 0x40000000, 0, bits(0.5F)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(one_task_program(0, 2, {c.instruction, store_word(2, 3, 0), insn::Exit{}}));
    ASSERT_EQ(npu_send_operand_scalar(npu_, 0, 0, 0, c.a), 0);
    ASSERT_EQ(npu_send_operand_scalar(npu_, 0, 0, 1, c.b), 0);
    EXPECT_EQ(words(0, 1)[0], c.expected);
  }
}

TEST_F(TaskRun, OperandsBecomeRegistersInIndexOrderWhateverTheirArrival) {
  load(one_task_program(1, 4,
                        {store_word(0, 4, 0), store_word(1, 4, 4), store_word(2, 4, 8), store_word(3, 4, 12),
                         store_word(5, 4, 16), insn::Exit{}}));
  // Index 2 comes last and completes the set. Each value carries its index, so an operand in the
  // wrong register shows up in the result.
  for (const std::uint8_t index : {3, 1, 0, 2}) {
    ASSERT_EQ(npu_send_operand_scalar(npu_, 1, 0, index, 100U + index), 0);
  }
  // The fifth word is r5, which no operand fills; the store base r4 relies on the same zero start.
  EXPECT_EQ(words(1, 5), (std::vector<std::uint32_t>{100, 101, 102, 103, 0}));
}

// The jump is counted from its own position: the fourth instruction goes back 2 to the add, so the
// mov that clears r2 runs once. The sum is 100 + 99 + ... + 1 = 5050.
TEST_F(TaskRun, LoopsAndBranchesRunUntilExit) {
  // r2 = sum of r0 + r0-1 + ... + 1, for r0 counting down to zero; r1 = step.
  load(one_task_program(0, 2,
                        {mov(2, 0), op(RO::Add, 2, 2, 0), op(RO::Subtract, 0, 0, 1),
                         jump_if(JumpConditionIndex::NotZero, 0, 3, -2), store_word(2, 3, 0), insn::Exit{}}));
  // One call delivers both operands. The program clears r2 itself, so its result does not depend
  // on the third value.
  ASSERT_EQ(npu_send_operand_triple(npu_, 0, 0, 100, 1, 0), 0);
  EXPECT_EQ(words(0, 1)[0], 5050U);
}

// One value of r1 breaks all three instructions, as shift count, completion id and jump target.
// The cases share a device, so each later one also needs the PE to take a new program after a
// failure.
TEST_F(TaskRun, AFailingTaskReachesTheHostAsAnInterrupt) {
  const struct {
    const char* name;
    BaseInstruction instruction;
  } cases[] = {
      {"shift beyond 31", op(RO::ShiftLeft, 2, 0, 1)},
      {"id beyond the completion ids", insn::WaitForCompletion{testing::reg<CompletionId>(1)}},
      {"jump past the image", insn::JumpRegisterA{testing::reg(1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    load(one_task_program(0, 2, {c.instruction, insn::Exit{}}));
    ASSERT_EQ(npu_send_operand_scalar(npu_, 0, 0, 0, 1), 0);
    // 4 x 0x3FFFFFFC lies beyond every instruction image, and is no completion id.
    ASSERT_EQ(npu_send_operand_scalar(npu_, 0, 0, 1, 0x3FFFFFFC), 0);
    // Exit follows the bad instruction, so a task that got past it would end quietly and this wait
    // would not return INTERRUPTED.
    EXPECT_EQ(wait(), INTERRUPTED);
  }
}

TEST_F(TaskRun, AMemoryOperandForAScalarSlotIsAnInterrupt) {
  load(one_task_program(0, 1, {insn::Exit{}}));
  // The call itself succeeds, since its arguments are in range; the mismatch with the scalar slot
  // appears only in the wait.
  ASSERT_EQ(npu_send_operand_memory(npu_, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(wait(), INTERRUPTED);
}

// The second value for slot 0 neither replaces the first nor is lost. The first run adds 1 + 10 =
// 11; the 2 stays queued until 20 completes the next set, giving 22.
TEST_F(TaskRun, ADuplicateOperandFillsItsSlotForTheTasksNextRun) {
  load(one_task_program(0, 2, {op(RO::Add, 2, 0, 1), store_word(2, 3, 0), insn::Exit{}}));
  ASSERT_EQ(npu_send_operand_scalar(npu_, 0, 0, 0, 1), 0);
  ASSERT_EQ(npu_send_operand_scalar(npu_, 0, 0, 0, 2), 0);
  ASSERT_EQ(npu_send_operand_scalar(npu_, 0, 0, 1, 10), 0);
  EXPECT_EQ(words(0, 1)[0], 11U);
  ASSERT_EQ(npu_send_operand_scalar(npu_, 0, 0, 1, 20), 0);
  EXPECT_EQ(words(0, 1)[0], 22U);
}

TEST_F(TaskRun, DestroyEndsATaskThatNeverExits) {
  // A jump by 0 lands on itself, so the Exit is never reached and destroy_npu has to stop a
  // running task.
  load(one_task_program(0, 1, {insn::Jump{testing::value<ImmediateValue25>(0)}, insn::Exit{}}));
  ASSERT_EQ(npu_send_operand_scalar(npu_, 0, 0, 0, 1), 0);
  destroy_npu(npu_);
  npu_ = nullptr;
}

// With 64 registers the longest instruction shapes run past their word and
// keep only operands whose bits past it are 0: even moves, shifts, jumps,
// offsets and lengths in multiples of 4. A program written so loads and runs.
class TaskRunOnVeltrina : public TaskRun {};

TEST_F(TaskRunOnVeltrina, LongerInstructionShapesRunWithTheirOperandsIntact) {
  // The program names r40 to r43 and r63, which exist only with 64 registers.
  ASSERT_EQ(global_config().num_registers, 64u);
  using testing::reg;
  using testing::value;
  // The L and H moves fill the two halves of r41. The jump, fifth in the program, goes 4 forward
  // to the ninth instruction, skipping the moves that would overwrite r40 to r42.
  load(one_task_program(0, 1,
                        {
                            mov(40, -6),  // even values for the 26-bit shapes
                            insn::MovRegisterL{reg<std::int32_t>(41), value<ImmediateValue20>(0x5678)},
                            insn::MovRegisterH{reg<std::int32_t>(41), value<ImmediateValue20>(0x1234)},
                            op_imm(IO::ShiftLeft, 42, 0, 4),                 // multiples of 4 for the 27-bit ones
                            jump_if(JumpConditionIndex::NotZero, 0, 63, 4),  // r63 is 0
                            mov(40, 0),                                      // skipped
                            mov(41, 0),                                      // skipped
                            mov(42, 0),                                      // skipped
                            mov(43, -524288),
                            insn::StoreMultipleRegister{reg(40), reg<ByteAddress<FetchWordAligned>>(63),
                                                        value<ImmediateValue3>(0), value<ImmediateValue12>(4)},
                            store_word(0, 63, 16),
                            insn::Exit{},
                        }));
  ASSERT_EQ(npu_send_operand_scalar(npu_, 0, 0, 0, 0x123), 0);
  // Words 0 to 3 are r40 to r43 from the multiple store: -6, the joined halves, 0x123 << 4 and
  // -524288, the lowest 20-bit immediate. Word 4 is r0, stored at byte 16.
  EXPECT_EQ(words(0, 5), (std::vector<std::uint32_t>{0xFFFFFFFA, 0x12345678, 0x1230, 0xFFF80000, 0x123}));
}

TEST(OperandFunctions, CheckTheirArgumentsInOrder) {
  ::Npu* npu = nullptr;
  ASSERT_EQ(create_npu(nullptr, &npu), 0);
  const Config& config = global_config();
  // Indices count from 0, so num_tasks and num_operands are themselves the first values out of
  // range.
  const auto tasks = static_cast<std::uint16_t>(config.num_tasks);
  const auto operands = static_cast<std::uint8_t>(config.num_operands);
  const auto bulk = config.size_dram_bulk;
  // The first PE this device lacks. It gives 31 where PE 64 gives 2, so the two are separate
  // checks; this holds only while num_pe is below 64.
  const auto absent_pe = static_cast<std::uint16_t>(config.num_pe);
  // The calls run while this table is built, and the loop below only compares their codes. Cases
  // with two bad arguments show which check comes first.
  const struct {
    const char* name;
    std::int32_t code;
    std::int32_t expected;
  } cases[] = {
      {"scalar: pe 64", npu_send_operand_scalar(npu, 64, 0, 0, 1), 2},
      {"scalar: task num_tasks", npu_send_operand_scalar(npu, 0, tasks, 0, 1), 6},
      {"scalar: operand num_operands", npu_send_operand_scalar(npu, 0, 0, operands, 1), 7},
      {"scalar: bad pe before bad task", npu_send_operand_scalar(npu, 64, tasks, operands, 1), 2},
      {"scalar: no such PE here", npu_send_operand_scalar(npu, absent_pe, 0, 0, 1), 31},
      {"scalar: null device", npu_send_operand_scalar(nullptr, 0, 0, 0, 1), 31},
      {"scalar: bad operand before null device", npu_send_operand_scalar(nullptr, 0, 0, operands, 1), 7},
      {"memory: address before pe", npu_send_operand_memory(npu, 64, 0, 0, 1, bulk), 3},
      {"memory: size before pe", npu_send_operand_memory(npu, 64, 0, 0, 0, 1), 4},
      {"memory: pe", npu_send_operand_memory(npu, 64, 0, 0, 0, bulk), 2},
      {"memory: task", npu_send_operand_memory(npu, 0, tasks, 0, 0, bulk), 6},
      {"memory: operand", npu_send_operand_memory(npu, 0, 0, operands, 0, bulk), 7},
      {"memory: null device", npu_send_operand_memory(nullptr, 0, 0, 0, 0, bulk), 31},
      {"memory: address before null device", npu_send_operand_memory(nullptr, 0, 0, 0, 1, bulk), 3},
      {"triple: pe", npu_send_operand_triple(npu, 64, 0, 1, 2, 3), 2},
      {"triple: task", npu_send_operand_triple(npu, 0, tasks, 1, 2, 3), 6},
      {"triple: no such PE here", npu_send_operand_triple(npu, absent_pe, 0, 1, 2, 3), 31},
      {"triple: null device", npu_send_operand_triple(nullptr, 0, 0, 1, 2, 3), 31},
  };
  for (const auto& c : cases) EXPECT_EQ(c.code, c.expected) << c.name;
  destroy_npu(npu);
}

// Calls the models directly, without a device. 10 / 4 and the root of 16 have exact fp32 results,
// so rounding plays no part.
TEST(Fp32Models, MatchTheHostWhereItsResultIsExact) {
  const std::uint32_t ten = bits(10.0F), four = bits(4.0F), sixteen = bits(16.0F);
  std::uint32_t z = 0;
  fp32_divide_model(&ten, &four, &z);
  EXPECT_EQ(z, bits(2.5F));
  fp32_sqrt_model(&sixteen, &z);
  EXPECT_EQ(z, bits(4.0F));
}

}  // namespace
}  // namespace npu
