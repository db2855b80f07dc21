/*
 * Keeps three flat arrays in step: the values, the optional mark words and the row boundaries.
 * Appending goes through grow, which lengthens values and marks; the caller then pushes the new
 * end into starts_, and until it does the last boundary lags behind the values.
 */
#include "tensor/output_stage/output_rows.hpp"

#include <algorithm>
#include <cstring>

namespace npu {

namespace {

constexpr std::size_t BITS_PER_WORD = 64;

// Rounds up: 64 values take one word, 65 take two, and no values take none.
std::size_t words_for(std::size_t values) { return (values + BITS_PER_WORD - 1) / BITS_PER_WORD; }

}  // namespace

std::span<std::uint64_t> OutputRows::writable_made_up_bits() {
  // Empty words stand for all clear, so the first mark needs zeroed words for every value already
  // stored, not just for the newest row.
  if (made_up_bits_.empty() && !values_.empty()) made_up_bits_.resize(words_for(values_.size()), 0);
  return made_up_bits_;
}

std::size_t OutputRows::grow(std::size_t count) {
  // The leading 0 lets row k run from starts_[k] to starts_[k + 1]: a first row of three values
  // gives {0, 3}.
  if (starts_.empty()) starts_.push_back(0);
  const std::size_t begin = values_.size();
  values_.resize(begin + count);
  if (!made_up_bits_.empty()) made_up_bits_.resize(words_for(values_.size()), 0);
  return begin;
}

std::span<std::int32_t> OutputRows::append_row(std::size_t length) {
  const std::size_t begin = grow(length);
  starts_.push_back(values_.size());
  const std::span<std::int32_t> row = std::span<std::int32_t>(values_).subspan(begin);
  std::ranges::fill(row, 0);
  return row;
}

void OutputRows::append_row(std::span<const std::int32_t> values, std::size_t length) {
  NPU_ASSERT(values.size() <= length);
  const std::size_t begin = grow(length);
  starts_.push_back(values_.size());
  std::ranges::copy(values, values_.begin() + static_cast<std::ptrdiff_t>(begin));
  std::fill(values_.begin() + static_cast<std::ptrdiff_t>(begin + values.size()), values_.end(), 0);
}

void OutputRows::append_row(std::span<const std::int32_t> values, std::span<const std::uint8_t> made_up,
                            std::size_t length) {
  NPU_ASSERT(made_up.size() == values.size());
  const std::size_t first = values_.size();
  append_row(values, length);
  // Returning here keeps a row without marks from creating the mark words.
  if (std::ranges::none_of(made_up, [](std::uint8_t mark) { return mark != 0; })) return;
  for (std::size_t j = 0; j < made_up.size(); ++j) {
    if (made_up[j] != 0) mark_made_up(first + j);
  }
}

// Ten values in rows of 4 from index 0 push 4 and 8 in the loop, then the end 10. Eight values
// push 4, then 8 once, as the loop stops short of the end. The width must not be 0.
void OutputRows::cut_rows(std::size_t begin, std::size_t width) {
  starts_.reserve(starts_.size() + (values_.size() - begin) / width + 1);
  for (std::size_t first = begin + width; first < values_.size(); first += width) starts_.push_back(first);
  if (values_.size() != begin) starts_.push_back(values_.size());
}

void OutputRows::append_rows_of(const OutputRows& from, std::size_t first, std::size_t end) {
  if (first >= end) return;
  const std::size_t source = from.row_start(first);
  const std::size_t count = from.row_start(end) - source;
  const std::size_t begin = grow(count);
  // Boundaries are rebased: a source row 5 to 8, copied to index 20, ends at 23. This comes before
  // the return for no values, so rows of length 0 still count.
  for (std::size_t k = first + 1; k <= end; ++k) starts_.push_back(begin + from.starts_[k] - source);
  if (count == 0) return;
  std::memcpy(values_.data() + begin, from.values_.data() + source, count * sizeof(std::int32_t));
  if (from.made_up_bits_.empty()) return;
  // Taken after grow, so that the span covers the new values.
  const std::span<std::uint64_t> bits = writable_made_up_bits();
  for (std::size_t i = 0; i < count; ++i) {
    if (mark_at(from.made_up_bits_, source + i)) set_mark(bits, begin + i);
  }
}

void debug_fmt(DebugOut& out, const OutputRows& rows) {
  DebugList list = out.debug_list();
  for (std::size_t k = 0; k < rows.size(); ++k) list.entry(rows.row(k));
  list.finish();
}

}  // namespace npu
