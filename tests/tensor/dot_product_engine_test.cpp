// The dot-product engine of one slice: how packets become inputs and the
// window, what each operation does to the accumulator rows, when rows pop
// and how they leave, the checks of its settings, and the rule that values
// the engine makes up for idle lanes never make a check fail. Under the
// default geometry: 32 lanes, 16 accumulator rows of 4 MAC rows, flits of 16
// values, words of 8 bytes, two table ports.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/fatal_message.hpp"
#include "tensor/dot_product_engine/dpe_state.hpp"
#include "tensor/fetch_unit/fetch_unit.hpp"
#include "tensor/output_stage/output_rows.hpp"
#include "tensor/tensor_unit.hpp"

namespace npu {
namespace {

using testing::fatal_message;
using Values = std::vector<std::int16_t>;
using Row = std::vector<std::int32_t>;

constexpr std::size_t LANES = 32;

// A block that takes one new input of two flits per step, `steps` steps in
// dimension 0, every step on accumulator row 0 with the same 32 weights.
DotProductEngine dense(std::uint16_t steps, std::uint16_t acc_limit, std::uint8_t operation = 0) {
  DotProductEngine block;
  block.reg_read_size = 5;  // 32 weights a step
  block.acc_limit = acc_limit;
  block.operation = operation;
  block.mac_rows = 1;
  block.flits_per_input = 2;
  block.iter_seq_limits = {steps, 1, 1, 1, 1, 1, 1, 1};
  return block;
}

// One slice's engine with its SFR image, fed from packets of one flit each.
class Engine : public ::testing::Test {
 protected:
  Engine() { EXPECT_EQ(global_config().mac_width, LANES); }

  DpeState& state() { return unit_.dpe_states()[0]; }
  void set_weights(std::size_t first, const Values& weights) {
    std::ranges::copy(weights, state().register_file().begin() + static_cast<std::ptrdiff_t>(first));
  }

  // Runs the engine over `inputs` (cut into packets of one flit) and
  // returns its output rows.
  OutputRows run(const DotProductEngine& block, const std::vector<Values>& inputs) {
    Values all;
    for (const Values& input : inputs) all.insert(all.end(), input.begin(), input.end());
    lists_ = {PacketList::from_values(all, global_config().fetch_network_width)};
    sources_ = {0};
    FetchStream stream(lists_, sources_);
    map_.dot_product_engine = block;
    OutputRows rows;
    state().execute(stream, map_, rows);
    return rows;
  }

  static Row row_of(const OutputRows& rows, std::size_t k) { return Row(rows.row(k).begin(), rows.row(k).end()); }
  // The lanes of row k that data fed, and the mark of each.
  static std::vector<std::uint8_t> marks_of(const OutputRows& rows, std::size_t k) {
    std::vector<std::uint8_t> marks;
    for (std::size_t j = 0; j < rows.row(k).size(); ++j) marks.push_back(rows.made_up(k, j));
    return marks;
  }

