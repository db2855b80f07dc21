/*
 * Cuts a borrowed store into per-slice ranges once, at construction, then moves bytes between flat
 * buffers and consecutive slices through them. The writes that start from an SRAM address first
 * turn it into a slice and an offset, and every write ends in pwrite; pread gathers in the
 * opposite direction. Both reach the store through part_of, which holds the bounds check, while
 * slices_holding applies the same limits without failing.
 */
#include "tensor/data_memory_for_tu.hpp"

#include <algorithm>
#include <optional>

#include "config/config.hpp"
#include "config/log_config.hpp"
#include "isa/sfr/address_generation.hpp"
#include "tensor/data_memory_dump.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TRACE_TARGET = "npu_sim_common::data_memory_for_tu";

}  // namespace

DataMemoryForTu::DataMemoryForTu(std::span<std::uint8_t> store) {
  const std::size_t piece = checked_div(store.size(), std::size_t{global_config().num_slices});
  // A piece of 0 bytes would never use up a non-empty store.
  assert_that(piece != 0 || store.empty(), "store.len() % num_slices == 0");
  ranges_.reserve(piece == 0 ? 1 : checked_add(store.size() / piece, std::size_t{1}));
  std::span<std::uint8_t> rest = store;
  // The strict comparison leaves the last piece to the push after the loop, so an even split gains
  // no empty range. With 4 slices, 1024 bytes give three ranges here and the fourth below; 1026
  // bytes give four here and a last one of 2 bytes. An empty store skips the loop, as 0 > 0 is
  // false.
  while (rest.size() > piece) {
    ranges_.push_back(rest.first(piece));
    rest = rest.subspan(piece);
  }
  ranges_.push_back(rest);
}

std::span<std::uint8_t> DataMemoryForTu::part_of(std::uint64_t slice, std::uint64_t offset,
                                                 std::uint64_t length) const {
  const std::span<std::uint8_t> range = at(ranges_, convert<std::size_t>(slice));
  // A plain sum could wrap for an offset near the 64-bit limit and give a small end that passes
  // the test below.
  const std::uint64_t end = checked_add(offset, length);
  if (end > range.size()) fatal("range end index {} out of range for slice of length {}", end, range.size());
  return range.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

void DataMemoryForTu::pwrite(std::uint64_t first_slice, std::uint64_t offset, std::uint64_t count,
                             std::span<const std::uint8_t> data) {
  // Stands before the division, so empty data with a count of 0 returns instead of failing.
  if (data.empty()) return;
  const std::uint64_t part = checked_div(std::uint64_t{data.size()}, count);
  assert_that(checked_rem(std::uint64_t{data.size()}, count) == 0, "data.len() % count == 0");
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t slice = checked_add(first_slice, i);
    NPU_SPAN(span, trace::Level::Trace, "pwrite", {"slice_index", slice});
    const std::span<const std::uint8_t> bytes =
        data.subspan(static_cast<std::size_t>(checked_mul(i, part)), static_cast<std::size_t>(part));
    const std::span<std::uint8_t> destination = part_of(slice, offset, part);
    std::ranges::copy(bytes, destination.begin());
    // Read for every slice: the dump follows the log configuration in force.
    const std::optional<SliceByteRange> dumped = data_memory_dump_range(log_config().dump_data_memory, offset, part);
    // The dump reads the slice back, so it has to follow the copy; its position is the offset
    // inside the slice, and the span carries the slice index.
    if (dumped) {
      NPU_TRACE(TRACE_TARGET, "{}",
                data_memory_dump_text(dumped->begin, part_of(slice, dumped->begin, dumped->end - dumped->begin)));
    }
  }
}

std::uint64_t DataMemoryForTu::slices_holding(std::uint64_t first_slice, std::uint64_t offset, std::uint64_t count,
                                              std::uint64_t length) const {
  const std::optional<std::uint64_t> end = try_add(offset, length);
  if (!end) return 0;
  std::uint64_t held = 0;
  while (held < count) {
    const std::optional<std::uint64_t> slice = try_add(first_slice, held);
    // These limits must stay in step with part_of. Counting stops at the first slice that fails,
    // as pwrite does: with 8 equal ranges that fit the part, first_slice 6 and count 5 give 2.
    if (!slice || *slice >= ranges_.size() || *end > ranges_[static_cast<std::size_t>(*slice)].size()) break;
    ++held;
  }
  return held;
}

void DataMemoryForTu::pwrite_at_address(std::span<const std::uint8_t> data, std::uint32_t address,
                                        std::uint64_t count) {
  const SlicePosition position = sram_address_to_slice_offset(address);
  pwrite(position.slice, position.offset, count, data);
}

void DataMemoryForTu::pwrite_over_region(std::span<const std::uint8_t> data, std::uint32_t begin, std::uint32_t end) {
  const SlicePosition position = sram_address_to_slice_offset(begin);
  const std::uint64_t count = memory_region_num_slices(begin, end);
  pwrite(position.slice, position.offset, count, data);
}

void DataMemoryForTu::pwrite_all_slices(std::uint64_t offset, std::span<const std::uint8_t> data) {
  pwrite(0, offset, global_config().num_slices, data);
}

std::vector<std::uint8_t> DataMemoryForTu::pread(std::uint32_t begin, std::uint32_t end) const {
  const SlicePosition first = sram_address_to_slice_offset(begin);
  const SlicePosition last = sram_address_to_slice_offset(end);
  const RegionExtent extent = memory_region_extent(first.slice, first.offset, last.slice, last.offset);
  const std::uint64_t total = checked_mul(extent.bytes_per_slice, extent.num_slices);
  // Every part is checked before the buffer is sized, so a region beyond
  // the SRAM is refused before it could allocate.
  for (std::uint64_t i = 0; i < extent.num_slices; ++i) {
    // Called only for its check; the returned span is dropped.
    part_of(checked_add(first.slice, i), first.offset, extent.bytes_per_slice);
  }
  std::vector<std::uint8_t> gathered;
  gathered.reserve(convert<std::size_t>(total));
  for (std::uint64_t i = 0; i < extent.num_slices; ++i) {
    // The plain sum cannot wrap, since the loop above has made the same one with checked_add.
    const std::span<const std::uint8_t> part = part_of(first.slice + i, first.offset, extent.bytes_per_slice);
    gathered.insert(gathered.end(), part.begin(), part.end());
  }
  return gathered;
}

}  // namespace npu
