// Register loads and stores of SRAM words: widths, sign extension,
// alignment, the linear and interleaved address modes, the multiple forms
// and their limits.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "pe/execute_test_support.hpp"
#include "support/fatal_message.hpp"
#include "util/utils_error.hpp"

namespace npu {
namespace {

using testing::fatal_message;
using testing::imm;
using testing::r;
using testing::TestPe;
using testing::TestTask;

// Checks how register loads and stores reach SRAM, by comparing register values with memory bytes
// that are read and written directly through the task's data memory. The small builders make
// instructions with fixed operand types, and bytes_at and put_bytes go around the instruction
// path: they take linear addresses even while the engine is in interleaved mode, which is what
// lets a test see where an interleaved access landed. The address mode sits in the engine and
// survives a task. Refused accesses return an error, while a register index past the end or an
// overflowing address is fatal.
std::vector<std::uint8_t> bytes_at(TestTask& task, std::uint64_t address, std::uint64_t size) {
  Result<std::vector<std::uint8_t>> bytes = task.data_memory().read(address, size);
  if (!bytes) ADD_FAILURE() << bytes.error().message();
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// A failed write marks the test as failed but returns only from this helper, so the calling test
// goes on.
void put_bytes(TestTask& task, std::uint64_t address, const std::vector<std::uint8_t>& bytes) {
  ASSERT_TRUE(task.data_memory().write(address, bytes));
}

// The width is a code, not a byte count: 0, 1 and 2 mean 1, 2 and 4 bytes, and 3 is refused. The
// offset is in bytes and is added to the base register, which is read as signed.
insn::LoadRegister load(std::uint8_t destination, std::uint8_t base, std::uint8_t is_signed, std::uint8_t width,
                        std::int32_t offset = 0) {
  return insn::LoadRegister{r(destination), r<std::int32_t>(base), imm<UnsignedImmediateValue1>(is_signed),
                            imm<UnsignedImmediateValue2>(width), imm<ImmediateValue12>(offset)};
}

insn::StoreRegister store(std::uint8_t source, std::uint8_t base, std::uint8_t width, std::int32_t offset = 0) {
  return insn::StoreRegister{r(source), r<std::int32_t>(base), imm<UnsignedImmediateValue1>(0),
                             imm<UnsignedImmediateValue2>(width), imm<ImmediateValue12>(offset)};
}

TEST(ExecuteLoadStore, LoadsExtendBySignOnlyWhenAsked) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint8_t is_signed;
    std::uint8_t width;
    std::uint32_t value;
  };
  // Bytes are little-endian, so 0x34, 0x82 is 0x8234; its top bit is set and a signed load fills
  // the upper half with ones, giving 0xFFFF8234. A 4-byte load fills the register, so the sign
  // flag makes no difference there.
  const Case cases[] = {
      {{0x80}, 1, 0, 0xFFFFFF80},
      {{0x80}, 0, 0, 0x00000080},
      {{0x7F}, 1, 0, 0x0000007F},
      {{0x34, 0x82}, 1, 1, 0xFFFF8234},
      {{0x34, 0x82}, 0, 1, 0x00008234},
      {{0x34, 0x72}, 1, 1, 0x00007234},
      {{0xEF, 0xCD, 0xAB, 0x89}, 1, 2, 0x89ABCDEF},
      {{0xEF, 0xCD, 0xAB, 0x89}, 0, 2, 0x89ABCDEF},
  };
  for (const Case& c : cases) {
    TestPe pe;
    TestTask task(pe);
    put_bytes(task, 0x100, c.bytes);
    // The guard byte just after the data would show up in the result if a load read too far.
    put_bytes(task, 0x100 + c.bytes.size(), {0xEE});
    task.set_reg(2, 0x108);
    // The old pattern must vanish completely: a narrow load replaces the whole register and does
    // not merge into it.
    task.set_reg(1, 0x5A5A5A5A);
    ASSERT_EQ(task.run(load(1, 2, c.is_signed, c.width, -8)), ExecutionResult::next_instruction());
    EXPECT_EQ(task.reg(1), c.value) << int(c.width) << " " << int(c.is_signed);
  }
}

TEST(ExecuteLoadStore, StoresWriteTheLowBytesOnly) {
  TestPe pe;
  TestTask task(pe);
  put_bytes(task, 0x100, std::vector<std::uint8_t>(8, 0x11));
  task.set_reg(1, 0xAABBCCDD);
  task.set_reg(2, 0x100);
  // Width code 1 at 0x100 + 2 writes the low half, DD then CC, and leaves its neighbours at 0x11.
  ASSERT_EQ(task.run(store(1, 2, 1, 2)), ExecutionResult::next_instruction());
  EXPECT_EQ(bytes_at(task, 0x100, 8), (std::vector<std::uint8_t>{0x11, 0x11, 0xDD, 0xCC, 0x11, 0x11, 0x11, 0x11}));
  ASSERT_TRUE(task.run(store(1, 2, 0, 7)));
  ASSERT_TRUE(task.run(store(1, 2, 2, -4)));
  EXPECT_EQ(bytes_at(task, 0xFC, 12),
            (std::vector<std::uint8_t>{0xDD, 0xCC, 0xBB, 0xAA, 0x11, 0x11, 0xDD, 0xCC, 0x11, 0x11, 0x11, 0xDD}));
}

TEST(ExecuteLoadStore, WidthAlignmentAndNegativeAddressesAreRefusedBeforeAnyAccess) {
  struct Case {
    BaseInstruction instruction;
    std::uint32_t base;
    std::string message;
  };
  // The sum of base and offset is what has to be aligned, so 0x100 + 1 fails for a 2-byte load. A
  // negative sum cannot become an address: 0 - 4 fails, and so does 0x80000000, which is negative
  // as a signed value. 64 << 20 is one past the last slice, whose index is 63.
  const Case cases[] = {
      {load(1, 2, 0, 3), 0x100, "invalid width 3 for LoadRegister"},
      {store(1, 2, 3), 0x100, "invalid width 3 for StoreRegister"},
      {load(1, 2, 0, 1, 1), 0x100, "invalid address alignment for LoadRegister"},
      {load(1, 2, 0, 2), 0x102, "invalid address alignment for LoadRegister"},
      {store(1, 2, 1), 0x101, "invalid address alignment for StoreRegister"},
      {load(1, 2, 0, 0, -4), 0, "out of range integral type conversion attempted"},
      {store(1, 2, 2), 0x80000000, "out of range integral type conversion attempted"},
      {load(1, 2, 0, 2), 64u << 20, "invalid addr: 67108864 (slice_idx: 64, num_slice: 64)"},
      {store(1, 2, 0), 64u << 20, "invalid addr: 67108864 (slice_idx: 64, num_slice: 64)"},
  };
  for (const Case& c : cases) {
    TestPe pe;
    TestTask task(pe);
    task.set_reg(1, 0x12345678);
    task.set_reg(2, c.base);
    const Result<ExecutionResult> refused = task.run(c.instruction);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(task.reg(1), 0x12345678u);
  }
  TestPe pe;
  TestTask task(pe);
  // The address is added in signed 32-bit arithmetic, so 0x7FFFFFFF + 1 overflows. That is fatal,
  // unlike the refusals above.
  task.set_reg(2, 0x7FFFFFFF);
  EXPECT_EQ(fatal_message([&] { (void)task.run(load(1, 2, 0, 0, 1)); }), "attempt to add with overflow");
}

TEST(ExecuteLoadStore, InterleavedModeDealsElementChunksOverTheSlicesAndOutlivesTheTask) {
  const Config& config = global_config();
  ASSERT_EQ(config.mac_width, 32u);
  const std::uint64_t slice_space = config.size_sram_slice_address_space;
  TestPe pe;
  {
    TestTask task(pe);
    ASSERT_TRUE(task.run(insn::SetSramAddressMode{imm<ImmediateValue25>(1)}));
    task.set_reg(1, 0x11223344);
    // Chunks of 32 bytes are dealt out in turn, so address 32 is chunk 1 and lands at the start of
    // slice 1. In linear mode it would have stayed in slice 0 at byte 32, which must still be
    // zero.
    task.set_reg(2, 32);
    ASSERT_TRUE(task.run(store(1, 2, 2)));
    EXPECT_EQ(bytes_at(task, slice_space, 4), (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(bytes_at(task, 32, 4), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  }
  // The new task never sets the mode, so its loads work only if the engine kept interleaving on.
  // After 64 chunks the deal returns to slice 0 at its next 32 bytes, so address 2048 reads linear
  // byte 32.
  TestTask next(pe);
  put_bytes(next, 32, {0xAB});
  next.set_reg(2, 64 * 32);  // chunk 64: slice 0 again, one row on
  ASSERT_TRUE(next.run(load(3, 2, 0, 0)));
  EXPECT_EQ(next.reg(3), 0xABu);
  next.set_reg(2, 33);
  ASSERT_TRUE(next.run(load(4, 2, 0, 0)));
  EXPECT_EQ(next.reg(4), 0x33u) << "element 33 is byte 1 of slice 1";
}

// The base must be a multiple of 8 although the words moved are 4 bytes each. The length counts
// registers, starting at the destination.
insn::LoadMultipleRegister load_multiple(std::uint8_t destination, std::uint8_t base, std::int32_t length) {
  return insn::LoadMultipleRegister{r(destination), r<ByteAddress<FetchWordAligned>>(base),
                                    imm<ImmediateValue15>(length)};
}

insn::StoreMultipleRegister store_multiple(std::uint8_t source, std::uint8_t base, std::int32_t length) {
  return insn::StoreMultipleRegister{r(source), r<ByteAddress<FetchWordAligned>>(base), imm<ImmediateValue3>(-1),
                                     imm<ImmediateValue12>(length)};
}

TEST(ExecuteLoadStore, MultipleFormsMoveConsecutiveRegistersAndWords) {
  TestPe pe;
  TestTask task(pe);
  task.set_reg(1, 0x200);
  task.set_reg(4, 0x04030201);
  task.set_reg(5, 0x08070605);
  task.set_reg(6, 0x0C0B0A09);
  ASSERT_EQ(task.run(store_multiple(4, 1, 3)), ExecutionResult::next_instruction());
  EXPECT_EQ(bytes_at(task, 0x200, 12), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  ASSERT_EQ(task.run(load_multiple(20, 1, 3)), ExecutionResult::next_instruction());
  EXPECT_EQ(task.reg(20), 0x04030201u);
  EXPECT_EQ(task.reg(21), 0x08070605u);
  EXPECT_EQ(task.reg(22), 0x0C0B0A09u);
  EXPECT_EQ(task.reg(23), 0u);

  ASSERT_TRUE(task.run(insn::SetSramAddressMode{imm<ImmediateValue25>(1)}));
  // r1 is both the base address and the first register stored. Nine words run from r1 to r9, and
  // the ninth starts at byte 32, where interleaving moves on to slice 1.
  task.set_reg(1, 0);
  task.set_reg(9, 0x0D0C0B0A);
  ASSERT_TRUE(task.run(store_multiple(1, 1, 9)));
  EXPECT_EQ(bytes_at(task, global_config().size_sram_slice_address_space, 4),
            (std::vector<std::uint8_t>{0x0A, 0x0B, 0x0C, 0x0D}))
      << "word 8, element 32, is the first of slice 1";
}

TEST(ExecuteLoadStore, MultipleLengthsRunFromOneToTheRegisterCount) {
  TestPe pe;
  TestTask task(pe);
  put_bytes(task, 0, std::vector<std::uint8_t>(128, 0x77));
  // The base r1 is still 0 and lies inside the loaded range, so it is overwritten part way
  // through. The load still completes, since the base is read once, before the first word arrives.
  ASSERT_TRUE(task.run(load_multiple(0, 1, 32)));
  EXPECT_EQ(task.reg(31), 0x77777777u);

  struct Case {
    BaseInstruction instruction;
    std::string message;
  };
  const Case cases[] = {
      {load_multiple(0, 1, 0), "invalid length for LoadRegister"},
      {load_multiple(0, 1, 33), "invalid length for LoadRegister"},
      {load_multiple(0, 1, -1), "bitwise_type::ConvertError"},
      {store_multiple(0, 1, 0), "invalid length for StoreRegister"},
      {store_multiple(0, 1, 33), "invalid length for StoreRegister"},
      {store_multiple(0, 1, -1), "bitwise_type::ConvertError"},
  };
  for (const Case& c : cases) {
    task.set_reg(1, 4);  // misaligned too: the length is judged first
    const Result<ExecutionResult> refused = task.run(c.instruction);
    ASSERT_FALSE(refused) << c.message;
    EXPECT_EQ(refused.error().message(), c.message);
  }
  EXPECT_NE(task.run(load_multiple(0, 1, -1)).error().find<ConvertError>(), nullptr);
  EXPECT_EQ(task.run(load_multiple(0, 1, 1)).error().message(), "invalid alignment(4 % 8 != 0)");
  EXPECT_EQ(task.run(store_multiple(0, 1, 1)).error().message(), "invalid alignment(4 % 8 != 0)");
}

TEST(ExecuteLoadStore, AMultipleLoadKeepsWhatItLoadedBeforeAFailure) {
  TestPe pe;
  TestTask task(pe);
  for (std::uint8_t i = 4; i < 8; ++i) task.set_reg(i, 0xAAAAAAAA);
  // Two words fit before the end of the address space, so r4 and r5 receive zeros, the third word
  // fails, and r6 keeps its old value. A caller must not expect a refused multiple load to leave
  // the registers untouched.
  task.set_reg(1, (64u << 20) - 8);  // the last word of the last slice's window, then past it
  const Result<ExecutionResult> refused = task.run(load_multiple(4, 1, 4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid addr: 67108864 (slice_idx: 64, num_slice: 64)");
  EXPECT_EQ(task.reg(4), 0u);
  EXPECT_EQ(task.reg(5), 0u);
  EXPECT_EQ(task.reg(6), 0xAAAAAAAAu);

  task.set_reg(1, 0);
  // Registers 30 and 31 exist, but the third would be index 32. The length of 3 is valid in
  // itself, so the overrun is noticed only when that register is reached.
  EXPECT_EQ(fatal_message([&] { (void)task.run(load_multiple(30, 1, 3)); }),
            "index out of bounds: the len is 32 but the index is 32");
  task.set_reg(30, 0x11111111);
  task.set_reg(31, 0x22222222);
  EXPECT_EQ(fatal_message([&] { (void)task.run(store_multiple(30, 1, 3)); }),
            "index out of bounds: the len is 32 but the index is 32");
  EXPECT_EQ(bytes_at(task, 0, 8), (std::vector<std::uint8_t>{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22}))
      << "the words before the fatal one are stored";
}

TEST(ExecuteLoadStoreOnVeltrina, MultipleFormsTakeUpToSixtyFourRegisters) {
  TestPe pe;
  TestTask task(pe);
  put_bytes(task, 0, std::vector<std::uint8_t>(256, 0x5A));
  ASSERT_TRUE(task.run(load_multiple(0, 1, 64)));
  EXPECT_EQ(task.reg(63), 0x5A5A5A5Au);
  // The load above has also filled r1 with 0x5A5A5A5A, which is not a multiple of 8, yet the
  // length is what gets reported because it is checked first.
  EXPECT_EQ(task.run(load_multiple(0, 1, 65)).error().message(), "invalid length for LoadRegister");
  // r1 needs a valid base again after the load, and since it is among the stored registers, bytes
  // 4 to 7 of the result hold 0x400 in little-endian order and not the 0x5A pattern.
  task.set_reg(1, 0x400);
  ASSERT_TRUE(task.run(store_multiple(0, 1, 64)));
  std::vector<std::uint8_t> stored(256, 0x5A);
  stored[4] = 0x00;  // r1 now holds the base
  stored[5] = 0x04;
  stored[6] = 0x00;
  stored[7] = 0x00;
  EXPECT_EQ(bytes_at(task, 0x400, 256), stored);
}

}  // namespace
}  // namespace npu
