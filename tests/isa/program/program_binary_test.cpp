/*
 * Builds program images byte by byte and checks what npu::parse_program returns for them, after
 * first testing the single task word that every PE's task table is made of. An image starts with a
 * section count and a reserved word, then one 16-byte header per section, then the bodies in
 * header order: task words, instructions, an optional pad, data. Because nothing but the headers
 * says where a body ends, a wrong size shifts all later reads, and many tests declare one size
 * while storing another. The closing tests cover the checks on a parsed PeProgram and the padding
 * done by append_aligned.
 */
#include "isa/program/program_binary.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "support/fatal_message.hpp"
#include "support/program_builder.hpp"

namespace {

using npu::ByteCursor;
using npu::PeId;
using npu::PeProgram;
using npu::ProgramBinary;
using npu::TaskInfo;
using npu::testing::ProgramBuilder;

using npu::testing::fatal_message;

// Folds both outcomes into one string, so a single EXPECT_EQ covers them: an image that parses
// against expectation shows up as "<parsed>" in the failure text instead of reading an error that
// does not exist.
std::string parse_error(const std::vector<std::uint8_t>& image) {
  const npu::Result<ProgramBinary> parsed = npu::parse_program(image);
  return parsed ? "<parsed>" : parsed.error().message();
}

// The returned reference points into `binary`, so the caller must keep the parsed result alive
// while using it. The size check does not stop the test; the lookup still runs after a wrong
// count.
const PeProgram& only_program(const ProgramBinary& binary, std::uint8_t pe) {
  EXPECT_EQ(binary.programs().size(), 1u);
  return binary.programs().at(PeId::from_raw(pe).value());
}

// Builds the expected value for comparisons. Every operand is Scalar because a task word stores
// only how many operands there are, not their kinds.
TaskInfo task(std::size_t operands, std::uint32_t entry, bool entry_from_operand) {
  return TaskInfo{.operands = std::vector<npu::OperandKind>(operands, npu::OperandKind::Scalar),
                  .entry = npu::InstructionAddress::from_raw(entry).value(),
                  .entry_from_operand = entry_from_operand};
}

// Least significant byte first, as the image stores its words: 0x30000100 becomes 00 01 00 30.
std::vector<std::uint8_t> le_bytes(std::uint32_t word) {
  return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 24)};
}

// A complete program for PE `pe`: num_tasks tasks, two instructions, 3 data bytes.
ProgramBuilder::Pe& complete_program(ProgramBuilder& builder, std::uint32_t pe) {
  // Returning the section lets a test override one part afterwards: a later data() call replaces
  // these three bytes, and the declare_ calls change a header size while the body stays as it is.
  return builder.pe(pe).fill_tasks().instructions({npu::insn::Nop{}, npu::insn::Exit{}}).data({1, 2, 3});
}

// ---------------------------------------------------------------------------
// Task words (default configuration: num_operands 4, num_tasks 7).

TEST(TaskWord, ReadsFlagCountAndEntryIgnoringTheUnusedBits) {
  // With num_operands 4 the flag is bit 31, the count bits 28 to 30 and the entry bits 4 to 23.
  // For 0xA0001000 the top digit 1010 gives flag 1 and count 2, and 0x1000 >> 4 gives entry 256.
  struct Case {
    std::uint32_t word;
    std::size_t operands;
    std::uint32_t entry;
    bool entry_from_operand;
  } cases[] = {
      {0x30000100, 3, 16, false},
      // Bits 24 to 27 and 0 to 3 are not part of any field.
      {0x3F00010F, 3, 16, false},
      {0xA0001000, 2, 256, true},
      // The count field holds up to 7; the program reader refuses more than 4.
      {0x70FFFFF0, 7, 0xFFFFF, false},
      {0x80000000, 0, 0, true},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> bytes = le_bytes(c.word);
    ByteCursor cursor(bytes);
    const npu::Result<TaskInfo> read = npu::read_task_info(cursor);
    ASSERT_TRUE(read) << std::hex << c.word;
    EXPECT_EQ(*read, task(c.operands, c.entry, c.entry_from_operand)) << std::hex << c.word;
    // Exactly one word is consumed, which is what lets the program reader take task words back to
    // back.
    EXPECT_EQ(cursor.position(), 4u);
  }
}

