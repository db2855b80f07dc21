// The SFR instructions write the same words into every slice's SFR image,
// from immediates, registers or words that the program keeps in the
// instruction memory.

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include "config/config.hpp"
#include "isa/sfr/register_map.hpp"
#include "pe/execute_test_support.hpp"
#include "support/fatal_message.hpp"

namespace npu {
namespace {

using testing::fatal_message;
using testing::imm;
using testing::r;
using testing::sfr;
using testing::TestPe;
using testing::TestTask;

// Assembles the word byte by byte, lowest byte first, so the result does not depend on the host's
// byte order. Word 5, for example, is bytes 20 to 23. The index is not checked here and must be
// below RegisterMap::WORDS.
std::uint32_t word_of(const RegisterMap& map, std::size_t index) {
  const std::span<const std::uint8_t> bytes = map.bytes();
  const std::size_t at = index * 4;
  return std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8) | (std::uint32_t{bytes[at + 2]} << 16) |
         (std::uint32_t{bytes[at + 3]} << 24);
}

// Every slice's image holds `words` from word `first` on and zeros elsewhere.
void expect_every_slice_holds(TestTask& task, std::size_t first, std::span<const std::uint32_t> words) {
  const std::span<const RegisterMap> maps = task.tensor_unit().register_maps();
  // A failed assertion returns from this helper only; the calling test carries on with its next
  // statement.
  ASSERT_EQ(maps.size(), global_config().num_slices);
  for (std::size_t slice = 0; slice < maps.size(); ++slice) {
    for (std::size_t index = 0; index < RegisterMap::WORDS; ++index) {
      // With empty `words` this is false for every index, so passing {} checks that the whole
      // image is still zero.
      const bool inside = index >= first && index < first + words.size();
      ASSERT_EQ(word_of(maps[slice], index), inside ? words[index - first] : 0u)
          << "slice " << slice << " word " << index;
    }
  }
}

// The inverse of word_of, writing the lowest byte first. It does not grow the image, so all four
// bytes from `at` must already exist.
void put_word(std::vector<std::uint8_t>& image, std::size_t at, std::uint32_t word) {
  for (std::size_t i = 0; i < 4; ++i) image[at + i] = static_cast<std::uint8_t>(word >> (8 * i));
}

// The steps build on each other in one task: 0x1111AAAA becomes 0xBEEFAAAA, then 0xBEEF0042.
// Reordering them changes the expected words.
TEST(ExecuteSfr, HalfWritesKeepTheOtherHalfInEverySlice) {
  TestPe pe;
  TestTask task(pe);
  task.set_reg(4, 0x1111AAAA);
  ASSERT_EQ(task.run(insn::SetSfrFromRegister{r<std::uint32_t>(4), sfr(5)}), ExecutionResult::next_instruction());
  const std::uint32_t whole[] = {0x1111AAAA};
  expect_every_slice_holds(task, 5, whole);

  ASSERT_TRUE(task.run(insn::SetSfrFromImmediateH{sfr(5), imm<UnsignedImmediateValue16>(0xBEEF)}));
  const std::uint32_t high[] = {0xBEEFAAAA};
  expect_every_slice_holds(task, 5, high);

  ASSERT_TRUE(task.run(insn::SetSfrFromImmediateL{sfr(5), imm<UnsignedImmediateValue16>(0x0042)}));
  const std::uint32_t low[] = {0xBEEF0042};
  expect_every_slice_holds(task, 5, low);
}

// Offsets count words of four bytes from the pc, 0x40. The immediate form with offset 2 reads from
// 0x40 + 8 = 0x48; the register form with -4 reads from 0x40 - 16 = 0x30.
TEST(ExecuteSfr, WordsComeFromTheInstructionMemoryRelativeToTheInstruction) {
  TestPe pe;
  put_word(pe.image, 0x30, 0x01020304);
  put_word(pe.image, 0x34, 0xA0B0C0D0);
  put_word(pe.image, 0x48, 0xCAFEF00D);
  put_word(pe.image, 0x4C, 0x00000007);
  put_word(pe.image, 0x50, 0xFFFFFFFF);
  pe.engine.set_pc(0x40);

  TestTask immediate(pe);
  ASSERT_TRUE(immediate.run(
      insn::LoadSfrFromInstructionMemoryI{imm<UnsignedImmediateValue8>(2), imm<UnsignedImmediateValue8>(3), sfr(10)}));
  const std::uint32_t ahead[] = {0xCAFEF00D, 0x00000007, 0xFFFFFFFF};
  expect_every_slice_holds(immediate, 10, ahead);

  // A new task brings a zeroed tensor unit. Reusing the first would leave words 10 to 12 set and
  // fail the zeros-elsewhere check.
  TestTask from_register(pe);
  from_register.set_reg(6, static_cast<std::uint32_t>(-4));
  // Two words from 218 end exactly at 220, the number of SFR words, so this is the highest range
  // that fits.
  ASSERT_TRUE(from_register.run(
      insn::LoadSfrFromInstructionMemory{r<std::int32_t>(6), imm<UnsignedImmediateValue11>(2), sfr(218)}));
  const std::uint32_t behind[] = {0x01020304, 0xA0B0C0D0};
  expect_every_slice_holds(from_register, 218, behind);

  // A count of zero succeeds and writes nothing.
  TestTask nothing(pe);
  ASSERT_TRUE(nothing.run(
      insn::LoadSfrFromInstructionMemoryI{imm<UnsignedImmediateValue8>(0), imm<UnsignedImmediateValue8>(0), sfr(3)}));
  expect_every_slice_holds(nothing, 0, {});
}

// -17 words is -68 bytes, so the start would be 64 - 68 = -4, which has no unsigned form. -16
// would start exactly at byte 0. The result is an error, not a fatal stop.
TEST(ExecuteSfr, AStartBeforeTheImageFailsWithTheConversionError) {
  TestPe pe;
  pe.engine.set_pc(0x40);
  TestTask task(pe);
  task.set_reg(6, static_cast<std::uint32_t>(-17));
  const Result<ExecutionResult> refused =
      task.run(insn::LoadSfrFromInstructionMemory{r<std::int32_t>(6), imm<UnsignedImmediateValue11>(1), sfr(0)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "out of range integral type conversion attempted");
  expect_every_slice_holds(task, 0, {});
}

TEST(ExecuteSfr, RangesBeyondTheImageOrTheSfrWordsAreFatal) {
  TestPe pe;
  // The resize must come before the task is built, because the environment's span fixes the image
  // length at that point.
  pe.image.resize(0x100);
  pe.engine.set_pc(0xF8);
  TestTask task(pe);
  // The read starts at 0xF8 + 4 = 252 and two words end at 260, past the 256 bytes of the image.
  EXPECT_EQ(fatal_message([&] {
              (void)task.run(insn::LoadSfrFromInstructionMemoryI{imm<UnsignedImmediateValue8>(1),
                                                                 imm<UnsignedImmediateValue8>(2), sfr(0)});
            }),
            "range end index 260 out of range for slice of length 256");
  // Here the read ends exactly at 256 and fits, so the destination fails instead: 219 * 4 + 8 =
  // 884, against 220 * 4 = 880.
  EXPECT_EQ(fatal_message([&] {
              (void)task.run(insn::LoadSfrFromInstructionMemoryI{imm<UnsignedImmediateValue8>(0),
                                                                 imm<UnsignedImmediateValue8>(2), sfr(219)});
            }),
            "range end index 884 out of range for slice of length 880");
  EXPECT_EQ(fatal_message([&] {
              (void)task.run(insn::SetSfrFromImmediateL{sfr(220), imm<UnsignedImmediateValue16>(1)});
            }),
            "index out of bounds: the len is 220 but the index is 220");
  // Word 219 was inside the image in the second case, so this also shows that a refused range is
  // not partly written.
  expect_every_slice_holds(task, 0, {});
}

}  // namespace
}  // namespace npu