  TensorUnit unit_;
  RegisterMap map_ = RegisterMap::clear();
  std::vector<PacketList> lists_;
  std::vector<std::uint32_t> sources_;
};

// k + first, over `size` lanes.
Values ramp(std::size_t size, std::int16_t first, std::int16_t step = 1) {
  Values values(size);
  for (std::size_t k = 0; k < size; ++k)
    values[k] = static_cast<std::int16_t>(first + step * static_cast<std::int16_t>(k));
  return values;
}

TEST_F(Engine, AccumulatesProductsUntilTheRowPopsAndThenStartsItAgain) {
  set_weights(0, ramp(LANES, -3));
  DotProductEngine block = dense(2, 2);
  block.acc_init_value = 100;
  // The row starts from what it holds: 7 in every lane.
  std::ranges::fill(state().acc(0), 7);
  const OutputRows rows = run(block, {ramp(LANES, 1), ramp(LANES, 5, 2)});
  ASSERT_EQ(rows.size(), 1U);
  Row expected(LANES);
  for (std::size_t j = 0; j < LANES; ++j) {
    const std::int32_t w = static_cast<std::int32_t>(j) - 3;
    expected[j] = 7 + w * static_cast<std::int32_t>(1 + j) + w * static_cast<std::int32_t>(5 + 2 * j);
  }
  EXPECT_EQ(row_of(rows, 0), expected);
  EXPECT_EQ(marks_of(rows, 0), std::vector<std::uint8_t>(LANES, 0));
  EXPECT_EQ(state().acc(0)[5], 100);
  EXPECT_EQ(state().counter(0), 0);
}

TEST_F(Engine, OperationsOverFullWindows) {
  struct Case {
    const char* name;
    std::uint8_t operation;
    std::uint16_t acc_limit;
    std::uint8_t depth;
    std::vector<Values> inputs;
    Row expected;
  };
  const Values ones(LANES, 1);
  Row sums_of_4(8);
  for (std::size_t k = 0; k < 8; ++k) sums_of_4[k] = static_cast<std::int32_t>(4 * (4 * k) + 6) * 2 + 5 * 4;
  Row max_row(LANES);
  for (std::size_t j = 0; j < LANES; ++j) max_row[j] = std::max<std::int32_t>(2 * static_cast<std::int32_t>(j), -6);
  Row packed(LANES, 0x01020304);
  const Case cases[] = {
      // Initial value 5 per lane, then w = 2 times x = 4j + lane offset, summed over 4 lanes.
      // Two inputs: a single feed with acc_limit 1 is refused on this generation.
      {"accumulate with a local tree of depth 2", 1, 1, 2, {ramp(LANES, 0), ramp(LANES, 0)}, sums_of_4},
      {"maximum keeps the larger product per lane", 3, 2, 0, {ramp(LANES, 0), Values(LANES, -3)}, max_row},
      {"byte packing shifts one byte per feed",
       5,
       4,
       0,
       {Values(LANES, 1), Values(LANES, 2), Values(LANES, 3), Values(LANES, 4)},
       packed},
  };
  for (const Case& c : cases) {
    TensorUnit unit;
    std::ranges::copy(Values(LANES, c.operation == 5 ? 1 : 2), unit.dpe_states()[0].register_file().begin());
    DotProductEngine block = dense(static_cast<std::uint16_t>(c.inputs.size()), c.acc_limit, c.operation);
    block.acc_init_value = c.operation == 1 ? 5 : 0;
    block.local_adder_tree_depth = c.depth;
    Values all;
    for (const Values& input : c.inputs) all.insert(all.end(), input.begin(), input.end());
    std::vector<PacketList> lists{PacketList::from_values(all, 16)};
    const std::vector<std::uint32_t> sources{0};
    FetchStream stream(lists, sources);
    RegisterMap map = RegisterMap::clear();
    map.dot_product_engine = block;
    OutputRows rows;
    unit.dpe_states()[0].execute(stream, map, rows);
    ASSERT_EQ(rows.size(), c.acc_limit == 1 ? c.inputs.size() : 1) << c.name;
    EXPECT_EQ(row_of(rows, 0), c.expected) << c.name;
  }
}

TEST_F(Engine, RowsThatHaveNotPoppedCarryOverToTheNextInstruction) {
  set_weights(0, Values(LANES, 1));
  DotProductEngine block = dense(2, 3);
  EXPECT_TRUE(run(block, {Values(LANES, 1), Values(LANES, 2)}).empty());
  EXPECT_EQ(state().counter(0), 2);
  EXPECT_EQ(state().acc(0)[0], 3);
  block.iter_seq_limits[0] = 1;
  const OutputRows rows = run(block, {Values(LANES, 4)});
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(row_of(rows, 0), Row(LANES, 7));
}

TEST_F(Engine, LooksUpTheLowBytesOfTheWindowInTheTableTheAccumulatorsHold) {
  // Two ports of 16 lanes each; entry v is lane v mod 16 of row v / 16.
  for (std::size_t v = 0; v < 256; ++v) state().acc(v / 16)[v % 16] = static_cast<std::int32_t>(1000 + v);
  DotProductEngine block = dense(1, 1, 4);
  Values input(LANES, 0);
  input[0] = 0x1FF;  // only the low byte, 0xFF, counts
  input[1] = 0x23;
  Row expected(LANES, 0);
  expected[0xFF % 16] = 1000 + 0xFF;       // port 0: lanes 0..15
  expected[16 + 0x23 % 16] = 1000 + 0x23;  // port 1: lanes 16..31
  block.acc_limit = 1;
  // A single step with acc_limit 1 is refused on this generation, so take two inputs.
  block.iter_seq_limits[0] = 2;
  const OutputRows rows = run(block, {input, input});
  ASSERT_EQ(rows.size(), 2U);
  EXPECT_EQ(row_of(rows, 0), expected);
  EXPECT_EQ(state().counter(0), 0);
  EXPECT_EQ(state().acc(15)[15], 1255);
}

// What a step's window holds, seen through weights of 1 and one row per step.
TEST_F(Engine, WindowsFollowTheShiftRules) {
  struct Case {
    const char* name;
    std::uint8_t initial_shift, shift_stride, pop_dim, last_dim_pad;
    std::uint16_t steps;
    std::vector<Values> expected_windows;  // the data lanes of each step's row, from lane 0
  };
  const Values input = ramp(LANES, 1);
  const auto from = [&](std::size_t first) {
    return Values(input.begin() + static_cast<std::ptrdiff_t>(first), input.end());
  };
  const auto zeros_then = [&](std::size_t zeros) {
    Values window(zeros, 0);
    window.insert(window.end(), input.begin(), input.end());
    window.resize(LANES);
    return window;
  };
  const Case cases[] = {
      {"a new input behind its initial shift of zeros", 3, 0, 0, 0, 1, {zeros_then(3)}},
      {"the same input without one more element each step", 0, 1, 1, 0, 4, {from(0), from(1), from(2), from(3)}},
      {"with padding, a shift below the word drops the rest of the word", 5, 0, 0, 1, 1, {from(3)}},
      {"with padding, a shift of a word and more leaves the excess as zeros", 10, 0, 0, 1, 1, {zeros_then(2)}},
  };
  for (const Case& c : cases) {
    TensorUnit unit;
    std::ranges::fill(unit.dpe_states()[0].register_file(), std::int16_t{1});
    DotProductEngine block = dense(c.steps, 1);
    block.initial_shift = c.initial_shift;
    block.shift_stride = c.shift_stride;
    block.pop_dim = c.pop_dim;
    block.acc_indexer_strides[0] = 1;  // a row of its own per step
    std::vector<PacketList> lists{PacketList::from_values(input, 16)};
    const std::vector<std::uint32_t> sources{0};
    FetchStream stream(lists, sources);
    RegisterMap map = RegisterMap::clear();
    map.dot_product_engine = block;
    map.fetch_unit.last_dim_pad = c.last_dim_pad;
    OutputRows rows;
    if (c.steps == 1) {
      // Not allowed as a single feed on this generation: two steps on two inputs.
      block.iter_seq_limits[0] = 2;
      map.dot_product_engine = block;
      Values twice = input;
      twice.insert(twice.end(), input.begin(), input.end());
      lists = {PacketList::from_values(twice, 16)};
      stream = FetchStream(lists, sources);
    }
    unit.dpe_states()[0].execute(stream, map, rows);
    ASSERT_GE(rows.size(), c.expected_windows.size()) << c.name;
    for (std::size_t step = 0; step < c.expected_windows.size(); ++step) {
      const Values& window = c.expected_windows[step];
      for (std::size_t j = 0; j < LANES; ++j) {
        const bool data = j < window.size();
        ASSERT_EQ(rows.made_up(step, j), data ? 0 : 1) << c.name << ", step " << step << ", lane " << j;
        if (data) {
          ASSERT_EQ(rows.row(step)[j], window[j]) << c.name << ", step " << step << ", lane " << j;
        }
      }
    }
  }
}

TEST_F(Engine, BrokenSettingsAreFatal) {
  struct Case {
    const char* name;
    DotProductEngine block;
    std::size_t inputs;
    std::string message;
  };
  const auto with = [](DotProductEngine block, auto change) {
    change(block);
    return block;
  };
  const DotProductEngine base = dense(2, 2);
  const Case cases[] = {
      {"no flits per input", with(base, [](auto& b) { b.flits_per_input = 0; }), 2, "attempt to divide by zero"},
      {"a single feed on this generation",
       with(base,
            [](auto& b) {
              b.iter_seq_limits[0] = 1;
              b.acc_limit = 1;
            }),
       1, "Dunmar do not support single feed"},
      {"no MAC rows", with(base, [](auto& b) { b.mac_rows = 0; }), 2, "attempt to divide by zero"},
      {"a read unit wider than the lanes", with(base, [](auto& b) { b.reg_read_size = 6; }), 2,
       "rf_index=0, read_unit=64"},
      {"a full-width read off its alignment", with(base, [](auto& b) { b.reg_indexer_base = 8; }), 2,
       "rf_index=8, read_unit=32"},
      {"a read across a register-file block",
       with(base,
            [](auto& b) {
              b.reg_read_size = 4;
              b.reg_indexer_base = 2040;
            }),
       2, "assertion failed: rf_index / rf_block == (rf_index + read_unit - 1) / rf_block"},
      {"an accumulator beyond its MAC row",
       with(base,
            [](auto& b) {
              b.mac_rows = 8;
              b.acc_indexer_base = 2;
            }),
       2, "assertion failed: acc_index < accumulators_in_mac_row"},
      {"maximum on a row other than 0",
       with(base,
            [](auto& b) {
              b.operation = 2;
              b.acc_indexer_base = 1;
            }),
       2, "Use one accumulator entry"},
      {"the unassigned operation", with(base, [](auto& b) { b.operation = 6; }), 2, "invalid dpe operation: 6"},
      {"a negative register address", with(base, [](auto& b) { b.reg_indexer_strides[0] = -32; }), 2,
       "generated address(-32) should be positive."},
      {"more steps than inputs", base, 1, "called `Option::unwrap()` on a `None` value"},
      {"inputs left over", base, 3, "assertion failed: feed_inputs.next().is_none()"},
      {"a local tree deeper than the lanes", with(base, [](auto& b) { b.local_adder_tree_depth = 6; }), 2,
       "assertion failed: (1usize << depth as usize) <= mac_width"},
      {"a local tree taking maxima", with(base, [](auto& b) { b.local_adder_tree_operation = 1; }), 2,
       "currently local adder tree do not support Max operation"},
      {"a lookup that pops after two", with(base, [](auto& b) { b.operation = 4; }), 2,
       "assertion failed: acc_limit == 1"},
      {"padding a shift of two words", with(base, [](auto& b) { b.initial_shift = 16; }), 2, ""},
  };
  for (const Case& c : cases) {
    TensorUnit unit;
    DpeState& engine = unit.dpe_states()[0];
    Values all(c.inputs * LANES, 1);
    std::vector<PacketList> lists{PacketList::from_values(all, 16)};
    const std::vector<std::uint32_t> sources{0};
    FetchStream stream(lists, sources);
    RegisterMap map = RegisterMap::clear();
    map.dot_product_engine = c.block;
    if (c.message.empty()) {
      map.fetch_unit.last_dim_pad = 1;
      OutputRows rows;
      EXPECT_EQ(fatal_message([&] { engine.execute(stream, map, rows); }),
                "assertion failed: extended.len() < sram_access_width")
          << c.name;
      continue;
    }
    OutputRows rows;
    EXPECT_EQ(fatal_message([&] { engine.execute(stream, map, rows); }), c.message) << c.name;
  }
}

// The lanes beyond a short window carry random values: whatever they hold,
// their sums and bytes never end the instruction, while the same overflow of
// data values does.
TEST_F(Engine, MadeUpLanesNeverFailButDataStillDoes) {
  set_weights(0, Values(LANES, 32767));
  // Inputs of one flit (16 data values) with lanes 16..31 made up; 8 steps of
  // products up to 2^30 overflow a random lane almost surely.
  DotProductEngine block = dense(8, 8);
  block.flits_per_input = 1;
  for (int round = 0; round < 50; ++round) {
    const OutputRows rows = run(block, std::vector<Values>(8, Values(16, 1)));
    ASSERT_EQ(rows.size(), 1U);
    for (std::size_t j = 0; j < LANES; ++j) {
      ASSERT_EQ(rows.made_up(0, j), j < 16 ? 0 : 1);
      if (j < 16) {
        ASSERT_EQ(rows.row(0)[j], 8 * 32767);
      }
    }
  }
  // Byte packing of a short window takes the low byte of the made-up lanes.
  DotProductEngine packing = dense(4, 4, 5);
  packing.flits_per_input = 1;
  for (int round = 0; round < 50; ++round) {
    const OutputRows rows = run(packing, std::vector<Values>(4, Values(16, 7)));
    ASSERT_EQ(rows.size(), 1U);
    EXPECT_EQ(rows.row(0)[3], 0x07070707);
  }
  // Data that overflows is a broken program.
  EXPECT_EQ(fatal_message([&] { run(dense(4, 4), std::vector<Values>(4, Values(LANES, 32767))); }),
            "attempt to add with overflow");
  EXPECT_EQ(fatal_message([&] { run(dense(2, 2, 5), std::vector<Values>(2, Values(LANES, 256))); }),
            "assertion failed: x <= u8::MAX as u16");
}

// A plain model of accumulation, one multiply-accumulate at a time in 64
// bits: which lanes the data fed, the weights each MAC row reads (wrapping
// around the register file, repeated over the lanes for a narrow read),
// which accumulator row each step adds to, when rows pop, and the first
// step at which a sum of data lanes leaves 32 bits.
struct AccumulationModel {
  struct Popped {
    Row values;
    std::vector<std::uint8_t> marks;
  };
  std::vector<Popped> popped;
  bool overflows = false;
};

AccumulationModel accumulate_as_modelled(const DotProductEngine& block, const Values& register_file,
                                         std::vector<std::vector<std::int64_t>> sums, const std::vector<Values>& inputs,
                                         std::size_t data_per_flit) {
  const std::size_t rows_per_mac_row = sums.size() / block.mac_rows;
  const std::uint64_t read_unit = std::uint64_t{1} << block.reg_read_size;
  std::vector<std::vector<std::uint8_t>> marks(sums.size(), std::vector<std::uint8_t>(LANES, 0));
  std::vector<std::uint16_t> counters(sums.size(), 0);
  AccumulationModel model;
  for (std::size_t step = 0; step < inputs.size(); ++step) {
    const std::size_t i0 = step % block.iter_seq_limits[0];
    const std::size_t i1 = step / block.iter_seq_limits[0];
    const std::int64_t reg = block.reg_indexer_base + static_cast<std::int64_t>(i0) * block.reg_indexer_strides[0] +
                             static_cast<std::int64_t>(i1) * block.reg_indexer_strides[1];
    const std::size_t acc = block.acc_indexer_base + i0 * static_cast<std::size_t>(block.acc_indexer_strides[0]);
    for (std::size_t r = 0; r < block.mac_rows; ++r) {
      const std::size_t row = r * rows_per_mac_row + acc;
      const std::uint64_t first = static_cast<std::uint64_t>(reg) + r * (register_file.size() / block.mac_rows);
      for (std::size_t j = 0; j < LANES; ++j) {
        // Flits of 16 lanes, the first data_per_flit of each fed by data.
        const bool data = j < 16 * block.flits_per_input && j % 16 < data_per_flit;
        if (!data) {
          marks[row][j] = 1;
          continue;
        }
        const std::int16_t weight = register_file[(first + j % read_unit) % register_file.size()];
        sums[row][j] += std::int64_t{weight} * inputs[step][j];
        if (marks[row][j] == 0 && sums[row][j] != static_cast<std::int32_t>(sums[row][j])) {
          model.overflows = true;
          return model;
        }
      }
      if (++counters[row] != block.acc_limit) continue;
      Row values(sums[row].begin(), sums[row].end());
      model.popped.push_back({std::move(values), marks[row]});
      std::ranges::fill(sums[row], block.acc_init_value);
      std::ranges::fill(marks[row], std::uint8_t{0});
      counters[row] = 0;
    }
  }
  return model;
}

// Random weights, inputs and starting sums against the model, seed by seed:
// narrow and full-width reads, one to four MAC rows, inputs of one or two
// flits, packets shorter than a flit (their lanes made up), and values large
// enough that sums of data overflow while made-up lanes wrap.
TEST_F(Engine, AccumulationMatchesAPlainModelOverRandomInputs) {
  struct Case {
    std::uint32_t seed;
    std::uint8_t mac_rows;
    std::uint8_t reg_read_size;
    std::uint8_t flits_per_input;
    std::size_t packet_length;
    std::int32_t magnitude;  // of weights and values
    std::int32_t start;      // of the sums the rows hold before
  };
  const Case cases[] = {
      {1, 1, 5, 2, 16, 100, 100000},     {2, 4, 5, 2, 16, 100, 100000},    {3, 2, 4, 2, 16, 3000, 100000},
      {4, 4, 3, 1, 16, 100, 100000},     {5, 1, 5, 2, 8, 100, 100000},     {6, 2, 5, 1, 8, 32767, 0},
      {7, 4, 5, 2, 16, 32767, 0},        {8, 1, 5, 2, 16, 32767, 0},       {9, 2, 5, 2, 16, 20000, INT32_MAX},
      {10, 4, 4, 1, 16, 32767, 0},       {11, 1, 3, 2, 8, 32767, 0},       {12, 4, 5, 2, 8, 32767, 0},
      {13, 2, 5, 2, 16, 32767, 1 << 30}, {14, 4, 4, 2, 8, 100, INT32_MAX}, {15, 1, 5, 1, 16, 32767, 0},
      {16, 2, 5, 2, 16, 32767, 0},       {17, 2, 5, 1, 8, 32767, 1 << 30}, {18, 4, 5, 2, 8, 32767, 1 << 30},
      {19, 1, 4, 1, 16, 32767, 1 << 30}, {20, 1, 5, 2, 8, 32767, 0},
  };
  for (const Case& c : cases) {
    std::mt19937 random(c.seed);
    const auto value = [&](std::int32_t magnitude) {
      return static_cast<std::int16_t>(std::uniform_int_distribution<std::int32_t>(-magnitude, magnitude)(random));
    };
    TensorUnit unit;
    DpeState& engine = unit.dpe_states()[0];
    Values register_file(engine.register_file().size());
    for (std::int16_t& weight : register_file) weight = value(c.magnitude);
    std::ranges::copy(register_file, engine.register_file().begin());
    // Starting sums up to the edge of 32 bits: some a product away from it.
    std::vector<std::vector<std::int64_t>> sums(engine.num_rows(), std::vector<std::int64_t>(LANES));
    for (std::size_t row = 0; row < engine.num_rows(); ++row) {
      for (std::size_t j = 0; j < LANES; ++j) {
        const std::int32_t start = std::uniform_int_distribution<std::int32_t>(-c.start, c.start)(random);
        sums[row][j] = start;
        engine.acc(row)[j] = start;
      }
    }
    const std::size_t rows_per_mac_row = engine.num_rows() / c.mac_rows;
    const std::uint64_t read_unit = std::uint64_t{1} << c.reg_read_size;
    DotProductEngine block = dense(2, 3);
    block.mac_rows = c.mac_rows;
    block.reg_read_size = c.reg_read_size;
    block.flits_per_input = c.flits_per_input;
    block.acc_init_value = value(1000);
    block.iter_seq_limits = {2, 6, 1, 1, 1, 1, 1, 1};
    block.acc_indexer_base = static_cast<std::uint8_t>(random() % (rows_per_mac_row - 1));
    block.acc_indexer_strides[0] = 1;
    block.reg_indexer_base = static_cast<std::uint16_t>(random() % (register_file.size() / read_unit) * read_unit);
    block.reg_indexer_strides[0] = static_cast<std::int16_t>(read_unit * (random() % 4));
    block.reg_indexer_strides[1] = static_cast<std::int16_t>(read_unit * (random() % 4));
    std::vector<Values> inputs(12, Values(LANES, 0));
    Values fed;
    const std::size_t data_per_flit = std::min<std::size_t>(c.packet_length, 16);
    for (Values& input : inputs) {
      for (std::size_t j = 0; j < 16U * c.flits_per_input; ++j) {
        if (j % 16 >= data_per_flit) continue;
        input[j] = value(c.magnitude);
        fed.push_back(input[j]);
      }
    }
    const AccumulationModel model = accumulate_as_modelled(block, register_file, sums, inputs, data_per_flit);

    lists_ = {PacketList::from_values(fed, c.packet_length)};
    sources_ = {0};
    FetchStream stream(lists_, sources_);
    map_.dot_product_engine = block;
    OutputRows rows;
    const std::string message = fatal_message([&] { engine.execute(stream, map_, rows); });
    if (model.overflows) {
      EXPECT_EQ(message, "attempt to add with overflow") << "seed " << c.seed;
      continue;
    }
    ASSERT_EQ(message, "<no fatal error>") << "seed " << c.seed;
    ASSERT_EQ(rows.size(), model.popped.size()) << "seed " << c.seed;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      for (std::size_t j = 0; j < LANES; ++j) {
        ASSERT_EQ(rows.made_up(k, j), model.popped[k].marks[j]) << "seed " << c.seed << " row " << k << " lane " << j;
        if (model.popped[k].marks[j] == 0) {
          ASSERT_EQ(rows.row(k)[j], model.popped[k].values[j]) << "seed " << c.seed << " row " << k << " lane " << j;
        }
      }
    }
  }
}

TEST(EngineOnVeltrina, TakesASingleFeed) {
  ASSERT_EQ(global_config().architecture(), Architecture::Veltrina);
  TensorUnit unit;
  DpeState& engine = unit.dpe_states()[0];
  const std::size_t lanes = global_config().mac_width;
  std::ranges::fill(engine.register_file(), std::int16_t{3});
  DotProductEngine block;
  block.reg_read_size = static_cast<std::uint8_t>(std::countr_zero(lanes));
  block.acc_limit = 1;
  block.mac_rows = 1;
  block.flits_per_input = static_cast<std::uint8_t>(lanes / global_config().fetch_network_width);
  block.iter_seq_limits = {1, 1, 1, 1, 1, 1, 1, 1};
  std::vector<PacketList> lists{PacketList::from_values(Values(lanes, 2), global_config().fetch_network_width)};
  const std::vector<std::uint32_t> sources{0};
  FetchStream stream(lists, sources);
  RegisterMap map = RegisterMap::clear();
  map.dot_product_engine = block;
  OutputRows rows;
  engine.execute(stream, map, rows);
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows.row(0)[0], 6);
}

}  // namespace
}  // namespace npu
