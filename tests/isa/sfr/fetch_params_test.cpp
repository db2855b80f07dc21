#include "isa/sfr/fetch_params.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "isa/values/int_conversion.hpp"
#include "support/fatal_message.hpp"
#include "util/fatal.hpp"

namespace {

using npu::FetchPad;
using npu::FetchParams;
using npu::FetchSequencer;
using npu::FetchTopology;
using npu::Sequencer;
using Limits = std::array<npu::Limit, 8>;
using Strides = std::array<std::int32_t, 8>;

constexpr std::string_view OUT_OF_RANGE = "out of range integral type conversion attempted";

using npu::testing::fatal_message;

template <class T>
std::string error_text(const npu::Result<T>& result) {
  return result ? "<ok>" : result.error().message();
}

Sequencer<std::uint32_t> walk(Limits limits, Strides strides, std::uint32_t base = 0) {
  return Sequencer<std::uint32_t>{.limits = limits, .indexer = {.base = base, .strides = strides}};
}

FetchParams params_with(Limits limits, std::uint64_t words_per_packet) {
  return FetchParams{
      .sequencer = {.sequencer = walk(limits, {8}), .rightmost_fetch_valid_count = 8, .num_zero_points = 1},
      .network = {.outer_dim0_size = 1, .words_per_packet = words_per_packet},
  };
}

// dunmar: 8-byte SRAM words, fetch-network packets of 2 words (16 bytes), 64 slices.
TEST(FetchParamsForLoad, RoundsSizeUpToWholePacketsOfWords) {
  struct Case {
    std::uint64_t size;
    std::uint16_t words;
    std::uint64_t fetch_count;
  };
  for (const Case& c : {Case{1, 2, 1}, Case{16, 2, 1}, Case{17, 4, 2}, Case{100, 14, 7}}) {
    SCOPED_TRACE(c.size);
    const FetchParams params = npu::fetch_params_for_load(64, c.size, 1).value();
    EXPECT_EQ(params.sequencer.sequencer, walk({1, c.words, 1, 1, 1, 1, 1, 1}, {8, 8}, 64));
    EXPECT_EQ(npu::fetch_count(params.sequencer.sequencer, params.network.words_per_packet).value(), c.fetch_count);
  }
}

TEST(FetchParamsForLoad, FetchesPlainWordsThroughTheFetchNetwork) {
  const FetchParams direct = npu::fetch_params_for_load(0, 32, 1).value();
  EXPECT_EQ(direct.sequencer, (FetchSequencer{.sequencer = walk({1, 4, 1, 1, 1, 1, 1, 1}, {8, 8}),
                                              .width_dim = 0,
                                              .fetch_with_pad = FetchPad::None,
                                              .rightmost_fetch_valid_count = 8,
                                              .num_zero_points = 1,
                                              .first_zero_point = 0,
                                              .second_zero_point = 0}));
  EXPECT_EQ(direct.network,
            (npu::FetchNetwork{.outer_dim0_size = 1, .words_per_packet = 2, .broadcast = FetchTopology::direct}));

  const FetchParams spread = npu::fetch_params_for_load(0, 32, 4).value();
  EXPECT_EQ(spread.network,
            (npu::FetchNetwork{.outer_dim0_size = 4, .words_per_packet = 2, .broadcast = FetchTopology::normal}));
}

TEST(FetchParamsForLoad, RefusesSourcesAndSizesTheFetchUnitCannotWalk) {
  struct Case {
    std::int64_t source;
    std::uint64_t size;
    std::uint64_t outer_dim0_size;
    std::string_view message;
  };
  const Case cases[] = {
      {-8, 16, 1, OUT_OF_RANGE},
      {std::int64_t{1} << 32, 16, 1, OUT_OF_RANGE},
      {12, 16, 1, "base(12) is not aligned by 8"},
      {0, 16, 65536, OUT_OF_RANGE},
      {0, 0, 1, "the outer-most axis should have a non-zero size"},
      // 65535 words round up to 65536, one more than a sequencer limit holds.
      {0, 65535 * 8, 1, "65536 is too large for Limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(error_text(npu::fetch_params_for_load(c.source, c.size, c.outer_dim0_size)), c.message);
  }
  EXPECT_NE(npu::fetch_params_for_load(-8, 16, 1).error().find<npu::TryFromIntError>(), nullptr);
  EXPECT_TRUE(npu::fetch_params_for_load(0, 65534 * 8, 65535));
}

TEST(FetchParamsForSfr, RoundsToPacketsOfTheGivenWidthAndSpreadsOverPartitions) {
  // 20 bytes in packets of 4 words (32 bytes) become 4 words.
  const FetchParams interleaved = npu::fetch_params_for_sfr(0, 20, 32, 0, 4, false).value();
  EXPECT_EQ(interleaved.sequencer.sequencer, walk({1, 4, 1, 1, 1, 1, 1, 1}, {8, 8}));
  EXPECT_EQ(interleaved.network,
            (npu::FetchNetwork{.outer_dim0_size = 32, .words_per_packet = 4, .broadcast = FetchTopology::interleaved}));

  const FetchParams direct = npu::fetch_params_for_sfr(0, 8, 64, 0, 1, false).value();
  EXPECT_EQ(direct.network.broadcast, FetchTopology::direct);

  EXPECT_EQ(error_text(npu::fetch_params_for_sfr(0, 8, 65536, 0, 1, false)), OUT_OF_RANGE);
  EXPECT_EQ(error_text(npu::fetch_params_for_sfr(0, 24, 64, 0, 3, false)), "invalid words_per_packet: 3");
}

TEST(FetchParamsForSfr, KeepsTheZeroPointAsASignedByte) {
  const FetchParams params = npu::fetch_params_for_sfr(0, 8, 64, 0xFE, 1, false).value();
  EXPECT_EQ(params.sequencer.first_zero_point, -2);
  EXPECT_EQ(params.sequencer.second_zero_point, 0);
  EXPECT_EQ(params.sequencer.num_zero_points, 1);
}

TEST(FetchParamsFromSram, ReversedWalkStartsAtTheLastWordAndStepsBack) {
  const FetchSequencer reversed = npu::fetch_params_from_sram(0, 3 * 8, 0, 1, true).value();
  EXPECT_EQ(reversed.sequencer, walk({1, 3, 1, 1, 1, 1, 1, 1}, {8, -8}, 16));

  const FetchSequencer forward = npu::fetch_params_from_sram(0, 3 * 8, 0, 1, false).value();
  EXPECT_EQ(forward.sequencer, walk({1, 3, 1, 1, 1, 1, 1, 1}, {8, 8}, 0));

  EXPECT_EQ(error_text(npu::fetch_params_from_sram(-8, 8, 0, 1, true)), OUT_OF_RANGE);
  EXPECT_EQ(fatal_message([] { (void)npu::fetch_params_from_sram(0, 8, 0, 0, false); }),
            "assertion failed: alignment != 0");
}

TEST(FetchParamsValidate, ChecksFetchCountThenPacketWidth) {
  struct Case {
    Limits limits;
    std::uint64_t words_per_packet;
    std::string_view message;
  };
  const Case cases[] = {
      {{6, 1, 1, 1, 1, 1, 1, 1}, 1, "<ok>"},
      {{6, 1, 1, 1, 1, 1, 1, 1}, 2, "<ok>"},
      {{12, 1, 1, 1, 1, 1, 1, 1}, 4, "<ok>"},
      {{12, 1, 1, 1, 1, 1, 1, 1}, 6, "<ok>"},
      // dunmar's packet widths in words are 4, 6, 2 and 1: 3 is none of them.
      {{6, 1, 1, 1, 1, 1, 1, 1}, 3, "invalid words_per_packet: 3"},
      {{12, 1, 1, 1, 1, 1, 1, 1}, 5, "iteration count(12) should be a multiple of words_per_packet(5)"},
      {{4096, 4096, 1, 1, 1, 1, 1, 1}, 1, "fetch_count(16777216) should be 24 bit integer"},
      {{4096, 4095, 1, 1, 1, 1, 1, 1}, 1, "<ok>"},
      {{0, 1, 1, 1, 1, 1, 1, 1}, 3, "invalid words_per_packet: 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(error_text(params_with(c.limits, c.words_per_packet).validate()), c.message);
  }
  EXPECT_EQ(fatal_message([] {
              (void)params_with({6, 1, 1, 1, 1, 1, 1, 1}, 0).validate();
            }),
            "attempt to calculate the remainder with a divisor of zero");
}

TEST(FetchSequencerCreate, ChecksAlignmentThenByteRangesThenZeroPoints) {
  struct Case {
    Sequencer<std::uint32_t> sequencer;
    std::uint64_t width_dim;
    std::uint64_t rightmost_fetch_valid_count;
    std::uint64_t num_zero_points;
    std::string_view message;
  };
  const Sequencer<std::uint32_t> aligned = walk({2, 1, 1, 1, 1, 1, 1, 1}, {8});
  const Case cases[] = {
      {aligned, 255, 255, 2, "<ok>"},
      {walk({2, 1, 1, 1, 1, 1, 1, 1}, {8}, 4), 0, 8, 256, "base(4) is not aligned by 8"},
      {walk({2, 1, 1, 1, 1, 1, 1, 1}, {4}), 0, 8, 1, "strides([4, 0, 0, 0, 0, 0, 0, 0]) is not aligned by 8"},
      {aligned, 256, 8, 3, OUT_OF_RANGE},
      {aligned, 0, 256, 3, OUT_OF_RANGE},
      {aligned, 0, 8, 256, OUT_OF_RANGE},
      {aligned, 0, 8, 3, "num zero points should be <= 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(error_text(FetchSequencer::create(c.sequencer, c.width_dim, FetchPad::Valid,
                                                c.rightmost_fetch_valid_count, c.num_zero_points, -1, 5)),
              c.message);
  }
  const FetchSequencer created = FetchSequencer::create(aligned, 3, FetchPad::Zero, 7, 2, -1, 5).value();
  EXPECT_EQ(created, (FetchSequencer{.sequencer = aligned,
                                     .width_dim = 3,
                                     .fetch_with_pad = FetchPad::Zero,
                                     .rightmost_fetch_valid_count = 7,
                                     .num_zero_points = 2,
                                     .first_zero_point = -1,
                                     .second_zero_point = 5}));
}

TEST(FetchParamsText, PrintsEveryFieldOnItsOwnIndentedLine) {
  std::string text;
  npu::print(text, npu::fetch_params_for_sfr(16, 16, 32, 0xFF, 2, false).value(), 1);
  EXPECT_EQ(text,
            "\n  sequencer: "
            "\n    sequencer: "
            "\n      iter: 1, 2, 1, 1, 1, 1, 1, 1, "
            "\n      indexer: "
            "\n        base: 16"
            "\n        strides: 8, 8, 0, 0, 0, 0, 0, 0, "
            "\n    width_dim: 0"
            "\n    fetch_with_pad: None"
            "\n    rightmost_fetch_valid_count: 8"
            "\n    num_zero_points: 1"
            "\n    first_zero_point: -1"
            "\n    second_zero_point: 0"
            "\n  network: "
            "\n    outer_dim0_size: 32"
            "\n    words_per_packet: 2"
            "\n    broadcast: interleaved");
}

TEST(FetchParamsText, NamesPadsAndTopologies) {
  EXPECT_EQ(npu::debug_string(FetchPad::None), "None");
  EXPECT_EQ(npu::debug_string(FetchPad::Zero), "Zero");
  EXPECT_EQ(npu::debug_string(FetchPad::Valid), "Valid");
  const std::array<std::string_view, 7> names = {"direct", "normal",    "interleaved", "up",
                                                 "down",   "transpose", "custom"};
  for (std::uint8_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(npu::name(static_cast<FetchTopology>(i)), names[i]);
  }
}

// veltrina: 8-byte SRAM words, fetch-network packets of 4 words (32 bytes).
TEST(FetchParamsForLoadOnVeltrina, RoundsToTheWiderFetchNetwork) {
  ASSERT_EQ(npu::global_config().fetch_network_width, 32u);
  const FetchParams params = npu::fetch_params_for_load(0, 100, 4).value();
  EXPECT_EQ(params.sequencer.sequencer, walk({1, 16, 1, 1, 1, 1, 1, 1}, {8, 8}));
  EXPECT_EQ(params.network.words_per_packet, 4u);
  EXPECT_EQ(npu::fetch_count(params.sequencer.sequencer, 4).value(), 4u);
}

}  // namespace
