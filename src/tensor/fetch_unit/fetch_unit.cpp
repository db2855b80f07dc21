#include "tensor/fetch_unit/fetch_unit.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tensor/fetch_unit/fetch_unit_sfr.hpp"
#include "tensor/slice_pool.hpp"
#include "util/checked.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

// Every slice of the view's operand, made with its block into `operands`,
// in the storage they already have. Making them is pure, so the pool may run
// them in any order; while tracing they stay on the calling thread, in slice
// order, so that their records keep the caller's spans.
template <class BlockOf>
void make_operands(std::span<const std::span<const std::uint8_t>> slices, const BlockOf& block_of,
                   std::vector<SliceOperand>& operands) {
  operands.resize(slices.size());
  auto make = [&](std::size_t slice) { operands[slice].remake(slice, slices[slice], block_of(slice)); };
  if (trace::enabled()) {
    for (std::size_t slice = 0; slice < slices.size(); ++slice) make(slice);
  } else {
    for_each_slice(slices.size(), make);
  }
}

template <class BlockOf>
std::vector<SliceOperand> make_operands(const DataMemoryForTu& view, const BlockOf& block_of) {
  std::vector<SliceOperand> operands;
  make_operands(view.slices_by_element<std::uint8_t>(), block_of, operands);
  return operands;
}

// The custom topology's masks for a load: every destination snoops with the block's.
std::vector<SliceBitmap> load_masks(const FetchUnit& block, std::size_t sources) {
  if (topology(block) != FetchTopology::custom) return {};
  return std::vector<SliceBitmap>(sources, block.custom_snoop_bitmap_mask);
}

// The routing of `count` sources by slice 0's block: its topology and
// outer_dim0_size, and for custom each destination's own block's mask.
FetchRouting route_by_first_block(std::size_t count, std::span<const RegisterMap> register_maps) {
  const FetchUnit& first = at(register_maps, 0).fetch_unit;
  const FetchTopology kind = topology(first);
  std::vector<SliceBitmap> masks;
  if (kind == FetchTopology::custom) {
    // Unlike the loads, each destination snoops with the mask of its own image.
    masks.reserve(count);
    for (std::size_t destination = 0; destination < count; ++destination) {
      masks.push_back(at(register_maps, destination).fetch_unit.custom_snoop_bitmap_mask);
    }
  }
  return route_packets(kind, first.outer_dim0_size, count, masks);
}

}  // namespace

LoadFetch::LoadFetch(const FetchParams& params, const DataMemoryForTu& view)
    : LoadFetch(fetch_unit_block(params), view) {}

LoadFetch::LoadFetch(const FetchUnit& block, const DataMemoryForTu& view)
    : sources_(make_operands(view, [&block](std::size_t) -> const FetchUnit& { return block; })),
      streams_(sources_, route_packets(topology(block), block.outer_dim0_size, sources_.size(),
                                       load_masks(block, sources_.size()))) {}

namespace {

// Slice i's block: that of register_maps[i].
struct BlockOfSlice {
  std::span<const RegisterMap> register_maps;
  const FetchUnit& operator()(std::size_t slice) const { return at(register_maps, slice).fetch_unit; }
};

}  // namespace

std::vector<SliceOperand> slice_operands(std::span<const RegisterMap> register_maps, const DataMemoryForTu& view) {
  return make_operands(view, BlockOfSlice{register_maps});
}

namespace {

// The checks of walks that take at most about this many rounds in all (those
// of SliceOperand::check_rounds and one for each slice) run on the calling
// thread: about as long as a fan-out to the pool takes to start and end.
constexpr std::uint64_t SERIAL_CHECK_ROUNDS = 256;

}  // namespace

SliceFetch::SliceFetch(std::span<const RegisterMap> register_maps, const DataMemoryForTu& view,
                       std::vector<SliceOperand>& operands)
    : register_maps_(register_maps),
      slices_(view.slices_by_element<std::uint8_t>()),
      operands_(operands),
      made_with_streams_(!trace::enabled() && !register_maps.empty() &&
                         topology(register_maps[0].fetch_unit) == FetchTopology::direct),
      streams_(checked_streams()) {}

FetchStreams SliceFetch::checked_streams() {
  const BlockOfSlice block_of{register_maps_};
  if (!made_with_streams_) {
    make_operands(slices_, block_of, operands_);
    return fetch(operands_, register_maps_);
  }
  operands_.resize(slices_.size());
  // Each walk is checked with an operand of its own, which is then dropped.
  std::uint64_t rounds = 0;
  for (std::size_t slice = 0; slice < slices_.size() && rounds <= SERIAL_CHECK_ROUNDS; ++slice) {
    const std::uint64_t walk =
        slice < register_maps_.size() ? SliceOperand::check_rounds(register_maps_[slice].fetch_unit) : 0;
    rounds += 1 + std::min(walk, SERIAL_CHECK_ROUNDS);
  }
  if (rounds <= SERIAL_CHECK_ROUNDS) {
    SliceOperand checked;
    for (std::size_t slice = 0; slice < slices_.size(); ++slice) {
      check_slice_work_stop();
      checked.remake(slice, slices_[slice], block_of(slice));
    }
  } else {
    for_each_slice(slices_.size(), [&](std::size_t slice) {
      SliceOperand checked;
      checked.remake(slice, slices_[slice], block_of(slice));
    });
  }
  return fetch(operands_, register_maps_);
}

FetchStream SliceFetch::stream(std::size_t destination) {
  const std::span<const std::uint32_t> sources = streams_.routing().sources(destination);
  if (made_with_streams_) {
    // The destination's own slice, checked when this was made.
    operands_[destination].remake_without_check(slices_[destination], at(register_maps_, destination).fetch_unit);
  }
  return FetchStream(operands_, sources);
}

void SliceFetch::copy_sources_read_elsewhere(FlatBuffer<std::uint8_t>& copies) {
  npu::copy_sources_read_elsewhere(operands_, streams_.routing(), copies);
}

FetchStreams fetch(std::span<const SliceOperand> operands, std::span<const RegisterMap> register_maps) {
  return FetchStreams(operands, route_by_first_block(operands.size(), register_maps));
}

void copy_sources_read_elsewhere(std::span<SliceOperand> operands, const FetchRouting& routing,
                                 FlatBuffer<std::uint8_t>& copies) {
  // Where each copied operand's bytes start in `copies`.
  std::vector<std::optional<std::size_t>> copy_at(operands.size());
  std::size_t total = 0;
  for (std::size_t destination = 0; destination < routing.destinations(); ++destination) {
    for (const std::uint32_t source : routing.sources(destination)) {
      if (source == destination || copy_at[source]) continue;
      copy_at[source] = total;
      total = checked_add(total, operands[source].extent().size());
    }
  }
  if (total == 0) return;
  copies.resize(total);
  for_each_slice(operands.size(), [&](std::size_t slice) {
    if (!copy_at[slice]) return;
    SliceOperand& operand = operands[slice];
    const ByteExtent extent = operand.extent();
    const std::span<std::uint8_t> copy = std::span<std::uint8_t>(copies).subspan(*copy_at[slice], extent.size());
    std::memcpy(copy.data(), operand.slice_bytes().data() + extent.begin, extent.size());
    operand.read_from(copy);
  });
}

}  // namespace npu
