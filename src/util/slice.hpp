#pragma once
// Builds one buffer from equal pieces taken at the same offset of
// consecutive per-slice byte buffers: the tensor unit's read of data that is
// spread over the slices of a PE's SRAM.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace npu {

// Bytes [offset, offset + total / count) of slices first, first + 1, ...,
// first + count - 1, in slice order; `total` bytes in all.
// Contract: count is not 0 and divides total, the slices exist and each is
// long enough for its piece (the offset must lie within each slice even when
// the piece is empty). A violation is a fatal error.
std::vector<std::uint8_t> gather_from_slices(std::span<const std::span<const std::uint8_t>> slices, std::size_t first,
                                             std::size_t offset, std::size_t total, std::size_t count);

}  // namespace npu
