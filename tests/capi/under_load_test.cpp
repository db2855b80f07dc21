// The device under load through the C interface: bursts of commits that
// outrun the simulator thread, host calls for a PE whose mailbox is full,
// and many host threads on two devices that are then torn down while their
// tasks run and their transfers block.
#include <dirent.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <latch>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "device/pe_messages.hpp"
#include "device_fixture.hpp"
#include "npu/npu.h"
#include "support/background.hpp"
#include "support/program_builder.hpp"
#include "support/task_program.hpp"

namespace npu {
namespace {

using testing::Background;
using testing::Code;
using testing::config;
using testing::DATA_WINDOW;
using testing::INTERRUPTED;
using testing::op;
using testing::reg;
using testing::store_word;
using testing::value;
using RO = RegisterOperatorIndex;

constexpr std::uint32_t COMMIT_SIZE = 32;
// The code of a wait that found nothing in time.
constexpr std::int32_t TIMED_OUT = 13;

auto mac(std::uint8_t n) { return reg<ByteAddress<MacAligned>>(n); }
auto word(std::uint8_t n) { return reg<ByteAddress<FetchWordAligned>>(n); }
auto low(std::uint8_t n) { return reg<DramAddressLow>(n); }
auto high(std::uint8_t n) { return reg<DramAddressHigh>(n); }
auto id(std::uint8_t n) { return reg<CompletionId>(n); }

// The end of the region of one word at offset 0 of every slice: its last word.
std::uint32_t last_slice_word() { return (config().num_slices - 1) * config().size_sram_slice_address_space; }
std::uint32_t region_bytes() { return config().num_slices * config().sram_access_width; }

// A commit of COMMIT_SIZE bytes at `address`.
Code& commit_at(Code& code, std::uint32_t address) {
  code.set(6, address).set(7, COMMIT_SIZE).set(4, 0);
  return code.add(insn::CommitMemory{low(6), high(4), reg<std::uint32_t>(7)});
}

// R0 commits of COMMIT_SIZE bytes, one after the other from `base`, then Exit.
Code& commit_burst(Code& code, std::uint32_t base) {
  code.set(6, base).set(7, COMMIT_SIZE).set(4, 0).set(2, 1);
  return code.add(insn::CommitMemory{low(6), high(4), reg<std::uint32_t>(7)})
      .add(op(RO::Add, 6, 6, 7))
      .add(op(RO::Subtract, 0, 0, 2))
      .add(testing::jump_if(JumpConditionIndex::NotZero, 0, 4, -3))
      .add(insn::Exit{});
}

// PE `pe`'s section of a binary: one task per entry, each with the operand
// count given beside it.
void add_section(testing::ProgramBuilder& builder, std::uint16_t pe, const Code& code,
                 const std::vector<std::pair<std::uint32_t, std::uint32_t>>& tasks) {
  auto& section = builder.pe(pe);
  for (const auto& [operands, entry] : tasks) section.task(operands, entry);
  section.fill_tasks().instructions(code.records());
}

std::int32_t load_binary(::Npu* npu, const testing::ProgramBuilder& builder) {
  const std::vector<std::uint8_t> binary = builder.build();
  return npu_program_binary(npu, binary.data(), static_cast<std::uint32_t>(binary.size()));
}

class UnderLoad : public testing::DeviceFixture {};

TEST_F(UnderLoad, BurstsOfCommitsReachTheHostWhole) {
  // Far more commits than the simulator thread's mailbox holds, faster than
  // it hands them on: each must wait for room, none may be refused.
  constexpr std::uint32_t COMMITS = 4000;
  constexpr int RUNS = 5;
  constexpr std::uint32_t BASE = 0x10000;
  Code code;
  commit_burst(code, BASE);
  load(0, code);
  std::vector<CommitRecord> records(COMMITS);
  for (int run = 0; run < RUNS; ++run) {
    SCOPED_TRACE(run);
    ASSERT_EQ(npu_send_operand_scalar(npu_, 0, 0, 0, COMMITS), 0);
    std::uint32_t taken = 0;
    while (taken < COMMITS) {
      std::uint32_t count = 0;
      ASSERT_EQ(npu_wait_for_commit_all(npu_, records.data() + taken, COMMITS - taken, 5000, &count), 0);
      taken += count;
    }
    for (std::uint32_t i = 0; i < COMMITS; ++i) {
      ASSERT_EQ(records[i].address, BASE + i * COMMIT_SIZE) << i;
      ASSERT_EQ(records[i].size, COMMIT_SIZE) << i;
    }
  }
  CommitRecord record{};
  EXPECT_EQ(npu_wait_for_commit(npu_, &record, 0), TIMED_OUT);
}

TEST_F(UnderLoad, HostCallsForAPeWithAFullMailboxWaitForRoom) {
  // PE 0: task 0 tells the host it runs and then waits for a transfer from
  // PE 1; task 1 only ends; task 2 stores its three operands at the start of
  // slice 0. PE 1: task 0 sends PE 0 the transfer.
  Code pe0;
  const std::uint32_t blocked = pe0.pc();
  commit_at(pe0, 0).set(1, config().mac_width).set(3, 1).set(5, 1);
  pe0.add(insn::ReceiveMemory{mac(1), reg<PeId>(3), id(5)}).add(insn::WaitForCompletion{id(5)}).add(insn::Exit{});
  const std::uint32_t ends = pe0.pc();
  pe0.add(insn::Exit{});
  const std::uint32_t stores = pe0.pc();
  pe0.add(testing::mov(3, 0)).add(store_word(0, 3, 0)).add(store_word(1, 3, 4)).add(store_word(2, 3, 8));
  pe0.add(insn::Exit{});
  Code pe1;
  pe1.set(1, 0).set(2, last_slice_word()).set(3, 0).set(5, 1);
  pe1.add(insn::SendMemory{mac(1), word(2), reg<PeId>(3), id(5)}).add(insn::WaitForCompletion{id(5)});
  pe1.add(insn::Exit{});
  testing::ProgramBuilder builder;
  add_section(builder, 0, pe0, {{1, blocked}, {1, ends}, {3, stores}});
  add_section(builder, 1, pe1, {{1, Code::origin()}});
  ASSERT_EQ(load_binary(npu_, builder), 0);

  start(0, 0);
  ASSERT_EQ(wait(), commit(0, COMMIT_SIZE));
  // PE 0 is held in its task: these fill its mailbox to the last place.
  for (std::uint32_t i = 0; i < MAILBOX_CAPACITY; ++i) ASSERT_EQ(npu_send_operand_scalar(npu_, 0, 1, 0, i), 0) << i;

  // A binary with no instructions for PE 0, which keeps its program and the operands waiting for it.
  testing::ProgramBuilder keeps;
  keeps.pe(0).fill_tasks();
  const std::vector<std::uint8_t> unchanged = keeps.build();
  const std::vector<std::uint8_t> written(std::size_t{config().num_slices} * config().mac_width, 0x5A);
  std::vector<std::uint8_t> read_back(written.size(), 0xEE);
  const std::uint32_t written_at = DATA_WINDOW + 2 * config().mac_width;
  const struct {
    const char* name;
    std::function<std::int32_t()> call;
  } calls[] = {
      {"npu_read_from_sram",
       [&] {
         return npu_read_from_sram(npu_, 0, DATA_WINDOW + 4 * config().mac_width,
                                   static_cast<std::uint32_t>(read_back.size()), read_back.data());
       }},
      {"npu_write_to_sram",
       [&] {
         return npu_write_to_sram(npu_, 0, written_at, written.data(), static_cast<std::uint32_t>(written.size()));
       }},
      {"npu_program_binary",
       [&] { return npu_program_binary(npu_, unchanged.data(), static_cast<std::uint32_t>(unchanged.size())); }},
      {"npu_profile_queue_alloc", [&] { return npu_profile_queue_alloc(npu_, 0, 0, 4); }},
      {"npu_send_operand_scalar", [&] { return npu_send_operand_scalar(npu_, 0, 1, 0, 7); }},
      // Its task takes scalars only, so it fails once it runs: one interrupt.
      {"npu_send_operand_memory", [&] { return npu_send_operand_memory(npu_, 0, 1, 0, 0, 0); }},
      {"npu_send_operand_triple", [&] { return npu_send_operand_triple(npu_, 0, 2, 11, 22, 33); }},
  };
  std::latch calling(std::size(calls));
  std::deque<Background<std::int32_t>> callers;
  for (const auto& c : calls) {
    callers.emplace_back([&calling, &c] {
      calling.count_down();
      return c.call();
    });
  }
  calling.wait();
  // PE 1's transfer ends PE 0's task; the PE then takes its messages and makes room.
  start(1, 0);
  for (std::size_t i = 0; i < std::size(calls); ++i) EXPECT_EQ(callers[i].get(), 0) << calls[i].name;

  // The triple's operands met in one run of their task, in their order.
  EXPECT_EQ(slice_bytes(0, 0, 0, 12), (std::vector<std::uint8_t>{11, 0, 0, 0, 22, 0, 0, 0, 33, 0, 0, 0}));
  EXPECT_EQ(read_sram(0, written_at, written.size()), written);
  EXPECT_EQ(wait().code, INTERRUPTED);
  CommitRecord record{};
  EXPECT_EQ(npu_wait_for_commit(npu_, &record, 0), TIMED_OUT);
}

// The threads of this process that a device started: the simulator thread
// and the PE threads, known by their names.
int device_threads() {
  int count = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) std::abort();
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name == "npu-sim" || name.starts_with("pe-")) ++count;
  }
  closedir(tasks);
  return count;
}

