// Two paths of the device through the C interface: the round trip of a
// trivial task (the host sends its operand, the task commits, the host
// receives the commit record), steady, right after a long task and
// alternating with long tasks; and the bandwidth of the tensor DMA between
// DRAM and SRAM. Beside them, in the same run, their native references (four
// hand-offs between plain threads that spin briefly and then block, as a
// careful program does, and the same chain blocking at every hop; memcpy of
// the same sizes), the ratios, and how many cores the process keeps busy
// while a host waits on an idle device.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <semaphore>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "isa/instructions/instruction.hpp"
#include "isa/sfr/register_map.hpp"
#include "isa/values/immediates.hpp"
#include "memcpy_reference.hpp"
#include "npu/npu.h"
#include "ratio_reporter.hpp"
#include "support/program_builder.hpp"
#include "support/task_program.hpp"

namespace {

using npu::testing::Code;
using npu::testing::reg;

auto mac_aligned(std::uint8_t n) { return reg<npu::ByteAddress<npu::MacAligned>>(n); }
auto low(std::uint8_t n) { return reg<npu::DramAddressLow>(n); }
auto high(std::uint8_t n) { return reg<npu::DramAddressHigh>(n); }

// A device with one program loaded on PE 0, destroyed with the benchmark.
class Device {
 public:
  explicit Device(const std::vector<std::uint8_t>& binary) {
    ok_ = create_npu(nullptr, &npu_) == 0 &&
          npu_program_binary(npu_, binary.data(), static_cast<std::uint32_t>(binary.size())) == 0;
  }
  ~Device() {
    if (npu_ != nullptr) destroy_npu(npu_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool ok() const { return ok_; }
  // Starts task 0 of PE 0 with `operand` and waits for its commit record.
  bool run_to_commit(std::uint32_t operand = 0) {
    CommitRecord record{};
    return npu_send_operand_scalar(npu_, 0, 0, 0, operand) == 0 && npu_wait_for_commit(npu_, &record, -1) == 0;
  }

 private:
  ::Npu* npu_ = nullptr;
  bool ok_ = false;
};

std::vector<std::uint8_t> binary_of(const Code& code, const std::vector<std::uint8_t>& behind = {}) {
  npu::testing::ProgramBuilder builder;
  builder.pe(0).task(1, Code::origin()).fill_tasks().instructions(code.records()).raw_instructions(behind);
  return builder.build();
}

// Task 0 of PE 0 adds its operand to a register as many times as the operand
// says, then commits: an operand of 1 is a trivial task, one in the millions
// keeps the PE busy for milliseconds.
std::vector<std::uint8_t> counting_program() {
  using npu::JumpConditionIndex;
  Code code;
  code.set(1, 0).set(2, 0).set(3, 0).set(4, npu::global_config().size_dram_bulk);
  code.add(npu::insn::RegisterOperator{reg<npu::RegisterValue>(1), reg<npu::RegisterValue>(1),
                                       reg<npu::RegisterValue>(0), npu::RegisterOperatorIndex::Add,
                                       npu::UnsignedImmediateValue3::from_raw(0).value()});
  code.add(npu::insn::ImmediateOperator{reg<npu::RegisterValue>(0), reg<npu::RegisterValue>(0),
                                        npu::ImmediateOperatorIndex::Add, npu::ImmediateValue11::from_raw(-1).value()});
  code.add(npu::insn::ConditionalJump{reg<npu::RegisterValue>(0), reg<npu::RegisterValue>(2),
                                      JumpConditionIndex::NotZero, npu::ImmediateValue11::from_raw(-2).value()});
  code.add(npu::insn::CommitMemory{low(3), high(3), reg<std::uint32_t>(4)}).add(npu::insn::Exit{});
  return binary_of(code);
}

constexpr std::uint32_t TRIVIAL = 1;
constexpr auto LONG_TASK = std::chrono::milliseconds(15);

// The operand that keeps the counting task busy for about LONG_TASK, taken
// from a timed run of a million rounds.
std::uint32_t long_task_operand(Device& device) {
  constexpr std::uint32_t PROBE = 1 << 20;
  const auto started = std::chrono::steady_clock::now();
  if (!device.run_to_commit(PROBE)) return 0;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  const double rounds = PROBE * std::chrono::duration<double>(LONG_TASK).count() / took.count();
  return static_cast<std::uint32_t>(std::clamp(rounds, 1.0, 1e9));
}

void BM_TrivialTaskRoundTrip(benchmark::State& state) {
  Device device(counting_program());
  if (!device.ok()) {
    state.SkipWithError("the device could not be set up");
    return;
  }
  for (auto _ : state) {
    if (!device.run_to_commit(TRIVIAL)) {
      state.SkipWithError("the task did not commit");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Each iteration runs one long task, untimed, and then `range(0)` trivial
// round trips in a row, timed: the time is that of one of those round trips.
// With 1 it is the round trip that comes right after a long task, each time:
// long and short tasks alternate. `first_us` is the first round trip after
// each long task.
void BM_RoundTripAfterLongTask(benchmark::State& state) {
  const auto round_trips = static_cast<std::uint32_t>(state.range(0));
  Device device(counting_program());
  const std::uint32_t long_operand = device.ok() ? long_task_operand(device) : 0;
  if (long_operand == 0) {
    state.SkipWithError("the device could not be set up");
    return;
  }
  std::chrono::duration<double> first{0};
  for (auto _ : state) {
    if (!device.run_to_commit(long_operand)) {
      state.SkipWithError("the long task did not commit");
      break;
    }
    const auto started = std::chrono::steady_clock::now();
    bool committed = true;
    for (std::uint32_t k = 0; k < round_trips && committed; ++k) {
      committed = device.run_to_commit(TRIVIAL);
      if (k == 0) first += std::chrono::steady_clock::now() - started;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (!committed) {
      state.SkipWithError("the task did not commit");
      break;
    }
    state.SetIterationTime(took.count() / round_trips);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  if (state.iterations() > 0) {
    state.counters["first_us"] = 1e6 * first.count() / static_cast<double>(state.iterations());
  }
}

// One task moves `rows` MAC rows into (or out of) each of `networks` slices
// with `transfers` tensor DMA instructions in a row, then commits: with one,
// the task's round trip is part of the figure (at 128 KiB it takes longer
// than the copy); with 16, it is a small share of it.
template <bool Load>
void BM_TensorDma(benchmark::State& state) {
  const npu::Config& config = npu::global_config();
  const auto networks = static_cast<std::uint32_t>(state.range(0));
  const auto rows = static_cast<std::uint16_t>(state.range(1));
  const auto transfers = static_cast<int>(state.range(2));
  const std::uint32_t network_bytes = std::uint32_t{rows} * config.mac_width;
  const std::uint32_t pieces = network_bytes / config.size_dram_bulk;
  const npu::TensorDMARegisterMap map = npu::testing::dma_descriptor(
      networks, config.size_sram_slice_address_space, network_bytes, rows, static_cast<std::uint16_t>(pieces),
      static_cast<std::int32_t>(config.size_dram_bulk));
  // The program for a descriptor at byte `descriptor`; where the descriptor
  // lies behind that program goes to `descriptor_pc`.
  const auto build = [&](std::uint32_t descriptor, std::uint32_t& descriptor_pc) {
    Code code;
    code.set(1, 0).set(3, 0x100000).set(4, 0).set(5, 1).set(6, config.size_dram_bulk);
    for (int k = 0; k < transfers; ++k) {
      // The descriptor's distance in words from the instruction after the set.
      code.set(2, (descriptor - (code.pc() + 8)) / 4);
      if constexpr (Load) {
        code.add(npu::insn::LoadTensorMemory{mac_aligned(1), reg<std::int32_t>(2), low(3), high(4),
                                             reg<npu::CompletionId>(5)});
      } else {
        code.add(npu::insn::StoreTensorMemory{mac_aligned(1), reg<std::int32_t>(2), low(3), high(4),
                                              reg<npu::CompletionId>(5)});
      }
    }
    if constexpr (Load) code.add(npu::insn::CommitMemory{low(4), high(4), reg<std::uint32_t>(6)});
    code.add(npu::insn::Exit{});
    descriptor_pc = code.pc() + 4;
    return code;
  };
  std::uint32_t descriptor_pc = 0;
  (void)build(0, descriptor_pc);
  Device device(binary_of(build(descriptor_pc, descriptor_pc), npu::testing::descriptor_record(map)));
  if (!device.ok()) {
    state.SkipWithError("the device could not be set up");
    return;
  }
  for (auto _ : state) {
    if (!device.run_to_commit()) {
      state.SkipWithError("the transfer did not complete");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * transfers * networks * network_bytes);
}

void BM_LoadTensorMemory(benchmark::State& state) { BM_TensorDma<true>(state); }
void BM_StoreTensorMemory(benchmark::State& state) { BM_TensorDma<false>(state); }

// The process's CPU time so far, user and system, in seconds.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The native references of a round trip: the host's thread hands a token to
// a chain of three threads and gets it back, four hand-offs. The first chain
// is the one a careful program builds: each taker looks at the token's flag
// for up to NATIVE_SPIN, yielding its core between looks so that a partner
// without a core of its own gets one (on a loaded machine a pause loop of
// 5-50 us took 1-70 us a round, this 2-5 us), and then blocks on the flag
// (std::atomic::wait).
// The second blocks on a binary_semaphore at every hop.
constexpr auto NATIVE_SPIN = std::chrono::microseconds(50);

class SpinThenBlockHop {
 public:
  void hand() {
    flag_.store(1, std::memory_order_release);
    flag_.notify_one();
  }
  void take() {
    const auto started = std::chrono::steady_clock::now();
    while (flag_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() - started < NATIVE_SPIN) {
      std::this_thread::yield();
    }
    while (flag_.exchange(0, std::memory_order_acquire) == 0) flag_.wait(0, std::memory_order_acquire);
  }

 private:
  // A line of its own: the four flags are written by different threads.
  alignas(64) std::atomic<std::uint32_t> flag_{0};
};

class BlockingHop {
 public:
  void hand() { semaphore_.release(); }
  void take() { semaphore_.acquire(); }

 private:
  std::binary_semaphore semaphore_{0};
};

template <class Hop>
void native_chain(benchmark::State& state) {
  std::array<Hop, 4> hop;
  std::atomic<bool> stop{false};
  std::vector<std::thread> chain;
  for (std::size_t k = 0; k < 3; ++k) {
    chain.emplace_back([&, k] {
      // The stop is read before the hand-off: once the host holds the token
      // back, it is the only one to set it.
      for (bool last = false; !last;) {
        hop[k].take();
        last = stop.load();
        hop[k + 1].hand();
      }
    });
  }
  for (auto _ : state) {
    hop[0].hand();
    hop[3].take();
  }
  stop.store(true);
  hop[0].hand();
  hop[3].take();
  for (std::thread& thread : chain) thread.join();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_NativeSpinThenBlockChain(benchmark::State& state) { native_chain<SpinThenBlockHop>(state); }
void BM_NativeBlockingChain(benchmark::State& state) { native_chain<BlockingHop>(state); }

// Cores kept busy while the host waits 20 ms for a commit that never comes.
void BM_IdleWait(benchmark::State& state) {
  ::Npu* npu = nullptr;
  if (create_npu(nullptr, &npu) != 0) {
    state.SkipWithError("create_npu failed");
    return;
  }
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    CommitRecord record{};
    (void)npu_wait_for_commit(npu, &record, 20);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    cpu += cpu_seconds() - cpu_before;
  }
  destroy_npu(npu);
  state.counters["cores_busy"] = wall > 0 ? cpu / wall : 0;
}

void BM_MemcpyReference(benchmark::State& state) { npu::bench::memcpy_reference(state); }

// The work runs on the device's threads, so rates are taken over wall-clock time.
BENCHMARK(BM_TrivialTaskRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
// 400 round trips after each long task, and one (long and short tasks
// alternating); a fixed count, as the long tasks are not part of the time.
BENCHMARK(BM_RoundTripAfterLongTask)->Arg(400)->Iterations(20)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RoundTripAfterLongTask)->Arg(1)->Iterations(100)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NativeSpinThenBlockChain)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NativeBlockingChain)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdleWait)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
// 128 KiB (4 slices of 1024 MAC rows) and 4 MiB (64 slices of 2048), one
// transfer per task or 16 (the task's round trip then a small share).
BENCHMARK(BM_LoadTensorMemory)
    ->Args({4, 1024, 1})
    ->Args({64, 2048, 1})
    ->Args({4, 1024, 16})
    ->Args({64, 2048, 16})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreTensorMemory)
    ->Args({4, 1024, 1})
    ->Args({64, 2048, 1})
    ->Args({4, 1024, 16})
    ->Args({64, 2048, 16})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MemcpyReference)->Arg(128 << 10)->Arg(4 << 20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  npu::bench::RatioReporter reporter({
      {"BM_TrivialTaskRoundTrip", "BM_NativeSpinThenBlockChain", "", true},
      {"BM_RoundTripAfterLongTask/400", "BM_NativeSpinThenBlockChain", "", true},
      {"BM_RoundTripAfterLongTask/1", "BM_NativeSpinThenBlockChain", "", true},
      {"BM_RoundTripAfterLongTask/400", "BM_TrivialTaskRoundTrip", "", true},
      {"BM_RoundTripAfterLongTask/1", "BM_TrivialTaskRoundTrip", "", true},
      {"BM_TrivialTaskRoundTrip", "BM_NativeBlockingChain", "", true},
      {"BM_LoadTensorMemory/4/1024/1", "BM_MemcpyReference/131072", "bytes_per_second"},
      {"BM_StoreTensorMemory/4/1024/1", "BM_MemcpyReference/131072", "bytes_per_second"},
      {"BM_LoadTensorMemory/64/2048/1", "BM_MemcpyReference/4194304", "bytes_per_second"},
      {"BM_StoreTensorMemory/64/2048/1", "BM_MemcpyReference/4194304", "bytes_per_second"},
      {"BM_LoadTensorMemory/4/1024/16", "BM_MemcpyReference/131072", "bytes_per_second"},
      {"BM_StoreTensorMemory/4/1024/16", "BM_MemcpyReference/131072", "bytes_per_second"},
      {"BM_LoadTensorMemory/64/2048/16", "BM_MemcpyReference/4194304", "bytes_per_second"},
      {"BM_StoreTensorMemory/64/2048/16", "BM_MemcpyReference/4194304", "bytes_per_second"},
  });
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
