// The tensor-unit state of a PE's tasks (one SFR image and engine state per
// slice, and the tensor-DMA block, all zero when a unit is built and after
// each reset) and the three loads that fill it from SRAM.

#include "tensor/tensor_unit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/register_map.hpp"
#include "isa/values/indexes.hpp"
#include "support/fatal_message.hpp"
#include "support/walks.hpp"

namespace npu {
namespace {

using testing::counting;

// Dereferences the result of try_from without testing it, so a caller must pass a word number it
// accepts. That range reaches past the image: 221 is used below and is refused by load_sfr, not
// here.
SfrIndex sfr(std::uint16_t word) { return *SfrIndex::try_from(std::uint64_t{word}); }

// The ASSERT lines end only this helper, not the test that calls it. Each size is asserted before
// the loop over it, because a unit with no slices or no rows would otherwise pass without a single
// comparison.
void expect_fresh(TensorUnit& unit) {
  ASSERT_EQ(unit.register_maps().size(), global_config().num_slices);
  for (const RegisterMap& map : unit.register_maps()) EXPECT_EQ(map, RegisterMap::clear());
  EXPECT_EQ(unit.tensor_dma(), TensorDMARegisterMap{});
  EXPECT_EQ(unit.register_maps().front().vector_engine_data, VectorEngineData::zeroed());
  ASSERT_EQ(unit.dpe_states().size(), global_config().num_slices);
  ASSERT_EQ(unit.ve_states().size(), global_config().num_slices);
  for (const DpeState& state : unit.dpe_states()) {
    EXPECT_EQ(state.register_file().size(), global_config().register_file_size);
    EXPECT_TRUE(std::ranges::all_of(state.register_file(), [](std::int16_t w) { return w == 0; }));
    ASSERT_EQ(state.num_rows(), global_config().num_accumulator_entries());
    for (std::size_t row = 0; row < state.num_rows(); ++row) {
      EXPECT_EQ(state.counter(row), 0);
      EXPECT_TRUE(std::ranges::all_of(state.acc(row), [](std::int32_t v) { return v == 0; }));
    }
  }
  for (const VeState& state : unit.ve_states()) {
    EXPECT_EQ(state.set_index, 0U);
    EXPECT_EQ(state.reuse_index, 0U);
    EXPECT_EQ(state.operand_registers.size(), global_config().sram_access_width);
  }
}

TEST(TensorUnit, StartsWithAZeroImagePerSlice) {
  TensorUnit unit;
  expect_fresh(unit);
}

TEST(TensorUnit, ANewUnitKeepsNothingOfAnEarlierOne) {
  TensorUnit earlier;
  // set_word writes to the maps in the span it is given, here those of all slices.
  RegisterMap::set_word(earlier.register_maps(), sfr(5), 0xDEADBEEF);
  earlier.tensor_dma().enabled_data_memory_network = 3;
  earlier.dpe_states()[3].register_file()[9] = 7;
  earlier.dpe_states()[3].acc(1)[0] = 7;
  earlier.dpe_states()[3].counter(1) = 7;
  earlier.ve_states()[3].operand_registers[0] = 7;
  // Shows that the write took effect up to the last slice; without it the test would pass even if
  // the earlier unit had never changed.
  ASSERT_NE(earlier.register_maps().back(), RegisterMap::clear());
  TensorUnit fresh;
  expect_fresh(fresh);
}

// A PE keeps its unit across tasks: whatever a task changed, through any
// path, is gone after the reset, and the reset after that still finds what
// the next task changes.
TEST(TensorUnit, ResetLeavesNothingOfTheLastTask) {
  // A non-zero fill, so that each of the loads below leaves something behind for the reset to
  // remove.
  std::vector<std::uint8_t> store(global_config().size_actual_sram(), 0x5A);
  // The partition distance must divide the number of slices; the number of slices itself meets
  // that rule in any configuration.
  const std::uint32_t all = global_config().num_slices;
  const struct {
    const char* name;
    std::function<void(TensorUnit&)> change;
  } cases[] = {
      {"an SFR word", [](TensorUnit& u) { RegisterMap::set_word(u.register_maps(), sfr(5), 0xDEADBEEF); }},
      {"the tensor-DMA block", [](TensorUnit& u) { u.tensor_dma().enabled_data_memory_network = 3; }},
      {"the engines' state",
       [](TensorUnit& u) {
         u.dpe_states()[3].register_file()[9] = 7;
         u.dpe_states()[3].acc(1)[0] = 7;
         u.dpe_states()[3].counter(1) = 7;
         u.ve_states()[3].operand_registers[0] = 7;
         u.ve_states()[3].set_index = 2;
       }},
      {"an SFR load", [&](TensorUnit& u) { ASSERT_TRUE(u.load_sfr(0, 64, all, 0, 8, sfr(10), store)); }},
      {"an accumulator load", [&](TensorUnit& u) { ASSERT_TRUE(u.load_accumulator(0, 1, 64, 1, store)); }},
      {"a register-file load",
       [&](TensorUnit& u) { ASSERT_TRUE(u.load_register_file(0, 16, 32, 32, 16, all, 0, store)); }},
  };
  TensorUnit unit;
  // In the second round the first case follows the last one, so the loop also covers a unit that
  // has already been through every kind of change.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}, round {}", c.name, round));
      c.change(unit);
      unit.reset();
      expect_fresh(unit);
      // Has nothing to undo. The next case therefore changes a unit whose last reset found it
      // untouched, which a reset that tracks changes could get wrong.
      unit.reset();
    }
  }
}

