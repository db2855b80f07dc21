// The tensor unit's operations end to end: task programs set the SFR images,
// load them from SRAM and run ExecuteTensorUnit; the host fills and reads the
// slices through the data window and sees failures as interrupts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "device_fixture.hpp"
#include "isa/sfr/register_map.hpp"
#include "support/process_threads.hpp"
#include "support/resident_memory.hpp"
#include "support/task_program.hpp"
#include "tensor/slice_pool.hpp"

namespace npu {
namespace {

using testing::Code;
using testing::config;
using testing::DATA_WINDOW;
using testing::INTERRUPTED;
using testing::NOTHING_IN_TIME;
using testing::reg;
using testing::set_sfrs;
using testing::value;

constexpr std::uint32_t COMMIT_BASE = 0x1000;
constexpr std::uint32_t TRANSPOSE = 0x33;     // fetch, transpose engine, commit
constexpr std::uint32_t PASS_THROUGH = 0x23;  // fetch, commit

std::uint32_t word_bytes() { return config().sram_access_width; }

insn::ExecuteTensorUnit execute(std::uint32_t enable_bitmap) {
  return insn::ExecuteTensorUnit{value<UnsignedImmediateValue25>(enable_bitmap)};
}

// Every slice reads `words` whole words from offset 0, one word a packet,
// and commits what it gets as consecutive words from COMMIT_BASE on; the
// transpose engine turns blocks of 8 rows of 4 bytes into 4 rows of 8.
RegisterMap word_stream(std::uint16_t words, std::uint16_t committed_words) {
  RegisterMap map = RegisterMap::clear();
  FetchUnit& fetch = map.fetch_unit;
  fetch.last_dim = 1;
  fetch.last_dim_rightmost_valid_count = static_cast<std::uint8_t>(word_bytes());
  fetch.limits = {1, words, 1, 1, 1, 1, 1, 1};
  fetch.strides = {0, static_cast<std::int32_t>(word_bytes()), 0, 0, 0, 0, 0, 0};
  fetch.words_per_packet = 1;
  fetch.topology = static_cast<std::uint8_t>(FetchTopology::direct);
  CommitSequencer& commit = map.commit_sequencer;
  commit.slice_enable_bitmap_mask.words.fill(0xFFFFFFFF);
  commit.base = COMMIT_BASE;
  commit.limits = {committed_words, 1, 1, 1, 1, 1, 1, 1};
  commit.strides = {static_cast<std::int32_t>(word_bytes()), 0, 0, 0, 0, 0, 0, 0};
  map.transpose_engine = TransposeEngine{.fetch_in_row_width = 4, .fetch_in_rows = 8, .fetch_out_rows = 4};
  return map;
}

// The bytes the host puts at offset 0 of slice `slice`: small enough to be
// signed bytes, different in every slice.
std::uint8_t input_byte(std::uint32_t slice, std::uint32_t k) {
  return static_cast<std::uint8_t>((k * 3 + slice) % 128);
}

class TensorUnitRuns : public testing::DeviceFixture {
 protected:
  // Offset 0 of every slice gets `per_slice` bytes of input_byte.
  void fill_inputs(std::uint16_t pe, std::uint32_t per_slice) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t slice = 0; slice < config().num_slices; ++slice) {
      for (std::uint32_t k = 0; k < per_slice; ++k) bytes.push_back(input_byte(slice, k));
    }
    write_sram(pe, 0, bytes);
  }
  // A task that ends with a commit record, so that the host knows it is done.
  static Code& finish(Code& code) {
    code.set(20, 0x4000).set(21, 0).set(22, static_cast<std::uint32_t>(config().size_dram_bulk));
    return code.add(insn::CommitMemory{reg<DramAddressLow>(20), reg<DramAddressHigh>(21), reg<std::uint32_t>(22)})
        .add(insn::Exit{});
  }
  Waited finished() const { return commit(0x4000, static_cast<std::uint32_t>(config().size_dram_bulk)); }
};

