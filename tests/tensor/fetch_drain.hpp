#pragma once
// Whole lists of what the fetch unit delivers, for tests that compare all of
// it at once. The values are made by the same operands, readers and streams
// that the tensor unit reads; here they are only collected.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "isa/sfr/fetch_params.hpp"
#include "isa/sfr/register_map.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "tensor/fetch_unit/fetch_unit.hpp"
#include "tensor/fetch_unit/packet_list.hpp"
#include "tensor/fetch_unit/slice_operand.hpp"
#include "util/checked.hpp"

namespace npu::testing {

// Every packet of the operand, in order.
inline PacketList drain(const SliceOperand& operand) {
  std::vector<std::int16_t> values(convert<std::size_t>(operand.value_count()));
  OperandReader reader(operand);
  values.resize(reader.read(values.data(), values.size()));
  return PacketList::from_values(std::move(values), operand.packet_length());
}

// One slice's packets as its operand of `block` makes them.
inline PacketList read_slice(std::size_t slice_index, std::span<const std::uint8_t> slice_bytes,
                             const FetchUnit& block) {
  return drain(SliceOperand(slice_index, slice_bytes, block));
}

// Every packet the stream still gives.
inline PacketList drain(FetchStream stream) {
  PacketList list;
  while (const std::optional<std::span<const std::int16_t>> packet = stream.next()) list.push_back(*packet);
  return list;
}

// Every destination's packets of the load that `params` program.
inline std::vector<PacketList> drain_load(const FetchParams& params, const DataMemoryForTu& view) {
  LoadFetch fetched(params, view);
  std::vector<PacketList> lists;
  for (std::size_t destination = 0; destination < fetched.destinations(); ++destination) {
    lists.push_back(drain(fetched.stream(destination)));
  }
  return lists;
}

// Every slice's packets as the ExecuteTensorUnit paths read them.
inline std::vector<PacketList> drain_slices(std::span<const RegisterMap> register_maps, const DataMemoryForTu& view) {
  std::vector<PacketList> lists;
  for (const SliceOperand& operand : slice_operands(register_maps, view)) lists.push_back(drain(operand));
  return lists;
}

}  // namespace npu::testing
