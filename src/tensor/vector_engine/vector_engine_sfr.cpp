#include "tensor/vector_engine/vector_engine_sfr.hpp"

#include "util/fatal.hpp"

namespace npu {

VeIoMode io_mode(const VectorEngine& block) {
  if (block.io_mode > static_cast<std::uint8_t>(VeIoMode::binary_i32_to_i32)) {
    fatal("invalid ve inout mode:{}", unsigned{block.io_mode});
  }
  return static_cast<VeIoMode>(block.io_mode);
}

bool is_binary_mode(const VectorEngine& block) { return io_mode(block) >= VeIoMode::binary_i9_to_i8; }

}  // namespace npu
