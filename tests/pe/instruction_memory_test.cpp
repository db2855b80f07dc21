// The instruction memory: the image a load lays out, the programs it
// refuses, the host's window onto the image, and fetches that must always
// agree with decoding the image's current bytes.

#include "pe/instruction_memory.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "isa/instructions/instruction.hpp"
#include "isa/program/program_binary.hpp"
#include "isa/sfr/register_map.hpp"
#include "isa/sfr/tensor_config.hpp"
#include "support/fatal_message.hpp"
#include "support/operands.hpp"
#include "support/program_builder.hpp"
#include "support/subprocess.hpp"
#include "util/trace_filter.hpp"
#include "util/trace_output.hpp"
#include "util/trace_writer.hpp"

namespace npu {
namespace {

using testing::encode_records;
using testing::fatal_message;
using testing::ProgramBuilder;
using testing::record_of;

constexpr std::size_t MIB = 1024 * 1024;

using testing::imm;
using testing::r;

std::vector<std::uint8_t> le_bytes(std::uint32_t word) {
  return {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 24)};
}

// The word of Exit and a word whose opcode names no instruction.
constexpr std::uint32_t EXIT_WORD = 0x02000000;
constexpr std::uint32_t NO_OPCODE_WORD = 0xFE000000;

// PE 0's program of a binary the builder made, as the PE receives it.
PeProgram program_of(const ProgramBuilder& builder) {
  Result<ProgramBinary> binary = parse_program(builder.build());
  if (!binary) ADD_FAILURE() << binary.error().message();
  ProgramBinary::Programs programs = std::move(*binary).into_parts();
  return std::move(programs.at(*PeId::from_raw(0)));
}

Result<void> load(InstructionMemory& memory, std::uint8_t pe_id, PeProgram program) {
  return memory.load(pe_id, std::move(program.tasks), std::move(program.instructions.records));
}

std::uint64_t image_size() { return global_config().size_instruction_memory; }

// Plain instructions and records with each kind of payload; the word list's
// first word is Exit's and its second names no instruction, so that a jump
// into the payload finds both.
std::vector<InstructionWithPayload> mixed_records() {
  std::vector<InstructionWithPayload> records;
  records.push_back(record_of(insn::SetSramAddressMode{imm<ImmediateValue25>(1)}));
  records.emplace_back(insn::DebugRegisterMapBuffer{*SfrIndex::from_raw(3), imm<UnsignedImmediateValue16>(2)},
                       RegisterMapWords{{EXIT_WORD, NO_OPCODE_WORD}});
  records.emplace_back(insn::DebugTensorDMARegisterMap{}, TensorDmaRegisters{});
  records.emplace_back(insn::DebugRegisterMap{}, RegisterMapImage{RegisterMap::clear()});
  records.push_back(record_of(insn::Nop{}));
  records.push_back(record_of(insn::Exit{}));
  return records;
}

std::string error_of(const Result<const InstructionWithPayload*>& fetched) {
  return fetched ? "no error" : fetched.error().message();
}

// The fetch at pc agrees with decoding the image there: the same record or
// the same failure.
void expect_fetch_decodes_image(InstructionMemory& memory, std::uint32_t pc) {
  const Result<InstructionWithPayload> decoded = decode_instruction_at(memory.image().subspan(pc));
  const Result<const InstructionWithPayload*> fetched = memory.fetch_instruction(pc);
  ASSERT_EQ(fetched.has_value(), decoded.has_value()) << "pc " << pc << ": " << error_of(fetched);
  if (decoded) {
    EXPECT_EQ(**fetched, *decoded) << "pc " << pc;
  } else {
    EXPECT_EQ(fetched.error().message(), decoded.error().message()) << "pc " << pc;
  }
}

TEST(InstructionMemory, LoadLaysOutTaskWordsThenInstructionsThenZeros) {
  const auto task = [](std::size_t operands, std::uint32_t entry, bool from_operand) {
    return TaskInfo{.operands = std::vector<OperandKind>(operands, OperandKind::Scalar),
                    .entry = *InstructionAddress::from_raw(entry),
                    .entry_from_operand = from_operand};
  };
  PeProgram program;
  program.tasks = {task(2, 12, false), task(0, 20, true), task(1, 16, false)};
  for (const BaseInstruction& instruction : {BaseInstruction(insn::Nop{}), BaseInstruction(insn::Nop{}),
                                             BaseInstruction(insn::SetSramAddressMode{imm<ImmediateValue25>(1)}),
                                             BaseInstruction(insn::Nop{}), BaseInstruction(insn::Exit{})}) {
    program.instructions.records.push_back(record_of(instruction));
  }
  std::vector<std::uint8_t> expected;
  for (const TaskInfo& info : program.tasks) write_task_info(info, expected);
  ASSERT_EQ(expected.size(), 12u);
  const std::vector<std::uint8_t> instructions = encode_records(program.instructions.records);
  ASSERT_EQ(instructions.size(), 20u);
  expected.insert(expected.end(), instructions.begin(), instructions.end());

  InstructionMemory memory;
  EXPECT_TRUE(memory.image().empty());
  ASSERT_TRUE(load(memory, 5, std::move(program)));
  EXPECT_EQ(memory.pe_id(), 5);
  const std::span<const std::uint8_t> image = memory.image();
  ASSERT_EQ(image.size(), image_size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image.begin()));
  EXPECT_TRUE(std::all_of(image.begin() + 32, image.end(), [](std::uint8_t byte) { return byte == 0; }));
  EXPECT_EQ(**memory.fetch_instruction(12 + 8), record_of(insn::SetSramAddressMode{imm<ImmediateValue25>(1)}));
  // The zero fill runs as Nop to the last word.
  EXPECT_EQ(**memory.fetch_instruction(32), record_of(insn::Nop{}));
  EXPECT_EQ(**memory.fetch_instruction(static_cast<std::uint32_t>(image_size() - 4)), record_of(insn::Nop{}));
}