// What the stress program's tasks commit, by PE.
std::uint32_t burst_base(std::uint16_t pe) { return 0x100000 * (pe + 1U); }
std::uint32_t failing_at(std::uint16_t pe) { return 0x400000 + COMMIT_SIZE * pe; }
std::uint32_t stored_at(std::uint16_t pe) { return 0x500000 + 0x1000 * pe; }
// The commit by which a task tells that it runs on, or is about to block.
std::uint32_t running_at(std::uint16_t pe, std::uint32_t task) { return 0x600000 + 0x100 * task + COMMIT_SIZE * pe; }

enum StressTask : std::uint16_t { BURST, FAILS, STORES, SPINS, SENDS_TWICE, RECEIVES };

// Each PE runs the same tasks, all of one operand; a transfer's partner is the other PE.
testing::ProgramBuilder stress_program() {
  testing::ProgramBuilder builder;
  for (std::uint16_t pe = 0; pe < 2; ++pe) {
    const std::uint32_t partner = 1 - pe;
    Code code;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> tasks;
    // R0 commits.
    tasks.emplace_back(1, code.pc());
    commit_burst(code, burst_base(pe));
    // One commit, then a shift beyond 31 bits ends the task with an interrupt.
    tasks.emplace_back(1, code.pc());
    commit_at(code, failing_at(pe)).set(8, 1).set(9, 40).add(op(RO::ShiftLeft, 2, 8, 9)).add(insn::Exit{});
    // One word of every slice to DRAM, which commits it.
    tasks.emplace_back(1, code.pc());
    code.set(1, 0).set(2, last_slice_word()).set(3, stored_at(pe)).set(4, 0).set(5, 2);
    code.add(insn::ParallelStoreMemory{mac(1), word(2), low(3), high(4), id(5)}).add(insn::WaitForCompletion{id(5)});
    code.add(insn::Exit{});
    // Runs until the device goes.
    tasks.emplace_back(1, code.pc());
    commit_at(code, running_at(pe, SPINS)).add(insn::Jump{value<ImmediateValue25>(0)});
    // The second buffer waits for a partner that never takes the first.
    tasks.emplace_back(1, code.pc());
    code.set(1, 0).set(2, last_slice_word()).set(3, partner).set(5, 1);
    code.add(insn::SendMemory{mac(1), word(2), reg<PeId>(3), id(5)});
    code.add(insn::SendMemory{mac(1), word(2), reg<PeId>(3), id(5)});
    commit_at(code, running_at(pe, SENDS_TWICE)).add(insn::WaitForCompletion{id(5)}).add(insn::Exit{});
    // Waits for a buffer that its partner never sends.
    tasks.emplace_back(1, code.pc());
    commit_at(code, running_at(pe, RECEIVES)).set(1, 0).set(3, partner).set(5, 1);
    code.add(insn::ReceiveMemory{mac(1), reg<PeId>(3), id(5)}).add(insn::WaitForCompletion{id(5)}).add(insn::Exit{});
    add_section(builder, pe, code, tasks);
  }
  return builder;
}

