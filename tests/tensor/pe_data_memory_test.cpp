/*
 * Checks a PE's data memory through two views of the same bytes: addresses, where each slice has a
 * window backed only at its front, and the flat store, where the backed parts lie end to end. A
 * read that leaves the backed part yields zeros, while a write is translated once at its start and
 * then runs on through the store. The sequence tests drive the same reads and writes with a base
 * plus a walk of offsets. Refusals arrive as error results and broken rules as fatal messages,
 * which the helpers turn into comparable strings.
 */
#include "tensor/pe_data_memory.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/sequencer.hpp"
#include "support/fatal_message.hpp"
#include "support/walks.hpp"
#include "tensor/data_memory.hpp"
#include "tensor/tensor_dma/sequence.hpp"

namespace {

using npu::PeDataMemory;
using Bytes = std::vector<std::uint8_t>;

// The default geometry: 64 slices with windows of 1 MiB, 256 KiB of each backed.
constexpr std::uint64_t WINDOW = 1048576;
constexpr std::uint64_t BACKED = 262144;
constexpr std::uint64_t SLICES = 64;
// 64 windows of 1 MiB make 67108864 addresses, but the store holds only 64 * 262144 = 16777216
// bytes. Both numbers recur in the expected messages.
constexpr std::uint64_t ADDRESS_SPACE = WINDOW * SLICES;

using npu::testing::counting;
using npu::testing::fatal_message;
using npu::testing::walk;

// Success becomes a fixed marker, so accepted and refused cases fit in one table and compare as
// strings.
template <class T>
std::string error_text(const npu::Result<T>& result) {
  return result ? std::string("<ok>") : result.error().message();
}

// Here begin is an offset into the flat store, not an address, so this bypasses the zeros that
// read gives for unbacked ranges. The caller must keep begin + size within the store.
Bytes store_bytes(const PeDataMemory& memory, std::uint64_t begin, std::uint64_t size) {
  const auto store = memory.store();
  return Bytes(store.begin() + static_cast<std::ptrdiff_t>(begin),
               store.begin() + static_cast<std::ptrdiff_t>(begin + size));
}

TEST(PeDataMemory, HoldsTheBackedBytesOfEverySliceZeroed) {
  PeDataMemory memory;
  ASSERT_EQ(memory.store().size(), SLICES * BACKED);
  EXPECT_EQ(memory.read(0, 4), Bytes(4, 0));
  EXPECT_EQ(memory.read(63 * WINDOW + BACKED - 4, 4), Bytes(4, 0));
}

// The offset is slice * BACKED plus the position in the window, with no clamping. For 2 * WINDOW +
// BACKED + 7 that is 2 * BACKED + BACKED + 7, which already belongs to slice 3.
TEST(PeDataMemory, PhysicalOffsetPacksTheBackedPartsOfTheWindows) {
  struct Case {
    std::uint64_t address;
    std::uint64_t offset;
  };
  const Case cases[] = {
      {0, 0},
      {BACKED - 1, BACKED - 1},
      {WINDOW, BACKED},
      {3 * WINDOW + 5, 3 * BACKED + 5},
      // Offsets past the backed part land in the following slices' bytes.
      {BACKED, BACKED},
      {WINDOW - 1, WINDOW - 1},
      {2 * WINDOW + BACKED + 7, 3 * BACKED + 7},
  };
  for (const Case& c : cases) EXPECT_EQ(PeDataMemory::physical_offset(c.address), c.offset) << c.address;
}

// Two checks run in order: the slice index must exist, then position in the window plus size must
// not exceed the address space. The position is not the full address: 5 * WINDOW + 10 contributes
// only 10, so a size of 67108855 gives the limit 67108865, one too many. A missing slice is
// refused even for size 0.
TEST(PeDataMemory, CheckRangeRefusesMissingSlicesAndRangesBeyondTheAddressSpace) {
  struct Case {
    std::uint64_t address;
    std::uint64_t size;
    std::string error;
  };
  const Case cases[] = {
      {0, 8, "<ok>"},
      {63 * WINDOW, 8, "<ok>"},
      // The limit is the address space of the whole PE, not of one window.
      {0, ADDRESS_SPACE, "<ok>"},
      {WINDOW - 1, WINDOW + 1, "<ok>"},
      {SLICES * WINDOW, 1, "invalid addr: 67108864 (slice_idx: 64, num_slice: 64)"},
      {SLICES * WINDOW + 17, 0, "invalid addr: 67108881 (slice_idx: 64, num_slice: 64)"},
      {0, ADDRESS_SPACE + 1, "invalid (addr, size): (0, 67108865) (limit: 67108865, size_sram: 67108864)"},
      {5 * WINDOW + 10, ADDRESS_SPACE - 9,
       "invalid (addr, size): (5242890, 67108855) (limit: 67108865, size_sram: 67108864)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(PeDataMemory::check_range(c.address, c.size)), c.error) << c.address << " " << c.size;
  }
  // The sum 5 + max doesn't fit 64 bits, and this ends fatally instead of coming back as an error
  // result.
  EXPECT_EQ(fatal_message([] { (void)PeDataMemory::check_range(5, std::numeric_limits<std::uint64_t>::max()); }),
            "attempt to add with overflow");
}

TEST(PeDataMemory, ReadsReachingIntoTheUnbackedPartOfAWindowAreZeros) {
  PeDataMemory memory;
  const Bytes pattern = counting(BACKED * 2);
  // The pattern is twice the backed size, so it fills slices 0 and 1 in the store. Without those
  // nonzero bytes in slice 1, the zeros expected below would prove nothing.
  ASSERT_TRUE(memory.write(0, pattern));
  // Physically these would be the first bytes of slice 1, which are set.
  EXPECT_EQ(memory.read(BACKED, 4), Bytes(4, 0));
  EXPECT_EQ(memory.read(WINDOW - 4, 4), Bytes(4, 0));
  // Starting in the backed part is not enough.
  EXPECT_EQ(memory.read(BACKED - 2, 4), Bytes(4, 0));
  // This range ends exactly at the backed limit, so it still returns stored bytes.
  EXPECT_EQ(memory.read(BACKED - 4, 4), store_bytes(memory, BACKED - 4, 4));
  // Not even a missing slice is refused then.
  EXPECT_EQ(memory.read(SLICES * WINDOW + BACKED - 1, 2), Bytes(2, 0));
  // One byte less than the read above stays within the backed part of its window, so the range
  // check is reached and reports slice 64.
  EXPECT_EQ(error_text(memory.read(SLICES * WINDOW + BACKED - 1, 1)),
            "invalid addr: 67371007 (slice_idx: 64, num_slice: 64)");
  EXPECT_EQ(memory.read(WINDOW + 3, 2),
            (Bytes{static_cast<std::uint8_t>(pattern[BACKED + 3]), static_cast<std::uint8_t>(pattern[BACKED + 4])}));
  EXPECT_EQ(memory.read(WINDOW + 3, 0), Bytes{});
}

TEST(PeDataMemory, WriteRunsOnFromTheEndOfItsSliceIntoTheNext) {
  PeDataMemory memory;
  // The start maps to store offset 262143 and the second byte goes to 262144, the first byte of
  // slice 1, whose address is WINDOW.
  ASSERT_TRUE(memory.write(BACKED - 1, Bytes{0xAB, 0xCD}));
  EXPECT_EQ(store_bytes(memory, BACKED - 2, 3), (Bytes{0, 0xAB, 0xCD}));
  EXPECT_EQ(memory.read(WINDOW, 1), Bytes{0xCD});
  // Read back at the same address the range reaches into the unbacked window.
  EXPECT_EQ(memory.read(BACKED - 1, 2), Bytes(2, 0));
}

TEST(PeDataMemory, WriteOfTheWholeStoreFillsItInSliceOrder) {
  PeDataMemory memory;
  Bytes data(SLICES * BACKED);
  // BACKED is a multiple of 256, so i alone would repeat the same bytes in every slice. Adding the
  // slice index sets them apart: position 100 holds 100 in slice 0 and 131 in slice 31, so swapped
  // slices would show.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i / BACKED + i);
  ASSERT_TRUE(memory.write(0, data));
  for (const std::uint64_t slice : {0u, 1u, 31u, 63u}) {
    EXPECT_EQ(memory.read(slice * WINDOW + 100, 3), store_bytes(memory, slice * BACKED + 100, 3));
    EXPECT_EQ(memory.read(slice * WINDOW + 100, 1), Bytes{data[slice * BACKED + 100]});
  }
}

TEST(PeDataMemory, RefusedWritesChangeNothing) {
  PeDataMemory memory;
  EXPECT_EQ(error_text(memory.write(SLICES * WINDOW, Bytes{1})),
            "invalid addr: 67108864 (slice_idx: 64, num_slice: 64)");
  // One byte more than the address space, so the range check refuses it with an error before the
  // store is touched.
  const Bytes too_long(ADDRESS_SPACE + 1, 7);
  EXPECT_EQ(error_text(memory.write(0, too_long)),
            "invalid (addr, size): (0, 67108865) (limit: 67108865, size_sram: 67108864)");
  EXPECT_EQ(memory.read(0, 8), Bytes(8, 0));
}

TEST(PeDataMemory, WritePassingTheCheckButEndingBeyondTheStoreIsFatalAndWritesNothing) {
  PeDataMemory memory;
  // The last byte of the store, offset 16777215. Two bytes pass the range check, which counts
  // 262143 + 2 against the whole address space, but they would end at 16777217.
  const std::uint64_t last_byte = 63 * WINDOW + BACKED - 1;
  EXPECT_EQ(fatal_message([&] {
              (void)memory.write(last_byte, Bytes{1, 2});
            }),
            "range end index 16777217 out of range for slice of length 16777216");
  // The first of the two bytes would have fitted, yet it isn't written: the bounds are tested
  // before any copying.
  EXPECT_EQ(store_bytes(memory, SLICES * BACKED - 1, 1), Bytes{0});
  // The check itself accepts a range up to the end of the address space.
  const Bytes whole_space(ADDRESS_SPACE, 1);
  EXPECT_EQ(fatal_message([&] { (void)memory.write(0, whole_space); }),
            "range end index 67108864 out of range for slice of length 16777216");
  EXPECT_EQ(memory.read(0, 1), Bytes{0});
}

TEST(PeDataMemory, EmptyWriteInsideTheBackedPartChangesNothing) {
  PeDataMemory memory;
  EXPECT_TRUE(memory.write(WINDOW + 8, Bytes{}));
  EXPECT_EQ(memory.read(WINDOW + 8, 8), Bytes(8, 0));
}

TEST(DataMemorySequence, WriteCutsTheDataIntoElementsTheLastOneShorter) {
  PeDataMemory memory;
  const Bytes data = counting(10);
  // Ten bytes in elements of 4 make pieces of 4, 4 and 2, sent to offsets 0x100, 0x110 and 0x120
  // from the base. The short last piece isn't padded; the two zeros read after it are the memory's
  // initial content.
  ASSERT_TRUE(npu::write_sequence(memory, WINDOW, walk<std::uint32_t>(0x100, {3}, {16}), 4, data));
  EXPECT_EQ(memory.read(WINDOW + 0x100, 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(memory.read(WINDOW + 0x110, 4), (Bytes{5, 6, 7, 8}));
  EXPECT_EQ(memory.read(WINDOW + 0x120, 4), (Bytes{9, 10, 0, 0}));
}

TEST(DataMemorySequence, UnequalAddressAndPieceCountsAreFatalAfterTheSharedPiecesAreWritten) {
  struct Case {
    std::uint16_t addresses;
    std::size_t bytes;
    std::string message;
  };
  const Case cases[] = {
      {2, 10, "the address sequence and the data differ in length (addresses: 2, pieces: 3)"},
      {4, 10, "the address sequence and the data differ in length (addresses: 4, pieces: 3)"},
      {1, 0, "the address sequence and the data differ in length (addresses: 1, pieces: 0)"},
  };
  for (const Case& c : cases) {
    PeDataMemory memory;
    const Bytes data = counting(c.bytes);
    EXPECT_EQ(fatal_message(
                  [&] { (void)npu::write_sequence(memory, 0, walk<std::uint32_t>(0, {c.addresses}, {8}), 4, data); }),
              c.message);
    // Adding 3 before dividing rounds the piece count up: 10 bytes give 3 pieces and 0 bytes give
    // none. With 2 addresses only 2 pieces are shared, and the second, at address 8, starts with
    // the value 5.
    const std::size_t shared = std::min<std::size_t>(c.addresses, (c.bytes + 3) / 4);
    for (std::size_t piece = 0; piece < shared; ++piece) {
      EXPECT_EQ(memory.read(piece * 8, 1), Bytes{static_cast<std::uint8_t>(piece * 4 + 1)}) << c.message;
    }
  }
}

TEST(DataMemorySequence, ReadConcatenatesElementsInWalkOrderFirstDimensionFastest) {
  PeDataMemory memory;
  ASSERT_TRUE(memory.write(2 * WINDOW, counting(256)));
  // The pattern starts at 1, so the byte at offset n is n + 1; offset 72 thus yields 73 and 74.
  const auto read = npu::read_sequence(memory, 2 * WINDOW, walk<std::uint32_t>(8, {2, 2}, {64, 16}), 2);
  ASSERT_TRUE(read);
  // Offsets 8, 72, 24, 88.
  EXPECT_EQ(*read, (Bytes{9, 10, 73, 74, 25, 26, 89, 90}));
  // A dimension of length 0 produces no addresses, which is a successful empty read and not an
  // error.
  EXPECT_EQ(npu::read_sequence(memory, 0, walk<std::uint32_t>(0, {0}, {8}), 2), Bytes{});
}

TEST(DataMemorySequence, TheFirstRefusedAccessEndsTheTransferWithItsReport) {
  PeDataMemory memory;
  // The second address lies in slice 64.
  const auto sequence = walk<std::uint32_t>(0, {3}, {static_cast<std::int32_t>(SLICES * WINDOW)});
  EXPECT_EQ(error_text(npu::read_sequence(memory, 0, sequence, 8)),
            "invalid addr: 67108864 (slice_idx: 64, num_slice: 64)");
  EXPECT_EQ(error_text(npu::write_sequence(memory, 0, sequence, 8, counting(24))),
            "invalid addr: 67108864 (slice_idx: 64, num_slice: 64)");
  // The first element went in before the second address was refused, and it stays: a failed
  // transfer isn't rolled back.
  EXPECT_EQ(memory.read(0, 8), counting(8));
}

TEST(DataMemorySequence, BrokenRulesAreFatal) {
  PeDataMemory memory;
  // The message names -16, the walk's own offset, and not -8, the sum with the base. A positive
  // base therefore doesn't make a negative offset acceptable.
  EXPECT_EQ(fatal_message([&] { (void)npu::read_sequence(memory, 8, walk<std::uint32_t>(0, {2}, {-16}), 8); }),
            "generated address(-16) should be positive.");
  EXPECT_EQ(
      fatal_message([&] { (void)npu::write_sequence(memory, 0, walk<std::uint32_t>(0, {2}, {8}), 0, counting(8)); }),
      "assertion failed: element_size != 0");
  // The base is the largest 64-bit value and the walk begins at 1, so adding the two overflows.
  EXPECT_EQ(fatal_message([&] {
              (void)npu::read_sequence(memory, std::numeric_limits<std::uint64_t>::max(),
                                       walk<std::uint32_t>(1, {1}, {0}), 8);
            }),
            "attempt to add with overflow");
  // 65535^4 addresses of 2 bytes do not fit 64 bits.
  EXPECT_EQ(
      fatal_message([&] {
        (void)npu::read_sequence(memory, 0, walk<std::uint32_t>(0, {65535, 65535, 65535, 65535}, {1, 1, 1, 1}), 2);
      }),
      "attempt to multiply with overflow");
}

TEST(DataMemorySequence, AHugeWalkFailsOnItsAddressesWithoutReservingItsSize) {
  PeDataMemory memory;
  // 65535^4 one-byte elements; the second lies in slice 1024.
  const auto sequence = walk<std::uint32_t>(0, {65535, 65535, 65535, 65535}, {1 << 30, 0, 0, 0});
  // The total of 65535^4 bytes still fits 64 bits, so the size calculation passes, but no such
  // buffer could be allocated. The result must grow as elements arrive for the address error to be
  // what the caller sees.
  EXPECT_EQ(error_text(npu::read_sequence(memory, 0, sequence, 1)),
            "invalid addr: 1073741824 (slice_idx: 1024, num_slice: 64)");
}

TEST(PeDataMemoryOnVeltrina, FollowsTheConfiguredWindowsAndBackedSlices) {
  // The constants at the top of the file don't apply here. The test needs a configuration with 4
  // MiB windows and stops at once under another one.
  ASSERT_EQ(npu::global_config().size_sram_slice_address_space, 4194304u);
  constexpr std::uint64_t window = 4194304;
  constexpr std::uint64_t backed = 524288;
  PeDataMemory memory;
  ASSERT_EQ(memory.store().size(), SLICES * backed);
  EXPECT_EQ(PeDataMemory::physical_offset(2 * window + 9), 2 * backed + 9);
  // Still in window 0, one byte past its backed part, so the offset equals the address and lands
  // in slice 1's bytes.
  EXPECT_EQ(PeDataMemory::physical_offset(backed + 1), backed + 1);
  EXPECT_EQ(error_text(PeDataMemory::check_range(0, 64 * window + 1)),
            "invalid (addr, size): (0, 268435457) (limit: 268435457, size_sram: 268435456)");
  EXPECT_EQ(error_text(PeDataMemory::check_range(64 * window, 1)),
            "invalid addr: 268435456 (slice_idx: 64, num_slice: 64)");
  // The same spill as with the default geometry, now at 524288: the 6 becomes the first byte of
  // slice 1. Reading both bytes back from the old address gives zeros, while the single byte 5 is
  // still readable.
  ASSERT_TRUE(memory.write(backed - 1, Bytes{5, 6}));
  EXPECT_EQ(memory.read(window, 1), Bytes{6});
  EXPECT_EQ(memory.read(backed - 1, 2), Bytes(2, 0));
  EXPECT_EQ(memory.read(backed - 1, 1), Bytes{5});
}

}  // namespace
