#include "device/pe_actor.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "config/config.hpp"
#include "isa/values/byte_address.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "tensor/slice_pool.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
#include "util/overloaded.hpp"
#include "util/slice.hpp"
#include "util/trace.hpp"

namespace npu {

namespace {

constexpr const char* TARGET = "npu_sim::pe";

// The text a caught broken rule leaves of itself in an answer.
constexpr const char* CAUGHT_FATAL_ERROR = "Any { .. }";

enum class Window : std::uint8_t { Instruction, Data, Neither };

struct WindowOffset {
  Window window;
  std::uint32_t offset;
};

// The instruction window is tested first.
WindowOffset window_of(std::uint32_t address) {
  if ((address & INST_WINDOW_MASK) == INST_WINDOW_BASE) return {Window::Instruction, address - INST_WINDOW_BASE};
  if ((address & DATA_WINDOW_MASK) == DATA_WINDOW_BASE) return {Window::Data, address - DATA_WINDOW_BASE};
  return {Window::Neither, 0};
}

constexpr const char* NEITHER_WINDOW = "Invalid address space, neither INST nor DATA";

// A data-window transfer puts size / num_slices bytes at `offset` of every
// slice; the text when that part does not exist, or `size` cannot be split.
std::optional<std::string> slice_split_error(std::uint64_t offset, std::uint64_t size) {
  const Config& config = global_config();
  const std::uint64_t num_slices = config.num_slices;
  const std::uint64_t slice_size = config.size_actual_sram_slice;
  if (checked_rem(size, num_slices) != 0) {
    return fmt::format("cannot split {} bytes over {} slices", size, num_slices);
  }
  const std::uint64_t part = size / num_slices;
  if (checked_add(offset, part) > slice_size) {
    return fmt::format("{} bytes at offset {} of each slice run past its end at {}", part, offset, slice_size);
  }
  return std::nullopt;
}

}  // namespace

Pe::Pe(PeId pe_id, Address<SubsystemMessage> subsystem, StopSignal stop)
    : control_flow_(pe_id.into_raw()),
      subsystem_(std::move(subsystem)),
      stop_(stop ? std::move(stop) : std::make_shared<std::atomic<bool>>(false)),
      pe_id_(pe_id.into_raw()) {}

void Pe::operator()(PeMessage&& message) {
  std::visit(Overloaded{
                 [this](Ask<PeRequest, void>& ask) { ask.reply.send(handle_request(std::move(ask.query))); },
                 [this](Ask<PeReadSram, Bytes>& ask) { ask.reply.send(read_sram(ask.query)); },
                 // A posted request has nobody to tell how it went.
                 [this](PeRequest& posted) { (void)handle_request(std::move(posted)); },
             },
             message);
}

Result<void> Pe::handle_request(PeRequest&& request) {
  try {
    return with_context(process_request(std::move(request)),
                        [this] { return fmt::format("execution of PE{} failed.", pe_id_); });
  } catch (const std::exception&) {
    // Only the fact of the broken rule survives in the answer.
    return fail(CAUGHT_FATAL_ERROR);
  }
}

Result<void> Pe::process_request(PeRequest&& request) {
  return std::visit(Overloaded{
                        [this](pe_request::LoadProgram& load) { return load_program(std::move(load.program)); },
                        [this](pe_request::SendOperand& send) { return send_operand(std::move(send)); },
                        [this](pe_request::WriteSram& write) -> Result<void> {
                          write_sram(write.address, write.data);
                          return {};
                        },
                        [this](pe_request::SetProfileEnabled& profile) -> Result<void> {
                          control_flow_.set_profile_enabled(profile.enabled);
                          return {};
                        },
                    },
                    request);
}

Result<void> Pe::load_program(PeProgram&& program) {
  if (Result<void> checked = check_data_section(program); !checked) return checked;
  if (!program.tasks.empty() && !program.instructions.is_empty()) {
    // Operands received for the old program are dropped, even when the new one then fails to load.
    data_flow_.reset(program.tasks);
    Result<void> loaded =
        instruction_memory_.load(pe_id_, std::move(program.tasks), std::move(program.instructions.records));
    if (!loaded) return loaded;
  }
  DataMemoryForTu view(data_memory_.store());
  view.pwrite_all_slices(0, program.data.bytes);
  // Operands that were waiting for a slot meet the new program as they would
  // had they still been on their way.
  file_waiting_operands();
  return {};
}

Result<void> Pe::send_operand(pe_request::SendOperand&& send) {
  Result<void> answer = deliver(std::move(send));
  file_waiting_operands();
  return answer;
}

Result<void> Pe::deliver(pe_request::SendOperand&& send) {
  try {
    if (queue_operand(send.task, send.operand_index, send.operand)) waiting_.push_back(std::move(send));
    return {};
  } catch (const std::exception&) {
    // The failure was logged where it had its text; the host learns of it as
    // an interrupt. It waits for room rather than be lost to a full mailbox:
    // a host may be waiting for it without a time limit, and the subsystem
    // never waits for a PE, so the room comes.
    return subsystem_.post(InterruptToHost{Report(CAUGHT_FATAL_ERROR)});
  }
}

void Pe::file_waiting_operands() {
  // Each filing may run a task and free further slots, so the search starts
  // over from the oldest operand after every one filed. A slot found empty
  // takes its operand, so none goes back to waiting here.
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (data_flow_.is_filled(it->task, it->operand_index)) {
      ++it;
      continue;
    }
    pe_request::SendOperand send = std::move(*it);
    waiting_.erase(it);
    // A refused interrupt has nobody left to tell: the host's call returned long ago.
    (void)deliver(std::move(send));
    it = waiting_.begin();
  }
}

