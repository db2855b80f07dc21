#pragma once
// One network of a tensor load straight from DRAM into the SRAM store: each
// DRAM run in one access, scattered over the SRAM rows its bytes go to. It
// is taken only where it ends as the plain load does (load_network.hpp):
// DRAM holds every run, so no read fails, lengthens DRAM or warns, and the
// order of reads and writes cannot show; every SRAM row lies in one slice;
// and no trace records the writes element by element.

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "isa/sfr/tensor_config.hpp"
#include "isa/values/dram_address.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_dma/dram_runs.hpp"
#include "tensor/tensor_dma/load_network.hpp"
#include "tensor/tensor_dma/sram_rows.hpp"
#include "tensor/tensor_dma/tensor_dram.hpp"
#include "util/checked.hpp"
#include "util/report.hpp"
#include "util/trace.hpp"

namespace npu {

// Whether the DRAM walk moved by `offset` goes by rows, none starting below 0.
bool dram_rows_in_reach(const Sequencer<std::uint64_t>& sequence, std::uint64_t offset);

// The runs of the network's DRAM walk, into `runs`, where the network can
// go straight; false where it cannot.
template <TensorDram D>
bool straight_runs(const LoadTensor& record, const LoadShape& shape, const LoadNetwork& network, D& dram,
                   std::vector<DramRun>& runs) {
  if (trace::enabled() || !dram_rows_in_reach(record.read, network.dram_offset) ||
      !rows_in_store(record.write, network.sram_offset, shape.element) ||
      try_mul(iteration_count(record.read.limits), shape.bulk) !=
          try_mul(iteration_count(record.write.limits), shape.element)) {
    return false;
  }
  runs.clear();
  DramRuns walk(record.read, network.dram_offset, shape.bulk, std::numeric_limits<std::uint64_t>::max());
  while (const std::optional<DramRun> run = walk.next()) {
    if (!DramAddress::try_from(run->address) || !dram.holds(run->address, run->pieces * shape.bulk)) return false;
    runs.push_back(*run);
  }
  return true;
}

// Reads the runs into the network's SRAM rows; `parts` is scratch.
template <TensorDram D>
Result<void> load_straight(const LoadTensor& record, const LoadShape& shape, const LoadNetwork& network,
                           std::span<const DramRun> runs, PeDataMemory& sram, D& dram,
                           std::vector<std::span<std::uint8_t>>& parts) {
  StoreRanges<std::uint8_t> rows(sram, record.write, network.sram_offset, shape.element);
  for (const DramRun& run : runs) {
    parts.clear();
    rows.take(run.pieces * shape.bulk, parts);
    if (Result<void> read = dram.read_into(run.address, parts); !read) {
      return failed_to_load(run.address, shape.bulk, std::move(read.error()));
    }
  }
  return {};
}

}  // namespace npu
