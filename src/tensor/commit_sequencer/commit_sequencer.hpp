#pragma once
// The commit sequencer: the last stage of every tensor operation that
// produces data. It writes one slice's output bytes back into that slice's
// SRAM, one word at a time, at the in-slice offsets its CommitSequencer SFR
// block generates.

#include <cstddef>
#include <cstdint>
#include <span>

#include "isa/sfr/register_map.hpp"

namespace npu {

// Writes the consecutive sram_access_width-byte pieces of `data` (the last
// possibly shorter) to the block's generated addresses in `slice_bytes`,
// pairing them in order until either runs out; each pair is traced as
// "[commit_data] #{:08x} {:?}" before it is checked and written. A slice whose
// enable bit is clear writes nothing. Fatal, with the words before it
// written: with the custom fetch topology, a highest enabled slice that is
// missing or differs from outer_dim0_size (checked in every slice's call,
// enabled or not, first of all); a negative address; an address that is not
// word-aligned ("address {} should be aligned with {}"); a
// word beyond the slice; a short piece that receives an address.
void run_commit_sequencer(const FetchUnit& fetch_unit, const CommitSequencer& commit_sequencer,
                          std::span<std::uint8_t> slice_bytes, std::span<const std::uint8_t> data,
                          std::size_t slice_index);

}  // namespace npu
