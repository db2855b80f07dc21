#pragma once
// The tensor load: DRAM to SRAM, network after network. Each network reads
// the pieces of its DRAM walk (`size_dram_bulk` bytes each) and writes them
// as the elements of its SRAM walk (`mac_width` bytes each), in walk order.
//
// A network of a transfer done as a whole (see gather_limit) reads all its
// pieces before its first write: each run of consecutive pieces in one DRAM
// access, the pieces beyond the end of what DRAM holds one by one (each
// lengthens DRAM on its own, with its own warning), and then writes each
// row of SRAM elements that lies in one slice at once unless a trace
// records the elements one by one. Where no read can fail or show (DRAM
// holds every run, every SRAM row lies in one slice, no trace), the runs go
// straight from DRAM into the SRAM rows instead, which ends the same. A
// larger transfer moves element by element, reading at most MAX_RUN_BYTES
// of DRAM ahead of its writes.

#include <cstdint>
#include <span>
#include <vector>

#include "isa/sfr/tensor_config.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_dma/load_network.hpp"
#include "tensor/tensor_dma/load_straight.hpp"
#include "tensor/tensor_dma/row_walk.hpp"
#include "tensor/tensor_dma/tensor_dram.hpp"
#include "tensor/tensor_dma/transfer_rules.hpp"
#include "util/report.hpp"

namespace npu {

// The first strides of both walks (see check_first_strides).
inline Result<void> check_load(const LoadTensor& record) {
  return check_first_strides(first_stride(record.write), first_stride(record.read));
}

// Moves the networks of a checked load. The first failure ends it with its
// report; the networks before it stay written.
template <TensorDram D>
Result<void> load_tensor(const LoadTensor& record, PeDataMemory& sram, D& dram) {
  const LoadShape shape = load_shape(record);
  std::vector<DramRun> runs;
  std::vector<std::span<std::uint8_t>> parts;
  for (std::uint64_t network = 0; network < record.network; ++network) {
    const LoadNetwork placed = place_load_network(record, network);
    if (shape.whole && straight_runs(record, shape, placed, dram, runs)) {
      if (Result<void> loaded = load_straight(record, shape, placed, runs, sram, dram, parts); !loaded) return loaded;
      continue;
    }
    if (Result<void> loaded = NetworkLoad<D>(record, shape, placed, sram, dram).run(); !loaded) return loaded;
  }
  return {};
}

}  // namespace npu