constexpr int ROUNDS = 3;
constexpr std::uint32_t BURST_COMMITS = 1500;
constexpr int FAILURES = 20;
constexpr int DRAM_ROUNDS = 32;

using Tally = std::map<std::pair<std::uint64_t, std::uint32_t>, int>;

// What the host must take from a device that the drivers below drove.
Tally expected_commits() {
  Tally expected;
  for (std::uint16_t pe = 0; pe < 2; ++pe) {
    for (std::uint32_t i = 0; i < BURST_COMMITS; ++i) {
      expected[{burst_base(pe) + i * COMMIT_SIZE, COMMIT_SIZE}] = ROUNDS;
    }
    expected[{failing_at(pe), COMMIT_SIZE}] = FAILURES / 2;
    expected[{stored_at(pe), region_bytes()}] = FAILURES / 2;
  }
  return expected;
}
// Each failing task and each npu_interrupt.
constexpr int EXPECTED_INTERRUPTS = 2 * FAILURES;

// The first of `codes` that is not 0.
std::int32_t first_failure(std::initializer_list<std::int32_t> codes) {
  for (const std::int32_t code : codes) {
    if (code != 0) return code;
  }
  return 0;
}

// The host threads of one device: bursts on both PEs; failing tasks, storing
// tasks and interrupts; DRAM traffic of the host; and a waiter that takes
// every item. A lost item leaves the waiter waiting, which the hang guard
// turns into a failed run.
struct Drivers {
  explicit Drivers(::Npu* npu)
      : bursts([npu] {
          std::int32_t failed = 0;
          for (int round = 0; round < ROUNDS && failed == 0; ++round) {
            failed = first_failure({npu_send_operand_scalar(npu, 0, BURST, 0, BURST_COMMITS),
                                    npu_send_operand_scalar(npu, 1, BURST, 0, BURST_COMMITS)});
          }
          return failed;
        }),
        mixed([npu] {
          std::int32_t failed = 0;
          for (int k = 0; k < FAILURES && failed == 0; ++k) {
            const auto pe = static_cast<std::uint16_t>(k % 2);
            failed = first_failure({npu_send_operand_scalar(npu, pe, FAILS, 0, 0),
                                    npu_send_operand_scalar(npu, pe, STORES, 0, 0), npu_interrupt(npu)});
          }
          return failed;
        }),
        dram([npu] {
          for (int i = 0; i < DRAM_ROUNDS; ++i) {
            const std::vector<std::uint8_t> bytes(4096, static_cast<std::uint8_t>(i));
            std::vector<std::uint8_t> back(bytes.size());
            const std::uint64_t address = 0x1000000 + 4096 * static_cast<std::uint64_t>(i);
            const std::int32_t failed = first_failure({npu_write_to_dram(npu, address, bytes.data(), 4096),
                                                       npu_read_from_dram(npu, address, 4096, back.data())});
            if (failed != 0) return failed;
            if (back != bytes) return -1;
          }
          return 0;
        }),
        waiter([npu] {
          std::pair<Tally, int> seen;
          std::size_t commits = 0;
          const std::size_t all_commits = 2 * (ROUNDS * BURST_COMMITS + FAILURES);
          while (commits < all_commits || seen.second < EXPECTED_INTERRUPTS) {
            CommitRecord record{};
            const std::int32_t code = npu_wait_for_commit(npu, &record, -1);
            if (code == INTERRUPTED) {
              ++seen.second;
            } else if (code == 0) {
              ++seen.first[{record.address, record.size}];
              ++commits;
            } else {
              break;
            }
          }
          return seen;
        }) {}

