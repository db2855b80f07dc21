#pragma once
// The tensor store: SRAM to DRAM. Each network's SRAM walk reads a chunk of
// elements (`mac_width` bytes each), which goes to the network's DRAM walk
// in pieces (`size_dram_bulk` bytes each). A store done as a whole (see
// gather_limit) reads every chunk before its first write, each row of
// elements that lies in one slice at once, and writes in the hardware's
// piece order (store_pieces.hpp) or, where that order cannot show, network
// after network in runs (store_order.hpp); where no read can fail, the runs
// go straight from the SRAM rows to DRAM (store_straight.hpp). A larger
// store writes piece by piece, each read just before it is written.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/tensor_config.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_dma/row_walk.hpp"
#include "tensor/tensor_dma/sram_rows.hpp"
#include "tensor/tensor_dma/store_order.hpp"
#include "tensor/tensor_dma/store_pieces.hpp"
#include "tensor/tensor_dma/store_straight.hpp"
#include "tensor/tensor_dma/tensor_dram.hpp"
#include "tensor/tensor_dma/transfer_rules.hpp"
#include "util/checked.hpp"
#include "util/report.hpp"

namespace npu {

// The first strides of both walks (see check_first_strides).
inline Result<void> check_store(const StoreTensor& record) {
  return check_first_strides(first_stride(record.read), first_stride(record.write));
}

inline StoreShape store_shape(const StoreTensor& record) {
  const Config& config = global_config();
  // Every network's chunk holds the same number of bytes.
  const std::uint64_t chunk_size = checked_mul(iteration_count(record.read.limits), std::uint64_t{config.mac_width});
  const std::optional<std::uint64_t> gathered_size = try_mul(chunk_size, record.network);
  return StoreShape{config.mac_width, config.size_dram_bulk, chunk_size,
                    gathered_size && *gathered_size <= gather_limit()};
}

// Writes the networks of a checked store. The first failure ends it with
// its report; the writes before it stay done.
template <TensorDram D>
Result<void> store_tensor(const StoreTensor& record, const PeDataMemory& sram, D& dram) {
  const StoreShape shape = store_shape(record);
  if (shape.whole && stores_straight(record, shape)) return store_straight(record, shape, sram, dram);
  // The networks' chunks back to back.
  std::vector<std::uint8_t> gathered;
  if (shape.whole) {
    gathered.reserve(static_cast<std::size_t>(shape.chunk_size * record.network));
    for (std::uint64_t network = 0; network < record.network; ++network) {
      if (Result<void> read =
              read_rows(sram, checked_mul(network, record.network_sram_offset), record.read, shape.element, gathered);
          !read) {
        return read;
      }
    }
  }
  if (shape.whole && stores_network_after_network(record, shape.chunk_size)) {
    const std::span<const std::uint8_t> chunks(gathered);
    return for_each_store_run(record, shape.chunk_size, [&](const StoreRun& run) {
      return write_dram(dram, run.address,
                        chunks.subspan(static_cast<std::size_t>(run.from), static_cast<std::size_t>(run.size)));
    });
  }
  return store_pieces(record, shape, sram, gathered, dram);
}

}  // namespace npu
