#pragma once
// The value error of the operand value types. Like UtilsError it is returned,
// never thrown; a caller that passes it on wraps it into a Report, from which
// it can be found again by type.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "util/debug.hpp"

namespace npu {

class IsaValueError {
 public:
  enum class Kind : std::uint8_t { Misaligned, OutOfRange, InvalidBytesConversion };

  static IsaValueError misaligned(std::uint64_t value, std::uint64_t align) {
    return IsaValueError(Kind::Misaligned, value, align, {}, 0);
  }
  // `value` is the offending value, already rendered as text.
  static IsaValueError out_of_range(std::string value) {
    return IsaValueError(Kind::OutOfRange, 0, 0, std::move(value), 0);
  }
  // `given` is the number of bytes offered for a 4-byte register value.
  static IsaValueError invalid_bytes_conversion(std::size_t given) {
    return IsaValueError(Kind::InvalidBytesConversion, 0, 0, {}, given);
  }

  Kind kind() const { return kind_; }
  // Asking a field that the error's kind does not carry is a fatal error.
  std::uint64_t misaligned_value() const;
  std::uint64_t align() const;
  const std::string& out_of_range_value() const;
  std::size_t bytes_given() const;

  bool operator==(const IsaValueError&) const = default;

 private:
  IsaValueError(Kind kind, std::uint64_t value, std::uint64_t align, std::string text, std::size_t given)
      : kind_(kind), value_(value), align_(align), text_(std::move(text)), given_(given) {}

  Kind kind_;
  std::uint64_t value_;
  std::uint64_t align_;
  std::string text_;
  std::size_t given_;
};

// "{}-bytes alignment expected for '{}'." (alignment, then value), "{} is out of range.",
// "Value should be 4 bytes, but {} bytes given.".
void display_fmt(std::string& out, const IsaValueError& error);
// `Misaligned { value: 5, align: 8 }`, `OutOfRange { value: "..." }`, `InvalidBytesConversion(3)`.
void debug_fmt(DebugOut& out, const IsaValueError& error);

}  // namespace npu
