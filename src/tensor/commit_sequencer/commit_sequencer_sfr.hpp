#pragma once
// The checked views through which the commit sequencer reads its
// CommitSequencer SFR block. Fields not listed here are read as stored. Each
// view reads the block alone and returns a new value.

#include <cstddef>
#include <cstdint>

#include "isa/sfr/address_generation.hpp"
#include "isa/sfr/register_map.hpp"

namespace npu {

// The slice's bit of `slice_enable_bitmap_mask`; 256 or more is the fatal
// "assertion failed: slice_idx < MAX_NUM_OF_SLICES".
bool is_slice_enabled(const CommitSequencer& block, std::size_t slice);
// base + Σ strides × index over `limits`, unwrapped.
StridedAddressGenerator<std::int32_t> sequencer(const CommitSequencer& block);

}  // namespace npu
