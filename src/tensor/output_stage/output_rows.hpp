#pragma once
// What the dot-product engine hands on for one slice: its output rows of
// 32-bit values, in order, stored flat, each value with a mark that says
// whether it derives from a value the engine made up (the random padding of
// a short flit or of lanes beyond the input window). The global adder tree
// and the vector engine follow the same rule as the engine: a check never
// fails on a made-up value; arithmetic on it wraps.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tensor/flat_buffer.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"

namespace npu {

class OutputRows {
 public:
  std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  bool empty() const { return size() == 0; }

  // Row k's values and their marks (1: derived from a made-up value); k at
  // or beyond size() is fatal.
  std::span<const std::int32_t> row(std::size_t k) const {
    return std::span<const std::int32_t>(values_).subspan(start(k), length(k));
  }
  std::span<const std::uint8_t> made_up(std::size_t k) const {
    return std::span<const std::uint8_t>(made_up_).subspan(start(k), length(k));
  }
  // Every value of every row, in row order, and their marks.
  std::span<const std::int32_t> values() const { return values_; }
  std::span<const std::uint8_t> made_up() const { return made_up_; }

  // Appends a row of `length` values, all 0 and of data, and hands out its
  // values and marks to fill in.
  struct NewRow {
    std::span<std::int32_t> values;
    std::span<std::uint8_t> made_up;
  };
  NewRow append_row(std::size_t length) {
    if (starts_.empty()) starts_.push_back(0);
    const std::size_t begin = values_.size();
    values_.resize(begin + length);
    made_up_.resize(begin + length);
    std::fill(values_.begin() + static_cast<std::ptrdiff_t>(begin), values_.end(), 0);
    std::fill(made_up_.begin() + static_cast<std::ptrdiff_t>(begin), made_up_.end(), std::uint8_t{0});
    starts_.push_back(values_.size());
    return {std::span<std::int32_t>(values_).subspan(begin), std::span<std::uint8_t>(made_up_).subspan(begin)};
  }

  // No rows; the storage is kept for the next instruction.
  void clear() {
    values_.clear();
    made_up_.clear();
    starts_.clear();
  }
  void reserve_rows(std::size_t rows) { starts_.reserve(rows + 1); }

 private:
  std::size_t start(std::size_t k) const {
    if (k >= size()) fatal("index out of bounds: the len is {} but the index is {}", size(), k);
    return starts_[k];
  }
  std::size_t length(std::size_t k) const { return starts_[k + 1] - starts_[k]; }

  FlatBuffer<std::int32_t> values_;
  FlatBuffer<std::uint8_t> made_up_;
  std::vector<std::size_t> starts_;  // size() + 1 entries, or none
};

// The rows as nested lists of decimal values: "[[1, -2], [3]]".
void debug_fmt(DebugOut& out, const OutputRows& rows);

}  // namespace npu
