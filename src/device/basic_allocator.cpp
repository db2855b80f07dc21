#include "device/basic_allocator.hpp"

#include <algorithm>

#include "util/align.hpp"
#include "util/checked.hpp"

namespace npu {

void display_fmt(std::string& out, const OutOfMemory& error) {
  out += fmt::format("Out of memory (requested: {}, capacity: {})", error.requested, error.capacity);
}

void debug_fmt(DebugOut& out, const OutOfMemory& error) {
  out.debug_struct("OutOfMemory").field("requested", error.requested).field("capacity", error.capacity).finish();
}

Result<DramAddress> BasicAllocator::alloc(std::uint64_t size) {
  // A zero-length entry could share its start with a live range; callers reject size 0 first.
  assert_that(size != 0, "size != 0");
  const std::uint64_t length = align_up(size, alignment);
  std::uint64_t start = 0;
  for (const auto& [range_start, range_end] : allocations) {
    if (range_start >= start && range_start - start >= length) break;
    start = align_up(range_end, alignment);
  }
  const std::uint64_t end = checked_add(start, length);
  if (end > capacity) return fail(OutOfMemory{end, capacity});
  // The device's alignment is a multiple of the DRAM granule, so this holds
  // for it; any other alignment is refused before anything is recorded.
  auto address = into_report(DramAddress::try_from(start));
  if (!address) return address;
  allocations.emplace(start, end);
  peak = std::max(peak, end);
  return address;
}

Result<std::uint64_t> BasicAllocator::free(DramAddress address) {
  auto range = allocations.find(address.into_raw());
  if (range == allocations.end()) return fail(fmt::format("invalid memory address: {}", address.into_raw()));
  const std::uint64_t length = range->second - range->first;
  allocations.erase(range);
  return length;
}

}  // namespace npu
