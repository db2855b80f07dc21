#pragma once
// The steps on a profile ring: packing a record into its 8-byte entry, the
// writer's push, the reader's choice of what to read since its last pop,
// and the decoding of the bytes read into the host's entry buffer.
//
// A ring of `capacity` entries starts at `base`; entry i lies at
// base + 8 × i, little-endian. The writer's and the reader's positions are
// each an index and a count of wraps round to 0; together they tell how far
// the writer is ahead of the reader.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "device/profile_queue_state.hpp"
#include "util/report.hpp"

namespace npu {

inline constexpr std::uint64_t PROFILE_ENTRY_SIZE = 8;
// A ring's capacity is a signed 32-bit number of entries at heart.
inline constexpr std::uint32_t MAX_PROFILE_QUEUE_CAPACITY = 0x7FFF'FFFF;
// A record's value has 48 bits.
inline constexpr std::uint64_t PROFILE_VALUE_LIMIT = std::uint64_t{1} << 48;

// The entry of a record as the configured architecture lays it out:
// RadezoZ0: value bits 31..0 above the 32-bit id (value bits 47..32 are
// dropped). Other architectures: id + (value << 16), so the id's low 16 bits
// come first and an id above 0xFFFF carries into the value's bits; a sum
// beyond 64 bits keeps its low 64 bits.
std::uint64_t pack_profile_entry(std::uint32_t id, std::uint64_t value);

// Nothing for 1 to MAX_PROFILE_QUEUE_CAPACITY entries; "empty allocation is
// not allowed" for 0, and a report naming the limit above it.
Result<void> check_profile_queue_capacity(std::uint32_t capacity);

// One entry as the writer puts it into DRAM.
struct ProfileEntryWrite {
  std::uint64_t address;
  std::array<std::uint8_t, PROFILE_ENTRY_SIZE> bytes;

  bool operator==(const ProfileEntryWrite&) const = default;
};

// A DRAM range of whole entries; empty when `size` is 0.
struct ProfileRegion {
  std::uint64_t address = 0;
  std::uint64_t size = 0;

  bool empty() const { return size == 0; }
  bool operator==(const ProfileRegion&) const = default;
};

struct ProfileQueue {
  // The entry of the record at the writer's index, then the writer moves
  // on. A value of 2^48 or more is refused with "profiling value should be
  // 48bits" and changes nothing.
  static Result<ProfileEntryWrite> push(ProfileQueueState& writer, std::uint32_t id, std::uint64_t value);

  // The entries the writer added since the reader's position, as at most two
  // regions in the order they were written; the reader then stands where
  // the writer stands. Together the regions never exceed the reader's
  // capacity, and neither reaches past the ring's last entry.
  static std::array<ProfileRegion, 2> read_regions(ProfileQueueState& reader, std::uint32_t writer_index,
                                                   std::uint32_t writer_wrap);

  // Stores the entries of one region's bytes at the front of `free`; the
  // number stored, or a report when the bytes are not whole entries or do
  // not fit.
  static Result<std::size_t> decode(std::span<const std::uint8_t> bytes, std::span<std::uint64_t> free);
};

}  // namespace npu
