// The fetch unit's views of its SFR block: the walk's addresses, the valid
// bytes of every word, the topology, and the block a fetch-parameter record
// programs.

#include "tensor/fetch_unit/fetch_unit_sfr.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "support/drain.hpp"
#include "support/fatal_message.hpp"

namespace {

using npu::testing::drain;
using npu::testing::fatal_message;

// Drains the walks built from a fetch block and compares their addresses or valid-byte counts with
// expected lists, then checks how codes and fetch parameters become register values. Walks advance
// dimension 0 fastest, so these shared limits of 2 and 3 give six steps: (0,0), (1,0), (0,1),
// (1,1), (0,2), (1,2). Refusals are checked by their fatal message at the call that raises them: a
// bad pad code fails when the walk is made, a bad width dimension only at its first step.
constexpr std::array<std::uint16_t, 8> LIMITS_2_3 = {2, 3, 1, 1, 1, 1, 1, 1};

TEST(SfrSequencers, FetchUnitWidensItsBaseWithoutSignAndItsStridesWithSign) {
  npu::FetchUnit fetch;
  fetch.base = 100;
  fetch.limits = LIMITS_2_3;
  // Dimension 0 adds 8 and dimension 1 adds -16 per step: 100, 108, then 84, 92, then 68, 76. Read
  // without sign, -16 would send the second row far above the base.
  fetch.strides = {8, -16, 0, 0, 0, 0, 0, 0};
  auto fetch_walk = npu::sequencer(fetch);
  EXPECT_EQ(drain(fetch_walk), (std::vector<std::int64_t>{100, 108, 84, 92, 68, 76}));
}

TEST(SfrSequencers, AZeroLimitYieldsNothing) {
  npu::FetchUnit fetch;
  // One zero among the limits empties the whole walk, though the other dimensions have a step
  // each.
  fetch.limits = {1, 1, 1, 0, 1, 1, 1, 1};
  auto walk = npu::sequencer(fetch);
  EXPECT_EQ(walk.next(), std::nullopt);
}

// The valid-byte rule with a 32-byte word, the width dimension 1, dimension 0
// of 2 words, dimension 1 of 3 and 40 valid bytes at the right end.
TEST(LastDimPadding, CountsValidBytesPerFetchedWord) {
  const auto counts = [](npu::FetchPad pad) {
    const npu::ValidBytesPerWord rule{
        .access_width = 32, .last_dim = 1, .rightmost_valid_count = 40, .pad = pad, .limits = LIMITS_2_3};
    npu::AddressGenerator<npu::ValidBytesPerWord> walk(LIMITS_2_3, rule);
    return drain(walk);
  };
  // Without padding only the word that ends the last row is cut: 40 valid bytes less one 32-byte
  // word leave 8.
  EXPECT_EQ(counts(npu::FetchPad::None), (std::vector<std::uint32_t>{32, 32, 32, 32, 32, 8}));
  // The first word is a zero word; the word that closes dimension 0 just
  // before the last row keeps what is left after one word.
  EXPECT_EQ(counts(npu::FetchPad::Zero), (std::vector<std::uint32_t>{0, 32, 32, 8, 32, 8}));
  EXPECT_EQ(counts(npu::FetchPad::Valid), (std::vector<std::uint32_t>{32, 32, 32, 8, 32, 8}));
}

TEST(LastDimPadding, FollowsTheBlockAndTheConfiguredWordWidth) {
  // The counts below hold for 8-byte words, so another configured width stops the test here.
  ASSERT_EQ(npu::global_config().sram_access_width, 8u);
  npu::FetchUnit fetch;
  fetch.last_dim = 1;
  fetch.last_dim_pad = static_cast<std::uint8_t>(npu::FetchPad::Zero);
  fetch.last_dim_rightmost_valid_count = 10;
  fetch.limits = LIMITS_2_3;
  auto walk = npu::last_dim_padding(fetch);
  EXPECT_EQ(walk.remaining(), 6u);
  // Ten valid bytes less one 8-byte word leave 2 for the closing words.
  EXPECT_EQ(drain(walk), (std::vector<std::uint32_t>{0, 8, 8, 2, 8, 2}));

  // The last word holds what the words before it leave of the valid bytes:
  // here nothing.
  fetch.last_dim = 0;
  fetch.last_dim_pad = 0;
  fetch.last_dim_rightmost_valid_count = 5;
  // Two whole words already cover 16 bytes, more than the 5 valid ones, so the last count stops at
  // 0 instead of wrapping.
  fetch.limits = {3, 1, 1, 1, 1, 1, 1, 1};
  auto short_row = npu::last_dim_padding(fetch);
  EXPECT_EQ(drain(short_row), (std::vector<std::uint32_t>{8, 8, 0}));
}

TEST(LastDimPadding, RefusesPadCodesAndWidthDimensionsOutOfRange) {
  npu::FetchUnit fetch;
  fetch.limits = LIMITS_2_3;
  fetch.last_dim_pad = 3;
  EXPECT_EQ(fatal_message([&] { (void)npu::last_dim_padding(fetch); }), "invalid fetch pad: 3");
  fetch.last_dim_pad = 0;
  fetch.last_dim = 8;
  // Making the walk accepts the bad dimension; the first step fails, with an index one past the
  // eight dimensions.
  auto walk = npu::last_dim_padding(fetch);
  EXPECT_EQ(fatal_message([&] { (void)walk.next(); }), "index out of bounds: the len is 8 but the index is 8");
}

TEST(SfrEnumerations, FetchTopologyDecodesItsCodesAndRefusesTheRest) {
  npu::FetchUnit fetch;
  fetch.topology = 6;
  EXPECT_EQ(npu::topology(fetch), npu::FetchTopology::custom);
  fetch.topology = 7;
  EXPECT_EQ(fatal_message([&] { (void)npu::topology(fetch); }), "invalid fetch topology: 7");
}

TEST(FetchUnitBlock, ProgramsTheBlockFromAFetchParameterRecord) {
  npu::FetchParams params;
  // Four by two steps are 8 words; at 4 words per packet the block gets a fetch count of 2.
  params.sequencer.sequencer.limits = {4, 2, 1, 1, 1, 1, 1, 1};
  params.sequencer.sequencer.indexer = {.base = 64, .strides = {8, -32, 0, 0, 0, 0, 0, 0}};
  params.sequencer.width_dim = 1;
  params.sequencer.fetch_with_pad = npu::FetchPad::Valid;
  params.sequencer.rightmost_fetch_valid_count = 5;
  params.sequencer.num_zero_points = 2;
  params.sequencer.first_zero_point = -3;
  params.sequencer.second_zero_point = 7;
  params.network = {.outer_dim0_size = 3, .words_per_packet = 4, .broadcast = npu::FetchTopology::interleaved};

  npu::FetchUnit expected;
  expected.last_dim = 1;
  expected.last_dim_pad = 2;
  expected.last_dim_rightmost_valid_count = 5;
  expected.num_zero_points = 2;
  expected.zero_point0 = -3;
  expected.zero_point1 = 7;
  expected.base = 64;
  expected.limits = {4, 2, 1, 1, 1, 1, 1, 1};
  expected.strides = {8, -32, 0, 0, 0, 0, 0, 0};
  expected.fetch_count = 2;
  expected.words_per_packet = 4;
  expected.topology = 2;
  expected.outer_dim0_size = 3;
  EXPECT_EQ(npu::fetch_unit_block(params), expected);
}

TEST(FetchUnitBlock, AFetchCountOrPacketWidthTheRegistersCannotHoldIsFatal) {
  const auto params_with = [](std::array<std::uint16_t, 8> limits, std::uint64_t words_per_packet) {
    npu::FetchParams params;
    params.sequencer.sequencer.limits = limits;
    params.network.words_per_packet = words_per_packet;
    return params;
  };
  EXPECT_EQ(fatal_message([&] {
              (void)npu::fetch_unit_block(params_with({8, 1, 1, 1, 1, 1, 1, 1}, 3));
            }),
            "iteration count(8) should be a multiple of words_per_packet(3)");
  // 4096 times 4096 is 2^24, one more than 24 bits can hold.
  EXPECT_EQ(fatal_message([&] {
              (void)npu::fetch_unit_block(params_with({4096, 4096, 1, 1, 1, 1, 1, 1}, 1));
            }),
            "fetch_count(16777216) should be 24 bit integer");
  EXPECT_EQ(fatal_message([&] {
              (void)npu::fetch_unit_block(params_with({256, 1, 1, 1, 1, 1, 1, 1}, 256));
            }),
            "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
  // 255 is the largest width that fits; 256 above makes a valid fetch count of 1 and is still
  // refused.
  EXPECT_EQ(npu::fetch_unit_block(params_with({255, 1, 1, 1, 1, 1, 1, 1}, 255)).words_per_packet, 255);
}

}  // namespace
