// Random instruction streams run as tasks on a fresh device (task_run.hpp
// gives the input layout), the tensor unit's instructions among them. A fatal
// error inside a task reaches the host as an interrupt, as it should; the
// findings are crashes, sanitizer reports, leaks and hangs.
//
// A task that has not finished within RUN_LIMIT (an endless loop, a transfer
// whose partner never comes) is left running: destroying the device must stop
// it, so a run never takes longer than the limit plus the tear-down.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz_device.hpp"
#include "fuzz_input.hpp"
#include "npu/npu.h"
#include "task_run.hpp"

namespace {

using namespace npu::fuzz;

constexpr auto RUN_LIMIT = std::chrono::milliseconds(300);
constexpr std::int64_t WAIT_SLICE_MS = 20;
constexpr std::int32_t COMMIT = 0;
constexpr std::int32_t INTERRUPTED = 10;
constexpr std::int32_t NOTHING_IN_TIME = 13;

// Starts task 0 of every PE of the run, then its epilogue task, whose commit
// of `marker` says that the PE is through with task 0.
void start(const FuzzDevice& device, const TaskRun& run, const CommitRecord& marker) {
  for (std::size_t pe = 0; pe < run.pes.size(); ++pe) {
    const auto pe_id = static_cast<std::uint16_t>(pe);
    const std::vector<std::uint32_t>& operands = run.pes[pe].operands;
    for (std::size_t k = 0; k < operands.size(); ++k) {
      npu_send_operand_scalar(device.get(), pe_id, 0, static_cast<std::uint8_t>(k), operands[k]);
    }
    npu_send_operand_triple(device.get(), pe_id, EPILOGUE_TASK, static_cast<std::uint32_t>(marker.address),
                            static_cast<std::uint32_t>(marker.address >> 32), marker.size);
  }
}

// Takes commits and interrupts until every PE's marker came or the limit passed.
void await_markers(const FuzzDevice& device, std::size_t markers, const CommitRecord& marker) {
  const auto deadline = std::chrono::steady_clock::now() + RUN_LIMIT;
  while (markers > 0 && std::chrono::steady_clock::now() < deadline) {
    CommitRecord record{};
    const std::int32_t code = npu_wait_for_commit(device.get(), &record, WAIT_SLICE_MS);
    if (code == COMMIT) {
      if (record.address == marker.address && record.size == marker.size) --markers;
    } else if (code != INTERRUPTED && code != NOTHING_IN_TIME) {
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input({data, size});
  const TaskRun run = read_task_run(input);
  const std::vector<std::uint8_t> binary = task_run_binary(run);
  // Inputs that do not load add nothing here: the loader has a target of its own.
  if (binary.empty()) return -1;
  FuzzDevice device;
  if (npu_program_binary(device.get(), binary.data(), static_cast<std::uint32_t>(binary.size())) != 0) return -1;
  const ::Config& config = device.config();
  // The last DRAM word: a commit that programs hardly ever make.
  const CommitRecord marker{config.size_dram - config.size_dram_bulk, config.size_dram_bulk};
  start(device, run, marker);
  await_markers(device, run.pes.size(), marker);
  return 0;
}
