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
#include <optional>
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
      {"a read size beyond a 64-bit shift", with(base, [](auto& b) { b.reg_read_size = 64; }), 2,
       "attempt to shift left with overflow"},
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
// bits: which lanes the data fed (packets cut into flits of the fetch
// network's width, a short flit's rest made up, flits_per_input flits an
// input), the weights each MAC row reads (wrapping around the register
// file, repeated over the lanes for a narrow read), which accumulator row
// each step adds to, when rows pop, and the first row whose sums of data
// lanes leave 32 bits. It ends there as the engine does: that row's lanes
// added, its contribution not counted.
struct AccumulationModel {
  struct Popped {
    Row values;
    std::vector<std::uint8_t> marks;
  };
  std::vector<Popped> popped;
  std::vector<std::vector<std::int64_t>> sums;
  std::vector<std::vector<std::uint8_t>> marks;
  std::vector<std::uint16_t> counters;
  bool overflows = false;
};

// The inputs the packets make, lane by lane: a value, or nothing where the
// lane is made up.
using ModelInput = std::vector<std::optional<std::int16_t>>;
std::vector<ModelInput> inputs_as_modelled(const std::vector<Values>& packets, std::size_t flits_per_input) {
  const std::size_t lanes = global_config().mac_width;
  const std::size_t flit_width = global_config().fetch_network_width;
  std::vector<ModelInput> inputs;
  ModelInput input;
  for (const Values& packet : packets) {
    for (std::size_t at = 0; at < packet.size(); at += flit_width) {
      for (std::size_t k = 0; k < flit_width; ++k) {
        input.push_back(at + k < packet.size() ? std::optional<std::int16_t>(packet[at + k]) : std::nullopt);
      }
      if (input.size() < flits_per_input * flit_width) continue;
      input.resize(lanes);
      inputs.push_back(std::move(input));
      input.clear();
    }
  }
  return inputs;
}

AccumulationModel accumulate_as_modelled(const DotProductEngine& block, const Values& register_file,
                                         AccumulationModel model, const std::vector<ModelInput>& inputs) {
  const std::size_t lanes = global_config().mac_width;
  const std::size_t rows_per_mac_row = model.sums.size() / block.mac_rows;
  const std::uint64_t read_unit = std::uint64_t{1} << block.reg_read_size;
  const std::int64_t init = block.acc_init_value;
  if (block.operation == 1) {
    for (std::size_t row = 0; row < model.sums.size(); ++row) {
      std::ranges::fill(model.sums[row], init);
      std::ranges::fill(model.marks[row], std::uint8_t{0});
      model.counters[row] = 0;
    }
  }
  for (std::size_t step = 0; step < inputs.size(); ++step) {
    const std::size_t i0 = step % block.iter_seq_limits[0];
    const std::size_t i1 = step / block.iter_seq_limits[0];
    const std::int64_t reg = block.reg_indexer_base + static_cast<std::int64_t>(i0) * block.reg_indexer_strides[0] +
                             static_cast<std::int64_t>(i1) * block.reg_indexer_strides[1];
    const std::size_t acc = block.acc_indexer_base + i0 * static_cast<std::size_t>(block.acc_indexer_strides[0]);
    for (std::size_t r = 0; r < block.mac_rows; ++r) {
      const std::size_t row = r * rows_per_mac_row + acc;
      const std::uint64_t first = static_cast<std::uint64_t>(reg) + r * (register_file.size() / block.mac_rows);
      bool overflows = false;
      for (std::size_t j = 0; j < lanes; ++j) {
        if (!inputs[step][j]) model.marks[row][j] = 1;
        if (model.marks[row][j] != 0) continue;
        const std::int16_t weight = register_file[(first + j % read_unit) % register_file.size()];
        model.sums[row][j] += std::int64_t{weight} * *inputs[step][j];
        overflows = overflows || model.sums[row][j] != static_cast<std::int32_t>(model.sums[row][j]);
      }
      if (overflows) {
        model.overflows = true;
        return model;
      }
      if (++model.counters[row] != block.acc_limit) continue;
      Row values(model.sums[row].begin(), model.sums[row].end());
      model.popped.push_back({std::move(values), model.marks[row]});
      std::ranges::fill(model.sums[row], init);
      std::ranges::fill(model.marks[row], std::uint8_t{0});
      model.counters[row] = 0;
    }
  }
  return model;
}

