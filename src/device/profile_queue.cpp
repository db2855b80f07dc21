#include "device/profile_queue.hpp"

#include <algorithm>
#include <optional>

#include "config/config.hpp"
#include "util/checked.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TARGET = "npu_sim::profile_queue";

// Entries `from` to `to` - 1 of the ring, cut at its end: a reader whose
// capacity disagrees with its writer's never reads past its own ring.
ProfileRegion entries(const ProfileQueueState& ring, std::uint64_t from, std::uint64_t to) {
  const std::uint64_t end = ring.capacity;
  from = std::min(from, end);
  to = std::min(to, end);
  if (to <= from) return {};
  return {checked_add(ring.base, from * PROFILE_ENTRY_SIZE), (to - from) * PROFILE_ENTRY_SIZE};
}

}  // namespace

std::uint64_t pack_profile_entry(std::uint32_t id, std::uint64_t value) {
  if (global_config().architecture() == Architecture::RadezoZ0) {
    return ((value & 0xFFFF'FFFF) << 32) | id;
  }
  // Unsigned addition keeps the low 64 bits of a sum that carries out.
  return std::uint64_t{id} + ((value & (PROFILE_VALUE_LIMIT - 1)) << 16);
}

Result<void> check_profile_queue_capacity(std::uint32_t capacity) {
  if (capacity == 0) return fail("empty allocation is not allowed");
  if (capacity > MAX_PROFILE_QUEUE_CAPACITY) {
    return fail(fmt::format("a profile queue holds at most {} entries, not {}", MAX_PROFILE_QUEUE_CAPACITY, capacity));
  }
  return {};
}

Result<ProfileEntryWrite> ProfileQueue::push(ProfileQueueState& writer, std::uint32_t id, std::uint64_t value) {
  if (value >= PROFILE_VALUE_LIMIT) return fail("profiling value should be 48bits");
  const std::optional<std::uint64_t> address = try_add(writer.base, std::uint64_t{writer.index} * PROFILE_ENTRY_SIZE);
  if (!address) {
    return fail(fmt::format("profile entry address ends beyond 2^64 (base: {}, index: {})", writer.base, writer.index));
  }
  ProfileEntryWrite write{*address, {}};
  const std::uint64_t entry = pack_profile_entry(id, value);
  for (std::size_t i = 0; i < PROFILE_ENTRY_SIZE; ++i) write.bytes[i] = static_cast<std::uint8_t>(entry >> (8 * i));
  // In 64 bits the sum cannot overflow, and for an index below the capacity
  // the result is the one the hardware's signed 32-bit arithmetic gives.
  const std::uint64_t next =
      checked_rem(std::uint64_t{writer.index} + 1 + writer.capacity, std::uint64_t{writer.capacity});
  writer.index = convert<std::uint32_t>(next);
  // The wrap count is a free-running counter: after 2^32 wraps it starts again at 0.
  if (next == 0) writer.wrap += 1;
  return write;
}

std::array<ProfileRegion, 2> ProfileQueue::read_regions(ProfileQueueState& reader, std::uint32_t writer_index,
                                                        std::uint32_t writer_wrap) {
  const std::uint64_t r = reader.index;
  const std::uint64_t w = writer_index;
  const std::uint64_t c = reader.capacity;
  std::array<ProfileRegion, 2> regions{};
  if (r == w && reader.wrap == writer_wrap) {
    // Nothing new.
  } else if (r >= w) {
    regions = {entries(reader, r, c), entries(reader, 0, w)};
  } else if (reader.wrap == writer_wrap) {
    regions[0] = entries(reader, r, w);
  } else if (reader.wrap < writer_wrap) {
    // The writer has lapped the reader and overwritten what it had not read.
    // The ring then holds one whole lap, oldest first from the writer's
    // index: all of it is read, so the host gets the newest `capacity`
    // entries in the order they were written.
    regions = {entries(reader, w, c), entries(reader, 0, w)};
  } else {
    NPU_WARN(TARGET, "reader's wrap count {} should be <= writer's wrap count {}", reader.wrap, writer_wrap);
  }
  reader.index = convert<std::uint32_t>(checked_rem(w, c));
  reader.wrap = writer_wrap;
  return regions;
}

Result<std::size_t> ProfileQueue::decode(std::span<const std::uint8_t> bytes, std::span<std::uint64_t> free) {
  const std::size_t remainder = bytes.size() % PROFILE_ENTRY_SIZE;
  if (remainder != 0) {
    return fail(
        fmt::format("data len % size profile entry != 0, {} % {} = {}", bytes.size(), PROFILE_ENTRY_SIZE, remainder));
  }
  const std::size_t count = bytes.size() / PROFILE_ENTRY_SIZE;
  if (count > free.size())
    return fail(fmt::format("num profiled should be < buffer.len(), {} < {}", count, free.size()));
  for (std::size_t k = 0; k < count; ++k) {
    std::uint64_t entry = 0;
    for (std::size_t i = 0; i < PROFILE_ENTRY_SIZE; ++i) {
      entry |= std::uint64_t{bytes[k * PROFILE_ENTRY_SIZE + i]} << (8 * i);
    }
    free[k] = entry;
  }
  return count;
}

}  // namespace npu
