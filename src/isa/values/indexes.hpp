#pragma once
// Numbers that name things inside the device: SFR words, PEs, task and
// operand slots, instruction addresses and transfer completion tags. Each
// exists only as a checked value; the bound comes either from a fixed field
// width or from the process-wide configuration, read anew at each conversion.
//
// Conversions from plain integers return the bare value error; conversions
// from a register value return a Report carrying it, so that the failing
// instruction can pass it up unchanged.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

#include "isa/values/register_value.hpp"
#include "util/debug.hpp"
#include "util/report.hpp"
#include "util/utils_error.hpp"

namespace npu {

// The index of a 32-bit word of the SFR register map (a 9-bit field).
class SfrIndex {
 public:
  static constexpr std::uint32_t BITS = 9;
  static constexpr std::uint16_t COUNT = 512;

  static constexpr std::expected<SfrIndex, ConvertError> from_raw(std::uint16_t raw) { return try_from(raw); }
  static constexpr std::expected<SfrIndex, ConvertError> try_from(std::uint64_t value) {
    if (value >= COUNT) return std::unexpected(ConvertError{});
    return SfrIndex(static_cast<std::uint16_t>(value));
  }
  static Result<SfrIndex> try_from(RegisterValue value);

  constexpr std::uint16_t into_raw() const { return raw_; }
  auto operator<=>(const SfrIndex&) const = default;

 private:
  explicit constexpr SfrIndex(std::uint16_t raw) : raw_(raw) {}
  std::uint16_t raw_;
};

// The id of a processing element, below 64 whatever the configuration.
class PeId {
 public:
  static constexpr std::uint8_t COUNT = 64;

  static constexpr std::expected<PeId, ConvertError> from_raw(std::uint8_t raw) { return checked(raw); }
  static constexpr std::expected<PeId, ConvertError> try_from(std::uint16_t value) { return checked(value); }
  static constexpr std::expected<PeId, ConvertError> try_from(std::size_t value) { return checked(value); }
  static Result<PeId> try_from(RegisterValue value);

  constexpr std::uint8_t into_raw() const { return raw_; }
  auto operator<=>(const PeId&) const = default;

 private:
  explicit constexpr PeId(std::uint8_t raw) : raw_(raw) {}
  static constexpr std::expected<PeId, ConvertError> checked(std::uint64_t value) {
    if (value >= COUNT) return std::unexpected(ConvertError{});
    return PeId(static_cast<std::uint8_t>(value));
  }
  std::uint8_t raw_;
};

// A task slot of a PE, below `num_tasks`.
class TaskIndex {
 public:
  static std::expected<TaskIndex, ConvertError> from_raw(std::uint8_t raw);
  static std::expected<TaskIndex, ConvertError> try_from(std::uint16_t value);

  constexpr std::uint8_t into_raw() const { return raw_; }
  auto operator<=>(const TaskIndex&) const = default;

 private:
  explicit constexpr TaskIndex(std::uint8_t raw) : raw_(raw) {}
  std::uint8_t raw_;
};

// An operand slot of a task: at most 2^t - 1, t being the trailing zero bits
// of `num_operands` (below `num_operands` for the power-of-two counts a valid
// configuration has; a count of 0 admits no operand).
class OperandIndex {
 public:
  static std::expected<OperandIndex, ConvertError> from_raw(std::uint8_t raw) { return try_from(raw); }
  static std::expected<OperandIndex, ConvertError> try_from(std::uint8_t value);
  // Values above 255 fail before the configured bound is looked at.
  static std::expected<OperandIndex, ConvertError> try_from(std::uint64_t value);

  constexpr std::uint8_t into_raw() const { return raw_; }
  auto operator<=>(const OperandIndex&) const = default;

 private:
  explicit constexpr OperandIndex(std::uint8_t raw) : raw_(raw) {}
  std::uint8_t raw_;
};

// A byte address in an instruction image (a 20-bit field).
class InstructionAddress {
 public:
  static constexpr std::uint32_t BITS = 20;
  static constexpr std::uint32_t LIMIT = std::uint32_t{1} << BITS;

  static constexpr std::expected<InstructionAddress, ConvertError> from_raw(std::uint32_t raw) { return try_from(raw); }
  static constexpr std::expected<InstructionAddress, ConvertError> try_from(std::uint32_t value) {
    if (value >= LIMIT) return std::unexpected(ConvertError{});
    return InstructionAddress(value);
  }
  // A machine-size address reports the utilities' TryFromError instead.
  static std::expected<InstructionAddress, UtilsError> try_from(std::size_t value) {
    if (value >= LIMIT) return std::unexpected(UtilsError::try_from_error());
    return InstructionAddress(static_cast<std::uint32_t>(value));
  }

  constexpr std::uint32_t into_raw() const { return raw_; }
  auto operator<=>(const InstructionAddress&) const = default;

 private:
  explicit constexpr InstructionAddress(std::uint32_t raw) : raw_(raw) {}
  std::uint32_t raw_;
};

// The tag that pairs a queued transfer with its WaitForCompletion: at most
// 255 and at most 2^(`completion_tag_width` + 1) - 1.
class CompletionId {
 public:
  static std::expected<CompletionId, ConvertError> from_raw(std::uint8_t raw);
  static Result<CompletionId> try_from(RegisterValue value);

  constexpr std::uint8_t into_raw() const { return raw_; }
  auto operator<=>(const CompletionId&) const = default;

 private:
  explicit constexpr CompletionId(std::uint8_t raw) : raw_(raw) {}
  static std::expected<CompletionId, ConvertError> checked(std::uint32_t value);
  std::uint8_t raw_;
};

// Display forms: SfrIndex "z17", PeId "$3", TaskIndex and InstructionAddress
// in decimal. Debug forms: the type name with the raw value, e.g. PeId(3).
void display_fmt(std::string& out, const SfrIndex& value);
void display_fmt(std::string& out, const PeId& value);
void display_fmt(std::string& out, const TaskIndex& value);
void display_fmt(std::string& out, const InstructionAddress& value);
void debug_fmt(DebugOut& out, const SfrIndex& value);
void debug_fmt(DebugOut& out, const PeId& value);
void debug_fmt(DebugOut& out, const TaskIndex& value);
void debug_fmt(DebugOut& out, const OperandIndex& value);
void debug_fmt(DebugOut& out, const InstructionAddress& value);
void debug_fmt(DebugOut& out, const CompletionId& value);

}  // namespace npu