// What a random run of accumulation may do besides: rows that start with
// contributions counted, the operation that first sets every row to the
// initial value, packets that come one at a time rather than as a run, an
// initial value a few products from the edge of 32 bits.
constexpr unsigned COUNTED = 1;
constexpr unsigned INITIALISES = 2;
constexpr unsigned PACKET_BY_PACKET = 4;
constexpr unsigned INIT_AT_THE_EDGE = 8;

// One random run of accumulation against the model.
struct AccumulationCase {
  std::uint32_t seed;
  std::uint8_t mac_rows;
  std::uint8_t reg_read_size;  // log2 of the weights a read takes, at most log2 of the lanes
  std::uint8_t flits_per_input;
  std::size_t packet_length;
  std::int32_t magnitude;  // of weights and values
  std::int32_t start;      // of the sums the rows hold before
  std::uint16_t acc_limit = 3;
  std::int8_t acc_stride = 1;        // of the accumulator index in dimension 0
  std::int32_t edge_mac_row = -1;    // a MAC row whose sums start at most a product from the edge of 32 bits
  std::uint32_t marked_percent = 0;  // lanes that start made up, with any sum
  unsigned also = 0;
};

// Random weights, inputs, starting sums, marks and counters; the output
// rows, and every row's sums, marks and counters after the run, against
// the model, whether it ends or fails.
void expect_accumulation_as_modelled(const AccumulationCase& c) {
  const std::size_t lanes = global_config().mac_width;
  std::mt19937 random(c.seed);
  const auto uniform = [&](std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(random);
  };
  const auto value = [&](std::int32_t magnitude) { return static_cast<std::int16_t>(uniform(-magnitude, magnitude)); };
  TensorUnit unit;
  DpeState& engine = unit.dpe_states()[0];
  Values register_file(engine.register_file().size());
  for (std::int16_t& weight : register_file) weight = value(c.magnitude);
  std::ranges::copy(register_file, engine.register_file().begin());

  const std::size_t rows_per_mac_row = engine.num_rows() / c.mac_rows;
  AccumulationModel start;
  start.sums.assign(engine.num_rows(), std::vector<std::int64_t>(lanes));
  start.marks.assign(engine.num_rows(), std::vector<std::uint8_t>(lanes, 0));
  start.counters.assign(engine.num_rows(), 0);
  for (std::size_t row = 0; row < engine.num_rows(); ++row) {
    const bool edge = static_cast<std::int32_t>(row / rows_per_mac_row) == c.edge_mac_row;
    for (std::size_t j = 0; j < lanes; ++j) {
      std::int64_t sum = uniform(-c.start, c.start);
      if (edge) sum = (uniform(0, 1) == 0 ? 1 : -1) * (INT32_MAX - uniform(0, std::int64_t{1} << 30));
      const bool marked = uniform(0, 99) < c.marked_percent;
      if (marked) sum = uniform(INT32_MIN, INT32_MAX);
      start.sums[row][j] = sum;
      start.marks[row][j] = marked ? 1 : 0;
      engine.acc(row)[j] = static_cast<std::int32_t>(sum);
      engine.acc_made_up(row)[j] = start.marks[row][j];
    }
    if ((c.also & COUNTED) != 0 && c.acc_limit > 1) {
      start.counters[row] = static_cast<std::uint16_t>(uniform(0, c.acc_limit - 1));
      engine.counter(row) = start.counters[row];
    }
  }

  const std::uint64_t read_unit = std::uint64_t{1} << c.reg_read_size;
  DotProductEngine block = dense(2, c.acc_limit, (c.also & INITIALISES) != 0 ? 1 : 0);
  block.mac_rows = c.mac_rows;
  block.reg_read_size = c.reg_read_size;
  block.flits_per_input = c.flits_per_input;
  block.acc_init_value = static_cast<std::int32_t>((c.also & INIT_AT_THE_EDGE) != 0
                                                       ? (uniform(0, 1) == 0 ? 1 : -1) * (INT32_MAX - uniform(0, 20000))
                                                       : uniform(-1000, 1000));
  block.iter_seq_limits = {2, 6, 1, 1, 1, 1, 1, 1};
  block.acc_indexer_base = static_cast<std::uint8_t>(uniform(0, static_cast<std::int64_t>(rows_per_mac_row) - 2));
  block.acc_indexer_strides[0] = c.acc_stride;
  block.reg_indexer_base =
      static_cast<std::uint16_t>(uniform(0, static_cast<std::int64_t>(register_file.size() / read_unit) - 1) *
                                 static_cast<std::int64_t>(read_unit));
  block.reg_indexer_strides[0] = static_cast<std::int16_t>(read_unit * static_cast<std::uint64_t>(uniform(0, 3)));
  block.reg_indexer_strides[1] = static_cast<std::int16_t>(read_unit * static_cast<std::uint64_t>(uniform(0, 3)));

  // Enough packets for 12 inputs, and no more.
  const std::size_t steps = 12;
  std::vector<Values> packets;
  while (inputs_as_modelled(packets, c.flits_per_input).size() < steps) {
    Values packet(c.packet_length);
    for (std::int16_t& x : packet) x = value(c.magnitude);
    packets.push_back(std::move(packet));
  }
  const std::vector<ModelInput> inputs = inputs_as_modelled(packets, c.flits_per_input);
  ASSERT_EQ(inputs.size(), steps) << "seed " << c.seed;
  const AccumulationModel model = accumulate_as_modelled(block, register_file, start, inputs);

  std::vector<PacketList> lists(1);
  if ((c.also & PACKET_BY_PACKET) != 0) {
    for (const Values& packet : packets) lists[0].push_back(packet);
  } else {
    Values all;
    for (const Values& packet : packets) all.insert(all.end(), packet.begin(), packet.end());
    lists[0] = PacketList::from_values(all, c.packet_length);
  }
  const std::vector<std::uint32_t> sources{0};
  FetchStream stream(lists, sources);
  RegisterMap map = RegisterMap::clear();
  map.dot_product_engine = block;
  OutputRows rows;
  const std::string message = fatal_message([&] { engine.execute(stream, map, rows); });
  EXPECT_EQ(message, model.overflows ? "attempt to add with overflow" : "<no fatal error>") << "seed " << c.seed;
  ASSERT_EQ(rows.size(), model.popped.size()) << "seed " << c.seed;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    for (std::size_t j = 0; j < lanes; ++j) {
      ASSERT_EQ(rows.made_up(k, j), model.popped[k].marks[j]) << "seed " << c.seed << " output " << k << " lane " << j;
      if (model.popped[k].marks[j] == 0) {
        ASSERT_EQ(rows.row(k)[j], model.popped[k].values[j]) << "seed " << c.seed << " output " << k << " lane " << j;
      }
    }
  }
  for (std::size_t row = 0; row < engine.num_rows(); ++row) {
    ASSERT_EQ(engine.counter(row), model.counters[row]) << "seed " << c.seed << " row " << row;
    for (std::size_t j = 0; j < lanes; ++j) {
      ASSERT_EQ(engine.acc_made_up(row)[j], model.marks[row][j])
          << "seed " << c.seed << " row " << row << " lane " << j;
      if (model.marks[row][j] == 0) {
        ASSERT_EQ(engine.acc(row)[j], static_cast<std::int32_t>(model.sums[row][j]))
            << "seed " << c.seed << " row " << row << " lane " << j;
      }
    }
  }
}

