/*
 * Folds one row in place by repeated pairwise sums, then hands the shortened row and its marks to
 * the sink.
 */
#include "tensor/dot_product_engine/local_adder_tree.hpp"

#include <algorithm>
#include <cstddef>

#include "config/config.hpp"
#include "tensor/dot_product_engine/dot_product_engine_sfr.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu {

void reduce_and_append(const DotProductEngine& block, std::span<std::int32_t> values, std::span<std::uint8_t> made_up,
                       RowSink& rows) {
  const Config& config = global_config();
  const std::uint32_t depth = block.local_adder_tree_depth;
  // Must precede the shift below, which is undefined for a 64-bit value at 64 or more.
  if (depth >= 64) fatal("attempt to shift left with overflow");
  assert_that((std::uint64_t{1} << depth) <= config.mac_width, "(1usize << depth as usize) <= mac_width");
  if (local_adder_tree_operation(block) == AdderTreeOperation::Max) {
    fatal("currently local adder tree do not support Max operation");
  }
  std::size_t length = values.size();
  for (std::uint32_t level = 0; level < depth; ++level) {
    const std::size_t pairs = length / 2;
    for (std::size_t k = 0; k < pairs; ++k) {
      const bool invented = (made_up[2 * k] | made_up[2 * k + 1]) != 0;
      // Both inputs are read before slot k is written, and k never passes 2k, so no unread pair is
      // overwritten.
      const std::int32_t a = values[2 * k];
      const std::int32_t b = values[2 * k + 1];
      values[k] = invented ? static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b))
                           : checked_add(a, b);
      made_up[k] = invented ? 1 : 0;
    }
    // With depth 2, five values shrink to 2, then 1; the fifth is dropped.
    length = pairs;
  }
  // A row already wider than gat_data_width keeps its own length.
  rows.append_row(values.first(length), made_up.first(length), std::max<std::size_t>(length, config.gat_data_width));
}

}  // namespace npu
