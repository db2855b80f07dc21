/*
 * Turns the raw fields of a dot-product block into the checked values and step periods its
 * execution runs on. The sequencer limits form an odometer whose dimension 0 turns fastest, and a
 * split at `pop_dim` or `shift_dim` separates the steps within one period from the repeats of that
 * period. The functions hold no state of their own and derive their results anew from the block at
 * each call.
 */
#include "tensor/dot_product_engine/dot_product_engine_sfr.hpp"

#include <array>
#include <cstddef>
#include <span>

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
  // A start equal to the number of limits passes and gives an empty span.
  return std::span<const std::uint16_t>(limits).subspan(start);
}

}  // namespace

AdderTreeOperation local_adder_tree_operation(const DotProductEngine& block) {
  return adder_tree_operation(block.local_adder_tree_operation, "local adder tree operation");
}

DpeOperation operation(const DotProductEngine& block) {
  // `Unassigned` itself passes here; `DpeState::execute` rejects it only once a step reaches its
  // row switch.
  if (block.operation > static_cast<std::uint8_t>(DpeOperation::Unassigned)) {
    fatal("invalid dpe operation: {}", unsigned{block.operation});
  }
  return static_cast<DpeOperation>(block.operation);
}

std::uint64_t iteration_count(const DotProductEngine& block) { return limits_product(block.iter_seq_limits, 1); }

// With limits 4, 3, 2 and then ones, a `pop_dim` of 1 gives 3 * 2 = 6 here, while `step_counter`
// gets a pop period of 4 and a total of 24.
std::uint64_t pop_interval(const DotProductEngine& block) {
  return limits_product(trailing_limits(block.iter_seq_limits, block.pop_dim), 1);
}

DpeStepCounter step_counter(const DotProductEngine& block) {
  const std::uint64_t total = iteration_count(block);
  const std::uint64_t pop_period = limits_product(leading_limits(block.iter_seq_limits, block.pop_dim), 1);
  const std::uint64_t shift_period = limits_product(leading_limits(block.iter_seq_limits, block.shift_dim), 1);
  // The counter keeps a pointer to the block, so the block must outlive it.
  return DpeStepCounter{
      .index = 0, .total = total, .pop_period = pop_period, .shift_period = shift_period, .block = &block};
}

StridedAddressGenerator<std::int8_t> acc_indexer(const DotProductEngine& block) {
  const std::uint64_t window = global_config().accumulator_entries_per_group(block.mac_rows);
  return make_address_generator(block.iter_seq_limits, block.acc_indexer_strides, std::int64_t{block.acc_indexer_base},
                                convert<std::int64_t>(window));
}

DpeIndexers indexers(const DotProductEngine& block) {
  // Only the accumulator addresses get a window; the register addresses are generated without one.
  return DpeIndexers{
      .reg_indexer = make_address_generator(block.iter_seq_limits, block.reg_indexer_strides,
                                            std::int64_t{block.reg_indexer_base}),
      .step_counter = step_counter(block),
      .acc_indexer = acc_indexer(block),
  };
}

}  // namespace npu
