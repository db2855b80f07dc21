#include "device/pe_actor.hpp"

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "config/config.hpp"
#include "isa/byte_address.hpp"
#include "tensor/data_memory_for_tu.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"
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

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace

Pe::Pe(PeId pe_id, Address<SubsystemMessage> subsystem)
    : control_flow_(pe_id.into_raw()), subsystem_(std::move(subsystem)), pe_id_(pe_id.into_raw()) {}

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
    return with_context(process_request(std::move(request)), fmt::format("execution of PE{} failed.", pe_id_));
  } catch (const std::exception&) {
    // Only the fact of the broken rule survives in the answer.
    return fail(CAUGHT_FATAL_ERROR);
  }
}

Result<void> Pe::process_request(PeRequest&& request) {
  return std::visit(Overloaded{
                        [this](pe_request::LoadProgram& load) { return load_program(std::move(load.program)); },
                        [](pe_request::SendOperand& send) -> Result<void> {
                          return fail(fmt::format("operand {} of task {} refused: this PE runs no tasks yet",
                                                  send.operand_index, send.task));
                        },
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
    ready_tasks_.clear();
    operand_slots_.clear();
    for (const TaskInfo& task : program.tasks) operand_slots_.emplace_back(task.operands.size());
    Result<void> loaded =
        instruction_memory_.load(pe_id_, std::move(program.tasks), std::move(program.instructions.records));
    if (!loaded) return loaded;
  }
  DataMemoryForTu view(data_memory_.store());
  view.pwrite_all_slices(0, program.data.bytes);
  return {};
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
