#pragma once
// Host buffers: blocks of host memory aligned to a DRAM page that the host
// obtains from the library and gives back later. They belong to no device:
// one process-wide table records every live buffer, so that only a block the
// library handed out is ever released, and only once.
//
// Contract: safe to call from any thread; each call holds the table's mutex
// for its whole length. The contents of a new buffer are not initialised.

#include <cstdint>

#include "util/report.hpp"

namespace npu {

// Every host buffer starts at a multiple of this many bytes.
inline constexpr std::uint64_t HOST_BUFFER_ALIGNMENT = 4096;

// A buffer of at least `size` bytes; fails when no layout of that size and
// alignment can be formed or the memory cannot be obtained.
Result<void*> host_buffer_alloc(std::uint64_t size);
// Releases a buffer of host_buffer_alloc; any other address, or one already
// released, is ignored.
void host_buffer_free(void* buffer);
// Whether `buffer` is a live host buffer.
bool host_buffer_is_live(const void* buffer);

}  // namespace npu
