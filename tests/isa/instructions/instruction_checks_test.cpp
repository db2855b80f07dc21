/*
 * Each test fills a register file with chosen words, runs one instruction's validation against it
 * and compares the message with the expected text, where an empty string means the check passed.
 * The register-to-word pairing is fixed by holding(): the first word of a list lands in register
 * 1, so the instructions under test name their operands from register 1 upwards. Addresses are
 * built by at() from a slice and an offset, and the numbers in the expected messages follow from
 * the default configuration. One rule needs another configuration, so its test writes a temporary
 * file and starts the test binary again in a child process.
 */
#include "isa/instructions/instruction_checks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "isa/sfr/tensor_config.hpp"
#include "support/operands.hpp"
#include "support/subprocess.hpp"

namespace npu {
namespace {

using FW = ByteAddress<FetchWordAligned>;
using MA = ByteAddress<MacAligned>;
using RV = RegisterValue;

using testing::imm;
using testing::r;

// The byte address of `offset` in `slice` (default configuration: slices of
// 1 MiB in the address space, 64 slices, fetch words of 8 bytes, MAC width 32).
std::uint32_t at(std::uint32_t slice, std::uint32_t offset) {
  // Slices follow one another in the address space, so at(1, 128) is 1048576 + 128 = 1048704. The
  // slice size comes from the configuration in force, whereas the expected messages spell out the
  // default numbers.
  return slice * global_config().size_sram_slice_address_space + offset;
}

// A register file whose registers 1, 2, ... hold `words`; the rest are 0.
RegisterSet holding(const std::vector<std::uint32_t>& words) {
  // Register 0 stays 0 because the words start at register 1. The bounds-checked access throws if
  // a test passes more words than the file has registers above 0.
  std::vector<std::uint32_t> file(global_config().num_registers, 0);
  for (std::size_t i = 0; i < words.size(); ++i) file.at(i + 1) = words[i];
  return RegisterSet(std::move(file));
}

// "" for a passing check, else the report's message.
std::string outcome(const Result<void>& result) { return result ? "" : result.error().message(); }

// Joins the steps above: words into registers, validation, message. Tests that need a register
// file of another size, or the error object itself, call validate() directly.
std::string check(const BaseInstruction& instruction, const std::vector<std::uint32_t>& words) {
  return outcome(validate(instruction, holding(words)));
}

// The register numbers match the order of the word lists: a list {begin, end, destination} fills
// registers 1, 2 and 3. Reordering the operands would silently change what every row for these
// instructions means.
const insn::ParallelCopy COPY{r<FW>(1), r<FW>(2), r<FW>(3)};
const insn::ParallelMemSet MEMSET{r<FW>(1), r<FW>(2), r<RV>(3)};
const insn::Relu RELU{r<FW>(1), r<FW>(2), r<FW>(3), r<std::int8_t>(4), r<std::int8_t>(5)};

// The range applies to the three shift operators and to no other operator in the table: Add takes
// -1024 and CountLeadingZero takes 32. Both bounds are probed from either side, with 31 passing
// and 32 and -1 refused.
TEST(InstructionChecks, ImmediateShiftsLieInZeroTo31) {
  using Op = ImmediateOperatorIndex;
  const std::string range = "Valid range of value of ShiftLeft, ShiftRightLogical, ShiftRightArithmetic is [0, 31].";
  struct Case {
    Op func;
    std::int64_t value;
    std::string message;
  } cases[] = {
      {Op::ShiftLeft, 31, ""},
      {Op::ShiftLeft, 32, range},
      {Op::ShiftLeft, -1, range},
      {Op::ShiftRightLogical, 0, ""},
      {Op::ShiftRightLogical, 1023, range},
      {Op::ShiftRightArithmetic, -1024, range},
      {Op::Add, -1024, ""},
      {Op::Add, 1023, ""},
      {Op::CountLeadingZero, 32, ""},
  };
  for (const Case& c : cases) {
    // The word list is empty, so the registers are zero and the outcome depends on the immediate
    // alone.
    EXPECT_EQ(check(insn::ImmediateOperator{r<RV>(1), r<RV>(2), c.func, imm<ImmediateValue11>(c.value)}, {}), c.message)
        << enum_name(c.func) << " " << c.value;
    // The form with an option has an 8-bit signed immediate, so rows such as 1023 or -1024 cannot
    // be expressed in it and are tried in the 11-bit form only.
    if (c.value >= -128 && c.value <= 127) {
      EXPECT_EQ(check(insn::ImmediateOperatorWithOption{r<RV>(1), r<RV>(2), c.func, imm<UnsignedImmediateValue3>(7),
                                                        imm<ImmediateValue8>(c.value)},
                      {}),
                c.message)
          << enum_name(c.func) << " " << c.value << " with option";
    }
  }
  // The loop skips ShiftRightArithmetic for this form, since its row holds -1024. The lowest 8-bit
  // value, -128, covers that operator.
  EXPECT_EQ(check(insn::ImmediateOperatorWithOption{r<RV>(1), r<RV>(2), Op::ShiftRightArithmetic,
                                                    imm<UnsignedImmediateValue3>(0), imm<ImmediateValue8>(-128)},
                  {}),
            range);
}

// The slice distance counts in both directions: from slice 5 to slice 2 it is 3, refused just like
// 0 to 3. The last destination slice is the destination's slice plus the extent of the source, so
// a source over slices 0 to 1 copied to slice 63 would end in slice 64, while 30 to 31 copied to
// 62 ends in 63 and passes.
TEST(InstructionChecks, ParallelCopyKeepsSlicesWithinRangeWithoutTailOverlap) {
  struct Case {
    std::uint32_t begin, end, destination;
    std::string message;
  } cases[] = {
      // Source in slice 0 alone: the slice distance must be 0 or a power of two.
      {at(0, 0), at(0, 0), at(3, 0), "index_diff(3) should be 0 or a power of two"},
      {at(0, 0), at(0, 0), at(2, 0), ""},
      {at(0, 0), at(0, 0), at(4, 0), ""},
      {at(5, 0), at(5, 0), at(2, 0), "index_diff(3) should be 0 or a power of two"},
      // The destination would start inside the source rows of slice 0 or 1.
      {at(0, 0), at(1, 128), at(0, 64), "in-slice tail overlapping parallel copy is not allowed"},
      {at(0, 64), at(1, 128), at(1, 128), "in-slice tail overlapping parallel copy is not allowed"},
      // Onto itself, and at those offsets in slices without source rows.
      {at(0, 64), at(1, 128), at(0, 64), ""},
      {at(0, 0), at(1, 128), at(2, 64), ""},
      // The destination's last slice is 63 at most.
      {at(0, 0), at(1, 0), at(63, 0), "dst_end_index(64) should not exceed num_slices(64)"},
      {at(30, 0), at(31, 0), at(62, 0), ""},
      // Unordered sources, whatever the destination holds.
      {at(0, 64), at(1, 0), 4, "end_offset(0) should be greater than or equal to begin_offset(64)"},
      {at(1, 0), at(0, 0), 4, "end_index(0) should be greater than or equal to begin_index(1)"},
      {at(0, 0), at(0, 8), 4, "TryFromError"},
      {4, at(0, 8), at(0, 0), "TryFromError"},
  };
  for (const Case& c : cases) {
    // Rows with destination 4 also hold a misaligned address, as 4 is no multiple of 8. Where the
    // source is unordered too, the order message wins, so the source is judged before the
    // destination.
    EXPECT_EQ(check(COPY, {c.begin, c.end, c.destination}), c.message)
        << c.begin << ".." << c.end << " -> " << c.destination;
  }
  // The text alone could come from another error. Looking the error up by type proves that a
  // caller can recognise the failed conversion of 12, which is not a multiple of 8, without
  // parsing the message.
  const Result<void> misaligned = validate(COPY, holding({0, 8, 12}));
  ASSERT_FALSE(misaligned);
  EXPECT_EQ(*misaligned.error().find<UtilsError>(), UtilsError::try_from_error());
}

// The width is the last slice minus the first plus one and must equal 64. Slices 0 to 62 and
// slices 1 to 63 both give 63 and are refused. The begin 8 fails because it is a multiple of 8 but
// not of 32, whereas the end 40 in a passing row needs no more than the 8.
TEST(InstructionChecks, TransfersCoverEverySliceFromAMacAlignedBegin) {
  const insn::SendMemory send{r<MA>(1), r<FW>(2), r<PeId>(3), r<CompletionId>(4)};
  const insn::ParallelLoadMemory load{r<MA>(1), r<FW>(2), r<DramAddressLow>(3), r<DramAddressHigh>(4),
                                      r<CompletionId>(5)};
  const insn::ParallelStoreMemory store{r<MA>(1), r<FW>(2), r<DramAddressLow>(3), r<DramAddressHigh>(4),
                                        r<CompletionId>(5)};
  struct Case {
    std::uint32_t begin, end;
    std::string message;
  } cases[] = {
      {at(0, 0), at(63, 0), ""},
      {at(0, 32), at(63, 40), ""},
      {at(0, 0), at(62, 64), "invalid memory region: width should be num_slices."},
      {at(1, 0), at(63, 0), "invalid memory region: width should be num_slices."},
      {at(0, 64), at(63, 0), "end_offset(0) should be greater than or equal to begin_offset(64)"},
      {at(1, 0), at(0, 0), "end_index(0) should be greater than or equal to begin_index(1)"},
      // The begin must be MAC-aligned, the end only fetch-word aligned.
      {at(0, 8), at(63, 8), "TryFromError"},
      {at(0, 0), at(63, 4), "TryFromError"},
  };
  // The other registers hold values their kinds refuse: they are not read.
  for (const Case& c : cases) {
    // The list fits the longest of the three instructions. SendMemory names four registers and
    // leaves the fifth word unused.
    const std::vector<std::uint32_t> words = {c.begin, c.end, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
    EXPECT_EQ(check(send, words), c.message) << "send " << c.begin << ".." << c.end;
    EXPECT_EQ(check(load, words), c.message) << "load " << c.begin << ".." << c.end;
    EXPECT_EQ(check(store, words), c.message) << "store " << c.begin << ".." << c.end;
  }
}

// Both instructions take a region whose end may equal its begin, but they report disorder
// differently. The fill first compares whole addresses, so slice 1 offset 0 against slice 0 offset
// 8 reads as 1048576 against 8. The rectifier names the slice indices 1 and 0 for the same row.
TEST(InstructionChecks, FillAndRectifyNeedOrderedRegions) {
  struct Case {
    std::uint32_t begin, end;
    std::string memset_message;
    std::string relu_message;
  } cases[] = {
      {128, 128, "", ""},
      {at(0, 0), at(63, 1024), "", ""},
      {128, 64, "end(64) should be greater than or equal to begin(128).",
       "begin_offset(128) should be <= end_offset(64)."},
      // A later slice at a lower offset: the end lies after the begin, but
      // the rows are reversed.
      {at(0, 64), at(1, 0), "begin_offset(64) should be <= end_offset(0).",
       "begin_offset(64) should be <= end_offset(0)."},
      // An earlier slice at an equal or larger offset.
      {at(1, 0), at(0, 0), "end(0) should be greater than or equal to begin(1048576).",
       "end_index(0) should be greater than or equal to begin_index(1)"},
      {at(1, 0), at(0, 8), "end(8) should be greater than or equal to begin(1048576).",
       "end_index(0) should be greater than or equal to begin_index(1)"},
      {12, 16, "TryFromError", "TryFromError"},
  };
  // The fill value and the clip bounds are not read.
  for (const Case& c : cases) {
    // One list serves both expectations: the third register is the fill value for one instruction
    // and the destination for the other.
    EXPECT_EQ(check(MEMSET, {c.begin, c.end, 0xFFFFFFFF}), c.memset_message) << c.begin << ".." << c.end;
    EXPECT_EQ(check(RELU, {c.begin, c.end, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF}), c.relu_message)
        << c.begin << ".." << c.end;
  }
}

// With 2-byte fetch words a row can be half a register value; no built-in
// configuration has them. This suite runs in the child that the next test
// starts (and is skipped where a run of the whole binary meets it).
TEST(InstructionChecksOnHalfWordSramInChild, RowsOfFillsAreWholeRegisterValues) {
  // The height is the end offset minus the begin offset plus one fetch word. With 2-byte words, 0
  // to 0 gives 2 and 6 to 10 gives 6, neither a multiple of the 4-byte register value, while 0 to
  // 2 gives 4 and passes.
  if (global_config().sram_access_width != 2) GTEST_SKIP() << "needs 2-byte fetch words";
  EXPECT_EQ(check(MEMSET, {0, 0, 0}), "height(2) % SIZE_OF_REGISTER_VALUE.");
  EXPECT_EQ(check(MEMSET, {0, 2, 0}), "");
  EXPECT_EQ(check(RELU, {6, at(3, 10)}), "height(6) % SIZE_OF_REGISTER_VALUE.");
}

TEST(InstructionChecks, RowsOfFillsAreWholeRegisterValues) {
  // The process id keeps test processes that run at the same time from sharing, and removing, one
  // another's file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("npu-half-word-sram-" + std::to_string(getpid()) + ".yaml");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the child reads the file.
  std::ofstream(path) << "sram_access_width: 2\n";
  // A fresh process: this one has loaded its configuration already.
  const testing::ChildResult child = testing::run_isolated(
      [] {
        // A successful execl does not return: it replaces the process image, and with it any
        // configuration already loaded. Reaching the next line therefore means that the start
        // failed.
        execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=InstructionChecksOnHalfWordSramInChild.*", nullptr);
        fatal("cannot start the test binary again");
      },
      {{"NPU_GLOBAL_CONFIG_PATH", path.string()}});
  std::filesystem::remove(path);
  EXPECT_EQ(child.exit_code, 0) << child.output;
  // The exit code alone is not enough, because GoogleTest also exits with 0 when the filter
  // matches nothing or the test is skipped. This line and the next demand that one test really
  // ran.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test."), std::string::npos) << child.output;
  EXPECT_EQ(child.output.find("SKIPPED"), std::string::npos) << child.output;
}

// The size is checked before the distance: 12 with distance 0 breaks both rules and reports the
// size. A distance of 0 gets the ordinary message although no remainder by 0 exists, and 128 is
// refused because 64 % 128 is 64.
TEST(InstructionChecks, TensorLoadsSpreadWholeWordsOverDividingDistances) {
  const insn::LoadAccumulator accumulator{r<FW>(1), r<DataConcatLimitSize>(2), r<std::uint32_t>(3)};
  const insn::LoadSfr sfr{r<FW>(1), r<std::uint32_t>(2), r<std::uint32_t>(3), r<SfrIndex>(4), r<DataOffsetSize>(5)};
  // The source, the destination and the offset pair are not read.
  const std::uint32_t unread = 0xFFFFFFFF;
  struct Case {
    std::uint32_t size, partition_distance;
    std::string message;
  } cases[] = {
      {64, 1, ""},
      {64, 2, ""},
      {64, 64, ""},
      {0, 64, ""},
      {64, 0, "num_slices(64) % partition_distance(0) should be 0."},
      {64, 3, "num_slices(64) % partition_distance(3) should be 0."},
      {64, 128, "num_slices(64) % partition_distance(128) should be 0."},
      {12, 0, "size(12) % sram_access_width(8) should be 0."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check(sfr, {unread, c.size, c.partition_distance, unread, unread}), c.message)
        << c.size << " / " << c.partition_distance;
    // The accumulator load takes its size from the low half of its register.
    EXPECT_EQ(check(accumulator, {unread, 0x00050000 | c.size, c.partition_distance}), c.message)
        << c.size << " / " << c.partition_distance;
    // The shared rule, called with plain numbers, must give the same message as both instructions.
    EXPECT_EQ(outcome(check_memory_region(c.size, c.partition_distance)), c.message);
  }
  // The same register word read in two ways: the accumulator load sees the low half, 0x41 = 65,
  // and the other load sees all 32 bits, 5 * 65536 + 65 = 327745.
  EXPECT_EQ(check(accumulator, {unread, 0x00050041, 1}), "size(65) % sram_access_width(8) should be 0.");
  EXPECT_EQ(check(sfr, {unread, 0x00050041, 1, unread, unread}), "size(327745) % sram_access_width(8) should be 0.");
}

// All-ones words would be misaligned addresses if they were converted, so a pass shows that these
// checks leave them alone. The register form of ShiftLeft passes as well: the range 0 to 31 is
// enforced for immediates, not for a shift amount held in a register.
TEST(InstructionChecks, OtherInstructionsPassWithoutReadingRegisters) {
  const std::vector<std::uint32_t> all_ones(8, 0xFFFFFFFF);
  const BaseInstruction instructions[] = {
      insn::Nop{},
      insn::Exit{},
      insn::Macro{},
      insn::Mov{r<std::int32_t>(1), r<std::int32_t>(2)},
      insn::CommitMemory{r<DramAddressLow>(1), r<DramAddressHigh>(2), r<std::uint32_t>(3)},
      insn::ReceiveMemory{r<MA>(1), r<PeId>(2), r<CompletionId>(3)},
      insn::LoadRegisterFile{r<FW>(1), r<FetchWriteSize>(2), r<DataRfOffset>(3), r<std::uint32_t>(4),
                             r<std::int8_t>(5)},
      insn::LoadTensorMemory{r<MA>(1), r<std::int32_t>(2), r<DramAddressLow>(3), r<DramAddressHigh>(4),
                             r<CompletionId>(5)},
      insn::RegisterOperator{r<RV>(1), r<RV>(2), r<RV>(3), RegisterOperatorIndex::ShiftLeft,
                             imm<UnsignedImmediateValue3>(0)},
      insn::WaitForCompletion{r<CompletionId>(1)},
  };
  for (const BaseInstruction& instruction : instructions) {
    EXPECT_EQ(check(instruction, all_ones), "") << instruction.name();
  }
}

// The registers hold the reversed region 128 to 64, so a fill has two possible faults. With a
// payload it must not have, the payload message comes first; without one, the region message
// appears.
TEST(InstructionChecks, TheRecordsPayloadIsCheckedFirst) {
  const RegisterSet unordered = holding({128, 64, 0});
  EXPECT_EQ(outcome(validate(InstructionWithPayload(MEMSET, FetchOnly{}), unordered)),
            "Non-tensor instruction cannot have tensor configs");
  EXPECT_EQ(outcome(validate(InstructionWithPayload(MEMSET), unordered)),
            "end(64) should be greater than or equal to begin(128).");
  EXPECT_EQ(outcome(validate(InstructionWithPayload(insn::Macro{}), unordered)),
            "macro instruction should have a tensor config");
  EXPECT_EQ(outcome(validate(InstructionWithPayload(insn::Macro{}, FetchOnly{}), unordered)), "");
}

// Four registers are r0 to r3. The error names r5, the end of the region, and not r6. In the
// second instruction r6 holds the fill value, which is not read, so its absence goes unnoticed.
TEST(InstructionChecks, ARegisterBeyondTheFileIsRefused) {
  const RegisterSet four(std::vector<std::uint32_t>(4, 0));
  EXPECT_EQ(outcome(validate(insn::ParallelMemSet{r<FW>(0), r<FW>(5), r<RV>(6)}, four)),
            "register r5 does not exist: the register file has 4 registers");
  EXPECT_EQ(outcome(validate(insn::ParallelMemSet{r<FW>(0), r<FW>(3), r<RV>(6)}, four)), "");
}

}  // namespace
}  // namespace npu
