#include "isa/values/byte_address.hpp"

#include <gtest/gtest.h>

#include <cstdint>

#include "config/config.hpp"

namespace {

using npu::ByteAddress;
using npu::FetchWordAligned;
using npu::MacAligned;
using npu::UtilsError;

// No built-in configuration has a 32-byte fetch word; the check is generic
// over the marker, so a marker of that width stands in for it.
struct Aligned32 {
  static std::uint64_t alignment() { return 32; }
};
struct AlignedZero {
  static std::uint64_t alignment() { return 0; }
};

TEST(CheckAlignment, PassesMultiplesAndNamesValueAndAlignmentOtherwise) {
  EXPECT_EQ(npu::check_alignment<Aligned32>(96).value(), 96u);
  auto refused = npu::check_alignment<Aligned32>(100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "invalid alignment(100 % 32 != 0)");

  EXPECT_EQ(npu::check_fetch_word_alignment(16).value(), 16u);
  EXPECT_EQ(npu::check_fetch_word_alignment(12).error().message(), "invalid alignment(12 % 8 != 0)");
  EXPECT_THROW(npu::check_alignment<AlignedZero>(8), npu::FatalError);
}

// Default configuration: mac_width 32, sram_access_width 8.
TEST(ByteAddressFromOperand, KeepsFetchWordsAndRefusesMisalignmentWithTryFromError) {
  ASSERT_EQ(npu::global_config().mac_width, 32u);
  ASSERT_EQ(npu::global_config().sram_access_width, 8u);

  EXPECT_EQ(ByteAddress<MacAligned>::checked_from_u32(64)->words(), 8u);
  // A multiple of the fetch word that is no multiple of the MAC width.
  EXPECT_EQ(ByteAddress<MacAligned>::checked_from_u32(40).error(), UtilsError::try_from_error());

  auto fetch = ByteAddress<FetchWordAligned>::checked_from_u32(40);
  ASSERT_TRUE(fetch.has_value());
  EXPECT_EQ(fetch->words(), 5u);
  EXPECT_EQ(fetch->byte_offset(), 40u);
  EXPECT_EQ(fmt::format("{}", *fetch), "40");
  EXPECT_EQ(npu::debug_string(*fetch), "ByteAddress(5)");
  EXPECT_EQ(ByteAddress<FetchWordAligned>::checked_from_u32(41).error(), UtilsError::try_from_error());
  EXPECT_EQ(ByteAddress<FetchWordAligned>::checked_from_u32(0xFFFFFFF8)->words(), 0x1FFFFFFFu);
}

TEST(ByteAddressFrom64Bits, ReportsTheRequiredAlignmentAndTheWordLimit) {
  constexpr std::uint64_t limit = std::uint64_t{1} << 30;
  EXPECT_EQ(ByteAddress<FetchWordAligned>::fetch_word_aligned((limit - 1) * 8)->words(), limit - 1);
  EXPECT_EQ(ByteAddress<FetchWordAligned>::fetch_word_aligned(limit * 8).error(), UtilsError::try_from_error());
  EXPECT_EQ(ByteAddress<FetchWordAligned>::fetch_word_aligned(12).error(), UtilsError::alignment_error(8));
  EXPECT_EQ(ByteAddress<MacAligned>::mac_aligned(96)->words(), 12u);
  EXPECT_EQ(ByteAddress<MacAligned>::mac_aligned(40).error(), UtilsError::alignment_error(32));
}

std::expected<npu::SramUnitCount, UtilsError> mac_units(std::uint64_t bytes) {
  return npu::to_aligned_units<MacAligned, npu::SramUnitCount>(bytes);
}

TEST(ByteAddressOnVeltrina, MacWidth64GovernsTheMacMarker) {
  ASSERT_EQ(npu::global_config().mac_width, 64u);
  ASSERT_EQ(npu::global_config().sram_access_width, 8u);

  EXPECT_EQ(ByteAddress<MacAligned>::checked_from_u32(192)->words(), 24u);
  EXPECT_EQ(ByteAddress<MacAligned>::checked_from_u32(96).error(), UtilsError::try_from_error());

  auto refused = mac_units(193);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), UtilsError::alignment_error(64));
  EXPECT_EQ(npu::display_string(refused.error()), "64 alignment is required.");
  EXPECT_EQ(mac_units(192)->value(), 3u);
  EXPECT_EQ(mac_units(0)->value(), 0u);
  EXPECT_EQ(mac_units((std::uint64_t{1} << 30) * 64).error(), UtilsError::try_from_error());
  EXPECT_EQ(npu::from_aligned_units<MacAligned>(*npu::SramUnitCount::try_from_u64(3)), 192u);
}

}  // namespace
