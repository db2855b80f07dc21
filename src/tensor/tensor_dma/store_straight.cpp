/*
 * Allows the direct path only if the order cannot show, the DRAM walk uses up each chunk exactly,
 * and every network's SRAM rows lie in the store.
 */
#include "tensor/tensor_dma/store_straight.hpp"

namespace npu {

bool stores_straight(const StoreTensor& record, const StoreShape& shape) {
  if (!stores_network_after_network(record, shape.chunk_size) ||
      try_mul(iteration_count(record.write.limits), shape.bulk) != shape.chunk_size) {
    return false;
  }
  for (std::uint64_t network = 0; network < record.network; ++network) {
    if (!rows_in_store(record.read, checked_mul(network, record.network_sram_offset), shape.element)) return false;
  }
  return true;
}

}  // namespace npu
