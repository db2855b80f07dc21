/*
 * Checks a first-fit allocator by calling alloc and free and comparing its public state.
 * `allocations` maps the start of each live range to its end, and `peak` holds the highest end
 * reached. Each test starts from a fresh 1024-byte space with 64-byte alignment, so sizes round up
 * to multiples of 64.
 */
#include "device/basic_allocator.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

#include "util/fatal.hpp"

namespace {

using npu::BasicAllocator;
using npu::DramAddress;

BasicAllocator allocator_1024() {
  return BasicAllocator{.capacity = 1024, .peak = 0, .alignment = 64, .allocations = {}};
}

// On failure it records the error and returns all ones, which is no multiple of 64 and so matches
// no expected address.
std::uint64_t alloc_ok(BasicAllocator& allocator, std::uint64_t size) {
  auto address = allocator.alloc(size);
  EXPECT_TRUE(address.has_value()) << "alloc(" << size << ")";
  return address ? address->into_raw() : ~std::uint64_t{0};
}

// Dereferences without a check, so `raw` must be a value that try_from accepts.
DramAddress address(std::uint64_t raw) { return *DramAddress::try_from(raw); }

TEST(FirstFitAllocator, ReusesLowestGapThatFits) {
  BasicAllocator allocator = allocator_1024();
  EXPECT_EQ(alloc_ok(allocator, 1), 0u);
  // 100 rounds up to 128, so the range runs from 64 to 192.
  EXPECT_EQ(alloc_ok(allocator, 100), 64u);
  EXPECT_EQ((allocator.allocations), (std::map<std::uint64_t, std::uint64_t>{{0, 64}, {64, 192}}));
  EXPECT_EQ(allocator.free(address(0)).value(), 64u);
  EXPECT_EQ(alloc_ok(allocator, 64), 0u);
  // The gap at 0..64 is taken again; 65 bytes round up to 128.
  EXPECT_EQ(alloc_ok(allocator, 65), 192u);
  EXPECT_EQ((allocator.allocations), (std::map<std::uint64_t, std::uint64_t>{{0, 64}, {64, 192}, {192, 320}}));
}

TEST(FirstFitAllocator, SkipsAGapThatIsTooSmall) {
  BasicAllocator allocator = allocator_1024();
  // Sets the ranges directly, leaving a 64-byte gap at 64..128. A request for 128 skips it and
  // goes to 256; one for 64 then fills it.
  allocator.allocations = {{0, 64}, {128, 256}};
  EXPECT_EQ(alloc_ok(allocator, 128), 256u);
  EXPECT_EQ(alloc_ok(allocator, 64), 64u);
}

TEST(FirstFitAllocator, RangeMayEndExactlyAtCapacityButNotBeyond) {
  BasicAllocator allocator = allocator_1024();
  EXPECT_EQ(alloc_ok(allocator, 960), 0u);

  // The error reports the end the range would have reached, 960 + 128 = 1088, not the size asked
  // for.
  auto refused = allocator.alloc(128);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Out of memory (requested: 1088, capacity: 1024)");
  const npu::OutOfMemory* error = refused.error().find<npu::OutOfMemory>();
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(*error, (npu::OutOfMemory{1088, 1024}));
  EXPECT_EQ(npu::debug_string(*error), "OutOfMemory { requested: 1088, capacity: 1024 }");
  EXPECT_EQ(allocator.allocations.size(), 1u);

  EXPECT_EQ(alloc_ok(allocator, 64), 960u);
  EXPECT_EQ(allocator.allocations.rbegin()->second, 1024u);
  // Even one byte needs a whole 64-byte unit, and the space is now full.
  EXPECT_FALSE(allocator.alloc(1).has_value());
}

TEST(FirstFitAllocator, FreeReturnsTheAlignedLength) {
  BasicAllocator allocator = allocator_1024();
  EXPECT_EQ(alloc_ok(allocator, 1), 0u);
  EXPECT_EQ(allocator.free(address(0)).value(), 64u);
  EXPECT_TRUE(allocator.allocations.empty());
}

TEST(FirstFitAllocator, FreeOfAnAddressThatStartsNoRangeChangesNothing) {
  BasicAllocator allocator = allocator_1024();
  alloc_ok(allocator, 128);
  alloc_ok(allocator, 64);
  // Leaves 0..128 live, so 64 lies inside a range and 128 has just been freed.
  ASSERT_EQ(allocator.free(address(128)).value(), 64u);
  const auto before = allocator.allocations;
  struct Case {
    const char* name;
    std::uint64_t address;
  } cases[] = {{"inside a range", 64}, {"never handed out", 512}, {"already freed", 128}};
  for (const Case& c : cases) {
    auto result = allocator.free(address(c.address));
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message(), fmt::format("invalid memory address: {}", c.address)) << c.name;
    EXPECT_EQ(allocator.allocations, before) << c.name;
  }
}

TEST(FirstFitAllocator, ZeroSizeIsOutsideTheContract) {
  BasicAllocator allocator = allocator_1024();
  // The call throws before it records anything, so the map stays empty.
  EXPECT_THROW((void)allocator.alloc(0), npu::FatalError);
  EXPECT_TRUE(allocator.allocations.empty());
}

TEST(FirstFitAllocator, PeakIsTheHighestEndEverHandedOut) {
  BasicAllocator allocator = allocator_1024();
  alloc_ok(allocator, 64);
  alloc_ok(allocator, 256);
  // The ranges end at 64 and 64 + 256 = 320. Neither the free nor the refused request below moves
  // the peak.
  EXPECT_EQ(allocator.peak, 320u);
  ASSERT_TRUE(allocator.free(address(64)).has_value());
  EXPECT_EQ(allocator.peak, 320u);
  EXPECT_EQ(alloc_ok(allocator, 64), 64u);
  EXPECT_EQ(allocator.peak, 320u);
  ASSERT_FALSE(allocator.alloc(2048).has_value());
  EXPECT_EQ(allocator.peak, 320u);
  // Behind the last live range (64..128), past the former peak.
  EXPECT_EQ(alloc_ok(allocator, 512), 128u);
  // 128 + 512 = 640 exceeds 320, so the peak rises.
  EXPECT_EQ(allocator.peak, 640u);
}

}  // namespace
