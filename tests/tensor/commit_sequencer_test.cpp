/*
 * Checks how a commit cuts its data into SRAM words and puts each at the next address of the walk,
 * which words it refuses, and what stays written when it does. The fixture's tests commit into a
 * small slice prefilled with a marker byte and compare it whole, so misplaced writes show up as
 * well as missing ones. Further tests read the trace of a child process and compare pseudo-random
 * walks with a plain model that works one word at a time.
 */
#include "tensor/commit_sequencer/commit_sequencer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/fetch_params.hpp"
#include "support/captured_trace.hpp"
#include "support/fatal_message.hpp"
#include "support/walks.hpp"
#include "tensor/commit_sequencer/commit_sequencer_sfr.hpp"

namespace {

using npu::CommitSequencer;
using npu::FetchUnit;
using npu::testing::counting;
using npu::testing::fatal_message;
using Bytes = std::vector<std::uint8_t>;

// The default configuration's SRAM word.
constexpr std::size_t WORD = 8;
// Holds 32 words, so the aligned offsets at which a whole word fits run from 0 to 248.
constexpr std::size_t SLICE_SIZE = 256;
// What the slice holds where nothing was committed.
constexpr std::uint8_t UNTOUCHED = 0xEE;

// Limits not given become 1, since a zero in any dimension empties the walk. The first dimension
// moves fastest: base 64, limits {2, 3} and strides {8, 64} give 64, 72, 128, 136, 192, 200.
CommitSequencer walk(std::uint32_t base, std::initializer_list<std::uint16_t> limits,
                     std::initializer_list<std::int32_t> strides) {
  CommitSequencer block;
  block.base = base;
  block.limits.fill(1);
  std::ranges::copy(limits, block.limits.begin());
  std::ranges::copy(strides, block.strides.begin());
  block.slice_enable_bitmap_mask.words[0] = 1;  // slice 0
  return block;
}

// Replaces the whole bitmap, including the bit for slice 0 that walk sets. Slice 63, for example,
// becomes bit 31 of word 1.
void enable_only(CommitSequencer& block, const std::vector<std::size_t>& slices) {
  block.slice_enable_bitmap_mask = {};
  for (const std::size_t s : slices) block.slice_enable_bitmap_mask.words.at(s / 32) |= 1U << (s % 32);
}

// The size is compared with the highest enabled slice, not with the number of slices: slices 0 to
// 3 go with 3.
FetchUnit custom_topology(std::uint16_t outer_dim0_size) {
  FetchUnit block;
  block.topology = static_cast<std::uint8_t>(npu::FetchTopology::custom);
  block.outer_dim0_size = outer_dim0_size;
  return block;
}

// A slice of SLICE_SIZE untouched bytes and the commits into it.
class CommitSequencerTest : public ::testing::Test {
 protected:
  // The bytes go into slice_ whatever `slice` is; the number serves to look up the enable bit.
  void commit(const CommitSequencer& block, const Bytes& data, std::size_t slice = 0,
              const FetchUnit& fetch_unit = FetchUnit{}) {
    npu::run_commit_sequencer(fetch_unit, block, slice_, data, slice);
  }
  // Gives "<no fatal error>" when the commit goes through. Words written before a failure stay in
  // slice_ for the caller to compare.
  std::string failure(const CommitSequencer& block, const Bytes& data, std::size_t slice = 0,
                      const FetchUnit& fetch_unit = FetchUnit{}) {
    return fatal_message([&] { commit(block, data, slice, fetch_unit); });
  }

  // The untouched slice with the leading WORD-byte pieces of `data` placed at
  // `offsets`, one piece per offset, in order.
  static Bytes slice_with(const Bytes& data, const std::vector<std::size_t>& offsets) {
    Bytes expected(SLICE_SIZE, UNTOUCHED);
    // Counts pieces, not bytes. The data must hold a full word for each offset, as copy_n checks
    // no bounds; data beyond the last offset is left out.
    std::size_t word = 0;
    for (const std::size_t offset : offsets) {
      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(word++ * WORD), WORD, expected.begin() + offset);
    }
    return expected;
  }

