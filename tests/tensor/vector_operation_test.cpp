// The vector operation over every slice of a PE: each slice's fetched bytes
// through the vector engine, committed into its own slice, the same on one
// thread as on many.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/register_map.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "tensor/enable_bitmap.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/slice_pool.hpp"
#include "tensor/tensor_unit.hpp"

namespace npu {
namespace {

constexpr std::uint32_t WORDS = 256;
constexpr std::uint32_t COMMIT_BASE = 64 * 1024;
constexpr std::int32_t FACTOR = 3;

const Config& config() { return global_config(); }

// Every slice reads WORDS words from its start, a flit a packet; the vector
// engine multiplies each value by FACTOR into a 32-bit result, and WORDS
// words of results are committed from COMMIT_BASE on.
RegisterMap products_image() {
  const std::uint32_t word = config().sram_access_width;
  RegisterMap map = RegisterMap::clear();
  map.fetch_unit.last_dim = 1;
  map.fetch_unit.last_dim_rightmost_valid_count = static_cast<std::uint8_t>(word);
  map.fetch_unit.limits = {1, static_cast<std::uint16_t>(WORDS), 1, 1, 1, 1, 1, 1};
  map.fetch_unit.strides = {0, static_cast<std::int32_t>(word), 0, 0, 0, 0, 0, 0};
  map.fetch_unit.words_per_packet = static_cast<std::uint8_t>(config().fetch_network_width / word);
  map.commit_sequencer.slice_enable_bitmap_mask.words.fill(0xFFFFFFFF);
  map.commit_sequencer.base = COMMIT_BASE;
  map.commit_sequencer.limits = {static_cast<std::uint16_t>(WORDS), 1, 1, 1, 1, 1, 1, 1};
  map.commit_sequencer.strides = {static_cast<std::int32_t>(word), 0, 0, 0, 0, 0, 0, 0};
  VectorEngine& ve = map.vector_engine;
  ve.io_mode = 3;
  ve.register_sets = 1;
  ve.register_reuse_count = 1;
  ve.fu_instructions = {0x01, 0, 0, 0, 0, 0};
  ve.fu_private_registers.fill(FACTOR);
  return map;
}

// Byte k of slice s; no two slices alike.
std::uint8_t input_byte(std::size_t slice, std::size_t k) {
  return static_cast<std::uint8_t>(k * 7 + slice * 13 + k / 251);
}

// Every slice's committed bytes after one vector operation on `threads` threads.
std::vector<std::vector<std::uint8_t>> commits_on(std::size_t threads) {
  const SlicePoolLimit limit(threads);
  PeDataMemory memory;
  const std::span<std::uint8_t> store = memory.store();
  const std::size_t slice_size = config().size_actual_sram_slice;
  const std::size_t commit_bytes = std::size_t{WORDS} * config().sram_access_width;
  for (std::size_t slice = 0; slice < config().num_slices; ++slice) {
    for (std::size_t k = 0; k < commit_bytes; ++k) store[slice * slice_size + k] = input_byte(slice, k);
  }
  TensorUnit unit;
  for (RegisterMap& map : unit.register_maps()) map = products_image();
  DataMemoryForTu view(store);
  unit.run_vector_operation(EnableBitmap(0x63), view);
  std::vector<std::vector<std::uint8_t>> commits;
  for (std::size_t slice = 0; slice < config().num_slices; ++slice) {
    const std::uint8_t* first = store.data() + slice * slice_size + COMMIT_BASE;
    commits.emplace_back(first, first + commit_bytes);
  }
  return commits;
}

TEST(VectorOperation, EverySliceCommitsTheProductsOfItsOwnValuesWhateverThePool) {
  const std::size_t commit_bytes = std::size_t{WORDS} * config().sram_access_width;
  const std::vector<std::vector<std::uint8_t>> alone = commits_on(1);
  for (std::size_t slice = 0; slice < alone.size(); ++slice) {
    for (std::size_t k = 0; k < commit_bytes / 4; ++k) {
      const std::int32_t expected = static_cast<std::int8_t>(input_byte(slice, k)) * FACTOR;
      const std::uint8_t* word = alone[slice].data() + 4 * k;
      const auto committed = static_cast<std::int32_t>(std::uint32_t{word[0]} | std::uint32_t{word[1]} << 8 |
                                                       std::uint32_t{word[2]} << 16 | std::uint32_t{word[3]} << 24);
      ASSERT_EQ(committed, expected) << "slice " << slice << ", value " << k;
    }
  }
  for (int round = 0; round < 3; ++round) EXPECT_EQ(commits_on(8), alone) << "round " << round;
}

}  // namespace
}  // namespace npu