TEST(InstructionMemory, RefusesAProgramLongerThanTheMemoryAndKeepsTheOldOne) {
  InstructionMemory memory;
  ASSERT_TRUE(memory.load(1, {}, {record_of(insn::Exit{})}));
  const std::uint64_t words = image_size() / 4;

  // Exactly as long as the memory still fits.
  std::vector<InstructionWithPayload> filling(words, record_of(insn::Exit{}));
  InstructionMemory full;
  ASSERT_TRUE(full.load(2, {}, std::move(filling)));
  EXPECT_EQ(full.image().size(), image_size());
  EXPECT_EQ(**full.fetch_instruction(static_cast<std::uint32_t>(image_size() - 4)), record_of(insn::Exit{}));

  std::vector<InstructionWithPayload> too_long(words, record_of(insn::Nop{}));
  too_long.push_back(record_of(insn::Nop{}));
  const Result<void> refused = memory.load(3, {}, std::move(too_long));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("program of {} bytes does not fit into the instruction memory of {} bytes", image_size() + 4,
                        image_size()));
  EXPECT_EQ(memory.pe_id(), 1);
  EXPECT_EQ(**memory.fetch_instruction(0), record_of(insn::Exit{}));
}

TEST(InstructionMemory, ReadsTaskRecordsFromTheirWords) {
  const auto entry = static_cast<std::uint32_t>(task_section_bytes());
  ProgramBuilder builder;
  builder.pe(0).task(3, entry + 4, true).task(1, entry).fill_tasks().instructions({insn::Nop{}, insn::Exit{}});
  InstructionMemory memory;
  ASSERT_TRUE(load(memory, 0, program_of(builder)));
  const Result<TaskInfo> first = memory.read_task_info(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->operands, std::vector<OperandKind>(3, OperandKind::Scalar));
  EXPECT_EQ(first->entry.into_raw(), entry + 4);
  EXPECT_TRUE(first->entry_from_operand);
  EXPECT_EQ(memory.read_task_info(1)->operands.size(), 1u);
  EXPECT_FALSE(memory.read_task_info(1)->entry_from_operand);

  // Before any load the image is empty: the word at 0 is cut, 4 lies beyond.
  const InstructionMemory empty;
  EXPECT_EQ(empty.read_task_info(0).error().message(), "failed to fill whole buffer");
  EXPECT_EQ(empty.read_task_info(1).error().message(), "invalid instruction address: 4");
}

