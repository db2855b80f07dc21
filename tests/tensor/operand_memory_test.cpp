// What an ExecuteTensorUnit holds for its operands: bounded by the SRAM and
// not by the length of the walks, and given back when the instruction ends.
// On the 256-slice veltrina-4pe, whose SRAM is 1 GiB, every slice walks a
// quarter MiB of its bytes 32 times over: 2 GiB read in all, through the
// dot-product engine, which keeps no output.

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/register_map.hpp"
#include "support/resident_memory.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "tensor/enable_bitmap.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_unit.hpp"

namespace npu {
namespace {

constexpr std::uint16_t WORDS_PER_PASS = 32768;
constexpr std::uint16_t PASSES = 32;
// What the instruction may hold beyond one copy of the SRAM, and keep: its
// scratch is about 3 MiB, or 13 under AddressSanitizer, whose quarantine
// keeps freed blocks resident for a while.
constexpr std::size_t SCRATCH_BYTES = std::size_t{16} << 20;

// The resident size of this process now, in bytes.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string word; status >> word;) {
    if (word == "VmRSS:") {
      std::size_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

// Every slice reads WORDS_PER_PASS words from offset 0, PASSES times, a flit
// a packet; each input feeds one MAC row for one step, and the row pops
// every ROW_STEPS steps. The engine takes every input the walk makes, or
// fails.
constexpr std::uint16_t ROW_STEPS = 4096;

RegisterMap revisiting_walk(std::uint16_t passes) {
  const Config& config = global_config();
  const std::uint32_t word = config.sram_access_width;
  const std::uint32_t flit_words = config.fetch_network_width / word;
  const std::uint32_t flits = config.mac_width / config.fetch_network_width;
  const std::uint32_t inputs_per_pass = WORDS_PER_PASS / (flits * flit_words);
  RegisterMap map = RegisterMap::clear();
  map.fetch_unit.last_dim = 1;
  map.fetch_unit.last_dim_rightmost_valid_count = static_cast<std::uint8_t>(word);
  map.fetch_unit.limits = {1, WORDS_PER_PASS, passes, 1, 1, 1, 1, 1};
  map.fetch_unit.strides = {0, static_cast<std::int32_t>(word), 0, 0, 0, 0, 0, 0};
  map.fetch_unit.words_per_packet = static_cast<std::uint8_t>(flit_words);
  DotProductEngine& engine = map.dot_product_engine;
  engine.reg_read_size = static_cast<std::uint8_t>(std::countr_zero(config.mac_width));
  engine.mac_rows = 1;
  engine.acc_limit = ROW_STEPS;
  engine.flits_per_input = static_cast<std::uint8_t>(flits);
  engine.pop_dim = 1;
  engine.iter_seq_limits = {1, static_cast<std::uint16_t>(inputs_per_pass), passes, 1, 1, 1, 1, 1};
  return map;
}

TEST(OperandMemoryOnVeltrina4pe, ATwoGibReadHoldsAtMostOneSramAndGivesItBack) {
  const Config& config = global_config();
  ASSERT_EQ(config.num_slices, 256u);
  PeDataMemory memory;
  DataMemoryForTu view(memory.store());
  for (const std::span<std::uint8_t> slice : view.slices_by_element<std::uint8_t>()) {
    for (std::size_t k = 0; k < std::size_t{WORDS_PER_PASS} * config.sram_access_width; ++k) {
      slice[k] = static_cast<std::uint8_t>(k % 7);
    }
  }
  // One pass first: the pool's threads and the engines' state are then in
  // place, as after any instruction.
  TensorUnit unit;
  for (RegisterMap& map : unit.register_maps()) map = revisiting_walk(1);
  unit.execute(EnableBitmap(0x07), view);
  for (RegisterMap& map : unit.register_maps()) map = revisiting_walk(PASSES);
  const std::uint64_t read = std::uint64_t{config.num_slices} * WORDS_PER_PASS * PASSES * config.sram_access_width;
  ASSERT_EQ(read, std::uint64_t{2} << 30);

  const std::size_t before = resident_bytes();
  const testing::PeakResident peak;
  unit.execute(EnableBitmap(0x07), view);
  const std::size_t growth = peak.growth();
  const std::size_t after = resident_bytes();
  RecordProperty("peak_growth_kib", std::to_string(growth >> 10));
  RecordProperty("kept_kib",
                 std::to_string((static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before)) / 1024));
  if (testing::PEAK_RESIDENT_IS_THE_PROGRAMS) {
    EXPECT_LE(growth, memory.store().size() + SCRATCH_BYTES);
    EXPECT_LE(after, before + SCRATCH_BYTES);
  }
}

}  // namespace
}  // namespace npu
