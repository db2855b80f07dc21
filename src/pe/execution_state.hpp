#pragma once
// What one step of the control-flow engine works with: the result that tells
// the run loop how the program counter moves on, and the state the arms of
// an instruction share.

#include <cstdint>
#include <span>
#include <utility>

#include "isa/values/byte_address.hpp"
#include "isa/values/register_index.hpp"
#include "isa/values/register_set.hpp"
#include "pe/control_flow_engine.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_unit.hpp"
#include "util/debug.hpp"
#include "util/report.hpp"

namespace npu {

// How the run loop moves on after an instruction: `Continue` past it, or
// `Jump` to `target`, a signed byte address of the instruction memory that
// the run loop keeps the low 32 bits of, counting the taken branch.
struct ExecutionResult {
  enum class Kind : std::uint8_t { Continue, Jump };

  Kind kind = Kind::Continue;
  std::int64_t target = 0;  // 0 for Continue

  static constexpr ExecutionResult next_instruction() { return ExecutionResult{}; }
  static constexpr ExecutionResult jump_to(std::int64_t target) { return ExecutionResult{Kind::Jump, target}; }

  constexpr bool is_jump() const { return kind == Kind::Jump; }

  bool operator==(const ExecutionResult&) const = default;
};

// "Continue" or "Jump(248)".
void debug_fmt(DebugOut& out, const ExecutionResult& result);

namespace detail {

inline constexpr const char* CONTROL_FLOW_ENGINE_TARGET = "npu_sim_common::control_flow_engine";

// What the arms of an instruction work on, gathered once per step.
struct ExecutionState {
  ControlFlowEngine& engine;
  RegisterSet& registers;
  PeDataMemory& data_memory;
  std::span<const std::uint8_t> instruction_image;
  TensorUnit& tensor_unit;
};

// The 32 bits of a register, whatever its operand reads it as.
template <class T>
std::uint32_t register_word(const RegisterSet& registers, RegisterIndex<T> index) {
  return registers.read(RegisterIndex<std::uint32_t>::from_raw(index.into_raw()));
}

// The SRAM word index in a register that holds a byte address, or the
// conversion's report ("TryFromError") when it is not aligned.
template <class A>
Result<std::uint32_t> word_index(const RegisterSet& registers, RegisterIndex<ByteAddress<A>> index) {
  Result<ByteAddress<A>> address = into_report(registers.read(index));
  if (!address) return std::unexpected(std::move(address.error()));
  return address->words();
}

}  // namespace detail

}  // namespace npu
