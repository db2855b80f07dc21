#include "isa/sfr/register_map.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "isa/values/byte_cursor.hpp"
#include "support/fatal_message.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"

namespace {

using npu::RegisterMap;
using npu::SfrIndex;
using npu::SliceBitmap;
using npu::TensorDMARegisterMap;

using npu::testing::fatal_message;

SfrIndex sfr(std::uint16_t index) { return *SfrIndex::try_from(index); }

// The image that `bytes` make at `image_offset` of an otherwise zero image.
template <class Image>
Image image_with(std::size_t image_offset, const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> image(sizeof(Image), 0);
  std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(image_offset));
  npu::ByteCursor cursor(image);
  return *Image::from_bytes(cursor);
}

std::uint32_t word(RegisterMap& map, std::uint16_t index) { return map.word_range(index, index + 1)[0]; }

TEST(RegisterMapLayout, EveryFieldSitsAtItsImageOffset) {
  EXPECT_EQ(sizeof(RegisterMap), 880u);
  EXPECT_EQ(RegisterMap::WORDS, 220u);
  EXPECT_EQ(sizeof(TensorDMARegisterMap), 112u);
  // The first and the last field of every block, and multi-byte fields that
  // show the byte order and the sign.
  struct Case {
    const char* field;
    std::size_t image_offset;
    std::vector<std::uint8_t> bytes;
    std::int64_t expected;
    std::function<std::int64_t(const RegisterMap&)> read;
  } cases[] = {
      {"data_path_route", 0, {7}, 7, [](const RegisterMap& m) { return m.general_config.data_path_route; }},
      {"general_config.reserved[2]", 3, {9}, 9, [](const RegisterMap& m) { return m.general_config.reserved[2]; }},
      {"last_dim", 4, {5}, 5, [](const RegisterMap& m) { return m.fetch_unit.last_dim; }},
      {"zero_point1", 9, {0xFE}, -2, [](const RegisterMap& m) { return m.fetch_unit.zero_point1; }},
      {"fetch_unit.base",
       12,
       {0x78, 0x56, 0x34, 0x12},
       0x12345678,
       [](const RegisterMap& m) { return m.fetch_unit.base; }},
      {"fetch_unit.limits[7]", 30, {0x02, 0x01}, 0x0102, [](const RegisterMap& m) { return m.fetch_unit.limits[7]; }},
      {"fetch_unit.strides[0]",
       32,
       {0xFF, 0xFF, 0xFF, 0xFF},
       -1,
       [](const RegisterMap& m) { return m.fetch_unit.strides[0]; }},
      {"custom_snoop_bitmap_mask",
       64,
       {0x01, 0, 0, 0x80},
       0x80000001,
       [](const RegisterMap& m) { return m.fetch_unit.custom_snoop_bitmap_mask.words[0]; }},
      {"fetch_count", 100, {0x03, 0x02, 0x01}, 0x010203, [](const RegisterMap& m) { return m.fetch_unit.fetch_count; }},
      {"outer_dim0_size", 106, {0x34, 0x12}, 0x1234, [](const RegisterMap& m) { return m.fetch_unit.outer_dim0_size; }},
      {"dot_product_engine.reserved", 108, {1}, 1, [](const RegisterMap& m) { return m.dot_product_engine.reserved; }},
      {"acc_init_value",
       112,
       {0xFE, 0xFF, 0xFF, 0xFF},
       -2,
       [](const RegisterMap& m) { return m.dot_product_engine.acc_init_value; }},
      {"reg_indexer_strides[0]",
       144,
       {0x00, 0x80},
       -32768,
       [](const RegisterMap& m) { return m.dot_product_engine.reg_indexer_strides[0]; }},
      {"acc_indexer_strides[7]",
       167,
       {0x81},
       -127,
       [](const RegisterMap& m) { return m.dot_product_engine.acc_indexer_strides[7]; }},
      {"global_adder_tree.reserved", 168, {2}, 2, [](const RegisterMap& m) { return m.global_adder_tree.reserved; }},
      {"global_adder_tree.strides[7]",
       195,
       {0xFF},
       -1,
       [](const RegisterMap& m) { return m.global_adder_tree.strides[7]; }},
      {"slice_enable_bitmap_mask",
       196,
       {0x04},
       4,
       [](const RegisterMap& m) { return m.commit_sequencer.slice_enable_bitmap_mask.words[0]; }},
      {"commit_sequencer.base",
       228,
       {0x01, 0x00, 0x00, 0x80},
       0x80000001,
       [](const RegisterMap& m) { return m.commit_sequencer.base; }},
      {"commit_sequencer.strides[7]",
       276,
       {0x10},
       16,
       [](const RegisterMap& m) { return m.commit_sequencer.strides[7]; }},
      {"fetch_in_row_width", 280, {8}, 8, [](const RegisterMap& m) { return m.transpose_engine.fetch_in_row_width; }},
      {"transpose_engine.reserved", 283, {3}, 3, [](const RegisterMap& m) { return m.transpose_engine.reserved; }},
      {"io_mode", 284, {6}, 6, [](const RegisterMap& m) { return m.vector_engine.io_mode; }},
      {"fu_instructions[5]",
       313,
       {0x11},
       0x11,
       [](const RegisterMap& m) { return m.vector_engine.fu_instructions[5]; }},
      {"zero_point", 319, {0x80}, -128, [](const RegisterMap& m) { return m.vector_engine.zero_point; }},
      {"fu_private_registers[11]",
       364,
       {0xFF, 0xFF, 0xFF, 0x7F},
       0x7FFFFFFF,
       [](const RegisterMap& m) { return m.vector_engine.fu_private_registers[11]; }},
      {"data[0]", 368, {0x2A}, 42, [](const RegisterMap& m) { return m.vector_engine_data.data[0]; }},
      {"data[127]",
       876,
       {0, 0, 0, 0x80},
       -2147483648LL,
       [](const RegisterMap& m) { return m.vector_engine_data.data[127]; }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(image_with<RegisterMap>(c.image_offset, c.bytes)), c.expected) << c.field;
  }
}

