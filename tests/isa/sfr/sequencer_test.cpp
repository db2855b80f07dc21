#include "isa/sfr/sequencer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "isa/sfr/convolutional_sequencer.hpp"
#include "isa/values/int_conversion.hpp"
#include "support/fatal_message.hpp"

namespace {

using npu::Indexer;
using npu::Limit;
using npu::Sequencer;
using npu::ShapeSequencer;
using Limits = std::array<Limit, 8>;
using Strides = std::array<std::int32_t, 8>;

using npu::testing::fatal_message;

template <class T>
std::string error_text(const npu::Result<T>& result) {
  return result ? "<ok>" : result.error().message();
}

TEST(SequencerPadding, FillsMissingDimensionsWithLimitOneAndStrideZero) {
  EXPECT_EQ(npu::sequencer_dims(), 8u);

  const std::vector<std::uint16_t> limits = {4, 2, 7};
  EXPECT_EQ(Sequencer<std::uint32_t>::limits_from_u16(limits).value(), (Limits{4, 2, 7, 1, 1, 1, 1, 1}));
  const std::vector<std::uint64_t> wide_limits = {65535, 3};
  EXPECT_EQ(npu::limits_from_u64(wide_limits).value(), (Limits{65535, 3, 1, 1, 1, 1, 1, 1}));

  const std::vector<std::int32_t> strides = {64, -64};
  const Indexer<std::uint32_t> sram = Indexer<std::uint32_t>::from_i32(96, strides).value();
  EXPECT_EQ(sram.base, 96u);
  EXPECT_EQ(sram.strides, (Strides{64, -64, 0, 0, 0, 0, 0, 0}));
  const Indexer<std::uint64_t> dram = Indexer<std::uint64_t>::from_i32(std::uint64_t{1} << 40, strides).value();
  EXPECT_EQ(dram.base, std::uint64_t{1} << 40);
  EXPECT_EQ(dram.strides, sram.strides);

  const std::vector<std::int64_t> bounds = {std::numeric_limits<std::int32_t>::min(),
                                            std::numeric_limits<std::int32_t>::max()};
  EXPECT_EQ(
      Indexer<std::uint32_t>::from_i64(0, bounds).value().strides,
      (Strides{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 0, 0, 0, 0, 0, 0}));
}

TEST(SequencerPadding, MoreThanEightEntriesAreInsufficientSequencerEntries) {
  const std::vector<std::uint16_t> limits(9, 1);
  const std::vector<std::uint64_t> wide_limits(10, 1);
  const std::vector<std::int32_t> strides(9, 0);
  // Too many entries is reported before any entry's range.
  const std::vector<std::int64_t> wide_strides(9, std::int64_t{1} << 40);

  const npu::Result<Limits> from_u16 = Sequencer<std::uint32_t>::limits_from_u16(limits);
  ASSERT_FALSE(from_u16);
  EXPECT_EQ(from_u16.error().message(), "insufficient sequencer entries: required 9");
  const auto* entries = from_u16.error().find<npu::InsufficientSequencerEntries>();
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(entries->required, 9u);
  EXPECT_EQ(npu::debug_string(*entries), "InsufficientSequencerEntries { required: 9 }");

  EXPECT_EQ(error_text(npu::limits_from_u64(wide_limits)), "insufficient sequencer entries: required 10");
  EXPECT_EQ(error_text(Indexer<std::uint32_t>::from_i32(0, strides)), "insufficient sequencer entries: required 9");
  EXPECT_EQ(error_text(Indexer<std::uint64_t>::from_i32(0, strides)), "insufficient sequencer entries: required 9");
  EXPECT_EQ(error_text(Indexer<std::uint32_t>::from_i64(0, wide_strides)),
            "insufficient sequencer entries: required 9");
}

TEST(SequencerPadding, ValuesBeyondTheHardwareWidthAreRefused) {
  const std::vector<std::uint64_t> limits = {3, 70000, 65536};
  EXPECT_EQ(error_text(npu::limits_from_u64(limits)), "70000 is too large for Limit");

  for (const std::int64_t stride : {std::int64_t{1} << 31, -(std::int64_t{1} << 31) - 1}) {
    const std::vector<std::int64_t> strides = {0, stride};
    const npu::Result<Indexer<std::uint32_t>> indexer = Indexer<std::uint32_t>::from_i64(0, strides);
    ASSERT_FALSE(indexer);
    EXPECT_EQ(indexer.error().message(), "out of range integral type conversion attempted");
    EXPECT_NE(indexer.error().find<npu::TryFromIntError>(), nullptr);
  }
}

TEST(SequencerCounts, IterationCountIsZeroForAnEmptyListOrAZeroLimit) {
  struct Case {
    std::vector<Limit> limits;
    std::uint64_t count;
  } cases[] = {
      {{3, 0, 5}, 0},
      {{}, 0},
      {{3, 1, 5, 1, 1, 1, 1, 1}, 15},
      {{4095, 4097}, 16777215},
  };
  for (const Case& c : cases) EXPECT_EQ(npu::iteration_count(c.limits), c.count);

  const std::vector<Limit> huge(8, 65535);
  EXPECT_EQ(fatal_message([&] { npu::iteration_count(huge); }), "attempt to multiply with overflow");
  EXPECT_EQ(npu::limits_product(std::vector<Limit>{2, 3}, 5), 30u);
  EXPECT_EQ(npu::limits_product(std::vector<Limit>{}, 5), 5u);
}

TEST(SequencerCounts, FetchCountMustBeAWholeNumberOfPacketsBelow2To24) {
  const auto sequencer = [](Limit outer, Limit inner) {
    return Sequencer<std::uint32_t>{.limits = {inner, outer, 1, 1, 1, 1, 1, 1}, .indexer = {}};
  };
  EXPECT_EQ(npu::fetch_count(sequencer(3, 4), 4).value(), 3u);
  EXPECT_EQ(npu::fetch_count(sequencer(4097, 4095), 1).value(), 16777215u);
  EXPECT_EQ(error_text(npu::fetch_count(sequencer(3, 4), 5)),
            "iteration count(12) should be a multiple of words_per_packet(5)");
  EXPECT_EQ(error_text(npu::fetch_count(sequencer(4096, 4096), 1)), "fetch_count(16777216) should be 24 bit integer");
  EXPECT_EQ(fatal_message([&] { static_cast<void>(npu::fetch_count(sequencer(1, 1), 0)); }),
            "attempt to calculate the remainder with a divisor of zero");

  const Sequencer<std::uint64_t> dram{.limits = {8, 2, 1, 1, 1, 1, 1, 1}, .indexer = {}};
  EXPECT_EQ(npu::fetch_count(dram, 2).value(), 8u);
}

TEST(SequencerCounts, IndexerOffsetAccumulatesFromTheStartValue) {
  const std::array<std::int8_t, 3> strides = {-128, 10, 1};
  const std::array<std::uint16_t, 3> index = {2, 3, 65535};
  EXPECT_EQ(npu::indexer_offset<std::int8_t>(strides, index, 1000), 1000 - 256 + 30 + 65535);
  const std::array<std::int64_t, 1> big = {std::numeric_limits<std::int64_t>::max()};
  const std::array<std::uint16_t, 1> one = {1};
  EXPECT_EQ(fatal_message([&] { npu::indexer_offset<std::int64_t>(big, one, 1); }), "attempt to add with overflow");
}

TEST(ShapeSequencer, FromShapeWalksInnermostFirstInAccessWords) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::uint64_t width;
    std::vector<std::uint64_t> limits;
    std::vector<std::int64_t> strides;
  } cases[] = {
      {{10, 64}, 32, {2, 10}, {32, 64}},
      {{3, 5, 16}, 8, {2, 5, 3}, {8, 16, 80}},
      // An empty dimension makes the next outer one repeat its data.
      {{2, 0, 64}, 64, {1, 1, 2}, {64, 64, 0}},
      {{2, 3, 0, 5, 8}, 8, {1, 5, 1, 3, 2}, {8, 8, 40, 0, 40}},
  };
  for (const Case& c : cases) {
    const ShapeSequencer sequencer = ShapeSequencer::from_shape(c.shape, c.width).value();
    EXPECT_EQ(sequencer.base, 0);
    EXPECT_EQ(sequencer.limits, c.limits);
    EXPECT_EQ(sequencer.strides, c.strides);
  }
}

