/*
 * Rejects a tensor move before any byte is copied unless both walks step by exactly one element in
 * their first dimension.
 */
#include "tensor/tensor_dma/move.hpp"

#include <fmt/format.h>

#include "config/config.hpp"

namespace npu {

Result<void> check_move(const MoveTensor& record) {
  const Config& config = global_config();
  const std::int64_t source_stride = first_stride(record.read);
  if (source_stride != config.mac_width) {
    return fail(fmt::format("sram_seq last({}) should be {}", source_stride, config.mac_width));
  }
  const std::int64_t destination_stride = first_stride(record.write);
  // The source stride already equals `mac_width` here, so this comparison holds the destination to
  // it too.
  if (destination_stride != source_stride) {
    return fail(fmt::format("sram_seq last({}) should be {}", destination_stride, config.mac_width));
  }
  return {};
}

}  // namespace npu