TEST_F(TensorUnitRuns, EachSliceCommitsItsFetchedBytesTransposedOrAsTheyAre) {
  for (const std::uint32_t bitmap : {TRANSPOSE, PASS_THROUGH}) {
    fill_inputs(0, 32);
    Code code;
    set_sfrs(code, word_stream(4, 4));
    code.add(execute(bitmap));
    load(0, finish(code));
    start(0);
    ASSERT_EQ(wait(), finished());
    for (const std::uint32_t slice : {0U, 1U, config().num_slices - 1}) {
      std::vector<std::uint8_t> expected(32);
      for (std::uint32_t k = 0; k < 32; ++k) {
        // Output row o of the block is input column o: byte j of it is row j's byte o.
        const std::uint32_t o = k / 8;
        const std::uint32_t j = k % 8;
        expected[k] = bitmap == TRANSPOSE ? input_byte(slice, j * 4 + o) : input_byte(slice, k);
      }
      EXPECT_EQ(slice_bytes(0, slice, COMMIT_BASE, 32), expected) << "bitmap " << bitmap << ", slice " << slice;
    }
  }
}

TEST_F(TensorUnitRuns, NormalTopologyGivesEveryDestinationOfAGroupTheSameRoundRobin) {
  fill_inputs(0, 16);
  RegisterMap map = word_stream(2, 4);
  map.fetch_unit.topology = static_cast<std::uint8_t>(FetchTopology::normal);
  map.fetch_unit.outer_dim0_size = 2;
  Code code;
  set_sfrs(code, map);
  code.add(execute(PASS_THROUGH));
  load(0, finish(code));
  start(0);
  ASSERT_EQ(wait(), finished());
  // Slices 6 and 7 both get word 0 of 6, word 0 of 7, word 1 of 6, word 1 of 7.
  std::vector<std::uint8_t> expected;
  for (const auto& [slice, word] : {std::pair{6U, 0U}, {7U, 0U}, {6U, 1U}, {7U, 1U}}) {
    for (std::uint32_t k = 0; k < 8; ++k) expected.push_back(input_byte(slice, word * 8 + k));
  }
  EXPECT_EQ(slice_bytes(0, 6, COMMIT_BASE, 32), expected);
  EXPECT_EQ(slice_bytes(0, 7, COMMIT_BASE, 32), expected);
}

TEST_F(TensorUnitRuns, LoadedSfrsGiveEachSliceItsOwnCommitAddress) {
  fill_inputs(0, 8);
  // Word 0x200 of every slice holds the slice's own commit base.
  std::vector<std::uint8_t> bases;
  for (std::uint32_t slice = 0; slice < config().num_slices; ++slice) {
    const std::uint32_t base = 0x1000 + 8 * slice;
    for (int k = 0; k < 4; ++k) bases.push_back(static_cast<std::uint8_t>(base >> (8 * k)));
    for (int k = 4; k < 8; ++k) bases.push_back(0xEE);
  }
  write_sram(0, 0x200, bases);
  Code code;
  set_sfrs(code, word_stream(1, 1));
  constexpr std::uint16_t COMMIT_BASE_WORD = (196 + 32) / 4;
  code.set(1, 0x200).set(2, word_bytes()).set(3, config().num_slices).set(4, COMMIT_BASE_WORD).set(5, 4);
  code.add(insn::LoadSfr{reg<ByteAddress<FetchWordAligned>>(1), reg<std::uint32_t>(2), reg<std::uint32_t>(3),
                         reg<SfrIndex>(4), reg<DataOffsetSize>(5)})
      .add(execute(PASS_THROUGH));
  load(0, finish(code));
  start(0);
  ASSERT_EQ(wait(), finished());
  for (const std::uint32_t slice : {0U, 3U, config().num_slices - 1}) {
    std::vector<std::uint8_t> expected;
    for (std::uint32_t k = 0; k < 8; ++k) expected.push_back(input_byte(slice, k));
    EXPECT_EQ(slice_bytes(0, slice, 0x1000 + 8 * slice, 8), expected) << slice;
  }
}

