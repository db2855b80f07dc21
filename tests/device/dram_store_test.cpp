// The simulated DRAM: a vector that grows at its end with zeros under a
// write and with stored random bytes under a read, kept in pages; zeros
// written over a range release the pages they cover; threads that use it at
// once each see whole accesses.
#include "device/dram_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/background.hpp"
#include "support/captured_trace.hpp"
#include "support/walks.hpp"
#include "util/trace.hpp"

namespace npu {
namespace {

using testing::count_lines;
using testing::counting;
using testing::run_traced;

constexpr const char* UNINITIALIZED_WARNING = "WARN npu_sim::npu_subsystem: Read to uninitialized memory occurs";
constexpr std::uint64_t PAGE = DramStore::PAGE_SIZE;
constexpr std::uint64_t DRAM_16_GIB = std::uint64_t{16} << 30;

std::vector<std::uint8_t> read_ok(DramStore& store, std::uint64_t address, std::uint64_t size) {
  Result<std::vector<std::uint8_t>> bytes = store.read(address, size);
  if (!bytes) ADD_FAILURE() << bytes.error().message();
  return bytes.value_or(std::vector<std::uint8_t>{});
}

TEST(DramStore, WriteLengthensWithZerosUpToItsEnd) {
  DramStore store;
  ASSERT_TRUE(store.write(100, counting(8)));
  EXPECT_EQ(store.length(), 108u);
  std::vector<std::uint8_t> expected(100, 0);
  const std::vector<std::uint8_t> written = counting(8);
  expected.insert(expected.end(), written.begin(), written.end());
  EXPECT_EQ(read_ok(store, 0, 108), expected);
  EXPECT_EQ(store.length(), 108u);
}

TEST(DramStore, ReadPastTheEndStoresTheRandomBytesItReturns) {
  DramStore store;
  ASSERT_TRUE(store.write(0, counting(10)));
  const std::vector<std::uint8_t> first = read_ok(store, 0, 100);
  EXPECT_EQ(store.length(), 100u);
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin(), first.begin() + 10), counting(10));
  EXPECT_EQ(read_ok(store, 0, 100), first);
  // A later write replaces some of them and keeps the others.
  ASSERT_TRUE(store.write(50, counting(4, 200)));
  std::vector<std::uint8_t> expected = first;
  std::copy_n(counting(4, 200).begin(), 4, expected.begin() + 50);
  EXPECT_EQ(read_ok(store, 0, 100), expected);
}

TEST(DramStore, WarnsOnlyWhenAReadEndsBeyondTheLength) {
  const testing::ChildResult child = run_traced([] {
    DramStore store;
    if (!store.write(0, counting(64))) std::abort();
    NPU_INFO("test", "-- ends at the length");
    (void)store.read(32, 32);
    NPU_INFO("test", "-- empty at the length");
    (void)store.read(64, 0);
    NPU_INFO("test", "-- ends beyond");
    (void)store.read(32, 64);
    NPU_INFO("test", "-- same again");
    (void)store.read(32, 64);
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(count_lines(child.output, UNINITIALIZED_WARNING), 1) << child.output;
  // The markers are events too, so the output keeps their order.
  EXPECT_LT(child.output.find("-- ends beyond"), child.output.find(UNINITIALIZED_WARNING));
  EXPECT_GT(child.output.find("-- same again"), child.output.find(UNINITIALIZED_WARNING));
}

TEST(DramStore, WarnsOutsideTheSpansOfTheReadingThread) {
  const testing::ChildResult child = run_traced(
      [] {
        DramStore store;
        NPU_SPAN(span, trace::Level::Info, "run_pe", {"pe", 0});
        NPU_INFO("test", "inside");
        (void)store.read(0, 32);
      },
      {}, testing::EventForm::Json);
  ASSERT_EQ(child.exit_code, 0) << child.output;
  std::size_t inside_spans = 0;
  int warnings = 0;
  std::istringstream lines(child.output);
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
    if (record.is_discarded()) continue;
    const std::string message = record["fields"]["message"].get<std::string>();
    if (message == "inside") inside_spans = record["spans"].size();
    if (message != "Read to uninitialized memory occurs") continue;
    ++warnings;
    EXPECT_EQ(record["level"], "WARN") << line;
    EXPECT_EQ(record["target"], "npu_sim::npu_subsystem") << line;
    EXPECT_TRUE(record["spans"].empty()) << line;
    EXPECT_FALSE(record.contains("span")) << line;
  }
  EXPECT_EQ(warnings, 1) << child.output;
  EXPECT_EQ(inside_spans, 1u) << child.output;
}

TEST(DramStore, AReadSeesAConcurrentWriteWholeOrNotAtAll) {
  // Across page boundaries, from an address inside a page.
  constexpr std::size_t SIZE = 3 * PAGE + 100;
  DramStore store;
  ASSERT_TRUE(store.write(7, std::vector<std::uint8_t>(SIZE, 0)));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int round = 1; round <= 200; ++round) {
      if (!store.write(7, std::vector<std::uint8_t>(SIZE, static_cast<std::uint8_t>(round)))) std::abort();
    }
    done = true;
  });
  int torn = 0;
  while (!done) {
    const std::vector<std::uint8_t> bytes = read_ok(store, 7, SIZE);
    torn += std::ranges::count(bytes, bytes.front()) != static_cast<std::ptrdiff_t>(SIZE);
  }
  writer.join();
  EXPECT_EQ(torn, 0);
}

