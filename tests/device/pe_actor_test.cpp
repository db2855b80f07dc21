// The PE actor's requests: its two address windows, program loading and the
// answers it gives when a request is refused.
#include "device/pe_actor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "device/runtime/actor_system.hpp"
#include "device/runtime/mailbox.hpp"
#include "isa/program/program_binary.hpp"
#include "support/background.hpp"
#include "support/captured_trace.hpp"
#include "support/program_builder.hpp"
#include "support/walks.hpp"

namespace npu {
namespace {

using testing::count_lines;
using testing::counting;
using testing::run_traced;

// Shared by two tests that expect it differently: the window test compares it with the whole error
// message of a read, the refused-write test looks for it behind the log prefix.
constexpr const char* NEITHER_WINDOW = "Invalid address space, neither INST nor DATA";

// Task words for `tasks`, then the byte forms of `records`: what a load puts at the start of the image.
Bytes image_of(const std::vector<TaskInfo>& tasks, const std::vector<InstructionWithPayload>& records) {
  // The order matters: the task words come first and the code follows directly, which is where the
  // entry address from one_task() points.
  Bytes image;
  for (const TaskInfo& task : tasks) write_task_info(task, image);
  const Bytes code = testing::encode_records(records);
  image.insert(image.end(), code.begin(), code.end());
  return image;
}

PeProgram program_of(std::vector<TaskInfo> tasks, std::vector<InstructionWithPayload> records, Bytes data) {
  // The sum is taken while `records` still holds its elements. The return statement moves them
  // into the section, so the loop cannot come after it.
  std::uint64_t byte_size = 0;
  for (const InstructionWithPayload& record : records) byte_size += record.binary_size();
  return PeProgram{std::move(tasks), InstructionSection{byte_size, std::move(records)}, DataSection{std::move(data)}};
}

std::vector<TaskInfo> one_task() {
  // The entry is the first byte behind the task words, so a task starts at the first record of the
  // program. Despite the name, the vector holds num_tasks identical entries, because the task
  // section has a fixed size and the code must begin right behind it.
  const auto entry = InstructionAddress::try_from(static_cast<std::uint32_t>(task_section_bytes())).value();
  return std::vector<TaskInfo>(global_config().num_tasks, TaskInfo{{OperandKind::Scalar}, entry, false});
}

// Calls the PE directly on the test's thread, without an actor loop around it, so a request has
// been handled when its helper returns. The subsystem's mailbox is real but unserved: what the PE
// posts stays there until a test drains it.
class PeActor : public ::testing::Test {
 protected:
  // Takes an absolute address with the window's base included, since choosing the window is part
  // of what is tested.
  Result<void> write(std::uint32_t address, Bytes data) {
    return pe_.handle_request(pe_request::WriteSram{address, std::move(data)});
  }
  // Goes to read_sram directly because handle_request answers with Result<void> and so cannot
  // return bytes.
  Result<Bytes> read(std::uint32_t address, std::uint64_t size) { return pe_.read_sram(PeReadSram{size, address}); }
  Result<void> load(PeProgram program) { return pe_.handle_request(pe_request::LoadProgram{std::move(program)}); }

