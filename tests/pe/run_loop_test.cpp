// The operand bookkeeping of a PE: filing into slots, refusals with their
// texts, and the start state of a ready task.
#include "pe/run_loop.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "config/config.hpp"
#include "support/fatal_message.hpp"

namespace npu {
namespace {

TaskOperand scalar(std::uint32_t value) { return task_operand::Scalar{RegisterValue::from_u32(value)}; }
TaskOperand dram(std::uint64_t address, std::uint64_t size) {
  return task_operand::DramMemory{DramAddress::try_from(address).value(), DramSize::from_raw(size).value()};
}

// Entry address 0 and no entry taken from an operand, so the tests below vary just the number and
// kinds of the slots.
TaskInfo task_of(std::vector<OperandKind> kinds) {
  return TaskInfo{std::move(kinds), InstructionAddress::from_raw(0).value(), false};
}

TEST(DataFlowEngine, RefusesAnOperandOfTheWrongKindAndASecondArrival) {
  DataFlowEngine engine;
  const TaskInfo info = task_of({OperandKind::Scalar, OperandKind::Memory});
  // A refused operand must leave its slot empty: the scalar 5 filed into the same slot right after
  // this is accepted.
  const Result<void> mismatch = engine.file(info, 0, 0, dram(4096, 64));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "expected = Scalar\nreceived = DramMemory(DramAddress(4096), DramSize(64))");
  ASSERT_TRUE(engine.file(info, 0, 0, scalar(5)));
  const Result<void> twice = engine.file(info, 0, 0, scalar(6));
  ASSERT_FALSE(twice);
  // The text shows the refused value 6, as register bytes with the lowest first, and not the 5
  // that holds the slot. The reason for the refusal is kept apart, in the causes.
  EXPECT_EQ(twice.error().message(), "accepting operand #0 error, upon RegisterValue([6, 0, 0, 0])");
  ASSERT_NE(twice.error().find<DoubleOperandArrival>(), nullptr);
  EXPECT_EQ(twice.error().causes(), std::vector<std::string>{"operand #0 is already received."});
  // Slot 1 is still empty, so the task is not ready, however often slot 0 was tried.
  EXPECT_FALSE(engine.take_ready());
  // Memory of size 0 counts as an arrival too and completes the task.
  ASSERT_TRUE(engine.file(info, 0, 1, dram(0, 0)));
  EXPECT_EQ(engine.take_ready(), std::optional<std::uint8_t>(0));
}

TEST(DataFlowEngine, ReadyTaskStartsWithRegistersAndAlignedOperandMemory) {
  const Config& config = global_config();
  // The checks below need a span above 32. At exactly 32, the bytes at [32] and [span] would be
  // one byte expected to be both 0 and 2.
  const std::uint64_t span = config.dram_alignment();
  DataFlowEngine engine;
  const TaskInfo info = task_of({OperandKind::Memory, OperandKind::Scalar, OperandKind::Memory});
  ASSERT_TRUE(engine.file(info, 2, 0, dram(0, 32)));
  ASSERT_TRUE(engine.file(info, 2, 1, scalar(7)));
  ASSERT_TRUE(engine.file(info, 2, 2, dram(span, span + 32)));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reads;
  // The reader fills its result with the number of the read, 1 and then 2, so each byte of operand
  // memory shows which operand it came from and 0 marks padding.
  Result<detail::TaskStart> start =
      detail::start_task(engine, info, 2, [&](DramAddress address, DramSize size) -> Result<std::vector<std::uint8_t>> {
        reads.emplace_back(address.into_raw(), size.into_raw());
        return std::vector<std::uint8_t>(size.into_raw(), static_cast<std::uint8_t>(reads.size()));
      });
  ASSERT_TRUE(start);
  EXPECT_EQ(reads.size(), 2U);
  // Each memory operand is padded up to a multiple of the span: 32 bytes take one span, span + 32
  // bytes take two, which makes three.
  ASSERT_EQ(start->operand_memory.size(), 3 * span);
  EXPECT_EQ(start->operand_memory[31], 1);
  EXPECT_EQ(start->operand_memory[32], 0);
  EXPECT_EQ(start->operand_memory[span], 2);
  EXPECT_EQ(start->operand_memory[2 * span + 31], 2);
  EXPECT_EQ(start->operand_memory[2 * span + 32], 0);
  EXPECT_EQ(start->registers.size(), config.num_registers);
  // The scalar is operand 1 but lands in register word 0, since memory operands take up no
  // register.
  EXPECT_EQ(start->registers.words()[0], 7U);
  // Starting the task empties its slots.
  EXPECT_FALSE(engine.is_filled(2, 0));
}

TEST(DataFlowEngine, AFailedDramReadNamesTheOperand) {
  DataFlowEngine engine;
  const TaskInfo info = task_of({OperandKind::Memory});
  ASSERT_TRUE(engine.file(info, 0, 0, dram(64, 32)));
  Result<detail::TaskStart> start = detail::start_task(
      engine, info, 0, [](DramAddress, DramSize) -> Result<std::vector<std::uint8_t>> { return fail("gone"); });
  // The message carries the operand's address and size; the reader's own "gone" is not part of it.
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), "failed to load memory, address: 64, size: 32");
}

TEST(DataFlowEngine, TooManyScalarsForTheRegisters) {
  DataFlowEngine engine;
  const TaskInfo info = task_of(std::vector<OperandKind>(global_config().num_registers + 1, OperandKind::Scalar));
  // The 8-bit index can end this loop only for up to 255 operands, so num_registers must not
  // exceed 254.
  for (std::uint8_t i = 0; i < info.operands.size(); ++i) ASSERT_TRUE(engine.file(info, 0, i, scalar(i)));
  Result<detail::TaskStart> start = detail::start_task(
      engine, info, 0, [](DramAddress, DramSize) -> Result<std::vector<std::uint8_t>> { return fail("unused"); });
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().message(), fmt::format("too many operands({}) for registers", info.operands.size()));
}

}  // namespace
}  // namespace npu
