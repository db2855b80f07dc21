// The control-flow state of a PE: where a new PE starts, relative jump
// targets, interleaved SRAM addresses, the profile counters, the wall-clock
// microseconds and the error of a task that brings too many operands.

#include "pe/control_flow_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "config/config.hpp"
#include "isa/program/program_binary.hpp"
#include "support/fatal_message.hpp"
#include "util/report.hpp"

namespace npu {
namespace {

using testing::fatal_message;

TEST(ControlFlowEngine, StartsAtTheFirstInstructionWithEverythingOff) {
  const ControlFlowEngine engine(9);
  ASSERT_EQ(global_config().num_tasks, 7u);
  // The first instruction follows the task section: 7 tasks take 28 bytes, four for each.
  EXPECT_EQ(engine.pc(), 28u);
  EXPECT_EQ(engine.pc(), task_section_bytes());
  EXPECT_EQ(engine.pe_id(), 9);
  EXPECT_FALSE(engine.profile_enabled());
  EXPECT_EQ(engine.sram_address_mode(), 0);
  EXPECT_EQ(engine.profile(), ProfileData{});
  EXPECT_EQ(engine.profile().instruction_count(), 0u);
  EXPECT_FALSE(engine.profile().last_branch_taken());
  EXPECT_EQ(engine.profile().last_branch_taken_target(), 0u);
}

TEST(ControlFlowEngine, RelativeTargetCountsWordsFromThePc) {
  struct Case {
    std::uint32_t pc;
    std::int64_t offset;
    std::int64_t target;
  };
  // The target is pc + 4 * offset in signed 64-bit arithmetic, and it does not wrap at 32 bits.
  // From 0x100, -2 gives 0xF8; from 0, -1 gives -4; from 0xFFFFFFFF, 1 gives 0x100000003.
  const Case cases[] = {
      {40, -1, 36}, {40, 0, 40}, {0x100, -2, 0xF8}, {0, -1, -4}, {0xFFFFFFFF, 1, 0x100000003},
  };
  ControlFlowEngine engine(0);
  for (const Case& c : cases) {
    engine.set_pc(c.pc);
    EXPECT_EQ(engine.relative_target(c.offset), c.target) << c.pc << " " << c.offset;
  }
  constexpr std::int64_t MAX = std::numeric_limits<std::int64_t>::max();
  // MAX / 2 times 4 already overflows, so the multiplication fails before the pc matters.
  EXPECT_EQ(fatal_message([&] { engine.relative_target(MAX / 2); }), "attempt to multiply with overflow");
  engine.set_pc(8);
  // MAX / 4 times 4 is MAX - 3, which still fits. Adding a pc of 8 then overflows, so this reaches
  // the second check.
  EXPECT_EQ(fatal_message([&] { engine.relative_target(MAX / 4); }), "attempt to add with overflow");
}

TEST(ControlFlowEngine, ModesAndSwitchesHoldWhatWasSet) {
  ControlFlowEngine engine(0);
  engine.set_profile_enabled(true);
  engine.set_sram_address_mode(1);
  // The setter takes any 32-bit value, including one that is not a multiple of four.
  engine.set_pc(0xFFFFFFFF);
  EXPECT_TRUE(engine.profile_enabled());
  EXPECT_EQ(engine.sram_address_mode(), 1);
  EXPECT_EQ(engine.pc(), 0xFFFFFFFFu);
  engine.set_profile_enabled(false);
  EXPECT_FALSE(engine.profile_enabled());
}

TEST(ProfileData, EachIncrementCountsOnlyItsOwnCounter) {
  ProfileData profile;
  profile.inc_instruction_count();
  profile.inc_instruction_count();
  profile.inc_instruction_count();
  profile.inc_tensor_execution_count();
  profile.inc_branch_count();
  profile.inc_branch_count();
  // A taken branch does not raise the branch counter by itself; the caller makes both calls.
  // Likewise, `set_last_branch_taken` below leaves the taken count at 1.
  profile.inc_branch_taken_count();
  profile.inc_dram_to_sram_count();
  profile.inc_dram_to_sram_count();
  profile.inc_dram_to_sram_count();
  profile.inc_dram_to_sram_count();
  profile.inc_sram_to_dram_count();
  profile.inc_sram_to_dram_count();
  profile.inc_sram_to_dram_count();
  profile.inc_sram_to_dram_count();
  profile.inc_sram_to_dram_count();
  profile.set_last_branch_taken(true);
  profile.set_last_branch_taken_target(0x44);
  EXPECT_EQ(profile.instruction_count(), 3u);
  EXPECT_EQ(profile.tensor_execution_count(), 1u);
  EXPECT_EQ(profile.branch_count(), 2u);
  EXPECT_EQ(profile.branch_taken_count(), 1u);
  EXPECT_EQ(profile.dram_to_sram_count(), 4u);
  EXPECT_EQ(profile.sram_to_dram_count(), 5u);
  EXPECT_TRUE(profile.last_branch_taken());
  EXPECT_EQ(profile.last_branch_taken_target(), 0x44u);
}

TEST(InterleavedSramAddress, DealsMacWidthChunksRoundRobinOverTheSlices) {
  const Config& config = global_config();
  ASSERT_EQ(config.mac_width, 32u);
  ASSERT_EQ(config.num_slices, 64u);
  // Neighbouring slices lie this far apart in the address space, whatever part of it is backed by
  // memory.
  const std::uint64_t slice = config.size_sram_slice_address_space;
  struct Case {
    std::uint64_t index;
    std::uint64_t address;
  };
  // With chunk = index / 32, the slice is chunk % 64 and the row is chunk / 64. The address is
  // slice * stride + row * 32 + index % 32. For the last case, index 2087 is chunk 65, so slice 1,
  // row 1, byte 7, which gives stride + 39. The case before it shows chunk 64 returning to slice 0
  // one row further on.
  const Case cases[] = {
      {0, 0},
      {5, 5},
      {32, slice},
      {33, slice + 1},
      {63 * 32 + 31, 63 * slice + 31},
      {64 * 32, 32},
      {64 * 32 + 32 + 7, slice + 32 + 7},
  };
  for (const Case& c : cases) EXPECT_EQ(interleaved_sram_address(c.index), c.address) << c.index;
}

TEST(TimestampUs, CountsMicrosecondsSinceTheEpochModulo2To32) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const system_clock::time_point epoch{};
  EXPECT_EQ(timestamp_us(epoch), 0u);
  // Part of a microsecond is dropped and not rounded: 1999 ns adds 1 to the 3000000.
  EXPECT_EQ(timestamp_us(epoch + seconds(3) + nanoseconds(1999)), 3000001u);
  EXPECT_EQ(timestamp_us(epoch + microseconds((std::uint64_t{1} << 32) + 5)), 5u);
  // One nanosecond before the epoch would become 0 microseconds if cut towards zero, so the
  // refusal cannot rest on a count truncated that way.
  EXPECT_EQ(fatal_message([&] { timestamp_us(epoch - nanoseconds(1)); }),
            "the system clock reads a time before the Unix epoch");
  // The clock itself: the reading lies between two readings around it.
  const std::uint32_t before = timestamp_us(system_clock::now());
  const std::uint32_t now = timestamp_us();
  const std::uint32_t after = timestamp_us(system_clock::now());
  // The unsigned differences keep the order right when the 32-bit count wraps between readings.
  // With before = 0xFFFFFFFE, now = 1 and after = 3, they are 3 and 5, while a plain before <= now
  // would fail.
  EXPECT_LE(static_cast<std::uint32_t>(now - before), static_cast<std::uint32_t>(after - before));
}

TEST(ControlFlowEngineError, TooManyOperandsShowsTheCount) {
  const ControlFlowEngineError error = ControlFlowEngineError::too_many_operands_for_registers(33);
  EXPECT_EQ(display_string(error), "too many operands(33) for registers");
  // The debug form names the variant and its value, while the display form is the sentence a
  // report carries as its message.
  EXPECT_EQ(fmt::format("{}", debug(error)), "TooManyOperandsForRegisters(33)");
  const Report report = Report::from(error);
  EXPECT_EQ(report.message(), "too many operands(33) for registers");
  // The report keeps the typed error beside its text. The null check must abort the test, because
  // the next line dereferences the pointer.
  ASSERT_NE(report.find<ControlFlowEngineError>(), nullptr);
  EXPECT_EQ(report.find<ControlFlowEngineError>()->count(), 33u);
}

}  // namespace
}  // namespace npu
