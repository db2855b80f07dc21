/*
 * Maps addresses, split into equal windows per slice, onto a store that holds just the backed
 * bytes of each slice. Where stored bytes are touched, the range is checked first, then the
 * address is translated, then the end is held against the store. Reads and writes part ways at the
 * end of a slice's backed bytes: a read yields zeros, a write carries on into what follows.
 */
#include "tensor/pe_data_memory.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config/config.hpp"
#include "tensor/data_memory_dump.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TRACE_TARGET = "npu_sim::data_memory";

// The store bytes [begin, begin + size); a range past the store is fatal.
std::uint64_t checked_store_end(std::uint64_t begin, std::uint64_t size, std::size_t store_size) {
  // The checked sum keeps an end that wraps from passing as a small one. An end equal to the
  // store's length is still in range.
  const std::uint64_t end = checked_add(begin, size);
  if (end > store_size) fatal("range end index {} out of range for slice of length {}", end, store_size);
  return end;
}

}  // namespace

PeDataMemory::PeDataMemory() : store_(convert<std::size_t>(global_config().size_actual_sram())) {}

Result<std::vector<std::uint8_t>> PeDataMemory::read(std::uint64_t address, std::uint64_t size) const {
  const Config& config = global_config();
  // With 100 backed bytes per slice, offset 96 and size 4 reads the store, while size 5 returns
  // five zeros, even for the four backed bytes.
  const std::uint64_t offset = checked_rem(address, std::uint64_t{config.size_sram_slice_address_space});
  // The unbacked part of a window has no storage to check against: it reads
  // as zeros, and so does any range that reaches into it.
  if (checked_add(offset, size) > config.size_actual_sram_slice) {
    return std::vector<std::uint8_t>(convert<std::size_t>(size), 0);
  }
  if (Result<void> checked = check_range(address, size); !checked) return std::unexpected(std::move(checked.error()));
  const std::uint64_t begin = physical_offset(address);
  const std::uint64_t end = checked_store_end(begin, size, store_.size());
  const std::span<const std::uint8_t> bytes = store_.bytes();
  return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(begin),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(end));
}

Result<void> PeDataMemory::write(std::uint64_t address, std::span<const std::uint8_t> bytes) {
  if (Result<void> checked = check_range(address, bytes.size()); !checked) return checked;
  const std::uint64_t begin = physical_offset(address);
  // Called just for its bound: check_range lets through ranges that run beyond the store, and the
  // copy below has no limit of its own.
  checked_store_end(begin, bytes.size(), store_.size());
  std::ranges::copy(bytes, store_.bytes().begin() + static_cast<std::ptrdiff_t>(begin));
  NPU_TRACE(TRACE_TARGET, "{}", data_memory_dump_text(address, bytes));
  return {};
}

// With windows of 1000 bytes, 600 of them backed, address 2050 is offset 50 of slice 2 and lies at
// 2 × 600 + 50 = 1250. Address 700 stays at 700, which is byte 100 of slice 1.
std::uint64_t PeDataMemory::physical_offset(std::uint64_t address) {
  const Config& config = global_config();
  const std::uint64_t window = config.size_sram_slice_address_space;
  return checked_add(checked_mul(checked_div(address, window), std::uint64_t{config.size_actual_sram_slice}),
                     checked_rem(address, window));
}

Result<void> PeDataMemory::check_range(std::uint64_t address, std::uint64_t size) {
  const Config& config = global_config();
  const std::uint64_t window = config.size_sram_slice_address_space;
  const std::uint64_t offset = checked_rem(address, window);
  const std::uint64_t slice = checked_div(address, window);
  // Tested before the size, so an address that breaks both rules is reported as a missing slice.
  if (slice >= config.num_slices) {
    return fail(fmt::format("invalid addr: {} (slice_idx: {}, num_slice: {})", address, slice, config.num_slices));
  }
  // The limit is the address space of the whole PE, not of one window.
  const std::uint64_t end = checked_add(offset, size);
  // In a PE of four 1000-byte windows, offset 900 with size 500 ends at 1400 and passes, even in
  // the last slice.
  const std::uint64_t limit = config.size_sram_address_space();
  if (end > limit) {
    return fail(fmt::format("invalid (addr, size): ({}, {}) (limit: {}, size_sram: {})", address, size, end, limit));
  }
  return {};
}

}  // namespace npu
