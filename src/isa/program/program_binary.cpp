/*
 * Reads a program image into one program per PE, writes single task words and checks the parts of
 * a program. An image is a table of section headers followed by the bodies in the same order, each
 * made of task words, instruction records, an optional pad word and data. Bodies carry no offsets:
 * one cursor runs through them in sequence, so a step that reads too much or too little shifts
 * everything after it. The global configuration sets the task count and the position of the
 * operand count, so reader and writer must run under the same one.
 */
#include "isa/program/program_binary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "util/align.hpp"
#include "util/checked.hpp"

namespace npu {

namespace {

constexpr std::uint32_t ENTRY_FROM_OPERAND_BIT = 31;
constexpr std::uint32_t ENTRY_SHIFT = 4;
// Works as a bit mask only while LIMIT is a power of two.
constexpr std::uint32_t ENTRY_MASK = InstructionAddress::LIMIT - 1;
constexpr std::uint64_t SECTION_HEADER_BYTES = 16;
constexpr std::uint64_t BODY_PAD_ALIGNMENT = 8;

// Trailing zero bits of `num_operands`: log2 of the power of two a valid
// configuration holds. A count of 0 gives 64, which no task word can use.
std::uint32_t operand_count_shift_base() {
  const std::uint32_t num_operands = global_config().num_operands;
  // For example, 32 operands give 5.
  return num_operands == 0 ? 64 : static_cast<std::uint32_t>(std::countr_zero(num_operands));
}

Result<SectionHeader> read_section_header(ByteCursor& cursor) {
  SectionHeader header;
  // The order of this list is the order of the words in the image; the four words make up
  // SECTION_HEADER_BYTES.
  for (std::uint32_t* field : {&header.pe_id, &header.task_bytes, &header.instruction_bytes, &header.data_bytes}) {
    Result<std::uint32_t> word = read_u32(cursor);
    if (!word) return std::unexpected(std::move(word.error()));
    *field = *word;
  }
  return header;
}

// Task words until `task_bytes` are covered; a length that is no multiple of
// 4 is rounded up to whole words. Only the first `num_tasks` + 1 records are
// kept: a longer list is refused by check_num_tasks anyway, and the words
// beyond it are still read so that a short input reports as such.
Result<std::vector<TaskInfo>> read_task_section(ByteCursor& cursor, std::uint32_t task_bytes) {
  // Added in 64 bits, so the largest possible num_tasks does not wrap to 0.
  const std::uint64_t kept = checked_add(std::uint64_t{global_config().num_tasks}, std::uint64_t{1});
  const std::uint64_t start = cursor.position();
  std::vector<TaskInfo> tasks;
  while (cursor.position() - start < task_bytes) {
    Result<TaskInfo> task = read_task_info(cursor);
    if (!task) return std::unexpected(std::move(task.error()));
    if (tasks.size() < kept) tasks.push_back(std::move(*task));
  }
  return tasks;
}

// Records until `instruction_bytes` are covered. The last one may end beyond
// them; the pad test starts from where it ended.
Result<InstructionSection> read_instruction_section(ByteCursor& cursor, std::uint32_t instruction_bytes) {
  const std::uint64_t start = cursor.position();
  InstructionSection section;
  while (cursor.position() - start < instruction_bytes) {
    Result<InstructionWithPayload> record = read_instruction_with_payload(cursor);
    if (!record) return std::unexpected(std::move(record.error()));
    section.records.push_back(std::move(*record));
  }
  for (const InstructionWithPayload& record : section.records) {
    // The size is summed from the records instead of taken from the header, so it stays right when
    // the last record runs past the announced length. binary_size encodes each record again, which
    // works because decoding sets the bits without room in the word to 0.
    section.byte_size = checked_add(section.byte_size, record.binary_size());
  }
  return section;
}

// A task whose operand count exceeds `num_operands` could never receive all
// its operands, so it would never start; the count field can hold up to
// twice that many.
Result<void> check_operand_counts(PeId pe_id, const std::vector<TaskInfo>& tasks) {
  const std::uint32_t num_operands = global_config().num_operands;
  for (std::size_t index = 0; index < tasks.size(); ++index) {
    const std::size_t count = tasks[index].operands.size();
    // With 32 operands the count field holds 0 to 63, so 33 to 63 can be read and are refused
    // here; 32 itself passes.
    if (count > num_operands) {
      return fail(fmt::format("task#{} of PE{} takes {} operands, but a task takes at most num_operands({})", index,
                              pe_id, count, num_operands));
    }
  }
  return {};
}

Result<std::pair<PeId, PeProgram>> read_body(ByteCursor& cursor, const SectionHeader& header) {
  Result<std::vector<TaskInfo>> tasks = read_task_section(cursor, header.task_bytes);
  if (!tasks) return std::unexpected(std::move(tasks.error()));

  Result<InstructionSection> instructions = read_instruction_section(cursor, header.instruction_bytes);
  if (!instructions) return std::unexpected(std::move(instructions.error()));

  // The position counts from the start of the cursor's input, not of this body. At position 20 one
  // word is skipped to reach 24; its value is not looked at.
  if (cursor.position() % BODY_PAD_ALIGNMENT != 0) {
    Result<std::uint32_t> pad = read_u32(cursor);
    if (!pad) return std::unexpected(std::move(pad.error()));
  }

  // A data section cut short by the end of the input keeps what is there.
  DataSection data{read_bytes(cursor, header.data_bytes)};

  // The value checks wait until the sections have been read, so a task or instruction section cut
  // short is reported ahead of a bad PE id or task count.
  Result<PeId> pe_id = into_report(PeId::try_from(std::size_t{header.pe_id}));
  if (!pe_id) return std::unexpected(std::move(pe_id.error()));

  // The list is moved through the check and comes back in the result; `tasks` must not be used
  // after this line.
  Result<std::vector<TaskInfo>> checked_tasks = check_num_tasks(std::move(*tasks));
  if (!checked_tasks) return std::unexpected(std::move(checked_tasks.error()));

  if (Result<void> counts = check_operand_counts(*pe_id, *checked_tasks); !counts) {
    return std::unexpected(std::move(counts.error()));
  }

  return std::pair{
      *pe_id,
      PeProgram{.tasks = std::move(*checked_tasks), .instructions = std::move(*instructions), .data = std::move(data)}};
}

}  // namespace

OperandKind TaskInfo::operand(std::uint8_t index) const { return at(operands, index); }

Result<TaskInfo> read_task_info(ByteCursor& cursor) {
  Result<std::uint32_t> word = read_u32(cursor);
  if (!word) return std::unexpected(std::move(word.error()));
  // With 32 operands the shift is 30 - 5 = 25, which puts the count in bits 25 to 30, right below
  // the entry flag. write_task_info must arrive at the same shift.
  const std::uint32_t count_shift = checked_sub(std::uint32_t{30}, operand_count_shift_base());
  // At most 2 × num_operands - 1: bounded by the configuration, not the input.
  const std::uint32_t count = (*word & ~(std::uint32_t{1} << ENTRY_FROM_OPERAND_BIT)) >> count_shift;
  // The word holds a number of operands but no kinds, so each one starts as Scalar. The mask keeps
  // the entry below LIMIT, and the low 4 bits are ignored. With 32 operands, 0x04000050 reads as 2
  // operands and entry 5.
  return TaskInfo{
      .operands = std::vector<OperandKind>(count, OperandKind::Scalar),
      .entry = InstructionAddress::from_raw((*word >> ENTRY_SHIFT) & ENTRY_MASK).value(),
      .entry_from_operand = ((*word >> ENTRY_FROM_OPERAND_BIT) & 1) != 0,
  };
}

void write_task_info(const TaskInfo& task, std::vector<std::uint8_t>& out) {
  const std::uint32_t width = checked_add(operand_count_shift_base(), std::uint32_t{1});
  // For 32 operands the width is 6 and the shift 31 - 6 = 25, the same as in read_task_info.
  const std::uint32_t count_shift = checked_sub(std::uint32_t{31}, width);
  const std::uint64_t count = task.operands.size();
  // A larger count would spill into the entry flag at bit 31. With a width of 6, 63 still fits and
  // 64 is fatal.
  if (count >= (std::uint64_t{1} << width)) fatal("value does not fit into bit range");
  const std::uint32_t word = (std::uint32_t{task.entry_from_operand} << ENTRY_FROM_OPERAND_BIT) |
                             (static_cast<std::uint32_t>(count) << count_shift) |
                             (task.entry.into_raw() << ENTRY_SHIFT);
  for (std::uint32_t shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
}

Result<std::vector<TaskInfo>> check_num_tasks(std::vector<TaskInfo> tasks) {
  const std::uint32_t num_tasks = global_config().num_tasks;
  // The match must be exact: a shorter list is refused just like a longer one.
  if (tasks.size() != num_tasks) return fail(fmt::format("# of tasks should be {}", num_tasks));
  return tasks;
}

std::uint64_t task_section_bytes() { return checked_mul(std::uint64_t{4}, std::uint64_t{global_config().num_tasks}); }

bool InstructionSection::is_empty() const {
  const std::size_t count = records.size();
  // A record takes at least 4 bytes, so count and size can only be 0 together. Code that adds
  // records must keep byte_size in step, or this call ends the program.
  if ((count == 0) != (byte_size == 0)) {
    fatal(
        "Inconsistency found in InstructionSection : the number of instructions (count: {}) and the byte size (byte: "
        "{})",
        count, byte_size);
  }
  return count == 0;
}

Result<void> check_data_section(const PeProgram& program) {
  // A section that fills the SRAM exactly passes.
  if (program.data.bytes.size() > global_config().size_actual_sram()) {
    return fail("DataSection size should be smaller than sram size per pe");
  }
  return {};
}

Result<std::vector<SectionHeader>> read_section_table(ByteCursor& cursor) {
  Result<std::uint32_t> count = read_u32(cursor);
  if (!count) return std::unexpected(std::move(count.error()));
  // The second word is read only to move the cursor on to the first header; its value is ignored.
  if (Result<std::uint32_t> reserved = read_u32(cursor); !reserved) return std::unexpected(std::move(reserved.error()));
  std::vector<SectionHeader> headers;
  // Room only for the headers whose bytes are present.
  headers.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*count, cursor.remaining() / SECTION_HEADER_BYTES)));
  // The loop trusts the announced count and ends with an error once the input runs out. In a
  // 40-byte input, 32 bytes follow the first two words, so room is made for 2 headers and a count
  // of 3 fails on the third.
  for (std::uint32_t i = 0; i < *count; ++i) {
    Result<SectionHeader> header = read_section_header(cursor);
    if (!header) return std::unexpected(std::move(header.error()));
    headers.push_back(*header);
  }
  return headers;
}

