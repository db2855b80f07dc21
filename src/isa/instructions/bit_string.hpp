#pragma once
// The bits of an instruction word as text, most significant first, for
// messages about words that decode to nothing.

#include <cstdint>
#include <string>

namespace npu {

// One "0" or "1" per bit position i in [begin, end), position 0 being bit 31
// of the word; empty when end <= begin. A position beyond 31 is fatal.
std::string bits_to_string(std::uint32_t word, std::uint32_t begin, std::uint32_t end);

}  // namespace npu
