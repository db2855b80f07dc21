/*
 * Copies one equal piece out of each slice in a run, checking the bounds of a slice before its
 * bytes are read.
 */
#include "util/slice.hpp"

#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

std::vector<std::uint8_t> gather_from_slices(std::span<const std::span<const std::uint8_t>> slices, std::size_t first,
                                             std::size_t offset, std::size_t total, std::size_t count) {
  // Must precede the division, which relies on count not being 0. With total 12 and count 3 a
  // piece is 4 bytes, and offset 8 then takes bytes 8 to 11 of each slice.
  assert_that(checked_rem(total, count) == 0, "total % count == 0");
  const std::size_t piece = total / count;
  const std::size_t end = checked_add(offset, piece);
  std::vector<std::uint8_t> gathered;
  gathered.reserve(total);
  for (std::size_t i = 0; i < count; ++i) {
    const std::span<const std::uint8_t> slice = at(slices, checked_add(first, i));
    if (end > slice.size()) fatal("range end index {} out of range for slice of length {}", end, slice.size());
    gathered.insert(gathered.end(), slice.begin() + static_cast<std::ptrdiff_t>(offset),
                    slice.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return gathered;
}

}  // namespace npu
