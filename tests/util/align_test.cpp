/*
 * Checks the integer helpers for alignment, base-two logarithms and checked conversion, together
 * with the error type they report through. Failures come in two kinds: recoverable ones are
 * returned as values and compared with UtilsError, while broken preconditions and overflow are
 * fatal, and fatal_message turns those into text to compare. Small local types stand in for the
 * template arguments, supplying an alignment or a bounded conversion. Messages are compared word
 * for word, so rewording one in the library means changing it here too.
 */
#include "util/align.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "support/fatal_message.hpp"
#include "util/report.hpp"
#include "util/utils_error.hpp"

namespace {

using npu::FatalError;
using npu::UtilsError;

constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

using npu::testing::fatal_message;

struct Aligned64 {
  static std::uint64_t alignment() { return 64; }
};

// Passed only to the test that expects a zero divisor to be fatal.
struct ZeroAligned {
  static std::uint64_t alignment() { return 0; }
};

// Shaped like the SRAM word index of a byte address: held in 32 bits but
// bounded below 2^30.
class WordIndex {
 public:
  static constexpr std::uint64_t LIMIT = std::uint64_t{1} << 30;
  // The bound is tested before the cast, so narrowing to 32 bits never loses a bit. Refusal is an
  // empty optional, whereas Field7 below returns a ConvertError; the two types cover both
  // conversion styles.
  static std::optional<WordIndex> try_from_u64(std::uint64_t count) {
    if (count >= LIMIT) return std::nullopt;
    return WordIndex(static_cast<std::uint32_t>(count));
  }
  std::uint64_t to_u64() const { return index_; }

 private:
  explicit WordIndex(std::uint32_t index) : index_(index) {}
  std::uint32_t index_;
};

// A 7-bit instruction field.
struct Field7 {
  std::uint8_t bits;
  static std::expected<Field7, npu::ConvertError> try_from_u32(std::uint32_t word) {
    if (word > 0x7F) return std::unexpected(npu::ConvertError{});
    return Field7{static_cast<std::uint8_t>(word)};
  }
};

// Zero and exact multiples stay put, and anything else moves up: 65 with alignment 64 becomes 128.
TEST(AlignUp, RoundsUpToTheNextMultiple) {
  struct Case {
    std::uint64_t value, alignment, expected;
  } cases[] = {
      {0, 1, 0},
      {0, 64, 0},
      {0, 4096, 0},
      {64, 64, 64},
      {65, 64, 128},
      {63, 64, 64},
      {12345, 1, 12345},
      {U64_MAX, 1, U64_MAX},
      {U64_MAX - 63, 64, U64_MAX - 63},  // the largest multiple of 64 still fits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(npu::align_up(c.value, c.alignment), c.expected) << c.value << " to " << c.alignment;
  }
}

TEST(AlignUp, ZeroAlignmentAndOverflowAreFatal) {
  EXPECT_EQ(fatal_message([] { npu::align_up(5, 0); }), "assertion failed: alignment != 0");
  // U64_MAX is odd, so the next multiple of 2 would be 2^64, one past the range.
  EXPECT_EQ(fatal_message([] { npu::align_up(U64_MAX, 2); }), "attempt to add with overflow");
  // The sum is formed even for an exact multiple.
  EXPECT_EQ(fatal_message([] { npu::align_up(U64_MAX - 62, 64); }), "attempt to add with overflow");
}

// The result is the width needed to number x values from zero: 256 values fit in 8 bits, 257 need
// 9. Inputs 0 and 1 both give 0 rather than failing.
TEST(CeilLog2, CountsBitsNeededToNumberValues) {
  const std::pair<std::uint64_t, std::uint32_t> cases[] = {
      {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 2}, {5, 3}, {32, 5}, {64, 6}, {256, 8}, {257, 9}, {U64_MAX, 64},
  };
  for (const auto& [x, bits] : cases) EXPECT_EQ(npu::ceil_log2(x), bits) << x;
}

TEST(UtilsError, DisplayAndDebugFormsOfEveryVariant) {
  struct Case {
    UtilsError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {UtilsError::out_of_range("300"), "300 is out of range.", R"(OutOfRange { value: "300" })"},
      {UtilsError::apply_error(), "interal application failed.", "ApplyError"},
      {npu::alignment_error(32), "32 alignment is required.", "AlignmentError { required: 32 }"},
      {UtilsError::try_from_error(), "TryFromError", "TryFromError"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(fmt::format("{}", npu::debug(c.error)), c.debug);
  }
  EXPECT_EQ(fmt::format("{}", npu::ConvertError{}), "bitwise_type::ConvertError");
  EXPECT_EQ(fmt::format("{}", npu::debug(npu::ConvertError{})), "ConvertError");
}

TEST(UtilsError, EqualityComparesVariantAndContent) {
  EXPECT_EQ(npu::alignment_error(64), UtilsError::alignment_error(64));
  EXPECT_NE(npu::alignment_error(64), npu::alignment_error(32));
  EXPECT_NE(UtilsError::out_of_range("1"), UtilsError::out_of_range("2"));
  EXPECT_NE(UtilsError::apply_error(), UtilsError::try_from_error());
  EXPECT_EQ(npu::alignment_error(64).required(), 64u);
  // The required alignment exists in one variant only; asking another for it is fatal, so check
  // the kind first.
  EXPECT_EQ(fatal_message([] { UtilsError::try_from_error().required(); }),
            "assertion failed: kind() == UtilsError::Kind::AlignmentError");
}

TEST(UtilsError, TravelsInsideReportsAndIsFoundByType) {
  npu::Result<int> result = npu::with_context(npu::Result<int>(npu::fail(npu::alignment_error(64))), "outer");
  ASSERT_FALSE(result.has_value());
  // The outer context is not among the causes; only the wrapped error's display text is.
  EXPECT_EQ(result.error().causes(), std::vector<std::string>{"64 alignment is required."});
  // The lookup goes by type and still reaches the original error beneath the added context, with
  // its content intact.
  const UtilsError* found = result.error().find<UtilsError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, npu::alignment_error(64));

  npu::Result<int> converted =
      npu::into_report(std::expected<int, npu::ConvertError>(std::unexpected(npu::ConvertError{})));
  ASSERT_FALSE(converted.has_value());
  EXPECT_EQ(converted.error().message(), "bitwise_type::ConvertError");
  EXPECT_NE(converted.error().find<npu::ConvertError>(), nullptr);
}

TEST(ToAlignedUnits, CountsWholeUnitsOrReportsWhyNot) {
  EXPECT_EQ((npu::to_aligned_units<Aligned64, std::uint32_t>(192)), 3u);
  EXPECT_EQ((npu::to_aligned_units<Aligned64, std::uint32_t>(0)), 0u);

  auto misaligned = npu::to_aligned_units<Aligned64, std::uint32_t>(193);
  ASSERT_FALSE(misaligned.has_value());
  EXPECT_EQ(misaligned.error(), npu::alignment_error(64));
  EXPECT_EQ(fmt::format("{}", misaligned.error()), "64 alignment is required.");

  // A count the integer unit type cannot hold.
  EXPECT_EQ((npu::to_aligned_units<Aligned64, std::uint8_t>(256 * 64).error()), UtilsError::try_from_error());
  // The range limit applies to the quotient, not the byte count: 16320 does not fit in 8 bits, but
  // 16320 / 64 = 255 does.
  EXPECT_EQ((npu::to_aligned_units<Aligned64, std::uint8_t>(255 * 64)), std::uint8_t{255});
}

TEST(ToAlignedUnits, BoundedUnitTypeRefusesCountsFrom2To30) {
  // This is 2^36 bytes, or 2^30 units. That count would fit in 32 bits, so the refusal below comes
  // from WordIndex's own bound.
  const std::uint64_t limit = WordIndex::LIMIT * 64;
  auto largest = npu::to_aligned_units<Aligned64, WordIndex>(limit - 64);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->to_u64(), WordIndex::LIMIT - 1);

