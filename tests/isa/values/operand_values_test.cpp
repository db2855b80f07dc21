#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "isa/instructions/bit_string.hpp"
#include "isa/values/dram_address.hpp"
#include "isa/values/immediates.hpp"
#include "isa/values/indexes.hpp"
#include "isa/values/int_conversion.hpp"
#include "isa/values/isa_value_error.hpp"
#include "isa/values/param_pairs.hpp"
#include "isa/values/register_index.hpp"
#include "isa/values/register_value.hpp"

namespace {

using npu::ConvertError;
using npu::UtilsError;

struct BoundCase {
  const char* name;
  bool accepted;
  bool actual;
};

void expect_bounds(const std::vector<BoundCase>& cases) {
  for (const BoundCase& c : cases) EXPECT_EQ(c.actual, c.accepted) << c.name;
}

TEST(OperandValueBounds, FixedWidthTypesAcceptTheirLastValueAndRefuseTheNext) {
  expect_bounds({
      {"SfrIndex 511", true, npu::SfrIndex::try_from(std::uint64_t{511}).has_value()},
      {"SfrIndex 512", false, npu::SfrIndex::try_from(std::uint64_t{512}).has_value()},
      {"SfrIndex raw 512", false, npu::SfrIndex::from_raw(512).has_value()},
      {"PeId u16 63", true, npu::PeId::try_from(std::uint16_t{63}).has_value()},
      {"PeId u16 64", false, npu::PeId::try_from(std::uint16_t{64}).has_value()},
      {"PeId usize 64", false, npu::PeId::try_from(std::size_t{64}).has_value()},
      {"PeId raw 64", false, npu::PeId::from_raw(64).has_value()},
      {"InstructionAddress 0xFFFFF", true, npu::InstructionAddress::try_from(std::uint32_t{0xFFFFF}).has_value()},
      {"InstructionAddress 0x100000", false, npu::InstructionAddress::try_from(std::uint32_t{0x100000}).has_value()},
      {"ImmediateValue12 -2048", true, npu::ImmediateValue12::from_raw(-2048).has_value()},
      {"ImmediateValue12 2047", true, npu::ImmediateValue12::from_raw(2047).has_value()},
      {"ImmediateValue12 -2049", false, npu::ImmediateValue12::from_raw(-2049).has_value()},
      {"ImmediateValue12 2048", false, npu::ImmediateValue12::from_raw(2048).has_value()},
      {"ImmediateValue3 -4", true, npu::ImmediateValue3::from_raw(-4).has_value()},
      {"ImmediateValue3 4", false, npu::ImmediateValue3::from_raw(4).has_value()},
      {"ImmediateValue25 16777215", true, npu::ImmediateValue25::from_raw(16777215).has_value()},
      {"ImmediateValue25 -16777217", false, npu::ImmediateValue25::from_raw(-16777217).has_value()},
      {"UnsignedImmediateValue1 1", true, npu::UnsignedImmediateValue1::from_raw(1).has_value()},
      {"UnsignedImmediateValue1 2", false, npu::UnsignedImmediateValue1::from_raw(2).has_value()},
      {"UnsignedImmediateValue11 2047", true, npu::UnsignedImmediateValue11::from_raw(2047).has_value()},
      {"UnsignedImmediateValue11 2048", false, npu::UnsignedImmediateValue11::from_raw(2048).has_value()},
      {"UnsignedImmediateValue20 1048576", false, npu::UnsignedImmediateValue20::from_raw(1048576).has_value()},
  });
  EXPECT_EQ(npu::SfrIndex::try_from(std::uint64_t{512}).error(), ConvertError{});
  EXPECT_EQ(npu::PeId::try_from(std::uint16_t{64}).error(), ConvertError{});
  EXPECT_EQ(npu::InstructionAddress::try_from(std::uint32_t{0x100000}).error(), ConvertError{});
  EXPECT_EQ(npu::ImmediateValue12::from_raw(2048).error(), ConvertError{});
}

TEST(OperandValueBounds, MachineSizeInstructionAddressFailsWithTryFromError) {
  EXPECT_EQ(npu::InstructionAddress::try_from(std::size_t{0xFFFFF})->into_raw(), 0xFFFFFu);
  EXPECT_EQ(npu::InstructionAddress::try_from(std::size_t{0x100000}).error(), UtilsError::try_from_error());
}

TEST(OperandValueBounds, ImmediatesAsWideAsTheirStorageAcceptEveryValue) {
  // These return the value itself: there is nothing to check.
  static_assert(npu::ImmediateValue8::from_raw(-128).into_raw() == -128);
  static_assert(npu::ImmediateValue8::from_raw(127).into_raw() == 127);
  static_assert(npu::UnsignedImmediateValue16::from_raw(65535).into_raw() == 65535);
  static_assert(npu::UnsignedImmediateValue8::from_raw(255).into_raw() == 255);
}

TEST(OperandValueBounds, UnsignedImmediate15FromWordRefusesASetBit15) {
  EXPECT_EQ(npu::UnsignedImmediateValue15::try_from(0x7FFFu)->into_raw(), 0x7FFF);
  EXPECT_EQ(npu::UnsignedImmediateValue15::try_from(0x10005u)->into_raw(), 5);
  EXPECT_EQ(npu::UnsignedImmediateValue15::try_from(0xFFFFFFFFu).error(), ConvertError{});
  EXPECT_FALSE(npu::UnsignedImmediateValue15::try_from(0x8000u).has_value());
}

TEST(OperandValueBounds, RegisterValueConversionsReportConvertError) {
  auto pe = npu::PeId::try_from(npu::RegisterValue::from_u32(64));
  ASSERT_FALSE(pe.has_value());
  EXPECT_EQ(pe.error().message(), "bitwise_type::ConvertError");
  EXPECT_NE(pe.error().find<ConvertError>(), nullptr);
  EXPECT_EQ(npu::PeId::try_from(npu::RegisterValue::from_u32(63))->into_raw(), 63);

  auto sfr = npu::SfrIndex::try_from(npu::RegisterValue::from_u32(0x10000001));
  ASSERT_FALSE(sfr.has_value());
  EXPECT_NE(sfr.error().find<ConvertError>(), nullptr);
}

// Default configuration: num_tasks 7, num_operands 4, completion_tag_width 5.
TEST(ConfiguredIndexes, TaskOperandAndCompletionBoundsFollowTheConfiguration) {
  ASSERT_EQ(npu::global_config().num_tasks, 7u);
  ASSERT_EQ(npu::global_config().num_operands, 4u);
  ASSERT_EQ(npu::global_config().completion_tag_width, 5u);
  auto completion = [](std::uint32_t word) {
    return npu::CompletionId::try_from(npu::RegisterValue::from_u32(word)).has_value();
  };
  expect_bounds({
      {"TaskIndex 6", true, npu::TaskIndex::try_from(std::uint16_t{6}).has_value()},
      {"TaskIndex 7", false, npu::TaskIndex::try_from(std::uint16_t{7}).has_value()},
      {"TaskIndex 256", false, npu::TaskIndex::try_from(std::uint16_t{256}).has_value()},
      {"OperandIndex u8 3", true, npu::OperandIndex::try_from(std::uint8_t{3}).has_value()},
      {"OperandIndex u8 4", false, npu::OperandIndex::try_from(std::uint8_t{4}).has_value()},
      {"OperandIndex u64 3", true, npu::OperandIndex::try_from(std::uint64_t{3}).has_value()},
      {"OperandIndex u64 259", false, npu::OperandIndex::try_from(std::uint64_t{259}).has_value()},
      {"CompletionId 63", true, completion(63)},
      {"CompletionId 64", false, completion(64)},
      {"CompletionId 256", false, completion(256)},
  });
  EXPECT_EQ(npu::TaskIndex::try_from(std::uint16_t{7}).error(), ConvertError{});
  EXPECT_EQ(npu::OperandIndex::try_from(std::uint8_t{4}).error(), ConvertError{});
  auto refused = npu::CompletionId::try_from(npu::RegisterValue::from_u32(64));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find<ConvertError>(), nullptr);
}

