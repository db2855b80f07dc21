// The fetch unit: what one slice's operand delivers, how each topology routes
// the slices' packets, how a stream takes its packets in turn, and the two
// entry forms over a PE's data-memory view. All under the default geometry:
// 64 slices, words of 8 bytes, slice windows of 1 MiB.

#include "tensor/fetch_unit/fetch_unit.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fetch_drain.hpp"
#include "isa/sfr/address_generation.hpp"
#include "isa/sfr/fetch_params.hpp"
#include "isa/sfr/register_map.hpp"
#include "support/captured_trace.hpp"
#include "support/fatal_message.hpp"
#include "support/walks.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "tensor/fetch_unit/fetch_unit_sfr.hpp"
#include "tensor/fetch_unit/packet_list.hpp"
#include "tensor/fetch_unit/slice_operand.hpp"
#include "tensor/slice_pool.hpp"
#include "util/debug.hpp"

namespace npu {
namespace {

using testing::counting;
using testing::drain;
using testing::fatal_message;
using testing::read_slice;
using Bytes = std::vector<std::uint8_t>;
using Values = std::vector<std::int16_t>;
using Sources = std::vector<std::vector<std::uint32_t>>;

// Reads small slices through the fetch unit and compares the packets with expected values. Data
// passes through three stages: a SliceOperand checks a block's whole walk when it is made, a
// routing names the source slices of each destination, and a stream takes one packet from each
// source in turn until a source has none. The tests take the stages one by one, then together
// through LoadFetch, fetch and SliceFetch. They keep the slice bytes and the operands alive for as
// long as anything made from them is read.
constexpr std::size_t WORD = 8;
constexpr std::size_t SLICES = 64;
// Generated addresses are taken modulo this size, so -8 means byte 1048568 (0xffff8). A slice may
// back far fewer bytes; the rest of the window reads as zeros.
constexpr std::uint32_t WINDOW = 1048576;

// A block that reads `count` words along dimension 1, `stride` bytes apart
// from `base`. Dimension 0 stays at one word, so every word is whole (the
// padding rule then gives each min(rightmost valid count, W) bytes).
FetchUnit word_walk(std::uint16_t count, std::int32_t stride = WORD, std::uint32_t base = 0) {
  FetchUnit block;
  // Counting along dimension 1 makes index_1 the word number, and index_1 also selects between two
  // zero points. Blocks with two zero points can therefore use a count of at most 2.
  block.limits = {1, count, 1, 1, 1, 1, 1, 1};
  block.strides = {0, stride, 0, 0, 0, 0, 0, 0};
  block.base = base;
  block.last_dim_rightmost_valid_count = WORD;
  block.words_per_packet = 1;
  return block;
}

std::vector<Values> packets_of(const PacketList& list) {
  std::vector<Values> packets;
  for (std::size_t k = 0; k < list.size(); ++k) packets.emplace_back(list[k].begin(), list[k].end());
  return packets;
}

Values values_of(const PacketList& list) { return Values(list.values().begin(), list.values().end()); }

// A word of W values: `leading` followed by zeros.
Values word(std::initializer_list<std::int16_t> leading) {
  Values values(leading);
  values.resize(WORD, 0);
  return values;
}

Values concat(std::initializer_list<Values> parts) {
  Values all;
  for (const Values& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

SliceBitmap bitmap_of(std::initializer_list<std::size_t> slices) {
  SliceBitmap bitmap;
  // Slice 200 becomes bit 8 of word 6, as 200 = 6 * 32 + 8. Naming a slice twice changes nothing
  // because the bits are OR-ed.
  for (const std::size_t s : slices) bitmap.words[s / 32] |= std::uint32_t{1} << (s % 32);
  return bitmap;
}

// One packet per value.
PacketList single_value_packets(std::initializer_list<std::int16_t> values) {
  return PacketList::from_values(Values(values), 1);
}

// A slice of one word per value: the value in its first byte, zeros after.
Bytes first_bytes(std::initializer_list<std::uint8_t> values) {
  Bytes bytes;
  for (const std::uint8_t value : values) {
    bytes.push_back(value);
    // After the push the size is one past a whole number of words, so adding WORD - 1 reaches the
    // next word boundary: 1 becomes 8, 9 becomes 16.
    bytes.resize(bytes.size() + WORD - 1, 0);
  }
  return bytes;
}

// Each slice's operand over all its words, one packet per word.
std::vector<SliceOperand> word_operands(const std::vector<Bytes>& slices) {
  std::vector<SliceOperand> operands;
  operands.reserve(slices.size());
  for (std::size_t s = 0; s < slices.size(); ++s) {
    // The slice length sets the word count, so an empty slice gives a walk of no words and an
    // operand without packets. Lengths are expected in whole words; the division drops a
    // remainder.
    operands.emplace_back(s, slices[s], word_walk(static_cast<std::uint16_t>(slices[s].size() / WORD)));
  }
  return operands;
}

// ---- Packet lists ----

TEST(FetchPacketList, CutsValuesIntoPacketsWithAShorterLastOne) {
  const PacketList list = PacketList::from_values({1, -2, 3, 4, 5}, 2);
  EXPECT_EQ(packets_of(list), (std::vector<Values>{{1, -2}, {3, 4}, {5}}));
  EXPECT_EQ(values_of(list), (Values{1, -2, 3, 4, 5}));
  EXPECT_EQ(debug_string(list), "[[1, -2], [3, 4], [5]]");
  EXPECT_EQ(fatal_message([&] { (void)list[3]; }), "index out of bounds: the len is 3 but the index is 3");

  // A packet length of 0 is accepted when there are no values; with one value to cut it is fatal.
  EXPECT_TRUE(PacketList::from_values({}, 0).empty());
  EXPECT_EQ(debug_string(PacketList{}), "[]");
  EXPECT_EQ(fatal_message([] { PacketList::from_values({1}, 0); }), "assertion failed: packet_length != 0");
}

TEST(FetchPacketList, PushBackAppendsACopyOfEachPacket) {
  Values source{7, 8, 9};
  PacketList list;
  list.push_back(std::span<const std::int16_t>(source).first(2));
  list.push_back(std::span<const std::int16_t>(source).last(1));
  list.push_back({});
  // Changing the source after the pushes shows whether the list refers to it: the first packet
  // must still start with 7. The empty span counts as a packet of its own.
  source[0] = 0;
  EXPECT_EQ(packets_of(list), (std::vector<Values>{{7, 8}, {9}, {}}));
  EXPECT_EQ(debug_string(list), "[[7, 8], [9], []]");
}

// ---- Per-slice read ----

TEST(FetchFromSramSlice, AZeroLimitReadsNoWord) {
  FetchUnit block = word_walk(3);
  block.limits[5] = 0;
  EXPECT_TRUE(read_slice(0, counting(64), block).empty());
}

TEST(FetchFromSramSlice, ALongWalkGivesUpOnceItsDeviceStops) {
  // Far more words than the slice holds: read one at a time, wrapping.
  const FetchUnit block = word_walk(20000);
  std::atomic<bool> stop{false};
  const SliceWorkStop guard(stop);
  const Bytes slice = counting(64);
  EXPECT_EQ(read_slice(0, slice, block).size(), 20000u);
  // This operand is made before the stop is raised, since making one afterwards throws. That
  // leaves the reader as the only thing under test in the last check.
  const SliceOperand operand(0, slice, block);
  stop = true;
  // Making the operand checks the whole walk, so that is where it gives up;
  // a reader made before the stop gives up too.
  EXPECT_THROW((void)SliceOperand(0, slice, block), SliceWorkStopped);
  OperandReader reader(operand);
  Values values(operand.value_count());
  EXPECT_THROW((void)reader.read(values.data(), values.size()), SliceWorkStopped);
}

TEST(FetchFromSramSlice, GroupsWordsIntoPacketsTheLastPossiblyShorter) {
  FetchUnit block = word_walk(3);
  // Three words at two per packet give packets of 16 and 8 values. The slice counts up from 1, so
  // the values run on from 1 to 24 across the packet boundary.
  block.words_per_packet = 2;
  const PacketList list = read_slice(0, counting(64), block);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].size(), 2 * WORD);
  EXPECT_EQ(list[1].size(), WORD);
  Values expected(3 * WORD);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(values_of(list), expected);
}

TEST(FetchFromSramSlice, WidensEachWordMinusItsZeroPointAndZeroFillsTheRest) {
  struct Case {
    std::string name;
    FetchUnit block;
    Bytes slice;
    Values expected;  // all words, in walk order
  };
  FetchUnit one_valid = word_walk(1);
  one_valid.last_dim_rightmost_valid_count = 1;

  FetchUnit zero_point = word_walk(1);
  zero_point.last_dim_rightmost_valid_count = 3;
  zero_point.num_zero_points = 1;
  zero_point.zero_point0 = 5;
  Bytes signed_bytes(16, 0);
  // As signed bytes these are -1, -128 and 127; less the zero point 5 they become -6, -133 and
  // 122. The second does not fit in 8 bits, hence the 16-bit values. The five bytes after the
  // valid ones give 0, not -5.
  signed_bytes[0] = 0xFF;
  signed_bytes[1] = 0x80;
  signed_bytes[2] = 0x7F;

  // Dimension 1 picks the zero point: index_1 = 0 the first, 1 the second.
  FetchUnit two_points = word_walk(2);
  // Dimension 2 repeats the two words 16 bytes further on, so index_1 runs 0, 1, 0, 1. Bytes of 10
  // then read as 10 - 1 = 9 and 10 + 2 = 12 by turns.
  two_points.limits[2] = 2;
  two_points.strides[2] = 2 * WORD;
  two_points.num_zero_points = 2;
  two_points.zero_point0 = 1;
  two_points.zero_point1 = -2;

  // From one word past the window: the first address wraps to word 1, the
  // next ones fall below zero and wrap to the window's last words.
  Bytes whole_window(WINDOW, 0);
  // Base 1048584 and stride -16 give 1048584, 1048568 and 1048552. Modulo the window these are
  // byte 8 and the words 8 and 24 bytes before its end, marked 1, 2 and 3 in reading order.
  for (std::size_t j = 0; j < WORD; ++j) {
    whole_window[WORD + j] = 1;
    whole_window[WINDOW - WORD + j] = 2;
    whole_window[WINDOW - 3 * WORD + j] = 3;
  }

  const Case cases[] = {
      {"words at or beyond the backed end read as zeros", word_walk(3, WORD, WORD), counting(16),
       concat({word({9, 10, 11, 12, 13, 14, 15, 16}), word({}), word({})})},
      {"one valid byte, then zeros", one_valid, counting(16), word({1})},
      {"zero point 5 shifts the data only", zero_point, signed_bytes, word({-6, -133, 122})},
      {"two zero points by index_1", two_points, Bytes(32, 10),
       concat({Values(WORD, 9), Values(WORD, 12), Values(WORD, 9), Values(WORD, 12)})},
      {"addresses wrap modulo the slice window", word_walk(3, -16, WINDOW + WORD), whole_window,
       concat({Values(WORD, 1), Values(WORD, 2), Values(WORD, 3)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PacketList list = read_slice(0, c.slice, c.block);
    EXPECT_EQ(list.size(), c.expected.size() / WORD);
    EXPECT_EQ(values_of(list), c.expected);
  }
}

TEST(FetchFromSramSlice, AnOperandMadeAgainReadsAsANewOneWhateverItWasBefore) {
  // One operand made again and again, through walks that leave different
  // state behind: two zero points, a copy to read from, no word at all, a
  // refused block. Each time it must read as an operand made afresh.
  FetchUnit two_points = word_walk(2);
  two_points.limits[2] = 2;
  two_points.strides[2] = 2 * WORD;
  two_points.num_zero_points = 2;
  two_points.zero_point0 = 1;
  two_points.zero_point1 = -2;
  // Three words in packets of two, with three valid bytes each, give 16 and 8 values. The shape is
  // unlike that of the step before, so a packet length or valid count left over from it would
  // show.
  FetchUnit padded = word_walk(3, WORD, WORD);
  padded.last_dim_rightmost_valid_count = 3;
  padded.words_per_packet = 2;
  const Bytes slice = counting(64);
  const Bytes copy = counting(64, 100);
  struct Step {
    FetchUnit block;
    bool from_copy = false;  // read from `copy` once made
    std::string refusal{};   // the fatal message, for a refused block
  };
  const Step steps[] = {
      {two_points, true},  // two zero points, then read from the copy
      {padded},            // packets of two words of three valid bytes each
      {word_walk(0)},      // no word
      {word_walk(2, 4), false, "[Debug] address(4) % sram_access_width(8) != 0"},
      {word_walk(3, -8, 16)},  // downwards
      {two_points},            // again, from the slice itself
      {word_walk(1)},
  };
  // Declared outside the loop so that each remake starts from what the step before left, including
  // a remake that ended in a fatal error.
  SliceOperand operand;
  for (std::size_t k = 0; k < std::size(steps); ++k) {
    const Step& step = steps[k];
    SCOPED_TRACE(k);
    if (!step.refusal.empty()) {
      EXPECT_EQ(fatal_message([&] { operand.remake(0, slice, step.block); }), step.refusal);
      continue;
    }
    operand.remake(0, slice, step.block);
    const SliceOperand fresh(0, slice, step.block);
    EXPECT_EQ(operand.value_count(), fresh.value_count());
    EXPECT_EQ(operand.packet_length(), fresh.packet_length());
    EXPECT_EQ(operand.extent(), fresh.extent());
    EXPECT_EQ(packets_of(drain(operand)), packets_of(drain(fresh)));
    if (step.from_copy) {
      const ByteExtent extent = operand.extent();
      // read_from gets just the bytes of the operand's extent, not the whole slice, so the span
      // must start at extent.begin. Passing the copy from byte 0 would shift the values whenever
      // the extent starts later.
      operand.read_from(std::span(copy).subspan(extent.begin, extent.size()));
      EXPECT_NE(packets_of(drain(operand)), packets_of(drain(fresh)));
    }
  }
}

TEST(FetchFromSramSlice, BlocksBreakingAHardwareRuleAreFatal) {
  struct Case {
    std::string name;
    FetchUnit block;
    std::string message;
  };
  FetchUnit count_too_large = word_walk(1);
  count_too_large.fetch_count = 1u << 24;
  FetchUnit no_packet_width = word_walk(1);
  no_packet_width.words_per_packet = 0;
  FetchUnit no_packet_width_no_word = no_packet_width;
  no_packet_width_no_word.limits[1] = 0;
  FetchUnit three_zero_points = word_walk(1);
  three_zero_points.num_zero_points = 3;
  // Three words along dimension 1 take index_1 up to 2, while two zero points cover 0 and 1 only.
  FetchUnit third_plane = word_walk(3);
  third_plane.num_zero_points = 2;

  const Case cases[] = {
      {"fetch count beyond 24 bits", count_too_large, "assertion failed: fetch_count < 1 << 24"},
      {"no words per packet", no_packet_width, "assertion failed: block.words_per_packet != 0"},
      {"no words per packet, even without a word", no_packet_width_no_word,
       "assertion failed: block.words_per_packet != 0"},
      {"an address inside a word", word_walk(2, 4), "[Debug] address(4) % sram_access_width(8) != 0"},
      {"three zero points", three_zero_points, "num_zero_points(3) should be <= 2"},
      {"index_1 beyond two zero points", third_plane, "index_1(2) should be 0 or 1 with two zero points"},
  };
  for (const Case& c : cases) {
    // Making the operand checks every word, so a broken block fails there, before any value is read.
    EXPECT_EQ(fatal_message([&] { (void)SliceOperand(0, counting(64), c.block); }), c.message) << c.name;
  }
}

// The words of a block as the sequencer, the padding rule and the zero points
// define them one by one, without the fetch unit's own walk.
Values words_by_definition(std::span<const std::uint8_t> slice, const FetchUnit& block) {
  // Both walks have the same limits and advance together, one step per word. The count below is
  // taken without a check because it exists whenever an address does.
  StridedAddressGenerator<std::int32_t> addresses = sequencer(block);
  AddressGenerator<ValidBytesPerWord> valid = last_dim_padding(block);
  std::array<std::uint16_t, 8> index{};
  Values values;
  while (const std::optional<std::int64_t> address = addresses.next()) {
    const auto offset = static_cast<std::uint64_t>(wrap_generated_address(*address, WINDOW));
    const std::uint32_t count = *valid.next();
    const std::int8_t zero_point =
        block.num_zero_points == 0
            ? 0
            : (block.num_zero_points == 1 || index[1] == 0 ? block.zero_point0 : block.zero_point1);
    // Clamping the start first keeps the subtraction below from wrapping: offset 4104 in 4096
    // bytes gives start 4096 and n = 0, a word of zeros.
    const std::uint64_t start = std::min<std::uint64_t>(offset, slice.size());
    const std::uint64_t n = std::min<std::uint64_t>({count, WORD, slice.size() - start});
    for (std::uint64_t k = 0; k < WORD; ++k) {
      // The byte is read as signed before the zero point is taken off. Positions past n get 0
      // without the zero point, as padding must not be shifted.
      values.push_back(k < n ? static_cast<std::int16_t>(static_cast<std::int8_t>(slice[start + k]) - zero_point) : 0);
    }
    // Counts the index on like an odometer, dimension 0 first, in step with the address walk. With
    // limits {2, 3}, (1, 0) carries to (0, 1).
    for (std::size_t d = 0; d < 8; ++d) {
      if (++index[d] < block.limits[d]) break;
      index[d] = 0;
    }
  }
  return values;
}

TEST(FetchFromSramSlice, ReadsEveryWordAsItsAddressPaddingAndZeroPointDefineIt) {
  // A slice of 4 KiB inside a 1 MiB window, so that walks run past the backed bytes.
  Bytes slice(4096);
  // k * 37 alone repeats every 256 bytes; adding k / 256 shifts each block of 256, so a read from
  // the wrong block gives other values.
  for (std::size_t k = 0; k < slice.size(); ++k) slice[k] = static_cast<std::uint8_t>(k * 37 + k / 256);
  // The fixed seed makes the rounds repeat from run to run, so the round number printed on a
  // failure can be followed up.
  std::uint32_t seed = 12345;
  const auto next = [&](std::uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of this kind of generator repeat after few steps, so they are dropped before
    // the modulo.
    return (seed >> 8) % bound;
  };
  for (int round = 0; round < 400; ++round) {
    FetchUnit block;
    block.words_per_packet = 1;
    block.last_dim = static_cast<std::uint8_t>(next(3));
    // Codes 0 to 2 are the valid pad codes; 3 would be refused and end the round with a fatal
    // error.
    block.last_dim_pad = static_cast<std::uint8_t>(next(3));
    block.last_dim_rightmost_valid_count = static_cast<std::uint8_t>(next(30));
    block.num_zero_points = static_cast<std::uint8_t>(next(3));
    block.zero_point0 = static_cast<std::int8_t>(next(256));
    block.zero_point1 = static_cast<std::int8_t>(next(256));
    // Dimension 1 stays at two words or fewer when there are two zero points, since a larger
    // index_1 is refused. The largest walk is 6 * 6 * 4 = 144 words.
    block.limits = {static_cast<std::uint16_t>(1 + next(6)),
                    static_cast<std::uint16_t>(block.num_zero_points == 2 ? 1 + next(2) : 1 + next(6)),
                    static_cast<std::uint16_t>(1 + next(4)),
                    1,
                    1,
                    1,
                    1,
                    1};
    // Mostly whole words one after another, sometimes apart or backwards.
    const std::int32_t steps[] = {WORD, WORD, 2 * WORD, -static_cast<std::int32_t>(WORD), 0, 24 * WORD};
    // The factor is 1 for dimension 0, up to 3 for dimension 1 and up to 5 for dimension 2. It can
    // leave gaps between rows, and the addresses stay multiples of a word, without which the block
    // would be refused.
    for (std::size_t d = 0; d < 3; ++d) block.strides[d] = steps[next(6)] * static_cast<std::int32_t>(1 + d * next(3));
    // Near the start, near the backed end, or just below 0 (wrapping to the window's end).
    const std::uint32_t bases[] = {0, 4096 - 8 * WORD, WINDOW - 2 * WORD, 64 * WORD};
    block.base = bases[next(4)];
    const PacketList read = read_slice(0, slice, block);
    ASSERT_EQ(values_of(read), words_by_definition(slice, block))
        << "round " << round << ": " << fmt::format("{}", debug(block));
  }
}

TEST(FetchSramAccess, GivesTheValidBytesOfTheWordThatAreBacked) {
  struct Case {
    std::uint64_t address;
    std::uint32_t valid_count;
    std::size_t first;  // of the bytes given
    std::size_t count;
  };
  const Bytes slice = counting(24);
  // With 24 backed bytes, address 16 and three valid bytes give bytes 16 to 18. At address 24 or
  // 800 nothing is backed: the span is empty and starts at the slice's end, which keeps its
  // pointer in range.
  const Case cases[] = {
      {8, 8, 8, 8}, {16, 3, 16, 3}, {0, 0, 0, 0}, {24, 8, 24, 0}, {800, 8, 24, 0},
  };
  for (const Case& c : cases) {
    const std::span<const std::uint8_t> bytes = check_sram_access(slice, c.address, c.valid_count);
    EXPECT_EQ(bytes.data(), slice.data() + c.first) << c.address;
    EXPECT_EQ(bytes.size(), c.count) << c.address;
  }
}

TEST(FetchSramAccess, BrokenAccessesAreFatalInTheOrderOfTheirChecks) {
  struct Case {
    std::size_t slice_length;
    std::uint64_t address;
    std::uint32_t valid_count;
    std::string message;
  };
  // The second case breaks three rules at once: a count of 9, a length of 12 and an address of 3.
  // The third mends the count, which exposes the length check; the fourth also mends the length,
  // which exposes the address check.
  const Case cases[] = {
      {16, 0, 9, "assertion failed: valid_count <= sram_access_width"},
      {12, 3, 9, "assertion failed: valid_count <= sram_access_width"},
      {12, 3, 8, "assertion failed: slice.len() % sram_access_width == 0"},
      {16, 12, 8, "[Debug] address(12) % sram_access_width(8) != 0"},
  };
  for (const Case& c : cases) {
    const Bytes slice(c.slice_length);
    EXPECT_EQ(fatal_message([&] { check_sram_access(slice, c.address, c.valid_count); }), c.message)
        << c.slice_length << " " << c.address << " " << c.valid_count;
  }
}

// ---- Routing ----

Sources sources_of(const FetchRouting& routing) {
  Sources all;
  for (std::size_t i = 0; i < routing.destinations(); ++i) {
    const std::span<const std::uint32_t> sources = routing.sources(i);
    all.emplace_back(sources.begin(), sources.end());
  }
  return all;
}

TEST(FetchRouting, EachTopologyNamesTheSourcesOfEveryDestination) {
  struct Case {
    FetchTopology topology;
    std::uint16_t outer_dim0_size;
    std::size_t num_sources;
    std::vector<SliceBitmap> masks;
    Sources expected;
  };
  const std::vector<std::uint32_t> low{0, 1, 2, 3};
  const std::vector<std::uint32_t> high{4, 5, 6, 7};
  const std::vector<std::uint32_t> even{0, 2, 4, 6};
  const std::vector<std::uint32_t> odd{1, 3, 5, 7};
  // For up, destination i reads slice i + d and for down slice i - d; where that slice does not
  // exist the list is empty. Transpose with d = 2 lists the even slices, then the odd ones: 6
  // slices give 6 destinations, 7 also give 6 because 7 / 2 rounds down to 3 for each half, and d
  // = 8 leaves none for 7.
  const Case cases[] = {
      {FetchTopology::direct, 0, 3, {}, {{0}, {1}, {2}}},
      {FetchTopology::normal, 4, 8, {}, {low, low, low, low, high, high, high, high}},
      {FetchTopology::normal, 1, 2, {}, {{0}, {1}}},
      {FetchTopology::interleaved, 2, 8, {}, {even, odd, even, odd, even, odd, even, odd}},
      {FetchTopology::up, 2, 4, {}, {{2}, {3}, {}, {}}},
      {FetchTopology::down, 2, 4, {}, {{}, {}, {0}, {1}}},
      {FetchTopology::up, 9, 4, {}, {{}, {}, {}, {}}},
      {FetchTopology::transpose, 2, 6, {}, {{0}, {2}, {4}, {1}, {3}, {5}}},
      {FetchTopology::transpose, 2, 7, {}, {{0}, {2}, {4}, {1}, {3}, {5}}},
      {FetchTopology::transpose, 8, 7, {}, {}},
      // Bits at or above the slice count select nothing.
      {FetchTopology::custom,
       0,
       4,
       {bitmap_of({1, 2}), SliceBitmap{}, bitmap_of({0, 3, 200}), bitmap_of({3})},
       {{1, 2}, {}, {0, 3}, {3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} d={} N={}", debug(c.topology), c.outer_dim0_size, c.num_sources));
    EXPECT_EQ(sources_of(route_packets(c.topology, c.outer_dim0_size, c.num_sources, c.masks)), c.expected);
  }
}

TEST(FetchRouting, TopologiesThatCannotBeBuiltAreFatal) {
  struct Case {
    FetchTopology topology;
    std::uint16_t outer_dim0_size;
    std::size_t num_sources;
    std::vector<SliceBitmap> masks;
    std::string message;
  };
  const std::vector<SliceBitmap> no_masks(8);
  // Two of these masks have a bit set, so they pass the check for all-clear masks and fail a later
  // one. Slice 255 lies beyond the eight slices, so its bit selects no source.
  const std::vector<SliceBitmap> beyond_the_slices{SliceBitmap{},  SliceBitmap{}, bitmap_of({255}), SliceBitmap{},
                                                   bitmap_of({1}), SliceBitmap{}, SliceBitmap{},    SliceBitmap{}};
  // Eight slices do not divide into groups of three. In the last case eight destinations have only
  // two masks between them, so the lookup fails at the third, index 2.
  const Case cases[] = {
      {FetchTopology::normal, 0, 8, {}, "assertion failed: outer_dim0_size != 0"},
      {FetchTopology::normal, 3, 8, {}, "assertion failed: num_slices % outer_dim0_size == 0"},
      {FetchTopology::interleaved, 0, 8, {}, "assertion failed: outer_dim0_size != 0"},
      {FetchTopology::interleaved, 3, 8, {}, "assertion failed: num_slices % outer_dim0_size == 0"},
      {FetchTopology::transpose, 0, 8, {}, "assertion failed: outer_dim0_size != 0"},
      {FetchTopology::custom, 0, 8, no_masks, "assertion failed: !bitmap_masks.iter().all(|x| x.is_zero())"},
      {FetchTopology::custom, 0, 8, beyond_the_slices, "assertion failed: !iters.is_empty()"},
      {FetchTopology::custom,
       0,
       8,
       {bitmap_of({0}), bitmap_of({1})},
       "index out of bounds: the len is 2 but the index is 2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fatal_message([&] { route_packets(c.topology, c.outer_dim0_size, c.num_sources, c.masks); }), c.message)
        << debug_string(c.topology) << " d=" << c.outer_dim0_size;
  }
}

// ---- Streams ----

std::vector<std::int16_t> first_values(FetchStream stream) {
  // The stream comes in by value, so the caller's own variable stays at hand for further calls.
  // Taking front() needs packets with at least one value, which the operands used here provide.
  std::vector<std::int16_t> firsts;
  while (const std::optional<std::span<const std::int16_t>> packet = stream.next()) firsts.push_back(packet->front());
  return firsts;
}

TEST(FetchStream, RoundRobinEndsForGoodAtTheFirstTurnWithoutAPacket) {
  const std::vector<Bytes> slices{first_bytes({10, 11, 12}), first_bytes({20}), first_bytes({30, 31})};
  const std::vector<SliceOperand> operands = word_operands(slices);
  struct Case {
    std::vector<std::uint32_t> sources;
    std::vector<std::int16_t> expected;
  };
  // Sources {0, 1, 2} give 10, 20, 30, then 11 from slice 0; slice 1 has no second packet, so the
  // stream ends there although slices 0 and 2 still hold 12 and 31.
  const Case cases[] = {
      {{0, 1, 2}, {10, 20, 30, 11}},
      // Slice 0 still holds 12, but slice 2's turn found it empty first.
      {{2, 0}, {30, 10, 31, 11}},
      {{0}, {10, 11, 12}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_string(c.sources));
    FetchStream stream(operands, c.sources);
    EXPECT_EQ(first_values(stream), c.expected);
    // The loop runs the caller's stream to its end; the call after it must not start again with
    // packets left in other sources.
    while (stream.next()) {
    }
    EXPECT_FALSE(stream.next().has_value());
  }
  EXPECT_FALSE(FetchStream().next().has_value());
}

TEST(FetchStream, WalksStoredListsInPlace) {
  const std::vector<PacketList> lists{single_value_packets({0, 1}), single_value_packets({10, 11})};
  const std::vector<std::uint32_t> sources{0, 1};
  FetchStream stream(lists, sources);
  // Equal addresses show that each packet is a view into the stored list and not a copy, so the
  // lists must stay alive while the stream is read.
  EXPECT_EQ(stream.next()->data(), lists[0][0].data());
  EXPECT_EQ(stream.next()->data(), lists[1][0].data());
  EXPECT_EQ(stream.next()->data(), lists[0][1].data());
}

TEST(FetchStreams, GiveEachDestinationTheRoundRobinOfItsRoutedSources) {
  const std::vector<Bytes> slices{first_bytes({0, 1}), first_bytes({10, 11}), first_bytes({20, 21}),
                                  first_bytes({30, 31})};
  const std::vector<SliceOperand> operands = word_operands(slices);
  FetchStreams streams(operands, route_packets(FetchTopology::normal, 2, operands.size(), {}));
  ASSERT_EQ(streams.size(), 4u);
  const std::vector<std::int16_t> low{0, 10, 1, 11};
  const std::vector<std::int16_t> high{20, 30, 21, 31};
  EXPECT_EQ(first_values(streams.stream(0)), low);
  EXPECT_EQ(first_values(streams.stream(1)), low);
  EXPECT_EQ(first_values(streams.stream(2)), high);
  EXPECT_EQ(first_values(streams.stream(3)), high);
  EXPECT_EQ(fatal_message([&] { (void)streams.stream(4); }), "index out of bounds: the len is 4 but the index is 4");

  FetchRouting beyond;
  // Source 4 does not exist among four operands. The error comes when the streams are made, before
  // a packet is asked for.
  const std::vector<std::uint32_t> missing{0, 4};
  beyond.add_destination(missing);
  EXPECT_EQ(fatal_message([&] { (void)FetchStreams(operands, beyond); }),
            "index out of bounds: the len is 4 but the index is 4");
}

// ---- Entry forms over a PE's data memory ----

// A store of 64 bytes per slice in which word k of slice s holds s + 64 k
// in every byte (k = 0, 1); the rest is zero.
class FetchEntryForms : public ::testing::Test {
 protected:
  // view_ is made before the loop fills store_, so the tests depend on the view seeing later
  // writes to the store.
  FetchEntryForms() : store_(SLICES * 64, 0), view_(store_) {
    for (std::size_t s = 0; s < SLICES; ++s) {
      // The largest byte is 63 + 64 = 127, so no value turns negative when it is read as a signed
      // byte.
      for (std::size_t j = 0; j < 2 * WORD; ++j) store_[s * 64 + j] = static_cast<std::uint8_t>(s + 64 * (j / WORD));
    }
  }

  // Two whole words from byte 0, one per packet.
  static FetchParams two_words(FetchTopology topology, std::uint16_t outer_dim0_size) {
    FetchParams params;
    params.sequencer.sequencer.limits = {1, 2, 1, 1, 1, 1, 1, 1};
    params.sequencer.sequencer.indexer.strides = {0, WORD, 0, 0, 0, 0, 0, 0};
    params.sequencer.rightmost_fetch_valid_count = WORD;
    params.network = {.outer_dim0_size = outer_dim0_size, .words_per_packet = 1, .broadcast = topology};
    return params;
  }

  // Every slice's block reads one word: word s mod 2 for slice s.
  static std::vector<RegisterMap> word_per_slice_maps() {
    std::vector<RegisterMap> maps(SLICES);
    for (std::size_t s = 0; s < SLICES; ++s) maps[s].fetch_unit = word_walk(1, WORD, WORD * (s % 2));
    return maps;
  }

  static std::int16_t word_value(std::size_t slice, std::size_t word) {
    return static_cast<std::int16_t>(slice + 64 * word);
  }

  // Members are initialised in the order of declaration, so store_ has to come before view_, which
  // is built from it.
  Bytes store_;
  DataMemoryForTu view_;
};

TEST_F(FetchEntryForms, LoadsGiveEachDestinationItsOwnStreamOfItsRoutedPackets) {
  // Read one destination after another: what one took, the next still has.
  const std::vector<PacketList> lists = testing::drain_load(two_words(FetchTopology::normal, 2), view_);
  ASSERT_EQ(lists.size(), SLICES);
  for (std::size_t i = 0; i < SLICES; ++i) {
    // g is the first slice of the destination's pair. Destination 5 has g = 4 and gets packets of
    // 4, 5, 68 and 69: word 0 of both slices, then word 1 of both.
    const std::size_t g = i / 2 * 2;
    EXPECT_EQ(packets_of(lists[i]),
              (std::vector<Values>{Values(WORD, word_value(g, 0)), Values(WORD, word_value(g + 1, 0)),
                                   Values(WORD, word_value(g, 1)), Values(WORD, word_value(g + 1, 1))}))
        << "destination " << i;
  }
}

TEST_F(FetchEntryForms, LoadsSnoopWithTheMaskOfTheirOwnBlockWhichTheParametersLeaveClear) {
  EXPECT_EQ(fatal_message([&] { const LoadFetch fetched(two_words(FetchTopology::custom, 0), view_); }),
            "assertion failed: !bitmap_masks.iter().all(|x| x.is_zero())");
}

TEST_F(FetchEntryForms, ExecutePathsReadEachSliceWithItsOwnBlock) {
  const std::vector<RegisterMap> maps = word_per_slice_maps();
  const std::vector<PacketList> lists = testing::drain_slices(maps, view_);
  ASSERT_EQ(lists.size(), SLICES);
  for (std::size_t s = 0; s < SLICES; ++s) {
    EXPECT_EQ(packets_of(lists[s]), (std::vector<Values>{Values(WORD, word_value(s, s % 2))})) << "slice " << s;
  }
  const std::span<const RegisterMap> one_short = std::span(maps).first(SLICES - 1);
  EXPECT_EQ(fatal_message([&] { (void)slice_operands(one_short, view_); }),
            "index out of bounds: the len is 63 but the index is 63");
}

TEST_F(FetchEntryForms, ExecutePathsRouteBySliceZerosBlockAndSnoopByEachDestinationsMask) {
  const std::vector<Bytes> slices{first_bytes({0}), first_bytes({1}), first_bytes({2}), first_bytes({3})};
  const std::vector<SliceOperand> operands = word_operands(slices);
  std::vector<RegisterMap> maps(4);
  maps[0].fetch_unit.topology = static_cast<std::uint8_t>(FetchTopology::up);
  maps[0].fetch_unit.outer_dim0_size = 1;
  // Only slice 0's block chooses the topology.
  maps[1].fetch_unit.topology = static_cast<std::uint8_t>(FetchTopology::down);
  maps[1].fetch_unit.outer_dim0_size = 3;
  FetchStreams up = fetch(operands, maps);
  ASSERT_EQ(up.size(), 4u);
  EXPECT_EQ(first_values(up.stream(0)), (std::vector<std::int16_t>{1}));
  EXPECT_EQ(first_values(up.stream(2)), (std::vector<std::int16_t>{3}));
  EXPECT_EQ(first_values(up.stream(3)), (std::vector<std::int16_t>{}));

  for (std::size_t i = 0; i < maps.size(); ++i) {
    maps[i].fetch_unit.topology = static_cast<std::uint8_t>(FetchTopology::custom);
    // Each destination snoops the next slice, and 3 wraps round to 0. Destination 2 is then given
    // slices 0 and 1 instead, so one mask names several sources, read in rising order.
    maps[i].fetch_unit.custom_snoop_bitmap_mask = bitmap_of({(i + 1) % 4});
  }
  maps[2].fetch_unit.custom_snoop_bitmap_mask = bitmap_of({0, 1});
  FetchStreams custom = fetch(operands, maps);
  ASSERT_EQ(custom.size(), 4u);
  EXPECT_EQ(first_values(custom.stream(0)), (std::vector<std::int16_t>{1}));
  EXPECT_EQ(first_values(custom.stream(1)), (std::vector<std::int16_t>{2}));
  EXPECT_EQ(first_values(custom.stream(2)), (std::vector<std::int16_t>{0, 1}));
  EXPECT_EQ(first_values(custom.stream(3)), (std::vector<std::int16_t>{0}));
}

TEST_F(FetchEntryForms, AnInstructionsFetchGivesAndRefusesWhatSliceOperandsAndFetchDo) {
  const auto with = [](std::vector<RegisterMap> maps, FetchTopology topology, std::uint16_t outer_dim0_size) {
    for (RegisterMap& map : maps) {
      map.fetch_unit.topology = static_cast<std::uint8_t>(topology);
      map.fetch_unit.outer_dim0_size = outer_dim0_size;
    }
    return maps;
  };
  // Eight words 16 bytes apart, most beyond the backed bytes: too many
  // rounds to check on the calling thread.
  std::vector<RegisterMap> long_walks(SLICES);
  // Each slice reads addresses 0 to 112; it backs 64 bytes, so the four words from 64 on are
  // zeros.
  for (RegisterMap& map : long_walks) map.fetch_unit = word_walk(8, 2 * WORD);
  // Two broken walks, the lower one's failure reported.
  std::vector<RegisterMap> broken = word_per_slice_maps();
  // Slice 5 has too many zero points and slice 9 an address inside a word. The two messages
  // differ, so the test can tell which slice was reported.
  broken[5].fetch_unit.num_zero_points = 3;
  broken[9].fetch_unit.base = 12;
  std::vector<RegisterMap> long_broken = long_walks;
  // Here the kinds are swapped: the unaligned base sits in the lower slice. The report must depend
  // on the slice number, not on the kind of error or on which worker finishes first.
  long_broken[33].fetch_unit.base = 4;
  long_broken[40].fetch_unit.num_zero_points = 3;
  std::vector<RegisterMap> one_short = word_per_slice_maps();
  one_short.pop_back();
  const std::string zero_points = "num_zero_points(3) should be <= 2";
  struct Case {
    std::string name;
    std::vector<RegisterMap> maps;
    std::string refusal;  // none for an instruction that reads
  };
  const Case cases[] = {
      {"direct", word_per_slice_maps(), ""},
      {"direct, checked on the pool", long_walks, ""},
      {"normal", with(word_per_slice_maps(), FetchTopology::normal, 2), ""},
      {"up", with(long_walks, FetchTopology::up, 3), ""},
      {"direct, broken walks", broken, zero_points},
      {"direct, broken walks checked on the pool", long_broken, "[Debug] address(4) % sram_access_width(8) != 0"},
      {"interleaved, broken walks", with(broken, FetchTopology::interleaved, 4), zero_points},
      {"broken walks before a broken routing", with(broken, FetchTopology::normal, 0), zero_points},
      {"a broken routing", with(word_per_slice_maps(), FetchTopology::normal, 0),
       "assertion failed: outer_dim0_size != 0"},
      {"a slice without a map", one_short, "index out of bounds: the len is 63 but the index is 63"},
  };
  // One unit's operands through all cases, each made over the last's.
  std::vector<SliceOperand> kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.refusal.empty()) {
      EXPECT_EQ(fatal_message([&] { (void)fetch(slice_operands(c.maps, view_), c.maps); }), c.refusal);
      // Both ways must fail with the same message, so the order of the checks has to agree too:
      // walks first, then routing.
      EXPECT_EQ(fatal_message([&] { const SliceFetch fetched(c.maps, view_, kept); }), c.refusal);
      continue;
    }
    const std::vector<SliceOperand> operands = slice_operands(c.maps, view_);
    const FetchStreams expected = fetch(operands, c.maps);
    SliceFetch fetched(c.maps, view_, kept);
    ASSERT_EQ(fetched.size(), expected.size());
    EXPECT_EQ(fetched.routing(), expected.routing());
    // Every destination on the pool, as the tensor unit reads them.
    std::vector<PacketList> lists(fetched.size());
    for_each_slice(lists.size(), [&](std::size_t d) { lists[d] = drain(fetched.stream(d)); });
    for (std::size_t d = 0; d < lists.size(); ++d) {
      EXPECT_EQ(packets_of(lists[d]), packets_of(drain(expected.stream(d)))) << "destination " << d;
    }
  }
}

TEST_F(FetchEntryForms, ExecutePathsWithoutTheBlocksTheyNeedAreFatal) {
  // Empty slices give operands without packets. The failures below therefore come from the maps
  // alone.
  const std::vector<Bytes> slices(4);
  const std::vector<SliceOperand> operands = word_operands(slices);
  std::vector<RegisterMap> custom(2);
  custom[0].fetch_unit.topology = static_cast<std::uint8_t>(FetchTopology::custom);
  custom[0].fetch_unit.custom_snoop_bitmap_mask = bitmap_of({0});
  std::vector<RegisterMap> invalid(1);
  invalid[0].fetch_unit.topology = 7;
  // Slice 0's map supplies the topology, so an empty map list fails at index 0. The custom
  // topology also needs a map for each of the four destinations, and two maps fail at index 2.
  EXPECT_EQ(fatal_message([&] { fetch(operands, {}); }), "index out of bounds: the len is 0 but the index is 0");
  EXPECT_EQ(fatal_message([&] { fetch(operands, custom); }), "index out of bounds: the len is 2 but the index is 2");
  EXPECT_EQ(fatal_message([&] { fetch(operands, invalid); }), "invalid fetch topology: 7");
}

// ---- Trace ----

TEST(FetchUnitTrace, RecordsEveryWordAndEachSlicesPacketsInSliceOrder) {
  const testing::ChildResult child = testing::run_traced([] {
    // Two words with three valid bytes and zero point 5: one at byte 8, one
    // at -8, which wraps to the window's last word, far beyond the backed bytes.
    FetchUnit block = word_walk(2, -16, 8);
    block.last_dim_rightmost_valid_count = 3;
    block.num_zero_points = 1;
    block.zero_point0 = 5;
    Bytes slice(16, 0);
    slice[8] = 0xFF;
    slice[9] = 6;
    slice[10] = 7;
    // The records come from making each operand, which checks its walk.
    (void)SliceOperand(3, slice, block);

    FetchUnit nothing = word_walk(0);
    (void)SliceOperand(0, slice, nothing);

    Bytes store(SLICES * WORD);
    // The first byte names the slice, so each slice's record has its own text and can be searched
    // for below.
    for (std::size_t s = 0; s < SLICES; ++s) store[s * WORD] = static_cast<std::uint8_t>(s);
    const DataMemoryForTu view(store);
    RegisterMap map;
    map.fetch_unit = word_walk(1);
    const std::vector<RegisterMap> maps(SLICES, map);
    (void)slice_operands(maps, view);
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  const std::string prefix = "TRACE npu_sim_common::fetch_unit: ";
  const std::string lines[] = {
      prefix + "[read slice] #00000008 +3 [-6, 1, 2, 0, 0, 0, 0, 0]",
      prefix + "[read slice] #000ffff8 +3 [0, 0, 0, 0, 0, 0, 0, 0]",
      prefix + "[fetch_packet] each 8B, [[-6, 1, 2, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0, 0, 0]]",
      prefix + "[fetch_packet] each 0B, []",
  };
  for (const std::string& line : lines) EXPECT_EQ(testing::count_lines(child.output, line), 1) << line;

  std::size_t previous = 0;
  for (std::size_t s = 0; s < SLICES; ++s) {
    const std::string line = fmt::format("{}[fetch_packet] each 8B, [[{}, 0, 0, 0, 0, 0, 0, 0]]\n", prefix, s);
    const std::size_t at = child.output.find(line);
    ASSERT_NE(at, std::string::npos) << line << child.output;
    // Rising positions in the output show that the records come out in slice order. Slice 0's line
    // is past position 0 because the records of the two operands made earlier come first.
    EXPECT_GT(at, previous) << "slice " << s;
    previous = at;
  }
}

}  // namespace
}  // namespace npu
