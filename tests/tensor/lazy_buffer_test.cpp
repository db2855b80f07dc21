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

namespace {

using npu::LazyBuffer;

constexpr std::size_t MIB = 1024 * 1024;

// The resident memory of this process in bytes, from /proc/self/statm.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total_pages = 0;
  std::size_t resident_pages = 0;
  statm >> total_pages >> resident_pages;
  return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(LazyBuffer, BacksOnlyTheBytesThatAreTouched) {
  const std::size_t before = resident_bytes();
  LazyBuffer buffer(128 * MIB);
  ASSERT_EQ(buffer.size(), 128 * MIB);
  for (std::size_t at = 0; at < buffer.size(); at += 16 * MIB) EXPECT_EQ(buffer.bytes()[at], 0);
  buffer.bytes()[buffer.size() - 1] = 7;
  EXPECT_EQ(buffer.bytes()[buffer.size() - 1], 7);
  EXPECT_LT(resident_bytes() - std::min(before, resident_bytes()), 8 * MIB);
}

TEST(LazyBuffer, MovingHandsTheSamePagesOver) {
  LazyBuffer first(4096);
  first.bytes()[10] = 3;
  const std::uint8_t* pages = first.bytes().data();
  LazyBuffer second(std::move(first));
  EXPECT_EQ(first.size(), 0u);
  EXPECT_TRUE(first.bytes().empty());
  EXPECT_EQ(second.bytes().data(), pages);
  EXPECT_EQ(second.bytes()[10], 3);
  LazyBuffer third(8192);
  third = std::move(second);
  EXPECT_EQ(third.size(), 4096u);
  EXPECT_EQ(third.bytes()[10], 3);
  EXPECT_TRUE(LazyBuffer().bytes().empty());
  EXPECT_TRUE(LazyBuffer(0).bytes().empty());
}

TEST(PeDataMemoryOnVeltrina4pe, EveryPeOfTheLargestConfigurationCostsLittleResidentMemory) {
  const npu::Config& config = npu::global_config();
  ASSERT_EQ(config.num_slices, 256u);
  ASSERT_EQ(config.size_actual_sram(), 128 * MIB);
  const std::size_t before = resident_bytes();
  std::vector<npu::PeDataMemory> memories(config.num_pe);
  for (npu::PeDataMemory& memory : memories) ASSERT_TRUE(memory.write(0, std::vector<std::uint8_t>(64, 1)));
  const std::size_t during = resident_bytes();
  EXPECT_LT(during - std::min(before, during), 32 * MIB);
  memories.clear();
}

}  // namespace