TEST(DramStore, ReadersOfTheSameUnwrittenBytesAtOnceAllGetTheSameBytes) {
  constexpr int READERS = 4;
  DramStore store;
  ASSERT_TRUE(store.write(0, counting(100)));
  npu::testing::Gate start;
  std::vector<std::vector<std::uint8_t>> seen(READERS);
  std::vector<std::thread> readers;
  for (int reader = 0; reader < READERS; ++reader) {
    readers.emplace_back([&, reader] {
      start.wait();
      seen[reader] = read_ok(store, 0, 4 * PAGE);
    });
  }
  start.open();
  for (std::thread& reader : readers) reader.join();
  for (const std::vector<std::uint8_t>& bytes : seen) EXPECT_EQ(bytes, read_ok(store, 0, 4 * PAGE));
  EXPECT_EQ(store.length(), 4 * PAGE);
}

TEST(DramStore, FarApartAccessesAllocateOnlyTheirOwnPages) {
  DramStore store;
  ASSERT_TRUE(store.write(DRAM_16_GIB - 32, counting(32)));
  EXPECT_EQ(store.length(), DRAM_16_GIB);
  EXPECT_EQ(store.allocated_pages(), 1u);
  // The gap below the write reads as zeros and stays unallocated.
  EXPECT_EQ(read_ok(store, DRAM_16_GIB / 2, 4096), std::vector<std::uint8_t>(4096, 0));
  EXPECT_EQ(store.allocated_pages(), 1u);
  ASSERT_TRUE(store.write(0, counting(PAGE + 1)));
  EXPECT_EQ(store.allocated_pages(), 3u);
}

TEST(DramStore, ReadNearTheTopOfAnEmptyStoreOwesRandomBytesBelowIt) {
  DramStore store;
  const std::vector<std::uint8_t> top = read_ok(store, DRAM_16_GIB - 32, 32);
  EXPECT_EQ(store.length(), DRAM_16_GIB);
  EXPECT_EQ(store.allocated_pages(), 1u);
  // Every position up to the end was lengthened with random bytes; the ones
  // read later are fixed by that first look, and a write keeps its own.
  const std::vector<std::uint8_t> low = read_ok(store, 0, 64);
  EXPECT_EQ(store.allocated_pages(), 2u);
  EXPECT_EQ(read_ok(store, 0, 64), low);
  EXPECT_EQ(read_ok(store, DRAM_16_GIB - 32, 32), top);
  ASSERT_TRUE(store.write(PAGE * 8 + 3, counting(2)));
  const std::vector<std::uint8_t> around = read_ok(store, PAGE * 8, 8);
  EXPECT_EQ(around[3], 1);
  EXPECT_EQ(around[4], 2);
  EXPECT_EQ(read_ok(store, PAGE * 8, 8), around);
}

TEST(DramStore, RandomBytesOfAPartlyFilledPageAreFixedWhenTheLengthGrows) {
  DramStore store;
  ASSERT_TRUE(store.write(0, counting(16)));
  // The read lengthens the store within the page that holds the write.
  const std::vector<std::uint8_t> tail = read_ok(store, 16, 48);
  ASSERT_TRUE(store.write(64, counting(8)));
  EXPECT_EQ(read_ok(store, 16, 48), tail);
}

