/*
 * Checks the row starts in a walk of its own, answering false at the first negative one.
 */
#include "tensor/tensor_dma/load_straight.hpp"

namespace npu {

bool dram_rows_in_reach(const Sequencer<std::uint64_t>& sequence, std::uint64_t offset) {
  RowWalk<std::uint64_t> walk(sequence, offset);
  if (!walk.by_rows()) return false;
  while (const std::optional<Row> row = walk.next()) {
    if (row->first < 0) return false;
  }
  return true;
}

}  // namespace npu
