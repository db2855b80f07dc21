// The dot-product engine of one slice: packets become inputs, each step
// multiplies a window of the current input lane by lane with weights of the
// register file and accumulates the products into accumulator rows, and a
// row that has received its configured number of contributions leaves the
// engine through the local adder tree as an output row.
//
// Lanes that no data feeds (the end of a short flit, the lanes beyond the
// window) carry random values, as the hardware's idle lanes hold whatever
// they held. Every value derived from one is marked; no check fails on a
// marked value: its sums wrap and byte packing takes its low byte.

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/address_generation.hpp"
#include "tensor/dot_product_engine/accumulation.hpp"
#include "tensor/dot_product_engine/dot_product_engine_sfr.hpp"
#include "tensor/dot_product_engine/dpe_state.hpp"
#include "tensor/dot_product_engine/local_adder_tree.hpp"
#include "tensor/flat_buffer.hpp"
#include "tensor/random_values.hpp"
#include "tensor/slice_pool.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

namespace {

// Zeros a shift may put in front of an input: shifts are one byte wide.
constexpr std::size_t MAX_SHIFT = 255;
// Rows reserved for the output up front at most; more grow as they pop.
constexpr std::uint64_t MAX_RESERVED_ROWS = 4096;

// Inputs made of packets: each packet is cut into flits of the fetch
// network's width (a short last flit is filled up with made-up values), and
// `flits_per_input` consecutive flits, across packets, form one input.
class InputFeed {
 public:
  InputFeed(FetchStream& packets, std::size_t access_width, std::size_t flit_width, std::size_t flits_per_input)
      : packets_(packets), access_width_(access_width), flit_width_(flit_width), flits_per_input_(flits_per_input) {
    if (flits_per_input == 0) fatal("attempt to divide by zero");
    if (access_width == 0 || flit_width == 0) fatal("attempt to calculate the remainder with a divisor of zero");
  }

  std::size_t max_input() const { return flits_per_input_ * flit_width_; }

  // The next input into `values` (from its start); its length, or nothing
  // once the feed is exhausted. Only an input that holds a made-up value
  // (made_up()) writes its marks into `made_up`; one of data alone leaves
  // them as they were.
  std::optional<std::size_t> next(std::int16_t* values, std::uint8_t* made_up) {
    made_up_ = false;
    std::size_t length = 0;
    for (std::size_t flit = 0; flit < flits_per_input_; ++flit) {
      if (!next_flit(values, made_up, length)) break;
      length += flit_width_;
    }
    if (length == 0) return std::nullopt;
    return length;
  }

  // Whether the last input holds a made-up value.
  bool made_up() const { return made_up_; }

 private:
  // The flit at `at` of the input.
  bool next_flit(std::int16_t* values, std::uint8_t* made_up, std::size_t at) {
    while (position_ >= packet_.size()) {
      if (!next_packet()) return false;
    }
    const std::size_t data = std::min(flit_width_, packet_.size() - position_);
    std::copy_n(packet_.begin() + static_cast<std::ptrdiff_t>(position_), data, values + at);
    if (data < flit_width_) {
      // The flits before held data alone.
      if (!made_up_) std::fill_n(made_up, at, std::uint8_t{0});
      made_up_ = true;
      fill_random(std::span<std::int16_t>(values + at + data, flit_width_ - data));
      std::fill_n(made_up + at, data, std::uint8_t{0});
      std::fill_n(made_up + at + data, flit_width_ - data, std::uint8_t{1});
    } else if (made_up_) {
      std::fill_n(made_up + at, flit_width_, std::uint8_t{0});
    }
    position_ += flit_width_;
    return true;
  }

  // The next packet, cut from the run of packets that lie together which
  // the stream gives at a time.
  bool next_packet() {
    while (run_.empty()) {
      const std::optional<FetchStream::PacketRun> run = packets_.next_packets();
      if (!run) return false;
      run_ = run->values;
      packet_length_ = run->packet_length;
      NPU_ASSERT(run_.empty() || packet_length_ != 0);
    }
    const std::size_t length = std::min(packet_length_, run_.size());
    // Packets mostly share one length: each new length is checked once.
    if (length != checked_length_) {
      assert_that(length % access_width_ == 0, "packet.len() % sram_access_width == 0");
      checked_length_ = length;
    }
    packet_ = run_.first(length);
    run_ = run_.subspan(length);
    position_ = 0;
    return true;
  }

