#include "tensor/fetch_unit/fetch_unit.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "tensor/fetch_unit/fetch_unit_sfr.hpp"
#include "tensor/slice_pool.hpp"
#include "util/checked.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

// Every slice of the view read with its block. The reads are pure, so the
// pool may run them in any order; while tracing they stay on the calling
// thread, in slice order, so that their records keep the caller's spans.
template <class BlockOf>
void read_slices(const DataMemoryForTu& view, const BlockOf& block_of, std::vector<PacketList>& lists) {
  const std::vector<std::span<const std::uint8_t>> slices = view.slices_by_element<std::uint8_t>();
  lists.resize(slices.size());
  auto read = [&](std::size_t slice) { fetch_from_sram_slice(slice, slices[slice], block_of(slice), lists[slice]); };
  if (trace::enabled()) {
    for (std::size_t slice = 0; slice < slices.size(); ++slice) read(slice);
  } else {
    for_each_slice(slices.size(), read);
  }
}

// A destination's own copy of its stream's packets, sized before it is filled.
PacketList drain(FetchStream stream) {
  FetchStream counting = stream;
  std::size_t packets = 0;
  std::size_t values = 0;
  while (const std::optional<std::span<const std::int16_t>> packet = counting.next()) {
    ++packets;
    values += packet->size();
  }
  PacketList list;
  list.reserve(packets, values);
  while (const std::optional<std::span<const std::int16_t>> packet = stream.next()) list.push_back(*packet);
  return list;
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

std::vector<PacketList> run_fetch_unit(const FetchParams& params, const DataMemoryForTu& view) {
  const FetchUnit block = fetch_unit_block(params);
  std::vector<PacketList> sources;
  read_slices(
      view, [&block](std::size_t) -> const FetchUnit& { return block; }, sources);

  const FetchTopology kind = topology(block);
  std::vector<SliceBitmap> masks;
  if (kind == FetchTopology::custom) masks.assign(sources.size(), block.custom_snoop_bitmap_mask);
  FetchStreams streams(sources, route_packets(kind, block.outer_dim0_size, sources.size(), masks));

  std::vector<PacketList> lists(streams.size());
  auto copy = [&](std::size_t destination) { lists[destination] = drain(streams[destination]); };
  for_each_slice(streams.size(), copy);
  return lists;
}

std::vector<PacketList> slice_views_for_fetch(std::span<const RegisterMap> register_maps, const DataMemoryForTu& view) {
  std::vector<PacketList> lists;
  read_slices(
      view, [register_maps](std::size_t slice) -> const FetchUnit& { return at(register_maps, slice).fetch_unit; },
      lists);
  return lists;
}

std::vector<SliceOperand> slice_operands(std::span<const RegisterMap> register_maps, const DataMemoryForTu& view) {
  const std::vector<std::span<const std::uint8_t>> slices = view.slices_by_element<std::uint8_t>();
  std::vector<std::optional<SliceOperand>> made(slices.size());
  auto make = [&](std::size_t slice) {
    made[slice].emplace(slice, slices[slice], at(register_maps, slice).fetch_unit);
  };
  if (trace::enabled()) {
    for (std::size_t slice = 0; slice < slices.size(); ++slice) make(slice);
  } else {
    for_each_slice(slices.size(), make);
  }
  std::vector<SliceOperand> operands;
  operands.reserve(made.size());
  for (std::optional<SliceOperand>& operand : made) operands.push_back(std::move(*operand));
  return operands;
}

FetchStreams fetch(std::span<const PacketList> packet_lists, std::span<const RegisterMap> register_maps) {
  return FetchStreams(packet_lists, route_by_first_block(packet_lists.size(), register_maps));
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