// Seed by seed: narrow and full-width reads, one to four MAC rows, inputs
// of one or two flits, packets shorter than a flit or ending in a short
// one (their lanes made up), values large enough that sums of data
// overflow while made-up lanes wrap, in whichever row of a step; rows that
// pop in the middle of the run or never, that complete at different steps
// or start made up.
TEST_F(Engine, AccumulationMatchesAPlainModelOverRandomInputs) {
  const AccumulationCase cases[] = {
      {1, 1, 5, 2, 16, 100, 100000},
      {2, 4, 5, 2, 16, 100, 100000},
      {3, 2, 4, 2, 16, 3000, 100000},
      {4, 4, 3, 1, 16, 100, 100000},
      {5, 1, 5, 2, 8, 100, 100000},
      {6, 2, 5, 1, 8, 32767, 0},
      {7, 4, 5, 2, 16, 32767, 0},
      {8, 1, 5, 2, 16, 32767, 0},
      {9, 2, 5, 2, 16, 20000, INT32_MAX},
      {10, 4, 4, 1, 16, 32767, 0},
      {11, 1, 3, 2, 8, 32767, 0},
      {12, 4, 5, 2, 8, 32767, 0},
      {13, 2, 5, 2, 16, 32767, 1 << 30},
      {14, 4, 4, 2, 8, 100, INT32_MAX},
      {15, 1, 5, 1, 16, 32767, 0},
      {16, 2, 5, 2, 16, 32767, 0},
      {17, 2, 5, 1, 8, 32767, 1 << 30},
      {18, 4, 5, 2, 8, 32767, 1 << 30},
      {19, 1, 4, 1, 16, 32767, 1 << 30},
      {20, 1, 5, 2, 8, 32767, 0},
      // seed, MAC rows, read size, flits, packet, magnitude, start, acc_limit, acc stride, edge MAC row,
      // marked %, also.
      // Overflow in a later row of a step, with made-up lanes or without.
      {21, 4, 5, 2, 16, 32767, 1000, 3, 1, 2},
      {22, 4, 5, 2, 8, 32767, 1000, 3, 1, 3},
      {23, 2, 4, 2, 24, 20000, 1000, 3, 0, 1},
      // Rows that never pop, taking every step's contribution.
      {24, 4, 5, 2, 16, 3000, 1 << 29, 0, 0},
      {25, 4, 5, 2, 16, 32767, 1 << 28, 0, 1},
      // Rows of a step that complete at different steps, every step, or
      // start from the initial value.
      {26, 4, 5, 2, 40, 3000, 100000, 4, 1, -1, 0, COUNTED},
      {27, 2, 5, 2, 16, 3000, 100000, 1, 1},
      {28, 4, 5, 1, 16, 32767, 1 << 30, 5, 1, -1, 0, INITIALISES},
      // Rows that hold made-up lanes from before, with data that overflows or not.
      {29, 4, 5, 2, 16, 3000, 100000, 0, 1, -1, 30},
      {30, 4, 5, 2, 16, 32767, 1 << 30, 3, 1, -1, 30},
      // Packets one at a time, of lengths that cut flits short.
      {31, 4, 5, 2, 24, 3000, 100000, 3, 1, -1, 0, PACKET_BY_PACKET},
      {32, 2, 5, 2, 40, 32767, 1 << 29, 0, 1, -1, 0, PACKET_BY_PACKET},
      // Rows that pop and start again from an initial value near the edge.
      {33, 4, 5, 2, 16, 100, 100000, 2, 1, -1, 0, INIT_AT_THE_EDGE},
      {34, 2, 5, 2, 16, 100, 1000, 3, 0, -1, 10, INIT_AT_THE_EDGE},
  };
  for (const AccumulationCase& c : cases) expect_accumulation_as_modelled(c);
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

// The same comparison over 64 lanes and flits of 32, up to eight MAC rows.
TEST(EngineOnVeltrina, AccumulationMatchesAPlainModelOverRandomInputs) {
  ASSERT_EQ(global_config().mac_width, 64U);
  // seed, MAC rows, read size, flits, packet, magnitude, start, acc_limit, acc stride, edge MAC row,
  // marked %, also.
  const AccumulationCase cases[] = {
      {1, 8, 6, 2, 32, 100, 100000},
      {2, 8, 5, 1, 16, 32767, 1 << 30},
      {3, 4, 6, 2, 32, 32767, 0},
      {4, 8, 6, 2, 32, 32767, 1000, 3, 1, 6},
      {5, 8, 6, 2, 48, 3000, 1 << 29, 0, 0},
      {6, 8, 6, 2, 32, 3000, 100000, 4, 1, -1, 20, COUNTED | PACKET_BY_PACKET},
  };
  for (const AccumulationCase& c : cases) expect_accumulation_as_modelled(c);
}

}  // namespace
}  // namespace npu
