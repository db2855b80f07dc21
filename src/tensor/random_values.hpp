#pragma once
// The values the dot-product engine makes up for lanes that no data feeds:
// uniformly distributed 16-bit values from a generator private to the
// calling thread, seeded differently on every thread and in every process.

#include <cstdint>
#include <span>

namespace npu {

void fill_random(std::span<std::int16_t> values);

}  // namespace npu
