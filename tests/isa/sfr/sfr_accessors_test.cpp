/*
 * Checks how register blocks programmed with raw numbers are turned into address walks, padding
 * rules, step counters and decoded enumerations. Each test fills a block by hand, builds a
 * generator or calls an accessor on it, and compares the result with values worked out from the
 * limits, strides and bases. Walks are read to their end through two small helpers, one for plain
 * addresses and one for addresses wrapped into a window. Refused input is observed as the text of
 * a fatal error, so the exact wording is part of what is tested. Several expectations hold only
 * under a particular global configuration, which those tests assert first.
 */
#include "isa/sfr/sfr_accessors.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/fatal_message.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"

namespace {

using npu::AdderTreeOperation;
using npu::DpeOperation;
using npu::EnableBitmap;

using npu::testing::fatal_message;

// Calls next() until it returns an empty optional, so the generator passed in is used up
// afterwards; tests that look at its state must do so before draining.
template <class Generator>
auto drain(Generator& generator) {
  std::vector<typename Generator::value_type> values;
  while (auto value = generator.next()) values.push_back(*value);
  return values;
}

// Reads through wrapped() instead of next(), so the values have the generator's wrap modulus
// applied. With a modulus of 0 a negative index is fatal here instead of being folded back.
template <class Generator>
std::vector<std::int64_t> drain_wrapped(Generator& generator) {
  std::vector<std::int64_t> values;
  while (auto value = generator.wrapped()) values.push_back(*value);
  return values;
}

// Gives six points in all. Dimension 0 runs fastest, so the order is (0,0), (1,0), (0,1), (1,1),
// (0,2), (1,2); unused dimensions must be 1, because a 0 would empty the walk.
constexpr std::array<std::uint16_t, 8> LIMITS_2_3 = {2, 3, 1, 1, 1, 1, 1, 1};

TEST(SfrSequencers, WidenBasesWithoutSignAndStridesWithSign) {
  npu::FetchUnit fetch;
  fetch.base = 100;
  fetch.limits = LIMITS_2_3;
  // The second stride must be taken as negative: 100 + 0*8 - 1*16 = 84 is the third address, and
  // 100 + 8 - 2*16 = 76 the last.
  fetch.strides = {8, -16, 0, 0, 0, 0, 0, 0};
  auto fetch_walk = npu::sequencer(fetch);
  EXPECT_EQ(drain(fetch_walk), (std::vector<std::int64_t>{100, 108, 84, 92, 68, 76}));

  npu::GlobalAdderTree gat;
  // A base of 255 would turn into -1 if it were widened as a signed byte. The strides are signed,
  // so the walk still passes below zero: 255 - 2*128 = -1.
  gat.base = 255;
  gat.limits = LIMITS_2_3;
  gat.strides = {-1, -128, 0, 0, 0, 0, 0, 0};
  auto gat_walk = npu::sequencer(gat);
  EXPECT_EQ(drain(gat_walk), (std::vector<std::int64_t>{255, 254, 127, 126, -1, -2}));

  npu::CommitSequencer commit;
  commit.base = 0xFFFFFFFF;
  commit.limits = {2, 1, 1, 1, 1, 1, 1, 1};
  // Written as a subtraction because 2147483648 does not fit an int. The sum 4294967295 -
  // 2147483648 = 2147483647 needs 64-bit arithmetic with the base kept unsigned.
  commit.strides = {-2147483647 - 1, 0, 0, 0, 0, 0, 0, 0};
  auto commit_walk = npu::sequencer(commit);
  EXPECT_EQ(drain(commit_walk), (std::vector<std::int64_t>{4294967295, 2147483647}));
}

TEST(SfrSequencers, AZeroLimitYieldsNothing) {
  npu::FetchUnit fetch;
  // The zero sits in the middle, in dimension 3, to show that any position empties the walk: the
  // product of the limits is 0, so not even the base address comes out.
  fetch.limits = {1, 1, 1, 0, 1, 1, 1, 1};
  auto walk = npu::sequencer(fetch);
  EXPECT_EQ(walk.next(), std::nullopt);
}

// The valid-byte rule with a 32-byte word, the width dimension 1, dimension 0
// of 2 words, dimension 1 of 3 and 40 valid bytes at the right end.
TEST(LastDimPadding, CountsValidBytesPerFetchedWord) {
  // The same limits go to both the rule and the generator, since the rule has to recognise row
  // ends from the position the generator is at.
  const auto counts = [](npu::FetchPad pad) {
    const npu::ValidBytesPerWord rule{
        .access_width = 32, .last_dim = 1, .rightmost_valid_count = 40, .pad = pad, .limits = LIMITS_2_3};
    npu::AddressGenerator<npu::ValidBytesPerWord> walk(LIMITS_2_3, rule);
    return drain(walk);
  };
  // Without padding only the very last of the six words is short: 40 valid bytes less one full
  // word of 32 leave 8.
  EXPECT_EQ(counts(npu::FetchPad::None), (std::vector<std::uint32_t>{32, 32, 32, 32, 32, 8}));
  // The first word is a zero word; the word that closes dimension 0 just
  // before the last row keeps what is left after one word.
  EXPECT_EQ(counts(npu::FetchPad::Zero), (std::vector<std::uint32_t>{0, 32, 32, 8, 32, 8}));
  // Differs from the zero padding in the first word only, which is now full.
  EXPECT_EQ(counts(npu::FetchPad::Valid), (std::vector<std::uint32_t>{32, 32, 32, 8, 32, 8}));
}

TEST(LastDimPadding, FollowsTheBlockAndTheConfiguredWordWidth) {
  // The word width is not passed to last_dim_padding but comes from the global configuration, so
  // the byte counts below hold only for 8-byte words.
  ASSERT_EQ(npu::global_config().sram_access_width, 8u);
  npu::FetchUnit fetch;
  fetch.last_dim = 1;
  fetch.last_dim_pad = static_cast<std::uint8_t>(npu::FetchPad::Zero);
  fetch.last_dim_rightmost_valid_count = 10;
  fetch.limits = LIMITS_2_3;
  auto walk = npu::last_dim_padding(fetch);
  // Has to be read before the drain: it counts the 2*3 words still to come.
  EXPECT_EQ(walk.remaining(), 6u);
  // The same pattern as with 32-byte words, scaled down: 10 valid bytes less one word of 8 leave
  // 2.
  EXPECT_EQ(drain(walk), (std::vector<std::uint32_t>{0, 8, 8, 2, 8, 2}));

  // The last word holds what the words before it leave of the valid bytes:
  // here nothing.
  fetch.last_dim = 0;
  fetch.last_dim_pad = 0;
  // The two words before the last already cover 16 bytes, more than the 5 valid ones, so the
  // remainder is held at 0 and does not go negative.
  fetch.last_dim_rightmost_valid_count = 5;
  fetch.limits = {3, 1, 1, 1, 1, 1, 1, 1};
  auto short_row = npu::last_dim_padding(fetch);
  EXPECT_EQ(drain(short_row), (std::vector<std::uint32_t>{8, 8, 0}));
}

// The two fields are checked at different times: a bad pad code when the generator is built, a bad
// width dimension only when the first word is drawn.
TEST(LastDimPadding, RefusesPadCodesAndWidthDimensionsOutOfRange) {
  npu::FetchUnit fetch;
  fetch.limits = LIMITS_2_3;
  fetch.last_dim_pad = 3;
  EXPECT_EQ(fatal_message([&] { (void)npu::last_dim_padding(fetch); }), "invalid fetch pad: 3");
  fetch.last_dim_pad = 0;
  fetch.last_dim = 8;
  auto walk = npu::last_dim_padding(fetch);
  EXPECT_EQ(fatal_message([&] { (void)walk.next(); }), "index out of bounds: the len is 8 but the index is 8");
}

TEST(SfrEnumerations, DecodeTheirCodesAndRefuseTheRest) {
  npu::FetchUnit fetch;
  // 6 is the highest topology code that decodes; 7 is the first one refused.
  fetch.topology = 6;
  EXPECT_EQ(npu::topology(fetch), npu::FetchTopology::custom);
  fetch.topology = 7;
  EXPECT_EQ(fatal_message([&] { (void)npu::topology(fetch); }), "invalid fetch topology: 7");

  npu::DotProductEngine dpe;
  dpe.local_adder_tree_operation = 1;
  // Code 6 is accepted although it decodes to Unassigned, so a caller can receive that value
  // without a fatal error.
  dpe.operation = 6;
  EXPECT_EQ(npu::local_adder_tree_operation(dpe), AdderTreeOperation::Max);
  EXPECT_EQ(npu::operation(dpe), DpeOperation::Unassigned);
  dpe.local_adder_tree_operation = 2;
  dpe.operation = 7;
  EXPECT_EQ(fatal_message([&] { (void)npu::local_adder_tree_operation(dpe); }),
            "invalid local adder tree operation: 2");
  EXPECT_EQ(fatal_message([&] { (void)npu::operation(dpe); }), "invalid dpe operation: 7");

  npu::GlobalAdderTree gat;
  // A block left at its defaults decodes as Add.
  EXPECT_EQ(npu::operation(gat), AdderTreeOperation::Add);
  gat.global_adder_tree_operation = 2;
  EXPECT_EQ(fatal_message([&] { (void)npu::operation(gat); }), "invalid global adder tree operation: 2");
}

TEST(VectorEngineIoMode, BinaryFromFourToSevenEightAndAboveFatal) {
  // The codes stand at both ends of the two ranges: 0 to 3 are not binary, 4 to 7 are.
  struct Case {
    std::uint8_t code;
    bool binary;
  } cases[] = {{0, false}, {3, false}, {4, true}, {7, true}};
  npu::VectorEngine ve;
  for (const Case& c : cases) {
    ve.io_mode = c.code;
    EXPECT_EQ(npu::io_mode(ve), static_cast<npu::VeIoMode>(c.code));
    // The code is widened to unsigned because a uint8_t would be streamed as a character.
    EXPECT_EQ(npu::is_binary_mode(ve), c.binary) << unsigned{c.code};
  }
  ve.io_mode = 8;
  EXPECT_EQ(fatal_message([&] { (void)npu::io_mode(ve); }), "invalid ve inout mode:8");
  // An invalid code is not answered with false; the predicate fails with the same message as the
  // decoder.
  EXPECT_EQ(fatal_message([&] { (void)npu::is_binary_mode(ve); }), "invalid ve inout mode:8");
}

TEST(VeFunctionalUnit, NumbersTheSixUnits) {
  // A round trip from number to unit and back, so the numbering has to stay dense from 0 to 5.
  for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(npu::VeFunctionalUnit::from_index(i)->index(), i);
  EXPECT_EQ(npu::VeFunctionalUnit::from_index(6), std::nullopt);
}

// The periods multiply the limits before a dimension, the pop interval those from it on. With
// limits 2, 3, 4 and pop_dim 2 the period is 2*3 = 6 and the interval 4, and 6*4 gives the total
// of 24.
TEST(DpeStepCounter, PeriodsAreProductsOfTheLeadingLimits) {
  npu::DotProductEngine dpe;
  dpe.iter_seq_limits = {2, 3, 4, 1, 1, 1, 1, 1};
  dpe.pop_dim = 2;
  dpe.shift_dim = 1;
  const npu::DpeStepCounter counter = npu::step_counter(dpe);
  // The counter carries a pointer to the block it was made from, so the block must outlive the
  // counter for that pointer to stay valid.
  EXPECT_EQ(counter, (npu::DpeStepCounter{.index = 0, .total = 24, .pop_period = 6, .shift_period = 2, .block = &dpe}));
  EXPECT_EQ(npu::iteration_count(dpe), 24u);
  // The trailing limits from pop_dim on.
  EXPECT_EQ(npu::pop_interval(dpe), 4u);

  // Both ends of the range are legal: dimension 0 gives an empty leading product of 1, dimension 8
  // takes in all limits.
  dpe.pop_dim = 0;
  dpe.shift_dim = 8;
  EXPECT_EQ(npu::step_counter(dpe).pop_period, 1u);
  EXPECT_EQ(npu::step_counter(dpe).shift_period, 24u);
  EXPECT_EQ(npu::pop_interval(dpe), 24u);
  dpe.pop_dim = 8;
  EXPECT_EQ(npu::pop_interval(dpe), 1u);
}

TEST(DpeStepCounter, DimensionsBeyondTheEightLimitsAreFatal) {
  npu::DotProductEngine dpe;
  dpe.iter_seq_limits = {1, 1, 1, 1, 1, 1, 1, 1};
  // The same bad value gives two messages, because pop_interval slices from pop_dim on and
  // step_counter slices up to it. A value of 8 would still be an empty or full slice.
  dpe.pop_dim = 9;
  EXPECT_EQ(fatal_message([&] { (void)npu::pop_interval(dpe); }),
            "range start index 9 out of range for slice of length 8");
  EXPECT_EQ(fatal_message([&] { (void)npu::step_counter(dpe); }),
            "range end index 9 out of range for slice of length 8");
  dpe.pop_dim = 0;
  dpe.shift_dim = 9;
  EXPECT_EQ(fatal_message([&] { (void)npu::indexers(dpe); }), "range end index 9 out of range for slice of length 8");
  dpe.shift_dim = 0;
  // Four factors of 65535 stay just below 2^64; the fifth makes the product overflow, which is
  // fatal and does not wrap.
  dpe.iter_seq_limits = {65535, 65535, 65535, 65535, 65535, 1, 1, 1};
  EXPECT_EQ(fatal_message([&] { (void)npu::iteration_count(dpe); }), "attempt to multiply with overflow");
}

TEST(DpeIndexers, AllLimitsOneGiveOneStepAtTheBases) {
  npu::DotProductEngine dpe;
  dpe.iter_seq_limits = {1, 1, 1, 1, 1, 1, 1, 1};
  dpe.mac_rows = 1;
  // 65535 has to come out unchanged, not as -1. The stride of -1 has no effect, since a single
  // step never leaves index 0.
  dpe.reg_indexer_base = 65535;
  dpe.acc_indexer_base = 3;
  dpe.reg_indexer_strides = {-1, 0, 0, 0, 0, 0, 0, 0};
  npu::DpeIndexers indexers = npu::indexers(dpe);
  EXPECT_EQ(indexers.step_counter,
            (npu::DpeStepCounter{.index = 0, .total = 1, .pop_period = 1, .shift_period = 1, .block = &dpe}));
  EXPECT_EQ(drain_wrapped(indexers.reg_indexer), (std::vector<std::int64_t>{65535}));
  EXPECT_EQ(drain_wrapped(indexers.acc_indexer), (std::vector<std::int64_t>{3}));
}

TEST(DpeIndexers, AccumulatorIndexWrapsIntoTheWindowOfItsRowGroup) {
  // The default MAC array has 4 rows of 4 accumulator entries: a group of
  // 2 rows has a window of 8 entries.
  ASSERT_EQ(npu::global_config().mac_height, 4u);
  npu::DotProductEngine dpe;
  dpe.iter_seq_limits = {4, 1, 1, 1, 1, 1, 1, 1};
  dpe.acc_indexer_base = 2;
  dpe.acc_indexer_strides = {3, 0, 0, 0, 0, 0, 0, 0};
  dpe.mac_rows = 2;
  auto wrapped = npu::acc_indexer(dpe);
  EXPECT_EQ(wrapped.wrap_modulus(), 8);
  // The raw indexes are 2, 5, 8 and 11; modulo 8 they become 2, 5, 0 and 3.
  EXPECT_EQ(drain_wrapped(wrapped), (std::vector<std::int64_t>{2, 5, 0, 3}));

  dpe.acc_indexer_base = 0;
  dpe.acc_indexer_strides = {-1, 0, 0, 0, 0, 0, 0, 0};
  auto backwards = npu::acc_indexer(dpe);
  // The wrap must yield a non-negative result: -1 becomes 7, where the C++ remainder operator
  // would leave -1.
  EXPECT_EQ(drain_wrapped(backwards), (std::vector<std::int64_t>{0, 7, 6, 5}));

  // More rows than the array has: no window, so a negative index is fatal.
  dpe.mac_rows = 5;
  auto unwrapped = npu::acc_indexer(dpe);
  EXPECT_EQ(unwrapped.wrap_modulus(), 0);
  (void)unwrapped.wrapped();
  // The call before this one consumed index 0, so this one reaches -1.
  EXPECT_EQ(fatal_message([&] { (void)unwrapped.wrapped(); }), "generated address(-1) should be positive.");

  // Zero rows are not treated as "no window": working out the window divides by mac_rows.
  dpe.mac_rows = 0;
  EXPECT_EQ(fatal_message([&] { (void)npu::acc_indexer(dpe); }), "attempt to divide by zero");
}

// The windows agree with integer division of the array height by the rows, times 4 entries: 8/2*4
// = 16, 8/8*4 = 4, and 8/9 = 0 leaves no window.
TEST(DpeIndexersOnVeltrina, WindowFollowsTheMacArrayHeight) {
  ASSERT_EQ(npu::global_config().mac_height, 8u);
  npu::DotProductEngine dpe;
  dpe.iter_seq_limits = {1, 1, 1, 1, 1, 1, 1, 1};
  dpe.mac_rows = 2;
  EXPECT_EQ(npu::acc_indexer(dpe).wrap_modulus(), 16);
  dpe.mac_rows = 8;
  EXPECT_EQ(npu::acc_indexer(dpe).wrap_modulus(), 4);
  dpe.mac_rows = 9;
  EXPECT_EQ(npu::acc_indexer(dpe).wrap_modulus(), 0);
}

TEST(CommitSequencer, TellsEnabledSlicesFromItsBitmap) {
  npu::CommitSequencer commit;
  // Slice 35 is bit 3 of word 1, as 35 = 32 + 3. Slice 255 is the last legal index; 256 is fatal
  // and not just reported as disabled.
  commit.slice_enable_bitmap_mask.words[1] = 1u << 3;
  EXPECT_TRUE(npu::is_slice_enabled(commit, 35));
  EXPECT_FALSE(npu::is_slice_enabled(commit, 34));
  EXPECT_FALSE(npu::is_slice_enabled(commit, 255));
  EXPECT_EQ(fatal_message([&] { (void)npu::is_slice_enabled(commit, 256); }),
            "assertion failed: slice_idx < MAX_NUM_OF_SLICES");
}

TEST(TransposeEngine, EnabledExactlyWhenItProducesRows) {
  // Every field but fetch_out_rows is non-zero, so none of the others can enable the engine. The
  // input size 255*255 = 65025 also shows that the product is not cut to a byte.
  const npu::TransposeEngine idle{.fetch_in_row_width = 255, .fetch_in_rows = 255, .fetch_out_rows = 0, .reserved = 7};
  EXPECT_FALSE(npu::is_enabled(idle));
  EXPECT_EQ(npu::input_size(idle), 65025u);
  // The opposite case: one output row is enough, even with an empty input.
  const npu::TransposeEngine running{.fetch_in_row_width = 0, .fetch_in_rows = 0, .fetch_out_rows = 1, .reserved = 0};
  EXPECT_TRUE(npu::is_enabled(running));
  EXPECT_EQ(npu::input_size(running), 0u);
}

TEST(EnableBitmap, TheFirstMatchingMaskInTheFixedOrderChoosesTheOperation) {
  using Operation = EnableBitmap::Operation;
  // The masks overlap, so the order decides: 0x6B also contains the vector value 0x63, and 0x63
  // contains the transpose value 0x23. High bits, as in 0x1FFFF23, do not disturb the match, while
  // 0x03 and 0x60 each hold only part of a mask.
  struct Case {
    std::uint32_t value;
    std::optional<Operation> operation;
  } cases[] = {
      // 0x2F holds both the execute and the adder-tree mask: execute wins.
      {0x2F, Operation::Execute},
      {0x07, Operation::Execute},
      {0x2B, Operation::GatOperation},
      {0x6B, Operation::GatOperation},
      {0x63, Operation::VectorOperation},
      {0x23, Operation::Transpose},
      {0x1FFFF23, Operation::Transpose},
      {0x03, std::nullopt},
      {0x60, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(EnableBitmap(c.value).operation(), c.operation) << c.value;
  // The predicates each test their own mask and ignore the order, so several can be true at once
  // where operation() names just one.
  const EnableBitmap both(0x2F);
  EXPECT_TRUE(both.is_execute());
  EXPECT_TRUE(both.is_gat_operation());
  EXPECT_FALSE(both.is_vector_operation());
  EXPECT_TRUE(both.is_transpose());
}

TEST(EnableBitmap, StageBitsAndText) {
  const EnableBitmap bitmap(0x6B);
  EXPECT_TRUE(bitmap.has(EnableBitmap::GLOBAL_ADDER_TREE));
  EXPECT_FALSE(bitmap.has(EnableBitmap::TRANSPOSE_ENGINE));
  EXPECT_TRUE(bitmap.has(EnableBitmap::DPE_OUTPUT));
  EXPECT_TRUE(bitmap.has(EnableBitmap::VECTOR_ENGINE));
  // Six binary digits are a minimum width, not a limit: 0x03 is filled with zeros, 0x63 keeps all
  // seven digits.
  EXPECT_EQ(npu::display_string(EnableBitmap(0x03)), "0b000011");
  EXPECT_EQ(npu::display_string(EnableBitmap(0x07)), "0b000111");
  EXPECT_EQ(npu::display_string(EnableBitmap(0x63)), "0b1100011");
  EXPECT_EQ(npu::display_string(EnableBitmap(0)), "0b000000");
  EXPECT_EQ(fmt::format("invalid enable bitmap({})", EnableBitmap(0x40)), "invalid enable bitmap(0b1000000)");
}

TEST(FetchUnitFromParams, ProgramsTheBlockFromAFetchParameterRecord) {
  npu::FetchParams params;
  params.sequencer.sequencer.limits = {4, 2, 1, 1, 1, 1, 1, 1};
  params.sequencer.sequencer.indexer = {.base = 64, .strides = {8, -32, 0, 0, 0, 0, 0, 0}};
  params.sequencer.width_dim = 1;
  params.sequencer.fetch_with_pad = npu::FetchPad::Valid;
  params.sequencer.rightmost_fetch_valid_count = 5;
  params.sequencer.num_zero_points = 2;
  params.sequencer.first_zero_point = -3;
  params.sequencer.second_zero_point = 7;
  params.network = {.outer_dim0_size = 3, .words_per_packet = 4, .broadcast = npu::FetchTopology::interleaved};

  // The whole block is compared, so a register that from_params sets and this test does not list
  // has to keep its default value.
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
  // Derived, not copied: 4*2 = 8 fetched words in packets of 4 make 2 packets.
  expected.fetch_count = 2;
  expected.words_per_packet = 4;
  expected.topology = 2;
  expected.outer_dim0_size = 3;
  EXPECT_EQ(npu::FetchUnit::from_params(params), expected);
}

TEST(FetchUnitFromParams, AFetchCountOrPacketWidthTheRegistersCannotHoldIsFatal) {
  // Varies only the two inputs of the fetch count; the rest of the record keeps its defaults.
  const auto params_with = [](std::array<std::uint16_t, 8> limits, std::uint64_t words_per_packet) {
    npu::FetchParams params;
    params.sequencer.sequencer.limits = limits;
    params.network.words_per_packet = words_per_packet;
    return params;
  };
  EXPECT_EQ(fatal_message([&] {
              (void)npu::FetchUnit::from_params(params_with({8, 1, 1, 1, 1, 1, 1, 1}, 3));
            }),
            "iteration count(8) should be a multiple of words_per_packet(3)");
  // 4096*4096 is exactly 2^24, one more than a 24-bit register can hold.
  EXPECT_EQ(fatal_message([&] {
              (void)npu::FetchUnit::from_params(params_with({4096, 4096, 1, 1, 1, 1, 1, 1}, 1));
            }),
            "fetch_count(16777216) should be 24 bit integer");
  // 256 words in packets of 256 pass the multiple check with a count of 1, so it is the packet
  // width that fails to fit. The last case, 255, is the largest accepted.
  EXPECT_EQ(fatal_message([&] {
              (void)npu::FetchUnit::from_params(params_with({256, 1, 1, 1, 1, 1, 1, 1}, 256));
            }),
            "called `Result::unwrap()` on an `Err` value: TryFromIntError(())");
  EXPECT_EQ(npu::FetchUnit::from_params(params_with({255, 1, 1, 1, 1, 1, 1, 1}, 255)).words_per_packet, 255);
}

}  // namespace