TEST(TaskWord, WritesOnlyTheFieldBits) {
  std::vector<std::uint8_t> out;
  // Each call appends four bytes to the same buffer, so the three words are compared as one run.
  // Bits outside the fields must come out as zero.
  npu::write_task_info(task(2, 256, true), out);
  npu::write_task_info(task(3, 16, false), out);
  npu::write_task_info(task(7, 0xFFFFF, false), out);
  std::vector<std::uint8_t> expected = le_bytes(0xA0001000);
  for (std::uint32_t word : {0x30000100u, 0x70FFFFF0u}) {
    const std::vector<std::uint8_t> bytes = le_bytes(word);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(out, expected);
}

TEST(TaskWord, ACountBeyondTheFieldIsFatalToWrite) {
  std::vector<std::uint8_t> out;
  // The 3-bit count field ends at 7. The range check comes before any byte is appended, so a
  // refused task leaves the buffer as it was.
  EXPECT_EQ(fatal_message([&] { npu::write_task_info(task(8, 0, false), out); }), "value does not fit into bit range");
  EXPECT_TRUE(out.empty());
}

TEST(TaskWord, AShortWordFailsToRead) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0x00};
  ByteCursor cursor(bytes);
  const npu::Result<TaskInfo> read = npu::read_task_info(cursor);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "failed to fill whole buffer");
}

TEST(TaskWord, OperandKindsAreScalarAndIndexedWithinTheCount) {
  const TaskInfo info = task(2, 0, false);
  EXPECT_EQ(info.operand(1), npu::OperandKind::Scalar);
  // The bound is this task's own count, not num_operands: index 2 would be within 4, yet it is
  // refused for a task with two operands.
  EXPECT_EQ(fatal_message([&] { info.operand(2); }), "index out of bounds: the len is 2 but the index is 2");
}

TEST(TaskWordOnDunmarB0, CountFieldGrowsWithNumOperands) {
  ASSERT_EQ(npu::global_config().num_operands, 8u);
  std::vector<std::uint8_t> out;
  // With num_operands 8 the count takes four bits, 27 to 30, below the unchanged flag bit: 5 << 27
  // is 0x28000000 and 64 << 4 is 0x400.
  npu::write_task_info(task(5, 64, false), out);
  EXPECT_EQ(out, le_bytes(0x28000400));
  ByteCursor cursor(out);
  EXPECT_EQ(npu::read_task_info(cursor).value(), task(5, 64, false));
  // Counts up to 15 fit the 4-bit field.
  out.clear();
  npu::write_task_info(task(15, 0, true), out);
  EXPECT_EQ(out, le_bytes(0xF8000000));
  // 16 needs a fifth bit, so it is the first count this wider field refuses.
  EXPECT_EQ(fatal_message([&] { npu::write_task_info(task(16, 0, false), out); }), "value does not fit into bit range");
}

// ---------------------------------------------------------------------------
// Layout.

TEST(ProgramBinary, ReadsOnePeProgramWithPadBeforeTheData) {
  ProgramBuilder builder;
  // Entry 28 equals the size of the seven task words. fill_tasks adds the five tasks still missing
  // after the two given here.
  builder.pe(0)
      .task(2, 28)
      .task(0, 28, true)
      .fill_tasks()
      .instructions({npu::insn::Nop{}, npu::insn::Exit{}})
      .data({0xA1, 0xA2, 0xA3});
  std::vector<std::uint8_t> image = builder.build();
  // Header to 24, task words 24..51, instructions 52..59, pad 60..63, data 64..66.
  ASSERT_EQ(image.size(), 67u);
  // The section header is four words: PE id 0, 28 task bytes, 8 instruction bytes and 3 data
  // bytes. The pad is counted in none of them.
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 8, image.begin() + 24),
            (std::vector<std::uint8_t>{0, 0, 0, 0, 28, 0, 0, 0, 8, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 56, image.begin() + 60), le_bytes(0x02000000));
  EXPECT_EQ(std::vector<std::uint8_t>(image.begin() + 64, image.end()), (std::vector<std::uint8_t>{0xA1, 0xA2, 0xA3}));
  // Neither the reserved word nor the pad is read.
  for (std::size_t at : {4, 5, 6, 7, 60, 61, 62, 63}) image[at] = 0xEE;

  // Parsing happens after the overwrite above, so any use of the reserved word or the pad would
  // show up as a changed result.
  const npu::Result<ProgramBinary> parsed = npu::parse_program(image);
  ASSERT_TRUE(parsed) << parsed.error().message();
  const PeProgram& program = only_program(*parsed, 0);
  ASSERT_EQ(program.tasks.size(), 7u);
  EXPECT_EQ(program.tasks[0], task(2, 28, false));
  EXPECT_EQ(program.tasks[1], task(0, 28, true));
  // The last task comes from fill_tasks: no operands, entry 28 and a clear flag.
  EXPECT_EQ(program.tasks[6], task(0, 28, false));
  EXPECT_EQ(program.instructions.records,
            (std::vector<npu::InstructionWithPayload>{npu::InstructionWithPayload(npu::insn::Nop{}),
                                                      npu::InstructionWithPayload(npu::insn::Exit{})}));
  // Two 4-byte records; the four pad bytes after them do not count.
  EXPECT_EQ(program.instructions.byte_size, 8u);
  EXPECT_EQ(program.data.bytes, (std::vector<std::uint8_t>{0xA1, 0xA2, 0xA3}));
}

