#include "tensor/fetch_unit/packet_list.hpp"

#include <algorithm>
#include <utility>

#include "util/checked.hpp"

namespace npu {

PacketList PacketList::from_values(std::vector<std::int16_t> values, std::size_t packet_length) {
  PacketList list;
  if (values.empty()) return list;
  NPU_ASSERT(packet_length != 0);
  const std::size_t count = values.size();
  const std::size_t packets = count / packet_length + (count % packet_length == 0 ? 0 : 1);
  list.starts_.reserve(packets + 1);
  for (std::size_t start = 0; start < count; start += std::min(packet_length, count - start)) {
    list.starts_.push_back(start);
  }
  list.starts_.push_back(count);
  list.values_ = std::move(values);
  return list;
}

void PacketList::push_back(std::span<const std::int16_t> packet) {
  if (starts_.empty()) starts_.push_back(0);
  values_.insert(values_.end(), packet.begin(), packet.end());
  starts_.push_back(values_.size());
}

void PacketList::reserve(std::size_t packets, std::size_t values) {
  starts_.reserve(checked_add(packets, std::size_t{1}));
  values_.reserve(values);
}

void debug_fmt(DebugOut& out, const PacketList& list) {
  DebugList packets = out.debug_list();
  for (std::size_t k = 0; k < list.size(); ++k) packets.entry(list[k]);
  packets.finish();
}

}  // namespace npu
