#pragma once
// The SRAM of one PE: the backed bytes of all its slices in one linear store,
// slice after slice with no gap, reached by byte addresses of the PE's data
// address space. The geometry is read from global_config() on every
// operation.

#include <cstdint>
#include <span>
#include <vector>

#include "tensor/data_memory.hpp"
#include "tensor/lazy_buffer.hpp"
#include "util/report.hpp"

namespace npu {

class PeDataMemory {
 public:
  // A zero-filled store of Config::size_actual_sram() bytes, backed lazily.
  PeDataMemory();

  // The `size` bytes at `address`. A range that reaches past the backed part
  // of its slice's window reads as zeros, whatever its slice, without any
  // check; any other range must pass check_range.
  Result<std::vector<std::uint8_t>> read(std::uint64_t address, std::uint64_t size) const;

  // Stores the bytes from the physical offset of `address` on. The range must
  // pass check_range; unlike a read it may run on from the end of its slice
  // into the next slices' bytes, but a range that passes the check and still
  // ends beyond the store is fatal. Nothing is written on either failure.
  Result<void> write(std::uint64_t address, std::span<const std::uint8_t> bytes);

  // Where `address` lies in the store: slice × size_actual_sram_slice +
  // offset in the window. An offset beyond the backed part lands in the
  // following slice's bytes.
  static std::uint64_t physical_offset(std::uint64_t address);

  // The slice must exist ("invalid addr: {} (slice_idx: {}, num_slice: {})")
  // and the in-window offset plus size must not pass the address space of the
  // whole PE ("invalid (addr, size): ({}, {}) (limit: {}, size_sram: {})").
  static Result<void> check_range(std::uint64_t address, std::uint64_t size);

  // The whole store, for the tensor unit's per-slice view.
  std::span<std::uint8_t> store() { return store_.bytes(); }
  std::span<const std::uint8_t> store() const { return store_.bytes(); }

 private:
  LazyBuffer store_;
};

static_assert(DataMemory<PeDataMemory>);

}  // namespace npu
