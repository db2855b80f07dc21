#include "device/host_buffers.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "util/checked.hpp"

namespace npu {

namespace {

struct Layout {
  std::uint64_t size;
  std::uint64_t alignment;
};

// Created on first use and never destroyed, so that a buffer freed while
// the process ends still finds its table.
struct HostBuffers {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, Layout> live;
};

HostBuffers& host_buffers() {
  static HostBuffers* const table = new HostBuffers();
  return *table;
}

// The largest size whose rounding up to the alignment still fits a signed
// 64-bit byte count.
constexpr std::uint64_t MAX_HOST_BUFFER_SIZE =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - HOST_BUFFER_ALIGNMENT + 1;

}  // namespace

Result<void*> host_buffer_alloc(std::uint64_t size) {
  if (size > MAX_HOST_BUFFER_SIZE) {
    return fail(fmt::format("no host buffer layout for {} bytes aligned to {}", size, HOST_BUFFER_ALIGNMENT));
  }
  // The allocator takes whole alignment units; a request for 0 bytes still
  // gets one, so that every live buffer has an address of its own.
  const std::uint64_t units = checked_div(checked_add(size, HOST_BUFFER_ALIGNMENT - 1), HOST_BUFFER_ALIGNMENT);
  const std::uint64_t rounded = checked_mul(units == 0 ? std::uint64_t{1} : units, HOST_BUFFER_ALIGNMENT);
  void* buffer = std::aligned_alloc(static_cast<std::size_t>(HOST_BUFFER_ALIGNMENT), static_cast<std::size_t>(rounded));
  if (buffer == nullptr) return fail(fmt::format("the host could not provide a buffer of {} bytes", rounded));
  HostBuffers& table = host_buffers();
  const std::lock_guard lock(table.mutex);
  table.live.insert_or_assign(reinterpret_cast<std::uintptr_t>(buffer), Layout{rounded, HOST_BUFFER_ALIGNMENT});
  return buffer;
}

void host_buffer_free(void* buffer) {
  HostBuffers& table = host_buffers();
  const std::lock_guard lock(table.mutex);
  // Only a recorded buffer is released, and its entry goes with it, so a
  // second release of the same address finds nothing.
  if (table.live.erase(reinterpret_cast<std::uintptr_t>(buffer)) == 0) return;
  std::free(buffer);
}

bool host_buffer_is_live(const void* buffer) {
  HostBuffers& table = host_buffers();
  const std::lock_guard lock(table.mutex);
  return table.live.contains(reinterpret_cast<std::uintptr_t>(buffer));
}

}  // namespace npu
