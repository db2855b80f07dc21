// The PE's environment against a device's DRAM: when a transfer takes its
// bytes, that a commit finds its bytes in DRAM, that a profile entry is
// there before the PE's next access, and that the tensor DMA reaches the
// device's DRAM.
#include "device/pe_environment.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "device/npu_subsystem.hpp"
#include "device/profile_queue.hpp"
#include "support/walks.hpp"

namespace npu {
namespace {

DramAddress dram(std::uint64_t address) { return DramAddress::try_from(address).value(); }
DramSize dram_size(std::uint64_t size) { return DramSize::try_from(size).value(); }
CompletionId completion(std::uint8_t id) { return CompletionId::from_raw(id).value(); }

using testing::counting;
using testing::walk;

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

// The tensor DMA itself is tested in tests/tensor/: here, that its DRAM is
// the device's, and that a store's commit follows its writes.
TEST_F(PeEnvironment, TensorTransfersMoveTheDevicesDramAndAStoreCommitsBehindItsWrites) {
  PeCfeEnvironment environment = this->environment();
  const std::uint64_t bytes = std::lcm(bulk_, mac_) * 8;
  const auto pieces = static_cast<Limit>(bytes / bulk_);
  const auto elements = static_cast<Limit>(bytes / mac_);
  ASSERT_TRUE(dram_store().write(4096, counting(bytes, 3)));
  const LoadTensor load =
      LoadTensor::create(walk<std::uint64_t>(4096, {pieces}, {static_cast<std::int32_t>(bulk_)}),
                         walk<std::uint32_t>(0, {elements}, {static_cast<std::int32_t>(mac_)}), 1, 0, 0, 0);
  ASSERT_TRUE(environment.load_tensor_memory(load));
  EXPECT_EQ(sram_bytes(0, bytes), counting(bytes, 3));
  ASSERT_TRUE(sram_.write(window_, counting(bytes, 9)));
  const std::uint64_t target = 64 * 1024;
  const StoreTensor store = StoreTensor::create(
      walk<std::uint32_t>(static_cast<std::uint32_t>(window_), {elements}, {static_cast<std::int32_t>(mac_)}),
      walk<std::uint64_t>(target, {pieces}, {static_cast<std::int32_t>(bulk_)}), 1, 0, 0, 0);
  ASSERT_TRUE(environment.store_tensor_memory(store));
  const HostMessage commit = host_->receive().value();
  EXPECT_EQ(commit, HostMessage(host_message::Commit{target, bytes}));
  EXPECT_EQ(dram_bytes(target, bytes), counting(bytes, 9));
}

}  // namespace
}  // namespace npu
