#pragma once
// The environment of a running task: what the control-flow engine reaches
// beyond its own state. It is the task's register file, the PE's SRAM and
// instruction memory, and the task's settings for the outside, the DRAM base
// and the profile id base. The engine is written against this interface and
// never implements it. The PE builds one environment per task run and binds
// it at build time; no call goes through a table of functions.

#include <concepts>
#include <cstdint>
#include <span>

#include "isa/dram_address.hpp"
#include "isa/register_set.hpp"
#include "tensor/pe_data_memory.hpp"

namespace npu {

// Contract:
// - `registers()` is the task's register file, the same object on every call
//   during the task; `data_memory()` is the PE's SRAM.
// - `instruction_image()` is the PE's instruction-memory image as the run
//   loop fetches from it, in full; its length does not change while an
//   instruction runs.
// - `dram_base()` and `base_uid()` are 0 when the environment is built and
//   change only through their setters, which take any value they are given:
//   the instructions check the values before they set them.
// - Every member runs on the PE's thread; none blocks or fails.
template <class E>
concept CfeEnvironment = requires(E& environment, const E& shared, DramAddress address, std::uint32_t uid) {
  { environment.registers() } -> std::same_as<RegisterSet&>;
  { environment.data_memory() } -> std::same_as<PeDataMemory&>;
  { shared.instruction_image() } -> std::same_as<std::span<const std::uint8_t>>;
  { shared.dram_base() } -> std::same_as<DramAddress>;
  { environment.set_dram_base(address) } -> std::same_as<void>;
  { shared.base_uid() } -> std::same_as<std::uint32_t>;
  { environment.set_base_uid(uid) } -> std::same_as<void>;
};

}  // namespace npu
