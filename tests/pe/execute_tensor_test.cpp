// The tensor instructions' arms: how their registers become the tensor
// unit's operands, the refusals before the unit runs, and the count of
// executed tensor instructions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "pe/execute_test_support.hpp"
#include "support/fatal_message.hpp"
#include "support/resident_memory.hpp"
#include "util/checked.hpp"

namespace npu {
namespace {

using testing::fatal_message;
using testing::imm;
using testing::r;
using testing::TestPe;
using testing::TestTask;

insn::ExecuteTensorUnit execute(std::uint32_t enable_bitmap) {
  return insn::ExecuteTensorUnit{imm<UnsignedImmediateValue25>(enable_bitmap)};
}

insn::LoadSfr load_sfr() {
  return insn::LoadSfr{r<ByteAddress<FetchWordAligned>>(1), r<std::uint32_t>(2), r<std::uint32_t>(3), r<SfrIndex>(4),
                       r<DataOffsetSize>(5)};
}

insn::LoadRegisterFile load_register_file() {
  return insn::LoadRegisterFile{r<ByteAddress<FetchWordAligned>>(1), r<FetchWriteSize>(2), r<DataRfOffset>(3),
                                r<std::uint32_t>(4), r<std::int8_t>(5)};
}

insn::LoadAccumulator load_accumulator() {
  return insn::LoadAccumulator{r<ByteAddress<FetchWordAligned>>(1), r<DataConcatLimitSize>(2), r<std::uint32_t>(3)};
}

TEST(TensorInstructions, RefuseBadOperandsBeforeTheUnitRuns) {
  const std::uint32_t all = global_config().num_slices;
  const struct {
    const char* name;
    BaseInstruction instruction;
    std::vector<std::uint32_t> registers;  // r1, r2, ...
    std::string message;
  } cases[] = {
      {"misaligned LoadSfr source", load_sfr(), {4, 8, all, 1, 4}, "invalid alignment(4 % 8 != 0)"},
      {"LoadSfr destination beyond the SFR indexes", load_sfr(), {0, 8, all, 512, 4}, "bitwise_type::ConvertError"},
      {"a destination error comes before the source's", load_sfr(), {4, 8, all, 512, 4}, "bitwise_type::ConvertError"},
      {"LoadRegisterFile zero point beyond a byte",
       load_register_file(),
       {0, (16u << 16) | 32, 0, all, 200},
       "out of range integral type conversion attempted"},
      {"misaligned LoadAccumulator source",
       load_accumulator(),
       {12, (1u << 16) | 64, 1},
       "invalid alignment(12 % 8 != 0)"},
      {"no operation's mask", execute(0x03), {}, "invalid enable bitmap(0b000011)"},
  };
  for (const auto& c : cases) {
    TestPe pe;
    TestTask task(pe);
    for (std::size_t k = 0; k < c.registers.size(); ++k) task.set_reg(static_cast<std::uint8_t>(k + 1), c.registers[k]);
    const Result<ExecutionResult> result = task.run(c.instruction);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    EXPECT_EQ(task.profile().tensor_execution_count(), 0U) << c.name;
    EXPECT_EQ(task.tensor_unit().register_maps()[0], RegisterMap::clear()) << c.name;
  }
}

TEST(TensorInstructions, SplitTheirPairedRegistersAndCountEachExecution) {
  TestPe pe;
  TestTask task(pe);
  std::vector<std::uint8_t> word(global_config().sram_access_width * global_config().num_slices, 0);
  word[0] = 0x11;
  word[1] = 0x22;
  ASSERT_TRUE(pe.data_memory.write(0, std::vector<std::uint8_t>(word.begin(), word.begin() + 8)));
  // LoadSfr: data offset 1 (high half), one value (low half), into word 3.
  const std::vector<std::uint32_t> registers{0, 8, global_config().num_slices, 3, (1u << 16) | 1};
  for (std::size_t k = 0; k < registers.size(); ++k) task.set_reg(static_cast<std::uint8_t>(k + 1), registers[k]);
  ASSERT_TRUE(task.run(load_sfr()));
  EXPECT_EQ(task.tensor_unit().register_maps()[0].bytes()[12], 0x22);
  EXPECT_EQ(task.tensor_unit().register_maps()[0].bytes()[13], 0);
  EXPECT_EQ(task.profile().tensor_execution_count(), 1U);

  // With one word a packet and every limit zero the pass-through operation
  // fetches and commits nothing.
  RegisterMap::set_word(task.tensor_unit().register_maps(), testing::sfr(26), 1);
  ASSERT_TRUE(task.run(execute(0x23)));
  EXPECT_EQ(task.profile().tensor_execution_count(), 2U);
}

TEST(TensorInstructions, LoadsOfTheLargestSizesCostNoCopyOfEverySlicesReadPerSlice) {
  // With a partition distance of 1 every slice receives what all slices
  // read; the loads take from that only the values they use. A partition of
  // all slices gives each slice its own read.
  const Config& config = global_config();
  const std::uint32_t all = config.num_slices;
  const std::uint64_t words = 0xFFFF;
  const std::uint32_t sfr_size = convert<std::uint32_t>(words * config.sram_access_width);
  const auto fetch_size = static_cast<std::uint32_t>(0x10000 - config.fetch_network_width);
  // What each slice's read holds, twice over, at most.
  const std::uint64_t per_slice_reads = 2 * std::uint64_t{all} * 2 * std::max<std::uint64_t>(sfr_size, fetch_size);
  const struct {
    const char* name;
    BaseInstruction instruction;
    std::vector<std::uint32_t> registers;  // r1, r2, ...
  } cases[] = {
      {"LoadSfr to every slice", load_sfr(), {0, sfr_size, 1, 0, 4}},
      {"LoadRegisterFile to every slice", load_register_file(), {0, (64u << 16) | fetch_size, 0, 1, 0}},
      {"LoadAccumulator of each slice's own", load_accumulator(), {0, (1u << 16) | fetch_size, all}},
  };
  for (const auto& c : cases) {
    TestPe pe;
    TestTask task(pe);
    ASSERT_TRUE(pe.data_memory.write(0, std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
    for (std::size_t k = 0; k < c.registers.size(); ++k) task.set_reg(static_cast<std::uint8_t>(k + 1), c.registers[k]);
    const testing::PeakResident resident;
    const std::string outcome = fatal_message([&] {
      const Result<ExecutionResult> result = task.run(c.instruction);
      if (!result) ADD_FAILURE() << c.name << ": " << result.error().message();
    });
    if (testing::PEAK_RESIDENT_IS_THE_PROGRAMS) {
      EXPECT_LT(resident.growth(), per_slice_reads) << c.name;
    }
    if (c.instruction.kind() == InstructionKind::LoadAccumulator) {
      // More groups than accumulator rows: the load fails past the last row.
      const std::size_t rows = task.tensor_unit().dpe_states()[0].num_rows();
      EXPECT_EQ(outcome, fmt::format("index out of bounds: the len is {} but the index is {}", rows, rows)) << c.name;
    } else {
      EXPECT_EQ(outcome, "<no fatal error>") << c.name;
    }
  }
  // Slice 0's SFR image took slice 0's first bytes, as a load of a single word would.
  TestPe pe;
  TestTask task(pe);
  ASSERT_TRUE(pe.data_memory.write(0, std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
  const std::vector<std::uint32_t> registers{0, sfr_size, 1, 0, 4};
  for (std::size_t k = 0; k < registers.size(); ++k) task.set_reg(static_cast<std::uint8_t>(k + 1), registers[k]);
  ASSERT_TRUE(task.run(load_sfr()));
  const std::span<const std::uint8_t> image = task.tensor_unit().register_maps()[0].bytes();
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin(), image.begin() + 4),
            (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44}));
}

}  // namespace
}  // namespace npu
