#include "isa/values/isa_value_error.hpp"

#include <fmt/format.h>

#include "util/fatal.hpp"

namespace npu {

std::uint64_t IsaValueError::misaligned_value() const {
  assert_that(kind_ == Kind::Misaligned, "kind() == IsaValueError::Kind::Misaligned");
  return value_;
}

std::uint64_t IsaValueError::align() const {
  assert_that(kind_ == Kind::Misaligned, "kind() == IsaValueError::Kind::Misaligned");
  return align_;
}

const std::string& IsaValueError::out_of_range_value() const {
  assert_that(kind_ == Kind::OutOfRange, "kind() == IsaValueError::Kind::OutOfRange");
  return text_;
}

std::size_t IsaValueError::bytes_given() const {
  assert_that(kind_ == Kind::InvalidBytesConversion, "kind() == IsaValueError::Kind::InvalidBytesConversion");
  return given_;
}

void display_fmt(std::string& out, const IsaValueError& error) {
  switch (error.kind()) {
    case IsaValueError::Kind::Misaligned:
      out += fmt::format("{}-bytes alignment expected for '{}'.", error.align(), error.misaligned_value());
      return;
    case IsaValueError::Kind::OutOfRange: out += fmt::format("{} is out of range.", error.out_of_range_value()); return;
    case IsaValueError::Kind::InvalidBytesConversion:
      out += fmt::format("Value should be 4 bytes, but {} bytes given.", error.bytes_given());
      return;
  }
}

void debug_fmt(DebugOut& out, const IsaValueError& error) {
  switch (error.kind()) {
    case IsaValueError::Kind::Misaligned:
      out.debug_struct("Misaligned").field("value", error.misaligned_value()).field("align", error.align()).finish();
      return;
    case IsaValueError::Kind::OutOfRange:
      out.debug_struct("OutOfRange").field("value", error.out_of_range_value()).finish();
      return;
    case IsaValueError::Kind::InvalidBytesConversion:
      out.debug_tuple("InvalidBytesConversion").field(error.bytes_given()).finish();
      return;
  }
}

}  // namespace npu