TEST(ProgramBinary, PadsOnlyWhenTheInstructionsEndOffAMultipleOfEight) {
  // data_bytes_before is the data size of an extra section placed ahead of the tested one; zero
  // leaves that section out. data_at is the image offset where the tested section's data must
  // begin.
  struct Case {
    std::vector<npu::BaseInstruction> instructions;
    std::uint32_t data_bytes_before;
    std::size_t data_at;
  } cases[] = {
      // One instruction ends at 56.
      {{npu::insn::Exit{}}, 0, 56},
      // Two end at 60: 4 pad bytes.
      {{npu::insn::Nop{}, npu::insn::Exit{}}, 0, 64},
      // Two headers end at 40. After an earlier body with 3 data bytes (tasks
      // to 68, pad to 72, data to 75) the instruction ends at 107 and exactly
      // 4 bytes are skipped, whatever the remainder.
      {{npu::insn::Exit{}}, 3, 111},
  };
  for (const Case& c : cases) {
    ProgramBuilder builder;
    if (c.data_bytes_before > 0) {
      // The data length is what moves the next body off a word boundary: three bytes make it start
      // at 75. This section has no instructions, yet its task words end at 68, so it is padded
      // too.
      builder.pe(1).fill_tasks().data(std::vector<std::uint8_t>(c.data_bytes_before, 0));
    }
    // A single marker byte makes the data position visible: it must be the last byte of the image,
    // at data_at.
    ProgramBuilder::Pe& pe = builder.pe(0).fill_tasks().data({0x5A});
    // Calls to instructions() append, so adding them one by one gives the same section as one call
    // with the whole list.
    for (const npu::BaseInstruction& instruction : c.instructions) pe.instructions({instruction});
    const std::vector<std::uint8_t> image = builder.build();
    // These two checks pin the layout the builder wrote. Without them, a builder and a reader that
    // agreed on a wrong pad would still pass the comparison of the data.
    ASSERT_EQ(image.size(), c.data_at + 1);
    ASSERT_EQ(image.back(), 0x5A);
    const npu::Result<ProgramBinary> parsed = npu::parse_program(image);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->programs().at(PeId::from_raw(0).value()).data.bytes, (std::vector<std::uint8_t>{0x5A}));
  }
}

TEST(ProgramBinary, NoSectionsGiveAnEmptyBinaryWhateverFollows) {
  std::vector<std::uint8_t> image = ProgramBuilder().build();
  ASSERT_EQ(image.size(), 8u);
  EXPECT_TRUE(npu::parse_program(image).value().programs().empty());
  // With a section count of zero the reader stops after the first words, so trailing bytes are
  // neither read nor reported.
  image.insert(image.end(), {0xFF, 0xFF, 0xFF});
  EXPECT_TRUE(npu::parse_program(image).value().programs().empty());
}

TEST(ProgramBinary, TaskBytesAreRoundedUpToWholeWords) {
  // Only the header changes; the body keeps its seven words. 25 / 4 rounded up is 7, as is 28 / 4,
  // while 24 would give 6 tasks and be refused.
  for (std::uint32_t task_bytes : {25u, 26u, 27u, 28u}) {
    ProgramBuilder builder;
    complete_program(builder, 0).declare_task_bytes(task_bytes);
    const npu::Result<ProgramBinary> parsed = npu::parse_program(builder.build());
    ASSERT_TRUE(parsed) << task_bytes << ": " << parsed.error().message();
    EXPECT_EQ(only_program(*parsed, 0).tasks.size(), 7u);
    EXPECT_EQ(only_program(*parsed, 0).instructions.records.size(), 2u);
  }
}

