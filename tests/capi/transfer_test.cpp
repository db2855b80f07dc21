// DRAM traffic, commits, tensor DMA and PE-to-PE transfers end to end: task
// programs issue them, the host fills and reads DRAM and SRAM through the C
// interface and waits for the commit records.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "config/config.hpp"
#include "device_fixture.hpp"
#include "isa/program/program_binary.hpp"
#include "isa/sfr/register_map.hpp"
#include "npu/npu.h"
#include "support/background.hpp"
#include "support/program_builder.hpp"
#include "support/resident_memory.hpp"
#include "support/subprocess.hpp"
#include "support/task_program.hpp"
#include "support/walks.hpp"

namespace npu {
namespace {

using testing::Code;
using testing::counting;
using testing::descriptor_record;
using testing::reg;
using testing::value;

using testing::config;
using testing::DATA_WINDOW;
using testing::INST_WINDOW;
using testing::INTERRUPTED;

// The SRAM byte address of `offset` in slice `slice`.
std::uint32_t sram(std::uint32_t slice, std::uint32_t offset) {
  return slice * config().size_sram_slice_address_space + offset;
}
// The region of one word at `offset` in every slice: its last word's address.
std::uint32_t last_slice(std::uint32_t offset) { return sram(config().num_slices - 1, offset); }
std::uint32_t row_bytes() { return config().num_slices * config().sram_access_width; }

auto a(std::uint8_t n) { return reg<ByteAddress<FetchWordAligned>>(n); }
auto m(std::uint8_t n) { return reg<ByteAddress<MacAligned>>(n); }
auto low(std::uint8_t n) { return reg<DramAddressLow>(n); }
auto high(std::uint8_t n) { return reg<DramAddressHigh>(n); }
auto id(std::uint8_t n) { return reg<CompletionId>(n); }

class Transfers : public testing::DeviceFixture {};

TEST_F(Transfers, ParallelLoadAndStoreMoveARegionBetweenDramAndEverySlice) {
  const std::vector<std::uint8_t> data = counting(row_bytes(), 1);
  write_dram(0x1000, data);
  Code code;
  code.set(1, 0).set(2, last_slice(0)).set(3, 0x1000).set(4, 0).set(5, 7).set(6, 0x2000);
  code.add(insn::ParallelLoadMemory{m(1), a(2), low(3), high(4), id(5)})
      .add(insn::WaitForCompletion{id(5)})
      .add(insn::ParallelStoreMemory{m(1), a(2), low(6), high(4), id(5)})
      .add(insn::WaitForCompletion{id(5)})
      .add(insn::Exit{});
  load(0, code);
  start(0);

  EXPECT_EQ(wait(), commit(0x2000, row_bytes()));
  EXPECT_EQ(read_dram(0x2000, data.size()), data);
  // Dealt out slice by slice: slice i holds the i-th word.
  EXPECT_EQ(read_sram(0, DATA_WINDOW, data.size()), data);
}

TEST_F(Transfers, AQueuedLoadLandsOnlyWhenALaterTaskWaitsForItsId) {
  const std::vector<std::uint8_t> data = counting(row_bytes(), 9);
  write_dram(0x1000, data);
  Code code;
  code.set(1, 0).set(2, last_slice(0)).set(3, 0x1000).set(4, 0).set(5, 3);
  code.add(insn::ParallelLoadMemory{m(1), a(2), low(3), high(4), id(5)}).add(insn::Exit{});
  const std::uint32_t waiter = code.pc();
  code.set(5, 3).add(insn::WaitForCompletion{id(5)}).add(insn::Exit{});
  load(0, code, {Code::origin(), waiter});

  start(0, 0);
  EXPECT_EQ(read_sram(0, DATA_WINDOW, data.size()), std::vector<std::uint8_t>(data.size(), 0));
  start(0, 1);
  EXPECT_EQ(read_sram(0, DATA_WINDOW, data.size()), data);
}

TEST_F(Transfers, AWaitCompletesTheQueueUpToTheOldestEntryWithItsId) {
  const std::vector<std::uint8_t> first = counting(row_bytes(), 1);
  const std::vector<std::uint8_t> second = counting(row_bytes(), 101);
  write_dram(0x1000, first);
  write_dram(0x2000, second);
  const std::uint32_t word = config().mac_width;  // the second region, one MAC row further
  const struct {
    std::uint32_t waited;
    bool second_landed;
  } cases[] = {{2, true}, {1, false}};
  for (const auto& c : cases) {
    Code code;
    code.set(1, 0).set(2, last_slice(0)).set(3, 0x1000).set(4, 0).set(5, 1);
    code.set(6, word).set(7, last_slice(word)).set(8, 0x2000).set(9, 2).set(10, c.waited);
    code.add(insn::ParallelLoadMemory{m(1), a(2), low(3), high(4), id(5)})
        .add(insn::ParallelLoadMemory{m(6), a(7), low(8), high(4), id(9)})
        .add(insn::WaitForCompletion{id(10)})
        .add(insn::Exit{});
    destroy_npu(npu_);
    ASSERT_EQ(create_npu(nullptr, &npu_), 0);
    write_dram(0x1000, first);
    write_dram(0x2000, second);
    load(0, code);
    start(0);
    EXPECT_EQ(read_sram(0, DATA_WINDOW, first.size()), first) << "waited for " << c.waited;
    EXPECT_EQ(read_sram(0, DATA_WINDOW + word, second.size()),
              c.second_landed ? second : std::vector<std::uint8_t>(second.size(), 0))
        << "waited for " << c.waited;
  }
}

TEST_F(Transfers, CommitsReachTheHostInIssueOrderAndAnUnwaitedStoreStillLands) {
  const std::vector<std::uint8_t> data = counting(row_bytes(), 5);
  write_sram(0, 0, data);
  Code code;
  code.set(1, 0).set(2, last_slice(0)).set(3, 0x4000).set(4, 0).set(5, 1).set(6, 0x100).set(7, 64);
  code.add(insn::CommitMemory{low(6), high(4), reg<std::uint32_t>(7)})
      .add(insn::ParallelStoreMemory{m(1), a(2), low(3), high(4), id(5)})
      .set(6, 0x200)
      .add(insn::CommitMemory{low(6), high(4), reg<std::uint32_t>(7)})
      .add(insn::Exit{});
  load(0, code);
  start(0);
  EXPECT_EQ(wait(), commit(0x100, 64));
  EXPECT_EQ(wait(), commit(0x4000, row_bytes()));
  EXPECT_EQ(wait(), commit(0x200, 64));
  EXPECT_EQ(read_dram(0x4000, data.size()), data);
}

TEST_F(Transfers, TensorDmaMovesEachNetworkBetweenDramAndItsSlice) {
  // Two networks, one slice apart in SRAM and four DRAM pieces apart.
  const std::uint32_t piece = config().size_dram_bulk;
  const std::uint32_t network_bytes = 4 * piece;
  const std::vector<std::uint8_t> data = counting(2 * network_bytes, 1);
  write_dram(0x1000, data);
  const TensorDMARegisterMap map = testing::dma_descriptor(
      2, sram(1, 0), network_bytes, static_cast<std::uint16_t>(network_bytes / config().mac_width), 4,
      static_cast<std::int32_t>(piece));
  // Both instructions find the descriptor behind the code, in words from their own pc.
  struct Layout {
    std::uint32_t load, store, descriptor;
  };
  const auto build = [](const Layout& known, Layout& found) {
    Code code;
    code.set(1, 0).set(3, 0x1000).set(4, 0).set(5, 2).set(6, 0x3000);
    code.set(2, (known.descriptor - known.load) / 4);
    found.load = code.pc();
    code.add(insn::LoadTensorMemory{m(1), reg<std::int32_t>(2), low(3), high(4), id(5)});
    code.set(2, (known.descriptor - known.store) / 4);
    found.store = code.pc();
    code.add(insn::StoreTensorMemory{m(1), reg<std::int32_t>(2), low(6), high(4), id(5)}).add(insn::Exit{});
    found.descriptor = code.pc() + 4;
    return code;
  };
  Layout layout{};
  Layout unchanged{};
  (void)build(Layout{}, layout);
  load(0, build(layout, unchanged), {Code::origin()}, descriptor_record(map));
  start(0);

  EXPECT_EQ(wait(), commit(0x3000, 2 * network_bytes));
  EXPECT_EQ(read_dram(0x3000, data.size()), data);
  EXPECT_EQ(slice_bytes(0, 0, 0, network_bytes), std::vector<std::uint8_t>(data.begin(), data.begin() + network_bytes));
  EXPECT_EQ(slice_bytes(0, 1, 0, network_bytes), std::vector<std::uint8_t>(data.begin() + network_bytes, data.end()));
}

TEST_F(Transfers, TensorMoveWritesTheSramOrTheInstructionsTheTaskRunsNext) {
  const std::uint32_t mac = config().mac_width;
  // SRAM slice 0 holds, from byte 0, one MAC row of code: r7 = 55, stored at SRAM byte R[8], then Exit.
  std::vector<std::uint8_t> row = testing::encode_records(std::vector<InstructionWithPayload>{
      testing::record_of(testing::mov(7, 55)), testing::record_of(testing::store_word(7, 8, 0)),
      testing::record_of(insn::Exit{})});
  row.resize(mac, 0);
  std::vector<std::uint8_t> rows(std::size_t{mac} * config().num_slices, 0);
  std::copy(row.begin(), row.end(), rows.begin());
  write_sram(0, 0, rows);

  const TensorDMARegisterMap map = testing::dma_descriptor(1, 0, 0, 1, 1, static_cast<std::int32_t>(mac));
  // First a copy of that row to SRAM slice 2, then one over the code right behind the second move.
  struct Layout {
    std::uint32_t to_sram, to_code, descriptor;
  };
  const auto build = [&](const Layout& known, Layout& found) {
    Code code;
    code.set(1, 0).set(4, 0).set(5, 1).set(8, mac);
    code.set(3, DATA_WINDOW + sram(2, 0)).set(2, (known.descriptor - known.to_sram) / 4);
    found.to_sram = code.pc();
    code.add(insn::MoveTensorMemory{m(1), reg<std::int32_t>(2), low(3), high(4), id(5)});
    code.set(3, INST_WINDOW + known.to_code + 4).set(2, (known.descriptor - known.to_code) / 4);
    while ((code.pc() + 4) % config().size_dram_bulk != 0) code.add(insn::Nop{});
    found.to_code = code.pc();
    code.add(insn::MoveTensorMemory{m(1), reg<std::int32_t>(2), low(3), high(4), id(5)}).add(insn::Exit{});
    found.descriptor = code.pc() + 4;
    return code;
  };
  Layout layout{};
  Layout unchanged{};
  (void)build(Layout{}, layout);
  load(0, build(layout, unchanged), {Code::origin()}, descriptor_record(map));
  start(0);

  EXPECT_EQ(slice_bytes(0, 2, 0, mac), row);
  // The copied code ran in place of the Exit behind the move.
  EXPECT_EQ(slice_bytes(0, 0, mac, 4), (std::vector<std::uint8_t>{55, 0, 0, 0}));
}

TEST_F(Transfers, AParallelLoadLandsInTheSlicesThatExistAndReadsOnlyTheirBytes) {
  // Both regions span num_slices slices, as the instruction requires. One
  // starts at slice 1: the slices up to the last real one take their shares,
  // then the task fails. The other names shares as long as a slice's window,
  // which no slice holds when the window is larger than its backed bytes: its
  // bytes (num_slices windows) are never read.
  const std::uint32_t backed = config().size_actual_sram_slice;
  const std::uint32_t window = config().size_sram_slice_address_space;
  const std::uint32_t w = config().sram_access_width;
  const std::uint32_t num_slices = config().num_slices;
  const std::vector<std::uint8_t> data = counting(std::size_t{backed} * (num_slices - 1), 1);
  write_dram(0x1000, data);
  const struct {
    const char* name;
    std::uint32_t begin, end;
    std::uint32_t landed_slices;
  } cases[] = {
      {"from slice 1", sram(1, 0), sram(num_slices, backed - w), num_slices - 1},
      {"window-long shares", 0, sram(num_slices - 1, window - w), window <= backed ? num_slices : 0},
  };
  for (const auto& c : cases) {
    Code code;
    code.set(1, c.begin).set(2, c.end).set(3, 0x1000).set(4, 0).set(5, 1);
    code.add(insn::ParallelLoadMemory{m(1), a(2), low(3), high(4), id(5)})
        .add(insn::WaitForCompletion{id(5)})
        .add(insn::Exit{});
    load(0, code);
    write_sram(0, 0, std::vector<std::uint8_t>(std::size_t{num_slices} * 16, 0));
    const testing::PeakResident resident;
    start(0);
    EXPECT_EQ(wait().code, INTERRUPTED) << c.name;
    if (testing::PEAK_RESIDENT_IS_THE_PROGRAMS) {
      EXPECT_LT(resident.growth(), config().size_actual_sram() + (std::uint64_t{32} << 20)) << c.name;
    }
    const std::uint32_t first = c.begin / window;
    for (std::uint32_t slice = 0; slice < num_slices; ++slice) {
      const bool landed = slice >= first && slice < first + c.landed_slices;
      const std::size_t from = std::size_t{slice - (landed ? first : 0)} * backed;
      EXPECT_EQ(slice_bytes(0, slice, 0, 16),
                landed ? std::vector<std::uint8_t>(data.begin() + from, data.begin() + from + 16)
                       : std::vector<std::uint8_t>(16, 0))
          << c.name << ", slice " << slice;
    }
  }
}

// Tensor transfers whose descriptors move four times what the SRAM holds,
// each failing at its first element or its second DRAM piece: they fail at
// once, never gathering the bytes their limits name.
TEST_F(Transfers, ATensorTransferLargerThanTheSramMovesOneElementAtATime) {
  const auto mac = static_cast<std::int32_t>(config().mac_width);
  const auto bulk = static_cast<std::int32_t>(config().size_dram_bulk);
  const std::uint32_t window = config().size_sram_slice_address_space;
  const std::uint64_t bytes = 4 * config().size_actual_sram();
  const std::uint64_t sram_inner = bytes / static_cast<std::uint64_t>(mac) / 1024;
  const std::uint64_t dram_inner = bytes / static_cast<std::uint64_t>(bulk) / 1024;
  ASSERT_LE(dram_inner, 0xFFFFu);
  using Limits = std::array<std::uint16_t, 8>;
  using Strides = std::array<std::int32_t, 8>;
  const Limits sram_limits = {static_cast<std::uint16_t>(sram_inner), 1024, 1, 1, 1, 1, 1, 1};
  const Limits dram_limits = {1, static_cast<std::uint16_t>(dram_inner), 1024, 1, 1, 1, 1, 1};
  const Strides sram_fresh = {mac, mac * static_cast<std::int32_t>(sram_inner), 0, 0, 0, 0, 0, 0};
  // The zeros of an unbacked part of a window (or one word), over and over: every read succeeds.
  const Strides sram_revisit = {mac, 0, 0, 0, 0, 0, 0, 0};
  const Strides dram_fresh = {bulk, bulk, bulk * static_cast<std::int32_t>(dram_inner), 0, 0, 0, 0, 0};
  // The second piece lies one byte past a whole piece from the first.
  const Strides dram_misaligned = {bulk, bulk + 1, 0, 0, 0, 0, 0, 0};
  const struct {
    const char* name;
    BaseInstruction instruction;
    std::uint32_t sram_base;  // r1
    std::uint32_t target;     // r3: the DRAM address, or the move's PE address
    Strides sram_strides;
    Limits dram_limits;  // of the destination, for a move
    Strides dram_strides;
  } cases[] = {
      // The first element's SRAM address lies in a slice that does not exist.
      {"load", insn::LoadTensorMemory{m(1), reg<std::int32_t>(2), low(3), high(4), id(5)}, config().num_slices * window,
       0x1000, sram_fresh, dram_limits, dram_fresh},
      {"store", insn::StoreTensorMemory{m(1), reg<std::int32_t>(2), low(3), high(4), id(5)},
       config().size_actual_sram_slice, 0x1000, sram_revisit, dram_limits, dram_misaligned},
      // The first or second element lands beyond the last slice's store.
      {"move", insn::MoveTensorMemory{m(1), reg<std::int32_t>(2), low(3), high(4), id(5)},
       config().size_actual_sram_slice, DATA_WINDOW + sram(config().num_slices - 1, window - config().mac_width),
       sram_revisit, sram_limits, sram_fresh},
  };
  for (const auto& c : cases) {
    TensorDMARegisterMap descriptor{};
    descriptor.enabled_data_memory_network = 1;
    descriptor.sram_limits = sram_limits;
    descriptor.sram_strides = c.sram_strides;
    descriptor.dram_limits = c.dram_limits;
    descriptor.dram_strides = c.dram_strides;
    // The descriptor lies behind the code, found in words from the instruction's pc.
    const auto build = [&](std::uint32_t known_distance, std::uint32_t& distance) {
      Code code;
      code.set(1, c.sram_base).set(2, known_distance).set(3, c.target).set(4, 0).set(5, 1);
      const std::uint32_t at = code.pc();
      code.add(c.instruction).add(insn::Exit{});
      distance = (code.pc() + 4 - at) / 4;
      return code;
    };
    std::uint32_t distance = 0;
    std::uint32_t unchanged = 0;
    (void)build(0, distance);
    load(0, build(distance, unchanged), {Code::origin()}, descriptor_record(descriptor));
    const testing::PeakResident resident;
    start(0);
    EXPECT_EQ(wait().code, INTERRUPTED) << c.name;
    if (testing::PEAK_RESIDENT_IS_THE_PROGRAMS) {
      EXPECT_LT(resident.growth(), std::uint64_t{32} << 20) << c.name;
    }
  }
}

TEST_F(Transfers, SendAndReceiveCopyARegionFromOnePeToAnother) {
  if (config().num_pe < 2) GTEST_SKIP() << "needs two PEs";
  const std::vector<std::uint8_t> data = counting(row_bytes(), 3);
  write_sram(0, 0, data);
  const std::uint32_t destination = config().mac_width;
  Code sender;
  sender.set(1, 0).set(2, last_slice(0)).set(3, 1).set(4, 6);
  sender.add(insn::SendMemory{m(1), a(2), reg<PeId>(3), id(4)}).add(insn::WaitForCompletion{id(4)}).add(insn::Exit{});
  Code receiver;
  receiver.set(1, destination).set(3, 0).set(4, 6);
  receiver.add(insn::ReceiveMemory{m(1), reg<PeId>(3), id(4)}).add(insn::WaitForCompletion{id(4)}).add(insn::Exit{});
  load(0, sender);
  load(1, receiver);
  // The receiver waits first; the sender's buffer reaches it.
  start(1);
  start(0);
  EXPECT_EQ(read_sram(1, DATA_WINDOW + destination, data.size()), data);
}

TEST_F(Transfers, FailedTransfersEndTheTaskWithAnInterrupt) {
  const struct {
    const char* name;
    std::uint32_t base_high, base_low, address_high, address_low;
  } cases[] = {
      {"misaligned DRAM address", 0, 0, 0, 4},
      {"range beyond 2^64", 0, 0, 0xFFFFFFFF, 0xFFFFFFE0},
      {"base plus address beyond 2^64", 0xFFFFFFFF, 0xFFFFFFE0, 0, 0x40},
  };
  for (const auto& c : cases) {
    Code code;
    code.set(1, 0).set(2, last_slice(0)).set(3, c.address_low).set(4, c.address_high).set(5, 1);
    code.set(6, c.base_low).set(7, c.base_high);
    code.add(insn::SetDramBaseAddress{low(6), high(7)})
        .add(insn::ParallelLoadMemory{m(1), a(2), low(3), high(4), id(5)})
        .add(insn::WaitForCompletion{id(5)})
        .add(insn::Exit{});
    load(0, code);
    start(0);
    EXPECT_EQ(wait().code, INTERRUPTED) << c.name;
  }
}

TEST_F(Transfers, ProfileRecordsOfATaskArePoppedFromItsPesQueue) {
  ASSERT_EQ(npu_profile_queue_alloc(npu_, 0, 0, 4), 0);
  const auto profile = [](ProfileTypeIndex typ, std::int64_t uid) {
    return insn::Profile{typ, value<UnsignedImmediateValue20>(uid)};
  };
  // Task 0: four records of the instruction count; task 1: two records of a
  // type the model does not count, under a base id of 100. Each task ends
  // with a commit, which queues behind its records at the subsystem.
  Code code;
  code.set(1, 0).set(2, 64);
  for (std::int64_t uid = 1; uid <= 4; ++uid) code.add(profile(ProfileTypeIndex::InstructionCount, uid));
  code.add(insn::CommitMemory{low(1), high(1), reg<std::uint32_t>(2)}).add(insn::Exit{});
  const std::uint32_t second = code.pc();
  code.set(1, 0).set(2, 64).set(3, 100).add(insn::SetTimestampBaseId{reg(3)});
  code.add(profile(ProfileTypeIndex::TotalDtosLatency, 1)).add(profile(ProfileTypeIndex::TotalDtosLatency, 2));
  code.add(insn::CommitMemory{low(1), high(1), reg<std::uint32_t>(2)}).add(insn::Exit{});
  load(0, code, {Code::origin(), second});

  // Entries pack the value above the 32-bit id on this architecture.
  const auto entry = [](std::uint64_t value, std::uint64_t uid) { return (value << 32) | uid; };
  std::vector<std::uint64_t> entries(4, 0);
  std::uint32_t count = 0;
  start(0, 0);
  ASSERT_EQ(wait().code, 0);
  ASSERT_EQ(npu_profile_queue_pop(npu_, 0, 0, entries.data(), &count), 0);
  // Instructions 5 to 8 of the task (the run loop counts one before it runs it).
  EXPECT_EQ(count, 4U);
  EXPECT_EQ(entries, (std::vector<std::uint64_t>{entry(5, 1), entry(6, 2), entry(7, 3), entry(8, 4)}));
  ASSERT_EQ(npu_profile_queue_pop(npu_, 0, 0, entries.data(), &count), 0);
  EXPECT_EQ(count, 0U);

  // The ring wraps round: the next two records land in slots 0 and 1.
  start(0, 1);
  ASSERT_EQ(wait().code, 0);
  ASSERT_EQ(npu_profile_queue_pop(npu_, 0, 0, entries.data(), &count), 0);
  ASSERT_EQ(count, 2U);
  EXPECT_EQ(std::vector<std::uint64_t>(entries.begin(), entries.begin() + 2),
            (std::vector<std::uint64_t>{entry(0, 101), entry(0, 102)}));
}

TEST(TransferTearDown, DestroyEndsATaskWaitingForAPartnerThatNeverComes) {
  const testing::ChildResult child = testing::run_isolated([] {
    ::Npu* npu = nullptr;
    if (create_npu(nullptr, &npu) != 0) std::abort();
    Code code;
    code.set(1, 0).set(3, 0).set(4, 1).set(6, 0).set(7, 64);
    // The commit tells the host that the task runs; PE 0 never sends.
    code.add(insn::CommitMemory{low(6), high(6), reg<std::uint32_t>(7)})
        .add(insn::ReceiveMemory{m(1), reg<PeId>(3), id(4)})
        .add(insn::WaitForCompletion{id(4)})
        .add(insn::Exit{});
    testing::ProgramBuilder builder;
    builder.pe(1).task(1, Code::origin()).fill_tasks().instructions(code.records());
    const std::vector<std::uint8_t> binary = builder.build();
    if (npu_program_binary(npu, binary.data(), static_cast<std::uint32_t>(binary.size())) != 0) std::abort();
    if (npu_send_operand_scalar(npu, 1, 0, 0, 0) != 0) std::abort();
    CommitRecord record{};
    if (npu_wait_for_commit(npu, &record, 5000) != 0) std::abort();
    testing::Background<int> destroyed([npu] {
      destroy_npu(npu);
      return 0;
    });
    (void)destroyed.get();
  });
  EXPECT_EQ(child.exit_code, 0) << child.output;
}

}  // namespace
}  // namespace npu
