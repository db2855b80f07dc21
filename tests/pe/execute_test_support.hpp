/*
 * Runs single instructions or short programs through execute_instruction against an environment
 * that logs transfers instead of performing them. A TestTask borrows the engine, data memory and
 * image of a TestPe, so changes to these carry over to later tasks, while registers, call log and
 * tensor unit start anew. Tests build operands with r, imm and sfr, pass the instruction to
 * TestTask::run, and read the effects back from registers, tensor unit, profile or call log. The
 * TestPe must outlive its tasks, and its image must have its final size before a task is created.
 */
#pragma once
// A PE for the instruction-execution tests: the state a PE keeps across
// tasks (control-flow state, SRAM, instruction-memory image) and, per task,
// a register file, an environment over the PE's state and a tensor unit, as
// the run loop builds them.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "isa/instructions/instruction.hpp"
#include "isa/instructions/instruction_codec.hpp"
#include "isa/sfr/tensor_config.hpp"
#include "isa/values/dram_address.hpp"
#include "isa/values/immediates.hpp"
#include "isa/values/indexes.hpp"
#include "isa/values/register_index.hpp"
#include "isa/values/register_set.hpp"
#include "pe/cfe_environment.hpp"
#include "pe/control_flow_engine.hpp"
#include "pe/execute_instruction.hpp"
#include "tensor/pe_data_memory.hpp"
#include "tensor/tensor_unit.hpp"
#include "util/fatal.hpp"
#include "util/report.hpp"

namespace npu::testing {

// Records what the instructions ask of the environment, as text, and
// answers every transfer with `answer`; the tensor transfers' records are
// kept whole.
class TestEnvironment {
 public:
  // Registers are owned and start at zero; the data memory and image are only referred to.
  // Resizing the image's vector afterwards leaves the span with the old length and possibly a
  // dangling pointer.
  TestEnvironment(PeDataMemory& data_memory, std::span<const std::uint8_t> image)
      : registers_(RegisterSet::zeroed()), data_memory_(data_memory), image_(image) {}

  RegisterSet& registers() { return registers_; }
  PeDataMemory& data_memory() { return data_memory_; }
  std::span<const std::uint8_t> instruction_image() const { return image_; }
  DramAddress dram_base() const { return dram_base_; }
  void set_dram_base(DramAddress address) { dram_base_ = address; }
  std::uint32_t base_uid() const { return base_uid_; }
  void set_base_uid(std::uint32_t uid) { base_uid_ = uid; }

  Result<void> parallel_load_memory(DramAddress address, DramSize size, std::uint32_t begin, std::uint32_t end,
                                    CompletionId id) {
    return record(fmt::format("parallel_load_memory({}, {}, {}, {}, {})", address.into_raw(), size.into_raw(), begin,
                              end, id.into_raw()));
  }
  // The bytes are logged in decimal with spaces between them, so a test can compare the data in
  // the same string as the address and size.
  Result<void> parallel_store_memory(DramAddress address, DramSize size, std::vector<std::uint8_t> data,
                                     CompletionId id) {
    return record(fmt::format("parallel_store_memory({}, {}, {}, {})", address.into_raw(), size.into_raw(),
                              fmt::join(data, " "), id.into_raw()));
  }
  // Only the name goes into the log; the operands are kept in last_load, which a later load
  // overwrites. The store and move versions work the same way.
  Result<void> load_tensor_memory(const LoadTensor& load) {
    last_load = load;
    return record("load_tensor_memory");
  }
  Result<void> store_tensor_memory(const StoreTensor& store) {
    last_store = store;
    return record("store_tensor_memory");
  }
  Result<void> move_tensor_memory(const MoveTensor& move) {
    last_move = move;
    return record("move_tensor_memory");
  }
  Result<void> commit(DramAddress address, DramSize size) {
    return record(fmt::format("commit({}, {})", address.into_raw(), size.into_raw()));
  }
  Result<void> send_memory(PeId sender, PeId receiver, std::uint32_t begin, std::uint32_t end, CompletionId id) {
    return record(fmt::format("send_memory({}, {}, {}, {}, {})", sender.into_raw(), receiver.into_raw(), begin, end,
                              id.into_raw()));
  }
  Result<void> receive_memory(PeId sender, PeId receiver, std::uint32_t destination, CompletionId id) {
    return record(fmt::format("receive_memory({}, {}, {}, {})", sender.into_raw(), receiver.into_raw(), destination,
                              id.into_raw()));
  }
  Result<void> wait_for_completion(CompletionId id) {
    return record(fmt::format("wait_for_completion({})", id.into_raw()));
  }
  Result<void> store_profile(PeId pe, std::uint32_t id, std::uint64_t value) {
    return record(fmt::format("store_profile({}, {}, {})", pe.into_raw(), id, value));
  }

  // Every call so far, oldest first.
  std::vector<std::string> calls;
  // What every transfer returns.
  Result<void> answer;
  // These stay empty until the first transfer of their kind, so a test should check for a value
  // before reading one.
  std::optional<LoadTensor> last_load;
  std::optional<StoreTensor> last_store;
  std::optional<MoveTensor> last_move;