TEST(TensorUnit, SlicesHoldImagesOfTheirOwn) {
  TensorUnit unit;
  // subspan(2, 1) covers slice 2 alone, so every other image must still equal a cleared one.
  RegisterMap::set_word(unit.register_maps().subspan(2, 1), sfr(7), 0x12345678);
  for (std::size_t slice = 0; slice < unit.register_maps().size(); ++slice) {
    EXPECT_EQ(unit.register_maps()[slice] == RegisterMap::clear(), slice != 2) << slice;
  }
}

TEST(TensorUnitOnVeltrina, HasOneImagePerSliceOfTheConfiguration) {
  // The test does not choose a configuration itself. expect_fresh takes its sizes from
  // global_config and would pass under another one as well, so this assertion is what ties the
  // test to the architecture.
  ASSERT_EQ(global_config().architecture(), Architecture::Veltrina);
  TensorUnit unit;
  expect_fresh(unit);
}

// A PE's SRAM store, filled slice by slice.
class TensorLoads : public ::testing::Test {
 protected:
  TensorLoads() : store_(global_config().size_actual_sram(), 0) {}

  // `bytes` at `offset` of every slice, each slice's copy with `slice` added to every byte.
  void fill(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
    for (std::uint32_t slice = 0; slice < config().num_slices; ++slice) {
      for (std::size_t k = 0; k < bytes.size(); ++k) {
        // Slice s starts at s × size_actual_sram_slice. The sum wraps at 256: 0xF0 becomes 0x00 in
        // slice 16. Nothing checks that offset plus length stays within a slice, so longer data
        // would run into the next one.
        store_[slice * config().size_actual_sram_slice + offset + k] = static_cast<std::uint8_t>(bytes[k] + slice);
      }
    }
  }
  static const Config& config() { return global_config(); }

  std::vector<std::uint8_t> store_;
  TensorUnit unit_;
};

TEST_F(TensorLoads, AccumulatorLoadShiftsOneByteOfEachValueIntoItsRow) {
  // A row takes num_table_ports packets of fetch_network_width values: 32 lanes.
  const std::size_t lanes = config().mac_width;
  ASSERT_EQ(lanes, 32U);
  fill(0, counting(2 * lanes, 0));
  // The arguments after the address are concat, size in bytes and partition distance. With concat
  // 1 each group of 32 bytes fills a row of its own, so 64 bytes reach rows 0 and 1.
  ASSERT_TRUE(unit_.load_accumulator(0, 1, static_cast<std::uint16_t>(2 * lanes), 1, store_));
  for (std::size_t slice : {std::size_t{0}, std::size_t{5}}) {
    const DpeState& state = unit_.dpe_states()[slice];
    for (std::size_t lane = 0; lane < lanes; ++lane) {
      EXPECT_EQ(state.acc(0)[lane], static_cast<std::int32_t>(lane + slice));
      EXPECT_EQ(state.acc(1)[lane], static_cast<std::int32_t>(lanes + lane + slice));
    }
    // Row 2 lies just past the loaded data, and a load must leave the row counters alone.
    EXPECT_EQ(state.acc(2)[0], 0);
    EXPECT_EQ(state.counter(0), 0);
  }

  // With concat 2 two groups go into row 0: the earlier low 16 bits move up.
  fill(0, std::vector<std::uint8_t>(2 * lanes, 0xF0));
  ASSERT_TRUE(unit_.load_accumulator(0, 2, static_cast<std::uint16_t>(2 * lanes), 1, store_));
  // Lane 3 of row 0 held 3 and takes 0xF0 twice, a byte at a time: 0x3, 0x3F0, 0x3F0F0. Row 1
  // keeps its 35 from the first load because both groups went into row 0.
  EXPECT_EQ(unit_.dpe_states()[0].acc(0)[3], static_cast<std::int32_t>(0x0003F0F0));
  EXPECT_EQ(unit_.dpe_states()[0].acc(1)[3], static_cast<std::int32_t>(32 + 3));
}

TEST_F(TensorLoads, AccumulatorLoadRefusesAPacketCountNotWholeRowsBeforeWritingAnyRow) {
  fill(0, counting(64, 0));
  // 64 bytes are four packets: two groups, not a multiple of concat 3's six packets.
  const std::string message = testing::fatal_message([&] { (void)unit_.load_accumulator(0, 3, 64, 1, store_); });
  EXPECT_EQ(message, "assertion failed: packets.len() % (num_table_ports * concat) == 0");
  // Lane 1 would have received the byte 1. Lane 0's byte is 0, so a stray write there could not be
  // seen.
  EXPECT_EQ(unit_.dpe_states()[0].acc(0)[1], 0);
}

