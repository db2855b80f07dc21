/*
 * Collects task words, encoded instructions and data in separate byte buffers per section and
 * joins them into one binary image. Instruction objects pass through record_of and encode_records
 * on their way into a buffer, while raw bytes and raw task words go in unchecked. Nothing is laid
 * out before build(), which leaves the sections untouched, so more content can be added and the
 * image built again. Input that conversion or encoding refuses ends in fatal().
 */
#include "support/program_builder.hpp"

#include <fmt/format.h>

#include <utility>

#include "config/config.hpp"
#include "isa/program/program_binary.hpp"
#include "util/checked.hpp"
#include "util/fatal.hpp"

namespace npu::testing {

namespace {

// The header takes 8 bytes plus 16 per section, so it never disturbs this alignment; the bodies
// do. An image of 44 bytes gets a pad word and reaches 48, while one of 42 ends at 46.
constexpr std::size_t BODY_PAD_ALIGNMENT = 8;

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t word) {
  // Lowest byte first: 0x01020304 is written as 04 03 02 01.
  for (std::uint32_t shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(word >> shift));
}

std::uint32_t size_u32(const std::vector<std::uint8_t>& bytes) { return convert<std::uint32_t>(bytes.size()); }

}  // namespace

InstructionWithPayload record_of(const BaseInstruction& instruction) {
  Result<InstructionWithPayload> record = InstructionWithPayload::try_from(instruction);
  if (!record) fatal("test program: {}", record.error().message());
  return std::move(*record);
}

std::vector<std::uint8_t> encode_records(std::span<const InstructionWithPayload> records) {
  std::vector<std::uint8_t> bytes;
  for (const InstructionWithPayload& record : records) {
    if (Result<void> encoded = encode_instruction(record, bytes); !encoded) {
      fatal("test program: {}", encoded.error().message());
    }
  }
  return bytes;
}

ProgramBuilder::Pe& ProgramBuilder::Pe::task(std::uint32_t operands, std::uint32_t entry, bool entry_from_operand) {
  const std::expected<InstructionAddress, ConvertError> address = InstructionAddress::try_from(entry);
  if (!address) fatal("test program: entry {} is no instruction address", entry);
  write_task_info(TaskInfo{.operands = std::vector<OperandKind>(operands, OperandKind::Scalar),
                           .entry = *address,
                           .entry_from_operand = entry_from_operand},
                  tasks_);
  return *this;
}

ProgramBuilder::Pe& ProgramBuilder::Pe::fill_tasks() {
  // Entries count from the start of the section's task table, so the first instruction sits right
  // behind a full table. Tasks added earlier keep their places and only the rest is filled; a
  // table that is already full gets nothing.
  const auto first_instruction = convert<std::uint32_t>(task_section_bytes());
  while (tasks_.size() < task_section_bytes()) task(0, first_instruction);
  return *this;
}

ProgramBuilder::Pe& ProgramBuilder::Pe::task_word(std::uint32_t word) {
  append_u32(tasks_, word);
  return *this;
}

ProgramBuilder::Pe& ProgramBuilder::Pe::instructions(std::initializer_list<BaseInstruction> instructions) {
  std::vector<InstructionWithPayload> records;
  for (const BaseInstruction& instruction : instructions) records.push_back(record_of(instruction));
  // The parameter hides the method of the same name, hence the explicit this; the vector selects
  // the other overload.
  return this->instructions(records);
}

ProgramBuilder::Pe& ProgramBuilder::Pe::instructions(const std::vector<InstructionWithPayload>& records) {
  // Encoding finishes before anything is appended, so a refused record leaves the section as it
  // was.
  return raw_instructions(encode_records(records));
}

ProgramBuilder::Pe& ProgramBuilder::Pe::raw_instructions(std::span<const std::uint8_t> bytes) {
  instructions_.insert(instructions_.end(), bytes.begin(), bytes.end());
  return *this;
}

ProgramBuilder::Pe& ProgramBuilder::Pe::data(std::vector<std::uint8_t> bytes) {
  // Replaces the data of an earlier call, unlike tasks and instructions, which accumulate.
  data_ = std::move(bytes);
  return *this;
}

ProgramBuilder::Pe& ProgramBuilder::Pe::declare_task_bytes(std::uint32_t bytes) {
  task_bytes_ = bytes;
  return *this;
}

ProgramBuilder::Pe& ProgramBuilder::Pe::declare_instruction_bytes(std::uint32_t bytes) {
  instruction_bytes_ = bytes;
  return *this;
}

ProgramBuilder::Pe& ProgramBuilder::Pe::declare_data_bytes(std::uint32_t bytes) {
  data_bytes_ = bytes;
  return *this;
}

// A deque keeps references to its elements valid while it grows at the end, which callers holding
// a Pe& rely on.
ProgramBuilder::Pe& ProgramBuilder::pe(std::uint32_t pe_id) { return sections_.emplace_back(pe_id); }

ProgramBuilder& ProgramBuilder::reserved(std::uint32_t word) {
  reserved_ = word;
  return *this;
}

std::vector<std::uint8_t> ProgramBuilder::build() const {
  std::vector<std::uint8_t> image;
  append_u32(image, convert<std::uint32_t>(sections_.size()));
  append_u32(image, reserved_);
  for (const Pe& section : sections_) {
    append_u32(image, section.pe_id_);
    // A declared size wins even when it is 0; only an unset one falls back to the buffer's length.
    append_u32(image, section.task_bytes_.value_or(size_u32(section.tasks_)));
    append_u32(image, section.instruction_bytes_.value_or(size_u32(section.instructions_)));
    append_u32(image, section.data_bytes_.value_or(size_u32(section.data_)));
  }
  // Bodies follow once all section headers are written: with two sections the first body starts at
  // byte 40. The pad word is counted in none of the header sizes, and nothing pads the end of the
  // data, so an odd data length shifts the next section's body.
  for (const Pe& section : sections_) {
    image.insert(image.end(), section.tasks_.begin(), section.tasks_.end());
    image.insert(image.end(), section.instructions_.begin(), section.instructions_.end());
    // One pad word whenever the instructions end off a multiple of 8 from the
    // start of the binary, whatever the remainder.
    if (image.size() % BODY_PAD_ALIGNMENT != 0) append_u32(image, 0);
    image.insert(image.end(), section.data_.begin(), section.data_.end());
  }
  return image;
}

}  // namespace npu::testing