 private:
  // Logs before answering, so a call appears in `calls` even when `answer` is set to an error.
  Result<void> record(std::string call) {
    calls.push_back(std::move(call));
    return answer;
  }

  RegisterSet registers_;
  PeDataMemory& data_memory_;
  std::span<const std::uint8_t> image_;
  DramAddress dram_base_ = *DramAddress::try_from(std::uint64_t{0});
  std::uint32_t base_uid_ = 0;
};

// Reports a member that no longer matches the concept here, at the class, rather than at some
// later use in a test.
static_assert(CfeEnvironment<TestEnvironment>);

// What a PE keeps across its tasks.
struct TestPe {
  ControlFlowEngine engine{0};
  PeDataMemory data_memory;
  // Room for 256 instruction words, all zero. The parentheses matter: braces would list 1024 and 0
  // as two elements.
  std::vector<std::uint8_t> image = std::vector<std::uint8_t>(1024, 0);
};

// One task run on a TestPe.
class TestTask {
 public:
  explicit TestTask(TestPe& pe) : pe_(pe), environment_(pe.data_memory, pe.image) {}

  ControlFlowEngine& engine() { return pe_.engine; }
  // The counters live in the engine, so they add up over all tasks run on the same TestPe.
  ProfileData& profile() { return pe_.engine.profile(); }
  TestEnvironment& environment() { return environment_; }
  PeDataMemory& data_memory() { return pe_.data_memory; }
  TensorUnit& tensor_unit() { return tensor_unit_; }

  std::uint32_t reg(std::uint8_t number) {
    return environment_.registers().read(RegisterIndex<std::uint32_t>::from_raw(number));
  }
  void set_reg(std::uint8_t number, std::uint32_t value) {
    environment_.registers().write(RegisterIndex<std::uint32_t>::from_raw(number), value);
  }

  // Wraps a bare instruction in a record and forwards it; tests that need control over the payload
  // call the other overload.
  Result<ExecutionResult> run(const BaseInstruction& instruction) { return run(InstructionWithPayload(instruction)); }
  Result<ExecutionResult> run(const InstructionWithPayload& record) {
    return execute_instruction(pe_.engine, record, environment_, tensor_unit_);
  }

  // Runs `program`, laid out from the engine's pc on, the way the run loop
  // does: counts each instruction before it runs, stops at Exit, follows
  // jumps and counts and records the taken ones. Returns the first failure.
  Result<void> run_program(std::span<const BaseInstruction> program) {
    // The pc on entry stands for program[0], so a program can be placed at any address by setting
    // the pc first.
    const std::uint32_t origin = pe_.engine.pc();
    for (;;) {
      // Turns the byte distance into an index, as each instruction takes 4 bytes: origin 0x40 and
      // pc 0x48 give index 2. The subtraction is unsigned, so a jump to before the origin yields a
      // huge index, not a negative one.
      const std::size_t index = (pe_.engine.pc() - origin) / 4;
      const BaseInstruction& instruction = at(program, index);
      // Exit is neither executed nor counted, and the pc stays on it.
      if (instruction.kind() == InstructionKind::Exit) return {};
      profile().inc_instruction_count();
      Result<ExecutionResult> result = run(instruction);
      // The pc still points at the failed instruction, which has already been counted.
      if (!result) return std::unexpected(std::move(result.error()));
      if (result->is_jump()) {
        // The engine's pc is 32 bits wide, so the target is narrowed once and the same value is
        // used for both the profile and the pc.
        const auto target = static_cast<std::uint32_t>(result->target);
        profile().inc_branch_taken_count();
        profile().set_last_branch_taken_target(target);
        pe_.engine.set_pc(target);
      } else {
        pe_.engine.set_pc(pe_.engine.pc() + 4);
      }
    }
  }

 private:
  TestPe& pe_;
  TestEnvironment environment_;
  TensorUnit tensor_unit_;
};

// Operand fields for building instruction records.
template <class T = RegisterValue>
constexpr RegisterIndex<T> r(std::uint8_t number) {
  // No range check happens here, which lets tests build indexes such as 40 or 64 and see how
  // execution refuses them.
  return RegisterIndex<T>::from_raw(number);
}

template <class Immediate>
Immediate imm(std::int64_t value) {
  // Two checks guard against a test silently using another value. The first casts to the storage
  // type and back, so 300 in 8-bit storage would return as 44 and be caught. The second is the
  // immediate type's own from_raw, for types narrower than their storage.
  const auto raw = static_cast<typename Immediate::Storage>(value);
  if (static_cast<std::int64_t>(raw) != value) fatal("test immediate {} does not fit", value);
  // The branch must be chosen at compile time, since from_raw returns a plain value for types that
  // accept every raw value and a checkable result for the others.
  if constexpr (Immediate::ACCEPTS_ALL) {
    return Immediate::from_raw(raw);
  } else {
    const auto checked = Immediate::from_raw(raw);
    if (!checked) fatal("test immediate {} does not fit", value);
    return *checked;
  }
}

// The result is dereferenced unchecked, so `word` must be one that try_from accepts. That range is
// wider than the SFR image: 220 can be built here, though the image ends at word 219.
inline SfrIndex sfr(std::uint16_t word) { return *SfrIndex::try_from(std::uint64_t{word}); }

}  // namespace npu::testing
