#pragma once
// The per-slice state of the dot-product engine, which lives as long as the
// tensor unit of one task run: the register file of 16-bit weights, the
// accumulator rows with their contribution counters, and the staging words
// of byte packing. The loads fill the register file and the accumulators;
// the engine's steps read and update them from one instruction to the next.
//
// A DpeState is a view: the tensor unit keeps every slice's state in one
// lazily backed block, so that a task whose program never touches the tensor
// unit pays nothing for the megabytes of register files a PE has.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "util/debug.hpp"
#include "util/fatal.hpp"

namespace npu {

// Contract: the spans are disjoint from every other slice's and stay valid
// while the owning tensor unit lives; the state starts all zero.
class DpeState {
 public:
  DpeState(std::span<std::int16_t> register_file, std::span<std::int32_t> accumulators,
           std::span<std::uint16_t> counters, std::span<std::uint32_t> staging)
      : register_file_(register_file), accumulators_(accumulators), counters_(counters), staging_(staging) {}

  // register_file_size weights.
  std::span<std::int16_t> register_file() const { return register_file_; }

  // num_accumulator_entries rows of mac_width lanes each.
  std::size_t num_rows() const { return counters_.size(); }
  std::size_t lanes() const { return staging_.size(); }
  // Row `row`'s accumulators; a row at or beyond num_rows() is fatal.
  std::span<std::int32_t> acc(std::size_t row) const {
    check_row(row);
    return accumulators_.subspan(row * lanes(), lanes());
  }
  // Contributions the row received since it was last reset.
  std::uint16_t& counter(std::size_t row) const {
    check_row(row);
    return counters_[row];
  }

  // mac_width words of byte packing.
  std::span<std::uint32_t> staging() const { return staging_; }

 private:
  void check_row(std::size_t row) const {
    if (row >= num_rows()) fatal("index out of bounds: the len is {} but the index is {}", num_rows(), row);
  }

  std::span<std::int16_t> register_file_;
  std::span<std::int32_t> accumulators_;
  std::span<std::uint16_t> counters_;
  std::span<std::uint32_t> staging_;
};

// One accumulator row as its debug form shows it:
// "AccumulatorRow { counter: 0, acc: [1, -2] }".
struct AccumulatorRowView {
  std::uint16_t counter;
  std::span<const std::int32_t> acc;
};
void debug_fmt(DebugOut& out, const AccumulatorRowView& row);

// Every row, in a list: "[AccumulatorRow { ... }, ...]".
void debug_accumulators(DebugOut& out, const DpeState& state);
std::string accumulators_debug_string(const DpeState& state);

}  // namespace npu