TEST(InstructionMemory, FetchAtAndBeyondTheEndFails) {
  InstructionMemory memory;
  EXPECT_EQ(error_of(memory.fetch_instruction(0)), "failed to fill whole buffer");
  EXPECT_EQ(error_of(memory.fetch_instruction(1)), "invalid instruction address: 1");
  ASSERT_TRUE(memory.load(0, {}, {record_of(insn::Exit{})}));
  const auto end = static_cast<std::uint32_t>(image_size());
  EXPECT_EQ(error_of(memory.fetch_instruction(end)), "failed to fill whole buffer");
  EXPECT_EQ(error_of(memory.fetch_instruction(end - 2)), "failed to fill whole buffer");
  EXPECT_EQ(error_of(memory.fetch_instruction(end + 1)), fmt::format("invalid instruction address: {}", end + 1));
  memory.write_in_place(8, le_bytes(NO_OPCODE_WORD));
  EXPECT_EQ(error_of(memory.fetch_instruction(8)), "no instruction for opcode 1111111");
}

TEST(InstructionMemory, FetchAgreesWithDecodingTheImageAtEveryAddress) {
  ProgramBuilder builder;
  builder.pe(0).fill_tasks().instructions(mixed_records());
  InstructionMemory memory;
  ASSERT_TRUE(load(memory, 0, program_of(builder)));
  const std::vector<std::uint8_t> program = encode_records(mixed_records());
  const auto end = static_cast<std::uint32_t>(task_section_bytes() + program.size());
  // Every byte address: task words, instruction words, payload interiors,
  // addresses off the word grid and the zero fill behind the program.
  for (std::uint32_t pc = 0; pc < end + 16; ++pc) expect_fetch_decodes_image(memory, pc);
  // A second pass is served from the decoded records.
  for (std::uint32_t pc = 0; pc < end + 16; ++pc) expect_fetch_decodes_image(memory, pc);
}

TEST(InstructionMemory, RepeatedFetchesReturnTheSameDecodedRecord) {
  InstructionMemory memory;
  ASSERT_TRUE(memory.load(0, {}, mixed_records()));
  const InstructionWithPayload* buffer = *memory.fetch_instruction(4);
  ASSERT_EQ(buffer->instruction().kind(), InstructionKind::DebugRegisterMapBuffer);
  EXPECT_EQ(buffer->payload()->get_if<RegisterMapWords>()->words,
            (std::vector<std::uint32_t>{EXIT_WORD, NO_OPCODE_WORD}));
  EXPECT_EQ(*memory.fetch_instruction(4), buffer);
  // A jump into the payload runs its words as instructions.
  EXPECT_EQ(**memory.fetch_instruction(8), record_of(insn::Exit{}));
  EXPECT_EQ(error_of(memory.fetch_instruction(12)), "no instruction for opcode 1111111");
  const InstructionWithPayload* inside = *memory.fetch_instruction(8);
  EXPECT_EQ(*memory.fetch_instruction(8), inside);
}