bool Pe::queue_operand(std::uint8_t task, std::uint8_t operand_index, const Operand& operand) {
  TaskOperand task_operand =
      std::visit(Overloaded{
                     [](const operand::Scalar& scalar) -> TaskOperand { return task_operand::Scalar{scalar.value}; },
                     [](const operand::Memory& memory) -> TaskOperand { return task_operand::Memory{memory.memory}; },
                     [](const operand::DramMemory& dram) -> TaskOperand {
                       return task_operand::DramMemory{dram.address, dram.size};
                     },
                 },
                 operand);
  PeTaskHost host(subsystem_, instruction_memory_, data_memory_, pending_, *stop_);
  // A tear-down also cuts short the per-slice work of a tensor instruction,
  // which can run for seconds; the task then ends as if stopped between two
  // instructions.
  const SliceWorkStop stoppable(*stop_);
  Result<void> ran = [&]() -> Result<void> {
    try {
      return with_context(run_pe(PeCore{control_flow_, instruction_memory_, data_flow_, tensor_unit_, pe_id_}, host,
                                 task, operand_index, std::move(task_operand)),
                          [this] { return fmt::format("error occurred in PE#{}", pe_id_); });
    } catch (const SliceWorkStopped&) {
      return fail(TaskStopped{task});
    } catch (const FatalError& error) {
      // The interrupt that the broken rule becomes carries no text, so the
      // trace keeps it, in the form of a failed task's report.
      NPU_ERROR(TARGET, "{}",
                Report(error.message())
                    .context(fmt::format("task#{} ended on a fatal error", task))
                    .context(fmt::format("error occurred in PE#{}", pe_id_))
                    .full());
      throw;
    }
  }();
  if (ran) return false;
  if (ran.error().find<DoubleOperandArrival>() != nullptr) return true;
  if (const TaskStopped* stopped = ran.error().find<TaskStopped>()) {
    // Nobody waits for the task any more; the PE's thread is free to end.
    NPU_INFO(TARGET, "{}", display_string(*stopped));
    return false;
  }
  const std::string text = ran.error().full();
  NPU_ERROR(TARGET, "{}", text);
  fatal(text);
}

void Pe::write_sram(std::uint32_t address, const Bytes& data) {
  const WindowOffset target = window_of(address);
  switch (target.window) {
    case Window::Instruction: instruction_memory_.write_window(target.offset, data); return;
    case Window::Data: break;
    case Window::Neither: NPU_ERROR(TARGET, "{}", NEITHER_WINDOW); fatal(NEITHER_WINDOW);
  }
  if (auto offset = ByteAddress<FetchWordAligned>::fetch_word_aligned(target.offset); !offset) {
    const std::string text =
        fmt::format("Failed to verify address, data mem should be aligend as SramAddress, but {}, {}", target.offset,
                    debug(offset.error()));
    NPU_ERROR(TARGET, "{}", text);
    fatal(text);
  }
  if (auto length = ByteAddress<MacAligned>::mac_aligned(data.size()); !length) {
    const std::string text =
        fmt::format("Failed to verify address, data mem len should be aligend as MemorySize_Mac, but {}, {}",
                    data.size(), debug(length.error()));
    NPU_ERROR(TARGET, "{}", text);
    fatal(text);
  }
  if (data.empty()) return;
  // Checked before any slice is written, so a refused write changes nothing.
  if (std::optional<std::string> text = slice_split_error(target.offset, data.size())) {
    NPU_ERROR(TARGET, "{}", *text);
    fatal(*text);
  }
  DataMemoryForTu view(data_memory_.store());
  view.pwrite_all_slices(target.offset, data);
}

Result<Bytes> Pe::read_sram(const PeReadSram& request) {
  try {
    const WindowOffset target = window_of(request.address);
    switch (target.window) {
      case Window::Instruction: return instruction_memory_.read_window(target.offset, request.size);
      case Window::Data: return read_data_window(target.offset, request.size);
      case Window::Neither: break;
    }
    return fail(NEITHER_WINDOW);
  } catch (const std::exception&) {
    return fail(CAUGHT_FATAL_ERROR);
  }
}

Result<Bytes> Pe::read_data_window(std::uint32_t offset, std::uint64_t size) {
  if (auto address = ByteAddress<FetchWordAligned>::fetch_word_aligned(offset); !address) {
    return fail(std::move(address.error()));
  }
  if (auto length = ByteAddress<MacAligned>::mac_aligned(size); !length) return fail(std::move(length.error()));
  if (size == 0) return Bytes{};
  if (std::optional<std::string> text = slice_split_error(offset, size)) return fail(std::move(*text));
  DataMemoryForTu view(data_memory_.store());
  const std::vector<std::span<const std::uint8_t>> slices = view.slices_by_element<const std::uint8_t>();
  return gather_from_slices(slices, 0, offset, static_cast<std::size_t>(size), global_config().num_slices);
}

}  // namespace npu
