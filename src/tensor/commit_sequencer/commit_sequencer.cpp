#include "tensor/commit_sequencer/commit_sequencer.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "config/config.hpp"
#include "isa/sfr/address_generation.hpp"
#include "isa/sfr/fetch_params.hpp"
#include "tensor/commit_sequencer/commit_sequencer_sfr.hpp"
#include "tensor/strided_walk.hpp"
#include "util/checked.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TRACE_TARGET = "npu_sim_common::commit_sequencer";

// The SRAM word width of every built-in configuration.
constexpr std::size_t FULL_WORD = 8;

// With the custom topology, outer_dim0_size must name the highest slice that
// the commit mask enables. Every slice makes the check, its own bit set or
// not, so a mismatch ends the operation whichever slices commit.
void check_custom_topology(const FetchUnit& fetch_unit, const CommitSequencer& commit_sequencer) {
  const SliceBitmap& mask = commit_sequencer.slice_enable_bitmap_mask;
  const std::optional<std::size_t> highest = mask.last_set();
  if (!highest) {
    fatal("slice_enable_bitmap_mask: {} enables no slice, outer_dim0_size: {}", mask, fetch_unit.outer_dim0_size);
  }
  if (*highest != fetch_unit.outer_dim0_size) {
    fatal("slice_enable_bitmap_mask: {}, outer_dim0_size: {}", mask, fetch_unit.outer_dim0_size);
  }
}

}  // namespace

void run_commit_sequencer(const FetchUnit& fetch_unit, const CommitSequencer& commit_sequencer,
                          std::span<std::uint8_t> slice_bytes, std::span<const std::uint8_t> data,
                          std::size_t slice_index) {
  if (fetch_unit.topology == static_cast<std::uint8_t>(FetchTopology::custom)) {
    check_custom_topology(fetch_unit, commit_sequencer);
  }
  if (!is_slice_enabled(commit_sequencer, slice_index)) return;
  const std::size_t width = global_config().sram_access_width;
  assert_that(width != 0, "sram_access_width != 0");

  StridedWalk walk(commit_sequencer.limits, commit_sequencer.strides, std::int64_t{commit_sequencer.base});
  const bool tracing = trace::enabled();
  const std::uint64_t word_mask = std::has_single_bit(width) ? width - 1 : 0;
  // The address is drawn before the piece: an address is checked even when
  // the data has just run out.
  std::size_t offset = 0;
  while (!walk.done()) {
    // Whole pieces going to words one after another inside the slice are
    // copied in one go while nothing is traced.
    if (!tracing && walk.run_stride() == static_cast<std::int64_t>(width) && walk.address() >= 0) {
      const auto first = static_cast<std::uint64_t>(walk.address());
      const std::uint64_t pieces = offset < data.size() ? (data.size() - offset) / width : 0;
      const std::uint64_t words = std::min(walk.run_remaining(), pieces);
      const bool aligned = word_mask != 0 ? (first & word_mask) == 0 : first % width == 0;
      if (words > 1 && aligned && first + words * width <= slice_bytes.size()) {
        const std::size_t count = static_cast<std::size_t>(words * width);
        std::memcpy(slice_bytes.data() + first, data.data() + offset, count);
        offset += count;
        walk.skip(words);
        continue;
      }
    }
    const std::int64_t address = walk.address() < 0 ? wrap_generated_address(walk.address(), 0) : walk.address();
    if (offset >= data.size()) return;
    const std::span<const std::uint8_t> piece = data.subspan(offset, std::min(width, data.size() - offset));
    if (tracing) NPU_TRACE(TRACE_TARGET, "[commit_data] #{:08x} {}", address, debug(piece));

    const auto start = static_cast<std::uint64_t>(address);
    const bool aligned = word_mask != 0 ? (start & word_mask) == 0 : start % width == 0;
    if (!aligned) fatal("address {} should be aligned with {}", start, width);
    const std::uint64_t end = start + width;
    if (end > slice_bytes.size()) {
      fatal("range end index {} out of range for slice of length {}", end, slice_bytes.size());
    }
    if (piece.size() != width) {
      fatal("source slice length ({}) does not match destination slice length ({})", piece.size(), width);
    }
    if (width == FULL_WORD) {
      // A constant size, so that the copy is one move rather than a call.
      std::memcpy(slice_bytes.data() + start, piece.data(), FULL_WORD);
    } else {
      std::memcpy(slice_bytes.data() + start, piece.data(), width);
    }
    offset += width;
    walk.advance();
  }
}

}  // namespace npu
