/*
 * Shifts each selected bit down to bit 0 and tests it there, so word 0x80000000 over [0, 2) gives
 * "10".
 */
#include "isa/instructions/bit_string.hpp"

#include "util/checked.hpp"

namespace npu {

std::string bits_to_string(std::uint32_t word, std::uint32_t begin, std::uint32_t end) {
  std::string text;
  for (std::uint32_t i = begin; i < end; ++i) {
    const std::uint32_t bit = checked_sub(std::uint32_t{31}, i);
    text += ((word >> bit) & 1u) != 0 ? '1' : '0';
  }
  return text;
}

}  // namespace npu
