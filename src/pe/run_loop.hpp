#pragma once
// The operand bookkeeping of a PE and the task run loop. Every operand the
// host sends reaches `run_pe`, which files it into its task's slots and, when
// that completes the task, runs the task from its entry to `Exit`: scalar
// operands become r0, r1, ... in slot order, memory operands are laid out in
// the task's operand memory, and instructions are fetched (already decoded)
// and executed one at a time.
//
// The run loop knows nothing of actors: what a task needs from outside its PE
// comes from a `TaskHost`, bound at build time.

#include <atomic>
#include <concepts>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "isa/program/program_binary.hpp"
#include "isa/values/dram_address.hpp"
#include "isa/values/register_set.hpp"
#include "isa/values/register_value.hpp"
#include "pe/cfe_environment.hpp"
#include "pe/control_flow_engine.hpp"
#include "pe/execute_instruction.hpp"
#include "pe/instruction_loop.hpp"
#include "pe/instruction_memory.hpp"
#include "tensor/tensor_unit.hpp"
#include "util/checked.hpp"
#include "util/debug.hpp"
#include "util/fatal.hpp"
#include "util/report.hpp"
#include "util/trace.hpp"

namespace npu {

namespace task_operand {
struct Scalar {
  RegisterValue value;
  bool operator==(const Scalar&) const = default;
};
struct Memory {
  npu::Memory memory;
  bool operator==(const Memory&) const = default;
};
struct DramMemory {
  DramAddress address;
  DramSize size;
  bool operator==(const DramMemory&) const = default;
};
}  // namespace task_operand

// An operand in a task's slot. Its text forms are those of the host operand
// it came from, so that operand errors show what the host sent.
using TaskOperand = std::variant<task_operand::Scalar, task_operand::Memory, task_operand::DramMemory>;

// RegisterValue([5, 0, 0, 0]), "memory({})", "dram({} + {})".
std::string operand_display(const TaskOperand& operand);
// Scalar(RegisterValue([5, 0, 0, 0])), Memory(Memory([..])),
// DramMemory(DramAddress(4096), DramSize(64)).
void debug_fmt(DebugOut& out, const TaskOperand& operand);

// An operand that its slot cannot take.
class OperandError {
 public:
  enum class Kind : std::uint8_t { OperandTypeMismatch, OperandAcceptError };

  static OperandError type_mismatch(OperandKind expected, TaskOperand received);
  static OperandError accept_error(std::uint8_t operand_index, std::string operand_text);

  Kind kind() const { return kind_; }

 private:
  OperandError() = default;
  friend void display_fmt(std::string& out, const OperandError& error);
  friend void debug_fmt(DebugOut& out, const OperandError& error);

  Kind kind_ = Kind::OperandTypeMismatch;
  OperandKind expected_ = OperandKind::Scalar;
  std::optional<TaskOperand> received_;
  std::uint8_t operand_index_ = 0;
  std::string operand_text_;
};

// "expected = {}\nreceived = {}" or "accepting operand #{} error, upon {}".
void display_fmt(std::string& out, const OperandError& error);
void debug_fmt(DebugOut& out, const OperandError& error);

// The slot of an operand still holds the operand of an earlier arrival. It
// is the cause under an OperandAcceptError; the PE finds it by type.
struct DoubleOperandArrival {
  std::uint8_t operand_index;
  bool operator==(const DoubleOperandArrival&) const = default;
};

// "operand #{} is already received."
void display_fmt(std::string& out, const DoubleOperandArrival& error);
void debug_fmt(DebugOut& out, const DoubleOperandArrival& error);

// A task run cut short because the device is being torn down; nobody is
// told, since no host waits any more.
struct TaskStopped {
  std::uint8_t task;
  bool operator==(const TaskStopped&) const = default;
};

// "task#{} stopped: the device is shutting down"
void display_fmt(std::string& out, const TaskStopped& stopped);
void debug_fmt(DebugOut& out, const TaskStopped& stopped);

// The operand slots of a PE's tasks and the FIFO of tasks ready to run.
class DataFlowEngine {
 public:
  // One list of empty slots per task record; every operand held is dropped.
  void reset(const std::vector<TaskInfo>& tasks);

  // Files `operand` into slot `operand_index` of `task`, whose record is
  // `info`: the OperandTypeMismatch report when the slot's kind does not take
  // it, an OperandAcceptError caused by DoubleOperandArrival when the slot is
  // filled (the slot keeps its operand). An index beyond the record's
  // operands is fatal. A task whose last slot this fills becomes ready.
  Result<void> file(const TaskInfo& info, std::uint8_t task, std::uint8_t operand_index, TaskOperand operand);

  // The task that became ready first, leaving the FIFO.
  std::optional<std::uint8_t> take_ready();

  // Slot `index` of `task` and empties it; an empty slot is fatal.
  TaskOperand take(std::uint8_t task, std::size_t index);
  std::size_t slot_count(std::uint8_t task) const;
  // Whether the slot holds an operand; a slot not yet made is empty.
  bool is_filled(std::uint8_t task, std::uint8_t operand_index) const;