  // Parentheses choose the size-and-value constructor; braces would be taken as a list of two
  // bytes.
  Bytes slice_ = Bytes(SLICE_SIZE, UNTOUCHED);
};

TEST_F(CommitSequencerTest, WritesSuccessiveWordsAtTheGeneratedOffsets) {
  // The offsets in these tests are written for 8-byte words, while the commit is expected to
  // follow the configuration, so the two must agree.
  ASSERT_EQ(npu::global_config().sram_access_width, WORD);
  const Bytes data = counting(6 * WORD);
  commit(walk(64, {2, 3}, {8, 64}), data);
  EXPECT_EQ(slice_, slice_with(data, {64, 72, 128, 136, 192, 200}));
}

// Running out of either addresses or data ends a commit without an error. A short piece matters
// only once an address is paired with it: in the third case two addresses take 16 bytes and the
// last 4 are never looked at.
TEST_F(CommitSequencerTest, StopsWhenAddressesOrPiecesRunOut) {
  struct Case {
    const char* name;
    CommitSequencer block;
    std::size_t data_size;
    std::vector<std::size_t> written;
  };
  const std::vector<Case> cases = {
      {"more pieces than addresses", walk(0, {2}, {8}), 4 * WORD, {0, 8}},
      {"fewer pieces than addresses", walk(0, {5}, {8}), 2 * WORD, {0, 8}},
      {"a short last piece that gets no address", walk(0, {2}, {8}), 2 * WORD + 4, {0, 8}},
      {"no data", walk(0, {5}, {8}), 0, {}},
      {"the last word of the slice", walk(SLICE_SIZE - WORD, {1}, {0}), WORD, {SLICE_SIZE - WORD}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one slice, so the bytes of the case before must be wiped out.
    slice_.assign(SLICE_SIZE, UNTOUCHED);
    const Bytes data = counting(c.data_size);
    commit(c.block, data);
    EXPECT_EQ(slice_, slice_with(data, c.written));
  }
}

// Goes through all eight dimensions although only three are given: an outer dimension that would
// run just once must empty the walk too when its limit is 0.
TEST_F(CommitSequencerTest, ALimitOfZeroInAnyDimensionWritesNothing) {
  for (std::size_t dim = 0; dim < 8; ++dim) {
    SCOPED_TRACE(dim);
    CommitSequencer block = walk(0, {2, 2, 2}, {8, 16, 32});
    block.limits[dim] = 0;
    commit(block, counting(8 * WORD));
    EXPECT_EQ(slice_, Bytes(SLICE_SIZE, UNTOUCHED));
  }
}

// All three pieces go to offset 16, so what remains is the third, the bytes 17 to 24.
TEST_F(CommitSequencerTest, AStrideOfZeroLeavesTheLastPieceInPlace) {
  const Bytes data = counting(3 * WORD);
  commit(walk(16, {3}, {0}), data);
  Bytes expected(SLICE_SIZE, UNTOUCHED);
  std::copy_n(data.begin() + 2 * WORD, WORD, expected.begin() + 16);
  EXPECT_EQ(slice_, expected);
}

TEST_F(CommitSequencerTest, ASliceWhoseBitIsClearKeepsItsBytes) {
  // Misaligned and too long: none of it is looked at.
  CommitSequencer block = walk(3, {4}, {8});
  // Both neighbours of slice 1 are enabled, so a lookup that is off by one would commit and fail
  // on the misaligned address 3.
  enable_only(block, {0, 2, 63});
  const Bytes data = counting(4 * WORD + 1);
  commit(block, data, 1);
  EXPECT_EQ(slice_, Bytes(SLICE_SIZE, UNTOUCHED));
}

// The failing word is not written; those before it stay written.
TEST_F(CommitSequencerTest, RefusesAWordItCannotPlace) {
  struct Case {
    CommitSequencer block;
    std::size_t data_size;
    std::string message;
    std::vector<std::size_t> written;
  };
  // The second address is the bad one in the middle cases: 0 + 12 is no multiple of 8, 8 - 16 is
  // -8, and a word at 248 + 8 would end at 264. In the last case the third address is fine, but
  // only 4 bytes are left for it.
  const std::vector<Case> cases = {
      {walk(4, {2}, {8}), 2 * WORD, "address 4 should be aligned with 8", {}},
      {walk(0, {2}, {12}), 2 * WORD, "address 12 should be aligned with 8", {0}},
      {walk(8, {2}, {-16}), 2 * WORD, "generated address(-8) should be positive.", {8}},
      {walk(SLICE_SIZE - WORD, {2}, {8}),
       2 * WORD,
       "range end index 264 out of range for slice of length 256",
       {SLICE_SIZE - WORD}},
      {walk(0, {3}, {8}), 2 * WORD + 4, "source slice length (4) does not match destination slice length (8)", {0, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    slice_.assign(SLICE_SIZE, UNTOUCHED);
    const Bytes data = counting(c.data_size);
    EXPECT_EQ(failure(c.block, data), c.message);
    EXPECT_EQ(slice_, slice_with(data, c.written));
  }
}

// Slices 0 to 3 commit; with the custom topology outer_dim0_size must be 3.
TEST_F(CommitSequencerTest, WithTheCustomTopologyChecksTheHighestEnabledSliceInEverySlice) {
  struct Case {
    const char* name;
    FetchUnit fetch_unit;
    std::vector<std::size_t> enabled;
    std::size_t slice;
    std::string message;
  };
  // Size 4 fails for these slices under the custom topology, so a commit that goes through shows
  // that the topology decides whether the size is checked.
  FetchUnit other_topology = custom_topology(4);
  other_topology.topology = static_cast<std::uint8_t>(npu::FetchTopology::transpose);
  // Bits 64 and 255 lie past num_slices, which leaves 3 as the highest. Slice 9 fails although its
  // own bit is clear, so the size check must come before the enable bit is consulted. A bitmap
  // with no slice in range is refused even when the size is 0.
  const std::vector<Case> cases = {
      {"matching size", custom_topology(3), {0, 1, 2, 3}, 0, ""},
      {"matching size, bits past num_slices ignored", custom_topology(3), {0, 1, 2, 3, 64, 255}, 0, ""},
      {"other topologies are not checked", other_topology, {0, 1, 2, 3}, 0, ""},
      {"size off by one",
       custom_topology(4),
       {0, 1, 2, 3},
       0,
       "slice_enable_bitmap_mask: SliceBitmap [0, 1, 2, 3], outer_dim0_size: 4"},
      {"size off by one, in a slice that does not commit",
       custom_topology(4),
       {0, 1, 2, 3},
       9,
       "slice_enable_bitmap_mask: SliceBitmap [0, 1, 2, 3], outer_dim0_size: 4"},
      {"no slice below num_slices",
       custom_topology(0),
       {64},
       0,
       "slice_enable_bitmap_mask: SliceBitmap [] enables no slice, outer_dim0_size: 0"},
  };
  const Bytes data = counting(WORD);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slice_.assign(SLICE_SIZE, UNTOUCHED);
    CommitSequencer block = walk(32, {1}, {0});
    enable_only(block, c.enabled);
    // An empty message marks a case that must commit.
    if (c.message.empty()) {
      commit(block, data, c.slice, c.fetch_unit);
      EXPECT_EQ(slice_, slice_with(data, {32}));
    } else {
      EXPECT_EQ(failure(block, data, c.slice, c.fetch_unit), c.message);
      EXPECT_EQ(slice_, Bytes(SLICE_SIZE, UNTOUCHED));
    }
  }
}

// The third piece has only 3 bytes: it must appear in the trace and then be refused. The addresses
// are 0x40, 0x40 + 0x98 = 0xd8 and 0xd8 + 0x98 = 0x170.
TEST(CommitSequencerTrace, TracesEachWordBeforeItIsChecked) {
  const npu::testing::ChildResult child = npu::testing::run_traced([] {
    // A word at 0x170 ends at byte 376, past a single SLICE_SIZE; the doubled slice leaves the
    // short piece as the only thing to fail on.
    Bytes slice(2 * SLICE_SIZE, 0);
    const Bytes data = counting(2 * WORD + 3);
    std::printf("%s\n", fatal_message([&] {
                          npu::run_commit_sequencer(FetchUnit{}, walk(0x40, {3}, {0x98}), slice, data, 0);
                        }).c_str());
    std::fflush(stdout);
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  const auto count = [&](const std::string& line) { return npu::testing::count_lines(child.output, line); };
  constexpr const char* PREFIX = "TRACE npu_sim_common::commit_sequencer: [commit_data] #";
  EXPECT_EQ(count(std::string(PREFIX) + "00000040 [1, 2, 3, 4, 5, 6, 7, 8]"), 1) << child.output;
  EXPECT_EQ(count(std::string(PREFIX) + "000000d8 [9, 10, 11, 12, 13, 14, 15, 16]"), 1) << child.output;
  EXPECT_EQ(count(std::string(PREFIX) + "00000170 [17, 18, 19]"), 1) << child.output;
  EXPECT_EQ(count("source slice length (3) does not match destination slice length (8)"), 1) << child.output;
}

}  // namespace

namespace {

// The slice after committing `data` as the definition pairs addresses and
// pieces, one word at a time; the message of the fatal error that stops it,
// if any.
std::pair<Bytes, std::string> committed_by_definition(const CommitSequencer& block, const Bytes& data) {
  Bytes slice(SLICE_SIZE, UNTOUCHED);
  npu::StridedAddressGenerator<std::int32_t> addresses = npu::sequencer(block);
  for (std::size_t offset = 0;; offset += WORD) {
    const std::optional<std::int64_t> address = addresses.next();
    if (!address) break;
    // Comes before the test for remaining data, so a negative address counts as an error even when
    // no piece is left for it.
    if (*address < 0) return {slice, fmt::format("generated address({}) should be positive.", *address)};
    if (offset >= data.size()) break;
    const auto start = static_cast<std::size_t>(*address);
    if (start % WORD != 0) return {slice, fmt::format("address {} should be aligned with 8", start)};
    // "beyond" and "short" are markers, not real messages; for them the caller only asks that some
    // fatal error occurs.
    if (start + WORD > SLICE_SIZE) return {slice, "beyond"};
    if (data.size() - offset < WORD) return {slice, "short"};
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), WORD,
                slice.begin() + static_cast<std::ptrdiff_t>(start));
  }
  return {slice, ""};
}

TEST(CommitSequencer, WritesEveryPieceWhereItsAddressSays) {
  // A fixed seed gives the same rounds on every run of a build. The shift drops the low bits,
  // which repeat after few steps in a generator of this kind.
  std::uint32_t seed = 99;
  const auto next = [&](std::uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % bound;
  };
  for (int round = 0; round < 400; ++round) {
    // Only the first dimension can misalign an address: the step 4 becomes 16 in the second and 8
    // in the third, both whole words.
    const std::int32_t steps[] = {WORD, WORD, 2 * WORD, -static_cast<std::int32_t>(WORD), 0, 4};
    // The base is one of the 32 words of the slice. The first limit may be 0, which gives an empty
    // walk, while the other two are at least 1.
    CommitSequencer block = walk(static_cast<std::uint32_t>(WORD * next(32)),
                                 {static_cast<std::uint16_t>(next(5)), static_cast<std::uint16_t>(1 + next(4)),
                                  static_cast<std::uint16_t>(1 + next(3))},
                                 {steps[next(6)], steps[next(6)] * 4, steps[next(6)] * 2});
    // Up to 11 words, with 3 stray bytes in about a quarter of the rounds to bring up short last
    // pieces.
    const Bytes data = counting(WORD * next(12) + (next(4) == 0 ? 3 : 0));
    const auto [expected, failure] = committed_by_definition(block, data);
    Bytes slice(SLICE_SIZE, UNTOUCHED);
    const std::string message = fatal_message([&] { npu::run_commit_sequencer(FetchUnit{}, block, slice, data, 0); });
    // The slice is compared in failing rounds too, so the words written before the error must
    // match the model.
    ASSERT_EQ(slice, expected) << "round " << round;
    if (failure.empty()) {
      ASSERT_EQ(message, "<no fatal error>") << "round " << round;
    } else if (failure != "beyond" && failure != "short") {
      ASSERT_EQ(message, failure) << "round " << round;
    } else {
      ASSERT_NE(message, "<no fatal error>") << "round " << round;
    }
  }
}

}  // namespace
