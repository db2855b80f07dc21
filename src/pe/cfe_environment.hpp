#pragma once
// The environment of a running task: what the control-flow engine reaches
// beyond its own state. It is the task's register file, the PE's SRAM and
// instruction memory, the task's settings for the outside (the DRAM base and
// the profile id base), and the traffic with DRAM, the other PEs and the
// host. The engine is written against this interface and never implements
// it. The PE builds one environment per task run and binds it at build time;
// no call goes through a table of functions.

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "isa/sfr/tensor_config.hpp"
#include "isa/values/dram_address.hpp"
#include "isa/values/indexes.hpp"
#include "isa/values/register_set.hpp"
#include "tensor/pe_data_memory.hpp"
#include "util/report.hpp"

namespace npu {

// Contract:
// - `registers()` is the task's register file, the same object on every call
//   during the task; `data_memory()` is the PE's SRAM.
// - `instruction_image()` is the PE's instruction-memory image as the run
//   loop fetches from it, in full; only `move_tensor_memory` changes its
//   bytes, and nothing changes its length while a task runs.
// - `dram_base()` and `base_uid()` are 0 when the environment is built and
//   change only through their setters, which take any value they are given:
//   the instructions check the values before they set them.
// - SRAM positions are word indexes (byte address / `sram_access_width`).
// - The transfers `parallel_load_memory`, `parallel_store_memory`,
//   `send_memory` and `receive_memory` first wait for every earlier transfer
//   with their completion id, then queue themselves under it and return;
//   `wait_for_completion(id)` completes the queue in issue order up to the
//   oldest entry with that id. The tensor transfers wait for their id and
//   then run to the end. `parallel_store_memory`, `store_tensor_memory` and
//   `commit` hand the host a commit record of the range. Each returns the
//   first failure; what was done before it stays done.
// - Every member runs on the PE's thread, which reads and writes DRAM in
//   place. The transfers may block it while others (the host, the other PEs)
//   hold the DRAM, while a commit or profile record waits to be handed on,
//   and on the other PE of a transfer.
template <class E>
concept CfeEnvironment = requires(E& environment, const E& shared, DramAddress address, DramSize size,
                                  std::uint32_t word, PeId pe, CompletionId id, std::vector<std::uint8_t> data,
                                  const LoadTensor& load, const StoreTensor& store, const MoveTensor& move,
                                  std::uint64_t value) {
  { environment.registers() } -> std::same_as<RegisterSet&>;
  { environment.data_memory() } -> std::same_as<PeDataMemory&>;
  { shared.instruction_image() } -> std::same_as<std::span<const std::uint8_t>>;
  { shared.dram_base() } -> std::same_as<DramAddress>;
  { environment.set_dram_base(address) } -> std::same_as<void>;
  { shared.base_uid() } -> std::same_as<std::uint32_t>;
  { environment.set_base_uid(word) } -> std::same_as<void>;

  { environment.parallel_load_memory(address, size, word, word, id) } -> std::same_as<Result<void>>;
  { environment.parallel_store_memory(address, size, std::move(data), id) } -> std::same_as<Result<void>>;
  { environment.load_tensor_memory(load) } -> std::same_as<Result<void>>;
  { environment.store_tensor_memory(store) } -> std::same_as<Result<void>>;
  { environment.move_tensor_memory(move) } -> std::same_as<Result<void>>;
  { environment.commit(address, size) } -> std::same_as<Result<void>>;
  { environment.send_memory(pe, pe, word, word, id) } -> std::same_as<Result<void>>;
  { environment.receive_memory(pe, pe, word, id) } -> std::same_as<Result<void>>;
  { environment.wait_for_completion(id) } -> std::same_as<Result<void>>;
  { environment.store_profile(pe, word, value) } -> std::same_as<Result<void>>;
};

// The DRAM address that two registers name for a task: (high << 32 | low)
// plus the task's DRAM base. Both the registers' address and the sum must be
// multiples of `size_dram_bulk` ("{} alignment is required."); a sum beyond
// 64 bits is fatal.
Result<DramAddress> resolve_dram_address(const RegisterSet& registers, DramAddress dram_base,
                                         RegisterIndex<DramAddressLow> low, RegisterIndex<DramAddressHigh> high);

}  // namespace npu