TEST_F(TensorLoads, RegisterFileLoadPlacesFetchedValuesMinusTheZeroPoint) {
  std::vector<std::uint8_t> bytes = counting(32, 0);
  bytes[16] = 0xFF;
  fill(0, bytes);
  // From value 16 of the fetched data, 16 weights at entry 32, zero point 5.
  ASSERT_TRUE(unit_.load_register_file(0, 16, 32, 32, 16, config().num_slices, 5, store_));
  const DpeState& slice0 = unit_.dpe_states()[0];
  // Entries 31 and 48 enclose the sixteen weights at 32 to 47 and must stay zero.
  EXPECT_EQ(slice0.register_file()[31], 0);
  EXPECT_EQ(slice0.register_file()[32], -6);      // 0xFF is -1, minus 5
  EXPECT_EQ(slice0.register_file()[33], 17 - 5);  // 17 minus 5
  EXPECT_EQ(slice0.register_file()[48], 0);
  EXPECT_EQ(unit_.dpe_states()[2].register_file()[33], 17 + 2 - 5);
}

TEST_F(TensorLoads, SfrLoadWritesLowBytesFromTheDestinationWordToTheImageEnd) {
  const std::vector<std::uint8_t> bytes = counting(64, 0);
  fill(0, bytes);
  const std::uint32_t all = config().num_slices;
  // first_byte is the destination word times four, and written is what remains after clipping.
  // Word 218 starts at byte 872, so of sixteen values only 880 - 872 = 8 fit. In the last case the
  // offset of 64 equals the 64 bytes read, which leaves no value to write.
  const struct {
    const char* name;
    std::uint16_t destination, data_offset, data_size;
    std::size_t first_byte, written, first_value;
  } cases[] = {
      {"from value 4, eight values at word 10", 10, 4, 8, 40, 8, 4},
      {"near the end: only what fits before byte 880", 218, 0, 16, 872, 8, 0},
      {"the end of the image takes nothing", 220, 0, 16, 880, 0, 0},
      {"an offset past the data takes nothing", 10, 64, 8, 40, 0, 0},
  };
  for (const auto& c : cases) {
    // A new unit for each case, because the expected image is zero everywhere outside the bytes of
    // that one load.
    TensorUnit unit;
    ASSERT_TRUE(unit.load_sfr(0, 64, all, c.data_offset, c.data_size, sfr(c.destination), store_)) << c.name;
    for (std::size_t slice : {std::size_t{0}, std::size_t{7}}) {
      std::vector<std::uint8_t> expected(RegisterMap::SIZE, 0);
      for (std::size_t k = 0; k < c.written; ++k) {
        expected[c.first_byte + k] = static_cast<std::uint8_t>(c.first_value + k + slice);
      }
      const auto image = unit.register_maps()[slice].bytes();
      EXPECT_EQ(std::vector<std::uint8_t>(image.begin(), image.end()), expected) << c.name << ", slice " << slice;
    }
  }
  TensorUnit unit;
  // Word 221 is byte 884, past the 880 bytes of the image. Word 220 is byte 880 and passes the
  // same check, as the third case shows, so the end itself is a valid destination.
  EXPECT_EQ(testing::fatal_message([&] { (void)unit.load_sfr(0, 64, all, 0, 4, sfr(221), store_); }),
            "assertion failed: dst_byte <= REGISTER_MAP_SIZE");
}

TEST_F(TensorLoads, RefusedOperandsChangeNothing) {
  fill(0, counting(64, 0));
  const std::uint32_t all = config().num_slices;
  // These refusals come back as an error in the Result, unlike the fatal ones above. The
  // remainders behind them are 60 % 8 = 4, 64 % 3 = 1 and 8 % 32 = 8; a distance of 0 gets the
  // same message instead of a division by zero.
  const struct {
    const char* name;
    std::function<Result<void>(TensorUnit&)> load;
    std::string message;
  } cases[] = {
      {"accumulator size not whole words", [&](TensorUnit& u) { return u.load_accumulator(0, 1, 60, 1, store_); },
       "size(60) % sram_access_width(8) should be 0."},
      {"accumulator partition distance", [&](TensorUnit& u) { return u.load_accumulator(0, 1, 64, 3, store_); },
       "num_slices(64) % partition_distance(3) should be 0."},
      {"sfr partition distance", [&](TensorUnit& u) { return u.load_sfr(0, 64, 0, 0, 4, sfr(1), store_); },
       "num_slices(64) % partition_distance(0) should be 0."},
      {"register file offset", [&](TensorUnit& u) { return u.load_register_file(0, 16, 32, 8, 0, all, 0, store_); },
       "rf_offset 8 % mac_width 32 == 0"},
  };
  for (const auto& c : cases) {
    TensorUnit unit;
    const Result<void> result = c.load(unit);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
    EXPECT_EQ(unit.register_maps()[1], RegisterMap::clear()) << c.name;
    // Looks at slice 1, where the first byte in SRAM is 0 + 1. In slice 0 that byte is 0, and a
    // write of it would go unnoticed.
    EXPECT_EQ(unit.dpe_states()[1].acc(0)[0], 0) << c.name;
  }
}

}  // namespace
}  // namespace npu
