#pragma once
// The vector engine: the element-wise output stage of one slice. It takes
// lists of 32-bit values (the rows of the dot-product engine or the global
// adder tree, or the fetch unit's packets), runs every value through the
// functional units (functional_units.hpp) in chunks of W =
// ve_max_access_width consecutive values of a list, and packs the results
// into bytes for the transpose engine and the commit sequencer.
//
// io_mode (0 to 7) of the VectorEngine block:
//  - bit 0 set: every result as 4 little-endian bytes; clear: the low byte of
//    each, in groups of compaction_count × W results, each group followed by
//    (4 - compaction_count) × W zero bytes, so that a full group takes the
//    room of W 32-bit results;
//  - 4 to 7: the lists come in pairs (operand 0, operand 1). The operand-0
//    list runs first with the binary units bypassed and its results
//    dropped; what it leaves is the operand-0 commit into the operand
//    registers and the advance of the counters. The operand-1 list then runs
//    with the binary units reading those registers, and gives the results.
//    A last list without partner is dropped unprocessed.
//
// Contract: `state` is the slice's VeState and `ve` its VectorEngine block,
// both kept from one call to the next: the counters advance with every chunk
// and the private registers of `ve` are rewritten in place by each reload.
// `bytes` is replaced by the output; its storage is reused. Every failure is
// fatal: an io_mode above 7 (before any value), a list to cut into chunks
// with W = 0 ("chunk size must be non-zero"), in 8-bit output a
// compaction_count of 0 or above 4 (after the values are processed, and even
// when there is no result), and the failures of the reload and of the
// functional units.

#include <cstdint>

#include "isa/sfr/register_map.hpp"
#include "tensor/flat_buffer.hpp"
#include "tensor/output_stage/output_rows.hpp"
#include "tensor/vector_engine/ve_state.hpp"

namespace npu {

class FetchStream;

// Each row is a list; a value's made-up mark travels with it through the units.
void run_vector_engine(VeState& state, VectorEngine& ve, const VectorEngineData& data, const OutputRows& rows,
                       FlatBuffer<std::uint8_t>& bytes);

// Each packet is a list of 16-bit values, sign-extended, all data; the stream
// is consumed.
void run_vector_engine(VeState& state, VectorEngine& ve, const VectorEngineData& data, FetchStream& packets,
                       FlatBuffer<std::uint8_t>& bytes);

}  // namespace npu