TEST(ProgramBinary, TheLastInstructionMayEndBeyondTheDeclaredBytes) {
  // A DebugRegisterMapBuffer word announcing two payload words: 12 bytes in
  // all, read whole although only 2 bytes are declared.
  std::vector<std::uint8_t> buffer = le_bytes(0xFA000002);
  for (std::uint32_t word : {0x11111111u, 0x22222222u}) {
    const std::vector<std::uint8_t> bytes = le_bytes(word);
    buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  }
  ProgramBuilder builder;
  // The body shows that the reader moved by what it consumed: tasks end at 52, the 12-byte record
  // ends at 64, no pad is due there, and the data byte follows. Moving by the declared 2 bytes
  // would lose the data.
  builder.pe(0).fill_tasks().raw_instructions(buffer).declare_instruction_bytes(2).data({7});
  const npu::Result<ProgramBinary> parsed = npu::parse_program(builder.build());
  ASSERT_TRUE(parsed) << parsed.error().message();
  const PeProgram& program = only_program(*parsed, 0);
  ASSERT_EQ(program.instructions.records.size(), 1u);
  EXPECT_EQ(program.instructions.records[0].payload()->get_if<npu::RegisterMapWords>()->words,
            (std::vector<std::uint32_t>{0x11111111, 0x22222222}));
  // byte_size records the bytes actually read, not the 2 declared in the header.
  EXPECT_EQ(program.instructions.byte_size, 12u);
  EXPECT_EQ(program.data.bytes, (std::vector<std::uint8_t>{7}));
}

TEST(ProgramBinary, ALaterProgramForTheSamePeReplacesTheEarlier) {
  ProgramBuilder builder;
  // Each pe() call opens a new section even for an id used before, so the image has three sections
  // while the result keeps two programs.
  complete_program(builder, 3).data({1});
  complete_program(builder, 5).data({2});
  complete_program(builder, 3).data({3});
  const ProgramBinary parsed = npu::parse_program(builder.build()).value();
  ASSERT_EQ(parsed.programs().size(), 2u);
  EXPECT_EQ(parsed.programs().at(PeId::from_raw(3).value()).data.bytes, (std::vector<std::uint8_t>{3}));
  EXPECT_EQ(parsed.programs().at(PeId::from_raw(5).value()).data.bytes, (std::vector<std::uint8_t>{2}));
  // The image is parsed again because `parsed` is const, and into_parts is given a temporary it
  // can take the programs from.
  ProgramBinary::Programs parts = npu::parse_program(builder.build()).value().into_parts();
  EXPECT_EQ(parts.size(), 2u);
}

TEST(ProgramBinary, DataCutShortKeepsWhatIsThere) {
  ProgramBuilder builder;
  // Data is the one part whose declared size may exceed the input. The reader takes the three
  // bytes that are left.
  complete_program(builder, 0).declare_data_bytes(0xFFFFFFFF);
  const npu::Result<ProgramBinary> parsed = npu::parse_program(builder.build());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(only_program(*parsed, 0).data.bytes, (std::vector<std::uint8_t>{1, 2, 3}));

  // The next program's body went into that data: nothing is left for its task words.
  complete_program(builder, 1);
  EXPECT_EQ(parse_error(builder.build()), "failed to fill whole buffer");
}

// ---------------------------------------------------------------------------
// Defective binaries.

TEST(ProgramBinary, TruncatedBinariesFailAtEveryCut) {
  ProgramBuilder builder;
  // Data is emptied because a cut inside it would still parse. The pad remains: the first body
  // ends at 76 and is padded to 80, the second ends at 116 and is padded to 120.
  complete_program(builder, 0).data({});
  complete_program(builder, 1).data({});
  const std::vector<std::uint8_t> image = builder.build();
  // The whole image has to parse, or the failures below would prove nothing about the cuts.
  ASSERT_TRUE(npu::parse_program(image));
  // Every cut leaves some word short: a count, a header field, a task word, an
  // instruction or the pad; the data is empty.
  for (std::size_t length = 0; length < image.size(); ++length) {
    EXPECT_EQ(parse_error(std::vector<std::uint8_t>(image.begin(), image.begin() + length)),
              "failed to fill whole buffer")
        << length;
  }
}