  FetchStream& packets_;
  std::size_t access_width_;
  std::size_t flit_width_;
  std::size_t flits_per_input_;
  std::span<const std::int16_t> run_;
  std::size_t packet_length_ = 0;
  std::span<const std::int16_t> packet_;
  std::size_t position_ = 0;
  // The length of the last packet, a multiple of access_width_.
  std::size_t checked_length_ = 0;
  bool made_up_ = false;
};

// The window of the current input: the input laid out behind room for the
// zeros a shift puts in front, seen from `begin` to `end`. The room holds
// zeros, of data, from the start; the marks of the input are there only
// when it holds a made-up value.
struct Window {
  explicit Window(std::size_t max_input) : values(MAX_SHIFT + max_input), made_up(MAX_SHIFT + max_input) {
    std::fill_n(values.begin(), MAX_SHIFT, std::int16_t{0});
    std::fill_n(made_up.begin(), MAX_SHIFT, std::uint8_t{0});
  }

  FlatBuffer<std::int16_t> values;
  FlatBuffer<std::uint8_t> made_up;
  std::size_t begin = MAX_SHIFT;
  std::size_t end = MAX_SHIFT;
  // Whether any value of the input is made up; zeros in front are data.
  bool holds_made_up = false;

  std::size_t size() const { return end - begin; }
  void drop_front(std::size_t count) {
    if (count > size()) fatal("range start index {} out of range for slice of length {}", count, size());
    begin += count;
  }
  // `count` zeros of data in front of the window.
  void prepend_zeros(std::size_t count) {
    NPU_ASSERT(count <= begin);
    begin -= count;
  }
};

// The register read's settings broken, at the step that first reads: the
// first of its checks that fails.
[[noreturn]] void fail_register_read(std::uint64_t mac_height, std::uint8_t reg_read_size, std::uint64_t reg,
                                     std::size_t lanes) {
  if (mac_height == 0) fatal("attempt to divide by zero");
  if (reg_read_size >= 64) fatal("attempt to shift left with overflow");
  const std::uint64_t read_unit = std::uint64_t{1} << reg_read_size;
  if (!(read_unit < lanes || (read_unit == lanes && (reg & (read_unit - 1)) == 0))) {
    fatal("rf_index={}, read_unit={}", reg, read_unit);
  }
  fatal("attempt to divide by zero");
}

// What stays fixed over one instruction.
struct Settings {
  std::size_t access_width;
  std::size_t lanes;
  std::size_t table_ports;
  std::uint64_t register_file_size;
  std::uint64_t rows;
  std::uint64_t mac_height;
  DpeOperation operation;
  bool pads_last_dim;
};

}  // namespace

void DpeState::execute(FetchStream& packets, const RegisterMap& map, OutputRows& rows) const {
  RowStore store(rows);
  execute(packets, map, store);
}