TEST_F(TensorUnitRuns, AFailingSliceEndsTheTaskAndTheOthersKeepTheirCommits) {
  fill_inputs(0, 8);
  // With zero point 5 the byte 0x80 reads as -133, which no byte holds.
  write_sram(0, 0, [] {
    std::vector<std::uint8_t> bytes(8 * config().num_slices, 0x10);
    bytes[8 * 5] = 0x80;
    return bytes;
  }());
  RegisterMap map = word_stream(1, 1);
  map.fetch_unit.num_zero_points = 1;
  map.fetch_unit.zero_point0 = 5;
  Code code;
  set_sfrs(code, map);
  code.add(execute(PASS_THROUGH)).add(insn::Exit{});
  load(0, code);
  start(0);
  EXPECT_EQ(wait().code, INTERRUPTED);
  EXPECT_EQ(slice_bytes(0, 4, COMMIT_BASE, 8), std::vector<std::uint8_t>(8, 0x10 - 5));
  EXPECT_EQ(slice_bytes(0, 5, COMMIT_BASE, 8), std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(slice_bytes(0, 6, COMMIT_BASE, 8), std::vector<std::uint8_t>(8, 0x10 - 5));
}

TEST_F(TensorUnitRuns, ABitmapWithoutAnOperationEndsTheTaskAndThePeRunsOn) {
  Code refused;
  set_sfrs(refused, word_stream(1, 1));
  refused.add(execute(0x03));
  load(0, finish(refused));
  start(0);
  EXPECT_EQ(wait().code, INTERRUPTED);
  Code code;
  load(0, finish(code));
  start(0);
  EXPECT_EQ(wait(), finished());
}

TEST_F(TensorUnitRuns, EveryTaskStartsWithZeroSfrs) {
  fill_inputs(0, 32);
  Code first;
  set_sfrs(first, word_stream(4, 4));
  first.add(execute(TRANSPOSE));
  finish(first);
  const std::uint32_t second_entry = first.pc();
  Code code = first;
  // The second task runs the transpose engine on a fresh image, where it is off.
  code.add(execute(TRANSPOSE));
  finish(code);
  load(0, code, {Code::origin(), second_entry});
  start(0, 0);
  ASSERT_EQ(wait(), finished());
  start(0, 1);
  EXPECT_EQ(wait().code, INTERRUPTED);
}

// ---- The dot-product engine ----

constexpr std::uint32_t DOT_PRODUCT = 0x27;  // fetch, dot product, output stage
constexpr std::uint32_t WEIGHTS = 0x400;

// Every slice reads `words` words from offset 0, two words (one flit) a
// packet; the engine takes inputs of two flits, one per step, multiplies
// them with the 32 weights from entry 0 into accumulator row 0 and pops it
// after `acc_limit` contributions; `committed_words` words of rows go to
// `commit_base` on.
RegisterMap dot_product(std::uint16_t words, std::uint16_t steps, std::uint16_t acc_limit,
                        std::uint16_t committed_words, std::uint32_t commit_base = COMMIT_BASE) {
  RegisterMap map = word_stream(words, committed_words);
  map.fetch_unit.words_per_packet = 2;
  map.commit_sequencer.base = commit_base;
  DotProductEngine& engine = map.dot_product_engine;
  engine.reg_read_size = 5;
  engine.acc_limit = acc_limit;
  engine.mac_rows = 1;
  engine.flits_per_input = 2;
  engine.iter_seq_limits = {steps, 1, 1, 1, 1, 1, 1, 1};
  return map;
}

// The weight of lane `lane` in slice `slice`, a signed byte.
std::int8_t weight(std::uint32_t slice, std::uint32_t lane) {
  return static_cast<std::int8_t>(static_cast<int>((lane * 5 + slice) % 32) - 16);
}

// The little-endian bytes of `values`.
std::vector<std::uint8_t> le_bytes(const std::vector<std::int32_t>& values) {
  std::vector<std::uint8_t> bytes;
  for (const std::int32_t value : values) {
    for (int k = 0; k < 4; ++k)
      bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * k)));
  }
  return bytes;
}

class DotProductRuns : public TensorUnitRuns {
 protected:
  // Every slice's 32 weights at WEIGHTS, then a register-file load of them
  // into entries 0 to 31.
  void load_weights(std::uint16_t pe, Code& code) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t slice = 0; slice < config().num_slices; ++slice) {
      for (std::uint32_t lane = 0; lane < 32; ++lane) bytes.push_back(static_cast<std::uint8_t>(weight(slice, lane)));
    }
    write_sram(pe, WEIGHTS, bytes);
    code.set(1, WEIGHTS).set(2, 32u << 16 | 32).set(3, 0).set(4, config().num_slices).set(5, 0);
    code.add(insn::LoadRegisterFile{reg<ByteAddress<FetchWordAligned>>(1), reg<FetchWriteSize>(2), reg<DataRfOffset>(3),
                                    reg<std::uint32_t>(4), reg<std::int8_t>(5)});
  }
  // What lane `lane` of a row of slice `slice` holds after the inputs
  // `first` .. `first + count - 1` (32 bytes each from offset 0).
  static std::int32_t dot(std::uint32_t slice, std::uint32_t lane, std::initializer_list<std::uint32_t> inputs) {
    std::int32_t sum = 0;
    for (const std::uint32_t input : inputs) sum += weight(slice, lane) * input_byte(slice, 32 * input + lane);
    return sum;
  }
};

