#pragma once
// Packets of signed 16-bit values stored flat: a fetch stream's packets kept
// whole, or values for an engine that no read of the SRAM makes, which a
// stream then gives in place.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tensor/flat_buffer.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"

namespace npu {

// Packets in the order a stream gives them. All values lie in one buffer. A
// list cut from values has packets of one length (the last possibly
// shorter), whose bounds follow from it; a list built packet by packet
// records where each starts.
class PacketList {
 public:
  PacketList() = default;

  // Packets of `packet_length` values cut from `values`, the last possibly
  // shorter; a packet length of 0 is fatal unless there are no values.
  static PacketList from_values(std::vector<std::int16_t> values, std::size_t packet_length);

  std::size_t size() const {
    if (packet_length_ != 0) return (values_.size() + packet_length_ - 1) / packet_length_;
    return starts_.empty() ? 0 : starts_.size() - 1;
  }
  bool empty() const { return size() == 0; }
  // Packet k; k at or beyond size() is fatal.
  std::span<const std::int16_t> operator[](std::size_t k) const {
    if (k >= size()) fatal("index out of bounds: the len is {} but the index is {}", size(), k);
    if (packet_length_ != 0) {
      const std::size_t start = k * packet_length_;
      return std::span<const std::int16_t>(values_).subspan(start, std::min(packet_length_, values_.size() - start));
    }
    return std::span<const std::int16_t>(values_).subspan(starts_[k], starts_[k + 1] - starts_[k]);
  }
  // Every value of every packet, in packet order.
  std::span<const std::int16_t> values() const { return values_; }
  // The length of every packet but the last of a cut list; 0 for a list
  // built packet by packet.
  std::size_t packet_length() const { return packet_length_; }

  // Appends a copy of `packet` as the last packet.
  void push_back(std::span<const std::int16_t> packet);

 private:
  FlatBuffer<std::int16_t> values_;
  // The length of every packet of a cut list; 0 for a list built packet by packet.
  std::size_t packet_length_ = 0;
  std::vector<std::size_t> starts_;  // of a list built packet by packet: size() + 1 entries, or none
};

// The packets as nested lists: "[[1, -2], [3]]".
void debug_fmt(DebugOut& out, const PacketList& list);

}  // namespace npu
