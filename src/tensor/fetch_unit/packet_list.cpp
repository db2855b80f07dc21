/*
 * Builds and prints packet lists that keep their bounds in one of two forms: a fixed packet
 * length, or recorded starts. Appending turns the first form into the second.
 */
#include "tensor/fetch_unit/packet_list.hpp"

#include <algorithm>
#include <utility>

#include "util/fatal.hpp"

namespace npu {

PacketList PacketList::from_values(std::vector<std::int16_t> values, std::size_t packet_length) {
  PacketList list;
  list.values_.assign(values.begin(), values.end());
  // The packet length stays 0 here, so a later push_back begins with recorded starts.
  if (list.values_.empty()) return list;
  NPU_ASSERT(packet_length != 0);
  list.packet_length_ = packet_length;
  return list;
}

void PacketList::push_back(std::span<const std::int16_t> packet) {
  if (packet_length_ != 0) {
    // A cut list takes the bounds of its packets along before it grows unevenly.
    const std::size_t packets = size();
    starts_.reserve(packets + 2);
    for (std::size_t k = 0; k < packets; ++k) starts_.push_back(k * packet_length_);
    // The closing bound: 5 values cut by 2 give 0, 2, 4, then 5.
    starts_.push_back(values_.size());
    // Cleared last, since size() and the starts depend on it.
    packet_length_ = 0;
  }
  if (starts_.empty()) starts_.push_back(0);
  values_.insert(values_.end(), packet.begin(), packet.end());
  starts_.push_back(values_.size());
}

void debug_fmt(DebugOut& out, const PacketList& list) {
  DebugList packets = out.debug_list();
  for (std::size_t k = 0; k < list.size(); ++k) packets.entry(list[k]);
  packets.finish();
}

}  // namespace npu