TEST_F(DotProductRuns, EachSliceCommitsItsRowsAsLittleEndianWords) {
  fill_inputs(0, 64);
  Code code;
  load_weights(0, code);
  set_sfrs(code, dot_product(8, 2, 2, 16));
  code.add(execute(DOT_PRODUCT));
  load(0, finish(code));
  start(0);
  ASSERT_EQ(wait(), finished());
  for (const std::uint32_t slice : {0U, 1U, config().num_slices - 1}) {
    std::vector<std::int32_t> row(32);
    for (std::uint32_t lane = 0; lane < 32; ++lane) row[lane] = dot(slice, lane, {0, 1});
    EXPECT_EQ(slice_bytes(0, slice, COMMIT_BASE, 128), le_bytes(row)) << "slice " << slice;
  }
}

TEST_F(DotProductRuns, AccumulatorsLastForTheTaskAndStartAtZeroInTheNext) {
  fill_inputs(0, 64);
  constexpr std::uint32_t LATER_BASE = 0x2000;
  Code code;
  load_weights(0, code);
  // Two contributions of three: no row pops.
  set_sfrs(code, dot_product(8, 2, 3, 16));
  code.add(execute(DOT_PRODUCT));
  const std::uint32_t second_task = code.pc();
  // The third contribution, input 0 once more, pops the row.
  set_sfrs(code, dot_product(4, 1, 3, 16, LATER_BASE));
  code.add(execute(DOT_PRODUCT));
  finish(code);
  load(0, code, {Code::origin(), second_task});
  write_sram(0, COMMIT_BASE, std::vector<std::uint8_t>(128 * config().num_slices, 0));
  write_sram(0, LATER_BASE, std::vector<std::uint8_t>(128 * config().num_slices, 0));
  start(0, 0);
  ASSERT_EQ(wait(), finished());
  std::vector<std::int32_t> row(32);
  for (std::uint32_t lane = 0; lane < 32; ++lane) row[lane] = dot(5, lane, {0, 1, 0});
  EXPECT_EQ(slice_bytes(0, 5, COMMIT_BASE, 128), std::vector<std::uint8_t>(128, 0));
  EXPECT_EQ(slice_bytes(0, 5, LATER_BASE, 128), le_bytes(row));

  // A task of its own: the one contribution pops nothing in a fresh row.
  write_sram(0, LATER_BASE, std::vector<std::uint8_t>(128 * config().num_slices, 0));
  start(0, 1);
  ASSERT_EQ(wait(), finished());
  EXPECT_EQ(slice_bytes(0, 5, LATER_BASE, 128), std::vector<std::uint8_t>(128, 0));
}

