#pragma once
// The program binary: the one byte image the host hands to the device to load
// programs, and the records it is read into. Every field is little-endian.
//
//     0          count: number of section headers (u32)
//     4          reserved word, never read
//     8          count × 16-byte SectionHeader
//     8 + 16n    one body per header, in header order:
//                  task words (4 bytes each), instruction records,
//                  4 pad bytes when the position is not a multiple of 8,
//                  data bytes
//
// Positions count from the first byte of the whole binary; the next body
// follows the data directly. Bytes after the last body are ignored.
//
// The binary comes from outside: every size in it is checked against the
// bytes actually present before anything is sized from it, and every defect
// of the input is an error report, never a fatal error.

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "isa/instructions/instruction_codec.hpp"
#include "isa/values/byte_cursor.hpp"
#include "isa/values/indexes.hpp"
#include "isa/values/register_value.hpp"
#include "util/report.hpp"

namespace npu {

// One entry of the section table.
struct SectionHeader {
  std::uint32_t pe_id = 0;
  std::uint32_t task_bytes = 0;
  std::uint32_t instruction_bytes = 0;
  std::uint32_t data_bytes = 0;

  bool operator==(const SectionHeader&) const = default;
};

// One task of a PE. When `entry_from_operand` is set the task starts at the
// address its first operand supplies, and that operand is not placed in a
// register.
struct TaskInfo {
  // One kind per operand; a program binary carries only their number, so a
  // parsed task has `Scalar` operands only.
  std::vector<OperandKind> operands;
  InstructionAddress entry = InstructionAddress::from_raw(0).value();
  bool entry_from_operand = false;

  // The kind of operand `index`; an index not below the operand count is fatal.
  OperandKind operand(std::uint8_t index) const;

  bool operator==(const TaskInfo&) const = default;
};

// The task word (`num_operands` a power of two, w = log2(num_operands) + 1):
//     bit 31               entry_from_operand
//     bits 31-w .. 30      operand count
//     bits 4 .. 23         entry
// every other bit 0 when written and ignored when read. A count field that
// cannot hold `num_operands` (w > 7) would overlap the entry; no
// configuration has one.
//
// Reads one task word; fewer than 4 bytes fail with "failed to fill whole
// buffer". The count is not checked against `num_operands` here: the program
// reader refuses a task with too many operands, naming its PE.
Result<TaskInfo> read_task_info(ByteCursor& cursor);
// Appends the task's word. An operand count that does not fit the count
// field is fatal ("value does not fit into bit range").
void write_task_info(const TaskInfo& task, std::vector<std::uint8_t>& out);

// The task list unchanged when it has exactly `num_tasks` entries, else
// "# of tasks should be {}".
Result<std::vector<TaskInfo>> check_num_tasks(std::vector<TaskInfo> tasks);

// The byte size of the task table at the start of a PE's instruction memory:
// 4 × `num_tasks`. The first instruction follows it.
std::uint64_t task_section_bytes();

struct InstructionSection {
  // The sum of the records' binary sizes.
  std::uint64_t byte_size = 0;
  std::vector<InstructionWithPayload> records;

  // True without records (and byte size 0), false with records (and a byte
  // size). A count and a byte size of which only one is 0 is the fatal
  // "Inconsistency found in InstructionSection : ...".
  bool is_empty() const;

  bool operator==(const InstructionSection&) const = default;
};

// The data image, written to the PE's data memory from address 0.
struct DataSection {
  std::vector<std::uint8_t> bytes;

  bool operator==(const DataSection&) const = default;
};

// One PE's share of a program binary; it moves whole to its PE.
struct PeProgram {
  std::vector<TaskInfo> tasks;  // exactly `num_tasks`, in task-word order
  InstructionSection instructions;
  DataSection data;

  bool operator==(const PeProgram&) const = default;
};

// "DataSection size should be smaller than sram size per pe" when the data
// exceeds `size_actual_sram_slice` × `num_slices` bytes; exactly that many pass.
Result<void> check_data_section(const PeProgram& program);

// The programs of a binary, at most one per PE id.
class ProgramBinary {
 public:
  using Programs = std::map<PeId, PeProgram>;

  ProgramBinary() = default;
  explicit ProgramBinary(Programs programs) : programs_(std::move(programs)) {}

  const Programs& programs() const { return programs_; }
  // Hands the (PeId, PeProgram) pairs over.
  Programs into_parts() && { return std::move(programs_); }

 private:
  Programs programs_;
};

// The section table: `count`, the reserved word, then `count` headers. The
// count is bounded only by the bytes present; a header cut short fails with
// "failed to fill whole buffer".
Result<std::vector<SectionHeader>> read_section_table(ByteCursor& cursor);

// The section table and every body. A later header for the same PE id
// replaces the earlier program. The first failure ends the read; nothing read
// so far is returned.
Result<ProgramBinary> read_program_sections(ByteCursor& cursor);

// Reads a whole program binary. Every failure is a report; whether bytes
// follow the last body is not examined.
Result<ProgramBinary> parse_program(std::span<const std::uint8_t> bytes);

// Appends `bytes` to `buffer` at the next multiple of `alignment` and pads the
// buffer with zeros to a multiple of it; returns where the bytes start. The PE
// lays a task's memory operands out this way. An alignment of 0 is fatal.
std::uint64_t append_aligned(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> bytes,
                             std::uint64_t alignment);

}  // namespace npu
