/*
 * Checks the view that cuts a PE's backed SRAM bytes into one range per slice, with its parallel
 * writes, region reads and the errors they stop on. Two layouts meet here: word addresses count
 * whole windows of address space, while the store holds just the backed part of each window,
 * packed one after the other. The fixture's tests mostly write through the view and look at the
 * store directly, or fill the ranges and read them back. The rest cover the dump's text and range,
 * the moment the log configuration is loaded, and a geometry with larger windows.
 */
#include "tensor/data_memory_for_tu.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "config/log_config.hpp"
#include "support/fatal_message.hpp"
#include "support/walks.hpp"
#include "tensor/data_memory_dump.hpp"
#include "tensor/pe_data_memory.hpp"

namespace {

using npu::DataMemoryForTu;
using npu::SliceByteRange;
using Bytes = std::vector<std::uint8_t>;

// The default geometry: 64 slices with windows of 1 MiB, 256 KiB of each
// backed, words of 8 bytes.
constexpr std::uint64_t WINDOW = 1048576;
// Slice s therefore starts at byte s * BACKED of the store but at byte address s * WINDOW.
constexpr std::uint64_t BACKED = 262144;
constexpr std::uint64_t SLICES = 64;
constexpr std::uint64_t WORD = 8;

// The SRAM word address of an in-slice byte offset.
constexpr std::uint32_t word_at(std::uint64_t slice, std::uint64_t offset) {
  // Slice 2 at offset 16 gives (2 * 1048576 + 16) / 8 = 262146. The division rounds down, so an
  // offset that is no multiple of 8 would name the word that contains it.
  return static_cast<std::uint32_t>((slice * WINDOW + offset) / WORD);
}

using npu::testing::counting;
using npu::testing::fatal_message;

// The subspan is not bounds-checked, so offset + size must stay within the range.
Bytes bytes_of(std::span<const std::uint8_t> range, std::uint64_t offset, std::uint64_t size) {
  const auto part = range.subspan(offset, size);
  return Bytes(part.begin(), part.end());
}

class DataMemoryForTuTest : public ::testing::Test {
 protected:
  // Goes to the store rather than through the view, so that a wrong slice boundary in the view
  // cannot cancel itself out.
  Bytes slice_bytes(std::uint64_t slice, std::uint64_t offset, std::uint64_t size) const {
    return bytes_of(memory_.store().subspan(slice * BACKED, BACKED), offset, size);
  }

