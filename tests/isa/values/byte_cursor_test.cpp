#include "isa/values/byte_cursor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using npu::ByteCursor;

const std::vector<std::uint8_t> BYTES = {0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD, 0x10, 0x20};

TEST(ByteCursor, ReadsLittleEndianWordsAndAdvances) {
  ByteCursor cursor(BYTES);
  EXPECT_EQ(npu::read_u32(cursor).value(), 0x04030201u);
  EXPECT_EQ(cursor.position(), 4u);
  EXPECT_EQ(npu::read_u32(cursor).value(), 0xDDCCBBAAu);
  EXPECT_EQ(cursor.position(), 8u);
}

TEST(ByteCursor, AShortWordFailsAndLeavesThePositionWhereItWas) {
  for (const std::uint64_t start : {std::uint64_t{7}, std::uint64_t{10}, std::uint64_t{1000}}) {
    ByteCursor cursor(BYTES, start);
    const npu::Result<std::uint32_t> word = npu::read_u32(cursor);
    ASSERT_FALSE(word);
    EXPECT_EQ(word.error().message(), "failed to fill whole buffer");
    EXPECT_EQ(cursor.position(), start);
  }
}

TEST(ByteCursor, ReadsWordListsUntilTheFirstShortWord) {
  struct Case {
    std::uint64_t start;
    std::uint64_t count;
    bool ok;
    std::uint64_t position_after;
  } cases[] = {
      {0, 0, true, 0},
      {10, 0, true, 10},
      {0, 2, true, 8},
      {1, 2, true, 9},
      // 6 bytes left: the first word is consumed, the second is short.
      {4, 2, false, 8},
      {8, 1, false, 8},
      // A count from the input far beyond its length is refused without
      // reserving room for it.
      {0, std::uint64_t{1} << 40, false, 8},
      {0, ~std::uint64_t{0}, false, 8},
  };
  for (const Case& c : cases) {
    ByteCursor cursor(BYTES, c.start);
    const npu::Result<std::vector<std::uint32_t>> words = npu::read_u32_words(cursor, c.count);
    EXPECT_EQ(words.has_value(), c.ok) << c.start << "+" << c.count;
    if (words) {
      EXPECT_EQ(words->size(), c.count);
    } else {
      EXPECT_EQ(words.error().message(), "failed to fill whole buffer");
    }
    EXPECT_EQ(cursor.position(), c.position_after) << c.start << "+" << c.count;
  }
  ByteCursor cursor(BYTES, 1);
  EXPECT_EQ(npu::read_u32_words(cursor, 2).value(), (std::vector<std::uint32_t>{0xAA040302u, 0x10DDCCBBu}));
}

TEST(ByteCursor, ReadBytesTakesWhatIsLeftWithoutError) {
  struct Case {
    std::uint64_t start;
    std::uint64_t count;
    std::vector<std::uint8_t> bytes;
    std::uint64_t position_after;
  } cases[] = {
      {6, 10, {0xCC, 0xDD, 0x10, 0x20}, 10},
      {2, 3, {0x03, 0x04, 0xAA}, 5},
      {3, 0, {}, 3},
      {10, 4, {}, 10},
      {20, 4, {}, 20},
      {8, ~std::uint64_t{0}, {0x10, 0x20}, 10},
  };
  for (const Case& c : cases) {
    ByteCursor cursor(BYTES, c.start);
    EXPECT_EQ(npu::read_bytes(cursor, c.count), c.bytes) << c.start << "+" << c.count;
    EXPECT_EQ(cursor.position(), c.position_after) << c.start << "+" << c.count;
  }
}

}  // namespace
