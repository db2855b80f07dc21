#pragma once
// Byte runs and sequencer walks that tests across the layers build their
// cases from.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <numeric>
#include <vector>

#include "isa/sfr/sequencer.hpp"

namespace npu::testing {

// `size` bytes counting up from `first`, wrapping at 256.
inline std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t first = 1) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// One dimension after the other, the rest padded as the hardware pads them.
template <class Base>
Sequencer<Base> walk(Base base, std::initializer_list<Limit> limits, std::initializer_list<std::int32_t> strides) {
  Sequencer<Base> sequence;
  std::copy(limits.begin(), limits.end(), sequence.limits.begin());
  sequence.indexer.base = base;
  std::copy(strides.begin(), strides.end(), sequence.indexer.strides.begin());
  return sequence;
}

}  // namespace npu::testing
