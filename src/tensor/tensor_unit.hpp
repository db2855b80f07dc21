#pragma once
// The tensor-unit state of one task run of a PE. Every SRAM slice has its own
// copy of the unit's SFR image, so that slices can be configured apart; the
// SFR instructions write the same word into every slice's image, and only a
// load from SRAM gives the slices different contents. Beside the per-slice
// images the unit keeps one tensor-DMA register block for the whole PE.
//
// The run loop builds a fresh unit for every task and drops it when the task
// ends: SFR values never carry over from one task to the next.

#include <cstddef>
#include <span>
#include <vector>

#include "isa/register_map.hpp"

namespace npu {

class TensorUnit {
 public:
  // One all-zero RegisterMap per slice (`num_slices` of the process-wide
  // configuration) and an all-zero tensor-DMA block.
  TensorUnit();

  // The per-slice SFR images, slice 0 first. Their number never changes.
  std::span<RegisterMap> register_maps() { return register_maps_; }
  std::span<const RegisterMap> register_maps() const { return register_maps_; }

  // Written and read only by the tensor-memory instructions.
  TensorDMARegisterMap& tensor_dma() { return tensor_dma_; }
  const TensorDMARegisterMap& tensor_dma() const { return tensor_dma_; }

 private:
  TensorDMARegisterMap tensor_dma_{};
  std::vector<RegisterMap> register_maps_;
};

}  // namespace npu
