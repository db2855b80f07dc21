/*
 * Checks the arithmetic that turns word addresses and element indexes into a slice and a byte
 * offset, and the generators that walk nested limits and strides. The expected numbers follow from
 * the configured geometry, so tests that rely on it assert the configuration values first. Regions
 * are given by their first and last word, both included. A generator keeps its position: next()
 * and wrapped() move it on, while value_at() looks up a point and leaves the position alone.
 */
#include "isa/sfr/address_generation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config.hpp"
#include "support/drain.hpp"
#include "support/fatal_message.hpp"

namespace {

using npu::RegionExtent;
using npu::SlicePosition;

using npu::testing::drain;
using npu::testing::fatal_message;

// The default geometry: 8-byte words, 1 MiB of address space per slice,
// 32-element MAC rows over 64 slices.
constexpr std::uint32_t WORDS_PER_SLICE = 1048576 / 8;

TEST(SramAddress, SplitsIntoSliceAndByteOffset) {
  ASSERT_EQ(npu::global_config().size_sram_slice_address_space, 1048576u);
  // Addresses count words, so the byte position is address * 8, split by the slice space. 63 *
  // 131072 + 12 gives slice 63 and offset 12 * 8 = 96. The largest address lands in slice 32767:
  // the split does not check that such a slice exists.
  struct Case {
    std::uint32_t address;
    SlicePosition position;
  } cases[] = {
      {0, {.offset = 0, .slice = 0}},
      {1, {.offset = 8, .slice = 0}},
      {WORDS_PER_SLICE - 1, {.offset = 1048568, .slice = 0}},
      {WORDS_PER_SLICE, {.offset = 0, .slice = 1}},
      {63 * WORDS_PER_SLICE + 12, {.offset = 96, .slice = 63}},
      {std::numeric_limits<std::uint32_t>::max(), {.offset = 1048568, .slice = 32767}},
  };
  for (const Case& c : cases) EXPECT_EQ(npu::sram_address_to_slice_offset(c.address), c.position) << c.address;
}

TEST(SramRegion, SpansTheSameOffsetsInEverySliceFromFirstToLastWord) {
  const std::uint32_t end = 3 * WORDS_PER_SLICE + 96 / 8;
  // Arguments are begin slice, begin offset, end slice, end offset. The end names the last word,
  // so its 8 bytes count: 96 - 0 + 8 = 104 bytes in each of 4 slices, 416 in all.
  EXPECT_EQ(npu::memory_region_extent(0, 0, 3, 96), (RegionExtent{.bytes_per_slice = 104, .num_slices = 4}));
  EXPECT_EQ(npu::memory_region_num_slices(0, end), 4u);
  EXPECT_EQ(npu::memory_region_size(0, end), 416u);
  // A region of one word.
  EXPECT_EQ(npu::memory_region_size(WORDS_PER_SLICE + 5, WORDS_PER_SLICE + 5), 8u);
  EXPECT_EQ(npu::memory_region_num_slices(WORDS_PER_SLICE + 5, WORDS_PER_SLICE + 5), 1u);
}

TEST(SramRegion, AnEndBeforeTheBeginIsFatalOffsetsCheckedFirst) {
  // A region is the same offset range in every slice, so it cannot run on from one slice into the
  // next. Word 10 is offset 80 and word 9 is offset 72, hence the first case fails although its
  // end address is higher. The second case breaks both rules and reports the offsets.
  struct Case {
    std::uint32_t begin;
    std::uint32_t end;
    const char* message;
  } cases[] = {
      // A lower end offset fails on the offsets, even in a later slice.
      {10, WORDS_PER_SLICE + 9, "assertion failed: begin_offset <= end_offset"},
      {WORDS_PER_SLICE + 10, 9, "assertion failed: begin_offset <= end_offset"},
      // An earlier slice at a higher offset fails on the slices.
      {WORDS_PER_SLICE + 10, 11, "assertion failed: begin_index <= end_index"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fatal_message([&] { npu::memory_region_size(c.begin, c.end); }), c.message);
    EXPECT_EQ(fatal_message([&] { npu::memory_region_num_slices(c.begin, c.end); }), c.message);
  }
  // Equal offsets pass the first check, which leaves the slice order as the only cause.
  EXPECT_EQ(fatal_message([] { npu::memory_region_extent(2, 8, 1, 8); }), "assertion failed: begin_index <= end_index");
}

TEST(InterleavedIndex, DealsChunksOfMacWidthElementsOverTheSlicesInTurn) {
  ASSERT_EQ(npu::global_config().mac_width, 32u);
  ASSERT_EQ(npu::global_config().num_slices, 64u);
  // The chunk is index / 32; the slice is chunk % 64, and each full round over the slices adds 32
  // to the offset. Index 64 * 32 + 33 is chunk 65, so slice 1, with offset 32 + 1 = 33.
  struct Case {
    std::uint64_t index;
    SlicePosition position;
  } cases[] = {
      {0, {.offset = 0, .slice = 0}},        {31, {.offset = 31, .slice = 0}},
      {32, {.offset = 0, .slice = 1}},       {63 * 32 + 5, {.offset = 5, .slice = 63}},
      {64 * 32, {.offset = 32, .slice = 0}}, {64 * 32 + 33, {.offset = 33, .slice = 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(npu::interleaved_index_to_slice(c.index), c.position) << c.index;
}

TEST(SramGeometryOnVeltrina, FollowsTheConfiguredSliceSpaceAndMacWidth) {
  ASSERT_EQ(npu::global_config().size_sram_slice_address_space, 4194304u);
  ASSERT_EQ(npu::global_config().mac_width, 64u);
  // Derived from the configured access width, as only the slice space and the MAC width are pinned
  // above.
  const std::uint32_t words_per_slice = 4194304 / npu::global_config().sram_access_width;
  EXPECT_EQ(npu::sram_address_to_slice_offset(words_per_slice + 1),
            (SlicePosition{.offset = npu::global_config().sram_access_width, .slice = 1}));
  // Both end words sit at offset 0, one in slice 0 and one in slice 1, so the region is one word
  // in each of two slices.
  EXPECT_EQ(npu::memory_region_size(0, words_per_slice), 2 * std::uint64_t{npu::global_config().sram_access_width});
  EXPECT_EQ(npu::interleaved_index_to_slice(64 + 3), (SlicePosition{.offset = 3, .slice = 1}));
}

TEST(AddressGenerator, WalksDimensionZeroFastest) {
  // A point is base plus the sum of index times stride. In the third case dimension 0 gives 8, 4,
  // 0, then dimension 2 adds 64 for 72, 68, 64; the stride of 1000 has no effect because a limit
  // of 1 keeps its index at 0.
  struct Case {
    std::vector<std::uint16_t> limits;
    std::vector<std::int32_t> strides;
    std::int64_t base;
    std::vector<std::int64_t> values;
  } cases[] = {
      {{2, 3}, {1, 10}, 100, {100, 101, 110, 111, 120, 121}},
      {{2, 2, 2}, {1, 10, 100}, 0, {0, 1, 10, 11, 100, 101, 110, 111}},
      {{3, 1, 2}, {-4, 1000, 64}, 8, {8, 4, 0, 72, 68, 64}},
      // Without dimensions the walk has exactly one point: the base.
      {{}, {}, 42, {42}},
      // An empty dimension anywhere leaves nothing to walk.
      {{2, 0, 3}, {1, 2, 3}, 0, {}},
      {{0}, {1}, 7, {}},
  };
  for (const Case& c : cases) {
    auto generator = npu::make_address_generator(c.limits, c.strides, c.base);
    // The count is the product of the limits: 1 without dimensions, 0 as soon as one limit is 0.
    EXPECT_EQ(generator.remaining(), c.values.size());
    // Any point is found without walking, before the walk and after it.
    for (std::size_t k = 0; k < c.values.size(); ++k) EXPECT_EQ(generator.value_at(k), c.values[k]) << k;
    // The full list must still come out, which shows that the value_at calls did not advance the
    // walk.
    EXPECT_EQ(drain(generator), c.values);
    for (std::size_t k = 0; k < c.values.size(); ++k) EXPECT_EQ(generator.value_at(k), c.values[k]) << k;
    EXPECT_EQ(generator.remaining(), 0u);
    // Asking again after the end is allowed and keeps giving no value.
    EXPECT_EQ(generator.next(), std::nullopt);
  }
}

TEST(AddressGenerator, SignExtendsStridesOfEveryFieldWidth) {
  const std::array<std::uint16_t, 2> limits = {3, 2};
  // 300 - 128 is 172. A stride read as unsigned would give 428 instead.
  auto narrow = npu::make_address_generator(limits, std::array<std::int8_t, 2>{-128, 127}, 300);
  EXPECT_EQ(drain(narrow), (std::vector<std::int64_t>{300, 172, 44, 427, 299, 171}));
  // Two steps of -32768 reach -65536, so the products must be formed in a type wider than the
  // stride field.
  auto wide = npu::make_address_generator(limits, std::array<std::int16_t, 2>{-32768, 1}, 0);
  EXPECT_EQ(drain(wide), (std::vector<std::int64_t>{0, -32768, -65536, 1, -32767, -65535}));
  // The hot path copies generators per slice: they own no heap state.
  static_assert(std::is_trivially_copyable_v<npu::StridedAddressGenerator<std::int32_t>>);
}

TEST(AddressGenerator, WrappedReducesIntoTheWindowAndRefusesNegativeAddresses) {
  const std::array<std::uint16_t, 1> limits = {2};
  const std::array<std::int32_t, 1> down = {-1};

  // next() hands out raw addresses, negative ones included; only wrapped() applies the window or
  // refuses.
  auto plain = npu::make_address_generator(limits, down, 0);
  EXPECT_EQ(drain(plain), (std::vector<std::int64_t>{0, -1}));

  // Without a window the first point, 0, passes and the second, -1, is fatal. A new generator is
  // needed because draining used up the previous one.
  auto unwrapped = npu::make_address_generator(limits, down, 0);
  EXPECT_EQ(unwrapped.wrapped(), 0);
  EXPECT_EQ(fatal_message([&] { unwrapped.wrapped(); }), "generated address(-1) should be positive.");

  // The last argument is the window size: -1 becomes 7 in a window of 8.
  auto window = npu::make_address_generator(limits, down, 0, 8);
  EXPECT_EQ(window.wrapped(), 0);
  EXPECT_EQ(window.wrapped(), 7);
  EXPECT_EQ(window.wrapped(), std::nullopt);
}

TEST(AddressGenerator, WrapIsTheEuclideanRemainder) {
  // The result lies from 0 up to, but not including, the absolute modulus, unlike the % operator,
  // which keeps the sign of the address: -9 = -2 * 8 + 7 gives 7. A modulus of 0 means no window,
  // so the address is returned unchanged and must not be negative.
  struct Case {
    std::int64_t address;
    std::int64_t modulus;
    std::int64_t wrapped;
  } cases[] = {
      {13, 8, 5},  {-1, 8, 7},  {-9, 8, 7},
      {-16, 8, 0}, {-1, -8, 7}, {13, -8, 5},
      {5, 0, 5},   {0, 0, 0},   {std::numeric_limits<std::int64_t>::min(), 3, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(npu::wrap_generated_address(c.address, c.modulus), c.wrapped) << c.address << " mod " << c.modulus;
  }
  EXPECT_EQ(fatal_message([] { npu::wrap_generated_address(-3, 0); }), "generated address(-3) should be positive.");
  // The quotient of this pair does not fit in int64_t, and the plain % operation is undefined for
  // it, so it has to be caught beforehand.
  EXPECT_EQ(fatal_message([] { npu::wrap_generated_address(std::numeric_limits<std::int64_t>::min(), -1); }),
            "attempt to calculate the remainder with overflow");
}

TEST(AddressGenerator, BrokenWalksAreFatal) {
  // Bodies are stored as functions so that each fatal error is raised inside fatal_message. Nine
  // dimensions are one too many; the overflow case with eight gets past that check and fails on
  // the product of its limits.
  struct Case {
    const char* name;
    std::function<void()> body;
    const char* message;
  } cases[] = {
      {"unequal lengths",
       [] {
         npu::make_address_generator(std::vector<std::uint16_t>{2, 3}, std::vector<std::int32_t>{1}, 0);
       },
       "assertion failed: left == right (left: 2, right: 1)"},
      {"too many dimensions",
       [] { npu::make_address_generator(std::vector<std::uint16_t>(9, 1), std::vector<std::int32_t>(9, 0), 0); },
       "assertion failed: limits.len() <= MAX_GENERATOR_DIMS"},
      {"count overflow",
       [] { npu::make_address_generator(std::vector<std::uint16_t>(8, 65535), std::vector<std::int32_t>(8, 0), 0); },
       "attempt to multiply with overflow"},
      {"address overflow",
       [] {
         auto generator = npu::make_address_generator(std::vector<std::uint16_t>{2}, std::vector<std::int32_t>{1},
                                                      std::numeric_limits<std::int64_t>::max());
         generator.next();
         // The second point would be the largest int64_t plus 1.
         generator.next();
       },
       "attempt to add with overflow"},
      {"a point beyond the walk",
       [] {
         // Limits 2 and 3 give six points, numbered 0 to 5, so 6 is the first one refused.
         npu::make_address_generator(std::vector<std::uint16_t>{2, 3}, std::vector<std::int32_t>{1, 10}, 0).value_at(6);
       },
       "point 6 lies beyond the walk"},
      {"a point of an empty walk",
       [] { npu::make_address_generator(std::vector<std::uint16_t>{0}, std::vector<std::int32_t>{1}, 0).value_at(0); },
       "point 0 lies beyond the walk"},
  };
  for (const Case& c : cases) EXPECT_EQ(fatal_message(c.body), c.message) << c.name;
}

TEST(AddressGenerator, TakesAnyValueFunctionOverTheIndexVector) {
  const std::array<std::uint16_t, 2> limits = {2, 2};
  // The value function sees the current index vector, dimension 0 first: index {1, 1} gives 1 * 10
  // + 1 = 11. Its return type becomes the generator's value_type.
  const auto packed = [](std::span<const std::uint16_t> index) -> std::uint32_t { return index[1] * 10u + index[0]; };
  npu::AddressGenerator generator(limits, packed);
  static_assert(std::is_same_v<decltype(generator)::value_type, std::uint32_t>);
  EXPECT_EQ(drain(generator), (std::vector<std::uint32_t>{0, 1, 10, 11}));

  // Starts at a value that no empty index can produce, so reading 0 afterwards proves the function
  // was called. It is captured by reference and must outlive the generator.
  std::size_t seen_dims = 99;
  npu::AddressGenerator empty(std::span<const std::uint16_t>{}, [&](std::span<const std::uint16_t> index) {
    seen_dims = index.size();
    return 5;
  });
  EXPECT_EQ(drain(empty), (std::vector<int>{5}));
  EXPECT_EQ(seen_dims, 0u);
}

}  // namespace