TEST(ConfiguredIndexesOnDunmarB0, BoundsFollowTheSelectedConfiguration) {
  ASSERT_EQ(npu::global_config().num_operands, 8u);
  ASSERT_EQ(npu::global_config().num_tasks, 1u);
  EXPECT_TRUE(npu::OperandIndex::try_from(std::uint8_t{7}).has_value());
  EXPECT_FALSE(npu::OperandIndex::try_from(std::uint8_t{8}).has_value());
  EXPECT_TRUE(npu::TaskIndex::try_from(std::uint16_t{0}).has_value());
  EXPECT_FALSE(npu::TaskIndex::try_from(std::uint16_t{1}).has_value());
}

// Default configuration: size_dram_bulk 32, num_slices 64, io_alignment 64.
TEST(DramValues, AddressesAndSizesMustBeMultiplesOfTheBulk) {
  ASSERT_EQ(npu::global_config().size_dram_bulk, 32u);
  auto pair = npu::DramAddress::from_parts(npu::DramAddressLow::from_raw(0x20), npu::DramAddressHigh::from_raw(1));
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->into_raw(), 0x100000020u);

  auto misaligned =
      npu::DramAddress::from_parts(npu::DramAddressLow::from_raw(0x21), npu::DramAddressHigh::from_raw(1));
  ASSERT_FALSE(misaligned.has_value());
  EXPECT_EQ(misaligned.error(), UtilsError::alignment_error(32));
  EXPECT_EQ(npu::display_string(misaligned.error()), "32 alignment is required.");

  EXPECT_EQ(npu::DramAddress::try_from(std::uint64_t{4096})->into_raw(), 4096u);
  EXPECT_EQ(npu::DramAddress::try_from(std::uint64_t{4100}).error(), UtilsError::alignment_error(32));
  EXPECT_EQ(npu::DramSize::try_from(std::uint32_t{0})->into_raw(), 0u);
  EXPECT_EQ(npu::DramSize::try_from(std::uint32_t{33}).error(), UtilsError::alignment_error(32));
  EXPECT_EQ(npu::DramSize::try_from(std::uint64_t{0x200000000})->into_raw(), 0x200000000u);
  EXPECT_EQ(npu::DramSize::try_from(std::uint64_t{0x200000001}).error(), UtilsError::alignment_error(32));
}

