#include "tensor/fetch_unit/fetch_unit.hpp"

#include <cstddef>
#include <cstdint>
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
  slice_views_for_fetch(register_maps, view, lists);
  return lists;
}

void slice_views_for_fetch(std::span<const RegisterMap> register_maps, const DataMemoryForTu& view,
                           std::vector<PacketList>& packet_lists) {
  read_slices(
      view, [register_maps](std::size_t slice) -> const FetchUnit& { return at(register_maps, slice).fetch_unit; },
      packet_lists);
}

FetchStreams fetch(std::span<const PacketList> packet_lists, std::span<const RegisterMap> register_maps) {
  const FetchUnit& first = at(register_maps, 0).fetch_unit;
  const FetchTopology kind = topology(first);
  std::vector<SliceBitmap> masks;
  if (kind == FetchTopology::custom) {
    // Unlike the loads, each destination snoops with the mask of its own image.
    masks.reserve(packet_lists.size());
    for (std::size_t destination = 0; destination < packet_lists.size(); ++destination) {
      masks.push_back(at(register_maps, destination).fetch_unit.custom_snoop_bitmap_mask);
    }
  }
  return FetchStreams(packet_lists, route_packets(kind, first.outer_dim0_size, packet_lists.size(), masks));
}

}  // namespace npu
