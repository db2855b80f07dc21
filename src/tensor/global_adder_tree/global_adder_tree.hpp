#pragma once
// The global adder tree: the stage between the dot-product engines and the
// output stage that combines the output rows of neighbouring slices. Slices
// are taken in groups of 2^depth; each group is reduced value by value
// (sum or signed maximum) down a balanced tree of pairwise combinations, and
// the rows of its one reduced list are dealt to destination slices by the
// tree's sequencer. Only slice 0's GlobalAdderTree block configures it.
//
// Arithmetic: a sum of two data values is checked, and an overflow is the
// fatal "attempt to add with overflow". A value that derives from one the
// dot-product engine made up never makes a check fail: a sum with a made-up
// operand wraps (two's complement), and a sum or maximum is made up when
// either input is.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "isa/sfr/register_map.hpp"
#include "tensor/output_stage/output_rows.hpp"
#include "tensor/output_stage/row_sink.hpp"

namespace npu {

// Contract: runs on the PE's thread between two parallel phases of the
// tensor unit, while no per-slice step of the same unit runs; its own work
// runs on the slice pool, and its results do not depend on how that work is
// split. It takes the per-slice lists (slice 0 first) and leaves num_slices
// new ones in their place; `scratch` is storage that circulates between the
// two, kept from one call to the next.
// - depth 0: `lists` stays as it is, whatever the other fields hold.
// - Group g holds lists g × 2^depth .. (g + 1) × 2^depth - 1. A round of the
//   reduction combines lists 2k and 2k + 1 into list k; paired lists must
//   hold as many rows, and paired rows as many values, or it is fatal. A
//   trailing group of fewer lists yields nothing, and its rows are lost.
// - Row k of group g's reduced list is appended to slice a_k + g × 2^depth,
//   a_k being the k-th address of a fresh walk of the block's sequencer
//   (groups in order, rows in order within a group), so a row may land in
//   another group's slice. Rows beyond the walk are dropped. A negative
//   address is the fatal "generated address({}) should be positive."; a
//   destination of num_slices or more is fatal.
// - The failure reported is the one the tree meets first, group by group,
//   round by round, pair by pair and row by row, and every failure of the
//   reduction comes before any of the walk.
// - While tracing, every slice's result is recorded as "[gat_out] [[1, 2], ...]"
//   inside a span "run_global_adder_tree" with its slice_index.
// Every failure is fatal, and the lists taken are then left in an
// unspecified state. Nothing is allocated per row or value.
void run_global_adder_tree(const GlobalAdderTree& block, std::vector<OutputRows>& lists,
                           std::vector<OutputRows>& scratch);

// Hands the rows of slice `slice`'s list, in order, to `sink`.
using ListProducer = std::function<void(std::size_t slice, RowSink& sink)>;

// Contract: the tree over lists made as it goes. The result, and the failure
// reported, are those of calling produce(s, sink) for every slice s below
// lists.size(), with a sink that stores into lists[s] cleared first, and then
// the call above; a failure of `produce` (the lowest slice's, as for the slice
// pool's steps) comes before any of the tree. produce(s, ...) runs once for
// every slice, on the slice pool, the slices of one group one after another:
// a list that the tree's first round adds to its partner is added as its rows
// come, and a group of 2^depth lists holds at most depth of them at once.
// Whoever needs the lists as produced (to trace them) takes the form above.
//
// `bytes_read` (one entry per slice, or none) bounds what the caller reads
// of each slice's result, as its values' little-endian bytes, rows in order:
// a result may end after its first rows that hold that many bytes. A group's
// reduced list then keeps only the rows some destination reads, wherever
// the walk over all of its rows cannot fail; the rows in between stay.
void run_global_adder_tree(const GlobalAdderTree& block, const ListProducer& produce,
                           std::span<const std::uint64_t> bytes_read, std::vector<OutputRows>& lists,
                           std::vector<OutputRows>& scratch);

}  // namespace npu
