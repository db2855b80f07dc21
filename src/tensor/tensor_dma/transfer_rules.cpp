/*
 * Checks a transfer's first strides and bounds its gathering, both from the process-wide
 * configuration read at each call.
 */
#include "tensor/tensor_dma/transfer_rules.hpp"

#include <fmt/format.h>

#include "config/config.hpp"

namespace npu {

Result<void> check_first_strides(std::int64_t sram_stride, std::int64_t dram_stride) {
  const Config& config = global_config();
  // The SRAM stride goes first: when both are wrong, only its report is returned.
  if (sram_stride != config.mac_width) {
    return fail(fmt::format("sram_seq last({}) should be {}", sram_stride, config.mac_width));
  }
  if (dram_stride != config.size_dram_bulk) {
    return fail(fmt::format("dram_seq last({}) should be {}", dram_stride, config.size_dram_bulk));
  }
  return {};
}

std::uint64_t gather_limit() { return global_config().size_actual_sram(); }

}  // namespace npu