  const Config& config_ = global_config();
  // A bytes count that every slice takes one MAC row of.
  const std::uint64_t row_of_slices_ = std::uint64_t{config_.mac_width} * config_.num_slices;
  Mailbox<SubsystemMessage> subsystem_{MAILBOX_CAPACITY};
  // Must stay declared after subsystem_: members are initialised in declaration order, and this
  // initialiser asks the mailbox for its address.
  Pe pe_{PeId::try_from(std::uint16_t{0}).value(), subsystem_.address()};
};

TEST_F(PeActor, AddressesFallIntoTheInstructionWindowFirstThenTheDataWindow) {
  // A data-window offset of 0x07FFFFFF is refused for its alignment, not for its window.
  const std::string misaligned = fmt::format("{} alignment is required.", config_.sram_access_width);
  // The cases sit on both sides of the window edges: 0x00100000 to 0x001FFFFF is accepted for
  // instructions, and 0x08000000 to 0x0FFFFFFF counts as data. The data cases ask for 0 bytes, so
  // that the rules on length do not interfere and the address alone decides.
  const struct {
    std::uint32_t address;
    std::uint64_t size;
    const char* refusal;  // null: the read succeeds
  } cases[] = {
      {0x00100000, 4, nullptr},        {0x001FFFFF, 1, nullptr},        {0x00200000, 4, NEITHER_WINDOW},
      {0x00000000, 4, NEITHER_WINDOW}, {0x08000000, 0, nullptr},        {0x0FFFFFFF, 0, misaligned.c_str()},
      {0x10000000, 0, NEITHER_WINDOW}, {0xFFFFFFFF, 0, NEITHER_WINDOW},
  };
  for (const auto& c : cases) {
    const Result<Bytes> bytes = read(c.address, c.size);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(bytes) << std::hex << c.address << ": " << bytes.error().message();
      EXPECT_EQ(bytes->size(), c.size);
    } else {
      ASSERT_FALSE(bytes) << std::hex << c.address;
      EXPECT_EQ(bytes.error().message(), c.refusal) << std::hex << c.address;
    }
  }
}

TEST_F(PeActor, InstructionWindowWriteBeyondTheImageLengthensIt) {
  // A captured child process is needed because the log is part of the expectation. A failed gtest
  // check inside the child would not count in the parent, so the body reports through printed
  // lines and its exit code.
  const testing::ChildResult child = run_traced([this] {
    // The first address behind the configured instruction memory still lies in the window, so the
    // write is accepted and the image grows to hold it.
    const std::uint32_t end_of_memory = INST_WINDOW_BASE + config_.size_instruction_memory;
    if (!write(end_of_memory, {9, 8, 7, 6})) std::abort();
    const Result<Bytes> back = read(end_of_memory, 4);
    // These four bytes were not written. They read as zeros because lengthening the image filled
    // the gap before the new bytes.
    const Result<Bytes> before = read(end_of_memory - 4, 4);
    std::puts(back == Bytes{9, 8, 7, 6} && before == Bytes(4, 0) ? "read back" : "wrong bytes");
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(count_lines(child.output, "read back"), 1) << child.output;
  // No warning means that both reads fell inside the lengthened image. Without this check, zeros
  // from beyond the image would look the same as zeros from the filled gap.
  EXPECT_EQ(child.output.find("Read to uninitialized memory occurs"), std::string::npos) << child.output;
}

TEST_F(PeActor, InstructionWindowReadBeyondTheImageWarnsAndReadsZeros) {
  const testing::ChildResult child = run_traced([this] {
    for (int i = 0; i < 2; ++i) {
      // Nothing has been loaded in this fixture, so even the window's first 16 bytes lie beyond
      // the image.
      const Result<Bytes> bytes = read(INST_WINDOW_BASE, 16);
      std::puts(bytes == Bytes(16, 0) ? "zeros" : "wrong bytes");
    }
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  EXPECT_EQ(count_lines(child.output, "zeros"), 2) << child.output;
  // The read leaves the image as it was, so the second read warns as well.
  EXPECT_EQ(count_lines(child.output, "WARN npu_sim::pe: Read to uninitialized memory occurs"), 2) << child.output;
}

TEST_F(PeActor, DataWindowDealsEqualPartsToTheSlicesInOrder) {
  const Bytes data = counting(row_of_slices_);
  ASSERT_TRUE(write(DATA_WINDOW_BASE, data));
  EXPECT_EQ(read(DATA_WINDOW_BASE, data.size()), data);
  // Twice as many bytes per slice: each slice holds its MAC row, then zeros.
  const Result<Bytes> wider = read(DATA_WINDOW_BASE, 2 * data.size());
  ASSERT_TRUE(wider);
  const std::uint64_t row = config_.mac_width;
  for (std::uint64_t slice = 0; slice < config_.num_slices; ++slice) {
    // A read returns the slices' shares one after another. At two rows per slice, slice 0 fills
    // bytes 0 to 2 * row - 1 and slice 1 starts at 2 * row, whereas in `data` its row started at 1
    // * row.
    const auto part = wider->begin() + static_cast<std::ptrdiff_t>(2 * row * slice);
    ASSERT_EQ(Bytes(part, part + row), Bytes(data.begin() + row * slice, data.begin() + row * (slice + 1)));
    ASSERT_EQ(Bytes(part + row, part + 2 * row), Bytes(row, 0));
  }
  // Another offset lands in every slice at that offset.
  ASSERT_TRUE(write(DATA_WINDOW_BASE + 2 * row, counting(row_of_slices_, 100)));
  EXPECT_EQ(read(DATA_WINDOW_BASE + 2 * row, row_of_slices_), counting(row_of_slices_, 100));
  // The second write took the row at 2 * row in the slices, so the row at offset 0 must still hold
  // the first data.
  EXPECT_EQ(read(DATA_WINDOW_BASE, row_of_slices_), data);
}

TEST_F(PeActor, RefusedDataWindowWriteAnswersAnyAndLogsWhy) {
  const testing::ChildResult child = run_traced([this] {
    // The first three cases break one rule at a time. A length of mac_width, for instance, passes
    // the MAC row check and fails afterwards, when it has to be divided among the slices.
    const struct {
      std::uint32_t address;
      std::uint64_t size;
    } refused[] = {
        {DATA_WINDOW_BASE + 1, row_of_slices_},         // offset not a fetch word
        {DATA_WINDOW_BASE, 16},                         // length not a MAC row
        {DATA_WINDOW_BASE, global_config().mac_width},  // length not split over the slices
        {DATA_WINDOW_BASE + global_config().size_actual_sram_slice - 8, row_of_slices_},  // past a slice's end
        {0x00000000, 4},                                                                  // neither window
    };
    for (const auto& r : refused) {
      // The filler is non-zero so that bytes which did arrive would show up against the zeros
      // expected below.
      const Result<void> written = write(r.address, Bytes(r.size, 0xAB));
      std::printf("answer: %s\n", written ? "ok" : written.error().message().c_str());
    }
    // The PE goes on serving, and nothing of the refused writes arrived.
    std::puts(read(DATA_WINDOW_BASE, row_of_slices_) == Bytes(row_of_slices_, 0) ? "untouched" : "written");
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  // All five refusals give the same opaque answer. The reason is found in the log, unlike for
  // reads, where the answer itself carries it.
  EXPECT_EQ(count_lines(child.output, "answer: Any { .. }"), 5) << child.output;
  EXPECT_EQ(count_lines(child.output, "untouched"), 1) << child.output;
  const std::string sram_alignment = fmt::format(
      "ERROR npu_sim::pe: Failed to verify address, data mem should be aligend as SramAddress, but 1, "
      "AlignmentError {{ required: {} }}",
      config_.sram_access_width);
  // The 16 in this text is the length of the whole request, not the share of one slice.
  const std::string length_alignment = fmt::format(
      "ERROR npu_sim::pe: Failed to verify address, data mem len should be aligend as MemorySize_Mac, but 16, "
      "AlignmentError {{ required: {} }}",
      config_.mac_width);
  const std::string split =
      fmt::format("ERROR npu_sim::pe: cannot split {} bytes over {} slices", config_.mac_width, config_.num_slices);
  EXPECT_EQ(count_lines(child.output, sram_alignment), 1) << child.output;
  EXPECT_EQ(count_lines(child.output, length_alignment), 1) << child.output;
  EXPECT_EQ(count_lines(child.output, split), 1) << child.output;
  EXPECT_EQ(count_lines(child.output, std::string("ERROR npu_sim::pe: ") + NEITHER_WINDOW), 1) << child.output;
}

TEST_F(PeActor, RefusedDataWindowReadAnswersWithTheCheck) {
  // The refusals are owned strings because fmt::format returns temporaries. The last case is
  // aligned and divides evenly, so the end of the slice is what stops it; its message names the
  // share of one slice, mac_width, and not the requested total.
  const struct {
    std::uint32_t address;
    std::uint64_t size;
    std::string refusal;
  } cases[] = {
      {DATA_WINDOW_BASE + 1, row_of_slices_, fmt::format("{} alignment is required.", config_.sram_access_width)},
      {DATA_WINDOW_BASE, 16, fmt::format("{} alignment is required.", config_.mac_width)},
      {DATA_WINDOW_BASE, config_.mac_width,
       fmt::format("cannot split {} bytes over {} slices", config_.mac_width, config_.num_slices)},
      {DATA_WINDOW_BASE + config_.size_actual_sram_slice, row_of_slices_,
       fmt::format("{} bytes at offset {} of each slice run past its end at {}", config_.mac_width,
                   config_.size_actual_sram_slice, config_.size_actual_sram_slice)},
  };
  for (const auto& c : cases) {
    const Result<Bytes> bytes = read(c.address, c.size);
    ASSERT_FALSE(bytes) << c.refusal;
    EXPECT_EQ(bytes.error().message(), c.refusal);
  }
}

TEST_F(PeActor, LoadProgramFillsTheImageAndWritesTheDataAcrossSlices) {
  const std::vector<TaskInfo> tasks = one_task();
  const std::vector<InstructionWithPayload> records = {testing::record_of(insn::Nop{}),
                                                       testing::record_of(insn::Exit{})};
  const Bytes data = counting(row_of_slices_);
  ASSERT_TRUE(load(program_of(tasks, records, data)));
  const Bytes image = image_of(tasks, records);
  EXPECT_EQ(read(INST_WINDOW_BASE, image.size()), image);
  EXPECT_EQ(read(DATA_WINDOW_BASE, data.size()), data);

  // Without tasks only the data is written: the instructions stay.
  const Bytes other = counting(row_of_slices_, 50);
  // The section passed here holds a lone Exit, unlike the loaded Nop and Exit. Comparing against
  // the old image afterwards shows that it was ignored.
  ASSERT_TRUE(load(program_of({}, {testing::record_of(insn::Exit{})}, other)));
  EXPECT_EQ(read(INST_WINDOW_BASE, image.size()), image);
  EXPECT_EQ(read(DATA_WINDOW_BASE, other.size()), other);
}

TEST_F(PeActor, LoadProgramFailureNamesThePe) {
  const Config& config = global_config();
  const std::uint64_t sram = config.size_actual_sram();
  // More instructions than the instruction memory holds after the task words.
  const std::vector<InstructionWithPayload> too_long(config.size_instruction_memory / 4,
                                                     testing::record_of(insn::Nop{}));
  // The oversized data has one extra byte per slice, which keeps it evenly divisible. With a
  // single extra byte the load could fail for the uneven split instead of the size.
  const struct {
    PeProgram program;
    std::string cause;
  } cases[] = {
      {program_of(one_task(), {testing::record_of(insn::Exit{})}, Bytes(sram + config.num_slices, 0)),
       "DataSection size should be smaller than sram size per pe"},
      {program_of(one_task(), too_long, {}),
       fmt::format("program of {} bytes does not fit into the instruction memory of {} bytes",
                   task_section_bytes() + too_long.size() * 4, config.size_instruction_memory)},
  };
  for (const auto& c : cases) {
    const Result<void> loaded = load(c.program);
    ASSERT_FALSE(loaded) << c.cause;
    // The outer message names the PE with the id given in the fixture, and the actual reason is
    // the single entry in causes().
    EXPECT_EQ(loaded.error().message(), "execution of PE0 failed.");
    EXPECT_EQ(loaded.error().causes(), std::vector<std::string>{c.cause});
  }
}

TEST_F(PeActor, BrokenRuleWhileLoadingAnswersAny) {
  // A data section that the slices cannot share equally.
  const Result<void> loaded = load(program_of(one_task(), {testing::record_of(insn::Exit{})}, Bytes(3, 1)));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "Any { .. }");
  EXPECT_TRUE(write(DATA_WINDOW_BASE, Bytes(row_of_slices_, 1)));
}

TEST_F(PeActor, ADuplicateOperandWaitsAtThePeUntilItsSlotIsFree) {
  // Task 0 takes one operand and stores r0 at SRAM 0, so every run empties its slot.
  std::vector<TaskInfo> tasks(global_config().num_tasks,
                              TaskInfo{{OperandKind::Scalar, OperandKind::Scalar}, one_task()[0].entry, false});
  ASSERT_TRUE(load(program_of(tasks, {testing::record_of(insn::Exit{})}, {})));
  const auto send = [&](std::uint8_t index, std::uint32_t value) {
    return pe_.handle_request(pe_request::SendOperand{0, index, operand::Scalar{RegisterValue::from_u32(value)}});
  };
  ASSERT_TRUE(send(0, 1));
  // The answer is success although slot 0 is taken: the operand is accepted and parked, not
  // refused.
  ASSERT_TRUE(send(0, 2));
  ASSERT_TRUE(send(0, 3));
  // Kept here, not handed back through the subsystem's mailbox, which nobody serves in this test.
  EXPECT_EQ(pe_.waiting_operand_count(), 2U);
  // Completes the pair for slot 0's first operand. The task runs, slot 0 becomes free and one
  // parked operand moves in, so the count drops from 2 to 1. The next send to slot 1 repeats this
  // and leaves none waiting.
  ASSERT_TRUE(send(1, 10));
  EXPECT_EQ(pe_.waiting_operand_count(), 1U);
  ASSERT_TRUE(send(1, 11));
  EXPECT_EQ(pe_.waiting_operand_count(), 0U);
}

TEST_F(PeActor, AFailedTaskWaitsForRoomRatherThanLoseItsInterrupt) {
  // A task whose only instruction fails.
  ASSERT_TRUE(load(program_of(
      one_task(), {testing::record_of(insn::WaitForCompletion{RegisterIndex<CompletionId>::from_raw(0)})}, {})));
  // Taken now because subsystem_ is moved into the actor system further down.
  const Address<SubsystemMessage> subsystem = subsystem_.address();
  // Fills the mailbox exactly, so that the interrupt of the failed task finds no room.
  for (std::size_t i = 0; i < MAILBOX_CAPACITY; ++i) ASSERT_TRUE(subsystem.try_post(RouterMessage::Interrupt));

  // Operand 0 holds 256, which is no completion id.
  testing::Background<Result<void>> sent([this] {
    return pe_.handle_request(pe_request::SendOperand{0, 0, operand::Scalar{RegisterValue::from_u32(256)}});
  });
  // Once the subsystem drains its mailbox, the interrupt is there behind what filled it.
  testing::Gate interrupted;
  ActorSystem system;
  // The messages that fill the mailbox are of another type and pass without effect; the gate opens
  // for the interrupt alone.
  system.spawn("drain", std::move(subsystem_), [&interrupted](SubsystemMessage&& message) {
    if (std::holds_alternative<InterruptToHost>(message)) interrupted.open();
  });
  // The request succeeds even though the task failed, since the failure is reported through the
  // interrupt and not in this answer.
  EXPECT_TRUE(sent.get());
  testing::Background<int> drained([&interrupted] {
    interrupted.wait();
    return 0;
  });
  (void)drained.get();
  // Stopping comes after the wait, so the drain cannot end before the interrupt has been handled.
  system.stop();
  (void)system.join();
}

}  // namespace
}  // namespace npu
