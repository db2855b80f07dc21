#pragma once
// The byte-level interface of a PE's SRAM through which instructions and the
// PE's environment read and write it (the tensor DMA's sequence transfers,
// tensor_dma/sequence.hpp, are built on top of it). Engine code is written
// against the concept, so it is bound to the store at build time.
//
// Addresses are byte addresses of the PE's data address space: every slice
// has a window of `size_sram_slice_address_space` bytes, of which the first
// `size_actual_sram_slice` exist.

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "util/report.hpp"

namespace npu {

// Contract:
// - `read(address, size)` returns exactly `size` bytes or a report; it never
//   changes the memory.
// - `write(address, bytes)` stores all bytes or, with a report, none of them.
// - Both check the whole range before they touch a byte; a range outside the
//   memory is a report or a fatal error, never an access outside it.
template <class M>
concept DataMemory = requires(M& memory, const M& shared, std::uint64_t address, std::uint64_t size,
                              std::span<const std::uint8_t> bytes) {
  { shared.read(address, size) } -> std::same_as<Result<std::vector<std::uint8_t>>>;
  { memory.write(address, bytes) } -> std::same_as<Result<void>>;
};

}  // namespace npu