TEST(ShapeSequencer, FromShapeRefusesShapesItCannotWalk) {
  struct Case {
    std::vector<std::uint64_t> shape;
    std::uint64_t width;
    const char* message;
  } cases[] = {
      {{}, 32, "shape should not be empty"},
      {{10, 60}, 32, "inner most dim(60) % access width(32) should be zero"},
      {{0, 64}, 64, "the outer-most axis should have a non-zero size"},
      {{64}, std::uint64_t{1} << 63, "inner most dim(64) % access width(9223372036854775808) should be zero"},
      {{1, 0}, std::uint64_t{1} << 63, "out of range integral type conversion attempted"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(ShapeSequencer::from_shape(c.shape, c.width)), c.message);
  EXPECT_EQ(fatal_message([] { static_cast<void>(ShapeSequencer::from_shape(std::vector<std::uint64_t>{8}, 0)); }),
            "attempt to calculate the remainder with a divisor of zero");
}

TEST(ShapeSequencer, NegativeDimensionsAreWalkedBackwards) {
  struct Case {
    std::vector<std::int64_t> shape;
    std::uint64_t width;
    std::int64_t base;
    std::vector<std::uint64_t> limits;
    std::vector<std::int64_t> strides;
  } cases[] = {
      {{-4, 16}, 16, 48, {1, 4}, {16, -16}},
      {{4, -32}, 16, 16, {2, 4}, {-16, 32}},
      {{-3, -16}, 8, 8 + 32, {2, 3}, {-8, -16}},
      {{5, 8}, 8, 0, {1, 5}, {8, 8}},
  };
  for (const Case& c : cases) {
    const ShapeSequencer sequencer = ShapeSequencer::from_signed_shape(c.shape, c.width).value();
    EXPECT_EQ(sequencer.base, c.base);
    EXPECT_EQ(sequencer.limits, c.limits);
    EXPECT_EQ(sequencer.strides, c.strides);
  }
}

TEST(ShapeSequencer, FlipCountsDimensionsOutermostFirst) {
  const ShapeSequencer sequencer{.base = 100, .limits = {2, 3}, .strides = {8, 16}};
  const ShapeSequencer outer = sequencer.flip(0).value();
  EXPECT_EQ(outer.base, 100 + 2 * 16);
  EXPECT_EQ(outer.strides, (std::vector<std::int64_t>{8, -16}));
  EXPECT_EQ(outer.limits, sequencer.limits);
  EXPECT_EQ(sequencer.flip(1).value().base, 108);
  // Flipping twice walks forwards again from the last element: a new base.
  EXPECT_EQ(outer.flip(0).value().base, 100 + 2 * 16 + 2 * -16);
  EXPECT_EQ(outer.flip(0).value().strides, sequencer.strides);

  EXPECT_EQ(error_text(sequencer.flip(2)), "dim should be < sequencer's limits len");
  const ShapeSequencer empty_dim{.base = 0, .limits = {0}, .strides = {8}};
  EXPECT_EQ(fatal_message([&] { static_cast<void>(empty_dim.flip(0)); }), "attempt to subtract with overflow");
  const ShapeSequencer too_long{.base = 0, .limits = {std::uint64_t{1} << 63 | 2}, .strides = {1}};
  EXPECT_EQ(error_text(too_long.flip(0)), "out of range integral type conversion attempted");
}

TEST(ShapeSequencer, ToSequencerPadsToEightDimensionsAndMovesTheBase) {
  const ShapeSequencer shape = ShapeSequencer::from_shape(std::vector<std::uint64_t>{10, 64}, 32).value();
  const Sequencer<std::uint32_t> sequencer = shape.to_sequencer(256).value();
  EXPECT_EQ(sequencer.limits, (Limits{2, 10, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(sequencer.indexer.base, 256u);
  EXPECT_EQ(sequencer.indexer.strides, (Strides{32, 64, 0, 0, 0, 0, 0, 0}));

  const ShapeSequencer backwards{.base = 48, .limits = {1, 4}, .strides = {16, -16}};
  EXPECT_EQ(backwards.to_sequencer(-48).value().indexer.base, 0u);
  EXPECT_EQ(error_text(backwards.to_sequencer(-49)), "out of range integral type conversion attempted");
  EXPECT_EQ(error_text(backwards.to_sequencer(std::int64_t{1} << 32)),
            "out of range integral type conversion attempted");

  const ShapeSequencer long_dim{.base = 0, .limits = {65536}, .strides = {8}};
  EXPECT_EQ(error_text(long_dim.to_sequencer(0)), "65536 is too large for Limit");
  const ShapeSequencer wide_stride{.base = 0, .limits = {2}, .strides = {std::int64_t{1} << 31}};
  EXPECT_EQ(error_text(wide_stride.to_sequencer(0)), "out of range integral type conversion attempted");
  const ShapeSequencer nine_dims{
      .base = 0, .limits = std::vector<std::uint64_t>(9, 1), .strides = std::vector<std::int64_t>(9, 0)};
  EXPECT_EQ(error_text(nine_dims.to_sequencer(0)), "insufficient sequencer entries: required 9");

  const ShapeSequencer uneven{.base = 0, .limits = {1, 2}, .strides = {8}};
  EXPECT_EQ(fatal_message([&] { static_cast<void>(uneven.to_sequencer(0)); }),
            "assertion failed: left == right (left: 2, right: 1)");
  const ShapeSequencer at_end{.base = std::numeric_limits<std::int64_t>::max(), .limits = {1}, .strides = {8}};
  EXPECT_EQ(fatal_message([&] { static_cast<void>(at_end.to_sequencer(1)); }), "attempt to add with overflow");
}

TEST(SequencerAlignment, BaseAndEveryStrideMustBeMultiplesOfTheAlignment) {
  const auto sequencer = [](std::uint32_t base, Strides strides) {
    return Sequencer<std::uint32_t>{.indexer = {.base = base, .strides = strides}};
  };
  EXPECT_TRUE(sequencer(64, {32, -64, 0, 0, 0, 0, 0, 96}).check_alignment(32));
  EXPECT_EQ(error_text(sequencer(40, {}).check_alignment(32)), "base(40) is not aligned by 32");
  EXPECT_EQ(error_text(sequencer(64, {32, 48, 0, 0, 0, 0, 0, -8}).check_alignment(32)),
            "strides([32, 48, 0, 0, 0, 0, 0, -8]) is not aligned by 32");
  EXPECT_EQ(error_text(sequencer(0, {}).check_alignment(std::uint64_t{1} << 32)),
            "out of range integral type conversion attempted");
  // 2^31 divides the base as an unsigned number but is no signed stride divisor.
  EXPECT_EQ(error_text(sequencer(0, {}).check_alignment(std::uint64_t{1} << 31)),
            "out of range integral type conversion attempted");
  EXPECT_EQ(fatal_message([&] { static_cast<void>(sequencer(0, {}).check_alignment(0)); }),
            "attempt to calculate the remainder with a divisor of zero");
}

TEST(SequencerText, PrintsOneLabelledLinePerFieldIndentedByLevel) {
  const Sequencer<std::uint32_t> sram{.limits = {4, 2, 1, 1, 1, 1, 1, 1},
                                      .indexer = {.base = 256, .strides = {64, -64, 0, 0, 0, 0, 0, 0}}};
  std::string text;
  npu::print(text, sram, 1);
  EXPECT_EQ(text,
            "\n  iter: 4, 2, 1, 1, 1, 1, 1, 1, "
            "\n  indexer: "
            "\n    base: 256"
            "\n    strides: 64, -64, 0, 0, 0, 0, 0, 0, ");

  const Sequencer<std::uint64_t> dram{.indexer = {.base = std::uint64_t{1} << 40, .strides = {}}};
  text.clear();
  npu::print(text, dram, 0);
  EXPECT_EQ(text,
            "\n"
            "iter: 1, 1, 1, 1, 1, 1, 1, 1, "
            "\nindexer: "
            "\n  base: 1099511627776"
            "\n  strides: 0, 0, 0, 0, 0, 0, 0, 0, ");
}

TEST(SequencerText, ConvolutionalSequencerPrintsEachEntryAtTheNextLevel) {
  const npu::ConvolutionalSequencer conv{
      .iter = 2,
      .iteration_dim_is_last_dim = true,
      .mac_rows = 4,
      .entries = {{.limits = {3, 1},
                   .feed_ctl = {.init_shift = 1, .shift = 2, .shift_dim = 3, .pop_dim = 4},
                   .reg_indexer = {.base = 8, .strides = {1, -1, 0, 0, 0, 0, 0, 0}},
                   .acc_indexer = {.base = 0, .strides = {}}}},
  };
  std::string text;
  npu::print(text, conv, 1);
  EXPECT_EQ(text,
            "\n  iter: 2"
            "\n  iteration_dim_is_last_dim: true"
            "\n  mac_rows: 4"
            "\n  entries: "
            "\n    iter: 3, 1, "
            "\n    feed_ctl: (init_shift: 1 shift: 2 shift_dim: 3 pop_dim: 4)"
            "\n    reg_indexer: "
            "\n      base: 8"
            "\n      strides: 1, -1, 0, 0, 0, 0, 0, 0, "
            "\n    acc_indexer: "
            "\n      base: 0"
            "\n      strides: 0, 0, 0, 0, 0, 0, 0, 0, ");

  const npu::ConvolutionalSequencer empty{};
  text.clear();
  npu::print(text, empty, 0);
  EXPECT_EQ(text, "\niter: 0\niteration_dim_is_last_dim: false\nmac_rows: 0\nentries: ");
}

}  // namespace
