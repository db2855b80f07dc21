#pragma once
// The local adder tree: the levels of pairwise sums that reduce a popped
// accumulator row (or a lookup row) before it leaves the engine, and the
// padding of the result to the width of the global adder tree.

#include <cstdint>
#include <span>

#include "isa/sfr/register_map.hpp"
#include "tensor/output_stage/row_sink.hpp"

namespace npu {

// Hands `rows` the row `values` (with its made-up marks) reduced by
// `local_adder_tree_depth` levels of pairwise sums (element 2k and 2k + 1
// give k; an odd last element is dropped), then zero-padded to
// gat_data_width. A sum of data values that overflows 32 bits is fatal; a sum
// with a made-up value wraps and is made up. Fatal before any sum: a depth of
// 64 or more, 2^depth above mac_width, the Max operation. `values` and
// `made_up` are scratch: the sums are made in place.
void reduce_and_append(const DotProductEngine& block, std::span<std::int32_t> values, std::span<std::uint8_t> made_up,
                       RowSink& rows);

}  // namespace npu
