#include "util/align.hpp"

#include <fmt/format.h>

namespace npu {

const std::string& UtilsError::value() const {
  assert_that(kind_ == Kind::OutOfRange, "kind() == UtilsError::Kind::OutOfRange");
  return value_;
}

std::uint64_t UtilsError::required() const {
  assert_that(kind_ == Kind::AlignmentError, "kind() == UtilsError::Kind::AlignmentError");
  return required_;
}

UtilsError alignment_error(std::uint64_t required) { return UtilsError::alignment_error(required); }

void display_fmt(std::string& out, const UtilsError& error) {
  switch (error.kind()) {
    case UtilsError::Kind::OutOfRange: out += fmt::format("{} is out of range.", error.value()); return;
    case UtilsError::Kind::ApplyError: out += "interal application failed."; return;
    case UtilsError::Kind::AlignmentError: out += fmt::format("{} alignment is required.", error.required()); return;
    case UtilsError::Kind::TryFromError: out += "TryFromError"; return;
  }
}

void debug_fmt(DebugOut& out, const UtilsError& error) {
  switch (error.kind()) {
    case UtilsError::Kind::OutOfRange: out.debug_struct("OutOfRange").field("value", error.value()).finish(); return;
    case UtilsError::Kind::ApplyError: out.write("ApplyError"); return;
    case UtilsError::Kind::AlignmentError:
      out.debug_struct("AlignmentError").field("required", error.required()).finish();
      return;
    case UtilsError::Kind::TryFromError: out.write("TryFromError"); return;
  }
}

void display_fmt(std::string& out, const ConvertError&) { out += "bitwise_type::ConvertError"; }

void debug_fmt(DebugOut& out, const ConvertError&) { out.write("ConvertError"); }

namespace detail {

void fatal_convert_error(const ConvertError& error) {
  fatal("called `Result::unwrap()` on an `Err` value: {}", debug(error));
}

}  // namespace detail

}  // namespace npu
