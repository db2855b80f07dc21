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

#include "device/pe_environment.hpp"
#include "device/pe_messages.hpp"
#include "device/runtime/address.hpp"
#include "device/subsystem_messages.hpp"
#include "isa/values/indexes.hpp"
#include "pe/control_flow_engine.hpp"
#include "pe/instruction_memory.hpp"
#include "pe/run_loop.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_unit.hpp"
#include "util/report.hpp"

namespace npu {

class Pe {
 public:
  // A running task ends between two instructions once `stop` is set; without
  // one, nothing stops a task but its own Exit.
  Pe(PeId pe_id, Address<SubsystemMessage> subsystem, StopSignal stop = nullptr);

  // The actor's message handler.
  void operator()(PeMessage&& message);

  // Serves the request; a failure carries the context "execution of PE{} failed.".
  Result<void> handle_request(PeRequest&& request);
  // Exactly `size` bytes through the window that `address` falls in.
  Result<Bytes> read_sram(const PeReadSram& request);

  // Hands one operand to the run loop, which may run its task to the end.
  // True when the operand's slot is still filled: the operand must wait (see
  // waiting_). Any other failure becomes an ERROR event with the report and
  // a fatal error with the same text.
  [[nodiscard]] bool queue_operand(std::uint8_t task, std::uint8_t operand_index, const Operand& operand);

  // Operands that arrived while their slot was still filled.
  std::size_t waiting_operand_count() const { return waiting_.size(); }

 private:
  Result<void> process_request(PeRequest&& request);
  Result<void> load_program(PeProgram&& program);
  // Refusals are fatal errors, which handle_request turns into its answer.
  void write_sram(std::uint32_t address, const Bytes& data);
  Result<Bytes> read_data_window(std::uint32_t offset, std::uint64_t size);
  Result<void> send_operand(pe_request::SendOperand&& send);
  // Files one operand, or keeps it waiting; a failure of its task posts the
  // interrupt, and the answer is then whether that post was taken.
  Result<void> deliver(pe_request::SendOperand&& send);
  // Files the waiting operands whose slots a task run has emptied, oldest first.
  void file_waiting_operands();

  ControlFlowEngine control_flow_;
  InstructionMemory instruction_memory_;
  Address<SubsystemMessage> subsystem_;
  // The operand slots of the tasks and the FIFO of ready tasks.
  DataFlowEngine data_flow_;
  // An operand whose slot is still filled waits here, in arrival order, and
  // is filed as soon as a task run has emptied its slot. It is not handed
  // back through the subsystem's mailbox to circle until the slot is free:
  // that would keep this thread and the simulator thread busy for as long
  // as the task waits for its other operands. The order in which operands
  // reach their slots is the same either way: a waiting operand is filed
  // right after the run that frees its slot, before any later operand for
  // that slot, which would have queued behind it.
  std::deque<pe_request::SendOperand> waiting_;
  PeDataMemory data_memory_;
  // The tensor unit of the PE's task runs, reset by the run loop at the start
  // of each.
  TensorUnit tensor_unit_;
  // Transfers issued by tasks and not yet waited for; they outlive the task
  // that issued them.
  PendingTransfers pending_;
  StopSignal stop_;
  std::uint8_t pe_id_;
};

}  // namespace npu
