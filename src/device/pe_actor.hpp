#pragma once
// The actor of one processing element: it owns the PE's instruction memory,
// control-flow state, SRAM and the bookkeeping of its tasks' operands, and
// serves the requests that the NPU subsystem hands on to it.
//
// Contract:
// - A request's answer goes straight to whoever asked (the host, through the
//   reply handle the subsystem handed on); a posted request is answered to
//   nobody.
// - A broken internal rule met while serving a `PeRequest` does not end the
//   PE: the answer is then the report "Any { .. }". The same holds for a
//   read, whose answer is then that report too.
// - Everything here runs on the PE's own thread; nothing is shared.

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "device/actor.hpp"
#include "device/pe_messages.hpp"
#include "device/subsystem_messages.hpp"
#include "isa/indexes.hpp"
#include "pe/control_flow_engine.hpp"
#include "pe/instruction_memory.hpp"
#include "tensor/pe_data_memory.hpp"
#include "util/report.hpp"

namespace npu {

class Pe {
 public:
  Pe(PeId pe_id, Address<SubsystemMessage> subsystem);

  // The actor's message handler.
  void operator()(PeMessage&& message);

  // Serves the request; a failure carries the context "execution of PE{} failed.".
  Result<void> handle_request(PeRequest&& request);
  // Exactly `size` bytes through the window that `address` falls in.
  Result<Bytes> read_sram(const PeReadSram& request);

 private:
  Result<void> process_request(PeRequest&& request);
  Result<void> load_program(PeProgram&& program);
  // Refusals are fatal errors, which handle_request turns into its answer.
  void write_sram(std::uint32_t address, const Bytes& data);
  Result<Bytes> read_data_window(std::uint32_t offset, std::uint64_t size);

  ControlFlowEngine control_flow_;
  InstructionMemory instruction_memory_;
  Address<SubsystemMessage> subsystem_;
  // Tasks whose operands are all there, in the order they became ready.
  std::deque<std::uint8_t> ready_tasks_;
  // Per task record, one slot per operand, holding the operand as delivered.
  std::vector<std::vector<std::optional<Operand>>> operand_slots_;
  PeDataMemory data_memory_;
  std::uint8_t pe_id_;
};

}  // namespace npu