TEST(InstructionMemory, WritesMakeTheRecordsTheyTouchDecodeAgain) {
  InstructionMemory memory;
  ASSERT_TRUE(memory.load(0, {}, mixed_records()));
  for (std::uint32_t pc = 0; pc < 1200; ++pc) (void)memory.fetch_instruction(pc);

  // One byte of a payload word changes the record that carries it.
  memory.write_window(12, std::vector<std::uint8_t>{7});
  EXPECT_EQ(memory.fetch_instruction(4).value()->payload()->get_if<RegisterMapWords>()->words,
            (std::vector<std::uint32_t>{EXIT_WORD, 0xFE000007}));
  // The top byte of an instruction word changes its opcode.
  memory.write_window(3, std::vector<std::uint8_t>{0x02});
  EXPECT_EQ(**memory.fetch_instruction(0), record_of(insn::Exit{}));
  // A task's own write into the image is seen by the next fetch, while the
  // record fetched before stays intact until then.
  const InstructionWithPayload* running = *memory.fetch_instruction(0);
  memory.write_in_place(0, le_bytes(NO_OPCODE_WORD));
  EXPECT_EQ(*running, record_of(insn::Exit{}));
  EXPECT_EQ(error_of(memory.fetch_instruction(0)), "no instruction for opcode 1111111");
  // A write that cuts the word list's count down shortens the record.
  memory.write_window(4, le_bytes(0xFA000000 | (3u << 16) | 1u));
  for (std::uint32_t pc = 0; pc < 1200; ++pc) expect_fetch_decodes_image(memory, pc);
}

// The word of a shift by `amount`; amounts beyond 31 fail the checks that
// read no register.
std::vector<std::uint8_t> shift_word(std::int32_t amount) {
  std::vector<std::uint8_t> bytes;
  const BaseInstruction shift = insn::ImmediateOperator{
      r<RegisterValue>(1), r<RegisterValue>(1), ImmediateOperatorIndex::ShiftLeft, imm<ImmediateValue11>(amount)};
  EXPECT_TRUE(encode_instruction_word(shift, bytes));
  return bytes;
}

std::string static_failure_at(InstructionMemory& memory, std::uint32_t pc) {
  Result<InstructionMemory::Fetched> fetched = memory.fetch(pc);
  EXPECT_TRUE(fetched);
  return fetched && fetched->static_failure != nullptr ? fetched->static_failure->message() : "";
}

TEST(InstructionMemory, ChecksWithoutRegistersFollowTheBytesUnderEachRecord) {
  constexpr const char* OUT_OF_RANGE =
      "Valid range of value of ShiftLeft, ShiftRightLogical, ShiftRightArithmetic is [0, 31].";
  InstructionMemory memory;
  ASSERT_TRUE(
      memory.load(0, {},
                  {record_of(insn::ImmediateOperator{r<RegisterValue>(1), r<RegisterValue>(1),
                                                     ImmediateOperatorIndex::ShiftLeft, imm<ImmediateValue11>(40)}),
                   record_of(insn::ImmediateOperator{r<RegisterValue>(1), r<RegisterValue>(1),
                                                     ImmediateOperatorIndex::ShiftLeft, imm<ImmediateValue11>(3)}),
                   record_of(insn::Exit{})}));
  EXPECT_EQ(static_failure_at(memory, 0), OUT_OF_RANGE);
  EXPECT_EQ(static_failure_at(memory, 4), "");

  // The host's window and a task's own write both change what is cached.
  memory.write_window(0, shift_word(3));
  EXPECT_EQ(static_failure_at(memory, 0), "");
  memory.write_in_place(4, shift_word(-1));
  EXPECT_EQ(static_failure_at(memory, 4), OUT_OF_RANGE);
  // A record written into the zero fill behind the program carries its own.
  memory.write_window(64, shift_word(32));
  EXPECT_EQ(static_failure_at(memory, 64), OUT_OF_RANGE);

  // A new program replaces every cached result.
  ASSERT_TRUE(memory.load(0, {}, {record_of(insn::Exit{}), record_of(insn::Exit{})}));
  EXPECT_EQ(static_failure_at(memory, 4), "");
}

