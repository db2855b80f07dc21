// The PE's environment against a device's DRAM: when a transfer takes its
// bytes, that a commit finds its bytes in DRAM, that a profile entry is
// there before the PE's next access, and the tensor DMA's runs and rows,
// checked against the piece-by-piece order of the hardware.
#include "device/pe_environment.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "device/npu_subsystem.hpp"
#include "device/profile_queue.hpp"
#include "isa/sfr/address_generation.hpp"
#include "support/captured_trace.hpp"
#include "util/trace.hpp"

namespace npu {
namespace {

using testing::count_lines;
using testing::run_traced;

constexpr const char* UNINITIALIZED_WARNING = "WARN npu_sim::npu_subsystem: Read to uninitialized memory occurs";

DramAddress dram(std::uint64_t address) { return DramAddress::try_from(address).value(); }
DramSize dram_size(std::uint64_t size) { return DramSize::try_from(size).value(); }
CompletionId completion(std::uint8_t id) { return CompletionId::from_raw(id).value(); }

Bytes counting(std::size_t size, std::uint8_t first = 1) {
  Bytes bytes(size);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

// One dimension after the other, the rest padded as the hardware pads them.
template <class Base>
Sequencer<Base> walk(Base base, std::initializer_list<Limit> limits, std::initializer_list<std::int32_t> strides) {
  Sequencer<Base> sequence;
  std::copy(limits.begin(), limits.end(), sequence.limits.begin());
  sequence.indexer.base = base;
  std::copy(strides.begin(), strides.end(), sequence.indexer.strides.begin());
  return sequence;
}

// The addresses of a walk, as the hardware visits them.
template <class Base>
std::vector<std::uint64_t> addresses_of(const Sequencer<Base>& sequence) {
  auto generator = make_address_generator(std::span<const Limit>(sequence.limits), sequence.indexer.strides,
                                          static_cast<std::int64_t>(sequence.indexer.base));
  std::vector<std::uint64_t> addresses;
  while (const std::optional<std::int64_t> address = generator.next()) {
    addresses.push_back(static_cast<std::uint64_t>(*address));
  }
  return addresses;
}

// A device's actors and, on the test's thread, the state of one PE whose
// environment reaches that device's DRAM.
class PeEnvironment : public ::testing::Test {
 protected:
  PeEnvironment() {
    auto [sender, receiver] = unbounded_channel<HostMessage>();
    host_.emplace(std::move(receiver));
    actors_.emplace(start_actor_system(system_, std::move(sender), global_config().num_pe).value());
  }

  PeCfeEnvironment environment() { return environment(sram_); }
  PeCfeEnvironment environment(PeDataMemory& sram) {
    return PeCfeEnvironment(actors_->subsystem, instructions_, registers_, sram, pending_, operands_);
  }
  DramStore& dram_store() { return actors_->dram->store(); }
  Bytes dram_bytes(std::uint64_t address, std::uint64_t size) { return dram_store().read(address, size).value(); }
  Bytes sram_bytes(std::uint64_t address, std::uint64_t size) { return sram_.read(address, size).value(); }

  const Config& config_ = global_config();
  const std::uint64_t bulk_ = config_.size_dram_bulk;
  const std::uint64_t mac_ = config_.mac_width;
  const std::uint64_t window_ = config_.size_sram_slice_address_space;
  // Bytes of DRAM that land in slice 0 from its first word on.
  const std::uint64_t region_ = 4 * std::lcm(bulk_, std::uint64_t{config_.sram_access_width});
  const std::uint32_t region_last_word_ = static_cast<std::uint32_t>(region_ / config_.sram_access_width - 1);
  std::optional<Receiver<HostMessage>> host_;
  ActorSystem system_;
  std::optional<ActorAddresses> actors_;
  InstructionMemory instructions_;
  RegisterSet registers_ = RegisterSet::zeroed();
  PeDataMemory sram_;
  PendingTransfers pending_;
  std::vector<std::uint8_t> operands_;
};

TEST_F(PeEnvironment, ParallelLoadTakesItsBytesWhenIssuedNotWhenWaitedFor) {
  PeCfeEnvironment environment = this->environment();
  ASSERT_TRUE(dram_store().write(0, counting(region_, 1)));
  ASSERT_TRUE(environment.parallel_load_memory(dram(0), dram_size(region_), 0, region_last_word_, completion(1)));
  // A later store of the same PE to the same bytes, done before the load is waited for.
  ASSERT_TRUE(environment.parallel_store_memory(dram(0), dram_size(region_), counting(region_, 100), completion(2)));
  ASSERT_TRUE(environment.wait_for_completion(completion(1)));
  EXPECT_EQ(sram_bytes(0, region_), counting(region_, 1));
  EXPECT_EQ(dram_bytes(0, region_), counting(region_, 100));
}

TEST_F(PeEnvironment, StoreIsInDramByTheTimeItsCommitReachesTheHost) {
  PeCfeEnvironment environment = this->environment();
  const std::uint64_t address = 64 * bulk_;
  for (std::uint8_t round = 1; round <= 20; ++round) {
    ASSERT_TRUE(environment.parallel_store_memory(dram(address), dram_size(region_), counting(region_, round),
                                                  completion(round)));
    const HostMessage commit = host_->receive().value();
    EXPECT_EQ(commit, HostMessage(host_message::Commit{address, region_}));
    EXPECT_EQ(dram_bytes(address, region_), counting(region_, round));
    ASSERT_TRUE(environment.wait_for_completion(completion(round)));
  }
}

TEST_F(PeEnvironment, ProfileEntryIsInDramBeforeThePesNextAccess) {
  PeCfeEnvironment environment = this->environment();
  const PeId pe = PeId::try_from(std::uint16_t{0}).value();
  const std::uint64_t ring = 128 * bulk_;
  ASSERT_TRUE(actors_->subsystem.post(InitProfileQueue{pe, dram(ring), 4}));
  for (std::uint32_t id = 1; id <= 20; ++id) {
    ASSERT_TRUE(environment.store_profile(pe, id, id * 1000));
    // The entry goes to slot (id - 1) % 4; the load takes the whole ring.
    ASSERT_TRUE(environment.parallel_load_memory(dram(ring), dram_size(region_), 0, region_last_word_, completion(1)));
    ASSERT_TRUE(environment.wait_for_completion(completion(1)));
    const std::uint64_t entry = pack_profile_entry(id, id * 1000);
    Bytes expected(PROFILE_ENTRY_SIZE);
    for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(entry >> (8 * i));
    EXPECT_EQ(sram_bytes((id - 1) % 4 * PROFILE_ENTRY_SIZE, PROFILE_ENTRY_SIZE), expected) << id;
  }
}

// A tensor transfer of `networks` networks, each walk's first stride the element step.
struct TensorCase {
  const char* name;
  Sequencer<std::uint64_t> dram;
  Sequencer<std::uint32_t> sram;
  std::uint32_t networks;
  std::uint64_t network_dram_offset;
  std::uint64_t network_sram_offset;
};

// Cases for the configured geometry: one run; adjacent networks that meet
// in one run; networks whose pieces overlap, so that their order decides
// the result; rows with gaps, descending rows, rows read twice; SRAM rows
// that run past the backed part of a slice.
std::vector<TensorCase> tensor_cases() {
  const Config& config = global_config();
  const std::uint64_t bulk = config.size_dram_bulk;
  const std::uint64_t mac = config.mac_width;
  const auto pieces = [bulk](std::uint64_t bytes) { return static_cast<Limit>(bytes / bulk); };
  const auto elements = [mac](std::uint64_t bytes) { return static_cast<Limit>(bytes / mac); };
  const auto step = [](std::uint64_t bytes) { return static_cast<std::int32_t>(bytes); };
  const std::uint64_t row = std::lcm(bulk, mac) * 2;
  const std::uint64_t window = config.size_sram_slice_address_space;
  const std::uint32_t near_end = static_cast<std::uint32_t>(config.size_actual_sram_slice - row / 2);
  return {
      {"one run", walk<std::uint64_t>(4096, {pieces(4 * row)}, {step(bulk)}),
       walk<std::uint32_t>(0, {elements(4 * row)}, {step(mac)}), 1, 0, 0},
      {"adjacent networks", walk<std::uint64_t>(4096, {pieces(row)}, {step(bulk)}),
       walk<std::uint32_t>(0, {elements(row)}, {step(mac)}), 4, row, window},
      {"overlapping networks", walk<std::uint64_t>(4096, {pieces(row)}, {step(bulk)}),
       walk<std::uint32_t>(0, {elements(row)}, {step(mac)}), 4, bulk, window},
      {"rows with gaps", walk<std::uint64_t>(4096, {pieces(row), 3}, {step(bulk), step(3 * row)}),
       walk<std::uint32_t>(64, {elements(row), 3}, {step(mac), step(2 * row)}), 2, 9 * row, window},
      {"descending rows", walk<std::uint64_t>(4096 + 4 * row, {pieces(row), 4}, {step(bulk), step(-row)}),
       walk<std::uint32_t>(0, {elements(row), 4}, {step(mac), step(row)}), 1, 0, 0},
      {"rows read twice", walk<std::uint64_t>(4096, {pieces(row), 2, 2}, {step(bulk), step(row), 0}),
       walk<std::uint32_t>(0, {elements(4 * row)}, {step(mac)}), 2, 2 * row, window},
      {"past the backed part", walk<std::uint64_t>(4096, {pieces(row)}, {step(bulk)}),
       walk<std::uint32_t>(near_end, {elements(row)}, {step(mac)}), 2, row, window},
  };
}

TEST_F(PeEnvironment, TensorLoadFillsSramAsPieceAfterPieceWould) {
  for (const TensorCase& c : tensor_cases()) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(dram_store().write(0, counting(64 * 1024, 3)));
    const std::vector<std::uint64_t> sources = addresses_of(c.dram);
    const std::vector<std::uint64_t> targets = addresses_of(c.sram);
    PeDataMemory expected;
    for (std::uint64_t network = 0; network < c.networks; ++network) {
      Bytes bytes;
      for (const std::uint64_t source : sources) {
        const Bytes piece = dram_bytes(source + network * c.network_dram_offset, bulk_);
        bytes.insert(bytes.end(), piece.begin(), piece.end());
      }
      for (std::size_t k = 0; k < targets.size(); ++k) {
        const std::span<const std::uint8_t> element = std::span<const std::uint8_t>(bytes).subspan(k * mac_, mac_);
        ASSERT_TRUE(expected.write(targets[k] + network * c.network_sram_offset, element));
      }
    }
    PeDataMemory sram;
    const LoadTensor record =
        LoadTensor::create(c.dram, c.sram, c.networks, static_cast<std::uint32_t>(c.network_sram_offset),
                           static_cast<std::uint32_t>(c.network_dram_offset), 0);
    ASSERT_TRUE(environment(sram).load_tensor_memory(record));
    EXPECT_TRUE(std::ranges::equal(sram.store(), expected.store()));
  }
}

TEST_F(PeEnvironment, TensorStoreLeavesDramAsPieceAfterPieceWould) {
  for (const TensorCase& c : tensor_cases()) {
    SCOPED_TRACE(c.name);
    PeDataMemory sram;
    const Bytes pattern = counting(mac_, 7);
    for (std::uint64_t slice = 0; slice < 4; ++slice) {
      for (std::uint64_t at = 0; at < 64 * mac_; at += mac_) {
        Bytes element = pattern;
        element[0] = static_cast<std::uint8_t>(slice);
        element[1] = static_cast<std::uint8_t>(at / mac_);
        ASSERT_TRUE(sram.write(slice * window_ + at, element));
      }
    }
    const std::uint64_t near_end = config_.size_actual_sram_slice - 2 * mac_;
    ASSERT_TRUE(sram.write(near_end, counting(4 * mac_, 50)));
    ASSERT_TRUE(dram_store().write(0, counting(64 * 1024, 5)));
    // The hardware's order: for every DRAM address, every network's piece.
    DramStore expected;
    ASSERT_TRUE(expected.write(0, counting(64 * 1024, 5)));
    const std::vector<std::uint64_t> sources = addresses_of(c.sram);
    const std::vector<std::uint64_t> targets = addresses_of(c.dram);
    std::vector<Bytes> chunks(c.networks);
    for (std::uint64_t network = 0; network < c.networks; ++network) {
      for (const std::uint64_t source : sources) {
        const Bytes element = sram.read(source + network * c.network_sram_offset, mac_).value();
        chunks[network].insert(chunks[network].end(), element.begin(), element.end());
      }
    }
    for (std::size_t j = 0; j < targets.size(); ++j) {
      for (std::uint64_t network = 0; network < c.networks; ++network) {
        const std::span<const std::uint8_t> piece =
            std::span<const std::uint8_t>(chunks[network]).subspan(j * bulk_, bulk_);
        ASSERT_TRUE(expected.write(targets[j] + network * c.network_dram_offset, piece));
      }
    }
    const StoreTensor record =
        StoreTensor::create(c.sram, c.dram, c.networks, static_cast<std::uint32_t>(c.network_sram_offset),
                            static_cast<std::uint32_t>(c.network_dram_offset), 0);
    ASSERT_TRUE(environment(sram).store_tensor_memory(record));
    EXPECT_EQ(dram_bytes(0, 64 * 1024), expected.read(0, 64 * 1024).value());
    EXPECT_TRUE(host_->receive());
  }
}

TEST(PeEnvironmentTrace, TensorLoadWarnsOncePerPieceBeyondWhatDramHolds) {
  const testing::ChildResult child = run_traced([] {
    const Config& config = global_config();
    const std::uint64_t bulk = config.size_dram_bulk;
    const std::uint64_t mac = config.mac_width;
    ActorSystem system;
    auto [sender, receiver] = unbounded_channel<HostMessage>();
    const ActorAddresses actors = start_actor_system(system, std::move(sender), config.num_pe).value();
    // DRAM holds 3 pieces; the load reads 8 from the first on.
    if (!actors.dram->store().write(0, Bytes(3 * bulk, 1))) std::abort();
    const std::uint64_t bytes = std::lcm(8 * bulk, mac);
    InstructionMemory instructions;
    RegisterSet registers = RegisterSet::zeroed();
    PeDataMemory sram;
    PendingTransfers pending;
    std::vector<std::uint8_t> operands;
    PeCfeEnvironment environment(actors.subsystem, instructions, registers, sram, pending, operands);
    const LoadTensor record = LoadTensor::create(
        walk<std::uint64_t>(0, {static_cast<Limit>(bytes / bulk)}, {static_cast<std::int32_t>(bulk)}),
        walk<std::uint32_t>(0, {static_cast<Limit>(bytes / mac)}, {static_cast<std::int32_t>(mac)}), 1, 0, 0, 0);
    NPU_INFO("test", "-- load of {} pieces and {} elements", bytes / bulk, bytes / mac);
    if (!environment.load_tensor_memory(record)) std::abort();
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  const std::size_t marker = child.output.find("-- load of ");
  ASSERT_NE(marker, std::string::npos) << child.output;
  unsigned long long pieces = 0;
  unsigned long long elements = 0;
  ASSERT_EQ(std::sscanf(child.output.c_str() + marker, "-- load of %llu pieces and %llu elements", &pieces, &elements),
            2);
  EXPECT_EQ(count_lines(child.output, UNINITIALIZED_WARNING), static_cast<int>(pieces - 3)) << child.output;
  // With the trace on, every element is its own SRAM write and record.
  int records = 0;
  for (std::size_t at = child.output.find("TRACE npu_sim::data_memory: [data memory] "); at != std::string::npos;
       at = child.output.find("TRACE npu_sim::data_memory: [data memory] ", at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, static_cast<int>(elements)) << child.output;
}

}  // namespace
}  // namespace npu
