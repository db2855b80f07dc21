#include "isa/values/indexes.hpp"

#include <bit>

#include "config/config.hpp"

namespace npu {

Result<SfrIndex> SfrIndex::try_from(RegisterValue value) {
  std::expected<SfrIndex, ConvertError> index = try_from(std::uint64_t{value.to_u32()});
  if (!index) return fail(index.error());
  return *index;
}

Result<PeId> PeId::try_from(RegisterValue value) {
  std::expected<PeId, ConvertError> id = checked(value.to_u32());
  if (!id) return fail(id.error());
  return *id;
}

std::expected<TaskIndex, ConvertError> TaskIndex::from_raw(std::uint8_t raw) { return try_from(std::uint16_t{raw}); }

std::expected<TaskIndex, ConvertError> TaskIndex::try_from(std::uint16_t value) {
  if (value > 255) return std::unexpected(ConvertError{});
  if (value >= global_config().num_tasks) return std::unexpected(ConvertError{});
  return TaskIndex(static_cast<std::uint8_t>(value));
}

std::expected<OperandIndex, ConvertError> OperandIndex::try_from(std::uint8_t value) {
  const std::uint32_t num_operands = global_config().num_operands;
  if (num_operands == 0) return std::unexpected(ConvertError{});
  const std::uint64_t largest = (std::uint64_t{1} << std::countr_zero(num_operands)) - 1;
  if (value > largest) return std::unexpected(ConvertError{});
  return OperandIndex(value);
}

std::expected<OperandIndex, ConvertError> OperandIndex::try_from(std::uint64_t value) {
  if (value > 255) return std::unexpected(ConvertError{});
  return try_from(static_cast<std::uint8_t>(value));
}

std::expected<CompletionId, ConvertError> CompletionId::checked(std::uint32_t value) {
  if (value > 255) return std::unexpected(ConvertError{});
  // Tag widths of 7 bits or more admit every id below 256.
  const std::uint64_t width = std::uint64_t{global_config().completion_tag_width} + 1;
  const std::uint64_t largest = width >= 8 ? 255 : (std::uint64_t{1} << width) - 1;
  if (value > largest) return std::unexpected(ConvertError{});
  return CompletionId(static_cast<std::uint8_t>(value));
}

std::expected<CompletionId, ConvertError> CompletionId::from_raw(std::uint8_t raw) { return checked(raw); }

Result<CompletionId> CompletionId::try_from(RegisterValue value) {
  std::expected<CompletionId, ConvertError> id = checked(value.to_u32());
  if (!id) return fail(id.error());
  return *id;
}

void display_fmt(std::string& out, const SfrIndex& value) { out += fmt::format("z{}", value.into_raw()); }
void display_fmt(std::string& out, const PeId& value) { out += fmt::format("${}", value.into_raw()); }
void display_fmt(std::string& out, const TaskIndex& value) { out += fmt::format("{}", value.into_raw()); }
void display_fmt(std::string& out, const InstructionAddress& value) { out += fmt::format("{}", value.into_raw()); }

void debug_fmt(DebugOut& out, const SfrIndex& value) { out.debug_tuple("SfrIndex").field(value.into_raw()).finish(); }
void debug_fmt(DebugOut& out, const PeId& value) { out.debug_tuple("PeId").field(value.into_raw()).finish(); }
void debug_fmt(DebugOut& out, const TaskIndex& value) { out.debug_tuple("TaskIndex").field(value.into_raw()).finish(); }
void debug_fmt(DebugOut& out, const OperandIndex& value) {
  out.debug_tuple("OperandIndex").field(value.into_raw()).finish();
}
void debug_fmt(DebugOut& out, const InstructionAddress& value) {
  out.debug_tuple("InstructionAddress").field(value.into_raw()).finish();
}
void debug_fmt(DebugOut& out, const CompletionId& value) {
  out.debug_tuple("CompletionId").field(value.into_raw()).finish();
}

}  // namespace npu