// The loop runs a hot form without fetching, so a form must never outlive
// the bytes it was made from.
TEST(InstructionMemory, HotFormsFollowTheBytesUnderEachRecord) {
  InstructionMemory memory;
  ASSERT_TRUE(
      memory.load(0, {},
                  {record_of(insn::ImmediateOperator{r<RegisterValue>(1), r<RegisterValue>(1),
                                                     ImmediateOperatorIndex::ShiftLeft, imm<ImmediateValue11>(40)}),
                   record_of(insn::Exit{}), record_of(insn::Nop{})}));
  const auto op_at = [&](std::size_t word) { return memory.hot_forms()[word].op; };
  EXPECT_EQ(memory.hot_forms().size(), 3u);
  EXPECT_EQ(memory.hot_register_count(), global_config().num_registers);
  EXPECT_EQ(op_at(0), HotOp::Generic);  // its checks fail
  EXPECT_EQ(op_at(1), HotOp::Exit);

  // A write leaves the forms it touches generic until a fetch decodes anew.
  memory.write_in_place(0, shift_word(3));
  memory.write_window(4, shift_word(-1));
  EXPECT_EQ(op_at(0), HotOp::Generic);
  EXPECT_EQ(op_at(1), HotOp::Generic);
  EXPECT_EQ(op_at(2), HotOp::Nop);
  ASSERT_TRUE(memory.fetch(0));
  ASSERT_TRUE(memory.fetch(4));
  EXPECT_EQ(memory.hot_forms()[0], (HotInstruction{HotOp::ShiftLeftImmediate, 1, 1, 0, 3}));
  EXPECT_EQ(op_at(1), HotOp::Generic);

  memory.write_in_place(8, le_bytes(EXIT_WORD));
  ASSERT_TRUE(memory.fetch(8));
  EXPECT_EQ(op_at(2), HotOp::Exit);
}