TEST(RegisterMapLayout, TensorDmaFieldsSitAtTheirOffsets) {
  const auto dma = [](std::size_t offset, std::vector<std::uint8_t> bytes) {
    return image_with<TensorDMARegisterMap>(offset, bytes);
  };
  EXPECT_EQ(dma(0, {1, 2}).enabled_data_memory_network, 0x0201u);
  EXPECT_EQ(dma(8, {3}).dram_address_offset_per_data_memory_network, 3u);
  EXPECT_EQ(dma(12, {4}).size, 4u);
  EXPECT_EQ(dma(16, {5}).sram_limits[0], 5u);
  EXPECT_EQ(dma(60, {0xFF, 0xFF, 0xFF, 0xFF}).sram_strides[7], -1);
  EXPECT_EQ(dma(64, {6}).dram_limits[0], 6u);
  EXPECT_EQ(dma(108, {0, 0, 0, 0x80}).dram_strides[7], -2147483647 - 1);
}

TEST(RegisterMapFromBytes, TakesTheNextImageByteForByte) {
  std::vector<std::uint8_t> input(900, 0);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 7);
  npu::ByteCursor cursor(input, 10);
  const npu::Result<RegisterMap> map = RegisterMap::from_bytes(cursor);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(cursor.position(), 890u);
  const std::span<const std::uint8_t> bytes = map->bytes();
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), input.begin() + 10));
}

TEST(RegisterMapFromBytes, ShortInputFailsAsAShortWordRead) {
  const std::vector<std::uint8_t> map_bytes(879, 0);
  npu::ByteCursor map_cursor(map_bytes);
  const npu::Result<RegisterMap> map = RegisterMap::from_bytes(map_cursor);
  ASSERT_FALSE(map.has_value());
  EXPECT_EQ(map.error().message(), "failed to fill whole buffer");

  const std::vector<std::uint8_t> dma_bytes(111, 0);
  npu::ByteCursor dma_cursor(dma_bytes);
  const npu::Result<TensorDMARegisterMap> dma = TensorDMARegisterMap::from_bytes(dma_cursor);
  ASSERT_FALSE(dma.has_value());
  EXPECT_EQ(dma.error().message(), "failed to fill whole buffer");
}