  auto too_large = npu::to_aligned_units<Aligned64, WordIndex>(limit);
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error(), UtilsError::try_from_error());
  EXPECT_EQ(fmt::format("{}", too_large.error()), "TryFromError");

  // Alignment is checked before the count.
  EXPECT_EQ((npu::to_aligned_units<Aligned64, WordIndex>(limit + 1).error()), npu::alignment_error(64));
}

TEST(ToAlignedUnits, ZeroAlignmentIsFatal) {
  // The fatal text is that of the remainder operation, unlike align_up, which reports a zero
  // alignment by assertion.
  EXPECT_EQ(fatal_message([] { (void)npu::to_aligned_units<ZeroAligned, std::uint32_t>(64); }),
            "attempt to calculate the remainder with a divisor of zero");
}

TEST(FromAlignedUnits, MultipliesByTheAlignment) {
  EXPECT_EQ(npu::from_aligned_units<Aligned64>(std::uint32_t{3}), 192u);
  // Dereferencing is fine because LIMIT - 1 is the largest accepted index. The product, 2^36 - 64,
  // needs more than 32 bits.
  EXPECT_EQ(npu::from_aligned_units<Aligned64>(*WordIndex::try_from_u64(WordIndex::LIMIT - 1)),
            (WordIndex::LIMIT - 1) * 64);
}

TEST(FromAlignedUnits, OverflowAndNegativeUnitsAreFatal) {
  // 2^58 * 64 is exactly 2^64, the smallest product that overflows.
  EXPECT_EQ(fatal_message([] { npu::from_aligned_units<Aligned64>(std::uint64_t{1} << 58); }),
            "attempt to multiply with overflow");
  // A negative count fails while being converted, before any multiplication, hence the different
  // message.
  EXPECT_EQ(fatal_message([] { npu::from_aligned_units<Aligned64>(-1); }),
            "called `Result::unwrap()` on an `Err` value: ConvertError");
}

// 0x7F fills all seven bits; 0x80 is the first value needing an eighth, and the ConvertError from
// try_from_u32 becomes fatal.
TEST(UnwrapFromU32, ReturnsTheFieldOrFailsFatally) {
  EXPECT_EQ(npu::unwrap_from_u32<Field7>(0x7F).bits, 0x7F);
  EXPECT_EQ(fatal_message([] { npu::unwrap_from_u32<Field7>(0x80); }),
            "called `Result::unwrap()` on an `Err` value: ConvertError");
}

}  // namespace