TEST(InstructionMemory, WritesBehindTheEndLengthenTheImageAndReadsDoNot) {
  InstructionMemory memory;
  ASSERT_TRUE(memory.load(0, {}, {record_of(insn::Exit{})}));
  const std::uint64_t end = image_size();

  // A read past the end gives zeros for the missing part and leaves the image.
  memory.write_window(end - 2, std::vector<std::uint8_t>{1, 2});
  EXPECT_EQ(memory.read_window(end - 2, 6), (std::vector<std::uint8_t>{1, 2, 0, 0, 0, 0}));
  EXPECT_EQ(memory.read_window(end + 100, 2), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(memory.image().size(), end);

  memory.write_window(end, le_bytes(EXIT_WORD));
  EXPECT_EQ(memory.image().size(), end + 4);
  EXPECT_EQ(memory.read_window(end, 4), le_bytes(EXIT_WORD));
  EXPECT_EQ(**memory.fetch_instruction(static_cast<std::uint32_t>(end)), record_of(insn::Exit{}));
  // A write well behind the end zero-fills the gap.
  memory.write_window(end + 100, std::vector<std::uint8_t>{9});
  EXPECT_EQ(memory.image().size(), end + 101);
  EXPECT_EQ(memory.read_window(end + 4, 97), [] {
    std::vector<std::uint8_t> expected(97, 0);
    expected.back() = 9;
    return expected;
  }());
  // The record decoded behind the program follows later writes too.
  memory.write_window(end, le_bytes(0));
  EXPECT_EQ(**memory.fetch_instruction(static_cast<std::uint32_t>(end)), record_of(insn::Nop{}));
  expect_fetch_decodes_image(memory, static_cast<std::uint32_t>(end + 98));
}

TEST(InstructionMemory, ReadPastTheEndWarnsOnce) {
  const testing::ChildResult child = testing::run_isolated([] {
    trace::Filter filter;
    if (!filter.add_directive("warn")) std::exit(2);
    FILE* out = fdopen(dup(STDOUT_FILENO), "w");
    if (out == nullptr) std::exit(2);
    trace::WriterGuard guard(std::make_shared<trace::TraceWriter>(out));
    if (!trace::install_output(std::move(filter), trace::FormatOptions{}, guard.writer())) std::exit(2);
    InstructionMemory memory;
    if (memory.read_window(0, 16) != std::vector<std::uint8_t>(16, 0)) std::exit(3);
    if (!memory.image().empty()) std::exit(4);
    memory.write_window(0, std::vector<std::uint8_t>(8, 1));
    if (memory.read_window(0, 8) != std::vector<std::uint8_t>(8, 1)) std::exit(5);
  });
  ASSERT_EQ(child.exit_code, 0) << child.output;
  const std::string warning = "Read to uninitialized memory occurs";
  const std::size_t first = child.output.find(warning);
  ASSERT_NE(first, std::string::npos) << child.output;
  EXPECT_NE(child.output.find("npu_sim::pe"), std::string::npos) << child.output;
  EXPECT_EQ(child.output.find(warning, first + 1), std::string::npos) << child.output;
}

TEST(InstructionMemory, TaskAccessBeyondTheImageIsFatal) {
  InstructionMemory memory;
  ASSERT_TRUE(memory.load(0, {}, {record_of(insn::Exit{})}));
  const std::uint64_t end = image_size();
  EXPECT_EQ(memory.read_in_place(0, 4).size(), 4u);
  EXPECT_EQ(memory.read_in_place(0, 4)[3], 0x02);
  EXPECT_EQ(fatal_message([&] { memory.read_in_place(end - 2, 4); }),
            fmt::format("range end index {} out of range for slice of length {}", end + 2, end));
  EXPECT_EQ(fatal_message([&] { memory.write_in_place(end, le_bytes(0)); }),
            fmt::format("range end index {} out of range for slice of length {}", end + 4, end));
  EXPECT_EQ(memory.image().size(), end);
}

// The resident memory of this process in bytes, from /proc/self/statm.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t total_pages = 0;
  std::size_t resident_pages = 0;
  statm >> total_pages >> resident_pages;
  return resident_pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(InstructionMemoryOnVeltrina, AGibibyteImageCostsOnlyThePagesItsProgramUses) {
  ASSERT_EQ(image_size(), 1024 * MIB);
  const std::size_t before = resident_bytes();
  std::vector<InstructionMemory> memories(global_config().num_pe);
  for (InstructionMemory& memory : memories) {
    ASSERT_TRUE(memory.load(0, {}, mixed_records()));
    ASSERT_EQ(memory.image().size(), image_size());
    EXPECT_EQ(**memory.fetch_instruction(static_cast<std::uint32_t>(image_size() - 4)), record_of(insn::Nop{}));
    // Host writes far behind the end lengthen the image without backing the gap.
    memory.write_window(image_size() + 512 * MIB, le_bytes(EXIT_WORD));
    EXPECT_EQ(memory.image().size(), image_size() + 512 * MIB + 4);
    EXPECT_EQ(memory.read_window(image_size() + 512 * MIB - 4, 8),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0x02}));
  }
  const std::size_t during = resident_bytes();
  EXPECT_LT(during - std::min(before, during), 64 * MIB);
}

TEST(InstructionMemoryOnVeltrina, ARecordThatDoesNotEncodeFailsTheLoadAndKeepsTheOldProgram) {
  ASSERT_EQ(global_config().num_registers, 64u);
  InstructionMemory memory;
  ASSERT_TRUE(memory.load(1, {}, {record_of(insn::Exit{})}));
  const Result<void> refused =
      memory.load(2, {},
                  {record_of(insn::Nop{}),
                   InstructionWithPayload(insn::MovRegister{r<std::int32_t>(1), imm<ImmediateValue20>(-5)})});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "MovRegister needs 26 operand bits with 6-bit register fields, but only 25 lie below the opcode");
  EXPECT_EQ(memory.pe_id(), 1);
  EXPECT_EQ(**memory.fetch_instruction(0), record_of(insn::Exit{}));
}

}  // namespace
}  // namespace npu