TEST(DramValues, NarrowingTo32BitsFailsAboveTheLargest32BitValue) {
  auto low = npu::DramAddress::try_from(std::uint64_t{0xFFFFFFE0})->to_u32();
  ASSERT_TRUE(low.has_value());
  EXPECT_EQ(*low, 0xFFFFFFE0u);
  auto high = npu::DramAddress::try_from(std::uint64_t{0x100000000})->to_u32();
  ASSERT_FALSE(high.has_value());
  EXPECT_EQ(high.error().message(), "out of range integral type conversion attempted");
  EXPECT_NE(high.error().find<npu::TryFromIntError>(), nullptr);

  EXPECT_EQ(npu::checked_u32_from_u64(0xFFFFFFFFu).value(), 0xFFFFFFFFu);
  EXPECT_EQ(npu::checked_u32_from_u64(0x100000000u).error(), UtilsError::try_from_error());
}

TEST(DramValues, AlignmentConstantsComeFromTheConfiguration) {
  EXPECT_EQ(npu::dram_bulk_span(), 32u * 64u);
  EXPECT_EQ(npu::io_alignment(), 64u);
}

TEST(DramValuesOnVeltrina, BulkOf8AdmitsAddressesThatDunmarRefuses) {
  ASSERT_EQ(npu::global_config().size_dram_bulk, 8u);
  EXPECT_TRUE(npu::DramAddress::try_from(std::uint64_t{40}).has_value());
  EXPECT_EQ(npu::DramSize::try_from(std::uint32_t{12}).error(), UtilsError::alignment_error(8));
}

