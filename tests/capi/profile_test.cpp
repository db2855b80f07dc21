// Profile queues through the C functions on a real device. The records a
// PE's Profile instructions would make are posted straight to the device's
// NPU subsystem, as the PE's environment posts them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capi/c_layer.hpp"
#include "config/config.hpp"
#include "device/profile_queue.hpp"
#include "npu/npu.h"
#include "support/captured_trace.hpp"
#include "support/resident_memory.hpp"
#include "support/subprocess.hpp"

namespace npu {
namespace {

using testing::count_lines;
using testing::run_traced;

// Drives the profile queue functions of the C interface and checks their return codes, ring
// contents, DRAM use and log text. Most tests share a fixture that owns one device: they allocate
// a ring for a queue and a side, post records into the device's subsystem, then pop entries and
// compare them with packed ones. A plain DRAM allocation serves as a probe, because the address it
// returns shows which ranges are held. The tests on resident memory and on log events run in a
// child process, which reports through its exit code and its output.
constexpr std::uint32_t HOST = 1;
// These values also index the failure counters of the threaded test, so they have to stay 0 and 1.
constexpr std::uint32_t DEVICE = 0;

class ProfileQueues : public ::testing::Test {
 protected:
  // The expectation is not fatal, so after a failed creation the test body would still run with a
  // null `npu_`.
  ProfileQueues() { EXPECT_EQ(create_npu(nullptr, &npu_), 0); }
  ~ProfileQueues() override { destroy_npu(npu_); }

  // A record of PE `pe`'s Profile instruction.
  void record(std::uint16_t pe, std::uint32_t id, std::uint64_t value) const {
    // A failed assertion here leaves this helper but not the calling test. The tests pop right
    // after recording without waiting, so they rely on a posted record being in the ring by the
    // time a pop reads it.
    ASSERT_TRUE(npu_->device->subsystem().try_post(StoreProfile{PeId::try_from(pe).value(), id, value}));
  }

  // The entries of one pop into a buffer of `capacity` entries.
  std::vector<std::uint64_t> pop(std::uint16_t queue, std::uint32_t side, std::uint32_t capacity) const {
    // The C function is not told how long the buffer is, so `capacity` must be at least the number
    // of entries in the queue's ring. The filler 0xDEAD makes an entry that was counted but not
    // written stand out.
    std::vector<std::uint64_t> entries(capacity, 0xDEAD);
    std::uint32_t count = 0xDEAD;
    EXPECT_EQ(npu_profile_queue_pop(npu_, queue, side, entries.data(), &count), 0);
    EXPECT_LE(count, capacity);
    // The check on `count` does not stop the helper. With a failed pop `count` would still be
    // 0xDEAD, and the minimum keeps the result at `capacity` entries.
    entries.resize(std::min(count, capacity));
    return entries;
  }

  std::uint64_t base(std::uint16_t queue, std::uint32_t side) const {
    // The start value is not a base the tests expect, so a call that returns 0 without writing the
    // address is noticed.
    std::uint64_t address = 0xDEAD;
    EXPECT_EQ(npu_get_profile_queue_base(npu_, queue, side, &address), 0);
    return address;
  }

  // The start of a new DRAM range of one alignment unit, as any other user of DRAM gets it.
  std::uint64_t dram_alloc() const {
    // The range is never given back, so each call moves the next probe on. On a fresh device the
    // first call returns 0 and the second returns `alignment_`.
    std::uint64_t address = 0xDEAD;
    EXPECT_EQ(npu_dram_alloc(npu_, 64, &address), 0);
    return address;
  }