  // Must be declared before view_, which is built from its store and refers to those bytes instead
  // of copying them.
  npu::PeDataMemory memory_;
  DataMemoryForTu view_{memory_.store()};
};

TEST_F(DataMemoryForTuTest, HasOneRangePerSliceOverTheBackedBytes) {
  const auto ranges = view_.as_slices();
  ASSERT_EQ(ranges.size(), SLICES);
  for (std::size_t s = 0; s < SLICES; ++s) {
    EXPECT_EQ(ranges[s].data(), memory_.store().data() + s * BACKED);
    EXPECT_EQ(ranges[s].size(), BACKED);
  }
  // PeDataMemory::read takes a byte address in windows, so offset 7 of slice 3 is found at 3 *
  // WINDOW + 7, not at 3 * BACKED + 7.
  ranges[3][7] = 0x5A;
  EXPECT_EQ(memory_.read(3 * WINDOW + 7, 1), Bytes{0x5A});
}

// The piece length is the store size divided by 64, rounded down. For 258 bytes that is 4 with 2
// left over, hence 65 ranges; an empty store still gives one empty range.
TEST(DataMemoryForTu, CutsAnyStoreIntoPiecesOfItsLengthOverTheSliceCount) {
  struct Case {
    std::size_t store_size;
    std::size_t ranges;
    std::size_t first_size;
    std::size_t last_size;
  };
  const Case cases[] = {
      {SLICES * 1024, SLICES, 1024, 1024},
      {0, 1, 0, 0},
      // The remainder, at most one piece, becomes one more range.
      {SLICES * 4 + 2, SLICES + 1, 4, 2},
  };
  for (const Case& c : cases) {
    Bytes store(c.store_size);
    const DataMemoryForTu view(store);
    const auto ranges = view.as_slices();
    ASSERT_EQ(ranges.size(), c.ranges) << c.store_size;
    EXPECT_EQ(ranges.front().size(), c.first_size);
    EXPECT_EQ(ranges.back().size(), c.last_size);
  }
  Bytes store(SLICES * 1024);
  const DataMemoryForTu view(store);
  // Range 2 starts at 2 * 1024, so its element 1000 is byte 3048 of the store.
  EXPECT_EQ(&view.as_slices()[2][1000], &store[3048]);
  // With 63 bytes the piece length would round down to 0, and that is fatal, whereas a remainder
  // after non-empty pieces is not.
  Bytes short_store(SLICES - 1);
  EXPECT_EQ(fatal_message([&] { DataMemoryForTu{short_store}; }), "assertion failed: store.len() % num_slices == 0");
}

TEST_F(DataMemoryForTuTest, SlicesByElementViewTheSameBytesWritableOrReadOnly) {
  const auto writable = view_.slices_by_element<std::int8_t>();
  ASSERT_EQ(writable.size(), SLICES);
  EXPECT_EQ(writable[5].size(), BACKED);
  // The element type changes how a byte is read, not what is stored: -2 written as int8_t is 0xFE
  // as uint8_t.
  writable[5][0] = -2;
  const auto read_only = std::as_const(view_).slices_by_element<std::uint8_t>();
  EXPECT_EQ(read_only[5][0], 0xFE);
  EXPECT_EQ(slice_bytes(5, 0, 1), Bytes{0xFE});
}

// Twelve bytes over three slices make 4 each, all at offset 8. The neighbouring slices and the
// bytes just before the offset must stay zero.
TEST_F(DataMemoryForTuTest, PwriteDealsEqualPartsToConsecutiveSlicesAtOneOffset) {
  view_.pwrite(1, 8, 3, counting(12));
  EXPECT_EQ(slice_bytes(1, 8, 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(slice_bytes(2, 8, 4), (Bytes{5, 6, 7, 8}));
  EXPECT_EQ(slice_bytes(3, 8, 4), (Bytes{9, 10, 11, 12}));
  EXPECT_EQ(slice_bytes(0, 8, 4), Bytes(4, 0));
  EXPECT_EQ(slice_bytes(4, 8, 4), Bytes(4, 0));
  EXPECT_EQ(slice_bytes(1, 4, 4), Bytes(4, 0));
}

TEST_F(DataMemoryForTuTest, PwriteOfNothingChecksNothing) {
  view_.pwrite(0, 0, 0, Bytes{});
  // Slice, offset and count are all unusable for a real write, yet empty data must return before
  // any of them is looked at.
  view_.pwrite(SLICES + 5, BACKED * 2, 7, Bytes{});
  EXPECT_EQ(slice_bytes(0, 0, 8), Bytes(8, 0));
}

TEST_F(DataMemoryForTuTest, PwriteBreakingARuleIsFatalAndKeepsTheSlicesBeforeIt) {
  struct Case {
    std::uint64_t first_slice;
    std::uint64_t offset;
    std::uint64_t count;
    std::size_t bytes;
    std::string message;
    std::uint64_t slices_written;
  };
  // The data size and count are checked before anything is written, but slices are checked one at
  // a time: from slice 62, two parts land before index 64 fails. In the fourth case a 4-byte part
  // would end at 262142 + 4 = 262146. In the last, adding even one byte to the largest offset
  // overflows.
  const Case cases[] = {
      {1, 8, 3, 13, "assertion failed: data.len() % count == 0", 0},
      {1, 8, 0, 4, "attempt to divide by zero", 0},
      {62, 0, 3, 12, "index out of bounds: the len is 64 but the index is 64", 2},
      {0, BACKED - 2, 2, 8, "range end index 262146 out of range for slice of length 262144", 0},
      {0, std::numeric_limits<std::uint64_t>::max(), 1, 1, "attempt to add with overflow", 0},
  };
  for (const Case& c : cases) {
    // The check counts non-zero bytes over the whole store, so each case needs a memory that is
    // still all zero.
    npu::PeDataMemory memory;
    DataMemoryForTu view(memory.store());
    const Bytes data = counting(c.bytes);
    EXPECT_EQ(fatal_message([&] { view.pwrite(c.first_slice, c.offset, c.count, data); }), c.message);
    const auto store = memory.store();
    // The data counts up from 1 and is far too short to wrap to 0, so the number of non-zero bytes
    // equals the number written.
    const std::size_t touched = std::count_if(store.begin(), store.end(), [](std::uint8_t b) { return b != 0; });
    // A part is bytes / count long: the third case writes 2 * (12 / 3) = 8 bytes. The max avoids
    // dividing by zero in the case whose count is 0.
    EXPECT_EQ(touched, c.slices_written * (c.bytes / std::max<std::uint64_t>(c.count, 1))) << c.message;
  }
}

TEST_F(DataMemoryForTuTest, PwriteAtAnAddressStartsAtItsSliceAndOffset) {
  // The address carries both the slice, 2, and the byte offset, 16; the count of 2 then splits the
  // 16 bytes into 8 for each slice.
  view_.pwrite_at_address(counting(16), word_at(2, 16), 2);
  EXPECT_EQ(slice_bytes(2, 16, 8), counting(8));
  EXPECT_EQ(slice_bytes(3, 16, 8), counting(8, 9));
}

TEST_F(DataMemoryForTuTest, PwriteOverARegionCoversItsSlicesAtTheBeginOffset) {
  // The end's offset only has to lie at or after the begin's.
  view_.pwrite_over_region(counting(24), word_at(1, 8), word_at(3, 64));
  // The end's slice is included, so 24 bytes over slices 1 to 3 make 8 each, and the end offset 64
  // does not change that length.
  EXPECT_EQ(slice_bytes(1, 8, 8), counting(8));
  EXPECT_EQ(slice_bytes(2, 8, 8), counting(8, 9));
  EXPECT_EQ(slice_bytes(3, 8, 8), counting(8, 17));
  // The region is checked even when there is nothing to write.
  EXPECT_EQ(fatal_message([&] { view_.pwrite_over_region(Bytes{}, word_at(2, 0), word_at(1, 0)); }),
            "assertion failed: begin_index <= end_index");
  EXPECT_EQ(fatal_message([&] { view_.pwrite_over_region(Bytes{}, word_at(1, 16), word_at(2, 8)); }),
            "assertion failed: begin_offset <= end_offset");
}

TEST_F(DataMemoryForTuTest, SlicesHoldingCountsWhatAPwriteWritesBeforeItFails) {
  // Starting at slice 1 leaves 63 slices, whatever the count asks for. A part of 8 bytes at BACKED
  // - 8 ends exactly at the end of the range and still fits.
  const struct {
    std::uint64_t first, offset, count, length, held;
  } cases[] = {
      {0, 0, SLICES, BACKED, SLICES}, {1, 0, 4096, BACKED, SLICES - 1},  // far past the last slice
      {0, 8, SLICES, BACKED, 0},                                         // a part longer than what follows the offset
      {SLICES, 0, 1, 1, 0},           {2, BACKED - 8, 3, 8, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(view_.slices_holding(c.first, c.offset, c.count, c.length), c.held)
        << c.first << " " << c.offset << " " << c.count << " " << c.length;
  }
  // Past the slices that hold a part, the check fails as the pwrite does there.
  const Bytes parts(SLICES * BACKED, 1);
  // With a full part for each of 64 slices, a write from slice 1 runs out at index 64, the very
  // index given to check_part; both must report it alike.
  EXPECT_EQ(fatal_message([&] { view_.check_part(SLICES, 0, BACKED); }),
            fatal_message([&] { view_.pwrite(1, 0, SLICES, parts); }));
  // Here the slice exists but the part ends 8 bytes past it, so the two must agree on the range
  // error as well.
  EXPECT_EQ(fatal_message([&] { view_.check_part(0, 8, BACKED); }),
            fatal_message([&] { view_.pwrite(0, 8, 1, std::span(parts).first(BACKED)); }));
  EXPECT_EQ(fatal_message([&] { view_.check_part(SLICES - 1, 0, BACKED); }), "<no fatal error>");
}

TEST_F(DataMemoryForTuTest, PwriteToAllSlicesGivesEverySliceItsShare) {
  Bytes data(SLICES * 2);
  // The values run from 1 to 128 without wrapping, so each slice's pair, 2s + 1 and 2s + 2, is
  // unique and a swapped share would be noticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i + 1);
  view_.pwrite_all_slices(40, data);
  for (std::uint64_t s = 0; s < SLICES; ++s) {
    EXPECT_EQ(slice_bytes(s, 40, 2), (Bytes{data[2 * s], data[2 * s + 1]})) << s;
  }
  EXPECT_EQ(fatal_message([&] { view_.pwrite_all_slices(0, counting(SLICES + 1)); }),
            "assertion failed: data.len() % count == 0");
}

TEST_F(DataMemoryForTuTest, PreadGathersTheRegionSliceBySlice) {
  // Marks the first and last byte of each 16-byte part: the last word starts at 32 and so ends
  // with byte 39. Slice 0 is marked too, although the region leaves it out.
  for (std::uint64_t s = 0; s < 4; ++s) view_.as_slices()[s][24] = static_cast<std::uint8_t>(s + 1);
  for (std::uint64_t s = 0; s < 4; ++s) view_.as_slices()[s][39] = static_cast<std::uint8_t>(s + 11);
  // The end names the region's last word: 16 bytes per slice.
  const Bytes region = view_.pread(word_at(1, 24), word_at(3, 32));
  Bytes expected;
  for (std::uint8_t s = 1; s < 4; ++s) {
    Bytes part(16, 0);
    part[0] = static_cast<std::uint8_t>(s + 1);
    part[15] = static_cast<std::uint8_t>(s + 11);
    expected.insert(expected.end(), part.begin(), part.end());
  }
  EXPECT_EQ(region, expected);
  // With begin equal to end the region is one word, not empty.
  EXPECT_EQ(view_.pread(word_at(2, 24), word_at(2, 24)), (Bytes{3, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(DataMemoryForTuTest, PreadOfARegionThatIsNotThereIsFatal) {
  struct Case {
    std::uint32_t begin;
    std::uint32_t end;
    std::string message;
  };
  // The end is inclusive, so an end word at BACKED needs bytes up to 262144 + 8 = 262152. The
  // address 0xFFFFFFFF is the last word of a window, which makes the part a whole window of
  // 1048576 bytes, and that already fails on the range of slice 0.
  const Case cases[] = {
      {word_at(2, 0), word_at(1, 0), "assertion failed: begin_index <= end_index"},
      {word_at(1, 16), word_at(1, 8), "assertion failed: begin_offset <= end_offset"},
      {word_at(62, 0), word_at(64, 0), "index out of bounds: the len is 64 but the index is 64"},
      // Offsets past the backed part of a window have no range to read from.
      {word_at(0, BACKED - 8), word_at(0, BACKED), "range end index 262152 out of range for slice of length 262144"},
      // The largest region of word addresses is refused before anything is sized by it.
      {0, 0xFFFFFFFF, "range end index 1048576 out of range for slice of length 262144"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fatal_message([&] { (void)view_.pread(c.begin, c.end); }), c.message) << c.begin << " " << c.end;
  }
}

TEST_F(DataMemoryForTuTest, PerSliceWorkOnDisjointSlicesRunsConcurrentlyWithoutLocks) {
  constexpr std::size_t THREADS = 8;
  constexpr std::size_t ROUNDS = 50;
  std::vector<std::thread> workers;
  for (std::size_t t = 0; t < THREADS; ++t) {
    workers.emplace_back([this, t] {
      // Thread t takes slices t, t + 8, t + 16 and so on, so no two threads ever touch the same
      // slice.
      for (std::size_t s = t; s < SLICES; s += THREADS) {
        const std::span<std::uint8_t> own = view_.as_slices()[s];
        for (std::size_t round = 0; round < ROUNDS; ++round) {
          const Bytes part(64, static_cast<std::uint8_t>(s + round));
          view_.pwrite(s, round * 64, 1, part);
          // Fills the slice from its end downwards while pwrite fills it from the start; 50 rounds
          // use 3200 bytes at the front and 50 at the back, so the two never meet.
          own[BACKED - 1 - round] = static_cast<std::uint8_t>(s);
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  for (std::uint64_t s = 0; s < SLICES; ++s) {
    for (std::size_t round = 0; round < ROUNDS; ++round) {
      ASSERT_EQ(slice_bytes(s, round * 64, 64), Bytes(64, static_cast<std::uint8_t>(s + round))) << s;
    }
    EXPECT_EQ(slice_bytes(s, BACKED - ROUNDS, ROUNDS), Bytes(ROUNDS, static_cast<std::uint8_t>(s)));
  }
}

// The position is padded to eight digits but not cut to them: 0x1ABCDEF01 keeps all nine.
TEST(DataMemoryDump, ShowsThePositionInHexadecimalAndTheBytesInDecimal) {
  EXPECT_EQ(npu::data_memory_dump_text(0x1A, Bytes{1, 255, 0}), "[data memory] 0x0000001A: [1, 255, 0]");
  EXPECT_EQ(npu::data_memory_dump_text(0, Bytes{}), "[data memory] 0x00000000: []");
  EXPECT_EQ(npu::data_memory_dump_text(0x1ABCDEF01, Bytes{9}), "[data memory] 0x1ABCDEF01: [9]");
}

TEST(DataMemoryDump, DumpsTheWholeWriteOrItsPartInsideTheConfiguredRange) {
  struct Case {
    npu::DumpDataMemoryOption option;
    std::uint64_t offset;
    std::uint64_t length;
    std::optional<SliceByteRange> dumped;
  };
  // Ranges include their begin and exclude their end. A write of bytes 8 to 15 stops just short of
  // the window and dumps nothing; one byte more dumps 16 to 17.
  const npu::DiffInRange window{.begin = 16, .end = 32};
  const Case cases[] = {
      {npu::Diff{}, 40, 8, SliceByteRange{40, 48}},
      {window, 0, 32, SliceByteRange{16, 32}},
      {window, 32, 8, std::nullopt},
      {window, 28, 8, SliceByteRange{28, 32}},
      {window, 8, 8, std::nullopt},
      {window, 8, 9, SliceByteRange{16, 17}},
      {window, 20, 4, SliceByteRange{20, 24}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(npu::data_memory_dump_range(c.option, c.offset, c.length), c.dumped) << c.offset << " " << c.length;
  }
}

// Sets an environment variable for the rest of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // A copy would restore the variable a second time, possibly after someone else had set it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // A variable that did not exist is removed again, as an empty one would still be found by
    // getenv.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

// Runs a parallel write of `bytes` bytes to slice 0 and exits 0, or 101
// with the message of a fatal error.
[[noreturn]] void pwrite_and_exit(std::size_t bytes) {
  try {
    npu::PeDataMemory memory;
    DataMemoryForTu(memory.store()).pwrite(0, 0, 1, counting(bytes));
  } catch (const npu::FatalError& error) {
    // EXPECT_EXIT matches its pattern against stderr, so the message has to go there.
    std::fprintf(stderr, "%s\n", error.what());
    std::_Exit(101);
  }
  std::_Exit(0);
}

TEST(DataMemoryForTu, PwriteConsultsTheLogConfigurationOnlyWhenItWrites) {
  // The log configuration is process-wide and loaded once: each case runs
  // in a freshly started process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Set before the child processes start, so that they inherit it. The path names no file, which
  // turns any attempt to load the configuration into a fatal error.
  const ScopedEnv broken_log_config("NPU_SIM_LOG_CONFIG_PATH", "/nonexistent/log_config.yaml");
  // Zero bytes must exit cleanly in spite of the bad path, which shows that the configuration was
  // not loaded; a single byte is enough to load it.
  EXPECT_EXIT(pwrite_and_exit(0), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(pwrite_and_exit(1), ::testing::ExitedWithCode(101), "cannot load npu sim log config from a file\\.");
}

TEST(DataMemoryForTuOnVeltrina, FollowsTheConfiguredWindowsAndBackedSlices) {
  // The test needs a configuration with 4 MiB windows. It stops here under any other, since the
  // addresses below are computed from that size.
  ASSERT_EQ(npu::global_config().size_sram_slice_address_space, 4194304u);
  constexpr std::uint64_t window = 4194304;
  constexpr std::uint64_t backed = 524288;
  npu::PeDataMemory memory;
  DataMemoryForTu view(memory.store());
  ASSERT_EQ(view.as_slices().size(), SLICES);
  EXPECT_EQ(view.as_slices()[1].size(), backed);
  const auto word = [&](std::uint64_t slice, std::uint64_t offset) {
    return static_cast<std::uint32_t>((slice * window + offset) / WORD);
  };
  // Uses the last backed word of slices 1 and 2. Their addresses lie a whole window apart, so a
  // view that still assumed the default geometry would place them wrongly.
  view.pwrite_at_address(counting(16), word(1, backed - 8), 2);
  EXPECT_EQ(memory.read(window + backed - 8, 8), counting(8));
  EXPECT_EQ(memory.read(2 * window + backed - 8, 8), counting(8, 9));
  EXPECT_EQ(view.pread(word(1, backed - 8), word(2, backed - 8)), counting(16));
}

}  // namespace
