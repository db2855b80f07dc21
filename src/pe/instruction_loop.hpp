#pragma once
// The instruction loop of a task run: from the engine's program counter to
// the task's plain Exit, one instruction at a time.
//
// Every instruction has one meaning, that of the generic step: fetch the
// decoded record, end the run at a plain Exit, count the instruction, run it
// (`execute_decoded`), then follow its jump, counting and recording the taken
// branch, or move past it. The loop takes a shortcut for the records that
// have a hot form (see hot_instruction.hpp) while tracing is off: it executes
// the form in place, with the program counter and the profile counters in
// locals, and hands both back to the engine before anything else can look at
// them (a generic step, the end of the run, a stop). What a shortcut does is
// exactly what the generic step would have done; only the host time differs.
// Its ALU operations and jump conditions are the generic step's own functions
// (`compute`, `jump_condition_holds`); an ALU form runs without an option, and
// hot_operations.def admits only operations that cannot fail, so `compute`
// always has its word.
//
// Whether tracing is on is looked at where the loop polls at its top (before
// the first instruction and at least every STOP_POLL_INTERVAL instructions):
// the trace is set up before a device runs tasks and ends after they stop,
// so a run sees one setting throughout, and every traced instruction takes
// the generic step with its span, DEBUG event and register traces.

#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "isa/instructions/instruction.hpp"
#include "isa/instructions/instruction_codec.hpp"
#include "isa/values/indexes.hpp"
#include "isa/values/register_set.hpp"
#include "pe/cfe_environment.hpp"
#include "pe/control_flow_engine.hpp"
#include "pe/execute_instruction.hpp"
#include "pe/execution_state.hpp"
#include "pe/hot_instruction.hpp"
#include "pe/instruction_memory.hpp"
#include "pe/profile_data.hpp"
#include "pe/scalar_alu.hpp"
#include "util/report.hpp"
#include "util/trace.hpp"

namespace npu::detail {

inline constexpr std::uint32_t STOP_POLL_INTERVAL = 4096;

// An instruction's failure as the run reports it: "InstructionError:
// \"{}\"[address #{}]\n{}" over the instruction's report.
Report instruction_error(Report error, const BaseInstruction& instruction, std::uint32_t pc,
                         const RegisterSet& registers);
// A step past the end of the instruction address space.
Report pc_out_of_range();

// The record that `Exit` without payload makes; the loop ends there.
inline bool is_plain_exit(const InstructionWithPayload& record) {
  return record.instruction().kind() == InstructionKind::Exit && record.payload() == nullptr;
}

// How a run of the loop ends when no instruction fails.
enum class LoopEnd : std::uint8_t { Exited, Stopped };

enum class GenericFlow : std::uint8_t { Next, Jumped, Exited };

// The generic step of the instruction at the engine's pc. Out of line, so
// that the loop around the hot forms keeps its locals in registers.
template <CfeEnvironment Env>
[[gnu::noinline]] Result<GenericFlow> generic_step(InstructionMemory& memory, ExecutionState& state, Env& environment,
                                                   const RegisterSet& error_registers) {
  ControlFlowEngine& engine = state.engine;
  const std::uint32_t pc = engine.pc();
  Result<InstructionMemory::Fetched> fetched = memory.fetch(pc);
  if (!fetched) [[unlikely]]
    return std::unexpected(std::move(fetched.error()));
  const InstructionWithPayload& record = *fetched->record;
  if (is_plain_exit(record)) return GenericFlow::Exited;
  engine.profile().inc_instruction_count();
  Result<ExecutionResult> executed = execute_decoded(state, environment, record, fetched->static_failure);
  if (!executed) [[unlikely]] {
    return std::unexpected(instruction_error(std::move(executed.error()), record.instruction(), pc, error_registers));
  }
  if (executed->is_jump()) {
    const auto target = static_cast<std::uint32_t>(executed->target);
    engine.profile().inc_branch_taken_count();
    engine.profile().set_last_branch_taken_target(target);
    engine.set_pc(target);
    return GenericFlow::Jumped;
  }
  const std::uint64_t next = std::uint64_t{pc} + fetched->size;
  if (next >= InstructionAddress::LIMIT) [[unlikely]]
    return std::unexpected(pc_out_of_range());
  engine.set_pc(static_cast<std::uint32_t>(next));
  return GenericFlow::Next;
}

// Between two polls at the top of the loop at most STOP_POLL_INTERVAL
// instructions run, and each adds at most 1 to each counter that the hot
// forms touch. With this much room below the limit none of them can
// overflow before the next poll, so the counts kept in locals meanwhile can
// be added to the engine's without a fatal error arriving late.
inline bool counters_have_room(const ProfileData& profile) {
  constexpr std::uint64_t ROOM_LIMIT = std::numeric_limits<std::uint64_t>::max() - STOP_POLL_INTERVAL;
  return profile.instruction_count() <= ROOM_LIMIT && profile.branch_count() <= ROOM_LIMIT &&
         profile.branch_taken_count() <= ROOM_LIMIT;
}

// What the hot forms have counted since the engine last had its counters,
// and the last branch's record as it stands now.
struct HotCounts {
  std::uint64_t instructions = 0;
  std::uint64_t branches = 0;
  std::uint64_t branches_taken = 0;
  bool last_branch_taken = false;
  std::uint32_t last_branch_taken_target = 0;

  explicit HotCounts(const ProfileData& profile)
      : last_branch_taken(profile.last_branch_taken()), last_branch_taken_target(profile.last_branch_taken_target()) {}

