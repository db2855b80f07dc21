#include "isa/sfr/sfr_accessors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "config/config.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

namespace {

using Limits = std::array<std::uint16_t, SEQUENCER_DIMS>;

// The first `count` limits; more than there are is fatal.
std::span<const std::uint16_t> leading_limits(const Limits& limits, std::size_t count) {
  if (count > limits.size()) fatal("range end index {} out of range for slice of length {}", count, limits.size());
  return std::span<const std::uint16_t>(limits).first(count);
}

// The limits from `start` on; a start beyond them is fatal.
std::span<const std::uint16_t> trailing_limits(const Limits& limits, std::size_t start) {
  if (start > limits.size()) fatal("range start index {} out of range for slice of length {}", start, limits.size());
  return std::span<const std::uint16_t>(limits).subspan(start);
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

AdderTreeOperation adder_tree_operation(std::uint8_t code, std::string_view field) {
  if (code > static_cast<std::uint8_t>(AdderTreeOperation::Max)) fatal("invalid {}: {}", field, unsigned{code});
  return static_cast<AdderTreeOperation>(code);
}

}  // namespace

FetchUnit FetchUnit::from_params(FetchParams params) {
  const FetchSequencer& fetch = params.sequencer;
  const FetchNetwork& network = params.network;
  const Result<std::uint64_t> packets = npu::fetch_count(fetch.sequencer, network.words_per_packet);
  if (!packets) fatal(packets.error().message());

  FetchUnit block;
  // fetch_count has checked that the count fits the register's 24 bits.
  block.fetch_count = convert<std::uint32_t>(*packets);
  block.words_per_packet = convert<std::uint8_t>(network.words_per_packet);
  block.last_dim = fetch.width_dim;
  block.last_dim_pad = static_cast<std::uint8_t>(fetch.fetch_with_pad);
  block.last_dim_rightmost_valid_count = fetch.rightmost_fetch_valid_count;
  block.num_zero_points = fetch.num_zero_points;
  block.zero_point0 = fetch.first_zero_point;
  block.zero_point1 = fetch.second_zero_point;
  block.base = fetch.sequencer.indexer.base;
  block.outer_dim0_size = network.outer_dim0_size;
  block.topology = static_cast<std::uint8_t>(network.broadcast);
  // A Sequencer always holds all 8 dimensions, as the registers do.
  block.limits = fetch.sequencer.limits;
  block.strides = fetch.sequencer.indexer.strides;
  return block;
}

StridedAddressGenerator<std::int32_t> sequencer(const FetchUnit& block) {
  return make_address_generator(block.limits, block.strides, std::int64_t{block.base});
}

std::uint32_t ValidBytesPerWord::operator()(std::span<const std::uint16_t> index) const {
  const std::uint16_t last_of_dim = checked_sub<std::uint16_t>(at(limits, last_dim), 1);
  const std::uint16_t i_dim = at(index, last_dim);
  const std::uint16_t i_0 = at(index, 0);
  const bool padded = pad != FetchPad::None;
  bool closes_dim0 = false;
  if (padded) {
    closes_dim0 = i_0 == checked_sub<std::uint16_t>(limits[0], 1);
    if (pad == FetchPad::Zero && i_0 == 0 && i_dim == 0) return 0;
  }
  const std::uint64_t width = access_width;
  std::uint64_t valid = width;
  if (i_dim == last_of_dim) {
    valid = std::min(saturating_sub(rightmost_valid_count, checked_mul(width, std::uint64_t{i_0})), width);
  } else if (padded && std::uint32_t{i_dim} + 1 == last_of_dim && closes_dim0) {
    valid = std::min(saturating_sub(rightmost_valid_count, width), width);
  }
  return static_cast<std::uint32_t>(valid);
}

AddressGenerator<ValidBytesPerWord> last_dim_padding(const FetchUnit& block) {
  if (block.last_dim_pad > static_cast<std::uint8_t>(FetchPad::Valid)) {
    fatal("invalid fetch pad: {}", unsigned{block.last_dim_pad});
  }
  const ValidBytesPerWord valid_bytes{
      .access_width = global_config().sram_access_width,
      .last_dim = block.last_dim,
      .rightmost_valid_count = block.last_dim_rightmost_valid_count,
      .pad = static_cast<FetchPad>(block.last_dim_pad),
      .limits = block.limits,
  };
  return AddressGenerator<ValidBytesPerWord>(block.limits, valid_bytes);
}

FetchTopology topology(const FetchUnit& block) {
  if (block.topology > static_cast<std::uint8_t>(FetchTopology::custom)) {
    fatal("invalid fetch topology: {}", unsigned{block.topology});
  }
  return static_cast<FetchTopology>(block.topology);
}

AdderTreeOperation local_adder_tree_operation(const DotProductEngine& block) {
  return adder_tree_operation(block.local_adder_tree_operation, "local adder tree operation");
}

DpeOperation operation(const DotProductEngine& block) {
  if (block.operation > static_cast<std::uint8_t>(DpeOperation::Unassigned)) {
    fatal("invalid dpe operation: {}", unsigned{block.operation});
  }
  return static_cast<DpeOperation>(block.operation);
}

std::uint64_t iteration_count(const DotProductEngine& block) { return limits_product(block.iter_seq_limits, 1); }

std::uint64_t pop_interval(const DotProductEngine& block) {
  return limits_product(trailing_limits(block.iter_seq_limits, block.pop_dim), 1);
}

DpeStepCounter step_counter(const DotProductEngine& block) {
  const std::uint64_t total = iteration_count(block);
  const std::uint64_t pop_period = limits_product(leading_limits(block.iter_seq_limits, block.pop_dim), 1);
  const std::uint64_t shift_period = limits_product(leading_limits(block.iter_seq_limits, block.shift_dim), 1);
  return DpeStepCounter{
      .index = 0, .total = total, .pop_period = pop_period, .shift_period = shift_period, .block = &block};
}

StridedAddressGenerator<std::int8_t> acc_indexer(const DotProductEngine& block) {
  const std::uint64_t window = global_config().accumulator_entries_per_group(block.mac_rows);
  return make_address_generator(block.iter_seq_limits, block.acc_indexer_strides, std::int64_t{block.acc_indexer_base},
                                convert<std::int64_t>(window));
}

DpeIndexers indexers(const DotProductEngine& block) {
  return DpeIndexers{
      .reg_indexer = make_address_generator(block.iter_seq_limits, block.reg_indexer_strides,
                                            std::int64_t{block.reg_indexer_base}),
      .step_counter = step_counter(block),
      .acc_indexer = acc_indexer(block),
  };
}

AdderTreeOperation operation(const GlobalAdderTree& block) {
  return adder_tree_operation(block.global_adder_tree_operation, "global adder tree operation");
}

StridedAddressGenerator<std::int8_t> sequencer(const GlobalAdderTree& block) {
  return make_address_generator(block.limits, block.strides, std::int64_t{block.base});
}

bool is_slice_enabled(const CommitSequencer& block, std::size_t slice) {
  return block.slice_enable_bitmap_mask.is_set(slice);
}

StridedAddressGenerator<std::int32_t> sequencer(const CommitSequencer& block) {
  return make_address_generator(block.limits, block.strides, std::int64_t{block.base});
}

VeIoMode io_mode(const VectorEngine& block) {
  if (block.io_mode > static_cast<std::uint8_t>(VeIoMode::binary_i32_to_i32)) {
    fatal("invalid ve inout mode:{}", unsigned{block.io_mode});
  }
  return static_cast<VeIoMode>(block.io_mode);
}

bool is_binary_mode(const VectorEngine& block) { return io_mode(block) >= VeIoMode::binary_i9_to_i8; }

void display_fmt(std::string& out, const EnableBitmap& bitmap) {
  fmt::format_to(std::back_inserter(out), "{:#08b}", bitmap.value());
}

}  // namespace npu
