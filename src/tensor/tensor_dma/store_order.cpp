/*
 * Decides whether the order of a store's DRAM writes can go unnoticed, by walking one network's
 * rows and comparing the span they cover with the distance between networks.
 */
#include "tensor/tensor_dma/store_order.hpp"

#include <algorithm>
#include <limits>

namespace npu {

bool stores_network_after_network(const StoreTensor& record, std::uint64_t chunk_size) {
  const std::uint64_t bulk = global_config().size_dram_bulk;
  if (record.network == 0) return false;
  const std::optional<std::uint64_t> last_offset = try_mul(record.network - 1, record.network_dram_offset);
  // The last network's offset plus one piece, so that going by rows also rules out overflow at the
  // end of the final piece.
  const std::optional<std::uint64_t> reach = last_offset ? try_add(*last_offset, bulk) : std::nullopt;
  if (!reach) return false;
  RowWalk<std::uint64_t> walk(record.write, *reach);
  const std::optional<std::uint64_t> moved = try_mul(walk.count(), bulk);
  if (!walk.by_rows() || !moved || *moved > chunk_size) return false;
  const auto step = static_cast<std::int64_t>(bulk);
  const std::int64_t row_span = static_cast<std::int64_t>(record.write.limits[0] - 1) * step;
  std::int64_t lowest = std::numeric_limits<std::int64_t>::max();
  std::int64_t highest = 0;
  while (const std::optional<Row> row = walk.next()) {
    if (row->first < 0 || row->first % step != 0) return false;
    lowest = std::min(lowest, row->first);
    highest = std::max(highest, row->first + row_span);
  }
  if (record.network == 1) return true;
  // Row starts 0 and 64 with two 32-byte pieces each span 128 bytes, so networks must lie at least
  // 128 apart.
  return record.network_dram_offset % bulk == 0 &&
         record.network_dram_offset >= static_cast<std::uint64_t>(highest + step - lowest);
}

}  // namespace npu
