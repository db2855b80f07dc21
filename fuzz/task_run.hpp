#pragma once
// A fuzz input read as a task run: for one or more PEs, a program made of an
// instruction stream, a data image and the scalar operands that start it.
//
// Input layout (FuzzInput):
//     u8   PE count - 1 (modulo the PEs a run may use)
//     per PE:
//       u8   bit 0: task 0 starts at the address its first operand gives
//       u8   operand count - 1 (modulo num_operands)
//       u16  data image length
//       u16  instruction stream length
//       u32  per operand
//       the data image, then the instruction stream
//
// Each 4-byte word of an instruction stream names an instruction by its top
// 7 bits, taken modulo the number of instructions (so every word names one),
// and keeps its 25 operand bits; an instruction with a payload takes it from
// the bytes that follow. A word that names no instruction value (a field
// enumeration out of range, a payload cut short) becomes a Nop, so that the
// program loads and runs rather than being refused by the parser.
//
// The program binary gives task 0 to the stream and task 1 to a short
// epilogue that commits its three operands (address low, address high, size)
// and exits. The host starts task 0 and then task 1; the PE runs them in turn,
// so the epilogue's commit tells the host that task 0 is over, whether it
// exited or failed.

#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_input.hpp"

namespace npu::fuzz {

// PEs beyond the first two add threads but little that two do not reach.
inline constexpr std::uint32_t MAX_RUN_PES = 2;

struct TaskRun {
  struct Pe {
    bool entry_from_operand = false;
    std::vector<std::uint32_t> operands;  // one at least
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> stream;
  };
  std::vector<Pe> pes;  // one at least
};

TaskRun read_task_run(FuzzInput& input);
// The input that read_task_run reads back as `run` (the seed writer's side).
std::vector<std::uint8_t> write_task_run(const TaskRun& run);

// The instruction records of a stream, as the program binary holds them.
std::vector<std::uint8_t> instruction_records(std::span<const std::uint8_t> stream);
// The stream whose records are `records` (byte forms as encode_instruction
// writes them, payloads included).
std::vector<std::uint8_t> stream_of_records(std::span<const std::uint8_t> records);

// The program binary of the run, or nothing when the program of a PE does not
// fit its instruction memory's addresses.
std::vector<std::uint8_t> task_run_binary(const TaskRun& run);

// The task that the epilogue occupies on every PE.
inline constexpr std::uint16_t EPILOGUE_TASK = 1;

}  // namespace npu::fuzz
