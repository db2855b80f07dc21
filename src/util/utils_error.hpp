#pragma once
// The value errors of the shared helpers. They are returned, never thrown;
// a caller that passes one on wraps it into a Report (`npu::fail(error)`,
// `npu::into_report`), whose message is then the display text and from which
// the error can be found again with `report.find<UtilsError>()`.

#include <cstdint>
#include <string>
#include <utility>

#include "util/debug.hpp"

namespace npu {

class UtilsError {
 public:
  enum class Kind : std::uint8_t { OutOfRange, ApplyError, AlignmentError, TryFromError };

  // `value` is the offending value, already rendered as text.
  static UtilsError out_of_range(std::string value) { return UtilsError(Kind::OutOfRange, std::move(value), 0); }
  static UtilsError apply_error() { return UtilsError(Kind::ApplyError, {}, 0); }
  static UtilsError alignment_error(std::uint64_t required) { return UtilsError(Kind::AlignmentError, {}, required); }
  static UtilsError try_from_error() { return UtilsError(Kind::TryFromError, {}, 0); }

  Kind kind() const { return kind_; }
  // The text of an OutOfRange error; asking any other kind is a fatal error.
  const std::string& value() const;
  // The alignment an AlignmentError asked for; asking any other kind is a fatal error.
  std::uint64_t required() const;

  bool operator==(const UtilsError&) const = default;

 private:
  UtilsError(Kind kind, std::string value, std::uint64_t required)
      : kind_(kind), value_(std::move(value)), required_(required) {}

  Kind kind_;
  std::string value_;
  std::uint64_t required_;
};

UtilsError alignment_error(std::uint64_t required);

// "{} is out of range.", "interal application failed.", "{} alignment is required.", "TryFromError".
void display_fmt(std::string& out, const UtilsError& error);
// `OutOfRange { value: "..." }`, `ApplyError`, `AlignmentError { required: 32 }`, `TryFromError`.
void debug_fmt(DebugOut& out, const UtilsError& error);

// The error of the conversions from a decoded 32-bit word into the
// fixed-width field types of the instruction set, and from aligned unit
// counts back into 64-bit numbers. It carries nothing.
struct ConvertError {
  bool operator==(const ConvertError&) const = default;
};

// "bitwise_type::ConvertError"; the C layer prints this text in its messages.
void display_fmt(std::string& out, const ConvertError& error);
// "ConvertError".
void debug_fmt(DebugOut& out, const ConvertError& error);

}  // namespace npu
