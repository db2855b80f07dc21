// The instructions that reach beyond the PE: what each one asks of the task's
// environment, with which checked operands, the tensor DMA's records built
// from the descriptor in the instruction memory, the windows a move writes
// to, the profile records, and the counters counted on success only.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "isa/values/int_conversion.hpp"
#include "pe/address_windows.hpp"
#include "pe/execute_test_support.hpp"
#include "support/captured_trace.hpp"
#include "support/fatal_message.hpp"
#include "util/checked.hpp"
#include "util/utils_error.hpp"

namespace npu {
namespace {

using testing::fatal_message;
using testing::imm;
using testing::r;
using testing::TestPe;
using testing::TestTask;

using Bytes = std::vector<std::uint8_t>;
using Limits = std::array<std::uint16_t, SEQUENCER_DIMS>;
using Strides = std::array<std::int32_t, SEQUENCER_DIMS>;

// The registers every instruction below takes its operands from.
constexpr std::uint8_t SRAM_BEGIN = 1;  // also the tensor DMA's SRAM base
constexpr std::uint8_t SRAM_END = 2;
// Holds the low half of a DRAM address whose high half is in the next register; together they form
// one 64-bit address.
constexpr std::uint8_t DRAM_LOW = 3;
constexpr std::uint8_t DRAM_HIGH = 4;
constexpr std::uint8_t COMPLETION = 5;
constexpr std::uint8_t DESCRIPTOR = 6;
constexpr std::uint8_t OTHER_PE = 7;
constexpr std::uint8_t SIZE = 8;
// The move gets its own address pair, because its destination is a PE window address while the
// pair above holds a DRAM address. That way one set of register values can serve load, store and
// move alike.
constexpr std::uint8_t MOVE_LOW = 9;
constexpr std::uint8_t MOVE_HIGH = 10;
// Not written by set_valid_operands, so a test that wants a DRAM base loads this pair and runs
// set_dram_base itself. The profile test borrows BASE_LOW as the source of its timestamp base id.
constexpr std::uint8_t BASE_LOW = 11;
constexpr std::uint8_t BASE_HIGH = 12;

// A PE id, not a register number. It differs from the other PE's id 3, so swapped ends show up: a
// send is recorded with 9 before 3, a receive with 3 before 9.
constexpr std::uint8_t OWN_PE = 9;
// A byte offset into the instruction memory. The register operand counts in words of 4 bytes
// relative to the pc, so it never holds this value directly.
constexpr std::uint32_t DESCRIPTOR_AT = 0x100;

// The DRAM granule, to which DRAM addresses and transfer sizes must be aligned. These sizes are
// read from the configuration on each call, so the expectations follow whichever configuration the
// tests run under.
std::uint64_t bulk() { return global_config().size_dram_bulk; }
std::uint64_t mac() { return global_config().mac_width; }
std::uint64_t word_bytes() { return global_config().sram_access_width; }
std::uint64_t last_slice() { return global_config().num_slices - 1; }

std::uint32_t u32(std::uint64_t value) { return convert<std::uint32_t>(value); }

// Builds a byte address from a slice number and an offset within it. Slices lie one slice address
// space apart, so sram(1, 0) equals that size and sram(1, 8) lies 8 bytes beyond it. The
// multiplication and the addition are both checked.
std::uint32_t sram(std::uint64_t slice, std::uint64_t offset) {
  return u32(checked_add(checked_mul(slice, std::uint64_t{global_config().size_sram_slice_address_space}), offset));
}

// Completion tags are completion_tag_width + 1 bits wide.
std::uint32_t largest_completion_id() { return (1u << (global_config().completion_tag_width + 1)) - 1; }

// Also serves as a marker: the operand test compares a case's message with this text to decide
// which error kind to look for.
std::string alignment_required() { return fmt::format("{} alignment is required.", bulk()); }

// The end register is inclusive: it holds the address of the last fetch word, not the byte after
// the region. A region from byte 0 to byte N therefore has N minus one word width in SRAM_END.
insn::ParallelLoadMemory parallel_load() {
  return {r<ByteAddress<MacAligned>>(SRAM_BEGIN), r<ByteAddress<FetchWordAligned>>(SRAM_END),
          r<DramAddressLow>(DRAM_LOW), r<DramAddressHigh>(DRAM_HIGH), r<CompletionId>(COMPLETION)};
}
insn::ParallelStoreMemory parallel_store() {
  return {r<ByteAddress<MacAligned>>(SRAM_BEGIN), r<ByteAddress<FetchWordAligned>>(SRAM_END),
          r<DramAddressLow>(DRAM_LOW), r<DramAddressHigh>(DRAM_HIGH), r<CompletionId>(COMPLETION)};
}
// The tensor forms have no end register. How much they move follows from the limits in the
// descriptor, which the second operand locates relative to the pc.
insn::LoadTensorMemory load_tensor() {
  return {r<ByteAddress<MacAligned>>(SRAM_BEGIN), r<std::int32_t>(DESCRIPTOR), r<DramAddressLow>(DRAM_LOW),
          r<DramAddressHigh>(DRAM_HIGH), r<CompletionId>(COMPLETION)};
}
insn::StoreTensorMemory store_tensor() {
  return {r<ByteAddress<MacAligned>>(SRAM_BEGIN), r<std::int32_t>(DESCRIPTOR), r<DramAddressLow>(DRAM_LOW),
          r<DramAddressHigh>(DRAM_HIGH), r<CompletionId>(COMPLETION)};
}
// Differs from the store in its address pair alone: the destination is decoded as a PE window
// address, so it must lie in the instruction memory's or the SRAM's window.
insn::MoveTensorMemory move_tensor() {
  return {r<ByteAddress<MacAligned>>(SRAM_BEGIN), r<std::int32_t>(DESCRIPTOR), r<DramAddressLow>(MOVE_LOW),
          r<DramAddressHigh>(MOVE_HIGH), r<CompletionId>(COMPLETION)};
}
insn::CommitMemory commit() {
  return {r<DramAddressLow>(DRAM_LOW), r<DramAddressHigh>(DRAM_HIGH), r<std::uint32_t>(SIZE)};
}
insn::SendMemory send() {
  return {r<ByteAddress<MacAligned>>(SRAM_BEGIN), r<ByteAddress<FetchWordAligned>>(SRAM_END), r<PeId>(OTHER_PE),
          r<CompletionId>(COMPLETION)};
}
// Takes no end register, which is why the region checks further down run on send and the parallel
// transfers but not on receive.
insn::ReceiveMemory receive() {
  return {r<ByteAddress<MacAligned>>(SRAM_BEGIN), r<PeId>(OTHER_PE), r<CompletionId>(COMPLETION)};
}
insn::WaitForCompletion wait() { return {r<CompletionId>(COMPLETION)}; }
// The uid is a 20-bit immediate, so 0xFFFFF is the largest one a test can pass. Larger ids arise
// by adding the environment's base uid.
insn::Profile profile(ProfileTypeIndex typ, std::uint32_t uid) { return {typ, imm<UnsignedImmediateValue20>(uid)}; }
insn::SetDramBaseAddress set_dram_base() { return {r<DramAddressLow>(BASE_LOW), r<DramAddressHigh>(BASE_HIGH)}; }

// Stores the value little-endian whatever the host's byte order: 0x1234 becomes 0x34, then 0x12.
// The access through at() throws if the field would run past the image.
void put_u16(Bytes& image, std::size_t at, std::uint16_t value) {
  for (std::size_t i = 0; i < 2; ++i) image.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u32(Bytes& image, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) image.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

// A tensor-DMA descriptor as the program lays it out in the instruction memory.
struct Descriptor {
  // Reaches the records as their network field.
  std::uint32_t networks;
  // Reaches the records as the SRAM-side offset per network; dram_step below is its counterpart on
  // the other side.
  std::uint32_t sram_step;
  std::uint32_t dram_step;
  // None of the records compared here shows this field. The sample puts 0xDEADBEEF in it and its
  // transfers still succeed, so it takes no part in the byte count comparison.
  std::uint32_t size;
  // The product of a side's limits is its number of elements, so an unused dimension has limit 1,
  // not 0: a single 0 leaves that side with no elements.
  Limits sram_limits;
  Strides sram_strides;
  Limits dram_limits;
  Strides dram_strides;
};

// The offsets assume eight dimensions: limits take 8 × 2 = 16 bytes and strides 8 × 4 = 32, so the
// blocks start at 16, 32, 64 and 80 and the descriptor ends at 112. With more dimensions,
// neighbouring blocks would overwrite each other.
void put_descriptor(Bytes& image, std::size_t at, const Descriptor& d) {
  put_u32(image, at, d.networks);
  put_u32(image, at + 4, d.sram_step);
  put_u32(image, at + 8, d.dram_step);
  put_u32(image, at + 12, d.size);
  for (std::size_t i = 0; i < SEQUENCER_DIMS; ++i) {
    put_u16(image, at + 16 + 2 * i, d.sram_limits[i]);
    // Strides are signed; the cast keeps their two's complement bits, so -1 is stored as
    // 0xFFFFFFFF.
    put_u32(image, at + 32 + 4 * i, static_cast<std::uint32_t>(d.sram_strides[i]));
    put_u16(image, at + 64 + 2 * i, d.dram_limits[i]);
    put_u32(image, at + 80 + 4 * i, static_cast<std::uint32_t>(d.dram_strides[i]));
  }
}

// 12 elements on both sides, the last dimension and a negative stride
// included, so that every field of the layout shows in the records.
Descriptor sample_descriptor() {
  const auto m = static_cast<std::int32_t>(mac());
  const auto b = static_cast<std::int32_t>(bulk());
  // The SRAM side has 2 × 3 × 2 = 12 elements and the DRAM side 3 × 4 = 12. An SRAM element is one
  // MAC width and a DRAM element one granule, so the byte counts agree only where those two sizes
  // are equal. Tests that run a load or store with this descriptor assert that first.
  return Descriptor{
      .networks = 3,
      .sram_step = 0x400,
      .dram_step = 0x1000,
      .size = 0xDEADBEEF,
      .sram_limits = {2, 3, 1, 1, 1, 1, 1, 2},
      .sram_strides = {m, 2 * m, 0, 0, 0, 0, 0, -7 * m},
      .dram_limits = {3, 1, 1, 1, 1, 1, 1, 4},
      .dram_strides = {b, 0, 0, 0, 0, 0, 0, 5 * b},
  };
}

// Builds the sequencer a record is expected to hold. Base is 64 bits wide for a DRAM side and 32
// bits for an SRAM side or a move's destination, matching the record's own field types.
template <class Base>
Sequencer<Base> sequence(const Limits& limits, const Strides& strides, Base base) {
  Sequencer<Base> sequencer;
  sequencer.limits = limits;
  sequencer.indexer.base = base;
  sequencer.indexer.strides = strides;
  return sequencer;
}

// Gives the PE the id OWN_PE and puts the sample descriptor at DESCRIPTOR_AT.
void prepare(TestPe& pe) {
  // Replaces the whole engine, so a pc or profiling flag set earlier would be lost. Call prepare
  // first and configure the engine afterwards.
  pe.engine = ControlFlowEngine(OWN_PE);
  put_descriptor(pe.image, DESCRIPTOR_AT, sample_descriptor());
}

// Operands with which every instruction here succeeds: a region of one MAC
// width in every slice, DRAM address 2 × 2^32 + 0x1000, completion id 7,
// the other PE 3, a size of two DRAM granules, the sample descriptor, a move
// into the SRAM.
void set_valid_operands(TestTask& task) {
  // With the end below, this covers bytes 2 × mac up to 3 × mac of each slice. Starting above
  // offset 0 lets a dropped offset show in the recorded word indices.
  task.set_reg(SRAM_BEGIN, sram(0, 2 * mac()));
  task.set_reg(SRAM_END, sram(last_slice(), 3 * mac() - word_bytes()));
  task.set_reg(DRAM_LOW, 0x1000);
  task.set_reg(DRAM_HIGH, 2);
  task.set_reg(COMPLETION, 7);
  // Reads the pc now, so the pc must be final before this function is called. The subtraction is
  // signed because the descriptor may lie before the pc: a pc of 0 gives 0x40, a pc of 0x200 gives
  // -0x40.
  task.set_reg(DESCRIPTOR, static_cast<std::uint32_t>((std::int64_t{DESCRIPTOR_AT} - task.engine().pc()) / 4));
  task.set_reg(OTHER_PE, 3);
  task.set_reg(SIZE, u32(2 * bulk()));
  // Points two granules into the SRAM window, so a successful move is expected to record the
  // offset 2 × bulk rather than this address.
  task.set_reg(MOVE_LOW, u32(DATA_WINDOW_BASE + 2 * bulk()));
  task.set_reg(MOVE_HIGH, 0);
}

// The address as the environment sees it, 8589938688 in decimal. It holds while the task's DRAM
// base is zero; tests that set a base compute their own sum.
constexpr std::uint64_t VALID_DRAM_ADDRESS = (std::uint64_t{2} << 32) | 0x1000;

// One MAC width in each slice, which is the size a full-width region of the valid operands has.
std::uint64_t region_bytes() { return checked_mul(mac(), last_slice() + 1); }

// Requests name SRAM positions by fetch word, not by byte. With a MAC width of 32 and words of 8
// bytes, for instance, byte 64 would become word 8. The end index names the last word itself.
std::uint32_t begin_word() { return u32(sram(0, 2 * mac()) / word_bytes()); }
std::uint32_t end_word() { return u32(sram(last_slice(), 3 * mac() - word_bytes()) / word_bytes()); }

// Pairs an instruction with the text the environment records for it. The member pointer is null
// for an instruction that is expected to change no counter.
struct Call {
  BaseInstruction instruction;
  std::string call;
  void (ProfileData::*count)();
};

// Every instruction with the call it makes on valid operands and its counter.
std::vector<Call> every_transfer() {
  // The tensor entries carry just the operation's name, and their arguments are checked through
  // last_load, last_store and last_move. The parallel store expects zeros because the tests using
  // this list never write to the SRAM. Which counter belongs to an entry can't be derived from its
  // direction: the tensor store has none, while the tensor move counts as SRAM to DRAM.
  return {
      {parallel_load(),
       fmt::format("parallel_load_memory({}, {}, {}, {}, 7)", VALID_DRAM_ADDRESS, region_bytes(), begin_word(),
                   end_word()),
       &ProfileData::inc_dram_to_sram_count},
      {parallel_store(),
       fmt::format("parallel_store_memory({}, {}, {}, 7)", VALID_DRAM_ADDRESS, region_bytes(),
                   fmt::join(Bytes(region_bytes(), 0), " ")),
       &ProfileData::inc_sram_to_dram_count},
      {load_tensor(), "load_tensor_memory", &ProfileData::inc_dram_to_sram_count},
      {store_tensor(), "store_tensor_memory", nullptr},
      {move_tensor(), "move_tensor_memory", &ProfileData::inc_sram_to_dram_count},
      {commit(), fmt::format("commit({}, {})", VALID_DRAM_ADDRESS, 2 * bulk()), nullptr},
      {send(), fmt::format("send_memory({}, 3, {}, {}, 7)", OWN_PE, begin_word(), end_word()), nullptr},
      {receive(), fmt::format("receive_memory(3, {}, {}, 7)", OWN_PE, begin_word()), nullptr},
      {wait(), "wait_for_completion(7)", nullptr},
      {profile(ProfileTypeIndex::TotalDtosLatency, 42), fmt::format("store_profile({}, 42, 0)", OWN_PE), nullptr},
  };
}

TEST(ExecuteTransfer, EachInstructionCallsItsOperationOnceAndCountsItsCounterAfterwards) {
  // With unequal sizes the tensor instructions would end in a fatal error instead of making their
  // call.
  ASSERT_EQ(bulk(), mac()) << "the sample descriptor moves as many bytes on both sides";
  for (const Call& c : every_transfer()) {
    // Each instruction gets a new PE, so counts and SRAM contents can't carry over from the one
    // before.
    TestPe pe;
    prepare(pe);
    // Needed for the profile entry, which makes no call while profiling is off.
    pe.engine.set_profile_enabled(true);
    TestTask task(pe);
    set_valid_operands(task);
    ASSERT_EQ(task.run(c.instruction), ExecutionResult::next_instruction()) << c.instruction.name();
    EXPECT_EQ(task.environment().calls, std::vector<std::string>{c.call}) << c.instruction.name();
    // Comparing the whole profile, not one counter, also catches an instruction that counts
    // something it should not.
    ProfileData expected;
    if (c.count != nullptr) (expected.*c.count)();
    EXPECT_EQ(task.profile(), expected) << c.instruction.name();
  }
}

TEST(ExecuteTransfer, AFailedOperationIsTheResultUnchangedAndCountsNothing) {
  Report cause("send failed because receiver is gone");
  // The error has a cause under its context, and full() is compared below. An instruction that
  // added a context of its own, or dropped the cause, would therefore fail.
  const Report answer = std::move(cause).context("failed to load memory, address: 4096, size: 32");
  for (const Call& c : every_transfer()) {
    TestPe pe;
    prepare(pe);
    pe.engine.set_profile_enabled(true);
    TestTask task(pe);
    set_valid_operands(task);
    // Makes the environment's operations fail with a copy of the answer, so the same report serves
    // the whole loop.
    task.environment().answer = std::unexpected(answer);
    const Result<ExecutionResult> failed = task.run(c.instruction);
    ASSERT_FALSE(failed) << c.instruction.name();
    EXPECT_EQ(failed.error().full(), answer.full()) << c.instruction.name();
    // The call is still recorded: the operands were accepted and the operation was asked for. What
    // must be missing after a failure is the count.
    EXPECT_EQ(task.environment().calls, std::vector<std::string>{c.call}) << c.instruction.name();
    EXPECT_EQ(task.profile(), ProfileData{}) << c.instruction.name();
  }
}

TEST(ExecuteTransfer, ParallelStoreHandsOverTheRegionAsItIsNowSliceBySlice) {
  TestPe pe;
  prepare(pe);
  TestTask task(pe);
  set_valid_operands(task);
  Bytes region;
  for (std::uint64_t slice = 0; slice <= last_slice(); ++slice) {
    Bytes part(mac());
    // Bytes differ by position and by slice: slice 0 starts 0, 1, 2 and slice 1 starts 3, 4, 5.
    // Slices handed over in the wrong order change the payload.
    for (std::size_t i = 0; i < part.size(); ++i) part[i] = static_cast<std::uint8_t>(slice * 3 + i);
    ASSERT_TRUE(task.data_memory().write(sram(slice, 2 * mac()), part));
    // Fills the MAC width just below the region, so a read that starts too early brings in 0xEE
    // bytes.
    ASSERT_TRUE(task.data_memory().write(sram(slice, mac()), Bytes(mac(), 0xEE)));  // outside the region
    region.insert(region.end(), part.begin(), part.end());
  }
  ASSERT_TRUE(task.run(parallel_store()));
  EXPECT_EQ(task.environment().calls,
            std::vector<std::string>{fmt::format("parallel_store_memory({}, {}, {}, 7)", VALID_DRAM_ADDRESS,
                                                 region.size(), fmt::join(region, " "))});
}

TEST(ExecuteTransfer, OperandsAreConvertedWithTheirOwnErrorsBeforeAnythingIsAsked) {
  // If a word were as wide as the MAC, adding one word to an aligned address would leave it
  // aligned and the first case would not be refused.
  ASSERT_GT(mac(), word_bytes());
  // Still aligned to a fetch word, so what is refused here is the missing MAC alignment alone.
  const std::uint32_t not_mac_aligned = sram(0, 2 * mac() + word_bytes());
  const std::uint32_t not_word_aligned = sram(last_slice(), 3 * mac() - word_bytes() + 4);
  const std::uint32_t misaligned_dram = u32(0x1000 + bulk() / 2);
  const std::string alignment = alignment_required();
  const std::string try_from = "TryFromError";
  // Hides the conversion function of the same name for the rest of this test; conversions below go
  // through u32.
  const std::string convert = "bitwise_type::ConvertError";
  const std::string out_of_range = "out of range integral type conversion attempted";
  struct Case {
    BaseInstruction instruction;
    std::uint8_t reg;
    std::uint32_t value;
    std::string message;
  };
  // Each row spoils one register of an otherwise valid set, so the error can be attributed to it.
  // The descriptor value 0x80000000 is -2^31 as a signed number; four times that lies far before
  // the start of the image, so the address has no unsigned form.
  const Case cases[] = {
      {parallel_load(), SRAM_BEGIN, not_mac_aligned, try_from},
      {parallel_load(), SRAM_END, not_word_aligned, try_from},
      {parallel_load(), DRAM_LOW, misaligned_dram, alignment},
      {parallel_load(), COMPLETION, largest_completion_id() + 1, convert},
      {parallel_load(), COMPLETION, 256, convert},
      {parallel_store(), SRAM_BEGIN, not_mac_aligned, try_from},
      {parallel_store(), DRAM_LOW, misaligned_dram, alignment},
      {parallel_store(), COMPLETION, 0xFFFFFFFF, convert},
      {load_tensor(), SRAM_BEGIN, not_mac_aligned, try_from},
      {load_tensor(), DRAM_LOW, misaligned_dram, alignment},
      {load_tensor(), COMPLETION, 256, convert},
      {load_tensor(), DESCRIPTOR, 0x80000000, out_of_range},
      {store_tensor(), SRAM_BEGIN, not_mac_aligned, try_from},
      {store_tensor(), DRAM_LOW, misaligned_dram, alignment},
      {store_tensor(), COMPLETION, 256, convert},
      {move_tensor(), SRAM_BEGIN, not_mac_aligned, try_from},
      {move_tensor(), MOVE_LOW, u32(DATA_WINDOW_BASE + bulk() / 2), alignment},
      {move_tensor(), COMPLETION, 256, convert},
      {move_tensor(), DESCRIPTOR, 0x80000000, out_of_range},
      {commit(), DRAM_LOW, misaligned_dram, alignment},
      {commit(), SIZE, u32(bulk() + bulk() / 2), alignment},
      {send(), OTHER_PE, 64, convert},
      {send(), SRAM_BEGIN, not_mac_aligned, try_from},
      {send(), COMPLETION, 256, convert},
      {receive(), OTHER_PE, 64, convert},
      {receive(), SRAM_BEGIN, not_mac_aligned, try_from},
      {receive(), COMPLETION, 256, convert},
      {wait(), COMPLETION, largest_completion_id() + 1, convert},
      {wait(), COMPLETION, 256, convert},
  };
  for (const Case& c : cases) {
    TestPe pe;
    prepare(pe);
    TestTask task(pe);
    set_valid_operands(task);
    // Must follow set_valid_operands, which would otherwise overwrite the bad value.
    task.set_reg(c.reg, c.value);
    const Result<ExecutionResult> refused = task.run(c.instruction);
    ASSERT_FALSE(refused) << c.instruction.name() << " r" << int(c.reg);
    EXPECT_EQ(refused.error().message(), c.message) << c.instruction.name() << " r" << int(c.reg);
    // No call may have been made, not even one followed by an error: operands are converted before
    // the environment is involved.
    EXPECT_TRUE(task.environment().calls.empty()) << c.instruction.name() << " r" << int(c.reg);
    EXPECT_EQ(task.profile(), ProfileData{}) << c.instruction.name() << " r" << int(c.reg);
    // The message tells which error type the report must carry, so callers can rely on the type
    // and not just on the text. The last branch stands for the integer conversion error.
    if (c.message == alignment) {
      ASSERT_NE(refused.error().find<UtilsError>(), nullptr);
      EXPECT_EQ(refused.error().find<UtilsError>()->kind(), UtilsError::Kind::AlignmentError);
    } else if (c.message == try_from) {
      ASSERT_NE(refused.error().find<UtilsError>(), nullptr);
      EXPECT_EQ(refused.error().find<UtilsError>()->kind(), UtilsError::Kind::TryFromError);
    } else if (c.message == convert) {
      EXPECT_NE(refused.error().find<ConvertError>(), nullptr);
    } else {
      EXPECT_NE(refused.error().find<TryFromIntError>(), nullptr);
    }
  }
}

TEST(ExecuteTransfer, FullWidthRegionsAreCheckedInOrderBeforeTheSliceCount) {
  const std::uint64_t m = mac();
  struct Case {
    std::uint32_t begin;
    std::uint32_t end;
    std::string message;
  };
  // Several rows break more than one rule, to pin the order of the checks. Row one has a
  // misaligned begin and a reversed range, and alignment is reported. Row two has offset m below
  // 2m and slice 0 below 1, and the offset is reported. Row three has ordered offsets, so the
  // slices are reported. The last two are ordered but one slice short, once at each end.
  const Case cases[] = {
      {sram(1, 2 * m + word_bytes()), sram(0, m), "TryFromError"},
      {sram(1, 2 * m), sram(0, m),
       fmt::format("end_offset({}) should be greater than or equal to begin_offset({})", m, 2 * m)},
      {sram(1, 0), sram(0, m), "end_index(0) should be greater than or equal to begin_index(1)"},
      {sram(0, 0), sram(last_slice() - 1, m), "invalid memory region: width should be num_slices."},
      {sram(1, 0), sram(last_slice(), m), "invalid memory region: width should be num_slices."},
  };
  // These are the instructions that take both a begin and an end and need a region across the full
  // width.
  const BaseInstruction instructions[] = {send(), parallel_load(), parallel_store()};
  for (const BaseInstruction& instruction : instructions) {
    for (const Case& c : cases) {
      TestPe pe;
      prepare(pe);
      TestTask task(pe);
      set_valid_operands(task);
      task.set_reg(SRAM_BEGIN, c.begin);
      task.set_reg(SRAM_END, c.end);
      const Result<ExecutionResult> refused = task.run(instruction);
      ASSERT_FALSE(refused) << instruction.name() << " " << c.message;
      EXPECT_EQ(refused.error().message(), c.message) << instruction.name();
      EXPECT_TRUE(task.environment().calls.empty()) << instruction.name() << " " << c.message;
    }
  }
}

TEST(ExecuteTransfer, DramAddressesAddTheTasksBaseAndASumBeyondSixtyFourBitsIsFatal) {
  TestPe pe;
  prepare(pe);
  TestTask task(pe);
  set_valid_operands(task);
  task.set_reg(BASE_LOW, u32(2 * bulk()));
  task.set_reg(BASE_HIGH, 1);
  // The base is task state that stays in force for the instructions run after this one.
  ASSERT_TRUE(task.run(set_dram_base()));
  task.set_reg(DRAM_LOW, u32(3 * bulk()));
  task.set_reg(DRAM_HIGH, 5);
  // Base 2^32 + 2 × bulk plus address 5 × 2^32 + 3 × bulk gives 6 × 2^32 + 5 × bulk.
  const std::uint64_t sum = (std::uint64_t{6} << 32) + 5 * bulk();
  ASSERT_TRUE(task.run(commit()));
  ASSERT_TRUE(task.run(parallel_load()));
  ASSERT_EQ(bulk(), mac());
  ASSERT_TRUE(task.run(load_tensor()));
  ASSERT_EQ(task.environment().calls.size(), 3u);
  EXPECT_EQ(task.environment().calls[0], fmt::format("commit({}, {})", sum, 2 * bulk()));
  // Checks just the start of the call, which holds the address; the other arguments don't depend
  // on the base.
  EXPECT_EQ(task.environment().calls[1].find(fmt::format("parallel_load_memory({}, ", sum)), 0u)
      << task.environment().calls[1];
  EXPECT_EQ(task.environment().last_load->read.indexer.base, sum);

  // A second task on the same PE has its own environment, so its list of calls starts empty.
  TestTask top(pe);
  set_valid_operands(top);
  // Equals 2^64 - bulk, written so that no step leaves 64 bits.
  const std::uint64_t highest = ~std::uint64_t{0} - bulk() + 1;  // the last DRAM granule
  top.set_reg(BASE_LOW, static_cast<std::uint32_t>(highest));
  top.set_reg(BASE_HIGH, static_cast<std::uint32_t>(highest >> 32));
  ASSERT_TRUE(top.run(set_dram_base()));
  top.set_reg(DRAM_LOW, 0);
  top.set_reg(DRAM_HIGH, 0);
  ASSERT_TRUE(top.run(commit()));
  // Two granules starting at the last one are passed on as they are: it is the sum of base and
  // address that must fit in 64 bits, not the end of the range.
  EXPECT_EQ(top.environment().calls.back(), fmt::format("commit({}, {})", highest, 2 * bulk()));
  // One granule more brings the sum to exactly 2^64, the smallest aligned value that no longer
  // fits.
  top.set_reg(DRAM_LOW, u32(bulk()));
  EXPECT_EQ(fatal_message([&] { (void)top.run(commit()); }), "attempt to add with overflow");
  EXPECT_EQ(top.environment().calls.size(), 1u);
}

TEST(ExecuteTransfer, TensorRecordsComeFromTheDescriptorAtPcPlusFourTimesTheSourceRegister) {
  ASSERT_EQ(bulk(), mac()) << "the sample descriptor moves as many bytes on both sides";
  TestPe pe;
  const std::uint32_t pc = 0x200;
  pe.engine.set_pc(pc);
  // Occupies 0x180 up to 0x1F0 and so ends before the decoy at 0x200 begins.
  put_descriptor(pe.image, 0x180, sample_descriptor());
  Descriptor decoy = sample_descriptor();  // at the pc itself
  // A lookup that ignored the register and read at the pc would report network 99 instead of 3.
  decoy.networks = 99;
  put_descriptor(pe.image, pc, decoy);
  TestTask task(pe);
  set_valid_operands(task);
  task.set_reg(DESCRIPTOR, static_cast<std::uint32_t>(-0x20));  // 0x200 - 4 × 0x20 = 0x180
  // The largest id shows that the flag field of each record keeps the full width of a completion
  // tag.
  task.set_reg(COMPLETION, largest_completion_id());
  const Descriptor d = sample_descriptor();
  const std::uint32_t sram_base = sram(0, 2 * mac());

  ASSERT_TRUE(task.run(load_tensor()));
  ASSERT_TRUE(task.environment().last_load.has_value());
  const LoadTensor& load = *task.environment().last_load;
  // A load reads the DRAM side and writes the SRAM side. The store below swaps the two, so
  // exchanged limits or strides would be noticed.
  EXPECT_EQ(load.read, sequence<std::uint64_t>(d.dram_limits, d.dram_strides, VALID_DRAM_ADDRESS));
  EXPECT_EQ(load.write, sequence<std::uint32_t>(d.sram_limits, d.sram_strides, sram_base));
  EXPECT_EQ(load.network, 3u);
  EXPECT_EQ(load.network_sram_offset, 0x400u);
  EXPECT_EQ(load.network_dram_offset, 0x1000u);
  EXPECT_EQ(load.flag, largest_completion_id());

  ASSERT_TRUE(task.run(store_tensor()));
  ASSERT_TRUE(task.environment().last_store.has_value());
  const StoreTensor& store = *task.environment().last_store;
  EXPECT_EQ(store.read, sequence<std::uint32_t>(d.sram_limits, d.sram_strides, sram_base));
  EXPECT_EQ(store.write, sequence<std::uint64_t>(d.dram_limits, d.dram_strides, VALID_DRAM_ADDRESS));
  EXPECT_EQ(store.network, 3u);
  EXPECT_EQ(store.network_sram_offset, 0x400u);
  EXPECT_EQ(store.network_dram_offset, 0x1000u);
  EXPECT_EQ(store.flag, largest_completion_id());

  ASSERT_TRUE(task.run(move_tensor()));
  ASSERT_TRUE(task.environment().last_move.has_value());
  const MoveTensor& move = *task.environment().last_move;
  EXPECT_EQ(move.read, sequence<std::uint32_t>(d.sram_limits, d.sram_strides, sram_base));
  // The descriptor's DRAM half describes the destination of a move. Its base is the offset within
  // the window, 2 × bulk, not the address held in the registers.
  EXPECT_EQ(move.write, sequence<std::uint32_t>(d.dram_limits, d.dram_strides, u32(2 * bulk())));
  EXPECT_EQ(move.network, 3u);
  EXPECT_EQ(move.network_src_offset, 0x400u);
  EXPECT_EQ(move.network_dest_offset, 0x1000u);
  EXPECT_EQ(move.flag, largest_completion_id());
  // Marks the SRAM as the destination; a move into the instruction memory records 0 here.
  EXPECT_EQ(move.flag2, 1);
}

TEST(ExecuteTransfer, ADescriptorBeforeTheImageIsRefusedAndOnePastItsEndIsFatal) {
  const BaseInstruction instructions[] = {load_tensor(), store_tensor(), move_tensor()};
  for (const BaseInstruction& instruction : instructions) {
    TestPe pe;  // a zero descriptor everywhere: no elements on either side
    pe.engine.set_pc(0x40);
    TestTask task(pe);
    set_valid_operands(task);
    // The largest operand whose descriptor still fits: pc + 4 × last_fit + the descriptor's size
    // equals the image size. One more word ends 4 bytes past it, which is the end index in the
    // message below.
    const auto last_fit = static_cast<std::int32_t>((pe.image.size() - sizeof(TensorDMARegisterMap) - 0x40) / 4);
    task.set_reg(DESCRIPTOR, static_cast<std::uint32_t>(last_fit));
    EXPECT_TRUE(task.run(instruction)) << instruction.name();
    task.set_reg(DESCRIPTOR, static_cast<std::uint32_t>(last_fit + 1));
    EXPECT_EQ(
        fatal_message([&] { (void)task.run(instruction); }),
        fmt::format("range end index {} out of range for slice of length {}", pe.image.size() + 4, pe.image.size()))
        << instruction.name();
    // 0x40 - 4 × 0x10 = 0, the first byte of the image, is still valid.
    task.set_reg(DESCRIPTOR, static_cast<std::uint32_t>(-0x10));
    EXPECT_TRUE(task.run(instruction)) << instruction.name() << ": at byte 0";
    // 0x40 - 4 × 0x11 = -4. A negative address is an ordinary error result, unlike a descriptor
    // past the end, which is fatal.
    task.set_reg(DESCRIPTOR, static_cast<std::uint32_t>(-0x11));
    const Result<ExecutionResult> refused = task.run(instruction);
    ASSERT_FALSE(refused) << instruction.name();
    EXPECT_EQ(refused.error().message(), "out of range integral type conversion attempted");
    // Four times this value is close to 8 GiB. The test asks for some fatal error here without
    // fixing its text.
    task.set_reg(DESCRIPTOR, 0x7FFFFFFF);
    EXPECT_NE(fatal_message([&] { (void)task.run(instruction); }), "<no fatal error>") << instruction.name();
    // The two calls come from the operands that fit, last_fit and byte 0; the refused and fatal
    // ones added none.
    EXPECT_EQ(task.environment().calls.size(), 2u) << instruction.name();
  }
}

TEST(ExecuteTransfer, SequencesOfUnequalByteCountsAreFatal) {
  ASSERT_EQ(bulk(), mac());
  struct Case {
    BaseInstruction instruction;
    std::string message;
  };
  // One DRAM-side element more than the SRAM side's 12.
  const Case cases[] = {
      {load_tensor(), fmt::format("assertion failed: left == right (left: {}, right: {})", 13 * bulk(), 12 * mac())},
      {store_tensor(), fmt::format("assertion failed: left == right (left: {}, right: {})", 13 * bulk(), 12 * mac())},
      {move_tensor(), fmt::format("assertion failed: left == right (left: {}, right: {})", 12 * mac(), 13 * mac())},
  };
  for (const Case& c : cases) {
    TestPe pe;
    prepare(pe);
    Descriptor uneven = sample_descriptor();
    uneven.dram_limits = {13, 1, 1, 1, 1, 1, 1, 1};
    // Overwrites the descriptor that prepare put at the same place, so the operands stay valid and
    // just the element counts differ.
    put_descriptor(pe.image, DESCRIPTOR_AT, uneven);
    TestTask task(pe);
    set_valid_operands(task);
    EXPECT_EQ(fatal_message([&] { (void)task.run(c.instruction); }), c.message) << c.instruction.name();
    EXPECT_TRUE(task.environment().calls.empty());
    EXPECT_EQ(task.profile(), ProfileData{});
  }
}

// A move's destination registers, read as a PE address after the DRAM base.
struct MoveCase {
  // The full 64-bit address; expect_moves splits it over the two destination registers.
  std::uint64_t address;
  bool to_sram;
  // Counted from the start of the window that is written. Like to_sram, it is ignored when a
  // message is expected.
  std::uint64_t offset;
  std::string message;  // empty when the move is made
};

// Runs each case on a new PE. A failing ASSERT returns from this function only: later cases in the
// list are skipped, but the calling test carries on.
void expect_moves(const std::vector<MoveCase>& cases) {
  for (const MoveCase& c : cases) {
    TestPe pe;  // the zero descriptor at byte 0: no elements on either side
    TestTask task(pe);
    set_valid_operands(task);
    task.set_reg(DESCRIPTOR, 0);
    task.set_reg(MOVE_LOW, static_cast<std::uint32_t>(c.address));
    task.set_reg(MOVE_HIGH, static_cast<std::uint32_t>(c.address >> 32));
    const Result<ExecutionResult> moved = task.run(move_tensor());
    if (c.message.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not reached
      // for a successful move.
      ASSERT_TRUE(moved) << c.address << ": " << moved.error().message();
      ASSERT_TRUE(task.environment().last_move.has_value());
      EXPECT_EQ(task.environment().last_move->flag2, c.to_sram ? 1 : 0) << c.address;
      EXPECT_EQ(task.environment().last_move->write.indexer.base, c.offset) << c.address;
      EXPECT_EQ(task.profile().sram_to_dram_count(), 1u) << c.address;
    } else {
      ASSERT_FALSE(moved) << c.address;
      EXPECT_EQ(moved.error().message(), c.message) << c.address;
      EXPECT_TRUE(task.environment().calls.empty()) << c.address;
      EXPECT_EQ(task.profile(), ProfileData{}) << c.address;
    }
  }
}

std::string invalid_write_address(std::uint64_t address) { return fmt::format("invalid write address {}", address); }

TEST(ExecuteTransfer, MovesWriteTheInstructionMemoryOrTheSramByTheirWindow) {
  const Config& config = global_config();
  const std::uint64_t inst = INST_WINDOW_BASE;
  // Both window ends are exclusive: the last granule before an end is accepted and the end itself
  // is refused.
  const std::uint64_t inst_end = inst + config.size_instruction_memory;
  const std::uint64_t data = DATA_WINDOW_BASE;
  const std::uint64_t data_end = data + config.size_sram_address_space();
  // Alignment is checked before the window, so inst + 4 reports the alignment although it lies
  // inside. The last row equals the SRAM window's start in its low 32 bits, so it is refused only
  // if the high register is taken into account.
  expect_moves({
      {inst, false, 0, ""},
      {inst + bulk(), false, bulk(), ""},
      {inst_end - bulk(), false, config.size_instruction_memory - bulk(), ""},
      {data, true, 0, ""},
      {data_end - bulk(), true, config.size_sram_address_space() - bulk(), ""},
      {inst + 4, false, 0, alignment_required()},
      {0x04000000, false, 0, "invalid write address 67108864"},
      {0, false, 0, invalid_write_address(0)},
      {inst - bulk(), false, 0, invalid_write_address(inst - bulk())},
      {inst_end, false, 0, invalid_write_address(inst_end)},
      {data_end, false, 0, invalid_write_address(data_end)},
      {(std::uint64_t{1} << 32) | data, false, 0, invalid_write_address((std::uint64_t{1} << 32) | data)},
  });
}

TEST(ExecuteTransfer, AMovesDestinationIncludesTheDramBase) {
  TestPe pe;
  TestTask task(pe);
  set_valid_operands(task);
  task.set_reg(DESCRIPTOR, 0);
  // Here the base supplies the window and the move's own register just the offset, so the window
  // can be found only from their sum.
  task.set_reg(BASE_LOW, DATA_WINDOW_BASE);
  task.set_reg(BASE_HIGH, 0);
  ASSERT_TRUE(task.run(set_dram_base()));
  task.set_reg(MOVE_LOW, u32(2 * bulk()));
  ASSERT_TRUE(task.run(move_tensor()));
  EXPECT_EQ(task.environment().last_move->flag2, 1);
  EXPECT_EQ(task.environment().last_move->write.indexer.base, 2 * bulk());

  // Base plus this offset is the first address past the SRAM, and the message names the sum, not
  // the register's value.
  task.set_reg(MOVE_LOW, u32(global_config().size_sram_address_space()));
  const Result<ExecutionResult> refused = task.run(move_tensor());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            invalid_write_address(DATA_WINDOW_BASE + global_config().size_sram_address_space()));
}

// The instruction memory of 1 GiB reaches over the SRAM window; the SRAM
// window takes precedence wherever it lies.
TEST(ExecuteTransferOnVeltrina, TheSramWindowWinsOverAnInstructionMemoryThatReachesOverIt) {
  const Config& config = global_config();
  const std::uint64_t inst = INST_WINDOW_BASE;
  const std::uint64_t inst_end = inst + config.size_instruction_memory;
  const std::uint64_t data = DATA_WINDOW_BASE;
  const std::uint64_t data_window_end = 0x10000000;
  // The two assertions state what the cases below need: the instruction memory continues past the
  // SRAM window, and the SRAM's address space fills that window to its end.
  ASSERT_GT(inst_end, data_window_end);
  ASSERT_GE(data + config.size_sram_address_space(), data_window_end);
  // Offsets into the instruction memory are counted from its own start on both sides of the SRAM
  // window. They don't restart behind it, so the first address after the window maps to
  // data_window_end - inst.
  expect_moves({
      {inst + bulk(), false, bulk(), ""},
      {data - bulk(), false, data - bulk() - inst, ""},
      {data, true, 0, ""},
      {data_window_end - bulk(), true, data_window_end - bulk() - data, ""},
      {data_window_end, false, data_window_end - inst, ""},
      {inst_end - bulk(), false, config.size_instruction_memory - bulk(), ""},
      {inst_end, false, 0, invalid_write_address(inst_end)},
  });
}

TEST(ExecuteTransferOn1dpes, RegionSizesMustBeWholeDramGranules) {
  // With a single slice the region's size is just end - begin + one word, so it can be set to any
  // number of words.
  ASSERT_EQ(global_config().num_slices, 1u);
  ASSERT_GT(bulk(), word_bytes());
  const BaseInstruction instructions[] = {parallel_load(), parallel_store()};
  for (const BaseInstruction& instruction : instructions) {
    TestPe pe;
    prepare(pe);
    TestTask task(pe);
    set_valid_operands(task);
    task.set_reg(SRAM_BEGIN, 0);
    // The end is inclusive, so this region is bulk - word_bytes long, one word short of a granule.
    // The end set further down adds that word and makes it whole.
    task.set_reg(SRAM_END, u32(bulk() - 2 * word_bytes()));
    const Result<ExecutionResult> refused = task.run(instruction);
    ASSERT_FALSE(refused) << instruction.name();
    EXPECT_EQ(refused.error().message(), alignment_required()) << instruction.name();
    EXPECT_TRUE(task.environment().calls.empty()) << instruction.name();

    task.set_reg(SRAM_END, u32(bulk() - word_bytes()));
    ASSERT_TRUE(task.run(instruction)) << instruction.name();
    EXPECT_EQ(task.environment().calls.size(), 1u) << instruction.name();
  }
}

TEST(ExecuteTransfer, ProfileDoesNothingWhileProfilingIsOff) {
  TestPe pe;
  prepare(pe);
  TestTask task(pe);
  // Adding the uid to this base would overflow 32 bits, yet with profiling off the instruction
  // simply moves on and records nothing.
  task.environment().set_base_uid(0xFFFFFFFF);
  ASSERT_EQ(task.run(profile(ProfileTypeIndex::InstructionCount, 0xFFFFF)), ExecutionResult::next_instruction());
  EXPECT_TRUE(task.environment().calls.empty());
  EXPECT_EQ(task.profile(), ProfileData{});
}

TEST(ExecuteTransfer, ProfileRecordsTheCounterOfItsTypeUnderUidPlusBaseUid) {
  TestPe pe;
  prepare(pe);
  pe.engine.set_profile_enabled(true);
  ProfileData& counters = pe.engine.profile();
  const auto bump = [](std::uint64_t times, auto&& step) {
    for (std::uint64_t i = 0; i < times; ++i) step();
  };
  // Each counter gets a different value, so a type that reads the wrong one is noticed.
  bump(3, [&] { counters.inc_instruction_count(); });
  bump(4, [&] { counters.inc_tensor_execution_count(); });
  bump(5, [&] { counters.inc_branch_count(); });
  bump(6, [&] { counters.inc_branch_taken_count(); });
  bump(7, [&] { counters.inc_dram_to_sram_count(); });
  bump(8, [&] { counters.inc_sram_to_dram_count(); });
  counters.set_last_branch_taken(true);
  counters.set_last_branch_taken_target(0x1234);
  const ProfileData before = counters;

  struct Case {
    ProfileTypeIndex typ;
    std::uint64_t value;
  };
  std::vector<Case> cases = {
      {ProfileTypeIndex::InstructionCount, 3}, {ProfileTypeIndex::TensorExecutionCount, 4},
      {ProfileTypeIndex::BranchCount, 5},      {ProfileTypeIndex::BranchTakenCount, 6},
      {ProfileTypeIndex::DramToSramCount, 7},  {ProfileTypeIndex::SramToDramCount, 8},
      {ProfileTypeIndex::LastBranchTaken, 1},  {ProfileTypeIndex::LastBranchTakenTarget, 0x1234},
  };
  // These types have no counter set up above, and a record is still stored for them, with the
  // value 0.
  for (std::uint8_t typ = 1; typ <= 8; ++typ) cases.push_back({static_cast<ProfileTypeIndex>(typ), 0});
  for (std::uint8_t typ = 17; typ <= 30; ++typ) cases.push_back({static_cast<ProfileTypeIndex>(typ), 0});
  for (const Case& c : cases) {
    TestTask task(pe);
    task.set_reg(BASE_LOW, 0x100);
    // The base id comes from a register: 0x100 plus the immediate 0x20 gives the id 0x120 expected
    // below. Each new task has to set it again.
    ASSERT_TRUE(task.run(insn::SetTimestampBaseId{r(BASE_LOW)}));
    ASSERT_TRUE(task.run(profile(c.typ, 0x20)));
    EXPECT_EQ(task.environment().calls,
              std::vector<std::string>{fmt::format("store_profile({}, {}, {})", OWN_PE, 0x120, c.value)})
        << int(c.typ);
  }
  EXPECT_EQ(pe.engine.profile(), before) << "Profile counts nothing";

  TestTask task(pe);
  // 0xFFFFFFFF + 0xFFFFF is 0x1000FFFFE; keeping the low 32 bits leaves 0xFFFFE.
  task.environment().set_base_uid(0xFFFFFFFF);
  ASSERT_TRUE(task.run(profile(ProfileTypeIndex::LastBranchTaken, 0xFFFFF)));
  EXPECT_EQ(task.environment().calls.back(), fmt::format("store_profile({}, {}, 1)", OWN_PE, 0xFFFFE))
      << "the id wraps at 32 bits";
}

TEST(ExecuteTransfer, ProfileCycleCountIsTheWallClockInMicroseconds) {
  TestPe pe;
  prepare(pe);
  pe.engine.set_profile_enabled(true);
  TestTask task(pe);
  // The recorded value can't be known in advance, so it is bracketed by readings of the same clock
  // before and after the instruction.
  const std::uint32_t before = timestamp_us();
  ASSERT_TRUE(task.run(profile(ProfileTypeIndex::CycleCount, 1)));
  const std::uint32_t after = timestamp_us();
  ASSERT_EQ(task.environment().calls.size(), 1u);
  const std::string prefix = fmt::format("store_profile({}, 1, ", OWN_PE);
  const std::string& call = task.environment().calls[0];
  ASSERT_EQ(call.find(prefix), 0u) << call;
  // Parsing stops at the closing parenthesis that ends the recorded call.
  const std::uint64_t value = std::stoull(call.substr(prefix.size()));
  if (before <= after) {  // not across the 32-bit wrap
    EXPECT_GE(value, before);
    EXPECT_LE(value, after);
  }
}

// Runs, in a traced child, a record with uid 0xFFFF over base_uid 1 while
// profiling is off and then on, and one that stays within 16 bits; prints
// the calls made.
testing::ChildResult trace_uid_overflow() {
  // The warning is looked for in the child's output, so the calls are printed there too and the
  // parent checks both. Unexpected errors abort the child, which must otherwise exit with code 0.
  return testing::run_traced([] {
    TestPe pe;
    prepare(pe);
    TestTask task(pe);
    task.environment().set_base_uid(1);
    if (!task.run(profile(ProfileTypeIndex::TotalDtosLatency, 0xFFFF))) std::abort();
    // Set after the task was created: the task works on the PE's own engine, so the change takes
    // effect for the next instruction.
    pe.engine.set_profile_enabled(true);
    // 0xFFFE + 1 = 65535 is the largest id that fits in 16 bits; the next record reaches 65536.
    if (!task.run(profile(ProfileTypeIndex::TotalDtosLatency, 0xFFFE))) std::abort();
    if (!task.run(profile(ProfileTypeIndex::TotalDtosLatency, 0xFFFF))) std::abort();
    for (const std::string& call : task.environment().calls) std::printf("%s\n", call.c_str());
    // Pushes the lines out before the child ends, in case it ends without flushing its buffers.
    std::fflush(stdout);
  });
}

// The uid in the text is the sum 65536, not the instruction's immediate 65535.
constexpr const char* UID_OVERFLOW_WARNING =
    "WARN npu_sim_common::control_flow_engine: BaseInstruction::Profile's uid overflow occurred. uid = 65536, "
    "base_uid = 1";

TEST(ExecuteTransferOnDunmarB0, AProfileIdBeyondSixteenBitsIsWarnedAboutAndStillStored) {
  ASSERT_EQ(global_config().architecture(), Architecture::VuridiZ0);
  const testing::ChildResult child = trace_uid_overflow();
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(testing::count_lines(child.output, UID_OVERFLOW_WARNING), 1) << child.output;
  // The first and the last occurrence being the same means there is exactly one. Neither the
  // record made with profiling off nor the one with id 65535 may warn.
  EXPECT_EQ(child.output.find("uid overflow"), child.output.rfind("uid overflow")) << child.output;
  EXPECT_EQ(testing::count_lines(child.output, fmt::format("store_profile({}, 65535, 0)", OWN_PE)), 1) << child.output;
  EXPECT_EQ(testing::count_lines(child.output, fmt::format("store_profile({}, 65536, 0)", OWN_PE)), 1) << child.output;
}

TEST(ExecuteTransfer, OtherArchitecturesStoreWideProfileIdsWithoutAWarning) {
  // Runs the same child as the test above, under any other architecture. The id is stored just as
  // wide there; only the warning is absent.
  ASSERT_NE(global_config().architecture(), Architecture::VuridiZ0);
  const testing::ChildResult child = trace_uid_overflow();
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(child.output.find("uid overflow"), std::string::npos) << child.output;
  EXPECT_EQ(testing::count_lines(child.output, fmt::format("store_profile({}, 65536, 0)", OWN_PE)), 1) << child.output;
}

}  // namespace
}  // namespace npu
