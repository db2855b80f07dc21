#pragma once
// What the fetch unit delivers: packets of signed 16-bit values, one value
// per SRAM byte read, stored flat.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "util/debug.hpp"
#include "util/fatal.hpp"

namespace npu {

// One slice's packets in read order. All values lie in one buffer; packet k
// is values [start k, start k+1). Packets may differ in length (the last
// packet of a slice's read may hold fewer words, and a routed list may mix
// packets of several slices).
class PacketList {
 public:
  PacketList() = default;

  // Packets of `packet_length` values cut from `values`, the last possibly
  // shorter; a packet length of 0 is fatal unless there are no values.
  static PacketList from_values(std::vector<std::int16_t> values, std::size_t packet_length);

  std::size_t size() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  bool empty() const { return size() == 0; }
  // Packet k; k at or beyond size() is fatal.
  std::span<const std::int16_t> operator[](std::size_t k) const {
    if (k >= size()) fatal("index out of bounds: the len is {} but the index is {}", size(), k);
    return std::span<const std::int16_t>(values_).subspan(starts_[k], starts_[k + 1] - starts_[k]);
  }
  // Every value of every packet, in packet order.
  std::span<const std::int16_t> values() const { return values_; }

  // Appends a copy of `packet` as the last packet.
  void push_back(std::span<const std::int16_t> packet);
  void reserve(std::size_t packets, std::size_t values);

 private:
  std::vector<std::int16_t> values_;
  std::vector<std::size_t> starts_;  // size() + 1 entries, or none while empty
};

// The packets as nested lists: "[[1, -2], [3]]".
void debug_fmt(DebugOut& out, const PacketList& list);

}  // namespace npu
