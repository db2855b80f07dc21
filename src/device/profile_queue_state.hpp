#pragma once
// The state of one profile ring buffer in simulated DRAM, kept alike by its
// writer and by its reader: where the ring starts, how many 8-byte entries
// it holds, the next slot and how often the index has wrapped round to 0.

#include <cstdint>

namespace npu {

struct ProfileQueueState {
  std::uint64_t base = 0;
  // 1 to 2^31 - 1; the index arithmetic treats it as a signed 32-bit number.
  std::uint32_t capacity = 256;
  std::uint32_t index = 0;
  std::uint32_t wrap = 0;

  bool operator==(const ProfileQueueState&) const = default;
};

// What every table entry holds before its queue is first allocated.
inline constexpr ProfileQueueState INITIAL_PROFILE_QUEUE_STATE{};

}  // namespace npu
