#pragma once
// The environment of one task run on a PE (`PeCfeEnvironment`) and the
// PE's side of a task run (`PeTaskHost`): the DRAM reads of memory operands
// through the NPU subsystem, the environment's construction, and the stop
// signal of the device.
//
// Contract: both live on the PE's thread for the length of one task run and
// hold references to the PE's state, which outlives them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "device/actor.hpp"
#include "device/subsystem_messages.hpp"
#include "isa/dram_address.hpp"
#include "isa/register_set.hpp"
#include "pe/cfe_environment.hpp"
#include "pe/instruction_memory.hpp"
#include "tensor/pe_data_memory.hpp"
#include "util/report.hpp"

namespace npu {

// The stop signal of a device's PEs: set once when the device is torn down,
// read by every running task between two instructions.
using StopSignal = std::shared_ptr<std::atomic<bool>>;

class PeCfeEnvironment {
 public:
  PeCfeEnvironment(const Address<SubsystemMessage>& subsystem, InstructionMemory& instruction_memory,
                   RegisterSet& registers, PeDataMemory& data_memory, std::vector<std::uint8_t>& operand_memory)
      : subsystem_(subsystem),
        instruction_memory_(instruction_memory),
        registers_(registers),
        data_memory_(data_memory),
        operand_memory_(operand_memory) {}
  PeCfeEnvironment(const PeCfeEnvironment&) = delete;
  PeCfeEnvironment& operator=(const PeCfeEnvironment&) = delete;

  RegisterSet& registers() { return registers_; }
  PeDataMemory& data_memory() { return data_memory_; }
  std::span<const std::uint8_t> instruction_image() const { return instruction_memory_.image(); }
  DramAddress dram_base() const { return dram_base_; }
  void set_dram_base(DramAddress address) { dram_base_ = address; }
  std::uint32_t base_uid() const { return base_uid_; }
  void set_base_uid(std::uint32_t uid) { base_uid_ = uid; }

  // The memory operands of the task, each at a multiple of the DRAM bulk span.
  std::span<const std::uint8_t> operand_memory() const { return operand_memory_; }
  const Address<SubsystemMessage>& subsystem() const { return subsystem_; }

 private:
  DramAddress dram_base_ = DramAddress::from_raw(0).value();
  const Address<SubsystemMessage>& subsystem_;
  InstructionMemory& instruction_memory_;
  RegisterSet& registers_;
  PeDataMemory& data_memory_;
  std::vector<std::uint8_t>& operand_memory_;
  std::uint32_t base_uid_ = 0;
};

static_assert(CfeEnvironment<PeCfeEnvironment>);

// What a task run on this PE gets from the device.
class PeTaskHost {
 public:
  PeTaskHost(const Address<SubsystemMessage>& subsystem, InstructionMemory& instruction_memory,
             PeDataMemory& data_memory, const std::atomic<bool>& stop)
      : subsystem_(subsystem), instruction_memory_(instruction_memory), data_memory_(data_memory), stop_(stop) {}

  // Asks the NPU subsystem and waits on the PE's thread for the bytes.
  Result<std::vector<std::uint8_t>> read_dram(DramAddress address, DramSize size);
  PeCfeEnvironment environment(RegisterSet& registers, std::vector<std::uint8_t>& operand_memory) {
    return PeCfeEnvironment(subsystem_, instruction_memory_, registers, data_memory_, operand_memory);
  }
  bool stop_requested() const { return stop_.load(std::memory_order_relaxed); }

 private:
  const Address<SubsystemMessage>& subsystem_;
  InstructionMemory& instruction_memory_;
  PeDataMemory& data_memory_;
  const std::atomic<bool>& stop_;
};

}  // namespace npu