TEST(DramStore, AStoreScatteredOverTheWholeDramCostsOnePageEach) {
  // 2 KiB every MiB of a 16 GiB DRAM: each store may cost 4 KiB at most.
  constexpr std::uint64_t STEP = std::uint64_t{1} << 20;
  constexpr std::uint64_t STORES = DRAM_16_GIB / STEP;
  DramStore store;
  for (std::uint64_t address = 0; address < DRAM_16_GIB; address += STEP) {
    ASSERT_TRUE(store.write(address, std::vector<std::uint8_t>(2048, 7)));
  }
  EXPECT_EQ(store.allocated_pages(), STORES);
  EXPECT_LE(store.allocated_pages() * PAGE, STORES * 4096);
}

TEST(DramStore, ZerosReplaceEarlierBytesAndReleaseTheWholePagesTheyCover) {
  DramStore store;
  ASSERT_TRUE(store.write(0, counting(4 * PAGE)));
  ASSERT_EQ(store.allocated_pages(), 4u);
  // From inside page 0 to inside page 3: pages 1 and 2 are covered whole.
  ASSERT_TRUE(store.write_zeros(PAGE - 8, 2 * PAGE + 24));
  EXPECT_EQ(store.allocated_pages(), 2u);
  std::vector<std::uint8_t> expected = counting(4 * PAGE);
  std::fill_n(expected.begin() + PAGE - 8, 2 * PAGE + 24, 0);
  EXPECT_EQ(read_ok(store, 0, 4 * PAGE), expected);
  EXPECT_EQ(store.length(), 4 * PAGE);
  // Within one page and across the boundary of two, neither of them whole.
  ASSERT_TRUE(store.write_zeros(10, 4));
  ASSERT_TRUE(store.write_zeros(3 * PAGE + 100, 4));
  ASSERT_TRUE(store.write(PAGE, counting(8)));
  ASSERT_TRUE(store.write_zeros(PAGE - 2, 6));
  std::fill_n(expected.begin() + 10, 4, 0);
  std::fill_n(expected.begin() + 3 * PAGE + 100, 4, 0);
  std::copy_n(counting(8).begin(), 8, expected.begin() + PAGE);
  std::fill_n(expected.begin() + PAGE - 2, 6, 0);
  EXPECT_EQ(read_ok(store, 0, 4 * PAGE), expected);
}