void DpeState::execute(FetchStream& packets, const RegisterMap& map, RowSink& rows) const {
  const DotProductEngine& block = map.dot_product_engine;
  const Config& config = global_config();
  const Settings settings{
      .access_width = config.sram_access_width,
      .lanes = config.mac_width,
      .table_ports = config.num_table_ports,
      .register_file_size = config.register_file_size,
      .rows = config.num_accumulator_entries(),
      .mac_height = config.mac_height,
      .operation = operation(block),
      .pads_last_dim = map.fetch_unit.last_dim_pad != 0,
  };
  const std::size_t lanes = settings.lanes;
  const auto init = static_cast<std::int32_t>(block.acc_init_value);

  if (settings.operation == DpeOperation::InitAccumulate || settings.operation == DpeOperation::InitMaximum) {
    std::fill(accumulators_.begin(), accumulators_.end(), init);
    std::fill(accumulators_made_up_.begin(), accumulators_made_up_.end(), std::uint8_t{0});
    std::fill(counters_.begin(), counters_.end(), std::uint16_t{0});
  }

  InputFeed feed(packets, settings.access_width, config.fetch_network_width, block.flits_per_input);
  // Every pop hands on a row per MAC row.
  rows.expect_rows(static_cast<std::size_t>(
      std::min(std::min(pop_interval(block), MAX_RESERVED_ROWS) * std::max<std::uint64_t>(block.mac_rows, 1),
               MAX_RESERVED_ROWS)));
  if (is_dunmar(config.architecture()) && iteration_count(block) == 1 && block.acc_limit <= 1) {
    fatal("Dunmar do not support single feed");
  }

  const DpeStepCounter schedule = step_counter(block);
  const std::uint64_t accumulator_window = config.accumulator_entries_per_group(block.mac_rows);
  const std::uint64_t mac_rows = block.mac_rows;

  Window window(feed.max_input());
  std::vector<std::int16_t> lane_scratch(lanes);
  std::vector<std::uint8_t> lane_made_up_scratch(lanes);
  std::vector<std::int16_t> weights(lanes);
  std::vector<std::int32_t> popped(lanes);
  std::vector<std::uint8_t> popped_made_up(lanes);
  // The marks of an input of data alone.
  const std::vector<std::uint8_t> no_marks(lanes, 0);

  // What the steps divide by, worked out once; a zero divisor is still
  // fatal only where a step reaches it.
  const std::uint64_t rf_block = settings.mac_height == 0 ? 0 : settings.register_file_size / settings.mac_height;
  const std::uint64_t rf_stride = settings.register_file_size / mac_rows;
  const std::uint64_t rows_per_mac_row = settings.rows / mac_rows;

  // The step odometer with its running register-file and accumulator addresses.
  const std::array<std::uint16_t, 8>& limits = block.iter_seq_limits;
  std::array<std::uint16_t, 8> index{};
  std::int64_t reg_address = block.reg_indexer_base;
  std::int64_t acc_address = block.acc_indexer_base;
  // The start of the register-file block the last read lay in, so that
  // reads that stay in it need no division.
  std::uint64_t rf_block_begin = 0;
  std::uint64_t pop_phase = 0;
  std::uint64_t shift_phase = 0;

  // Accumulation whose rows all lie in the state may take a step's rows
  // together.
  const bool accumulates_in_steps =
      (settings.operation == DpeOperation::Accumulate || settings.operation == DpeOperation::InitAccumulate) &&
      lanes == this->lanes() && mac_rows * rows_per_mac_row <= num_rows() &&
      accumulators_.size() >= num_rows() * lanes && accumulators_made_up_.size() >= num_rows() * lanes;
  StepAccumulation in_steps(lanes,
                            {.sums = accumulators_.data(),
                             .made_up = accumulators_made_up_.data(),
                             .counters = counters_.data(),
                             .total = num_rows(),
                             .count = mac_rows,
                             .per_mac_row = rows_per_mac_row,
                             .rf_stride = rf_stride,
                             .init = init},
                            register_file_, weights);

  // The register read's settings, checked once; the step that first reads
  // fails as it would on them.
  const bool read_settings_hold = settings.mac_height != 0 && block.reg_read_size < 64 && rf_block != 0;
  const std::uint64_t read_unit = read_settings_hold ? std::uint64_t{1} << block.reg_read_size : 0;

  SliceWorkStopPoll poll_stop;
  for (std::uint64_t step = 0; step < schedule.total; ++step) {
    poll_stop();
    if (step > 0) {
      for (std::size_t d = 0; d < index.size(); ++d) {
        if (++index[d] < limits[d]) {
          reg_address += block.reg_indexer_strides[d];
          acc_address += block.acc_indexer_strides[d];
          break;
        }
        reg_address -= std::int64_t{limits[d] - 1} * block.reg_indexer_strides[d];
        acc_address -= std::int64_t{limits[d] - 1} * block.acc_indexer_strides[d];
        index[d] = 0;
      }
    }
    const bool new_input = pop_phase == 0;
    const std::uint8_t shift = new_input ? block.initial_shift : (shift_phase == 0 ? block.shift_stride : 0);
    if (++pop_phase == schedule.pop_period) pop_phase = 0;
    if (++shift_phase == schedule.shift_period) shift_phase = 0;

    // In the common case the addresses are already where the wrap leaves them.
    const auto reg =
        static_cast<std::uint64_t>(reg_address >= 0 ? reg_address : wrap_generated_address(reg_address, 0));
    const auto acc = static_cast<std::uint64_t>(
        acc_address >= 0 && (accumulator_window == 0 || static_cast<std::uint64_t>(acc_address) < accumulator_window)
            ? acc_address
            : wrap_generated_address(acc_address, static_cast<std::int64_t>(accumulator_window)));
    if (reg >> 32 != 0 || acc >> 32 != 0) fatal_missing_value();

    // The window.
    if (new_input) {
      const std::optional<std::size_t> length =
          feed.next(window.values.data() + MAX_SHIFT, window.made_up.data() + MAX_SHIFT);
      if (!length) fatal_missing_value();
      window.begin = MAX_SHIFT;
      window.end = MAX_SHIFT + *length;
      window.holds_made_up = feed.made_up();
      if (accumulates_in_steps) {
        in_steps.take_input(window.values.data() + MAX_SHIFT,
                            window.holds_made_up ? window.made_up.data() + MAX_SHIFT : nullptr, *length);
      }
      if (!settings.pads_last_dim) {
        window.prepend_zeros(shift);
      } else if (shift >= settings.access_width) {
        const std::size_t zeros = shift - settings.access_width;
        assert_that(zeros < settings.access_width, "extended.len() < sram_access_width");
        window.prepend_zeros(zeros);
      } else {
        window.drop_front(settings.access_width - shift);
      }
    } else {
      window.drop_front(shift);
    }

    // The lanes: the window, then made-up values. A window that covers every
    // lane is read where it lies.
    const std::size_t fed = std::min(window.size(), lanes);
    const bool lanes_made_up = window.holds_made_up || fed < lanes;
    const std::int16_t* lane_values = window.values.data() + window.begin;
    const std::uint8_t* lane_made_up = window.holds_made_up ? window.made_up.data() + window.begin : no_marks.data();
    if (fed < lanes || settings.operation == DpeOperation::Lookup) {
      std::copy_n(lane_values, fed, lane_scratch.begin());
      std::copy_n(lane_made_up, fed, lane_made_up_scratch.begin());
      if (fed < lanes) {
        fill_random(std::span<std::int16_t>(lane_scratch).subspan(fed));
        std::fill(lane_made_up_scratch.begin() + static_cast<std::ptrdiff_t>(fed), lane_made_up_scratch.end(),
                  std::uint8_t{1});
      }
      lane_values = lane_scratch.data();
      lane_made_up = lane_made_up_scratch.data();
    }
    if (settings.operation == DpeOperation::Lookup) {
      // Each table port takes one window element; its value serves a run of lanes.
      const std::size_t ports = settings.table_ports;
      if (ports == 0) fatal("attempt to divide by zero");
      if (!std::has_single_bit(lanes)) fatal("original_size should be power of two!");
      if (!std::has_single_bit(ports)) fatal("num_src_data should be power of two!");
      const std::size_t ratio = checked_div(lanes, ports);
      if (ratio == 0) fatal("attempt to divide by zero");
      for (std::size_t j = lanes; j-- > 0;) {
        lane_scratch[j] = lane_scratch[j / ratio];
        lane_made_up_scratch[j] = lane_made_up_scratch[j / ratio];
      }
    }

    // The register read.
    if (!read_settings_hold) [[unlikely]]
      fail_register_read(settings.mac_height, block.reg_read_size, reg, lanes);
    if (!(read_unit < lanes || (read_unit == lanes && (reg & (read_unit - 1)) == 0))) {
      fatal("rf_index={}, read_unit={}", reg, read_unit);
    }
    if (reg < rf_block_begin || reg - rf_block_begin >= rf_block) rf_block_begin = reg - reg % rf_block;
    // read_unit is at most the lanes here: the offset cannot overflow.
    assert_that(reg - rf_block_begin + read_unit - 1 < rf_block,
                "rf_index / rf_block == (rf_index + read_unit - 1) / rf_block");

    if (settings.operation == DpeOperation::Lookup) {
      assert_that(block.acc_limit == 1, "acc_limit == 1");
      const std::size_t per_port = checked_div(lanes, settings.table_ports);
      if (per_port == 0) fatal("attempt to divide by zero");
      const std::size_t entries = 256 / per_port;
      if (checked_mul(std::uint64_t{settings.table_ports}, std::uint64_t{256}) >
          checked_mul(rows_per_mac_row, std::uint64_t{lanes})) {
        fatal("cannot store 256 level * {} ports table in accumulators", settings.table_ports);
      }
      if (entries * per_port != 256) {
        fatal("# of table entries({} * {}) must be {} (8bit lookup)", entries, per_port, 256);
      }
      for (std::size_t j = 0; j < lanes; ++j) {
        const std::size_t level = static_cast<std::uint16_t>(lane_values[j]) & 0xFF;
        const bool invented = lane_made_up[j] != 0;
        if (level % per_port == j % per_port) {
          popped[j] = this->acc(level / per_port)[level % per_port];
          popped_made_up[j] = (invented || acc_made_up(level / per_port)[level % per_port] != 0) ? 1 : 0;
        } else {
          popped[j] = 0;
          popped_made_up[j] = invented ? 1 : 0;
        }
      }
      reduce_and_append(block, popped, popped_made_up, rows);
      continue;
    }

    assert_that(acc < rows_per_mac_row, "acc_index < accumulators_in_mac_row");
    if (accumulates_in_steps &&
        in_steps.add(acc, reg, read_unit, block.acc_limit,
                     {.values = lane_values, .made_up = lane_made_up, .holds_made_up = lanes_made_up})) {
      continue;
    }
    for (std::uint64_t r = 0; r < mac_rows; ++r) {
      const std::uint64_t row = checked_add(checked_mul(r, rows_per_mac_row), acc);
      const std::int16_t* row_weights =
          gather_weights(register_file_, checked_add(reg, r * rf_stride), read_unit, weights);
      const std::span<std::int32_t> sums = this->acc(row);
      const std::span<std::uint8_t> sums_made_up = acc_made_up(row);
      switch (settings.operation) {
        case DpeOperation::Accumulate:
        case DpeOperation::InitAccumulate:
          accumulate_row(lanes, sums.data(), sums_made_up.data(), row_weights, lane_values, lane_made_up,
                         lanes_made_up);
          break;
        case DpeOperation::Maximum:
        case DpeOperation::InitMaximum: {
          if (row != 0) fatal("Use one accumulator entry");
          const bool first = counters_[0] == 0;
          for (std::size_t j = 0; j < lanes; ++j) {
            const std::int32_t product = std::int32_t{row_weights[j]} * std::int32_t{lane_values[j]};
            sums[j] = first ? product : std::max(sums[j], product);
            sums_made_up[j] = first ? lane_made_up[j] : (sums_made_up[j] | lane_made_up[j]);
          }
          break;
        }
        case DpeOperation::PackBytes:
          if (r == 0) {
            for (std::size_t j = 0; j < lanes; ++j) {
              const auto value = static_cast<std::uint16_t>(lane_values[j]);
              if (lane_made_up[j] == 0) assert_that(value <= 255, "x <= u8::MAX as u16");
              staging_[j] = (staging_[j] << 8) | (value & 0xFFu);
              staging_made_up_[j] = static_cast<std::uint8_t>(((staging_made_up_[j] << 1) | lane_made_up[j]) & 0x0F);
            }
          }
          break;
        case DpeOperation::Lookup:
        case DpeOperation::Unassigned: fatal("invalid dpe operation: {}", unsigned{block.operation});
      }
      std::uint16_t& count = counters_[row];
      count = checked_add(count, std::uint16_t{1});
      if (count != block.acc_limit) continue;

      // The row pops: its values leave, and it starts again from the initial value.
      if (settings.operation == DpeOperation::PackBytes) {
        for (std::size_t j = 0; j < lanes; ++j) {
          popped[j] = static_cast<std::int32_t>(staging_[j]);
          popped_made_up[j] = staging_made_up_[j] != 0 ? 1 : 0;
        }
      } else {
        std::copy(sums.begin(), sums.end(), popped.begin());
        std::copy(sums_made_up.begin(), sums_made_up.end(), popped_made_up.begin());
      }
      std::fill(sums.begin(), sums.end(), init);
      std::fill(sums_made_up.begin(), sums_made_up.end(), std::uint8_t{0});
      count = 0;
      reduce_and_append(block, popped, popped_made_up, rows);
    }
  }

  // Every input the feed holds must have been taken.
  assert_that(!feed.next(window.values.data() + MAX_SHIFT, window.made_up.data() + MAX_SHIFT),
              "feed_inputs.next().is_none()");
}

}  // namespace npu