  Background<std::int32_t> bursts;
  Background<std::int32_t> mixed;
  Background<std::int32_t> dram;
  Background<std::pair<Tally, int>> waiter;
};

// Takes commits up to the one at `address`, passing over those of a burst:
// 0, or the code of the wait that failed.
std::int32_t wait_for_commit_at(::Npu* npu, std::uint32_t address) {
  for (;;) {
    CommitRecord record{};
    if (const std::int32_t code = npu_wait_for_commit(npu, &record, 10000); code != 0) return code;
    if (record.address == address) return 0;
  }
}

TEST(UnderLoadStress, HostThreadsOnTwoDevicesLoseNothingAndTearDownUnderLoad) {
  ASSERT_GE(config().num_pe, 2u);
  ::Npu* a = nullptr;
  ::Npu* b = nullptr;
  ASSERT_EQ(create_npu(nullptr, &a), 0);
  ASSERT_EQ(create_npu(nullptr, &b), 0);
  const testing::ProgramBuilder program = stress_program();
  ASSERT_EQ(load_binary(a, program), 0);
  ASSERT_EQ(load_binary(b, program), 0);

  // Both devices at once: every commit reaches the host, and so does every
  // failure (a failing task commits before it fails) and every interrupt.
  {
    Drivers on_a(a);
    Drivers on_b(b);
    for (Drivers* drivers : {&on_a, &on_b}) {
      EXPECT_EQ(drivers->bursts.get(), 0);
      EXPECT_EQ(drivers->mixed.get(), 0);
      EXPECT_EQ(drivers->dram.get(), 0);
      const auto [commits, interrupts] = drivers->waiter.get();
      EXPECT_EQ(commits, expected_commits());
      EXPECT_EQ(interrupts, EXPECTED_INTERRUPTS);
    }
  }

  // A: one PE commits without end, the other waits to hand over a buffer
  // nobody takes. B: one PE waits for a buffer nobody sends, the other spins.
  ASSERT_EQ(npu_send_operand_scalar(a, 1, BURST, 0, 0x7FFFFFFF), 0);
  ASSERT_EQ(npu_send_operand_scalar(a, 0, SENDS_TWICE, 0, 0), 0);
  ASSERT_EQ(wait_for_commit_at(a, running_at(0, SENDS_TWICE)), 0);
  ASSERT_EQ(npu_send_operand_scalar(b, 0, RECEIVES, 0, 0), 0);
  ASSERT_EQ(wait_for_commit_at(b, running_at(0, RECEIVES)), 0);
  ASSERT_EQ(npu_send_operand_scalar(b, 1, SPINS, 0, 0), 0);
  ASSERT_EQ(wait_for_commit_at(b, running_at(1, SPINS)), 0);

  // A goes while a host thread waits on B, which then ends that wait and goes too.
  Background<std::int32_t> waiting([b] {
    CommitRecord record{};
    return npu_wait_for_commit(b, &record, -1);
  });
  Background<int> destroying_a([a] {
    destroy_npu(a);
    return 0;
  });
  (void)destroying_a.get();
  ASSERT_EQ(npu_interrupt(b), 0);
  EXPECT_EQ(waiting.get(), INTERRUPTED);
  Background<int> destroying_b([b] {
    destroy_npu(b);
    return 0;
  });
  (void)destroying_b.get();
  EXPECT_EQ(device_threads(), 0);
}

}  // namespace
}  // namespace npu