TEST(ProgramBinary, SizesBeyondTheInputFailWithoutReservingForThem) {
  std::vector<std::uint8_t> many_sections = ProgramBuilder().build();
  // The count now announces 4294967295 sections in an image of 8 bytes, so reading the first
  // header already fails.
  many_sections[0] = many_sections[1] = many_sections[2] = many_sections[3] = 0xFF;
  EXPECT_EQ(parse_error(many_sections), "failed to fill whole buffer");

  ProgramBuilder tasks;
  // Rounding this size up to words must not wrap in 32 bits: 0xFFFFFFFF + 3 would wrap to 2 and
  // give 0 tasks, which fails with the task count message instead of this one.
  complete_program(tasks, 0).declare_task_bytes(0xFFFFFFFF);
  EXPECT_EQ(parse_error(tasks.build()), "failed to fill whole buffer");

  ProgramBuilder instructions;
  // Reading runs on past the two real instructions into the bytes behind them until a word comes
  // up short.
  complete_program(instructions, 0).declare_instruction_bytes(0xFFFFFFFF);
  EXPECT_EQ(parse_error(instructions.build()), "failed to fill whole buffer");
}

TEST(ProgramBinary, TaskCountMustBeNumTasks) {
  // Zero bytes declare no tasks and 24 declare six. Both are refused, though the body holds seven
  // words.
  for (std::uint32_t task_bytes : {0u, 24u}) {
    ProgramBuilder builder;
    builder.pe(0).fill_tasks().declare_task_bytes(task_bytes).raw_instructions(std::vector<std::uint8_t>(4, 0));
    EXPECT_EQ(parse_error(builder.build()), "# of tasks should be 7") << task_bytes;
  }
  ProgramBuilder eight;
  // fill_tasks stops at seven and the further task() makes eight. A surplus task is an error too;
  // it is not dropped.
  eight.pe(0).fill_tasks().task(0, 28).instructions({npu::insn::Exit{}});
  EXPECT_EQ(parse_error(eight.build()), "# of tasks should be 7");
}

TEST(ProgramBinary, PeIdMustBeBelow64AfterItsBodyIsRead) {
  ProgramBuilder builder;
  complete_program(builder, 64);
  // The image is 67 bytes long. The cut below leaves 59, so the Exit word at 56 lacks its last
  // byte and the bad PE id is never reported.
  const std::vector<std::uint8_t> image = builder.build();
  const npu::Result<ProgramBinary> parsed = npu::parse_program(image);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().message(), "bitwise_type::ConvertError");
  // The typed cause must stay reachable inside the error, so callers can tell it apart without
  // comparing text.
  EXPECT_NE(parsed.error().find<npu::ConvertError>(), nullptr);
  // A body cut short reports that first.
  EXPECT_EQ(parse_error(std::vector<std::uint8_t>(image.begin(), image.end() - 8)), "failed to fill whole buffer");

  ProgramBuilder last_valid;
  // 63 is the highest id accepted, which fixes the limit from both sides.
  complete_program(last_valid, 63);
  EXPECT_TRUE(npu::parse_program(last_valid.build()));
}

TEST(ProgramBinary, RefusesATaskWithMoreOperandsThanATaskTakes) {
  // PE 0 is valid and comes first, so the message has to name the section at fault, not just the
  // first one.
  ProgramBuilder builder;
  complete_program(builder, 0);
  // Five operands: the count field holds them, but only four can be sent.
  builder.pe(1)
      .task(4, 28)
      .task(0, 28)
      .task_word(0x50000000 | (28 << 4))
      .fill_tasks()
      .instructions({npu::insn::Exit{}});
  // Tasks are numbered from zero within their PE, so task#2 is the third one. Its top digit 0101
  // means a clear flag and a count of 5.
  EXPECT_EQ(parse_error(builder.build()), "task#2 of PE$1 takes 5 operands, but a task takes at most num_operands(4)");
}

TEST(ProgramBinary, InstructionErrorsPassUnchanged) {
  ProgramBuilder builder;
  // The opcode is the top seven bits, printed in binary: 0xFE is 11111110, which gives 1111111.
  // The valid Nop ahead of it shows that errors from later records come through as well.
  builder.pe(0).fill_tasks().instructions({npu::insn::Nop{}}).raw_instructions(le_bytes(0xFE000000));
  EXPECT_EQ(parse_error(builder.build()), "no instruction for opcode 1111111");
}

