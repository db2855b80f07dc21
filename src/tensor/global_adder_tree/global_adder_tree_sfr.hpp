#pragma once
// The checked views through which the global adder tree reads its
// GlobalAdderTree SFR block. Fields not listed here are read as stored. Each
// view reads the block alone and returns a new value; an operation code out of
// its range is a fatal error, a broken rule of the program.

#include <cstdint>

#include "isa/sfr/address_generation.hpp"
#include "isa/sfr/register_map.hpp"
#include "tensor/adder_tree_operation.hpp"

namespace npu {

// 2 or more is the fatal "invalid global adder tree operation: {}".
AdderTreeOperation operation(const GlobalAdderTree& block);
// base + Σ strides × index over `limits`, unwrapped.
StridedAddressGenerator<std::int8_t> sequencer(const GlobalAdderTree& block);

}  // namespace npu
