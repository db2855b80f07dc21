// The tensor unit's operations end to end: task programs set the SFR images,
// load them from SRAM and run ExecuteTensorUnit; the host fills and reads the
// slices through the data window and sees failures as interrupts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "device_fixture.hpp"
#include "isa/register_map.hpp"
#include "task_program.hpp"
#include "tensor/slice_pool.hpp"

namespace npu {
namespace {

using testing::Code;
using testing::config;
using testing::DATA_WINDOW;
using testing::INTERRUPTED;
using testing::reg;
using testing::value;

constexpr std::uint32_t COMMIT_BASE = 0x1000;
constexpr std::uint32_t TRANSPOSE = 0x33;     // fetch, transpose engine, commit
constexpr std::uint32_t PASS_THROUGH = 0x23;  // fetch, commit

std::uint32_t word_bytes() { return config().sram_access_width; }

// Writes every non-zero word of `map` into every slice's image through
// register `scratch`.
void set_sfrs(Code& code, const RegisterMap& map, std::uint8_t scratch = 30) {
  const auto bytes = map.bytes();
  for (std::uint16_t word = 0; word < RegisterMap::WORDS; ++word) {
    std::uint32_t value = 0;
    for (int k = 3; k >= 0; --k) value = (value << 8) | bytes[4 * word + k];
    if (value == 0) continue;
    code.set(scratch, value).add(insn::SetSfrFromRegister{reg<std::uint32_t>(scratch), *SfrIndex::try_from(word)});
  }
}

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

TEST_F(TensorUnitRuns, BitmapsWithoutABuiltOperationEndTheTaskAndThePeRunsOn) {
  const struct {
    std::uint32_t bitmap;
    const char* why;
  } cases[] = {
      {0x03, "no operation's mask"},
      {0x27, "the dot-product engine"},
      {0x2B, "the global adder tree"},
      {0x63, "the vector engine"},
  };
  for (const auto& c : cases) {
    Code code;
    set_sfrs(code, word_stream(1, 1));
    code.add(execute(c.bitmap));
    load(0, finish(code));
    start(0);
    EXPECT_EQ(wait().code, INTERRUPTED) << c.why;
  }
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

// Everything a run leaves behind that the host can see.
struct Outcome {
  std::vector<std::uint8_t> sram[2];
  std::vector<std::uint64_t> commits;
  bool operator==(const Outcome&) const = default;
};

TEST_F(TensorUnitRuns, ResultsDoNotDependOnThePoolOrOnAnotherPeRunningAtTheSameTime) {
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

}  // namespace
}  // namespace npu
