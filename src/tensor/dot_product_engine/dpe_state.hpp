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
//
// Beside each accumulator lane the state keeps whether its value derives
// from a value the engine made up (the random padding of a short input), and
// beside each staging word which of its last four bytes did: no check may
// fail on such a value, and the rows the engine hands on carry the mark.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "isa/sfr/register_map.hpp"
#include "tensor/fetch_unit/fetch_unit.hpp"
#include "tensor/output_stage/output_rows.hpp"
#include "tensor/output_stage/row_sink.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"

namespace npu {

// Contract: the spans are disjoint from every other slice's and stay valid
// while the owning tensor unit lives; the state starts all zero.
class DpeState {
 public:
  DpeState(std::span<std::int16_t> register_file, std::span<std::int32_t> accumulators,
           std::span<std::uint8_t> accumulators_made_up, std::span<std::uint16_t> counters,
           std::span<std::uint32_t> staging, std::span<std::uint8_t> staging_made_up)
      : register_file_(register_file),
        accumulators_(accumulators),
        accumulators_made_up_(accumulators_made_up),
        counters_(counters),
        staging_(staging),
        staging_made_up_(staging_made_up) {}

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
  // Per lane of row `row`: 1 when its value derives from a made-up one.
  std::span<std::uint8_t> acc_made_up(std::size_t row) const {
    check_row(row);
    return accumulators_made_up_.subspan(row * lanes(), lanes());
  }
  // Contributions the row received since it was last reset.
  std::uint16_t& counter(std::size_t row) const {
    check_row(row);
    return counters_[row];
  }

  // mac_width words of byte packing, and per word a bit for each of its
  // last four bytes that was made up (bit 0 the newest).
  std::span<std::uint32_t> staging() const { return staging_; }
  std::span<std::uint8_t> staging_made_up() const { return staging_made_up_; }

  // The engine's run over one instruction's input: hands its output rows,
  // in order, to `rows`. Every failure is fatal.
  void execute(FetchStream& packets, const RegisterMap& map, RowSink& rows) const;
  // The same, appending the rows to `rows`.
  void execute(FetchStream& packets, const RegisterMap& map, OutputRows& rows) const;

 private:
  void check_row(std::size_t row) const {
    if (row >= num_rows()) fatal("index out of bounds: the len is {} but the index is {}", num_rows(), row);
  }

  std::span<std::int16_t> register_file_;
  std::span<std::int32_t> accumulators_;
  std::span<std::uint8_t> accumulators_made_up_;
  std::span<std::uint16_t> counters_;
  std::span<std::uint32_t> staging_;
  std::span<std::uint8_t> staging_made_up_;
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
