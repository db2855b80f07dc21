/*
 * Feeds the vector engine short lists of values and compares output bytes, registers and counters
 * with expected results. A Slice holds the state, the SFR block and the data block of one slice;
 * its run functions turn rows, packets or one cut list into engine input, and words_of reads the
 * bytes back as 32-bit values. The state lives on between runs of the same Slice, so a test that
 * needs a clean start builds a new one. Broken rules are observed as text through fatal_message.
 * The last test replaces expected numbers by a reference that steps the datapath chunk by chunk.
 */
#include "tensor/vector_engine/vector_engine.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "support/captured_trace.hpp"
#include "support/fatal_message.hpp"
#include "tensor/fetch_unit/fetch_unit.hpp"
#include "tensor/vector_engine/functional_units.hpp"

namespace {

using npu::OutputRows;
using npu::PacketList;
using npu::VectorEngine;
using npu::VectorEngineData;
using npu::VeState;
using npu::testing::fatal_message;

using Bytes = std::vector<std::uint8_t>;
using Words = std::vector<std::int32_t>;
using Rows = std::vector<Words>;
using Marks = std::vector<std::vector<std::uint8_t>>;
using Packets = std::vector<std::vector<std::int16_t>>;

constexpr std::int32_t INT_MAX32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t INT_MIN32 = std::numeric_limits<std::int32_t>::min();

// Function units by index.
constexpr std::size_t MUL = 0;
constexpr std::size_t LSHIFT_EX = 1;
constexpr std::size_t ADD_SUB = 2;
constexpr std::size_t LSHIFT = 3;
constexpr std::size_t MUL_HIGH = 4;
constexpr std::size_t RSHIFT_EX = 5;

// io_modes
constexpr std::uint8_t UNARY_TO_I8 = 0;
constexpr std::uint8_t UNARY_TO_I32 = 3;
// Modes 4 to 7 take their lists in pairs. Some tests below use 5 instead, which also gives 32-bit
// output.
constexpr std::uint8_t PAIRS_TO_I32 = 7;

// A block that passes every value unchanged to 32-bit output, with counters
// that cannot fail.
VectorEngine engine(std::uint8_t io_mode = UNARY_TO_I32) {
  VectorEngine ve;
  ve.io_mode = io_mode;
  // Zero would not do for these two: the reuse count is a divisor for each chunk and the set count
  // for each reload, and both then fail as a remainder by zero.
  ve.register_sets = 1;
  ve.register_reuse_count = 1;
  // The highest count accepted for packed output, and the one that needs no padding. 32-bit output
  // does not read it.
  ve.compaction_count = 4;
  return ve;
}

// An empty made_up means that all values are data. Otherwise it needs a mark for each value, since
// at() throws where one is missing. mark_made_up counts from the start of the whole output and not
// of the row, hence row_start(k) + j.
OutputRows make_rows(const Rows& rows, const Marks& made_up = {}) {
  OutputRows out;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    std::ranges::copy(rows[k], out.append_row(rows[k].size()).begin());
    if (made_up.empty()) continue;
    for (std::size_t j = 0; j < rows[k].size(); ++j) {
      if (made_up.at(k).at(j) != 0) out.mark_made_up(out.row_start(k) + j);
    }
  }
  return out;
}

