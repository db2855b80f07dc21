#pragma once
// A tensor store written network after network (store_order.hpp) straight
// out of the SRAM store: each run in one DRAM access, gathered from the
// SRAM rows its bytes come from, with no copy of the chunks on the way. It
// is taken only where it ends as the plain store does: every SRAM row lies
// in one slice, so that no read fails and the order of reads and writes
// cannot show, and the DRAM walk moves each network's whole chunk.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "isa/sfr/tensor_config.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_dma/sram_rows.hpp"
#include "tensor/tensor_dma/store_order.hpp"
#include "tensor/tensor_dma/store_pieces.hpp"
#include "tensor/tensor_dma/tensor_dram.hpp"
#include "util/fatal.hpp"
#include "util/report.hpp"

namespace npu {

bool stores_straight(const StoreTensor& record, const StoreShape& shape);

// The store ranges of the networks' chunks laid back to back, handed out in
// order.
class GatheredRanges {
 public:
  GatheredRanges(const PeDataMemory& sram, const StoreTensor& record, const StoreShape& shape)
      : sram_(sram), record_(record), shape_(shape) {}

  // Appends the ranges of the chunk bytes [from, from + size) to `parts`;
  // `from` is where the last call ended.
  void take(std::uint64_t from, std::uint64_t size, std::vector<std::span<const std::uint8_t>>& parts) {
    assert_that(from == position_, "the runs of a straight store take the chunks in order");
    while (size > 0) {
      if (!rows_ || taken_ == shape_.chunk_size) {
        const std::uint64_t network = rows_ ? ++network_ : network_;
        rows_.emplace(sram_, record_.read, checked_mul(network, record_.network_sram_offset), shape_.element);
        taken_ = 0;
      }
      const std::uint64_t count = std::min(size, shape_.chunk_size - taken_);
      rows_->take(count, parts);
      taken_ += count;
      position_ += count;
      size -= count;
    }
  }

 private:
  const PeDataMemory& sram_;
  const StoreTensor& record_;
  const StoreShape& shape_;
  std::optional<StoreRanges<const std::uint8_t>> rows_;
  std::uint64_t network_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t position_ = 0;
};

template <TensorDram D>
Result<void> store_straight(const StoreTensor& record, const StoreShape& shape, const PeDataMemory& sram, D& dram) {
  GatheredRanges chunks(sram, record, shape);
  std::vector<std::span<const std::uint8_t>> parts;
  return for_each_store_run(record, shape.chunk_size, [&](const StoreRun& run) {
    parts.clear();
    chunks.take(run.from, run.size, parts);
    return write_dram(dram, run.address, parts);
  });
}

}  // namespace npu
