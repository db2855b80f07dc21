#pragma once
// The two windows of a PE's address space through which the host and the
// PE's own transfers reach its memories: the instruction memory and the SRAM.

#include <cstdint>

namespace npu {

// An address a is in the instruction window when (a & INST_WINDOW_MASK) ==
// INST_WINDOW_BASE and reaches the instruction image at a - INST_WINDOW_BASE.
inline constexpr std::uint32_t INST_WINDOW_BASE = 0x00100000;
inline constexpr std::uint32_t INST_WINDOW_MASK = 0xFFF00000;
// An address a is in the data window when (a & DATA_WINDOW_MASK) ==
// DATA_WINDOW_BASE; its offset a - DATA_WINDOW_BASE is used in every slice.
inline constexpr std::uint32_t DATA_WINDOW_BASE = 0x08000000;
inline constexpr std::uint32_t DATA_WINDOW_MASK = 0xF8000000;

}  // namespace npu