TEST_F(DotProductRuns, LookupReadsTheTableThatLoadAccumulatorPutIntoTheRows) {
  constexpr std::uint32_t TABLE = 0x800;
  // Entry v of the table: lane v mod 16 of accumulator row v / 16, each row
  // loaded from 32 bytes of its slice.
  const auto entry = [](std::uint32_t slice, std::uint32_t v) { return static_cast<std::uint8_t>(v * 7 + slice); };
  std::vector<std::uint8_t> table;
  for (std::uint32_t slice = 0; slice < config().num_slices; ++slice) {
    for (std::uint32_t row = 0; row < 16; ++row) {
      for (std::uint32_t lane = 0; lane < 32; ++lane) {
        table.push_back(lane < 16 ? entry(slice, row * 16 + lane) : std::uint8_t{0xAB});
      }
    }
  }
  write_sram(0, TABLE, table);
  fill_inputs(0, 64);
  Code code;
  code.set(1, TABLE).set(2, 1u << 16 | 512).set(3, 1);
  code.add(
      insn::LoadAccumulator{reg<ByteAddress<FetchWordAligned>>(1), reg<DataConcatLimitSize>(2), reg<std::uint32_t>(3)});
  RegisterMap map = dot_product(8, 2, 1, 32);
  map.dot_product_engine.operation = 4;
  set_sfrs(code, map);
  code.add(execute(DOT_PRODUCT));
  load(0, finish(code));
  start(0);
  ASSERT_EQ(wait(), finished());
  for (const std::uint32_t slice : {0U, 9U}) {
    std::vector<std::int32_t> rows;
    for (std::uint32_t input = 0; input < 2; ++input) {
      for (std::uint32_t lane = 0; lane < 32; ++lane) {
        // Port p takes element p of the window and serves lanes 16p to 16p + 15.
        const std::uint32_t v = input_byte(slice, 32 * input + lane / 16);
        rows.push_back(v % 16 == lane % 16 ? entry(slice, v) : 0);
      }
    }
    EXPECT_EQ(slice_bytes(0, slice, COMMIT_BASE, 256), le_bytes(rows)) << "slice " << slice;
  }
}

TEST_F(DotProductRuns, AnOverflowOfDataEndsTheTask) {
  // Byte 0x7F minus zero point -128 is 255; times weight 127, 80000 times,
  // exceeds 2^31.
  write_sram(0, 0, std::vector<std::uint8_t>(32 * config().num_slices, 0x7F));
  write_sram(0, WEIGHTS, std::vector<std::uint8_t>(32 * config().num_slices, 0x7F));
  Code code;
  code.set(1, WEIGHTS).set(2, 32u << 16 | 32).set(3, 0).set(4, config().num_slices).set(5, 0);
  code.add(insn::LoadRegisterFile{reg<ByteAddress<FetchWordAligned>>(1), reg<FetchWriteSize>(2), reg<DataRfOffset>(3),
                                  reg<std::uint32_t>(4), reg<std::int8_t>(5)});
  RegisterMap map = dot_product(4, 1, 0, 0);
  map.fetch_unit.num_zero_points = 1;
  map.fetch_unit.zero_point0 = -128;
  map.dot_product_engine.iter_seq_limits = {40000, 2, 1, 1, 1, 1, 1, 1};
  map.dot_product_engine.pop_dim = 2;
  set_sfrs(code, map);
  code.add(execute(DOT_PRODUCT));
  load(0, finish(code));
  start(0);
  EXPECT_EQ(wait().code, INTERRUPTED);
}

TEST_F(DotProductRuns, TearingDownTheDeviceCutsShortAnInstructionThatWouldRunForDays) {
  // One input of zeros, held for 65535^3 steps, a row popping every 65535:
  // nothing overflows, and the instruction would run until long after any
  // test's time limit.
  Code code;
  load_weights(0, code);
  RegisterMap map = dot_product(2, 1, 65535, 0);
  map.dot_product_engine.iter_seq_limits = {65535, 65535, 65535, 1, 1, 1, 1, 1};
  map.dot_product_engine.pop_dim = 3;
  set_sfrs(code, map);
  code.add(execute(DOT_PRODUCT));
  load(0, finish(code));
  start(0);
  CommitRecord record{};
  EXPECT_EQ(npu_wait_for_commit(npu_, &record, 100), NOTHING_IN_TIME);
  destroy_npu(npu_);
  npu_ = nullptr;
}

// ---- The global adder tree and the vector engine ----

// Sums of slice pairs 2g, 2g + 1, dealt to slice 2g.
GlobalAdderTree pair_sums() {
  GlobalAdderTree tree;
  tree.global_adder_tree_depth = 1;
  tree.limits = {1, 1, 1, 1, 1, 1, 1, 1};
  return tree;
}