TEST(DramStore, ZerosBeyondTheLengthCountAsWrittenWithoutAllocating) {
  const testing::ChildResult child = run_traced([] {
    DramStore store;
    if (!store.write(0, counting(64))) std::abort();
    if (!store.write_zeros(PAGE, DRAM_16_GIB - PAGE)) std::abort();
    std::printf("length %llu, pages %zu\n", static_cast<unsigned long long>(store.length()), store.allocated_pages());
    // Every part of the range reads as zeros, without the warning of bytes never written.
    for (const std::uint64_t address : {PAGE, DRAM_16_GIB / 2 + 3, DRAM_16_GIB - 16}) {
      if (read_ok(store, address, 16) != std::vector<std::uint8_t>(16, 0)) std::abort();
    }
    // The gap before the range reads as zeros too, as below any write.
    if (read_ok(store, 64, 64) != std::vector<std::uint8_t>(64, 0)) std::abort();
    std::printf("pages %zu\n", store.allocated_pages());
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_NE(child.output.find(fmt::format("length {}, pages 1\npages 1\n", DRAM_16_GIB)), std::string::npos)
      << child.output;
  EXPECT_EQ(count_lines(child.output, UNINITIALIZED_WARNING), 0) << child.output;
}

TEST(DramStore, ZerosOverRandomBytesKeepTheRandomBytesAroundThem) {
  DramStore store;
  // The read owes random bytes to all of [0, 4 pages) and touches none of
  // the first three pages.
  (void)read_ok(store, 3 * PAGE, PAGE);
  ASSERT_TRUE(store.write_zeros(PAGE + 10, PAGE));
  const std::vector<std::uint8_t> first = read_ok(store, 0, 4 * PAGE);
  EXPECT_EQ(std::vector<std::uint8_t>(first.begin() + PAGE + 10, first.begin() + 2 * PAGE + 10),
            std::vector<std::uint8_t>(PAGE, 0));
  EXPECT_EQ(read_ok(store, 0, 4 * PAGE), first);
  // Random bytes on both sides, not zeros: 2 × 10 zeros by chance alone are
  // too unlikely to matter.
  EXPECT_NE(std::vector<std::uint8_t>(first.begin() + PAGE, first.begin() + PAGE + 10),
            std::vector<std::uint8_t>(10, 0));
  EXPECT_NE(std::vector<std::uint8_t>(first.begin() + 2 * PAGE + 10, first.begin() + 2 * PAGE + 20),
            std::vector<std::uint8_t>(10, 0));
}

TEST(DramStore, RefusesARangeEndingBeyond64Bits) {
  DramStore store;
  constexpr std::uint64_t LAST = std::numeric_limits<std::uint64_t>::max();
  const Result<void> written = store.write(LAST - 3, counting(8));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "DRAM range ends beyond 2^64 (address: 18446744073709551612, size: 8)");
  EXPECT_FALSE(store.read(LAST, 2));
  EXPECT_FALSE(store.write_zeros(LAST, 2));
  EXPECT_EQ(store.length(), 0u);
  EXPECT_EQ(store.allocated_pages(), 0u);
  // A range that ends exactly at 2^64 - 1 fits.
  EXPECT_TRUE(store.write(LAST - 8, counting(8)));
}

TEST(DramStore, AGatheredWriteAndAScatteredReadMoveOneRunPageByPage) {
  DramStore store;
  const std::vector<std::uint8_t> bytes = counting(3 * PAGE);
  // Parts that end inside pages and pages that lie inside parts.
  const std::vector<std::span<const std::uint8_t>> sources = {
      std::span(bytes).first(100), std::span(bytes).subspan(100, 2 * PAGE), std::span(bytes).subspan(100 + 2 * PAGE)};
  ASSERT_TRUE(store.write(PAGE - 40, sources));
  EXPECT_EQ(store.length(), 4 * PAGE - 40);
  EXPECT_EQ(read_ok(store, PAGE - 40, 3 * PAGE), bytes);
  std::vector<std::uint8_t> out(3 * PAGE + 8, 0xEE);
  const std::vector<std::span<std::uint8_t>> targets = {std::span(out).first(7), std::span(out).subspan(7, PAGE),
                                                        std::span(out).subspan(7 + PAGE, 2 * PAGE - 7)};
  ASSERT_TRUE(store.read_into(PAGE - 40, targets));
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), out.begin()));
  EXPECT_EQ(out.back(), 0xEE);
}

TEST(DramStore, AScatteredReadPastTheEndWarnsOnceAndStoresItsBytes) {
  const testing::ChildResult child = run_traced([] {
    DramStore store;
    if (!store.write(0, counting(64))) std::abort();
    std::vector<std::uint8_t> first(100);
    std::vector<std::uint8_t> second(100);
    const std::vector<std::span<std::uint8_t>> targets = {std::span(first), std::span(second)};
    if (!store.read_into(0, targets)) std::abort();
    if (!std::equal(first.begin(), first.begin() + 64, counting(64).begin())) std::abort();
    if (store.read(0, 200).value() != [&] {
          std::vector<std::uint8_t> both = first;
          both.insert(both.end(), second.begin(), second.end());
          return both;
        }()) {
      std::abort();
    }
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(count_lines(child.output, UNINITIALIZED_WARNING), 1) << child.output;
}

TEST(DramStore, HoldsARangeOnceItLiesBelowTheLengthAndOwesNoRandomBytes) {
  DramStore store;
  EXPECT_TRUE(store.holds(0, 0));
  EXPECT_FALSE(store.holds(0, 1));
  ASSERT_TRUE(store.write(0, counting(100)));
  EXPECT_TRUE(store.holds(0, 100));
  EXPECT_TRUE(store.holds(40, 60));
  EXPECT_FALSE(store.holds(40, 61));
  // A read near the top owes random bytes below it, in pages not made yet.
  ASSERT_TRUE(store.read(10 * PAGE, 8));
  EXPECT_FALSE(store.holds(2 * PAGE, 8));
  ASSERT_TRUE(store.read(2 * PAGE, 8));
  EXPECT_TRUE(store.holds(2 * PAGE, 8));
  EXPECT_FALSE(store.holds(std::numeric_limits<std::uint64_t>::max(), 2));
}

}  // namespace
}  // namespace npu
