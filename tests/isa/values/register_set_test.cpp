/*
 * Checks that a register file of 32-bit words gives back a value shaped by the type the register
 * index carries. The helper `r` picks that type, and `holding` builds a file with one raw word, so
 * a single bit pattern can be read in several ways. Types that can hold every word are read
 * directly, narrower ones give a result that may hold an error, and a register number past the end
 * is fatal. Expected sizes come from the global configuration, so the figures hold only under the
 * configuration each test expects.
 */
#include "isa/values/register_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/fatal_message.hpp"

namespace {

using npu::RegisterIndex;
using npu::RegisterSet;

// The number is not checked against the size of a file here. An index such as 255 can be built,
// and the fault appears only when a read or write uses it.
template <class T>
RegisterIndex<T> r(std::uint8_t number) {
  return RegisterIndex<T>::from_raw(number);
}

RegisterSet holding(std::uint32_t word) { return RegisterSet(std::vector<std::uint32_t>{word}); }

using npu::testing::fatal_message;

TEST(RegisterSet, WrittenWordsReadBackAsPlainIntegers) {
  RegisterSet registers = RegisterSet::zeroed();
  registers.write(r<std::uint32_t>(5), std::uint32_t{42});
  EXPECT_EQ(registers.read(r<std::uint32_t>(5)), 42u);
  EXPECT_EQ(registers.read(r<std::uint32_t>(4)), 0u);

  registers.write(r<std::int32_t>(6), std::int32_t{-1});
  EXPECT_EQ(registers.read(r<std::uint32_t>(6)), 0xFFFFFFFFu);
  EXPECT_EQ(registers.read(r<std::int32_t>(6)), -1);
  // The word 0xFFFFFFFF is -1 as a signed 32-bit integer, which fits a signed byte, so the
  // narrowing read succeeds.
  EXPECT_EQ(registers.read(r<std::int8_t>(6)).value(), -1);

  registers.write(r<npu::RegisterValue>(7), npu::RegisterValue::from_u32(0x12AB34CD));
  EXPECT_EQ(registers.read(r<npu::RegisterValue>(7)), npu::RegisterValue::from_u32(0x12AB34CD));
  EXPECT_EQ(registers.read(r<npu::DramAddressLow>(7)).into_raw(), 0x12AB34CDu);
  EXPECT_EQ(registers.read(r<npu::DramAddressHigh>(7)).into_raw(), 0x12AB34CDu);
}

// The whole word counts as a signed 32-bit number and must lie in -128..127. 0x80 is therefore
// +128 and refused, although its low byte alone would read as -128, and 0xFFFFFF7F is -129.
TEST(RegisterSet, SignedByteReadsRefuseWordsOutsideTheByteRange) {
  EXPECT_EQ(holding(0xFFFFFF80).read(r<std::int8_t>(0)).value(), -128);
  EXPECT_EQ(holding(0x7F).read(r<std::int8_t>(0)).value(), 127);
  EXPECT_EQ(holding(0x80).read(r<std::int8_t>(0)).error(), npu::TryFromIntError{});
  EXPECT_FALSE(holding(0xFFFFFF7F).read(r<std::int8_t>(0)).has_value());
}

// Default configuration: completion_tag_width 5.
TEST(RegisterSet, BoundedReadsReturnAReportCarryingConvertError) {
  EXPECT_EQ(holding(63).read(r<npu::PeId>(0))->into_raw(), 63);
  EXPECT_EQ(holding(511).read(r<npu::SfrIndex>(0))->into_raw(), 511);
  EXPECT_EQ(holding(63).read(r<npu::CompletionId>(0))->into_raw(), 63);

  // Each limit is passed by one. The extra 256 has a low byte of zero, so it would slip through if
  // the word were cut to a byte before the range check.
  const npu::Report refusals[] = {
      holding(64).read(r<npu::PeId>(0)).error(),
      holding(512).read(r<npu::SfrIndex>(0)).error(),
      holding(64).read(r<npu::CompletionId>(0)).error(),
      holding(256).read(r<npu::CompletionId>(0)).error(),
  };
  for (const npu::Report& refusal : refusals) {
    EXPECT_EQ(refusal.message(), "bitwise_type::ConvertError");
    EXPECT_NE(refusal.find<npu::ConvertError>(), nullptr);
  }
}

// The upper half goes to the first field checked in each pair. `data_offset` is thus the upper
// half in one type and the lower half in another, so the field name does not tell its position.
TEST(RegisterSet, PackedPairsSplitIntoUpperAndLowerHalves) {
  const RegisterSet registers = holding(0x00100020);
  const auto offset_size = registers.read(r<npu::DataOffsetSize>(0));
  EXPECT_EQ(offset_size.data_offset, 0x0010);
  EXPECT_EQ(offset_size.data_size, 0x0020);
  const auto fetch_write = registers.read(r<npu::FetchWriteSize>(0));
  EXPECT_EQ(fetch_write.rf_size, 0x0010);
  EXPECT_EQ(fetch_write.fetch_size, 0x0020);
  const auto concat_size = registers.read(r<npu::DataConcatLimitSize>(0));
  EXPECT_EQ(concat_size.concat, 0x0010);
  EXPECT_EQ(concat_size.size, 0x0020);
  const auto rf_offset = registers.read(r<npu::DataRfOffset>(0));
  EXPECT_EQ(rf_offset.rf_offset, 0x0010);
  EXPECT_EQ(rf_offset.data_offset, 0x0020);
}

// Default configuration: mac_width 32, sram_access_width 8.
TEST(RegisterSet, ByteAddressReadsCheckTheMarkersAlignment) {
  const RegisterSet registers(std::vector<std::uint32_t>{40, 64});
  using Fetch = npu::ByteAddress<npu::FetchWordAligned>;
  using Mac = npu::ByteAddress<npu::MacAligned>;
  // 40 is a multiple of 8 but not of 32, so only the first marker accepts it. `words()` counts
  // 8-byte words for both markers: 40 / 8 = 5 and 64 / 8 = 8.
  EXPECT_EQ(registers.read(r<Fetch>(0))->words(), 5u);
  EXPECT_EQ(registers.read(r<Mac>(0)).error(), npu::UtilsError::try_from_error());
  EXPECT_EQ(registers.read(r<Mac>(1))->words(), 8u);
  EXPECT_EQ(holding(41).read(r<Fetch>(0)).error(), npu::UtilsError::try_from_error());
}

TEST(RegisterSet, RegistersBeyondTheFileAreFatal) {
  RegisterSet registers = RegisterSet::zeroed();
  ASSERT_EQ(registers.size(), 32u);
  EXPECT_EQ(fatal_message([&] { (void)registers.read(r<std::uint32_t>(32)); }),
            "index out of bounds: the len is 32 but the index is 32");
  EXPECT_EQ(fatal_message([&] { registers.write(r<std::uint32_t>(255), std::uint32_t{1}); }),
            "index out of bounds: the len is 32 but the index is 255");
  // A bad register number stays fatal even for a type whose read can return an error.
  EXPECT_EQ(fatal_message([&] { (void)registers.read(r<npu::PeId>(40)); }),
            "index out of bounds: the len is 32 but the index is 40");
}

TEST(RegisterSet, DisplayListsEveryRegisterInHexWithoutFinalLineBreak) {
  EXPECT_EQ(fmt::format("{}", RegisterSet(std::vector<std::uint32_t>{1, 0x12AB34CD})),
            "[registers]\nr0: 0x00000001\nr1: 0x12AB34CD");
  // The line break comes before each register and not after it, so an empty file shows the heading
  // alone.
  EXPECT_EQ(fmt::format("{}", RegisterSet(std::vector<std::uint32_t>{})), "[registers]");
}

TEST(RegisterSetOnVeltrina, FileHasTheConfiguredRegisterCount) {
  // Stops the test at once under another configuration, since register 63 would not exist in a
  // file of 32.
  ASSERT_EQ(npu::global_config().num_registers, 64u);
  RegisterSet registers = RegisterSet::zeroed();
  EXPECT_EQ(registers.size(), 64u);
  registers.write(r<std::uint32_t>(63), std::uint32_t{7});
  EXPECT_EQ(registers.read(r<std::uint32_t>(63)), 7u);
  EXPECT_THROW((void)registers.read(r<std::uint32_t>(64)), npu::FatalError);
}

}  // namespace
