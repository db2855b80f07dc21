#pragma once
// What the dot-product engine hands on for one slice: its output rows of
// 32-bit values, in order, stored flat, and which values derive from a value
// the engine made up (the random padding of a short flit or of lanes beyond
// the input window). The global adder tree and the vector engine follow the
// same rule as the engine: a check never fails on a made-up value;
// arithmetic on it wraps.
//
// The marks are one bit per value, kept only once a value is made up: rows
// of data alone, the common case, carry none, and their stages can skip
// every look at a mark.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tensor/flat_buffer.hpp"
#include "util/checked.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"

namespace npu {

// Mark i of a bit span: bit i % 64 of word i / 64.
inline bool mark_at(std::span<const std::uint64_t> bits, std::size_t i) { return (bits[i / 64] >> (i % 64) & 1) != 0; }
inline void set_mark(std::span<std::uint64_t> bits, std::size_t i) { bits[i / 64] |= std::uint64_t{1} << (i % 64); }

// Contract: rows keep the order in which they were appended; a value's flat
// index is its position in values(). made_up_bits() is empty while no value
// may be made up; otherwise it covers every value, and its bits beyond the
// last value are clear.
class OutputRows {
 public:
  std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  bool empty() const { return size() == 0; }

  // Row k's values; k at or beyond size() is fatal.
  std::span<const std::int32_t> row(std::size_t k) const {
    return std::span<const std::int32_t>(values_).subspan(start(k), length(k));
  }
  // The flat index of row k's first value; k = size() gives the number of values.
  std::size_t row_start(std::size_t k) const {
    if (starts_.empty() && k == 0) return 0;
    return at(starts_, k);
  }
  // Every value of every row, in row order; writable in place.
  std::span<const std::int32_t> values() const { return values_; }
  std::span<std::int32_t> values() { return values_; }

  // Whether value j of row k derives from a made-up value (1) or not (0).
  std::uint8_t made_up(std::size_t k, std::size_t j) const {
    if (j >= length(k)) fatal("index out of bounds: the len is {} but the index is {}", length(k), j);
    return made_up_bits_.empty() ? 0 : static_cast<std::uint8_t>(mark_at(made_up_bits_, start(k) + j));
  }
  std::span<const std::uint64_t> made_up_bits() const { return made_up_bits_; }
  // The marks to write, made all clear when there were none.
  std::span<std::uint64_t> writable_made_up_bits();
  // Marks value `index` (a flat index below values().size()) as made up.
  void mark_made_up(std::size_t index) { set_mark(writable_made_up_bits(), index); }

  // Whether both hold as many rows, each as long as its partner.
  bool same_shape(const OutputRows& other) const {
    return size() == other.size() && (empty() || starts_ == other.starts_);
  }

  // Appends a row of `length` values, all 0 and of data, and hands out its
  // values to fill in.
  std::span<std::int32_t> append_row(std::size_t length);
  // Appends a row of `length` values of data: `values` (at most `length`),
  // then zeros.
  void append_row(std::span<const std::int32_t> values, std::size_t length);
  // The same, value j of `values` made up where made_up[j] != 0 (`made_up`
  // is as long as `values`).
  void append_row(std::span<const std::int32_t> values, std::span<const std::uint8_t> made_up, std::size_t length);
  // Hands `fill` room for `most` values; the number it returns, of the
  // values it wrote from the room's start, is appended as rows of `width`
  // (the last possibly shorter), all of data. A width of 0 is fatal.
  template <class Fill>
  void append_rows(std::size_t most, std::size_t width, Fill&& fill) {
    if (width == 0) fatal("assertion failed: width != 0");
    const std::size_t begin = grow(most);
    const std::size_t count = fill(std::span<std::int32_t>(values_).subspan(begin));
    NPU_ASSERT(count <= most);
    values_.resize(begin + count);
    cut_rows(begin, width);
  }
  // Appends rows [first, end) of `from`, with their marks.
  void append_rows_of(const OutputRows& from, std::size_t first, std::size_t end);

  // No rows; the storage is kept for the next instruction.
  void clear() {
    values_.clear();
    made_up_bits_.clear();
    starts_.clear();
  }
  void reserve_rows(std::size_t rows) { starts_.reserve(rows + 1); }
  void reserve_values(std::size_t values) { values_.reserve(values); }
  // The bytes of its storage, used or not.
  std::size_t storage_bytes() const {
    return values_.capacity() * sizeof(std::int32_t) + made_up_bits_.capacity() * sizeof(std::uint64_t) +
           starts_.capacity() * sizeof(std::size_t);
  }

 private:
  std::size_t start(std::size_t k) const {
    if (k >= size()) fatal("index out of bounds: the len is {} but the index is {}", size(), k);
    return starts_[k];
  }
  std::size_t length(std::size_t k) const {
    const std::size_t first = start(k);
    return starts_[k + 1] - first;
  }
  // Grows the values by `count`, and the marks with them while there are
  // any; the index of the first new value.
  std::size_t grow(std::size_t count);
  // The values from `begin` on as rows of `width`.
  void cut_rows(std::size_t begin, std::size_t width);

  FlatBuffer<std::int32_t> values_;
  FlatBuffer<std::uint64_t> made_up_bits_;
  std::vector<std::size_t> starts_;  // size() + 1 entries, or none
};

// The rows as nested lists of decimal values: "[[1, -2], [3]]".
void debug_fmt(DebugOut& out, const OutputRows& rows);

}  // namespace npu
