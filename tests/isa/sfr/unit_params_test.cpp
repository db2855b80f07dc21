#include "isa/sfr/unit_params.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "support/fatal_message.hpp"
#include "util/fatal.hpp"

namespace {

using npu::ClipMode;
using npu::FuInstruction;
using npu::Sequencer;

using npu::testing::fatal_message;

// The report a refused option byte carries leads its fatal message.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(FuInstruction, TellsOffUnaryAndBinaryEncodings) {
  EXPECT_TRUE(FuInstruction::from_raw(0).is_nop());
  EXPECT_FALSE(FuInstruction::from_raw(1).is_nop());
  EXPECT_EQ(FuInstruction::from_raw(0x33).raw(), 0x33);

  for (std::uint8_t byte : {0x01, 0x11, 0x21, 0x31}) EXPECT_TRUE(FuInstruction::from_raw(byte).is_unary()) << +byte;
  for (std::uint8_t byte : {0x03, 0x13, 0x23, 0x33}) EXPECT_FALSE(FuInstruction::from_raw(byte).is_unary()) << +byte;
  for (std::uint8_t byte : {0x00, 0x02, 0x05, 0x41, 0xFF}) {
    EXPECT_EQ(fatal_message([&] { (void)FuInstruction::from_raw(byte).is_unary(); }), "not implemented") << +byte;
  }
}

struct OptionCase {
  std::uint8_t byte;
  bool first;
  bool second = false;
};

template <class Set>
void expect_accepts(std::initializer_list<OptionCase> cases) {
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(+c.byte);
    EXPECT_EQ(Set::first_flag(c.byte), c.first);
    if constexpr (requires { Set::second_flag(c.byte); }) {
      EXPECT_EQ(Set::second_flag(c.byte), c.second);
    }
  }
}

template <class Set>
void expect_refuses(std::initializer_list<std::uint8_t> bytes) {
  for (std::uint8_t byte : bytes) {
    SCOPED_TRACE(+byte);
    EXPECT_EQ(first_line(fatal_message([&] { (void)Set::first_flag(byte); })),
              fmt::format("invalid value: 0b{:08b}", byte));
    if constexpr (requires { Set::second_flag(byte); }) {
      EXPECT_EQ(first_line(fatal_message([&] { (void)Set::second_flag(byte); })),
                fmt::format("invalid value: 0b{:08b}", byte));
    }
  }
}

TEST(FuOptionSet, MultiplyAndExtendedShiftsKnowOnlyTheirFirstFlag) {
  expect_accepts<npu::MulOption>({{0, false}, {1, false}, {3, false}, {17, true}});
  expect_refuses<npu::MulOption>({2, 19, 33, 49, 0xFF});
  expect_accepts<npu::LshiftExOption>({{0, false}, {1, false}, {17, true}});
  expect_refuses<npu::LshiftExOption>({3, 19, 33});
  expect_accepts<npu::RshiftExOption>({{0, false}, {1, false}, {17, true}});
  expect_refuses<npu::RshiftExOption>({3, 19, 33});
}

TEST(FuOptionSet, AddAndHighMultiplyDecodeBothFlags) {
  expect_accepts<npu::AddOption>({{0, false, false},
                                  {1, false, false},
                                  {3, false, false},
                                  {17, true, false},
                                  {19, true, false},
                                  {33, false, true},
                                  {35, false, true},
                                  {49, true, true},
                                  {51, true, true}});
  expect_refuses<npu::AddOption>({2, 5, 16, 0x41, 0x80});
  expect_accepts<npu::MulHighOption>({{0, false, false},
                                      {1, false, false},
                                      {3, false, false},
                                      {17, true, false},
                                      {19, true, false},
                                      {33, false, true},
                                      {35, false, true}});
  // Both flags at once exist only for the addition.
  expect_refuses<npu::MulHighOption>({49, 51, 2});
}