TEST_F(DotProductRuns, DotProductsOfSlicePairsThroughTheVectorEngineMatchTheirArithmetic) {
  // Each slice's 32 lanes: w · x over two inputs; pairs of slices summed;
  // then per lane l (of 2) plus bias[l], shifted right by 5, plus the zero
  // point 1 and clipped to [-100, 100]; each result's low byte committed.
  ASSERT_EQ(config().ve_max_access_width, 2U);
  const std::int32_t bias[2] = {-700, 333};
  fill_inputs(0, 64);
  Code code;
  load_weights(0, code);
  RegisterMap map = dot_product(8, 2, 2, 4);
  map.global_adder_tree = pair_sums();
  VectorEngine& ve = map.vector_engine;
  ve.io_mode = 2;  // 32-bit values in, bytes out
  ve.compaction_count = 4;
  ve.register_sets = 1;
  ve.register_reuse_count = 1;
  ve.fu_instructions = {0, 0, 0x01, 0, 0, 0x01};  // add a private register, shift right by one
  ve.fu_private_registers[2 * 2 + 0] = bias[0];
  ve.fu_private_registers[2 * 2 + 1] = bias[1];
  ve.fu_private_registers[5 * 2 + 0] = 5;
  ve.fu_private_registers[5 * 2 + 1] = 5;
  ve.clip_mode = 1;
  ve.clip_min = -100;
  ve.clip_max = 100;
  ve.zero_point = 1;
  set_sfrs(code, map);
  code.add(execute(0x6F));
  write_sram(0, COMMIT_BASE, std::vector<std::uint8_t>(32 * config().num_slices, 0xEE));
  load(0, finish(code));
  start(0);
  ASSERT_EQ(wait(), finished());
  for (const std::uint32_t pair : {0U, 5U, 31U}) {
    std::vector<std::uint8_t> expected;
    for (std::uint32_t lane = 0; lane < 32; ++lane) {
      const std::int32_t sum = dot(2 * pair, lane, {0, 1}) + dot(2 * pair + 1, lane, {0, 1});
      const std::int32_t shifted = (sum + bias[lane % 2]) >> 5;  // arithmetic: rounds down
      expected.push_back(static_cast<std::uint8_t>(std::clamp(shifted + 1, -100, 100)));
    }
    EXPECT_EQ(slice_bytes(0, 2 * pair, COMMIT_BASE, 32), expected) << "pair " << pair;
    // The odd slice of a pair receives no row and commits nothing.
    EXPECT_EQ(slice_bytes(0, 2 * pair + 1, COMMIT_BASE, 32), std::vector<std::uint8_t>(32, 0xEE)) << "pair " << pair;
  }
}

TEST_F(DotProductRuns, APairsSummedRowsCommitAsFarAsItsCommitWalkGoesAndNoFurther) {
  // Every slice pops a row of 32 sums at each of 4 inputs; the tree deals a
  // pair's 4 summed rows to its even slice, whose commit walk takes 20 words:
  // the first row and a quarter of the second.
  fill_inputs(0, 128);
  Code code;
  load_weights(0, code);
  RegisterMap map = dot_product(16, 4, 1, 20);
  map.global_adder_tree = pair_sums();
  map.global_adder_tree.limits[0] = 4;
  set_sfrs(code, map);
  code.add(execute(0x2F));
  write_sram(0, COMMIT_BASE, std::vector<std::uint8_t>(256 * config().num_slices, 0xEE));
  load(0, finish(code));
  start(0);
  ASSERT_EQ(wait(), finished());
  for (const std::uint32_t pair : {0U, 5U, config().num_slices / 2 - 1}) {
    std::vector<std::int32_t> sums;
    for (std::uint32_t input = 0; input < 4; ++input) {
      for (std::uint32_t lane = 0; lane < 32; ++lane) {
        sums.push_back(dot(2 * pair, lane, {input}) + dot(2 * pair + 1, lane, {input}));
      }
    }
    std::vector<std::uint8_t> expected = le_bytes(sums);
    expected.resize(160);
    expected.resize(256, 0xEE);
    EXPECT_EQ(slice_bytes(0, 2 * pair, COMMIT_BASE, 256), expected) << "pair " << pair;
    EXPECT_EQ(slice_bytes(0, 2 * pair + 1, COMMIT_BASE, 256), std::vector<std::uint8_t>(256, 0xEE)) << "pair " << pair;
  }
}