 private:
  std::vector<std::vector<std::optional<TaskOperand>>> slots_;
  std::deque<std::uint8_t> ready_;
};

// What a task needs from outside the PE.
//
// Contract:
// - `read_dram(address, size)` returns exactly `size` bytes, or the
//   failure of the request; it may block the PE's thread.
// - `environment(registers, operand_memory)` builds the environment of one
//   task run over the task's register file and operand memory; it lives
//   until the run ends.
// - `stop_requested()` turns true when the device is torn down; the run
//   loop looks at it between instructions (on taken branches and every few
//   thousand instructions), so that an endless task cannot hold the PE's
//   thread. It must be cheap: a relaxed load.
template <class H>
concept TaskHost = requires(H& host, const H& shared, DramAddress address, DramSize size, RegisterSet& registers,
                            std::vector<std::uint8_t>& operand_memory) {
  { host.read_dram(address, size) } -> std::same_as<Result<std::vector<std::uint8_t>>>;
  { host.environment(registers, operand_memory) } -> CfeEnvironment;
  { shared.stop_requested() } -> std::same_as<bool>;
};

// The PE state that a task run works on.
struct PeCore {
  ControlFlowEngine& control_flow;
  InstructionMemory& instruction_memory;
  DataFlowEngine& data_flow;
  // Kept across the PE's tasks and reset at the start of each.
  TensorUnit& tensor_unit;
  std::uint8_t pe_id;
};

namespace detail {

inline constexpr const char* PE_TARGET = "npu_sim::pe";

// The entry of a ready task and its register file and operand memory, with
// every slot emptied; the memory operands are read from DRAM on the way.
struct TaskStart {
  std::uint32_t entry;
  RegisterSet registers;
  std::vector<std::uint8_t> operand_memory;
};

// Empties the slots of `task` in index order into the task's start state.
template <class ReadDram>
Result<TaskStart> start_task(DataFlowEngine& data_flow, const TaskInfo& info, std::uint8_t task, ReadDram&& read_dram);

}  // namespace detail

// Files the operand and, when it completes its task, runs that task to its
// `Exit`. Every failure is returned: the operand's filing errors, a failed
// DRAM read of a memory operand ("failed to load memory, address: {}, size:
// {}"), too many scalar operands, a failed fetch, and a failed instruction
// wrapped in "InstructionError: \"{}\"[address #{}]\n{}". A TaskStopped
// report ends a run whose device is being torn down.
template <TaskHost Host>
Result<void> run_pe(PeCore pe, Host& host, std::uint8_t task, std::uint8_t operand_index, TaskOperand operand) {
  NPU_SPAN(span, trace::Level::Info, "run_pe", {"pe", pe.pe_id});
  Result<TaskInfo> info = pe.instruction_memory.read_task_info(task);
  if (!info) return std::unexpected(std::move(info.error()));
  if (Result<void> filed = pe.data_flow.file(*info, task, operand_index, std::move(operand)); !filed) return filed;

  const std::optional<std::uint8_t> ready = pe.data_flow.take_ready();
  if (!ready) return {};
  Result<TaskInfo> ready_info = pe.instruction_memory.read_task_info(*ready);
  if (!ready_info) return std::unexpected(std::move(ready_info.error()));
  NPU_INFO(detail::PE_TARGET, "task#{} is ready.", *ready);

  Result<detail::TaskStart> start =
      detail::start_task(pe.data_flow, *ready_info, *ready,
                         [&](DramAddress address, DramSize size) { return host.read_dram(address, size); });
  if (!start) return std::unexpected(std::move(start.error()));

  auto environment = host.environment(start->registers, start->operand_memory);
  pe.tensor_unit.reset();
  ControlFlowEngine& engine = pe.control_flow;
  detail::ExecutionState state{engine, environment.registers(), environment.data_memory(),
                               environment.instruction_image(), pe.tensor_unit};
  engine.set_pc(start->entry);
  Result<detail::LoopEnd> ended = detail::run_instructions(
      pe.instruction_memory, state, environment, [&] { return host.stop_requested(); }, start->registers);
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (*ended == detail::LoopEnd::Stopped) return fail(TaskStopped{*ready});
  NPU_INFO(detail::PE_TARGET, "task#{} is over.", *ready);
  return {};
}

template <class ReadDram>
Result<detail::TaskStart> detail::start_task(DataFlowEngine& data_flow, const TaskInfo& info, std::uint8_t task,
                                             ReadDram&& read_dram) {
  const Config& config = global_config();
  const std::uint64_t span_bytes = config.dram_alignment();
  TaskStart start{info.entry.into_raw(), RegisterSet(std::vector<std::uint32_t>{}), {}};
  std::vector<std::uint32_t> words;
  std::size_t first = 0;
  if (info.entry_from_operand) {
    TaskOperand entry = data_flow.take(task, 0);
    const auto* scalar = std::get_if<task_operand::Scalar>(&entry);
    assert_that(scalar != nullptr, "the entry operand of a task is a scalar");
    std::expected<InstructionAddress, ConvertError> address = InstructionAddress::try_from(scalar->value.to_u32());
    if (!address) return fail(address.error());
    start.entry = address->into_raw();
    first = 1;
  }
  const std::size_t count = data_flow.slot_count(task);
  for (std::size_t index = first; index < count; ++index) {
    TaskOperand operand = data_flow.take(task, index);
    if (auto* scalar = std::get_if<task_operand::Scalar>(&operand)) {
      words.push_back(scalar->value.to_u32());
    } else if (auto* memory = std::get_if<task_operand::Memory>(&operand)) {
      append_aligned(start.operand_memory, memory->memory.bytes, span_bytes);
    } else {
      const auto& dram = std::get<task_operand::DramMemory>(operand);
      Result<std::vector<std::uint8_t>> bytes = read_dram(dram.address, dram.size);
      if (!bytes) {
        return std::unexpected(std::move(bytes.error())
                                   .context(fmt::format("failed to load memory, address: {}, size: {}",
                                                        dram.address.into_raw(), dram.size.into_raw())));
      }
      append_aligned(start.operand_memory, *bytes, span_bytes);
    }
  }
  if (words.size() > config.num_registers) {
    return fail(ControlFlowEngineError::too_many_operands_for_registers(words.size()));
  }
  words.resize(config.num_registers, 0);
  start.registers = RegisterSet(std::move(words));
  return start;
}

}  // namespace npu