  // Adds the counts to `profile`, leaves it the last branch's record, and
  // starts counting afresh.
  void hand_back(ProfileData& profile) {
    profile.add_counts(instructions, branches, branches_taken);
    profile.set_last_branch_taken(last_branch_taken);
    profile.set_last_branch_taken_target(last_branch_taken_target);
    instructions = branches = branches_taken = 0;
  }
};

// The bookkeeping of a hot jump: it counts itself before it looks at its
// condition and records whether it jumps; a taken jump is counted and
// recorded as such, moves the pc to its target and looks at the stop flag,
// so that a set flag ends the run before the next instruction (through the
// poll at the top of the loop).
template <class StopRequested>
[[gnu::always_inline]] inline void hot_jump(HotCounts& counts, std::uint32_t& pc, std::uint32_t& until_poll,
                                            StopRequested& stop_requested, bool taken, std::uint32_t target) {
  ++counts.instructions;
  ++counts.branches;
  counts.last_branch_taken = taken;
  if (taken) {
    ++counts.branches_taken;
    counts.last_branch_taken_target = target;
    pc = target;
    if (stop_requested()) [[unlikely]]
      until_poll = 0;
  } else {
    pc += InstructionMemory::WORD_BYTES;
  }
}

// Runs the task from the engine's pc until its plain Exit, and returns the
// first failure: a fetch's report, an instruction's wrapped by
// instruction_error over `error_registers`, or pc_out_of_range. The stop
// flag (`stop_requested()`) is looked at before the first instruction, after
// every taken branch (a loop cannot run without one) and at least every
// STOP_POLL_INTERVAL instructions; once it is set the run ends Stopped before
// the next instruction. The engine's pc is left at the Exit, the failed
// instruction or fetch, or the instruction that the stop cut off.
template <CfeEnvironment Env, class StopRequested>
Result<LoopEnd> run_instructions(InstructionMemory& memory, ExecutionState& state, Env& environment,
                                 StopRequested&& stop_requested, const RegisterSet& error_registers) {
  static constexpr HotInstruction GENERIC{};
  ControlFlowEngine& engine = state.engine;
  ProfileData& profile = engine.profile();
  std::uint32_t* const registers = state.registers.storage();
  const bool registers_fit = state.registers.size() >= memory.hot_register_count();
  HotCounts counts(profile);
  std::uint32_t pc = engine.pc();
  // Empty while the hot forms may not be used: every fetch is then generic.
  std::span<const HotInstruction> hot;
  std::uint32_t until_poll = 0;

  for (;;) {
    if (until_poll == 0) [[unlikely]] {
      counts.hand_back(profile);
      engine.set_pc(pc);
      if (stop_requested()) return LoopEnd::Stopped;
      until_poll = STOP_POLL_INTERVAL;
      const bool hot_allowed = registers_fit && counters_have_room(profile) && !trace::enabled();
      hot = hot_allowed ? memory.hot_forms() : std::span<const HotInstruction>{};
    }
    --until_poll;
    // The word index of an aligned pc; an unaligned one turns into a number
    // beyond every program, as its low bits rotate to the top.
    const std::uint32_t word = std::rotr(pc, 2);
    const HotInstruction& instruction = word < hot.size() ? hot[word] : GENERIC;
    const HotOp op = instruction.op;
    const std::uint8_t d = instruction.destination;
    const std::uint32_t a = registers[instruction.a];
    const std::uint32_t b = registers[instruction.b];
    const std::uint32_t immediate = instruction.immediate;
    switch (op) {
      case HotOp::Generic: {
        counts.hand_back(profile);
        engine.set_pc(pc);
        Result<GenericFlow> flow = generic_step(memory, state, environment, error_registers);
        if (!flow) [[unlikely]]
          return std::unexpected(std::move(flow.error()));
        if (*flow == GenericFlow::Exited) return LoopEnd::Exited;
        counts = HotCounts(profile);
        pc = engine.pc();
        if (*flow == GenericFlow::Jumped) until_poll = 0;
        if (!hot.empty()) hot = memory.hot_forms();
        continue;
      }
      case HotOp::Exit:
        counts.hand_back(profile);
        engine.set_pc(pc);
        return LoopEnd::Exited;
      case HotOp::Nop: break;
      case HotOp::MoveImmediate: registers[d] = immediate; break;
      case HotOp::MoveLowHalf: registers[d] = (registers[d] & 0xFFFF0000u) | immediate; break;
      case HotOp::MoveHighHalf: registers[d] = immediate | (registers[d] & 0x0000FFFFu); break;
      case HotOp::Move: registers[d] = a; break;
#define NPU_HOT_REGISTER_ALU(Name, function)                 \
  case HotOp::Name:                                          \
    registers[d] = *compute(AluFunction::function, a, b, 0); \
    break;
#define NPU_HOT_IMMEDIATE_ALU(Name, function)                        \
  case HotOp::Name:                                                  \
    registers[d] = *compute(AluFunction::function, a, immediate, 0); \
    break;
#define NPU_HOT_JUMP_IF(Name, condition)                                                                        \
  case HotOp::Name:                                                                                             \
    hot_jump(counts, pc, until_poll, stop_requested, jump_condition_holds(JumpConditionIndex::condition, a, b), \
             immediate);                                                                                        \
    continue;
#include "pe/hot_operations.def"
      case HotOp::Jump: hot_jump(counts, pc, until_poll, stop_requested, true, immediate); continue;
    }
    ++counts.instructions;
    pc += InstructionMemory::WORD_BYTES;
  }
}

}  // namespace npu::detail
