/*
 * Turns fuzz bytes into a runnable program binary, and back into seed input. read_task_run splits
 * the input into one section per PE, and task_run_binary passes each section's stream through
 * instruction_records before laying it out ahead of a fixed epilogue. write_task_run and
 * stream_of_records go the opposite way for seeds, so each pair has to change together. PE and
 * operand limits come from the global configuration, so the same bytes can read differently under
 * another one.
 */
#include "task_run.hpp"

#include <algorithm>

#include "config/config.hpp"
#include "isa/instructions/instruction.hpp"
#include "isa/instructions/instruction_codec.hpp"
#include "isa/program/program_binary.hpp"
#include "isa/values/byte_cursor.hpp"
#include "isa/values/indexes.hpp"
#include "support/program_builder.hpp"
#include "util/fatal.hpp"

namespace npu::fuzz {

namespace {

constexpr std::size_t WORD_BYTES = 4;
constexpr std::uint32_t OPERAND_MASK = (std::uint32_t{1} << OPERAND_FIELD_BITS) - 1;

// Least significant byte first: 78 56 34 12 loads as 0x12345678. The caller guarantees four bytes
// from `at` on.
std::uint32_t load_word(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t word = 0;
  for (std::size_t k = 0; k < WORD_BYTES; ++k) word |= std::uint32_t{bytes[at + k]} << (8 * k);
  return word;
}

void store_word(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t word) {
  for (std::size_t k = 0; k < WORD_BYTES; ++k) bytes[at + k] = static_cast<std::uint8_t>(word >> (8 * k));
}

// The lower bound of 1 keeps the modulo in read_task_run from dividing by zero.
std::uint32_t pes_in_run() { return std::clamp<std::uint32_t>(global_config().num_pe, 1, MAX_RUN_PES); }

std::uint32_t operand_slots() { return std::max<std::uint32_t>(global_config().num_operands, 1); }

// The epilogue task: commit (r0, r1) with size r2, then exit.
std::vector<InstructionWithPayload> epilogue() {
  return {testing::record_of(insn::CommitMemory{RegisterIndex<DramAddressLow>::from_raw(0),
                                                RegisterIndex<DramAddressHigh>::from_raw(1),
                                                RegisterIndex<std::uint32_t>::from_raw(2)}),
          testing::record_of(insn::Exit{})};
}

}  // namespace

TaskRun read_task_run(FuzzInput& input) {
  TaskRun run;
  // With two PEs allowed, a byte of 3 gives 3 % 2 + 1 = 2, so a run has at least one PE.
  const std::uint32_t pes = input.u8() % pes_in_run() + 1;
  for (std::uint32_t pe = 0; pe < pes; ++pe) {
    TaskRun::Pe& section = run.pes.emplace_back();
    section.entry_from_operand = input.flag();
    const std::uint32_t operands = input.u8() % operand_slots() + 1;
    // Both lengths are read before any contents; write_task_run emits the fields in this same
    // order.
    const std::uint16_t data_bytes = input.u16();
    const std::uint16_t stream_bytes = input.u16();
    for (std::uint32_t k = 0; k < operands; ++k) section.operands.push_back(input.u32());
    const std::span<const std::uint8_t> data = input.bytes(data_bytes);
    section.data.assign(data.begin(), data.end());
    const std::span<const std::uint8_t> stream = input.bytes(stream_bytes);
    section.stream.assign(stream.begin(), stream.end());
  }
  return run;
}

std::vector<std::uint8_t> write_task_run(const TaskRun& run) {
  FuzzOutput out;
  // Counts are stored less one, so an empty `pes` or `operands` would wrap to 255. Data and stream
  // lengths must fit 16 bits to read back unchanged.
  out.u8(static_cast<std::uint8_t>(run.pes.size() - 1));
  for (const TaskRun::Pe& section : run.pes) {
    out.u8(section.entry_from_operand ? 1 : 0)
        .u8(static_cast<std::uint8_t>(section.operands.size() - 1))
        .u16(static_cast<std::uint16_t>(section.data.size()))
        .u16(static_cast<std::uint16_t>(section.stream.size()));
    for (const std::uint32_t operand : section.operands) out.u32(operand);
    out.bytes(section.data).bytes(section.stream);
  }
  return out.data();
}

std::vector<std::uint8_t> instruction_records(std::span<const std::uint8_t> stream) {
  // A private copy, since opcodes are rewritten in place; a trailing partial word is dropped, so
  // 10 bytes become 8.
  std::vector<std::uint8_t> buffer(
      stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(stream.size() / WORD_BYTES * WORD_BYTES));
  std::vector<std::uint8_t> records;
  std::size_t position = 0;
  while (position < buffer.size()) {
    const std::uint32_t named = load_word(buffer, position);
    const auto kind = static_cast<InstructionKind>((named >> OPERAND_FIELD_BITS) % INSTRUCTION_COUNT);
    // Must precede the parse below, which reads the real opcode from this buffer. `named` holds an
    // instruction index, not an opcode.
    store_word(buffer, position, (std::uint32_t{opcode_value(kind)} << OPERAND_FIELD_BITS) | (named & OPERAND_MASK));
    ByteCursor cursor(buffer, position);
    // Used when the parse fails: only the first word is given up, and the bytes after it are read
    // as new instructions. A failure at 8 resumes at 12.
    std::size_t end = position + WORD_BYTES;
    if (read_instruction_with_payload(cursor)) {
      end = static_cast<std::size_t>(cursor.position());
      records.insert(records.end(), buffer.begin() + static_cast<std::ptrdiff_t>(position),
                     buffer.begin() + static_cast<std::ptrdiff_t>(end));
    } else {
      records.insert(records.end(), WORD_BYTES, 0);
    }
    position = end;
  }
  return records;
}

// Swaps each opcode for its instruction index, which the modulo in instruction_records leaves
// unchanged. Payloads stay as they are, so offsets agree in both buffers.
std::vector<std::uint8_t> stream_of_records(std::span<const std::uint8_t> records) {
  std::vector<std::uint8_t> stream(records.begin(), records.end());
  ByteCursor cursor(records);
  while (cursor.remaining() > 0) {
    const std::size_t start = static_cast<std::size_t>(cursor.position());
    Result<InstructionWithPayload> record = read_instruction_with_payload(cursor);
    if (!record) fatal("seed program: {}", record.error().message());
    const auto index = static_cast<std::uint32_t>(record->instruction().kind());
    store_word(stream, start, (index << OPERAND_FIELD_BITS) | (load_word(records, start) & OPERAND_MASK));
  }
  return stream;
}

std::vector<std::uint8_t> task_run_binary(const TaskRun& run) {
  const std::uint64_t first = task_section_bytes();
  testing::ProgramBuilder builder;
  for (std::size_t pe = 0; pe < run.pes.size(); ++pe) {
    const TaskRun::Pe& section = run.pes[pe];
    const std::vector<std::uint8_t> records = instruction_records(section.stream);
    // The epilogue directly follows the records: with `first` at 64 and 40 bytes of records it
    // starts at 104.
    const std::uint64_t epilogue_entry = first + records.size();
    // Checked before the narrowing casts below; one oversized PE empties the result for the whole
    // run.
    if (epilogue_entry >= InstructionAddress::LIMIT) return {};
    // Records must be added before the epilogue, because task 1's entry address assumes that
    // order. Its 3 operands match the registers epilogue() reads.
    builder.pe(static_cast<std::uint32_t>(pe))
        .task(static_cast<std::uint32_t>(section.operands.size()), static_cast<std::uint32_t>(first),
              section.entry_from_operand)
        .task(3, static_cast<std::uint32_t>(epilogue_entry))
        .fill_tasks()
        .raw_instructions(records)
        .instructions(epilogue())
        .data(section.data);
  }
  return builder.build();
}

}  // namespace npu::fuzz
