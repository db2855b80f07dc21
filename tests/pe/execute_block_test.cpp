// Block moves inside the SRAM: the fill, the clamp and the slice-parallel
// copy, their region checks and the limits that are fatal.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "pe/execute_test_support.hpp"
#include "support/fatal_message.hpp"
#include "support/resident_memory.hpp"
#include "support/walks.hpp"
#include "util/checked.hpp"

namespace npu {
namespace {

using testing::counting;
using testing::fatal_message;
using testing::r;
using testing::TestPe;
using testing::TestTask;

using Bytes = std::vector<std::uint8_t>;

// The marker type makes the read of this register check fetch-word alignment, which is where the
// "TryFromError" cases below come from.
RegisterIndex<ByteAddress<FetchWordAligned>> word_register(std::uint8_t number) {
  return r<ByteAddress<FetchWordAligned>>(number);
}

std::uint64_t word_bytes() { return global_config().sram_access_width; }

// The byte address of `offset` in `slice`, as a register holds it.
std::uint32_t sram(std::uint64_t slice, std::uint64_t offset) {
  // Computes in 64 bits and narrows last. Neither alignment nor the backed size of a slice is
  // checked, so the tests can also build ill-formed addresses with it.
  return convert<std::uint32_t>(
      checked_add(checked_mul(slice, std::uint64_t{global_config().size_sram_slice_address_space}), offset));
}

// A failed read is recorded and yields an empty vector, so the test goes on and the caller's
// comparison against non-empty bytes fails as well.
Bytes bytes_at(TestTask& task, std::uint64_t address, std::uint64_t size) {
  Result<Bytes> bytes = task.data_memory().read(address, size);
  if (!bytes) ADD_FAILURE() << bytes.error().message();
  return bytes ? *bytes : Bytes{};
}

// ASSERT_TRUE returns from this helper only. After a failed write the calling test is marked as
// failed but keeps running.
void put_bytes(TestTask& task, std::uint64_t address, const Bytes& bytes) {
  ASSERT_TRUE(task.data_memory().write(address, bytes));
}

// Builds a whole profile, so comparing with it also shows that the other counters stayed at zero.
ProfileData counted_tensor_executions(std::uint64_t count) {
  ProfileData profile;
  for (std::uint64_t i = 0; i < count; ++i) profile.inc_tensor_execution_count();
  return profile;
}

// Registers 1 and 2 hold the first and the last word of the region, both included, and register 3
// holds the 32-bit value.
insn::ParallelMemSet mem_set() { return insn::ParallelMemSet{word_register(1), word_register(2), r(3)}; }

// Registers 1 and 2 bound the source, 3 is the destination, and 4 and 5 are the lower and upper
// bounds, read as signed bytes.
insn::Relu relu() {
  return insn::Relu{word_register(1), word_register(2), word_register(3), r<std::int8_t>(4), r<std::int8_t>(5)};
}

// Registers 1 and 2 bound the source with the last word included, and register 3 is where its
// first word goes.
insn::ParallelCopy copy() { return insn::ParallelCopy{word_register(1), word_register(2), word_register(3)}; }

TEST(ExecuteBlock, MemSetWritesTheValuesLittleEndianBytesIntoEverySliceAtBeginsOffset) {
  TestPe pe;
  TestTask task(pe);
  const std::uint64_t offset = 4 * word_bytes();
  const std::uint64_t height = 2 * word_bytes();
  // Marks slices 0 to 3 from offset 0 to 8 bytes past the region, so a write outside it in any
  // direction shows up.
  for (std::uint64_t slice = 0; slice < 4; ++slice) put_bytes(task, sram(slice, 0), Bytes(offset + height + 8, 0xEE));
  task.set_reg(1, sram(1, offset));
  // The end names the last word filled, not the one after it. With 8-byte words the offset is 32
  // and the height 16, so the end offset is 40 and bytes 32 to 47 are filled. Begin and end lie in
  // different slices: the region is that byte range in each of slices 1 and 2, not the run of
  // addresses between them.
  task.set_reg(2, sram(2, offset + height - word_bytes()));
  task.set_reg(3, 0x11223344);
  ASSERT_EQ(task.run(mem_set()), ExecutionResult::next_instruction());

  Bytes filled;
  for (std::uint64_t i = 0; i < height / 4; ++i) filled.insert(filled.end(), {0x44, 0x33, 0x22, 0x11});
  for (std::uint64_t slice = 1; slice <= 2; ++slice) {
    EXPECT_EQ(bytes_at(task, sram(slice, offset), height), filled) << "slice " << slice;
    EXPECT_EQ(bytes_at(task, sram(slice, offset - 8), 8), Bytes(8, 0xEE)) << "slice " << slice;
    EXPECT_EQ(bytes_at(task, sram(slice, offset + height), 8), Bytes(8, 0xEE)) << "slice " << slice;
  }
  EXPECT_EQ(bytes_at(task, sram(0, offset), height), Bytes(height, 0xEE));
  EXPECT_EQ(bytes_at(task, sram(3, offset), height), Bytes(height, 0xEE));
  EXPECT_EQ(task.profile(), counted_tensor_executions(1));
}

TEST(ExecuteBlock, MemSetReachingFarPastTheSlicesWritesThoseThatExistFromOneShare) {
  // The end register names slice 4095; only the slices that exist are
  // written before the fill fails, and no buffer of the region's size is
  // ever made (the region would be gigabytes).
  const Config& config = global_config();
  const std::uint64_t num_slices = config.num_slices;
  const std::uint64_t backed = config.size_actual_sram_slice;
  // The highest 32-bit address that is a multiple of 8, so it passes the alignment check with
  // 8-byte words.
  constexpr std::uint32_t LAST_WORD = 0xFFFFFFF8;
  const std::uint32_t last_slice_base = LAST_WORD - (LAST_WORD % config.size_sram_slice_address_space);
  const struct {
    const char* name;
    std::uint32_t end;
  } cases[] = {
      {"the last word of the address space", LAST_WORD},
      {"the last backed word of slice 4095", convert<std::uint32_t>(last_slice_base + backed - word_bytes())},
  };
  for (const auto& c : cases) {
    TestPe pe;
    TestTask task(pe);
    task.set_reg(1, 0);
    task.set_reg(2, c.end);
    task.set_reg(3, 0x11223344);
    // Each slice's share runs from offset 0 to the end word's offset; a share
    // longer than a slice fails at the first.
    const std::uint64_t share = c.end % config.size_sram_slice_address_space + word_bytes();
    // A share that fits is written to each existing slice before index `num_slices` fails. One
    // that is too long fails at slice 0, so nothing is written. The second end gives backed - word
    // + word, exactly `backed`, the largest share that still fits.
    const std::uint64_t written_slices = share <= backed ? num_slices : 0;
    const std::string message =
        share <= backed ? fmt::format("index out of bounds: the len is {} but the index is {}", num_slices, num_slices)
                        : fmt::format("range end index {} out of range for slice of length {}", share, backed);
    // Created just before the run, so that setting up the task is not what the growth below
    // measures.
    const testing::PeakResident resident;
    EXPECT_EQ(fatal_message([&] { (void)task.run(mem_set()); }), message) << c.name;
    // What the SRAM holds, and a share of it, with room to spare.
    if (testing::PEAK_RESIDENT_IS_THE_PROGRAMS) {
      EXPECT_LT(resident.growth(), config.size_actual_sram() + (std::uint64_t{32} << 20)) << c.name;
    }
    const Bytes filled = {0x44, 0x33, 0x22, 0x11, 0x44, 0x33, 0x22, 0x11};
    // The first and last existing slices, each at its first and last 8 backed bytes, stand for the
    // whole fill.
    for (const std::uint64_t slice : {std::uint64_t{0}, num_slices - 1}) {
      for (const std::uint64_t offset : {std::uint64_t{0}, backed - 8}) {
        EXPECT_EQ(bytes_at(task, sram(slice, offset), 8), written_slices > slice ? filled : Bytes(8, 0))
            << c.name << ", slice " << slice << " offset " << offset;
      }
    }
    // A fill that ends fatally is not counted, even when it has already written slices.
    EXPECT_EQ(task.profile(), ProfileData{}) << c.name;
  }
}

TEST(ExecuteBlock, ReluClampsEverySignedByteAndCountsNothing) {
  // Slice 1 holds slice 0's bytes in reverse, so its result is slice 0's reversed.
  const Bytes source = {0x80, 0xFF, 0x05, 0x7F, 0x00, 0x81, 0xFD, 0x04};
  struct Case {
    std::int32_t min;
    std::int32_t max;
    Bytes result;
  };
  // For bounds -3 and 4: 0x80 (-128) and 0x81 (-127) rise to 0xFD, 0x05 and 0x7F drop to 0x04, and
  // 0xFF (-1), 0x00, 0xFD and 0x04 are already in range. Equal bounds are allowed and turn every
  // byte into that bound.
  const Case cases[] = {
      {0, 127, {0x00, 0x00, 0x05, 0x7F, 0x00, 0x00, 0x00, 0x04}},
      {-128, 127, source},
      {-3, 4, {0xFD, 0xFF, 0x04, 0x04, 0x00, 0xFD, 0xFD, 0x04}},
      {5, 5, Bytes(8, 0x05)},
  };
  // The 8-byte pattern is repeated to fill one word per slice, so the word size has to be a
  // multiple of it.
  ASSERT_EQ(word_bytes() % source.size(), 0u);
  for (const Case& c : cases) {
    TestPe pe;
    TestTask task(pe);
    const Bytes reversed(source.rbegin(), source.rend());
    for (std::uint64_t i = 0; i < word_bytes(); i += source.size()) {
      put_bytes(task, sram(0, 0x100 + i), source);
      put_bytes(task, sram(1, 0x100 + i), reversed);
    }
    task.set_reg(1, sram(0, 0x100));
    // The same offset as the begin, one slice on: the source is one word in each of two slices,
    // and the results land in slices 2 and 3.
    task.set_reg(2, sram(1, 0x100));
    task.set_reg(3, sram(2, 0x40));
    // The cast sign-extends: -3 is stored as 0xFFFFFFFD, which a signed-byte read accepts. A bare
    // 0xFD would be 253 and refused.
    task.set_reg(4, static_cast<std::uint32_t>(c.min));
    task.set_reg(5, static_cast<std::uint32_t>(c.max));
    ASSERT_EQ(task.run(relu()), ExecutionResult::next_instruction()) << c.min << " " << c.max;
    EXPECT_EQ(bytes_at(task, sram(2, 0x40), c.result.size()), c.result) << c.min << " " << c.max;
    EXPECT_EQ(bytes_at(task, sram(3, 0x40), c.result.size()), Bytes(c.result.rbegin(), c.result.rend()))
        << c.min << " " << c.max;
    EXPECT_EQ(bytes_at(task, sram(0, 0x100), source.size()), source) << "the source stays";
    EXPECT_EQ(task.profile(), ProfileData{});
  }
}

TEST(ExecuteBlock, ReluBoundsMustBeSignedBytes) {
  struct Case {
    std::uint32_t min;
    std::uint32_t max;
  };
  // Each pair has one bound outside -128..127. As signed 32-bit values, the last two offenders are
  // -129 and -2147483648.
  const Case cases[] = {{128, 127}, {0, 128}, {static_cast<std::uint32_t>(-129), 0}, {0, 0x80000000}};
  for (const Case& c : cases) {
    TestPe pe;
    TestTask task(pe);
    // Source and destination are the same word of -128 bytes, so a clamp that ran with a higher
    // lower bound would change it.
    put_bytes(task, 0, Bytes(word_bytes(), 0x80));
    task.set_reg(1, 0);
    task.set_reg(2, 0);
    task.set_reg(3, 0);
    task.set_reg(4, c.min);
    task.set_reg(5, c.max);
    const Result<ExecutionResult> refused = task.run(relu());
    ASSERT_FALSE(refused) << c.min << " " << c.max;
    EXPECT_EQ(refused.error().message(), "out of range integral type conversion attempted");
    EXPECT_EQ(bytes_at(task, 0, word_bytes()), Bytes(word_bytes(), 0x80));
  }
}

TEST(ExecuteBlock, ReluWithMinAboveMaxOrADestinationPastTheSlicesIsFatal) {
  TestPe pe;
  TestTask task(pe);
  put_bytes(task, 0, Bytes(word_bytes(), 0x80));
  task.set_reg(1, 0);
  task.set_reg(2, sram(1, 0));
  task.set_reg(3, sram(3, 0));
  task.set_reg(4, 5);
  task.set_reg(5, 4);
  // Both bounds are valid signed bytes here, so they pass the conversion. Their order is an
  // assertion that ends the task, unlike an out-of-range bound, which is returned as an error.
  EXPECT_EQ(fatal_message([&] { (void)task.run(relu()); }), "assertion failed: min <= max");
  EXPECT_EQ(bytes_at(task, sram(3, 0), word_bytes()), Bytes(word_bytes(), 0)) << "nothing is written";

  const std::uint64_t num_slices = global_config().num_slices;
  task.set_reg(4, static_cast<std::uint32_t>(-128));
  task.set_reg(5, 127);
  // The two source slices map to the last slice and the one after it. The first is written before
  // the second turns out not to exist.
  task.set_reg(3, sram(num_slices - 1, 0));
  EXPECT_EQ(fatal_message([&] { (void)task.run(relu()); }),
            fmt::format("index out of bounds: the len is {} but the index is {}", num_slices, num_slices));
  // Bounds of -128 and 127 leave each byte as it is, so slice 0's 0x80 bytes arrive unchanged.
  EXPECT_EQ(bytes_at(task, sram(num_slices - 1, 0), word_bytes()), Bytes(word_bytes(), 0x80))
      << "the slices before the missing one are written";
}

TEST(ExecuteBlock, FillAndClampRefuseIllFormedRegionsBeforeTheyRun) {
  const std::uint64_t w = word_bytes();
  struct Case {
    BaseInstruction instruction;
    std::uint32_t begin;
    std::uint32_t end;
    std::string message;
  };
  // The fill compares the full addresses first and the offsets within a slice next. With 8-byte
  // words, begin 16 and end 8 in one slice fail the first check, while an end at offset 8 of slice
  // 1 is a higher address and fails only the second. The clamp reports the first situation by
  // offsets and compares slice numbers separately.
  const Case cases[] = {
      {mem_set(), sram(0, 2 * w), sram(0, w),
       fmt::format("end({}) should be greater than or equal to begin({}).", w, 2 * w)},
      {mem_set(), sram(0, 2 * w), sram(1, w), fmt::format("begin_offset({}) should be <= end_offset({}).", 2 * w, w)},
      {mem_set(), sram(0, 4), sram(0, w), "TryFromError"},
      {mem_set(), 0, sram(0, w + 4), "TryFromError"},
      {relu(), sram(0, 2 * w), sram(0, w), fmt::format("begin_offset({}) should be <= end_offset({}).", 2 * w, w)},
      // Reported rather than left to the region arithmetic, which would end the task.
      {relu(), sram(1, 0), sram(0, w), "end_index(0) should be greater than or equal to begin_index(1)"},
      {relu(), sram(0, 4), sram(0, w), "TryFromError"},
  };
  for (const Case& c : cases) {
    TestPe pe;
    TestTask task(pe);
    put_bytes(task, 0, Bytes(4 * w, 0x80));
    task.set_reg(1, c.begin);
    task.set_reg(2, c.end);
    task.set_reg(3, sram(2, 0));  // Relu's destination, MemSet's value
    const Result<ExecutionResult> refused = task.run(c.instruction);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
    // A refusal must come before the first write, so both the memory and the counters are compared
    // with their state before the run.
    EXPECT_EQ(bytes_at(task, 0, 4 * w), Bytes(4 * w, 0x80)) << c.message;
    EXPECT_EQ(task.profile(), ProfileData{}) << c.message;
  }
}

TEST(ExecuteBlock, CopyReadsEachWordRowWholeBeforeWritingIt) {
  const std::uint64_t w = word_bytes();
  TestPe pe;
  TestTask task(pe);
  // Slices 0 and 1, three words each; distinct bytes everywhere.
  for (std::uint64_t slice = 0; slice < 2; ++slice) {
    put_bytes(task, sram(slice, 0), counting(3 * w, static_cast<std::uint8_t>(0x10 + 0x40 * slice)));
  }
  task.set_reg(1, sram(0, 0));
  task.set_reg(2, sram(1, 2 * w));
  // Slice 1 is both read and written. If slice 0 were copied into it before it was read, slice 2
  // would receive slice 0's bytes too. Reading a row from both source slices first lets slice 2
  // get the old 0x50 run.
  task.set_reg(3, sram(1, 0));  // one slice on, overlapping the source's second slice
  ASSERT_EQ(task.run(copy()), ExecutionResult::next_instruction());
  EXPECT_EQ(bytes_at(task, sram(0, 0), 3 * w), counting(3 * w, 0x10));
  EXPECT_EQ(bytes_at(task, sram(1, 0), 3 * w), counting(3 * w, 0x10));
  EXPECT_EQ(bytes_at(task, sram(2, 0), 3 * w), counting(3 * w, 0x50)) << "slice 1 as it was";
  EXPECT_EQ(bytes_at(task, sram(3, 0), 3 * w), Bytes(3 * w, 0));
  EXPECT_EQ(task.profile(), counted_tensor_executions(1));
}

// The source is rows 2 and 3 and the destination starts at row 1, so row 2 is both read and
// overwritten. Going upwards, row 2 is moved to row 1 before row 3 replaces it; going downwards
// would lose it. Rows 0, 1, 2, 3 end up as 0, 2, 3, 3.
TEST(ExecuteBlock, CopyToAnEarlierOffsetOfTheSameSlicesMovesRowsInOrder) {
  const std::uint64_t w = word_bytes();
  TestPe pe;
  TestTask task(pe);
  for (std::uint64_t slice = 0; slice < 2; ++slice) {
    put_bytes(task, sram(slice, 0), counting(4 * w, static_cast<std::uint8_t>(0x80 * slice)));
  }
  task.set_reg(1, sram(0, 2 * w));
  task.set_reg(2, sram(1, 3 * w));
  task.set_reg(3, sram(0, w));
  ASSERT_TRUE(task.run(copy()));
  for (std::uint64_t slice = 0; slice < 2; ++slice) {
    const Bytes before = counting(4 * w, static_cast<std::uint8_t>(0x80 * slice));
    Bytes after = before;
    std::copy(before.begin() + static_cast<std::ptrdiff_t>(2 * w), before.end(),
              after.begin() + static_cast<std::ptrdiff_t>(w));
    EXPECT_EQ(bytes_at(task, sram(slice, 0), 4 * w), after) << "slice " << slice;
  }
}

TEST(ExecuteBlock, CopyRefusesBadRegionsAndDestinationsInOrder) {
  const std::uint64_t w = word_bytes();
  const std::uint64_t num_slices = global_config().num_slices;
  struct Case {
    std::uint32_t begin;
    std::uint32_t end;
    std::uint32_t destination;
    std::string message;
  };
  // The first two rows also have a misaligned destination, yet the source region is reported, so
  // that is checked first. With 64 slices, a destination in slice 62 for four source slices ends
  // at 62 + 3 = 65. An overlap is refused when source and destination share a slice and the
  // destination offset lies after the first source row but not past the last, since moving rows
  // upwards would overwrite rows still to be read. The slice distance is taken without sign: 0 to
  // 3 gives 3, and 6 to 0 gives 6.
  const Case cases[] = {
      {sram(0, w), sram(0, 0), 4, fmt::format("end_offset(0) should be greater than or equal to begin_offset({})", w)},
      {sram(1, 0), sram(0, 0), 4, "end_index(0) should be greater than or equal to begin_index(1)"},
      {sram(0, 4), sram(0, w), sram(4, 0), "TryFromError"},
      {sram(0, 0), sram(0, w), sram(4, 4), "TryFromError"},
      {sram(0, 0), sram(3, 0), sram(num_slices - 2, 4),
       "TryFromError"},  // the destination's alignment comes before its slices
      {sram(0, 0), sram(3, 0), sram(num_slices - 2, 0),
       fmt::format("dst_end_index({}) should not exceed num_slices({})", num_slices + 1, num_slices)},
      {sram(0, 0), sram(1, 2 * w), sram(1, w), "in-slice tail overlapping parallel copy is not allowed"},
      {sram(0, 0), sram(1, 2 * w), sram(0, 2 * w), "in-slice tail overlapping parallel copy is not allowed"},
      {sram(2, 0), sram(3, 2 * w), sram(1, w), "in-slice tail overlapping parallel copy is not allowed"},
      {sram(0, 0), sram(1, 0), sram(3, 0), "index_diff(3) should be 0 or a power of two"},
      {sram(6, 0), sram(6, 0), sram(0, 0), "index_diff(6) should be 0 or a power of two"},
  };
  for (const Case& c : cases) {
    TestPe pe;
    TestTask task(pe);
    put_bytes(task, 0, Bytes(4 * w, 0x5A));
    task.set_reg(1, c.begin);
    task.set_reg(2, c.end);
    task.set_reg(3, c.destination);
    const Result<ExecutionResult> refused = task.run(copy());
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(task.profile(), ProfileData{}) << c.message;
  }

  // Past the source's last row, or in slices apart from the source's, any offset will do.
  const Case allowed[] = {
      {sram(0, 0), sram(1, 2 * w), sram(0, 3 * w), ""},
      {sram(0, 0), sram(1, 2 * w), sram(2, w), ""},
      {sram(4, 0), sram(4, 0), sram(0, 0), ""},
  };
  // The first starts at row 3, just past the last source row 2. The second writes slices 2 and 3
  // from a source in 0 and 1, and the third has a slice distance of 4, a power of two.
  for (const Case& c : allowed) {
    TestPe pe;
    TestTask task(pe);
    task.set_reg(1, c.begin);
    task.set_reg(2, c.end);
    task.set_reg(3, c.destination);
    EXPECT_TRUE(task.run(copy())) << c.begin << " " << c.destination;
  }
}

TEST(ExecuteBlockOn8dpes, CopyDealsFourSlicesIntoTheLastFour) {
  const std::uint64_t w = word_bytes();
  // The slice numbers below are fixed for 8 slices, with slice 7 as the last one the copy may
  // fill.
  ASSERT_EQ(global_config().num_slices, 8u);
  TestPe pe;
  TestTask task(pe);
  for (std::uint64_t slice = 0; slice < 4; ++slice) {
    put_bytes(task, sram(slice, 0), counting(w, static_cast<std::uint8_t>(0x20 * (slice + 1))));
  }
  task.set_reg(1, sram(0, 0));
  task.set_reg(2, sram(3, 0));
  task.set_reg(3, sram(4, 0));
  ASSERT_EQ(task.run(copy()), ExecutionResult::next_instruction());
  for (std::uint64_t slice = 4; slice < 8; ++slice) {
    // Slice 4 receives slice 0's bytes, which start at 0x20 * 1, and so on up to slice 7. The zero
    // padding in the next line checks that the word after the copied one was not touched.
    Bytes expected = counting(w, static_cast<std::uint8_t>(0x20 * (slice - 3)));
    expected.resize(2 * w, 0);
    EXPECT_EQ(bytes_at(task, sram(slice, 0), 2 * w), expected) << "slice " << slice;
  }
  EXPECT_EQ(task.profile(), counted_tensor_executions(1));

  // Four slices starting at 6 would end at 6 + 3 = 9, past the 8 that exist.
  task.set_reg(3, sram(6, 0));
  const Result<ExecutionResult> refused = task.run(copy());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dst_end_index(9) should not exceed num_slices(8)");
  // Still one: the refused copy adds nothing to the count left by the first.
  EXPECT_EQ(task.profile(), counted_tensor_executions(1));
}

}  // namespace
}  // namespace npu