TEST(ProgramBinaryOnDunmarB0, ReadsItsOneTaskWithUpToEightOperands) {
  ASSERT_EQ(npu::global_config().num_tasks, 1u);
  ProgramBuilder builder;
  builder.pe(2).task(8, 4, true).instructions({npu::insn::Exit{}});
  const npu::Result<ProgramBinary> parsed = npu::parse_program(builder.build());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(only_program(*parsed, 2).tasks, (std::vector<TaskInfo>{task(8, 4, true)}));

  ProgramBuilder nine;
  // Nine fits the 4-bit count field, so the word can be written and read; the refusal comes from
  // the limit of eight operands.
  nine.pe(2).task(9, 4).instructions({npu::insn::Exit{}});
  EXPECT_EQ(parse_error(nine.build()), "task#0 of PE$2 takes 9 operands, but a task takes at most num_operands(8)");
}

// ---------------------------------------------------------------------------
// What a PE checks and builds from a program.

TEST(PeProgramChecks, DataMayFillTheSramOfThePe) {
  const std::uint64_t sram = npu::global_config().size_actual_sram();
  PeProgram program;
  program.data.bytes.resize(sram);
  EXPECT_TRUE(npu::check_data_section(program));
  // The limit is inclusive: a section of exactly `sram` bytes passes, and one byte more fails.
  program.data.bytes.push_back(0);
  const npu::Result<void> too_long = npu::check_data_section(program);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "DataSection size should be smaller than sram size per pe");
}

TEST(PeProgramChecks, InstructionSectionIsEmptyOnlyWithoutRecordsAndBytes) {
  EXPECT_TRUE(npu::InstructionSection{}.is_empty());
  npu::InstructionSection section{.byte_size = 4, .records = {npu::InstructionWithPayload(npu::insn::Exit{})}};
  EXPECT_FALSE(section.is_empty());

  // byte_size and records must be zero together or non-zero together. is_empty treats a mismatch
  // as fatal in both directions, so code that edits one must update the other.
  section.byte_size = 0;
  EXPECT_EQ(fatal_message([&] { section.is_empty(); }),
            "Inconsistency found in InstructionSection : the number of instructions (count: 1) and the byte size "
            "(byte: 0)");
  EXPECT_EQ(fatal_message([] { npu::InstructionSection{.byte_size = 8, .records = {}}.is_empty(); }),
            "Inconsistency found in InstructionSection : the number of instructions (count: 0) and the byte size "
            "(byte: 8)");
}

// Seven tasks of one 4-byte word each.
TEST(PeProgramChecks, TaskTableTakesFourBytesPerTask) { EXPECT_EQ(npu::task_section_bytes(), 28u); }

TEST(PeProgramChecksOnDunmarB0, TaskTableTakesFourBytesPerTask) {
  ASSERT_EQ(npu::global_config().num_tasks, 1u);
  EXPECT_EQ(npu::task_section_bytes(), 4u);
}

TEST(AppendAligned, PlacesEachPieceOnTheAlignmentAndPadsTheEnd) {
  std::vector<std::uint8_t> buffer;
  EXPECT_EQ(npu::append_aligned(buffer, std::vector<std::uint8_t>{1, 2, 3, 4, 5}, 32), 0u);
  std::vector<std::uint8_t> expected = {1, 2, 3, 4, 5};
  expected.resize(32, 0);
  EXPECT_EQ(buffer, expected);

  // The return value is the offset where the piece begins. The buffer already ends on 32, so the
  // 40 bytes fill 32 to 71 and zeros follow up to 96.
  EXPECT_EQ(npu::append_aligned(buffer, std::vector<std::uint8_t>(40, 9), 32), 32u);
  ASSERT_EQ(buffer.size(), 96u);
  EXPECT_EQ(buffer[71], 9);
  EXPECT_EQ(buffer[72], 0);

  // An empty piece on an aligned buffer adds nothing, and its offset equals the buffer size.
  EXPECT_EQ(npu::append_aligned(buffer, std::vector<std::uint8_t>{}, 32), 96u);
  EXPECT_EQ(buffer.size(), 96u);
  EXPECT_EQ(fatal_message([&] { npu::append_aligned(buffer, std::vector<std::uint8_t>{1}, 0); }),
            "assertion failed: alignment != 0");
}

}  // namespace
