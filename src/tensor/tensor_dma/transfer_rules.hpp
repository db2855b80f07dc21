#pragma once
// What every tensor-DMA transfer is checked against before it moves a byte,
// and how much of it may be gathered before it writes any.

#include <cstdint>

#include "util/report.hpp"

namespace npu {

// The first strides are the element steps of the two walks: the SRAM one
// must be `mac_width` ("sram_seq last({}) should be {}"), the DRAM one
// `size_dram_bulk` ("dram_seq last({}) should be {}").
Result<void> check_first_strides(std::int64_t sram_stride, std::int64_t dram_stride);

// The most bytes a tensor transfer gathers before it writes any: what the
// PE's SRAM holds. A transfer that gathers no more is done as a whole,
// every read of a network before its first write. One that moves more (its
// walks must revisit addresses or read the zeros of unbacked windows) moves
// one element at a time, so that a descriptor's limits never size an
// allocation; should it fail part of the way, the elements before the
// failure stay moved.
std::uint64_t gather_limit();

// The most DRAM bytes a transfer moved element by element reads in one access.
inline constexpr std::uint64_t MAX_RUN_BYTES = 64 * 1024;

}  // namespace npu