// One to three bytes left over at the end are dropped by the division. The copy goes through
// memcpy because a byte vector cannot simply be read as int32, and it takes the host's byte order,
// so the results hold on a little-endian host.
Words words_of(const Bytes& bytes) {
  Words words(bytes.size() / 4);
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

// One slice: its state, with operand registers as the tensor unit gives
// them (sram_access_width, all zero), and its two SFR blocks.
struct Slice {
  explicit Slice(VectorEngine block = engine()) : ve(block) {}
  // state refers to the registers and marks of this very object. A copied Slice would have a state
  // that still points into the one it was copied from.
  Slice(const Slice&) = delete;
  Slice& operator=(const Slice&) = delete;

  Bytes run(const Rows& rows, const Marks& made_up = {}) {
    npu::FlatBuffer<std::uint8_t> bytes;
    npu::run_vector_engine(state, ve, data, make_rows(rows, made_up), bytes);
    return Bytes(bytes.begin(), bytes.end());
  }
  Bytes run_packets(const Packets& packets) {
    std::vector<PacketList> lists(1);
    // Each packet stays a list of its own for the engine, as each row does in run(). In the paired
    // modes, packets 0 and 1 therefore form the first pair.
    for (const auto& packet : packets) lists[0].push_back(packet);
    const std::vector<std::uint32_t> sources{0};
    npu::FetchStream stream(lists, sources);
    npu::FlatBuffer<std::uint8_t> bytes;
    npu::run_vector_engine(state, ve, data, stream, bytes);
    return Bytes(bytes.begin(), bytes.end());
  }
  // One list of `values` cut into packets of `packet_length`, as a slice's read is.
  Bytes run_cut(const std::vector<std::int16_t>& values, std::size_t packet_length) {
    // The last packet takes what is left: five values with a packet length of 2 give packets of 2,
    // 2 and 1.
    const std::vector<PacketList> lists{PacketList::from_values(values, packet_length)};
    const std::vector<std::uint32_t> sources{0};
    npu::FetchStream stream(lists, sources);
    npu::FlatBuffer<std::uint8_t> bytes;
    npu::run_vector_engine(state, ve, data, stream, bytes);
    return Bytes(bytes.begin(), bytes.end());
  }
  Words words(const Rows& rows, const Marks& made_up = {}) { return words_of(run(rows, made_up)); }

  // registers and marks must be declared before state, because members are initialised in this
  // order and state is built on both. Tests may overwrite the contents, but must not make the
  // vectors grow: that would move their storage and leave state pointing at the old one.
  std::vector<std::int32_t> registers = std::vector<std::int32_t>(npu::global_config().sram_access_width);
  std::vector<std::uint8_t> marks = std::vector<std::uint8_t>(registers.size());
  VeState state{.operand_registers = registers, .operand_registers_made_up = marks};
  VectorEngine ve;
  VectorEngineData data{};
};

// Text without a line break is returned whole, since find then gives npos.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// ---- Default configuration: W = 2 lanes, 8 operand registers ----

constexpr std::size_t LANES = 2;

TEST(VectorEngine, DefaultGeometryIsAssumedByTheseTests) {
  ASSERT_EQ(npu::global_config().ve_max_access_width, LANES);
  ASSERT_EQ(npu::global_config().sram_access_width, 8u);
}

TEST(VectorEngineFunctionalUnits, ComputeEachUnitsOperationWithItsPrivateRegister) {
  struct Case {
    const char* name;
    std::size_t unit;
    // In the bytes used in these tests the low digit is 0 for off, 1 for unary and 3 for binary,
    // which takes the operand register instead of the private one. The high digit holds the
    // options, and their meaning differs from unit to unit.
    std::uint8_t instruction;
    std::int32_t value;
    std::int32_t operand;
    std::int32_t expected;
  };
  // The multiplier sees 600 = 512 + 88 as 88, so 3 × 88 = 264. For -600 the low nine bits are 424
  // and the sign takes off 512, which gives -88. In mul_high, 2^30 × 2^30 doubled is 2^61, whose
  // high word is 2^29; -1 × 2^30 doubled is minus half a high word, which goes to -1 rounded down
  // and to 0 rounded half up.
  const Case cases[] = {
      {"mul keeps the sign and low 9 bits of the operand", MUL, 0x01, 3, 600, 264},
      {"mul keeps the sign and low 9 bits of the value", MUL, 0x01, -600, 1, -88},
      {"mul squares without the operand", MUL, 0x11, -3, 1000, 9},
      {"lshift_ex shifts", LSHIFT_EX, 0x01, 3, 2, 12},
      {"lshift_ex drops the bits above bit 31", LSHIFT_EX, 0x01, 0x40000000, 1, INT_MIN32},
      {"lshift_ex saturates upwards", LSHIFT_EX, 0x11, 0x40000000, 1, INT_MAX32},
      {"lshift_ex saturates downwards", LSHIFT_EX, 0x11, -0x40000001, 1, INT_MIN32},
      {"add", ADD_SUB, 0x01, 3, 10, 13},
      {"add negating the value", ADD_SUB, 0x11, 3, 10, 7},
      {"add negating the operand", ADD_SUB, 0x21, 3, 10, -7},
      {"add negating both", ADD_SUB, 0x31, 3, 10, -13},
      {"lshift shifts", LSHIFT, 0x01, 3, 4, 48},
      {"lshift ignores its option bits", LSHIFT, 0x31, 3, 4, 48},
      {"lshift drops the bits above bit 31", LSHIFT, 0x01, 3, 31, INT_MIN32},
      {"lshift by 32 gives 0", LSHIFT, 0x01, 3, 32, 0},
      {"lshift by a negative amount gives 0", LSHIFT, 0x01, 3, -1, 0},
      {"mul_high takes the high word of the doubled product", MUL_HIGH, 0x01, 1 << 30, 1 << 30, 1 << 29},
      {"mul_high saturates the square of the minimum", MUL_HIGH, 0x01, INT_MIN32, INT_MIN32, INT_MAX32},
      {"mul_high rounds down", MUL_HIGH, 0x01, -1, 1 << 30, -1},
      {"mul_high rounds half up", MUL_HIGH, 0x11, -1, 1 << 30, 0},
      {"mul_high low half", MUL_HIGH, 0x21, 0x10001, 0x10001, 0x20001},
      {"mul_high low half wraps", MUL_HIGH, 0x21, INT_MIN32, INT_MIN32, 0},
      {"rshift_ex rounds down", RSHIFT_EX, 0x01, 7, 1, 3},
      {"rshift_ex rounds negative values down", RSHIFT_EX, 0x01, -5, 1, -3},
      {"rshift_ex rounds half away from zero", RSHIFT_EX, 0x11, 7, 1, 4},
      {"rshift_ex rounds negative halves away from zero", RSHIFT_EX, 0x11, -5, 1, -3},
      {"rshift_ex rounds to nearest", RSHIFT_EX, 0x11, -6, 2, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slice s;
    s.ve.fu_instructions[c.unit] = c.instruction;
    // Private registers are laid out by unit and then by lane, so with two lanes those of unit u
    // start at 2u. One value runs in lane 0, and lane 1's register is not needed.
    s.ve.fu_private_registers[c.unit * LANES] = c.operand;
    EXPECT_EQ(s.words({{c.value}}), Words{c.expected});
  }
}

TEST(VectorEngineFunctionalUnits, RunInOrderEachLaneWithItsOwnRegisters) {
  Slice s;
  // 0x21 on unit 2 negates the operand, so 5 subtracts and -5 adds. The factor 1 << 30 halves in
  // unit 4 because the product is doubled before its high word is taken: 158 × 2^31 / 2^32 = 79.
  // The last unit rounds halves away from zero, so 39.5 gives 40 and 44.5 gives 45.
  s.ve.fu_instructions = {0x01, 0x01, 0x21, 0x01, 0x01, 0x11};
  // Per lane: × 3, << 2, - 5 (lane 1: + 5), << 1, × 0.5, rounding >> 1.
  s.ve.fu_private_registers = {3, 3, 2, 2, 5, -5, 1, 1, 1 << 30, 1 << 30, 1, 1};
  // Lane 0: 21, 84, 79, 158, 79, 39.5; lane 1: 21, 84, 89, 178, 89, 44.5.
  EXPECT_EQ(s.words({{7, 7}}), (Words{40, 45}));
}

TEST(VectorEngineFunctionalUnits, ClipAddsTheZeroPointAndClampsToTheBounds) {
  struct Case {
    std::int8_t zero_point;
    std::int8_t min;
    std::int8_t max;
    Words values;
    Words expected;
  };
  // The zero point is added first and the bounds apply to the sum. With 5 and bounds of -8 and 8,
  // the value 3 lands exactly on 8, -20 becomes -15 and is raised to -8, -13 lands exactly on -8,
  // and 4 becomes 9 and is cut to 8.
  const Case cases[] = {
      {0, -128, 127, {300, -300, 5}, {127, -128, 5}},
      {5, -8, 8, {3, -20, -13, 4}, {8, -8, -8, 8}},
      {-1, 0, 0, {1, 7}, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.front());
    Slice s;
    s.ve.clip_mode = 1;
    s.ve.zero_point = c.zero_point;
    s.ve.clip_min = c.min;
    s.ve.clip_max = c.max;
    EXPECT_EQ(s.words({c.values}), c.expected);
  }
  // Lane 1 negates with private register 2 × 2 + 1, then the clip: 3 - 10 + 5.
  Slice s;
  // Lane 0's private register stays 0, so that lane shows the zero point alone: 0 - 0 + 5 = 5.
  s.ve.fu_instructions[ADD_SUB] = 0x21;
  s.ve.fu_private_registers[5] = 10;
  s.ve.clip_mode = 1;
  s.ve.zero_point = 5;
  s.ve.clip_min = -8;
  s.ve.clip_max = 8;
  EXPECT_EQ(s.words({{0, 3}}), (Words{5, -2}));
}

TEST(VectorEngineFunctionalUnits, BinaryUnitsReadOperandRegistersOnlyInTheOperand1Pass) {
  // The binary add reads register reuse_index × 2 + lane; the commit unit
  // is off, so the registers stay as set.
  const auto binary_add = [](std::uint8_t io_mode) {
    VectorEngine ve = engine(io_mode);
    ve.fu_instructions[ADD_SUB] = 0x03;
    ve.operand0_commit_fu = RSHIFT_EX;
    // Four chunks of two lanes walk through all eight operand registers once; a fifth step would
    // read past them.
    ve.register_reuse_count = 4;
    return ve;
  };
  {
    Slice s(binary_add(PAIRS_TO_I32));
    s.registers = {10, 20, 30, 40, 50, 60, 70, 80};
    // The operand-0 list's three chunks leave reuse_index at 3.
    EXPECT_EQ(s.words({{100, 100, 100, 100, 100, 100}, {1, 2, 3, 4, 5, 6}}), (Words{71, 82, 13, 24, 35, 46}));
    // The two lists have six chunks together, and 6 % 4 = 2. Operand 1 started at index 3, so its
    // first chunk added registers 6 and 7 (1 + 70, 2 + 80) and its second went back to registers 0
    // and 1 (3 + 10, 4 + 20).
    EXPECT_EQ(s.state.reuse_index, 2u);
    EXPECT_EQ(s.registers, (Words{10, 20, 30, 40, 50, 60, 70, 80}));
  }
  {
    // Without pairs there is no operand-1 pass: binary units are bypassed,
    // even those that would refuse binary mode.
    Slice s(binary_add(UNARY_TO_I32));
    s.ve.fu_instructions[LSHIFT_EX] = 0x03;
    s.ve.fu_instructions[RSHIFT_EX] = 0x13;
    s.registers = {10, 20, 30, 40, 50, 60, 70, 80};
    EXPECT_EQ(s.words({{1, 2, 3}}), (Words{1, 2, 3}));
  }
}

TEST(VectorEngineFunctionalUnits, CommitAfterTheirUnitInBothPassesOfPairs) {
  struct Case {
    const char* name;
    std::uint8_t io_mode;
    std::uint8_t commit_unit;
    Words output;
    Words registers;
  };
  // Unit 0 multiplies by the operand register as it was before the commit,
  // unit 2 adds 1000 and commits, unit 4 multiplies by the operand register
  // (low half), which then holds the value itself.
  const Case cases[] = {
      // Operand 0 commits 1001 and 1002 (489 and 490 in the multiplier);
      // operand 1 gives 2 × 489 + 1000 = 1978 and 3 × 490 + 1000 = 2470, squared.
      {"pairs", 5, ADD_SUB, {1978 * 1978, 2470 * 2470}, {1978, 2470, 7, 7, 7, 7, 7, 7}},
      // Operand 1: 2 × 7 + 1000, times 7.
      {"an off unit commits nothing", 5, LSHIFT, {1014 * 7, 1021 * 7}, {7, 7, 7, 7, 7, 7, 7, 7}},
      // A single list: the binary units are bypassed.
      {"without pairs nothing is committed", UNARY_TO_I32, ADD_SUB, {1001, 1002}, {7, 7, 7, 7, 7, 7, 7, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slice s(engine(c.io_mode));
    s.ve.fu_instructions[MUL] = 0x03;
    s.ve.fu_instructions[ADD_SUB] = 0x01;
    s.ve.fu_instructions[MUL_HIGH] = 0x23;
    s.ve.fu_private_registers[ADD_SUB * LANES] = 1000;
    s.ve.fu_private_registers[ADD_SUB * LANES + 1] = 1000;
    s.ve.operand0_commit_fu = c.commit_unit;
    // assign with the current size overwrites the values in place, so state still refers to them.
    s.registers.assign(s.registers.size(), 7);
    const Rows rows = c.io_mode == UNARY_TO_I32 ? Rows{{1, 2}} : Rows{{1, 2}, {2, 3}};
    EXPECT_EQ(s.words(rows), c.output);
    EXPECT_EQ(s.registers, c.registers);
  }
}

TEST(VectorEngineFunctionalUnits, StepRunsOneChunkAndAdvancesTheReuseCycle) {
  Slice s;
  s.ve.register_reuse_count = 2;
  s.ve.fu_instructions[ADD_SUB] = 0x01;
  s.ve.fu_private_registers[ADD_SUB * LANES] = 1;
  s.ve.fu_private_registers[ADD_SUB * LANES + 1] = 2;
  const npu::VeDatapath datapath = npu::VeDatapath::decode(s.ve, LANES);
  // The step takes 16-bit chunks as well as 32-bit ones. -1 + 1 = 0 shows that the value is
  // widened with its sign; without it the sum would be 65536.
  const std::int16_t values[] = {-1, 40};
  Words results(LANES);
  npu::vector_engine_fu_step(s.state, s.ve, s.data, datapath, std::span<const std::int16_t>(values), {}, false,
                             std::span<std::int32_t>(results));
  EXPECT_EQ(results, (Words{0, 42}));
  // One step counts as one chunk whatever its length. The reuse count of 2 keeps the index from
  // wrapping back to 0, which would hide the move.
  EXPECT_EQ(s.state.reuse_index, 1u);
  // A chunk is at most W values.
  const std::int32_t three[] = {1, 2, 3};
  Words more(3);
  EXPECT_EQ(fatal_message([&] {
              npu::vector_engine_fu_step(s.state, s.ve, s.data, datapath, std::span<const std::int32_t>(three), {},
                                         false, std::span<std::int32_t>(more));
            }),
            "assertion failed: chunk.size() <= datapath.lanes");
}

// ---- Output ----

TEST(VectorEngine, WritesEveryResultAsFourLittleEndianBytes) {
  Slice rows;
  EXPECT_EQ(rows.run({{1, -2}, {}, {0x12345678}}), (Bytes{1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF, 0x78, 0x56, 0x34, 0x12}));
  Slice packets;
  // The 16-bit -1 comes out as four 0xFF bytes: packet values are widened with their sign before
  // they are written. Packets of different lengths follow each other without a gap.
  EXPECT_EQ(packets.run_packets({{-1, 2}, {0x1234}}), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0x34, 0x12, 0, 0}));
  Slice empty;
  EXPECT_EQ(empty.run({}), Bytes{});
}

TEST(VectorEngine, CompactsLowBytesIntoGroupsPaddedToTheRoomOfWResults) {
  struct Case {
    const char* name;
    std::uint8_t compaction_count;
    Rows rows;
    Bytes expected;
  };
  // A group is count × 2 results, followed by 8 - count × 2 zero bytes. The padding depends on the
  // count and not on how full the group is: with count 1, the last group holds only 3 and still
  // gets six zeros, which makes 7 bytes and not 8.
  const Case cases[] = {
      {"four results per group need no padding", 4, {{1, 2, 3, 4, 5}}, {1, 2, 3, 4, 5}},
      {"one", 1, {{1, 2, 3}}, {1, 2, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0}},
      {"two", 2, {{1, 2, 3, 4, 5}}, {1, 2, 3, 4, 0, 0, 0, 0, 5, 0, 0, 0, 0}},
      {"three, low bytes only", 3, {{0x101, 0x1FF, -1}}, {1, 0xFF, 0xFF, 0, 0}},
      {"groups run across lists", 1, {{1}, {2, 3}}, {1, 2, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0}},
      {"no results, no bytes", 1, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectorEngine ve = engine(UNARY_TO_I8);
    ve.compaction_count = c.compaction_count;
    Slice s(ve);
    EXPECT_EQ(s.run(c.rows), c.expected);
  }
}

TEST(VectorEngine, RefusesACompactionCountOfZeroOrAboveFourAfterTheValues) {
  for (const std::uint8_t count : {0, 5, 255}) {
    // The count is checked even when there is nothing to pack, so an empty run is refused as well.
    for (const Rows& rows : {Rows{}, Rows{{1, 2, 3}}}) {
      SCOPED_TRACE(+count);
      VectorEngine ve = engine(UNARY_TO_I8);
      ve.compaction_count = count;
      // Three values make two chunks. With a count of 4 the index then stands at 2, while
      // engine()'s count of 1 would bring it back to 0 and hide that the values ran.
      ve.register_reuse_count = 4;
      Slice s(ve);
      EXPECT_EQ(fatal_message([&] { s.run(rows); }),
                count == 0 ? "chunk size must be non-zero"
                           : "assertion failed: compaction_count * ve_max_access_width <= 4 * ve_max_access_width");
      // The values ran before the packing was refused.
      EXPECT_EQ(s.state.reuse_index, rows.empty() ? 0u : 2u);
    }
  }
  // 32-bit output does not read the count.
  Slice words;
  words.ve.compaction_count = 0;
  EXPECT_EQ(words.words({{1}}), Words{1});
}

// ---- Pairs, reloads and counters ----

// Unit 0 multiplies by private registers reloaded with one word per set
// (set s is data word s), unit 2 adds the operand register and commits.
VectorEngine paired_engine() {
  VectorEngine ve = engine(5);
  // Two chunks of two lanes cover a list of four values, so each list starts a new reuse cycle and
  // with it a reload. Two sets then give operand 0 set 0 and operand 1 set 1, and both counters
  // are back at 0 after a pair.
  ve.register_reuse_count = 2;
  ve.register_sets = 2;
  ve.fu_register_bitmap = 1 << MUL;
  // A width of 1 loads one word and spreads it over both lanes, and a stride of 1 makes set s
  // start at data word s.
  ve.register_access_width = 1;
  ve.fu_register_stride = 1;
  ve.fu_instructions[MUL] = 0x01;
  ve.fu_instructions[ADD_SUB] = 0x03;
  ve.operand0_commit_fu = ADD_SUB;
  return ve;
}

TEST(VectorEngine, RunsTheOperand0ListOfEachPairBeforeTheOperand1List) {
  // Operand 0 reloads set 0 (× 2) and commits a × 2 into registers 0 to 3;
  // operand 1 reloads set 1 (× 3) and adds them: b × 3 + a × 2.
  Slice packets(paired_engine());
  packets.data.data[0] = 2;
  packets.data.data[1] = 3;
  EXPECT_EQ(words_of(packets.run_packets({{1, 2, 3, 4}, {10, 20, 30, 40}})), (Words{32, 64, 96, 128}));
  // The commit also runs in the operand-1 pass, so the sums have replaced the values that operand
  // 0 left: 10 × 3 + 1 × 2 = 32 stands where 2 stood. Registers 4 to 7 would need a reuse_index of
  // 2 or more.
  EXPECT_EQ(packets.registers, (Words{32, 64, 96, 128, 0, 0, 0, 0}));
  EXPECT_EQ(packets.state.set_index, 0u);
  EXPECT_EQ(packets.state.reuse_index, 0u);

  // A last list without partner is dropped: it leaves no output and moves no counter.
  for (const Rows& rows : {Rows{{1, 2, 3, 4}, {10, 20, 30, 40}, {5}}, Rows{{5, 6}}}) {
    SCOPED_TRACE(rows.size());
    Slice s(paired_engine());
    s.data.data[0] = 2;
    s.data.data[1] = 3;
    EXPECT_EQ(s.words(rows), rows.size() == 1 ? Words{} : (Words{32, 64, 96, 128}));
    // Running the list without a partner would have reloaded set 0 and left both counters at 1.
    EXPECT_EQ(s.state.set_index, 0u);
    EXPECT_EQ(s.state.reuse_index, 0u);
  }
}

TEST(VectorEngine, ReloadsPrivateRegistersAtTheStartOfEachReuseCycleAcrossCalls) {
  struct Case {
    const char* name;
    std::function<void(VectorEngine&)> setup;
    std::array<Words, 2> outputs;  // of two calls on the row {1, 1, 1, 1}
    // set_index names the set that the next reload will take, because it moves on with each
    // reload. Four reloads over three sets end at 4 % 3 = 1.
    std::uint64_t set_index;
    std::uint64_t reuse_index;
  };
  // Unit 0 multiplies by its private registers; set s of two words is data
  // words 2s and 2s + 1, holding 10s + 10 and 10s + 11.
  const Case cases[] = {
      {"a reload before every chunk", [](VectorEngine&) {}, {{{10, 11, 20, 21}, {30, 31, 10, 11}}}, 1, 0},
      {"one reload per reuse cycle",
       [](VectorEngine& ve) { ve.register_reuse_count = 2; },
       {{{10, 11, 10, 11}, {20, 21, 20, 21}}},
       2,
       0},
      {"a reuse cycle runs on into the next call",
       [](VectorEngine& ve) { ve.register_reuse_count = 3; },
       {{{10, 11, 10, 11}, {10, 11, 20, 21}}},
       2,
       1},
      {"one word is broadcast to both lanes",
       [](VectorEngine& ve) {
         ve.register_access_width = 1;
         // A stride of 2 with a width of 1 skips every second data word: the sets read words 0, 2
         // and 4, which hold 10, 20 and 30.
         ve.fu_register_stride = 2;
       },
       {{{10, 10, 20, 20}, {30, 30, 10, 10}}},
       1,
       0},
      {"no width loads nothing",
       [](VectorEngine& ve) { ve.register_access_width = 0; },
       {{{5, 6, 5, 6}, {5, 6, 5, 6}}},
       1,
       0},
      {"no bitmap, no reload; reuse still cycles",
       [](VectorEngine& ve) {
         ve.fu_register_bitmap = 0;
         ve.register_reuse_count = 3;
       },
       {{{5, 6, 5, 6}, {5, 6, 5, 6}}},
       0,
       1},
      {"only selected units reload",
       [](VectorEngine& ve) { ve.fu_register_bitmap = 1 << ADD_SUB; },
       {{{5, 6, 5, 6}, {5, 6, 5, 6}}},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectorEngine ve = engine();
    ve.register_sets = 3;
    ve.fu_register_bitmap = 1 << MUL;
    ve.register_access_width = 2;
    ve.fu_register_stride = 2;
    ve.fu_instructions[MUL] = 0x01;
    // 5 and 6 are not among the data words, so their appearance in the output means that no reload
    // has reached unit 0's registers.
    ve.fu_private_registers[0] = 5;
    ve.fu_private_registers[1] = 6;
    // Runs after the common settings, so a case states only where it differs from them.
    c.setup(ve);
    Slice s(ve);
    s.data.data = {};
    for (std::size_t k = 0; k < 6; ++k) s.data.data[k] = static_cast<std::int32_t>(10 * (k / 2) + 10 + k % 2);
    EXPECT_EQ(s.words({{1, 1, 1, 1}}), c.outputs[0]);
    // The same Slice as in the call before: the registers, set_index and reuse_index carry on from
    // where that call stopped.
    EXPECT_EQ(s.words({{1, 1, 1, 1}}), c.outputs[1]);
    EXPECT_EQ(s.state.set_index, c.set_index);
    EXPECT_EQ(s.state.reuse_index, c.reuse_index);
  }
}

VectorEngine overlapping_reload() {
  // Three words per unit: unit 0's third runs into unit 1's first register,
  // which unit 1's own load then overwrites.
  VectorEngine ve = engine();
  ve.fu_register_bitmap = (1 << MUL) | (1 << LSHIFT_EX);
  ve.register_access_width = 3;
  ve.fu_register_bases[LSHIFT_EX] = 10;
  // The last private register lies outside both loads, and its 77 shows that they leave the rest
  // alone.
  ve.fu_private_registers[11] = 77;
  return ve;
}

TEST(VectorEngine, WritesReloadedPrivateRegistersIntoTheBlockInPlace) {
  Slice s(overlapping_reload());
  s.data.data[0] = 1;
  s.data.data[1] = 2;
  s.data.data[2] = 3;
  s.data.data[10] = 4;
  s.data.data[11] = 5;
  s.data.data[12] = 6;
  s.run({{0}});
  // Unit 0 writes 1 2 3 into registers 0 to 2, then unit 1 writes 4 5 6 from register 2 on. The 3
  // is lost, and the 6 lands in register 4, which belongs to unit 2. This result depends on the
  // units being loaded in rising order.
  EXPECT_EQ(s.ve.fu_private_registers, (std::array<std::int32_t, 12>{1, 2, 4, 5, 6, 0, 0, 0, 0, 0, 0, 77}));
}

TEST(VectorEngine, TracesThePrivateRegistersAfterEachReload) {
  const npu::testing::ChildResult child = npu::testing::run_traced([] {
    Slice s(overlapping_reload());
    s.data.data[10] = -4;
    // Three values are two chunks, and a reuse count of 1 reloads before each, hence the two trace
    // lines expected below.
    s.run({{0, 0, 0}});
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(npu::testing::count_lines(child.output,
                                      "TRACE npu_sim::tensor_unit::vector_engine: [fu_private_registers] "
                                      "[0, 0, -4, 0, 0, 0, 0, 0, 0, 0, 0, 77]"),
            2)
      << child.output;
}

// ---- Failures ----

struct FailureCase {
  const char* name;
  std::function<void(Slice&)> setup;
  Rows rows;
  std::string message;
};

// Each case gets a new Slice, since a run that stops halfway leaves changed counters and registers
// behind. Only the first line of the failure text is compared.
void expect_failures(std::span<const FailureCase> cases) {
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    Slice s;
    c.setup(s);
    EXPECT_EQ(first_line(fatal_message([&] { s.run(c.rows); })), c.message);
  }
}

// A std::string and not a plain literal, so that the cases can append the length and index with +.
const std::string OUT_OF_BOUNDS = "index out of bounds: the len is ";

TEST(VectorEngine, FailsFatallyOnEveryBrokenRule) {
  // The returned lambda captures by copy because it is called after u, instruction and operand
  // have gone out of scope. Only lane 0's private register is set, so lists that depend on the
  // operand hold one value.
  const auto unit = [](std::size_t u, std::uint8_t instruction, std::int32_t operand = 0) {
    return [=](Slice& s) {
      s.ve.fu_instructions[u] = instruction;
      s.ve.fu_private_registers[u * LANES] = operand;
    };
  };
  // Sets paired mode, because a binary unit is looked at only when there is an operand-1 pass;
  // each case below therefore supplies two lists.
  const auto paired = [](std::size_t u, std::uint8_t instruction) {
    return [=](Slice& s) {
      s.ve.io_mode = PAIRS_TO_I32;
      s.ve.fu_instructions[u] = instruction;
    };
  };
  // The two kinds of rshift_ex refuse an exponent in different ways: the plain one as an
  // overflowing shift, the rounding one with its own message. The latter prints -1 as
  // 18446744073709551615, which is 2^64 - 1, the same value read as an unsigned 64-bit number.
  const FailureCase cases[] = {
      {"io_mode above 7", [](Slice& s) { s.ve.io_mode = 8; }, {}, "invalid ve inout mode:8"},
      {"an instruction outside the eight", unit(LSHIFT, 0x05), {{1}}, "not implemented"},
      {"an instruction outside the eight, bypassed or not", paired(MUL_HIGH, 0x07), {{1}, {1}}, "not implemented"},
      {"mul refuses an option it does not have", unit(MUL, 0x21), {{1}}, "invalid value: 0b00100001"},
      {"mul refuses a binary option", paired(MUL, 0x13), {{1}, {1}}, "invalid value: 0b00010011"},
      {"lshift_ex refuses bit 5", unit(LSHIFT_EX, 0x21), {{1}}, "invalid value: 0b00100001"},
      {"mul_high refuses both options", unit(MUL_HIGH, 0x31), {{1}}, "invalid value: 0b00110001"},
      {"rshift_ex refuses bit 5", unit(RSHIFT_EX, 0x31), {{1}}, "invalid value: 0b00110001"},
      {"lshift_ex is unary", paired(LSHIFT_EX, 0x03), {{1}, {1}}, "LshiftEx should not be binary mode"},
      {"lshift is unary", paired(LSHIFT, 0x13), {{1}, {1}}, "Lshift should not be binary mode"},
      {"rshift_ex is unary", paired(RSHIFT_EX, 0x23), {{1}, {1}}, "RshiftEx should not be binary mode"},
      {"lshift_ex by 32", unit(LSHIFT_EX, 0x11, 32), {{1}}, "called `Option::unwrap()` on a `None` value"},
      {"lshift_ex by a negative amount",
       unit(LSHIFT_EX, 0x01, -1),
       {{1}},
       "called `Option::unwrap()` on a `None` value"},
      {"rshift_ex by 32", unit(RSHIFT_EX, 0x01, 32), {{1}}, "attempt to shift right with overflow"},
      {"rounding rshift_ex by 32", unit(RSHIFT_EX, 0x11, 32), {{1}}, "exponent(32) should be less than bit_len(32)"},
      {"rounding rshift_ex by -1",
       unit(RSHIFT_EX, 0x11, -1),
       {{1}},
       "exponent(18446744073709551615) should be less than bit_len(32)"},
      {"an overflowing sum", unit(ADD_SUB, 0x01, 1), {{INT_MAX32}}, "attempt to add with overflow"},
      {"negating the minimum", unit(ADD_SUB, 0x11), {{INT_MIN32}}, "attempt to negate with overflow"},
      {"clip_mode above 1", [](Slice& s) { s.ve.clip_mode = 2; }, {{1}}, "invalid value: 0b00000010"},
      {"clip_min above clip_max",
       [](Slice& s) {
         s.ve.clip_mode = 1;
         s.ve.clip_min = 1;
       },
       {{1}},
       "assertion failed: min <= max"},
      {"an overflowing clip sum",
       [](Slice& s) {
         s.ve.clip_mode = 1;
         s.ve.zero_point = 1;
       },
       {{INT_MAX32}},
       "attempt to add with overflow"},
      {"operand0_commit_fu above 5",
       [](Slice& s) {
         s.ve.io_mode = 5;
         s.ve.fu_instructions[RSHIFT_EX] = 0x01;
         s.ve.operand0_commit_fu = 6;
       },
       {{1}, {1}},
       "called `Option::unwrap()` on a `None` value"},
      {"a reload with no register sets",
       [](Slice& s) {
         s.ve.fu_register_bitmap = 1;
         s.ve.register_sets = 0;
       },
       {{1}},
       "attempt to calculate the remainder with a divisor of zero"},
      {"no reuse count",
       [](Slice& s) { s.ve.register_reuse_count = 0; },
       {{1}},
       "attempt to calculate the remainder with a divisor of zero"},
      {"a reload beyond the 128 data words",
       [](Slice& s) {
         s.ve.fu_register_bitmap = 1 << RSHIFT_EX;
         s.ve.register_access_width = 1;
         s.ve.fu_register_bases[RSHIFT_EX] = 120;
         s.ve.fu_register_stride = 4;
         // Set 2 starts at 120 + 2 × 4 = 128, one past the last data word. Three register sets are
         // needed for set_index 2 to be a valid set.
         s.state.set_index = 2;
         s.ve.register_sets = 3;
       },
       {{1}},
       OUT_OF_BOUNDS + "128 but the index is 128"},
      {"a reload beyond the twelve private registers",
       [](Slice& s) {
         s.ve.fu_register_bitmap = 1 << RSHIFT_EX;
         // Unit 5 owns the last two private registers, 10 and 11, so a third word would go to 12.
         s.ve.register_access_width = 3;
       },
       {{1}},
       OUT_OF_BOUNDS + "12 but the index is 12"},
      {"a binary read beyond the operand registers",
       [](Slice& s) {
         s.ve.io_mode = PAIRS_TO_I32;
         s.ve.fu_instructions[ADD_SUB] = 0x03;
         s.ve.register_reuse_count = 5;
         s.state.reuse_index = 3;
       },
       // The operand-0 chunk leaves reuse_index at 4: register 4 × 2.
       {{1}, {1}},
       OUT_OF_BOUNDS + "8 but the index is 8"},
      {"a commit beyond the operand registers",
       [](Slice& s) {
         s.ve.io_mode = 5;
         s.ve.fu_instructions[MUL] = 0x01;
         s.ve.register_reuse_count = 5;
         // Starting at 4, the very first operand-0 chunk would commit into register 4 × 2 = 8,
         // before any operand-1 value is read. The reuse count of 5 is what lets the index stand
         // at 4.
         s.state.reuse_index = 4;
       },
       {{1, 1}, {1}},
       OUT_OF_BOUNDS + "8 but the index is 8"},
  };
  expect_failures(cases);
}

// ---- Made-up values ----

TEST(VectorEngineMadeUpValues, WrapWhereTheSameDataValueIsFatal) {
  // Each case runs the same setup and value twice: marked as made up it must give made_up_result,
  // and as data it must stop with data_message.
  struct Case {
    const char* name;
    std::function<void(Slice&)> setup;
    std::int32_t value;
    std::int32_t made_up_result;
    std::string data_message;
  };
  const auto unit = [](std::size_t u, std::uint8_t instruction, std::int32_t operand) {
    return [=](Slice& s) {
      s.ve.fu_instructions[u] = instruction;
      s.ve.fu_private_registers[u * LANES] = operand;
    };
  };
  // Amounts are reduced modulo 32: 33 shifts by 1, so 3 becomes 6 and 7 becomes 3.5, rounded to 4;
  // -1 shifts by 31, which leaves only the sign of -8, hence -1. The clip sum INT_MAX32 + 2 wraps
  // to INT_MIN32 + 1 and is raised to -128; without the wrap it would have been cut to 127.
  const Case cases[] = {
      {"a sum wraps", unit(ADD_SUB, 0x01, 1), INT_MAX32, INT_MIN32, "attempt to add with overflow"},
      {"negating the minimum wraps", unit(ADD_SUB, 0x11, 0), INT_MIN32, INT_MIN32, "attempt to negate with overflow"},
      {"lshift_ex takes the amount modulo 32", unit(LSHIFT_EX, 0x01, 33), 3, 6,
       "called `Option::unwrap()` on a `None` value"},
      {"rshift_ex takes the exponent modulo 32", unit(RSHIFT_EX, 0x11, 33), 7, 4,
       "exponent(33) should be less than bit_len(32)"},
      {"rshift_ex takes a negative exponent modulo 32", unit(RSHIFT_EX, 0x01, -1), -8, -1,
       "attempt to shift right with overflow"},
      {"the clip sum wraps",
       [](Slice& s) {
         s.ve.clip_mode = 1;
         s.ve.zero_point = 2;
         s.ve.clip_min = -128;
         s.ve.clip_max = 127;
       },
       INT_MAX32, -128, "attempt to add with overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slice made_up;
    c.setup(made_up);
    EXPECT_EQ(made_up.words({{c.value}}, {{1}}), Words{c.made_up_result});
    // A second Slice, as the first run has already moved the state of the other one.
    Slice data;
    c.setup(data);
    EXPECT_EQ(first_line(fatal_message([&] { data.run({{c.value}}); })), c.data_message);
  }
  // The fetch unit's packets are data.
  Slice packets;
  unit(ADD_SUB, 0x01, INT_MAX32)(packets);
  EXPECT_EQ(fatal_message([&] { packets.run_packets({{1}}); }), "attempt to add with overflow");
}

TEST(VectorEngineMadeUpValues, KeepTheirMarkInTheOperandRegisters) {
  // Unit 2 adds the operand register and commits: operand 0 leaves its value
  // there with its mark, which makes the sum of operand 1 made up.
  const auto pair = [](const Marks& made_up) {
    Slice s(engine(PAIRS_TO_I32));
    s.ve.fu_instructions[ADD_SUB] = 0x03;
    s.ve.operand0_commit_fu = ADD_SUB;
    // In lane 0 the operand-1 pass computes INT_MAX32 + 1, which overflows and needs a mark on
    // either side to wrap. Lane 1 computes 2 + 5 = 7 without overflow in every case.
    const Rows rows{{INT_MAX32, 5}, {1, 2}};
    // The EXPECT sits inside the callable, so a wrong sum fails the test by itself, while message
    // tells only whether the run was stopped.
    const std::string message = fatal_message([&] { EXPECT_EQ(s.words(rows, made_up), (Words{INT_MIN32, 7})); });
    return std::pair{message, std::vector<std::uint8_t>(s.marks.begin(), s.marks.begin() + 2)};
  };
  // A made-up sum is committed as made up; the data value beside it stays data.
  EXPECT_EQ(pair({{1, 0}, {0, 0}}), std::pair(std::string("<no fatal error>"), std::vector<std::uint8_t>{1, 0}));
  // Here the mark comes with the operand-1 value and the register holds data. The sum is still
  // made up, and so is what it commits.
  EXPECT_EQ(pair({{0, 0}, {1, 0}}), std::pair(std::string("<no fatal error>"), std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(pair({{0, 0}, {0, 0}}).first, "attempt to add with overflow");
}

// ---- Configurations of 8 lanes: 8 operand registers and 12 private registers ----

TEST(VectorEngineOnVeltrina, LanesBeyondTheFixedRegisterCountsAreFatal) {
  // With eight lanes, unit u reads private registers 8u + lane, while there are still only twelve
  // of them. The cases below rest on that sum and on the eight operand registers, so both widths
  // are asserted first.
  ASSERT_EQ(npu::global_config().ve_max_access_width, 8u);
  ASSERT_EQ(npu::global_config().sram_access_width, 8u);
  constexpr std::uint8_t NONE = 0;
  struct Case {
    const char* name;
    std::function<void(Slice&)> setup;
    Rows rows;
    std::optional<std::string> message;  // nothing: it runs
  };
  const auto unary = [](std::size_t u) { return [=](Slice& s) { s.ve.fu_instructions[u] = 0x01; }; };
  const auto reload = [](std::uint8_t bitmap, std::uint8_t width) {
    return [=](Slice& s) {
      s.ve.fu_register_bitmap = bitmap;
      s.ve.register_access_width = width;
    };
  };
  const Words eight(8, 1);
  // Unit 1 has registers 8 to 11 for lanes 0 to 3, and lane 4 asks for 12. Units 2 and 5 would
  // start at 16 and 40 and fail in lane 0. A broadcast reload writes all eight lanes whatever the
  // length of the list, so for unit 1 it fails at 12 even with a single value.
  const Case cases[] = {
      {"unit 0 reads registers 0 to 7", unary(MUL), {eight}, std::nullopt},
      {"unit 1 reads registers 8 to 11 in lanes 0 to 3", unary(LSHIFT_EX), {{1, 1, 1, 1}}, std::nullopt},
      {"unit 1 in lane 4", unary(LSHIFT_EX), {{1, 1, 1, 1, 1}}, OUT_OF_BOUNDS + "12 but the index is 12"},
      {"unit 2 in lane 0", unary(ADD_SUB), {{1}}, OUT_OF_BOUNDS + "12 but the index is 16"},
      {"unit 5 in lane 0", unary(RSHIFT_EX), {{1}}, OUT_OF_BOUNDS + "12 but the index is 40"},
      {"a broadcast reload of unit 0", reload(1 << MUL, 1), {{1}}, std::nullopt},
      {"a reload of 4 words into unit 1", reload(1 << LSHIFT_EX, 4), {{1}}, std::nullopt},
      {"a reload of 5 words into unit 1", reload(1 << LSHIFT_EX, 5), {{1}}, OUT_OF_BOUNDS + "12 but the index is 12"},
      {"a broadcast reload of unit 1", reload(1 << LSHIFT_EX, 1), {{1}}, OUT_OF_BOUNDS + "12 but the index is 12"},
      {"a reload of unit 2", reload(1 << ADD_SUB, 2), {{1}}, OUT_OF_BOUNDS + "12 but the index is 16"},
      {"a reload of unit 3 with no width", reload(1 << LSHIFT, NONE), {{1}}, std::nullopt},
      {"binary reads at reuse_index 0",
       [](Slice& s) {
         s.ve.io_mode = PAIRS_TO_I32;
         s.ve.fu_instructions[ADD_SUB] = 0x03;
       },
       {eight, eight},
       std::nullopt},
      {"binary reads at reuse_index 1",
       [](Slice& s) {
         s.ve.io_mode = PAIRS_TO_I32;
         s.ve.fu_instructions[ADD_SUB] = 0x03;
         // With a count of 2 the operand-0 chunk leaves reuse_index at 1, and the operand-1 chunk
         // then reads from register 1 × 8 = 8. With the count of 1 in the case above, the index is
         // back at 0.
         s.ve.register_reuse_count = 2;
       },
       {eight, eight},
       OUT_OF_BOUNDS + "8 but the index is 8"},
      {"commits at reuse_index 1",
       [](Slice& s) {
         s.ve.io_mode = 5;
         s.ve.fu_instructions[MUL] = 0x01;
         // Nine values are two chunks: the first commits into registers 0 to 7 at index 0, and the
         // second would start at 8.
         s.ve.register_reuse_count = 2;
       },
       {{1, 1, 1, 1, 1, 1, 1, 1, 1}, {1}},
       OUT_OF_BOUNDS + "8 but the index is 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Slice s;
    c.setup(s);
    const std::string message = first_line(fatal_message([&] { s.run(c.rows); }));
    EXPECT_EQ(message, c.message.value_or("<no fatal error>"));
  }
}

}  // namespace

namespace {

// The words of a run without pairs as the datapath defines them: each list
// cut into chunks of W, each chunk through vector_engine_fu_step value by
// value; and the message of the failure that stops it, if any.
std::pair<Words, std::string> by_definition(VeState& state, VectorEngine& ve, const VectorEngineData& data,
                                            const Rows& lists) {
  // Decoded for two lanes and cut into chunks of two below, so the reference holds for the default
  // configuration only.
  const npu::VeDatapath datapath = npu::VeDatapath::decode(ve, LANES);
  Words out;
  const std::string message = fatal_message([&] {
    for (const Words& list : lists) {
      for (std::size_t begin = 0; begin < list.size(); begin += LANES) {
        const std::span<const std::int32_t> chunk =
            std::span<const std::int32_t>(list).subspan(begin, std::min(LANES, list.size() - begin));
        npu::vector_engine_fu_step(state, ve, data, datapath, chunk, {}, false,
                                   [&](std::int32_t result) { out.push_back(result); });
      }
    }
  });
  // After a failure, out still holds the results produced before it; the message tells the caller
  // whether they are complete.
  return {out, message};
}

TEST(VectorEngine, MatchesTheValueByValueDatapathOnRandomRuns) {
  // Random unary units (some refusing their byte), private registers with
  // shift amounts in and out of range, a clip, values near the ends of the
  // range so that adder and clip sums of data overflow in some runs, and
  // lists of every length: rows, packets, and one list cut into packets.
  const std::uint8_t bytes[] = {0x00, 0x00, 0x01, 0x11, 0x21, 0x31};
  // mt19937 yields the same numbers on every platform, and below() uses a plain remainder instead
  // of a library distribution, so a seed named in a failure brings back the same run anywhere.
  for (std::uint32_t seed = 1; seed <= 48; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto below = [&](std::uint32_t bound) { return static_cast<std::uint32_t>(random() % bound); };
    VectorEngine block = engine();
    block.register_reuse_count = static_cast<std::uint16_t>(1 + below(3));
    for (std::size_t u = 0; u < block.fu_instructions.size(); ++u) {
      std::uint8_t instruction = bytes[below(6)];
      // Bit 5 only where the unit takes it, but for a rare refusal.
      const bool takes_bit5 = u == ADD_SUB || u == LSHIFT || (u == MUL_HIGH && instruction == 0x21);
      // 0x11 is a byte that every unit accepts. One time in twelve the refused byte is kept, so
      // that some runs compare the refusal itself without most runs ending there.
      if (instruction >= 0x21 && !takes_bit5 && below(12) != 0) instruction = 0x11;
      block.fu_instructions[u] = instruction;
    }
    for (std::int32_t& value : block.fu_private_registers) {
      // Mostly 0 to 31, valid as a shift amount in any unit. One time in eight the range is -4 to
      // 35, which includes amounts that the extended shifts refuse.
      value = below(8) == 0 ? static_cast<std::int32_t>(below(40)) - 4 : static_cast<std::int32_t>(below(32));
    }
    block.clip_mode = static_cast<std::uint8_t>(below(2));
    // Crossed bounds are refused when the clip is on. In the other runs the lower bound lies
    // between -128 and 0 and the upper between 0 and 127, so they are in order.
    const bool crossed = below(10) == 0;
    block.clip_min = static_cast<std::int8_t>(crossed ? 50 : -static_cast<std::int32_t>(below(129)));
    block.clip_max = static_cast<std::int8_t>(crossed ? -50 : static_cast<std::int32_t>(below(128)));
    block.zero_point = static_cast<std::int8_t>(static_cast<std::int32_t>(below(256)) - 128);
    // Two thirds of the runs keep all values within 16 bits. In the others about one value in
    // fifty lies within 2 of either end of the 32-bit range, where sums can overflow.
    const bool wide = below(3) == 0;
    Rows lists(1 + below(12));
    for (Words& list : lists) {
      // A third of the lists have 0 to 8 values, odd lengths and empty lists included. The rest
      // have an even length of up to 118, so they are cut into whole chunks only.
      list.resize(below(3) == 0 ? below(9) : 2 * below(60));
      for (std::int32_t& value : list) {
        const auto near_end = static_cast<std::int32_t>(below(3));
        value = !wide || below(50) != 0 ? static_cast<std::int32_t>(below(65536)) - 32768
                : below(2) == 0         ? INT_MIN32 + near_end
                                        : INT_MAX32 - near_end;
      }
    }
    Packets as_packets;
    Rows widened;
    for (const Words& list : lists) {
      const std::vector<std::int16_t>& packet = as_packets.emplace_back(list.begin(), list.end());
      // Packets hold 16 bits, so a wide value loses its upper half on the way in. The reference
      // for the packet forms must therefore run on these widened copies and not on the original
      // lists.
      widened.emplace_back(packet.begin(), packet.end());
    }
    // The same values as one list cut into packets of one length, whole
    // chunks or not.
    const std::size_t packet_length = 1 + below(2 * LANES + 3);
    std::vector<std::int16_t> flat;
    for (const std::vector<std::int16_t>& packet : as_packets) flat.insert(flat.end(), packet.begin(), packet.end());
    Rows cut;
    for (std::size_t begin = 0; begin < flat.size(); begin += packet_length) {
      const auto first = flat.begin() + static_cast<std::ptrdiff_t>(begin);
      cut.emplace_back(first, first + static_cast<std::ptrdiff_t>(std::min(packet_length, flat.size() - begin)));
    }
    enum class Form : std::uint8_t { Rows, Packets, CutList };
    for (const Form form : {Form::Rows, Form::Packets, Form::CutList}) {
      SCOPED_TRACE(form == Form::Rows ? "rows" : form == Form::Packets ? "packets" : "a cut list");
      Slice reference(block);
      // Starts in the middle of a reuse cycle, so that a run which assumed an index of 0 would end
      // at a different one.
      reference.state.reuse_index = 1;
      const Rows& reference_lists = form == Form::Rows ? lists : form == Form::Packets ? widened : cut;
      // The reference has a Slice of its own because stepping writes to the state and may write to
      // the block.
      const auto [expected, failure] = by_definition(reference.state, reference.ve, reference.data, reference_lists);
      Slice s(block);
      s.state.reuse_index = 1;
      Words words;
      const std::string message = fatal_message([&] {
        words = words_of(form == Form::Rows      ? s.run(lists)
                         : form == Form::Packets ? s.run_packets(as_packets)
                                                 : s.run_cut(flat, packet_length));
      });
      // Both sides must stop with the same message or not at all. This comes first because a
      // stopped run never assigns words, so there would be nothing to compare with expected.
      ASSERT_EQ(message, failure);
      if (!failure.empty() && failure != "<no fatal error>") continue;
      ASSERT_EQ(words, expected);
      ASSERT_EQ(s.state.reuse_index, reference.state.reuse_index);
    }
  }
}

}  // namespace
