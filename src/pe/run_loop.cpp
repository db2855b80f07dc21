/*
 * Holds the operand bookkeeping between an arriving operand and a task run, along with the texts
 * of the errors it can raise. An operand is checked against its slot's kind and stored, and the
 * arrival that fills the last slot puts the task at the back of the ready queue. The run then pops
 * the task and moves its operands out one by one, which leaves the slots empty for the next round.
 * Slot table and queue have to agree: a queued task is expected to have full slots, because taking
 * from an empty one is fatal.
 */
#include "pe/run_loop.hpp"

#include "util/overloaded.hpp"
#include "util/utils_error.hpp"

namespace npu {

std::string operand_display(const TaskOperand& operand) {
  return std::visit(
      Overloaded{
          [](const task_operand::Scalar& scalar) { return debug_string(scalar.value); },
          [](const task_operand::Memory& memory) { return fmt::format("memory({})", memory.memory.bytes.size()); },
          [](const task_operand::DramMemory& dram) {
            return fmt::format("dram({} + {})", dram.address.into_raw(), dram.size.into_raw());
          },
      },
      operand);
}

void debug_fmt(DebugOut& out, const TaskOperand& operand) {
  std::visit(Overloaded{
                 [&](const task_operand::Scalar& scalar) { out.debug_tuple("Scalar").field(scalar.value).finish(); },
                 [&](const task_operand::Memory& memory) { out.debug_tuple("Memory").field(memory.memory).finish(); },
                 [&](const task_operand::DramMemory& dram) {
                   out.debug_tuple("DramMemory").field(dram.address).field(dram.size).finish();
                 },
             },
             operand);
}

// The two factories are the only way to build an error with its fields set, as the default
// constructor is private. This one must fill the received operand, since both text forms
// dereference it for this kind without a check.
OperandError OperandError::type_mismatch(OperandKind expected, TaskOperand received) {
  OperandError error;
  error.kind_ = Kind::OperandTypeMismatch;
  error.expected_ = expected;
  error.received_ = std::move(received);
  return error;
}

OperandError OperandError::accept_error(std::uint8_t operand_index, std::string operand_text) {
  OperandError error;
  error.kind_ = Kind::OperandAcceptError;
  error.operand_index_ = operand_index;
  error.operand_text_ = std::move(operand_text);
  return error;
}

void display_fmt(std::string& out, const OperandError& error) {
  switch (error.kind_) {
    case OperandError::Kind::OperandTypeMismatch:
      out += fmt::format("expected = {}\nreceived = {}", debug(error.expected_), debug(*error.received_));
      return;
    case OperandError::Kind::OperandAcceptError:
      out += fmt::format("accepting operand #{} error, upon {}", error.operand_index_, error.operand_text_);
      return;
  }
}

void debug_fmt(DebugOut& out, const OperandError& error) {
  switch (error.kind_) {
    case OperandError::Kind::OperandTypeMismatch:
      out.debug_struct("OperandTypeMismatch")
          .field("expected", error.expected_)
          .field("received", *error.received_)
          .finish();
      return;
    case OperandError::Kind::OperandAcceptError:
      out.debug_tuple("OperandAcceptError").field(error.operand_index_).field(error.operand_text_).finish();
      return;
  }
}

void display_fmt(std::string& out, const DoubleOperandArrival& error) {
  out += fmt::format("operand #{} is already received.", error.operand_index);
}

void debug_fmt(DebugOut& out, const DoubleOperandArrival& error) {
  out.debug_struct("DoubleOperandArrival").field("operand_index", error.operand_index).finish();
}

void display_fmt(std::string& out, const TaskStopped& stopped) {
  out += fmt::format("task#{} stopped: the device is shutting down", stopped.task);
}

void debug_fmt(DebugOut& out, const TaskStopped& stopped) {
  out.debug_struct("TaskStopped").field("task", stopped.task).finish();
}

// The queue is dropped with the slots: a task left in it would start on empty slots and hit the
// fatal check in `take`.
void DataFlowEngine::reset(const std::vector<TaskInfo>& tasks) {
  ready_.clear();
  slots_.clear();
  for (const TaskInfo& task : tasks) slots_.emplace_back(task.operands.size());
}

Result<void> DataFlowEngine::file(const TaskInfo& info, std::uint8_t task, std::uint8_t operand_index,
                                  TaskOperand operand) {
  // Grows the table on demand: task 5 on an empty table gives six lists, the first five without
  // slots.
  if (slots_.size() <= task) slots_.resize(std::size_t{task} + 1);
  std::vector<std::optional<TaskOperand>>& slots = slots_[task];
  // Fits the list to the count in the task record just read. Growing adds empty slots and keeps
  // the operands already filed, while shrinking drops those past the new end.
  slots.resize(info.operands.size());
  const OperandKind expected = info.operand(operand_index);
  // A slot that is not Scalar takes host bytes and a DRAM range alike, since `start_task` appends
  // either to the operand memory as bytes.
  const bool fits = expected == OperandKind::Scalar ? std::holds_alternative<task_operand::Scalar>(operand)
                                                    : !std::holds_alternative<task_operand::Scalar>(operand);
  if (!fits) return fail(OperandError::type_mismatch(expected, std::move(operand)));
  std::optional<TaskOperand>& slot = at(slots, operand_index);
  if (slot) {
    // The operand has not been moved yet, so its text can still be built here.
    return std::unexpected(
        Report::from(DoubleOperandArrival{operand_index})
            .context(display_string(OperandError::accept_error(operand_index, operand_display(operand)))));
  }
  slot = std::move(operand);
  // One empty slot means the task still waits. With three slots, arrivals 2, 0, 1 queue it only on
  // the third, whatever their order.
  for (const std::optional<TaskOperand>& filled : slots) {
    if (!filled) return {};
  }
  ready_.push_back(task);
  return {};
}

std::optional<std::uint8_t> DataFlowEngine::take_ready() {
  if (ready_.empty()) return std::nullopt;
  const std::uint8_t task = ready_.front();
  ready_.pop_front();
  return task;
}

TaskOperand DataFlowEngine::take(std::uint8_t task, std::size_t index) {
  std::optional<TaskOperand>& slot = at(at(slots_, task), index);
  assert_that(slot.has_value(), "all operands should be ready.");
  TaskOperand operand = std::move(*slot);
  // Moving the value out leaves the optional engaged, so without this reset the next operand for
  // the slot would be refused as a double arrival.
  slot.reset();
  return operand;
}

std::size_t DataFlowEngine::slot_count(std::uint8_t task) const { return at(slots_, task).size(); }

bool DataFlowEngine::is_filled(std::uint8_t task, std::uint8_t operand_index) const {
  if (task >= slots_.size() || operand_index >= slots_[task].size()) return false;
  return slots_[task][operand_index].has_value();
}

// The original error stays underneath as the cause, so callers can still find it by type.
Report detail::instruction_error(Report error, const BaseInstruction& instruction, std::uint32_t pc,
                                 const RegisterSet& registers) {
  return std::move(error).context(
      fmt::format("InstructionError: \"{}\"[address #{}]\n{}", instruction, pc, display_string(registers)));
}

Report detail::pc_out_of_range() { return Report::from(UtilsError::try_from_error()); }

}  // namespace npu