  const std::uint16_t num_pe_ = static_cast<std::uint16_t>(global_config().num_pe);
  // Unit of the addresses the tests expect: small ranges taken one after another start at 0,
  // `alignment_`, 2 * `alignment_` and so on.
  const std::uint64_t alignment_ = global_config().dram_alignment();
  ::Npu* npu_ = nullptr;
};

// The entries of records (id, value) in the order given.
std::vector<std::uint64_t> packed(const std::vector<std::pair<std::uint32_t, std::uint64_t>>& records) {
  // The order is kept, so a comparison with a pop checks the sequence as well as the contents.
  std::vector<std::uint64_t> entries;
  for (const auto& [id, value] : records) entries.push_back(pack_profile_entry(id, value));
  return entries;
}

TEST_F(ProfileQueues, RefusedAllocationsAllocateNoDram) {
  const struct {
    std::uint16_t queue;
    std::uint32_t num_entries;
  } cases[] = {
      {0, 0}, {0, MAX_PROFILE_QUEUE_CAPACITY + 1}, {0, UINT32_MAX}, {num_pe_, 4}, {UINT16_MAX, 4},
  };
  // Queue 0 is valid, so its three cases fail on the entry count alone: zero, one above the
  // maximum, and the largest 32-bit number. The last two cases have a good count but a queue id
  // past the last PE.
  for (const auto& c : cases) {
    for (const std::uint32_t side : {HOST, DEVICE}) {
      EXPECT_EQ(npu_profile_queue_alloc(npu_, c.queue, side, c.num_entries), 35) << c.queue << " " << c.num_entries;
    }
  }
  // Address 0 is still free after ten refused calls, so none of them kept a range.
  EXPECT_EQ(dram_alloc(), 0u);
  for (const std::uint32_t side : {HOST, DEVICE}) EXPECT_EQ(base(0, side), 0u);
}

TEST_F(ProfileQueues, OneEntryRingZeroFillsOneIoAlignmentOfBytes) {
  const std::uint64_t io_alignment = global_config().io_alignment;
  ASSERT_LT(io_alignment, alignment_) << "the bytes after the ring's rounded size show what was zero-filled";
  // The 0xFF bytes cover the ranges of both rings, so that bytes set to zero can be told from
  // bytes left alone.
  const std::vector<std::uint8_t> ones(2 * alignment_, 0xFF);
  ASSERT_EQ(npu_write_to_dram(npu_, 0, ones.data(), static_cast<std::uint32_t>(ones.size())), 0);
  ASSERT_EQ(npu_profile_queue_alloc(npu_, 1, HOST, 1), 0);
  ASSERT_EQ(npu_profile_queue_alloc(npu_, 1, DEVICE, 1), 0);
  // The allocator rounds each ring further, to its own alignment.
  const std::uint64_t bases[] = {base(1, HOST), base(1, DEVICE)};
  EXPECT_EQ(bases[0], 0u);
  // One entry takes 8 bytes, yet the second ring starts a whole alignment unit after the first.
  EXPECT_EQ(bases[1], alignment_);
  for (const std::uint64_t at : bases) {
    std::vector<std::uint8_t> bytes(2 * io_alignment);
    ASSERT_EQ(npu_read_from_dram(npu_, at, static_cast<std::uint32_t>(bytes.size()), bytes.data()), 0);
    // The ring's 8 bytes are rounded up to one I/O alignment, and that much must be zero. The next
    // I/O alignment of bytes must still hold 0xFF.
    std::vector<std::uint8_t> expected(io_alignment, 0);
    expected.resize(2 * io_alignment, 0xFF);
    EXPECT_EQ(bytes, expected) << at;
  }
  // Base 0 and capacity 1, with the remaining two fields at their start value of zero. On the host
  // side the queue state and the writer state must both show this.
  const ProfileQueueState one{0, 1, 0, 0};
  EXPECT_EQ(npu_->device->host_profile_queues().at(1), one);
  EXPECT_EQ(npu_->device->host_profile_writers().at(1), one);
  EXPECT_EQ(npu_->device->device_profile_queues().at(1), (ProfileQueueState{alignment_, 1, 0, 0}));
  // The two rings together hold exactly two alignment units.
  EXPECT_EQ(dram_alloc(), 2 * alignment_);
}

TEST_F(ProfileQueues, QueueNeverAllocatedHasBaseZeroAndPopsNothing) {
  for (const std::uint32_t side : {HOST, DEVICE}) {
    EXPECT_EQ(base(0, side), 0u);
    EXPECT_EQ(pop(0, side, 256), std::vector<std::uint64_t>{});
  }
}

TEST_F(ProfileQueues, QueueIdWithoutAPeIsUnknownToEveryFunction) {
  for (const std::uint16_t queue : {num_pe_, std::uint16_t{UINT16_MAX}}) {
    for (const std::uint32_t side : {HOST, DEVICE}) {
      SCOPED_TRACE(fmt::format("queue {} side {}", queue, side));
      // The calls are made directly because the fixture's helpers expect success. Each function
      // has its own failure code, and a refused call must leave its output variables as they were.
      std::uint64_t address = 0xDEAD;
      EXPECT_EQ(npu_get_profile_queue_base(npu_, queue, side, &address), 42);
      EXPECT_EQ(address, 0xDEADu);
      std::uint64_t entries[4] = {};
      std::uint32_t count = 0xDEAD;
      EXPECT_EQ(npu_profile_queue_pop(npu_, queue, side, entries, &count), 37);
      EXPECT_EQ(count, 0xDEADu);
      EXPECT_EQ(npu_profile_queue_alloc(npu_, queue, side, 4), 35);
      EXPECT_EQ(npu_profile_queue_dealloc(npu_, queue, side), 36);
    }
  }
}

TEST_F(ProfileQueues, HostSideQueuePopsNoEntries) {
  ASSERT_EQ(npu_profile_queue_alloc(npu_, 0, HOST, 4), 0);
  // Records of the PE go to its device-side ring only.
  record(0, 1, 1);
  EXPECT_EQ(pop(0, HOST, 4), std::vector<std::uint64_t>{});
  EXPECT_EQ(pop(0, HOST, 4), std::vector<std::uint64_t>{});
}

TEST_F(ProfileQueues, DeviceSideQueueHandsOutEachEntryOnceInOrder) {
  ASSERT_EQ(npu_profile_queue_alloc(npu_, 1, DEVICE, 4), 0);
  // Four records fill the ring exactly, which puts the writer back at slot 0 where the reader
  // stands. The pop must still see a full ring and not an empty one.
  for (std::uint32_t id = 1; id <= 4; ++id) record(1, id, 100 + id);
  EXPECT_EQ(pop(1, DEVICE, 4), packed({{1, 101}, {2, 102}, {3, 103}, {4, 104}}));
  EXPECT_EQ(pop(1, DEVICE, 4), std::vector<std::uint64_t>{});
  // These records reuse slots 0 and 1, and the next pop starts there without returning the entries
  // handed out before.
  record(1, 5, 105);
  record(1, 6, 106);
  EXPECT_EQ(pop(1, DEVICE, 4), packed({{5, 105}, {6, 106}}));
  // The other PE's ring is its own.
  EXPECT_EQ(pop(0, DEVICE, 256), std::vector<std::uint64_t>{});
}

TEST_F(ProfileQueues, WrapAroundReadsTheTailOfTheRingThenItsHead) {
  ASSERT_EQ(npu_profile_queue_alloc(npu_, 0, DEVICE, 4), 0);
  for (std::uint32_t id = 1; id <= 3; ++id) record(0, id, id);
  // Moves the reader to slot 3 so that the next two records straddle the end of the ring: record 4
  // goes to slot 3 and record 5 to slot 0.
  ASSERT_EQ(pop(0, DEVICE, 4).size(), 3u);
  // Reader at 3; the writer ends at 1 with one wrap more.
  record(0, 4, 4);
  record(0, 5, 5);
  EXPECT_EQ(pop(0, DEVICE, 4), packed({{4, 4}, {5, 5}}));
}

TEST_F(ProfileQueues, LappedReaderGetsTheLastLapOldestFirst) {
  ASSERT_EQ(npu_profile_queue_alloc(npu_, 0, DEVICE, 4), 0);
  // Records 5 and 6 overwrite slots 0 and 1, which held 1 and 2. The oldest one left is 3 in slot
  // 2, so the entries come from slots 2, 3, 0 and 1.
  for (std::uint32_t id = 1; id <= 6; ++id) record(0, id, id);
  EXPECT_EQ(pop(0, DEVICE, 4), packed({{3, 3}, {4, 4}, {5, 5}, {6, 6}}));
}

TEST_F(ProfileQueues, RecordBeyond48BitsIsLostSilently) {
  ASSERT_EQ(npu_profile_queue_alloc(npu_, 0, DEVICE, 4), 0);
  // 2^48 needs 49 bits and is dropped without taking a slot. The next value, 2^48 - 1, is the
  // largest that fits.
  record(0, 1, std::uint64_t{1} << 48);
  record(0, 2, (std::uint64_t{1} << 48) - 1);
  EXPECT_EQ(pop(0, DEVICE, 4), packed({{2, (std::uint64_t{1} << 48) - 1}}));
}

TEST_F(ProfileQueues, ReleaseOfAQueueWithoutARingReleasesNothing) {
  // Somebody else's range at address 0, where a never-allocated queue's base points.
  ASSERT_EQ(dram_alloc(), 0u);
  for (const std::uint32_t side : {HOST, DEVICE}) EXPECT_EQ(npu_profile_queue_dealloc(npu_, 0, side), 36);
  // The probe gets the second unit, so the failed releases did not free the range at address 0.
  EXPECT_EQ(dram_alloc(), alignment_);
  // A second release of a ring finds it released already.
  for (const std::uint32_t side : {HOST, DEVICE}) {
    ASSERT_EQ(npu_profile_queue_alloc(npu_, 1, side, 4), 0);
    // The address is read and not assumed, because the probe at the end of each round keeps its
    // range and the second side's ring lies further on.
    const std::uint64_t ring = base(1, side);
    EXPECT_EQ(npu_profile_queue_dealloc(npu_, 1, side), 0);
    EXPECT_EQ(npu_profile_queue_dealloc(npu_, 1, side), 36);
    // The state keeps its base; the range is free for the next user.
    EXPECT_EQ(base(1, side), ring);
    EXPECT_EQ(dram_alloc(), ring);
  }
}

TEST_F(ProfileQueues, ReallocationReplacesTheRingAndKeepsTheEarlierOneAllocated) {
  ASSERT_EQ(npu_profile_queue_alloc(npu_, 0, DEVICE, 4), 0);
  record(0, 1, 1);
  ASSERT_EQ(npu_profile_queue_alloc(npu_, 0, DEVICE, 8), 0);
  // The new ring does not reuse address 0, since the first one still holds it.
  EXPECT_EQ(base(0, DEVICE), alignment_);
  record(0, 2, 2);
  // Record 1 went to the first ring and is not carried over.
  EXPECT_EQ(pop(0, DEVICE, 8), packed({{2, 2}}));
  EXPECT_EQ(npu_profile_queue_dealloc(npu_, 0, DEVICE), 0);
  // The release frees the newer ring alone: the probes get `alignment_` and then 2 * `alignment_`,
  // never address 0.
  EXPECT_EQ(dram_alloc(), alignment_);
  EXPECT_EQ(dram_alloc(), 2 * alignment_);
}

TEST_F(ProfileQueues, FailureAfterTheDramAllocationGivesTheRangeBack) {
  // With the actor system stopped, zero-filling the ring fails.
  ASSERT_TRUE(npu_->device->subsystem().post(StopSystem{}));
  for (const std::uint32_t side : {HOST, DEVICE}) {
    EXPECT_EQ(npu_profile_queue_alloc(npu_, 0, side, 4), 35);
    EXPECT_EQ(base(0, side), 0u);
  }
  // A failed allocation must leave the queue's state untouched, or a later pop or release would
  // work on a range that was given back.
  EXPECT_EQ(npu_->device->host_profile_writers().at(0), INITIAL_PROFILE_QUEUE_STATE);
  EXPECT_EQ(npu_->device->device_profile_queues().at(0), INITIAL_PROFILE_QUEUE_STATE);
  EXPECT_EQ(dram_alloc(), 0u);
  for (const std::uint32_t side : {HOST, DEVICE}) EXPECT_EQ(npu_profile_queue_dealloc(npu_, 0, side), 36);
}

TEST_F(ProfileQueues, CallsFromSeveralThreadsKeepEachQueueApart) {
  ASSERT_GE(num_pe_, 2u);
  std::vector<std::thread> threads;
  // One counter for each thread, sized before the threads start so that the references stay valid.
  // Slot 2 * queue + side gives 0 to 3, for example 3 for queue 1 on the host side, and no two
  // threads write the same one.
  std::vector<int> failures(4, 0);
  for (std::uint16_t queue = 0; queue < 2; ++queue) {
    for (const std::uint32_t side : {HOST, DEVICE}) {
      threads.emplace_back([this, queue, side, &failures] {
        int& failed = failures[2 * queue + side];
        for (int round = 0; round < 20; ++round) {
          std::uint64_t entries[4];
          std::uint32_t count = 0;
          std::uint64_t address = 0;
          // Failures are counted and checked after the join. The base address is not compared,
          // because the threads compete for DRAM and a ring may lie elsewhere in each round.
          failed += npu_profile_queue_alloc(npu_, queue, side, 4) != 0;
          failed += npu_get_profile_queue_base(npu_, queue, side, &address) != 0;
          // No records are posted here, so a count other than zero would mean a mix-up between
          // queues.
          failed += npu_profile_queue_pop(npu_, queue, side, entries, &count) != 0 || count != 0;
          failed += npu_profile_queue_dealloc(npu_, queue, side) != 0;
        }
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  // Every ring was given back.
  EXPECT_EQ(dram_alloc(), 0u);
}

TEST(ProfileQueuesZeroing, ARingOfAGibibyteReplacesEarlierBytesWithoutMemoryForItsZeros) {
  const testing::ChildResult child = run_traced([] {
    ::Npu* npu = nullptr;
    if (create_npu(nullptr, &npu) != 0) std::abort();
    // 2^27 entries of 8 bytes make 2^30 bytes, one gibibyte.
    constexpr std::uint32_t ENTRIES = std::uint32_t{1} << 27;
    constexpr std::uint64_t RING = std::uint64_t{ENTRIES} * 8;
    // Earlier bytes at both ends of where the ring will lie.
    std::vector<std::uint8_t> bytes(64, 0xA5);
    for (const std::uint64_t at : {std::uint64_t{0}, RING - 64}) {
      if (npu_write_to_dram(npu, at, bytes.data(), 64) != 0) std::abort();
    }
    // Taken after the device and the earlier writes exist, so that the growth measured is that of
    // the allocation.
    const testing::PeakResident resident;
    if (npu_profile_queue_alloc(npu, 0, HOST, ENTRIES) != 0) std::abort();
    std::printf("resident growth below 32 MiB: %d\n",
                !testing::PEAK_RESIDENT_IS_THE_PROGRAMS || resident.growth() < (std::uint64_t{32} << 20));
    // Starts at 1 so that the zero must have come from the call. The ring has to begin at 0, or
    // the earlier bytes would not lie at its two ends.
    std::uint64_t base = 1;
    if (npu_get_profile_queue_base(npu, 0, HOST, &base) != 0 || base != 0) std::abort();
    // The ring counts as written: its bytes are zeros, without the warning of bytes never written.
    NPU_INFO("test", "-- reading the ring");
    // Both ends held 0xA5 before, while the middle was never written by the host, so it is the
    // place where the warning would show if the ring did not count as written.
    for (const std::uint64_t at : {std::uint64_t{0}, RING / 2, RING - 64}) {
      if (npu_read_from_dram(npu, at, 64, bytes.data()) != 0) std::abort();
      if (bytes != std::vector<std::uint8_t>(64, 0)) std::abort();
    }
    destroy_npu(npu);
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find("resident growth below 32 MiB: 1\n"), std::string::npos) << child.output;
  const std::size_t reading = child.output.find("-- reading the ring");
  // Without the marker the search below would start at the end of the output and pass without
  // looking at anything.
  ASSERT_NE(reading, std::string::npos) << child.output;
  EXPECT_EQ(child.output.find("Read to uninitialized memory occurs", reading), std::string::npos) << child.output;
}

TEST(ProfileQueuesLog, EachFailureLogsOneErrorEventWithItsText) {
  const std::string unknown = std::to_string(global_config().num_pe);
  // One text for each stretch between two neighbouring `call` markers, in the order of the calls
  // below. The 16 markers enclose 15 stretches, so a new case needs both a marker and an entry
  // here. The first is empty because successful calls log no error.
  const std::vector<std::string> expected = {
      "",
      "empty allocation is not allowed\n",
      "a profile queue holds at most 2147483647 entries, not 2147483648\n",
      "no element exists for " + unknown + "\n",
      "the device-side profile queue 0 is not allocated\n",
      "the host-side profile queue 1 is not allocated\n",
      "no element exists for " + unknown + "\n",
      "no element exists for " + unknown + "\n",
      "the data pointer is null for 32 bytes\n",
      "the count pointer is null\n",
      "the out pointer is null\n",
      "the device pointer is null\n",
      "the device pointer is null\n",
      "the device pointer is null\n",
      "the device pointer is null\n",
  };
  const testing::ChildResult child = run_traced([] {
    ::Npu* npu = nullptr;
    if (create_npu(nullptr, &npu) != 0) std::abort();
    // Worked out again because the lambda captures nothing. It must match `unknown` in the
    // expected texts.
    const auto unknown_id = static_cast<std::uint16_t>(global_config().num_pe);
    std::uint64_t entries[4] = {};
    std::uint32_t count = 0;
    std::uint64_t address = 0;
    const auto call = [] { NPU_INFO("test", "call"); };
    call();
    if (npu_profile_queue_alloc(npu, 0, HOST, 4) != 0) std::abort();
    if (npu_profile_queue_pop(npu, 0, HOST, entries, &count) != 0) std::abort();
    if (npu_get_profile_queue_base(npu, 0, HOST, &address) != 0) std::abort();
    if (npu_profile_queue_dealloc(npu, 0, HOST) != 0) std::abort();
    if (npu_profile_queue_alloc(npu, 0, DEVICE, 4) != 0) std::abort();
    call();
    (void)npu_profile_queue_alloc(npu, 1, DEVICE, 0);
    call();
    (void)npu_profile_queue_alloc(npu, 1, DEVICE, MAX_PROFILE_QUEUE_CAPACITY + 1);
    call();
    (void)npu_profile_queue_alloc(npu, unknown_id, HOST, 4);
    call();
    // The successful release shares a stretch with the failing one after it, which alone logs an
    // error.
    if (npu_profile_queue_dealloc(npu, 0, DEVICE) != 0) std::abort();
    (void)npu_profile_queue_dealloc(npu, 0, DEVICE);
    call();
    (void)npu_profile_queue_dealloc(npu, 1, HOST);
    call();
    (void)npu_get_profile_queue_base(npu, unknown_id, DEVICE, &address);
    call();
    (void)npu_profile_queue_pop(npu, unknown_id, DEVICE, entries, &count);
    call();
    // The ring must exist for the null pointer cases. Its 4 entries of 8 bytes give the 32 bytes
    // in the expected text, although nothing was recorded.
    if (npu_profile_queue_alloc(npu, 1, HOST, 4) != 0) std::abort();
    (void)npu_profile_queue_pop(npu, 1, HOST, nullptr, &count);
    call();
    (void)npu_profile_queue_pop(npu, 1, HOST, entries, nullptr);
    call();
    (void)npu_get_profile_queue_base(npu, 1, HOST, nullptr);
    call();
    // The four calls without a device exit with 2 to 5, so the child's exit code tells which one
    // returned the wrong code.
    if (npu_profile_queue_alloc(nullptr, 0, HOST, 4) != 35) std::exit(2);
    call();
    if (npu_profile_queue_dealloc(nullptr, 0, HOST) != 36) std::exit(3);
    call();
    if (npu_get_profile_queue_base(nullptr, 0, HOST, &address) != 42) std::exit(4);
    call();
    // A pop without a device returns 38, not the 37 it returns for an unknown queue.
    if (npu_profile_queue_pop(nullptr, 0, HOST, entries, &count) != 38) std::exit(5);
    call();
    destroy_npu(npu);
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  testing::expect_capi_errors(child.output, expected);
}

}  // namespace
}  // namespace npu
