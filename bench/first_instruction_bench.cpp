// The first tensor instruction of a process against the same instruction
// once the process has run it: a task of one dense dot product (full windows
// of data on every lane, every MAC row fed, each input used for 8 steps,
// over all slices of PE 0), timed from the host's operand to the task's
// commit record through the C interface. A first instruction is only first
// in a fresh process, so each repetition of BM_FirstDotProduct starts a
// child that creates a device, runs the task once and reports that time;
// BM_SteadyDotProduct runs the same task again and again in this process.
// The ratio of the two follows the table.
//
// The configuration is process-wide, so the program runs itself once per
// configuration (dunmar, then the 256-slice veltrina-4pe) unless
// NPU_GLOBAL_CONFIG_PATH names one.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/register_map.hpp"
#include "npu/npu.h"
#include "per_configuration.hpp"
#include "ratio_reporter.hpp"
#include "support/program_builder.hpp"
#include "support/task_program.hpp"

extern char** environ;

namespace {

using npu::testing::Code;
using npu::testing::reg;

// Set in the child that times one first instruction.
constexpr const char* CHILD_VARIABLE = "NPU_BENCH_FIRST_INSTRUCTION_CHILD";

constexpr std::uint16_t INPUTS = 512;
constexpr std::uint16_t STEPS_PER_INPUT = 8;

const npu::Config& config() { return npu::global_config(); }

// Every slice reads INPUTS inputs of mac_width bytes, a flit a packet, and
// feeds each to all MAC rows for STEPS_PER_INPUT steps; the rows never pop.
npu::RegisterMap dense_image() {
  const std::uint32_t word = config().sram_access_width;
  const std::uint32_t flit_words = config().fetch_network_width / word;
  const std::uint32_t flits = config().mac_width / config().fetch_network_width;
  npu::RegisterMap map = npu::RegisterMap::clear();
  map.fetch_unit.last_dim = 1;
  map.fetch_unit.last_dim_rightmost_valid_count = static_cast<std::uint8_t>(word);
  map.fetch_unit.limits = {1, static_cast<std::uint16_t>(INPUTS * flits * flit_words), 1, 1, 1, 1, 1, 1};
  map.fetch_unit.strides = {0, static_cast<std::int32_t>(word), 0, 0, 0, 0, 0, 0};
  map.fetch_unit.words_per_packet = static_cast<std::uint8_t>(flit_words);
  npu::DotProductEngine& engine = map.dot_product_engine;
  engine.reg_read_size = static_cast<std::uint8_t>(std::countr_zero(config().mac_width));
  engine.acc_limit = 0;
  engine.mac_rows = static_cast<std::uint8_t>(config().mac_height);
  engine.flits_per_input = static_cast<std::uint8_t>(flits);
  engine.pop_dim = 1;
  engine.iter_seq_limits = {STEPS_PER_INPUT, INPUTS, 1, 1, 1, 1, 1, 1};
  return map;
}

// The SFR words go in as immediates, half a word each, which every
// configuration's instruction words hold whole.
std::vector<std::uint8_t> dense_task() {
  Code code;
  const npu::RegisterMap map = dense_image();
  const auto bytes = map.bytes();
  for (std::uint16_t word = 0; word < npu::RegisterMap::WORDS; ++word) {
    std::uint32_t image = 0;
    for (int k = 3; k >= 0; --k) image = (image << 8) | bytes[4 * word + k];
    if (image == 0) continue;
    const npu::SfrIndex index = *npu::SfrIndex::try_from(word);
    code.add(npu::insn::SetSfrFromImmediateL{index, npu::testing::value<npu::UnsignedImmediateValue16>(image & 0xFFFF)})
        .add(npu::insn::SetSfrFromImmediateH{index, npu::testing::value<npu::UnsignedImmediateValue16>(image >> 16)});
  }
  code.add(npu::insn::ExecuteTensorUnit{npu::testing::value<npu::UnsignedImmediateValue25>(0x07)});
  code.set(1, 0).set(2, config().size_dram_bulk);
  code.add(npu::insn::CommitMemory{reg<npu::DramAddressLow>(1), reg<npu::DramAddressHigh>(1), reg<std::uint32_t>(2)})
      .add(npu::insn::Exit{});
  npu::testing::ProgramBuilder builder;
  builder.pe(0).task(1, Code::origin()).fill_tasks().instructions(code.records());
  return builder.build();
}

// A device with the dense task on PE 0 and its inputs in every slice.
class Device {
 public:
  Device() {
    const std::vector<std::uint8_t> binary = dense_task();
    std::vector<std::uint8_t> inputs(std::size_t{INPUTS} * config().mac_width * config().num_slices);
    for (std::size_t k = 0; k < inputs.size(); ++k) inputs[k] = static_cast<std::uint8_t>(k % 5);
    ok_ = create_npu(nullptr, &npu_) == 0 &&
          npu_program_binary(npu_, binary.data(), static_cast<std::uint32_t>(binary.size())) == 0 &&
          npu_write_to_sram(npu_, 0, 0x08000000, inputs.data(), static_cast<std::uint32_t>(inputs.size())) == 0;
  }
  ~Device() {
    if (npu_ != nullptr) destroy_npu(npu_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool ok() const { return ok_; }
  // Runs the task once; its time from operand to commit record in seconds, or a negative number.
  double run() {
    CommitRecord record{};
    const auto start = std::chrono::steady_clock::now();
    if (npu_send_operand_scalar(npu_, 0, 0, 0, 0) != 0 || npu_wait_for_commit(npu_, &record, -1) != 0) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  ::Npu* npu_ = nullptr;
  bool ok_ = false;
};

// The child's part: the first run of the task in this process, in seconds, on stdout.
int time_first_instruction() {
  Device device;
  const double seconds = device.ok() ? device.run() : -1;
  if (seconds < 0) return 1;
  std::printf("%.9f\n", seconds);
  return 0;
}

// Starts a child of this program that times its first instruction; its time, or a negative number.
double first_instruction_of_a_child() {
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> environment;
  for (char** variable = environ; *variable != nullptr; ++variable) environment.emplace_back(*variable);
  environment.push_back(std::string(CHILD_VARIABLE) + "=1");
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  char program[] = "/proc/self/exe";
  char* argv[] = {program, nullptr};
  pid_t child = 0;
  const bool spawned = posix_spawn(&child, program, &actions, nullptr, argv, envp.data()) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[64];
  for (ssize_t got; (got = read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(got));
  close(out[0]);
  if (!spawned) return -1;
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::strtod(text.c_str(), nullptr);
}

double min_of(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }
double max_of(const std::vector<double>& values) { return *std::max_element(values.begin(), values.end()); }

void BM_FirstDotProduct(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = first_instruction_of_a_child();
    if (seconds < 0) {
      state.SkipWithError("the child did not run its task");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_FirstDotProduct)
    ->Iterations(1)
    ->Repetitions(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", min_of)
    ->ComputeStatistics("max", max_of);

void BM_SteadyDotProduct(benchmark::State& state) {
  Device device;
  if (!device.ok() || device.run() < 0) {
    state.SkipWithError("the device could not run the task");
    return;
  }
  for (auto _ : state) {
    const double seconds = device.run();
    if (seconds < 0) {
      state.SkipWithError("the task did not commit");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_SteadyDotProduct)
    ->Iterations(5)
    ->Repetitions(7)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", min_of)
    ->ComputeStatistics("max", max_of);

}  // namespace

int main(int argc, char** argv) {
  if (getenv(CHILD_VARIABLE) != nullptr) return time_first_instruction();
  if (int status = 0; npu::bench::run_per_configuration(argv, {"dunmar", "veltrina-4pe"}, status)) return status;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  npu::bench::RatioReporter reporter({{"BM_FirstDotProduct", "BM_SteadyDotProduct", "time", true}});
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
