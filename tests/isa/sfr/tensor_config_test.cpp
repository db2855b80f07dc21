/*
 * Checks the tensor operation records that a configuration can carry: their numbering, comparison
 * and printed text, and the factories that refuse inconsistent operands. Small builders at the top
 * make sequencers and sample records, which the tests combine into variants, print at a chosen
 * nesting level and compare with the expected text. The transfer and register file tests then call
 * the factories with sizes just inside and just outside their rules. Some broken rules come back
 * as a Result or an empty optional and others end in a fatal error, and the tests keep these
 * apart. Sizes depend on the global configuration, so the same limits can be accepted under one
 * and refused under another.
 */
#include "isa/sfr/tensor_config.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "support/fatal_message.hpp"
#include "util/fatal.hpp"

namespace {

using npu::Sequencer;
using npu::TensorConfig;
using Limits = std::array<npu::Limit, 8>;
using Lines = std::vector<std::string>;

using npu::testing::fatal_message;

// Turns success into a fixed text, so that accepted and refused inputs can share one table of
// expected messages.
template <class T>
std::string error_text(const npu::Result<T>& result) {
  return result ? "<ok>" : result.error().message();
}

// Only dimension 0 gets a stride; the other seven are zero-initialised. The transfer tests count
// points and not addresses, so this is enough for them.
template <class Base>
Sequencer<Base> walk(Limits limits, Base base = 0, std::int32_t stride = 32) {
  return Sequencer<Base>{.limits = limits, .indexer = {.base = base, .strides = {stride}}};
}

// The two builders differ in the width of the base, 32 bits here and 64 bits for DRAM. That makes
// them different types, so the sides of a load or store cannot be swapped unnoticed.
Sequencer<std::uint32_t> sram(Limits limits, std::uint32_t base = 0) { return walk<std::uint32_t>(limits, base); }
Sequencer<std::uint64_t> dram(Limits limits, std::uint64_t base = 0) { return walk<std::uint64_t>(limits, base); }

// A level is one step of two blanks, so level 2 starts the fields after four blanks.
std::string text_of(const TensorConfig& config, unsigned level) {
  std::string text;
  config.print(level, text);
  return text;
}

// The lines indented exactly `level` steps, without their indentation: the
// fields of the record printed at that level.
Lines lines_at(const std::string& text, unsigned level) {
  // The newline is part of the pattern, so a match can only be at the start of a line. It also
  // means that text without a leading newline loses its first line here.
  const std::string indent = "\n" + std::string(2 * level, ' ');
  Lines lines;
  for (std::size_t at = text.find(indent); at != std::string::npos; at = text.find(indent, at + 1)) {
    const std::size_t begin = at + indent.size();
    // Lines of deeper records start with the same blanks and match as well; one more blank after
    // the indentation gives them away.
    if (begin < text.size() && text[begin] == ' ') continue;
    // On the last line find() returns npos, and substr() then cuts the huge length down to the end
    // of the text.
    lines.push_back(text.substr(begin, text.find('\n', begin) - begin));
  }
  return lines;
}

// The nesting test below spells out what this call produces: one by two points with strides of 8,
// two words per packet and direct broadcast.
npu::FetchParams sample_fetch() { return npu::fetch_params_for_load(0, 16, 1).value(); }
// The base of 128 tells the commit sequencer apart from the fetch sequencer, whose base is 0.
npu::CommitParams sample_commit() { return {.sequencer = {.sequencer = sram({2, 1, 1, 1, 1, 1, 1, 1}, 128)}}; }
npu::GlobalAdderTreeParams sample_gat() { return {.spatial_config = 1, .sequencer = sram({1, 1, 1, 1, 1, 1, 1, 1})}; }
npu::TransposeParams sample_transpose() {
  return {.fetch_in_row_width = 8, .fetch_in_rows = 4, .fetch_out_rows = 2, .data_size_in_bits = 8};
}

// Sets bit slice % 32 of word slice / 32, so 63 is bit 31 of word 1 and 255 bit 31 of word 7.
// Nothing checks the index, so it has to stay below 256.
npu::SliceBitmap slices(std::initializer_list<std::size_t> set) {
  npu::SliceBitmap bitmap;
  for (std::size_t slice : set) bitmap.words[slice / 32] |= std::uint32_t{1} << (slice % 32);
  return bitmap;
}

TEST(TensorConfig, NumbersVariantsInPayloadTagOrder) {
  struct Case {
    TensorConfig config;
    std::size_t number;
  };
  // The number follows from the type held and not from any field, so default-constructed payloads
  // are enough. Adding a type in the middle would renumber those after it.
  const Case cases[] = {
      {npu::DotProduct{}, 0},        {npu::BinaryOperation{}, 1},     {npu::VectorOperation{}, 2},
      {npu::Unspecified{}, 3},       {npu::LoadTensor{}, 4},          {npu::StoreTensor{}, 5},
      {npu::MoveTensor{}, 6},        {npu::ColumnBroadcast{}, 7},     {npu::SizedVectorOperation{}, 8},
      {npu::GatOperation{}, 9},      {npu::GatVectorOperation{}, 10}, {npu::TensorDmaRegisters{}, 11},
      {npu::RegisterMapImage{}, 12}, {npu::RegisterMapWords{}, 13},   {npu::TransposeOperation{}, 14},
      {npu::FetchOnly{}, 15},        {npu::FetchCommit{}, 16},        {npu::FetchToScratchpad{}, 17},
      {npu::Reserved18{}, 18},       {npu::Reserved19{}, 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    EXPECT_EQ(c.config.number(), c.number);
    // Only the debug payloads are not tensor operations a Macro may carry.
    EXPECT_EQ(c.config.is_tensor_operation(), c.number < 11 || c.number > 13);
  }
}

// A copy owns its payload: growing the vector in the copy makes the two unequal and leaves the
// original with two words.
TEST(TensorConfig, CopiesCompareFieldByField) {
  const TensorConfig words = npu::RegisterMapWords{{1, 2}};
  TensorConfig copy = words;
  EXPECT_EQ(copy, words);
  std::get<npu::RegisterMapWords>(copy.variant()).words.push_back(3);
  EXPECT_NE(copy, words);
  EXPECT_EQ(words.get_if<npu::RegisterMapWords>()->words.size(), 2u);
  // Asking for a type that is not held gives a null pointer, not an error.
  EXPECT_EQ(words.get_if<npu::FetchOnly>(), nullptr);
  // Both types are without printed fields, yet they differ, because the comparison takes the held
  // type into account.
  EXPECT_NE(TensorConfig(npu::Reserved18{}), TensorConfig(npu::Reserved19{}));
}

TEST(TensorConfigText, NestsRecordsTwoBlanksPerLevel) {
  const TensorConfig config =
      npu::FetchToScratchpad{.fetch = sample_fetch(), .commit = sample_commit(), .scratchpad_address = 4096};
  // Every line begins with a newline and none ends the text, so nested records can simply be
  // appended. Headings keep a blank after the colon and lists a trailing comma and blank; the
  // comparison is exact on both.
  EXPECT_EQ(text_of(config, 2),
            "\n    fetch: "
            "\n      sequencer: "
            "\n        sequencer: "
            "\n          iter: 1, 2, 1, 1, 1, 1, 1, 1, "
            "\n          indexer: "
            "\n            base: 0"
            "\n            strides: 8, 8, 0, 0, 0, 0, 0, 0, "
            "\n        width_dim: 0"
            "\n        fetch_with_pad: None"
            "\n        rightmost_fetch_valid_count: 8"
            "\n        num_zero_points: 1"
            "\n        first_zero_point: 0"
            "\n        second_zero_point: 0"
            "\n      network: "
            "\n        outer_dim0_size: 1"
            "\n        words_per_packet: 2"
            "\n        broadcast: direct"
            "\n    commit: "
            "\n      sequencer: "
            "\n        sequencer: "
            "\n          iter: 2, 1, 1, 1, 1, 1, 1, 1, "
            "\n          indexer: "
            "\n            base: 128"
            "\n            strides: 32, 0, 0, 0, 0, 0, 0, 0, "
            "\n    scratchpad_address: 4096");
}

TEST(TensorConfigText, PrintsTransposeParamsAndTheBroadcastOnALineOfItsOwn) {
  const TensorConfig config = npu::ColumnBroadcast{.read = sram({2, 1, 1, 1, 1, 1, 1, 1}),
                                                   .write = sram({2, 1, 1, 1, 1, 1, 1, 1}, 64),
                                                   .fetch_column = sample_transpose(),
                                                   .broadcast = npu::BroadcastMode::Transpose};
  // The broadcast mode is printed like a nested record, one level below its heading. That is why
  // the table in the next test expects a bare "broadcast: " for this variant.
  EXPECT_EQ(text_of(config, 1),
            "\n  read: "
            "\n    iter: 2, 1, 1, 1, 1, 1, 1, 1, "
            "\n    indexer: "
            "\n      base: 0"
            "\n      strides: 32, 0, 0, 0, 0, 0, 0, 0, "
            "\n  write: "
            "\n    iter: 2, 1, 1, 1, 1, 1, 1, 1, "
            "\n    indexer: "
            "\n      base: 64"
            "\n      strides: 32, 0, 0, 0, 0, 0, 0, 0, "
            "\n  fetch_column: "
            "\n    fetch_in_row_width: 8"
            "\n    fetch_in_rows: 4"
            "\n    fetch_out_rows: 2"
            "\n    data_size_in_bits: 8"
            "\n  broadcast: "
            "\n    Transpose");
}

TEST(TensorConfigText, PrintsTheFieldsOfEachVariantInOrder) {
  // Holds only the lines at the variant's own level. Nested records appear as their headings, so
  // most of them can stay at their defaults.
  struct Case {
    std::string_view name;
    TensorConfig config;
    Lines fields;
  };
  const npu::VectorEngineParams ve{.io_mode = npu::VeIoMode::unary_i32_to_i32};
  // A scratchpad address of 0 is printed while an unset one drops its line, so presence decides
  // and not the value. The flags of the transfers are set but expected nowhere, as they are not
  // printed. The slice bitmap has 64 and 255 set, yet only slices below the 64 configured ones are
  // listed. Limits such as -1, 127 and 4294967295 show that bytes print as numbers and that
  // unsigned fields stay unsigned.
  const Case cases[] = {
      {"DotProduct",
       npu::DotProduct{.fetch = sample_fetch(),
                       .gtree = sample_gat(),
                       .ppe = ve,
                       .te = sample_transpose(),
                       .commit = sample_commit(),
                       .dpe_spatial = 3,
                       .acc_mode = npu::AccumulationMode::Max,
                       .dpe_temporal = 700,
                       .reg_read_size = 9,
                       .acc_init_value = -5},
       {"fetch: ", "conv: ", "gtree: ", "ppe: ", "te: ", "commit: ", "dpe_spatial: 3", "acc_mode: max",
        "dpe_temporal: 700", "reg_read_size: 9", "acc_init_value: -5"}},
      {"DotProduct adding",
       npu::DotProduct{.acc_mode = npu::AccumulationMode::Add},
       {"fetch: ", "conv: ", "gtree: ", "ppe: ", "te: ", "commit: ", "dpe_spatial: 0", "acc_mode: add",
        "dpe_temporal: 0", "reg_read_size: 0", "acc_init_value: 0"}},
      {"BinaryOperation",
       npu::BinaryOperation{.ppe = ve,
                            .lhs_addr = 1,
                            .rhs_addr = 2,
                            .out_addr = 3,
                            .size = 4,
                            .lhs_zero_point = -1,
                            .rhs_zero_point = 127,
                            .last_dim_size = 5,
                            .lhs_slice_height = 6,
                            .lhs_slice_channel = 7,
                            .rhs_slice_height = 8,
                            .rhs_slice_channel = 4294967295u},
       {"ppe: ", "lhs_addr: 1", "rhs_addr: 2", "out_addr: 3", "size: 4", "lhs_zero_point: -1", "rhs_zero_point: 127",
        "last_dim_size: 5", "lhs_slice_height: 6", "lhs_slice_channel: 7", "rhs_slice_height: 8",
        "rhs_slice_channel: 4294967295"}},
      {"VectorOperation without scratchpad",
       npu::VectorOperation{.has_outer_partitions = true},
       {"fetch: ", "ppe: ", "commit: ", "has_outer_partitions: true"}},
      {"VectorOperation with scratchpad",
       npu::VectorOperation{.scratchpad_address = 0},
       {"fetch: ", "ppe: ", "commit: ", "scratchpad_address: 0", "has_outer_partitions: false"}},
      {"Unspecified", npu::Unspecified{}, {"TODO"}},
      {"LoadTensor",
       npu::LoadTensor{.network = 3, .network_sram_offset = 4, .network_dram_offset = 5, .flag = 6},
       {"read: ", "write: ", "network: 3", "network sram offset: 4", "network dram offset: 5"}},
      {"StoreTensor",
       npu::StoreTensor{.network = 3, .network_sram_offset = 4, .network_dram_offset = 5, .flag = 6},
       {"read: ", "write: ", "network: 3", "network sram offset: 4", "network dram offset: 5"}},
      {"MoveTensor",
       npu::MoveTensor{.network = 3, .network_src_offset = 4, .network_dest_offset = 5, .flag = 6, .flag2 = 7},
       {"read: ", "write: ", "network: 3", "network src offset: 4", "network dest offset: 5"}},
      {"ColumnBroadcast",
       npu::ColumnBroadcast{.broadcast = npu::BroadcastMode::Custom},
       {"read: ", "write: ", "fetch_column: ", "broadcast: "}},
      {"SizedVectorOperation",
       npu::SizedVectorOperation{.size = 10, .scratchpad_address = 7},
       {"fetch: ", "ppe: ", "commit: ", "size: 10", "scratchpad_address: 7", "has_outer_partitions: false"}},
      {"SizedVectorOperation without scratchpad",
       npu::SizedVectorOperation{.size = 10},
       {"fetch: ", "ppe: ", "commit: ", "size: 10", "has_outer_partitions: false"}},
      {"GatOperation", npu::GatOperation{.size = 12}, {"fetch: ", "gat: ", "commit: ", "size: 12"}},
      {"GatVectorOperation",
       npu::GatVectorOperation{.slice_enable_bitmap = slices({0, 2, 63, 64, 255})},
       {"fetch: ", "gat: ", "ve: ", "commit: ", "slice enable bitmap: SliceBitmap [0, 2, 63]"}},
      {"TransposeOperation",
       npu::TransposeOperation{.ppe = sample_transpose(), .last_dim_broadcast = true},
       {"fetch: ", "ppe: ", "commit: ", "last dim broadcast: true"}},
      {"FetchOnly", npu::FetchOnly{}, {"fetch: "}},
      {"FetchCommit", npu::FetchCommit{}, {"fetch: ", "commit: ", "slice enable bitmap: SliceBitmap []"}},
      {"FetchToScratchpad",
       npu::FetchToScratchpad{.scratchpad_address = 1},
       {"fetch: ", "commit: ", "scratchpad_address: 1"}},
      {"Reserved18", npu::Reserved18{}, {}},
      {"Reserved19", npu::Reserved19{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both calls must name the same level; a different one would pick the lines of another record
    // or none.
    EXPECT_EQ(lines_at(text_of(c.config, 2), 2), c.fields);
  }
  // An empty list of lines could also come from text at another level, so the reserved variants
  // are checked once more for printing nothing at all.
  EXPECT_EQ(text_of(npu::Reserved18{}, 2), "");
  EXPECT_EQ(text_of(npu::Unspecified{}, 2), "\n    TODO");
}

// The settings stand under the heading "ppe" although they are transpose parameters. The table
// above sees only that heading, so their four lines are checked here, at level 0 where the outer
// fields have no indentation.
TEST(TensorConfigText, NestsTheTransposeSettingsOfATransposeOperation) {
  const std::string text = text_of(npu::TransposeOperation{.ppe = sample_transpose()}, 0);
  EXPECT_NE(text.find("\nppe: \n  fetch_in_row_width: 8\n  fetch_in_rows: 4\n  fetch_out_rows: 2\n"
                      "  data_size_in_bits: 8\ncommit: "),
            std::string::npos)
      << text;
}

// These payloads ignore the level: at level 2 the text is still the plain debug form, with no
// added indentation and no leading newline.
TEST(TensorConfigText, WritesDebugPayloadsInTheirOwnForms) {
  npu::RegisterMap map = npu::RegisterMap::clear();
  // One field is changed so that the image is not just the cleared map.
  map.transpose_engine.fetch_in_row_width = 8;
  EXPECT_EQ(text_of(npu::RegisterMapImage{map}, 2), npu::debug_string(map, true));
  npu::TensorDMARegisterMap dma{};
  dma.size = 64;
  EXPECT_EQ(text_of(npu::TensorDmaRegisters{dma}, 2), npu::debug_string(dma, true));
  EXPECT_EQ(text_of(npu::RegisterMapWords{{1, 2, 4294967295u}}, 2), "[1, 2, 4294967295]");
  EXPECT_EQ(text_of(npu::RegisterMapWords{}, 2), "[]");
}

TEST(TensorConfigText, NamesModes) {
  // The debug name is capitalised, while the printed DotProduct record writes the same mode as
  // "add".
  EXPECT_EQ(npu::debug_string(npu::AccumulationMode::Add), "Add");
  EXPECT_EQ(npu::debug_string(npu::AccumulationMode::Max), "Max");
  EXPECT_EQ(npu::name(npu::BroadcastMode::Direct), "Direct");
  EXPECT_EQ(npu::name(npu::BroadcastMode::Transpose), "Transpose");
  EXPECT_EQ(npu::name(npu::BroadcastMode::Custom), "Custom");
}

// dunmar: size_dram_bulk 32, mac_width 32.
TEST(TensorTransfer, AcceptsSidesThatMoveTheSameBytes) {
  // Both sides come to 128 bytes: 4 DRAM points of 32 and 2*2 SRAM points of 32. The limits may be
  // shaped differently, since only the product counts, and the network count takes no part in the
  // comparison.
  const npu::LoadTensor load =
      npu::LoadTensor::create(dram({4, 1, 1, 1, 1, 1, 1, 1}), sram({2, 2, 1, 1, 1, 1, 1, 1}), 0xFFFFFFFF, 2, 3, 9);
  EXPECT_EQ(load.network, 0xFFFFFFFFu);
  EXPECT_EQ(load.network_sram_offset, 2u);
  EXPECT_EQ(load.network_dram_offset, 3u);
  EXPECT_EQ(load.flag, 9);
  EXPECT_EQ(load.read, dram({4, 1, 1, 1, 1, 1, 1, 1}));

  const npu::StoreTensor store =
      npu::StoreTensor::create(sram({8, 1, 1, 1, 1, 1, 1, 1}), dram({8, 1, 1, 1, 1, 1, 1, 1}), 1, 2, 3, 4);
  EXPECT_EQ(store.write, dram({8, 1, 1, 1, 1, 1, 1, 1}));

  // Unlike the other two factories, this one takes flag2 first, ahead of the sequencers. The
  // distinct numbers 7 and 1 to 4 would reveal swapped arguments.
  const npu::MoveTensor move =
      npu::MoveTensor::create(7, sram({3, 1, 1, 1, 1, 1, 1, 1}), sram({1, 3, 1, 1, 1, 1, 1, 1}), 1, 2, 3, 4);
  EXPECT_EQ(move.flag2, 7);
  EXPECT_EQ(move.flag, 4);
  EXPECT_EQ(move.network_src_offset, 2u);
  EXPECT_EQ(move.network_dest_offset, 3u);

  // A side with a zero limit moves nothing, and so must the other.
  EXPECT_EQ(npu::LoadTensor::create(dram({0, 1, 1, 1, 1, 1, 1, 1}), sram({1, 0, 1, 1, 1, 1, 1, 1}), 0, 0, 0, 0).flag,
            0);
}

// In the message, left is the DRAM side whichever way the data moves: the store reads 4*32 = 128
// bytes from SRAM but reports its 2*32 = 64 DRAM bytes first. A move has no DRAM side and reports
// the read side first.
TEST(TensorTransfer, RefusesSidesOfDifferentSizesWithTheDramSideFirst) {
  EXPECT_EQ(fatal_message([] {
              (void)npu::LoadTensor::create(dram({4, 1, 1, 1, 1, 1, 1, 1}), sram({2, 1, 1, 1, 1, 1, 1, 1}), 0, 0, 0, 0);
            }),
            "assertion failed: left == right (left: 128, right: 64)");
  EXPECT_EQ(
      fatal_message([] {
        (void)npu::StoreTensor::create(sram({4, 1, 1, 1, 1, 1, 1, 1}), dram({2, 1, 1, 1, 1, 1, 1, 1}), 0, 0, 0, 0);
      }),
      "assertion failed: left == right (left: 64, right: 128)");
  EXPECT_EQ(
      fatal_message([] {
        (void)npu::MoveTensor::create(0, sram({3, 1, 1, 1, 1, 1, 1, 1}), sram({2, 1, 1, 1, 1, 1, 1, 1}), 0, 0, 0, 0);
      }),
      "assertion failed: left == right (left: 96, right: 64)");
}

TEST(TensorTransfer, StoreTotalSizeCountsWritePointsTimesNetworkTimesMacWidth) {
  const npu::StoreTensor store =
      npu::StoreTensor::create(sram({6, 1, 1, 1, 1, 1, 1, 1}), dram({2, 3, 1, 1, 1, 1, 1, 1}), 4, 0, 0, 0);
  // The factor 6 is the 2*3 points of the write sequencer, 4 the network count and 32 the
  // mac_width, 768 together.
  EXPECT_EQ(store.total_size(), 6u * 4u * 32u);
  npu::StoreTensor huge = store;
  // Set directly on a copy, because the product is only formed when total_size() is called; it
  // then fails and does not wrap.
  huge.network = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(fatal_message([&] { (void)huge.total_size(); }), "attempt to multiply with overflow");
}

// veltrina: size_dram_bulk 8, mac_width 64.
TEST(TensorTransferOnVeltrina, WeighsDramBulksAgainstMacWidths) {
  // The limits are chosen for this configuration: 8 bulks of 8 bytes equal one MAC width of 64.
  // With bulks and MAC widths of 32 bytes the same load would be refused.
  ASSERT_EQ(npu::global_config().size_dram_bulk, 8u);
  const npu::LoadTensor load =
      npu::LoadTensor::create(dram({8, 1, 1, 1, 1, 1, 1, 1}), sram({1, 1, 1, 1, 1, 1, 1, 1}), 1, 0, 0, 0);
  EXPECT_EQ(load.network, 1u);
  EXPECT_EQ(
      fatal_message([] {
        (void)npu::StoreTensor::create(sram({1, 1, 1, 1, 1, 1, 1, 1}), dram({4, 1, 1, 1, 1, 1, 1, 1}), 0, 0, 0, 0);
      }),
      "assertion failed: left == right (left: 32, right: 64)");
}

// dunmar: fetch_network_width_aligned 16, mac_width 32, register_file_size 8192, 64 slices.
TEST(PlaceRegisterFile, PlacesAFullRegisterFile) {
  // Offset 0 plus 8192 bytes ends exactly at the register file size, which is still allowed.
  const npu::RegisterFileLoad placed = npu::place_register_file(0, 8192, 32, 0, 7, 64, 0).value();
  EXPECT_EQ(placed.rf_offset, 0u);
  EXPECT_EQ(placed.rf_size, 8192u);
  EXPECT_EQ(placed.extra, 7);
  // The embedded fetch has to equal the one built directly, so placing adds nothing to it and
  // takes nothing away.
  EXPECT_EQ(placed.fetch, npu::fetch_params_for_sfr(0, 32, 64, 0, 2, false).value());
  EXPECT_EQ(placed.fetch.network.broadcast, npu::FetchTopology::direct);

  // A partition distance of 16, smaller than the 64 slices, changes the broadcast from direct to
  // interleaved. The last argument is a raw byte read as signed, so 0xFF becomes a zero point of
  // -1.
  const npu::RegisterFileLoad partitioned = npu::place_register_file(64, 16, 16, 8160, 0, 16, 0xFF).value();
  EXPECT_EQ(partitioned.fetch.network.broadcast, npu::FetchTopology::interleaved);
  EXPECT_EQ(partitioned.fetch.sequencer.first_zero_point, -1);
  EXPECT_EQ(partitioned.fetch.sequencer.sequencer.indexer.base, 64u);
}

TEST(PlaceRegisterFile, ReportsTheFirstBrokenPlacementRule) {
  // The message is that of the first rule broken, or "<ok>" when the placement is accepted.
  struct Case {
    std::int64_t source;
    std::uint16_t rf_size;
    std::uint16_t rf_offset;
    std::string_view message;
  };
  // Several rows break more than one rule to pin down the order. Offset 16 with size 8 violates
  // both alignments and reports the offset; 32 + 8161 = 8193 is one byte too long and also badly
  // aligned, and reports the length. An empty load at the very end of the file, 8192 + 0, is
  // accepted.
  const Case cases[] = {
      // The fetch is built before the placement is checked.
      {4, 8, 16, "base(4) is not aligned by 8"},
      {-8, 16, 0, "out of range integral type conversion attempted"},
      {0, 8, 16, "rf_offset 16 % mac_width 32 == 0"},
      {0, 8161, 32, "rf_offset 32 + rf_size 8161 <= reg_size 8192"},
      {0, 16, 8192, "rf_offset 8192 + rf_size 16 <= reg_size 8192"},
      {0, 8, 32, "rf_size 8 % rf_words_width 16 == 0"},
      {0, 0, 8192, "<ok>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The fetch size of 16 and the distance of 64 are fixed at values that pass the fatal checks,
    // so each failure arrives as a returned error.
    EXPECT_EQ(error_text(npu::place_register_file(c.source, c.rf_size, 16, c.rf_offset, 0, 64, 0)), c.message);
  }
}

// These two arguments are checked by assertions, so a bad value is fatal and cannot be handled
// through the Result.
TEST(PlaceRegisterFile, AssertsFetchSizeBeforePartitionDistance) {
  struct Case {
    std::uint16_t size;
    std::uint64_t partition_distance;
    std::string_view message;
  };
  // The first row breaks both rules and shows that the size is looked at first. The distance must
  // divide the 64 slices: 3 leaves 1, and 128 leaves 64. Zero gets no check of its own and fails
  // in the remainder itself.
  const Case cases[] = {
      {8, 3, "assertion failed: size % fetch_network_width_aligned == 0"},
      {16, 3, "assertion failed: num_slices % partition_distance == 0"},
      {16, 128, "assertion failed: num_slices % partition_distance == 0"},
      {16, 0, "attempt to calculate the remainder with a divisor of zero"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(fatal_message([&] { (void)npu::place_register_file(0, 16, c.size, 0, 0, c.partition_distance, 0); }),
              c.message);
  }
}

// veltrina: fetch_network_width_aligned 32, mac_width 64, register_file_size 65536.
TEST(PlaceRegisterFileOnVeltrina, ChecksAgainstTheLargerRegisterFile) {
  ASSERT_EQ(npu::global_config().register_file_size, 65536u);
  // 64 + 65472 = 65536 fills the register file to its last byte.
  EXPECT_TRUE(npu::place_register_file(0, 65472, 32, 64, 0, 64, 0));
  // The sum 65568 does not fit 16 bits, where it would come out as 32 and pass; it has to be
  // formed in a wider type.
  EXPECT_EQ(error_text(npu::place_register_file(0, 65504, 32, 64, 0, 64, 0)),
            "rf_offset 64 + rf_size 65504 <= reg_size 65536");
  EXPECT_EQ(error_text(npu::place_register_file(0, 16, 32, 0, 0, 64, 0)), "rf_size 16 % rf_words_width 32 == 0");
  // An offset of 32 is aligned for a mac_width of 32 but not for the 64 used here.
  EXPECT_EQ(error_text(npu::place_register_file(0, 32, 32, 32, 0, 64, 0)), "rf_offset 32 % mac_width 64 == 0");
}

TEST(DpeParams, HoldsIndexesThatFit32Bits) {
  // Kept in 64 bits so that max + 1 below really is 4294967296 and does not wrap to 0.
  const std::uint64_t max = std::numeric_limits<std::uint32_t>::max();
  const std::optional<npu::DpeParams> params = npu::DpeParams::create(npu::DpeSelector::SameInput, 3, max, 17);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->selector(), npu::DpeSelector::SameInput);
  EXPECT_EQ(params->shift(), 3);
  EXPECT_EQ(params->base0(), max);
  EXPECT_EQ(params->base1(), 17u);

  // Each base is pushed over the limit by itself, so both must be checked. Failure is an empty
  // optional here, neither a fatal error nor a truncated index.
  EXPECT_FALSE(npu::DpeParams::create(npu::DpeSelector::NewInput, 0, max + 1, 0));
  EXPECT_FALSE(npu::DpeParams::create(npu::DpeSelector::NewInput, 0, 0, max + 1));
}

}  // namespace
