#pragma once
// The checked views through which the dot-product engine reads its
// DotProductEngine SFR block: its operations decoded into their enumerations,
// its step schedule and the indexers it walks. Fields not listed here are read
// as stored.
//
// Each view reads the block and nothing else, besides the hardware
// configuration where stated, and returns a new value, so the slices call them
// concurrently without locks. Every failure is a fatal error: an image field
// out of its range is a broken rule of the program.

#include <cstdint>

#include "isa/sfr/address_generation.hpp"
#include "isa/sfr/register_map.hpp"
#include "tensor/adder_tree_operation.hpp"

namespace npu {

// The dot-product engine's operation per step; 6 has no engine behaviour.
enum class DpeOperation : std::uint8_t {
  Accumulate = 0,
  InitAccumulate = 1,
  Maximum = 2,
  InitMaximum = 3,
  Lookup = 4,
  PackBytes = 5,
  Unassigned = 6,
};

// 2 or more is the fatal "invalid local adder tree operation: {}".
AdderTreeOperation local_adder_tree_operation(const DotProductEngine& block);
// 7 or more is the fatal "invalid dpe operation: {}".
DpeOperation operation(const DotProductEngine& block);
// The product of the 8 `iter_seq_limits`; an overflow is fatal.
std::uint64_t iteration_count(const DotProductEngine& block);
// The product of `iter_seq_limits`[pop_dim .. 8] (1 for pop_dim 8); pop_dim
// above 8 is fatal.
std::uint64_t pop_interval(const DotProductEngine& block);

// The step schedule of the dot-product engine. The engine advances `index`
// once per step and ends the run at `total`; step k takes a new input (with
// `initial_shift`) when k mod pop_period is 0, else shifts by `shift_stride`
// when k mod shift_period is 0. A period of 0 is the engine's fatal division
// by zero.
struct DpeStepCounter {
  std::uint64_t index = 0;
  std::uint64_t total = 0;         // product of all 8 iter_seq_limits
  std::uint64_t pop_period = 1;    // product of the first pop_dim limits
  std::uint64_t shift_period = 1;  // product of the first shift_dim limits
  // The block the schedule was made from; it must outlive the counter.
  const DotProductEngine* block = nullptr;

  bool operator==(const DpeStepCounter&) const = default;
};

// pop_dim or shift_dim above 8 is fatal.
DpeStepCounter step_counter(const DotProductEngine& block);

// The accumulator index of every step: `acc_indexer_base` + Σ
// `acc_indexer_strides` × index over `iter_seq_limits`, wrapped into the
// accumulator window of a group of `mac_rows` rows
// (Config::accumulator_entries_per_group; 0, no wrap, when mac_rows exceeds
// the MAC array; mac_rows 0 is fatal).
StridedAddressGenerator<std::int8_t> acc_indexer(const DotProductEngine& block);

// What the engine consumes together, one element of each per step.
struct DpeIndexers {
  // `reg_indexer_base` + Σ `reg_indexer_strides` × index, unwrapped.
  StridedAddressGenerator<std::int16_t> reg_indexer;
  DpeStepCounter step_counter;
  StridedAddressGenerator<std::int8_t> acc_indexer;
};

// Fatal as step_counter and acc_indexer are.
DpeIndexers indexers(const DotProductEngine& block);

}  // namespace npu
