#pragma once
// The DRAM as the tensor DMA reaches it: a byte store addressed by DRAM
// address that reads and writes contiguous runs, each run in one access
// copied page by page, whatever the places in SRAM its bytes come from or
// go to. The device's DRAM store satisfies it, and so does the PE's way
// into that store; the tensor DMA is bound to either at build time.

#include <concepts>
#include <cstdint>
#include <span>

#include "util/report.hpp"

namespace npu {

// Contract:
// - `read_into(address, parts)` fills the parts one after the other with
//   the bytes from `address` on, or fails with a report and touches no part.
//   A read that ends beyond what the DRAM holds lengthens it (with a warning
//   of the store's own) instead of failing.
// - `write(address, parts)` stores the parts' bytes one after the other
//   from `address` on, all of them or, with a report, none.
// - `length()` is how far the DRAM holds bytes: a read below it lengthens
//   nothing. Where the DRAM cannot be reached it is a report, or 0 (the
//   access that follows then fails with the reason).
// - `holds(address, size)` says that a read of the range is a plain copy:
//   it can neither fail, nor lengthen the DRAM, nor warn, now or later.
//   False where the DRAM cannot be reached.
// - Every operation is one access, whole or not at all for other threads.
template <class D>
concept TensorDram = requires(D& dram, std::uint64_t address, std::uint64_t size,
                              std::span<const std::span<std::uint8_t>> targets,
                              std::span<const std::span<const std::uint8_t>> sources) {
  { dram.read_into(address, targets) } -> std::same_as<Result<void>>;
  { dram.write(address, sources) } -> std::same_as<Result<void>>;
  { dram.length() } -> std::convertible_to<Result<std::uint64_t>>;
  { dram.holds(address, size) } -> std::convertible_to<bool>;
};

}  // namespace npu
