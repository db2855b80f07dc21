#include "isa/sfr/address_generation.hpp"

#include "config/config.hpp"

namespace npu {

SlicePosition sram_address_to_slice_offset(std::uint32_t address) {
  const Config& config = global_config();
  const std::uint64_t byte = checked_mul(std::uint64_t{address}, std::uint64_t{config.sram_access_width});
  const std::uint64_t slice_space = config.size_sram_slice_address_space;
  return SlicePosition{.offset = checked_rem(byte, slice_space), .slice = checked_div(byte, slice_space)};
}

RegionExtent memory_region_extent(std::uint64_t begin_slice, std::uint64_t begin_offset, std::uint64_t end_slice,
                                  std::uint64_t end_offset) {
  assert_that(begin_offset <= end_offset, "begin_offset <= end_offset");
  assert_that(begin_slice <= end_slice, "begin_index <= end_index");
  // The end names the region's last word, so its bytes count too.
  const std::uint64_t word = global_config().sram_access_width;
  return RegionExtent{.bytes_per_slice = checked_add(checked_sub(end_offset, begin_offset), word),
                      .num_slices = checked_add(checked_sub(end_slice, begin_slice), std::uint64_t{1})};
}

namespace {

RegionExtent region_between(std::uint32_t begin, std::uint32_t end) {
  const SlicePosition first = sram_address_to_slice_offset(begin);
  const SlicePosition last = sram_address_to_slice_offset(end);
  return memory_region_extent(first.slice, first.offset, last.slice, last.offset);
}

}  // namespace

std::uint64_t memory_region_num_slices(std::uint32_t begin, std::uint32_t end) {
  return region_between(begin, end).num_slices;
}

std::uint64_t memory_region_size(std::uint32_t begin, std::uint32_t end) {
  const RegionExtent extent = region_between(begin, end);
  return checked_mul(extent.bytes_per_slice, extent.num_slices);
}

SlicePosition interleaved_index_to_slice(std::uint64_t index) {
  const Config& config = global_config();
  const std::uint64_t chunk_size = config.mac_width;
  const std::uint64_t num_slices = config.num_slices;
  const std::uint64_t chunk = checked_div(index, chunk_size);
  const std::uint64_t within = checked_rem(index, chunk_size);
  return SlicePosition{.offset = checked_add(checked_mul(chunk_size, checked_div(chunk, num_slices)), within),
                       .slice = checked_rem(chunk, num_slices)};
}

std::int64_t wrap_generated_address(std::int64_t address, std::int64_t modulus) {
  if (modulus != 0) {
    const std::int64_t remainder = checked_rem(address, modulus);
    // Euclidean: a negative remainder moves up by |modulus|, staying below it.
    if (remainder < 0) {
      address = modulus < 0 ? checked_sub(remainder, modulus) : checked_add(remainder, modulus);
    } else {
      address = remainder;
    }
  }
  if (address < 0) fatal("generated address({}) should be positive.", address);
  return address;
}

}  // namespace npu
