#pragma once
// First-fit allocation of address ranges in a linear space of fixed size: the
// device's allocator of simulated DRAM. It keeps only bookkeeping and never
// touches the memory it manages.
//
// Contract: not safe for concurrent use (the device keeps it behind a mutex).
// Callers never ask for 0 bytes (a zero-length range could share its start
// with a live one); asking is a fatal error. Every start and every length is a multiple of `alignment`,
// which must not be 0.

#include <cstdint>
#include <map>
#include <string>

#include "isa/values/dram_address.hpp"
#include "util/debug.hpp"
#include "util/report.hpp"

namespace npu {

// A failed allocation: `requested` is the end address the range would have
// needed, not its size.
struct OutOfMemory {
  std::uint64_t requested;
  std::uint64_t capacity;

  bool operator==(const OutOfMemory&) const = default;
};

// "Out of memory (requested: {}, capacity: {})".
void display_fmt(std::string& out, const OutOfMemory& error);
// OutOfMemory { requested: .., capacity: .. }.
void debug_fmt(DebugOut& out, const OutOfMemory& error);

struct BasicAllocator {
  // Every range lies below it.
  std::uint64_t capacity = 0;
  // The highest end ever handed out.
  std::uint64_t peak = 0;
  std::uint64_t alignment = 0;
  // Live ranges, start -> end (exclusive), in ascending order of start.
  std::map<std::uint64_t, std::uint64_t> allocations;

  // Reserves `size` bytes rounded up to `alignment` at the lowest start that
  // leaves room; fails with OutOfMemory (in the report) and records nothing
  // when the range would end beyond `capacity`.
  Result<DramAddress> alloc(std::uint64_t size);
  // Releases the range that starts exactly at `address` and returns its
  // aligned length; "invalid memory address: {}" for any other address.
  Result<std::uint64_t> free(DramAddress address);
};

}  // namespace npu