TEST_F(TensorUnitRuns, TheAdderTreeCombinesFetchedWordsWithoutTheDotProductEngine) {
  // Bytes below 64, so that no sum of two words overflows.
  const auto byte = [](std::uint32_t slice, std::uint32_t k) {
    return static_cast<std::uint8_t>((k * 3 + slice) % 64);
  };
  std::vector<std::uint8_t> inputs;
  for (std::uint32_t slice = 0; slice < config().num_slices; ++slice) {
    for (std::uint32_t k = 0; k < 64; ++k) inputs.push_back(byte(slice, k));
  }
  write_sram(0, 0, inputs);
  RegisterMap map = word_stream(8, 16);
  map.global_adder_tree = pair_sums();
  Code code;
  set_sfrs(code, map);
  code.add(execute(0x2B));
  load(0, finish(code));
  start(0);
  ASSERT_EQ(wait(), finished());
  // Four bytes make a word, a row holds the 16 words of a slice, and the
  // pair's rows are summed into slice 2g.
  std::vector<std::int32_t> words;
  for (std::uint32_t k = 0; k < 16; ++k) {
    std::int32_t sum = 0;
    for (const std::uint32_t slice : {6U, 7U}) {
      std::uint32_t word = 0;
      for (int b = 3; b >= 0; --b) word = word << 8 | byte(slice, 4 * k + static_cast<std::uint32_t>(b));
      sum += static_cast<std::int32_t>(word);
    }
    words.push_back(sum);
  }
  EXPECT_EQ(slice_bytes(0, 6, COMMIT_BASE, 64), le_bytes(words));
}

TEST_F(DotProductRuns, BrokenAdderTreeAndVectorEngineSettingsEndTheTask) {
  const struct {
    const char* name;
    std::uint32_t bitmap;
    void (*change)(RegisterMap&);
  } cases[] = {
      {"a row dealt beyond the last slice", 0x2F, [](RegisterMap& map) { map.global_adder_tree.base = 200; }},
      {"a functional-unit byte the hardware lacks", 0x67,
       [](RegisterMap& map) { map.vector_engine.fu_instructions[0] = 0x05; }},
  };
  for (const auto& c : cases) {
    fill_inputs(0, 64);
    Code code;
    load_weights(0, code);
    RegisterMap map = dot_product(8, 2, 2, 16);
    map.global_adder_tree = pair_sums();
    map.vector_engine.io_mode = 3;
    map.vector_engine.register_sets = 1;
    map.vector_engine.register_reuse_count = 1;
    c.change(map);
    set_sfrs(code, map);
    code.add(execute(c.bitmap));
    load(0, finish(code));
    start(0);
    EXPECT_EQ(wait().code, INTERRUPTED) << c.name;
  }
}

// Everything a run leaves behind that the host can see.
struct Outcome {
  std::vector<std::uint8_t> sram[2];
  std::vector<std::uint64_t> commits;
  bool operator==(const Outcome&) const = default;
};

TEST_F(DotProductRuns, ResultsDoNotDependOnThePoolOrOnAnotherPeRunningAtTheSameTime) {
  const auto run = [&](std::size_t threads) {
    const SlicePoolLimit limit(threads);
    Code code;
    RegisterMap map = word_stream(8, 16);
    map.fetch_unit.topology = static_cast<std::uint8_t>(FetchTopology::interleaved);
    map.fetch_unit.outer_dim0_size = 4;
    set_sfrs(code, map);
    code.add(execute(TRANSPOSE));
    set_sfrs(code, word_stream(4, 4));
    code.add(execute(PASS_THROUGH));
    // The dot-product path over full windows, whose lanes are all data.
    code.set(1, 0).set(2, 32u << 16 | 32).set(3, 0).set(4, config().num_slices).set(5, 0);
    code.add(insn::LoadRegisterFile{reg<ByteAddress<FetchWordAligned>>(1), reg<FetchWriteSize>(2), reg<DataRfOffset>(3),
                                    reg<std::uint32_t>(4), reg<std::int8_t>(5)});
    RegisterMap products = dot_product(8, 2, 1, 32, COMMIT_BASE + 64);
    products.fetch_unit.topology = static_cast<std::uint8_t>(FetchTopology::normal);
    products.fetch_unit.outer_dim0_size = 2;
    set_sfrs(code, products);
    code.add(execute(DOT_PRODUCT));
    finish(code);
    Outcome outcome;
    for (const std::uint16_t pe : {0, 1}) {
      write_sram(pe, COMMIT_BASE, std::vector<std::uint8_t>(128 * config().num_slices, 0));
      fill_inputs(pe, 64);
      load(pe, code);
    }
    start(0);
    start(1);
    for (int k = 0; k < 2; ++k) {
      const Waited waited = wait();
      outcome.commits.push_back(static_cast<std::uint64_t>(waited.code) << 32 | waited.size);
    }
    for (const std::uint16_t pe : {0, 1}) {
      outcome.sram[pe] = read_sram(pe, DATA_WINDOW + COMMIT_BASE, 128 * config().num_slices);
    }
    return outcome;
  };
  const Outcome alone = run(1);
  EXPECT_EQ(alone.sram[0], alone.sram[1]);
  for (int round = 0; round < 3; ++round) EXPECT_EQ(run(8), alone) << "round " << round;
}

