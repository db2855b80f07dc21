/*
 * Reads a block's slice mask and builds its address generator, widening the base to 64 bits on the
 * way.
 */
#include "tensor/commit_sequencer/commit_sequencer_sfr.hpp"

namespace npu {

bool is_slice_enabled(const CommitSequencer& block, std::size_t slice) {
  return block.slice_enable_bitmap_mask.is_set(slice);
}

StridedAddressGenerator<std::int32_t> sequencer(const CommitSequencer& block) {
  return make_address_generator(block.limits, block.strides, std::int64_t{block.base});
}

}  // namespace npu
