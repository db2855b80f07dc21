#pragma once
// A task operand as the host sends it. It travels to its PE inside
// `SendOperand`, and the PE turns it into the content of an operand slot.

#include <variant>

#include "isa/values/dram_address.hpp"
#include "isa/values/register_value.hpp"

namespace npu {

namespace operand {

// A value that the task receives in a register.
struct Scalar {
  RegisterValue value;
};

// Bytes carried in the message itself.
struct Memory {
  npu::Memory memory;
};

// A DRAM region that the PE reads into the task's operand memory when the task starts.
struct DramMemory {
  DramAddress address;
  DramSize size;
};

}  // namespace operand

using Operand = std::variant<operand::Scalar, operand::Memory, operand::DramMemory>;

}  // namespace npu
