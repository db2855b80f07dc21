#pragma once
// The vector engine's two counters, set_index and reuse_index, run in cycles
// of an SFR-given length.

#include <cstdint>

#include "util/checked.hpp"

namespace npu {

// (index + 1) mod count, without a division in the common case. An index at
// or beyond count (left from a longer cycle before an SFR write) wraps as the
// remainder does; a count of 0 is the fatal remainder by zero.
inline std::uint64_t next_in_cycle(std::uint64_t index, std::uint16_t count) {
  const std::uint64_t next = checked_add(index, std::uint64_t{1});
  if (next < count) return next;
  if (next == count) return 0;
  return checked_rem(next, std::uint64_t{count});
}

}  // namespace npu