TEST(ClipMode, AcceptsOnlyOffAndOn) {
  EXPECT_EQ(ClipMode::try_from(0).value().kind, ClipMode::Kind::Off);
  EXPECT_EQ(ClipMode::try_from(1).value().kind, ClipMode::Kind::On);
  EXPECT_EQ(ClipMode::try_from(2).error().message(), "invalid value: 0b00000010");
  EXPECT_EQ(ClipMode::try_from(255).error().message(), "invalid value: 0b11111111");
}

TEST(VectorEngineParamsText, PrintsScalarsAndListsOnePerLine) {
  const npu::VectorEngineParams params{
      .io_mode = npu::VeIoMode::binary_i32_to_i8,
      .register_access_width = 4,
      .operand0_commit_fu = 5,
      .register_sets = 300,
      .register_reuse_count = 2,
      .compaction_count = 1,
      .fu_register_bitmap = 0x3F,
      .fu_register_stride = 2,
      .fu_register_bases = {},
      .fu_instructions = {0, 1, 3, 17, 49, 0},
      .clip_mode = 1,
      .clip_min = -128,
      .clip_max = 127,
      .zero_point = -3,
      .fu_private_registers = {-1, 7},
      .register_file_from_config = {65536},
  };
  std::string text;
  npu::print(text, params, 1);
  EXPECT_EQ(text,
            "\n  io_mode: binary_i32_to_i8"
            "\n  register_access_width: 4"
            "\n  operand0_commit_fu: 5"
            "\n  register_sets: 300"
            "\n  register_reuse_count: 2"
            "\n  compaction_count: 1"
            "\n  fu_register_bitmap: 63"
            "\n  fu_register_stride: 2"
            "\n  fu_register_bases: "
            "\n  fu_instructions: 0, 1, 3, 17, 49, 0, "
            "\n  clip_mode: 1"
            "\n  clip_min: -128"
            "\n  clip_max: 127"
            "\n  zero_point: -3"
            "\n  fu_private_registers: -1, 7, "
            "\n  register_file_from_config: 65536, ");
}

TEST(VectorEngineParamsText, NamesEveryIoMode) {
  const std::array<std::string_view, 8> names = {"unary_i9_to_i8",   "unary_i9_to_i32",  "unary_i32_to_i8",
                                                 "unary_i32_to_i32", "binary_i9_to_i8",  "binary_i9_to_i32",
                                                 "binary_i32_to_i8", "binary_i32_to_i32"};
  for (std::uint8_t i = 0; i < names.size(); ++i) EXPECT_EQ(npu::name(static_cast<npu::VeIoMode>(i)), names[i]);
}

Sequencer<std::uint32_t> sample_sequencer() {
  return Sequencer<std::uint32_t>{.limits = {4, 2, 1, 1, 1, 1, 1, 1},
                                  .indexer = {.base = 96, .strides = {8, -32, 0, 0, 0, 0, 0, 0}}};
}

TEST(GlobalAdderTreeParamsText, NestsItsSequencerOneLevelDeeper) {
  std::string text;
  npu::print(text, npu::GlobalAdderTreeParams{.spatial_config = 4000000000u, .sequencer = sample_sequencer()}, 0);
  EXPECT_EQ(text,
            "\nspatial_config: 4000000000"
            "\nsequencer: "
            "\n  iter: 4, 2, 1, 1, 1, 1, 1, 1, "
            "\n  indexer: "
            "\n    base: 96"
            "\n    strides: 8, -32, 0, 0, 0, 0, 0, 0, ");
}

TEST(CommitParamsText, ShowsBothNestedSequencerLevels) {
  std::string text;
  npu::print(text, npu::CommitParams{.sequencer = {.sequencer = sample_sequencer()}}, 2);
  EXPECT_EQ(text,
            "\n    sequencer: "
            "\n      sequencer: "
            "\n        iter: 4, 2, 1, 1, 1, 1, 1, 1, "
            "\n        indexer: "
            "\n          base: 96"
            "\n          strides: 8, -32, 0, 0, 0, 0, 0, 0, ");
}

}  // namespace
