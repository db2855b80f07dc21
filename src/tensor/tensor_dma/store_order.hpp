#pragma once
// The order in which a tensor store writes DRAM. The hardware's order is
// piece by piece: for every address of the DRAM walk, every network's piece
// of it. Where that order cannot show, a store writes network after
// network instead, in runs that go on across rows and networks wherever
// they meet in DRAM and in the gathered chunks.

#include <cstdint>
#include <optional>

#include "config/config.hpp"
#include "isa/sfr/tensor_config.hpp"
#include "tensor/tensor_dma/row_walk.hpp"
#include "tensor/tensor_dma/sequence.hpp"
#include "util/checked.hpp"
#include "util/report.hpp"

namespace npu {

// Whether a tensor store whose networks' chunks hold `chunk_size` bytes
// each may write network after network with the outcome of the piece
// order: no step on the way can fail, and no two networks write the same
// byte.
bool stores_network_after_network(const StoreTensor& record, std::uint64_t chunk_size);

// A run of a store written network after network: its DRAM address, where
// its bytes start in the networks' chunks laid back to back, and how many.
struct StoreRun {
  std::uint64_t address;
  std::uint64_t from;
  std::uint64_t size;
};

// Hands `write` every run of the store, in order, until one fails.
template <class Write>
Result<void> for_each_store_run(const StoreTensor& record, std::uint64_t chunk_size, Write&& write) {
  const std::uint64_t bulk = global_config().size_dram_bulk;
  std::optional<StoreRun> run;
  for (std::uint64_t network = 0; network < record.network; ++network) {
    const std::uint64_t dram_offset = checked_mul(network, record.network_dram_offset);
    RowWalk<std::uint64_t> walk(record.write, dram_offset);
    std::uint64_t from = checked_mul(network, chunk_size);
    while (const std::optional<Row> row = walk.next()) {
      const std::uint64_t address = detail::sequence_address(row->first, dram_offset);
      const std::uint64_t size = row->points * bulk;
      if (run && run->address + run->size == address && run->from + run->size == from) {
        run->size += size;
      } else {
        if (run) {
          if (Result<void> written = write(*run); !written) return written;
        }
        run = StoreRun{address, from, size};
      }
      from += size;
    }
  }
  if (run) return write(*run);
  return {};
}

}  // namespace npu