TEST(OperandValueText, DisplayForms) {
  struct Case {
    std::string actual;
    const char* expected;
  } cases[] = {
      {fmt::format("{}", npu::RegisterIndex<npu::PeId>::from_raw(3)), "r3(npu_isa::isa::PeId)"},
      {fmt::format("{}", npu::RegisterIndex<std::uint32_t>::from_raw(0)), "r0(u32)"},
      {fmt::format("{}", npu::RegisterIndex<npu::RegisterValue>::from_raw(31)), "r31(npu_isa::syntax::RegisterValue)"},
      {fmt::format("{}", npu::RegisterIndex<npu::ByteAddress<npu::MacAligned>>::from_raw(2)),
       "r2(npu_isa::isa::ByteAddress<npu_isa::isa::MacAligned>)"},
      {fmt::format("{}", npu::RegisterIndex<npu::DataRfOffset>::from_raw(7)), "r7(npu_isa::params::DataRfOffset)"},
      {fmt::format("{}", *npu::PeId::from_raw(3)), "$3"},
      {fmt::format("{}", *npu::SfrIndex::from_raw(17)), "z17"},
      {fmt::format("{}", *npu::TaskIndex::try_from(std::uint16_t{6})), "6"},
      {fmt::format("{}", *npu::InstructionAddress::try_from(std::uint32_t{0x400})), "1024"},
      {fmt::format("{}", *npu::DramAddress::try_from(std::uint64_t{4096})), "4096"},
      {fmt::format("{}", *npu::ImmediateValue12::from_raw(-5)), "-5"},
      {fmt::format("{}", *npu::UnsignedImmediateValue11::from_raw(2047)), "2047"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(OperandValueText, RegisterOperandsNameTheirValueType) {
  auto text = [](auto index) { return fmt::format("{}", index); };
  EXPECT_EQ(text(npu::RegisterIndex<std::int32_t>::from_raw(1)), "r1(i32)");
  EXPECT_EQ(text(npu::RegisterIndex<std::int8_t>::from_raw(1)), "r1(i8)");
  EXPECT_EQ(text(npu::RegisterIndex<npu::SfrIndex>::from_raw(1)), "r1(npu_isa::isa::SfrIndex)");
  EXPECT_EQ(text(npu::RegisterIndex<npu::CompletionId>::from_raw(1)), "r1(npu_isa::isa::CompletionId)");
  EXPECT_EQ(text(npu::RegisterIndex<npu::ByteAddress<npu::FetchWordAligned>>::from_raw(1)),
            "r1(npu_isa::isa::ByteAddress<npu_isa::isa::FetchWordAligned>)");
  EXPECT_EQ(text(npu::RegisterIndex<npu::DramAddressLow>::from_raw(1)), "r1(npu_isa::isa::DramAddressLow)");
  EXPECT_EQ(text(npu::RegisterIndex<npu::DramAddressHigh>::from_raw(1)), "r1(npu_isa::isa::DramAddressHigh)");
  EXPECT_EQ(text(npu::RegisterIndex<npu::DataOffsetSize>::from_raw(1)), "r1(npu_isa::params::DataOffsetSize)");
  EXPECT_EQ(text(npu::RegisterIndex<npu::FetchWriteSize>::from_raw(1)), "r1(npu_isa::params::FetchWriteSize)");
  EXPECT_EQ(text(npu::RegisterIndex<npu::DataConcatLimitSize>::from_raw(1)),
            "r1(npu_isa::params::DataConcatLimitSize)");
}

TEST(OperandValueText, DebugFormsAreTheTypeNameWithTheRawValue) {
  struct Case {
    std::string actual;
    const char* expected;
  } cases[] = {
      {npu::debug_string(*npu::PeId::from_raw(3)), "PeId(3)"},
      {npu::debug_string(*npu::DramAddress::try_from(std::uint64_t{4096})), "DramAddress(4096)"},
      {npu::debug_string(*npu::DramSize::try_from(std::uint64_t{64})), "DramSize(64)"},
      {npu::debug_string(npu::DramAddressHigh::from_raw(1)), "DramAddressHigh(1)"},
      {npu::debug_string(npu::RegisterIndex<std::int8_t>::from_raw(5)), "RegisterIndex(5)"},
      {npu::debug_string(*npu::SfrIndex::from_raw(17)), "SfrIndex(17)"},
      {npu::debug_string(*npu::OperandIndex::try_from(std::uint8_t{2})), "OperandIndex(2)"},
      {npu::debug_string(*npu::ImmediateValue20::from_raw(-7)), "ImmediateValue20(-7)"},
      {npu::debug_string(*npu::UnsignedImmediateValue2::from_raw(3)), "UnsignedImmediateValue2(3)"},
      {npu::debug_string(npu::RegisterValue::from_u32(0x12AB34CD)), "RegisterValue([205, 52, 171, 18])"},
      {npu::debug_string(npu::Memory::from_vec({1, 2, 255})), "Memory([1, 2, 255])"},
      {npu::debug_string(npu::OperandKind::Scalar), "Scalar"},
      {npu::debug_string(npu::OperandKind::Memory), "Memory"},
      {npu::debug_string(npu::DataOffsetSize::from_u32(0x00100020)), "DataOffsetSize(16, 32)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

TEST(IsaValueErrorText, DisplayAndDebugFormsOfEveryVariant) {
  struct Case {
    npu::IsaValueError error;
    const char* display;
    const char* debug;
  } cases[] = {
      {npu::IsaValueError::misaligned(100, 32), "32-bytes alignment expected for '100'.",
       "Misaligned { value: 100, align: 32 }"},
      {npu::IsaValueError::out_of_range("300"), "300 is out of range.", "OutOfRange { value: \"300\" }"},
      {npu::IsaValueError::invalid_bytes_conversion(3), "Value should be 4 bytes, but 3 bytes given.",
       "InvalidBytesConversion(3)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(npu::display_string(c.error), c.display);
    EXPECT_EQ(npu::debug_string(c.error), c.debug);
  }
}

TEST(RegisterValueBytes, FourBytesLowestFirstAndNothingElse) {
  const std::array<std::uint8_t, 4> one{1, 0, 0, 0};
  EXPECT_EQ(npu::RegisterValue::try_from_bytes(one)->to_u32(), 1u);
  const std::array<std::uint8_t, 4> word{0xCD, 0x34, 0xAB, 0x12};
  EXPECT_EQ(npu::RegisterValue::try_from_bytes(word)->to_u32(), 0x12AB34CDu);

  const std::array<std::uint8_t, 3> three{1, 2, 3};
  auto short_value = npu::RegisterValue::try_from_bytes(three);
  ASSERT_FALSE(short_value.has_value());
  EXPECT_EQ(short_value.error(), npu::IsaValueError::invalid_bytes_conversion(3));
  EXPECT_EQ(npu::display_string(short_value.error()), "Value should be 4 bytes, but 3 bytes given.");
  const std::array<std::uint8_t, 5> five{};
  EXPECT_EQ(npu::RegisterValue::try_from_bytes(five).error().bytes_given(), 5u);
}

TEST(RegisterValueBytes, FloatsTravelByBitPattern) {
  EXPECT_EQ(npu::RegisterValue::from_f32(1.0f).to_u32(), 0x3F800000u);
  EXPECT_EQ(npu::RegisterValue::from_u32(0xC0490FDB).to_f32(), -3.14159274f);
  EXPECT_EQ(npu::RegisterValue::bit_width(), 32u);
}

TEST(BitsToString, MostSignificantBitFirst) {
  EXPECT_EQ(npu::bits_to_string(0xA0000000, 0, 4), "1010");
  EXPECT_EQ(npu::bits_to_string(0x00000001, 28, 32), "0001");
  EXPECT_EQ(npu::bits_to_string(0xFE000000, 0, 7), "1111111");
  EXPECT_EQ(npu::bits_to_string(0xFFFFFFFF, 5, 5), "");
  EXPECT_EQ(npu::bits_to_string(0xFFFFFFFF, 6, 5), "");
  EXPECT_THROW(npu::bits_to_string(0, 30, 33), npu::FatalError);
}

TEST(PackedPairs, UpperHalfFirst) {
  EXPECT_EQ(npu::split_u16_pair(0x00100020), (std::pair<std::uint16_t, std::uint16_t>{0x0010, 0x0020}));
  EXPECT_EQ(npu::split_u16_pair(0xFFFF0000), (std::pair<std::uint16_t, std::uint16_t>{0xFFFF, 0}));
  const auto fetch = npu::FetchWriteSize::from_u32(0x12345678);
  EXPECT_EQ(fetch.rf_size, 0x1234);
  EXPECT_EQ(fetch.fetch_size, 0x5678);
  EXPECT_EQ(fetch.into_raw(), 0x12345678u);
}

TEST(IntegerConversions, SignExtensionAndNarrowing) {
  EXPECT_EQ(npu::from_signed<std::int32_t>(std::int8_t{-1}), -1);
  EXPECT_EQ(npu::from_signed<std::int32_t>(std::int16_t{-2048}), -2048);
  EXPECT_EQ(npu::from_signed<std::int64_t>(std::int16_t{-1}), -1);
  EXPECT_EQ(npu::from_signed<std::int64_t>(std::numeric_limits<std::int32_t>::min()),
            std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(npu::try_int_from<std::int16_t>(std::uint16_t{0x7FFF}).value(), 0x7FFF);
  EXPECT_EQ(npu::try_int_from<std::int16_t>(std::uint16_t{0x8000}).error(), npu::TryFromIntError{});
  EXPECT_EQ(npu::debug_string(npu::TryFromIntError{}), "TryFromIntError(())");
}

}  // namespace