// ---- Walks far longer than the SRAM ----

using npu::testing::thread_count;

constexpr std::uint32_t DOT_PRODUCT_ONLY = 0x07;  // fetch, dot product

// Every slice reads a quarter of its bytes `passes` times, a flit a packet,
// into one MAC row whose sums pop every 4096 inputs; nothing is committed.
RegisterMap revisiting_walk(std::uint16_t passes_low, std::uint16_t passes_high) {
  const std::uint32_t words = static_cast<std::uint32_t>(config().size_actual_sram_slice / word_bytes() / 4);
  RegisterMap map = word_stream(static_cast<std::uint16_t>(words), 0);
  map.fetch_unit.limits = {1, static_cast<std::uint16_t>(words), passes_low, passes_high, 1, 1, 1, 1};
  map.fetch_unit.words_per_packet = 2;
  DotProductEngine& engine = map.dot_product_engine;
  engine.reg_read_size = 5;
  engine.acc_limit = 4096;
  engine.mac_rows = 1;
  engine.flits_per_input = 2;
  engine.iter_seq_limits = {1, static_cast<std::uint16_t>(words / 4), passes_low, passes_high, 1, 1, 1, 1};
  return map;
}

TEST(LongWalks, HoldAtMostTheSramWhetherTheyEndOrTheDeviceCutsThemShortAndLeaveNoThread) {
  ASSERT_EQ(config().mac_width, 32U);
  // ThreadSanitizer starts a thread of its own with the first thread that a
  // process creates; one made here has it running before the count.
  std::thread([] {}).join();
  const std::size_t threads = thread_count();
  const testing::PeakResident resident;
  Npu* npu = nullptr;
  ASSERT_EQ(create_npu(nullptr, &npu), 0);
  // Task 0 reads its PE's SRAM 16 times over and ends with a commit record;
  // task 1 would read it for days.
  Code code;
  set_sfrs(code, revisiting_walk(64, 1)).add(execute(DOT_PRODUCT_ONLY));
  code.set(20, 0x4000).set(21, 0).set(22, static_cast<std::uint32_t>(config().size_dram_bulk));
  code.add(insn::CommitMemory{reg<DramAddressLow>(20), reg<DramAddressHigh>(21), reg<std::uint32_t>(22)});
  code.add(insn::Exit{});
  const std::uint32_t endless = code.pc();
  set_sfrs(code, revisiting_walk(65535, 65535)).add(execute(DOT_PRODUCT_ONLY)).add(insn::Exit{});
  testing::ProgramBuilder builder;
  builder.pe(0).task(1, Code::origin()).task(1, endless).fill_tasks().instructions(code.records());
  const std::vector<std::uint8_t> binary = builder.build();
  ASSERT_EQ(npu_program_binary(npu, binary.data(), static_cast<std::uint32_t>(binary.size())), 0);

  ASSERT_EQ(npu_send_operand_scalar(npu, 0, 0, 0, 0), 0);
  CommitRecord record{};
  ASSERT_EQ(npu_wait_for_commit(npu, &record, testing::WAIT_LIMIT_MS), 0);
  ASSERT_EQ(npu_send_operand_scalar(npu, 0, 1, 0, 0), 0);
  EXPECT_EQ(npu_wait_for_commit(npu, &record, 500), NOTHING_IN_TIME);
  destroy_npu(npu);

  EXPECT_EQ(thread_count(), threads);
  if (testing::PEAK_RESIDENT_IS_THE_PROGRAMS) {
    // The PE's SRAM, its engines' state and the instruction's scratch.
    EXPECT_LE(resident.growth(), config().size_actual_sram() + (std::size_t{32} << 20));
  }
}

}  // namespace
}  // namespace npu