TEST(RegisterMapWordWriters, AWordWriteAndTheSameBytesGiveTheSameFields) {
  std::vector<RegisterMap> maps(1);
  RegisterMap::set_word(maps, sfr(1), 0x04030201);
  const RegisterMap read = image_with<RegisterMap>(4, {1, 2, 3, 4});
  EXPECT_EQ(maps[0], read);
  EXPECT_EQ(read.fetch_unit.last_dim, 1);
  EXPECT_EQ(read.fetch_unit.last_dim_pad, 2);
  EXPECT_EQ(read.fetch_unit.last_dim_rightmost_valid_count, 3);
  EXPECT_EQ(read.fetch_unit.num_zero_points, 4);
}

TEST(RegisterMapWordWriters, ChangeEveryImageAlikeKeepingTheOtherHalf) {
  std::vector<RegisterMap> maps(4);
  RegisterMap::set_word(maps, sfr(3), 0x00001234);
  RegisterMap::set_high_half(maps, sfr(3), 0xABCD);
  RegisterMap::set_low_half(maps, sfr(0), 0xFFFF);
  RegisterMap::set_word(maps, sfr(219), 0xFFFFFFFF);
  RegisterMap::set_low_half(maps, sfr(219), 0x0001);
  for (RegisterMap& map : maps) {
    EXPECT_EQ(word(map, 3), 0xABCD1234u);
    EXPECT_EQ(map.general_config.data_path_route, 255);
    EXPECT_EQ(map.general_config.reserved, (std::array<std::uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(map.vector_engine_data.data[127], static_cast<std::int32_t>(0xFFFF0001u));
  }
}

TEST(RegisterMapWordWriters, AnIndexBeyondTheImageIsFatalBeforeAnyWrite) {
  std::vector<RegisterMap> maps(2);
  const std::vector<RegisterMap> before = maps;
  const std::string out_of_bounds = "index out of bounds: the len is 220 but the index is 220";
  EXPECT_EQ(fatal_message([&] { RegisterMap::set_word(maps, sfr(220), 1); }), out_of_bounds);
  EXPECT_EQ(fatal_message([&] { RegisterMap::set_high_half(maps, sfr(220), 1); }), out_of_bounds);
  EXPECT_EQ(fatal_message([&] { RegisterMap::set_low_half(maps, sfr(220), 1); }), out_of_bounds);
  EXPECT_EQ(maps, before);
  // Without images nothing is checked.
  EXPECT_EQ(fatal_message([] { RegisterMap::set_word({}, sfr(511), 1); }), "<no fatal error>");
}

TEST(RegisterMapSetWords, CopiesBytesAsTheyStandWithAPartialTrailingWord) {
  std::vector<RegisterMap> maps(3);
  RegisterMap::set_word(maps, sfr(6), 0xAABBCCDD);
  const std::vector<std::uint8_t> bytes = {0x01, 0x02, 0x03, 0x04, 0x11, 0x22};
  RegisterMap::set_words(maps, sfr(5), bytes);
  for (RegisterMap& map : maps) {
    EXPECT_EQ(word(map, 5), 0x04030201u);
    // The trailing two bytes land in the low half of the next word.
    EXPECT_EQ(word(map, 6), 0xAABB2211u);
    EXPECT_EQ(word(map, 4), 0u);
  }

  // The last two words of the image are those of VectorEngineData.
  const std::vector<std::uint8_t> last = {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  RegisterMap::set_words(maps, sfr(218), last);
  EXPECT_EQ(maps[0].vector_engine_data.data[126], 1);
  EXPECT_EQ(maps[0].vector_engine_data.data[127], -1);

  const std::vector<RegisterMap> before = maps;
  RegisterMap::set_words(maps, sfr(7), {});
  EXPECT_EQ(maps, before);
}

TEST(RegisterMapSetWords, RefusesRunsBeyondTheImageOrOfAFullSfrIndexBeforeAnyWrite) {
  std::vector<RegisterMap> maps(2);
  const std::vector<RegisterMap> before = maps;
  EXPECT_EQ(fatal_message([&] { RegisterMap::set_words(maps, sfr(219), std::vector<std::uint8_t>(8, 1)); }),
            "range end index 884 out of range for slice of length 880");
  EXPECT_EQ(fatal_message([&] { RegisterMap::set_words(maps, sfr(0), std::vector<std::uint8_t>(881, 1)); }),
            "range end index 881 out of range for slice of length 880");
  EXPECT_EQ(maps, before);
  // 512 whole words do not fit the 9-bit index, whether or not there are
  // images; 511 words and 3 bytes do.
  const std::string too_many = "called `Result::unwrap()` on an `Err` value: ConvertError";
  EXPECT_EQ(fatal_message([] { RegisterMap::set_words({}, sfr(0), std::vector<std::uint8_t>(2048, 1)); }), too_many);
  EXPECT_EQ(fatal_message([&] { RegisterMap::set_words(maps, sfr(0), std::vector<std::uint8_t>(2048, 1)); }), too_many);
  EXPECT_EQ(fatal_message([] { RegisterMap::set_words({}, sfr(0), std::vector<std::uint8_t>(2047, 1)); }),
            "<no fatal error>");
}

TEST(RegisterMapWordRange, ViewsWordsInPlace) {
  RegisterMap map;
  npu::SfrWords words = map.word_range(92, 94);
  ASSERT_EQ(words.size(), 2u);
  words.set(0, 1);
  words.set(1, 0xFFFFFFFF);
  EXPECT_EQ(map.vector_engine_data.data[0], 1);
  EXPECT_EQ(map.vector_engine_data.data[1], -1);
  EXPECT_EQ(fmt::format("{}", npu::debug(map.word_range(92, 94))), "[1, 4294967295]");
  EXPECT_TRUE(map.word_range(220, 220).empty());
  EXPECT_EQ(fatal_message([&] { (void)words[2]; }), "index out of bounds: the len is 2 but the index is 2");
}

TEST(RegisterMapWordRange, RefusesReversedRangesAndRangesBeyondTheImage) {
  RegisterMap map;
  EXPECT_EQ(fatal_message([&] { map.word_range(5, 4); }), "slice index starts at 5 but ends at 4");
  EXPECT_EQ(fatal_message([&] { map.word_range(0, 221); }), "range end index 221 out of range for slice of length 220");
}

TEST(SfrTraceText, ShowsTheWholeNewWordOrTheWordsOfTheRun) {
  EXPECT_EQ(npu::sfr_word_trace_text(sfr(3), 0xABCD1234), "[sfr] z3: 0xABCD1234");
  EXPECT_EQ(npu::sfr_word_trace_text(sfr(17), 0xA), "[sfr] z17: 0x0000000A");
  RegisterMap map;
  map.vector_engine_data.data[0] = 1;
  map.vector_engine_data.data[1] = -1;
  EXPECT_EQ(npu::sfr_words_trace_text(sfr(92), sfr(94), map.word_range(92, 94)), "[sfr] z92..z94: [1, 4294967295]");
  EXPECT_EQ(npu::sfr_words_trace_text(sfr(5), sfr(5), map.word_range(5, 5)), "[sfr] z5..z5: []");
}

TEST(SliceBitmap, SliceSIsBitSMod32OfWordSDiv32) {
  // Slice s is bit s mod 8 of image byte s / 8 of the bitmap.
  struct Case {
    std::size_t slice;
    std::size_t word;
    std::uint32_t bit;
  } cases[] = {{0, 0, 1u << 0}, {9, 0, 1u << 9}, {37, 1, 1u << 5}, {255, 7, 1u << 31}};
  for (const Case& c : cases) {
    const RegisterMap map = image_with<RegisterMap>(64 + c.slice / 8, {static_cast<std::uint8_t>(1u << (c.slice % 8))});
    const SliceBitmap& bitmap = map.fetch_unit.custom_snoop_bitmap_mask;
    EXPECT_EQ(bitmap.words[c.word], c.bit) << c.slice;
    for (std::size_t s = 0; s < npu::MAX_NUM_OF_SLICES; ++s) EXPECT_EQ(bitmap.is_set(s), s == c.slice) << c.slice;
  }
  EXPECT_EQ(fatal_message([] { (void)SliceBitmap{}.is_set(256); }), "assertion failed: slice_idx < MAX_NUM_OF_SLICES");
}

TEST(SliceBitmap, LastSetAndTextSeeOnlySlicesBelowNumSlices) {
  ASSERT_EQ(npu::global_config().num_slices, 64u);
  SliceBitmap high;
  high.words[200 / 32] = 1u << (200 % 32);
  EXPECT_EQ(high.last_set(), std::nullopt);
  EXPECT_FALSE(high.is_zero());
  EXPECT_EQ(npu::display_string(high), "SliceBitmap []");

  SliceBitmap some;
  some.words[0] = 0b1101;
  some.words[1] = 1u << 31;
  some.words[2] = 1;  // slice 64, beyond num_slices
  EXPECT_EQ(some.last_set(), 63u);
  EXPECT_EQ(npu::display_string(some), "SliceBitmap [0, 2, 3, 63]");

  EXPECT_TRUE(SliceBitmap{}.is_zero());
  EXPECT_EQ(SliceBitmap{}.last_set(), std::nullopt);
}

TEST(RegisterMapText, PrintsCompactAndMultiLineForms) {
  const npu::TransposeEngine transpose{.fetch_in_row_width = 8, .fetch_in_rows = 4, .fetch_out_rows = 0, .reserved = 0};
  EXPECT_EQ(fmt::format("{}", npu::debug(transpose)),
            "TransposeEngine { fetch_in_row_width: 8, fetch_in_rows: 4, fetch_out_rows: 0, reserved: 0 }");

  npu::CommitSequencer commit;
  commit.slice_enable_bitmap_mask.words[0] = 0b101;
  commit.base = 64;
  commit.limits = {2, 1, 1, 1, 1, 1, 1, 1};
  commit.strides = {-8, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(fmt::format("{}", npu::debug(commit)),
            "CommitSequencer { slice_enable_bitmap_mask: SliceBitmap [0, 2], base: 64, "
            "limits: [2, 1, 1, 1, 1, 1, 1, 1], strides: [-8, 0, 0, 0, 0, 0, 0, 0] }");
  EXPECT_EQ(fmt::format("{:#}", npu::debug(commit)),
            "CommitSequencer {\n"
            "    slice_enable_bitmap_mask: SliceBitmap [0, 2],\n"
            "    base: 64,\n"
            "    limits: [\n        2,\n        1,\n        1,\n        1,\n        1,\n        1,\n        1,\n"
            "        1,\n    ],\n"
            "    strides: [\n        -8,\n        0,\n        0,\n        0,\n        0,\n        0,\n        0,\n"
            "        0,\n    ],\n"
            "}");

  RegisterMap map;
  map.general_config.data_path_route = 3;
  const std::string compact = fmt::format("{}", npu::debug(map));
  EXPECT_TRUE(
      compact.starts_with("RegisterMap { general_config: GeneralConfig { data_path_route: 3, "
                          "reserved: [0, 0, 0] }, fetch_unit: FetchUnit { last_dim: 0, "))
      << compact;
  EXPECT_TRUE(compact.ends_with(", 0] } }")) << compact;
  const std::string pretty = fmt::format("{:#}", npu::debug(map));
  EXPECT_TRUE(
      pretty.starts_with("RegisterMap {\n"
                         "    general_config: GeneralConfig {\n"
                         "        data_path_route: 3,\n"
                         "        reserved: [\n"
                         "            0,\n"))
      << pretty;
  EXPECT_TRUE(pretty.ends_with("            0,\n        ],\n    },\n}")) << pretty;

  TensorDMARegisterMap dma;
  dma.size = 4096;
  EXPECT_EQ(fmt::format("{}", npu::debug(dma)),
            "TensorDMARegisterMap { enabled_data_memory_network: 0, sram_address_offset_per_data_memory_network: 0, "
            "dram_address_offset_per_data_memory_network: 0, size: 4096, sram_limits: [0, 0, 0, 0, 0, 0, 0, 0], "
            "sram_strides: [0, 0, 0, 0, 0, 0, 0, 0], dram_limits: [0, 0, 0, 0, 0, 0, 0, 0], "
            "dram_strides: [0, 0, 0, 0, 0, 0, 0, 0] }");
}

TEST(RegisterMap, ClearedImagesAndZeroedDataHoldOnlyZeroBytes) {
  const RegisterMap map = RegisterMap::clear();
  for (const std::uint8_t byte : map.bytes()) ASSERT_EQ(byte, 0);
  const npu::VectorEngineData data = npu::VectorEngineData::zeroed();
  for (const std::int32_t value : data.data) ASSERT_EQ(value, 0);
}

}  // namespace
