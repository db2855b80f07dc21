// The lazily backed buffer behind the instruction memory: zero until written,
// lengthened without losing bytes, and backed only where it was touched.

#include "tensor/lazy_buffer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "tensor/pe_data_memory.hpp"

namespace npu {
namespace {

constexpr std::size_t MIB = 1024 * 1024;

// Takes the second field of statm, which counts resident pages, and scales it by the page size. If
// the file can't be read, both counts stay 0 and so does the result.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total_pages = 0;
  std::size_t resident_pages = 0;
  statm >> total_pages >> resident_pages;
  return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// An empty span also passes, so the size has to be checked separately.
bool all_zero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t byte) { return byte == 0; });
}

TEST(LazyBuffer, GrowingKeepsTheBytesAndAddsZeros) {
  LazyBuffer buffer(10);
  ASSERT_EQ(buffer.size(), 10u);
  EXPECT_TRUE(all_zero(buffer.bytes()));
  buffer.bytes()[0] = 1;
  buffer.bytes()[9] = 2;
  // Within the reserved page, then far beyond it, so that the pages move.
  for (const std::size_t size : {std::size_t{100}, std::size_t{5000}, 3 * MIB + 7}) {
    buffer.grow_to(size);
    ASSERT_EQ(buffer.size(), size);
    EXPECT_EQ(buffer.bytes()[0], 1);
    EXPECT_EQ(buffer.bytes()[9], 2);
    EXPECT_TRUE(all_zero(buffer.bytes().subspan(10)));
  }
  // A request below the current size leaves the buffer as it is; grow_to never shrinks here.
  buffer.grow_to(4);
  EXPECT_EQ(buffer.size(), 3 * MIB + 7);

  LazyBuffer empty;
  EXPECT_TRUE(empty.bytes().empty());
  empty.grow_to(3);
  EXPECT_EQ(empty.size(), 3u);
  EXPECT_TRUE(all_zero(empty.bytes()));
}

TEST(LazyBuffer, MovingHandsTheSamePagesOver) {
  LazyBuffer first(4096);
  first.bytes()[10] = 3;
  // Taken before the move, so that the comparison below proves the pages were handed over and not
  // copied.
  const std::uint8_t* pages = first.bytes().data();
  LazyBuffer second(std::move(first));
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.bytes().data(), pages);
  LazyBuffer third(8192);
  // The target already owns 8192 bytes; afterwards it has the source's 4096, not the larger of the
  // two.
  third = std::move(second);
  EXPECT_EQ(third.size(), 4096u);
  EXPECT_EQ(third.bytes()[10], 3);
  // A moved-from buffer starts again from nothing.
  first.grow_to(8);
  EXPECT_TRUE(all_zero(first.bytes()));
}

TEST(LazyBuffer, BacksOnlyTheBytesThatAreTouched) {
  const std::size_t before = resident_bytes();
  // Sizes of 1 GiB and then 3 GiB dwarf the 16 MiB bound, so backing or copying the whole range
  // while growing would fail the test.
  LazyBuffer buffer(1024 * MIB);
  buffer.bytes()[0] = 1;
  buffer.grow_to(3072 * MIB);
  buffer.bytes()[buffer.size() - 1] = 2;
  EXPECT_EQ(buffer.bytes()[0], 1);
  EXPECT_EQ(buffer.bytes()[1024 * MIB], 0);
  const std::size_t during = resident_bytes();
  // Taking the smaller value keeps the unsigned subtraction from wrapping if the resident size
  // fell in between; the growth then counts as 0.
  EXPECT_LT(during - std::min(before, during), 16 * MIB);
}

}  // namespace
TEST(PeDataMemoryOnVeltrina4pe, EveryPeOfTheLargestConfigurationCostsLittleResidentMemory) {
  const Config& config = global_config();
  ASSERT_EQ(config.num_slices, 256u);
  ASSERT_EQ(config.size_actual_sram(), 128 * MIB);
  const std::size_t before = resident_bytes();
  std::vector<PeDataMemory> memories(config.num_pe);
  // Each memory gets 64 nonzero bytes, so its store is really touched. All of them stay alive in
  // the vector until the second measurement, which therefore covers every PE at once.
  for (PeDataMemory& memory : memories) ASSERT_TRUE(memory.write(0, std::vector<std::uint8_t>(64, 1)));
  const std::size_t during = resident_bytes();
  EXPECT_LT(during - std::min(before, during), 32 * MIB);
  memories.clear();
}

}  // namespace npu