Result<ProgramBinary> read_program_sections(ByteCursor& cursor) {
  Result<std::vector<SectionHeader>> headers = read_section_table(cursor);
  if (!headers) return std::unexpected(std::move(headers.error()));
  ProgramBinary::Programs programs;
  for (const SectionHeader& header : *headers) {
    Result<std::pair<PeId, PeProgram>> body = read_body(cursor, header);
    if (!body) return std::unexpected(std::move(body.error()));
    // If two headers name the same PE, the later body replaces the earlier one.
    programs.insert_or_assign(body->first, std::move(body->second));
  }
  return ProgramBinary(std::move(programs));
}

Result<ProgramBinary> parse_program(std::span<const std::uint8_t> bytes) {
  ByteCursor cursor(bytes);
  // Bytes left over after the last body are not reported.
  return read_program_sections(cursor);
}

// Pads both before and after the bytes and returns where they begin. With 5 bytes in the buffer, 3
// to add and an alignment of 8, they start at 8 and the buffer grows to 16. `bytes` must not point
// into `buffer`, as resizing may move its storage.
std::uint64_t append_aligned(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> bytes,
                             std::uint64_t alignment) {
  const std::uint64_t start = align_up(buffer.size(), alignment);
  buffer.resize(static_cast<std::size_t>(start), 0);
  buffer.insert(buffer.end(), bytes.begin(), bytes.end());
  buffer.resize(static_cast<std::size_t>(align_up(buffer.size(), alignment)), 0);
  return start;
}

}  // namespace npu
